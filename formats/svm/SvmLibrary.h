#pragma once

#include "formats/nsmp/SampleSound.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/** The instrument's own sample library (.svm): one file holding a JSON index and every
    recording as a 16-bit FLAC stream.

    Layout (integers 32-bit signed little-endian): the magic "SVMUESTR", the version 1, the
    byte length N of the index, N bytes of UTF-8 JSON on one line, then one audio record per
    entry of the index's "strokes" array: a 4-byte length L and L bytes of one FLAC stream. */
namespace sv::svm
{
/** The eight bytes every library starts with (no terminator in the file). */
inline constexpr char magic[8] = {'S', 'V', 'M', 'U', 'E', 'S', 'T', 'R'};

/** One recorded note handed to the writer. */
struct Stroke
{
    juce::AudioBuffer<float> audio; ///< channels × frames, full scale ±1; one or two channels
    int root = 60;                  ///< key at which the recording sounds at its own pitch
    int low = 0;                    ///< lowest key of its zone
    int high = 127;                 ///< highest key of its zone
    int velLow = 1;                 ///< lowest velocity of its zone
    int velHigh = 127;              ///< highest velocity of its zone
    int velocity = 100;             ///< velocity at which it was recorded
    bool loop = false;              ///< whether loopStart and loopEnd are valid
    int loopStart = 0;              ///< first frame of the loop
    int loopEnd = 0;                ///< frame after the loop's last frame
};

/** Writes a library holding every stroke, all scaled by one gain so that the loudest sample
    of the whole set lands at 0.89 of full scale. The file is written as the target's sibling
    "<name>.part" and then renamed over the target in one step, so an existing library stays
    whole until the new one replaces it. Returns true on success; otherwise false with a
    Spanish message in `error` (naming the cause when the system gives one, such as a full
    disk), the target as it was and no ".part" file left behind.
    `cancel` (may be empty) is asked before every block of encoding (32768 frames) and of
    writing (256 KiB), so a stop is seen within a few milliseconds of work; when it answers
    true the write ends with "Cancelado." and the same clean state.
    Called on the autosampler's job thread (any thread; no shared state). */
bool write(const juce::File& target, const juce::String& name, const juce::String& source,
           double sampleRate, const std::vector<Stroke>& strokes, juce::String& error,
           const std::function<bool()>& cancel = {});

/** Reads a library into a sample sound whose loudest sample is 12000 in 16 bits. Returns null
    with a Spanish message in `error` for any unreadable or damaged file; never throws.
    The cost is bounded: the JSON index takes at most 1 MiB, a stroke holds at most 2^23 frames
    and a library at most 2^27 samples ("La librería es demasiado grande." beyond), and besides
    the file, its parsed index and the sound's own 16-bit audio only one block of decoding space
    is held. `cancel` (may be null) is read before and after the index is parsed, while it is
    scanned and its zones are built, and between decoding blocks; it may be set from any thread;
    a cancelled read returns null with "Cancelado.".
    Called on the loader, scan and export job threads (any thread; no shared state). */
std::unique_ptr<nsmp::SampleSound> read(const juce::File& file, std::string& error,
                                        const std::atomic<bool>* cancel = nullptr);

/** As read(), from the whole file already in memory; `path` becomes the sound's path (UTF-8). */
std::unique_ptr<nsmp::SampleSound> readBytes(const void* data, std::size_t size, const std::string& path,
                                             std::string& error, const std::atomic<bool>* cancel = nullptr);
} // namespace sv::svm
