#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <vector>

// The global chain's shelves, reverb and limiter, sample for sample the arithmetic of
// juce::dsp::IIR::Filter, juce::Reverb and juce::dsp::Limiter<float> (save the limiter's first
// stage, whose x^-0.75 comes from square roots, within a few float steps of std::pow), computed a
// stretch at a time, with shortcuts where a stage would change nothing: a shelf at 0 dB passes
// the signal exactly, a reverb whose wet gains are zero only scales by its dry gain, and any
// stage at rest given silence is not computed at all (at rest the state is exactly zero, so that
// block would have come out as silence and left the state at rest). The parameter smoothers
// still advance sample by sample, and every shortcut starts at a sample that does not depend on
// how the host splits its blocks.
//
// The limiter's envelopes reach zero by themselves (with denormals flushed, as the processor
// runs), but only after seconds of release steps (e = c e on each silent sample, about 87 time
// constants from full scale to below the smallest float); silence gives silence out whatever
// they hold. So on silence the limiter only counts the samples, and its envelopes take the
// counted steps, one by one with the same arithmetic, when sound comes again; once the count
// is surely past the step that flushes every envelope to zero (a bound from the release
// constant and each float step's rounding), the envelopes are zero and the limiter is at rest.
// Freeverb's tail does not: its anti-denormal rounding (x + 0.1 - 0.1) quantises every
// delay line to steps of 2^-27 (7.45e-9), and a comb loop whose feedback exceeds 0.5 keeps a
// few such steps circulating for ever: about 0.03/(1 - feedback) steps' worth, 3e-7 (-130
// dBFS) in the smallest room and 2e-6 (-114 dBFS) in the largest. So once the input has been
// silent and every value in the lines is below twice that level, the lines are cleared and the
// reverb is at rest; that drops a tail far below the noise of any recording.
// All are prepared on the message thread and run on the audio thread (no allocation there).

namespace sv
{
/** True when every one of the `n` samples is zero (either sign). */
inline bool isSilentBlock(const float* samples, int n) noexcept
{
    uint32_t bits = 0;
    for (int i = 0; i < n; ++i)
    {
        uint32_t b;
        std::memcpy(&b, samples + i, sizeof b);
        bits |= b & 0x7fffffffu;
    }
    return bits == 0;
}

/** Multiplies `n` samples of both channels by `gain`, eight at a time where the CPU has AVX2:
    juce::FloatVectorOperations::multiply's products. */
void scaleStereo(float* left, float* right, float gain, int n) noexcept;

/** scaleStereo, then each sample clipped to ±1 as juce::FloatVectorOperations::clip does it (the
    vector rule on the samples before the last n % 4, the scalar one on those). */
void scaleAndClipStereo(float* left, float* right, float gain, int n) noexcept;

/** Multiplies both channels by `gain`, one smoothed step per sample while it glides and by
    its target at once when it does not (which is what each step would give). */
inline void applyStereoGain(juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& gain, float* left,
                            float* right, int n) noexcept
{
    if (!gain.isSmoothing())
    {
        scaleStereo(left, right, gain.getTargetValue(), n);
        return;
    }
    for (int i = 0; i < n; ++i)
    {
        const float g = gain.getNextValue();
        left[i] *= g;
        right[i] *= g;
    }
}

constexpr int kReverbCombs = 8;
constexpr int kReverbAllPasses = 4;
/** Samples the reverb computes in one stretch at most (its scratch lives on the stack). */
constexpr int kReverbStretch = 128;

struct LimiterEnvelopes;
class QuietLimiter;

/** One stretch of the reverb: every filter reads and writes consecutive slots from the ones
    given (its line's own slots, or a copy of them where the line wraps inside the stretch), and
    since a stretch is no longer than any line, a slot read in it was written before it. The
    smoothers' values come one per sample. */
struct ReverbStretch
{
    float* left;
    float* right;
    int length; ///< 1 to kReverbStretch
    float gain; ///< input gain
    float damp[kReverbStretch], feedback[kReverbStretch], dry[kReverbStretch], wet1[kReverbStretch],
        wet2[kReverbStretch];
    float* comb[2][kReverbCombs];     ///< each comb's current slot, per channel
    float last[2][kReverbCombs];      ///< in and out: each comb's damping state
    float* pass[2][kReverbAllPasses]; ///< each all-pass's current slot, per channel
    /** When set, called with the stretch's output once it is final (the combs' reads, the
        all-passes and the mix come first; what the combs write next does not change it). It may
        hand back an envelope pass of the limiter, which then runs inside the damping loop: two
        chains of dependent steps that overlap. */
    LimiterEnvelopes* (*finished)(void* context, float* left, float* right, int length) noexcept = nullptr;
    void* context = nullptr;
    bool wide = false; ///< both channels' combs in one sixteen-lane vector (reverbWideTiles())
    bool steady = false; ///< damp and feedback hold one value over the stretch
    /** The anti-denormal rounding's 0.1 (x + 0.1 - 0.1), read at run time: the compiler would
        otherwise keep 0.1 and -0.1 in two registers, which the damping loop cannot spare. */
    float tenth = 0.1f;
};

/** True when this CPU runs reverbStretch's sixteen-lane form (AVX-512); it gives the same
    samples as the eight-lane one. */
bool reverbWideTiles() noexcept;

/** Runs a stretch with the arithmetic of juce::Reverb sample for sample: the eight combs of a
    channel side by side in vector lanes, the all-passes and the mix over the whole stretch. */
void reverbStretch(ReverbStretch& s) noexcept;

/** The limiter's envelope stages over a block of both channels, the four envelopes in one pass:
    each channel through the first stage and then the second, sample by sample. */
struct LimiterStage
{
    float threshold, thresholdInverse, ratioInverse, cteAT, cteRL;
    bool ratioFour; ///< the gain is x^-0.75, taken from square roots
    bool wide = false; ///< its gains four samples at a time (limiterWideGains())
};

/** True when this CPU applies the limiter's gains four samples at a time (AVX2); it gives the
    same samples as two at a time. */
bool limiterWideGains() noexcept;
void limiterStages(const LimiterStage& first, const LimiterStage& second, float* firstEnv, float* secondEnv,
                   float* left, float* right, int n) noexcept;

/** The bass and treble shelves on both channels: second-order sections, transposed direct form
    II, with the coefficients and arithmetic of juce::dsp::IIR::Filter<float> and its low and
    high shelves. With shortcuts, a shelf at 0 dB is skipped from the sample its state has died
    away (below kNeutralFloor; the state is then cleared), and a shelf at rest given a silent
    block is skipped (it would give silence and stay at rest). Audio thread, after `prepare`. */
class ToneShelves
{
public:
    /** Sets the rate and clears the state; the next setGains remakes both shelves. */
    void prepare(double rate) noexcept;

