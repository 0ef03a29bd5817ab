/*
 * Builds the synth section's controls as children of the parent editor and lays them out: choice
 * grids, switches, knobs, three layer buttons and a wave button whose popup menu writes the
 * category and wave parameters or loads a sample. The tables in the anonymous namespace drive
 * construction, and `parameterIDs` lists the same ids plus the two the wave menu writes.
 * `waveButtonText`, `decodeWaveMenuId`, `waveMenu`, `sampleMenu` and `layerButtonStates` read no
 * panel state. `update` reads the processor's parameters and sound snapshot and feeds them through
 * those helpers. Menus are shown asynchronously, and their callbacks act only while a safe pointer
 * to the parent is still set.
 */
#include "editor/SynthPanel.h"

#include "editor/ChoiceButtons.h"
#include "editor/Knob.h"
#include "editor/OrvelLookAndFeel.h"
#include "formats/synth/SynthParams.h"
#include "plugin/PluginProcessor.h"

#include <cmath>

namespace
{
using sv::panels::place;

// juce::String's `const char*` constructor expects ASCII, while these tables hold "×", "▾", "…"
// and accented text, so they are read as UTF-8 here.
juce::String utf8(const char* text)
{
    return juce::String(juce::CharPointer_UTF8(text));
}

/** Two spaces and a small down-pointing triangle after the wave button's text. */
constexpr const char* kMenuMarker = "  ▾";

// The source grid's id, plus the two parameters that only the wave menu writes and that have no
// control of their own.
constexpr const char* kSourceID = "synthSource";
constexpr const char* kCategoryID = "synthCategory";
constexpr const char* kWaveID = "synthWave";

/** One choice grid: its parameter, labels (separated by "|"), column count and tooltip (may be
    null). */
struct Grid
{
    const char* id;
    // Split on "|" in the constructor, one button per label; `columns` sets how many buttons share
    // a row.
    const char* labels;
    int columns;
    const char* tooltip;
};

/** The grids in panel order: source, filter type, tracking, LFO target, LFO shape, unison. */
constexpr Grid kGrids[6] = {
    {kSourceID, "Analog|FM-H|FM-I|Wave|Sample", 5,
     "Tipo de oscilador. «Wave» es una aproximación: las ondas originales no se incluyen."},
    {"synthFilterType", "LP12|LP24|LPM|LP+HP|BP|HP", 3, nullptr},
    {"synthTrack", "Off|1/3|2/3|1", 4, "Seguimiento de teclado del filtro."},
    {"synthLfoTarget", "Off|Osc|Tono|Filtro", 4, nullptr},
    {"synthLfoShape", "Tri|Saw|Inv|Sq|S/H", 5,
     "Forma del LFO: triángulo, sierra, sierra invertida, cuadrada y muestreo aleatorio."},
    {"synthUnison", "Off|1|2|3", 4, "Unison: voces desafinadas que engordan el sonido."},
};

/** The switches in panel order. */
constexpr const char* kSwitchIDs[3] = {"synthFilterOn", "synthMono", "synthLegato"};
// Parallel to `kSwitchIDs`: text i belongs to switch i.
constexpr const char* kSwitchTexts[3] = {"FILTRO", "Mono", "Legato"};

/** The knobs in panel order, with the tooltips their sliders carry (may be null). */
struct SynthKnob
{
    const char* id;
    const char* caption;
    const char* tooltip;
};

// Entry i becomes `knobs[i]`, and `groups` places knobs by these indices, so reordering this table
// moves knobs between groups.
constexpr SynthKnob kSynthKnobs[15] = {
    {"synthOscCtrl", "OSC CTRL", "Control del oscilador: forma, mezcla, sync o índice de FM según la onda."},
    {"synthCoarse", "TONO", nullptr},
    {"synthCutoff", "FREQ", nullptr},
    {"synthReso", "RESO", "Resonancia. En LP+HP es el corte del paso alto."},
    {"synthFEnvAmt", "ENV", nullptr},
    {"synthFEnvA", "F. ATAQUE", nullptr},
    {"synthFEnvD", "F. DECAY", nullptr},
    {"synthFEnvR", "F. RELEASE", nullptr},
    {"synthAmpA", "ATAQUE", nullptr},
    {"synthAmpD", "DECAY", nullptr},
    {"synthAmpR", "RELEASE", nullptr},
    {"synthLfoRate", "RATE", nullptr},
    {"synthLfoAmt", "CANTIDAD", nullptr},
    {"synthGlide", "GLIDE", nullptr},
    {"synthVolume", "NIVEL", nullptr},
};

// Menu ids 1 … 25 stand for values 0 … 24; value 0 is shown as ×0.5.
constexpr int kHarmonicSteps = 25; ///< FM-H items: ratios ×0.5, ×1 … ×24
// Menu ids 1 … 61 stand for values 0 … 60; for FM-I the ratio is 2^((v − 12) / 12), so v = 0 is
// ×0.5, v = 12 is ×1 and v = 60 is ×16.
constexpr int kWaveSteps = 61;     ///< FM-I and Wave items: values 0 … 60

void setUpHeader(juce::Label& label, const juce::String& text)
{
    label.setFont(juce::Font(12.0f, juce::Font::bold));
    label.setJustificationType(juce::Justification::centred);
    label.setText(text, juce::dontSendNotification);
}

/** An existing file at `path`, which must be a full path. */
bool isExistingFile(const juce::String& path)
{
    // The absolute-path test comes first, so an empty or relative path gives false without a
    // `juce::File` ever being built from it.
    return juce::File::isAbsolutePath(path) && juce::File(path).existsAsFile();
}
} // namespace

