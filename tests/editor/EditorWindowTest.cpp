/*
 * Opens the real editor the processor creates in a desktop window, drives it through EditorProbe,
 * the processor's parameters and environment-variable hooks, and checks pixels, layout, card text,
 * the section choice and the file-dialog arguments. Each test gets a fresh processor from the
 * fixture. TearDown destroys the editor before the processor it came from. Messages are run
 * explicitly with the pump helpers wherever the editor works asynchronously.
 */
#include "editor/OrvelEditor.h"
#include "plugin/PluginProcessor.h"
#include "tests/editor/EditorProbe.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/fixtures/NsmpWriter.h"
#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/plugin/TestHome.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using sv::test::pixelIs;

// juce::String's plain char* constructor expects ASCII, so expected texts with non-ASCII
// characters go through fromUTF8.
juce::String u8(const char* text) { return juce::String::fromUTF8(text); }

/** Sets an environment variable for the life of the object. */
struct ScopedEnv
{
    // Overwrites any existing value, and the destructor unsets the variable instead of restoring
    // it. The name pointer is kept, so it must outlive the object; string literals are used
    // throughout.
    ScopedEnv(const char* n, const juce::String& value) : name(n) { setenv(name, value.toRawUTF8(), 1); }
    ~ScopedEnv() { unsetenv(name); }
    const char* name;
};

class EditorWindowTest : public ::testing::Test
{
protected:
    // The editor is destroyed first because it was created from the processor.
    void TearDown() override
    {
        closeEditor();
        processor.reset();
    }

    /** Opens the editor as a host does: created by the processor, shown in a desktop window. */
    void openEditor()
    {
        makeEditor();
        // An ASSERT inside this void helper returns only from the helper, and the calling test
        // then continues.
        ASSERT_NE(editor, nullptr);
        showEditor();
        // Runs the messages posted while the editor was built and shown.
        pump(50);
    }
    /** The editor as the processor makes it, before any message runs. */
    void makeEditor()
    {
        // Installed before any window exists, so the first window's X errors are already ignored.
        sv::test::ignoreXErrors();
        // dynamic_cast yields null if the processor makes a different editor type, which
        // openEditor's ASSERT reports.
        editor.reset(dynamic_cast<OrvelEditor*>(processor->createEditor()));
    }
    void showEditor()
    {
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible(true);
    }
    void closeEditor() { editor.reset(); }
    void pump(int ms) { sv::test::pump(ms); }

    // Reads the parameter's plain value, not its 0–1 form.
    float raw(const char* id) { return processor->apvts.getRawParameterValue(id)->load(); }
    void set(const char* id, float value)
    {
        // Converts to 0–1 and notifies as host automation would, so parameter listeners and
        // attachments see the change.
        auto* p = processor->apvts.getParameter(id);
        p->setValueNotifyingHost(p->convertTo0to1(value));
    }
    // The probe refers to the current editor and goes stale once closeEditor runs.
    EditorProbe probe() { return { *editor }; }

    // Declared before processor, so JUCE's GUI set-up is made first and torn down last.
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<OrvelProcessor> processor = std::make_unique<OrvelProcessor>();
    std::unique_ptr<OrvelEditor> editor;
};

