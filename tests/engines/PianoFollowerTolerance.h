#pragma once

// How far the tuned piano engine may stray from the reference engine, and how far it does.
//
// The reference engine multiplies its level follower by the coefficient once per sample; the
// tuned engine weighs each input by a power of the coefficient and multiplies the level by the
// eighth power once per group of eight samples, so the follower's level differs from the
// reference's by float rounding (a few parts in a million). The level only sets how loud a
// release noise starts (a decayed note makes a quieter noise), so the samples of a release noise
// may differ by that much of their size.
//
// The reference engine also multiplies its envelope by the decay once per sample, where the tuned
// engine takes each sample's envelope as one product of its grid's start (every sixteen samples)
// and a power of the decay. The two envelopes differ in the last bits of a double, which could
// move a sample by one float step where the product lands on a rounding boundary: over the
// comparison scores with release noises off, and twelve notes held for twenty seconds, not one
// sample moved.

#include "tests/support/BlockRender.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace sv::test
{
/** Largest difference allowed between a sample of the tuned engine and the reference's. Measured
    over the comparison tests: at most 1.14e-6 (the mix of up to some forty voices rounding one
    or two float steps apart where a release noise's gain differs in its last bits), most often
    under 1e-7; a stroke chosen differently would differ by far more. Bounded at 2e-6, about
    -114 dB of full scale. */
constexpr float kFollowerRoundingBound = 2.0e-6f;

/** Largest difference between two renders of the same length, left or right. */
inline float largestDifference(const StereoAudio& got, const StereoAudio& expected)
{
    float largest = 0.0f;
    for (std::size_t i = 0; i < got.left.size(); ++i)
        largest = std::max({largest, std::fabs(got.left[i] - expected.left[i]),
                            std::fabs(got.right[i] - expected.right[i])});
    return largest;
}
} // namespace sv::test
