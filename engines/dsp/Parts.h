#pragma once

// What the FM and sample (AWM) engines share about the parts of a Yamaha performance: which
// parts a key sounds on, and the constant-power pan law of part (and element and keybank) pans.

#include "formats/ysfc/YamahaLibrary.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sv::dsp
{
/** Low <= high: the closed range; low > high wraps around (at or above low, or at or below
    high). */
constexpr bool inRange(int value, int low, int high) noexcept
{
    return low <= high ? (value >= low && value <= high) : (value >= low || value <= high);
}

/** Calls `sound(index, part)` for every part of `parts[0..count)` that a key at a velocity
    sounds on, in order: among the parts that are on with keyboard control all play; with none
    of those, only part 0 plays (when it is on). A part plays a key and velocity within its note
    and velocity ranges (wrapping ranges allowed). `Part` derives from PartInfo. */
template <class Part, class Sound>
void forEachSoundingPart(const Part* parts, int count, int key, int velocity, Sound&& sound)
{
    bool keyboardParts = false;
    for (int i = 0; i < count; ++i)
        keyboardParts = keyboardParts || (parts[i].on && parts[i].keyboard);
    for (int i = 0; i < count; ++i)
    {
        const sv::ysfc::PartInfo& p = parts[i];
        if (!p.on || (keyboardParts ? !p.keyboard : i != 0))
            continue;
        if (!inRange(key, p.noteLow, p.noteHigh) || !inRange(velocity, p.velLow, p.velHigh))
            continue;
        sound(i, parts[i]);
    }
}

/** A stored pan value (64 centre, 1 hard left, 127 hard right) as an offset -1..1; offsets of
    part, element and keybank add up. */
constexpr double panOffset(int pan) noexcept { return (pan - 64) / 63.0; }

/** Left and right gains of a pan. */
struct PanGains
{
    float left = 0.0f;
    float right = 0.0f;
};

/** Constant-power gains of a summed pan offset: cos and sin of a quarter turn across -1..1,
    held at the ends (below -1 is hard left, above 1 hard right). */
inline PanGains panGains(double offset) noexcept
{
    const double angle = offset < -1.0 ? 0.0 : (std::min(offset, 1.0) + 1.0) * std::numbers::pi / 4.0;
    return { float(std::cos(angle)), float(std::sin(angle)) };
}
} // namespace sv::dsp
