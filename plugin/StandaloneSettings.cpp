/*
 * Decides what the stand-alone program starts from. settingsOptions names the settings file, and
 * openSettings checks it in two stages: first the settings check may move an unreadable file
 * aside, then the loaded values are tested. A file that fails either stage ends up beside itself
 * under a ".damaged" name, and the program gets a fresh properties file. When the file cannot be
 * moved, the program instead gets a property set held in memory only, so nothing on disk changes.
 * fromDefaults writes the matching notice.
 */
#include "plugin/StandaloneSettings.h"

#include "plugin/SettingsFileCheck.h"

namespace sv::standalone
{
namespace
{
const char* const kAsideSuffix = ".damaged";

StartSettings fromDefaults(std::unique_ptr<juce::PropertySet> settings, const juce::File& aside)
{
    // An empty aside file means nothing was moved, so the notice says the defaults will not be
    // written back.
    if (aside == juce::File())
        return { std::move(settings),
                 juce::String::fromUTF8("No se pudo leer la configuración del programa ni guardarla aparte; se usan "
                                        "los valores por defecto y no se modificará.") };
    return { std::move(settings),
             juce::String::fromUTF8("No se pudo leer la configuración del programa (audio e instrumento "
                                    "guardado); se ha guardado aparte como ")
                 + aside.getFileName() + juce::String::fromUTF8(" y se usan los valores por defecto.") };
}
} // namespace

juce::PropertiesFile::Options settingsOptions(const juce::String& applicationName)
{
    // As juce::StandaloneFilterApp sets them: users have files by this name and in this form.
    juce::PropertiesFile::Options options;
    options.applicationName = applicationName;
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Application Support";
#if JUCE_LINUX || JUCE_BSD
    options.folderName = "~/.config";
#else
    options.folderName = "";
#endif
    return options;
}

StartSettings openSettings(const juce::PropertiesFile::Options& options)
{
    const auto file = options.getDefaultFile();
    bool failed = false;
    // When failed comes back true, the program gets an in-memory property set and the file on disk
    // is left untouched.
    auto aside = sv::settings::moveAsideIfUnreadable(file, kAsideSuffix, failed);
    if (failed)
        return fromDefaults(std::make_unique<juce::PropertySet>(), {});
    if (aside == juce::File())
    {
        // The file is shallow enough to load; its values are only parsed when asked for.
        auto properties = std::make_unique<juce::PropertiesFile>(options);
        // Only the whole set of values passes or fails; one bad value sends the entire file aside.
        if (sv::settings::valuesAreShallowXml(properties->getAllProperties()))
            return { std::move(properties), {} };
        properties.reset(); // unchanged since it was read: closing it writes nothing

        // getNonexistentSibling picks a name not yet in use, so an earlier ".damaged" copy is
        // never overwritten.
        aside = file.getSiblingFile(file.getFileName() + kAsideSuffix).getNonexistentSibling();
        if (! file.moveFileTo(aside))
            return fromDefaults(std::make_unique<juce::PropertySet>(), {});
    }
    // The file is gone from its path by now, so this PropertiesFile starts empty and the notice
    // names the copy.
    return fromDefaults(std::make_unique<juce::PropertiesFile>(options), aside);
}
} // namespace sv::standalone
