/*
 * Builds the autosampler window: it reads the saved choices, offers MIDI outputs, audio systems,
 * devices and inputs, and runs a recording Job on its own thread. The constructor fills every list
 * from the settings before it hooks up the change handlers, then opens the audio device and
 * registers the recorder as its audio callback. Each edit calls gather(), which copies the
 * controls back into `settings`, and refreshes the estimate line. A 20 Hz timer decays the input
 * meter and polls the running job, and finishRun() releases the job once its thread ends.
 * Pre-record templates live in the settings file's "templates" entry and are changed only through
 * the locked read-modify-write of updateSettingsFile. AutosamplerWindow owns the Content and
 * deletes itself asynchronously when closed.
 */
#include "sampling/AutosamplerWindow.h"

#include "sampling/FileDialogs.h"

#include <algorithm>

namespace sv::autosampler
{
namespace
{
// Colours are ARGB; kBackground is the same value AutosamplerWindow passes as its window
// background.
const juce::Colour kBackground(0xff0b0b0e);
const juce::Colour kMeterBack(0xff131317);
const juce::Colour kFieldBack(0xff131317);
const juce::Colour kFieldOutline(0x16ffffff);
const juce::Colour kText(0xffececee);
const juce::Colour kDimText(0xff8f8f96);
const juce::Colour kAmber(0xffffb547);
const juce::Colour kOrange(0xffffa500);
const juce::Colour kRed(0xffff0000);

/** The user templates the menu lists; ids 100..199 select and 200..299 delete one of them. */
constexpr int kMaxMenuTemplates = 100;

// Captions and tooltips contain accented letters, «», ▾ and …, so the literals are read explicitly
// as UTF-8 rather than as plain char text.
juce::String text(const char* utf8)
{
    return juce::String::fromUTF8(utf8);
}

// Returns true at the first word found anywhere in the name, ignoring case; an empty word list
// gives false.
bool containsAnyIgnoringCase(const juce::String& name, std::initializer_list<const char*> words)
{
    for (const auto* word : words)
        if (name.containsIgnoreCase(word))
            return true;
    return false;
}
} // namespace

// Order matters here: the settings must be read before the lists and fields take their initial
// values, and the audio device is set up only after all controls exist, because openDevice() and
// the estimate write into them.
Content::Content(OnSaved onSavedToUse, Seams seamsToUse) : onSaved(std::move(onSavedToUse)), seams(std::move(seamsToUse))
{
    // Settings file, every entry but the templates. A file that could not be read was moved
    // aside; the status line says so when the window is ready.
    juce::String settingsNotice;
    // An empty seams.settingsFile means the user's own settings file; the notice is kept and shown
    // only after openDevice() has written the device line.
    props = openSettingsFile(seams.settingsFile, &settingsNotice);
    settings = readSettings(*props);

    // Captions and lists.
    setUpCaption(midiOutCaption, "Salida MIDI");
    setUpCaption(channelCaption, "Canal");
    setUpCaption(deviceCaption, "Entrada de audio");
    setUpCaption(inputsCaption, "Entradas");
    setUpCaption(voiceCaption, "Voz");
    setUpCaption(msbCaption, "MSB");
    setUpCaption(lsbCaption, "LSB");
    setUpCaption(programsCaption, "Programas");
    setUpCaption(nameCaption, "Nombre");
    setUpCaption(notesCaption, "Notas");
    setUpCaption(toCaption, "a");
    setUpCaption(stepCaption, "cada");
    setUpCaption(layersCaption, "Capas de velocidad");
    setUpCaption(holdCaption, "Nota (s)");
    setUpCaption(tailCaption, "Cola máx. (s)");
    setUpCaption(preMidiCaption, "Antes de grabar");
    setUpCaption(folderCaption, "Guardar en");

    // The channel ids equal the channel numbers, so settings.channel can be selected directly and
    // read back with getSelectedId().
    for (int c = 1; c <= 16; ++c)
        channelList.addItem(juce::String(c), c);
    for (int note = kLowestNote; note <= kHighestNote; ++note)
    {
        // Item ids are note + 1 because a ComboBox id of 0 means "nothing selected" and note
        // numbers could otherwise reach 0; for example C4 (60) gets id 61, and gather() subtracts
        // the 1 again.
        lowNoteList.addItem(noteName(note), note + 1);
        highNoteList.addItem(noteName(note), note + 1);
    }
    // The id of each step item is the step itself (1, 2, 3, 4, 6 or 12), all nonzero; readSettings
    // keeps any stored step within this list.
    for (const int step : kSteps)
        stepList.addItem(juce::String(step) + (step == 1 ? " semitono" : " semitonos"), step);
    for (int layers = 1; layers <= 8; ++layers)
        layersList.addItem(juce::String(layers), layers);
    layersList.setTooltip(text("Pianos: 6 a 8 capas para que la dinámica cambie de forma natural; órganos y pads: 1 o 2."));
    // Selections are set without notification, and the onChange handlers are attached only
    // afterwards, so nothing gathers half-built state during construction.
    channelList.setSelectedId(settings.channel, juce::dontSendNotification);
    lowNoteList.setSelectedId(settings.lowNote + 1, juce::dontSendNotification);
    highNoteList.setSelectedId(settings.highNote + 1, juce::dontSendNotification);
    stepList.setSelectedId(settings.step, juce::dontSendNotification);
    layersList.setSelectedId(settings.layers, juce::dontSendNotification);
    // Any change to notes, step or layers re-gathers all settings and recomputes the estimate.
    for (auto* list : {&lowNoteList, &highNoteList, &stepList, &layersList})
        list->onChange = [this] { updateEstimate(); };
    for (auto* list : {&midiOutList, &channelList, &systemList, &deviceList, &inputsList, &lowNoteList, &highNoteList,
                       &stepList, &layersList})
        addAndMakeVisible(*list);

    // Switches, the pre-record caption and the templates button.
    voiceSwitch.setButtonText(text("Cambiar de voz desde Orvel (si no, graba la voz que tenga el módulo)"));
    voiceSwitch.setToggleState(settings.changeProgram, juce::dontSendNotification);
    // The voice switch controls whether MSB, LSB and programs can be edited, and it also changes
    // the estimate.
    voiceSwitch.onClick = [this] {
        updateEnabled();
        updateEstimate();
    };
    loopSwitch.setButtonText(
        text("Bucle para sonidos sostenidos (órganos, pads, cuerdas): librerías mucho más pequeñas"));
    loopSwitch.setToggleState(settings.loops, juce::dontSendNotification);
    loopSwitch.onClick = [this] { updateEstimate(); };
    addAndMakeVisible(voiceSwitch);
    addAndMakeVisible(loopSwitch);
    preMidiField.setTooltip(text("Mensajes MIDI que se envían tras elegir cada voz: CC91=0, PC 5 o sistema exclusivo "
                                 "en hexadecimal (F0 … F7), separados por comas."));
    templatesButton.setButtonText(text("Plantillas ▾"));
    templatesButton.onClick = [this] { showTemplates(); };
    addAndMakeVisible(templatesButton);

    // Text fields, sliders, folder, run buttons, progress and the text lines.
    const std::pair<juce::TextEditor*, juce::String> fields[] = {{&msbField, juce::String(settings.msb)},
                                                                 {&lsbField, juce::String(settings.lsb)},
                                                                 {&programsField, settings.programs},
                                                                 {&nameField, settings.name},
                                                                 {&preMidiField, settings.preMidi}};
    // Every text field gets the same colours, and any keystroke in any of them refreshes the
    // estimate through gather().
    for (const auto& [field, value] : fields)
    {
        field->setText(value, juce::dontSendNotification);
        field->setColour(juce::TextEditor::backgroundColourId, kFieldBack);
        field->setColour(juce::TextEditor::outlineColourId, kFieldOutline);
        field->onTextChange = [this] { updateEstimate(); };
        addAndMakeVisible(*field);
    }
    programsField.setTooltip(text("Números de programa 1..128, p. ej. «1-8, 12». Cada uno se guarda como una librería."));
    msbField.setTooltip(text("Selección de banco (MSB/LSB). Cada fabricante numera sus bancos a su manera: búscalos en "
                             "la lista de datos (Data List) del manual de tu instrumento."));

    // Both sliders move in 0.5 s steps between the header's limits, so a stored 3.0 s hold shows
    // exactly.
    const std::tuple<juce::Slider*, double, double, double> sliders[] = {
        {&holdSlider, kHoldMinSeconds, kHoldMaxSeconds, settings.hold},
        {&tailSlider, kTailMinSeconds, kTailMaxSeconds, settings.tail}};
    for (const auto& [slider, low, high, value] : sliders)
    {
        slider->setSliderStyle(juce::Slider::LinearHorizontal);
        slider->setTextBoxStyle(juce::Slider::TextBoxRight, false, 52, 22);
        slider->setTextBoxIsEditable(true);
        slider->setRange(low, high, 0.5);
        slider->setValue(value, juce::dontSendNotification);
        slider->onValueChange = [this] { updateEstimate(); };
        addAndMakeVisible(*slider);
    }

    folderLabel.setText(settings.folder.getFullPathName(), juce::dontSendNotification);
    folderLabel.setColour(juce::Label::textColourId, kText);
    folderLabel.setJustificationType(juce::Justification::centredLeft);
    addAndMakeVisible(folderLabel);
    changeFolderButton.setButtonText(text("Cambiar…"));
    changeFolderButton.onClick = [this] { pickFolder(); };
    addAndMakeVisible(changeFolderButton);

    // Probe and sample share begin(); the flag only tells the Job which kind of run it is.
    probeButton.setButtonText("Probar");
    probeButton.setTooltip("Toca un Do4 y mide el nivel y el ruido de la entrada.");
    probeButton.onClick = [this] { begin(true); };
    sampleButton.setButtonText("Muestrear");
    sampleButton.onClick = [this] { begin(false); };
    stopButton.setButtonText("Detener");
    stopButton.onClick = [this] { stop(); };
    for (auto* button : {&probeButton, &sampleButton, &stopButton})
        addAndMakeVisible(*button);
    addAndMakeVisible(progressBar);

    estimateLabel.setColour(juce::Label::textColourId, kDimText);
    estimateLabel.setJustificationType(juce::Justification::topLeft);
    statusLabel.setColour(juce::Label::textColourId, kText);
    statusLabel.setJustificationType(juce::Justification::topLeft);
    noticeLabel.setFont(juce::Font(12.0f));
    noticeLabel.setColour(juce::Label::textColourId, kDimText);
    noticeLabel.setJustificationType(juce::Justification::topLeft);
    noticeLabel.setText(text("Lo que grabes es el sonido de tu instrumento: úsalo tú, no lo compartas ni lo vendas."),
                        juce::dontSendNotification);
    for (auto* label : {&estimateLabel, &statusLabel, &noticeLabel})
        addAndMakeVisible(*label);

    // MIDI outputs.
    midiOutputs = seams.listMidiOutputs ? seams.listMidiOutputs() : juce::MidiOutput::getAvailableDevices();
    // Item ids are index + 1 into midiOutputs; begin() relies on this mapping to find the chosen
    // port.
    for (int i = 0; i < midiOutputs.size(); ++i)
        midiOutList.addItem(midiOutputs[i].name, i + 1);
    // This must come after the list is filled, because it selects by item id.
    chooseMidiOutput();

    // Audio: the system's default device first, then the one the user chose.
    if (seams.addDeviceTypes)
        seams.addDeviceTypes(deviceManager);
    // Any test device types the seams add are registered before the list of types is taken.
    const auto& types = deviceManager.getAvailableDeviceTypes();
    // Two inputs, no outputs and no saved state; the final true falls back to a default device
    // when the requested one cannot be opened.
    deviceManager.initialise(2, 0, nullptr, true);
    // The audio system the user chose last time (ALSA, JACK, ...), when it is still offered.
    for (auto* candidate : types)
        if (settings.audioSystem.isNotEmpty() && candidate->getTypeName() == settings.audioSystem
            && settings.audioSystem != deviceManager.getCurrentAudioDeviceType())
        {
            // This switches only when the saved system is offered and differs from the current
            // one; the true asks JUCE to open that system's default device, which openDevice()
            // replaces later.
            deviceManager.setCurrentAudioDeviceType(settings.audioSystem, true);
            break;
        }
    // System item ids are index + 1 into the device types, the same mapping fillDevices() uses.
    for (int i = 0; i < types.size(); ++i)
        systemList.addItem(types[i]->getTypeName(), i + 1);
    systemList.setTooltip(text("Sistema de audio: ALSA para la interfaz directamente, JACK para las entradas de un "
                               "servidor JACK."));
    fillDevices();

    systemList.onChange = [this] { chooseSystem(); };
    deviceList.onChange = [this] { openDevice(); };
    inputsList.onChange = [this] { applyInputs(); };
    // recorderRegistered makes the destructor remove the callback only if it was added.
    deviceManager.addAudioCallback(&recorder);
    recorderRegistered = true;

    // openDevice() runs after the change handlers are set, and it writes the device line to the
    // status label.
    openDevice();
    updateEnabled();
    updateEstimate();
    if (settingsNotice.isNotEmpty())
    {
        // The settings notice goes in front of the device line, for example "<notice> <device> ·
        // 48.0 kHz".
        const auto deviceText = statusLabel.getText();
        statusLabel.setText(deviceText.isEmpty() ? settingsNotice : settingsNotice + " " + deviceText,
                            juce::dontSendNotification);
    }
    // The size is set here so that AutosamplerWindow can centre itself using the content's
    // 760×680.
    setSize(760, 680);
    // Every 50 ms the timer refreshes the meter and polls the job; stop() and finishRun() depend
    // on this polling.
    startTimerHz(20);
}

Content::~Content()
{
    // The timer stops first so that finishRun() cannot run while the members are being torn down.
    stopTimer();
    // The recorder goes first, so a job that is still finishing reads a buffer nobody writes.
    if (recorderRegistered)
        deviceManager.removeAudioCallback(&recorder);
    recorderRegistered = false;
    job.reset(); // the job sees the stop within 50 ms, also mid-write; nothing is handed back
    // Saves what the last gather() saw, together with the folder and input choice, which are
    // written into settings directly.
    save();
    chooser.reset();
    deviceManager.closeAudioDevice();
}

void Content::setUpCaption(juce::Label& label, const char* captionText)
{
    label.setText(text(captionText), juce::dontSendNotification);
    label.setColour(juce::Label::textColourId, kDimText);
    label.setJustificationType(juce::Justification::centredRight);
    addAndMakeVisible(label);
}

// A saved name that matches exactly wins. With no saved name, the first output whose name contains
// "motif" but not port2, port3 or port4 is taken. A saved name that is no longer listed falls back
// to the first output, and nothing is selected when there are no outputs.
void Content::chooseMidiOutput()
{
    int chosen = 0;
    for (int i = 0; i < midiOutputs.size(); ++i)
    {
        const auto& name = midiOutputs[i].name;
        if (name == settings.midiOut)
            chosen = i + 1;
        else if (settings.midiOut.isEmpty() && chosen == 0)
        {
            const auto lower = name.toLowerCase();
            if (lower.contains("motif") && !lower.contains("port2") && !lower.contains("port3")
                && !lower.contains("port4"))
                chosen = i + 1;
        }
    }
    if (chosen == 0 && !midiOutputs.isEmpty())
        chosen = 1;
    if (chosen > 0)
        midiOutList.setSelectedId(chosen, juce::dontSendNotification);
}

// Picks the saved device name, otherwise the first name containing one of the listed interface
// words, otherwise the first device; with an empty list nothing is selected.
void Content::chooseInputDevice(const juce::StringArray& names)
{
    int saved = 0;
    int preferred = 0;
    for (int i = 0; i < names.size(); ++i)
    {
        if (names[i] == settings.audioDevice)
            saved = i + 1;
        if (preferred == 0 && containsAnyIgnoringCase(names[i], {"quantum", "presonus", "apollo", "universal audio"}))
            preferred = i + 1;
    }
    const int chosen = saved > 0 ? saved : (preferred > 0 ? preferred : (names.isEmpty() ? 0 : 1));
    if (chosen > 0)
        deviceList.setSelectedId(chosen, juce::dontSendNotification);
}

// Selects the current audio system in systemList, using the first type when the current one is not
// found. It then rescans that type's input devices (getDeviceNames(true)) and rebuilds deviceList
// without notification, so callers must call openDevice() themselves.
void Content::fillDevices()
{
    const auto& types = deviceManager.getAvailableDeviceTypes();
    juce::AudioIODeviceType* type = nullptr;
    int typeId = 0;
    for (int i = 0; i < types.size(); ++i)
        if (types[i]->getTypeName() == deviceManager.getCurrentAudioDeviceType())
        {
            type = types[i];
            typeId = i + 1;
        }
    if (type == nullptr && !types.isEmpty())
    {
        type = types.getFirst();
        typeId = 1;
    }
    systemList.setSelectedId(typeId, juce::dontSendNotification);

    juce::StringArray deviceNames;
    if (type != nullptr)
    {
        type->scanForDevices();
        deviceNames = type->getDeviceNames(true);
    }
    deviceList.clear(juce::dontSendNotification);
    for (int i = 0; i < deviceNames.size(); ++i)
        deviceList.addItem(deviceNames[i], i + 1);
    chooseInputDevice(deviceNames);
}

// An empty text means no item is selected, so it is ignored. settings.audioSystem is set here so
// that it holds before fillDevices() and openDevice() read settings.
void Content::chooseSystem()
{
    const auto name = systemList.getText();
    if (name.isEmpty())
        return;
    if (name != deviceManager.getCurrentAudioDeviceType())
        deviceManager.setCurrentAudioDeviceType(name, true);
    settings.audioSystem = name;
    fillDevices();
    openDevice();
}

// Copies the controls into settings, turning item ids back into values. An unselected list reads
// id 0, which the max/clamp calls turn into channel 1, step 1 and 1 layer. mono, inputPair and
// folder are not read here; applyInputs() and pickFolder() set them.
void Content::gather()
{
    settings.midiOut = midiOutList.getText();
    settings.audioSystem = systemList.getText();
    settings.channel = std::max(1, channelList.getSelectedId());
    settings.audioDevice = deviceList.getText();
    settings.lowNote = lowNoteList.getSelectedId() - 1;
    // The high note is never below the low note; choosing C4 (60) to A3 (57) gives highNote 60, a
    // single note.
    settings.highNote = std::max(highNoteList.getSelectedId() - 1, settings.lowNote);
    settings.step = std::max(1, stepList.getSelectedId());
    settings.layers = std::clamp(layersList.getSelectedId(), 1, 8);
    settings.hold = holdSlider.getValue();
    settings.tail = tailSlider.getValue();
    settings.loops = loopSwitch.getToggleState();
    settings.preMidi = preMidiField.getText().trim();
    settings.changeProgram = voiceSwitch.getToggleState();
    // The text is read as atoi would read it, then limited to a MIDI byte: "200x" gives 127 and an
    // empty field gives 0.
    settings.msb = std::clamp(leadingInt(msbField.getText()), 0, 127);
    settings.lsb = std::clamp(leadingInt(lsbField.getText()), 0, 127);
    settings.programs = programsField.getText();
    settings.name = nameField.getText().trim();
    // An empty library name becomes "Muestras".
    if (settings.name.isEmpty())
        settings.name = "Muestras";
}

void Content::save()
{
    // props is null only if the settings file could not be opened; writeSettings keeps the stored
    // templates.
    if (props != nullptr)
        writeSettings(*props, settings);
}

void Content::updateEnabled()
{
    // While a job runs, every control except Stop is disabled, and Stop is disabled too once a
    // stop has been requested.
    const bool idle = job == nullptr;
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &midiOutList, &channelList, &systemList, &deviceList, &inputsList, &voiceSwitch, &nameField, &lowNoteList,
             &highNoteList, &stepList, &layersList, &holdSlider, &tailSlider, &loopSwitch, &preMidiField,
             &templatesButton, &changeFolderButton, &probeButton, &sampleButton})
        c->setEnabled(idle);
    stopButton.setEnabled(!idle && !stopping);
    // Bank select and programs apply only when Orvel changes the voice, so they are editable only
    // then.
    const bool bank = idle && voiceSwitch.getToggleState();
    msbField.setEnabled(bank);
    lsbField.setEnabled(bank);
    programsField.setEnabled(bank);
}

