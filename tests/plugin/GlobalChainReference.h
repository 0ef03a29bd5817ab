#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

namespace sv::test
{
/** The processor's settings that reach the global chain, in the parameters' own units. */
struct ChainSettings
{
    float bassDb = 0.0f, trebleDb = 0.0f, reverb = 0.15f, room = 0.5f, volumeDb = 0.0f;
};

/** The global chain as a plain sequence of JUCE's own processors, every stage computed on every
    sample: low and high shelf (juce::dsp::IIR::Filter), juce::dsp::Reverb, the output volume
    glide and juce::dsp::Limiter. The fast chain in the processor is compared against it. */
class GlobalChainReference
{
public:
    GlobalChainReference(double sampleRate, const ChainSettings& initial);

    /** Takes the settings as a block's start does, then runs `n` samples of both channels. */
    void process(const ChainSettings& settings, float* left, float* right, int n);

private:
    double rate;
    juce::dsp::IIR::Coefficients<float>::Ptr bassCoefficients, trebleCoefficients;
    juce::dsp::IIR::Filter<float> bassLeft, bassRight, trebleLeft, trebleRight;
    float bassDb = 1000.0f, trebleDb = 1000.0f;
    juce::dsp::Reverb reverb;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> outputGain;
    juce::dsp::Limiter<float> limiter;
};
} // namespace sv::test
