/*
 * Tests the organ, synth and FM panels the editor places: that they bind existing parameters,
 * create their components as hidden children of a given parent in a fixed order, lay their groups
 * out to exact rectangles, turn values into button texts and menus, and answer menu choices. The
 * PanelsTest fixture builds a processor, a plain parent component carrying the editor's look and
 * feel, and the three panels on it. setParameter changes a value as a host would, and a control
 * only shows it after followParameters, which stands in for the editor's timer. PanelsOnScreenTest
 * puts the parent on the desktop and samples pixels of snapshots, and the last test checks the
 * same panels inside a real editor.
 */
#include "editor/ChoiceButtons.h"
#include "editor/FmPanel.h"
#include "editor/OrganPanel.h"
#include "editor/OrvelLookAndFeel.h"
#include "editor/SynthPanel.h"
#include "formats/synth/SynthParams.h"
#include "editor/OrvelEditor.h"
#include "plugin/PluginProcessor.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/fixtures/NsmpWriter.h"
#include "tests/fixtures/YsfcWriter.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include "tests/plugin/TestHome.h"

namespace
{
using sv::test::pump;

// Reads the bytes as UTF-8 so that literals such as "PERCUSIÓN", "3ª" or "×0.5" compare equal to
// the texts the panels produce.
juce::String utf8(const char* text)
{
    return juce::String(juce::CharPointer_UTF8(text));
}

/** Every item of `menu`, sub-menus included: id → (text, ticked, name of its sub-menu). */
struct MenuItemInfo
{
    // The item's label as shown in the menu.
    juce::String text;
    bool ticked = false;
    // Title of the sub-menu the item sits in, empty at top level; an item nested two levels deep
    // records only its innermost title.
    juce::String subMenu;
};

// Flattens the menu recursively, passing each sub-menu's title down so every leaf knows its
// parent. Items with id 0 are skipped. When two items share an id only one entry survives, so the
// size checks in the menu tests also catch colliding ids.
std::map<int, MenuItemInfo> itemsOf(const juce::PopupMenu& menu, const juce::String& subMenu = {})
{
    std::map<int, MenuItemInfo> items;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        const auto& item = it.getItem();
        if (item.subMenu != nullptr)
        {
            // Recursion with the sub-menu item's text tags every item below it with that title.
            auto inner = itemsOf(*item.subMenu, item.text);
            // insert leaves an id already in the map untouched, so a clash keeps the earlier
            // entry.
            items.insert(inner.begin(), inner.end());
        }
        else if (item.itemID != 0)
        {
            // Only real items get here; separators and section headers have id 0, which is also
            // what a dismissed menu returns, so no chosen item can use it.
            items[item.itemID] = {item.text, item.isTicked, subMenu};
        }
    }
    return items;
}

/** The top-level sub-menus of `menu`: name and ticked flag, in order. */
std::vector<std::pair<juce::String, bool>> subMenusOf(const juce::PopupMenu& menu)
{
    // Direct sub-menus only, nested ones are not listed; the flag is the tick on the sub-menu item
    // itself, which marks the category of the current wave.
    std::vector<std::pair<juce::String, bool>> subs;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        if (it.getItem().subMenu != nullptr)
            subs.emplace_back(it.getItem().text, it.getItem().isTicked);
    return subs;
}

/** A processor, a parent component standing in for the editor with the editor's look, and the
    three panels on it. */
class PanelsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sv::test::ignoreXErrors(); // windows on a server without a window manager
        // Constructing each panel adds its components to `parent`;
        // ComponentsAreHiddenChildrenInPanelOrder relies on that.
        parent.setLookAndFeel(&look);
        // 1100 wide leaves room for showPanel's 20 px left margin plus the 1060 px row it wraps
        // at.
        parent.setSize(1100, 300);
        organ = std::make_unique<OrganPanel>(parent, *processor);
        synth = std::make_unique<SynthPanel>(parent, *processor);
        fm = std::make_unique<FmPanel>(parent, *processor);
    }

    void TearDown() override
    {
        // Panels go before the parent drops its look and feel, and any library scan is stopped
        // before the processor is destroyed.
        fm.reset();
        synth.reset();
        organ.reset();
        parent.setLookAndFeel(nullptr);
        processor->library.stopScan();
    }

    void setParameter(const juce::String& id, float value)
    {
        // An unknown id ends only this helper through ASSERT_NE; the calling test goes on with the
        // value unchanged.
        auto* parameter = processor->apvts.getParameter(id);
        ASSERT_NE(parameter, nullptr) << id;
        // The plain value is mapped into 0..1 with the parameter's own range before it is set, as
        // a host change would arrive.
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    }

    /** What the editor's timer does for the panels: every control reads its parameter. */
    void followParameters()
    {
        organ->followParameters();
        synth->followParameters();
        fm->followParameters();
    }

    float parameterValue(const juce::String& id)
    {
        // The raw value is in the parameter's own units, so tests compare against plain numbers
        // such as 7.0 for category 7.
        return processor->apvts.getRawParameterValue(id)->load();
    }

    /** Shows one panel's controls and lays its groups out left to right in one row of height
        132 (wrapping like the editor when a group does not fit the 1060 px). */
    void showPanel(const std::vector<juce::Component*>& shown, const std::vector<OrganPanel::Group>& groups)
    {
        // Compares list addresses: only the panel whose list is `shown` becomes visible, the
        // others are hidden.
        for (auto* list : {&organ->components, &synth->components, &fm->components})
            for (auto* component : *list)
                component->setVisible(list == &shown);
        int x = 0, y = 0;
        for (const auto& group : groups)
        {
            // Synth groups at knob 64 are 408, 360, 192, 192, 338, 300: x reaches 408, then 792,
            // then 1008; the fourth would end at 1008 + 24 + 192 = 1224 > 1060, so it starts a
            // second row at y 140 and the last three fit after it. The organ's groups end at 1038
            // and stay in one row.
            if (x > 0 && x + 24 + group.width > 1060)
            {
                x = 0;
                y += 140;
            }
            // The 24 px gap goes only between groups, never before the first one in a row.
            if (x > 0)
                x += 24;
            // 20 px left and 10 px top margins inside the parent; the 132 px height is the row
            // height the placement tests use.
            group.place({20 + x, 10 + y, group.width, 132});
            x += group.width;
        }
    }

    // The first member, so the message manager exists before any component is made and outlives
    // them all.
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<OrvelProcessor> processor = std::make_unique<OrvelProcessor>();
    OrvelLookAndFeel look;
    // Stands in for the editor; it reaches the desktop only in PanelsOnScreenTest.
    juce::Component parent;
    std::unique_ptr<OrganPanel> organ;
    std::unique_ptr<SynthPanel> synth;
    std::unique_ptr<FmPanel> fm;
};

