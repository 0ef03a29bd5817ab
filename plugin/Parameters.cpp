/*
 * Builds the instrument's parameter layout and the text each float parameter shows for its value.
 * The rounding and fixed-point helpers at the top feed the `valueText` functions, and `addFloat`
 * attaches those functions to the parameters it creates. `synthParamSpecs` builds its table once.
 * `createParameterLayout` turns each row of that table into a choice or a float parameter, and
 * `synthFieldValue` reads the patch field a row points at. The order of the `add…` calls in
 * `createParameterLayout` is the host order of the parameters.
 */
#include "plugin/Parameters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace
{
/** Nearest integer with halves going to the even neighbour, independent of the floating-point
    rounding mode a host may have left behind. A NaN reads as 0; huge values are clamped so that
    the conversion stays defined. */
long long nearestInteger(double x)
{
    // NaN is tested before the clamp, because `std::clamp` gives no defined result for NaN.
    if (std::isnan(x))
        return 0;
    // This is below the largest `long long` (about 9.22e18), so the cast at the end never
    // overflows.
    constexpr double limit = 9.0e18;
    x = std::clamp(x, -limit, limit);
    // `std::round` ignores the current rounding mode, so only exact halves need the fix below: 2.5
    // first gives 3, then 2·round(1.25) = 2; -2.5 gives -2; 3.5 gives 4.
    double rounded = std::round(x); // halves away from zero
    if (std::abs(x - std::trunc(x)) == 0.5)
        rounded = 2.0 * std::round(x / 2.0);
    return static_cast<long long>(rounded);
}

// The nearest integer of `x`, rounded half to even, as decimal text with no unit.
juce::String integerString(double x)
{
    return juce::String(static_cast<juce::int64>(nearestInteger(x)));
}

/** `value` with exactly `decimals` digits after a point, whatever the user's locale. A negative
    value that rounds to zero keeps its minus sign ("-0.0"); zero itself has none. */
juce::String fixed(double value, int decimals)
{
    // `-0.0 == 0.0` is true, so a negative zero is replaced by a positive zero here. A small
    // negative value such as -0.04 still reaches `to_chars` and prints as "-0.0" with one decimal.
    if (value == 0.0)
        value = 0.0; // turns -0 into +0
    // The largest finite double has 309 integer digits, so a sign, a point and the few decimals
    // asked for here still fit.
    char buffer[400];
    // `std::to_chars` never looks at the locale, so the separator is always a point.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // An error code only comes back when the text does not fit in the buffer; "?" is then shown
    // instead of a cut-off number.
    if (result.ec != std::errc {})
        return "?";
    return juce::String(buffer, static_cast<size_t>(result.ptr - buffer));
}

// The sign is tested on the value before rounding, so 0.04 with one decimal shows "+0.0".
juce::String signedFixed(float value, int decimals)
{
    return (value > 0.0f ? "+" : "") + fixed(value, decimals);
}

// The infinity text is built once, on first use, and returned by reference. A function-local
// static is initialised thread-safely.
const juce::String& infinityText()
{
    static const juce::String text(juce::CharPointer_UTF8("\xe2\x88\x9e"));
    return text;
}

/** The synth's envelope release curve; the decay uses it too, up to its held top value. */
double synthReleaseSeconds(double position)
{
    // Position 0 gives 0.003 s. Position 127 gives 0.003·(127/54.1 + 1)^7.958, which is about 45
    // s.
    return 0.003 * std::pow(position / 54.1 + 1.0, 7.958);
}

juce::String utf8(const char* text)
{
    return juce::String::fromUTF8(text);
}

/** A display name: literals in this file are UTF-8 ("Órgano"), so they are read as such. */
struct Name
{
    // Not explicit, so call sites can pass string literals where a `Name` is expected.
    Name(const char* literal) : text(utf8(literal)) {}
    // Used for names that are already `juce::String`s, such as the synth rows' names.
    Name(juce::String name) : text(std::move(name)) {}
    juce::String text;
};

using ParameterList = std::vector<std::unique_ptr<juce::RangedAudioParameter>>;

void addFloat(ParameterList& list, const juce::String& paramId, const Name& name, float start, float end,
              float step, float skew, float defaultValue, const ValueToText& toText, int versionHint = 1)
{
    // A step of 0 makes the range continuous. A skew below 1 gives more of the control's travel to
    // the low end of the range.
    list.push_back(std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID { paramId, versionHint }, name.text, juce::NormalisableRange<float>(start, end, step, skew),
        defaultValue, juce::AudioParameterFloatAttributes().withStringFromValueFunction(toText)));
}

