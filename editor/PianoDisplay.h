#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The info card under the editor's header: the current sound of the selected section with
    its particulars, a loading bar or the processor's status line, and a left and a right arrow.
    The editor writes the public members and repaints; the card only draws and reports clicks.
    Message thread. */
class PianoDisplay : public juce::Component
{
public:
    std::function<void()> onClick; ///< click outside the arrow zones
    std::function<void()> onPrev;  ///< click in the left arrow zone
    std::function<void()> onNext;  ///< click in the right arrow zone

    juce::String title;
    juce::String subtitle;
    juce::String error;
    bool loading = false;
    bool hasLibrary = false;
    bool empty = true;
    float progress = 0.0f;
    int hover = 0; ///< arrow under the mouse: -1 left, +1 right, 0 none

    void mouseMove(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    /** Left zone → `onPrev`, else right zone → `onNext`, else `onClick`, whatever the button. */
    void mouseUp(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;

    /** -1 in the left arrow zone (which wins where the two overlap), +1 in the right one, else 0,
        for a card `width` × `height`. */
    static int zoneAt(juce::Point<float> position, float width, float height) noexcept;
};
