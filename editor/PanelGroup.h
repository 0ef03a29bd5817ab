#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>

/** One placeable block of the editor's body: the editor lists its own blocks, asks the organ,
    synth and FM panels for theirs and wraps all of them into rows. `OrganPanel::Group` is this
    type (`using Group = PanelGroup;`). Message thread. */
struct PanelGroup
{
    int width = 0; ///< preferred width in pixels
    /** Puts the block's controls into the rectangle it is given; called only from the editor's
        `resized()`, while the owner of the controls lives. */
    std::function<void(juce::Rectangle<int>)> place;
};
