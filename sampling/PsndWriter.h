#pragma once

#include "formats/nsmp/SampleSound.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/** Writer of the .psnd instrument file of Sonvara Pro: one sampled instrument, normalised,
    resampled to one output rate, its tails trimmed, stored as 16-bit data with checksums.
    Standard library only. Every function here keeps its state in locals and may run on any
    thread, several at once on different files. */
namespace sv::psnd
{
/** Optional values for one zone; a default record changes nothing. */
struct ZoneExtra
{
    float decay = 0.0f;        ///< dB per second while held; above 0 replaces the stroke's decay
    float loopDecay = 0.0f;    ///< dB per second inside the loop; above 0 replaces the stroke's
    float releaseTime = -1.0f; ///< release in seconds; 0 or more replaces the zone's rule, -1 = none
    float gainDb = 0.0f;       ///< added to the zone's gain
    bool releaseTrigger = false; ///< a release-noise zone: it sounds when the key is let go
    float heldDecayDb = 0.0f;  ///< release zones: dB the held note has fallen after ~1 s (0..25.5)
};

/** What the writer does with the sound. */
struct ExportOptions
{
    double trimDb = -70.0;        ///< tail threshold below the normalised peak; 0 = keep full length
    float attackSeconds = 0.001f; ///< written into every zone, never below 0.001
    float releaseSeconds = 0.3f;  ///< release of zones without a rule or extra of their own
    double velocityCurve = 2.0;   ///< a zone recorded at v gets 20·curve·log10(127/v) dB
    uint32_t sampleRate = 48000;  ///< output rate in Hz
    std::vector<ZoneExtra> zoneExtras; ///< empty, or one per zone in zone order
};

/** Outcome of `write` and `estimate`. */
struct Result
{
    bool ok = false;
    std::string error;           ///< Spanish message when ok is false
    uint64_t fileBytes = 0;      ///< size of the file
    uint64_t ramBytes = 0;       ///< 16-bit sample bytes after trimming (write: with padding)
    uint64_t untrimmedBytes = 0; ///< sample bytes at the output rate at full length
    int32_t zones = 0;
    int32_t samples = 0;
};

/** The error of a `write` or `estimate` that stopped because its cancel flag became true. */
inline const char* const kCancelled = "Cancelado.";

/** Writes `sound` as a .psnd file at `path` (UTF-8) with the instrument name `name`. The data
    goes to `path` + ".part", which replaces the target only when complete; after a failure an
    existing target is unchanged and no ".part" file remains; a write the system refuses is
    reported as "No se pudo guardar " + `path` with its cause when the system names one (a full
    disk, no permission, a read-only disk, an I/O error). A stroke whose rate lies outside
    1000..384000 Hz, whose data size is not frames × channels, or that would exceed 2^31 − 1
    frames at the output rate is refused before anything is created.
    `cancel` (may be null) is polled throughout — between strokes, within the resampling and
    between chunks of at most 1 MiB of output — so a stop is seen after little work; a write
    that sees it ends as a failure with `kCancelled`, the ".part" file removed and an existing
    target untouched. Once the finished file has replaced the target the write is done, whatever
    the flag says afterwards. Worker threads. */
Result write(const std::string& path, const std::string& name, const sv::nsmp::SampleSound& sound,
             const ExportOptions& options, const std::atomic<bool>* cancel = nullptr);

/** Byte counts `write` would reach at 48 kHz with options.trimDb, without writing anything:
    worked out at the source rates and scaled, so a little apart from the written file. Polls
    `cancel` (may be null) between strokes and within long ones; a cancelled estimate fails
    with `kCancelled`. */
Result estimate(const sv::nsmp::SampleSound& sound, const ExportOptions& options,
                const std::atomic<bool>* cancel = nullptr);

/** CRC-32 of IEEE 802.3 / zlib, continued from `previous` (start with 0). */
uint32_t crc32(const void* data, std::size_t length, uint32_t previous = 0) noexcept;

/** Interpolation kernel: 513 phases × 64 taps of a Kaiser-windowed sinc (β 8.6), stored phase
    by phase, its cutoff a fraction of the input's Nyquist frequency (0.97 when going up, 0.97 ×
    the rate ratio when going down); the taps are scaled by the cutoff so DC passes at 1. */
std::vector<float> makeKernel(double cutoff);

/** One channel taken from fromRate to toRate with a kernel from makeKernel. Rates within 0.5 Hz
    return the input unchanged. Before its start the signal is zero; past its end it is zero too,
    unless a loop is given (0 <= loopStart < loopEnd <= input size): then the taps at loopEnd and
    beyond read the loop again from loopStart, as playback does, so the seam stays smooth.
    Returns an empty vector when `cancel` (may be null, polled every 16384 output frames)
    becomes true. */
std::vector<float> resample(const std::vector<float>& input, double fromRate, double toRate,
                            const std::vector<float>& kernel, int loopStart = -1, int loopEnd = -1,
                            const std::atomic<bool>* cancel = nullptr);
} // namespace sv::psnd
