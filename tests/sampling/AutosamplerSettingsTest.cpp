/*
 * Checks the pure helpers behind the autosampler's settings, then the file that stores those
 * settings. The first tests push fixed tables of input and expected output through note naming,
 * integer reading, program lists, layer and note choice, and the estimate line. The fixture gives
 * each file test a fresh temporary folder and names the settings file inside it. Each file test
 * opens that file with openSettingsFile, writes through writeSettings or updateSettingsFile, and
 * opens it again to read back. The later tests damage the file or its lock file and check three
 * things: the damaged copy is set aside beside it under a ".ilegible" name, reading falls back to
 * defaults, and an oversized save is refused without changing the file.
 */
#include "sampling/AutosamplerSettings.h"
#include "sampling/MidiList.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include "tests/plugin/HostileSettingsFiles.h"
#include "tests/plugin/TestHome.h"

namespace
{
using namespace sv::autosampler;

TEST(AutosamplerSettings, NoteNamesForAnyNumber)
{
    // Octaves use floor division, so 60 is C4 and -1 is B-2. The extremes show that nothing
    // overflows: INT_MAX is 178956970 × 12 + 7, which gives G in octave 178956969. INT_MIN floors
    // to -178956971 × 12 + 4, which gives E in octave -178956972.
    const std::pair<int, const char*> cases[] = {{60, "C4"},  {12, "C0"},   {108, "C8"},   {61, "C#4"},
                                                 {0, "C-1"},  {-1, "B-2"},  {-12, "C-2"},  {127, "G9"},
                                                 {INT_MAX, "G178956969"}, {INT_MIN, "E-178956972"}};
    for (const auto& [note, name] : cases)
        EXPECT_EQ(noteName(note), name) << note;
}

TEST(AutosamplerSettings, LeadingIntegersSaturate)
{
    // Leading spaces and one sign are skipped, and reading stops at the first non-digit. No digits
    // reads as 0, and values past the int range saturate: "2147483648", one past INT_MAX, reads as
    // INT_MAX.
    const std::pair<const char*, int> cases[] = {{"200", 200},        {"-3", -3},          {"abc", 0},
                                                 {"12abc", 12},        {"  +7", 7},         {"", 0},
                                                 {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
                                                 {"2147483648", INT_MAX}, {"-2147483648", INT_MIN}};
    for (const auto& [textValue, value] : cases)
        EXPECT_EQ(leadingInt(textValue), value) << textValue;
}

TEST(AutosamplerSettings, ProgramLists)
{
    // Entries are split on commas, semicolons and spaces, so "1 - 8" gives three entries rather
    // than a range. Each program is held to 1..128: "0" and "x" give 1, and "127-200" stops at
    // 128. A missing range start reads as 1 ("-5"), a reversed range is empty, and duplicates are
    // kept.
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"1-8, 12", {1, 2, 3, 4, 5, 6, 7, 8, 12}},
        {"5-3", {}},
        {"-5", {1, 2, 3, 4, 5}},
        {"x", {1}},
        {"1 - 8", {1, 1, 8}},
        {"3;3", {3, 3}},
        {"127-200", {127, 128}},
        {"0", {1}},
        {"", {}},
        {"99999999999", {128}},
    };
    for (const auto& [textValue, programs] : cases)
        EXPECT_EQ(parsePrograms(textValue), programs) << textValue;
}

TEST(AutosamplerSettings, VelocityLayersAndNotes)
{
    // Layer counts outside the supported ones (0 and 9 here) fall back to the eight-layer table,
    // which climbs in steps of 16 and ends at 127 rather than 128.
    EXPECT_EQ(velocityLayers(3), (std::vector<int>{45, 85, 120}));
    EXPECT_EQ(velocityLayers(1), (std::vector<int>{100}));
    const std::vector<int> eight{16, 32, 48, 64, 80, 96, 112, 127};
    EXPECT_EQ(velocityLayers(0), eight);
    EXPECT_EQ(velocityLayers(9), eight);

    // Notes run from low by step, and the high note is added when the steps miss it (…92, then
    // 96). A step of 0 behaves as 1, and a reversed or one-note range gives only the high note.
    EXPECT_EQ(sampledNotes(36, 96, 7), (std::vector<int>{36, 43, 50, 57, 64, 71, 78, 85, 92, 96}));
    EXPECT_EQ(sampledNotes(60, 63, 0), (std::vector<int>{60, 61, 62, 63}));
    EXPECT_EQ(sampledNotes(70, 60, 3), (std::vector<int>{60}));
    EXPECT_EQ(sampledNotes(60, 60, 12), (std::vector<int>{60}));
}

