// The global chain skips its stages on silence only where that changes nothing: the reverb
// matches JUCE's own sample for sample and the limiter within a millionth, and the whole
// processor renders the same with and without the skipping, across silence, sound and the
// tail's return to rest.

#include "plugin/QuietEffects.h"
#include "tests/plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#if defined(__SSE2__)
  #include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace sv::test;

namespace
{
constexpr double kRate = 48000.0;

/** A signal of bursts (a sine with noise, loud enough to limit) between stretches of exact
    silence, long enough for the reverb's tail and the limiter's release to reach rest. */
std::vector<float> burstsAndSilence(int channel, float level, double seconds = 14.0)
{
    std::vector<float> x(static_cast<size_t>(kRate * seconds), 0.0f);
    uint32_t noise = 17u + static_cast<uint32_t>(channel);
    const int last = static_cast<int>(kRate * seconds) - 20000;
    const int bursts[][2] = { { 2000, 9000 }, { 30000, 60000 }, { last, last + 10000 } };
    for (const auto& b : bursts)
        for (int i = b[0]; i < b[1]; ++i)
        {
            noise = noise * 1664525u + 1013904223u;
            x[static_cast<size_t>(i)] = level * (std::sin(0.031f * i + channel) + 0.3f * (int32_t(noise >> 9) / 8388608.0f - 1.0f));
        }
    return x;
}

/** Block lengths that cycle through odd sizes, as an irregular host gives them. */
int blockLength(int index) { return 1 + (index * 97 + 13) % 517; }

TEST(QuietEffects, ReverbMatchesJuceUntilItsTailIsBroughtToRest)
{
    // Smallest and largest room the processor asks for; the second has the longest tail.
    for (const float roomSize : { 0.3f, 0.95f })
    {
        SCOPED_TRACE(roomSize);
        const juce::ScopedNoDenormals noDenormals;
        juce::dsp::Reverb reference;
        sv::QuietReverb quiet;
        reference.prepare({ kRate, 1024, 2 });
        quiet.prepare(kRate);
        const double seconds = roomSize < 0.5f ? 10.0 : 30.0;
        auto l1 = burstsAndSilence(0, 0.5f, seconds), r1 = burstsAndSilence(1, 0.5f, seconds);
        auto l2 = l1, r2 = r1;
        size_t firstRest = 0;
        int index = 0;
        for (size_t at = 0; at < l1.size(); ++index)
        {
            const size_t n = std::min<size_t>(static_cast<size_t>(blockLength(index)), l1.size() - at);
            juce::Reverb::Parameters p;
            p.roomSize = index % 300 < 150 ? roomSize : roomSize - 0.05f; // glides while silent, too
            p.damping = 0.3f;
            p.wetLevel = 0.5f;
            p.dryLevel = 0.8f;
            reference.setParameters(p);
            quiet.setParameters(p);
            float* channels[] = { l1.data() + at, r1.data() + at };
            juce::dsp::AudioBlock<float> block(channels, 2, n);
            reference.process(juce::dsp::ProcessContextReplacing<float>(block));
            quiet.processStereo(l2.data() + at, r2.data() + at, static_cast<int>(n));
            // The tail is dropped at a sample inside the block that ends at rest.
            if (firstRest == 0 && at > 60000 && quiet.isAtRest())
                firstRest = at;
            at += n;
        }
        ASSERT_GT(firstRest, 0u) << "the tail never came to rest, so nothing was skipped";
        EXPECT_LT(firstRest, size_t(kRate * (seconds - 1.0))) << "rest comes before the last burst";
        float worst = 0.0f;
        for (size_t i = 0; i < l1.size(); ++i)
        {
            if (i < firstRest)
            {
                ASSERT_EQ(l1[i], l2[i]) << "left, sample " << i;
                ASSERT_EQ(r1[i], r2[i]) << "right, sample " << i;
            }
            worst = std::max({ worst, std::abs(l1[i] - l2[i]), std::abs(r1[i] - r2[i]) });
        }
        // The tail dropped at rest, and what it would still have added to the last burst.
        // Measured: 1.1e-6 (-119 dBFS) in the small room, 6.6e-6 (-104 dBFS) in the large one.
        EXPECT_LE(worst, roomSize < 0.5f ? 2.0e-6f : 1.0e-5f);
        std::printf("reverb, room %.2f: at rest after %.2f s, largest difference from JUCE's %.3g\n", roomSize,
                    double(firstRest) / kRate, double(worst));
    }
}

TEST(QuietEffects, ReverbMatchesJuceAtEveryRateWhereverItsLinesWrap)
{
    // The lines wrap inside the reverb's stretches (and at the lowest rates the all-passes are
    // shorter than a stretch); the irregular blocks put the wraps everywhere. Both forms of the
    // damping loop: eight lanes, and sixteen where this CPU has AVX-512 (else eight again).
    std::printf("reverb: this CPU %s the sixteen-lane damping loop\n", sv::reverbWideTiles() ? "runs" : "lacks");
    for (const bool wide : { false, true })
    {
        for (const double rate : { 8000.0, 22050.0, 44100.0, 96000.0 })
        {
            SCOPED_TRACE(testing::Message() << rate << (wide ? " Hz, sixteen lanes" : " Hz, eight lanes"));
            const juce::ScopedNoDenormals noDenormals;
            juce::dsp::Reverb reference;
            sv::QuietReverb quiet;
            quiet.setWideTiles(wide);
            reference.prepare({ rate, 1024, 2 });
            quiet.prepare(rate);
            auto l1 = burstsAndSilence(0, 0.5f, 1.5), r1 = burstsAndSilence(1, 0.5f, 1.5);
            auto l2 = l1, r2 = r1;
            int index = 0;
            for (size_t at = 0; at < l1.size(); ++index)
            {
                const size_t n = std::min<size_t>(static_cast<size_t>(blockLength(index)), l1.size() - at);
                juce::Reverb::Parameters p;
                p.roomSize = index % 40 < 20 ? 0.9f : 0.5f;
                p.damping = 0.4f;
                p.wetLevel = 0.4f;
                p.dryLevel = 0.6f;
                p.width = 0.7f;
                reference.setParameters(p);
                quiet.setParameters(p);
                float* channels[] = { l1.data() + at, r1.data() + at };
                juce::dsp::AudioBlock<float> block(channels, 2, n);
                reference.process(juce::dsp::ProcessContextReplacing<float>(block));
                quiet.processStereo(l2.data() + at, r2.data() + at, static_cast<int>(n), index % 2 == 0);
                at += n;
            }
            ASSERT_EQ(l1, l2);
            ASSERT_EQ(r1, r2);
        }
    }
}

TEST(QuietEffects, ReverbTurnedToZeroIsDryAndStartsAgainFromEmptyLines)
{
    // Wet 0.5, then 0 from sample 48000 (its gains glide out over 10 ms, 480 samples), then 0.5
    // again from 96000, over a signal that never pauses. From the sample the wet gains reach
    // zero the reverb only scales by its dry gain, and its lines stay empty: JUCE's, its lines
    // cleared when the wet level comes back, gives the same samples throughout.
    const juce::ScopedNoDenormals noDenormals;
    const int total = 150000, dryFrom = 48000 + 480;
    juce::dsp::Reverb reference;
    sv::QuietReverb quiet;
    reference.prepare({ kRate, 1024, 2 });
    quiet.prepare(kRate);
    std::vector<float> l1(total), r1(total);
    for (int i = 0; i < total; ++i)
    {
        l1[static_cast<size_t>(i)] = 0.4f * std::sin(0.013f * i);
        r1[static_cast<size_t>(i)] = 0.4f * std::sin(0.017f * i + 1.0f);
    }
    auto l2 = l1, r2 = r1;
    const auto parameters = [](int at) {
        juce::Reverb::Parameters p;
        p.roomSize = 0.8f;
        p.wetLevel = at >= 48000 && at < 96000 ? 0.0f : 0.5f;
        p.dryLevel = 0.7f;
        return p;
    };
    bool restedWhileDry = false;
    for (int at = 0, index = 0; at < total; ++index)
    {
        int n = std::min(blockLength(index), total - at);
        for (const int edge : { 48000, 96000 })
            if (at < edge && at + n > edge)
                n = edge - at; // settings change at a block's start, as the processor's do
        reference.setParameters(parameters(at));
        quiet.setParameters(parameters(at));
        if (at == 96000)
            reference.reset(); // what it heard while dry is gone
        float* channels[] = { l1.data() + at, r1.data() + at };
        juce::dsp::AudioBlock<float> block(channels, 2, static_cast<size_t>(n));
        reference.process(juce::dsp::ProcessContextReplacing<float>(block));
        quiet.processStereo(l2.data() + at, r2.data() + at, n);
        restedWhileDry = restedWhileDry || (at > dryFrom && at < 96000 && quiet.isAtRest());
        at += n;
    }
    EXPECT_TRUE(restedWhileDry);
    for (int i = 0; i < total; ++i)
    {
        ASSERT_EQ(l1[static_cast<size_t>(i)], l2[static_cast<size_t>(i)]) << "left, sample " << i;
        ASSERT_EQ(r1[static_cast<size_t>(i)], r2[static_cast<size_t>(i)]) << "right, sample " << i;
    }
}

TEST(QuietEffects, LimiterMatchesJuceAndRestsAfterItsRelease)
{
    const juce::ScopedNoDenormals noDenormals;
    juce::dsp::Limiter<float> reference;
    sv::QuietLimiter quiet;
    reference.prepare({ kRate, 1024, 2 });
    reference.reset();
    reference.setThreshold(-1.0f);
    reference.setRelease(80.0f);
    quiet.prepare(kRate);
    quiet.reset();
    quiet.setThreshold(-1.0f);
    quiet.setRelease(80.0f);
    auto l1 = burstsAndSilence(0, 1.6f), r1 = burstsAndSilence(1, 1.6f);
    auto l2 = l1, r2 = r1;
    bool restedInSilence = false;
    int index = 0;
    for (size_t at = 0; at < l1.size(); ++index)
    {
        const size_t n = std::min<size_t>(static_cast<size_t>(blockLength(index)), l1.size() - at);
        float* channels[] = { l1.data() + at, r1.data() + at };
        juce::dsp::AudioBlock<float> block(channels, 2, n);
        reference.process(juce::dsp::ProcessContextReplacing<float>(block));
        quiet.processStereo(l2.data() + at, r2.data() + at, static_cast<int>(n));
        restedInSilence = restedInSilence || (at > 100000 && at < 390000 && quiet.isAtRest());
        at += n;
    }
    EXPECT_TRUE(restedInSilence) << "the envelopes never came to rest, so nothing was skipped";
    // The first stage's x^-0.75 comes from square roots instead of std::pow: within a float
    // step of it, so the samples agree to well under a millionth.
    float worst = 0.0f;
    for (size_t i = 0; i < l1.size(); ++i)
        worst = std::max({ worst, std::abs(l1[i] - l2[i]), std::abs(r1[i] - r2[i]) });
    EXPECT_LE(worst, 1.0e-6f);
    std::printf("limiter: largest difference from JUCE's %.3g\n", double(worst));
}

#if defined(__SSE2__)
/** Denormals flushed to zero (and read as zero) while it lives, or kept: the limiter's rest
    bound holds only where they are flushed, as the processor runs. */
struct Denormals
{
    explicit Denormals(bool flushed) : saved(_mm_getcsr())
    {
        _mm_setcsr(flushed ? saved | 0x8040u : saved & ~0x8040u);
    }
    ~Denormals() { _mm_setcsr(saved); }
    const unsigned int saved;
};

TEST(QuietEffects, LimiterTakesTheReleaseStepsOfSilenceWhenSoundReturns)
{
    // Bursts over both thresholds, each followed by exact silence of one of these lengths: the
    // envelopes still high, well down, below every sound (denormals kept: ever smaller, never
    // zero), and surely zero.
    const int silences[] = { 37, 3000, 40000, 90000, 200000 };
    std::vector<float> left, right;
    uint32_t noise = 5u;
    for (const int silence : silences)
    {
        for (int i = 0; i < 6000; ++i)
        {
            noise = noise * 1664525u + 1013904223u;
            const float tone = 1.7f * std::sin(0.02f * float(i)) * std::min(1.0f, float(i) / 3000.0f);
            left.push_back(tone + 0.2f * (int32_t(noise >> 9) / 8388608.0f - 1.0f));
            right.push_back(-0.8f * tone);
        }
        left.insert(left.end(), static_cast<size_t>(silence), 0.0f);
        right.insert(right.end(), static_cast<size_t>(silence), 0.0f);
    }
    // A faint start after the last silence: the owed steps meet a signal far under the envelope.
    for (int i = 0; i < 2000; ++i)
    {
        left.push_back(1.0e-30f * float(i));
        right.push_back(0.0f);
    }
    for (const bool flushed : { true, false })
        for (const int split : { 0, 1 })
        {
            SCOPED_TRACE(testing::Message() << "denormals flushed " << flushed << ", split " << split);
            const Denormals denormals(flushed);
            sv::QuietLimiter quiet, whole;
            for (auto* limiter : { &quiet, &whole })
            {
                limiter->prepare(kRate);
                limiter->setThreshold(-1.0f);
                limiter->setRelease(80.0f);
            }
            auto l1 = left, r1 = right, l2 = left, r2 = right;
            bool owed = false, rested = false;
            for (size_t at = 0, index = 0; at < l1.size(); ++index)
            {
                const size_t n = std::min<size_t>(split == 0 ? static_cast<size_t>(blockLength(static_cast<int>(index)))
                                                             : 256,
                                                  l1.size() - at);
                quiet.processStereo(l1.data() + at, r1.data() + at, static_cast<int>(n), true);
                whole.processStereo(l2.data() + at, r2.data() + at, static_cast<int>(n), false);
                owed = owed || quiet.isIdle();
                // Never at rest while the envelopes computed sample by sample are not zero.
                ASSERT_TRUE(!quiet.isAtRest() || whole.isAtRest()) << "at " << at;
                rested = rested || (at > 6000 && quiet.isAtRest());
                at += n;
            }
            // Bit for bit: the same float values, signs of zeros included.
            ASSERT_EQ(0, std::memcmp(l1.data(), l2.data(), l1.size() * sizeof(float)));
            ASSERT_EQ(0, std::memcmp(r1.data(), r2.data(), r1.size() * sizeof(float)));
            EXPECT_TRUE(owed) << "no silence was skipped";
            // With denormals flushed the envelopes reach zero in the longest silence; kept,
            // they never do, and the limiter never rests.
            EXPECT_EQ(flushed, rested);
        }
}
#endif

/** The reverb, volume and limiter as the processor chains them, in one of two ways. */
struct ReverbVolumeLimiter
{
    sv::QuietReverb reverb;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> volume;
    sv::QuietLimiter limiter;

