/*
 * Tests SampleEngine by building small SampleSound objects in memory (constant or sine strokes
 * plus key and velocity zones), playing notes through a prepared engine, rendering in blocks and
 * measuring levels, decibel ratios, zero-crossing frequencies and voice counts. Each test sets
 * engine fields such as velocity, attack, release, tune and octave before setSound and noteOn. The
 * tune test shows tune is read only when a note starts. Expected levels come from kUnit times the
 * stroke's 16-bit value, so a constant stroke of 10000 at full level and zero velocity sensitivity
 * reads 10000 * kUnit once the attack is over.
 */
#include "engines/SampleEngine.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using sv::nsmp::SampleEngine;
using sv::nsmp::SampleSound;

namespace
{
// Tests turn a stroke value into an expected output by multiplying with this, e.g. a constant
// 10000 should read 10000 * kUnit when nothing scales it down.
constexpr double kUnit = 1.4 / 32768.0; // output per 16-bit unit at full level

// Builds a stroke holding one constant value, looped over all its frames when loop is set; in
// stereo the right channel holds the negated value, so the release test can check right == -left
// to tell the channels apart.
SampleSound::Stroke dcStroke(int16_t value, int frames, bool loop, double rate = 48000.0, int channels = 1)
{
    SampleSound::Stroke s;
    s.data.assign(std::size_t(frames * channels), value);
    if (channels == 2)
        for (int f = 0; f < frames; ++f)
            s.data[std::size_t(2 * f + 1)] = int16_t(-value);
    s.frames = frames;
    s.channels = channels;
    s.sampleRate = rate;
    s.loop = loop;
    s.loopStart = 0;
    s.loopEnd = frames;
    return s;
}

/** A sine of `period` frames; looped from `loopStart` to the end when loopStart >= 0. */
SampleSound::Stroke sineStroke(double period, int frames, double rate, int loopStart, int channels = 1)
{
    SampleSound::Stroke s;
    s.frames = frames;
    s.channels = channels;
    s.sampleRate = rate;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            s.data.push_back(int16_t(std::lround(16000.0 * std::sin(2.0 * M_PI * f / period + c))));
    s.loop = loopStart >= 0;
    // A negative loopStart turns the loop off but still stores 0 as the start.
    s.loopStart = std::max(loopStart, 0);
    s.loopEnd = frames;
    return s;
}

// Defaults give a zone over every key and velocities 1..127 with root 60, so zone(i) alone maps
// all notes to stroke i.
SampleSound::Zone zone(int stroke, int low = 0, int high = 127, int velLow = 1, int velHigh = 127, int root = 60)
{
    SampleSound::Zone z;
    z.stroke = stroke;
    z.lowKey = low;
    z.highKey = high;
    z.velLow = velLow;
    z.velHigh = velHigh;
    z.rootKey = root;
    return z;
}

SampleSound soundOf(std::vector<SampleSound::Stroke> strokes, std::vector<SampleSound::Zone> zones)
{
    SampleSound s;
    s.strokes = std::move(strokes);
    s.zones = std::move(zones);
    return s;
}

struct Output
{
    std::vector<float> left, right;
};

// Renders consecutive blocks of at most `block` samples into zeroed buffers; the last block takes
// the remainder, e.g. 100 samples at 64 render as 64 then 36.
Output run(SampleEngine& e, int samples, int block = 64)
{
    Output o;
    o.left.assign(std::size_t(samples), 0.0f);
    o.right.assign(std::size_t(samples), 0.0f);
    for (int i = 0; i < samples; i += block)
        e.render(o.left.data() + i, o.right.data() + i, std::min(block, samples - i));
    return o;
}

// Largest absolute value over [from, min(to, size)); an empty range gives 0.
double peak(const std::vector<float>& v, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    double p = 0.0;
    for (std::size_t i = from; i < std::min(to, v.size()); ++i)
        p = std::max(p, std::abs(double(v[i])));
    return p;
}

// Fails on NaN or infinity and also on nonzero values below 1e-30 in magnitude, so a fading voice
// must either stay audible or reach exact zero rather than trail off into tiny values.
bool allFinite(const Output& o)
{
    for (const auto* v : {&o.left, &o.right})
        for (const float x : *v)
            if (!std::isfinite(x) || (x != 0.0f && std::abs(x) < 1e-30f))
                return false;
    return true;
}

/** Frequency from the rising zero crossings, interpolated between samples. */
double frequency(const std::vector<float>& v, double rate, std::size_t from = 0)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < v.size(); ++i)
    {
        if (v[i - 1] < 0.0f && v[i] >= 0.0f)
        {
            // Linear interpolation of the crossing time: with v[i-1] = -0.25 and v[i] = 0.75 the
            // crossing lies 0.25 samples after i - 1.
            const double t = double(i - 1) + double(v[i - 1]) / double(v[i - 1] - v[i]);
            if (first < 0.0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    // Between the first and last crossing lie crossings - 1 whole periods; fewer than two
    // crossings give 0.
    return crossings < 2 ? 0.0 : (crossings - 1) * rate / (last - first);
}

SampleEngine prepared(double rate = 48000.0)
{
    // Zero attack lets a note reach full level at once, so tests can read levels at early samples.
    SampleEngine e;
    e.prepare(rate);
    e.attack = 0.0f;
    return e;
}
} // namespace

TEST(SampleEngine, ZoneChoicePrefersKeyAndVelocityThenKeyAlone)
{
    // The strokes hold 1000, 2000 and 3000, so the chosen zone shows in the level. Key 40 vel 10
    // fits only the 0..59/1..63 zone (1000). Key 100 vel 10 fits no zone by key and velocity, so
    // the key-only fallback picks the 60..126 zone (3000). Key 127 lies only in the zone naming
    // stroke 7, so nothing sounds. Key 120 one octave up becomes 127 and stays silent, and key 55
    // one octave up becomes 67 and picks 3000.
    SampleSound sound = soundOf({dcStroke(1000, 100, true), dcStroke(2000, 100, true), dcStroke(3000, 100, true)},
                                {zone(7), // names no stroke: never chosen
                                 zone(0, 0, 59, 1, 63), zone(1, 0, 59, 64, 127), zone(2, 60, 126, 100, 127),
                                 zone(0, 60, 90, 1, 50)});
    struct Case
    {
        int key, vel, octave;
        double level; // 0: no note
    };
    for (const Case c : {Case{40, 10, 0, 1000}, Case{40, 100, 0, 2000}, Case{70, 120, 0, 3000}, Case{70, 10, 0, 1000},
                         Case{100, 10, 0, 3000}, Case{127, 100, 0, 0}, Case{120, 100, 1, 0}, Case{55, 100, 1, 3000}})
    {
        SCOPED_TRACE(testing::Message() << c.key << "/" << c.vel << " octave " << c.octave);
        SampleEngine e = prepared();
        // Zero sensitivity keeps the level independent of the note velocity.
        e.velocity = 0.0f;
        e.octave = c.octave;
        e.setSound(&sound);
        e.noteOn(c.key, c.vel);
        // The key counts as held even when no zone gives it a voice.
        EXPECT_TRUE(e.isKeyHeld(c.key));
        const Output o = run(e, 32);
        EXPECT_NEAR(o.left[20], c.level * kUnit, 1e-6);
        EXPECT_EQ(e.activeVoices(), c.level > 0 ? 1 : 0);
    }
}

TEST(SampleEngine, VelocityLevels)
{
    struct Case
    {
        float sensitivity;
        int recorded, vel;
        double db;
    };
    // The expected values fit dB = -36 * sensitivity * (reference - vel) / 127, clamped to
    // -36..+6, where reference is the zone's recorded velocity when positive and 127 otherwise.
    // Recorded 100 and vel 20 give -36 * 80 / 127, recorded 100 and vel 127 would give +7.65 and
    // read +6, recorded 200 and vel 1 read -36, and recorded 0 behaves like none.
    for (const Case c : {Case{0.0f, -1, 1, 0.0}, Case{0.0f, -1, 127, 0.0}, Case{0.0f, 100, 20, 0.0},
                         Case{1.0f, 100, 127, 6.0}, Case{1.0f, 100, 20, -36.0 * 80 / 127},
                         Case{1.0f, 100, 1, -36.0 * 99 / 127}, Case{1.0f, 200, 1, -36.0}, Case{0.6f, -1, 64, -36.0 * 0.6 * (1 - 64.0 / 127)},
                         Case{1.0f, -1, 1, -36.0 * 126 / 127}, Case{1.0f, 0, 127, 0.0}})
    {
        SCOPED_TRACE(testing::Message() << c.sensitivity << " rec " << c.recorded << " vel " << c.vel);
        SampleSound sound = soundOf({dcStroke(10000, 100, true)}, {zone(0)});
        sound.zones[0].velocity = c.recorded;
        SampleEngine e = prepared();
        e.velocity = c.sensitivity;
        e.setSound(&sound);
        e.noteOn(60, c.vel);
        const Output o = run(e, 16);
        // Level relative to the unscaled constant, in decibels.
        EXPECT_NEAR(20.0 * std::log10(o.left[10] / (10000 * kUnit)), c.db, 1e-3);
    }
}

TEST(SampleEngine, PitchFollowsKeyTuneOctaveAndRates)
{
    struct Case
    {
        double engineRate, strokeRate;
        int key, octave;
        float tune;
        int root = 60;
    };
    // Each stroke is one second of a 480 Hz sine at its own rate, looped from frame 0, so the
    // measured pitch depends only on the key offset, tune and octave, whatever the stroke and
    // engine rates; e.g. key 72 at root 60 gives 960 Hz, and tune 50 at key 60 gives 480 *
    // 2^(0.5/12).
    for (const Case c : {Case{48000, 48000, 60, 0, 0}, Case{44100, 48000, 72, 0, 0}, Case{96000, 44100, 55, 0, 0},
                         Case{48000, 22050, 60, 0, 50}, Case{48000, 48000, 48, 1, -100},
                         Case{48000, 48000, 120, 1, 0, 120}, // looks up and sounds key 127, not 132
                         Case{0, 48000, 64, 0, 0}, Case{-5, 96000, 60, 0, 0}})
    {
        SCOPED_TRACE(testing::Message() << c.engineRate << " " << c.strokeRate << " key " << c.key);
        // 480 Hz at the stroke's own rate when played at its root.
        SampleSound sound = soundOf({sineStroke(c.strokeRate / 480.0, int(c.strokeRate), c.strokeRate, 0)},
                                    {zone(0, 0, 127, 1, 127, c.root)});
        SampleEngine e = prepared(c.engineRate);
        e.tune = c.tune;
        e.octave = c.octave;
        e.setSound(&sound);
        e.noteOn(c.key, 100);
        // A zero or negative engine rate falls back to 48 kHz, which getSampleRate must then
        // report.
        const double rate = c.engineRate > 0 ? c.engineRate : 48000.0;
        EXPECT_EQ(e.getSampleRate(), rate);
        const Output o = run(e, int(rate / 4));
        // The key plus octave shift is clamped to 127, e.g. 120 + 12 plays as 127, which with root
        // 120 sounds 480 * 2^(7/12).
        const int k = std::min(c.key + 12 * c.octave, 127);
        const double expected = 480.0 * std::exp2((k - c.root + c.tune / 100.0) / 12.0);
        EXPECT_NEAR(frequency(o.left, rate), expected, expected * 1e-3);
    }
}

TEST(SampleEngine, TuneChangesOnlyNewNotes)
{
    // A 100-frame sine at 48 kHz plays 480 Hz; raising tune by 1200 cents while it sounds must
    // leave it at 480, while the next note plays an octave higher at 960 Hz.
    SampleSound sound = soundOf({sineStroke(100, 48000, 48000, 0)}, {zone(0)});
    SampleEngine e = prepared();
    e.setSound(&sound);
    e.noteOn(60, 100);
    run(e, 1000);
    e.tune = 1200.0f;
    EXPECT_NEAR(frequency(run(e, 12000).left, 48000), 480.0, 0.5);
    // Immediate stop, so the next measurement hears only the new note.
    e.allNotesOff(true);
    e.noteOn(60, 100);
    EXPECT_NEAR(frequency(run(e, 12000).left, 48000), 960.0, 1.0);
}

TEST(SampleEngine, AttackRisesLinearly)
{
    for (const double rate : {44100.0, 96000.0})
    {
        // The 10 ms attack is checked against a straight line whose first sample is already
        // 1/length: at 44100 Hz length is 441, so sample 109 should read 110/441 of full level,
        // and from sample length + 2 on the level is full.
        SampleSound sound = soundOf({dcStroke(10000, 100, true)}, {zone(0)});
        SampleEngine e = prepared(rate);
        e.velocity = 0.0f;
        e.attack = 0.01f;
        e.setSound(&sound);
        e.noteOn(60, 100);
        const Output o = run(e, int(rate * 0.02));
        const double full = 10000 * kUnit;
        const std::size_t length = std::size_t(rate * 0.01);
        EXPECT_NEAR(o.left[length / 4 - 1] / full, double(length / 4) / double(length), 1e-4);
        EXPECT_NEAR(o.left[length / 2 - 1] / full, double(length / 2) / double(length), 1e-4);
        EXPECT_NEAR(o.left[length + 2] / full, 1.0, 1e-6);
    }
}

TEST(SampleEngine, ReleaseFalls60DbInTheReleaseTimeThenFreesTheVoice)
{
    for (const double rate : {44100.0, 48000.0, 96000.0})
        for (const float release : {0.0f, 0.1f, 1.0f})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, release " << release);
            // After note-off the level should fall exponentially to -60 dB over the release time,
            // with a 5 ms floor for release 0, and the voice is freed once it reaches -80 dB,
            // about 1.33 release times.
            SampleSound sound = soundOf({dcStroke(10000, 100, true, rate, 2)}, {zone(0)});
            SampleEngine e = prepared(rate);
            e.release = release;
            e.setSound(&sound);
            e.noteOn(60, 127);
            const float before = run(e, 64).left[63];
            e.noteOff(60);
            EXPECT_FALSE(e.isKeyHeld(60));
            const double seconds = std::max(release, 0.005f);
            const int length = int(std::lround(rate * seconds));
            const Output o = run(e, int(length * 1.4), 32);
            // 6.91 time constants at 20 * log10(e), about 8.686 dB each, give about -60.0 dB over
            // the release length.
            const double expected = -6.91 * 20.0 * std::log10(std::exp(1.0)) * length / (seconds * rate);
            EXPECT_NEAR(expected, -60.0, 0.15);
            // The level at the last sample of the release length, relative to the last sample
            // before note-off, must match the expected fall within 0.05 dB.
            EXPECT_NEAR(20.0 * std::log10(o.left[std::size_t(length - 1)] / before), expected, 0.05);
            EXPECT_FLOAT_EQ(o.right[10], -o.left[10]);
            EXPECT_EQ(e.activeVoices(), 0);
            // Beyond 1.34 release lengths the output must be exact zeros, since -80 dB is reached
            // at 80/60, about 1.33 lengths, and the voice is then gone.
            EXPECT_EQ(peak(o.left, std::size_t(length * 1.34)), 0.0); // freed at -80 dB
            EXPECT_TRUE(allFinite(o));
        }
}

