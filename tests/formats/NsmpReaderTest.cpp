/*
 * Tests the reader for .nsmp3 and .nsmp4 samples. decode turns a byte buffer into a Sample with a
 * version, a name, zones from a map chunk, and strokes decoded from block-coded audio.
 * toSampleSound converts that into a sound whose zones index its strokes and whose data is 16-bit,
 * and loadSample does both from a path and can be cancelled. Inputs come from the NsmpWriter
 * fixture, which writes containers, map chunks in four layouts, stroke chunks, and raw block heads
 * and packed residuals for hand-made audio. Failures return fixed messages, compared verbatim
 * through the constants below.
 */
#include "formats/nsmp/SampleReader.h"
#include "tests/fixtures/NsmpWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>

using namespace sv::test;
using sv::nsmp::Sample;

namespace
{
const std::string kNotCompatible = "No es un sample compatible (.nsmp3/.nsmp4).";
const std::string kNoMap = "El sample no tiene mapa de zonas.";
const std::string kNoStroke = "No se pudo decodificar ningún golpe del sample.";
const std::string kNoZones = "El sample no tiene zonas que se puedan tocar.";
const std::string kCannotOpen = "No se pudo abrir el archivo.";

// Buffer overload of decode. The overload below also records a test failure carrying the message
// when nothing decodes, for cases that must succeed.
std::optional<Sample> decode(const Bytes& b, std::string& error)
{
    return sv::nsmp::decode(b.data(), b.size(), error);
}

std::optional<Sample> decode(const Bytes& b)
{
    std::string error;
    auto s = decode(b, error);
    EXPECT_TRUE(s.has_value()) << error;
    return s;
}

/** A busy signal: a sine plus deterministic noise, so blocks use many orders and widths. */
std::vector<int32_t> signal(int frames, int channels, double peak = 10000.0, uint32_t seed = 1)
{
    std::minstd_rand rng(seed);
    std::vector<int32_t> v;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            v.push_back(int32_t(std::lround(peak * std::sin(0.031 * f + c))) + int32_t(rng() % 2001) - 1000);
    return v;
}

// A file with one stroke of `channels` interleaved samples and one default zone. With the default
// loopStart of -1, the stroke decodes without a loop.
NsmpFile oneStroke(int version, int channels, std::vector<int32_t> samples, int loopStart = -1)
{
    NsmpFile f;
    f.version = version;
    NsmpStroke s;
    s.channels = channels;
    s.samples = std::move(samples);
    s.loopStart = loopStart;
    f.strokes.push_back(s);
    f.zones.push_back(NsmpZone{});
    return f;
}

/** Raw audio of one order-0 block of `count` residuals, closed by the end head. */
Bytes rawBlock(int count, int width = 16, int32_t value = 3)
{
    Bytes b = nsmpBlockHead(false, 0, width, count);
    const Bytes payload = nsmpPackResiduals(std::vector<int32_t>(std::size_t(count), value), width);
    b.insert(b.end(), payload.begin(), payload.end());
    const Bytes end = nsmpBlockHead(true, 0, 1, 0);
    b.insert(b.end(), end.begin(), end.end());
    return b;
}

// rawAudio replaces what the writer would encode from samples, so the test controls every byte of
// the stroke's audio.
Bytes withRawAudio(int version, Bytes audio)
{
    NsmpFile f = oneStroke(version, 1, {});
    f.strokes[0].rawAudio = std::move(audio);
    return buildNsmp(f);
}

struct TempDir
{
    std::filesystem::path path;
    TempDir()
    {
        // The folder is named after the test alone, so a rerun of the same test reuses it after
        // clearing it.
        path = std::filesystem::temp_directory_path()
               / ("sv-nsmp-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};
} // namespace

// ---- container ----

TEST(NsmpContainer, RecognisesHeaderPositionsAndVersions)
{
    // A header at 44 is accepted with versions 300 to 499, and one at 24 with 455 and 120. The
    // major version is the hundreds digit, e.g. 455 gives 4.
    const auto samples = signal(300, 1);
    struct Case
    {
        const char* what;
        Bytes bytes;
        int major; // -1: refused as not compatible
    };
    std::vector<Case> cases;
    {
        Bytes b = buildNsmp(oneStroke(400, 1, samples));
        // Cut to 47 bytes, the file is refused as not compatible.
        b.resize(47);
        cases.push_back({"47 bytes", b, -1});
    }
    cases.push_back({"at 44, version 300", buildNsmp(oneStroke(300, 1, samples)), 3});
    cases.push_back({"at 44, version 499", buildNsmp(oneStroke(499, 1, samples)), 4});
    for (const int version : {299, 500})
    {
        // Also "NSMP" at 24: there is no second try.
        Bytes b = buildNsmp(oneStroke(version, 1, samples));
        // "NSMP" is also written at 24, but once the header at 44 is found with a bad version, 24
        // is not tried.
        std::copy_n("NSMP", 4, b.begin() + 24);
        cases.push_back({"at 44 and 24, version out of range", b, -1});
    }
    {
        NsmpFile f = oneStroke(455, 1, samples);
        f.headerAt44 = false;
        cases.push_back({"at 24, version 455", buildNsmp(f), 4});
        f.version = 120;
        cases.push_back({"at 24, version 120", buildNsmp(f), 1});
    }
    {
        Bytes b = buildNsmp(oneStroke(400, 1, samples));
        // Breaking the magic at 44 must be refused as not compatible.
        b[45] = 'X';
        cases.push_back({"no NSMP", b, -1});
    }
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string error;
        const auto s = decode(c.bytes, error);
        if (c.major < 0)
        {
            EXPECT_FALSE(s.has_value());
            EXPECT_EQ(error, kNotCompatible);
            continue;
        }
        ASSERT_TRUE(s.has_value()) << error;
        EXPECT_EQ(s->version, c.major);
        ASSERT_EQ(s->strokes.size(), 1u);
        // Decoding in the right block layout gives the values back exactly.
        EXPECT_EQ(s->strokes[0].data, samples);
    }
}

TEST(NsmpContainer, ChunksAreKnownByTheirLastThreeCharacters)
{
    NsmpFile f = oneStroke(400, 1, signal(300, 1));
    Bytes map = nsmpMapChunk(NsmpMap::fixed, f.zones);
    // Changing the first of the four name characters still leaves a map chunk.
    map[0] = 0x01;
    const Bytes stroke = nsmpStrokeChunk(f.strokes[0], true);
    EXPECT_EQ(decode(nsmpContainer(400, true, {map, stroke}))->zones.size(), 1u);

    map[3] = 'q'; // ".maq" is not a map
    std::string error;
    EXPECT_FALSE(decode(nsmpContainer(400, true, {map, stroke}), error).has_value());
    EXPECT_EQ(error, kNoMap);
}

TEST(NsmpContainer, ChunkListStopsAtAChunkRunningPastTheEnd)
{
    NsmpFile f = oneStroke(400, 1, signal(300, 1));
    const Bytes map = nsmpMapChunk(NsmpMap::fixed, f.zones);
    Bytes stroke = nsmpStrokeChunk(f.strokes[0], true);
    // The bumped byte makes the stroke chunk claim one byte more than the file holds. The chunk
    // list stops before it, so no stroke decodes.
    stroke[11] += 1; // one byte longer than the file holds
    std::string error;
    EXPECT_FALSE(decode(nsmpContainer(400, true, {map, stroke}), error).has_value());
    EXPECT_EQ(error, kNoStroke);
}

TEST(NsmpContainer, NameIsTheFirstRunOfTwoOrMorePrintableCharacters)
{
    const NsmpFile f = oneStroke(400, 1, signal(300, 1));
    const Bytes map = nsmpMapChunk(NsmpMap::fixed, f.zones);
    const Bytes stroke = nsmpStrokeChunk(f.strokes[0], true);
    struct Case
    {
        Bytes data;
        std::string name;
    };
    // The lone 'x' between zero bytes is passed over, and the spaces around "Title" are not kept.
    // A byte above 0x7F ends a run, as in "AB", and spaces alone give an empty name.
    const std::vector<Case> cases = {
        {{0, 'x', 0, ' ', ' ', 'T', 'i', 't', 'l', 'e', ' ', 0, 'M', 'o', 'r', 'e'}, "Title"},
        {{'A', 'B', 0xC3, 0xA9}, "AB"},
        {{0, 0, 'x'}, "x"}, // the end of the data also stops
        {{' ', ' ', 0}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(nsmpContainer(400, true, {nsmpChunk("Nhdr", 0, c.data), map, stroke}))->name, c.name);
    }
    // With no header chunk the name is empty.
    EXPECT_EQ(decode(nsmpContainer(400, true, {map, stroke}))->name, "");
    EXPECT_EQ(decode(buildNsmp(sineNsmp("Cuerdas Suaves")))->name, "Cuerdas Suaves");
}

// ---- zone maps ----

TEST(NsmpZones, EveryLayoutReadsTheRecords)
{
    // Fields in order: root, low key, high key, low velocity, high velocity, stroke id, one-shot.
    // Strokes with ids 1 and 2 are added below, so every id the zones name is known.
    const std::vector<NsmpZone> zones = {
        {48, 0, 59, 1, 90, 1, false},
        {48, 0, 59, 91, 127, 2, false},
        {72, 60, 127, 1, 127, 1, true},
    };
    for (const NsmpMap layout : {NsmpMap::counted, NsmpMap::fixed, NsmpMap::grouped, NsmpMap::scan})
    {
        SCOPED_TRACE(int(layout));
        NsmpFile f = oneStroke(400, 1, signal(300, 1));
        f.strokes.push_back(f.strokes[0]);
        f.strokes[1].id = 2;
        f.zones = zones;
        f.map = layout;
        const auto s = decode(buildNsmp(f));
        ASSERT_TRUE(s);
        ASSERT_EQ(s->zones.size(), zones.size());
        for (std::size_t i = 0; i < zones.size(); ++i)
        {
            EXPECT_EQ(s->zones[i].root, zones[i].root);
            EXPECT_EQ(s->zones[i].low, zones[i].low);
            EXPECT_EQ(s->zones[i].high, zones[i].high);
            EXPECT_EQ(s->zones[i].velLow, zones[i].velLow);
            EXPECT_EQ(s->zones[i].velHigh, zones[i].velHigh);
            EXPECT_EQ(s->zones[i].strokeId, zones[i].strokeId);
            EXPECT_EQ(s->zones[i].oneShot, zones[i].oneShot);
        }
    }
}

TEST(NsmpZones, UnsupportedAndEmptyMaps)
{
    const NsmpFile f = oneStroke(400, 1, signal(300, 1));
    const Bytes stroke = nsmpStrokeChunk(f.strokes[0], true);
    std::string error;
    // Map version 15 is refused with its own message naming the version, even with 2000 bytes of
    // data.
    EXPECT_FALSE(decode(nsmpContainer(400, true, {nsmpChunk("Nmap", 15, Bytes(2000, 0)), stroke}), error));
    EXPECT_EQ(error, "Este formato de sample (map v15) aún no se lee.");

    // Version 13 with count 0: decodes, but nothing is playable.
    const auto s = decode(nsmpContainer(400, true, {nsmpMapChunk(NsmpMap::counted, {}), stroke}));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->zones.empty());
    error.clear();
    EXPECT_EQ(sv::nsmp::toSampleSound(*s, "x.nsmp4", error), nullptr);
    EXPECT_EQ(error, kNoZones);

