#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <string>

namespace sv::text
{
/** Text of bytes that should be UTF-8, as names stored in files are (without a code page):
    bytes that are not valid UTF-8 are taken one character each. At most the first 1 MiB. */
inline juce::String textOf(const std::string& bytes)
{
    const int size = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
    if (juce::CharPointer_UTF8::isValidString(bytes.data(), size))
        return juce::String::fromUTF8(bytes.data(), size);
    juce::String text;
    text.preallocateBytes(static_cast<size_t>(size) * 2);
    for (int i = 0; i < size; ++i)
        text += juce::String::charToString(static_cast<juce::juce_wchar>(static_cast<unsigned char>(bytes[size_t(i)])));
    return text;
}
} // namespace sv::text
