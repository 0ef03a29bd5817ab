#pragma once

#include "engines/AwmEngine.h"
#include "engines/FmxEngine.h"
#include "engines/OrganEngine.h"
#include "engines/Rotary.h"
#include "engines/SynthEngine.h"
#include "sampling/SelfSampler.h"

#include <vector>

namespace sv::selfsample
{
/** Soft clip of the FM and synth players: values beyond ±0.85 bend smoothly towards ±1. */
float softClip(float x) noexcept;

/** A Yamaha performance on private FM and AWM engines at 48 kHz, stereo. */
class FmPlayer final : public Player
{
public:
    explicit FmPlayer(const FmSound& sound);
    void on(int note, int velocity) override;
    void off(int note) override;
    void render(float* left, float* right, int n) override;
    bool silent() const override;
    int channels() const override { return 2; }

private:
    sv::fmx::FmxEngine fm;
    sv::awm::AwmEngine awm;
};

/** The drawbar organ on a private engine at 48 kHz: mono, or stereo through a private rotary
    effect turning at slow speed. Its level ignores the organ volume and no pedal holds notes. */
class OrganPlayer final : public Player
{
public:
    OrganPlayer(const sv::organ::OrganParams& settings, bool rotary, float drive);
    void on(int note, int velocity) override;
    void off(int note) override;
    void render(float* left, float* right, int n) override;
    bool silent() const override;
    int channels() const override { return rotary ? 2 : 1; }

private:
    sv::organ::OrganEngine organ;
    sv::organ::Rotary effect;
    std::vector<float> mono;
    bool rotary = false;
};

/** The synth layer on a private engine at 48 kHz, in tune whatever the global tuning. */
class SynthPlayer final : public Player
{
public:
    SynthPlayer(const sv::synth::SynthParams& settings, const sv::nsmp::SampleSound* sample);
    void on(int note, int velocity) override;
    void off(int note) override;
    void render(float* left, float* right, int n) override;
    bool silent() const override;
    int channels() const override { return 2; }

private:
    sv::synth::SynthEngine synth;
};
} // namespace sv::selfsample
