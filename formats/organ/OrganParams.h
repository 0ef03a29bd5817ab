#pragma once

#include <array>
#include <cstdint>

namespace sv::organ
{
/** The complete setting of the drawbar organ. Built by the processor from its parameters every
    block and by the organ preset reader from a preset file; applied with
    OrganEngine::setParams. Plain data, usable on any thread. */
struct OrganParams
{
    uint8_t model = 0; ///< voicing: 0 B3, 1 Vox, 2 Farfisa, 3 Pipe 1, 4 Pipe 2, 5 B3 Bass
    /** Drawbar settings 0..8 (fractions allowed) in footage order 16', 5 1/3', 8', 4',
        2 2/3', 2', 1 3/5', 1 1/3', 1'. */
    std::array<float, 9> drawbars { 8.0f, 8.0f, 8.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    bool percOn = false;   ///< percussion on
    bool perc3rd = false;  ///< percussion on the third harmonic (else the second)
    bool percFast = true;  ///< fast percussion decay
    bool percSoft = false; ///< soft percussion
    bool vibOn = false;    ///< vibrato/chorus on
    uint8_t vibType = 5;   ///< 0..5 = V1, V2, V3, C1, C2, C3
    float volumeDb = 0.0f; ///< organ level; -120 or less (or not finite) is silence
    int32_t octave = 0;    ///< octave shift, 12 semitones per step added to every key (-2..2)
    bool sustain = false;  ///< long release
    bool pedal = false;    ///< the sustain pedal holds organ notes (the processor's key-up rule)
    float click = 0.5f;    ///< key click amount 0..1

    /** Field-by-field equality; floats compare numerically, so a NaN never equals. */
    bool operator==(const OrganParams&) const = default;
};
} // namespace sv::organ
