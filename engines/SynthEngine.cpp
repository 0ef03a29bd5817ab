// The vector helpers inline, so no call passes a vector between separately built objects:
// GCC's note on how such calls changed does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engines/SynthEngine.h"
#include "engines/TailSlot.h"
#include "simd/Dispatch.h"
#include "simd/Lanes.h"
#include "engines/dsp/Noise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// The per-sample helpers must inline into their loops: left to itself the compiler calls some of
// them out of line once the render loop grows, at several times the cost.
#if defined(__GNUC__)
#define SV_SYNTH_INLINE inline __attribute__((always_inline))
#define SV_SYNTH_INLINE_LAMBDA __attribute__((always_inline))
#else
#define SV_SYNTH_INLINE inline
#define SV_SYNTH_INLINE_LAMBDA
#endif

namespace sv::synth
{
namespace
{
/** How long a voice taken over by another note takes to fade out. */
constexpr double kTailSeconds = 0.003;
constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kSqrt2 = 1.41421356;
constexpr double kCutoffBaseHz = 277.1826;
constexpr double kSilentLevel = 0.00001;  // an envelope below this has ended (−100 dB)
constexpr double kFlushLevel = 1e-20;     // decaying levels stop here instead of going denormal
constexpr double kSinglePan = 0.8366600265340756; // √0.7: one copy, both channels

// Detune of the unison copies in cents; row = copies − 1.
constexpr double unisonCents[4][4] = {{0, 0, 0, 0}, {-6, 6, 0, 0}, {-10, 0, 10, 0}, {-16, -6, 6, 16}};
// Multi waves: saw intervals in semitones and how many saws.
constexpr double intervals[6][3] = {{0, 0, 0}, {0, 12, 0}, {0, 7, 0}, {0, 7, 12}, {0, 12, 24}, {0, 12, 19}};
constexpr int counts[6] = {2, 2, 2, 3, 3, 3};
// Super waves: detune of the seven saws (scaled by the control).
constexpr double spread[7] = {0, -0.11, 0.11, -0.06, 0.06, -0.02, 0.02};

// LFO pitch depth above amount 20, as (amount, semitones).
constexpr double kDepthPoints[][2] = {
    {20, 0.5},   {21, 0.53}, {23, 0.66}, {25, 0.82}, {29, 1.2},  {36, 2.0},   {40, 2.7},   {42, 3.0},
    {48, 4.2},   {50, 4.8},  {52, 5.2},  {54, 5.8},  {56, 6.2},  {60, 7.3},   {64, 8.7},   {68, 10.0},
    {69, 10.6},  {73, 12.0}, {83, 16.5}, {95, 23.0}, {99, 26.0}, {107, 31.0}, {109, 33.0}, {111, 34.0},
    {114, 37.0}, {116, 38.0}, {120, 42.0}, {122, 43.0}, {127, 48.0}};

// White noise −1…1 from a xorshift state.
SV_SYNTH_INLINE double noise(uint32_t& x) noexcept { return dsp::whiteNoise(x); }

// tanh through one exponential: the library's tanh costs several times more, and the
// difference (an absolute error near 1e-16) is far below anything audible.
SV_SYNTH_INLINE double saturate(double x) noexcept
{
    if (x > 20.0)
        return 1.0;
    if (x < -20.0)
        return -1.0;
    const double e = std::exp(2.0 * x);
    return (e - 1.0) / (e + 1.0);
}

SV_SYNTH_INLINE double wrap(double phase) noexcept { return phase >= 1.0 ? phase - 1.0 : phase; }

// Two-sample polynomial correction of a unit step at phase 0, for increment d.
SV_SYNTH_INLINE double blep(double t, double d) noexcept
{
    if (t < d)
    {
        const double u = t / d;
        return 2.0 * u - u * u - 1.0;
    }
    if (t > 1.0 - d)
    {
        const double u = (t - 1.0) / d;
        return u * u + 2.0 * u + 1.0;
    }
    return 0.0;
}

SV_SYNTH_INLINE double saw(double t, double d) noexcept { return 2.0 * t - 1.0 - blep(t, d); }

SV_SYNTH_INLINE double pulse(double t, double d, double width) noexcept
{
    double t2 = t - width;
    if (t2 < 0.0)
        t2 += 1.0;
    return blep(t, d) + (t < width ? 1.0 : -1.0) - blep(t2, d);
}

SV_SYNTH_INLINE double square(double t, double d) noexcept { return pulse(t, d, 0.5); }

SV_SYNTH_INLINE double triangle(double t) noexcept { return 1.0 - 4.0 * std::abs(t - 0.5); }

// The "Pure" waves 0…6 at phase t, increment d.
SV_SYNTH_INLINE double pureWave(int k, double t, double d, uint32_t& random) noexcept
{
    switch (k)
    {
        case 0: return std::sin(kTwoPi * t);
        case 1: return triangle(t);
        case 2: return saw(t, d);
        case 3: return square(t, d);
        case 4: return pulse(t, d, 0.33);
        case 5: return pulse(t, d, 0.1);
        default: return 0.6 * noise(random);
    }
}

// Time in seconds to a per-sample factor falling 40 dB over that time.
inline double fallFactor(double seconds, double sampleRate) noexcept
{
    return std::exp(-std::log(100.0) / std::max(seconds * sampleRate, 1.0));
}

// One trapezoidal state-variable stage's coefficients.
struct Svf
{
    double a1 = 0, a2 = 0, a3 = 0;

    void set(double g, double damping) noexcept
    {
        a1 = 1.0 / (g * (g + damping) + 1.0);
        a2 = g * a1;
        a3 = g * a2;
    }
};

// A loop the sample oscillator honours; any other stroke plays once.
bool isLooped(const nsmp::SampleSound::Stroke& s) noexcept
{
    return s.loop && s.loopStart >= 0 && s.loopStart < s.loopEnd && s.loopEnd <= s.frames;
}

// Steps an envelope over n samples, one sample at a time as the level's definition goes; with
// Record the level after each step lands in levels. The state's branch is taken once per run of
// samples in that state, and a held or ended decay skips its steps (its level cannot move).
template <bool Record>
SV_SYNTH_INLINE void advanceEnvelope(SynthEngine::Envelope& e, double* levels, int n) noexcept
{
    double level = e.level;
    int i = 0;
    while (i < n)
    {
        switch (e.state)
        {
            case 1:
                while (i < n)
                {
                    level += e.attackStep;
                    if (level >= 1.0)
                    {
                        level = 1.0;
                        e.state = 2;
                    }
                    if constexpr (Record)
                        levels[i] = level;
                    ++i;
                    if (e.state != 1)
                        break;
                }
                break;
            case 2:
            {
                const double factor = e.decayFactor;
                if (factor == 1.0 || level == 0.0)
                {
                    // level × 1 and 0 × factor leave the level; only the flush can move it.
                    if (level < kFlushLevel)
                        level = 0.0;
                    if constexpr (Record)
                        std::fill(levels + i, levels + n, level);
                    i = n;
                    break;
                }
                for (; i < n; ++i)
                {
                    level *= factor;
                    if (level < kFlushLevel)
                        level = 0.0;
                    if constexpr (Record)
                        levels[i] = level;
                }
                break;
            }
            case 3:
                while (i < n)
                {
                    level *= e.releaseFactor;
                    if (level < kSilentLevel)
                    {
                        level = 0.0;
                        e.state = 0;
                    }
                    if constexpr (Record)
                        levels[i] = level;
                    ++i;
                    if (e.state != 3)
                        break;
                }
                break;
            default:
                if constexpr (Record)
                    std::fill(levels + i, levels + n, level);
                i = n;
                break;
        }
    }
    e.level = level;
}

// Up to eight filter channels side by side: inputs and outputs interleaved by lane, the two
// stages' memories and the per-lane coefficients of the "flat" and the main stage. The lanes
// run as two vectors of four whose recursions overlap. The default saw's path takes up to
// sixteen in two of these, lane l in half l / 8: up to four vectors whose recursions overlap.
constexpr int kVectorLanes = 4;
constexpr int kFilterLanes = 2 * kVectorLanes;
constexpr int kSawFilterLanes = 2 * kFilterLanes;
struct LaneFilter
{
    alignas(32) double x[SynthEngine::kChunkSamples][kFilterLanes];
    alignas(32) double state[4][kFilterLanes]; // first stage s0, s1; second stage s0, s1
    alignas(32) double flat[3][kFilterLanes];  // a1, a2, a3
    alignas(32) double main[3][kFilterLanes];
    alignas(32) double ladder[5][kFilterLanes]; // "LPM": G, G², G³, state norm, input gain
};

// Lane `l`'s filtered chunk into `out`, whole (a constant size the compiler copies inline; past
// `length` it carries values nobody reads); the band-pass (type 4) through its gain and saturation.
SV_SYNTH_INLINE void takeLane(const LaneFilter& lanes, int l, int type, int length, double bandGain,
                              double* out) noexcept
{
    if (type == 4)
        for (int i = 0; i < SynthEngine::kChunkSamples; ++i)
            out[i] = i < length ? saturate(bandGain * lanes.x[i][l]) : 0.0;
    else
        for (int i = 0; i < SynthEngine::kChunkSamples; ++i)
            out[i] = lanes.x[i][l];
}

// Four doubles in one vector (the GCC and Clang vector extension): SSE2 works them in two
// halves, AVX2 in one. Element by element the operations round as the scalar ones do.
using Lanes = double __attribute__((vector_size(kVectorLanes * sizeof(double))));

SV_SYNTH_INLINE Lanes loadLanes(const double* p) noexcept { return dsp::loadLanes<Lanes>(p); }

SV_SYNTH_INLINE void storeLanes(double* p, const Lanes& v) noexcept { dsp::storeLanes(p, v); }

// Eight doubles in one vector, for the loops built with SV_AVX512 alone.
using Lanes8 = double __attribute__((vector_size(2 * kVectorLanes * sizeof(double))));

// x in every lane of a vector of either width (or x itself, for the one-voice loops' doubles).
template <typename V>
SV_SYNTH_INLINE V broadcastOf(double x) noexcept
{
    if constexpr (sizeof(V) == sizeof(double))
    {
        return x;
    }
    else
    {
        V v;
        for (int l = 0; l < static_cast<int>(sizeof(V) / sizeof(double)); ++l)
            v[l] = x;
        return v;
    }
}

SV_SYNTH_INLINE Lanes broadcast(double x) noexcept { return broadcastOf<Lanes>(x); }

// Four rows of four doubles, each at its own place, as four columns: column c holds element c of
// rows[0…3].
SV_SYNTH_INLINE void transpose4(const double* const* rows, Lanes* columns) noexcept
{
    const Lanes a = loadLanes(rows[0]), b = loadLanes(rows[1]), c = loadLanes(rows[2]), d = loadLanes(rows[3]);
    const Lanes ab0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    const Lanes ab1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    const Lanes cd0 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
    const Lanes cd1 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    columns[0] = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5);
    columns[1] = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5);
    columns[2] = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
    columns[3] = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
}

// The filter memories (four values each) and stage coefficients (six each) of the lanes of
// `groups` vectors into the lanes, lane l from memories[l] and coefficients[l], four lanes at a
// time in 4 × 4 transposes.
SV_DISPATCH void putLanesTransposed(LaneFilter& lanes, int groups, const double* const* memories,
                                    const double* const* coefficients) noexcept
{
    for (int g = 0; g < groups; ++g)
    {
        const int at = g * kVectorLanes;
        Lanes columns[kVectorLanes];
        transpose4(memories + at, columns);
        for (int m = 0; m < 4; ++m)
            storeLanes(lanes.state[m] + at, columns[m]);
        transpose4(coefficients + at, columns); // a1, a2, a3 of the flat stage, a1 of the main
        storeLanes(lanes.flat[0] + at, columns[0]);
        storeLanes(lanes.flat[1] + at, columns[1]);
        storeLanes(lanes.flat[2] + at, columns[2]);
        storeLanes(lanes.main[0] + at, columns[3]);
        const double* rest[kVectorLanes];
        for (int l = 0; l < kVectorLanes; ++l)
            rest[l] = coefficients[at + l] + 2; // the flat stage's a3, the main stage's a1, a2, a3
        transpose4(rest, columns);
        storeLanes(lanes.main[1] + at, columns[2]);
        storeLanes(lanes.main[2] + at, columns[3]);
    }
}

// The lanes' filter memories back, lane l's four values into both halves of memories[l] (left
// channel 0…3, right 8…11), four lanes at a time.
SV_DISPATCH void takeMemoriesTransposed(const LaneFilter& lanes, int groups, double* const* memories) noexcept
{
    for (int g = 0; g < groups; ++g)
    {
        const int at = g * kVectorLanes;
        const double* rows[4] = {lanes.state[0] + at, lanes.state[1] + at, lanes.state[2] + at, lanes.state[3] + at};
        Lanes columns[kVectorLanes];
        transpose4(rows, columns);
        for (int l = 0; l < kVectorLanes; ++l)
        {
            storeLanes(memories[at + l], columns[l]);
            storeLanes(memories[at + l] + 8, columns[l]);
        }
    }
}

// The filtered chunks of the lanes of `groups` vectors into outs[lane], whole, in 4 × 4 transposes:
// what takeLane copies value by value for any type but the band-pass.
SV_DISPATCH void takeLanesTransposed(const LaneFilter& lanes, int groups, double* const* outs) noexcept
{
    for (int g = 0; g < groups; ++g)
    {
        double* const* out = outs + g * kVectorLanes;
        const int at = g * kVectorLanes;
        for (int i = 0; i < SynthEngine::kChunkSamples; i += kVectorLanes)
        {
            const double* rows[4] = {lanes.x[i] + at, lanes.x[i + 1] + at, lanes.x[i + 2] + at, lanes.x[i + 3] + at};
            Lanes columns[kVectorLanes];
            transpose4(rows, columns);
            for (int l = 0; l < kVectorLanes; ++l)
                storeLanes(out[l] + i, columns[l]);
        }
    }
}

// One sample through a trapezoidal state-variable stage on every lane, with memories s0, s1:
// band-pass out in b, low-pass in l. Lane by lane these are the operations of one scalar stage
// in their order (no fused multiply-add), so every lane rounds as a scalar stage would.
template <typename V>
struct LaneSvfOf
{
    V a1, a2, a3;

    SV_SYNTH_INLINE void tick(const V& u, V& s0, V& s1, V& b, V& l) const noexcept
    {
        const V two = broadcastOf<V>(2.0);
        const V t = u - s1;
        b = a1 * s0 + a2 * t;
        l = s1 + a2 * s0 + a3 * t;
        s0 = two * b - s0;
        s1 = two * l - s1;
    }
};

using LaneSvf = LaneSvfOf<Lanes>;

// What every lane of a filter pass shares: the high-pass stage of type 3, q and k.
template <typename V>
struct LaneSettingsOf
{
    LaneSvfOf<V> high;
    V q, k;

    SV_SYNTH_INLINE LaneSettingsOf(double qValue, double kValue, const Svf& highPass) noexcept
        : high {broadcastOf<V>(highPass.a1), broadcastOf<V>(highPass.a2), broadcastOf<V>(highPass.a3)},
          q(broadcastOf<V>(qValue)),
          k(broadcastOf<V>(kValue))
    {
    }
};

using LaneSettings = LaneSettingsOf<Lanes>;

// One vector of lanes (four, or eight in the SV_AVX512 loops): memories and coefficients, from
// lane `first` of f on.
template <typename V>
struct LaneGroupOf
{
    V s0, s1, s2, s3;
    LaneSvfOf<V> flat, main;

    SV_SYNTH_INLINE void load(const LaneFilter& f, int first) noexcept
    {
        s0 = dsp::loadLanes<V>(f.state[0] + first);
        s1 = dsp::loadLanes<V>(f.state[1] + first);
        s2 = dsp::loadLanes<V>(f.state[2] + first);
        s3 = dsp::loadLanes<V>(f.state[3] + first);
        flat = {dsp::loadLanes<V>(f.flat[0] + first), dsp::loadLanes<V>(f.flat[1] + first),
                dsp::loadLanes<V>(f.flat[2] + first)};
        main = {dsp::loadLanes<V>(f.main[0] + first), dsp::loadLanes<V>(f.main[1] + first),
                dsp::loadLanes<V>(f.main[2] + first)};
    }

