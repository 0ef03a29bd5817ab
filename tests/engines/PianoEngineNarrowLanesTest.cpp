// The lane loops of every CPU forced on whatever CPU runs the tests: eight lanes (AVX2) and four
// (SSE2) against the one-sample engine kept as reference (PianoEngineReference) within the
// follower's rounding bound (PianoFollowerTolerance.h), and against the widest lanes this CPU
// plays (sixteen from windows of frames where it has AVX-512) bit for bit: mono and stereo
// recordings, loops long and short, ends, decays, steps on both sides of the window's largest
// and blocks of any size.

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
#include <type_traits>
#include <vector>

namespace
{
using sv::test::PianoSoundBuilder;
using sv::test::TestStroke;

/** Eight zones of two velocity levels and release noises; loops of half the recording, loops
    of a few frames, and unlooped strokes that end; a stretch of digital silence in some. */
std::unique_ptr<sv::PianoSound> lanePiano(int channels)
{
    PianoSoundBuilder b(channels);
    b.undampedFromKey(110);
    std::mt19937 random(77u + static_cast<unsigned>(channels));
    for (int zone = 0; zone < 8; ++zone)
    {
        const int low = 16 * zone;
        const int z = b.addZone(low + 8, low, low + 15);
        for (int layer = 0; layer < 3; ++layer)
        {
            const int type = layer == 2 ? 2 : 0;
            TestStroke s;
            s.zone = z;
            s.type = type;
            s.level = layer == 1 ? 80 : 0;
            const int frames = 500 + static_cast<int>(random() % 6000);
            s.samples.resize(static_cast<std::size_t>(frames * channels));
            for (int f = 0; f < frames; ++f)
                for (int c = 0; c < channels; ++c)
                {
                    const bool silent = zone % 3 == 1 && f > frames / 3 && f < frames / 2;
                    const double value = 14000.0 * std::sin(0.013 * (zone + 1) * f * (1.0 + 0.2 * c))
                                         + 4000.0 * std::sin(1.1 * f + c);
                    s.samples[static_cast<std::size_t>(f * channels + c)] =
                        silent ? int16_t {0} : static_cast<int16_t>(std::lround(value));
                }
            if (type == 0 && zone % 4 != 3)
            {
                const int length = zone % 4 == 2 ? 3 + static_cast<int>(random() % 6) : frames / 2;
                s.loopEnd = frames - static_cast<int>(random() % 3);
                s.loopStart = s.loopEnd - length;
            }
            s.loopDecay = 0.9999;
            s.decay = sv::test::uniformDecay(zone % 2 == 0 ? 0.9995 : 0.99999);
            s.releaseDb = 50;
            s.noiseLevelDiff = type == 2 ? 20 : 0;
            b.addStroke(s);
        }
    }
    return b.build();
}

using sv::test::StereoAudio;
using sv::test::firstDifference;

/** Plays random notes, releases and pedal on a fresh engine in blocks of the sizes given
    (cycled; 0 draws a random size). */
template <typename Engine>
StereoAudio play(const sv::PianoSound& sound, unsigned seed, int length, const std::vector<int>& blocks,
                 int lanes = 16, double rate = 48000.0)
{
    Engine engine;
    if constexpr (std::is_same_v<Engine, sv::PianoEngine>)
        engine.limitLanes(lanes);
    engine.prepare(rate);
    engine.setSound(&sound);
    std::mt19937 events(seed);
    int nextEvent = 0;
    return sv::test::renderInBlocks(engine, length, blocks, [&](int pos) {
        if (pos == nextEvent)
        {
            const int key = static_cast<int>(events() % 128), kind = static_cast<int>(events() % 8);
            if (kind < 4)
                engine.noteOn(key, 1 + static_cast<int>(events() % 127));
            else if (kind < 7)
                engine.noteOff(key);
            else
                engine.setSustain(events() % 2 == 0);
            engine.tune = static_cast<float>(static_cast<int>(events() % 200) - 100) * 0.5f;
            nextEvent = pos + 1 + static_cast<int>(events() % 700);
        }
        return nextEvent;
    });
}

TEST(PianoEngineNarrowLanes, PlayTheReferenceSamplesInAnyBlocks)
{
    constexpr int length = 60000;
    // At 22.05 kHz the steps reach past the sixteen lanes' largest (dsp::kWindowStep), which
    // leaves the rest of those voices to eight lanes.
    for (double rate : {48000.0, 22050.0})
        for (int channels = 1; channels <= 2; ++channels)
        {
            const auto sound = lanePiano(channels);
            for (unsigned seed = 1; seed <= 2; ++seed)
            {
                const StereoAudio expected =
                    play<sv::piano_reference::PianoEngine>(*sound, seed, length, {256}, 16, rate);
                double energy = 0.0;
                for (float s : expected.left)
                    energy += static_cast<double>(s) * s;
                ASSERT_GT(energy, 1.0) << "the notes must sound";
                for (const auto& blocks : {std::vector<int> {256}, {1}, {7}, {129}, {0}})
                {
                    const StereoAudio widest = play<sv::PianoEngine>(*sound, seed, length, blocks, 16, rate);
                    for (int lanes : {8, 4})
                    {
                        SCOPED_TRACE("rate " + std::to_string(rate) + ", channels " + std::to_string(channels)
                                     + ", seed " + std::to_string(seed) + ", first block "
                                     + std::to_string(blocks[0]) + ", lanes " + std::to_string(lanes));
                        const StereoAudio got = play<sv::PianoEngine>(*sound, seed, length, blocks, lanes, rate);
                        const float off = sv::test::largestDifference(got, expected);
                        ASSERT_LE(off, sv::test::kFollowerRoundingBound);
                        const std::size_t at = firstDifference(got, widest);
                        ASSERT_EQ(at, got.left.size())
                            << lanes << " and " << sv::PianoEngine::widestLanes() << " lanes differ at sample " << at;
                    }
                }
            }
        }
}

/** Notes struck at every place of the follower's grid (sixteen lanes start on it, so each voice
    takes its own single samples to get there), loud and soft in turn, an odd number of them, held
    by the pedal and let go together; some keys transposed far up, past the sixteen lanes' largest
    step, so that voices of both kinds sound together. */
template <typename Engine>
StereoAudio playStaggered(const sv::PianoSound& sound, const std::vector<int>& blocks, int lanes)
{
    Engine engine;
    if constexpr (std::is_same_v<Engine, sv::PianoEngine>)
        engine.limitLanes(lanes);
    engine.prepare(48000.0);
    engine.setSound(&sound);
    engine.setSustain(true);
    std::vector<int> strikes; // note k at 37 k + k % 8
    for (int k = 0; k < 13; ++k)
        strikes.push_back(37 * k + k % 8);
    constexpr int kLift = 9000;
    std::size_t next = 0;
    return sv::test::renderInBlocks(engine, 12000, blocks, [&](int pos) {
        for (; next < strikes.size() && strikes[next] == pos; ++next)
        {
            const int k = static_cast<int>(next);
            engine.tune = k % 4 == 3 ? 1100.0f : 3.0f * k; // 1100 cents: steps near 2
            engine.noteOn(24 + 7 * k, k % 2 == 0 ? 127 : 9);
        }
        if (pos == kLift)
            engine.setSustain(false);
        if (next < strikes.size())
            return strikes[next];
        return pos < kLift ? kLift : 1 << 30;
    });
}

TEST(PianoEngineNarrowLanes, VoicesStruckAtEveryPlaceOfTheGridPlayTheSameSamples)
{
    for (int channels = 1; channels <= 2; ++channels)
    {
        const auto sound = lanePiano(channels);
        for (const auto& blocks : {std::vector<int> {256}, {64, 300, 5}, {0}})
        {
            SCOPED_TRACE("channels " + std::to_string(channels) + ", first block " + std::to_string(blocks[0]));
            const StereoAudio widest = playStaggered<sv::PianoEngine>(*sound, blocks, 16);
            const StereoAudio eight = playStaggered<sv::PianoEngine>(*sound, blocks, 8);
            const std::size_t at = firstDifference(eight, widest);
            ASSERT_EQ(at, eight.left.size()) << "8 and " << sv::PianoEngine::widestLanes() << " lanes differ at sample " << at;
            const StereoAudio expected = playStaggered<sv::piano_reference::PianoEngine>(*sound, blocks, 16);
            ASSERT_LE(sv::test::largestDifference(widest, expected), sv::test::kFollowerRoundingBound);
        }
    }
}
} // namespace
