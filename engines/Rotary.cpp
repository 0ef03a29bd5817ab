#include "engines/Rotary.h"

#include "simd/Dispatch.h"
#include "engines/dsp/FastTanh.h"


#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// The rotary's double-precision loops are built for any x86-64 and for AVX2 (SV_DISPATCH), and
// once more for AVX-512 where SV_DISPATCH builds clones; the rotary takes that one (chosen in
// prepare) on CPUs that have it. All give the same bits: this file is compiled without fused
// multiply-adds (-ffp-contract=off), which AVX-512 would otherwise bring.
#if SV_DISPATCH_WIDE
  #define SV_ROTARY_WIDEST 1
  #define SV_ROTARY_LOOP(name, params, args)                                                                        \
      SV_DISPATCH void name params noexcept { name##Body args; }                                                    \
      __attribute__((target("avx512f"))) void name##Widest params noexcept { name##Body args; }
#else
  #define SV_ROTARY_WIDEST 0
  #define SV_ROTARY_LOOP(name, params, args)                                                                        \
      SV_DISPATCH void name params noexcept { name##Body args; }
#endif
#define SV_LOOP_BODY __attribute__((always_inline)) inline
// The taps are read four samples at a time with SSE2 and, where the CPU has AVX2 (found in
// prepare), eight at a time: the same operations lane by lane as one sample at a time.
#if defined(__x86_64__)
  #define SV_ROTARY_LANES 1
  #include <immintrin.h>
#else
  #define SV_ROTARY_LANES 0
#endif
#if SV_ROTARY_LANES && SV_DISPATCH_WIDE
  #define SV_ROTARY_WIDE 1
#else
  #define SV_ROTARY_WIDE 0
#endif
#if SV_ROTARY_WIDEST
  #define SV_ROTARY_CALL(widest, name, ...) ((widest) ? name##Widest(__VA_ARGS__) : name(__VA_ARGS__))
#else
  #define SV_ROTARY_CALL(widest, name, ...) name(__VA_ARGS__)
#endif

namespace sv::organ
{
namespace
{
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSlowHornHz = 0.83, kSlowDrumHz = 0.67;
constexpr double kFastHornHz = 6.75, kFastDrumHz = 5.9;
constexpr double kHornUpSeconds = 0.45, kHornDownSeconds = 0.7;
constexpr double kDrumUpSeconds = 3.0, kDrumDownSeconds = 4.0;
constexpr double kCrossoverHz = 800.0;
constexpr double kHornDelayMs = 0.5, kHornDepthMs = 0.3;
constexpr double kDrumDelayMs = 0.32, kDrumDepthMs = 0.12;
constexpr float kHornAm = 0.2f, kDrumAm = 0.125f;
constexpr double kTapAngle = 1.2217; // radians either side of the rotor angle
constexpr float kHornMix = 0.85f, kDrumMix = 1.0f;

struct Targets
{
    double horn;
    double drum;
};

Targets targetsFor(int speed)
{
    if (speed == 0)
        return { kSlowHornHz, kSlowDrumHz };
    if (speed == 1)
        return { kFastHornHz, kFastDrumHz };
    return { 0.0, 0.0 };
}

/** sin and cos of a whole turn times `turns` (0..1) without a library call, so that the
    loop over the samples vectorises: the turn is reduced to a quarter (exactly, by whole
    quarters) and two Taylor polynomials of degree 13 and 14 cover ±π/4. Their error there is
    below 2e-14; the rounding of the angle adds about 2e-16. */
inline void sinCosOfTurns(double turns, double& sinOut, double& cosOut) noexcept
{
    const int quarter = int(turns * 4.0 + 0.5);
    const double t = (turns - double(quarter) * 0.25) * kTwoPi;
    const double t2 = t * t;
    double s = 1.0 / 6227020800.0;
    s = s * t2 - 1.0 / 39916800.0;
    s = s * t2 + 1.0 / 362880.0;
    s = s * t2 - 1.0 / 5040.0;
    s = s * t2 + 1.0 / 120.0;
    s = s * t2 - 1.0 / 6.0;
    s = t + t * t2 * s;
    double c = -1.0 / 87178291200.0;
    c = c * t2 + 1.0 / 479001600.0;
    c = c * t2 - 1.0 / 3628800.0;
    c = c * t2 + 1.0 / 40320.0;
    c = c * t2 - 1.0 / 720.0;
    c = c * t2 + 1.0 / 24.0;
    c = c * t2 - 0.5;
    c = 1.0 + t2 * c;
    // The quarter turns: (s, c) → (c, -s) → (-s, -c) → (-c, s), as multiples of ±1 and 0
    // (exact) so that no branch is left in the loop.
    const int swap = quarter & 1;
    const int sinSign = 1 - (quarter & 2);
    const int cosSign = 1 - ((quarter + 1) & 2);
    sinOut = s * double((1 - swap) * sinSign) + c * double(swap * sinSign);
    cosOut = c * double((1 - swap) * cosSign) + s * double(swap * cosSign);
}

/** Where one tap reads for the sample written at `write`: the line index below the position,
    the fraction towards the next one and the amplitude shading of the tap. */
inline void placeTap(int write, double sinPsi, double cosPsi, double baseSamples, double depthSamples, float am,
                     int& index, float& frac, float& gain) noexcept
{
    const double p = double(write) - (sinPsi * depthSamples + baseSamples);
    // floor(p) in doubles, which vectorise without a trip through whole numbers and back: adding
    // and taking away 1.5 · 2^52 leaves p's nearest whole number (p lies well inside ±2^51), one
    // less where that lies above p. Exact in every rounding mode. The one is masked in, as a
    // choice between two doubles would keep the loop scalar.
    constexpr double kWhole = 6755399441055744.0;
    const double nearest = (p + kWhole) - kWhole;
    const uint64_t above = 0u - uint64_t(nearest > p);
    const double whole = nearest - std::bit_cast<double>(std::bit_cast<uint64_t>(1.0) & above);
    index = int(whole) & (Rotary::kLineSize - 1);
    frac = float(p - whole);
    gain = 1.0f - am * float(1.0 - cosPsi);
}

/** Keeps a filter state that has decayed far below hearing from turning denormal. */
inline void flushTiny(float& state) noexcept
{
    if (std::fabs(state) < 1e-20f)
        state = 0.0f;
}
/** Overdrive of a stretch: a tanh curve whose steepness grows with the drive, scaled back so
    that a full-scale input stays full scale, less a little headroom. */
SV_LOOP_BODY void driveStretchBody(const float* in, float* out, int m, float r, float norm) noexcept
{
    for (int i = 0; i < m; ++i)
        out[i] = dsp::fastTanh(in[i] * r) * norm * 0.9f;
}
SV_ROTARY_LOOP(driveStretch, (const float* in, float* out, int m, float r, float norm), (in, out, m, r, norm))

#if SV_ROTARY_WIDE
/** driveStretch eight samples at a time with AVX2 (the rest one at a time): fastTanh's limit
    taken by a minimum and a maximum, which keep a NaN as its masks do, and its rational function
    in doubles, the same operations in the same order: the same bits. */
__attribute__((target("avx2"))) void driveStretchWide(const float* in, float* out, int m, float r, float norm) noexcept
{
    const __m256 steep = _mm256_set1_ps(r), scale = _mm256_set1_ps(norm), headroom = _mm256_set1_ps(0.9f);
    const __m256 limit = _mm256_set1_ps(9.0f), negativeLimit = _mm256_set1_ps(-9.0f);
    int i = 0;
    for (; i + 8 <= m; i += 8)
    {
        // min(9, v) gives v where v is NaN; max(-9, ·) likewise.
        const __m256 v = _mm256_max_ps(negativeLimit, _mm256_min_ps(limit, _mm256_mul_ps(_mm256_loadu_ps(in + i), steep)));
        __m128 halves[2];
        for (int h = 0; h < 2; ++h)
        {
            const __m256d x = _mm256_cvtps_pd(h == 0 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1));
            const __m256d x2 = _mm256_mul_pd(x, x);
            __m256d p = _mm256_set1_pd(-2.76076847742355e-16);
            p = _mm256_add_pd(_mm256_mul_pd(p, x2), _mm256_set1_pd(2.00018790482477e-13));
            p = _mm256_sub_pd(_mm256_mul_pd(p, x2), _mm256_set1_pd(8.60467152213735e-11));
            p = _mm256_add_pd(_mm256_mul_pd(p, x2), _mm256_set1_pd(5.12229709037114e-08));
            p = _mm256_add_pd(_mm256_mul_pd(p, x2), _mm256_set1_pd(1.48572235717979e-05));
            p = _mm256_add_pd(_mm256_mul_pd(p, x2), _mm256_set1_pd(6.37261928875436e-04));
            p = _mm256_add_pd(_mm256_mul_pd(p, x2), _mm256_set1_pd(4.89352455891786e-03));
            __m256d q = _mm256_set1_pd(1.19825839466702e-06);
            q = _mm256_add_pd(_mm256_mul_pd(q, x2), _mm256_set1_pd(1.18534705686654e-04));
            q = _mm256_add_pd(_mm256_mul_pd(q, x2), _mm256_set1_pd(2.26843463243900e-03));
            q = _mm256_add_pd(_mm256_mul_pd(q, x2), _mm256_set1_pd(4.89352518554385e-03));
            halves[h] = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_mul_pd(x, p), q));
        }
        const __m256 t = _mm256_insertf128_ps(_mm256_castps128_ps256(halves[0]), halves[1], 1);
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_mul_ps(t, scale), headroom));
    }
    for (; i < m; ++i)
        out[i] = dsp::fastTanh(in[i] * r) * norm * 0.9f;
}
#endif

