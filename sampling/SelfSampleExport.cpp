/*
 * Exports the current organ, synth or FM sound as a sampled .psnd instrument. exportToSonvara
 * copies the processor's settings into a shared State and plans the notes, velocities and timing.
 * askOptions shows a modal dialog whose choices applyOptions writes into that plan, chooseTarget
 * asks for a file, and startJob starts a self-deleting Job. The Job prepares the source (loads the
 * synth sample, or reads the FM library and probes it), renders every note aside while reporting
 * progress, and hands the result to psnd::write. threadComplete then reports either the written
 * file or the error text kept in the State.
 */
#include "sampling/SelfSampleExport.h"

#include "engines/FmxEngine.h"
#include "engines/Loudness.h"
#include "formats/nsmp/SampleReader.h"
#include "formats/svm/SvmLibrary.h"
#include "formats/ysfc/AwmSamples.h"
#include "formats/ysfc/YamahaLibrary.h"
#include "plugin/PluginProcessor.h"
#include "sampling/ExportDialogs.h"
#include "sampling/RevealFolder.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace sv::selfsample
{
namespace
{
juce::String text(const char* utf8)
{
    // Many literals here hold UTF-8 bytes, which JUCE's plain const char* constructor does not
    // read as UTF-8.
    return juce::String::fromUTF8(utf8);
}

float raw(OrvelProcessor& processor, const char* id, float fallback)
{
    // getRawParameterValue gives null for an id the tree lacks; the fallback is returned then.
    if (auto* value = processor.apvts.getRawParameterValue(id))
        return value->load();
    return fallback;
}

double clampEnvelope(float v)
{
    // NaN and infinities become 0; other values are held to the 0..127 range.
    return std::isfinite(v) ? std::clamp(static_cast<double>(v), 0.0, 127.0) : 0.0;
}

/** 0.003 × (1 + v / 54.1)^7.958 s: the synth's decay and release curve. */
double envelopeTime(double v)
{
    // For example, v = 0 gives 0.003 s, v = 54.1 gives 0.003 × 2^7.958 ≈ 0.75 s, and v = 127 gives
    // about 45 s.
    return 0.003 * std::pow(1.0 + v / 54.1, 7.958);
}

bool stopped(const std::atomic<bool>* cancel)
{
    // A null flag means the run cannot be cancelled.
    return cancel != nullptr && cancel->load();
}

const std::vector<int> kFourLayers { 32, 64, 96, 127 };
} // namespace

State::State() = default;
State::~State() = default;

//==============================================================================
bool synthFollowsVelocity(const sv::synth::SynthParams& settings)
{
    // Any velocity routing makes the sound differ by strike force, which is why planSynth then
    // records four layers.
    return settings.ampVel > 0 || settings.filterVel || settings.oscEnvVel;
}

void planOrgan(State& state)
{
    // The organ's sustain setting gives a longer recorded tail (2 s instead of 0.5 s) and a 1 s
    // release instead of 0.05 s.
    const bool longRelease = state.organSettings.sustain;
    state.plan.velocities = { 100 };
    state.plan.holdSeconds = 3.0;
    state.plan.tailSeconds = longRelease ? 2.0 : 0.5;
    state.releaseSeconds = longRelease ? 1.0f : 0.05f;
}

void planSynth(State& state)
{
    const auto& s = state.synthSettings;
    const double a = clampEnvelope(s.ampA);
    const double d = clampEnvelope(s.ampD);
    const double r = clampEnvelope(s.ampR);
    const double release = envelopeTime(r);
    // Twice the envelope release, held to 0.005..60 s; with r = 54.1 the result is about 1.49 s.
    state.releaseSeconds = static_cast<float>(std::clamp(2.0 * release, 0.005, 60.0));
    state.plan.velocities = synthFollowsVelocity(s) ? kFourLayers : std::vector<int> { 100 };
    // With a = 0 the attack takes 0.5 ms.
    const double attack = 0.0005 * std::pow(1.0 + a / 40.2, 8.0);
    // A decay at the top of the range counts as sustained: the note is looped and held for the
    // attack plus 1.5 s, within 2..8 s.
    state.plan.loop = d >= 126.5;
    if (state.plan.loop)
        state.plan.holdSeconds = std::clamp(attack + 1.5, 2.0, 8.0);
    else
        state.plan.holdSeconds = std::clamp(attack + 1.6 * envelopeTime(d), 1.0, 8.0);
    // With r = 54.1 the tail is 1.5 × 0.75 ≈ 1.1 s, within 0.3..6 s.
    state.plan.tailSeconds = std::clamp(1.5 * release, 0.3, 6.0);
}

std::vector<OptionBox> optionBoxes(const State& state)
{
    // Box names and item order are what applyOptions decodes, and item 0 of every box is the
    // default. The organ gets a "rotary" box; the other sources get a "layers" box.
    std::vector<OptionBox> boxes;
    boxes.push_back({ "range", "Teclas", { text("88 teclas (A0\xe2\x80\x93" "C8)"), text("61 teclas (C2\xe2\x80\x93" "C7)") } });
    boxes.push_back({ "step", "Muestras", { "Cada 3 semitonos", "Cada 2 semitonos", "Cada 4 semitonos" } });
    if (state.source == Source::organ)
        boxes.push_back({ "rotary", "Rotary", { "Sin rotary (bucles limpios)", "Con el rotary en lento grabado" } });
    else
    {
        // Item 0 of the layers box is only a label for the velocities already planned, because
        // applyOptions replaces them only for items 1 and 2.
        juce::String recommended;
        if (state.source == Source::fm)
            recommended = "4 capas de velocidad (recomendado en FM)";
        else if (synthFollowsVelocity(state.synthSettings))
            recommended = "4 capas de velocidad";
        else
            recommended = "1 capa (no responde a la fuerza)";
        boxes.push_back({ "layers", "Velocidad", { recommended, "1 capa", "4 capas de velocidad" } });
    }
    boxes.push_back({ "trim", "Colas",
                      { text("Recortar colas bajo \xe2\x88\x92" "70 dB (recomendado)"), text("Bajo \xe2\x88\x92" "60 dB"),
                        "Sin recorte" } });
    return boxes;
}

juce::String optionsMessage(const State& state)
{
    const char* what = state.source == Source::organ ? "el \xc3\xb3rgano"
                       : state.source == Source::synth ? "el synth"
                                                       : "la performance FM";
    return text("\xc2\xab") + state.instrumentName + text("\xc2\xbb: Orvel toca ") + text(what)
           + text(" nota a nota con los ajustes de ahora y guarda las muestras para Sonvara Pro. Lo que se mueve en "
                  "vivo (drawbars, rueda, rotary r\xc3\xa1pido) queda fijo.");
}

// Arguments are item indices. range 1 gives notes 36..96 and anything else gives 21..108. step 0,
// 1 and 2 give 3, 2 and 4 semitones. trim 0, 1 and 2 give -70, -60 and 0 dB, where 0 keeps the
// full length.
void applyOptions(State& state, int range, int step, int rotary, int layers, int trim)
{
    if (range == 1)
    {
        state.plan.lowNote = 36;
        state.plan.highNote = 96;
    }
    else
    {
        state.plan.lowNote = 21;
        state.plan.highNote = 108;
    }
    state.plan.step = step == 1 ? 2 : step == 2 ? 4 : 3;
    // The organ ignores layers; the other sources ignore rotary.
    if (state.source == Source::organ)
        state.recordRotarySlow = rotary == 1;
    else if (layers == 2)
        state.plan.velocities = kFourLayers;
    else if (layers == 1)
        state.plan.velocities = { 100 };
    state.trimDb = trim == 1 ? -60.0 : trim == 2 ? 0.0 : -70.0;
}

//==============================================================================
void exportToSonvara(OrvelProcessor& processor, Source source)
{
    // Shared because the dialog callback, the file chooser callback and the Job each keep it alive
    // after this call returns.
    auto state = std::make_shared<State>();
    state->source = source;
    const auto snap = processor.snapshot();
    switch (source)
    {
        case Source::organ:
            state->organSettings = processor.organParamsFromState();
            state->organDrive = raw(processor, "rotaryDrive", 0.15f);
            // An empty organ preset name falls back to a fixed name.
            state->instrumentName = snap.organPresetName.isNotEmpty() ? snap.organPresetName : text("\xc3\x93rgano");
            planOrgan(*state);
            break;
        case Source::synth:
            state->synthSettings = processor.synthParamsFromState();
            state->synthSampleFile = snap.synthSamplePath;
            state->instrumentName = processor.currentSynthName();
            planSynth(*state);
            break;
        case Source::fm:
        {
            const auto choice = processor.fmChoice();
            state->fmLibraryPath = choice.file;
            state->fmPerformanceIndex = choice.index;
            state->instrumentName = processor.currentFmName();
            state->brightOffset = raw(processor, "fmBright", 0.0f);
            state->attackOffset = raw(processor, "fmAttack", 0.0f);
            state->releaseOffset = raw(processor, "fmRelease", 0.0f);
            state->matchLoudness = raw(processor, "fmNormalize", 1.0f) > 0.5f;
            // FM always starts with the four velocity layers.
            state->plan.velocities = kFourLayers;
            // A missing FM library is reported before any dialog opens, and the export stops
            // there.
            if (state->fmLibraryPath.isEmpty() || !juce::File(state->fmLibraryPath).existsAsFile())
            {
                sv::exportui::showMessage(juce::MessageBoxIconType::InfoIcon, "Sonvara Pro",
                                          "Elige primero una performance FM.");
                return;
            }
            break;
        }
    }
    askOptions(std::move(state));
}

juce::AlertWindow* askOptions(std::shared_ptr<State> state)
{
    // The last argument of enterModalState is true, so the window is deleted when dismissed and
    // the caller never owns it.
    auto* window = new juce::AlertWindow("Exportar a Sonvara Pro (.psnd)", optionsMessage(*state),
                                         juce::MessageBoxIconType::NoIcon);
    for (const auto& box : optionBoxes(*state))
    {
        window->addComboBox(box.name, box.items, box.label);
        // Item 0 is selected so that untouched boxes give applyOptions its defaults.
        window->getComboBoxComponent(box.name)->setSelectedItemIndex(0, juce::dontSendNotification);
    }
    window->addButton(text("Continuar\xe2\x80\xa6"), 1, juce::KeyPress(juce::KeyPress::returnKey));
    window->addButton("Cancelar", 0, juce::KeyPress(juce::KeyPress::escapeKey));

    juce::Component::SafePointer<juce::AlertWindow> safe(window);
    window->enterModalState(true, juce::ModalCallbackFunction::create([safe, state](int result) {
                                // Only the button returning 1 continues. The SafePointer turns
                                // null if the window is gone before the callback reads its boxes.
                                if (result != 1 || safe == nullptr)
                                    return;
                                auto item = [&](const char* name) {
                                    auto* box = safe->getComboBoxComponent(name);
                                    // A box this source lacks, or one with no selection (-1),
                                    // reads as 0.
                                    return box != nullptr ? std::max(box->getSelectedItemIndex(), 0) : 0;
                                };
                                applyOptions(*state, item("range"), item("step"), item("rotary"), item("layers"),
                                             item("trim"));
                                chooseTarget(state);
                            }),
                            true);
    return window;
}

void chooseTarget(std::shared_ptr<State> state)
{
    // The chooser holder lives in the State, so the asynchronous chooser lives as long as the
    // State does.
    auto& holder = state->chooser;
    const auto name = state->instrumentName;
    sv::exportui::chooseTarget(holder, name, [state](const juce::File& target) {
        state->target = target;
        startJob(state);
    });
}

// The Job deletes itself in threadComplete, so nothing keeps it.
void startJob(std::shared_ptr<State> state)
{
    (new Job(std::move(state)))->start();
}

//==============================================================================
void prepareSynthSample(State& state, const std::atomic<bool>* cancel)
{
    // Cleared first, so a sample from an earlier run is never reused. A file is loaded only when
    // the synth's source setting is 4 and the file exists.
    state.loadedSynthSample.reset();
    const juce::File file(state.synthSampleFile);
    if (state.synthSampleFile.isEmpty() || !file.existsAsFile() || state.synthSettings.source != 4)
        return;
    std::string error;
    // Files with the .svm extension go to the svm reader; all others go to the nsmp loader.
    if (file.hasFileExtension("svm"))
        state.loadedSynthSample = sv::svm::read(file, error, cancel);
    else
        state.loadedSynthSample = sv::nsmp::loadSample(file.getFullPathName().toStdString(), error, cancel);
}

bool prepareFm(State& state, FmSound& sound, const std::atomic<bool>* cancel,
               const std::function<void(const juce::String&)>& status)
{
    if (status)
        status(text("Leyendo la librer\xc3\xad" "a\xe2\x80\xa6"));
    std::string error;
    const std::string path = state.fmLibraryPath.toStdString();
    auto library = sv::ysfc::readLibrary(path, error);
    if (!library)
    {
        state.errorText = error;
        return false;
    }
    // Moved into the State, so the performance reference and the pointers in sound stay valid
    // through the render.
    state.loadedLibrary = std::make_unique<sv::ysfc::Library>(std::move(*library));
    const auto& performances = state.loadedLibrary->performances;
    // The stored index is checked again against the freshly read library.
    if (state.fmPerformanceIndex < 0 || state.fmPerformanceIndex >= static_cast<int>(performances.size()))
    {
        state.errorText = "La performance ya no est\xc3\xa1 en la librer\xc3\xad" "a.";
        return false;
    }
    const auto& performance = performances[static_cast<size_t>(state.fmPerformanceIndex)];
    sv::fmx::FmxEngine::prepareTables(performance);
    state.loadedWaves = sv::awm::loadSamples(path, performance, state.loadedLibrary->waveforms, cancel);
    // A stop returns false without errorText, which the Job treats as a cancel rather than an
    // error.
    if (stopped(cancel))
        return false;

    // sound is reset and then points into data owned by the State, so the State must outlive the
    // rendering.
    sound = {};
    sound.performance = &performance;
    sound.samples = state.loadedWaves.get();
    sound.bright = state.brightOffset;
    sound.attack = state.attackOffset;
    sound.release = state.releaseOffset;
    // With matchLoudness set, the performance's measured loudness sets a gain that levels it;
    // otherwise the gain is 1.
    sound.gain = state.matchLoudness
                     ? sv::awm::levelMatchingGain(sv::awm::measureLoudness(performance, state.loadedWaves.get()))
                     : 1.0f;

    if (status)
        status(text("Escuchando c\xc3\xb3mo suena\xe2\x80\xa6"));
    state.probe = probeFm(sound, cancel);
    if (stopped(cancel))
        return false;
    if (state.probe.noSound)
    {
        state.errorText = "La performance no suena con una nota C4.";
        return false;
    }
    // The probe's findings reshape the plan, and its measured release becomes the release written
    // into the file.
    applyProbe(state.probe, state.plan);
    state.releaseSeconds = static_cast<float>(state.probe.measuredRelease);
    return true;
}

namespace
{
/** Prepares the source: false when nothing is to be rendered (errorText says why, or the
    export was cancelled). */
bool prepareSource(State& state, FmSound& fm, const std::atomic<bool>* cancel,
                   const std::function<void(const juce::String&)>& status)
{
    switch (state.source)
    {
        case Source::synth:
            // The status appears only when a sample will actually be read.
            if (state.synthSettings.source == 4 && juce::File(state.synthSampleFile).existsAsFile() && status)
                status(text("Leyendo el sample del synth\xe2\x80\xa6"));
            prepareSynthSample(state, cancel);
            return !stopped(cancel);
        case Source::fm:
            return prepareFm(state, fm, cancel, status);
        case Source::organ:
            // The organ needs no preparation; only a stop makes it return false.
            break;
    }
    return !stopped(cancel);
}

void renderSource(State& state, const FmSound& fm, std::atomic<double>* progress, const std::atomic<bool>* cancel)
{
    std::string error;
    std::unique_ptr<sv::nsmp::SampleSound> sound;
    switch (state.source)
    {
        case Source::organ:
            sound = renderOrgan(state.organSettings, state.recordRotarySlow, state.organDrive, state.plan, progress,
                                error, cancel);
            break;
        case Source::synth:
            sound = renderSynth(state.synthSettings, state.loadedSynthSample.get(), state.plan, progress, error,
                                cancel);
            break;
        case Source::fm:
            sound = renderFm(fm, state.plan, progress, error, cancel);
            break;
    }
    // On failure rendered may be null, with error explaining why.
    state.rendered = std::move(sound);
    state.errorText = error;
}

void writeRendered(State& state, const std::atomic<bool>* cancel)
{
    // Fixed writer settings: 2 ms attack, 48 kHz output and a velocity curve of 2. Trim and
    // release come from the State.
    state.rendered->name = state.instrumentName.toStdString();
    sv::psnd::ExportOptions options;
    options.trimDb = state.trimDb;
    options.attackSeconds = 0.002f;
    options.releaseSeconds = state.releaseSeconds;
    options.velocityCurve = 2.0;
    options.sampleRate = 48000;
    state.written = sv::psnd::write(state.target.getFullPathName().toStdString(), state.rendered->name,
                                    *state.rendered, options, cancel);
}
} // namespace

juce::String resultMessage(const State& state)
{
    const auto& w = state.written;
    // Looped strokes are counted for the summary; with no rendered sound the count stays 0.
    int looped = 0;
    if (state.rendered != nullptr)
        for (const auto& stroke : state.rendered->strokes)
            looped += stroke.loop ? 1 : 0;
    juce::String m;
    m << state.target.getFileName() << "\n\n"
      << w.samples << " muestras (" << looped << text(" con bucle) \xc2\xb7 ") << w.zones
      << " zonas\nEn RAM en Sonvara Pro: " << sv::exportui::megabytes(w.ramBytes) << " MB" << "\n\n";
    if (state.source == Source::fm)
    {
        // The three probe outcomes explain, for FM only, how each sample ends.
        if (state.probe.steady)
            m << "Se sostiene: cada muestra lleva bucle. ";
        else if (state.probe.slowDecay)
            m << text("Se apaga despacio: cada muestra lleva bucle y Sonvara Pro lo va apagando (necesita Sonvara Pro "
                      "con ca\xc3\xad" "da por zona). ");
        else
            m << text("Se apaga sola: cada muestra lleva su ca\xc3\xad" "da entera, sin bucle. ");
        m << "Release medido: " << juce::String(state.releaseSeconds, 2) << " s.\n\n";
    }
    m << text("C\xc3\xb3pialo a la carpeta PSNDInstruments de Sonvara Pro y as\xc3\xadgnalo a un preset. Los controles "
              "en vivo (drawbars, rueda, rotary r\xc3\xa1pido, pitch bend) quedan fijos en la muestra.");
    return m;
}

//==============================================================================
Job::Job(std::shared_ptr<State> s)
    : BackgroundJob(text("Muestreando y exportando a Sonvara Pro\xe2\x80\xa6"), true, 10000), state(std::move(s))
{
}

Job::~Job() = default;

bool Job::work()
{
    // The Job's own cancel flag is passed to every step.
    const auto* cancel = cancelFlagPointer();
    auto status = [this](const juce::String& s) { setStatusMessage(s); };
    setProgress(0.0);
    FmSound fm;
    // A cancel returns false. Any other failure returns true with errorText set, so that
    // threadComplete shows it.
    if (!prepareSource(*state, fm, cancel, status))
        return !stopped(cancel);

    status(text("Tocando cada nota\xe2\x80\xa6"));
    std::atomic<double> fraction { 0.0 };
    // Rendering runs aside while the progress callback maps its fraction onto 0..0.85. A false
    // result is treated as running out of memory.
    const bool memory = runAside([&] { renderSource(*state, fm, &fraction, cancel); },
                                 [&] { setProgress(0.85 * fraction.load()); });
    if (stopped(cancel))
        return false;
    if (!memory)
    {
        state->rendered.reset();
        state->errorText = kOutOfMemory;
        return true;
    }
    // The render failed without a stop; errorText holds the reason.
    if (state->rendered == nullptr)
        return true;

    status(state->target.getFileName());
    setProgress(0.9);
    writeRendered(*state, cancel);
    // A stop seen by the writer leaves the target as it was: nothing to report. A stop that
    // came after the file was in place is too late, and the written file is reported.
    if (!state->written.ok && stopped(cancel))
        return false;
    setProgress(1.0);
    return true;
}

void Job::outOfMemory()
{
    // Leaves the same State as the memory branch of work, so threadComplete shows kOutOfMemory.
    state->rendered.reset();
    state->errorText = kOutOfMemory;
}

void Job::threadComplete(bool)
{
    // An abandoned job reports nothing but is still deleted.
    if (!abandoned())
    {
        if (state->rendered != nullptr && state->written.ok)
        {
            sv::exportui::showMessage(juce::MessageBoxIconType::InfoIcon, "Exportado para Sonvara Pro",
                                      resultMessage(*state));
            sv::revealFolder(state->target.getParentDirectory());
        }
        else
        {
            // The writer's error applies when a sound was rendered; otherwise the preparation or
            // render error does.
            const std::string& why = state->rendered != nullptr ? state->written.error : state->errorText;
            sv::exportui::showMessage(juce::MessageBoxIconType::WarningIcon, "Sonvara Pro", juce::String::fromUTF8(why.c_str()));
        }
    }
    // Last statement: no member may be touched after it.
    delete this;
}
} // namespace sv::selfsample
