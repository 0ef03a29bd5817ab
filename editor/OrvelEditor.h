#pragma once

#include "editor/Knob.h"
#include "editor/OrvelLookAndFeel.h"
#include "editor/PanelGroup.h"
#include "editor/ParameterBinding.h"
#include "editor/PianoDisplay.h"
#include "editor/SectionTab.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <memory>
#include <vector>

class OrvelProcessor;
class OrganPanel;
class SynthPanel;
class FmPanel;

/** The plug-in's editor window: header (logo, section tabs, "Biblioteca" and "Abrir…"), the
    info card, the global knobs, the piano and sample controls, the organ, synth and FM panels,
    the on-screen keyboard and the footer's status line. Every control is bound to a parameter
    by ID; the editor listens to the processor's and the library's change messages and polls the
    processor 15 times a second. The controls read their parameters on that tick too: nothing of
    the editor listens to a parameter, so a host automating on the audio thread never runs editor
    code there. The processor never points at it.

    Everything runs on the message thread. Its implementation is split: OrvelEditor.cpp (shell,
    section switching, timer, layout, painting), EditorRefresh.cpp (the card), EditorStartup.cpp
    (the start-up hooks); the section menus, the library menu, stepping and the open dialog live
    in their own files. */
class OrvelEditor : public juce::AudioProcessorEditor, public juce::ChangeListener, public juce::Timer
{
public:
    /** Builds the whole window, runs the start-up hooks, shows the first section and starts the
        timer. Keeps `processor` for its whole life. */
    explicit OrvelEditor(OrvelProcessor& processor);
    /** Closes an open autosampler window and any open popup menu, stops listening and detaches
        the look-and-feel before the widgets go. */
    ~OrvelEditor() override;

    void paint(juce::Graphics&) override;
    void resized() override;
    /** A change from the processor or the library: the controls follow their parameters, then
        `refresh` and repaint. */
    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    /** 15 Hz: brings every control in step with its parameter, takes the pending section
        request, refreshes the card while it can change and rebuilds the status line (repainting
        only when its text changed). */
    void timerCallback() override;

    /** Shows section `panel` (0 piano, 1 organ, 2 samples, 3 synth, 4 FM; others are ignored). */
    void setPanel(int panel);
    /** Fills the card for the section shown (after updating the synth or FM panel). */
    void refresh();

    // Section menus, opened by a click on the card (one per section).
    void showPianoMenu();
    void showOrganMenu();
    void showSampleMenu();
    void showSynthMenu();
    void showFmMenu();
    /** The "Biblioteca" button's menu. */
    void showLibraryMenu();
    /** The card's arrows: the previous (-1) or next (+1) item of the section's library list. */
    void step(int direction);
    /** The "Abrir…" button's file dialog. */
    void openFile();
    /** Opens (or brings to front) the autosampler window. */
    void openAutosampler();

    /** Section shown now. */
    int getCurrentPanel() const noexcept { return currentPanel; }
    /** The status line the footer shows. */
    const juce::String& getStatusLine() const noexcept { return statusLine; }

private:
    /** The body's blocks for the section shown: the global knobs, then the section's own. */
    std::vector<PanelGroup> bodyGroups(int knobWidth);
    /** Reads the start-up environment variables and schedules their loads (EditorStartup.cpp). */
    void runStartupHooks();
    /** The section to show first, given whether the organ should be first. */
    int firstPanel(bool organFirst) const;
    /** Moves every control whose parameter changed since the last call to the new value. */
    void followParameters();

    /** The base's `processor`, as the instrument it is. */
    OrvelProcessor& processorRef;
    OrvelLookAndFeel lookAndFeel;
    juce::TextButton libraryButton;
    juce::TextButton openButton;
    PianoDisplay pianoDisplay;
    SectionTab pianoTab, organTab, samplesTab, synthTab, fmTab;
    int currentPanel = 0;
    bool showLogo = true;
    juce::Image logo;

    Knob volumeKnob, bassKnob, trebleKnob, reverbKnob, roomKnob;
    Knob dynamicsKnob, releaseKnob, releaseNoiseKnob, tuneKnob, pianoVolumeKnob;
    Knob samplesVolumeKnob, samplesAttackKnob, samplesReleaseKnob, samplesVelocityKnob;

    juce::Label octaveLabel;
    juce::Slider octaveSlider;
    std::unique_ptr<SliderBinding> octaveBinding;
    juce::Label touchLabel;
    juce::Label transposeLabel;
    juce::TextButton lightButton, normalButton, hardButton;
    juce::ToggleButton softReleaseButton;
    std::unique_ptr<ButtonBinding> softReleaseBinding;
    juce::ToggleButton stringResButton;
    std::unique_ptr<ButtonBinding> stringResBinding;
    juce::Slider transposeSlider;
    std::unique_ptr<SliderBinding> transposeBinding;
    juce::MidiKeyboardComponent keyboard;
    juce::String statusLine;
    juce::TooltipWindow tooltipWindow;

    std::unique_ptr<OrganPanel> organPanel;
    std::unique_ptr<SynthPanel> synthPanel;
    std::unique_ptr<FmPanel> fmPanel;

    /** The autosampler window while it is open (set by `openAutosampler`). */
    juce::Component::SafePointer<juce::Component> autosamplerWindow;
    /** Kept alive while the "Abrir…" dialog or a folder dialog is open. */
    std::unique_ptr<juce::FileChooser> fileChooser;
    std::unique_ptr<ParameterBinding> touchBinding;

    friend struct EditorProbe; // tests look inside

    JUCE_DECLARE_WEAK_REFERENCEABLE(OrvelEditor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OrvelEditor)
};