/** Both taps of one rotor for a stretch: sample i was written at (write + i) and the rotor
    stood at turns[i]; the taps sit at the rotor angle -+ the tap angle, whose sine and
    cosine are given. */
SV_LOOP_BODY void placeTapsBody(const double* sines, const double* cosines, int write, int m, double sinA,
                                double cosA, double baseSamples, double depthSamples, float am, Rotary::Taps& left,
                                Rotary::Taps& right) noexcept
{
    constexpr int mask = Rotary::kLineSize - 1;
    for (int i = 0; i < m; ++i)
    {
        const double s = sines[i], c = cosines[i];
        const int w = (write + i) & mask;
        // sin(θ∓a) and cos(θ∓a) from sin θ and cos θ.
        placeTap(w, s * cosA - c * sinA, c * cosA + s * sinA, baseSamples, depthSamples, am, left.index[size_t(i)],
                 left.frac[size_t(i)], left.gain[size_t(i)]);
        placeTap(w, s * cosA + c * sinA, c * cosA - s * sinA, baseSamples, depthSamples, am, right.index[size_t(i)],
                 right.frac[size_t(i)], right.gain[size_t(i)]);
    }
}
SV_ROTARY_LOOP(placeTaps,
               (const double* sines, const double* cosines, int write, int m, double sinA, double cosA,
                double baseSamples, double depthSamples, float am, Rotary::Taps& left, Rotary::Taps& right),
               (sines, cosines, write, m, sinA, cosA, baseSamples, depthSamples, am, left, right))

#if SV_ROTARY_WIDE
/** What placeTap works out for four samples, in the lanes of AVX2: the floor taken by one
    rounding instruction, which gives the same whole number as the additions of placeTap. The
    fractions and shading stay in doubles until both halves of eight samples are there. */
struct FourTaps
{
    __m256d frac, swing; ///< p - floor(p) and 1 - cos ψ
    __m128i whole;       ///< floor(p)
};

__attribute__((target("avx2"), always_inline)) inline void placeFour(const __m256d& write, const __m256d& sinPsi,
                                                                    const __m256d& cosPsi, const __m256d& base,
                                                                    const __m256d& depth, FourTaps& taps) noexcept
{
    const __m256d p = _mm256_sub_pd(write, _mm256_add_pd(_mm256_mul_pd(sinPsi, depth), base));
    const __m256d whole = _mm256_floor_pd(p);
    taps.frac = _mm256_sub_pd(p, whole);
    taps.swing = _mm256_sub_pd(_mm256_set1_pd(1.0), cosPsi);
    taps.whole = _mm256_cvttpd_epi32(whole);
}

/** Both sides' taps of four samples from the rotor's sine and cosine: sin(θ∓a) and cos(θ∓a)
    from sin θ and cos θ. */
