/*
 * Checks that parseNs4n turns a piano preset's bytes into its two layers. The cases cover a
 * hand-packed file for layer A's bit positions, the volume, octave and touch conversions on both
 * layers, layer B's own fields and the on-flag fallback, the tag and length checks with their
 * messages, and the piano name table. PresetBits places fields by bit number, counting from the
 * most significant bit of each byte, so bit 394 is mask 0x20 of byte 49.
 */
#include "formats/presets/PianoPreset.h"
#include "tests/fixtures/PresetBits.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using sv::test::PresetBits;

std::optional<sv::npno::PianoPreset> parse(const std::vector<unsigned char>& bytes, std::string& error)
{
    return sv::npno::parseNs4n(bytes.data(), bytes.size(), error);
}

// Returns a default preset when parsing fails, so the expectations that follow report mismatches
// instead of reading an empty optional.
sv::npno::PianoPreset parseOk(const std::vector<unsigned char>& bytes)
{
    std::string error;
    auto preset = parse(bytes, error);
    EXPECT_TRUE(preset.has_value()) << error;
    return preset.value_or(sv::npno::PianoPreset {});
}
} // namespace

TEST(PianoPreset, HandWrittenBytesGiveLayerA)
{
    // Layer A on (byte 49 mask 0x20), volume 127 (bits 398..404), octave 15 (bits 500..503 = byte 62
    // low nibble), type 2 (bits 506..508 = byte 63 mask 0x38), identifier 17138523 = 0x0105835B in
    // bits 516..547 (byte 64 low nibble, bytes 65..67, byte 68 high nibble), soft release and
    // string resonance (byte 68 mask 0x08, 0x04), touch code 2 in bits 551..552 (byte 68 bit 0,
    // byte 69 bit 7).
    std::vector<unsigned char> bytes(70, 0);
    const char magic[] = "CBIN\0\0\0\0ns4n";
    // Only the twelve tag bytes are copied; the literal's terminating zero would land on byte 12,
    // which is already zero.
    std::copy(magic, magic + 12, bytes.begin());
    bytes[49] = 0x20 | 0x03; // on; volume's first two bits
    bytes[50] = 0xF8;        // volume's last five bits
    // Octave code 15 reads back as octave -1, as in the conversion table below.
    bytes[62] = 0x0F;
    // Type 2 shifted into mask 0x38 gives 0x10.
    bytes[63] = 0x10;
    // The identifier's nibbles 0,1,0,5,8,3,5,B run from byte 64's low nibble to byte 68's high
    // nibble, which is the 0xB0 below.
    bytes[64] = 0x00;
    bytes[65] = 0x10;
    bytes[66] = 0x58;
    bytes[67] = 0x35;
    // 0x01 is bit 551, the high bit of touch code 2 (binary 10); the low bit is bit 7 of byte 69,
    // left at 0.
    bytes[68] = 0xB0 | 0x08 | 0x04 | 0x01;
    bytes[69] = 0x00;

    const auto preset = parseOk(bytes);
    const auto& a = preset.layers[0];
    EXPECT_TRUE(a.on);
    EXPECT_NEAR(a.volumeDb, 0.0f, 1e-6f);
    EXPECT_EQ(a.octave, -1);
    EXPECT_EQ(a.model, 2);
    EXPECT_EQ(a.pianoId, 17138523u);
    EXPECT_EQ(a.pianoName, "Baby Upright XL");
    EXPECT_TRUE(a.softRelease);
    EXPECT_TRUE(a.stringRes);
    EXPECT_EQ(a.touch, 0); // code 2
    EXPECT_FALSE(preset.layers[1].on);
}

TEST(PianoPreset, FieldConversions)
{
    // Volume maps to 40 log10(v / 127) dB, so 64 gives 40 x -0.2976 = -11.9, and 0 gives the floor
    // of -120.
    struct Case { int volume; float db; int octaveCode; int octave; int touchCode; int touch; };
    const Case cases[] = {
        {127, 0.0f, 0, 0, 0, 2},
        {64, -11.9f, 14, -2, 1, 1},
        {0, -120.0f, 15, -1, 2, 0},
        {100, static_cast<float>(40.0 * std::log10(100.0 / 127.0)), 13, 0, 3, 1},
        {1, static_cast<float>(40.0 * std::log10(1.0 / 127.0)), 2, 2, 0, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.volume);
        for (int layer = 0; layer < 2; ++layer)
        {
            // Layer B's octave and touch codes sit 96 bits after layer A's; its on flag (393) and
            // volume (429) do not follow that shift.
            const std::size_t shift = layer == 0 ? 0 : 96;
            PresetBits file("ns4n", 90);
            file.set(layer == 0 ? 394 : 393, 1, 1)
                .set(layer == 0 ? 398 : 429, 7, static_cast<uint32_t>(c.volume))
                .set(500 + shift, 4, static_cast<uint32_t>(c.octaveCode))
                .set(551 + shift, 2, static_cast<uint32_t>(c.touchCode));
            const auto l = parseOk(file.bytes).layers[static_cast<std::size_t>(layer)];
            EXPECT_NEAR(l.volumeDb, c.db, 0.05f);
            EXPECT_EQ(l.octave, c.octave);
            EXPECT_EQ(l.touch, c.touch);
        }
    }
}

