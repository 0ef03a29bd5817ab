/*
 * Builds the editor window, switches it between its five sections and keeps it in step with the
 * processor. The constructor creates every control and binds it to a parameter by ID, builds the
 * organ, synth and FM panels, then picks the first section with `firstPanel` and shows it through
 * `setPanel`. `setPanel` shows one section's controls, hides the rest and reruns `resized`.
 * `resized` asks `bodyGroups` for the blocks of the section shown (global knobs first), lets the
 * layout helpers size them and calls each block's place function. Change messages and the 15 Hz
 * timer both go through `followParameters` and `refresh`, and `currentPanel` is the state every
 * one of these reads.
 */
#include "editor/OrvelEditor.h"

#include "editor/EditorLayout.h"
#include "editor/EditorPanels.h"
#include "editor/EditorTexts.h"
#include "editor/LibraryMenu.h"
#include "plugin/PluginProcessor.h"

#if __has_include(<BinaryData.h>)
#include <BinaryData.h>
// Defined only when the generated binary-data header exists; without it `paint` never loads an
// image, `logo` stays null and no logo is drawn.
#define SV_HAS_HEADER_LOGO 1
#endif

namespace
{
// A juce::String built from a plain char pointer expects ASCII, so captions and tooltips with
// accented characters go through this UTF-8 conversion.
juce::String u8(const char* text) { return juce::String::fromUTF8(text); }

// Returns a reference so the tab and binding constructors can take it directly; an ID missing from
// the processor's layout trips the assert in debug builds.
juce::RangedAudioParameter& parameter(OrvelProcessor& processor, const char* id)
{
    auto* p = processor.apvts.getParameter(id);
    jassert(p != nullptr); // every ID the editor binds exists in the layout
    return *p;
}

// Shared style for the small bold captions above the octave stepper, the touch buttons and the
// transpose stepper.
void styleCaption(juce::Label& label, const juce::String& text)
{
    label.setText(text, juce::dontSendNotification);
    label.setFont(juce::Font(12.0f, juce::Font::bold));
    label.setJustificationType(juce::Justification::centred);
}

// Turns a slider into a number box: a 44×26 text box on the left with increment and decrement
// buttons, which step on click only because dragging them is switched off.
void styleStepper(juce::Slider& slider)
{
    slider.setSliderStyle(juce::Slider::IncDecButtons);
    slider.setTextBoxStyle(juce::Slider::TextBoxLeft, false, 44, 26);
    slider.setIncDecButtonsMode(juce::Slider::incDecButtonsNotDraggable);
    slider.setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(0x16ffffff));
    slider.setColour(juce::Slider::textBoxTextColourId, juce::Colour(0xffececee));
    slider.setColour(juce::Slider::textBoxBackgroundColourId, juce::Colour(0xff131317));
}

/** Cuts `height` (at most what is left) off the top of `area`. */
juce::Rectangle<int> takeTop(juce::Rectangle<int>& area, int height)
{
    // Example: a 44-high block after a 16 caption and an 8 gap has 20 left, so a 28 request
    // returns 20 and leaves an empty area, and any later cut returns an empty rectangle.
    return area.removeFromTop(juce::jmin(area.getHeight(), height));
}

/** Puts `knobs` side by side from the left of `area`, each `unit` wide (at most what is left). */
void placeKnobs(juce::Rectangle<int> area, std::initializer_list<Knob*> knobs, int unit)
{
    // Knobs past the area's right edge get zero width; e.g. area 250 wide, unit 100, three knobs:
    // widths 100, 100 and 50.
    for (auto* knob : knobs)
        knob->setBounds(area.removeFromLeft(juce::jmin(area.getWidth(), unit)));
}
} // namespace

