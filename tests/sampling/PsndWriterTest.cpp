/*
 * Tests the .psnd writer, its size estimate, its resampler and its CRC-32. Helpers build
 * SampleSound strokes and zones. writeAndRead writes to a fresh temporary folder and parses the
 * file back with readPsnd, which checks the fixed header words, the table offsets, every reserved
 * byte, each checksum against zlib's crc32, the 4-byte padding of the sample data and the optional
 * MDOX block. The write tests compare a tiny file byte for byte, then cover name cutting, zone
 * clamping, release and loop rules, trimming, failures that must leave an older target and no
 * ".part", a full disk and cancelling. The resampler tests measure tone purity and level with a
 * least-squares sine fit.
 */
#include "sampling/PsndWriter.h"

#include "sampling/PsndExport.h"
#include "tests/plugin/FileSizeLimit.h"
#include "tests/sampling/PipeTarget.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Sound = sv::nsmp::SampleSound;

constexpr double pi = 3.14159265358979323846;

// A per-test folder under the system temp directory, named after the suite and the test plus a
// random number so reruns don't collide. The folder is removed with all its contents when the
// object goes out of scope.
struct TempFolder
{
    fs::path dir;
    TempFolder()
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("sv-psnd-") + test->test_suite_name() + "-" + test->name();
        // A '/' in a parameterised test name would otherwise make a nested path.
        std::replace(name.begin(), name.end(), '/', '_');
        dir = fs::temp_directory_path() / (name + "-" + std::to_string(std::random_device {}()));
        fs::create_directories(dir);
    }
    ~TempFolder()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

// Returns the whole file as bytes. A file that can't be opened gives an empty vector, which then
// differs from any expected contents.
Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the little-endian unsigned value of `width` bytes at `at`. b.at throws past the end, so a
// truncated file fails the test instead of reading beyond the buffer.
uint64_t le(const Bytes& b, std::size_t at, int width)
{
    uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= uint64_t(b.at(at + std::size_t(i))) << (8 * i);
    return v;
}

// The little-endian 32-bit word at `at`, with its bits copied into a float.
float leFloat(const Bytes& b, std::size_t at)
{
    const auto bits = uint32_t(le(b, at, 4));
    float f = 0;
    std::memcpy(&f, &bits, 4);
    return f;
}

// zlib's CRC-32 of `count` bytes from `from`, started from 0. It is the reference for every
// checksum in the file.
uint32_t zlibCrc(const Bytes& b, std::size_t from, std::size_t count)
{
    return uint32_t(::crc32(0L, b.data() + from, uInt(count)));
}

/** What the test reader finds in a .psnd file. Every checksum is verified with zlib. */
struct ZoneRecord
{
    int lowKey, highKey, velLow, velHigh, root, releaseTrigger, heldDecay;
    float gainDb;
    int sample, looped;
    uint32_t loopStart, loopEnd;
    float attack, release;
};

// One 32-byte sample record: the offset within the data area, frames, channels and rate, plus the
// decoded interleaved 16-bit values.
struct SampleRecord
{
    uint64_t offset;
    uint32_t frames, channels, rate;
    std::vector<int16_t> data;
};

struct Psnd
{
    uint32_t rate = 0;
    std::string name;
    std::vector<ZoneRecord> zones;
    std::vector<SampleRecord> samples;
    uint64_t dataBytes = 0;
    bool hasMdox = false;
    std::vector<std::pair<int, int>> mdox; ///< held and loop decay per zone, 0.01 dB/s
};

/** Reads and checks a whole file; any inconsistency fails the calling test. */
::testing::AssertionResult readPsnd(const Bytes& b, Psnd& out)
{
    using ::testing::AssertionFailure;
    // The fixed header is 160 bytes and starts with the tag "APNO".
    if (b.size() < 160 || std::memcmp(b.data(), "APNO", 4) != 0)
        return AssertionFailure() << "no APNO header";
    // Fixed words: 1 at byte 4, 0x01020304 at 8, the header size 160 at 12, and 1 at 36.
    if (le(b, 4, 4) != 1 || le(b, 8, 4) != 0x01020304u || le(b, 12, 4) != 160 || le(b, 36, 4) != 1)
        return AssertionFailure() << "fixed header words";
    // The 64-bit total size at byte 16 must equal the file's length.
    if (le(b, 16, 8) != b.size())
        return AssertionFailure() << "total size " << le(b, 16, 8) << " vs " << b.size();
    out.rate = uint32_t(le(b, 24, 4));
    const auto Z = std::size_t(le(b, 28, 4));
    const auto S = std::size_t(le(b, 32, 4));
    // The tables follow the header back to back. For one zone and one sample: zones at 160,
    // samples at 216 and data at 248, as in the tiny test.
    const std::size_t zoneAt = 160, sampleAt = 160 + 56 * Z, dataAt = sampleAt + 32 * S;
    if (le(b, 40, 8) != zoneAt || le(b, 48, 8) != sampleAt || le(b, 56, 8) != dataAt)
        return AssertionFailure() << "table offsets";
    const auto D = std::size_t(le(b, 64, 8));
    out.dataBytes = D;
    // The data area must fit in the file and be a whole number of 4-byte words.
    if (dataAt + D > b.size() || D % 4 != 0)
        return AssertionFailure() << "data size " << D;
    // One checksum covers both tables together; another covers the whole data area, padding
    // included.
    if (le(b, 72, 4) != zlibCrc(b, zoneAt, 56 * Z + 32 * S))
        return AssertionFailure() << "table checksum";
    if (le(b, 76, 4) != zlibCrc(b, dataAt, D))
        return AssertionFailure() << "data checksum";
    const char* nameBytes = reinterpret_cast<const char*>(b.data() + 80);
    out.name.assign(nameBytes, strnlen(nameBytes, 64));
    // strnlen stops at 64 when it finds no zero byte, so the name must end with a zero byte inside
    // its 64-byte field.
    if (out.name.size() > 63)
        return AssertionFailure() << "name not terminated";

    for (std::size_t z = 0; z < Z; ++z)
    {
        const std::size_t r = zoneAt + 56 * z;
        // The listed bytes of each zone record are reserved and must be zero.
        for (const int i : { 5, 6, 7, 8, 9, 10, 11, 12, 13, 20, 21, 22, 23, 29, 30, 31 })
            if (b[r + std::size_t(i)] != 0)
                return AssertionFailure() << "zone " << z << " reserved byte " << i;
        // The floats at bytes 44 and 48 must be 0 and 1.
        if (leFloat(b, r + 44) != 0.0f || leFloat(b, r + 48) != 1.0f)
            return AssertionFailure() << "zone " << z << " fixed floats";
        ZoneRecord zr { b[r], b[r + 1], b[r + 2], b[r + 3], b[r + 4], b[r + 14], b[r + 15], leFloat(b, r + 16),
                        int(int32_t(le(b, r + 24, 4))), b[r + 28], uint32_t(le(b, r + 32, 4)),
                        uint32_t(le(b, r + 36, 4)), leFloat(b, r + 40), leFloat(b, r + 52) };
        // Each zone's sample index must name an existing sample record.
        if (zr.sample < 0 || std::size_t(zr.sample) >= S)
            return AssertionFailure() << "zone " << z << " sample index";
        out.zones.push_back(zr);
    }
    // Samples must lie back to back, in order, from offset 0; the running expected offset checks
    // this.
    uint64_t expectedOffset = 0;
    for (std::size_t s = 0; s < S; ++s)
    {
        const std::size_t r = sampleAt + 32 * s;
        SampleRecord sr { le(b, r, 8), uint32_t(le(b, r + 8, 4)), uint32_t(le(b, r + 16, 4)), uint32_t(le(b, r + 20, 4)), {} };
        if (le(b, r + 12, 4) != 0 || le(b, r + 28, 4) != 0)
            return AssertionFailure() << "sample " << s << " reserved words";
        // Every sample must carry the header's rate and have one or two channels.
        if (sr.offset != expectedOffset || sr.rate != out.rate || sr.channels < 1 || sr.channels > 2)
            return AssertionFailure() << "sample " << s << " record";
        const std::size_t bytes = std::size_t(sr.frames) * sr.channels * 2;
        if (dataAt + sr.offset + bytes > dataAt + D)
            return AssertionFailure() << "sample " << s << " beyond the data";
        // A sample's own checksum covers its bytes without the padding.
        if (le(b, r + 24, 4) != zlibCrc(b, dataAt + std::size_t(sr.offset), bytes))
            return AssertionFailure() << "sample " << s << " checksum";
        for (std::size_t v = 0; v < bytes / 2; ++v)
            sr.data.push_back(int16_t(le(b, dataAt + std::size_t(sr.offset) + 2 * v, 2)));
        expectedOffset = sr.offset + bytes;
        // Sample values are 16-bit, so a byte count is even and at most 2 bytes off a 4-byte
        // boundary. Those 2 bytes must be zero: 5 mono frames are 10 bytes, padded to 12.
        if (expectedOffset % 4 != 0)
        {
            if (le(b, dataAt + expectedOffset, 2) != 0)
                return AssertionFailure() << "padding after sample " << s;
            expectedOffset += 2;
        }
        out.samples.push_back(std::move(sr));
    }
    // Samples and padding must fill the data area exactly.
    if (expectedOffset != D)
        return AssertionFailure() << "data size vs samples";

    // The MDOX offset is 64-bit at byte 144, its length 32-bit at 152 and its checksum at 156. An
    // offset of 0 means there is no block.
    const uint64_t mdoxAt = le(b, 144, 8);
    const uint64_t mdoxLength = le(b, 152, 4);
    out.hasMdox = mdoxAt != 0;
    if (!out.hasMdox)
    {
        // Without a block, the length and checksum fields stay zero and the file ends at the data.
        if (mdoxLength != 0 || le(b, 156, 4) != 0 || b.size() != dataAt + D)
            return AssertionFailure() << "MDOX fields without block";
        return ::testing::AssertionSuccess();
    }
    // The block sits right after the data and ends the file. It is a 16-byte head plus 16 bytes
    // per zone.
    if (mdoxAt != dataAt + D || mdoxLength != 16 + 16 * Z || mdoxAt + mdoxLength != b.size())
        return AssertionFailure() << "MDOX placement";
    if (le(b, 156, 4) != zlibCrc(b, std::size_t(mdoxAt), std::size_t(mdoxLength)))
        return AssertionFailure() << "MDOX checksum";
    const auto m = std::size_t(mdoxAt);
    // Head: the tag "MDOX", the head size 16, the zone count, then a zero word.
    if (std::memcmp(b.data() + m, "MDOX", 4) != 0 || le(b, m + 4, 4) != 16 || le(b, m + 8, 4) != Z || le(b, m + 12, 4) != 0)
        return AssertionFailure() << "MDOX head";
    for (std::size_t z = 0; z < Z; ++z)
    {
        const std::size_t e = m + 16 + 16 * z;
        // The first 12 bytes of each zone entry are fixed: 0xFF at bytes 0 and 6, zero elsewhere.
        for (std::size_t i = 0; i < 12; ++i)
            if (b[e + i] != ((i == 0 || i == 6) ? 0xFF : 0))
                return AssertionFailure() << "MDOX zone " << z << " byte " << i;
        // Two 16-bit values per zone: held decay at byte 12 and loop decay at 14.
        out.mdox.emplace_back(int(le(b, e + 12, 2)), int(le(b, e + 14, 2)));
    }
    return ::testing::AssertionSuccess();
}

