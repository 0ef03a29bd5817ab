/*
 * Tests the section menu builders, which turn scanned library entries and a CurrentSounds snapshot
 * into a popup menu, a fallback and a SectionMenuHandler. Each item id encodes a list position, a
 * preset range or an export, and the handler decodes ids against the lists it kept when the menu
 * was built. Ticks compare paths ignoring letter case. Exports appear only for sounds that are
 * loaded and, for files, still exist. The last test checks that carryOut routes each export action
 * to the matching starter in the shared exportStarters, with the processor's current files and
 * settings.
 */
#include "editor/SectionMenus.h"
#include "tests/editor/MenuTestSupport.h"

#include <gtest/gtest.h>
#include "tests/plugin/TestHome.h"

namespace
{
using namespace sv::test;
using namespace sv::menus;
using Action = MenuChoice::Action;

/** A temporary folder with real files for the menus' existence checks. */
class SectionMenus : public ::testing::Test
{
protected:
    // Each test gets a fresh folder that does not exist yet, created here and removed recursively
    // in TearDown.
    void SetUp() override
    {
        root = testTemporaryFolder().getNonexistentChildFile("sv-menus", "");
        ASSERT_TRUE(root.createDirectory());
    }
    void TearDown() override { root.deleteRecursively(); }

    // Creates a one-character file at the relative path, making its parent folders first, and
    // returns the absolute path, so that existence checks in the builders pass.
    juce::String file(const juce::String& relativePath)
    {
        const auto f = root.getChildFile(relativePath);
        EXPECT_TRUE(f.getParentDirectory().createDirectory());
        EXPECT_TRUE(f.replaceWithText("x"));
        return f.getFullPathName();
    }

