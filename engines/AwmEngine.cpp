// Lanes pass by value only into functions inlined into their caller (one build, one register
// convention); the warning about the two conventions therefore does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engines/AwmEngine.h"
#include "engines/TailSlot.h"
#include "simd/Dispatch.h"
#include "simd/Lanes.h"
#include "engines/dsp/Parts.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

// The filter's kinds, each with the reads and filters of one or two sets inlined, are forced
// into the one function that switches between them: in the vector clones that is what lets
// every kernel keep its state in registers. In a sanitized build, whose every access is
// instrumented, that function grows so large that compiling it takes minutes; there each kind
// is its own function (the call costs little against a segment's loop, and speed does not
// matter there).
#if defined(SV_SANITIZED)
  #define SV_KIND_INLINE [[gnu::noinline]]
#else
  #define SV_KIND_INLINE [[gnu::always_inline]] inline
#endif

namespace sv::awm
{
namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kDefaultRateHz = 48000.0;
/** How long a voice taken over by a new note takes to fade out. */
constexpr double kTailSeconds = 0.003;
/// A released voice whose gain falls below this is inaudible and ends.
constexpr double kSilentGain = 1.0e-5;
/// Filter states and filter outputs below this (-300 dB) are flushed to zero, and so are output
/// gains below kGainFloor (-400 dB): their products then stay far above the smallest normal
/// float, so a dying voice never writes denormals into the caller's buffers.
constexpr double kFlushBelow = 1.0e-15;
constexpr float kGainFloor = 1.0e-20f;
constexpr double kSampleScale = 1.0 / 32768.0;
constexpr double kButterworthDamping = 1.0 / 0.707;
/// Far beyond any musical pitch; keeps the read position a finite number of samples.
constexpr double kMaxIncrement = 1.0e6;

/// Structure of each stored filter type; types above 17 play the single low-pass (15).
constexpr int kFilterModes[18] = { 0, 0, 1, 1, 2, 3, 4, 5, 6, 6, 7, 8, 9, 10, 11, 12, 13, 14 };

/** Seconds of an element time value: 0 below 1, else 1.5 ms doubling every 9 steps. */
double timeOf(int x) noexcept { return x < 1 ? 0.0 : 0.0015 * std::exp2(x / 9.0); }

/** Linear gain of an amplitude level: 127 is 1.0, 0.6 dB per step, 0 at or below 0. */
double ampLevel(int x) noexcept { return x <= 0 ? 0.0 : std::pow(10.0, (x - 127) * 0.6 / 20.0); }

double fegLevel(int x) noexcept { return x - 128.0; }

/** Hz of a cutoff value: 25 Hz below 0, 9.6 octaves over 255 steps, limited at 300. */
double cutoffHz(double x) noexcept { return x < 0.0 ? 25.0 : 25.0 * std::exp2(std::min(x, 300.0) * 9.6 / 255.0); }

/** Trapezoidal integrator gain of a frequency, kept within 10 Hz .. 0.45 of the rate. */
double coefficient(double hz, double rate) noexcept
{
    const double f = hz < 10.0 ? 10.0 : std::min(hz, 0.45 * rate);
    return std::tan(kPi * f / rate);
}

double dB(double x) noexcept { return 20.0 * std::log10(std::max(x, 1.0e-5)); }

int noteAfterShift(int key, int noteShift) noexcept { return std::clamp(key + noteShift, 0, 127); }

/** One state-variable section's outputs for one input. */
template <typename T>
struct SvfOut
{
    T low, band, high, notch;
};

/** One sample through a trapezoidal state-variable section; T is a double or a set of lanes. */
template <typename T>
[[gnu::always_inline]] inline SvfOut<T> svf(T u, T a1, T a2, T a3, T k, T& ic1, T& ic2) noexcept
{
    const T t = u - ic2;
    const T band = a1 * ic1 + a2 * t;
    const T low = ic2 + a2 * ic1 + a3 * t;
    ic1 = 2.0 * band - ic1;
    ic2 = 2.0 * low - ic2;
    return { low, band, u - k * band - low, u - k * band };
}

void setSection(AwmEngine::StepFilter& f, int i, double g, double k) noexcept
{
    f.a1[size_t(i)] = 1.0 / (1.0 + g * (g + k));
    f.a2[size_t(i)] = g * f.a1[size_t(i)];
    f.a3[size_t(i)] = g * f.a2[size_t(i)];
    f.k[size_t(i)] = k;
}
} // namespace

