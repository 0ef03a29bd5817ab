#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sv
{
namespace npno
{
/** One key zone of a Nord piano: every key whose key-map byte equals `root`. */
struct Zone
{
    int root = 0;    ///< key-map value (1..127); the recording sounds unshifted at key root + 4
    int lowKey = 0;  ///< lowest key with this key-map value
    int highKey = 0; ///< highest key with this key-map value
};

/** One entry of the stroke directory (one recording). */
struct Stroke
{
    int index = 0;           ///< position in the directory
    int group = 0;           ///< index of the zone the stroke belongs to
    int level = 0;           ///< attenuation in 0.1 dB
    int type = 0;            ///< 0 main, 1 pedal-down, 2 release noise, 3 unused
    uint32_t frames = 0;
    uint64_t offset = 0;     ///< absolute file offset of the stroke's first block
    int blocks = 0;
    int32_t history[2][4] = {}; ///< per channel, [0] the most recent sample before the stroke
    bool loop = false;       ///< loop length != 0
    uint32_t loopStart = 0;
    uint32_t loopLength = 0;
    double loopDecay = 1.0;  ///< per sample at 22050 Hz
    double decay[14] = {};   ///< per-sample decay factors at 22050 Hz, each in (0, 1]
    int releaseDb[2] = {};   ///< normal and soft release level in dB
    int noiseLevelDiff = 0;  ///< release-noise level in 0.1 dB
};

/** The parsed header and directory of a Nord piano. */
struct Piano
{
    std::string name;
    std::string variant;      ///< empty when the name text holds no '#'
    std::string versionText;  ///< "%d.%02d" of version / 100 and version % 100
    int version = 0;          ///< the little-endian field at byte 20
    int category = 0;
    int channels = 0;
    int blockWords = 0;       ///< block size d in 16-bit words
    int revision = 0;
    int undampedFromKey = 109; ///< keys at or above have no damper
    std::array<uint8_t, 128> releaseDb {}; ///< per key, dB; 0 = use the stroke's own level
    std::vector<Zone> zones;  ///< sorted by lowKey
    std::vector<Stroke> strokes; ///< directory order

    /** Index of the stroke to play in a zone for a velocity, or -1. `levelOffset` is in
        0.1 dB; `type` is the stroke type to choose among. */
    int strokeFor(int group, int velocity, int levelOffset, int type) const;

    /** Index of the stroke of a zone and type for an attenuation in 0.1 dB, or -1: the first
        one, replaced by each later one whose level is no more than half-way above the
        attenuation from the previous one. A fractional attenuation (the decayed level of a
        released note) chooses among the release noises. */
    int strokeAtLevel(int group, double attenuation, int type) const;

    /** Attenuation in 0.1 dB asked for by a velocity: 0 at 127, 200 (20 dB) below about 13. */
    static double velocityAttenuation(int velocity);
};

/** A piano's identity without its audio, for the sound library's scan. */
struct Identity
{
    std::string name;
    std::string variant;
    std::string versionText;
    int category = 0;
};
} // namespace npno

/** The 16-bit samples of one stroke, read like a `std::vector<int16_t>` (copies are deep, moves
    are cheap). A piano load places every stroke in one shared block of decoded audio, without
    filling it first; a stroke built from a vector owns its own block. Either way the block
    lives as long as a stroke that uses it, and strokes of one block never overlap. */
class StrokeSamples
{
public:
    using value_type = int16_t;
    using size_type = std::size_t;
    using iterator = int16_t*;
    using const_iterator = const int16_t*;

    StrokeSamples() noexcept = default;
    StrokeSamples(std::vector<int16_t> values) { adopt(std::move(values)); }
    StrokeSamples(std::initializer_list<int16_t> values) : StrokeSamples(std::vector<int16_t>(values)) {}

    /** `length` samples at `start`, inside a block that `owner` keeps alive. */
    StrokeSamples(std::shared_ptr<void> owner, int16_t* start, std::size_t length) noexcept
        : block(std::move(owner)), first(start), count(length)
    {
    }

    StrokeSamples(const StrokeSamples& other) : StrokeSamples(std::vector<int16_t>(other.begin(), other.end())) {}
    StrokeSamples(StrokeSamples&& other) noexcept
        : block(std::move(other.block)), adopted(std::exchange(other.adopted, nullptr)),
          first(std::exchange(other.first, nullptr)), count(std::exchange(other.count, 0))
    {
    }
    StrokeSamples& operator=(const StrokeSamples& other)
    {
        if (this != &other)
            *this = StrokeSamples(other);
        return *this;
    }
    StrokeSamples& operator=(StrokeSamples&& other) noexcept
    {
        block = std::move(other.block);
        adopted = std::exchange(other.adopted, nullptr);
        first = std::exchange(other.first, nullptr);
        count = std::exchange(other.count, 0);
        return *this;
    }
    ~StrokeSamples() = default;

    /** A vector holding a copy of the samples. */
    operator std::vector<int16_t>() const& { return std::vector<int16_t>(begin(), end()); }

    /** The samples as a vector, leaving this empty: a vector it was made from is handed over
        whole when nothing else shares it; samples in a shared block are copied. */
    operator std::vector<int16_t>() &&
    {
        std::vector<int16_t> out;
        if (adopted != nullptr && block.use_count() == 1)
        {
            adopted->resize(count);
            out = std::move(*adopted);
        }
        else
            out.assign(begin(), end());
        clear();
        return out;
    }

    int16_t* data() noexcept { return first; }
    const int16_t* data() const noexcept { return first; }
    std::size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }
    int16_t& operator[](std::size_t i) noexcept { return first[i]; }
    const int16_t& operator[](std::size_t i) const noexcept { return first[i]; }
    iterator begin() noexcept { return first; }
    iterator end() noexcept { return first + count; }
    const_iterator begin() const noexcept { return first; }
    const_iterator end() const noexcept { return first + count; }

    /** Keeps the first `n` samples and adds zeros after them up to `n`. */
    void resize(std::size_t n)
    {
        if (n <= count)
        {
            count = n;
            return;
        }
        std::vector<int16_t> grown(n, 0);
        std::copy(begin(), end(), grown.begin());
        adopt(std::move(grown));
    }

    void clear() noexcept { *this = StrokeSamples(); }

    friend bool operator==(const StrokeSamples& a, const StrokeSamples& b) noexcept
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const StrokeSamples& a, const std::vector<int16_t>& b) noexcept
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    void adopt(std::vector<int16_t> values)
    {
        auto owned = std::make_shared<std::vector<int16_t>>(std::move(values));
        adopted = owned.get();
        first = owned->data();
        count = owned->size();
        block = std::move(owned);
    }

    std::shared_ptr<void> block;
    std::vector<int16_t>* adopted = nullptr; ///< the block, when it is a vector this was made from
    int16_t* first = nullptr;
    std::size_t count = 0;
};

