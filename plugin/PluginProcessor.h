#pragma once

#include "engines/AwmEngine.h"
#include "engines/FmxEngine.h"
#include "engines/OrganEngine.h"
#include "engines/PianoEngine.h"
#include "engines/Rotary.h"
#include "engines/SampleEngine.h"
#include "engines/SynthEngine.h"
#include "formats/npno/PianoSound.h"
#include "formats/nsmp/SampleSound.h"
#include "formats/presets/PianoPreset.h"
#include "formats/ysfc/AwmSamples.h"
#include "formats/ysfc/YamahaLibrary.h"
#include "plugin/LoaderThread.h"
#include "plugin/PianoLibrary.h"
#include "plugin/QuietEffects.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

/** The instrument's processor: the hub that the host, the editor and the sampling and export
    jobs reach. Owns the five sound sections (piano, samples, synth, FM with AWM, organ with its
    rotary speaker), the global chain (bass and treble shelves, reverb, output volume, limiter),
    the 93 parameters, the on-screen keyboard state and the sound library.

    Threads: the host's audio thread calls `processBlock` only; everything else runs on the
    message thread unless its comment says otherwise. The message thread holds `engineLock` to
    prepare engines and to change the sounds they point at; the audio thread only tries it and
    outputs a silent block when it cannot have it (its MIDI is then kept for the next block).

    Its implementation is split by concern, one file each:
    - PluginProcessor.cpp: construction, preparation, the audio callback, the layer mix, the
      global chain, the sound installs and the timer;
    - ProcessorMidi.cpp: what each MIDI message does, the MIDI held back across blocks and the
      on-screen keyboard's bridge to the audio thread;
    - EngineSettings.cpp: parameter values to engine and effect settings;
    - ProcessorLoaders.cpp: the sound loaders, their threads, the timer's hand-off and the
      names and snapshot of what is loaded;
    - ProcessorPianoPresets.cpp, ProcessorSynthPresets.cpp, ProcessorOrganPresets.cpp: the
      Nord presets of each section;
    - ProcessorOpen.cpp: any file to the loader of its kind;
    - ProcessorLibraryWait.cpp: look-ups that wait for the library's scan;
    - ProcessorState.cpp: the saved state and its restore;
    - ProcessorYamaha.cpp: the FM section's Yamaha library.
    The parameters themselves are laid out in Parameters.cpp. */
class OrvelProcessor : public juce::AudioProcessor, public juce::StateRefusingProcessor, public juce::Timer
{
public:
    //==============================================================================
    // Life and host interface (PluginProcessor.cpp; the state in ProcessorState.cpp).

    /** Message thread (the host's plug-in creation). Builds the parameters, the library (adding
        the default Nord folders on first run and starting its scan), the engines and effects,
        then starts the 30 Hz timer. */
    OrvelProcessor();
    /** Any thread (hosts may destroy the plug-in on their own). Stops the timer, waiting for a
        tick the message thread is running, and detaches every sound from its engine before the
        members go. */
    ~OrvelProcessor() override;

