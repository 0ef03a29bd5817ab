#pragma once

#include "formats/npno/ByteSource.h"
#include "formats/npno/PianoSound.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sv::npno
{
/** How the worker pool ended. */
enum class DecodeResult
{
    done,
    failed,    ///< a stroke did not decode; the message names it
    outOfMemory,
    shortened, ///< the source ended before a stroke's blocks (a file cut while it was read)
    unreadable ///< the source failed to give a stroke's blocks (a disk's read error)
};

/** Decodes the strokes of `sound.piano` whose types `options` selects from `source` into
    `sound.audio` (already sized to the strokes) on `workerCount` threads, or as many as the
    hardware has (at most eight) when it is 0. Each worker reads a stroke's blocks a few hundred
    kilobytes at a time into a buffer of its own (one block when a block is larger). Returns
    after every worker has joined, with the first failure any worker met. On `failed`,
    `message` holds the first worker's message ("golpe <index>: ..."). Never throws. Called on
    the loading thread. `onProgress` (may be empty) hears each rise of the progress. */
DecodeResult decodeStrokes(const ByteSource& source, PianoSound& sound, LoadOptions options,
                           std::atomic<float>* progress, const std::atomic<bool>* cancel, int workerCount,
                           std::string& message, const ProgressCallback& onProgress = {});

/** The largest of `peak` and the magnitudes of the `count` values, unsigned (|-2^31| is 2^31).
    Any thread. */
uint32_t peakMagnitude(const int32_t* values, std::size_t count, uint32_t peak) noexcept;

/** Writes lround(in[i] * 32767.0 / peak) as int16 for each of the `count` values (|in[i]| <= peak,
    peak > 0), exactly as the scalar double arithmetic rounds it. Any thread. */
void normaliseSamples(const int32_t* in, int16_t* out, std::size_t count, uint32_t peak) noexcept;
} // namespace sv::npno
