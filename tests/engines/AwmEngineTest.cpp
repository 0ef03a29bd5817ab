/*
 * Tests for the AWM sample engine, which turns a performance's parts, elements and keybank zones
 * into voices and renders them to stereo float buffers. Small helpers build keybanks, elements,
 * parts and test waves in memory. A Rig owns a Performance, its SampleSet and an engine prepared
 * at a rate, and hands the first two to the engine through setPerformance. The order is: construct
 * the Rig, add waves and parts, install, then send notes and render; edits to the performance only
 * reach the engine through another install. The render helper feeds the engine in blocks and fails
 * on the first non-finite or subnormal sample, and each test compares output, voice state or zone
 * fields against values worked out from its settings.
 */
#include "engines/AwmEngine.h"
#include "formats/ysfc/AwmSamples.h"
#include "tests/fixtures/YsfcWriter.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <vector>

namespace
{
using sv::awm::AwmEngine;
using sv::awm::SampleSet;
using namespace sv::ysfc;

constexpr double kPi = 3.14159265358979323846;
/// Output of one unit of recorded sample at full level, volume 100, velocity 127, centre pan.
constexpr double kUnit = 0.1 * 0.70710678118654752 / 32768.0;

// A full-level, play-once zone rooted at middle C: level 255 maps to unity gain, root 60 makes
// noteOn(60) play at the recorded pitch, and loop mode 1 never loops. sampleCount is left for
// Rig::addWave to fill from the PCM length.
Keybank zoneBank(int rate = 48000)
{
    Keybank k;
    k.level = 255;
    k.rootKey = 60;
    k.sampleRate = rate;
    k.loopMode = 1;
    return k;
}

// Loop mode 0 only loops when 0 <= loopStart < loopEnd <= last sample index, as LoopFlagOfAZone
// checks; the end is inclusive, so (1000, 1999) repeats 1000 samples.
Keybank loopedBank(int loopStart, int loopEnd, int rate = 48000)
{
    Keybank k = zoneBank(rate);
    k.loopMode = 0;
    k.loopStart = loopStart;
    k.loopEnd = loopEnd;
    return k;
}

// waveBank 1 is needed for the element to be kept: the same element with waveBank 0 is dropped at
// install. wave is a number returned by Rig::addWave.
AwmElement element(int wave)
{
    AwmElement e;
    e.on = true;
    e.waveBank = 1;
    e.wave = wave;
    return e;
}

// Every other part setting keeps its default, so the part is on and open across all notes and
// velocities.
AwmPart part(std::vector<AwmElement> elements)
{
    AwmPart p;
    p.elements = std::move(elements);
    return p;
}

// On a flat wave every output sample is just the gain chain times the value, which is how most
// level tests read gain directly.
std::vector<int16_t> constant(int n, int16_t value) { return std::vector<int16_t>(size_t(n), value); }

// Each sample equals its index, so the output reveals which sample position is playing; values
// past 32767 would wrap, and the tests stay at 3000.
std::vector<int16_t> ramp(int n)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = int16_t(i);
    return v;
}

/** A sine of `hz` at 48 kHz over one second: a whole number of cycles, so it loops cleanly. */
std::vector<int16_t> sine(double hz, int n = 48000, double amplitude = 16000.0)
{
    // lround before the int16_t cast rounds to the nearest step; at the default amplitude of 16000
    // the peak stays well inside the 16-bit range.
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = int16_t(std::lround(amplitude * std::sin(2.0 * kPi * hz * i / 48000.0)));
    return v;
}

/** A performance, its samples and an engine playing them. */
struct Rig
{
    Performance perf;
    SampleSet set;
    AwmEngine engine;

    // The engine is prepared before anything is installed, so zones are built against the rate
    // chosen here.
    explicit Rig(double rate = 48000.0) { engine.prepare(rate); }
    // Copying is blocked because install gives the engine the addresses of perf and set, and the
    // zones point into set's PCM blocks; a copy would hand its engine another rig's data.
    Rig(const Rig&) = delete;

    // Numbers waves 1, 2, 3 in the order added by taking the map size plus one, so element(1)
    // refers to the first wave. Each keybank's sampleCount is overwritten with its PCM length;
    // banks beyond the PCM blocks keep their own count.
    int addWave(std::vector<Keybank> banks, std::vector<std::vector<int16_t>> pcm)
    {
        const int n = int(set.waves.size()) + 1;
        for (size_t j = 0; j < banks.size() && j < pcm.size(); ++j)
            banks[j].sampleCount = int(pcm[j].size());
        set.waves[n] = SampleSet::Wave { std::move(banks), std::move(pcm) };
        return n;
    }
    int addWave(const Keybank& bank, std::vector<int16_t> pcm)
    {
        std::vector<std::vector<int16_t>> blocks;
        blocks.push_back(std::move(pcm));
        return addWave(std::vector<Keybank> { bank }, std::move(blocks));
    }

    /** One part with one element playing one zone. */
    AwmElement& single(const Keybank& bank, std::vector<int16_t> pcm)
    {
        const int n = addWave(bank, std::move(pcm));
        perf.awmParts.push_back(part({ element(n) }));
        return perf.awmParts.back().elements.back();
    }

    // The engine rebuilds its parts from perf and set on each call, which is why tests that change
    // element settings call install again.
    void install() { engine.setPerformance(&perf, &set); }
};

struct Output
{
    std::vector<float> left, right;
};

// Blocks are at most `block` frames, with a shorter final block; 300 frames in blocks of 64 run as
// 64, 64, 64, 64 and 44.
Output render(AwmEngine& engine, int frames, int block = 256)
{
    Output out { std::vector<float>(size_t(frames)), std::vector<float>(size_t(frames)) };
    for (int done = 0; done < frames; done += block)
        engine.render(out.left.data() + done, out.right.data() + done, std::min(block, frames - done));
    // Only the first bad sample is reported, so a broken voice produces one failure instead of
    // thousands; subnormals count as bad along with NaN and infinity.
    for (int i = 0; i < frames; ++i)
    {
        const float l = out.left[size_t(i)], r = out.right[size_t(i)];
        if (!std::isfinite(l) || !std::isfinite(r) || std::fpclassify(l) == FP_SUBNORMAL
            || std::fpclassify(r) == FP_SUBNORMAL)
        {
            ADD_FAILURE() << "bad sample at " << i << ": " << l << ", " << r;
            break;
        }
    }
    return out;
}

// The range is half-open and must hold at least one sample, or the division is by zero.
double rms(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(to - from));
}

// The default end of SIZE_MAX is cut to the buffer length, so peak(x, from) covers the rest of the
// buffer; an empty range gives 0.
double peak(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX)
{
    double p = 0.0;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        p = std::max(p, double(std::fabs(x[i])));
    return p;
}

/** Frequency from rising zero crossings over the buffer. */
double pitchHz(const std::vector<float>& x, double rate)
{
    // The frequency is the number of whole cycles between the first and last rising crossing over
    // the time they span: crossings at 100, 200 and 300 at 48 kHz give 2 * 48000 / 200 = 480 Hz.
    // Fewer than two crossings give 0.
    int first = -1, last = -1, count = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            if (first < 0)
                first = int(i);
            last = int(i);
            ++count;
        }
    return count < 2 ? 0.0 : (count - 1) * rate / (last - first);
}

// One entry per active voice, sorted so the result does not depend on which voice slots the engine
// chose; a part with two elements appears twice.
std::vector<int> voiceParts(const AwmEngine& engine)
{
    std::vector<int> parts;
    for (const auto& v : engine.voices)
        if (v.active)
            parts.push_back(v.part);
    std::sort(parts.begin(), parts.end());
    return parts;
}
} // namespace

