#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

// The global chain's reverb and limiter, sample for sample the arithmetic of juce::Reverb and
// juce::dsp::Limiter<float> (save the limiter's first stage, whose x^-0.75 comes from square roots,
// within a float step of std::pow), with one addition each: they know when they are at rest, and a
// block of silence given to one at rest is not computed at all. At rest the state is exactly zero,
// so that block would have come out as silence and left the state at rest: skipping it changes
// nothing. The parameter smoothers still advance sample by sample.
//
// The limiter's envelopes reach zero by themselves (with denormals flushed, as the processor
// runs). Freeverb's tail does not: its anti-denormal rounding (x + 0.1 - 0.1) quantises every
// delay line to steps of 2^-27 (7.45e-9), and a comb loop whose feedback exceeds 0.5 keeps a
// few such steps circulating for ever: about 0.03/(1 - feedback) steps' worth, 3e-7 (-130
// dBFS) in the smallest room and 2e-6 (-114 dBFS) in the largest. So once the input is silent
// and every value in the lines is below twice that level, the lines are cleared and the
// reverb is at rest; that drops a tail far below the noise of any recording.
// Both are prepared on the message thread and run on the audio thread (no allocation there).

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

/** Multiplies both channels by `gain`, one smoothed step per sample while it glides and by
    its target at once when it does not (which is what each step would give). */
inline void applyStereoGain(juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& gain, float* left,
                            float* right, int n) noexcept
{
    if (!gain.isSmoothing())
    {
        juce::FloatVectorOperations::multiply(left, gain.getTargetValue(), n);
        juce::FloatVectorOperations::multiply(right, gain.getTargetValue(), n);
        return;
    }
    for (int i = 0; i < n; ++i)
    {
        const float g = gain.getNextValue();
        left[i] *= g;
        right[i] *= g;
    }
}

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
        const double smoothTime = 0.01;
        for (auto* s : { &damping, &feedback, &dryGain, &wetGain1, &wetGain2 })
            s->reset(sampleRate, smoothTime);
        atRest = true;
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

    /** Reverberates `n` samples of both channels in place. With `skipQuiet`, a silent block
        given to a reverb at rest is left as it is. */
    void processStereo(float* left, float* right, int n, bool skipQuiet = true) noexcept
    {
        const bool silentIn = isSilentBlock(left, n) && isSilentBlock(right, n);
        if (skipQuiet && atRest && silentIn)
        {
            advanceSmoothers(n);
            return;
        }
        // The filters' positions and states sit in locals for the block, where the compiler
        // can keep them in registers; the arithmetic is the filters' own, step for step.
        CombFilter::Cursor combs[numChannels][numCombs];
        AllPassFilter::Cursor passes[numChannels][numAllPasses];
        for (int c = 0; c < numChannels; ++c)
        {
            for (int j = 0; j < numCombs; ++j)
                combs[c][j] = comb[c][j].cursor();
            for (int j = 0; j < numAllPasses; ++j)
                passes[c][j] = allPass[c][j].cursor();
        }
        for (int start = 0; start < n;)
        {
            // A stretch in which no line wraps: every filter steps through consecutive slots.
            int length = n - start;
            for (int c = 0; c < numChannels; ++c)
            {
                for (const auto& f : combs[c])
                    length = std::min(length, f.size - f.index);
                for (const auto& f : passes[c])
                    length = std::min(length, f.size - f.index);
            }
            if (length <= 0)
                break; // lines never sized: the signal stays dry
            float* combAt[numChannels][numCombs];
            float lasts[numChannels][numCombs];
            float* passAt[numChannels][numAllPasses];
            for (int c = 0; c < numChannels; ++c)
            {
                for (int j = 0; j < numCombs; ++j)
                {
                    combAt[c][j] = combs[c][j].data + combs[c][j].index;
                    lasts[c][j] = combs[c][j].last;
                }
                for (int j = 0; j < numAllPasses; ++j)
                    passAt[c][j] = passes[c][j].data + passes[c][j].index;
            }
            for (int k = 0; k < length; ++k)
            {
                const int i = start + k;
                const float input = (left[i] + right[i]) * gain;
                float outL = 0, outR = 0;
                const float damp = damping.getNextValue();
                const float feedbck = feedback.getNextValue();
                for (int j = 0; j < numCombs; ++j)
                {
                    outL += CombFilter::step(combAt[0][j][k], lasts[0][j], input, damp, feedbck);
                    outR += CombFilter::step(combAt[1][j][k], lasts[1][j], input, damp, feedbck);
                }
                for (int j = 0; j < numAllPasses; ++j)
                {
                    outL = AllPassFilter::step(passAt[0][j][k], outL);
                    outR = AllPassFilter::step(passAt[1][j][k], outR);
                }
                const float dry = dryGain.getNextValue();
                const float wet1 = wetGain1.getNextValue();
                const float wet2 = wetGain2.getNextValue();
                left[i] = outL * wet1 + outR * wet2 + left[i] * dry;
                right[i] = outR * wet1 + outL * wet2 + right[i] * dry;
            }
            for (int c = 0; c < numChannels; ++c)
            {
                for (int j = 0; j < numCombs; ++j)
                {
                    combs[c][j].last = lasts[c][j];
                    combs[c][j].advance(length);
                }
                for (int j = 0; j < numAllPasses; ++j)
                    passes[c][j].advance(length);
            }
            start += length;
        }
        for (int c = 0; c < numChannels; ++c)
        {
            for (int j = 0; j < numCombs; ++j)
                comb[c][j].keep(combs[c][j]);
            for (int j = 0; j < numAllPasses; ++j)
                allPass[c][j].keep(passes[c][j]);
        }
        // Only a silent block can bring the tail to rest; the lines are read only then.
        atRest = false;
        if (silentIn && linesAreBelow(kRestFloorScale / std::max(1.0f - feedback.getCurrentValue(), 0.02f)))
            reset();
    }

