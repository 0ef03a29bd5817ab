// The AWM engine's control steps work out pitch increments, cutoffs and filter gains with their
// own exp2 and tan in place of the library's. Their worst error over the whole range the engine
// feeds them, measured against the library.

#include "engines/AwmEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <limits>
#include <numbers>

namespace
{
using sv::awm::AwmEngine;

/** Largest relative error of `fast` against `exact` over n + 1 even steps of [from, to]. */
template <typename Fast, typename Exact>
double worstRelativeError(Fast fast, Exact exact, double from, double to, int n)
{
    double worst = 0.0;
    for (int i = 0; i <= n; ++i)
    {
        const double x = from + (to - from) * i / n;
        const long double want = exact(x);
        const double err = double(std::fabs((static_cast<long double>(fast(x)) - want) / want));
        worst = std::max(worst, err);
    }
    return worst;
}

// Every angle the filters use: 10 Hz at the highest rate up to 0.45 of the rate.
TEST(AwmFastMath, TanStaysWithinItsBoundOverTheFilterAngles)
{
    auto fast = [](double x) { return AwmEngine::fastTan(x); };
    auto exact = [](double x) { return std::tan(static_cast<long double>(x)); };
    const double worst = worstRelativeError(fast, exact, 1.0e-6, AwmEngine::kFastTanLimit, 2000000);
    RecordProperty("worst_relative_error", std::to_string(worst));
    std::printf("fastTan worst relative error %.3g\n", worst);
    EXPECT_LT(worst, 1.0e-14);
    EXPECT_EQ(AwmEngine::fastTan(0.0), 0.0);
    // Beyond its range it hands over to the library.
    EXPECT_EQ(AwmEngine::fastTan(2.0), std::tan(2.0));
    EXPECT_EQ(AwmEngine::fastTan(-0.5), std::tan(-0.5));
    EXPECT_TRUE(std::isnan(AwmEngine::fastTan(std::numeric_limits<double>::quiet_NaN())));
}

// Pitches and cutoffs: the whole range worked out by the polynomial, densely around 0 where the
// musical values lie, and the hand-over to the library beyond it.
TEST(AwmFastMath, Exp2StaysWithinItsBoundOverItsRange)
{
    auto fast = [](double x) { return AwmEngine::fastExp2(x); };
    auto exact = [](double x) { return std::exp2(static_cast<long double>(x)); };
    const double wide = worstRelativeError(fast, exact, -999.999, 999.999, 2000000);
    const double near = worstRelativeError(fast, exact, -16.0, 16.0, 2000000);
    std::printf("fastExp2 worst relative error %.3g (wide), %.3g (|x| <= 16)\n", wide, near);
    EXPECT_LT(wide, 1.0e-14);
    EXPECT_LT(near, 1.0e-14);
    for (const double x : { -3.0, -1.0, 0.0, 1.0, 2.0, 10.0 })
        EXPECT_EQ(AwmEngine::fastExp2(x), std::exp2(x)) << x;
    EXPECT_EQ(AwmEngine::fastExp2(1500.0), std::exp2(1500.0));
    EXPECT_EQ(AwmEngine::fastExp2(-1500.0), std::exp2(-1500.0));
    EXPECT_TRUE(std::isnan(AwmEngine::fastExp2(std::numeric_limits<double>::quiet_NaN())));
}
} // namespace