__attribute__((target("avx2"), always_inline)) inline void placeBothFour(const __m256d& s, const __m256d& c,
                                                                        const __m256d& sinA, const __m256d& cosA,
                                                                        const __m256d& write, const __m256d& base,
                                                                        const __m256d& depth, FourTaps& left,
                                                                        FourTaps& right) noexcept
{
    const __m256d sc = _mm256_mul_pd(s, cosA), cs = _mm256_mul_pd(c, sinA);
    const __m256d cc = _mm256_mul_pd(c, cosA), ss = _mm256_mul_pd(s, sinA);
    placeFour(write, _mm256_sub_pd(sc, cs), _mm256_add_pd(cc, ss), base, depth, left);
    placeFour(write, _mm256_add_pd(sc, cs), _mm256_sub_pd(cc, ss), base, depth, right);
}

/** A rotor's sine and cosine at four samples: read, or (anchored) the anchor's turned on by
    the step tables as turnFromAnchor works them out. */
template <bool anchored>
__attribute__((target("avx2"), always_inline)) inline void rotorFour(const double* sines, const double* cosines,
                                                                    const __m256d& anchorSin,
                                                                    const __m256d& anchorCos, __m256d& s,
                                                                    __m256d& c) noexcept
{
    if constexpr (anchored)
    {
        const __m256d stepSin = _mm256_loadu_pd(sines), stepCos = _mm256_loadu_pd(cosines);
        s = _mm256_add_pd(_mm256_mul_pd(anchorSin, stepCos), _mm256_mul_pd(anchorCos, stepSin));
        c = _mm256_sub_pd(_mm256_mul_pd(anchorCos, stepCos), _mm256_mul_pd(anchorSin, stepSin));
    }
    else
    {
        s = _mm256_loadu_pd(sines);
        c = _mm256_loadu_pd(cosines);
    }
}

/** Stores eight samples' taps of one side from their two halves. */
__attribute__((target("avx2"), always_inline)) inline void storeEight(const FourTaps& low, const FourTaps& high,
                                                                     const __m256& am, Rotary::Taps& taps,
                                                                     int at) noexcept
{
    const __m256i whole = _mm256_inserti128_si256(_mm256_castsi128_si256(low.whole), high.whole, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(taps.index.data() + at),
                        _mm256_and_si256(whole, _mm256_set1_epi32(Rotary::kLineSize - 1)));
    _mm256_storeu_ps(taps.frac.data() + at, _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low.frac)),
                                                                 _mm256_cvtpd_ps(high.frac), 1));
    const __m256 swing = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low.swing)),
                                              _mm256_cvtpd_ps(high.swing), 1);
    _mm256_storeu_ps(taps.gain.data() + at, _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(am, swing)));
}

/** placeTaps with AVX2, eight samples at a time (the rest one at a time), for m samples written
    from slot `write` on, into the taps from `at` on: the same bits. Anchored, each sample's sine
    and cosine come from the anchor turned on by the step tables (as turnFromAnchor works them
    out); otherwise they are read from `sines` and `cosines`. */
template <bool anchored>
__attribute__((target("avx2"))) void placeTapsWide(const double* sines, const double* cosines, double anchorSin,
                                                   double anchorCos, int write, int m, double sinA, double cosA,
                                                   double baseSamples, double depthSamples, float am,
                                                   Rotary::Taps& left, Rotary::Taps& right, int at) noexcept
{
    constexpr int mask = Rotary::kLineSize - 1;
    const __m256d vSinA = _mm256_set1_pd(sinA), vCosA = _mm256_set1_pd(cosA);
    const __m256d aSin = _mm256_set1_pd(anchorSin), aCos = _mm256_set1_pd(anchorCos);
    const __m256d base = _mm256_set1_pd(baseSamples), depth = _mm256_set1_pd(depthSamples);
    const __m256 vAm = _mm256_set1_ps(am);
    const __m256i places = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int i = 0;
    for (; i + 8 <= m; i += 8)
    {
        const __m256i slots =
            _mm256_and_si256(_mm256_add_epi32(_mm256_set1_epi32(write + i), places), _mm256_set1_epi32(mask));
        FourTaps leftLow, rightLow, leftHigh, rightHigh;
        __m256d s, c;
        rotorFour<anchored>(sines + i, cosines + i, aSin, aCos, s, c);
        placeBothFour(s, c, vSinA, vCosA, _mm256_cvtepi32_pd(_mm256_castsi256_si128(slots)), base, depth, leftLow,
                      rightLow);
        rotorFour<anchored>(sines + i + 4, cosines + i + 4, aSin, aCos, s, c);
        placeBothFour(s, c, vSinA, vCosA, _mm256_cvtepi32_pd(_mm256_extracti128_si256(slots, 1)), base, depth,
                      leftHigh, rightHigh);
        storeEight(leftLow, leftHigh, vAm, left, at + i);
        storeEight(rightLow, rightHigh, vAm, right, at + i);
    }
    for (; i < m; ++i)
    {
        double s, c;
        if constexpr (anchored)
        {
            s = anchorSin * cosines[i] + anchorCos * sines[i];
            c = anchorCos * cosines[i] - anchorSin * sines[i];
        }
        else
        {
            s = sines[i];
            c = cosines[i];
        }
        const int w = (write + i) & mask;
        const size_t j = size_t(at + i);
        placeTap(w, s * cosA - c * sinA, c * cosA + s * sinA, baseSamples, depthSamples, am, left.index[j],
                 left.frac[j], left.gain[j]);
        placeTap(w, s * cosA + c * sinA, c * cosA - s * sinA, baseSamples, depthSamples, am, right.index[j],
                 right.frac[j], right.gain[j]);
    }
}
#endif

/** Sine and cosine of m angles given in turns. */
SV_LOOP_BODY void sinCosStretchBody(const double* turns, int m, double* sines, double* cosines) noexcept
{
    for (int i = 0; i < m; ++i)
        sinCosOfTurns(turns[i], sines[i], cosines[i]);
}
SV_ROTARY_LOOP(sinCosStretch, (const double* turns, int m, double* sines, double* cosines), (turns, m, sines, cosines))

/** Sine and cosine of an anchor angle turned on by steps[j]: the angle-sum formulas. */
SV_LOOP_BODY void turnFromAnchorBody(double anchorSin, double anchorCos, const double* stepSin, const double* stepCos,
                                     int m, double* sines, double* cosines) noexcept
{
    for (int j = 0; j < m; ++j)
    {
        sines[j] = anchorSin * stepCos[j] + anchorCos * stepSin[j];
        cosines[j] = anchorCos * stepCos[j] - anchorSin * stepSin[j];
    }
}
SV_ROTARY_LOOP(turnFromAnchor,
               (double anchorSin, double anchorCos, const double* stepSin, const double* stepCos, int m,
                double* sines, double* cosines),
               (anchorSin, anchorCos, stepSin, stepCos, m, sines, cosines))

