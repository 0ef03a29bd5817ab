/*
 * Drives the autosampler window's Content through its own controls, using a simulated sound module
 * in place of real devices. The fixture builds Seams that add the simulation as an audio device
 * type, list three MIDI outputs, and open a sink on the same module; an output named "Roto" fails
 * to open. Settings live in a temporary folder. Tests set controls with synchronous notifications
 * and call begin, stop or save. pumpUntil then ticks timerCallback to run the job. The tests check
 * the status text, the gathered settings, the libraries handed back, and the MIDI bytes the module
 * received.
 */
#include "sampling/AutosamplerWindow.h"

#include "tests/sampling/MessagePump.h"
#include "tests/sampling/SoundModuleSim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include "tests/plugin/TestHome.h"
#include "tests/support/TestOutput.h"

namespace sv::autosampler
{
/** Reaches the window's controls as a user would see them. */
struct ContentProbe
{
    // Held by reference, so a probe is usable only while its Content exists.
    Content& c;
    juce::ComboBox& midiOut() { return c.midiOutList; }
    juce::ComboBox& system() { return c.systemList; }
    juce::ComboBox& device() { return c.deviceList; }
    juce::ComboBox& inputs() { return c.inputsList; }
    juce::ComboBox& lowNote() { return c.lowNoteList; }
    juce::ComboBox& highNote() { return c.highNoteList; }
    juce::ComboBox& layers() { return c.layersList; }
    juce::ToggleButton& voice() { return c.voiceSwitch; }
    juce::TextEditor& msb() { return c.msbField; }
    juce::TextEditor& programs() { return c.programsField; }
    juce::TextEditor& name() { return c.nameField; }
    juce::TextEditor& preMidi() { return c.preMidiField; }
    juce::Slider& hold() { return c.holdSlider; }
    juce::Slider& tail() { return c.tailSlider; }
    juce::TextButton& stopButton() { return c.stopButton; }
    juce::TextButton& sampleButton() { return c.sampleButton; }
    juce::String status() { return c.statusLabel.getText(); }
    juce::String estimate() { return c.estimateLabel.getText(); }
    Settings& settings() { return c.settings; }
    juce::AudioDeviceManager& devices() { return c.deviceManager; }
    // A run is in progress exactly while the Content holds a job.
    bool running() { return c.job != nullptr; }
};
} // namespace sv::autosampler

