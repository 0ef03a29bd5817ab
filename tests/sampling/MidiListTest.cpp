/*
 * Tests the MIDI list parser and the template text. parseMidiList reads a text of entries into
 * messages on a channel and returns whether all of them parsed. On failure it writes the offending
 * entry to the error string and can report, through an optional fault, which limit was passed.
 * midiListLimitText and shortEntry turn that fault into a status line. Templates are written to
 * one XML string and read back, bounded by the settings file's node limit.
 */
#include "sampling/MidiList.h"

#include "plugin/SettingsFileCheck.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using sv::autosampler::parseMidiList;
using Bytes = std::vector<std::vector<int>>;

// Copies each message's raw bytes into ints, so whole lists compare with EXPECT_EQ and print
// readably when they differ.
Bytes bytesOf(const std::vector<juce::MidiMessage>& messages)
{
    Bytes all;
    for (const auto& m : messages)
    {
        std::vector<int> one;
        for (int i = 0; i < m.getRawDataSize(); ++i)
            one.push_back(m.getRawData()[i]);
        all.push_back(one);
    }
    return all;
}

struct ListCase
{
    const char* text;
    // The cases show the channel clamped: 0 gives status 0xB0 as 1 does, and 17 gives 0xBF as 16
    // does.
    int channel;
    bool ok;
    Bytes bytes;        // messages parsed (before the error, on failure)
    const char* error;  // the offending entry on failure
};