#if SV_ROTARY_WIDE
/** Angles::take and placeTaps of one rotor for a pass, with AVX2: a stretch whose angles turn on
    from an anchor places its taps straight from the step tables, without filling the angles.
    The anchors at the pass's grid samples come worked out (`markSin`, `markCos`, one for each
    grid sample in order, where the rotor's speed holds). */
void placeRotorWide(Rotary::Angles& angles, const double* turns, int m, int grid, int write, double sinA,
                    double cosA, double baseSamples, double depthSamples, float am, Rotary::Taps& left,
                    Rotary::Taps& right, const double* markSin, const double* markCos) noexcept
{
    constexpr int kGrid = Rotary::kAngleGrid;
    int mark = 0;
    for (int i = 0; i < m;)
    {
        const int pos = (grid + i) % kGrid;
        const int length = std::min(m - i, kGrid - pos);
        if (pos == 0)
        {
            angles.anchored = angles.steady;
            if (angles.anchored)
            {
                angles.anchorSin = markSin[mark];
                angles.anchorCos = markCos[mark];
                ++mark;
            }
        }
        if (angles.anchored)
            placeTapsWide<true>(angles.stepSin.data() + pos, angles.stepCos.data() + pos, angles.anchorSin,
                                angles.anchorCos, write + i, length, sinA, cosA, baseSamples, depthSamples, am, left,
                                right, i);
        else
        {
            double* sines = angles.sin.data() + i;
            double* cosines = angles.cos.data() + i;
            sinCosStretch(turns + i, length, sines, cosines);
            placeTapsWide<false>(sines, cosines, 0.0, 0.0, write + i, length, sinA, cosA, baseSamples, depthSamples,
                                 am, left, right, i);
        }
        i += length;
    }
}
#endif

/** Turns per sample of a rotor for samples first..first+m-1 of a block of n, its speed gliding
    from hz0 at the block's start towards hz1. */
SV_DISPATCH void rotorSteps(double* steps, int first, int m, int n, double hz0, double hz1, double rate) noexcept
{
    if (hz1 == hz0)
    {
        // Each step would be (hz0 + along · 0) / rate: the same for every sample.
        std::fill_n(steps, m, hz0 / rate);
        return;
    }
    for (int k = 0; k < m; ++k)
    {
        const double along = double(first + k) / double(n);
        steps[k] = (hz0 + along * (hz1 - hz0)) / rate;
    }
}

/** Whether m floats from a and from b share any. */
inline bool overlaps(const float* a, const float* b, int m) noexcept
{
    const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
    const auto bytes = std::uintptr_t(m) * sizeof(float);
    return x < y + bytes && y < x + bytes;
}

inline float readTap(const float* line, const Rotary::Taps& taps, int i) noexcept
{
    const int j = taps.index[size_t(i)];
    const float a = line[j];
    const float b = line[(j + 1) & (Rotary::kLineSize - 1)];
    return (a + taps.frac[size_t(i)] * (b - a)) * taps.gain[size_t(i)];
}

/** A pass written into the lines and read from them in one loop (Rotary::writeAndReadLines). */
struct FusedPass
{
    const float* x;
    float* outL;
    float* outR;
    float* horn;
    float* drum;
    const Rotary::Taps* hornTaps; ///< left, right
    const Rotary::Taps* drumTaps; ///< left, right
    int start; ///< the slot of the pass's first sample in both lines
    float crossover;
    float a, b;     ///< the crossover's states, run on through the pass
    float smallest; ///< the smallest magnitude either state took
};

/** The crossover of a fused pass as it runs: its states and the smallest magnitude each took
    (two chains of minima, so that neither lengthens the other). */
struct Crossover
{
    float a, b;
    float smallestA, smallestB;
    float coefficient;

    explicit Crossover(const FusedPass& p) noexcept
        : a(p.a), b(p.b), smallestA(p.smallest), smallestB(p.smallest), coefficient(p.crossover)
    {
    }
    void keep(FusedPass& p) const noexcept
    {
        p.a = a;
        p.b = b;
        p.smallest = std::min(smallestA, smallestB);
    }
};

/** Sample i of a fused pass into the lines: one step of the crossover, its states' magnitudes
    noted. */
[[gnu::always_inline]] inline void writeSample(Crossover& c, const float* x, float* horn, float* drum, int start,
                                               int i) noexcept
{
    constexpr int mask = Rotary::kLineSize - 1;
    const float xi = x[i];
    c.a += (xi - c.a) * c.coefficient;
    c.b += (c.a - c.b) * c.coefficient;
    c.smallestA = std::min(c.smallestA, std::fabs(c.a));
    c.smallestB = std::min(c.smallestB, std::fabs(c.b));
    const float low = c.b;
    const float high = xi - low;
    horn[(start + i) & mask] = high;
    drum[(start + i) & mask] = low;
}

/** Slot 0 repeated after the lines' end, once the slots before a read are written. */
[[gnu::always_inline]] inline void repeatFirstSlot(float* horn, float* drum) noexcept
{
    horn[Rotary::kLineSize] = horn[0];
    drum[Rotary::kLineSize] = drum[0];
}

/** Samples from `first` to the pass's end one at a time. */
[[gnu::always_inline]] inline void fusedTail(const FusedPass& p, Crossover& c, int first, int m) noexcept
{
    for (int i = first; i < m; ++i)
    {
        writeSample(c, p.x, p.horn, p.drum, p.start, i);
        p.outL[i] = kHornMix * readTap(p.horn, p.hornTaps[0], i) + kDrumMix * readTap(p.drum, p.drumTaps[0], i);
        p.outR[i] = kHornMix * readTap(p.horn, p.hornTaps[1], i) + kDrumMix * readTap(p.drum, p.drumTaps[1], i);
    }
    repeatFirstSlot(p.horn, p.drum);
}

#if SV_ROTARY_LANES
/** A tap's two points for two samples, from line slots j0 and j1: a0 b0 a1 b1. */
[[gnu::always_inline]] inline __m128 twoPairs(const float* line, int j0, int j1) noexcept
{
    const __m128 low = _mm_castsi128_ps(_mm_loadu_si64(line + j0));
    return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(line + j1));
}

