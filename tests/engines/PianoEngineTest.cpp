#include "engines/PianoEngine.h"
#include "tests/fixtures/PianoSoundBuilder.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
using sv::PianoEngine;
using sv::PianoSound;
using sv::test::constantSamples;
using sv::test::PianoSoundBuilder;
using sv::test::sineSamples;
using sv::test::TestStroke;
using sv::test::uniformDecay;

// A zone rooted here plays its recordings unshifted at kKey; at 44.1 kHz one output sample is
// then exactly one recorded frame, so a constant recording comes out exactly constant.
constexpr int kRoot = 56;
constexpr int kKey = 60;
constexpr double kStrokeRate = 44100.0;

/** Output level per unit of recorded sample for a compressed velocity. */
double velocityGain(int v)
{
    const double r = v / 127.0;
    return std::max(r * r, 0.01) * 0.35 / 32767.0;
}

/** Output level per unit of recorded sample of a release noise at attenuation x (0.1 dB). */
double noiseGain(double x, double releaseNoiseGain = 1.0)
{
    return releaseNoiseGain * std::pow(10.0, -x / 100.0) * 0.35 / 32767.0;
}

struct Output
{
    std::vector<float> left;
    std::vector<float> right;
};

Output render(PianoEngine& engine, int frames, int block = 256)
{
    Output out {std::vector<float>(static_cast<std::size_t>(frames)), std::vector<float>(static_cast<std::size_t>(frames))};
    for (int done = 0; done < frames; done += block)
        engine.render(out.left.data() + done, out.right.data() + done, std::min(block, frames - done));
    for (int i = 0; i < frames; ++i)
    {
        const float l = out.left[static_cast<std::size_t>(i)], r = out.right[static_cast<std::size_t>(i)];
        if (!std::isfinite(l) || !std::isfinite(r) || (l != 0.0f && std::fabs(l) < 1.0e-30f))
        {
            ADD_FAILURE() << "bad sample at " << i << ": " << l << ", " << r;
            break;
        }
    }
    return out;
}

int samplesFor(double seconds, double sampleRate)
{
    return static_cast<int>(std::lround(seconds * sampleRate));
}

/** A long constant recording with a loop over most of it. */
TestStroke sustainedStroke(int zone, int type, int level, int16_t value, int channels = 1)
{
    TestStroke s;
    s.zone = zone;
    s.type = type;
    s.level = level;
    s.samples = constantSamples(44100, value, channels);
    s.loopStart = 1000;
    s.loopEnd = 44000;
    return s;
}

/** A constant recording played once, `frames` long. */
TestStroke oneShotStroke(int zone, int type, int level, int16_t value, int frames)
{
    TestStroke s;
    s.zone = zone;
    s.type = type;
    s.level = level;
    s.samples = constantSamples(frames, value);
    return s;
}

float peakOf(const std::vector<float>& x)
{
    float p = 0.0f;
    for (float v : x)
        p = std::max(p, std::fabs(v));
    return p;
}

// ---------------------------------------------------------------------------------------------
// Stroke choice: velocity layers, touch offset and the pedal-down recordings.

struct ChoiceCase
{
    int velocity;
    int velocityOffset;
    bool pedal;
    bool stringRes;
    bool pedalStrokesDecoded;
    int expectedValue;
};

TEST(PianoEngine, ChoosesStrokeByVelocityTouchAndPedal)
{
    PianoSoundBuilder b;
    const int z = b.addZone(kRoot, 0, 127);
    // Main layers 6 dB apart; x (0.1 dB) from velocity = -200 log10(v / 127).
    b.addStroke(sustainedStroke(z, 0, 0, 1000));
    b.addStroke(sustainedStroke(z, 0, 60, 2000));  // from x >= 30
    b.addStroke(sustainedStroke(z, 0, 120, 3000)); // from x >= 90
    b.addStroke(sustainedStroke(z, 1, 0, 5000));
    b.addStroke(sustainedStroke(z, 1, 60, 6000));
    const auto withPedal = b.build();
    const auto withoutPedal = b.build({.decodePedalStrokes = false, .decodeReleaseStrokes = true});

    const ChoiceCase cases[] = {
        {127, 0, false, true, true, 1000},
        {100, 0, false, true, true, 1000}, // x = 20.8
        {80, 0, false, true, true, 2000},  // x = 40.1
        {40, 0, false, true, true, 3000},  // x = 100.3
        {100, 15, false, true, true, 2000},
        {80, -15, false, true, true, 1000},
        {127, 0, true, true, true, 5000},
        {60, 0, true, true, true, 6000},
        {127, 0, true, false, true, 1000},  // string resonance off
        {127, 0, true, true, false, 1000},  // loaded without pedal strokes
        {60, 0, true, true, false, 2000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "velocity " << c.velocity << " offset " << c.velocityOffset << " pedal "
                                        << c.pedal << " stringRes " << c.stringRes << " decoded " << c.pedalStrokesDecoded);
        PianoEngine engine;
        engine.prepare(kStrokeRate);
        engine.setSound(c.pedalStrokesDecoded ? withPedal.get() : withoutPedal.get());
        engine.velocityOffset = c.velocityOffset;
        engine.stringRes = c.stringRes;
        engine.setSustain(c.pedal);
        engine.noteOn(kKey, c.velocity);
        const Output out = render(engine, 200);
        EXPECT_NEAR(out.left[100] / velocityGain(c.velocity), c.expectedValue, 0.01);
        EXPECT_EQ(out.right[100], out.left[100]);
        EXPECT_EQ(engine.activeVoices(), 1);
    }
}