    SV_SYNTH_INLINE void store(LaneFilter& f, int first) const noexcept
    {
        dsp::storeLanes(f.state[0] + first, s0);
        dsp::storeLanes(f.state[1] + first, s1);
        dsp::storeLanes(f.state[2] + first, s2);
        dsp::storeLanes(f.state[3] + first, s3);
    }

    // filterSample<Type> for types 0, 1, 3, 4 (the band-pass before its saturation) and 5.
    template <int Type>
    SV_SYNTH_INLINE V sample(const V& x, const LaneSettingsOf<V>& c) noexcept
    {
        const LaneSvfOf<V>& high = c.high;
        const V& q = c.q;
        const V& k = c.k;
        V band, low;
        if constexpr (Type == 0)
        {
            main.tick(q * x, s0, s1, band, low);
            return low;
        }
        else if constexpr (Type == 1)
        {
            flat.tick(x, s0, s1, band, low);
            main.tick(q * low, s2, s3, band, low);
            return low;
        }
        else if constexpr (Type == 3)
        {
            flat.tick(x, s0, s1, band, low);
            const V lowPassed = low;
            high.tick(lowPassed, s2, s3, band, low);
            return lowPassed - broadcastOf<V>(kSqrt2) * band - low;
        }
        else if constexpr (Type == 4)
        {
            main.tick(q * x, s0, s1, band, low);
            return band;
        }
        else
        {
            const V u = q * x;
            main.tick(u, s0, s1, band, low);
            return u - k * band - low;
        }
    }
};

using LaneGroup = LaneGroupOf<Lanes>;

template <int Type>
SV_SYNTH_INLINE void laneFilterLoop(LaneFilter& f, int length, double q, double k, const Svf& highPass) noexcept
{
    LaneGroup low, high;
    low.load(f, 0);
    high.load(f, kVectorLanes);
    const LaneSettings settings(q, k, highPass);
    for (int i = 0; i < length; ++i)
    {
        const Lanes a = low.sample<Type>(loadLanes(f.x[i]), settings);
        const Lanes b = high.sample<Type>(loadLanes(f.x[i] + kVectorLanes), settings);
        storeLanes(f.x[i], a);
        storeLanes(f.x[i] + kVectorLanes, b);
    }
    low.store(f, 0);
    high.store(f, kVectorLanes);
}

// The first vector of lanes alone, for up to four channels: the other lanes are left as they are.
template <int Type>
SV_SYNTH_INLINE void laneFilterLoopLow(LaneFilter& f, int length, double q, double k, const Svf& highPass) noexcept
{
    LaneGroup low;
    low.load(f, 0);
    const LaneSettings settings(q, k, highPass);
    for (int i = 0; i < length; ++i)
        storeLanes(f.x[i], low.sample<Type>(loadLanes(f.x[i]), settings));
    low.store(f, 0);
}

template <int Type>
SV_SYNTH_INLINE void laneFilterLoops(LaneFilter& f, int lanes, int length, double q, double k, const Svf& highPass) noexcept
{
    if (lanes <= kVectorLanes)
        laneFilterLoopLow<Type>(f, length, q, k, highPass);
    else
        laneFilterLoop<Type>(f, length, q, k, highPass);
}

// Runs the first `lanes` lanes of `f` (the first vector alone for up to four, else all eight)
// through filter type `type` (any but the ladder, 2) in place.
SV_DISPATCH void runLaneFilter(LaneFilter& f, int type, int lanes, int length, double q, double k,
                               const Svf& highPass) noexcept
{
    switch (type)
    {
        case 0: laneFilterLoops<0>(f, lanes, length, q, k, highPass); break;
        case 1: laneFilterLoops<1>(f, lanes, length, q, k, highPass); break;
        case 3: laneFilterLoops<3>(f, lanes, length, q, k, highPass); break;
        case 4: laneFilterLoops<4>(f, lanes, length, q, k, highPass); break;
        default: laneFilterLoops<5>(f, lanes, length, q, k, highPass); break;
    }
}

// The "LPM" ladder on every lane of `f`, whose states hold its four one-pole memories: the
// input less the feedback of the states' estimate, saturated, through four trapezoidal
// one-poles. The saturation (the library's exponential) runs lane by lane, the rest in vectors;
// lane by lane the operations and their order are those of one scalar channel.
SV_SYNTH_INLINE void ladderLanes(LaneFilter& f, int length, double ladderK, double ladderOut) noexcept
{
    constexpr int groups = kFilterLanes / kVectorLanes;
    Lanes s[groups][4], G[groups], G2[groups], G3[groups], norm[groups], gainIn[groups];
    for (int g = 0; g < groups; ++g)
    {
        const int first = g * kVectorLanes;
        for (int j = 0; j < 4; ++j)
            s[g][j] = loadLanes(f.state[j] + first);
        G[g] = loadLanes(f.ladder[0] + first);
        G2[g] = loadLanes(f.ladder[1] + first);
        G3[g] = loadLanes(f.ladder[2] + first);
        norm[g] = loadLanes(f.ladder[3] + first);
        gainIn[g] = loadLanes(f.ladder[4] + first);
    }
    const Lanes k = broadcast(ladderK), gainOut = broadcast(ladderOut);
    for (int i = 0; i < length; ++i)
    {
        alignas(32) double u[kFilterLanes];
        for (int g = 0; g < groups; ++g)
        {
            const Lanes estimate = (G3[g] * s[g][0] + G2[g] * s[g][1] + G[g] * s[g][2] + s[g][3]) * norm[g];
            storeLanes(u + g * kVectorLanes, (loadLanes(f.x[i] + g * kVectorLanes) - k * estimate) * gainIn[g]);
        }
        for (int l = 0; l < kFilterLanes; ++l)
            u[l] = saturate(u[l]);
        for (int g = 0; g < groups; ++g)
        {
            Lanes y = loadLanes(u + g * kVectorLanes);
            for (int j = 0; j < 4; ++j)
            {
                const Lanes step = (y - s[g][j]) * G[g];
                const Lanes next = s[g][j] + step;
                s[g][j] = next + step;
                y = next;
            }
            storeLanes(f.x[i] + g * kVectorLanes, y * gainOut);
        }
    }
    for (int g = 0; g < groups; ++g)
        for (int j = 0; j < 4; ++j)
            storeLanes(f.state[j] + g * kVectorLanes, s[g][j]);
}

// The vector work lives in an inlined body of its own: a function built for AVX2 must not call
// helpers that return vectors out of line (Clang refuses that mix of calling conventions).
SV_DISPATCH void runLadderLanes(LaneFilter& f, int length, double ladderK, double ladderOut) noexcept
{
    ladderLanes(f, length, ladderK, ladderOut);
}

// The "Pure Saw" of four one-copy voices side by side, lane by lane the scalar oscillator's
// operations: 2t − 1 where the step correction is zero, the scalar saw itself on the rare
// samples near a lane's step, and the phase moved on and wrapped. The lanes' phases (written
// back) and increments; the four outputs of sample i land at out + i · stride.
using LaneMask = long long __attribute__((vector_size(kVectorLanes * sizeof(long long))));

SV_SYNTH_INLINE void sawLanes(double* phases, const double* increments, double* out, int stride, int length) noexcept
{
    const Lanes one = broadcast(1.0), two = broadcast(2.0);
    const Lanes inc = loadLanes(increments);
    const Lanes upper = one - inc;
    Lanes phase = loadLanes(phases);
    // Which samples of which lanes lie near a step, and their phases, for the corrections after
    // the loop: most chunks have none.
    alignas(32) LaneMask nearStep[SynthEngine::kChunkSamples];
    alignas(32) double times[SynthEngine::kChunkSamples][kVectorLanes];
    LaneMask anyNear {};
    for (int i = 0; i < length; ++i)
    {
        const Lanes t = phase;
        storeLanes(out + i * stride, two * t - one);
        storeLanes(times[i], t);
        const LaneMask near = (t < inc) | (t > upper);
        nearStep[i] = near;
        anyNear |= near;
        const Lanes next = t + inc;
        // wrap(): 1 taken off where the phase reached 1. Both made, one chosen: the step waits
        // for one subtraction or comparison, not both.
        phase = next >= one ? next - one : next;
    }
    storeLanes(phases, phase);
    for (int l = 0; l < kVectorLanes; ++l)
        if (anyNear[l] != 0)
            for (int i = 0; i < length; ++i)
                if (nearStep[i][l] != 0)
                    out[i * stride + l] = saw(times[i][l], increments[l]);
}

SV_DISPATCH void runSawLanes(double* phases, const double* increments, double* out, int stride, int length) noexcept
{
    sawLanes(phases, increments, out, stride, length);
}

// One vector of panned saws at phases t, lane by lane sawLanes' operations (0 + pan · saw); the
// rare lanes near their step take the scalar saw.
SV_SYNTH_INLINE void sawsOfGroup(Lanes& x, const Lanes& t, const Lanes& inc, const Lanes& upper,
                                 const double* increment, const Lanes& panned) noexcept
{
    const Lanes one = broadcast(1.0), two = broadcast(2.0), zero = broadcast(0.0);
    x = zero + panned * (two * t - one);
    const LaneMask near = (t < inc) | (t > upper);
    if ((near[0] | near[1] | near[2] | near[3]) != 0)
        for (int l = 0; l < kVectorLanes; ++l)
            if (near[l] != 0)
                x[l] = 0.0 + panned[l] * saw(t[l], increment[l]);
}

#if SV_DISPATCH_AVX512
/** True when any lane of a lies below its lane of b. Written out: without AVX512DQ, which
    SV_AVX512 does not ask for, GCC takes a vector comparison apart lane by lane. */
SV_AVX512 [[gnu::always_inline]] inline bool anyBelow(Lanes8 a, Lanes8 b) noexcept
{
    bool below;
    asm("vcmppd $1, %[b], %[a], %%k1\n\tkortestw %%k1, %%k1" : "=@ccnz"(below) : [a] "v"(a), [b] "v"(b) : "k1");
    return below;
}

// sawsOfGroup for eight lanes.
SV_AVX512 [[gnu::always_inline]] inline void sawsOfGroup(Lanes8& x, const Lanes8& t, const Lanes8& inc,
                                                         const Lanes8& upper, const double* increment,
                                                         double pan) noexcept
{
    const Lanes8 one = broadcastOf<Lanes8>(1.0), two = broadcastOf<Lanes8>(2.0), zero = broadcastOf<Lanes8>(0.0);
    const Lanes8 panned = broadcastOf<Lanes8>(pan);
    x = zero + panned * (two * t - one);
    if (anyBelow(t, inc) || anyBelow(upper, t))
        for (int l = 0; l < 2 * kVectorLanes; ++l)
            if (t[l] < inc[l] || t[l] > upper[l])
                x[l] = 0.0 + pan * saw(t[l], increment[l]);
}
#endif

// The samples of a stretch on which a saw lane may lie near its step or wrap its phase, as bits
// (bit i: sample i of the stretch), from its phase t0 (0 ≤ t0 < 1) and increment at the start.
// Away from a step, sample i's phase is t0 + i · inc less the laps done, within sixteen sums'
// rounding (under 2e-15); the step at the end of a lap falls around c = (1 − t0) / inc samples
// on, and the saw's correction and the wrap touch only samples from c − 1 to c + 1. Each bound
// takes a thousandth of a sample more, far above those roundings for increments down to a
// millionth. On every other sample the saw is 2t − 1 and the next phase a plain sum, which the
// loops below take without the per-sample checks (the same bits). A lane without increment never
// moves; increments under a millionth or above 1/32 (where a stretch may hold two steps) mark
// every sample.
constexpr double kQuickIncrementMin = 1e-6;
constexpr double kQuickIncrementMax = 1.0 / 32.0;
constexpr double kStepMargin = 1e-3; // samples

inline uint64_t stepSamples(double t0, double inc) noexcept
{
    const bool quickIncrement = inc >= kQuickIncrementMin && inc <= kQuickIncrementMax;
    // The usual case, a lane between its steps all through the stretch (1 − t0 ≥ (17 + margin)
    // · inc: the next step's first sample lies past the longest stretch), without a divide.
    constexpr double kFarSteps = SynthEngine::kChunkSamples + 1.0 + kStepMargin;
    if (quickIncrement && t0 > 2.0 * inc && 1.0 - t0 >= kFarSteps * inc)
        return 0;
    if (!(quickIncrement && t0 >= 0.0 && t0 < 1.0))
        return inc == 0.0 && t0 >= 0.0 && t0 < 1.0 ? 0 : ~uint64_t {0};
    // Just past a step: the first two samples (the lap's next step is more than 30 away).
    if (t0 <= 2.0 * inc)
        return 3;
    const double c = (1.0 - t0) / inc;
    const int from = std::max(static_cast<int>(c - 1.0 - kStepMargin), 0);
    const int to = std::min(static_cast<int>(c + 1.0 + kStepMargin), 32);
    return (uint64_t {2} << to) - (uint64_t {1} << from);
}

// Runs quick(i) on the samples of a stretch of `length` outside `steps` (stepSamples of its
// lanes) and careful(i) on those in it, in order, each run of either in a loop of its own.
template <typename Quick, typename Careful>
SV_SYNTH_INLINE void forStepRuns(int length, uint64_t steps, Quick&& quick, Careful&& careful) noexcept
{
    int i = 0;
    while (i < length)
    {
        const uint64_t ahead = steps >> i;
        const int quickEnd = ahead == 0 ? length : std::min(length, i + __builtin_ctzll(ahead));
        for (; i < quickEnd; ++i)
            quick(i);
        if (i >= length)
            break;
        // All careful from here (steps all ones): ctz of zero is undefined.
        const uint64_t quickAhead = ~(steps >> i);
        const int carefulEnd = quickAhead == 0 ? length : std::min(length, i + __builtin_ctzll(quickAhead));
        for (; i < carefulEnd; ++i)
            careful(i);
    }
}

// One vector of panned saws away from any lane's step (forStepRuns' quick samples): pan · (2t − 1),
// and the phase moved on. Lane by lane sawsOfGroup's bits: pan is positive and 2t − 1 never −0,
// so the 0 it adds changes nothing.
template <typename V>
SV_SYNTH_INLINE V quickSaws(V& phase, const V& inc, const V& panned) noexcept
{
    const V t = phase;
    phase = t + inc;
    return panned * (broadcastOf<V>(2.0) * t - broadcastOf<V>(1.0));
}

// Whether any of the levels lies between 0 and the flush level: one that ended there may have
// passed under it on the way, which the plain products below do not flush.
template <int Count>
SV_SYNTH_INLINE bool anyUnderFlush(const Lanes (&levels)[Count]) noexcept
{
    LaneMask under {};
    for (int g = 0; g < Count; ++g)
        under |= (levels[g] < broadcast(kFlushLevel)) & (levels[g] != broadcast(0.0));
    return (under[0] | under[1] | under[2] | under[3]) != 0;
}

// Lanes of decaying envelope levels that step beside the saws and the filter: two vectors, each
// level times its factor once a sample (the plain products of decayLanes, which the caller checks
// for levels that passed under the flush level).
constexpr int kSideDecayLanes = 2 * kVectorLanes;

// The panned saws of up to four voices (sawsOfGroup) and laneFilterLoopLow<Type> in one loop:
// each sample's saws go straight into the filter, so the phases' chain of steps and the filter's
// overlap, and so do the plain products of `levels` (kSideDecayLanes of them) by their `factors`.
template <int Type>
SV_SYNTH_INLINE bool pannedSawFilterLow(double* phases, const double* increments, LaneFilter& f, int length, double pan,
                                        double q, double k, const Svf& highPass, double* levels,
                                        const double* factors, uint64_t steps) noexcept
{
    Lanes level0 = loadLanes(levels), level1 = loadLanes(levels + kVectorLanes);
    const Lanes factor0 = loadLanes(factors), factor1 = loadLanes(factors + kVectorLanes);
    const Lanes one = broadcast(1.0), panned = broadcast(pan);
    const Lanes inc = loadLanes(increments);
    const Lanes upper = one - inc;
    Lanes phase = loadLanes(phases);
    LaneGroup low;
    low.load(f, 0);
    const LaneSettings settings(q, k, highPass);
    const auto filter = [&](int i, const Lanes& x) SV_SYNTH_INLINE_LAMBDA {
        storeLanes(f.x[i], low.sample<Type>(x, settings));
        level0 *= factor0;
        level1 *= factor1;
    };
    forStepRuns(
        length, steps, [&](int i) SV_SYNTH_INLINE_LAMBDA { filter(i, quickSaws(phase, inc, panned)); },
        [&](int i) SV_SYNTH_INLINE_LAMBDA {
            const Lanes t = phase;
            Lanes x;
            sawsOfGroup(x, t, inc, upper, increments, panned);
            const Lanes next = t + inc;
            phase = next >= one ? next - one : next;
            filter(i, x);
        });
    storeLanes(phases, phase);
    low.store(f, 0);
    storeLanes(levels, level0);
    storeLanes(levels + kVectorLanes, level1);
    return anyUnderFlush<2>({level0, level1});
}