    error.clear();
    // With no map chunk at all, decoding fails with kNoMap.
    EXPECT_FALSE(decode(nsmpContainer(400, true, {stroke}), error));
    EXPECT_EQ(error, kNoMap);
}

TEST(NsmpZones, FixedTableMustEndNearTheChunkEnd)
{
    // Record 1 fails the record test (key byte above 127) but the fixed table takes it anyway;
    // the scan only sees single-record runs and takes the one nearest the end.
    std::vector<NsmpZone> zones = {{60, 0, 127, 1, 127, 1, false},
                                   {61, 0, 127, 1, 127, 1, false},
                                   {62, 0, 127, 1, 127, 1, false}};
    // 1318 bytes, zero except a 3 in the last one, come before the three 16-byte records.
    Bytes data(1318, 0);
    data[1317] = 3;
    for (const NsmpZone& z : zones)
    {
        const Bytes r = nsmpZoneRecord(z);
        data.insert(data.end(), r.begin(), r.end());
    }
    // Sets record 1's root to 0x90, above 127.
    data[1318 + 16] = 0x90;
    const NsmpFile f = oneStroke(400, 1, signal(300, 1));
    const Bytes stroke = nsmpStrokeChunk(f.strokes[0], true);

    Bytes near = data;
    // Eight bytes after the table are close enough to the chunk end, so the fixed table is taken
    // and keeps record 1 with root 0x90.
    near.resize(data.size() + 8, 0);
    auto s = decode(nsmpContainer(400, true, {nsmpChunk("Nmap", 21, near), stroke}));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->zones.size(), 3u);
    EXPECT_EQ(s->zones[1].root, 0x90);

