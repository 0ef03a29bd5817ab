// The tuned FM engine against the engine as it was before (FmxEngineReference): random
// performances over every algorithm, feedback setting, form, LFO wave and pitch envelope, played
// with chords, releases, pedal, stolen voices and controller moves, give exactly the same samples
// for hosts' blocks of any size.

#include "engines/FmxEngine.h"
#include "tests/engines/FmxEngineReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace
{
using sv::ysfc::FmPart;
using sv::ysfc::Performance;

struct Audio
{
    std::vector<float> left, right;
};

int pick(std::mt19937& rng, int low, int high) { return low + int(rng() % unsigned(high - low + 1)); }

/** A performance of 1..3 keyboard parts with settings drawn across their whole ranges. */
Performance randomPerformance(std::mt19937& rng, int firstAlgorithm)
{
    Performance perf;
    perf.name = "Random";
    const int partCount = pick(rng, 1, 3);
    for (int i = 0; i < partCount; ++i)
    {
        FmPart p;
        p.algorithm = i == 0 ? firstAlgorithm : pick(rng, 0, 87);
        p.feedback = pick(rng, 0, 7);
        p.lfoWave = pick(rng, 0, 5);
        p.lfoSpeed = pick(rng, 0, 99);
        p.lfoDelay = pick(rng, 0, 3) == 0 ? pick(rng, 0, 60) : 0;
        p.lfoNoteSync = pick(rng, 0, 1);
        p.lfoPitchDepth = pick(rng, 0, 99);
        p.lfoAmpDepth = pick(rng, 0, 99);
        p.pan = pick(rng, 0, 127);
        p.volume = pick(rng, 60, 127);
        p.noteShift = pick(rng, -12, 12);
        p.bendUp = pick(rng, 0, 12);
        p.bendDown = -pick(rng, 0, 12);
        for (auto& op : p.ops)
        {
            op.keyOnReset = pick(rng, 0, 3) != 0;
            op.fixed = pick(rng, 0, 5) == 0;
            op.coarse = op.fixed ? pick(rng, 8, 16) : pick(rng, 0, 8);
            op.fine = pick(rng, 0, 4) == 0 ? pick(rng, 0, 100) : 0;
            op.detune = pick(rng, 0, 30);
            op.fixedNoteScale = pick(rng, 0, 99);
            op.form = pick(rng, 0, 6);
            op.skirt = pick(rng, 0, 7);
            op.resonance = pick(rng, 0, 30);
            if (pick(rng, 0, 2) == 0)
            {
                op.pegInitLevel = pick(rng, 0, 99);
                op.pegAttackLevel = pick(rng, 0, 99);
                op.pegAttackTime = pick(rng, 0, 60);
                op.pegDecayTime = pick(rng, 0, 60);
            }
            op.holdTime = pick(rng, 0, 3) == 0 ? pick(rng, 0, 40) : 0;
            op.time1 = pick(rng, 0, 40);
            op.time2 = pick(rng, 0, 60);
            op.time3 = pick(rng, 0, 70);
            op.time4 = pick(rng, 0, 45);
            op.level1 = pick(rng, 60, 99);
            op.level2 = pick(rng, 40, 99);
            op.level3 = pick(rng, 0, 99);
            op.level4 = pick(rng, 0, 20);
            op.timeScaling = pick(rng, 0, 7);
            op.outputLevel = pick(rng, 40, 99);
            op.breakPoint = pick(rng, 20, 90);
            op.leftDepth = pick(rng, 0, 99);
            op.rightDepth = pick(rng, 0, 99);
            op.leftCurve = pick(rng, 0, 3);
            op.rightCurve = pick(rng, 0, 3);
            op.velocitySens = pick(rng, 0, 14);
            op.pitchModSens = pick(rng, 0, 7);
            op.ampModSens = pick(rng, 0, 7);
        }
        perf.fmParts.push_back(p);
    }
    return perf;
}

/** One thing the score does to an engine at a given sample. */
struct Event
{
    int at;
    int kind; ///< 0 note on, 1 note off, 2 pedal, 3 bend, 4 wheel, 5 all notes off, 6 user offsets
    int key;
    int value;
};

std::vector<Event> randomScore(std::mt19937& rng, int length)
{
    std::vector<Event> score;
    int at = 0;
    while (true)
    {
        at += pick(rng, 0, 1) == 0 ? 0 : pick(rng, 1, 900);
        if (at >= length)
            break;
        const int roll = pick(rng, 0, 19);
        const int kind = roll < 9 ? 0 : roll < 15 ? 1 : roll < 16 ? 2 : roll < 17 ? 3 : roll < 18 ? 4 : roll < 19 ? 6 : 5;
        score.push_back({ at, kind, pick(rng, 24, 100), pick(rng, 0, 127) });
    }
    return score;
}

/** Plays the score on an engine of type `Engine`, rendering in blocks of the sizes in `blocks`
    (cycled; 0 means a random size 1..300 from its own generator). */
template <typename Engine>
Audio play(const Performance& perf, double rate, const std::vector<Event>& score, int length,
           const std::vector<int>& blocks)
{
    Engine e;
    e.prepare(rate);
    e.setPerformance(&perf);
    e.gain = 0.9f;
    Audio a { std::vector<float>(size_t(length)), std::vector<float>(size_t(length)) };
    std::mt19937 splitter(77);
    size_t step = 0;
    int pos = 0;
    auto renderTo = [&](int end) {
        while (pos < end)
        {
            int n = blocks[step++ % blocks.size()];
            if (n == 0)
                n = pick(splitter, 1, 300);
            n = std::min(n, end - pos);
            e.render(a.left.data() + pos, a.right.data() + pos, n);
            pos += n;
        }
    };
    for (const Event& ev : score)
    {
        renderTo(ev.at);
        switch (ev.kind)
        {
            case 0: e.noteOn(ev.key, ev.value); break;
            case 1: e.noteOff(ev.key); break;
            case 2: e.setSustain(ev.value >= 64); break;
            case 3: e.pitchBend = float(ev.value - 64) / 64.0f; break;
            case 4: e.modWheel = float(ev.value) / 127.0f; break;
            case 5: e.allNotesOff(ev.value < 20); break;
            default:
                e.bright = float(ev.value - 64) / 64.0f;
                e.attack = float(ev.key - 62) / 38.0f;
                e.release = -e.bright;
                e.tune = float(ev.value - 64);
                break;
        }
    }
    renderTo(length);
    return a;
}

TEST(FmxEngineMatchesReference, RandomPerformancesPlayTheSameSamplesForAnyBlockSplit)
{
    const std::vector<std::vector<int>> splits = { { 256 }, { 1 }, { 7 }, { 64 }, { 129 }, { 0 } };
    constexpr int kLength = 14000;
    std::mt19937 rng(2024);
    int audible = 0;
    // Every algorithm leads one performance; the odd ones also get the other rates.
    for (int algorithm = 0; algorithm < 88; ++algorithm)
    {
        const double rate = algorithm % 3 == 0 ? 48000.0 : algorithm % 3 == 1 ? 44100.0 : 96000.0;
        const Performance perf = randomPerformance(rng, algorithm);
        sv::fmx::FmxEngine::prepareTables(perf);
        const std::vector<Event> score = randomScore(rng, kLength);
        const Audio expected = play<sv::fmx_reference::FmxEngine>(perf, rate, score, kLength, { 256 });
        if (std::any_of(expected.left.begin(), expected.left.end(), [](float x) { return x != 0.0f; }))
            ++audible;
        // Splits cycle with the algorithm so that every one meets every kind of row.
        for (size_t s = 0; s < splits.size(); ++s)
        {
            if (s != 0 && (size_t(algorithm) + s) % 3 != 0)
                continue;
            SCOPED_TRACE("algorithm " + std::to_string(algorithm) + ", split " + std::to_string(s));
            const Audio got = play<sv::fmx::FmxEngine>(perf, rate, score, kLength, splits[s]);
            ASSERT_EQ(got.left, expected.left);
            ASSERT_EQ(got.right, expected.right);
        }
    }
    EXPECT_GE(audible, 80); // the comparisons are of sound, not of silence
}

/** Operators left at output level 0, as patches that use only some of the eight do: such a
    modulator plays at amplitude zero and the engine skips it (reading no table, leaving it out
    of sums and of the mix), which must change no sample, wherever it sits in the row (a source
    of several, a feedback target, beside silent carriers' neighbours). Every other performance
    has no feedback, and every fourth silences all its modulators, so that its voices' carriers
    play unmodulated (the engine then renders each voice in one pass). */
TEST(FmxEngineMatchesReference, OperatorsAtLevelZeroPlayTheSameSamples)
{
    constexpr int kLength = 6000;
    std::mt19937 rng(4321);
    for (int algorithm = 0; algorithm < 88; ++algorithm)
    {
        Performance perf = randomPerformance(rng, algorithm);
        perf.fmParts.resize(1);
        FmPart& p = perf.fmParts[0];
        p.feedback = algorithm % 2 == 0 ? 0 : pick(rng, 1, 7);
        const unsigned carriers = sv::fmx::kAlgorithms[size_t(algorithm)][8];
        for (size_t n = 0; n < 8; ++n)
        {
            const bool modulator = ((carriers >> n) & 1) == 0;
            if ((algorithm % 4 == 0 && modulator) || pick(rng, 0, 1) == 0)
            {
                p.ops[n].outputLevel = 0;
                p.ops[n].velocitySens = 7;
            }
        }
        sv::fmx::FmxEngine::prepareTables(perf);
        const std::vector<Event> score = randomScore(rng, kLength);
        SCOPED_TRACE("algorithm " + std::to_string(algorithm));
        const Audio expected = play<sv::fmx_reference::FmxEngine>(perf, 48000.0, score, kLength, { 256 });
        const Audio got = play<sv::fmx::FmxEngine>(perf, 48000.0, score, kLength, { algorithm % 2 == 0 ? 0 : 64 });
        ASSERT_EQ(got.left, expected.left);
        ASSERT_EQ(got.right, expected.right);
    }
}

/** Many held voices of one part (the most the engine mixes at once), with and without feedback
    and through the tails: the voices share each render step, so their order must not change the
    sum. */
TEST(FmxEngineMatchesReference, AFullVoicePoolWithTailsPlaysTheSameSamples)
{
    for (int feedback : { 0, 3, 7 })
    {
        for (int algorithm : { 11, 13, 36, 65 })
        {
            SCOPED_TRACE("feedback " + std::to_string(feedback) + ", algorithm " + std::to_string(algorithm));
            std::mt19937 rng(unsigned(feedback * 100 + algorithm));
            Performance perf = randomPerformance(rng, algorithm);
            perf.fmParts.resize(1);
            perf.fmParts[0].feedback = feedback;
            sv::fmx::FmxEngine::prepareTables(perf);
            std::vector<Event> score;
            for (int i = 0; i < 40; ++i) // more notes than voices: the oldest are taken over
                score.push_back({ i * 37, 0, 30 + i, 100 - i });
            score.push_back({ 3000, 2, 0, 127 });
            for (int i = 0; i < 40; i += 3)
                score.push_back({ 3100 + i, 1, 30 + i, 0 });
            score.push_back({ 5000, 2, 0, 0 });
            const Audio expected = play<sv::fmx_reference::FmxEngine>(perf, 48000.0, score, 8000, { 256 });
            const Audio got = play<sv::fmx::FmxEngine>(perf, 48000.0, score, 8000, { 0 });
            EXPECT_TRUE(std::any_of(expected.left.begin(), expected.left.end(), [](float x) { return x != 0.0f; }));
            ASSERT_EQ(got.left, expected.left);
            ASSERT_EQ(got.right, expected.right);
        }
    }
}
} // namespace