TEST_F(EditorWindowTest, EverySectionDrawsThePalette)
{
    openEditor();
    // The initial size matches the figures EditorLayoutTest checks, so the keyboard and card
    // bounds below equal the body layout at 1100×760.
    ASSERT_EQ(editor->getWidth(), 1100);
    ASSERT_EQ(editor->getHeight(), 760);
    ASSERT_TRUE(editor->isOnDesktop());
    ASSERT_NE(editor->getPeer(), nullptr);
    // At scale 1, snapshot pixels line up one-to-one with the component coordinates used in these
    // checks.
    EXPECT_EQ(editor->getPeer()->getPlatformScaleFactor(), 1.0); // Xvfb at scale 1
    EXPECT_EQ(editor->getDesktopScaleFactor(), 1.0f);
    EXPECT_EQ(editor->getCurrentPanel(), 0);
    auto p = probe();
    EXPECT_TRUE(p.showLogo());
    const auto keyboard = p.keyboard().getBounds();
    EXPECT_EQ(keyboard, juce::Rectangle<int>(20, 588, 1060, 150));
    const auto card = p.display().getBounds();
    EXPECT_EQ(card, juce::Rectangle<int>(20, 64, 1060, 96));

    const char* names[] = { "piano", "organo", "samples", "synth", "fm" };
    for (int panel = 0; panel < 5; ++panel)
    {
        SCOPED_TRACE(names[panel]);
        editor->setPanel(panel);
        const auto image = sv::test::snapshot(*editor);
        sv::test::savePng(image, juce::String("section-") + names[panel]);

        EXPECT_TRUE(pixelIs(image, 10, 300, 0xff0b0b0e));  // window
        EXPECT_TRUE(pixelIs(image, 1090, 560, 0xff0b0b0e));
        EXPECT_TRUE(pixelIs(image, card.getCentreX(), card.getY() + 5, 0xff131317));
        EXPECT_TRUE(pixelIs(image, 30, keyboard.getBottom() - 10, 0xffeeeef0)); // white key A0
        for (int i = 0; i < 5; ++i)
        {
            SCOPED_TRACE(i);
            const auto tab = p.tabs()[size_t(i)]->getBounds();
            // A point 8 px inside the tab's top-right corner has one colour for the selected tab
            // and another for every other tab.
            EXPECT_TRUE(pixelIs(image, tab.getRight() - 8, tab.getY() + 4, i == panel ? 0xff343438 : 0xff131317));
            const auto outline = image.getPixelAt(tab.getCentreX(), tab.getY());
            // Amber is checked by channel ratios rather than an exact value: strong red, red well
            // above green, and green well above blue.
            if (i == panel) // amber outline
            {
                EXPECT_GT(outline.getRed(), 0xa0);
                EXPECT_GT(outline.getRed(), outline.getGreen() + 30);
                EXPECT_GT(outline.getGreen(), outline.getBlue() + 40);
            }
            else
            {
                EXPECT_LT(outline.getRed(), 0x40);
            }
            // Only the piano is on: its pilot alone is lit.
            const auto pilot = image.getPixelAt(tab.getX() + 17, tab.getCentreY());
            // The lit pilot follows the on switches, not the selected panel, so it is checked for
            // every panel in turn.
            EXPECT_EQ(pilot.getARGB() == 0xffffb547u, i == 0);
        }
        const auto logo = image.getPixelAt(45, 26); // the logo's amber ring
        // Checked on every panel, because the header is drawn the same way whichever section is
        // shown.
        EXPECT_GT(logo.getRed(), 0xc0);
        EXPECT_LT(logo.getBlue(), 0x80);
    }
}

TEST_F(EditorWindowTest, SectionsShowTheirOwnControls)
{
    openEditor();
    auto p = probe();
    EXPECT_TRUE(p.tuneKnob().isVisible());
    EXPECT_FALSE(p.samplesVolumeKnob().isVisible());

    // mouseUp is called directly with a made-up event at (60, 15) in the tab's own coordinates; no
    // mouseDown precedes it.
    p.tabs()[2]->mouseUp(sv::test::mouseAt(*p.tabs()[2], 60.0f, 15.0f)); // the caption shows the section
    EXPECT_EQ(editor->getCurrentPanel(), 2);
    EXPECT_EQ(raw("samplesOn"), 0.0f); // without switching it
    EXPECT_FALSE(p.tuneKnob().isVisible());
    EXPECT_TRUE(p.samplesVolumeKnob().isVisible());
    EXPECT_TRUE(p.volumeKnob().isVisible());
    EXPECT_TRUE(p.tabs()[2]->selected);
    EXPECT_FALSE(p.tabs()[0]->selected);

    // The samples section has no sample: the piano prompt, in the words the sample list picks.
    EXPECT_TRUE(p.display().empty);
    EXPECT_FALSE(p.display().loading);

    // pendingPanel is a request from the processor. The tick consumes it, resets it to −1 and
    // switches the section.
    processor->pendingPanel.store(4);
    p.tick();
    EXPECT_EQ(editor->getCurrentPanel(), 4);
    EXPECT_EQ(processor->pendingPanel.load(), -1);
    EXPECT_EQ(p.display().title, "FM");
}

