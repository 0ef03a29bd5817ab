#pragma once

// Sixteen output samples at a time, for loops built with SV_AVX512 (simd/Dispatch.h): sixteen
// consecutive positions of one voice, a step of at most kWindowStep frames apart, read their
// frames from one window of 32 frames. One or two 64-byte loads of the window and a shuffle of
// its 16-bit values per pair of taps and side take the place of a load per lane and the
// transposes of simd/Lanes.h. Generic GCC vectors, and two instructions written out (see
// window_detail): the code compiles in any build (a template that inlines it stays usable for
// other widths) and becomes AVX-512 inside SV_AVX512 functions. Every lane rounds as the
// one-sample code does.

#include "simd/Dispatch.h"
#include "simd/Interpolate.h"
#include "simd/Lanes.h"

#include <cstddef>
#include <cstdint>

// Eight lanes of stereo read their frames in pairs (interpolateStereoPairs) in functions built
// with SV_AVX2: for CPUs with AVX2 alone, which their callers choose at run time (eight lanes play
// only where wideVectors() or avx512Vectors() says so). GCC only, as SV_AVX512: Clang checks the
// written-out instruction's registers against the target of the helper that holds it.
#if SV_DISPATCH_WIDE && defined(__GNUC__) && !defined(__clang__)
  #define SV_AVX2 __attribute__((target("avx2")))
  #define SV_PAIRS_READ 1
#else
  #define SV_AVX2
  #define SV_PAIRS_READ 0
#endif

namespace sv::dsp
{
constexpr int kWindowLanes = 16;
/// Frames in a window: from the first lane's frame j-1 on.
constexpr int kWindowFrames = 32;
/// Largest step for which sixteen positions keep their four frames inside the window: the last
/// lane's frame lies at most 15 * 1.75 + 1 < 28 frames past the first lane's, and reads two more.
constexpr double kWindowStep = 1.75;

using Floats16 = float __attribute__((vector_size(64)));
using Ints16 = int32_t __attribute__((vector_size(64)));
using Unsigned16 = uint32_t __attribute__((vector_size(64)));

/** Sixteen doubles as two native vectors of eight. (GCC has no register form for a 128-byte
    vector type: it keeps one in memory and goes through the stack for every use.) */
struct Doubles16
{
    Doubles low, high; ///< lanes 0..7 and 8..15