namespace
{
constexpr int kLanes = 4;                 ///< voices filtered side by side

int filterMode(const AwmEngine::Element& e) noexcept
{
    return e.filterType >= 0 && e.filterType <= 17 ? kFilterModes[e.filterType] : 15;
}

uint8_t filterKind(const AwmEngine::Element& e) noexcept
{
    const int mode = filterMode(e);
    if ((mode == 2 || mode == 3) && e.hpfCutoff > 0)
        return uint8_t(mode == 2 ? 16 : 17);
    return uint8_t(mode);
}

/** Writes n gains moving by `step` from `from` (the first is from + step), never below 0, and
    returns the last. A gain that stands writes one value throughout. */
float rampGain(float from, float step, float* ramp, int n) noexcept
{
    float gain = from;
    if (step == 0.0f)
    {
        gain = 0.0f < gain + step ? gain + step : 0.0f;
        // Four at a time (the value set into every lane in registers); a whole control step
        // in one run of stores.
        typedef float Gains __attribute__((vector_size(4 * sizeof(float))));
        const Gains same = { gain, gain, gain, gain };
        int j = 0;
        if (n == AwmEngine::kStepSamples)
        {
            for (int i = 0; i < AwmEngine::kStepSamples; i += 4)
                std::memcpy(ramp + i, &same, sizeof same);
            return gain;
        }
        for (; j + 4 <= n; j += 4)
            std::memcpy(ramp + j, &same, sizeof same);
        for (; j < n; ++j)
            ramp[j] = gain;
        return gain;
    }
    for (int j = 0; j < n; ++j)
    {
        gain = gain + step;
        gain = 0.0f < gain ? gain : 0.0f;
        ramp[j] = gain;
    }
    return gain;
}

/** Sets of lanes filtered together: a second set's independent chains of arithmetic fill the
    time the first set's wait for their results. */
constexpr int kSets = 2;

/** Up to kSets * kLanes voices of one filter kind in one pass, in `sets` sets of kLanes; unused
    lanes are null. */
struct LaneGroup
{
    int sets = 1;
    AwmEngine::Pass* pass[kSets * kLanes];
    AwmEngine::Voice* voice[kSets * kLanes];
    const AwmEngine::PitchRequests* pitches = nullptr; ///< the pass's solved increments
    const AwmEngine::FilterRequests* filters = nullptr; ///< and filters
    /** Each set's outputs, sample by sample, one value per lane (kPassSamples times the
        lanes of a set): one store per sample in the filter loop, read by the mix. */
    float* out[kSets] {};
};

/** Two zero samples that an unused or finished lane reads, standing still. */
constexpr int16_t kStill[2] {};

/** Sample of a zone at a position at or beyond the lane's read limit: the loop seam, or the
    last sample of a one-shot. */
double readBeyond(const AwmEngine::Zone& z, double position) noexcept
{
    const int16_t* s = z.samples;
    const int last = z.count - 1;
    int i = int(position);
    if (i > last)
        i = last;
    int next = i + 1;
    if (z.loop && next > z.loopEnd)
        next = z.loopStart; // the loop's last sample is loopEnd; its successor is loopStart
    if (next > last)
        next = last;
    return (s[i] + (s[next] - s[i]) * (position - i)) * kSampleScale;
}

/** Vectors of W values (of sizes known outside any template, which GCC needs). */
template <int W>
struct LaneVectors;

template <>
struct LaneVectors<4>
{
    typedef double Doubles __attribute__((vector_size(4 * sizeof(double))));
    typedef int Ints __attribute__((vector_size(4 * sizeof(int))));
    typedef float Floats __attribute__((vector_size(4 * sizeof(float))));
    typedef uint64_t Bits __attribute__((vector_size(4 * sizeof(uint64_t))));
};

template <>
struct LaneVectors<2>
{
    typedef double Doubles __attribute__((vector_size(2 * sizeof(double))));
    typedef int Ints __attribute__((vector_size(2 * sizeof(int))));
    typedef float Floats __attribute__((vector_size(2 * sizeof(float))));
    typedef uint64_t Bits __attribute__((vector_size(2 * sizeof(uint64_t))));
};

/** The reading and filtering of W voices side by side, one voice per lane: four for a set of
    voices, two for one or two voices. */
template <int W>
struct LaneKit
{
static constexpr int kLanes = W;
// One value per lane. Without AVX2 the compiler carries four in pairs of SSE2 registers.
using Lanes = typename LaneVectors<W>::Doubles;
using LaneInts = typename LaneVectors<W>::Ints;
using LaneFloats = typename LaneVectors<W>::Floats;
using LaneBits = typename LaneVectors<W>::Bits;

// The lane structures below are left unset when made (clearing them all costs more than a
// pass's set-up otherwise does); filter() sets every lane of the sets it runs.

/** The filter of each lane for the current run of samples. */
struct LaneFilter
{
    Lanes a1[3], a2[3], a3[3], k[3];
    Lanes onePole;
};

/** Filter states of each lane. */
struct LaneState
{
    Lanes ic1a, ic2a, ic1b, ic2b, hp1, hp2, pole;
};

/** Where each lane reads its zone. Below `readLimit` a read needs neither the loop seam nor the
    end clamp; below `stepLimit` the next position neither wraps nor ends the sample. */
struct LaneReads
{
    Lanes position, increment, readLimit, stepLimit;
    const int16_t* samples[kLanes];
    const AwmEngine::Zone* zone[kLanes];
    int planned[kLanes];  ///< samples the lane's control steps cover
    int produced[kLanes]; ///< samples it sounds: fewer when a one-shot ends
    bool ended[kLanes];   ///< a one-shot played its last sample within the planned ones
};

/** Plain reads at every lane's position. Whole numbers become doubles without a conversion
    between vector sizes (which compilers split into halves): a 16-bit sample s set into the
    low bits of 2^52 + 2^15 gives exactly 2^52 + 2^15 + s, and a position p below 2^51 rounds
    to a whole number when 2^52 is added and taken away; one less when that rounded up is p's
    floor, the value of int(p) for the positions here (never negative). */
[[gnu::always_inline]] static inline Lanes readLanes(const LaneReads& r, Lanes p) noexcept
{
    const LaneInts i = __builtin_convertvector(p, LaneInts);
    constexpr uint64_t kBiasBits = 0x4330000000008000u; // 2^52 + 2^15
    constexpr double kBias = 4503599627403264.0;        // 2^52 + 2^15
    constexpr double kWhole = 4503599627370496.0;       // 2^52
    LaneBits a, b;
    if constexpr (std::endian::native == std::endian::little)
    {
        // One load per lane fetches both samples: s[i] in the low half, s[i + 1] in the high.
        LaneBits pair;
        for (int l = 0; l < kLanes; ++l)
        {
            uint32_t both;
            std::memcpy(&both, r.samples[l] + i[l], sizeof both);
            pair[l] = both;
        }
        a = (pair & 0xffffu) ^ kBiasBits;
        b = (pair >> 16) ^ kBiasBits;
    }
    else
        for (int l = 0; l < kLanes; ++l)
        {
            a[l] = uint16_t(r.samples[l][i[l]]) ^ kBiasBits;
            b[l] = uint16_t(r.samples[l][i[l] + 1]) ^ kBiasBits;
        }
    const Lanes sa = std::bit_cast<Lanes>(a) - kBias;
    const Lanes sb = std::bit_cast<Lanes>(b) - kBias;
    Lanes whole = (p + kWhole) - kWhole;
    whole = whole > p ? whole - 1.0 : whole;
    return (sa + (sb - sa) * (p - whole)) * kSampleScale;
}

/** kLanes values side by side in memory. */
[[gnu::always_inline]] static inline Lanes lanesAt(const double* from) noexcept
{
    Lanes x;
    std::memcpy(&x, from, sizeof x);
    return x;
}

/** Samples from j on during which no lane reaches its read limit (and so no step of any lane
    wraps or ends), at most `most`. The positions add up rounding errors far below the margin. */
static int plainRun(const LaneReads& r, int most) noexcept
{
    constexpr double kMargin = 1.0e-3;
    int run = most;
    for (int l = 0; l < kLanes; ++l)
    {
        const double room = r.readLimit[l] - r.position[l] - kMargin;
        if (!(room > 0.0))
            return 0;
        const double steps = room / r.increment[l]; // infinite for a lane standing still
        if (steps < double(run))
            run = int(steps);
    }
    return run;
}

/** One sample read the careful way, lane by lane: plain, at the seam or at the end. */
[[gnu::always_inline]] static inline Lanes readCarefully(const LaneReads& r) noexcept
{
    Lanes x;
    for (int l = 0; l < kLanes; ++l)
    {
        const double p = r.position[l];
        if (p < r.readLimit[l])
        {
            const int16_t* s = r.samples[l];
            const int i = int(p);
            x[l] = (s[i] + (s[i + 1] - s[i]) * (p - i)) * kSampleScale;
        }
        else
            x[l] = readBeyond(*r.zone[l], p);
    }
    return x;
}

/** After a careful sample's step: wraps looping lanes past their loop's end, and ends one-shot
    lanes at their last sample (j is the sample just read). */
static void stepCarefully(LaneReads& r, int j) noexcept
{
    for (int l = 0; l < kLanes; ++l)
    {
        if (r.position[l] < r.stepLimit[l])
            continue;
        const AwmEngine::Zone& z = *r.zone[l];
        if (z.loop)
        {
            const double loopEndNext = double(z.loopEnd) + 1.0;
            const double loopLength = double(z.loopEnd) - double(z.loopStart) + 1.0;
            double p = r.position[l] - loopLength;
            if (p >= loopEndNext)
                p = z.loopStart + std::fmod(p - z.loopStart, loopLength);
            r.position[l] = p;
            continue;
        }
        if (j < r.planned[l])
        {
            r.produced[l] = j + 1;
            r.ended[l] = true;
        }
        // Stands still on two silent samples from now on.
        r.samples[l] = kStill;
        r.position[l] = 0.0;
        r.increment[l] = 0.0;
        r.readLimit[l] = 1.0;
        r.stepLimit[l] = std::numeric_limits<double>::infinity();
    }
}

/** One sample of every lane through structure Mode: the same arithmetic, in the same order, as
    one voice alone. Returns the output before the gain, flushed when tiny. */
template <int Mode, bool HighPass>
[[gnu::always_inline]] static inline LaneFloats filterSample(Lanes x, const LaneFilter& f, Lanes& ic1a, Lanes& ic2a, Lanes& ic1b,
                                                          Lanes& ic2b, Lanes& hp1, Lanes& hp2, Lanes& pole) noexcept
{
    Lanes y;
    if constexpr (Mode == 0)
    {
        const auto o1 = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a);
        y = svf(o1.low, f.a1[1], f.a2[1], f.a3[1], f.k[1], ic1b, ic2b).low;
    }
    else if constexpr (Mode == 1)
    {
        const auto o1 = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a);
        pole += (o1.low - pole) * f.onePole;
        y = pole;
    }
    else if constexpr (Mode == 2 || Mode == 15)
        y = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a).low;
    else if constexpr (Mode == 3)
    {
        pole += (x - pole) * f.onePole;
        y = pole;
    }
    else if constexpr (Mode == 4)
    {
        const auto o1 = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a);
        y = svf(o1.high, f.a1[1], f.a2[1], f.a3[1], f.k[1], ic1b, ic2b).high;
    }
    else if constexpr (Mode == 5)
        y = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a).high;
    else if constexpr (Mode == 6 || Mode == 7)
        y = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a).band;
    else if constexpr (Mode == 8 || Mode == 9)
        y = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a).notch;
    else if constexpr (Mode >= 10 && Mode <= 13)
    {
        const auto o1 = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a);
        const auto o2 = svf(x, f.a1[1], f.a2[1], f.a3[1], f.k[1], ic1b, ic2b);
        if constexpr (Mode == 10)
            y = 0.5 * (o1.low + o2.low);
        else if constexpr (Mode == 11)
            y = 0.5 * (o1.high + o2.high);
        else if constexpr (Mode == 12)
            y = o1.band + o2.band;
        else
            y = 0.5 * (o1.notch + o2.notch);
    }
    else
        y = x;

    if constexpr (HighPass)
        y = svf(y, f.a1[2], f.a2[2], f.a3[2], f.k[2], hp1, hp2).high;

    // |y| below the floor (the sign bit cleared), as fabs: NaN stays.
    const Lanes size = std::bit_cast<Lanes>(std::bit_cast<LaneBits>(y) & 0x7fffffffffffffffu);
    y = size < kFlushBelow ? Lanes {} : y;
    return __builtin_convertvector(y, LaneFloats);
}

/** Samples read ahead of their filtering. */
static constexpr int kChunk = 32;

/** Reads and filters samples [from, to) of every lane of G sets: runs of plain reads with no
    check between them, and single careful samples where a lane nears its loop's end or its last
    sample. */
template <int Mode, bool HighPass, int G>
[[gnu::always_inline]] static inline void runLanes(LaneReads* r, LaneState* state, const LaneFilter* f,
                                            float* const* out, int from, int to) noexcept
{
    Lanes ic1a[G], ic2a[G], ic1b[G], ic2b[G], hp1[G], hp2[G], pole[G], position[G], increment[G];
    for (int g = 0; g < G; ++g)
    {
        ic1a[g] = state[g].ic1a;
        ic2a[g] = state[g].ic2a;
        ic1b[g] = state[g].ic1b;
        ic2b[g] = state[g].ic2b;
        hp1[g] = state[g].hp1;
        hp2[g] = state[g].hp2;
        pole[g] = state[g].pole;
    }
    for (int j = from; j < to;)
    {
        int run = to - j;
        for (int g = 0; g < G; ++g)
            run = plainRun(r[g], run);
        if (run > 0)
        {
            for (int g = 0; g < G; ++g)
            {
                position[g] = r[g].position;
                increment[g] = r[g].increment;
            }
            // The reads of a stretch first, then its filtering: each loop's samples are then
            // independent of one another's long chains, and overlap.
            for (const int end = j + run; j < end;)
            {
                const int chunk = std::min(end - j, kChunk);
                Lanes x[G][kChunk];
                for (int c = 0; c < chunk; ++c)
                    for (int g = 0; g < G; ++g)
                    {
                        x[g][c] = readLanes(r[g], position[g]);
                        position[g] += increment[g];
                    }
                for (int c = 0; c < chunk; ++c, ++j)
                    for (int g = 0; g < G; ++g)
                    {
                        const LaneFloats y = filterSample<Mode, HighPass>(x[g][c], f[g], ic1a[g], ic2a[g], ic1b[g],
                                                                          ic2b[g], hp1[g], hp2[g], pole[g]);
                        std::memcpy(out[g] + j * kLanes, &y, sizeof y);
                    }
            }
            for (int g = 0; g < G; ++g)
                r[g].position = position[g];
        }
        else
        {
            for (int g = 0; g < G; ++g)
            {
                const LaneFloats y = filterSample<Mode, HighPass>(readCarefully(r[g]), f[g], ic1a[g], ic2a[g], ic1b[g],
                                                                  ic2b[g], hp1[g], hp2[g], pole[g]);
                std::memcpy(out[g] + j * kLanes, &y, sizeof y);
                r[g].position += r[g].increment;
                stepCarefully(r[g], j);
            }
            ++j;
        }
    }
    for (int g = 0; g < G; ++g)
        state[g] = { ic1a[g], ic2a[g], ic1b[g], ic2b[g], hp1[g], hp2[g], pole[g] };
}

template <int Mode, bool HighPass>
SV_KIND_INLINE static void runSets(int sets, LaneReads* r, LaneState* state, const LaneFilter* f,
                                           float* const* out, int from, int to) noexcept
{
    if (sets == 2)
        runLanes<Mode, HighPass, 2>(r, state, f, out, from, to);
    else
        runLanes<Mode, HighPass, 1>(r, state, f, out, from, to);
}

