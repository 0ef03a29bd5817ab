#include "formats/nsmp/SampleReader.h"

#include "formats/io/ByteOrder.h"
#include "formats/io/FileUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <unordered_map>

namespace sv::nsmp
{
namespace
{
const char* const kCannotOpen = "No se pudo abrir el archivo.";
const char* const kNotCompatible = "No es un sample compatible (.nsmp3/.nsmp4).";
const char* const kNoMap = "El sample no tiene mapa de zonas.";
const char* const kNoStroke = "No se pudo decodificar ningún golpe del sample.";
const char* const kNoZones = "El sample no tiene zonas que se puedan tocar.";
const char* const kNoMemory = "No hay memoria suficiente para abrir el sample.";
const char* const kCancelled = "Cancelado.";

/** Fixed polynomial predictors of orders 0..7: row k holds (-1)^(j+1)·C(k, j) for j = 1..k. */
constexpr int32_t kPredictor[8][7] = {
    {0, 0, 0, 0, 0, 0, 0},
    {1, 0, 0, 0, 0, 0, 0},
    {2, -1, 0, 0, 0, 0, 0},
    {3, -3, 1, 0, 0, 0, 0},
    {4, -6, 4, -1, 0, 0, 0},
    {5, -10, 10, -5, 1, 0, 0},
    {6, -15, 20, -15, 6, -1, 0},
    {7, -21, 35, -35, 21, -7, 1},
};

// Stroke chunk: the audio starts at one of these data offsets, in steps of 4.
constexpr std::size_t kFirstAudioOffset = 96;
constexpr std::size_t kLastAudioOffset = 384;
constexpr std::size_t kStrokeFieldsSize = 49; // the fields run up to P45 at bytes 45..48
constexpr std::size_t kMinFrames = 101;
constexpr int64_t kMaxMagnitude = int64_t(1) << 26;
// One candidate decodes at most this many values (all channels), so frames × channels stays
// inside an int; no real recording comes near it.
constexpr std::size_t kMaxValues = std::size_t(1) << 30;

// Zone map layouts of version 21 and up.
constexpr std::size_t kTableCountOffset = 1317;
constexpr std::size_t kTableOffset = 1318;
constexpr std::size_t kRecordSize = 16;
constexpr std::size_t kScanStart = 6;
// Versions 13 and 14.
constexpr std::size_t kOldCountOffset = 774;
constexpr std::size_t kOldTableOffset = 775;

using sv::io::be16;
using sv::io::be32;

/** One chunk: 4-character id, version field and the byte range of its data. */
struct Section
{
    char id[4] = {};
    uint32_t version = 0;
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    /** Chunks are told apart by the last three characters of their id. */
    bool is(const char* kind) const { return std::memcmp(id + 1, kind, 3) == 0; }
};

/** A marked audio block: its position in 32-bit words from the audio start, and the number of
    samples (all channels together) before it. */
struct Mark
{
    uint64_t word = 0;
    uint64_t samplesBefore = 0;
};

/** One decoding attempt of a stroke's audio. */
struct Decoded
{
    std::vector<int32_t> out[2];
    std::vector<Mark> marks;
    int64_t peak = 0; ///< largest magnitude in channel 0 so far
    /** A head the walk entered: its slot (4-byte steps from the chunk data) and how many values
        the walk had counted before it (see Walk). */
    struct Visit
    {
        uint32_t slot;
        uint32_t before; ///< saturated: only counts below 2 · kMinFrames are ever used
        uint32_t state;  ///< digest of the prediction state on entry (see Walk)
    };
    std::vector<Visit> visited;

    void clear()
    {
        out[0].clear();
        out[1].clear();
        marks.clear();
        peak = 0;
        visited.clear();
    }

    void add(int k, int32_t value)
    {
        out[k].push_back(value);
        if (k == 0)
            peak = std::max(peak, value < 0 ? -int64_t(value) : int64_t(value));
    }
};

/** The prediction state of one channel: its last seven values, [0] the most recent. */
struct Channel
{
    int32_t history[7] = {};