    /** The 93 parameters in host order; handed to `apvts` by the constructor. Any thread. */
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    const juce::String getName() const override { return "Sonvara Orvel"; }
    /** Message thread. Prepares every engine and effect for the rate (48 kHz when it is not a
        positive number) and sizes the scratch buffers for blocks of `maxBlock` samples; blocks
        that are longer still play, rendered in pieces. */
    void prepareToPlay(double sampleRate, int maxBlock) override;
    void releaseResources() override {}
    /** Audio thread. Renders one block of every section into `buffer` at the sample positions
        of the MIDI in `midi`, then applies the global chain. Never allocates, waits or logs. */
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** Stereo or mono main output; inputs are not looked at. */
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    double getTailLengthSeconds() const override { return 3.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    /** A new `OrvelEditor` on this processor; the host owns it. Message thread. */
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    /** The one program, "Predeterminado": hosts list it (a VST3 validator scans it; LV2 hosts
        show it as a preset), so it has a name. */
    const juce::String getProgramName(int) override { return "Predeterminado"; }
    void changeProgramName(int, const juce::String&) override {}

    /** Any thread. Replaces `destData` with the saved state: the parameter tree under the root
        `SonvarexOrvel`, carrying the loaded files' paths and the synth and Yamaha choices as
        attributes, as binary-framed XML (ProcessorState.cpp). While a restore made on another
        thread waits for the message thread, its choices are the ones saved. */
    void getStateInformation(juce::MemoryBlock& destData) override;
    /** Any thread. Restores a state written by `getStateInformation`: the block is read and
        checked on the calling thread, the parameters and the Yamaha performance are set there
        at once; the files go to their loaders, and a piano that moved is looked up in the
        library, on the message thread (at once when it is the caller, else at the next timer
        tick, the newest restore winning). A block it cannot use changes nothing, and
        `refusedLastState` then says so. */
    void setStateInformation(const void* data, int sizeInBytes) override;
    /** Whether the last `setStateInformation` refused its block (the LV2 wrapper reports such a
        restore to the host as failed). Any thread. */
    bool refusedLastState() const noexcept override { return lastStateRefused.load(); }

    /** Any thread but the audio thread. In the LV2 plug-in: marks every parameter as changed, so
        that the next `run` reports all their values to the host (as patch:Set on the output
        port). JUCE's LV2 wrapper reports only the values that changed and leaves a host's
        patch:Get unanswered, so a host that asks (Ardour) would otherwise never learn the values
        of a fresh instance, nor those a restore left at their defaults. Called when the instance
        is prepared and after every restore; elsewhere it does nothing. */
    void announceParameterValues();

    /** Message thread, 30 times a second: carries out a restore made on another thread, shows
        the notes the host played on the on-screen keyboard and hands finished loads to their
        engines (`handOffLoads`). */
    void timerCallback() override;

    //==============================================================================
    // Sound loaders (ProcessorLoaders.cpp). Message thread. Each returns at once: the file is
    // read on that kind's loader thread and installed by a later timer tick. A failed read
    // leaves the installed sound playing and puts "<file name>: <reader's message>" into
    // `statusText`.

    /** Shows, once, that the library found its settings file unreadable and moved it aside:
        puts the library's notice into `statusText` and sends a change message; does nothing
        when there is none (or it was shown already). The editor calls it when it opens, after
        a restore's loads have cleared the status line. Message thread. */
    void showSettingsNotice();
    /** Puts `notice` into `statusText` and sends a change message: what the stand-alone program
        says once about its own settings file. Message thread. */
    void showNotice(const juce::String& notice);

    /** Starts reading a Nord piano library (.npno). A piano load still running is cancelled,
        never waited for here (the new loader thread waits for it to end before it reads), and
        a finished one not yet installed is dropped. Clears `statusText`, `pianoPresetPath` and
        `pianoPresetName`; sends a change message. */
    void loadPiano(const juce::File& file);
    /** Starts reading a sample sound for the sample layer (.svm by its own reader, anything
        else as a Nord sample file) and, with `switchLayerOn`, switches the sample layer on. A
        sample load still running is cancelled, never waited for here (the new loader thread
        waits for it to end before it reads), and a finished one not yet installed is dropped.
        Clears `statusText`; sends a change message. */
    void loadSample(const juce::File& file, bool switchLayerOn = true);
    /** Starts reading the synth's sample (same readers as `loadSample`). Cancels a synth sample
        load still running (as `loadSample` does) and drops a finished one not yet installed.
        Touches no switch, does not clear `statusText`, sends no change message. */
    void loadSynthSample(const juce::File& file);

    /** What the two sample loaders read a file with, on their threads; `cancel` is that load's
        own flag. Null until set: then .svm files go to the own-library reader and the rest to
        the Nord sample reader. Tests and fuzz targets put a reader of their own here; set it on
        the message thread while no sample load runs. */
    using SampleReader = std::function<std::unique_ptr<sv::nsmp::SampleSound>(
        const juce::File& file, std::string& error, const std::atomic<bool>& cancel)>;
    SampleReader sampleReader;

    /** What the piano loader reads a file with, on its thread: `sv::loadPiano` with the file's
        path when null. `cancel` is that load's own flag, `progress` the processor's
        `pianoProgress`. Tests put a reader of their own here; set it on the message thread
        while no piano load runs. */
    using PianoReader = std::function<std::unique_ptr<sv::PianoSound>(
        const juce::File& file, std::string& error, std::atomic<float>& progress, const std::atomic<bool>& cancel,
        sv::LoadOptions options)>;
    PianoReader pianoReader;

    /** Installs what the loaders finished, in the order synth sample, sample layer, piano;
        records an installed piano as the library's "recent" setting and makes sure its folder
        is in the library; reloads the installed piano when the `stringRes` switch no longer
        matches what it was decoded with. Sends a change message for every hand-off and every
        failure. Message thread (called by `timerCallback`). */
    void handOffLoads();

    /** "Cargando…" while the sample layer loads; otherwise the installed sample sound's name,
        or its file name without extension when it has none; empty when nothing is installed.
        Message thread. */
    juce::String currentSampleName() const;
    /** The file name without extension of the last synth preset, "Synth" before any. Message
        thread. */
    juce::String currentSynthName() const;

    /** The sounds installed in the piano engine, the sample layer and the synth's sample
        oscillator, or null. Message thread; valid until the next timer tick or install. */
    const sv::PianoSound* currentPiano() const noexcept { return pianoSound.get(); }
    const sv::nsmp::SampleSound* currentSample() const noexcept { return sampleSound.get(); }
    const sv::nsmp::SampleSound* currentSynthSample() const noexcept { return synthSampleSound.get(); }

    /** The loaded files, the preset choices and the status text, copied together. The
        editor and the export flows read these members only through it. Any thread.

        The members it copies (the paths, preset texts and synth choices) are written only by
        the message thread and only under `statusLock`: the message thread may read them
        directly, every other thread reads them here or under the lock. */
    struct SoundSnapshot
    {
        juce::String pianoPath, pianoPresetPath, pianoPresetName, pianoPresetPiano, pianoPresetNote;
        juce::String organPresetPath, organPresetName;
        juce::String samplePath, synthSamplePath;
        juce::File synthPresetFile;
        int synthLayersOn = 0;
        int synthLayer = 0;
        juce::String statusText;
    };
    SoundSnapshot snapshot() const;

    //==============================================================================
    // Sound hand-off (PluginProcessor.cpp). Message thread: each takes `engineLock` only for
    // the engine call and the pointer swap and destroys the sound it replaces after releasing
    // it.

    /** Installs `sound` (null: none) in the piano engine; every piano voice goes silent. */
    void installPianoSound(std::unique_ptr<sv::PianoSound> sound);
    /** Installs `sound` (null: none) in the sample layer; every sample voice is freed. */
    void installSampleSound(std::unique_ptr<sv::nsmp::SampleSound> sound);
    /** Gives `sound` (null: none) to the synth's sample oscillator. */
    void installSynthSample(std::unique_ptr<sv::nsmp::SampleSound> sound);

    //==============================================================================
    // Presets and opening any file (ProcessorPianoPresets.cpp, ProcessorSynthPresets.cpp,
    // ProcessorOrganPresets.cpp, ProcessorOpen.cpp). Message thread. Parameters change only
    // through their host-notifying setters. A preset whose piano or sample the library does not
    // list while a scan is still running is looked up once more when that scan has published
    // its lists.

    /** Applies a Nord piano preset (.ns4n): finds the library piano that best matches the piano
        its active layer names (layer A when on, else B), sets `touch`, `softRelease`,
        `stringRes`, `pianoVolume`, `transpose` and `pianoOn` from that layer, starts loading
        the piano and describes the preset. When the file cannot be read or parsed, names an
        unknown piano or no library piano matches, only `statusText` changes (with a change
        message). */
    void loadPianoPreset(const juce::File& file);
    /** Sets `pianoPresetPath`, `pianoPresetName`, `pianoPresetPiano` and `pianoPresetNote` from
        the preset; a file that cannot be read or parsed changes nothing. No status text, no
        change message. */
    void describePianoPreset(const juce::File& file);

    /** Applies one layer of a Nord synth preset (.ns4y) to the synth parameters: `layer` 0…2
        when that layer is on, else (−1 by convention) the preset's own choice (A, B, C: the
        first that is on). Records `synthLayersOn`, `synthLayer` and `synthPresetFile`, sets
        `synthVolume` and `synthOn`, and for a sample layer starts loading the library's sample
        of that name hash unless it is the synth sample already loaded; a sample the library
        lacks is named in `statusText`. Until that sample is installed, and for good when it is
        missing or fails to load, the synth has no sample (`synthSamplePath` empty): a preset
        never plays the sample of another. True when a layer was applied (also with its sample
        missing); false, with `statusText` set, when the file cannot be read or is no synth
        preset. Sends a change message either way. */
    bool loadSynthPreset(const juce::File& file, int layer);

    /** Applies the organ layer a Nord organ preset (.ns4o) chooses to the organ parameters
        (host notified), switches the organ on and remembers the file. On failure sets
        `statusText`, sends a change message and changes nothing else. True when applied.
        Message thread. */
    bool loadOrganPreset(const juce::File& file);

    /** Sends `file` to the loader of its kind by extension (any letter case): .ns4o organ
        preset, .ns4n piano preset, .ns4y synth preset (its own layer), .nsmp3/.nsmp4/.svm
        sample layer, .x7l/.x7u/.x8l/.x8u Yamaha library (its first playable performance, the
        FM section switched on), anything else the piano loader. Returns the panel index of the
        section that shows the result (0 piano, 1 organ, 2 samples, 3 synth, 4 FM; a failed
        organ, synth or Yamaha file gives 0, whose display shows `statusText`) and stores it in
        `pendingPanel`. */
    int loadAny(const juce::File& file);

    //==============================================================================
    // FM section: the Yamaha library and its performance (ProcessorYamaha.cpp).

    /** What the FM section plays, copied under `fmLock`. */
    struct FmChoice
    {
        std::shared_ptr<const sv::ysfc::Library> library; ///< null before the first successful open
        std::vector<int> playable; ///< indices of library's playable performances, ascending
        juce::String file;         ///< full path of the open library; empty before the first open
        int index = -1;            ///< the installed performance, -1 before the first open
    };

    /** Opens `file` as a Yamaha library (reusing the open one when the path is the same, in
        any letter case) and installs performance `index` when it is playable, else the first
        playable one. Reads, loads the waves and measures loudness on the caller's thread before
        it installs; the engines are locked only for the switch. On failure sets `statusText`
        and changes nothing else. True when a performance was installed. Message thread or the
        host's state thread; one call at a time per caller, several callers are safe. */
    bool openFm(const juce::File& file, int index);
    /** `openFm`, then the FM section switched on (host notified); on failure a change message
        so the editor shows the status text. Message thread. */
    void loadFmPerformance(const juce::File& file, int index);
    /** Indices of the library's playable performances, ascending. Any thread. */
    static std::vector<int> playableFm(const sv::ysfc::Library& library);
    /** Name of the installed performance, or "FM" when none. Any thread. */
    juce::String currentFmName() const;
    /** A copy of the open library, its playable list, its path and the installed index. Any
        thread. */
    FmChoice fmChoice() const;

    //==============================================================================
    // Engine settings from the parameters (EngineSettings.cpp).

    /** The organ setting the parameters make now. Any thread; reads parameter values only. */
    sv::organ::OrganParams organParamsFromState() const noexcept;
    /** The synth patch the parameters make now. Any thread; reads parameter values only. */
    sv::synth::SynthParams synthParamsFromState() const noexcept;

    //==============================================================================
    // Parameters, keyboard, library, notifications.

    /** The 93 parameters; tree type `SonvarexOrvel`. Every control binds to it by ID. */
    juce::AudioProcessorValueTreeState apvts;
    /** The on-screen keyboard: its notes play in the next block; the host's notes show on it.
        Message thread. */
    juce::MidiKeyboardState keyboardState;
    /** The sound library and its scan thread. */
    PianoLibrary library;
    /** Tells the editor that sounds, names or status changed; messages arrive on the message
        thread. */
    juce::ChangeBroadcaster changeBroadcaster;

    /** Guards the engines' sound and performance pointers. The message thread enters it; the
        audio thread only tries it. */
    juce::SpinLock engineLock;
    /** Sounding voices of every section after the last block; written by the audio thread. */
    std::atomic<int> activeVoices { 0 };

    //==============================================================================
    // Loading state, the loaded files and the status line (see `snapshot` for their threads).

    /** True from `loadPiano` until its loader has published its result. Any thread reads it. */
    std::atomic<bool> pianoLoading { false };
    /** 0…1 while a piano's strokes decode; the editor draws it. */
    std::atomic<float> pianoProgress { 0.0f };
    /** True from `loadSample` until its loader has published its result. */
    std::atomic<bool> sampleLoading { false };
    /** True from `loadSynthSample` until its loader has published its result. */
    std::atomic<bool> synthSampleLoading { false };

    /** Full path of the installed piano; saved with the state. Written under `statusLock` by
        the message thread; read there without it or elsewhere under it. */
    juce::String pianoPath;
    /** Full path of the installed sample sound; saved with the state. */
    juce::String samplePath;
    /** Full path of the installed synth sample; saved with the state. */
    juce::String synthSamplePath;

    /** The synth preset applied last (its name is `currentSynthName`). */
    juce::File synthPresetFile;
    /** The last synth preset's switched-on layers as a bit mask (bit 0 A, 1 B, 2 C) and the
        layer applied (0…2); both saved with the state. Written by `loadSynthPreset`. */
    int synthLayersOn = 0;
    int synthLayer = 0;

    // The piano preset texts, which `loadPiano` clears.
    juce::String pianoPresetPath; ///< full path of the last described piano preset
    juce::String pianoPresetName; ///< that preset's file name without extension
    // Set by `describePianoPreset` (ProcessorPianoPresets.cpp); the editor's info texts.
    juce::String pianoPresetPiano; ///< the piano its active layer names; may be empty
    /** " · capa B: <piano> (aún no)" when its layer B is on beside layer A and names a piano
        (only one layer plays), else empty. */
    juce::String pianoPresetNote;

    /** Full path of the last organ preset applied; saved with the state. */
    juce::String organPresetPath;
    /** That preset's file name without extension. */
    juce::String organPresetName;

    /** The one status line of the loaders: empty, or a failure message. Read and written under
        `statusLock`. */
    juce::String statusText;
    juce::CriticalSection statusLock;

    /** Section the editor should show (panel index 0 piano … 4 FM), −1 for none; the editor
        takes it. */
    std::atomic<int> pendingPanel { -1 };

    /** What the editor's arrows step from, per section (panel index 0 piano … 4 FM): the entry
        last chosen in the section's menu or by its arrows, loaded or not, and what the section
        held right after that choice. The arrows go on from the chosen entry while the section
        still holds that, so a file that fails to load never holds them in place. Message
        thread; not part of the saved state. */
    struct ChosenEntry
    {
        juce::String path;        ///< the chosen file; empty when nothing was chosen
        int performance = -1;     ///< FM: the chosen performance of `path`
        bool pianoPreset = false; ///< piano section: the choice was a piano preset
        juce::String heldAfter;   ///< the section's files right after the choice
    };
    std::array<ChosenEntry, 5> chosenEntries;

    /** Loudness-matching gain of the installed performance, applied while `fmNormalize` is on.
        Written by the Yamaha opening, read by the audio thread every block. */
    std::atomic<float> fmGain { 1.0f };

private:
    //==============================================================================
    // Engines and the sounds they play.

    sv::PianoEngine pianoEngine;
    std::unique_ptr<sv::PianoSound> pianoSound; ///< installed piano, null until the first
    sv::nsmp::SampleEngine sampleEngine;
    std::unique_ptr<sv::nsmp::SampleSound> sampleSound; ///< installed sample sound
    sv::synth::SynthEngine synthEngine;
    std::unique_ptr<sv::nsmp::SampleSound> synthSampleSound; ///< the synth oscillator's sample
    sv::fmx::FmxEngine fmEngine;
    sv::awm::AwmEngine awmEngine;
    sv::organ::OrganEngine organEngine;
    sv::organ::Rotary rotary;

    //==============================================================================
    // Loaders (ProcessorLoaders.cpp). Each loader thread stays joinable until the next load of
    // its kind, its hand-off or the destructor joins it.

    /** A finished load waiting for the timer's hand-off, with the path it was read from. The
        two travel together, so a sound is only ever installed under its own path. */
    template <typename Sound>
    struct PendingSound
    {
        std::unique_ptr<Sound> sound;
        juce::String path;
    };

    LoaderThread pianoLoader;
    PendingSound<sv::PianoSound> pendingPiano; ///< under statusLock
    bool pianoFailed = false; ///< under statusLock: the last piano load ended with a message
    /** The `stringRes` setting (0 or 1) for which the installed piano was last reloaded, −1 for
        none: a piano whose reload failed is not read again until the switch changes. */
    int pianoReloadedFor = -1;

    PendingSound<sv::nsmp::SampleSound> pendingSample; ///< under statusLock
    LoaderThread sampleLoader;

    PendingSound<sv::nsmp::SampleSound> pendingSynthSample; ///< under statusLock
    LoaderThread synthSampleLoader;

    /** Starts a sample or synth-sample load of `file` on `loader`. */
    void startSampleLoad(LoaderThread& loader, const juce::File& file, PendingSound<sv::nsmp::SampleSound>& pending,
                         std::atomic<bool>& loading);
    /** Destructor: cancels every load and joins every loader thread. */
    void stopLoaders();
    /** Ends a running load of the kind and drops a result not yet installed, so the sound that
        plays stays: the first step of each new load, and a restore naming the installed file.
        Message thread. */
    void dropPianoLoad();
    void dropSampleLoad();
    void dropSynthSampleLoad();
    void handOffSynthSample();
    void handOffSample();
    void handOffPiano();
    /** Reloads the installed piano when the `stringRes` switch and its decoded strokes differ. */
    void followStringRes();

    //==============================================================================
    // The open Yamaha library and its installed performance (ProcessorYamaha.cpp). `fmSamples`
    // changes only under `engineLock`; the rest only under `fmLock`, which any thread takes to
    // read them. The library is immutable once read and shared, so a reader's copy stays valid
    // while a newer library is opened.

    juce::CriticalSection fmLock;
    std::unique_ptr<sv::awm::SampleSet> fmSamples;        ///< waves of the performance; null when it has none
    std::shared_ptr<const sv::ysfc::Library> fmLibrary;   ///< null before the first successful open
    std::vector<int> fmPlayable;                          ///< playable performances of fmLibrary, ascending
    juce::String fmFile;                                  ///< full path of the open library
    int fmIndex = -1;                                     ///< installed performance in fmLibrary

    struct FmOpening;
    /** The slow part of `openFm`, with no lock held: reads `file` (unless it is the open
        library), chooses the performance, loads its waves and measures its loudness into
        `opening`. Empty on success, else the status reason after the file name. */
    juce::String prepareFm(const juce::File& file, int index, FmOpening& opening);
    /** Installs a prepared opening in the members and the engines in one step under both
        locks; false, with the FM section left silent and empty, when memory ran out. */
    bool installFm(const juce::String& path, FmOpening& opening);

    //==============================================================================
    // Presets (ProcessorPianoPresets.cpp, ProcessorSynthPresets.cpp).

    /** Starts loading the first library sample whose file name hashes to `sampleId` (unless it
        is the synth sample already loaded); false when the library lists none, or the first
        such entry is not an existing file. */
    bool startSynthSampleFromLibrary(uint32_t sampleId);
    /** Ends a running synth-sample load and takes the synth's sample away (the sample source
        goes silent, `synthSamplePath` empty). */
    void clearSynthSample();
    /** Sets the four piano preset texts from a parsed preset. */
    void describePianoPreset(const juce::File& file, const sv::npno::PianoPreset& preset);

    //==============================================================================
    // Look-ups waiting for the library's scan (ProcessorLibraryWait.cpp). Message thread.

    /** Listens to the library from construction on and, on each change message, repeats the
        look-ups that found nothing while the library had not listed every file yet: the one
        restored piano missing before the first completed scan, the one piano preset and the one
        synth sample missing while a scan was still running. Each is repeated once, and only
        while nothing chosen since (another piano, synth preset, synth layer or synth sample) has
        replaced it. */
    struct LibraryWait : juce::ChangeListener
    {
        explicit LibraryWait(OrvelProcessor& processor);
        ~LibraryWait() override;
        void changeListenerCallback(juce::ChangeBroadcaster*) override;

        OrvelProcessor& owner;
        /** File name (with extension) of a restored piano missing at its saved path before the
            first completed scan; empty when none waits. Under `statusLock`. */
        juce::String restoredPiano;
        juce::String pianoPathAtRestore;  ///< `pianoPath` when it began to wait; under `statusLock`
        juce::File pianoPreset;           ///< preset whose piano is awaited; juce::File() for none
        juce::String pianoPathThen;       ///< `pianoPath` when it began to wait
        juce::File synthPreset;           ///< preset whose sample is awaited; juce::File() for none
        int synthLayerThen = 0;           ///< `synthLayer` when it began to wait
        uint32_t sampleId = 0;            ///< the awaited sample's name hash
        juce::String synthSamplePathThen; ///< `synthSamplePath` when it began to wait
        juce::String missingSampleText;   ///< the status text that named the missing sample
    };
    /** Declared after `library`, which it listens to from construction to destruction. */
    LibraryWait libraryWait { *this };

    /** True when the library's lists may not hold every file yet: a scan runs, none has
        completed, or one completed after `scansBefore` was read. */
    bool libraryMayStillList(int scansBefore) const;
    void waitForLibraryPiano(const juce::File& preset);
    void waitForLibrarySample(uint32_t sampleId, const juce::String& missingText);
    /** The library published new lists: repeats the waiting look-ups, in the order below. */
    void retryWaitingLookups();
    void retryRestoredPiano();
    void retryPianoPreset();
    void retrySynthSample();

    //==============================================================================
    // Restore (ProcessorState.cpp).

    /** The part of a restore that the message thread carries out: the checked paths and the
        synth choices. */
    struct Restore
    {
        juce::String piano, pianoPreset, organPreset, sample, synthSample;
        juce::String synthPreset; ///< full path, or empty
        int synthLayer = 0, synthLayersOn = 0;
    };
    /** A restore made off the message thread, waiting for the next tick; under `statusLock`. */
    std::optional<Restore> pendingRestore;
    /** Whether the last `setStateInformation` refused its block. */
    std::atomic<bool> lastStateRefused { false };
    /** Takes the saved files and synth choices off a state's tree, each checked. */
    static Restore takeRestore(juce::ValueTree& tree);
    /** Applies `restore` at once on the message thread; elsewhere leaves it for the next tick,
        replacing one that waits. */
    void handOverRestore(Restore restore);
    /** Message thread: records the restored choices and starts the loads that differ from what
        is installed. */
    void applyRestore(const Restore& restore);
    /** Loads the first piano of the library named `fileName` (ignoring case); without one, and
        once the library has completed a scan, puts the "not found" text into `statusText`;
        before that, leaves the name waiting for the first scan (`LibraryWait`). */
    void findMovedPiano(const juce::String& fileName);

    //==============================================================================
    // Timer (PluginProcessor.cpp).

    /** Calls `timerCallback` 30 times a second on the message thread while the processor lives.
        It belongs to the processor until the destructor detaches it; when that happens on
        another thread, the ticker is deleted later on the message thread, so no tick can ever
        reach a processor that is gone. */
    struct Ticker;
    Ticker* ticker = nullptr;
    /** Tickers alive in this process, detached ones included. */
    static int tickersAlive() noexcept;

    //==============================================================================
    // Scratch buffers, swapped in whole by prepareToPlay under engineLock.

    /** Every per-layer buffer of one preparation, each `capacity` floats, zero-filled. */
    struct Scratch
    {
        int capacity = 0; ///< samples each buffer holds; 0 before the first prepareToPlay
        std::unique_ptr<float[]> sampleL, sampleR, synthL, synthR, fmL, fmR, organ, rotaryL, rotaryR;
        std::unique_ptr<float[]> spareL, spareR; ///< output channels the host's buffer lacks
    };
    Scratch scratch;

    //==============================================================================
    // Global chain (audio thread, or the message thread under engineLock).

    double currentSampleRate = 48000.0; ///< rate of the last prepareToPlay (48000 before)
    sv::ToneShelves shelves;
    sv::QuietReverb reverbUnit;
    sv::QuietLimiter limiter;
    /** Off only in tests and benchmarks that compare against the chain computed in full:
        every stage on every sample, neutral or at rest. */
    bool skipQuietChain = true;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> outputGain { 0.0f };

    //==============================================================================
    // Parameter values, looked up once at construction and read once per block
    // (EngineSettings.cpp).

    /** The raw values of every parameter the engines and effects use. */
    struct ParameterValues
    {
        std::atomic<float>*volume, *tune, *transpose, *touch, *dynamics, *release, *softRelease,
            *bass, *treble, *reverb, *room, *stringRes, *releaseNoise, *pianoOn, *organOn,
            *organVolume, *organModel, *organVib, *organVibType, *percOn, *perc3rd, *percFast,
            *percSoft, *organClick, *organSustain, *organPedal, *organOctave, *rotaryOn,
            *rotaryFast, *rotaryDrive, *pianoVolume, *samplesOn, *samplesVolume, *samplesAttack,
            *samplesRelease, *samplesVelocity, *samplesOctave, *synthOn, *synthVolume, *fmOn,
            *fmVolume, *fmNormalize, *fmBright, *fmAttack, *fmRelease;
        std::array<std::atomic<float>*, 9> drawbars;
        std::array<std::atomic<float>*, 39> synth; ///< in the order of the synth patch's fields
    };
    ParameterValues values {};
    /** The `rotaryFast` parameter; the timer sets it to the speed the wheel chose. */
    juce::RangedAudioParameter* rotaryFastParameter = nullptr;
    /** The rotary speed the wheel last chose (0 slow, 1 fast) while the host has not been told
        of it yet, −1 for none: written by the audio thread; the timer sets `rotaryFast` to it
        and only then puts back −1 (the audio thread never notifies the host: with an editor
        open that posts messages). */
    std::atomic<int> wheelRotaryRequest { -1 };
    /** Audio thread: the speed the wheel set, which the rotary plays at once and keeps until
        the timer has handed it to `rotaryFast`; −1 for none. */
    int wheelRotarySpeed = -1;

    /** The section switches as read at the start of a block. */
    struct LayerSwitches
    {
        bool piano = false, organ = false, samples = false, synth = false, fm = false;
    };
    LayerSwitches switches; ///< audio thread

    /** Layers known to be silent: at the end of the last block the engine had no voice (and,
        where it keeps them, no tail), and no MIDI has reached the engines since. Rendering only
        ends voices; a message (a note, or a release that brings back a held key in the synth's
        mono mode) may start one, so every message clears these. They let the idle layers of a
        block be passed over without counting their voices. Under engineLock. */
    struct SilentLayers
    {
        bool piano = false, samples = false, synth = false, fm = false, awm = false;
    };
    SilentLayers silent;
    /** A message is about to reach the engines: no layer is known to be silent any more. */
    void forgetSilentLayers() noexcept { silent = {}; }

    /** The raw synth parameter values (and `tune`) the synth patch was last made from; the
        patch is made again only when one of them changed. Audio thread. */
    std::array<float, 40> synthRawSeen {};
    bool synthRawKnown = false;
    /** The same for the organ setting. */
    std::array<float, 21> organRawSeen {};
    bool organRawKnown = false;
    /** The same for the release noise, the reverb and the output volume. */
    struct BlockRaw
    {
        float releaseNoise = 0.0f, reverb = 0.0f, room = 0.0f, volume = 0.0f;
    };
    BlockRaw blockRawSeen;
    bool blockRawKnown = false;
    /** Take the raw values of the synth (or organ) parameters and tell whether any changed since
        the last call (always true on the first). */
    bool synthRawChanged() noexcept;
    bool organRawChanged() noexcept;

    void makeParameterValues();
    /** Reads the parameters and writes them into the engines and effects (start of a block):
        all of them when one has changed since the last block, else only what does not come
        from a parameter alone (the rotary speed the wheel chose, the FM section's level). */
    void applyBlockSettings() noexcept;
    /** The settings made from parameter values alone. */
    void applyParameterSettings() noexcept;

    /** Hears every parameter change (after the value is stored) and counts it. */
    struct ParameterWatch : juce::AudioProcessorValueTreeState::Listener
    {
        void parameterChanged(const juce::String&, float) override
        {
            changes.fetch_add(1, std::memory_order_release);
        }
        std::atomic<uint32_t> changes { 0 };
    };
    ParameterWatch parameterWatch;
    uint32_t parameterChangesSeen = 0; ///< audio thread: the count the settings were made at
    bool parametersKnown = false;      ///< audio thread: false until the settings are made

    //==============================================================================
    // Audio-thread internals (PluginProcessor.cpp).

    /** Remakes the shelf coefficients, in place, when `bass` or `treble` changed. */
    void updateFilters() noexcept;
    /** Adds `n` samples of every layer into `left` and `right`; n ≤ scratch capacity. */
    void renderEngine(float* left, float* right, int n) noexcept;
    /** Shelves, reverb, output volume and limiter over `n` samples of both channels. */
    void applyGlobalChain(float* left, float* right, int n) noexcept;
    /** Counts the voices of every layer and notes which layers are silent. */
    int countActiveVoices() noexcept;

    //==============================================================================
    // MIDI (ProcessorMidi.cpp): audio thread, or the message thread under engineLock.

    // Organ key bookkeeping.
    bool organWasOn = false;   ///< the organ switch as seen in the previous block
    bool organPedalDown = false; ///< sustain pedal as the organ sees it
    std::array<bool, 128> organKeyDown {};   ///< organ notes whose key is down
    std::array<bool, 128> organPedalHeld {}; ///< organ notes released while the pedal held them

    /** One channel message of at most three bytes. */
    struct ShortMessage
    {
        uint8_t status = 0, data1 = 0, data2 = 0;
    };

    /** Messages of blocks that could not have `engineLock` (audio thread only); applied at the
        start of the next block that has it. When it is full, key releases and pedal lifts are
        still kept as flags, so no note sticks. */
    struct HeldBackMidi
    {
        static constexpr int kCapacity = 1024;
        std::array<ShortMessage, kCapacity> messages {};
        int count = 0;
        bool overflowed = false;
        std::array<bool, 128> keyUp {};
        bool pedalUp = false;
    };
    HeldBackMidi heldBack;

    /** A lock-free single-producer, single-consumer queue of short messages. */
    struct MessageFifo
    {
        static constexpr int kCapacity = 512;
        juce::AbstractFifo fifo { kCapacity };
        std::array<ShortMessage, kCapacity> messages {};
        bool push(ShortMessage m) noexcept;
        bool pop(ShortMessage& m) noexcept;
    };

    /** Carries the on-screen keyboard's notes to the audio thread without a lock. */
    struct KeyboardBridge : juce::MidiKeyboardState::Listener
    {
        void handleNoteOn(juce::MidiKeyboardState*, int channel, int key, float velocity) override;
        void handleNoteOff(juce::MidiKeyboardState*, int channel, int key, float velocity) override;
        MessageFifo toAudio;      ///< message thread → audio thread
        /** Keys whose release found `toAudio` full (message thread sets, audio thread takes):
            they are released after the queued notes, so no note sticks. A later note-on of
            such a key sends the release first. */
        std::array<std::atomic<bool>, 128> releaseLost {};
        std::atomic<bool> anyReleaseLost { false }; ///< set after any `releaseLost` entry
        MessageFifo toKeyboard;   ///< audio thread → message thread: the host's notes
        bool showingHostNotes = false; ///< message thread: the notes come from the host
    };
    KeyboardBridge keyboardBridge;

    /** Applies one MIDI message. */
    void handleMidi(const uint8_t* data, int size) noexcept;
    void handleNoteOn(int key, int velocity) noexcept;
    void handleNoteOff(int key) noexcept;
    void handlePedal(bool down) noexcept;
    void handleModulation(int value) noexcept;
    void handleAllNotesOff(bool force) noexcept;
    void organKeyRelease(int key) noexcept;
    void resetOrgan() noexcept;
    /** Keeps the MIDI of a block that cannot be played for the next one. */
    void holdBack(const juce::MidiBuffer& midi) noexcept;
    void holdBack(ShortMessage m) noexcept;
    /** Applies what earlier blocks held back and the on-screen keyboard's notes. */
    void applyWaitingMidi() noexcept;

    friend struct ProcessorProbe; // tests and benchmarks look inside

    // The editor's delayed actions hold weak references: a destroyed instance is never touched.
    JUCE_DECLARE_WEAK_REFERENCEABLE(OrvelProcessor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OrvelProcessor)
};
