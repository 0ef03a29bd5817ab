#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sv::nsmp
{
/** The common model of a sampled instrument: strokes of interleaved 16-bit audio and the zones
    that map key and velocity ranges onto them. Read from .nsmp and .svm files, built by the
    self-sampler and the piano export; whoever receives it owns it, engines only point at it. */
struct SampleSound
{
    /** One recording. A newly made record is empty and all zero. */
    struct Stroke
    {
        std::vector<int16_t> data; ///< interleaved, frames × channels values
        int frames = 0;
        int channels = 0;
        double sampleRate = 0.0;   ///< recording rate in Hz
        bool loop = false;         ///< frames loopStart..loopEnd-1 repeat while the note sounds
        int loopStart = 0;
        int loopEnd = 0;           ///< frame after the loop's last; Nord strokes: always frames
        double loopDecay = 0.0;    ///< level fall while the loop repeats, dB per second; 0 = none
        double decay = 0.0;        ///< level fall while the key is held, dB per second; 0 = none
    };

    /** One playable key and velocity range. */
    struct Zone
    {
        int rootKey = 60;  ///< key at which the stroke sounds at its recorded pitch
        int lowKey = 0;    ///< inclusive
        int highKey = 127; ///< inclusive
        int velLow = 1;    ///< inclusive
        int velHigh = 127; ///< inclusive
        int stroke = 0;    ///< index into strokes; always valid
        bool oneShot = false; ///< plays to the stroke's end and ignores key-up
        int velocity = -1; ///< recorded velocity; -1 when unknown or the zone covers all velocities
    };

    std::string path;  ///< file the sound was read from, as passed to the reader (UTF-8)
    std::string name;  ///< display name; may be empty
    int formatVersion = 4; ///< Nord generation (3 or 4); 0 for a .svm library
    bool releaseUnloopedOnKeyUp = false; ///< true: key-up releases every zone that is not one-shot
    std::vector<Stroke> strokes;
    std::vector<Zone> zones;   ///< in file order; never empty in a sound a reader returns
};
} // namespace sv::nsmp
