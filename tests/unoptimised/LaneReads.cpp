// The lane reads of simd/Lanes.h inside a dispatched function, built by check_lane_reads.sh with
// no optimisation. The helpers pass vectors of eight floats by value: a helper left out of line
// is built for the baseline and takes them otherwise than the AVX2 clone hands them over, which
// an optimised build hides by inlining it. Every lane must give the one-sample interpolation.
#pragma GCC diagnostic ignored "-Wpsabi"
#include "simd/Dispatch.h"
#include "simd/Interpolate.h"
#include "simd/Lanes.h"

#include <cstdint>
#include <cstdio>

namespace
{
constexpr int kFrames = 64;

SV_DISPATCH void readLanes(const int16_t* mono, const int16_t* stereo, const double* at, float* out) noexcept
{
    sv::dsp::Doubles positions;
    for (int k = 0; k < sv::dsp::kLanes; ++k)
        positions[k] = at[k];
    sv::dsp::Floats left, right, monoLeft, monoRight;
    sv::dsp::interpolateAt<2>(stereo, positions, left, right);
    sv::dsp::interpolateAt<1>(mono, positions, monoLeft, monoRight);
    for (int k = 0; k < sv::dsp::kLanes; ++k)
    {
        out[3 * k] = left[k];
        out[3 * k + 1] = right[k];
        out[3 * k + 2] = monoLeft[k];
    }
}
} // namespace

int main()
{
    int16_t mono[kFrames], stereo[2 * kFrames];
    for (int i = 0; i < kFrames; ++i)
    {
        mono[i] = static_cast<int16_t>((i * 7919) % 20011 - 10000);
        stereo[2 * i] = static_cast<int16_t>((i * 104729) % 30011 - 15000);
        stereo[2 * i + 1] = static_cast<int16_t>(9000 - (i * 3571) % 18013);
    }
    double at[sv::dsp::kLanes];
    for (int k = 0; k < sv::dsp::kLanes; ++k)
        at[k] = 1.0 + 6.37 * k + 0.125 * k * k;
    float out[3 * sv::dsp::kLanes];
    readLanes(mono, stereo, at, out);

    int wrong = 0;
    for (int k = 0; k < sv::dsp::kLanes; ++k)
    {
        const int j = static_cast<int>(at[k]);
        const float f = static_cast<float>(at[k] - j);
        const int16_t* s = stereo + 2 * (j - 1);
        const int16_t* m = mono + j - 1;
        const float expected[3] = {sv::dsp::catmullRom<float>(s[0], s[2], s[4], s[6], f),
                                   sv::dsp::catmullRom<float>(s[1], s[3], s[5], s[7], f),
                                   sv::dsp::catmullRom<float>(m[0], m[1], m[2], m[3], f)};
        for (int c = 0; c < 3; ++c)
        {
            if (out[3 * k + c] != expected[c])
            {
                std::printf("lane %d, %s: %.9g, one sample at a time %.9g\n", k, c == 0 ? "left" : c == 1 ? "right" : "mono",
                            double(out[3 * k + c]), double(expected[c]));
                ++wrong;
            }
        }
    }
    std::printf("lane reads (%s): %s\n", sv::dsp::wideVectors() ? "avx2" : "baseline", wrong == 0 ? "ok" : "WRONG");
    return wrong == 0 ? 0 : 1;
}