// The same for five to eight voices, two vectors of lanes (laneFilterLoop<Type>), each sample's
// saws straight into the filter.
template <int Type>
SV_SYNTH_INLINE void pannedSawFilterBoth(double* phases, const double* increments, LaneFilter& f, int length,
                                         double pan, double q, double k, const Svf& highPass, uint64_t steps) noexcept
{
    const Lanes one = broadcast(1.0), panned = broadcast(pan);
    const Lanes inc0 = loadLanes(increments), inc1 = loadLanes(increments + kVectorLanes);
    const Lanes upper0 = one - inc0, upper1 = one - inc1;
    Lanes phase0 = loadLanes(phases), phase1 = loadLanes(phases + kVectorLanes);
    LaneGroup low, high;
    low.load(f, 0);
    high.load(f, kVectorLanes);
    const LaneSettings settings(q, k, highPass);
    const auto filter = [&](int i, const Lanes& x0, const Lanes& x1) SV_SYNTH_INLINE_LAMBDA {
        storeLanes(f.x[i], low.sample<Type>(x0, settings));
        storeLanes(f.x[i] + kVectorLanes, high.sample<Type>(x1, settings));
    };
    forStepRuns(
        length, steps,
        [&](int i) SV_SYNTH_INLINE_LAMBDA {
            const Lanes x0 = quickSaws(phase0, inc0, panned), x1 = quickSaws(phase1, inc1, panned);
            filter(i, x0, x1);
        },
        [&](int i) SV_SYNTH_INLINE_LAMBDA {
            const Lanes t0 = phase0, t1 = phase1;
            Lanes x0, x1;
            sawsOfGroup(x0, t0, inc0, upper0, increments, panned);
            sawsOfGroup(x1, t1, inc1, upper1, increments + kVectorLanes, panned);
            const Lanes next0 = t0 + inc0, next1 = t1 + inc1;
            phase0 = next0 >= one ? next0 - one : next0;
            phase1 = next1 >= one ? next1 - one : next1;
            filter(i, x0, x1);
        });
    storeLanes(phases, phase0);
    storeLanes(phases + kVectorLanes, phase1);
    low.store(f, 0);
    high.store(f, kVectorLanes);
}

// One vector of four lanes of a longer run of saws into the filter: its phases, increments,
// filter lanes and the saws of the current sample. The runs of a loop are separate objects (not
// an array), so the compiler keeps each one's values in registers.
struct SawRun
{
    Lanes inc, upper, phase, x;
    LaneGroup lanes;
    LaneFilter* half;
    int at;
    const double* increment;

    SV_SYNTH_INLINE SawRun(const double* phases, const double* increments, LaneFilter* halves, int lane) noexcept
        : half(halves + lane / kFilterLanes), at(lane % kFilterLanes), increment(increments + lane)
    {
        inc = loadLanes(increment);
        upper = broadcast(1.0) - inc;
        phase = loadLanes(phases + lane);
        lanes.load(*half, at);
    }

    SV_SYNTH_INLINE void saws(const Lanes& panned) noexcept
    {
        const Lanes one = broadcast(1.0);
        const Lanes t = phase;
        sawsOfGroup(x, t, inc, upper, increment, panned);
        const Lanes next = t + inc;
        phase = next >= one ? next - one : next;
    }

    SV_SYNTH_INLINE void quick(const Lanes& panned) noexcept { x = quickSaws(phase, inc, panned); }

    template <int Type>
    SV_SYNTH_INLINE void filter(int i, const LaneSettings& settings) noexcept
    {
        storeLanes(half->x[i] + at, lanes.sample<Type>(x, settings));
    }

    SV_SYNTH_INLINE void store(double* phases, int lane) const noexcept
    {
        storeLanes(phases + lane, phase);
        lanes.store(*half, at);
    }
};

// Nine to sixteen voices: three or four runs side by side, each sample's saws of all of them
// first, then their filters, as pannedSawFilterBoth has them.
template <int Type, typename... Runs>
SV_SYNTH_INLINE void sawRunsLoop(int length, double pan, uint64_t steps, const LaneSettings& settings,
                                 Runs&... runs) noexcept
{
    const Lanes panned = broadcast(pan);
    forStepRuns(
        length, steps,
        [&](int i) SV_SYNTH_INLINE_LAMBDA {
            (runs.quick(panned), ...);
            (runs.template filter<Type>(i, settings), ...);
        },
        [&](int i) SV_SYNTH_INLINE_LAMBDA {
            (runs.saws(panned), ...);
            (runs.template filter<Type>(i, settings), ...);
        });
}

template <int Type>
SV_SYNTH_INLINE void pannedSawFilterRuns(double* phases, const double* increments, LaneFilter* halves, int groups,
                                         int length, double pan, double q, double k, const Svf& highPass,
                                         uint64_t steps) noexcept
{
    const LaneSettings settings(q, k, highPass);
    SawRun a(phases, increments, halves, 0), b(phases, increments, halves, kVectorLanes),
        c(phases, increments, halves, 2 * kVectorLanes);
    if (groups == 3)
    {
        sawRunsLoop<Type>(length, pan, steps, settings, a, b, c);
    }
    else
    {
        SawRun d(phases, increments, halves, 3 * kVectorLanes);
        sawRunsLoop<Type>(length, pan, steps, settings, a, b, c, d);
        d.store(phases, 3 * kVectorLanes);
    }
    a.store(phases, 0);
    b.store(phases, kVectorLanes);
    c.store(phases, 2 * kVectorLanes);
}

#if SV_DISPATCH_AVX512
// pannedSawFilterBoth with all eight lanes in one vector: pannedSawFilterLow's loop for eight lanes
// (without its side levels), built for AVX-512 as the eight-lane sawsOfGroup it inlines must be.
template <int Type>
SV_AVX512 [[gnu::always_inline]] inline void pannedSawFilterWide(double* phases, const double* increments,
                                                                 LaneFilter& f, int length, double pan, double q,
                                                                 double k, const Svf& highPass) noexcept
{
    const Lanes8 one = broadcastOf<Lanes8>(1.0);
    const Lanes8 inc = dsp::loadLanes<Lanes8>(increments);
    const Lanes8 upper = one - inc;
    Lanes8 phase = dsp::loadLanes<Lanes8>(phases);
    LaneGroupOf<Lanes8> all;
    all.load(f, 0);
    const LaneSettingsOf<Lanes8> settings(q, k, highPass);
    for (int i = 0; i < length; ++i)
    {
        const Lanes8 t = phase;
        Lanes8 x;
        sawsOfGroup(x, t, inc, upper, increments, pan);
        const Lanes8 next = t + inc;
        phase = next >= one ? next - one : next;
        dsp::storeLanes(f.x[i], all.sample<Type>(x, settings));
    }
    dsp::storeLanes(phases, phase);
    all.store(f, 0);
}

// The same for nine to sixteen voices, two vectors of eight lanes (one in each half of the
// lanes), each sample's saws of both first.
template <int Type>
SV_AVX512 [[gnu::always_inline]] inline void pannedSawFilterWideTwo(double* phases, const double* increments,
                                                                    LaneFilter* halves, int length, double pan,
                                                                    double q, double k, const Svf& highPass) noexcept
{
    constexpr int width = kFilterLanes;
    const Lanes8 one = broadcastOf<Lanes8>(1.0);
    const Lanes8 inc0 = dsp::loadLanes<Lanes8>(increments), inc1 = dsp::loadLanes<Lanes8>(increments + width);
    const Lanes8 upper0 = one - inc0, upper1 = one - inc1;
    Lanes8 phase0 = dsp::loadLanes<Lanes8>(phases), phase1 = dsp::loadLanes<Lanes8>(phases + width);
    LaneGroupOf<Lanes8> low, high;
    low.load(halves[0], 0);
    high.load(halves[1], 0);
    const LaneSettingsOf<Lanes8> settings(q, k, highPass);
    for (int i = 0; i < length; ++i)
    {
        const Lanes8 t0 = phase0, t1 = phase1;
        Lanes8 x0, x1;
        sawsOfGroup(x0, t0, inc0, upper0, increments, pan);
        sawsOfGroup(x1, t1, inc1, upper1, increments + width, pan);
        const Lanes8 next0 = t0 + inc0, next1 = t1 + inc1;
        phase0 = next0 >= one ? next0 - one : next0;
        phase1 = next1 >= one ? next1 - one : next1;
        dsp::storeLanes(halves[0].x[i], low.sample<Type>(x0, settings));
        dsp::storeLanes(halves[1].x[i], high.sample<Type>(x1, settings));
    }
    dsp::storeLanes(phases, phase0);
    dsp::storeLanes(phases + width, phase1);
    low.store(halves[0], 0);
    high.store(halves[1], 0);
}

// One vector of eight lanes (`groups` 1) in halves[0], or two in both halves.
SV_AVX512 [[gnu::noinline]] void runPannedSawFilterWide(double* phases, const double* increments, LaneFilter* halves,
                                                         int type, int groups, int length, double pan, double q,
                                                         double k, const Svf& highPass) noexcept
{
    if (groups == 1)
        switch (type)
        {
            case 0: pannedSawFilterWide<0>(phases, increments, halves[0], length, pan, q, k, highPass); break;
            case 1: pannedSawFilterWide<1>(phases, increments, halves[0], length, pan, q, k, highPass); break;
            case 3: pannedSawFilterWide<3>(phases, increments, halves[0], length, pan, q, k, highPass); break;
            case 4: pannedSawFilterWide<4>(phases, increments, halves[0], length, pan, q, k, highPass); break;
            default: pannedSawFilterWide<5>(phases, increments, halves[0], length, pan, q, k, highPass); break;
        }
    else
        switch (type)
        {
            case 0: pannedSawFilterWideTwo<0>(phases, increments, halves, length, pan, q, k, highPass); break;
            case 1: pannedSawFilterWideTwo<1>(phases, increments, halves, length, pan, q, k, highPass); break;
            case 3: pannedSawFilterWideTwo<3>(phases, increments, halves, length, pan, q, k, highPass); break;
            case 4: pannedSawFilterWideTwo<4>(phases, increments, halves, length, pan, q, k, highPass); break;
            default: pannedSawFilterWideTwo<5>(phases, increments, halves, length, pan, q, k, highPass); break;
        }
}
#endif

const bool kAvx512Lanes = dsp::avx512Vectors();

// Two vectors of four lanes in halves[0] (five to eight voices).
SV_DISPATCH void runPannedSawFilterBoth(double* phases, const double* increments, LaneFilter& f, int type, int length,
                                        double pan, double q, double k, const Svf& highPass, uint64_t steps) noexcept
{
    switch (type)
    {
        case 0: pannedSawFilterBoth<0>(phases, increments, f, length, pan, q, k, highPass, steps); break;
        case 1: pannedSawFilterBoth<1>(phases, increments, f, length, pan, q, k, highPass, steps); break;
        case 3: pannedSawFilterBoth<3>(phases, increments, f, length, pan, q, k, highPass, steps); break;
        case 4: pannedSawFilterBoth<4>(phases, increments, f, length, pan, q, k, highPass, steps); break;
        default: pannedSawFilterBoth<5>(phases, increments, f, length, pan, q, k, highPass, steps); break;
    }
}

// Three or four (`groups`) vectors of four lanes over both halves (nine to sixteen voices).
SV_DISPATCH void runPannedSawFilterRuns(double* phases, const double* increments, LaneFilter* halves, int type,
                                        int groups, int length, double pan, double q, double k,
                                        const Svf& highPass, uint64_t steps) noexcept
{
    switch (type)
    {
        case 0: pannedSawFilterRuns<0>(phases, increments, halves, groups, length, pan, q, k, highPass, steps); break;
        case 1: pannedSawFilterRuns<1>(phases, increments, halves, groups, length, pan, q, k, highPass, steps); break;
        case 3: pannedSawFilterRuns<3>(phases, increments, halves, groups, length, pan, q, k, highPass, steps); break;
        case 4: pannedSawFilterRuns<4>(phases, increments, halves, groups, length, pan, q, k, highPass, steps); break;
        default: pannedSawFilterRuns<5>(phases, increments, halves, groups, length, pan, q, k, highPass, steps); break;
    }
}

// The panned saws of up to four voices (the first vector of lanes) through filter type `type`
// (any but the ladder, 2): the saws and what runLaneFilter makes of them, in one loop.
SV_DISPATCH bool runPannedSawFilter(double* phases, const double* increments, LaneFilter& f, int type, int length,
                                    double pan, double q, double k, const Svf& highPass, double* levels,
                                    const double* factors, uint64_t steps) noexcept
{
    switch (type)
    {
        case 0: return pannedSawFilterLow<0>(phases, increments, f, length, pan, q, k, highPass, levels, factors, steps);
        case 1: return pannedSawFilterLow<1>(phases, increments, f, length, pan, q, k, highPass, levels, factors, steps);
        case 3: return pannedSawFilterLow<3>(phases, increments, f, length, pan, q, k, highPass, levels, factors, steps);
        case 4: return pannedSawFilterLow<4>(phases, increments, f, length, pan, q, k, highPass, levels, factors, steps);
        default: return pannedSawFilterLow<5>(phases, increments, f, length, pan, q, k, highPass, levels, factors, steps);
    }
}

// One voice of the default saw alone: its saw, filter and mix in one loop of doubles, each value
// made by the operations its lane has in pannedSawFilterLow and in mixMirroredVoices, with no
// vector of four lanes to fill, transpose and take apart around a chunk. `chunks` stretches of
// `length` samples in a row (more than one only of whole chunks), each with the step samples of
// its own start. The filter's memories s0…s3 in `memory` (read and written back), its stages'
// coefficients in `coefficients` (a1, a2, a3 of the flat stage, then of the main one); sample i
// mixed at levels[i] · gain, or with Held at the one level whose product with the voice's gain is
// `gain`. The two side levels in sideLevels decay by their sideFactors every sample (plain
// products; answers whether one ended between 0 and the flush level, as anyUnderFlush).
struct LoneSaw
{
    double* phase;
    double increment;
    double* memory;
    const double* coefficients;
    double pan, q, k, bandGain;
    const Svf* highPass;
    const double* levels;
    double gain;
    double* sideLevels;
    const double* sideFactors;
};

using Lanes2 = double __attribute__((vector_size(2 * sizeof(double))));
using LaneMask2 = long long __attribute__((vector_size(2 * sizeof(long long))));

// The lone voice's saw over `chunks` stretches of `length` samples (each with the step samples of
// its start), sample g of them handed to sink(g, x).
template <typename Sink>
SV_SYNTH_INLINE void loneSaws(double& phase, double inc, double pan, int length, int chunks, Sink&& sink) noexcept
{
    const double upper = 1.0 - inc;
    for (int c = 0; c < chunks; ++c)
    {
        const int at = c * length;
        forStepRuns(
            length, stepSamples(phase, inc),
            [&](int i) SV_SYNTH_INLINE_LAMBDA {
                const double t = phase;
                phase = t + inc;
                sink(at + i, pan * (2.0 * t - 1.0));
            },
            [&](int i) SV_SYNTH_INLINE_LAMBDA {
                const double t = phase;
                const double x = 0.0 + pan * (t < inc || t > upper ? saw(t, inc) : 2.0 * t - 1.0);
                const double next = t + inc;
                phase = next >= 1.0 ? next - 1.0 : next;
                sink(at + i, x);
            });
    }
}

