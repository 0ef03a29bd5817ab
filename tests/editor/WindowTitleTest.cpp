// Window titles as the X server holds them: a title beyond Latin-1 (the autosampler's
// "Muestreador — Sonvara Orvel") reaches the window manager whole, as _NET_WM_NAME in UTF-8
// and as WM_NAME in compound text; a Latin-1 title is a plain STRING. Read back through a
// connection of the test's own, as xprop would.

#include "tests/editor/XProperties.h"
#include "tests/sampling/MessagePump.h"

#include <gtest/gtest.h>

using sv::test::Xlib;

TEST(WindowTitle, NonLatinTitlesReachTheXServerWhole)
{
    sv::test::WindowRuntime gui;
    Xlib x;
    ASSERT_NE(x.display, nullptr) << "no X server (run under xvfb-run)";

    struct Case
    {
        const char* title;          // UTF-8
        const char* legacyType;     // WM_NAME's type
        std::string legacyBytes;    // WM_NAME's contents
    };
    const Case cases[] = {
        // The em dash is beyond Latin-1: a UTF-8 segment of compound text (ESC % G ... ESC % @).
        { "Muestreador \xe2\x80\x94 Sonvara Orvel", "COMPOUND_TEXT",
          "Muestreador \x1b%G\xe2\x80\x94\x1b%@ Sonvara Orvel" },
        // Latin-1 only: a STRING in Latin-1 bytes.
        { "\xc3\x93rgano \xc2\xb7 Sonvara Orvel", "STRING", "\xd3rgano \xb7 Sonvara Orvel" },
        { "Sonvara Orvel", "STRING", "Sonvara Orvel" },
        // Runs on both sides of a Latin-1 stretch.
        { "\xe2\x96\xb8 Ac\xc3\xbastico \xe2\x85\x97", "COMPOUND_TEXT",
          "\x1b%G\xe2\x96\xb8\x1b%@ Ac\xfastico \x1b%G\xe2\x85\x97\x1b%@" },
    };

    juce::DocumentWindow window("", juce::Colours::black, juce::DocumentWindow::closeButton, true);
    window.setSize(320, 120);
    window.setVisible(true);
    const auto handle = reinterpret_cast<unsigned long>(window.getWindowHandle());
    ASSERT_NE(handle, 0u);

    for (const auto& c : cases)
    {
        const auto title = juce::String::fromUTF8(c.title);
        window.setName(title);
        // JUCE writes the properties on its own connection; they are there once it has flushed.
        Xlib::Property netName, legacyName;
        sv::test::pumpUntil([&] {
            netName = x.read(handle, "_NET_WM_NAME");
            legacyName = x.read(handle, "WM_NAME");
            return netName.bytes == c.title && legacyName.bytes == c.legacyBytes;
        });
        EXPECT_EQ(netName.type, "UTF8_STRING") << c.title;
        EXPECT_EQ(netName.bytes, c.title);
        EXPECT_EQ(legacyName.type, c.legacyType) << c.title;
        EXPECT_EQ(legacyName.bytes, c.legacyBytes) << c.title;
        EXPECT_EQ(x.read(handle, "_NET_WM_ICON_NAME").bytes, c.title);
        EXPECT_EQ(x.read(handle, "WM_ICON_NAME").bytes, c.legacyBytes);
    }
}
