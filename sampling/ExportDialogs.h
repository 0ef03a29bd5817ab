#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>

/** Pieces both Sonvara Pro exports share: the save dialog with its overwrite question, the
    size texts and the message boxes. Message thread. */
namespace sv::exportui
{
/** Bytes as megabytes: one decimal below 100 000 000 bytes (12.3), else the default notation
    of a double (150.235, 150). Any thread. */
juce::String megabytes(uint64_t bytes);

/** "Sonvara Pro" in the program's music folder, created when missing. */
juce::File sonvaraProFolder();

/** The file with the extension ".psnd": another extension is replaced, none is added. */
juce::File withPsndExtension(const juce::File& file);

/** Opens the framework's own save dialog ("Guardar para Sonvara Pro", "*.psnd") in the
    Sonvara Pro folder with `defaultName` made into a legal file name plus ".psnd", kept alive
    in `holder`. A chosen file gets ".psnd"; when that file exists, the user is asked before
    it is replaced. `onChosen` runs only for a file to write; a dismissed dialog or a "Cancelar"
    ends quietly. */
void chooseTarget(std::unique_ptr<juce::FileChooser>& holder, const juce::String& defaultName,
                  std::function<void(const juce::File&)> onChosen);

/** "Ya existe «<file name>». ¿Quieres reemplazarlo?" */
juce::String replaceQuestion(const juce::File& file);

/** Asks "Ya existe «<name>». ¿Quieres reemplazarlo?" ("Reemplazar" / "Cancelar"); `onReplace`
    runs for "Reemplazar". */
void confirmReplace(const juce::File& file, std::function<void()> onReplace);

/** An asynchronous message box with an OK button. */
void showMessage(juce::MessageBoxIconType icon, const juce::String& title, const juce::String& text);
} // namespace sv::exportui
