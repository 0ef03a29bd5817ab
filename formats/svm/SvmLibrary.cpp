#include "formats/svm/SvmLibrary.h"

#include "formats/io/FileUtils.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace sv::svm
{
namespace
{
constexpr int formatVersion = 1;
constexpr std::size_t headerBytes = 16;

// The writer puts the loudest sample of a library here (fraction of full scale) and the reader
// brings it to this 16-bit value.
constexpr float writtenPeak = 0.89f;
constexpr float readPeak = 12000.0f;
constexpr float silencePeak = 1.0e-6f;

// Strokes are stored as 16-bit FLAC at the default compression (JUCE quality option 5).
constexpr int flacBits = 16;
constexpr int flacQuality = 5;
constexpr double flacMaxSampleRate = 655350.0;

// A real index nests an object, its "zones"/"strokes" arrays and their objects: three levels,
// and newer writers may add members of their own below those, which the reader ignores.
// JUCE's parser recurses once per level, so a text deeper than this is refused before it is
// parsed: 64 levels keep that recursion a few kilobytes of stack on any thread.
constexpr int maxIndexDepth = 64;
// JUCE's parser gathers the integer part and the exponent of a number without an overflow
// check; no index this system writes has runs of more than 17 digits there.
constexpr int maxNumberDigits = 18;
// The index of the largest library the autosampler makes (128 notes × 8 velocity layers, a
// zone and a looped stroke object each) is under 200 KB; a longer one is refused before it is
// parsed, which bounds the time and memory JUCE's parser and the zone list can take.
constexpr std::int32_t maxIndexBytes = std::int32_t{1} << 20;
// The index is scanned, and zones are built, this many characters or entries between two
// looks at the cancel flag.
constexpr int cancelCheckInterval = 4096;

// A FLAC frame carries at most 65536 samples per channel and takes at least 8 bytes, so a
// stream of L bytes can never decode to more than 8192 × L frames; a header that claims more
// is lying. Beyond that, the caps bound what one library may cost: the autosampler's longest
// take is 22 s (12 s held, 10 s of tail), so a stroke of 2^23 frames (43 s at 192 kHz, 174 s
// at 48 kHz) is more than any real one, and 2^27 samples (256 MB of 16-bit audio) hold e.g.
// 61 notes × 5 layers of 22 s stereo at 48 kHz.
constexpr std::int64_t framesPerFlacByte = 8192;
constexpr std::int64_t maxStrokeFrames = std::int64_t{1} << 23;
constexpr std::int64_t maxLibrarySamples = std::int64_t{1} << 27;
// Such audio takes well under 1 GiB of FLAC; a larger file is refused before it is read.
constexpr std::uint64_t maxLibraryBytes = std::uint64_t{1} << 30;
// Streams are decoded this many frames at a time, straight into the stroke's 16-bit data; the
// cancel flag is read before each block.
constexpr int decodeBlockFrames = 16384;
// The writer encodes this many frames and writes this many bytes between two looks at its
// cancel check: a few milliseconds of work each.
constexpr int encodeBlockFrames = 32768;
constexpr std::size_t writeBlockBytes = 256 * 1024;
// A FLAC stream starts with "fLaC" and its STREAMINFO block, whose channel count sits in byte
// 20 and whose 36-bit frame count ends at byte 26. A stream that leaves the count at 0 would make
// JUCE's reader decode all of it just to learn its length; the writer always stores it, so such
// a stream is refused as damaged unless it is too short to hold more than a few frames.
constexpr std::size_t streamInfoBytes = 26;
constexpr std::int32_t maxUncountedStreamBytes = 256;

constexpr double defaultSampleRate = 48000.0;

const char* const notALibrary = "No es una librería de muestras de Orvel (.svm).";
const char* const badVersion = "Versión de librería no soportada.";
const char* const damaged = "Librería dañada.";
const char* const damagedIndex = "Librería dañada (índice).";
const char* const damagedAudio = "Librería dañada (audio).";
const char* const damagedFlac = "Librería dañada (FLAC).";
const char* const noZones = "La librería no tiene zonas.";
const char* const tooLarge = "La librería es demasiado grande.";
const char* const cancelledText = "Cancelado.";

std::int32_t readInt32(const std::uint8_t* p)
{
    const std::uint32_t v = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16)
                            | (std::uint32_t{p[3]} << 24);
    return static_cast<std::int32_t>(v);
}

/** True when JUCE's parser can take `text` without deep recursion or integer overflow. The scan
    reads the characters through the same UTF-8 decoding as that parser (which turns a stray
    byte such as 0xA2 into a quote), opens strings on either quote, lets a backslash escape one
    character and counts everything the parser would read as structure. Texts that could make
    the two readings part (a minus sign not followed by a digit) are refused; no real index has
    them. Gives up (false) when `cancel` is set. */
bool indexIsSafeToParse(const juce::String& text, const std::atomic<bool>* cancel)
{
    auto isSpace = [](juce::juce_wchar c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto isDigit = [](juce::juce_wchar c) { return c >= '0' && c <= '9'; };

    int depth = 0;
    int digits = 0;
    bool fraction = false;
    juce::juce_wchar quote = 0;
    juce::juce_wchar previous = 0;

    int untilCancelCheck = cancelCheckInterval;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        if (--untilCancelCheck == 0)
        {
            if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
                return false;
            untilCancelCheck = cancelCheckInterval;
        }
        const auto c = p.getAndAdvance();

        if (quote != 0)
        {
            if (c == '\\')
            {
                if (p.isEmpty())
                    return true; // the parser stops at the unfinished string
                p.getAndAdvance();
            }
            else if (c == quote)
            {
                quote = 0;
            }
            previous = 0;
            continue;
        }

        if (isDigit(c))
        {
            // Digits after a decimal point go to a bounded buffer; the other runs are summed.
            if (digits == 0)
                fraction = previous == '.';
            if (++digits > maxNumberDigits && ! fraction)
                return false;
        }
        else
        {
            digits = 0;
            if (c == '-')
            {
                // The parser takes whatever follows a minus sign (after white space) as the first
                // digit, even a quote or a bracket; a real index always has a digit there.
                auto next = p;
                while (isSpace(*next))
                    next.getAndAdvance();
                if (! isDigit(*next))
                    return false;
                p = next;
            }
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '{' || c == '[')
            {
                if (++depth > maxIndexDepth)
                    return false;
            }
            else if ((c == '}' || c == ']') && depth > 0)
                --depth;
        }
        previous = c;
    }
    return true;
}

