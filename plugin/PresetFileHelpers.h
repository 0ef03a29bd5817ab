#pragma once

#include "formats/io/FileUtils.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cstdint>
#include <vector>

/** Small helpers shared by the processor's preset loaders. Message thread. */
namespace presetfiles
{
/** The status reason of a preset file that cannot be opened or read. */
inline juce::String cannotOpenText()
{
    return juce::String::fromUTF8("No se pudo abrir el archivo.");
}

/** A preset's fields all lie in its first few hundred bytes, so a file is read no further than
    this: a huge file that is no preset never fills memory, and every preset reads whole. */
inline constexpr juce::int64 kReadLimit = 64 * 1024;

/** Up to `kReadLimit` bytes from the start of `file`; false when it is no regular file (a
    folder, a FIFO, a device, a missing file) or cannot be read. Never waits for a writer. */
inline bool readBytes(const juce::File& file, std::vector<unsigned char>& bytes)
{
    sv::io::RegularFile in(sv::io::pathFromUtf8(file.getFullPathName().toStdString()));
    if (! in.isOpen())
        return false;
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(in.size(), static_cast<uint64_t>(kReadLimit))));
    return in.read(bytes.data(), bytes.size()) == bytes.size();
}

/** Sets a parameter to `value`, given in its own range, through the host-notifying setter with
    the normalised value, so the host records the change; a parameter the tree does not hold is
    skipped. */
inline void setNotifying(juce::AudioProcessorValueTreeState& tree, const juce::String& paramId, float value)
{
    if (auto* parameter = tree.getParameter(paramId))
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

/** A switch as its parameter's value: 1 for on, 0 for off. */
inline float flag(bool on)
{
    return on ? 1.0f : 0.0f;
}

inline juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}
} // namespace presetfiles