    Bytes far = data;
    // Nine bytes are too far, so the fixed reading is refused. The scan finds runs of one record
    // each, because record 1 breaks the run, and the one ending last (root 62) wins.
    far.resize(data.size() + 9, 0);
    s = decode(nsmpContainer(400, true, {nsmpChunk("Nmap", 22, far), stroke}));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->zones.size(), 1u);
    EXPECT_EQ(s->zones[0].root, 62);
}

TEST(NsmpZones, GroupedTableNeedsALayeredGroupAndKnownIds)
{
    // Single-entry groups: the grouped reading is refused and the scan finds the same zones.
    NsmpFile f = oneStroke(400, 1, signal(300, 1));
    f.map = NsmpMap::grouped;
    f.zones = {{40, 30, 50, 1, 127, 1, false}, {70, 60, 80, 1, 127, 1, false}};
    auto s = decode(buildNsmp(f));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->zones.size(), 2u);
    EXPECT_EQ(s->zones[1].root, 70);

    // A layered group whose entry names an unknown id: neither grouped nor fixed applies and the
    // scan finds no record.
    f.zones = {{40, 30, 50, 1, 64, 1, false}, {40, 30, 50, 65, 127, 9, false}};
    s = decode(buildNsmp(f));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->zones.empty());

    // A group whose root lies outside its key range is invalid.
    f.zones = {{20, 30, 50, 1, 64, 1, false}, {20, 30, 50, 65, 127, 1, false}};
    s = decode(buildNsmp(f));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->zones.empty());
}

TEST(NsmpZones, IdentifierFallsBackToItsLastByte)
{
    NsmpFile f = oneStroke(400, 1, signal(300, 1));
    // The high byte 0xAB makes the full id unknown, while its last byte, 1, names the stroke.
    f.zones = {{60, 0, 127, 1, 127, 0xAB000001u, false}};
    for (const NsmpMap layout : {NsmpMap::fixed, NsmpMap::scan})
    {
        f.map = layout;
        const auto s = decode(buildNsmp(f));
        ASSERT_TRUE(s);
        ASSERT_EQ(s->zones.size(), 1u);
        EXPECT_EQ(s->zones[0].strokeId, 1u);
    }
    // The counted table keeps the stored value, which names no stroke.
    f.map = NsmpMap::counted;
    const auto s = decode(buildNsmp(f));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->zones.size(), 1u);
    EXPECT_EQ(s->zones[0].strokeId, 0xAB000001u);
}

