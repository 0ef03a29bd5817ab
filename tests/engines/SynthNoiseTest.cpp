// The xorshift noise the synth and the organ share (engines/dsp/Noise.h).

#include "engines/dsp/Noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace
{
TEST(Noise, XorshiftSequenceAndRanges)
{
    // Marsaglia's 13-17-5 generator from state 1.
    uint32_t state = 1;
    for (uint32_t expected : {270369u, 67634689u, 2647435461u, 307599695u})
        EXPECT_EQ(sv::dsp::xorshift32(state), expected);
    EXPECT_EQ(state, 307599695u);

    // From one state, the double and the float noise read the same generator step.
    uint32_t a = 0x9E3779B9u, b = a, c = a;
    double sum = 0.0, floatSum = 0.0;
    constexpr int count = 200000;
    for (int i = 0; i < count; ++i)
    {
        const uint32_t x = sv::dsp::xorshift32(a);
        const double white = sv::dsp::whiteNoise(b);
        const float bipolar = sv::dsp::bipolarFloat(c);
        ASSERT_EQ(white, static_cast<double>(x) / 2147483648.0 - 1.0);
        ASSERT_GE(white, -1.0);
        ASSERT_LT(white, 1.0);
        ASSERT_GE(bipolar, -1.0f);
        ASSERT_LE(bipolar, 1.0f);
        ASSERT_NE(a, 0u);
        sum += white;
        floatSum += bipolar;
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_LT(std::abs(sum / count), 0.01);
    EXPECT_LT(std::abs(floatSum / count), 0.01);
    EXPECT_EQ(sv::dsp::unitFloat(0u), 0.0f);
    EXPECT_EQ(sv::dsp::unitFloat(0xFFFFFFFFu), 1.0f); // rounds up to 1 in float
}
} // namespace
