/*
 * Tests the library menu and the arrow stepping. buildLibraryMenu turns the folder list into a
 * menu, and the menu's handler decodes item ids against a copy of that list. carryOut,
 * openChosenFile, removeLibraryFolder and autosamplerSaved then act on the processor and its
 * PianoLibrary. The stepping tests check stepTarget on plain lists, and stepChoice on a processor
 * whose folders are written to disk and scanned with addAndScan before any step is asked for. Some
 * loads run in the background, so the tests that press repeatedly wait for pianoLoading and
 * sampleLoading to clear and call timerCallback between presses.
 */
#include "editor/LibraryMenu.h"
#include "formats/svm/SvmLibrary.h"
#include "sampling/RevealFolder.h"
#include "tests/editor/MenuTestSupport.h"
#include "tests/fixtures/NsmpWriter.h"
#include "tests/fixtures/YsfcWriter.h"
#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/plugin/PresetTestSupport.h"
#include "tests/plugin/Printers.h"

#include <gtest/gtest.h>

namespace
{
using namespace sv::test;
using namespace sv::menus;
using Action = LibraryChoice::Action;

// With an empty list the menu shows one disabled placeholder instead of folder lines and leaves
// out the removal submenu entirely; id 3 does not appear, so the fixed items run 1, 2, 4, 5.
TEST(LibraryMenu, WithoutFoldersItSaysSoAndHasNoRemoval)
{
    EXPECT_EQ(dump(buildLibraryMenu({}).menu), utf8("# Carpetas de pianos\n"
                                                    "-1 Ninguna todavía (off)\n"
                                                    "---\n"
                                                    "1 Añadir carpeta…\n"
                                                    "2 Volver a buscar\n"
                                                    "---\n"
                                                    "4 Muestrear un instrumento externo\n"
                                                    "---\n"
                                                    "5 Acerca de Sonvara Orvel (créditos y licencias)…\n")
                                                   .toStdString());
}

TEST(LibraryMenu, ListsEachFolderToRevealAndToRemoveAndDecodesAgainstItsCopy)
{
    // The duplicate is not merged: each line of the list gets its own pair of ids, reveal at 100
    // plus its index and removal at 200 plus its index, so the two copies of /home/u/Pianos become
    // 100/102 and 200/202. A reveal label is the last path component, found even past a trailing
    // slash (Samples), followed by the full path.
    const juce::StringArray folders { "/home/u/Pianos", "/media/Nord/Samples/", "/home/u/Pianos" };
    const auto built = buildLibraryMenu(folders);
    EXPECT_EQ(dump(built.menu), utf8("# Carpetas de pianos\n"
                                     "100 Pianos   (/home/u/Pianos)\n"
                                     "101 Samples   (/media/Nord/Samples/)\n"
                                     "102 Pianos   (/home/u/Pianos)\n"
                                     "---\n"
                                     "1 Añadir carpeta…\n"
                                     "> Quitar carpeta\n"
                                     "  200 /home/u/Pianos\n"
                                     "  201 /media/Nord/Samples/\n"
                                     "  202 /home/u/Pianos\n"
                                     "2 Volver a buscar\n"
                                     "---\n"
                                     "4 Muestrear un instrumento externo\n"
                                     "---\n"
                                     "5 Acerca de Sonvara Orvel (créditos y licencias)…\n")
                                    .toStdString());

    struct Case
    {
        int id;
        LibraryChoice expected;
    };
    // Every id outside the ranges the built menu used decodes to a default LibraryChoice: 0 and
    // -1, the unused 3, 99 just under the reveal range, 103 and 203 one past the three folders,
    // 199 and the largest int.
    const Case cases[] = {
        { 0, {} },
        { -1, {} },
        { 1, { Action::addFolder, {} } },
        { 2, { Action::rescan, {} } },
        { 3, {} },
        { 4, { Action::autosampler, {} } },
        { 5, { Action::about, {} } },
        { 99, {} },
        { 100, { Action::reveal, "/home/u/Pianos" } },
        { 101, { Action::reveal, "/media/Nord/Samples/" } },
        { 103, {} }, // past the copy: a folder another instance added since is not guessed at
        { 199, {} },
        { 200, { Action::removeFolder, "/home/u/Pianos" } },
        { 202, { Action::removeFolder, "/home/u/Pianos" } },
        { 203, {} },
        { std::numeric_limits<int>::max(), {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(built.handler.decode(c.id), c.expected);
    }
}

TEST(LibraryMenu, FoldersBeyondTheRevealRangeEndInADisabledLine)
{
    // 150 folders overflow the reveal range, which holds 100 ids (100 to 199); folder 99 takes id
    // 199 and the rest are summed up by one disabled ellipsis line, while the removal submenu
    // still lists all 150 at 200 to 349.
    juce::StringArray folders;
    for (int i = 0; i < 150; ++i)
        folders.add("/f/" + juce::String(i));
    const auto built = buildLibraryMenu(folders);
    const auto ids = enabledIds(built.menu);
    EXPECT_TRUE(idsAreUnique(ids));
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](int id) { return id >= 100 && id < 200; }), 100);
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](int id) { return id >= 200; }), 150);
    EXPECT_NE(dump(built.menu).find(utf8("199 99   (/f/99)\n-1 … (off)\n---\n").toStdString()), std::string::npos)
        << dump(built.menu);
    // Removal ids are not capped at 100 here: 349 is 200 plus index 149, the last folder.
    EXPECT_EQ(built.handler.decode(349), (LibraryChoice { Action::removeFolder, "/f/149" }));
}