// Frames are the data size over the channel count by integer division, with channels below 1
// counted as 1. Data that doesn't split evenly leaves a stroke the writer must reject: 3 values in
// stereo give 1 frame.
Sound::Stroke makeStroke(std::vector<int16_t> data, int channels, double rate)
{
    Sound::Stroke st;
    st.channels = channels;
    st.frames = int(data.size()) / std::max(channels, 1);
    st.sampleRate = rate;
    st.data = std::move(data);
    return st;
}

/** A sine of `frames` frames at `hz`, amplitude `amp` of full scale, on every channel. */
Sound::Stroke sineStroke(int frames, double rate, double hz, double amp = 0.5, int channels = 1, double phase = 0.0)
{
    // Interleaved, with frame j holding the same value on every channel; amp 0.5 peaks near 16384.
    std::vector<int16_t> data(std::size_t(frames) * std::size_t(channels));
    for (int j = 0; j < frames; ++j)
        for (int c = 0; c < channels; ++c)
            data[std::size_t(j * channels + c)] = int16_t(std::lround(amp * 32767.0 * std::sin(2.0 * pi * hz * j / rate + phase)));
    return makeStroke(std::move(data), channels, rate);
}

// Builds a sound over `strokes` with `zones` default zones. Zone z uses stroke z mod the stroke
// count, so three zones over two strokes use 0, 1, 0.
Sound soundOf(std::vector<Sound::Stroke> strokes, int zones = 1)
{
    Sound sound;
    sound.strokes = std::move(strokes);
    for (int z = 0; z < zones; ++z)
    {
        Sound::Zone zone;
        zone.stroke = z % int(sound.strokes.size());
        sound.zones.push_back(zone);
    }
    return sound;
}

// Options shared by most tests: 10 ms attack, 0.3 s release, velocity curve 2 and 48 kHz output. A
// trimDb of 0 leaves tails untrimmed, as the trim tests show.
sv::psnd::ExportOptions plainOptions(double trimDb = 0.0)
{
    sv::psnd::ExportOptions o;
    o.trimDb = trimDb;
    o.attackSeconds = 0.01f;
    o.releaseSeconds = 0.3f;
    o.velocityCurve = 2.0;
    o.sampleRate = 48000;
    return o;
}

/** Writes `sound` into a fresh folder and reads it back. */
struct Written
{
    sv::psnd::Result result;
    Bytes bytes;
    Psnd file;
};

// The folder is removed on return, after the bytes are held in the result. A failed write or parse
// counts as a non-fatal failure of the calling test.
Written writeAndRead(const Sound& sound, const sv::psnd::ExportOptions& options, const std::string& name = "Test")
{
    TempFolder folder;
    Written w;
    const std::string path = folder.file("out.psnd");
    w.result = sv::psnd::write(path, name, sound, options);
    EXPECT_TRUE(w.result.ok) << w.result.error;
    w.bytes = readBytes(path);
    EXPECT_TRUE(readPsnd(w.bytes, w.file));
    // A finished write must leave no ".part" file behind.
    EXPECT_FALSE(fs::exists(path + ".part"));
    return w;
}

// ---------------------------------------------------------------------------------------------

