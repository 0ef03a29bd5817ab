// The tuned piano engine against the engine as it was before (PianoEngineReference): random
// scores of notes, velocities, pedal, releases, release noises, steals, loops and tunings play
// the same samples within the follower's rounding bound (PianoFollowerTolerance.h), and exactly
// the same samples in hosts' blocks of any size or of ragged sizes.

#include "engines/PianoEngine.h"
#include "tests/engines/PianoEngineReference.h"
#include "tests/engines/PianoFollowerTolerance.h"
#include "tests/fixtures/PianoSoundBuilder.h"
#include "tests/support/BlockRender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
using sv::test::PianoSoundBuilder;
using sv::test::TestStroke;

/** A piano of `channels` channels whose recordings cover what the render loop meets: long and
    short loops, unlooped strokes that end, quick and slow decays, several levels per zone,
    pedal-down strokes and release noises, silence inside a recording. */
std::unique_ptr<sv::PianoSound> scorePiano(int channels)
{
    PianoSoundBuilder b(channels);
    b.undampedFromKey(100).keyReleaseDb(50, 30).keyReleaseDb(51, 90);
    std::mt19937 random(1234u + static_cast<unsigned>(channels));
    for (int zone = 0; zone < 12; ++zone)
    {
        const int low = 12 + 10 * zone;
        const int z = b.addZone(low + 3, zone == 0 ? 0 : low, zone == 11 ? 127 : low + 9);
        for (int type = 0; type < 3; ++type)
            for (int level = 0; level < (type == 1 ? 1 : 3); ++level)
            {
                TestStroke s;
                s.zone = z;
                s.type = type;
                s.level = 60 * level;
                const int frames = 600 + static_cast<int>(random() % 9000);
                s.samples.resize(static_cast<std::size_t>(frames * channels));
                const double cycles = 0.002 + 0.01 * zone + 0.003 * level;
                for (int f = 0; f < frames; ++f)
                    for (int c = 0; c < channels; ++c)
                    {
                        // A stretch of digital silence in some recordings.
                        const bool silent = zone % 3 == 1 && f > frames / 3 && f < frames / 2;
                        const double value = 15000.0 * std::sin(6.2831853 * cycles * f * (1.0 + 0.1 * c))
                                             + 3000.0 * std::sin(0.9 * f + c);
                        s.samples[static_cast<std::size_t>(f * channels + c)] =
                            silent ? int16_t {0} : static_cast<int16_t>(std::lround(value));
                    }
                if (type != 2 && (zone + level) % 4 != 3)
                {
                    // Loops of every length, down to a few frames that a high key steps over.
                    const int length = zone % 4 == 2 ? 4 + static_cast<int>(random() % 5) : frames / 2;
                    s.loopEnd = frames - static_cast<int>(random() % 3);
                    s.loopStart = s.loopEnd - length;
                }
                s.loopDecay = zone % 2 == 0 ? 0.9999 : 1.0;
                s.decay = sv::test::uniformDecay(zone % 3 == 0 ? 0.9995 : 0.99999);
                s.decay[5] = 0.999;
                s.releaseDb = level == 1 ? 0 : 40 + 10 * level;
                s.softReleaseDb = 20;
                s.noiseLevelDiff = type == 2 ? 10 * level : 0;
                b.addStroke(s);
            }
    }
    return b.build();
}

struct Event
{
    int time;  ///< sample at which it happens
    int kind;
    int a;
    int b;
};

/** A random score of `length` samples: notes of random keys and velocities (often many at once,
    so voices are taken over), releases, pedal, changes of every setting, all-notes-off. */
std::vector<Event> randomScore(unsigned seed, int length)
{
    std::mt19937 random(seed);
    std::vector<Event> events;
    int time = 0;
    while (true)
    {
        time += static_cast<int>(random() % 900);
        if (time >= length)
            break;
        const int kind = static_cast<int>(random() % 20);
        events.push_back({time, kind, static_cast<int>(random() % 128), 1 + static_cast<int>(random() % 127)});
    }
    return events;
}

