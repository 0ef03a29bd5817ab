// The framework's dialogs as a plug-in shows them: where an open, save or folder dialog starts,
// and that JUCE's own dialog, its questions and message boxes speak Spanish in a real window
// once a processor is made for a plug-in format. Pictures go to the tests' screenshot folder
// ("editor-screenshots" in the build's test folder, or SV_SCREENSHOT_DIR).

#include "tests/editor/XProperties.h"
#include "tests/plugin/TestHome.h"
#include "tests/sampling/MessagePump.h"

#include "editor/LibraryMenu.h"
#include "plugin/PluginProcessor.h"
#include "sampling/FileDialogs.h"

#include <gtest/gtest.h>

using namespace sv::test;

namespace
{
juce::String utf8(const char* s)
{
    return juce::String::fromUTF8(s);
}

/** The texts of every button, label, text field and menu box under `component`. */
void collectTexts(juce::Component& component, juce::StringArray& texts)
{
    if (auto* button = dynamic_cast<juce::Button*>(&component))
        texts.add(button->getButtonText());
    if (auto* label = dynamic_cast<juce::Label*>(&component))
        texts.add(label->getText());
    if (auto* box = dynamic_cast<juce::ComboBox*>(&component))
        for (int i = 0; i < box->getNumItems(); ++i)
            texts.add(box->getItemText(i));
    for (auto* child : component.getChildren())
        collectTexts(*child, texts);
}

/** The label under `component` that reads `text`, or null. */
juce::Label* findLabel(juce::Component& component, const juce::String& text)
{
    if (auto* label = dynamic_cast<juce::Label*>(&component); label != nullptr && label->getText() == text)
        return label;
    for (auto* child : component.getChildren())
        if (auto* found = findLabel(*child, text))
            return found;
    return nullptr;
}

/** Saves what the screen shows, other programs' windows included, as a PNG in the screenshot
    folder (nothing when the picture cannot be taken). */
void snapshotScreen(const Xlib& x, const juce::String& name)
{
    const auto picture = x.screen();
    if (picture.rgb.empty())
        return;
    juce::Image image(juce::Image::RGB, picture.width, picture.height, false);
    {
        juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
        for (int row = 0; row < picture.height; ++row)
            for (int column = 0; column < picture.width; ++column)
                pixels.setPixelColour(column, row,
                                      juce::Colour(0xff000000u | picture.rgb[size_t(row * picture.width + column)]));
    }
    const auto file = juce::File(juce::String(screenshotPath().string())).getChildFile(name + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (out.openedOk())
        juce::PNGImageFormat().writeImageToStream(image, out);
}

juce::StringArray textsOf(juce::Component& component)
{
    juce::StringArray texts;
    collectTexts(component, texts);
    return texts;
}

/** A processor made for the LV2 plug-in, as the host's instantiation makes it. */
std::unique_ptr<OrvelProcessor> lv2Processor()
{
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_LV2);
    auto processor = std::make_unique<OrvelProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    return processor;
}

class FileDialogsTest : public ::testing::Test
{
protected:
    void SetUp() override { sv::dialogs::allowNative(false); } // JUCE's own dialog, driven here
    void TearDown() override
    {
        sv::dialogs::allowNative(true);
        processor = nullptr;
        juce::LocalisedStrings::setCurrentMappings(nullptr);
    }

    /** Launches `chooser` with `flags` and returns JUCE's dialog once it is on screen. */
    juce::FileChooserDialogBox* launch(juce::FileChooser& chooser, int flags)
    {
        chooser.launchAsync(flags, [this](const juce::FileChooser&) { ++finished; });
        if (!pumpUntil([] { return modal<juce::FileChooserDialogBox>() != nullptr; }))
            return nullptr;
        return modal<juce::FileChooserDialogBox>();
    }

    WindowRuntime gui;
    std::unique_ptr<OrvelProcessor> processor;
    int finished = 0;
};
} // namespace

TEST_F(FileDialogsTest, ADialogStartsWhereItWasAskedOrElseInTheHomeFolder)
{
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    const auto root = testTemporaryFolder().getNonexistentChildFile("start", "");
    ASSERT_TRUE(root.getChildFile("Sonvara Pro").createDirectory());
    const auto existing = root.getChildFile("Sonvara Pro");
    const auto missing = root.getChildFile("Documents");

    struct Case
    {
        const char* what;
        juce::File wanted;
        bool keepName;
        juce::File expected;
    };
    const Case cases[] = {
        { "a folder that exists", existing, false, existing },
        { "a folder that is missing (Documents on a fresh account)", missing, false, home },
        { "a missing folder inside a missing one", missing.getChildFile("Pianos"), false, home },
        { "a name proposed in a folder that exists", existing.getChildFile("Piano.psnd"), true,
          existing.getChildFile("Piano.psnd") },
        { "a name proposed in a missing folder", missing.getChildFile("Piano.psnd"), true,
          home.getChildFile("Piano.psnd") },
        { "no start at all", juce::File(), false, home },
    };
    for (const auto& c : cases)
        EXPECT_EQ(sv::dialogs::startingPoint(c.wanted, c.keepName), c.expected) << c.what;
}