TEST(AutosamplerSettings, EstimateLines)
{
    Settings defaults;
    // Defaults give 21 notes at 3 layers, which is 63 takes. Turning loops on raises only the
    // memory figure, from 8 to 10 MB.
    EXPECT_EQ(estimateText(defaults, 48000.0),
              juce::String::fromUTF8("21 notas × 3 capas = 63 tomas · unos 5 min · unos 8 MB por voz"));
    auto looped = defaults;
    looped.loops = true;
    EXPECT_EQ(estimateText(looped, 48000.0),
              juce::String::fromUTF8("21 notas × 3 capas = 63 tomas · unos 5 min · unos 10 MB por voz"));

    Settings sparse;
    // From 36 to 95 in steps of 4 gives 36…92, which is 15 notes, and 95 is added to make 16. With
    // one layer the word is singular ("capa").
    sparse.lowNote = 36;
    sparse.highNote = 95;
    sparse.step = 4;
    sparse.layers = 1;
    EXPECT_EQ(estimateText(sparse, 48000.0),
              juce::String::fromUTF8("16 notas × 1 capa = 16 tomas · unos 1 min · unos 2 MB por voz"));

    Settings voices;
    // The "× 9 voces" part appears only when program change is on and the list holds more than one
    // program. The memory figure stays per voice.
    voices.lowNote = voices.highNote = 60;
    voices.layers = 8;
    voices.hold = 12.0;
    voices.tail = 10.0;
    voices.changeProgram = true;
    voices.programs = "1-9";
    EXPECT_EQ(estimateText(voices, 48000.0),
              juce::String::fromUTF8("1 notas × 8 capas = 8 tomas × 9 voces · unos 17 min · unos 4 MB por voz"));
    voices.programs = "4";
    EXPECT_FALSE(estimateText(voices, 48000.0).contains("voces"));

    // Every note at eight layers, long notes and tails: far more than memory should hold.
    Settings huge;
    huge.lowNote = 12;
    huge.highNote = 108;
    huge.step = 1;
    huge.layers = 8;
    huge.hold = 12.0;
    huge.tail = 10.0;
    // 97 notes at 8 layers with 22-second takes pass 2e9 bytes, and the text then shows "2 GB".
    // The defaults stay below that even at 96 kHz.
    EXPECT_GT(takeMemoryBytes(huge, 48000.0), 2.0e9);
    EXPECT_TRUE(estimateText(huge, 48000.0).contains("2 GB"));
    EXPECT_FALSE(estimateText(defaults, 96000.0).contains("2 GB"));
}

// Each file test gets its own folder, so the set-aside copies counted below come only from that
// test.
class SettingsFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // getNonexistentChildFile picks a name not yet used, so no test runs over files from
        // another test.
        folder = testTemporaryFolder().getNonexistentChildFile("sv-settings", "");
        ASSERT_TRUE(folder.createDirectory());
        file = folder.getChildFile("Sonvarex Orvel.muestreador");
    }
    // Deleting the whole folder also removes the ".ilegible" copies and any lock file.
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder, file;
};

TEST_F(SettingsFileTest, LivesBesideTheLibrarySettings)
{
    // The real settings file sits in the user application-data folder, inside a folder that has
    // its own name.
    EXPECT_EQ(settingsFile().getFileName(), "Sonvarex Orvel.muestreador");
    EXPECT_EQ(settingsFile().getParentDirectory().getFileName(), "Sonvarex Orvel");
    EXPECT_EQ(settingsFile().getParentDirectory().getParentDirectory(),
              juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory));
}