    explicit ReverbVolumeLimiter(bool prepareReverb)
    {
        if (prepareReverb)
            reverb.prepare(kRate);
        volume.reset(kRate, 0.05);
        volume.setCurrentAndTargetValue(1.0f);
        limiter.prepare(kRate);
    }

    void set(float wet, float room, float volumeGain, float thresholdDb)
    {
        juce::Reverb::Parameters p;
        p.roomSize = room;
        p.damping = 0.4f;
        p.wetLevel = wet;
        p.dryLevel = 0.9f;
        p.width = 0.8f;
        reverb.setParameters(p);
        volume.setTargetValue(volumeGain);
        limiter.setThreshold(thresholdDb);
        limiter.setRelease(60.0f);
    }

    void oneAfterTheOther(float* l, float* r, int n, bool shortcuts)
    {
        reverb.processStereo(l, r, n, shortcuts);
        sv::applyStereoGain(volume, l, r, n);
        limiter.processStereo(l, r, n, shortcuts);
    }

    void inOneLoop(float* l, float* r, int n, bool shortcuts)
    {
        sv::reverbAndLimit(reverb, volume, limiter, l, r, n, shortcuts);
    }
};

TEST(QuietEffects, ReverbAndLimiterInOneLoopGiveTheSamplesOfOneAfterTheOther)
{
    // Settings at a sample: reverb wet level and room, volume (gliding), limiter threshold.
    struct Setting
    {
        int at;
        float wet, room, volume, thresholdDb;
    };
    struct Case
    {
        const char* name;
        float level;
        std::vector<Setting> settings;
        bool reverbSized;
    };
    const Case cases[] = {
        // Both limiter stages over their thresholds through every burst; the reverb rings on.
        { "reverb working, limiter over", 1.4f, { { 0, 0.6f, 0.9f, 1.5f, -3.0f } }, true },
        // The limiter's envelopes follow but stay under both thresholds.
        { "reverb working, limiter under", 0.02f, { { 0, 0.5f, 0.5f, 1.0f, -1.0f } }, true },
        // The reverb's tail brought to rest in the silences, the limiter's release reaching zero.
        { "reverb resting", 0.8f, { { 0, 0.4f, 0.3f, 1.0f, -2.0f } }, true },
        // Wet level gliding to zero while it sounds (then only the dry gain), and back; the
        // volume and threshold change on the way.
        { "reverb passing through",
          0.9f,
          { { 0, 0.5f, 0.6f, 1.0f, -4.0f },
            { 40000, 0.0f, 0.6f, 0.5f, -4.0f },
            { 200000, 0.0f, 0.6f, 2.0f, -8.0f },
            { 400000, 0.7f, 0.8f, 1.0f, -1.0f } },
          true },
        // Lines never sized: the reverb leaves the signal as it is, the limiter works on.
        { "reverb not prepared", 1.2f, { { 0, 0.5f, 0.5f, 1.0f, -3.0f } }, false },
    };
    // Host block lengths: irregular ones, one sample, around the stretch lengths, long ones.
    const std::function<int(int)> splits[] = {
        [](int index) { return blockLength(index); },        [](int index) { return blockLength(index * 7); },
        [](int) { return 1; },                               [](int index) { return 127 + index % 3; },
        [](int) { return 256; },                             [](int) { return 4096; },
    };
    const juce::ScopedNoDenormals noDenormals;
    for (const auto& c : cases)
        for (const bool shortcuts : { true, false })
            for (size_t split = 0; split < std::size(splits); ++split)
            {
                SCOPED_TRACE(testing::Message() << c.name << ", shortcuts " << shortcuts << ", split " << split);
                ReverbVolumeLimiter apart(c.reverbSized), together(c.reverbSized);
                // One of the two takes the reverb's sixteen-lane damping loop (where the CPU has
                // it), the other the eight-lane one, each in turn.
                apart.reverb.setWideTiles(split % 2 == 0);
                together.reverb.setWideTiles(split % 2 != 0);
                // Likewise the limiter's gains, four samples at a time or two.
                apart.limiter.setWideGains(split % 2 != 0);
                together.limiter.setWideGains(split % 2 == 0);
                const double seconds = split == 2 ? 3.0 : 12.0;
                auto l1 = burstsAndSilence(0, c.level, seconds), r1 = burstsAndSilence(1, c.level, seconds);
                auto l2 = l1, r2 = r1;
                size_t next = 0;
                bool limited = false, reverbRested = false, limiterRested = false;
                for (int at = 0, index = 0; at < static_cast<int>(l1.size()); ++index)
                {
                    int n = std::min(splits[split](index), static_cast<int>(l1.size()) - at);
                    if (next < c.settings.size())
                        n = std::min(n, c.settings[next].at - at > 0 ? c.settings[next].at - at : n);
                    if (next < c.settings.size() && c.settings[next].at == at)
                    {
                        const auto& s = c.settings[next++];
                        apart.set(s.wet, s.room, s.volume, s.thresholdDb);
                        together.set(s.wet, s.room, s.volume, s.thresholdDb);
                    }
                    const float before = std::abs(l1[static_cast<size_t>(at)]);
                    apart.oneAfterTheOther(l1.data() + at, r1.data() + at, n, shortcuts);
                    together.inOneLoop(l2.data() + at, r2.data() + at, n, shortcuts);
                    limited = limited || (before > 1.0f && std::abs(l1[static_cast<size_t>(at)]) < before);
                    ASSERT_EQ(apart.reverb.isAtRest(), together.reverb.isAtRest()) << "at " << at;
                    ASSERT_EQ(apart.limiter.isAtRest(), together.limiter.isAtRest()) << "at " << at;
                    reverbRested = reverbRested || (at > 100000 && apart.reverb.isAtRest());
                    limiterRested = limiterRested || (at > 100000 && apart.limiter.isAtRest());
                    at += n;
                }
                // Bit for bit: the same float values, signs of zeros included.
                ASSERT_EQ(0, std::memcmp(l1.data(), l2.data(), l1.size() * sizeof(float)));
                ASSERT_EQ(0, std::memcmp(r1.data(), r2.data(), r1.size() * sizeof(float)));
                if (std::string(c.name) == "reverb working, limiter over")
                {
                    EXPECT_TRUE(limited) << "the limiter never worked";
                }
                if (std::string(c.name) == "reverb resting" && shortcuts && split != 2)
                {
                    EXPECT_TRUE(reverbRested) << "the reverb never came to rest";
                    EXPECT_TRUE(limiterRested) << "the limiter never came to rest";
                }
            }
}

/** Renders silence, a chord, its release and the whole tail, then a second note, in blocks of
    `blockLength(index * stride)` samples; returns the stereo output. With `skip` off every
    stage of the chain is computed on every sample. */
std::vector<float> renderPassage(bool skip, int stride, bool* restedOnTheWay)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    auto processor = std::make_unique<OrvelProcessor>();
    ProcessorProbe probe { *processor };
    probe.prepare(kRate, 512);
    if (!skip)
        probe.computeWholeChain();
    processor->installPianoSound(testPiano());
    probe.set(id::pianoOn, 1.0f);
    probe.set(id::bass, 6.0f);
    probe.set(id::treble, -4.0f);
    probe.set(id::reverb, 0.6f);
    probe.set(id::room, 0.3f);

