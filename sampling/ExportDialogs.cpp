/*
 * Builds the shared pieces of the Sonvara Pro exports: size texts, the target folder and the save
 * flow. `chooseTarget` drives that flow. It makes the folder and opens the chooser the caller
 * holds, gives the result a .psnd extension, and goes through `confirmReplace` only when that file
 * already exists, so `onChosen` runs at most once per dialog. Results arrive later in asynchronous
 * callbacks.
 */
#include "sampling/ExportDialogs.h"

#include "sampling/FileDialogs.h"
#include "sampling/MusicFolder.h"

#include <iomanip>
#include <sstream>

namespace sv::exportui
{
juce::String megabytes(uint64_t bytes)
{
    const double mb = static_cast<double>(bytes) / 1000000.0;
    std::ostringstream out;
    // The classic locale keeps the decimal point a dot whatever the user's locale is.
    out.imbue(std::locale::classic());
    // Example: 12 345 678 bytes gives "12.3"; 150 235 000 bytes gives "150.235".
    if (bytes < 100000000ull)
        out << std::fixed << std::setprecision(1) << mb;
    else
        out << mb; // six significant digits, trailing zeros dropped
    return juce::String(out.str());
}

juce::File sonvaraProFolder()
{
    const auto folder = sv::orvelMusicFolder().getChildFile("Sonvara Pro");
    // The result is not checked; an existing folder is left as it is.
    folder.createDirectory();
    return folder;
}

juce::File withPsndExtension(const juce::File& file)
{
    return file.hasFileExtension("psnd") ? file : file.withFileExtension("psnd");
}

juce::String replaceQuestion(const juce::File& file)
{
    return juce::String::fromUTF8("Ya existe \xc2\xab") + file.getFileName()
           + juce::String::fromUTF8("\xc2\xbb. \xc2\xbfQuieres reemplazarlo?");
}

void confirmReplace(const juce::File& file, std::function<void()> onReplace)
{
    const auto options = juce::MessageBoxOptions()
                             .withIconType(juce::MessageBoxIconType::WarningIcon)
                             .withTitle("Sonvara Pro")
                             .withMessage(replaceQuestion(file))
                             .withButton("Reemplazar")
                             .withButton("Cancelar");
    juce::AlertWindow::showAsync(options, [onReplace = std::move(onReplace)](int result) {
        // Result 1 is the first button, "Reemplazar"; "Cancelar" or closing the box runs nothing.
        if (result == 1 && onReplace)
            onReplace();
    });
}

void chooseTarget(std::unique_ptr<juce::FileChooser>& holder, const juce::String& defaultName,
                  std::function<void(const juce::File&)> onChosen)
{
    const auto folder = sonvaraProFolder();
    const auto name = juce::File::createLegalFileName(defaultName);
    // Without the dialog's own overwrite warning: the name gets its extension first, and the
    // question is then asked about the file that will really be written.
    holder = sv::dialogs::makeChooser("Guardar para Sonvara Pro", folder.getChildFile(name + ".psnd"), "*.psnd",
                                      true);
    holder->launchAsync(juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles,
                        [onChosen = std::move(onChosen)](const juce::FileChooser& chooser) {
                            const auto chosen = chooser.getResult();
                            // An empty file means the dialog was dismissed.
                            if (chosen == juce::File())
                                return;
                            // Example: a chosen "Mix.wav" is checked and passed on as "Mix.psnd".
                            const auto target = withPsndExtension(chosen);
                            if (target.exists())
                                confirmReplace(target, [onChosen, target] { onChosen(target); });
                            else
                                onChosen(target);
                        });
}

void showMessage(juce::MessageBoxIconType icon, const juce::String& title, const juce::String& text)
{
    juce::AlertWindow::showMessageBoxAsync(icon, title, text);
}
} // namespace sv::exportui
