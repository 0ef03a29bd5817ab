#pragma once

#include <array>

namespace sv::organ
{
/** The rotary speaker after the organ: optional overdrive, a crossover into drum (low band)
    and horn (high band), and per band a rotating source modelled by two modulated delay taps
    (left and right, at opposite angles) with amplitude modulation. Horn and drum follow speed
    changes with their own inertia. Turns the organ's mono signal into stereo.

    Its delay lines are fixed arrays inside the object: nothing allocates, ever. One thread
    at a time (the processor's audio thread, or the self-sampler's render thread). */
class Rotary
{
public:
    static constexpr int kLineSize = 2048;
    /** Longest stretch worked on in one pass: the scratch arrays below hold this many samples. */
    static constexpr int kChunk = 256;

    /** Where the taps of one side read during a pass (scratch of `process`). */
    struct Taps
    {
        std::array<int, kChunk> index;  ///< line index below the tap position
        std::array<float, kChunk> frac; ///< fraction from there to the next index
        std::array<float, kChunk> gain; ///< amplitude shading
    };

    /** Written by the owner before a block (audio thread): off copies the input to both
        outputs unchanged. */
    bool on = true;
    /** Written by the owner before a block (audio thread): 0 slow, 1 fast; any other value
        lets both rotors run down to a standstill. */
    int speed = 0;
    /** Written by the owner before a block (audio thread): overdrive amount 0..1. */
    float drive = 0.0f;
    /** Off only in tests that compare against the rotary computed on every sample: on, a
        silent block reaching a rotary whose lines and crossover hold only zeros just turns the
        rotors, since every sample would have come out as zero. */
    bool skipQuiet = true;
    /** Off only in tests that compare the widest loops this CPU has against narrower ones: the
        AVX-512 build of the double-precision loops, and the AVX2 loops that place the taps and
        drive the input eight samples at a time, give way to the loader's pick (AVX2 or
        baseline) of the plain loops, and the taps are read four samples at a time where AVX2
        reads eight. */
    bool widestVectors = true;
    /** Off only in tests that compare against the passes as they were: on, a pass writes the
        crossover's samples into the lines and reads the taps in one loop; off, it writes the
        whole pass first and reads after. */
    bool fusedPasses = true;

    /** Any thread, before the rotary is shared. Rotors at rest, 48000 Hz. */
    Rotary() = default;

    /** Where the organ engine is prepared: sets the rate (0 or below, or not finite, means
        48000), clears the lines and crossover and puts both rotors at the speed of the
        current `speed` at once, keeping their angles. */
    void prepare(double sampleRate) noexcept;

    /** Audio thread: reads n samples of `in` and overwrites n samples of `left` and `right`.
        `in` may be the same buffer as `left` or `right`. */
    void process(const float* in, float* left, float* right, int n) noexcept;

    /** Audio thread: the rate of the last prepare. */
    double getSampleRate() const noexcept { return sampleRate; }
    /** Audio thread: current horn speed in turns per second. */
    double getHornHz() const noexcept { return hornHz; }
    /** Audio thread: current drum speed in turns per second. */
    double getDrumHz() const noexcept { return drumHz; }
    /** Audio thread: current horn angle in turns, 0..1. */
    double getHornPhase() const noexcept { return hornPhase; }
    /** Audio thread: current drum angle in turns, 0..1. */
    double getDrumPhase() const noexcept { return drumPhase; }
    /** Audio thread: the lines and the crossover hold only zeros (silence in, silence out). */
    bool isAtRest() const noexcept { return quietWrites >= kLineSize && lowA == 0.0f && lowB == 0.0f; }

    /** Samples between the rotor angles taken afresh while a rotor's speed holds; between them
        the angle turns on by whole steps from a table (exact to some 1e-15). */
    static constexpr int kAngleGrid = 64;

