#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>

/** Clean-up of one recorded or rendered note: noise floor, silence and clipping tests, trims,
    and a sustain loop with a crossfade or a short fade-out. Pure functions, any thread. */
namespace sv::autosample
{
/** One raw capture: the silence before the note, the note and its tail. */
struct Take
{
    juce::AudioBuffer<float> audio; ///< channels × frames
    int noteOff = 0;                ///< frame at which the note was released
    int noteOn = 0;                 ///< frame at which the note was started
    double sampleRate = 48000.0;    ///< frames per second of audio
};

/** The cleaned sample and what was measured on the take. */
struct Result
{
    juce::AudioBuffer<float> audio; ///< the take's channel count; empty when silent
    bool loop = false;              ///< a sustain loop was found
    int loopStart = 0;              ///< first loop frame in audio (0 without loop)
    int loopEnd = 0;                ///< frame at which playback jumps back; 4 guard frames follow
    float peak = 0.0f;              ///< largest absolute sample of the whole take
    float noise = 0.0f;             ///< RMS before the note
    bool clipped = false;           ///< peak > 0.99
    bool silent = false;            ///< no usable note; audio is then empty
};

/** Cleans `take`. With `loop` it searches a sustain loop whose 1024-frame neighbourhoods
    correlate above `minCorr` and that starts no earlier than `earliestLoopStart` (-1: no wish,
    moved back when too few candidates would remain); otherwise, or without an acceptable loop,
    the sample is trimmed and faded out. Allocates only the result.
    `cancel` (may be empty) is asked every 256 loop candidates (well under a millisecond of
    work); when it answers true the search ends and the take is finished as without a loop. */
Result process(const Take& take, bool loop, double minCorr, int earliestLoopStart,
               const std::function<bool()>& cancel = {});
} // namespace sv::autosample
