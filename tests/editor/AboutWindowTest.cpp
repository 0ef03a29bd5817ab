/*
 * Tests of the about window. The first test checks that the text starts with the product line, has
 * its section headings and third-party credits, and ends with the complete AGPL text. The second
 * test checks that show() keeps a single modal window and lays out a read-only text view inside
 * it. It also checks that the window is cleared when JUCE's GUI is released or when the window is
 * deleted. Each show() runs while a ScopedJuceInitialiser_GUI is alive.
 */
#include "editor/AboutWindow.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
// Headings with accented or box-drawing characters are read as UTF-8; juce::String's plain const
// char* constructor expects ASCII.
juce::String utf8(const char* text)
{
    return juce::String::fromUTF8(text);
}

/** The about windows on the desktop. */
int aboutWindowsOnDesktop()
{
    // Counts by title across the desktop, so a second window from a repeated show() fails the test
    // even if window() still returns the first.
    int count = 0;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = dynamic_cast<juce::DialogWindow*>(desktop.getComponent(i)))
            count += window->getName() == "Acerca de Sonvara Orvel" ? 1 : 0;
    return count;
}

juce::TextEditor* textView(juce::DialogWindow& window)
{
    auto* content = window.getContentComponent();
    // Null if there is no content or its first child is not a TextEditor, so the ASSERT_NE stops
    // the test before any use.
    return content == nullptr ? nullptr : dynamic_cast<juce::TextEditor*>(content->getChildComponent(0));
}

TEST(AboutWindow, TextNamesTheProductTheCreditsAndCarriesTheWholeLicence)
{
    const auto text = sv::about::text();
    // The preprocessor joins the version macro to the literal, so the text must begin with exactly
    // name, space, version and newline.
    EXPECT_TRUE(text.startsWith("Sonvara Orvel " JucePlugin_VersionString "\n")) << text.substring(0, 40);
    const juce::String juceVersion = "JUCE " + juce::String(JUCE_MAJOR_VERSION) + "." + juce::String(JUCE_MINOR_VERSION)
                                   + "." + juce::String(JUCE_BUILDNUMBER);
    for (const auto& expected : { juce::String("AVISO\n"), utf8("CÓMO SE DESARROLLA\n"),
                                  utf8("CRÉDITOS Y LICENCIAS DE TERCEROS\n"), juceVersion, juce::String("FLAC"),
                                  juce::String("Ogg Vorbis"), juce::String("zlib"), juce::String("VST3"),
                                  juce::String("LV2") })
        EXPECT_TRUE(text.contains(expected)) << expected;

    const auto licence = sv::about::licenceText();
    EXPECT_TRUE(licence.trimStart().startsWith("GNU AFFERO GENERAL PUBLIC LICENSE"));
    EXPECT_TRUE(licence.contains("Version 3, 19 November 2007"));
    EXPECT_TRUE(licence.contains("13. Remote Network Interaction; Use with the GNU General Public License."));
    EXPECT_TRUE(licence.trimEnd().endsWith("<http://www.gnu.org/licenses/>."));
    // A length floor catches a cut-down licence that still keeps its first and last lines.
    EXPECT_GT(licence.length(), 30000);
    EXPECT_TRUE(text.endsWith(
        utf8("\n\n──────── GNU AFFERO GENERAL PUBLIC LICENSE (texto completo) ────────\n\n") + licence));
}

TEST(AboutWindow, OneWindowAtATimeScrolledToTheTopAndGoneWithJucesGui)
{
    auto gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    sv::about::show();
    auto* window = sv::about::window();
    ASSERT_NE(window, nullptr);
    sv::about::show(); // brought to the front, not a second one
    EXPECT_EQ(sv::about::window(), window);
    EXPECT_EQ(aboutWindowsOnDesktop(), 1);
    EXPECT_TRUE(window->isCurrentlyModal());

    auto* content = window->getContentComponent();
    ASSERT_NE(content, nullptr);
    // 720 × 620 as made; the window may give it a little more room around a missing frame.
    EXPECT_GE(content->getWidth(), 720);
    EXPECT_GE(content->getHeight(), 620);
    auto* view = textView(*window);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->getBounds(), content->getLocalBounds().reduced(8));
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_EQ(view->getCaretPosition(), 0);
    EXPECT_EQ(view->getTextIndexAt(1, 1), 0) << "the view starts at the product line";
    EXPECT_EQ(view->getText(), sv::about::text());

    content->setSize(10, 30);
    // 10 − 2 × 8 is negative and is expected to clamp to 0; 30 − 16 = 14, at offset (8, 8).
    EXPECT_EQ(view->getBounds(), juce::Rectangle<int>(8, 8, 0, 14));

    // The last instance of the plug-in releases JUCE's GUI: the window goes with it.
    gui.reset();
    // Releasing the initialiser must reset window() to null rather than leave it dangling.
    EXPECT_EQ(sv::about::window(), nullptr);

    // A later instance opens a new one.
    gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    sv::about::show();
    EXPECT_NE(sv::about::window(), nullptr);
    EXPECT_EQ(aboutWindowsOnDesktop(), 1);
    // Deleting the window directly must also clear window().
    delete sv::about::window(); // closed by the user
    EXPECT_EQ(sv::about::window(), nullptr);
    gui.reset();
}
} // namespace