    /** Remakes a shelf's coefficients when its gain in dB has changed. */
    void setGains(float bassDb, float trebleDb) noexcept;

    void reset() noexcept;

    /** True while neither shelf holds any state: silence passes through unchanged. */
    bool isAtRest() const noexcept;

    /** Filters `n` samples of both channels in place; `shortcuts` off computes both shelves on
        every sample. */
    void process(float* left, float* right, int n, bool shortcuts = true) noexcept;

    /** A flat shelf whose state has fallen below this (-140 dBFS) is cleared and skipped. */
    static constexpr float kNeutralFloor = 1.0e-7f;

    /** One shelf: b0, b1, b2, a1, a2 over a0, and per channel the two state values. */
    struct Section
    {
        float c[5] { 1.0f, 0.0f, 0.0f, 0.0f, 0.0f };
        float state[2][2] {};
        float db = 1000.0f; ///< gain the coefficients were made for; 1000 forces a rebuild
        bool resting = false; ///< flat, its state died away and cleared: skipped
        bool neutral() const noexcept { return db == 0.0f; }
        bool stateBelow(float floor) const noexcept;
        void clear() noexcept { state[0][0] = state[0][1] = state[1][0] = state[1][1] = 0.0f; }
    };

private:
    /** Runs the shelves sample by sample, watching a flat one's state until it dies away. */
    void settle(float* left, float* right, int n) noexcept;

    double sampleRate = 48000.0;
    Section bass, treble;
};

/** Freeverb as juce::Reverb plays it (stereo), with a rest state. */
class QuietReverb
{
public:
    using Parameters = juce::Reverb::Parameters;

    QuietReverb() { setParameters(Parameters()); }

    const Parameters& getParameters() const noexcept { return parameters; }

