#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The stand-alone program's own window texts in Spanish: JUCE's stand-alone window, its
    menu and its audio and MIDI settings speak through `juce::LocalisedStrings`. */
namespace standaloneTexts
{
/** The translations, in `juce::LocalisedStrings` form. */
juce::String spanish();

/** Message thread, when the processor is made for the stand-alone program: makes the Spanish
    texts JUCE's current mappings (unless the program has its own already) and, once the window
    exists, names its options button, which JUCE labels without translating, in Spanish. */
void use();
} // namespace standaloneTexts