/** A JSON value as an int: fractions truncated toward zero, limited to the int range; values
    that are no number count as 0 (texts are read as JUCE reads them). */
int toInt(const juce::var& v)
{
    if (v.isInt())
        return static_cast<int>(v);
    if (v.isInt64())
        return static_cast<int>(std::clamp<juce::int64>(static_cast<juce::int64>(v), INT_MIN, INT_MAX));
    if (v.isDouble())
    {
        const double d = static_cast<double>(v);
        if (std::isnan(d))
            return 0;
        return static_cast<int>(std::clamp(d, double{INT_MIN}, double{INT_MAX}));
    }
    if (v.isBool())
        return static_cast<bool>(v) ? 1 : 0;
    if (v.isString())
        return v.toString().getIntValue();
    return 0;
}

std::unique_ptr<nsmp::SampleSound> fail(std::string& error, const char* message)
{
    error = message;
    return nullptr;
}

std::unique_ptr<nsmp::SampleSound> parseLibrary(const std::uint8_t* bytes, std::size_t size,
                                                const std::string& path, std::string& error,
                                                const std::atomic<bool>* cancel)
{
    if (bytes == nullptr || size < headerBytes || std::memcmp(bytes, magic, sizeof(magic)) != 0)
        return fail(error, notALibrary);
    if (readInt32(bytes + 8) != formatVersion)
        return fail(error, badVersion);

    const std::int32_t indexBytes = readInt32(bytes + 12);
    if (indexBytes <= 0 || static_cast<std::size_t>(indexBytes) > size - headerBytes)
        return fail(error, damaged);
    if (indexBytes > maxIndexBytes)
        return fail(error, tooLarge);

    // A short index is read at once; a long one looks at the cancel flag around the parse too.
    auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
    const bool longIndex = indexBytes >= cancelCheckInterval;
    if (longIndex && cancelled())
        return fail(error, cancelledText);
    const auto text = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes + headerBytes), indexBytes);
    juce::var index;
    const bool safe = indexIsSafeToParse(text, cancel);
    if (longIndex && cancelled())
        return fail(error, cancelledText);
    if (! safe || juce::JSON::parse(text, index).failed())
        index = juce::var();
    if (longIndex && cancelled())
        return fail(error, cancelledText);

    const auto* strokeEntries = index["strokes"].getArray();
    const auto* zoneEntries = index["zones"].getArray();
    if (strokeEntries == nullptr || zoneEntries == nullptr)
        return fail(error, damagedIndex);

    auto sound = std::make_unique<nsmp::SampleSound>();
    sound->path = path;
    const juce::var& name = index["name"];
    if (! name.isObject() && ! name.isArray())
        sound->name = name.toString().toStdString();
    sound->formatVersion = 0;
    sound->releaseUnloopedOnKeyUp = true;

    double sampleRate = defaultSampleRate;
    const double storedRate = static_cast<double>(index["sampleRate"]);
    if (std::isfinite(storedRate) && storedRate > 0.0)
        sampleRate = storedRate;

    // First every record is found and its stream's STREAMINFO read: the claimed lengths are
    // checked against the caps before a single sample is decoded or stored.
    struct Record
    {
        const std::uint8_t* stream;
        std::size_t bytes;
        int channels;
        std::int64_t frames;
    };
    std::vector<Record> records;
    records.reserve(static_cast<std::size_t>(strokeEntries->size()));
    std::int64_t librarySamples = 0;
    std::size_t pos = headerBytes + static_cast<std::size_t>(indexBytes);
    for (int i = 0; i < strokeEntries->size(); ++i)
    {
        if (i > 0 && i % cancelCheckInterval == 0 && cancelled())
            return fail(error, cancelledText);
        const std::int32_t recordBytes = size - pos >= 4 ? readInt32(bytes + pos) : 0;
        pos += std::min<std::size_t>(4, size - pos);
        if (recordBytes <= 0 || static_cast<std::size_t>(recordBytes) > size - pos)
            return fail(error, damagedAudio);
        const std::uint8_t* stream = bytes + pos;
        pos += static_cast<std::size_t>(recordBytes);

        if (static_cast<std::size_t>(recordBytes) < streamInfoBytes || std::memcmp(stream, "fLaC", 4) != 0
            || (stream[4] & 0x7F) != 0)
            return fail(error, damagedFlac);
        const int channels = ((stream[20] >> 1) & 7) + 1;
        const std::int64_t frames = (static_cast<std::int64_t>(stream[21] & 0x0F) << 32)
                                    | (std::int64_t{stream[22]} << 24) | (std::int64_t{stream[23]} << 16)
                                    | (std::int64_t{stream[24]} << 8) | std::int64_t{stream[25]};
        if ((frames == 0 && recordBytes > maxUncountedStreamBytes) || channels > 2
            || frames > framesPerFlacByte * recordBytes)
            return fail(error, damagedFlac);
        librarySamples += frames * channels;
        if (frames > maxStrokeFrames || librarySamples > maxLibrarySamples)
            return fail(error, tooLarge);
        records.push_back({stream, static_cast<std::size_t>(recordBytes), channels, frames});
    }

    // Each stream is decoded block by block straight into its stroke as the 16-bit values the
    // FLAC stream holds; the scale depends on the loudest sample of the whole library, so every
    // stroke is brought to its final level in place once all are read. Nothing but the strokes
    // themselves and one block of decoding space is ever held.
    juce::FlacAudioFormat flac;
    int peakValue = 0; // largest magnitude among the stored 16-bit values
    juce::HeapBlock<int> block(2 * static_cast<std::size_t>(decodeBlockFrames));
    int* const blockChannels[2] = {block.get(), block.get() + decodeBlockFrames};

    for (int i = 0; i < strokeEntries->size(); ++i)
    {
        const Record& record = records[static_cast<std::size_t>(i)];
        std::unique_ptr<juce::AudioFormatReader> reader(
            flac.createReaderFor(new juce::MemoryInputStream(record.stream, record.bytes, false), true));
        if (reader == nullptr)
            return fail(error, damagedFlac);

        const auto channels = static_cast<int>(reader->numChannels);
        const std::int64_t frames = reader->lengthInSamples;
        if (channels != record.channels || frames != record.frames || reader->bitsPerSample < 1
            || reader->bitsPerSample > 32 || reader->usesFloatingPointData)
            return fail(error, damagedFlac);

        auto& stroke = sound->strokes.emplace_back();
        stroke.channels = channels;
        stroke.frames = static_cast<int>(frames);
        stroke.sampleRate = sampleRate;
        stroke.data.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));

        // JUCE hands integer samples left-justified in 32 bits; the top 16 bits are the stored
        // value of a 16-bit stream (a deeper stream keeps its 16 most significant bits).
        for (std::int64_t start = 0; start < frames; start += decodeBlockFrames)
        {
            if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
                return fail(error, cancelledText);
            const int n = static_cast<int>(std::min<std::int64_t>(decodeBlockFrames, frames - start));
            if (! reader->read(blockChannels, channels, start, n, false))
                return fail(error, damagedFlac);
            std::int16_t* out = stroke.data.data() + static_cast<std::size_t>(start) * static_cast<std::size_t>(channels);
            for (int c = 0; c < channels; ++c)
            {
                const int* in = blockChannels[c];
                for (int f = 0; f < n; ++f)
                {
                    const int value = in[f] >> 16;
                    peakValue = std::max(peakValue, value < 0 ? -value : value);
                    out[static_cast<std::size_t>(f) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                        static_cast<std::int16_t>(value);
                }
            }
        }

        const juce::var& entry = strokeEntries->getReference(i);
        if (entry.hasProperty("loopStart"))
        {
            stroke.loopStart = toInt(entry["loopStart"]);
            stroke.loopEnd = toInt(entry["loopEnd"]);
            stroke.loop = 0 <= stroke.loopStart && stroke.loopStart < stroke.loopEnd && stroke.loopEnd <= stroke.frames;
        }
    }

    // The level each value had as JUCE's float reading (value · 2^16 / (2^31 − 1)), scaled so the
    // loudest sample of the library becomes 12000, limited and truncated toward zero.
    constexpr float fixedToFloat = 1.0f / static_cast<float>(0x7fffffff);
    auto asFloat = [](int value) { return static_cast<float>(value) * 65536.0f * fixedToFloat; };
    const float scale = readPeak / std::max(silencePeak, asFloat(peakValue));
    std::vector<std::int16_t> level(65536);
    for (int v = -32768; v <= 32767; ++v)
        level[static_cast<std::size_t>(v + 32768)] =
            static_cast<std::int16_t>(std::clamp(asFloat(v) * scale, -32767.0f, 32767.0f));
    for (auto& stroke : sound->strokes)
    {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
            return fail(error, cancelledText);
        for (auto& value : stroke.data)
            value = level[static_cast<std::size_t>(value + 32768)];
    }

    int zoneCount = 0;
    for (const auto& entry : *zoneEntries)
    {
        if (++zoneCount % cancelCheckInterval == 0 && cancelled())
            return fail(error, cancelledText);
        const int strokeIndex = toInt(entry["stroke"]);
        if (strokeIndex < 0 || strokeIndex >= static_cast<int>(sound->strokes.size()))
            continue;

        nsmp::SampleSound::Zone zone;
        zone.rootKey = toInt(entry["root"]);
        zone.lowKey = toInt(entry["low"]);
        zone.highKey = toInt(entry["high"]);
        zone.velLow = toInt(entry["velLow"]);
        zone.velHigh = toInt(entry["velHigh"]);
        zone.stroke = strokeIndex;
        zone.oneShot = false;
        if (zone.velLow <= 1 && zone.velHigh >= 127)
            zone.velocity = -1;
        else if (entry.hasProperty("velocity"))
            zone.velocity = toInt(entry["velocity"]);
        else
            zone.velocity = static_cast<int>((std::int64_t{zone.velLow} + zone.velHigh) / 2);
        sound->zones.push_back(zone);
    }

    if (sound->zones.empty())
        return fail(error, noZones);
    return sound;
}

