#pragma once

#include "editor/ParameterBinding.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

/** A grid of text buttons, one per choice of a choice parameter; the button of the parameter's
    value is lit, the others dark. A click sets the parameter as one gesture; the lit button
    follows the parameter only, when the owner calls `followParameter`. Message thread. */
class ChoiceButtons : public juce::Component, public juce::SettableTooltipClient
{
public:
    /** One button per label (at least one), button i standing for index i, in `columns` columns. */
    ChoiceButtons(juce::RangedAudioParameter& param, juce::StringArray labels, int columns);

    /** Rows of equal buttons with 4-px gaps; the remainder of the divisions stays empty. */
    void resized() override;

    /** Lights the button of the parameter's value when that changed. */
    void followParameter();

    /** Index of the lit button, -1 when none is lit. */
    int litIndex() const;

    juce::OwnedArray<juce::TextButton> buttons; ///< in label order

private:
    std::unique_ptr<ParameterBinding> binding;
    int columns = 1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ChoiceButtons)
};
