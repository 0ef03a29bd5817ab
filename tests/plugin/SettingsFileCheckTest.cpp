/*
 * Tests the settings-file checks: the XML shape test (isShallowXml) and the parser behind it
 * (parseShallowXml), the limits a whole settings file must keep (isSettingsText,
 * isReadableSettingsFile), moving an unreadable file aside, and saveProperties, which must refuse
 * to write any file the reader would later reject. Each table case pairs a text with whether it
 * should pass, and SCOPED_TRACE names the case that fails. Files go into a ScratchSettings folder
 * that is made for each test and removed with it, so cases that move files aside start from a
 * known empty folder.
 */
#include "plugin/SafeSave.h"
#include "plugin/SettingsFileCheck.h"
#include "tests/plugin/HostileSettingsFiles.h"
#include "tests/plugin/TestHome.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
/** `depth` elements nested in one another, opened and closed. */
std::string nested(int depth, const char* tag = "a")
{
    // Builds both halves in one pass, putting each close tag in front of the earlier ones so they
    // mirror the opens: nested(2) gives "<a><a>" + "</a></a>". Depths such as 27,000 give texts
    // far deeper than any check allows.
    std::string open, close;
    for (int i = 0; i < depth; ++i)
    {
        open += std::string("<") + tag + ">";
        close = std::string("</") + tag + ">" + close;
    }
    return open + close;
}

/** A settings file in a fresh folder of its own, removed afterwards, and the options ours are
    read and saved with. */
struct ScratchSettings
{
    ScratchSettings()
    {
        EXPECT_TRUE(folder.createDirectory());
        // XML storage matters because the checks accept only XML; the compressed binary format is
        // one of the rejected texts. A negative millisecondsBeforeSaving keeps JUCE from saving on
        // a timer.
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = -1;
    }
    ~ScratchSettings() { folder.deleteRecursively(); }

    // getNonexistentChildFile picks a name not yet in use, so each ScratchSettings owns its folder
    // and the destructor's recursive delete touches nothing else. Members are initialised in
    // declaration order, so folder is set before file is derived from it.
    const juce::File folder = testTemporaryFolder().getNonexistentChildFile("sv-settings-check", "");
    const juce::File file = folder.getChildFile("Prueba.settings");
    juce::PropertiesFile::Options options;
};

TEST(SettingsFileCheck, TextsThatMayOrMayNotReachTheParser)
{
    const std::string written = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
                                "  <VALUE name=\"folders\" val=\"/m&#250;sica/a&amp;b&#10;/c &lt;d&gt;\"/>\n"
                                "  <VALUE name=\"templates\">\n"
                                "    <TEMPLATES><TEMPLATE name=\"Uno\" messages=\"PC 1 &gt; x\"/></TEMPLATES>\n"
                                "  </VALUE>\n</PROPERTIES>\n";
    // Sixteen levels pass and seventeen fail, which marks the depth limit. The comment, processing
    // instruction and CDATA case shows that tags inside CDATA are not counted as elements. Bytes
    // after a closed root are not checked, however deep they go.
    const struct
    {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        { "a file JUCE wrote", written, true },
        { "byte-order mark, comment, instruction, CDATA and text",
          "\xEF\xBB\xBF<!-- c --><?pi x?><a>t<![CDATA[<b><b><b>]]><b/>text</a>", true },
        { "sixteen levels", nested(16), true },
        { "seventeen levels", nested(17), false },
        { "27,000 levels in a properties file", "<PROPERTIES>" + nested(27000, "VALUE") + "</PROPERTIES>", false },
        { "a root left open", "<PROPERTIES><VALUE name=\"a\" val=\"b\"/>", false },
        { "an attribute left open", "<a b=\"c/>", false },
        { "an attribute without quotes", "<a b=c/>", false },
        { "a document type with entities", "<!DOCTYPE a [<!ENTITY e \"<a>\">]><a>&e;</a>", false },
        { "an entity name holding elements", "<a>&<b><b>;</a>", false },
        { "text before the root", "x<a/>", false },
        { "a compressed binary properties file", "CPRP\x1f\x8b\x08", false },
        { "nothing", "", false },
        { "a close tag without an open one", "</a>", false },
        { "anything after the root", "<a/>" + nested(100), true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sv::settings::isShallowXml(c.text.data(), c.text.size()), c.accepted);
        const auto parsed = sv::settings::parseShallowXml(juce::String::fromUTF8(c.text.data(), int(c.text.size())));
        // Only rejections must agree between check and parser: a text the check refuses must never
        // come back as a parsed element.
        if (! c.accepted)
        {
            EXPECT_TRUE(parsed == nullptr);
        }
    }
    // The file JUCE wrote is the one accepted text whose parse is checked, so ordinary settings
    // must still load.
    EXPECT_TRUE(sv::settings::parseShallowXml(juce::String::fromUTF8(written.c_str())) != nullptr);
}