    /** Takes new settings; the gains and damping glide to them over 10 ms. */
    void setParameters(const Parameters& newParams) noexcept
    {
        const float wetScaleFactor = 3.0f;
        const float dryScaleFactor = 2.0f;
        const float wet = newParams.wetLevel * wetScaleFactor;
        dryGain.setTargetValue(newParams.dryLevel * dryScaleFactor);
        wetGain1.setTargetValue(0.5f * wet * (1.0f + newParams.width));
        wetGain2.setTargetValue(0.5f * wet * (1.0f - newParams.width));
        gain = isFrozen(newParams.freezeMode) ? 0.0f : 0.015f;
        parameters = newParams;
        if (isFrozen(parameters.freezeMode))
            setDamping(0.0f, 1.0f);
        else
            setDamping(parameters.damping * 0.4f, parameters.roomSize * 0.28f + 0.7f);
    }

    /** Sizes the delay lines for `sampleRate` and clears them (message thread; allocates). */
    void prepare(double sampleRate)
    {
        static const short combTunings[] = { 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617 }; // at 44.1 kHz
        static const short allPassTunings[] = { 556, 441, 341, 225 };
        const int stereoSpread = 23;
        const int intSampleRate = (int) sampleRate;
        for (int i = 0; i < numCombs; ++i)
        {
            comb[0][i].setSize((intSampleRate * combTunings[i]) / 44100);
            comb[1][i].setSize((intSampleRate * (combTunings[i] + stereoSpread)) / 44100);
        }
        for (int i = 0; i < numAllPasses; ++i)
        {
            allPass[0][i].setSize((intSampleRate * allPassTunings[i]) / 44100);
            allPass[1][i].setSize((intSampleRate * (allPassTunings[i] + stereoSpread)) / 44100);
        }
        longestStretch = shortestLine();
        const double smoothTime = 0.01;
        for (auto* s : { &damping, &feedback, &dryGain, &wetGain1, &wetGain2 })
            s->reset(sampleRate, smoothTime);
        atRest = true;
        clock = 0;
        silentSinceCheck = true;
    }

    /** Clears the delay lines. */
    void reset() noexcept
    {
        for (int j = 0; j < numChannels; ++j)
        {
            for (auto& c : comb[j])
                c.clear();
            for (auto& a : allPass[j])
                a.clear();
        }
        atRest = true;
    }

    /** Largest value a delay line may hold when a silent reverb is brought to rest, times
        (1 - feedback): the level the rounding keeps circulating, with a margin of two. */
    static constexpr float kRestFloorScale = 1.5e-7f;

    /** True while every delay line holds zeros: silence in gives silence out. */
    bool isAtRest() const noexcept { return atRest; }

    /** Reverberates `n` samples of both channels in place. With `shortcuts`:
        - silence given to a reverb at rest is left as it is;
        - from the sample the wet gains reach zero, the input is only scaled by the dry gain; the
          lines, which nothing then hears, are cleared there and stay at rest (turned up again,
          the reverb starts from empty lines);
        - at every kRestCheck-th sample, if the input since the last one was silent and the lines
          hold no more than the rounding keeps circulating, they are cleared.
        Each happens at a sample counted from `prepare`, so any split of the blocks gives the same
        samples. */
    void processStereo(float* left, float* right, int n, bool shortcuts = true) noexcept
    {
        NoFollower none;
        process(left, right, n, shortcuts, none);
    }

    /** Samples between the checks that bring a silent tail to rest. */
    static constexpr int kRestCheck = 1024;

    /** Chooses the damping loop's sixteen-lane form (where the CPU has it, the default) or the
        eight-lane one; both give the same samples. Tests run both. */
    void setWideTiles(bool wide) noexcept { wideTiles = wide && reverbWideTiles(); }

private:
    friend void reverbThenLimiter(QuietReverb&, juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>&,
                                  QuietLimiter&, float*, float*, int, bool) noexcept;

    /** What processStereo hands each finished stretch to: nothing here. */
    struct NoFollower
    {
        static constexpr std::nullptr_t finished = nullptr;
        void take(float*, float*, int) noexcept {}
    };

