// The sixteen-lane window read the piano plays with on CPUs with AVX-512, and the eight-lane reads
// of stereo frames in pairs and from two windows it plays with on CPUs with AVX2 (simd/Window.h),
// against the
// one-sample Catmull-Rom of simd/Interpolate.h, bit for bit: frames over the whole 16-bit range,
// fractions from the smallest a position can have to just below 1, steps from tiny to the
// window's largest, mono and stereo. (The engine tests compare whole voices; this one reaches the
// corners of the arithmetic.)

// The vector helpers are inlined: GCC's note on how vector arguments pass does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#include "simd/Dispatch.h"
#include "simd/Interpolate.h"
#include "simd/Window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
#if SV_PAIRS_READ
SV_AVX2 void readPairs(const int16_t* data, const double* positions, float* left, float* right)
{
    using namespace sv::dsp;
    Ints j;
    Floats f, l, r;
    splitPositions(loadLanes<Doubles>(positions), j, f);
    interpolateStereoPairs(data, j, f, l, r);
    storeLanes(left, l);
    storeLanes(right, r);
}

SV_AVX2 void readHalves(const int16_t* data, const double* positions, float* left, float* right)
{
    using namespace sv::dsp;
    Ints j;
    Floats f, l, r;
    splitPositions(loadLanes<Doubles>(positions), j, f);
    interpolateStereoHalves(data, j, f, l, r);
    storeLanes(left, l);
    storeLanes(right, r);
}
#endif

#if SV_PAIRS_READ
/** The one-sample read: frame j and fraction as the engine's edge path takes them. */
float oneSample(const std::vector<int16_t>& data, int stride, int channel, double position)
{
    const int j = static_cast<int>(position);
    const float f = static_cast<float>(position - j);
    const auto at = [&](int frame) { return static_cast<float>(data[static_cast<std::size_t>(frame * stride + channel)]); };
    return sv::dsp::catmullRom<float>(at(j - 1), at(j), at(j + 1), at(j + 2), f);
}

