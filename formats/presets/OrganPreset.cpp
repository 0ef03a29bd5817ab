#include "formats/presets/OrganPreset.h"

#include "formats/presets/BitReader.h"

namespace sv::organ
{
namespace
{
// First bits of layer A's nine drawbar fields (4 bits each); layer B's lie 248 bits later.
constexpr std::size_t kDrawbarBits[9] = {568, 587, 606, 625, 644, 663, 682, 701, 720};
constexpr std::size_t kLayerShift = 248;

float drawbarSetting(uint32_t d, int model, int drawbar)
{
    if (model == 2) // Farfisa tabs are on or off
        return d >= 4 ? 8.0f : 0.0f;
    if (model == 1 && drawbar == 8 && d < 5) // Vox: the ninth drawbar starts one step up
        return static_cast<float>(d + 1);
    return static_cast<float>(d < 8 ? d : 8);
}

/** Reads one layer's fields that the file holds; `switchesFrom` is the file length below
    which the five switches stay off. */
OrganParams readLayer(const presets::BitReader& bits, std::size_t size, std::size_t shift, std::size_t volumeBit,
                      std::size_t switchesFrom)
{
    OrganParams p;
    p.vibType = 5;
    p.sustain = false;
    p.click = 0.5f;

    uint32_t model = bits.field(545 + shift, 3);
    p.model = static_cast<uint8_t>(model >= 6 ? 0 : model);
    p.volumeDb = presets::levelDbFrom7Bits(bits.field(volumeBit, 7));
    p.octave = presets::octaveFromCode(bits.field(540 + shift, 4));
    p.pedal = bits.flag(544 + shift);
    for (int i = 0; i < 9; ++i)
    {
        const std::size_t first = kDrawbarBits[i] + shift;
        p.drawbars[static_cast<std::size_t>(i)] =
            bits.holds(first, 4) ? drawbarSetting(bits.field(first, 4), p.model, i) : 0.0f;
    }
    const bool switches = size >= switchesFrom;
    p.vibOn = switches && bits.flag(760 + shift);
    p.percOn = switches && bits.flag(761 + shift);
    p.perc3rd = switches && bits.flag(762 + shift);
    p.percFast = switches && bits.flag(763 + shift);
    p.percSoft = switches && bits.flag(764 + shift);
    return p;
}
} // namespace

std::optional<OrganPreset> parseNs4o(const unsigned char* data, std::size_t size, std::string& error)
{
    if (data == nullptr || !presets::hasNordMagic(data, size, "ns4o"))
    {
        error = "No es un preset de órgano compatible (.ns4o).";
        return std::nullopt;
    }
    if (size <= 68)
    {
        error = "El preset está incompleto.";
        return std::nullopt;
    }

    const presets::BitReader bits(data, size);
    OrganPreset preset;
    preset.layerA = readLayer(bits, size, 0, 398, 96);
    if (size >= 100)
    {
        preset.layerB = readLayer(bits, size, kLayerShift, 646, 127);
        preset.layerBOn = bits.flag(393);
        preset.useLayerA = bits.flag(394) || !preset.layerBOn;
    }
    else
    {
        preset.layerB = OrganParams {}; // the default organ: B3, 8-8-8, fast percussion
        preset.layerB.vibType = 5;
        preset.layerBOn = false;
        preset.useLayerA = true;
    }
    return preset;
}
} // namespace sv::organ
