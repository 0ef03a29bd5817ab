#pragma once

#include "formats/ysfc/YamahaLibrary.h"

#include <vector>

namespace sv::ysfc
{
/** Indices into `library.performances` of the performances the FM and AWM engines can play
    whole, ascending: no drum part, no switched-on element the library cannot play, and
    something to sound (an FM part switched on with a volume above 0, or a playable element
    switched on in a sample part). Shared by the processor's Yamaha opening and the library
    scan. Any thread. */
std::vector<int> playablePerformances(const Library& library);
} // namespace sv::ysfc