// Checks the defaults of a new engine, that invalid rates fall back to 48 kHz, and that prepare on
// a running engine drops voices, pedal and held keys but keeps the installed parts.
TEST(AwmEngine, ConstructionAndPrepare)
{
    AwmEngine engine;
    EXPECT_TRUE(engine.parts.empty());
    EXPECT_EQ(engine.activeVoices(), 0);
    EXPECT_EQ(engine.sampleRate, 48000.0);
    EXPECT_EQ(engine.gain, 1.0f);
    EXPECT_EQ(engine.tune, 0.0f);
    EXPECT_EQ(engine.pitchBend, 0.0f);
    EXPECT_FALSE(engine.sustain);

    // Each invalid rate comes straight after a valid 96 kHz prepare, which shows the engine falls
    // back to 48000 instead of keeping the previous rate.
    for (double rate : { 0.0, -44100.0, std::nan("") })
    {
        engine.prepare(96000.0);
        engine.prepare(rate);
        EXPECT_EQ(engine.sampleRate, 48000.0) << rate;
    }

    Rig rig;
    rig.single(zoneBank(), constant(48000, 1000));
    rig.install();
    rig.engine.setSustain(true);
    rig.engine.noteOn(60, 100);
    ASSERT_EQ(rig.engine.activeVoices(), 1);
    rig.engine.prepare(44100.0);
    EXPECT_EQ(rig.engine.sampleRate, 44100.0);
    EXPECT_EQ(rig.engine.activeVoices(), 0);
    EXPECT_FALSE(rig.engine.sustain);
    EXPECT_FALSE(rig.engine.held[60]);
    EXPECT_EQ(rig.engine.parts.size(), 1u);
}

TEST(AwmEngine, ZonesTakeTuningLevelPanAndLoopFromTheirKeybanks)
{
    Rig rig;
    // Rate 0 is expected to come out as 44100 in the zone.
    Keybank tuned = zoneBank(0);
    tuned.rootKey = 62;
    tuned.coarse = 66;
    tuned.fine = 72;
    tuned.keyLow = 10;
    tuned.keyHigh = 20;
    tuned.velLow = 30;
    tuned.velHigh = 40;
    Keybank quiet = zoneBank();
    quiet.level = 1;
    quiet.pan = 0;
    Keybank silent = zoneBank();
    silent.level = 0;
    Keybank tooShort = zoneBank();
    // Five keybanks, one of them a single sample long; that one must yield no zone, so the fifth
    // bank becomes zones[3].
    const int n = rig.addWave({ tuned, quiet, silent, tooShort, zoneBank() },
                              { constant(10, 1), constant(10, 1), constant(10, 1), constant(1, 1), constant(10, 1) });
    AwmPart p = part({ element(n) });
    p.pan = 127;
    rig.perf.awmParts.push_back(p);
    rig.install();

    ASSERT_EQ(rig.engine.parts.size(), 1u);
    ASSERT_EQ(rig.engine.parts[0].elements.size(), 1u);
    const auto& zones = rig.engine.parts[0].elements[0].zones;
    ASSERT_EQ(zones.size(), 4u); // the one-sample keybank gives no zone
    // The zone keeps a pointer into the set's PCM block instead of its own copy.
    EXPECT_EQ(zones[0].samples, rig.set.waves.at(n).pcm[0].data());
    EXPECT_EQ(zones[0].count, 10);
    // Keybank coarse 66 is 2 semitones above centre 64 and fine 72 is 8 steps of 1/64 semitone
    // above 64, and both lower the zone's root note: 62 - 2 - 0.125 = 59.875, so the zone plays
    // sharper.
    EXPECT_DOUBLE_EQ(zones[0].rootNote, 62.0 - 2.0 - 8 * 0.015625);
    EXPECT_EQ(zones[0].sampleRate, 44100.0);
    EXPECT_EQ(zones[0].keyLow, 10);
    EXPECT_EQ(zones[0].keyHigh, 20);
    EXPECT_EQ(zones[0].velLow, 30);
    EXPECT_EQ(zones[0].velHigh, 40);
    EXPECT_FLOAT_EQ(zones[0].level, 1.0f);
    // Level falls 0.375 dB per step below 255: level 1 is 254 steps down, 254 * 0.375 = 95.25 dB.
    EXPECT_FLOAT_EQ(zones[1].level, float(std::pow(10.0, -95.25 / 20.0)));
    EXPECT_EQ(zones[2].level, 0.0f);
    EXPECT_EQ(zones[3].samples, rig.set.waves.at(n).pcm[4].data());

    // Part pan hard right: fully right; a keybank pan of 0 brings the sum back to the centre.
    EXPECT_NEAR(zones[0].panLeft, 0.0f, 1e-7f);
    EXPECT_FLOAT_EQ(zones[0].panRight, 1.0f);
    // The part's pan of 127 is 63 right of centre and the keybank's 0 is 64 left, summing to one
    // step left of centre; the equal-power law puts that at an angle of pi/4 less 1/63 of pi/4.
    EXPECT_FLOAT_EQ(zones[1].panLeft, float(std::cos(kPi / 4.0 - kPi / 4.0 * (1.0 / 63.0))));
    EXPECT_FLOAT_EQ(zones[1].panRight, float(std::sin(kPi / 4.0 - kPi / 4.0 * (1.0 / 63.0))));

    // Far past the left edge: fully left.
    rig.perf.awmParts[0].pan = 0;
    rig.perf.awmParts[0].elements[0].pan = 0;
    rig.install();
    EXPECT_FLOAT_EQ(rig.engine.parts[0].elements[0].zones[1].panLeft, 1.0f);
    EXPECT_EQ(rig.engine.parts[0].elements[0].zones[1].panRight, 0.0f);
}

TEST(AwmEngine, LoopFlagOfAZone)
{
    struct Case
    {
        int loopMode, loopStart, loopEnd;
        bool loops;
    };
    // Looping needs a mode other than 1 and 0 <= start < end <= 99 for these 100 samples.
    const Case cases[] = {
        { 0, 10, 99, true },   // ends on the last sample
        { 0, 0, 50, true },
        { 2, 10, 50, true },   // any mode but 1 loops
        { 1, 10, 50, false },  // play once
        { 0, 50, 50, false },  // empty loop
        { 0, 60, 50, false },
        { 0, 10, 100, false }, // past the samples
        { 0, -4, 50, false },  // before them
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.loopMode << " " << c.loopStart << " " << c.loopEnd);
        Rig rig;
        Keybank k = loopedBank(c.loopStart, c.loopEnd);
        k.loopMode = c.loopMode;
        rig.single(k, constant(100, 1));
        rig.install();
        EXPECT_EQ(rig.engine.parts.at(0).elements.at(0).zones.at(0).loop, c.loops);
    }
}

// Dropping happens per element, then per part, and only then is the eight-part limit applied.
TEST(AwmEngine, UnplayableElementsAndEmptyPartsAreDroppedBeforeTheEightPartLimit)
{
    Rig rig;
    const int good = rig.addWave(zoneBank(), constant(100, 1000));
    const int tooShort = rig.addWave(zoneBank(), constant(1, 1000));

    AwmElement off = element(good);
    off.on = false;
    AwmElement memory = element(good);
    memory.waveBank = 0;
    // Part 0 holds nothing playable and is dropped, so nine more parts still give eight.
    rig.perf.awmParts.push_back(part({ off, memory, element(99), element(tooShort) }));
    for (int i = 1; i <= 9; ++i)
    {
        AwmPart p = part({ element(tooShort), element(good) });
        p.name = {'P', char('0' + i)};
        rig.perf.awmParts.push_back(p);
    }
    rig.install();
    ASSERT_EQ(rig.engine.parts.size(), 8u);
    EXPECT_EQ(rig.engine.parts[0].name, "P1");
    EXPECT_EQ(rig.engine.parts[7].name, "P8");
    for (const auto& p : rig.engine.parts)
    {
        // In each kept part only the element on the good wave remains.
        ASSERT_EQ(p.elements.size(), 1u);
        EXPECT_EQ(p.elements[0].wave, good);
    }

    // Nothing installed without a set or a performance: notes are ignored, held flags too.
    for (int which = 0; which < 2; ++which)
    {
        // First a null performance, then a null sample set; either one must leave the engine with
        // no parts, no voices, no held keys and silent output.
        rig.engine.setPerformance(which == 0 ? nullptr : &rig.perf, which == 0 ? &rig.set : nullptr);
        EXPECT_TRUE(rig.engine.parts.empty());
        rig.engine.noteOn(60, 100);
        EXPECT_FALSE(rig.engine.held[60]);
        EXPECT_EQ(rig.engine.activeVoices(), 0);
        const Output out = render(rig.engine, 64);
        EXPECT_EQ(peak(out.left), 0.0);
    }
}

