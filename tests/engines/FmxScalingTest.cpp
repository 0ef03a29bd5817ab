// The FM operator's level scaling, velocity response and envelope segment times, pinned as
// they are: a table of settings and the operator state a note-on gives them.

#include "engines/FmxEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

namespace
{
using sv::fmx::FmxEngine;
using sv::ysfc::FmOperator;
using sv::ysfc::FmPart;
using sv::ysfc::Performance;

/** The first operator of a voice started with `op` as operator 0 of algorithm 0. */
FmxEngine::Operator startedOperator(const FmOperator& op, int key, int velocity, double sampleRate = 44100.0)
{
    FmPart part;
    part.ops[0] = op;
    Performance perf;
    perf.name = "Test";
    perf.fmParts = { part };
    FmxEngine::prepareTables(perf);
    FmxEngine engine;
    engine.prepare(sampleRate);
    engine.setPerformance(&perf);
    engine.noteOn(key, velocity);
    for (const auto& v : engine.voices)
        if (v.active)
            return v.ops[0];
    ADD_FAILURE() << "no voice started";
    return {};
}

struct LevelCase
{
    int outputLevel, breakPoint, leftDepth, rightDepth, leftCurve, rightCurve, velocitySens;
    int key, velocity;
    int outLevel; ///< the operator's scaled output level, 32 per step
};

TEST(FmxScaling, OutputLevelByBreakPointDepthCurveAndVelocity)
{
    const LevelCase cases[] = {
        // No scaling, no velocity response: the output level alone.
        { 99, 39, 0, 0, 0, 0, 7, 60, 127, 4064 },
        { 50, 39, 0, 0, 0, 0, 7, 60, 127, 2432 },
        { 10, 39, 0, 0, 0, 0, 7, 60, 127, 864 },
        { 2, 39, 0, 0, 0, 0, 7, 60, 127, 0 },
        // The four curves on each side of break point 60 (depth 50): 24 notes below, 24 above.
        { 80, 60, 50, 50, 0, 0, 7, 36, 127, 1600 },
        { 80, 60, 50, 50, 1, 1, 7, 36, 127, 3040 },
        { 80, 60, 50, 50, 2, 2, 7, 36, 127, 3744 },
        { 80, 60, 50, 50, 3, 3, 7, 36, 127, 4064 },
        { 80, 60, 50, 50, 0, 0, 7, 84, 127, 3136 },
        { 80, 60, 50, 50, 1, 1, 7, 84, 127, 3360 },
        { 80, 60, 50, 50, 2, 2, 7, 84, 127, 3424 },
        { 80, 60, 50, 50, 3, 3, 7, 84, 127, 3648 },
        // Near the break point and far from it; full depth.
        { 80, 60, 99, 99, 0, 0, 7, 60, 127, 1888 },
        { 80, 60, 99, 99, 0, 3, 7, 77, 127, 3392 },
        { 80, 60, 99, 99, 0, 3, 7, 78, 127, 3392 },
        { 80, 60, 99, 99, 0, 3, 7, 127, 127, 4064 },
        { 80, 60, 99, 99, 1, 2, 7, 0, 127, 0 },
        { 80, 60, 99, 99, 1, 2, 7, 127, 127, 4064 },
        { 80, 60, 255, 255, 0, 0, 7, 0, 127, 0 },
        // Velocity sensitivity 0..14 (7 is none) across the velocity table.
        { 99, 39, 0, 0, 0, 0, 0, 60, 1, 7408 },
        { 99, 39, 0, 0, 0, 0, 0, 60, 64, 4512 },
        { 99, 39, 0, 0, 0, 0, 0, 60, 127, 3840 },
        { 99, 39, 0, 0, 0, 0, 3, 60, 1, 5968 },
        { 99, 39, 0, 0, 0, 0, 3, 60, 32, 4640 },
        { 99, 39, 0, 0, 0, 0, 3, 60, 100, 4048 },
        { 99, 39, 0, 0, 0, 0, 10, 60, 1, 2640 },
        { 99, 39, 0, 0, 0, 0, 10, 60, 64, 3872 },
        { 99, 39, 0, 0, 0, 0, 10, 60, 127, 4160 },
        { 99, 39, 0, 0, 0, 0, 14, 60, 1, 720 },
        { 99, 39, 0, 0, 0, 0, 14, 60, 32, 3056 },
        { 99, 39, 0, 0, 0, 0, 14, 60, 127, 4288 },
    };
    std::ostringstream actual;
    bool same = true;
    for (const auto& c : cases)
    {
        FmOperator op;
        op.outputLevel = c.outputLevel;
        op.breakPoint = c.breakPoint;
        op.leftDepth = c.leftDepth;
        op.rightDepth = c.rightDepth;
        op.leftCurve = c.leftCurve;
        op.rightCurve = c.rightCurve;
        op.velocitySens = c.velocitySens;
        const int got = startedOperator(op, c.key, c.velocity).outLevel;
        same = same && got == c.outLevel;
        actual << "        { " << c.outputLevel << ", " << c.breakPoint << ", " << c.leftDepth << ", " << c.rightDepth
               << ", " << c.leftCurve << ", " << c.rightCurve << ", " << c.velocitySens << ", " << c.key << ", "
               << c.velocity << ", " << got << " },\n";
    }
    EXPECT_TRUE(same) << "today's levels:\n" << actual.str();
}

struct TimeCase
{
    int time, timeScaling, key;
    double seconds; ///< time for a segment to cross the operator's whole range at 44.1 kHz
};

TEST(FmxScaling, EnvelopeSegmentTimes)
{
    const TimeCase cases[] = {
        { 0, 0, 60, 0.00734605 },   { 10, 0, 60, 0.0229704 },  { 20, 0, 60, 0.0718264 },  { 30, 0, 60, 0.224595 },
        { 43, 0, 60, 0.988664 },  { 50, 0, 60, 2.19599 },  { 60, 0, 60, 6.86664 },  { 70, 0, 60, 21.4714 },
        { 80, 0, 60, 67.139 },  { 90, 0, 60, 209.937 },  { 99, 0, 60, 585.725 },
        // Time scaling: higher notes run faster; notes below 21 count as the lowest group.
        { 43, 7, 20, 7.90931 },  { 43, 7, 48, 2.35145 },  { 43, 7, 60, 1.17573 },  { 43, 7, 96, 0.207841 },
        { 43, 7, 127, 0.0734829 }, { 43, 3, 96, 0.494332 },
    };
    // The whole range of an operator at output level 99, in envelope level units.
    const double range = (32.0 * 127 - 240.0) * 65536.0;
    std::ostringstream actual;
    actual.precision(6);
    bool same = true;
    for (const auto& c : cases)
    {
        FmOperator op;
        op.outputLevel = 99;
        op.time1 = op.time2 = op.time3 = op.time4 = c.time;
        op.timeScaling = c.timeScaling;
        const auto s = startedOperator(op, c.key, 127);
        for (size_t i = 1; i < 4; ++i)
            EXPECT_DOUBLE_EQ(s.coef[i], s.coef[0]) << c.time;
        const double seconds = range / s.coef[1] * FmxEngine::kControlBlock / 44100.0;
        same = same && std::abs(seconds - c.seconds) <= 1e-4 * c.seconds;
        actual << "{ " << c.time << ", " << c.timeScaling << ", " << c.key << ", " << seconds << " }, ";
    }
    EXPECT_TRUE(same) << "today's times:\n" << actual.str();
}
} // namespace