namespace
{
/** The scan as the format defines it: every start offset, its run of passing records, the
    longest run and, between equals, the one ending last. */
std::vector<std::size_t> naiveScan(const Bytes& d, const std::vector<uint32_t>& known)
{
    auto isKnown = [&](uint32_t id) { return std::find(known.begin(), known.end(), id) != known.end(); };
    // A record at p passes when bytes 0 to 2 are below 0x80 and bytes 8 to 11, read big-endian,
    // give a known id (or byte 11 alone does when only it is known). It must also have either
    // bytes 12 to 14 equal to 0, 1, 0 or byte 7 equal to 1.
    auto passes = [&](std::size_t p) {
        const unsigned char* r = d.data() + p;
        uint32_t id = (uint32_t(r[8]) << 24) | (uint32_t(r[9]) << 16) | (uint32_t(r[10]) << 8) | r[11];
        if (!isKnown(id) && isKnown(r[11]))
            id = r[11];
        return r[0] < 0x80 && r[1] < 0x80 && r[2] < 0x80 && isKnown(id)
               && ((r[12] == 0 && r[13] == 1 && r[14] == 0) || r[7] == 1);
    };
    std::size_t bestStart = 0, bestRun = 0;
    // Every byte offset from 6 is a start, so runs overlap; a run starting one record later is
    // shorter and loses.
    for (std::size_t p = 6; p + 16 <= d.size(); ++p)
    {
        std::size_t run = 0;
        while (p + (run + 1) * 16 <= d.size() && passes(p + run * 16))
            ++run;
        // Ties go to the run that ends later: runs of 2 at 10 and at 40 end at 42 and 72, so the
        // one at 40 is kept.
        if (run > 0 && (run > bestRun || (run == bestRun && p + run * 16 >= bestStart + bestRun * 16)))
        {
            bestStart = p;
            bestRun = run;
        }
    }
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < bestRun; ++i)
        starts.push_back(bestStart + i * 16);
    return starts;
}
} // namespace

TEST(NsmpZones, ScanFindsTheLongestRunNearestTheEnd)
{
    const NsmpFile base = oneStroke(400, 1, signal(120, 1));
    // Strokes with ids 1 and 2 make both ids known to the decoder, matching the list given to
    // naiveScan.
    const Bytes stroke1 = nsmpStrokeChunk(base.strokes[0], true);
    NsmpStroke second = base.strokes[0];
    second.id = 2;
    const Bytes stroke2 = nsmpStrokeChunk(second, true);

    std::minstd_rand rng(7);
    for (int trial = 0; trial < 150; ++trial)
    {
        SCOPED_TRACE(trial);
        // Random bytes with runs of valid records dropped in at random offsets.
        Bytes data(std::size_t(22 + rng() % 600), 0);
        for (auto& b : data)
            b = uint8_t(rng() % 4 == 0 ? rng() : 0);
        const int runs = int(rng() % 4);
        for (int r = 0; r < runs; ++r)
        {
            const std::size_t length = 1 + rng() % 4;
            // A run that cannot fit after the first 6 bytes is skipped; placed runs may overlap
            // one another.
            if (data.size() < 6 + 16 * length)
                continue;
            std::size_t at = 6 + rng() % (data.size() - 6 - 16 * length + 1);
            for (std::size_t i = 0; i < length; ++i, at += 16)
            {
                const NsmpZone z{int(rng() % 128), 0, int(rng() % 128), 1, 127, uint32_t(1 + rng() % 2), false};
                const Bytes rec = nsmpZoneRecord(z);
                std::copy(rec.begin(), rec.end(), data.begin() + long(at));
            }
        }
        const auto s = decode(nsmpContainer(400, true, {nsmpChunk("Nmap", 21, data), stroke1, stroke2}));
        ASSERT_TRUE(s);
        // The decoder must agree with the reference: the same number of zones, and each zone's
        // root and high velocity equal to bytes 0 and 15 of the record at the chosen offset.
        const auto expected = naiveScan(data, {1, 2});
        ASSERT_EQ(s->zones.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ(s->zones[i].root, data[expected[i]]);
            EXPECT_EQ(s->zones[i].velHigh, data[expected[i] + 15]);
        }
    }
}

// ---- strokes ----

TEST(NsmpStrokes, DecodeBothLayoutsMonoAndStereo)
{
    // Versions 300 and 400 use layouts 3 and 4. Blocks of 37 frames leave a short last block (2500
    // = 67 * 37 + 21), while 16383 holds all 2500 frames in one block.
    for (const int version : {300, 400})
        for (const int channels : {1, 2})
            for (const int blockFrames : {37, 1000, 16383})
            {
                SCOPED_TRACE(testing::Message() << version << " " << channels << "ch " << blockFrames);
                const auto samples = signal(2500, channels, 30000.0, uint32_t(channels + version));
                NsmpFile f = oneStroke(version, channels, samples);
                f.strokes[0].blockFrames = blockFrames;
                f.strokes[0].sampleRate = 48000;
                const auto s = decode(buildNsmp(f));
                ASSERT_TRUE(s);
                ASSERT_EQ(s->strokes.size(), 1u);
                const auto& st = s->strokes[0];
                EXPECT_EQ(st.channels, channels);
                EXPECT_EQ(st.frames, 2500);
                EXPECT_EQ(st.sampleRate, 48000.0);
                // Decoded values must match the input exactly. With no loop marks, both loop
                // points sit at the end (2500) with no decay.
                EXPECT_EQ(st.data, samples);
                EXPECT_FALSE(st.loop);
                EXPECT_EQ(st.loopStart, 2500);
                EXPECT_EQ(st.loopEnd, 2500);
                EXPECT_EQ(st.loopDecay, 0.0);
            }
}