private:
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

    static bool allBelow(const std::vector<float>& values, float floor) noexcept
    {
        bool below = true;
        for (const float v : values)
            below &= std::abs(v) <= floor;
        return below;
    }

    /** Where a filter's delay line stands, taken out for the length of a block. */
    struct LineCursor
    {
        float* data;
        int size;
        int index;

        /** Moves on by `steps` slots, which reach at most the end of the line. */
        void advance(int steps) noexcept
        {
            index += steps;
            if (index >= size)
                index = 0;
        }
    };

    class CombFilter
    {
    public:
        void setSize(int size)
        {
            if (size != static_cast<int>(buffer.size()))
            {
                bufferIndex = 0;
                buffer.assign(static_cast<size_t>(size), 0.0f);
            }
            clear();
        }

        void clear() noexcept
        {
            last = 0;
            std::fill(buffer.begin(), buffer.end(), 0.0f);
        }

        bool isBelow(float floor) const noexcept { return std::abs(last) <= floor && allBelow(buffer, floor); }

        /** Where the filter stands, taken out for the length of a block. */
        struct Cursor : LineCursor
        {
            float last;
        };

        Cursor cursor() noexcept { return { { buffer.data(), static_cast<int>(buffer.size()), bufferIndex }, last }; }
        void keep(const Cursor& c) noexcept
        {
            bufferIndex = c.index;
            last = c.last;
        }

        /** One sample through the filter whose current slot is `slot` and state `last`. */
        static float step(float& slot, float& last, float input, float damp, float feedbackLevel) noexcept
        {
            const float output = slot;
            last = (output * (1.0f - damp)) + (last * damp);
            JUCE_UNDENORMALISE(last);
            float temp = input + (last * feedbackLevel);
            JUCE_UNDENORMALISE(temp);
            slot = temp;
            return output;
        }

    private:
        std::vector<float> buffer;
        int bufferIndex = 0;
        float last = 0.0f;
    };

    class AllPassFilter
    {
    public:
        void setSize(int size)
        {
            if (size != static_cast<int>(buffer.size()))
            {
                bufferIndex = 0;
                buffer.assign(static_cast<size_t>(size), 0.0f);
            }
            clear();
        }

        void clear() noexcept { std::fill(buffer.begin(), buffer.end(), 0.0f); }

        bool isBelow(float floor) const noexcept { return allBelow(buffer, floor); }

        /** Where the filter stands, taken out for the length of a block. */
        using Cursor = LineCursor;

        Cursor cursor() noexcept { return { buffer.data(), static_cast<int>(buffer.size()), bufferIndex }; }
        void keep(const Cursor& c) noexcept { bufferIndex = c.index; }

        /** One sample through the filter whose current slot is `slot`. */
        static float step(float& slot, float input) noexcept
        {
            const float bufferedValue = slot;
            float temp = input + (bufferedValue * 0.5f);
            JUCE_UNDENORMALISE(temp);
            slot = temp;
            return bufferedValue - input;
        }

    private:
        std::vector<float> buffer;
        int bufferIndex = 0;
    };

    enum { numCombs = 8, numAllPasses = 4, numChannels = 2 };

    Parameters parameters;
    float gain = 0.015f;
    CombFilter comb[numChannels][numCombs];
    AllPassFilter allPass[numChannels][numAllPasses];
    juce::SmoothedValue<float> damping, feedback, dryGain, wetGain1, wetGain2;
    bool atRest = true;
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
        first.env = { 0.0f, 0.0f };
        second.env = { 0.0f, 0.0f };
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

    /** True while both envelopes are exactly zero: silence in gives silence out. */
    bool isAtRest() const noexcept
    {
        return first.env[0] == 0.0f && first.env[1] == 0.0f && second.env[0] == 0.0f && second.env[1] == 0.0f;
    }

    /** Limits `n` samples of both channels in place. With `skipQuiet`, a silent block given
        to a limiter at rest is left as it is. */
    void processStereo(float* left, float* right, int n, bool skipQuiet = true) noexcept
    {
        if (skipQuiet && isAtRest() && isSilentBlock(left, n) && isSilentBlock(right, n))
        {
            for (int i = 0; i < n && outputVolume.isSmoothing(); ++i)
                outputVolume.getNextValue();
            return;
        }
        float* channels[] = { left, right };
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                channels[c][i] = first.process(c, channels[c][i]);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                channels[c][i] = second.process(c, channels[c][i]);
        applyStereoGain(outputVolume, left, right, n);
        juce::FloatVectorOperations::clip(left, left, -1.0f, 1.0f, n);
        juce::FloatVectorOperations::clip(right, right, -1.0f, 1.0f, n);
    }