namespace
{
/** A voice of one operator (ratio 1, no detune) on note 69 with `part`'s LFO and `op`'s pitch
    envelope, after `blocks` control blocks at 48 kHz. */
FmxEngine::Operator operatorAfter(FmPart part, const FmOperator& op, int blocks)
{
    part.ops[0] = op;
    part.ops[0].outputLevel = 99;
    Performance perf;
    perf.name = "Test";
    perf.fmParts = { part };
    FmxEngine::prepareTables(perf);
    FmxEngine engine;
    engine.prepare(48000.0);
    engine.setPerformance(&perf);
    engine.noteOn(69, 127);
    std::vector<float> left(64), right(64);
    for (int b = 0; b < blocks; ++b)
        engine.render(left.data(), right.data(), 64);
    return engine.voices[0].ops[0];
}

/** The operator's pitch in semitones from 440 Hz. */
double semitonesOf(const FmxEngine::Operator& s)
{
    return 12.0 * std::log2(s.phaseInc * 48000.0 / 4294967296.0 / 440.0);
}

struct PegCase
{
    int init, attack, attackTime, decayTime, blocks;
    double semitones;
};

TEST(FmxScaling, PitchEnvelopeLevelsAndTimes)
{
    const PegCase cases[] = {
        // Long attacks: the initial level alone, across the level table (3/8 semitone steps).
        { 0, 50, 99, 0, 0, -48.0 },      { 1, 50, 99, 0, 0, -43.5 },     { 5, 50, 99, 0, 0, -28.5 },
        { 10, 50, 99, 0, 0, -18.375 },   { 19, 50, 99, 0, 0, -11.625 },  { 20, 50, 99, 0, 0, -11.25 },
        { 49, 50, 99, 0, 0, -0.375 },    { 51, 50, 99, 0, 0, 0.375 },    { 85, 50, 99, 0, 0, 13.125 },
        { 86, 50, 99, 0, 0, 14.25 },     { 90, 50, 99, 0, 0, 18.375 },   { 95, 50, 99, 0, 0, 30.75 },
        { 99, 50, 99, 0, 0, 47.625 },
        // No attack time, a long decay: the attack level.
        { 50, 0, 0, 99, 0, -48.0 },      { 50, 70, 0, 99, 0, 7.5 },      { 50, 99, 0, 99, 0, 47.625 },
        // Attack time 40 lasts 64 ms (48 blocks), decay time 40 as long; then no shift.
        { 0, 99, 40, 40, 24, -0.1875 },  { 0, 99, 40, 40, 36, 23.71875 }, { 0, 99, 40, 40, 60, 35.71875 },
        { 0, 99, 40, 40, 84, 11.90625 }, { 0, 99, 40, 40, 97, 0.0 },     { 50, 99, 48, 0, 48, 23.8125 },
    };
    std::ostringstream actual;
    bool same = true;
    for (const auto& c : cases)
    {
        FmOperator op;
        op.pegInitLevel = c.init;
        op.pegAttackLevel = c.attack;
        op.pegAttackTime = c.attackTime;
        op.pegDecayTime = c.decayTime;
        const double got = semitonesOf(operatorAfter(FmPart {}, op, c.blocks));
        same = same && std::abs(got - c.semitones) <= 2e-3;
        actual << "{ " << c.init << ", " << c.attack << ", " << c.attackTime << ", " << c.decayTime << ", "
               << c.blocks << ", " << got << " }, ";
    }
    EXPECT_TRUE(same) << "today's shifts:\n" << actual.str();
}

TEST(FmxScaling, LfoPitchAndAmplitudeDepths)
{
    // A square LFO restarted by the note stays at +1 for its first half cycle (8 s at speed 0);
    // by block 9 its fade-in is over.
    FmPart part;
    part.lfoWave = 3;
    part.lfoSpeed = 0;
    part.lfoNoteSync = 1;
    part.lfoPitchDepth = 99;
    part.lfoAmpDepth = 99;
    const double pitchSemis[8] = { 0.0, 0.47, 0.94, 1.55, 2.6, 4.3, 7.2, 12.0 };
    const double ampFactor[8] = { 0.0, 0.26, 0.43, 1.0, 1.0, 1.0, 1.0, 1.0 }; // of a 30 dB dip
    for (int sens = 0; sens < 8; ++sens)
    {
        SCOPED_TRACE(sens);
        FmOperator op;
        op.pitchModSens = sens;
        op.ampModSens = sens;
        const auto s = operatorAfter(part, op, 9);
        EXPECT_NEAR(semitonesOf(s), pitchSemis[sens], 1e-4);
        // The amplitude the block heads for against the envelope's own.
        const double target = s.amp + 64.0 * s.ampStep;
        const double envelope = std::exp2(double(s.level) / double(1 << 24) - 14.0);
        EXPECT_NEAR(20.0 * std::log10(target / envelope), -30.0 * ampFactor[sens], 1e-3);
    }
    // Half the depth, or half the wheel, halves the pitch swing; the wheel adds to the depth.
    FmOperator op;
    op.pitchModSens = 7;
    part.lfoPitchDepth = 0;
    EXPECT_NEAR(semitonesOf(operatorAfter(part, op, 9)), 0.0, 1e-4);
    part.lfoPitchDepth = 99 / 3;
    EXPECT_NEAR(semitonesOf(operatorAfter(part, op, 9)), 4.0, 1e-4);
}
} // namespace
