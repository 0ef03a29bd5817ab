#include "engines/Loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using namespace sv::ysfc;
using sv::awm::measureLoudness;
using sv::awm::SampleSet;

/// Output of one unit of recorded sample at full level, volume 100 and centre pan.
constexpr double kUnit = 0.1 * 0.70710678118654752 / 32768.0;

FmPart sinePart()
{
    FmPart p;
    p.ops[0].outputLevel = 99;
    return p;
}

/** A sample part with one element over one keybank of `pcm` at 48 kHz rooted at note 60. */
AwmPart samplePart(SampleSet& set, std::vector<int16_t> pcm, bool loop, int keyLow = 0, int keyHigh = 127)
{
    Keybank k;
    k.level = 255;
    k.rootKey = 60;
    k.sampleRate = 48000;
    k.keyLow = keyLow;
    k.keyHigh = keyHigh;
    k.loopMode = loop ? 0 : 1;
    k.loopStart = 0;
    k.loopEnd = int(pcm.size()) - 1;
    k.sampleCount = int(pcm.size());
    const int n = int(set.waves.size()) + 1;
    set.waves[n] = SampleSet::Wave { { k }, { std::move(pcm) } };
    AwmElement e;
    e.on = true;
    e.waveBank = 1;
    e.wave = n;
    AwmPart part;
    part.elements.push_back(e);
    return part;
}

double power(double dB) { return std::pow(10.0, dB / 10.0); }
} // namespace

TEST(Loudness, SilenceMeasuresMinus120AndGetsTheLargestBoost)
{
    Performance empty;
    EXPECT_FLOAT_EQ(measureLoudness(empty, nullptr), -120.0f);

    // Parts that cannot sound: a switched-off FM part, sample parts of silence.
    SampleSet set;
    Performance quiet;
    FmPart off = sinePart();
    off.on = false;
    quiet.fmParts.push_back(off);
    quiet.awmParts.push_back(samplePart(set, std::vector<int16_t>(4800, 0), true));
    EXPECT_FLOAT_EQ(measureLoudness(quiet, &set), -120.0f);
    EXPECT_FLOAT_EQ(measureLoudness(quiet, nullptr), -120.0f);

    EXPECT_NEAR(sv::awm::levelMatchingGain(-120.0f), std::pow(10.0, 12.0 / 20.0), 1e-5);
    EXPECT_NEAR(sv::awm::levelMatchingGain(-22.0f), 1.0, 1e-6);
    EXPECT_NEAR(sv::awm::levelMatchingGain(-28.0f), std::pow(10.0, 6.0 / 20.0), 1e-5);
    EXPECT_NEAR(sv::awm::levelMatchingGain(0.0f), std::pow(10.0, -12.0 / 20.0), 1e-6);
    EXPECT_FLOAT_EQ(sv::awm::levelMatchingGain(std::nanf("")), 1.0f);
}

TEST(Loudness, FourChordNotesOfAConstantSample)
{
    // Every chord note plays the constant at full level: each channel carries 4 c kUnit.
    SampleSet set;
    Performance perf;
    perf.awmParts.push_back(samplePart(set, std::vector<int16_t>(4800, 5000), true));
    const double level = 4 * 5000 * kUnit;
    EXPECT_NEAR(measureLoudness(perf, &set), 10.0 * std::log10(level * level), 0.001);

    // Without its samples the sample part is silent.
    EXPECT_FLOAT_EQ(measureLoudness(perf, nullptr), -120.0f);
}

TEST(Loudness, TheLoudestBlockDecides)
{
    // Only note 60 plays, at the recording's own pitch: silence for 2399 samples, then one
    // loud block's worth, then the recording ends (a voice stops on its last sample). The
    // second block holds it all.
    SampleSet set;
    std::vector<int16_t> late(2399, 0);
    late.resize(2399 + 2402, 8000);
    Performance perf;
    perf.awmParts.push_back(samplePart(set, late, false, 60, 60));
    const double level = 8000 * kUnit;
    EXPECT_NEAR(measureLoudness(perf, &set), 10.0 * std::log10(level * level), 0.001);
}

TEST(Loudness, FmAndSamplePartsAddUp)
{
    SampleSet set;
    Performance fmOnly;
    fmOnly.fmParts.push_back(sinePart());
    Performance samplesOnly;
    samplesOnly.awmParts.push_back(samplePart(set, std::vector<int16_t>(4800, 3000), true));
    Performance both = fmOnly;
    both.awmParts = samplesOnly.awmParts;

    const float fm = measureLoudness(fmOnly, &set);
    const float samples = measureLoudness(samplesOnly, &set);
    const float sum = measureLoudness(both, &set);
    EXPECT_GT(fm, -60.0f);
    EXPECT_LT(fm, 0.0f);
    // A steady level and sines are uncorrelated over a block: their powers add.
    EXPECT_NEAR(power(sum), power(fm) + power(samples), 0.01 * power(sum));
    // The sample parts of `both` without their samples leave the FM sound alone.
    EXPECT_FLOAT_EQ(measureLoudness(both, nullptr), fm);
}
