// The stand-alone program's own texts under Xvfb: a processor made for the stand-alone program
// gives JUCE Spanish texts for its window, its menu and its audio and MIDI settings, which are
// shown in real windows; screenshots of them are saved with the other test screenshots in the
// build folder for a look.

#include "plugin/PluginProcessor.h"
#include "plugin/StandaloneTexts.h"
#include "tests/support/TestOutput.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <gtest/gtest.h>

namespace
{
/** The texts of every button, label and menu box under `component`. */
void collectTexts(juce::Component& component, juce::StringArray& texts)
{
    if (auto* button = dynamic_cast<juce::Button*>(&component))
        texts.add(button->getButtonText());
    if (auto* label = dynamic_cast<juce::Label*>(&component))
        texts.add(label->getText());
    if (auto* box = dynamic_cast<juce::ComboBox*>(&component))
    {
        texts.add(box->getText());
        for (int i = 0; i < box->getNumItems(); ++i)
            texts.add(box->getItemText(i));
    }
    for (auto* child : component.getChildren())
        collectTexts(*child, texts);
}

void savePng(juce::Component& component, const juce::File& file)
{
    const auto image = component.createComponentSnapshot(component.getLocalBounds());
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
}
} // namespace

TEST(StandaloneTexts, TheStandaloneWindowAndItsSettingsSpeakSpanish)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    const juce::File shots(juce::String(sv::test::screenshotPath().string()));

    // JUCE's stand-alone window labels its options button "Options" without translating it and
    // makes the processor inside its constructor; this window stands in for it.
    juce::Component window;
    juce::TextButton options("Options");
    options.setBounds(8, 6, 80, 24);
    window.setSize(600, 40);
    window.addAndMakeVisible(options);
    juce::DocumentWindow desktopWindow("Sonvara Orvel", juce::Colours::black, 0, false);
    desktopWindow.setContentNonOwned(&window, true);

    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    auto processor = std::make_unique<OrvelProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    ASSERT_EQ(processor->wrapperType, juce::AudioProcessor::wrapperType_Standalone);

    // The audio and MIDI settings as the stand-alone window's dialog shows them.
    juce::AudioDeviceManager devices;
    devices.initialise(0, 2, nullptr, false);
    juce::AudioDeviceSelectorComponent selector(devices, 0, 0, 1, 2, true, true, true, false);
    selector.setSize(500, 450);

    // The button is renamed by a message the processor posted; this step runs after it. No
    // step waits on a clock.
    juce::StringArray windowTexts, settingsTexts;
    juce::MessageManager::callAsync([&] {
        collectTexts(window, windowTexts);
        collectTexts(selector, settingsTexts);
        savePng(window, shots.getChildFile("standalone-window.png"));
        savePng(selector, shots.getChildFile("standalone-settings.png"));
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    juce::MessageManager::getInstance()->runDispatchLoop();

    EXPECT_TRUE(windowTexts.contains("Opciones")) << windowTexts.joinIntoString(" | ");
    EXPECT_FALSE(windowTexts.contains("Options"));
    ASSERT_FALSE(settingsTexts.isEmpty());
    const char* english[] = { "Output:",    "Input:",          "Device:",  "Audio device type:",
                              "Test",       "Sample rate:",    "Audio buffer size:",
                              "<< none >>", "Active MIDI inputs:", "No MIDI inputs available",
                              "Active output channels:", "MIDI Output:" };
    for (const char* text : english)
        EXPECT_FALSE(settingsTexts.contains(text)) << text << " in " << settingsTexts.joinIntoString(" | ");
    EXPECT_TRUE(settingsTexts.contains("Entradas MIDI activas:") || settingsTexts.contains("No hay entradas MIDI"))
        << settingsTexts.joinIntoString(" | ");
    // The buffer sizes, listed when an audio device is open: "512 muestras (10.7 ms)".
    for (const auto& text : settingsTexts)
        EXPECT_FALSE(text.contains(" samples (")) << text;

    // The options menu is built when it opens; its items are these translations.
    EXPECT_EQ(TRANS("Audio/MIDI Settings..."), juce::String::fromUTF8("Ajustes de audio/MIDI…"));
    EXPECT_EQ(TRANS("Save current state..."), juce::String::fromUTF8("Guardar el estado actual…"));
    EXPECT_EQ(TRANS("Load a saved state..."), juce::String::fromUTF8("Cargar un estado guardado…"));
    EXPECT_EQ(TRANS("Reset to default state"), "Volver al estado inicial");
    EXPECT_EQ("<< " + TRANS("none") + " >>", "<< ninguno >>");
    EXPECT_EQ(TRANS("Output:"), "Salida:");
    EXPECT_EQ(TRANS("Test"), "Probar");
    EXPECT_EQ(TRANS("SIZE samples (LATENCY ms)"), "SIZE muestras (LATENCY ms)");

    desktopWindow.clearContentComponent();
    processor = nullptr;
    juce::LocalisedStrings::setCurrentMappings(nullptr);
}