// Harmonic: a value of 0 or below gives "×0.5", anything above 24 is clamped (30 shows ×24).
// Otherwise the value is clamped to 0 … 60 and shown with two decimals, e.g. 24 gives 2^1 and 0
// gives 0.5.
juce::String fmRatioText(bool harmonic, int value)
{
    const auto times = utf8("×");
    if (harmonic)
        return times + (value <= 0 ? juce::String("0.5") : juce::String(juce::jmin(value, 24)));
    const double ratio = std::pow(2.0, (juce::jlimit(0, 60, value) - 12) / 12.0);
    return times + juce::String(ratio, 2);
}

//==============================================================================
SynthPanel::SynthPanel(juce::Component& parentComponent, OrvelProcessor& owner)
    : parent(parentComponent), processor(owner)
{
    auto& state = processor.apvts;

    // Every control is collected in `components` so that the last loop of the constructor adds
    // them all to `parent` in one pass; they are children of the editor, not of this panel.
    for (auto* header : {&oscHeader, &lfoHeader, &voiceHeader})
        components.push_back(header);
    setUpHeader(oscHeader, "OSCILADOR");
    setUpHeader(lfoHeader, "LFO");
    setUpHeader(voiceHeader, "VOZ");

    std::unique_ptr<ChoiceButtons>* grids[6] = {&sourceButtons, &filterTypeButtons, &trackButtons,
                                                &lfoTargetButtons, &lfoShapeButtons, &unisonButtons};
    for (int i = 0; i < 6; ++i)
    {
        const auto& grid = kGrids[i];
        auto* parameter = sv::panels::findParameter(state, grid.id);
        // A grid whose parameter is missing stays null and is never added; `followParameters`
        // skips it.
        if (parameter == nullptr)
            continue;
        const auto labels = juce::StringArray::fromTokens(grid.labels, "|", "");
        *grids[i] = std::make_unique<ChoiceButtons>(*parameter, labels, grid.columns);
        if (grid.tooltip != nullptr)
            (*grids[i])->setTooltip(utf8(grid.tooltip));
        components.push_back(grids[i]->get());
    }

    juce::ToggleButton* switches[3] = {&filterToggle, &monoToggle, &legatoToggle};
    for (int i = 0; i < 3; ++i)
    {
        switches[i]->setButtonText(kSwitchTexts[i]);
        // A switch without its parameter is still added, only unbound.
        if (auto* parameter = sv::panels::findParameter(state, kSwitchIDs[i]))
            toggleBindings.add(std::make_unique<ButtonBinding>(*parameter, *switches[i]));
        components.push_back(switches[i]);
    }

    layerLabel.setText("CAPA", juce::dontSendNotification);
    layerLabel.setFont(juce::Font(11.0f, juce::Font::bold));
    layerLabel.setColour(juce::Label::textColourId, juce::Colour(OrvelLookAndFeel::Colours::dimText));
    components.push_back(&layerLabel);

    juce::TextButton* layers[3] = {&layerA, &layerB, &layerC};
    const char* layerNames[3] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i)
    {
        layers[i]->setButtonText(layerNames[i]);
        // The layer buttons never toggle themselves: `update` sets their lit state from the
        // processor, so a click only asks for a reload of that layer.
        layers[i]->setClickingTogglesState(false);
        layers[i]->setTooltip("Capa del preset que toca Orvel (el instrumento original puede sonar con varias a la vez).");
        // `i` is captured by value, so button A reloads layer 0, B layer 1 and C layer 2.
        layers[i]->onClick = [this, i] { reloadLayer(i); };
        components.push_back(layers[i]);
    }

    waveButton.onClick = [this] { showWaveMenu(); };
    waveButton.setTooltip(utf8("Elige la onda, la relación FM o el sample."));
    components.push_back(&waveButton);

    for (size_t i = 0; i < knobs.size(); ++i)
    {
        // Knob i takes entry i of `kSynthKnobs`, so `knobs` may hold no more than the table's 15
        // entries.
        knobs[i] = std::make_unique<Knob>(state, kSynthKnobs[i].id, kSynthKnobs[i].caption);
        components.push_back(knobs[i].get());
    }
    for (size_t i = 0; i < knobs.size(); ++i)
        if (kSynthKnobs[i].tooltip != nullptr)
            knobs[i]->slider.setTooltip(utf8(kSynthKnobs[i].tooltip));

    // `addChildComponent` does not make a component visible, so the controls stay hidden until the
    // editor shows this section.
    for (auto* component : components)
        parent.addChildComponent(component);

    // Gives the wave button its text and the layer buttons their state before the first paint.
    update();
}

