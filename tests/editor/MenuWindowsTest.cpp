#include "editor/AboutWindow.h"
#include "editor/OrvelEditor.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/plugin/PresetTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace sv::test;

/** A picture of the (virtual) screen as `<name>.png` in the screenshot folder: every visible
    window drawn by the framework at scale 1 where it stands, back to front (the desktop lists
    its windows in that order, menus and other windows that stay on top last). */
void screenshot(const char* name)
{
    auto& desktop = juce::Desktop::getInstance();
    juce::Array<juce::Component*> windows;
    juce::Rectangle<int> area;
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent(i); window != nullptr && window->isVisible())
        {
            windows.add(window);
            area = area.getUnion(window->getScreenBounds());
        }
    ASSERT_FALSE(area.isEmpty()) << "no window to take a picture of";
    juce::Image screen(juce::Image::ARGB, area.getWidth(), area.getHeight(), true);
    {
        juce::Graphics g(screen);
        g.fillAll(juce::Colours::black);
        for (auto* window : windows)
        {
            const auto at = window->getScreenPosition() - area.getPosition();
            g.drawImageAt(window->createComponentSnapshot(window->getLocalBounds(), true, 1.0f), at.x, at.y);
        }
    }
    const auto target = sv::test::screenshotFolder().getChildFile(juce::String(name) + ".png");
    target.deleteFile();
    {
        juce::FileOutputStream out(target);
        ASSERT_TRUE(out.openedOk()) << target.getFullPathName();
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(screen, out));
    }
    EXPECT_TRUE(target.existsAsFile()) << target.getFullPathName();
}

template <typename Type>
Type* onDesktop()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* found = dynamic_cast<Type*>(desktop.getComponent(i)))
            return found;
    return nullptr;
}

using MenuWindows = PresetLoadingTest;

TEST_F(MenuWindows, TheCardOpensItsSectionMenuAndTheArrowsStepThroughTheList)
{
    PresetBits organ("ns4o", 130);
    organ.set(394, 1, 1);
    const auto organs = folder("Organos");
    for (const char* name : { "Blues.ns4o", "Gospel.ns4o", "Jazz.ns4o", "Rock.ns4o", "Soul.ns4o" })
        ASSERT_TRUE(writeBytes(organs.getChildFile(name), organ.bytes));
    addAndScan(organs);
    ASSERT_EQ(processor->library.organEntries().size(), 5u);

    std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditor());
    auto* orvel = dynamic_cast<OrvelEditor*>(editor.get());
    ASSERT_NE(orvel, nullptr);
    editor->setTopLeftPosition(10, 10);
    editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    editor->setVisible(true);
    pump(100);
    editor->toFront(true); // popup menus close at once in an application that has no focus
    pump(100);
    orvel->setPanel(1);

    // The arrows load the next and previous presets, wrapping around.
    orvel->step(+1);
    EXPECT_EQ(processor->snapshot().organPresetPath, organs.getChildFile("Blues.ns4o").getFullPathName());
    orvel->step(-1);
    EXPECT_EQ(processor->snapshot().organPresetPath, organs.getChildFile("Soul.ns4o").getFullPathName());

    // A menu opens at once; whether it then stays open depends on the X server's focus, which
    // a bare server gives as it likes, so it is counted before any message runs.
    pump(200); // the window's own configure events close a menu that is already open
    auto windows = juce::Desktop::getInstance().getNumComponents();
    orvel->showOrganMenu();
    EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), windows + 1) << "the organ menu opened";
    pump(400);
    screenshot("organ-menu");
    juce::PopupMenu::dismissAllActiveMenus();
    pump(100);

    // An empty section answers with its alert; the library menu opens from the header button.
    orvel->setPanel(4);
    orvel->step(+1);
    pump(100);
    auto* alert = onDesktop<juce::AlertWindow>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->getName(), "FM");
    delete alert;

    windows = juce::Desktop::getInstance().getNumComponents();
    orvel->showLibraryMenu();
    EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), windows + 1) << "the library menu opened";
    juce::PopupMenu::dismissAllActiveMenus();
    pump(100);

    // The editor goes while its menu is open: the menu closes and its answer finds no editor.
    orvel->showPianoMenu(); // no pianos and no presets: the library menu
    pump(100);
    editor.reset();
    pump(100);
    EXPECT_FALSE(juce::PopupMenu::dismissAllActiveMenus());
}