// Each tab is bound to its section's on/off parameter; each knob takes the value tree, its
// parameter ID and its caption. The tooltip window shows tips over this editor after a 500 ms
// hover.
OrvelEditor::OrvelEditor(OrvelProcessor& owner)
    : juce::AudioProcessorEditor(owner),
      processorRef(owner),
      pianoTab(parameter(owner, "pianoOn"), "PIANO"),
      organTab(parameter(owner, "organOn"), u8("ÓRGANO")),
      samplesTab(parameter(owner, "samplesOn"), "SAMPLES"),
      synthTab(parameter(owner, "synthOn"), "SYNTH"),
      fmTab(parameter(owner, "fmOn"), "FM"),
      volumeKnob(owner.apvts, "volume", "VOLUMEN"),
      bassKnob(owner.apvts, "bass", "GRAVES"),
      trebleKnob(owner.apvts, "treble", "AGUDOS"),
      reverbKnob(owner.apvts, "reverb", "REVERB"),
      roomKnob(owner.apvts, "room", "SALA"),
      dynamicsKnob(owner.apvts, "dynamics", u8("DINÁMICA")),
      releaseKnob(owner.apvts, "release", "APAGADOR"),
      releaseNoiseKnob(owner.apvts, "releaseNoise", "SOLTAR"),
      tuneKnob(owner.apvts, "tune", u8("AFINACIÓN")),
      pianoVolumeKnob(owner.apvts, "pianoVolume", "NIVEL"),
      samplesVolumeKnob(owner.apvts, "samplesVolume", "NIVEL"),
      samplesAttackKnob(owner.apvts, "samplesAttack", "ATAQUE"),
      samplesReleaseKnob(owner.apvts, "samplesRelease", u8("LIBERACIÓN")),
      samplesVelocityKnob(owner.apvts, "samplesVelocity", "VELOCIDAD"),
      keyboard(owner.keyboardState, juce::MidiKeyboardComponent::horizontalKeyboard),
      tooltipWindow(this, 500)
{
    // Children without their own look-and-feel draw with the editor's; the destructor sets it back
    // to null before the `lookAndFeel` member is destroyed.
    setLookAndFeel(&lookAndFeel);

    libraryButton.setButtonText("Biblioteca");
    openButton.setButtonText(u8("Abrir…"));
    addAndMakeVisible(libraryButton);
    addAndMakeVisible(openButton);
    libraryButton.onClick = [this] { showLibraryMenu(); };
    openButton.onClick = [this] { openFile(); };

    addAndMakeVisible(pianoDisplay);
    // A tab's index is the section number used by `setPanel`, the card's click switch and
    // `firstPanel`: 0 piano, 1 organ, 2 samples, 3 synth, 4 FM.
    SectionTab* tabs[] = { &pianoTab, &organTab, &samplesTab, &synthTab, &fmTab };
    for (int i = 0; i < 5; ++i)
    {
        addAndMakeVisible(tabs[i]);
        tabs[i]->onClick = [this, i] { setPanel(i); };
    }
    fmTab.setTooltip(u8("Piloto: enciende o apaga la sección FM (librerías .X7L/.X8L). Nombre: muestra sus controles."));
    synthTab.setTooltip(u8("Piloto: enciende o apaga el synth (presets .ns4y). Nombre: muestra sus controles."));
    samplesTab.setTooltip(u8("Piloto: enciende o apaga los samples (.nsmp3/.nsmp4 y librerías muestreadas con Orvel). "
                             "Nombre: muestra sus controles."));

    // The sample controls start hidden; `setPanel` shows them only while section 2 is selected.
    for (auto* knob : { &samplesVolumeKnob, &samplesAttackKnob, &samplesReleaseKnob, &samplesVelocityKnob })
        addChildComponent(knob);

    styleCaption(octaveLabel, "OCTAVA");
    addChildComponent(octaveLabel);
    styleStepper(octaveSlider);
    addChildComponent(octaveSlider);
    // The binding ties the stepper to "samplesOctave" and is brought up to date on each
    // `followParameters` call.
    octaveBinding = std::make_unique<SliderBinding>(parameter(processorRef, "samplesOctave"), octaveSlider);

    pianoTab.setTooltip(u8("Piloto: enciende o apaga el piano. Nombre: muestra sus controles."));
    organTab.setTooltip(u8("Piloto: enciende o apaga el órgano. Nombre: muestra sus controles."));

    // The panels add their controls to this editor as hidden children; they must exist before
    // `setPanel` runs, since it walks their `components` lists.
    organPanel = std::make_unique<OrganPanel>(*this, processorRef);
    synthPanel = std::make_unique<SynthPanel>(*this, processorRef);
    fmPanel = std::make_unique<FmPanel>(*this, processorRef);

    // A click on the card opens the menu of the section shown; any value outside 1 to 4 falls
    // through to the piano menu.
    pianoDisplay.onClick = [this]
    {
        switch (currentPanel)
        {
            case 1: showOrganMenu(); break;
            case 2: showSampleMenu(); break;
            case 3: showSynthMenu(); break;
            case 4: showFmMenu(); break;
            default: showPianoMenu(); break;
        }
    };
    pianoDisplay.onPrev = [this] { step(-1); };
    pianoDisplay.onNext = [this] { step(1); };

    for (auto* knob : { &volumeKnob, &bassKnob, &trebleKnob, &reverbKnob, &roomKnob, &dynamicsKnob, &releaseKnob,
                        &releaseNoiseKnob, &tuneKnob, &pianoVolumeKnob })
        addAndMakeVisible(knob);

    styleCaption(touchLabel, "TOQUE");
    styleCaption(transposeLabel, "TRANSPONER");
    addAndMakeVisible(touchLabel);
    addAndMakeVisible(transposeLabel);

    // Touch is one parameter shown as three buttons: the callback rounds the value to an index and
    // lights only the matching button, e.g. 1.0 lights "Normal" and 2.0 lights "Duro"; any other
    // index lights none.
    touchBinding = std::make_unique<ParameterBinding>(
        parameter(processorRef, "touch"),
        [this](float value)
        {
            const int i = juce::roundToInt(value);
            lightButton.setToggleState(i == 0, juce::dontSendNotification);
            normalButton.setToggleState(i == 1, juce::dontSendNotification);
            hardButton.setToggleState(i == 2, juce::dontSendNotification);
        });
    lightButton.setButtonText("Ligero");
    normalButton.setButtonText("Normal");
    hardButton.setButtonText("Duro");
    juce::TextButton* touchButtons[] = { &lightButton, &normalButton, &hardButton };
    for (int i = 0; i < 3; ++i)
    {
        // The buttons never toggle themselves; a click sets the parameter to the button's index as
        // one gesture, and its light comes back only through the binding's callback.
        touchButtons[i]->setClickingTogglesState(false);
        touchButtons[i]->onClick = [this, i] { touchBinding->setValueAsCompleteGesture(static_cast<float>(i)); };
        addAndMakeVisible(touchButtons[i]);
    }
    // Runs the callback once with the current value so the right button is lit when the window
    // opens, not only after the first change.
    touchBinding->sendInitialUpdate();

    softReleaseButton.setButtonText("Soft Release");
    addAndMakeVisible(softReleaseButton);
    softReleaseBinding = std::make_unique<ButtonBinding>(parameter(processorRef, "softRelease"), softReleaseButton);
    stringResButton.setButtonText("String Res");
    addAndMakeVisible(stringResButton);
    stringResBinding = std::make_unique<ButtonBinding>(parameter(processorRef, "stringRes"), stringResButton);
    stringResButton.setTooltip(u8("Con el pedal pisado usa las grabaciones hechas con el pedal pisado (pianos Med, Lrg y XL). "
                                  "Ocupa unas dos veces más memoria."));
    softReleaseButton.setTooltip(u8("Apagador más lento, como el Soft Release del instrumento."));
    releaseNoiseKnob.slider.setTooltip(u8("Ruido del apagador al soltar la tecla, en dB. Al mínimo (Off) no suena."));

    styleStepper(transposeSlider);
    addAndMakeVisible(transposeSlider);
    transposeBinding = std::make_unique<SliderBinding>(parameter(processorRef, "transpose"), transposeSlider);

    // Notes 21 to 108 span 88 keys, 52 of them white, which `resized` uses to size the keys to the
    // keyboard's width.
    keyboard.setAvailableRange(21, 108);
    keyboard.setOctaveForMiddleC(4);
    keyboard.setColour(juce::MidiKeyboardComponent::whiteNoteColourId, juce::Colour(0xffeeeef0));
    keyboard.setColour(juce::MidiKeyboardComponent::blackNoteColourId, juce::Colour(0xff141417));
    keyboard.setColour(juce::MidiKeyboardComponent::keySeparatorLineColourId, juce::Colour(0x30000000));
    keyboard.setColour(juce::MidiKeyboardComponent::keyDownOverlayColourId, juce::Colour(0xd9ffb547));
    keyboard.setColour(juce::MidiKeyboardComponent::mouseOverKeyOverlayColourId, juce::Colour(0x40ffb547));
    keyboard.setColour(juce::MidiKeyboardComponent::shadowColourId, juce::Colour(0x40000000));
    keyboard.setColour(juce::MidiKeyboardComponent::upDownButtonBackgroundColourId, juce::Colour(0xff1c1c21));
    keyboard.setColour(juce::MidiKeyboardComponent::upDownButtonArrowColourId, juce::Colour(0xff8f8f96));
    // Clicked keys play at velocity 0.75, varied by where on the key the mouse lands.
    keyboard.setVelocity(0.75f, true);
    addAndMakeVisible(keyboard);

    // Both broadcasters end in `changeListenerCallback`; the destructor removes both
    // registrations.
    processorRef.changeBroadcaster.addChangeListener(this);
    processorRef.library.addChangeListener(this);

    setResizable(true, true);
    // `setSize` triggers `resized`, which already needs the tabs, the panels and `currentPanel`,
    // so it comes after they are all built.
    setResizeLimits(980, 680, 1800, 1000);
    setSize(1100, 760);

    // Reads the raw atomic values; on/off parameters count as on above 0.5. The organ goes first
    // only when it is on and the piano is off.
    const auto raw = [this](const char* id) { return processorRef.apvts.getRawParameterValue(id)->load(); };
    const bool organFirst = raw("organOn") > 0.5f && raw("pianoOn") < 0.5f;
    runStartupHooks();
    setPanel(firstPanel(organFirst));
    refresh();
    // The poll starts last, once the first section is shown and the card filled.
    startTimerHz(15);
}