/** The decoded recording of one stroke (same index as the directory). */
struct StrokeAudio
{
    StrokeSamples samples;        ///< interleaved, peak-normalised to 32767; empty when not decoded
    int frames = 0;               ///< 0 when not decoded
    int group = 0;
    int type = 0;
    int level = 0;
    int noiseLevelDiff = 0;
    bool loop = false;            ///< loop length >= 4 and loopStart + length <= frames
    int loopStart = 0;
    int loopEnd = 0;              ///< loop start + loop length
    double loopDecay = 1.0;       ///< per sample at 22050 Hz, in (0, 1]
    double decay[14] = {};
    int releaseDb[2] = {};
};

/** Which stroke types a load decodes. */
struct LoadOptions
{
    bool decodePedalStrokes = true;   ///< type-1 strokes (string resonance)
    bool decodeReleaseStrokes = true; ///< type-2 strokes (release noises)
};

/** Told the fraction of strokes decoded (0…1] each time it rises, on a decoding thread while
    the decoder holds its progress lock; the same values `progress` receives. It may set the
    load's cancel flag: the decoding threads see it before their next stroke. */
using ProgressCallback = std::function<void(float)>;

/** A loaded Nord piano; immutable once the reader returns it. */
struct PianoSound
{
    std::string path;
    npno::Piano piano;
    int channels = 0;
    std::vector<StrokeAudio> audio; ///< one per stroke
    LoadOptions options;
    bool hasPedalStrokes = false;
    bool hasReleaseStrokes = false;

    /** The name, or name + " (" + variant + ")" when there is a variant. */
    std::string displayName() const;
};
} // namespace sv