TEST(PsndWriter, TinyUnloopedStrokeMatchesTheFileByteForByte)
{
    // One mono stroke at the output rate, so it is copied sample for sample. The −32768 makes the
    // peak exactly 1.0: every value is scaled by 0.891 and rounded.
    Sound sound = soundOf({ makeStroke({ 0, 16384, -32768, 100, 3 }, 1, 48000.0) });
    // Reversed key and velocity ranges; the file stores them swapped, as 10..20 and 1..127.
    sound.zones[0].lowKey = 20;
    sound.zones[0].highKey = 10;
    sound.zones[0].rootKey = 15;
    sound.zones[0].velLow = 127;
    sound.zones[0].velHigh = 1;
    // Velocity 127 adds no gain, so the zone's gain stays 0 dB.
    sound.zones[0].velocity = 127;
    auto options = plainOptions(0.0);
    // A zero attack is raised to 1 ms in the file.
    options.attackSeconds = 0.0f;

    TempFolder folder;
    const std::string path = folder.file("tiny.psnd");
    const auto result = sv::psnd::write(path, "Tiny", sound, options);
    ASSERT_TRUE(result.ok) << result.error;
    // 160 header + 56 zone + 32 sample + 12 data bytes = 260. RAM counts the 10 sample bytes plus
    // 2 of padding; the untrimmed size counts only the 10.
    EXPECT_EQ(result.fileBytes, 260u);
    EXPECT_EQ(result.ramBytes, 12u);
    EXPECT_EQ(result.untrimmedBytes, 10u);
    EXPECT_EQ(result.zones, 1);
    EXPECT_EQ(result.samples, 1);

    // The expected file starts as zeros, so every byte not set below must be zero in the written
    // file.
    Bytes expected(260, 0);
    auto put = [&](std::size_t at, uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            expected[at + std::size_t(i)] = uint8_t(v >> (8 * i));
    };
    auto putF = [&](std::size_t at, float f) {
        uint32_t bits = 0;
        std::memcpy(&bits, &f, 4);
        put(at, bits, 4);
    };
    std::memcpy(expected.data(), "APNO", 4);
    put(4, 1, 4);
    put(8, 0x01020304, 4);
    put(12, 160, 4);
    put(16, 260, 8);
    put(24, 48000, 4);
    put(28, 1, 4);
    put(32, 1, 4);
    put(36, 1, 4);
    put(40, 160, 8);
    // Sample table at 160 + 56 = 216, data at 216 + 32 = 248, and 12 data bytes.
    put(48, 216, 8);
    put(56, 248, 8);
    put(64, 12, 8);
    std::memcpy(expected.data() + 80, "Tiny", 4);
    // Zone: keys 10..20, velocities 1..127, root 15, gain 0 dB, sample 0 unlooped, attack raised
    // to 1 ms, release 60 s (an unlooped sample plays to its end).
    expected[160] = 10;
    expected[161] = 20;
    expected[162] = 1;
    expected[163] = 127;
    expected[164] = 15;
    putF(160 + 16, 0.0f);
    putF(160 + 40, 0.001f);
    putF(160 + 44, 0.0f);
    putF(160 + 48, 1.0f);
    putF(160 + 52, 60.0f);
    // Sample: offset 0, 5 frames, mono, 48 kHz.
    put(216 + 8, 5, 4);
    put(216 + 16, 1, 4);
    put(216 + 20, 48000, 4);
    // Data: 0, 14598 (16384·0.891 = 14598.1), −29196 (−29196.3), 89 (89.1), 3 (2.67), then two
    // zero bytes because 10 bytes is not a multiple of 4.
    const int16_t values[] = { 0, 14598, -29196, 89, 3 };
    for (int i = 0; i < 5; ++i)
        put(248 + 2 * std::size_t(i), uint16_t(values[i]), 2);
    // The sample checksum goes in first because the table checksum at 72 covers the sample record
    // (56 + 32 = 88 bytes). The data checksum covers all 12 bytes, padding included.
    put(216 + 24, zlibCrc(expected, 248, 10), 4);
    put(72, zlibCrc(expected, 160, 88), 4);
    put(76, zlibCrc(expected, 248, 12), 4);

    const Bytes actual = readBytes(path);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(int(actual[i]), int(expected[i])) << "byte " << i;
    Psnd file;
    EXPECT_TRUE(readPsnd(actual, file));
    EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST(PsndWriter, MixedSoundReadsBackWithEveryChecksum)
{
    // A stereo looped stroke at 44.1 kHz, a mono stroke at 96 kHz with an odd frame count and a
    // mono one at 48 kHz; decays and extras bring the MDOX block.
    auto looped = sineStroke(44100, 44100.0, 441.0, 0.8, 2);
    looped.loop = true;
    // The loop points 2940..29400 at 44.1 kHz are multiples of 147, so at 48 kHz they become
    // exactly 3200..32000 (×160/147).
    looped.loopStart = 147 * 20;
    looped.loopEnd = 147 * 200;
    looped.loopDecay = 0.5;
    auto high = sineStroke(9601, 96000.0, 1000.0, 0.3);
    auto plain = sineStroke(4801, 48000.0, 500.0, 0.2);
    plain.decay = 1.234;
    Sound sound = soundOf({ looped, high, plain }, 4);
    sound.zones[3].stroke = 7; // clamped to the last sample

    auto options = plainOptions(-60.0);
    options.zoneExtras.resize(4);
    options.zoneExtras[1].decay = 3.0f;
    options.zoneExtras[1].loopDecay = 9.0f; // not looped: stays 0
    options.zoneExtras[0].loopDecay = 2.5f;
    const auto w = writeAndRead(sound, options, "Mezcla");
    ASSERT_EQ(w.file.samples.size(), 3u);
    ASSERT_EQ(w.file.zones.size(), 4u);
    EXPECT_EQ(w.file.name, "Mezcla");
    EXPECT_EQ(w.result.fileBytes, w.bytes.size());
    EXPECT_EQ(w.result.ramBytes, w.file.dataBytes);
    // Untrimmed sizes at 48 kHz: the stereo stroke becomes 48000 frames of 4 bytes, 9601 frames at
    // 96 kHz become 4800, and the 48 kHz stroke keeps its 4801.
    EXPECT_EQ(w.result.untrimmedBytes, uint64_t(48000 * 2 * 2 + 4800 * 2 + 4801 * 2));

    EXPECT_EQ(w.file.samples[0].channels, 2u);
    // The looped stroke is cut 8 frames past its loop end: 32000 + 8.
    EXPECT_EQ(w.file.samples[0].frames, 147u * 200 / 147 * 160 + 8);
    EXPECT_EQ(w.file.zones[0].looped, 1);
    EXPECT_EQ(w.file.zones[0].loopStart, 3200u);
    EXPECT_EQ(w.file.zones[0].loopEnd, 32000u);
    EXPECT_EQ(w.file.zones[3].sample, 2);
    EXPECT_TRUE(w.file.hasMdox);
    // Decays in 0.01 dB/s. Zone 0 takes the extra's loop decay of 2.5 over the stroke's 0.5, and
    // zone 1 takes the extra's held decay of 3.0. Zones 2 and 3 carry the plain stroke's 1.234,
    // rounded to 123.
    const std::vector<std::pair<int, int>> mdox { { 0, 250 }, { 300, 0 }, { 123, 0 }, { 123, 0 } };
    EXPECT_EQ(w.file.mdox, mdox);
    for (const auto& s : w.file.samples)
        EXPECT_EQ(s.offset % 4, 0u);
    // The loudest value of the instrument lands at 0.891 of full scale.
    int peak = 0;
    for (const auto& s : w.file.samples)
        for (const int16_t v : s.data)
            peak = std::max(peak, std::abs(int(v)));
    // 0.891 of full scale is about −1 dB; the tolerance is 1 %.
    EXPECT_NEAR(peak, 0.891 * 32768, 0.891 * 32768 * 0.01);
}

TEST(PsndWriter, NameIsCutAtACharacterBoundary)
{
    // Names are cut to at most 63 bytes, leaving room for the terminator, and never inside a UTF-8
    // sequence.
    const std::string a62(62, 'a');
    struct Case
    {
        std::string name, stored;
    } cases[] = {
        { "Piano", "Piano" },
        { std::string(63, 'x'), std::string(63, 'x') },
        { std::string(64, 'x'), std::string(63, 'x') },
        { a62 + "\xC3\xA9" + "bcdef", a62 },                   // 70 bytes, byte 63 inside "é"
        { std::string(61, 'a') + "\xC3\xA9" + "bcd", std::string(61, 'a') + "\xC3\xA9" },
        { a62 + "\xE2\x82\xAC" + "z", a62 },                   // "€" from byte 62 to 64
        { std::string(100, '\x80'), "" },                      // continuation bytes all the way back
    };
    const Sound sound = soundOf({ makeStroke({ 1000, -1000 }, 1, 48000.0) });
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto w = writeAndRead(sound, plainOptions(), c.name);
        EXPECT_EQ(w.file.name, c.stored);
    }
}

