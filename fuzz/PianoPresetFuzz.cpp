/*
 * Feeds arbitrary bytes to sv::npno::parseNs4n and drops the result and message, so only a crash
 * fails an input.
 */
#include "formats/presets/PianoPreset.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::string error;
    auto result = sv::npno::parseNs4n(data, size, error);
    (void) result;
    return 0;
}