template <typename Engine>
void apply(Engine& engine, const Event& e)
{
    switch (e.kind)
    {
        case 0: case 1: case 2: case 3: case 4: case 5: engine.noteOn(e.a, e.b); break;
        case 6: case 7: case 8: case 9: engine.noteOff(e.a); break;
        case 10: engine.setSustain(e.b % 2 == 0); break;
        case 11: engine.tune = static_cast<float>(e.b - 64) * 0.7f; break;
        case 12: engine.transpose = e.b % 25 - 12; break;
        case 13: engine.velocityOffset = (e.b % 3 - 1) * 15; engine.dynamics = static_cast<float>(e.a) / 127.0f; break;
        case 14: engine.release = 0.1f + static_cast<float>(e.b) / 40.0f; engine.softRelease = e.a % 2 == 0; break;
        case 15: engine.stringRes = e.a % 3 != 0; engine.releaseNoiseGain = static_cast<float>(e.b % 4) / 2.0f; break;
        case 16: for (int k = 0; k < 40; ++k) engine.noteOn((e.a + 3 * k) % 128, e.b); break; // takes voices over
        case 17: for (int k = 0; k < 128; ++k) engine.noteOff(k); break;
        case 18: engine.allNotesOff(e.a % 8 == 0); break;
        default: engine.noteOn(e.a % 20 + 100, e.b); break; // undamped keys
    }
}

using sv::test::StereoAudio;
using sv::test::firstDifference;
using sv::test::largestDifference;

/** Plays the score on a fresh engine, in blocks of the sizes in `blocks` (cycled; 0 there draws
    a random size), each block ending where the next event falls. */
template <typename Engine>
StereoAudio play(const sv::PianoSound& sound, const std::vector<Event>& score, int length, const std::vector<int>& blocks,
                 double rate = 48000.0)
{
    Engine engine;
    engine.prepare(rate);
    engine.setSound(&sound);
    std::size_t next = 0;
    return sv::test::renderInBlocks(engine, length, blocks, [&](int pos) {
        while (next < score.size() && score[next].time <= pos)
            apply(engine, score[next++]);
        return next < score.size() ? score[next].time : length;
    });
}

TEST(PianoEngineMatchesReference, RandomScoresPlayTheSameSamplesInAnyBlocks)
{
    constexpr int length = 96000;
    const std::vector<std::vector<int>> splits = {{256}, {1}, {7}, {64}, {129}, {0}, {37, 500, 16, 3, 130}};
    for (int channels = 1; channels <= 2; ++channels)
    {
        const auto sound = scorePiano(channels);
        for (unsigned seed = 1; seed <= 3; ++seed)
        {
            const std::vector<Event> score = randomScore(seed * 7u + static_cast<unsigned>(channels), length);
            const StereoAudio whole = play<sv::PianoEngine>(*sound, score, length, {256});
            double energy = 0.0;
            for (float s : whole.left)
                energy += static_cast<double>(s) * s;
            ASSERT_GT(energy, 1.0) << "the score must sound";
            for (const auto& blocks : splits)
            {
                SCOPED_TRACE("channels " + std::to_string(channels) + ", seed " + std::to_string(seed) + ", first block "
                             + std::to_string(blocks[0]));
                const StereoAudio expected = play<sv::piano_reference::PianoEngine>(*sound, score, length, blocks);
                const StereoAudio got = blocks == splits[0] ? whole : play<sv::PianoEngine>(*sound, score, length, blocks);
                const float off = largestDifference(got, expected);
                ASSERT_LE(off, sv::test::kFollowerRoundingBound);
                ASSERT_EQ(firstDifference(got, whole), got.left.size()) << "the block split changes the sound";
            }
        }
    }
}