OrvelEditor::~OrvelEditor()
{
    // Stopping the timer first keeps ticks from running during teardown.
    stopTimer();
    // The safe pointer is null once the window has closed; otherwise the editor deletes it so it
    // does not outlive the editor.
    if (autosamplerWindow != nullptr)
        delete autosamplerWindow.getComponent();
    processorRef.changeBroadcaster.removeChangeListener(this);
    processorRef.library.removeChangeListener(this);
    // A menu of this editor still open draws with its look-and-feel: close it first. Menus of
    // other instances stay open.
    sv::menus::dismissMenusOf(lookAndFeel);
    // JUCE expects a look-and-feel to be detached from its components before it is destroyed, and
    // `lookAndFeel` goes with the members after this body.
    setLookAndFeel(nullptr);
}

// Precedence: SV_PANEL set to "organ" or `organFirst` gives 1. With the piano off, synth on gives
// 3, else FM on gives 4, otherwise 0; e.g. piano off with synth and FM both on gives 3. Samples
// (2) is never chosen here.
int OrvelEditor::firstPanel(bool organFirst) const
{
    const auto raw = [this](const char* id) { return processorRef.apvts.getRawParameterValue(id)->load(); };
    if (juce::SystemStats::getEnvironmentVariable("SV_PANEL", {}) == "organ" || organFirst)
        return 1;
    if (raw("pianoOn") < 0.5f && raw("synthOn") > 0.5f)
        return 3;
    if (raw("pianoOn") < 0.5f && raw("fmOn") > 0.5f)
        return 4;
    return 0;
}

