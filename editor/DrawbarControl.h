#pragma once

#include "editor/ParameterBinding.h"

#include <juce_audio_processors/juce_audio_processors.h>

/** One organ drawbar: a vertical slot with a coloured handle pulled out downwards, values 0 to 8,
    bound to one integer drawbar parameter; it shows what the host changed when its owner calls
    `followParameter`. Message thread. */
class DrawbarControl : public juce::Component
{
public:
    /** `colour` fills the handle; `label` is the footage text drawn under the slot. */
    DrawbarControl(juce::RangedAudioParameter& param, juce::Colour colour, juce::String label);

    /** Begins a gesture and moves the drawbar to the pointer. A control too short for the handle
        to travel ignores the mouse. */
    void mouseDown(const juce::MouseEvent&) override;
    /** Moves the drawbar to the pointer within the gesture. */
    void mouseDrag(const juce::MouseEvent&) override;
    /** Ends the gesture. */
    void mouseUp(const juce::MouseEvent&) override;
    /** Pushes a drawn-out drawbar fully in (0), or pulls one at 0 fully out (8). */
    void mouseDoubleClick(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    /** Moves the handle to the parameter's value when that changed. */
    void followParameter();

    /** The value the handle shows (0..8), as last read from the parameter. */
    float shownValue() const noexcept { return value; }

    /** The drawbar value (0..8) for a pointer at `y` in a control `height` pixels high; -1 when
        the slot leaves the handle no travel, so the pointer cannot set a value. */
    static int valueForPosition(float y, int height) noexcept;

private:
    ParameterBinding binding;
    juce::Colour colour;
    juce::String label;
    float value = 0.0f; ///< as last shown by the binding
    bool dragging = false; ///< a gesture was begun by mouseDown and not yet ended

    void setFromPointer(float y);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DrawbarControl)
};