enum class Outcome
{
    done,
    failed,
    stopped
};

bool isCancelled(const std::function<bool()>& cancel)
{
    return cancel && cancel();
}

/** Encodes `audio` as one complete 16-bit FLAC stream into `out`, block by block, asking
    `cancel` before each block. */
Outcome encodeFlac(juce::FlacAudioFormat& flac, const juce::AudioBuffer<float>& audio, double sampleRate,
                   juce::MemoryBlock& out, const std::function<bool()>& cancel)
{
    const int channels = audio.getNumChannels();
    if (channels < 1 || channels > 2 || ! (sampleRate > 0.0 && sampleRate <= flacMaxSampleRate))
        return Outcome::failed;

    auto stream = std::make_unique<juce::MemoryOutputStream>(out, false);
    std::unique_ptr<juce::AudioFormatWriter> writer(
        flac.createWriterFor(stream.get(), sampleRate, static_cast<unsigned>(channels), flacBits, {}, flacQuality));
    if (writer == nullptr)
        return Outcome::failed;
    stream.release(); // the writer owns it now

    const int frames = audio.getNumSamples();
    for (int start = 0; start < frames; start += encodeBlockFrames)
    {
        if (isCancelled(cancel))
            return Outcome::stopped;
        if (! writer->writeFromAudioSampleBuffer(audio, start, std::min(encodeBlockFrames, frames - start)))
            return Outcome::failed;
    }
    writer.reset(); // finishing the encoder completes the stream and trims `out` to it
    return out.getSize() <= static_cast<std::size_t>(INT32_MAX) ? Outcome::done : Outcome::failed;
}

