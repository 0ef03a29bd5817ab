#pragma once

#include "formats/synth/SynthParams.h"
#include "formats/nsmp/SampleSound.h"

#include <array>
#include <cstdint>
#include <limits>

namespace sv::synth
{
// The synth's curves from the 0…127 settings. Any thread; the parameter texts use the same ones.

/** Attack time in seconds: 0.0005 × (v / 40.2 + 1)^8, v limited to 0…127. */
double attackSeconds(double value) noexcept;
/** Decay time in seconds (40 dB fall): 0.003 × (v / 54.1 + 1)^7.958; infinite at 127. */
double decaySeconds(double value) noexcept;
/** Release time in seconds (40 dB fall): like the decay, but 127 stays finite (45 s). */
double releaseSeconds(double value) noexcept;
/** LFO rate in Hz: 0.02846 × 2^(v / 8.966), v limited to 0…127. */
double lfoRateHz(double value) noexcept;
/** Glide time constant in seconds: 0.75 × (v / 127)^2; 0 = no glide. */
double glideSeconds(double value) noexcept;
/** Filter frequency in semitones above 277.1826 Hz for the 0…127 cutoff setting. */
double cutoffSemitones(double value) noexcept;
/** Filter frequency in Hz for the 0…127 cutoff setting, before key tracking and envelopes. */
double cutoffHz(double value) noexcept;
/** LFO pitch depth in semitones for the 0…127 LFO amount. */
double depthCurveSemitones(double amount) noexcept;

/** The synth layer: 24 voices, each an oscillator (analog, FM-H, FM-I, Wave or a sample player)
    with up to four detuned unison copies, a filter of six types and three envelopes, plus one
    free-running LFO for the whole engine, per-voice vibrato, glide and mono/legato play with a
    note stack. Adds its output into a left and a right buffer.

    Not thread-safe by itself: everything runs on the owner's thread (the audio thread, or a
    thread holding the processor's engine lock; a self-sampler's private instance on its own
    thread). noteOn, noteOff, setSustain, allNotesOff, releaseVoice, setSample and render never
    allocate, lock or throw. */
class SynthEngine
{
public:
    static constexpr int kVoiceCount = 24;
    static constexpr int kChunkSamples = 16; ///< control rate: pitch, cutoff, gain per chunk

    /** One envelope: level 0…1, linear attack, exponential decay and release. */
    struct Envelope
    {
        uint8_t state = 0;        ///< 0 idle, 1 attack, 2 decay, 3 release
        double level = 0.0;
        double attackStep = 0.0;  ///< added per sample
        double decayFactor = 0.0; ///< per-sample factor; 1 holds the level
        double releaseFactor = 0.0;
    };

    /** One voice. Read by the processor (active) and by tests; written only by the engine. */
    struct Voice
    {
        bool active = false;
        bool released = false;
        bool sustained = false;   ///< key is up but the pedal holds the voice
        int key = 0;
        int velocity = 100;
        double pitch = 60.0;      ///< current pitch in key numbers, moved by glide
        double target = 60.0;     ///< the key as a number
        double phases[8] {};      ///< oscillator phases 0…1
        double subPhases[8] {};   ///< sub oscillator, sync slave or FM modulator phases
        double pink[3] {};        ///< pink noise filter
        double red = 0.0;         ///< red noise filter
        double samplePosition = 0.0; ///< frames into the sample stroke
        const nsmp::SampleSound::Stroke* sampleStroke = nullptr; ///< null: no sample playing
        int sampleRoot = 60;      ///< root key of the sample zone
        Envelope ampEnv;
        Envelope filterEnv;
        Envelope oscEnv;
        double filterMemory[16] {}; ///< per channel: two state-variable stages, four ladder stages
        double time = 0.0;        ///< seconds since the voice was last started
        uint32_t random = 1;      ///< white-noise xorshift state, never 0
        uint64_t stamp = 0;       ///< start order, for stealing
        /** A voice taken over by another note plays on among the tails, its output falling
            by `tailStep` every sample from `tailGain` to silence. */
        float tailGain = 0.0f;
        float tailStep = 0.0f;
        /** Level from the velocity and its sensitivity, kept while both stay the same. */
        double velocityLevel = 1.0;
        int levelVelocity = -1;    ///< velocity velocityLevel was made for; −1: none yet
        int levelSensitivity = -1; ///< sensitivity velocityLevel was made for
        /** Oscillator frequency in Hz, its phase increment per sample, and the semitones from
            440 Hz and the rate they were made for (NaN: none). */
        double frequency = 440.0;
        double baseIncrement = 0.0;
        double frequencySemitones = std::numeric_limits<double>::quiet_NaN();
        double frequencyRate = 0.0;
        /** Filter gain tan(π fc / rate) and the cutoff and rate it was made for (NaN: none). */
        double cutoffGain = 0.0;
        double cutoffSemitones = std::numeric_limits<double>::quiet_NaN();
        double cutoffRate = 0.0;
        /** What the current control chunk plays with, made at its start (or where the voice
            started inside it) and kept across render calls. */
        double increments[4] {};   ///< per unison copy: phase increment, at most 0.49
        double control = 0.0;      ///< shape control 0…1
        double sampleStep = 0.0;   ///< frames of the sample stroke per output sample
        double chunkGain = 0.0;    ///< output gain before the amplitude envelope
        bool chunkReady = false;   ///< false: started since the chunk began, nothing made yet
        /** a1, a2, a3 of the filter's √2-damped and main state-variable stages, and the gain and
            damping they were made for (NaN: none). */
        double stageCoefficients[6] {};
        double stageGain = std::numeric_limits<double>::quiet_NaN();
        double stageDamping = std::numeric_limits<double>::quiet_NaN();
    };

