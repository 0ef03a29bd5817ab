#pragma once

#include "editor/OrganPanel.h"
#include "plugin/PianoLibrary.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class OrvelProcessor;
class Knob;
class ChoiceButtons;

/** The FM modulator ratio a wave value stands for, as "×" and a number: harmonic ratios run
    ×0.5, ×1, ×2 … ×24 (values 0 … 24 and above), inharmonic ones 2^((value − 12) / 12) with two
    decimals, ×0.50 for 0 to ×16.00 for 60. */
juce::String fmRatioText(bool harmonic, int value);

/** The synth section's controls: the oscillator source, filter, tracking, LFO and unison grids,
    three switches, fifteen knobs, the wave button with its menu of waves, FM ratios or library
    samples, and the three buttons that reload another layer of the last synth preset. Not a
    component: the controls are hidden children of the editor, listed in `components` for its
    section switch. Message thread only. */
class SynthPanel
{
public:
    /** Adds every control to `parent` (the editor) as a hidden child and runs `update` once. */
    SynthPanel(juce::Component& parent, OrvelProcessor& processor);
    ~SynthPanel();

    /** Brings the wave button's text and the layer buttons in step with the processor. Cheap
        enough for every refresh of the editor. */
    void update();

    /** Brings the grids, switches and knobs in step with their parameters (the editor's timer
        calls it). */
    void followParameters();

    /** The six synth groups for the editor's knob unit `knobWidth`. Their place functions refer
        to this panel. */
    std::vector<OrganPanel::Group> groups(int knobWidth);

    /** Opens the menu of the current source's waves (or samples) under the wave button; the
        choice arrives later and sets the parameters or loads the sample. */
    void showWaveMenu();

    /** What the answer `id` of the wave menu built for `source` does: sets the analog
        category and the wave, each as one complete host gesture, and updates the panel. A
        dismissed menu (0) or an id that menu does not hold changes nothing. */
    void applyWaveMenuResult(int source, int id);

    /** What the answer `id` of a sample menu built from `entries` does: starts loading entry
        id − 1 as the synth's sample. A dismissed menu (0) or an id past the list does nothing. */
    void applySampleMenuResult(const std::vector<PianoLibrary::Entry>& entries, int id);

    /** Every parameter ID the panel binds, in the order of its controls. */
    static juce::StringArray parameterIDs();

    //==============================================================================
    // What the panel shows and what its menus mean, as plain functions.

    /** The wave button's text (with the menu marker) for an oscillator source 0…4 with its
        analog category and wave value, and the synth sample's path. */
    static juce::String waveButtonText(int source, int category, int wave, const juce::String& synthSamplePath);

    /** The parameter values a wave-menu item stands for: the analog category (−1 when the
        item leaves it as it is) and the wave. */
    struct WaveChoice
    {
        int category = -1;
        int wave = 0;
    };
    /** What item `id` of the wave menu of `source` (0 Analog … 3 Wave) means; nothing for a
        dismissed menu (id 0) or an id the menu does not hold. */
    static std::optional<WaveChoice> decodeWaveMenuId(int source, int id);
    /** The wave menu of `source` 0…3 with the current category and wave ticked. */
    static juce::PopupMenu waveMenu(int source, int category, int wave);
    /** The sample menu: one sub-menu per group in the order the groups first occur, item id =
        index in `entries` + 1, the synth sample's entry ticked. */
    static juce::PopupMenu sampleMenu(const std::vector<PianoLibrary::Entry>& entries, const juce::String& synthSamplePath);

    /** How one layer button looks. */
    struct LayerButtonState
    {
        bool enabled = false;
        bool lit = false;
    };
    /** The three layer buttons for the last synth preset (`presetFile`, its switched-on layers
        as bits 0 A … 2 C and the layer applied): all off without a preset. */
    static std::array<LayerButtonState, 3> layerButtonStates(const juce::File& presetFile, int layersOn, int layer);

private:
    void showSampleMenu();
    void reloadLayer(int layer);

    juce::Component& parent;
    OrvelProcessor& processor;
    juce::Label oscHeader, lfoHeader, voiceHeader;
    juce::TextButton waveButton;
    juce::Label layerLabel;
    juce::TextButton layerA, layerB, layerC;
    juce::ToggleButton filterToggle, monoToggle, legatoToggle;
    std::unique_ptr<ChoiceButtons> sourceButtons, filterTypeButtons, trackButtons, lfoTargetButtons,
        lfoShapeButtons, unisonButtons;
    juce::OwnedArray<ButtonBinding> toggleBindings;
    std::array<std::unique_ptr<Knob>, 15> knobs;

public:
    /** Every control, in panel order; the editor shows or hides them together. Not owning. */
    std::vector<juce::Component*> components;

private:
    JUCE_DECLARE_NON_COPYABLE(SynthPanel)
};
