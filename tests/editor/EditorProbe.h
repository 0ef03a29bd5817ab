/*
 * Exposes private members of OrvelEditor to tests through the editor's friendship. The probe holds
 * only a reference, so it must not be used after its editor is destroyed. tick() runs the editor's
 * timer callback at once, so tests apply pending state without waiting for the timer.
 * setAutosamplerWindow hands the editor a window to manage.
 */
#pragma once

#include "editor/OrvelEditor.h"

#include <array>

/** Reaches inside an OrvelEditor for tests (the editor names this struct its friend). */
struct EditorProbe
{
    OrvelEditor& e;

    std::array<SectionTab*, 5> tabs() { return { &e.pianoTab, &e.organTab, &e.samplesTab, &e.synthTab, &e.fmTab }; }
    PianoDisplay& display() { return e.pianoDisplay; }
    juce::TextButton& libraryButton() { return e.libraryButton; }
    juce::TextButton& openButton() { return e.openButton; }
    std::array<juce::TextButton*, 3> touchButtons() { return { &e.lightButton, &e.normalButton, &e.hardButton }; }
    Knob& volumeKnob() { return e.volumeKnob; }
    Knob& tuneKnob() { return e.tuneKnob; }
    Knob& samplesVolumeKnob() { return e.samplesVolumeKnob; }
    juce::MidiKeyboardComponent& keyboard() { return e.keyboard; }
    bool showLogo() const { return e.showLogo; }
    juce::LookAndFeel& lookAndFeel() { return e.lookAndFeel; }
    void tick() { e.timerCallback(); }
    void setAutosamplerWindow(juce::Component* window) { e.autosamplerWindow = window; }
};
