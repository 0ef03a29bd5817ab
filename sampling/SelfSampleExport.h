#pragma once

#include "formats/synth/SynthParams.h"
#include "formats/organ/OrganParams.h"
#include "sampling/BackgroundJob.h"
#include "sampling/PsndWriter.h"
#include "sampling/SelfSampler.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

class OrvelProcessor;

namespace sv::ysfc
{
struct Library;
}

namespace sv::selfsample
{
/** The sound to sample. */
enum class Source : int
{
    organ = 0,
    synth = 1,
    fm = 2
};

/** Samples the sound the plug-in plays now — its organ, synth or FM performance — and writes
    it as a Sonvara Pro instrument (.psnd): copies the settings and file paths it needs from
    the processor, then opens the options dialog (or, for FM without a library, a message box)
    and returns at once. Everything after that runs in dialogs and a job that do not touch the
    processor again. Message thread. */
void exportToSonvara(OrvelProcessor& processor, Source source);

/** One export: what was copied from the processor, the choices and what the job produced.
    Shared by the dialog callbacks and the job. */
struct State
{
    Source source = Source::organ;
    juce::String instrumentName;
    sv::organ::OrganParams organSettings;
    float organDrive = 0.15f;
    sv::synth::SynthParams synthSettings;
    std::unique_ptr<sv::nsmp::SampleSound> loadedSynthSample; ///< read by the job
    juce::String synthSampleFile;
    Plan plan;
    bool recordRotarySlow = false;
    double trimDb = -70.0;
    float releaseSeconds = 0.05f;
    juce::File target;
    std::unique_ptr<juce::FileChooser> chooser;
    std::unique_ptr<sv::nsmp::SampleSound> rendered;
    sv::psnd::Result written;
    std::string errorText;
    juce::String fmLibraryPath;
    int fmPerformanceIndex = -1;
    float brightOffset = 0.0f, attackOffset = 0.0f, releaseOffset = 0.0f;
    bool matchLoudness = true;
    std::unique_ptr<sv::ysfc::Library> loadedLibrary;
    std::unique_ptr<sv::awm::SampleSet> loadedWaves;
    FmProbe probe;

    State();
    ~State();
};

//==============================================================================
// The steps of the flow, public so that each can be driven on its own.

/** The plan, release and name of an organ export; `longRelease` is the organ's `sustain`. */
void planOrgan(State& state);
/** The plan and release of a synth export from `synthSettings`. */
void planSynth(State& state);
/** True when the synth responds to velocity (amplitude, filter or oscillator envelope). */
bool synthFollowsVelocity(const sv::synth::SynthParams& settings);

/** The combo boxes of the options dialog: name, label and items, in order, for a source. */
struct OptionBox
{
    juce::String name, label;
    juce::StringArray items;
};
std::vector<OptionBox> optionBoxes(const State& state);
/** The options dialog's message. */
juce::String optionsMessage(const State& state);
/** Applies the chosen item indices (by box name; a missing box counts as item 0). */
void applyOptions(State& state, int range, int step, int rotary, int layers, int trim);

/** Opens the options dialog for `state`; "Continuar…" applies the choices and opens the save
    dialog. Returns the dialog (owned by the modal manager). Message thread. */
juce::AlertWindow* askOptions(std::shared_ptr<State> state);
/** Opens the save dialog in "Sonvara Pro" under the program's music folder; a chosen file
    (with ".psnd", confirmed when it exists) starts the job. Message thread. */
void chooseTarget(std::shared_ptr<State> state);
/** Starts the job for a state whose `target` is set. Message thread. */
void startJob(std::shared_ptr<State> state);

/** The text of the message that reports a written export. */
juce::String resultMessage(const State& state);

/** Reads the synth sample of a synth export into `loadedSynthSample` when the synth plays a
    sample and the file exists; a file that cannot be read, or a read stopped by `cancel` (may
    be null), leaves it null. */
void prepareSynthSample(State& state, const std::atomic<bool>* cancel = nullptr);
/** Reads the FM library, loads the performance's waves, sets the loudness gain, probes the
    sound and adjusts the plan. False with `errorText` set when nothing can be rendered (or
    with it empty when cancelled). */
bool prepareFm(State& state, FmSound& sound, const std::atomic<bool>* cancel,
               const std::function<void(const juce::String&)>& status);

/** The progress window of one export: prepares the source, renders on a thread of its own and
    writes the file, every step watching the job's cancel flag. Reports the result in a message
    box when it completes, or nothing when it was stopped before the file was in place; then
    deletes itself. */
class Job final : public sv::sampling::BackgroundJob
{
public:
    explicit Job(std::shared_ptr<State> state);
    ~Job() override;

private:
    bool work() override;
    void outOfMemory() override;
    void threadComplete(bool userPressedCancel) override;

    std::shared_ptr<State> state;
};
} // namespace sv::selfsample