// Widths of the groups in their order, for comparing against whole vectors.
std::vector<int> widthsOf(const std::vector<OrganPanel::Group>& groups)
{
    std::vector<int> widths;
    for (const auto& group : groups)
        widths.push_back(group.width);
    return widths;
}
} // namespace

//==============================================================================
// Bindings.

TEST_F(PanelsTest, EveryBoundParameterExists)
{
    // Pairs each panel's name with its ids so SCOPED_TRACE says which panel a failing id belongs
    // to.
    const std::pair<const char*, juce::StringArray> panels[] = {
        {"organ", OrganPanel::parameterIDs()},
        {"synth", SynthPanel::parameterIDs()},
        {"fm", FmPanel::parameterIDs()},
    };
    std::set<juce::String> all;
    for (const auto& [panel, ids] : panels)
        for (const auto& id : ids)
        {
            SCOPED_TRACE(juce::String(panel) + ": " + id);
            EXPECT_NE(processor->apvts.getParameter(id), nullptr);
            // insert fails for an id already seen in any panel, so an id bound twice by one panel
            // or by two panels fails here.
            EXPECT_TRUE(all.insert(id).second) << "bound twice";
        }
    // The counts catch a dropped binding, which the existence check above cannot see.
    EXPECT_EQ(OrganPanel::parameterIDs().size(), 22);
    EXPECT_EQ(SynthPanel::parameterIDs().size(), 26);
    EXPECT_EQ(FmPanel::parameterIDs().size(), 5);
}

TEST_F(PanelsTest, ComponentsAreHiddenChildrenInPanelOrder)
{
    // For the organ the 26 components are its 22 bound controls plus its 4 header labels.
    EXPECT_EQ(organ->components.size(), 26u);
    EXPECT_EQ(synth->components.size(), 32u);
    EXPECT_EQ(fm->components.size(), 7u);
    for (auto* list : {&organ->components, &synth->components, &fm->components})
        for (auto* component : *list)
        {
            ASSERT_NE(component, nullptr);
            EXPECT_EQ(component->getParentComponent(), &parent);
            // Every component starts hidden; showPanel here, or setPanel in the editor, decides
            // which panel shows.
            EXPECT_FALSE(component->isVisible());
        }
    // Organ: 9 drawbars, 4 headers, 3 grids, 7 switches, 3 knobs.
    EXPECT_EQ(dynamic_cast<juce::Label*>(organ->components[9])->getText(), "DRAWBARS");
    // The nine drawbars take indices 0 to 8, so the headers begin at 9.
    EXPECT_EQ(dynamic_cast<juce::Label*>(organ->components[11])->getText(), utf8("PERCUSIÓN"));
    EXPECT_EQ(dynamic_cast<juce::ToggleButton*>(organ->components[19])->getButtonText(), utf8("3ª"));
    // Synth: the layer buttons and the wave button come after the switches and "CAPA".
    EXPECT_EQ(dynamic_cast<juce::Label*>(synth->components[12])->getText(), "CAPA");
    // The layer buttons A, B and C sit at 13 to 15; the wave button at 16 is only checked for its
    // type since its text follows the parameters.
    EXPECT_EQ(dynamic_cast<juce::TextButton*>(synth->components[13])->getButtonText(), "A");
    EXPECT_EQ(dynamic_cast<juce::TextButton*>(synth->components[15])->getButtonText(), "C");
    EXPECT_NE(dynamic_cast<juce::TextButton*>(synth->components[16]), nullptr);
    EXPECT_EQ(dynamic_cast<juce::ToggleButton*>(fm->components[2])->getButtonText(), "Igualar volumen");
}

TEST_F(PanelsTest, GridsFollowTheirParameters)
{
    // Organ indices 13 and 15 are the model and rotary speed grids.
    auto* model = dynamic_cast<ChoiceButtons*>(organ->components[13]);
    auto* speed = dynamic_cast<ChoiceButtons*>(organ->components[15]);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(model->litIndex(), 0);
    EXPECT_EQ(speed->litIndex(), 0);

    // What the modulation wheel does to the speed lights the other button without a click.
    setParameter("rotaryFast", 1.0f);
    EXPECT_EQ(speed->litIndex(), 0); // until the editor's next tick
    followParameters();
    EXPECT_EQ(speed->litIndex(), 1);
    // A click sets the parameter and relights the grid at once, with no followParameters call
    // needed.
    speed->buttons[0]->onClick();
    EXPECT_EQ(parameterValue("rotaryFast"), 0.0f);
    EXPECT_EQ(speed->litIndex(), 0);

    auto* source = dynamic_cast<ChoiceButtons*>(synth->components[3]);
    ASSERT_NE(source, nullptr);
    // The lit index equals the choice value: source 3 lights the fourth button.
    setParameter("synthSource", 3.0f);
    followParameters();
    EXPECT_EQ(source->litIndex(), 3);
}

//==============================================================================
// Layout.

TEST_F(PanelsTest, GroupWidthsFollowTheKnobUnit)
{
    // The widths grow by whole knob units: the organ's last group is two knobs (128 = 2 × 64, 184
    // = 2 × 92) and its fourth is 132 plus one knob; the FM's second group is four knobs (256,
    // 300). The synth's grow by 11 px per knob when the unit goes from 64 to 75, e.g. 408 to 430.
    // The first three organ groups and the FM's first keep their width.
    EXPECT_EQ(widthsOf(organ->groups(64)), (std::vector<int> {270, 228, 120, 196, 128}));
    EXPECT_EQ(widthsOf(fm->groups(64)), (std::vector<int> {340, 256}));
    EXPECT_EQ(widthsOf(synth->groups(64)), (std::vector<int> {408, 360, 192, 192, 338, 300}));
    EXPECT_EQ(widthsOf(organ->groups(92)), (std::vector<int> {270, 228, 120, 224, 184}));
    EXPECT_EQ(widthsOf(fm->groups(75)), (std::vector<int> {340, 300}));
    EXPECT_EQ(widthsOf(synth->groups(75)), (std::vector<int> {430, 393, 225, 225, 360, 322}));
}

