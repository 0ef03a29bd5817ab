/*
 * Builds the knob's rotary slider and caption, and binds the slider to its parameter when the tree
 * has the ID; `resized` lays the caption above the slider.
 */
#include "editor/Knob.h"

#include <cmath>

Knob::Knob(juce::AudioProcessorValueTreeState& state, const juce::String& parameterID, const juce::String& caption)
{
    slider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setTextBoxStyle(juce::Slider::TextBoxBelow, false, 80, 16);
    slider.setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(0x00000000));
    slider.setColour(juce::Slider::textBoxTextColourId, juce::Colour(0xff8f8f96));
    // The sweep runs from 1.25π to 2.75π, 1.5π in all, and stopAtEnd true keeps a drag from
    // wrapping past either end.
    slider.setRotaryParameters(1.25f * juce::MathConstants<float>::pi, 2.75f * juce::MathConstants<float>::pi, true);

    label.setText(caption, juce::dontSendNotification);
    label.setJustificationType(juce::Justification::centred);
    label.setFont(juce::Font(12.0f, juce::Font::bold));
    label.setColour(juce::Label::textColourId, juce::Colour(0xffececee));

    addAndMakeVisible(slider);
    addAndMakeVisible(label);

    if (auto* parameter = state.getParameter(parameterID))
    {
        binding = std::make_unique<SliderBinding>(*parameter, slider);
        // getDefaultValue is normalised to 0…1, so it is converted to the parameter's own range
        // before the slider is given it.
        const double defaultValue = parameter->convertFrom0to1(parameter->getDefaultValue());
        slider.setDoubleClickReturnValue(true, defaultValue, juce::ModifierKeys::altModifier);
    }
}

void Knob::followParameter()
{
    if (binding != nullptr)
        binding->update();
}

void Knob::resized()
{
    auto area = getLocalBounds();
    // jmin caps the caption at the knob's height, so a knob under 16 pixels tall leaves the slider
    // zero height.
    label.setBounds(area.removeFromTop(juce::jmin(16, area.getHeight())));
    slider.setBounds(area);
}