void OrvelEditor::setPanel(int panel)
{
    // Out-of-range requests change nothing, neither the section nor the layout.
    if (panel < 0 || panel > 4)
        return;
    currentPanel = panel;
    SectionTab* tabs[] = { &pianoTab, &organTab, &samplesTab, &synthTab, &fmTab };
    for (int i = 0; i < 5; ++i)
    {
        tabs[i]->selected = panel == i;
        tabs[i]->repaint();
    }
    // Only section-specific controls are switched; the global knobs, tabs, card, header buttons
    // and keyboard stay visible in every section.
    for (juce::Component* c : std::initializer_list<juce::Component*> { &samplesVolumeKnob, &samplesAttackKnob, &samplesReleaseKnob,
                                                                        &samplesVelocityKnob, &octaveLabel, &octaveSlider })
        c->setVisible(panel == 2);
    for (juce::Component* c : std::initializer_list<juce::Component*> { &touchLabel, &lightButton, &normalButton, &hardButton,
                                                                        &softReleaseButton, &stringResButton, &dynamicsKnob,
                                                                        &releaseKnob, &releaseNoiseKnob, &tuneKnob,
                                                                        &pianoVolumeKnob, &transposeLabel, &transposeSlider })
        c->setVisible(panel == 0);
    for (auto* c : organPanel->components)
        c->setVisible(panel == 1);
    for (auto* c : synthPanel->components)
        c->setVisible(panel == 3);
    for (auto* c : fmPanel->components)
        c->setVisible(panel == 4);
    // `bodyGroups` depends on `currentPanel`, so the body is laid out again, then the card is
    // refilled for the new section.
    resized();
    refresh();
    repaint();
}