    SynthEngine() = default;

    /** The patch. Written by the owner before each block (the processor every block); values
        out of range are clamped when used. */
    SynthParams params;
    /** The sound of the "Sample" source; not owned, null plays silence. Change it only through
        setSample. */
    const nsmp::SampleSound* sample = nullptr;
    /** Output rate in Hz; set by prepare. */
    double sampleRate = 48000.0;
    /** Sustain pedal state; change it through setSustain. */
    bool sustain = false;
    /** Modulation wheel 0…1 (controller 1 / 127); written by the owner. */
    float modWheel = 0.0f;
    /** Channel or key pressure 0…1; written by the owner. */
    float aftertouch = 0.0f;
    /** Keys that are down. */
    std::array<bool, 128> held {};
    std::array<Voice, kVoiceCount> voices {};
    /** Voices taken over by other notes, fading out over 3 ms instead of being cut; not
        counted among the voices. */
    static constexpr int kTails = 8;
    std::array<Voice, kTails> tails {};
    /** Mono mode: keys held, oldest first. */
    std::array<int, 128> noteStack {};
    int noteCount = 0;
    double lfoPhase = 0.0;       ///< 0…1
    double lfoHold = 0.0;        ///< sample-and-hold value −1…1
    uint32_t lfoRandom = 12345;  ///< xorshift state of the sample-and-hold
    uint64_t serial = 0;         ///< stamps started voices and seeds their noise
    /** Samples played of the current control chunk (0…15). The chunk grid runs on across render
        calls, so any split of a passage into blocks plays the same samples. */
    int chunkPosition = 0;
    double chunkLfo = 0.0;       ///< LFO value of the current chunk

    /** Owner's thread, audio stopped: stores the rate (48000 when not positive and finite),
        releases the pedal and every key, and silences every voice. */
    void prepare(double newSampleRate) noexcept;

    /** Owner's thread (the processor under its engine lock): silences at once the voices that
        play a sample stroke, then points the sample source at `newSample` (null allowed). */
    void setSample(const nsmp::SampleSound* newSample) noexcept;

    /** Owner's thread: starts a note. Keys outside 0…127 and velocities ≤ 0 are ignored;
        velocities above 127 count as 127. */
    void noteOn(int key, int velocity) noexcept;

    /** Owner's thread: ends a note (the pedal may hold it). Keys outside 0…127 are ignored. */
    void noteOff(int key) noexcept;

    /** Owner's thread: pedal down holds released keys; pedal up releases the voices it held
        whose keys are up. */
    void setSustain(bool down) noexcept;

    /** Owner's thread: clears the pedal, the held keys and the note stack; with `force` every
        voice stops at once (controller 120), otherwise every voice is released (controller 123). */
    void allNotesOff(bool force) noexcept;

    /** Owner's thread: starts the release of one voice of `voices` if it is active and not yet
        released. */
    void releaseVoice(Voice& voice) noexcept;

    /** Owner's thread: adds n samples of every active voice into left and right. The output
        does not depend on how a passage is split into calls. */
    void render(float* left, float* right, int n) noexcept;

