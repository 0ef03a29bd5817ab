#include "sampling/TakeCleanup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace
{
using sv::autosample::process;
using sv::autosample::Take;

constexpr double pi = 3.14159265358979323846;

/** A take of `frames` frames at `rate` whose channel c, frame j holds f(c, j). */
Take makeTake(int channels, int frames, double rate, int noteOn, int noteOff, const std::function<float(int, int)>& f)
{
    Take take;
    take.audio.setSize(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < frames; ++j)
            take.audio.setSample(c, j, f(c, j));
    take.sampleRate = rate;
    take.noteOn = noteOn;
    take.noteOff = noteOff;
    return take;
}

/** A small deterministic noise in −1..1. */
float noiseAt(int c, int j)
{
    uint32_t x = uint32_t(j) * 2654435761u + uint32_t(c) * 40503u + 12345u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return float(x & 0xFFFFu) / 32768.0f - 1.0f;
}

TEST(TakeCleanup, SilenceAndClippingThresholds)
{
    struct Case
    {
        std::string what;
        Take take;
        bool silent, clipped;
        float peak, noise;
    };
    const int n = 4800;
    auto flat = [](float before, float note) {
        return [=](int, int j) { return j < 2000 ? ((j % 2) ? before : -before) : ((j % 2) ? note : -note); };
    };
    Take cleared;
    cleared.audio.setSize(2, 4800);
    cleared.audio.clear();
    cleared.noteOn = 2000;
    cleared.noteOff = 4000;
    std::vector<Case> cases;
    cases.push_back({ "63 frames", makeTake(1, 63, 48000, 0, 40, flat(0.0f, 0.5f)), true, false, 0.0f, 0.0f });
    Take noChannels;
    noChannels.audio.setSize(0, 4800);
    cases.push_back({ "no channels", std::move(noChannels), true, false, 0.0f, 0.0f });
    cases.push_back({ "cleared buffer", std::move(cleared), true, false, 0.0f, 0.0f });
    cases.push_back({ "peak 0.0009", makeTake(1, n, 48000, 2000, 4000, flat(0.0f, 0.0009f)), true, false, 0.0009f, 0.0f });
    cases.push_back({ "peak 0.001", makeTake(1, n, 48000, 2000, 4000, flat(0.0f, 0.001f)), false, false, 0.001f, 0.0f });
    // The noise is measured before noteOn − 10 ms; exactly 20 dB above it is not silent.
    cases.push_back({ "peak = 10 × noise", makeTake(1, n, 48000, 2000, 4000, flat(0.0625f, 0.625f)), false, false, 0.625f, 0.0625f });
    cases.push_back({ "peak < 10 × noise", makeTake(1, n, 48000, 2000, 4000, flat(0.0625f, 0.62f)), true, false, 0.62f, 0.0625f });
    cases.push_back({ "0.995 clips", makeTake(2, n, 48000, 2000, 4000, flat(0.0f, 0.995f)), false, true, 0.995f, 0.0f });
    cases.push_back({ "0.99 does not", makeTake(2, n, 48000, 2000, 4000, flat(0.0f, 0.99f)), false, false, 0.99f, 0.0f });
    cases.push_back({ "clipped and too noisy", makeTake(1, n, 48000, 2000, 4000, flat(0.5f, 1.0f)), true, true, 1.0f, 0.5f });

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto r = process(c.take, false, 0.9, -1);
        EXPECT_EQ(r.silent, c.silent);
        EXPECT_EQ(r.clipped, c.clipped);
        EXPECT_FLOAT_EQ(r.peak, c.peak);
        EXPECT_FLOAT_EQ(r.noise, c.noise);
        EXPECT_FALSE(r.loop);
        if (c.silent)
        {
            EXPECT_EQ(r.audio.getNumChannels(), 0);
            EXPECT_EQ(r.audio.getNumSamples(), 0);
        }
        else
        {
            EXPECT_EQ(r.audio.getNumChannels(), c.take.audio.getNumChannels());
            EXPECT_GT(r.audio.getNumSamples(), 0);
        }
    }
}

