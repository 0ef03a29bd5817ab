#include "plugin/SettingsFileCheck.h"

#include "formats/io/FileUtils.h"

#include <array>
#include <cstring>
#include <string_view>

namespace sv::settings
{
namespace
{
/** The distinct attribute names seen so far, up to `kMaxAttributeNames`: an open-addressing
    table of views into the text, half empty at most, so each look-up takes constant time and
    nothing is allocated. */
class NameSet
{
public:
    /** Adds `name`; false when it is new and the set already holds `kMaxAttributeNames`. */
    bool add(std::string_view name) noexcept
    {
        std::size_t hash = 14695981039346656037u; // FNV-1a
        for (const char c : name)
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
        for (std::size_t i = hash % slots.size();; i = (i + 1) % slots.size())
        {
            if (slots[i].data() == nullptr)
            {
                if (count == kMaxAttributeNames)
                    return false;
                slots[i] = name;
                ++count;
                return true;
            }
            if (slots[i] == name)
                return true;
        }
    }

private:
    std::array<std::string_view, 2 * kMaxAttributeNames> slots {};
    int count = 0;
};

/** One pass over XML text that counts element nesting the way JUCE's parser builds it, the
    distinct attribute names and the root's children. It never recurses, so any text is safe to
    give it. */
class XmlDepthScan
{
public:
    XmlDepthScan(const char* xmlText, std::size_t xmlSize) noexcept : text(xmlText), size(xmlSize) {}

    /** The root element's name once `accepts` said yes. */
    std::string_view rootName() const noexcept { return root; }

    bool accepts(const XmlBounds& bounds) noexcept
    {
        const int maxDepth = bounds.maxDepth;
        int rootChildren = 0;
        int nodes = 0;
        // Each element, CDATA section and run of character data is one node of the parser's tree.
        const auto addNode = [&]() noexcept { return bounds.maxNodes < 0 || ++nodes <= bounds.maxNodes; };
        if (startsWith("\xEF\xBB\xBF"))
            pos = 3;

        int depth = 0;
        bool rootSeen = false;
        for (;;)
        {
            // Character data up to the next tag; before the root only white space.
            bool characterData = false;
            while (pos < size && text[pos] != '<')
            {
                if (text[pos] == '&')
                {
                    if (! rootSeen || ! skipReference())
                        return false;
                    characterData = true;
                    continue;
                }
                if (! isSpace(text[pos]))
                {
                    if (! rootSeen)
                        return false;
                    characterData = true;
                }
                ++pos;
            }
            if (characterData && ! addNode())
                return false;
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
                if (depth == 0 || ! skipPast("]]>") || ! addNode())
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
            const std::size_t nameStart = pos;
            if (! skipName())
                return false;
            if (! rootSeen)
                root = std::string_view(text + nameStart, pos - nameStart);
            rootSeen = true;
            const bool rootChild = depth == 1;
            if (! addNode())
                return false;
            if (rootChild && bounds.maxRootChildren >= 0 && ++rootChildren > bounds.maxRootChildren)
                return false;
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
                if (! skipAttribute(rootChild ? bounds.maxRootChildNameBytes : -1))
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

    /** name = "value" or name = 'value', with a new name counted; a "name" attribute's value
        no longer than `maxNameValueBytes` when that is not negative. */
    bool skipAttribute(int maxNameValueBytes) noexcept
    {
        const std::size_t nameStart = pos;
        if (! skipName())
            return false;
        const std::string_view name(text + nameStart, pos - nameStart);
        if (! names.add(name))
            return false;
        skipSpaces();
        if (pos == size || text[pos] != '=')
            return false;
        ++pos;
        skipSpaces();
        if (pos == size || (text[pos] != '"' && text[pos] != '\''))
            return false;
        const char quote = text[pos++];
        const std::size_t valueStart = pos;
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
        if (maxNameValueBytes >= 0 && name == "name" && pos - valueStart > static_cast<std::size_t>(maxNameValueBytes))
            return false;
        ++pos;
        return true;
    }

    const char* text;
    std::size_t size;
    std::size_t pos = 0;
    std::string_view root;
    NameSet names;
};
} // namespace

bool isShallowXml(const char* text, std::size_t size, const XmlBounds& bounds) noexcept
{
    return text != nullptr && XmlDepthScan(text, size).accepts(bounds);
}

bool isShallowXml(const char* text, std::size_t size, int maxDepth) noexcept
{
    XmlBounds bounds;
    bounds.maxDepth = maxDepth;
    return isShallowXml(text, size, bounds);
}

bool isSettingsText(const char* text, std::size_t size) noexcept
{
    if (text == nullptr || size > static_cast<std::size_t>(kMaxSettingsFileBytes))
        return false;
    XmlDepthScan scan(text, size);
    return scan.accepts(kSettingsFileBounds) && scan.rootName() == "PROPERTIES";
}

std::unique_ptr<juce::XmlElement> parseShallowXml(const juce::String& text, const XmlBounds& bounds)
{
    if (! isShallowXml(text.toRawUTF8(), text.getNumBytesAsUTF8(), bounds))
        return nullptr;
    return juce::parseXML(text);
}

std::unique_ptr<juce::XmlElement> parseShallowXml(const juce::String& text)
{
    return parseShallowXml(text, XmlBounds());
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
    // Opened without blocking and only as a regular file: a FIFO would wait for a writer, a
    // device such as /dev/zero never ends, and both report a size of 0.
    const sv::io::RegularFile in(sv::io::pathFromUtf8(file.getFullPathName().toStdString()));
    if (! in.isOpen())
        return false;
    const auto bytes = in.readWhole(static_cast<std::size_t>(kMaxSettingsFileBytes));
    if (! bytes.has_value())
        return false;
    // The text exactly as JUCE's properties file reads it (a UTF-16 file is converted).
    const auto text = juce::String::createStringFromData(bytes->data(), static_cast<int>(bytes->size()));
    if (! isSettingsText(text.toRawUTF8(), text.getNumBytesAsUTF8()))
        return false;
    const auto document = juce::parseXML(text);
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
