/*
 * Tests the ns4o organ preset parser by building byte buffers, either by hand or through
 * PresetBits, whose set(offset, width, value) calls write bit fields, and then checking the
 * decoded layer parameters. parseOk wraps parseNs4o and flags a failed parse, and
 * expectDefaultLayer checks a layer that the file leaves untouched. The cases cover the length
 * thresholds that decide which fields are read, drawbar decoding per model, volume and octave
 * decoding, and the layer flags.
 */
#include "formats/presets/OrganPreset.h"
#include "tests/fixtures/PresetBits.h"

#include <gtest/gtest.h>

namespace
{
using sv::test::PresetBits;

constexpr std::size_t kDrawbarA[9] = {568, 587, 606, 625, 644, 663, 682, 701, 720};

sv::organ::OrganPreset parseOk(const std::vector<unsigned char>& bytes)
{
    std::string error;
    auto preset = sv::organ::parseNs4o(bytes.data(), bytes.size(), error);
    EXPECT_TRUE(preset.has_value()) << error;
    // value_or hands back a default preset after a failed parse, so the caller's remaining checks
    // still run and report against defaults.
    return preset.value_or(sv::organ::OrganPreset {});
}

void expectDefaultLayer(const sv::organ::OrganParams& p)
{
    // Comparing with a default-constructed OrganParams keeps the drawbar check in step with
    // whatever the defaults are.
    const sv::organ::OrganParams defaults;
    EXPECT_EQ(p.model, 0);
    EXPECT_EQ(p.drawbars, defaults.drawbars);
    EXPECT_TRUE(p.percFast);
    EXPECT_FALSE(p.percOn || p.perc3rd || p.percSoft || p.vibOn || p.pedal || p.sustain);
    EXPECT_EQ(p.volumeDb, 0.0f);
    EXPECT_EQ(p.octave, 0);
    EXPECT_EQ(p.vibType, 5);
}
} // namespace

TEST(OrganPreset, HandWrittenBytes)
{
    // Layer A: volume 127 (byte 49 low two bits, byte 50 top five), octave 14 (bits 540..543 =
    // byte 67 low nibble), pedal and model 1 (byte 68: 0x80 | 0x10), drawbar 1 = 7 (bits 568..571
    // = byte 71 high nibble), vibrato and percussion on (byte 95: 0xC0).
    std::vector<unsigned char> bytes(96, 0);
    // The header is 12 bytes: "CBIN", four zero bytes, then the "ns4o" tag; the array's
    // terminating null is not copied.
    const char magic[] = "CBIN\0\0\0\0ns4o";
    std::copy(magic, magic + 12, bytes.begin());
    // Byte 49's low two bits and byte 50's top five bits join into the 7-bit volume 127, which the
    // test expects to read as 0 dB.
    bytes[49] = 0x03;
    bytes[50] = 0xF8;
    // The nibble 14 reads as octave -2, and 15 reads as -1 in the levels block, so the field
    // behaves as a signed 4-bit value.
    bytes[67] = 0x0E;
    bytes[68] = 0x80 | 0x10;
    bytes[71] = 0x70;
    bytes[95] = 0xC0;
    const auto preset = parseOk(bytes);
    const auto& a = preset.layerA;
    EXPECT_NEAR(a.volumeDb, 0.0f, 1e-6f);
    EXPECT_EQ(a.octave, -2);
    EXPECT_TRUE(a.pedal);
    EXPECT_EQ(a.model, 1);
    EXPECT_EQ(a.drawbars[0], 7.0f);
    EXPECT_EQ(a.drawbars[8], 1.0f); // Vox: a ninth drawbar of 0 reads as 1
    EXPECT_TRUE(a.vibOn);
    EXPECT_TRUE(a.percOn);
    // Byte 95's 0xC0 turns on vibrato and percussion only, so the fast-percussion switch stays
    // off.
    EXPECT_FALSE(a.percFast);
    EXPECT_EQ(a.vibType, 5);
    // No byte sets click here, yet it is expected to read 0.5.
    EXPECT_EQ(a.click, 0.5f);
    // Bit 393 is clear, so useLayerA holds; LengthRules shows that setting 393 alone turns it
    // false.
    EXPECT_TRUE(preset.useLayerA);
    expectDefaultLayer(preset.layerB);
}