TEST(AwmEngine, PlaysSamplesWrittenToALibraryFile)
{
    // The whole road: fixture file, reader, wave loader, engine. With the recording at the
    // output rate and played at its root, each output sample is one recorded sample, so the
    // loop seam shows exactly: 0..1999, then 1000..1999 again and again.
    sv::test::YsfcWriter w;
    sv::test::YsfcWave wave;
    wave.add(loopedBank(1000, 1999), ramp(3000));
    w.waves.push_back(wave);
    sv::test::YsfcPerformance perf;
    perf.name = "Ramp";
    perf.parts.push_back(sv::test::YsfcPart::samplePart(part({ element(1) })));
    w.performances.push_back(perf);
    const auto bytes = w.bytes();
    std::istringstream in(std::string(bytes.begin(), bytes.end()), std::ios::binary);
    std::string error;
    // The name passed here is the one readLibrary gets for the stream; the error text is only
    // shown if reading fails.
    const auto lib = readLibrary(in, "mem.X8L", error);
    ASSERT_TRUE(lib.has_value()) << error;
    const auto set = sv::awm::loadSamples(in, lib->performances.at(0), lib->waveforms);
    ASSERT_NE(set, nullptr);

    AwmEngine engine;
    engine.prepare(48000.0);
    engine.setPerformance(&lib->performances[0], set.get());
    engine.noteOn(60, 127);
    const Output out = render(engine, 5500, 100);
    for (int t = 0; t < 5500; ++t)
    {
        // Past sample 2000 the position wraps back into the 1000-sample loop: t = 3500 gives 1000
        // + 1500 % 1000 = 1500.
        const int expected = t < 2000 ? t : 1000 + (t - 2000) % 1000;
        ASSERT_NEAR(out.left[size_t(t)] / kUnit, expected, 0.01) << t;
        // Centre pan must give identical channels, not just close ones.
        ASSERT_EQ(out.left[size_t(t)], out.right[size_t(t)]) << t;
    }
    // A looping voice never runs out, so it is still active after 5500 frames.
    EXPECT_EQ(engine.activeVoices(), 1);
}

TEST(AwmEngine, LoopSeamInterpolatesIntoTheLoopStart)
{
    // Half speed: the sample between the loop's last sample and its start is their mean.
    Rig rig;
    std::vector<int16_t> pcm = constant(40, 0);
    // Samples 0..9 are flat at 1000 and from 10 on rise as 100 * i, so the loop runs from 1000 at
    // index 10 to 2900 at index 29.
    for (int i = 0; i < 40; ++i)
        pcm[size_t(i)] = int16_t(i < 10 ? 1000 : 100 * i);
    // Recorded at 24 kHz and played at 48 kHz, the voice advances half a sample per output frame.
    rig.single(loopedBank(10, 29, 24000), pcm);
    rig.install();
    rig.engine.noteOn(60, 127);
    const Output out = render(rig.engine, 200);
    for (int t = 0; t < 200; ++t)
    {
        const double pos = t * 0.5;
        // Positions past the inclusive loop end wrap back by the loop length of 20.
        const double wrapped = pos < 30.0 ? pos : 10.0 + std::fmod(pos - 10.0, 20.0);
        const int i = int(wrapped);
        // Interpolating from the loop's last sample uses the loop start as the next sample: at t =
        // 59, position 29.5 lies between 2900 and 1000, giving 1950.
        const int next = i + 1 > 29 ? 10 : i + 1;
        const double expected = pcm[size_t(i)] + (pcm[size_t(next)] - pcm[size_t(i)]) * (wrapped - i);
        ASSERT_NEAR(out.left[size_t(t)] / kUnit, expected, 0.05) << t;
    }
}

TEST(AwmEngine, OneShotZoneEndsAtItsLastSample)
{
    // Three ways to not loop: play-once mode, an empty loop, and a loop end past the last sample.
    for (Keybank bank : { zoneBank(), loopedBank(50, 50), loopedBank(10, 100) })
    {
        SCOPED_TRACE(bank.loopEnd);
        Rig rig;
        rig.single(bank, constant(100, 1000));
        rig.install();
        rig.engine.noteOn(60, 127);
        const Output out = render(rig.engine, 300, 64);
        // The test expects sound through output sample 98, silence from 99 on, and the voice freed
        // when it ends.
        EXPECT_NEAR(out.left[98] / kUnit, 1000.0, 0.01);
        EXPECT_EQ(out.left[99], 0.0f);
        EXPECT_EQ(peak(out.left, 99), 0.0);
        EXPECT_EQ(rig.engine.activeVoices(), 0);
    }
}

// Each case changes one setting from the defaults; the expected increment is the playback step in
// recorded samples per output frame.
TEST(AwmEngine, IncrementFollowsNoteTuningBendAndRates)
{
    struct Case
    {
        const char* name;
        int key = 60;
        int bankCoarse = 64, bankFine = 64, bankRate = 48000;
        int coarse = 64, fine = 64, keyFollow = 96, noteShift = 0;
        float tune = 0.0f, bend = 0.0f;
        int bendUp = 2, bendDown = -2;
        double engineRate = 48000.0;
        double expected = 1.0;
    };
    const double semitone = std::exp2(1.0 / 12.0);
    std::vector<Case> cases;
    auto add = [&](Case c) { cases.push_back(c); };
    add({ .name = "root" });
    add({ .name = "octave up", .key = 72, .expected = 2.0 });
    add({ .name = "note shift", .noteShift = -12, .expected = 0.5 });
    add({ .name = "keybank coarse", .bankCoarse = 65, .expected = semitone });
    // Keybank fine moves 1.5625 cents per step, so 0 is 64 steps, 100 cents, below centre.
    add({ .name = "keybank fine", .bankFine = 0, .expected = std::exp2(-64 * 1.5625 / 1200.0) });
    // Element coarse 52 is 12 below centre 64: an octave down.
    add({ .name = "element coarse", .coarse = 52, .expected = 0.5 });
    // Element fine moves in cents around 64, so 164 is 100 cents, one semitone, up.
    add({ .name = "element fine", .fine = 164, .expected = semitone });
    // Key follow 64 means zero: key 72 plays at the root's speed.
    add({ .name = "no key follow", .key = 72, .keyFollow = 64, .expected = 1.0 });
    // Key follow 80 is half of the 96 default's full tracking, so 24 semitones above the root move
    // the pitch 12.
    add({ .name = "half key follow", .key = 84, .keyFollow = 80, .expected = 2.0 });
    // The engine's tune is in cents.
    add({ .name = "tune", .tune = -100.0f, .expected = 1.0 / semitone });
    add({ .name = "bend up", .bend = 1.0f, .expected = std::exp2(2.0 / 12.0) });
    // A bend of -0.5 scaled by a bend-down range of 12 semitones is -6 semitones, half an octave:
    // exp2(-0.5).
    add({ .name = "bend down", .bend = -0.5f, .bendDown = -12, .expected = std::exp2(-0.5) });
    add({ .name = "recording rate", .bankRate = 24000, .expected = 0.5 });
    // At twice the output rate each frame covers half as much of the recording.
    add({ .name = "output rate", .engineRate = 96000.0, .expected = 0.5 });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig(c.engineRate);
        Keybank k = zoneBank(c.bankRate);
        k.coarse = c.bankCoarse;
        k.fine = c.bankFine;
        AwmElement& e = rig.single(k, constant(1000, 1));
        e.coarse = c.coarse;
        e.fine = c.fine;
        e.pitchKeyFollow = c.keyFollow;
        rig.perf.awmParts[0].noteShift = c.noteShift;
        rig.perf.awmParts[0].bendUp = c.bendUp;
        rig.perf.awmParts[0].bendDown = c.bendDown;
        rig.install();
        rig.engine.tune = c.tune;
        rig.engine.pitchBend = c.bend;
        rig.engine.noteOn(c.key, 100);
        // The increment is read after one rendered frame.
        render(rig.engine, 1);
        ASSERT_EQ(rig.engine.activeVoices(), 1);
        EXPECT_NEAR(rig.engine.voices[0].increment, c.expected, 1e-9);
    }
}