    /** processStereo, handing `follower` each stretch once its output is final, in order: the
        stretches it computes through `Follower::finished` (see ReverbStretch), the others
        through `take(left, right, length)`. Returns the samples processed: `n`, or fewer if the
        lines were never sized (the rest stays as it is). */
    template <typename Follower>
    int process(float* left, float* right, int n, bool shortcuts, Follower& follower) noexcept
    {
        if (!shortcuts)
        {
            int start = 0;
            while (start < n)
            {
                const int length = std::min(n - start, stretchRoom());
                if (length <= 0)
                    break; // lines never sized: the signal stays as it is
                runStretch(left + start, right + start, length, Follower::finished, &follower);
                start += length;
            }
            atRest = false;
            return start;
        }
        int dryFrom = n; // the wet gains are zero from here on
        if (wetGain1.getTargetValue() == 0.0f && wetGain2.getTargetValue() == 0.0f)
            dryFrom = std::min(n, std::max(stepsToTarget(wetGain1), stepsToTarget(wetGain2)));
        for (int start = 0; start < n;)
        {
            const bool dry = start >= dryFrom;
            int length = std::min(n - start, kRestCheck - clock);
            if (!dry)
                length = std::min({ length, dryFrom - start, stretchRoom() });
            if (length <= 0)
                return start; // lines never sized: the signal stays as it is
            float* l = left + start;
            float* r = right + start;
            const bool silent = isSilentBlock(l, length) && isSilentBlock(r, length);
            if (dry)
            {
                if (!atRest)
                    reset();
                for (auto* s : { &damping, &feedback, &wetGain1, &wetGain2 })
                    for (int i = 0; i < length && s->isSmoothing(); ++i)
                        s->getNextValue();
                applyStereoGain(dryGain, l, r, length);
                follower.take(l, r, length);
            }
            else if (atRest && silent)
            {
                advanceSmoothers(length);
                follower.take(l, r, length);
            }
            else
            {
                runStretch(l, r, length, Follower::finished, &follower);
                atRest = false;
            }
            silentSinceCheck = silentSinceCheck && silent;
            clock += length;
            start += length;
            if (clock == kRestCheck)
            {
                clock = 0;
                if (silentSinceCheck && !atRest
                    && linesAreBelow(kRestFloorScale / std::max(1.0f - feedback.getCurrentValue(), 0.02f)))
                    reset();
                silentSinceCheck = true;
            }
        }
        return n;
    }

    static bool isFrozen(float freezeMode) noexcept { return freezeMode >= 0.5f; }

    void setDamping(float dampingToUse, float roomSizeToUse) noexcept
    {
        damping.setTargetValue(dampingToUse);
        feedback.setTargetValue(roomSizeToUse);
    }

    /** Moves each smoother on by `n` samples exactly as `n` calls of getNextValue would. */
    void advanceSmoothers(int n) noexcept
    {
        for (auto* s : { &damping, &feedback, &dryGain, &wetGain1, &wetGain2 })
            for (int i = 0; i < n && s->isSmoothing(); ++i)
                s->getNextValue();
    }

    /** The longest stretch the lines allow: no longer than the shortest line, so that no slot is
        read after it was written in the same stretch (0 if the lines are not sized). A line may
        wrap inside a stretch: its first slots then follow as a copy behind its end. Taken when the
        lines are sized. */
    int stretchRoom() const noexcept { return longestStretch; }

    int shortestLine() const noexcept
    {
        int length = kReverbStretch;
        for (int c = 0; c < numChannels; ++c)
        {
            for (const auto& f : comb[c])
                length = std::min(length, f.size());
            for (const auto& f : allPass[c])
                length = std::min(length, f.size());
        }
        return length;
    }

    /** Runs `length` samples, no more than stretchRoom(), through the lines. */
    void runStretch(float* left, float* right, int length,
                    LimiterEnvelopes* (*finished)(void*, float*, float*, int) noexcept = nullptr,
                    void* context = nullptr) noexcept
    {
        ReverbStretch& s = stretch;
        s.left = left;
        s.right = right;
        s.length = length;
        s.gain = gain;
        s.finished = finished;
        s.context = context;
        s.wide = wideTiles;
        fill(damping, s.damp, length, held[0]);
        fill(feedback, s.feedback, length, held[1]);
        s.steady = held[0].filled && held[1].filled;
        fill(dryGain, s.dry, length, held[2]);
        fill(wetGain1, s.wet1, length, held[3]);
        fill(wetGain2, s.wet2, length, held[4]);
        for (int c = 0; c < numChannels; ++c)
        {
            for (int j = 0; j < numCombs; ++j)
            {
                s.comb[c][j] = comb[c][j].lend(length);
                s.last[c][j] = comb[c][j].last;
            }
            for (int j = 0; j < numAllPasses; ++j)
                s.pass[c][j] = allPass[c][j].lend(length);
        }
        reverbStretch(s);
        for (int c = 0; c < numChannels; ++c)
        {
            for (int j = 0; j < numCombs; ++j)
            {
                comb[c][j].last = s.last[c][j];
                comb[c][j].takeBack(length);
            }
            for (int j = 0; j < numAllPasses; ++j)
                allPass[c][j].takeBack(length);
        }
    }