/** readTap for samples i..i+3. */
[[gnu::always_inline]] inline __m128 readTaps4(const float* line, const Rotary::Taps& taps, int i) noexcept
{
    const int* j = taps.index.data() + i;
    const __m128 x = twoPairs(line, j[0], j[1]);
    const __m128 y = twoPairs(line, j[2], j[3]);
    const __m128 a = _mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 b = _mm_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 frac = _mm_loadu_ps(taps.frac.data() + i);
    const __m128 gain = _mm_loadu_ps(taps.gain.data() + i);
    return _mm_mul_ps(_mm_add_ps(a, _mm_mul_ps(frac, _mm_sub_ps(b, a))), gain);
}

/** A fused pass four samples at a time: their slots written, then their taps read. A tap lies
    behind the slot written with its sample, so it reads what writing one sample at a time would
    have left there. */
void fusedPassNarrow(FusedPass& p, int m) noexcept
{
    Crossover c(p);
    const float* x = p.x;
    float* horn = p.horn;
    float* drum = p.drum;
    float* outL = p.outL;
    float* outR = p.outR;
    const Rotary::Taps& hornL = p.hornTaps[0];
    const Rotary::Taps& hornR = p.hornTaps[1];
    const Rotary::Taps& drumL = p.drumTaps[0];
    const Rotary::Taps& drumR = p.drumTaps[1];
    const int start = p.start;
    const __m128 hornMix = _mm_set1_ps(kHornMix), drumMix = _mm_set1_ps(kDrumMix);
    int i = 0;
    for (; i + 4 <= m; i += 4)
    {
        for (int k = 0; k < 4; ++k)
            writeSample(c, x, horn, drum, start, i + k);
        repeatFirstSlot(horn, drum);
        const __m128 left = _mm_add_ps(_mm_mul_ps(hornMix, readTaps4(horn, hornL, i)),
                                       _mm_mul_ps(drumMix, readTaps4(drum, drumL, i)));
        const __m128 right = _mm_add_ps(_mm_mul_ps(hornMix, readTaps4(horn, hornR, i)),
                                        _mm_mul_ps(drumMix, readTaps4(drum, drumR, i)));
        _mm_storeu_ps(outL + i, left);
        _mm_storeu_ps(outR + i, right);
    }
    fusedTail(p, c, i, m);
    c.keep(p);
}
#endif

#if SV_ROTARY_WIDE
/** readTap for samples i..i+7. */
__attribute__((target("avx2"), always_inline)) inline __m256 readTaps8(const float* line, const Rotary::Taps& taps,
                                                                      int i) noexcept
{
    const int* j = taps.index.data() + i;
    // x holds the points of samples 0, 1 | 4, 5 and y those of 2, 3 | 6, 7, so that the even
    // and odd floats of each half come out in sample order.
    const __m256 x = _mm256_insertf128_ps(_mm256_castps128_ps256(twoPairs(line, j[0], j[1])),
                                          twoPairs(line, j[4], j[5]), 1);
    const __m256 y = _mm256_insertf128_ps(_mm256_castps128_ps256(twoPairs(line, j[2], j[3])),
                                          twoPairs(line, j[6], j[7]), 1);
    const __m256 a = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 b = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 frac = _mm256_loadu_ps(taps.frac.data() + i);
    const __m256 gain = _mm256_loadu_ps(taps.gain.data() + i);
    return _mm256_mul_ps(_mm256_add_ps(a, _mm256_mul_ps(frac, _mm256_sub_ps(b, a))), gain);
}

/** The taps of one side for samples i..i+7 as a window of the line: `offset` holds each
    sample's first point less (the first sample's point - 1 + the sample's place), 0, 1 or 2
    where the tap moves by less than a slot per sample, so that the points are picked lane by
    lane from four loads of the window starting one slot before the first sample's point. The
    same points as readTaps8 and the same arithmetic. */
__attribute__((target("avx2"), always_inline)) inline __m256 readWindow8(const float* line, const Rotary::Taps& taps,
                                                                        int i, const __m256i& offset) noexcept
{
    const float* window = line + taps.index[size_t(i)] - 1;
    const __m256 one = _mm256_castsi256_ps(_mm256_cmpeq_epi32(offset, _mm256_set1_epi32(1)));
    const __m256 two = _mm256_castsi256_ps(_mm256_cmpeq_epi32(offset, _mm256_set1_epi32(2)));
    const __m256 w1 = _mm256_loadu_ps(window + 1);
    const __m256 w2 = _mm256_loadu_ps(window + 2);
    const __m256 a = _mm256_blendv_ps(_mm256_blendv_ps(_mm256_loadu_ps(window), w1, one), w2, two);
    const __m256 b = _mm256_blendv_ps(_mm256_blendv_ps(w1, w2, one), _mm256_loadu_ps(window + 3), two);
    const __m256 frac = _mm256_loadu_ps(taps.frac.data() + i);
    const __m256 gain = _mm256_loadu_ps(taps.gain.data() + i);
    return _mm256_mul_ps(_mm256_add_ps(a, _mm256_mul_ps(frac, _mm256_sub_ps(b, a))), gain);
}

/** Each sample's first point of one side's taps for samples i..i+7 less (the first sample's
    point - 1 + the sample's place); see readWindow8. */
__attribute__((target("avx2"), always_inline)) inline __m256i windowOffsets(const Rotary::Taps& taps, int i) noexcept
{
    const __m256i places = _mm256_setr_epi32(-1, 0, 1, 2, 3, 4, 5, 6);
    // Broadcast straight from memory (the scalar goes to readWindow8's address on its own).
    const __m256i first = _mm256_castps_si256(
        _mm256_broadcast_ss(reinterpret_cast<const float*>(taps.index.data() + i)));
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps.index.data() + i));
    return _mm256_sub_epi32(index, _mm256_add_epi32(first, places));
}

/** fusedPassNarrow eight samples at a time. Where the eight slots lie before the lines' end,
    they are written without wrapping and the crossover's first state goes through a small
    array, so that the magnitudes are noted eight at a time. A tap whose eight points each lie
    within a slot of where a steady tap would read them (every tap but where a line wraps) is
    read from a window of the line (readWindow8); the window may load up to ten slots past the
    first point, which the lines' trailing slots hold. */