TEST_F(EditorWindowTest, CardFollowsTheProcessor)
{
    openEditor();
    auto p = probe();
    auto& card = p.display();
    EXPECT_TRUE(card.empty);

    processor->installPianoSound(sv::test::testPiano());
    // sendSynchronousChangeMessage delivers the change at once, so the card updates without
    // pumping.
    processor->changeBroadcaster.sendSynchronousChangeMessage();
    EXPECT_FALSE(card.empty);
    EXPECT_EQ(card.title, juce::String::fromUTF8(processor->currentPiano()->displayName().c_str()));
    EXPECT_TRUE(card.subtitle.contains(u8(" zonas · "))) << card.subtitle;

    {
        // statusText is written under statusLock, the same lock the processor's readers take.
        const juce::ScopedLock lock(processor->statusLock);
        processor->statusText = "algo: falla";
    }
    processor->changeBroadcaster.sendSynchronousChangeMessage();
    EXPECT_EQ(card.error, "algo: falla");

    processor->installSampleSound(sv::test::testSample());
    // The sample is installed without a change message; setPanel rebuilds the card, so it shows
    // the new sample anyway.
    editor->setPanel(2);
    EXPECT_EQ(card.title, "Prueba");
    EXPECT_EQ(card.subtitle, u8("Sample (formato 4) · 1 zonas · mono · 0.1 MB"));

    editor->setPanel(1);
    EXPECT_EQ(card.title, u8("Órgano"));
    EXPECT_EQ(card.subtitle, u8("B3 · 888000000"));
    set("drawbar4", 6.0f);
    p.tick(); // the organ text follows automation on every tick
    EXPECT_EQ(card.subtitle, u8("B3 · 888600000"));
    sv::test::savePng(sv::test::snapshot(*editor), "section-organo-error");
}

TEST_F(EditorWindowTest, TouchButtonsFollowTheParameter)
{
    openEditor();
    auto buttons = probe().touchButtons();
    set("touch", 2.0f);
    EXPECT_TRUE(buttons[1]->getToggleState()); // Normal until the editor's next tick
    probe().tick();
    EXPECT_TRUE(buttons[2]->getToggleState());
    EXPECT_FALSE(buttons[1]->getToggleState());

    // triggerClick is asynchronous in JUCE, so the pump lets the click run before the parameter is
    // read.
    buttons[1]->triggerClick();
    pump(50);
    EXPECT_EQ(raw("touch"), 1.0f);
    EXPECT_TRUE(buttons[1]->getToggleState());
    EXPECT_FALSE(buttons[2]->getToggleState());
    EXPECT_FALSE(buttons[0]->getToggleState());
}

TEST_F(EditorWindowTest, StatusLineAndWideLayout)
{
    openEditor();
    probe().tick();
    // startsWith is used because further parts may follow the voices and rate.
    EXPECT_TRUE(editor->getStatusLine().startsWith(u8("0 voces · 0.0 kHz"))) << editor->getStatusLine();

    // setSize lays out at once. At 1800 the knobs are knobUnit(1800) = 92 wide, and the piano
    // groups fit one row.
    editor->setSize(1800, 1000);
    auto p = probe();
    EXPECT_EQ(p.volumeKnob().getWidth(), 92);
    EXPECT_EQ(p.tuneKnob().getY(), p.volumeKnob().getY()); // the piano section fits one row
    sv::test::savePng(sv::test::snapshot(*editor), "wide-1800x1000");

    // At the 980 px limit the logo stays and the tabs are 114 px, as in the layout test.
    editor->setSize(980, 680);
    EXPECT_TRUE(p.showLogo());
    EXPECT_EQ(p.tabs()[0]->getWidth(), 114);
    sv::test::savePng(sv::test::snapshot(*editor), "narrow-980x680");
}