    int32_t next(int order, int32_t residual)
    {
        // Wraps in 32 bits like the encoder's arithmetic.
        uint32_t sum = uint32_t(residual);
        for (int j = 0; j < order; ++j)
            sum += uint32_t(kPredictor[order][j]) * uint32_t(history[j]);
        std::memmove(history + 1, history, sizeof(int32_t) * 6);
        history[0] = int32_t(sum);
        return history[0];
    }
};

/** A digest of what decides the values from a head on: both channels' histories and, for an
    interleaved stream, which channel takes the next value. Never 0. */
uint32_t stateDigest(const Channel (&channels)[2], uint64_t nextChannel)
{
    uint64_t h = 0x9E3779B97F4A7C15ull ^ nextChannel;
    for (const Channel& c : channels)
        for (const int32_t v : c.history)
        {
            h ^= uint32_t(v);
            h *= 0xFF51AFD7ED558CCDull;
            h ^= h >> 33;
        }
    return uint32_t(h >> 32) | 1u;
}

/** Reads two's-complement residuals of up to 16 bits from big-endian words, most significant
    bit first. `stride` steps over the other channels' words of an interleaved payload. */
class BitReader
{
public:
    BitReader(const unsigned char* first, std::size_t words, std::size_t stride)
        : word(first), wordsLeft(words), strideBytes(stride * 4)
    {
    }

    bool read(int width, int32_t& value)
    {
        if (have < width)
        {
            if (wordsLeft == 0)
                return false;
            bits = (bits << 32) | be32(word);
            word += strideBytes;
            --wordsLeft;
            have += 32;
        }
        have -= width;
        const uint32_t raw = uint32_t(bits >> have) & ((1u << width) - 1u);
        bits &= (uint64_t(1) << have) - 1u;
        value = (raw & (1u << (width - 1))) != 0 ? int32_t(raw) - (int32_t(1) << width) : int32_t(raw);
        return true;
    }

private:
    const unsigned char* word;
    std::size_t wordsLeft;
    std::size_t strideBytes;
    uint64_t bits = 0;
    int have = 0;
};

struct BlockHead
{
    bool mark;
    int order;   // 0..15
    int width;   // 1..16 bits
    std::size_t count; // 0..16383 samples over all channels
};

BlockHead readHead(const unsigned char* h)
{
    return {(h[1] & 0x80) != 0, ((h[1] & 3) << 2) | (h[2] >> 6), ((h[1] >> 3) & 15) + 1,
            (std::size_t(h[2] & 0x3F) << 8) | h[3]};
}

enum class Outcome
{
    ended,    ///< decoding ended at `stop`; acceptance decides
    rejected, ///< cannot be accepted (too many values, channel 0 too loud)
    doomed,   ///< cannot be accepted for a reason in the block heads alone
    tooShort, ///< ends near the chunk's end, but with too few values in channel 0
    tooLoud,  ///< channel 0 passed the magnitude limit
    cancelled ///< the caller's cancel flag was set
};

// What the walks of a chunk have learned about each head slot: nothing yet, that every walk
// through it is refused, or how many values a walk still counts from it to its end.
constexpr uint8_t kUnknownHead = 255;
constexpr uint8_t kDoomedHead = 254;

/** Where the walk over block heads stands. Which heads follow a head, where decoding stops,
    whether a layout-3 stream is refused and how many values the walk still counts (channel 0
    in layout 4, all channels in layout 3) depend only on the head bytes, never on the decoded
    values. So once a walk through a head was refused for such a reason, every later candidate
    reaching that head is decided at once: `memo` remembers, per chunk and channel count,
    the heads whose walks are refused and, for walks that ended with too few values, how many
    values each head still added. This keeps garbage or hostile chunks from being walked again
    from each of the candidate starts. */
struct Walk
{
    std::size_t origin;           ///< first data byte of the chunk
    std::vector<uint8_t>& memo;
    Decoded& d;
    bool allChannels;             ///< layout 3: the count covers every channel
    int n;
    const std::atomic<bool>* cancel;
    std::vector<uint32_t>& loud;  ///< per head: the state digest of a walk that became too loud
    uint64_t lastCount = 0;       ///< on tooShort: the count the walk ends with