/** "No se pudo guardar <file>", with the cause when the system's error number names one the
    user can act on. */
juce::String saveFailure(const juce::File& target, int systemError)
{
    return juce::String::fromUTF8(io::saveFailureText(target.getFileName().toStdString(), systemError).c_str());
}

/** The temporary file, removed when it goes unless the write succeeded. */
class PartFile
{
public:
    explicit PartFile(juce::File path) : file(std::move(path)) {}
    ~PartFile()
    {
        close();
        if (opened && ! kept)
            file.deleteFile();
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    /** Opens the file anew with a 16 KiB buffer; false, with the system's error number in
        `systemError`, when it cannot be made. */
    bool open(int& systemError)
    {
        errno = 0;
        stream = std::fopen(file.getFullPathName().toRawUTF8(), "wb");
        opened = stream != nullptr;
        if (! opened)
            systemError = errno;
        if (opened)
            std::setvbuf(stream, nullptr, _IOFBF, 16384);
        return opened;
    }

    /** Writes `size` bytes in blocks, asking `cancel` before each; on failure `systemError`
        holds the system's error number (0 when it gave none). */
    Outcome write(const void* data, std::size_t size, const std::function<bool()>& cancel, int& systemError)
    {
        const auto* bytes = static_cast<const char*>(data);
        for (std::size_t done = 0; done < size;)
        {
            if (isCancelled(cancel))
                return Outcome::stopped;
            const std::size_t n = std::min(writeBlockBytes, size - done);
            errno = 0;
            if (std::fwrite(bytes + done, 1, n, stream) != n)
            {
                systemError = errno;
                return Outcome::failed;
            }
            done += n;
        }
        return Outcome::done;
    }

    /** Flushes and closes; false, with the system's error number, when either fails. */
    bool finish(int& systemError)
    {
        errno = 0;
        const bool flushed = std::fflush(stream) == 0;
        if (! flushed)
            systemError = errno;
        errno = 0;
        const bool closed = std::fclose(stream) == 0;
        if (! closed && flushed)
            systemError = errno;
        stream = nullptr;
        return flushed && closed;
    }

    void keep() { kept = true; }
    const juce::File& path() const { return file; }

private:
    void close()
    {
        if (stream != nullptr)
            std::fclose(stream);
        stream = nullptr;
    }

    juce::File file;
    std::FILE* stream = nullptr;
    bool opened = false;
    bool kept = false;
};

juce::var zoneObject(const Stroke& stroke, int index)
{
    auto* zone = new juce::DynamicObject();
    zone->setProperty("root", stroke.root);
    zone->setProperty("low", stroke.low);
    zone->setProperty("high", stroke.high);
    zone->setProperty("velLow", stroke.velLow);
    zone->setProperty("velHigh", stroke.velHigh);
    zone->setProperty("stroke", index);
    zone->setProperty("velocity", stroke.velocity);
    return juce::var(zone);
}

juce::var strokeObject(const Stroke& stroke)
{
    auto* entry = new juce::DynamicObject();
    entry->setProperty("channels", stroke.audio.getNumChannels());
    entry->setProperty("frames", stroke.audio.getNumSamples());
    if (stroke.loop)
    {
        entry->setProperty("loopStart", stroke.loopStart);
        entry->setProperty("loopEnd", stroke.loopEnd);
    }
    return juce::var(entry);
}
} // namespace