void addInt(ParameterList& list, const juce::String& paramId, const Name& name, int minimum, int maximum,
            int defaultValue)
{
    list.push_back(
        std::make_unique<juce::AudioParameterInt>(juce::ParameterID { paramId, 1 }, name.text, minimum, maximum, defaultValue));
}

void addBool(ParameterList& list, const juce::String& paramId, const Name& name, bool defaultValue)
{
    list.push_back(std::make_unique<juce::AudioParameterBool>(juce::ParameterID { paramId, 1 }, name.text, defaultValue));
}

void addChoice(ParameterList& list, const juce::String& paramId, const Name& name,
               const juce::StringArray& choices, int defaultIndex)
{
    list.push_back(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID { paramId, 1 }, name.text, choices,
                                                                defaultIndex));
}

/** Fixed levels in dB share one range: -40 (the silent floor) to +6 in steps of 0.1. */
void addLevel(ParameterList& list, const juce::String& paramId, const Name& name)
{
    // The default is 0 dB. Values at or below -39.9 dB make `levelGain` return silence.
    addFloat(list, paramId, name, -40.0f, 6.0f, 0.1f, 1.0f, 0.0f, valueText::decibelText);
}
} // namespace

namespace valueText
{
// 0.125 gives 12.5, which rounds to the even 12, so the text is "12 %".
juce::String percentText(float value, int)
{
    const float percent = value * 100.0f;
    return integerString(percent) + " %";
}

juce::String decibelText(float value, int)
{
    return signedFixed(value, 1) + " dB";
}

juce::String centsText(float value, int)
{
    return signedFixed(value, 1) + " ct";
}

juce::String decibelOffText(float value, int maximumLength)
{
    // `releaseNoise` moves in 0.5 dB steps, so -40 shows "Off" and the next step up shows "-39.5
    // dB".
    if (value <= -39.9f)
        return "Off";
    return decibelText(value, maximumLength);
}

juce::String timeText(float value, int)
{
    // 0.003 shows "3 ms"; 1.5 shows "1.50 s".
    if (value < 1.0f)
    {
        const float milliseconds = value * 1000.0f;
        return integerString(milliseconds) + " ms";
    }
    return fixed(value, 2) + " s";
}

juce::String signedPercentText(float value, int)
{
    const float percent = value * 100.0f;
    // The test uses the rounded integer, not the float, so 0.004 (0.4 %) shows a bare "0" with no
    // sign, and -0.3 shows "-30".
    const auto n = nearestInteger(percent);
    if (n == 0)
        return "0";
    return (n > 0 ? "+" : "") + juce::String(static_cast<juce::int64>(n));
}

juce::String secondsText(double seconds)
{
    if (std::isinf(seconds))
        return infinityText();
    // 0.25 shows "250 ms"; 12.34 shows "12.3 s".
    if (seconds < 1.0)
        return integerString(seconds * 1000.0) + " ms";
    return fixed(seconds, seconds < 10.0 ? 2 : 1) + " s";
}

juce::String integerText(float value, int)
{
    return integerString(value);
}

juce::String scale10Text(float value, int)
{
    // 127 / 12.7 gives 10.0; 64 gives 5.04, shown as "5.0".
    const float scaled = value / 12.7f;
    return fixed(scaled, 1);
}

juce::String semitoneText(float value, int)
{
    return (value > 0.0f ? "+" : "") + integerString(value) + " st";
}

juce::String attackTimeText(float value, int)
{
    // Values below 0 give the same 0.0005 s as position 0, and values above 127 are clamped.
    // Position 127 gives 0.0005·(127/40.2 + 1)^8, about 45 s.
    const double seconds = value < 0.0f ? 0.0005
                                        : 0.0005 * std::pow(std::min(127.0, static_cast<double>(value)) / 40.2 + 1.0, 8.0);
    return secondsText(seconds);
}

juce::String decayTimeText(float value, int)
{
    const double position = value < 0.0f ? 0.0 : std::min(127.0, static_cast<double>(value));
    // The top of the range holds the level for as long as the key is down.
    const double seconds = position == 127.0 ? std::numeric_limits<double>::infinity() : synthReleaseSeconds(position);
    return secondsText(seconds);
}

juce::String releaseTimeText(float value, int)
{
    // Unlike the decay, 127 goes through the curve too, so it gives a finite time of about 45 s.
    const double seconds = value < 0.0f ? 0.003 : synthReleaseSeconds(std::min(127.0, static_cast<double>(value)));
    return secondsText(seconds);
}

juce::String cutoffText(float value, int)
{
    if (value >= 127.0f)
        return "Abierto";
    const double position = value < 0.0f ? 0.0 : static_cast<double>(value);
    // A note-number scale: one semitone per step up to 117, 1.7 semitones per step above.
    const double semitones = position <= 117.0 ? position - 52.0 : (position - 117.0) * 1.7 + 65.0;
    // The default of 100 is 48 semitones, or 277.1826·16 ≈ 4435 Hz, shown as "4.4 kHz". Position
    // 117 gives about 11840 Hz, shown as "11.8 kHz".
    const double hz = 277.1826 * std::pow(2.0, semitones / 12.0);
    if (hz >= 1000.0)
        return fixed(hz / 1000.0, 1) + " kHz";
    return integerString(hz) + " Hz";
}

juce::String lfoRateText(float value, int)
{
    // The rate doubles every 8.966 steps. The default of 40 gives 0.02846·2^4.46 ≈ 0.63 Hz.
    const double hz = value < 0.0f ? 0.02846 : 0.02846 * std::pow(2.0, std::min(127.0, static_cast<double>(value)) / 8.966);
    return fixed(hz, 2) + " Hz";
}

juce::String vibratoRateText(float value, int)
{
    // There is no clamp here: a linear map with 0 → 2.0 Hz and 127 → 8.0 Hz. The default of 60
    // shows "4.8 Hz".
    const double hz = static_cast<double>(value) * 6.0 / 127.0 + 2.0;
    return fixed(hz, 1) + " Hz";
}

juce::String vibratoAmountText(float value, int)
{
    // The default of 10 shows "2.0".
    const float amount = value / 5.0f;
    return fixed(amount, 1);
}
} // namespace valueText

