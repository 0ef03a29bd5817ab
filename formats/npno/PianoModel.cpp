#include "formats/npno/PianoSound.h"

#include <algorithm>
#include <cmath>

namespace sv
{
int npno::Piano::strokeFor(int group, int velocity, int levelOffset, int type) const
{
    const int v = std::clamp(velocity, 1, 127);
    // Attenuation in 0.1 dB asked for by the velocity: 0 at 127, 200 (20 dB) below about 13.
    const double fromVelocity = std::clamp(-200.0 * std::log10(v / 127.0), 0.0, 200.0);
    const double x = levelOffset + fromVelocity;

    int chosen = -1;
    int previousLevel = 0;
    for (const auto& s : strokes)
    {
        if (s.group != group || s.type != type)
            continue;
        if (chosen < 0)
            chosen = s.index;
        else if (x >= s.level - (s.level - previousLevel) / 2)
            chosen = s.index;
        previousLevel = s.level;
    }
    return chosen;
}

std::string PianoSound::displayName() const
{
    if (piano.variant.empty())
        return piano.name;
    return piano.name + " (" + piano.variant + ")";
}
} // namespace sv