TEST_F(EditorWindowTest, ClosingTakesTheAutosamplerWindowAlong)
{
    openEditor();
    const int desktopBefore = juce::Desktop::getInstance().getNumComponents();

    // Allocated raw and handed to the editor, which is expected to delete it on close; the
    // SafePointer shows whether it did.
    auto* autosampler = new juce::Component();
    autosampler->setSize(200, 100);
    autosampler->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    probe().setAutosamplerWindow(autosampler);
    const juce::Component::SafePointer<juce::Component> watch(autosampler);
    EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), desktopBefore + 1);

    closeEditor();
    EXPECT_EQ(watch.getComponent(), nullptr);
    // Both the editor's window and the autosampler window leave the desktop, hence one fewer than
    // before.
    EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), desktopBefore - 1); // the editor's window too
}

TEST_F(EditorWindowTest, FirstSectionFollowsTheSwitches)
{
    const struct
    {
        float piano, organ, synth, fm;
        int panel;
    } cases[] = {
        { 1, 1, 1, 1, 0 }, { 0, 0, 1, 1, 3 }, { 0, 0, 0, 1, 4 }, { 0, 1, 1, 1, 1 }, { 0, 0, 0, 0, 0 },
    };
    // The switches are set before each editor opens. The first switched-on section in order wins
    // (piano, organ, synth, FM), and with none on the first section is the piano.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.panel);
        set("pianoOn", c.piano);
        set("organOn", c.organ);
        set("synthOn", c.synth);
        set("fmOn", c.fm);
        openEditor();
        EXPECT_EQ(editor->getCurrentPanel(), c.panel);
        closeEditor();
    }
    // SV_PANEL names a section explicitly and overrides the switches, even while the piano is on.
    const ScopedEnv panel("SV_PANEL", "organ");
    set("pianoOn", 1.0f);
    openEditor();
    EXPECT_EQ(editor->getCurrentPanel(), 1);
}

TEST_F(EditorWindowTest, StartupHooksTakeOnlyAbsolutePaths)
{
    const juce::TemporaryFile preset(".ns4o");
    ASSERT_TRUE(preset.getFile().replaceWithText("no es un preset"));
    const auto oldCwd = juce::File::getCurrentWorkingDirectory();
    // The working directory is moved to the preset's folder, so the relative name would resolve if
    // it were accepted; it still must be ignored.
    preset.getFile().getParentDirectory().setAsCurrentWorkingDirectory();
    {
        const ScopedEnv relative("SV_ORGAN_PRESET", preset.getFile().getFileName());
        openEditor();
        closeEditor();
    }
    oldCwd.setAsCurrentWorkingDirectory();
    // The status text stays empty, which shows that the relative hook never reached the preset
    // reader.
    EXPECT_EQ(processor->snapshot().statusText, ""); // not read at all

    const ScopedEnv absolute("SV_ORGAN_PRESET", preset.getFile().getFullPathName());
    openEditor();
    EXPECT_NE(processor->snapshot().statusText, ""); // read, and refused by the organ preset reader
}

TEST_F(EditorWindowTest, TheFirstEditorSaysTheLibrarySettingsWereSetAside)
{
    // An instance created over a settings file nested 27,000 levels deep starts from the
    // defaults; its first editor shows why, its next one no longer.
    const auto settings = PianoLibrary::settingsFile();
    ASSERT_TRUE(settings.getParentDirectory().createDirectory());
    juce::String deep = "<PROPERTIES>";
    for (int i = 0; i < 27000; ++i)
        deep << "<VALUE>";
    ASSERT_TRUE(settings.replaceWithText(deep));
    processor = std::make_unique<OrvelProcessor>();

    openEditor();
    const auto shown = processor->snapshot().statusText;
    EXPECT_TRUE(shown.startsWith(u8("No se pudo leer la configuración de la biblioteca"))) << shown;
    sv::test::savePng(sv::test::snapshot(*editor), "settings-set-aside");
    closeEditor();

    {
        const juce::ScopedLock lock(processor->statusLock);
        // Cleared under the lock, so that an empty text after the second editor opens shows the
        // notice is not repeated.
        processor->statusText.clear();
    }
    openEditor();
    EXPECT_EQ(processor->snapshot().statusText, "");
    // Deletes the set-aside copy beside the settings file.
    settings.getSiblingFile("Library.settings.damaged").deleteFile();
}