template <int Type, bool Held>
SV_SYNTH_INLINE bool loneSawLoop(const LoneSaw& in, float* __restrict left, float* __restrict right, int length,
                                 int chunks) noexcept
{
    const double* memory = in.memory;
    const double* coefficients = in.coefficients;
    const double bandGain = in.bandGain, gain = in.gain;
    const double* levels = in.levels;
    double phase = *in.phase;
    Lanes2 side = {in.sideLevels[0], in.sideLevels[1]};
    const Lanes2 sideFactor = {in.sideFactors[0], in.sideFactors[1]};
    const auto mix = [&](int g, double y) SV_SYNTH_INLINE_LAMBDA {
        if constexpr (Type == 4)
            y = saturate(bandGain * y);
        float mixed;
        if constexpr (Held)
            mixed = static_cast<float>(y * gain);
        else
            mixed = static_cast<float>(y * (levels[g] * gain));
        left[g] += mixed;
        right[g] += mixed;
    };
    if constexpr (Type == 1)
    {
        // The two stages side by side in one vector of two lanes, the flat stage on sample g in
        // lane 0 and the main stage on sample g − 1 in lane 1 (its input q times the flat
        // stage's low-pass of that sample): lane by lane each stage's own operations, half the
        // instructions. The first sample runs the flat stage alone, the last the main one.
        LaneSvfOf<Lanes2> stages {Lanes2 {coefficients[0], coefficients[3]}, Lanes2 {coefficients[1], coefficients[4]},
                                  Lanes2 {coefficients[2], coefficients[5]}};
        Lanes2 s0 = {memory[0], memory[2]}, s1 = {memory[1], memory[3]};
        const double q = in.q;
        double pending = 0.0; // q times the flat stage's low-pass of the sample before
        const auto tick = [&](const Lanes2& u) SV_SYNTH_INLINE_LAMBDA {
            Lanes2 band, low;
            stages.tick(u, s0, s1, band, low);
            return low;
        };
        loneSaws(phase, in.increment, in.pan, length, chunks, [&](int g, double x) SV_SYNTH_INLINE_LAMBDA {
            if (g == 0)
            {
                const double keep0 = s0[1], keep1 = s1[1];
                const Lanes2 low = tick(Lanes2 {x, 0.0});
                s0[1] = keep0;
                s1[1] = keep1;
                pending = q * low[0];
            }
            else
            {
                const Lanes2 low = tick(Lanes2 {x, pending});
                pending = q * low[0];
                mix(g - 1, low[1]);
            }
            side *= sideFactor;
        });
        const double keep0 = s0[0], keep1 = s1[0];
        const Lanes2 low = tick(Lanes2 {0.0, pending});
        s0[0] = keep0;
        s1[0] = keep1;
        mix(length * chunks - 1, low[1]);
        in.memory[0] = s0[0];
        in.memory[1] = s1[0];
        in.memory[2] = s0[1];
        in.memory[3] = s1[1];
    }
    else
    {
        LaneGroupOf<double> filter;
        filter.s0 = memory[0];
        filter.s1 = memory[1];
        filter.s2 = memory[2];
        filter.s3 = memory[3];
        filter.flat = {coefficients[0], coefficients[1], coefficients[2]};
        filter.main = {coefficients[3], coefficients[4], coefficients[5]};
        const LaneSettingsOf<double> settings(in.q, in.k, *in.highPass);
        loneSaws(phase, in.increment, in.pan, length, chunks, [&](int g, double x) SV_SYNTH_INLINE_LAMBDA {
            mix(g, filter.sample<Type>(x, settings));
            side *= sideFactor;
        });
        in.memory[0] = filter.s0;
        in.memory[1] = filter.s1;
        in.memory[2] = filter.s2;
        in.memory[3] = filter.s3;
    }
    *in.phase = phase;
    in.sideLevels[0] = side[0];
    in.sideLevels[1] = side[1];
    const LaneMask2 under = (side < Lanes2 {kFlushLevel, kFlushLevel}) & (side != Lanes2 {0.0, 0.0});
    return (under[0] | under[1]) != 0;
}

template <int Type>
SV_SYNTH_INLINE bool loneSawLoops(const LoneSaw& in, bool held, float* left, float* right, int length,
                                  int chunks) noexcept
{
    return held ? loneSawLoop<Type, true>(in, left, right, length, chunks)
                : loneSawLoop<Type, false>(in, left, right, length, chunks);
}

// GCC's straight-line vectorizer would pack the filter's four memories into one vector, which
// puts a shuffle in and out of it on every sample's chain of dependent steps.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("no-tree-slp-vectorize")]]
#endif
SV_DISPATCH bool runLoneSaw(const LoneSaw& in, int type, bool held, float* left, float* right, int length,
                            int chunks) noexcept
{
    switch (type)
    {
        case 0: return loneSawLoops<0>(in, held, left, right, length, chunks);
        case 1: return loneSawLoops<1>(in, held, left, right, length, chunks);
        case 3: return loneSawLoops<3>(in, held, left, right, length, chunks);
        case 4: return loneSawLoops<4>(in, held, left, right, length, chunks);
        default: return loneSawLoops<5>(in, held, left, right, length, chunks);
    }
}

// `groups` vectors of decaying envelope levels stepped `length` times, lane by lane what a decay
// does in advanceEnvelope: the level times its factor, and a level under the flush level is 0.
// Up to four vectors step together so their chains of products overlap.
constexpr int kDecayGroups = 4;

template <int Count>
SV_SYNTH_INLINE void decayGroup(double* levels, const double* factors, int length) noexcept
{
    const Lanes flush = broadcast(kFlushLevel);
    Lanes factor[Count], level[Count];
    for (int j = 0; j < Count; ++j)
    {
        factor[j] = loadLanes(factors + j * kVectorLanes);
        level[j] = loadLanes(levels + j * kVectorLanes);
    }
    // First the plain products: factors are at most 1 and levels not negative, so the levels
    // never rise, and unless a lane ends between 0 and the flush level none passed under it on
    // the way, and the flushing below would have changed nothing. Each step then waits for a
    // product alone.
    Lanes plain[Count];
    for (int j = 0; j < Count; ++j)
        plain[j] = level[j];
    for (int i = 0; i < length; ++i)
        for (int j = 0; j < Count; ++j)
            plain[j] *= factor[j];
    LaneMask under {};
    for (int j = 0; j < Count; ++j)
        under |= (plain[j] < flush) & (plain[j] != broadcast(0.0));
    bool flushed = false;
    for (int l = 0; l < kVectorLanes; ++l)
        flushed |= under[l] != 0;
    if (!flushed)
    {
        for (int j = 0; j < Count; ++j)
            storeLanes(levels + j * kVectorLanes, plain[j]);
        return;
    }
    for (int i = 0; i < length; ++i)
        for (int j = 0; j < Count; ++j)
        {
            level[j] *= factor[j];
            level[j] = (Lanes)((LaneMask)level[j] & ~(level[j] < flush));
        }
    for (int j = 0; j < Count; ++j)
        storeLanes(levels + j * kVectorLanes, level[j]);
}

SV_SYNTH_INLINE void decayLanes(double* levels, const double* factors, int groups, int length) noexcept
{
    int g = 0;
    for (; g + kDecayGroups <= groups; g += kDecayGroups)
        decayGroup<kDecayGroups>(levels + g * kVectorLanes, factors + g * kVectorLanes, length);
    switch (groups - g)
    {
        case 1: decayGroup<1>(levels + g * kVectorLanes, factors + g * kVectorLanes, length); break;
        case 2: decayGroup<2>(levels + g * kVectorLanes, factors + g * kVectorLanes, length); break;
        case 3: decayGroup<3>(levels + g * kVectorLanes, factors + g * kVectorLanes, length); break;
        default: break;
    }
}

SV_DISPATCH void runDecayLanes(double* levels, const double* factors, int groups, int length) noexcept
{
    decayLanes(levels, factors, groups, length);
}

// A controller value limited to 0…1; NaN counts as 0.
double unit(float x) noexcept { return x > 0.0f ? std::min(static_cast<double>(x), 1.0) : 0.0; }

double clampCutoffHz(double hz, double sampleRate) noexcept
{
    return std::min(std::max(hz, 15.0), 0.45 * sampleRate);
}
} // namespace

double attackSeconds(double value) noexcept
{
    if (!(value >= 0.0))
        return 0.0005;
    return 0.0005 * std::pow(std::min(value, 127.0) / 40.2 + 1.0, 8.0);
}

double decaySeconds(double value) noexcept
{
    const double c = value >= 0.0 ? std::min(value, 127.0) : 0.0;
    if (c >= 127.0)
        return std::numeric_limits<double>::infinity();
    return 0.003 * std::pow(c / 54.1 + 1.0, 7.958);
}

double releaseSeconds(double value) noexcept
{
    if (!(value >= 0.0))
        return 0.003;
    return 0.003 * std::pow(std::min(value, 127.0) / 54.1 + 1.0, 7.958);
}

double lfoRateHz(double value) noexcept
{
    if (!(value >= 0.0))
        return 0.02846;
    return 0.02846 * std::exp2(std::min(value, 127.0) / 8.966);
}

double glideSeconds(double value) noexcept
{
    if (!(value > 0.0))
        return 0.0;
    const double x = std::min(value, 127.0) / 127.0;
    return 0.75 * x * x;
}

double cutoffSemitones(double value) noexcept
{
    const double v = value >= 0.0 ? std::min(value, 127.0) : 0.0;
    if (v >= 127.0)
        return 106.0;
    if (v > 117.0)
        return (v - 117.0) * 1.7 + 65.0;
    return v - 52.0;
}

double cutoffHz(double value) noexcept { return kCutoffBaseHz * std::exp2(cutoffSemitones(value) / 12.0); }

double depthCurveSemitones(double amount) noexcept
{
    const double a = amount >= 0.0 ? std::min(amount, 127.0) : 0.0;
    if (a <= 20.0)
        return 0.5 * std::pow(a / 20.0, 2.5);
    constexpr int count = static_cast<int>(std::size(kDepthPoints));
    for (int i = 1; i < count; ++i)
    {
        if (a <= kDepthPoints[i][0])
        {
            const double x0 = kDepthPoints[i - 1][0], y0 = kDepthPoints[i - 1][1];
            const double x1 = kDepthPoints[i][0], y1 = kDepthPoints[i][1];
            return y0 + (y1 - y0) * (a - x0) / (x1 - x0);
        }
    }
    return kDepthPoints[count - 1][1];
}

// Settings derived once per render call from the clamped patch.
struct SynthEngine::Block
{
    SynthParams p;
    int copies = 1;
    double gainNorm = 1.0;      // 1 / √copies
    double copyRatio[4] {};     // frequency ratio of each unison copy
    double panLeft[4] {};
    double panRight[4] {};
    double pitchShift = 0.0;    // coarse, fine, octave and tune in semitones
    double lfoHz = 0.0;
    double lfoChunkStep = 0.0;  // the LFO's phase step over one control chunk
    double lfoPitchDepth = 0.0; // semitones at full LFO swing
    double vibHz = 0.0;
    double vibDepth = 0.0;      // semitones
    double vibFactor = 0.0;     // modes 1, 3, 4; mode 2 is per voice
    bool glideOn = false;
    double glideTime = 0.0;     // seconds
    double chunkSeconds = 0.0;  // one control chunk's length in seconds
    // How much of the distance to the target the glide leaves after `samples` (0: no glide).
    double glideFactor(int samples, double sampleRate) const noexcept
    {
        return glideOn ? std::exp(-samples / (glideTime * sampleRate)) : 0.0;
    }
    double cutoffBase = 0.0;    // semitones above 277.1826 Hz
    double trackAmount = 0.0;
    // Filter constants that do not move with the voice.
    double k = 2.0;             // damping from the resonance
    double q = 1.0;             // input gain of the state-variable types
    double bandGain = 1.0;      // "BP": gain into its saturation
    double ladderK = 0.0;       // "LPM" feedback
    double driveGain = 1.0;     // 0 = no drive
    double driveNorm = 1.0;
    Svf highPass;               // "LP+HP" high-pass stage
    // Oscillator constants.
    double fmRatio = 1.0;
    double waveMix = 0.0;
    double control = 0.0;       // the shape control setting 0…1, before modulation
    // No glide, vibrato, LFO or envelope amount moves a voice's control values: within one render
    // call they stay as its first chunk made them, and only the voices' time moves on.
    bool steadyControl = false;
};

struct SynthEngine::OscInput
{
    double inc[4] {};      // per copy: phase increment, at most 0.49
    double control = 0.0;  // 0…1
    double sampleStep = 0.0;
};

void SynthEngine::prepare(double newSampleRate) noexcept
{
    sampleRate = (newSampleRate > 0.0 && std::isfinite(newSampleRate)) ? newSampleRate : 48000.0;
    sustain = false;
    held.fill(false);
    noteCount = 0;
    for (Voice& v : voices)
        v.active = false;
    for (Voice& t : tails)
        t.active = false;
    chunkPosition = 0;
}

void SynthEngine::setSample(const nsmp::SampleSound* newSample) noexcept
{
    for (Voice& v : voices)
    {
        if (v.active && v.sampleStroke != nullptr)
            v.active = false;
        v.sampleStroke = nullptr;
    }
    for (Voice& t : tails)
    {
        if (t.active && t.sampleStroke != nullptr)
            t.active = false;
        t.sampleStroke = nullptr;
    }
    sample = newSample;
}

int SynthEngine::activeVoiceCount() const noexcept
{
    int count = 0;
    for (const Voice& v : voices)
        count += v.active ? 1 : 0;
    return count;
}

bool SynthEngine::isSounding() const noexcept
{
    for (const Voice& v : voices)
        if (v.active)
            return true;
    for (const Voice& t : tails)
        if (t.active)
            return true;
    return false;
}

SynthEngine::Voice& SynthEngine::allocate() noexcept
{
    for (Voice& v : voices)
        if (!v.active)
            return v;
    Voice* oldestReleased = nullptr;
    Voice* oldest = &voices[0];
    for (Voice& v : voices)
    {
        if (v.released && (oldestReleased == nullptr || v.stamp < oldestReleased->stamp))
            oldestReleased = &v;
        if (v.stamp < oldest->stamp)
            oldest = &v;
    }
    return oldestReleased != nullptr ? *oldestReleased : *oldest;
}

namespace
{
void startEnvelope(SynthEngine::Envelope& e, float attack, float decay, double sampleRate) noexcept
{
    const double attackTime = attackSeconds(attack);
    e.state = 1;
    e.attackStep = 1.0 / std::max(attackTime * sampleRate, 1.0);
    const double decayTime = decaySeconds(decay);
    e.decayFactor = std::isinf(decayTime) ? 1.0 : fallFactor(decayTime, sampleRate);
    if (attackTime <= 0.0006)
        e.level = std::max(e.level, 0.999);
}

// A stroke the sample oscillator can read safely, or null.
const nsmp::SampleSound::Stroke* playableStroke(const nsmp::SampleSound& sound, int index) noexcept
{
    if (index < 0 || static_cast<size_t>(index) >= sound.strokes.size())
        return nullptr;
    const auto& s = sound.strokes[static_cast<size_t>(index)];
    if (s.frames <= 0 || s.channels <= 0
        || s.data.size() < static_cast<size_t>(s.frames) * static_cast<size_t>(s.channels)
        || !(s.sampleRate >= 1.0 && s.sampleRate <= 1.0e7))
        return nullptr;
    return &s;
}
} // namespace

void SynthEngine::startVoice(Voice& v, int key, int velocity, bool retrigger, const SynthParams& p) noexcept
{
    const bool wasActive = v.active;
    v.key = key;
    v.velocity = velocity;
    v.target = key;
    v.released = false;
    v.sustained = false;
    if (wasActive && !retrigger)
        return; // legato: envelopes, phases and pitch carry on

    if (!(glideSeconds(p.glide) > 0.0 && wasActive))
        v.pitch = key;

    if (!wasActive)
    {
        for (int i = 0; i < 8; ++i)
            v.phases[i] = static_cast<double>((v.stamp * 7919u + static_cast<uint64_t>(i) * 104729u) % 1000u) / 1000.0;
        std::fill(std::begin(v.subPhases), std::end(v.subPhases), 0.0);
        std::fill(std::begin(v.pink), std::end(v.pink), 0.0);
        v.red = 0.0;
        std::fill(std::begin(v.filterMemory), std::end(v.filterMemory), 0.0);
        v.random = (static_cast<uint32_t>(serial) + static_cast<uint32_t>(key) * 2654435761u) ^ 2654435769u;
        if (v.random == 0) // xorshift would stay at 0 for ever: silent noise
            v.random = 2654435769u;
    }

    startEnvelope(v.ampEnv, p.ampA, p.ampD, sampleRate);
    startEnvelope(v.filterEnv, p.fEnvA, p.fEnvD, sampleRate);
    startEnvelope(v.oscEnv, p.oscEnvA, p.oscEnvD, sampleRate);

    v.time = 0.0;
    v.chunkReady = false;
    v.sampleStroke = nullptr;
    if (p.source == 4 && sample != nullptr)
    {
        const nsmp::SampleSound::Zone* found = nullptr;
        for (const auto& z : sample->zones)
        {
            if (key >= z.lowKey && key <= z.highKey && velocity >= z.velLow && velocity <= z.velHigh)
            {
                found = &z;
                break;
            }
        }
        if (found == nullptr)
        {
            for (const auto& z : sample->zones)
            {
                if (key >= z.lowKey && key <= z.highKey)
                {
                    found = &z;
                    break;
                }
            }
        }
        if (found != nullptr)
        {
            v.sampleStroke = playableStroke(*sample, found->stroke);
            v.sampleRoot = std::min(std::max(found->rootKey, -128), 255);
            v.samplePosition = 0.0;
        }
    }

    v.active = true;
    v.stamp = ++serial;
}