TEST(Stepping, StepTargetWrapsAndFallsBackToAnEnd)
{
    // stepTarget answers an index into the list, or -1 when the list is empty. Paths compare
    // without regard to letter case; when the current path is not found, +1 lands on index 0 and
    // -1 on the last index.
    const std::vector<Entry> three { entry("/l/a", "a"), entry("/l/b", "b"), entry("/l/c", "c") };
    // doubled lists /l/a twice under different case; for Entry lists the last match is the
    // position stepped from, so from /l/a it is index 2, +1 wraps to 0 and -1 gives 1.
    const std::vector<Entry> doubled { entry("/l/a", "a"), entry("/l/b", "b"), entry("/L/A", "a again") };
    const std::vector<Entry> one { entry("/l/a", "a") };
    struct Case
    {
        const char* name;
        const std::vector<Entry>* list;
        const char* current;
        int direction;
        int expected;
    };
    const std::vector<Entry> none;
    const Case cases[] = {
        { "next", &three, "/l/a", +1, 1 },
        { "previous", &three, "/l/b", -1, 0 },
        { "last wraps to first", &three, "/l/c", +1, 0 },
        { "first wraps to last", &three, "/l/a", -1, 2 },
        { "letter case ignored", &three, "/L/B", +1, 2 },
        { "not listed, next: first", &three, "/elsewhere/x", +1, 0 },
        { "not listed, previous: last", &three, "/elsewhere/x", -1, 2 },
        { "nothing current, next: first", &three, "", +1, 0 },
        { "nothing current, previous: last", &three, "", -1, 2 },
        { "several matches: the last one counts", &doubled, "/l/a", +1, 0 },
        { "several matches, previous", &doubled, "/l/a", -1, 1 },
        { "one entry, next", &one, "/l/a", +1, 0 },
        { "one entry, previous", &one, "/l/a", -1, 0 },
        { "one entry, not listed", &one, "/x", -1, 0 },
        { "empty", &none, "/l/a", +1, -1 },
        { "empty, previous", &none, "", -1, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stepTarget(*c.list, utf8(c.current), c.direction), c.expected);
    }

    struct FmCase
    {
        // The int overload looks the current value up in the list of playable numbers and answers
        // a position in it: from 3 in {0, 3, 7} (position 1) +1 gives 2, from 7 it wraps to 0, and
        // 5, not in the list, goes to the first or last position as with entries. Unlike the Entry
        // overload the first match counts, so 2 in {2, 2, 9} steps from position 0 to 1.
        std::vector<int> playable;
        int current, direction, expected;
    };
    const FmCase fmCases[] = {
        { { 0, 3, 7 }, 3, +1, 2 }, { { 0, 3, 7 }, 7, +1, 0 }, { { 0, 3, 7 }, 0, -1, 2 },
        { { 0, 3, 7 }, 5, +1, 0 }, { { 0, 3, 7 }, 5, -1, 2 }, { { 4 }, 4, +1, 0 },
        { {}, -1, +1, -1 },        { { 2, 2, 9 }, 2, +1, 1 }, // the first match counts
    };
    for (const auto& c : fmCases)
    {
        SCOPED_TRACE(testing::PrintToString(c.playable) + " from " + std::to_string(c.current));
        EXPECT_EQ(stepTarget(c.playable, c.current, c.direction), c.expected);
    }
}