    /** Five to eight voices filter their saws in one vector of eight lanes where the CPU has
        AVX-512, else in two of four (nine to sixteen in two of eight, else three or four of
        four); all give the same samples. limitLanes(4) keeps to the vectors of four on any CPU,
        which lets tests check both on one machine. Owner's thread. */
    void limitLanes(int widest) noexcept { eightLanes = widest >= 8; }

    /** Any time on the owner's thread: the number of voices whose active flag is set. */
    int activeVoiceCount() const noexcept;

    /** Owner's thread: whether any voice or tail sounds. While none does, render adds nothing
        to its buffers (it only moves the LFO and the control grid on). */
    bool isSounding() const noexcept;

private:
    struct Block;
    struct OscInput;
    /** One voice's oscillator output for a stretch of a chunk, then filtered in place. */
    struct VoiceBuffers
    {
        double left[kChunkSamples];
        double right[kChunkSamples];
        bool shared;   ///< both channels carry one signal
        bool mirrored; ///< filtered as one: `right` is stale, the right channel is `left`
    };

    Voice& allocate() noexcept;
    /** Calls f on every voice, then every tail, of those that sounded when the render began
        and still do: none starts inside a render, so these are all that sound. */
    template <typename F>
    void forEachRendered(F&& f) noexcept
    {
        for (int i = 0; i < renderedCount; ++i)
            if (rendered[static_cast<size_t>(i)]->active)
                f(*rendered[static_cast<size_t>(i)]);
    }
    void startVoice(Voice& voice, int key, int velocity, bool retrigger, const SynthParams& p) noexcept;
    void makeBlock(Block& block) const noexcept;
    /** `controlMade`: an earlier chunk of the same render call made the voices' control values. */
    void startChunk(const Block& block, bool controlMade) noexcept;
    void moveLfo(const Block& block) noexcept;
    void controlStep(Voice& voice, const Block& block, double lfo, double glideFactor, int length) noexcept;
    void renderStretch(const Block& block, float* left, float* right, int length) noexcept;
    bool oscillate(Voice& voice, const Block& block, double* bufLeft, double* bufRight, int length) noexcept;
    void sawVoices(const Block& block, int count, int length) noexcept;
    /** Answers how many voices, from the first, still need their side envelopes stepped. */
    int sawFiltered(const Block& block, int count, int length) noexcept;
    /** True when it also stepped the group's filter and oscillator envelopes. */
    template <int Halves>
    bool sawFilteredGroup(const Block& block, int first, int count, int length) noexcept;
    void advanceSideEnvelopes(int count, int length) noexcept;
    void filterVoices(const Block& block, int count, int length) noexcept;
    void renderLoneSaw(const Block& block, Voice& voice, const double* ampLevels, double heldGain, float* left,
                       float* right, int length, int chunks) noexcept;
    int renderLoneChunks(const Block& block, float* left, float* right, int chunks, bool firstStarted) noexcept;
    static bool loneSawPatch(const Block& block) noexcept;
    bool loneSawReady() const noexcept;
    static void applyAmplitude(Voice& voice, const VoiceBuffers& buffers, float* left, float* right,
                               int length) noexcept;
    static void endChunk(Voice& voice, const Block& block) noexcept;
    template <int Source, int Category, int Wave>
    double oscillator(Voice& voice, int copy, const Block& block, const OscInput& in, double* right) noexcept;
    template <int Source, int Category, int Wave>
    void oscillatorChunk(Voice& voice, const Block& block, const OscInput& in, bool stereo, double* __restrict bufLeft,
                         double* __restrict bufRight, int length) noexcept;
    double sampleOscillator(Voice& voice, double step, double* right) noexcept;

    /** The voices (the first renderedVoices) and tails that sounded when the current render
        began, in order. */
    std::array<Voice*, kVoiceCount + kTails> rendered {};
    int renderedCount = 0;
    int renderedVoices = 0;
    /** Scratch of renderStretch: the voices and tails playing, and their buffers. */
    std::array<Voice*, kVoiceCount + kTails> playing {};
    std::array<VoiceBuffers, kVoiceCount + kTails> buffers {};
    /** Scratch of renderStretch: the voices' amplitude levels over the stretch. */
    double ampLevels[kVoiceCount][kChunkSamples] {};
    bool eightLanes = true; ///< see limitLanes
};
} // namespace sv::synth
