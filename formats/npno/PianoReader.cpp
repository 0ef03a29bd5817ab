#include "formats/npno/PianoReader.h"

#include "formats/io/ByteOrder.h"
#include "formats/io/FileUtils.h"
#include "formats/npno/StrokeDecoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace sv
{
namespace
{
// Offsets from the "CNSP" tag.
constexpr int64_t kNameFrom = 22;
constexpr int64_t kNameTo = 125;
constexpr int64_t kCategory = 24;
constexpr int64_t kKeyMap = 140;
constexpr int64_t kReleaseLevels = 524;
constexpr int64_t kUndampedFromKey = 1037;
constexpr int64_t kRevision = 1564;
constexpr int64_t kChannels = 1566;
constexpr int64_t kStrokeCount = 1568;
constexpr int64_t kGroupCounts = 1570;
constexpr int64_t kDirectory = 1842;
constexpr int64_t kEntrySize = 118;

/** Level bytes count 0.5 dB below this directory revision and 0.1 dB from it on. */
constexpr int kFineLevelRevision = 1124;

/** The strokes together may claim at most this many times the file's bytes. Strokes of a
    sound file never share their blocks, so a directory claiming more is damaged; the bound
    keeps the decoded audio (under eight samples per byte of blocks) and the work in
    proportion to the file. */
constexpr int64_t kMaxBlockBytesPerFileByte = 2;

const char* const kCannotOpen = "No se pudo abrir el archivo.";
const char* const kCannotRead = "No se pudo leer el archivo: el disco dio un error.";
const char* const kNotPiano = "No es un piano compatible (.npno).";
const char* const kNoDirectory = "El piano no tiene directorio de audio.";
const char* const kBadDirectory = "El directorio del piano está dañado.";
const char* const kIrregularBlocks = "Tamaño de bloque irregular.";
const char* const kInvalidBlocks = "Tamaño de bloque inválido.";
const char* const kStrokeOutside = "Un golpe del piano está fuera del archivo.";
const char* const kKeyMapMismatch = "El mapa de teclas no corresponde con las grabaciones.";
const char* const kCancelled = "Cancelado.";
const char* const kDamaged = "El piano está dañado: ";
const char* const kOutOfMemory = "No hay memoria suficiente para cargar el piano.";

using sv::io::be16;
using sv::io::be32;

int32_t s16(const uint8_t* p) noexcept
{
    return int16_t(uint16_t(be16(p)));
}

bool hasTag(const uint8_t* data, int64_t length, int64_t at, const char* tag) noexcept
{
    return at >= 0 && at + 4 <= length && std::memcmp(data + at, tag, 4) == 0;
}

/** Position of the first "CNSP" that ends within the first 128 bytes, or -1. */
int64_t findBase(const uint8_t* data, int64_t length) noexcept
{
    const int64_t end = std::min<int64_t>(length, 128);
    for (int64_t b = 0; b + 4 <= end; ++b)
        if (std::memcmp(data + b, "CNSP", 4) == 0)
            return b;
    return -1;
}

std::string versionText(int version)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d.%02d", version / 100, version % 100);
    return text;
}

/** Name and variant from the name area: the part before the first '#' and the part after. */
void readName(const uint8_t* data, int64_t length, int64_t base, std::string& name, std::string& variant)
{
    const std::string run = npno::firstAsciiRun(data, size_t(length), size_t(base + kNameFrom), size_t(base + kNameTo));
    const auto hash = run.find('#');
    if (hash == std::string::npos)
    {
        name = run;
        variant.clear();
        return;
    }
    name = npno::trim(run.substr(0, hash));
    variant = npno::trim(run.substr(hash + 1));
}

/** Zones of the key map, sorted by their lowest key. A single zone is kept only when the group
    counts agree with it. */
std::vector<npno::Zone> readZones(const uint8_t* base)
{
    int low[128];
    int high[128];
    std::fill(std::begin(low), std::end(low), -1);
    for (int key = 0; key < 128; ++key)
    {
        const int v = base[kKeyMap + key];
        if (v < 1 || v > 127)
            continue;
        if (low[v] < 0)
            low[v] = key;
        high[v] = key;
    }

    std::vector<npno::Zone> zones;
    for (int v = 1; v < 128; ++v)
        if (low[v] >= 0)
            zones.push_back({v, low[v], high[v]});

    if (zones.size() == 1)
    {
        const int v = zones.front().root;
        for (int i = 0; i < 128; ++i)
        {
            const bool positive = be16(base + kGroupCounts + 2 * i) > 0;
            if (positive != (i == v))
                return {};
        }
    }
    std::stable_sort(zones.begin(), zones.end(), [](const npno::Zone& a, const npno::Zone& b) {
        return a.lowKey < b.lowKey;
    });
    return zones;
}

npno::Stroke readStroke(const uint8_t* entry, int index, int64_t base, int channels, int multiplier)
{
    npno::Stroke s;
    s.index = index;
    s.offset = uint64_t(base) + be32(entry);
    s.type = entry[4] & 3;
    s.level = entry[5] * multiplier;
    s.frames = be32(entry + 6);
    s.blocks = int(be16(entry + 10));
    for (int i = 0; i < 4; ++i)
    {
        // Stored oldest first; the model keeps the most recent sample at [0].
        s.history[0][i] = s16(entry + 12 + 2 * (3 - i));
        if (channels == 2)
            s.history[1][i] = s16(entry + 20 + 2 * (3 - i));
    }
    s.loopStart = be32(entry + 28);
    s.loopLength = be32(entry + 32);
    s.loop = s.loopLength != 0;
    s.loopDecay = s.loop ? be32(entry + 46) * 0x1p-23 : 1.0;
    s.noiseLevelDiff = entry[51] * multiplier;
    for (int i = 0; i < 14; ++i)
    {
        const double factor = be32(entry + 54 + 4 * i) * 0x1p-23;
        s.decay[i] = factor > 0.0 && factor <= 1.0 ? factor : 1.0;
    }
    s.releaseDb[0] = entry[114];
    s.releaseDb[1] = entry[115];
    return s;
}

/** Groups the strokes by the group counts when they add up to the stroke count; otherwise a new
    group starts at the first stroke and at every full-level stroke that is not a release noise. */
void groupStrokes(const uint8_t* base, std::vector<npno::Stroke>& strokes)
{
    int64_t sum = 0;
    for (int i = 0; i < 128; ++i)
        sum += be16(base + kGroupCounts + 2 * i);

    if (sum == int64_t(strokes.size()))
    {
        size_t next = 0;
        int group = 0;
        for (int i = 0; i < 128; ++i)
        {
            const uint32_t count = be16(base + kGroupCounts + 2 * i);
            if (count == 0)
                continue;
            for (uint32_t k = 0; k < count; ++k)
                strokes[next++].group = group;
            ++group;
        }
        return;
    }

    int group = -1;
    for (size_t i = 0; i < strokes.size(); ++i)
    {
        if (i == 0 || (strokes[i].level == 0 && strokes[i].type != 2))
            ++group;
        strokes[i].group = group;
    }
}

/** An open piano file, read piece by piece as the reader asks for its bytes. */
class FileSource final : public npno::ByteSource
{
public:
    explicit FileSource(const io::RegularFile& file) noexcept : file(file) {}

    int64_t length() const noexcept override { return int64_t(file.size()); }

    const uint8_t* view(int64_t offset, std::size_t count, std::vector<uint8_t>& buffer,
                        Failure& failure) const override
    {
        if (buffer.size() < count)
            buffer.resize(count);
        int systemError = 0;
        if (offset >= 0 && file.readAt(uint64_t(offset), buffer.data(), count, &systemError) == count)
            return buffer.data();
        failure = systemError != 0 ? Failure::unreadable : Failure::shortened;
        return nullptr;
    }

private:
    const io::RegularFile& file;
};

/** The message for bytes the source could not give: `ended` when it ended before them. */
const char* unreadable(npno::ByteSource::Failure failure, const char* ended)
{
    return failure == npno::ByteSource::Failure::unreadable ? kCannotRead : ended;
}

std::unique_ptr<PianoSound> readSource(const npno::ByteSource& source, const std::string& path, std::string& error,
                                       std::atomic<float>* progress, const std::atomic<bool>* cancel,
                                       LoadOptions options, int workerCount, const ProgressCallback& onProgress)
{
    // All offset arithmetic is in signed 64 bits: every field is at most 32 bits wide, so no sum
    // or product below can wrap past the length it is compared with.
    const int64_t length = source.length();
    auto failure = npno::ByteSource::Failure::none;

    // The header up to the directory: "CNSP" starts within the first 128 bytes. Below, `data`
    // holds min(length, b + kDirectory) bytes at least, then the directory too.
    std::vector<uint8_t> header;
    const uint8_t* data = source.view(0, std::size_t(std::min<int64_t>(length, 128 + kDirectory)), header, failure);
    if (data == nullptr)
    {
        error = unreadable(failure, kNoDirectory);
        return nullptr;
    }
    if (length < 12 || !hasTag(data, length, 0, "CBIN") || !hasTag(data, length, 8, "npno"))
    {
        error = kNotPiano;
        return nullptr;
    }

    const int64_t b = findBase(data, length);
    if (b < 0 || length < b + kDirectory)
    {
        error = kNoDirectory;
        return nullptr;
    }
    const uint8_t* base = data + b;

    npno::Piano piano;
    piano.version = int(data[20] | data[21] << 8);
    piano.versionText = versionText(piano.version);
    readName(data, length, b, piano.name, piano.variant);
    piano.category = base[kCategory];
    piano.undampedFromKey = base[kUndampedFromKey];
    std::copy(base + kReleaseLevels, base + kReleaseLevels + 128, piano.releaseDb.begin());
    piano.zones = readZones(base);

    piano.revision = int(be16(base + kRevision));
    piano.channels = int(be16(base + kChannels));
    const int64_t strokeCount = be16(base + kStrokeCount);
    if ((piano.channels != 1 && piano.channels != 2) || strokeCount == 0
        || length < b + kDirectory + kEntrySize * strokeCount)
    {
        error = kBadDirectory;
        return nullptr;
    }
    const int channels = piano.channels;

    data = source.view(0, std::size_t(b + kDirectory + kEntrySize * strokeCount), header, failure);
    if (data == nullptr)
    {
        error = unreadable(failure, kBadDirectory);
        return nullptr;
    }
    base = data + b;

    const int multiplier = piano.revision < kFineLevelRevision ? 5 : 1;
    piano.strokes.reserve(size_t(strokeCount));
    for (int i = 0; i < int(strokeCount); ++i)
        piano.strokes.push_back(readStroke(base + kDirectory + kEntrySize * i, i, b, channels, multiplier));
    auto& strokes = piano.strokes;
    groupStrokes(base, strokes);

    int64_t d = 511 * int64_t(channels);
    if (strokeCount >= 2 && strokes[0].blocks != 0)
    {
        const int64_t diff = int64_t(strokes[1].offset) - int64_t(strokes[0].offset);
        const int64_t blockBytes = 2 * int64_t(strokes[0].blocks);
        if (diff <= 0 || diff % blockBytes != 0)
        {
            error = kIrregularBlocks;
            return nullptr;
        }
        d = diff / blockBytes;
    }
    if (d <= 1)
    {
        error = kInvalidBlocks;
        return nullptr;
    }
    piano.blockWords = int(d); // diff < 2^33 and blocks >= 1, so d < 2^31

    const int64_t framesPerBlock = (16 * d - 16) / channels - 64;
    for (const auto& s : strokes)
    {
        if (int64_t(s.offset) + 2 * d * s.blocks > length || s.blocks * framesPerBlock < int64_t(s.frames))
        {
            error = kStrokeOutside;
            return nullptr;
        }
    }

    int maxGroup = -1;
    for (const auto& s : strokes)
        maxGroup = std::max(maxGroup, s.group);
    if (piano.zones.empty() || maxGroup + 1 != int64_t(piano.zones.size()))
    {
        error = kKeyMapMismatch;
        return nullptr;
    }

    // Bounds the memory and the work a directory can ask for: the decodable strokes' blocks may
    // cover the file at most twice over, and no stroke may hold more samples than an int counts.
    int64_t blockBytes = 0;
    for (const auto& s : strokes)
    {
        if (s.type == 3)
            continue;
        blockBytes += 2 * d * s.blocks;
        if (blockBytes > kMaxBlockBytesPerFileByte * length || int64_t(s.frames) * channels > INT32_MAX)
        {
            error = kBadDirectory;
            return nullptr;
        }
    }

    // What the chosen strokes decode to, within a bound of the file's size (a directory may
    // claim many samples from few blocks of narrow samples).
    int64_t decodedBytes = 0;
    for (const auto& s : strokes)
    {
        const bool chosen = s.type == 0 || (s.type == 1 && options.decodePedalStrokes)
                         || (s.type == 2 && options.decodeReleaseStrokes);
        if (chosen)
            decodedBytes += int64_t(s.frames) * channels * int64_t(sizeof(int16_t));
    }
    if (decodedBytes > npno::kMaxDecodedBytesPerFileByte * length)
    {
        error = kBadDirectory;
        return nullptr;
    }

    auto sound = std::make_unique<PianoSound>();
    sound->path = path;
    sound->piano = std::move(piano);
    sound->channels = channels;
    sound->audio.resize(sound->piano.strokes.size());

    std::string message;
    header = {};
    const auto result =
        npno::decodeStrokes(source, *sound, options, progress, cancel, workerCount, message, onProgress);
    if (cancel != nullptr && cancel->load())
    {
        error = kCancelled;
        return nullptr;
    }
    if (result == npno::DecodeResult::failed)
    {
        error = kDamaged + message;
        return nullptr;
    }
    if (result == npno::DecodeResult::outOfMemory)
    {
        error = kOutOfMemory;
        return nullptr;
    }
    if (result == npno::DecodeResult::shortened || result == npno::DecodeResult::unreadable)
    {
        error = result == npno::DecodeResult::unreadable ? kCannotRead : kStrokeOutside;
        return nullptr;
    }

    sound->options = options;
    for (const auto& a : sound->audio)
    {
        if (a.samples.empty())
            continue;
        sound->hasPedalStrokes = sound->hasPedalStrokes || a.type == 1;
        sound->hasReleaseStrokes = sound->hasReleaseStrokes || a.type == 2;
    }
    return sound;
}

/** `readSource`, with memory refused anywhere in it (a file's header and directory are copied
    too) answered with the reader's message. */
std::unique_ptr<PianoSound> read(const npno::ByteSource& source, const std::string& path, std::string& error,
                                 std::atomic<float>* progress, const std::atomic<bool>* cancel, LoadOptions options,
                                 int workerCount, const ProgressCallback& onProgress)
{
    try
    {
        return readSource(source, path, error, progress, cancel, options, workerCount, onProgress);
    }
    catch (const std::bad_alloc&)
    {
        error = kOutOfMemory;
        return nullptr;
    }
}
} // namespace

