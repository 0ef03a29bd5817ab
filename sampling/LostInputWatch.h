#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <limits>
#include <optional>

namespace sv::autosampler
{
/** Watches a take while it is captured for an input that has gone dead: every channel at
    exactly 0.0 for 100 ms. A module switched off or pulled from a digital input, or a JACK
    client that quits, leaves the input at exact digital zero while the device runs on, so the
    capture keeps growing.

    Exact zero alone proves nothing: a module with a digital output and no noise floor plays
    exact zero before a note, after its release, and once a note has died away while its key is
    still held. The input therefore counts as lost only when
    - it has a noise floor (the run's first take opened on one: no stretch of exact zero of 1 ms
      or more in the frames before its note), which exact zero cannot be; or
    - without a noise floor, the sound stopped while the key was held and was still loud: the
      last 5 ms before the zeros reach a tenth of the take's peak so far. A note that dies away
      has fallen far below that before it ends, and one that stops at its release starts its
      zeros after the note-off.

    Fed the capture as it grows, in portions of any size; the verdict depends only on the audio
    and the note-off frame, not on how the frames were handed in. Job thread. */
class LostInputWatch
{
public:
    /** `preRoll`: frames captured before the note-on. `noiseFloor`: whether the run's input is
        known to have a noise floor, or nothing to learn it from this take. */
    LostInputWatch(double sampleRate, int preRoll, std::optional<bool> noiseFloor);

    /** The note-off went out when the capture held `frame` frames. Call it before scanning
        beyond that frame; until then the key counts as held. */
    void noteReleased(int frame);

    /** Scans the first `channels` channels of `audio` from where the last call stopped up to
        (not including) frame `end`; true once the input counts as lost. */
    bool scan(const juce::AudioBuffer<float>& audio, int channels, int end);

    /** The input counts as lost. */
    bool lost() const { return isLost; }

    /** Whether the input has a noise floor: the value given, else what this take showed before
        its note (false until the scan has passed those frames). */
    bool noiseFloor() const;

private:
    /** Whether the stretch of zero that starts at `zeroStart` and has just reached 100 ms
        means a lost input. */
    bool judge(const juce::AudioBuffer<float>& audio, int channels) const;
    /** Whether the frames before the note, of the first `seen`, show a noise floor. */
    bool learnedNoiseFloor(int seen) const;

    const std::optional<bool> knownNoiseFloor;
    const int noiseEnd;      // the frames before the note that show a noise floor: [0, noiseEnd)
    const int zeroFrames;    // 100 ms
    const int gapFrames;     // 1 ms: a stretch of zero this long is no noise floor
    const int cutFrames;     // 5 ms: the frames before the zeros that show how loud the cut was
    int released = std::numeric_limits<int>::max();
    int scanned = 0;         // frames looked at
    int zeroStart = -1;      // first frame of the current stretch of zero, -1 after a sounding frame
    int longestNoiseGap = 0; // longest stretch of zero inside [0, noiseEnd) that has ended
    float peak = 0.0f;       // of every frame scanned
    bool isLost = false;
};
} // namespace sv::autosampler
