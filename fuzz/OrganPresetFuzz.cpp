/*
 * Feeds arbitrary bytes to sv::organ::parseNs4o and drops the result and message, so only a crash
 * fails an input.
 */
#include "formats/presets/OrganPreset.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::string error;
    auto result = sv::organ::parseNs4o(data, size, error);
    (void) result;
    return 0;
}