TEST_F(PanelsTest, OrganGroupsPlaceTheirControls)
{
    auto groups = organ->groups(64);
    const auto& c = organ->components;

    // Nine drawbars of 30 px fill 270 exactly, starting 20 px down below the header and reaching
    // the row's bottom.
    groups[0].place({0, 0, 270, 132});
    EXPECT_EQ(c[0]->getBounds(), juce::Rectangle<int>(0, 20, 30, 112));
    EXPECT_EQ(c[8]->getBounds(), juce::Rectangle<int>(240, 20, 30, 112));
    // 260 / 9 rounds down to 28 px each, 9 × 28 = 252, so the last drawbar ends at 10 + 252.
    groups[0].place({10, 0, 260, 132});
    EXPECT_EQ(c[0]->getBounds(), juce::Rectangle<int>(10, 20, 28, 112));
    EXPECT_EQ(c[8]->getRight(), 10 + 252); // 8 px stay empty at the right

    // In a 132-px row the model group's last strip gets 20 px instead of 22.
    groups[1].place({0, 0, 228, 132});
    // Top to bottom: the model grid from 22 (54 high), an 8 px gap, the two switches at 84, then
    // the vibrato-type grid from 112 to the row's bottom at 132.
    EXPECT_EQ(c[13]->getBounds(), juce::Rectangle<int>(0, 22, 228, 54));
    EXPECT_EQ(c[16]->getBounds(), juce::Rectangle<int>(0, 84, 128, 24)); // Vibrato/Chorus
    EXPECT_EQ(c[17]->getBounds(), juce::Rectangle<int>(128, 84, 100, 24)); // Sustain
    EXPECT_EQ(c[14]->getBounds(), juce::Rectangle<int>(0, 112, 228, 20));
    auto* model = dynamic_cast<ChoiceButtons*>(c[13]);
    ASSERT_NE(model, nullptr);
    // The six model buttons stand in two rows of three, left edges aligned.
    EXPECT_EQ(model->buttons[2]->getY(), model->buttons[0]->getY()); // "Farf" beside "B3"
    EXPECT_GT(model->buttons[3]->getY(), model->buttons[0]->getY()); // "Pipe 1" below
    EXPECT_EQ(model->buttons[3]->getX(), model->buttons[0]->getX());

    // The knob-free switch ends at 127, 5 px above the group's bottom.
    groups[2].place({0, 0, 120, 132});
    EXPECT_EQ(c[21]->getBounds(), juce::Rectangle<int>(0, 103, 120, 24)); // Suave

    // Placed at an offset to show the bounds are relative to the given area: DRIVE takes the right
    // 64 px (100 + 196 − 64 = 232) at full height, the other controls share the left 132.
    groups[3].place({100, 10, 196, 132});
    EXPECT_EQ(c[12]->getBounds(), juce::Rectangle<int>(100, 10, 132, 16)); // ROTARY
    EXPECT_EQ(c[25]->getBounds(), juce::Rectangle<int>(232, 10, 64, 132)); // DRIVE, full height
    EXPECT_EQ(c[22]->getBounds(), juce::Rectangle<int>(100, 32, 132, 24)); // rotary On
    EXPECT_EQ(c[15]->getBounds(), juce::Rectangle<int>(100, 64, 124, 28)); // speed

    // In 100 px the first knob keeps its 64 px and the second gets the remaining 36.
    groups[4].place({0, 0, 100, 132});
    EXPECT_EQ(c[23]->getBounds(), juce::Rectangle<int>(0, 0, 64, 132));
    EXPECT_EQ(c[24]->getBounds(), juce::Rectangle<int>(64, 0, 36, 132));
}

TEST_F(PanelsTest, FmAndSynthGroupsPlaceTheirControls)
{
    auto fmGroups = fm->groups(64);
    const auto& f = fm->components;
    // The switch takes the right 150 px of the header strip, "PARTES" the 190 left of it, and the
    // info label fills everything below 22.
    fmGroups[0].place({0, 0, 340, 132});
    EXPECT_EQ(f[2]->getBounds(), juce::Rectangle<int>(190, 0, 150, 16));
    EXPECT_EQ(f[0]->getBounds(), juce::Rectangle<int>(0, 0, 190, 16));
    EXPECT_EQ(f[1]->getBounds(), juce::Rectangle<int>(0, 22, 340, 110));
    fmGroups[0].place({0, 0, 140, 132}); // narrower than the switch: "PARTES" gets no width
    EXPECT_EQ(f[2]->getBounds(), juce::Rectangle<int>(0, 0, 140, 16));
    EXPECT_EQ(f[0]->getWidth(), 0);
    // Controls are 64 px each from the left, so f[6] starts at 3 × 64 = 192 and is left only the
    // last 8 px.
    fmGroups[1].place({0, 0, 200, 132});
    EXPECT_EQ(f[6]->getBounds(), juce::Rectangle<int>(192, 0, 8, 132));

    auto groups = synth->groups(64);
    const auto& s = synth->components;
    // Two knobs take the right 128 px (408 − 128 = 280) and the left column is 272 wide with 8 px
    // between. The layer buttons are 36 wide with 4 px gaps after CAPA's 44: A at 44, B at 84, C
    // at 124.
    groups[0].place({0, 0, 408, 132});
    EXPECT_EQ(s[3]->getBounds(), juce::Rectangle<int>(0, 24, 272, 26));  // source
    EXPECT_EQ(s[16]->getBounds(), juce::Rectangle<int>(0, 58, 272, 30)); // wave button
    EXPECT_EQ(s[12]->getBounds(), juce::Rectangle<int>(0, 96, 44, 24));  // CAPA
    EXPECT_EQ(s[15]->getBounds(), juce::Rectangle<int>(124, 96, 36, 24)); // C
    EXPECT_EQ(s[17]->getBounds(), juce::Rectangle<int>(280, 0, 64, 132)); // OSC CTRL
    EXPECT_EQ(s[18]->getBounds(), juce::Rectangle<int>(344, 0, 64, 132)); // TONO
    // Mono and Legato share a row at 82 px each; NIVEL is the knob at the right edge, 300 − 64 =
    // 236.
    groups[5].place({0, 0, 300, 132});
    EXPECT_EQ(s[10]->getBounds(), juce::Rectangle<int>(0, 56, 82, 24)); // Mono
    EXPECT_EQ(s[11]->getBounds(), juce::Rectangle<int>(82, 56, 82, 24)); // Legato
    EXPECT_EQ(s[31]->getBounds(), juce::Rectangle<int>(236, 0, 64, 132)); // NIVEL
}

//==============================================================================
// Synth panel texts and menus.

