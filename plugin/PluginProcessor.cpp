#include "plugin/PluginProcessor.h"

OrvelProcessor::OrvelProcessor()
    : AudioProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true))
{
}

OrvelProcessor::~OrvelProcessor() = default;

void OrvelProcessor::prepareToPlay(double, int) {}
void OrvelProcessor::releaseResources() {}

bool OrvelProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    return out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
}

void OrvelProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    buffer.clear();
}

juce::AudioProcessorEditor* OrvelProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor(*this);
}

void OrvelProcessor::getStateInformation(juce::MemoryBlock&) {}
void OrvelProcessor::setStateInformation(const void*, int) {}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new OrvelProcessor();
}