// A 440 Hz sine rooted at 60 and played at 67 must sound at 440 * 2^(7/12), about 659.3 Hz,
// whatever the output rate.
TEST(AwmEngine, PitchOfTheOutputAtSeveralRates)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        Rig rig(rate);
        rig.single(loopedBank(0, 47999), sine(440.0));
        rig.install();
        rig.engine.noteOn(67, 100); // a fifth above the root
        // One second of output; blocks of 441 leave a short last block at 48 and 96 kHz.
        const Output out = render(rig.engine, int(rate), 441);
        EXPECT_NEAR(pitchHz(out.left, rate), 440.0 * std::exp2(7.0 / 12.0), 0.5);
    }
}

// stepEnv is driven directly here: its arguments are the envelope, the element, whether the
// amplitude envelope is meant, the time step in seconds and a time scale.
TEST(AwmEngine, TimeAndLevelValues)
{
    AwmElement e;
    AwmEngine::Env env;
    // The attack's length, read as a hold that is over starts it.
    auto timeOf = [&](int x) {
        e.fegAttackTime = x;
        env = {};
        env.stage = 1;
        AwmEngine::stepEnv(env, e, false, 0.0, 1.0);
        return env.duration;
    };
    // Times above 0 follow 0.0015 * 2^(x / 9) seconds: 9 gives 0.003 s and 90 gives 0.0015 * 1024
    // = 1.536 s; 0 gives no time at all.
    EXPECT_EQ(timeOf(0), 0.0);
    EXPECT_NEAR(timeOf(9), 0.003, 1e-12);
    EXPECT_NEAR(timeOf(90), 1.536, 1e-9);
    EXPECT_NEAR(timeOf(255), 0.0015 * std::exp2(255.0 / 9.0), 1e-6);

    // Amplitude levels through the attack target: 127 is unity, 0.6 dB per step, 0 is silence.
    auto level = [&](int x) {
        e.ampDecay1Level = x;
        env = {};
        env.stage = 2;
        env.value = env.start = 0.0;
        env.target = 0.0;
        AwmEngine::stepEnv(env, e, true, 0.001, 1.0);
        return env.target;
    };
    EXPECT_NEAR(level(127), 1.0, 1e-12);
    // 117 is 10 steps below 127, 10 * 0.6 = 6 dB down, a gain of 0.501187.
    EXPECT_NEAR(level(117), 0.501187, 1e-6);
    EXPECT_EQ(level(0), 0.0);
}

TEST(AwmEngine, EnvelopeSegmentsHoldAndRelease)
{
    AwmElement e;
    // Filter envelope levels are offsets from 128: 228 is +100, 178 is +50 and 28 is -100.
    e.fegAttackLevel = 228;
    e.fegAttackTime = 90;  // 1.536 s
    e.fegDecay1Level = 178;
    e.fegDecay1Time = 0;
    e.fegDecay2Level = 28;
    e.fegDecay2Time = 63;  // 0.192 s

    // The filter envelope holds its initial value, then runs attack, decays and sustain.
    AwmEngine::Env f;
    f.stage = 1;
    f.value = f.start = 10.0;
    f.duration = 0.1;
    // The 0.1 s hold survives a 0.06 s step; the second step passes 0.12 s, which ends the hold
    // and starts the attack toward 100, but the value returned is still the held 10.
    EXPECT_EQ(AwmEngine::stepEnv(f, e, false, 0.06, 1.0), 10.0);
    EXPECT_EQ(f.stage, 1);
    EXPECT_EQ(AwmEngine::stepEnv(f, e, false, 0.06, 1.0), 10.0);
    EXPECT_EQ(f.stage, 2);
    EXPECT_EQ(f.target, 100.0);
    // Halfway through the 1.536 s attack the value is halfway from 10 to 100.
    EXPECT_NEAR(AwmEngine::stepEnv(f, e, false, 0.768, 1.0), 55.0, 1e-9);
    EXPECT_NEAR(AwmEngine::stepEnv(f, e, false, 0.768, 1.0), 100.0, 1e-9);
    EXPECT_EQ(f.segment, 1);
    // Decay 1 has zero time, so a 1 ms step lands on its level of 50 at once and moves on to decay
    // 2.
    EXPECT_NEAR(AwmEngine::stepEnv(f, e, false, 0.001, 1.0), 50.0, 1e-9); // decay 1 takes no time
    EXPECT_EQ(f.segment, 2);
    // Halfway through the 0.192 s decay 2, from 50 toward -100.
    EXPECT_NEAR(AwmEngine::stepEnv(f, e, false, 0.096, 1.0), -25.0, 1e-9);
    EXPECT_NEAR(AwmEngine::stepEnv(f, e, false, 0.096, 1.0), -100.0, 1e-9);
    EXPECT_EQ(f.stage, 3);
    // Sustain holds decay 2's level however long the step.
    EXPECT_EQ(AwmEngine::stepEnv(f, e, false, 10.0, 1.0), -100.0);

    // A falling gain moves linearly in decibels and lands on exactly 0 at the end.
    AwmEngine::Env a;
    // Stage 4 is the release. A target of 0 is reached in a straight line in decibels, passing -50
    // dB at half time, and then set to exactly 0, ending the envelope at stage 0.
    a.stage = 4;
    a.value = a.start = 1.0;
    a.target = 0.0;
    a.duration = 1.0;
    EXPECT_NEAR(AwmEngine::stepEnv(a, e, true, 0.5, 1.0), 1.0e-5 * std::sqrt(1.0e5), 1e-9); // -50 dB
    EXPECT_EQ(AwmEngine::stepEnv(a, e, true, 0.5, 1.0), 0.0);
    EXPECT_EQ(a.stage, 0);
    a.stage = 4;
    a.value = a.start = 1.0;
    // A target of 0.01 is -40 dB, so half time is -20 dB, a gain of 0.1.
    a.target = 0.01;
    a.elapsed = 0.0;
    EXPECT_NEAR(AwmEngine::stepEnv(a, e, true, 0.5, 1.0), 0.1, 1e-12);

    // The time scale stretches the amplitude decays.
    e.ampDecay1Time = 90;
    // Decay 1 of 90 is 1.536 s; with a time scale of 0.5 the duration set on entering the segment
    // is 0.768 s.
    a = {};
    a.stage = 2;
    AwmEngine::stepEnv(a, e, true, 0.001, 0.5);
    EXPECT_EQ(a.segment, 1);
    EXPECT_NEAR(a.duration, 0.768, 1e-9);
}

TEST(AwmEngine, AttackAndReleaseOnTheOutput)
{
    // Run at two output rates to show envelope times are in seconds, not samples.
    for (double rate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        Rig rig(rate);
        AwmElement& e = rig.single(loopedBank(0, 47999), constant(48000, 8000));
        e.ampAttackTime = 90;  // 1.536 s from silence to full level
        e.ampReleaseTime = 63; // 0.192 s to silence
        rig.install();
        rig.engine.noteOn(60, 127);
        const auto at = [&](double s) { return size_t(s * rate); };
        Output out = render(rig.engine, int(2.0 * rate), 100);
        const double full = 8000 * kUnit;
        // The attack rises linearly in gain, so half its 1.536 s gives half level.
        EXPECT_NEAR(out.left[at(0.768)] / full, 0.5, 0.01);
        EXPECT_NEAR(out.left[at(1.9)] / full, 1.0, 1e-4);

        rig.engine.noteOff(60);
        EXPECT_TRUE(rig.engine.voices[0].released);
        out = render(rig.engine, int(0.3 * rate), 100);
        // The 0.192 s release falls linearly in dB toward silence, so at half time it is 50 dB
        // down.
        EXPECT_NEAR(out.left[at(0.096)] / full, std::pow(10.0, -50.0 / 20.0), 1e-3); // halfway down in dB
        // By 0.2 s the release is over, the output exactly 0, and the voice freed.
        EXPECT_EQ(peak(out.left, at(0.2)), 0.0);
        EXPECT_EQ(rig.engine.activeVoices(), 0);
    }

    // Notes above the time-scaling centre run faster.
    Rig rig;
    AwmElement& e = rig.single(loopedBank(0, 47999), constant(48000, 8000));
    e.ampAttackTime = 90;
    e.ampTimeNoteScale = 96;
    // No pitch key follow keeps key 72 playing at the root's rate, so only the time scaling
    // changes.
    e.pitchKeyFollow = 64;
    rig.install();
    rig.engine.noteOn(72, 127);
    const Output out = render(rig.engine, 48000);
    // Time note scale 96 with key 72 an octave above the centre halves envelope times, so the
    // attack's half point moves from 0.768 s to 0.384 s.
    EXPECT_NEAR(rig.engine.voices[0].timeScale, 0.5, 1e-12);
    EXPECT_NEAR(out.left[size_t(0.384 * 48000)] / (8000 * kUnit), 0.5, 0.01);
}