TEST(PsndWriter, ZoneFieldsAreClampedAndComputed)
{
    // Each case gives the zone's input fields and the values expected in the file. Keys,
    // velocities and root clamp to 0..127, reversed ranges swap, and the stroke index clamps to
    // 0..1. The held decay is scaled by 10 and rounded into a byte (2.56 gives 26, 30 clips at
    // 255, −3 at 0), and is kept only on release-trigger zones. A velocity above 0 adds
    // 40·log10(127/velocity) dB: about 11.9 for 64 and 84.1 for 1.
    struct Case
    {
        int low, high, velLow, velHigh, root, stroke, velocity;
        float gainDb, heldDecayDb;
        bool trigger;
        int eLow, eHigh, eVelLow, eVelHigh, eRoot, eSample, eHeld;
        float eGain;
    } cases[] = {
        { -5, 200, 0, 127, 60, 0, -1, 0.0f, 0.0f, false, 0, 127, 0, 127, 60, 0, 0, 0.0f },
        { 90, 30, 100, 20, 130, -3, 127, -2.5f, 0.0f, false, 30, 90, 20, 100, 127, 0, 0, -2.5f },
        { 0, 0, 1, 1, -1, 9, 64, 1.0f, 2.56f, true, 0, 0, 1, 1, 0, 1, 26, 1.0f + float(40.0 * std::log10(127.0 / 64.0)) },
        { 0, 0, 1, 1, 0, 1, 0, 0.0f, 30.0f, true, 0, 0, 1, 1, 0, 1, 255, 0.0f },
        { 0, 0, 1, 1, 0, 1, 1, 0.0f, -3.0f, true, 0, 0, 1, 1, 0, 1, 0, float(40.0 * std::log10(127.0)) },
        { 0, 0, 1, 1, 0, 1, 1, 0.0f, 3.0f, false, 0, 0, 1, 1, 0, 1, 0, float(40.0 * std::log10(127.0)) },
    };
    // Two strokes, so a stroke index clamps to 0 or 1. The default zone is removed, and each case
    // adds its own zone and extra.
    Sound sound = soundOf({ makeStroke({ 100, 200 }, 1, 48000.0), makeStroke({ 300 }, 1, 48000.0) });
    sound.zones.clear();
    auto options = plainOptions();
    for (const auto& c : cases)
    {
        Sound::Zone z;
        z.lowKey = c.low;
        z.highKey = c.high;
        z.velLow = c.velLow;
        z.velHigh = c.velHigh;
        z.rootKey = c.root;
        z.stroke = c.stroke;
        z.velocity = c.velocity;
        sound.zones.push_back(z);
        sv::psnd::ZoneExtra e;
        e.gainDb = c.gainDb;
        e.heldDecayDb = c.heldDecayDb;
        e.releaseTrigger = c.trigger;
        options.zoneExtras.push_back(e);
    }
    const auto w = writeAndRead(sound, options);
    ASSERT_EQ(w.file.zones.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        const auto& z = w.file.zones[i];
        EXPECT_EQ(z.lowKey, c.eLow);
        EXPECT_EQ(z.highKey, c.eHigh);
        EXPECT_EQ(z.velLow, c.eVelLow);
        EXPECT_EQ(z.velHigh, c.eVelHigh);
        EXPECT_EQ(z.root, c.eRoot);
        EXPECT_EQ(z.sample, c.eSample);
        EXPECT_EQ(z.releaseTrigger, c.trigger ? 1 : 0);
        EXPECT_EQ(z.heldDecay, c.eHeld);
        EXPECT_NEAR(z.gainDb, c.eGain, 1e-5);
        // Every zone gets plainOptions' 10 ms attack.
        EXPECT_FLOAT_EQ(z.attack, 0.01f);
    }
}

TEST(PsndWriter, ReleaseRule)
{
    // Expected release per case. An unlooped zone plays to its end (60 s) unless the sound
    // releases unlooped notes on key-up, and a one-shot zone also gets 60 s. Otherwise the
    // options' release applies, clamped to 0.005..60 s. An extra release time, when given,
    // replaces these rules but is clamped the same way.
    struct Case
    {
        bool looped, oneShot, releaseOnKeyUp;
        float releaseSeconds, extraRelease, expected;
    } cases[] = {
        { false, false, false, 0.3f, -1.0f, 60.0f }, // plays to its end
        { false, false, true, 0.3f, -1.0f, 0.3f },
        { true, false, false, 0.3f, -1.0f, 0.3f },
        { true, true, true, 0.3f, -1.0f, 60.0f },    // one-shot
        { true, false, false, 0.001f, -1.0f, 0.005f },
        { true, false, false, 0.3f, 0.0f, 0.005f },
        { false, true, false, 0.3f, 1.5f, 1.5f },    // an extra overrides every rule
        { true, false, false, 0.3f, 100.0f, 60.0f },
        { true, false, false, 90.0f, -1.0f, 60.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.looped) + std::to_string(c.oneShot) + std::to_string(c.releaseOnKeyUp) + " "
                     + std::to_string(c.releaseSeconds) + " " + std::to_string(c.extraRelease));
        auto st = sineStroke(2000, 48000.0, 480.0);
        st.loop = c.looped;
        st.loopStart = 100;
        st.loopEnd = 1100;
        Sound sound = soundOf({ st });
        sound.zones[0].oneShot = c.oneShot;
        sound.releaseUnloopedOnKeyUp = c.releaseOnKeyUp;
        auto options = plainOptions();
        options.releaseSeconds = c.releaseSeconds;
        // −1 marks a case without extras, which leaves zoneExtras empty.
        if (c.extraRelease != -1.0f)
        {
            options.zoneExtras.resize(1);
            options.zoneExtras[0].releaseTime = c.extraRelease;
        }
        const auto w = writeAndRead(sound, options);
        ASSERT_EQ(w.file.zones.size(), 1u);
        EXPECT_EQ(w.file.zones[0].looped, c.looped ? 1 : 0);
        EXPECT_FLOAT_EQ(w.file.zones[0].release, c.expected);
    }
}

