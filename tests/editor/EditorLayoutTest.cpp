/*
 * Checks the pure layout functions (headerLayout, knobUnit, bodyLayout) against fixed rectangles
 * at the initial 1100×760 size, at the narrow limit and at degenerate sizes. The initial-size
 * header and body numbers match the ones EditorWindowTest reads back from a live editor, so a
 * change to a layout rule needs both tests updated.
 */
#include "editor/EditorLayout.h"

#include <gtest/gtest.h>

namespace
{
using R = juce::Rectangle<int>;

TEST(EditorLayout, HeaderAtTheInitialSize)
{
    const auto h = headerLayout(1100, 760);
    EXPECT_EQ(h.headerHeight, 52);
    // At width 1100 the open button ends 20 px from the right edge (990 + 90 = 1080), and the
    // library button ends 8 px left of it (872 + 110 = 982 = 990 − 8). The top of 11 centres a 30
    // px button in the 52 px header.
    EXPECT_EQ(h.openButton, R(990, 11, 90, 30));
    EXPECT_EQ(h.libraryButton, R(872, 11, 110, 30));
    EXPECT_TRUE(h.showLogo);
    // Tabs step by 128 px, a 120 px tab plus an 8 px gap; the fifth is narrower at 72 px.
    const int xs[] = { 190, 318, 446, 574, 702 };
    for (size_t i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(h.tabs[i], R(xs[i], 11, i < 4 ? 120 : 72, 30));
    }
}

TEST(EditorLayout, HeaderAtItsLimitsAndBelow)
{
    const auto narrow = headerLayout(980, 680);
    EXPECT_TRUE(narrow.showLogo); // 732 px remain left of the library button
    // At 980 the first four tabs shrink from 120 to 114 px while the fifth keeps its 72.
    EXPECT_EQ(narrow.tabs[0], R(190, 11, 114, 30));
    EXPECT_EQ(narrow.tabs[4].getWidth(), 72);

    // Eleven pixels narrower than 980, the logo is dropped and the first tab moves to the 20 px
    // left margin.
    const auto tooNarrow = headerLayout(969, 680);
    EXPECT_FALSE(tooNarrow.showLogo);
    EXPECT_EQ(tooNarrow.tabs[0].getX(), 20);

    // Tiny windows squeeze every widget to nothing rather than overlapping or going negative.
    for (int w : { 0, 10, 60, 200, 500 })
    {
        SCOPED_TRACE(w);
        const auto tiny = headerLayout(w, 30);
        EXPECT_GE(tiny.openButton.getWidth(), 0);
        EXPECT_GE(tiny.openButton.getHeight(), 0);
        for (const auto& tab : tiny.tabs)
        {
            EXPECT_GE(tab.getWidth(), 0);
            // Each tab must end inside the 20 px margins, or at 20 when the window is narrower
            // than 40; the +1 allows one pixel of slack.
            EXPECT_LE(tab.getRight(), juce::jmax(20, w - 20) + 1);
        }
    }
}

TEST(EditorLayout, KnobUnit)
{
    // 1800 gives 92, the knob width that the wide-window editor test expects.
    EXPECT_EQ(knobUnit(1100), 75);
    EXPECT_EQ(knobUnit(980), 67);
    EXPECT_EQ(knobUnit(1800), 92);
    EXPECT_EQ(knobUnit(935), 64);
}

TEST(EditorLayout, PianoSectionAtTheInitialSizeWrapsIntoTwoRows)
{
    const auto body = bodyLayout(1100, 760, { 375, 180, 300, 195 });
    EXPECT_EQ(body.rows, 2);
    // The keyboard's bottom is 738, 22 px above the 760 edge; the display starts 12 px below the
    // 52 px header.
    EXPECT_EQ(body.keyboard, R(20, 588, 1060, 150));
    EXPECT_EQ(body.display, R(20, 64, 1060, 96));
    ASSERT_EQ(body.groups.size(), 4u);
    // Groups sit 24 px apart: 20 + 375 + 24 = 419 and 419 + 180 + 24 = 623. A fourth group at 623
    // + 300 + 24 = 947 would end at 1142, past the 1080 right margin, so it goes to y 312, 8 px
    // under the first row (172 + 132 = 304).
    EXPECT_EQ(body.groups[0], R(20, 172, 375, 132));
    EXPECT_EQ(body.groups[1], R(419, 172, 180, 132));
    EXPECT_EQ(body.groups[2], R(623, 172, 300, 132));
    EXPECT_EQ(body.groups[3], R(20, 312, 195, 132)); // the fourth group wraps
}

TEST(EditorLayout, WideWindowKeepsOneRow)
{
    const int u = knobUnit(1800);
    // Group widths built from knobUnit(1800) fit into a single row at 1800 px.
    const auto body = bodyLayout(1800, 1000, { 5 * u, 180, 4 * u, u + 120 });
    EXPECT_EQ(body.rows, 1);
    for (int row : body.rowOfGroup)
        EXPECT_EQ(row, 0);
}

TEST(EditorLayout, FirstGroupOfARowNeverWrapsAndSmallWindowsSqueeze)
{
    // A first group wider than the row is clamped to 300 − 2 × 20 = 260 px instead of wrapping;
    // only the second group moves to row 1.
    const auto wide = bodyLayout(300, 760, { 2000, 10 });
    EXPECT_EQ(wide.rowOfGroup, (std::vector<int> { 0, 1 }));
    EXPECT_EQ(wide.groups[0].getWidth(), 260); // at most the row

    for (int h : { 0, 40, 100, 300 })
    {
        SCOPED_TRACE(h);
        const auto body = bodyLayout(980, h, { 335, 180, 268, 187 });
        EXPECT_GE(body.keyboard.getHeight(), 0);
        EXPECT_GE(body.display.getHeight(), 0);
        EXPECT_LE(body.keyboard.getBottom(), h);
        for (const auto& g : body.groups)
        {
            EXPECT_GE(g.getWidth(), 0);
            EXPECT_GE(g.getHeight(), 0);
            // Only groups that kept some height must end above the keyboard.
            if (g.getHeight() > 0)
            {
                EXPECT_LE(g.getBottom(), body.keyboard.getY());
            }
        }
    }
}
} // namespace
