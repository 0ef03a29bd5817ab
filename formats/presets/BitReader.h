#pragma once

#include <cstddef>
#include <cstdint>

namespace sv::presets
{
/** Reads the bit fields of Nord preset files. Bit n is bit 7 - (n mod 8) of byte n / 8 (bit 0
    is the most significant bit of byte 0); a field is read most significant bit first. */
class BitReader
{
public:
    BitReader(const unsigned char* data, std::size_t size) : data(data), size(size) {}

    /** True when the file holds every byte of the field [firstBit, firstBit + bits). */
    bool holds(std::size_t firstBit, int bits) const
    {
        return bits > 0 && (firstBit + static_cast<std::size_t>(bits) - 1) / 8 < size;
    }

    /** The field's value, or 0 when the file does not hold all of it. At most 32 bits. */
    uint32_t field(std::size_t firstBit, int bits) const
    {
        if (!holds(firstBit, bits) || bits > 32)
            return 0;
        uint32_t value = 0;
        for (int i = 0; i < bits; ++i)
        {
            const std::size_t n = firstBit + static_cast<std::size_t>(i);
            value = (value << 1) | ((data[n / 8] >> (7 - n % 8)) & 1u);
        }
        return value;
    }

    bool flag(std::size_t bit) const { return field(bit, 1) != 0; }

private:
    const unsigned char* data;
    std::size_t size;
};

/** True when `size` covers bytes 0..11 with "CBIN" at 0 and the four-letter `type` at 8. */
inline bool hasNordMagic(const unsigned char* data, std::size_t size, const char* type)
{
    if (size < 12)
        return false;
    for (int i = 0; i < 4; ++i)
        if (data[i] != static_cast<unsigned char>("CBIN"[i]) || data[8 + i] != static_cast<unsigned char>(type[i]))
            return false;
    return true;
}

/** The 7-bit level of a preset layer in dB: 40·log10(v/127), -120 for 0. */
float levelDbFrom7Bits(uint32_t v);

/** The 4-bit octave code of a preset layer: 14 → -2, 15 → -1, 0..2 as they are, else 0. */
int octaveFromCode(uint32_t code);
} // namespace sv::presets
