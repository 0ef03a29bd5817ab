#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// The complete setting of the synth layer. Header-only: the synth preset reader fills it without
// linking the engine, the processor fills it from its parameters before every block, and the
// engine plays it.

namespace sv::synth
{
/** One synth patch. Plain record, copied by value. Ranges are those of the parameters that
    feed it; the engine clamps whatever comes in (see `clamped`). */
struct SynthParams
{
    uint8_t source = 0;      ///< 0 "Analog", 1 "FM-H", 2 "FM-I", 3 "Wave", 4 "Sample"
    int category = 0;        ///< analog wave category 0…7
    int wave = 2;            ///< 0…60: wave in the category (Analog), modulator ratio (FM), shape (Wave)
    float oscCtrl = 0.0f;    ///< 0…127: shape, mix, sync ratio or FM depth, depending on the wave
    int coarse = 0;          ///< −24…24 semitones
    int fine = 0;            ///< −50…50 cents
    int octave = 0;          ///< −2…2 octaves
    float oscEnvA = 0.0f;    ///< 0…127 oscillator envelope attack
    float oscEnvD = 60.0f;   ///< 0…127 oscillator envelope decay
    float oscEnvR = 0.0f;    ///< 0…127 oscillator envelope release
    float oscEnvAmt = 0.0f;  ///< −63…63 oscillator envelope amount
    bool oscEnvPitch = false; ///< the oscillator envelope bends pitch instead of the control
    bool oscEnvVel = false;   ///< the oscillator envelope amount follows velocity
    bool filterOn = true;
    uint8_t filterType = 1;  ///< 0 "LP12", 1 "LP24", 2 "LPM", 3 "LP+HP", 4 "BP", 5 "HP"
    float cutoff = 100.0f;   ///< 0…127 (127 = open)
    float reso = 0.0f;       ///< 0…127 resonance; for "LP+HP" the high-pass frequency
    int track = 2;           ///< key tracking in thirds, 0…3
    int drive = 0;           ///< filter input saturation, 0…3
    float fEnvAmt = 0.0f;    ///< 0…127 filter envelope amount
    float fEnvA = 0.0f;      ///< 0…127
    float fEnvD = 60.0f;     ///< 0…127
    float fEnvR = 40.0f;     ///< 0…127
    bool filterVel = false;  ///< the filter envelope amount follows velocity
    float ampA = 0.0f;       ///< 0…127
    float ampD = 127.0f;     ///< 0…127; 127 holds the level
    float ampR = 40.0f;      ///< 0…127
    int ampVel = 1;          ///< velocity sensitivity 0…3, 12 dB per step
    int lfoTarget = 0;       ///< 0 off, 1 "Osc" (control), 2 "Tono" (pitch), 3 "Filtro" (cutoff)
    int lfoShape = 0;        ///< 0 "Tri", 1 "Saw", 2 "Inv", 3 "Sq", 4 "S/H"
    float lfoRate = 40.0f;   ///< 0…127
    float lfoAmt = 0.0f;     ///< 0…127
    int vibMode = 0;         ///< 0 off, 1 on, 2 "Retardo" (delayed), 3 "Rueda" (wheel), 4 "A.T."
    float vibRate = 60.0f;   ///< 0…127
    float vibAmt = 10.0f;    ///< 0…50
    bool mono = false;
    bool legato = false;     ///< mono only: no retrigger while a note is held
    float glide = 0.0f;      ///< 0…127 glide time; 0 = off
    int unison = 0;          ///< 0…3 extra detuned oscillator copies
    float tune = 0.0f;       ///< global fine tuning in cents (0 from a preset)
};

namespace detail
{
inline float clampValue(float v, float lo, float hi, float fallback) noexcept
{
    if (std::isnan(v))
        return fallback;
    return std::min(std::max(v, lo), hi);
}

inline int clampValue(int v, int lo, int hi) noexcept { return std::min(std::max(v, lo), hi); }
} // namespace detail

/** The record with every field inside its range: a field that a preset does not hold (−1),
    a value past its range or a NaN becomes the nearest valid value (NaN the field's default),
    so no time, level or table index made from it can be undefined. Any thread. */
inline SynthParams clamped(const SynthParams& in) noexcept
{
    using detail::clampValue;
    const SynthParams d {};
    SynthParams p = in;
    p.source = static_cast<uint8_t>(std::min<int>(in.source, 4));
    p.category = clampValue(in.category, 0, 7);
    p.wave = clampValue(in.wave, 0, 60);
    p.oscCtrl = clampValue(in.oscCtrl, 0.0f, 127.0f, d.oscCtrl);
    p.coarse = clampValue(in.coarse, -24, 24);
    p.fine = clampValue(in.fine, -50, 50);
    p.octave = clampValue(in.octave, -2, 2);
    p.oscEnvA = clampValue(in.oscEnvA, 0.0f, 127.0f, d.oscEnvA);
    p.oscEnvD = clampValue(in.oscEnvD, 0.0f, 127.0f, d.oscEnvD);
    p.oscEnvR = clampValue(in.oscEnvR, 0.0f, 127.0f, d.oscEnvR);
    p.oscEnvAmt = clampValue(in.oscEnvAmt, -63.0f, 63.0f, d.oscEnvAmt);
    p.filterType = static_cast<uint8_t>(std::min<int>(in.filterType, 5));
    p.cutoff = clampValue(in.cutoff, 0.0f, 127.0f, d.cutoff);
    p.reso = clampValue(in.reso, 0.0f, 127.0f, d.reso);
    p.track = clampValue(in.track, 0, 3);
    p.drive = clampValue(in.drive, 0, 3);
    p.fEnvAmt = clampValue(in.fEnvAmt, 0.0f, 127.0f, d.fEnvAmt);
    p.fEnvA = clampValue(in.fEnvA, 0.0f, 127.0f, d.fEnvA);
    p.fEnvD = clampValue(in.fEnvD, 0.0f, 127.0f, d.fEnvD);
    p.fEnvR = clampValue(in.fEnvR, 0.0f, 127.0f, d.fEnvR);
    p.ampA = clampValue(in.ampA, 0.0f, 127.0f, d.ampA);
    p.ampD = clampValue(in.ampD, 0.0f, 127.0f, d.ampD);
    p.ampR = clampValue(in.ampR, 0.0f, 127.0f, d.ampR);
    p.ampVel = clampValue(in.ampVel, 0, 3);
    p.lfoTarget = clampValue(in.lfoTarget, 0, 3);
    p.lfoShape = clampValue(in.lfoShape, 0, 4);
    p.lfoRate = clampValue(in.lfoRate, 0.0f, 127.0f, d.lfoRate);
    p.lfoAmt = clampValue(in.lfoAmt, 0.0f, 127.0f, d.lfoAmt);
    p.vibMode = clampValue(in.vibMode, 0, 4);
    p.vibRate = clampValue(in.vibRate, 0.0f, 127.0f, d.vibRate);
    p.vibAmt = clampValue(in.vibAmt, 0.0f, 50.0f, d.vibAmt);
    p.glide = clampValue(in.glide, 0.0f, 127.0f, d.glide);
    p.unison = clampValue(in.unison, 0, 3);
    p.tune = clampValue(in.tune, -1200.0f, 1200.0f, d.tune);
    return p;
}

/** Name of an analog wave category ("Pure" … "Misc"); "Analog" outside 0…7. Any thread. */
inline const char* analogCategoryName(int category) noexcept
{
    static constexpr const char* kNames[8] = {"Pure", "Sub Osc", "Sync", "Shape", "Shape Sine", "Multi", "Super", "Misc"};
    return category >= 0 && category < 8 ? kNames[category] : "Analog";
}

/** Number of analog waves in a category (7, 3, 9, 5, 7, 6, 5, 3; 45 in all); 0 outside 0…7.
    Any thread. */
inline int analogWaveCount(int category) noexcept
{
    static constexpr int kCounts[8] = {7, 3, 9, 5, 7, 6, 5, 3};
    return category >= 0 && category < 8 ? kCounts[category] : 0;
}

/** Name of the analog wave `wave` of a category; the category's name when the wave is not in
    its list, "Analog" for a category outside 0…7. Any thread. */
inline const char* analogWaveName(int category, int wave) noexcept
{
    static constexpr const char* kPure[] = {"Pure Sine", "Pure Triangle", "Pure Saw", "Pure Square",
                                            "Pure Pulse 33", "Pure Pulse 10", "Pure White Noise"};
    static constexpr const char* kSub[] = {"Sub Square Saw", "Sub Pulse Saw", "Sub Sine Saw"};
    static constexpr const char* kSync[] = {"Sync Sine", "Sync Triangle", "Sync Saw",
                                            "Sync Square", "Sync Pulse 33", "Sync Pulse 10",
                                            "Sync Chop Saw 1", "Sync Chop Saw 2", "Sync Chop Square"};
    static constexpr const char* kShape[] = {"Shape Triangle", "Shape Saw", "Shape Square",
                                             "Shape Half Sine", "Shape Parabolic"};
    static constexpr const char* kShapeSine[] = {"Shape Sine Saw", "Shape Sine Square", "Shape Sine Pulse",
                                                 "Shape Sine Squeeze", "Shape Sine Fold", "Shape Sine ESaw",
                                                 "Shape Sine ESquare"};
    static constexpr const char* kMulti[] = {"Multi Saw", "Multi Saw 8ve", "Multi Saw 5th",
                                             "Multi Saw 5th+", "Multi Saw 8ve 8ve+", "Multi Saw 8ve 5th+"};
    static constexpr const char* kSuper[] = {"Super Saw", "Super Square", "Super Organ",
                                             "Super Saw Bright", "Super Square Bright"};
    static constexpr const char* kMisc[] = {"Pink Noise", "Red Noise", "Bell"};
    struct List
    {
        const char* const* names;
        int count;
    };
    static constexpr List kLists[8] = {{kPure, 7}, {kSub, 3}, {kSync, 9}, {kShape, 5},
                                       {kShapeSine, 7}, {kMulti, 6}, {kSuper, 5}, {kMisc, 3}};
    if (category < 0 || category >= 8)
        return "Analog";
    const List& list = kLists[category];
    return wave >= 0 && wave < list.count ? list.names[wave] : analogCategoryName(category);
}
} // namespace sv::synth
