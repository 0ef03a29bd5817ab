// The tuned AWM engine against the engine as it was before (AwmEngineReference): every filter
// structure, envelope, LFO, loop and one-shot end, steal and release plays the same samples,
// whatever blocks the host renders in. The control steps work out pitch and filter gains with
// the engine's own exp2 and tan (AwmFastMathTest measures them), and on processors with fused
// multiply-add the filters round each multiply-add once; the samples agree within kTolerance of
// the reference (measured: at most 2e-9, about one step of a float output sample); between block
// splits of the tuned engine they agree bit for bit.

#include "engines/AwmEngine.h"
#include "formats/ysfc/AwmSamples.h"
#include "tests/engines/AwmEngineReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace sv::ysfc;
using sv::awm::SampleSet;

struct Audio
{
    std::vector<float> left, right;
};

/** Four waveforms: a long looped one with two keybanks, a short one-shot that ends within a
    block, a looped one whose loop is a handful of samples (several wraps per control step at
    high pitch), and a one-shot of two samples. */
const SampleSet& samples()
{
    static const SampleSet set = [] {
        SampleSet s;
        auto wave = [](int n, double f, double noise) {
            std::vector<int16_t> pcm(static_cast<size_t>(n));
            uint32_t r = 12345u;
            for (int i = 0; i < n; ++i)
            {
                r = r * 1664525u + 1013904223u;
                const double x = 14000.0 * std::sin(f * i) + noise * (double(r >> 16) / 32768.0 - 1.0);
                pcm[size_t(i)] = int16_t(std::clamp(x, -32768.0, 32767.0));
            }
            return pcm;
        };
        Keybank low;
        low.level = 230;
        low.keyHigh = 63;
        low.rootKey = 48;
        low.sampleRate = 44100;
        low.loopStart = 1000;
        low.loopEnd = 5999;
        low.pan = 30;
        Keybank high = low;
        high.keyLow = 64;
        high.keyHigh = 127;
        high.rootKey = 72;
        high.sampleRate = 32000;
        high.pan = 100;
        high.fine = 70;
        high.coarse = 62;
        s.waves[1] = SampleSet::Wave { { low, high }, { wave(6000, 0.031, 3000.0), wave(6000, 0.057, 800.0) } };

        Keybank once;
        once.level = 255;
        once.loopMode = 1;
        once.rootKey = 60;
        once.sampleRate = 48000;
        s.waves[2] = SampleSet::Wave { { once }, { wave(700, 0.11, 6000.0) } };

        Keybank tiny;
        tiny.level = 200;
        tiny.rootKey = 60;
        tiny.sampleRate = 22050;
        tiny.loopStart = 3;
        tiny.loopEnd = 9;
        tiny.velLow = 20;
        s.waves[3] = SampleSet::Wave { { tiny }, { wave(10, 0.9, 9000.0) } };

        Keybank two = once;
        two.velHigh = 90;
        s.waves[4] = SampleSet::Wave { { two }, { std::vector<int16_t> { 20000, -20000 } } };
        return s;
    }();
    return set;
}

/** A performance whose elements all use filter type `type`, with every envelope, LFO and
    scaling moving. */
