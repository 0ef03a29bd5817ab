#pragma once

// The organ, synth and FM panels as the editor uses them. Until the panels are built these
// stand-ins add no controls; the panels' own headers replace them here.

#include "editor/PanelGroup.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

class OrvelProcessor;

/** Organ section (interim: no controls). */
class OrganPanel
{
public:
    using Group = PanelGroup;
    OrganPanel(juce::Component&, OrvelProcessor&) {}
    std::vector<Group> groups(int) { return {}; }
    std::vector<juce::Component*> components;
};

/** Synth section (interim: no controls). */
class SynthPanel
{
public:
    SynthPanel(juce::Component&, OrvelProcessor&) {}
    std::vector<OrganPanel::Group> groups(int) { return {}; }
    void update() {}
    std::vector<juce::Component*> components;
};

/** FM section (interim: no controls). */
class FmPanel
{
public:
    FmPanel(juce::Component&, OrvelProcessor&) {}
    std::vector<OrganPanel::Group> groups(int) { return {}; }
    void update() {}
    std::vector<juce::Component*> components;
};