TEST(NsmpStrokes, SearchesTheAudioOffset)
{
    // Layout 3 reads the zero bytes before the audio as an end head far from the end; layout 4
    // skips them as empty blocks.
    struct Case
    {
        int version;
        std::size_t offset;
        int channels;
    };
    for (const Case c : {Case{400, 100, 1}, Case{400, 384, 2}, Case{300, 100, 1}, Case{300, 200, 2}})
    {
        const auto [version, offset, channels] = c;
        SCOPED_TRACE(testing::Message() << version << " at " << offset);
        NsmpFile f = oneStroke(version, channels, signal(500, channels));
        f.strokes[0].audioOffset = offset;
        const auto s = decode(buildNsmp(f));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->strokes.at(0).channels, channels);
        EXPECT_EQ(s->strokes.at(0).data, f.strokes[0].samples);
    }
}

TEST(NsmpStrokes, TriesTheOtherChannelCountWhenTheStoredOneFails)
{
    // One layout-4 block of 101 frames. Mono read as stereo leaves 50 values in channel 0;
    // stereo (left silent, right climbing through order 2) read as mono mixes the right
    // channel's steps into channel 0, which then climbs past 2^26.
    auto block = [](int channels) {
        // Mono is one order-0 channel of 3s. Stereo is order 2 with a silent left and a right of
        // 32767s, its words interleaved left then right.
        Bytes audio = nsmpBlockHead(false, channels == 1 ? 0 : 2, 16, 101 * channels);
        const Bytes left = nsmpPackResiduals(std::vector<int32_t>(101, channels == 1 ? 3 : 0), 16);
        const Bytes right = nsmpPackResiduals(std::vector<int32_t>(101, 32767), 16);
        for (std::size_t w = 0; w < left.size(); w += 4)
        {
            audio.insert(audio.end(), left.begin() + long(w), left.begin() + long(w + 4));
            if (channels == 2)
                audio.insert(audio.end(), right.begin() + long(w), right.begin() + long(w + 4));
        }
        const Bytes end = nsmpBlockHead(true, 0, 1, 0);
        audio.insert(audio.end(), end.begin(), end.end());
        return audio;
    };
    // Mono stored as 2, and stereo stored as 1 or as 7: in each case the decoder settles on the
    // true count and 101 frames.
    for (const auto& [channels, stored] : {std::pair{1, 2}, {2, 1}, {2, 7}})
    {
        SCOPED_TRACE(testing::Message() << channels << " channels stored as " << stored);
        NsmpFile f = oneStroke(400, channels, {});
        f.strokes[0].rawAudio = block(channels);
        f.strokes[0].storedChannels = stored;
        const auto s = decode(buildNsmp(f));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->strokes.at(0).channels, channels);
        EXPECT_EQ(s->strokes.at(0).frames, 101);
    }
}

TEST(NsmpStrokes, SampleRateBelow8000Reads35002)
{
    // Stored rates under 8000, including 0, read as 35002; 8000 and above are kept as stored.
    for (const auto& [stored, expected] : {std::pair{0, 35002.0}, {7999, 35002.0}, {8000, 8000.0}, {65535, 65535.0}})
    {
        NsmpFile f = oneStroke(300, 1, signal(200, 1));
        f.strokes[0].sampleRate = stored;
        EXPECT_EQ(decode(buildNsmp(f))->strokes.at(0).sampleRate, expected);
    }
}