std::unique_ptr<PianoSound> loadPiano(const std::string& path, std::string& error, std::atomic<float>* progress,
                                      const std::atomic<bool>* cancel, LoadOptions options, int workerCount,
                                      const ProgressCallback& onProgress)
{
    // Only a regular file opens, without waiting: a FIFO or a device answers at once.
    const io::RegularFile file(io::pathFromUtf8(path));
    if (!file.isOpen() || file.size() == 0 || file.size() > uint64_t(INT64_MAX))
    {
        error = kCannotOpen;
        return nullptr;
    }
    // Each worker reads its strokes from start to end.
    file.adviseSequential();
    return read(FileSource(file), path, error, progress, cancel, options, workerCount, onProgress);
}

namespace npno
{
std::unique_ptr<PianoSound> readPiano(const uint8_t* data, std::size_t length, const std::string& path,
                                      std::string& error, std::atomic<float>* progress, const std::atomic<bool>* cancel,
                                      LoadOptions options, int workerCount, const ProgressCallback& onProgress)
{
    if (data == nullptr || length == 0)
    {
        error = kCannotOpen;
        return nullptr;
    }
    return read(npno::MemorySource(data, int64_t(std::min<std::size_t>(length, INT64_MAX))), path, error, progress,
                cancel, options, workerCount, onProgress);
}

std::unique_ptr<PianoSound> readPiano(const ByteSource& source, const std::string& path, std::string& error,
                                      std::atomic<float>* progress, const std::atomic<bool>* cancel,
                                      LoadOptions options, int workerCount, const ProgressCallback& onProgress)
{
    if (source.length() <= 0)
    {
        error = kCannotOpen;
        return nullptr;
    }
    return read(source, path, error, progress, cancel, options, workerCount, onProgress);
}

std::optional<Identity> readIdentity(const uint8_t* data, std::size_t size)
{
    if (data == nullptr)
        return std::nullopt;
    const auto length = int64_t(std::min<std::size_t>(size, INT64_MAX));
    if (length < 22 || !hasTag(data, length, 0, "CBIN") || !hasTag(data, length, 8, "npno"))
        return std::nullopt;
    const int64_t b = findBase(data, length);
    if (b < 0 || b + kNameTo > length)
        return std::nullopt;

    Identity identity;
    identity.versionText = versionText(int(data[20] | data[21] << 8));
    readName(data, length, b, identity.name, identity.variant);
    identity.category = data[b + kCategory];
    return identity;
}

std::string firstAsciiRun(const uint8_t* data, std::size_t length, std::size_t from, std::size_t to)
{
    const std::size_t end = std::min(length, to);
    std::string run;
    for (std::size_t i = from; i < end; ++i)
    {
        const uint8_t c = data[i];
        if (c >= 0x20 && c <= 0x7E)
        {
            run.push_back(char(c));
            continue;
        }
        if (run.size() >= 3)
            return trim(run);
        run.clear();
    }
    return run.size() >= 3 ? trim(run) : std::string();
}

std::string trim(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool blank = false;
    for (const char c : text)
    {
        if (c == ' ' || c == '\t')
        {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}
} // namespace npno
} // namespace sv
