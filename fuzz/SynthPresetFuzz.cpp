/*
 * Feeds arbitrary bytes to sv::synth::parseNs4y and drops the result and message, so only a crash
 * fails an input.
 */
#include "formats/presets/SynthPreset.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::string error;
    auto result = sv::synth::parseNs4y(data, size, error);
    (void) result;
    return 0;
}