SynthPanel::~SynthPanel() = default;

void SynthPanel::followParameters()
{
    // Pulls each bound control's value from its parameter; grids left null by the constructor are
    // skipped.
    for (auto* grid : {sourceButtons.get(), filterTypeButtons.get(), trackButtons.get(), lfoTargetButtons.get(),
                       lfoShapeButtons.get(), unisonButtons.get()})
        if (grid != nullptr)
            grid->followParameter();
    for (auto* toggle : toggleBindings)
        toggle->update();
    for (auto& knob : knobs)
        knob->followParameter();
}

juce::StringArray SynthPanel::parameterIDs()
{
    juce::StringArray ids;
    // Order: grids, switches, category and wave, then knobs; the ids are listed even when their
    // parameter is missing from the state.
    for (const auto& grid : kGrids)
        ids.add(grid.id);
    for (auto* id : kSwitchIDs)
        ids.add(id);
    ids.addArray({kCategoryID, kWaveID}); // set by the wave menu
    for (const auto& knob : kSynthKnobs)
        ids.add(knob.id);
    return ids;
}

//==============================================================================
juce::String SynthPanel::waveButtonText(int source, int category, int wave, const juce::String& synthSamplePath)
{
    // Source 0 shows "Analog" for a category outside 0 … 7, the category name for a wave outside
    // that category, else the wave name; 1 and 2 show the ratio; 3 shows the 1-based wave number
    // (wave 0 gives "Wave 1  ▾"); any other source shows the sample file or a prompt.
    juce::String text;
    switch (source)
    {
        case 0:
            // The 8 categories are the 8 submenus that `waveMenu` builds.
            if (category < 0 || category >= 8)
                text = "Analog";
            else if (wave < 0 || wave >= sv::synth::analogWaveCount(category))
                text = sv::synth::analogCategoryName(category);
            else
                text = sv::synth::analogWaveName(category, wave);
            break;
        case 1: text = "FM-H " + fmRatioText(true, wave); break;
        case 2: text = "FM-I " + fmRatioText(false, wave); break;
        case 3: text = "Wave " + juce::String(wave + 1); break;
        default:
            // The file name appears only for a full path to an existing file; an empty, relative
            // or vanished path shows the prompt.
            text = isExistingFile(synthSamplePath) ? juce::File(synthSamplePath).getFileNameWithoutExtension()
                                                  : utf8("Elegir sample…");
            break;
    }
    return text + utf8(kMenuMarker);
}

