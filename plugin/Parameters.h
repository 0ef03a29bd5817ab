#pragma once

#include "formats/synth/SynthParams.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

/** IDs of the fixed parameters, each equal to its own name. The processor names its parameters
    through these; the drawbars ("drawbar1" to "drawbar9") and the synth rows of
    `synthParamSpecs` have no constant of their own. */
namespace id
{
inline const juce::String volume { "volume" };
inline const juce::String tune { "tune" };
inline const juce::String transpose { "transpose" };
inline const juce::String touch { "touch" };
inline const juce::String dynamics { "dynamics" };
inline const juce::String release { "release" };
inline const juce::String softRelease { "softRelease" };
inline const juce::String bass { "bass" };
inline const juce::String treble { "treble" };
inline const juce::String reverb { "reverb" };
inline const juce::String room { "room" };
inline const juce::String stringRes { "stringRes" };
inline const juce::String releaseNoise { "releaseNoise" };
inline const juce::String pianoOn { "pianoOn" };
inline const juce::String organOn { "organOn" };
inline const juce::String organVolume { "organVolume" };
inline const juce::String organModel { "organModel" };
inline const juce::String organVib { "organVib" };
inline const juce::String organVibType { "organVibType" };
inline const juce::String percOn { "percOn" };
inline const juce::String perc3rd { "perc3rd" };
inline const juce::String percFast { "percFast" };
inline const juce::String percSoft { "percSoft" };
inline const juce::String organClick { "organClick" };
inline const juce::String organSustain { "organSustain" };
inline const juce::String organPedal { "organPedal" };
inline const juce::String organOctave { "organOctave" };
inline const juce::String rotaryOn { "rotaryOn" };
inline const juce::String rotaryFast { "rotaryFast" };
inline const juce::String rotaryDrive { "rotaryDrive" };
inline const juce::String pianoVolume { "pianoVolume" };
inline const juce::String samplesOn { "samplesOn" };
inline const juce::String samplesVolume { "samplesVolume" };
inline const juce::String samplesAttack { "samplesAttack" };
inline const juce::String samplesRelease { "samplesRelease" };
inline const juce::String samplesVelocity { "samplesVelocity" };
inline const juce::String samplesOctave { "samplesOctave" };
inline const juce::String synthOn { "synthOn" };
inline const juce::String synthVolume { "synthVolume" };
inline const juce::String fmOn { "fmOn" };
inline const juce::String fmVolume { "fmVolume" };
inline const juce::String fmNormalize { "fmNormalize" };
inline const juce::String fmBright { "fmBright" };
inline const juce::String fmAttack { "fmAttack" };
inline const juce::String fmRelease { "fmRelease" };
} // namespace id

/** Gain of a level in dB as the level parameters mean it: silence at -39.9 dB and below (where
    their text says "Off") and for NaN. Any thread; never allocates. */
inline float levelGain(float db) noexcept
{
    if (!(db > -39.9f))
        return 0.0f;
    return std::pow(10.0f, db / 20.0f);
}

/** Choices of `organModel`; the index is the organ model number. */
inline const juce::StringArray kOrganModels { "B3", "Vox", "Farfisa", "Pipe 1", "Pipe 2", "B3 Bass" };

/** Choices of `organVibType`. */
inline const juce::StringArray kVibTypes { "V1", "V2", "V3", "C1", "C2", "C3" };

/** Value-to-text function of a float parameter: (value, maximum length) to text. The length is
    not looked at. */
using ValueToText = std::function<juce::String(float value, int maximumLength)>;

/** The field of the synth patch that a synth parameter holds. */
using SynthPatchField = std::variant<uint8_t sv::synth::SynthParams::*, int sv::synth::SynthParams::*,
                                     float sv::synth::SynthParams::*, bool sv::synth::SynthParams::*>;

/** One synth parameter. A row with choices becomes a choice parameter (its `defaultValue` is the
    default index), one without a float parameter with range `minValue` to `maxValue`, step
    `step`, skew 1 and `toText` as its text. `field` is the patch field it holds. */
struct SynthParamSpec
{
    juce::String paramId;
    juce::String name;
    float minValue = 0.0f;
    float maxValue = 1.0f;
    float step = 1.0f;
    float defaultValue = 0.0f;
    ValueToText toText;
    juce::StringArray choices;
    SynthPatchField field;
};

/** The 39 synth parameters in host order (positions 31 to 69 of the layout), which is the order
    of the synth patch's fields: the one table that the layout, the engine settings and the synth
    preset loader share. Built on the first call, which is thread-safe; later calls return the
    same table, which lives until the process ends. Any thread. */
const std::vector<SynthParamSpec>& synthParamSpecs();

/** A patch field as its parameter's value: a switch 1 or 0, a number as it is. Any thread. */
float synthFieldValue(const sv::synth::SynthParams& patch, const SynthParamSpec& row) noexcept;

/** Builds the instrument's 93 parameters in host order; the processor's `createLayout` hands this
    to its parameter tree. No side effects beyond building the synth table once. Called on the
    thread that constructs the processor. */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

/** The value texts the parameters show. Pure functions of the value, callable from any thread;
    the length argument is not looked at. Integers are rounded half to even; decimals use a
    point whatever the locale, and a negative value that shows as zero keeps its minus sign. */
namespace valueText
{
/** Nearest integer of value × 100 (single precision), then " %": 0.15 → "15 %". */
juce::String percentText(float value, int maximumLength);
/** "+" above 0, one decimal, " dB": 0.1 → "+0.1 dB", 0 → "0.0 dB". */
juce::String decibelText(float value, int maximumLength);
/** As `decibelText` with " ct". */
juce::String centsText(float value, int maximumLength);
/** "Off" at or below -39.9 dB, otherwise `decibelText`. */
juce::String decibelOffText(float value, int maximumLength);
/** Seconds: below 1 as whole " ms", from 1 on with two decimals and " s". */
juce::String timeText(float value, int maximumLength);
/** Nearest integer of value × 100 with its sign and no unit; "0" when that is 0. */
juce::String signedPercentText(float value, int maximumLength);

/** A time in seconds: "∞" when infinite, whole " ms" below 1 s, " s" with two decimals below
    10 s and one decimal from 10 s on. */
juce::String secondsText(double seconds);

/** Nearest integer, no unit. */
juce::String integerText(float value, int maximumLength);
/** The 0 to 127 scale read as 0.0 to 10.0. */
juce::String scale10Text(float value, int maximumLength);
/** Coarse tuning: "+7 st", "0 st", "-24 st". */
juce::String semitoneText(float value, int maximumLength);
/** Synth attack time of a 0 to 127 value. */
juce::String attackTimeText(float value, int maximumLength);
/** Synth decay time of a 0 to 127 value; 127 holds forever ("∞"). */
juce::String decayTimeText(float value, int maximumLength);
/** Synth release time of a 0 to 127 value; 127 stays finite. */
juce::String releaseTimeText(float value, int maximumLength);
/** Filter cutoff of a 0 to 127 value in Hz or kHz; 127 is "Abierto". */
juce::String cutoffText(float value, int maximumLength);
/** LFO rate of a 0 to 127 value, " Hz" with two decimals. */
juce::String lfoRateText(float value, int maximumLength);
/** Vibrato rate of a 0 to 127 value: 2.0 to 8.0 Hz. */
juce::String vibratoRateText(float value, int maximumLength);
/** Vibrato amount: the 0 to 50 range read as 0.0 to 10.0. */
juce::String vibratoAmountText(float value, int maximumLength);
} // namespace valueText