    /** Channel 0's share of a whole walk that counted `count` values. */
    uint64_t channel0(uint64_t count) const { return allChannels && n == 2 ? (count + 1) / 2 : count; }

    /** Enters the head at `pos` with `before` values counted; false with the outcome when the
        walk is already decided there. */
    bool enter(std::size_t pos, uint64_t before, uint32_t state, Outcome& outcome)
    {
        if ((d.visited.size() & 4095) == 4095 && cancel != nullptr && cancel->load(std::memory_order_relaxed))
        {
            outcome = Outcome::cancelled;
            return false;
        }
        const std::size_t slot = (pos - origin) / 4;
        const uint8_t known = memo[slot];
        if (known == kDoomedHead)
        {
            outcome = Outcome::doomed;
            return false;
        }
        if (known != kUnknownHead && channel0(before + known) < kMinFrames)
        {
            lastCount = before + known;
            outcome = Outcome::tooShort;
            return false;
        }
        // The values from a head on follow from the heads, the residuals and the prediction
        // state alone: a walk arriving in the state of one that became too loud does too.
        if (!loud.empty() && loud[slot] == state)
        {
            outcome = Outcome::tooLoud;
            return false;
        }
        d.visited.push_back({uint32_t(slot), uint32_t(std::min<uint64_t>(before, UINT32_MAX)), state});
        return true;
    }