const std::vector<SynthParamSpec>& synthParamSpecs()
{
    // Built by an immediately called lambda on the first call. A static local is initialised once
    // even when several threads call at the same time.
    static const std::vector<SynthParamSpec> specs = [] {
        using namespace valueText;
        using Patch = sv::synth::SynthParams;
        // Numeric rows always have step 1. Their range and default are kept as floats.
        const auto number = [](const char* paramId, SynthPatchField field, const char* name, float minimum,
                               float maximum, float defaultValue, ValueToText toText) {
            // The member pointer passed as `field` selects the variant alternative of its own type
            // (`uint8_t`, `int`, `float` or `bool`).
            return SynthParamSpec { paramId, utf8(name), minimum, maximum, 1.0f, defaultValue, std::move(toText), {}, field };
        };
        const auto choice = [](const char* paramId, SynthPatchField field, const char* name,
                               const juce::StringArray& choices, int defaultIndex) {
            // The range is the indices 0 to count−1, and the default index is stored as a float.
            // `toText` stays empty because choice rows go through `addChoice`.
            return SynthParamSpec { paramId, utf8(name), 0.0f, static_cast<float>(choices.size() - 1), 1.0f,
                                    static_cast<float>(defaultIndex), {}, choices, field };
        };
        const juce::StringArray offOn { "Off", "On" };
        const juce::StringArray zeroToThree { "0", "1", "2", "3" };

        return std::vector<SynthParamSpec> {
            choice("synthSource", &Patch::source, "Oscilador", { "Analog", "FM-H", "FM-I", "Wave", "Sample" }, 0),
            number("synthCategory", &Patch::category, "Categoría", 0, 7, 0, integerText),
            number("synthWave", &Patch::wave, "Onda", 0, 60, 2, integerText),
            number("synthOscCtrl", &Patch::oscCtrl, "Osc Ctrl", 0, 127, 0, scale10Text),
            number("synthCoarse", &Patch::coarse, "Tono", -24, 24, 0, semitoneText),
            number("synthFine", &Patch::fine, "Fino", -50, 50, 0, integerText),
            number("synthOctave", &Patch::octave, "Octava synth", -2, 2, 0, integerText),
            number("synthOscEnvA", &Patch::oscEnvA, "Osc env A", 0, 127, 0, attackTimeText),
            number("synthOscEnvD", &Patch::oscEnvD, "Osc env D", 0, 127, 60, decayTimeText),
            number("synthOscEnvR", &Patch::oscEnvR, "Osc env R", 0, 127, 0, releaseTimeText),
            number("synthOscEnvAmt", &Patch::oscEnvAmt, "Osc env amt", -63, 63, 0, integerText),
            choice("synthOscEnvPitch", &Patch::oscEnvPitch, "Osc env a tono", offOn, 0),
            choice("synthOscEnvVel", &Patch::oscEnvVel, "Osc env velocidad", offOn, 0),
            choice("synthFilterOn", &Patch::filterOn, "Filtro", offOn, 1),
            choice("synthFilterType", &Patch::filterType, "Tipo de filtro", { "LP12", "LP24", "LPM", "LP+HP", "BP", "HP" }, 1),
            number("synthCutoff", &Patch::cutoff, "Frecuencia", 0, 127, 100, cutoffText),
            number("synthReso", &Patch::reso, "Resonancia", 0, 127, 0, scale10Text),
            choice("synthTrack", &Patch::track, "Seguimiento", { "Off", "1/3", "2/3", "1" }, 2),
            choice("synthDrive", &Patch::drive, "Drive", zeroToThree, 0),
            number("synthFEnvAmt", &Patch::fEnvAmt, "Env filtro", 0, 127, 0, scale10Text),
            number("synthFEnvA", &Patch::fEnvA, "Filtro A", 0, 127, 0, attackTimeText),
            number("synthFEnvD", &Patch::fEnvD, "Filtro D", 0, 127, 60, decayTimeText),
            number("synthFEnvR", &Patch::fEnvR, "Filtro R", 0, 127, 40, releaseTimeText),
            choice("synthFilterVel", &Patch::filterVel, "Filtro velocidad", offOn, 0),
            number("synthAmpA", &Patch::ampA, "Amp A", 0, 127, 0, attackTimeText),
            number("synthAmpD", &Patch::ampD, "Amp D", 0, 127, 127, decayTimeText),
            number("synthAmpR", &Patch::ampR, "Amp R", 0, 127, 40, releaseTimeText),
            choice("synthAmpVel", &Patch::ampVel, "Velocidad", zeroToThree, 1),
            choice("synthLfoTarget", &Patch::lfoTarget, "LFO destino", { "Off", "Osc", "Tono", "Filtro" }, 0),
            choice("synthLfoShape", &Patch::lfoShape, "LFO forma", { "Triangle", "Saw", "Saw down", "Square", "S/H" }, 0),
            number("synthLfoRate", &Patch::lfoRate, "LFO velocidad", 0, 127, 40, lfoRateText),
            number("synthLfoAmt", &Patch::lfoAmt, "LFO cantidad", 0, 127, 0, scale10Text),
            choice("synthVibMode", &Patch::vibMode, "Vibrato", { "Off", "On", "Retardo", "Rueda", "A.T." }, 0),
            number("synthVibRate", &Patch::vibRate, "Vibrato velocidad", 0, 127, 60, vibratoRateText),
            number("synthVibAmt", &Patch::vibAmt, "Vibrato cantidad", 0, 50, 10, vibratoAmountText),
            choice("synthMono", &Patch::mono, "Mono", offOn, 0),
            choice("synthLegato", &Patch::legato, "Legato", offOn, 0),
            number("synthGlide", &Patch::glide, "Glide", 0, 127, 0, scale10Text),
            choice("synthUnison", &Patch::unison, "Unison", { "Off", "1", "2", "3" }, 0),
        };
    }();
    return specs;
}