TEST(SettingsFileCheck, UnreadableFilesMoveAsideWhole)
{
    const ScratchSettings scratch;
    const auto& file = scratch.file;
    // failed starts true so that each call is seen to set it false.
    bool failed = true;

    EXPECT_EQ(sv::settings::moveAsideIfUnreadable(file, ".roto", failed), juce::File()) << "a missing file stays so";
    EXPECT_FALSE(failed);

    // A shallow file is left where it is and yields an empty File.
    ASSERT_TRUE(file.replaceWithText("<PROPERTIES><VALUE name=\"a\" val=\"b\"/></PROPERTIES>"));
    EXPECT_EQ(sv::settings::moveAsideIfUnreadable(file, ".roto", failed), juce::File());
    EXPECT_TRUE(file.existsAsFile());

    const std::string deep = "<PROPERTIES>" + nested(27000, "VALUE") + "</PROPERTIES>";
    // The same deep text is moved aside twice. The first copy is still in the folder, so the
    // second takes the numbered name Prueba.settings(2).roto rather than overwriting it; each time
    // the original is gone and the copy holds its bytes unchanged.
    for (const auto* expected : { "Prueba.settings.roto", "Prueba.settings(2).roto" })
    {
        ASSERT_TRUE(file.replaceWithData(deep.data(), deep.size()));
        const auto aside = sv::settings::moveAsideIfUnreadable(file, ".roto", failed);
        EXPECT_FALSE(failed);
        EXPECT_EQ(aside.getFileName(), expected);
        EXPECT_FALSE(file.exists());
        EXPECT_EQ(aside.loadFileAsString().toStdString(), deep);
    }

    // Larger than any settings file: not even read.
    juce::MemoryBlock big(static_cast<size_t>(sv::settings::kMaxSettingsFileBytes) + 1, true);
    ASSERT_TRUE(file.replaceWithData(big.getData(), big.getSize()));
    EXPECT_FALSE(sv::settings::isReadableSettingsFile(file));
}

TEST(SettingsFileCheck, AValueTooDeepToParseIsSavedAsText)
{
    // A value that reads as XML is saved as an element, one too deep as plain text, so that
    // saving never parses it and reading it back gives the same text.
    const ScratchSettings scratch;
    const auto& file = scratch.file;
    const auto& options = scratch.options;
    // 27,000 levels is far past the sixteen the check allows, so saving must write this value as
    // escaped text, while the shallow list beside it may be stored as an element; reading back
    // must return both strings exactly.
    const auto deep = juce::String(nested(27000));
    {
        juce::PropertiesFile properties(file, options);
        properties.setValue("deep", deep);
        properties.setValue("list", "<TEMPLATES><TEMPLATE name=\"x\"/></TEMPLATES>");
        ASSERT_TRUE(sv::safesave::saveProperties(properties));
    }
    // The saved file must pass the reader's own check, or the next read would set it aside.
    ASSERT_TRUE(sv::settings::isReadableSettingsFile(file));
    juce::PropertiesFile back(file, options);
    EXPECT_EQ(back.getValue("deep"), deep);
    EXPECT_EQ(back.getValue("list"), "<TEMPLATES><TEMPLATE name=\"x\"/></TEMPLATES>");
}