void SynthEngine::noteOn(int key, int velocity) noexcept
{
    if (key < 0 || key > 127 || velocity <= 0)
        return;
    velocity = std::min(velocity, 127);
    const SynthParams p = clamped(params);
    const bool glideOn = glideSeconds(p.glide) > 0.0;
    held[static_cast<size_t>(key)] = true;

    if (p.mono)
    {
        if (noteCount < 128)
            noteStack[static_cast<size_t>(noteCount++)] = key;
        for (int i = 1; i < kVoiceCount; ++i)
            voices[static_cast<size_t>(i)].active = false;
        Voice& v = voices[0];
        const bool noteHeld = v.active && !v.released;
        startVoice(v, key, velocity, !(noteHeld && p.legato), p);
        if (!(glideOn && noteHeld))
            v.pitch = key;
        return;
    }

    for (Voice& v : voices)
    {
        if (v.active && v.key == key)
        {
            startVoice(v, key, velocity, true, p);
            return;
        }
    }
    const Voice* newest = nullptr;
    for (const Voice& v : voices)
        if (v.active && (newest == nullptr || v.stamp > newest->stamp))
            newest = &v;
    const bool hasSource = newest != nullptr;
    const double sourcePitch = hasSource ? newest->pitch : 0.0;

    Voice& v = allocate();
    if (v.active)
    {
        // The note it played fades out among the tails.
        Voice* tail = &tailSlot(tails, [](const Voice& t) { return !t.active; },
                                [](const Voice& t) { return t.stamp; });
        *tail = v;
        tail->tailGain = 1.0f;
        tail->tailStep = static_cast<float>(1.0 / std::max(1.0, kTailSeconds * sampleRate));
    }
    v.active = false;
    startVoice(v, key, velocity, true, p);
    if (glideOn && hasSource)
        v.pitch = sourcePitch;
}

void SynthEngine::noteOff(int key) noexcept
{
    if (key < 0 || key > 127)
        return;
    held[static_cast<size_t>(key)] = false;
    const SynthParams p = clamped(params);

    if (!p.mono)
    {
        for (Voice& v : voices)
        {
            if (v.active && !v.released && v.key == key)
            {
                if (sustain)
                    v.sustained = true;
                else
                    releaseVoice(v);
            }
        }
        return;
    }

    int kept = 0;
    for (int i = 0; i < noteCount; ++i)
        if (noteStack[static_cast<size_t>(i)] != key)
            noteStack[static_cast<size_t>(kept++)] = noteStack[static_cast<size_t>(i)];
    noteCount = kept;

    Voice& v = voices[0];
    if (v.key != key)
        return;
    if (noteCount > 0)
        startVoice(v, noteStack[static_cast<size_t>(noteCount - 1)], v.velocity, !p.legato, p);
    else if (sustain)
    {
        if (v.active && !v.released)
            v.sustained = true;
    }
    else
        releaseVoice(v);
}

void SynthEngine::releaseVoice(Voice& v) noexcept
{
    if (!v.active || v.released)
        return;
    const SynthParams p = clamped(params);
    v.released = true;
    const auto release = [this](Envelope& e, float value) {
        if (e.state != 0)
        {
            e.state = 3;
            e.releaseFactor = fallFactor(releaseSeconds(value), sampleRate);
        }
    };
    release(v.ampEnv, p.ampR);
    release(v.filterEnv, p.fEnvR);
    release(v.oscEnv, p.oscEnvR);
}

void SynthEngine::setSustain(bool down) noexcept
{
    sustain = down;
    if (down)
        return;
    for (Voice& v : voices)
    {
        if (v.sustained && !held[static_cast<size_t>(v.key)])
        {
            v.sustained = false;
            releaseVoice(v);
        }
    }
}

void SynthEngine::allNotesOff(bool force) noexcept
{
    sustain = false;
    held.fill(false);
    noteCount = 0;
    if (force)
        for (Voice& t : tails)
            t.active = false;
    for (Voice& v : voices)
    {
        if (force)
            v.active = false;
        else
            releaseVoice(v);
    }
}

// The settings of one render call from the clamped patch, the wheel and the pressure.
void SynthEngine::makeBlock(Block& b) const noexcept
{
    b.p = clamped(params);
    const SynthParams& p = b.p;
    const bool singleCopySource = p.source == 4 || (p.source == 0 && p.category > 4);
    b.copies = singleCopySource ? 1 : p.unison + 1;
    b.gainNorm = 1.0 / std::sqrt(static_cast<double>(b.copies));
    for (int k = 0; k < b.copies; ++k)
    {
        b.copyRatio[k] = std::exp2(unisonCents[b.copies - 1][k] / 1200.0);
        if (b.copies == 1)
        {
            b.panLeft[k] = b.panRight[k] = kSinglePan;
        }
        else
        {
            const double a = static_cast<double>(k) / (b.copies - 1);
            b.panLeft[k] = std::sqrt(1.0 - 0.6 * a);
            b.panRight[k] = std::sqrt(0.4 + 0.6 * a);
        }
    }
    b.pitchShift = p.coarse + p.fine / 100.0 + 12.0 * p.octave + p.tune / 100.0;
    b.lfoHz = lfoRateHz(p.lfoRate);
    b.lfoChunkStep = kChunkSamples * b.lfoHz / sampleRate;
    b.lfoPitchDepth = depthCurveSemitones(p.lfoAmt);
    b.vibHz = p.vibRate * 6.0 / 127.0 + 2.0;
    b.vibDepth = p.vibAmt / 50.0 * 0.5;
    b.vibFactor = p.vibMode == 1 ? 1.0 : p.vibMode == 3 ? unit(modWheel) : p.vibMode == 4 ? unit(aftertouch) : 0.0;
    const double glideTime = glideSeconds(p.glide);
    b.glideOn = glideTime > 0.0;
    b.cutoffBase = cutoffSemitones(p.cutoff);
    b.trackAmount = p.track / 3.0;

    const double r = std::round(p.reso); // halves away from zero
    const double openness = 1.0 - r / 128.0;
    b.k = 2.0 * openness * openness;
    b.q = std::max(std::pow(std::min(b.k, 2.0) * 0.5, 0.25), 0.3);
    b.bandGain = std::max(b.k, 0.5);
    b.ladderK = 2.0 * (2.0 - b.k);
    if (p.drive >= 1)
    {
        b.driveGain = 1.2 * p.drive + 1.0;
        b.driveNorm = 1.2 / std::tanh(b.driveGain);
    }
    else
    {
        b.driveGain = 0.0;
    }
    const double highPassHz = p.reso >= 127.0 ? 126434.11 : cutoffHz(p.reso);
    b.highPass.set(std::tan(kPi * clampCutoffHz(highPassHz, sampleRate) / sampleRate), kSqrt2);

    b.fmRatio = p.source == 1 ? (p.wave < 1 ? 0.5 : std::min(p.wave, 24)) : std::exp2((p.wave - 12) / 12.0);
    b.waveMix = (p.wave % 7) / 7.0;
    b.control = p.oscCtrl / 127.0;
    b.glideTime = glideTime;
    b.chunkSeconds = kChunkSamples / sampleRate;
    b.steadyControl = !b.glideOn && p.vibMode == 0 && p.lfoTarget == 0 && p.oscEnvAmt == 0.0f && p.fEnvAmt == 0.0f;
}

void SynthEngine::render(float* left, float* right, int n) noexcept
{
    if (left == nullptr || right == nullptr || n <= 0)
        return;

    Block b;
    makeBlock(b);
    renderedCount = 0;
    for (Voice& v : voices)
        if (v.active)
            rendered[static_cast<size_t>(renderedCount++)] = &v;
    renderedVoices = renderedCount;
    for (Voice& t : tails)
        if (t.active)
            rendered[static_cast<size_t>(renderedCount++)] = &t;
    if (renderedCount == 0)
    {
        // No voice or tail sounds, and none starts inside a render: only the LFO and the chunk
        // grid move on, as the loop below would move them.
        for (int start = 0; start < n;)
        {
            if (chunkPosition == 0)
                moveLfo(b);
            const int length = std::min(kChunkSamples - chunkPosition, n - start);
            chunkPosition += length;
            if (chunkPosition == kChunkSamples)
                chunkPosition = 0;
            start += length;
        }
        return;
    }
    bool controlMade = false; // a chunk of this call made every voice's control values
    // Under steady controls a voice alone may play whole chunks in one run (renderLoneChunks).
    const bool loneRuns = b.steadyControl && renderedCount == 1 && renderedVoices == 1 && loneSawPatch(b);
    for (int start = 0; start < n;)
    {
        if (chunkPosition == 0)
        {
            // Under steady controls, once this call made the voices' control values, a voice
            // alone plays its whole chunks in one run (from the chunk whose values were just made).
            const bool startHere = !(controlMade && b.steadyControl);
            if (startHere)
            {
                startChunk(b, controlMade);
                controlMade = true;
            }
            if (loneRuns && n - start >= kChunkSamples && loneSawReady())
            {
                start += kChunkSamples
                       * renderLoneChunks(b, left + start, right + start, (n - start) / kChunkSamples, startHere);
                continue;
            }
            if (!startHere)
                startChunk(b, controlMade);
        }
        else
        {
            // Voices started since the chunk began get their values for the rest of it.
            const int rest = kChunkSamples - chunkPosition;
            const double glideFactor = b.glideFactor(rest, sampleRate);
            forEachRendered([&](Voice& v) {
                if (!v.chunkReady)
                    controlStep(v, b, chunkLfo, glideFactor, rest);
            });
        }
        const int length = std::min(kChunkSamples - chunkPosition, n - start);
        renderStretch(b, left + start, right + start, length);
        chunkPosition += length;
        if (chunkPosition == kChunkSamples)
        {
            chunkPosition = 0;
            forEachRendered([&](Voice& v) { endChunk(v, b); });
        }
        start += length;
    }
}

// A new control chunk: the LFO moves on a chunk, every voice makes its chunk's values (the control
// step built into the loop: a call per voice cost a fifth of it).
#if defined(__GNUC__)
[[gnu::flatten]]
#endif
void SynthEngine::startChunk(const Block& b, bool controlMade) noexcept
{
    moveLfo(b);
    if (controlMade && b.steadyControl)
    {
        // What controlStep changes when nothing moves the values it makes (no voice starts
        // inside a render call, so every voice made them in this call already).
        forEachRendered([&](Voice& v) { v.time += b.chunkSeconds; });
        return;
    }
    const double glideFactor = b.glideFactor(kChunkSamples, sampleRate);
    forEachRendered([&](Voice& v) { controlStep(v, b, chunkLfo, glideFactor, kChunkSamples); });
}

// The LFO's value for a new chunk, and its move on over the chunk.
void SynthEngine::moveLfo(const Block& b) noexcept
{
    const SynthParams& p = b.p;
    switch (p.lfoShape)
    {
        case 0: chunkLfo = 1.0 - 4.0 * std::abs(lfoPhase - 0.5); break;
        case 1: chunkLfo = 2.0 * lfoPhase - 1.0; break;
        case 2: chunkLfo = 1.0 - 2.0 * lfoPhase; break;
        case 3: chunkLfo = lfoPhase < 0.5 ? 1.0 : -1.0; break;
        default: chunkLfo = lfoHold; break;
    }
    lfoPhase += b.lfoChunkStep;
    if (lfoPhase >= 1.0)
    {
        lfoPhase -= std::floor(lfoPhase);
        lfoHold = noise(lfoRandom);
    }
}

// At the end of a chunk: a voice whose level has died away, or whose one-shot sample has run
// out, stops. Checked on the chunk grid only, so the split into blocks cannot move the end.
void SynthEngine::endChunk(Voice& v, const Block& b) noexcept
{
    const nsmp::SampleSound::Stroke* stroke = b.p.source == 4 ? v.sampleStroke : nullptr;
    if (v.ampEnv.state == 0 || (v.ampEnv.state == 2 && v.ampEnv.level < kSilentLevel))
        v.active = false;
    else if (stroke != nullptr && !isLooped(*stroke) && v.samplePosition >= stroke->frames)
        v.active = false;
}

namespace
{
// The oscillator's waves, one function per source and analog category. t is the copy's phase
// 0…1 and d its increment; c the shape control 0…1; k the wave within the category. Functions
// that move a phase of their own take it by reference.

// "FM-H", "FM-I": a sine modulator at `ratio` times the note bends a sine carrier.
SV_SYNTH_INLINE double fmWave(double t, double d, double c, double ratio, double& modulator) noexcept
{
    modulator = wrap(modulator + std::min(ratio * d, 0.49));
    return std::sin(6.0 * c * std::sin(kTwoPi * modulator) + kTwoPi * t);
}

// "Wave": a sine with a saw (share w) and the octave sine (share 1 − w) mixed in.
SV_SYNTH_INLINE double waveSourceWave(double t, double d, double w) noexcept
{
    return 0.8 * std::sin(kTwoPi * t) + 0.35 * w * saw(t, d) + 0.15 * (1.0 - w) * std::sin(2.0 * kTwoPi * t);
}

// "Sub Osc": a saw with a square (0), a quarter pulse (1) or a sine (2) an octave below.
SV_SYNTH_INLINE double subOscWave(int k, double t, double d, double c, double& sub) noexcept
{
    const double half = 0.5 * d;
    const double subWave = k == 1 ? pulse(sub, half, 0.25) : k == 0 ? square(sub, half) : std::sin(kTwoPi * sub);
    sub = wrap(sub + half);
    return c * subWave + (1.0 - 0.5 * c) * saw(t, d);
}

// "Sync": a slave at 1…8 times the note, restarted by the master's phase; waves 6…8 fade over
// the master's period or gate on its first half. Moves both phases.
SV_SYNTH_INLINE double syncWave(int k, double d, double c, double& phase, double& slave, uint32_t& random) noexcept
{
    const double t = phase;
    const double e = std::min((7.0 * c + 1.0) * d, 0.49);
    double out;
    if (k <= 5)
        out = pureWave(k, slave, e, random);
    else if (k == 6)
        out = saw(slave, e) * (1.0 - t);
    else if (k == 7)
        out = saw(slave, e) * (t < 0.5 ? 1.0 : 0.0);
    else
        out = square(slave, e) * (1.0 - t);
    slave = wrap(slave + e);
    phase += d;
    if (phase >= 1.0)
    {
        phase -= 1.0;
        slave = 0.0; // hard sync
    }
    return out;
}

// "Shape": triangle to ramp (0), power-curved ramp (1), narrowing pulse (2), half-sine burst
// (3), parabola to saw (4).
SV_SYNTH_INLINE double shapeWave(int k, double t, double d, double c) noexcept
{
    const double power = 3.0 * c + 1.0;
    if (k == 0)
    {
        const double h = 0.5 + 0.49 * c;
        return t < h ? 2.0 * t / h - 1.0 : 1.0 - 2.0 * (t - h) / (1.0 - h);
    }
    if (k == 1)
        return 2.0 * std::pow(t, power) - 1.0;
    if (k == 2)
        return pulse(t, d, 0.5 - 0.47 * c);
    if (k == 3)
    {
        const double w = 1.0 - 0.9 * c;
        return t < w ? 2.0 * std::sin(kPi * t / w) - 1.0 : -1.0;
    }
    const double x = 2.0 * t - 1.0;
    return c * saw(t, d) + (1.0 - c) * (1.0 - 2.0 * x * x);
}

// tanh(3), the saturated shapes' full scale: set when the library loads, so the audio thread
// never meets a function-local static's first-use guard.
const double kTanh3 = std::tanh(3.0);

// "Shape Sine": a sine crossfaded into a saw, square, pulse or their saturated forms, or bent
// by a power curve (3) or folded (4).
SV_SYNTH_INLINE double shapeSineWave(int k, double t, double d, double c) noexcept
{
    const double sine = std::sin(kTwoPi * t);
    double wave = 0.0;
    switch (k)
    {
        case 0: wave = saw(t, d); break;
        case 1: wave = square(t, d); break;
        case 2: wave = pulse(t, d, 0.2); break;
        case 3: return std::sin(kTwoPi * std::pow(t, 3.0 * c + 1.0));
        case 4: return std::sin((4.0 * c + 1.0) * kPi * sine);
        case 5: wave = std::tanh(3.0 * saw(t, d)) / kTanh3; break;
        default: wave = std::tanh(3.0 * square(t, d)) / kTanh3; break;
    }
    return c * wave + (1.0 - c) * sine;
}

// "Multi": two or three saws at the intervals of row k, detuned apart by the control. Copy
// `copy` plays them on phases 3·copy… (the last ones shared past 7).
SV_SYNTH_INLINE double multiWave(int k, int copy, double d, double c, double* phases) noexcept
{
    const int row = std::min(k, 5);
    const int count = counts[row];
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const double detune = (i % 2 == 0) ? -0.3 * c : 0.3 * c;
        const double inc = std::min(std::exp2((intervals[row][i] + detune) / 12.0) * d, 0.49);
        double& ph = phases[std::min(3 * copy + i, 7)];
        sum += saw(ph, inc);
        ph = wrap(ph + inc);
    }
    return sum / std::sqrt(static_cast<double>(count));
}