TEST(LibraryMenu, OpenFilePatternListsEveryExtensionInBothCases)
{
    juce::StringArray patterns;
    // The pattern is a semicolon-separated list; 22 is exactly the 11 extensions below in lower
    // and upper case, so no other pattern may be in it.
    patterns.addTokens(openFilePattern(), ";", "");
    EXPECT_EQ(patterns.size(), 22);
    for (const char* extension : { "npno", "ns4o", "ns4n", "ns4y", "nsmp3", "nsmp4", "svm", "x7l", "x7u", "x8l", "x8u" })
    {
        EXPECT_TRUE(patterns.contains("*." + juce::String(extension))) << extension;
        EXPECT_TRUE(patterns.contains("*." + juce::String(extension).toUpperCase())) << extension;
    }
}

using LibraryActions = PresetLoadingTest;

TEST_F(LibraryActions, RemovingAFolderDropsEveryLineOfItAndKeepsOthersNewFolders)
{
    auto& library = processor->library;
    // Four lines go straight into the stored setting: /x/a, the same with a trailing slash, /x/b,
    // and /x/A that differs only in case.
    ASSERT_TRUE(library.writeSetting("folders", "/x/a\n/x/b\n/x/a/\n/x/A"));
    // The menu keeps its own copy of these four lines, and decode answers from that copy later.
    const auto built = buildLibraryMenu(library.folders());

    // Another instance adds a folder while this menu is open.
    PianoLibrary other;
    // A second PianoLibrary writes the same stored list, so /x/new appears there though not in the
    // menu's copy; its scan is stopped before the test goes on.
    ASSERT_TRUE(other.addFolder(juce::File("/x/new")));
    other.stopScan();

    const auto choice = built.handler.decode(200);
    ASSERT_EQ(choice, (LibraryChoice { Action::removeFolder, "/x/a" }));
    // Removal drops both /x/a and /x/a/, treating a trailing slash as the same folder, but keeps
    // /x/A, so this comparison minds letter case. It works on the current stored list, so /x/new
    // survives.
    removeLibraryFolder(library, choice.folder);
    EXPECT_EQ(library.folders(), (juce::StringArray { "/x/b", "/x/A", "/x/new" }));

    // Already removed elsewhere: the rest stays as it is.
    removeLibraryFolder(library, built.handler.decode(202).folder);
    // Id 202 decodes to /x/a/, which the first removal already took out, so the list is left
    // unchanged.
    EXPECT_EQ(library.folders(), (juce::StringArray { "/x/b", "/x/A", "/x/new" }));
    library.stopScan();
}

TEST_F(LibraryActions, OpeningAChosenFileAddsItsFolderAndLoadsItInItsSection)
{
    auto& p = *processor;
    // Neither a missing file nor a directory opens: both answer no section and leave pendingPanel
    // at -1.
    EXPECT_FALSE(openChosenFile(p, root.getChildFile("missing.ns4o")).has_value());
    EXPECT_FALSE(openChosenFile(p, root).has_value()) << "a folder is no file";
    EXPECT_EQ(p.pendingPanel.load(), -1);

    PresetBits preset("ns4o", 130);
    preset.set(394, 1, 1).set(545, 3, 2); // layer A on, Farfisa
    // The upper-case extension .NS4O must still be recognised as an organ preset; the folder name
    // carries a non-ASCII letter.
    const auto organ = folder("Órganos").getChildFile("Farfisa.NS4O");
    ASSERT_TRUE(writeBytes(organ, preset.bytes));
    // A successful open answers the section, 1 for organ presets, sets pendingPanel to the same
    // value, records the path as the organ preset and adds the file's parent directory to the
    // library folders.
    const auto panel = openChosenFile(p, organ);
    ASSERT_TRUE(panel.has_value());
    EXPECT_EQ(*panel, 1);
    // exchange(-1) reads pendingPanel and resets it in one step.
    EXPECT_EQ(p.pendingPanel.exchange(-1), 1);
    EXPECT_EQ(p.snapshot().organPresetPath, organ.getFullPathName());
    EXPECT_TRUE(p.library.folders().contains(organ.getParentDirectory().getFullPathName()));
}

