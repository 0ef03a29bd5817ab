/*
 * Decodes a .ns4y synth preset. kFields gives each of 45 settings an inclusive bit range for each
 * of layers A, B and C, and kMembers names the SynthLayer member for the same row, so operator[]
 * lets parseNs4y fill a layer by row number. parseNs4y reads every row of every layer, leaving -1
 * where a field's last byte lies past the file. paramsFromLayer then turns one raw layer into
 * SynthParams, reading some unsigned fields as signed. kFields and kMembers must list the settings
 * in the same order.
 */
#include "formats/presets/SynthPreset.h"

#include "formats/presets/BitReader.h"

#include <algorithm>

namespace sv::synth
{
// Width is end − start + 1: volume in layer A spans bits 402..408, which is 7 bits, and a row
// whose start equals its end, such as on, is a single flag bit. Oscillator and filter fields
// repeat every 384 bits from layer to layer (1866, 2250, 2634), and voice fields every 408 (640,
// 1048, 1456).
const std::array<SynthField, kSynthFieldCount> kFields = {{
    {"on", {396, 395, 394}, {396, 395, 394}},
    {"volume", {402, 433, 464}, {408, 439, 470}},
    {"octave", {694, 1102, 1510}, {697, 1105, 1513}},
    {"source", {640, 1048, 1456}, {640, 1048, 1456}},
    {"sampleId", {658, 1066, 1474}, {689, 1097, 1505}},
    {"oscType", {1866, 2250, 2634}, {1867, 2251, 2635}},
    {"oscCat", {1871, 2255, 2639}, {1873, 2257, 2641}},
    {"oscWave", {1875, 2259, 2643}, {1880, 2264, 2648}},
    {"oscCtrl", {1881, 2265, 2649}, {1887, 2271, 2655}},
    {"fine", {1912, 2296, 2680}, {1918, 2302, 2686}},
    {"coarse", {1919, 2303, 2687}, {1924, 2308, 2692}},
    {"oscEnvA", {1927, 2311, 2695}, {1933, 2317, 2701}},
    {"oscEnvD", {1934, 2318, 2702}, {1940, 2324, 2708}},
    {"oscEnvR", {1941, 2325, 2709}, {1947, 2331, 2715}},
    {"oscEnvAmt", {1948, 2332, 2716}, {1954, 2338, 2722}},
    {"oscEnvPitch", {1979, 2363, 2747}, {1979, 2363, 2747}},
    {"oscEnvVel", {1980, 2364, 2748}, {1980, 2364, 2748}},
    {"lfoTarget", {1983, 2367, 2751}, {1984, 2368, 2752}},
    {"lfoShape", {1985, 2369, 2753}, {1987, 2371, 2755}},
    {"lfoRate", {1989, 2373, 2757}, {1995, 2379, 2763}},
    {"lfoAmt", {2020, 2404, 2788}, {2026, 2410, 2794}},
    {"ampA", {2051, 2435, 2819}, {2057, 2441, 2825}},
    {"ampD", {2058, 2442, 2826}, {2064, 2448, 2832}},
    {"ampR", {2065, 2449, 2833}, {2071, 2455, 2839}},
    {"ampVel", {2072, 2456, 2840}, {2073, 2457, 2841}},
    {"filterOn", {2196, 2580, 2964}, {2196, 2580, 2964}},
    {"filterType", {2074, 2458, 2842}, {2076, 2460, 2844}},
    {"cutoff", {2077, 2461, 2845}, {2083, 2467, 2851}},
    {"reso", {2108, 2492, 2876}, {2114, 2498, 2882}},
    {"track", {2139, 2523, 2907}, {2140, 2524, 2908}},
    {"drive", {2141, 2525, 2909}, {2142, 2526, 2910}},
    {"fEnvAmt", {2143, 2527, 2911}, {2149, 2533, 2917}},
    {"fEnvA", {2174, 2558, 2942}, {2180, 2564, 2948}},
    {"fEnvD", {2181, 2565, 2949}, {2187, 2571, 2955}},
    {"fEnvR", {2188, 2572, 2956}, {2194, 2578, 2962}},
    {"fVel", {2195, 2579, 2963}, {2195, 2579, 2963}},
    {"mono", {710, 1118, 1526}, {710, 1118, 1526}},
    {"legato", {709, 1117, 1525}, {709, 1117, 1525}},
    {"glide", {713, 1121, 1529}, {719, 1127, 1535}},
    {"unison", {938, 1346, 1754}, {939, 1347, 1755}},
    {"vibMode", {704, 1112, 1520}, {706, 1114, 1522}},
    {"vibRate", {2197, 2581, 2965}, {2203, 2587, 2971}},
    {"vibAmt", {2204, 2588, 2972}, {2209, 2593, 2977}},
    {"susPed", {703, 1111, 1519}, {703, 1111, 1519}},
    {"pan", {495, 526, 557}, {500, 531, 562}},
}};

namespace
{
// Entry i here must be the member for kFields[i]; a misordered entry stores one setting's bits in
// another setting's member.
constexpr int64_t SynthLayer::* kMembers[kSynthFieldCount] = {
    &SynthLayer::on,
    &SynthLayer::volume,
    &SynthLayer::octave,
    &SynthLayer::source,
    &SynthLayer::sampleId,
    &SynthLayer::oscType,
    &SynthLayer::oscCat,
    &SynthLayer::oscWave,
    &SynthLayer::oscCtrl,
    &SynthLayer::fine,
    &SynthLayer::coarse,
    &SynthLayer::oscEnvA,
    &SynthLayer::oscEnvD,
    &SynthLayer::oscEnvR,
    &SynthLayer::oscEnvAmt,
    &SynthLayer::oscEnvPitch,
    &SynthLayer::oscEnvVel,
    &SynthLayer::lfoTarget,
    &SynthLayer::lfoShape,
    &SynthLayer::lfoRate,
    &SynthLayer::lfoAmt,
    &SynthLayer::ampA,
    &SynthLayer::ampD,
    &SynthLayer::ampR,
    &SynthLayer::ampVel,
    &SynthLayer::filterOn,
    &SynthLayer::filterType,
    &SynthLayer::cutoff,
    &SynthLayer::reso,
    &SynthLayer::track,
    &SynthLayer::drive,
    &SynthLayer::fEnvAmt,
    &SynthLayer::fEnvA,
    &SynthLayer::fEnvD,
    &SynthLayer::fEnvR,
    &SynthLayer::fVel,
    &SynthLayer::mono,
    &SynthLayer::legato,
    &SynthLayer::glide,
    &SynthLayer::unison,
    &SynthLayer::vibMode,
    &SynthLayer::vibRate,
    &SynthLayer::vibAmt,
    &SynthLayer::susPed,
    &SynthLayer::pan
};
} // namespace

// There is no bounds check, so row must be below kSynthFieldCount.
int64_t& SynthLayer::operator[](std::size_t row) { return this->*kMembers[row]; }
int64_t SynthLayer::operator[](std::size_t row) const { return this->*kMembers[row]; }

std::optional<std::array<SynthLayer, 3>> parseNs4y(const unsigned char* data, std::size_t size, std::string& error)
{
    if (data == nullptr || !presets::hasNordMagic(data, size, "ns4y"))
    {
        error = "No es un preset de synth compatible (.ns4y).";
        return std::nullopt;
    }

    const presets::BitReader bits(data, size);
    std::array<SynthLayer, 3> layers;
    for (std::size_t l = 0; l < 3; ++l)
    {
        for (std::size_t row = 0; row < kSynthFieldCount; ++row)
        {
            const int s = kFields[row].start[l];
            const int e = kFields[row].end[l];
            int64_t value = -1;
            // A field is read only when the byte holding its last bit, e / 8, is inside the file:
            // ampR of layer C ends at bit 2839, which is byte 354, so a 300-byte file leaves it at
            // -1.
            if (s >= 0 && static_cast<std::size_t>(e) / 8 < size)
                value = s > e ? 0 : static_cast<int64_t>(bits.field(static_cast<std::size_t>(s), e - s + 1));
            layers[l][row] = value;
        }
    }
    // A missing on field (-1) counts as off, so layer A is switched on unless layer B or layer C
    // reads exactly 1.
    if (layers[1].on != 1 && layers[2].on != 1)
        layers[0].on = 1;
    return layers;
}

SynthParams paramsFromLayer(const SynthLayer& layer)
{
    // Keeps the low 32 bits as a signed int, so a missing field's -1 stays -1.
    auto asInt = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); };
    auto asFloat = [](int64_t v) { return static_cast<float>(v); };
    // Only 1 counts as set; 0 and a missing -1 are both false.
    auto flag = [](int64_t v) { return v == 1; };

    SynthParams p;
    // A nonzero source selects oscillator type 0..3 and zero gives 4; a missing source (-1) counts
    // as nonzero, and a missing oscType clamps to 0.
    p.source = static_cast<uint8_t>(layer.source != 0 ? std::clamp(asInt(layer.oscType), 0, 3) : 4);
    p.category = asInt(layer.oscCat);
    p.wave = asInt(layer.oscWave);
    p.oscCtrl = asFloat(layer.oscCtrl);
    const int coarse = asInt(layer.coarse);
    // Coarse is a 6-bit field (1919..1924) read as signed: 40 becomes 40 − 64 = −24, which gives a
    // range of −32..31.
    p.coarse = coarse > 31 ? coarse - 64 : coarse;
    const int fine = asInt(layer.fine);
    // Fine is 7 bits wide (1912..1918): 100 becomes −28, which gives a range of −64..63.
    p.fine = fine > 63 ? fine - 128 : fine;
    const int octave = asInt(layer.octave);
    // In the 4-bit octave code, 14 and 15 become −2 and −1, 0..2 stay as they are, and 3..13 fall
    // back to 0.
    p.octave = octave >= 14 ? octave - 16 : (octave >= 3 && octave <= 13 ? 0 : octave);
    p.oscEnvA = asFloat(layer.oscEnvA);
    p.oscEnvD = asFloat(layer.oscEnvD);
    p.oscEnvR = asFloat(layer.oscEnvR);
    const int envAmount = asInt(layer.oscEnvAmt);
    // The 7-bit amount is read as signed: 100 becomes −28.
    p.oscEnvAmt = static_cast<float>(envAmount >= 64 ? envAmount - 128 : envAmount);
    p.oscEnvPitch = flag(layer.oscEnvPitch);
    p.oscEnvVel = flag(layer.oscEnvVel);
    p.filterOn = flag(layer.filterOn);
    // The 3-bit type can hold 6 or 7, which clamp to 5; a missing −1 clamps to 0.
    p.filterType = static_cast<uint8_t>(std::clamp(asInt(layer.filterType), 0, 5));
    p.cutoff = asFloat(layer.cutoff);
    p.reso = asFloat(layer.reso);
    p.track = asInt(layer.track);
    p.drive = asInt(layer.drive);
    p.fEnvAmt = asFloat(layer.fEnvAmt);
    p.fEnvA = asFloat(layer.fEnvA);
    p.fEnvD = asFloat(layer.fEnvD);
    p.fEnvR = asFloat(layer.fEnvR);
    p.filterVel = flag(layer.fVel);
    p.ampA = asFloat(layer.ampA);
    p.ampD = asFloat(layer.ampD);
    p.ampR = asFloat(layer.ampR);
    p.ampVel = asInt(layer.ampVel);
    p.lfoTarget = asInt(layer.lfoTarget);
    p.lfoShape = asInt(layer.lfoShape);
    p.lfoRate = asFloat(layer.lfoRate);
    p.lfoAmt = asFloat(layer.lfoAmt);
    p.vibMode = asInt(layer.vibMode);
    p.vibRate = asFloat(layer.vibRate);
    p.vibAmt = asFloat(layer.vibAmt);
    p.mono = flag(layer.mono);
    p.legato = flag(layer.legato);
    p.glide = asFloat(layer.glide);
    p.unison = asInt(layer.unison);
    // No row of kFields holds a tune value, so tune always starts at 0.
    p.tune = 0.0f;
    return p;
}
} // namespace sv::synth