private:
    /** One compressor stage: a peak ballistics follower and its gain. */
    struct Stage
    {
        std::array<float, 2> env { 0.0f, 0.0f };
        float threshold = 1.0f, thresholdInverse = 1.0f, ratioInverse = 1.0f, cteAT = 0.0f, cteRL = 0.0f;
        bool ratioFour = false; ///< the gain is x^-0.75, taken from square roots

        float process(int channel, float inputValue) noexcept
        {
            const float in = std::abs(inputValue);
            auto& yold = env[static_cast<size_t>(channel)];
            const float cte = in > yold ? cteAT : cteRL;
            const float e = in + cte * (yold - in);
            yold = e;
            if (e < threshold)
                return inputValue;
            const float over = e * thresholdInverse;
            float g;
            if (ratioFour)
            {
                // x^-0.75 = 1 / (sqrt x · sqrt sqrt x), in double: within one float step of
                // std::pow, at a fraction of its cost.
                const double root = std::sqrt(static_cast<double>(over));
                g = static_cast<float>(1.0 / (root * std::sqrt(root)));
            }
            else
            {
                g = std::pow(over, ratioInverse - 1.0f);
            }
            return g * inputValue;
        }
    };

    float limitedCte(float timeMs) const noexcept
    {
        return timeMs < 1.0e-3f ? 0.0f : static_cast<float>(std::exp(expFactor / timeMs));
    }

    void setStage(Stage& s, float thresholdDbToUse, float ratio, float attackMs, float release) noexcept
    {
        s.threshold = juce::Decibels::decibelsToGain(thresholdDbToUse, -200.0f);
        s.thresholdInverse = 1.0f / s.threshold;
        s.ratioInverse = 1.0f / ratio;
        s.ratioFour = s.ratioInverse - 1.0f == -0.75f;
        s.cteAT = limitedCte(attackMs);
        s.cteRL = limitedCte(release);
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

    Stage first, second;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> outputVolume;
    double sampleRate = 44100.0;
    double expFactor = -2.0 * juce::MathConstants<double>::pi * 1000.0 / 44100.0;
    float thresholdDb = -10.0f, releaseMs = 100.0f;
};
} // namespace sv