    const int total = static_cast<int>(kRate * 12);
    const int events[][3] = { // sample, key, velocity (0 releases)
        { 12000, 60, 110 }, { 12000, 67, 90 }, { 40000, 60, 0 }, { 40000, 67, 0 }, { 480000, 72, 100 }, { 500000, 72, 0 }
    };
    std::vector<float> out;
    out.reserve(static_cast<size_t>(2 * total));
    int at = 0;
    for (int index = 0; at < total; ++index)
    {
        const int n = std::min(blockLength(index * stride), total - at);
        juce::MidiBuffer midi;
        for (const auto& e : events)
            if (e[0] >= at && e[0] < at + n)
                midi.addEvent(e[2] > 0 ? juce::MidiMessage::noteOn(1, e[1], (juce::uint8) e[2])
                                       : juce::MidiMessage::noteOff(1, e[1]),
                              e[0] - at);
        if (at > 2000 && at < 460000 && n > 0 && restedOnTheWay != nullptr && probe.chainAtRest() && at > 60000)
            *restedOnTheWay = true;
        const auto buffer = renderBlock(*processor, n, midi);
        for (int i = 0; i < n; ++i)
        {
            out.push_back(buffer.getSample(0, i));
            out.push_back(buffer.getSample(1, i));
        }
        at += n;
    }
    return out;
}

TEST(QuietEffects, TheProcessorSoundsTheSameWithTheQuietChainSkipped)
{
    bool rested = false;
    const auto whole = renderPassage(false, 1, nullptr);
    for (const int stride : { 1, 5 })
    {
        SCOPED_TRACE(stride);
        const auto skipped = renderPassage(true, stride, &rested);
        ASSERT_EQ(whole.size(), skipped.size());
        // The same samples, but for the reverb's last tail (around -120 dBFS), dropped at rest.
        float worst = 0.0f;
        size_t differing = 0;
        for (size_t i = 0; i < whole.size(); ++i)
        {
            worst = std::max(worst, std::abs(whole[i] - skipped[i]));
            differing += whole[i] != skipped[i] ? 1u : 0u;
        }
        EXPECT_LE(worst, 1.0e-5f);
        std::printf("processor, split %d: %zu of %zu samples differ, by at most %.3g\n", stride, differing,
                    whole.size(), double(worst));
    }
    EXPECT_TRUE(rested) << "the chain never came to rest between the notes";
    float peak = 0.0f;
    for (const float v : whole)
        peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.05f) << "the passage must sound";
}
} // namespace