TEST(SampleEngine, KeyUpOnUnloopedAndOneShotZones)
{
    struct Case
    {
        const char* what;
        bool looped, oneShot, releaseUnlooped;
        bool playsOn;
    };
    for (const Case c : {Case{"unlooped plays to its end", false, false, false, true},
                         Case{"unlooped released when the sound says so", false, false, true, false},
                         Case{"one-shot ignores key-up", true, true, true, true},
                         Case{"looped releases", true, false, false, false}})
    {
        SCOPED_TRACE(c.what);
        // A 4800-frame constant stroke is keyed off after 100 samples; at sample 3000 after key-up
        // it is still near full level only where key-up leaves it playing, which means unlooped
        // strokes by default and one-shot zones always.
        SampleSound sound = soundOf({dcStroke(10000, 4800, c.looped)}, {zone(0)});
        sound.zones[0].oneShot = c.oneShot;
        sound.releaseUnloopedOnKeyUp = c.releaseUnlooped;
        SampleEngine e = prepared();
        e.velocity = 0.0f;
        e.release = 0.01f;
        e.setSound(&sound);
        e.noteOn(60, 100);
        run(e, 100);
        e.noteOff(60);
        const Output o = run(e, 4000);
        EXPECT_EQ(o.left[3000] > 0.9 * 10000 * kUnit, c.playsOn);
        if (!c.looped && c.playsOn)
        {
            // The stroke's end frees the voice: 4800 frames at one frame per sample.
            run(e, 699);
            // After 100 + 4000 + 699 = 4799 samples the stroke has one frame left, so the voice
            // remains; two more samples pass its end.
            EXPECT_EQ(e.activeVoices(), 1);
            run(e, 2);
            EXPECT_EQ(e.activeVoices(), 0);
        }
    }
}