static void setLane(LaneFilter& lf, int l, const AwmEngine::StepFilter& f) noexcept
{
    for (size_t s = 0; s < 3; ++s)
    {
        lf.a1[s][l] = f.a1[s];
        lf.a2[s][l] = f.a2[s];
        lf.a3[s][l] = f.a3[s];
        lf.k[s][l] = f.k[s];
    }
    lf.onePole[l] = f.onePole;
}

/** Sets a lane's two sections (and, for the kinds that have it, its one-pole factor) to the
    solved filter j. */
static void setLane(LaneFilter& lf, int l, const AwmEngine::FilterRequests& r, size_t j, bool onePole) noexcept
{
    lf.a1[0][l] = r.a1a[j];
    lf.a2[0][l] = r.a2a[j];
    lf.a3[0][l] = r.a3a[j];
    lf.k[0][l] = r.damping1[j];
    lf.a1[1][l] = r.a1b[j];
    lf.a2[1][l] = r.a2b[j];
    lf.a3[1][l] = r.a3b[j];
    lf.k[1][l] = r.damping2[j];
    if (onePole)
        lf.onePole[l] = r.onePole[j];
}

/** The lane's two sections and one-pole factor, back into a voice's filter. */
static void getLane(const LaneFilter& lf, int l, AwmEngine::StepFilter& f) noexcept
{
    for (size_t s = 0; s < 2; ++s)
    {
        f.a1[s] = lf.a1[s][l];
        f.a2[s] = lf.a2[s][l];
        f.a3[s] = lf.a3[s][l];
        f.k[s] = lf.k[s][l];
    }
    f.onePole = lf.onePole[l];
}

/** Flushes the tiny filter states of the lanes marked in `marked` to zero, as a lane alone
    does with fabs(x) < kFlushBelow. Inlined into the filter's clones: out of line it is built
    for the baseline, which passes the vector `marked` otherwise than an AVX2 caller does. */
[[gnu::always_inline]] static void flushLanes(LaneState& st, LaneBits marked) noexcept
{
    for (Lanes* state : { &st.ic1a, &st.ic2a, &st.ic1b, &st.ic2b, &st.hp1, &st.hp2, &st.pole })
    {
        const Lanes x = *state;
        const auto tiny = (x < kFlushBelow) & (x > -kFlushBelow) & (marked != 0);
        *state = tiny ? Lanes {} : x;
    }
}

/** Reads and filters the pass of every voice in the group into its output, each control step
    with its own increment and coefficients (those that moved come from the pass's solved
    requests, the others stay); a step that starts at a control step first flushes tiny filter
    states to zero. Sets each pass's `produced`, leaves each voice with its last increment and
    filter, and ends a one-shot voice that plays its last sample. */
[[gnu::always_inline]] static void filter(int kind, LaneGroup& g, int n) noexcept
{
    float* const* lanesOut = g.out;
    LaneState st[kSets];
    LaneFilter f[kSets];
    LaneReads r[kSets];
    int segment[kSets * kLanes] {};
    double laneIncrement[kSets * kLanes] {}; ///< each voice's increment as planned
    const int lanes = g.sets * kLanes;
    const bool hasOnePole = kind == 1 || kind == 3 || kind == 17;
    for (int m = 0; m < lanes; ++m)
    {
        const int set = m / kLanes, l = m % kLanes;
        LaneReads& rs = r[set];
        LaneState& ss = st[set];
        const AwmEngine::Voice* v = g.voice[m];
        rs.ended[l] = false;
        if (v == nullptr)
        {
            // An unused lane stands still on silence, through a filter of zeros.
            rs.zone[l] = nullptr;
            rs.samples[l] = kStill;
            rs.position[l] = 0.0;
            rs.increment[l] = 0.0;
            rs.readLimit[l] = 1.0;
            rs.stepLimit[l] = std::numeric_limits<double>::infinity();
            rs.planned[l] = rs.produced[l] = 0;
            setLane(f[set], l, AwmEngine::StepFilter {});
            ss.ic1a[l] = ss.ic2a[l] = ss.ic1b[l] = ss.ic2b[l] = ss.hp1[l] = ss.hp2[l] = ss.pole[l] = 0.0;
            continue;
        }
        const AwmEngine::Pass& p = *g.pass[m];
        const AwmEngine::Zone& z = *v->zone;
        rs.zone[l] = &z;
        rs.samples[l] = z.samples;
        rs.position[l] = v->position;
        rs.readLimit[l] = z.loop ? double(z.loopEnd) : double(z.count - 1);
        rs.stepLimit[l] = z.loop ? double(z.loopEnd) + 1.0 : double(z.count - 1);
        const int last = p.segments - 1;
        rs.planned[l] = p.start[size_t(last)] + p.length[size_t(last)];
        rs.produced[l] = rs.planned[l];
        rs.increment[l] = laneIncrement[m] = v->increment;
        setLane(f[set], l, v->filter);
        ss.ic1a[l] = v->svfIc1[0];
        ss.ic1b[l] = v->svfIc1[1];
        ss.ic2a[l] = v->svfIc2[0];
        ss.ic2b[l] = v->svfIc2[1];
        ss.hp1[l] = v->hpfState[0];
        ss.hp2[l] = v->hpfState[1];
        ss.pole[l] = v->onePole;
    }

    // A set whose voices step together (the same segments, each step's solutions side by
    // side among the requests, as voices stepped as a set leave them) takes each step's
    // filters and increments as whole vectors.
    bool together[kSets] {};
    int setSegment[kSets] {};
    for (int set = 0; set < g.sets; ++set)
    {
        const AwmEngine::Pass* first = g.pass[set * kLanes];
        bool same = first != nullptr;
        for (int l = 1; same && l < kLanes; ++l)
        {
            const AwmEngine::Pass* p = g.pass[set * kLanes + l];
            same = p != nullptr && p->segments == first->segments;
            for (size_t s = 0; same && s < size_t(first->segments); ++s)
                same = p->start[s] == first->start[s] && p->filterAt[s] == first->filterAt[s] + l
                       && p->pitchAt[s] == first->pitchAt[s] + l;
        }
        together[set] = same;
    }

    for (int pos = 0; pos < n;)
    {
        int end = n;
        LaneBits flushing[kSets] {};
        for (int set = 0; set < g.sets; ++set)
        {
            if (!together[set])
                continue;
            const AwmEngine::Pass* const* p = g.pass + set * kLanes;
            const size_t s = size_t(setSegment[set]);
            if (setSegment[set] < p[0]->segments && p[0]->start[s] == pos)
            {
                LaneBits newFilter, newPitch, reading;
                for (int l = 0; l < kLanes; ++l)
                {
                    newFilter[l] = p[l]->newFilter[s] ? ~uint64_t {} : 0;
                    newPitch[l] = p[l]->newPitch[s] ? ~uint64_t {} : 0;
                    reading[l] = r[set].samples[l] != kStill ? ~uint64_t {} : 0;
                    flushing[set][l] = p[l]->flush[s] ? 1 : 0;
                }
                bool anyFilter = false, anyPitch = false;
                for (int l = 0; l < kLanes; ++l)
                {
                    anyFilter = anyFilter || newFilter[l] != 0;
                    anyPitch = anyPitch || newPitch[l] != 0;
                }
                if (anyFilter)
                {
                    const AwmEngine::FilterRequests& q = *g.filters;
                    const size_t at = p[0]->filterAt[s];
                    LaneFilter& lf = f[set];
                    lf.a1[0] = newFilter != 0 ? lanesAt(q.a1a.data() + at) : lf.a1[0];
                    lf.a2[0] = newFilter != 0 ? lanesAt(q.a2a.data() + at) : lf.a2[0];
                    lf.a3[0] = newFilter != 0 ? lanesAt(q.a3a.data() + at) : lf.a3[0];
                    lf.k[0] = newFilter != 0 ? lanesAt(q.damping1.data() + at) : lf.k[0];
                    lf.a1[1] = newFilter != 0 ? lanesAt(q.a1b.data() + at) : lf.a1[1];
                    lf.a2[1] = newFilter != 0 ? lanesAt(q.a2b.data() + at) : lf.a2[1];
                    lf.a3[1] = newFilter != 0 ? lanesAt(q.a3b.data() + at) : lf.a3[1];
                    lf.k[1] = newFilter != 0 ? lanesAt(q.damping2.data() + at) : lf.k[1];
                    if (hasOnePole)
                        lf.onePole = newFilter != 0 ? lanesAt(q.onePole.data() + at) : lf.onePole;
                }
                if (anyPitch)
                {
                    const Lanes increment = lanesAt(g.pitches->increment.data() + p[0]->pitchAt[s]);
                    r[set].increment = (newPitch & reading) != 0 ? increment : r[set].increment;
                    for (int l = 0; l < kLanes; ++l)
                        if (newPitch[l] != 0)
                            laneIncrement[set * kLanes + l] = increment[l];
                }
                ++setSegment[set];
            }
            if (setSegment[set] < p[0]->segments)
                end = std::min(end, p[0]->start[size_t(setSegment[set])]);
        }
        for (int m = 0; m < lanes; ++m)
        {
            const AwmEngine::Pass* p = g.pass[m];
            if (p == nullptr || together[m / kLanes])
                continue;
            const int set = m / kLanes, l = m % kLanes;
            const size_t s = size_t(segment[m]);
            if (segment[m] < p->segments && p->start[s] == pos)
            {
                if (p->newFilter[s])
                    setLane(f[set], l, *g.filters, p->filterAt[s], hasOnePole);
                if (p->newPitch[s])
                {
                    laneIncrement[m] = g.pitches->increment[p->pitchAt[s]];
                    if (r[set].samples[l] != kStill)
                        r[set].increment[l] = laneIncrement[m];
                }
                if (p->flush[s])
                    flushing[set][l] = 1;
                ++segment[m];
            }
            if (segment[m] < p->segments)
                end = std::min(end, p->start[size_t(segment[m])]);
        }
        for (int set = 0; set < g.sets; ++set)
        {
            bool any = false;
            for (int l = 0; l < kLanes; ++l)
                any = any || flushing[set][l] != 0;
            if (any)
                flushLanes(st[set], flushing[set]);
        }
        const int sets = g.sets;
        switch (kind)
        {
        case 0: runSets<0, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 1: runSets<1, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 2: runSets<2, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 3: runSets<3, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 4: runSets<4, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 5: runSets<5, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 6: runSets<6, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 7: runSets<7, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 8: runSets<8, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 9: runSets<9, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 10: runSets<10, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 11: runSets<11, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 12: runSets<12, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 13: runSets<13, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 15: runSets<15, false>(sets, r, st, f, lanesOut, pos, end); break;
        case 16: runSets<2, true>(sets, r, st, f, lanesOut, pos, end); break;
        case 17: runSets<3, true>(sets, r, st, f, lanesOut, pos, end); break;
        default: runSets<14, false>(sets, r, st, f, lanesOut, pos, end); break;
        }
        pos = end;
    }

    for (int m = 0; m < lanes; ++m)
    {
        AwmEngine::Voice* v = g.voice[m];
        if (v == nullptr)
            continue;
        const int set = m / kLanes, l = m % kLanes;
        const LaneReads& rs = r[set];
        const LaneState& ss = st[set];
        AwmEngine::Pass& p = *g.pass[m];
        p.produced = rs.produced[l];
        p.output = g.out[set] + l;
        p.stride = kLanes;
        if (rs.ended[l])
            v->active = false; // a one-shot has played its last sample
        v->position = rs.position[l];
        v->increment = laneIncrement[m];
        getLane(f[set], l, v->filter);
        v->svfIc1 = { ss.ic1a[l], ss.ic1b[l] };
        v->svfIc2 = { ss.ic2a[l], ss.ic2b[l] };
        v->hpfState = { ss.hp1[l], ss.hp2[l] };
        v->onePole = ss.pole[l];
    }
}

};