void Content::updateEstimate()
{
    gather();
    // The sample rate is read from the recorder atomically because the audio thread also uses it;
    // the label shows the estimate for that rate.
    estimateLabel.setText(estimateText(settings, recorder.sampleRate.load()), juce::dontSendNotification);
}

void Content::begin(bool probe)
{
    // Only one job can exist at a time.
    if (job != nullptr)
        return;
    gather();
    // Settings are saved before any check, so the choices persist even when the run cannot start.
    save();

    const int id = midiOutList.getSelectedId();
    // Id 0 (nothing selected) or a stale id outside midiOutputs stops here.
    if (id < 1 || id > midiOutputs.size())
    {
        statusLabel.setText(text("Elige la salida MIDI del módulo."), juce::dontSendNotification);
        return;
    }
    const auto& info = midiOutputs.getReference(id - 1);
    std::unique_ptr<MidiSink> sink;
    // A seam can supply a MIDI sink; otherwise the real port is opened by its identifier, and a
    // failed open leaves sink null.
    if (seams.openMidiOutput)
        sink = seams.openMidiOutput(info);
    else if (auto port = juce::MidiOutput::openDevice(info.identifier))
        sink = std::make_unique<MidiOutputSink>(std::move(port));
    if (sink == nullptr)
    {
        statusLabel.setText("No se pudo abrir " + info.name, juce::dontSendNotification);
        return;
    }
    if (deviceManager.getCurrentAudioDevice() == nullptr)
    {
        statusLabel.setText(text("Elige la entrada de audio."), juce::dontSendNotification);
        return;
    }
    std::vector<juce::MidiMessage> messages;
    juce::String error;
    auto fault = MidiListFault::notUnderstood;
    // The pre-record text is parsed here only to check it on the chosen channel; the parsed
    // messages are not passed on. The job gets the text inside its copy of settings.
    if (!parseMidiList(settings.preMidi, settings.channel, messages, error, &fault))
    {
        // A text that cannot be read and a message list that goes over a limit get different
        // explanations.
        if (fault == MidiListFault::notUnderstood)
            statusLabel.setText(text("No entiendo este mensaje de «Antes de grabar»: ") + shortEntry(error)
                                    + text(". Usa CC91=0, PC 5 o F0 … F7 en hexadecimal, separados por comas."),
                                juce::dontSendNotification);
        else
            statusLabel.setText(text("No se puede enviar «Antes de grabar»: ") + midiListLimitText(fault, error) + ".",
                                juce::dontSendNotification);
        return;
    }

    // Progress and the stop flag are reset before the thread starts, so the timer never shows
    // values left over from the last run.
    runProgress = 0.0;
    stopping = false;
    // The job gets its own copy of settings, so later edits do not affect a run already under way.
    job = std::make_unique<Job>(&recorder, std::move(sink), settings, probe);
    job->startThread();
    updateEnabled();
}