TEST(FmRatioText, ReadsHarmonicAndInharmonicRatios)
{
    // Harmonic values clamp to 0..24, so −3 reads like 0 and 30 like 24; inharmonic ones clamp to
    // 0..60 and show two decimals, e.g. 19 → ×1.50.
    const struct
    {
        bool harmonic;
        int value;
        const char* text;
    } cases[] = {
        {true, 0, "×0.5"},   {true, -3, "×0.5"},  {true, 1, "×1"},      {true, 3, "×3"},
        {true, 24, "×24"},   {true, 30, "×24"},   {false, 0, "×0.50"},  {false, 12, "×1.00"},
        {false, 19, "×1.50"}, {false, 60, "×16.00"}, {false, 99, "×16.00"}, {false, -5, "×0.50"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.harmonic ? "H " : "I ") + juce::String(c.value));
        // The expected text goes through utf8 because "×" is not ASCII.
        EXPECT_EQ(fmRatioText(c.harmonic, c.value), utf8(c.text));
    }
}

TEST(SynthWaveButton, NamesTheSourcesWave)
{
    // The sample source names a path only when it is an existing file: a missing file, a folder or
    // a relative path all give the prompt text, as the cases below show.
    const auto sample = testTemporaryFolder()
                            .getNonexistentChildFile("Cuerdas de sala", ".nsmp3");
    // The content is irrelevant; the file only has to exist.
    ASSERT_TRUE(sample.replaceWithText("x"));
    const struct
    {
        int source, category, wave;
        juce::String path;
        const char* text;
    } cases[] = {
        {0, 2, 6, {}, "Sync Chop Saw 1"}, {0, 2, 9, {}, "Sync"},    {0, 8, 0, {}, "Analog"},
        {0, 0, -1, {}, "Pure"},           {0, 7, 2, {}, "Bell"},    {1, 0, 0, {}, "FM-H ×0.5"},
        {1, 0, 3, {}, "FM-H ×3"},         {1, 0, 30, {}, "FM-H ×24"}, {2, 0, 19, {}, "FM-I ×1.50"},
        {3, 0, 0, {}, "Wave 1"},          {3, 0, 60, {}, "Wave 61"},
        {4, 0, 0, {}, "Elegir sample…"},  {4, 0, 0, sample.getFullPathName(), "Cuerdas de sala"},
        {4, 0, 0, sample.getSiblingFile("no existe.nsmp3").getFullPathName(), "Elegir sample…"},
        {4, 0, 0, sample.getParentDirectory().getFullPathName(), "Elegir sample…"},
        {4, 0, 0, "relativo.nsmp3", "Elegir sample…"},
    };
    // Source 0 names the analog wave from category and wave; a wave outside the category's list
    // reads as the category's name, as in {0, 2, 9} and {0, 0, −1}.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.source) + "/" + juce::String(c.category) + "/" + juce::String(c.wave));
        // Every text ends in two spaces and a down triangle, the sign that the button opens a
        // menu.
        EXPECT_EQ(SynthPanel::waveButtonText(c.source, c.category, c.wave, c.path), utf8(c.text) + utf8("  ▾"));
    }
    sample.deleteFile();
}

TEST(SynthWaveMenu, AnalogItemsDecodeToEveryWave)
{
    // The analog menu with category 2, wave 6 as the current choice.
    const auto menu = SynthPanel::waveMenu(0, 2, 6);
    const auto items = itemsOf(menu);
    EXPECT_EQ(items.size(), 45u);

    int waves = 0;
    for (int category = 0; category < 8; ++category)
    {
        // The counts agree with the engine's names: one past the last wave is the category.
        const int count = sv::synth::analogWaveCount(category);
        EXPECT_STREQ(sv::synth::analogWaveName(category, count), sv::synth::analogCategoryName(category));
        for (int wave = 0; wave < count; ++wave, ++waves)
        {
            SCOPED_TRACE(juce::String(category) + "/" + juce::String(wave));
            EXPECT_STRNE(sv::synth::analogWaveName(category, wave), sv::synth::analogCategoryName(category));
            // Ids are category × 100 + wave + 1: category 7, wave 0 gives 701, category 0, wave 2
            // gives 3; the +1 keeps every id above 0.
            const int id = category * 100 + wave + 1;
            ASSERT_EQ(items.count(id), 1u);
            EXPECT_EQ(items.at(id).text, sv::synth::analogWaveName(category, wave));
            EXPECT_EQ(items.at(id).subMenu, sv::synth::analogCategoryName(category));
            // Only the current wave is ticked, and below only its category's sub-menu.
            EXPECT_EQ(items.at(id).ticked, category == 2 && wave == 6);
            const auto choice = SynthPanel::decodeWaveMenuId(0, id);
            ASSERT_TRUE(choice.has_value());
            EXPECT_EQ(choice->category, category);
            EXPECT_EQ(choice->wave, wave);
        }
    }
    EXPECT_EQ(waves, 45);

    const auto subs = subMenusOf(menu);
    ASSERT_EQ(subs.size(), 8u);
    for (int category = 0; category < 8; ++category)
    {
        EXPECT_EQ(subs[static_cast<size_t>(category)].first, sv::synth::analogCategoryName(category));
        EXPECT_EQ(subs[static_cast<size_t>(category)].second, category == 2);
    }

    EXPECT_EQ(SynthPanel::decodeWaveMenuId(0, 3)->wave, 2); // "Pure Saw"
    EXPECT_EQ(SynthPanel::decodeWaveMenuId(0, 701)->category, 7); // "Pink Noise"
    EXPECT_EQ(SynthPanel::decodeWaveMenuId(0, 701)->wave, 0);
    // Ids that decode to no wave: 0, a negative one, a wave past its category's last (8 in
    // category 0, 104 in category 1), a category past the eighth, and 1000.
    for (int id : {0, -1, 8, 104, 800, 1000})
        EXPECT_FALSE(SynthPanel::decodeWaveMenuId(0, id).has_value()) << id;
}

