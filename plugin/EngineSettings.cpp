// From parameter values to engine and effect settings. The raw values are looked up once by ID
// at construction; every block then reads them through the cached atomics.

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <type_traits>
#include <variant>

namespace
{
float load(const std::atomic<float>* value) noexcept
{
    return value->load(std::memory_order_relaxed);
}

bool on(const std::atomic<float>* value) noexcept
{
    return load(value) > 0.5f;
}

/** Truncated toward zero; a value that is not finite counts as 0. */
int whole(const std::atomic<float>* value) noexcept
{
    const float v = load(value);
    if (!std::isfinite(v))
        return 0;
    return static_cast<int>(std::clamp(v, -1.0e6f, 1.0e6f));
}

int whole(const std::atomic<float>* value, int lowest, int highest) noexcept
{
    return std::clamp(whole(value), lowest, highest);
}

/** Reads `value` into `seen` and tells whether it differs from what `seen` held, bit for bit
    (so a NaN that stays a NaN is no change, and -0 after 0 is one). */
bool took(float& seen, const std::atomic<float>* value) noexcept
{
    const float now = load(value);
    const bool changed = std::bit_cast<uint32_t>(now) != std::bit_cast<uint32_t>(seen);
    seen = now;
    return changed;
}

/** Sets the patch field of a synth parameter from its raw value: a switch is on above 0.5, a
    whole number is truncated (a choice held to its range), a number is taken as it is. */
void setSynthField(sv::synth::SynthParams& p, const SynthParamSpec& row, const std::atomic<float>* value) noexcept
{
    std::visit(
        [&](auto member) {
            auto& field = p.*member;
            using Field = std::remove_reference_t<decltype(field)>;
            if constexpr (std::is_same_v<Field, bool>)
                field = on(value);
            else if constexpr (std::is_same_v<Field, float>)
                field = load(value);
            else if constexpr (std::is_same_v<Field, uint8_t>)
                field = static_cast<uint8_t>(whole(value, 0, static_cast<int>(row.maxValue)));
            else
                field = whole(value);
        },
        row.field);
}
} // namespace

void OrvelProcessor::makeParameterValues()
{
    // An ID the layout lacks would be a build fault; it reads as 0 rather than crash.
    static std::atomic<float> missing { 0.0f };
    const auto find = [this](const juce::String& paramId) {
        auto* value = apvts.getRawParameterValue(paramId);
        jassert(value != nullptr);
        return value != nullptr ? value : &missing;
    };

    auto& v = values;
    v.volume = find(id::volume);
    v.tune = find(id::tune);
    v.transpose = find(id::transpose);
    v.touch = find(id::touch);
    v.dynamics = find(id::dynamics);
    v.release = find(id::release);
    v.softRelease = find(id::softRelease);
    v.bass = find(id::bass);
    v.treble = find(id::treble);
    v.reverb = find(id::reverb);
    v.room = find(id::room);
    v.stringRes = find(id::stringRes);
    v.releaseNoise = find(id::releaseNoise);
    v.pianoOn = find(id::pianoOn);
    v.organOn = find(id::organOn);
    v.organVolume = find(id::organVolume);
    v.organModel = find(id::organModel);
    v.organVib = find(id::organVib);
    v.organVibType = find(id::organVibType);
    v.percOn = find(id::percOn);
    v.perc3rd = find(id::perc3rd);
    v.percFast = find(id::percFast);
    v.percSoft = find(id::percSoft);
    v.organClick = find(id::organClick);
    v.organSustain = find(id::organSustain);
    v.organPedal = find(id::organPedal);
    v.organOctave = find(id::organOctave);
    v.rotaryOn = find(id::rotaryOn);
    v.rotaryFast = find(id::rotaryFast);
    v.rotaryDrive = find(id::rotaryDrive);
    v.pianoVolume = find(id::pianoVolume);
    v.samplesOn = find(id::samplesOn);
    v.samplesVolume = find(id::samplesVolume);
    v.samplesAttack = find(id::samplesAttack);
    v.samplesRelease = find(id::samplesRelease);
    v.samplesVelocity = find(id::samplesVelocity);
    v.samplesOctave = find(id::samplesOctave);
    v.synthOn = find(id::synthOn);
    v.synthVolume = find(id::synthVolume);
    v.fmOn = find(id::fmOn);
    v.fmVolume = find(id::fmVolume);
    v.fmNormalize = find(id::fmNormalize);
    v.fmBright = find(id::fmBright);
    v.fmAttack = find(id::fmAttack);
    v.fmRelease = find(id::fmRelease);
    for (size_t i = 0; i < v.drawbars.size(); ++i)
        v.drawbars[i] = find("drawbar" + juce::String(static_cast<int>(i) + 1));
    const auto& synthRows = synthParamSpecs();
    jassert(synthRows.size() == v.synth.size());
    for (size_t i = 0; i < v.synth.size(); ++i)
        v.synth[i] = find(synthRows[i].paramId);

    rotaryFastParameter = apvts.getParameter(id::rotaryFast);
}

