// The FM operator's building blocks: the modulation-to-phase conversion that vector loops use
// against the plain one, and the interpolated table read.

#include "engines/FmxTables.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace
{
using sv::fmx::phaseOffset;
using sv::fmx::phaseOffsetInSteps;

TEST(FmxKernel, PhaseOffsetInStepsEqualsThePlainConversion)
{
    std::vector<float> values = { 0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 0.25f, 1.5f, -1.5f, 40.0f, -40.0f,
                                  0x1p-32f, -0x1p-32f, 0x1p-33f, 0x1p-40f, 1e-38f, -1e-38f, 1e-45f, 0x1p30f,
                                  -0x1p30f, 0x1.fffffep30f, -0x1.fffffep30f };
    // Around every multiple of 2^-32 the truncation changes: the neighbours of a spread of
    // those points, and of the integers and half turns.
    for (int e = -40; e <= 30; ++e)
        for (float m : { 1.0f, 1.25f, 1.5f, 1.75f, 1.999f })
        {
            const float x = std::ldexp(m, e);
            for (float y : { x, -x })
            {
                values.push_back(y);
                values.push_back(std::nextafter(y, 0.0f));
                values.push_back(std::nextafter(y, 2.0f * y));
            }
        }
    // And every float bit pattern in a stride over the whole range used (|x| < 64).
    for (uint32_t bits = 0; bits < 0x42800000u; bits += 977)
    {
        values.push_back(std::bit_cast<float>(bits));
        values.push_back(-std::bit_cast<float>(bits));
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> wide(-48.0f, 48.0f);
    for (int i = 0; i < 200000; ++i)
        values.push_back(wide(rng));
    int wrong = 0;
    for (float x : values)
        if (phaseOffsetInSteps(x) != phaseOffset(x) && ++wrong < 10)
            ADD_FAILURE() << std::hexfloat << x << ": " << phaseOffsetInSteps(x) << " against " << phaseOffset(x);
    EXPECT_EQ(wrong, 0) << "of " << values.size();
}

TEST(FmxKernel, TableValueInterpolatesBetweenPoints)
{
    std::vector<float> table(sv::fmx::kTableSize + 1);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = float(i % 7) - 3.0f;
    table.back() = table.front();
    const struct
    {
        uint32_t phase;
        float value;
    } cases[] = {
        { 0u, -3.0f },                          // first point
        { 1u << 22, -2.0f },                    // second point
        { (1u << 22) + (1u << 21), -1.5f },     // halfway to the third
        { (6u << 22) + (1u << 20), 1.5f },      // a quarter of the way from 3 down to -3
        { 1023u << 22, float(1023 % 7) - 3.0f }, // last point
        { 0xFFFFFFFFu, -3.0f + (float(1023 % 7) - 3.0f + 3.0f) * 0x1p-22f }, // a step before the wrap
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(sv::fmx::tableValue(table.data(), c.phase), c.value) << c.phase;
}
} // namespace