__attribute__((target("avx2"))) void fusedPassWide(FusedPass& p, int m) noexcept
{
    constexpr int mask = Rotary::kLineSize - 1;
    Crossover c(p);
    const float* x = p.x;
    float* horn = p.horn;
    float* drum = p.drum;
    float* outL = p.outL;
    float* outR = p.outR;
    const Rotary::Taps& hornL = p.hornTaps[0];
    const Rotary::Taps& hornR = p.hornTaps[1];
    const Rotary::Taps& drumL = p.drumTaps[0];
    const Rotary::Taps& drumR = p.drumTaps[1];
    const int start = p.start;
    const float coefficient = c.coefficient;
    const __m256 hornMix = _mm256_set1_ps(kHornMix), drumMix = _mm256_set1_ps(kDrumMix);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i two = _mm256_set1_epi32(2);
    // The smallest magnitudes as lanes: min(|state|, smallest) keeps `smallest` where a state
    // is NaN, as std::min(smallest, |state|) does.
    __m256 smallest = _mm256_set1_ps(std::numeric_limits<float>::max());
    alignas(32) float firstStates[8];
    int i = 0;
    for (; i + 8 <= m; i += 8)
    {
        const int slot = (start + i) & mask;
        if (slot <= Rotary::kLineSize - 8)
        {
            float* h = horn + slot;
            float* d = drum + slot;
            float a = c.a, b = c.b;
            for (int k = 0; k < 8; ++k)
            {
                const float xi = x[i + k];
                a += (xi - a) * coefficient;
                b += (a - b) * coefficient;
                firstStates[k] = a;
                h[k] = xi - b;
                d[k] = b;
            }
            c.a = a;
            c.b = b;
            smallest = _mm256_min_ps(_mm256_and_ps(_mm256_load_ps(firstStates), magnitude), smallest);
            smallest = _mm256_min_ps(_mm256_and_ps(_mm256_loadu_ps(d), magnitude), smallest);
        }
        else
            for (int k = 0; k < 8; ++k)
                writeSample(c, x, horn, drum, start, i + k);
        repeatFirstSlot(horn, drum);

        const __m256i hornLeft = windowOffsets(hornL, i), hornRight = windowOffsets(hornR, i);
        const __m256i drumLeft = windowOffsets(drumL, i), drumRight = windowOffsets(drumR, i);
        const __m256i widest = _mm256_max_epu32(_mm256_max_epu32(hornLeft, hornRight),
                                                _mm256_max_epu32(drumLeft, drumRight));
        __m256 left, right;
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_min_epu32(widest, two), widest)) == -1)
        {
            left = _mm256_add_ps(_mm256_mul_ps(hornMix, readWindow8(horn, hornL, i, hornLeft)),
                                 _mm256_mul_ps(drumMix, readWindow8(drum, drumL, i, drumLeft)));
            right = _mm256_add_ps(_mm256_mul_ps(hornMix, readWindow8(horn, hornR, i, hornRight)),
                                  _mm256_mul_ps(drumMix, readWindow8(drum, drumR, i, drumRight)));
        }
        else
        {
            left = _mm256_add_ps(_mm256_mul_ps(hornMix, readTaps8(horn, hornL, i)),
                                 _mm256_mul_ps(drumMix, readTaps8(drum, drumL, i)));
            right = _mm256_add_ps(_mm256_mul_ps(hornMix, readTaps8(horn, hornR, i)),
                                  _mm256_mul_ps(drumMix, readTaps8(drum, drumR, i)));
        }
        _mm256_storeu_ps(outL + i, left);
        _mm256_storeu_ps(outR + i, right);
    }
    fusedTail(p, c, i, m);
    c.keep(p);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, smallest);
    for (const float lane : lanes)
        p.smallest = std::min(p.smallest, lane);
}
#endif
} // namespace

void Rotary::Angles::startBlock(bool steadySpeed, double step) noexcept
{
    steady = steadySpeed;
    if (!steady)
    {
        anchored = false;
        return;
    }
    if (step != tableStep)
    {
        for (int j = 0; j < kAngleGrid; ++j)
        {
            double turns = double(j) * step;
            turns -= std::floor(turns);
            sinCosOfTurns(turns, stepSin[size_t(j)], stepCos[size_t(j)]);
        }
        tableStep = step;
        anchored = false;
    }
}

void Rotary::Angles::take(const double* turns, int m, int grid, bool fill) noexcept
{
    for (int i = 0; i < m;)
    {
        const int pos = (grid + i) % kAngleGrid;
        const int length = std::min(m - i, kAngleGrid - pos);
        if (pos == 0)
        {
            anchored = steady;
            if (anchored)
                sinCosOfTurns(turns[i], anchorSin, anchorCos);
        }
        if (fill)
        {
            if (anchored)
                SV_ROTARY_CALL(widest, turnFromAnchor, anchorSin, anchorCos, stepSin.data() + pos, stepCos.data() + pos, length,
                               sin.data() + i, cos.data() + i);
            else
                SV_ROTARY_CALL(widest, sinCosStretch, turns + i, length, sin.data() + i, cos.data() + i);
        }
        i += length;
    }
}

void Rotary::prepare(double newSampleRate) noexcept
{
    gridPos = 0;
#if SV_ROTARY_WIDEST
    __builtin_cpu_init();
    widest = __builtin_cpu_supports("avx512f") != 0 && dsp::avx512Allowed();
#endif
#if SV_ROTARY_WIDE
    wide = dsp::wideVectors();
#endif
    hornAngles.anchored = drumAngles.anchored = false;
    sampleRate = (newSampleRate > 0.0 && std::isfinite(newSampleRate)) ? newSampleRate : 48000.0;
    crossover = float(1.0 - std::exp(-kTwoPi * kCrossoverHz / sampleRate));
    const double perMs = sampleRate / 1000.0;
    hornBase = kHornDelayMs * perMs;
    hornDepth = kHornDepthMs * perMs;
    drumBase = kDrumDelayMs * perMs;
    drumDepth = kDrumDepthMs * perMs;
    // Each pass first writes its samples into the lines, then reads the taps: a tap lies at
    // least 0.2 ms behind the sample written with it, and a pass is short enough that its
    // writes never reach what its taps read.
    const double reach = std::ceil((kHornDelayMs + kHornDepthMs) * perMs) + 2.0;
    pass = reach < double(kLineSize - 1) ? std::min(kLineSize - int(reach), kChunk) : 1;
    lowA = lowB = 0.0f;
    hornStore.fill(0.0f);
    drumStore.fill(0.0f);
    lineWrite = 0;
    quietWrites = kLineSize;
    const Targets t = targetsFor(speed);
    hornHz = t.horn;
    drumHz = t.drum;
    hornInertia = drumInertia = Inertia {}; // the rate may have changed
}