sv::organ::OrganParams OrvelProcessor::organParamsFromState() const noexcept
{
    const auto& v = values;
    sv::organ::OrganParams p;
    p.model = static_cast<uint8_t>(whole(v.organModel, 0, 5));
    for (size_t i = 0; i < p.drawbars.size(); ++i)
        p.drawbars[i] = load(v.drawbars[i]);
    p.vibOn = on(v.organVib);
    p.vibType = static_cast<uint8_t>(whole(v.organVibType, 0, 5));
    p.percOn = on(v.percOn);
    p.perc3rd = on(v.perc3rd);
    p.percFast = on(v.percFast);
    p.percSoft = on(v.percSoft);
    p.click = load(v.organClick);
    p.sustain = on(v.organSustain);
    p.pedal = on(v.organPedal);
    p.octave = whole(v.organOctave);
    const float volumeDb = load(v.organVolume);
    p.volumeDb = volumeDb <= -39.9f ? -120.0f : volumeDb;
    return p;
}

sv::synth::SynthParams OrvelProcessor::synthParamsFromState() const noexcept
{
    // The table was built when the layout was made, so reading it here never allocates.
    const auto& rows = synthParamSpecs();
    sv::synth::SynthParams p;
    for (size_t i = 0; i < values.synth.size(); ++i)
        setSynthField(p, rows[i], values.synth[i]);
    p.tune = load(values.tune);
    return p;
}

bool OrvelProcessor::synthRawChanged() noexcept
{
    // Every value is read and kept, changed or not: the next block compares with all of them.
    bool changed = !synthRawKnown;
    for (size_t i = 0; i < values.synth.size(); ++i)
        changed |= took(synthRawSeen[i], values.synth[i]);
    changed |= took(synthRawSeen[values.synth.size()], values.tune);
    synthRawKnown = true;
    return changed;
}

bool OrvelProcessor::organRawChanged() noexcept
{
    const auto& v = values;
    bool changed = !organRawKnown;
    size_t i = 0;
    for (const auto* value : { v.organModel, v.organVib, v.organVibType, v.percOn, v.perc3rd, v.percFast,
                               v.percSoft, v.organClick, v.organSustain, v.organPedal, v.organOctave,
                               v.organVolume })
        changed |= took(organRawSeen[i++], value);
    for (const auto* value : v.drawbars)
        changed |= took(organRawSeen[i++], value);
    organRawKnown = true;
    return changed;
}

void OrvelProcessor::applyBlockSettings() noexcept
{
    // A parameter's value is stored before its listeners hear of it: a count of changes that
    // has not moved means that every value is the one the settings were made from.
    const uint32_t changes = parameterWatch.changes.load(std::memory_order_acquire);
    if (!parametersKnown || changes != parameterChangesSeen)
    {
        parameterChangesSeen = changes;
        parametersKnown = true;
        applyParameterSettings();
    }

    const auto& v = values;
    // The rotary's speed: the wheel may have chosen it. It plays until the timer has set
    // `rotaryFast` to it. Its request is read before the parameter: once the timer has taken it,
    // the parameter holds that speed (or a newer choice on the switch).
    if (wheelRotarySpeed >= 0 && wheelRotaryRequest.load(std::memory_order_acquire) < 0)
        wheelRotarySpeed = -1;
    const int chosenSpeed = on(v.rotaryFast) ? 1 : 0;
    rotary.speed = wheelRotarySpeed >= 0 ? wheelRotarySpeed : chosenSpeed;

    // The FM section's level, which the opened performance's loudness sets.
    const float fmSectionGain = on(v.fmNormalize) ? fmGain.load(std::memory_order_relaxed) : 1.0f;
    fmEngine.gain = fmSectionGain;
    awmEngine.gain = fmSectionGain;
}

