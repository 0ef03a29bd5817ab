#include "sampling/LostInputWatch.h"

#include <algorithm>
#include <cmath>

namespace sv::autosampler
{
namespace
{
/** A cut counts as loud when the last frames before it reach this share of the take's peak. */
constexpr float kLoudCut = 0.1f;
/** Below this peak a take holds no note at all (the clean-up's silence bound). */
constexpr float kSilentPeak = 0.001f;
} // namespace

LostInputWatch::LostInputWatch(double sampleRate, int preRoll, std::optional<bool> noiseFloor)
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
    released = std::min(released, std::max(frame, 0));
}

bool LostInputWatch::noiseFloor() const
{
    return knownNoiseFloor.has_value() ? *knownNoiseFloor : learnedNoiseFloor(scanned);
}

bool LostInputWatch::learnedNoiseFloor(int seen) const
{
    if (seen < noiseEnd || noiseEnd < gapFrames)
        return false;
    int gap = longestNoiseGap;
    if (zeroStart >= 0 && zeroStart < noiseEnd)
        gap = std::max(gap, noiseEnd - zeroStart);
    return gap < gapFrames;
}

bool LostInputWatch::scan(const juce::AudioBuffer<float>& audio, int channels, int end)
{
    channels = std::min(channels, audio.getNumChannels());
    end = std::min(end, audio.getNumSamples());
    if (channels < 1)
        return isLost;
    const float* const* data = audio.getArrayOfReadPointers();
    while (scanned < end && !isLost)
    {
        const int i = scanned++;
        float level = 0.0f;
        for (int c = 0; c < channels; ++c)
            level = std::max(level, std::abs(data[c][i]));
        if (level == 0.0f)
        {
            if (zeroStart < 0)
                zeroStart = i;
            // Judged once per stretch, when it reaches its 100 ms, from what came before it.
            if (i - zeroStart + 1 == zeroFrames)
                isLost = judge(audio, channels);
            continue;
        }
        if (zeroStart >= 0 && zeroStart < noiseEnd)
            longestNoiseGap = std::max(longestNoiseGap, std::min(i, noiseEnd) - zeroStart);
        zeroStart = -1;
        peak = std::max(peak, level);
    }
    return isLost;
}

bool LostInputWatch::judge(const juce::AudioBuffer<float>& audio, int channels) const
{
    if (noiseFloor())
        return true;
    // No noise floor: exact zero is the module's own silence unless a held, sounding note was
    // cut off.
    if (zeroStart == 0 || zeroStart >= released || peak < kSilentPeak)
        return false;
    float cut = 0.0f;
    for (int c = 0; c < channels; ++c)
    {
        const float* data = audio.getReadPointer(c);
        for (int i = std::max(0, zeroStart - cutFrames); i < zeroStart; ++i)
            cut = std::max(cut, std::abs(data[i]));
    }
    return cut > kLoudCut * peak;
}
} // namespace sv::autosampler
