/*
 * Runs stereo audio through JUCE's own shelves, reverb, output volume glide and limiter, always in
 * that order. The constructor starts flat at the initial volume, and each process call takes the
 * block's settings first, rebuilding shelf coefficients only when a gain changed.
 */
#include "tests/plugin/GlobalChainReference.h"

#include <cmath>

namespace sv::test
{
namespace
{
// Below -100 dB the shelf gain is taken as exactly 0 instead of a vanishing power of ten.
float shelfGain(float db)
{
    return db > -100.0f ? std::pow(10.0f, db / 20.0f) : 0.0f;
}
} // namespace

GlobalChainReference::GlobalChainReference(double sampleRate, const ChainSettings& initial) : rate(sampleRate)
{
    // Identity coefficients in one object shared by both channels' filters, so a later rebuild
    // changes left and right together while each filter keeps its own state.
    bassCoefficients = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    trebleCoefficients = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    bassLeft.coefficients = bassCoefficients;
    bassRight.coefficients = bassCoefficients;
    trebleLeft.coefficients = trebleCoefficients;
    trebleRight.coefficients = trebleCoefficients;
    for (auto* filter : { &bassLeft, &bassRight, &trebleLeft, &trebleRight })
        filter->reset();
    reverb.prepare({ rate, 4096, 2 });
    reverb.reset();
    limiter.prepare({ rate, 4096, 2 });
    limiter.reset();
    limiter.setThreshold(-1.0f);
    limiter.setRelease(80.0f);
    outputGain.reset(rate, 0.05);
    // Starts at the initial volume with no glide, e.g. -6 dB gives about 0.501 from the first
    // sample.
    outputGain.setCurrentAndTargetValue(initial.volumeDb > -100.0f ? std::pow(10.0f, initial.volumeDb / 20.0f) : 0.0f);
}

void GlobalChainReference::process(const ChainSettings& settings, float* left, float* right, int n)
{
    juce::Reverb::Parameters p;
    // Room 0.5 gives size 0.625 and damping 0.45, and reverb 0.15 gives wet 0.075 and dry 0.9475.
    p.roomSize = 0.3f + 0.65f * settings.room;
    p.damping = 0.6f - 0.3f * settings.room;
    p.wetLevel = 0.5f * settings.reverb;
    p.dryLevel = 1.0f - 0.35f * settings.reverb;
    p.width = 1.0f;
    p.freezeMode = 0.0f;
    reverb.setParameters(p);

    using Maker = juce::dsp::IIR::ArrayCoefficients<float>;
    if (settings.bassDb != bassDb)
    {
        // The stored gain starts at 1000, so the first call builds the coefficients, and writing
        // through the pointer keeps the filters' state across the change.
        bassDb = settings.bassDb;
        *bassCoefficients = Maker::makeLowShelf(rate, 150.0f, 0.7f, shelfGain(bassDb));
    }
    if (settings.trebleDb != trebleDb)
    {
        trebleDb = settings.trebleDb;
        *trebleCoefficients = Maker::makeHighShelf(rate, 4000.0f, 0.7f, shelfGain(trebleDb));
    }
    outputGain.setTargetValue(settings.volumeDb > -40.0f ? std::pow(10.0f, settings.volumeDb / 20.0f) : 0.0f);

    for (int i = 0; i < n; ++i)
    {
        left[i] = trebleLeft.processSample(bassLeft.processSample(left[i]));
        right[i] = trebleRight.processSample(bassRight.processSample(right[i]));
    }
    float* channels[] = { left, right };
    juce::dsp::AudioBlock<float> block(channels, 2, static_cast<size_t>(n));
    reverb.process(juce::dsp::ProcessContextReplacing<float>(block));
    for (int i = 0; i < n; ++i)
    {
        const float g = outputGain.getNextValue();
        left[i] *= g;
        right[i] *= g;
    }
    limiter.process(juce::dsp::ProcessContextReplacing<float>(block));
}
} // namespace sv::test
