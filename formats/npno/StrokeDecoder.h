#pragma once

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
    outOfMemory
};

/** Decodes the strokes of `sound.piano` whose types `options` selects from the mapped file
    into `sound.audio` (already sized to the strokes) on `workerCount` threads, or as many as
    the hardware has (at most eight) when it is 0. Returns after every worker has joined. On `failed`,
    `message` holds the first worker's message ("golpe <index>: ..."). Never throws. Called on
    the loading thread. `onProgress` (may be empty) hears each rise of the progress. */
DecodeResult decodeStrokes(const uint8_t* data, int64_t length, PianoSound& sound, LoadOptions options,
                           std::atomic<float>* progress, const std::atomic<bool>* cancel, int workerCount,
                           std::string& message, const ProgressCallback& onProgress = {});

/** The largest of `peak` and the magnitudes of the `count` values, unsigned (|-2^31| is 2^31).
    Any thread. */
uint32_t peakMagnitude(const int32_t* values, std::size_t count, uint32_t peak) noexcept;

/** Writes lround(in[i] * 32767.0 / peak) as int16 for each of the `count` values (|in[i]| <= peak,
    peak > 0), exactly as the scalar double arithmetic rounds it. Any thread. */
void normaliseSamples(const int32_t* in, int16_t* out, std::size_t count, uint32_t peak) noexcept;
} // namespace sv::npno
