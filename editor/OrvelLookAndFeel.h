#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The editor's one theme: a near-black window, dark control surfaces, light grey text and an
    amber accent for everything that is on or selected. The editor owns one and installs it on
    itself, so every JUCE control inside draws with it. Message thread. */
class OrvelLookAndFeel : public juce::LookAndFeel_V4
{
public:
    /** Palette of the editor; the panels use the same numbers. */
    struct Colours
    {
        static constexpr juce::uint32 window = 0xff0b0b0e;
        static constexpr juce::uint32 text = 0xffececee;
        static constexpr juce::uint32 dimText = 0xff8f8f96;
        static constexpr juce::uint32 surface = 0xff1c1c21;
        static constexpr juce::uint32 accent = 0xffffb547;
        static constexpr juce::uint32 knobBody = 0xff39393d;
        static constexpr juce::uint32 card = 0xff131317;
        static constexpr juce::uint32 selectedTab = 0xff343438;
        static constexpr juce::uint32 error = 0xffff6b6b;
    };

    /** Sets the colour table and DejaVu Sans as the sans-serif face, so texts such as "1⅗'" and
        "▾" draw (the fonts JUCE picks by default on Linux lack those glyphs). */
    OrvelLookAndFeel();

    /** Rounded button: amber when its toggle state is on, else the control surface, lighter
        while hovered or pressed. The colour argument is not used. */
    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    /** 13-pt bold for every text button. */
    juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
    /** A switch (track and thumb) followed by the button's text. */
    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted,
                          bool shouldDrawButtonAsDown) override;
    /** Arc track, value arc (from 12 o'clock for a range symmetric about zero), body, pointer. */
    void drawRotarySlider(juce::Graphics&, int x, int y, int width, int height, float sliderPosProportional,
                          float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;
    /** The base's value box in 11.5-pt grey without background or outline. */
    juce::Label* createSliderTextBox(juce::Slider&) override;

    /** Name of the face every default sans-serif text uses ("DejaVu Sans"). */
    static const char* sansSerifFace() noexcept { return "DejaVu Sans"; }
};
