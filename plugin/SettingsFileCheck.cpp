#include "plugin/SettingsFileCheck.h"

#include <cstring>

namespace sv::settings
{
namespace
{
/** One pass over XML text that counts element nesting the way JUCE's parser builds it. It
    never recurses, so any text is safe to give it. */
class XmlDepthScan
{
public:
    XmlDepthScan(const char* xmlText, std::size_t xmlSize) noexcept : text(xmlText), size(xmlSize) {}

    bool accepts(int maxDepth) noexcept
    {
        if (startsWith("\xEF\xBB\xBF"))
            pos = 3;

        int depth = 0;
        bool rootSeen = false;
        for (;;)
        {
            // Character data up to the next tag; before the root only white space.
            while (pos < size && text[pos] != '<')
            {
                if (text[pos] == '&')
                {
                    if (! rootSeen || ! skipReference())
                        return false;
                    continue;
                }
                if (! rootSeen && ! isSpace(text[pos]))
                    return false;
                ++pos;
            }
            if (pos == size)
                return false; // no root, or one left open

            if (startsWith("<!--"))
            {
                if (! skipPast("-->"))
                    return false;
                continue;
            }
            if (startsWith("<?"))
            {
                if (! skipPast("?>"))
                    return false;
                continue;
            }
            if (startsWith("<![CDATA["))
            {
                if (depth == 0 || ! skipPast("]]>"))
                    return false;
                continue;
            }
            if (pos + 1 < size && text[pos + 1] == '!')
                return false; // a document type (its entities expand into elements) or worse

            if (pos + 1 < size && text[pos + 1] == '/')
            {
                // The parser ends the open element at the first '>', whatever the name says.
                if (depth == 0 || ! skipPast(">"))
                    return false;
                if (--depth == 0)
                    return true; // the root is closed; the parser reads no further
                continue;
            }

            ++pos;
            if (! skipName())
                return false;
            rootSeen = true;
            for (;;)
            {
                skipSpaces();
                if (pos == size)
                    return false;
                if (text[pos] == '>')
                {
                    ++pos;
                    if (++depth > maxDepth)
                        return false;
                    break;
                }
                if (startsWith("/>"))
                {
                    pos += 2;
                    if (depth == 0)
                        return true; // an empty root
                    break;
                }
                if (! skipAttribute())
                    return false;
            }
        }
    }

private:
    static bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    static bool isNameChar(char c) noexcept
    {
        return c != 0 && ! isSpace(c) && std::strchr("<>/=\"'&!?", c) == nullptr;
    }

    static bool isReferenceChar(char c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
    }

    bool startsWith(const char* prefix) const noexcept
    {
        const std::size_t length = std::strlen(prefix);
        return size - pos >= length && std::memcmp(text + pos, prefix, length) == 0;
    }

    void skipSpaces() noexcept
    {
        while (pos < size && isSpace(text[pos]))
            ++pos;
    }

    bool skipName() noexcept
    {
        const std::size_t start = pos;
        while (pos < size && isNameChar(text[pos]))
            ++pos;
        return pos > start;
    }

    /** Moves past the next occurrence of `end`; false when there is none. */
    bool skipPast(const char* end) noexcept
    {
        const std::size_t length = std::strlen(end);
        for (std::size_t i = pos; i + length <= size; ++i)
        {
            if (std::memcmp(text + i, end, length) == 0)
            {
                pos = i + length;
                return true;
            }
        }
        return false;
    }

    /** "&name;" or "&#digits;": the parser reads an entity name up to the next ';', and one
        holding '<' would be parsed as elements. */
    bool skipReference() noexcept
    {
        ++pos;
        const std::size_t start = pos;
        while (pos < size && pos - start <= 16 && isReferenceChar(text[pos]))
            ++pos;
        if (pos == start || pos == size || text[pos] != ';')
            return false;
        ++pos;
        return true;
    }

    /** name = "value" or name = 'value'. */
    bool skipAttribute() noexcept
    {
        if (! skipName())
            return false;
        skipSpaces();
        if (pos == size || text[pos] != '=')
            return false;
        ++pos;
        skipSpaces();
        if (pos == size || (text[pos] != '"' && text[pos] != '\''))
            return false;
        const char quote = text[pos++];
        while (pos < size && text[pos] != quote)
        {
            if (text[pos] == '&')
            {
                if (! skipReference())
                    return false;
                continue;
            }
            ++pos;
        }
        if (pos == size)
            return false;
        ++pos;
        return true;
    }

    const char* text;
    std::size_t size;
    std::size_t pos = 0;
};
} // namespace

bool isShallowXml(const char* text, std::size_t size, int maxDepth) noexcept
{
    return text != nullptr && XmlDepthScan(text, size).accepts(maxDepth);
}

std::unique_ptr<juce::XmlElement> parseShallowXml(const juce::String& text)
{
    if (! isShallowXml(text.toRawUTF8(), text.getNumBytesAsUTF8()))
        return nullptr;
    return juce::parseXML(text);
}

bool valuesAreShallowXml(const juce::StringPairArray& values)
{
    for (const auto& value : values.getAllValues())
    {
        const char* text = value.toRawUTF8();
        const std::size_t size = value.getNumBytesAsUTF8();
        std::size_t first = 0;
        while (first < size && (text[first] == ' ' || text[first] == '\t' || text[first] == '\n' || text[first] == '\r'))
            ++first;
        const bool plainText = first == size || (text[first] > ' ' && text[first] < 0x7F && text[first] != '<');
        if (! plainText && ! isShallowXml(text, size))
            return false;
    }
    return true;
}

bool isReadableSettingsFile(const juce::File& file)
{
    if (! file.exists())
        return true;
    if (! file.existsAsFile() || file.getSize() > kMaxSettingsFileBytes)
        return false;
    // The text exactly as JUCE's properties file reads it (a UTF-16 file is converted).
    juce::FileInputStream in(file);
    if (in.failedToOpen())
        return false;
    const auto text = in.readEntireStreamAsString();
    if (text.getNumBytesAsUTF8() > static_cast<std::size_t>(kMaxSettingsFileBytes))
        return false;
    const auto document = parseShallowXml(text);
    return document != nullptr && document->hasTagName("PROPERTIES");
}

juce::File moveAsideIfUnreadable(const juce::File& file, const juce::String& suffix, bool& failed)
{
    failed = false;
    if (isReadableSettingsFile(file))
        return {};
    const auto aside = file.getSiblingFile(file.getFileName() + suffix).getNonexistentSibling();
    if (! file.moveFileTo(aside))
    {
        failed = true;
        return {};
    }
    return aside;
}
} // namespace sv::settings