TEST(SynthWaveMenu, OtherSourcesListTheirWaveValues)
{
    const struct
    {
        // FM-H lists values 0..24 (25 items); FM-I and the wave source list 0..60 (61 items).
        int source, count;
    } sources[] = {{1, 25}, {2, 61}, {3, 61}};
    for (const auto& s : sources)
    {
        SCOPED_TRACE(s.source);
        const auto items = itemsOf(SynthPanel::waveMenu(s.source, 0, 7));
        ASSERT_EQ(items.size(), static_cast<size_t>(s.count));
        for (int i = 0; i < s.count; ++i)
        {
            // The id is the value plus one.
            const auto& item = items.at(i + 1);
            const auto expected = s.source == 1   ? fmRatioText(true, i)
                                  : s.source == 2 ? fmRatioText(false, i)
                                                  : "Wave " + juce::String(i + 1);
            EXPECT_EQ(item.text, expected);
            EXPECT_EQ(item.ticked, i == 7);
            const auto choice = SynthPanel::decodeWaveMenuId(s.source, i + 1);
            ASSERT_TRUE(choice.has_value());
            EXPECT_EQ(choice->category, -1); // the analog category stays as it is
            EXPECT_EQ(choice->wave, i);
        }
        EXPECT_FALSE(SynthPanel::decodeWaveMenuId(s.source, 0).has_value());
        EXPECT_FALSE(SynthPanel::decodeWaveMenuId(s.source, s.count + 1).has_value());
    }
    // A harmonic wave past ×24 ticks nothing.
    for (const auto& [id, item] : itemsOf(SynthPanel::waveMenu(1, 0, 30)))
        EXPECT_FALSE(item.ticked) << id;
}

TEST(SynthSampleMenu, GroupsInTheOrderTheyFirstOccur)
{
    std::vector<PianoLibrary::Entry> entries(4);
    const char* names[] = {"Cuerdas", "Coro", "Metales", "Flauta"};
    const char* groups[] = {"Orquesta", "Voces", "Orquesta", "Vientos"};
    // "Orquesta" appears at positions 0 and 2, so the entries form three groups.
    for (size_t i = 0; i < entries.size(); ++i)
    {
        entries[i].name = names[i];
        entries[i].group = groups[i];
        entries[i].path = "/muestras/" + juce::String(names[i]) + ".nsmp3";
        entries[i].isSample = true;
    }
    // The current path differs from the third entry's only in case; the tick on item 3 shows the
    // comparison ignores case.
    const auto menu = SynthPanel::sampleMenu(entries, "/MUESTRAS/metales.NSMP3");
    const auto subs = subMenusOf(menu);
    ASSERT_EQ(subs.size(), 3u);
    // First-occurrence order, not alphabetical: "Voces" comes before "Vientos".
    EXPECT_EQ(subs[0].first, "Orquesta");
    EXPECT_EQ(subs[1].first, "Voces");
    EXPECT_EQ(subs[2].first, "Vientos");

    const auto items = itemsOf(menu);
    ASSERT_EQ(items.size(), 4u);
    // Ids are list positions plus one, so an answer can index the same list the menu was built
    // from.
    for (int id = 1; id <= 4; ++id)
    {
        EXPECT_EQ(items.at(id).text, names[id - 1]);
        EXPECT_EQ(items.at(id).subMenu, groups[id - 1]);
        EXPECT_EQ(items.at(id).ticked, id == 3); // path compared ignoring case
    }
}

TEST(SynthLayerButtons, FollowTheLayersOfThePreset)
{
    // The file need not exist: any non-empty file counts as a preset here, and only an empty File
    // turns every button off.
    const juce::File preset("/presets/Pad.ns4y");
    for (int mask = 0; mask < 8; ++mask)
        for (int layer = 0; layer < 3; ++layer)
        {
            SCOPED_TRACE(juce::String(mask) + "/" + juce::String(layer));
            const auto states = SynthPanel::layerButtonStates(preset, mask, layer);
            const auto none = SynthPanel::layerButtonStates(juce::File(), mask, layer);
            for (int i = 0; i < 3; ++i)
            {
                const auto& s = states[static_cast<size_t>(i)];
                // Bit i of the mask enables button i, e.g. 0b101 enables A and C. The lit flag
                // ignores the mask bit, so mask 2 with layer 0 gives A lit but disabled.
                EXPECT_EQ(s.enabled, (mask & (1 << i)) != 0);
                EXPECT_EQ(s.lit, mask != 0 && layer == i);
                EXPECT_FALSE(none[static_cast<size_t>(i)].enabled); // no preset: all off
                EXPECT_FALSE(none[static_cast<size_t>(i)].lit);
            }
        }
}

TEST_F(PanelsTest, UpdateSetsTheWaveButtonAndTheLayerButtons)
{
    auto* wave = dynamic_cast<juce::TextButton*>(synth->components[16]);
    juce::TextButton* layers[3] = {dynamic_cast<juce::TextButton*>(synth->components[13]),
                                   dynamic_cast<juce::TextButton*>(synth->components[14]),
                                   dynamic_cast<juce::TextButton*>(synth->components[15])};
    ASSERT_NE(wave, nullptr);
    // The wave button starts from the parameters' defaults; every layer button starts off since no
    // preset is set.
    EXPECT_EQ(wave->getButtonText(), utf8("Pure Saw  ▾")); // the defaults: Analog, category 0, wave 2
    for (auto* layer : layers)
    {
        EXPECT_FALSE(layer->isEnabled());
        EXPECT_FALSE(layer->getToggleState());
    }

    setParameter("synthSource", 2.0f);
    setParameter("synthWave", 19.0f);
    // update reads these processor fields as well as the parameters.
    processor->synthPresetFile = juce::File("/presets/Pad.ns4y");
    processor->synthLayersOn = 0b101;
    processor->synthLayer = 2;
    synth->update();
    EXPECT_EQ(wave->getButtonText(), utf8("FM-I ×1.50  ▾"));
    EXPECT_TRUE(layers[0]->isEnabled());
    EXPECT_FALSE(layers[1]->isEnabled());
    EXPECT_TRUE(layers[2]->isEnabled());
    EXPECT_FALSE(layers[0]->getToggleState());
    EXPECT_TRUE(layers[2]->getToggleState());

    // The same table as FollowTheLayersOfThePreset, now through update, so the buttons take
    // exactly the states layerButtonStates computes.
    for (int mask = 0; mask < 8; ++mask)
        for (int layer = 0; layer < 3; ++layer)
        {
            SCOPED_TRACE(juce::String(mask) + "/" + juce::String(layer));
            processor->synthLayersOn = mask;
            processor->synthLayer = layer;
            synth->update();
            for (int i = 0; i < 3; ++i)
            {
                EXPECT_EQ(layers[i]->isEnabled(), (mask & (1 << i)) != 0);
                EXPECT_EQ(layers[i]->getToggleState(), mask != 0 && layer == i);
            }
        }
    processor->synthLayersOn = 0b101;
    processor->synthLayer = 2;
    synth->update();

    // A preset that no longer exists: the buttons do nothing when clicked.
    layers[0]->onClick();
    EXPECT_EQ(processor->synthLayer, 2);
    EXPECT_EQ(parameterValue("synthSource"), 2.0f);
}

