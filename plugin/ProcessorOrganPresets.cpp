// Nord organ presets (.ns4o): the organ layer a preset chooses into the organ parameters.

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"
#include "plugin/PresetFileHelpers.h"

#include "formats/presets/OrganPreset.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
using presetfiles::flag;
using presetfiles::setNotifying;
} // namespace

bool OrvelProcessor::loadOrganPreset(const juce::File& file)
{
    // A failure shows on the status line, like the other loaders' failures; the change message
    // goes out while the text is in place.
    const auto fail = [this, &file](const juce::String& reason) {
        const juce::ScopedLock lock(statusLock);
        statusText = file.getFileName() + ": " + reason;
        changeBroadcaster.sendChangeMessage();
        return false;
    };

    std::vector<unsigned char> bytes;
    if (!presetfiles::readBytes(file, bytes))
        return fail(presetfiles::cannotOpenText());
    std::string error;
    const auto preset = sv::organ::parseNs4o(bytes.data(), bytes.size(), error);
    if (!preset)
        return fail(presetfiles::fromUtf8(error));

    const auto& layer = preset->useLayerA ? preset->layerA : preset->layerB;
    auto& tree = apvts;
    setNotifying(tree, id::organModel, layer.model);
    for (int i = 0; i < 9; ++i)
    {
        const float setting = layer.drawbars[static_cast<size_t>(i)];
        // Whole steps up to 8, halves away from zero.
        setNotifying(tree, "drawbar" + juce::String(i + 1), std::isfinite(setting) ? std::round(std::min(setting, 8.0f)) : 0.0f);
    }
    setNotifying(tree, id::organVib, flag(layer.vibOn));
    setNotifying(tree, id::percOn, flag(layer.percOn));
    setNotifying(tree, id::perc3rd, flag(layer.perc3rd));
    setNotifying(tree, id::percFast, flag(layer.percFast));
    setNotifying(tree, id::percSoft, flag(layer.percSoft));
    setNotifying(tree, id::organPedal, flag(layer.pedal));
    setNotifying(tree, id::organOctave, static_cast<float>(layer.octave));
    // A silent layer (-120 dB) becomes the parameter's silence, -40 dB.
    setNotifying(tree, id::organVolume, layer.volumeDb > -40.0f ? std::min(layer.volumeDb, 6.0f) : -40.0f);
    setNotifying(tree, id::organOn, 1.0f);

    {
        const juce::ScopedLock lock(statusLock);
        organPresetPath = file.getFullPathName();
        organPresetName = file.getFileNameWithoutExtension();
        statusText.clear();
    }
    changeBroadcaster.sendChangeMessage();
    return true;
}
