// The piano reader's stroke decoder against the plain scalar decoder it replaced: the same
// samples, bit for bit, and the same message for every damaged stroke.
#include "formats/npno/PianoReader.h"
#include "formats/npno/StrokeDecoder.h"
#include "tests/fixtures/NpnoWriter.h"
#include "tests/formats/StrokeDecoderReference.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace
{
using sv::test::NpnoLayout;
using sv::test::NpnoPiano;
using sv::test::NpnoStroke;

struct Rng
{
    uint32_t state;
    uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    int below(int n) { return int(next() % uint32_t(n)); }
};

/** `frames` frames of a sine under noise of about `noiseBits` bits, per channel, faded in and
    out over 100 frames so that the stroke joins a zero history and the zero padding smoothly. */
std::vector<int32_t> noisySine(int frames, int channels, double amplitude, double period, int noiseBits, Rng& rng)
{
    std::vector<int32_t> v;
    for (int f = 0; f < frames; ++f)
    {
        const double fade = std::min({1.0, f / 100.0, (frames - 1 - f) / 100.0});
        for (int ch = 0; ch < channels; ++ch)
        {
            const int noise = noiseBits > 0 ? int(rng.next() % (1u << noiseBits)) - (1 << (noiseBits - 1)) : 0;
            v.push_back(int32_t(std::lround(fade * (amplitude * std::sin(2.0 * M_PI * f / period + ch) + noise))));
        }
    }
    return v;
}

struct Shape
{
    const char* label;
    int channels;
    int blockWords;
    int width; // 0 = narrowest per block
    std::vector<int> blockOrders;
    double amplitude;
    int noiseBits;
    int emptyBlocks = 0;
};

/** A piano of three strokes of `shape` (main, pedal, release types), each with its own history. */
NpnoPiano pianoOf(const Shape& shape, Rng& rng)
{
    NpnoPiano plan;
    plan.channels = shape.channels;
    plan.blockWords = shape.blockWords;
    sv::test::mapNpnoZone(plan, 56, 40, 80, 3);
    for (int type = 0; type < 3; ++type)
    {
        NpnoStroke s;
        s.type = type;
        s.levelByte = type == 0 ? 0 : 30;
        s.width = shape.width;
        s.blockOrders = shape.blockOrders;
        s.emptyBlocks = shape.emptyBlocks;
        const int frames = 700 + 911 * type;
        s.samples = noisySine(frames, shape.channels, shape.amplitude / (type + 1), 37.0 + 20 * type, shape.noiseBits, rng);
        if (shape.width == 0) // the narrowest widths take any history; fixed ones start from silence
            for (int ch = 0; ch < shape.channels; ++ch)
                for (int i = 0; i < 4; ++i)
                    s.history[ch][i] = int32_t(rng.next() % 201) - 100;
        plan.strokes.push_back(std::move(s));
    }
    return plan;
}

enum class Outcome
{
    notDecoded, ///< the reader stopped at the directory: nothing to compare
    decoded,
    failed
};

/** Reads `bytes` on one worker and checks it against the reference decoder on every stroke the
    options select, given the directory as the reader parses it. */
Outcome matchesReference(const std::vector<uint8_t>& bytes, const sv::npno::Piano& directory, sv::LoadOptions options)
{
    std::string error;
    auto sound = sv::npno::readPiano(bytes.data(), bytes.size(), "test.npno", error, nullptr, nullptr, options, 1);
    if (sound == nullptr && error.rfind("El piano está dañado: ", 0) != 0)
        return Outcome::notDecoded;

    std::string expectedError;
    std::vector<std::vector<int16_t>> expected;
    for (const auto& s : directory.strokes)
    {
        const bool selected = s.type == 0 || (s.type == 1 && options.decodePedalStrokes)
                              || (s.type == 2 && options.decodeReleaseStrokes);
        if (!selected)
        {
            expected.emplace_back();
            continue;
        }
        auto r = sv::test::referenceDecodeStroke(bytes.data(), int64_t(bytes.size()), directory.channels,
                                                 directory.blockWords, s);
        if (!r.message.empty())
        {
            expectedError = "El piano está dañado: " + r.message;
            break;
        }
        expected.push_back(std::move(r.samples));
    }

    if (!expectedError.empty())
    {
        EXPECT_EQ(sound, nullptr);
        EXPECT_EQ(error, expectedError);
        return Outcome::failed;
    }
    EXPECT_NE(sound, nullptr) << error;
    if (sound == nullptr)
        return Outcome::failed;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_TRUE(sound->audio[i].samples == expected[i]) << "stroke " << i;
        EXPECT_EQ(sound->audio[i].samples.size(), expected[i].size()) << "stroke " << i;
        EXPECT_EQ(sound->audio[i].frames, expected[i].empty() ? 0 : int(directory.strokes[i].frames));
    }

    // More workers place the strokes differently in memory and must not change a bit.
    auto many = sv::npno::readPiano(bytes.data(), bytes.size(), "test.npno", error, nullptr, nullptr, options, 3);
    EXPECT_NE(many, nullptr) << error;
    if (many != nullptr)
    {
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(many->audio[i].samples == expected[i]) << "stroke " << i << " on three workers";
    }
    return Outcome::decoded;
}