float synthFieldValue(const sv::synth::SynthParams& patch, const SynthParamSpec& row) noexcept
{
    // `std::visit` dispatches on the pointer's member type. The cast to float turns a `bool` into
    // 1 or 0.
    return std::visit([&patch](auto member) { return static_cast<float>(patch.*member); }, row.field);
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    using namespace valueText;
    ParameterList list;
    // 30 fixed parameters, 39 synth rows, 2 organ parameters, 9 drawbars and 13 organ/rotary
    // parameters: 93 in all.
    list.reserve(93);

    addLevel(list, id::volume, "Volumen");
    addFloat(list, id::tune, "Afinación", -50.0f, 50.0f, 0.1f, 1.0f, 0.0f, centsText);
    addInt(list, id::transpose, "Transponer", -12, 12, 0);
    addChoice(list, id::touch, "Toque", { "Ligero", "Normal", "Duro" }, 1);
    addFloat(list, id::dynamics, "Dinámica", 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, percentText);
    addFloat(list, id::release, "Apagador", 0.25f, 4.0f, 0.0f, 0.5f, 1.0f, percentText);
    addBool(list, id::softRelease, "Soft Release", false);
    addBool(list, id::stringRes, "String Res", true);
    // This is the only parameter created with version hint 2; every other one uses 1.
    addFloat(list, id::releaseNoise, "Soltar tecla", -40.0f, 6.0f, 0.5f, 1.0f, 0.0f, decibelOffText, 2);
    addFloat(list, id::bass, "Graves", -12.0f, 12.0f, 0.1f, 1.0f, 0.0f, decibelText);
    addFloat(list, id::treble, "Agudos", -12.0f, 12.0f, 0.1f, 1.0f, 0.0f, decibelText);
    addFloat(list, id::reverb, "Reverb", 0.0f, 1.0f, 0.0f, 1.0f, 0.15f, percentText);
    addFloat(list, id::room, "Sala", 0.0f, 1.0f, 0.0f, 1.0f, 0.5f, percentText);
    addBool(list, id::pianoOn, "Piano", true);
    addLevel(list, id::pianoVolume, "Nivel piano");
    addBool(list, id::organOn, "Órgano", false);
    addBool(list, id::samplesOn, "Samples", false);
    addLevel(list, id::samplesVolume, "Nivel samples");
    addFloat(list, id::samplesAttack, "Ataque", 0.001f, 3.0f, 0.0f, 0.3f, 0.003f, timeText);
    addFloat(list, id::samplesRelease, "Liberación", 0.01f, 6.0f, 0.0f, 0.3f, 0.3f, timeText);
    addFloat(list, id::samplesVelocity, "Velocidad", 0.0f, 1.0f, 0.0f, 1.0f, 0.6f, percentText);
    addInt(list, id::samplesOctave, "Octava samples", -2, 2, 0);
    addBool(list, id::synthOn, "Synth", false);
    addLevel(list, id::synthVolume, "Nivel synth");
    addBool(list, id::fmOn, "FM", false);
    addLevel(list, id::fmVolume, "Nivel FM");
    addBool(list, id::fmNormalize, "Igualar volumen FM", true);
    addFloat(list, id::fmBright, "Brillo FM", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f, signedPercentText);
    addFloat(list, id::fmAttack, "Ataque FM", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f, signedPercentText);
    addFloat(list, id::fmRelease, "Release FM", -1.0f, 1.0f, 0.01f, 1.0f, 0.0f, signedPercentText);

    for (const auto& row : synthParamSpecs())
    {
        // A row with choices becomes a choice parameter; the cast turns its float `defaultValue`
        // back into a default index.
        if (! row.choices.isEmpty())
        {
            addChoice(list, row.paramId, row.name, row.choices, static_cast<int>(row.defaultValue));
            continue;
        }
        // Numeric synth rows become float parameters with step 1, not `AudioParameterInt`, so they
        // can carry their own value text.
        list.push_back(std::make_unique<juce::AudioParameterFloat>(
            juce::ParameterID { row.paramId, 1 }, row.name,
            juce::NormalisableRange<float>(row.minValue, row.maxValue, row.step, 1.0f), row.defaultValue,
            juce::AudioParameterFloatAttributes().withStringFromValueFunction(row.toText)));
    }

    addLevel(list, id::organVolume, "Volumen órgano");
    addChoice(list, id::organModel, "Modelo de órgano", kOrganModels, 0);

    const char* const footages[] = { "16'", "5 1/3'", "8'", "4'", "2 2/3'", "2'", "1 3/5'", "1 1/3'", "1'" };
    // For example, i = 3 gives id "drawbar3", name "Drawbar 8'" and default 8. Only the first
    // three drawbars default to 8; the rest start at 0.
    for (int i = 1; i <= 9; ++i)
        addInt(list, "drawbar" + juce::String(i), "Drawbar " + juce::String(footages[i - 1]), 0, 8, i <= 3 ? 8 : 0);

    addBool(list, id::organVib, "Vibrato/Chorus", false);
    addChoice(list, id::organVibType, "Tipo de vibrato", kVibTypes, 5);
    addBool(list, id::percOn, "Percusión", false);
    addBool(list, id::perc3rd, "Percusión 3ª", false);
    addBool(list, id::percFast, "Percusión rápida", true);
    addBool(list, id::percSoft, "Percusión suave", false);
    addFloat(list, id::organClick, "Click", 0.0f, 1.0f, 0.0f, 1.0f, 0.5f, percentText);
    addBool(list, id::organSustain, "Sustain órgano", false);
    addBool(list, id::organPedal, "Pedal en el órgano", false);
    addInt(list, id::organOctave, "Octava órgano", -2, 2, 0);
    addBool(list, id::rotaryOn, "Rotary", true);
    addBool(list, id::rotaryFast, "Rotary rápido", false);
    addFloat(list, id::rotaryDrive, "Drive", 0.0f, 1.0f, 0.0f, 1.0f, 0.15f, percentText);

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    // The layout takes over each `unique_ptr`, keeping the order in which they were added to the
    // list.
    layout.add(list.begin(), list.end());
    return layout;
}