namespace
{
using namespace sv::autosampler;

// Collects ids in list order, so tests can compare the whole list at once.
std::vector<int> itemIds(juce::ComboBox& box)
{
    std::vector<int> ids;
    for (int i = 0; i < box.getNumItems(); ++i)
        ids.push_back(box.getItemId(i));
    return ids;
}

juce::StringArray itemTexts(juce::ComboBox& box)
{
    juce::StringArray texts;
    for (int i = 0; i < box.getNumItems(); ++i)
        texts.add(box.getItemText(i));
    return texts;
}

class AutosamplerWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = testTemporaryFolder().getNonexistentChildFile("sv-window", "");
        ASSERT_TRUE(folder.createDirectory());
        settingsFile = folder.getChildFile("Sonvarex Orvel.muestreador");
    }
    void TearDown() override
    {
        module.stop();
        folder.deleteRecursively();
    }

    // By default there are four inputs and two devices. Tests pass fewer inputs or other device
    // names to reach other cases.
    Seams seams(int inputs = 4,
                juce::StringArray devices = {juce::String::fromUTF8("Interfaz genérica"), "PreSonus Quantum"})
    {
        Seams s;
        s.settingsFile = settingsFile;
        s.addDeviceTypes = [this, inputs, devices](juce::AudioDeviceManager& manager) {
            // The lambdas capture this, so module and midiOutputs are read when the Content calls
            // them. A test may therefore change midiOutputs before building each Content.
            manager.addAudioDeviceType(sv::test::makeSimDeviceType(module, devices, inputs));
        };
        s.listMidiOutputs = [this] { return midiOutputs; };
        s.openMidiOutput = [this](const juce::MidiDeviceInfo& info) -> std::unique_ptr<MidiSink> {
            // A null sink stands for an output that could not be opened.
            if (info.name == "Roto")
                return nullptr;
            return module.makeSink();
        };
        return s;
    }

    void storeSettings(std::initializer_list<std::pair<const char*, juce::String>> values)
    {
        // Writes raw values before any window opens, so tests can start from stored choices that
        // no longer fit.
        auto props = openSettingsFile(settingsFile);
        for (const auto& [key, value] : values)
            props->setValue(key, value);
        ASSERT_TRUE(props->save());
    }

    /** A short run of two voices, programs 3 and 7, one take each (C4, one layer, 0.5 s held),
        named "Prueba", written to `target`. */
    static void setUpTwoVoices(ContentProbe& probe, const juce::File& target)
    {
        // Id 61 is note 60 (C4), the root key the written libraries are checked for later.
        probe.lowNote().setSelectedId(61, juce::sendNotificationSync);
        probe.highNote().setSelectedId(61, juce::sendNotificationSync);
        probe.layers().setSelectedId(1, juce::sendNotificationSync);
        probe.hold().setValue(0.5, juce::sendNotificationSync);
        probe.tail().setValue(0.5, juce::sendNotificationSync);
        probe.voice().setToggleState(true, juce::sendNotificationSync);
        // Passing true sends the change notification, so the window gathers the new text.
        probe.programs().setText("3, 7", true);
        probe.name().setText("Prueba", true);
        probe.settings().folder = target;
    }

    /** Lets the window's timer run (as the message loop would) until `done` or a generous limit. */
    static bool pumpUntil(Content& content, const std::function<bool()>& done)
    {
        // Two minutes is far above what a short run takes. The 50 ms sleep lets the job's work
        // move on between ticks.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            content.timerCallback();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Members are built in declaration order, so the JUCE runtime exists before the module and is
    // torn down after it.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    juce::File folder, settingsFile;
    sv::test::SoundModuleSim module{4};
    // "MOTIF XS Port2" is listed before "Port1", so choosing Port1 shows that the default is not
    // simply the first matching name.
    juce::Array<juce::MidiDeviceInfo> midiOutputs{juce::MidiDeviceInfo("Midi Through", "through"),
                                                  juce::MidiDeviceInfo("MOTIF XS Port2", "m2"),
                                                  juce::MidiDeviceInfo("Motif XS Port1", "m1")};
};

