#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <vector>

/** Where the editor's header widgets go for a window W × H. */
struct HeaderLayout
{
    int headerHeight = 0;
    juce::Rectangle<int> openButton, libraryButton;
    bool showLogo = false;
    std::array<juce::Rectangle<int>, 5> tabs; ///< PIANO, ÓRGANO, SAMPLES, SYNTH, FM
};

/** The header of a window `width` × `height`: filled from the right (open, library), the logo
    when 722 px remain, then the five tabs. */
HeaderLayout headerLayout(int width, int height);

/** Knob width of a window `width` wide: (width − 40) / 14 up to 92 from 936 px on, else 64. */
int knobUnit(int width);

/** Where the body's blocks go for a window W × H and the widths of its groups in order. */
struct BodyLayout
{
    juce::Rectangle<int> keyboard;
    juce::Rectangle<int> display;
    std::vector<juce::Rectangle<int>> groups; ///< one per group width, in order
    std::vector<int> rowOfGroup;              ///< row index of each group
    int rows = 0;
};

/** Wraps the groups into rows (a group joins the row while it fits with a 24-px gap; the first
    group of a row never wraps), sizes the keyboard from the number of rows and places the card,
    the rows and every group. Every size is clamped at 0 and at the space left. */
BodyLayout bodyLayout(int width, int height, const std::vector<int>& groupWidths);
