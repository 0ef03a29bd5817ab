// Turns arbitrary raw synth layers into engine settings (sv::synth::paramsFromLayer) and plays
// them: the input is read as the 45 fields of a layer, eight bytes each (missing ones are -1,
// as in a cut preset), so every value a preset could hold, and many it could not, reaches the
// conversion and the engine. No sample, no allocation; the calling thread only.
#include "engines/SynthEngine.h"
#include "formats/presets/SynthPreset.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    sv::synth::SynthLayer layer;
    for (std::size_t row = 0; row < sv::synth::kSynthFieldCount; ++row)
    {
        int64_t value = -1;
        if (size >= (row + 1) * 8)
            std::memcpy(&value, data + row * 8, 8);
        layer[row] = value;
    }
    const sv::synth::SynthParams params = sv::synth::paramsFromLayer(layer);

    static sv::synth::SynthEngine engine;
    engine.prepare(48000.0);
    engine.params = params;
    static float left[128], right[128];
    for (int key : {24, 60, 100})
        engine.noteOn(key, 100);
    for (int b = 0; b < 8; ++b)
    {
        if (b == 4)
            engine.allNotesOff(false);
        std::memset(left, 0, sizeof left);
        std::memset(right, 0, sizeof right);
        engine.render(left, right, 128);
        for (int i = 0; i < 128; ++i)
            if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
                __builtin_trap();
    }
    return 0;
}
