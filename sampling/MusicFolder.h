#pragma once

#include <juce_core/juce_core.h>

namespace sv
{
/** The program's folder in the user's Music folder: "Sonvarex Orvel", unless that does not exist
    and an older "Sonvara Orvel" folder does, in which case that one. Creates nothing. Parent of
    the autosampler's "Muestras" and of the exports' "Sonvara Pro". Any thread. */
juce::File orvelMusicFolder();
} // namespace sv