TEST_F(LibraryActions, AutosamplerLibrariesAreListedAndLoadedEvenInAWatchedFolder)
{
    auto& p = *processor;
    const auto samples = folder("Muestras");
    // The folder is added and scanned first, so the library file written into it afterwards lands
    // in a folder already in the list.
    addAndScan(samples);
    const auto written = samples.getChildFile("Strings.svm");
    sv::svm::Stroke stroke;
    stroke.audio.setSize(1, 256);
    for (int i = 0; i < 256; ++i)
        stroke.audio.setSample(0, i, 0.5f * std::sin(0.1f * static_cast<float>(i)));
    juce::String error;
    ASSERT_TRUE(sv::svm::write(written, "Strings", "prueba", 48000.0, { stroke }, error)) << error;

    // The count is taken before the call so the wait below can tell that a new scan finished, not
    // an earlier one.
    const int scans = p.library.completedScans();
    // autosamplerSaved must not add a second folder line for a watched folder, must ask for the
    // samples section (2) and must lead to a scan that lists the new file.
    autosamplerSaved(p, written);
    EXPECT_EQ(p.library.folders(), juce::StringArray(samples.getFullPathName())) << "no second line for it";
    EXPECT_EQ(p.pendingPanel.exchange(-1), 2);
    ASSERT_TRUE(waitForScans(p.library, scans + 1));
    const auto listed = p.library.sampleEntries();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, written.getFullPathName());
    // A sample load may still be running; the test waits for sampleLoading to clear before it
    // ends.
    waitUntil([&] { return ! p.sampleLoading.load(); });
}

TEST_F(LibraryActions, ArrowsStepThroughTheSectionListOrAskForItsMenu)
{
    auto& p = *processor;
    // Sections 0 to 4 with an empty library all answer Action::none.
    for (int panel = 0; panel <= 4; ++panel)
        EXPECT_EQ(stepChoice(p, panel, +1).action, MenuChoice::Action::none) << "empty section " << panel;

    PresetBits organBits("ns4o", 130);
    organBits.set(394, 1, 1);
    const auto organs = folder("Organos");
    for (const char* name : { "A.ns4o", "B.ns4o", "C.ns4o" })
        ASSERT_TRUE(writeBytes(organs.getChildFile(name), organBits.bytes));
    const auto presets = folder("Presets");
    for (const char* name : { "Uno.ns4n", "Dos.ns4n" })
        ASSERT_TRUE(writeBytes(presets.getChildFile(name), pianoPresetBytes({ true, 17138523u })));
    addAndScan(organs);
    addAndScan(presets);
    ASSERT_EQ(p.library.organEntries().size(), 3u);
    const auto presetList = p.library.pianoPresetEntries();
    ASSERT_EQ(presetList.size(), 2u);

    // With nothing loaded in the organ section, +1 takes the first entry and -1 the last; after
    // loadOrganPreset(C) the steps wrap from C: +1 to A, -1 to B.
    EXPECT_EQ(stepChoice(p, 1, +1).file, organs.getChildFile("A.ns4o"));
    EXPECT_EQ(stepChoice(p, 1, -1).file, organs.getChildFile("C.ns4o"));
    ASSERT_TRUE(p.loadOrganPreset(organs.getChildFile("C.ns4o")));
    // Non-FM choices carry -1 as their performance.
    EXPECT_EQ(stepChoice(p, 1, +1), (MenuChoice { MenuChoice::Action::loadOrganPreset, organs.getChildFile("A.ns4o"), -1 }));
    EXPECT_EQ(stepChoice(p, 1, -1).file, organs.getChildFile("B.ns4o"));

    // A piano preset that is current but not listed: the first preset whichever the direction.
    // Without pianos and without a current preset, the arrows ask for the library menu.
    EXPECT_EQ(stepChoice(p, 0, +1).action, MenuChoice::Action::none);
    // The current preset path is not in the scanned list, so both directions answer the first
    // listed preset; stepTarget on entries differs, since there -1 from an unlisted path takes the
    // last.
    p.pianoPresetPath = "/elsewhere/Otro.ns4n";
    for (const int direction : { -1, +1 })
        EXPECT_EQ(stepChoice(p, 0, direction),
                  (MenuChoice { MenuChoice::Action::loadPianoPreset, juce::File(presetList[0].path), -1 }));
    // The upper-cased path still matches entry 0, so -1 wraps to entry 1.
    p.pianoPresetPath = presetList[0].path.toUpperCase();
    EXPECT_EQ(stepChoice(p, 0, -1).file, juce::File(presetList[1].path));
}
} // namespace

