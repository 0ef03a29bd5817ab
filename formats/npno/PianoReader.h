#pragma once

#include "formats/npno/ByteSource.h"
#include "formats/npno/PianoSound.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sv
{
/** Reads a Nord piano library (.npno) and decodes its strokes on up to eight worker threads.
    Called on a background thread (the piano loader, the piano export); blocks it until every
    worker has ended.
    `path` is UTF-8 and opened byte for byte. On failure returns null and puts one Spanish
    message in `error` (left untouched on success). `progress` (may be null) receives
    finished strokes / strokes with atomic stores; `cancel` (may be null) is read before each
    stroke and may be set from any thread. `workerCount` 0 (or less) takes the hardware's thread
    count, at most eight; a positive value is the number of workers to use (benchmarks and
    tests). There are never more workers than strokes. `onProgress` (may be empty) hears each
    rise of the progress as it is stored. Only a regular file opens (a FIFO or a device is
    refused at once), and it is read, never mapped: a file cut or failing while it loads ends
    the load with a message, as `npno::readPiano` from a source says. */
std::unique_ptr<PianoSound> loadPiano(const std::string& path, std::string& error,
                                      std::atomic<float>* progress = nullptr,
                                      const std::atomic<bool>* cancel = nullptr, LoadOptions options = {},
                                      int workerCount = 0, const ProgressCallback& onProgress = {});

namespace npno
{
/** The strokes a load decodes (those its options choose) may hold at most this many bytes of
    16-bit samples per byte of the file; a directory claiming more is damaged. Recorded strokes
    need around ten bits per sample (an average of two would be a recording of silence), so a
    real piano decodes to a few times its file, while 1-bit blocks, the densest the format has,
    would give sixteen. The decoders' 32-bit scratch adds at most twice the decoded size while
    the strokes decode. */
inline constexpr int64_t kMaxDecodedBytesPerFileByte = 8;

/** Coefficients of the fixed polynomial predictors, one row per predictor order 0..4. */
inline constexpr int32_t kPredictors[5][4] = {
    {0, 0, 0, 0}, {1, 0, 0, 0}, {2, -1, 0, 0}, {3, -3, 1, 0}, {4, -6, 4, -1}};

/** The same reading as `sv::loadPiano` from bytes already in memory; `path` is only stored in
    the sound. Any thread; the bytes must stay valid and unchanged until it returns. */
std::unique_ptr<PianoSound> readPiano(const uint8_t* data, std::size_t length, const std::string& path,
                                      std::string& error, std::atomic<float>* progress = nullptr,
                                      const std::atomic<bool>* cancel = nullptr, LoadOptions options = {},
                                      int workerCount = 0, const ProgressCallback& onProgress = {});

/** The same reading as `sv::loadPiano` from `source`, which `sv::loadPiano` reads the file
    through: bytes the source cannot give end the load with the message of a file cut there
    ("Un golpe del piano está fuera del archivo." among the strokes) or, for a read error,
    "No se pudo leer el archivo: el disco dio un error.". Any thread. */
std::unique_ptr<PianoSound> readPiano(const ByteSource& source, const std::string& path, std::string& error,
                                      std::atomic<float>* progress = nullptr,
                                      const std::atomic<bool>* cancel = nullptr, LoadOptions options = {},
                                      int workerCount = 0, const ProgressCallback& onProgress = {});

/** Name, variant, version text and category from the leading bytes of a piano file (256 or
    fewer are enough), or nothing when the bytes are not a piano. Any thread. */
std::optional<Identity> readIdentity(const uint8_t* data, std::size_t length);

/** The first run of at least three printable ASCII bytes (0x20..0x7E) among positions
    from .. min(length, to) - 1, passed through `trim`; empty when there is none. Any thread. */
std::string firstAsciiRun(const uint8_t* data, std::size_t length, std::size_t from, std::size_t to);

/** Collapses each run of spaces and tabs into one space and drops the blanks at both ends. */
std::string trim(const std::string& text);
} // namespace npno
} // namespace sv