// Both the processor's and the library's broadcasts arrive here on the message thread.
void OrvelEditor::changeListenerCallback(juce::ChangeBroadcaster*)
{
    followParameters(); // a preset just loaded on this thread shows with its card, not a tick later
    refresh();
    repaint();
}

void OrvelEditor::followParameters()
{
    for (auto* tab : { &pianoTab, &organTab, &samplesTab, &synthTab, &fmTab })
        tab->followParameter();
    for (auto* knob : { &volumeKnob, &bassKnob, &trebleKnob, &reverbKnob, &roomKnob, &dynamicsKnob, &releaseKnob,
                        &releaseNoiseKnob, &tuneKnob, &pianoVolumeKnob, &samplesVolumeKnob, &samplesAttackKnob,
                        &samplesReleaseKnob, &samplesVelocityKnob })
        knob->followParameter();
    octaveBinding->update();
    transposeBinding->update();
    softReleaseBinding->update();
    stringResBinding->update();
    touchBinding->update();
    organPanel->followParameters();
    synthPanel->followParameters();
    fmPanel->followParameters();
}

void OrvelEditor::timerCallback()
{
    followParameters();
    // `exchange(-1)` takes the request and clears it in one step, so each request is applied once;
    // -1 means none, and a request for the section already shown is dropped without a relayout.
    const int pending = processorRef.pendingPanel.exchange(-1);
    if (pending >= 0 && pending != currentPanel)
        setPanel(pending);
    // The card is refreshed every tick only while a load runs or on the organ, synth or FM
    // sections; piano and samples otherwise refresh on change messages or a section switch.
    if (processorRef.pianoLoading.load() || processorRef.sampleLoading.load() || currentPanel == 1 || currentPanel == 3
        || currentPanel == 4)
        refresh();
    // Rebuilt every tick, but the window repaints only when the text differs, so an idle editor
    // repaints nothing from here.
    auto text = statusLineText(processorRef.activeVoices.load(), processorRef.getSampleRate(),
                               processorRef.library.isThreadRunning());
    if (text != statusLine)
    {
        statusLine = std::move(text);
        repaint();
    }
}

// Each group pairs the width it would like with its place function, the global knobs always first
// at 5u. Example u = 80: globals 400, then for the piano 180, 320 and 200.
std::vector<PanelGroup> OrvelEditor::bodyGroups(int u)
{
    std::vector<PanelGroup> groups;
    groups.push_back({ 5 * u, [this, u](juce::Rectangle<int> area)
                       { placeKnobs(area, { &volumeKnob, &bassKnob, &trebleKnob, &reverbKnob, &roomKnob }, u); } });
    // Appends the section panel's groups after the global knobs, keeping their order.
    const auto append = [&groups](std::vector<PanelGroup> more)
    {
        for (auto& g : more)
            groups.push_back(std::move(g));
    };
    switch (currentPanel)
    {
        case 1: append(organPanel->groups(u)); break;
        case 3: append(synthPanel->groups(u)); break;
        case 4: append(fmPanel->groups(u)); break;
        case 2:
            groups.push_back({ 4 * u, [this, u](juce::Rectangle<int> area)
                               { placeKnobs(area, { &samplesVolumeKnob, &samplesAttackKnob, &samplesReleaseKnob, &samplesVelocityKnob }, u); } });
            // Fixed 112 wide: caption 16, gap 8, stepper 28 stacked from the top.
            groups.push_back({ 112, [this](juce::Rectangle<int> area)
                               {
                                   octaveLabel.setBounds(takeTop(area, 16));
                                   takeTop(area, 8);
                                   octaveSlider.setBounds(takeTop(area, 28));
                               } });
            break;
        default:
            groups.push_back({ 180, [this](juce::Rectangle<int> area)
                               {
                                   touchLabel.setBounds(takeTop(area, 16));
                                   takeTop(area, 8);
                                   const auto row = takeTop(area, 28);
                                   juce::TextButton* buttons[] = { &lightButton, &normalButton, &hardButton };
                                   for (int i = 0; i < 3; ++i)
                                       buttons[i]->setBounds(row.getX() + 2 + 60 * i, row.getY(), 56, row.getHeight());
                                   takeTop(area, 10);
                                   softReleaseButton.setBounds(takeTop(area, 24));
                                   takeTop(area, 4);
                                   stringResButton.setBounds(takeTop(area, 24));
                               } });
            groups.push_back({ 4 * u, [this, u](juce::Rectangle<int> area)
                               { placeKnobs(area, { &pianoVolumeKnob, &dynamicsKnob, &releaseKnob, &releaseNoiseKnob }, u); } });
            // The tune knob takes one unit, an 8 gap follows, and the rest (120 minus 8 = 112 when
            // the block gets its full width) holds the transpose caption and stepper.
            groups.push_back({ u + 120, [this, u](juce::Rectangle<int> area)
                               {
                                   tuneKnob.setBounds(area.removeFromLeft(juce::jmin(area.getWidth(), u)));
                                   area.removeFromLeft(juce::jmin(area.getWidth(), 8));
                                   transposeLabel.setBounds(takeTop(area, 16));
                                   takeTop(area, 8);
                                   transposeSlider.setBounds(takeTop(area, 28));
                               } });
            break;
    }
    return groups;
}