TEST(SampleEngine, LoopsWithoutSeamsAtAnyPitch)
{
    for (const int channels : {1, 2})
        for (const int key : {60, 61, 79})
        {
            SCOPED_TRACE(testing::Message() << channels << " channels, key " << key);
            // 100-frame period, loop of 20 periods.
            SampleSound sound = soundOf({sineStroke(100, 4000, 44100, 2000, channels)}, {zone(0)});
            SampleEngine e = prepared();
            e.setSound(&sound);
            e.noteOn(key, 127);
            const Output o = run(e, 48000, 128);
            // Frames advanced per output sample are the pitch ratio times the stroke-to-engine
            // rate ratio, e.g. key 79 gives 2^(19/12) * 44100 / 48000, about 2.75.
            const double step = std::exp2((key - 60) / 12.0) * 44100 / 48000;
            // Steepest change between output samples for a 16000 sine of period 100 frames: 16000
            // * 2π/100 per frame times step frames per sample, in output units.
            const double slope = 16000 * 2 * M_PI / 100 * step * kUnit;
            for (const auto* v : {&o.left, &o.right})
            {
                double jump = 0.0;
                for (std::size_t i = 1; i < v->size(); ++i)
                    jump = std::max(jump, std::abs(double((*v)[i] - (*v)[i - 1])));
                EXPECT_LT(jump, slope * 1.02);
                // Late in the note the looped sine must still reach its full 16000 amplitude.
                EXPECT_GT(peak(*v, 40000), 0.99 * 16000 * kUnit);
            }
            // The first 2000 samples are skipped; 441 Hz at the stroke's rate becomes 441 *
            // 2^((key - 60)/12) at the output.
            EXPECT_NEAR(frequency(o.left, 48000, 2000), 441.0 * step * 48000 / 44100, 0.5);
            EXPECT_EQ(e.activeVoices(), 1);
        }
}