TEST(PianoPreset, LayerBFieldsAndOnFlags)
{
    PresetBits file("ns4n", 82);
    // Bits 602, 612, 644 and 645 are layer A's type, identifier, soft-release and string-resonance
    // bits moved by 96.
    file.set(393, 1, 1).set(602, 3, 5).set(612, 32, 4268751563u).set(644, 1, 1).set(645, 1, 0);
    const auto preset = parseOk(file.bytes);
    EXPECT_FALSE(preset.layers[0].on);
    EXPECT_TRUE(preset.layers[1].on);
    EXPECT_EQ(preset.layers[1].model, 5);
    EXPECT_EQ(preset.layers[1].pianoName, "Soft Grand XL");
    EXPECT_TRUE(preset.layers[1].softRelease);
    EXPECT_FALSE(preset.layers[1].stringRes);

    // With neither on flag set, layer A is taken as on and layer B as off.
    PresetBits neither("ns4n", 82);
    const auto fallback = parseOk(neither.bytes);
    EXPECT_TRUE(fallback.layers[0].on);
    EXPECT_FALSE(fallback.layers[1].on);
}

TEST(PianoPreset, ShortFilesAndBadMagic)
{
    std::string error;
    // 68 bytes are too few; 69 is the shortest length accepted, as the last case shows.
    EXPECT_FALSE(parse(PresetBits("ns4n", 68).bytes, error));
    EXPECT_EQ(error, "El preset está incompleto.");

    error.clear();
    EXPECT_FALSE(parse(PresetBits("ns4o", 100).bytes, error));
    EXPECT_EQ(error, "No es un preset de piano compatible (.ns4n).");

    error.clear();
    // Four bytes fail the tag check before any length check, so the message is the
    // incompatible-preset one.
    const std::vector<unsigned char> tiny = {'C', 'B', 'I', 'N'};
    EXPECT_FALSE(parse(tiny, error));
    EXPECT_EQ(error, "No es un preset de piano compatible (.ns4n).");

    // 69 bytes: layer A without its touch code (touch 1), layer B at its defaults.
    PresetBits exact("ns4n", 69);
    // Bits 551..552 reach byte 69, the seventieth byte, so a 69-byte file has no touch code and
    // layer A keeps touch 1.
    exact.set(394, 1, 1).set(398, 7, 50);
    exact.bytes.resize(69);
    // A successful parse leaves the error text as it was.
    error = "untouched";
    const auto preset = parse(exact.bytes, error);
    ASSERT_TRUE(preset);
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(preset->layers[0].touch, 1);
    const auto& b = preset->layers[1];
    EXPECT_FALSE(b.on);
    EXPECT_EQ(b.touch, 1);
    EXPECT_EQ(b.volumeDb, 0.0f);
    EXPECT_EQ(b.pianoId, 0u);
    EXPECT_TRUE(b.pianoName.empty());
}

TEST(PianoPreset, NameTable)
{
    // The table is kept in strictly rising identifier order.
    for (std::size_t i = 1; i < sv::npno::kPianoNames.size(); ++i)
        EXPECT_LT(sv::npno::kPianoNames[i - 1].id, sv::npno::kPianoNames[i].id);
    for (const auto& row : sv::npno::kPianoNames)
        EXPECT_EQ(sv::npno::pianoNameFor(static_cast<uint32_t>(row.id)), row.name);
    // Identifiers one past the first and last rows, and zero, have no name and give an empty
    // string.
    EXPECT_EQ(sv::npno::pianoNameFor(17138524u), "");
    EXPECT_EQ(sv::npno::pianoNameFor(0u), "");
    EXPECT_EQ(sv::npno::pianoNameFor(4268751564u), "");

    // Type 5 names "Misc"; 6 and -1 both give "Piano".
    EXPECT_STREQ(sv::npno::pianoLayerTypeName(5), "Misc");
    EXPECT_STREQ(sv::npno::pianoLayerTypeName(6), "Piano");
    EXPECT_STREQ(sv::npno::pianoLayerTypeName(-1), "Piano");
}
