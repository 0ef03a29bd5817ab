// Nord synth presets (.ns4y): one layer's synth setting into the synth parameters, and the
// sample a sample layer plays, found in the user's sample library by its name hash.

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"
#include "plugin/PresetFileHelpers.h"

#include "formats/nsmp/SampleNames.h"
#include "formats/presets/SynthPreset.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{
constexpr int kSampleSource = 4;

/** Writes the synth setting into the 39 synth parameters, in their host order. */
void writeSynthParameters(juce::AudioProcessorValueTreeState& tree, const sv::synth::SynthParams& p)
{
    for (const auto& row : synthParamSpecs())
        presetfiles::setNotifying(tree, row.paramId, synthFieldValue(p, row));
}

/** The layer's level in dB from its raw 0…127 volume, within the parameter's −40…6 dB; −40, the
    parameter's silence, for 0 or a missing field. */
float synthVolumeDb(int64_t volume)
{
    if (volume <= 0)
        return -40.0f;
    return std::clamp(static_cast<float>(40.0 * std::log10(static_cast<double>(volume) / 127.0)), -40.0f, 6.0f);
}
} // namespace

bool OrvelProcessor::loadSynthPreset(const juce::File& file, int layer)
{
    // A newer synth preset replaces any sample look-up still waiting for the library.
    libraryWait.synthPreset = juce::File();

    std::vector<unsigned char> bytes;
    std::string reason;
    std::optional<std::array<sv::synth::SynthLayer, 3>> layers;
    juce::String error;
    if (! presetfiles::readBytes(file, bytes))
        error = presetfiles::cannotOpenText();
    else if (! (layers = sv::synth::parseNs4y(bytes.data(), bytes.size(), reason)))
        error = presetfiles::fromUtf8(reason);
    if (! layers)
    {
        const juce::ScopedLock lock(statusLock);
        statusText = file.getFileName() + ": " + error;
        changeBroadcaster.sendChangeMessage();
        return false;
    }

    const auto& l = *layers;
    const int layersOn = (l[0].on == 1 ? 1 : 0) + (l[1].on == 1 ? 2 : 0) + (l[2].on == 1 ? 4 : 0);
    const int applied = layer >= 0 && layer <= 2 && (layersOn & (1 << layer)) != 0
                            ? layer
                            : (l[0].on == 1 ? 0 : (l[1].on == 1 ? 1 : 2));
    {
        const juce::ScopedLock lock(statusLock);
        synthLayersOn = layersOn;
        synthLayer = applied;
        statusText.clear();
    }

    const auto& chosen = l[static_cast<size_t>(synthLayer)];
    const auto p = sv::synth::paramsFromLayer(chosen);
    writeSynthParameters(apvts, p);
    presetfiles::setNotifying(apvts, id::synthVolume, synthVolumeDb(chosen.volume));
    presetfiles::setNotifying(apvts, id::synthOn, 1.0f);
    {
        const juce::ScopedLock lock(statusLock);
        synthPresetFile = file;
    }

    if (p.source == kSampleSource)
    {
        const auto id = static_cast<uint32_t>(static_cast<uint64_t>(chosen.sampleId) & 0xFFFFFFFFu);
        const int scansBefore = library.completedScans();
        if (! startSynthSampleFromLibrary(id))
        {
            // Without its own sample the preset plays none, not the sample loaded before it.
            clearSynthSample();
            const char* name = sv::nsmp::sampleNameFor(id);
            const juce::String label = name != nullptr ? juce::String(name) : juce::String(id);
            const juce::String text = juce::String::fromUTF8("Falta el sample «") + label
                                      + juce::String::fromUTF8("» de este preset: añade la carpeta de tu librería de samples.");
            {
                const juce::ScopedLock lock(statusLock);
                statusText = text;
            }
            if (libraryMayStillList(scansBefore))
                waitForLibrarySample(id, text);
        }
    }

    changeBroadcaster.sendChangeMessage();
    return true;
}

bool OrvelProcessor::startSynthSampleFromLibrary(uint32_t sampleId)
{
    for (const auto& entry : library.sampleEntries())
    {
        const juce::File candidate(entry.path);
        if (sv::nsmp::sampleNameHash(candidate.getFileNameWithoutExtension().toStdString()) != sampleId)
            continue;
        // The first entry of that name decides, whether or not it can be used.
        if (entry.path.isEmpty() || ! candidate.existsAsFile())
            return false;
        if (! (entry.path.equalsIgnoreCase(synthSamplePath) && synthSampleSound != nullptr))
        {
            // Nothing of the sample before sounds while this one loads, nor after it if it
            // fails to load.
            clearSynthSample();
            loadSynthSample(candidate);
        }
        return true;
    }
    return false;
}

void OrvelProcessor::clearSynthSample()
{
    dropSynthSampleLoad();
    installSynthSample(nullptr);
    const juce::ScopedLock lock(statusLock);
    synthSamplePath.clear();
}
