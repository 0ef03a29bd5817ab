/*
 * A reference rotary-speaker effect. Each block it eases the horn and drum rotor speeds toward the
 * target for `speed`, and may shape the mono input with tanh. It then splits the input with two
 * cascaded one-pole lowpasses, writes the highs into the horn delay line and the lows into the
 * drum line, and reads each line at two taps either side of its rotor angle to make left and
 * right. prepare must run first: it sets the rate-derived crossover coefficient, clears lines and
 * filters, and jumps the rotor speeds to their targets. With skipQuiet set, process skips the
 * sample work for all-zero blocks while isAtRest() holds.
 */
#include "tests/engines/RotaryReference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace sv::organ_reference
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
// About 70 degrees; its sine is about 0.94, so a stopped horn's taps sit 0.5 ms ∓ 0.28 ms behind
// the write index.
constexpr double kTapAngle = 1.2217; // radians either side of the rotor angle
constexpr float kHornMix = 0.85f, kDrumMix = 1.0f;

struct Targets
{
    double horn;
    double drum;
};

// Target rotor speeds in Hz: 0 is slow, 1 is fast, and any other value stops both rotors, which
// then coast down with the down time constants.
Targets targetsFor(int speed)
{
    if (speed == 0)
        return { kSlowHornHz, kSlowDrumHz };
    if (speed == 1)
        return { kFastHornHz, kFastDrumHz };
    return { 0.0, 0.0 };
}

/** One side of a rotor: a delay tap moved by the sine of its angle and shaded by its cosine. */
inline float tap(const std::array<float, Rotary::kLineSize>& line, int write, double sinPsi, double cosPsi,
                 double baseSamples, double depthSamples, float am) noexcept
{
    constexpr int mask = Rotary::kLineSize - 1;
    // The read position lies base − sin·depth samples behind the write index, so as the rotor
    // turns the delay swings by ±depth.
    const double p = double(write) - (sinPsi * depthSamples + baseSamples);
    const double whole = std::floor(p);
    // A negative index, as in the first reads after prepare, is masked to the far end of the line,
    // which then still holds zeros.
    const int64_t j = int64_t(whole);
    const float frac = float(p - whole);
    const float a = line[size_t(j & mask)];
    const float b = line[size_t((j + 1) & mask)];
    // Linear interpolation, then shading by 1 − am·(1 − cos): full level when cos is 1, down to 1
    // − 2·am when it is −1, e.g. 0.6 for the horn.
    return (a + frac * (b - a)) * (1.0f - am * float(1.0 - cosPsi));
}

inline void advance(double& phase, double hz, double sampleRate) noexcept
{
    // Phase is in turns, not radians; e.g. 6.75 Hz at 48 kHz adds 0.000140625 per sample.
    // Subtracting floor keeps it in [0, 1) even if one step exceeds a whole turn.
    phase += hz / sampleRate;
    if (phase >= 1.0)
        phase -= std::floor(phase);
}

/** Keeps a filter state that has decayed far below hearing from turning denormal. */
inline void flushTiny(float& state) noexcept
{
    if (std::fabs(state) < 1e-20f)
        state = 0.0f;
}
} // namespace

void Rotary::prepare(double newSampleRate) noexcept
{
    // A zero, negative, infinite or NaN rate falls back to 48 kHz, so the divisions below never
    // see a bad rate.
    sampleRate = (newSampleRate > 0.0 && std::isfinite(newSampleRate)) ? newSampleRate : 48000.0;
    // One-pole coefficient 1 − e^(−2π·fc/fs): about 0.0994 at 48 kHz.
    crossover = float(1.0 - std::exp(-kTwoPi * kCrossoverHz / sampleRate));
    lowA = lowB = 0.0f;
    hornLine.fill(0.0f);
    drumLine.fill(0.0f);
    hornWrite = drumWrite = 0;
    quietWrites = kLineSize;
    // The rotors start at their target speeds with no ramp.
    const Targets t = targetsFor(speed);
    hornHz = t.horn;
    drumHz = t.drum;
}

