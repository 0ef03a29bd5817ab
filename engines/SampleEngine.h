#pragma once

#include "formats/nsmp/SampleSound.h"

#include <cstdint>

namespace sv::nsmp
{
/** The sample layer: 64 voices playing one SampleSound. A note picks a zone by key and
    velocity and plays its stroke at the key's pitch with a velocity level, an optional linear
    attack, a looped (optionally decaying) or one-shot body and an exponential release.

    Does not own the sound. No allocation, lock or system call after construction. Every
    function runs on the audio thread inside the processor's block, or on the message thread
    while it holds the processor's engine lock. */
class SampleEngine
{
public:
    static constexpr int kVoices = 64;

    SampleEngine() noexcept;

    // Settings the processor writes on the audio thread before each block (or the message
    // thread under the engine lock); read when a note starts or is released.
    float attack = 0.002f;  ///< linear attack time in seconds; 0.001 s or less: none
    float release = 0.25f;  ///< time in seconds for a released note to fall 60 dB (5 ms at least)
    float velocity = 0.6f;  ///< velocity sensitivity 0..1; 0 plays every velocity alike
    int octave = 0;         ///< octave shift of zone choice and pitch
    float tune = 0.0f;      ///< tuning in cents; applies to notes started afterwards

    /** Sets the output rate (a rate of 0 or below, or not finite, plays as 48 kHz), lifts the
        pedal, forgets held keys and frees every voice. Message thread under the engine lock. */
    void prepare(double rate) noexcept;

    /** Frees every voice and plays `newSound` from now on (null: nothing). Held keys and the
        pedal stay as they are. The caller may delete the previous sound once this returns and
        the engine lock is released. Message thread under the engine lock, or audio thread. */
    void setSound(const SampleSound* newSound) noexcept;

    /** The sound being played, or null. Any thread holding the engine lock. */
    const SampleSound* getSound() const noexcept { return sound; }

    /** The output rate in Hz. Any thread holding the engine lock. */
    double getSampleRate() const noexcept { return sampleRate; }

    /** Whether the sustain pedal is down. Audio thread. */
    bool isSustainDown() const noexcept { return sustain; }

    /** Whether `key` (as received, before the octave shift) is down. Audio thread. */
    bool isKeyHeld(int key) const noexcept { return key >= 0 && key < 128 && held[key]; }

    /** Key down with MIDI velocity 1..127: marks the key held and starts a voice when the sound
        has a zone for it. A voice of the same key still sounding fades out in about 3 ms.
        Velocity 0 only marks the key. Keys outside 0..127 are ignored. Audio thread. */
    void noteOn(int key, int vel) noexcept;

    /** Key up: releases the key's voices, or leaves them to the pedal while it is down;
        one-shot voices play on. Keys outside 0..127 are ignored. Audio thread. */
    void noteOff(int key) noexcept;

    /** Sustain pedal down or up; up releases the voices whose keys are no longer held.
        Audio thread. */
    void setSustain(bool down) noexcept;

    /** Lifts the pedal and forgets held keys. force (controller 120): every voice stops at
        once; otherwise (controller 123) every sounding voice enters release, one-shot voices
        included. Audio thread. */
    void allNotesOff(bool force) noexcept;

    /** Adds `n` samples of every voice into `left` and `right`. Nothing without a sound.
        Audio thread. */
    void render(float* left, float* right, int n) noexcept;

    /** Number of voices not free (0..64), releasing ones included; the short fades of voices
        taken over by newer notes are not counted. Audio thread. */
    int activeVoices() const noexcept;

private:
    enum class State : uint8_t
    {
        free,
        attack,
        sounding,
        release,
        fade ///< cut short by a new note on the same key
    };

    struct Voice
    {
        State state = State::free;
        int key = 0;            ///< as received, before the octave shift
        bool oneShot = false;   ///< ignores key-up and pedal-up
        bool sustained = false; ///< key went up while the pedal was down
        double position = 0.0;  ///< read position in stroke frames
        double step = 0.0;      ///< frames per output sample
        float gain = 0.0f;      ///< velocity level times the 16-bit scale
        float env = 0.0f;       ///< envelope 0..1
        float attackStep = 0.0f;
        float releaseCoef = 0.0f; ///< per-sample envelope factor in release or fade
        double loopDecay = 1.0;   ///< per-sample loop gain factor inside the loop
        double loopGain = 1.0;
        uint64_t serial = 0;      ///< start order

        // The stroke as played: checked once at note start.
        const int16_t* data = nullptr;
        int64_t frames = 0;       ///< frames readable from data
        int stride = 1;           ///< values per frame
        int rightOffset = 0;      ///< 1 for stereo strokes, 0 plays the left value on both sides
        bool loop = false;
        int64_t loopStart = 0;
        int64_t loopEnd = 0;
    };

    const SampleSound::Zone* findZone(int k, int vel) const noexcept;
    Voice& pickVoice() noexcept;
    /** Keeps a copy of a voice a new note takes while it still sounds, fading out in a few
        milliseconds among the tails. */
    void keepTail(const Voice& stolen) noexcept;
    void startRelease(Voice& v) const noexcept;
    /** Per-sample factor of a voice cut short by a new note (about 3 ms). */
    float fadeCoefficient() const noexcept;
    /** Points the voice at a stroke's audio, checking its frames and loop once. */
    static void attachStroke(Voice& v, const SampleSound::Stroke& s) noexcept;
    /** Velocity level times the 16-bit scale, from the zone's recorded velocity and the
        sensitivity setting. */
    float velocityGain(const SampleSound::Zone& zone, int vel) const noexcept;
    /** Starts the attack ramp, or full level without one. */
    void startEnvelope(Voice& v) const noexcept;
    void renderVoice(Voice& v, float* left, float* right, int n) const noexcept;
    /** Plays whole groups of eight samples of the stretch ahead where every read lies inside the
        stroke, past the attack and on one side of the loop start; returns the samples played,
        0 when the voice is not in such a stretch. */
    int playSpan(Voice& v, float* left, float* right, int n) const noexcept;
    /** Plays one sample anywhere in the stroke (attack, edges, loop wrap, end); the voice is
        free afterwards when it has ended. */
    void playSample(Voice& v, float& left, float& right) const noexcept;
    /** Folds a position past the loop end back into the loop. */
    static void wrap(Voice& v) noexcept;

    const SampleSound* sound = nullptr;
    double sampleRate = 48000.0;
    bool sustain = false;
    bool held[128] = {};
    Voice voices[kVoices];
    /** Voices taken over by newer notes, fading out (about 3 ms) instead of being cut; they
        are not counted among the voices. */
    static constexpr int kTails = 8;
    Voice tails[kTails];
    uint64_t serialCounter = 0;
};
} // namespace sv::nsmp