double Rotary::Inertia::over(int n, double seconds, double rate) noexcept
{
    if (n != frames || seconds != tau)
    {
        frames = n;
        tau = seconds;
        share = 1.0 - std::exp(-n / (seconds * rate));
    }
    return share;
}

void Rotary::process(const float* in, float* left, float* right, int n) noexcept
{
    if (n <= 0)
        return;
    if (!on)
    {
        hornAngles.anchored = drumAngles.anchored = false;
        for (int i = 0; i < n; ++i)
        {
            const float x = in[i];
            left[i] = x;
            right[i] = x;
        }
        return;
    }

    // Rotor inertia: one exponential step per block, so any split of the blocks composes.
    const Targets t = targetsFor(speed);
    const double horn0 = hornHz, drum0 = drumHz;
    const double hornTau = t.horn > hornHz ? kHornUpSeconds : kHornDownSeconds;
    const double drumTau = t.drum > drumHz ? kDrumUpSeconds : kDrumDownSeconds;
    const double horn1 = hornHz + (t.horn - hornHz) * hornInertia.over(n, hornTau, sampleRate);
    const double drum1 = drumHz + (t.drum - drumHz) * drumInertia.over(n, drumTau, sampleRate);
    hornHz = horn1;
    drumHz = drum1;
    const bool useWidest = widest && widestVectors;
    hornAngles.widest = drumAngles.widest = useWidest;
    hornAngles.startBlock(horn1 == horn0, horn0 / sampleRate);
    drumAngles.startBlock(drum1 == drum0, drum0 / sampleRate);

    const float amount = drive > 0.0f ? std::min(drive, 1.0f) : 0.0f;
    const bool driven = amount > 0.001f;
    const float r = 5.0f * amount + 1.0f;
    if (r != driveSteepness)
    {
        // A library tanh: made again only when the drive moves.
        driveSteepness = r;
        driveNorm = 1.0f / std::tanh(r);
    }
    const float norm = driveNorm;

    constexpr int mask = kLineSize - 1;

    if (skipQuiet && isAtRest())
    {
        uint32_t bits = 0;
        for (int i = 0; i < n; ++i)
        {
            uint32_t b;
            std::memcpy(&b, in + i, sizeof b);
            bits |= b & 0x7fffffffu;
        }
        if (bits == 0)
        {
            // Silence into empty lines: the taps read zeros, so only the rotors move.
            for (int first = 0; first < n; first += kChunk)
            {
                const int m = std::min(kChunk, n - first);
                turnRotors(first, m, n, horn0, horn1, drum0, drum1);
                hornAngles.take(hornTurns.data(), m, gridPos, false);
                drumAngles.take(drumTurns.data(), m, gridPos, false);
                gridPos = (gridPos + m) % kAngleGrid;
            }
            std::fill_n(left, n, 0.0f);
            std::fill_n(right, n, 0.0f);
            lineWrite = (lineWrite + n) & mask;
            return;
        }
    }

    const double sinA = std::sin(kTapAngle), cosA = std::cos(kTapAngle);
    for (int first = 0; first < n; first += pass)
    {
        const int m = std::min(pass, n - first);
        const int start = lineWrite;
        float* outL = left + first;
        float* outR = right + first;
        const float* x = in + first;
        if (driven)
        {
#if SV_ROTARY_WIDE
            if (wide && widestVectors && !useWidest)
                driveStretchWide(x, drivenInput.data(), m, r, norm);
            else
#endif
                SV_ROTARY_CALL(useWidest, driveStretch, x, drivenInput.data(), m, r, norm);
            x = drivenInput.data();
        }
        else if (overlaps(x, outL, m) || overlaps(x, outR, m))
        {
            // The input must outlive the outputs written over it (the pass may run twice).
            std::copy_n(x, m, drivenInput.data());
            x = drivenInput.data();
        }
        turnRotors(first, m, n, horn0, horn1, drum0, drum1);
#if SV_ROTARY_WIDE
        if (wide && widestVectors && !useWidest)
        {
            // The anchors of both rotors at the pass's grid samples in one go (the same bits as
            // one at a time).
            constexpr int kMostMarks = 2 * ((kChunk + kAngleGrid - 1) / kAngleGrid);
            std::array<double, kMostMarks> marks, markSin, markCos;
            int count = 0;
            const int firstMark = (kAngleGrid - gridPos) % kAngleGrid;
            if (hornAngles.steady)
                for (int i = firstMark; i < m; i += kAngleGrid)
                    marks[size_t(count++)] = hornTurns[size_t(i)];
            const int drumMarks = count;
            if (drumAngles.steady)
                for (int i = firstMark; i < m; i += kAngleGrid)
                    marks[size_t(count++)] = drumTurns[size_t(i)];
            if (count > 0)
                sinCosStretch(marks.data(), count, markSin.data(), markCos.data());
            placeRotorWide(hornAngles, hornTurns.data(), m, gridPos, start, sinA, cosA, hornBase, hornDepth, kHornAm,
                           hornTaps[0], hornTaps[1], markSin.data(), markCos.data());
            placeRotorWide(drumAngles, drumTurns.data(), m, gridPos, start, sinA, cosA, drumBase, drumDepth, kDrumAm,
                           drumTaps[0], drumTaps[1], markSin.data() + drumMarks, markCos.data() + drumMarks);
        }
        else
#endif
        {
            hornAngles.take(hornTurns.data(), m, gridPos, true);
            drumAngles.take(drumTurns.data(), m, gridPos, true);
            SV_ROTARY_CALL(useWidest, placeTaps, hornAngles.sin.data(), hornAngles.cos.data(), start, m, sinA, cosA,
                           hornBase, hornDepth, kHornAm, hornTaps[0], hornTaps[1]);
            SV_ROTARY_CALL(useWidest, placeTaps, drumAngles.sin.data(), drumAngles.cos.data(), start, m, sinA, cosA,
                           drumBase, drumDepth, kDrumAm, drumTaps[0], drumTaps[1]);
        }
        gridPos = (gridPos + m) % kAngleGrid;
        if (fusedPasses && writeAndReadLines(x, outL, outR, m))
            continue;
        writeLines(x, m);
        for (int i = 0; i < m; ++i)
        {
            outL[i] = kHornMix * readTap(hornLine(), hornTaps[0], i) + kDrumMix * readTap(drumLine(), drumTaps[0], i);
            outR[i] = kHornMix * readTap(hornLine(), hornTaps[1], i) + kDrumMix * readTap(drumLine(), drumTaps[1], i);
        }
    }
}