void Content::stop()
{
    if (job == nullptr)
        return;
    // The job is told to stop and the timer waits for it, so the message thread never blocks
    // while it finishes a library it is writing.
    stopping = true;
    job->signalThreadShouldExit();
    statusLabel.setText("Detenido.", juce::dontSendNotification);
    updateEnabled();
}

void Content::finishRun()
{
    // The file list is taken before the job is destroyed, and a stopped run's libraries are
    // reported but not handed back.
    const auto files = job->getSavedFiles();
    const bool handBack = !stopping;
    // Libraries of earlier voices stay on disk after a stop, though they are not loaded.
    if (stopping && !files.empty())
        statusLabel.setText(text("Detenido. ") + job->keptText(), juce::dontSendNotification);
    job.reset();
    stopping = false;
    updateEnabled();
    if (!handBack || !onSaved)
        return;
    // onSaved may close the window and delete this Content; the SafePointer then reads null, and
    // the loop stops before it touches any member.
    const juce::Component::SafePointer<Content> self(this);
    for (const auto& file : files)
    {
        onSaved(file);
        if (self == nullptr)
            return;
    }
}

void Content::timerCallback()
{
    // Each peak is read and reset in one atomic exchange, so it counts once. Between ticks the
    // shown level falls by a factor of 0.85 (about 1.4 dB per 50 ms, so 1.0 falls to 0.85 and then
    // to 0.72) unless a louder peak arrives.
    meterLevel = std::max(meterLevel * 0.85f, recorder.peak.exchange(0.0f));
    // Only the meter is repainted, enlarged by 18 px vertically so the "Entrada" caption drawn 16
    // px above it is included.
    repaint(meterBounds.expanded(2, 18).getIntersection(getLocalBounds()));

    if (job == nullptr)
        return;
    runProgress = job->progress.load();
    if (!stopping)
        statusLabel.setText(job->getStatus(), juce::dontSendNotification);
    // The thread ends in the same way for a finished, failed or stopped run; finishRun() tells
    // them apart using `stopping`.
    if (!job->isThreadRunning())
        finishRun();
}

