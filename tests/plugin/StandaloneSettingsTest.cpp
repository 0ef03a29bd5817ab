/*
 * Tests the stand-alone program's settings: valuesAreShallowXml, which checks every value of a
 * set, and openSettings, which opens the file and returns the settings with a notice. A damaged or
 * hostile file must be moved aside whole under a .damaged name, and the program must start from
 * empty defaults and say so once. Files go into a fresh folder under testTemporaryFolder, set
 * through optionsIn.
 */
#include "plugin/SettingsFileCheck.h"
#include "plugin/StandaloneSettings.h"
#include "tests/plugin/HostileSettingsFiles.h"
#include "tests/plugin/TestHome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{
std::string repeated(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST(StandaloneSettings, ValuesThatMayOrMayNotReachTheParser)
{
    // The cases expect depth to count only for values that open as XML, even after white space or
    // a byte-order mark: a path starting with "/" passes however many tags it holds, while the
    // same tags at the start are refused.
    const struct
    {
        const char* what;
        std::string value;
        bool accepted;
    } cases[] = {
        { "a number", "1", true },
        { "Base64", "VkMyIQ8AAAA8YT48L2E+", true },
        { "a path holding elements", "/home/ana/<a><a><a>" + repeated("<a>", 30000), true },
        { "empty", "", true },
        { "an audio set-up", "<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"x\"/>", true },
        { "an audio set-up 30,000 levels deep", repeated("<DEVICESETUP>", 30000), false },
        { "the same after white space", "\n  " + repeated("<a>", 30000), false },
        { "the same after a byte-order mark", "\xEF\xBB\xBF" + repeated("<a>", 30000), false },
        { "malformed XML", "<3 de mayo", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::StringPairArray values;
        // windowX holds a plain number that passes, so the result turns only on the case's value.
        values.set("windowX", "10");
        values.set("value", juce::String::fromUTF8(c.value.data(), int(c.value.size())));
        EXPECT_EQ(sv::settings::valuesAreShallowXml(values), c.accepted);
    }
}

/** The stand-alone program's settings in a folder of the test's own. */
juce::PropertiesFile::Options optionsIn(const juce::File& folder)
{
    // folderName is given a full path; the next test asserts that the default file then lies
    // directly in that folder.
    auto options = sv::standalone::settingsOptions("Prueba");
    options.folderName = folder.getFullPathName();
    return options;
}

TEST(StandaloneSettings, DamagedFilesMoveAsideWholeAndAreToldOnce)
{
    const auto folder = testTemporaryFolder().getNonexistentChildFile("sv-standalone-settings", "");
    ASSERT_TRUE(folder.createDirectory());
    const auto options = optionsIn(folder);
    const auto file = options.getDefaultFile();
    ASSERT_EQ(file.getParentDirectory(), folder);
    EXPECT_EQ(file.getFileName(), "Prueba.settings");

    {
        SCOPED_TRACE("missing");
        // With no file, openSettings still returns settings and gives no notice.
        const auto start = sv::standalone::openSettings(options);
        ASSERT_NE(start.settings, nullptr);
        EXPECT_TRUE(start.notice.isEmpty());
    }
    {
        SCOPED_TRACE("sound, with an audio set-up held as escaped text");
        // The audio set-up is escaped text inside val, so the file is only two levels deep;
        // getXmlValue parses it when asked, and it is not treated as damage.
        ASSERT_TRUE(file.replaceWithText("<PROPERTIES><VALUE name=\"audioSetup\" val=\"&lt;DEVICESETUP "
                                         "deviceType=&quot;ALSA&quot;/&gt;\"/></PROPERTIES>"));
        const auto start = sv::standalone::openSettings(options);
        EXPECT_TRUE(start.notice.isEmpty());
        const auto setup = start.settings->getXmlValue("audioSetup");
        ASSERT_NE(setup, nullptr);
        EXPECT_EQ(setup->getStringAttribute("deviceType"), "ALSA");
        EXPECT_FALSE(folder.getChildFile("Prueba.settings.damaged").exists());
    }

    // deepSetup is shallow as a file, but its value decodes to 30,000 nested elements; deepFile is
    // deep itself and never closes. Both must be refused, and the second goes to
    // Prueba.settings(2).damaged because the first copy is still there.
    const std::string deepSetup = "<PROPERTIES><VALUE name=\"audioSetup\" val=\"" + repeated("&lt;a&gt;", 30000)
                                + "\"/></PROPERTIES>";
    const std::string deepFile = "<PROPERTIES>" + repeated("<VALUE>", 30000);
    const struct
    {
        const char* what;
        std::string text;
        const char* aside;
    } damaged[] = {
        { "an audio set-up 30,000 levels deep", deepSetup, "Prueba.settings.damaged" },
        { "a file 30,000 levels deep", deepFile, "Prueba.settings(2).damaged" },
    };
    for (const auto& d : damaged)
    {
        SCOPED_TRACE(d.what);
        ASSERT_TRUE(file.replaceWithData(d.text.data(), d.text.size()));
        const auto start = sv::standalone::openSettings(options);
        ASSERT_NE(start.settings, nullptr);
        EXPECT_TRUE(start.settings->getAllProperties().size() == 0) << "starts from defaults";
        EXPECT_TRUE(start.notice.contains(d.aside)) << start.notice;
        const auto aside = folder.getChildFile(d.aside);
        juce::MemoryBlock kept;
        ASSERT_TRUE(aside.loadFileAsData(kept));
        EXPECT_EQ(kept.toString().toStdString(), d.text) << "moved aside byte for byte";
        EXPECT_FALSE(file.exists());

        // After the move no file is left, so a second open starts without a notice: the user is
        // told once.
        const auto next = sv::standalone::openSettings(options);
        EXPECT_TRUE(next.notice.isEmpty()) << "said once";
    }
    folder.deleteRecursively();
}
TEST(StandaloneSettings, HostileFilesAreSetAsideWholeWithoutWaiting)
{
    // A FIFO is fed a file holding a value, so a reader that opened it blocking would be let go,
    // and seen to have read it.
    const auto folder = testTemporaryFolder().getNonexistentChildFile("sv-standalone-settings", "");
    const auto options = optionsIn(folder);
    const auto file = options.getDefaultFile();
    const std::string fed = sv::test::propertiesWith("<VALUE name=\"windowX\" val=\"10\"/>");
    for (const auto& hostile : sv::test::hostileSettingsFiles())
    {
        SCOPED_TRACE(hostile.what);
        // The folder is rebuilt for each hostile kind, so the moved-aside name is always
        // Prueba.settings.damaged.
        folder.deleteRecursively();
        ASSERT_TRUE(folder.createDirectory());
        ASSERT_TRUE(sv::test::makeHostile(file, hostile));
        std::optional<sv::test::FifoFeeder> feeder;
        if (hostile.kind == sv::test::HostileKind::fifo)
            feeder.emplace(file, fed);

        const auto start = sv::standalone::openSettings(options);
        // feeder is dropped only after openSettings returns. Empty settings then show that windowX
        // from the fed text was never read, and the copy set aside must hold the hostile file
        // whole.
        feeder.reset();
        ASSERT_NE(start.settings, nullptr);
        EXPECT_TRUE(start.settings->getAllProperties().size() == 0) << "starts from defaults";
        EXPECT_TRUE(start.notice.contains("Prueba.settings.damaged")) << start.notice;
        EXPECT_TRUE(sv::test::isHostileWhole(folder.getChildFile("Prueba.settings.damaged"), hostile));
    }
    folder.deleteRecursively();
}
} // namespace
