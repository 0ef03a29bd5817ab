#pragma once

#include "formats/npno/PianoSound.h"
#include "formats/nsmp/SampleSound.h"
#include "sampling/PsndWriter.h"

#include <atomic>
#include <string>
#include <vector>

namespace sv::pianoexport
{
/** A piano made into a sampled instrument for the .psnd writer. */
struct Converted
{
    sv::nsmp::SampleSound sound;                ///< strokes at 44100 Hz; decays travel in the extras
    std::vector<sv::psnd::ZoneExtra> zoneExtras; ///< one per zone of `sound`, same order
    int mainZones = 0;
    int releaseZones = 0;
};

/** Converts a loaded piano: one stroke per decoded main or release-noise recording, one zone
    per key and velocity run with the key's decay, loop decay and release time, and for every
    release-noise zone the fall of the held note measured on a private piano engine. Moves the
    decoded audio out of `piano`, which must not be played afterwards. False with `error` set
    when the piano has no recordings or no key plays; when `cancel` (may be null) becomes true,
    false with "Cancelado.". Worker thread. */
bool convert(sv::PianoSound& piano, Converted& out, std::string& error, const std::atomic<bool>* cancel = nullptr);
} // namespace sv::pianoexport