void OrvelEditor::resized()
{
    const int w = getWidth();
    const int h = getHeight();

    const auto header = headerLayout(w, h);
    openButton.setBounds(header.openButton);
    libraryButton.setBounds(header.libraryButton);
    showLogo = header.showLogo;
    SectionTab* tabs[] = { &pianoTab, &organTab, &samplesTab, &synthTab, &fmTab };
    for (size_t i = 0; i < 5; ++i)
        tabs[i]->setBounds(header.tabs[i]);

    const int unit = knobUnit(w);
    // Group widths go to `bodyLayout` in order, and `body.groups` is read back with the same index
    // for each group.
    auto groups = bodyGroups(unit);
    std::vector<int> widths;
    widths.reserve(groups.size());
    for (const auto& g : groups)
        widths.push_back(g.width);
    const auto body = bodyLayout(w, h, widths);

    keyboard.setBounds(body.keyboard);
    // Divides by the 52 white keys of the 21–108 range so they fill the width; e.g. 1040 wide
    // gives 20-pixel keys.
    keyboard.setKeyWidth(static_cast<float>(body.keyboard.getWidth()) / 52.0f);
    pianoDisplay.setBounds(body.display);
    for (size_t i = 0; i < groups.size(); ++i)
        if (groups[i].place)
            groups[i].place(body.groups[i]);
}

void OrvelEditor::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    g.fillAll(juce::Colour(0xff0b0b0e));

    // The header is at most 52 high; the 30-high logo sits at y = headerH / 2 - 15, e.g. 52 gives
    // 11.
    const int headerH = juce::jmin(h, 52);
    if (showLogo)
    {
#ifdef SV_HAS_HEADER_LOGO
        // Loaded on the first paint that shows the logo; the image cache keeps it after that.
        if (logo.isNull())
            logo = juce::ImageCache::getFromMemory(BinaryData::headerlogo_png, BinaryData::headerlogo_pngSize);
#endif
        if (logo.isValid())
        {
            // Scales the width to keep the image's aspect at a height of 30, e.g. 300×100 gives
            // 90; the jmax avoids dividing by a zero height.
            const float logoW = 30.0f * static_cast<float>(logo.getWidth()) / static_cast<float>(juce::jmax(logo.getHeight(), 1));
            g.drawImage(logo, juce::Rectangle<float>(20.0f, static_cast<float>(headerH) / 2.0f - 15.0f, logoW, 30.0f),
                        juce::RectanglePlacement::centred);
        }
    }

    if (w > 0)
    {
        g.setColour(juce::Colour(0x16ffffff));
        // One-pixel separator just below the 52-pixel header.
        g.fillRect(0, 52, w, 1);
    }

    // Footer is 22 high at the bottom with 20-pixel side margins; status and notice share the
    // rectangle, one left- and one right-justified, both shortened with an ellipsis when they do
    // not fit.
    const juce::Rectangle<int> footer(20, h - 22, juce::jmax(0, w - 40), 22);
    g.setFont(juce::Font(11.0f));
    g.setColour(juce::Colour(0xcc8f8f96));
    g.drawText(statusLine, footer, juce::Justification::centredLeft, true);
    g.drawText(u8("Sonvara Orvel no incluye sonidos: abre las librerías que ya tienes o muestrea tus instrumentos."), footer,
               juce::Justification::centredRight, true);
}
