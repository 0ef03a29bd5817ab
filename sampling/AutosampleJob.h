#pragma once

#include "formats/svm/SvmLibrary.h"
#include "sampling/AutosamplerSettings.h"
#include "sampling/LostInputWatch.h"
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
    that stops delivering, changes its channels, goes dead during a take (LostInputWatch), or
    cuts a held note off in a way that playing it again does not repeat, ends the run the same
    way with a message about the input, after all notes and sound off. A run that ends early
    names the libraries it wrote and the voices it did not. */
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

    /** What a run that ends early leaves: "No se ha guardado nada.", or the libraries written
        and the voices not recorded or not written ("Se ha guardado Piano 001.svm; no se ha
        guardado el programa 2."). The job thread, or any thread once it has ended. */
    juce::String keptText() const;

private:
    void runJob();
    void runProbe();
    void runSampling();

    /** Plays and records one take; sets `inputFault` (and sends the note-off) when the
        recorder stopped receiving audio meanwhile, the input's channels changed or the input
        went dead (LostInputWatch). `ends` receives where the held note ended in doubt. */
    sv::autosample::Take record(int note, int velocity, LostInputWatch::Ends& ends);
    /** `record`, and when the held note went to exact zero in doubt, the same note once more:
        the module's own end comes again, a cut does not (`inputFault` is then `cut`). */
    sv::autosample::Take recordChecked(int note, int velocity);
    /** After a silent take: plays a note that sounded earlier in the voice again; when it no
        longer sounds, `inputFault` becomes `silenced`. A note outside the module's range or a
        layer too soft for it is silent by itself; a module that went away between two notes
        silences every later one. */
    void checkStillSounds(int note, int velocity);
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
    /** Ends a run whose audio input stopped, changed or went dead: the message, all notes and
        sound off. */
    void reportInputFault();
    /** `text`, followed by `keptText` when some library was written. */
    juce::String withKept(const juce::String& text) const;
    /** The folder the libraries go to cannot take them: the message; empty when it can. */
    juce::String folderProblem() const;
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
        stalled,  ///< the recorder stopped receiving audio during a take
        channels, ///< the input's channels changed during the run
        dead,     ///< the input turned to exact digital zero during a take
        cut,      ///< a held note went to exact zero and did not do so again when played again
        silenced  ///< a note that sounded earlier in the voice no longer sounds
    };
    InputFault inputFault = InputFault::none;
    int faultNote = 0;             ///< the note of the take that was cut or silenced
    /** The channels of the input with a noise floor, learnt from the run's first take. */
    std::optional<unsigned> noiseFloor;
    /** The channels that have carried sound in a take of this run. */
    unsigned soundingChannels = 0;
    int layoutAtStart = 0;         ///< the recorder's count of input changes when the run started
    std::vector<int> voices;       ///< the run's voices: program numbers, 0 for no change
    size_t voiceIndex = 0;         ///< the voice being recorded

    JUCE_DECLARE_NON_COPYABLE(Job)
};
} // namespace sv::autosampler