TEST(PsndWriter, LoopSurvivesResamplingAndTrimming)
{
    // Each case gives the input rate, frames and loop, the trim, whether the loop survives, the
    // expected loop points and length in the file, and the untrimmed frame count at 48 kHz. A kept
    // loop needs more than 16 frames at 48 kHz and a start before its end, and its end is clamped
    // to the data. A looped sample ends 8 frames past its loop end, or at the data's end.
    struct Case
    {
        double rate;
        int frames, loopStart, loopEnd;
        double trimDb;
        bool kept;
        uint32_t ls, le, length, untrimmed;
    } cases[] = {
        { 48000, 4800, 1000, 2000, -60, true, 1000, 2000, 2008, 4800 },
        { 44100, 44100, 147 * 10, 147 * 100, -60, true, 1600, 16000, 16008, 48000 },
        { 44100, 147 * 60, 147 * 10, 147 * 60, 0, true, 1600, 9600, 9600, 9600 }, // loop to the end
        { 48000, 2000, 100, 5000, 0, true, 100, 2000, 2000, 2000 },               // end beyond the data
        { 48000, 4800, 100, 116, 0, false, 0, 0, 4800, 4800 },                    // 16 frames: dropped
        { 48000, 4800, 100, 117, 0, true, 100, 117, 125, 4800 },
        { 96000, 9600, 1000, 1032, 0, false, 0, 0, 4800, 4800 },                  // 16 frames at 48 kHz
        { 96000, 9600, 1000, 1034, 0, true, 500, 517, 525, 4800 },
        { 48000, 4800, 2000, 1000, 0, false, 0, 0, 4800, 4800 },                  // reversed: no loop
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.loopStart) + ".." + std::to_string(c.loopEnd));
        auto st = sineStroke(c.frames, c.rate, 300.0);
        st.loop = true;
        st.loopStart = c.loopStart;
        st.loopEnd = c.loopEnd;
        const auto w = writeAndRead(soundOf({ st }), plainOptions(c.trimDb));
        ASSERT_EQ(w.file.samples.size(), 1u);
        EXPECT_EQ(w.file.zones[0].looped, c.kept ? 1 : 0);
        EXPECT_EQ(w.file.zones[0].loopStart, c.ls);
        EXPECT_EQ(w.file.zones[0].loopEnd, c.le);
        EXPECT_EQ(w.file.samples[0].frames, c.length);
        // Two bytes per mono frame.
        EXPECT_EQ(w.result.untrimmedBytes, uint64_t(c.untrimmed) * 2);
    }
}

TEST(PsndWriter, TailsAreTrimmedAndFaded)
{
    // Stroke 0: 0.25 s loud, then silence. Stroke 1: quiet throughout (−80 dB). Stroke 2: quiet
    // and shorter than 50 ms.
    std::vector<int16_t> loud(48000, 0);
    for (int j = 0; j < 12000; ++j)
        loud[std::size_t(j)] = int16_t(std::lround(30000.0 * std::sin(2.0 * pi * 1000.0 * j / 48000.0)));
    std::vector<int16_t> quiet(10000), shortQuiet(2000);
    for (std::size_t j = 0; j < quiet.size(); ++j)
        quiet[j] = (j % 2) ? 3 : -3;
    for (std::size_t j = 0; j < shortQuiet.size(); ++j)
        shortQuiet[j] = (j % 2) ? 3 : -3;
    const Sound sound = soundOf({ makeStroke(loud, 1, 48000.0), makeStroke(quiet, 1, 48000.0),
                                  makeStroke(shortQuiet, 1, 48000.0) }, 3);

    const auto full = writeAndRead(sound, plainOptions(0.0));
    ASSERT_EQ(full.file.samples.size(), 3u);
    // Without trimming, every stroke keeps all its frames.
    EXPECT_EQ(full.file.samples[0].frames, 48000u);
    EXPECT_EQ(full.file.samples[1].frames, 10000u);

    const auto w = writeAndRead(sound, plainOptions(-60.0));
    ASSERT_EQ(w.file.samples.size(), 3u);
    // The loud part fills windows of 480 frames up to 12000; 50 ms of tail follow.
    const auto& s0 = w.file.samples[0];
    // The last loud 480-frame window ends at 12000, and the tail adds 2400 frames, 50 ms at 48
    // kHz.
    EXPECT_EQ(s0.frames, 12000u + 2400u);
    EXPECT_EQ(s0.data.back(), 0);
    const auto& s1 = w.file.samples[1];
    // With no loud window at all, the quiet stroke is still kept for 2400 frames, the same 50 ms.
    ASSERT_EQ(s1.frames, 2400u);
    EXPECT_EQ(s1.data.back(), 0);
    // A linear fade over the last 480 frames: the frame just before it is untouched.
    EXPECT_EQ(std::abs(s1.data[2400 - 481]), std::abs(full.file.samples[1].data[2400 - 481]));
    // Halfway through the fade the value is no larger than the untrimmed one.
    EXPECT_LT(std::abs(s1.data[2400 - 240]), std::abs(full.file.samples[1].data[2400 - 240]) + 1);
    const auto& s2 = w.file.samples[2];
    // Shorter than 2400 frames, the third stroke is left whole and unfaded.
    EXPECT_EQ(s2.frames, 2000u);
    EXPECT_EQ(s2.data, full.file.samples[2].data);
    EXPECT_EQ(w.result.untrimmedBytes, uint64_t(48000 + 10000 + 2000) * 2);
    // RAM counts the trimmed lengths: 14400 + 2400 + 2000 frames of 2 bytes.
    EXPECT_EQ(w.result.ramBytes, uint64_t(14400 + 2400 + 2000) * 2);
}

TEST(PsndWriter, MdoxOnlyWhenSomeDecayRoundsAboveZero)
{
    // Decays are stored in 0.01 dB/s, and the block is written only when some stored value is
    // above zero. 0.004 rounds to 0 and 0.005 to 1, a negative decay gives nothing, and a loop
    // decay counts only when the loop is kept.
    struct Case
    {
        double decay, loopDecay;
        bool looped;
        bool mdox;
    } cases[] = {
        { 0.0, 0.0, false, false },
        { 0.004, 0.0, false, false }, // rounds to 0.00 dB/s
        { 0.005, 0.0, false, true },
        { 0.0, 3.0, false, false },   // a loop decay without a kept loop counts for nothing
        { 0.0, 3.0, true, true },
        { -5.0, 0.0, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.decay) + " " + std::to_string(c.loopDecay) + " " + std::to_string(c.looped));
        auto st = sineStroke(2000, 48000.0, 480.0);
        st.loop = c.looped;
        st.loopStart = 100;
        st.loopEnd = 1100;
        st.decay = c.decay;
        st.loopDecay = c.loopDecay;
        const auto w = writeAndRead(soundOf({ st }), plainOptions());
        EXPECT_EQ(w.file.hasMdox, c.mdox);
        if (!c.mdox)
        {
            // Without the block, its header fields at 144..159 are all zero.
            for (std::size_t i = 144; i < 160; ++i)
                EXPECT_EQ(w.bytes[i], 0) << i;
        }
    }
}