// The gain follows envelope and LFO sample by sample: on a constant wave, the output of a
// release or a fast deep tremolo changes a little every sample, never in 32-sample stairs.
TEST(AwmEngine, GainMovesEverySampleAcrossAControlStep)
{
    struct Case
    {
        const char* name;
        int releaseTime = 0, lfoSpeed = 0, lfoAmpDepth = 0, lfoWave = 1;
        bool release = false;
    };
    // Tremolo uses LFO wave 1 at top speed and depth with no delay or fade, so it moves from the
    // start.
    const Case cases[] = {
        { .name = "short release", .releaseTime = 63, .release = true },
        { .name = "fast deep tremolo", .lfoSpeed = 63, .lfoAmpDepth = 127 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig;
        AwmElement& e = rig.single(loopedBank(0, 47999), constant(48000, 8000));
        e.ampReleaseTime = c.releaseTime;
        e.lfoSpeed = c.lfoSpeed;
        e.lfoAmpDepth = c.lfoAmpDepth;
        e.lfoWave = c.lfoWave;
        e.lfoDelay = 0;
        e.lfoFade = 0;
        rig.install();
        rig.engine.noteOn(60, 127);
        // The first 0.1 s lets the attack finish, so in the second render only the release or the
        // LFO changes the gain.
        render(rig.engine, 4800, 100);
        if (c.release)
            rig.engine.noteOff(60);
        const Output out = render(rig.engine, 4800, 100);

        // Largest change between neighbouring samples against the largest over one step.
        double perSample = 0.0, perStep = 0.0;
        // Only the first 2400 samples are checked, where the short release is still well above
        // silence.
        for (size_t i = 0; i + 32 < 2400; ++i)
        {
            perSample = std::max(perSample, double(std::fabs(out.left[i + 1] - out.left[i])));
            perStep = std::max(perStep, double(std::fabs(out.left[i + 32] - out.left[i])));
        }
        // Over 32 samples the level must move by at least 0.2% of full level, so the check below
        // has something to compare.
        ASSERT_GT(perStep, 0.002 * 8000 * kUnit) << "the gain moves";
        // A staircase would put a whole step's change into one sample and make the two maxima
        // about equal; a smooth ramp spreads it, giving roughly 1/32 per sample, under the 1/16
        // limit.
        EXPECT_LT(perSample, perStep / 16.0);
        EXPECT_TRUE(std::all_of(out.left.begin(), out.left.end(), [](float x) { return std::isfinite(x); }));
    }
}

TEST(AwmEngine, LevelFromVolumeElementVelocityAndGain)
{
    struct Case
    {
        const char* name;
        int volume = 100, level = 127, velocity = 127, velSens = 64, bankLevel = 255;
        float gain = 1.0f;
        double expected = 1.0;
    };
    // Volume and element level act as squares of their ratio: volume 50 of 100 gives 0.25, and
    // volume 200 is held to 127, giving 1.27 squared. Velocity sense 64 ignores velocity while 127
    // squares velocity / 127, with velocity 1 floored at 0.01 before squaring. Keybank 239 is 16
    // steps of 0.375 dB, 6 dB, below 255.
    const Case cases[] = {
        { .name = "unity" },
        { .name = "volume 50", .volume = 50, .expected = 0.25 },
        { .name = "volume capped", .volume = 200, .expected = 1.27 * 1.27 },
        { .name = "element level", .level = 64, .expected = (64.0 / 127) * (64.0 / 127) },
        { .name = "no velocity sense", .velocity = 32 },
        { .name = "velocity sense", .velocity = 32, .velSens = 127, .expected = (32.0 / 127) * (32.0 / 127) },
        { .name = "velocity floor", .velocity = 1, .velSens = 127, .expected = 0.01 * 0.01 },
        { .name = "keybank level", .bankLevel = 239, .expected = std::pow(10.0, -6.0 / 20.0) },
        { .name = "engine gain", .gain = 0.5f, .expected = 0.5 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig;
        Keybank k = loopedBank(0, 999);
        k.level = c.bankLevel;
        AwmElement& e = rig.single(k, constant(1000, 10000));
        e.level = c.level;
        e.levelVelSens = c.velSens;
        rig.perf.awmParts[0].volume = c.volume;
        rig.install();
        rig.engine.gain = c.gain;
        rig.engine.noteOn(60, c.velocity);
        const Output out = render(rig.engine, 256);
        // The tolerance is relative to the expected gain, so the quietest case is checked as
        // tightly as unity.
        EXPECT_NEAR(out.left[100] / (10000 * kUnit), c.expected, 1e-5 * c.expected);
        EXPECT_EQ(out.left[100], out.right[100]);
    }
}

TEST(AwmEngine, LfoRateDelayAndShapes)
{
    // A square LFO at full amplitude depth gates the sound: silent while it is high.
    Rig rig;
    AwmElement& e = rig.single(loopedBank(0, 47999), constant(48000, 8000));
    e.lfoWave = 2;
    // LFO speed maps to 2^(x / 7) / 10 Hz: 38 gives about 4.31 Hz.
    e.lfoSpeed = 38; // 2^(38/7) / 10 = 4.31 Hz
    e.lfoAmpDepth = 127;
    rig.install();
    rig.engine.noteOn(60, 127);
    const Output out = render(rig.engine, 48000);
    std::vector<size_t> onsets;
    // An onset is where the output leaves exact silence, once per low half-cycle of the square.
    for (size_t i = 1; i < out.left.size(); ++i)
        if (out.left[i - 1] == 0.0f && out.left[i] > 0.0f)
            onsets.push_back(i);
    const double lfoHz = std::exp2(38.0 / 7.0) * 0.1;
    ASSERT_GE(onsets.size(), 4u);
    EXPECT_NEAR(lfoHz, 4.31, 0.005);
    // The measured rate is whole cycles between the first and last onset over their spacing, and
    // must match the mapped rate within 0.05 Hz.
    EXPECT_NEAR(48000.0 * double(onsets.size() - 1) / double(onsets.back() - onsets.front()), lfoHz, 0.05);
    // At 4.31 Hz a half-cycle is about 5570 samples, so with note sync the high, silent half
    // covers 1000 to 4000.
    EXPECT_EQ(peak(out.left, 1000, 4000), 0.0); // note sync: the cycle starts high

    // Delay: nothing moves before it; the fade then brings the depth in.
    e.lfoDelay = 63; // 0.192 s
    e.lfoFade = 63;
    rig.install();
    rig.engine.noteOn(60, 127);
    const Output delayed = render(rig.engine, 48000);
    const double full = 8000 * kUnit;
    // Amplitude depth centres on half the level; a high half-cycle after the fade is silent,
    // a low one at full level.
    EXPECT_NEAR(peak(delayed.left, 0, 9000) / full, 0.5, 1e-5);
    EXPECT_NEAR(delayed.left[size_t(0.2 * 48000)] / full, 0.5, 0.05);
    // After the fade, a high half-cycle silences the output and the next low one brings full
    // level.
    EXPECT_EQ(peak(delayed.left, 23000, 27000), 0.0);
    EXPECT_NEAR(peak(delayed.left, 28500, 33000) / full, 1.0, 1e-5);

    // Free-running LFOs start where the voice's serial puts them.
    e.lfoNoteSync = 0;
    rig.install();
    rig.engine.noteOn(60, 127);
    rig.engine.noteOn(61, 127);
    // The phase is read before any rendering, so it is still the voice's start value: its serial
    // mod 997, as a fraction of a cycle.
    EXPECT_NEAR(rig.engine.voices[1].lfoPhase, double(rig.engine.voices[1].serial % 997) / 997.0, 1e-12);
}

TEST(AwmEngine, FilterStructureCoefficientsAndDamping)
{
    // Filter types 0..19 map onto 16 structures; mode 14 has no filter and is skipped below.
    const int modes[20] = { 0, 0, 1, 1, 2, 3, 4, 5, 6, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15 };
    for (int type = 0; type < 20; ++type)
    {
        SCOPED_TRACE(type);
        Rig rig;
        AwmElement& e = rig.single(loopedBank(0, 999), constant(1000, 100));
        e.filterType = type;
        e.cutoff = 128;
        e.resonance = 127;
        e.distance = 192;
        rig.install();
        // One rendered frame computes the voice's filter coefficients.
        rig.engine.noteOn(60, 64);
        render(rig.engine, 1);
        const auto& f = rig.engine.voices[0].filter;
        const int m = modes[type];
        EXPECT_EQ(f.mode, m);
        if (m == 14)
            continue;
        // Cutoff x maps to 25 * 2^(x * 9.6 / 255) Hz, about 706 Hz at 128, and the first section's
        // g is tan(pi * fc / rate), recovered here as a2 / a1.
        const double g1 = std::tan(kPi * 25.0 * std::exp2(128 * 9.6 / 255.0) / 48000.0);
        // Resonance 127 gives a damping of 1 / 12.707 on the first section, except in modes 7 and
        // 9, which use 2.
        const double k1 = m == 7 || m == 9 ? 2.0 : 1.0 / 12.707;
        EXPECT_NEAR(25.0 * std::exp2(128 * 9.6 / 255.0), 706.0, 1.0);
        EXPECT_NEAR(f.a2[0] / f.a1[0], g1, 1e-12);
        EXPECT_NEAR(f.k[0], k1, 1e-12);
        const bool parallel = m >= 10 && m <= 13;
        // Parallel modes 10 to 13 run the second section an octave higher here.
        const double g2 = parallel ? std::tan(kPi * 25.0 * std::exp2(128 * 9.6 / 255.0) * 2.0 / 48000.0) : g1;
        EXPECT_NEAR(f.a2[1] / f.a1[1], g2, 1e-12);
        // Modes 0 and 4 are the only ones whose bits miss the mask 0b1011; their second section
        // has a fixed damping of 1 / 0.707, the others reuse the first section's.
        EXPECT_NEAR(f.k[1], (m & 0b1011) != 0 ? k1 : 1.0 / 0.707, 1e-12);
    }

    // Cutoff limits: 255 reaches 19.4 kHz, held to 0.45 of the rate; below 0 it is 25 Hz.
    struct Limit
    {
        int cutoff;
        double rate, hz;
    };
    // Cutoff 255 is 25 * 2^9.6, about 19.4 kHz, which fits under 0.45 * 48000 but is held to 0.45
    // * 32000 = 14400 Hz at 32 kHz; a cutoff pulled below 0 stays at 25 Hz.
    for (const Limit& l : { Limit { 255, 48000.0, 25.0 * std::exp2(9.6) }, Limit { 255, 32000.0, 14400.0 },
                            Limit { 0, 48000.0, 25.0 } })
    {
        SCOPED_TRACE(l.rate);
        Rig rig(l.rate);
        AwmElement& e = rig.single(loopedBank(0, 999), constant(1000, 100));
        e.filterType = 4;
        e.cutoff = l.cutoff;
        e.cutoffVelSens = 127; // velocity 1 pulls a cutoff of 0 below zero
        rig.install();
        rig.engine.noteOn(60, l.cutoff == 0 ? 1 : 64);
        render(rig.engine, 1);
        const auto& f = rig.engine.voices[0].filter;
        EXPECT_NEAR(f.a2[0] / f.a1[0], std::tan(kPi * l.hz / l.rate), 1e-9);
    }
}

TEST(AwmEngine, FilterStructuresShapeTheSound)
{
    // Sines two octaves below, at and two octaves above a 706 Hz cutoff; gain relative to the
    // unfiltered sine, measured after the filter settles.
    struct Case
    {
        int type;
        int hpfCutoff;
        double lowMin, lowMax, midMin, midMax, highMin, highMax;
    };
    // The test sines sit at a quarter, one and four times the 706 Hz cutoff of a cutoff value of
    // 128.
    const Case cases[] = {
        { 0, 0, 0.95, 1.05, 0.45, 0.55, 0.0, 0.01 },    // two low-pass sections
        { 2, 0, 0.9, 1.0, 0.45, 0.55, 0.0, 0.02 },      // low-pass and one-pole
        { 4, 0, 0.95, 1.05, 0.65, 0.75, 0.0, 0.08 },    // low-pass
        { 4, 128, 0.0, 0.08, 0.45, 0.55, 0.0, 0.08 },   // low-pass with the extra high-pass
        { 5, 0, 0.9, 1.0, 0.65, 0.75, 0.15, 0.3 },      // one-pole
        { 6, 0, 0.0, 0.01, 0.45, 0.55, 0.95, 1.05 },    // two high-pass sections
        { 7, 0, 0.0, 0.08, 0.65, 0.75, 0.95, 1.05 },    // high-pass
        { 8, 0, 0.0, 0.3, 0.65, 0.75, 0.0, 0.3 },       // band-pass
        { 11, 0, 0.9, 1.0, 0.0, 0.01, 0.9, 1.0 },       // notch
        { 13, 0, 0.95, 1.05, 0.65, 0.75, 0.0, 0.08 },   // parallel low-pass, same cutoffs
        { 17, 0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0 },        // none
        { 30, 0, 0.95, 1.05, 0.65, 0.75, 0.0, 0.08 },   // beyond the table: low-pass
    };
    // 706 / 4 and 706 * 4, rounded to whole hertz.
    const double freqs[3] = { 176.0, 706.0, 2824.0 };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " hpf " << c.hpfCutoff);
        double gains[3];
        for (int i = 0; i < 3; ++i)
        {
            Rig rig;
            AwmElement& e = rig.single(loopedBank(0, 47999), sine(freqs[i]));
            e.filterType = c.type;
            e.cutoff = 128;
            e.hpfCutoff = c.hpfCutoff;
            rig.install();
            rig.engine.noteOn(60, 64);
            const Output out = render(rig.engine, 24000);
            // The reference is the unfiltered sine's RMS, its amplitude over root 2 in output
            // units; the first half second is skipped so the filter has settled.
            gains[i] = rms(out.left, 12000, 24000) / (16000.0 * kUnit / std::sqrt(2.0));
        }
        EXPECT_GE(gains[0], c.lowMin - 1e-4);
        EXPECT_LE(gains[0], c.lowMax + 1e-4);
        EXPECT_GE(gains[1], c.midMin - 1e-4);
        EXPECT_LE(gains[1], c.midMax + 1e-4);
        EXPECT_GE(gains[2], c.highMin - 1e-4);
        EXPECT_LE(gains[2], c.highMax + 1e-4);
    }
}

