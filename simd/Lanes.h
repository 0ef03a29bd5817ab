#pragma once

// Eight output samples at a time: GCC vector types that build to two SSE2 registers or one AVX2
// register, and the reads of 16-bit recordings that feed 4-point interpolation. Meant for the
// insides of functions built with SV_DISPATCH (simd/Dispatch.h); every lane rounds as
// the one-sample code does. Files using these put `#pragma GCC diagnostic ignored "-Wpsabi"`
// before their includes: the helpers are inlined, so GCC's note on how vector arguments pass
// between separately built objects does not apply.

#include "simd/Interpolate.h"

#include <cstdint>

namespace sv::dsp
{
constexpr int kLanes = 8;

using Floats = float __attribute__((vector_size(32)));
using Ints = int32_t __attribute__((vector_size(32)));
using Unsigned = uint32_t __attribute__((vector_size(32)));
using Doubles = double __attribute__((vector_size(64)));

// Four lanes, one SSE2 register each (two for the doubles): for CPUs without AVX2, where the
// eight-lane shuffles below turn into trips through memory. The helpers come in both widths.
constexpr int kNarrowLanes = 4;

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = int32_t __attribute__((vector_size(16)));
using Unsigned4 = uint32_t __attribute__((vector_size(16)));
using Doubles4 = double __attribute__((vector_size(32)));

/** V read from or written to memory of any alignment and type, as one vector move: a packed
    wrapper is the form GCC and Clang both read as "no alignment, may alias". */
template <typename V>
struct [[gnu::packed, gnu::may_alias]] Unaligned
{
    V value;
};

template <typename V>
[[gnu::always_inline]] inline V loadLanes(const void* from) noexcept
{
    return static_cast<const Unaligned<V>*>(from)->value;
}

template <typename V>
[[gnu::always_inline]] inline void storeLanes(void* to, V v) noexcept
{
    static_cast<Unaligned<V>*>(to)->value = v;
}

[[gnu::always_inline]] inline Floats max(Floats a, Floats b) noexcept
{
    return a < b ? b : a;
}
[[gnu::always_inline]] inline Floats4 max(Floats4 a, Floats4 b) noexcept
{
    return a < b ? b : a;
}

/** |x| lane by lane, as std::fabs gives it. */
[[gnu::always_inline]] inline Floats absolute(Floats x) noexcept
{
    return reinterpret_cast<Floats>(reinterpret_cast<Ints>(x) & 0x7fffffff);
}
[[gnu::always_inline]] inline Floats4 absolute(Floats4 x) noexcept
{
    return reinterpret_cast<Floats4>(reinterpret_cast<Ints4>(x) & 0x7fffffff);
}

/** The whole frame index (truncated, as a cast does) and the fraction toward the next frame, in
    single precision, of eight (or four) non-negative positions. */
[[gnu::always_inline]] inline void splitPositions(Doubles positions, Ints& whole, Floats& fraction) noexcept
{
    whole = __builtin_convertvector(positions, Ints);
    fraction = __builtin_convertvector(positions - __builtin_convertvector(whole, Doubles), Floats);
}
[[gnu::always_inline]] inline void splitPositions(Doubles4 positions, Ints4& whole, Floats4& fraction) noexcept
{
    whole = __builtin_convertvector(positions, Ints4);
    fraction = __builtin_convertvector(positions - __builtin_convertvector(whole, Doubles4), Floats4);
}

namespace lanes_detail
{
using Ints2 = int32_t __attribute__((vector_size(8)));

/** The first (lower-addressed) and the second 16-bit value of each 32-bit pair, as floats. */
[[gnu::always_inline]] inline Floats firstOfPairs(Ints pairs) noexcept
{
    return __builtin_convertvector(reinterpret_cast<Ints>(reinterpret_cast<Unsigned>(pairs) << 16) >> 16, Floats);
}
[[gnu::always_inline]] inline Floats secondOfPairs(Ints pairs) noexcept
{
    return __builtin_convertvector(pairs >> 16, Floats);
}
[[gnu::always_inline]] inline Floats4 firstOfPairs(Ints4 pairs) noexcept
{
    return __builtin_convertvector(reinterpret_cast<Ints4>(reinterpret_cast<Unsigned4>(pairs) << 16) >> 16, Floats4);
}
[[gnu::always_inline]] inline Floats4 secondOfPairs(Ints4 pairs) noexcept
{
    return __builtin_convertvector(pairs >> 16, Floats4);
}

/** Two lanes' two pairs of mono frames side by side. */
[[gnu::always_inline]] inline Ints4 monoPairs(const int16_t* data, Ints4 j, int lane, int otherLane) noexcept
{
    const Ints2 a = loadLanes<Ints2>(data + j[lane] - 1);
    const Ints2 b = loadLanes<Ints2>(data + j[otherLane] - 1);
    return __builtin_shufflevector(a, b, 0, 1, 2, 3);
}

/** Stereo frames j-1..j+2 of two lanes, one per half: four left/right pairs each. */
[[gnu::always_inline]] inline Ints stereoRows(const int16_t* data, Ints j, int lane, int otherLane) noexcept
{
    const Ints4 a = loadLanes<Ints4>(data + 2 * (j[lane] - 1));
    const Ints4 b = loadLanes<Ints4>(data + 2 * (j[otherLane] - 1));
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
}

/** Mono frames j-1..j+2 of four lanes: two pairs of frames each. */
[[gnu::always_inline]] inline Ints monoRows(const int16_t* data, Ints j, int l0, int l1, int l2, int l3) noexcept
{
    const Ints2 a = loadLanes<Ints2>(data + j[l0] - 1);
    const Ints2 b = loadLanes<Ints2>(data + j[l1] - 1);
    const Ints2 c = loadLanes<Ints2>(data + j[l2] - 1);
    const Ints2 d = loadLanes<Ints2>(data + j[l3] - 1);
    const Ints4 ab = __builtin_shufflevector(a, b, 0, 1, 2, 3);
    const Ints4 cd = __builtin_shufflevector(c, d, 0, 1, 2, 3);
    return __builtin_shufflevector(ab, cd, 0, 1, 2, 3, 4, 5, 6, 7);
}
} // namespace lanes_detail

/** Catmull-Rom of interleaved stereo 16-bit frames at eight positions: frames j-1..j+2 of each
    lane, all inside `data`, at fraction f. */
[[gnu::always_inline]] inline void interpolateStereo(const int16_t* data, Ints j, Floats f, Floats& left,
                                                     Floats& right) noexcept
{
    using namespace lanes_detail;
    // Each lane's four frames are four left/right pairs in a row: load them, and turn the eight
    // rows of four into four rows of eight.
    const Ints rows0 = stereoRows(data, j, 0, 4), rows1 = stereoRows(data, j, 1, 5);
    const Ints rows2 = stereoRows(data, j, 2, 6), rows3 = stereoRows(data, j, 3, 7);
    const Ints low01 = __builtin_shufflevector(rows0, rows1, 0, 8, 1, 9, 4, 12, 5, 13);
    const Ints high01 = __builtin_shufflevector(rows0, rows1, 2, 10, 3, 11, 6, 14, 7, 15);
    const Ints low23 = __builtin_shufflevector(rows2, rows3, 0, 8, 1, 9, 4, 12, 5, 13);
    const Ints high23 = __builtin_shufflevector(rows2, rows3, 2, 10, 3, 11, 6, 14, 7, 15);
    const Ints frame0 = __builtin_shufflevector(low01, low23, 0, 1, 8, 9, 4, 5, 12, 13);
    const Ints frame1 = __builtin_shufflevector(low01, low23, 2, 3, 10, 11, 6, 7, 14, 15);
    const Ints frame2 = __builtin_shufflevector(high01, high23, 0, 1, 8, 9, 4, 5, 12, 13);
    const Ints frame3 = __builtin_shufflevector(high01, high23, 2, 3, 10, 11, 6, 7, 14, 15);
    left = catmullRom(firstOfPairs(frame0), firstOfPairs(frame1), firstOfPairs(frame2), firstOfPairs(frame3), f);
    right = catmullRom(secondOfPairs(frame0), secondOfPairs(frame1), secondOfPairs(frame2), secondOfPairs(frame3), f);
}

/** Catmull-Rom of mono 16-bit frames at eight positions: frames j-1..j+2 of each lane, all
    inside `data`, at fraction f. */
[[gnu::always_inline]] inline Floats interpolateMono(const int16_t* data, Ints j, Floats f) noexcept
{
    using namespace lanes_detail;
    const Ints rowsA = monoRows(data, j, 0, 1, 4, 5);
    const Ints rowsB = monoRows(data, j, 2, 3, 6, 7);
    const Ints first = __builtin_shufflevector(rowsA, rowsB, 0, 2, 8, 10, 4, 6, 12, 14);
    const Ints second = __builtin_shufflevector(rowsA, rowsB, 1, 3, 9, 11, 5, 7, 13, 15);
    return catmullRom(firstOfPairs(first), secondOfPairs(first), firstOfPairs(second), secondOfPairs(second), f);
}

/** Transposes an 8 x 8 tile: row r's lane k becomes row k's lane r. */
[[gnu::always_inline]] inline void transposeTile(Floats (&r)[8]) noexcept
{
    Floats t[8], u[8];
    for (int i = 0; i < 8; i += 2)
    {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4)
    {
        u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; ++i)
    {
        r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

/** Transposes the two 4 x 4 tiles of four rows, the low halves and the high halves apart: lane k of
    row r becomes lane r of row k within each half (its own inverse). Two rounds of shuffles where
    a whole 8 x 8 tile takes three. */
[[gnu::always_inline]] inline void transposeHalves(const Floats (&r)[4], Floats (&out)[4]) noexcept
{
    const Floats t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const Floats t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const Floats t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
    const Floats t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    out[1] = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    out[2] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    out[3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
}

/** Catmull-Rom of interleaved stereo 16-bit frames at four positions, as interpolateStereo of
    eight: each lane's four frames are one register of left/right pairs, turned by a 4x4
    transpose of SSE2's own unpacks. */
[[gnu::always_inline]] inline void interpolateStereo(const int16_t* data, Ints4 j, Floats4 f, Floats4& left,
                                                     Floats4& right) noexcept
{
    using namespace lanes_detail;
    const Ints4 rows0 = loadLanes<Ints4>(data + 2 * (j[0] - 1));
    const Ints4 rows1 = loadLanes<Ints4>(data + 2 * (j[1] - 1));
    const Ints4 rows2 = loadLanes<Ints4>(data + 2 * (j[2] - 1));
    const Ints4 rows3 = loadLanes<Ints4>(data + 2 * (j[3] - 1));
    const Ints4 low01 = __builtin_shufflevector(rows0, rows1, 0, 4, 1, 5);
    const Ints4 high01 = __builtin_shufflevector(rows0, rows1, 2, 6, 3, 7);
    const Ints4 low23 = __builtin_shufflevector(rows2, rows3, 0, 4, 1, 5);
    const Ints4 high23 = __builtin_shufflevector(rows2, rows3, 2, 6, 3, 7);
    const Ints4 frame0 = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
    const Ints4 frame1 = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
    const Ints4 frame2 = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
    const Ints4 frame3 = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
    left = catmullRom(firstOfPairs(frame0), firstOfPairs(frame1), firstOfPairs(frame2), firstOfPairs(frame3), f);
    right = catmullRom(secondOfPairs(frame0), secondOfPairs(frame1), secondOfPairs(frame2), secondOfPairs(frame3), f);
}

/** Catmull-Rom of mono 16-bit frames at four positions, as interpolateMono of eight. */
[[gnu::always_inline]] inline Floats4 interpolateMono(const int16_t* data, Ints4 j, Floats4 f) noexcept
{
    using namespace lanes_detail;
    const Ints4 rows01 = monoPairs(data, j, 0, 1);
    const Ints4 rows23 = monoPairs(data, j, 2, 3);
    const Ints4 first = __builtin_shufflevector(rows01, rows23, 0, 2, 4, 6);
    const Ints4 second = __builtin_shufflevector(rows01, rows23, 1, 3, 5, 7);
    return catmullRom(firstOfPairs(first), secondOfPairs(first), firstOfPairs(second), secondOfPairs(second), f);
}
/** The vectors of the lane code, by number of lanes: eight where AVX2 runs them, four on CPUs
    without it (SSE2 registers hold four floats, and the eight-lane shuffles would spill). */
template <int Width>
struct LaneTypes;
template <>
struct LaneTypes<kLanes>
{
    using Floats = dsp::Floats;
    using Ints = dsp::Ints;
    using Doubles = dsp::Doubles;
};
template <>
struct LaneTypes<kNarrowLanes>
{
    using Floats = dsp::Floats4;
    using Ints = dsp::Ints4;
    using Doubles = dsp::Doubles4;
};

/** Catmull-Rom of the 16-bit recording `data` (Stride 1: mono, 2: interleaved stereo) at each
    lane's position, frames j-1..j+2 of every lane inside `data`; a mono recording gives both
    sides the same value. Eight lanes (Floats) or four (Floats4). */
template <int Stride, typename F, typename D>
[[gnu::always_inline]] inline void interpolateAt(const int16_t* data, D positions, F& left, F& right) noexcept
{
    typename LaneTypes<int(sizeof(F) / sizeof(float))>::Ints j;
    F f;
    splitPositions(positions, j, f);
    if constexpr (Stride == 2)
    {
        interpolateStereo(data, j, f, left, right);
    }
    else
    {
        left = interpolateMono(data, j, f);
        right = left;
    }
}
} // namespace sv::dsp