TEST_F(AutosamplerWindowTest, OpensWithItsChoicesAndLooksRight)
{
    AutosamplerWindow window({}, seams());
    auto* content = dynamic_cast<Content*>(window.getContentComponent());
    ASSERT_NE(content, nullptr);
    ContentProbe probe{*content};
    // Title, fixed 760×680 size and no resizing are part of how the window should open.
    EXPECT_EQ(window.getName(), juce::String::fromUTF8("Muestreador — Sonvara Orvel"));
    EXPECT_EQ(content->getWidth(), 760);
    EXPECT_EQ(content->getHeight(), 680);
    EXPECT_FALSE(window.isResizable());

    EXPECT_EQ(probe.midiOut().getText(), "Motif XS Port1"); // a "motif" output that is not port 2, 3 or 4
    EXPECT_EQ(probe.device().getText(), "PreSonus Quantum");
    // A stereo pair's id is its first channel (1, 3). A mono input's id is 1000 plus its channel,
    // so four inputs give two pairs and four monos.
    EXPECT_EQ(itemIds(probe.inputs()), (std::vector<int>{1, 3, 1001, 1002, 1003, 1004}));
    EXPECT_EQ(itemTexts(probe.inputs()).joinIntoString("|"),
              juce::String::fromUTF8("1-2 (estéreo)|3-4 (estéreo)|1 (mono)|2 (mono)|3 (mono)|4 (mono)"));
    EXPECT_EQ(probe.status(), juce::String::fromUTF8("PreSonus Quantum · 48.0 kHz"));
    EXPECT_EQ(probe.estimate(),
              juce::String::fromUTF8("21 notas × 3 capas = 63 tomas · unos 5 min · unos 8 MB por voz"));
    EXPECT_FALSE(probe.stopButton().isEnabled());
    EXPECT_FALSE(probe.msb().isEnabled());

    // inputPair holds the zero-based first channel. Id 3 is pair 3-4, so inputPair is 2 and the
    // device's input mask has bits 2 and 3 set (0b1100). Mono id 1002 is channel 2, so inputPair
    // is 1 and the mask is 0b0010.
    probe.inputs().setSelectedId(3, juce::sendNotificationSync);
    EXPECT_FALSE(probe.settings().mono);
    EXPECT_EQ(probe.settings().inputPair, 2);
    auto* device = probe.devices().getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getActiveInputChannels().toInteger(), 0b1100);
    probe.inputs().setSelectedId(1002, juce::sendNotificationSync);
    EXPECT_TRUE(probe.settings().mono);
    EXPECT_EQ(probe.settings().inputPair, 1);
    EXPECT_EQ(device->getActiveInputChannels().toInteger(), 0b0010);

    probe.voice().setToggleState(true, juce::sendNotificationSync);
    // The bank field is enabled only while program change is on.
    EXPECT_TRUE(probe.msb().isEnabled());
    probe.programs().setText("1-9", false);
    content->updateEstimate(); // as the field's (asynchronous) change notification does
    EXPECT_TRUE(probe.estimate().contains("× 9 voces"));

    // Writes an image of the window and checks that the file exists.
    EXPECT_TRUE(sv::test::snapshot(*content, "autosampler-window").existsAsFile());
}

TEST_F(AutosamplerWindowTest, SavedChoicesThatNoLongerFitFallBack)
{
    // Each stored value is chosen so it cannot be used as it stands: a missing output, mono
    // channel 5 on a two-input device, and a high note below the low note.
    storeSettings({{"mono", "1"}, {"inputPair", "5"}, {"midiOut", "Ya no existe"}, {"audioDevice", juce::String::fromUTF8("Interfaz genérica")},
                   {"lowNote", "72"}, {"highNote", "40"}});
    Content content({}, seams(2));
    ContentProbe probe{content};
    EXPECT_EQ(probe.midiOut().getText(), "Midi Through"); // a lost saved output gives the first, not a "motif"
    EXPECT_EQ(probe.device().getText(), juce::String::fromUTF8("Interfaz genérica"));
    // The out-of-range mono input falls back to the first stereo pair, id 1, with inputPair 0.
    EXPECT_EQ(probe.inputs().getSelectedId(), 1);
    EXPECT_FALSE(probe.settings().mono);
    EXPECT_EQ(probe.settings().inputPair, 0);
    EXPECT_EQ(probe.settings().highNote, 72); // a highest note below the lowest reads as the lowest
    EXPECT_TRUE(probe.estimate().startsWith("1 notas"));
}

TEST_F(AutosamplerWindowTest, AnUnreadableSettingsFileIsSetAsideAndTheStatusSaysSo)
{
    // Nesting deep enough that the file is set aside unparsed, as in the settings-file tests.
    std::string deep = "<PROPERTIES>";
    for (int i = 0; i < 27000; ++i)
        deep += "<VALUE>";
    ASSERT_TRUE(settingsFile.replaceWithData(deep.data(), deep.size()));
    {
        Content content({}, seams());
        ContentProbe probe{content};
        EXPECT_TRUE(probe.status().startsWith("No se pudo leer")) << probe.status();
        // 3 is the default layer count, so the window carried on from defaults.
        EXPECT_EQ(probe.settings().layers, 3);
    }
    EXPECT_TRUE(settingsFile.getSiblingFile("Sonvarex Orvel.muestreador.ilegible").existsAsFile());
    Content reopened({}, seams());
    // The first window moved the file aside, leaving none to read, so a second window has nothing
    // to report.
    EXPECT_FALSE(ContentProbe{reopened}.status().startsWith("No se pudo leer")) << "said once";
}