    /** Steps a smoother has left to glide (a copy of it counts them). */
    static int stepsToTarget(const juce::SmoothedValue<float>& s) noexcept
    {
        auto copy = s;
        int steps = 0;
        for (; copy.isSmoothing(); ++steps)
            copy.getNextValue();
        return steps;
    }

    /** A value array of the stretch that holds one value throughout (`filled`), and which. */
    struct Held
    {
        bool filled = false;
        float value = 0.0f;
    };

    /** The smoother's next `n` values into `to` (kReverbStretch long), as `n` calls of
        getNextValue give them. A smoother at its target fills the whole array with it once:
        later stretches find it filled. */
    static void fill(juce::SmoothedValue<float>& s, float* to, int n, Held& held) noexcept
    {
        if (!s.isSmoothing())
        {
            const float target = s.getTargetValue();
            if (!(held.filled && held.value == target))
            {
                std::fill(to, to + kReverbStretch, target);
                held = Held { true, target };
            }
            return;
        }
        held.filled = false;
        for (int i = 0; i < n; ++i)
            to[i] = s.getNextValue();
    }

    bool linesAreBelow(float floor) const noexcept
    {
        for (int j = 0; j < numChannels; ++j)
        {
            for (const auto& c : comb[j])
                if (!c.isBelow(floor))
                    return false;
            for (const auto& a : allPass[j])
                if (!a.isBelow(floor))
                    return false;
        }
        return true;
    }

    /** |v| <= floor for every value (NaN is not below): the magnitudes' bit patterns order as
        the magnitudes do, and a NaN's lie above them all, so one integer maximum per stretch of
        values, which vectorises, answers it. */
    static bool allBelow(const float* v, size_t n, float floor) noexcept
    {
        if (!(floor > 0.0f))
        {
            bool below = true;
            for (size_t i = 0; i < n; ++i)
                below &= std::abs(v[i]) <= floor;
            return below;
        }
        uint32_t limit;
        std::memcpy(&limit, &floor, sizeof limit);
        for (size_t start = 0; start < n; start += 256)
        {
            const size_t end = std::min(n, start + 256);
            uint32_t largest = 0;
            for (size_t i = start; i < end; ++i)
            {
                uint32_t bits;
                std::memcpy(&bits, v + i, sizeof bits);
                largest = std::max(largest, bits & 0x7fffffffu);
            }
            if (largest > limit)
                return false;
        }
        return true;
    }

    /** A delay line the reverb's stages run a stretch at a time: it lends its next slots and
        takes them back when the stretch is done. Behind its `size()` slots the buffer has room
        for a stretch: where the slots lent wrap, the ones from the line's start are copied
        there, so that a stretch always finds its slots in order, and copied back after. */
    class DelayLine
    {
    public:
        void setSize(int size)
        {
            size = std::max(size, 0); // a rate that is not positive sizes no line: the reverb passes
            if (size != lineSize)
            {
                bufferIndex = 0;
                buffer.assign(static_cast<size_t>(size + kReverbStretch), 0.0f);
                lineSize = size;
            }
            clear();
        }

        void clear() noexcept { std::fill(buffer.begin(), buffer.end(), 0.0f); }

        bool isBelow(float floor) const noexcept { return allBelow(buffer.data(), static_cast<size_t>(lineSize), floor); }

        int size() const noexcept { return lineSize; }

        /** The next `length` slots (at most size()), in order: where they wrap, the ones from
            the line's start follow as a copy behind its end. */
        float* lend(int length) noexcept
        {
            const int wrapped = length - (lineSize - bufferIndex);
            if (wrapped > 0)
                std::copy_n(buffer.data(), wrapped, buffer.data() + lineSize);
            return buffer.data() + bufferIndex;
        }

        /** Takes back the slots lent (the wrapped ones into the line's start) and moves on past
            them. */
        void takeBack(int length) noexcept
        {
            const int wrapped = length - (lineSize - bufferIndex);
            if (wrapped >= 0)
            {
                std::copy_n(buffer.data() + lineSize, wrapped, buffer.data());
                bufferIndex = wrapped;
                return;
            }
            bufferIndex += length;
        }