    /** Records what this walk learned once it was refused. */
    void remember(Outcome outcome, uint64_t finalCount)
    {
        if (outcome == Outcome::tooLoud && loud.empty())
            loud.assign(memo.size(), 0);
        for (const Decoded::Visit& v : d.visited)
        {
            if (outcome == Outcome::doomed)
                memo[v.slot] = kDoomedHead;
            else if (outcome == Outcome::tooLoud)
                loud[v.slot] = v.state;
            else
                memo[v.slot] = uint8_t(finalCount - v.before); // below 2 · kMinFrames
        }
    }
};

/** Layout 4: each channel of a block has its own words, interleaved word by word. */
Outcome decodeLayout4(const unsigned char* data, std::size_t begin, std::size_t end, int n, Walk& walk,
                      std::size_t& stop)
{
    Decoded& d = walk.d;
    Channel channels[2];
    std::size_t pos = begin;
    uint64_t counted = 0;
    for (;;)
    {
        Outcome decided;
        if (!walk.enter(pos, d.out[0].size(), stateDigest(channels, 0), decided))
            return decided;
        if (end - pos < 4)
        {
            stop = pos;
            return Outcome::ended;
        }
        const BlockHead head = readHead(data + pos);
        if (head.mark)
            d.marks.push_back({(pos - begin) / 4, counted});
        if (head.count == 0)
        {
            pos += 4;
            continue;
        }
        if (head.order > 7)
        {
            stop = pos + 4;
            return Outcome::ended;
        }
        const std::size_t share = head.count / std::size_t(n);
        const std::size_t words = (share * std::size_t(head.width) + 31) / 32;
        const std::size_t payload = words * 4 * std::size_t(n);
        if (payload > end - pos - 4)
        {
            stop = pos + 4;
            return Outcome::ended;
        }
        if (d.out[0].size() + d.out[1].size() + head.count > kMaxValues)
            return Outcome::rejected;
        for (int k = 0; k < n; ++k)
        {
            const std::size_t wanted = k == n - 1 ? head.count - share * std::size_t(n - 1) : share;
            BitReader reader(data + pos + 4 + 4 * std::size_t(k), words, std::size_t(n));
            int32_t residual = 0;
            for (std::size_t s = 0; s < wanted && reader.read(head.width, residual); ++s)
                d.add(k, channels[k].next(head.order, residual));
        }
        // Channel 0 can no longer pass the magnitude test: stop now, as the end would.
        if (d.peak >= kMaxMagnitude)
            return Outcome::tooLoud;
        counted += head.count;
        pos += 4 + payload;
    }
}

/** Layout 3: one interleaved stream, the t-th sample to channel t mod n. */
Outcome decodeLayout3(const unsigned char* data, std::size_t begin, std::size_t end, int n, Walk& walk,
                      std::size_t& stop)
{
    Decoded& d = walk.d;
    Channel channels[2];
    std::size_t pos = begin;
    uint64_t decoded = 0;
    for (;;)
    {
        Outcome decided;
        if (!walk.enter(pos, decoded, stateDigest(channels, n == 2 ? decoded & 1 : 0), decided))
            return decided;
        if (end - pos < 4)
        {
            stop = pos;
            return Outcome::ended;
        }
        const BlockHead head = readHead(data + pos);
        if (head.mark)
            d.marks.push_back({(pos - begin) / 4, decoded});
        if (head.order == 0 && head.width == 1)
        {
            stop = pos + 4;
            return Outcome::ended;
        }
        if (head.count == 0 || head.order > 7)
            return Outcome::doomed;
        const std::size_t words = (head.count * std::size_t(head.width) + 31) / 32;
        if (words * 4 > end - pos - 4)
            return Outcome::doomed;
        if (decoded + head.count > kMaxValues)
            return Outcome::rejected;
        BitReader reader(data + pos + 4, words, 1);
        int32_t residual = 0;
        for (std::size_t s = 0; s < head.count && reader.read(head.width, residual); ++s, ++decoded)
        {
            const int k = n == 2 ? int(decoded & 1) : 0;
            d.add(k, channels[k].next(head.order, residual));
        }
        if (d.peak >= kMaxMagnitude)
            return Outcome::tooLoud;
        pos += 4 + words * 4;
    }
}

/** Loop start and decay of an accepted candidate from the chunk's addresses and the marks. */
void findLoop(const unsigned char* fields, const Decoded& d, int n, Stroke& stroke)
{
    const int64_t p18 = be32(fields + 18);
    const int64_t p27 = be32(fields + 27);
    const int64_t p36 = be32(fields + 36);
    const int64_t p45 = be32(fields + 45);

    const Mark* found = nullptr;
    if (p18 <= p27 && p27 <= p36 && p36 <= p45 && p18 < p45 && p45 - p18 <= (int64_t(1) << 27)
        && !d.marks.empty() && p36 != p45)
    {
        auto markAt = [&d](int64_t word) -> const Mark* {
            for (const Mark& m : d.marks)
                if (int64_t(m.word) == word)
                    return &m;
            return nullptr;
        };
        const int64_t fromEnd = int64_t(d.marks.back().word) - (p45 - p36);
        if (fromEnd >= 0)
            found = markAt(fromEnd);
        if (found == nullptr)
            found = markAt(p36 - p18);
    }

    stroke.loop = false;
    stroke.loopStart = stroke.frames;
    stroke.loopDecay = 0.0;
    if (found == nullptr)
        return;

    const uint64_t start = found->samplesBefore / uint64_t(n);
    stroke.loopStart = int(std::min<uint64_t>(start, uint64_t(kMaxValues)));
    stroke.loop = stroke.loopStart < stroke.frames;

    int32_t gain = int32_t((uint32_t(fields[40]) << 16) | (uint32_t(fields[41]) << 8) | fields[42]);
    if ((gain & 0x800000) != 0)
        gain -= 0x1000000;
    const double g = std::abs(double(gain)) / double(1 << 23);
    if (g > 0.0 && g < 1.0)
        stroke.loopDecay = -20.0 * std::log10(g) * 21700.0;
}

/** Decodes one "stk" chunk; nothing when no audio candidate is accepted. */
std::optional<Stroke> decodeStroke(const unsigned char* data, const Section& section, bool layout4,
                                   Decoded& d, const std::atomic<bool>* cancel, DecodeStats* stats)
{
    if (section.size() < kStrokeFieldsSize)
        return std::nullopt;
    const unsigned char* fields = data + section.begin;
    const int stored = fields[8] == 2 ? 2 : 1;
    const int tries[2] = {stored, 3 - stored};
    std::vector<uint8_t> memo[2] = {std::vector<uint8_t>(section.size() / 4 + 1, kUnknownHead),
                                    std::vector<uint8_t>(section.size() / 4 + 1, kUnknownHead)};
    std::vector<uint32_t> loud[2]; // made when a walk first becomes too loud

    for (std::size_t offset = kFirstAudioOffset; offset <= kLastAudioOffset && offset < section.size();
         offset += 4)
    {
        for (const int n : tries)
        {
            d.clear();
            std::size_t stop = 0;
            const std::size_t begin = section.begin + offset;
            if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
                return std::nullopt;
            Walk walk{section.begin, memo[n - 1], d, !layout4, n, cancel, loud[n - 1]};
            Outcome outcome = layout4 ? decodeLayout4(data, begin, section.end, n, walk, stop)
                                      : decodeLayout3(data, begin, section.end, n, walk, stop);
            if (outcome == Outcome::ended && section.end - stop > 8)
                outcome = Outcome::doomed;
            if (outcome == Outcome::ended && d.out[0].size() < kMinFrames)
            {
                outcome = Outcome::tooShort;
                walk.lastCount = layout4 ? d.out[0].size() : d.out[0].size() + d.out[1].size();
            }
            if (stats != nullptr)
                stats->headsWalked += d.visited.size();
            if (outcome == Outcome::doomed || outcome == Outcome::tooShort || outcome == Outcome::tooLoud)
            {
                walk.remember(outcome, walk.lastCount);
                continue;
            }
            if (outcome != Outcome::ended || d.peak >= kMaxMagnitude)
                continue;

            Stroke stroke;
            stroke.id = be32(fields);
            const uint32_t rate = be16(fields + 6);
            stroke.sampleRate = rate < 8000 ? 35002.0 : double(rate);
            stroke.channels = n;
            stroke.frames = int(d.out[0].size());
            stroke.loopEnd = stroke.frames;
            if (n == 1)
            {
                stroke.data = std::move(d.out[0]);
            }
            else
            {
                const std::size_t frames = d.out[0].size();
                const std::size_t rightFrames = std::min(frames, d.out[1].size());
                stroke.data.assign(frames * 2, 0);
                for (std::size_t f = 0; f < frames; ++f)
                    stroke.data[2 * f] = d.out[0][f];
                for (std::size_t f = 0; f < rightFrames; ++f)
                    stroke.data[2 * f + 1] = d.out[1][f];
            }
            findLoop(fields, d, n, stroke);
            return stroke;
        }
    }
    return std::nullopt;
}

std::vector<Section> sections(const unsigned char* data, std::size_t size, std::size_t start)
{
    std::vector<Section> list;
    std::size_t pos = start;
    while (size - pos >= 12)
    {
        const uint64_t length = be32(data + pos + 8);
        if (length > size - pos - 12)
            break;
        Section s;
        for (int i = 0; i < 4; ++i)
        {
            const unsigned char c = data[pos + std::size_t(i)];
            s.id[i] = c >= 0x20 && c <= 0x7E ? char(c) : '.';
        }
        s.version = be32(data + pos + 4);
        s.begin = pos + 12;
        s.end = s.begin + std::size_t(length);
        list.push_back(s);
        pos = s.end;
    }
    return list;
}

/** The first run of two or more printable characters (or the last run before the end),
    without surrounding blanks. */
std::string readName(const unsigned char* data, const Section& header)
{
    std::string collected;
    for (std::size_t i = header.begin; i < header.end; ++i)
    {
        const unsigned char c = data[i];
        if (c >= 0x20 && c <= 0x7E)
        {
            collected.push_back(char(c));
            continue;
        }
        if (collected.size() >= 2)
            break;
        collected.clear();
    }
    const std::size_t first = collected.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return collected.substr(first, collected.find_last_not_of(' ') - first + 1);
}

class KnownIds
{
public:
    void add(uint32_t id) { ids.push_back(id); }
    void seal()
    {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    bool has(uint32_t id) const { return std::binary_search(ids.begin(), ids.end(), id); }
    bool empty() const { return ids.empty(); }

    /** The stored identifier if known, else its last byte alone if that is known, else the
        stored value unchanged. */
    uint32_t resolve(const unsigned char* record) const
    {
        const uint32_t id = be32(record + 8);
        if (has(id))
            return id;
        if (has(record[11]))
            return record[11];
        return id;
    }

    /** Whether a 16-byte record looks like a zone of the version-21 maps. */
    bool passes(const unsigned char* r) const
    {
        return r[0] < 0x80 && r[1] < 0x80 && r[2] < 0x80 && has(resolve(r))
               && ((r[12] == 0 && r[13] == 1 && r[14] == 0) || r[7] == 1);
    }

private:
    std::vector<uint32_t> ids;
};

Zone zoneFromRecord(const unsigned char* r, uint32_t strokeId)
{
    Zone z;
    z.root = r[0];
    z.high = r[1];
    z.low = r[2];
    z.oneShot = r[5] != 0;
    z.strokeId = strokeId;
    z.velLow = r[14];
    z.velHigh = r[15];
    return z;
}

/** Layout A: a counted table of records. Nothing when it does not apply. */
bool readFixedTable(const unsigned char* d, std::size_t size, const KnownIds& known, std::vector<Zone>& zones)
{
    const std::size_t count = d[kTableCountOffset];
    const std::size_t recordsEnd = kTableOffset + count * kRecordSize;
    if (recordsEnd > size || size - recordsEnd > 8 || !known.passes(d + kTableOffset))
        return false;
    for (std::size_t i = 0; i < count; ++i)
    {
        const unsigned char* r = d + kTableOffset + i * kRecordSize;
        zones.push_back(zoneFromRecord(r, known.resolve(r)));
    }
    return true;
}

/** Layout B: key groups, each with velocity entries of their own. */
bool readGroupedTable(const unsigned char* d, std::size_t size, const KnownIds& known, std::vector<Zone>& zones)
{
    const std::size_t count = d[kTableCountOffset];
    std::vector<Zone> found;
    bool anyLayered = false;
    std::size_t pos = kTableOffset;
    for (std::size_t g = 0; g < count; ++g)
    {
        if (size - pos < 8)
            return false;
        const unsigned char* h = d + pos;
        const int root = h[0], high = h[1], low = h[2];
        const std::size_t entries = be16(h + 6);
        if (root >= 0x80 || high >= 0x80 || low > root || root > high || entries < 1 || entries > 64
            || entries * 8 > size - pos - 8)
            return false;
        for (std::size_t e = 0; e < entries; ++e)
        {
            const unsigned char* entry = h + 8 + e * 8;
            const uint32_t id = be32(entry);
            if (!known.has(id))
                return false;
            Zone z;
            z.root = root;
            z.high = high;
            z.low = low;
            z.oneShot = h[5] != 0;
            z.strokeId = id;
            z.velLow = entry[6];
            z.velHigh = entry[7];
            found.push_back(z);
        }
        anyLayered = anyLayered || entries >= 2;
        pos += 8 + entries * 8;
    }
    if (size - pos > 8 || !anyLayered)
        return false;
    zones.insert(zones.end(), found.begin(), found.end());
    return true;
}

/** Layout C: the longest run of consecutive records that pass the record test, from any byte
    offset; between equal runs the one ending nearer the chunk's end. Runs are walked once per
    offset class (offset mod 16), so the scan is linear: inside a stretch of passing records
    the run from its first record is the longest, so only stretch starts compete. */
void scanRecords(const unsigned char* d, std::size_t size, const KnownIds& known, std::vector<Zone>& zones)
{
    if (size < kScanStart + kRecordSize || known.empty())
        return;
    const std::size_t lastStart = size - kRecordSize;
    std::size_t bestStart = 0, bestRun = 0, bestEnd = 0;
    for (std::size_t phase = kScanStart; phase < kScanStart + kRecordSize && phase <= lastStart; ++phase)
    {
        std::size_t runStart = 0, run = 0;
        for (std::size_t p = phase;; p += kRecordSize)
        {
            const bool more = p <= lastStart;
            if (more && known.passes(d + p))
            {
                if (run++ == 0)
                    runStart = p;
                continue;
            }
            if (run > 0)
            {
                const std::size_t end = runStart + run * kRecordSize;
                if (run > bestRun || (run == bestRun && end > bestEnd))
                {
                    bestStart = runStart;
                    bestRun = run;
                    bestEnd = end;
                }
                run = 0;
            }
            if (!more)
                break;
        }
    }
    for (std::size_t i = 0; i < bestRun; ++i)
    {
        const unsigned char* r = d + bestStart + i * kRecordSize;
        zones.push_back(zoneFromRecord(r, known.resolve(r)));
    }
}

/** The zones of the map chunk; false (with `error`) for a map version this reader cannot read. */
bool readZones(const unsigned char* data, const Section& map, const KnownIds& known,
               std::vector<Zone>& zones, std::string& error)
{
    const unsigned char* d = data + map.begin;
    const std::size_t size = map.size();
    if (map.version == 13 || map.version == 14)
    {
        if (size <= kOldCountOffset)
            return true;
        const std::size_t count = d[kOldCountOffset];
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::size_t at = kOldTableOffset + i * kRecordSize;
            if (size - std::min(size, at) < kRecordSize)
                break;
            zones.push_back(zoneFromRecord(d + at, be32(d + at + 8)));
        }
        return true;
    }
    if (map.version < 21)
    {
        error = "Este formato de sample (map v" + std::to_string(map.version) + ") aún no se lee.";
        return false;
    }
    if (size >= kTableOffset && d[kTableCountOffset] != 0)
    {
        if (readFixedTable(d, size, known, zones) || readGroupedTable(d, size, known, zones))
            return true;
    }
    scanRecords(d, size, known, zones);
    return true;
}

std::optional<Sample> decodeBytes(const unsigned char* data, std::size_t size, std::string& error,
                                  const std::atomic<bool>* cancel, DecodeStats* stats)
{
    if (data == nullptr || size < 48)
    {
        error = kNotCompatible;
        return std::nullopt;
    }
    const int version = int(data[20]) | (int(data[21]) << 8);
    std::size_t start = 0;
    if (std::memcmp(data + 44, "NSMP", 4) == 0)
    {
        if (version < 300 || version > 499)
        {
            error = kNotCompatible;
            return std::nullopt;
        }
        start = 44;
    }
    else if (std::memcmp(data + 24, "NSMP", 4) == 0)
    {
        start = 24;
    }
    else
    {
        error = kNotCompatible;
        return std::nullopt;
    }

    Sample sample;
    sample.version = version / 100;
    const bool layout4 = sample.version == 4;
    const std::vector<Section> list = sections(data, size, start);

    for (const Section& s : list)
    {
        if (s.is("hdr"))
        {
            sample.name = readName(data, s);
            break;
        }
    }

    KnownIds known;
    for (const Section& s : list)
        if (s.is("stk") && s.size() >= 4)
            known.add(be32(data + s.begin));
    known.seal();

    const auto map = std::find_if(list.begin(), list.end(), [](const Section& s) { return s.is("map"); });
    if (map == list.end())
    {
        error = kNoMap;
        return std::nullopt;
    }
    if (!readZones(data, *map, known, sample.zones, error))
        return std::nullopt;

    Decoded scratch;
    for (const Section& s : list)
    {
        if (!s.is("stk"))
            continue;
        if (auto stroke = decodeStroke(data, s, layout4, scratch, cancel, stats))
            sample.strokes.push_back(std::move(*stroke));
        if (cancel != nullptr && cancel->load())
        {
            error = kCancelled;
            return std::nullopt;
        }
    }
    if (sample.strokes.empty())
    {
        error = kNoStroke;
        return std::nullopt;
    }
    return sample;
}

std::unique_ptr<SampleSound> convert(const Sample& sample, const std::string& path, std::string& error)
{
    auto sound = std::make_unique<SampleSound>();
    sound->path = path;
    sound->name = sample.name;
    sound->formatVersion = sample.version;
    sound->releaseUnloopedOnKeyUp = false;

    std::unordered_map<uint32_t, int> indexOf;
    for (const Stroke& in : sample.strokes)
    {
        if (in.channels < 1 || in.frames < 0
            || in.data.size() / std::size_t(in.channels) < std::size_t(in.frames))
            continue;
        SampleSound::Stroke out;
        out.frames = in.frames;
        out.channels = in.channels;
        out.sampleRate = in.sampleRate;
        out.loopStart = in.loopStart;
        out.loopEnd = in.loopEnd;
        out.loopDecay = in.loopDecay;
        out.loop = in.loop && int64_t(in.loopEnd) - in.loopStart > 4 && in.loopStart >= 0
                   && in.loopEnd <= in.frames;
        out.decay = 0.0;

        const std::size_t count = std::size_t(in.frames) * std::size_t(in.channels);
        int64_t peak = 1;
        for (std::size_t i = 0; i < count; ++i)
            peak = std::max(peak, std::abs(int64_t(in.data[i])));
        out.data.resize(count);
        if (peak < 32768)
        {
            for (std::size_t i = 0; i < count; ++i)
                out.data[i] = int16_t(in.data[i]);
        }
        else
        {
            const double scale = 32767.0 / double(peak);
            for (std::size_t i = 0; i < count; ++i)
                out.data[i] = int16_t(std::round(double(in.data[i]) * scale));
        }
        indexOf[in.id] = int(sound->strokes.size());
        sound->strokes.push_back(std::move(out));
    }

    for (const Zone& in : sample.zones)
    {
        const auto found = indexOf.find(in.strokeId);
        if (found == indexOf.end())
            continue;
        // Keys and velocities are copied as stored (bytes, 0..255): the engines only compare
        // keys with them and tune by the distance from the root, so a root above 127 still
        // plays at its pitch.
        SampleSound::Zone out;
        out.rootKey = in.root;
        out.lowKey = std::min(in.low, in.high);
        out.highKey = std::max(in.low, in.high);
        out.velLow = in.velLow;
        out.velHigh = in.velHigh;
        out.stroke = found->second;
        out.oneShot = in.oneShot;
        out.velocity = -1;
        sound->zones.push_back(out);
    }
    if (sound->zones.empty())
    {
        error = kNoZones;
        return nullptr;
    }
    return sound;
}
} // namespace

std::optional<Sample> decode(const unsigned char* data, std::size_t size, std::string& error,
                             const std::atomic<bool>* cancel, DecodeStats* stats)
{
    try
    {
        return decodeBytes(data, size, error, cancel, stats);
    }
    catch (const std::bad_alloc&)
    {
        error = kNoMemory;
        return std::nullopt;
    }
}

std::unique_ptr<SampleSound> toSampleSound(const Sample& sample, const std::string& path, std::string& error)
{
    try
    {
        return convert(sample, path, error);
    }
    catch (const std::bad_alloc&)
    {
        error = kNoMemory;
        return nullptr;
    }
}

std::unique_ptr<SampleSound> loadSample(const std::string& path, std::string& error, const std::atomic<bool>* cancel)
{
    std::vector<unsigned char> bytes;
    try
    {
        // Only a regular file is read: a directory, FIFO or device is refused without waiting.
        sv::io::RegularFile file(sv::io::pathFromUtf8(path));
        if (!file.isOpen() || file.size() > std::numeric_limits<std::size_t>::max())
        {
            error = kCannotOpen;
            return nullptr;
        }
        bytes.resize(std::size_t(file.size()));
        if (file.read(bytes.data(), bytes.size()) != bytes.size())
        {
            error = kCannotOpen;
            return nullptr;
        }
    }
    catch (const std::bad_alloc&)
    {
        error = kNoMemory;
        return nullptr;
    }
    catch (const std::exception&)
    {
        error = kCannotOpen;
        return nullptr;
    }

    std::string message;
    const std::optional<Sample> sample = decode(bytes.data(), bytes.size(), message, cancel);
    if (!sample)
    {
        error = message;
        return nullptr;
    }
    bytes = {};
    auto sound = toSampleSound(*sample, path, message);
    if (!sound)
        error = message;
    return sound;
}
} // namespace sv::nsmp
