#pragma once

#include <cstdint>
#include <limits>

namespace sv
{
struct PianoSound;
struct StrokeAudio;

/** Plays a loaded Nord piano with 96 voices.

    Each note picks a recording (stroke) of its key zone by velocity — or the pedal-down
    recording while the sustain pedal is down — and plays it resampled with 4-point
    interpolation, with the recording's own per-sample decay (a separate one inside the loop).
    Released keys fade with a per-key release time and start a release-noise recording; keys
    at or above the piano's undamped limit keep ringing when let go.

    The engine does not own the sound. It is not thread-safe: every function is called by the
    one thread that owns the engine — the audio thread, or another thread while it holds the
    processor's engine lock. Nothing here allocates, locks or throws. */
class PianoEngine
{
public:
    static constexpr int kVoiceCount = 96;
    /// Samples in a voice's envelope grid (see Voice).
    static constexpr int kEnvelopeGrid = 16;
    /// Entries of a voice's envelope powers past the grid's factor (see Voice).
    static constexpr int kPowersPastGrid = 8;

    // Per-block settings, written by the audio thread before each block.

    float tune = 0.0f;          ///< fine tuning in cents
    int transpose = 0;          ///< semitones added to every key before the zone lookup
    int velocityOffset = 0;     ///< added to the stroke-choice level, in 0.1 dB (touch: -15, 0, +15)
    float dynamics = 1.0f;      ///< velocity compression: 1 keeps the velocity, 0 plays all at 127
    float release = 1.0f;       ///< multiplier of every release time
    bool softRelease = false;   ///< use the strokes' soft release level instead of the key table
    bool stringRes = true;      ///< play the pedal-down strokes while the sustain pedal is down
    float releaseNoiseGain = 1.0f; ///< linear gain of release noises; 0 disables them

    /** Sets the output rate (a rate of 0 or below is taken as 48 kHz) and silences every
        voice at once. Owner thread, before rendering. */
    void prepare(double sampleRateHz) noexcept;

    /** Installs the sound to play (null = silent) after freeing every voice; the held keys and
        the pedal stay as they are. The sound must outlive its use here. Owner thread. */
    void setSound(const PianoSound* newSound) noexcept;

    /** Key down. Marks the key held; with a sound and a velocity above 0 starts a voice.
        Keys outside 0..127 are ignored. Audio thread. */
    void noteOn(int key, int velocity) noexcept;

    /** Key up: releases the key's voice, or leaves it to the pedal while the pedal is down.
        Keys outside 0..127 are ignored. Audio thread. */
    void noteOff(int key) noexcept;

    /** Sustain pedal. Lifting it releases the voices it held whose keys are up. Audio thread. */
    void setSustain(bool down) noexcept;

    /** Lifts the pedal and every key. With force every voice stops at once; otherwise playing
        voices are released (with release noise) and undamped ones fade in 2 ms. Owner thread. */
    void allNotesOff(bool force) noexcept;

    /** Adds n samples of every sounding voice into left and right. Audio thread. */
    void render(float* left, float* right, int n) noexcept;

    /** Number of sounding voices, release noises included (0..96); the 2 ms fades of voices
        taken over by newer sounds are not counted. Owner thread. */
    int activeVoices() const noexcept;

    /** Voices play sixteen samples at a time where the CPU has AVX-512, eight where it has
        AVX2, else four (SSE2 registers); all give the same samples. limitLanes(8) or (4) keeps
        to the narrower loops on any CPU, which lets tests check each of them on one machine.
        Owner thread. */
    void limitLanes(int widest) noexcept { laneLimit = widest; }

    /** The widest lanes this CPU plays: 16, 8 or 4. */
    static int widestLanes() noexcept;

private:
    enum State : uint8_t
    {
        Free = 0,
        Playing = 1,   ///< key down, or held by the pedal
        Releasing = 2,
        Fading = 3     ///< 2 ms fade of a struck-again key or of an undamped key at all-notes-off
    };

    struct Voice
    {
        uint8_t state = Free;
        const StrokeAudio* stroke = nullptr;
        int key = 0;              ///< untransposed key that started the voice
        bool sustained = false;   ///< the key was let go while the pedal was down
        bool undamped = false;    ///< transposed key at or above the undamped limit
        bool releaseNoise = false;
        int zone = 0;
        int velocity = 0;         ///< compressed velocity, 1..127
        double position = 0.0;    ///< frames into the stroke
        double step = 1.0;        ///< stroke frames per output sample
        /** The envelope falls by a factor per sample (see Run). It is worked out on a grid of
            kEnvelopeGrid samples from the last change of that factor: envelopeStep samples into
            the grid it is envelope * envelopePowers[envelopeStep], and at the grid's end
            envelope takes one product by envelopePowers[kEnvelopeGrid]. One product per sample
            instead of a chain of them, and the same envelopes for any split into blocks. */
        double envelope = 1.0;
        /// The factor the grid's powers belong to: none yet (NaN) until the voice first plays.
        double envelopeFactor = std::numeric_limits<double>::quiet_NaN();
        /// envelopeFactor^k for k = 0..kEnvelopeGrid, products taken one after another, then
        /// the same powers for k = 1..7 again: lanes reading eight powers from any step on find
        /// those of the next grid after the grid's factor.
        double envelopePowers[kEnvelopeGrid + kPowersPastGrid] = {1.0};
        uint8_t envelopeStep = 0;
        double gain = 0.0;        ///< int16 sample to output level
        double decayFactor = 1.0;     ///< per output sample before the loop
        double loopDecayFactor = 1.0; ///< per output sample inside the loop
        double releaseFactor = 1.0;   ///< per output sample while releasing or fading
        float level = 0.0f;       ///< smoothed output level (50 ms follower) at the last grid boundary
        float pending = 0.0f;     ///< largest follower input since then, weighed for the group's end
        uint8_t phase = 0;        ///< samples played since the voice started, modulo 8
        float peak = 0.0f;        ///< highest level so far
        uint64_t stamp = 0;       ///< start order; larger is younger

