#pragma once

#include "editor/ParameterBinding.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

/** A section tab of the editor's header: a pilot light that switches the section's On parameter
    and a caption that shows the section. The light follows the parameter when the editor calls
    `followParameter`. Message thread. */
class SectionTab : public juce::Component, public juce::SettableTooltipClient
{
public:
    /** Binds the pilot light to `onParam` and shows its value at once. */
    SectionTab(juce::RangedAudioParameter& onParam, juce::String name);

    /** A release over the tab left of x = 30 (the light) switches the section on or off as one
        gesture; elsewhere over the tab calls `onClick`; a release outside the tab does nothing. */
    void mouseUp(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    /** Lights or darkens the pilot when the On parameter changed. */
    void followParameter();

    std::function<void()> onClick; ///< shows the section; set by the editor

private:
    ParameterBinding binding;
    juce::String name;

public:
    bool on = false;       ///< the On parameter is above 0.5
    bool selected = false; ///< this tab's section is shown; the editor writes it and repaints

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SectionTab)
};
