#include "engines/Rotary.h"

#include "simd/Dispatch.h"
#include "engines/dsp/FastTanh.h"


#include <algorithm>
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
    const int truncated = int(p); // floor, for p is well inside the int range
    const int whole = truncated - (double(truncated) > p ? 1 : 0);
    index = whole & (Rotary::kLineSize - 1);
    frac = float(p - double(whole));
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
    hornAngles.anchored = drumAngles.anchored = false;
    sampleRate = (newSampleRate > 0.0 && std::isfinite(newSampleRate)) ? newSampleRate : 48000.0;
    crossover = float(1.0 - std::exp(-kTwoPi * kCrossoverHz / sampleRate));
    lowA = lowB = 0.0f;
    hornLine.fill(0.0f);
    drumLine.fill(0.0f);
    hornWrite = drumWrite = 0;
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

    const double perMs = sampleRate / 1000.0;
    const double hornBase = kHornDelayMs * perMs, hornDepth = kHornDepthMs * perMs;
    const double drumBase = kDrumDelayMs * perMs, drumDepth = kDrumDepthMs * perMs;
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
            hornWrite = (hornWrite + n) & mask;
            drumWrite = (drumWrite + n) & mask;
            return;
        }
    }

    // Each pass first writes its samples into the lines, then reads the taps: a tap lies at
    // least 0.2 ms behind the sample written with it, and a pass is short enough that its
    // writes never reach what its taps read.
    const double reach = std::ceil((kHornDelayMs + kHornDepthMs) * perMs) + 2.0;
    const double sinA = std::sin(kTapAngle), cosA = std::cos(kTapAngle);
    const int pass = reach < double(kLineSize - 1) ? std::min(kLineSize - int(reach), kChunk) : 1;
    for (int first = 0; first < n; first += pass)
    {
        const int m = std::min(pass, n - first);
        const int hornStart = hornWrite, drumStart = drumWrite;
        float* outL = left + first;
        float* outR = right + first;
        const float* x = in + first;
        if (driven)
        {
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
        hornAngles.take(hornTurns.data(), m, gridPos, true);
        drumAngles.take(drumTurns.data(), m, gridPos, true);
        gridPos = (gridPos + m) % kAngleGrid;
        SV_ROTARY_CALL(useWidest, placeTaps, hornAngles.sin.data(), hornAngles.cos.data(), hornStart, m, sinA, cosA,
                       hornBase, hornDepth, kHornAm, hornTaps[0], hornTaps[1]);
        SV_ROTARY_CALL(useWidest, placeTaps, drumAngles.sin.data(), drumAngles.cos.data(), drumStart, m, sinA, cosA,
                       drumBase, drumDepth, kDrumAm, drumTaps[0], drumTaps[1]);
        if (fusedPasses && writeAndReadLines(x, outL, outR, m))
            continue;
        writeLines(x, m);
        for (int i = 0; i < m; ++i)
        {
            outL[i] = kHornMix * readTap(hornLine.data(), hornTaps[0], i) + kDrumMix * readTap(drumLine.data(), drumTaps[0], i);
            outR[i] = kHornMix * readTap(hornLine.data(), hornTaps[1], i) + kDrumMix * readTap(drumLine.data(), drumTaps[1], i);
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
    const int hornStart = hornWrite, drumStart = drumWrite;
    // The smallest magnitude of either state tells whether one came near zero; the run of
    // silent writes at the end is counted after the loop.
    float a = lowA, b = lowB;
    float smallest = std::numeric_limits<float>::max();
    float* horn = hornLine.data();
    float* drum = drumLine.data();
    for (int i = 0; i < m; ++i)
    {
        const float xi = x[i];
        a += (xi - a) * crossover;
        b += (a - b) * crossover;
        smallest = std::min(smallest, std::fabs(a));
        smallest = std::min(smallest, std::fabs(b));
        const float low = b;
        const float high = xi - low;
        horn[(hornStart + i) & mask] = high;
        drum[(drumStart + i) & mask] = low;
        outL[i] = kHornMix * readTap(horn, hornTaps[0], i) + kDrumMix * readTap(drum, drumTaps[0], i);
        outR[i] = kHornMix * readTap(horn, hornTaps[1], i) + kDrumMix * readTap(drum, drumTaps[1], i);
    }
    if (smallest < 1e-20f)
        return false;
    int silentEnd = 0;
    while (silentEnd < m)
    {
        const int slot = m - 1 - silentEnd;
        if (!(horn[(hornStart + slot) & mask] == 0.0f && drum[(drumStart + slot) & mask] == 0.0f))
            break;
        ++silentEnd;
    }
    const int quiet = silentEnd == m ? std::min(quietWrites + m, int(kLineSize)) : std::min(silentEnd, int(kLineSize));
    hornWrite = (hornStart + m) & mask;
    drumWrite = (drumStart + m) & mask;
    lowA = a;
    lowB = b;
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
    const int hornStart = hornWrite, drumStart = drumWrite;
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
        hornLine[size_t((hornStart + i) & mask)] = high;
        drumLine[size_t((drumStart + i) & mask)] = low;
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
            hornLine[size_t((hornStart + i) & mask)] = high;
            drumLine[size_t((drumStart + i) & mask)] = low;
            quiet = (high == 0.0f && low == 0.0f) ? std::min(quiet + 1, int(kLineSize)) : 0;
        }
    }
    hornWrite = (hornStart + m) & mask;
    drumWrite = (drumStart + m) & mask;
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