bool Rotary::writeAndReadLines(const float* x, float* outL, float* outR, int m) noexcept
{
    // The crossover's chain of dependent steps and the reading of the taps in one loop, so that
    // the processor overlaps them. Sample i's taps lie behind the slot written with it (by more
    // than nothing), so they read what writing the whole pass first would have left there; a
    // pass never writes over what its taps read. Without the flush of tiny states, as
    // writeLines runs first: where one came near zero, nothing is kept and the caller runs the
    // pass again the separate way (the same slots written, every output written again).
    constexpr int mask = kLineSize - 1;
    const int start = lineWrite;
    float* horn = hornLine();
    float* drum = drumLine();
    // The smallest magnitude of either state tells whether one came near zero; the run of
    // silent writes at the end is counted after the loop.
    FusedPass p { x,         outL,      outR, horn, drum, hornTaps.data(), drumTaps.data(),
                  start,     crossover, lowA, lowB, std::numeric_limits<float>::max() };
#if SV_ROTARY_WIDE
    if (wide && widestVectors)
        fusedPassWide(p, m);
    else
#endif
    {
#if SV_ROTARY_LANES
        fusedPassNarrow(p, m);
#else
        Crossover c(p);
        fusedTail(p, c, 0, m);
        c.keep(p);
#endif
    }
    if (p.smallest < 1e-20f)
        return false;
    int silentEnd = 0;
    while (silentEnd < m)
    {
        const int slot = m - 1 - silentEnd;
        if (!(horn[(start + slot) & mask] == 0.0f && drum[(start + slot) & mask] == 0.0f))
            break;
        ++silentEnd;
    }
    const int quiet = silentEnd == m ? std::min(quietWrites + m, int(kLineSize)) : std::min(silentEnd, int(kLineSize));
    lineWrite = (start + m) & mask;
    lowA = p.a;
    lowB = p.b;
    quietWrites = quiet;
    return true;
}

void Rotary::writeLines(const float* x, int m) noexcept
{
    // The crossover's two states are chains of dependent steps; the flush of tiny values sits
    // in them only where it may act. The stretch runs without it first, noting whether any
    // state came near zero (zero included); only then does it run again, flushing, from the
    // same start, writing the same slots.
    constexpr int mask = kLineSize - 1;
    const int start = lineWrite;
    float* const hornLine = this->hornLine();
    float* const drumLine = this->drumLine();
    float a = lowA, b = lowB;
    int quiet = quietWrites;
    int tiny = 0;
    for (int i = 0; i < m; ++i)
    {
        a += (x[i] - a) * crossover;
        b += (a - b) * crossover;
        tiny |= int(std::fabs(a) < 1e-20f) | int(std::fabs(b) < 1e-20f);
        const float low = b;
        const float high = x[i] - low;
        hornLine[(start + i) & mask] = high;
        drumLine[(start + i) & mask] = low;
        quiet = (high == 0.0f && low == 0.0f) ? std::min(quiet + 1, int(kLineSize)) : 0;
    }
    if (tiny)
    {
        a = lowA;
        b = lowB;
        quiet = quietWrites;
        for (int i = 0; i < m; ++i)
        {
            a += (x[i] - a) * crossover;
            b += (a - b) * crossover;
            // On every sample rather than once a block, so that no split of the blocks shows.
            flushTiny(a);
            flushTiny(b);
            const float low = b;
            const float high = x[i] - low;
            hornLine[(start + i) & mask] = high;
            drumLine[(start + i) & mask] = low;
            quiet = (high == 0.0f && low == 0.0f) ? std::min(quiet + 1, int(kLineSize)) : 0;
        }
    }
    hornLine[kLineSize] = hornLine[0];
    drumLine[kLineSize] = drumLine[0];
    lineWrite = (start + m) & mask;
    lowA = a;
    lowB = b;
    quietWrites = quiet;
}

namespace
{
/** Keeps both rotors' angles before this sample and turns them by one step each (the steps are
    read before the angles are written, so they may come from the same slots). */
[[gnu::always_inline]] inline void turnOnce(double& hornAt, double& drumAt, double& horn, double& drum,
                                            double hornStep, double drumStep) noexcept
{
    hornAt = horn;
    drumAt = drum;
    horn += hornStep;
    if (horn >= 1.0)
        horn -= std::floor(horn);
    drum += drumStep;
    if (drum >= 1.0)
        drum -= std::floor(drum);
}
} // namespace

void Rotary::turnRotors(int first, int m, int n, double horn0, double horn1, double drum0, double drum1) noexcept
{
    // The angles run on in locals: the arrays are doubles too, so the members would be stored
    // and read back on every sample.
    double horn = hornPhase, drum = drumPhase;
    double* hornAt = hornTurns.data();
    double* drumAt = drumTurns.data();
    if (horn1 == horn0 && drum1 == drum0)
    {
        // Both speeds hold: every step is the one rotorSteps would fill in.
        const double hornStep = horn0 / sampleRate, drumStep = drum0 / sampleRate;
        for (int k = 0; k < m; ++k)
            turnOnce(hornAt[k], drumAt[k], horn, drum, hornStep, drumStep);
        hornPhase = horn;
        drumPhase = drum;
        return;
    }
    // The speed glides linearly across the whole block, whichever pass of it this is. The steps
    // go first into the arrays, which then take the angles before each step.
    rotorSteps(hornAt, first, m, n, horn0, horn1, sampleRate);
    rotorSteps(drumAt, first, m, n, drum0, drum1, sampleRate);
    for (int k = 0; k < m; ++k)
        turnOnce(hornAt[k], drumAt[k], horn, drum, hornAt[k], drumAt[k]);
    hornPhase = horn;
    drumPhase = drum;
}
} // namespace sv::organ