TEST_F(AutosamplerWindowTest, OneInputDeviceLeavesNothingChosen)
{
    Content content({}, seams(1, {"Micro"}));
    ContentProbe probe{content};
    // One input allows no stereo pair, and no input is preselected (id 0).
    EXPECT_EQ(itemIds(probe.inputs()), (std::vector<int>{1001}));
    EXPECT_EQ(probe.inputs().getSelectedId(), 0);
}

TEST_F(AutosamplerWindowTest, EveryInputIsListed)
{
    Content content({}, seams(256, {"ALSA default"}));
    ContentProbe probe{content};
    // 256 inputs give 128 pairs and 256 monos. The last pair is at index 127, and the last mono,
    // channel 256, has id 1256.
    EXPECT_EQ(probe.inputs().getNumItems(), 128 + 256);
    EXPECT_EQ(probe.inputs().getItemText(127), juce::String::fromUTF8("255-256 (estéreo)"));
    EXPECT_EQ(probe.inputs().getItemId(128 + 255), 1256);
}

TEST_F(AutosamplerWindowTest, TheAudioSystemIsChosenAndRemembered)
{
    // Two simulated systems with different inputs: one device with 2 inputs, and one with 40.
    auto twoSystems = [this] {
        auto s = seams();
        s.addDeviceTypes = [this](juce::AudioDeviceManager& manager) {
            manager.addAudioDeviceType(
                sv::test::makeSimDeviceType(module, {juce::String::fromUTF8("Interfaz genérica")}, 2, "ALSA"));
            manager.addAudioDeviceType(sv::test::makeSimDeviceType(module, {"system"}, 40, "JACK"));
        };
        return s;
    };
    {
        Content content({}, twoSystems());
        ContentProbe probe{content};
        EXPECT_EQ(itemTexts(probe.system()).joinIntoString("|"), "ALSA|JACK");
        EXPECT_EQ(probe.system().getText(), "ALSA");
        EXPECT_EQ(itemTexts(probe.device()).joinIntoString("|"), juce::String::fromUTF8("Interfaz genérica"));

        // Choosing the second system switches the device manager, refills the device list, and
        // opens its device.
        probe.system().setSelectedId(2, juce::sendNotificationSync);
        EXPECT_EQ(probe.devices().getCurrentAudioDeviceType(), "JACK");
        EXPECT_EQ(itemTexts(probe.device()).joinIntoString("|"), "system");
        ASSERT_NE(probe.devices().getCurrentAudioDevice(), nullptr);
        EXPECT_EQ(probe.devices().getCurrentAudioDevice()->getName(), "system");
        // 40 inputs give 20 pairs and 40 monos.
        EXPECT_EQ(probe.inputs().getNumItems(), 20 + 40); // every input of the chosen system
        // Mono id 1038 is channel 38, so inputPair is 37.
        probe.inputs().setSelectedId(1001 + 37, juce::sendNotificationSync);
        EXPECT_EQ(probe.settings().inputPair, 37);
        content.updateEstimate(); // gathers, as every change of a control does
        content.save();
        // The chosen system is stored under its type name, so the reopened window below can pick
        // it again.
        EXPECT_EQ(openSettingsFile(settingsFile)->getValue("audioSystem"), "JACK");

        sv::test::snapshot(content, "autosampler-systems");
    }
    Content reopened({}, twoSystems());
    ContentProbe probe{reopened};
    EXPECT_EQ(probe.system().getText(), "JACK");
    EXPECT_EQ(probe.device().getText(), "system");
    // The reopened window restores system, device and the mono input from the file.
    EXPECT_EQ(probe.inputs().getSelectedId(), 1001 + 37);
    EXPECT_TRUE(probe.settings().mono);
}