namespace
{
/** Records the host gestures and value changes of one processor, by parameter index. */
struct GestureLog : juce::AudioProcessorListener
{
    // Each event is a tag and the parameter index: 'v' a value change, 'b' a gesture's start, 'e'
    // its end.
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float) override { events.push_back({'v', index}); }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override { events.push_back({'b', index}); }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override { events.push_back({'e', index}); }
    std::vector<std::pair<char, int>> events;
};
} // namespace

TEST_F(PanelsTest, WaveMenuAnswersSetTheParametersAsGestures)
{
    GestureLog log;
    processor->addListener(&log);
    // The listener reports indices, not ids, so the expected events are built from them.
    const int category = processor->apvts.getParameter("synthCategory")->getParameterIndex();
    const int wave = processor->apvts.getParameter("synthWave")->getParameterIndex();
    // A wave choice from the analog menu sets the category as one complete gesture, then the wave
    // as another.
    const std::vector<std::pair<char, int>> both {{'b', category}, {'v', category}, {'e', category},
                                                  {'b', wave},     {'v', wave},     {'e', wave}};
    auto* button = dynamic_cast<juce::TextButton*>(synth->components[16]);
    ASSERT_NE(button, nullptr);

    // 701 decodes to category 7, wave 0.
    synth->applyWaveMenuResult(0, 701); // the first Misc wave
    EXPECT_EQ(log.events, both);
    EXPECT_EQ(parameterValue("synthCategory"), 7.0f);
    EXPECT_EQ(parameterValue("synthWave"), 0.0f);
    EXPECT_EQ(button->getButtonText(), utf8("Pink Noise  ▾"));

    log.events.clear();
    synth->applyWaveMenuResult(0, 3); // "Pure Saw"
    EXPECT_EQ(log.events, both);
    EXPECT_EQ(parameterValue("synthCategory"), 0.0f);
    EXPECT_EQ(parameterValue("synthWave"), 2.0f);

    // The FM ratios set only the wave; the analog category stays.
    setParameter("synthCategory", 5.0f);
    setParameter("synthSource", 1.0f);
    log.events.clear();
    // Id 25 is value 24, the last FM-H ratio; no category gesture comes, and category 5 stays.
    synth->applyWaveMenuResult(1, 25);
    EXPECT_EQ(log.events, (std::vector<std::pair<char, int>> {{'b', wave}, {'v', wave}, {'e', wave}}));
    EXPECT_EQ(parameterValue("synthWave"), 24.0f);
    EXPECT_EQ(parameterValue("synthCategory"), 5.0f);
    EXPECT_EQ(button->getButtonText(), utf8("FM-H ×24  ▾"));

    // Dismissed, or an id the menu does not hold: nothing.
    log.events.clear();
    // 0 is a dismissed menu, 26 is past FM-H's 25 items, 8 is no analog wave and 62 is past the 61
    // waves.
    for (auto [source, id] : {std::pair {1, 0}, std::pair {1, 26}, std::pair {0, 8}, std::pair {3, 62}})
        synth->applyWaveMenuResult(source, id);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(parameterValue("synthWave"), 24.0f);
    processor->removeListener(&log);
}

