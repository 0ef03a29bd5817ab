#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <limits>
#include <optional>

namespace sv::autosampler
{
/** Watches a take while it is captured for an input that has gone dead, channel by channel: a
    channel at exactly 0.0 for 100 ms. A module switched off or pulled from a digital input, a
    JACK connection that goes, or a module whose volume is turned to nothing, leaves the input
    (or one side of it) at exact digital zero while the device runs on, so the capture keeps
    growing.

    Exact zero alone proves nothing: a module with a digital output and no noise floor plays
    exact zero before a note, after its release, and once a note has died away while its key is
    still held (one side of a panned note before the other). A channel therefore counts as lost
    only when
    - it has a noise floor (the run's first take opened on one: no stretch of exact zero of 1 ms
      or more in that channel before its note), which exact zero cannot be; or
    - without a noise floor, its sound stopped while the key was held and was still loud: the
      last 5 ms before the zeros reach a tenth of the channel's peak so far.

    A held note whose zeros come from lower than that is one of two things. A natural end
    reaches exact zero through the smallest values a digital output takes, far below
    `kFloorLevel`; a cut jumps there from wherever the sound was. So an end from above
    `kFloorLevel` is doubtful (a sample that ends before its decay is done, a gated tail, or a
    module turned down late in a decay): the watch notes it in `doubtfulEnds`, and the job plays
    the note again to tell. A module that is still there sounds again and ends its own sound the
    same way; one that went away does not. And a side that sounded in earlier takes of the run
    but holds only exact zero in this one while the other sounds (`sideWentSilent`) went dead
    between two notes.

    Fed the capture as it grows, in portions of any size; the verdict depends only on the audio
    and the note-off frame, not on how the frames were handed in. Job thread. */
class LostInputWatch
{
public:
    /** The most channels a take has. */
    static constexpr int kMaxChannels = 2;
    /** Below this level (full scale 1) a sound that turns to exact zero ends as a digital output
        ends its own sound: about 6 steps of a 16-bit output. */
    static constexpr float kFloorLevel = 2.0e-4f;

    /** Where a held note went to exact zero in doubt, per channel: the frames from the
        channel's first sound to its zeros, -1 where it did not. */
    struct Ends
    {
        std::array<int, kMaxChannels> frames{-1, -1};

        bool any() const { return frames[0] >= 0 || frames[1] >= 0; }
        /** The same channels end in doubt, each after as long a sound within 25 ms and 1 % (the
            play of a module's blocks and of the MIDI timing between two strikes). */
        bool sameAs(const Ends& other, double sampleRate) const;
    };

    /** `preRoll`: frames captured before the note-on. `noiseFloor`: the channels (bit c for
        channel c) of the run's input known to have a noise floor, or nothing to learn them from
        this take. */
    LostInputWatch(double sampleRate, int preRoll, std::optional<unsigned> noiseFloor);

    /** The note-off went out when the capture held `frame` frames. Call it before scanning
        beyond that frame; until then the key counts as held. */
    void noteReleased(int frame);

    /** Scans the first `channels` channels of `audio` from where the last call stopped up to
        (not including) frame `end`; true once the input counts as lost. */
    bool scan(const juce::AudioBuffer<float>& audio, int channels, int end);

    /** The input counts as lost. */
    bool lost() const { return isLost; }

    /** The channels (bit c for channel c) that held some sound in the frames scanned. */
    unsigned soundingChannels() const;

    /** Whether a channel that sounded in earlier takes of the run (`soundedBefore`, bit c for
        channel c) held nothing but exact zero in this take while another sounded clearly: one
        side of a digital input that went dead between two notes. Call it once the take is
        scanned. */
    bool sideWentSilent(unsigned soundedBefore) const;

    /** The held note's first doubtful end on each channel scanned so far. */
    Ends doubtfulEnds() const { return doubtful; }

    /** The channels with a noise floor (bit c for channel c): the value given, else what this
        take showed before its note (none until the scan has passed those frames). */
    unsigned noiseFloor() const;

private:
    /** Judges channel `c`, whose stretch of zero has just reached 100 ms. */
    void judge(const juce::AudioBuffer<float>& audio, int c);
    /** Whether channel `c` showed a noise floor before the note, of the first `seen` frames. */
    bool learnedNoiseFloor(int c, int seen) const;

    const std::optional<unsigned> knownNoiseFloor;
    const int noiseEnd;      // the frames before the note that show a noise floor: [0, noiseEnd)
    const int zeroFrames;    // 100 ms
    const int gapFrames;     // 1 ms: a stretch of zero this long is no noise floor
    const int cutFrames;     // 5 ms: the frames before the zeros that show how loud the end was
    int released = std::numeric_limits<int>::max();
    int scanned = 0;         // frames looked at
    int channelsSeen = 0;    // channels scanned
    std::array<int, kMaxChannels> zeroStart{-1, -1};       // current stretch of zero, -1 after a sounding frame
    std::array<int, kMaxChannels> longestNoiseGap{0, 0};   // longest ended stretch of zero inside [0, noiseEnd)
    std::array<int, kMaxChannels> firstSound{-1, -1};      // first frame that is not zero
    std::array<float, kMaxChannels> peak{0.0f, 0.0f};      // of every frame scanned
    Ends doubtful;
    bool isLost = false;
};
} // namespace sv::autosampler
