#pragma once

#include "formats/synth/SynthParams.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sv::synth
{
/** One raw layer of a Nord synth preset (.ns4y): the unsigned bit field of each setting, or -1
    when the file does not hold it. Members follow the order of kFields. */
struct SynthLayer
{
    int64_t on = -1;
    int64_t volume = -1;
    int64_t octave = -1;
    int64_t source = -1;
    int64_t sampleId = -1;
    int64_t oscType = -1;
    int64_t oscCat = -1;
    int64_t oscWave = -1;
    int64_t oscCtrl = -1;
    int64_t fine = -1;
    int64_t coarse = -1;
    int64_t oscEnvA = -1;
    int64_t oscEnvD = -1;
    int64_t oscEnvR = -1;
    int64_t oscEnvAmt = -1;
    int64_t oscEnvPitch = -1;
    int64_t oscEnvVel = -1;
    int64_t lfoTarget = -1;
    int64_t lfoShape = -1;
    int64_t lfoRate = -1;
    int64_t lfoAmt = -1;
    int64_t ampA = -1;
    int64_t ampD = -1;
    int64_t ampR = -1;
    int64_t ampVel = -1;
    int64_t filterOn = -1;
    int64_t filterType = -1;
    int64_t cutoff = -1;
    int64_t reso = -1;
    int64_t track = -1;
    int64_t drive = -1;
    int64_t fEnvAmt = -1;
    int64_t fEnvA = -1;
    int64_t fEnvD = -1;
    int64_t fEnvR = -1;
    int64_t fVel = -1;
    int64_t mono = -1;
    int64_t legato = -1;
    int64_t glide = -1;
    int64_t unison = -1;
    int64_t vibMode = -1;
    int64_t vibRate = -1;
    int64_t vibAmt = -1;
    int64_t susPed = -1;
    int64_t pan = -1;

    /** The value of row `row` of kFields (0..44). */
    int64_t& operator[](std::size_t row);
    int64_t operator[](std::size_t row) const;
};

/** One bit field of the preset: first and last bit (inclusive) for layers A, B and C. */
struct SynthField
{
    const char* name;
    int start[3];
    int end[3];
};

inline constexpr std::size_t kSynthFieldCount = 45;

/** The bit fields of a synth preset, in the order of SynthLayer's members. */
extern const std::array<SynthField, kSynthFieldCount> kFields;

/** Reads the three layers (A, B, C) of a synth preset from the whole file's bytes. Fails only on
    a wrong magic, setting `error`; a truncated file yields -1 for the fields it lacks. */
std::optional<std::array<SynthLayer, 3>> parseNs4y(const unsigned char* data, std::size_t size, std::string& error);

/** The synth setting of one raw layer. Fields the preset lacks (-1) are converted like any
    other value; the engine clamps what it plays. */
SynthParams paramsFromLayer(const SynthLayer& layer);
} // namespace sv::synth