// Part ranges take the played note, element and zone ranges the shifted note. Part and element
// ranges with low above high wrap around, accepting notes or velocities at or above low or at or
// below high; zone ranges never wrap.
TEST(AwmEngine, PartElementAndZoneRanges)
{
    struct Case
    {
        const char* name;
        int key, velocity;
        int partNoteLow = 0, partNoteHigh = 127, partVelLow = 1, partVelHigh = 127, noteShift = 0;
        int elementNoteLow = 0, elementNoteHigh = 127, elementVelLow = 1, elementVelHigh = 127;
        int zoneKeyLow = 0, zoneKeyHigh = 127, zoneVelLow = 1, zoneVelHigh = 127;
        bool plays;
    };
    // A key is counted as held even when no voice starts for it.
    const Case cases[] = {
        { .name = "all open", .key = 60, .velocity = 100, .plays = true },
        { .name = "part range, played note", .key = 59, .velocity = 100, .partNoteLow = 60, .noteShift = 12, .plays = false },
        { .name = "part range accepts", .key = 60, .velocity = 100, .partNoteLow = 60, .partNoteHigh = 60, .noteShift = 12, .plays = true },
        { .name = "part velocity wraps low", .key = 60, .velocity = 10, .partVelLow = 100, .partVelHigh = 20, .plays = true },
        { .name = "part velocity wraps high", .key = 60, .velocity = 110, .partVelLow = 100, .partVelHigh = 20, .plays = true },
        { .name = "part velocity wraps gap", .key = 60, .velocity = 50, .partVelLow = 100, .partVelHigh = 20, .plays = false },
        { .name = "element range, shifted note", .key = 60, .velocity = 100, .noteShift = 12, .elementNoteLow = 72, .elementNoteHigh = 72, .plays = true },
        { .name = "element range misses", .key = 72, .velocity = 100, .noteShift = 12, .elementNoteLow = 72, .elementNoteHigh = 72, .plays = false },
        { .name = "element note wraps", .key = 10, .velocity = 100, .elementNoteLow = 100, .elementNoteHigh = 20, .plays = true },
        { .name = "element velocity", .key = 60, .velocity = 100, .elementVelLow = 101, .plays = false },
        { .name = "zone shifted note", .key = 60, .velocity = 100, .noteShift = -10, .zoneKeyLow = 50, .zoneKeyHigh = 50, .plays = true },
        { .name = "shift clamps to 127", .key = 120, .velocity = 100, .noteShift = 20, .zoneKeyLow = 127, .plays = true },
        { .name = "zone never wraps", .key = 10, .velocity = 100, .zoneKeyLow = 100, .zoneKeyHigh = 20, .plays = false },
        { .name = "zone velocity", .key = 60, .velocity = 100, .zoneVelLow = 20, .zoneVelHigh = 99, .plays = false },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig;
        Keybank k = zoneBank();
        k.keyLow = c.zoneKeyLow;
        k.keyHigh = c.zoneKeyHigh;
        k.velLow = c.zoneVelLow;
        k.velHigh = c.zoneVelHigh;
        AwmElement& e = rig.single(k, constant(1000, 1));
        e.noteLow = c.elementNoteLow;
        e.noteHigh = c.elementNoteHigh;
        e.velLow = c.elementVelLow;
        e.velHigh = c.elementVelHigh;
        AwmPart& p = rig.perf.awmParts[0];
        p.noteLow = c.partNoteLow;
        p.noteHigh = c.partNoteHigh;
        p.velLow = c.partVelLow;
        p.velHigh = c.partVelHigh;
        p.noteShift = c.noteShift;
        rig.install();
        rig.engine.noteOn(c.key, c.velocity);
        EXPECT_EQ(rig.engine.activeVoices(), c.plays ? 1 : 0);
        EXPECT_TRUE(rig.engine.held[size_t(c.key)]);
    }
}

