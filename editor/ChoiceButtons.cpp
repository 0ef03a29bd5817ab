/*
 * Makes one TextButton per label and ties the whole grid to a choice parameter through a
 * ParameterBinding. The binding's callback lights the button whose index is the rounded value and
 * darkens the rest; a click sets the parameter to that button's index as one complete gesture.
 * `sendInitialUpdate` lights the starting button, and `followParameter` re-reads the value
 * whenever the owner asks.
 */
#include "editor/ChoiceButtons.h"

// A column count below 1 becomes 1, so `resized` never divides by zero.
ChoiceButtons::ChoiceButtons(juce::RangedAudioParameter& param, juce::StringArray labels, int columnCount)
    : columns(juce::jmax(1, columnCount))
{
    for (const auto& text : labels)
    {
        auto* button = buttons.add(new juce::TextButton(text));
        // Buttons never toggle themselves; their lit state comes only from the binding's callback.
        button->setClickingTogglesState(false);
        addAndMakeVisible(button);
    }
    binding = std::make_unique<ParameterBinding>(param,
                                                 [this](float v)
                                                 {
                                                     // If the rounded value matches no index, no button
                                                     // is lit, and `litIndex` then returns -1.
                                                     const int k = juce::roundToInt(v);
                                                     for (int i = 0; i < buttons.size(); ++i)
                                                         buttons[i]->setToggleState(i == k, juce::dontSendNotification);
                                                 });
    for (int i = 0; i < buttons.size(); ++i)
        buttons[i]->onClick = [this, i] { binding->setValueAsCompleteGesture(static_cast<float>(i)); };
    // Runs after the click handlers are set, so the grid is lit from the start.
    binding->sendInitialUpdate();
}

void ChoiceButtons::followParameter()
{
    binding->update();
}

int ChoiceButtons::litIndex() const
{
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons[i]->getToggleState())
            return i;
    return -1;
}

void ChoiceButtons::resized()
{
    const int n = buttons.size();
    if (n == 0)
        return;
    const int c = columns;
    // Rows round up: 5 buttons in 2 columns take 3 rows.
    const int rows = (n + c - 1) / c;
    // A height of 100 with 3 rows gives (100 − 12 + 4) / 3 = 30, so the rows take 98 px with two
    // 4-px gaps, and 2 px stay empty.
    const int bh = (getHeight() - 4 * rows + 4) / rows;
    const int bw = (getWidth() - 4 * c + 4) / c;
    for (int i = 0; i < n; ++i)
        buttons[i]->setBounds((bw + 4) * (i % c), (bh + 4) * (i / c), juce::jmax(0, bw), juce::jmax(0, bh));
}
