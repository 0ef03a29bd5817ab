/*
 * Implements the polled bindings. ParameterBinding remembers the last normalised value it showed
 * and passes plain values to its show function. SliderBinding and ButtonBinding each wrap one
 * ParameterBinding and turn their control's callbacks into host gestures. Showing a value moves
 * the control, and the control then calls its listeners at once, so each wrapper raises
 * ignoreCallbacks around that write; otherwise the displayed value would be sent back to the
 * parameter. Each binding keeps a reference to its control and removes its listener in the
 * destructor, so the control must still exist when the binding is destroyed.
 */
#include "editor/ParameterBinding.h"

ParameterBinding::ParameterBinding(juce::RangedAudioParameter& p, std::function<void(float)> showValueFunction)
    : parameter(p), show(std::move(showValueFunction))
{
}

void ParameterBinding::sendInitialUpdate()
{
    showValue(parameter.getValue());
}

bool ParameterBinding::update()
{
    const float value = parameter.getValue(); // an atomic read: the host may be writing it now
    // Until something has been shown, `shown` is false. The first update therefore always shows a
    // value, even one equal to the initial shownValue of 0.
    if (shown && value == shownValue)
        return false;
    showValue(value);
    return true;
}

void ParameterBinding::showValue(float normalised)
{
    // The value is stored in normalised form, the same units getValue returns, so update can
    // compare the two directly.
    shownValue = normalised;
    shown = true;
    if (show)
        show(parameter.convertFrom0to1(normalised));
}

void ParameterBinding::setIfChanged(float value)
{
    // The comparison is done in normalised form. A plain value that normalises to the current one
    // causes no host call.
    const float normalised = parameter.convertTo0to1(value);
    if (parameter.getValue() == normalised)
        return;
    parameter.setValueNotifyingHost(normalised);
    // The value read back is shown, not the computed one, so shownValue matches getValue and the
    // next update reports no change.
    showValue(parameter.getValue());
}

void ParameterBinding::setValueAsCompleteGesture(float value)
{
    // The value is checked before the gesture starts, so an unchanged click sends no empty
    // begin/end pair to the host.
    if (parameter.getValue() == parameter.convertTo0to1(value))
        return;
    beginGesture();
    setIfChanged(value);
    endGesture();
}

void ParameterBinding::beginGesture()
{
    parameter.beginChangeGesture();
}

void ParameterBinding::setValueAsPartOfGesture(float value)
{
    setIfChanged(value);
}

void ParameterBinding::endGesture()
{
    parameter.endChangeGesture();
}

//==============================================================================
SliderBinding::SliderBinding(juce::RangedAudioParameter& parameter, juce::Slider& s)
    : slider(s),
      binding(parameter,
              [this](float value)
              {
                  // setValue calls the slider's listeners synchronously. With the flag raised,
                  // sliderValueChanged skips them, so the parameter's own value is not written
                  // back as a gesture step.
                  const juce::ScopedValueSetter<bool> moving(ignoreCallbacks, true);
                  slider.setValue(value, juce::sendNotificationSync);
              })
{
    auto& p = parameter;
    // Text is parsed and printed through the parameter, in normalised form, so the value box uses
    // the parameter's own texts. Double-click returns the default in plain units.
    slider.valueFromTextFunction = [&p](const juce::String& text) { return static_cast<double>(p.convertFrom0to1(p.getValueForText(text))); };
    slider.textFromValueFunction = [&p](double value) { return p.getText(p.convertTo0to1(static_cast<float>(value)), 0); };
    slider.setDoubleClickReturnValue(true, p.convertFrom0to1(p.getDefaultValue()));

    // The slider's range maps and snaps exactly as the parameter's does, whatever its skew.
    const auto range = p.getNormalisableRange();
    // Each lambda copies the parameter's range and replaces only its ends with those the slider
    // passes. Mapping, inverse mapping and snapping therefore run the parameter's own functions.
    juce::NormalisableRange<double> sliderRange {
        static_cast<double>(range.start), static_cast<double>(range.end),
        [r = range](double start, double end, double normalised) mutable
        {
            r.start = static_cast<float>(start);
            r.end = static_cast<float>(end);
            return static_cast<double>(r.convertFrom0to1(static_cast<float>(normalised)));
        },
        [r = range](double start, double end, double mapped) mutable
        {
            r.start = static_cast<float>(start);
            r.end = static_cast<float>(end);
            return static_cast<double>(r.convertTo0to1(static_cast<float>(mapped)));
        },
        [r = range](double start, double end, double mapped) mutable
        {
            r.start = static_cast<float>(start);
            r.end = static_cast<float>(end);
            return static_cast<double>(r.snapToLegalValue(static_cast<float>(mapped)));
        }
    };
    // These fields are copied separately because the lambda constructor does not take interval,
    // skew or symmetry.
    sliderRange.interval = range.interval;
    sliderRange.skew = range.skew;
    sliderRange.symmetricSkew = range.symmetricSkew;
    slider.setNormalisableRange(sliderRange);

    binding.sendInitialUpdate();
    slider.valueChanged();
    // The listener is added last, so the initial value set above reaches no callback of this
    // binding.
    slider.addListener(this);
}

SliderBinding::~SliderBinding()
{
    slider.removeListener(this);
}

void SliderBinding::sliderValueChanged(juce::Slider*)
{
    if (!ignoreCallbacks)
        binding.setValueAsPartOfGesture(static_cast<float>(slider.getValue()));
}

//==============================================================================
ButtonBinding::ButtonBinding(juce::RangedAudioParameter& parameter, juce::Button& b)
    : button(b),
      binding(parameter,
              [this](float value)
              {
                  const juce::ScopedValueSetter<bool> setting(ignoreCallbacks, true);
                  // The plain value is compared with 0.5. For a 0/1 switch, 1 turns the button on
                  // and 0 turns it off.
                  button.setToggleState(value >= 0.5f, juce::sendNotificationSync);
              })
{
    binding.sendInitialUpdate();
    button.addListener(this);
}

ButtonBinding::~ButtonBinding()
{
    button.removeListener(this);
}

void ButtonBinding::buttonClicked(juce::Button*)
{
    // By the time this runs, the click has already flipped the toggle state. If that state equals
    // the parameter's value, nothing is sent.
    if (!ignoreCallbacks)
        binding.setValueAsCompleteGesture(button.getToggleState() ? 1.0f : 0.0f);
}
