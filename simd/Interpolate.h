#pragma once

namespace sv::dsp
{
/** 4-point Catmull-Rom between y1 and y2 at fraction f in [0, 1), from the frames y0..y3 around
    it. T is float or a vector of floats (one lane per output sample); every lane rounds as the
    scalar does, in this order of operations. Always inlined: the lane code calls it from
    functions built for AVX2 (SV_DISPATCH clones), and a copy left out of line is built for the
    baseline, which passes vectors of eight floats otherwise than such a caller: their upper
    lanes would come out as garbage (as in unoptimised builds, which inline nothing unasked). */
template <typename T, typename F>
[[gnu::always_inline]] inline T catmullRom(T y0, T y1, T y2, T y3, F f) noexcept
{
    const T c1 = 0.5f * (y2 - y0);
    const T c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const T c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * f + c2) * f + c1) * f + y1;
}
} // namespace sv::dsp