TEST_F(AutosamplerWindowTest, BeginReportsWhatIsMissing)
{
    {
        // Each block builds a new Content, so the changed output list and seams apply from its
        // start.
        midiOutputs.clear();
        Content content({}, seams());
        ContentProbe probe{content};
        content.begin(false);
        EXPECT_EQ(probe.status(), juce::String::fromUTF8("Elige la salida MIDI del módulo."));
        EXPECT_FALSE(probe.running());
    }
    {
        midiOutputs = {juce::MidiDeviceInfo("Roto", "r")};
        Content content({}, seams());
        ContentProbe probe{content};
        content.begin(true);
        EXPECT_EQ(probe.status(), "No se pudo abrir Roto");
    }
    {
        midiOutputs = {juce::MidiDeviceInfo("Bueno", "b")};
        // With no devices the window reports the failed audio input when it opens. begin then asks
        // for an input rather than starting.
        Content content({}, seams(2, {}));
        ContentProbe probe{content};
        EXPECT_EQ(probe.status(), juce::String::fromUTF8("No se pudo abrir la entrada de audio."));
        content.begin(true);
        EXPECT_EQ(probe.status(), "Elige la entrada de audio.");
    }
    {
        Content content({}, seams());
        ContentProbe probe{content};
        // "NRPN 5" is not one of the accepted message forms, so begin stops at parsing the
        // pre-record list.
        probe.preMidi().setText("CC91=0, NRPN 5", true);
        content.begin(false);
        EXPECT_EQ(probe.status(), juce::String::fromUTF8("No entiendo este mensaje de «Antes de grabar»: NRPN 5. Usa "
                                                         "CC91=0, PC 5 o F0 … F7 en hexadecimal, separados por comas."));
        EXPECT_FALSE(probe.running());
        // begin saved what it gathered.
        auto props = openSettingsFile(settingsFile);
        // begin saves the gathered settings before it checks them, so the text that failed is
        // still kept.
        EXPECT_EQ(props->getValue("preMidi"), "CC91=0, NRPN 5");
    }
    {
        // A list past its limits says which limit, and a long entry is not shown whole.
        Content content({}, seams());
        ContentProbe probe{content};
        // kMaxSysExBytes data bytes plus F0 and F7 make a message past the system-exclusive limit.
        const auto dump = "F0" + juce::String::repeatedString(" 01", kMaxSysExBytes) + " F7";
        probe.preMidi().setText(dump, true);
        content.begin(false);
        // The status names the limit and shows only the start of the message, followed by an
        // ellipsis.
        EXPECT_EQ(probe.status(), juce::String::fromUTF8("No se puede enviar «Antes de grabar»: un mensaje de sistema "
                                                         "exclusivo pasa de 65536 bytes (empieza por «F0 01 01 01 01 "
                                                         "01 01 01 01 01 01 01 01…»)."));
        probe.preMidi().setText("CC7=1, " + juce::String::repeatedString("Z", 500), true);
        content.begin(false);
        // A 500-character unknown token is shown cut to 40 characters.
        EXPECT_EQ(probe.status(), juce::String::fromUTF8("No entiendo este mensaje de «Antes de grabar»: ")
                                      + juce::String::repeatedString("Z", 40)
                                      + juce::String::fromUTF8("…. Usa CC91=0, PC 5 o F0 … F7 en hexadecimal, "
                                                               "separados por comas."));
        // Saving a template parses the text the same way, so it refuses the same token with the
        // same shortening.
        content.saveTemplate();
        EXPECT_EQ(probe.status(), juce::String::fromUTF8("No se puede guardar: no entiendo «")
                                      + juce::String::repeatedString("Z", 40) + juce::String::fromUTF8("…»."));
        EXPECT_FALSE(probe.running());
    }
}

