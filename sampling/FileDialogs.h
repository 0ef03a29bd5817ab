#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** How the plug-in's open, save and folder dialogs are made. */
namespace sv::dialogs
{
/** Where a dialog starts. A folder that exists is kept; a file whose folder exists is kept (a
    save dialog proposes its name there); anything else starts in the home folder, keeping the
    file name when `keepName` is set. */
juce::File startingPoint(const juce::File& wanted, bool keepName);

/** Message thread: a file chooser titled `title` with the file patterns `patterns` (";"
    between them, empty for none), starting at `startingPoint(start, keepName)`. It is the
    desktop's own dialog (zenity or kdialog) when there is one and native dialogs are allowed,
    else JUCE's own; both speak the language of the plug-in's framework texts. */
std::unique_ptr<juce::FileChooser> makeChooser(const juce::String& title, const juce::File& start,
                                               const juce::String& patterns, bool keepName = false);

/** Message thread: whether `makeChooser` may use the desktop's dialog (it may unless told not
    to). Window tests that drive JUCE's own dialog turn it off. */
void allowNative(bool allowed);
bool nativeAllowed();
} // namespace sv::dialogs
