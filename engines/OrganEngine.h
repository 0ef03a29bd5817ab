#pragma once

#include "formats/organ/OrganParams.h"

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace sv::organ
{
/** What makes one voicing: its contacts, ramp times and extras. */
struct Voicing
{
    int id;                  ///< the model number of this row
    int contacts;            ///< switch contacts per key
    double attackMs;         ///< generator level rise time
    double releaseMs;        ///< generator level fall time
    double sustainReleaseMs; ///< fall time while `sustain` is on
    double contactSpreadMs;  ///< a key's contacts switch at random moments within this time
    bool contactClick;       ///< contact changes make key click
    float noteNoise;         ///< attack-noise level added per note
    bool percussion;         ///< percussion available
    int lowestWheel;         ///< lowest tonewheel that notes fold into
    double vibratoHz;        ///< vibrato/chorus rate
    bool triangleVibrato;    ///< triangle vibrato wave, else raised cosine
    float gain;              ///< output gain of the voicing
};

/** The six voicings, indexed by OrganParams::model. */
const std::array<Voicing, 6>& voicings() noexcept;

/** The modelled drawbar organ: an additive engine without voices. Every key has a set of
    switch contacts; every closed contact opens a path from a shared bank of free-running,
    band-limited tone generators to the output, and each generator's level follows the sum of
    its paths with the voicing's attack and release ramps. Renders one mono signal.

    Owns its wavetables, generator banks, event list and scratch buffers, all sized in
    `prepare`; nothing else allocates. No locks, no atomics: one thread at a time. */
class OrganEngine
{
public:
    static constexpr int kNumVoicings = 6;
    static constexpr int kNumKeys = 128;
    static constexpr int kNumGenerators = 1153; ///< generator indices 1..1152 are used
    static constexpr int kMaxEvents = 4096;     ///< fixed bound of the contact event list
    static constexpr int kTableSize = 2048;     ///< wavetable length (plus one guard point)
    static constexpr int kMaxChunk = 256;
    static constexpr int kVibratoLineSize = 1024;

    /** Any thread, before the engine is shared. Inert until `prepare`. */
    OrganEngine();

    /** Builds every generator table and both banks for the rate (0 or below, or not finite,
        means 48000), drops all key state and applies the stored setting. Allocates: the
        processor calls it holding its engine lock; the self-sampler on its own thread. */
    void prepare(double sampleRate);

    /** Audio thread, once per block before any note or render: stores the setting and
        derives the per-sample constants. Returns at once when nothing changed. A new model
        crossfades the voicings over 20 ms. Before the first prepare it only stores.
        Out-of-range values are limited first: a model above 5 plays the B3, drawbars to
        0..8 (NaN 0), octave to -2..2, click to 0..1 (NaN 0), a volume that is not finite
        or not above -120 dB is silence. */
    void setParams(const OrganParams& p) noexcept;

    /** Audio thread: a key goes down (no velocity). Ignored outside 0..127 and for a held key;
        a key in release closes its contacts again. */
    void noteOn(int key) noexcept;

    /** Audio thread: a held key goes up; its contacts open as their moments fall due. Ignored
        outside 0..127 and for a key that is not held. The pedal rule belongs to the caller. */
    void noteOff(int key) noexcept;

    /** Audio thread: clears every key at once and drops pending contact changes. Sounding
        generators are not cut: they fall silent with their release ramps. */
    void reset() noexcept;

    /** Audio thread: queues the contact changes of one key (close when `down`, else open).
        Called by noteOn and noteOff; public for owners that perform key-up steps themselves. */
    void scheduleContacts(int key, bool down) noexcept;

    /** Audio thread: writes n mono samples, overwriting `out`. Zeros before the first
        prepare. Never allocates. */
    void render(float* out, int n) noexcept;

    /** Off only in tests that compare against the output stage computed sample by sample: on,
        a stretch without vibrato, click or attack noise, whose percussion envelope rests or is
        unheard, runs through a vectorised copy of it (the gain's steps taken first). */
    bool restShortcuts = true;
    /** Off only in tests that compare the eight-sample AVX2 reading of steady generators (on
        CPUs that have it) against the one-sample loop every CPU runs. */
    bool wideReads = true;

    /** Audio thread: number of sounding generators. */
    int getActiveCount() const noexcept { return activeCount; }
    /** Audio thread: current key-click level. */
    float getClickLevel() const noexcept { return clickLevel; }
    /** Audio thread: current attack-noise level. */
    float getNoiseLevel() const noexcept { return noiseLevel; }
    /** Audio thread: true when nothing sounds any more (no generator, click or noise), so an
        owner may skip rendering or end a note's tail. */
    bool isSilent() const noexcept
    {
        return activeCount == 0 && clickLevel < 1e-5f && noiseLevel < 1e-5f;
    }
    /** Audio thread: the setting as stored by the last setParams (model, octave, drawbars,
        volume and click already limited to their ranges). */
    const OrganParams& currentParams() const noexcept { return params; }

private:
    /** One generator index of a voicing: its wavetable (none = never sounded) and pitch. */
    struct GenSpec
    {
        const float* table = nullptr; ///< kTableSize pairs (point, next point), shared through the cache
        double freq = 0.0;            ///< Hz
    };

    /** Running state of one tone generator. */
    struct Gen
    {
        double phaseStep = 0.0;   ///< cycles per sample
        double phaseOffset = 0.0; ///< 0..1
        uint32_t phaseInc = 0;    ///< whole-turn-free step in turns × 2^32
        const float* table = nullptr;
        float drawLevel = 0.0f, drawTarget = 0.0f, drawStep = 0.0f;
        float percLevel = 0.0f, percTarget = 0.0f, percStep = 0.0f;
        float drawSum = 0.0f, percSum = 0.0f; ///< targets accumulated during a rebuild
        bool active = false;
        bool fading = false; ///< belongs to the bank of the previous voicing
    };

    struct KeyRecord
    {
        uint32_t contacts = 0; ///< bit c set while contact c is closed
        bool down = false;     ///< the key is held
        bool active = false;   ///< sounding or still switching its contacts
    };

    struct Event
    {
        int64_t time = 0; ///< absolute sample time
        int key = 0;
        int contact = 0;
        bool down = false; ///< close, else open
    };

    struct TablePlan;
    /** Steps of `prepare`: which wavetables the generators need at this rate, the tables
        themselves, each generator's table and pitch, the fixed-size storage, and the key,
        clock and per-rate constants. */
    TablePlan planTables() const;
    void buildTables(const TablePlan& plan);
    void assignTables(const TablePlan& plan);
    void sizeBuffers();
    void clearPlayState() noexcept;

    void applyParams(const OrganParams& p, bool voicingChanged) noexcept;
    void changeVoicing() noexcept;
    void dropEvents(int key) noexcept;
    uint32_t phaseHash(int index) const noexcept;
    const Voicing& voicing() const noexcept;
    Gen* startGenerator(int index) noexcept;
    void addContributions(int note, int contact) noexcept;
    void applyDueEvents() noexcept;
    void rebuildTargets() noexcept;
    void normaliseLevel() noexcept;
    struct SteadyGroup;
    void renderGenerators(int m) noexcept;
    void addGroup(const SteadyGroup& group, const uint32_t* phases, int m) noexcept;
    void addUnknownGroups(int m, uint32_t along) noexcept;
    void removeSilent(int m) noexcept;
    uint32_t gridPhase(const Gen& g, int64_t grid) const noexcept;
    void forgetOrder() noexcept;
    void renderOutput(float* out, int m) noexcept;

    double sampleRate = 48000.0;
    uint32_t seed = 1;
    uint32_t rng = 1;
    OrganParams params;
    bool prepared = false;
    bool wide = false; ///< steady generators go eight samples at a time (AVX2)

    std::map<std::pair<int, int>, std::vector<float>> tableCache; ///< (harmonic set, count)
    std::array<std::vector<GenSpec>, kNumVoicings> specs;
    std::array<std::vector<Gen>, 2> banks;
    int bank = 0;
    std::vector<Gen*> active;
    int activeCount = 0;
    /** Each active generator's phase at the clock's last 64-sample mark (`gridPhasesAt`), known
        for the first `gridPhasesKnown` of the list. */
    std::vector<uint32_t> gridPhases;
    int64_t gridPhasesAt = -1;
    int gridPhasesKnown = 0;
    /** Up to four sounding generators whose levels hold, added up together in the list's
        order (or one that sounds in the percussion too): a chunk where no level moves plays the
        list from these without looking at each generator. */
    struct SteadyGroup
    {
        int count = 0;
        float percLevel = 0.0f; ///< above 0: one generator, into the percussion too
        std::array<const float*, 4> tables {};
        std::array<uint32_t, 4> incs {};
        std::array<float, 4> levels {}; ///< drawbar levels
        std::array<int, 4> slots {};    ///< their places in the list
    };
    std::vector<SteadyGroup> steadyGroups;
    int steadyGroupCount = 0;
    bool groupsKnown = false; ///< steadyGroups hold the list while no level, target or member moves
    std::array<KeyRecord, kNumKeys> keyRecords {};
    std::vector<Event> events; ///< sorted by time; capacity kMaxEvents after prepare

    int64_t clock = 0; ///< samples rendered since prepare
    bool dirty = false;
    bool levelDue = true;
    bool totalsKnown = false;                 ///< drawTotal and percTotal hold the list's sums
    double drawTotal = 0.0, percTotal = 0.0; ///< sums of the generators' larger level or target
    int pressedCount = 0;

    std::array<float, kVibratoLineSize> vibratoLine {};
    int vibratoWrite = 0;
    double lfoPhase = 0.0, lfoStep = 0.0, vibratoBase = 0.0, vibratoDepth = 0.0; // samples
    bool vibratoOn = false, chorus = false, triangleLfo = true;

    double percEnv = 1.0, percDecay = 1.0, percDrain = 0.0, percRecharge = 0.0;
    float clickLevel = 0.0f, clickDecay = 0.0f, clickLast = 0.0f;
    float noiseLevel = 0.0f, noiseDecay = 0.0f, noiseState = 0.0f;
    float drawbarGain = 1.0f, percGain = 0.0f, volume = 0.0f;
    float gain = 3.981071f, gainTarget = 3.981071f, gainFall = 0.0f, gainRise = 0.0f;

    std::vector<float> drawBuffer, percBuffer; ///< kMaxChunk samples after prepare

    /** Played note of each pipe rank for every shifted key from kLowestNote on. */
    static constexpr int kLowestNote = -24;
    static constexpr int kNoteSpan = 128 + 48;
    std::array<std::array<int16_t, kNoteSpan>, 9> pipeNotes {};
};
} // namespace sv::organ