void Content::paint(juce::Graphics& g)
{
    g.fillAll(kBackground);
    g.setColour(kMeterBack);
    g.fillRoundedRectangle(meterBounds.toFloat(), 3.0f);
    // The peak maps to −60..0 dB, and silence or anything quieter shows as −60 dB. For example, a
    // peak of 0.1 gives −20 dB, which fills 2/3 of the width.
    const double db = meterLevel > 0.0f ? std::max(-60.0, 20.0 * std::log10(static_cast<double>(meterLevel))) : -60.0;
    const double fraction = std::clamp((db + 60.0) / 60.0, 0.0, 1.0);
    // Red above 0.99 of full scale, orange above −6 dB, amber otherwise; a peak of 0.5 (−6.02 dB)
    // is still amber.
    const auto colour = meterLevel > 0.99f ? kRed : (db > -6.0 ? kOrange : kAmber);
    g.setColour(colour);
    g.fillRoundedRectangle(meterBounds.toFloat().withWidth(static_cast<float>(meterBounds.getWidth() * fraction)), 3.0f);
    g.setColour(kDimText);
    g.setFont(11.0f);
    g.drawText("Entrada", juce::Rectangle<int>(meterBounds.getX(), meterBounds.getY() - 16, meterBounds.getWidth(), 14),
               juce::Justification::centredLeft, true);
}