TEST(SampleEngine, LoopDecayEndsTheVoice)
{
    // 100 dB per second inside the loop (from frame 0): -80 dB after 0.8 s.
    SampleSound sound = soundOf({dcStroke(10000, 480, true)}, {zone(0)});
    sound.strokes[0].loopDecay = 100.0;
    SampleEngine e = prepared();
    e.setSound(&sound);
    e.noteOn(60, 127);
    const Output o = run(e, 24000);
    // 24000 samples are 0.5 s at 48 kHz, so the level is 50 dB down.
    EXPECT_NEAR(20.0 * std::log10(o.left[23999] / o.left[0]), -50.0, 0.05);
    run(e, 14000);
    // 38000 samples (about 0.79 s) are still above -80 dB; by 38500 samples (about 0.80 s) the
    // voice is freed.
    EXPECT_EQ(e.activeVoices(), 1);
    run(e, 500);
    EXPECT_EQ(e.activeVoices(), 0);
}

TEST(SampleEngine, RestrikeFadesTheOldVoiceInAboutThreeMilliseconds)
{
    for (const int octave : {0, 1})
    {
        SCOPED_TRACE(octave);
        // Striking a sounding key again starts a new voice and fades the old one with a 3 ms time
        // constant, 144 samples at 48 kHz; with octave 1 the later note-off on the received key 60
        // must still release the new voice.
        SampleSound sound = soundOf({dcStroke(10000, 480, true)}, {zone(0)});
        SampleEngine e = prepared();
        e.octave = octave;
        e.velocity = 0.0f;
        e.release = 0.01f;
        e.setSound(&sound);
        e.noteOn(60, 100);
        run(e, 100);
        e.noteOn(60, 100);
        EXPECT_EQ(e.activeVoices(), 2);
        // 3 ms time constant: -80 dB after 9.2 time constants (1326 samples).
        const Output o = run(e, 1300, 50);
        // Sample 143 after the restrike is one time constant in: the new voice at full level plus
        // the old one at exp(-1).
        EXPECT_NEAR(o.left[143] / (10000 * kUnit), 1.0 + std::exp(-1.0), 0.01);
        EXPECT_EQ(e.activeVoices(), 2);
        // 1350 samples pass the 1326 needed for -80 dB, so the old voice is gone.
        run(e, 50);
        EXPECT_EQ(e.activeVoices(), 1);
        // The received key releases the new voice.
        e.noteOff(60);
        run(e, 2000);
        EXPECT_EQ(e.activeVoices(), 0);
    }
}

