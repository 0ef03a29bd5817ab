#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sv::nsmp
{
/** One row of the sample name table: a sample of the Nord sample library by its name hash. */
struct SampleName
{
    uint64_t id;      ///< only the low 32 bits are compared
    const char* name; ///< the sample's file name without extension
};

/** The samples that Nord synth presets name by hash, ascending by identifier. Each identifier
    is `sampleNameHash` of its name, except the oboe's, which the presets store as 84103840. */
extern const std::array<SampleName, 90> kSampleNames;

/** The hash by which a synth preset names its sample: MurmurHash2 (seed 0) over the bytes of
    `name`, reading each 4-byte block big-endian; never 0 (a 0 result becomes 1). Any thread. */
uint32_t sampleNameHash(std::string_view name) noexcept;

/** The table's name for a sample identifier (compared in its low 32 bits), or null. Any
    thread. */
const char* sampleNameFor(uint32_t id) noexcept;
} // namespace sv::nsmp