std::optional<SynthPanel::WaveChoice> SynthPanel::decodeWaveMenuId(int source, int id)
{
    // 0 is a dismissed menu; negative ids name nothing either.
    if (id <= 0)
        return std::nullopt;
    if (source == 0)
    {
        // Analog ids are category × 100 + wave + 1, so id 205 gives category 2, wave 4; a wave
        // past the category's count gives nothing.
        const int category = (id - 1) / 100;
        const int wave = (id - 1) % 100;
        if (wave >= sv::synth::analogWaveCount(category))
            return std::nullopt;
        return WaveChoice {category, wave};
    }
    // Source 1 accepts ids 1 … 25, sources 2 and 3 accept 1 … 61, and any other source accepts
    // none. Category −1 tells `applyWaveMenuResult` to leave the category parameter alone.
    const int items = source == 1 ? kHarmonicSteps : source == 2 || source == 3 ? kWaveSteps : 0;
    if (id > items)
        return std::nullopt;
    return WaveChoice {-1, id - 1};
}

juce::PopupMenu SynthPanel::waveMenu(int source, int category, int wave)
{
    juce::PopupMenu menu;
    if (source == 0)
    {
        for (int c = 0; c < 8; ++c)
        {
            juce::PopupMenu sub;
            for (int w = 0; w < sv::synth::analogWaveCount(c); ++w)
                sub.addItem(c * 100 + w + 1, sv::synth::analogWaveName(c, w), true, c == category && w == wave);
            menu.addSubMenu(sv::synth::analogCategoryName(c), sub, true, nullptr, c == category);
        }
        return menu;
    }
    // Every non-analog source gets 61 items unless it is 1; `showWaveMenu` never asks for source
    // 4, which goes to the sample menu instead.
    const int items = source == 1 ? kHarmonicSteps : kWaveSteps;
    for (int i = 0; i < items; ++i)
    {
        const auto text = source == 1 ? fmRatioText(true, i) : source == 2 ? fmRatioText(false, i)
                                                                           : "Wave " + juce::String(i + 1);
        // Id i + 1, which `decodeWaveMenuId` turns back into value i.
        menu.addItem(i + 1, text, true, i == wave);
    }
    return menu;
}

juce::PopupMenu SynthPanel::sampleMenu(const std::vector<PianoLibrary::Entry>& entries, const juce::String& synthSamplePath)
{
    juce::StringArray groupOrder;
    // Groups keep the order in which they first appear in `entries`; each becomes one submenu.
    for (const auto& entry : entries)
        groupOrder.addIfNotAlreadyThere(entry.group);

    juce::PopupMenu menu;
    for (const auto& group : groupOrder)
    {
        juce::PopupMenu sub;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].group == group)
                sub.addItem(static_cast<int>(i) + 1, entries[i].name, true,
                            entries[i].path.equalsIgnoreCase(synthSamplePath));
        menu.addSubMenu(group, sub);
    }
    return menu;
}

std::array<SynthPanel::LayerButtonState, 3> SynthPanel::layerButtonStates(const juce::File& presetFile, int layersOn, int layer)
{
    // Without a preset file every button is disabled and dark. Otherwise `layersOn` is a bit mask:
    // bit i enables button i, and `layer` lights one. For example, mask 5 with layer 2 enables A
    // and C and lights C.
    const int mask = presetFile.getFullPathName().isNotEmpty() ? layersOn : 0;
    std::array<LayerButtonState, 3> states {};
    if (mask == 0)
        return states;
    for (int i = 0; i < 3; ++i)
        states[static_cast<size_t>(i)] = {(mask & (1 << i)) != 0, layer == i};
    return states;
}