TEST(SampleEngine, PedalHoldsReleasedKeys)
{
    // With the pedal down, released keys keep sounding; lifting the pedal releases only the keys
    // that are no longer held.
    SampleSound sound = soundOf({dcStroke(10000, 480, true)}, {zone(0)});
    SampleEngine e = prepared();
    e.velocity = 0.0f;
    e.release = 0.01f;
    e.setSound(&sound);
    e.setSustain(true);
    EXPECT_TRUE(e.isSustainDown());
    e.noteOn(60, 100);
    e.noteOn(62, 100);
    e.noteOff(60);
    run(e, 2000);
    EXPECT_EQ(e.activeVoices(), 2);
    // Pedal up: key 60 is up and releases; key 62 is still held and plays on.
    e.setSustain(false);
    run(e, 2000);
    EXPECT_EQ(e.activeVoices(), 1);
    e.noteOff(62);
    run(e, 2000);
    EXPECT_EQ(e.activeVoices(), 0);

    // A key struck again under the pedal: the old voice fades, the new one is held by the key.
    e.setSustain(true);
    e.noteOn(64, 100);
    e.noteOff(64);
    e.noteOn(64, 100);
    e.setSustain(false);
    run(e, 4000);
    // Only the second strike of key 64 remains: the restrike faded the first, and pedal up does
    // not release a key that is still held.
    EXPECT_EQ(e.activeVoices(), 1);
}

