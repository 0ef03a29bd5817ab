#include "formats/presets/SynthPreset.h"
#include "tests/fixtures/PresetBits.h"

#include <gtest/gtest.h>

namespace
{
using sv::synth::kFields;
using sv::synth::kSynthFieldCount;
using sv::test::PresetBits;

std::array<sv::synth::SynthLayer, 3> parseOk(const std::vector<unsigned char>& bytes)
{
    std::string error;
    auto layers = sv::synth::parseNs4y(bytes.data(), bytes.size(), error);
    EXPECT_TRUE(layers.has_value()) << error;
    return layers.value_or(std::array<sv::synth::SynthLayer, 3> {});
}
} // namespace

TEST(SynthPreset, BadMagicFails)
{
    std::string error;
    PresetBits wrong("ns4n", 400);
    EXPECT_FALSE(sv::synth::parseNs4y(wrong.bytes.data(), wrong.bytes.size(), error));
    EXPECT_EQ(error, "No es un preset de synth compatible (.ns4y).");
    const unsigned char tiny[] = {'C', 'B', 'I', 'N'};
    EXPECT_FALSE(sv::synth::parseNs4y(tiny, sizeof tiny, error));
}

TEST(SynthPreset, HeaderOnlyFileHasNoFieldsButLayerAIsOn)
{
    const auto layers = parseOk(PresetBits("ns4y", 12).bytes);
    for (std::size_t l = 0; l < 3; ++l)
        for (std::size_t row = 1; row < kSynthFieldCount; ++row)
            EXPECT_EQ(layers[l][row], -1) << kFields[row].name;
    EXPECT_EQ(layers[0].on, 1);
    EXPECT_EQ(layers[1].on, -1);
    EXPECT_EQ(layers[2].on, -1);
}

TEST(SynthPreset, HandWrittenBytes)
{
    // Byte 49 holds the three on bits (A 396 = mask 0x08, B 395 = 0x10, C 394 = 0x20); layer A's
    // volume is bits 402..408: byte 50 low six bits and byte 51's top bit.
    std::vector<unsigned char> bytes(52, 0);
    const char magic[] = "CBIN\0\0\0\0ns4y";
    std::copy(magic, magic + 12, bytes.begin());
    bytes[49] = 0x10;          // layer B on
    bytes[50] = 0x2B;          // 101011
    bytes[51] = 0x80;          // 1 → volume 1010111 = 87
    const auto layers = parseOk(bytes);
    EXPECT_EQ(layers[0].on, 0); // B is on, so A keeps its own bit
    EXPECT_EQ(layers[1].on, 1);
    EXPECT_EQ(layers[2].on, 0);
    EXPECT_EQ(layers[0].volume, 87);
    EXPECT_EQ(layers[1].volume, -1); // bits 433..439 end in byte 54
}

TEST(SynthPreset, EveryFieldOfEveryLayerReadsBack)
{
    // Each field gets a distinct value that fits its width; neighbours must not bleed into it.
    PresetBits file("ns4y", 400);
    auto valueFor = [](std::size_t row, std::size_t layer, int width)
    {
        const uint64_t mask = width >= 32 ? 0xFFFFFFFFull : ((1ull << width) - 1);
        return static_cast<uint32_t>((0x9E3779B9ull * (row + 1) + 0x7F4A7C15ull * (layer + 1)) & mask);
    };
    for (std::size_t l = 0; l < 3; ++l)
        for (std::size_t row = 0; row < kSynthFieldCount; ++row)
        {
            const int width = kFields[row].end[l] - kFields[row].start[l] + 1;
            file.set(static_cast<std::size_t>(kFields[row].start[l]), width, valueFor(row, l, width));
        }
    file.set(394, 3, 0b010); // B on only, so A's on bit is its own
    const auto layers = parseOk(file.bytes);
    for (std::size_t l = 0; l < 3; ++l)
        for (std::size_t row = 1; row < kSynthFieldCount; ++row)
        {
            SCOPED_TRACE(kFields[row].name);
            const int width = kFields[row].end[l] - kFields[row].start[l] + 1;
            EXPECT_EQ(layers[l][row], static_cast<int64_t>(valueFor(row, l, width)));
        }
    EXPECT_EQ(layers[1].on, 1);
}

TEST(SynthPreset, ParamsFromLayerConversions)
{
    sv::synth::SynthLayer layer;
    layer.source = 1;
    layer.oscType = 3;
    layer.coarse = 40;
    layer.fine = 100;
    layer.oscEnvAmt = 64;
    layer.octave = 15;
    layer.filterType = 7;
    layer.mono = 1;
    layer.legato = 0;
    layer.cutoff = 90;
    auto p = sv::synth::paramsFromLayer(layer);
    EXPECT_EQ(p.source, 3);
    EXPECT_EQ(p.coarse, -24);
    EXPECT_EQ(p.fine, -28);
    EXPECT_EQ(p.oscEnvAmt, -64.0f);
    EXPECT_EQ(p.octave, -1);
    EXPECT_EQ(p.filterType, 5);
    EXPECT_TRUE(p.mono);
    EXPECT_FALSE(p.legato);
    EXPECT_EQ(p.cutoff, 90.0f);
    EXPECT_EQ(p.tune, 0.0f);
    EXPECT_FALSE(p.filterOn); // -1 is not a set flag

    const std::pair<int64_t, int> octaves[] = {{15, -1}, {14, -2}, {2, 2}, {7, 0}, {13, 0}, {0, 0}, {-1, -1}};
    for (const auto& [code, octave] : octaves)
    {
        layer.octave = code;
        EXPECT_EQ(sv::synth::paramsFromLayer(layer).octave, octave) << code;
    }

    layer.source = 0; // a sample layer, whatever the oscillator type says
    EXPECT_EQ(sv::synth::paramsFromLayer(layer).source, 4);
    layer.source = -1; // missing: an oscillator
    layer.oscType = -1;
    EXPECT_EQ(sv::synth::paramsFromLayer(layer).source, 0);
}
