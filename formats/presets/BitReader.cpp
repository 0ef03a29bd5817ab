/*
 * Converts the 7-bit level and 4-bit octave codes of preset layers into dB and octave shifts.
 */
#include "formats/presets/BitReader.h"

#include <cmath>

namespace sv::presets
{
float levelDbFrom7Bits(uint32_t v)
{
    if (v == 0)
        return -120.0f;
    // Example: v = 127 gives 0 dB, and v = 1 gives about -84 dB.
    return static_cast<float>(40.0 * std::log10(static_cast<double>(v) / 127.0));
}

int octaveFromCode(uint32_t code)
{
    if (code == 14)
        return -2;
    if (code == 15)
        return -1;
    if (code <= 2)
        return static_cast<int>(code);
    return 0;
}
} // namespace sv::presets
