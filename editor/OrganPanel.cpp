/*
 * Builds the organ section's controls as hidden children of a parent component, binds each to its
 * parameter in the processor's tree, and lays them out in groups. The constructor fills
 * `components` with every control it made, and the parent shows or hides that set together.
 * followParameters pulls each control back to its parameter's value. The place functions that
 * groups returns capture this panel, so they must not run after it is gone. Drawbars and choice
 * grids whose ID is missing stay null, and the layout steps over them through place.
 */
#include "editor/OrganPanel.h"

#include "editor/ChoiceButtons.h"
#include "editor/DrawbarControl.h"
#include "editor/Knob.h"
#include "plugin/PluginProcessor.h"

namespace sv::panels
{
// The assertion only stops debug builds on a missing ID; release builds return null, and callers
// then skip that control.
juce::RangedAudioParameter* findParameter(juce::AudioProcessorValueTreeState& state, const juce::String& id)
{
    auto* parameter = state.getParameter(id);
    jassert(parameter != nullptr); // every control's ID must be in the processor's layout
    return parameter;
}

// The value is in the parameter's own range and is converted to 0…1; the begin and end calls make
// the host record the jump as one change.
void setAsGesture(juce::RangedAudioParameter& parameter, float value)
{
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost(parameter.convertTo0to1(value));
    parameter.endChangeGesture();
}

// Lets layouts pass controls that were never made.
void place(juce::Component* component, juce::Rectangle<int> bounds)
{
    if (component != nullptr)
        component->setBounds(bounds);
}
} // namespace sv::panels

namespace
{
using sv::panels::place;

// Reads the literal as UTF-8, so texts such as 5⅓' and PERCUSIÓN keep their characters.
juce::String utf8(const char* text)
{
    return juce::String(juce::CharPointer_UTF8(text));
}

/** One drawbar: its footage text and handle colour, in footage order 16' … 1'. */
struct DrawbarLook
{
    const char* footage;
    juce::uint32 colour;
};

// Indexed by drawbar number minus one, matching the IDs drawbar1 … drawbar9.
constexpr DrawbarLook kDrawbarLooks[9] = {
    {"16'", 0xff8a5a3c}, {"5⅓'", 0xff8a5a3c}, {"8'", 0xffe8e8ea},
    {"4'", 0xffe8e8ea},  {"2⅔'", 0xff1e1e22}, {"2'", 0xffe8e8ea},
    {"1⅗'", 0xff1e1e22}, {"1⅓'", 0xff1e1e22}, {"1'", 0xffe8e8ea},
};

constexpr const char* kModelID = "organModel";
constexpr const char* kVibTypeID = "organVibType";
constexpr const char* kSpeedID = "rotaryFast";

/** The switches in panel order: vibrato, sustain, the four percussion switches, rotary on. */
constexpr const char* kToggleIDs[7] = {"organVib", "organSustain", "percOn", "perc3rd", "percFast", "percSoft", "rotaryOn"};
// Paired by index with kToggleIDs and the constructor's toggles array; the two "On" texts belong
// to percussion and rotary.
constexpr const char* kToggleTexts[7] = {"Vibrato/Chorus", "Sustain", "On", "3ª", "Rápida", "Suave", "On"};

/** The knobs in panel order: level, click, drive. */
constexpr const char* kKnobIDs[3] = {"organVolume", "organClick", "rotaryDrive"};
constexpr const char* kKnobCaptions[3] = {"NIVEL", "CLICK", "DRIVE"};

void setUpHeader(juce::Label& label, const juce::String& text)
{
    label.setFont(juce::Font(12.0f, juce::Font::bold));
    label.setJustificationType(juce::Justification::centred);
    label.setText(text, juce::dontSendNotification);
}
} // namespace

OrganPanel::OrganPanel(juce::Component& parentComponent, OrvelProcessor& processor)
    : parent(parentComponent)
{
    auto& state = processor.apvts;

    for (int i = 0; i < 9; ++i)
    {
        if (auto* parameter = sv::panels::findParameter(state, "drawbar" + juce::String(i + 1)))
        {
            auto* drawbar = drawbars.add(std::make_unique<DrawbarControl>(
                *parameter, juce::Colour(kDrawbarLooks[i].colour), utf8(kDrawbarLooks[i].footage)));
            components.push_back(drawbar);
        }
        else
        {
            drawbars.add(nullptr); // keeps each drawbar at its footage's column
        }
    }

    for (auto* header : {&drawbarsHeader, &modelHeader, &percussionHeader, &rotaryHeader})
        components.push_back(header);
    setUpHeader(drawbarsHeader, "DRAWBARS");
    setUpHeader(modelHeader, "MODELO");
    setUpHeader(percussionHeader, utf8("PERCUSIÓN"));
    setUpHeader(rotaryHeader, "ROTARY");

    // A missing ID returns null, which leaves that grid out of components and its pointer null for
    // followParameters and the layout.
    auto makeChoices = [&](const char* id, juce::StringArray labels, int columns) -> std::unique_ptr<ChoiceButtons>
    {
        auto* parameter = sv::panels::findParameter(state, id);
        if (parameter == nullptr)
            return nullptr;
        auto buttons = std::make_unique<ChoiceButtons>(*parameter, std::move(labels), columns);
        components.push_back(buttons.get());
        return buttons;
    };
    modelButtons = makeChoices(kModelID, {"B3", "Vox", "Farf", "Pipe 1", "Pipe 2", "Bass"}, 3);
    vibTypeButtons = makeChoices(kVibTypeID, {"V1", "V2", "V3", "C1", "C2", "C3"}, 6);
    speedButtons = makeChoices(kSpeedID, {"Lento", utf8("Rápido")}, 2);

    juce::ToggleButton* toggles[7] = {&vibratoToggle, &sustainToggle, &percOnToggle, &perc3rdToggle,
                                      &percFastToggle, &percSoftToggle, &rotaryOnToggle};
    for (int i = 0; i < 7; ++i)
    {
        toggles[i]->setButtonText(utf8(kToggleTexts[i]));
        // A toggle whose ID is missing keeps its text and its place but gets no binding, so
        // toggleBindings may hold fewer than seven.
        if (auto* parameter = sv::panels::findParameter(state, kToggleIDs[i]))
            toggleBindings.add(std::make_unique<ButtonBinding>(*parameter, *toggles[i]));
        components.push_back(toggles[i]);
    }

    sustainToggle.setTooltip("Las notas se apagan despacio al soltarlas.");
    if (speedButtons != nullptr)
        speedButtons->setTooltip(utf8("También con la rueda de modulación: arriba rápido, abajo lento."));

    std::unique_ptr<Knob>* knobs[3] = {&levelKnob, &clickKnob, &driveKnob};
    for (int i = 0; i < 3; ++i)
    {
        *knobs[i] = std::make_unique<Knob>(state, kKnobIDs[i], kKnobCaptions[i]);
        // Knob handles a missing ID itself, so all three knobs always exist.
        components.push_back(knobs[i]->get());
    }

    // Added hidden; the parent makes them visible when it shows this section.
    for (auto* component : components)
        parent.addChildComponent(component);
}

