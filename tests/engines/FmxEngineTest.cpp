/*
 * Tests of FmxEngine. Small helpers build parts and performances, render into zeroed stereo
 * buffers, and measure RMS level, pitch from zero crossings, single harmonics of a table, and
 * which parts or keys hold voices. Most tests follow the same order: prepare(rate), setPerformance
 * with the address of a Performance that stays alive for the whole test, then noteOn and render.
 * They read engine state such as voices, parts, phase increments and envelope coefficients
 * directly. The last test checks the render loop against a sample-by-sample reference built from
 * the same state.
 */
#include "engines/FmxEngine.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <thread>

namespace
{
using sv::fmx::FmxEngine;
using sv::ysfc::FmPart;
using sv::ysfc::Performance;

// The span of the 32-bit phase accumulators, so phaseInc * rate / kTwo32 gives Hz. For example,
// 440 Hz at 48000 Hz is an increment of about 39,370,535.
constexpr double kTwo32 = 4294967296.0;

/** One audible sine carrier (operator 0 of algorithm 0); the other carriers sit at the floor. */
FmPart sinePart()
{
    // Every other setting, including the algorithm, comes from FmPart's defaults.
    FmPart p;
    p.ops[0].outputLevel = 99;
    return p;
}

/** A chain of eight operators (row 65: each modulates the next, operator 7 the only carrier)
    with a decay to a sustain level and a release to silence. */
FmPart stackPart()
{
    FmPart p;
    p.algorithm = 65;
    for (auto& op : p.ops)
    {
        op.outputLevel = 70;
        op.time1 = 10;
        op.time2 = 40;
        op.time3 = 50;
        op.time4 = 30;
        op.level3 = 60;
    }
    // Only this carrier is raised to full level; tests that switch to another algorithm keep these
    // envelopes on all eight operators.
    p.ops[7].outputLevel = 99;
    return p;
}

// The parts are taken by value and moved in, so callers can pass a braced list of temporaries.
Performance performanceOf(std::vector<FmPart> parts)
{
    Performance perf;
    perf.name = "Test";
    perf.fmParts = std::move(parts);
    return perf;
}

struct Output
{
    std::vector<float> left, right;
};

// Both channels start at zero, the same start referenceRender gets, because it adds into its
// buffers with +=.
Output render(FmxEngine& e, int n)
{
    Output o { std::vector<float>(size_t(n)), std::vector<float>(size_t(n)) };
    e.render(o.left.data(), o.right.data(), n);
    return o;
}

// RMS from index from to the end. It returns 0 when from reaches the size, so an empty range never
// divides by zero. For example, {3, 4} gives sqrt(25 / 2), about 3.54.
double rms(const std::vector<float>& x, size_t from = 0)
{
    double sum = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        sum += double(x[i]) * x[i];
    return x.size() > from ? std::sqrt(sum / double(x.size() - from)) : 0.0;
}

/** Frequency from rising zero crossings, with linear interpolation between samples. */
double pitchHz(const std::vector<float>& x, double sampleRate)
{
    // -1 marks that no crossing has been seen yet. The first crossing only sets the start, so
    // crossings counts whole cycles between first and last. For example, crossings at 10.0, 119.09
    // and 228.18 at 48000 Hz give 2 * 48000 / 218.18, about 440 Hz.
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            // Since x[i-1] < 0 <= x[i], the fraction lies in [0, 1). For example, -0.25 then 0.75
            // puts the crossing a quarter of the way past i - 1.
            const double at = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0)
                first = at;
            else
                ++crossings;
            last = at;
        }
    // Fewer than two crossings gives no measured cycle, and the result is 0.
    return crossings > 0 ? crossings * sampleRate / (last - first) : 0.0;
}

/** Magnitude of harmonic h in one table cycle. */
double harmonic(const float* table, int h)
{
    // A single-bin DFT over one table cycle. The 2 / N scale makes a unit sine at harmonic h read
    // as 1.
    double re = 0.0, im = 0.0;
    for (int k = 0; k < sv::fmx::kTableSize; ++k)
    {
        const double a = 2.0 * std::numbers::pi * h * k / sv::fmx::kTableSize;
        re += table[k] * std::cos(a);
        im += table[k] * std::sin(a);
    }
    return 2.0 * std::hypot(re, im) / sv::fmx::kTableSize;
}

std::set<int> soundingParts(const FmxEngine& e)
{
    std::set<int> parts;
    for (const auto& v : e.voices)
        if (v.active)
            parts.insert(v.part);
    return parts;
}

// Released voices still match, because only active is checked; a voice that is only fading out can
// therefore be found by its key.
int voiceOf(const FmxEngine& e, int key)
{
    for (size_t i = 0; i < e.voices.size(); ++i)
        if (e.voices[i].active && e.voices[i].key == key)
            return int(i);
    return -1;
}
} // namespace

