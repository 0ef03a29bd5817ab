/*
 * Tests the background scan of instrument folders. Each test writes small files of the supported
 * kinds under a fresh `scan` folder in the home directory and sets the library's "folders" setting
 * to them. It then restarts the scan and waits until the completed-scan count reaches the expected
 * number and the scan thread has ended. The six lists the library reports are copied into `Lists`
 * and checked for which files appear, their name, detail, extra, group and size, their kind flags
 * and their order. The fixture deletes the settings folder and the scan root before and after each
 * test, so no test sees another's folders or files.
 */
#include "plugin/PianoLibrary.h"
#include "tests/fixtures/NpnoWriter.h"
#include "tests/fixtures/PresetBits.h"
#include "formats/svm/SvmLibrary.h"
#include "formats/ysfc/PlayablePerformances.h"
#include "tests/fixtures/YsfcWriter.h"
#include "tests/plugin/TestHome.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace
{
using Entry = PianoLibrary::Entry;
using sv::test::PresetBits;
using Bytes = std::vector<std::uint8_t>;

// One vector per list the library reports, so a test can inspect all of them after the library
// object is gone.
struct Lists
{
    // Aggregate initialization in `listsOf` fills these fields by position, so this order must
    // match the order of the calls there.
    std::vector<Entry> pianos, organs, pianoPresets, samples, synths, fms;
};

Lists listsOf(const PianoLibrary& library)
{
    // The returned struct holds its own vectors, so a later scan of the same library does not
    // change what a test already took.
    return { library.entries(),      library.organEntries(), library.pianoPresetEntries(),
             library.sampleEntries(), library.synthEntries(), library.fmEntries() };
}

/** Waits for the library's scans to have completed `count` times and for its thread to end. */
bool waitForScans(const PianoLibrary& library, int count)
{
    // A 60-second deadline makes a stalled scan fail the test with `false` instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reaching the count is not enough on its own; the thread must also have ended, so the lists
    // are read only after the scan has finished.
    while (library.completedScans() < count || library.isThreadRunning())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Polls every millisecond until both conditions hold or the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The "folders" setting holds one folder path per line.
juce::String joined(const juce::StringArray& folders)
{
    return folders.joinIntoString("\n");
}

// Each call uses its own `PianoLibrary` and returns its lists after exactly one completed scan;
// the library object ends with the function.
Lists scan(std::initializer_list<juce::String> folderList)
{
    juce::StringArray folders;
    for (const auto& folder : folderList)
        folders.add(folder);
    PianoLibrary library;
    // These are EXPECT rather than ASSERT because ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(library.writeSetting("folders", joined(folders)));
    library.restartScan();
    EXPECT_TRUE(waitForScans(library, 1));
    return listsOf(library);
}

std::vector<std::string> names(const std::vector<Entry>& entries)
{
    std::vector<std::string> result;
    for (const auto& entry : entries)
        result.push_back(entry.name.toStdString());
    return result;
}

std::vector<std::string> groups(const std::vector<Entry>& entries)
{
    std::vector<std::string> result;
    for (const auto& entry : entries)
        result.push_back(entry.group.toStdString());
    return result;
}

/** The bytes of a small piano library with the given name area, category and version. */
Bytes pianoBytes(const std::string& nameText, int category, int version = 1205)
{
    // Sixteen frames keep the written piano file small.
    sv::test::PianoShape shape;
    shape.frames = 16;
    auto spec = sv::test::makeNpnoPiano(shape);
    spec.nameText = nameText;
    spec.category = category;
    spec.version = version;
    return sv::test::writeNpno(spec);
}

/** A sample file header: the newer layout ("NSMP" at 44 with a version at 20) or the older one
    ("NSMP" at 24). */
Bytes sampleHeader(bool newer, int version = 400, std::size_t length = 64)
{
    // The buffer starts as zeros, and only the tag and the two version bytes are set.
    Bytes bytes(length, 0);
    const std::size_t tag = newer ? 44 : 24;
    // Copying stops at the buffer end, so a short buffer gets a cut-off tag rather than a write
    // past its size.
    for (std::size_t i = 0; i < 4 && tag + i < length; ++i)
        bytes[tag + i] = static_cast<std::uint8_t>("NSMP"[i]);
    // The version is stored low byte first in both layouts: 400 becomes 0x90 at byte 20 and 0x01
    // at byte 21.
    bytes[20] = static_cast<std::uint8_t>(version & 0xFF);
    bytes[21] = static_cast<std::uint8_t>(version >> 8);
    return bytes;
}

// Puts an 8-byte magic at the start of a zero-filled buffer; with length 7 only the first seven
// magic bytes are kept.
Bytes svmBytes(const char* magic = "SVMUESTR", std::size_t length = 64)
{
    Bytes bytes(length, 0);
    for (std::size_t i = 0; i < 8 && i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(magic[i]);
    return bytes;
}

Bytes bytesOf(const PresetBits& preset)
{
    return Bytes(preset.bytes.begin(), preset.bytes.end());
}

/** Organ preset using layer A with the given model, or only layer B switched on. */
Bytes organBytes(int model, bool layerB = false, std::size_t length = 130)
{
    // `set(position, width, value)` calls chain. For layer A, the switch is at 394 and the model
    // is at 545. For layer B, the switch is at 393 and the model is at 793, which is 248 positions
    // later.
    PresetBits preset("ns4o", length);
    if (layerB)
        preset.set(393, 1, 1).set(545 + 248, 3, static_cast<std::uint32_t>(model));
    else
        preset.set(394, 1, 1).set(545, 3, static_cast<std::uint32_t>(model));
    return bytesOf(preset);
}

/** Piano preset using layer A, or only layer B switched on, with a model and a piano id. */
Bytes pianoPresetBytes(int model, std::uint32_t pianoId, bool layerB = false, std::size_t length = 90)
{
    PresetBits preset("ns4n", length);
    // Layer B's fields sit 96 positions after layer A's, so the model moves from 506 to 602 and
    // the 32-wide piano id moves from 516 to 612.
    const std::size_t shift = layerB ? 96 : 0;
    preset.set(layerB ? 393 : 394, 1, 1)
        .set(506 + shift, 3, static_cast<std::uint32_t>(model))
        .set(516 + shift, 32, pianoId);
    return bytesOf(preset);
}

/** Synth preset: layer switches (A, B, C) and, for each layer, sample source or oscillator type. */
Bytes synthBytes(std::array<bool, 3> on, std::array<int, 3> sources, std::size_t length = 400)
{
    // Index 0 is layer A. The switch positions run downward (A at 396, C at 394), while the source
    // and type positions run upward.
    static constexpr std::size_t onBit[3] = { 396, 395, 394 };
    static constexpr std::size_t sourceBit[3] = { 640, 1048, 1456 };
    static constexpr std::size_t typeBit[3] = { 1866, 2250, 2634 };
    PresetBits preset("ns4y", length);
    for (std::size_t l = 0; l < 3; ++l)
    {
        preset.set(onBit[l], 1, on[l] ? 1 : 0);
        // A value below 4 sets the layer's one-wide source switch and writes the value into its
        // 2-wide type field. A value of 4 or more leaves both at zero.
        if (sources[l] < 4)
            preset.set(sourceBit[l], 1, 1).set(typeBit[l], 2, static_cast<std::uint32_t>(sources[l]));
    }
    Bytes bytes = bytesOf(preset);
    // Forces the file to exactly `length` bytes, whatever size `PresetBits` produced.
    bytes.resize(length, 0);
    return bytes;
}

// A single FM part whose first operator has output level 99; `yamahaBytes` uses it for the
// performances it describes as playable.
sv::ysfc::FmPart soundingFmPart()
{
    sv::ysfc::FmPart part;
    part.ops[0].outputLevel = 99;
    return part;
}

/** A Yamaha library whose performances have FM parts (playable) or a drum part (not). */
Bytes yamahaBytes(const std::vector<std::pair<std::string, bool>>& performances)
{
    // Every performance gets the sounding FM part. The ones marked not playable also get a drum
    // part with one element switched on, and the tests expect those to be left out of the playable
    // list.
    sv::test::YsfcWriter writer;
    for (const auto& [name, playable] : performances)
    {
        sv::test::YsfcPerformance performance;
        performance.name = name;
        performance.parts.push_back(sv::test::YsfcPart::fmPart(soundingFmPart()));
        if (! playable)
        {
            sv::ysfc::AwmPart drums;
            drums.elements.resize(1);
            drums.elements[0].on = true;
            performance.parts.push_back(sv::test::YsfcPart::drumPart(drums));
        }
        writer.performances.push_back(performance);
    }
    return writer.bytes();
}

class LibraryScanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears any saved settings, so a folder list from an earlier run cannot reach this test's
        // library.
        PianoLibrary::settingsFile().getParentDirectory().deleteRecursively();
        root = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("scan");
        // Removed first, so files left from an earlier run cannot appear in the lists.
        root.deleteRecursively();
        ASSERT_TRUE(root.createDirectory());
    }

    void TearDown() override
    {
        PianoLibrary::settingsFile().getParentDirectory().deleteRecursively();
        root.deleteRecursively();
    }

    // Creates the parent folders and fails the test, naming the relative path, if the file cannot
    // be written.
    juce::File write(const juce::String& relativePath, const Bytes& bytes)
    {
        const auto file = root.getChildFile(relativePath);
        EXPECT_TRUE(file.getParentDirectory().createDirectory());
        EXPECT_TRUE(file.replaceWithData(bytes.data(), bytes.size())) << relativePath;
        return file;
    }

    juce::File folder(const juce::String& relativePath)
    {
        const auto dir = root.getChildFile(relativePath);
        EXPECT_TRUE(dir.createDirectory());
        return dir;
    }

    // The absolute path string; entries are compared against it, because the scan reports full
    // paths.
    juce::String path(const juce::String& relativePath) const { return root.getChildFile(relativePath).getFullPathName(); }

    juce::File root;
};

// Checks every described field of one entry. The size is compared with the file on disk, so it
// must be the real file length.
void expectEntry(const Entry& entry, const juce::String& path, const char* name, const char* detail,
                 const char* extra, const char* group)
{
    SCOPED_TRACE(path.toStdString());
    EXPECT_EQ(entry.path, path);
    EXPECT_EQ(entry.name, juce::String::fromUTF8(name));
    EXPECT_EQ(entry.detail, juce::String::fromUTF8(detail));
    EXPECT_EQ(entry.extra, juce::String::fromUTF8(extra));
    EXPECT_EQ(entry.group, juce::String::fromUTF8(group));
    EXPECT_EQ(entry.size, juce::File(path).getSize());
}

TEST_F(LibraryScanTest, EveryKindIsDescribedInItsOwnList)
{
    // Expected outcome: the name text splits at `#` into name "Grand Imperial" and detail "XL",
    // version 1205 shows as "12.05", and category 5 gives group "Grand".
    write("Lib/Pianos/Grand.npno", pianoBytes("Grand Imperial # XL", 5, 1205));
    // With an empty name text the file stem "NONAME" is used, version 1124 shows as "11.24", and
    // category 0 gives group "Other".
    write("Lib/Pianos/NONAME.NPNO", pianoBytes("", 0, 1124));
    write("Lib/Organs/Jazz.ns4o", organBytes(1));
    write("Lib/Organs/Church.NS4O", organBytes(4, true));
    // Extensions are written in mixed case on purpose; the expectations below show they are
    // matched regardless of case.
    write("Lib/Presets/Bright.ns4n", pianoPresetBytes(2, 17138523u));
    write("Lib/Presets/Unknown.Ns4N", pianoPresetBytes(7, 1u, true));
    // The trailing "3.2" is dropped from the listed name, and the underscore in the folder name
    // becomes a space in the group.
    write("Lib/My_Samples/Grand Piano 3.2.nsmp3", sampleHeader(true));
    write("Lib/My_Samples/Old.NSMP4", sampleHeader(false));
    {
        sv::svm::Stroke stroke;
        stroke.audio.setSize(1, 64);
        stroke.audio.clear();
        stroke.audio.setSample(0, 10, 0.5f);
        juce::String error;
        // A real .svm file, made by the svm writer from one 64-frame stroke with a single non-zero
        // sample.
        ASSERT_TRUE(sv::svm::write(root.getChildFile("Lib/My_Samples/Mine.SVM"), "Mine", "test", 44100.0, { stroke },
                                   error))
            << error;
    }
    write("Lib/Synth_Leads/Saw.ns4y", synthBytes({ true, false, false }, { 1, 0, 0 }));
    write("Lib/Synth_Leads/Third.NS4Y", synthBytes({ false, false, true }, { 0, 3, 4 }));
    write("Lib/FM/Mixed.X8L", yamahaBytes({ { "Drums", false }, { "Init", true }, { "Bell", true } }));
    // A file with no instrument extension, which must appear in no list.
    write("Lib/readme.txt", { 'h', 'i' });

    // Only the last folder yields entries: a relative path, a missing folder and a plain file in
    // the list must not stop the scan.
    const auto lists = scan({ "relative/folder", path("Missing"), path("Lib/readme.txt"), path("Lib") });

    ASSERT_EQ(lists.pianos.size(), 2u);
    // Within a list, entries are ordered by group, so "Grand" comes before "Other".
    expectEntry(lists.pianos[0], path("Lib/Pianos/Grand.npno"), "Grand Imperial", "XL", "12.05", "Grand");
    expectEntry(lists.pianos[1], path("Lib/Pianos/NONAME.NPNO"), "NONAME", "", "11.24", "Other");

    ASSERT_EQ(lists.organs.size(), 2u);
    // "Pipe" sorts before "Vox", so Church, the layer-B organ, comes first even though Jazz was
    // written first.
    expectEntry(lists.organs[0], path("Lib/Organs/Church.NS4O"), "Church", "", "", "Pipe");
    expectEntry(lists.organs[1], path("Lib/Organs/Jazz.ns4o"), "Jazz", "", "", "Vox");

    ASSERT_EQ(lists.pianoPresets.size(), 2u);
    expectEntry(lists.pianoPresets[0], path("Lib/Presets/Bright.ns4n"), "Bright", "Baby Upright XL", "", "Electric");
    expectEntry(lists.pianoPresets[1], path("Lib/Presets/Unknown.Ns4N"), "Unknown", "", "", "Piano");

    // The .svm library keeps its folder's name as it is; Nord samples show it with spaces.
    ASSERT_EQ(lists.samples.size(), 3u);
    expectEntry(lists.samples[0], path("Lib/My_Samples/Grand Piano 3.2.nsmp3"), "Grand Piano", "", "", "My Samples");
    expectEntry(lists.samples[1], path("Lib/My_Samples/Old.NSMP4"), "Old", "", "", "My Samples");
    // The .svm entry comes last among the samples. Its group keeps the underscore, unlike the two
    // Nord sample entries above it.
    expectEntry(lists.samples[2], path("Lib/My_Samples/Mine.SVM"), "Mine", "Orvel", "", "My_Samples");

    ASSERT_EQ(lists.synths.size(), 2u);
    // Saw has only layer A on, with value 1, and shows "FM-H". Third has only layer C on, with
    // value 4, and shows "Sample"; layer B's value 3 does not count because its switch is off.
    expectEntry(lists.synths[0], path("Lib/Synth_Leads/Saw.ns4y"), "Saw", "FM-H", "", "Synth_Leads");
    expectEntry(lists.synths[1], path("Lib/Synth_Leads/Third.NS4Y"), "Third", "Sample", "", "Synth_Leads");

    ASSERT_EQ(lists.fms.size(), 1u);
    expectEntry(lists.fms[0], path("Lib/FM/Mixed.X8L"), "Mixed", "", "", "X8L");
    const std::vector<std::pair<int, juce::String>> playable { { 1, "Init" }, { 2, "Bell" } };
    // Performance indexes count all performances from 0, so Drums at index 0 is skipped and Init
    // and Bell keep 1 and 2.
    EXPECT_EQ(lists.fms[0].performances, playable);

    // Flag order: organ, piano preset, sample, synth, FM. Piano entries have none of these set.
    const auto flags = [](const Entry& e) {
        return std::vector<bool> { e.isOrgan, e.isPianoPreset, e.isSample, e.isSynth, e.isFm };
    };
    const std::vector<bool> none(5, false);
    auto only = [&](std::size_t flag) {
        auto f = none;
        f[flag] = true;
        return f;
    };
    for (const auto& e : lists.pianos)
        EXPECT_EQ(flags(e), none);
    for (const auto& e : lists.organs)
        EXPECT_EQ(flags(e), only(0));
    for (const auto& e : lists.pianoPresets)
        EXPECT_EQ(flags(e), only(1));
    for (const auto& e : lists.samples)
        EXPECT_EQ(flags(e), only(2));
    for (const auto& e : lists.synths)
        EXPECT_EQ(flags(e), only(3));
    EXPECT_EQ(flags(lists.fms[0]), only(4));
    // Only the FM entry may carry a performance list.
    for (const auto* list : { &lists.pianos, &lists.organs, &lists.pianoPresets, &lists.samples, &lists.synths })
        for (const auto& e : *list)
            EXPECT_TRUE(e.performances.empty());
}

TEST_F(LibraryScanTest, LargeYamahaLibraryReadsAsWithTheReadersOwnFileAccess)
{
    // Blocks far larger than the scan's read buffer and sample data placed by scattered seeks:
    // the playable list depends on both.
    sv::test::YsfcWriter writer;
    sv::test::YsfcWave wave;
    sv::ysfc::Keybank bank;
    // Four waves of 30000 to 30003 samples each, so the library's blocks are far larger than the
    // scan's read buffer.
    for (int i = 0; i < 4; ++i)
        wave.add(bank, std::vector<std::int16_t>(static_cast<std::size_t>(30000 + i), static_cast<std::int16_t>(i)));
    writer.waves = { wave, wave };
    sv::ysfc::AwmPart samples;
    samples.elements.resize(1);
    samples.elements[0].on = true;
    samples.elements[0].waveBank = 1;
    for (int i = 0; i < 600; ++i)
    {
        sv::test::YsfcPerformance performance;
        performance.name = "Performance " + std::to_string(i);
        // Every third performance, starting at 0, gets an FM part in addition to its sample part.
        if (i % 3 == 0)
            performance.parts.push_back(sv::test::YsfcPart::fmPart(soundingFmPart()));
        // The same part object is reused, so the wave must be set on every pass. Performances with
        // i % 3 == 1 get wave 2, and all others get wave 3.
        samples.elements[0].wave = i % 3 == 1 ? 2 : 3; // wave 3 does not exist
        performance.parts.push_back(sv::test::YsfcPart::samplePart(samples));
        writer.performances.push_back(performance);
    }
    const auto bytes = writer.bytes();
    // Guards the premise of the test: the file must be large enough to exceed the scan's read
    // buffer.
    ASSERT_GT(bytes.size(), 200000u);
    const auto file = write("FM/Large.x8u", bytes);

    std::string error;
    // The reference list comes from the reader opening the file itself, and the scan's list must
    // match it.
    const auto library = sv::ysfc::readLibrary(file.getFullPathName().toStdString(), error);
    ASSERT_TRUE(library) << error;
    std::vector<std::pair<int, juce::String>> expected;
    for (const int index : sv::ysfc::playablePerformances(*library))
        expected.emplace_back(index, juce::String(library->performances[static_cast<std::size_t>(index)].name));
    ASSERT_EQ(expected.size(), 200u) << "only the sample parts of wave 2 play";
    // Only i % 3 == 1 plays, so the first two playable indexes are 1 and 4. Performance 0, with
    // its FM part, is not listed.
    EXPECT_EQ(expected[1].first, 4);

    const auto lists = scan({ path("FM") });
    ASSERT_EQ(lists.fms.size(), 1u);
    // The scan must report the same index and name pairs, in the same order.
    EXPECT_EQ(lists.fms[0].performances, expected);
}

TEST_F(LibraryScanTest, SampleNamesLoseOneTrailingNumberWord)
{
    // Only one trailing word of digits and dots is dropped. "7b" has a letter, so it stays;
    // "Strings 1 2" loses only "2"; a trailing space is trimmed. In " 5", the only word left after
    // trimming is kept.
    const std::pair<const char*, const char*> cases[] = {
        { "Grand Piano 3.2", "Grand Piano" }, { "Organ 7b", "Organ 7b" }, { "Strings 1 2", "Strings 1" },
        { "Pad ", "Pad" },                    { " 5", "5" },              { "Choir 1.0.3", "Choir" },
        { "Plain", "Plain" },
    };
    // A multiset, because the scan's order is not under test here and names may repeat.
    std::multiset<std::string> expected;
    for (const auto& [file, name] : cases)
    {
        write(juce::String("Samples/") + file + ".nsmp3", sampleHeader(true));
        expected.insert(name);
    }
    const auto lists = scan({ path("Samples") });
    const auto found = names(lists.samples);
    EXPECT_EQ(std::multiset<std::string>(found.begin(), found.end()), expected);
}

TEST_F(LibraryScanTest, FilesTheLibraryCannotListAreLeftOut)
{
    struct Case
    {
        const char* file;
        Bytes bytes;
        bool listed;
    };
    // Limits under test: the older sample layout needs 48 bytes; newer sample versions must be 300
    // to 499; ns4y and ns4n files may be at most 8192 bytes and ns4o files at most 4096; an ns4n
    // of 68 bytes is too short; an ns4y holding an organ tag is refused; and a Yamaha library with
    // no playable performance is left out.
    const Case cases[] = {
        { "svm/good.svm", svmBytes(), true },
        { "svm/wrong magic.svm", svmBytes("SVMUESTX"), false },
        { "svm/seven bytes.svm", svmBytes("SVMUESTR", 7), false },
        { "nsmp/old 48 bytes.nsmp3", sampleHeader(false, 0, 48), true },
        { "nsmp/old 47 bytes.nsmp3", sampleHeader(false, 0, 47), false },
        { "nsmp/version 300.nsmp4", sampleHeader(true, 300), true },
        { "nsmp/version 499.nsmp4", sampleHeader(true, 499), true },
        { "nsmp/version 299.nsmp4", sampleHeader(true, 299), false },
        { "nsmp/version 500.nsmp4", sampleHeader(true, 500), false },
        { "nsmp/no tag.nsmp3", Bytes(64, 0), false },
        { "ns4y/8192.ns4y", synthBytes({ true, false, false }, { 0, 0, 0 }, 8192), true },
        { "ns4y/8193.ns4y", synthBytes({ true, false, false }, { 0, 0, 0 }, 8193), false },
        { "ns4y/organ inside.ns4y", organBytes(1), false },
        { "ns4n/8192.ns4n", pianoPresetBytes(0, 0, false, 8192), true },
        { "ns4n/8193.ns4n", pianoPresetBytes(0, 0, false, 8193), false },
        { "ns4n/too short.ns4n", bytesOf(PresetBits("ns4n", 68)), false },
        { "ns4o/4096.ns4o", organBytes(0, false, 4096), true },
        { "ns4o/4097.ns4o", organBytes(0, false, 4097), false },
        { "npno/good.npno", pianoBytes("Piano", 5), true },
        { "npno/empty.npno", {}, false },
        { "npno/not a piano.npno", Bytes(300, 'x'), false },
        { "fm/good.x7u", yamahaBytes({ { "Init", true } }), true },
        { "fm/only drums.x7l", yamahaBytes({ { "Kit", false }, { "Kit 2", false } }), false },
        { "fm/not a library.x8u", Bytes(600, 0), false },
    };
    for (const auto& c : cases)
        write(juce::String("Lib/") + c.file, c.bytes);
    folder("Lib/folder.npno"); // a folder with an instrument's extension is no file

    const auto lists = scan({ path("Lib") });
    std::set<juce::String> listed;
    for (const auto* list : { &lists.pianos, &lists.organs, &lists.pianoPresets, &lists.samples, &lists.synths,
                              &lists.fms })
        for (const auto& entry : *list)
            listed.insert(entry.path);
    // Counts the cases that should be listed, so the final check also catches entries for files
    // outside the table.
    std::size_t expected = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(listed.count(path(juce::String("Lib/") + c.file)), c.listed ? 1u : 0u);
        expected += c.listed ? 1 : 0;
    }
    EXPECT_EQ(listed.size(), expected) << "nothing else, the folder named like a piano included";
}