TEST(NsmpStrokes, AcceptanceRules)
{
    // Residual value 3 makes every head read from inside a payload ask for order 12, so no other
    // offset than the real one decodes.
    struct Case
    {
        const char* what;
        int version;
        Bytes audio;
        int frames; // 0: refused
    };
    auto join = [](std::vector<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    // block60 holds 60 order-0 values of 3 and an end head.
    const Bytes block60 = rawBlock(60);
    // block60 without its 4-byte end head, then a count-0 head, then block60 again. Layout 4 skips
    // the empty head and reads 60 + 60 = 120 frames, while layout 3 refuses.
    const Bytes countZero = join({Bytes(block60.begin(), block60.end() - 4), nsmpBlockHead(false, 2, 5, 0), block60});
    Bytes trailing = rawBlock(150);
    // Twelve bytes after the end head make the stroke stop 12 bytes before the chunk end, which is
    // refused.
    trailing.resize(trailing.size() + 12, 0x55);
    // At 32767 a step, 2^26 = 67108864 is passed after about 2048 of the 16383 values.
    const Bytes huge = join({nsmpBlockHead(false, 1, 16, 16383), // climbs past 2^26
                             nsmpPackResiduals(std::vector<int32_t>(16383, 32767), 16)});
    const std::vector<Case> cases = {
        {"100 values", 400, rawBlock(100), 0},
        {"101 values", 400, rawBlock(101), 101},
        {"101 values, layout 3", 300, rawBlock(101), 101},
        {"count 0 skipped in layout 4", 400, countZero, 120},
        {"count 0 rejects in layout 3", 300, countZero, 0},
        {"stops 12 bytes before the end", 300, trailing, 0},
        {"magnitude 2^26", 300, huge, 0},
        {"order above 7 in layout 3", 300, nsmpBlockHead(false, 9, 4, 200), 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string error;
        const auto s = decode(withRawAudio(c.version, c.audio), error);
        if (c.frames == 0)
        {
            EXPECT_FALSE(s);
            EXPECT_EQ(error, kNoStroke);
            continue;
        }
        ASSERT_TRUE(s) << error;
        EXPECT_EQ(s->strokes.at(0).frames, c.frames);
        // With order 0 and residual 3, the last value is 3 only when the real offset was used.
        EXPECT_EQ(s->strokes.at(0).data.back(), 3);
    }
}

TEST(NsmpStrokes, Layout4SplitsACountUnevenlyOverChannels)
{
    // count 7 over two channels: 3 values for the left, 4 for the right, from one word each.
    Bytes audio = nsmpBlockHead(false, 0, 8, 7);
    for (const Bytes& w : {nsmpPackResiduals({1, 2, 3}, 8), nsmpPackResiduals({-1, -2, -3, -4}, 8)})
        audio.insert(audio.end(), w.begin(), w.end());
    // 200 stereo values of 5 follow (100 frames), so the left channel ends with 3 + 100 = 103
    // frames.
    const Bytes tail = rawBlock(200, 16, 5);
    audio.insert(audio.end(), tail.begin(), tail.end());
    NsmpFile f = oneStroke(400, 2, {});
    f.strokes[0].rawAudio = audio;
    const auto s = decode(buildNsmp(f));
    ASSERT_TRUE(s);
    const auto& d = s->strokes.at(0).data;
    ASSERT_EQ(s->strokes[0].frames, 103);
    // Channels fill independently: the left's fourth value is the tail's first 5, while the
    // right's fourth is still -4 from the first block.
    EXPECT_EQ((std::vector<int32_t>(d.begin(), d.begin() + 8)), (std::vector<int32_t>{1, -1, 2, -2, 3, -3, 5, -4}));
}

TEST(NsmpStrokes, ShortStrokeChunksGiveNoStroke)
{
    NsmpFile f = oneStroke(400, 1, signal(300, 1));
    f.zones.push_back({60, 0, 127, 1, 127, 2, false});
    // Seven bytes are too few for a stroke, so id 2 gets no audio from this chunk.
    Bytes shortChunk = nsmpChunk("Nstk", 1, {0, 0, 0, 2, 0, 0, 0x1F});
    Bytes b = nsmpContainer(400, true, {nsmpMapChunk(NsmpMap::fixed, f.zones), shortChunk,
                                        nsmpStrokeChunk(f.strokes[0], true)});
    const auto s = decode(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->strokes.size(), 1u);
    EXPECT_EQ(s->zones.size(), 2u); // id 2 is known even though its chunk holds no audio
    std::string error;
    const auto sound = sv::nsmp::toSampleSound(*s, "p", error);
    ASSERT_TRUE(sound);
    // The conversion drops the zone whose stroke has no audio, leaving one zone.
    EXPECT_EQ(sound->zones.size(), 1u);
}

// ---- loops ----

TEST(NsmpLoops, LoopStartAndDecayFromMarks)
{
    struct Case
    {
        int version, channels, loopStart;
        int32_t gain;
        double decay;
    };
    // Decay is 20 * log10(2^23 / |gain|) * 21700. A gain of 2^22 is half scale, 6.0206 dB, and
    // times 21700 gives about 130647.02.
    const double half = 20.0 * std::log10(2.0) * 21700.0;
    // The negative gain in version 300 gives the same decay as its magnitude. Gains of 0 and
    // 0x800000 give no decay, and a loop start of 0 is allowed.
    for (const Case c : {Case{400, 2, 1000, 1 << 22, half}, Case{300, 2, 1000, -(1 << 22), half},
                         Case{400, 1, 0, 0, 0.0}, Case{300, 1, 1999, (1 << 23) - 1, -20.0 * std::log10((8388607.0) / 8388608.0) * 21700.0},
                         Case{400, 1, 1234, 0x800000, 0.0}})
    {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.channels << " " << c.loopStart);
        NsmpFile f = oneStroke(c.version, c.channels, signal(3000, c.channels), c.loopStart);
        f.strokes[0].loopGain = c.gain;
        const auto s = decode(buildNsmp(f));
        ASSERT_TRUE(s);
        const auto& st = s->strokes.at(0);
        EXPECT_TRUE(st.loop);
        EXPECT_EQ(st.loopStart, c.loopStart);
        EXPECT_EQ(st.loopEnd, 3000);
        EXPECT_NEAR(st.loopDecay, c.decay, 1e-6);
    }
    EXPECT_NEAR(half, 130647.02, 0.01);
}

TEST(NsmpLoops, ShortLoopIsDroppedByTheConversion)
{
    // A loop from 1996 to 2000 (4 frames) is dropped and one from 1995 (5 frames) is kept; both
    // keep their points.
    for (const auto& [start, kept] : {std::pair{1996, false}, {1995, true}})
    {
        NsmpFile f = oneStroke(400, 1, signal(2000, 1), start);
        const auto s = decode(buildNsmp(f));
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->strokes.at(0).loop);
        std::string error;
        const auto sound = sv::nsmp::toSampleSound(*s, "p", error);
        ASSERT_TRUE(sound);
        EXPECT_EQ(sound->strokes[0].loop, kept) << start;
        EXPECT_EQ(sound->strokes[0].loopStart, start);
        EXPECT_EQ(sound->strokes[0].loopEnd, 2000);
    }
}

