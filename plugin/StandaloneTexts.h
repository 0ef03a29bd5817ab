#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The framework's own texts in Spanish: JUCE's stand-alone window, its menu and its audio and
    MIDI settings, and in every format the file dialogs (JUCE's own, and the language handed to
    zenity or kdialog), message box buttons and text field menus speak through
    `juce::LocalisedStrings`. */
namespace standaloneTexts
{
/** The translations, in `juce::LocalisedStrings` form. */
juce::String spanish();

/** Any thread, when a processor is made for a plug-in format: makes the Spanish texts JUCE's
    current mappings, unless there are some already. A plug-in carries its own copy of JUCE, so
    this reaches the plug-in's windows and dialogs only, not the host's. */
void install();

/** Message thread, when the processor is made for the stand-alone program: makes the Spanish
    texts JUCE's current mappings (unless the program has its own already) and, once the window
    exists, names its options button, which JUCE labels without translating, in Spanish. */
void use();
} // namespace standaloneTexts