TEST(PsndWriter, FailuresKeepTheTargetAndLeaveNoPart)
{
    const std::string rangeError = "Número de zonas o muestras fuera del rango de .psnd (1..65536).";
    const auto good = makeStroke({ 1, 2, 3, 4 }, 1, 48000.0);
    auto badRate = good;
    // Rates outside 1000..384000 Hz are refused, NaN included.
    badRate.sampleRate = 0.01;
    auto fastRate = good;
    fastRate.sampleRate = 500000.0;
    auto nanRate = good;
    nanRate.sampleRate = std::nan("");
    auto shortData = good;
    // Claiming 5 frames for 4 values, stereo with 4 values for 4 frames, and a negative frame
    // count each fail the size check.
    shortData.frames = 5;
    auto stereoShort = good;
    stereoShort.channels = 2;
    auto negative = good;
    negative.frames = -4;
    auto empty = makeStroke({}, 1, 44100.0);

    Sound noZones = soundOf({ good });
    noZones.zones.clear();
    Sound tooManyZones = soundOf({ good });
    // 65537 zones is one above the format's limit.
    tooManyZones.zones.resize(65537);
    auto badExtras = plainOptions();
    // Two extras for a sound with one zone.
    badExtras.zoneExtras.resize(2);
    auto hugeRate = plainOptions();
    hugeRate.sampleRate = 4000000000u; // one second becomes four billion frames
    // One second at 48 kHz, which at a 4 GHz output rate would need four billion frames.
    Sound longStroke = soundOf({ makeStroke(std::vector<int16_t>(48000, 5), 1, 48000.0) });

    struct Case
    {
        Sound sound;
        sv::psnd::ExportOptions options;
        std::string message; // empty: only check that it fails
    } cases[] = {
        { noZones, plainOptions(), rangeError },
        { Sound {}, plainOptions(), rangeError },
        { tooManyZones, plainOptions(), rangeError },
        { soundOf({ good }), badExtras, "zoneExtras no cuadra con las zonas." },
        { soundOf({ good, empty }), plainOptions(), "Muestra vacía (1)." },
        { soundOf({ good, badRate }), plainOptions(), "La muestra 1 tiene una frecuencia de muestreo fuera de rango (1000..384000 Hz)." },
        { soundOf({ fastRate }), plainOptions(), "La muestra 0 tiene una frecuencia de muestreo fuera de rango (1000..384000 Hz)." },
        { soundOf({ nanRate }), plainOptions(), "La muestra 0 tiene una frecuencia de muestreo fuera de rango (1000..384000 Hz)." },
        { soundOf({ shortData }), plainOptions(), "Los datos de la muestra 0 no cuadran con su número de frames y canales." },
        { soundOf({ stereoShort }), plainOptions(), "Los datos de la muestra 0 no cuadran con su número de frames y canales." },
        { soundOf({ negative }), plainOptions(), "Los datos de la muestra 0 no cuadran con su número de frames y canales." },
        { longStroke, hugeRate, "La muestra 0 sería demasiado larga a la frecuencia de salida." },
    };
    TempFolder folder;
    const std::string path = folder.file("kept.psnd");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        // Each case starts from a target holding "old", which a failed write must leave as it was.
        writeText(path, "old");
        const auto r = sv::psnd::write(path, "X", c.sound, c.options);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.message);
        EXPECT_EQ(readBytes(path), Bytes({ 'o', 'l', 'd' }));
        EXPECT_FALSE(fs::exists(path + ".part"));
    }
    // A missing target stays missing.
    const std::string fresh = folder.file("fresh.psnd");
    EXPECT_FALSE(sv::psnd::write(fresh, "X", noZones, plainOptions()).ok);
    EXPECT_FALSE(sv::psnd::write(fresh, "X", soundOf({ good }), badExtras).ok);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(fresh + ".part"));

    // Success replaces the old target.
    const auto ok = sv::psnd::write(path, "X", soundOf({ good }), plainOptions());
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(readBytes(path).size(), ok.fileBytes);
}

TEST(PsndWriter, OpenAndRenameFailuresAreReported)
{
    TempFolder folder;
    const Sound sound = soundOf({ makeStroke({ 1, 2, 3, 4 }, 1, 48000.0) });

    // The target's parent is a regular file: the ".part" cannot be opened (even as root).
    writeText(folder.file("plain"), "file");
    const std::string underFile = folder.file("plain") + "/x.psnd";
    const auto open = sv::psnd::write(underFile, "X", sound, plainOptions());
    EXPECT_FALSE(open.ok);
    // The error names the target path.
    EXPECT_EQ(open.error, "No se puede escribir " + underFile);
    EXPECT_EQ(readBytes(folder.file("plain")), Bytes({ 'f', 'i', 'l', 'e' }));

    // A non-empty folder at the target: the rename fails, the folder stays, the ".part" goes.
    const std::string target = folder.file("taken.psnd");
    fs::create_directories(target);
    writeText(target + "/inside", "keep");
    // A non-empty directory can't be replaced by a file, so only the rename step fails.
    const auto rename = sv::psnd::write(target, "X", sound, plainOptions());
    EXPECT_FALSE(rename.ok);
    EXPECT_EQ(rename.error, "No se pudo guardar " + target);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(readBytes(target + "/inside"), Bytes({ 'k', 'e', 'e', 'p' }));
    EXPECT_FALSE(fs::exists(target + ".part"));
}

TEST(PsndWriter, AFullDiskNamesTheFileAndTheCauseAndKeepsTheOldFile)
{
    TempFolder folder;
    const std::string path = folder.file("Lleno.psnd");
    // One message for all three cases, naming the path and the cause.
    const std::string full = "No se pudo guardar " + path
                           + ": no cabe en el disco (est\xc3\xa1 lleno o no admite un archivo tan grande).";
    const Sound small = soundOf({ makeStroke({ 1, 2, 3, 4 }, 1, 48000.0) });
    // 400000 mono frames are 800000 data bytes, well past the 300000-byte limit below.
    const Sound large = soundOf({ sineStroke(400000, 48000.0, 220.0) });
    const auto exportTo = [&](const Sound& sound) {
        // The export's own write step, as its job runs it.
        sv::psndui::State state;
        // The state owns its sound through a unique_ptr, so the sound is copied in.
        state.sound = std::make_unique<Sound>(sound);
        state.source = juce::File(juce::String::fromUTF8(folder.file("Fuente.svm").c_str()));
        state.target = juce::File(juce::String::fromUTF8(path.c_str()));
        sv::psndui::writeTarget(state);
        return state.written;
    };
    const struct
    {
        const char* what;
        std::function<sv::psnd::Result()> write;
        rlim_t limit;
    } cases[] = {
        // A small file reaches the disk only when the header is written over its placeholder.
        { "at the header", [&] { return sv::psnd::write(path, "X", small, plainOptions()); }, 64 },
        { "inside the sample data", [&] { return sv::psnd::write(path, "X", large, plainOptions()); }, 300000 },
        { "through the export", [&] { return exportTo(large); }, 300000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        writeText(path, "old");
        sv::psnd::Result r;
        {
            // The limit holds only within this block, so reading the target and the next case's
            // "old" write run without it.
            const ScopedFileSizeLimit disk(c.limit);
            ASSERT_TRUE(disk.isActive());
            r = c.write();
        }
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, full);
        EXPECT_EQ(readBytes(path), Bytes({ 'o', 'l', 'd' }));
        EXPECT_FALSE(fs::exists(path + ".part"));
    }
}

TEST(PsndWriter, ACancelStopsTheWriteAndKeepsTheTarget)
{
    // Two long strokes at 44.1 kHz: several MB of output, resampled on the way.
    const Sound sound = soundOf({ sineStroke(1200000, 44100.0, 220.0), sineStroke(1200000, 44100.0, 330.0) }, 2);
    TempFolder folder;
    struct Case
    {
        const char* name;
        bool existing;    // an older file at the target
        bool duringWrite; // cancelled once output was written, else before the call
    } cases[] = {
        { "before, new file", false, false },
        { "before, old file", true, false },
        { "during the data, new file", false, true },
        { "during the data, old file", true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(std::string(c.name) + ".psnd");
        if (c.existing)
            writeText(path, "old");
        // For the "before" cases the flag is already up when write is called.
        std::atomic<bool> cancel { !c.duringWrite };
        sv::psnd::Result r;
        if (c.duringWrite)
        {
            // The writer gets no further than the pipe holds until the flag is up.
            sv::test::PipeTarget pipe(path + ".part", [&] {
                cancel.store(true);
                return true;
            });
            ASSERT_TRUE(pipe.ready());
            std::thread writer([&] { r = sv::psnd::write(path, "X", sound, plainOptions(), &cancel); });
            // Joined before the checks; the pipe itself is destroyed at the end of this block.
            writer.join();
            EXPECT_TRUE(pipe.writing());
            // Under 4 MB of the roughly 5.2 MB file got written.
            EXPECT_LT(pipe.bytesRead(), 4000000u); // well short of the whole file
        }
        else
            r = sv::psnd::write(path, "X", sound, plainOptions(), &cancel);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, sv::psnd::kCancelled);
        EXPECT_FALSE(fs::exists(path + ".part"));
        if (c.existing)
            EXPECT_EQ(readBytes(path), Bytes({ 'o', 'l', 'd' }));
        else
            EXPECT_FALSE(fs::exists(path));
    }

    // The estimate and the resampler stop too.
    std::atomic<bool> cancel { true };
    EXPECT_EQ(sv::psnd::estimate(sound, plainOptions(-70.0), &cancel).error, sv::psnd::kCancelled);
    const std::vector<float> x(100000, 0.25f);
    // −1, −1 mean no loop; with the flag up the resampler returns nothing.
    EXPECT_TRUE(sv::psnd::resample(x, 44100.0, 48000.0, sv::psnd::makeKernel(0.97), -1, -1, &cancel).empty());
    // A flag that stays down changes nothing.
    cancel.store(false);
    const std::string path = folder.file("whole.psnd");
    const auto whole = sv::psnd::write(path, "X", sound, plainOptions(), &cancel);
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(readBytes(path).size(), whole.fileBytes);
    EXPECT_TRUE(sv::psnd::estimate(sound, plainOptions(-70.0), &cancel).ok);
}