    /** One rotor's angles for a pass: its sine and cosine at every sample. While its speed
        holds, the angle is taken afresh at every kAngleGrid-th sample (counted from prepare)
        and turned on from there by the table of that speed's steps; while it glides, each
        sample's angle is taken afresh. */
    struct Angles
    {
        std::array<double, kAngleGrid> stepCos {}, stepSin {}; ///< j steps of tableStep, j < grid
        double tableStep = -1.0;
        double anchorCos = 1.0, anchorSin = 0.0; ///< at the last grid sample
        bool anchored = false;                   ///< the anchor and table hold for this stretch
        bool steady = false;                     ///< the speed holds through this block
        bool widest = false;                     ///< the AVX-512 loops, for this block
        std::array<double, kChunk> sin {}, cos {};

        void startBlock(bool steadySpeed, double step) noexcept;
        /** Fills sin and cos for m samples whose angles are `turns`, the first at grid position
            `grid`; with `fill` off only the anchors move on. */
        void take(const double* turns, int m, int grid, bool fill) noexcept;
    };

private:
    double sampleRate = 48000.0;
    bool widest = false; ///< this CPU runs the AVX-512 loops (found in prepare)
    /** This CPU reads the taps eight samples at a time with AVX2 (found in prepare); builds
        without the AVX2 clones (SV_DISPATCH_WIDE 0: ThreadSanitizer's, SV_NO_CLONES) never read it. */
    [[maybe_unused]] bool wide = false;
    int gridPos = 0; ///< samples since prepare, modulo kAngleGrid
    Angles hornAngles, drumAngles;
    float crossover = 0.1f; ///< one-pole coefficient of the 800 Hz crossover low-pass
    // Set in prepare from the rate (here as at 48000 Hz).
    double hornBase = 0.5 * 48.0, hornDepth = 0.3 * 48.0;   ///< the horn taps' mean delay and swing, in samples
    double drumBase = 0.32 * 48.0, drumDepth = 0.12 * 48.0; ///< the drum taps' likewise
    int pass = kChunk; ///< longest stretch whose writes never reach what its taps read
    float lowA = 0.0f, lowB = 0.0f;
    /** Slots before a line's first and after its last that the eight-sample reads may load
        (and leave unused): a window of the line starting one slot before a tap's first point
        and reaching ten slots past it. */
    static constexpr int kLineLead = 8, kLineTrail = 16;
    /** The delay lines, each kLineSize slots and a last one that repeats slot 0 once a pass has
        written its samples, so that a tap's two points always lie side by side; both are
        written at the same slot. */
    std::array<float, kLineLead + kLineSize + kLineTrail> hornStore {}, drumStore {};
    float* hornLine() noexcept { return hornStore.data() + kLineLead; }
    float* drumLine() noexcept { return drumStore.data() + kLineLead; }
    int lineWrite = 0;
    double hornPhase = 0.0;
    double hornHz = 0.0;
    double drumPhase = 0.0;
    double drumHz = 0.0;
    float driveSteepness = -1.0f, driveNorm = 0.0f; ///< the last drive's steepness (none yet) and its scale
    /** A rotor's share of the way to its target speed over one block, 1 - exp(-n / (tau rate)),
        kept for the last block length and time constant: blocks mostly come in one length. */
    struct Inertia
    {
        int frames = 0; ///< none yet
        double tau = 0.0;
        double share = 0.0;

        double over(int n, double seconds, double rate) noexcept;
    };
    Inertia hornInertia, drumInertia;
    /** Zeros written in a row into both lines, up to kLineSize (the lines are then all zero). */
    int quietWrites = kLineSize;

    /** Scratch of one pass: the driven input, then each sample's rotor angles in turns. */
    std::array<float, kChunk> drivenInput {};
    std::array<double, kChunk> hornTurns {}, drumTurns {};
    std::array<Taps, 2> hornTaps {}, drumTaps {}; ///< left and right

    void writeLines(const float* x, int m) noexcept;
    /** writeLines and the reading of the taps together; false (and nothing kept) where a
        crossover state came near zero. */
    bool writeAndReadLines(const float* x, float* outL, float* outR, int m) noexcept;
    void turnRotors(int first, int m, int n, double horn0, double horn1, double drum0, double drum1) noexcept;
};
} // namespace sv::organ