Performance performance(int type)
{
    Performance perf;
    for (int p = 0; p < 3; ++p)
    {
        AwmPart part;
        part.pan = 40 + 20 * p;
        part.volume = 90 + 10 * p;
        part.noteShift = p - 1;
        part.bendUp = 2 + p;
        part.bendDown = -12;
        part.keyboard = p != 2;
        if (p == 1)
        {
            part.noteLow = 90;
            part.noteHigh = 40; // wraps
        }
        for (int w = 1; w <= 4; ++w)
        {
            AwmElement e;
            e.on = true;
            e.waveBank = 1;
            e.wave = w;
            e.pan = 20 + 25 * w;
            e.level = 100 + 6 * w;
            e.levelVelSens = 40 + 10 * w;
            e.filterType = type;
            e.cutoff = 60 + 35 * w + 10 * p;
            e.resonance = 30 * (w - 1);
            e.hpfCutoff = w % 2 == 0 ? 70 + 20 * p : 0;
            e.distance = 100 + 20 * w;
            e.cutoffVelSens = 80;
            e.cutoffKeyFollow = 40 + 15 * w;
            e.ampAttackTime = 20 + 5 * w;
            e.ampDecay1Time = 40;
            e.ampDecay1Level = 100;
            e.ampDecay2Time = 50;
            e.ampDecay2Level = w == 3 ? 0 : 80;
            e.ampReleaseTime = 30 + 4 * w;
            e.ampInitLevel = w == 2 ? 60 : 0;
            e.ampTimeNoteScale = 80;
            e.fegHoldTime = w == 1 ? 10 : 0;
            e.fegAttackTime = 30;
            e.fegAttackLevel = 200;
            e.fegDecay1Time = 40;
            e.fegDecay1Level = 90;
            e.fegDecay2Time = 45;
            e.fegReleaseTime = 35;
            e.fegReleaseLevel = 60;
            e.fegDepth = 40 + 20 * w;
            e.fegDepthVelSens = 90;
            e.lfoWave = (w + p) % 3;
            e.lfoNoteSync = w % 2;
            e.lfoSpeed = 30 + 8 * w;
            e.lfoAmpDepth = w == 4 ? 0 : 30;
            e.lfoPitchDepth = 10 * (w - 1);
            e.lfoFilterDepth = 25;
            e.lfoDelay = 10;
            e.lfoFade = 20;
            e.pitchKeyFollow = w == 3 ? 64 : 96;
            if (w == 4)
            {
                e.noteLow = 30;
                e.noteHigh = 100;
                e.velLow = 10;
            }
            part.elements.push_back(e);
        }
        perf.awmParts.push_back(part);
    }
    return perf;
}

/** One part of `performance(type)` with its looped element, and its short one-shot element in
    the next part: few voices of a kind sound at once, often one or two alone. */
Performance sparsePerformance(int type)
{
    Performance perf = performance(type);
    perf.awmParts.resize(2);
    perf.awmParts[0].elements.resize(1);
    perf.awmParts[1].elements = { perf.awmParts[1].elements[1] };
    return perf;
}

/** Plays a fixed score: chords across the keyboard and velocities, releases, the pedal, enough
    notes to steal voices into the tails, bends, tuning and gain moves and both kinds of
    all-notes-off, rendered in blocks of the sizes in `blocks` (cycled). Events fall on fixed
    samples whatever the blocks. */
template <typename Engine>
Audio play(const Performance& perf, double rate, const std::vector<int>& blocks)
{
    Engine engine;
    engine.prepare(rate);
    engine.setPerformance(&perf, &samples());
    constexpr int total = 24000;
    constexpr int slot = 300; // samples between events
    Audio a;
    a.left.assign(total, 0.0f);
    a.right.assign(total, 0.0f);
    int pos = 0, step = 0, event = 0;
    while (pos < total)
    {
        while (event * slot <= pos)
        {
            const int k = event++;
            const int key = 20 + (k * 37) % 90;
            const int velocity = 1 + (k * 53) % 127;
            switch (k % 9)
            {
            case 0:
            case 1:
            case 2:
            case 4:
            case 6:
                engine.noteOn(key, velocity);
                engine.noteOn(key + 7, 128 - velocity);
                break;
            case 3: engine.noteOff(20 + ((k - 3) * 37) % 90); break;
            case 5: engine.setSustain(k % 2 == 1); break;
            case 7:
                engine.pitchBend = float(std::sin(k * 0.7));
                engine.tune = float(20.0 * std::cos(k * 0.3));
                engine.gain = 0.5f + float(k % 5) * 0.2f;
                break;
            default:
                engine.noteOff(20 + ((k - 8) * 37) % 90);
                engine.noteOff(27 + ((k - 6) * 37) % 90);
                break;
            }
            if (k == 40)
                engine.allNotesOff(false);
            if (k == 60)
                engine.allNotesOff(true);
        }
        const int n = std::min({ blocks[size_t(step++) % blocks.size()], total - pos, event * slot - pos });
        engine.render(a.left.data() + pos, a.right.data() + pos, n);
        pos += n;
    }
    return a;
}

/** Largest difference between two renders (0 when every sample is bit-identical). */
double largestDifference(const Audio& a, const Audio& b)
{
    double worst = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i)
    {
        worst = std::max(worst, std::fabs(double(a.left[i]) - double(b.left[i])));
        worst = std::max(worst, std::fabs(double(a.right[i]) - double(b.right[i])));
    }
    return worst;
}