    juce::File root;
};

// Builds a library that holds only a path and one default performance per name, in the given
// order.
std::shared_ptr<const sv::ysfc::Library> yamahaLibrary(const juce::String& path,
                                                       std::initializer_list<const char*> names)
{
    auto library = std::make_shared<sv::ysfc::Library>();
    library->path = path.toStdString();
    for (const char* name : names)
    {
        sv::ysfc::Performance performance;
        performance.name = name;
        library->performances.push_back(performance);
    }
    return library;
}

TEST_F(SectionMenus, PianoMenuListsTheExportThePresetsAndThePianosByCategory)
{
    CurrentSounds now;
    now.snapshot.pianoPath = file("Pianos/Grand.npno");
    now.snapshot.pianoPresetPath = "/p/SOFT.ns4n"; // ticks compare paths ignoring case
    // The loaded piano's path is uppercased in the list and still gets the tick. Pianos are
    // numbered from 1 in list order, presets from 10000, and the export sits at 200000. Sizes
    // print in millions of bytes, so 3000000 shows as 3.0 MB.
    std::vector<Entry> pianos { entry(now.snapshot.pianoPath.toUpperCase().toRawUTF8(), "Grand", "Grand", "Lrg", 3000000),
                                entry("/p/Upright.npno", "Upright", "Upright", "", 0),
                                entry("/p/Upright2.npno", "Upright 2", "Upright", "", 5000000) };
    // Inside the preset submenu, presets are grouped by their third field, and an empty group
    // lists first with no header. The fourth field follows the name and is blank for Soft. The
    // current path SOFT.ns4n ticks soft.ns4n.
    std::vector<Entry> presets { entry("/p/a.ns4n", "Bright", "", "Grand Lrg"),
                                 entry("/p/soft.ns4n", "Soft", "Grand", ""),
                                 entry("/p/b.ns4n", "Dark", "Upright", "Upright") };
    const auto built = buildPianoMenu(pianos, presets, now);
    EXPECT_EQ(built.fallback, SectionMenu::Fallback::none);
    EXPECT_EQ(built.maxColumns, 3);
    EXPECT_EQ(dump(built.menu), utf8("200000 Exportar este piano a Sonvara Pro (.psnd)…\n"
                                     "---\n"
                                     "> Presets de piano (3)\n"
                                     "  10000 Bright  ·  Grand Lrg\n"
                                     "  # Grand\n"
                                     "  10001 Soft  ·   [x]\n"
                                     "  # Upright\n"
                                     "  10002 Dark  ·  Upright\n"
                                     "---\n"
                                     "# Grand\n"
                                     "1 Grand (Lrg)  ·  3.0 MB [x]\n"
                                     "# Upright\n"
                                     "2 Upright  ·  0.0 MB\n"
                                     "3 Upright 2  ·  5.0 MB\n")
                                   .toStdString());
}

TEST_F(SectionMenus, PianoMenuWithoutListsOpensTheLibraryMenuAndWithPresetsOnlyHoldsThem)
{
    CurrentSounds now;
    // With no pianos, no presets and no piano loaded, the builder returns the library-menu
    // fallback instead of a menu.
    EXPECT_EQ(buildPianoMenu({}, {}, now).fallback, SectionMenu::Fallback::libraryMenu);

    now.snapshot.pianoPath = "/no/such/piano.npno"; // no export for a file that is gone
    // With presets only, the preset submenu and a separator make up the whole menu. The export
    // line is left out because the piano file does not exist.
    const auto built = buildPianoMenu({}, { entry("/p/a.ns4n", "Bright", "Grand", "Grand") }, now);
    EXPECT_EQ(built.fallback, SectionMenu::Fallback::none);
    EXPECT_EQ(dump(built.menu), utf8("> Presets de piano (1)\n"
                                     "  # Grand\n"
                                     "  10000 Bright  ·  Grand\n"
                                     "---\n")
                                    .toStdString());
}

TEST_F(SectionMenus, OrganMenuAlwaysOffersTheExportAndSaysWhenThereAreNoPresets)
{
    CurrentSounds now;
    now.snapshot.organPresetPath = "/o/JAZZ.ns4o";
    // The organ export is offered even with no organ file, and an empty preset list becomes a
    // single disabled line with id -1.
    EXPECT_EQ(dump(buildOrganMenu({}, now).menu),
              utf8("100000 Exportar este órgano a Sonvara Pro (.psnd)…\n"
                   "---\n"
                   "-1 No hay presets de órgano (.ns4o): añade su carpeta en Biblioteca (off)\n")
                  .toStdString());

    // Loose has no group, so it stands above the group headers. Ids follow list order across the
    // groups, 1 to 4, and JAZZ.ns4o ticks jazz.ns4o.
    const auto built = buildOrganMenu({ entry("/o/loose.ns4o", "Loose"), entry("/o/jazz.ns4o", "Jazz", "B3"),
                                        entry("/o/rock.ns4o", "Rock", "B3"), entry("/o/vox.ns4o", "Vox", "Vox") },
                                      now);
    EXPECT_EQ(built.maxColumns, 4);
    EXPECT_EQ(dump(built.menu), utf8("100000 Exportar este órgano a Sonvara Pro (.psnd)…\n"
                                     "---\n"
                                     "1 Loose\n"
                                     "# B3\n"
                                     "2 Jazz [x]\n"
                                     "3 Rock\n"
                                     "# Vox\n"
                                     "4 Vox\n")
                                    .toStdString());
}

TEST_F(SectionMenus, SampleMenuGroupsByFolderAndOffersTheLoadedFile)
{
    CurrentSounds now;
    // With nothing to list and no sample loaded, the builder returns the sample alert instead of a
    // menu.
    EXPECT_EQ(buildSampleMenu({}, now).fallback, SectionMenu::Fallback::sampleAlert);

    // A sample opened from outside the library, with an empty list: only its export.
    now.snapshot.samplePath = file("Mis_Cuerdas/Violines.nsmp4");
    now.sampleName = "Violines";
    auto built = buildSampleMenu({}, now);
    EXPECT_EQ(built.fallback, SectionMenu::Fallback::none);
    EXPECT_EQ(dump(built.menu), utf8("100000 Exportar «Violines» a Sonvara Pro (.psnd)…\n---\n").toStdString());

    now.sampleLoading = true; // still loading: nothing to export, no alert either
    built = buildSampleMenu({}, now);
    EXPECT_EQ(built.fallback, SectionMenu::Fallback::none);
    EXPECT_EQ(dump(built.menu), "");

    now.sampleLoading = false;
    // Folders become submenus in order of first appearance, so Voces comes before Mis Cuerdas. Ids
    // still follow list positions, so Solo is 3 and Violines is 2. The submenu holding the loaded
    // sample is ticked as well.
    built = buildSampleMenu({ entry("/s/a.nsmp3", "Coro", "Voces", "", 2000000),
                              entry(now.snapshot.samplePath.toRawUTF8(), "Violines", "Mis Cuerdas", "", 1000000),
                              entry("/s/b.svm", "Solo", "Voces") },
                            now);
    EXPECT_EQ(built.maxColumns, 0);
    EXPECT_EQ(dump(built.menu), utf8("100000 Exportar «Violines» a Sonvara Pro (.psnd)…\n"
                                     "---\n"
                                     "> Voces\n"
                                     "  1 Coro  ·  2.0 MB\n"
                                     "  3 Solo  ·  0.0 MB\n"
                                     "> Mis Cuerdas [x]\n"
                                     "  2 Violines  ·  1.0 MB [x]\n")
                                    .toStdString());
}

TEST_F(SectionMenus, SynthMenuIsFlatForOneFolderAndGroupedForMore)
{
    CurrentSounds now;
    now.snapshot.synthPresetFile = juce::File("/y/Leads/lead.ns4y");
    EXPECT_EQ(dump(buildSynthMenu({}, now).menu),
              utf8("100000 Exportar este synth a Sonvara Pro (.psnd)…\n"
                   "---\n"
                   "-1 No hay presets de synth (.ns4y): añade su carpeta en Biblioteca (off)\n")
                  .toStdString());

    // Both presets share the Leads folder, so they stay flat. An empty fourth field still prints
    // its separator.
    auto built = buildSynthMenu({ entry("/y/Leads/lead.ns4y", "Lead", "Leads", "Analog"),
                                  entry("/y/Leads/pad.ns4y", "Pad", "Leads", "") },
                                now);
    EXPECT_EQ(built.maxColumns, 2);
    EXPECT_EQ(dump(built.menu), utf8("100000 Exportar este synth a Sonvara Pro (.psnd)…\n"
                                     "---\n"
                                     "1 Lead  ·  Analog [x]\n"
                                     "2 Pad  ·  \n")
                                    .toStdString());

    // With two folders the presets move into submenus. Bass collects Sub and Wobble under ids 1
    // and 3, taken from their list positions.
    built = buildSynthMenu({ entry("/y/Bass/sub.ns4y", "Sub", "Bass", "FM"), entry("/y/Leads/lead.ns4y", "Lead", "Leads", "Analog"),
                             entry("/y/Bass/wobble.ns4y", "Wobble", "Bass", "Wave") },
                           now);
    EXPECT_EQ(dump(built.menu), utf8("100000 Exportar este synth a Sonvara Pro (.psnd)…\n"
                                     "---\n"
                                     "> Bass\n"
                                     "  1 Sub  ·  FM\n"
                                     "  3 Wobble  ·  Wave\n"
                                     "> Leads [x]\n"
                                     "  2 Lead  ·  Analog [x]\n")
                                    .toStdString());
}

TEST_F(SectionMenus, FmMenuPutsTheOpenLibraryFirstAndMarksPartialPerformances)
{
    CurrentSounds now;
    // With no library listed and none open, the builder returns the fm alert.
    EXPECT_EQ(buildFmMenu({}, now).fallback, SectionMenu::Fallback::fmAlert);

    // Opened with "Abrir…" before the scan listed it: its performances stand directly.
    const auto path = file("Yamaha/Motif.X8L");
    // The helper's library is copied so its performances can be edited. Only performances 0, 1 and
    // 3 are playable, so they get ids 1, 2 and 4 (index plus one) and Pad is left out. A drum part
    // or missing elements mark a performance as parcial, and fm.index 1 ticks Drums.
    auto library = std::make_shared<sv::ysfc::Library>(*yamahaLibrary(path, { "Piano", "Drums", "Pad", "Broken" }));
    library->performances[1].drumParts = 1;
    library->performances[3].missingElements = 2;
    now.fm.library = library;
    now.fm.playable = { 0, 1, 3 };
    now.fm.file = path;
    now.fm.index = 1;
    auto built = buildFmMenu({}, now);
    EXPECT_EQ(built.maxColumns, 4);
    EXPECT_EQ(dump(built.menu), utf8("99999999 Exportar esta performance a Sonvara Pro (.psnd)…\n"
                                     "---\n"
                                     "1 Piano\n"
                                     "2 Drums  · parcial [x]\n"
                                     "4 Broken  · parcial\n")
                                    .toStdString());
    // Id 4 decodes back to performance 3 of the open file.
    EXPECT_EQ(built.handler.decode(4), (MenuChoice { Action::loadFmPerformance, juce::File(path), 3 }));

    // Listed by the scan (path in another letter case) beside a second library.
    Entry listed = entry(path.toUpperCase().toRawUTF8(), "Motif");
    listed.performances = { { 0, "Piano" }, { 1, "Drums" }, { 3, "Broken" } };
    Entry other = entry("/f/Other.X7L", "Other");
    other.performances = { { 2, "Bells" } };
    Entry empty = entry("/f/Empty.X7U", "Empty");
    built = buildFmMenu({ other, listed, empty }, now);
    EXPECT_EQ(dump(built.menu), utf8("99999999 Exportar esta performance a Sonvara Pro (.psnd)…\n"
                                     "---\n"
                                     "> Other  (1)\n"
                                     "  3 Bells\n"
                                     "> Motif  (3) [x]\n"
                                     "  10001 Piano\n"
                                     "  10002 Drums  · parcial [x]\n"
                                     "  10004 Broken  · parcial\n"
                                     "> Empty  (0) (off)\n")
                                    .toStdString());

    now.fm.index = -1; // nothing selected: no export
    // With fm.index -1 the export is absent, and listed, now at position 0, starts at id 1.
    const auto ids = enabledIds(buildFmMenu({ listed, other }, now).menu);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kFmExportId), 0);
    EXPECT_EQ(ids.front(), 1);
}