TEST(FmxEngine, OperatorFrequencies)
{
    struct Case
    {
        const char* label;
        int key;
        double hz;
        std::function<void(FmPart&, FmxEngine&)> set;
    };
    const Case cases[] = {
        { "ratio 1 at note 69", 69, 440.0, nullptr },
        { "coarse 0 is half", 69, 220.0, [](FmPart& p, FmxEngine&) { p.ops[0].coarse = 0; } },
        { "ratio 4.5", 69, 1980.0, [](FmPart& p, FmxEngine&) { p.ops[0].coarse = 3; p.ops[0].fine = 50; } },
        { "fine 100 raises coarse", 69, 880.0, [](FmPart& p, FmxEngine&) { p.ops[0].fine = 100; } },
        { "fine 150 at coarse 31 stays 31", 45, 31 * 110.0,
          [](FmPart& p, FmxEngine&) { p.ops[0].coarse = 31; p.ops[0].fine = 150; } },
        { "octave up", 81, 880.0, nullptr },
        { "tune 100 cents", 69, 440.0 * std::exp2(1.0 / 12), [](FmPart&, FmxEngine& e) { e.tune = 100.0f; } },
        { "note shift", 57, 440.0, [](FmPart& p, FmxEngine&) { p.noteShift = 12; } },
        { "bend up 2", 69, 440.0 * std::exp2(2.0 / 12), [](FmPart&, FmxEngine& e) { e.pitchBend = 1.0f; } },
        { "bend down 2", 69, 440.0 * std::exp2(-2.0 / 12), [](FmPart&, FmxEngine& e) { e.pitchBend = -1.0f; } },
        { "bend up 12 at half", 69, 440.0 * std::exp2(6.0 / 12),
          [](FmPart& p, FmxEngine& e) { p.bendUp = 12; e.pitchBend = 0.5f; } },
        { "detune at 60", 60, 261.6256 * std::exp2(15 * 1.2 * std::exp2(-0.5) / 1200.0),
          [](FmPart& p, FmxEngine&) { p.ops[0].detune = 30; } },
        { "fixed 15 on note 30", 30, 220.17, [](FmPart& p, FmxEngine&) { p.ops[0].fixed = true; p.ops[0].coarse = 15; } },
        { "fixed ignores tune, shift and bend", 100, 220.17,
          [](FmPart& p, FmxEngine& e) {
              p.ops[0].fixed = true;
              p.ops[0].coarse = 15;
              p.noteShift = 7;
              e.tune = 50.0f;
              e.pitchBend = 1.0f;
          } },
        { "fixed follows the note by its scale", 72, 220.17 * 2.0,
          [](FmPart& p, FmxEngine&) { p.ops[0].fixed = true; p.ops[0].coarse = 15; p.ops[0].fixedNoteScale = 99; } },
        { "pitch envelope at rest", 69, 440.0,
          [](FmPart& p, FmxEngine&) { p.ops[0].pegInitLevel = 50; p.ops[0].pegAttackLevel = 50; } },
        { "pitch envelope start, 48 semitones down", 69, 440.0 / 16.0,
          [](FmPart& p, FmxEngine&) {
              p.ops[0].pegInitLevel = 0;
              p.ops[0].pegAttackLevel = 50;
              p.ops[0].pegAttackTime = 99;
          } },
    };
    // A fresh engine and part for each case and rate, so no tune, bend or part edit leaks into the
    // next case. The edit runs before the Performance is built, so part changes are copied in.
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.label) + " at " + std::to_string(int(rate)));
            FmPart part = sinePart();
            FmxEngine e;
            e.prepare(rate);
            if (c.set)
                c.set(part, e);
            const Performance perf = performanceOf({ part });
            e.setPerformance(&perf);
            e.noteOn(c.key, 100);
            ASSERT_EQ(e.activeVoices(), 1);
            // The increment is read straight after noteOn, with no render. The tolerance is
            // relative: 2e-4 of 440 Hz is ±0.088 Hz.
            const double hz = e.voices[0].ops[0].phaseInc * rate / kTwo32;
            EXPECT_NEAR(hz, c.hz, c.hz * 2e-4);
        }

    // The rendered pitch of the plain case, at three rates.
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        FmxEngine e;
        e.prepare(rate);
        const Performance perf = performanceOf({ sinePart() });
        e.setPerformance(&perf);
        e.noteOn(69, 100);
        // Half a second, about 220 cycles at 440 Hz, so interpolated crossings can meet the 0.2 Hz
        // bound.
        const Output o = render(e, int(rate / 2));
        EXPECT_NEAR(pitchHz(o.left, rate), 440.0, 0.2) << rate;
    }
}

TEST(FmxEngine, PrepareWithoutARateMeans48k)
{
    // Zero, negative, infinite and NaN rates all have to fall back to 48000 Hz.
    for (const double rate : { 0.0, -5.0, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN() })
    {
        SCOPED_TRACE(rate);
        FmxEngine e;
        e.prepare(rate);
        EXPECT_EQ(e.sampleRate, 48000.0);
        EXPECT_DOUBLE_EQ(e.rateRatio, 0.91875);
        // It plays as prepared for 48 kHz.
        const Performance perf = performanceOf({ sinePart() });
        e.setPerformance(&perf);
        e.noteOn(69, 100);
        const Output o = render(e, 24000);
        EXPECT_NEAR(pitchHz(o.left, 48000.0), 440.0, 0.2);
    }
}