uint32_t bitsOf(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

constexpr int kFrames = 4096;

/** Random frames, with stretches at the extremes where the coefficients are largest. */
std::vector<int16_t> testFrames(int stride, std::mt19937& random)
{
    std::vector<int16_t> data(static_cast<std::size_t>(kFrames * stride));
    for (std::size_t i = 0; i < data.size(); ++i)
    {
        const auto r = random();
        data[i] = (i / 64) % 3 == 0 ? static_cast<int16_t>(r % 2 == 0 ? -32768 : 32767) : static_cast<int16_t>(r & 0xffff);
    }
    return data;
}

struct ReadCase
{
    double start, step;
};

/** Corners of the fraction and the step, then random places and steps up to `largestStep`. */
std::vector<ReadCase> readCases(std::mt19937& random, double largestStep)
{
    std::vector<ReadCase> cases = {{1.0, 0x1p-52},         {1.0 + 0x1p-52, 0x1p-52}, {1.5, 1e-9},
                                   {1.0, 1.75},            {2.0 - 0x1p-40, 1.75},     {1000.0 - 1e-9, 1.0},
                                   {2047.999999, 0x1p-30}, {3000.25, 0.5},            {17.0, 1.0 / 3.0}};
    const int steps = static_cast<int>(largestStep * 1000.0);
    for (int k = 0; k < 400; ++k)
        cases.push_back({1.0 + static_cast<double>(random() % 4000) + static_cast<double>(random() % 1000) / 1000.0,
                         0.001 + static_cast<double>(random() % static_cast<unsigned>(steps)) / 1000.0});
    return cases;
}
#endif

#if SV_DISPATCH_AVX512
template <int Stride>
SV_AVX512 void readWindow(const int16_t* data, const double* positions, float* left, float* right)
{
    using namespace sv::dsp;
    Floats16 l, r;
    interpolateWindow<Stride>(data, loadLanes<Doubles16>(positions), l, r);
    storeLanes(left, l);
    storeLanes(right, r);
}

#endif

TEST(PianoWindowRead, GivesTheOneSampleInterpolationBitForBit)
{
#if SV_DISPATCH_AVX512
    if (!sv::dsp::avx512Vectors())
        GTEST_SKIP() << "this CPU has no AVX-512: the piano plays eight or four lanes (tested with the engine)";
    constexpr int frames = 4096;
    std::mt19937 random(33u);
    for (int stride = 1; stride <= 2; ++stride)
    {
        // Random frames, with stretches at the extremes where the coefficients are largest.
        std::vector<int16_t> data(static_cast<std::size_t>(frames * stride));
        for (std::size_t i = 0; i < data.size(); ++i)
        {
            const auto r = random();
            data[i] = (i / 64) % 3 == 0 ? static_cast<int16_t>(r % 2 == 0 ? -32768 : 32767)
                                         : static_cast<int16_t>(r & 0xffff);
        }
        struct Case
        {
            double start, step;
        };
        std::vector<Case> cases = {{1.0, 0x1p-52},         {1.0 + 0x1p-52, 0x1p-52}, {1.5, 1e-9},
                                   {1.0, 1.75},            {2.0 - 0x1p-40, 1.75},     {1000.0 - 1e-9, 1.0},
                                   {2047.999999, 0x1p-30}, {3000.25, 0.5},            {17.0, 1.0 / 3.0}};
        for (int k = 0; k < 400; ++k)
            cases.push_back({1.0 + static_cast<double>(random() % 4000) + static_cast<double>(random() % 1000) / 1000.0,
                             0.001 + static_cast<double>(random() % 1750) / 1000.0});
        for (const auto& c : cases)
        {
            double positions[16];
            for (int k = 0; k < 16; ++k)
                positions[k] = c.start + k * c.step;
            if (static_cast<int>(positions[0]) + 31 >= frames)
                continue;
            float left[16], right[16];
            if (stride == 2)
                readWindow<2>(data.data(), positions, left, right);
            else
                readWindow<1>(data.data(), positions, left, right);
            for (int k = 0; k < 16; ++k)
            {
                SCOPED_TRACE("stride " + std::to_string(stride) + ", position " + std::to_string(positions[k]));
                ASSERT_EQ(bitsOf(left[k]), bitsOf(oneSample(data, stride, 0, positions[k])));
                ASSERT_EQ(bitsOf(right[k]), bitsOf(oneSample(data, stride, stride - 1, positions[k])));
            }
        }
    }
#else
    GTEST_SKIP() << "built without the AVX-512 loops";
#endif
}

TEST(PianoWindowRead, PairsOfStereoFramesGiveTheOneSampleInterpolationBitForBit)
{
#if SV_PAIRS_READ
    if (!sv::dsp::wideVectors())
        GTEST_SKIP() << "this CPU has no AVX2: the piano plays four lanes (tested with the engine)";
    std::mt19937 random(34u);
    const std::vector<int16_t> data = testFrames(2, random);
    // Any steps: eight positions need no window, only their frames inside the audio.
    for (const auto& c : readCases(random, 4.0))
    {
        double positions[8];
        for (int k = 0; k < 8; ++k)
            positions[k] = c.start + k * c.step;
        if (static_cast<int>(positions[7]) + 2 >= kFrames)
            continue;
        float left[8], right[8];
        readPairs(data.data(), positions, left, right);
        for (int k = 0; k < 8; ++k)
        {
            SCOPED_TRACE("position " + std::to_string(positions[k]));
            ASSERT_EQ(bitsOf(left[k]), bitsOf(oneSample(data, 2, 0, positions[k])));
            ASSERT_EQ(bitsOf(right[k]), bitsOf(oneSample(data, 2, 1, positions[k])));
        }
    }
#else
    GTEST_SKIP() << "built without the AVX2 loops";
#endif
}
TEST(PianoWindowRead, StereoFramesFromTwoWindowsGiveTheOneSampleInterpolationBitForBit)
{
#if SV_PAIRS_READ
    if (!sv::dsp::wideVectors())
        GTEST_SKIP() << "this CPU has no AVX2: the piano plays four lanes (tested with the engine)";
    std::mt19937 random(35u);
    const std::vector<int16_t> data = testFrames(2, random);
    std::vector<ReadCase> cases = readCases(random, sv::dsp::kHalvesStep);
    // The largest step with the first lane's fraction near 1: lanes 3 and 7 four frames past
    // lanes 0 and 4, the last of each window's frames read.
    for (const double start : {2.0 - 0x1p-40, 5.999999, 1.0, 77.5})
        cases.push_back({start, sv::dsp::kHalvesStep});
    for (const auto& c : cases)
    {
        if (c.step > sv::dsp::kHalvesStep)
            continue;
        double positions[8];
        for (int k = 0; k < 8; ++k)
            positions[k] = c.start + k * c.step;
        if (static_cast<int>(positions[7]) + 7 >= kFrames)
            continue;
        float left[8], right[8];
        readHalves(data.data(), positions, left, right);
        for (int k = 0; k < 8; ++k)
        {
            SCOPED_TRACE("position " + std::to_string(positions[k]) + ", step " + std::to_string(c.step));
            ASSERT_EQ(bitsOf(left[k]), bitsOf(oneSample(data, 2, 0, positions[k])));
            ASSERT_EQ(bitsOf(right[k]), bitsOf(oneSample(data, 2, 1, positions[k])));
        }
    }
#else
    GTEST_SKIP() << "built without the AVX2 loops";
#endif
}
} // namespace
