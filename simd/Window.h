#pragma once

// Sixteen output samples at a time, for loops built with SV_AVX512 (simd/Dispatch.h): sixteen
// consecutive positions of one voice, a step of at most kWindowStep frames apart, read their
// frames from one window of 32 frames. Two 64-byte loads of the window and one variable shuffle
// per tap of the interpolation take the place of a load per lane and the transposes of
// simd/Lanes.h. Generic GCC vectors throughout: the code compiles in any build (a template that
// inlines it stays usable for other widths) and becomes AVX-512 inside SV_AVX512 functions.
// Every lane rounds as the one-sample code does.

#include "simd/Dispatch.h"
#include "simd/Interpolate.h"
#include "simd/Lanes.h"

#include <cstdint>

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
using Doubles16 = double __attribute__((vector_size(128)));
using Shorts16 = int16_t __attribute__((vector_size(32)));

template <>
struct LaneTypes<kWindowLanes>
{
    using Floats = dsp::Floats16;
    using Ints = dsp::Ints16;
    using Doubles = dsp::Doubles16;
};

[[gnu::always_inline]] inline Floats16 max(Floats16 a, Floats16 b) noexcept
{
    return a < b ? b : a;
}

/** |x| lane by lane, as std::fabs gives it. */
[[gnu::always_inline]] inline Floats16 absolute(Floats16 x) noexcept
{
    return reinterpret_cast<Floats16>(reinterpret_cast<Ints16>(x) & 0x7fffffff);
}

#if SV_DISPATCH_AVX512
namespace window_detail
{
/** Catmull-Rom (simd/Interpolate.h) of the 16-bit frames y0..y3 (one per 32-bit lane) at
    fraction f, with fh = f / 2, giving the same floats for less work. With whole numbers y of 16
    bits, every step of catmullRom before the fraction comes in is exact in single precision
    (multiples of 1/2 below 2^19), so its coefficients are halves of the whole numbers
        C1 = y2 - y0,   C2 = 2 y0 - 5 y1 + 4 y2 - y3,   C3 = (y3 - y0) + 3 (y1 - y2),
    worked out here in 32-bit integers and converted exactly. Carrying the doubled values through
    Horner's scheme rounds every product and sum at twice the value, which is the same rounding,
    and the last product takes the halved fraction: RN(RN(RN(RN(C3 f) + C2) f + C1) fh + y1) is
    catmullRom's result bit for bit (no step can fall below the normal floats: the first product
    is 2^-53 or more, or zero, and the last one multiplies the same two values). */
[[gnu::always_inline]] inline Floats16 catmullRomOfWhole(Ints16 y0, Ints16 y1, Ints16 y2, Ints16 y3, Floats16 f,
                                                         Floats16 fh) noexcept
{
    const Ints16 outer = y3 - y0, inner = y1 - y2;
    const Ints16 c3 = outer + inner + (inner << 1);
    const Ints16 c2 = (y0 - y1) - outer - (inner << 2);
    const Ints16 c1 = y2 - y0;
    Floats16 t = __builtin_convertvector(c3, Floats16) * f + __builtin_convertvector(c2, Floats16);
    t = t * f + __builtin_convertvector(c1, Floats16);
    return t * fh + __builtin_convertvector(y1, Floats16);
}

/** The first (lower-addressed) and the second 16-bit value of each 32-bit pair. */
[[gnu::always_inline]] inline Ints16 firstOfPairs(Ints16 pairs) noexcept
{
    return reinterpret_cast<Ints16>(reinterpret_cast<Unsigned16>(pairs) << 16) >> 16;
}
[[gnu::always_inline]] inline Ints16 secondOfPairs(Ints16 pairs) noexcept
{
    return pairs >> 16;
}
} // namespace window_detail

/** Catmull-Rom of the 16-bit recording `data` (Stride 1: mono, 2: interleaved stereo) at sixteen
    ascending positions no more than kWindowStep apart, the first at 1 or above, with frames
    j-1 .. j+30 of the first lane's frame j inside `data`; a mono recording gives both sides the
    same value. The same samples as interpolateAt gives lane by lane. */
template <int Stride>
[[gnu::always_inline]] inline void interpolateWindow(const int16_t* data, Doubles16 positions, int first,
                                                     Floats16& left, Floats16& right) noexcept
{
    const Ints16 j = __builtin_convertvector(positions, Ints16);
    const Floats16 f = __builtin_convertvector(positions - __builtin_convertvector(j, Doubles16), Floats16);
    const int16_t* window = data + Stride * (first - 1);
    // Each lane's frame j-1 as a place in the window, 0..28: the shuffles below pick frames
    // at + 0 .. at + 3 of the window's two halves.
    const Ints16 at = j - first;
    Ints16 low, high;
    if constexpr (Stride == 2)
    {
        // A left/right pair per 32-bit lane.
        low = loadLanes<Ints16>(window);
        high = loadLanes<Ints16>(window + kWindowFrames);
    }
    else
    {
        low = __builtin_convertvector(loadLanes<Shorts16>(window), Ints16);
        high = __builtin_convertvector(loadLanes<Shorts16>(window + kWindowFrames / 2), Ints16);
    }
    const Ints16 y0 = __builtin_shuffle(low, high, at);
    const Ints16 y1 = __builtin_shuffle(low, high, at + 1);
    const Ints16 y2 = __builtin_shuffle(low, high, at + 2);
    const Ints16 y3 = __builtin_shuffle(low, high, at + 3);
    using namespace window_detail;
    const Floats16 fh = f * 0.5f;
    if constexpr (Stride == 2)
    {
        left = catmullRomOfWhole(firstOfPairs(y0), firstOfPairs(y1), firstOfPairs(y2), firstOfPairs(y3), f, fh);
        right = catmullRomOfWhole(secondOfPairs(y0), secondOfPairs(y1), secondOfPairs(y2), secondOfPairs(y3), f, fh);
    }
    else
    {
        left = catmullRomOfWhole(y0, y1, y2, y3, f, fh);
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
} // namespace sv::dsp