// The filters' recurrences wait on each multiply and add in turn: on processors with fused
// multiply-add (the x86-64-v3 clone) each pair is one step with one rounding, which shortens
// every section's chain. Its samples differ from the plain clone's by about one float output
// step (AwmEngineMatchesReferenceTest measures it); a given processor always takes the same
// clone, so block splits still play identical samples. GCC only: other compilers keep the
// common clones.
#if SV_DISPATCH_WIDE && defined(__GNUC__) && !defined(__clang__)
  #define SV_FILTER_DISPATCH __attribute__((target_clones("arch=x86-64-v3", "default"), optimize("fp-contract=fast")))
#else
  #define SV_FILTER_DISPATCH SV_DISPATCH
#endif
SV_FILTER_DISPATCH void filterLanes(int kind, LaneGroup& g, int n) noexcept
{
    LaneKit<kLanes>::filter(kind, g, n);
}

/** filterLanes for one or two voices in one set of two lanes, the width of an SSE2 register:
    a voice alone then pays for one empty lane rather than three. */
void filterPair(int kind, LaneGroup& g, int n) noexcept
{
    LaneKit<2>::filter(kind, g, n);
}

/** mixVoice for one stride. */
template <int Stride>
[[gnu::always_inline]] inline void mixStrided(float* left, float* right, const float* out, const float* amplitude,
                                              int n, float panLeft, float panRight) noexcept
{
    for (int j = 0; j < n; ++j)
    {
        const float a = amplitude[j];
        float gl = panLeft * a;
        float gr = a * panRight;
        if (std::fabs(gl) < kGainFloor)
            gl = 0.0f;
        if (std::fabs(gr) < kGainFloor)
            gr = 0.0f;
        left[j] += out[j * Stride] * gl;
        right[j] += out[j * Stride] * gr;
    }
}

/** Adds one voice's filtered output (sample j at out[j * stride], stride 2 or 4: the lanes of
    its set) at its gains into the buffers. The gain and output floors keep a dying voice from
    writing denormals. */
SV_DISPATCH void mixVoice(float* left, float* right, const float* out, int stride, const float* amplitude, int n,
                          float panLeft, float panRight) noexcept
{
    // The strides of sets of two and of four lanes, each known to the compiler.
    if (stride == 2)
        mixStrided<2>(left, right, out, amplitude, n, panLeft, panRight);
    else
        mixStrided<4>(left, right, out, amplitude, n, panLeft, panRight);
}

typedef float Floats4 __attribute__((vector_size(4 * sizeof(float))));
typedef float Floats8 __attribute__((vector_size(8 * sizeof(float))));
typedef int Ints8 __attribute__((vector_size(8 * sizeof(int))));

/** mixVoice for the four voices of a set of four lanes in lane order (their outputs
    interleaved, four to a sample), each sample's sum taken voice after voice as four calls of
    mixVoice take it: eight samples of the four outputs are turned into eight samples of each
    voice with shuffles inside each half of the vector, then gained and added in turn. */
SV_DISPATCH void mixSet(float* left, float* right, const float* interleaved, const float* const* amplitude, int n,
                        const float* panLeft, const float* panRight) noexcept
{
    // No helper takes or returns a vector here: Clang refuses such a call from the AVX2 clone to
    // code built without AVX, as their calling conventions differ.
#define SV_GAINED(x) (__builtin_bit_cast(Floats8, __builtin_bit_cast(Ints8, x) & 0x7fffffff) < kGainFloor ? Floats8 {} : (x))
    int j = 0;
    for (; j + 8 <= n; j += 8)
    {
        // Row i: the four outputs of sample j + i, then of sample j + 4 + i.
        Floats8 row[4];
        for (int i = 0; i < 4; ++i)
        {
            Floats4 early, late;
            std::memcpy(&early, interleaved + (j + i) * 4, sizeof early);
            std::memcpy(&late, interleaved + (j + 4 + i) * 4, sizeof late);
            row[i] = __builtin_shufflevector(early, late, 0, 1, 2, 3, 4, 5, 6, 7);
        }
        Floats8 voice[4];
        dsp::transposeHalves(row, voice);
        Floats8 l, r;
        std::memcpy(&l, left + j, sizeof l);
        std::memcpy(&r, right + j, sizeof r);
        for (int v = 0; v < 4; ++v)
        {
            Floats8 a;
            std::memcpy(&a, amplitude[v] + j, sizeof a);
            const Floats8 gl = panLeft[v] * a;
            const Floats8 gr = a * panRight[v];
            l += voice[v] * SV_GAINED(gl);
            r += voice[v] * SV_GAINED(gr);
        }
        std::memcpy(left + j, &l, sizeof l);
        std::memcpy(right + j, &r, sizeof r);
    }
    for (; j < n; ++j)
        for (int v = 0; v < 4; ++v)
        {
            const float a = amplitude[v][j];
            float gl = panLeft[v] * a;
            float gr = a * panRight[v];
            if (std::fabs(gl) < kGainFloor)
                gl = 0.0f;
            if (std::fabs(gr) < kGainFloor)
                gr = 0.0f;
            left[j] += interleaved[j * 4 + v] * gl;
            right[j] += interleaved[j * 4 + v] * gr;
        }
#undef SV_GAINED
}
} // namespace