//==============================================================================
void SynthPanel::update()
{
    const auto params = processor.synthParamsFromState();
    const auto sounds = processor.snapshot();

    const auto text = waveButtonText(params.source, params.category, params.wave, sounds.synthSamplePath);
    // The text is set and repainted only when it changed, so calling `update` often costs no
    // repaint.
    if (text != waveButton.getButtonText())
    {
        waveButton.setButtonText(text);
        waveButton.repaint();
    }

    const auto states = layerButtonStates(sounds.synthPresetFile, sounds.synthLayersOn, sounds.synthLayer);
    juce::TextButton* layers[3] = {&layerA, &layerB, &layerC};
    for (size_t i = 0; i < 3; ++i)
    {
        layers[i]->setEnabled(states[i].enabled);
        layers[i]->setToggleState(states[i].lit, juce::dontSendNotification);
    }
}

void SynthPanel::reloadLayer(int layer)
{
    const auto preset = processor.snapshot().synthPresetFile;
    // Reloads the current preset with the chosen layer; if the file is gone, nothing happens.
    if (preset.existsAsFile())
        processor.loadSynthPreset(preset, layer);
}

void SynthPanel::showWaveMenu()
{
    const auto params = processor.synthParamsFromState();
    const int source = params.source;
    // Source 4 (Sample) chooses a file rather than a wave, so it gets the library's sample menu.
    if (source == 4)
    {
        showSampleMenu();
        return;
    }

    // The answer comes later; by then the editor (and this panel with it) may be gone.
    juce::Component::SafePointer<juce::Component> editor(&parent);
    // The deletion check closes the menu if the editor goes away; up to 4 columns keep the 61 FM-I
    // and Wave items on screen.
    auto options = juce::PopupMenu::Options()
                       .withTargetComponent(&waveButton)
                       .withMaximumNumColumns(4)
                       .withDeletionCheck(parent);
    auto menu = waveMenu(source, params.category, params.wave);
    menu.setLookAndFeel(&parent.getLookAndFeel()); // a desktop menu takes the editor's look only when given it
    menu.showMenuAsync(options,
                       [this, editor, source](int id)
                       {
                           if (editor != nullptr)
                               applyWaveMenuResult(source, id);
                       });
}

void SynthPanel::applyWaveMenuResult(int source, int id)
{
    const auto choice = decodeWaveMenuId(source, id);
    if (! choice)
        return;
    // Only analog choices carry a category; FM and Wave choices write the wave parameter alone.
    if (choice->category >= 0)
        if (auto* category = sv::panels::findParameter(processor.apvts, kCategoryID))
            sv::panels::setAsGesture(*category, static_cast<float>(choice->category));
    if (auto* wave = sv::panels::findParameter(processor.apvts, kWaveID))
        sv::panels::setAsGesture(*wave, static_cast<float>(choice->wave));
    // Refreshes the button text at once, without waiting for the editor's next update.
    update();
}

void SynthPanel::showSampleMenu()
{
    auto entries = processor.library.sampleEntries();
    // An empty library gets an information alert instead of an empty menu.
    if (entries.empty())
    {
        juce::AlertWindow::showMessageBoxAsync(
            juce::MessageBoxIconType::InfoIcon, "Sample del synth",
            utf8("No hay samples (.nsmp3/.nsmp4) en la biblioteca. Añade la carpeta de tu librería de samples."), {},
            &waveButton);
        return;
    }

    juce::Component::SafePointer<juce::Component> editor(&parent);
    auto menu = sampleMenu(entries, processor.snapshot().synthSamplePath);
    menu.setLookAndFeel(&parent.getLookAndFeel());
    auto options = juce::PopupMenu::Options().withTargetComponent(&waveButton).withDeletionCheck(parent);
    // The handler decodes against its own copy of the list, so a rescan while the menu is open
    // does not change what an id names.
    menu.showMenuAsync(options,
                       [this, editor, entries = std::move(entries)](int id)
                       {
                           if (editor != nullptr)
                               applySampleMenuResult(entries, id);
                       });
}

void SynthPanel::applySampleMenuResult(const std::vector<PianoLibrary::Entry>& entries, int id)
{
    // Only ids 1 … size name an entry; 0 (dismissed) and anything past the copied list do nothing,
    // and a path that is not absolute is skipped.
    if (id <= 0 || id > static_cast<int>(entries.size()))
        return;
    const auto& path = entries[static_cast<size_t>(id - 1)].path;
    if (juce::File::isAbsolutePath(path))
        processor.loadSynthSample(juce::File(path));
}

