#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The about window: the product and its version, the notices, the credits and the full
    licence text, in one scrolling read-only view. At most one exists in the whole plug-in,
    whichever editor opened it; it closes by itself when JUCE's GUI is shut down (the last
    instance of the plug-in going away), so it never outlives the code that draws it.
    Message thread only. */
namespace sv::about
{
/** Opens the about window, or brings the open one to the front with the keyboard focus. */
void show();

/** The open about window, or null. */
juce::DialogWindow* window();

/** The whole text the window shows: the about text, the licence rule and the licence. */
juce::String text();

/** The licence text as kept in the plug-in's resources. */
juce::String licenceText();
} // namespace sv::about