TEST(SampleEngine, StealsReleasingVoicesFirstThenTheOldest)
{
    // One zone per key, each stroke a constant key + 1, so the output sums the sounding keys.
    std::vector<SampleSound::Stroke> strokes;
    std::vector<SampleSound::Zone> zones;
    for (int k = 0; k < 128; ++k)
    {
        strokes.push_back(dcStroke(int16_t(k + 1), 64, true));
        zones.push_back(zone(k, k, k, 1, 127, k));
    }
    SampleSound sound = soundOf(strokes, zones);
    SampleEngine e = prepared();
    e.velocity = 0.0f;
    // A 30 s release keeps keyed-off voices sounding throughout, so they stay candidates for
    // stealing.
    e.release = 30.0f;
    e.setSound(&sound);
    // Measured 50 ms on, when the fade of a voice taken over has ended.
    auto level = [&] { return double(run(e, 2400).left[2399]) / kUnit; };

    for (int k = 0; k < 64; ++k)
        e.noteOn(k, 100);
    // Keys 0..63 sum key + 1 to 64 * 65 / 2 = 2080; the next note keeps the count at 64, so the
    // engine holds 64 voices here.
    EXPECT_NEAR(level(), 2080.0, 0.05);
    e.noteOn(64, 100); // takes key 0's voice
    EXPECT_EQ(e.activeVoices(), 64);
    // Key 0 is not cut: it fades out within a few milliseconds, outside the voice count.
    const auto fading = run(e, 2400);
    EXPECT_EQ(e.activeVoices(), 64);
    // Sample 0 still holds key 0's value 1 on top of the new sum 2080 - 1 + 65; 144 samples (3 ms)
    // later that part has fallen to exp(-1).
    EXPECT_NEAR(double(fading.left[0]) / kUnit, 2080.0 - 1 + 65 + 1, 0.05);
    EXPECT_NEAR(double(fading.left[144]) / kUnit, 2080.0 - 1 + 65 + std::exp(-1.0), 0.05); // 3 ms
    EXPECT_NEAR(double(fading.left[2399]) / kUnit, 2080.0 - 1 + 65, 0.05);
    e.noteOff(10);
    e.noteOn(100, 100); // takes the releasing key 10, not the oldest (key 1)
    // Key 10's value 11 leaves and key 100's value 101 joins: 2144 - 11 + 101.
    EXPECT_NEAR(level(), 2144.0 - 11 + 101, 0.05);
}