TEST_F(FileDialogsTest, TheOpenDialogOfAFreshAccountSpeaksSpanishAndStartsAtHome)
{
    processor = lv2Processor();
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    ASSERT_FALSE(juce::File::getSpecialLocation(juce::File::userDocumentsDirectory).isDirectory())
        << "the tests' home has no Documents folder";
    ASSERT_TRUE(home.getChildFile("Pianos").createDirectory());
    ASSERT_TRUE(home.getChildFile("Grand.npno").replaceWithText("x"));

    // As the editor's "Abrir…" button makes it.
    auto chooser = sv::dialogs::makeChooser(utf8("Abrir un piano, un preset (piano, órgano o synth), un sample o una "
                                                 "librería FM"),
                                            juce::File::getSpecialLocation(juce::File::userDocumentsDirectory),
                                            "*.npno;*.ns4o");
    auto* dialog = launch(*chooser, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles);
    ASSERT_NE(dialog, nullptr);
    auto* browser = findChild<juce::FileBrowserComponent>(*dialog);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->getRoot(), home);
    // The list is read on a thread of its own; the picture waits for it.
    auto* list = findChild<juce::FileListComponent>(*dialog);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(pumpUntil([list] { return list->directoryContentsList.getNumFiles() >= 2; }));

    const auto texts = textsOf(*dialog);
    for (const char* english : { "file:", "Open", "Cancel", "New Folder", "Home folder", "Desktop" })
        EXPECT_FALSE(texts.contains(english)) << english << " in " << texts.joinIntoString(" | ");
    for (const char* spanish : { "archivo:", "Abrir", "Cancelar" })
        EXPECT_TRUE(texts.contains(utf8(spanish))) << spanish << " missing from " << texts.joinIntoString(" | ");
    // The file name's label has room for its translation.
    auto* nameLabel = findLabel(*dialog, "archivo:");
    ASSERT_NE(nameLabel, nullptr);
    const auto needed = nameLabel->getFont().getStringWidthFloat(nameLabel->getText())
                        + static_cast<float>(nameLabel->getBorderSize().getLeftAndRight());
    EXPECT_GE(static_cast<float>(nameLabel->getWidth()) + 0.5f, needed);
    sv::test::snapshot(*dialog, "dialog-open-file");

    dialog->exitModalState(0);
    ASSERT_TRUE(pumpUntil([this] { return finished == 1; }));
}

TEST_F(FileDialogsTest, TheSaveAndFolderDialogsAndTheirQuestionsSpeakSpanish)
{
    processor = lv2Processor();
    const auto folder = testTemporaryFolder().getNonexistentChildFile("save", "");
    ASSERT_TRUE(folder.createDirectory());
    ASSERT_TRUE(folder.getChildFile("Piano.psnd").replaceWithText("viejo"));

    // A save dialog with JUCE's own overwrite question, and its "New Folder" question.
    auto saver = sv::dialogs::makeChooser("Guardar para Sonvara Pro", folder.getChildFile("Piano.psnd"), "*.psnd", true);
    auto* dialog = launch(*saver, juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                      | juce::FileBrowserComponent::warnAboutOverwriting);
    ASSERT_NE(dialog, nullptr);
    auto texts = textsOf(*dialog);
    for (const char* english : { "file:", "Save", "Cancel", "New Folder" })
        EXPECT_FALSE(texts.contains(english)) << english << " in " << texts.joinIntoString(" | ");
    for (const char* spanish : { "archivo:", "Guardar", "Cancelar", "Nueva carpeta" })
        EXPECT_TRUE(texts.contains(utf8(spanish))) << spanish << " missing from " << texts.joinIntoString(" | ");
    sv::test::snapshot(*dialog, "dialog-save");

    auto* newFolder = findButton(*dialog, "Nueva carpeta");
    ASSERT_NE(newFolder, nullptr);
    newFolder->triggerClick();
    ASSERT_TRUE(pumpUntil([] { return modal<juce::AlertWindow>() != nullptr; }));
    auto* question = modal<juce::AlertWindow>();
    EXPECT_EQ(question->getName(), "Nueva carpeta");
    EXPECT_NE(findButton(*question, "Crear la carpeta"), nullptr);
    EXPECT_NE(findButton(*question, "Cancelar"), nullptr);
    sv::test::snapshot(*question, "dialog-new-folder");
    question->exitModalState(0);
    ASSERT_TRUE(pumpUntil([dialog] { return modal<juce::FileChooserDialogBox>() == dialog; }));

    // Saving over the existing file asks first.
    auto* saveButton = findButton(*dialog, "Guardar");
    ASSERT_NE(saveButton, nullptr);
    saveButton->triggerClick();
    ASSERT_TRUE(pumpUntil([] { return modal<juce::AlertWindow>() != nullptr; }));
    auto* overwrite = modal<juce::AlertWindow>();
    EXPECT_EQ(overwrite->getName(), "El archivo ya existe");
    EXPECT_NE(findButton(*overwrite, "Reemplazar"), nullptr);
    EXPECT_NE(findButton(*overwrite, "Cancelar"), nullptr);
    sv::test::snapshot(*overwrite, "dialog-overwrite");
    overwrite->exitModalState(0);
    ASSERT_TRUE(pumpUntil([dialog] { return modal<juce::FileChooserDialogBox>() == dialog; }));
    dialog->exitModalState(0);
    ASSERT_TRUE(pumpUntil([this] { return finished == 1; }));

    // A folder dialog.
    auto folders = sv::dialogs::makeChooser("Carpeta con pianos .npno", folder, {});
    dialog = launch(*folders, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories);
    ASSERT_NE(dialog, nullptr);
    texts = textsOf(*dialog);
    for (const char* english : { "file:", "Open", "Cancel", "New Folder" })
        EXPECT_FALSE(texts.contains(english)) << english << " in " << texts.joinIntoString(" | ");
    sv::test::snapshot(*dialog, "dialog-folder");
    dialog->exitModalState(0);
    ASSERT_TRUE(pumpUntil([this] { return finished == 2; }));
}

