// The editor's entry points into the section menus, the library menu, the arrows' stepping,
// the "Abrir…" dialog and the autosampler window. What they show and what a choice means is
// decided in SectionMenus and LibraryMenu; these only show it and act on it, and every
// asynchronous answer first checks that the editor is still there.

#include "editor/LibraryMenu.h"
#include "editor/OrvelEditor.h"
#include "editor/SectionMenus.h"
#include "plugin/PluginProcessor.h"
#include "sampling/AutosamplerWindow.h"
#include "sampling/FileDialogs.h"

namespace
{
// Builds the menu of section `panel` (0 piano … 4 FM) and shows it against `card`. Its library
// entry leads back to `showLibraryMenu` through the callback.
void showSection(OrvelEditor& editor, OrvelProcessor& processor, juce::Component& card, int panel)
{
    const juce::Component::SafePointer<juce::Component> safeEditor(&editor);
    sv::menus::show(sv::menus::buildSectionMenu(processor, panel), card, safeEditor, processor,
                    [&editor] { editor.showLibraryMenu(); });
}

// The starting folder of both the "Abrir…" dialog and the add-folder dialog.
juce::File documentsFolder()
{
    return juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
}
} // namespace

// All five section menus are shown against `pianoDisplay`, the one info card shared by every
// section.
void OrvelEditor::showPianoMenu()
{
    showSection(*this, processorRef, pianoDisplay, 0);
}

void OrvelEditor::showOrganMenu()
{
    showSection(*this, processorRef, pianoDisplay, 1);
}

void OrvelEditor::showSampleMenu()
{
    showSection(*this, processorRef, pianoDisplay, 2);
}

void OrvelEditor::showSynthMenu()
{
    showSection(*this, processorRef, pianoDisplay, 3);
}

void OrvelEditor::showFmMenu()
{
    showSection(*this, processorRef, pianoDisplay, 4);
}

void OrvelEditor::showLibraryMenu()
{
    // `built` pairs the menu with the handler that turns a menu item id back into a choice. The
    // handler is moved into the callback so it outlives this call.
    auto built = sv::menus::buildLibraryMenu(processorRef.library.folders());
    const juce::Component::SafePointer<OrvelEditor> self(this);
    built.menu.setLookAndFeel(&lookAndFeel);
    built.menu.showMenuAsync(
        juce::PopupMenu::Options().withTargetComponent(&libraryButton),
        [self, handler = std::move(built.handler)](int id) {
            auto* editor = self.getComponent();
            if (editor == nullptr)
                return;
            // `carryOut` handles choices that only touch the processor. When it reports them done,
            // nothing is left for the editor; otherwise only the autosampler and add-folder
            // actions remain.
            const auto choice = handler.decode(id);
            if (sv::menus::carryOut(editor->processorRef, choice))
                return;

            using Action = sv::menus::LibraryChoice::Action;
            if (choice.action == Action::autosampler)
            {
                editor->openAutosampler();
            }
            else if (choice.action == Action::addFolder)
            {
                // The chooser is kept in the editor's member so it stays alive while the
                // asynchronous dialog is open.
                editor->fileChooser = sv::dialogs::makeChooser("Carpeta con pianos .npno", documentsFolder(), {});
                editor->fileChooser->launchAsync(
                    juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                    [self](const juce::FileChooser& chooser) {
                        auto* owner = self.getComponent();
                        const auto folder = chooser.getResult();
                        // A cancelled dialog gives an empty path. A path that is not a folder is
                        // ignored as well.
                        if (owner == nullptr || folder.getFullPathName().isEmpty() || ! folder.isDirectory())
                            return;
                        owner->processorRef.library.addFolder(folder);
                    });
            }
        });
}

void OrvelEditor::step(int direction)
{
    // Asks for the item after or before the current one in the section on screen. A result other
    // than `none` is carried out at once.
    const auto choice = sv::menus::stepChoice(processorRef, currentPanel, direction);
    if (choice.action != sv::menus::MenuChoice::Action::none)
    {
        sv::menus::carryOut(processorRef, choice);
        return;
    }
    // An empty section opens its menu instead (the pianos, the library menu).
    switch (currentPanel)
    {
        case 1: showOrganMenu(); break;
        case 2: showSampleMenu(); break;
        case 3: showSynthMenu(); break;
        case 4: showFmMenu(); break;
        default: showLibraryMenu(); break;
    }
}

void OrvelEditor::openFile()
{
    fileChooser = sv::dialogs::makeChooser(
        juce::String::fromUTF8("Abrir un piano, un preset (piano, órgano o synth), un sample o una librería FM"),
        documentsFolder(), sv::menus::openFilePattern());
    fileChooser->setFileTypeNames(sv::menus::openFileTypes());
    const juce::Component::SafePointer<OrvelEditor> self(this);
    fileChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                             [self](const juce::FileChooser& chooser) {
                                 auto* editor = self.getComponent();
                                 if (editor == nullptr)
                                     return;
                                 // `openChosenFile` returns the panel the file was loaded into. An
                                 // empty result leaves the current panel on screen.
                                 if (const auto panel = sv::menus::openChosenFile(editor->processorRef, chooser.getResult()))
                                     editor->setPanel(*panel);
                             });
}

void OrvelEditor::openAutosampler()
{
    // A window that is already open is brought to the front instead of opening a second one.
    if (auto* open = autosamplerWindow.getComponent())
    {
        open->toFront(true);
        return;
    }
    // The window holds the processor only through this callback, which the editor's destructor
    // makes unreachable by deleting the window first.
    auto& owner = processorRef;
    // Each file the autosampler saves is handed to `autosamplerSaved` together with the processor.
    autosamplerWindow = new AutosamplerWindow([&owner](const juce::File& file) { sv::menus::autosamplerSaved(owner, file); });
}
