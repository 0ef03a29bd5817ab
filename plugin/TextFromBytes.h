#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sv::text
{
/** True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
    U+10FFFF, no sequence cut short. */
inline bool isValidUtf8(const unsigned char* text, size_t size) noexcept
{
    size_t i = 0;
    while (i < size)
    {
        const unsigned c = text[i];
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        int extra = 0;
        uint32_t code = 0;
        uint32_t smallest = 0;
        if ((c & 0xE0) == 0xC0)
        {
            extra = 1;
            code = c & 0x1F;
            smallest = 0x80;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            extra = 2;
            code = c & 0x0F;
            smallest = 0x800;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            extra = 3;
            code = c & 0x07;
            smallest = 0x10000;
        }
        else
            return false;
        if (size - i <= static_cast<size_t>(extra))
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            const unsigned next = text[i + static_cast<size_t>(k)];
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

inline bool isValidUtf8(const std::string& text) noexcept
{
    return isValidUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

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