void Content::resized()
{
    // The layout uses fixed coordinates for the 760×680 content, which the window keeps because it
    // is not resizable.
    midiOutCaption.setBounds(20, 16, 122, 28);
    midiOutList.setBounds(150, 16, 300, 28);
    channelCaption.setBounds(450, 16, 62, 28);
    channelList.setBounds(520, 16, 70, 28);

    deviceCaption.setBounds(20, 52, 122, 28);
    systemList.setBounds(150, 52, 90, 28);
    deviceList.setBounds(246, 52, 204, 28);
    inputsCaption.setBounds(450, 52, 62, 28);
    inputsList.setBounds(520, 52, 150, 28);

    voiceCaption.setBounds(20, 92, 122, 28);
    voiceSwitch.setBounds(150, 92, 590, 28);

    msbCaption.setBounds(150, 128, 32, 28);
    msbField.setBounds(190, 128, 50, 28);
    lsbCaption.setBounds(240, 128, 42, 28);
    lsbField.setBounds(290, 128, 50, 28);
    programsCaption.setBounds(340, 128, 82, 28);
    programsField.setBounds(430, 128, 180, 28);

    nameCaption.setBounds(20, 164, 122, 28);
    nameField.setBounds(150, 164, 300, 28);

    notesCaption.setBounds(20, 204, 122, 28);
    lowNoteList.setBounds(150, 204, 80, 28);
    toCaption.setBounds(230, 204, 20, 28);
    highNoteList.setBounds(258, 204, 80, 28);
    stepCaption.setBounds(338, 204, 42, 28);
    stepList.setBounds(388, 204, 130, 28);

    layersCaption.setBounds(20, 240, 122, 28);
    layersList.setBounds(150, 240, 80, 28);

    holdCaption.setBounds(20, 276, 122, 28);
    holdSlider.setBounds(150, 276, 220, 28);
    tailCaption.setBounds(370, 276, 102, 28);
    tailSlider.setBounds(480, 276, 200, 28);

    loopSwitch.setBounds(150, 312, 590, 28);

    preMidiCaption.setBounds(20, 348, 122, 28);
    preMidiField.setBounds(150, 348, 452, 28);
    templatesButton.setBounds(610, 348, 130, 28);

    folderCaption.setBounds(20, 384, 122, 28);
    folderLabel.setBounds(150, 384, 482, 28);
    changeFolderButton.setBounds(640, 384, 100, 28);

    probeButton.setBounds(150, 420, 100, 34);
    sampleButton.setBounds(258, 420, 130, 34);
    stopButton.setBounds(396, 420, 100, 34);

    estimateLabel.setBounds(20, 462, 720, 20);
    // meterBounds is set only here, and paint() and timerCallback() both use it.
    meterBounds = {20, 500, 720, 10};
    progressBar.setBounds(20, 518, 720, 18);
    statusLabel.setBounds(20, 544, 720, 102);
    noticeLabel.setBounds(20, 646, 720, 18);
}

