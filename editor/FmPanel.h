#pragma once

#include "editor/OrganPanel.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class OrvelProcessor;
class Knob;

/** The FM section's controls: the description of the current performance's parts, the
    loudness-matching switch and four knobs. Not a component: the controls are hidden children of
    the editor, listed in `components` for its section switch. Message thread only. */
class FmPanel
{
public:
    /** Adds every control to `parent` as a hidden child. */
    FmPanel(juce::Component& parent, OrvelProcessor& processor);
    ~FmPanel();

    /** The two FM groups for the editor's knob unit `knobWidth`: the parts with the switch, and
        the knobs. Their place functions refer to this panel. */
    std::vector<OrganPanel::Group> groups(int knobWidth);

    /** Rewrites the parts description from the processor's open performance, only when it
        changed. */
    void update();

    /** Brings the switch and the knobs in step with their parameters (the editor's timer calls
        it). */
    void followParameters();

    /** Every parameter ID the panel binds, in the order of its controls. */
    static juce::StringArray parameterIDs();

private:
    juce::Component& parent;
    OrvelProcessor& processor;
    juce::Label partsHeader;
    juce::Label info;
    juce::ToggleButton normalizeToggle;
    std::unique_ptr<ButtonBinding> normalizeBinding;
    std::unique_ptr<Knob> brightKnob, attackKnob, releaseKnob, levelKnob;

public:
    /** Every control, in panel order; the editor shows or hides them together. Not owning. */
    std::vector<juce::Component*> components;

private:
    /** The text last put into `info`, so that an unchanged text is not set again. */
    juce::String lastInfo;

    JUCE_DECLARE_NON_COPYABLE(FmPanel)
};