bool write(const juce::File& target, const juce::String& name, const juce::String& source,
           double sampleRate, const std::vector<Stroke>& strokes, juce::String& error,
           const std::function<bool()>& cancel)
{
    if (strokes.empty())
    {
        error = juce::String::fromUTF8("No hay nada grabado.");
        return false;
    }

    const auto cannotSave = juce::String::fromUTF8("No se pudo guardar ") + target.getFileName();
    const auto stopped = [&error] {
        error = juce::String::fromUTF8(cancelledText);
        return false;
    };

    try
    {
        // One gain for all strokes keeps their levels relative to each other as recorded.
        float peak = silencePeak;
        for (const auto& stroke : strokes)
            peak = std::max(peak, stroke.audio.getMagnitude(0, stroke.audio.getNumSamples()));
        const float gain = writtenPeak / peak;

        juce::FlacAudioFormat flac;
        juce::MemoryBlock audioPart;
        juce::Array<juce::var> zones;
        juce::Array<juce::var> strokeEntries;

        for (std::size_t i = 0; i < strokes.size(); ++i)
        {
            if (isCancelled(cancel))
                return stopped();
            juce::AudioBuffer<float> scaled(strokes[i].audio);
            scaled.applyGain(gain);

            juce::MemoryBlock stream;
            const auto encoded = encodeFlac(flac, scaled, sampleRate, stream, cancel);
            if (encoded == Outcome::stopped)
                return stopped();
            if (encoded == Outcome::failed)
            {
                error = juce::String::fromUTF8("No se pudo comprimir el audio (FLAC).");
                return false;
            }

            juce::MemoryOutputStream record(audioPart, true);
            record.writeInt(static_cast<int>(stream.getSize()));
            record.write(stream.getData(), stream.getSize());

            zones.add(zoneObject(strokes[i], static_cast<int>(i)));
            strokeEntries.add(strokeObject(strokes[i]));
        }

        auto* index = new juce::DynamicObject();
        const juce::var indexVar(index);
        index->setProperty("name", name);
        index->setProperty("source", source);
        index->setProperty("created", juce::Time::getCurrentTime().toISO8601(true));
        index->setProperty("sampleRate", sampleRate);
        index->setProperty("zones", zones);
        index->setProperty("strokes", strokeEntries);
        const auto json = juce::JSON::toString(indexVar, true);
        const auto jsonBytes = json.getNumBytesAsUTF8();
        if (jsonBytes > static_cast<std::size_t>(INT32_MAX))
        {
            error = cannotSave;
            return false;
        }
        if (isCancelled(cancel))
            return stopped();

        // From here on every way out but success removes the temporary file.
        PartFile part(target.getSiblingFile(target.getFileName() + ".part"));
        int systemError = 0;
        if (! part.open(systemError))
        {
            error = juce::String::fromUTF8("No se puede escribir en ") + target.getParentDirectory().getFullPathName()
                    + juce::String::fromUTF8(io::writeFailureCause(systemError).c_str());
            return false;
        }

        char header[headerBytes];
        std::memcpy(header, magic, sizeof(magic));
        const std::int32_t fields[2] = {formatVersion, static_cast<std::int32_t>(jsonBytes)};
        for (int f = 0; f < 2; ++f)
            for (int b = 0; b < 4; ++b)
                header[8 + 4 * f + b] = static_cast<char>((static_cast<std::uint32_t>(fields[f]) >> (8 * b)) & 0xff);

        for (const auto& [data, size] : {std::pair<const void*, std::size_t>{header, sizeof(header)},
                                         std::pair<const void*, std::size_t>{json.toRawUTF8(), jsonBytes},
                                         std::pair<const void*, std::size_t>{audioPart.getData(), audioPart.getSize()}})
        {
            const auto written = part.write(data, size, cancel, systemError);
            if (written == Outcome::stopped)
                return stopped();
            if (written == Outcome::failed)
            {
                error = saveFailure(target, systemError);
                return false;
            }
        }
        if (! part.finish(systemError))
        {
            error = saveFailure(target, systemError);
            return false;
        }

        // Only a whole library may take the target's place.
        const auto wholeSize = headerBytes + jsonBytes + audioPart.getSize();
        if (part.path().getSize() != static_cast<juce::int64>(wholeSize))
        {
            error = cannotSave;
            return false;
        }
        if (isCancelled(cancel))
            return stopped();

        // The rename replaces the old library in one step; until it succeeds the old file is
        // untouched.
        if (! part.path().existsAsFile()
            || io::renameFile(io::pathFromUtf8(part.path().getFullPathName().toStdString()),
                              io::pathFromUtf8(target.getFullPathName().toStdString()))
                   != 0)
        {
            error = cannotSave;
            return false;
        }
        part.keep();
        return true;
    }
    catch (const std::bad_alloc&)
    {
        error = cannotSave;
        return false;
    }
}

