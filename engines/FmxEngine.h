#pragma once

#include "engines/FmxTables.h"
#include "formats/ysfc/YamahaLibrary.h"

#include <array>
#include <cstdint>

namespace sv::fmx
{
/** Plays the FM parts of one Yamaha performance: up to 8 parts, 32 voices of eight operators
    each, connected by one of the 88 rows of kAlgorithms. Each operator is a sine or spectral
    form oscillator with a four-segment envelope (with hold), level, velocity and time scaling
    by note and a pitch envelope; each part has an LFO for pitch and amplitude.

    Slow work (LFO, pitch, envelopes) runs once per 64-sample control block on one grid per
    engine, independent of the caller's block size, so any split of a passage into render calls
    gives the same output. The engine copies what it needs of a performance and never points
    into it. noteOn, noteOff, render, setSustain and allNotesOff never allocate, lock or throw.

    Threads: the owner's audio thread calls the note, controller and render functions; prepare
    and setPerformance run on another thread only while the owner guarantees no render runs
    (the processor holds its engine lock). Per-block settings are plain public members. */
class FmxEngine
{
public:
    /** A copy of a performance's FM part with the form table of each operator. */
    struct Part : sv::ysfc::FmPart
    {
        std::array<const float*, 8> forms {}; ///< per operator; nullptr plays the sine
    };

    /** The state of one operator of a voice. */
    struct Operator
    {
        uint32_t phase = 0;     ///< one cycle = 2^32
        uint32_t phaseInc = 0;  ///< per sample
        float amp = 0.0f;       ///< current amplitude
        float ampStep = 0.0f;   ///< added per sample, reaching the control block's target
        float out = 0.0f;       ///< last output
        float prevOut = 0.0f;   ///< the output before it
        int64_t level = 0;      ///< envelope level: 65536 per output-level unit; 2^24 doubles the amplitude
        int64_t target = 0;     ///< level the current segment heads for
        int64_t envInc = 0;     ///< level change per control block
        int stage = 0;          ///< 0 attack, 1 decay 1, 2 decay 2, 3 sustain / release, 4 done
        bool rising = false;
        bool keyDown = false;
        std::array<double, 4> coef {}; ///< per-segment increments at 44.1 kHz control rate
        std::array<int, 4> levels {};  ///< level1..level4
        int outLevel = 0;       ///< output level after level, velocity scaling (32 per step)
        int holdBlocks = 0;     ///< control blocks left before the attack
        double rateRatio = 0.0; ///< the engine's rateRatio at note-on
        double pegTime = 0.0;   ///< seconds the pitch envelope has run

        // Fixed for the note, worked out at note-on so that the control step only combines them.
        bool pegMoves = false;        ///< the pitch envelope leaves the pitch at all
        double pegAttackSeconds = 0.0;
        double pegDecaySeconds = 0.0;
        double pegInitSemitones = 0.0;
        double pegTopSemitones = 0.0;
        double pitchHz = 440.0;       ///< ratio mode 440; fixed mode the operator's base frequency
        double pitchOctaves = 0.0;    ///< ratio mode the detune; fixed mode the note's share
        double ratio = 1.0;           ///< ratio mode the frequency ratio; fixed mode 1
        double incrementOctaves = 0.0; ///< the exponent phaseInc was made from (NaN: none since note-on)
        int64_t ampLevel = -1;        ///< the envelope level envelopeAmp was worked out for
        double envelopeAmp = 0.0;     ///< amplitude of the envelope level ampLevel
    };

