#pragma once

#include "formats/nsmp/SampleSound.h"
#include "sampling/BackgroundJob.h"
#include "sampling/PsndWriter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

/** Export of the installed piano (.npno) or of the sample layer's file (.nsmp3, .nsmp4, .svm)
    as a Sonvara Pro instrument (.psnd): a preparation job reads and converts the file, a dialog
    offers the trim choices with their RAM figures, a save dialog asks for the file and a
    second job writes it. */
namespace sv::psndui
{
/** Starts the export of `source` (a piano when `isPiano`) with the zone attack and release
    given: the file is read again on the preparation job's thread, nothing loaded is copied.
    Returns at once. Message thread. */
void startExport(const juce::File& source, bool isPiano, float attackSeconds, float releaseSeconds);

/** One export, shared by its jobs and dialogs. */
struct State
{
    juce::File source;
    bool isPiano = false;
    std::vector<sv::psnd::ZoneExtra> zoneExtras;
    float attackSeconds = 0.002f;
    float releaseSeconds = 0.3f;
    std::unique_ptr<sv::nsmp::SampleSound> sound;
    juce::String error;
    sv::psnd::Result estimates[3]; ///< trim 0, -70 and -60 dB
    sv::psnd::Result written;
    juce::File target;
    double trimDb = -70.0;
    std::unique_ptr<juce::FileChooser> chooser;
};

/** Writes `state.sound` to `state.target` with the chosen trim, stopping without a file when
    `cancel` (may be null) becomes true. Worker thread. */
void writeTarget(State& state, const std::atomic<bool>* cancel = nullptr);

/** The options dialog's texts and trim items. */
juce::String optionsMessage(const State& state);
juce::StringArray trimItems(const State& state);
juce::String optionsNote(const State& state);
/** The trim of the item chosen: -70, -60 or 0 dB. */
double trimForItem(int item);
/** The message of a written export. */
juce::String resultMessage(const State& state);

/** The options dialog (owned by the modal manager). Message thread. */
juce::AlertWindow* askOptions(std::shared_ptr<State> state);
/** The save dialog; a chosen file starts the `ExportJob`. Message thread. */
void chooseTarget(std::shared_ptr<State> state);

/** Reads (for a piano: loads and converts) the source and estimates the RAM of the three
    trims, every long step watching the job's cancel flag; opens the options dialog when done,
    or a message when the source cannot be exported. Deletes itself. */
class PrepareJob final : public sv::sampling::BackgroundJob
{
public:
    explicit PrepareJob(std::shared_ptr<State> state);

private:
    bool work() override;
    void outOfMemory() override;
    void threadComplete(bool userPressedCancel) override;

    std::shared_ptr<State> state;
};

/** Writes the .psnd file and reports the result; a stop seen during the write leaves no file
    and shows nothing. Deletes itself. */
class ExportJob final : public sv::sampling::BackgroundJob
{
public:
    explicit ExportJob(std::shared_ptr<State> state);

private:
    bool work() override;
    void outOfMemory() override;
    void threadComplete(bool userPressedCancel) override;

    std::shared_ptr<State> state;
};
} // namespace sv::psndui