void Content::openDevice()
{
    // Requests input only: the chosen device with its default inputs, no output device and no
    // output channels.
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.inputDeviceName = deviceList.getText();
    setup.outputDeviceName = {};
    setup.useDefaultInputChannels = true;
    setup.outputChannels.clear();
    setup.useDefaultOutputChannels = false;
    const auto error = deviceManager.setAudioDeviceSetup(setup, true);

    inputsList.clear(juce::dontSendNotification);
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
    {
        statusLabel.setText(error.isNotEmpty() ? error : text("No se pudo abrir la entrada de audio."),
                            juce::dontSendNotification);
        return;
    }

    // Stereo pairs start at even inputs and have ids k + 1; single inputs have ids 1001 + k. For
    // example, 4 inputs give "1-2" (id 1), "3-4" (id 3) and mono ids 1001 to 1004, while 3 inputs
    // give only the pair "1-2".
    const int inputs = std::min(device->getInputChannelNames().size(), kMaxInputs);
    if (inputs >= 2)
        for (int k = 0; k + 1 < inputs; k += 2)
            inputsList.addItem(juce::String(k + 1) + "-" + juce::String(k + 2) + text(" (estéreo)"), k + 1);
    for (int k = 0; k < inputs; ++k)
        inputsList.addItem(juce::String(k + 1) + " (mono)", 1001 + k);
    // The saved choice becomes an id: a mono choice on input 2 gives 1003, a pair starting at
    // input 2 gives 3. When that id is not listed, id 1, the first pair, is selected instead.
    const int wanted = settings.mono ? 1001 + settings.inputPair : 1 + settings.inputPair;
    bool present = false;
    for (int i = 0; i < inputsList.getNumItems(); ++i)
        present = present || inputsList.getItemId(i) == wanted;
    inputsList.setSelectedId(present ? wanted : 1, juce::dontSendNotification);
    // setSelectedId above sends no notification, so the selection is applied to the device here.
    applyInputs();

    statusLabel.setText(device->getName() + text(" · ") + juce::String(device->getCurrentSampleRate() / 1000.0, 1)
                            + " kHz",
                        juce::dontSendNotification);
}