TEST_F(LibraryScanTest, ListsAreSortedByGroupThenName)
{
    // Category and name pairs, written in scrambled order. The two category-5 entries check that
    // "Grand 9" sorts before "Grand 10" within one group.
    const std::pair<int, const char*> pianos[] = {
        { 6, "U" }, { 5, "Grand 10" }, { 0, "O" }, { 16, "Ma" }, { 5, "Grand 9" }, { 15, "Mi" }, { 7, "H" },
        { 3, "ER" }, { 1, "EG" }, { 2, "E" }, { 14, "D" }, { 4, "C" },
    };
    int n = 0;
    for (const auto& [category, name] : pianos)
        write("Pianos/p" + juce::String(n++) + ".npno", pianoBytes(name, category));

    for (int model = 0; model < 6; ++model)
        write("Organs/o" + juce::String(model) + ".ns4o", organBytes(model));
    // Model 6 is skipped; model 7 gives the group "Piano".
    for (int model : { 0, 1, 2, 3, 4, 5, 7 })
        write("PianoPresets/p" + juce::String(model) + ".ns4n", pianoPresetBytes(model, 0));

    // Sample groups sort by byte order, so "Zebra" comes before "alpha".
    write("Samples/Zebra/z.nsmp3", sampleHeader(true));
    write("Samples/alpha/a.nsmp3", sampleHeader(true));

    const auto synth = synthBytes({ true, false, false }, { 0, 0, 0 });
    write("Synths/Zebra/z.ns4y", synth);
    write("Synths/alpha/a.ns4y", synth);
    // Synth groups "Pads" and "pads" sort as one group regardless of case. Names order within
    // them, numbers compared by value, so "C 9" comes before "C 10".
    write("Synths/Pads/B.ns4y", synth);
    write("Synths/Pads/C 10.ns4y", synth);
    write("Synths/pads/C 9.ns4y", synth);
    write("Synths/pads/a.ns4y", synth);

    // Yamaha libraries stay in the order the walk meets them: folders in list order, then names.
    const auto fm = yamahaBytes({ { "Init", true } });
    // FM2 comes before FM1 in the folder list, so its files come first; within FM2, a comes before
    // b, whatever the write order.
    write("FM2/b.x8l", fm);
    write("FM2/a.x8l", fm);
    write("FM1/a.x8l", fm);

    const auto lists = scan({ path("Pianos"), path("Organs"), path("PianoPresets"), path("Samples"), path("Synths"),
                              path("FM2"), path("FM1") });

    using Texts = std::vector<std::string>;
    EXPECT_EQ(groups(lists.pianos), (Texts { "Clav", "Digital", "Electric", "Electric Grand", "Electric Reed",
                                             "Grand", "Grand", "Harpsichord", "Mallets", "Misc", "Other",
                                             "Upright" }));
    ASSERT_EQ(lists.pianos.size(), 12u);
    EXPECT_EQ(lists.pianos[5].name, "Grand 9");
    EXPECT_EQ(lists.pianos[6].name, "Grand 10");
    EXPECT_EQ(groups(lists.organs), (Texts { "B3", "B3 Bass", "Farfisa", "Pipe", "Pipe", "Vox" }));
    EXPECT_EQ(groups(lists.pianoPresets),
              (Texts { "Clav", "Digital", "Electric", "Grand", "Misc", "Piano", "Upright" }));
    EXPECT_EQ(groups(lists.samples), (Texts { "Zebra", "alpha" })) << "byte order: capitals first";
    EXPECT_EQ(names(lists.synths), (Texts { "a", "a", "B", "C 9", "C 10", "z" }));
    EXPECT_EQ(groups(lists.synths), (Texts { "alpha", "pads", "Pads", "pads", "Pads", "Zebra" }));

    std::vector<juce::String> fmPaths;
    for (const auto& entry : lists.fms)
        fmPaths.push_back(entry.path);
    EXPECT_EQ(fmPaths, (std::vector<juce::String> { path("FM2/a.x8l"), path("FM2/b.x8l"), path("FM1/a.x8l") }));
}

