/*
 * Cleans one take in a few passes. It measures the RMS noise floor before the note and rejects
 * silent takes, records the peak and clipping, and trims from 2 ms before the onset to one window
 * past the last audible window after the note-off. When a loop is asked for, it scores candidate
 * loop starts by the normalised correlation of their 1024-frame mono neighbourhoods with the one
 * before the loop end, and crossfades the loop end into the frames before the start. Without a
 * loop, the trimmed sample gets a fade-out of up to 10 ms.
 */
#include "sampling/TakeCleanup.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sv::autosample
{
namespace
{
// Takes shorter than this are reported silent.
constexpr int kMinFrames = 64;
constexpr int kCompareFrames = 1024; // frames compared before a loop start and before the loop end
// These frames repeat the loop start after loopEnd, so an interpolator reading a few frames past
// the jump point sees the loop's own start.
constexpr int kGuardFrames = 4;      // copies of the loop's first frames after its end

/** Largest absolute value of frame j over all channels. */
float frameLevel(const juce::AudioBuffer<float>& audio, int j)
{
    float level = 0.0f;
    for (int c = 0; c < audio.getNumChannels(); ++c)
        level = std::max(level, std::abs(audio.getSample(c, j)));
    return level;
}

/** Mono mix of the kCompareFrames frames before `end`. */
void monoBefore(const juce::AudioBuffer<float>& audio, int end, std::array<float, kCompareFrames>& into)
{
    const int channels = audio.getNumChannels();
    const float share = 1.0f / float(channels);
    for (int j = 0; j < kCompareFrames; ++j)
    {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += audio.getSample(c, end - kCompareFrames + j);
        // A mono take is copied unscaled, while several channels are averaged.
        into[std::size_t(j)] = channels == 1 ? sum : sum * share;
    }
}

/** Normalised cross-correlation of the frames before k with the frames before the loop end
    (`b`, with energy `bb`). */
double similarity(const juce::AudioBuffer<float>& audio, int k, const std::array<float, kCompareFrames>& b, double bb,
                  std::array<float, kCompareFrames>& scratch)
{
    monoBefore(audio, k, scratch);
    double ab = 0.0, aa = 0.0;
    for (int j = 0; j < kCompareFrames; ++j)
    {
        const double a = scratch[std::size_t(j)];
        ab += a * double(b[std::size_t(j)]);
        aa += a * a;
    }
    // Zero energy on either side scores 0 instead of dividing by zero.
    if (aa == 0.0 || bb == 0.0)
        return 0.0;
    return ab / std::sqrt(aa * bb);
}

/** The loop start whose neighbourhood best matches the one before `c`, searched from `first`
    to `latest`; 0 when none correlates above minCorr, or when `cancel` answers true. */
int findLoopStart(const juce::AudioBuffer<float>& audio, int first, int latest, int c, double minCorr,
                  const std::function<bool()>& cancel)
{
    std::array<float, kCompareFrames> b {};
    std::array<float, kCompareFrames> scratch {};
    monoBefore(audio, c, b);
    double bb = 0.0;
    for (const float v : b)
        bb += double(v) * double(v);

    // This lies below any correlation in [-1, 1], so the first candidate is always taken.
    double bestR = -2.0;
    int best = -1;
    // The coarse pass tests every 8th frame and asks `cancel` every 256 candidates, which is every
    // 2048 frames.
    for (int k = first, candidate = 0; k <= latest; k += 8, ++candidate)
    {
        if (candidate % 256 == 0 && cancel && cancel())
            return 0;
        if (const double r = similarity(audio, k, b, bb, scratch); r > bestR)
        {
            bestR = r;
            best = k;
        }
    }
    // Here best is -1 only when first > latest left the coarse loop empty.
    if (best <= 0)
        return 0;
    // The fine pass refines ±8 frames around the coarse winner. Its lower bound never drops below
    // kCompareFrames, so monoBefore never reads before frame 0.
    for (int k = std::max(best, kCompareFrames + 8) - 8; k <= std::min(latest, best + 8); ++k)
        if (const double r = similarity(audio, k, b, bb, scratch); r > bestR)
        {
            bestR = r;
            best = k;
        }
    return best > 0 && bestR > minCorr ? best : 0;
}
} // namespace

Result process(const Take& take, bool loop, double minCorr, int earliestLoopStart, const std::function<bool()>& cancel)
{
    Result result;
    const auto& audio = take.audio;
    const int n = audio.getNumSamples();
    const int channels = audio.getNumChannels();
    if (n < kMinFrames || channels <= 0)
    {
        result.silent = true;
        return result;
    }
    const double sr = take.sampleRate;
    // At 48 kHz this is 480 frames.
    const int tenMs = int(sr * 0.01);

    // Noise floor: everything up to 10 ms before the note.
    int64_t m = int64_t(take.noteOn) - tenMs;
    // Keeping m at least 1 avoids a zero divisor below. For example, noteOn 480 minus 480 gives 0,
    // which becomes 1.
    if (m < 2)
        m = 1;
    m = std::min<int64_t>(m, n);
    double noiseSum = 0.0;
    for (int c = 0; c < channels; ++c)
    {
        const float* x = audio.getReadPointer(c);
        for (int64_t j = 0; j < m; ++j)
            noiseSum += double(x[j]) * double(x[j]);
    }
    result.noise = float(std::sqrt(noiseSum / (double(channels) * double(m))));

    if (audio.hasBeenCleared())
    {
        result.silent = true;
        return result;
    }

    float peak = 0.0f;
    for (int c = 0; c < channels; ++c)
    {
        const auto range = audio.findMinMax(c, 0, n);
        peak = std::max({ peak, std::abs(range.getStart()), std::abs(range.getEnd()) });
    }
    result.peak = peak;
    result.clipped = peak > 0.99f;
    const float noise = result.noise;
    // A take is silent when its peak is under 0.001 (-60 dBFS) or less than 20 dB above the noise
    // RMS.
    if (peak < 0.001f || peak < 10.0f * noise)
    {
        result.silent = true;
        return result;
    }

    // Start 2 ms before the onset.
    const float t1 = std::max(0.003f * peak, 6.0f * noise);
    int onset = n;
    for (int j = 0; j < n; ++j)
        if (frameLevel(audio, j) >= t1)
        {
            onset = j;
            break;
        }
    // The start sits 2 ms (96 frames at 48 kHz) before the onset, clamped at frame 0.
    const int start = std::max(0, onset - int(sr * 0.002));

    // End one window after the last audible window after the note-off.
    const int window = std::max(32, tenMs);
    const float t2 = std::max(0.001f * peak, 2.0f * noise);
    int end = n;
    // Every audible window moves end to two windows past its own start, so the last audible one
    // decides.
    for (int64_t s = std::max(take.noteOff, start); s + window <= n; s += window)
    {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c)
        {
            const float* x = audio.getReadPointer(c);
            for (int64_t j = s; j < s + window; ++j)
                sum += double(x[j]) * double(x[j]);
        }
        if (std::sqrt(sum / (double(window) * double(channels))) > double(t2))
            end = int(std::min<int64_t>(s + 2 * int64_t(window), n));
    }
    // At least four windows after the start are kept, even for very short notes.
    end = std::max(end, int(std::min<int64_t>(start + 4 * int64_t(window), n)));

    if (loop)
    {
        // The loop end c lies at 92% of the held span. Candidates run from 35% of it up to 0.25 s
        // before c. For example, 3 s held at 48 kHz gives 144000 frames, c = start + 132480,
        // earliest = start + 50400, latest = c - 12000. A wish of -1 falls back to earliest, and a
        // late wish is pulled back to latest - 1100.
        const int64_t held = int64_t(take.noteOff) - start;
        const auto d = int64_t(0.92 * double(held));
        const int64_t c = start + d;
        const int64_t earliest = start + int64_t(0.35 * double(held));
        const auto minLen = int64_t(sr * 0.25);
        const int64_t latest = c - minLen;
        int64_t first = std::max(earliest, std::min<int64_t>(earliestLoopStart, latest - 1100));
        // The search runs only with room for the minimum loop plus one compare window, the guard
        // frames inside the take, and a full window before c.
        if (c - first > minLen + kCompareFrames && c + kGuardFrames < n && c >= kCompareFrames)
        {
            first = std::max<int64_t>(first, kCompareFrames);
            const int loopAt = first > latest ? 0 : findLoopStart(audio, int(first), int(latest), int(c), minCorr, cancel);
            if (loopAt > 0)
            {
                const int L = loopAt;
                const int frames = int(d);
                // A quarter of the loop, at most 50 ms, and never reaching before the take.
                const int fade = int(std::min<int64_t>({ (c - L) / 4, int64_t(sr * 0.05), L }));
                result.audio.setSize(channels, frames + kGuardFrames);
                for (int ch = 0; ch < channels; ++ch)
                {
                    const float* x = audio.getReadPointer(ch);
                    float* y = result.audio.getWritePointer(ch);
                    std::copy(x + start, x + c, y);
                    for (int j = 0; j < fade; ++j)
                    {
                        const float w = float(j) / float(fade);
                        // Here the frames before c blend into those before L, so the jump from
                        // loopEnd back to loopStart meets matching audio.
                        y[frames - fade + j] = (1.0f - w) * x[c - fade + j] + w * x[L - fade + j];
                    }
                    std::copy(x + L, x + L + kGuardFrames, y + frames);
                }
                result.loop = true;
                // Both loop positions are relative to the trimmed start. L is never below start,
                // because first is at least earliest.
                result.loopStart = L - start;
                result.loopEnd = frames;
                return result;
            }
        }
    }

    const int length = end - start;
    result.audio.setSize(channels, length);
    // The fade-out is 10 ms, or the whole sample when that is shorter.
    const int fade = std::min(length, tenMs);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* x = audio.getReadPointer(ch);
        float* y = result.audio.getWritePointer(ch);
        std::copy(x + start, x + end, y);
        for (int j = 0; j < fade; ++j)
            y[length - fade + j] *= 1.0f - float(j) / float(fade);
    }
    return result;
}
} // namespace sv::autosample