TEST_F(SettingsFileTest, WrittenSettingsReadBack)
{
    Settings s;
    s.midiOut = "Motif XS Port1";
    s.audioDevice = "Quantum 2626";
    s.channel = 5;
    s.inputPair = 2;
    s.mono = true;
    s.lowNote = 40;
    s.highNote = 90;
    s.step = 6;
    s.layers = 7;
    s.hold = 4.5;
    s.tail = 9.5;
    s.loops = true;
    s.preMidi = "PC 5";
    s.changeProgram = true;
    s.msb = 1;
    s.lsb = 2;
    s.programs = "1-8, 12";
    // The non-ASCII name and folder check that text survives the round trip through the file.
    s.name = juce::String::fromUTF8("Órgano");
    s.folder = folder.getChildFile("Librerías");
    {
        // The inner block ends before the file is opened again, so this PropertiesFile is
        // destroyed and saves its changes first.
        auto props = openSettingsFile(file);
        writeSettings(*props, s);
    }
    auto props = openSettingsFile(file);
    const auto back = readSettings(*props);
    EXPECT_EQ(back.midiOut, s.midiOut);
    EXPECT_EQ(back.audioDevice, s.audioDevice);
    EXPECT_EQ(back.channel, 5);
    EXPECT_EQ(back.inputPair, 2);
    EXPECT_TRUE(back.mono);
    EXPECT_EQ(back.lowNote, 40);
    EXPECT_EQ(back.highNote, 90);
    EXPECT_EQ(back.step, 6);
    EXPECT_EQ(back.layers, 7);
    EXPECT_DOUBLE_EQ(back.hold, 4.5);
    EXPECT_DOUBLE_EQ(back.tail, 9.5);
    EXPECT_TRUE(back.loops);
    EXPECT_EQ(back.preMidi, "PC 5");
    EXPECT_TRUE(back.changeProgram);
    EXPECT_EQ(back.msb, 1);
    EXPECT_EQ(back.lsb, 2);
    EXPECT_EQ(back.programs, s.programs);
    EXPECT_EQ(back.name, s.name);
    EXPECT_EQ(back.folder, s.folder);
}

TEST_F(SettingsFileTest, OutOfRangeValuesAreClampedOrDefaulted)
{
    {
        auto props = openSettingsFile(file);
        // Raw strings are stored so readSettings meets values that the window's controls could
        // never produce.
        const std::pair<const char*, const char*> stored[] = {
            {"channel", "0"},  {"inputPair", "-4"}, {"lowNote", "5"},  {"highNote", "200"}, {"step", "5"},
            {"layers", "99"},  {"hold", "nan"},     {"tail", "50"},    {"msb", "300"},      {"lsb", "-1"},
            {"mono", "7"},     {"folder", "relativo/carpeta"}};
        for (const auto& [key, value] : stored)
            props->setValue(key, value);
        ASSERT_TRUE(props->save());
    }
    auto props = openSettingsFile(file);
    const auto s = readSettings(*props);
    // Some values are clamped into range (channel, inputPair, notes, layers, tail, msb, lsb).
    // Others fall back to their defaults instead: step 5 is not an accepted step, a NaN hold is
    // rejected, and a relative folder is refused. A nonzero "mono" reads as true.
    EXPECT_EQ(s.channel, 1);
    EXPECT_EQ(s.inputPair, 0);
    EXPECT_EQ(s.lowNote, kLowestNote);
    EXPECT_EQ(s.highNote, kHighestNote);
    EXPECT_EQ(s.step, 3);
    EXPECT_EQ(s.layers, 8);
    EXPECT_DOUBLE_EQ(s.hold, 3.0);
    EXPECT_DOUBLE_EQ(s.tail, kTailMaxSeconds);
    EXPECT_EQ(s.msb, 127);
    EXPECT_EQ(s.lsb, 0);
    EXPECT_TRUE(s.mono);
    EXPECT_EQ(s.folder, defaultFolder());
    // Keys that were never stored (name, preMidi) read as their defaults.
    EXPECT_EQ(s.name, "Mi instrumento");
    EXPECT_EQ(s.preMidi, "CC91=0, CC93=0");
}

TEST_F(SettingsFileTest, AnUnreadableFileIsKeptAsideBeforeTheFirstSave)
{
    // This is XML cut off mid-attribute, so the file cannot be parsed.
    const juce::String garbage = "<PROPERTIES><VALUE name=\"lowNote\" val";
    ASSERT_TRUE(file.replaceWithText(garbage));
    {
        auto props = openSettingsFile(file);
        // An unparsable file reads as defaults; 36 is the default lowest note.
        EXPECT_EQ(readSettings(*props).lowNote, 36);
        // The first save moves the unreadable file aside before writing, so the damaged text is
        // kept rather than overwritten.
        writeSettings(*props, Settings{});
    }
    const auto aside = folder.getChildFile("Sonvarex Orvel.muestreador.ilegible");
    ASSERT_TRUE(aside.existsAsFile());
    EXPECT_EQ(aside.loadFileAsString(), garbage);
    // After the save the settings file parses again.
    EXPECT_NE(juce::parseXML(file), nullptr);

    // A second unreadable file does not replace the first one kept aside.
    ASSERT_TRUE(file.replaceWithText("otra vez no"));
    // The second unreadable file goes aside under another name, so two ".ilegible" files exist and
    // the first copy is unchanged.
    openSettingsFile(file);
    EXPECT_EQ(aside.loadFileAsString(), garbage);
    EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFiles, "*.ilegible*"), 2);
}