TEST(PianoEngineMatchesReference, EveryRateAndKeyPlaysTheSameSamples)
{
    // Every key at every velocity band, at rates that make steps of every size.
    const auto sound = scorePiano(2);
    std::vector<Event> score;
    for (int key = 0; key < 128; ++key)
    {
        score.push_back({key * 150, 0, key, 1 + (key * 37) % 127});
        score.push_back({key * 150 + 149, 6, (key + 120) % 128, 0});
    }
    constexpr int length = 128 * 150 + 4000;
    for (double rate : {22050.0, 44100.0, 96000.0, 192000.0})
    {
        SCOPED_TRACE("rate " + std::to_string(rate));
        const StereoAudio expected = play<sv::piano_reference::PianoEngine>(*sound, score, length, {256}, rate);
        const StereoAudio got = play<sv::PianoEngine>(*sound, score, length, {100, 256, 3}, rate);
        const float off = largestDifference(got, expected);
        ASSERT_LE(off, sv::test::kFollowerRoundingBound);
        const StereoAudio whole = play<sv::PianoEngine>(*sound, score, length, {256}, rate);
        ASSERT_EQ(firstDifference(got, whole), got.left.size()) << "the block split changes the sound";
    }
}
TEST(PianoEngineMatchesReference, StepsHalfwayBetweenPositionStepsPlayTheSameSamples)
{
    // The lanes place a group's positions at p + k r while no position leaves its binade, r being
    // the step rounded to the binade's position steps. A step exactly halfway between two of them
    // (1 + (2k + 1) 2^-41 between positions 4096 and 8192, whose steps are 2^-40) rounds to the
    // even one, which depends on the position: the lanes add the step sample after sample there,
    // as the reference does. (A voice starting at frame 0 seems to enter that binade on even
    // positions only, where p + k r would agree too: this checks the halfway steps play right,
    // not that the other form would go wrong.)
    constexpr int root = 60;
    const auto stepAt = [](double rate) { return std::pow(2.0, 0.0 / 12.0) * 44100.0 / rate; };
    for (int channels = 1; channels <= 2; ++channels)
    {
        PianoSoundBuilder b(channels);
        TestStroke main;
        main.zone = b.addZone(root, 0, 127);
        constexpr int frames = 12000;
        main.samples.resize(static_cast<std::size_t>(frames * channels));
        std::mt19937 random(99u);
        for (auto& sample : main.samples)
            sample = static_cast<int16_t>(static_cast<int>(random() % 60001) - 30000);
        b.addStroke(main);
        const auto sound = b.build();
        const std::vector<Event> score = {{0, 0, root + 4, 127}};
        constexpr int length = frames - 100;
        for (int k = 0; k < 12; ++k)
        {
            const double step = 1.0 + (2 * k + 1) * 0x1p-41;
            double rate = 44100.0 / step;
            for (int tries = 0; tries < 8 && stepAt(rate) != step; ++tries)
                rate = std::nextafter(rate, stepAt(rate) > step ? 1.0e9 : 0.0);
            ASSERT_EQ(stepAt(rate), step) << "a rate giving the halfway step";
            SCOPED_TRACE("channels " + std::to_string(channels) + ", step 1 + " + std::to_string(2 * k + 1)
                         + " 2^-41");
            const StereoAudio expected = play<sv::piano_reference::PianoEngine>(*sound, score, length, {256}, rate);
            const StereoAudio got = play<sv::PianoEngine>(*sound, score, length, {256}, rate);
            ASSERT_EQ(firstDifference(got, expected), got.left.size());
        }
    }
}

TEST(PianoEngineMatchesReference, LongDigitalSilenceInsideARecording)
{
    // Five seconds of zeros let the level follower fall to its floor and be cleared (after about
    // 240000 samples); a release then must find no level left and play no noise, and the notes
    // after must come out the same.
    for (int channels = 1; channels <= 2; ++channels)
    {
        SCOPED_TRACE("channels " + std::to_string(channels));
        PianoSoundBuilder b(channels);
        const int z = b.addZone(57, 0, 127);
        TestStroke main;
        main.zone = z;
        const int frames = 7 * 44100;
        main.samples.assign(static_cast<std::size_t>(frames * channels), 0);
        for (int f = 0; f < frames; ++f)
            if (f < 44100 || f >= 6 * 44100)
                for (int c = 0; c < channels; ++c)
                    main.samples[static_cast<std::size_t>(f * channels + c)] =
                        static_cast<int16_t>(std::lround(12000.0 * std::sin(0.05 * f)));
        b.addStroke(main);
        for (int level : {0, 200, 400})
        {
            TestStroke noise;
            noise.zone = z;
            noise.type = 2;
            noise.level = level;
            noise.samples = sv::test::sineSamples(3000, 0.02, 9000, channels);
            b.addStroke(noise);
        }
        const auto sound = b.build();
        const std::vector<Event> score = {{0, 0, 60, 100}, {280000, 6, 60, 0}, {282000, 0, 61, 90},
                                          {282500, 6, 61, 0}};
        constexpr int length = 290000;
        for (const auto& blocks : {std::vector<int> {256}, std::vector<int> {0}})
        {
            const StereoAudio expected = play<sv::piano_reference::PianoEngine>(*sound, score, length, blocks);
            const StereoAudio got = play<sv::PianoEngine>(*sound, score, length, blocks);
            const float off = largestDifference(got, expected);
            ASSERT_LE(off, sv::test::kFollowerRoundingBound);
        }
    }
}
} // namespace