// "Super": seven saws (squares for 1 and 4, a three-octave sine stack for 2; saturated for 3
// and 4) spread by the control.
SV_SYNTH_INLINE double superWave(int k, double d, double c, double* phases) noexcept
{
    const double width = (0.95 * c + 0.05) * 10.0 / 12.0;
    double sum = 0.0;
    for (int i = 0; i < 7; ++i)
    {
        const double inc = std::min(std::exp2(spread[i] * width) * d, 0.49);
        double& ph = phases[i];
        double x;
        if (k == 1 || k == 4)
            x = square(ph, inc);
        else if (k == 2)
            x = std::sin(kTwoPi * ph) + 0.5 * std::sin(2.0 * kTwoPi * ph) + 0.25 * std::sin(4.0 * kTwoPi * ph);
        else
            x = saw(ph, inc);
        if (k == 3 || k == 4)
            x = std::tanh(1.6 * x);
        sum += x;
        ph = wrap(ph + inc);
    }
    return sum / 2.6;
}

// "Misc": pink noise (0), red noise (1), or a sine phase-modulated at 3.5 times the note (2).
SV_SYNTH_INLINE double miscWave(int k, double t, double d, double c, SynthEngine::Voice& v, double& sub) noexcept
{
    if (k == 0)
    {
        const double n = noise(v.random);
        v.pink[0] = 0.99765 * v.pink[0] + 0.099046 * n;
        v.pink[1] = 0.963 * v.pink[1] + 0.2965164 * n;
        v.pink[2] = 0.57 * v.pink[2] + 1.0526913 * n;
        return (v.pink[0] + v.pink[1] + v.pink[2] + 0.1848 * n) * 0.25;
    }
    if (k == 1)
    {
        v.red = 0.985 * v.red + 0.15 * noise(v.random);
        return v.red;
    }
    sub = wrap(sub + std::min(3.5 * d, 0.49));
    return std::sin((3.0 * c + 1.0) * std::sin(kTwoPi * sub) + kTwoPi * t);
}
} // namespace

// One sample of copy `copy` of the oscillator; advances its phases. For a stereo sample the
// right channel lands in *right.
template <int Source, int Category, int Wave>
SV_SYNTH_INLINE double SynthEngine::oscillator(Voice& v, int copy, const Block& b, const OscInput& in, double* right) noexcept
{
    const int k = Wave >= 0 ? Wave : b.p.wave;
    const double c = in.control;
    const double d = in.inc[copy];
    double& phase = v.phases[copy];
    double& sub = v.subPhases[copy];
    const double t = phase;
    double out = 0.0;
    if constexpr (Source == 1 || Source == 2)
        out = fmWave(t, d, c, b.fmRatio, sub);
    else if constexpr (Source == 3)
        out = waveSourceWave(t, d, b.waveMix);
    else if constexpr (Source == 4)
        return copy == 0 ? sampleOscillator(v, in.sampleStep, right) : 0.0;
    else if constexpr (Category == 0)
        out = pureWave(k, t, d, v.random);
    else if constexpr (Category == 1)
        out = subOscWave(k, t, d, c, sub);
    else if constexpr (Category == 2)
        return syncWave(k, d, c, phase, sub, v.random);
    else if constexpr (Category == 3)
        out = shapeWave(k, t, d, c);
    else if constexpr (Category == 4)
        out = shapeSineWave(k, t, d, c);
    else if constexpr (Category == 5)
        return multiWave(k, copy, d, c, v.phases);
    else if constexpr (Category == 6)
        return superWave(k, d, c, v.phases);
    else
        out = miscWave(k, t, d, c, v, sub);
    phase = wrap(phase + d);
    return out;
}

double SynthEngine::sampleOscillator(Voice& v, double step, double* right) noexcept
{
    const nsmp::SampleSound::Stroke* stroke = v.sampleStroke;
    if (stroke == nullptr)
    {
        if (right != nullptr)
            *right = 0.0;
        return 0.0;
    }
    const auto& s = *stroke;
    const bool looped = isLooped(s);
    const int64_t loopStart = s.loopStart;
    const int64_t loopLength = static_cast<int64_t>(s.loopEnd) - s.loopStart;
    const int channels = s.channels;

    // Index of a frame in the data, or −1 for a frame that reads silence.
    const auto frameIndex = [&](int64_t frame) noexcept -> int64_t {
        if (looped && frame >= s.loopEnd)
            frame = loopStart + (frame - loopStart) % loopLength;
        if (frame < 0 || frame >= s.frames)
            return -1;
        return frame * channels;
    };
    constexpr double scale = 1.0 / 8192.0;

    double left = 0.0, rightValue = 0.0;
    const double position = v.samplePosition;
    if (position >= 0.0 && (looped || position < s.frames))
    {
        const auto i = static_cast<int64_t>(position);
        const double t = position - static_cast<double>(i);
        const int64_t a = frameIndex(i);
        const int64_t b = frameIndex(i + 1);
        const double a0 = a >= 0 ? s.data[static_cast<size_t>(a)] * scale : 0.0;
        const double b0 = b >= 0 ? s.data[static_cast<size_t>(b)] * scale : 0.0;
        left = a0 + (b0 - a0) * t;
        if (channels == 2)
        {
            const double a1 = a >= 0 ? s.data[static_cast<size_t>(a + 1)] * scale : 0.0;
            const double b1 = b >= 0 ? s.data[static_cast<size_t>(b + 1)] * scale : 0.0;
            rightValue = a1 + (b1 - a1) * t;
        }
    }
    double next = position + step;
    // A step longer than the loop would leave a single wrap past the loop's end.
    if (looped && next >= s.loopEnd)
        next = static_cast<double>(loopStart) + std::fmod(next - static_cast<double>(loopStart), static_cast<double>(loopLength));
    v.samplePosition = next;
    if (right != nullptr)
        *right = rightValue;
    return left;
}
// The oscillators of one chunk of a mono or stereo source into the filter's input, with the
// source and analog category (and for the "Pure" waves the wave; −1: read per sample) fixed so
// the per-sample call inlines without their dispatch. The output buffers never overlap the
// voice (restrict), so its phases stay in registers through the loop.
template <int Source, int Category, int Wave>
void SynthEngine::oscillatorChunk(Voice& v, const Block& b, const OscInput& in, bool stereo,
                                  double* __restrict l, double* __restrict r, int length) noexcept
{
    if (stereo)
    {
        for (int i = 0; i < length; ++i)
        {
            r[i] = 0.0;
            l[i] = oscillator<Source, Category, Wave>(v, 0, b, in, &r[i]);
        }
    }
    else if (b.copies == 1)
    {
        const double panLeft = b.panLeft[0], panRight = b.panRight[0];
        for (int i = 0; i < length; ++i)
        {
            const double x = oscillator<Source, Category, Wave>(v, 0, b, in, nullptr);
            l[i] = 0.0 + panLeft * x;
            r[i] = 0.0 + panRight * x;
        }
    }
    else
    {
        const int copies = std::min(b.copies, 4); // never more: bounds for the compiler
        for (int i = 0; i < length; ++i)
        {
            double sumLeft = 0.0, sumRight = 0.0;
            for (int k = 0; k < copies; ++k)
            {
                const double x = oscillator<Source, Category, Wave>(v, k, b, in, nullptr);
                sumLeft += b.panLeft[k] * x;
                sumRight += b.panRight[k] * x;
            }
            l[i] = sumLeft;
            r[i] = sumRight;
        }
    }
}

namespace
{
// Where the oscillator envelope and the LFO go for one chunk of one voice.
struct Modulation
{
    double control = 0.0;     // shape control before clamping
    double pitchOffset = 0.0; // semitones
    double cutoffLfo = 0.0;   // semitones
};

Modulation modulation(const SynthParams& p, const SynthEngine::Voice& v, double velocity, double lfo,
                      double lfoPitchDepth, double control) noexcept
{
    Modulation m;
    m.control = control;
    // With no envelope amount its term is ±0 whatever the (finite, non-negative) level, which
    // adds nothing: the divide is left out.
    const double oscEnvTerm =
        p.oscEnvAmt == 0.0f ? 0.0 : p.oscEnvAmt / 63.0 * v.oscEnv.level * (p.oscEnvVel ? velocity : 1.0);
    if (p.oscEnvPitch)
        m.pitchOffset += 24.0 * oscEnvTerm;
    else
        m.control += oscEnvTerm;
    if (p.lfoTarget == 1)
        m.control += p.lfoAmt * lfo / 127.0 * 0.5;
    else if (p.lfoTarget == 2)
        m.pitchOffset += lfoPitchDepth * lfo;
    else if (p.lfoTarget == 3)
        m.cutoffLfo = p.lfoAmt * lfo / 127.0 * 48.0;
    return m;
}

// Pitch and cutoff mostly stay put from chunk to chunk: the exponential and the tangent are made
// again only when what they are made from changes.
// The key is the pitch in semitones from 440 Hz: the same semitones make the same octaves, so the
// divide into octaves waits until the exponential is made again.
void updateFrequency(SynthEngine::Voice& v, double semitones, double sampleRate) noexcept
{
    if (!(semitones == v.frequencySemitones && sampleRate == v.frequencyRate))
    {
        v.frequency = 440.0 * std::exp2(semitones / 12.0);
        v.baseIncrement = v.frequency / sampleRate;
        v.frequencySemitones = semitones;
        v.frequencyRate = sampleRate;
    }
}

void updateCutoffGain(SynthEngine::Voice& v, double cutoffSt, double sampleRate) noexcept
{
    if (!(cutoffSt == v.cutoffSemitones && sampleRate == v.cutoffRate))
    {
        const double fc = clampCutoffHz(kCutoffBaseHz * std::exp2(cutoffSt / 12.0), sampleRate);
        v.cutoffGain = std::tan(kPi * fc / sampleRate);
        v.cutoffSemitones = cutoffSt;
        v.cutoffRate = sampleRate;
    }
}

// Velocities 0…127 as v / 127, made once: the divide would otherwise wait in every voice's
// control step.
constexpr std::array<double, 128> velocityUnits = [] {
    std::array<double, 128> units {};
    for (int i = 0; i < 128; ++i)
        units[static_cast<size_t>(i)] = i / 127.0;
    return units;
}();

inline double velocityUnit(int velocity) noexcept
{
    return velocity >= 0 && velocity < 128 ? velocityUnits[static_cast<size_t>(velocity)] : velocity / 127.0;
}

// The velocity's level changes only with the note's velocity and the sensitivity setting.
void updateVelocityLevel(SynthEngine::Voice& v, double velocity, int sensitivity) noexcept
{
    if (v.levelVelocity != v.velocity || v.levelSensitivity != sensitivity)
    {
        v.velocityLevel = std::pow(10.0, (1.0 - velocity) * (-12.0 * sensitivity) / 20.0);
        v.levelVelocity = v.velocity;
        v.levelSensitivity = sensitivity;
    }
}
} // namespace

// The voice's control-rate values for the next `length` samples: modulation, glide, pitch,
// cutoff and level.
void SynthEngine::controlStep(Voice& v, const Block& b, double lfo, double glideFactor, int length) noexcept
{
    const SynthParams& p = b.p;
    const double velocity = velocityUnit(v.velocity);
    const Modulation m = modulation(p, v, velocity, lfo, b.lfoPitchDepth, b.control);

    double vibrato = 0.0;
    if (p.vibMode >= 1)
    {
        const double factor = p.vibMode == 2 ? std::min(std::max((v.time - 0.4) / 0.6, 0.0), 1.0) : b.vibFactor;
        vibrato = b.vibDepth * factor * std::sin(kTwoPi * b.vibHz * v.time);
    }
    v.time += length == kChunkSamples ? b.chunkSeconds : length / sampleRate;

    v.pitch = b.glideOn ? v.target + (v.pitch - v.target) * glideFactor : v.target;
    updateFrequency(v, v.pitch + b.pitchShift + m.pitchOffset + vibrato - 69.0, sampleRate);
    // With no envelope amount its term is +0 whatever the (finite, non-negative) level: the
    // divide on the envelope's path is left out.
    const double envelopeSemitones =
        p.fEnvAmt == 0.0f ? 0.0 : v.filterEnv.level * p.fEnvAmt / 127.0 * 120.0 * (p.filterVel ? velocity : 1.0);
    updateCutoffGain(v, b.cutoffBase + b.trackAmount * (v.pitch - 61.0) + envelopeSemitones + m.cutoffLfo,
                     sampleRate);
    updateVelocityLevel(v, velocity, p.ampVel);
    v.chunkGain = 0.08 * v.velocityLevel * b.gainNorm;

    v.control = std::min(std::max(m.control, 0.0), 1.0);
    const double baseInc = v.baseIncrement;
    for (int k = 0; k < 4; ++k)
        v.increments[k] = k < b.copies ? std::min(baseInc * b.copyRatio[k], 0.49) : 0.0;
    const nsmp::SampleSound::Stroke* stroke = p.source == 4 ? v.sampleStroke : nullptr;
    if (stroke != nullptr)
        v.sampleStep = baseInc * stroke->sampleRate / (440.0 * std::exp2((v.sampleRoot - 69.0) / 12.0));
    v.chunkReady = true;
}