namespace
{
/** 1 / n! */
constexpr double inverseFactorial(int n) noexcept
{
    double f = 1.0;
    for (int i = 2; i <= n; ++i)
        f *= i;
    return 1.0 / f;
}

/** c[0] + c[1] y + ... + c[N - 1] y^(N - 1) as a tree of products (Estrin's scheme): each
    level pairs neighbours with the next square of y, so the independent pairs run side by side
    and the result comes after about log2 N multiply-adds rather than N. T is a double or a set
    of lanes. */
template <typename T, int N>
[[gnu::always_inline]] inline T estrinLevel(const T (&c)[N], T y) noexcept
{
    if constexpr (N == 1)
        return c[0];
    else
    {
        T pairs[(N + 1) / 2];
        for (int i = 0; i < N / 2; ++i)
            pairs[i] = c[2 * i] + c[2 * i + 1] * y;
        if constexpr (N % 2 == 1)
            pairs[N / 2] = c[N - 1];
        return estrinLevel(pairs, y * y);
    }
}

template <typename T, int N>
[[gnu::always_inline]] inline T polynomial(const double (&c)[N], T y) noexcept
{
    T first[(N + 1) / 2];
    for (int i = 0; i < N / 2; ++i)
        first[i] = c[2 * i] + c[2 * i + 1] * y;
    if constexpr (N % 2 == 1)
        first[N / 2] = T {} + c[N - 1];
    return estrinLevel(first, y * y);
}

template <int N, int First, int Stride, int Sign>
constexpr auto taylor() noexcept
{
    struct Coefficients
    {
        double c[N];
    } r {};
    for (int i = 0; i < N; ++i)
        r.c[i] = (Sign < 0 && i % 2 == 1 ? -1.0 : 1.0) * inverseFactorial(First + Stride * i);
    return r;
}

/// e^t to t^12, 2^x's Taylor series after its reduction to |t| <= ln(2) / 2.
constexpr auto kExpSeries = taylor<13, 0, 1, 1>();
/// sin(x) / x and cos(x) as series in x^2, to x^19 and x^20.
constexpr auto kSinSeries = taylor<10, 1, 2, -1>();
constexpr auto kCosSeries = taylor<11, 0, 2, -1>();

/// Four control steps' values side by side.
using Quad = double __attribute__((vector_size(4 * sizeof(double))));
using QuadBits = unsigned long long __attribute__((vector_size(4 * sizeof(long long))));

/** The bits of a double, or of each lane, and back. */
[[gnu::always_inline]] inline uint64_t bitsOf(double x) noexcept { return std::bit_cast<uint64_t>(x); }
[[gnu::always_inline]] inline double fromBits(uint64_t x) noexcept { return std::bit_cast<double>(x); }
[[gnu::always_inline]] inline QuadBits bitsOf(Quad x) noexcept { return std::bit_cast<QuadBits>(x); }
[[gnu::always_inline]] inline Quad fromBits(QuadBits x) noexcept { return std::bit_cast<Quad>(x); }

/** 2^x for |x| < 1000: 2^n e^t with n the nearest whole number and t = (x - n) ln 2 within
    +-0.35, where the Taylor series to t^12 leaves less than 2e-16. Adding 1.5 * 2^52 rounds x
    to n and leaves n in the low bits. T is a double or a set of lanes. */
template <typename T>
[[gnu::always_inline]] inline T exp2Core(T x) noexcept
{
    constexpr double kRound = 6755399441055744.0; // 1.5 * 2^52
    const T shifted = x + kRound;
    const T n = shifted - kRound;
    const T t = (x - n) * 0.69314718055994530942;
    return polynomial(kExpSeries.c, t) * fromBits((bitsOf(shifted) + 1023u) << 52);
}

/** tan(x) for 0 <= x <= AwmEngine::kFastTanLimit: sine and cosine by their Taylor series, which
    leave below 1e-15 of the cosine at the top of the range, side by side, then one division. */
template <typename T>
[[gnu::always_inline]] inline T tanCore(T x) noexcept
{
    const T x2 = x * x;
    return x * polynomial(kSinSeries.c, x2) / polynomial(kCosSeries.c, x2);
}


[[gnu::always_inline]] inline Quad loadQuad(const double* p) noexcept
{
    Quad q;
    std::memcpy(&q, p, sizeof q);
    return q;
}

[[gnu::always_inline]] inline void storeQuad(double* p, Quad q) noexcept { std::memcpy(p, &q, sizeof q); }

/** The read increments of n control steps, four at a time: 2^arg times the zone's rate over
    the output rate, limited to kMaxIncrement (which also takes a pitch that is not a number).
    The arrays hold n rounded up to four. */
[[gnu::always_inline]] inline void pitchesOf(const double* arg, const double* ratio, double* increment, int n) noexcept
{
    for (int i = 0; i < n; i += 4)
    {
        const Quad x = loadQuad(arg + i);
        const auto inside = (x > -1000.0) & (x < 1000.0);
        Quad y = exp2Core(inside ? x : Quad {}) * loadQuad(ratio + i);
        y = y < kMaxIncrement ? y : Quad {} + kMaxIncrement;
        storeQuad(increment + i, y);
        for (int l = 0; l < 4; ++l)
            if (!inside[l] && i + l < n)
            {
                const double far = AwmEngine::fastExp2(x[l]) * ratio[i + l];
                increment[i + l] = far < kMaxIncrement ? far : kMaxIncrement;
            }
    }
}

/** Integrator gains of cutoffs in Hz, as stepCoefficient, for four steps. */
[[gnu::always_inline]] inline Quad quadCoefficient(Quad hz, double maxHz, double piOverRate) noexcept
{
    const Quad f = hz < 10.0 ? Quad {} + 10.0 : (maxHz < hz ? Quad {} + maxHz : hz);
    const Quad angle = f * piOverRate;
    const auto inside = (angle >= 0.0) & (angle <= AwmEngine::kFastTanLimit);
    Quad g = tanCore(inside ? angle : Quad {});
    for (int l = 0; l < 4; ++l)
        if (!inside[l])
            g[l] = AwmEngine::fastTan(angle[l]);
    return g;
}

/** The two sections and the one-pole factor (when `onePole`; else it is left as it was) of
    four control steps' filters, requests i to i + 3, from each step's cutoff (cutoff units), the
    second section's cutoff ratio and each section's damping. */
[[gnu::always_inline]] inline void filtersOf(AwmEngine::FilterRequests& r, int i, double maxHz, double piOverRate,
                                              double onePoleScale, bool onePole) noexcept
{
    {
        const Quad c = loadQuad(r.cutoff.data() + i);
        const Quad limited = 300.0 < c ? Quad {} + 300.0 : c;
        const Quad hz = c < 0.0 ? Quad {} + 25.0 : 25.0 * exp2Core(limited * (9.6 / 255.0));
        const Quad g1 = quadCoefficient(hz, maxHz, piOverRate);
        // A second section at the first one's cutoff (ratio 1, as every structure but the
        // parallel ones has) has the first one's gain: hz * 1 is hz.
        const Quad distance = loadQuad(r.distance.data() + i);
        const auto apart = distance != 1.0;
        const bool same = !(apart[0] | apart[1] | apart[2] | apart[3]);
        const Quad g2 = same ? g1 : quadCoefficient(hz * distance, maxHz, piOverRate);
        const Quad k1 = loadQuad(r.damping1.data() + i);
        const Quad k2 = loadQuad(r.damping2.data() + i);
        const Quad a1a = 1.0 / (1.0 + g1 * (g1 + k1));
        const Quad a1b = 1.0 / (1.0 + g2 * (g2 + k2));
        const Quad a2a = g1 * a1a, a2b = g2 * a1b;
        storeQuad(r.a1a.data() + i, a1a);
        storeQuad(r.a2a.data() + i, a2a);
        storeQuad(r.a3a.data() + i, g1 * a2a);
        storeQuad(r.a1b.data() + i, a1b);
        storeQuad(r.a2b.data() + i, a2b);
        storeQuad(r.a3b.data() + i, g2 * a2b);
        if (onePole)
        {
            const Quad pole = maxHz < hz ? Quad {} + maxHz : hz;
            storeQuad(r.onePole.data() + i, 1.0 - exp2Core(pole * onePoleScale));
        }
    }
}

/// Control steps that can begin within one pass.
constexpr int kPassSteps = AwmEngine::kPassSamples / AwmEngine::kStepSamples;

/// What comparing two Quads gives: all bits set in each lane where it holds.
using QuadMask = decltype(Quad {} < Quad {});

[[gnu::always_inline]] inline void storeMask(long long* p, QuadMask q) noexcept { std::memcpy(p, &q, sizeof q); }

/** The output rate's figures and the settings that hold through one pass. */
struct PassFigures
{
    double stepSeconds, tuneSemitones, bendAmount, maxCutoffHz, piOverRate, onePoleScale;
    bool bendUp; ///< the bend is upwards (or none): each part's upward range applies
};

/** What the control steps of one pass give a set of up to four voices, lane by lane. */
struct SetControl
{
    alignas(32) double gain[kPassSteps][4];           ///< envelope and LFO gain of each step
    alignas(32) long long pitchMoved[kPassSteps][4];  ///< all bits set where the step moved the pitch
    alignas(32) long long filterMoved[kPassSteps][4]; ///< ... or the cutoff
    int pitchAt[kPassSteps];  ///< each step's first request: lane l's solution is l beyond it
    int filterAt[kPassSteps];
    int end[4];               ///< the step at which the voice ends, or -1
};

/** A Quad of one value per lane, each worked out on its own (and read from its own voice):
    no wide load then waits for narrow stores. */
template <typename F>
[[gnu::always_inline]] inline Quad perLane(F f) noexcept
{
    return Quad { double(f(0)), double(f(1)), double(f(2)), double(f(3)) };
}

template <typename F>
[[gnu::always_inline]] inline QuadMask maskPerLane(F f) noexcept
{
    return QuadMask { f(0) ? -1 : 0, f(1) ? -1 : 0, f(2) ? -1 : 0, f(3) ? -1 : 0 };
}

/** One envelope of each lane, as AwmEngine::Env. */
struct EnvLanes
{
    Quad stage, value, start, target, elapsed, duration;
};

/** Reads the amplitude (or the filter) envelope of every lane's voice. */
template <typename V>
[[gnu::always_inline]] inline EnvLanes loadEnvelopes(V voice, bool amplitude) noexcept
{
    const auto env = [&](int l) -> const AwmEngine::Env& { return amplitude ? voice(l).ampEnv : voice(l).filterEnv; };
    return { perLane([&](int l) { return env(l).stage; }), perLane([&](int l) { return env(l).value; }),
             perLane([&](int l) { return env(l).start; }), perLane([&](int l) { return env(l).target; }),
             perLane([&](int l) { return env(l).elapsed; }), perLane([&](int l) { return env(l).duration; }) };
}

/** One control step of the envelope of the lanes in `stepping`, as AwmEngine::stepEnv: a lane
    that holds, sustains, has finished or moves along a straight segment that goes on takes
    its step here; any other (the end of a hold or a segment, a falling gain, which moves in
    decibels) is marked in the mask returned, untouched, for stepEnv. */
[[gnu::always_inline]] inline QuadMask stepEnvelopes(EnvLanes& e, QuadMask stepping, double dt, bool amplitude) noexcept
{
    const Quad elapsed = e.elapsed + dt;
    Quad f = e.duration <= 0.0 ? Quad {} + 1.0 : elapsed / e.duration;
    f = f >= 1.0 ? Quad {} + 1.0 : f;
    const QuadMask hold = e.stage == 1.0;
    const QuadMask running = (e.stage == 2.0) | (e.stage == 4.0);
    const QuadMask straight = amplitude ? (e.start <= e.target) : (QuadMask {} - 1);
    const QuadMask holds = hold & ((elapsed >= e.duration) == 0);
    const QuadMask goesOn = running & straight & (f < 1.0);
    const QuadMask moves = stepping & (holds | goesOn);
    e.elapsed = moves != 0 ? elapsed : e.elapsed;
    e.value = (stepping & goesOn) != 0 ? e.start + (e.target - e.start) * f : e.value;
    return stepping & (hold | running) & ~(holds | goesOn);
}

/** The control steps of a pass for up to four voices side by side, one voice per lane (lanes
    past n repeat lane 0 and take no step): each voice's envelopes one by one, then the LFO,
    gain, pitch and cutoff of the four at once, the arithmetic of each voice alone in the same
    order. Voice l takes up to steps[l] steps; one whose amplitude envelope finishes, or which
    is released and falls silent, ends at that step (`end`). Increments and filters of the
    lanes that moved them are solved among the requests from pitchCount and filterCount on,
    four per step that moved any. Leaves each voice's envelopes, elapsed time, LFO and last
    pitch and cutoff as its last step left them. Written as a helper that each clone of
    controlSet inlines: Clang refuses a call that returns a vector of four doubles made straight
    from an AVX2 clone to a helper built without AVX, as its calling convention would differ. */
[[gnu::always_inline]] inline void controlLanes(AwmEngine::Voice* const* voice, const AwmEngine::Part* const* part,
                                                const AwmEngine::Element* const* element, const int* steps, int n,
                                                const PassFigures& pf, SetControl& out, AwmEngine::PitchRequests& pr,
                                                int& pitchCount, AwmEngine::FilterRequests& fr, int& filterCount) noexcept
{
    const double dt = pf.stepSeconds;
    const auto lane = [&](int l) -> AwmEngine::Voice& { return *voice[l < n ? l : 0]; };
    const auto el = [&](int l) -> const AwmEngine::Element& { return *element[l < n ? l : 0]; };
    const Quad lfoStep = perLane([&](int l) { return el(l).lfoRate * dt; });
    const Quad lfoDelay = perLane([&](int l) { return el(l).lfoDelaySeconds; });
    const Quad lfoFade = perLane([&](int l) { return el(l).lfoFadeSeconds; });
    const Quad ampDepth = perLane([&](int l) { return el(l).lfoAmpDepth * (1.0 / 127.0); });
    const Quad pitchDepth = perLane([&](int l) { return el(l).lfoPitchDepth * (2.0 / 127.0); });
    const Quad filterDepth = perLane([&](int l) { return el(l).lfoFilterDepth * (64.0 / 127.0); });
    const Quad fine = perLane([&](int l) { return el(l).fineSemitones; });
    const Quad coarse = perLane([&](int l) { return el(l).coarse - 64; });
    const Quad keyPitch = perLane([&](int l) { return lane(l).keyPitch; });
    const Quad bend = perLane([&](int l) {
        const AwmEngine::Part& p = *part[l < n ? l : 0];
        return (pf.bendUp ? p.bendUp : p.bendDown) * pf.bendAmount;
    });
    const Quad rootNote = perLane([&](int l) { return lane(l).zone->rootNote; });
    const Quad ratio = perLane([&](int l) { return lane(l).rateRatio; });
    const Quad keyCutoff = perLane([&](int l) { return lane(l).keyCutoff; });
    const Quad envelopeDepth = perLane([&](int l) { return lane(l).envelopeDepth; });
    const Quad fegDepth = perLane([&](int l) { return el(l).fegDepth - 64; });
    // Damping stays positive, which keeps every section stable.
    const Quad damping1 = perLane([&](int l) {
        const int mode = lane(l).filter.mode;
        return mode == 7 || mode == 9 ? 2.0 : el(l).damping;
    });
    const Quad damping2 = perLane([&](int l) {
        const int mode = lane(l).filter.mode;
        return (mode & 0b1011) != 0 ? (mode == 7 || mode == 9 ? 2.0 : el(l).damping) : kButterworthDamping;
    });
    const Quad distance = perLane([&](int l) {
        const int mode = lane(l).filter.mode;
        return mode >= 10 && mode <= 13 ? el(l).distanceRatio : 1.0;
    });
    const QuadMask hasLfo = maskPerLane([&](int l) {
        const AwmEngine::Element& e = el(l);
        return e.lfoAmpDepth > 0 || e.lfoPitchDepth > 0 || e.lfoFilterDepth > 0;
    });
    const QuadMask ampLfo = maskPerLane([&](int l) { return el(l).lfoAmpDepth > 0; });
    const QuadMask square = maskPerLane([&](int l) { return el(l).lfoWave == 2; });
    const QuadMask saw = maskPerLane([&](int l) { return el(l).lfoWave == 0; });
    const QuadMask filtered = maskPerLane([&](int l) { return lane(l).filter.mode != 14; });
    bool onePole = false;
    for (int l = 0; l < n; ++l)
        onePole = onePole || voice[l]->filter.mode == 1 || voice[l]->filter.mode == 3;

    const QuadMask released = maskPerLane([&](int l) { return lane(l).released; });
    EnvLanes amp = loadEnvelopes(lane, true);
    EnvLanes feg = loadEnvelopes(lane, false);
    Quad elapsed = perLane([&](int l) { return lane(l).elapsed; });
    // Takes lane l's envelope step the careful way: the lanes' state back into the voice,
    // stepEnv, and the voice's whole envelope back into the lanes.
    const auto stepAlone = [&](EnvLanes& e, int l, bool amplitude) {
        AwmEngine::Voice& v = *voice[l];
        AwmEngine::Env& env = amplitude ? v.ampEnv : v.filterEnv;
        env.value = e.value[l];
        env.elapsed = e.elapsed[l];
        AwmEngine::stepEnv(env, *element[l], amplitude, dt, amplitude ? v.timeScale : 1.0);
        e.stage[l] = env.stage;
        e.value[l] = env.value;
        e.start[l] = env.start;
        e.target[l] = env.target;
        e.elapsed[l] = env.elapsed;
        e.duration[l] = env.duration;
    };

    Quad phase = perLane([&](int l) { return lane(l).lfoPhase; });
    QuadMask faded = maskPerLane([&](int l) { return lane(l).lfoFaded; });
    Quad lastSemitones = perLane([&](int l) { return lane(l).lastSemitones; });
    Quad lastCutoff = perLane([&](int l) { return lane(l).lastCutoff; });

    Quad left = perLane([&](int l) { return l < n ? steps[l] : 0; }); // steps each lane still takes
    int most = 0;
    for (int l = 0; l < 4; ++l)
    {
        out.end[l] = -1;
        most = std::max(most, l < n ? steps[l] : 0);
    }
    for (int k = 0; k < most; ++k)
    {
        const QuadMask stepping = double(k) < left;
        const QuadMask ampAlone = stepEnvelopes(amp, stepping, dt, true);
        const QuadMask fegAlone = stepEnvelopes(feg, stepping, dt, false);
        const QuadMask alone = ampAlone | fegAlone;
        if ((alone[0] | alone[1] | alone[2] | alone[3]) != 0)
            for (int l = 0; l < n; ++l)
            {
                if (ampAlone[l] != 0)
                    stepAlone(amp, l, true);
                if (fegAlone[l] != 0)
                    stepAlone(feg, l, false);
            }
        elapsed = stepping != 0 ? elapsed + dt : elapsed;
        const QuadMask lfoOn = stepping & hasLfo;
        phase = lfoOn != 0 ? phase + lfoStep : phase;
        for (int l = 0; l < 4; ++l)
            if (lfoOn[l] != 0 && phase[l] >= 1.0) // below 1 the phase keeps its whole part of 0
                phase[l] -= std::floor(phase[l]);
        const auto early = phase < 0.5;
        const Quad squareWave = early ? Quad {} + 1.0 : Quad {} - 1.0;
        const Quad sawWave = 2.0 * phase - 1.0;
        const Quad triangleWave = early ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
        const Quad h = square != 0 ? squareWave : (saw != 0 ? sawWave : triangleWave);
        // The fade only grows with time: once full, it stays full.
        Quad fade = (elapsed - lfoDelay) / lfoFade;
        fade = fade < 0.0 ? Quad {} : (1.0 < fade ? Quad {} + 1.0 : fade);
        const Quad lfo = lfoOn != 0 ? (faded != 0 ? h : h * fade) : Quad {};
        faded = lfoOn != 0 ? (faded | (fade >= 1.0)) : faded;

        Quad a = amp.value;
        a = ampLfo != 0 ? a * (1.0 - ampDepth * (0.5 * lfo + 0.5)) : a;
        storeQuad(out.gain[k], a);

        const Quad semitones = lfo * pitchDepth + pf.tuneSemitones + fine + coarse + keyPitch + bend;
        const QuadMask pitchMoved = stepping & (semitones != lastSemitones);
        storeMask(out.pitchMoved[k], pitchMoved);
        out.pitchAt[k] = pitchCount;
        if ((pitchMoved[0] | pitchMoved[1] | pitchMoved[2] | pitchMoved[3]) != 0)
        {
            lastSemitones = pitchMoved != 0 ? semitones : lastSemitones;
            const Quad arg = (semitones - rootNote) * (1.0 / 12.0);
            double* at = pr.arg.data() + pitchCount;
            storeQuad(at, pitchMoved != 0 ? arg : Quad {});
            storeQuad(pr.ratio.data() + pitchCount, ratio);
            pitchesOf(at, pr.ratio.data() + pitchCount, pr.increment.data() + pitchCount, 4);
            pitchCount += 4;
        }

        const Quad cutoff = keyCutoff + fegDepth * feg.value * (1.0 / 64.0) * envelopeDepth + lfo * filterDepth;
        const QuadMask filterMoved = stepping & filtered & (cutoff != lastCutoff);
        storeMask(out.filterMoved[k], filterMoved);
        out.filterAt[k] = filterCount;
        if ((filterMoved[0] | filterMoved[1] | filterMoved[2] | filterMoved[3]) != 0)
        {
            lastCutoff = filterMoved != 0 ? cutoff : lastCutoff;
            storeQuad(fr.cutoff.data() + filterCount, filterMoved != 0 ? cutoff : Quad {});
            storeQuad(fr.distance.data() + filterCount, distance);
            storeQuad(fr.damping1.data() + filterCount, damping1);
            storeQuad(fr.damping2.data() + filterCount, damping2);
            filtersOf(fr, filterCount, pf.maxCutoffHz, pf.piOverRate, pf.onePoleScale, onePole);
            filterCount += 4;
        }

        const QuadMask ends = stepping & ((amp.stage == 0.0) | (released & (a < kSilentGain)));
        if ((ends[0] | ends[1] | ends[2] | ends[3]) != 0)
            for (int l = 0; l < n; ++l)
                if (ends[l] != 0)
                {
                    out.end[l] = k;
                    left[l] = k + 1; // no further steps
                }
    }

    for (int l = 0; l < n; ++l)
    {
        AwmEngine::Voice& v = *voice[l];
        v.ampEnv.value = amp.value[l];
        v.ampEnv.elapsed = amp.elapsed[l];
        v.filterEnv.value = feg.value[l];
        v.filterEnv.elapsed = feg.elapsed[l];
        v.elapsed = elapsed[l];
        v.lfoPhase = phase[l];
        v.lfoFaded = faded[l] != 0;
        v.lastSemitones = lastSemitones[l];
        v.lastCutoff = lastCutoff[l];
    }
}

SV_DISPATCH void controlSet(AwmEngine::Voice* const* voice, const AwmEngine::Part* const* part,
                            const AwmEngine::Element* const* element, const int* steps, int n,
                            const PassFigures& pf, SetControl& out, AwmEngine::PitchRequests& pr, int& pitchCount,
                            AwmEngine::FilterRequests& fr, int& filterCount) noexcept
{
    controlLanes(voice, part, element, steps, n, pf, out, pr, pitchCount, fr, filterCount);
}
} // namespace