TEST(SettingsFileCheck, AValueOfEntitiesUpToTheSizeLimitReadsInOnePass)
{
    // A value made only of entities, as escaped XML stored in a value is, filling the largest
    // file the check lets through. Each entity once cost a copy of the whole value read so far,
    // so such a file took hours to read; now it reads as fast as any other text.
    const ScratchSettings scratch;
    const auto& file = scratch.file;
    const std::string head = "<PROPERTIES><VALUE name=\"long\" val=\"", tail = "\"/></PROPERTIES>";
    const std::string entities = "&lt;&amp;";
    // head is 36 bytes, tail 16 and each "&lt;&amp;" pair 9, so count = (cap − 52) / 9 whole pairs
    // fit and the text stays within cap bytes. Each pair decodes to the two characters "<&", hence
    // the 2 * count reserve for expected.
    const auto count = (static_cast<std::size_t>(sv::settings::kMaxSettingsFileBytes) - head.size() - tail.size())
                     / entities.size();
    std::string text = head, expected;
    text.reserve(static_cast<std::size_t>(sv::settings::kMaxSettingsFileBytes));
    expected.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i)
    {
        text += entities;
        expected += "<&";
    }
    text += tail;
    ASSERT_TRUE(file.replaceWithData(text.data(), text.size()));

    ASSERT_TRUE(sv::settings::isReadableSettingsFile(file));
    const auto& options = scratch.options;
    juce::PropertiesFile back(file, options);
    EXPECT_TRUE(back.getValue("long") == juce::String(expected));
}
TEST(SettingsFileCheck, TheBoundsOfASettingsFile)
{
    using sv::settings::kMaxAttributeNames;
    using sv::settings::kMaxSettingsKeyBytes;
    using sv::settings::kMaxSettingsKeys;
    using sv::test::propertiesWith;
    const auto cap = static_cast<std::size_t>(sv::settings::kMaxSettingsFileBytes);
    // frame is the size of the file with an empty value, so filled(n) pads the value with n −
    // frame x's and yields a file of exactly n bytes; n must be at least frame.
    const auto frame = propertiesWith("<VALUE name=\"k\" val=\"\"/>").size();
    const auto filled = [&](std::size_t size) {
        return propertiesWith("<VALUE name=\"k\" val=\"" + std::string(size - frame, 'x') + "\"/>");
    };
    const auto keyNamed = [](std::size_t length) {
        return propertiesWith("<VALUE name=\"" + std::string(length, 'k') + "\" val=\"1\"/>");
    };
    // PROPERTIES, VALUE, TEMPLATES and `count` times `piece`.
    const auto nodes = [](int count, const std::string& piece) {
        std::string body;
        for (int i = 0; i < count; ++i)
            body += piece;
        return propertiesWith("<VALUE name=\"templates\"><TEMPLATES>" + body + "</TEMPLATES></VALUE>");
    };
    // Templates stored as a value's element: their number and names are not the file's keys.
    std::string templates = "<VALUE name=\"templates\"><TEMPLATES>";
    // 3,000 distinct names of over 300 bytes each are attributes of elements inside one value, so
    // the file still holds a single key; they add only nodes and bytes.
    for (int i = 0; i < 3000; ++i)
        templates += "<TEMPLATE name=\"" + std::string(300, 't') + std::to_string(i) + "\" messages=\"PC 1\"/>";
    templates += "</TEMPLATES></VALUE>";
    // Each pair of cases sits on a limit: the largest accepted, then one over, refused. With
    // kMaxSettingsNodes / 2 pieces, "\n<b/>" adds half the limit in elements, while "t<b/>" adds a
    // text node before each element and so doubles it past the cap. A root other than PROPERTIES
    // is refused whatever its size.
    const struct
    {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        { "as many keys as allowed", sv::test::manyKeys(kMaxSettingsKeys), true },
        { "one key more", sv::test::manyKeys(kMaxSettingsKeys + 1), false },
        { "as many attribute names as allowed", sv::test::manyAttributeNames(kMaxAttributeNames - 1), true },
        { "one attribute name more", sv::test::manyAttributeNames(kMaxAttributeNames), false },
        { "the longest key name", keyNamed(static_cast<std::size_t>(kMaxSettingsKeyBytes)), true },
        { "a byte longer", keyNamed(static_cast<std::size_t>(kMaxSettingsKeyBytes) + 1), false },
        { "3,000 templates with long names", propertiesWith(templates), true },
        { "as many nodes as allowed", nodes(sv::settings::kMaxSettingsNodes - 3, "<b/>"), true },
        { "one node more", nodes(sv::settings::kMaxSettingsNodes - 2, "<b/>"), false },
        { "lines between elements are no nodes", nodes(sv::settings::kMaxSettingsNodes / 2, "\n<b/>"), true },
        { "text between elements is", nodes(sv::settings::kMaxSettingsNodes / 2, "t<b/>"), false },
        { "the largest file", filled(cap), true },
        { "a byte larger", filled(cap + 1), false },
        { "another root", "<TEMPLATES/>", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sv::settings::isSettingsText(c.text.data(), c.text.size()), c.accepted);
    }

    // Any text parsed: many children are fine, many attribute names are not.
    const auto list = "<TEMPLATES>" + std::string(templates.begin() + templates.find("<TEMPLATE "), templates.end());
    EXPECT_TRUE(sv::settings::parseShallowXml(juce::String(list)) != nullptr);
    const auto names = sv::test::manyAttributeNames(kMaxAttributeNames);
    EXPECT_FALSE(sv::settings::isShallowXml(names.data(), names.size()));
}

