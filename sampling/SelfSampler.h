#pragma once

#include "formats/synth/SynthParams.h"
#include "formats/nsmp/SampleSound.h"
#include "formats/organ/OrganParams.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sv::ysfc
{
struct Performance;
}
namespace sv::awm
{
struct SampleSet;
}

/** The self-sampler: renders the plug-in's own organ, synth or FM sound note by note at
    48 kHz on private engine instances, cleans every take and assembles the kept takes into a
    sampled instrument. Nothing here touches the processor or its live engines; everything runs
    on a job's worker threads. */
namespace sv::selfsample
{
/** Every take is rendered at this rate. */
constexpr double kSampleRate = 48000.0;

/** What to render. */
struct Plan
{
    int lowNote = 21;                 ///< lowest MIDI note
    int highNote = 108;               ///< highest MIDI note, always rendered
    int step = 3;                     ///< semitones between rendered notes; below 1 counts as 1
    std::vector<int> velocities { 100 }; ///< one velocity layer each, in this order
    double holdSeconds = 3.0;         ///< note-on to note-off
    double tailSeconds = 2.0;         ///< longest tail recorded after the note-off
    bool loop = true;                 ///< ask the clean-up for a sustain loop
    double loopFromSeconds = 0.0;     ///< no loop before this (and decay measured from it); 0 = no wish
    bool flattenDecay = false;        ///< hold each take's level and store its fall as a decay rate
};

/** An FM source: a Yamaha performance with its AWM waves and the user's offsets. The pointed-to
    objects are not owned and must outlive every player made from the record. */
struct FmSound
{
    const sv::ysfc::Performance* performance = nullptr;
    const sv::awm::SampleSet* samples = nullptr; ///< may be null
    float bright = 0.0f;  ///< -1..1
    float attack = 0.0f;  ///< -1..1
    float release = 0.0f; ///< -1..1
    float gain = 1.0f;    ///< linear, both engines
};

/** What listening to one FM note found. The defaults are those of a probe that heard nothing. */
struct FmProbe
{
    bool noSound = true;
    bool steady = false;          ///< the sound holds a constant level
    bool slowDecay = false;       ///< still sounds after 8 s but keeps falling
    double settleSeconds = 0.0;   ///< when the steady level is reached
    double peakSeconds = 0.0;     ///< when the loudest 50 ms block occurs
    double decaySeconds = 8.0;    ///< when the level is 60 dB below the peak (8 if never)
    double measuredRelease = 0.3; ///< release time in seconds
};

/** One note source, made fresh for every take and destroyed after it. Owns its engines. */
class Player
{
public:
    virtual ~Player() = default;
    /** Starts a note. */
    virtual void on(int note, int velocity) = 0;
    /** Releases it. */
    virtual void off(int note) = 0;
    /** Writes (does not add) n frames into both buffers. */
    virtual void render(float* left, float* right, int n) = 0;
    /** Nothing sounds any more. */
    virtual bool silent() const = 0;
    /** 1 or 2: the channel count of the takes. */
    virtual int channels() const = 0;
};

using PlayerFactory = std::function<std::unique_ptr<Player>()>;

/** Message of a render in which nothing sounded. */
inline const char* const kNothingSounds = "No suena ninguna nota con estos ajustes.";
/** Message of a render that ran out of memory. */
inline const char* const kOutOfMemory = "No hay memoria suficiente para exportar.";

/** The notes a plan renders, ascending: lowNote, lowNote + step, ... up to highNote, and
    highNote itself appended when the steps miss it. Any thread. */
std::vector<int> planNotes(const Plan& plan);

/** Renders every (velocity layer, note) take of `plan` with players from `factory`, cleans
    each take and assembles the kept ones into a new sound, the loudest sample at ±30000.
    `progress` (may be null) receives the fraction of takes done. Returns null with `error`
    set when nothing sounded. When `cancel` (may be null) becomes true the render stops within
    one block of 512 frames and returns null with an empty `error`. Running out of memory
    returns null with `kOutOfMemory`. The render thread. */
std::unique_ptr<sv::nsmp::SampleSound> renderWith(const PlayerFactory& factory, const Plan& plan,
                                                  std::atomic<double>* progress, std::string& error,
                                                  const std::atomic<bool>* cancel = nullptr);

/** `renderWith` on organ players: through the rotary effect at slow speed when
    `recordRotarySlow`, else dry and mono. */
std::unique_ptr<sv::nsmp::SampleSound> renderOrgan(const sv::organ::OrganParams& settings, bool recordRotarySlow,
                                                   float rotaryDrive, const Plan& plan,
                                                   std::atomic<double>* progress, std::string& error,
                                                   const std::atomic<bool>* cancel = nullptr);

/** `renderWith` on synth players; `sample` may be null. */
std::unique_ptr<sv::nsmp::SampleSound> renderSynth(const sv::synth::SynthParams& settings,
                                                   const sv::nsmp::SampleSound* sample, const Plan& plan,
                                                   std::atomic<double>* progress, std::string& error,
                                                   const std::atomic<bool>* cancel = nullptr);

/** `renderWith` on FM players. */
std::unique_ptr<sv::nsmp::SampleSound> renderFm(const FmSound& sound, const Plan& plan,
                                                std::atomic<double>* progress, std::string& error,
                                                const std::atomic<bool>* cancel = nullptr);

/** Renders `player` for `seconds` and returns one level in dB (mean power of both channels)
    per 50 ms block. Stops early, returning the blocks so far, when `cancel` becomes true. */
std::vector<double> levels(Player& player, double seconds, const std::atomic<bool>* cancel = nullptr);

/** Listens to C4 at velocity 100 on fresh FM players and measures the sound. A cancelled
    probe returns the values of a probe that heard nothing. The FM tables must be prepared. */
FmProbe probeFm(const FmSound& sound, const std::atomic<bool>* cancel = nullptr);

/** Adjusts an FM plan to what the probe found (velocities untouched). */
void applyProbe(const FmProbe& probe, Plan& plan);

/** Decay flattening of one take buffer (channels × frames, note-on at frame 480) before the
    clean-up: measures the steady fall from max(loopFromSeconds, 1) s to `noteOff`, lifts the
    take to hold its level and returns the fall in dB per second (at most 40), or 0 when the
    take is left alone. */
double flattenTakeDecay(juce::AudioBuffer<float>& take, int noteOff, double loopFromSeconds);
} // namespace sv::selfsample