TEST(SampleEngine, AllNotesOff)
{
    // allNotesOff(false) releases every voice, one-shot or pedal-held, and lifts the pedal while
    // the voices finish their release; allNotesOff(true) silences at once.
    SampleSound sound = soundOf({dcStroke(10000, 480, true)}, {zone(0)});
    sound.zones[0].oneShot = true;
    SampleEngine e = prepared();
    e.release = 0.01f;
    e.setSound(&sound);
    e.setSustain(true);
    e.noteOn(60, 100);
    e.noteOn(61, 100);
    e.allNotesOff(false); // releases one-shot voices too
    EXPECT_FALSE(e.isSustainDown());
    EXPECT_FALSE(e.isKeyHeld(60));
    EXPECT_EQ(e.activeVoices(), 2);
    // 1000 samples exceed the 10 ms release down to -80 dB (about 640 samples), so both voices are
    // freed.
    run(e, 1000);
    EXPECT_EQ(e.activeVoices(), 0);

    e.noteOn(60, 100);
    e.allNotesOff(true);
    EXPECT_EQ(e.activeVoices(), 0);
    EXPECT_EQ(peak(run(e, 64).left), 0.0);
}

TEST(SampleEngine, BadInputNeitherCrashesNorPlaysForever)
{
    SampleSound::Stroke noRate = dcStroke(1000, 960, false);
    noRate.sampleRate = 0.0; // plays as 48 kHz
    SampleSound::Stroke shortData = dcStroke(1000, 100, true);
    shortData.frames = 5000; // claims more frames than it holds; its loop lies beyond them
    shortData.loopEnd = 5000;
    SampleSound::Stroke noChannels = dcStroke(1000, 100, true);
    noChannels.channels = 0;
    SampleSound::Stroke brokenLoop = dcStroke(1000, 100, true);
    brokenLoop.loopStart = brokenLoop.loopEnd = 50;
    // Each bad stroke gets its own key range with a root key in it, so keys 5, 15, 25 and 35 play
    // them at unit pitch; the zone naming stroke -1 covers all keys and must never produce a
    // voice.
    SampleSound sound = soundOf({noRate, shortData, noChannels, brokenLoop},
                                {zone(-1, 0, 127), zone(0, 0, 10, 1, 127, 5), zone(1, 11, 20, 1, 127, 15),
                                 zone(2, 21, 30, 1, 127, 25), zone(3, 31, 40, 1, 127, 35)});
    SampleEngine e = prepared();
    e.setSound(&sound);
    // Out-of-range keys, down to INT32_MIN, neither start a voice nor count as held.
    for (const int key : {-1, 128, 1000, INT32_MIN})
    {
        e.noteOn(key, 100);
        e.noteOff(key);
        EXPECT_FALSE(e.isKeyHeld(key));
    }
    EXPECT_EQ(e.activeVoices(), 0);
    for (const int key : {5, 15, 25, 35})
        e.noteOn(key, 1000);
    // Key 50 falls only in the stroke -1 zone, so no voice starts, yet the key is marked held.
    e.noteOn(50, -3);
    // A NaN tune while key 6 starts on the first stroke must not reach the output.
    e.tune = NAN;
    e.noteOn(6, 100);
    e.tune = 0.0f;
    const Output o = run(e, 2000);
    EXPECT_TRUE(allFinite(o));
    // None of them loops, so all end within their readable frames.
    EXPECT_EQ(e.activeVoices(), 0);
    EXPECT_TRUE(e.isKeyHeld(50));

    e.noteOn(5, 100);
    // Clearing the sound stops its voices at once, and later notes find nothing to play.
    e.setSound(nullptr);
    EXPECT_EQ(e.activeVoices(), 0);
    e.noteOn(5, 100);
    EXPECT_EQ(e.activeVoices(), 0);
    EXPECT_EQ(peak(run(e, 64).left), 0.0);
}

