// Interim entry points of the section menus, the library menu, stepping, the open dialog and
// the autosampler; the menus' own files replace this one.

#include "editor/OrvelEditor.h"
#include "plugin/PluginProcessor.h"

void OrvelEditor::showPianoMenu() {}
void OrvelEditor::showOrganMenu() {}
void OrvelEditor::showSampleMenu() {}
void OrvelEditor::showSynthMenu() {}
void OrvelEditor::showFmMenu() {}
void OrvelEditor::showLibraryMenu() {}
void OrvelEditor::step(int) {}
void OrvelEditor::openAutosampler() {}

// The chooser is kept in fileChooser because launchAsync needs it alive until its callback has
// run.
void OrvelEditor::openFile()
{
    fileChooser = std::make_unique<juce::FileChooser>(juce::String::fromUTF8("Abrir"), juce::File(),
                                                      "*.npno;*.ns4n;*.ns4o;*.ns4y;*.nsmp3;*.nsmp4;*.svm;*.x7l;*.x7u;*.x8l;*.x8u");
    // The SafePointer lets the callback notice an editor closed while the dialog was open, and
    // then do nothing.
    const juce::Component::SafePointer<OrvelEditor> self(this);
    fileChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                             [self](const juce::FileChooser& chooser)
                             {
                                 auto* editor = self.getComponent();
                                 const auto file = chooser.getResult();
                                 // A cancelled dialog gives an empty File, so nothing loads;
                                 // otherwise loadAny's result picks the panel to show.
                                 if (editor == nullptr || file == juce::File())
                                     return;
                                 editor->setPanel(editor->processor.loadAny(file));
                             });
}