TEST_F(EditorWindowTest, SampleHookLoadsAtOnceAndShowsTheSectionLater)
{
    const juce::TemporaryFile sample(".nsmp4");
    ASSERT_TRUE(sample.getFile().replaceWithText("no es un sample"));
    const ScopedEnv env("SV_SAMPLE", sample.getFile().getFullPathName());
    // The load runs while the editor is made; the switch waits for the message loop, so it
    // cannot have happened before the first message runs, however slow the machine is.
    makeEditor();
    ASSERT_NE(editor, nullptr);
    // samplesOn is already 1 before any message has run, showing the load happened during
    // construction.
    EXPECT_EQ(raw("samplesOn"), 1.0f); // the load switched the layer on
    EXPECT_EQ(editor->getCurrentPanel(), 0);
    showEditor();
    // Waits until every timer due within 500 ms has run, by which point the delayed switch to the
    // samples section is expected.
    ASSERT_TRUE(sv::test::pumpPastDelay(500));
    EXPECT_EQ(editor->getCurrentPanel(), 2);
}

TEST_F(EditorWindowTest, DelayedHooksSkipAClosedEditorAndADestroyedInstance)
{
    const juce::TemporaryFile library(".X8L");
    ASSERT_TRUE(library.getFile().replaceWithText("no es una biblioteca"));
    // The "#2" suffix is the performance index, read as parseFmHook reads it.
    const ScopedEnv fm("SV_FM", library.getFile().getFullPathName() + "#2");

    // Editor closed, instance alive: the load still runs. (The hook's delay is 1 s; waiting
    // past it means every callback due by then has run, in order, however late.)
    openEditor();
    closeEditor();
    ASSERT_TRUE(sv::test::pumpPastDelay(1000));
    // A status beginning with the file's name shows the delayed load ran after the editor had
    // closed.
    EXPECT_TRUE(processor->snapshot().statusText.startsWith(library.getFile().getFileName()))
        << processor->snapshot().statusText;

    // Instance destroyed before the delay ends: nothing is touched.
    openEditor();
    closeEditor();
    processor.reset();
    ASSERT_TRUE(sv::test::pumpPastDelay(1000));
    // This part passes by finishing: the delayed hook must leave the destroyed processor alone.
    SUCCEED();
}
} // namespace

