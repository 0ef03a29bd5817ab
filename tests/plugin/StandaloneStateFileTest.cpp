// Where the stand-alone program's «Guardar el estado actual…» and «Cargar un estado guardado…»
// dialogs start: JUCE's StandalonePluginHolder, as patched, with the plug-in made as the
// stand-alone program makes it.

#include <juce_audio_plugin_client/utility/juce_IncludeModuleHeaders.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <gtest/gtest.h>

namespace
{
// Each case stores lastStateFile and checks the file getLastFile offers. With nothing stored, or
// with a folder stored, it offers Sonvara Orvel under home. A file in a missing folder keeps its
// name but moves to home, and a file in an existing folder is offered as it is.
TEST(StandaloneStateFile, AMissingFolderIsNeverOfferedAsTheFileName)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    // The run's home must lack a documents folder, so home is the fallback the cases expect.
    ASSERT_FALSE(juce::File::getSpecialLocation(juce::File::userDocumentsDirectory).exists())
        << "the test's own home has no documents folder";
    const auto kept = home.getChildFile("estados").getChildFile("Piano de cola");
    ASSERT_TRUE(kept.getParentDirectory().createDirectory());

    const struct
    {
        const char* what;
        juce::String lastStateFile;
        juce::File start;
    } cases[] = {
        { "none yet", {}, home.getChildFile("Sonvara Orvel") },
        { "in a folder that is gone", home.getChildFile("borrada/Órgano").getFullPathName(), home.getChildFile("Órgano") },
        { "a folder", home.getFullPathName(), home.getChildFile("Sonvara Orvel") },
        { "in a folder that is there", kept.getFullPathName(), kept },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::PropertySet settings;
        settings.setValue("lastStateFile", c.lastStateFile);
        juce::StandalonePluginHolder holder(&settings, false);
        EXPECT_EQ(holder.getLastFile(), c.start);
    }
    kept.getParentDirectory().deleteRecursively();
}
} // namespace
