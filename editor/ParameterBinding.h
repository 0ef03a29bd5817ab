#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

/** Binds one control to one parameter without listening to it: `update` reads the parameter's
    value and shows it when it changed since it was last shown. The editor's timer calls `update`
    on every binding, so a change the host makes on the audio thread reaches the control at the
    next tick and nothing of the editor runs on the thread that made it (a parameter listener
    would run there and post to the message queue).

    What the control sets goes to the parameter as host gestures, as JUCE's ParameterAttachment
    does (no undo manager): a value equal to the parameter's is not set again, and a value that
    was set is shown at once. Message thread only. */
class ParameterBinding
{
public:
    /** `show` receives the parameter's plain (unnormalised) value. Nothing is shown before
        `sendInitialUpdate` or the first `update`. */
    ParameterBinding(juce::RangedAudioParameter& parameter, std::function<void(float)> show);

    /** Shows the parameter's current value, changed or not. */
    void sendInitialUpdate();
    /** Shows the parameter's value when it differs from the value last shown; true when it did. */
    bool update();

    /** Sets the plain value `value` as one complete gesture, when it differs from the parameter's. */
    void setValueAsCompleteGesture(float value);
    /** Starts a gesture (a drag): the host hears of the values set until `endGesture`. */
    void beginGesture();
    /** Sets the plain value `value` within the gesture, when it differs from the parameter's. */
    void setValueAsPartOfGesture(float value);
    /** Ends the gesture `beginGesture` started. */
    void endGesture();

    juce::RangedAudioParameter& getParameter() const noexcept { return parameter; }

private:
    /** Sets the normalised form of `value` and shows it, when it differs from the parameter's. */
    void setIfChanged(float value);
    void showValue(float normalised);

    juce::RangedAudioParameter& parameter;
    std::function<void(float)> show;
    float shownValue = 0.0f; ///< normalised value last shown
    bool shown = false;      ///< nothing has been shown yet

    JUCE_DECLARE_NON_COPYABLE(ParameterBinding)
};

/** A slider bound to a parameter, as JUCE's SliderParameterAttachment binds one: the slider
    takes the parameter's range, value texts and default (double-click), a drag is one gesture
    and every move within it sets the parameter. Message thread only. */
class SliderBinding : private juce::Slider::Listener
{
public:
    SliderBinding(juce::RangedAudioParameter& parameter, juce::Slider& slider);
    ~SliderBinding() override;

    /** Moves the slider to the parameter's value when that changed. */
    void update() { binding.update(); }

private:
    void sliderValueChanged(juce::Slider*) override;
    void sliderDragStarted(juce::Slider*) override { binding.beginGesture(); }
    void sliderDragEnded(juce::Slider*) override { binding.endGesture(); }

    juce::Slider& slider;
    ParameterBinding binding;
    bool ignoreCallbacks = false; ///< the slider is being moved to the parameter's value

    JUCE_DECLARE_NON_COPYABLE(SliderBinding)
};

/** A button's toggle state bound to a switch parameter (on at 0.5 and above), as JUCE's
    ButtonParameterAttachment binds one: a click sets the parameter as one gesture. Message thread
    only. */
class ButtonBinding : private juce::Button::Listener
{
public:
    ButtonBinding(juce::RangedAudioParameter& parameter, juce::Button& button);
    ~ButtonBinding() override;

    /** Sets the button's toggle state from the parameter when that changed. */
    void update() { binding.update(); }

private:
    void buttonClicked(juce::Button*) override;

    juce::Button& button;
    ParameterBinding binding;
    bool ignoreCallbacks = false; ///< the button is being set to the parameter's value

    JUCE_DECLARE_NON_COPYABLE(ButtonBinding)
};