    private:
        std::vector<float> buffer;
        int lineSize = 0; ///< slots in the line; the buffer has kReverbStretch more
        int bufferIndex = 0;
    };

    /** A comb: a delay line with its damping low-pass. */
    class CombFilter : public DelayLine
    {
    public:
        void setSize(int size)
        {
            DelayLine::setSize(size);
            last = 0;
        }

        void clear() noexcept
        {
            last = 0;
            DelayLine::clear();
        }

        bool isBelow(float floor) const noexcept { return std::abs(last) <= floor && DelayLine::isBelow(floor); }

        float last = 0.0f; ///< the damping low-pass's state
    };

    using AllPassFilter = DelayLine;

    enum { numCombs = kReverbCombs, numAllPasses = kReverbAllPasses, numChannels = 2 };

    Parameters parameters;
    float gain = 0.015f;
    CombFilter comb[numChannels][numCombs];
    AllPassFilter allPass[numChannels][numAllPasses];
    juce::SmoothedValue<float> damping, feedback, dryGain, wetGain1, wetGain2;
    bool atRest = true;
    bool wideTiles = reverbWideTiles();
    ReverbStretch stretch {};  ///< the stretch being run; its value arrays carry over
    Held held[5];              ///< of damp, feedback, dry, wet1, wet2 in `stretch`
    int longestStretch = 0;       ///< stretchRoom(), taken when the lines are sized
    int clock = 0;                ///< samples since the last rest check
    bool silentSinceCheck = true; ///< no input since the last rest check
};

/** The two-stage limiter of juce::dsp::Limiter<float> (stereo), with a rest state. */
class QuietLimiter
{
public:
    /** Sets the rate, clears the envelopes (message thread). */
    void prepare(double rate) noexcept
    {
        sampleRate = rate;
        expFactor = -2.0 * juce::MathConstants<double>::pi * 1000.0 / sampleRate;
        update();
        reset();
    }

    void reset() noexcept
    {
        firstEnv = { 0.0f, 0.0f };
        secondEnv = { 0.0f, 0.0f };
        idleSteps = 0;
        outputVolume.reset(sampleRate, 0.001);
    }

    void setThreshold(float db) noexcept
    {
        thresholdDb = db;
        update();
    }

    void setRelease(float ms) noexcept
    {
        releaseMs = ms;
        update();
    }

    /** Chooses the gains four samples at a time (where the CPU has it, the default) or two;
        both give the same samples. Tests run both. */
    void setWideGains(bool wide) noexcept
    {
        wideGains = wide && limiterWideGains();
        update();
    }

    /** True while both envelopes are exactly zero: silence in gives silence out. */
    bool isAtRest() const noexcept
    {
        return firstEnv[0] == 0.0f && firstEnv[1] == 0.0f && secondEnv[0] == 0.0f && secondEnv[1] == 0.0f;
    }

    /** True while silent samples wait for the envelopes' release steps (processStereo). */
    bool isIdle() const noexcept { return idleSteps > 0; }

    /** Limits `n` samples of both channels in place. With `skipQuiet`, a silent block is left
        as it is (which every stage would do): at rest, the limiter stays so; otherwise its
        envelopes owe the block's release steps, taken before the next block that sounds, or
        skipped when the count passes the step that surely brings them all to zero (with
        denormals flushed, as at rest they then are). */
    void processStereo(float* left, float* right, int n, bool skipQuiet = true) noexcept
    {
        if (skipQuiet && isSilentBlock(left, n) && isSilentBlock(right, n) && (isAtRest() || owe(n)))
        {
            for (int i = 0; i < n && outputVolume.isSmoothing(); ++i)
                outputVolume.getNextValue();
            return;
        }
        takeOwedSteps();
        limiterStages(first, second, firstEnv.data(), secondEnv.data(), left, right, n);
        finish(left, right, n);
    }

private:
    friend void reverbThenLimiter(QuietReverb&, juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>&,
                                  QuietLimiter&, float*, float*, int, bool) noexcept;

