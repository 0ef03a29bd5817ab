#pragma once

#include "formats/ysfc/YamahaLibrary.h"

#include <atomic>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

/* The 16-bit sample data of the library waveforms one Yamaha performance plays, read on demand
   from the library file at the offsets the library reader recorded. */
namespace sv::awm
{
/** The samples of the waveforms a performance uses. Plain data: an AWM engine points into
    `pcm` while it plays, so the owner keeps a set alive (and unchanged) for as long as any
    engine has it installed. */
struct SampleSet
{
    /** One waveform: its keybanks and their samples, entry for entry. */
    struct Wave
    {
        std::vector<sv::ysfc::Keybank> keybanks; ///< a copy of the waveform's keybanks
        /** One sample vector per keybank, in the same order. Holds the keybank's sampleCount
            samples, all zero when they could not be read, or none when the file cannot hold
            them at all. */
        std::vector<std::vector<int16_t>> pcm;
    };

    std::map<int, Wave> waves; ///< keyed by the 1-based waveform number of AwmElement::wave
    uint64_t totalBytes = 0;   ///< bytes of sample data actually read
};

/** Whether the engine can play an element from the library's waveforms: it is on, names bank 1
    and a waveform that exists, has keybanks, and codes every keybank as 16-bit linear (format
    0 or 5). */
bool playableFromLibrary(const sv::ysfc::AwmElement& element, const std::vector<sv::ysfc::Waveform>& waveforms);

/** Sample data a set may hold, as a multiple of the library file's size. */
inline constexpr uint64_t kMaxFileMultiple = 3;

/** Reads the samples of exactly those waveforms that the performance's playable elements use,
    each keybank in one read. Returns null when no element is playable from the library or the
    file cannot be opened. A keybank whose data cannot be read stays silent (all zero) and adds
    nothing to totalBytes; one whose data would lie past the end of the file gets no samples at
    all, so a damaged or replaced file never makes one keybank allocate more than the file
    holds. Nor do all of them together allocate more than kMaxFileMultiple times the file: in
    ascending waveform and keybank order, a keybank that would pass that total gets no samples
    (a real library's keybanks together hold at most the file). Never
    throws for bad data. `path` is UTF-8. Caller's thread (message thread or a job thread);
    touches no shared state. When `cancel` (may be null) becomes true, reading stops before the
    next keybank and the result is null. */
std::unique_ptr<SampleSet> loadSamples(const std::string& path, const sv::ysfc::Performance& performance,
                                       const std::vector<sv::ysfc::Waveform>& waveforms,
                                       const std::atomic<bool>* cancel = nullptr);

/** The same over an open binary stream of the library file (the function seeks). Null when no
    element is playable or the stream is not usable. */
std::unique_ptr<SampleSet> loadSamples(std::istream& in, const sv::ysfc::Performance& performance,
                                       const std::vector<sv::ysfc::Waveform>& waveforms,
                                       const std::atomic<bool>* cancel = nullptr);
} // namespace sv::awm
