// Settings files are replaced only by a whole, checked copy: a save that the disk cuts short
// (JUCE's file stream reports it as a success) leaves the old file as it was.

#include "plugin/PianoLibrary.h"
#include "plugin/SafeSave.h"
#include "sampling/AutosamplerSettings.h"
#include "tests/plugin/FileSizeLimit.h"
#include "tests/plugin/Printers.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
/** Writes the first half of the bytes and reports success, as JUCE's buffered stream does when
    the disk fills up under it. */
bool halfWrite(juce::OutputStream& out, const void* data, std::size_t size)
{
    out.write(data, size / 2);
    return true;
}

juce::MemoryBlock bytesOf(const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData(bytes);
    return bytes;
}

juce::PropertiesFile::Options xmlOptions()
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1;
    return options;
}

class SafeSaveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = PianoLibrary::settingsFile().getParentDirectory();
        folder.deleteRecursively();
        ASSERT_TRUE(folder.createDirectory());
    }

    void TearDown() override { folder.deleteRecursively(); }

    /** The files in the settings folder besides `kept` and the library's lock file: leftovers
        of a save. */
    juce::StringArray strayFiles(const juce::File& kept) const
    {
        juce::StringArray stray;
        for (const auto& f : folder.findChildFiles(juce::File::findFiles, false))
            if (f != kept && f != PianoLibrary::settingsLockFile() && f != sv::autosampler::settingsLockFile(kept))
                stray.add(f.getFileName());
        return stray;
    }

    juce::File folder;
};

TEST_F(SafeSaveTest, SavesTheSameBytesAsJuce)
{
    const auto theirs = folder.getChildFile("juce.settings");
    const auto ours = folder.getChildFile("checked.settings");
    const std::pair<const char*, const char*> values[] = {
        { "folders", "/lib/uno\n/lib/Año \"dos\" & <tres>" },
        { "recent", "/lib/uno/Grand.npno" },
        { "templates", "<TEMPLATES><T name=\"a\" messages=\"B0 00 01\"/></TEMPLATES>" },
        { "empty", "" },
    };
    juce::PropertiesFile juceFile(theirs, xmlOptions());
    juce::PropertiesFile checkedFile(ours, xmlOptions());
    for (const auto& [key, value] : values)
    {
        juceFile.setValue(key, juce::String::fromUTF8(value));
        checkedFile.setValue(key, juce::String::fromUTF8(value));
    }
    ASSERT_TRUE(juceFile.save());
    ASSERT_TRUE(sv::safesave::saveProperties(checkedFile));
    EXPECT_FALSE(checkedFile.needsToBeSaved());
    EXPECT_TRUE(bytesOf(ours) == bytesOf(theirs)) << bytesOf(ours).toString();
    EXPECT_TRUE(strayFiles(ours).size() == 1 && strayFiles(ours)[0] == "juce.settings");
}

TEST_F(SafeSaveTest, AShortWriteKeepsEveryOldSettingsFileByteForByte)
{
    struct Case
    {
        const char* name;
        juce::File file;
        std::function<void()> save;   ///< a first save, which succeeds
        std::function<void()> change; ///< a second save, cut short
    };
    const auto librarySettings = PianoLibrary::settingsFile();
    const auto samplerSettings = folder.getChildFile("Sonvarex Orvel.muestreador");
    const Case cases[] = {
        { "Library.settings", librarySettings,
          [] {
              PianoLibrary library;
              ASSERT_TRUE(library.writeSetting("recent", juce::String::fromUTF8("/lib/uno/Año.npno")));
          },
          [] {
              PianoLibrary library;
              juce::String error;
              EXPECT_FALSE(library.writeSetting("recent", "/lib/dos/Otro piano con un nombre largo.npno", &error));
              EXPECT_TRUE(error.startsWith("No se pudo guardar")) << error;
          } },
        { "autosampler settings", samplerSettings,
          [&] {
              auto props = sv::autosampler::openSettingsFile(samplerSettings);
              sv::autosampler::Settings s;
              s.name = "Primera";
              sv::autosampler::writeSettings(*props, s);
          },
          [&] {
              auto props = sv::autosampler::openSettingsFile(samplerSettings);
              sv::autosampler::Settings s;
              s.name = "Segunda, con un nombre bastante más largo";
              s.programs = "1-20";
              sv::autosampler::writeSettings(*props, s);
              EXPECT_FALSE(props->needsToBeSaved()) << "JUCE's unchecked save would run later";
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.save();
        const auto before = bytesOf(c.file);
        ASSERT_GT(before.getSize(), 0u);
        {
            const sv::safesave::ScopedWriteForTests shortWrites(&halfWrite);
            c.change();
        }
        EXPECT_TRUE(bytesOf(c.file) == before) << bytesOf(c.file).toString();
        EXPECT_TRUE(strayFiles(c.file).isEmpty()) << strayFiles(c.file).joinIntoString(", ");
        folder.getChildFile("Library.settings").deleteFile();
        samplerSettings.deleteFile();
    }
}

TEST_F(SafeSaveTest, ADiskThatFillsDuringTheSaveKeepsLibrarySettings)
{
    const auto settings = PianoLibrary::settingsFile();
    {
        PianoLibrary library;
        ASSERT_TRUE(library.writeSetting("recent", juce::String::fromUTF8("/lib/uno/Año.npno")));
    }
    const auto before = bytesOf(settings);
    ASSERT_GT(before.getSize(), 32u);

    // No file may grow past 32 bytes: the system writes that much of the new settings and
    // reports the write as shorter than asked, which JUCE's stream does not pass on.
    bool written = true;
    juce::String error;
    {
        const ScopedFileSizeLimit small(32);
        ASSERT_TRUE(small.isActive());
        PianoLibrary library;
        written = library.writeSetting("recent", "/lib/dos/Grand.npno", &error);
    }

    EXPECT_FALSE(written);
    EXPECT_TRUE(error.startsWith("No se pudo guardar")) << error;
    EXPECT_TRUE(bytesOf(settings) == before) << bytesOf(settings).toString();
    EXPECT_TRUE(strayFiles(settings).isEmpty()) << strayFiles(settings).joinIntoString(", ");
}
} // namespace