TEST(SectionMenuIds, DecodeOnlyWhatTheKeptListsHold)
{
    // The handlers are built straight from lists, without building a menu. Ids the lists do not
    // cover, and export ids of another section, decode to the default choice.
    const std::vector<Entry> two { entry("/a/0", "zero"), entry("/a/1", "one") };
    std::vector<Entry> fm { entry("/f/A.x7l", "A"), entry("/f/B.x8l", "B") };
    fm[0].performances = { { 0, "a0" }, { 7, "a7" } };
    fm[1].performances = { { 9999, "b9999" } };
    const SectionMenuHandler piano(Section::piano, two, { entry("/p/0.ns4n", "p0") });
    const SectionMenuHandler organ(Section::organ, two);
    const SectionMenuHandler samples(Section::samples, two);
    const SectionMenuHandler synth(Section::synth, two);
    const SectionMenuHandler fmHandler(Section::fm, fm);

    struct Case
    {
        const SectionMenuHandler* handler;
        int id;
        MenuChoice expected;
    };
    const auto f = [](const char* path) { return juce::File(path); };
    // For fm, id 8 is library 0's performance 7 and id 20000 is library 1's performance 9999. Id
    // 20001 would point at position 2, which does not exist.
    const Case cases[] = {
        { &piano, 0, {} },
        { &piano, -1, {} },
        { &piano, 1, { Action::loadPiano, f("/a/0"), -1 } },
        { &piano, 2, { Action::loadPiano, f("/a/1"), -1 } },
        { &piano, 3, {} },
        { &piano, 9999, {} },
        { &piano, 10000, { Action::loadPianoPreset, f("/p/0.ns4n"), -1 } },
        { &piano, 10001, {} },
        { &piano, 100000, {} },
        { &piano, 200000, { Action::exportPiano, {}, -1 } },
        { &organ, 2, { Action::loadOrganPreset, f("/a/1"), -1 } },
        { &organ, 100000, { Action::exportOrgan, {}, -1 } },
        { &organ, 200000, {} },
        { &samples, 1, { Action::loadSample, f("/a/0"), -1 } },
        { &samples, 100000, { Action::exportSample, {}, -1 } },
        { &samples, 3, {} },
        { &synth, 2, { Action::loadSynthPreset, f("/a/1"), -1 } },
        { &synth, 100000, { Action::exportSynth, {}, -1 } },
        { &fmHandler, 0, {} },
        { &fmHandler, 1, { Action::loadFmPerformance, f("/f/A.x7l"), 0 } },
        { &fmHandler, 8, { Action::loadFmPerformance, f("/f/A.x7l"), 7 } },
        { &fmHandler, 2, {} },                 // performance 1 is not playable in A
        { &fmHandler, 20000, { Action::loadFmPerformance, f("/f/B.x8l"), 9999 } },
        { &fmHandler, 20001, {} },             // a third library that the menu never showed
        { &fmHandler, 99999999, { Action::exportFm, {}, -1 } },
        { &fmHandler, std::numeric_limits<int>::max(), {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        const auto got = c.handler->decode(c.id);
        EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(c.expected.action));
        EXPECT_EQ(got.file, c.expected.file);
        EXPECT_EQ(got.performance, c.expected.performance);
    }
}

TEST(SectionMenuIds, AChoiceNamesWhatTheMenuShowedEvenAfterTheListsChanged)
{
    // Each menu is built from the list as it was; a scan then publishes another list (a file
    // added in front, one removed). The id still names what the open menu showed.
    const std::vector<Entry> before { entry("/l/b", "B", "G"), entry("/l/c", "C", "G") };
    // Between the two lists /l/a is added in front and /l/b removed, so position 1 names /l/b
    // before the scan and /l/c after it. For fm, id 5 is position 0, performance 4: B before, A
    // after.
    const std::vector<Entry> after { entry("/l/a", "A", "G"), entry("/l/c", "C", "G") };
    std::vector<Entry> fmBefore { entry("/f/B.x7l", "B") }, fmAfter { entry("/f/A.x7l", "A"), entry("/f/B.x7l", "B") };
    fmBefore[0].performances = { { 4, "B4" } };
    fmAfter[0].performances = { { 4, "A4" } };
    fmAfter[1].performances = { { 4, "B4" } };
    const CurrentSounds now;

    struct Case
    {
        const char* name;
        SectionMenu open;   ///< built from the list before the scan
        SectionMenu reopen; ///< the same menu built after it
        int id;
        juce::String file;
    };
    Case cases[] = {
        { "pianos", buildPianoMenu(before, {}, now), buildPianoMenu(after, {}, now), 1, "/l/b" },
        { "piano presets", buildPianoMenu({}, before, now), buildPianoMenu({}, after, now), 10000, "/l/b" },
        { "organ", buildOrganMenu(before, now), buildOrganMenu(after, now), 1, "/l/b" },
        { "samples", buildSampleMenu(before, now), buildSampleMenu(after, now), 1, "/l/b" },
        { "synth", buildSynthMenu(before, now), buildSynthMenu(after, now), 1, "/l/b" },
        { "fm", buildFmMenu(fmBefore, now), buildFmMenu(fmAfter, now), 5, "/f/B.x7l" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.open.handler.decode(c.id).file, juce::File(c.file));
        // Decoding reads the lists the handler kept when its menu was built, never a list
        // published later.
        EXPECT_NE(c.reopen.handler.decode(c.id).file, juce::File(c.file)) << "the new list names another file";
    }
}

TEST(SectionMenuIds, ListsBeyondARangeEndInADisabledLineAndNoIdRepeats)
{
    const CurrentSounds now;
    std::vector<Entry> many;
    for (int i = 0; i < kMaxPianos + 5; ++i)
        many.push_back(entry(("/m/" + std::to_string(i)).c_str(), "x"));

    const auto pianos = buildPianoMenu(many, { entry("/p/0", "p") }, now);
    auto ids = enabledIds(pianos.menu);
    EXPECT_TRUE(idsAreUnique(ids));
    // Exactly kMaxPianos piano ids stay enabled, and a single disabled … line ends the menu in
    // place of the rest. The preset range is not shifted by the overflow.
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](int id) { return id < kPianoPresetIdBase; }), kMaxPianos);
    EXPECT_EQ(pianos.handler.decode(kPianoPresetIdBase).file, juce::File("/p/0")) << "the preset keeps its id";
    EXPECT_EQ(pianos.handler.decode(kPianoPresetIdBase + 1).action, Action::none);
    juce::PopupMenu::MenuItemIterator last(pianos.menu);
    juce::String lastText;
    bool lastEnabled = true;
    while (last.next())
    {
        lastText = last.getItem().text;
        lastEnabled = last.getItem().isEnabled;
    }
    EXPECT_EQ(lastText, utf8("…"));
    EXPECT_FALSE(lastEnabled);

    // Organ presets up to the export id.
    many.resize(static_cast<size_t>(kMaxEntries) + 2, entry("/m/more", "more"));
    const auto organ = buildOrganMenu(many, now);
    ids = enabledIds(organ.menu);
    EXPECT_TRUE(idsAreUnique(ids));
    EXPECT_EQ(*std::max_element(ids.begin(), ids.end()), kExportId);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kMaxEntries) + 1);

    // Performance indices from 10000 on and libraries past the last position are left out.
    std::vector<Entry> fm(static_cast<size_t>(kMaxFmLibraries) + 3, entry("/f/x.x7l", "x"));
    for (auto& library : fm)
        library.performances = { { 0, "p0" }, { 9999, "p9999" }, { 10000, "p10000" }, { 123456, "far" } };
    const auto fmMenu = buildFmMenu(fm, now);
    ids = enabledIds(fmMenu.menu);
    EXPECT_TRUE(idsAreUnique(ids));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kMaxFmLibraries) * 2);
    EXPECT_LT(*std::max_element(ids.begin(), ids.end()), kFmExportId);
    // Id 1 is performance 0 of the first library, 10000 is its performance 9999, and the last id
    // is performance 9999 of the last kept library.
    for (const int id : { 1, 10000, (kMaxFmLibraries - 1) * kFmStride + 10000 })
        EXPECT_EQ(fmMenu.handler.decode(id).action, Action::loadFmPerformance) << id;
    std::string text = dump(fmMenu.menu);
    // A disabled … line appears indented inside the submenus, and another one ends the top level.
    EXPECT_NE(text.find(utf8("  -1 … (off)\n").toStdString()), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - utf8("-1 … (off)\n").getNumBytesAsUTF8()), utf8("-1 … (off)\n").toStdString());
}