// The oscillators of one stretch of a voice into its filter's input. Answers whether both
// channels carry the same signal (one copy of a mono source).
bool SynthEngine::oscillate(Voice& v, const Block& b, double* bufLeft, double* bufRight, int length) noexcept
{
    const SynthParams& p = b.p;
    OscInput in {};
    in.control = v.control;
    for (int k = 0; k < 4; ++k)
        in.inc[k] = v.increments[k];
    in.sampleStep = v.sampleStep;
    const nsmp::SampleSound::Stroke* stroke = p.source == 4 ? v.sampleStroke : nullptr;
    const bool stereo = stroke != nullptr && stroke->channels == 2;
    switch (p.source)
    {
        case 1: oscillatorChunk<1, 0, -1>(v, b, in, stereo, bufLeft, bufRight, length); break;
        case 2: oscillatorChunk<2, 0, -1>(v, b, in, stereo, bufLeft, bufRight, length); break;
        case 3: oscillatorChunk<3, 0, -1>(v, b, in, stereo, bufLeft, bufRight, length); break;
        case 4: oscillatorChunk<4, 0, -1>(v, b, in, stereo, bufLeft, bufRight, length); break;
        default:
            switch (p.category)
            {
                case 0:
                    switch (p.wave)
                    {
                        case 0: oscillatorChunk<0, 0, 0>(v, b, in, stereo, bufLeft, bufRight, length); break;
                        case 1: oscillatorChunk<0, 0, 1>(v, b, in, stereo, bufLeft, bufRight, length); break;
                        case 2: oscillatorChunk<0, 0, 2>(v, b, in, stereo, bufLeft, bufRight, length); break;
                        case 3: oscillatorChunk<0, 0, 3>(v, b, in, stereo, bufLeft, bufRight, length); break;
                        case 4: oscillatorChunk<0, 0, 4>(v, b, in, stereo, bufLeft, bufRight, length); break;
                        case 5: oscillatorChunk<0, 0, 5>(v, b, in, stereo, bufLeft, bufRight, length); break;
                        default: oscillatorChunk<0, 0, 6>(v, b, in, stereo, bufLeft, bufRight, length); break;
                    }
                    break;
                case 1: oscillatorChunk<0, 1, -1>(v, b, in, stereo, bufLeft, bufRight, length); break;
                case 2: oscillatorChunk<0, 2, -1>(v, b, in, stereo, bufLeft, bufRight, length); break;
                case 3: oscillatorChunk<0, 3, -1>(v, b, in, stereo, bufLeft, bufRight, length); break;
                case 4: oscillatorChunk<0, 4, -1>(v, b, in, stereo, bufLeft, bufRight, length); break;
                case 5: oscillatorChunk<0, 5, -1>(v, b, in, stereo, bufLeft, bufRight, length); break;
                case 6: oscillatorChunk<0, 6, -1>(v, b, in, stereo, bufLeft, bufRight, length); break;
                default: oscillatorChunk<0, 7, -1>(v, b, in, stereo, bufLeft, bufRight, length); break;
            }
            break;
    }
    return b.copies == 1 && !stereo;
}

// Steps the filter and oscillator envelopes of the `count` playing voices over the stretch (they
// are read once per chunk). Those decaying, the usual case while a key is held, step side by
// side in vector lanes, so their chains of products overlap; the others one by one.
void SynthEngine::advanceSideEnvelopes(int count, int length) noexcept
{
    constexpr int capacity = 2 * (kVoiceCount + kTails);
    constexpr int block = kDecayGroups * kVectorLanes;
    alignas(32) double levels[capacity + block];
    alignas(32) double factors[capacity + block];
    Envelope* decaying[capacity];
    int used = 0;
    const auto step = [&](Envelope& e) {
        if (e.state == 2)
        {
            levels[used] = e.level;
            factors[used] = e.decayFactor;
            decaying[used++] = &e;
        }
        else
        {
            advanceEnvelope<false>(e, nullptr, length);
        }
    };
    for (int j = 0; j < count; ++j)
    {
        Voice& v = *playing[static_cast<size_t>(j)];
        step(v.filterEnv);
        step(v.oscEnv);
    }
    if (used == 0)
        return;
    // Lanes past the last envelope decay a silent level (a whole block of them written, a loop
    // of constant length the compiler stores in vectors).
    const int padded = (used + block - 1) / block * block;
    for (int l = 0; l < block; ++l)
    {
        levels[used + l] = 0.0;
        factors[used + l] = 1.0;
    }
    runDecayLanes(levels, factors, padded / kVectorLanes, length);
    for (int l = 0; l < used; ++l)
        decaying[l]->level = levels[l];
}

// The "Pure Saw" with one copy (the default patch) of the `count` playing voices into their
// buffers, four voices side by side in vector lanes so their phase recursions overlap; sample
// for sample what oscillate() makes.
void SynthEngine::sawVoices(const Block& b, int count, int length) noexcept
{
    for (int first = 0; first < count; first += kVectorLanes)
    {
        const int used = std::min(kVectorLanes, count - first);
        // Lanes without a voice run a still phase far from any step.
        alignas(32) double phases[kVectorLanes] = {0.5, 0.5, 0.5, 0.5};
        alignas(32) double increments[kVectorLanes] = {};
        for (int l = 0; l < used; ++l)
        {
            const Voice& v = *playing[static_cast<size_t>(first + l)];
            phases[l] = v.phases[0];
            increments[l] = v.increments[0];
        }
        alignas(32) double out[kChunkSamples][kVectorLanes];
        runSawLanes(phases, increments, &out[0][0], kVectorLanes, length);
        const double panLeft = b.panLeft[0], panRight = b.panRight[0];
        for (int l = 0; l < used; ++l)
        {
            playing[static_cast<size_t>(first + l)]->phases[0] = phases[l];
            VoiceBuffers& buf = buffers[static_cast<size_t>(first + l)];
            for (int i = 0; i < length; ++i)
            {
                buf.left[i] = 0.0 + panLeft * out[i][l];
                buf.right[i] = 0.0 + panRight * out[i][l];
            }
            buf.shared = true;
            buf.mirrored = false;
        }
    }
}

namespace
{
// The state-variable stages' coefficients change only with the cutoff's gain and the damping.
void updateStages(SynthEngine::Voice& v, double damping) noexcept
{
    if (v.stageGain == v.cutoffGain && v.stageDamping == damping)
        return;
    Svf flat, main;
    flat.set(v.cutoffGain, kSqrt2);
    main.set(v.cutoffGain, damping);
    v.stageCoefficients[0] = flat.a1;
    v.stageCoefficients[1] = flat.a2;
    v.stageCoefficients[2] = flat.a3;
    v.stageCoefficients[3] = main.a1;
    v.stageCoefficients[4] = main.a2;
    v.stageCoefficients[5] = main.a3;
    v.stageGain = v.cutoffGain;
    v.stageDamping = damping;
}
} // namespace

// The default patch's path, for voices whose channels share one filter run (one saw copy, both
// channels' memories alike) through a state-variable type without drive: up to sixteen in one
// group, more in groups of as many voices as can be. Answers how many voices from the first on
// still need their filter and oscillator envelopes stepped: a group in vectors of four steps its
// own, one in the AVX-512 vectors of eight does not (the groups of a stretch are all of one kind,
// as several groups hold nine voices or more each).
int SynthEngine::sawFiltered(const Block& b, int count, int length) noexcept
{
    // Up to eight voices in one set of lanes, more in two.
    const auto group = [&](int from, int size) {
        return size <= kFilterLanes ? sawFilteredGroup<1>(b, from, size, length)
                                    : sawFilteredGroup<2>(b, from, size, length);
    };
    int first = 0;
    int pending = 0;
    for (int groups = (count + kSawFilterLanes - 1) / kSawFilterLanes; groups > 0; --groups)
    {
        const int size = (count - first + groups - 1) / groups;
        if (!group(first, size))
            pending = first + size;
        first += size;
    }
    return pending;
}

// Up to sixteen of those voices, playing[first] on: the saws land straight in the filter's
// lanes, voice first + j in lane j, and the filtered signal in each voice's left buffer,
// mirrored. Sample for sample what sawVoices and filterVoices make.
template <int Halves>
bool SynthEngine::sawFilteredGroup(const Block& b, int first, int count, int length) noexcept
{
    Voice* const* const group = playing.data() + first;
    VoiceBuffers* const groupBuffers = buffers.data() + first;
    const int type = b.p.filterType;
    constexpr int capacity = Halves * kFilterLanes;
    LaneFilter lanes[Halves];
    // Up to four voices take the first vector of lanes alone; more take as many vectors of four
    // as they fill, or with AVX-512 one or two vectors of eight.
    const bool eightWide = SV_DISPATCH_AVX512 && kAvx512Lanes && eightLanes;
    const int width = count <= kVectorLanes ? kVectorLanes
        : eightWide                         ? (count <= kFilterLanes ? kFilterLanes : kSawFilterLanes)
                                            : (count + kVectorLanes - 1) / kVectorLanes * kVectorLanes;
    // Lanes without a voice run a still phase far from any step (the partly used vector at 0.5,
    // whole unused ones at 0 with no increment), through zero coefficients: the vectors in use
    // that are not full of voices start so, the voices' lanes then take theirs.
    alignas(32) double phases[capacity] = {};
    alignas(32) double increments[capacity] = {};
    const Lanes zero = broadcast(0.0);
    if (count % kVectorLanes != 0) // at most one such vector: written store by store, not in a loop
    {
        const int g = count / kVectorLanes * kVectorLanes;
        storeLanes(phases + g, broadcast(0.5));
        storeLanes(increments + g, zero);
        if (count < kVectorLanes)
        {
            for (int m = 0; m < 4; ++m)
                storeLanes(lanes[0].state[m] + g, zero);
            for (int a = 0; a < 3; ++a)
            {
                storeLanes(lanes[0].flat[a] + g, zero);
                storeLanes(lanes[0].main[a] + g, zero);
            }
        }
    }
    // From four voices on, the voices' filter memories and coefficients go into the lanes (and
    // the memories and filtered chunks come back) in transposes of whole vectors, the lanes
    // without a voice taking zeros; fewer voices copy theirs value by value.
    const bool transposed = count >= kVectorLanes;
    uint64_t steps = 0; // the samples on which a voice's saw may be near its step
    const int groups = width / kVectorLanes;
    static constexpr double nothing[8] = {};
    const double* memories[capacity];
    const double* coefficients[capacity];
    for (int l = 0; l < width; ++l)
    {
        memories[l] = nothing;
        coefficients[l] = nothing;
    }
    for (int l = 0; l < count; ++l)
    {
        Voice& v = *group[l];
        phases[l] = v.phases[0];
        increments[l] = v.increments[0];
        steps |= stepSamples(v.phases[0], v.increments[0]);
        updateStages(v, b.k);
        memories[l] = v.filterMemory;
        coefficients[l] = v.stageCoefficients;
        if (!transposed)
        {
            for (int m = 0; m < 4; ++m)
                lanes[0].state[m][l] = v.filterMemory[m];
            for (int a = 0; a < 3; ++a)
            {
                lanes[0].flat[a][l] = v.stageCoefficients[a];
                lanes[0].main[a][l] = v.stageCoefficients[3 + a];
            }
        }
    }
    // The vectors of half h: at most two.
    const auto groupsOf = [&](int h) { return std::min(groups - h * 2, 2); };
    if (transposed)
        for (int h = 0; h < Halves && groupsOf(h) > 0; ++h)
            putLanesTransposed(lanes[h], groupsOf(h), memories + h * kFilterLanes, coefficients + h * kFilterLanes);
    // Voices in vectors of four: their filter and oscillator envelopes that decay step here in
    // lanes, those of up to four voices inside the saws' loop, the others one by one, as
    // advanceSideEnvelopes steps them.
    const bool sideLanes = width == kVectorLanes || !eightWide;
    if (sideLanes)
    {
        constexpr int block = kDecayGroups * kVectorLanes;
        alignas(32) double levels[2 * capacity];
        alignas(32) double factors[2 * capacity];
        Envelope* decaying[2 * capacity];
        // Mostly every one of them decays (a held key): voice j's two in lanes 2j and 2j + 1.
        bool allDecay = true;
        for (int j = 0; j < count; ++j)
            allDecay &= (group[j]->filterEnv.state == 2) & (group[j]->oscEnv.state == 2);
        int used = 0;
        if (allDecay)
        {
            for (int j = 0; j < count; ++j)
            {
                const Voice& v = *group[j];
                levels[2 * j] = v.filterEnv.level;
                factors[2 * j] = v.filterEnv.decayFactor;
                levels[2 * j + 1] = v.oscEnv.level;
                factors[2 * j + 1] = v.oscEnv.decayFactor;
                decaying[2 * j] = &group[j]->filterEnv;
                decaying[2 * j + 1] = &group[j]->oscEnv;
            }
            used = 2 * count;
        }
        else
        {
            const auto take = [&](Envelope& e) {
                if (e.state == 2)
                {
                    levels[used] = e.level;
                    factors[used] = e.decayFactor;
                    decaying[used++] = &e;
                }
                else
                {
                    advanceEnvelope<false>(e, nullptr, length);
                }
            };
            for (int j = 0; j < count; ++j)
            {
                take(group[j]->filterEnv);
                take(group[j]->oscEnv);
            }
        }
        // Lanes past the last envelope decay a silent level.
        const auto silence = [&](int from, int to) {
            for (int l = from; l < to; ++l)
            {
                levels[l] = 0.0;
                factors[l] = 1.0;
            }
        };
        if (width == kVectorLanes)
        {
            // Four voices' levels step in the saws' loop.
            silence(used, kSideDecayLanes);
            if (runPannedSawFilter(phases, increments, lanes[0], type, length, b.panLeft[0], b.q, b.k, b.highPass,
                                   levels, factors, steps))
            {
                // A level that ended between 0 and the flush level may have passed under it on the
                // way: those lanes step again from where they were (their envelopes still hold
                // it), flushing as decayLanes does.
                for (int l = 0; l < used; ++l)
                    levels[l] = decaying[l]->level;
                silence(kSideDecayLanes, block);
                runDecayLanes(levels, factors, kDecayGroups, length);
            }
        }
        else
        {
            if (groups == 2)
                runPannedSawFilterBoth(phases, increments, lanes[0], type, length, b.panLeft[0], b.q, b.k, b.highPass,
                                       steps);
            else
                runPannedSawFilterRuns(phases, increments, lanes, type, groups, length, b.panLeft[0], b.q, b.k,
                                       b.highPass, steps);
            const int padded = (used + kVectorLanes - 1) / kVectorLanes * kVectorLanes;
            silence(used, padded);
            runDecayLanes(levels, factors, padded / kVectorLanes, length);
        }
        for (int l = 0; l < used; ++l)
            decaying[l]->level = levels[l];
    }
    else
    {
#if SV_DISPATCH_AVX512
        runPannedSawFilterWide(phases, increments, lanes, type, width / kFilterLanes, length, b.panLeft[0], b.q, b.k,
                               b.highPass);
#endif
    }
    // Every type but the band-pass takes its lanes as they are: whole vectors of them transposed
    // at once (lanes without a voice into a scratch buffer nobody reads).
    const bool wholeLanes = transposed && type != 4;
    if (wholeLanes)
    {
        double scratch[kChunkSamples];
        double* outs[capacity];
        for (int l = 0; l < width; ++l)
            outs[l] = l < count ? groupBuffers[l].left : scratch;
        for (int h = 0; h < Halves && groupsOf(h) > 0; ++h)
            takeLanesTransposed(lanes[h], groupsOf(h), outs + h * kFilterLanes);
    }
    for (int l = 0; l < count; ++l)
    {
        Voice& v = *group[l];
        v.phases[0] = phases[l];
        VoiceBuffers& buf = groupBuffers[l];
        if (!wholeLanes)
            takeLane(lanes[l / kFilterLanes], l % kFilterLanes, type, length, b.bandGain, buf.left);
        // The right channel's memories take the left's (the other four were alike already).
        if (!transposed)
            for (int m = 0; m < 4; ++m)
                v.filterMemory[m] = v.filterMemory[8 + m] = lanes[0].state[m][l];
        buf.shared = true;
        buf.mirrored = true;
    }
    if (transposed)
    {
        double sink[12];
        double* backs[capacity];
        for (int l = 0; l < width; ++l)
            backs[l] = l < count ? group[l]->filterMemory : sink;
        for (int h = 0; h < Halves && groupsOf(h) > 0; ++h)
            takeMemoriesTransposed(lanes[h], groupsOf(h), backs + h * kFilterLanes);
    }
    return sideLanes;
}

// The default patch's path for a voice playing alone (no other voice or tail): what
// sawFilteredGroup, advanceSideEnvelopes and the mix make of it over `chunks` stretches of
// `length` samples (see runLoneSaw), the saw, filter and mix in one loop of plain doubles. The
// amplitude's levels are those of the chunks' samples in `ampLevels`, or null while the level
// holds (`heldGain` its product with the voice's gain).
void SynthEngine::renderLoneSaw(const Block& b, Voice& v, const double* ampLevels, double heldGain, float* left,
                                float* right, int length, int chunks) noexcept
{
    updateStages(v, b.k);
    const int samples = length * chunks;
    // The side envelopes that decay step in the loop, the others here.
    alignas(16) double sideLevels[2] = {0.0, 0.0};
    alignas(16) double sideFactors[2] = {1.0, 1.0};
    Envelope* const side[2] = {&v.filterEnv, &v.oscEnv};
    bool inLoop[2] = {false, false};
    for (int e = 0; e < 2; ++e)
    {
        inLoop[e] = side[e]->state == 2;
        if (inLoop[e])
        {
            sideLevels[e] = side[e]->level;
            sideFactors[e] = side[e]->decayFactor;
        }
        else
        {
            advanceEnvelope<false>(*side[e], nullptr, samples);
        }
    }
    const LoneSaw in {v.phases,
                      v.increments[0],
                      v.filterMemory,
                      v.stageCoefficients,
                      b.panLeft[0],
                      b.q,
                      b.k,
                      b.bandGain,
                      &b.highPass,
                      ampLevels,
                      ampLevels == nullptr ? heldGain : v.chunkGain,
                      sideLevels,
                      sideFactors};
    const bool underFlush = runLoneSaw(in, b.p.filterType, ampLevels == nullptr, left, right, length, chunks);
    for (int e = 0; e < 2; ++e)
    {
        if (!inLoop[e])
            continue;
        // A level that ended between 0 and the flush level may have passed under it on the way:
        // it steps again from where it was, flushing.
        if (underFlush)
            advanceEnvelope<false>(*side[e], nullptr, samples);
        else
            side[e]->level = sideLevels[e];
    }
    // The right channel's memories take the left's (the other four were alike already).
    for (int m = 0; m < 4; ++m)
        v.filterMemory[8 + m] = v.filterMemory[m];
}

