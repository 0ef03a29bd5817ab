/*
 * Exercises the editor's widgets against a live processor's parameter tree: section tabs,
 * drawbars, choice grids, knobs, plain buttons and sliders with bindings, and the look-and-feel's
 * colours and fonts. Each test builds a widget on one parameter, then drives it with synthetic
 * mouse events or direct parameter writes. It checks the parameter's raw value, the widget's shown
 * state, or pixels of an offscreen snapshot. The tests expect a widget to show a value written
 * elsewhere only after its followParameter or update runs, so they write, follow, then read. Tests
 * that paint attach the fixture's look-and-feel and detach it before the widget goes away.
 */
#include "editor/ChoiceButtons.h"
#include "editor/DrawbarControl.h"
#include "editor/Knob.h"
#include "editor/OrvelLookAndFeel.h"
#include "editor/SectionTab.h"
#include "plugin/PluginProcessor.h"
#include "tests/editor/EditorTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace
{
using sv::test::mouseAt;
using sv::test::pixelIs;

// Gives each test a fresh processor, so every parameter starts at its default, plus one shared
// look-and-feel.
class WidgetsTest : public ::testing::Test
{
protected:
    // Looks a parameter up by id in the processor's tree; the id must exist there.
    juce::RangedAudioParameter& param(const char* id) { return *processor->apvts.getParameter(id); }
    // Reads the atomic plain value that the audio side sees, without going through any widget.
    float raw(const char* id) { return processor->apvts.getRawParameterValue(id)->load(); }
    void set(const char* id, float value)
    {
        auto& p = param(id);
        // The parameter takes a normalised value, so the plain value is mapped to 0..1 first.
        // setValueNotifyingHost also reaches processor listeners such as HostEar.
        p.setValueNotifyingHost(p.convertTo0to1(value));
    }

    // Declared first, so the GUI runtime exists before the processor and look-and-feel are built
    // and is torn down only after both are destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<OrvelProcessor> processor = std::make_unique<OrvelProcessor>();
    OrvelLookAndFeel lookAndFeel;
};

// The tab splits its width. Releases left of x 30 toggle the parameter, releases from x 30 up to
// the right edge fire onClick, and releases outside the bounds do neither.
TEST_F(WidgetsTest, SectionTabLightSwitchesAndCaptionShows)
{
    SectionTab tab(param("pianoOn"), "PIANO");
    tab.setBounds(0, 0, 120, 30);
    int shown = 0;
    tab.onClick = [&shown] { ++shown; };
    // The parameter starts at 1 here, so the first toggle turns it off.
    ASSERT_EQ(raw("pianoOn"), 1.0f);
    EXPECT_TRUE(tab.on);

    tab.mouseUp(mouseAt(tab, 29.0f, 15.0f));
    EXPECT_EQ(raw("pianoOn"), 0.0f);
    EXPECT_FALSE(tab.on);
    EXPECT_EQ(shown, 0);

    // x 30 is the first pixel of the caption region, so it opens the section without toggling.
    tab.mouseUp(mouseAt(tab, 30.0f, 15.0f));
    EXPECT_EQ(raw("pianoOn"), 0.0f);
    EXPECT_EQ(shown, 1);

    tab.mouseUp(mouseAt(tab, 20.0f, 40.0f)); // released below the tab
    tab.mouseUp(mouseAt(tab, 130.0f, 15.0f));
    EXPECT_EQ(raw("pianoOn"), 0.0f);
    EXPECT_EQ(shown, 1);

    set("pianoOn", 1.0f); // automation reaches the light at the editor's next tick
    // Writing the parameter directly does not change the light; only followParameter copies the
    // value into tab.on.
    EXPECT_FALSE(tab.on);
    tab.followParameter();
    EXPECT_TRUE(tab.on);
}

// The card colour at (100, 4) follows selection, and the pilot at (17, 15) follows the parameter,
// so both are checked in each of the two states.
TEST_F(WidgetsTest, SectionTabPaintsSelectionAndPilot)
{
    SectionTab tab(param("pianoOn"), "PIANO");
    tab.setLookAndFeel(&lookAndFeel);
    tab.setBounds(0, 0, 120, 30);
    tab.selected = true;
    auto image = sv::test::snapshot(tab);
    EXPECT_TRUE(pixelIs(image, 100, 4, 0xff343438));
    EXPECT_TRUE(pixelIs(image, 17, 15, 0xffffb547)); // lit pilot
    tab.selected = false;
    set("pianoOn", 0.0f);
    // Brings the now-off value into the tab before it is painted again.
    tab.followParameter();
    image = sv::test::snapshot(tab);
    EXPECT_TRUE(pixelIs(image, 100, 4, 0xff131317));
    const auto pilot = image.getPixelAt(17, 15);
    EXPECT_LT(pilot.getRed(), 0x60); // a dim light over the dark card
    tab.setLookAndFeel(nullptr);
}

TEST_F(WidgetsTest, DrawbarValueFromPointer)
{
    // Worked case: at height 100 the travel runs from y 11 to y 73, which is 62 px. So y 42 gives
    // (42 − 11) / 62 × 8 = 4. Points above 11 clamp to 0, and points below 73 clamp to 8. Heights
    // 38, 30, 10 and 0 leave no travel and give -1.
    const struct
    {
        float y;
        int height, value;
    } cases[] = {
        { 42.0f, 100, 4 },  { -50.0f, 100, 0 }, { 500.0f, 100, 8 }, { 11.0f, 100, 0 },
        { 73.0f, 100, 8 },  { 14.875f, 100, 1 }, // (14.875 − 11) / 62 × 8 = 0.5: half away from zero
        { 20.0f, 38, -1 },  { 5.0f, 30, -1 },    { 0.0f, 0, -1 },  { 5.0f, 10, -1 },
    };
    for (const auto& c : cases)
    {
        // Labels any failure with the case's y and height, so a failing row can be found.
        SCOPED_TRACE(juce::String(c.y) + " in " + juce::String(c.height));
        EXPECT_EQ(DrawbarControl::valueForPosition(c.y, c.height), c.value);
    }
}

// Press and drag set the parameter through valueForPosition. A double click jumps to the opposite
// extreme of the current value.
TEST_F(WidgetsTest, DrawbarMouseSetsTheParameter)
{
    DrawbarControl bar(param("drawbar1"), juce::Colour(0xff8a5a3c), "16'");
    bar.setBounds(0, 0, 30, 100);
    // The fresh processor holds 8 here, so the first press visibly moves the value.
    ASSERT_EQ(raw("drawbar1"), 8.0f);

    bar.mouseDown(mouseAt(bar, 15.0f, 42.0f));
    EXPECT_EQ(raw("drawbar1"), 4.0f);
    // A drag above the travel clamps to 0 instead of being rejected.
    bar.mouseDrag(mouseAt(bar, 15.0f, -20.0f));
    EXPECT_EQ(raw("drawbar1"), 0.0f);
    bar.mouseUp(mouseAt(bar, 15.0f, -20.0f));
    bar.mouseDoubleClick(mouseAt(bar, 15.0f, 0.0f, 2)); // at 0: pulled fully out
    EXPECT_EQ(raw("drawbar1"), 8.0f);
    bar.mouseDoubleClick(mouseAt(bar, 15.0f, 60.0f, 2)); // drawn out: pushed fully in
    EXPECT_EQ(raw("drawbar1"), 0.0f);

    // A control too short for any travel ignores the pointer.
    set("drawbar1", 5.0f);
    // Height 30 makes valueForPosition return -1, as in the table above, so every handler below
    // must leave the value at 5.
    bar.setBounds(0, 0, 30, 30);
    bar.mouseDown(mouseAt(bar, 15.0f, 10.0f));
    bar.mouseDrag(mouseAt(bar, 15.0f, 25.0f));
    bar.mouseUp(mouseAt(bar, 15.0f, 25.0f));
    bar.mouseDoubleClick(mouseAt(bar, 15.0f, 25.0f, 2));
    EXPECT_EQ(raw("drawbar1"), 5.0f);
    bar.setLookAndFeel(&lookAndFeel);
    sv::test::snapshot(bar); // and paints without trouble
    bar.setLookAndFeel(nullptr);
}

// A light, a dark and a mid-brown handle are each painted. Near-black and near-white pixels over
// the digit are counted, and only the light handle should get a black digit.
TEST_F(WidgetsTest, DrawbarDigitContrastsWithTheHandle)
{
    const struct
    {
        juce::uint32 handle;
        bool blackDigit;
    } cases[] = { { 0xffeeeeee, true }, { 0xff111111, false }, { 0xff8a5a3c, false } };
    set("drawbar2", 0.0f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String::toHexString(static_cast<int>(c.handle)));
        DrawbarControl bar(param("drawbar2"), juce::Colour(c.handle), "8'");
        bar.setLookAndFeel(&lookAndFeel);
        bar.setBounds(0, 0, 30, 120);
        const auto image = sv::test::snapshot(bar);
        // The handle at value 0 spans y 1..21 over a 22-px slot at x 4..26; its digit is in the middle.
        int dark = 0, light = 0;
        // The window x 10..19, y 4..17 sits inside the handle over its digit. More than five
        // pixels of the expected ink is a pass.
        for (int y = 4; y < 18; ++y)
            for (int x = 10; x < 20; ++x)
            {
                const auto p = image.getPixelAt(x, y);
                if (p.getBrightness() < 0.15f)
                    ++dark;
                if (p.getBrightness() > 0.85f)
                    ++light;
            }
        if (c.blackDigit)
            EXPECT_GT(dark, 5);
        else
            EXPECT_GT(light, 5);
        bar.setLookAndFeel(nullptr);
    }
}