TEST(SectionMenuIds, CarryOutSendsExportsToTheirStartersWithTheCurrentFiles)
{
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    auto processor = std::make_unique<OrvelProcessor>();
    // The library scan is stopped so that no scan runs while the test reads and writes the
    // processor.
    processor->library.stopScan();
    auto& starters = exportStarters();
    // exportStarters() returns shared starters. The test swaps in recorders and restores this
    // saved copy at the end.
    const auto saved = starters;

    struct Call
    {
        juce::String what;
        juce::File source;
        bool piano = false;
        double attack = 0, release = 0;
    };
    std::vector<Call> calls;
    starters.libraryExport = [&](OrvelProcessor&, const juce::File& source, bool piano, double attack, double release) {
        calls.push_back({ "library", source, piano, attack, release });
    };
    starters.selfSampleExport = [&](OrvelProcessor&, Section source) {
        calls.push_back({ "self " + juce::String(static_cast<int>(source)), {}, false, 0, 0 });
    };

    {
        // The piano path is written while statusLock is held.
        const juce::ScopedLock lock(processor->statusLock);
        processor->pianoPath = "/pianos/Grand.npno";
    }
    processor->samplePath = "/samples/Coro.nsmp3";
    // Attack and release are set to 0.5 and 2.0 through each parameter's normalised range.
    processor->apvts.getParameter("samplesAttack")->setValueNotifyingHost(
        processor->apvts.getParameterRange("samplesAttack").convertTo0to1(0.5f));
    processor->apvts.getParameter("samplesRelease")->setValueNotifyingHost(
        processor->apvts.getParameterRange("samplesRelease").convertTo0to1(2.0f));

    // Six actions are carried out and none records nothing, so exactly five calls are expected, in
    // this order.
    for (const auto action : { Action::exportPiano, Action::exportSample, Action::exportOrgan, Action::exportSynth,
                               Action::exportFm, Action::none })
        carryOut(*processor, { action, {}, -1 });

    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].what, "library");
    EXPECT_EQ(calls[0].source, juce::File("/pianos/Grand.npno"));
    EXPECT_TRUE(calls[0].piano);
    // The piano export passes a fixed attack of 0.002 and release of 0.3. The sample export
    // carries the parameter values, checked within 1e-3 after the normalised round trip.
    EXPECT_DOUBLE_EQ(calls[0].attack, 0.002);
    EXPECT_DOUBLE_EQ(calls[0].release, 0.3);
    EXPECT_EQ(calls[1].source, juce::File("/samples/Coro.nsmp3"));
    EXPECT_FALSE(calls[1].piano);
    EXPECT_NEAR(calls[1].attack, 0.5, 1e-3);
    EXPECT_NEAR(calls[1].release, 2.0, 1e-3);
    // Organ, synth and fm go to the self-sample starter with their Section values 1, 3 and 4.
    EXPECT_EQ(calls[2].what, "self 1");
    EXPECT_EQ(calls[3].what, "self 3");
    EXPECT_EQ(calls[4].what, "self 4");

    // The original starters are restored before the processor is released, so later tests see them
    // unchanged.
    starters = saved;
    processor.reset();
}
} // namespace
