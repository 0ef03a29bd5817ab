/*
 * Exercises PianoLibrary's settings file, which lives under the home folder's .config, and the
 * lock file beside it. Folders are stored as lines of one value, next to other named values. Every
 * instance rereads the shared file, so instances, threads and separate processes that add folders
 * all see each other's changes and lose none. A file that is unreadable, too deeply nested, or of
 * a hostile kind is moved whole to Library.settings.damaged, and the library then reports that
 * once through takeSettingsNotice. Failed saves report an error and leave the old file byte for
 * byte. Folder changes start a background scan that ends in one change message, so most tests wait
 * for that scan before finishing.
 */
#include "plugin/PianoLibrary.h"
#include "plugin/PluginProcessor.h"
#include "tests/plugin/FileSizeLimit.h"
#include "tests/plugin/HostileSettingsFiles.h"
#include "tests/plugin/Printers.h"
#include "tests/plugin/TestHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <thread>

namespace
{
// The parent puts this variable into each child's environment to hand it a folder prefix; the
// child test skips when it is absent.
constexpr char kChildPrefixVariable[] = "SV_LIBRARY_CHILD_PREFIX";
// addFolders and expectAllFolders must agree on this count, or the totals in the concurrency tests
// would not add up.
constexpr int kFoldersPerWriter = 15;

// Decodes each literal as UTF-8, so paths such as "/Música/Piano" compare equal to what the
// library returns.
juce::StringArray lines(std::initializer_list<const char*> texts)
{
    juce::StringArray result;
    for (const auto* text : texts)
        result.add(juce::String::fromUTF8(text));
    return result;
}

/** Waits for a scan that the library started to end (a minute bounds a failure). */
bool waitForScanToEnd(const PianoLibrary& library)
{
    // One minute bounds a scan that never ends; the caller then sees false instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every millisecond until the scan thread has stopped, so no scan is still running when
    // a test finishes or the library is destroyed.
    while (library.isThreadRunning())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class PianoLibraryTest : public ::testing::Test
{
protected:
    // Each test starts with no settings folder and an empty "folders" directory under home. The
    // settings folder is deleted recursively, which also removes the lock and any set-aside file.
    void SetUp() override
    {
        ASSERT_TRUE(juce::File::getSpecialLocation(juce::File::userHomeDirectory).isDirectory());
        PianoLibrary::settingsFile().getParentDirectory().deleteRecursively();
        root = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("folders");
        root.deleteRecursively();
        ASSERT_TRUE(root.createDirectory());
    }

    void TearDown() override { PianoLibrary::settingsFile().getParentDirectory().deleteRecursively(); }

    // Uses EXPECT rather than ASSERT because a gtest ASSERT can only be used in a function
    // returning void.
    juce::File directory(const juce::String& relativePath)
    {
        auto dir = root.getChildFile(relativePath);
        EXPECT_TRUE(dir.createDirectory());
        return dir;
    }

    juce::File root;
};

// Reading must create nothing; only the first write creates the settings file and its lock. The
// file is expected to be XML with a PROPERTIES root element.
TEST_F(PianoLibraryTest, SettingsLiveInTheUsersApplicationDataFolder)
{
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    EXPECT_EQ(PianoLibrary::settingsFile(), home.getChildFile(".config/Sonvarex Orvel/Library.settings"));

    PianoLibrary library;
    EXPECT_TRUE(library.folders().isEmpty()) << "no settings file yet";
    EXPECT_TRUE(library.readSetting("recent").isEmpty());
    EXPECT_FALSE(PianoLibrary::settingsFile().exists()) << "reading creates nothing";

    ASSERT_TRUE(library.writeSetting("recent", "/pianos/Grand.npno"));
    EXPECT_TRUE(PianoLibrary::settingsFile().existsAsFile());
    // Checks that no folder with that name appears directly in the home folder.
    EXPECT_FALSE(home.getChildFile("Sonvarex Orvel").exists()) << "nothing visible in the home folder";
    // The lock that keeps other processes out while the file is rewritten stays beside it.
    EXPECT_EQ(PianoLibrary::settingsLockFile(), PianoLibrary::settingsFile().getSiblingFile("Library.settings.lock"));
    EXPECT_TRUE(PianoLibrary::settingsLockFile().existsAsFile());
    EXPECT_EQ(library.readSetting("recent"), "/pianos/Grand.npno");

    auto xml = juce::parseXML(PianoLibrary::settingsFile());
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "PROPERTIES");
}

// Any of CR, LF or CRLF splits lines. Lines holding only whitespace are dropped, while every other
// line keeps its leading and trailing spaces exactly.
TEST_F(PianoLibraryTest, FoldersAreTheNonBlankLinesAsTheyStand)
{
    const std::pair<const char*, juce::StringArray> cases[] = {
        { "", {} },
        { "\n\n  \n", {} },
        { "/a\n\n  \n/b", lines({ "/a", "/b" }) },
        { "/a\r\n/b\r/c\n", lines({ "/a", "/b", "/c" }) },
        { " /a b \n\t/c", lines({ " /a b ", "\t/c" }) },
        { "/Música/Piano", lines({ "/Música/Piano" }) },
    };
    PianoLibrary library;
    for (const auto& [stored, expected] : cases)
    {
        const auto value = juce::String::fromUTF8(stored);
        // Line ends are escaped in the trace so a failing case prints on one line.
        SCOPED_TRACE(value.replace("\n", "\\n").replace("\r", "\\r").toStdString());
        ASSERT_TRUE(library.writeSetting("folders", value));
        // The stored text itself comes back unchanged; only folders() splits and filters it.
        EXPECT_EQ(library.readSetting("folders"), value) << "the file keeps line ends and spaces";
        EXPECT_EQ(library.folders(), expected);
    }
}

// addFolder rewrites the list without blank lines even when the folder is already present. It does
// not duplicate a folder, and treats names differing only in case as different folders. A line
// with a trailing separator counts as the same folder and keeps its written form. An empty File is
// refused with an error, and the list stays as it was.
TEST_F(PianoLibraryTest, AddFolderAppendsEachFolderOnceAndDropsBlankLines)
{
    PianoLibrary library;
    ASSERT_TRUE(library.writeSetting("folders", "/x/a\n\n   \n"));

    EXPECT_TRUE(library.addFolder(juce::File("/x/a")));
    EXPECT_EQ(library.readSetting("folders"), "/x/a") << "already listed: rewritten without the blank lines";

    EXPECT_TRUE(library.addFolder(juce::File("/x/b")));
    EXPECT_TRUE(library.addFolder(juce::File("/x/a")));
    EXPECT_EQ(library.readSetting("folders"), "/x/a\n/x/b");

    // Names differing in case are different folders on this file system.
    EXPECT_TRUE(library.addFolder(juce::File("/x/A")));
    EXPECT_EQ(library.folders(), lines({ "/x/a", "/x/b", "/x/A" }));

    // A line written with a trailing separator names the same folder.
    ASSERT_TRUE(library.writeSetting("folders", "/x/c/"));
    EXPECT_TRUE(library.addFolder(juce::File("/x/c")));
    EXPECT_EQ(library.folders(), lines({ "/x/c/" }));

    juce::String error;
    EXPECT_FALSE(library.addFolder(juce::File(), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(library.folders(), lines({ "/x/c/" }));
    EXPECT_TRUE(waitForScanToEnd(library));
}

// Every line naming the folder goes, with or without a trailing separator, while a line differing
// in case stays. Removing a folder that is not listed still succeeds and changes nothing.
TEST_F(PianoLibraryTest, RemoveFolderTakesOutEveryLineNamingIt)
{
    PianoLibrary library;
    ASSERT_TRUE(library.writeSetting("folders", "/x/a\n/x/b\n/x/a/\n/x/A"));
    EXPECT_TRUE(library.removeFolder(juce::File("/x/a")));
    EXPECT_EQ(library.folders(), lines({ "/x/b", "/x/A" }));
    EXPECT_TRUE(library.removeFolder(juce::File("/x/missing")));
    EXPECT_EQ(library.folders(), lines({ "/x/b", "/x/A" }));
    EXPECT_TRUE(waitForScanToEnd(library));
}

// ensureFolder returns whether the folder is covered once it returns. It adds only an existing
// directory that no listed folder already contains; anything else leaves the list untouched.
TEST_F(PianoLibraryTest, EnsureFolderAddsOnlyDirectoriesNotYetCovered)
{
    PianoLibrary library;
    const auto listed = directory("Lib");
    ASSERT_TRUE(library.addFolder(listed));
    const auto deep = directory("Lib/Sub/Deep");
    const auto file = root.getChildFile("Lib/piano.npno");
    ASSERT_TRUE(file.replaceWithText("x"));

    // One unchanged case: a label for the trace, the folder passed to ensureFolder and the result
    // expected.
    struct Case
    {
        const char* what;
        juce::File folder;
        bool covered;
    };
    const Case unchanged[] = {
        { "a file", file, false },
        { "a missing path", root.getChildFile("Missing"), false },
        { "an empty path", juce::File(), false },
        { "the listed folder", listed, true },
        { "a folder below it", deep, true },
    };
    for (const auto& c : unchanged)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(library.ensureFolder(c.folder), c.covered);
        EXPECT_EQ(library.folders(), juce::StringArray(listed.getFullPathName()));
    }

    // Another case is another folder here, so it joins the library.
    const auto otherCase = directory("LIB");
    // "LIB" differs from "Lib" only in case, so it is a new folder and gets added.
    EXPECT_TRUE(library.ensureFolder(otherCase));
    EXPECT_EQ(library.folders(), juce::StringArray(listed.getFullPathName(), otherCase.getFullPathName()));

    // The parent of a listed folder is not covered by it.
    EXPECT_TRUE(library.ensureFolder(root));
    EXPECT_EQ(library.folders(),
              juce::StringArray(listed.getFullPathName(), otherCase.getFullPathName(), root.getFullPathName()));
    EXPECT_TRUE(waitForScanToEnd(library));
}

// Each call reads the shared file again, so a change made by one instance is visible to the other
// at once.
TEST_F(PianoLibraryTest, InstancesShareOneSettingsFile)
{
    PianoLibrary first, second;
    ASSERT_TRUE(first.addFolder(juce::File("/lib/one")));
    EXPECT_EQ(second.folders(), lines({ "/lib/one" }));

    ASSERT_TRUE(second.addFolder(juce::File("/lib/two")));
    EXPECT_EQ(first.folders(), lines({ "/lib/one", "/lib/two" }));

    // Writing one value keeps the other instance's latest value of the other.
    ASSERT_TRUE(first.writeSetting("recent", "/lib/one/Grand.npno"));
    EXPECT_EQ(second.folders(), lines({ "/lib/one", "/lib/two" }));
    EXPECT_EQ(second.readSetting("recent"), "/lib/one/Grand.npno");

    ASSERT_TRUE(second.removeFolder(juce::File("/lib/one")));
    EXPECT_EQ(first.folders(), lines({ "/lib/two" }));
    EXPECT_EQ(first.readSetting("recent"), "/lib/one/Grand.npno");
}

// Adds 15 folders named prefix + 0 to prefix + 14, one save each.
void addFolders(PianoLibrary& library, const juce::String& prefix)
{
    for (int i = 0; i < kFoldersPerWriter; ++i)
        EXPECT_TRUE(library.addFolder(juce::File(prefix + juce::String(i))));
}

// The size check catches duplicates, and the contains check catches losses, so together they
// require each folder exactly once.
void expectAllFolders(const juce::StringArray& stored, const juce::StringArray& prefixes)
{
    EXPECT_EQ(stored.size(), prefixes.size() * kFoldersPerWriter);
    for (const auto& prefix : prefixes)
        for (int i = 0; i < kFoldersPerWriter; ++i)
            EXPECT_TRUE(stored.contains(prefix + juce::String(i))) << prefix << i << " was lost";
}

// Two instances save at the same time from two threads; a save that overwrote the other's work
// would lose folders.
TEST_F(PianoLibraryTest, ConcurrentAddsFromTwoInstancesLoseNoFolder)
{
    PianoLibrary first, second;
    std::thread other([&] { addFolders(second, "/second/"); });
    addFolders(first, "/first/");
    other.join();
    expectAllFolders(first.folders(), lines({ "/first/", "/second/" }));
}

// Runs this same test binary twice more through /usr/bin/env, filtered to the child test, with
// each child given its own prefix. The parent adds its own folders while the children run.
TEST_F(PianoLibraryTest, AddsFromOtherProcessesLoseNoFolder)
{
    const auto executable = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    juce::ChildProcess children[2];
    for (int i = 0; i < 2; ++i)
    {
        juce::StringArray command { "/usr/bin/env", juce::String(kKeepHomeVariable) + "=1",
                                    juce::String(kChildPrefixVariable) + "=/child" + juce::String(i) + "/",
                                    executable.getFullPathName(), "--gtest_filter=PianoLibraryChild.*" };
        ASSERT_TRUE(children[i].start(command));
    }

    PianoLibrary library;
    addFolders(library, "/parent/");

    for (auto& child : children)
    {
        // Output is read before waiting, so a child that writes a lot cannot stall on a full pipe
        // while the parent waits.
        const auto output = child.readAllProcessOutput();
        ASSERT_TRUE(child.waitForProcessToFinish(30000));
        EXPECT_EQ(child.getExitCode(), 0u) << output;
        // A skipped child would also exit 0, so its output must show exactly one test passed.
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output;
    }
    // Three writers of 15 folders each: 45 lines, none lost.
    expectAllFolders(library.folders(), lines({ "/parent/", "/child0/", "/child1/" }));
}

// The other side of the test above: runs only in a process that test starts.
TEST(PianoLibraryChild, AddsFoldersForTheParentProcess)
{
    // A plain run of the whole suite has no prefix set, so this test skips there.
    const char* prefix = std::getenv(kChildPrefixVariable);
    if (prefix == nullptr)
        GTEST_SKIP() << "runs only as a child process of AddsFromOtherProcessesLoseNoFolder";
    PianoLibrary library;
    addFolders(library, prefix);
}

// Truncated XML reads as no values. The first save moves the old bytes aside unchanged before
// writing a new file.
TEST_F(PianoLibraryTest, UnreadableSettingsAreKeptAsideBeforeTheyAreReplaced)
{
    const auto settings = PianoLibrary::settingsFile();
    ASSERT_TRUE(settings.getParentDirectory().createDirectory());
    ASSERT_TRUE(settings.replaceWithText("<PROPERTIES><VALUE name=\"folders\" val"));

    PianoLibrary library;
    EXPECT_TRUE(library.folders().isEmpty()) << "an unreadable file reads as no values";
    ASSERT_TRUE(library.addFolder(juce::File("/lib/new")));
    EXPECT_EQ(library.folders(), lines({ "/lib/new" }));

    const auto kept = settings.getSiblingFile("Library.settings.damaged");
    ASSERT_TRUE(kept.existsAsFile());
    EXPECT_EQ(kept.loadFileAsString(), "<PROPERTIES><VALUE name=\"folders\" val");
    EXPECT_TRUE(waitForScanToEnd(library));
}

/** "<PROPERTIES>" and 27,000 nested elements: 189 KB that once overflowed the parser's stack. */
std::string deepSettingsText()
{
    // "<PROPERTIES>" is 12 bytes, and 27,000 copies of the 7-byte "<VALUE>" add 189,000 more.
    std::string text = "<PROPERTIES>";
    for (int i = 0; i < 27000; ++i)
        text += "<VALUE>";
    return text;
}

// Each first call in the table runs against a fresh deep file. Whichever call comes first must set
// the file aside whole, leave exactly one notice, and let the library continue.
TEST_F(PianoLibraryTest, ADeepSettingsFileIsMovedAsideWholeAndSaidOnce)
{
    // Whatever reads the file first moves it aside unparsed and goes on from no values.
    const std::string deep = deepSettingsText();
    const std::pair<const char*, std::function<void(PianoLibrary&)>> firstCalls[] = {
        { "folders", [](PianoLibrary& l) { EXPECT_TRUE(l.folders().isEmpty()); } },
        { "readSetting", [](PianoLibrary& l) { EXPECT_EQ(l.readSetting("recent"), juce::String()); } },
        { "addFolder", [](PianoLibrary& l) { EXPECT_TRUE(l.addFolder(juce::File("/lib/new"))); } },
        { "writeSetting", [](PianoLibrary& l) { EXPECT_TRUE(l.writeSetting("recent", "/lib/new/Grand.npno")); } },
    };
    const auto settings = PianoLibrary::settingsFile();
    for (const auto& [name, call] : firstCalls)
    {
        SCOPED_TRACE(name);
        // Recreating the folder each round removes the set-aside file from the previous round, so
        // the existence check is not satisfied by a stale copy.
        settings.getParentDirectory().deleteRecursively();
        ASSERT_TRUE(settings.getParentDirectory().createDirectory());
        ASSERT_TRUE(settings.replaceWithData(deep.data(), deep.size()));

        PianoLibrary library;
        call(library);
        const auto aside = settings.getSiblingFile("Library.settings.damaged");
        ASSERT_TRUE(aside.existsAsFile());
        EXPECT_EQ(aside.loadFileAsString().toStdString(), deep);
        const auto notice = library.takeSettingsNotice();
        // The notice is user-facing Spanish text and must name the file that holds the old
        // contents.
        EXPECT_TRUE(notice.startsWith("No se pudo leer")) << notice;
        EXPECT_TRUE(notice.contains("Library.settings.damaged")) << notice;
        // takeSettingsNotice clears the notice, so a second call returns empty.
        EXPECT_EQ(library.takeSettingsNotice(), juce::String()) << "said once";

        // The library goes on with a file of its own.
        EXPECT_TRUE(library.addFolder(juce::File("/lib/otra")));
        EXPECT_TRUE(library.folders().contains("/lib/otra"));
        EXPECT_EQ(library.takeSettingsNotice(), juce::String());
        EXPECT_TRUE(waitForScanToEnd(library));
    }
}

// Only the processor whose library actually moved the file aside has something to show. The second
// finds the file already moved, and neither processor repeats its notice.
TEST_F(PianoLibraryTest, AnInstanceStartsFromDefaultsAfterADeepSettingsFileAndItsEditorSaysSo)
{
    const std::string deep = deepSettingsText();
    const auto settings = PianoLibrary::settingsFile();
    ASSERT_TRUE(settings.getParentDirectory().createDirectory());
    ASSERT_TRUE(settings.replaceWithData(deep.data(), deep.size()));

    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    OrvelProcessor first;
    OrvelProcessor second; // finds the file already set aside: nothing to say
    EXPECT_EQ(settings.getSiblingFile("Library.settings.damaged").loadFileAsString().toStdString(), deep);

    second.showSettingsNotice();
    EXPECT_EQ(second.snapshot().statusText, juce::String());
    first.showSettingsNotice();
    const auto shown = first.snapshot().statusText;
    EXPECT_TRUE(shown.startsWith("No se pudo leer")) << shown;
    {
        // The status text is cleared while holding statusLock, so the next check shows only what a
        // second showSettingsNotice call would add.
        const juce::ScopedLock lock(first.statusLock);
        first.statusText.clear();
    }
    // The notice was already taken by the first call, so a second editor showing it finds nothing.
    first.showSettingsNotice(); // a second editor opened: nothing again
    EXPECT_EQ(first.snapshot().statusText, juce::String());
}

TEST_F(PianoLibraryTest, HostileSettingsFilesAreSetAsideWholeWithoutWaiting)
{
    // Read first, or written first (judged again under the locks before the write's reread):
    // either way the file goes aside as it was, unread, and the library goes on from no values.
    // A FIFO is fed a file naming a recent piano, so a reader that opened it blocking would be
    // let go, and would be seen to have read it.
    const auto settings = PianoLibrary::settingsFile();
    // This is what the FIFO delivers. If the library reads the pipe, "recent" comes back non-empty
    // and the check below fails.
    const std::string fed = sv::test::propertiesWith("<VALUE name=\"recent\" val=\"/desde/la/tuberia\"/>");
    const std::pair<const char*, std::function<void(PianoLibrary&)>> firstCalls[] = {
        { "readSetting", [](PianoLibrary& l) { EXPECT_EQ(l.readSetting("recent"), juce::String()); } },
        { "writeSetting", [](PianoLibrary& l) { EXPECT_TRUE(l.writeSetting("other", "1")); } },
    };
    // Every hostile kind is paired with both first calls, because a write checks the file again
    // under the locks before it rereads it.
    for (const auto& hostile : sv::test::hostileSettingsFiles())
    {
        for (const auto& [name, call] : firstCalls)
        {
            SCOPED_TRACE(std::string(hostile.what) + ", " + name);
            settings.getParentDirectory().deleteRecursively();
            ASSERT_TRUE(settings.getParentDirectory().createDirectory());
            ASSERT_TRUE(sv::test::makeHostile(settings, hostile));
            // Only the FIFO kind gets a feeder, so a blocking open would be released instead of
            // hanging the test.
            std::optional<sv::test::FifoFeeder> feeder;
            if (hostile.kind == sv::test::HostileKind::fifo)
                feeder.emplace(settings, fed);

            PianoLibrary library;
            call(library);
            // The feeder is released right after the call, before the checks read the set-aside
            // file.
            feeder.reset();
            // The set-aside file must still be the hostile object exactly as it was made.
            EXPECT_TRUE(sv::test::isHostileWhole(settings.getSiblingFile("Library.settings.damaged"), hostile));
            EXPECT_TRUE(library.takeSettingsNotice().contains("Library.settings.damaged"));
            // A new file has taken the old one's place, so reading and writing must work normally
            // from here.
            EXPECT_EQ(library.readSetting("recent"), juce::String());
            EXPECT_TRUE(library.writeSetting("recent", "/lib/Grand.npno"));
            EXPECT_EQ(library.readSetting("recent"), "/lib/Grand.npno");
            EXPECT_TRUE(waitForScanToEnd(library));
        }
    }
}

// Turns the lock file into each non-text hostile kind. The library must neither block on it nor
// use it, and without a lock it may neither judge nor replace the damaged settings.
TEST_F(PianoLibraryTest, ALockFileThatIsNoRegularFileNeitherWaitsNorIsUsed)
{
    const auto lock = PianoLibrary::settingsLockFile();
    for (const auto& hostile : sv::test::hostileSettingsFiles())
    {
        // The text kind is skipped; this test is only about lock files that are not regular files.
        if (hostile.kind == sv::test::HostileKind::text)
            continue;
        SCOPED_TRACE(hostile.what);
        lock.getParentDirectory().deleteRecursively();
        ASSERT_TRUE(lock.getParentDirectory().createDirectory());
        ASSERT_TRUE(sv::test::makeHostile(lock, hostile));
        // Damaged settings are judged under the lock: with none to be had they stay unread.
        const std::string damaged = "<PROPERTIES><VALUE name=\"recent\" val";
        ASSERT_TRUE(PianoLibrary::settingsFile().replaceWithData(damaged.data(), damaged.size()));

        PianoLibrary library;
        // The damaged settings cannot be judged without the lock, so they read as no values and
        // stay where they are.
        EXPECT_EQ(library.readSetting("recent"), juce::String());
        juce::String error;
        EXPECT_FALSE(library.writeSetting("recent", "/lib/Grand.npno", &error));
        EXPECT_TRUE(error.startsWith("No se pudo guardar")) << error;
        // The file must still hold the truncated bytes, proving nothing was moved or rewritten.
        EXPECT_EQ(PianoLibrary::settingsFile().loadFileAsString().toStdString(), damaged);
        EXPECT_TRUE(sv::test::isHostileWhole(lock, hostile)) << "the lock file is left alone";
        EXPECT_TRUE(waitForScanToEnd(library));
    }
}

// A plain file stands where the settings folder should be, so the save cannot create the folder.
// Both addFolder and writeSetting must fail and report why.
TEST_F(PianoLibraryTest, FailedSaveIsReportedAndAddsNothing)
{
    // A file where the settings folder should be: the save cannot create the folder.
    const auto folder = PianoLibrary::settingsFile().getParentDirectory();
    ASSERT_TRUE(folder.getParentDirectory().createDirectory());
    ASSERT_TRUE(folder.replaceWithText("in the way"));

    PianoLibrary library;
    juce::String error;
    EXPECT_FALSE(library.addFolder(juce::File("/lib/one"), &error));
    EXPECT_TRUE(error.startsWith("No se pudo guardar")) << error;
    // A failed save adds nothing, even in memory.
    EXPECT_TRUE(library.folders().isEmpty());

    error.clear();
    EXPECT_FALSE(library.writeSetting("recent", "/lib/one/Grand.npno", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(waitForScanToEnd(library));
    // Removes the blocking file.
    folder.deleteFile();
}

// First writes a real file, with a non-ASCII name in it, and lets that library finish and be
// destroyed. It then checks that saves which cannot write a single byte leave that file identical
// and leave no extra files beside it.
TEST_F(PianoLibraryTest, AFailedSaveKeepsTheExistingFileByteForByte)
{
    const auto settings = PianoLibrary::settingsFile();
    {
        PianoLibrary library;
        ASSERT_TRUE(library.addFolder(juce::File("/lib/one")));
        ASSERT_TRUE(library.writeSetting("recent", juce::String::fromUTF8("/lib/one/Año.npno")));
        EXPECT_TRUE(waitForScanToEnd(library));
    }
    juce::MemoryBlock before;
    ASSERT_TRUE(settings.loadFileAsData(before));
    ASSERT_GT(before.getSize(), 0u);

    // No file may grow past 0 bytes, even for root: every write of the save fails.
    bool added = true, written = true;
    juce::String error;
    {
        // The size limit applies only inside this block; it is lifted before the file is read
        // back.
        const ScopedFileSizeLimit none(0);
        ASSERT_TRUE(none.isActive());
        PianoLibrary library;
        added = library.addFolder(juce::File("/lib/two"), &error);
        written = library.writeSetting("recent", "/lib/two/Grand.npno");
        // The scan is waited for inside the block, so the library is destroyed while the limit
        // still holds.
        EXPECT_TRUE(waitForScanToEnd(library));
    }

    EXPECT_FALSE(added);
    EXPECT_FALSE(written);
    EXPECT_TRUE(error.startsWith("No se pudo guardar")) << error;
    juce::MemoryBlock after;
    ASSERT_TRUE(settings.loadFileAsData(after));
    EXPECT_TRUE(after == before) << after.toString();
    // Only the settings file and its lock may remain; any other file would be a leftover from a
    // failed save.
    const auto siblings = settings.getParentDirectory().findChildFiles(juce::File::findFiles, false);
    for (const auto& f : siblings)
        EXPECT_TRUE(f == settings || f == PianoLibrary::settingsLockFile()) << f.getFullPathName();
}

// A default Entry is empty, size 0, and of no kind. label() is the name alone, or the name
// followed by the detail in parentheses.
TEST(PianoLibraryEntry, LabelAndDefaults)
{
    PianoLibrary::Entry entry;
    EXPECT_TRUE(entry.path.isEmpty() && entry.name.isEmpty() && entry.group.isEmpty());
    EXPECT_EQ(entry.size, 0);
    EXPECT_FALSE(entry.isOrgan || entry.isPianoPreset || entry.isSample || entry.isSynth || entry.isFm);
    EXPECT_TRUE(entry.performances.empty());

    entry.name = "Grand Imperial";
    EXPECT_EQ(entry.label(), "Grand Imperial");
    entry.detail = "XL";
    EXPECT_EQ(entry.label(), "Grand Imperial (XL)");
}

/** Counts the library's change messages and checks they arrive on the message thread. */
struct ChangeCounter : juce::ChangeListener
{
    // Fails if a change message is delivered on any thread other than the message thread.
    void changeListenerCallback(juce::ChangeBroadcaster*) override
    {
        EXPECT_TRUE(juce::MessageManager::existsAndIsCurrentThread());
        ++count;
    }
    // Atomic because the message thread increments the count while the driver thread polls it.
    std::atomic<int> count { 0 };
};

// This thread runs the message loop while a worker drives the library. Exactly one change message
// must arrive per completed scan, and stopScan with nothing running must add none.
TEST_F(PianoLibraryTest, EveryCompletedScanPublishesItsListsAndSendsOneChangeMessage)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    PianoLibrary library;
    ChangeCounter counter;
    library.addChangeListener(&counter);

    // The library is driven from a worker while this (the message) thread delivers messages.
    const auto waitForCount = [&](int expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (counter.count < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return counter.count == expected;
    };
    // The driver ends by stopping the dispatch loop; without that, runDispatchLoop below would
    // never return.
    std::thread driver([&] {
        library.restartScan();
        EXPECT_TRUE(waitForScanToEnd(library));
        EXPECT_TRUE(waitForCount(1));

        // "/lib/one" does not exist, so the scan finds nothing but still completes and sends its
        // message.
        EXPECT_TRUE(library.addFolder(juce::File("/lib/one"))) << "adding a folder scans again";
        EXPECT_TRUE(waitForScanToEnd(library));
        EXPECT_TRUE(waitForCount(2));

        library.stopScan(); // nothing running: returns at once, no message
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    // Blocks here, delivering change messages, until the driver stops the loop.
    juce::MessageManager::getInstance()->runDispatchLoop();
    driver.join();

    EXPECT_EQ(counter.count, 2);
    // No listed folder holds any files, so every list is empty after the scans.
    EXPECT_TRUE(library.entries().empty());
    EXPECT_TRUE(library.organEntries().empty());
    EXPECT_TRUE(library.pianoPresetEntries().empty());
    EXPECT_TRUE(library.sampleEntries().empty());
    EXPECT_TRUE(library.synthEntries().empty());
    EXPECT_TRUE(library.fmEntries().empty());
    library.removeChangeListener(&counter);
}
} // namespace
