#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <memory>
#include <vector>

class OrvelProcessor;

/** The plug-in's editor window: every parameter as a control bound by its ID, the on-screen
    keyboard and a status line. Everything runs on the message thread. */
class OrvelEditor : public juce::AudioProcessorEditor, private juce::ChangeListener, private juce::Timer
{
public:
    /** Listens to the processor's and the library's change messages and binds its controls to
        the processor's parameters. Keeps `owner` for its whole life. */
    explicit OrvelEditor(OrvelProcessor& owner);
    /** Stops listening before the controls go. */
    ~OrvelEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    /** One parameter's row: its name and the control attached to it. */
    struct Row
    {
        std::unique_ptr<juce::Label> name;
        std::unique_ptr<juce::Component> control;
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> sliderAttachment;
        std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> buttonAttachment;
        std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> comboAttachment;
    };

    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    /** 15 Hz: takes the pending section request and refreshes the status line. */
    void timerCallback() override;
    void refreshStatus();

    OrvelProcessor& orvel;
    juce::Label title;
    juce::Label status;
    juce::Component rowsHolder;
    juce::Viewport rowsView;
    std::vector<Row> rows;
    juce::MidiKeyboardComponent keyboard;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OrvelEditor)
};