TEST_F(AutosamplerWindowTest, ARunHandsBackEveryLibraryInOrder)
{
    std::vector<juce::File> handedBack;
    Content content([&handedBack](const juce::File& f) { handedBack.push_back(f); }, seams(2));
    ContentProbe probe{content};
    setUpTwoVoices(probe, folder.getChildFile("Muestras"));
    // "12x" is read as bank 12 from its leading digits, and the name is trimmed to "Prueba".
    probe.msb().setText("12x", true);
    probe.name().setText("  Prueba ", true);

    // begin(false) starts the run. While it runs, Stop is enabled while Sample and the bank field
    // are disabled.
    content.begin(false);
    ASSERT_TRUE(probe.running()) << probe.status();
    EXPECT_TRUE(probe.stopButton().isEnabled());
    EXPECT_FALSE(probe.sampleButton().isEnabled());
    EXPECT_FALSE(probe.msb().isEnabled());
    ASSERT_TRUE(pumpUntil(content, [&] { return !probe.running(); }));

    ASSERT_EQ(handedBack.size(), 2u) << probe.status();
    // Each voice's library is named after the program, padded to three digits, and handed back in
    // run order.
    EXPECT_EQ(handedBack[0].getFileName(), "Prueba 003.svm");
    EXPECT_EQ(handedBack[1].getFileName(), "Prueba 007.svm");
    EXPECT_TRUE(probe.status().startsWith("Guardado: Prueba 007.svm")) << probe.status();
    EXPECT_TRUE(probe.sampleButton().isEnabled());
    for (const auto& file : handedBack)
    {
        std::string error;
        const auto sound = sv::svm::read(file, error);
        ASSERT_NE(sound, nullptr) << error;
        ASSERT_EQ(sound->zones.size(), 1u);
        EXPECT_EQ(sound->zones[0].rootKey, 60);
    }
    // Each voice is chosen with bank 12/0 and its program on channel 1 before its pre-record list.
    const auto bytes = module.receivedBytes();
    // The bytes are CC0 = 12, CC32 = 0, then a program change carrying program minus one, since
    // MIDI sends programs from 0: 3 becomes 2 and 7 becomes 6. The default pre-record list CC91 =
    // 0, CC93 = 0 follows, all with status bytes on channel 1.
    const std::vector<juce::uint8> select3{0xb0, 0, 12, 0xb0, 32, 0, 0xc0, 2, 0xb0, 91, 0, 0xb0, 93, 0};
    const std::vector<juce::uint8> select7{0xb0, 0, 12, 0xb0, 32, 0, 0xc0, 6, 0xb0, 91, 0, 0xb0, 93, 0};
    // The first voice's selection opens the received bytes. The second voice's selection must
    // appear somewhere after it.
    EXPECT_TRUE(std::equal(select3.begin(), select3.end(), bytes.begin()));
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), select7.begin(), select7.end()), bytes.end());
}

/** A run that ends early, by a lost input or by "Detener", says which libraries it wrote and
    which voices it did not; what a lost input leaves is handed back, what a stop leaves is
    not. */
TEST_F(AutosamplerWindowTest, ARunThatEndsEarlyNamesWhatItSaved)
{
    // The stop first: the module does not come back once it has gone.
    for (const bool stopped : {true, false})
    {
        SCOPED_TRACE(stopped ? "Detener" : "the module goes at the second voice");
        module.stop();
        module.noiseLevel = 1.0e-4f;
        if (!stopped)
            module.quitsOn = [](const juce::MidiMessage& m) { return m.isProgramChange() && m.getProgramChangeNumber() == 6; };
        std::vector<juce::File> handedBack;
        Content content([&handedBack](const juce::File& f) { handedBack.push_back(f); }, seams(2));
        ContentProbe probe{content};
        setUpTwoVoices(probe, folder.getChildFile(stopped ? "Paradas" : "Perdidas"));

        content.begin(false);
        ASSERT_TRUE(probe.running()) << probe.status();
        if (stopped)
        {
            // The second voice's program change and level check take seconds: time enough.
            ASSERT_TRUE(pumpUntil(content, [&] { return probe.status().startsWith("Guardado: Prueba 003.svm"); }));
            // Stop is pressed only once the first library has been saved, so exactly one library
            // exists.
            content.stop();
        }
        ASSERT_TRUE(pumpUntil(content, [&] { return !probe.running(); }));

        const auto kept = juce::String::fromUTF8("Se ha guardado Prueba 003.svm; no se ha guardado el programa 7.");
        if (stopped)
        {
            EXPECT_EQ(probe.status(), juce::String::fromUTF8("Detenido. ") + kept);
        }
        else
        {
            EXPECT_TRUE(probe.status().endsWith(juce::String::fromUTF8("Revisa la conexión y vuelve a empezar. ") + kept))
                << probe.status();
            EXPECT_TRUE(sv::test::snapshot(content, "autosampler-input-lost").existsAsFile());
        }
        // A lost input hands back the library it wrote. A stop hands back none, though the file
        // stays on disk in both cases.
        ASSERT_EQ(handedBack.size(), stopped ? 0u : 1u);
        EXPECT_TRUE(probe.settings().folder.getChildFile("Prueba 003.svm").existsAsFile());
        EXPECT_FALSE(probe.settings().folder.getChildFile("Prueba 007.svm").exists());
    }
}