//==============================================================================
std::vector<OrganPanel::Group> SynthPanel::groups(int knobWidth)
{
    // Each group pairs its width with a function that lays out its part of the row. With k = 80
    // the oscillator group is 2 × 80 + 280 = 440 px: a 280 px column, then two knobs.
    const int k = knobWidth;

    // Cuts the left column of a group; its controls are 8 px narrower than the column.
    auto column = [](juce::Rectangle<int>& r, int width)
    {
        // The column's controls stop 8 px short of the next group: a 280 px column gives 272 px
        // controls.
        auto c = r.removeFromLeft(width);
        return c.withWidth(juce::jmax(0, c.getWidth() - 8));
    };
    // The rest of the group, from the left: one knob unit per knob, full height.
    auto knobsFrom = [this, k](juce::Rectangle<int> r, std::initializer_list<int> indices)
    {
        // Knobs go left to right, k wide each, in the listed table indices; any width left over
        // stays empty.
        for (int i : indices)
            place(knobs[static_cast<size_t>(i)].get(), r.removeFromLeft(k));
    };

    std::vector<OrganPanel::Group> list;

    list.push_back({2 * k + 280, [this, column, knobsFrom](juce::Rectangle<int> r)
                    {
                        auto c = column(r, 280);
                        oscHeader.setBounds(c.removeFromTop(16));
                        c.removeFromTop(8);
                        place(sourceButtons.get(), c.removeFromTop(26));
                        c.removeFromTop(8);
                        waveButton.setBounds(c.removeFromTop(30));
                        c.removeFromTop(8);
                        auto row = c.removeFromTop(24);
                        // The layer row takes 44 + 36 + 4 + 36 + 4 + 36 = 160 px from the left of
                        // the column.
                        layerLabel.setBounds(row.removeFromLeft(44));
                        layerA.setBounds(row.removeFromLeft(36));
                        row.removeFromLeft(4);
                        layerB.setBounds(row.removeFromLeft(36));
                        row.removeFromLeft(4);
                        layerC.setBounds(row.removeFromLeft(36));
                        knobsFrom(r, {0, 1});
                    }});

    list.push_back({3 * k + 168, [this, column, knobsFrom](juce::Rectangle<int> r)
                    {
                        auto c = column(r, 168);
                        filterToggle.setBounds(c.removeFromTop(22));
                        c.removeFromTop(4);
                        place(filterTypeButtons.get(), c.removeFromTop(52));
                        c.removeFromTop(8);
                        place(trackButtons.get(), c.removeFromTop(22));
                        knobsFrom(r, {2, 3, 4});
                    }});

    // Groups of knobs only: table entries 5 … 7 (the F. envelope) and 8 … 10 (the amp envelope).
    list.push_back({3 * k, [knobsFrom](juce::Rectangle<int> r) { knobsFrom(r, {5, 6, 7}); }});
    list.push_back({3 * k, [knobsFrom](juce::Rectangle<int> r) { knobsFrom(r, {8, 9, 10}); }});

    list.push_back({2 * k + 210, [this, column, knobsFrom](juce::Rectangle<int> r)
                    {
                        auto c = column(r, 210);
                        lfoHeader.setBounds(c.removeFromTop(16));
                        c.removeFromTop(8);
                        place(lfoTargetButtons.get(), c.removeFromTop(24));
                        c.removeFromTop(8);
                        place(lfoShapeButtons.get(), c.removeFromTop(24));
                        knobsFrom(r, {11, 12});
                    }});

    list.push_back({2 * k + 172, [this, column, knobsFrom](juce::Rectangle<int> r)
                    {
                        auto c = column(r, 172);
                        voiceHeader.setBounds(c.removeFromTop(16));
                        c.removeFromTop(8);
                        place(unisonButtons.get(), c.removeFromTop(24));
                        c.removeFromTop(8);
                        auto row = c.removeFromTop(24);
                        // Mono takes the left half and Legato the rest: a 172 px column leaves 164
                        // px, 82 px each.
                        monoToggle.setBounds(row.removeFromLeft(row.getWidth() / 2));
                        legatoToggle.setBounds(row);
                        knobsFrom(r, {13, 14});
                    }});

    return list;
}