TEST(PianoEngine, CompressesVelocityIntoGain)
{
    PianoSoundBuilder b;
    b.addStroke(sustainedStroke(b.addZone(kRoot, 0, 127), 0, 0, 32767));
    const auto sound = b.build();

    struct Case
    {
        float dynamics;
        int velocity;
        int compressed;
    };
    const Case cases[] = {{1.0f, 127, 127}, {1.0f, 64, 64}, {0.0f, 1, 127}, {0.0f, 64, 127}, {0.5f, 1, 64},
                          {1.0f, 1, 1},     {1.0f, 12, 12}, {1.0f, 300, 127}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "dynamics " << c.dynamics << " velocity " << c.velocity);
        PianoEngine engine;
        engine.prepare(kStrokeRate);
        engine.setSound(sound.get());
        engine.dynamics = c.dynamics;
        engine.noteOn(kKey, c.velocity);
        const Output out = render(engine, 64);
        // Full scale at 127 gives 0.35; gain follows (v/127)^2 and stops 20 dB down.
        EXPECT_NEAR(out.left[32], 32767.0 * velocityGain(c.compressed), 1.0e-5);
    }
}

TEST(PianoEngine, FindsZoneOfTransposedKey)
{
    PianoSoundBuilder b;
    b.addStroke(sustainedStroke(b.addZone(20, 0, 50), 0, 0, 1000));
    b.addStroke(sustainedStroke(b.addZone(90, 64, 127), 0, 0, 2000));
    const auto sound = b.build();

    struct Case
    {
        int key;
        int transpose;
        int expectedValue; // 0: no zone, nothing plays
    };
    const Case cases[] = {{10, 0, 1000}, {100, 0, 2000}, {60, 100, 2000}, {100, -120, 1000}, {55, 0, 0}, {45, 10, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " transpose " << c.transpose);
        PianoEngine engine;
        engine.prepare(kStrokeRate);
        engine.setSound(sound.get());
        engine.transpose = c.transpose;
        engine.noteOn(c.key, 127);
        EXPECT_EQ(engine.activeVoices(), c.expectedValue != 0 ? 1 : 0);
        const Output out = render(engine, 3000);
        EXPECT_NEAR(out.left[2000] / velocityGain(127), c.expectedValue, 0.01);
    }
}

// ---------------------------------------------------------------------------------------------
// Pitch.

double measureHz(const std::vector<float>& x, int from, double sampleRate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (std::size_t i = static_cast<std::size_t>(from) + 1; i < x.size(); ++i)
    {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0)
                first = t;
            else
                ++crossings;
            last = t;
        }
    }
    return crossings > 0 ? crossings * sampleRate / (last - first) : 0.0;
}

TEST(PianoEngine, PlaysAtKeyPitchAtEverySampleRate)
{
    // 441 Hz at the recording's 44.1 kHz, looped over whole cycles.
    PianoSoundBuilder b;
    TestStroke sine;
    sine.zone = b.addZone(kRoot, 0, 127);
    sine.samples = sineSamples(88200, 0.01, 20000);
    sine.loopStart = 44100;
    sine.loopEnd = 88200;
    b.addStroke(sine);
    const auto sound = b.build();

    struct Case
    {
        double sampleRate;
        int key;
        float tuneCents;
        int transpose;
        double expectedHz;
    };
    const double semitone = std::pow(2.0, 1.0 / 12.0);
    const Case cases[] = {
        {44100.0, kKey, 0.0f, 0, 441.0},
        {48000.0, kKey, 0.0f, 0, 441.0},
        {96000.0, kKey, 0.0f, 0, 441.0},
        {48000.0, kKey + 12, 0.0f, 0, 882.0},
        {44100.0, kKey - 12, 0.0f, 0, 220.5},
        {48000.0, kKey, 100.0f, 0, 441.0 * semitone},
        {96000.0, kKey, -50.0f, 7, 441.0 * std::pow(semitone, 6.5)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.sampleRate << " Hz, key " << c.key << ", tune " << c.tuneCents
                                        << ", transpose " << c.transpose);
        PianoEngine engine;
        engine.prepare(c.sampleRate);
        engine.setSound(sound.get());
        engine.tune = c.tuneCents;
        engine.transpose = c.transpose;
        engine.noteOn(c.key, 127);
        const Output out = render(engine, samplesFor(1.5, c.sampleRate));
        EXPECT_NEAR(measureHz(out.left, samplesFor(0.1, c.sampleRate), c.sampleRate), c.expectedHz,
                    c.expectedHz * 0.0005);
    }
}