TEST_F(AutosamplerWindowTest, StopAndCloseHandNothingBack)
{
    int handedBack = 0;
    {
        Content content([&handedBack](const juce::File&) { ++handedBack; }, seams(2));
        ContentProbe probe{content};
        // One note at the default layers, so the run is short but still under way when it is
        // stopped.
        probe.lowNote().setSelectedId(61, juce::sendNotificationSync);
        probe.highNote().setSelectedId(61, juce::sendNotificationSync);
        probe.settings().folder = folder;
        content.begin(false);
        ASSERT_TRUE(probe.running());
        // Stopping sets the status and disables Stop at once; the job then winds down through the
        // timer.
        content.stop();
        EXPECT_EQ(probe.status(), "Detenido.");
        EXPECT_FALSE(probe.stopButton().isEnabled());
        ASSERT_TRUE(pumpUntil(content, [&] { return !probe.running(); }));
        EXPECT_EQ(probe.status(), "Detenido.");
        EXPECT_TRUE(probe.sampleButton().isEnabled());

        // Closing the window during a run waits for the job and hands nothing back.
        content.begin(false);
        // The block ends while this run is still going, so the Content's destructor must wait for
        // the job.
        ASSERT_TRUE(probe.running());
    }
    EXPECT_EQ(handedBack, 0);
    // Neither the stopped run nor the closed one left a library in the folder.
    EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFiles, "*.svm"), 0);
}