TEST_F(MenuWindows, TheAboutWindowOnScreen)
{
    sv::about::show();
    pump(400);
    screenshot("about-window");
    ASSERT_NE(sv::about::window(), nullptr);
    delete sv::about::window();
}

/** The menu window that `show` opens: the desktop window named "menu" that was not there before. */
template <typename Show>
juce::Component::SafePointer<juce::Component> menuOpenedBy(Show&& show)
{
    auto& desktop = juce::Desktop::getInstance();
    juce::Array<juce::Component*> before;
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        before.add(desktop.getComponent(i));
    show();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent(i); ! before.contains(c) && c->getName() == "menu")
            return c;
    return nullptr;
}

TEST_F(MenuWindows, ClosingOneEditorLeavesTheMenusOfAnotherOpen)
{
    // Two instances of the plug-in in one host, each with its editor in a window.
    auto otherProcessor = std::make_unique<OrvelProcessor>();
    std::unique_ptr<juce::AudioProcessorEditor> first(processor->createEditor());
    std::unique_ptr<juce::AudioProcessorEditor> second(otherProcessor->createEditor());
    auto* firstEditor = dynamic_cast<OrvelEditor*>(first.get());
    auto* secondEditor = dynamic_cast<OrvelEditor*>(second.get());
    ASSERT_NE(firstEditor, nullptr);
    ASSERT_NE(secondEditor, nullptr);
    first->setBounds(0, 0, 980, 680);
    second->setBounds(300, 120, 980, 680);
    for (auto* editor : { first.get(), second.get() })
    {
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible(true);
    }
    pump(200);
    second->toFront(true);
    pump(200);

    // Counted before any message runs: on a bare X server a menu may close by itself as soon as
    // the focus moves (see above).
    const auto firstMenu = menuOpenedBy([&] { firstEditor->showLibraryMenu(); });
    const auto secondMenu = menuOpenedBy([&] { secondEditor->showLibraryMenu(); });
    ASSERT_NE(firstMenu.getComponent(), nullptr);
    ASSERT_NE(secondMenu.getComponent(), nullptr);
    ASSERT_TRUE(secondMenu->isCurrentlyModal(false));

    first.reset();
    EXPECT_TRUE(firstMenu == nullptr || (! firstMenu->isVisible() && ! firstMenu->isCurrentlyModal(false)))
        << "the closed editor's menu is closed";
    ASSERT_NE(secondMenu.getComponent(), nullptr);
    EXPECT_TRUE(secondMenu->isCurrentlyModal(false)) << "the other editor's menu stays open";
    EXPECT_TRUE(secondMenu->isVisible());

    // The closed menu's answer arrives later and finds no editor.
    pump(300);
    screenshot("second-editor-menu-after-first-closed");
    if (secondMenu != nullptr)
    {
        // The menu as it draws itself, and the editor it belongs to, into the build folder.
        sv::test::savePng(secondMenu->createComponentSnapshot(secondMenu->getLocalBounds()), "second-editor-menu");
        sv::test::savePng(second->createComponentSnapshot(second->getLocalBounds()), "second-editor");
    }
    EXPECT_TRUE(firstMenu == nullptr) << "the closed editor's menu window is gone";
    juce::PopupMenu::dismissAllActiveMenus();
    pump(100);
    second.reset();
    pump(100);
    otherProcessor->library.stopScan();
}
} // namespace

