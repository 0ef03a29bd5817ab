#pragma once

#include "formats/ysfc/AwmSamples.h"
#include "formats/ysfc/YamahaLibrary.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sv::awm
{
/** Plays the sample (AWM) parts of a Yamaha performance with 64 voices: per note one voice for
    every matching part, element and keybank zone. A voice reads its zone's 16-bit samples with
    linear interpolation and looping, and runs an amplitude envelope, a filter envelope with
    hold, a per-element LFO for amplitude, pitch and cutoff, and one of sixteen filter
    structures built from trapezoidal state-variable sections.

    Envelopes, LFO, pitch and filter coefficients are worked out once per 32-sample control
    step of each voice; the gain moves to each step's value sample by sample across the step,
    so that tremolo and releases have no stairs. Every voice keeps its own step grid across
    render calls, so the timing of a sound and the output of a passage do not depend on how the
    caller splits its blocks.

    Rendering runs in passes of up to kPassSamples: first every voice's control steps within
    the pass, four voices side by side in SIMD lanes (envelopes, LFO, gain, pitch and cutoff,
    and the increments and filter coefficients of the steps that moved them, with polynomial
    exp2 and tan within 1e-14 of the library's; an envelope step that ends a segment or falls
    in decibels is taken for its voice alone), then the voices of each filter kind read and
    filtered side by side in SIMD lanes (sets of four, or of two for one or two voices of a
    kind; each stretch of samples read before it is filtered; built for SSE2 and for AVX2 with
    fused multiply-add, picked at load time), each step taking the increment and coefficients
    solved for it, then each voice's output added in voice order (a set of four from its
    interleaved outputs at once). Every lane does the arithmetic of a voice alone in the same
    order, so the samples do not depend on which voices share a pass.

    The engine copies the performance's parts and points into the SampleSet's sample vectors;
    it owns neither. noteOn, noteOff, render, setSustain and allNotesOff never allocate, lock or
    throw. Threads: the owner's audio thread calls the note, controller and render functions;
    prepare and setPerformance run on another thread only while the owner guarantees that no
    render runs (the processor holds its engine lock). Per-block settings are plain public
    members. */
class AwmEngine
{
public:
    static constexpr int kVoices = 64;
    static constexpr int kMaxParts = 8;
    static constexpr int kStepSamples = 32; ///< samples per control step
    /** Samples rendered in one pass over the voices; longer render calls take several. */
    static constexpr int kPassSamples = 128;
    /** Control steps that can begin within one pass, plus the step running when it starts. */
    static constexpr int kPassSegments = kPassSamples / kStepSamples + 1;

    /** One keybank prepared for playing. */
    struct Zone
    {
        const int16_t* samples = nullptr; ///< first sample of the keybank's vector in the SampleSet
        int count = 0;                    ///< samples, at least 2
        int loopStart = 0;                ///< first sample of the loop
        int loopEnd = 0;                  ///< last sample of the loop (inclusive)
        bool loop = false;
        int keyLow = 0;
        int keyHigh = 127;
        int velLow = 1;
        int velHigh = 127;
        double rootNote = 60.0;           ///< semitones: the note at which the recording keeps its pitch
        double sampleRate = 44100.0;      ///< Hz of the recording
        float level = 0.0f;               ///< linear gain of the keybank
        float panLeft = 0.0f;             ///< constant-power pan of part, element and keybank
        float panRight = 0.0f;
    };

    /** A copy of an element with the zones of its waveform. */
    struct Element : sv::ysfc::AwmElement
    {
        std::vector<Zone> zones;
        // Worked out once from the element's fields.
        double lfoRate = 0.0;          ///< LFO cycles per second
        double lfoDelaySeconds = 0.0;
        double lfoFadeSeconds = 0.01;  ///< at least 10 ms
        double fineSemitones = 0.0;
        double distanceRatio = 1.0;    ///< cutoff ratio of the second parallel section
        double damping = 1.0;          ///< damping of the first section from the resonance
    };

    /** A copy of a sample part's common fields with its playable elements. */
    struct Part : sv::ysfc::PartInfo
    {
        std::vector<Element> elements;
    };

    /** One envelope. Times in seconds; amplitude values are linear gains, filter values are
        cutoff units (level - 128). */
    struct Env
    {
        uint8_t stage = 0;     ///< 0 finished, 1 hold, 2 running a segment, 3 sustain, 4 release
        int segment = 0;       ///< 0 attack, 1 decay 1, 2 decay 2
        double value = 0.0;
        double start = 0.0;
        double target = 0.0;
        double elapsed = 0.0;
        double duration = 0.0;
    };

    /** The filter set-up of one control step. */
    struct StepFilter
    {
        int mode = 14;                 ///< structure 0..15
        std::array<double, 3> a1 {};   ///< per section (1, 2, extra high-pass): 1 / (1 + g (g + k))
        std::array<double, 3> a2 {};   ///< g a1
        std::array<double, 3> a3 {};   ///< g a2
        std::array<double, 3> k {};    ///< damping
        double onePole = 0.0;          ///< one-pole factor p (structures 1 and 3, which have the stage)
    };

    /** One voice: one zone of one element of one part, for one note. */
    struct Voice
    {
        bool active = false;
        bool released = false;
        bool sustained = false;        ///< key up while the pedal holds it
        int key = 0;                   ///< the note as played
        int velocity = 0;
        int part = 0;                  ///< index into parts
        int element = 0;               ///< index into the part's elements
        const Zone* zone = nullptr;
        double position = 0.0;         ///< samples into the zone
        double increment = 1.0;        ///< samples per output sample
        double rateRatio = 1.0;        ///< the zone's rate over the output rate
        Env ampEnv;
        Env filterEnv;
        double timeScale = 1.0;        ///< amplitude envelope time factor of the note
        double keyPitch = 60.0;        ///< semitones of the note after key follow
        double keyCutoff = 0.0;        ///< cutoff units from the element, velocity and key
        double envelopeDepth = 1.0;    ///< velocity factor of the filter envelope's depth
        double lastSemitones = 0.0;    ///< pitch of the last step (NaN before the first)
        double lastCutoff = 0.0;       ///< cutoff of the last step (NaN before the first)
        bool lfoFaded = false;         ///< the LFO's delay and fade-in are over
        float gainLeft = 0.0f;
        float gainRight = 0.0f;
        std::array<double, 2> svfIc1 {}; ///< integrator states of filter sections 1 and 2
        std::array<double, 2> svfIc2 {};
        std::array<double, 2> hpfState {};
        double onePole = 0.0;
        double lfoPhase = 0.0;         ///< 0..1
        double elapsed = 0.0;          ///< seconds since note-on, per control step
        uint64_t serial = 0;           ///< start order

        int stepLeft = 0;              ///< samples left in the current control step
        float amplitude = 0.0f;        ///< envelope and LFO gain at the end of the current step
        /** The gain the voice plays now: it moves by `amplitudeStep` every sample, from the
            previous step's `amplitude` to this one's, so a moving envelope or LFO has no
            32-sample stairs. Below 0 before the first step, which starts at its own value. */
        float rampAmplitude = -1.0f;
        float amplitudeStep = 0.0f;    ///< per-sample change of rampAmplitude in this step
        bool tail = false;             ///< a taken-over voice fading out to its step's end
        StepFilter filter;             ///< filter of the current step
        /** The element's filter structure (0..15), or 16 and 17 for structures 2 and 3 with
            their extra high-pass: voices of one kind share a filter pass. Set at note-on. */
        uint8_t filterKind = 14;
    };

    /** What one voice adds to one pass: its control steps and gains, then where its filtered
        output lies. */
    struct Pass
    {
        int produced = 0;                              ///< samples the voice sounds in the pass
        int segments = 0;                              ///< control steps (or parts of one) in use
        std::array<int, kPassSegments> start {};       ///< first sample of each segment
        std::array<int, kPassSegments> length {};      ///< samples of each segment
        std::array<bool, kPassSegments> flush {};      ///< the segment begins at a control step
        std::array<bool, kPassSegments> newPitch {};    ///< the segment's step moved the pitch ...
        std::array<bool, kPassSegments> newFilter {};   ///< ... or the cutoff
        /** Where the solved increment or filter of a segment that moved them waits among the
            pass's requests; a segment that moved neither keeps the one before it. */
        std::array<uint16_t, kPassSegments> pitchAt {};
        std::array<uint16_t, kPassSegments> filterAt {};
        alignas(32) std::array<float, kPassSamples> amplitude {};  ///< envelope and LFO gain
        /** The filtered output, before the gain: sample j at output[j * stride], among the
            other lanes of its set. */
        const float* output = nullptr;
        int stride = 4;
    };

    /** Voices taken over by newer notes fade out among this many tails. */
    static constexpr int kTails = 8;
    static constexpr int kSlots = kVoices + kTails;
    /** Filter kinds: structures 0..15, then 2 and 3 with their extra high-pass. */
    static constexpr int kFilterKinds = 18;
    /** Room for the filtered output of every lane of a pass: each kind's voices take sets of
        two or four lanes, at most three lanes more than they are. */
    static constexpr int kLaneRoom = (kSlots + 3 * kFilterKinds) * kPassSamples;
    /** Room for the solved pitches and filters of one pass: four (one per voice of a set of
        four) for each control step a set takes. */
    static constexpr int kRequests = kSlots * kPassSegments + 4;
    /** Moved pitches: 2^arg times ratio gives each one's increment. */
    struct PitchRequests
    {
        std::array<double, kRequests> arg {}, ratio {}, increment {};
    };
    /** Moved cutoffs (cutoff units), each with its second section's cutoff ratio and both
        sections' damping, and the sections and one-pole factor worked out from them. */
    struct FilterRequests
    {
        std::array<double, kRequests> cutoff {}, distance {}, damping1 {}, damping2 {};
        std::array<double, kRequests> a1a {}, a2a {}, a3a {}, a1b {}, a2b {}, a3b {}, onePole {};
    };

    /** No parts, silent voices, 48 kHz, gain 1. Any thread. */
    AwmEngine() = default;

    /** Sets the output rate (48000 when the rate is 0, below or not a number), lifts the pedal,
        clears the held notes and silences every voice; parts stay. Message thread, no render
        running. */
    void prepare(double newSampleRate) noexcept;

    /** Silences every voice and rebuilds the parts from the performance's sample parts and the
        samples of `set` (none when either is null). The set must stay alive and unchanged until
        another set is installed or the engine is destroyed. Allocates. Message thread, no render
        running. */
    void setPerformance(const sv::ysfc::Performance* performance, const SampleSet* set);

    /** Starts one voice per matching part, element and zone. Velocity below 1 releases the
        note; keys outside 0..127 are ignored, and with no parts nothing happens. Audio thread. */
    void noteOn(int key, int velocity) noexcept;

    /** Releases the note's voices, or marks them sustained while the pedal is down. Keys
        outside 0..127 are ignored. Audio thread. */
    void noteOff(int key) noexcept;

    /** Number of active voices, released ones still sounding included (0..64). Any thread that
        may read the voices. */
    int activeVoices() const noexcept;

    /** Adds numSamples of output into both buffers; numSamples < 1 does nothing. Audio thread. */
    void render(float* left, float* right, int numSamples) noexcept;

    /** Advances an envelope by dt seconds and returns its value. `timeScale` stretches the
        amplitude envelope's decay segments. Any thread (touches only `env`). */
    static double stepEnv(Env& env, const sv::ysfc::AwmElement& element, bool amplitude, double dt,
                          double timeScale) noexcept;

    /** 2^x within 1e-14 of its size for |x| < 1000 (a polynomial, no library call); beyond
        that, and for infinities and NaN, std::exp2. Any thread. */
    static double fastExp2(double x) noexcept;

    /** The largest angle fastTan works out itself: a little above 0.45 pi, the highest
        integrator angle the filters use. */
    static constexpr double kFastTanLimit = 1.4138;

    /** tan(x) within 1e-14 of its size for 0 <= x <= kFastTanLimit (polynomials and one
        division, no library call); std::tan for other angles. Any thread. */
    static double fastTan(double x) noexcept;

    /** Lifts the pedal and clears the held notes; force silences every voice at once, else
        every voice not yet released is released. Audio thread (controllers 120 and 123). */
    void allNotesOff(bool force) noexcept;

    /** Sustain pedal; lifting it releases the sustained voices whose keys are up. Audio thread. */
    void setSustain(bool down) noexcept;

    // State. Built by setPerformance and prepare; read and changed by the note and render
    // functions on the audio thread; other threads read it only while no render runs.

    std::vector<Part> parts;               ///< at most 8, each with at least one element
    std::array<Voice, kVoices> voices {};
    /** Voices taken over by newer notes, fading out instead of being cut; not counted among
        the voices. */
    std::array<Voice, kTails> tails {};
    std::array<bool, 128> held {};         ///< per note, whether its key is down
    double sampleRate = 48000.0;           ///< Hz, set by prepare

    // Settings, written by the audio thread (or the owner's thread) before rendering.

    float gain = 1.0f;                     ///< output gain (loudness matching); written each block
    float tune = 0.0f;                     ///< cents; written each block
    float pitchBend = 0.0f;                ///< -1..1; written when the controller arrives
    bool sustain = false;                  ///< pedal down; changed through setSustain
    uint64_t serial = 0;                   ///< voices started

private:
    double stepSeconds = kStepSamples / 48000.0; ///< one control step; set for each pass
    double tuneSemitones = 0.0;                  ///< `tune` in semitones; set for each pass
    // The output rate's figures for the control steps' filters; set for each pass.
    double piOverRate = 0.0;                     ///< pi / rate: the integrator angle of 1 Hz
    double maxCutoffHz = 0.0;                    ///< 0.45 of the rate
    double onePoleScale = 0.0;                   ///< -2 pi log2(e) / rate, for the one-pole factor
    /** Voice i of 0..kVoices-1, then tail i - kVoices: the voice a pass slot renders. */
    Voice& slot(int i) noexcept { return i < kVoices ? voices[size_t(i)] : tails[size_t(i - kVoices)]; }
    /** Scratch of each voice (then each tail) for the pass being rendered. */
    std::array<Pass, kSlots> passes {};
    /** The slots that sound in the pass being rendered (their control steps planned at least
        one segment), in slot order. */
    std::array<uint8_t, kSlots> live {};
    int liveCount = 0;
    PitchRequests pitchRequests {};
    FilterRequests filterRequests {};
    int pitchCount = 0;  ///< requests of the pass in use, a whole number of fours
    int filterCount = 0;
    /** The filtered output of every lane of a pass. */
    alignas(32) std::array<float, kLaneRoom> laneOutput {};
    /** The slots planned in the pass being rendered (active when it began), in slot order. */
    std::array<uint8_t, kSlots> planned {};

    Voice& chooseVoice() noexcept;
    /** Keeps a copy of a sounding voice that a new note takes, fading to silence over about
        3 ms among the tails. */
    void keepTail(const Voice& stolen) noexcept;
    /** Renders up to kPassSamples samples of every voice and tail into `left` and `right`. */
    void renderPass(float* left, float* right, int numSamples) noexcept;
    /** Steps the control grids of up to four voices (slots `set`, n of them) across a pass,
        their control steps worked out side by side: the segments of each voice's pass, each
        with its gain ramp, and the increments and filters of the steps that moved them,
        solved among the pass's requests. */
    void planSet(const int* set, int n, int numSamples) noexcept;
    void startVoice(int key, int velocity, int partIndex, int elementIndex, const Zone& zone) noexcept;
    void releaseVoice(Voice& v) noexcept;
};
} // namespace sv::awm