void Content::applyInputs()
{
    // Nothing is selected when the device has no items matching the chosen id.
    const int id = inputsList.getSelectedId();
    if (id < 1)
        return;
    const bool mono = id >= 1001;
    // This turns the item id back into channel bits: stereo id 3 gives channels 2 and 3 (bit `id`
    // is first + 1), and mono id 1003 gives channel 2 alone.
    const int first = (mono ? id - 1000 : id) - 1;
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.useDefaultInputChannels = false;
    setup.inputChannels.clear();
    setup.inputChannels.setBit(first);
    if (!mono)
        setup.inputChannels.setBit(id);
    deviceManager.setAudioDeviceSetup(setup, true);
    // gather() does not read the inputs list, so the input choice is written into settings here.
    settings.mono = mono;
    settings.inputPair = first;
}

void Content::pickFolder()
{
    // The chooser is kept as a member so the asynchronous dialog outlives this call; the
    // destructor releases it.
    chooser = sv::dialogs::makeChooser(text("Carpeta para las librerías"), settings.folder, {});
    const juce::Component::SafePointer<Content> self(this);
    chooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                         [self](const juce::FileChooser& fc) {
                             if (self == nullptr)
                                 return;
                             const auto result = fc.getResult();
                             // A cancelled dialog returns an empty File, which is ignored, as is
                             // any result that is not a directory.
                             if (result == juce::File() || !result.isDirectory())
                                 return;
                             // The new folder is only stored in memory; it reaches the file at the
                             // next save().
                             self->settings.folder = result;
                             self->folderLabel.setText(result.getFullPathName(), juce::dontSendNotification);
                         });
}

std::vector<Content::Template> Content::userTemplates() const
{
    if (props == nullptr)
        return {};
    // The file is reloaded from disk first, so templates saved by another window or process show
    // up.
    reloadSettingsFile(*props);
    return templatesFromText(props->getValue("templates"));
}

bool Content::storeUserTemplates(const std::vector<Template>& templates)
{
    // Replaces the whole stored list with the given one.
    return changeUserTemplates([&templates](std::vector<Template>& list) { list = templates; });
}

bool Content::changeUserTemplates(const std::function<void(std::vector<Template>&)>& change)
{
    // Without a settings file nothing can be stored, and the result is false.
    if (props == nullptr)
        return false;
    // The list is parsed from the freshly read file inside the lock and written back, so other
    // windows' changes since the last read are kept. The result is false when the lock or the save
    // fails.
    return updateSettingsFile(*props, [&change](juce::PropertiesFile& file) {
        auto list = templatesFromText(file.getValue("templates"));
        change(list);
        file.setValue("templates", templatesToText(list));
    });
}

bool Content::addUserTemplate(const juce::String& name, const juce::String& messages)
{
    // A template with the same name as an existing one replaces that entry's messages; otherwise
    // it is appended.
    return changeUserTemplates([&](std::vector<Template>& list) {
        auto found = std::find_if(list.begin(), list.end(), [&](const Template& t) { return t.name == name; });
        if (found != list.end())
            found->messages = messages;
        else
            list.push_back({name, messages});
    });
}

void Content::showTemplates()
{
    const auto listed = userTemplates();
    const auto builtIn = builtInTemplates();
    // Menu ids: 1..n pick a built-in, 99 saves, 100+i picks and 200+i deletes user template i.
    // Capping the list at 100 keeps the pick and delete ranges from overlapping.
    const int shown = std::min(static_cast<int>(listed.size()), kMaxMenuTemplates);

    juce::PopupMenu menu;
    menu.addSectionHeader("De serie");
    for (size_t i = 0; i < builtIn.size(); ++i)
        menu.addItem(static_cast<int>(i) + 1, builtIn[i].name);
    if (shown > 0)
    {
        menu.addSectionHeader("Mis plantillas");
        for (int i = 0; i < shown; ++i)
            menu.addItem(100 + i, listed[static_cast<size_t>(i)].name);
    }
    menu.addSeparator();
    // The save entry is greyed out while the pre-record field is blank.
    menu.addItem(99, text("Guardar el texto actual como plantilla…"), preMidiField.getText().trim().isNotEmpty());
    if (shown > 0)
    {
        juce::PopupMenu remove;
        for (int i = 0; i < shown; ++i)
            remove.addItem(200 + i, listed[static_cast<size_t>(i)].name);
        menu.addSubMenu("Borrar una plantilla", remove);
    }

    const juce::Component::SafePointer<Content> self(this);
    // The listed vector is copied into the callback, so the chosen id is resolved against the
    // exact list the menu showed.
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&templatesButton), [self, listed](int id) {
        if (self != nullptr)
            self->templateChosen(id, listed);
    });
}