OrganPanel::~OrganPanel() = default;

void OrganPanel::followParameters()
{
    for (auto* drawbar : drawbars)
        if (drawbar != nullptr)
            drawbar->followParameter();
    for (auto* grid : {modelButtons.get(), vibTypeButtons.get(), speedButtons.get()})
        if (grid != nullptr)
            grid->followParameter();
    for (auto* toggle : toggleBindings)
        toggle->update();
    // No null check is needed, because the constructor always makes all three knobs.
    for (auto* knob : {levelKnob.get(), clickKnob.get(), driveKnob.get()})
        knob->followParameter();
}

// Lists the IDs in the order in which the constructor makes the controls: nine drawbars, model,
// vibrato type, speed, seven switches and three knobs, 22 in all.
juce::StringArray OrganPanel::parameterIDs()
{
    juce::StringArray ids;
    for (int i = 1; i <= 9; ++i)
        ids.add("drawbar" + juce::String(i));
    ids.addArray({kModelID, kVibTypeID, kSpeedID});
    for (auto* id : kToggleIDs)
        ids.add(id);
    for (auto* id : kKnobIDs)
        ids.add(id);
    return ids;
}

// With knobWidth 60, the five group widths are 270, 228, 120, 192 and 120.
std::vector<OrganPanel::Group> OrganPanel::groups(int knobWidth)
{
    const int k = knobWidth;
    std::vector<Group> list;

    list.push_back({270, [this](juce::Rectangle<int> r)
                    {
                        drawbarsHeader.setBounds(r.removeFromTop(16));
                        r.removeFromTop(4);
                        // A 270-wide group gives 30-pixel columns, and any remainder of the
                        // division by nine stays empty at the right. A null drawbar still uses up
                        // its column.
                        const int column = r.getWidth() / 9;
                        for (auto* drawbar : drawbars)
                            place(drawbar, r.removeFromLeft(column));
                    }});

    list.push_back({228, [this](juce::Rectangle<int> r)
                    {
                        modelHeader.setBounds(r.removeFromTop(16));
                        r.removeFromTop(6);
                        place(modelButtons.get(), r.removeFromTop(54));
                        r.removeFromTop(8);
                        auto row = r.removeFromTop(24);
                        vibratoToggle.setBounds(row.removeFromLeft(128));
                        sustainToggle.setBounds(row);
                        r.removeFromTop(4);
                        place(vibTypeButtons.get(), r.removeFromTop(22));
                    }});

    list.push_back({120, [this](juce::Rectangle<int> r)
                    {
                        percussionHeader.setBounds(r.removeFromTop(16));
                        r.removeFromTop(6);
                        percOnToggle.setBounds(r.removeFromTop(24));
                        r.removeFromTop(3);
                        perc3rdToggle.setBounds(r.removeFromTop(24));
                        r.removeFromTop(3);
                        percFastToggle.setBounds(r.removeFromTop(24));
                        r.removeFromTop(3);
                        percSoftToggle.setBounds(r.removeFromTop(24));
                    }});

    list.push_back({k + 132, [this, k](juce::Rectangle<int> r)
                    {
                        // group keeps the whole rectangle, because r shrinks as rows are taken
                        // from it.
                        const auto group = r;
                        // Capping the header at 132 pixels keeps it over the switch column and off
                        // the drive knob.
                        rotaryHeader.setBounds(r.removeFromTop(16).withWidth(juce::jmin(group.getWidth(), 132)));
                        const auto knob = r.removeFromRight(k);
                        // The drive knob takes the right k pixels over the group's full height,
                        // the header row included.
                        place(driveKnob.get(), {knob.getX(), group.getY(), knob.getWidth(), group.getHeight()});
                        r.removeFromTop(6);
                        rotaryOnToggle.setBounds(r.removeFromTop(24));
                        r.removeFromTop(8);
                        // The speed grid is 8 pixels narrower than its column, clamped at zero for
                        // a very narrow group.
                        place(speedButtons.get(), r.removeFromTop(28).withWidth(juce::jmax(0, r.getWidth() - 8)));
                    }});

    list.push_back({2 * k, [this, k](juce::Rectangle<int> r)
                    {
                        place(levelKnob.get(), r.removeFromLeft(k));
                        place(clickKnob.get(), r.removeFromLeft(k));
                    }});

    return list;
}