void OrvelProcessor::applyParameterSettings() noexcept
{
    const auto& v = values;

    // 1. Piano.
    pianoEngine.tune = load(v.tune);
    pianoEngine.transpose = whole(v.transpose);
    const int touch = whole(v.touch);
    pianoEngine.velocityOffset = touch == 0 ? -15 : touch == 2 ? 15 : 0;
    pianoEngine.dynamics = load(v.dynamics);
    pianoEngine.release = load(v.release);
    pianoEngine.softRelease = on(v.softRelease);
    pianoEngine.stringRes = on(v.stringRes);
    // The settings below that take a power or more are made again only when their parameters
    // changed: given the same values they would change nothing (the reverb's and the output
    // gain's targets are already set to them).
    auto& seen = blockRawSeen;
    const bool known = blockRawKnown;
    blockRawKnown = true;
    if (took(seen.releaseNoise, v.releaseNoise) || !known)
        pianoEngine.releaseNoiseGain = levelGain(seen.releaseNoise);

    // 2. Reverb; it smooths its own changes.
    const bool reverbMoved = took(seen.reverb, v.reverb);
    const bool roomMoved = took(seen.room, v.room); // both taken, so each one's seen value follows
    if (reverbMoved || roomMoved || !known)
    {
        const float amount = seen.reverb;
        const float room = seen.room;
        juce::dsp::Reverb::Parameters reverb;
        reverb.roomSize = 0.3f + 0.65f * room;
        reverb.damping = 0.6f - 0.3f * room;
        reverb.wetLevel = 0.5f * amount;
        reverb.dryLevel = 1.0f - 0.35f * amount;
        reverb.width = 1.0f;
        reverb.freezeMode = 0.0f;
        reverbUnit.setParameters(reverb);
    }

    // 3. Tone shelves and output volume.
    updateFilters();
    if (took(seen.volume, v.volume) || !known)
    {
        const float volumeDb = seen.volume;
        outputGain.setTargetValue(volumeDb > -40.0f ? std::pow(10.0f, volumeDb / 20.0f) : 0.0f);
    }

    // 4. Organ: made again only when one of its parameters changed (the engine would return at
    // once anyway, given what it already holds).
    if (organRawChanged())
        organEngine.setParams(organParamsFromState());

    // 5. Rotary.
    rotary.on = on(v.rotaryOn);
    const float drive = load(v.rotaryDrive);
    rotary.drive = std::isfinite(drive) ? std::clamp(drive, 0.0f, 1.0f) : 0.0f;
    // (its speed: applyBlockSettings, every block)

    // 6. Section switches for this block.
    switches.piano = on(v.pianoOn);
    switches.organ = on(v.organOn);
    switches.samples = on(v.samplesOn);
    switches.synth = on(v.synthOn);

    // 7. Synth: its patch is made again only when one of its parameters changed.
    if (synthRawChanged())
        synthEngine.params = synthParamsFromState();

    // 8. FM and AWM.
    switches.fm = on(v.fmOn);
    const float tune = load(v.tune);
    fmEngine.bright = load(v.fmBright);
    fmEngine.attack = load(v.fmAttack);
    fmEngine.release = load(v.fmRelease);
    fmEngine.tune = tune;
    awmEngine.tune = tune;

    // 9. Sample layer.
    sampleEngine.attack = load(v.samplesAttack);
    sampleEngine.release = load(v.samplesRelease);
    sampleEngine.velocity = load(v.samplesVelocity);
    sampleEngine.octave = whole(v.samplesOctave);
    sampleEngine.tune = tune;
}
