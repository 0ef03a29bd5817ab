#pragma once

#include "editor/ParameterBinding.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

/** A rotary slider with a caption above it, bound to one parameter of the tree by its ID; a
    double-click (or alt-click) returns it to the parameter's default. It shows what the host
    changed when its owner calls `followParameter`. Message thread. */
class Knob : public juce::Component
{
public:
    /** Binds to `parameterID`; an ID the tree lacks gives a knob bound to nothing. */
    Knob(juce::AudioProcessorValueTreeState& state, const juce::String& parameterID, const juce::String& caption);

    /** The caption takes the top min(16, height) pixels, the slider the rest. */
    void resized() override;
    /** Moves the knob to its parameter's value when that changed. */
    void followParameter();

    juce::Slider slider; ///< public so that owners can set its tooltip
    juce::Label label;   ///< the caption

private:
    std::unique_ptr<SliderBinding> binding;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Knob)
};
