// The tuned sample engine against the engine as it was before (SampleEngineReference): random
// scores of notes, velocities, pedal, releases, steals, attacks, loops, one-shots and tunings
// play exactly the same samples, in hosts' blocks of any size or of ragged sizes.

#include "engines/SampleEngine.h"
#include "tests/engines/SampleEngineReference.h"
#include "tests/support/BlockRender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
using sv::nsmp::SampleSound;

/** Strokes of `channels` channels covering what the render loop meets: long and very short
    loops (a high key steps over them), decaying loops, one-shot and unlooped strokes that end,
    loops reaching the last frame or not, recording rates apart from the output's. */
SampleSound scoreSound(int channels, bool releaseUnlooped)
{
    SampleSound sound;
    sound.releaseUnloopedOnKeyUp = releaseUnlooped;
    std::mt19937 random(77u + static_cast<unsigned>(channels));
    for (int k = 0; k < 10; ++k)
    {
        SampleSound::Stroke s;
        s.channels = channels;
        s.frames = 500 + static_cast<int>(random() % 12000);
        s.sampleRate = k % 3 == 0 ? 44100.0 : (k % 3 == 1 ? 48000.0 : 32000.0);
        s.data.resize(static_cast<std::size_t>(s.frames * channels));
        for (int f = 0; f < s.frames; ++f)
            for (int c = 0; c < channels; ++c)
                s.data[static_cast<std::size_t>(f * channels + c)] = static_cast<int16_t>(
                    std::lround(14000.0 * std::sin(0.01 * (k + 1) * f * (1.0 + 0.2 * c)) + 2500.0 * std::sin(1.3 * f)));
        if (k % 4 != 3)
        {
            s.loop = true;
            s.loopEnd = s.frames - (k % 2 == 0 ? 0 : 1 + static_cast<int>(random() % 50));
            const int length = k % 4 == 2 ? 3 + static_cast<int>(random() % 6) : s.loopEnd / 2;
            s.loopStart = s.loopEnd - length;
            s.loopDecay = k % 3 == 0 ? 12.0 : 0.0;
        }
        sound.strokes.push_back(std::move(s));
    }
    for (int z = 0; z < 12; ++z)
    {
        SampleSound::Zone zone;
        zone.lowKey = 11 * z;
        zone.highKey = std::min(127, 11 * z + 10);
        zone.rootKey = zone.lowKey + 5;
        zone.velLow = z % 2 == 0 ? 1 : 64;
        zone.velHigh = z % 2 == 0 ? 63 : 127;
        zone.stroke = z % 10;
        zone.oneShot = z % 5 == 4;
        zone.velocity = z % 3 == 0 ? -1 : 90;
        sound.zones.push_back(zone);
        if (z % 2 == 0)
        {
            zone.velLow = 64;
            zone.velHigh = 127;
            zone.stroke = (z + 3) % 10;
            sound.zones.push_back(zone);
        }
    }
    return sound;
}

struct Event
{
    int time;  ///< sample at which it happens
    int kind;
    int a;
    int b;
};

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
        const int kind = static_cast<int>(random() % 16);
        events.push_back({time, kind, static_cast<int>(random() % 128), 1 + static_cast<int>(random() % 127)});
    }
    return events;
}

template <typename Engine>
void apply(Engine& engine, const Event& e)
{
    switch (e.kind)
    {
        case 0: case 1: case 2: case 3: case 4: engine.noteOn(e.a, e.b); break;
        case 5: case 6: case 7: engine.noteOff(e.a); break;
        case 8: engine.setSustain(e.b % 2 == 0); break;
        case 9: engine.tune = static_cast<float>(e.b - 64) * 0.9f; engine.octave = e.a % 3 - 1; break;
        case 10: engine.attack = e.b % 3 == 0 ? 0.0f : static_cast<float>(e.b) * 0.0004f; break;
        case 11: engine.release = 0.001f + static_cast<float>(e.b) * 0.004f; engine.velocity = static_cast<float>(e.a) / 127.0f; break;
        case 12: for (int k = 0; k < 70; ++k) engine.noteOn((e.a + 5 * k) % 128, e.b); break; // takes voices over
        case 13: for (int k = 0; k < 128; ++k) engine.noteOff(k); break;
        case 14: engine.allNotesOff(e.a % 6 == 0); break;
        default: engine.noteOn(e.a, e.b); engine.noteOn(e.a, 128 - e.b); break; // struck again at once
    }
}

using sv::test::StereoAudio;
using sv::test::firstDifference;

/** Plays the score on a fresh engine, in blocks of the sizes in `blocks` (cycled; 0 there draws
    a random size), each block ending where the next event falls. */
template <typename Engine>
StereoAudio play(const SampleSound& sound, const std::vector<Event>& score, int length, const std::vector<int>& blocks,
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

TEST(SampleEngineMatchesReference, RandomScoresPlayTheSameSamplesInAnyBlocks)
{
    constexpr int length = 96000;
    const std::vector<std::vector<int>> splits = {{256}, {1}, {7}, {64}, {129}, {0}, {37, 500, 16, 3, 130}};
    for (int channels = 1; channels <= 2; ++channels)
    {
        const SampleSound sound = scoreSound(channels, channels == 1);
        for (unsigned seed = 1; seed <= 3; ++seed)
        {
            const std::vector<Event> score = randomScore(seed * 5u + static_cast<unsigned>(channels), length);
            const StereoAudio whole = play<sv::nsmp::SampleEngine>(sound, score, length, {256});
            double energy = 0.0;
            for (float s : whole.left)
                energy += static_cast<double>(s) * s;
            ASSERT_GT(energy, 1.0) << "the score must sound";
            for (const auto& blocks : splits)
            {
                SCOPED_TRACE("channels " + std::to_string(channels) + ", seed " + std::to_string(seed) + ", first block "
                             + std::to_string(blocks[0]));
                const StereoAudio expected = play<sv::nsmp_reference::SampleEngine>(sound, score, length, blocks);
                const StereoAudio got = blocks == splits[0] ? whole : play<sv::nsmp::SampleEngine>(sound, score, length, blocks);
                const std::size_t at = firstDifference(got, expected);
                ASSERT_EQ(at, got.left.size()) << "at sample " << at << ": " << got.left[at] << " / " << got.right[at]
                                               << " against " << expected.left[at] << " / " << expected.right[at];
                ASSERT_EQ(firstDifference(got, whole), got.left.size()) << "the block split changes the sound";
            }
        }
    }
}

TEST(SampleEngineMatchesReference, EveryRateAndKeyPlaysTheSameSamples)
{
    // Every key at every velocity, at rates that make steps of every size; three channels play
    // the first on both sides.
    std::vector<Event> score;
    for (int key = 0; key < 128; ++key)
    {
        score.push_back({key * 150, 0, key, 1 + (key * 37) % 127});
        score.push_back({key * 150 + 149, 5, (key + 120) % 128, 0});
    }
    constexpr int length = 128 * 150 + 4000;
    for (int channels : {2, 3})
    {
        const SampleSound sound = scoreSound(channels, false);
        for (double rate : {22050.0, 44100.0, 96000.0, 192000.0})
        {
            SCOPED_TRACE("channels " + std::to_string(channels) + ", rate " + std::to_string(rate));
            const StereoAudio expected = play<sv::nsmp_reference::SampleEngine>(sound, score, length, {256}, rate);
            const StereoAudio got = play<sv::nsmp::SampleEngine>(sound, score, length, {100, 256, 3}, rate);
            const std::size_t at = firstDifference(got, expected);
            ASSERT_EQ(at, got.left.size()) << "at sample " << at;
        }
    }
}
} // namespace
