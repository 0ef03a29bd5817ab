/*
 * Picks a stroke for a played velocity by turning the velocity into attenuation and matching it
 * against a group's stroke levels.
 */
#include "formats/npno/PianoSound.h"

#include <algorithm>
#include <cmath>

namespace sv
{
int npno::Piano::strokeFor(int group, int velocity, int levelOffset, int type) const
{
    return strokeAtLevel(group, levelOffset + velocityAttenuation(velocity), type);
}

int npno::Piano::strokeAtLevel(int group, double attenuation, int type) const
{
    int chosen = -1;
    int previousLevel = 0;
    for (const auto& s : strokes)
    {
        if (s.group != group || s.type != type)
            continue;
        // Matching strokes are taken in stored order, and a later one wins once the attenuation
        // reaches halfway to its level: after levels 0 then 40, it switches at 20.
        if (chosen < 0)
            chosen = s.index;
        else if (attenuation >= s.level - (s.level - previousLevel) / 2)
            chosen = s.index;
        previousLevel = s.level;
    }
    return chosen;
}

double npno::Piano::velocityAttenuation(int velocity)
{
    const int v = std::clamp(velocity, 1, 127);
    // In tenths of a decibel: velocity 127 gives 0, 64 gives about 59.5, and 1 gives 421, capped
    // at 200.
    return std::clamp(-200.0 * std::log10(v / 127.0), 0.0, 200.0);
}

std::string PianoSound::displayName() const
{
    if (piano.variant.empty())
        return piano.name;
    return piano.name + " (" + piano.variant + ")";
}
} // namespace sv