TEST_F(EditorWindowTest, OpenDialogListsEachKindOfFileByName)
{
    // A stand-in for the desktop's dialog program, first on the search path: it writes down
    // the arguments it was started with and answers as a cancelled dialog does.
    const auto folder = testTemporaryFolder().getNonexistentChildFile("dialog-program", "");
    ASSERT_TRUE(folder.createDirectory());
    const auto arguments = folder.getChildFile("arguments.txt");
    const auto program = folder.getChildFile("zenity");
    // The script writes its arguments one per line to a .part file and then renames it, so the
    // file only appears once complete and the existence check never sees it half-written. Exit
    // status 1 is the cancelled answer.
    ASSERT_TRUE(program.replaceWithText("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments.getFullPathName()
                                        + ".part'\nmv '" + arguments.getFullPathName() + ".part' '"
                                        + arguments.getFullPathName() + "'\nexit 1\n",
                                        false, false, "\n"));
    ASSERT_TRUE(program.setExecutePermission(true));
    const juce::String path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", (folder.getFullPathName() + ":" + path).toRawUTF8(), 1);
    // Unset so the chooser does not look for the KDE dialog program instead.
    unsetenv("KDE_FULL_SESSION");
    const bool available = juce::FileChooser::isPlatformDialogAvailable();
    if (!available)
    {
        setenv("PATH", path.toRawUTF8(), 1);
        GTEST_SKIP() << "JUCE found no dialog program when it first looked: its own dialog is the one shown";
    }

    openEditor();
    probe().openButton().triggerClick();
    const bool ran = sv::test::pumpUntil([&] { return arguments.existsAsFile(); }, 60000);
    // PATH is restored right after the click's wait, before any assertion can end the test.
    setenv("PATH", path.toRawUTF8(), 1);
    ASSERT_TRUE(ran) << "the dialog program was not started";
    // Gives the editor time to handle the cancelled dialog.
    pump(100);

    juce::StringArray filters;
    // Each --file-filter argument has the form "label | patterns"; the text after the first '=' is
    // compared.
    for (const auto& line : juce::StringArray::fromLines(arguments.loadFileAsString()))
        if (line.startsWith("--file-filter="))
            filters.add(line.fromFirstOccurrenceOf("=", false, false));
    const juce::StringArray expected {
        "Todos los archivos admitidos | *.npno *.NPNO *.ns4n *.NS4N *.ns4o *.NS4O *.ns4y *.NS4Y *.nsmp3 *.NSMP3 "
        "*.nsmp4 *.NSMP4 *.svm *.SVM *.x7l *.X7L *.x7u *.X7U *.x8l *.X8L *.x8u *.X8U",
        "Pianos (.npno) | *.npno *.NPNO",
        "Presets de piano (.ns4n) | *.ns4n *.NS4N",
        u8("Presets de órgano (.ns4o) | *.ns4o *.NS4O"),
        "Presets de synth (.ns4y) | *.ns4y *.NS4Y",
        "Samples (.nsmp3, .nsmp4, .svm) | *.nsmp3 *.NSMP3 *.nsmp4 *.NSMP4 *.svm *.SVM",
        u8("Librerías FM (.x7l, .x7u, .x8l, .x8u) | *.x7l *.X7L *.x7u *.X7U *.x8l *.X8L *.x8u *.X8U"),
    };
    EXPECT_EQ(filters, expected) << filters.joinIntoString("\n");
    // A cancelled dialog leaves the piano path empty.
    EXPECT_EQ(processor->snapshot().pianoPath, juce::String()); // a cancelled dialog opens nothing
}

TEST_F(EditorWindowTest, ASynthSampleWithoutANameGoesByItsFileOnCardAndWaveButton)
{
    const auto file = testTemporaryFolder().getNonexistentChildFile("Cuerdas suaves", ".nsmp4");
    // The sample is written without a name, so both the card and the wave button have to fall back
    // to the file's name.
    ASSERT_TRUE(sv::test::writeNsmp(file.getFullPathName().toStdString(), sv::test::sineNsmp("")));
    processor->loadSynthSample(file);
    // loadSynthSample completes through the message loop, so the test pumps until the sample
    // appears.
    ASSERT_TRUE(sv::test::pumpUntil([&] { return processor->currentSynthSample() != nullptr; }));
    ASSERT_TRUE(processor->currentSynthSample()->name.empty());
    set("synthSource", 4.0f); // the Sample oscillator
    openEditor();
    editor->setPanel(3);
    pump(50);

    const auto name = file.getFileNameWithoutExtension();
    EXPECT_EQ(probe().display().subtitle, "Sample: " + name + u8(" · LP24"));
    juce::TextButton* waveButton = nullptr;
    // The wave button is found as a visible TextButton whose text ends in "▾"; if several match,
    // the last one wins.
    for (auto* child : editor->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*>(child); button != nullptr && button->isVisible()
                                                                    && button->getButtonText().endsWith(u8("▾")))
            waveButton = button;
    ASSERT_NE(waveButton, nullptr);
    EXPECT_EQ(waveButton->getButtonText(), name + u8("  ▾"));
    sv::test::savePng(sv::test::snapshot(*editor), "section-synth-sample-without-name");
}