TEST_F(SettingsFileTest, ADeepFileIsKeptAsideUnparsedAndTheWindowIsTold)
{
    // "<PROPERTIES>" and 27,000 nested elements once overflowed the parser's stack.
    std::string deep = "<PROPERTIES>";
    // 27,000 unclosed <VALUE> elements nested inside <PROPERTIES>.
    for (int i = 0; i < 27000; ++i)
        deep += "<VALUE>";
    ASSERT_TRUE(file.replaceWithData(deep.data(), deep.size()));

    juce::String notice;
    // When a notice string is passed, it is filled with a message that names the set-aside file.
    auto props = openSettingsFile(file, &notice);
    EXPECT_EQ(readSettings(*props).lowNote, 36);
    const auto aside = folder.getChildFile("Sonvarex Orvel.muestreador.ilegible");
    EXPECT_EQ(aside.loadFileAsString().toStdString(), deep);
    EXPECT_TRUE(notice.startsWith("No se pudo leer")) << notice;
    EXPECT_TRUE(notice.contains(aside.getFileName())) << notice;

    // Damaged again while the window is open: the next reload sets it aside too.
    ASSERT_TRUE(file.replaceWithData(deep.data(), deep.size()));
    // Reloading an already open PropertiesFile checks the file as well. Because the damaged file
    // is set aside unread, no keys from it appear.
    reloadSettingsFile(*props);
    EXPECT_FALSE(props->containsKey("templates"));
    EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFiles, "*.ilegible*"), 2);

    juce::String again;
    // By now the file has been moved aside and is missing, so the notice stays empty.
    openSettingsFile(file, &again);
    EXPECT_EQ(again, juce::String()) << "a readable (here: missing) file says nothing";
}

TEST_F(SettingsFileTest, ADeepTemplatesEntryReadsAsNoTemplatesAndSavesAsText)
{
    juce::String deep;
    // The deep nesting is held only inside a value, which the file stores as text, so the settings
    // file itself stays readable.
    for (int i = 0; i < 27000; ++i)
        deep << "<TEMPLATES>";
    {
        auto props = openSettingsFile(file);
        // updateSettingsFile returns whether the change was written.
        ASSERT_TRUE(updateSettingsFile(*props, [&](juce::PropertiesFile& f) { f.setValue("templates", deep); }));
    }
    auto props = openSettingsFile(file);
    EXPECT_EQ(props->getValue("templates"), deep) << "kept as it was written";
    // Template text that cannot be parsed gives an empty list rather than failing.
    EXPECT_TRUE(templatesFromText(props->getValue("templates")).empty());
}
TEST_F(SettingsFileTest, HostileFilesAreSetAsideWholeWithoutWaiting)
{
    // When the window opens, or when it saves (the file read again under the lock first): the
    // file goes aside as it was, unread, and the window goes on from its defaults. A FIFO is fed
    // a file with other values, so a reader that opened it blocking would be let go, and seen.
    const std::string fed = sv::test::propertiesWith("<VALUE name=\"lowNote\" val=\"50\"/>");
    const auto aside = folder.getChildFile("Sonvarex Orvel.muestreador.ilegible");
    Settings chosen;
    chosen.lowNote = 40;
    for (const auto& hostile : sv::test::hostileSettingsFiles())
    {
        // Each hostile kind is tried twice: in place before the window opens, and swapped in after
        // the window has opened so that the save meets it.
        for (const bool atOpening : { true, false })
        {
            SCOPED_TRACE(std::string(hostile.what) + (atOpening ? ", opening" : ", saving"));
            folder.deleteRecursively();
            ASSERT_TRUE(folder.createDirectory());
            std::unique_ptr<juce::PropertiesFile> props;
            if (! atOpening)
                props = openSettingsFile(file);
            ASSERT_TRUE(sv::test::makeHostile(file, hostile));
            std::optional<sv::test::FifoFeeder> feeder;
            if (hostile.kind == sv::test::HostileKind::fifo)
                feeder.emplace(file, fed);

            juce::String notice;
            if (atOpening)
            {
                props = openSettingsFile(file, &notice);
                EXPECT_TRUE(notice.contains(aside.getFileName())) << notice;
                EXPECT_EQ(readSettings(*props).lowNote, Settings().lowNote);
            }
            writeSettings(*props, chosen);
            // The feeder is stopped before the set-aside copy is compared, so it no longer writes
            // into that path.
            feeder.reset();
            // The hostile entry must be moved aside unchanged, as the same kind of file.
            EXPECT_TRUE(sv::test::isHostileWhole(aside, hostile));
            EXPECT_EQ(readSettings(*openSettingsFile(file)).lowNote, 40) << "saved afresh";
        }
    }
}

