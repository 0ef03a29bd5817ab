#pragma once

#include "editor/PanelGroup.h"
#include "editor/ParameterBinding.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

class OrvelProcessor;
class Knob;
class DrawbarControl;
class ChoiceButtons;

/** The organ section's controls: nine drawbars, the model, vibrato and rotary-speed grids, seven
    switches and three knobs, every one bound to the processor's parameters. Not a component:
    the controls are hidden children of the editor, listed in `components` for its section switch.
    Message thread only. */
class OrganPanel
{
public:
    /** One placeable block of the editor's body: the width it would like and the function that
        puts its controls into the rectangle it is given (at most that wide). */
    using Group = PanelGroup;

    /** Adds every control to `parent` as a hidden child; the controls show the parameters' current
        values at once. */
    OrganPanel(juce::Component& parent, OrvelProcessor& processor);
    ~OrganPanel();

    /** The five organ groups for the editor's knob unit `knobWidth`: drawbars, model, percussion,
        rotary, level and click. Their place functions refer to this panel. */
    std::vector<Group> groups(int knobWidth);

    /** Brings every control in step with its parameter (the editor's timer calls it). */
    void followParameters();

    /** Every parameter ID the panel binds, in the order of its controls. */
    static juce::StringArray parameterIDs();

private:
    juce::Component& parent;
    juce::OwnedArray<DrawbarControl> drawbars;
    juce::Label drawbarsHeader, modelHeader, percussionHeader, rotaryHeader;
    std::unique_ptr<ChoiceButtons> modelButtons, vibTypeButtons, speedButtons;
    juce::ToggleButton vibratoToggle, sustainToggle, percOnToggle, perc3rdToggle, percFastToggle,
        percSoftToggle, rotaryOnToggle;
    juce::OwnedArray<ButtonBinding> toggleBindings;
    std::unique_ptr<Knob> levelKnob, clickKnob, driveKnob;

public:
    /** Every control, in panel order; the editor shows or hides them together. Not owning. */
    std::vector<juce::Component*> components;

private:
    JUCE_DECLARE_NON_COPYABLE(OrganPanel)
};

namespace sv::panels
{
/** The parameter `id` of `state`; asserts (debug builds) and returns null when the layout has no
    such parameter, so that the caller leaves the control out instead of binding to nothing. */
juce::RangedAudioParameter* findParameter(juce::AudioProcessorValueTreeState& state, const juce::String& id);

/** Sets `parameter` to the plain value `value` as one complete host gesture. */
void setAsGesture(juce::RangedAudioParameter& parameter, float value);

/** `component`'s bounds, when the control exists. */
void place(juce::Component* component, juce::Rectangle<int> bounds);
} // namespace sv::panels