TEST_F(AutosamplerWindowTest, TemplatesAreKeptInTheSettingsFile)
{
    Content content({}, seams());
    ContentProbe probe{content};
    EXPECT_TRUE(content.userTemplates().empty());
    // Stored templates are written to the settings file as TEMPLATES XML in list order.
    content.storeUserTemplates({{"Uno", "PC 1"}, {"Dos", "CC7=100"}});
    EXPECT_EQ(openSettingsFile(settingsFile)->getValue("templates"),
              "<TEMPLATES><TEMPLATE name=\"Uno\" messages=\"PC 1\"/><TEMPLATE name=\"Dos\" messages=\"CC7=100\"/></TEMPLATES>");

    const auto listed = content.userTemplates();
    // Id 2 fills the field with "CC91=0, CC93=0". Ids from 100 pick a user template by its
    // zero-based index, so 101 is "Dos", and 102 lies past the list and does nothing.
    content.templateChosen(2, listed);
    EXPECT_EQ(probe.preMidi().getText(), "CC91=0, CC93=0");
    content.templateChosen(101, listed);
    EXPECT_EQ(probe.preMidi().getText(), "CC7=100");
    content.templateChosen(102, listed);            // beyond the list: nothing
    // Ids from 200 delete by index. 200 removes "Uno", and on the new list 200 removes "Dos",
    // which leaves an empty element.
    content.templateChosen(200, listed);
    ASSERT_EQ(content.userTemplates().size(), 1u);
    EXPECT_EQ(content.userTemplates()[0].name, "Dos");
    content.templateChosen(200, content.userTemplates());
    EXPECT_EQ(openSettingsFile(settingsFile)->getValue("templates"), "<TEMPLATES/>");

    // The extra trailing F7 makes the last entry unreadable, so the template is refused.
    probe.preMidi().setText("CC7=100, F0 01 F7 F7", true);
    content.saveTemplate();
    EXPECT_EQ(probe.status(), juce::String::fromUTF8("No se puede guardar: no entiendo «F0 01 F7 F7»."));

    // A template that would make the file too large to read back is not saved.
    EXPECT_TRUE(content.addUserTemplate("Uno", "PC 1"));
    // The large template is refused because the settings file could no longer be read back, and
    // the list keeps only "Uno".
    EXPECT_FALSE(content.addUserTemplate("Enorme", juce::String::repeatedString("F0 01 F7, ", 500000)));
    ASSERT_EQ(content.userTemplates().size(), 1u);
    EXPECT_EQ(content.userTemplates()[0].name, "Uno");
}
TEST_F(AutosamplerWindowTest, TwoWindowsKeepEachOthersTemplates)
{
    // Reads the templates straight from the file, so the checks see what both windows wrote.
    auto stored = [this] { return templatesFromText(openSettingsFile(settingsFile)->getValue("templates")); };
    auto names = [](const std::vector<Template>& list) {
        juce::StringArray n;
        for (const auto& t : list)
            n.add(t.name);
        return n.joinIntoString("|");
    };
    auto second = std::make_unique<Content>(OnSaved{}, seams());
    {
        Content first({}, seams());
        first.addUserTemplate("Uno", "PC 1");
        second->addUserTemplate("Dos", "PC 2");
        // Adding under an existing name replaces that entry's text and keeps its place in the
        // list.
        first.addUserTemplate("Uno", "PC 11"); // same name: its text changes in its place
        EXPECT_EQ(names(stored()), "Uno|Dos");
        EXPECT_EQ(stored()[0].messages, "PC 11");

        // The second window's menu was opened before the first saved "Tres"; deleting from it
        // keeps "Tres".
        const auto listed = second->userTemplates();
        first.addUserTemplate("Tres", "PC 3");
        // The delete goes through a list read before "Tres" existed. It removes the entry that
        // list showed, "Uno", and keeps "Tres".
        second->templateChosen(200, listed);
        EXPECT_EQ(names(stored()), "Dos|Tres");
    } // closing the first window saves its settings
    EXPECT_EQ(names(stored()), "Dos|Tres");
    second.reset();
    // Closing the second window saves its settings without losing the first window's "Tres".
    EXPECT_EQ(names(stored()), "Dos|Tres");
}

} // namespace

namespace
{
TEST(AutosamplerWindowSystem, OpensAndClosesWithTheSystemsOwnDevices)
{
    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    const auto folder = testTemporaryFolder().getNonexistentChildFile("sv-window", "");
    ASSERT_TRUE(folder.createDirectory());
    {
        // Only the settings file is given, so the Content uses this machine's own audio and MIDI
        // devices.
        sv::autosampler::Seams seams;
        seams.settingsFile = folder.getChildFile("Sonvarex Orvel.muestreador");
        sv::autosampler::Content content({}, seams);
        sv::autosampler::ContentProbe probe{content};
        // Whatever this machine offers, the input lists stay within their cap and a status shows.
        EXPECT_LE(probe.inputs().getNumItems(), sv::autosampler::kMaxInputs * 3 / 2);
        EXPECT_TRUE(probe.status().isNotEmpty());
        // One timer tick with real devices must complete without a run in progress.
        content.timerCallback();
    }
    // Destroying the Content at the end of the block writes the settings file.
    EXPECT_TRUE(folder.getChildFile("Sonvarex Orvel.muestreador").existsAsFile());
    folder.deleteRecursively();
}
} // namespace