// When any playing part has its keyboard switch on, only those parts sound; when none does, only
// part 0 sounds, and only if it is on.
TEST(AwmEngine, KeyboardSwitchesChooseTheParts)
{
    struct Case
    {
        std::vector<bool> on, keyboard;
        std::vector<int> parts;
    };
    const Case cases[] = {
        { { true, true, true, true }, { false, true, false, true }, { 1, 3 } },
        { { true, true, true }, { false, false, false }, { 0 } },
        { { false, true }, { false, false }, {} },
        { { true, false, true }, { true, true, false }, { 0 } }, // part 1 is off
    };
    for (const Case& c : cases)
    {
        Rig rig;
        const int n = rig.addWave(zoneBank(), constant(1000, 1));
        for (size_t i = 0; i < c.on.size(); ++i)
        {
            AwmPart p = part({ element(n), element(n) });
            p.on = c.on[i];
            // Parts are pushed in order, so part i of the performance is part i in the engine.
            p.keyboard = c.keyboard[i];
            rig.perf.awmParts.push_back(p);
        }
        rig.install();
        rig.engine.noteOn(60, 100);
        std::vector<int> expected;
        for (int p : c.parts)
            expected.insert(expected.end(), { p, p }); // two elements each
        EXPECT_EQ(voiceParts(rig.engine), expected);
    }
}

TEST(AwmEngine, NoteOffVelocityZeroPedalAndAllNotesOff)
{
    Rig rig;
    AwmElement& e = rig.single(loopedBank(0, 999), constant(1000, 1000));
    e.ampReleaseTime = 90;
    rig.install();
    AwmEngine& engine = rig.engine;

    // Notes outside 0..127 are ignored, and so is a note-off for one.
    engine.noteOn(128, 100);
    engine.noteOn(-1, 100);
    engine.noteOff(128);
    EXPECT_EQ(engine.activeVoices(), 0);

    engine.noteOn(60, 100);
    engine.noteOn(60, 100); // a repeated note takes a new voice
    engine.noteOn(62, 100);
    render(engine, 64); // the attack reaches full level, which the releases start from
    ASSERT_EQ(engine.activeVoices(), 3);
    // Velocity 0 is a note-off.
    engine.noteOn(62, 0);
    EXPECT_FALSE(engine.held[62]);
    EXPECT_TRUE(engine.voices[2].released);

    engine.setSustain(true);
    engine.noteOff(60);
    EXPECT_TRUE(engine.voices[0].sustained);
    EXPECT_FALSE(engine.voices[0].released);
    // Voice 3 carries key 64; after a pedal press and release of the key it is sustained, and the
    // key going down again starts voice 4.
    engine.noteOn(64, 100); // still held when the pedal lifts
    engine.setSustain(true);
    engine.noteOff(64);
    engine.noteOn(64, 100);
    // Lifting the pedal releases only the sustained voices whose key is no longer held: both
    // voices on key 60, but not voice 3, whose key 64 is down again.
    engine.setSustain(false);
    EXPECT_TRUE(engine.voices[0].released);
    EXPECT_TRUE(engine.voices[1].released);
    EXPECT_FALSE(engine.voices[0].sustained);
    EXPECT_FALSE(engine.voices[3].released); // its key went down again
    EXPECT_TRUE(engine.voices[3].sustained);
    EXPECT_FALSE(engine.voices[4].released);
    EXPECT_EQ(engine.activeVoices(), 5); // released voices still sound

    // Without force: every voice released, pedal and keys cleared.
    engine.setSustain(true);
    engine.noteOff(64);
    engine.allNotesOff(false);
    EXPECT_FALSE(engine.sustain);
    EXPECT_FALSE(engine.held[64]);
    EXPECT_TRUE(engine.voices[3].released);
    EXPECT_TRUE(engine.voices[3].sustained);
    EXPECT_EQ(engine.activeVoices(), 5);
    render(engine, 48000);
    EXPECT_GT(engine.activeVoices(), 0); // a 1.5 s release
    engine.allNotesOff(true);
    EXPECT_EQ(engine.activeVoices(), 0);
}

// All 64 voices are filled, one per key, so each voice's index equals its key; the long release
// keeps released voices sounding so they can be stolen.
TEST(AwmEngine, VoiceStealingTakesTheOldestReleasedThenTheOldest)
{
    Rig rig;
    rig.single(loopedBank(0, 999), constant(1000, 1000)).ampReleaseTime = 127;
    rig.install();
    AwmEngine& engine = rig.engine;
    for (int i = 0; i < 64; ++i)
        engine.noteOn(i, 100);
    ASSERT_EQ(engine.activeVoices(), 64);
    engine.noteOff(30);
    engine.noteOff(20);
    engine.noteOn(100, 100); // the oldest released voice: key 20's
    EXPECT_EQ(engine.voices[20].key, 100);
    EXPECT_EQ(engine.voices[30].key, 30);
    engine.noteOn(101, 100); // then key 30's
    EXPECT_EQ(engine.voices[30].key, 101);
    engine.noteOn(102, 100); // none released: the oldest, key 0's
    EXPECT_EQ(engine.voices[0].key, 102);
    EXPECT_FALSE(engine.voices[0].released);
    // 67 notes were started, and the serial counts every one of them.
    EXPECT_EQ(engine.serial, 67u);
}

