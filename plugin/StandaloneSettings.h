#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

/** The stand-alone program's own settings file ("~/.config/Sonvara Orvel.settings": the audio
    set-up, the saved instrument, the window's place), named and stored as JUCE's stand-alone
    application always has, and checked before the framework parses any of it. */
namespace sv::standalone
{
/** Where JUCE's stand-alone application keeps the settings of the program `applicationName`. */
juce::PropertiesFile::Options settingsOptions(const juce::String& applicationName);

/** What the program starts from. */
struct StartSettings
{
    /** The properties file; when the file could be neither read nor moved aside, values held in
        memory only, so that the file stays as it is. */
    std::unique_ptr<juce::PropertySet> settings;
    /** Spanish, for the status line: empty when the file was read as it was (or was missing),
        else what became of it. */
    juce::String notice;
};

/** Message thread, before any window: opens the settings file of `options`. A file the
    settings check refuses (`sv::settings::isReadableSettingsFile`), or one holding a value too
    deeply nested or malformed for JUCE's parser (`sv::settings::valuesAreShallowXml`; the
    audio set-up is such a value), is moved whole to a fresh sibling named after it with
    ".damaged" appended, never deleted, and the program starts from defaults. */
StartSettings openSettings(const juce::PropertiesFile::Options& options);
} // namespace sv::standalone