double AwmEngine::fastExp2(double x) noexcept
{
    if (!(x > -1000.0 && x < 1000.0))
        return std::exp2(x); // far out, infinite or not a number
    return exp2Core(x);
}

double AwmEngine::fastTan(double x) noexcept
{
    if (!(x >= 0.0 && x <= kFastTanLimit))
        return std::tan(x);
    return tanCore(x);
}

void AwmEngine::prepare(double newSampleRate) noexcept
{
    sampleRate = std::isfinite(newSampleRate) && newSampleRate > 0.0 ? newSampleRate : kDefaultRateHz;
    sustain = false;
    held.fill(false);
    for (auto& v : voices)
        v.active = false;
    for (auto& t : tails)
        t.active = false;
}

void AwmEngine::setPerformance(const sv::ysfc::Performance* performance, const SampleSet* set)
{
    for (auto& v : voices)
        v.active = false;
    for (auto& t : tails)
        t.active = false;
    parts.clear();
    if (performance == nullptr || set == nullptr)
        return;

    for (const auto& source : performance->awmParts)
    {
        if (parts.size() >= size_t(kMaxParts))
            break;
        Part part;
        static_cast<sv::ysfc::PartInfo&>(part) = source;
        for (const auto& e : source.elements)
        {
            if (!e.on || e.waveBank != 1)
                continue;
            const auto found = set->waves.find(e.wave);
            if (found == set->waves.end())
                continue;
            const SampleSet::Wave& wave = found->second;
            Element element;
            static_cast<sv::ysfc::AwmElement&>(element) = e;
            element.lfoRate = std::exp2(e.lfoSpeed / 7.0) * 0.1;
            element.lfoDelaySeconds = timeOf(e.lfoDelay);
            element.lfoFadeSeconds = std::max(0.01, timeOf(e.lfoFade));
            element.fineSemitones = (e.fine - 64) / 100.0;
            element.distanceRatio = std::exp2((e.distance - 128) / 64.0);
            element.damping = 1.0 / (12.0 * std::max(e.resonance, 0) / 127.0 + 0.707);
            const size_t banks = std::min(wave.keybanks.size(), wave.pcm.size());
            for (size_t j = 0; j < banks; ++j)
            {
                const auto& pcm = wave.pcm[j];
                const auto& bank = wave.keybanks[j];
                if (pcm.size() < 2)
                    continue;
                Zone z;
                z.samples = pcm.data();
                z.count = int(std::min<size_t>(pcm.size(), size_t(INT_MAX)));
                z.loopStart = bank.loopStart;
                z.loopEnd = bank.loopEnd;
                z.loop = bank.loopMode != 1 && bank.loopStart >= 0 && bank.loopStart < bank.loopEnd
                         && bank.loopEnd < z.count;
                z.keyLow = bank.keyLow;
                z.keyHigh = bank.keyHigh;
                z.velLow = bank.velLow;
                z.velHigh = bank.velHigh;
                z.rootNote = bank.rootKey - (bank.coarse - 64) - (bank.fine - 64) * 1.5625 / 100.0;
                z.sampleRate = bank.sampleRate > 0 ? double(bank.sampleRate) : 44100.0;
                z.level = bank.level >= 1 ? float(std::pow(10.0, ((bank.level - 1) * 0.375 - 95.25) / 20.0)) : 0.0f;
                const auto pan = sv::dsp::panGains(sv::dsp::panOffset(part.pan) + sv::dsp::panOffset(e.pan)
                                                   + sv::dsp::panOffset(bank.pan));
                z.panLeft = pan.left;
                z.panRight = pan.right;
                element.zones.push_back(z);
            }
            if (!element.zones.empty())
                part.elements.push_back(std::move(element));
        }
        if (!part.elements.empty())
            parts.push_back(std::move(part));
    }
}

