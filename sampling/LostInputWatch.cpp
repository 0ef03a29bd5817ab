/*
 * Decides, frame by frame and channel by channel, whether a capture that keeps growing has lost
 * its input. scan finishes every channel of one frame before the next, and tracks per channel the
 * current stretch of exact zero, the first sound, the peak and the longest zero gap inside the
 * noise region. When a stretch reaches zeroFrames, judge settles it from the noise floor or from
 * how loud the frames just before it were. noteReleased must come before frames past the note-off
 * are scanned. judge reads earlier frames of the buffer it is given, so every call needs the
 * capture from frame 0.
 */
#include "sampling/LostInputWatch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sv::autosampler
{
namespace
{
/** An end counts as a cut when the last frames before it reach this share of the channel's peak. */
constexpr float kLoudCut = 0.1f;
/** Below this peak a channel holds no note at all (the clean-up's silence bound). */
constexpr float kSilentPeak = 0.001f;
/** A channel at this peak or above sounds clearly. */
constexpr float kClearPeak = 0.01f;
} // namespace

bool LostInputWatch::Ends::sameAs(const Ends& other, double sampleRate) const
{
    for (size_t c = 0; c < frames.size(); ++c)
    {
        const int a = frames[c], b = other.frames[c];
        if ((a < 0) != (b < 0))
            return false;
        if (a < 0)
            continue;
        // The tolerance grows with the longer sound. At 48 kHz, ends of 96000 and 96500 frames
        // give 1200 + 965 = 2165 frames, so their 500-frame difference counts as the same.
        const double tolerance = 0.025 * sampleRate + 0.01 * std::max(a, b);
        if (std::abs(a - b) > tolerance)
            return false;
    }
    return true;
}

// At 48 kHz with a 4800-frame pre-roll this gives noiseEnd 4320, zeroFrames 4800, gapFrames 48 and
// cutFrames 240; the lower bounds keep each one several frames long at very low rates.
LostInputWatch::LostInputWatch(double sampleRate, int preRoll, std::optional<unsigned> noiseFloor)
    : knownNoiseFloor(noiseFloor),
      // The clean-up's noise region: the pre-roll less its last 10 ms.
      noiseEnd(std::max(1, preRoll - static_cast<int>(sampleRate * 0.01))),
      zeroFrames(std::max(1, static_cast<int>(sampleRate * 0.1))),
      gapFrames(std::max(8, static_cast<int>(sampleRate * 0.001))),
      cutFrames(std::max(16, static_cast<int>(sampleRate * 0.005)))
{
}

void LostInputWatch::noteReleased(int frame)
{
    // Keeps the earliest note-off, clamped at 0, so a later call never moves the release later.
    released = std::min(released, std::max(frame, 0));
}

unsigned LostInputWatch::noiseFloor() const
{
    if (knownNoiseFloor.has_value())
        return *knownNoiseFloor;
    // Learned bits appear only once the scan has passed noiseEnd; before that every channel reads
    // as having none.
    unsigned channels = 0;
    for (int c = 0; c < channelsSeen; ++c)
        if (learnedNoiseFloor(c, scanned))
            channels |= 1u << c;
    return channels;
}

unsigned LostInputWatch::soundingChannels() const
{
    unsigned channels = 0;
    for (int c = 0; c < channelsSeen; ++c)
        if (peak[static_cast<size_t>(c)] >= kSilentPeak)
            channels |= 1u << c;
    return channels;
}

bool LostInputWatch::sideWentSilent(unsigned soundedBefore) const
{
    bool silentSide = false;
    bool clearSide = false;
    for (int c = 0; c < channelsSeen; ++c)
    {
        const auto k = static_cast<size_t>(c);
        silentSide = silentSide || (firstSound[k] < 0 && ((soundedBefore >> c) & 1u) != 0);
        clearSide = clearSide || peak[k] >= kClearPeak;
    }
    return silentSide && clearSide;
}

bool LostInputWatch::learnedNoiseFloor(int c, int seen) const
{
    // Too few frames scanned, or a noise region shorter than one gap, cannot show a floor.
    if (seen < noiseEnd || noiseEnd < gapFrames)
        return false;
    int gap = longestNoiseGap[static_cast<size_t>(c)];
    const int start = zeroStart[static_cast<size_t>(c)];
    // A stretch still open counts up to noiseEnd. One starting at 4000 with noiseEnd 4320 is a
    // 320-frame gap, which denies a floor at 48 kHz.
    if (start >= 0 && start < noiseEnd)
        gap = std::max(gap, noiseEnd - start);
    return gap < gapFrames;
}

bool LostInputWatch::scan(const juce::AudioBuffer<float>& audio, int channels, int end)
{
    channels = std::min({channels, audio.getNumChannels(), kMaxChannels});
    end = std::min(end, audio.getNumSamples());
    if (channels < 1)
        return isLost;
    channelsSeen = std::max(channelsSeen, channels);
    const float* const* data = audio.getArrayOfReadPointers();
    // State lives across calls and each frame is finished for all channels, so any split into
    // portions gives the same verdict. Scanning stops at the first loss.
    while (scanned < end && !isLost)
    {
        const int i = scanned++;
        for (int c = 0; c < channels && !isLost; ++c)
        {
            const auto k = static_cast<size_t>(c);
            const float level = std::abs(data[c][i]);
            if (level == 0.0f)
            {
                if (zeroStart[k] < 0)
                    zeroStart[k] = i;
                // Judged once per stretch, when it reaches its 100 ms, from what came before it.
                if (i - zeroStart[k] + 1 == zeroFrames)
                    judge(audio, c);
                continue;
            }
            if (zeroStart[k] >= 0 && zeroStart[k] < noiseEnd)
                longestNoiseGap[k] = std::max(longestNoiseGap[k], std::min(i, noiseEnd) - zeroStart[k]);
            zeroStart[k] = -1;
            peak[k] = std::max(peak[k], level);
            if (firstSound[k] < 0)
                firstSound[k] = i;
        }
    }
    return isLost;
}

void LostInputWatch::judge(const juce::AudioBuffer<float>& audio, int c)
{
    const auto k = static_cast<size_t>(c);
    const bool hasFloor = knownNoiseFloor.has_value() ? ((*knownNoiseFloor >> c) & 1u) != 0
                                                      : learnedNoiseFloor(c, scanned);
    if (hasFloor)
    {
        isLost = true;
        return;
    }
    // No noise floor: exact zero is the module's own silence unless a held, sounding note was
    // cut off.
    const int start = zeroStart[k];
    // These zeros are the module's own silence: on a channel that never sounded, in a stretch that
    // began at or after the note-off, or after a sound too faint to be a note.
    if (firstSound[k] < 0 || start >= released || peak[k] < kSilentPeak)
        return;
    float last = 0.0f;
    const float* data = audio.getReadPointer(c);
    // Takes the loudest of the cutFrames frames before the stretch. With a peak of 0.5, a last
    // level of 0.06 beats 0.05 and counts as a cut. A last level of 0.001 is above kFloorLevel but
    // not loud, so that end is only doubtful.
    for (int i = std::max(0, start - cutFrames); i < start; ++i)
        last = std::max(last, std::abs(data[i]));
    if (last > kLoudCut * peak[k])
        isLost = true;
    else if (last > kFloorLevel && doubtful.frames[k] < 0)
        doubtful.frames[k] = start - firstSound[k];
}
} // namespace sv::autosampler