TEST_F(LibraryScanTest, LinksAreFollowedWithoutCyclesAndSpecialFilesAreNeverOpened)
{
    write("Lib/Real/Grand.npno", pianoBytes("Grand", 5));
    write("Outside/Upright.npno", pianoBytes("Upright", 6));
    const auto lib = root.getChildFile("Lib");
    // Sets up the links: "A link to Real" points to Real; Real/loop points back to Lib and forms a
    // cycle; Lib/Outside points to the Outside folder; Linked.npno points to a piano outside Lib;
    // two links point to device files; pipe.npno is a FIFO; dangling.npno points to nothing.
    ASSERT_TRUE(lib.getChildFile("Real").createSymbolicLink(lib.getChildFile("A link to Real"), true));
    ASSERT_TRUE(lib.createSymbolicLink(lib.getChildFile("Real/loop"), true));
    ASSERT_TRUE(root.getChildFile("Outside").createSymbolicLink(lib.getChildFile("Outside"), true));
    ASSERT_TRUE(root.getChildFile("Outside/Upright.npno").createSymbolicLink(lib.getChildFile("Linked.npno"), true));
    ASSERT_TRUE(juce::File("/dev/zero").createSymbolicLink(lib.getChildFile("zero.ns4o"), true));
    ASSERT_TRUE(juce::File("/dev/null").createSymbolicLink(lib.getChildFile("null.npno"), true));
    // Opening a FIFO for reading would block until a writer appears, so the scan must leave it
    // unopened for this test to finish.
    ASSERT_EQ(::mkfifo(lib.getChildFile("pipe.npno").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE(juce::File("/nowhere").createSymbolicLink(lib.getChildFile("dangling.npno"), true));

    // Each folder on disk is walked once per library folder, under its own path where the
    // library folder holds it; a folder reached from two library folders is listed twice.
    const auto lists = scan({ path("Lib"), path("Outside") });
    std::multiset<juce::String> paths;
    for (const auto& entry : lists.pianos)
        paths.insert(entry.path);
    // Grand is listed once: neither "A link to Real" nor the loop adds it again. Upright is listed
    // once under each library folder.
    EXPECT_EQ(paths, (std::multiset<juce::String> { path("Lib/Real/Grand.npno"), path("Lib/Linked.npno"),
                                                    path("Lib/Outside/Upright.npno"), path("Outside/Upright.npno") }));
    // zero.ns4o links to a device file and must not be read as an organ preset.
    EXPECT_TRUE(lists.organs.empty());
}

TEST_F(LibraryScanTest, DeepFoldersEndAtTheDepthLimit)
{
    juce::String relative = "Deep";
    // Writes one piano at each of 34 nested levels below Deep.
    for (int level = 1; level <= 34; ++level)
    {
        relative += "/" + juce::String(level);
        write(relative + "/p.npno", pianoBytes("Level " + std::to_string(level), 5));
    }
    const auto lists = scan({ path("Deep") });
    // Levels 1 to 32 are listed, and the two deepest are not.
    ASSERT_EQ(lists.pianos.size(), 32u);
    // All entries share group "Grand", and names compare numbers by value, so "Level 32" sorts
    // last.
    EXPECT_EQ(lists.pianos.back().name, "Level 32");
}

TEST_F(LibraryScanTest, AStoppedScanLeavesTheListsOfTheLastCompletedOne)
{
    write("Small/Grand.npno", pianoBytes("Grand", 5));
    const auto piano = pianoBytes("Many", 5);
    // Two thousand files make the second scan long enough to still be running when it is stopped.
    for (int i = 0; i < 2000; ++i)
        write("Big/p" + juce::String(i) + ".npno", piano);

    PianoLibrary library;
    ASSERT_TRUE(library.writeSetting("folders", path("Small")));
    library.restartScan();
    ASSERT_TRUE(waitForScans(library, 1));
    ASSERT_EQ(library.entries().size(), 1u);

    ASSERT_TRUE(library.writeSetting("folders", path("Big")));
    library.restartScan();
    // Stopping right after the restart must end the thread before the call returns.
    library.stopScan();
    EXPECT_FALSE(library.isThreadRunning());
    // The stopped scan does not count as completed, and the lists stay those of the Small scan.
    EXPECT_EQ(library.completedScans(), 1) << "no change message either";
    ASSERT_EQ(library.entries().size(), 1u);
    EXPECT_EQ(library.entries()[0].path, path("Small/Grand.npno"));

    // A restart during a scan ends with the lists of one whole new scan.
    library.restartScan();
    // The second restart interrupts the first. Exactly one more completion follows, and it holds
    // the full Big folder.
    library.restartScan();
    ASSERT_TRUE(waitForScans(library, 2));
    EXPECT_EQ(library.completedScans(), 2);
    EXPECT_EQ(library.entries().size(), 2000u);
}

TEST_F(LibraryScanTest, AnEmptyFolderListEmptiesEveryList)
{
    write("Lib/Grand.npno", pianoBytes("Grand", 5));
    write("Lib/a.svm", svmBytes());
    PianoLibrary library;
    ASSERT_TRUE(library.writeSetting("folders", path("Lib")));
    library.restartScan();
    ASSERT_TRUE(waitForScans(library, 1));
    ASSERT_EQ(library.entries().size(), 1u);
    ASSERT_EQ(library.sampleEntries().size(), 1u);

    // An empty setting means no folders, so the next completed scan must clear every list.
    ASSERT_TRUE(library.writeSetting("folders", ""));
    library.restartScan();
    ASSERT_TRUE(waitForScans(library, 2));
    const auto lists = listsOf(library);
    for (const auto* list : { &lists.pianos, &lists.organs, &lists.pianoPresets, &lists.samples, &lists.synths,
                              &lists.fms })
        EXPECT_TRUE(list->empty());
}
} // namespace