    /** One voice: one note of one part. */
    struct Voice
    {
        bool active = false;
        bool released = false;
        bool sustained = false; ///< key up while the pedal holds it
        int key = 0;
        int velocity = 0;
        int part = 0;           ///< index into parts
        double noteShift = 0.0; ///< semitones, the part's
        std::array<Operator, 8> ops {};
        uint32_t lfoPhase = 0;  ///< one cycle = 2^32
        double elapsed = 0.0;   ///< seconds since note-on, per control block
        double sampleHold = 0.0;
        uint64_t serial = 0;    ///< start order
        float panLeft = 0.7f;
        float panRight = 0.7f;
        float volumeGain = 1.0f;
        /** A voice taken over by a new note plays on among the tails, its output falling by
            `tailStep` every sample from `tailGain` to silence. */
        float tailGain = 0.0f;
        float tailStep = 0.0f;
    };

    static constexpr int kMaxParts = 8;
    static constexpr int kVoices = 32;
    static constexpr int kControlBlock = 64; ///< samples per control step

    /** No parts, silent voices, 48 kHz. Builds the sine table if needed. Any thread. */
    FmxEngine();

    /** Builds the shared sine table once. Any thread. */
    static void buildTables();

    /** Builds every form table the performance's FM parts use (all parts, not only the first
        8), so that setPerformance later finds them cached. Message or worker thread; takes the
        form cache's mutex. */
    static void prepareTables(const sv::ysfc::Performance& performance);

    /** Sets the sample rate (48000 when <= 0), silences every voice, lifts the pedal and
        clears the held notes; parts stay. Message thread, no render running. */
    void prepare(double newSampleRate);

    /** Silences every voice and installs the first 8 FM parts of the performance (none when
        nullptr). Keeps no pointer to it. Message thread, no render running; call prepareTables
        first so that no form is computed here. */
    void setPerformance(const sv::ysfc::Performance* performance);

    /** Starts one voice per eligible part. Velocity below 1 releases the note; keys outside
        0..127 and notes without installed parts are ignored. Audio thread. */
    void noteOn(int key, int velocity) noexcept;

    /** Releases the note's voices, or marks them sustained while the pedal is down. Audio
        thread. */
    void noteOff(int key) noexcept;

    /** Adds numSamples of output into both buffers. Audio thread. */
    void render(float* left, float* right, int numSamples) noexcept;

    /** One control step of a voice: LFO, pitch, envelopes and amplitude targets. Called by
        noteOn and render; audio thread. */
    void controlUpdate(Voice& v) noexcept;

    /** Lifts the pedal and clears the held notes; force silences every voice at once, else
        every voice is released. Audio thread (controllers 120 and 123). */
    void allNotesOff(bool force) noexcept;

    /** Sustain pedal; lifting it releases the sustained voices whose keys are up. Audio
        thread. */
    void setSustain(bool down) noexcept;

    /** Number of active voices. Any thread that may read the voices. */
    int activeVoices() const noexcept;

    /** Whether any voice or tail sounds; while none does, render adds nothing to its buffers.
        Any thread that may read the voices. */
    bool isSounding() const noexcept;

    std::array<Part, kMaxParts> parts {};
    int partCount = 0;                 ///< parts in use, 0..8
    std::array<Voice, kVoices> voices {};
    /** Voices taken over by new notes (a struck-again note, a stolen voice), fading out over
        3 ms instead of being cut; not counted among the voices. */
    static constexpr int kTails = 8;
    std::array<Voice, kTails> tails {};
    std::array<bool, 128> held {};     ///< per note, whether its key is down

    float bright = 0.0f;   ///< -1..1: modulator levels +-24; written each block
    float attack = 0.0f;   ///< -1..1: attack times +-30; written each block
    float release = 0.0f;  ///< -1..1: release times +-30; written each block
    double sampleRate = 48000.0;
    double rateRatio = 44100.0 / 48000.0; ///< 44100 / sampleRate
    float tune = 0.0f;      ///< cents; written each block
    float pitchBend = 0.0f; ///< -1..1; written when the controller arrives
    float modWheel = 0.0f;  ///< 0..1; written when the controller arrives
    float gain = 1.0f;      ///< output gain (loudness matching); written each block
    bool sustain = false;   ///< pedal down
    int blockPos = 0;       ///< position 0..63 in the current control block
    uint32_t lfoFreeRun = 0; ///< start phase of LFOs without note sync
    uint64_t serial = 0;    ///< voices started
    uint32_t random = 22222; ///< sample-and-hold generator state

private:
    /** Voices rendered side by side: their feedback operators, each a chain of samples that
        wait for each other, run interleaved so the chains overlap. */
    static constexpr int kGroup = 8;

