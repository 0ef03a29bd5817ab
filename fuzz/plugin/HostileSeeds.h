#pragma once

// Seeds the fuzz targets share: files and states that once cost far more than their size or
// crashed a host, so that every run starts from them and mutates around them.
#include "tests/fixtures/YsfcWriter.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sv::fuzz
{
/** A saved state as the VST3 wrapper frames it (the plug-in's block, eight zero bytes, its own
    private data, that data's size and the mark "JUCEPrivateData"), with no private data and a
    size field of 2147483647. */
inline std::vector<std::uint8_t> damagedVst3State(const juce::MemoryBlock& pluginState)
{
    const auto* p = static_cast<const std::uint8_t*>(pluginState.getData());
    std::vector<std::uint8_t> out(p, p + pluginState.getSize());
    out.resize(out.size() + 8, 0);
    const std::uint64_t claim = 2147483647u;
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(claim >> (8 * i)));
    for (const char c : std::string("JUCEPrivateData"))
        out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

/** A saved state as the LV2 wrapper stores it (the framework's base64 text: the byte count, a
    '.', the digits), whole, then with the count damaged: negative, past 32 bits, one more or one
    less than the digits hold. Name and text of each. */
inline std::vector<std::pair<std::string, std::string>> lv2StateTexts(const juce::MemoryBlock& pluginState)
{
    const auto text = pluginState.toBase64Encoding().toStdString();
    const auto digits = text.substr(text.find('.'));
    const auto size = pluginState.getSize();
    return { { "whole", text },
             { "negative", "-1" + digits },
             { "unsigned-max", "4294967295" + digits },
             { "int-max-plus-one", "2147483648" + digits },
             { "one-more", std::to_string(size + 1) + digits },
             { "one-less", std::to_string(size - 1) + digits } };
}

/** An own sample library (.svm) whose JSON index of empty zone objects is `indexBytes` long,
    with one stroke record that is no FLAC stream. */
inline std::vector<std::uint8_t> longIndexLibrary(std::size_t indexBytes)
{
    std::string json = R"({"strokes":[{}],"zones":[{})";
    while (json.size() + 5 <= indexBytes)
        json += ",{}";
    json += "]}";
    json.resize(indexBytes, ' ');
    std::vector<std::uint8_t> out {'S', 'V', 'M', 'U', 'E', 'S', 'T', 'R'};
    auto put32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(1);
    put32(static_cast<std::uint32_t>(json.size()));
    out.insert(out.end(), json.begin(), json.end());
    put32(64);
    out.resize(out.size() + 64, 0);
    return out;
}

/** A Yamaha library of 64 chained waveforms whose one performance plays them all. */
inline std::vector<std::uint8_t> chainedYamahaLibrary()
{
    return sv::test::chainedWaveLibrary(64, 64 * 1024);
}

/** Writes `bytes` into `folder` as `name`. */
inline void writeSeed(const juce::File& folder, const char* name, const std::vector<std::uint8_t>& bytes)
{
    folder.getChildFile(name).replaceWithData(bytes.data(), bytes.size());
}
} // namespace sv::fuzz
