/*
 * Reads back the few .psnd fields that the export tests check, without verifying any checksum. It
 * reads the "APNO" tag, the sample rate and the zone and sample counts at bytes 24, 28 and 32, the
 * name of up to 64 bytes at 80, and the decay-block offset at 144. Zone records of 56 bytes start
 * at 160 and are followed by 32-byte sample records; every integer is little-endian.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sv::test
{
/** The parts of a written .psnd file the export tests look at. */
struct PsndFile
{
    bool valid = false;
    uint32_t rate = 0, zones = 0, samples = 0;
    std::string name;
    struct Zone
    {
        int lowKey, highKey, velLow, velHigh, root, sample;
        bool loop;
        float releaseSeconds;
    };
    std::vector<Zone> zoneList;
    std::vector<int> channels; ///< per sample
    bool hasDecayBlock = false;
};

inline PsndFile readPsnd(const juce::File& file)
{
    PsndFile f;
    juce::MemoryBlock data;
    if (!file.loadFileAsData(data) || data.getSize() < 160)
        return f;
    const auto* b = static_cast<const uint8_t*>(data.getData());
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8)
               | (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
    };
    if (std::memcmp(b, "APNO", 4) != 0)
        return f;
    f.rate = u32(24);
    f.zones = u32(28);
    f.samples = u32(32);
    f.name = std::string(reinterpret_cast<const char*>(b + 80), strnlen(reinterpret_cast<const char*>(b + 80), 64));
    f.hasDecayBlock = u32(144) != 0;
    const size_t zoneTable = 160, sampleTable = 160 + 56 * static_cast<size_t>(f.zones);
    // valid stays false for a file under 160 bytes, for a wrong tag, or for tables that don't fit
    // in the file. The header fields already read stay filled in.
    if (data.getSize() < sampleTable + 32 * static_cast<size_t>(f.samples))
        return f;
    for (uint32_t z = 0; z < f.zones; ++z)
    {
        const uint8_t* r = b + zoneTable + 56 * z;
        float release = 0.0f;
        std::memcpy(&release, r + 52, 4);
        // Per zone: keys, velocities and root from bytes 0–4, the sample index from 24, the loop
        // flag from 28 and the release time as a float at 52.
        f.zoneList.push_back({ r[0], r[1], r[2], r[3], r[4], static_cast<int>(u32(zoneTable + 56 * z + 24)), r[28] != 0,
                               release });
    }
    for (uint32_t s = 0; s < f.samples; ++s)
        f.channels.push_back(static_cast<int>(u32(sampleTable + 32 * s + 16)));
    f.valid = true;
    return f;
}
} // namespace sv::test