TEST(SampleEngine, NoteAndRenderPathsDoNotAllocate)
{
    SampleSound sound = soundOf({sineStroke(100, 4000, 44100, 2000, 2), dcStroke(100, 300, false)},
                                {zone(0, 0, 63), zone(1, 64, 127)});
    SampleEngine e = prepared();
    e.attack = 0.005f;
    e.setSound(&sound);
    std::vector<float> left(256), right(256);
    // Counting starts after setSound and the buffers are set up; 100 notes exceed the 64 voices,
    // so stealing is in the counted span along with pedal, release and both kinds of allNotesOff.
    sv::test::AllocationCounter counter;
    for (int k = 0; k < 100; ++k)
        e.noteOn(k, 1 + k % 127);
    e.setSustain(true);
    for (int k = 0; k < 50; ++k)
        e.noteOff(k);
    e.render(left.data(), right.data(), 256);
    e.setSustain(false);
    e.render(left.data(), right.data(), 256);
    e.allNotesOff(false);
    e.render(left.data(), right.data(), 256);
    e.allNotesOff(true);
    EXPECT_EQ(counter.count(), 0u);
}

TEST(SampleEngine, AnySplitOfABlockRendersTheSame)
{
    // Rendering 9600 samples in one call and in random blocks of 1..700 must give identical
    // output; attack and loop decay make each sample depend on state carried across block
    // boundaries.
    SampleSound sound = soundOf({sineStroke(97.3, 3000, 44100, 1000, 2)}, {zone(0)});
    sound.strokes[0].loopDecay = 20.0;
    auto play = [&](const std::vector<int>& blocks) {
        SampleEngine e = prepared();
        e.attack = 0.01f;
        e.setSound(&sound);
        e.noteOn(60, 90);
        e.noteOn(67, 120);
        Output o;
        o.left.assign(9600, 0.0f);
        o.right.assign(9600, 0.0f);
        int at = 0;
        for (const int b : blocks)
        {
            e.render(o.left.data() + at, o.right.data() + at, b);
            at += b;
        }
        return o;
    };
    const Output whole = play({9600});
    // A fixed seed keeps the split the same on every run.
    std::minstd_rand rng(5);
    std::vector<int> blocks;
    for (int left = 9600; left > 0;)
    {
        const int b = std::min(left, int(1 + rng() % 700));
        blocks.push_back(b);
        left -= b;
    }
    const Output split = play(blocks);
    // Vector equality compares floats exactly, so any rounding difference fails.
    EXPECT_EQ(whole.left, split.left);
    EXPECT_EQ(whole.right, split.right);
}
