// Showing a folder in the file manager: the path reaches xdg-open as one argument, never
// through a shell, and the test seam takes the calls.

#include "sampling/RevealFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include "tests/plugin/TestHome.h"

TEST(RevealFolderTest, ThePathIsOneArgumentAndNoShellRunsIt)
{
    // A fresh child of the test temporary folder that does not exist yet, so each run gets its own
    // bin, log and target folder, and no leftover file from an earlier run can satisfy the checks
    // below.
    const auto root = testTemporaryFolder().getNonexistentChildFile("sv-reveal", "", false);
    const auto bin = root.getChildFile("bin");
    ASSERT_TRUE(bin.createDirectory());
    const auto log = root.getChildFile("args.txt");
    const auto fake = bin.getChildFile("xdg-open");
    // The fake xdg-open prints its argument count and first argument as "count|path" into a .tmp
    // file, then renames it into place. The polling loop below therefore never reads a
    // half-written log, and "1|<folder>" proves the path arrived as one single argument.
    ASSERT_TRUE(fake.replaceWithText("#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"" + log.getFullPathName() + ".tmp\"\nmv \""
                                     + log.getFullPathName() + ".tmp\" \"" + log.getFullPathName() + "\"\n",
                                     false, false, "\n"));
    ASSERT_TRUE(fake.setExecutePermission(true));

    // A folder whose name a shell would run.
    const auto folder = root.getChildFile("Mis $(touch PWNED) `touch PWNED2` 'comillas\" ; touch PWNED3");
    ASSERT_TRUE(folder.createDirectory());
    const auto file = folder.getChildFile("Piano.psnd");
    ASSERT_TRUE(file.replaceWithText("x"));

    const juce::String oldPath = juce::SystemStats::getEnvironmentVariable("PATH", {});
    ::setenv("PATH", (bin.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
    const bool started = sv::revealFolder(file); // a file shows its folder
    ::setenv("PATH", oldPath.toRawUTF8(), 1);
    ASSERT_TRUE(started);

    // The launch returns before the fake has run, so this waits up to 3000 × 10 ms = 30 s for the
    // renamed log to appear.
    for (int i = 0; i < 3000 && !log.existsAsFile(); ++i)
        juce::Thread::sleep(10);
    ASSERT_TRUE(log.existsAsFile());
    EXPECT_EQ(log.loadFileAsString(), "1|" + folder.getFullPathName());
    juce::Array<juce::File> found;
    // Any PWNED* entry under root would mean a shell had acted on the command substitutions in the
    // folder name.
    root.findChildFiles(found, juce::File::findFilesAndDirectories, true, "PWNED*");
    EXPECT_TRUE(found.isEmpty());
    root.deleteRecursively();
}

TEST(RevealFolderTest, TheSeamTakesTheCallsAndMissingFoldersDoNothing)
{
    EXPECT_FALSE(sv::revealFolder(juce::File("/nonexistent/sv/folder")));
    juce::Array<juce::File> seen;
    sv::setRevealFolderHook([&](const juce::File& f) { seen.add(f); });
    const auto temp = juce::File::getSpecialLocation(juce::File::tempDirectory);
    EXPECT_TRUE(sv::revealFolder(temp));
    // An empty hook removes this lambda, which captures the local `seen` by reference and must not
    // be called after the test ends.
    sv::setRevealFolderHook({});
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0], temp);
}