AwmEngine::Voice& AwmEngine::chooseVoice() noexcept
{
    for (auto& v : voices)
        if (!v.active)
            return v;
    Voice* oldest = nullptr;
    for (auto& v : voices)
        if (v.released && (oldest == nullptr || v.serial < oldest->serial))
            oldest = &v;
    if (oldest != nullptr)
        return *oldest;
    oldest = &voices[0];
    for (auto& v : voices)
        if (v.serial < oldest->serial)
            oldest = &v;
    return *oldest;
}

void AwmEngine::keepTail(const Voice& stolen) noexcept
{
    if (stolen.rampAmplitude <= 0.0f)
        return; // it has not sounded yet
    Voice* slot = &tailSlot(tails, [](const Voice& t) { return !t.active; },
                            [](const Voice& t) { return t.serial; });
    const int fadeSamples = std::max(1, int(std::lround(kTailSeconds * sampleRate)));
    *slot = stolen;
    slot->tail = true;
    slot->stepLeft = fadeSamples;
    slot->amplitude = 0.0f;
    slot->amplitudeStep = -stolen.rampAmplitude / float(fadeSamples);
}

void AwmEngine::startVoice(int key, int velocity, int partIndex, int elementIndex, const Zone& zone) noexcept
{
    const Part& part = parts[size_t(partIndex)];
    const Element& e = part.elements[size_t(elementIndex)];
    const int note = noteAfterShift(key, part.noteShift);

    Voice& v = chooseVoice();
    if (v.active)
        keepTail(v);
    v.active = true;
    v.tail = false;
    v.released = false;
    v.sustained = false;
    v.key = key;
    v.velocity = velocity;
    v.part = partIndex;
    v.element = elementIndex;
    v.zone = &zone;
    v.rateRatio = zone.sampleRate / sampleRate;
    v.position = 0.0;
    v.increment = 1.0;
    v.svfIc1 = {};
    v.svfIc2 = {};
    v.hpfState = {};
    v.onePole = 0.0;
    v.elapsed = 0.0;
    v.serial = ++serial;
    v.stepLeft = 0;
    v.rampAmplitude = -1.0f;
    v.amplitudeStep = 0.0f;

    const double vel = std::max(0.01, velocity / 127.0);
    const double velocityFactor = std::pow(vel, 2.0 * (e.levelVelSens - 64) / 63.0);
    const double volume = part.volume < 0 ? 0.0 : std::min(part.volume, 127) / 100.0;
    const double level = e.level / 127.0;
    const double g = zone.level * volume * volume * 0.1 * level * level * velocityFactor;
    v.gainLeft = float(g * zone.panLeft);
    v.gainRight = float(g * zone.panRight);

    v.timeScale = std::exp2((e.ampTimeNoteScale - 64) * ((e.ampTimeNoteCentre - note) / 12.0) * 0.03125);

    v.ampEnv = {};
    v.ampEnv.stage = 2;
    v.ampEnv.value = v.ampEnv.start = ampLevel(e.ampInitLevel);
    v.ampEnv.target = ampLevel(e.ampAttackLevel);
    v.ampEnv.duration = v.timeScale * timeOf(e.ampAttackTime);

    v.filterEnv = {};
    v.filterEnv.value = v.filterEnv.start = fegLevel(e.fegInitLevel);
    v.filterEnv.target = fegLevel(e.fegAttackLevel);
    if (e.fegHoldTime > 0)
    {
        v.filterEnv.stage = 1;
        v.filterEnv.duration = timeOf(e.fegHoldTime);
    }
    else
    {
        v.filterEnv.stage = 2;
        v.filterEnv.duration = timeOf(e.fegAttackTime);
    }

    v.lfoPhase = e.lfoNoteSync != 0 ? 0.0 : double(v.serial % 997) / 997.0;
    v.filterKind = filterKind(e);
    v.filter.mode = filterMode(e); // an extra high-pass section (filterKind 16, 17) is set below
    v.keyPitch = e.pitchKeyCentre + (note - e.pitchKeyCentre) * (e.pitchKeyFollow - 64) / 32.0;
    v.keyCutoff = e.cutoff + (e.cutoffVelSens - 64) * (velocity - 64) / 63.0
                  + (e.cutoffKeyFollow - 64) / 32.0 * (note - 60) / 12.0 * 26.5625;
    v.envelopeDepth = 1.0 - (e.fegDepthVelSens - 64) / 63.0 * (1.0 - velocity / 127.0);
    v.lastSemitones = std::numeric_limits<double>::quiet_NaN();
    v.lastCutoff = std::numeric_limits<double>::quiet_NaN();
    v.lfoFaded = false;
    if (v.filterKind >= 16)
        setSection(v.filter, 2, coefficient(cutoffHz((note - 60) / 12.0 * 26.5625 + e.hpfCutoff), sampleRate),
                   kButterworthDamping);
}

void AwmEngine::noteOn(int key, int velocity) noexcept
{
    if (unsigned(key) > 127u || parts.empty())
        return;
    if (velocity <= 0)
    {
        noteOff(key);
        return;
    }
    held[size_t(key)] = true;

    sv::dsp::forEachSoundingPart(parts.data(), int(parts.size()), key, velocity, [&](int i, const Part& part) {
        const int note = noteAfterShift(key, part.noteShift);
        for (size_t j = 0; j < part.elements.size(); ++j)
        {
            const Element& e = part.elements[j];
            if (!sv::dsp::inRange(note, e.noteLow, e.noteHigh) || !sv::dsp::inRange(velocity, e.velLow, e.velHigh))
                continue;
            for (const Zone& z : e.zones)
                if (z.keyLow <= note && note <= z.keyHigh && z.velLow <= velocity && velocity <= z.velHigh)
                    startVoice(key, velocity, i, int(j), z);
        }
    });
}

void AwmEngine::releaseVoice(Voice& v) noexcept
{
    const Element& e = parts[size_t(v.part)].elements[size_t(v.element)];
    v.released = true;
    v.ampEnv.stage = 4;
    v.ampEnv.start = v.ampEnv.value;
    v.ampEnv.target = 0.0;
    v.ampEnv.elapsed = 0.0;
    v.ampEnv.duration = v.timeScale * timeOf(e.ampReleaseTime);
    v.filterEnv.stage = 4;
    v.filterEnv.start = v.filterEnv.value;
    v.filterEnv.target = fegLevel(e.fegReleaseLevel);
    v.filterEnv.elapsed = 0.0;
    v.filterEnv.duration = timeOf(e.fegReleaseTime);
}

void AwmEngine::noteOff(int key) noexcept
{
    if (unsigned(key) > 127u)
        return;
    held[size_t(key)] = false;
    for (auto& v : voices)
    {
        if (!v.active || v.released || v.key != key)
            continue;
        if (sustain)
            v.sustained = true;
        else
            releaseVoice(v);
    }
}

int AwmEngine::activeVoices() const noexcept
{
    return int(std::count_if(voices.begin(), voices.end(), [](const Voice& v) { return v.active; }));
}