// Whole chunks of a voice playing alone while no control value moves: what the chunk loop of
// render makes of them (startChunk, renderStretch through renderLoneSaw, endChunk), the voice's
// saw, filter and mix in one loop over all of them. With `firstStarted` the first chunk's start
// is made already. Answers how many chunks it played: up to `chunks`, fewer where the voice ends.
int SynthEngine::renderLoneChunks(const Block& b, float* left, float* right, int chunks, bool firstStarted) noexcept
{
    constexpr int kRunChunks = 16;
    Voice& v = *rendered[0];
    chunks = std::min(chunks, kRunChunks);
    Envelope& amp = v.ampEnv;
    // A level that cannot move (what advanceEnvelope makes of it) is one product for every sample.
    const bool held = amp.state == 2 && (amp.decayFactor == 1.0 || amp.level == 0.0);
    double levels[kRunChunks * kChunkSamples];
    int played = 0;
    while (played < chunks)
    {
        if (played > 0 || !firstStarted)
        {
            moveLfo(b);
            v.time += b.chunkSeconds;
        }
        if (held)
        {
            if (amp.level < kFlushLevel)
                amp.level = 0.0;
        }
        else
        {
            advanceEnvelope<true>(amp, levels + played * kChunkSamples, kChunkSamples);
        }
        ++played;
        if (amp.state == 0 || (amp.state == 2 && amp.level < kSilentLevel))
            break; // endChunk stops the voice at the end of this chunk
    }
    renderLoneSaw(b, v, held ? nullptr : levels, amp.level * v.chunkGain, left, right, kChunkSamples, played);
    endChunk(v, b);
    return played;
}

// Whether the patch plays the path of renderLoneSaw: the default saw with one copy through a
// state-variable filter without drive.
bool SynthEngine::loneSawPatch(const Block& b) noexcept
{
    const SynthParams& p = b.p;
    return p.source == 0 && p.category == 0 && p.wave == 2 && b.copies == 1 && p.filterOn && p.filterType != 2
        && !(b.driveGain > 0.0);
}

// With one voice rendered (and no tail): whether it still sounds with both channels' memories
// alike, as renderLoneSaw needs.
bool SynthEngine::loneSawReady() const noexcept
{
    const Voice& v = *rendered[0];
    return v.active && std::memcmp(v.filterMemory, v.filterMemory + 8, 8 * sizeof(double)) == 0;
}

// Filters the buffers of the `count` playing voices in place, up to eight channels side by side
// in vector lanes, so their recursions overlap.
void SynthEngine::filterVoices(const Block& b, int count, int length) noexcept
{
    const int type = b.p.filterType;
    // The ladder keeps its memories in the channel's values 4…7, the other types in 0…3.
    const int memoryOffset = type == 2 ? 4 : 0;
    LaneFilter lanes;
    struct Lane
    {
        double* buffer;
        double* memory;       // the channel's 8 values
        double* mirrorMemory; // shared channels: the right one's memories take a copy of the left's
    };
    Lane sources[kFilterLanes];
    int used = 0;
    const auto run = [&] {
        for (int l = used; l < kFilterLanes; ++l)
        {
            for (int i = 0; i < kChunkSamples; ++i)
                lanes.x[i][l] = 0.0;
            for (int m = 0; m < 4; ++m)
                lanes.state[m][l] = 0.0;
            for (int a = 0; a < 3; ++a)
                lanes.flat[a][l] = lanes.main[a][l] = 0.0;
            for (int a = 0; a < 5; ++a)
                lanes.ladder[a][l] = 0.0;
        }
        if (type == 2)
            runLadderLanes(lanes, length, b.ladderK, 1.0 + b.ladderK / 4.0);
        else
            runLaneFilter(lanes, type, used, length, b.q, b.k, b.highPass);
        for (int l = 0; l < used; ++l)
        {
            const Lane& src = sources[l];
            takeLane(lanes, l, type, length, b.bandGain, src.buffer);
            for (int m = 0; m < 4; ++m)
                src.memory[memoryOffset + m] = lanes.state[m][l];
            if (src.mirrorMemory != nullptr)
                for (int m = 0; m < 8; ++m)
                    src.mirrorMemory[m] = src.memory[m];
        }
        used = 0;
    };
    const auto add = [&](double* buffer, double* memory, double* mirrorMemory, const Voice& v) {
        if (b.driveGain > 0.0)
            for (int i = 0; i < length; ++i)
                buffer[i] = saturate(buffer[i] * b.driveGain) * b.driveNorm;
        for (int i = 0; i < kChunkSamples; ++i)
            lanes.x[i][used] = buffer[i];
        for (int m = 0; m < 4; ++m)
            lanes.state[m][used] = memory[memoryOffset + m];
        if (type == 2)
        {
            const double g = v.cutoffGain;
            const double G = g / (1.0 + g);
            const double G2 = G * G;
            const double G3 = G2 * G;
            lanes.ladder[0][used] = G;
            lanes.ladder[1][used] = G2;
            lanes.ladder[2][used] = G3;
            lanes.ladder[3][used] = 1.0 / (1.0 + g);
            lanes.ladder[4][used] = 1.0 / (1.0 + b.ladderK * G3 * G);
        }
        else
        {
            for (int a = 0; a < 3; ++a)
            {
                lanes.flat[a][used] = v.stageCoefficients[a];
                lanes.main[a][used] = v.stageCoefficients[3 + a];
            }
        }
        sources[used++] = {buffer, memory, mirrorMemory};
        if (used == kFilterLanes)
            run();
    };

    for (int j = 0; j < count; ++j)
    {
        Voice& v = *playing[static_cast<size_t>(j)];
        VoiceBuffers& buf = buffers[static_cast<size_t>(j)];
        double* memLeft = v.filterMemory;
        double* memRight = v.filterMemory + 8;
        // One copy of a mono source feeds both channels the same signal: while both channels'
        // memories agree, one filter run serves both.
        const bool shared = buf.shared && std::equal(memLeft, memLeft + 8, memRight);
        if (type != 2)
            updateStages(v, b.k);
        buf.mirrored = shared;
        if (shared)
        {
            add(buf.left, memLeft, memRight, v);
        }
        else
        {
            add(buf.left, memLeft, nullptr, v);
            add(buf.right, memRight, nullptr, v);
        }
    }
    if (used > 0)
        run();
}

namespace
{
// A voice's filtered signal at its levels times `gain` added into left and right: one signal
// into both, or one per channel. Plain loops the compiler widens for each target.
SV_DISPATCH void addMirrored(const double* __restrict in, const double* __restrict levels, double gain,
                             float* __restrict left, float* __restrict right, int length) noexcept
{
    for (int i = 0; i < length; ++i)
    {
        const float x = static_cast<float>(in[i] * (levels[i] * gain));
        left[i] += x;
        right[i] += x;
    }
}

// Several voices' filtered signals, each at its levels times its gain, into left and right:
// sample for sample the additions addMirrored makes voice after voice, in the same order, with
// the running sums kept in registers instead of going through the output between voices. A
// voice without levels (null) holds one level, whose product with the gain is its gain here. A
// whole chunk runs in vectors of four samples; a shorter stretch sample by sample.
SV_SYNTH_INLINE void mixMirroredVoices(const double* const* ins, const double* const* levels, const double* gains,
                                       int count, float* __restrict left, float* __restrict right, int length) noexcept
{
    if (length == SynthEngine::kChunkSamples)
    {
        using Floats4 = dsp::Floats4;
        constexpr int parts = SynthEngine::kChunkSamples / kVectorLanes;
        Floats4 sumLeft[parts], sumRight[parts];
        for (int q = 0; q < parts; ++q)
        {
            sumLeft[q] = dsp::loadLanes<Floats4>(left + q * kVectorLanes);
            sumRight[q] = dsp::loadLanes<Floats4>(right + q * kVectorLanes);
        }
        for (int j = 0; j < count; ++j)
        {
            const Lanes gain = broadcast(gains[j]);
            for (int q = 0; q < parts; ++q)
            {
                const Lanes in = loadLanes(ins[j] + q * kVectorLanes);
                const Lanes y = levels[j] == nullptr ? in * gain : in * (loadLanes(levels[j] + q * kVectorLanes) * gain);
                const Floats4 x = __builtin_convertvector(y, Floats4);
                sumLeft[q] += x;
                sumRight[q] += x;
            }
        }
        for (int q = 0; q < parts; ++q)
        {
            dsp::storeLanes(left + q * kVectorLanes, sumLeft[q]);
            dsp::storeLanes(right + q * kVectorLanes, sumRight[q]);
        }
        return;
    }
    for (int i = 0; i < length; ++i)
    {
        float sumLeft = left[i], sumRight = right[i];
        for (int j = 0; j < count; ++j)
        {
            const float x = static_cast<float>(levels[j] == nullptr ? ins[j][i] * gains[j]
                                                                   : ins[j][i] * (levels[j][i] * gains[j]));
            sumLeft += x;
            sumRight += x;
        }
        left[i] = sumLeft;
        right[i] = sumRight;
    }
}

// The vector work in an inlined body of its own, as runSawLanes does.
SV_DISPATCH void addMirroredVoices(const double* const* ins, const double* const* levels, const double* gains,
                                   int count, float* __restrict left, float* __restrict right, int length) noexcept
{
    mixMirroredVoices(ins, levels, gains, count, left, right, length);
}

SV_DISPATCH void addStereo(const double* __restrict inLeft, const double* __restrict inRight,
                           const double* __restrict levels, double gain, float* __restrict left,
                           float* __restrict right, int length) noexcept
{
    for (int i = 0; i < length; ++i)
    {
        const double level = levels[i] * gain;
        left[i] += static_cast<float>(inLeft[i] * level);
        right[i] += static_cast<float>(inRight[i] * level);
    }
}
} // namespace

// Steps the voice's amplitude envelope over the stretch and adds its filtered buffers into left
// and right at its level.
void SynthEngine::applyAmplitude(Voice& v, const VoiceBuffers& buf, float* left, float* right, int length) noexcept
{
    double levels[kChunkSamples];
    advanceEnvelope<true>(v.ampEnv, levels, length);
    if (buf.mirrored)
        addMirrored(buf.left, levels, v.chunkGain, left, right, length);
    else
        addStereo(buf.left, buf.right, levels, v.chunkGain, left, right, length);
}

// One stretch of the current chunk (up to its end) of every playing voice and tail, added
// into left and right: voices in order, then the tails faded.
void SynthEngine::renderStretch(const Block& b, float* left, float* right, int length) noexcept
{
    int count = 0;
    int voiceCount = 0;
    for (int i = 0; i < renderedCount; ++i)
    {
        Voice* v = rendered[static_cast<size_t>(i)];
        if (!v->active)
            continue;
        playing[static_cast<size_t>(count++)] = v;
        if (i < renderedVoices)
            voiceCount = count;
    }
    if (count == 0)
        return; // nothing sounds: no lane runs for voices that are not there

    const SynthParams& p = b.p;
    const bool plainSaw = p.source == 0 && p.category == 0 && p.wave == 2 && b.copies == 1;
    const auto channelsAlike = [&] {
        // Bit for bit, two values at a time and all eight of each voice without an early exit.
        // (Memories that differ only in the sign of a zero go the longer way below, which plays
        // the same samples.)
        using Bits = uint64_t __attribute__((vector_size(16)));
        Bits differ {};
        for (int j = 0; j < count; ++j)
        {
            const double* memory = playing[static_cast<size_t>(j)]->filterMemory;
            for (int m = 0; m < 8; m += 2)
                differ |= dsp::loadLanes<Bits>(memory + m) ^ dsp::loadLanes<Bits>(memory + 8 + m);
        }
        return (differ[0] | differ[1]) == 0;
    };
    const bool sharedFilter =
        plainSaw && p.filterOn && p.filterType != 2 && !(b.driveGain > 0.0) && channelsAlike();
    if (sharedFilter && count == 1 && voiceCount == 1)
    {
        Voice& v = *playing[0];
        Envelope& e = v.ampEnv;
        if (e.state == 2 && (e.decayFactor == 1.0 || e.level == 0.0))
        {
            if (e.level < kFlushLevel)
                e.level = 0.0;
            renderLoneSaw(b, v, nullptr, e.level * v.chunkGain, left, right, length, 1);
        }
        else
        {
            advanceEnvelope<true>(e, ampLevels[0], length);
            renderLoneSaw(b, v, ampLevels[0], 0.0, left, right, length, 1);
        }
        return;
    }
    int sideCount = count; // the voices (from the first) whose side envelopes are still to step
    if (sharedFilter)
    {
        sideCount = sawFiltered(b, count, length);
    }
    else
    {
        if (plainSaw)
        {
            sawVoices(b, count, length);
        }
        else
        {
            for (int j = 0; j < count; ++j)
            {
                VoiceBuffers& buf = buffers[static_cast<size_t>(j)];
                buf.shared = oscillate(*playing[static_cast<size_t>(j)], b, buf.left, buf.right, length);
                buf.mirrored = false;
            }
        }
        if (p.filterOn)
            filterVoices(b, count, length);
    }
    if (sideCount > 0)
        advanceSideEnvelopes(sideCount, length);
    // The voices in order; a run of voices whose channels are one signal is added in one pass.
    for (int j = 0; j < voiceCount;)
    {
        int end = j;
        const double* ins[kVoiceCount];
        const double* levelsOf[kVoiceCount];
        double gains[kVoiceCount];
        while (end < voiceCount && buffers[static_cast<size_t>(end)].mirrored)
        {
            Voice& v = *playing[static_cast<size_t>(end)];
            Envelope& e = v.ampEnv;
            const size_t at = static_cast<size_t>(end - j);
            ins[at] = buffers[static_cast<size_t>(end)].left;
            if (e.state == 2 && (e.decayFactor == 1.0 || e.level == 0.0))
            {
                // A level that cannot move (what advanceEnvelope makes of it): its product
                // with the gain, the same for every sample, made once.
                if (e.level < kFlushLevel)
                    e.level = 0.0;
                levelsOf[at] = nullptr;
                gains[at] = e.level * v.chunkGain;
            }
            else
            {
                advanceEnvelope<true>(e, ampLevels[static_cast<size_t>(end)], length);
                levelsOf[at] = ampLevels[static_cast<size_t>(end)];
                gains[at] = v.chunkGain;
            }
            ++end;
        }
        if (end > j)
        {
            addMirroredVoices(ins, levelsOf, gains, end - j, left, right, length);
            j = end;
        }
        else
        {
            applyAmplitude(*playing[static_cast<size_t>(j)], buffers[static_cast<size_t>(j)], left, right, length);
            ++j;
        }
    }
    for (int j = voiceCount; j < count; ++j)
    {
        Voice& t = *playing[static_cast<size_t>(j)];
        float tailLeft[kChunkSamples] = {};
        float tailRight[kChunkSamples] = {};
        applyAmplitude(t, buffers[static_cast<size_t>(j)], tailLeft, tailRight, length);
        float g = t.tailGain;
        for (int i = 0; i < length; ++i)
        {
            g = std::max(0.0f, g - t.tailStep);
            left[i] += tailLeft[i] * g;
            right[i] += tailRight[i] * g;
        }
        t.tailGain = g;
        if (g <= 0.0f)
            t.active = false;
    }
}

} // namespace sv::synth