// A sounding voice that a new note takes is not cut: it fades out over 3 ms, and the voice
// count a player hears does not change.
TEST(AwmEngine, ATakenOverVoiceFadesOutInsteadOfBeingCut)
{
    Rig rig;
    rig.single(loopedBank(0, 999), constant(1000, 1000));
    rig.install();
    AwmEngine& engine = rig.engine;
    for (int i = 0; i < 64; ++i)
        engine.noteOn(i, 100);
    // With 64 identical voices the steady sum divided by 64 is one voice's part of the output.
    const double steady = render(engine, 4800).left[4799];
    const double one = steady / 64.0;

    engine.noteOn(102, 100); // takes key 0's voice
    EXPECT_EQ(engine.activeVoices(), 64);
    // Blocks of 37 make the 144-sample fade cross several block boundaries.
    const Output out = render(engine, 4800, 37);
    EXPECT_EQ(engine.activeVoices(), 64);
    // Over the first 144 samples (3 ms) the old note's level falls in a line from full to
    // nothing beside the new note's; then the sum is steady again.
    EXPECT_NEAR(out.left[4799], steady, 1e-6);
    // Sample 71 is halfway through the 3 ms fade, so half of the old voice is still heard above
    // the steady sum; at sample 2 almost all of it is.
    EXPECT_NEAR(out.left[71] - out.left[4799], 0.5 * one, 0.03 * one);
    EXPECT_NEAR(out.left[2] - out.left[4799], one, 0.03 * one);
    EXPECT_NEAR(out.left[200], steady, 1e-6);
}

TEST(AwmEngine, OutputDoesNotDependOnHowBlocksAreSplit)
{
    // The release falls at the same sample in both runs, so any difference can only come from
    // block boundaries.
    static constexpr int kTotal = 20000;
    static constexpr int kRelease = 11111;
    auto play = [](const std::vector<int>& blocks) {
        Rig rig;
        AwmElement& e = rig.single(loopedBank(1000, 40000), sine(440.0));
        e.ampAttackTime = 60;
        e.ampDecay1Time = 70;
        e.ampDecay1Level = 100;
        e.ampReleaseTime = 60;
        e.filterType = 0;
        e.resonance = 60;
        e.fegAttackTime = 70;
        e.fegAttackLevel = 200;
        e.fegDepth = 100;
        e.lfoPitchDepth = 20;
        e.lfoFilterDepth = 40;
        e.lfoAmpDepth = 30;
        e.lfoSpeed = 50;
        rig.install();
        rig.engine.noteOn(60, 90);
        rig.engine.noteOn(67, 70);
        Output out { std::vector<float>(kTotal), std::vector<float>(kTotal) };
        int done = 0;
        auto run = [&](int n) {
            rig.engine.render(out.left.data() + done, out.right.data() + done, n);
            done += n;
        };
        for (int b : blocks)
        {
            // A block that crosses the release point is split there so the note-off arrives at
            // exactly that sample.
            if (done < kRelease && done + b >= kRelease)
            {
                const int first = kRelease - done;
                run(first);
                rig.engine.noteOff(60);
                run(b - first);
            }
            else
                run(b);
        }
        EXPECT_EQ(done, kTotal);
        return out;
    };
    const Output whole = play({ kTotal });
    std::vector<int> ragged;
    // A fixed seed gives the same block sizes, from 1 to 300 frames, each time the test runs.
    std::mt19937 random(7);
    for (int left = kTotal; left > 0;)
    {
        const int b = std::min(left, 1 + int(random() % 300));
        ragged.push_back(b);
        left -= b;
    }
    const Output split = play(ragged);
    // The two runs must match bit for bit, not just within a tolerance.
    EXPECT_EQ(split.left, whole.left);
    EXPECT_EQ(split.right, whole.right);
    EXPECT_GT(peak(whole.left), 0.0);
}

TEST(AwmEngine, NoteAndRenderPathsDoNotAllocate)
{
    Rig rig;
    AwmElement& e = rig.single(loopedBank(100, 900), sine(1000.0, 1000));
    e.filterType = 0;
    e.lfoAmpDepth = 10;
    rig.install();
    // Buffers are made before the counter exists, so only the engine's own allocations are
    // counted.
    std::vector<float> left(512), right(512);
    {
        sv::test::AllocationCounter counter;
        // 80 notes are more than the 64 voices, so stealing is on the counted path too, along with
        // sustain, velocity-zero note-offs, bend and both kinds of all-notes-off.
        for (int i = 0; i < 80; ++i)
            rig.engine.noteOn(30 + i, 100);
        rig.engine.render(left.data(), right.data(), 512);
        rig.engine.setSustain(true);
        rig.engine.noteOff(40);
        rig.engine.setSustain(false);
        rig.engine.noteOff(50);
        rig.engine.noteOn(50, 0);
        rig.engine.pitchBend = 0.3f;
        rig.engine.render(left.data(), right.data(), 512);
        rig.engine.allNotesOff(false);
        rig.engine.render(left.data(), right.data(), 100);
        rig.engine.allNotesOff(true);
        EXPECT_EQ(counter.count(), 0u);
    }
}

TEST(AwmEngine, StrangeElementValuesStayFinite)
{
    // Every setting the engine reads, drawn from the byte range a file can hold.
    std::mt19937 random(1234);
    auto byte = [&] { return int(random() % 256); };
    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE(round);
        Rig rig(round % 2 == 0 ? 44100.0 : 8000.0);
        // The recording rate can be anything from 0 to 199999, and loop points may be empty or
        // past the 200 samples.
        Keybank k = loopedBank(int(random() % 200), int(random() % 220), int(random() % 200000));
        k.loopMode = byte() % 3;
        k.rootKey = byte();
        k.coarse = byte();
        k.fine = byte();
        k.level = byte();
        k.pan = byte() & 0x7F;
        AwmElement& e = rig.single(k, sine(3000.0, 200, 32767.0));
        for (int* field : { &e.pan, &e.level, &e.levelVelSens, &e.ampAttackTime, &e.ampDecay1Time, &e.ampDecay2Time,
                            &e.ampReleaseTime, &e.ampInitLevel, &e.ampAttackLevel, &e.ampDecay1Level,
                            &e.ampDecay2Level, &e.ampTimeNoteScale, &e.ampTimeNoteCentre, &e.coarse, &e.fine,
                            &e.pitchKeyFollow, &e.pitchKeyCentre, &e.filterType, &e.cutoff, &e.cutoffVelSens,
                            &e.resonance, &e.hpfCutoff, &e.distance, &e.fegHoldTime, &e.fegAttackTime,
                            &e.fegDecay1Time, &e.fegDecay2Time, &e.fegReleaseTime, &e.fegInitLevel,
                            &e.fegAttackLevel, &e.fegDecay1Level, &e.fegDecay2Level, &e.fegReleaseLevel,
                            &e.fegDepth, &e.fegDepthVelSens, &e.cutoffKeyFollow, &e.lfoWave, &e.lfoNoteSync,
                            &e.lfoDelay, &e.lfoSpeed, &e.lfoAmpDepth, &e.lfoPitchDepth, &e.lfoFilterDepth,
                            &e.lfoFade })
            *field = byte();
        // Filter types are kept within the 20 the type table covers.
        e.filterType %= 20;
        AwmPart& p = rig.perf.awmParts[0];
        // Note shift and bend ranges are spread around 0 to reach both directions.
        p.noteShift = byte() - 64;
        p.volume = byte();
        p.bendUp = byte() - 64;
        p.bendDown = byte() - 64;
        rig.install();
        rig.engine.pitchBend = round % 3 == 0 ? 1.0f : -1.0f;
        rig.engine.tune = float(byte() - 128);
        // Every ninth key from 0 to 126: 15 notes, each at a random velocity from 1 to 127.
        for (int key = 0; key < 128; key += 9)
            rig.engine.noteOn(key, 1 + byte() % 127);
        render(rig.engine, 2000, 97);
        for (int key = 0; key < 128; ++key)
            rig.engine.noteOff(key);
        // The render helper checks every sample of both renders for non-finite and subnormal
        // values.
        render(rig.engine, 2000, 97); // checks every sample
    }
}