void AwmEngine::allNotesOff(bool force) noexcept
{
    sustain = false;
    held.fill(false);
    if (force)
        for (auto& t : tails)
            t.active = false;
    for (auto& v : voices)
    {
        if (force)
            v.active = false;
        else if (v.active && !v.released)
            releaseVoice(v);
    }
}

void AwmEngine::setSustain(bool down) noexcept
{
    sustain = down;
    if (down)
        return;
    for (auto& v : voices)
    {
        if (!v.active || !v.sustained || held[size_t(v.key)])
            continue;
        v.sustained = false;
        // A voice that all-notes-off already released keeps its running release.
        if (!v.released)
            releaseVoice(v);
    }
}

double AwmEngine::stepEnv(Env& env, const sv::ysfc::AwmElement& e, bool amplitude, double dt,
                          double timeScale) noexcept
{
    switch (env.stage)
    {
    case 1:
        env.elapsed += dt;
        if (env.elapsed >= env.duration)
        {
            env.stage = 2;
            env.segment = 0;
            env.elapsed = 0.0;
            env.start = env.value;
            env.target = fegLevel(e.fegAttackLevel);
            env.duration = timeOf(e.fegAttackTime);
        }
        return env.value;

    case 2:
    case 4:
    {
        env.elapsed += dt;
        double f = env.duration <= 0.0 ? 1.0 : env.elapsed / env.duration;
        if (f >= 1.0)
            f = 1.0;
        if (!amplitude || env.start <= env.target)
            env.value = env.start + (env.target - env.start) * f;
        else if (f >= 1.0 && env.target <= 0.0)
            env.value = 0.0;
        else
        {
            // A falling gain moves evenly in decibels, as the ear hears a decay.
            const double from = dB(env.start);
            env.value = std::pow(10.0, (from + (dB(env.target) - from) * f) / 20.0);
        }
        if (f < 1.0)
            return env.value;

        if (env.stage == 4)
            env.stage = 0;
        else if (env.segment < 2)
        {
            ++env.segment;
            env.start = env.value;
            env.elapsed = 0.0;
            if (amplitude)
            {
                env.target = ampLevel(env.segment == 1 ? e.ampDecay1Level : e.ampDecay2Level);
                env.duration = timeScale * timeOf(env.segment == 1 ? e.ampDecay1Time : e.ampDecay2Time);
            }
            else
            {
                env.target = fegLevel(env.segment == 1 ? e.fegDecay1Level : e.fegDecay2Level);
                env.duration = timeOf(env.segment == 1 ? e.fegDecay1Time : e.fegDecay2Time);
            }
        }
        else
            env.stage = 3;
        return env.value;
    }

    default:
        return env.value;
    }
}

void AwmEngine::planSet(const int* set, int n, int numSamples) noexcept
{
    Voice* voice[4];
    const Part* part[4];
    const Element* element[4];
    int steps[4];
    int done[4];
    for (int l = 0; l < n; ++l)
    {
        Voice& v = slot(set[l]);
        Pass& p = passes[size_t(set[l])];
        voice[l] = &v;
        part[l] = &parts[size_t(v.part)];
        element[l] = &part[l]->elements[size_t(v.element)];
        p.produced = 0;
        p.segments = 0;
        done[l] = 0;
        // The rest of the step running when the pass begins.
        if (v.stepLeft > 0)
        {
            const int len = std::min(v.stepLeft, numSamples);
            p.start[0] = 0;
            p.length[0] = len;
            p.flush[0] = false;
            p.newPitch[0] = false;
            p.newFilter[0] = false;
            p.pitchAt[0] = p.filterAt[0] = uint16_t(l); // as a step's, for the filter's sets
            p.segments = 1;
            v.rampAmplitude = rampGain(v.rampAmplitude, v.amplitudeStep, p.amplitude.data(), len);
            v.stepLeft -= len;
            done[l] = len;
        }
        steps[l] = 0;
        if (done[l] < numSamples)
        {
            if (v.tail)
                v.active = false; // its fade has ended
            else
                steps[l] = (numSamples - done[l] + kStepSamples - 1) / kStepSamples;
        }
    }

    // Short blocks often end before any of the set's voices reaches its next step.
    bool anyStep = false;
    for (int l = 0; l < n; ++l)
        anyStep = anyStep || steps[l] > 0;
    if (!anyStep)
        return;
    const PassFigures figures { stepSeconds, tuneSemitones, std::fabs(double(pitchBend)), maxCutoffHz, piOverRate,
                                onePoleScale, pitchBend >= 0.0f };
    SetControl c;
    controlSet(voice, part, element, steps, n, figures, c, pitchRequests, pitchCount, filterRequests, filterCount);

    for (int l = 0; l < n; ++l)
    {
        Voice& v = *voice[l];
        Pass& p = passes[size_t(set[l])];
        for (int k = 0; k < steps[l]; ++k)
        {
            if (k == c.end[l])
            {
                v.active = false;
                break;
            }
            // The gain ramps from where the last step left it to this step's value.
            v.amplitude = float(c.gain[k][l]);
            if (v.rampAmplitude < 0.0f)
                v.rampAmplitude = v.amplitude;
            v.amplitudeStep = (v.amplitude - v.rampAmplitude) / float(kStepSamples);
            const int len = std::min(kStepSamples, numSamples - done[l]);
            const size_t s = size_t(p.segments++);
            p.start[s] = done[l];
            p.length[s] = len;
            p.flush[s] = true;
            p.newPitch[s] = c.pitchMoved[k][l] != 0;
            p.newFilter[s] = c.filterMoved[k][l] != 0;
            p.pitchAt[s] = uint16_t(c.pitchAt[k] + l);
            p.filterAt[s] = uint16_t(c.filterAt[k] + l);
            v.rampAmplitude = rampGain(v.rampAmplitude, v.amplitudeStep, p.amplitude.data() + done[l], len);
            v.stepLeft = kStepSamples - len;
            done[l] += len;
        }
    }
}

void AwmEngine::render(float* left, float* right, int numSamples) noexcept
{
    if (numSamples < 1 || left == nullptr || right == nullptr)
        return;
    for (int done = 0; done < numSamples;)
    {
        const int n = std::min(kPassSamples, numSamples - done);
        renderPass(left + done, right + done, n);
        done += n;
    }
}

void AwmEngine::renderPass(float* left, float* right, int numSamples) noexcept
{
    stepSeconds = kStepSamples / sampleRate;
    tuneSemitones = tune * 0.01;
    piOverRate = kPi / sampleRate;
    maxCutoffHz = 0.45 * sampleRate;
    onePoleScale = -2.0 * kPi / std::numbers::ln2 / sampleRate;

    // Step every voice's controls, then read and filter the voices of each filter kind side by
    // side, then add them up in voice order.
    std::array<int, kFilterKinds> count {};
    std::array<std::array<int, kSlots>, kFilterKinds> members;
    // Control steps first, for every voice, four at a time. Only the sounding voices' passes
    // are touched from here on.
    pitchCount = filterCount = 0;
    int plannedCount = 0;
    int set[4];
    int inSet = 0;
    for (int i = 0; i < kSlots; ++i)
    {
        if (!slot(i).active)
            continue;
        planned[size_t(plannedCount++)] = uint8_t(i);
        set[inSet++] = i;
        if (inSet == 4)
        {
            planSet(set, inSet, numSamples);
            inSet = 0;
        }
    }
    if (inSet > 0)
        planSet(set, inSet, numSamples);
    liveCount = 0;
    for (int n = 0; n < plannedCount; ++n)
    {
        const int i = planned[size_t(n)];
        if (passes[size_t(i)].segments > 0)
        {
            const size_t kind = slot(i).filterKind;
            members[kind][size_t(count[kind]++)] = i;
            live[size_t(liveCount++)] = uint8_t(i);
        }
    }

    float* room = laneOutput.data();
    for (int kind = 0; kind < kFilterKinds; ++kind)
        for (int first = 0; first < count[size_t(kind)]; first += kSets * kLanes)
        {
            LaneGroup g;
            g.sets = count[size_t(kind)] - first > kLanes ? 2 : 1;
            const int width = count[size_t(kind)] - first <= 2 ? 2 : kLanes; // lanes of a set
            for (int set = 0; set < g.sets; ++set)
            {
                g.out[set] = room;
                room += width * kPassSamples;
            }
            for (int m = 0; m < g.sets * kLanes; ++m)
            {
                const int member = first + m;
                if (member >= count[size_t(kind)])
                {
                    g.pass[m] = nullptr;
                    g.voice[m] = nullptr;
                    continue;
                }
                const int i = members[size_t(kind)][size_t(member)];
                g.pass[m] = &passes[size_t(i)];
                g.voice[m] = &slot(i);
            }
            g.pitches = &pitchRequests;
            g.filters = &filterRequests;
            if (count[size_t(kind)] - first <= 2)
                filterPair(kind, g, numSamples);
            else
                filterLanes(kind, g, numSamples);
        }

    // In voice order; the four voices of a set that follow one another and sound through the
    // pass go in together.
    for (int n = 0; n < liveCount;)
    {
        const Pass& pass = passes[size_t(live[size_t(n)])];
        bool wholeSet = pass.stride == kLanes && n + kLanes <= liveCount;
        for (int l = 0; wholeSet && l < kLanes; ++l)
        {
            const Pass& p = passes[size_t(live[size_t(n + l)])];
            wholeSet = p.output == pass.output + l && p.stride == kLanes && p.produced == numSamples;
        }
        if (wholeSet)
        {
            const float* amplitude[kLanes];
            float panLeft[kLanes], panRight[kLanes];
            for (int l = 0; l < kLanes; ++l)
            {
                const int i = live[size_t(n + l)];
                amplitude[l] = passes[size_t(i)].amplitude.data();
                panLeft[l] = slot(i).gainLeft * gain;
                panRight[l] = slot(i).gainRight * gain;
            }
            mixSet(left, right, pass.output, amplitude, numSamples, panLeft, panRight);
            n += kLanes;
            continue;
        }
        const int i = live[size_t(n)];
        if (pass.produced > 0)
            mixVoice(left, right, pass.output, pass.stride, pass.amplitude.data(), pass.produced,
                     slot(i).gainLeft * gain, slot(i).gainRight * gain);
        ++n;
    }
}
} // namespace sv::awm
