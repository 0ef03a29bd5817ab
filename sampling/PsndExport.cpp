/*
 * Runs the export of a piano or a sampled instrument to a .psnd file in two background jobs that
 * share one State. startExport starts PrepareJob, which reads the source, converts a piano and
 * estimates the RAM for three tail trims. When it completes, it shows either the error or the
 * options window. Continue opens the file chooser, and the chosen file starts ExportJob, which
 * writes and reports. Each job deletes itself at the end of threadComplete, and the callbacks that
 * hold the State keep it alive.
 */
#include "sampling/PsndExport.h"

#include "formats/npno/PianoReader.h"
#include "formats/nsmp/SampleReader.h"
#include "formats/svm/SvmLibrary.h"
#include "sampling/ExportDialogs.h"
#include "sampling/PianoExport.h"
#include "sampling/RevealFolder.h"
#include "sampling/SelfSampler.h"

#include <new>

namespace sv::psndui
{
namespace
{
juce::String text(const char* utf8)
{
    return juce::String::fromUTF8(utf8);
}

bool stopped(const std::atomic<bool>* cancel)
{
    return cancel != nullptr && cancel->load();
}

/** Converts a loaded piano into the state's sound and extras; the piano goes. */
void convertPiano(State& state, std::unique_ptr<sv::PianoSound> piano, const std::atomic<bool>* cancel,
                  const std::function<void(double)>& progress, const std::function<void(const juce::String&)>& status)
{
    // On failure the state keeps a null sound and gets the error, which PrepareJob then shows.
    if (progress)
        progress(-1.0);
    if (status)
        status(text("Preparando las zonas\xe2\x80\xa6"));
    auto converted = std::make_unique<sv::pianoexport::Converted>();
    std::string error;
    if (!sv::pianoexport::convert(*piano, *converted, error, cancel))
    {
        state.error = juce::String::fromUTF8(error.c_str());
        return;
    }
    // Frees what remains of the piano before the converted sound takes its place.
    piano.reset();
    state.sound = std::make_unique<sv::nsmp::SampleSound>(std::move(converted->sound));
    state.zoneExtras = std::move(converted->zoneExtras);
}

void readSample(State& state, const std::atomic<bool>* cancel)
{
    std::string error;
    // .svm files go to their own reader and anything else to the sample loader; a null result
    // carries the reader's error.
    if (state.source.hasFileExtension("svm"))
        state.sound = sv::svm::read(state.source, error, cancel);
    else
        state.sound = sv::nsmp::loadSample(state.source.getFullPathName().toStdString(), error, cancel);
    if (state.sound == nullptr)
        state.error = juce::String::fromUTF8(error.c_str());
}

/** The three RAM estimates; false when cancelled before one of them. */
bool estimateAll(State& state, const std::atomic<bool>* cancel, const std::function<void(const juce::String&)>& status)
{
    // Slots 0, 1 and 2 hold no trim, -70 dB and -60 dB. trimItems lists them in the order 1, 2, 0,
    // matching trimForItem.
    const double trims[3] = { 0.0, -70.0, -60.0 };
    for (int i = 0; i < 3; ++i)
    {
        if (status)
            status(text("Calculando la RAM\xe2\x80\xa6"));
        if (stopped(cancel))
            return false;
        sv::psnd::ExportOptions options;
        options.trimDb = trims[i];
        state.estimates[i] = sv::psnd::estimate(*state.sound, options, cancel);
    }
    // A cancel during the last estimate also counts.
    return !stopped(cancel);
}

juce::String nameFor(const State& state)
{
    if (state.sound != nullptr && !state.sound->name.empty())
        return juce::String::fromUTF8(state.sound->name.c_str());
    return state.source.getFileNameWithoutExtension();
}

} // namespace

void startExport(const juce::File& source, bool isPiano, float attackSeconds, float releaseSeconds)
{
    // The job owns itself and is deleted in its threadComplete. The State is shared so the later
    // windows and jobs can keep it.
    auto state = std::make_shared<State>();
    state->source = source;
    state->isPiano = isPiano;
    state->attackSeconds = attackSeconds;
    state->releaseSeconds = releaseSeconds;
    (new PrepareJob(std::move(state)))->start();
}

void writeTarget(State& state, const std::atomic<bool>* cancel)
{
    // The sample rate and velocity curve are fixed. The trim comes from the options window, attack
    // and release from startExport, and the zone extras come from the piano conversion.
    sv::psnd::ExportOptions options;
    options.trimDb = state.trimDb;
    options.attackSeconds = state.attackSeconds;
    options.releaseSeconds = state.releaseSeconds;
    options.velocityCurve = 2.0;
    options.sampleRate = 48000;
    options.zoneExtras = state.zoneExtras;
    state.written = sv::psnd::write(state.target.getFullPathName().toStdString(), nameFor(state).toStdString(),
                                    *state.sound, options, cancel);
}

//==============================================================================
juce::String optionsMessage(const State& state)
{
    const auto name = state.sound != nullptr ? juce::String::fromUTF8(state.sound->name.c_str()) : juce::String();
    const int zones = state.sound != nullptr ? static_cast<int>(state.sound->zones.size()) : 0;
    return text("\xc2\xab") + name + text("\xc2\xbb \xc2\xb7 ") + juce::String(zones) + " zonas\n\n"
           + text("Sonvara Pro carga el instrumento entero en RAM. Recortar la cola de cada muestra por debajo del "
                  "golpe m\xc3\xa1s fuerte ahorra memoria y hace la carga m\xc3\xa1s r\xc3\xa1pida; sobre las pistas de la "
                  "banda no se oye.");
}

juce::StringArray trimItems(const State& state)
{
    using sv::exportui::megabytes;
    return { text("Recortar colas bajo \xe2\x88\x92" "70 dB (recomendado) \xc2\xb7 ") + megabytes(state.estimates[1].ramBytes)
                 + " MB",
             text("Recortar colas bajo \xe2\x88\x92" "60 dB (m\xc3\xa1s ligero) \xc2\xb7 ")
                 + megabytes(state.estimates[2].ramBytes) + " MB",
             text("Sin recorte \xc2\xb7 ") + megabytes(state.estimates[0].ramBytes) + " MB" };
}

juce::String optionsNote(const State& state)
{
    if (state.isPiano)
        return text("Las grabaciones se pasan a 48 kHz. Cada tecla lleva la ca\xc3\xad" "da de su nota, el apagador de su "
                    "tecla y el ruido de soltarla; la fuerza suena como en Orvel con TOUCH en 2. No van las grabaciones "
                    "con el pedal pisado (String Res) ni el Soft Release.");
    return text("Las muestras se pasan a 48 kHz y cada capa de velocidad se ajusta para que en Sonvara Pro suene a su "
                "nivel natural (TOUCH en su valor por defecto). Ataque y liberaci\xc3\xb3n: los de SAMPLES.");
}

double trimForItem(int item)
{
    // Combo item 0 is -70 dB, the one preselected; 1 is -60 dB and 2 is no trim. Any other index
    // gives -70.
    return item == 1 ? -60.0 : item == 2 ? 0.0 : -70.0;
}

juce::String resultMessage(const State& state)
{
    using sv::exportui::megabytes;
    const auto& w = state.written;
    juce::String m;
    m << state.target.getFileName() << "\n\n"
      << w.zones << text(" zonas \xc2\xb7 ") << w.samples << " muestras a 48 kHz\n"
      << "En RAM en Sonvara Pro: " << megabytes(w.ramBytes) << " MB";
    // The untrimmed size is shown only when trimming saved memory.
    if (w.untrimmedBytes > w.ramBytes)
        m << text(" (sin recortar ser\xc3\xad" "an ") << megabytes(w.untrimmedBytes) << " MB" << ")";
    m << "\n\n";
    if (state.isPiano)
        m << text("Necesita un Sonvara Pro con ca\xc3\xad" "da por zona: una versi\xc3\xb3n anterior lo carga, pero las notas "
                  "no se apagan solas mientras se sostienen.\n\n");
    m << text("C\xc3\xb3pialo a la carpeta PSNDInstruments de Sonvara Pro (en el iPad: Archivos \xe2\x80\xba En mi iPad "
              "\xe2\x80\xba Sonvara Pro \xe2\x80\xba PSNDInstruments) y as\xc3\xadgnalo a un preset. Es el sonido de tu "
              "instrumento o de tu librer\xc3\xad" "a: \xc3\xbasalo t\xc3\xba, no lo compartas.");
    return m;
}

//==============================================================================
juce::AlertWindow* askOptions(std::shared_ptr<State> state)
{
    auto* window = new juce::AlertWindow("Exportar a Sonvara Pro (.psnd)", optionsMessage(*state),
                                         juce::MessageBoxIconType::NoIcon);
    window->addComboBox("trim", trimItems(*state), "RAM en Sonvara Pro");
    window->getComboBoxComponent("trim")->setSelectedItemIndex(0, juce::dontSendNotification);
    window->addTextBlock(optionsNote(*state));
    window->addButton(text("Continuar\xe2\x80\xa6"), 1, juce::KeyPress(juce::KeyPress::returnKey));
    window->addButton("Cancelar", 0, juce::KeyPress(juce::KeyPress::escapeKey));
    // The window is deleted when dismissed, so the callback reaches it through a SafePointer and
    // does nothing once it is gone. The lambda's copy of state keeps the State alive until then.
    juce::Component::SafePointer<juce::AlertWindow> safe(window);
    window->enterModalState(true, juce::ModalCallbackFunction::create([safe, state](int result) {
                                if (result != 1 || safe == nullptr)
                                    return;
                                auto* box = safe->getComboBoxComponent("trim");
                                // A missing combo box falls back to item 0, the -70 dB trim.
                                state->trimDb = trimForItem(box != nullptr ? box->getSelectedItemIndex() : 0);
                                chooseTarget(state);
                            }),
                            true);
    return window;
}

void chooseTarget(std::shared_ptr<State> state)
{
    auto& holder = state->chooser;
    const auto name = nameFor(*state);
    // The chosen file starts ExportJob; the callback's copy of state keeps the State alive until
    // then.
    sv::exportui::chooseTarget(holder, name, [state](const juce::File& target) {
        state->target = target;
        (new ExportJob(state))->start();
    });
}

//==============================================================================
// Neither window has a Cancel button; they stop only when the last processor goes (or the
// framework stops them because another window became modal), and then wait for their steps.
PrepareJob::PrepareJob(std::shared_ptr<State> s)
    : BackgroundJob(text("Preparando la exportaci\xc3\xb3n\xe2\x80\xa6"), false, -1), state(std::move(s))
{
}

bool PrepareJob::work()
{
    auto* cancel = cancelFlagPointer();
    auto status = [this](const juce::String& s) { setStatusMessage(s); };
    auto showProgress = [this](double p) { setProgress(p); };
    showProgress(-1.0);
    status("Leyendo " + state->source.getFileName());
    if (state->isPiano)
    {
        std::string error;
        std::atomic<float> fraction { 0.0f };
        std::unique_ptr<sv::PianoSound> piano;
        const std::string path = state->source.getFullPathName().toStdString();
        // Loading runs through runAside while this thread copies the loader's fraction into the
        // progress bar; a false return is handled as running out of memory.
        const bool memory = runAside(
            [&] { piano = sv::loadPiano(path, error, &fraction, cancel, sv::LoadOptions { false, true }); },
            [&] { setProgress(fraction.load()); });
        if (!memory)
        {
            outOfMemory();
            // work returns false only where the cancel flag is set. Otherwise a failure still
            // returns true and leaves its error for threadComplete.
            return !stopped(cancel);
        }
        if (piano == nullptr)
        {
            state->error = juce::String::fromUTF8(error.c_str());
            return !stopped(cancel);
        }
        convertPiano(*state, std::move(piano), cancel, showProgress, status);
    }
    else
        readSample(*state, cancel);
    // A cancel seen after reading or converting stops before the RAM estimates.
    if (stopped(cancel))
        return false;
    // No sound here means an error to show, not a cancel.
    if (state->sound == nullptr)
        return true;
    return estimateAll(*state, cancel, status);
}

void PrepareJob::outOfMemory()
{
    // Drops any half-built sound so threadComplete shows the memory message instead of the
    // options.
    state->sound.reset();
    state->zoneExtras.clear();
    state->error = sv::selfsample::kOutOfMemory;
}

void PrepareJob::threadComplete(bool)
{
    // Unless abandoned, a null sound shows the error and anything else opens the options window.
    if (!abandoned())
    {
        if (state->sound == nullptr)
            sv::exportui::showMessage(juce::MessageBoxIconType::WarningIcon, "Sonvara Pro", state->error);
        else
            askOptions(state);
    }
    // This must stay last, since the job owns itself and nothing may use its members afterwards.
    delete this;
}

ExportJob::ExportJob(std::shared_ptr<State> s)
    : BackgroundJob(text("Exportando a Sonvara Pro\xe2\x80\xa6"), false, -1), state(std::move(s))
{
}

bool ExportJob::work()
{
    setStatusMessage(state->target.getFileName());
    setProgress(-1.0);
    const auto* cancel = cancelFlagPointer();
    // A cancel before writing leaves the target file untouched.
    if (stopped(cancel))
        return false;
    writeTarget(*state, cancel);
    // A stop seen by the writer leaves the target as it was: nothing to report.
    return state->written.ok || !stopped(cancel);
}

void ExportJob::outOfMemory()
{
    // Resets the result and sets the memory message, which threadComplete shows because the write
    // did not succeed.
    state->written = {};
    state->written.error = sv::selfsample::kOutOfMemory;
}

void ExportJob::threadComplete(bool)
{
    if (!abandoned())
    {
        if (!state->written.ok)
            sv::exportui::showMessage(juce::MessageBoxIconType::WarningIcon, "Sonvara Pro",
                                      juce::String::fromUTF8(state->written.error.c_str()));
        else
        {
            sv::exportui::showMessage(juce::MessageBoxIconType::InfoIcon, "Exportado para Sonvara Pro",
                                      resultMessage(*state));
            // Only a successful write reveals the target's folder.
            sv::revealFolder(state->target.getParentDirectory());
        }
    }
    // The job deletes itself last, as PrepareJob does.
    delete this;
}
} // namespace sv::psndui