TEST(NsmpLoops, AddressesOutOfOrderMeanNoLoop)
{
    NsmpFile f = oneStroke(400, 1, signal(2000, 1), 500);
    Bytes b = buildNsmp(f);
    // The stroke chunk's data starts after the file's last map and header; find it by its id.
    const auto s0 = decode(b);
    ASSERT_TRUE(s0 && s0->strokes[0].loop);
    // This takes the stroke chunk's data to begin 96 bytes plus the encoded audio before the end
    // of the file.
    const std::size_t data = b.size() - (96 + nsmpEncodeAudio(f.strokes[0].samples, 1, true, 1000, 500).size());
    b[data + 18] = 0xFF; // P18 beyond P27
    const auto s = decode(b);
    ASSERT_TRUE(s);
    // Addresses out of order leave the stroke unlooped, with the loop start at the frame count and
    // no decay.
    EXPECT_FALSE(s->strokes[0].loop);
    EXPECT_EQ(s->strokes[0].loopStart, 2000);
    EXPECT_EQ(s->strokes[0].loopDecay, 0.0);
}

// ---- conversion ----

TEST(NsmpConversion, ScalesTo16BitOnlyWhenItWouldClip)
{
    Sample sample;
    sample.version = 4;
    sample.name = "N";
    // Loop points at the frame count, so no stroke here loops.
    auto stroke = [](uint32_t id, std::vector<int32_t> data, int channels) {
        sv::nsmp::Stroke s;
        s.id = id;
        s.channels = channels;
        s.sampleRate = 44100;
        s.frames = int(data.size()) / channels;
        s.loopStart = s.loopEnd = s.frames;
        s.data = std::move(data);
        return s;
    };
    // Stroke 1 peaks at 40000, so it is scaled by 32767 / 40000: 20000 becomes 16384 and 1 stays
    // 1.
    sample.strokes.push_back(stroke(1, {40000, 20000, -20000, 0, -40000, 1}, 1));
    sample.strokes.push_back(stroke(2, {32767, -32767, 5, -5}, 2));
    // INT32_MIN maps to -32767 and INT32_MAX to 32767, so 7 rounds to 0. Scaling is per stroke:
    // stroke 2, already within 16 bits, is left as it is.
    sample.strokes.push_back(stroke(3, {0, INT32_MIN, 7, INT32_MAX}, 2));
    for (uint32_t id = 1; id <= 3; ++id)
        sample.zones.push_back({60, 0, 127, 1, 127, id, false});
    std::string error;
    const auto sound = sv::nsmp::toSampleSound(sample, "/x/y.nsmp4", error);
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->strokes[0].data, (std::vector<int16_t>{32767, 16384, -16384, 0, -32767, 1}));
    EXPECT_EQ(sound->strokes[1].data, (std::vector<int16_t>{32767, -32767, 5, -5}));
    EXPECT_EQ(sound->strokes[2].data, (std::vector<int16_t>{0, -32767, 0, 32767}));
    EXPECT_EQ(sound->path, "/x/y.nsmp4");
    EXPECT_EQ(sound->formatVersion, 4);
    EXPECT_FALSE(sound->releaseUnloopedOnKeyUp);
}

TEST(NsmpConversion, ZonesPointAtStrokesAsStored)
{
    NsmpFile f = oneStroke(300, 1, signal(300, 1, 5000, 1));
    f.strokes.push_back(f.strokes[0]);
    f.strokes.push_back(f.strokes[0]);
    f.strokes[1].id = 5;
    // Two strokes now have id 1; the later one, at index 2, is where id-1 zones point.
    f.strokes[2].samples = signal(300, 1, 5000, 2); // same id as the first: takes it over
    f.map = NsmpMap::counted;
    f.zones = {
        {200, 150, 3, 0, 200, 1, true}, // keys and velocities beyond MIDI
        {60, 10, 20, 1, 127, 77, false}, // names no stroke
        {61, 30, 20, 5, 6, 5, false},
    };
    // A successful load leaves the error string as it was.
    std::string error = "sin tocar";
    TempDir dir;
    const std::string path = (dir.path / "Prueba ñ.nsmp3").string();
    ASSERT_TRUE(writeNsmp(path, f));
    const auto sound = sv::nsmp::loadSample(path, error);
    ASSERT_TRUE(sound);
    EXPECT_EQ(error, "sin tocar");
    EXPECT_EQ(sound->path, path);
    EXPECT_EQ(sound->name, "Prueba");
    EXPECT_EQ(sound->formatVersion, 3);
    ASSERT_EQ(sound->strokes.size(), 3u);
    ASSERT_EQ(sound->zones.size(), 2u);

    const auto& a = sound->zones[0];
    // Stored as the file holds them: a root above 127 keeps its pitch distance to the keys.
    EXPECT_EQ(a.rootKey, 200);
    // Keys stored as 150 and 3 come back in order, while velocities 0 and 200 are kept as stored.
    EXPECT_EQ(a.lowKey, 3);
    EXPECT_EQ(a.highKey, 150);
    EXPECT_EQ(a.velLow, 0);
    EXPECT_EQ(a.velHigh, 200);
    // Index 2 is the later stroke with id 1.
    EXPECT_EQ(a.stroke, 2);
    EXPECT_TRUE(a.oneShot);
    EXPECT_EQ(a.velocity, -1);
    EXPECT_EQ(sound->strokes[2].data[10], f.strokes[2].samples[10]);

    const auto& b = sound->zones[1];
    // Keys 30 and 20 are put in order too, and id 5 is the stroke at index 1. The zone naming id
    // 77 was dropped, which leaves two zones.
    EXPECT_EQ(b.lowKey, 20);
    EXPECT_EQ(b.highKey, 30);
    EXPECT_EQ(b.stroke, 1);
    EXPECT_EQ(sound->strokes[1].decay, 0.0);
}