TEST(TakeCleanup, NoiseIsMeasuredBeforeTheNote)
{
    // 48 kHz: tenMs = 480. Frames before noteOn − 480 hold 0.01, the rest 0.02, frame 0 holds 0.03.
    struct Case
    {
        int noteOn;
        float noise;
    } cases[] = {
        { 1480, float(std::sqrt((0.03 * 0.03 + 999 * 0.01 * 0.01) / 1000.0)) },
        { 481, 0.03f }, // noteOn ≤ tenMs + 1: the first frame alone
        { 482, float(std::sqrt((0.03 * 0.03 + 0.01 * 0.01) / 2.0)) },
        { 100, 0.03f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.noteOn);
        const int boundary = c.noteOn - 480;
        auto take = makeTake(2, 9600, 48000, c.noteOn, 6000, [&](int, int j) {
            if (j == 0)
                return 0.03f;
            if (j < boundary)
                return (j % 2) ? 0.01f : -0.01f;
            return j < c.noteOn ? 0.02f : 0.8f * float(std::sin(2.0 * pi * 440.0 * j / 48000.0));
        });
        EXPECT_NEAR(process(take, false, 0.9, -1).noise, c.noise, 1e-6);
    }
}

TEST(TakeCleanup, StartAndEndOfTheSample)
{
    // 48 kHz: tenMs 480, window W 480, 2 ms = 96 frames. The note starts at frame 4800 with
    // level 0.5; after the note-off at 24000 it holds `tail` windows of level 0.5, then silence.
    struct Case
    {
        std::string what;
        int loudWindowsAfterOff;
        int frames;
        int expectedEnd; // in take frames
    } cases[] = {
        { "loud to the end keeps everything", 1000, 48000, 48000 },
        { "one loud window after the note-off", 1, 48000, 24000 + 960 },
        { "three loud windows", 3, 48000, 24000 + 3 * 480 + 480 },
        { "no loud window: to the end", 0, 48000, 48000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int quietFrom = 24000 + c.loudWindowsAfterOff * 480;
        auto take = makeTake(1, c.frames, 48000, 4800, 24000, [&](int, int j) {
            if (j < 4800 || j >= quietFrom)
                return 0.0f;
            return (j % 2) ? 0.5f : -0.5f;
        });
        const auto r = process(take, false, 0.9, -1);
        ASSERT_FALSE(r.silent);
        const int start = 4800 - 96;
        EXPECT_EQ(r.audio.getNumSamples(), c.expectedEnd - start);
        EXPECT_EQ(r.audio.getSample(0, 95), 0.0f);
        EXPECT_EQ(std::abs(r.audio.getSample(0, 96)), 0.5f);
    }

    // A short note whose sound ends soon after the note-off: the sample still runs four windows
    // past its start.
    auto blip = makeTake(1, 48000, 48000, 4800, 4810, [](int, int j) { return j >= 4800 && j < 5300 ? 0.5f : 0.0f; });
    EXPECT_EQ(process(blip, false, 0.9, -1).audio.getNumSamples(), 4 * 480);
}

TEST(TakeCleanup, ShortResultFadesOverItsWholeLength)
{
    // 500 Hz rate: tenMs = 5 frames, 2 ms = 1 frame. The onset is frame 60, so the sample is the
    // five frames 59..63, faded by 1, 0.8, 0.6, 0.4 and 0.2.
    auto take = makeTake(1, 64, 500, 60, 60, [](int, int j) { return j == 59 ? 0.002f : (j >= 60 ? 1.0f : 0.0f); });
    const auto r = process(take, false, 0.9, -1);
    ASSERT_EQ(r.audio.getNumSamples(), 5);
    const float expected[] = { 0.002f, 0.8f, 0.6f, 0.4f, 0.2f };
    for (int j = 0; j < 5; ++j)
        EXPECT_FLOAT_EQ(r.audio.getSample(0, j), expected[j]) << j;
}

TEST(TakeCleanup, SteadyToneGetsASeamlessLoop)
{
    // A stereo 220 Hz tone with a little noise, held for 2 s at 48 kHz, then released.
    const int noteOn = 4800, noteOff = noteOn + 96000;
    auto take = makeTake(2, noteOff + 24000, 48000, noteOn, noteOff, [&](int c, int j) {
        const float n = 1e-4f * noiseAt(c, j);
        if (j < noteOn)
            return n;
        const double env = j < noteOff ? 1.0 : std::exp(-double(j - noteOff) / 2400.0);
        return n + float(0.6 * env * std::sin(2.0 * pi * 220.0 * j / 48000.0 + 0.3 * c));
    });
    for (const int wish : { -1, 60000 })
    {
        SCOPED_TRACE(wish);
        const auto r = process(take, true, 0.9, wish);
        ASSERT_TRUE(r.loop);
        const int start = noteOn - 96;
        const int held = noteOff - start;
        const int d = int(0.92 * held);
        EXPECT_EQ(r.loopEnd, d);
        EXPECT_EQ(r.audio.getNumSamples(), d + 4);
        EXPECT_GE(r.loopStart + start, start + int(0.35 * held));
        if (wish > 0)
        {
            EXPECT_GE(r.loopStart + start, wish);
        }
        EXPECT_LE(r.loopEnd - r.loopStart, d);
        EXPECT_GE(r.loopEnd - r.loopStart, 12000); // at least a quarter second
        for (int c = 0; c < 2; ++c)
        {
            // The guard frames repeat the loop's first frames.
            for (int g = 0; g < 4; ++g)
                EXPECT_EQ(r.audio.getSample(c, d + g), r.audio.getSample(c, r.loopStart + g));
            // Played across the seam, the step is no larger than anywhere in the tone.
            const float maxStep = float(0.6 * 2.0 * pi * 220.0 / 48000.0) * 1.05f + 4e-4f;
            EXPECT_LE(std::abs(r.audio.getSample(c, r.loopStart) - r.audio.getSample(c, d - 1)), maxStep);
            for (int j = r.loopStart - 500; j < d; ++j)
                ASSERT_LE(std::abs(r.audio.getSample(c, j + 1) - r.audio.getSample(c, j)), maxStep) << j;
            // No fade-out: the end is as loud as the rest.
            EXPECT_GT(r.audio.getMagnitude(c, d - 400, 400), 0.55f);
        }
    }

    // Not asked for, or a correlation that must exceed 1: trimmed and faded instead.
    for (const double minCorr : { 0.9, 1.0 })
    {
        const auto r = process(take, minCorr > 0.95, minCorr, -1);
        EXPECT_FALSE(r.loop);
        EXPECT_EQ(r.loopStart, 0);
        EXPECT_EQ(r.loopEnd, 0);
        EXPECT_LT(std::abs(r.audio.getSample(0, r.audio.getNumSamples() - 1)), 0.6f / 480.0f + 1e-3f);
    }

    // The search asks its cancel check as it goes; a cancel at any point finishes the take as
    // without a loop.
    int asked = 0;
    EXPECT_TRUE(process(take, true, 0.9, -1, [&asked] { return ++asked < 0; }).loop);
    ASSERT_GE(asked, 2);
    const auto unlooped = process(take, false, 0.9, -1);
    for (const int at : { 1, asked })
    {
        SCOPED_TRACE(at);
        int count = 0;
        const auto r = process(take, true, 0.9, -1, [&] { return ++count >= at; });
        EXPECT_FALSE(r.loop);
        ASSERT_EQ(r.audio.getNumSamples(), unlooped.audio.getNumSamples());
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(std::memcmp(r.audio.getReadPointer(c), unlooped.audio.getReadPointer(c),
                                  sizeof(float) * size_t(r.audio.getNumSamples())), 0);
    }
}

TEST(TakeCleanup, DecayingToneGetsAFade)
{
    // The tone dies into the noise long before the release: nothing near the loop end resembles
    // anything earlier, so no loop is accepted.
    const int noteOn = 4800, noteOff = noteOn + 96000;
    auto take = makeTake(1, noteOff + 9600, 48000, noteOn, noteOff, [&](int c, int j) {
        const float n = 1e-4f * noiseAt(c, j);
        if (j < noteOn)
            return n;
        return n + float(0.8 * std::exp(-double(j - noteOn) / 4800.0) * std::sin(2.0 * pi * 330.0 * j / 48000.0));
    });
    const auto r = process(take, true, 0.9, -1);
    ASSERT_FALSE(r.silent);
    EXPECT_FALSE(r.loop);
    const int len = r.audio.getNumSamples();
    ASSERT_GT(len, 480);
    // Nothing after the note-off is audible, so the sample runs to the end of the take, with a
    // linear fade over the last 10 ms: the last frame keeps 1/480 of its level.
    const int start = take.audio.getNumSamples() - len;
    EXPECT_EQ(start, noteOn + 1 - 96); // the tone starts at a zero crossing
    for (int j = len - 480; j < len; ++j)
    {
        const float gain = 1.0f - float(j - (len - 480)) / 480.0f;
        ASSERT_NEAR(r.audio.getSample(0, j), take.audio.getSample(0, start + j) * gain, 1e-6f) << j;
    }
}

TEST(TakeCleanup, HeldPartTooShortForALoop)
{
    // About 0.57 × held must exceed a quarter second plus 1024 frames (at 48 kHz, a held part
    // of about 22,850 frames); below that no loop is searched.
    for (const int held : { 22000, 24000 })
    {
        SCOPED_TRACE(held);
        const int noteOn = 4800, noteOff = noteOn - 96 + held;
        auto take = makeTake(1, noteOff + 9600, 48000, noteOn, noteOff, [&](int, int j) {
            return j < noteOn ? 0.0f : float(0.5 * std::sin(2.0 * pi * 250.0 * j / 48000.0));
        });
        EXPECT_EQ(process(take, true, 0.9, -1).loop, held > 22850);
    }
}
} // namespace