    /** The limiter's last steps over a block whose envelope stages have run: the output
        volume, then the clip to ±1. */
    void finish(float* left, float* right, int n) noexcept
    {
        if (!outputVolume.isSmoothing())
        {
            scaleAndClipStereo(left, right, outputVolume.getTargetValue(), n);
            return;
        }
        applyStereoGain(outputVolume, left, right, n);
        juce::FloatVectorOperations::clip(left, left, -1.0f, 1.0f, n);
        juce::FloatVectorOperations::clip(right, right, -1.0f, 1.0f, n);
    }

    /** Counts `n` silent samples as release steps the envelopes owe; false (nothing counted)
        where an envelope is not finite, which the stages then take as usual. */
    bool owe(int n) noexcept;

    /** Takes the release steps owed, one by one as the stages take a silent sample. */
    void takeOwedSteps() noexcept;

    /** Release steps after which every envelope is surely zero, from their values now: -1
        where that cannot be told (denormals kept on this thread, or a release so long that a
        step may not lower the value). */
    int64_t stepsToZero() const noexcept;

    float limitedCte(float timeMs) const noexcept
    {
        return timeMs < 1.0e-3f ? 0.0f : static_cast<float>(std::exp(expFactor / timeMs));
    }

    void setStage(LimiterStage& s, float thresholdDbToUse, float ratio, float attackMs, float release) noexcept
    {
        s.threshold = juce::Decibels::decibelsToGain(thresholdDbToUse, -200.0f);
        s.thresholdInverse = 1.0f / s.threshold;
        s.ratioInverse = 1.0f / ratio;
        s.ratioFour = s.ratioInverse - 1.0f == -0.75f;
        s.cteAT = limitedCte(attackMs);
        s.cteRL = limitedCte(release);
        s.wide = wideGains;
    }

    void update() noexcept
    {
        setStage(first, -10.0f, 4.0f, 2.0f, 200.0f);
        setStage(second, thresholdDb, 1000.0f, 0.001f, releaseMs);
        const float ratioInverse = 1.0f / 4.0f;
        auto g = static_cast<float>(std::pow(10.0, 10.0 * (1.0 - ratioInverse) / 40.0));
        g *= juce::Decibels::decibelsToGain(-thresholdDb, -100.0f);
        outputVolume.setTargetValue(g);
    }

    LimiterStage first {}, second {};
    std::array<float, 2> firstEnv { 0.0f, 0.0f }, secondEnv { 0.0f, 0.0f }; ///< per channel
    int64_t idleSteps = 0;  ///< silent samples whose release steps the envelopes owe
    int64_t zeroAfter = -1; ///< owed steps that surely bring every envelope to zero (-1: unknown)
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> outputVolume;
    double sampleRate = 44100.0;
    double expFactor = -2.0 * juce::MathConstants<double>::pi * 1000.0 / 44100.0;
    float thresholdDb = -10.0f, releaseMs = 100.0f;
    bool wideGains = limiterWideGains();
};

/** reverbAndLimit where the limiter is not at rest (or `shortcuts` is off): the limiter's
    envelopes inside the reverb's damping loop. */
void reverbThenLimiter(QuietReverb& reverb, juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& gain,
                       QuietLimiter& limiter, float* left, float* right, int n, bool shortcuts) noexcept;

/** The reverb, then `gain`, then the limiter, over `n` samples of both channels in place: the
    same samples, bit for bit, as reverb.processStereo, applyStereoGain and
    limiter.processStereo one after the other (`shortcuts` for both), with no added latency.
    Each stretch the reverb computes goes through the limiter's envelopes inside the reverb's
    damping loop (which only fills the combs for later stretches), so that the two chains of
    dependent steps overlap. */
inline void reverbAndLimit(QuietReverb& reverb, juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& gain,
                           QuietLimiter& limiter, float* left, float* right, int n, bool shortcuts = true) noexcept
{
    if (shortcuts
        && (limiter.isAtRest() || limiter.isIdle()
            || (reverb.isAtRest() && isSilentBlock(left, n) && isSilentBlock(right, n))))
    {
        // The limiter may pass a silent block as it is, which it can tell only from the whole
        // block (and an idle instrument lives here), and takes the release steps it owes before
        // one that sounds: one stage after the other. (A reverb at rest given silence gives
        // silence.)
        reverb.processStereo(left, right, n, shortcuts);
        applyStereoGain(gain, left, right, n);
        limiter.processStereo(left, right, n, shortcuts);
        return;
    }
    reverbThenLimiter(reverb, gain, limiter, left, right, n, shortcuts);
}
} // namespace sv