TEST(FmxEngine, PartEligibility)
{
    struct PartSetting
    {
        bool on, keyboard;
    };
    struct Case
    {
        const char* label;
        std::vector<PartSetting> parts;
        int key, velocity;
        std::set<int> sounding;
        std::function<void(Performance&)> edit;
    };
    // The rules shown here: if no part is both on and keyboard, only part 0 plays, and only if it
    // is on. Otherwise every part that is on and keyboard plays. noteLow above noteHigh wraps, so
    // keys at or above low or at or below high play. Velocity bounds are inclusive. Only the first
    // eight parts are installed.
    const Case cases[] = {
        { "no keyboard parts: only part 0", { { true, false }, { true, false }, { true, false } }, 60, 100, { 0 }, nullptr },
        { "no keyboard parts, part 0 off", { { false, false }, { true, false } }, 60, 100, {}, nullptr },
        { "parts 1 and 3 on with keyboard", { { true, false }, { true, true }, { true, false }, { true, true } }, 60, 100,
          { 1, 3 }, nullptr },
        { "keyboard part switched off does not count", { { true, false }, { false, true } }, 60, 100, { 0 }, nullptr },
        { "keyboard part 2 excludes part 0", { { true, false }, { false, false }, { true, true } }, 60, 100, { 2 }, nullptr },
        { "wrapped note range, low side", { { true, true } }, 20, 100, { 0 },
          [](Performance& p) { p.fmParts[0].noteLow = 100; p.fmParts[0].noteHigh = 20; } },
        { "wrapped note range, high side", { { true, true } }, 100, 100, { 0 },
          [](Performance& p) { p.fmParts[0].noteLow = 100; p.fmParts[0].noteHigh = 20; } },
        { "wrapped note range, gap", { { true, true } }, 60, 100, {},
          [](Performance& p) { p.fmParts[0].noteLow = 100; p.fmParts[0].noteHigh = 20; } },
        { "note range", { { true, true } }, 73, 100, {},
          [](Performance& p) { p.fmParts[0].noteLow = 40; p.fmParts[0].noteHigh = 72; } },
        { "velocity 64 only, at 64", { { true, true } }, 60, 64, { 0 },
          [](Performance& p) { p.fmParts[0].velLow = 64; p.fmParts[0].velHigh = 64; } },
        { "velocity 64 only, at 65", { { true, true } }, 60, 65, {},
          [](Performance& p) { p.fmParts[0].velLow = 64; p.fmParts[0].velHigh = 64; } },
        { "ninth part is not installed", std::vector<PartSetting>(9, { false, false }), 60, 100, {},
          [](Performance& p) { p.fmParts[8].on = p.fmParts[8].keyboard = true; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Performance perf;
        for (const auto& s : c.parts)
        {
            // Each part starts as a sine part; only on and keyboard differ before the case's edit
            // runs.
            FmPart p = sinePart();
            p.on = s.on;
            p.keyboard = s.keyboard;
            perf.fmParts.push_back(p);
        }
        if (c.edit)
            c.edit(perf);
        FmxEngine e;
        e.prepare(48000.0);
        e.setPerformance(&perf);
        e.noteOn(c.key, c.velocity);
        EXPECT_EQ(soundingParts(e), c.sounding);
    }
}

TEST(FmxEngine, NotesThatAreIgnoredOrReleased)
{
    const Performance perf = performanceOf({ sinePart() });
    FmxEngine e;
    e.prepare(48000.0);

    // With no performance installed, a note neither sounds nor marks its key as held.
    e.noteOn(60, 100); // no parts yet
    EXPECT_EQ(e.activeVoices(), 0);
    EXPECT_FALSE(e.held[60]);

    e.setPerformance(&perf);
    // Keys outside 0..127 are ignored on both note-on and note-off.
    e.noteOn(128, 100);
    e.noteOn(-1, 100);
    e.noteOff(128);
    EXPECT_EQ(e.activeVoices(), 0);

    e.noteOn(60, 100);
    ASSERT_EQ(e.activeVoices(), 1);
    EXPECT_TRUE(e.held[60]);
    // Velocity 0 is a note-off. It releases the voice, clears held, and moves every operator to
    // stage 3.
    e.noteOn(60, 0);
    EXPECT_TRUE(e.voices[0].released);
    EXPECT_FALSE(e.held[60]);
    for (const auto& op : e.voices[0].ops)
        EXPECT_EQ(op.stage, 3);

    // A new performance or a new rate silences at once.
    e.noteOn(62, 100);
    // Installing a performance again, even the same one, drops every voice at once; prepare does
    // the same and also clears held.
    e.setPerformance(&perf);
    EXPECT_EQ(e.activeVoices(), 0);
    e.noteOn(62, 100);
    e.prepare(44100.0);
    EXPECT_EQ(e.activeVoices(), 0);
    EXPECT_FALSE(e.held[62]);
}

TEST(FmxEngine, VoiceReuseAndStealing)
{
    for (bool reset : { false, true })
    {
        SCOPED_TRACE(reset ? "key-on reset" : "free-running phase");
        FmPart part = sinePart();
        part.ops[0].keyOnReset = reset;
        const Performance perf = performanceOf({ part });
        FmxEngine e;
        e.prepare(48000.0);
        e.setPerformance(&perf);
        e.noteOn(60, 100);
        // 100 samples move the phase off zero; otherwise a reset phase and a free-running phase
        // would look the same.
        render(e, 100);
        const uint32_t phase = e.voices[0].ops[0].phase;
        ASSERT_NE(phase, 0u);
        e.noteOff(60);
        // Restriking a released key reuses its voice in place: same index, new velocity, no longer
        // released.
        e.noteOn(60, 90);
        EXPECT_EQ(e.activeVoices(), 1);
        EXPECT_EQ(voiceOf(e, 60), 0);
        EXPECT_FALSE(e.voices[0].released);
        EXPECT_EQ(e.voices[0].velocity, 90);
        EXPECT_EQ(e.voices[0].ops[0].phase, reset ? 0u : phase);
    }

    const Performance perf = performanceOf({ sinePart() });
    FmxEngine e;
    e.prepare(48000.0);
    e.setPerformance(&perf);
    // 32 notes on keys 40..71 fill the pool; key 40 sits in voice 0 and key 45 in voice 5.
    for (int k = 0; k < 32; ++k)
        e.noteOn(40 + k, 100);
    ASSERT_EQ(e.activeVoices(), 32);
    // All held: the 33rd note takes the oldest voice.
    e.noteOn(100, 100);
    EXPECT_EQ(voiceOf(e, 40), -1);
    EXPECT_EQ(voiceOf(e, 100), 0);
    // With released voices about, the oldest released one goes first.
    e.noteOff(50);
    e.noteOff(45);
    // Key 50 was released first, but key 45 is stolen. Age counts from note-on (voice 5 before
    // voice 10), not from release, so the result is voice 5.
    e.noteOn(101, 100);
    EXPECT_EQ(voiceOf(e, 45), -1);
    EXPECT_NE(voiceOf(e, 50), -1);
    EXPECT_EQ(voiceOf(e, 101), 5);
    EXPECT_EQ(e.activeVoices(), 32);
}

// A voice that a new note takes from another note is not cut: its sound fades out over 3 ms
// beside the 32 voices, which stay 32. Against an engine where that voice was cut, the output
// differs only by the fading sound.
TEST(FmxEngine, ATakenOverVoiceFadesOutInsteadOfBeingCut)
{
    const Performance perf = performanceOf({ sinePart() });
    auto playFull = [&](FmxEngine& e) {
        e.prepare(48000.0);
        e.setPerformance(&perf);
        for (int k = 0; k < 32; ++k)
            e.noteOn(40 + k, 100);
        render(e, 1000);
    };
    FmxEngine fading, cut;
    playFull(fading);
    playFull(cut);
    // Clearing active by hand frees that voice, so the cut engine's new note takes it without any
    // fade. The only sound that remains different is the fading voice.
    cut.voices[size_t(voiceOf(cut, 40))].active = false; // the old way: the sound stops dead
    fading.noteOn(100, 100);
    cut.noteOn(100, 100);
    EXPECT_EQ(fading.activeVoices(), 32);

    const Output a = render(fading, 960);
    const Output b = render(cut, 960);
    EXPECT_EQ(fading.activeVoices(), 32);
    // 3 ms is 144 samples; from 320 on the fade has ended whatever the control grid.
    double early = 0.0, late = 0.0;
    // The first 48 samples (1 ms) must differ, and every sample from 320 on must match exactly.
    for (size_t i = 0; i < 960; ++i)
    {
        const double difference = std::fabs(a.left[i] - b.left[i]);
        if (i < 48)
            early = std::max(early, difference);
        else if (i >= 320)
            late = std::max(late, difference);
    }
    EXPECT_GT(early, 1e-3) << "the old note still sounds at first";
    EXPECT_EQ(late, 0.0) << "and is gone after its fade";
}

TEST(FmxEngine, SustainPedalAndAllNotesOff)
{
    const Performance perf = performanceOf({ sinePart() });
    FmxEngine e;
    e.prepare(48000.0);
    e.setPerformance(&perf);
    e.noteOn(60, 100);
    e.noteOn(64, 100);
    e.setSustain(true);
    e.noteOff(60);
    // With the pedal down, note-off marks the voice as sustained instead of releasing it.
    EXPECT_TRUE(e.voices[0].sustained);
    EXPECT_FALSE(e.voices[0].released);
    e.setSustain(false);
    // Lifting the pedal releases only sustained voices; key 64 is still held and keeps playing.
    EXPECT_TRUE(e.voices[0].released);
    EXPECT_FALSE(e.voices[0].sustained);
    EXPECT_FALSE(e.voices[1].released);

    e.setSustain(true);
    // allNotesOff(false) also lifts the pedal and releases the voices, but they stay active to
    // finish their release. allNotesOff(true) removes them at once.
    e.allNotesOff(false);
    EXPECT_FALSE(e.sustain);
    EXPECT_TRUE(e.voices[1].released);
    EXPECT_EQ(e.activeVoices(), 2);
    e.allNotesOff(true);
    EXPECT_EQ(e.activeVoices(), 0);
}

TEST(FmxEngine, ReleasedVoicesEndOnceTheirCarriersRestAtTheFloor)
{
    FmPart part = stackPart();
    part.ops[0].outputLevel = 99; // also a carrier in row 0
    part.algorithm = 8;
    for (auto& op : part.ops)
        op.time4 = 60;
    const Performance perf = performanceOf({ part });
    for (double rate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        FmxEngine e;
        e.prepare(rate);
        e.setPerformance(&perf);
        e.noteOn(60, 127);
        const Output held = render(e, int(rate * 0.3));
        EXPECT_GT(rms(held.left), 1e-3);
        e.noteOff(60);
        // A release time of 60 crosses the range in about 7 s; the voice ends soon after.
        int blocks = 0;
        // At most 30 seconds of 64-sample blocks; at 44100 Hz that is 20671 blocks, so a voice
        // that never ends fails without hanging.
        while (e.activeVoices() > 0 && blocks < int(rate * 30 / 64))
        {
            render(e, 64);
            ++blocks;
        }
        EXPECT_EQ(e.activeVoices(), 0);
        // The voice must not end early: more than 2 seconds of release have to pass.
        EXPECT_GT(blocks * 64 / rate, 2.0);
        const Output after = render(e, 4096);
        // Once the voice has ended it adds nothing; both channels are exactly zero.
        EXPECT_EQ(rms(after.left) + rms(after.right), 0.0);
    }

    // A release level above zero keeps the voice sounding after note-off.
    FmPart sustaining = sinePart();
    // With release level 90, the operator rests above the floor after note-off, so the voice is
    // still active after 3 seconds.
    sustaining.ops[0].level4 = 90;
    const Performance keeps = performanceOf({ sustaining });
    FmxEngine e;
    e.prepare(48000.0);
    e.setPerformance(&keeps);
    e.noteOn(60, 100);
    render(e, 4800);
    e.noteOff(60);
    render(e, 48000 * 3);
    EXPECT_EQ(e.activeVoices(), 1);
    EXPECT_GT(rms(render(e, 4800).left), 1e-3);
}

TEST(FmxEngine, UserOffsets)
{
    FmPart part = stackPart();
    part.ops[6].outputLevel = 90; // a modulator of row 65
    part.ops[7].outputLevel = 90; // its carrier
    part.ops[7].time1 = 10;
    part.ops[7].time4 = 80;
    const Performance perf = performanceOf({ part });
    // Each call builds its own engine and returns a copy of voice 0, taken right after note-on.
    auto start = [&](float bright, float attack, float release) {
        FmxEngine e;
        e.prepare(48000.0);
        e.bright = bright;
        e.attack = attack;
        e.release = release;
        e.setPerformance(&perf);
        e.noteOn(60, 100);
        return e.voices[0];
    };
    const auto plain = start(0.0f, 0.0f, 0.0f);
    const auto bright = start(1.0f, 0.0f, 0.0f);
    // Bright raises only the modulator (op 6); the carrier's level is unchanged.
    EXPECT_EQ(bright.ops[6].outLevel, 127 * 32); // 90 + 24 is held at 99
    EXPECT_EQ(bright.ops[7].outLevel, plain.ops[7].outLevel);
    EXPECT_EQ(start(-1.0f, 0.0f, 0.0f).ops[6].outLevel, 92 * 32); // 66 plays as 64 + 28

    // Segment increments follow 1 / 2^((T - 43.1) / 6.08) seconds.
    const auto quick = start(0.0f, -1.0f, 1.0f);
    EXPECT_NEAR(quick.ops[7].coef[0] / plain.ops[7].coef[0], std::exp2(10.0 / 6.08), 1e-9); // 10 -> 0, not below
    EXPECT_NEAR(plain.ops[7].coef[3] / quick.ops[7].coef[3], std::exp2(19.0 / 6.08), 1e-9); // 80 -> 99, not above
    // Attack +1 takes 10 to 40 and release -1 takes 80 to 50, so both ratios are 2^(30 / 6.08).
    const auto slow = start(0.0f, 1.0f, -1.0f);
    EXPECT_NEAR(plain.ops[7].coef[0] / slow.ops[7].coef[0], std::exp2(30.0 / 6.08), 1e-9);
    EXPECT_NEAR(slow.ops[7].coef[3] / plain.ops[7].coef[3], std::exp2(30.0 / 6.08), 1e-9);
}

TEST(FmxEngine, SpectralForms)
{
    // The shared sine and form tables are built before any formTable lookup.
    FmxEngine::buildTables();
    // Form 0 and anything outside 1..6 play the sine.
    for (int form : { 0, 7, -1, 255 })
        EXPECT_EQ(sv::fmx::formTable(form, 3, 0), nullptr) << form;

    const float* sine = sv::fmx::sineTable();
    const float* pure = sv::fmx::formTable(1, 0, 0);
    ASSERT_NE(pure, nullptr);
    // Tables hold kTableSize + 1 points, so this loop also checks the extra last point that
    // interpolation reads at index i + 1.
    for (int k = 0; k <= sv::fmx::kTableSize; ++k)
    {
        ASSERT_NEAR(pure[k], std::sin(2.0 * std::numbers::pi * k / sv::fmx::kTableSize), 1e-6) << k;
        ASSERT_NEAR(sine[k], pure[k], 1e-6) << k;
    }

    for (int form = 1; form <= 6; ++form)
        for (int skirt = 0; skirt < 8; ++skirt)
        {
            SCOPED_TRACE("form " + std::to_string(form) + " skirt " + std::to_string(skirt));
            const float* t = sv::fmx::formTable(form, skirt, 20);
            ASSERT_NE(t, nullptr);
            float peak = 0.0f;
            for (int k = 0; k < sv::fmx::kTableSize; ++k)
                peak = std::max(peak, std::fabs(t[k]));
            // Every form table is scaled so that its peak magnitude is 1, and its extra point
            // repeats point 0.
            EXPECT_NEAR(peak, 1.0f, 1e-6f);
            EXPECT_EQ(t[sv::fmx::kTableSize], t[0]);
            // Forms 3 and 4 carry odd harmonics only: every even one is below 1e-5, and the odd
            // ones add up to more than 0.5.
            if (form == 3 || form == 4)
            {
                double odd = 0.0;
                for (int h = 1; h < 40; ++h)
                {
                    if (h % 2 == 0)
                    {
                        EXPECT_LT(harmonic(t, h), 1e-5) << "harmonic " << h;
                    }
                    else
                    {
                        odd += harmonic(t, h);
                    }
                }
                EXPECT_GT(odd, 0.5);
                EXPECT_GT(harmonic(t, 3), 1e-3); // every width of these forms is wider than a sine
            }
            if (form >= 5)
            {
                // The resonant forms centre their spectrum on harmonic resonance + 1.
                int strongest = 1;
                for (int h = 1; h < 60; ++h)
                    if (harmonic(t, h) > harmonic(t, strongest))
                        strongest = h;
                // With resonance 20, the strongest of harmonics 1..59 must be harmonic 21.
                EXPECT_EQ(strongest, 21);
            }
        }
    EXPECT_GT(harmonic(sv::fmx::formTable(2, 7, 0), 2), 1e-2); // form 2 keeps even harmonics

    // Out-of-range width steps and centres share the tables of their limits.
    EXPECT_EQ(sv::fmx::formTable(2, 12, 0), sv::fmx::formTable(2, 7, 0));
    EXPECT_EQ(sv::fmx::formTable(5, -3, 140), sv::fmx::formTable(5, 0, 99));
    EXPECT_EQ(sv::fmx::formTable(3, 2, 50), sv::fmx::formTable(3, 2, 0));

    // An installed part points at the shared tables.
    FmPart part = sinePart();
    part.ops[2].form = 4;
    part.ops[2].skirt = 5;
    const Performance perf = performanceOf({ part });
    // Tables are prepared for the performance before installing it; the engine here is never
    // prepared with a rate.
    FmxEngine::prepareTables(perf);
    FmxEngine e;
    e.setPerformance(&perf);
    // A sine operator's entry is null; the render loop then reads the shared sine table.
    EXPECT_EQ(e.parts[0].forms[0], nullptr);
    EXPECT_EQ(e.parts[0].forms[2], sv::fmx::formTable(4, 5, 0));
}

TEST(FmxEngine, FormCacheIsSharedAcrossThreads)
{
    // Forms not used elsewhere in the tests, so that the threads build them together.
    Performance perf;
    for (int resonance = 60; resonance < 68; ++resonance)
    {
        FmPart p = stackPart();
        for (int n = 0; n < 8; ++n)
        {
            // Forms 5 and 6 alternate with skirts 0..7 and resonances 60..67, so each of the 64
            // tables is new to this test run.
            p.ops[size_t(n)].form = 5 + n % 2;
            p.ops[size_t(n)].skirt = n;
            p.ops[size_t(n)].resonance = resonance;
        }
        perf.fmParts.push_back(p);
    }
    constexpr int kThreads = 4;
    std::vector<std::array<const float*, 8>> seen(kThreads);
    std::vector<float> level(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Only the even threads prepare tables first. The odd ones reach the forms through
            // setPerformance alone, so both paths must yield the same shared pointers.
            if (t % 2 == 0)
                FmxEngine::prepareTables(perf);
            FmxEngine e;
            e.prepare(48000.0);
            e.setPerformance(&perf);
            // Part 7, the one with resonance 67, is compared by pointer across threads.
            seen[size_t(t)] = e.parts[7].forms;
            e.noteOn(60, 100);
            level[size_t(t)] = float(rms(render(e, 2048).left));
        });
    for (auto& th : threads)
        th.join();
    for (int t = 1; t < kThreads; ++t)
    {
        EXPECT_EQ(seen[size_t(t)], seen[0]);
        // Equal pointers and bit-identical levels show that every thread played the same tables.
        EXPECT_EQ(level[size_t(t)], level[0]);
    }
    EXPECT_GT(level[0], 0.0f);
}

TEST(FmxEngine, AnySplitOfAPassageRendersTheSame)
{
    FmPart a = stackPart();
    a.algorithm = 20;
    a.feedback = 7;
    // This part drives the LFO, pitch envelope, hold, feedback and form paths at once, so all of
    // them must hold up when a render call is split.
    a.lfoWave = 5; // sample and hold draws from the engine's generator
    a.lfoSpeed = 80;
    a.lfoPitchDepth = 30;
    a.lfoAmpDepth = 50;
    for (auto& op : a.ops)
    {
        op.pitchModSens = 3;
        op.ampModSens = 2;
        op.holdTime = 25;
        op.pegInitLevel = 30;
        op.pegAttackTime = 40;
        op.pegDecayTime = 50;
        op.timeScaling = 5;
        op.form = 4;
        op.skirt = 2;
    }
    FmPart b = sinePart();
    b.lfoWave = 0;
    b.lfoNoteSync = 1;
    b.lfoDelay = 30;
    b.lfoPitchDepth = 60;
    b.pan = 10;
    b.ops[0].pitchModSens = 6;
    // Both parts are keyboard parts, so every event sounds on both.
    a.keyboard = b.keyboard = true;
    const Performance perf = performanceOf({ a, b });
    FmxEngine::prepareTables(perf);

    struct Event
    {
        int at, key, velocity;
    };
    // Velocity 0 marks a note-off. Key 64 goes off at 4100 and on again at 4101, so a restrike
    // falls one sample after a release.
    const std::vector<Event> events = { { 0, 60, 100 },    { 37, 64, 80 },   { 500, 67, 127 }, { 1999, 60, 0 },
                                        { 2000, 72, 50 },  { 4100, 64, 0 },  { 4101, 64, 90 }, { 6000, 67, 0 },
                                        { 6001, 72, 0 },   { 9000, 64, 0 } };
    constexpr int kLength = 12000;

    // With a null splitter, each stretch between events is rendered in one call.
    auto run = [&](std::mt19937* splitter) {
        FmxEngine e;
        e.prepare(48000.0);
        e.setPerformance(&perf);
        e.modWheel = 0.3f;
        Output out { std::vector<float>(kLength), std::vector<float>(kLength) };
        int pos = 0;
        auto renderTo = [&](int end) {
            while (pos < end)
            {
                int n = end - pos;
                if (splitter != nullptr)
                    n = std::min(n, 1 + int((*splitter)() % 150));
                e.render(out.left.data() + pos, out.right.data() + pos, n);
                pos += n;
            }
        };
        for (const auto& ev : events)
        {
            renderTo(ev.at);
            e.noteOn(ev.key, ev.velocity);
        }
        renderTo(kLength);
        return out;
    };
    const Output whole = run(nullptr);
    EXPECT_GT(rms(whole.left), 1e-3);
    for (unsigned seed : { 1u, 2u, 3u })
    {
        std::mt19937 splitter(seed);
        const Output split = run(&splitter);
        ASSERT_EQ(split.left, whole.left) << "seed " << seed;
        ASSERT_EQ(split.right, whole.right) << "seed " << seed;
    }
}

TEST(FmxEngine, NotesAndRenderingDoNotAllocate)
{
    const Performance perf = performanceOf({ stackPart(), sinePart() });
    FmxEngine::prepareTables(perf);
    FmxEngine e;
    e.prepare(48000.0);
    e.setPerformance(&perf);
    std::vector<float> left(512), right(512);
    // Tables, buffers and the performance are set up before the counter, so only note, pedal and
    // render calls fall inside its window.
    sv::test::AllocationCounter counter;
    // 40 notes on a 32-voice pool, so voice stealing and fading take-overs also run without
    // allocating.
    for (int k = 0; k < 40; ++k)
    {
        e.noteOn(30 + k, 100);
        e.render(left.data(), right.data(), 512);
    }
    e.setSustain(true);
    for (int k = 0; k < 40; ++k)
        e.noteOff(30 + k);
    e.setSustain(false);
    e.render(left.data(), right.data(), 512);
    e.allNotesOff(false);
    e.allNotesOff(true);
    EXPECT_EQ(counter.count(), 0u);
}

TEST(FmxEngine, ExtremeSettingsStayFinite)
{
    FmPart p;
    // Algorithm 1000 and the many 255 values lie outside their normal ranges; the engine must
    // clamp or tolerate them.
    p.algorithm = 1000;
    p.feedback = 99;
    p.lfoWave = 3;
    p.lfoSpeed = 255;
    p.lfoDelay = 255;
    p.lfoPitchDepth = 255;
    p.lfoAmpDepth = 255;
    p.volume = 255;
    p.pan = 255;
    p.noteShift = 100;
    p.bendUp = 191;
    for (auto& op : p.ops)
    {
        op.fixed = &op == &p.ops[3];
        op.coarse = 255;
        op.fine = 255;
        op.detune = 255;
        op.fixedNoteScale = 255;
        op.form = 255;
        op.skirt = 255;
        op.pegInitLevel = 255;
        op.pegAttackLevel = 0;
        op.pegAttackTime = 255;
        op.holdTime = 255;
        op.time1 = 255;
        op.time2 = 255;
        op.level1 = op.level2 = op.level3 = op.level4 = 255;
        op.timeScaling = 255;
        op.outputLevel = 255;
        op.breakPoint = 255;
        op.leftDepth = op.rightDepth = 255;
        op.leftCurve = 2;
        op.velocitySens = 255;
        op.pitchModSens = 255;
        op.ampModSens = 255;
    }
    const Performance perf = performanceOf({ p });
    FmxEngine e;
    e.prepare(44100.0);
    e.bright = 1.0f;
    e.attack = -1.0f;
    e.pitchBend = 1.0f;
    e.modWheel = 1.0f;
    e.setPerformance(&perf);
    for (int k : { 0, 60, 127 })
        e.noteOn(k, 127);
    const Output o = render(e, 44100);
    for (size_t i = 0; i < o.left.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(o.left[i]) && std::isfinite(o.right[i])) << i;
        ASSERT_LT(std::fabs(o.left[i]), 10.0f) << i;
        // Each sample is either exactly 0 or larger than 1e-30 in magnitude, so no tiny,
        // near-denormal values leak into the output.
        ASSERT_TRUE(o.left[i] == 0.0f || std::fabs(o.left[i]) > 1e-30f) << i;
    }
}