const std::vector<Shape>& shapes()
{
    static const std::vector<Shape> list = {
        {"mono, narrowest widths, order 2", 1, 60, 0, {2}, 3000, 4},
        {"mono, width 1, order 0", 1, 120, 1, {0}, 0, 0},
        {"mono, width 16, order 0, full scale", 1, 96, 16, {0}, 32000, 0},
        {"mono, width 17, orders 1 to 4", 1, 200, 17, {1, 2, 3, 4}, 60000, 8},
        {"mono, width 24, order 3", 1, 511, 24, {3}, 1 << 20, 12},
        {"mono, width 31, order 0, near the 32-bit limits", 1, 300, 31, {0}, 1.0e9, 20},
        {"stereo, narrowest widths, orders change", 2, 120, 0, {4, 0, 2, 1, 3}, 20000, 6},
        {"stereo, width 7, order 1", 2, 400, 7, {1}, 30, 3},
        {"stereo, width 20, order 4", 2, 1022, 20, {4}, 200000, 10},
        {"stereo, width 31, order 0", 2, 700, 31, {0}, 1.0e9, 16},
        {"stereo, blocks too wide for frames first", 2, 120, 0, {3}, 500, 2, 2},
        {"mono, peak of 2 x 32767 (halves)", 1, 90, 0, {1}, 65534, 0},
        // Blocks of fewer than four frames: the history carries over partly from older blocks.
        {"mono, one frame a block, order 4", 1, 58, 14, {4}, 2000, 4},
        {"mono, three frames a block, orders change", 1, 60, 14, {4, 3, 2}, 2000, 4},
        {"stereo, three frames a block, order 3", 2, 60, 7, {3}, 20, 2},
    };
    return list;
}

TEST(StrokeDecoderMatchesReference, IntactPianos)
{
    Rng rng {7};
    for (const auto& shape : shapes())
    {
        SCOPED_TRACE(shape.label);
        NpnoLayout layout;
        const auto bytes = sv::test::writeNpno(pianoOf(shape, rng), &layout);
        std::string error;
        auto sound = sv::npno::readPiano(bytes.data(), bytes.size(), "test.npno", error, nullptr, nullptr, {}, 1);
        ASSERT_NE(sound, nullptr) << error;
        for (const auto options : {sv::LoadOptions {}, sv::LoadOptions {false, true}, sv::LoadOptions {true, false}})
            EXPECT_EQ(matchesReference(bytes, sound->piano, options), Outcome::decoded);
    }
}

TEST(StrokeDecoderMatchesReference, PianoLargerThanA2MbPage)
{
    // Decoded audio and scratch of 2 MB or more take memory of their own from the system.
    Rng rng {3};
    NpnoPiano plan;
    plan.channels = 2;
    sv::test::mapNpnoZone(plan, 56, 40, 80, 2);
    for (int i = 0; i < 2; ++i)
    {
        NpnoStroke s;
        s.levelByte = 30 * i;
        s.samples = noisySine(300'000 + 1'000 * i, 2, 12000, 91.0, 6, rng);
        plan.strokes.push_back(std::move(s));
    }
    const auto bytes = sv::test::writeNpno(plan);
    std::string error;
    auto sound = sv::npno::readPiano(bytes.data(), bytes.size(), "test.npno", error, nullptr, nullptr, {}, 1);
    ASSERT_NE(sound, nullptr) << error;
    EXPECT_EQ(matchesReference(bytes, sound->piano, {}), Outcome::decoded);
}