TEST(OrganPreset, LengthRules)
{
    std::string error;
    // 68 bytes is rejected as incomplete, while 69 bytes parses below, so 69 is the shortest
    // accepted length.
    PresetBits short68("ns4o", 68);
    EXPECT_FALSE(sv::organ::parseNs4o(short68.bytes.data(), short68.bytes.size(), error));
    EXPECT_EQ(error, "El preset está incompleto.");
    // A wrong tag is rejected even at a length that would otherwise parse.
    PresetBits wrong("ns4y", 200);
    EXPECT_FALSE(sv::organ::parseNs4o(wrong.bytes.data(), wrong.bytes.size(), error));
    EXPECT_EQ(error, "No es un preset de órgano compatible (.ns4o).");

    // 69 bytes: layer A's drawbars lie beyond the file (0) and its switches are off even when set.
    PresetBits p69("ns4o", 69);
    const auto a = parseOk(p69.bytes);
    for (float d : a.layerA.drawbars)
        EXPECT_EQ(d, 0.0f);
    EXPECT_FALSE(a.layerA.percFast);
    expectDefaultLayer(a.layerB);

    // 100..126 bytes: layer B is read, its switches stay off (percFast too).
    PresetBits p110("ns4o", 110);
    // Bit 393 marks layer B as on, and bit 1011 lies among layer B's switch bits (1008..1012),
    // which a 110-byte file must not read.
    p110.set(393, 1, 1).set(1011, 1, 1);
    // Keeps the buffer at exactly 110 bytes after the sets.
    p110.bytes.resize(110);
    const auto b = parseOk(p110.bytes);
    EXPECT_TRUE(b.layerBOn);
    EXPECT_FALSE(b.useLayerA);
    EXPECT_FALSE(b.layerB.percFast);
    EXPECT_EQ(b.layerB.drawbars[5], 0.0f); // bytes 113..114 are beyond a 110-byte file
}

TEST(OrganPreset, DrawbarsModelsAndLevels)
{
    struct Case { int model; int drawbar; uint32_t field; float expected; };
    // Worked cases: model 0 clamps raw 12 to 8; model 2 maps raw 3 to 0 and raw 4 to 8; model 1's
    // ninth drawbar maps raw 0 to 1 and raw 4 and 5 to 5; model 0's ninth keeps 0.
    const Case cases[] = {
        {0, 0, 12, 8.0f}, {0, 4, 5, 5.0f}, {2, 2, 3, 0.0f}, {2, 3, 4, 8.0f},
        {1, 8, 0, 1.0f}, {1, 8, 4, 5.0f}, {1, 8, 5, 5.0f}, {1, 8, 12, 8.0f}, {0, 8, 0, 0.0f},
        {6, 0, 3, 3.0f}, {7, 0, 15, 8.0f}, // models 6 and 7 read as B3
    };
    for (const auto& c : cases)
        for (int layer = 0; layer < 2; ++layer)
        {
            SCOPED_TRACE(testing::Message() << "model " << c.model << " drawbar " << c.drawbar << " layer " << layer);
            // Layer B's model field is at 793 and its first drawbar at 816, 248 bits after layer
            // A's.
            const std::size_t shift = layer == 0 ? 0 : 248;
            // 130 bytes is long enough for every layer B field and switch to be read.
            PresetBits file("ns4o", 130);
            file.set(545 + shift, 3, static_cast<uint32_t>(c.model)).set(kDrawbarA[c.drawbar] + shift, 4, c.field);
            const auto preset = parseOk(file.bytes);
            const auto& p = layer == 0 ? preset.layerA : preset.layerB;
            EXPECT_EQ(p.drawbars[static_cast<std::size_t>(c.drawbar)], c.expected);
            EXPECT_EQ(p.model, c.model >= 6 ? 0 : c.model);
        }

    PresetBits levels("ns4o", 130);
    // Volume 64 reads as about -11.9 dB, and volume 0 at layer B (646 = 398 + 248) reads as -120
    // dB; octave 15 reads as -1, and 5 at layer B reads as 0; the five bits at 1008 turn on all of
    // layer B's switches.
    levels.set(398, 7, 64).set(646, 7, 0).set(540, 4, 15).set(788, 4, 5).set(394, 1, 1).set(393, 1, 1)
        .set(1008, 5, 0b11111);
    const auto preset = parseOk(levels.bytes);
    EXPECT_NEAR(preset.layerA.volumeDb, -11.9f, 0.05f);
    EXPECT_EQ(preset.layerB.volumeDb, -120.0f);
    EXPECT_EQ(preset.layerA.octave, -1);
    EXPECT_EQ(preset.layerB.octave, 0);
    EXPECT_TRUE(preset.useLayerA);
    EXPECT_TRUE(preset.layerBOn);
    EXPECT_TRUE(preset.layerB.vibOn && preset.layerB.percOn && preset.layerB.perc3rd && preset.layerB.percFast
                && preset.layerB.percSoft);
}