std::unique_ptr<nsmp::SampleSound> read(const juce::File& file, std::string& error, const std::atomic<bool>* cancel)
{
    try
    {
        // Only a regular file is opened (a FIFO or device would wait for a writer), and anything
        // that does not start with the magic is refused before the whole file is read.
        const std::string path = file.getFullPathName().toStdString();
        io::RegularFile in(io::pathFromUtf8(path));
        char head[sizeof(magic)] = {};
        if (! in.isOpen() || in.read(head, sizeof(head)) != sizeof(head) || std::memcmp(head, magic, sizeof(magic)) != 0)
            return fail(error, notALibrary);
        if (in.size() > maxLibraryBytes)
            return fail(error, tooLarge);

        std::vector<std::uint8_t> data(static_cast<std::size_t>(in.size()));
        std::memcpy(data.data(), head, sizeof(head));
        const std::size_t rest = data.size() - sizeof(head);
        if (in.read(data.data() + sizeof(head), rest) != rest)
            return fail(error, notALibrary);
        return parseLibrary(data.data(), data.size(), path, error, cancel);
    }
    catch (const std::bad_alloc&)
    {
        return fail(error, tooLarge);
    }
}

std::unique_ptr<nsmp::SampleSound> readBytes(const void* data, std::size_t size, const std::string& path,
                                             std::string& error, const std::atomic<bool>* cancel)
{
    try
    {
        return parseLibrary(static_cast<const std::uint8_t*>(data), size, path, error, cancel);
    }
    catch (const std::bad_alloc&)
    {
        return fail(error, tooLarge);
    }
}
} // namespace sv::svm