void Content::templateChosen(int id, const std::vector<Template>& listed)
{
    const auto builtIn = builtInTemplates();
    const int shown = std::min(static_cast<int>(listed.size()), kMaxMenuTemplates);
    // Id 0, a dismissed menu, matches none of the branches and does nothing.
    if (id >= 1 && id <= static_cast<int>(builtIn.size()))
    {
        // sendNotification runs the field's onTextChange handler, so the estimate follows the new
        // text.
        preMidiField.setText(builtIn[static_cast<size_t>(id - 1)].messages, juce::sendNotification);
    }
    else if (id >= 100 && id < 100 + shown)
    {
        preMidiField.setText(listed[static_cast<size_t>(id - 100)].messages, juce::sendNotification);
    }
    else if (id >= 200 && id < 200 + shown)
    {
        // The template the menu listed goes from the list as it is now; templates another
        // window saved since the menu opened stay.
        const auto& gone = listed[static_cast<size_t>(id - 200)];
        changeUserTemplates([&gone](std::vector<Template>& list) {
            const auto found = std::find_if(list.begin(), list.end(), [&](const Template& t) {
                // Both name and messages must match, so a template that was changed elsewhere
                // after the menu opened is not removed.
                return t.name == gone.name && t.messages == gone.messages;
            });
            if (found != list.end())
                list.erase(found);
        });
    }
    else if (id == 99)
    {
        saveTemplate();
    }
}

void Content::saveTemplate()
{
    std::vector<juce::MidiMessage> messages;
    juce::String error;
    auto fault = MidiListFault::notUnderstood;
    // Channel 1 is used here only to check that the text parses; a template is stored as text, not
    // as messages.
    if (!parseMidiList(preMidiField.getText(), 1, messages, error, &fault))
    {
        statusLabel.setText(fault == MidiListFault::notUnderstood
                                ? text("No se puede guardar: no entiendo «") + shortEntry(error) + text("».")
                                : text("No se puede guardar: ") + midiListLimitText(fault, error) + ".",
                            juce::dontSendNotification);
        return;
    }
    // The text is captured now, so edits made while the prompt is open do not change what is
    // saved.
    const auto captured = preMidiField.getText().trim();
    auto* prompt = new juce::AlertWindow("Guardar plantilla", text("Nombre de la plantilla (p. ej. «Mi módulo sin reverb»):"),
                                         juce::MessageBoxIconType::NoIcon);
    prompt->addTextEditor("name", {});
    prompt->addButton("Guardar", 1, juce::KeyPress(juce::KeyPress::returnKey));
    prompt->addButton("Cancelar", 0, juce::KeyPress(juce::KeyPress::escapeKey));
    const juce::Component::SafePointer<Content> self(this);
    // The final true makes JUCE delete the prompt once it is dismissed, after this callback has
    // read its name field; a cancelled prompt or a blank name stores nothing.
    prompt->enterModalState(true, juce::ModalCallbackFunction::create([self, prompt, captured](int result) {
                                if (self == nullptr || result != 1)
                                    return;
                                const auto name = prompt->getTextEditorContents("name").trim();
                                if (name.isEmpty())
                                    return;
                                self->statusLabel.setText(self->addUserTemplate(name, captured)
                                                              ? "Plantilla guardada: " + name
                                                              : text("No se pudo guardar la plantilla «") + name
                                                                    + text("» en la configuración del muestreador."),
                                                          juce::dontSendNotification);
                            }),
                            true);
}
} // namespace sv::autosampler

AutosamplerWindow::AutosamplerWindow(sv::autosampler::OnSaved onSaved, sv::autosampler::Seams seams)
    : juce::DocumentWindow(juce::String::fromUTF8("Muestreador — Sonvara Orvel"), juce::Colour(0xff0b0b0e),
                           juce::DocumentWindow::closeButton)
{
    setUsingNativeTitleBar(true);
    // The window owns the Content, and the true makes the window fit the content's size, which
    // centreWithSize then uses.
    setContentOwned(new sv::autosampler::Content(std::move(onSaved), std::move(seams)), true);
    setResizable(false, false);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
}

AutosamplerWindow::~AutosamplerWindow() = default;

void AutosamplerWindow::closeButtonPressed()
{
    const juce::Component::SafePointer<AutosamplerWindow> self(this);
    // The window deletes itself after the click handler has returned, and the SafePointer skips
    // deletion if the window is already gone. Deleting the window deletes the Content, whose
    // destructor stops the job and saves the settings.
    juce::MessageManager::callAsync([self] { delete self.getComponent(); });
}