/** First sample where two renders differ, or -1. */
long firstDifference(const Audio& a, const Audio& b)
{
    for (size_t i = 0; i < a.left.size(); ++i)
        if (std::memcmp(&a.left[i], &b.left[i], sizeof(float)) != 0
            || std::memcmp(&a.right[i], &b.right[i], sizeof(float)) != 0)
            return long(i);
    return -1;
}

bool identical(const Audio& a, const Audio& b)
{
    return std::memcmp(a.left.data(), b.left.data(), a.left.size() * sizeof(float)) == 0
           && std::memcmp(a.right.data(), b.right.data(), a.right.size() * sizeof(float)) == 0;
}

double peak(const Audio& a)
{
    double p = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i)
        p = std::max({ p, std::fabs(double(a.left[i])), std::fabs(double(a.right[i])) });
    return p;
}

std::vector<int> randomBlocks(unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(1, 700);
    std::vector<int> blocks(200);
    for (int& b : blocks)
        b = size(rng);
    return blocks;
}

/** Largest difference allowed from the reference: the approximations' and the fused
    multiply-adds' rounding (measured at most 2e-9 on every case here), far below anything
    audible. */
constexpr double kTolerance = 1.0e-6;

class AwmMatchesReference : public ::testing::TestWithParam<int>
{
};

// Every stored filter type (and one beyond them) at three rates, with many voices of a kind and
// with few: the tuned engine plays the
// reference's samples within the tolerance, and the same samples in host blocks of any size.
TEST_P(AwmMatchesReference, EveryBlockSplitPlaysTheReferenceSamples)
{
    for (const bool sparse : { false, true })
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        const Performance perf = sparse ? sparsePerformance(GetParam()) : performance(GetParam());
        const Audio reference = play<sv::awm_reference::AwmEngine>(perf, rate, { 256 });
        ASSERT_GT(peak(reference), 0.01);
        const Audio expected = play<sv::awm::AwmEngine>(perf, rate, { 256 });
        const double difference = largestDifference(expected, reference);
        EXPECT_LE(difference, kTolerance) << "rate " << rate << ", from sample " << firstDifference(expected, reference);
        std::printf("type %d rate %g%s: largest difference from the reference %.3g\n", GetParam(), rate,
                    sparse ? " (sparse)" : "", difference);
        const std::vector<std::vector<int>> splits
            = { { 256 }, { 1 }, { 7 }, { 64 }, { 129 }, { 4096 }, randomBlocks(unsigned(GetParam() * 7 + int(rate))) };
        for (const auto& blocks : splits)
        {
            SCOPED_TRACE("rate " + std::to_string(rate) + (sparse ? " sparse" : "") + ", first block "
                         + std::to_string(blocks[0]));
            const Audio got = play<sv::awm::AwmEngine>(perf, rate, blocks);
            EXPECT_TRUE(identical(got, expected)) << "largest difference " << largestDifference(got, expected) << " from sample "
                                                << firstDifference(got, expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FilterTypes, AwmMatchesReference, ::testing::Range(0, 19));

// Elements of different filter structures sound together: the passes solve the steps of every
// kind at once (the one-pole factor only when a kind with that stage sounds, a second section's
// gain apart only when its cutoff is), and every voice still plays the reference's samples.
TEST(AwmMatchesReferenceMixed, KindsSoundingTogetherPlayTheReferenceSamples)
{
    constexpr int kTypes[3][4] = { { 0, 2, 13, 17 }, { 5, 11, 4, 8 }, { 3, 1, 16, 12 } };
    Performance perf = performance(0);
    for (size_t p = 0; p < perf.awmParts.size(); ++p)
        for (size_t w = 0; w < perf.awmParts[p].elements.size(); ++w)
            perf.awmParts[p].elements[w].filterType = kTypes[p][w];
    for (const double rate : { 44100.0, 96000.0 })
    {
        const Audio reference = play<sv::awm_reference::AwmEngine>(perf, rate, { 256 });
        ASSERT_GT(peak(reference), 0.01);
        const Audio expected = play<sv::awm::AwmEngine>(perf, rate, { 256 });
        EXPECT_LE(largestDifference(expected, reference), kTolerance)
            << "rate " << rate << ", from sample " << firstDifference(expected, reference);
        const Audio split = play<sv::awm::AwmEngine>(perf, rate, randomBlocks(unsigned(rate)));
        EXPECT_TRUE(identical(split, expected)) << "rate " << rate << ", largest difference "
                                                << largestDifference(split, expected);
    }
}
} // namespace