TEST(PsndEstimate, CountsAtTheSourceRateScaledTo48k)
{
    // An empty sound, or one without zones, has nothing to export.
    EXPECT_EQ(sv::psnd::estimate(Sound {}, plainOptions()).error, "No hay nada que exportar.");
    Sound noZones = soundOf({ makeStroke({ 1 }, 1, 48000.0) });
    noZones.zones.clear();
    EXPECT_EQ(sv::psnd::estimate(noZones, plainOptions()).error, "No hay nada que exportar.");
    auto badRate = makeStroke({ 1, 2 }, 1, 0.01);
    const auto bad = sv::psnd::estimate(soundOf({ badRate }), plainOptions());
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "La muestra 0 tiene una frecuencia de muestreo fuera de rango (1000..384000 Hz).");
    // The rate bounds are inclusive: 1000 and 384000 pass, while 999, 384001, negative and
    // infinite rates fail.
    for (const auto& [rate, ok] : { std::pair { 999.0, false }, { 1000.0, true }, { 384000.0, true }, { 384001.0, false },
                                    { -48000.0, false }, { HUGE_VAL, false } })
    {
        SCOPED_TRACE(rate);
        EXPECT_EQ(sv::psnd::estimate(soundOf({ makeStroke({ 1, 2 }, 1, rate) }), plainOptions()).ok, ok);
    }
    auto badSize = makeStroke({ 1, 2, 3 }, 2, 44100.0);
    EXPECT_EQ(sv::psnd::estimate(soundOf({ badSize }), plainOptions()).error,
              "Los datos de la muestra 0 no cuadran con su número de frames y canales.");

    // Stroke 0: stereo 44.1 kHz, loud for 0.1 s then silent, 1 s long. Stroke 1: mono looped
    // 44.1 kHz, loop end 1000. Stroke 2: mono at 96 kHz, 0.5 s, loud throughout.
    auto a = sineStroke(44100, 44100.0, 1000.0, 0.9, 2);
    // Silent from frame 4410 (0.1 s) on, on both channels.
    std::fill(a.data.begin() + 4410 * 2, a.data.end(), int16_t(0));
    auto b = sineStroke(44100, 44100.0, 300.0);
    b.loop = true;
    b.loopStart = 10;
    b.loopEnd = 1000;
    auto c = sineStroke(48000, 96000.0, 300.0);
    const Sound sound = soundOf({ a, b, c }, 5);
    auto options = plainOptions(-60.0);
    options.sampleRate = 22050; // ignored: the estimate is always for 48 kHz
    const auto r = sv::psnd::estimate(sound, options);
    ASSERT_TRUE(r.ok) << r.error;
    // a: windows of 441 frames; the last loud one ends at 4410, + 2205 frames of tail.
    const uint64_t ramA = 2 * 2 * uint64_t(std::llround((4410 + 2205) * 48000.0 / 44100.0));
    // The looped stroke counts up to its loop end plus 8 guard frames: 1008·160/147 ≈ 1097.1,
    // which rounds to 1097 frames, 2194 bytes.
    const uint64_t ramB = 2 * uint64_t(std::llround(1008 * 48000.0 / 44100.0));
    // 48000 frames at 96 kHz halve to 24000 at 48 kHz.
    const uint64_t ramC = 2 * 24000;
    EXPECT_EQ(r.ramBytes, ramA + ramB + ramC);
    EXPECT_EQ(r.untrimmedBytes, uint64_t(2 * 2 * 48000 + 2 * 48000 + 2 * 24000));
    EXPECT_EQ(r.zones, 5);
    EXPECT_EQ(r.samples, 3);
    // The file size is the data plus 56 bytes per zone, 32 per sample and the 160-byte header; no
    // decay block is involved here.
    EXPECT_EQ(r.fileBytes, r.ramBytes + 56 * 5 + 32 * 3 + 160);

    const auto untrimmed = sv::psnd::estimate(sound, plainOptions(0.0));
    // Untrimmed, stroke a keeps all 48000 frames, while the looped stroke is still cut at its loop
    // end.
    EXPECT_EQ(untrimmed.ramBytes, uint64_t(2 * 2 * 48000 + ramB + ramC));

    // The written file is close to the estimate.
    const auto w = writeAndRead(sound, plainOptions(-60.0));
    // The estimate counts at the source rate and scales the result, so it may differ from the
    // resampled file by a few frames.
    EXPECT_NEAR(double(w.result.ramBytes), double(r.ramBytes), 64.0);
}

// --- resampler --------------------------------------------------------------------------------

std::vector<float> sine(std::size_t frames, double rate, double hz, double amp = 0.5)
{
    // A float sine of amplitude `amp`, with no rounding.
    std::vector<float> x(frames);
    for (std::size_t j = 0; j < frames; ++j)
        x[j] = float(amp * std::sin(2.0 * pi * hz * double(j) / rate));
    return x;
}

/** Power of the part of `y` (frames from..to) at `hz`, and of what is left after removing it. */
struct ToneFit
{
    double tone, rest;
};

// Least-squares fit of a·sin + b·cos at `hz` over frames from..to, solving the 2×2 normal
// equations by Cramer's rule. tone is the energy of the fit and rest the energy of what remains,
// so 10·log10(tone/rest) is the signal-to-noise ratio.
ToneFit fitTone(const std::vector<float>& y, std::size_t from, std::size_t to, double rate, double hz)
{
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t j = from; j < to; ++j)
    {
        const double s = std::sin(2.0 * pi * hz * double(j) / rate), c = std::cos(2.0 * pi * hz * double(j) / rate);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[j] * s;
        yc += y[j] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double tone = 0, rest = 0;
    for (std::size_t j = from; j < to; ++j)
    {
        const double fit = a * std::sin(2.0 * pi * hz * double(j) / rate) + b * std::cos(2.0 * pi * hz * double(j) / rate);
        tone += fit * fit;
        rest += (y[j] - fit) * (y[j] - fit);
    }
    return { tone, rest };
}

TEST(PsndResampler, SineKeepsItsPurityFrom44k1To48k)
{
    const auto kernel = sv::psnd::makeKernel(0.97);
    const auto x = sine(44100, 44100.0, 1000.0);
    // 44100 frames at 44.1 kHz become exactly 48000.
    const auto y = sv::psnd::resample(x, 44100.0, 48000.0, kernel);
    ASSERT_EQ(y.size(), 48000u);
    // 100 frames are left out at each end, where the filter reaches past the data.
    const auto fit = fitTone(y, 100, 47900, 48000.0, 1000.0);
    const double snr = 10.0 * std::log10(fit.tone / fit.rest);
    EXPECT_GT(snr, 90.0);
    // The tone's level is kept.
    EXPECT_NEAR(std::sqrt(2.0 * fit.tone / 47800.0), 0.5, 0.5 * 0.001);
}