    /** One voice's signals over one control block. */
    struct Scratch
    {
        float amps[8][kControlBlock]; ///< amplitude operator j plays sample i with
        float outs[8][kControlBlock]; ///< operator outputs
        float mods[8][kControlBlock]; ///< summed modulation of operators with several sources
        /** Bit j: operator j plays at amplitude zero through the block, so its outputs are
            zeros (a table value times zero), written without reading its table, and it adds
            nothing where it modulates or sounds. */
        unsigned silent = 0;
    };

    void startOperator(Voice& v, const Part& p, int n) noexcept;
    void prepareLfos() noexcept;
    void releaseVoice(Voice& v) noexcept;
    bool keepsSounding(const Voice& v) const noexcept;
    /** At a control block's start: the free-running LFO, then every voice's control step or its
        end, then the tails'. */
    void startControlBlock() noexcept;
    /** The voice's LFO value for this control block (-1..1), or 0 unless `valueUsed`; advances
        its phase. */
    double stepLfo(Voice& v, const Part& p, bool valueUsed) noexcept;
    /** Renders up to kGroup voices (tails among them) over at most one control block and mixes
        them in, in the order given. */
    void renderGroup(Voice* const* group, int count, float* left, float* right, int numSamples) noexcept;
    /** Renders a voice that playsUnmodulated (no tail; `silent`: its silentOperators) over at
        most one control block and mixes it in, all its operators eight samples at a time; `x`
        takes its outputs. */
    void renderWhole(Voice& v, unsigned silent, Scratch& x, float* left, float* right, int numSamples) noexcept;
    /** Bit j: operator j of the voice plays at amplitude zero through the control block. */
    static unsigned silentOperators(const Voice& v) noexcept;
    /** Whether no sounding operator of the voice (`silent`: its silentOperators) is modulated
        by another sounding one, nor fed back. */
    bool playsUnmodulated(const Voice& v, unsigned silent) const noexcept;
    bool isTail(const Voice& v) const noexcept;
    /** Each operator's amplitude per sample into the scratch of its place in `group`, and which
        operators are silent; advances `amp`. */
    void rampAmplitudes(Voice* const* group, int count, int numSamples) noexcept;
    /** Operators from..to-1 (none fed back into) over all samples. */
    void runOperators(Voice& v, Scratch& x, int from, int to, int numSamples) noexcept;
    /** The modulation operator n of a voice of the algorithm `row` plays with: its sources'
        outputs summed in index order, silent sources left out (each adds a zero). */
    static const float* modulationOf(const std::array<uint8_t, 11>& row, Scratch& x, int n, int numSamples) noexcept;
    /** The whole voice sample by sample, for rows fed back from a later operator. */
    void runInIndexOrder(Voice& v, Scratch& x, int numSamples) noexcept;
    /** Sums the carriers into both buffers with the voice's gains; a tail also fades. */
    void mixVoice(Voice& v, const Scratch& x, float* left, float* right, int numSamples) noexcept;

    /** A part's LFO timing at the current sample rate, set by prepare and setPerformance. */
    struct LfoTiming
    {
        uint32_t inc = 0;           ///< phase step per control block
        double delay = 0.0;         ///< seconds before the LFO fades in
        double fadeSeconds = 0.01;  ///< the fade-in's length
    };
    std::array<LfoTiming, kMaxParts> lfoTimings {};
    std::array<Scratch, kGroup> scratch {};
};
} // namespace sv::fmx