TEST(StrokeDecoderMatchesReference, DamagedPianos)
{
    // Random damage to block headers, payloads and the directory's frame counts: each damaged
    // file decodes to the reference's samples or fails with the reference's message.
    Rng rng {99};
    int compared = 0;
    int failed = 0;
    for (const auto& shape : shapes())
    {
        SCOPED_TRACE(shape.label);
        NpnoLayout layout;
        const auto intact = sv::test::writeNpno(pianoOf(shape, rng), &layout);
        std::string error;
        auto sound = sv::npno::readPiano(intact.data(), intact.size(), "test.npno", error, nullptr, nullptr, {}, 1);
        ASSERT_NE(sound, nullptr) << error;
        const int64_t blockBytes = 2 * int64_t(layout.blockWords);

        for (int round = 0; round < 40; ++round)
        {
            auto bytes = intact;
            auto directory = sound->piano;
            const int stroke = rng.below(3);
            const int64_t first = layout.strokeOffsets[size_t(stroke)];
            const int64_t block = first + blockBytes * rng.below(layout.strokeBlocks[size_t(stroke)]);
            switch (round % 4)
            {
                case 0: // a block header: another width or order, or an invalid one
                    bytes[size_t(block + 1)] = uint8_t(rng.below(256));
                    break;
                case 1: // a width one step away, so the frames no longer add up or fall short
                    bytes[size_t(block + 1)] = uint8_t(bytes[size_t(block + 1)] + (rng.below(2) != 0 ? 1 : -1));
                    break;
                case 2: // payload bytes anywhere in the stroke, the last byte of the file included
                    for (int k = 0; k < 8; ++k)
                    {
                        const int64_t end = first + blockBytes * layout.strokeBlocks[size_t(stroke)];
                        const int64_t at = k == 0 && stroke == 2 ? int64_t(bytes.size()) - 1
                                                                 : first + int64_t(rng.next()) % (end - first);
                        bytes[size_t(at)] = uint8_t(rng.below(256));
                    }
                    break;
                default: // the directory's frame count, within what the blocks can hold
                {
                    auto& s = directory.strokes[size_t(stroke)];
                    const uint32_t frames = s.frames - std::min<uint32_t>(s.frames, uint32_t(rng.below(200)));
                    s.frames = frames;
                    sv::test::putNpnoU32(bytes, layout.entry(stroke) + 6, frames);
                    break;
                }
            }
            const auto outcome = matchesReference(bytes, directory, {rng.below(2) != 0, true});
            compared += outcome != Outcome::notDecoded ? 1 : 0;
            failed += outcome == Outcome::failed ? 1 : 0;
        }
    }
    // Enough of both outcomes to mean something.
    EXPECT_GT(compared, 300);
    EXPECT_GT(failed, 100);
    EXPECT_GT(compared - failed, 60);
}

TEST(StrokeDecoderMatchesReference, NormalisationRoundsLikeTheScalarCode)
{
    // Peaks whose quotients land exactly on halves (even peaks), the smallest peaks, and the
    // largest magnitude a 32-bit sample can have; lengths and starts that leave vector tails.
    for (const uint32_t peak : {1u, 2u, 3u, 7u, 65534u, 32767u, 32768u, 98301u, 1u << 20, 2147483647u, 2147483648u})
    {
        SCOPED_TRACE(peak);
        std::vector<int32_t> in;
        const auto p = int64_t(peak);
        for (int64_t v = -std::min<int64_t>(p, 3000); v <= std::min<int64_t>(p, 3000); ++v)
            in.push_back(int32_t(std::max<int64_t>(v, INT32_MIN)));
        Rng rng {peak};
        for (int k = 0; k < 3000; ++k)
        {
            const int64_t v = int64_t(rng.next() * 256ull + rng.below(256)) % (2 * p + 1) - p;
            in.push_back(int32_t(std::max<int64_t>(std::min<int64_t>(v, INT32_MAX), INT32_MIN)));
        }
        in.push_back(int32_t(std::max<int64_t>(-p, INT32_MIN)));
        in.push_back(int32_t(std::min<int64_t>(p, INT32_MAX)));
        for (const size_t start : {size_t {0}, size_t {1}, size_t {3}})
        {
            const size_t count = in.size() - start - start;
            std::vector<int16_t> want(count + 1, 77), got(count + 1, 77);
            sv::test::referenceNormalise(in.data() + start, want.data() + 1, count, peak);
            sv::npno::normaliseSamples(in.data() + start, got.data() + 1, count, peak);
            ASSERT_EQ(got, want) << "from " << start;
        }
    }
}
} // namespace