namespace
{
TEST_F(LibraryActions, ChoicesWithoutTheEditorRevealRescanAndRemove)
{
    auto& p = *processor;
    // The folder name holds shell metacharacters; the test checks that the path reaches the reveal
    // hook unchanged and that no file named pwned appears under root.
    const auto odd = folder("$(touch pwned) 'x'; `y`");
    std::vector<juce::File> revealed;
    // The hook takes the place of the real reveal, so the test only records what would be shown;
    // it is reset to an empty function before any assertion can return early.
    sv::setRevealFolderHook([&](const juce::File& shown) { revealed.push_back(shown); });
    EXPECT_TRUE(carryOut(p, { Action::reveal, odd.getFullPathName() }));
    // A relative path is still reported as handled, but it makes no hook call, which is why
    // exactly one folder is recorded.
    EXPECT_TRUE(carryOut(p, { Action::reveal, "relative/folder" })) << "names no folder: nothing shown";
    sv::setRevealFolderHook({});
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0].getFullPathName(), odd.getFullPathName()) << "the path goes on as it is, to no shell";
    EXPECT_FALSE(root.getChildFile("pwned").exists());

    const int scans = p.library.completedScans();
    EXPECT_TRUE(carryOut(p, { Action::rescan, {} }));
    EXPECT_TRUE(waitForScans(p.library, scans + 1));

    // odd must be in the library before it can be removed; it is the only folder, so the list ends
    // empty.
    addAndScan(odd);
    EXPECT_TRUE(carryOut(p, { Action::removeFolder, odd.getFullPathName() }));
    EXPECT_TRUE(p.library.folders().isEmpty());

    // These three choices answer false: carryOut does not handle them without the editor.
    for (const auto action : { Action::none, Action::addFolder, Action::autosampler })
        EXPECT_FALSE(carryOut(p, { action, {} }));
}

TEST_F(LibraryActions, ARescanAskedForDuringAScanListsWhatWasAddedMeanwhile)
{
    auto& p = *processor;
    const auto presets = folder("Muchos");
    // 300 filler files make a scan long enough that the second requestScan arrives while it runs.
    addFiller(presets, 300);
    addAndScan(presets);

    PresetBits organ("ns4o", 130);
    organ.set(394, 1, 1);
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        const int scans = p.library.completedScans();
        p.library.requestScan(); // a scan of 300 files starts
        const auto added = presets.getChildFile("Nuevo " + juce::String(round) + ".ns4o");
        ASSERT_TRUE(writeBytes(added, organ.bytes));
        p.library.requestScan(); // returns at once; the running scan starts over, or a new one runs
        // At least one more completed scan must include the file written after the first request,
        // whether the running scan restarted or a second one ran.
        ASSERT_TRUE(waitForScans(p.library, scans + 1));
        const auto organs = p.library.organEntries();
        EXPECT_TRUE(std::any_of(organs.begin(), organs.end(),
                                [&](const Entry& e) { return e.path == added.getFullPathName(); }));
    }
}
} // namespace