TEST(NsmpConversion, LoadSampleFailures)
{
    TempDir dir;
    std::string error;
    // A missing file and a directory both give kCannotOpen.
    EXPECT_EQ(sv::nsmp::loadSample((dir.path / "falta.nsmp4").string(), error), nullptr);
    EXPECT_EQ(error, kCannotOpen);
    error.clear();
    EXPECT_EQ(sv::nsmp::loadSample(dir.path.string(), error), nullptr);
    EXPECT_EQ(error, kCannotOpen);

    NsmpFile f = sineNsmp();
    // The only zone names id 9, which no stroke has, so nothing is playable.
    f.zones[0].strokeId = 9;
    const std::string path = (dir.path / "a.nsmp4").string();
    ASSERT_TRUE(writeNsmp(path, f));
    error.clear();
    EXPECT_EQ(sv::nsmp::loadSample(path, error), nullptr);
    EXPECT_EQ(error, kNoZones);
}

TEST(NsmpRobustness, TruncatedAndCorruptedFilesAnswerWithAMessage)
{
    NsmpFile f = oneStroke(400, 2, signal(150, 2), 40);
    f.strokes[0].blockFrames = 50;
    const Bytes good = buildNsmp(f);
    // Every third length from 0 up: whenever a cut file is refused, the error must say why.
    for (std::size_t size = 0; size < good.size(); size += 3)
    {
        std::string error;
        const Bytes cut(good.begin(), good.begin() + long(size));
        if (!sv::nsmp::decode(cut.data(), cut.size(), error))
        {
            EXPECT_FALSE(error.empty()) << size;
        }
    }
    std::minstd_rand rng(3);
    for (int trial = 0; trial < 300; ++trial)
    {
        Bytes bad = good;
        // Four random bytes are changed per trial. A decode that succeeds must convert to zones
        // whose stroke index lies inside the stroke list.
        for (int i = 0; i < 4; ++i)
            bad[rng() % bad.size()] = uint8_t(rng());
        std::string error;
        if (const auto s = sv::nsmp::decode(bad.data(), bad.size(), error))
        {
            if (auto sound = sv::nsmp::toSampleSound(*s, "p", error))
            {
                for (const auto& z : sound->zones)
                    ASSERT_LT(std::size_t(z.stroke), sound->strokes.size());
            }
        }
        else
        {
            EXPECT_FALSE(error.empty());
        }
    }
}

// A stroke chunk that never decodes costs a few walks over its heads, not one per candidate
// start: refused walks are remembered. Each chunk below holds 64 Ki block heads.
TEST(NsmpRobustness, RefusedWalksAreNotWalkedAgain)
{
    // 256 KiB of 4-byte heads is 65536 heads per chunk.
    constexpr std::size_t kAudioBytes = 256 * 1024;
    constexpr std::size_t kHeads = kAudioBytes / 4;
    struct Case
    {
        const char* what;
        std::function<Bytes()> audio;
    };
    const std::vector<Case> cases{
        // Count-0 heads all the way: every walk ends at the chunk's end with no values.
        {"empty heads", [] { return Bytes(kAudioBytes, 0); }},
        // The same, then one block whose ramp passes the magnitude limit near the end.
        {"empty heads, then too loud",
         [] {
             Bytes b(kAudioBytes, 0);
             // The block starts 4 + 16384 bytes before the end: 4096 words of two 16-bit
             // residuals, 8192 values.
             const std::size_t at = b.size() - 4 - 4 * 4096;
             const Bytes head = nsmpBlockHead(false, 1, 16, 8192);
             std::copy(head.begin(), head.end(), b.begin() + long(at));
             for (std::size_t i = at + 4; i < at + 4 + 4 * 4096; i += 2)
             {
                 // Every residual gets the same large bytes, so the order-1 ramp passes the
                 // magnitude limit near the end of the chunk.
                 b[i] = 0x7F;
                 b[i + 1] = 0xFF;
             }
             return b;
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        NsmpFile f = sineNsmp();
        // The second stroke copies the first but takes id 2 and the hand-made audio.
        NsmpStroke garbage = f.strokes[0];
        garbage.id = 2;
        garbage.rawAudio = c.audio();
        f.strokes.push_back(garbage);
        const Bytes bytes = buildNsmp(f);
        std::string error;
        sv::nsmp::DecodeStats stats;
        // stats receives the number of block heads walked.
        const auto sample = sv::nsmp::decode(bytes.data(), bytes.size(), error, nullptr, &stats);
        ASSERT_TRUE(sample.has_value()) << error;
        // The hand-made stroke never decodes, so only the sine stroke is kept.
        EXPECT_EQ(sample->strokes.size(), 1u);
        // One walk per channel count, plus a few heads for each of the 146 candidates.
        EXPECT_LE(stats.headsWalked, 2 * kHeads + 146 * 8);
    }
}

TEST(NsmpRobustness, ACancelledReadStops)
{
    TempDir dir;
    const std::string path = (dir.path / "cancelado.nsmp4").string();
    ASSERT_TRUE(writeNsmp(path, sineNsmp()));
    // The flag is set before loading, so the read stops with its cancel message; once cleared, the
    // same file loads.
    std::atomic<bool> cancel{true};
    std::string error;
    EXPECT_EQ(sv::nsmp::loadSample(path, error, &cancel), nullptr);
    EXPECT_EQ(error, "Cancelado.");
    cancel = false;
    EXPECT_NE(sv::nsmp::loadSample(path, error, &cancel), nullptr);
}
