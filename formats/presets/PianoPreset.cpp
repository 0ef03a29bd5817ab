/*
 * Reads a .ns4n piano preset into its two layers. parseNs4n checks the magic and the minimum
 * length, then readLayer pulls each layer's settings from one BitReader. Layer B's fields lie 96
 * bits after layer A's, except for its own volume and on bits. Layer B is read only from files
 * over 80 bytes, and a preset with neither layer on gets layer A switched on.
 */
#include "formats/presets/PianoPreset.h"

#include "formats/presets/BitReader.h"

namespace sv::npno
{
namespace
{
// Touch codes 0..3 as the processor's touch setting.
constexpr int kTouchFromCode[4] = {2, 1, 0, 1};

PianoPreset::Layer readLayer(const presets::BitReader& bits, std::size_t length, std::size_t shift,
                             std::size_t volumeBit, std::size_t touchNeedsLength)
{
    PianoPreset::Layer layer;
    layer.volumeDb = presets::levelDbFrom7Bits(bits.field(volumeBit, 7));
    layer.octave = presets::octaveFromCode(bits.field(500 + shift, 4));
    layer.model = static_cast<int>(bits.field(506 + shift, 3));
    layer.pianoId = bits.field(516 + shift, 32);
    layer.softRelease = bits.flag(548 + shift);
    layer.stringRes = bits.flag(549 + shift);
    // Touch is read only when the file is longer than touchNeedsLength bytes, otherwise it is 1;
    // the 2-bit code always indexes kTouchFromCode within its four entries.
    layer.touch = length > touchNeedsLength ? kTouchFromCode[bits.field(551 + shift, 2)] : 1;
    layer.pianoName = pianoNameFor(layer.pianoId);
    return layer;
}
} // namespace

std::optional<PianoPreset> parseNs4n(const unsigned char* data, std::size_t length, std::string& error)
{
    if (data == nullptr || !presets::hasNordMagic(data, length, "ns4n"))
    {
        error = "No es un preset de piano compatible (.ns4n).";
        return std::nullopt;
    }
    if (length <= 68)
    {
        error = "El preset está incompleto.";
        return std::nullopt;
    }

    const presets::BitReader bits(data, length);
    PianoPreset preset;
    preset.layers[0] = readLayer(bits, length, 0, 398, 69);
    preset.layers[0].on = bits.flag(394);
    if (length > 80)
    {
        preset.layers[1] = readLayer(bits, length, 96, 429, 81);
        preset.layers[1].on = bits.flag(393);
    }
    // Ensures at least one layer sounds.
    if (!preset.layers[0].on && !preset.layers[1].on)
        preset.layers[0].on = true;
    return preset;
}

const char* pianoLayerTypeName(int type)
{
    static const char* const names[] = {"Grand", "Upright", "Electric", "Clav", "Digital", "Misc"};
    // Codes 6 and 7, which the 3-bit model field can also hold, get "Piano" too.
    return type >= 0 && type < 6 ? names[type] : "Piano";
}
} // namespace sv::npno