        // The stroke's audio as rendered, checked against its sample count at the start.
        const int16_t* data = nullptr;
        int frames = 0;
        int stride = 1;           ///< 1 mono, 2 stereo interleaved
        bool loop = false;
        int loopStart = 0;
        int loopEnd = 0;
    };

    /** Index of the zone holding transposed key k, or -1. */
    int zoneOfKey(int k) const noexcept;
    /** The velocity after the dynamics setting, 1..127. */
    int compressedVelocity(int velocity) const noexcept;
    /** The playable stroke of a zone for a compressed velocity: the pedal-down one while the
        pedal is down and string resonance is on, else the main one; -1 when neither plays. */
    int strokeToPlay(int zone, int v) const noexcept;
    void releaseVoice(Voice& v) noexcept;
    /** The follower's level at the voice's next sample. */
    float currentLevel(const Voice& v) const noexcept;
    void releaseDamped(Voice& v) noexcept;
    void startReleaseNoise(Voice& v) noexcept;
    /** The voice a new sound takes (a free one, else the oldest released, else the oldest),
        counted among the slots in use. */
    Voice& chooseVoice(const Voice* except) noexcept;
    Voice& oldestOrFree(const Voice* except) noexcept;
    /** Keeps a copy of a sounding voice that a new note or release noise takes, fading out in
        2 ms among the tails, as a struck-again key does. */
    void keepTail(const Voice& stolen) noexcept;
    void attachStroke(Voice& v, const StrokeAudio& audio, bool allowLoop) const noexcept;

    /** A voice's state while one block renders it, with the decay factors of the block. */
    struct Run
    {
        double position = 0.0;
        double envelope = 1.0;   ///< at the start of the envelope's grid (see Voice)
        int envelopeStep = 0;
        float level = 0.0f;
        float pending = 0.0f;
        int phase = 0;
        float peak = 0.0f;
        double beforeLoop = 1.0; ///< envelope factor per sample before the loop start
        double inLoop = 1.0;     ///< and from the loop start on
        int readable = 0;        ///< frames read directly: the loop end with a loop, else all
    };

    /** Adds n samples of a sounding voice. Eight: a stereo voice in eight lanes, with the lanes
        inlined (renderStereoEight). */
    template <bool Stereo, bool Eight = false>
    void renderVoice(Voice& v, float* left, float* right, int n) const noexcept;
    /** renderVoice of a stereo voice in eight lanes, built for CPUs with AVX2. */
    void renderStereoEight(Voice& v, float* left, float* right, int n) const noexcept;
    /** render's visit of the voices where they play in eight lanes, built for CPUs with AVX2:
        stereo voices inlined (renderStereoEight), mono ones through renderMono. */
    void renderEightLanes(float* left, float* right, int n) noexcept;
    /** renderVoice of the rest of a stereo voice's block in eight lanes (edges, loop wraps,
        the end), kept out of line. */
    void renderStereoRest(Voice& v, float* left, float* right, int n) const noexcept;
    /** renderVoice of a mono voice, kept out of line. */
    void renderMono(Voice& v, float* left, float* right, int n) const noexcept;
    Run startRun(const Voice& v) const noexcept;
    /** Plays whole groups of sixteen, eight or four (see limitLanes) samples of the stretch ahead
        where every read lies inside the audio and the decay stays the same; returns the samples
        played, 0 when the voice is not in such a stretch. */
    template <bool Stereo, bool Eight = false>
    int playSpan(Voice& v, Run& run, float* left, float* right, int n) const noexcept;
    /** Plays one sample anywhere in the audio (edges, loop wrap, end); false when the voice has
        ended (it is then free). */
    template <bool Stereo>
    bool playEdgeSample(Voice& v, Run& run, float& left, float& right) const noexcept;
    /** Starts the envelope's grid afresh at the run's sample, for `factor` from it on. */
    static void regrid(Voice& v, Run& run, double factor) noexcept;
    /** Moves one step on, wrapping into the loop. */
    static void advance(const Voice& v, Run& run) noexcept;
    static void wrap(const Voice& v, double& position) noexcept;

    const PianoSound* sound = nullptr;
    double sampleRate = 48000.0;
    double decayExponent = 22050.0 / 48000.0;
    double fadeCoefficient = 0.99;
    float followerCoefficient = 0.999f;
    /** The follower runs on a grid of eight samples counted from the voice's start: an input
        at place k of a group is weighed by c^(7-k) (followerWeights[p + j] for lane j of lanes
        starting at place p), and at the group's end the level becomes max(c^8 level, largest
        weighed input). One product per group instead of a chain of eight, and the same levels
        for any split of the samples into blocks. followerPowers[k] is c^k. */
    float followerPowers[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float followerWeights[24] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    bool sustain = false;
    bool held[128] = {};
    Voice voices[kVoiceCount];
    /** Every voice at or past this slot is free: a voice is only ever taken through
        chooseVoice, which raises it, and render lowers it past the free slots at the top. The
        loops run by every block and note stop here instead of at kVoiceCount. */
    int voicesInUse = 0;
    /** Voices taken over by newer sounds, fading out instead of being cut; they are not
        counted among the voices. */
    static constexpr int kTails = 8;
    Voice tails[kTails];
    uint64_t serial = 0;
    int laneLimit = 16;
};
} // namespace sv
