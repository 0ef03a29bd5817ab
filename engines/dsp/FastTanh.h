#pragma once

#include <bit>
#include <cstdint>

namespace sv::dsp
{
/** tanh of a float without a library call, so that loops over it vectorise: a rational function
    (odd degree 13 over even degree 6) evaluated in double, the input limited to ±9 where it has
    reached its end. Largest difference from the exact tanh over -20..20 is 5.5e-8 (about one
    float step near ±1); from std::tanh on floats, 1.6e-7. Any thread. */
inline float fastTanh(float value) noexcept
{
    // Limited as a float by masks rather than a choice: GCC gives a choice's limited side a
    // path of its own (its result is a constant) and then leaves the loop unvectorised.
    // NaN passes unchanged.
    constexpr float kLimit = 9.0f;
    const uint32_t above = 0u - uint32_t(value > kLimit);
    const uint32_t below = 0u - uint32_t(value < -kLimit);
    const uint32_t bits = (std::bit_cast<uint32_t>(value) & ~(above | below))
                        | (std::bit_cast<uint32_t>(kLimit) & above) | (std::bit_cast<uint32_t>(-kLimit) & below);
    const double x = double(std::bit_cast<float>(bits));
    const double x2 = x * x;
    double p = -2.76076847742355e-16;
    p = p * x2 + 2.00018790482477e-13;
    p = p * x2 - 8.60467152213735e-11;
    p = p * x2 + 5.12229709037114e-08;
    p = p * x2 + 1.48572235717979e-05;
    p = p * x2 + 6.37261928875436e-04;
    p = p * x2 + 4.89352455891786e-03;
    double q = 1.19825839466702e-06;
    q = q * x2 + 1.18534705686654e-04;
    q = q * x2 + 2.26843463243900e-03;
    q = q * x2 + 4.89352518554385e-03;
    return float(x * p / q);
}
} // namespace sv::dsp
