// The FM operator's level scaling, velocity response and envelope segment times, pinned as
// they are: a table of settings and the operator state a note-on gives them.

#include "engines/FmxEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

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