TEST(PsndResampler, DownsamplingRemovesWhatAboveTheNewNyquist)
{
    const double ratio = 0.5;
    // Going down in rate, the cutoff is scaled by the ratio: 0.97·0.5 = 0.485.
    const auto kernel = sv::psnd::makeKernel(0.97 * ratio);
    // Tones above 24 kHz would fold back below it (30 kHz to 18 kHz). The stop band begins near
    // 28 kHz; just above the new Nyquist frequency the transition band already takes a good part.
    const struct
    {
        double hz, maxDb;
    } stops[] = { { 26000.0, -30.0 }, { 28000.0, -90.0 }, { 30000.0, -85.0 }, { 40000.0, -85.0 } };
    for (const auto& stop : stops)
    {
        SCOPED_TRACE(stop.hz);
        const auto y = sv::psnd::resample(sine(96000, 96000.0, stop.hz), 96000.0, 48000.0, kernel);
        ASSERT_EQ(y.size(), 48000u);
        double energy = 0;
        for (std::size_t j = 100; j < 47900; ++j)
            energy += double(y[j]) * y[j];
        const double rms = std::sqrt(energy / 47800.0);
        // Level in dB against the input sine's RMS, 0.5/√2.
        EXPECT_LT(20.0 * std::log10(rms / (0.5 / std::sqrt(2.0))), stop.maxDb);
    }
    // The pass band keeps its level.
    for (const double hz : { 1000.0, 10000.0, 20000.0 })
    {
        SCOPED_TRACE(hz);
        const auto pass = sv::psnd::resample(sine(96000, 96000.0, hz), 96000.0, 48000.0, kernel);
        const auto fit = fitTone(pass, 100, 47900, 48000.0, hz);
        // Within 0.05 dB of the input level, and at least 80 dB above what remains.
        EXPECT_NEAR(20.0 * std::log10(std::sqrt(2.0 * fit.tone / 47800.0) / 0.5), 0.0, 0.05);
        EXPECT_GT(10.0 * std::log10(fit.tone / fit.rest), 80.0);
    }
}

TEST(PsndResampler, DcGainIsOneAndEqualRatesCopy)
{
    const std::vector<float> dc(20000, 0.25f);
    const struct
    {
        double from, to, cutoff;
    } pairs[] = { { 44100, 48000, 0.97 }, { 96000, 48000, 0.485 }, { 22050, 48000, 0.97 }, { 48000, 44100, 0.97 * 44100 / 48000 } };
    for (const auto& p : pairs)
    {
        SCOPED_TRACE(p.from);
        const auto y = sv::psnd::resample(dc, p.from, p.to, sv::psnd::makeKernel(p.cutoff));
        // The output length is floor(frames·to/from): 20000·48000/44100 ≈ 21768.7 gives 21768.
        ASSERT_EQ(y.size(), std::size_t(std::floor(20000 * p.to / p.from)));
        for (std::size_t j = 100; j + 100 < y.size(); ++j)
            ASSERT_NEAR(y[j], 0.25f, 0.25f * 2e-3) << j;
    }
    const auto x = sine(1000, 48000.0, 1234.0);
    // Rates 0.2 Hz apart count as equal, so the input comes back unchanged.
    EXPECT_EQ(sv::psnd::resample(x, 48000.2, 48000.0, sv::psnd::makeKernel(0.97)), x);
}

TEST(PsndResampler, CrcMatchesZlib)
{
    Bytes data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 3);
    EXPECT_EQ(sv::psnd::crc32(data.data(), data.size()), zlibCrc(data, 0, data.size()));
    const uint32_t part = sv::psnd::crc32(data.data(), 300);
    // Passing the CRC of the first 300 bytes as the start value continues it over the rest, giving
    // the CRC of the whole.
    EXPECT_EQ(sv::psnd::crc32(data.data() + 300, 700, part), zlibCrc(data, 0, data.size()));
    // 0xCBF43926 is the well-known CRC-32 check value for "123456789".
    EXPECT_EQ(sv::psnd::crc32("123456789", 9), 0xCBF43926u);
}

TEST(PsndResampler, TapsPastTheLoopEndReadTheLoopAgain)
{
    // A 300 Hz cosine at 44.1 kHz has a period of 147 frames, so loop points on multiples of
    // 147 map exactly to 48 kHz (×160/147) and the loop end falls on a crest. After the loop end
    // the recording is silent: played back, the loop repeats, so the resampled frames before the
    // loop end and the guard frames after it must continue the tone, not sag towards the silence.
    const int loopStart = 147 * 10, loopEnd = 147 * 40;
    // The phase π/2 makes it a cosine at amplitude 0.8. It runs four periods past the loop end,
    // and those periods are then silenced.
    auto st = sineStroke(loopEnd + 147 * 4, 44100.0, 300.0, 0.8, 1, pi / 2);
    std::fill(st.data.begin() + loopEnd, st.data.end(), int16_t(0));
    st.loop = true;
    st.loopStart = loopStart;
    st.loopEnd = loopEnd;
    const auto w = writeAndRead(soundOf({ st }), plainOptions(-60.0));
    ASSERT_EQ(w.file.zones[0].looped, 1);
    const uint32_t ls = w.file.zones[0].loopStart, le = w.file.zones[0].loopEnd;
    // 1470 and 5880 times 160/147.
    EXPECT_EQ(ls, 1600u);
    EXPECT_EQ(le, 6400u);
    const auto& d = w.file.samples[0].data;
    // The sample ends 8 guard frames after the loop end.
    ASSERT_EQ(d.size(), std::size_t(le + 8));
    // The peak is normalised to 0.891 of full scale.
    const double amp = 0.891 * 32768.0;
    double worst = 0;
    // From 64 frames before the loop start through the guard frames, the data must follow the
    // ideal cosine within 0.2 % of its peak.
    for (uint32_t j = ls - 64; j < le + 8; ++j)
        worst = std::max(worst, std::abs(d[j] - amp * std::cos(2.0 * pi * 300.0 * j / 48000.0)));
    EXPECT_LT(worst, amp * 2e-3);
    // Playing the loop: the frames after the end are the frames after the start.
    for (uint32_t m = 0; m < 8; ++m)
        EXPECT_NEAR(d[le + m], d[ls + m], 2) << m;

    // Directly: without the loop the last frames sag towards the silence after the end.
    std::vector<float> x(std::size_t(st.frames));
    // The stroke back as floats, with full scale at 1.
    for (std::size_t j = 0; j < x.size(); ++j)
        x[j] = float(st.data[j]) / 32768.0f;
    const auto kernel = sv::psnd::makeKernel(0.97);
    const auto plain = sv::psnd::resample(x, 44100.0, 48000.0, kernel);
    // Passing the loop points lets taps past the loop end read from the loop start again.
    const auto looped = sv::psnd::resample(x, 44100.0, 48000.0, kernel, loopStart, loopEnd);
    double plainErr = 0, loopErr = 0;
    for (uint32_t j = le - 20; j < le; ++j)
    {
        // sineStroke rounded 0.8·32767, and the data were divided by 32768, hence this amplitude.
        const double ideal = 0.8 * 32767.0 / 32768.0 * std::cos(2.0 * pi * 300.0 * j / 48000.0);
        plainErr = std::max(plainErr, std::abs(plain[j] - ideal));
        loopErr = std::max(loopErr, std::abs(looped[j] - ideal));
    }
    // Without the loop, the last 20 frames before the end are off by more than 0.01; with it, by
    // less than 0.001.
    EXPECT_GT(plainErr, 0.01);
    EXPECT_LT(loopErr, 1e-3);
}
} // namespace
