/*
 * Picks the program folder under the user's Music folder, falling back to the older name only when
 * the current one is absent.
 */
#include "sampling/MusicFolder.h"

namespace sv
{
juce::File orvelMusicFolder()
{
    const auto music = juce::File::getSpecialLocation(juce::File::userMusicDirectory);
    const auto current = music.getChildFile("Sonvarex Orvel");
    const auto older = music.getChildFile("Sonvara Orvel");
    if (!current.exists() && older.isDirectory())
        return older;
    return current;
}
} // namespace sv