TEST_F(FileDialogsTest, AMessageBoxOfThePlugInSaysAceptar)
{
    processor = lv2Processor();
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, "Samples", "Texto");
    ASSERT_TRUE(pumpUntil([] { return modal<juce::AlertWindow>() != nullptr; }));
    auto* box = modal<juce::AlertWindow>();
    EXPECT_NE(findButton(*box, "Aceptar"), nullptr);
    EXPECT_EQ(findButton(*box, "OK"), nullptr);
    sv::test::snapshot(*box, "dialog-message-box");
    box->exitModalState(0);
    pumpUntil([] { return modal<juce::AlertWindow>() == nullptr; });
}

TEST_F(FileDialogsTest, ProcessorsOfEveryPlugInFormatInstallTheSpanishTexts)
{
    for (const auto type : { juce::AudioProcessor::wrapperType_LV2, juce::AudioProcessor::wrapperType_VST3 })
    {
        juce::LocalisedStrings::setCurrentMappings(nullptr);
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
        processor = std::make_unique<OrvelProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        EXPECT_EQ(TRANS("Cancel"), "Cancelar") << processor->getWrapperTypeDescription(type);
        EXPECT_EQ(TRANS("New Folder"), "Nueva carpeta");
        // The buffer sizes JUCE's audio settings list, and the months of its file lists.
        EXPECT_EQ(TRANS("SIZE samples (LATENCY ms)").replace("SIZE", "512").replace("LATENCY", "10.7"),
                  "512 muestras (10.7 ms)");
        EXPECT_EQ(juce::Time::getMonthName(11, true), "dic");
    }
}

TEST_F(FileDialogsTest, TheDesktopDialogStartsWhereAskedAndLeavesTheProcessWhereItWas)
{
    if (!juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "neither zenity nor kdialog is installed: JUCE's own dialog is the one shown";
    sv::test::Xlib x;
    ASSERT_NE(x.display, nullptr);
    processor = lv2Processor();
    sv::dialogs::allowNative(true);
    const auto workingFolder = juce::File::getCurrentWorkingDirectory();

    // As the editor's "Abrir…" makes it on a fresh account: Documents is missing.
    const auto title = utf8("Abrir un piano, un preset (piano, órgano o synth), un sample o una librería FM");
    auto chooser = sv::dialogs::makeChooser(title, juce::File::getSpecialLocation(juce::File::userDocumentsDirectory),
                                            sv::menus::openFilePattern());
    chooser->setFileTypeNames(sv::menus::openFileTypes());
    chooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                         [this](const juce::FileChooser&) { ++finished; });
    EXPECT_EQ(juce::File::getCurrentWorkingDirectory(), workingFolder);

    // The dialog program's window, found by its title.
    const auto titled = [&] {
        for (const auto window : x.topLevelWindows())
            if (x.read(window, "_NET_WM_NAME").bytes == title.toStdString())
                return true;
        return false;
    };
    EXPECT_TRUE(pumpUntil(titled, 60000)) << "no window titled " << title;

    // A picture of the screen for a look, taken once the program had a moment to draw (the
    // picture only; nothing checked depends on it). The dialog is another program's window,
    // which the framework's snapshots cannot draw, so the picture comes from the X server.
    pumpFor(2000);
    snapshotScreen(x, "dialog-desktop");

    chooser = nullptr; // ends the dialog program
    EXPECT_EQ(finished, 0);
}
