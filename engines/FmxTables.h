#pragma once

#include <array>
#include <cstdint>

/* Tables of the FM engine shared by every engine instance in the process. */
namespace sv::fmx
{
/** The 88 operator connections. Bytes 0..7: bit k of byte j set means operator j is
    phase-modulated by operator k (always k < j, so operators run in index order). Byte 8: bit j
    set means operator j sums into the voice output. Bytes 9 and 10: feedback source and
    target operator, 0xFF when the row has no feedback. */
extern const std::array<std::array<uint8_t, 11>, 88> kAlgorithms;

/** Points per cycle of the sine and form tables; each holds one more point, repeating the
    first, so interpolation never wraps. */
constexpr int kTableSize = 1024;

/** A table's value at a phase (one cycle = 2^32): the top 10 bits index the table, the low 22
    interpolate linearly to the next point. */
inline float tableValue(const float* table, uint32_t phase) noexcept
{
    const int32_t index = int32_t(phase >> 22); // signed, so that loops around it vectorise
    const float frac = float(int32_t(phase & 0x3FFFFFu)) * 0x1p-22f;
    const float a = table[index];
    const float b = table[index + 1];
    return a + (b - a) * frac;
}

/** Modulation in cycles as a 32-bit phase offset: the low 32 bits of trunc(cycles * 2^32), through
    64 bits since it may pass 2^31. */
inline uint32_t phaseOffset(float cycles) noexcept { return uint32_t(int64_t(cycles * 4294967296.0f)); }

/** phaseOffset in 32-bit steps only, so that loops around it vectorise; equal to it for
    |cycles| < 2^31. Each step is exact: a float less its truncation is exact, and so is a
    scaling by a power of two. */
inline uint32_t phaseOffsetInSteps(float cycles) noexcept
{
    const int32_t turns = int32_t(cycles);
    const float halfTurns = (cycles - float(turns)) * 0x1p31f; // |halfTurns| < 2^31
    const int32_t high = int32_t(halfTurns);
    const float low = (halfTurns - float(high)) * 2.0f; // |low| < 2
    return uint32_t(high) * 2u + uint32_t(int32_t(low));
}

/** Builds the sine table once (any thread; later calls return at once). */
void buildSineTable();

/** The sine cycle, kTableSize + 1 floats. buildSineTable must have run. */
const float* sineTable() noexcept;

/** The cycle of spectral form 1..6 at a width step (skirt, limited to 0..7) and, for forms 5
    and 6, a resonant centre (limited to 0..99); nullptr for any other form, which plays the
    sine. Built on first use and kept until the program ends, so the pointer stays valid.
    Thread-safe: takes the form cache's mutex for the lookup and any build, so never call it
    on the audio thread. */
const float* formTable(int form, int skirt, int resonance);
} // namespace sv::fmx