void Rotary::process(const float* in, float* left, float* right, int n) noexcept
{
    // Zero or negative n leaves every member, rotor speeds and phases included, untouched.
    if (n <= 0)
        return;
    if (!on)
    {
        for (int i = 0; i < n; ++i)
        {
            // x is read before either write, so left may be the same buffer as in.
            const float x = in[i];
            left[i] = x;
            right[i] = x;
        }
        return;
    }

    // Rotor inertia: one exponential step per block, so any split of the blocks composes.
    const Targets t = targetsFor(speed);
    const double horn0 = hornHz, drum0 = drumHz;
    // Speeding up uses the up time constant; slowing down or stopping uses the down one.
    const double hornTau = t.horn > hornHz ? kHornUpSeconds : kHornDownSeconds;
    const double drumTau = t.drum > drumHz ? kDrumUpSeconds : kDrumDownSeconds;
    // Because e^(−a)·e^(−b) = e^(−(a+b)), two blocks of 100 samples reach the same speed as one of
    // 200 while the target holds. Within the block the speed runs linearly from horn0 to horn1.
    const double horn1 = hornHz + (t.horn - hornHz) * (1.0 - std::exp(-n / (hornTau * sampleRate)));
    const double drum1 = drumHz + (t.drum - drumHz) * (1.0 - std::exp(-n / (drumTau * sampleRate)));
    hornHz = horn1;
    drumHz = drum1;

    // NaN or a non-positive drive fails the comparison and gives 0; values above 1 are clamped to
    // 1.
    const float amount = drive > 0.0f ? std::min(drive, 1.0f) : 0.0f;
    const bool driven = amount > 0.001f;
    // r runs from 1 to 6; norm brings a full-scale input out at exactly 0.9, e.g. drive 1 maps 1.0
    // to tanh(6)/tanh(6)·0.9.
    const float r = 5.0f * amount + 1.0f;
    const float norm = 1.0f / std::tanh(r);

    const double perMs = sampleRate / 1000.0;
    const double hornBase = kHornDelayMs * perMs, hornDepth = kHornDepthMs * perMs;
    const double drumBase = kDrumDelayMs * perMs, drumDepth = kDrumDepthMs * perMs;
    constexpr int mask = kLineSize - 1;

    if (skipQuiet && isAtRest())
    {
        // ORs every sample with its sign bit masked off: the result is zero only if every input is
        // +0 or −0.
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
            for (int i = 0; i < n; ++i)
            {
                const double along = double(i) / double(n);
                advance(hornPhase, horn0 + along * (horn1 - horn0), sampleRate);
                advance(drumPhase, drum0 + along * (drum1 - drum0), sampleRate);
                left[i] = 0.0f;
                right[i] = 0.0f;
            }
            // The write indices move as the full path would move them, so later reads land on the
            // same line positions.
            hornWrite = (hornWrite + n) & mask;
            drumWrite = (drumWrite + n) & mask;
            return;
        }
    }

    const double sinA = std::sin(kTapAngle), cosA = std::cos(kTapAngle);
    int quiet = quietWrites;
    for (int i = 0; i < n; ++i)
    {
        float x = in[i];
        if (driven)
            x = std::tanh(x * r) * norm * 0.9f;

        // The drum's low band comes from two cascaded one-pole lowpasses; the horn gets the
        // remainder, so high + low equals x.
        lowA += (x - lowA) * crossover;
        lowB += (lowA - lowB) * crossover;
        const float low = lowB;
        const float high = x - low;

        // The taps sit at the rotor angle -+ kTapAngle: sin(θ∓a) and cos(θ∓a) from sin θ, cos θ.
        hornLine[size_t(hornWrite)] = high;
        const double hornTheta = kTwoPi * hornPhase;
        const double hs = std::sin(hornTheta), hc = std::cos(hornTheta);
        const float hornL = tap(hornLine, hornWrite, hs * cosA - hc * sinA, hc * cosA + hs * sinA, hornBase,
                                hornDepth, kHornAm);
        const float hornR = tap(hornLine, hornWrite, hs * cosA + hc * sinA, hc * cosA - hs * sinA, hornBase,
                                hornDepth, kHornAm);
        hornWrite = (hornWrite + 1) & mask;

        drumLine[size_t(drumWrite)] = low;
        const double drumTheta = kTwoPi * drumPhase;
        const double ds = std::sin(drumTheta), dc = std::cos(drumTheta);
        const float drumL = tap(drumLine, drumWrite, ds * cosA - dc * sinA, dc * cosA + ds * sinA, drumBase,
                                drumDepth, kDrumAm);
        const float drumR = tap(drumLine, drumWrite, ds * cosA + dc * sinA, dc * cosA - ds * sinA, drumBase,
                                drumDepth, kDrumAm);
        drumWrite = (drumWrite + 1) & mask;

        const double along = double(i) / double(n);
        advance(hornPhase, horn0 + along * (horn1 - horn0), sampleRate);
        advance(drumPhase, drum0 + along * (drum1 - drum0), sampleRate);

        left[i] = kHornMix * hornL + kDrumMix * drumL;
        right[i] = kHornMix * hornR + kDrumMix * drumR;
        // Counts consecutive samples whose two bands were both exactly zero, capped at kLineSize;
        // any nonzero band resets it to 0.
        quiet = (high == 0.0f && low == 0.0f) ? std::min(quiet + 1, int(kLineSize)) : 0;
    }
    quietWrites = quiet;
    // The filter states are flushed once per block, not per sample.
    flushTiny(lowA);
    flushTiny(lowB);
}
} // namespace sv::organ_reference