// litIndex reports the button whose index equals the parameter's value. A click writes the
// parameter at once, but a write from elsewhere shows only after followParameter.
TEST_F(WidgetsTest, ChoiceButtonsFollowTheParameterOnly)
{
    ChoiceButtons grid(param("organModel"), { "B3", "Vox", "Farfisa", "Pipe 1", "Pipe 2", "B3 Bass" }, 3);
    grid.setBounds(0, 0, 200, 60);
    EXPECT_EQ(grid.litIndex(), 0);

    // triggerClick posts the click, so the message loop must run before the parameter can change.
    grid.buttons[2]->triggerClick(); // async click: deliver it
    sv::test::pump(50);
    EXPECT_EQ(raw("organModel"), 2.0f);
    EXPECT_EQ(grid.litIndex(), 2);
    set("organModel", 5.0f);
    grid.followParameter();
    EXPECT_EQ(grid.litIndex(), 5);

    // With three columns in 200 × 60, buttons are 64 × 28 with 4 px gaps: columns at x 0, 68 and
    // 136, rows at y 0 and 32. That puts buttons 4 and 5 on the second row.
    EXPECT_EQ(grid.buttons[4]->getBounds(), juce::Rectangle<int>(68, 32, 64, 28));
    EXPECT_EQ(grid.buttons[5]->getBounds(), juce::Rectangle<int>(136, 32, 64, 28));

    // Six columns put every button on one row at the full height.
    ChoiceButtons row(param("organModel"), { "B3", "Vox", "Farfisa", "Pipe 1", "Pipe 2", "B3 Bass" }, 6);
    row.setBounds(0, 0, 200, 60);
    EXPECT_EQ(row.buttons[5]->getY(), 0); // one row
    EXPECT_EQ(row.buttons[0]->getHeight(), 60);

    // Built after the parameter was set to 5, this three-button grid has no button to light.
    ChoiceButtons fewer(param("organModel"), { "B3", "Vox", "Farfisa" }, 3);
    EXPECT_EQ(fewer.litIndex(), -1); // index 5 has no button
}

