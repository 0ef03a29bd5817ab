/*
 * Gives the editor's widgets their look: the constructor starts from JUCE's dark colour scheme,
 * replaces colours with the class's palette and names its sans-serif face where the system has it.
 * The overrides draw text buttons as rounded fills that turn solid when toggled on, toggle buttons
 * as sliding switches with the caption to their right, and rotary sliders as a track arc, a value
 * arc and a knob with a pointer. Every drawing method works only from the component's size, toggle
 * state and value, so no state is kept between calls.
 */
#include "editor/OrvelLookAndFeel.h"

#include <cmath>

namespace
{
using C = OrvelLookAndFeel::Colours;

/** JUCE resolves a font's typeface through the process's default look-and-feel, not through the
    component's: the face is named on both, and only when the system has it. */
void useSansSerifFace(juce::LookAndFeel& lookAndFeel)
{
    // Static, so the system's typeface list is scanned once per process, the first time any
    // instance is built.
    static const bool installed = juce::Font::findAllTypefaceNames().contains(OrvelLookAndFeel::sansSerifFace());
    if (!installed)
        return;
    lookAndFeel.setDefaultSansSerifTypefaceName(OrvelLookAndFeel::sansSerifFace());
    auto& processDefault = juce::LookAndFeel::getDefaultLookAndFeel();
    // The process default is also changed, for every component in the process, because fonts
    // resolve their face through it.
    if (&processDefault != &lookAndFeel)
        processDefault.setDefaultSansSerifTypefaceName(OrvelLookAndFeel::sansSerifFace());
}
} // namespace

OrvelLookAndFeel::OrvelLookAndFeel()
    : juce::LookAndFeel_V4(juce::LookAndFeel_V4::getDarkColourScheme())
{
    setColour(juce::ResizableWindow::backgroundColourId, juce::Colour(C::window));
    setColour(juce::Label::textColourId, juce::Colour(C::text));
    setColour(juce::TextButton::buttonColourId, juce::Colour(C::surface));
    setColour(juce::TextButton::buttonOnColourId, juce::Colour(C::accent));
    setColour(juce::TextButton::textColourOffId, juce::Colour(C::text));
    // Black text on lit buttons, which are filled with the accent colour.
    setColour(juce::TextButton::textColourOnId, juce::Colour(0xff000000));
    setColour(juce::Slider::textBoxTextColourId, juce::Colour(C::dimText));
    // A fully transparent outline hides the text box's border.
    setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(0x00000000));
    setColour(juce::Slider::rotarySliderFillColourId, juce::Colour(C::accent));
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(C::surface));
    setColour(juce::PopupMenu::textColourId, juce::Colour(C::text));
    setColour(juce::PopupMenu::headerTextColourId, juce::Colour(C::accent));
    setColour(juce::PopupMenu::highlightedBackgroundColourId, juce::Colour(0x40ffb547));
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colour(C::text));
    setColour(juce::ToggleButton::textColourId, juce::Colour(C::text));
    setColour(juce::ToggleButton::tickColourId, juce::Colour(C::accent));
    useSansSerifFace(*this);
}

void OrvelLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                            bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // Inset by half a pixel so the one-pixel outline falls on pixel centres; size is width - 1 by
    // height - 1, clamped at zero, e.g. 100×30 gives 99×29 at (0.5, 0.5).
    const auto area = button.getLocalBounds().toFloat().reduced(0.5f).withSize(
        juce::jmax(0.0f, static_cast<float>(button.getWidth()) - 1.0f),
        juce::jmax(0.0f, static_cast<float>(button.getHeight()) - 1.0f));
    // A toggled-on button is a solid accent fill with no outline, whatever its hover or pressed
    // state.
    if (button.getToggleState())
    {
        g.setColour(juce::Colour(C::accent));
        g.fillRoundedRectangle(area, 7.0f);
        return;
    }
    // Pressed brightens more (0.2) than hover (0.1).
    auto fill = juce::Colour(C::surface);
    if (shouldDrawButtonAsDown)
        fill = fill.brighter(0.2f);
    else if (shouldDrawButtonAsHighlighted)
        fill = fill.brighter(0.1f);
    g.setColour(fill);
    g.fillRoundedRectangle(area, 7.0f);
    g.setColour(juce::Colour(0x14ffffff));
    g.drawRoundedRectangle(area, 7.0f, 1.0f);
}

juce::Font OrvelLookAndFeel::getTextButtonFont(juce::TextButton&, int)
{
    return juce::Font(13.0f, juce::Font::bold);
}

void OrvelLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button,
                                        bool shouldDrawButtonAsHighlighted, bool)
{
    const float h = static_cast<float>(button.getHeight());
    const int w = button.getWidth();
    const bool on = button.getToggleState();

    // An 18-high track, 32 wide, centred vertically; the 14-pixel thumb sits at x 2 when off and
    // 16 when on, 2 pixels in from either end.
    const juce::Rectangle<float> track(0.0f, h / 2.0f - 9.0f, 32.0f, 18.0f);
    g.setColour(on ? juce::Colour(C::accent)
                   : juce::Colour(C::surface).brighter(shouldDrawButtonAsHighlighted ? 0.15f : 0.05f));
    g.fillRoundedRectangle(track, 9.0f);

    g.setColour(on ? juce::Colour(0xcc000000) : juce::Colour(C::dimText));
    g.fillEllipse(on ? 16.0f : 2.0f, h / 2.0f - 7.0f, 14.0f, 14.0f);

    g.setColour(juce::Colour(C::text));
    g.setFont(juce::Font(13.0f));
    // The caption starts at x 40, clear of the switch, with its width clamped at zero.
    g.drawText(button.getButtonText(), juce::Rectangle<int>(40, 0, juce::jmax(0, w - 40), button.getHeight()),
               juce::Justification::centredLeft, true);
}

void OrvelLookAndFeel::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height,
                                        float sliderPos, float startAngle, float endAngle, juce::Slider& slider)
{
    // Inset 4 pixels on every side, clamped at zero for tiny sliders.
    const juce::Rectangle<float> area(static_cast<float>(x + 4), static_cast<float>(y + 4),
                                      static_cast<float>(juce::jmax(0, width - 8)),
                                      static_cast<float>(juce::jmax(0, height - 8)));
    const auto c = area.getCentre();
    const float r = juce::jmin(area.getWidth(), area.getHeight()) / 2.0f;
    const float arcRadius = r - 3.0f;

    float origin = startAngle;
    const double lo = slider.getMinimum();
    const double hi = slider.getMaximum();
    // For a symmetric range such as -12 to 12 the value arc grows from the angle of 0 instead of
    // the start, so it extends either way from the middle.
    if (lo < 0.0 && juce::approximatelyEqual(hi, -lo))
        origin = startAngle + static_cast<float>(slider.valueToProportionOfLength(0.0)) * (endAngle - startAngle);

    const juce::PathStrokeType stroke(3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    // With an outer radius of 3 or less no arc is drawn.
    if (arcRadius > 0.0f)
    {
        juce::Path trackArc;
        trackArc.addCentredArc(c.x, c.y, arcRadius, arcRadius, 0.0f, startAngle, endAngle, true);
        g.setColour(juce::Colour(0x14ffffff));
        g.strokePath(trackArc, stroke);
    }

    // When the value sits at the origin (minimum, or 0 on a symmetric range) no value arc is
    // drawn.
    const float a = startAngle + sliderPos * (endAngle - startAngle);
    if (arcRadius > 0.0f && a != origin)
    {
        juce::Path valueArc;
        // Ordered so the arc always runs from the smaller to the larger angle, whichever side of
        // the origin the value is on.
        valueArc.addCentredArc(c.x, c.y, arcRadius, arcRadius, 0.0f, juce::jmin(a, origin), juce::jmax(a, origin), true);
        g.setColour(slider.isEnabled() ? juce::Colour(C::accent) : juce::Colour(C::dimText));
        g.strokePath(valueArc, stroke);
    }

    // The knob body is 9 pixels inside the outer radius; the pointer runs from 30% to 80% of it,
    // along the value's angle measured clockwise from straight up.
    const float k = r - 9.0f;
    if (k > 0.0f)
    {
        g.setColour(juce::Colour(C::knobBody));
        g.fillEllipse(c.x - k, c.y - k, 2.0f * k, 2.0f * k);
        g.setColour(juce::Colour(0x0fffffff));
        g.drawEllipse(c.x - k, c.y - k, 2.0f * k, 2.0f * k, 1.0f);

        const juce::Point<float> dir(std::sin(a), -std::cos(a));
        g.setColour(juce::Colour(C::text));
        g.drawLine(juce::Line<float>(c + dir * (0.3f * k), c + dir * (0.8f * k)), 2.2f);
    }
}

juce::Label* OrvelLookAndFeel::createSliderTextBox(juce::Slider& slider)
{
    // The base class builds the label and the slider takes ownership of it; only its font and
    // colours are changed here, with background and outline made transparent.
    auto* box = juce::LookAndFeel_V4::createSliderTextBox(slider);
    box->setFont(juce::Font(11.5f));
    box->setColour(juce::Label::textColourId, juce::Colour(C::dimText));
    box->setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    box->setColour(juce::Label::outlineColourId, juce::Colours::transparentBlack);
    return box;
}
