#pragma once

#include "formats/nsmp/SampleSound.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Reader of Nord sample files (.nsmp3, .nsmp4). Two levels: `decode` turns the bytes into the
// file's own values (32-bit audio, the file's stroke identifiers); `loadSample` reads a file,
// decodes it and converts it into a SampleSound (16-bit audio, zones pointing at strokes by
// index). Stateless free functions: any thread, several at once on different files. Malformed
// data never throws; failure is one Spanish message in `error`.
namespace sv::nsmp
{
/** One zone record as stored in the file's zone map. */
struct Zone
{
    int root = 0;
    int low = 0;           ///< not yet ordered against `high`
    int high = 0;
    int velLow = 0;
    int velHigh = 0;
    uint32_t strokeId = 0; ///< a stroke identifier of the file (may match no stroke)
    bool oneShot = false;
};

/** One decoded recording, values as the file's predictor produced them. */
struct Stroke
{
    uint32_t id = 0;
    int channels = 1;
    double sampleRate = 0.0;     ///< Hz
    std::vector<int32_t> data;   ///< interleaved, frames × channels values
    int frames = 0;
    bool loop = false;
    int loopStart = 0;           ///< frames when no loop-start mark was found
    int loopEnd = 0;             ///< always frames
    double loopDecay = 0.0;      ///< dB per second inside the loop; 0 = none
};

/** Everything `decode` reads from a Nord sample file. */
struct Sample
{
    std::string name;
    int version = 0;             ///< major version: the container version / 100
    std::vector<Zone> zones;
    std::vector<Stroke> strokes;
};

/** What a decode cost: the block heads its audio candidates walked, over all stroke chunks. */
struct DecodeStats
{
    uint64_t headsWalked = 0;
};

/** Decodes the bytes of a .nsmp3/.nsmp4 file. Returns nothing and sets `error` on failure.
    A chunk whose audio is never accepted costs a small multiple of its size, not one walk per
    candidate start: refused walks are remembered, in at most about six bytes of working
    memory per byte of the chunk. `cancel`
    (may be null) is read between candidates and every few thousand heads and may be set from
    any thread; a cancelled decode returns nothing with "Cancelado.". `stats` (may be null)
    receives the cost. Any thread. */
std::optional<Sample> decode(const unsigned char* data, std::size_t size, std::string& error,
                             const std::atomic<bool>* cancel = nullptr, DecodeStats* stats = nullptr);

/** Converts a decoded file into a SampleSound: 16-bit audio scaled down only when it would clip,
    zones resolved to stroke indices (zones naming no stroke are dropped), keys and velocities
    as stored (only the key range ordered). `path` is stored as given. Returns null and sets `error`
    when no zone is left. Any thread. */
std::unique_ptr<SampleSound> toSampleSound(const Sample& sample, const std::string& path,
                                           std::string& error);

/** Reads the file at the UTF-8 `path`, decodes and converts it. Returns null and sets `error`
    on failure; leaves `error` untouched on success. `cancel` as for decode. Any thread (the
    loader threads). */
std::unique_ptr<SampleSound> loadSample(const std::string& path, std::string& error,
                                        const std::atomic<bool>* cancel = nullptr);
} // namespace sv::nsmp
