#include "sampling/MidiList.h"

#include "sampling/AutosamplerSettings.h"

#include "plugin/SettingsFileCheck.h"

#include <algorithm>

namespace sv::autosampler
{
namespace
{
int hexDigit(juce::juce_wchar c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

/** Parses one trimmed, upper-cased, non-empty entry; false, with the reason in `fault`, when
    it breaks every rule. */
bool parseEntry(const juce::String& entry, int nibble, std::vector<juce::MidiMessage>& messages,
                MidiListFault& fault)
{
    fault = MidiListFault::notUnderstood;
    if (entry.startsWith("CC"))
    {
        const auto rest = entry.substring(2).replaceCharacter('=', ' ').trim();
        juce::StringArray parts;
        parts.addTokens(rest, " ", "");
        if (parts.size() != 2)
            return false;
        const int controller = leadingInt(parts[0]);
        const int value = leadingInt(parts[1]);
        if (controller < 0 || controller > 127 || value < 0 || value > 127)
            return false;
        messages.push_back(juce::MidiMessage(0xb0 | nibble, controller, value));
        return true;
    }
    if (entry.startsWith("PC"))
    {
        const int program = leadingInt(entry.substring(2).trim());
        if (program < 1 || program > 128)
            return false;
        messages.push_back(juce::MidiMessage(0xc0 | nibble, program - 1));
        return true;
    }
    if (entry.startsWith("F0"))
    {
        // Each byte takes at least two characters and a blank: a longer text is too long
        // whatever it holds, and is refused before it is split.
        if (entry.length() > 3 * kMaxSysExBytes)
        {
            fault = MidiListFault::messageTooLong;
            return false;
        }
        juce::StringArray parts;
        parts.addTokens(entry, " ", "");
        if (parts.size() > kMaxSysExBytes)
        {
            fault = MidiListFault::messageTooLong;
            return false;
        }
        if (parts.size() < 3)
            return false;
        std::vector<juce::uint8> bytes;
        bytes.reserve(static_cast<size_t>(parts.size()));
        for (const auto& part : parts)
        {
            if (part.length() != 2)
                return false;
            const int high = hexDigit(part[0]);
            const int low = hexDigit(part[1]);
            if (high < 0 || low < 0)
                return false;
            bytes.push_back(static_cast<juce::uint8>(high * 16 + low));
        }
        const auto* data = bytes.data();
        const auto size = bytes.size();
        if (data[0] != 0xf0 || data[size - 1] != 0xf7)
            return false;
        // Between F0 and F7 only data bytes: a status byte there would reach the module as a
        // message of its own (or end the system-exclusive message early).
        for (size_t i = 1; i + 1 < size; ++i)
            if (data[i] > 0x7f)
                return false;
        messages.push_back(juce::MidiMessage::createSysExMessage(data + 1, static_cast<int>(size - 2)));
        return true;
    }
    return false;
}
} // namespace

bool parseMidiList(const juce::String& text, int channel, std::vector<juce::MidiMessage>& messages,
                   juce::String& error, MidiListFault* fault)
{
    messages.clear();
    const int nibble = channel > 16 ? 15 : (channel < 1 ? 0 : channel - 1);

    auto p = text.getCharPointer();
    while (true)
    {
        // One entry runs up to the next ',', ';' or newline (or the end of the text).
        const auto start = p;
        while (!p.isEmpty() && *p != ',' && *p != ';' && *p != '\n')
            ++p;
        const auto entry = juce::String(start, p).trim().toUpperCase();
        if (entry.isNotEmpty())
        {
            auto why = MidiListFault::tooManyMessages;
            if (static_cast<int>(messages.size()) >= kMaxListMessages || !parseEntry(entry, nibble, messages, why))
            {
                error = entry;
                if (fault != nullptr)
                    *fault = why;
                return false;
            }
        }
        if (p.isEmpty())
            return true;
        ++p;
    }
}

juce::String shortEntry(const juce::String& entry)
{
    constexpr int shown = 40;
    if (entry.length() <= shown)
        return entry;
    // Cut at a blank when one is near, so that no byte is shown half.
    auto cut = entry.substring(0, shown + 1);
    const int blank = cut.lastIndexOfChar(' ');
    cut = blank > shown / 2 ? cut.substring(0, blank) : cut.substring(0, shown);
    return cut.trimEnd() + juce::String::fromUTF8("…");
}

juce::String midiListLimitText(MidiListFault fault, const juce::String& error)
{
    switch (fault)
    {
        case MidiListFault::tooManyMessages:
            return "la lista pasa de " + juce::String(kMaxListMessages) + " mensajes";
        case MidiListFault::messageTooLong:
            return juce::String::fromUTF8("un mensaje de sistema exclusivo pasa de ") + juce::String(kMaxSysExBytes)
                 + juce::String::fromUTF8(" bytes (empieza por «") + shortEntry(error) + juce::String::fromUTF8("»)");
        case MidiListFault::notUnderstood:
            break;
    }
    return {};
}

std::vector<Template> builtInTemplates()
{
    return {
        {juce::String::fromUTF8("Nada"), {}},
        {juce::String::fromUTF8("General MIDI: envíos de reverb y chorus a 0 (CC91, CC93)"), "CC91=0, CC93=0"},
        {juce::String::fromUTF8(
             "Ejemplo SysEx: retorno de reverb y chorus de la voz a 0 (adáptalo al manual de tu módulo)"),
         "F0 43 10 7F 03 40 01 23 00 F7, F0 43 10 7F 03 40 02 23 00 F7"},
    };
}

std::vector<Template> templatesFromText(const juce::String& text)
{
    std::vector<Template> templates;
    // Deeper or larger text than a settings file can hold as a list of templates is no list.
    sv::settings::XmlBounds bounds;
    bounds.maxNodes = sv::settings::kMaxSettingsNodes;
    const auto root = sv::settings::parseShallowXml(text, bounds);
    if (root == nullptr)
        return templates;
    for (auto* child : root->getChildIterator())
        if (!child->isTextElement())
            templates.push_back({child->getStringAttribute("name"), child->getStringAttribute("messages")});
    return templates;
}

juce::String templatesToText(const std::vector<Template>& templates)
{
    juce::XmlElement root("TEMPLATES");
    for (const auto& t : templates)
    {
        auto* child = root.createNewChildElement("TEMPLATE");
        child->setAttribute("name", t.name);
        child->setAttribute("messages", t.messages);
    }
    return root.toString(juce::XmlElement::TextFormat().singleLine().withoutHeader());
}
} // namespace sv::autosampler
