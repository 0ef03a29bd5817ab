/*
 * Tests the piano card. zoneAt maps a point to the left arrow (-1), the right arrow (1) or the
 * rest (0), and mouse-up and hover turn those zones into onPrev, onNext and onClick calls and the
 * hover field. The paint tests snapshot the card under OrvelLookAndFeel and probe single pixels,
 * so their coordinates hold only for the 600 by 96 bounds set in the fixture.
 */
#include "editor/OrvelLookAndFeel.h"
#include "editor/PianoDisplay.h"
#include "tests/editor/EditorTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using sv::test::mouseAt;

TEST(PianoDisplay, ZonesOfTheArrows)
{
    // At width 400 the arrow zones are x 8 to 44 and 356 to 392, each end exclusive, inside an 8
    // px margin, and y 7 and 92 fall in the vertical margin of height 100. At width 60 the ranges
    // 8..44 and 16..52 overlap over 16..44, so x 30 reports the left arrow.
    const struct
    {
        float x, y, w, h;
        int zone;
    } cases[] = {
        { 7.9f, 50.0f, 400.0f, 100.0f, 0 },   // the margin
        { 8.0f, 50.0f, 400.0f, 100.0f, -1 },  { 43.9f, 50.0f, 400.0f, 100.0f, -1 },
        { 44.0f, 50.0f, 400.0f, 100.0f, 0 },  { 356.0f, 50.0f, 400.0f, 100.0f, 1 },
        { 391.9f, 50.0f, 400.0f, 100.0f, 1 }, { 392.0f, 50.0f, 400.0f, 100.0f, 0 },
        { 20.0f, 7.0f, 400.0f, 100.0f, 0 },   { 20.0f, 92.0f, 400.0f, 100.0f, 0 },
        { 30.0f, 20.0f, 60.0f, 40.0f, -1 },   // 44 px of content: the zones overlap, the left one wins
        { 45.0f, 20.0f, 60.0f, 40.0f, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.x) + "," + juce::String(c.y) + " in " + juce::String(c.w));
        EXPECT_EQ(PianoDisplay::zoneAt({ c.x, c.y }, c.w, c.h), c.zone);
    }
}

TEST(PianoDisplay, ClicksCallTheirCallbacks)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    PianoDisplay card;
    card.setBounds(0, 0, 400, 100);
    juce::String calls;
    card.onPrev = [&calls] { calls << "<"; };
    card.onNext = [&calls] { calls << ">"; };
    card.onClick = [&calls] { calls << "m"; };
    // x 4 lies in the margin and x 500 outside the bounds, so both reach onClick like the middle
    // does, giving the m at each end of the expected string.
    for (float x : { 4.0f, 20.0f, 200.0f, 380.0f, 500.0f })
        card.mouseUp(mouseAt(card, x, 50.0f));
    EXPECT_EQ(calls, "m<m>m");

    card.mouseMove(mouseAt(card, 20.0f, 50.0f));
    EXPECT_EQ(card.hover, -1);
    card.mouseMove(mouseAt(card, 380.0f, 50.0f));
    EXPECT_EQ(card.hover, 1);
    card.mouseExit(mouseAt(card, 380.0f, 50.0f));
    EXPECT_EQ(card.hover, 0);

    PianoDisplay bare; // callbacks not set: skipped
    bare.setBounds(0, 0, 400, 100);
    bare.mouseUp(mouseAt(bare, 20.0f, 50.0f));
    bare.mouseUp(mouseAt(bare, 200.0f, 50.0f));
}

class PianoDisplayPaint : public ::testing::Test
{
protected:
    PianoDisplayPaint()
    {
        card.setLookAndFeel(&lookAndFeel);
        card.setBounds(0, 0, 600, 96);
    }
    // The look-and-feel is detached in the destructor body, before the card and the look-and-feel
    // members are destroyed.
    ~PianoDisplayPaint() override { card.setLookAndFeel(nullptr); }

    // Counts strongly red pixels in rows 60 to 95 across the full width, the band where the status
    // line is drawn.
    int redPixels(const juce::Image& image)
    {
        int n = 0;
        for (int y = 60; y < 96; ++y)
            for (int x = 0; x < 600; ++x)
            {
                const auto p = image.getPixelAt(x, y);
                if (p.getRed() > 0x80 && p.getGreen() < 0x70)
                    ++n;
            }
        return n;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    OrvelLookAndFeel lookAndFeel;
    PianoDisplay card;
};

TEST_F(PianoDisplayPaint, LoadingBarFromTwoPercentToFull)
{
    // Bar: x 56 .. 56 + 488, y 86 .. 89.
    card.loading = true;
    // Progress zero still draws a short stub that is lit at x 60 and not at x 80, and the error
    // text set here must stay hidden while loading.
    card.progress = 0.0f;
    card.error = "no se ve mientras carga";
    auto image = sv::test::snapshot(card);
    sv::test::savePng(image, "card-loading");
    EXPECT_TRUE(sv::test::pixelIs(image, 60, 87, 0xffffb547));
    EXPECT_FALSE(sv::test::pixelIs(image, 80, 87, 0xffffb547)); // 2 % of 488 ends near x 66
    EXPECT_EQ(redPixels(image), 0);                             // no status line while loading

    // A progress above 1 fills the bar up to its right end at x 544, so x 540 is lit.
    card.progress = 7.0f;
    image = sv::test::snapshot(card);
    EXPECT_TRUE(sv::test::pixelIs(image, 540, 87, 0xffffb547));
    EXPECT_EQ(image.getPixelAt(1, 1).getAlpha(), 0); // round corner
    EXPECT_TRUE(sv::test::pixelIs(image, 300, 4, 0xff131317));
}

TEST_F(PianoDisplayPaint, StatusLineAndArrows)
{
    card.empty = false;
    card.title = "Grand Lady";
    card.subtitle = "Grand";
    card.error = "roto.npno: no es un piano";
    card.hover = -1;
    const auto image = sv::test::snapshot(card);
    sv::test::savePng(image, "card-error");
    EXPECT_GT(redPixels(image), 20);
    // Left arrow centre (26, 48) lit; right arrow centre (574, 48) dim.
    EXPECT_TRUE(sv::test::pixelIs(image, 27, 48, 0xffececee));
    EXPECT_TRUE(sv::test::pixelIs(image, 573, 48, 0xff8f8f96));
}
} // namespace
