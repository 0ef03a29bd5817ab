// The tuned rotary against the rotary as it was before (RotaryReference): the same samples
// within 1e-6 (its sines and cosines and the overdrive's tanh are now polynomials instead of
// library calls), through speed changes, stops, drive, switching off and silence, with hosts'
// blocks of every size; and the same bits for any split while the rotors keep their speed, with
// the lines written and read in one loop or one after the other, and with the widest loops the
// CPU has (AVX-512, taps read eight samples at a time) or the narrower ones; on a CPU with
// AVX-512, the AVX2 loops (SV_MAX_SIMD=avx2) against the narrower ones too.

#include "engines/Rotary.h"
#include "engines/dsp/FastTanh.h"
#include "tests/engines/RotaryReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace
{
constexpr double kRate = 48000.0;

TEST(FastTanh, StaysWithinTwoTenthsOfAMillionthOfTheLibraryTanh)
{
    double worst = 0.0, worstExact = 0.0;
    for (int i = -2000000; i <= 2000000; ++i)
    {
        const float x = float(i) * 1.0e-5f;
        const float fast = sv::dsp::fastTanh(x);
        worst = std::max(worst, std::fabs(double(fast) - double(std::tanh(x))));
        worstExact = std::max(worstExact, std::fabs(double(fast) - std::tanh(double(x))));
        ASSERT_LE(std::fabs(fast), 1.0f) << x;
    }
    std::printf("fastTanh: worst difference %.3g from std::tanh(float), %.3g from the exact tanh\n", worst,
                worstExact);
    EXPECT_LE(worst, 2.0e-7);
    EXPECT_LE(worstExact, 1.0e-7);
    EXPECT_EQ(sv::dsp::fastTanh(0.0f), 0.0f);
    EXPECT_EQ(sv::dsp::fastTanh(std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(sv::dsp::fastTanh(-std::numeric_limits<float>::infinity()), -1.0f);
    EXPECT_EQ(sv::dsp::fastTanh(-1e30f), -1.0f);
    EXPECT_TRUE(std::isnan(sv::dsp::fastTanh(std::numeric_limits<float>::quiet_NaN())));
}

/** What the owner changes between blocks, at a sample time. */
struct Cue
{
    int at;
    int speed;   ///< 0 slow, 1 fast, 2 stop
    float drive;
    bool on;
};

struct Stereo
{
    std::vector<float> left, right;
};

/** Chords of partials in bursts, loud enough for the drive to bite, with stretches of exact
    silence long enough for the lines to empty. */
std::vector<float> bursts(int n)
{
    std::vector<float> x(size_t(n), 0.0f);
    uint32_t noise = 12345u;
    for (int i = 0; i < n; ++i)
    {
        const bool sounding = (i % 40000) < 26000;
        noise = noise * 1664525u + 1013904223u;
        if (sounding)
            x[size_t(i)] = float(0.5 * std::sin(0.0183 * i) + 0.3 * std::sin(0.271 * i) + 0.2 * std::sin(1.9 * i)
                                 + 0.05 * (double(noise >> 8) / 8388608.0 - 1.0));
    }
    return x;
}

/** Block lengths of one split: a fixed size, or (size 0) ragged ones from a fixed seed. */
struct Split
{
    int size;
    uint32_t state = 99u;
    int next()
    {
        if (size > 0)
            return size;
        state = state * 1103515245u + 12345u;
        return 1 + int((state >> 16) % 700u);
    }
};

template <class Spinner>
Stereo play(const std::vector<float>& in, const std::vector<Cue>& cues, int splitSize, bool skipQuiet = true,
            double rate = kRate, bool fused = true, bool inPlace = false, bool widest = true)
{
    Spinner rotary;
    rotary.skipQuiet = skipQuiet;
    if constexpr (requires { rotary.fusedPasses; })
    {
        rotary.fusedPasses = fused;
        rotary.widestVectors = widest;
    }
    rotary.speed = cues.front().speed;
    rotary.drive = cues.front().drive;
    rotary.on = cues.front().on;
    rotary.prepare(rate);
    const int n = int(in.size());
    Stereo out { std::vector<float>(in.size(), 7.0f), std::vector<float>(in.size(), 7.0f) };
    if (inPlace)
        out.left = in; // the input is read from the left output's buffer
    const float* source = inPlace ? out.left.data() : in.data();
    Split split { splitSize };
    size_t next = 1;
    for (int at = 0; at < n;)
    {
        while (next < cues.size() && cues[next].at <= at)
        {
            rotary.speed = cues[next].speed;
            rotary.drive = cues[next].drive;
            rotary.on = cues[next].on;
            ++next;
        }
        int end = std::min(n, at + split.next());
        if (next < cues.size())
            end = std::min(end, cues[next].at);
        rotary.process(source + at, out.left.data() + at, out.right.data() + at, end - at);
        at = end;
    }
    return out;
}

double largestDifference(const Stereo& a, const Stereo& b)
{
    double worst = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i)
        worst = std::max({ worst, std::fabs(double(a.left[i]) - b.left[i]), std::fabs(double(a.right[i]) - b.right[i]) });
    return worst;
}

struct Passage
{
    const char* name;
    std::vector<Cue> cues;
};

std::vector<Passage> passages()
{
    return {
        { "slow, no drive", { { 0, 0, 0.0f, true } } },
        { "fast, full drive", { { 0, 1, 1.0f, true } } },
        { "slow to fast to stop to slow, drive moving",
          { { 0, 0, 0.3f, true },
            { 9000, 1, 0.3f, true },
            { 30000, 1, 0.0f, true },
            { 47000, 2, 0.7f, true },
            { 90000, 0, 0.7f, true } } },
        { "switched off and on while turning",
          { { 0, 1, 0.2f, true }, { 20000, 1, 0.2f, false }, { 33000, 0, 0.2f, true } } },
    };
}

TEST(RotaryMatchesReference, PlaysTheSameSamplesWithinAMillionthForEverySplit)
{
    const std::vector<float> in = bursts(120000);
    double worstOverall = 0.0;
    for (const Passage& passage : passages())
        for (const int size : { 256, 1, 7, 64, 129, 0 })
        {
            SCOPED_TRACE(testing::Message() << passage.name << ", blocks of " << size);
            const Stereo tuned = play<sv::organ::Rotary>(in, passage.cues, size);
            const Stereo reference = play<sv::organ_reference::Rotary>(in, passage.cues, size);
            const double worst = largestDifference(tuned, reference);
            EXPECT_LE(worst, 1.0e-6);
            worstOverall = std::max(worstOverall, worst);
        }
    std::printf("rotary: largest difference from the reference %.3g\n", worstOverall);
}

TEST(RotaryMatchesReference, PlaysTheSameSamplesAtOtherRates)
{
    const std::vector<float> in = bursts(120000);
    for (const double rate : { 8000.0, 44100.0, 96000.0, 192000.0 })
        for (const Passage& passage : passages())
        {
            SCOPED_TRACE(testing::Message() << passage.name << " at " << rate << " Hz");
            const Stereo tuned = play<sv::organ::Rotary>(in, passage.cues, 0, true, rate);
            const Stereo reference = play<sv::organ_reference::Rotary>(in, passage.cues, 0, true, rate);
            EXPECT_LE(largestDifference(tuned, reference), 1.0e-6);
        }
}

TEST(RotaryMatchesReference, AnySplitPlaysTheSameBitsWhileTheSpeedHolds)
{
    const std::vector<float> in = bursts(120000);
    for (const Passage& passage : passages())
    {
        // Speed changes glide across each block, as they always have, so only steady passages
        // are split-free.
        if (passage.cues.size() != 1)
            continue;
        const Stereo whole = play<sv::organ::Rotary>(in, passage.cues, 256);
        for (const int size : { 1, 7, 64, 129, 0 })
        {
            SCOPED_TRACE(testing::Message() << passage.name << ", blocks of " << size);
            const Stereo split = play<sv::organ::Rotary>(in, passage.cues, size);
            ASSERT_EQ(largestDifference(whole, split), 0.0);
        }
    }
}

TEST(RotaryMatchesReference, SkippingSilenceStillPlaysTheSameBits)
{
    const std::vector<float> in = bursts(120000);
    for (const Passage& passage : passages())
    {
        SCOPED_TRACE(passage.name);
        const Stereo skipping = play<sv::organ::Rotary>(in, passage.cues, 0, true);
        const Stereo computing = play<sv::organ::Rotary>(in, passage.cues, 0, false);
        ASSERT_EQ(largestDifference(skipping, computing), 0.0);
    }
}
TEST(RotaryMatchesReference, WritingAndReadingInOneLoopPlaysTheSameBitsAsOneAfterTheOther)
{
    // The bursts' silences bring the crossover's states near zero, where a pass runs again the
    // separate way; with the input in the left output's buffer that pass still reads the input.
    // The separate way reads one sample at a time; the loop reads its taps in lanes, eight or
    // four of them (narrower).
    const std::vector<float> in = bursts(120000);
    for (const double rate : { 8000.0, 48000.0, 192000.0 })
        for (const Passage& passage : passages())
            for (const int size : { 256, 7, 0 })
                for (const bool inPlace : { false, true })
                    for (const bool widest : { true, false })
                    {
                        SCOPED_TRACE(testing::Message() << passage.name << " at " << rate << " Hz, blocks of " << size
                                                        << (inPlace ? ", in place" : "") << (widest ? "" : ", narrower"));
                        const Stereo fused =
                            play<sv::organ::Rotary>(in, passage.cues, size, true, rate, true, inPlace, widest);
                        const Stereo separate =
                            play<sv::organ::Rotary>(in, passage.cues, size, true, rate, false, inPlace, widest);
                        ASSERT_EQ(largestDifference(fused, separate), 0.0);
                    }
}
/** SV_MAX_SIMD set (or unset, for nullptr) while it lives; the rotary reads it in prepare. */
class ScopedSimdCap
{
public:
    explicit ScopedSimdCap(const char* value)
    {
        if (const char* was = std::getenv("SV_MAX_SIMD"))
            before = was;
        set(value);
    }
    ~ScopedSimdCap() { set(before ? before->c_str() : nullptr); }
    ScopedSimdCap(const ScopedSimdCap&) = delete;
    ScopedSimdCap& operator=(const ScopedSimdCap&) = delete;

private:
    static void set(const char* value)
    {
        if (value == nullptr)
            unsetenv("SV_MAX_SIMD");
        else
            setenv("SV_MAX_SIMD", value, 1);
    }
    std::optional<std::string> before;
};

bool cpuHasAvx512() noexcept
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
#else
    return false;
#endif
}

TEST(RotaryMatchesReference, TheAvx512LoopsPlayTheSameBitsAsTheNarrowerOnes)
{
    // On a CPU without AVX-512 both sides run the AVX2 or baseline loops of the rotor angles and
    // taps; with AVX2 the taps are placed and read eight samples at a time on one side (the
    // anchored angles turned on inside the placement, taps that move by less than a slot per
    // sample read from a window of the line), four on the other. With AVX-512 the widest side
    // runs the AVX-512 loops, and then, capped to AVX2, the AVX2 ones. The passages glide, stop,
    // drive and switch off; the rates move the taps' reach.
    const std::vector<float> in = bursts(120000);
    std::vector<const char*> caps { std::getenv("SV_MAX_SIMD") };
    if (cpuHasAvx512() && !(caps.front() != nullptr && std::string(caps.front()) == "avx2"))
        caps.push_back("avx2");
    for (const char* cap : caps)
    {
        const ScopedSimdCap scoped(cap);
        for (const double rate : { 8000.0, 48000.0, 192000.0 })
            for (const Passage& passage : passages())
                for (const int size : { 256, 7, 0 })
                {
                    SCOPED_TRACE(testing::Message() << passage.name << " at " << rate << " Hz, blocks of " << size
                                                    << (cap != nullptr ? ", SV_MAX_SIMD=" : "") << (cap ? cap : ""));
                    const Stereo widest =
                        play<sv::organ::Rotary>(in, passage.cues, size, true, rate, true, false, true);
                    const Stereo narrower =
                        play<sv::organ::Rotary>(in, passage.cues, size, true, rate, true, false, false);
                    ASSERT_EQ(largestDifference(widest, narrower), 0.0);
                }
    }
}
} // namespace