namespace
{
constexpr uint32_t kGrandImperialXl = 1683224070u; // "Grand Imperial XL"

/** One section's list for the arrows: a folder of three loadable files. */
struct SteppedSection
{
    // Used both as the trace label and as the name of the section's folder.
    const char* what;
    // Index into chosenEntries and the panel passed to stepChoice.
    int panel;
    // The action every step in this section must answer.
    MenuChoice::Action load;
    const char* extension;
    // Writes one loadable file of this section's kind; false if writing failed.
    std::function<bool(const juce::File&)> writeGood;
    /** Makes the section hold nothing, as before anything was loaded in it. */
    std::function<void(OrvelProcessor&)> holdNothing;
};

TEST_F(LibraryActions, ArrowsStepOverAnEntryThatFailsToLoad)
{
    auto& p = *processor;
    // Waits for background piano and sample loads to finish, then calls timerCallback by hand so
    // the processor has done that work before the next press.
    const auto finishLoads = [&] {
        ASSERT_TRUE(waitUntil([&] { return ! p.pianoLoading.load() && ! p.sampleLoading.load(); }));
        p.timerCallback();
    };
    const auto clear = [](juce::String& path) { path.clear(); };
    PresetBits organ("ns4o", 130);
    organ.set(394, 1, 1);
    SynthPresetBits synth;
    synth.set("on", 0, 1).set("source", 0, 1);

    // Pianos first: the piano presets name them.
    const SteppedSection sections[] = {
        { "pianos", 0, MenuChoice::Action::loadPiano, "npno",
          [](const juce::File& f) { return writePianoFile(f, "Grand Imperial XL", 540); },
          [&](OrvelProcessor& q) { const juce::ScopedLock lock(q.statusLock); clear(q.pianoPath); clear(q.pianoPresetPath); } },
        { "piano presets", 0, MenuChoice::Action::loadPianoPreset, "ns4n",
          [](const juce::File& f) { return writeBytes(f, pianoPresetBytes({ true, kGrandImperialXl })); }, {} },
        { "samples", 2, MenuChoice::Action::loadSample, "nsmp4",
          [](const juce::File& f) { return writeNsmp(f.getFullPathName().toStdString(), sineNsmp("Seno")); },
          [&](OrvelProcessor& q) { const juce::ScopedLock lock(q.statusLock); clear(q.samplePath); } },
        { "organ presets", 1, MenuChoice::Action::loadOrganPreset, "ns4o",
          [&](const juce::File& f) { return writeBytes(f, organ.bytes); },
          [&](OrvelProcessor& q) { const juce::ScopedLock lock(q.statusLock); clear(q.organPresetPath); } },
        { "synth presets", 3, MenuChoice::Action::loadSynthPreset, "ns4y",
          [&](const juce::File& f) { return writeBytes(f, synth.bytes()); },
          [&](OrvelProcessor& q) { const juce::ScopedLock lock(q.statusLock); q.synthPresetFile = juce::File(); } },
    };
    // Written over one listed file at a time so that its load fails while it stays in the scanned
    // list; it is rewritten good at the end of each round.
    const Bytes broken(96, 0x5a);

    for (const auto& section : sections)
    {
        SCOPED_TRACE(section.what);
        const auto dir = folder(section.what);
        for (const char* name : { "Uno", "Dos", "Tres" })
            ASSERT_TRUE(section.writeGood(dir.getChildFile(name).withFileExtension(section.extension)));
        addAndScan(dir);
        std::vector<Entry> list;
        // Piano presets share panel 0 with pianos, so the action is tested first; entries outside
        // this section's folder are dropped because the folders of earlier sections stay in the
        // library.
        for (const auto& e : section.load == MenuChoice::Action::loadPianoPreset ? p.library.pianoPresetEntries()
                             : section.panel == 0                               ? p.library.entries()
                             : section.panel == 1                               ? p.library.organEntries()
                             : section.panel == 2                               ? p.library.sampleEntries()
                                                                                : p.library.synthEntries())
            if (juce::File(e.path).getParentDirectory() == dir)
                list.push_back(e);
        ASSERT_EQ(list.size(), 3u);
        // Maps a choice to its index in list, or -1 if the file is not listed, and checks the
        // action on the way.
        const auto positionOf = [&](const MenuChoice& choice) {
            EXPECT_EQ(choice.action, section.load);
            for (size_t i = 0; i < list.size(); ++i)
                if (choice.file == juce::File(list[i].path))
                    return static_cast<int>(i);
            return -1;
        };
        // One arrow press as the editor's arrows make it; answers the position it asked for.
        const auto press = [&](int direction) {
            const auto choice = stepChoice(p, section.panel, direction);
            carryOut(p, choice);
            finishLoads();
            return positionOf(choice);
        };

        for (int bad = 0; bad < 3; ++bad)
        {
            const auto badFile = juce::File(list[static_cast<size_t>(bad)].path);
            ASSERT_TRUE(writeBytes(badFile, broken));
            for (const int direction : { +1, -1 })
            {
                SCOPED_TRACE(testing::Message() << "broken entry " << bad << ", direction " << direction);
                // wrap keeps indices in 0..2 for negative values too: wrap(-1) is 2 and wrap(3) is
                // 0.
                const auto wrap = [](int i) { return (i % 3 + 3) % 3; };

                // With nothing loaded (pianos: and no preset), the first press takes an end of
                // the list; a broken end does not hold the next presses there.
                if (section.holdNothing)
                {
                    // chosenEntries holds the menu's last choice per panel, so it is cleared along
                    // with the section's current path. Piano presets have no holdNothing, so this
                    // part runs only for the other four sections.
                    p.chosenEntries[static_cast<size_t>(section.panel)] = {};
                    section.holdNothing(p);
                    // For example, with bad 0 and direction +1 the first press takes index 0 and
                    // fails, and the second goes on to 1 rather than staying at 0.
                    const int end = direction > 0 ? 0 : 2;
                    EXPECT_EQ(press(direction), end);
                    EXPECT_EQ(press(direction), wrap(end + direction));
                }

                // From the entry before the broken one, chosen in the menu: the arrows reach the
                // broken entry, show why it failed and go on past it, round the list.
                const int start = wrap(bad - direction);
                // The start entry is chosen as the menu would choose it, so chosenEntries is set
                // before the presses.
                carryOut(p, MenuChoice { section.load, juce::File(list[static_cast<size_t>(start)].path), -1 });
                finishLoads();
                // With bad 1 and direction -1: start is 2, this press goes to 1 and fails, and the
                // next three give 0, 2, 1, so the failed entry is the position for the next step.
                EXPECT_EQ(press(direction), bad);
                // A failed load puts the file's name at the start of the status text.
                EXPECT_TRUE(status().startsWith(badFile.getFileName())) << status();
                for (int k = 1; k <= 3; ++k)
                    EXPECT_EQ(press(direction), wrap(bad + k * direction)) << "press " << k + 1;

                // A broken entry chosen in the menu is stepped from as well.
                carryOut(p, MenuChoice { section.load, badFile, -1 });
                finishLoads();
                // Stepping from a broken entry chosen directly in the menu goes to its neighbour.
                EXPECT_EQ(press(direction), wrap(bad + direction));
            }
            // Restored so the next round has exactly one broken entry.
            ASSERT_TRUE(section.writeGood(badFile));
        }
    }
}

TEST_F(LibraryActions, ArrowsStepFromTheCurrentFileOnceAnotherIsLoadedOtherwise)
{
    auto& p = *processor;
    PresetBits organ("ns4o", 130);
    organ.set(394, 1, 1);
    const auto dir = folder("Organos");
    for (const char* name : { "A.ns4o", "B.ns4o", "C.ns4o", "Roto.ns4o" })
        ASSERT_TRUE(writeBytes(dir.getChildFile(name), organ.bytes));
    addAndScan(dir);
    // Roto is corrupted only after the scan, so it stays listed as the fourth entry.
    ASSERT_TRUE(writeBytes(dir.getChildFile("Roto.ns4o"), Bytes(96, 0x5a))); // broken once listed
    const auto list = p.library.organEntries();
    ASSERT_EQ(list.size(), 4u);
    const auto at = [&](const char* name) { return dir.getChildFile(name); };

    // A broken preset chosen in the menu, then another one opened through "Abrir…" (or loaded
    // by a restore): the arrows go on from what is loaded now.
    carryOut(p, MenuChoice { MenuChoice::Action::loadOrganPreset, at("Roto.ns4o"), -1 });
    // The menu's choice of Roto stands as the position though it failed: -1 goes to C.
    EXPECT_EQ(stepChoice(p, 1, -1).file, at("C.ns4o"));
    // Loading A directly replaces that position: +1 now gives B.
    ASSERT_TRUE(p.loadOrganPreset(at("A.ns4o")));
    EXPECT_EQ(stepChoice(p, 1, +1).file, at("B.ns4o"));

    // "Abrir…" with a broken file forgets the menu's choice in its section only.
    carryOut(p, MenuChoice { MenuChoice::Action::loadOrganPreset, at("Roto.ns4o"), -1 });
    // The menu's choice is recorded even for a file that fails to load.
    EXPECT_FALSE(p.chosenEntries[1].path.isEmpty());
    // openChosenFile still answers a section for the broken file and clears the organ section's
    // menu choice, so stepping goes on from A, which remains loaded.
    ASSERT_TRUE(openChosenFile(p, at("Roto.ns4o")).has_value());
    EXPECT_EQ(stepChoice(p, 1, +1).file, at("B.ns4o")) << "from A, still loaded";
    // sectionOf maps extensions to sections regardless of case: ns4n 0, ns4o 1, nsmp3 2, ns4y 3,
    // x8u 4.
    EXPECT_EQ(sectionOf(at("Roto.ns4o")), 1);
    EXPECT_EQ(sectionOf(juce::File("/x/a.NSMP3")), 2);
    EXPECT_EQ(sectionOf(juce::File("/x/a.x8u")), 4);
    EXPECT_EQ(sectionOf(juce::File("/x/a.ns4y")), 3);
    EXPECT_EQ(sectionOf(juce::File("/x/a.ns4n")), 0);
}

TEST_F(LibraryActions, FmArrowsGoOnFromTheChosenPerformanceInsideTheOpenLibrary)
{
    auto& p = *processor;
    // One library file holding four performances, each built from the first FM part of
    // testFmPerformance.
    YsfcWriter writer;
    for (const char* name : { "Uno", "Dos", "Tres", "Cuatro" })
    {
        YsfcPerformance performance;
        performance.name = name;
        auto part = testFmPerformance().fmParts.front();
        performance.parts.push_back(YsfcPart::fmPart(part));
        writer.performances.push_back(performance);
    }
    const auto dir = folder("FM");
    const auto library = dir.getChildFile("Cuatro.X8L");
    const auto broken = dir.getChildFile("Roto.X8L");
    ASSERT_TRUE(writer.write(library.getFullPathName().toStdString()));
    ASSERT_TRUE(writeBytes(broken, Bytes(96, 0x5a)));

    // Every FM step must stay in the library file; the helper answers the performance index within
    // it.
    const auto fmStep = [&](int direction) {
        const auto choice = stepChoice(p, 4, direction);
        EXPECT_EQ(choice.file, library);
        return choice.performance;
    };
    // Choosing performance 2 in the menu: +1 gives 3 and -1 gives 1.
    carryOut(p, MenuChoice { MenuChoice::Action::loadFmPerformance, library, 2 });
    ASSERT_EQ(p.fmChoice().index, 2);
    EXPECT_EQ(fmStep(+1), 3);
    EXPECT_EQ(fmStep(-1), 1);

    // A performance of a library that does not open: the arrows stay in the open library and go
    // on from what it plays.
    carryOut(p, MenuChoice { MenuChoice::Action::loadFmPerformance, broken, 0 });
    // A library that does not open leaves a status naming it and keeps the FM choice at
    // performance 2 of Cuatro.X8L.
    EXPECT_TRUE(status().startsWith("Roto.X8L")) << status();
    EXPECT_EQ(p.fmChoice().index, 2);
    EXPECT_EQ(fmStep(+1), 3);
    EXPECT_EQ(fmStep(-1), 1);

    // Stepping round the end of the list.
    carryOut(p, stepChoice(p, 4, +1));
    carryOut(p, stepChoice(p, 4, +1));
    EXPECT_EQ(p.fmChoice().index, 0);
    EXPECT_EQ(fmStep(-1), 3);
}
} // namespace