/** Hears what the host hears of one parameter: its values and its gestures. */
struct HostEar : juce::AudioProcessorListener
{
    // Stores the watched parameter's index once; each counter adds 1 only when a callback's index
    // matches it, so other parameters' traffic is ignored.
    explicit HostEar(juce::AudioProcessorParameter& watched) : index(watched.getParameterIndex()) {}
    void audioProcessorParameterChanged(juce::AudioProcessor*, int i, float) override { changes += i == index; }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int i) override { begins += i == index; }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int i) override { ends += i == index; }
    int index, changes = 0, begins = 0, ends = 0;
};

/** One control on one parameter, as the editor and panels bind it: `read` gives the value it
    shows, `follow` is what the editor's tick does to it. */
struct BoundControl
{
    // Owns the control with its type erased, keeping it alive alongside the lambdas, which also
    // hold their own shared copies.
    std::shared_ptr<void> parts;
    std::function<float()> read;
    std::function<void()> follow;
};

// For each kind of control, a value written on another thread must not show until the follow step
// runs. A second follow with nothing new must leave the shown value as it is.
TEST_F(WidgetsTest, ControlsShowWhatTheAudioThreadSetOnlyWhenTheyFollow)
{
    auto& apvts = processor->apvts;
    const struct
    {
        const char* id;
        float value; ///< set by the host from another thread
        std::function<BoundControl()> make;
    } cases[] = {
        { "pianoOn", 0.0f, [&]
          {
              auto tab = std::make_shared<SectionTab>(param("pianoOn"), "PIANO");
              return BoundControl { tab, [tab] { return tab->on ? 1.0f : 0.0f; }, [tab] { tab->followParameter(); } };
          } },
        { "tune", 25.0f, [&]
          {
              auto knob = std::make_shared<Knob>(apvts, "tune", "TUNE");
              return BoundControl { knob, [knob] { return static_cast<float>(knob->slider.getValue()); },
                                    [knob] { knob->followParameter(); } };
          } },
        { "drawbar3", 2.0f, [&]
          {
              auto bar = std::make_shared<DrawbarControl>(param("drawbar3"), juce::Colour(0xffe8e8ea), "8'");
              return BoundControl { bar, [bar] { return bar->shownValue(); }, [bar] { bar->followParameter(); } };
          } },
        { "organVibType", 1.0f, [&]
          {
              auto grid = std::make_shared<ChoiceButtons>(param("organVibType"), juce::StringArray { "V1", "V2", "V3", "C1", "C2", "C3" }, 6);
              return BoundControl { grid, [grid] { return static_cast<float>(grid->litIndex()); }, [grid] { grid->followParameter(); } };
          } },
        { "percOn", 1.0f, [&]
          {
              // The button is declared before the binding, so it is fully built when the binding
              // attaches to it in the initialiser list.
              struct Toggle
              {
                  explicit Toggle(juce::RangedAudioParameter& p) : binding(p, button) {}
                  juce::ToggleButton button;
                  ButtonBinding binding;
              };
              auto toggle = std::make_shared<Toggle>(param("percOn"));
              return BoundControl { toggle, [toggle] { return toggle->button.getToggleState() ? 1.0f : 0.0f; },
                                    [toggle] { toggle->binding.update(); } };
          } },
        { "transpose", -5.0f, [&]
          {
              struct Stepper
              {
                  explicit Stepper(juce::RangedAudioParameter& p) : binding(p, slider) {}
                  // As with Toggle, the slider precedes the binding so it exists when the binding
                  // is constructed.
                  juce::Slider slider { juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft };
                  SliderBinding binding;
              };
              auto stepper = std::make_shared<Stepper>(param("transpose"));
              return BoundControl { stepper, [stepper] { return static_cast<float>(stepper->slider.getValue()); },
                                    [stepper] { stepper->binding.update(); } };
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        auto control = c.make();
        const float before = raw(c.id);
        // Each case's target must differ from the starting value, or the checks below could not
        // tell following apart from not following.
        ASSERT_NE(before, c.value);
        EXPECT_EQ(control.read(), before); // shown from the start

        // Setting from a separate thread stands in for host automation. The join completes the
        // write before any check reads it.
        std::thread host([&] { set(c.id, c.value); });
        host.join();
        ASSERT_EQ(raw(c.id), c.value);
        sv::test::pump(20); // nothing was posted to the message thread: still the old value
        EXPECT_EQ(control.read(), before);
        // Only this step copies the parameter into the control.
        control.follow();
        EXPECT_EQ(control.read(), c.value);
        control.follow(); // unchanged: nothing to do
        EXPECT_EQ(control.read(), c.value);
    }
}

TEST_F(WidgetsTest, ControlsSetTheirParametersAsGestures)
{
    // A knob dragged: one gesture, several values, the knob on the parameter's own steps.
    {
        auto& level = param("organVolume");
        HostEar ear(level);
        // Registered before the knob is built, so every host notification from the drag is
        // counted.
        processor->addListener(&ear);
        Knob knob(processor->apvts, "organVolume", "NIVEL");
        knob.setBounds(0, 0, 75, 132);
        auto& s = knob.slider;
        // Dragging upward from y 50 to y 20 in 4 px steps raises the level. The press and the
        // release must bracket exactly one gesture.
        s.mouseDown(mouseAt(s, 37.0f, 50.0f));
        for (float y = 48.0f; y >= 20.0f; y -= 4.0f)
            s.mouseDrag(mouseAt(s, 37.0f, y));
        s.mouseUp(mouseAt(s, 37.0f, 20.0f));
        processor->removeListener(&ear);
        EXPECT_EQ(ear.begins, 1);
        EXPECT_EQ(ear.ends, 1);
        EXPECT_GE(ear.changes, 2);
        EXPECT_GT(raw("organVolume"), 0.0f);
        // The knob snaps to the parameter's own steps, so its value and the raw value agree as
        // floats.
        EXPECT_FLOAT_EQ(static_cast<float>(s.getValue()), raw("organVolume"));
        EXPECT_EQ(s.getTextFromValue(s.getValue()), level.getText(level.getValue(), 0)); // the value box speaks the parameter's text
        // Round-trips -3 through the parameter's text and the slider's text parser, showing the
        // slider accepts what the parameter prints.
        s.setValue(s.getValueFromText(level.getText(level.convertTo0to1(-3.0f), 0)), juce::sendNotificationSync);
        EXPECT_FLOAT_EQ(raw("organVolume"), -3.0f);
    }
    // A switch clicked: one complete gesture; set again to the value it holds: nothing.
    {
        auto& sustain = param("organSustain");
        HostEar ear(sustain);
        processor->addListener(&ear);
        juce::ToggleButton button;
        // The binding listens to the button, so a programmatic toggle with a synchronous
        // notification stands in for a click.
        ButtonBinding binding(sustain, button);
        button.setToggleState(true, juce::sendNotificationSync); // what a click does
        EXPECT_EQ(raw("organSustain"), 1.0f);
        EXPECT_EQ(ear.begins, 1);
        EXPECT_EQ(ear.ends, 1);
        EXPECT_EQ(ear.changes, 1);
        // Pulling the parameter into the button must not echo a change back to the host.
        binding.update();
        EXPECT_TRUE(button.getToggleState());
        EXPECT_EQ(ear.changes, 1); // showing the value does not send it back
        processor->removeListener(&ear);
    }
}

// Knob places a 16 px label above the slider and takes its double-click return from the
// parameter's default. With an unknown id it turns double-click return off and still constructs.
TEST_F(WidgetsTest, KnobReturnsToItsDefaultAndToleratesAnUnknownId)
{
    Knob knob(processor->apvts, "tune", "TUNE");
    knob.setBounds(0, 0, 75, 132);
    EXPECT_EQ(knob.label.getBounds(), juce::Rectangle<int>(0, 0, 75, 16));
    EXPECT_EQ(knob.slider.getBounds(), juce::Rectangle<int>(0, 16, 75, 116));
    auto* tune = processor->apvts.getParameter("tune");
    // The default is stored normalised, so it is converted to the plain range before comparing.
    EXPECT_DOUBLE_EQ(knob.slider.getDoubleClickReturnValue(), tune->convertFrom0to1(tune->getDefaultValue()));
    EXPECT_TRUE(knob.slider.isDoubleClickReturnEnabled());
    EXPECT_EQ(knob.slider.getMinimum(), tune->getNormalisableRange().start); // bound to the parameter

    Knob lost(processor->apvts, "noSuchParameter", "NADA");
    EXPECT_FALSE(lost.slider.isDoubleClickReturnEnabled());
}

/** The value arc of a rotary knob, drawn at its middle value: where along the travel it lights. */
TEST_F(WidgetsTest, RotaryArcStartsAtZeroForSymmetricRanges)
{
    // Symmetric ranges start the arc at 12 o'clock, so a value above the middle lights the top but
    // not the start. Other ranges start at the beginning of the travel and reach the top only once
    // the value passes the middle: -30 in -40..6 is about 22 % along, so the top stays unlit.
    const struct
    {
        double lo, hi, value;
        bool litAtTop, litAtStart;
    } cases[] = {
        { -12.0, 12.0, 6.0, true, false }, // from 12 o'clock towards the value
        { 0.0, 1.0, 0.6, true, true },     // from the start of the travel
        { -40.0, 6.0, -30.0, false, true }, // not symmetric: from the start
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.lo) + ".." + juce::String(c.hi));
        juce::Slider slider(juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
        slider.setLookAndFeel(&lookAndFeel);
        // The travel runs from 1.25π to 2.75π radians, so its midpoint 2π is 12 o'clock, which the
        // top pixel probes.
        slider.setRotaryParameters(1.25f * juce::MathConstants<float>::pi, 2.75f * juce::MathConstants<float>::pi, true);
        slider.setRange(c.lo, c.hi);
        slider.setValue(c.value);
        slider.setBounds(0, 0, 108, 108);
        const auto image = sv::test::snapshot(slider);
        // r = 50, arc radius 47 around (54, 54): just right of 12 o'clock at (54, 7); 6° past the
        // start of the travel (7:30) at (17, 83).
        const auto top = image.getPixelAt(54, 7);
        const auto start = image.getPixelAt(17, 83);
        const auto amber = juce::Colour(0xffffb547);
        EXPECT_EQ(top.getARGB() == amber.getARGB(), c.litAtTop);
        EXPECT_EQ(start.getARGB() == amber.getARGB(), c.litAtStart);
        slider.setLookAndFeel(nullptr);
    }
}

// The slider is enabled only through its parent here. Disabling the parent must repaint the arc's
// top pixel grey instead of amber.
TEST_F(WidgetsTest, DisabledKnobDrawsItsArcGrey)
{
    juce::Component parent;
    juce::Slider slider(juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
    // The look-and-feel is set on the parent and inherited by the child slider.
    parent.setLookAndFeel(&lookAndFeel);
    parent.addAndMakeVisible(slider);
    parent.setBounds(0, 0, 108, 108);
    slider.setRotaryParameters(1.25f * juce::MathConstants<float>::pi, 2.75f * juce::MathConstants<float>::pi, true);
    slider.setRange(0.0, 1.0);
    slider.setValue(1.0);
    slider.setBounds(0, 0, 108, 108);
    EXPECT_TRUE(pixelIs(sv::test::snapshot(parent), 54, 7, 0xffffb547));
    parent.setEnabled(false);
    EXPECT_TRUE(pixelIs(sv::test::snapshot(parent), 54, 7, 0xff8f8f96));
    parent.setLookAndFeel(nullptr);
}

//==============================================================================
// The look-and-feel's colours and face.

TEST_F(WidgetsTest, LookAndFeelColourTable)
{
    // Pairs each colour id with the exact ARGB value the look-and-feel must return for it.
    const struct
    {
        int id;
        juce::uint32 argb;
    } cases[] = {
        { 0x1005700, 0xff0b0b0e }, { 0x1000281, 0xffececee }, { 0x1000100, 0xff1c1c21 }, { 0x1000101, 0xffffb547 },
        { 0x1000102, 0xffececee }, { 0x1000103, 0xff000000 }, { 0x1001400, 0xff8f8f96 }, { 0x1001700, 0x00000000 },
        { 0x1001311, 0xffffb547 }, { 0x1000700, 0xff1c1c21 }, { 0x1000600, 0xffececee }, { 0x1000601, 0xffffb547 },
        { 0x1000900, 0x40ffb547 }, { 0x1000800, 0xffececee }, { 0x1006501, 0xffececee }, { 0x1006502, 0xffffb547 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String::toHexString(c.id));
        EXPECT_EQ(lookAndFeel.findColour(c.id).getARGB(), c.argb);
    }
}

/** The ink `text` leaves in a 60 × 30 image, drawn in the default face at 20 pt. */
juce::Image inkOf(const juce::String& text)
{
    // The image starts cleared to transparent, so any non-transparent pixel is ink from the text.
    juce::Image image(juce::Image::ARGB, 60, 30, true);
    juce::Graphics g(image);
    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(20.0f));
    g.drawText(text, image.getBounds(), juce::Justification::centred, false);
    return image;
}

// Both images must have the same size. Compares every pixel and returns false at the first
// difference.
bool sameImage(const juce::Image& a, const juce::Image& b)
{
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

TEST_F(WidgetsTest, DefaultFaceHasTheFractionAndTriangleGlyphs)
{
    EXPECT_EQ(juce::Font(12.0f).getTypefacePtr()->getName(), OrvelLookAndFeel::sansSerifFace());
    // A private-use character has no glyph, so its picture is the renderer's missing-glyph output,
    // used as the baseline.
    const auto missing = inkOf(juce::String::charToString(0xe000)); // private use: no glyph anywhere
    for (const char* text : { "⅗", "▾" })
    {
        SCOPED_TRACE(text);
        const auto ink = inkOf(juce::String::fromUTF8(text));
        // More than ten inked pixels rules out an empty rendering.
        EXPECT_GT(sv::test::pixelsOtherThan(ink, ink.getBounds(), 0x00000000), 10);
        EXPECT_FALSE(sameImage(ink, missing)); // a glyph, not the missing-glyph box
    }
}

/** The footage "1⅗'" under a drawbar and the wave marker "▾" on a button draw as glyphs: their
    pictures differ from the same widget showing a character no font has. */
TEST_F(WidgetsTest, DrawbarFootageAndWaveMarkerDraw)
{
    // Each widget gets a twin whose text swaps the glyph under test for the private-use character.
    // A difference between twins shows the glyph itself was drawn.
    const auto missing = juce::String::charToString(0xe000);
    juce::Component gallery;
    gallery.setLookAndFeel(&lookAndFeel);
    gallery.setBounds(0, 0, 260, 150);
    DrawbarControl fraction(param("drawbar5"), juce::Colour(0xffeeeeee), juce::String::fromUTF8("1⅗'"));
    DrawbarControl noGlyph(param("drawbar5"), juce::Colour(0xffeeeeee), "1" + missing + "'");
    juce::TextButton wave(juce::String::fromUTF8("Pure Saw ▾"));
    juce::TextButton noMarker("Pure Saw " + missing);
    fraction.setBounds(0, 0, 40, 150);
    noGlyph.setBounds(50, 0, 40, 150);
    wave.setBounds(100, 20, 150, 30);
    noMarker.setBounds(100, 70, 150, 30);
    for (juce::Component* c : std::initializer_list<juce::Component*> { &fraction, &noGlyph, &wave, &noMarker })
        gallery.addAndMakeVisible(c);

    // Filling the dark ground first gives both twins the same background, so differences come only
    // from what they paint.
    juce::Image image(juce::Image::ARGB, 260, 150, true);
    {
        juce::Graphics g(image);
        g.fillAll(juce::Colour(0xff0b0b0e));
        gallery.paintEntireComponent(g, true);
    }
    // Saves the picture under the name "glyphs"; the checks below read the in-memory image, not
    // the file.
    sv::test::savePng(image, "glyphs");

    // Counts differing pixels between two same-sized regions of the one image; region a's size
    // sets the loop bounds.
    const auto differs = [&image](juce::Rectangle<int> a, juce::Rectangle<int> b)
    {
        int n = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (image.getPixelAt(a.getX() + x, a.getY() + y) != image.getPixelAt(b.getX() + x, b.getY() + y))
                    ++n;
        return n;
    };
    // The bottom 14 px of each 150 px drawbar, compared between the two twins.
    EXPECT_GT(differs({ 0, 136, 40, 14 }, { 50, 136, 40, 14 }), 10);  // footage strips
    EXPECT_GT(differs({ 100, 20, 150, 30 }, { 100, 70, 150, 30 }), 10); // button faces
    gallery.setLookAndFeel(nullptr);
}
} // namespace