TEST(SettingsFileCheck, TheWriterNeverWritesWhatTheReaderSetsAside)
{
    const ScratchSettings scratch;
    const auto& file = scratch.file;
    const auto& options = scratch.options;
    juce::PropertiesFile properties(file, options);
    // Exactly kMaxSettingsKeys keys, so the refused "one key more" case below goes over by one.
    for (int i = 0; i < sv::settings::kMaxSettingsKeys; ++i)
        properties.setValue("k" + juce::String(i), i);
    // A value that reads as XML with more attribute names than a file may hold stays text.
    juce::String wide = "<a";
    for (int i = 0; i < sv::settings::kMaxAttributeNames + 1; ++i)
        wide << " b" << i << "=\"\"";
    properties.setValue("k0", wide + "/>");
    ASSERT_TRUE(sv::safesave::saveProperties(properties));
    ASSERT_TRUE(sv::settings::isReadableSettingsFile(file));
    EXPECT_EQ(juce::PropertiesFile(file, options).getValue("k0"), wide + "/>");

    // before is the accepted file; every refused save below must leave these bytes as they are,
    // with no partial or replaced file.
    juce::MemoryBlock before;
    ASSERT_TRUE(file.loadFileAsData(before));
    // A value of kMaxSettingsFileBytes x's fills the cap by itself, so with its surrounding markup
    // the file would be larger than allowed.
    const struct
    {
        const char* what;
        juce::String key, value;
    } refused[] = {
        { "one key more", "otra", "1" },
        { "a key name too long", juce::String::repeatedString("k", sv::settings::kMaxSettingsKeyBytes + 1), "1" },
        { "a value past the size limit", "k1",
          juce::String::repeatedString("x", static_cast<int>(sv::settings::kMaxSettingsFileBytes)) },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.what);
        // A fresh PropertiesFile reads the saved file, so each case adds one change to the same
        // accepted base.
        juce::PropertiesFile changed(file, options);
        changed.setValue(c.key, c.value);
        EXPECT_FALSE(sv::safesave::saveProperties(changed));
        juce::MemoryBlock after;
        ASSERT_TRUE(file.loadFileAsData(after));
        EXPECT_TRUE(after == before);
    }
}

} // namespace
