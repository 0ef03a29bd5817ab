// The stereo piano the piano benchmarks play, shared by the engine's and the processor's.
#pragma once

#include "tests/fixtures/PianoSoundBuilder.h"

#include <memory>

namespace sv::bench
{
/** A stereo piano of 22 zones (four keys each from key 21), every stroke 1.5 s and looped,
    with main, pedal-down and release-noise layers: about 12 MB of audio, like a small library
    (and like the one the LV2 host's piano comparison plays). */
inline std::unique_ptr<sv::PianoSound> makeBenchPiano()
{
    sv::test::PianoSoundBuilder b(2);
    for (int zone = 0; zone < 22; ++zone)
    {
        const int low = 21 + 4 * zone;
        const int z = b.addZone(low - 2, zone == 0 ? 0 : low, zone == 21 ? 127 : low + 3);
        for (int type = 0; type < 3; ++type)
        {
            sv::test::TestStroke s;
            s.zone = z;
            s.type = type;
            s.samples = sv::test::sineSamples(66150, 0.0031 * (zone + 1), 12000, 2);
            if (type != 2)
            {
                s.loopStart = 22050;
                s.loopEnd = 66150;
            }
            b.addStroke(s);
        }
    }
    return b.build();
}
} // namespace sv::bench
