/*
 * Wraps the engines behind the `Player` interface, each on private instances at `kSampleRate`: a
 * player is built from copied settings, takes `on` and `off` calls, renders blocks into
 * caller-owned left and right arrays and reports through `silent` when its voices have died away.
 * The FM and synth players zero each block, let their engines render into it and soft-clip the
 * result. The organ player renders mono and either spreads it through the rotary effect or copies
 * it to both arrays.
 */
#include "sampling/SelfSamplePlayers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sv::selfsample
{
// Identity up to 0.85 in magnitude; beyond it the excess is squashed by tanh, so the curve stays
// continuous at 0.85 and never reaches 1. Example: x = 1.0 gives 0.85 + 0.15 × tanh(1) ≈ 0.964.
float softClip(float x) noexcept
{
    const float a = std::abs(x);
    if (a <= 0.85f)
        return x;
    const float bent = 0.85f + 0.15f * std::tanh((a - 0.85f) / 0.15f);
    return x < 0.0f ? -bent : bent;
}

namespace
{
void clear(float* left, float* right, int n) noexcept
{
    std::memset(left, 0, sizeof(float) * static_cast<size_t>(n));
    std::memset(right, 0, sizeof(float) * static_cast<size_t>(n));
}

void clip(float* left, float* right, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        left[i] = softClip(left[i]);
        right[i] = softClip(right[i]);
    }
}
} // namespace

//==============================================================================
FmPlayer::FmPlayer(const FmSound& sound)
{
    awm.prepare(kSampleRate);
    fm.prepare(kSampleRate);
    fm.setPerformance(sound.performance);
    awm.setPerformance(sound.performance, sound.samples);
    fm.bright = sound.bright;
    fm.attack = sound.attack;
    fm.release = sound.release;
    fm.gain = sound.gain;
    awm.gain = sound.gain;
}

void FmPlayer::on(int note, int velocity)
{
    fm.noteOn(note, velocity);
    awm.noteOn(note, velocity);
}

void FmPlayer::off(int note)
{
    fm.noteOff(note);
    awm.noteOff(note);
}

void FmPlayer::render(float* left, float* right, int n)
{
    // The block is zeroed first, then both engines render into the same arrays in turn, and the
    // mix is soft-clipped last.
    clear(left, right, n);
    fm.render(left, right, n);
    awm.render(left, right, n);
    clip(left, right, n);
}

bool FmPlayer::silent() const
{
    return fm.activeVoices() == 0 && awm.activeVoices() == 0;
}

//==============================================================================
OrganPlayer::OrganPlayer(const sv::organ::OrganParams& settings, bool withRotary, float drive)
    : rotary(withRotary)
{
    sv::organ::OrganParams p = settings;
    p.volumeDb = 0.0f;
    p.pedal = false;
    // Stored before the preparation, which applies it: the voicing starts as it is, without
    // the crossfade a model change makes on a prepared engine.
    organ.setParams(p);
    organ.prepare(kSampleRate);
    organ.setParams(p);

    effect.speed = 0;
    effect.prepare(kSampleRate);
    effect.on = rotary;
    effect.speed = 0;
    // A non-finite drive becomes 0; any other value is clamped to [0, 1].
    effect.drive = std::isfinite(drive) ? std::clamp(drive, 0.0f, 1.0f) : 0.0f;
    // Matches the 512-frame blocks of the recorder; a larger `n` simply grows the vector in
    // `render`.
    mono.reserve(512);
}

void OrganPlayer::on(int note, int)
{
    // Velocity is ignored: the organ engine takes only the note.
    organ.noteOn(note);
}

void OrganPlayer::off(int note)
{
    organ.noteOff(note);
}

void OrganPlayer::render(float* left, float* right, int n)
{
    mono.resize(static_cast<size_t>(n));
    organ.render(mono.data(), n);
    // Without the rotary, `channels()` is 1 and callers keep only the left copy.
    if (rotary)
        effect.process(mono.data(), left, right, n);
    else
    {
        std::memcpy(left, mono.data(), sizeof(float) * static_cast<size_t>(n));
        std::memcpy(right, mono.data(), sizeof(float) * static_cast<size_t>(n));
    }
}

bool OrganPlayer::silent() const
{
    // A note may have ended while the key click or noise still rings, so both levels must also
    // fall under 1e-5.
    return organ.getActiveCount() == 0 && organ.getClickLevel() < 1e-5f && organ.getNoiseLevel() < 1e-5f;
}

//==============================================================================
SynthPlayer::SynthPlayer(const sv::synth::SynthParams& settings, const sv::nsmp::SampleSound* sample)
{
    synth.prepare(kSampleRate);
    synth.lfoRandom = 12345;
    synth.setSample(sample);
    synth.params = settings;
    // Set after the copy of `settings`, which would otherwise overwrite it.
    synth.params.tune = 0.0f;
}

void SynthPlayer::on(int note, int velocity)
{
    synth.noteOn(note, velocity);
}

void SynthPlayer::off(int note)
{
    synth.noteOff(note);
}

void SynthPlayer::render(float* left, float* right, int n)
{
    clear(left, right, n);
    synth.render(left, right, n);
    clip(left, right, n);
}

bool SynthPlayer::silent() const
{
    return synth.activeVoiceCount() == 0;
}
} // namespace sv::selfsample
