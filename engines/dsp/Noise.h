#pragma once

#include <cstdint>

// Marsaglia's xorshift generator (shifts 13, 17, 5) and the noise the engines draw from it.
// Cheap, allocation-free and the same on every platform, so a seeded voice always plays the same
// noise. The state must never be 0 (the generator would stay there).

namespace sv::dsp
{
/** Advances `state` one step and answers the new state. */
inline uint32_t xorshift32(uint32_t& state) noexcept
{
    uint32_t x = state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state = x;
    return x;
}

/** White noise in −1…1 (double): the next state scaled by 2^−31, less 1. */
inline double whiteNoise(uint32_t& state) noexcept { return xorshift32(state) * (1.0 / 2147483648.0) - 1.0; }

/** A generator output as a float in 0…1 (rounded to float from the exact quotient by 2^32). */
inline float unitFloat(uint32_t value) noexcept { return float(double(value) / 4294967296.0); }

/** Uniform noise in −1…1 (float): 2 u − 1 with u = unitFloat of the next state. */
inline float bipolarFloat(uint32_t& state) noexcept { return 2.0f * unitFloat(xorshift32(state)) - 1.0f; }
} // namespace sv::dsp