TEST_F(SettingsFileTest, ALockFileThatIsNoRegularFileNeitherWaitsNorStopsASave)
{
    Settings chosen;
    chosen.lowNote = 40;
    for (const auto& hostile : sv::test::hostileSettingsFiles())
    {
        // A text lock file is an ordinary file and is not what this test covers.
        if (hostile.kind == sv::test::HostileKind::text)
            continue;
        SCOPED_TRACE(hostile.what);
        folder.deleteRecursively();
        ASSERT_TRUE(folder.createDirectory());
        // settingsLockFile gives the path of the lock used while the settings file is read and
        // written.
        const auto lock = settingsLockFile(file);
        ASSERT_TRUE(sv::test::makeHostile(lock, hostile));
        auto props = openSettingsFile(file);
        writeSettings(*props, chosen);
        // Reading back through the same PropertiesFile shows that the save went through despite
        // the hostile lock.
        reloadSettingsFile(*props);
        EXPECT_EQ(readSettings(*props).lowNote, 40);
        EXPECT_TRUE(sv::test::isHostileWhole(lock, hostile)) << "the lock file is left alone";
    }
}

TEST_F(SettingsFileTest, TemplatesFarBeyondTheMenuSaveAndReadBack)
{
    // The menu lists a hundred; a user may keep saving more, up to what a file may hold.
    const auto templates = [](int count) {
        std::vector<Template> list;
        for (int i = 0; i < count; ++i)
            list.push_back({ "Plantilla " + juce::String(i), "PC " + juce::String(i % 128 + 1) });
        return list;
    };
    // 100 nodes below kMaxSettingsNodes leaves room for the file's other entries.
    const auto many = templates(sv::settings::kMaxSettingsNodes - 100);
    auto props = openSettingsFile(file);
    ASSERT_TRUE(updateSettingsFile(*props, [&](juce::PropertiesFile& f) { f.setValue("templates", templatesToText(many)); }));
    // The file written with this many templates must still pass the readability check that
    // openSettingsFile applies.
    ASSERT_TRUE(sv::settings::isReadableSettingsFile(file));
    const auto back = templatesFromText(openSettingsFile(file)->getValue("templates"));
    ASSERT_EQ(back.size(), many.size());
    EXPECT_EQ(back.back().name, many.back().name);

    // A save past what a file may hold is refused, and the file keeps what it held.
    juce::MemoryBlock before;
    ASSERT_TRUE(file.loadFileAsData(before));
    auto huge = many;
    // One template holds 500,000 copies of a 10-character message, which is 5,000,000 characters.
    huge.push_back({ "Enorme", juce::String::repeatedString("F0 01 F7, ", 500000) });
    const std::pair<const char*, std::vector<Template>> refused[] = {
        { "more templates than a file holds", templates(sv::settings::kMaxSettingsNodes) },
        { "a template past the size limit", huge },
    };
    for (const auto& [what, list] : refused)
    {
        SCOPED_TRACE(what);
        EXPECT_FALSE(updateSettingsFile(*props, [&](juce::PropertiesFile& f) { f.setValue("templates", templatesToText(list)); }));
        juce::MemoryBlock after;
        ASSERT_TRUE(file.loadFileAsData(after));
        // A refused update leaves the file byte for byte as it was.
        EXPECT_TRUE(after == before);
    }
}
} // namespace
