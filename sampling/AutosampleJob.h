#pragma once

#include "formats/svm/SvmLibrary.h"
#include "sampling/AutosamplerSettings.h"
#include "sampling/Recorder.h"
#include "sampling/TakeCleanup.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sv::autosampler
{
/** Where the job's MIDI goes: the sound module's output port, or a stand-in. Used by the job
    thread alone once handed over. */
class MidiSink
{
public:
    virtual ~MidiSink() = default;
    /** Sends one message at once. */
    virtual void send(const juce::MidiMessage& message) = 0;
};

/** A MIDI sink over an open system MIDI output; closing the sink closes the port. */
class MidiOutputSink : public MidiSink
{
public:
    explicit MidiOutputSink(std::unique_ptr<juce::MidiOutput> port) : output(std::move(port)) {}
    void send(const juce::MidiMessage& message) override;

private:
    std::unique_ptr<juce::MidiOutput> output;
};

/** The recording job, thread "Muestreador": in probe mode it plays the loudest layer on up to
    three notes and reports level, noise and stereo; in sampling mode it records every note at
    every velocity layer of every chosen voice, cleans each take and writes one .svm library per
    voice.

    The window reads `progress` (no lock), `getStatus` and `getSavedFiles` (under the job's lock)
    and whether the thread runs. A stop request is noticed within 50 ms, also while a library is
    being encoded and written; the job then sends the note-off of a take in progress, leaves
    nothing of the unfinished voice on disk (no library, no ".part") and ends. An audio input
    that stops delivering, or goes dead during a take (LostInputWatch), ends the run the same
    way with a message about the input, after all notes and sound off. */
class Job : public juce::Thread
{
public:
    /** The result of the level check before a run. */
    struct LevelCheck
    {
        float peak = 0.0f;           ///< largest take peak found (full scale 1)
        float noise = 0.0f;          ///< largest noise floor found (RMS before the note)
        int note = 60;               ///< note of the loudest take
        bool clipped = false;        ///< some take of the check clipped
        bool silent = true;          ///< no take of the check held a usable note
        sv::autosample::Take take;   ///< the raw take of the loudest note
    };

    /** Takes the MIDI sink (null: nothing is sent) and a copy of the settings; `recorder` must
        outlive the job. Message thread. */
    Job(Recorder* recorder, std::unique_ptr<MidiSink> output, Settings settings, bool probe);
    /** Asks the thread to stop and waits until it has ended. The thread is never killed: every
        step it takes (a wait, a take's tail, a block of encoding or writing) looks at the stop
        request at least every 50 ms, so the wait is short. Message thread. */
    ~Job() override;

    void run() override;

    /** The last status text. Any thread. */
    juce::String getStatus() const;
    /** Every library written so far, in order. Any thread. */
    std::vector<juce::File> getSavedFiles() const;

    /** Fraction of takes done, 0..1. */
    std::atomic<double> progress{0.0};

    /** Watchers of the job's steps, called on the job thread; set before the thread starts.
        Tests use them to act at an exact point of a run. */
    struct Hooks
    {
        std::function<void(const juce::String&)> statusChanged; ///< after every status change
        std::function<void()> writeStep; ///< before every block of encoding or writing a library
    };
    Hooks hooks;

    /** How long the recorder's write position may stand still during a take before the job
        takes the audio input for stopped (a device or audio server that went away). */
    static constexpr double kInputStallMs = 3000.0;

    /** Recomputes the key ranges: within each velocity layer (strokes of equal velLow), sorted
        by root, neighbours split the keys between them and the ends reach 0 and 127. */
    static void fillGaps(std::vector<sv::svm::Stroke>& strokes);
    /** The stereo report of a probe's loudest take (mono, one side only, same signal, ...). */
    static juce::String stereoReport(const sv::autosample::Take& take);
    /** A level in dB with one decimal and " dB", at least -120. */
    static juce::String decibelText(double level);

    /** The level report of a check: voice, peak, noise and the verdict. */
    juce::String levelAdvice(const LevelCheck& check) const;

private:
    void runJob();
    void runProbe();
    void runSampling();

    /** Plays and records one take; sets `inputFault` (and sends the note-off) when the
        recorder stopped receiving audio meanwhile, or the input went dead (LostInputWatch). */
    sv::autosample::Take record(int note, int velocity);
    LevelCheck loudestCheck();
    void selectProgram(int program);
    /** Sends the pre-record list, 20 ms apart, then waits 150 ms; false when a stop came
        first (nothing more of the list is sent then). */
    bool sendDry();
    void allOff();
    void send(const juce::MidiMessage& message);
    void setStatus(const juce::String& text);
    /** Sleeps `milliseconds` in steps of `stepMs`; false when a stop was requested. */
    bool pause(double milliseconds, int stepMs);
    /** Ends a run whose audio input stopped or went dead: the message, all notes and sound
        off. */
    void reportInputFault();
    int statusNibble() const;

    Recorder* recorder;
    std::unique_ptr<MidiSink> output;
    Settings settings;
    bool probe;
    mutable juce::CriticalSection stateLock;
    juce::String status;
    std::vector<juce::File> savedFiles;

    double sr = 48000.0;           ///< the recorder's rate when the run started
    int captureChannels = 2;       ///< channels each take records
    int captureLength = 0;         ///< frames of the capture buffer this run uses
    enum class InputFault
    {
        none,
        stalled, ///< the recorder stopped receiving audio during a take
        dead     ///< the input turned to exact digital zero during a take
    };
    InputFault inputFault = InputFault::none;
    /** Whether the input has a noise floor, learnt from the run's first take. */
    std::optional<bool> noiseFloor;

    JUCE_DECLARE_NON_COPYABLE(Job)
};
} // namespace sv::autosampler