TEST(PianoEngine, StereoPianoKeepsItsChannelsApart)
{
    PianoSoundBuilder b(2);
    TestStroke s = sustainedStroke(b.addZone(kRoot, 0, 127), 0, 0, 1000, 2);
    for (std::size_t i = 1; i < s.samples.size(); i += 2)
        s.samples[i] = -3000;
    b.addStroke(s);
    const auto sound = b.build();

    PianoEngine engine;
    engine.prepare(kStrokeRate);
    engine.setSound(sound.get());
    engine.noteOn(kKey, 127);
    const Output out = render(engine, 2000);
    EXPECT_NEAR(out.left[1500] / velocityGain(127), 1000.0, 0.01);
    EXPECT_NEAR(out.right[1500] / velocityGain(127), -3000.0, 0.01);
}

TEST(PianoEngine, UnloopedStrokeEndsAtItsLastFrame)
{
    PianoSoundBuilder b;
    b.addStroke(oneShotStroke(b.addZone(kRoot, 0, 127), 0, 0, 10000, 1000));
    const auto sound = b.build();
    for (const auto& [key, samples] : {std::pair {kKey, 1000}, std::pair {kKey + 12, 500}})
    {
        SCOPED_TRACE(key);
        PianoEngine engine;
        engine.prepare(kStrokeRate);
        engine.setSound(sound.get());
        engine.noteOn(key, 127);
        const Output out = render(engine, samples);
        EXPECT_FLOAT_EQ(out.left.back(), static_cast<float>(10000 * velocityGain(127)));
        EXPECT_EQ(peakOf(render(engine, 64).left), 0.0f);
        EXPECT_EQ(engine.activeVoices(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Decay: the recorded per-sample decay by distance from the recorded key, and in the loop.

TEST(PianoEngine, DecaysByDistanceFromRecordedKeyAtEverySampleRate)
{
    // Factor i halves the level in 1 / (i + 1) seconds (factors are per sample at 22.05 kHz).
    std::array<double, 14> decay {};
    for (int i = 0; i < 14; ++i)
        decay[static_cast<std::size_t>(i)] = std::pow(0.5, (i + 1) / 22050.0);

    PianoSoundBuilder b;
    TestStroke s = oneShotStroke(b.addZone(kRoot, 0, 127), 0, 0, 10000, 40000);
    s.decay = decay;
    b.addStroke(s);
    const auto sound = b.build();

    struct Case
    {
        double sampleRate;
        int keyFromRoot;
        int factorIndex;
    };
    // root - key below -1 uses factor 0, otherwise 1 + min(root - key, 12).
    const Case cases[] = {{44100.0, 4, 0},   {48000.0, 2, 0},   {96000.0, 1, 0},  {44100.0, 0, 1},
                          {48000.0, -5, 6},  {96000.0, -12, 13}, {44100.0, -30, 13}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.sampleRate << " Hz, key - root " << c.keyFromRoot);
        PianoEngine engine;
        engine.prepare(c.sampleRate);
        engine.setSound(sound.get());
        engine.noteOn(kRoot + c.keyFromRoot, 127);
        const int start = 10, quarter = samplesFor(0.25, c.sampleRate);
        const Output out = render(engine, start + quarter + 1);
        const double expected = std::pow(0.5, (c.factorIndex + 1) * 0.25);
        EXPECT_NEAR(out.left[static_cast<std::size_t>(start + quarter)] / out.left[start], expected, expected * 1e-4);
    }
}

TEST(PianoEngine, LoopHasItsOwnDecay)
{
    PianoSoundBuilder b;
    TestStroke s = sustainedStroke(b.addZone(kRoot, 0, 127), 0, 0, 10000);
    s.loopStart = 4410; // 0.1 s into the recording
    s.loopEnd = 44100;
    s.decay = uniformDecay(1.0);
    s.loopDecay = std::pow(0.5, 1.0 / (0.5 * 22050.0)); // halves every 0.5 s
    b.addStroke(s);
    const auto sound = b.build();

    for (double rate : {44100.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        PianoEngine engine;
        engine.prepare(rate);
        engine.setSound(sound.get());
        engine.noteOn(kKey, 127);
        const Output out = render(engine, samplesFor(1.2, rate));
        const auto at = [&](double seconds) { return out.left[static_cast<std::size_t>(samplesFor(seconds, rate))]; };
        EXPECT_FLOAT_EQ(at(0.09), at(0.01));
        EXPECT_NEAR(at(0.6) / at(0.1), 0.5, 0.002);
        EXPECT_NEAR(at(1.1) / at(0.1), 0.25, 0.002);
    }
}

// ---------------------------------------------------------------------------------------------
// Release.

TEST(PianoEngine, ReleasesWithPerKeyOrStrokeReleaseTime)
{
    struct Case
    {
        int keyDb;
        int strokeDb;
        int strokeSoftDb;
        bool soft;
        float release;
        int transpose;
        double expectedTau; // seconds: 10^(dB/20) * 1.5 ms to fall 60 dB, times release
    };
    const double ms = 0.0015 / 6.91;
    const Case cases[] = {
        {40, 20, 30, false, 1.0f, 0, 100 * ms},
        {0, 60, 30, false, 1.0f, 0, 1000 * ms},
        {40, 60, 30, true, 1.0f, 0, std::pow(10.0, 1.5) * ms},
        {0, 0, 0, false, 1.0f, 0, 100 * ms},   // nothing given: 40 dB
        {40, 60, 0, true, 1.0f, 0, 100 * ms},  // soft level 0: 40 dB
        {60, 0, 0, false, 2.0f, 0, 2000 * ms},
        {60, 0, 0, false, 0.0f, 0, 0.002},     // never faster than 2 ms
        {60, 0, 0, false, 1.0f, 5, 100 * ms},  // the transposed key's entry (key 65: 40 dB)
    };
    const double rate = 48000.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "key dB " << c.keyDb << ", stroke " << c.strokeDb << "/" << c.strokeSoftDb
                                        << ", soft " << c.soft << ", release " << c.release << ", transpose " << c.transpose);
        PianoSoundBuilder b;
        TestStroke s = sustainedStroke(b.addZone(kRoot, 0, 127), 0, 0, 10000);
        s.releaseDb = c.strokeDb;
        s.softReleaseDb = c.strokeSoftDb;
        b.addStroke(s);
        b.keyReleaseDb(kKey, c.keyDb).keyReleaseDb(kKey + 5, 40);
        const auto sound = b.build();

        PianoEngine engine;
        engine.prepare(rate);
        engine.setSound(sound.get());
        engine.softRelease = c.soft;
        engine.release = c.release;
        engine.transpose = c.transpose;
        engine.noteOn(kKey, 127);
        render(engine, 1000);
        engine.noteOff(kKey);
        const int n = std::max(1, samplesFor(c.expectedTau, rate));
        const Output out = render(engine, n + 1);
        const double measuredTau = n / (rate * std::log(out.left[0] / out.left[static_cast<std::size_t>(n)]));
        EXPECT_NEAR(measuredTau, c.expectedTau, c.expectedTau * 0.01);

        // The voice ends once it is 80 dB down, and is silent from then on.
        render(engine, samplesFor(10.0 * c.expectedTau, rate) + 100);
        EXPECT_EQ(engine.activeVoices(), 0);
        EXPECT_EQ(peakOf(render(engine, 256).left), 0.0f);
    }
}

/** A piano with one looped main stroke (10000) and a one-second release noise (20000). The
    noise recording carries a loop, which a release noise never plays: it sounds once. */
std::unique_ptr<PianoSound> pianoWithNoise(int undampedFromKey = 109)
{
    PianoSoundBuilder b;
    const int z = b.addZone(kRoot, 0, 127);
    b.addStroke(sustainedStroke(z, 0, 0, 10000));
    TestStroke noise = oneShotStroke(z, 2, 0, 20000, 44100);
    noise.loopStart = 22050;
    noise.loopEnd = 44100;
    b.addStroke(noise);
    b.undampedFromKey(undampedFromKey);
    return b.build();
}

TEST(PianoEngine, PedalHoldsReleasedKeyUntilLifted)
{
    const auto sound = pianoWithNoise();
    PianoEngine engine;
    engine.prepare(kStrokeRate);
    engine.setSound(sound.get());

    engine.noteOn(kKey, 127);
    render(engine, 500);
    engine.setSustain(true);
    engine.noteOff(kKey);
    Output out = render(engine, 4410);
    EXPECT_EQ(engine.activeVoices(), 1);
    EXPECT_FLOAT_EQ(out.left.back(), static_cast<float>(10000 * velocityGain(127)));

    // Lifting the pedal releases the key (40 dB: 22 ms) and starts its release noise.
    engine.setSustain(false);
    EXPECT_EQ(engine.activeVoices(), 2);
    out = render(engine, samplesFor(0.3, kStrokeRate));
    EXPECT_EQ(engine.activeVoices(), 1);
    // Noise at velocity 127 of an undecayed note, 5 dB below its level (no level difference given).
    EXPECT_NEAR(out.left.back() / noiseGain(50.0), 20000.0, 0.5);

    // The noise plays once to its end.
    render(engine, samplesFor(0.75, kStrokeRate));
    EXPECT_EQ(engine.activeVoices(), 0);
    EXPECT_EQ(peakOf(render(engine, 256).left), 0.0f);
}

TEST(PianoEngine, PedalLiftSparesKeysHeldAgain)
{
    const auto sound = pianoWithNoise();
    const float steady = static_cast<float>(10000 * velocityGain(127));

    // Held again by a new stroke of the key: the old voice made way, the new one plays on.
    {
        PianoEngine engine;
        engine.prepare(kStrokeRate);
        engine.setSound(sound.get());
        engine.setSustain(true);
        engine.noteOn(kKey, 127);
        engine.noteOff(kKey);
        engine.noteOn(kKey, 127);
        render(engine, 2000);
        engine.setSustain(false);
        const Output out = render(engine, 2000);
        EXPECT_EQ(engine.activeVoices(), 1);
        EXPECT_FLOAT_EQ(out.left.back(), steady);
    }
    // Held again by a note-on of velocity 0: the key is down, nothing new starts.
    {
        PianoEngine engine;
        engine.prepare(kStrokeRate);
        engine.setSound(sound.get());
        engine.setSustain(true);
        engine.noteOn(kKey, 127);
        engine.noteOff(kKey);
        engine.noteOn(kKey, 0);
        EXPECT_EQ(engine.activeVoices(), 1);
        engine.setSustain(false);
        const Output out = render(engine, 2000);
        EXPECT_EQ(engine.activeVoices(), 1);
        EXPECT_FLOAT_EQ(out.left.back(), steady);
        engine.noteOff(kKey);
        EXPECT_EQ(engine.activeVoices(), 2); // released, with its noise
    }
}

TEST(PianoEngine, ReleaseNoiseFollowsVelocityAndDecayedLevel)
{
    struct Case
    {
        double levelAtRelease; // envelope of the note when let go
        int velocity;
        int velocityOffset;
        float noiseGainSetting;
        int expectedValue; // 0: no noise
        double expectedX;  // attenuation of the noise, 0.1 dB
    };
    // Noise layers at 0 (8000, level difference +30) and 20 dB (16000, none given: +50).
    const Case cases[] = {
        {1.0, 127, 0, 1.0f, 8000, 30.0},
        {1.0, 64, 0, 1.0f, 8000, -200.0 * std::log10(64.0 / 127.0) + 30.0},
        {1.0, 127, 15, 1.0f, 8000, 45.0},
        {0.08, 127, 0, 1.0f, 16000, -100.0 * std::log10(0.08) + 50.0}, // 22 dB decayed: the quieter layer
        {0.08, 127, 0, 0.5f, 16000, -100.0 * std::log10(0.08) + 50.0},
        {1.0, 127, 0, 0.0f, 0, 0.0},         // release noises off
        {0.0005, 127, 0, 1.0f, 0, 0.0},      // 66 dB decayed: x = 330, too quiet to play
    };
    const double rate = kStrokeRate;
    const double holdSeconds = 0.5;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "level " << c.levelAtRelease << " velocity " << c.velocity << " offset "
                                        << c.velocityOffset << " gain " << c.noiseGainSetting);
        PianoSoundBuilder b;
        const int z = b.addZone(kRoot, 0, 127);
        TestStroke main = oneShotStroke(z, 0, 0, 10000, 44100);
        main.decay = uniformDecay(std::pow(c.levelAtRelease, 1.0 / (holdSeconds * 22050.0)));
        b.addStroke(main);
        TestStroke loud = oneShotStroke(z, 2, 0, 8000, 44100);
        loud.noiseLevelDiff = 30;
        b.addStroke(loud);
        b.addStroke(oneShotStroke(z, 2, 200, 16000, 44100));
        const auto sound = b.build();

        PianoEngine engine;
        engine.prepare(rate);
        engine.setSound(sound.get());
        engine.velocityOffset = c.velocityOffset;
        engine.releaseNoiseGain = c.noiseGainSetting;
        engine.release = 0.0f; // the note itself is gone 20 ms after its release
        engine.noteOn(kKey, c.velocity);
        render(engine, samplesFor(holdSeconds, rate));
        engine.noteOff(kKey);
        const Output out = render(engine, samplesFor(0.05, rate));
        if (c.expectedValue == 0)
        {
            EXPECT_EQ(engine.activeVoices(), 0);
            EXPECT_EQ(out.left.back(), 0.0f);
        }
        else
        {
            EXPECT_EQ(engine.activeVoices(), 1);
            EXPECT_NEAR(out.left.back() / noiseGain(c.expectedX, c.noiseGainSetting), c.expectedValue,
                        c.expectedValue * 0.01);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The undamped top of the keyboard.

TEST(PianoEngine, UndampedKeysRingOnUntilAllNotesOff)
{
    const auto sound = pianoWithNoise(72);
    const double rate = 48000.0;
    struct Case
    {
        int key;
        int transpose;
        bool undamped;
    };
    const Case cases[] = {{80, 0, true}, {72, 0, true}, {70, 2, true}, {71, 0, false}, {75, -4, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " transpose " << c.transpose);
        PianoEngine engine;
        engine.prepare(rate);
        engine.setSound(sound.get());
        engine.transpose = c.transpose;
        engine.noteOn(c.key, 127);
        const float steady = render(engine, 2000).left.back();
        engine.noteOff(c.key);
        if (!c.undamped)
        {
            EXPECT_EQ(engine.activeVoices(), 2); // releasing, and its noise
            continue;
        }
        // No damper: no release, no noise; the string rings on.
        EXPECT_EQ(engine.activeVoices(), 1);
        EXPECT_FLOAT_EQ(render(engine, samplesFor(0.2, rate)).left.back(), steady);

        // All notes off stops it in a 2 ms fade.
        engine.allNotesOff(false);
        const Output out = render(engine, samplesFor(0.03, rate));
        EXPECT_NEAR(out.left[96] / out.left[0], std::exp(-1.0), 0.001);
        EXPECT_EQ(engine.activeVoices(), 0);
    }
}

TEST(PianoEngine, AllNotesOffReleasesOrStops)
{
    const auto sound = pianoWithNoise(72);
    for (bool force : {false, true})
    {
        SCOPED_TRACE(force);
        PianoEngine engine;
        engine.prepare(kStrokeRate);
        engine.setSound(sound.get());
        engine.setSustain(true);
        engine.noteOn(60, 127); // damped
        engine.noteOn(80, 127); // undamped
        engine.noteOff(60);
        render(engine, 1000);
        engine.allNotesOff(force);
        // Without force: the damped key releases with its noise and the undamped one fades.
        EXPECT_EQ(engine.activeVoices(), force ? 0 : 3);
        if (force)
        {
            EXPECT_EQ(peakOf(render(engine, 256).left), 0.0f);
        }
        render(engine, samplesFor(0.3, kStrokeRate));
        EXPECT_EQ(engine.activeVoices(), force ? 0 : 1); // the noise plays on
        // The pedal is up: a new note released now releases at once.
        engine.noteOn(60, 127);
        render(engine, 500);
        engine.noteOff(60);
        render(engine, samplesFor(0.3, kStrokeRate));
        EXPECT_EQ(engine.activeVoices(), force ? 1 : 2); // its noise, and the earlier one's
    }
}

// ---------------------------------------------------------------------------------------------
// Striking a key again, and voice stealing.

TEST(PianoEngine, StruckAgainKeyFadesItsOldVoiceButNotItsNoise)
{
    const double rate = 48000.0;
    PianoSoundBuilder b;
    const int z = b.addZone(kRoot, 0, 127);
    b.addStroke(sustainedStroke(z, 0, 0, 1000));
    b.addStroke(sustainedStroke(z, 0, 60, 2000));
    b.addStroke(oneShotStroke(z, 2, 0, 20000, 44100));
    const auto sound = b.build();

    PianoEngine engine;
    engine.prepare(rate);
    engine.setSound(sound.get());
    engine.noteOn(kKey, 127);
    render(engine, 1000);
    engine.noteOn(kKey, 80);
    EXPECT_EQ(engine.activeVoices(), 2);
    Output out = render(engine, samplesFor(0.03, rate));
    const double fresh = 2000 * velocityGain(80), old = 1000 * velocityGain(127);
    EXPECT_NEAR(out.left[0], fresh + old, 1e-6);
    EXPECT_NEAR(out.left[96], fresh + old * std::exp(-1.0), 1e-5); // 2 ms
    EXPECT_NEAR(out.left.back(), fresh, 1e-6);
    EXPECT_EQ(engine.activeVoices(), 1);

    // Let go and strike again: the release noise plays on beside the new voice.
    engine.release = 0.0f;
    engine.noteOff(kKey);
    EXPECT_EQ(engine.activeVoices(), 2);
    engine.noteOn(kKey, 127);
    EXPECT_EQ(engine.activeVoices(), 3);
    out = render(engine, samplesFor(0.03, rate));
    EXPECT_EQ(engine.activeVoices(), 2);
    // (The note's first frames overshoot a little as they rise from silence, which makes the
    // noise about 0.3% quieter.)
    const double noise = 20000 * noiseGain(-200.0 * std::log10(80.0 / 127.0) + 50.0);
    EXPECT_NEAR(out.left.back(), old + noise, noise * 0.005);
}

/** A piano of one-key zones, each key's recording a constant 100 * key. */
std::unique_ptr<PianoSound> pianoOfKeys(bool withNoise, int keyReleaseDb)
{
    PianoSoundBuilder b;
    for (int key = 0; key < 128; ++key)
    {
        const int z = b.addZone(std::max(key - 4, 1), key, key);
        b.addStroke(sustainedStroke(z, 0, 0, static_cast<int16_t>(100 * key)));
        if (withNoise)
            b.addStroke(oneShotStroke(z, 2, 0, 30000, 44100));
    }
    b.allKeysReleaseDb(keyReleaseDb);
    return b.build();
}

double sumOfKeys(int from, int to)
{
    double sum = 0.0;
    for (int key = from; key <= to; ++key)
        sum += 100.0 * key;
    return sum * velocityGain(127);
}

TEST(PianoEngine, StealsOldestReleasingVoiceThenOldestVoice)
{
    const auto sound = pianoOfKeys(false, 120); // 120 dB: the release takes minutes
    PianoEngine engine;
    engine.prepare(kStrokeRate);
    engine.setSound(sound.get());
    for (int key = 10; key < 10 + PianoEngine::kVoiceCount; ++key)
        engine.noteOn(key, 127);
    EXPECT_EQ(engine.activeVoices(), 96);
    EXPECT_NEAR(render(engine, 1000).left.back(), sumOfKeys(10, 105), 1e-3);

    // Every voice plays: the oldest (key 10) gives way. It is not cut: it fades out in 2 ms
    // beside the 96 voices, which stay 96.
    engine.noteOn(106, 127);
    EXPECT_EQ(engine.activeVoices(), 96);
    const Output taken = render(engine, 1000);
    EXPECT_EQ(engine.activeVoices(), 96);
    const double key10 = 100.0 * 10 * velocityGain(127);
    EXPECT_NEAR(taken.left[0], sumOfKeys(11, 106) + key10, 0.05 * key10);
    const auto fade = static_cast<std::size_t>(0.002 * kStrokeRate);
    EXPECT_NEAR(taken.left[fade], sumOfKeys(11, 106) + key10 * std::exp(-1.0), 0.05 * key10);
    EXPECT_NEAR(taken.left.back(), sumOfKeys(11, 106), 1e-3);
    engine.noteOff(10); // its voice is gone: nothing to release
    EXPECT_NEAR(render(engine, 1000).left.back(), sumOfKeys(11, 106), 1e-3);

    // A releasing voice goes before any playing one, even an older one.
    engine.noteOff(50);
    engine.noteOn(107, 127);
    EXPECT_EQ(engine.activeVoices(), 96);
    EXPECT_NEAR(render(engine, 1000).left.back(), sumOfKeys(11, 107) - 100.0 * 50 * velocityGain(127), 1e-3);
}

TEST(PianoEngine, VoicesInAnySlotsKeepSoundingAsOthersEnd)
{
    // A quick release: a let-go key ends within a few milliseconds and frees its slot.
    const auto sound = pianoOfKeys(false, 1);
    PianoEngine engine;
    engine.prepare(kStrokeRate);
    engine.setSound(sound.get());
    const auto settle = [&] { return render(engine, 4410).left.back(); };
    for (int key = 20; key < 30; ++key) // slots 0 to 9
        engine.noteOn(key, 127);
    EXPECT_NEAR(settle(), sumOfKeys(20, 29), 1e-3);

    // The lower slots end; the top one plays on, alone.
    for (int key = 20; key < 29; ++key)
        engine.noteOff(key);
    EXPECT_NEAR(settle(), sumOfKeys(29, 29), 1e-3);
    EXPECT_EQ(engine.activeVoices(), 1);

    // New notes take the lowest free slots, below and beside it.
    engine.noteOn(40, 127);
    engine.noteOn(41, 127);
    EXPECT_EQ(engine.activeVoices(), 3);
    EXPECT_NEAR(settle(), sumOfKeys(29, 29) + sumOfKeys(40, 41), 1e-3);

    // The top one ends, and a gap opens below the others; new notes fill it and go past them.
    engine.noteOff(29);
    engine.noteOff(40);
    EXPECT_NEAR(settle(), sumOfKeys(41, 41), 1e-3);
    for (int key = 60; key < 64; ++key)
        engine.noteOn(key, 127);
    EXPECT_EQ(engine.activeVoices(), 5);
    EXPECT_NEAR(settle(), sumOfKeys(41, 41) + sumOfKeys(60, 63), 1e-3);

    // A fresh sound empties every slot; voices start again from the first.
    engine.setSound(sound.get());
    EXPECT_EQ(engine.activeVoices(), 0);
    engine.noteOn(70, 127);
    EXPECT_EQ(engine.activeVoices(), 1);
    EXPECT_NEAR(settle(), sumOfKeys(70, 70), 1e-3);
}

TEST(PianoEngine, ReleaseNoiseTakesOldestVoiceWhenAllPlay)
{
    const auto sound = pianoOfKeys(true, 40);
    PianoEngine engine;
    engine.prepare(kStrokeRate);
    engine.setSound(sound.get());
    engine.release = 0.0f;
    for (int key = 10; key < 10 + PianoEngine::kVoiceCount; ++key)
        engine.noteOn(key, 127);
    render(engine, 100);

    // The youngest key lets go; its noise needs a voice and takes the oldest (key 10).
    engine.noteOff(105);
    EXPECT_EQ(engine.activeVoices(), 96);
    const Output out = render(engine, samplesFor(0.05, kStrokeRate));
    EXPECT_EQ(engine.activeVoices(), 95);
    EXPECT_NEAR(out.left.back(), sumOfKeys(11, 104) + 30000 * noiseGain(50.0), 1e-3);
}

// ---------------------------------------------------------------------------------------------
// Loops, events at the edges, sound changes.

TEST(PianoEngine, HighKeyOverShortLoopKeepsPlaying)
{
    // Key 127 over a zone rooted at 1 steps about 2300 frames per sample at 22.05 kHz: one step
    // spans hundreds of 4-frame loops, and the position must fold back into the loop every time.
    PianoSoundBuilder b;
    TestStroke s;
    s.zone = b.addZone(1, 0, 127);
    s.samples = constantSamples(64, 12000);
    s.loopStart = 60;
    s.loopEnd = 64;
    b.addStroke(s);
    const auto sound = b.build();

    PianoEngine engine;
    engine.prepare(22050.0);
    engine.setSound(sound.get());
    engine.noteOn(127, 127);
    const float steady = static_cast<float>(12000 * velocityGain(127));
    std::vector<float> left(65536), right(65536);
    for (int block = 0; block < 24; ++block) // 1.5 million samples: far past 2^31 frames
        engine.render(left.data(), right.data(), 65536);
    EXPECT_EQ(engine.activeVoices(), 1);
    const Output out = render(engine, 1000);
    for (float x : out.left)
        ASSERT_FLOAT_EQ(x, steady);
}

TEST(PianoEngine, IgnoresKeysOutsideMidiRangeAndBadSampleRates)
{
    const auto sound = pianoWithNoise();
    PianoEngine engine;
    engine.prepare(kStrokeRate);
    engine.setSound(sound.get());
    for (int key : {-1, 128, 1000, -100000})
    {
        engine.noteOn(key, 127);
        engine.noteOff(key);
    }
    EXPECT_EQ(engine.activeVoices(), 0);

    // A rate of 0 or below plays as 48 kHz.
    PianoEngine reference;
    reference.prepare(48000.0);
    reference.setSound(sound.get());
    reference.noteOn(kKey + 7, 100);
    const Output expected = render(reference, 3000);
    for (double rate : {0.0, -44100.0})
    {
        SCOPED_TRACE(rate);
        PianoEngine engine2;
        engine2.prepare(rate);
        engine2.setSound(sound.get());
        engine2.noteOn(kKey + 7, 100);
        EXPECT_EQ(render(engine2, 3000).left, expected.left);
    }
}

TEST(PianoEngine, SetSoundSilencesAndNullSoundPlaysNothing)
{
    const auto sound = pianoWithNoise();
    PianoEngine engine;
    engine.prepare(kStrokeRate);
    engine.setSound(sound.get());
    engine.noteOn(kKey, 127);
    engine.noteOn(kKey + 2, 127);
    render(engine, 500);

    engine.setSound(nullptr);
    EXPECT_EQ(engine.activeVoices(), 0);
    engine.noteOn(kKey + 4, 127);
    engine.noteOff(kKey);
    EXPECT_EQ(engine.activeVoices(), 0);
    EXPECT_EQ(peakOf(render(engine, 500).left), 0.0f);

    // With a sound again, notes play as before.
    engine.setSound(sound.get());
    EXPECT_EQ(engine.activeVoices(), 0);
    engine.setSustain(true);
    engine.noteOn(kKey + 5, 127);
    render(engine, 500);
    engine.noteOff(kKey + 5);
    EXPECT_EQ(engine.activeVoices(), 1);
    engine.setSustain(false);
    EXPECT_EQ(engine.activeVoices(), 2);
}

// ---------------------------------------------------------------------------------------------
// Real-time properties.

/** Plays a passage with pedal, repeated keys, release noises and stealing, in given blocks. */
Output playPassage(const PianoSound& sound, int block)
{
    PianoEngine engine;
    engine.prepare(48000.0);
    engine.setSound(&sound);
    engine.tune = 13.0f;
    Output out {std::vector<float>(24000), std::vector<float>(24000)};
    int done = 0;
    const auto until = [&](int frame) {
        while (done < frame)
        {
            const int n = std::min(block, frame - done);
            engine.render(out.left.data() + done, out.right.data() + done, n);
            done += n;
        }
    };
    for (int k = 0; k < 100; ++k)
        engine.noteOn(30 + k % 60, 40 + k);
    until(3001);
    engine.setSustain(true);
    engine.noteOff(40);
    engine.noteOff(41);
    until(7777);
    engine.noteOn(40, 100);
    until(9000);
    engine.setSustain(false);
    until(12345);
    for (int k = 30; k < 90; ++k)
        engine.noteOff(k);
    until(20000);
    engine.allNotesOff(false);
    until(24000);
    return out;
}

std::unique_ptr<PianoSound> stereoSinePiano()
{
    PianoSoundBuilder b(2);
    for (int zone = 0; zone < 8; ++zone)
    {
        const int z = b.addZone(12 + 16 * zone, 16 * zone, 16 * zone + 15);
        for (int type = 0; type < 3; ++type)
        {
            TestStroke s;
            s.zone = z;
            s.type = type;
            s.level = 40 * type;
            s.samples = sineSamples(6000, 0.013 * (type + 1), 15000, 2);
            for (std::size_t i = 1; i < s.samples.size(); i += 2)
                s.samples[i] = static_cast<int16_t>(s.samples[i] / 2);
            if (type != 2)
            {
                s.loopStart = 3000;
                s.loopEnd = 5923;
                s.loopDecay = 0.99995;
            }
            s.decay = uniformDecay(0.99999);
            b.addStroke(s);
        }
    }
    return b.build();
}

TEST(PianoEngine, AnySplitOfThePassageRendersTheSame)
{
    const auto sound = stereoSinePiano();
    const Output whole = playPassage(*sound, 24000);
    EXPECT_GT(peakOf(whole.left), 0.01f);
    for (int block : {1, 13, 64, 512})
    {
        SCOPED_TRACE(block);
        const Output split = playPassage(*sound, block);
        EXPECT_EQ(split.left, whole.left);
        EXPECT_EQ(split.right, whole.right);
    }
}

TEST(PianoEngine, NotesPedalAndRenderDoNotAllocate)
{
    const auto sound = stereoSinePiano();
    PianoEngine engine;
    engine.prepare(48000.0);
    std::vector<float> left(512), right(512);

    sv::test::AllocationCounter counter;
    engine.setSound(sound.get());
    for (int k = 0; k < 120; ++k) // more notes than voices
        engine.noteOn(k, 1 + k % 127);
    engine.render(left.data(), right.data(), 512);
    engine.setSustain(true);
    for (int k = 0; k < 60; ++k)
        engine.noteOff(k);
    engine.noteOn(20, 90);
    engine.render(left.data(), right.data(), 64);
    engine.setSustain(false);
    for (int k = 60; k < 120; ++k)
        engine.noteOff(k);
    engine.render(left.data(), right.data(), 512);
    engine.allNotesOff(false);
    engine.render(left.data(), right.data(), 512);
    engine.allNotesOff(true);
    engine.setSound(nullptr);
    EXPECT_EQ(counter.count(), 0u);
}
} // namespace