    [[gnu::always_inline]] double operator[](int k) const noexcept { return k < 8 ? low[k] : high[k - 8]; }
    [[gnu::always_inline]] void set(int k, double value) noexcept
    {
        if (k < 8)
            low[k] = value;
        else
            high[k - 8] = value;
    }
};

[[gnu::always_inline]] inline Doubles16 operator*(Doubles16 a, Doubles16 b) noexcept
{
    return { a.low * b.low, a.high * b.high };
}
[[gnu::always_inline]] inline Doubles16 operator+(double a, Doubles16 b) noexcept
{
    return { a + b.low, a + b.high };
}
[[gnu::always_inline]] inline Doubles16 operator*(Doubles16 a, double b) noexcept
{
    return { a.low * b, a.high * b };
}
[[gnu::always_inline]] inline Doubles16 operator*(double a, Doubles16 b) noexcept
{
    return { a * b.low, a * b.high };
}

template <>
struct LaneTypes<kWindowLanes>
{
    using Floats = dsp::Floats16;
    using Ints = dsp::Ints16;
    using Doubles = dsp::Doubles16;
};

/** Doubles rounded to floats, lane by lane. */
[[gnu::always_inline]] inline Floats16 toFloats(Doubles16 d) noexcept
{
    return __builtin_shufflevector(__builtin_convertvector(d.low, Floats), __builtin_convertvector(d.high, Floats), 0,
                                   1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

#if SV_DISPATCH_AVX512
/** Positions split into frames (truncated) and fractions (as floats), as splitPositions of
    simd/Lanes.h does, each half on its own. The frames go back to doubles with one instruction
    per half, written out: GCC converts eight whole numbers in two halves and joins them. */
[[gnu::always_inline]] inline void splitPositions(Doubles16 positions, Ints16& whole, Floats16& fraction) noexcept
{
    const Ints low = __builtin_convertvector(positions.low, Ints);
    const Ints high = __builtin_convertvector(positions.high, Ints);
    Doubles lowFrames, highFrames;
    asm("vcvtdq2pd %1, %0" : "=v"(lowFrames) : "v"(low));
    asm("vcvtdq2pd %1, %0" : "=v"(highFrames) : "v"(high));
    const Floats lowFraction = __builtin_convertvector(positions.low - lowFrames, Floats);
    const Floats highFraction = __builtin_convertvector(positions.high - highFrames, Floats);
    whole = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    fraction = __builtin_shufflevector(lowFraction, highFraction, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
#endif

[[gnu::always_inline]] inline Floats16 max(Floats16 a, Floats16 b) noexcept
{
    return a < b ? b : a;
}

/** |x| lane by lane, as std::fabs gives it. */
[[gnu::always_inline]] inline Floats16 absolute(Floats16 x) noexcept
{
    return reinterpret_cast<Floats16>(reinterpret_cast<Ints16>(x) & 0x7fffffff);
}

#if SV_PAIRS_READ
namespace window_detail
{
/** A 32-bit lane of two 16-bit values, `first` in the lower-addressed half. */
constexpr int32_t pairOf(int first, int second) noexcept
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(first))
                                | static_cast<uint32_t>(static_cast<uint16_t>(second)) << 16);
}

// The two instructions below have no generic-vector form and are written out (AVX512BW, which
// avx512Vectors() asks for, for sixteen lanes; AVX2 for eight). Inline assembly leaves the
// build's target alone, so the templates here still compile in any build; their callers run them
// only inside SV_AVX512 functions, or SV_AVX2 ones for eight lanes.

/** Sixteen lanes of pairOf(First, Second), read by the instruction itself from memory. */
struct alignas(64) PairWeights
{
    int32_t lanes[16];
};

template <int First, int Second>
constexpr PairWeights kPairWeights = {{pairOf(First, Second), pairOf(First, Second), pairOf(First, Second),
                                       pairOf(First, Second), pairOf(First, Second), pairOf(First, Second),
                                       pairOf(First, Second), pairOf(First, Second), pairOf(First, Second),
                                       pairOf(First, Second), pairOf(First, Second), pairOf(First, Second),
                                       pairOf(First, Second), pairOf(First, Second), pairOf(First, Second),
                                       pairOf(First, Second)}};

/** Lane by lane, First * first + Second * second of the 16-bit halves (first, second) of `pairs`,
    in 32 bits (vpmaddwd), for sixteen lanes (Ints16) or eight (Ints). */
template <int First, int Second, typename V>
[[gnu::always_inline]] inline V multiplyAddPairs(V pairs) noexcept
{
    V sums;
    asm("vpmaddwd %[w], %[pairs], %[sums]"
        : [sums] "=v"(sums)
        : [pairs] "v"(pairs), [w] "m"(kPairWeights<First, Second>));
    return sums;
}
} // namespace window_detail
#endif

#if SV_DISPATCH_AVX512
namespace window_detail
{

/** The 16-bit values of a table of 64 (`low`: places 0..31, `high`: 32..63) at the places given
    in the two 16-bit halves of each 32-bit lane of `places` (vpermi2w). */
[[gnu::always_inline]] inline Ints16 pickWords(Ints16 places, Ints16 low, Ints16 high) noexcept
{
    asm("vpermi2w %[high], %[low], %[places]" : [places] "+v"(places) : [low] "v"(low), [high] "v"(high));
    return places;
}

/** Catmull-Rom (simd/Interpolate.h) of the 16-bit frames y0..y3 at fraction f, with fh = f / 2,
    giving the same floats for less work; each 32-bit lane holds its frames in pairs, `outer`
    (y0, y2) and `inner` (y1, y3). With whole numbers y of 16 bits, every step of catmullRom
    before the fraction comes in is exact in single precision (multiples of 1/2 below 2^19), so
    its coefficients are halves of the whole numbers
        C1 = y2 - y0,   C2 = 2 y0 - 5 y1 + 4 y2 - y3,   C3 = (y3 - y0) + 3 (y1 - y2),
    each a sum of the pairs' products by small whole weights, worked out exactly in 32 bits
    (multiplyAddPairs: no shifts to take the pairs apart) and converted exactly. Carrying the
    doubled values through Horner's scheme rounds every product and sum at twice the value, which
    is the same rounding, and the last product takes the halved fraction:
    RN(RN(RN(RN(C3 f) + C2) f + C1) fh + y1) is catmullRom's result bit for bit (no step can fall
    below the normal floats: the first product is 2^-53 or more, or zero, and the last one
    multiplies the same two values). */
[[gnu::always_inline]] inline Floats16 catmullRomOfPairs(Ints16 outer, Ints16 inner, Floats16 f, Floats16 fh) noexcept
{
    const Ints16 c3 = multiplyAddPairs<-1, -3>(outer) + multiplyAddPairs<3, 1>(inner);
    const Ints16 c2 = multiplyAddPairs<2, 4>(outer) + multiplyAddPairs<-5, -1>(inner);
    const Ints16 c1 = multiplyAddPairs<-1, 1>(outer);
    const Ints16 y1 = multiplyAddPairs<1, 0>(inner);
    Floats16 t = __builtin_convertvector(c3, Floats16) * f + __builtin_convertvector(c2, Floats16);
    t = t * f + __builtin_convertvector(c1, Floats16);
    return t * fh + __builtin_convertvector(y1, Floats16);
}
} // namespace window_detail

/** Catmull-Rom of the 16-bit recording `data` (Stride 1: mono, 2: interleaved stereo) at sixteen
    ascending positions no more than kWindowStep apart, the first at 1 or above in frame `first`
    (its position truncated), with frames first-1 .. first+30 inside `data`; a mono recording
    gives both sides the same value. The same samples as interpolateAt gives lane by lane. */
template <int Stride>
[[gnu::always_inline]] inline void interpolateWindow(const int16_t* data, Doubles16 positions, int first,
                                                     Floats16& left, Floats16& right) noexcept
{
    using namespace window_detail;
    Ints16 j;
    Floats16 f;
    splitPositions(positions, j, f);
    const Floats16 fh = f * 0.5f;
    const int16_t* window = data + Stride * (first - 1);
    // Each lane's frame j-1 as a place in the window, 0..28: the lanes pick the 16-bit values of
    // frames at + 0 .. at + 3 from the window, in the pairs catmullRomOfPairs takes.
    const Ints16 at = j - first;
    if constexpr (Stride == 2)
    {
        // Frames 0..31, left of frame m at place 2m, right at 2m + 1.
        const Ints16 low = loadLanes<Ints16>(window);
        const Ints16 high = loadLanes<Ints16>(window + kWindowFrames);
        const Ints16 twice = at + at;
        const Ints16 base = twice | (twice << 16);
        left = catmullRomOfPairs(pickWords(base + pairOf(0, 4), low, high), pickWords(base + pairOf(2, 6), low, high),
                                 f, fh);
        right = catmullRomOfPairs(pickWords(base + pairOf(1, 5), low, high),
                                  pickWords(base + pairOf(3, 7), low, high), f, fh);
    }
    else
    {
        // Frames 0..31 at places 0..31.
        const Ints16 frames = loadLanes<Ints16>(window);
        const Ints16 base = at | (at << 16);
        left = catmullRomOfPairs(pickWords(base + pairOf(0, 2), frames, frames),
                                 pickWords(base + pairOf(1, 3), frames, frames), f, fh);
        right = left;
    }
}

template <int Stride>
[[gnu::always_inline]] inline void interpolateWindow(const int16_t* data, Doubles16 positions, Floats16& left,
                                                     Floats16& right) noexcept
{
    interpolateWindow<Stride>(data, positions, static_cast<int>(positions[0]), left, right);
}
#endif

#if SV_PAIRS_READ
namespace window_detail
{
using Bytes = char __attribute__((vector_size(32)));
using Quads = int64_t __attribute__((vector_size(32)));

/** Two lanes' stereo frames j-1..j+2 (one per half: L0 R0 L1 R1 L2 R2 L3 R3) put in the pairs
    (L0, L2) (R0, R2) (L1, L3) (R1, R3). */
[[gnu::always_inline]] inline Quads sortedPairs(Ints rows) noexcept
{
    const Bytes b = reinterpret_cast<Bytes>(rows);
    return reinterpret_cast<Quads>(__builtin_shufflevector(b, b, 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                                           16, 17, 24, 25, 18, 19, 26, 27, 20, 21, 28, 29, 22, 23, 30,
                                                           31));
}

/** Catmull-Rom of eight lanes from their frames in pairs, `outer` (y0, y2) and `inner` (y1, y3),
    at fraction f: catmullRomOfPairs of sixteen lanes, in eight. */
[[gnu::always_inline]] inline Floats catmullRomOfPairs(Ints outer, Ints inner, Floats fraction) noexcept
{
    const Ints c3 = multiplyAddPairs<-1, -3>(outer) + multiplyAddPairs<3, 1>(inner);
    const Ints c2 = multiplyAddPairs<2, 4>(outer) + multiplyAddPairs<-5, -1>(inner);
    const Ints c1 = multiplyAddPairs<-1, 1>(outer);
    const Ints y1 = multiplyAddPairs<1, 0>(inner);
    const Floats half = fraction * 0.5f;
    Floats t = __builtin_convertvector(c3, Floats) * fraction + __builtin_convertvector(c2, Floats);
    t = t * fraction + __builtin_convertvector(c1, Floats);
    return t * half + __builtin_convertvector(y1, Floats);
}

/** Catmull-Rom of four lanes, left and right side by side, from the sorted pairs of two lanes
    each (a: lanes p and p + 4, b: p + 1 and p + 5), at their fractions (each twice). */
[[gnu::always_inline]] inline Floats catmullRomOfSortedPairs(Quads a, Quads b, Floats fraction) noexcept
{
    return catmullRomOfPairs(reinterpret_cast<Ints>(__builtin_shufflevector(a, b, 0, 4, 2, 6)),
                             reinterpret_cast<Ints>(__builtin_shufflevector(a, b, 1, 5, 3, 7)), fraction);
}

using Words = int16_t __attribute__((vector_size(32)));

/** Lane by lane, the pair (first's 16-bit value, second's) of two lanes of 16-bit pairs, taking
    the lower-addressed value of each (Low) or the other one (!Low). */
template <bool Low>
[[gnu::always_inline]] inline Ints pairOfHalves(Ints first, Ints second) noexcept
{
    // A word blend (vpblendw) of first's wanted half moved down and second's moved up.
    const Ints down = Low ? first : reinterpret_cast<Ints>(reinterpret_cast<Unsigned>(first) >> 16);
    const Ints up = Low ? second << 16 : second;
    return reinterpret_cast<Ints>(__builtin_shufflevector(reinterpret_cast<Words>(down), reinterpret_cast<Words>(up),
                                                          0, 17, 2, 19, 4, 21, 6, 23, 8, 25, 10, 27, 12, 29, 14, 31));
}
} // namespace window_detail

/** Catmull-Rom of interleaved stereo 16-bit frames at eight positions, as interpolateStereo of
    simd/Lanes.h gives it bit for bit, for SV_AVX2 functions: each lane's four frames are put in
    the pairs (y0, y2) and (y1, y3) per side with one byte shuffle per two lanes, and the
    coefficients come as whole numbers from multiply-adds of those pairs, as in catmullRomOfPairs
    (see there why every lane rounds as catmullRom does). Lanes 0, 1, 4, 5 go in one vector and
    2, 3, 6, 7 in another, left and right side by side, and one shuffle each gives back the
    eight left and the eight right samples. Frames j-1..j+2 of every lane lie inside `data`. */
[[gnu::always_inline]] inline void interpolateStereoPairs(const int16_t* data, Ints j, Floats f, Floats& left,
                                                          Floats& right) noexcept
{
    using namespace window_detail;
    const Quads s0 = sortedPairs(lanes_detail::stereoRows(data, j, 0, 4));
    const Quads s1 = sortedPairs(lanes_detail::stereoRows(data, j, 1, 5));
    const Quads s2 = sortedPairs(lanes_detail::stereoRows(data, j, 2, 6));
    const Quads s3 = sortedPairs(lanes_detail::stereoRows(data, j, 3, 7));
    const Floats a = catmullRomOfSortedPairs(s0, s1, __builtin_shufflevector(f, f, 0, 0, 1, 1, 4, 4, 5, 5));
    const Floats b = catmullRomOfSortedPairs(s2, s3, __builtin_shufflevector(f, f, 2, 2, 3, 3, 6, 6, 7, 7));
    left = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
    right = __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
}

// Three AVX2 instructions written out, as GCC's own forms for them take more: it joins two
// halves after clearing their upper lanes again, converts four whole numbers to doubles in two
// pairs, and picks half of each of two vectors with a lane shuffle (vperm2i128) where a blend
// does.

/** Lanes 0..3 of `low` and of `high` as one vector of eight (vinsertf128). */
template <typename V, typename Half>
[[gnu::always_inline]] inline V joinHalves(Half low, Half high) noexcept
{
    static_assert(sizeof(V) == 32 && sizeof(Half) == 16);
    V joined;
    asm("vinsertf128 $1, %2, %t1, %t0" : "=x"(joined) : "x"(low), "x"(high));
    return joined;
}

/** Four whole numbers as doubles (vcvtdq2pd). */
[[gnu::always_inline]] inline Doubles4 toDoubles(Ints4 whole) noexcept
{
    Doubles4 d;
    asm("vcvtdq2pd %1, %t0" : "=x"(d) : "x"(whole));
    return d;
}

/** Lanes 0..3 of `low` and 4..7 of `high` (vpblendd). */
[[gnu::always_inline]] inline Ints blendHalves(Ints low, Ints high) noexcept
{
    Ints blended;
    asm("vpblendd $0xf0, %2, %1, %0" : "=x"(blended) : "x"(low), "x"(high));
    return blended;
}

/// Largest step for which interpolateStereoHalves takes eight positions: with steps up to 4/3 each
/// half of the lanes finds the frames of its four in eight frames from its first lane's j - 1 (its
/// last lane's frame lies at most floor(3 * 4/3 + fraction) = 4 frames past its first's); the
/// margin keeps positions summed one step after another inside too.
constexpr double kHalvesStep = 1.3;

/** Catmull-Rom of interleaved stereo 16-bit frames at eight ascending positions no more than
    kHalvesStep apart, as interpolateStereoPairs gives it bit for bit, without a load per lane: lanes
    0..3 pick their frames from the eight stereo frames from j0 - 1 on, lanes 4..7 from the eight
    from j4 - 1 on, one 32-bit frame (left and right) per lane and tap with a permute of each
    window (vpermd) and a blend of the halves; word blends then put the taps in the pairs (y0, y2)
    and (y1, y3) per side, and the multiply-adds of catmullRomOfPairs do the rest. Frames
    j0 - 1 .. j0 + 6 and j4 - 1 .. j4 + 6 lie inside `data`. */
[[gnu::always_inline]] inline void interpolateStereoHalves(const int16_t* data, Ints j, Floats f, Floats& left,
                                                           Floats& right) noexcept
{
    using namespace window_detail;
    // (Frames from 1 on: their numbers extend to addresses with zeros, for free.)
    const Ints low = loadLanes<Ints>(data + (2 * static_cast<std::size_t>(static_cast<uint32_t>(j[0])) - 2));
    const Ints high = loadLanes<Ints>(data + (2 * static_cast<std::size_t>(static_cast<uint32_t>(j[4])) - 2));
    // Each lane's frame j - 1 as a place in its half's window, 0..4.
    const Ints at = j - __builtin_shufflevector(j, j, 0, 0, 0, 0, 4, 4, 4, 4);
    Ints taps[4];
    for (int t = 0; t < 4; ++t)
    {
        const Ints place = at + t;
        taps[t] = blendHalves(__builtin_shuffle(low, place), __builtin_shuffle(high, place));
    }
    left = catmullRomOfPairs(pairOfHalves<true>(taps[0], taps[2]), pairOfHalves<true>(taps[1], taps[3]), f);
    right = catmullRomOfPairs(pairOfHalves<false>(taps[0], taps[2]), pairOfHalves<false>(taps[1], taps[3]), f);
}
#endif
} // namespace sv::dsp