TEST(FmxEngine, LfoRates)
{
    const struct
    {
        int speed;
        double hz;
    } cases[] = { { 0, 0.0626 }, { 35, 5.3126 }, { 60, 9.0626 }, { 61, 9.06 * 1.0432 }, { 99, 47.1 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.speed);
        FmPart p = sinePart();
        p.lfoSpeed = c.speed;
        p.lfoNoteSync = 1;
        const Performance perf = performanceOf({ p });
        FmxEngine e;
        e.prepare(48000.0);
        e.setPerformance(&perf);
        e.noteOn(60, 100);
        // The note-on control step advances the LFO once from phase 0.
        const double hz = e.voices[0].lfoPhase / kTwo32 * 48000.0 / 64.0;
        EXPECT_NEAR(hz, c.hz, c.hz * 2e-3);
    }
}

namespace
{
/** The render loop as plainly stated: every voice, sample by sample, its operators in index
    order. The engine runs operators over whole stretches instead; both must agree exactly. */
void referenceRender(FmxEngine& e, float* left, float* right, int n)
{
    for (auto& v : e.voices)
    {
        if (!v.active)
            continue;
        const auto& p = e.parts[size_t(v.part)];
        // Each row is a list of bit masks. row[j] bit k means operator k modulates operator j,
        // row[8] marks the carriers, row[9] is the feedback source and row[10] the feedback
        // target. Algorithms outside 0..87 clamp to the nearest end.
        const auto& row = sv::fmx::kAlgorithms[size_t(std::clamp(p.algorithm, 0, 87))];
        // The 0.04 scale, the engine gain, pan and volume combine into one gain per channel and
        // voice.
        const float gl = v.panLeft * v.volumeGain * 0.04f * e.gain;
        const float gr = v.panRight * v.volumeGain * 0.04f * e.gain;
        for (int s = 0; s < n; ++s)
        {
            float c = 0.0f;
            for (int j = 0; j < 8; ++j)
            {
                auto& op = v.ops[size_t(j)];
                float m = 0.0f;
                for (int k = 0; k < 8; ++k)
                    if ((row[size_t(j)] >> k) & 1)
                        m += v.ops[size_t(k)].out;
                if (row[10] == j && p.feedback > 0)
                {
                    const auto& src = v.ops[row[9]];
                    // Feedback adds the source's last two outputs, scaled by 2^(feedback - 9);
                    // feedback 7 scales by 0.25.
                    m += (src.out + src.prevOut) * std::exp2(float(p.feedback - 9));
                }
                // Modulation counts in cycles; times 2^32 it becomes a phase offset that wraps in
                // uint32_t.
                const uint32_t g = op.phase + uint32_t(int64_t(m * 4294967296.0f));
                const float* t = p.forms[size_t(j)] != nullptr ? p.forms[size_t(j)] : sv::fmx::sineTable();
                // The top 10 bits pick the table point, and the low 22 bits, over 2^22, give the
                // interpolation fraction toward point i + 1.
                const uint32_t i = g >> 22;
                const float frac = float(g & 0x3FFFFF) / 4194304.0f;
                const float value = (t[i] + (t[i + 1] - t[i]) * frac) * op.amp;
                op.phase += op.phaseInc;
                // Amplitude ramps linearly by ampStep each sample and never drops below zero.
                op.amp = std::max(0.0f, op.amp + op.ampStep);
                op.prevOut = op.out;
                op.out = value;
                if ((row[8] >> j) & 1)
                    c += value;
            }
            left[s] += c * gl;
            right[s] += c * gr;
        }
    }
}
} // namespace

