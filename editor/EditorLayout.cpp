/*
 * Computes the editor's rectangles from its width and height, with no state between calls.
 * `headerLayout` takes the open and library buttons from the right end of the header, then places
 * an optional logo and five tabs from the left in the space that remains. `bodyLayout` packs
 * groups into rows, reserves the keyboard at the bottom and the display at the top, and stacks the
 * rows between them. Sizes are clamped with jmin and jmax so that shrinking the window leaves
 * zero-sized rectangles rather than overlapping ones.
 */
#include "editor/EditorLayout.h"

HeaderLayout headerLayout(int W, int H)
{
    HeaderLayout layout;
    const int headerH = juce::jmax(0, juce::jmin(H, 52));
    layout.headerHeight = headerH;
    const int y = 11;
    // 11 px stay free above and below the row.
    const int rowH = juce::jmax(0, headerH - 22);

    // `r` is the width still free inside the 20-px margins; each item takes its share from it.
    int r = juce::jmax(0, W - 40);
    const int openW = juce::jmin(r, 90);
    r -= openW;
    layout.openButton = { 20 + r, y, openW, rowH };
    r -= juce::jmin(r, 8);
    const int libraryW = juce::jmin(r, 110);
    r -= libraryW;
    layout.libraryButton = { 20 + r, y, libraryW, rowH };

    // The logo appears only when 722 px remain; it takes 170 px, and the tabs then start at 190.
    layout.showLogo = r >= 722;
    int x = 20;
    if (layout.showLogo)
    {
        x = 190;
        r -= 170;
    }
    // With r = 600 a tab is min((600 − 104) / 4, 120) = 120; below 440 it is 84.
    const int t = r >= 440 ? juce::jmin((r - 104) / 4, 120) : 84;
    for (int i = 0; i < 4; ++i)
    {
        const int tw = juce::jmin(r, t);
        layout.tabs[size_t(i)] = { x, y, tw, rowH };
        x += tw;
        r -= tw;
        const int gap = juce::jmin(r, 8);
        x += gap;
        r -= gap;
    }
    // The fifth tab is at most 72 px and never wider than what is left.
    layout.tabs[4] = { x, y, juce::jmin(r, juce::jmin(t, 72)), rowH };
    return layout;
}

int knobUnit(int W)
{
    // At W = 1200 the unit is min(1160 / 14, 92) = 82; below 936 it is 64.
    return W >= 936 ? juce::jmin((W - 40) / 14, 92) : 64;
}

BodyLayout bodyLayout(int W, int H, const std::vector<int>& groupWidths)
{
    BodyLayout layout;
    const int headerH = juce::jmax(0, juce::jmin(H, 52));
    const int footerH = juce::jmax(0, juce::jmin(H - headerH, 22));
    const int B = juce::jmax(0, H - headerH - footerH);
    const int A = W - 40;

    // Rows: a group joins the current row while it fits, with a 24-px gap before it.
    layout.rowOfGroup.resize(groupWidths.size());
    int x = 0;
    int row = -1;
    for (size_t i = 0; i < groupWidths.size(); ++i)
    {
        const int width = juce::jmax(0, groupWidths[i]);
        const int candidate = x > 0 ? x + 24 + width : width;
        // The first group always opens row 0, and a group wider than A still gets a row to itself.
        if (row < 0 || (x > 0 && candidate > A))
        {
            ++row;
            x = width;
        }
        else
        {
            x = candidate;
        }
        layout.rowOfGroup[i] = row;
    }
    const int n = row + 1;
    layout.rows = n;

    // The keyboard is B − 140·rows − 128, kept between 80 and 150 and within B. With B = 600 and 2
    // rows, that is 192, so the keyboard gets 150.
    const int k = juce::jmax(0, juce::jmin(150, juce::jmin(B, juce::jmax(80, B - 140 * n - 128))));
    layout.keyboard = { 20, headerH + B - k, juce::jmax(0, W - 40), k };

    const int M = B - k;
    const int h = juce::jmax(0, M - juce::jmin(M, 10) - 24);
    int top = headerH + 12;
    // The display takes a third of the middle height, at most 96 px.
    const int d = juce::jmin(h / 3, 96);
    layout.display = { 20, top, juce::jmax(0, W - 40), d };
    int remaining = h - d;
    const int gapAfterDisplay = juce::jmin(remaining, 12);
    top += d + gapAfterDisplay;
    remaining -= gapAfterDisplay;

    std::vector<juce::Rectangle<int>> rowBounds;
    for (int i = 0; i < n; ++i)
    {
        // Each row is up to 132 px, followed by an 8-px gap while space remains.
        const int rowH = juce::jmax(0, juce::jmin(remaining, 132));
        rowBounds.push_back({ 20, top, juce::jmax(0, W - 40), rowH });
        top += rowH;
        remaining -= rowH;
        const int gap = juce::jmax(0, juce::jmin(remaining, 8));
        top += gap;
        remaining -= gap;
    }

    layout.groups.resize(groupWidths.size());
    int lastRow = -1;
    int left = 0;
    int space = 0;
    for (size_t i = 0; i < groupWidths.size(); ++i)
    {
        const auto& rowArea = rowBounds[size_t(layout.rowOfGroup[i])];
        if (layout.rowOfGroup[i] != lastRow)
        {
            lastRow = layout.rowOfGroup[i];
            left = rowArea.getX();
            space = rowArea.getWidth();
        }
        else
        {
            const int gap = juce::jmin(space, 24);
            left += gap;
            space -= gap;
        }
        // A group is clipped to the space left in its row.
        const int width = juce::jmax(0, juce::jmin(space, groupWidths[i]));
        layout.groups[i] = { left, rowArea.getY(), width, rowArea.getHeight() };
        left += width;
        space -= width;
    }
    return layout;
}
