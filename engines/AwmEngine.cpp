#include "engines/AwmEngine.h"
#include "engines/TailSlot.h"
#include "simd/Dispatch.h"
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
constexpr int kFilterKinds = 18;          ///< structures 0..15, then 2 and 3 with the high-pass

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
        std::fill(ramp, ramp + n, gain);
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

// Lanes pass by value only into functions inlined into their caller (one build, one register
// convention); the warning about the two conventions therefore does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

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
    does with fabs(x) < kFlushBelow. */
static void flushLanes(LaneState& st, LaneBits marked) noexcept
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
    // Each set's outputs, sample by sample, one value per lane: one store per sample in the
    // filter loop; handed to the voices at the end.
    alignas(32) float interleaved[kSets][AwmEngine::kPassSamples * kLanes];
    float* const lanesOut[kSets] = { interleaved[0], interleaved[1] };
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

    for (int pos = 0; pos < n;)
    {
        int end = n;
        LaneBits flushing[kSets] {};
        for (int m = 0; m < lanes; ++m)
        {
            const AwmEngine::Pass* p = g.pass[m];
            if (p == nullptr)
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
        const float* from = interleaved[set] + l;
        float* to = p.output.data();
        for (int j = 0; j < p.produced; ++j)
            to[j] = from[j * kLanes];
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

/** Adds one voice's filtered output at its gains into the buffers. The gain and output floors
    keep a dying voice from writing denormals. */
SV_DISPATCH void mixVoice(float* left, float* right, const float* out, const float* amplitude, int n,
                          float panLeft, float panRight) noexcept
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
        left[j] += out[j] * gl;
        right[j] += out[j] * gr;
    }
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

/** The two sections and the one-pole factor (when `onePole`; else it is left as it was) of n
    control steps' filters, four at a time, from each step's cutoff (cutoff units), the second
    section's cutoff ratio and each section's damping. The arrays hold n rounded up to four. */
[[gnu::always_inline]] inline void filtersOf(AwmEngine::FilterRequests& r, int n, double maxHz, double piOverRate,
                                              double onePoleScale, bool onePole) noexcept
{
    for (int i = 0; i < n; i += 4)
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

// Vectors pass only between the functions above, all inlined into these, which take none.
SV_DISPATCH void solvePitches(const double* arg, const double* ratio, double* increment, int n) noexcept
{
    pitchesOf(arg, ratio, increment, n);
}

SV_DISPATCH void solveFilters(AwmEngine::FilterRequests& r, int n, double maxHz, double piOverRate,
                              double onePoleScale, bool onePole) noexcept
{
    filtersOf(r, n, maxHz, piOverRate, onePoleScale, onePole);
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
    v.pendingPitch = false;
    v.pendingFilter = false;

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

bool AwmEngine::controlStep(Voice& v) noexcept
{
    if (v.tail)
    {
        v.active = false; // its fade has ended
        return false;
    }
    const Part& part = parts[size_t(v.part)];
    const Element& e = part.elements[size_t(v.element)];
    const double dt = stepSeconds;

    const double envelope = stepEnv(v.ampEnv, e, true, dt, v.timeScale);
    const double filterEnvelope = stepEnv(v.filterEnv, e, false, dt, 1.0);
    v.elapsed += dt;
    const double lfo = stepLfo(v, e, dt);
    if (!stepGain(v, e, envelope, lfo))
        return false;
    stepPitch(v, part, e, lfo);
    stepFilter(v, e, filterEnvelope, lfo);
    return true;
}

bool AwmEngine::stepGain(Voice& v, const Element& e, double envelope, double lfo) noexcept
{
    double a = envelope;
    if (e.lfoAmpDepth > 0)
        a *= 1.0 - (e.lfoAmpDepth * (1.0 / 127.0)) * (0.5 * lfo + 0.5);
    if (v.ampEnv.stage == 0 || (v.released && a < kSilentGain))
    {
        v.active = false;
        return false;
    }
    // The gain ramps from where the last step left it to this step's value.
    v.amplitude = float(a);
    if (v.rampAmplitude < 0.0f)
        v.rampAmplitude = v.amplitude;
    v.amplitudeStep = (v.amplitude - v.rampAmplitude) / float(kStepSamples);
    return true;
}

double AwmEngine::stepLfo(Voice& v, const Element& e, double dt) const noexcept
{
    if (e.lfoAmpDepth <= 0 && e.lfoPitchDepth <= 0 && e.lfoFilterDepth <= 0)
        return 0.0;
    v.lfoPhase += e.lfoRate * dt;
    if (v.lfoPhase >= 1.0) // below 1 the phase keeps its whole part of 0
        v.lfoPhase -= std::floor(v.lfoPhase);
    const double phase = v.lfoPhase;
    double h;
    if (e.lfoWave == 2)
        h = phase < 0.5 ? 1.0 : -1.0;
    else if (e.lfoWave == 0)
        h = 2.0 * phase - 1.0;
    else
        h = phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
    if (v.lfoFaded)
        return h;
    // The fade only grows with time: once full, it stays full.
    const double fade = std::clamp((v.elapsed - e.lfoDelaySeconds) / e.lfoFadeSeconds, 0.0, 1.0);
    v.lfoFaded = fade >= 1.0;
    return h * fade;
}

void AwmEngine::stepPitch(Voice& v, const Part& part, const Element& e, double lfo) const noexcept
{
    const double bendRange = pitchBend >= 0.0f ? part.bendUp : part.bendDown;
    const double semitones = lfo * (e.lfoPitchDepth * (2.0 / 127.0)) + tuneSemitones + e.fineSemitones
                             + (e.coarse - 64) + v.keyPitch + bendRange * std::fabs(double(pitchBend));
    if (semitones == v.lastSemitones)
        return; // the increment stands
    v.lastSemitones = semitones;
    v.pitchArg = (semitones - v.zone->rootNote) * (1.0 / 12.0); // solved with the pass's others
    v.pendingPitch = true;
}

void AwmEngine::stepFilter(Voice& v, const Element& e, double env, double lfo) const noexcept
{
    const double c = v.keyCutoff + (e.fegDepth - 64) * env * (1.0 / 64.0) * v.envelopeDepth
                     + lfo * (e.lfoFilterDepth * (64.0 / 127.0));
    if (v.filter.mode == 14 || c == v.lastCutoff)
        return; // no filter, or the coefficients stand
    v.lastCutoff = c;
    v.cutoffArg = c; // solved with the pass's others
    v.pendingFilter = true;
}

void AwmEngine::planControl(Voice& v, Pass& pass, int numSamples) noexcept
{
    pass.segments = 0;
    int done = 0;
    while (v.active && done < numSamples)
    {
        bool stepStarts = false;
        if (v.stepLeft == 0)
        {
            if (!controlStep(v))
                break;
            v.stepLeft = kStepSamples;
            stepStarts = true;
        }
        const int len = std::min(v.stepLeft, numSamples - done);
        const size_t s = size_t(pass.segments++);
        pass.start[s] = done;
        pass.length[s] = len;
        pass.flush[s] = stepStarts;
        pass.newPitch[s] = v.pendingPitch;
        pass.newFilter[s] = v.pendingFilter;
        pass.pitchArg[s] = v.pitchArg;
        pass.cutoffArg[s] = v.cutoffArg;
        v.pendingPitch = false;
        v.pendingFilter = false;
        v.rampAmplitude = rampGain(v.rampAmplitude, v.amplitudeStep, pass.amplitude.data() + done, len);
        done += len;
        v.stepLeft -= len;
    }
}

void AwmEngine::solveControl() noexcept
{
    // Gather the steps whose pitch or cutoff moved and solve them four at a time; each step
    // keeps where its solution lies, which the filter passes read.
    PitchRequests& pr = pitchRequests;
    FilterRequests& fr = filterRequests;
    int pitches = 0, filters = 0;
    bool onePole = false;
    for (int n = 0; n < liveCount; ++n)
    {
        const int i = live[size_t(n)];
        Pass& pass = passes[size_t(i)];
        const Voice& v = slot(i);
        const Element& e = parts[size_t(v.part)].elements[size_t(v.element)];
        const int mode = v.filter.mode;
        // Damping stays positive, which keeps every section stable.
        const double k1 = mode == 7 || mode == 9 ? 2.0 : e.damping;
        const double k2 = (mode & 0b1011) != 0 ? k1 : kButterworthDamping;
        const double distance = mode >= 10 && mode <= 13 ? e.distanceRatio : 1.0;
        for (size_t s = 0; s < size_t(pass.segments); ++s)
        {
            if (pass.newPitch[s])
            {
                pr.arg[size_t(pitches)] = pass.pitchArg[s];
                pr.ratio[size_t(pitches)] = v.rateRatio;
                pass.pitchAt[s] = uint16_t(pitches++);
            }
            if (pass.newFilter[s])
            {
                fr.cutoff[size_t(filters)] = pass.cutoffArg[s];
                fr.distance[size_t(filters)] = distance;
                fr.damping1[size_t(filters)] = k1;
                fr.damping2[size_t(filters)] = k2;
                pass.filterAt[s] = uint16_t(filters++);
            }
        }
        onePole = onePole || mode == 1 || mode == 3;
    }
    for (int j = pitches; j % 4 != 0; ++j)
        pr.arg[size_t(j)] = pr.ratio[size_t(j)] = 0.0;
    for (int j = filters; j % 4 != 0; ++j)
    {
        fr.cutoff[size_t(j)] = fr.damping1[size_t(j)] = fr.damping2[size_t(j)] = 0.0;
        fr.distance[size_t(j)] = 1.0;
    }
    solvePitches(pr.arg.data(), pr.ratio.data(), pr.increment.data(), pitches);
    solveFilters(fr, filters, maxCutoffHz, piOverRate, onePoleScale, onePole);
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
    // Control steps first, for every voice: their long chains of arithmetic then overlap.
    // Only the sounding voices' passes are touched from here on.
    liveCount = 0;
    for (int i = 0; i < kSlots; ++i)
    {
        Voice& v = slot(i);
        if (!v.active)
            continue;
        Pass& pass = passes[size_t(i)];
        pass.produced = 0;
        planControl(v, pass, numSamples);
        if (pass.segments > 0)
        {
            const size_t kind = v.filterKind;
            members[kind][size_t(count[kind]++)] = i;
            live[size_t(liveCount++)] = uint8_t(i);
        }
    }

    solveControl();

    for (int kind = 0; kind < kFilterKinds; ++kind)
        for (int first = 0; first < count[size_t(kind)]; first += kSets * kLanes)
        {
            LaneGroup g;
            g.sets = count[size_t(kind)] - first > kLanes ? 2 : 1;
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

    for (int n = 0; n < liveCount; ++n)
    {
        const int i = live[size_t(n)];
        const Pass& pass = passes[size_t(i)];
        if (pass.produced > 0)
            mixVoice(left, right, pass.output.data(), pass.amplitude.data(), pass.produced,
                     slot(i).gainLeft * gain, slot(i).gainRight * gain);
    }
}
} // namespace sv::awm
