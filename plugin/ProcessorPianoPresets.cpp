// Nord piano presets (.ns4n): the piano parameters from the preset's active layer and the
// user's piano library that best matches the piano it names.

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"
#include "plugin/PresetFileHelpers.h"

#include "formats/presets/PianoMatch.h"
#include "formats/presets/PianoPreset.h"

#include <algorithm>
#include <utility>
#include <optional>
#include <string>
#include <vector>

namespace
{
/** The preset in `file`, or nothing with the reason in `error`. */
std::optional<sv::npno::PianoPreset> readPianoPreset(const juce::File& file, juce::String& error)
{
    std::vector<unsigned char> bytes;
    if (! presetfiles::readBytes(file, bytes))
    {
        error = presetfiles::cannotOpenText();
        return std::nullopt;
    }
    std::string reason;
    auto preset = sv::npno::parseNs4n(bytes.data(), bytes.size(), reason);
    if (! preset)
        error = presetfiles::fromUtf8(reason);
    return preset;
}

/** Layer A when it is on, else layer B. */
int activeLayer(const sv::npno::PianoPreset& preset)
{
    return preset.layers[0].on ? 0 : 1;
}

/** The library's pianos as match candidates, in the library's order. */
std::vector<sv::npno::LocalPiano> localPianos(const std::vector<PianoLibrary::Entry>& entries)
{
    std::vector<sv::npno::LocalPiano> pianos;
    pianos.reserve(entries.size());
    for (const auto& entry : entries)
    {
        sv::npno::LocalPiano piano;
        piano.path = entry.path.toStdString();
        piano.fileStem = juce::File(entry.path).getFileNameWithoutExtension().toStdString();
        piano.name = entry.name.toStdString();
        piano.detail = entry.detail.toStdString();
        piano.version = sv::npno::libraryVersion(entry.extra.toStdString());
        pianos.push_back(std::move(piano));
    }
    return pianos;
}
} // namespace

void OrvelProcessor::loadPianoPreset(const juce::File& file)
{
    // Any earlier preset still waiting for the library gives way to this one.
    libraryWait.pianoPreset = juce::File();

    const auto report = [this](const juce::String& text)
    {
        const juce::ScopedLock lock(statusLock);
        statusText = text;
        changeBroadcaster.sendChangeMessage();
    };

    juce::String error;
    const auto preset = readPianoPreset(file, error);
    if (! preset)
    {
        report(file.getFileName() + ": " + error);
        return;
    }

    const auto& layer = preset->layers[static_cast<size_t>(activeLayer(*preset))];
    if (layer.pianoName.empty())
    {
        report(file.getFileNameWithoutExtension() + ": piano desconocido (id " + juce::String(layer.pianoId) + ")");
        return;
    }

    // The scan count is taken before the list, so a scan that publishes in between is noticed.
    const int scansBefore = library.completedScans();
    const auto candidates = localPianos(library.entries());
    const int best = sv::npno::bestPiano(layer.pianoName, candidates);
    if (best < 0)
    {
        report(juce::String::fromUTF8("Falta el piano «") + presetfiles::fromUtf8(layer.pianoName)
               + juce::String::fromUTF8("» de este preset: añade la carpeta de la librería de pianos que lo contiene."));
        if (libraryMayStillList(scansBefore))
            waitForLibraryPiano(file);
        return;
    }

    // The string resonance switch is set before the piano loader starts, so the piano is read
    // with or without its string-resonance strokes as the preset says.
    auto& tree = apvts;
    presetfiles::setNotifying(tree, id::touch, static_cast<float>(layer.touch));
    presetfiles::setNotifying(tree, id::softRelease, presetfiles::flag(layer.softRelease));
    presetfiles::setNotifying(tree, id::stringRes, presetfiles::flag(layer.stringRes));
    presetfiles::setNotifying(tree, id::pianoVolume, std::clamp(layer.volumeDb, -40.0f, 6.0f));
    presetfiles::setNotifying(tree, id::transpose, static_cast<float>(std::clamp(12 * layer.octave, -12, 12)));
    presetfiles::setNotifying(tree, id::pianoOn, 1.0f);

    const auto& piano = candidates[static_cast<size_t>(best)];
    loadPiano(juce::File(presetfiles::fromUtf8(piano.path))); // clears the preset's path and name
    describePianoPreset(file, *preset);
    changeBroadcaster.sendChangeMessage();
}

void OrvelProcessor::describePianoPreset(const juce::File& file)
{
    juce::String ignored;
    if (const auto preset = readPianoPreset(file, ignored))
        describePianoPreset(file, *preset);
}

void OrvelProcessor::describePianoPreset(const juce::File& file, const sv::npno::PianoPreset& preset)
{
    const int active = activeLayer(preset);
    // Only layer B can be the other layer of a playing preset; it is not played.
    const auto& other = preset.layers[static_cast<size_t>(1 - active)];
    auto note = other.on && ! other.pianoName.empty()
                    ? juce::String::fromUTF8(" · capa B: ") + presetfiles::fromUtf8(other.pianoName)
                          + juce::String::fromUTF8(" (aún no)")
                    : juce::String();
    auto piano = presetfiles::fromUtf8(preset.layers[static_cast<size_t>(active)].pianoName);

    const juce::ScopedLock lock(statusLock);
    pianoPresetPath = file.getFullPathName();
    pianoPresetName = file.getFileNameWithoutExtension();
    pianoPresetPiano = std::move(piano);
    pianoPresetNote = std::move(note);
}
