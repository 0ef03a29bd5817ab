/*
 * Builds the FM section's controls: a "PARTES" header, a label listing the parts of the current
 * performance, a volume-normalizing toggle, and four knobs, all tied to parameters of the
 * processor's state. The constructor adds them to the parent as hidden children. `groups` gives
 * the editor two blocks to place, `followParameters` pulls parameter values into the controls, and
 * `update` rewrites the parts text when it changes.
 */
#include "editor/FmPanel.h"

#include "editor/EditorTexts.h"
#include "editor/Knob.h"
#include "editor/OrvelLookAndFeel.h"
#include "plugin/PluginProcessor.h"

namespace
{
juce::String utf8(const char* text)
{
    return juce::String(juce::CharPointer_UTF8(text));
}

/** The knobs in panel order, with the tooltips their sliders carry. */
struct FmKnob
{
    const char* id;
    const char* caption;
    const char* tooltip;
};

// The order here must match the knob members `addKnob` fills and the order `groups` lays out. The
// IDs here are also what `parameterIDs` reports.
constexpr FmKnob kFmKnobs[4] = {
    {"fmBright", "BRILLO", "Partes FM: sube o baja el nivel de los moduladores (más o menos armónicos)."},
    {"fmAttack", "ATAQUE", "Partes FM: alarga o acorta el ataque de todos los operadores."},
    {"fmRelease", "RELEASE", "Partes FM: alarga o acorta la caída al soltar la tecla."},
    {"fmVolume", "NIVEL", "Nivel de la sección FM."},
};

constexpr const char* kNormalizeID = "fmNormalize";
} // namespace

FmPanel::FmPanel(juce::Component& parentComponent, OrvelProcessor& owner)
    : parent(parentComponent), processor(owner)
{
    partsHeader.setText("PARTES", juce::dontSendNotification);
    partsHeader.setFont(juce::Font(12.0f, juce::Font::bold));
    partsHeader.setJustificationType(juce::Justification::centredLeft);
    components.push_back(&partsHeader);

    info.setFont(juce::Font(12.5f, juce::Font::plain));
    info.setJustificationType(juce::Justification::topLeft);
    info.setColour(juce::Label::textColourId, juce::Colour(OrvelLookAndFeel::Colours::dimText));
    components.push_back(&info);

    normalizeToggle.setButtonText("Igualar volumen");
    normalizeToggle.setTooltip(utf8("Lleva cada performance a un volumen parecido. En el instrumento original las "
                                    "equilibran sus efectos, que Orvel no tiene; apágalo para oír el "
                                    "volumen guardado en la librería."));
    // When no parameter has this ID, the toggle stays unbound and `followParameters` skips it.
    if (auto* parameter = sv::panels::findParameter(processor.apvts, kNormalizeID))
        normalizeBinding = std::make_unique<ButtonBinding>(*parameter, normalizeToggle);
    components.push_back(&normalizeToggle);

    auto addKnob = [this](std::unique_ptr<Knob>& knob, const FmKnob& spec)
    {
        // Each knob is built on the processor's `apvts` with its parameter ID and caption.
        knob = std::make_unique<Knob>(processor.apvts, spec.id, spec.caption);
        knob->slider.setTooltip(utf8(spec.tooltip));
        components.push_back(knob.get());
    };
    addKnob(brightKnob, kFmKnobs[0]);
    addKnob(attackKnob, kFmKnobs[1]);
    addKnob(releaseKnob, kFmKnobs[2]);
    addKnob(levelKnob, kFmKnobs[3]);

    // `addChildComponent` leaves every control invisible until the editor shows the FM panel.
    for (auto* component : components)
        parent.addChildComponent(component);
}

FmPanel::~FmPanel() = default;

void FmPanel::followParameters()
{
    if (normalizeBinding != nullptr)
        normalizeBinding->update();
    // The constructor always creates all four knobs, so none of these pointers is null here.
    for (auto* knob : {brightKnob.get(), attackKnob.get(), releaseKnob.get(), levelKnob.get()})
        knob->followParameter();
}

juce::StringArray FmPanel::parameterIDs()
{
    // The result is fmNormalize, then fmBright, fmAttack, fmRelease and fmVolume, in panel order.
    juce::StringArray ids {kNormalizeID};
    for (const auto& knob : kFmKnobs)
        ids.add(knob.id);
    return ids;
}

std::vector<OrganPanel::Group> FmPanel::groups(int knobWidth)
{
    const int k = knobWidth;
    std::vector<OrganPanel::Group> list;

    // This block is always 340 px wide. A 16-px top row holds the toggle at its right (150 px) and
    // the header, then a 6-px gap, and the parts text fills the rest.
    list.push_back({340, [this](juce::Rectangle<int> r)
                    {
                        auto top = r.removeFromTop(16);
                        normalizeToggle.setBounds(top.removeFromRight(150));
                        partsHeader.setBounds(top);
                        r.removeFromTop(6);
                        info.setBounds(r);
                    }});

    // Asking for exactly 4 × `k` gives each knob `k` px: with `k` = 64 the block is 256 px.
    list.push_back({4 * k, [this, k](juce::Rectangle<int> r)
                    {
                        for (auto* knob : {brightKnob.get(), attackKnob.get(), releaseKnob.get(), levelKnob.get()})
                            knob->setBounds(r.removeFromLeft(k));
                    }});

    return list;
}

void FmPanel::update()
{
    const auto choice = processor.fmChoice();
    const auto text = fmInfoText(choice.library.get(), choice.index);
    // The text is rebuilt on every call but handed to the label only when it differs from the last
    // text set.
    if (text != lastInfo)
    {
        lastInfo = text;
        info.setText(text, juce::dontSendNotification);
    }
}