namespace
{
TEST(TakeCleanup, EqualCorrelationsTakeTheEarliestStartAndTheLimitIsStrict)
{
    // A tone that repeats exactly every 64 frames: every candidate in phase with the loop end
    // correlates exactly as well as any other. start = 4704, held = 96000: the loop end c lies
    // 88320 frames after the start and the search begins 33600 frames after it, 54720 (a multiple
    // of 64) before c, so the first candidate already wins.
    float period[64];
    for (int j = 0; j < 64; ++j)
        period[j] = float(0.5 * std::sin(2.0 * pi * j / 64.0) + 0.2 * std::sin(2.0 * pi * 3.0 * j / 64.0 + 1.0));
    const int noteOn = 4800, start = noteOn - 96, noteOff = start + 96000;
    auto take = makeTake(1, noteOff + 4800, 48000, noteOn, noteOff, [&](int, int j) {
        return j < noteOn ? 0.0f : period[j % 64];
    });
    const int c = start + 88320;

    const auto r = process(take, true, 0.9, -1);
    ASSERT_TRUE(r.loop);
    EXPECT_EQ(r.loopStart, 33600);
    EXPECT_EQ(r.loopEnd, 88320);
    // In phase, the crossfade changes nothing: the result is the take, guard frames included.
    for (int j = 0; j < r.audio.getNumSamples(); ++j)
        ASSERT_NEAR(r.audio.getSample(0, j), take.audio.getSample(0, start + j), 1e-6f) << j;

    // The best correlation itself as a limit is not enough.
    double aa = 0.0;
    for (int j = c - 1024; j < c; ++j)
        aa += double(take.audio.getSample(0, j)) * double(take.audio.getSample(0, j));
    const double best = aa / std::sqrt(aa * aa);
    EXPECT_FALSE(process(take, true, best, -1).loop);
    EXPECT_TRUE(process(take, true, std::nextafter(best, 0.0), -1).loop);
}
} // namespace