TEST(FmxEngine, EveryAlgorithmRendersAsOperatorsInIndexOrder)
{
    for (int algorithm = 0; algorithm < 88; ++algorithm)
    {
        SCOPED_TRACE("algorithm " + std::to_string(algorithm));
        FmPart a = stackPart();
        a.algorithm = algorithm;
        // Feedback cycles through 1..7, and the forms through 0..6 (sine included), so every
        // algorithm meets several settings.
        a.feedback = 1 + algorithm % 7;
        for (int n = 0; n < 8; ++n)
        {
            a.ops[size_t(n)].outputLevel = 75 + 3 * n;
            a.ops[size_t(n)].coarse = 1 + n % 3;
            a.ops[size_t(n)].form = (n + algorithm) % 7;
        }
        // Part b differs in pan, volume and detune, so both channel gains and pitch paths are
        // compared.
        FmPart b = a;
        b.pan = 100;
        b.volume = 80;
        b.ops[0].detune = 20;
        a.keyboard = b.keyboard = true;
        const Performance perf = performanceOf({ a, b });
        FmxEngine e;
        e.prepare(48000.0);
        e.gain = 0.8f;
        e.setPerformance(&perf);
        e.noteOn(60, 100);
        e.noteOn(67, 70);
        // The reference starts from the same notes and runs the same control steps; the held
        // voices all stay active, so each block starts with a control step of every voice.
        FmxEngine ref = e;
        for (int block = 0; block < 6; ++block)
        {
            for (auto& v : ref.voices)
                if (v.active)
                    ref.controlUpdate(v);
            Output expected { std::vector<float>(64), std::vector<float>(64) };
            referenceRender(ref, expected.left.data(), expected.right.data(), 64);
            const Output got = render(e, 64);
            // Two keyboard parts times two notes give four voices; none ends within six blocks.
            ASSERT_EQ(e.activeVoices(), 4);
            ASSERT_EQ(got.left, expected.left) << "block " << block;
            ASSERT_EQ(got.right, expected.right) << "block " << block;
        }
        EXPECT_GT(rms(render(e, 64).left), 1e-4);
    }
}