TEST_F(PanelsTest, SampleMenuAnswersLoadTheEntryOfTheirOwnList)
{
    const auto folder = testTemporaryFolder().getNonexistentChildFile("sv-samples", "");
    ASSERT_TRUE(folder.createDirectory());
    const auto file = folder.getChildFile("Cuerdas.nsmp4");
    // A real sample file, so the load can finish and reach the snapshot.
    ASSERT_TRUE(sv::test::writeNsmp(file.getFullPathName().toStdString(), sv::test::sineNsmp("Cuerdas")));

    // The menu's own copy of the list: the library may hold something else by now.
    std::vector<PianoLibrary::Entry> entries(2);
    // This path has no file behind it.
    entries[0].path = folder.getChildFile("Otra.nsmp4").getFullPathName();
    entries[1].path = file.getFullPathName();

    // 0 is a dismissed menu; 3 and −1 fall outside the two-entry list. None of them starts a load.
    for (int id : {0, 3, -1})
        synth->applySampleMenuResult(entries, id);
    EXPECT_FALSE(processor->synthSampleLoading.load());

    // Id 2 is entries[1], the file written above.
    synth->applySampleMenuResult(entries, 2);
    const auto deadline = juce::Time::getMillisecondCounter() + 60000; // a bound for failures only
    while (processor->synthSampleLoading.load() && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep(5);
    // Called directly, as the processor's timer would.
    processor->timerCallback(); // hands the loaded sample to the synth
    EXPECT_EQ(processor->snapshot().synthSamplePath, file.getFullPathName());

    setParameter("synthSource", 4.0f);
    synth->update();
    // With source 4 the wave button names the loaded sample, taken from its file name.
    EXPECT_EQ(dynamic_cast<juce::TextButton*>(synth->components[16])->getButtonText(), utf8("Cuerdas  ▾"));
    folder.deleteRecursively();
}

TEST_F(PanelsTest, WaveMenuAnswerAfterTheEditorWentChangesNothing)
{
    // An editor of its own, with its own synth panel, shown on the desktop.
    auto editor = std::make_unique<juce::Component>();
    editor->setLookAndFeel(&look);
    editor->setSize(1100, 300);
    // On the desktop so the menu has a window to open from.
    editor->addToDesktop(juce::ComponentPeer::windowIsTemporary);
    editor->setVisible(true);
    auto panel = std::make_unique<SynthPanel>(*editor, *processor);
    for (auto* component : panel->components)
        component->setVisible(true);
    auto groups = panel->groups(64);
    groups[0].place({20, 10, groups[0].width, 132});

    setParameter("synthSource", 1.0f); // FM-H: a flat menu, the first item ×0.5 (wave 0)
    // Sends keys to the topmost modal component, which is the open menu: the down arrow highlights
    // the first item and return chooses it. A failed ASSERT leaves only the lambda.
    auto chooseFirstItem = []
    {
        auto* menu = juce::ModalComponentManager::getInstance()->getModalComponent(0);
        ASSERT_NE(menu, nullptr);
        menu->keyPressed(juce::KeyPress(juce::KeyPress::downKey));
        menu->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    };

    // With the editor alive the chosen item arrives and sets the wave.
    panel->showWaveMenu(); // modal at once; its answer comes later
    ASSERT_EQ(juce::ModalComponentManager::getInstance()->getNumModalComponents(), 1) << "the menu is open";
    chooseFirstItem();
    pump(100);
    // The first FM-H item is value 0.
    EXPECT_EQ(parameterValue("synthWave"), 0.0f);
    setParameter("synthWave", 2.0f);

    // The editor goes (its panel first, as its destructor does) while the menu is open; an item
    // chosen afterwards must not reach the panel.
    panel->showWaveMenu();
    ASSERT_EQ(juce::ModalComponentManager::getInstance()->getNumModalComponents(), 1) << "the menu is open";
    // The panel goes first, then the editor's look and feel, then the editor.
    panel.reset();
    editor->setLookAndFeel(nullptr);
    editor.reset();
    chooseFirstItem();
    pump(100);
    // Closes the menu in case the keys did not.
    juce::PopupMenu::dismissAllActiveMenus();
    pump(50);
    EXPECT_EQ(juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    // Still the 2.0 set before the menu opened, so the late answer reached nothing.
    EXPECT_EQ(parameterValue("synthWave"), 2.0f);
}

TEST_F(PanelsTest, FmInfoPromptsForALibrary)
{
    // FM component 1 is the info label that fills the group below its header.
    auto* info = dynamic_cast<juce::Label*>(fm->components[1]);
    ASSERT_NE(info, nullptr);
    // Empty until the first update.
    EXPECT_TRUE(info->getText().isEmpty());
    fm->update();
    EXPECT_TRUE(info->getText().startsWith(utf8("Abre una librería FM")));

    // With a library open the text lists the performance's parts.
    sv::ysfc::FmPart part;
    part.name = "Campana";
    for (auto& op : part.ops)
        op.outputLevel = 99;
    sv::test::YsfcWriter library;
    sv::test::YsfcPerformance performance;
    performance.name = "Brillo";
    performance.parts.push_back(sv::test::YsfcPart::fmPart(part));
    library.performances.push_back(performance);
    const auto file = testTemporaryFolder().getNonexistentChildFile("sv-fm", ".X7L");
    ASSERT_TRUE(library.write(file.getFullPathName().toStdString()));
    // Opens the library's first performance.
    ASSERT_TRUE(processor->openFm(file, 0));
    fm->update();
    EXPECT_TRUE(info->getText().startsWith(utf8("Campana  ·  FM alg "))) << info->getText();
    // The last line of the listing also ends in a line break.
    EXPECT_TRUE(info->getText().endsWith("\r\n"));
    file.deleteFile();
}

//==============================================================================
// The panels on screen.

namespace
{
/** True when `actual` is within a few steps of `expected` in every channel. */
::testing::AssertionResult colourNear(juce::Colour actual, juce::uint32 expected)
{
    // Alpha is not compared, and a difference of up to 6 per channel is accepted.
    const juce::Colour e(expected);
    const auto near = [](juce::uint8 a, juce::uint8 b) { return std::abs(int(a) - int(b)) <= 6; };
    if (near(actual.getRed(), e.getRed()) && near(actual.getGreen(), e.getGreen()) && near(actual.getBlue(), e.getBlue()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.toDisplayString(true) << " is not near " << e.toDisplayString(true);
}

/** The brightest red channel inside the middle of `area` of `image`. */
int brightestIn(const juce::Image& image, juce::Rectangle<int> area)
{
    // Insets of 3 px on each side skip the area's edges; only red is read. An area 6 px or less
    // across reads 0.
    int brightest = 0;
    for (int y = area.getY() + 3; y < area.getBottom() - 3; ++y)
        for (int x = area.getX() + 3; x < area.getRight() - 3; ++x)
            brightest = std::max(brightest, int(image.getPixelAt(x, y).getRed()));
    return brightest;
}
} // namespace

class PanelsOnScreenTest : public PanelsTest
{
protected:
    void SetUp() override
    {
        PanelsTest::SetUp();
        // The fixture's parent becomes a real window so its panels can be drawn and snapshotted.
        parent.addToDesktop(juce::ComponentPeer::windowIsTemporary);
        parent.setVisible(true);
    }

    void TearDown() override
    {
        // Leaves the desktop before the base TearDown destroys the panels.
        parent.removeFromDesktop();
        PanelsTest::TearDown();
    }

    /** A snapshot of the window, also written as `name`.png. */
    juce::Image shoot(const juce::String& name)
    {
        // Lets pending layout and repaint messages run before the snapshot.
        pump(30);
        const auto image = sv::test::snapshot(parent);
        // Transparent pixels are drawn over the window colour, so sampled points read what the
        // window would show.
        juce::Image opaque(juce::Image::RGB, image.getWidth(), image.getHeight(), true);
        {
            juce::Graphics g(opaque);
            g.fillAll(juce::Colour(OrvelLookAndFeel::Colours::window));
            g.drawImageAt(image, 0, 0);
        }
        sv::test::savePng(opaque, "panel-" + name);
        return opaque;
    }

    /** A point inside `button` near its left edge, in the window: its background, not its text. */
    juce::Point<int> backgroundPointOf(juce::Component& button)
    {
        // The button's bounds in the parent's coordinates; 4 px in from the left at mid-height is
        // background, not text.
        const auto b = parent.getLocalArea(&button, button.getLocalBounds());
        return {b.getX() + 4, b.getCentreY()};
    }

    juce::Colour pixel(const juce::Image& image, juce::Point<int> p) { return image.getPixelAt(p.x, p.y); }
};

TEST_F(PanelsOnScreenTest, OrganShowsItsLitModelVibratoAndSwitches)
{
    setParameter("organModel", 2.0f);   // Farf
    setParameter("organVibType", 1.0f); // V2
    setParameter("organVib", 1.0f);
    followParameters();
    showPanel(organ->components, organ->groups(64));
    const auto image = shoot("organ");

    auto* model = dynamic_cast<ChoiceButtons*>(organ->components[13]);
    auto* vibType = dynamic_cast<ChoiceButtons*>(organ->components[14]);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(vibType, nullptr);
    for (int i = 0; i < 6; ++i)
    {
        SCOPED_TRACE(i);
        // Only the button of the chosen value (2 for the model, 1 for the vibrato type) has the
        // lit colour; the rest the unlit one.
        EXPECT_TRUE(colourNear(pixel(image, backgroundPointOf(*model->buttons[i])), i == 2 ? 0xffffb547 : 0xff1c1c21));
        EXPECT_TRUE(colourNear(pixel(image, backgroundPointOf(*vibType->buttons[i])), i == 1 ? 0xffffb547 : 0xff1c1c21));
    }
    // The switches' tracks beside their thumbs: vibrato on (amber), sustain off (dark).
    const auto vibrato = parent.getLocalArea(organ->components[16], organ->components[16]->getLocalBounds());
    const auto sustain = parent.getLocalArea(organ->components[17], organ->components[17]->getLocalBounds());
    EXPECT_TRUE(colourNear(pixel(image, {vibrato.getX() + 6, vibrato.getCentreY()}), 0xffffb547));
    EXPECT_TRUE(colourNear(pixel(image, {sustain.getX() + 24, sustain.getCentreY()}), 0xff26262b));
}

TEST_F(PanelsOnScreenTest, SynthShowsItsLitSourceAndDimLayerButtons)
{
    setParameter("synthSource", 1.0f); // FM-H
    setParameter("synthWave", 3.0f);
    followParameters();
    // update sets the wave and layer buttons, as UpdateSetsTheWaveButtonAndTheLayerButtons shows.
    synth->update();
    showPanel(synth->components, synth->groups(64));
    auto image = shoot("synth");

    auto* source = dynamic_cast<ChoiceButtons*>(synth->components[3]);
    ASSERT_NE(source, nullptr);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(colourNear(pixel(image, backgroundPointOf(*source->buttons[i])), i == 1 ? 0xffffb547 : 0xff1c1c21)) << i;

    // Without a preset the layer buttons are disabled: their letters at half strength. With
    // a preset of layers A and B playing B, they read at full strength and B is lit.
    auto* layerA = synth->components[13];
    const auto areaA = parent.getLocalArea(layerA, layerA->getLocalBounds());
    // Disabled letters are drawn dimmer than enabled ones: the bounds below must hold for the
    // brightest pixel.
    const int dim = brightestIn(image, areaA);
    EXPECT_GT(dim, 0x60);
    EXPECT_LT(dim, 0xa8);

    processor->synthPresetFile = juce::File("/presets/Pad.ns4y");
    processor->synthLayersOn = 0b011;
    processor->synthLayer = 1;
    synth->update();
    image = shoot("synth-layers");
    // With layer A now enabled its letters are brighter than the disabled limit above.
    EXPECT_GT(brightestIn(image, areaA), 0xd8);
    EXPECT_TRUE(colourNear(pixel(image, backgroundPointOf(*synth->components[14])), 0xffffb547));
    EXPECT_TRUE(colourNear(pixel(image, backgroundPointOf(*synth->components[15])), 0xff1c1c21));
}

TEST_F(PanelsOnScreenTest, FmShowsItsSwitchAndPrompt)
{
    fm->update();
    showPanel(fm->components, fm->groups(64));
    const auto image = shoot("fm");
    auto* toggle = fm->components[2];
    const auto b = parent.getLocalArea(toggle, toggle->getLocalBounds());
    // 5 px in is the switch's track, lit since it is on by default; 36 px in is past the switch,
    // the window's colour.
    EXPECT_TRUE(colourNear(pixel(image, {b.getX() + 5, b.getCentreY()}), 0xffffb547)); // on by default
    EXPECT_TRUE(colourNear(pixel(image, {b.getX() + 36, b.getCentreY()}), OrvelLookAndFeel::Colours::window));
}

//==============================================================================
// The panels inside the editor.

namespace
{
/** The editor's child grid whose first button reads `first`, or null. */
ChoiceButtons* gridStartingWith(juce::Component& editor, const juce::String& first)
{
    // Searches the editor's direct children, where the panels put their components.
    for (auto* child : editor.getChildren())
        if (auto* grid = dynamic_cast<ChoiceButtons*>(child))
            if (! grid->buttons.isEmpty() && grid->buttons[0]->getButtonText() == first)
                return grid;
    return nullptr;
}

juce::Component* childButton(juce::Component& editor, const juce::String& text)
{
    for (auto* child : editor.getChildren())
        if (auto* button = dynamic_cast<juce::Button*>(child))
            if (button->getButtonText() == text)
                return button;
    return nullptr;
}
} // namespace

TEST(PanelsInEditor, EachSectionShowsItsOwnPanel)
{
    sv::test::ignoreXErrors(); // windows on a server without a window manager
    juce::ScopedJuceInitialiser_GUI gui;
    auto processor = std::make_unique<OrvelProcessor>();
    std::unique_ptr<OrvelEditor> editor(dynamic_cast<OrvelEditor*>(processor->createEditor()));
    ASSERT_NE(editor, nullptr);
    editor->addToDesktop(juce::ComponentPeer::windowIsTemporary);
    editor->setVisible(true);

    auto* model = gridStartingWith(*editor, "B3");
    auto* source = gridStartingWith(*editor, "Analog");
    auto* normalize = childButton(*editor, "Igualar volumen");
    ASSERT_NE(model, nullptr);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(normalize, nullptr);

    const struct
    {
        int panel;
        const char* name;
    } sections[] = {{1, "editor-organ"}, {3, "editor-synth"}, {4, "editor-fm"}, {0, "editor-piano"}};
    for (const auto& section : sections)
    {
        SCOPED_TRACE(section.name);
        editor->setPanel(section.panel);
        pump(30);
        // Each control is visible only in its own section.
        EXPECT_EQ(model->isVisible(), section.panel == 1);
        EXPECT_EQ(source->isVisible(), section.panel == 3);
        EXPECT_EQ(normalize->isVisible(), section.panel == 4);

        const auto image = sv::test::snapshot(*editor);
        sv::test::savePng(image, section.name);

        // The shown panel's lit controls, where the editor's layout put them: B3, Analog, and
        // the switch's track beside its thumb.
        auto litPoint = [&](juce::Component& c) {
            // 5 px in from the left edge at mid-height, the lit background or the switch's track.
            const auto b = editor->getLocalArea(&c, c.getLocalBounds());
            return image.getPixelAt(b.getX() + 5, b.getCentreY());
        };
        if (section.panel == 1)
        {
            EXPECT_TRUE(colourNear(litPoint(*model->buttons[0]), 0xffffb547));
        }
        else if (section.panel == 3)
        {
            EXPECT_TRUE(colourNear(litPoint(*source->buttons[0]), 0xffffb547));
        }
        else if (section.panel == 4)
        {
            EXPECT_TRUE(colourNear(litPoint(*normalize), 0xffffb547));
        }
    }
    // The editor goes before the library's scan is stopped and the processor destroyed.
    editor.reset();
    processor->library.stopScan();
}