TEST(MidiList, ParsesEntriesAndNamesTheFirstBadOne)
{
    // Entries split on commas, semicolons or newlines, and empty entries are skipped. Names ignore
    // case, and PC counts from 1, so PC1 sends 0, PC128 sends 127 and PC0 fails. The error names
    // the entry trimmed and upper-cased, so " nrpn 1 " reports "NRPN 1".
    const ListCase cases[] = {
        {"", 1, true, {}, ""},
        {"CC91=0, CC93=0", 1, true, {{0xb0, 91, 0}, {0xb0, 93, 0}}, ""},
        {"cc 91=0;CC91 0", 2, true, {{0xb1, 91, 0}, {0xb1, 91, 0}}, ""},
        {"pc 1; PC128", 16, true, {{0xcf, 0}, {0xcf, 127}}, ""},
        {"CC91=0,,CC93=0\n", 1, true, {{0xb0, 91, 0}, {0xb0, 93, 0}}, ""},
        {"CC7=100", 0, true, {{0xb0, 7, 100}}, ""},
        {"CC7=100", 17, true, {{0xbf, 7, 100}}, ""},
        {"F0 43 10 7F 03 40 01 23 00 F7", 1, true, {{0xf0, 0x43, 0x10, 0x7f, 0x03, 0x40, 0x01, 0x23, 0x00, 0xf7}}, ""},
        {"f0 7e 7f f7", 1, true, {{0xf0, 0x7e, 0x7f, 0xf7}}, ""},
        {"CC7=1, PC0", 1, false, {{0xb0, 7, 1}}, "PC0"},
        {"CC128=0", 1, false, {}, "CC128=0"},
        {"CC91 = 0", 1, false, {}, "CC91 = 0"},
        {" nrpn 1 ", 1, false, {}, "NRPN 1"},
        {"F0 F7", 1, false, {}, "F0 F7"},
        {"F0 43 10", 1, false, {}, "F0 43 10"},
        {"F043 10 F7", 1, false, {}, "F043 10 F7"},
        {"F0 4G 10 F7", 1, false, {}, "F0 4G 10 F7"},
        // A status byte inside a system-exclusive message would reach the module on its own.
        {"F0 43 90 3C 7F F7", 1, false, {}, "F0 43 90 3C 7F F7"},
        {"F0 43 F7 F7", 1, false, {}, "F0 43 F7 F7"},
        // Numbers saturate instead of wrapping into range.
        {"CC4294967298=0", 1, false, {}, "CC4294967298=0"},
        {"PC 4294967297", 1, false, {}, "PC 4294967297"},
        {"CC-1=0", 1, false, {}, "CC-1=0"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Pre-filled so that an expected list without this all-notes-off proves the parser
        // replaces the vector rather than appending to it.
        std::vector<juce::MidiMessage> messages{juce::MidiMessage::allNotesOff(1)};
        // A sentinel: on success the error must come back unchanged.
        juce::String error = "sin tocar";
        EXPECT_EQ(parseMidiList(juce::String::fromUTF8(c.text), c.channel, messages, error), c.ok);
        EXPECT_EQ(bytesOf(messages), c.bytes);
        EXPECT_EQ(error, c.ok ? juce::String("sin tocar") : juce::String(c.error));
    }
}

TEST(MidiList, TakesRealDumpsAndNamesTheLimitPassed)
{
    using sv::autosampler::MidiListFault;
    // An n-byte system-exclusive entry: F0, n - 2 data bytes of 01, then F7, so sysEx(4) is "F0 01
    // 01 F7".
    auto sysEx = [](int bytes) { return "F0" + juce::String::repeatedString(" 01", bytes - 2) + " F7"; };
    juce::StringArray full;
    // Controller numbers cycle through 0..127, so every one of the kMaxListMessages entries is
    // valid on its own.
    for (int i = 0; i < sv::autosampler::kMaxListMessages; ++i)
        full.add("CC" + juce::String(i % 128) + "=0");

    const struct
    {
        const char* what;
        juce::String text;
        bool ok;
        int messages;
        MidiListFault fault;
        juce::String error;
    } cases[] = {
        {"a 600-byte message", sysEx(600), true, 1, {}, {}},
        {"the 129th entry", full.joinIntoString(",", 0, 128) + ", PC 9", true, 129, {}, {}},
        {"a message of the largest size", sysEx(sv::autosampler::kMaxSysExBytes), true, 1, {}, {}},
        {"as many messages as allowed", full.joinIntoString(","), true, sv::autosampler::kMaxListMessages, {}, {}},
        {"one message more", full.joinIntoString(",") + ",pc 9", false, sv::autosampler::kMaxListMessages,
         MidiListFault::tooManyMessages, "PC 9"},
        {"one byte more", "CC7=1, " + sysEx(sv::autosampler::kMaxSysExBytes + 1), false, 1,
         MidiListFault::messageTooLong, sysEx(sv::autosampler::kMaxSysExBytes + 1)},
        {"text far too long for a message", "F0" + juce::String::repeatedString(" 01", 200000) + " F7", false, 0,
         MidiListFault::messageTooLong, "F0" + juce::String::repeatedString(" 01", 200000) + " F7"},
        {"a long entry not understood", "F0 01 F7 " + juce::String::repeatedString("X", 700), false, 0,
         MidiListFault::notUnderstood, "F0 01 F7 " + juce::String::repeatedString("X", 700)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<juce::MidiMessage> messages;
        juce::String error;
        // Preset so that a case expecting tooManyMessages or messageTooLong shows the parser wrote
        // the fault.
        auto fault = MidiListFault::notUnderstood;
        EXPECT_EQ(parseMidiList(c.text, 1, messages, error, &fault), c.ok);
        // On failure this counts the messages parsed before the bad entry, e.g. 1 for the CC7=1
        // ahead of the oversized system-exclusive message.
        EXPECT_EQ(static_cast<int>(messages.size()), c.messages);
        if (c.ok)
            continue;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fault, c.fault);
    }

    // The status line names the limit and shows at most the start of the entry.
    EXPECT_EQ(sv::autosampler::midiListLimitText(MidiListFault::tooManyMessages, "PC 9"),
              "la lista pasa de 1024 mensajes");
    // The quoted start is cut off with an ellipsis, so an entry of 70000 bytes still gives a short
    // line.
    EXPECT_EQ(sv::autosampler::midiListLimitText(MidiListFault::messageTooLong, sysEx(70000)),
              juce::String::fromUTF8("un mensaje de sistema exclusivo pasa de 65536 bytes (empieza por «F0 01 01 01 01 "
                                     "01 01 01 01 01 01 01 01…»)"));
    // Only the two limit faults produce a limit text, and shortEntry returns a short entry as it
    // is.
    EXPECT_EQ(sv::autosampler::midiListLimitText(MidiListFault::notUnderstood, "NRPN"), "");
    EXPECT_EQ(sv::autosampler::shortEntry("NRPN 5"), "NRPN 5");
}

TEST(MidiList, BuiltInTemplatesParse)
{
    const auto templates = sv::autosampler::builtInTemplates();
    // Every built-in template, the first named "Nada", must parse on channel 1.
    ASSERT_EQ(templates.size(), 3u);
    EXPECT_EQ(templates[0].name, "Nada");
    for (const auto& t : templates)
    {
        std::vector<juce::MidiMessage> messages;
        juce::String error;
        EXPECT_TRUE(parseMidiList(t.messages, 1, messages, error)) << t.name;
    }
}

TEST(MidiList, TemplatesReadBackFromTheirText)
{
    using sv::autosampler::templatesFromText;
    using sv::autosampler::templatesToText;
    const std::vector<sv::autosampler::Template> list = {
        {juce::String::fromUTF8("Mi módulo \"sin\" reverb <seco>"), "CC91=0, CC93=0"}, {"Otro", "F0 43 10 F7"}};
    // Quotes, angle brackets and an accented name must survive the escaping, and the result must
    // be a single line with no XML declaration.
    const auto stored = templatesToText(list);
    EXPECT_FALSE(stored.containsChar('\n'));
    EXPECT_FALSE(stored.startsWith("<?xml"));
    const auto back = templatesFromText(stored);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, list[0].name);
    EXPECT_EQ(back[0].messages, list[0].messages);
    EXPECT_EQ(back[1].name, "Otro");

    // An empty list still writes a TEMPLATES root, while empty or malformed text reads back as no
    // templates.
    EXPECT_EQ(templatesToText({}), "<TEMPLATES/>");
    EXPECT_TRUE(templatesFromText("").empty());
    EXPECT_TRUE(templatesFromText("no es XML <").empty());
    // Any child of any root is read, and a missing attribute reads as an empty string.
    const auto loose = templatesFromText("<A><B name=\"x\"/><C messages=\"PC 2\"/></A>");
    ASSERT_EQ(loose.size(), 2u);
    EXPECT_EQ(loose[0].name, "x");
    EXPECT_EQ(loose[0].messages, "");
    EXPECT_EQ(loose[1].name, "");
    EXPECT_EQ(loose[1].messages, "PC 2");

    // No more templates than a settings file can hold (the root is a node too).
    const auto ofSize = [](int count) {
        return templatesToText(std::vector<sv::autosampler::Template>(static_cast<size_t>(count), {"x", "PC 1"}));
    };
    // The root plus kMaxSettingsNodes - 1 templates fits. One template more makes the whole list
    // read back empty rather than cut short.
    EXPECT_EQ(templatesFromText(ofSize(sv::settings::kMaxSettingsNodes - 1)).size(),
              static_cast<size_t>(sv::settings::kMaxSettingsNodes - 1));
    EXPECT_TRUE(templatesFromText(ofSize(sv::settings::kMaxSettingsNodes)).empty());
}
} // namespace
