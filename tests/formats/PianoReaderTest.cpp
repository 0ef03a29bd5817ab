/*
 * Exercises the .npno piano reader end to end: the NpnoWriter fixture builds files of known
 * strokes, readPiano or loadPiano decodes them, and the samples are compared with the source
 * scaled by normalised. Groups of tests cover block decoding at every width and predictor order,
 * the order in which file checks fail and their messages, header, directory, zone and name
 * parsing, load options, progress, cancel and worker counts, the bound on decoded size against
 * file size, and files that shrink, fail or are cancelled while a long stroke is read in pieces
 * through a ByteSource.
 */
#include "formats/npno/PianoReader.h"

#include "tests/fixtures/NpnoWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using sv::test::NpnoLayout;
using sv::test::NpnoPiano;
using sv::test::NpnoStroke;

/** What the reader should make of decoded values: peak-normalised to 32767, half away from 0. */
std::vector<int16_t> normalised(const std::vector<int32_t>& y)
{
    // The peak is kept in 64 bits so that INT32_MIN's magnitude, 2^31, does not overflow.
    int64_t peak = 0;
    for (const int32_t v : y)
        peak = std::max<int64_t>(peak, std::llabs(int64_t(v)));
    std::vector<int16_t> out(y.size(), 0);
    // An all-zero input stays all zero instead of dividing by a zero peak.
    if (peak > 0)
        for (size_t i = 0; i < y.size(); ++i)
            out[i] = int16_t(std::lround(double(y[i]) * 32767.0 / double(peak)));
    return out;
}

std::unique_ptr<sv::PianoSound> read(const std::vector<uint8_t>& bytes, std::string& error,
                                     sv::LoadOptions options = {}, std::atomic<float>* progress = nullptr,
                                     std::atomic<bool>* cancel = nullptr, int workers = 0)
{
    // Every in-memory load goes through this wrapper with the path "test.npno", which the header
    // test reads back as the sound's path.
    return sv::npno::readPiano(bytes.data(), bytes.size(), "test.npno", error, progress, cancel, options, workers);
}

/** A one-zone piano holding the given strokes, all in group 0. */
NpnoPiano oneZone(std::vector<NpnoStroke> strokes, int channels = 1, int blockWords = 0)
{
    // One zone of root 56 over keys 40..80 whose count equals the stroke count, so grouping by
    // counts puts every stroke in group 0.
    NpnoPiano plan;
    plan.channels = channels;
    plan.blockWords = blockWords;
    sv::test::mapNpnoZone(plan, 56, 40, 80, int(strokes.size()));
    plan.strokes = std::move(strokes);
    return plan;
}

std::vector<int32_t> withPadding(std::vector<int32_t> v, uint32_t frames, int channels)
{
    // The decoder fills a stroke out to the frames of its last block; the expected samples are
    // padded with zeros to the same frames x channels.
    v.resize(size_t(frames) * size_t(channels), 0);
    return v;
}

struct TempFile
{
    fs::path path;
    explicit TempFile(const std::string& name)
    {
        // The process id and test name keep parallel runs and tests from sharing a path.
        path = fs::temp_directory_path()
               / ("sv-npno-" + std::to_string(::getpid()) + "-"
                  + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name);
    }
    ~TempFile()
    {
        std::error_code ec;
        // remove_all also clears the directory case; the error_code form keeps a missing path from
        // throwing out of a destructor.
        fs::remove_all(path, ec);
    }
};

// ---------------------------------------------------------------------------------------------
// Stroke decoding

struct DecodeCase
{
    const char* label;
    int channels;
    int width;            // 0 = narrowest per block
    int order;
    std::vector<int> blockOrders;
    int blockWords;
    std::vector<int32_t> samples;
    int32_t history0;     // most recent sample before the stroke, per channel (negated on channel 1)
};

std::vector<int32_t> sine(int frames, int channels, double amplitude, double period)
{
    std::vector<int32_t> v;
    for (int f = 0; f < frames; ++f)
        for (int ch = 0; ch < channels; ++ch)
            v.push_back(int32_t(std::lround(amplitude * std::sin(2.0 * M_PI * f / period + ch))));
    return v;
}

TEST(PianoReaderDecode, RoundTripsEveryWidthOrderAndLayout)
{
    // Fixed widths get frames that fill whole blocks, so the zero padding needs no bits; the
    // padding of the others must fit the widths a block of that size can carry.
    std::vector<int32_t> steps; // order 1 residuals of -1 and 0 from a history of 5
    // Three whole blocks of 1-bit samples: 5, 5, 4, 4, 4, 3, ... so each order 1 residual against
    // a history of 5 is 0 or -1, the two values one bit holds.
    for (int f = 0; f < 3 * sv::test::npnoFramesPerBlock(60, 1, 1); ++f)
        steps.push_back(5 - (f + 1) / 3);
    std::vector<int32_t> small; // within 7 bits on both channels
    for (int f = 0; f < 100; ++f)
    {
        // Channel 0 spans -50..49 and channel 1 spans -59..0, both inside the signed 7-bit range
        // -64..63.
        small.push_back(f % 100 - 50);
        small.push_back(-(f % 60));
    }
    const std::vector<DecodeCase> cases = {
        {"order 0, width 16", 1, 16, 0, {}, 96, sine(3 * sv::test::npnoFramesPerBlock(96, 16, 1), 1, 30000, 37), 0},
        {"order 1, width 1", 1, 1, 1, {}, 60, steps, 5},
        {"order 2, narrowest width", 1, 0, 2, {}, 60, sine(1500, 1, 1000, 200), 3},
        {"order 3, narrowest width", 1, 0, 3, {}, 60, sine(1500, 1, 1000, 200), -7},
        {"order 4, narrowest width, full scale", 1, 0, 4, {}, 511, sine(3000, 1, 32767, 321), 100},
        {"order 1, width 31, the sum wraps past INT32_MIN", 1, 31, 1, {}, 200,
         withPadding({-(1 << 30), INT32_MIN, 1 << 30, 0}, uint32_t(sv::test::npnoFramesPerBlock(200, 31, 1)), 1), 0},
        {"stereo order 2", 2, 0, 2, {}, 120, sine(900, 2, 2000, 50), 11},
        {"stereo full scale, order 4", 2, 0, 4, {}, 1022, sine(5000, 2, 32000, 411), -20},
        {"stereo width 7, order 0", 2, 7, 0, {}, 200,
         withPadding(small, uint32_t(sv::test::npnoFramesPerBlock(200, 7, 2)), 2), 0},
        {"orders change from block to block", 1, 0, 0, {4, 0, 2, 1, 3}, 60, sine(1200, 1, 500, 90), -3},
        {"stereo, orders change from block to block", 2, 0, 0, {1, 4, 3}, 120, sine(1200, 2, 400, 64), 9},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        NpnoStroke s;
        s.samples = c.samples;
        s.width = c.width;
        s.order = c.order;
        s.blockOrders = c.blockOrders;
        for (int ch = 0; ch < c.channels; ++ch)
        {
            // Channel 1 gets the negated most recent sample so the two channels start from
            // different histories.
            s.history[ch][0] = ch == 0 ? c.history0 : -c.history0;
            s.history[ch][1] = 2 * c.history0;
            s.history[ch][2] = -c.history0;
            s.history[ch][3] = 1;
        }
        // A second stroke lets the block size be other than 511 x channels.
        NpnoStroke second = s;
        NpnoLayout layout;
        const auto bytes = sv::test::writeNpno(oneZone({s, second}, c.channels, c.blockWords), &layout);
        std::string error;
        auto sound = read(bytes, error);
        ASSERT_NE(sound, nullptr) << error;
        // The reader reports the block size the fixture wrote, including the chosen non-default
        // ones.
        EXPECT_EQ(sound->piano.blockWords, c.blockWords);
        for (int i = 0; i < 2; ++i)
        {
            const auto& source = s.samples;
            const auto& audio = sound->audio[size_t(i)];
            // The decoded frame count is the layout's, which rounds the stroke up to whole blocks.
            EXPECT_EQ(uint32_t(audio.frames), layout.strokeFrames[size_t(i)]);
            EXPECT_EQ(audio.samples, normalised(withPadding(source, layout.strokeFrames[size_t(i)], c.channels)))
                << "stroke " << i;
        }
    }
}

/** Hand-packed blocks: the bit order and the predictor checked without the fixture's encoder. */
TEST(PianoReaderDecode, ReadsHandPackedBlocks)
{
    struct Case
    {
        const char* label;
        int blockWords;
        uint8_t header;
        std::vector<uint8_t> payload;
        int32_t history[2];          // most recent first
        std::vector<int32_t> decoded; // before normalisation
    };
    const std::vector<Case> cases = {
        // Width 8: word 0xFF03 holds 3 in its low byte, then -1.
        {"width 8, low bits first", 34, 8, {0xFF, 0x03}, {0, 0}, {3, -1}},
        // Width 12: the second sample takes the top 4 bits of word 0 and the low 8 of word 1.
        {"width 12 across words", 51, 12, {0x61, 0x23, 0x00, 0x45}, {0, 0}, {0x123, 0x456}},
        // Order 2 (header 2 x 32 + 8) from history 10, 4: y = r + 2 h0 - h1.
        {"order 2 from the history", 34, 72, {0xFF, 0x03}, {10, 4}, {19, 27}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The fixture lays the file out; this stroke's one block is then overwritten by hand.
        NpnoStroke s;
        // Placeholder samples of the right count; the header's width is given to the fixture so it
        // lays out one block of the same size and frame count.
        s.samples = std::vector<int32_t>(c.decoded.size(), 1);
        s.width = int(c.header % 32);
        s.order = 0;
        s.history[0][0] = c.history[0];
        s.history[0][1] = c.history[1];
        NpnoLayout layout;
        auto bytes = sv::test::writeNpno(oneZone({s, s}, 1, c.blockWords), &layout);
        // The overwrite below holds only if the stroke is exactly one block of exactly the decoded
        // frame count.
        ASSERT_EQ(layout.strokeBlocks[0], 1);
        ASSERT_EQ(layout.strokeFrames[0], c.decoded.size());
        const int64_t block = layout.strokeOffsets[0];
        bytes[size_t(block)] = 0xEE; // never read
        bytes[size_t(block) + 1] = c.header;
        // The rest of the block is zeroed so no payload the fixture wrote survives past the
        // hand-packed bytes.
        std::fill(bytes.begin() + block + 2, bytes.begin() + block + 2 * c.blockWords, 0);
        std::copy(c.payload.begin(), c.payload.end(), bytes.begin() + block + 2);

        std::string error;
        auto sound = read(bytes, error);
        ASSERT_NE(sound, nullptr) << error;
        EXPECT_EQ(sound->audio[0].samples, normalised(c.decoded));
    }
}

TEST(PianoReaderDecode, SkipsBlocksTooWideForFramesAndKeepsHistory)
{
    NpnoStroke s;
    s.samples = sine(800, 2, 500, 40);
    s.order = 3;
    // The fixture adds blocks that carry no frames; the reader must still count them and keep each
    // channel's predictor history across them, so the samples match the source.
    s.emptyBlocks = 2;
    s.history[0][0] = 500;
    s.history[1][0] = -500;
    NpnoLayout layout;
    const auto bytes = sv::test::writeNpno(oneZone({s, s}, 2, 120), &layout);
    std::string error;
    auto sound = read(bytes, error);
    ASSERT_NE(sound, nullptr) << error;
    EXPECT_EQ(sound->piano.strokes[0].blocks, layout.strokeBlocks[0]);
    EXPECT_EQ(sound->audio[0].samples, normalised(withPadding(s.samples, layout.strokeFrames[0], 2)));
}

TEST(PianoReaderDecode, SilentStrokeStaysSilent)
{
    // An all-zero stroke takes the zero-peak path: samples are present but stay 0 after
    // normalisation.
    NpnoStroke s;
    s.samples.assign(1000, 0);
    std::string error;
    auto sound = read(sv::test::writeNpno(oneZone({s})), error);
    ASSERT_NE(sound, nullptr) << error;
    ASSERT_FALSE(sound->audio[0].samples.empty());
    for (const int16_t v : sound->audio[0].samples)
        ASSERT_EQ(v, 0);
}

// ---------------------------------------------------------------------------------------------
// Failures

/** Two zones of two strokes each, with blocks of 64 words; every check passes. */
std::vector<uint8_t> sound2x2(NpnoLayout& layout)
{
    // Zones of root 30 over keys 0..60 and root 80 over keys 61..127, two strokes each,
    // alternating level bytes 0 and 60 so each zone has a soft and a loud stroke.
    NpnoPiano plan;
    plan.blockWords = 64;
    sv::test::mapNpnoZone(plan, 30, 0, 60, 2);
    sv::test::mapNpnoZone(plan, 80, 61, 127, 2);
    for (int i = 0; i < 4; ++i)
    {
        NpnoStroke s;
        s.samples = sine(600, 1, 2000, 30 + i);
        s.levelByte = 60 * (i % 2);
        plan.strokes.push_back(s);
    }
    return sv::test::writeNpno(plan, &layout);
}

TEST(PianoReaderFailures, ReportsTheFirstFailingCheck)
{
    NpnoLayout layout;
    const auto valid = sound2x2(layout);
    const int64_t length = int64_t(valid.size());
    const int64_t b = layout.base;
    const int d = layout.blockWords;
    // A stroke's offset from the base, as the damages write it into the directory entries.
    auto relative = [&](int stroke) { return uint32_t(layout.strokeOffsets[size_t(stroke)] - b); };

    using Bytes = std::vector<uint8_t>;
    // Each damage fails one check; row k applies damages k.. last (later checks' damages first,
    // so an earlier one wins where two touch the same field) and must report check k.
    struct Damage
    {
        const char* message;
        std::function<void(Bytes&)> apply;
        bool cancelled = false;
    };
    // Listed in the order the reader checks them; the index of a row is the check it must report.
    const std::vector<Damage> damages = {
        {"No es un piano compatible (.npno).", [](Bytes& f) { f[8] = 'x'; }},
        {"El piano no tiene directorio de audio.", [&](Bytes& f) { f[size_t(b)] = 'X'; }},
        {"El directorio del piano está dañado.", [&](Bytes& f) { sv::test::putNpnoU16(f, b + 1566, 3); }},
        {"Tamaño de bloque irregular.",
         [&](Bytes& f) { sv::test::putNpnoU32(f, layout.entry(1), relative(0) + 2 * d * layout.strokeBlocks[0] + 1); }},
        {"Tamaño de bloque inválido.",
         [&](Bytes& f) { sv::test::putNpnoU32(f, layout.entry(1), relative(0) + 2 * layout.strokeBlocks[0]); }},
        {"Un golpe del piano está fuera del archivo.",
         [&](Bytes& f) { sv::test::putNpnoU32(f, layout.entry(2) + 6, 0xFFFFFFFFu); }},
        {"El mapa de teclas no corresponde con las grabaciones.",
         [&](Bytes& f) { std::fill_n(f.begin() + b + 140, 128, 0); }},
        // Strokes 2 and 3 both claim the whole file: more blocks than a file of this size holds.
        {"El directorio del piano está dañado.",
         [&](Bytes& f) {
             // As many blocks as fit between the base and the end; the assertion below checks that
             // the two claims together exceed the file twice over.
             const auto blocks = uint32_t((length - b) / (2 * d));
             ASSERT_GT(2 * (2 * d * int64_t(blocks)) + 2 * d * (layout.strokeBlocks[0] + layout.strokeBlocks[1]),
                       2 * length);
             for (int i = 2; i < 4; ++i)
             {
                 sv::test::putNpnoU32(f, layout.entry(i), 0);
                 sv::test::putNpnoU32(f, layout.entry(i) + 6, 0);
                 sv::test::putNpnoU16(f, layout.entry(i) + 10, blocks);
             }
         }},
        {"Cancelado.", [](Bytes&) {}, true},
        {"El piano está dañado: golpe 3: cabecera de bloque inválida",
         [&](Bytes& f) { f[size_t(layout.strokeOffsets[3] + 2 * d + 1)] = 0x20; }},
    };

    for (size_t k = 0; k < damages.size(); ++k)
    {
        SCOPED_TRACE(std::string("check ") + std::to_string(k) + ": " + damages[k].message);
        Bytes bytes = valid;
        bool cancelled = false;
        // Applies the damages from the last down to k, so for a field two damages share, the
        // earlier check's value is written last and wins.
        for (size_t j = damages.size(); j-- > k;)
        {
            damages[j].apply(bytes);
            cancelled = cancelled || damages[j].cancelled;
        }
        // The flag is raised only when the cancel row is among those applied, that is for k up to
        // its index.
        std::atomic<bool> cancel {cancelled};
        std::string error = "untouched";
        EXPECT_EQ(read(bytes, error, {}, nullptr, &cancel), nullptr);
        EXPECT_EQ(error, damages[k].message);
    }

    // A clean load leaves the error text untouched.
    std::string error = "untouched";
    EXPECT_NE(read(valid, error), nullptr);
    EXPECT_EQ(error, "untouched");
}

TEST(PianoReaderFailures, BoundariesOfTheHeader)
{
    // A file of zeros with the CBIN tag, the npno type when there is room, and a CNSP tag at the
    // given offset when it fits.
    auto bare = [](int64_t size, int64_t cnsp) {
        std::vector<uint8_t> f(size_t(size), 0);
        std::memcpy(f.data(), "CBIN", 4);
        if (size >= 12)
            std::memcpy(f.data() + 8, "npno", 4);
        if (cnsp >= 0 && cnsp + 4 <= size)
            std::memcpy(f.data() + cnsp, "CNSP", 4);
        return f;
    };
    NpnoLayout layout;
    const auto valid = sound2x2(layout);
    auto truncated = [&](int64_t size) { return std::vector<uint8_t>(valid.begin(), valid.begin() + size); };

    struct Case
    {
        const char* label;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"11 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 11), "No es un piano compatible (.npno)."},
        {"CNSP at 124 of 128 + 1842 bytes is found (then no strokes)", bare(128 + 1842, 124),
         "El directorio del piano está dañado."},
        {"CNSP at 125 is not found", bare(125 + 1842 + 4, 125), "El piano no tiene directorio de audio."},
        {"header one byte short", truncated(layout.base + 1841), "El piano no tiene directorio de audio."},
        {"directory one byte short", truncated(layout.directory + 4 * 118 - 1),
         "El directorio del piano está dañado."},
        {"last stroke one byte short", truncated(int64_t(valid.size()) - 1),
         "Un golpe del piano está fuera del archivo."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::string error;
        EXPECT_EQ(read(c.bytes, error), nullptr);
        EXPECT_EQ(error, c.message);
    }
}

TEST(PianoReaderFailures, WorkerMessagesNameTheStroke)
{
    NpnoLayout layout;
    const auto valid = sound2x2(layout);
    // Decoding errors carry "golpe N: " after the common prefix, and the message is the same on
    // one worker and on four.
    const int d = layout.blockWords;
    const auto frames = layout.strokeFrames[2];
    using Bytes = std::vector<uint8_t>;
    struct Case
    {
        const char* label;
        std::function<void(Bytes&)> apply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"order 1, width 0", [&](Bytes& f) { f[size_t(layout.strokeOffsets[2] + 1)] = 0x20; },
         "golpe 2: cabecera de bloque inválida"},
        {"order 5", [&](Bytes& f) { f[size_t(layout.strokeOffsets[2] + 2 * d + 1)] = 0xA0; },
         "golpe 2: cabecera de bloque inválida"},
        {"one frame more than the directory",
         [&](Bytes& f) { sv::test::putNpnoU32(f, layout.entry(2) + 6, frames - 1); },
         "golpe 2: más tramas que el directorio"},
        {"one frame fewer than the directory",
         [&](Bytes& f) { sv::test::putNpnoU32(f, layout.entry(2) + 6, frames + 1); },
         "golpe 2: " + std::to_string(frames) + " tramas, el directorio dice " + std::to_string(frames + 1)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Bytes bytes = valid;
        c.apply(bytes);
        for (const int workers : {1, 4})
        {
            std::string error;
            EXPECT_EQ(read(bytes, error, {}, nullptr, nullptr, workers), nullptr);
            EXPECT_EQ(error, "El piano está dañado: " + c.message);
        }
    }
}

TEST(PianoReaderFailures, FilesThatCannotBeOpened)
{
    const TempFile empty("empty.npno");
    // An empty file is created so that a zero-length file is among the paths tried.
    std::ofstream(empty.path).close();
    const TempFile folder("folder.npno");
    fs::create_directories(folder.path);
    // A FIFO with no writer would block an ordinary open for ever; a device is no file either.
    const TempFile pipe("pipe.npno");
    // The FIFO is made with no writer; the loader must refuse it without blocking.
    ASSERT_EQ(::mkfifo(pipe.path.c_str(), 0600), 0);
    std::string error;
    for (const auto& path : {std::string("/nonexistent/piano.npno"), empty.path.string(), folder.path.string(),
                             pipe.path.string(), std::string("/dev/zero")})
    {
        SCOPED_TRACE(path);
        error.clear();
        EXPECT_EQ(sv::loadPiano(path, error), nullptr);
        EXPECT_EQ(error, "No se pudo abrir el archivo.");
    }
    // A null pointer with zero length is refused with the same message as an unopenable path.
    EXPECT_EQ(sv::npno::readPiano(nullptr, 0, "x", error), nullptr);
    EXPECT_EQ(error, "No se pudo abrir el archivo.");
}

// ---------------------------------------------------------------------------------------------
// Header, directory and grouping

TEST(PianoReaderHeader, ReadsTheHeaderAndDirectoryFields)
{
    NpnoStroke a;
    a.samples = sine(500, 2, 1000, 20);
    a.levelByte = 7;
    a.noiseLevelByte = 3;
    a.history[0][0] = -1;
    a.history[0][3] = 32767;
    a.history[1][0] = -32768;
    a.history[1][2] = 12;
    a.loopStart = 10;
    a.loopLength = 100;
    // The raw scale puts 1.0 at 1 << 23, so 1 << 22 reads as 0.5 and 1 << 21 as 0.25.
    a.loopDecayRaw = 1u << 22;
    a.decayRaw[0] = 0;              // outside (0, 1]: 1.0
    a.decayRaw[1] = (1u << 23) + 1; // outside: 1.0
    a.decayRaw[2] = 1u << 21;
    a.releaseDb[0] = 200;
    a.releaseDb[1] = 12;
    NpnoStroke b = a;
    b.type = 2;
    b.loopLength = 3;          // too short to loop
    b.loopDecayRaw = 0;        // replaced by 1.0 in the audio
    NpnoStroke c = a;
    c.type = 1;
    c.loopStart = 2000;        // the loop would end past the frames
    NpnoStroke u = a;
    // Only the low two bits give the type, so 0xFF reads as 3.
    u.type = 3 | 0xFC;         // high bits ignored
    u.loopLength = 0;          // no loop: decay 1.0 whatever the field holds

    // Before revision 1124 the level bytes are multiplied by 5; from 1124 they are taken as
    // stored.
    for (const int revision : {1123, 1124})
    {
        SCOPED_TRACE(revision);
        NpnoPiano plan = oneZone({a, b, c, u}, 2);
        plan.revision = revision;
        plan.version = 1205;
        plan.category = 9;
        plan.undampedFromKey = 90;
        plan.releaseDb[5] = 33;
        // Blanks are collapsed and trimmed, and the first '#' splits name from variant.
        plan.nameText = "  Grand   Piano #  Bright   ";
        std::string error;
        auto sound = read(sv::test::writeNpno(plan), error);
        ASSERT_NE(sound, nullptr) << error;
        const auto& p = sound->piano;
        const int multiplier = revision < 1124 ? 5 : 1;

        EXPECT_EQ(p.name, "Grand Piano");
        EXPECT_EQ(p.variant, "Bright");
        EXPECT_EQ(sound->displayName(), "Grand Piano (Bright)");
        // Version 1205 is shown as major 12, minor 05.
        EXPECT_EQ(p.versionText, "12.05");
        EXPECT_EQ(p.version, 1205);
        EXPECT_EQ(p.category, 9);
        EXPECT_EQ(p.undampedFromKey, 90);
        EXPECT_EQ(p.releaseDb[5], 33);
        EXPECT_EQ(p.revision, revision);
        EXPECT_EQ(p.channels, 2);
        EXPECT_EQ(sound->channels, 2);
        EXPECT_EQ(p.blockWords, 1022);
        EXPECT_EQ(sound->path, "test.npno");

        const auto& s = p.strokes[0];
        EXPECT_EQ(s.level, 7 * multiplier);
        EXPECT_EQ(s.noiseLevelDiff, 3 * multiplier);
        EXPECT_EQ(s.history[0][0], -1);
        EXPECT_EQ(s.history[0][3], 32767);
        EXPECT_EQ(s.history[1][0], -32768);
        EXPECT_EQ(s.history[1][2], 12);
        EXPECT_TRUE(s.loop);
        EXPECT_DOUBLE_EQ(s.loopDecay, 0.5);
        EXPECT_DOUBLE_EQ(s.decay[0], 1.0);
        EXPECT_DOUBLE_EQ(s.decay[1], 1.0);
        EXPECT_DOUBLE_EQ(s.decay[2], 0.25);
        EXPECT_EQ(p.strokes[3].type, 3);
        EXPECT_FALSE(p.strokes[3].loop);
        EXPECT_DOUBLE_EQ(p.strokes[3].loopDecay, 1.0);

        const auto& main = sound->audio[0];
        EXPECT_TRUE(main.loop);
        EXPECT_EQ(main.loopStart, 10);
        // The loop end is start plus length: 10 + 100 = 110.
        EXPECT_EQ(main.loopEnd, 110);
        EXPECT_DOUBLE_EQ(main.loopDecay, 0.5);
        EXPECT_DOUBLE_EQ(main.decay[2], 0.25);
        EXPECT_EQ(main.releaseDb[0], 200);
        EXPECT_EQ(main.releaseDb[1], 12);
        EXPECT_EQ(main.level, 7 * multiplier);
        EXPECT_EQ(main.noiseLevelDiff, 3 * multiplier);

        EXPECT_FALSE(sound->audio[1].loop);
        // Stroke b keeps loopEnd 10 + 3 = 13 although a loop of 3 frames is not played.
        EXPECT_EQ(sound->audio[1].loopEnd, 13);
        EXPECT_DOUBLE_EQ(sound->audio[1].loopDecay, 1.0);
        EXPECT_FALSE(sound->audio[2].loop);
        EXPECT_EQ(sound->audio[2].loopStart, 2000);
        // Stroke c keeps 2000..2100 but does not loop, as the loop ends past its 500 frames.
        EXPECT_EQ(sound->audio[2].loopEnd, 2100);

        // Type 3 is neither main, pedal nor release, so it is not decoded; default options decode
        // pedal and release strokes, so both flags are set.
        EXPECT_TRUE(sound->audio[3].samples.empty());
        EXPECT_EQ(sound->audio[3].type, 3);
        EXPECT_TRUE(sound->hasPedalStrokes);
        EXPECT_TRUE(sound->hasReleaseStrokes);
    }
}

TEST(PianoReaderHeader, GroupsByCountsOrByLevels)
{
    // {level byte, type}. By the counts zone 1 starts at a level-30 stroke; by the levels the
    // level-0 release noise starts nothing and the level-0 pedal stroke starts zone 1.
    const std::vector<std::pair<int, int>> strokes = {{0, 0}, {60, 0}, {0, 2}, {30, 0}, {0, 1}, {20, 0}};
    struct Case
    {
        const char* label;
        uint16_t count30;
        uint16_t count80;
        std::vector<int> groups;
    };
    const std::vector<Case> cases = {
        {"counts add up to the strokes", 3, 3, {0, 0, 0, 1, 1, 1}},
        {"counts do not add up", 3, 4, {0, 0, 0, 0, 1, 1}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        NpnoPiano plan;
        // The zone counts either match the six strokes (3 + 3) or not (3 + 4), which selects
        // grouping by counts or by levels.
        sv::test::mapNpnoZone(plan, 30, 0, 60, c.count30);
        sv::test::mapNpnoZone(plan, 80, 61, 90, c.count80);
        for (const auto& [level, type] : strokes)
        {
            NpnoStroke s;
            s.samples = sine(300, 1, 1000, 25);
            s.levelByte = level;
            s.type = type;
            plan.strokes.push_back(s);
        }
        std::string error;
        auto sound = read(sv::test::writeNpno(plan), error);
        ASSERT_NE(sound, nullptr) << error;
        for (size_t i = 0; i < strokes.size(); ++i)
        {
            EXPECT_EQ(sound->piano.strokes[i].group, c.groups[i]) << "stroke " << i;
            EXPECT_EQ(sound->audio[i].group, c.groups[i]) << "stroke " << i;
        }
    }
}

TEST(PianoReaderHeader, ZonesFromTheKeyMap)
{
    // Builds a plan through the given mapping and adds one short stroke per group with a positive
    // count, at least one, so the stroke total matches the counts; returns the zones or none on
    // failure.
    auto zonesOf = [](const std::function<void(NpnoPiano&)>& map, std::string& error) {
        NpnoPiano plan;
        map(plan);
        int groups = 0;
        for (const auto count : plan.groupCounts)
            groups += count > 0 ? 1 : 0;
        for (int g = 0; g < std::max(groups, 1); ++g)
        {
            NpnoStroke s;
            s.samples = sine(100, 1, 1000, 25);
            plan.strokes.push_back(s);
        }
        auto sound = read(sv::test::writeNpno(plan), error);
        return sound ? sound->piano.zones : std::vector<sv::npno::Zone> {};
    };
    std::string error;

    // One zone value: the counts must be positive at that value and nowhere else.
    auto zones = zonesOf([](NpnoPiano& s) { sv::test::mapNpnoZone(s, 40, 30, 50, 1); }, error);
    ASSERT_EQ(zones.size(), 1u) << error;
    EXPECT_EQ(zones[0].root, 40);
    EXPECT_EQ(zones[0].lowKey, 30);
    EXPECT_EQ(zones[0].highKey, 50);
    zones = zonesOf(
        [](NpnoPiano& s) {
            sv::test::mapNpnoZone(s, 40, 30, 50, 1);
            // A positive count at value 41, which no key maps to, makes the key map disagree with
            // the counts.
            s.groupCounts[41] = 1;
        },
        error);
    EXPECT_TRUE(zones.empty());
    EXPECT_EQ(error, "El mapa de teclas no corresponde con las grabaciones.");

    // Sorted by lowest key, not by value; keys of another value inside a zone leave it whole;
    // bytes 0 and 128..255 map nothing.
    zones = zonesOf(
        [](NpnoPiano& s) {
            sv::test::mapNpnoZone(s, 70, 10, 20, 1);
            sv::test::mapNpnoZone(s, 20, 30, 40, 1);
            sv::test::mapNpnoZone(s, 50, 0, 9, 1);
            // Key 15 inside zone 70's range 10..20 moves zone 20's lowest key to 15 and leaves
            // zone 70 spanning 10..20.
            s.keyMap[15] = 20;
            s.keyMap[60] = 128;
            s.keyMap[61] = 255;
        },
        error);
    ASSERT_EQ(zones.size(), 3u) << error;
    EXPECT_EQ(zones[0].root, 50);
    EXPECT_EQ(zones[1].root, 70);
    EXPECT_EQ(zones[1].lowKey, 10);
    EXPECT_EQ(zones[1].highKey, 20);
    EXPECT_EQ(zones[2].root, 20);
    EXPECT_EQ(zones[2].lowKey, 15);
    EXPECT_EQ(zones[2].highKey, 40);
}

TEST(PianoReaderHeader, NameTextAndIdentity)
{
    struct Case
    {
        const char* label;
        std::vector<uint8_t> area; // written from base + 22
        std::string name;
        std::string variant;
    };
    using namespace std::string_literals;
    // Turns a string, embedded zero bytes included, into the bytes written at base + 22.
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    const std::vector<Case> cases = {
        {"blanks around name and variant", bytes("\x01\x02\x05   Royal   Grand  #  Deep   Bright  "s), "Royal Grand",
         "Deep Bright"},
        {"a short run is skipped", bytes("ab\x05" "cd\x00Long Name\x00Other"s), "Long Name", ""},
        {"only the first '#' splits", bytes("\x00\x00\x05Name#A#B"s), "Name", "A#B"},
        {"runs shorter than three give nothing", bytes("\x00\x00\x05" "ab\x00" "cd"s), "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        NpnoStroke s;
        s.samples = sine(100, 1, 1000, 25);
        NpnoPiano plan = oneZone({s});
        plan.nameText.clear();
        auto file = sv::test::writeNpno(plan);
        std::copy(c.area.begin(), c.area.end(), file.begin() + plan.base + 22);

        std::string error;
        auto sound = read(file, error);
        ASSERT_NE(sound, nullptr) << error;
        EXPECT_EQ(sound->piano.name, c.name);
        EXPECT_EQ(sound->piano.variant, c.variant);

        // Identity is read from the first 256 bytes only, so the name area must lie inside them.
        const auto identity = sv::npno::readIdentity(file.data(), 256);
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(identity->name, c.name);
        EXPECT_EQ(identity->variant, c.variant);
        EXPECT_EQ(identity->versionText, "12.05");
        // Byte base + 24 is the third byte of the written area, so the category is whatever that
        // area put there.
        EXPECT_EQ(identity->category, file[size_t(plan.base + 24)]);
    }
    // Runs of spaces and tabs collapse to single spaces, and those at either end are dropped.
    EXPECT_EQ(sv::npno::trim("\t a \t\t b  c \t"), "a b c");
    EXPECT_EQ(sv::npno::trim(""), "");

    // Identity needs the tags, a base, and the name area inside the bytes given.
    NpnoPiano plan = oneZone({NpnoStroke {}});
    plan.version = 907;
    const auto file = sv::test::writeNpno(plan);
    // base + 125 bytes reach the end of the name area; base + 124 do not.
    const auto full = sv::npno::readIdentity(file.data(), size_t(plan.base + 125));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->versionText, "9.07");
    EXPECT_EQ(full->name, "Test Piano");
    EXPECT_FALSE(sv::npno::readIdentity(file.data(), size_t(plan.base + 124)).has_value());
    // 21 bytes cannot hold the tags.
    EXPECT_FALSE(sv::npno::readIdentity(file.data(), 21).has_value());
    auto wrongType = file;
    // Byte 11 is the last letter of the "npno" type tag.
    wrongType[11] = 'x';
    EXPECT_FALSE(sv::npno::readIdentity(wrongType.data(), 256).has_value());
}

// ---------------------------------------------------------------------------------------------
// Options, progress, cancel, threads

TEST(PianoReaderLoad, OptionsChooseTheStrokeTypesAndProgressCountsThemAll)
{
    sv::test::PianoShape shape;
    // Three zones of two layers plus a pedal and a release stroke each give 12 strokes, four per
    // group.
    shape.zones = 3;
    shape.layers = 2;
    shape.frames = 400;
    shape.pedalStrokes = true;
    shape.releaseStrokes = true;
    const auto bytes = sv::test::writeNpno(sv::test::makeNpnoPiano(shape));

    for (const bool pedal : {false, true})
        for (const bool release : {false, true})
        {
            SCOPED_TRACE(std::to_string(pedal) + std::to_string(release));
            std::atomic<float> progress {0.0f};
            std::string error;
            auto sound = read(bytes, error, {pedal, release}, &progress);
            ASSERT_NE(sound, nullptr) << error;
            // Progress ends at exactly 1 even when pedal or release strokes are skipped.
            EXPECT_EQ(progress.load(), 1.0f);
            EXPECT_EQ(sound->hasPedalStrokes, pedal);
            EXPECT_EQ(sound->hasReleaseStrokes, release);
            EXPECT_EQ(sound->options.decodePedalStrokes, pedal);
            EXPECT_EQ(sound->options.decodeReleaseStrokes, release);
            ASSERT_EQ(sound->audio.size(), 12u);
            for (size_t i = 0; i < sound->audio.size(); ++i)
            {
                const auto& a = sound->audio[i];
                const auto& s = sound->piano.strokes[i];
                EXPECT_EQ(a.group, int(i / 4));
                EXPECT_EQ(a.type, s.type);
                EXPECT_EQ(a.level, s.level);
                const bool decoded = s.type == 0 || (s.type == 1 && pedal) || (s.type == 2 && release);
                EXPECT_EQ(a.samples.empty(), !decoded) << "stroke " << i;
                // Skipped strokes report zero frames as well as no samples.
                EXPECT_EQ(a.frames, decoded ? int(s.frames) : 0);
            }
        }
}

TEST(PianoReaderLoad, SameAudioOnAnyNumberOfWorkers)
{
    sv::test::PianoShape shape;
    shape.zones = 8;
    shape.layers = 3;
    shape.frames = 3000;
    shape.channels = 2;
    shape.releaseStrokes = true;
    const auto bytes = sv::test::writeNpno(sv::test::makeNpnoPiano(shape));
    std::string error;
    // One worker gives the reference audio each worker count must reproduce.
    auto one = read(bytes, error, {}, nullptr, nullptr, 1);
    ASSERT_NE(one, nullptr) << error;
    for (const int workers : {2, 8, 0})
    {
        SCOPED_TRACE(workers);
        // Progress only rises, whatever order the workers finish in, and ends at exactly 1.
        std::atomic<float> progress {0.0f};
        std::atomic<bool> done {false};
        bool fell = false;
        // Polls progress in a busy loop until the load returns and records any fall below the last
        // value seen.
        std::thread watcher([&] {
            float last = 0.0f;
            while (!done.load())
            {
                const float now = progress.load();
                fell = fell || now < last;
                last = now;
            }
        });
        auto many = read(bytes, error, {}, &progress, nullptr, workers);
        // Set only after the load returns, so the watcher sees every value up to the final one.
        done = true;
        watcher.join();
        EXPECT_FALSE(fell);
        ASSERT_NE(many, nullptr) << error;
        EXPECT_EQ(progress.load(), 1.0f);
        for (size_t i = 0; i < one->audio.size(); ++i)
            ASSERT_EQ(many->audio[i].samples, one->audio[i].samples) << "stroke " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// What a load may cost

/** A recorded note: a tone and two partials decaying by 60 dB over the stroke, on a noise floor
    of a few steps, as a microphone and its preamplifier give. */
std::vector<int32_t> recordedNote(int frames, int channels, double amplitude, double period, uint32_t& noise)
{
    std::vector<int32_t> v;
    v.reserve(size_t(frames) * size_t(channels));
    for (int f = 0; f < frames; ++f)
    {
        // exp(-6.9) is about 0.001, the 60 dB fall the comment above describes.
        const double envelope = amplitude * std::exp(-6.9 * f / frames);
        for (int ch = 0; ch < channels; ++ch)
        {
            // The top three bits of a linear congruential state give 0..7, minus 4 a noise of
            // -4..3.
            noise = noise * 1664525u + 1013904223u;
            const double x = 2.0 * M_PI * f / period + ch;
            const double tone = std::sin(x) + 0.4 * std::sin(2.0 * x) + 0.2 * std::sin(3.0 * x);
            v.push_back(int32_t(std::lround(envelope * tone)) + int32_t(noise >> 29) - 4);
        }
    }
    return v;
}

TEST(PianoReaderBounds, RecordedPianosDecodeWellWithinTheBound)
{
    // Mono and stereo pianos of soft and loud layers, pedal strokes and release noises. A real
    // library decodes to two to four times its file; the bound leaves at least twice that.
    for (const int channels : {1, 2})
    {
        SCOPED_TRACE(channels == 1 ? "mono" : "stereo");
        NpnoPiano plan;
        plan.channels = channels;
        uint32_t noise = 7;
        const int zones = 4;
        for (int z = 0; z < zones; ++z)
        {
            // Zones of 22 keys starting at 21, 43, 65 and 87, each counting its six strokes: four
            // layers, a pedal stroke and a release noise.
            const int low = 21 + 22 * z;
            sv::test::mapNpnoZone(plan, low + 10, low, low + 21, 6);
            // One octave per zone: zone 0's period is 44100 / 55, about 802 frames.
            const double period = 44100.0 / (55.0 * std::pow(2.0, z));
            for (int layer = 0; layer < 4; ++layer)
            {
                NpnoStroke s;
                s.levelByte = 60 * layer;
                // Amplitudes 24000, 6000, 1500 and 375, each layer 12 dB below the last.
                s.samples = recordedNote(88200, channels, 24000.0 / (1 << (2 * layer)), period, noise);
                plan.strokes.push_back(std::move(s));
            }
            NpnoStroke pedal;
            pedal.type = 1;
            pedal.samples = recordedNote(88200, channels, 6000.0, period, noise);
            plan.strokes.push_back(std::move(pedal));
            NpnoStroke release;
            release.type = 2;
            release.samples = recordedNote(22050, channels, 800.0, 7.3, noise);
            plan.strokes.push_back(std::move(release));
        }
        NpnoLayout layout;
        const auto bytes = sv::test::writeNpno(plan, &layout);
        int64_t decoded = 0;
        for (const auto frames : layout.strokeFrames)
            decoded += int64_t(frames) * channels * 2;
        const double ratio = double(decoded) / double(bytes.size());
        RecordProperty(channels == 1 ? "monoRatio" : "stereoRatio", std::to_string(ratio));
        // The ratio must stay below half the reader's bound.
        EXPECT_LT(ratio, double(sv::npno::kMaxDecodedBytesPerFileByte) / 2.0);

        std::string error;
        EXPECT_NE(read(bytes, error), nullptr) << error;
    }
}

TEST(PianoReaderBounds, StrokesClaimingFarMoreSamplesThanTheFileHoldsAreRefused)
{
    // A main stroke and a release noise of four million silent frames in 1-bit blocks, the
    // densest the format has: sixteen bytes of samples per byte of blocks.
    NpnoStroke main;
    main.samples = sine(4000, 1, 20000.0, 100.0);
    NpnoStroke silent;
    silent.type = 2;
    silent.width = 1;
    silent.order = 0;
    silent.samples.assign(4'000'000, 0);
    const auto bytes = sv::test::writeNpno(oneZone({main, silent}));
    // Four million frames of 16 bits exceed the bound times the file size, so the directory check
    // refuses the file.
    ASSERT_GT(int64_t(4'000'000 * 2), sv::npno::kMaxDecodedBytesPerFileByte * int64_t(bytes.size()));

    std::string error;
    EXPECT_EQ(read(bytes, error), nullptr);
    EXPECT_EQ(error, "El directorio del piano está dañado.");

    // Without the release noises the rest is within the bound.
    sv::LoadOptions noReleases;
    noReleases.decodeReleaseStrokes = false;
    error.clear();
    // With release noises not decoded, their frames no longer count toward the bound.
    const auto sound = read(bytes, error, noReleases);
    ASSERT_NE(sound, nullptr) << error;
    EXPECT_TRUE(sound->audio[1].samples.empty());
}

TEST(PianoReaderLoad, CancelBeforeAndDuringDecoding)
{
    sv::test::PianoShape shape;
    shape.zones = 4;
    shape.frames = 200;
    const auto bytes = sv::test::writeNpno(sv::test::makeNpnoPiano(shape));
    std::atomic<bool> cancel {true};
    std::atomic<float> progress {0.0f};
    std::string error;
    // A cancel raised before the load ends it before any stroke, so progress stays 0.
    EXPECT_EQ(read(bytes, error, {}, &progress, &cancel), nullptr);
    EXPECT_EQ(error, "Cancelado.");
    EXPECT_EQ(progress.load(), 0.0f);

    // One worker: stroke 0 is short, stroke 1 long and one frame short of its directory, so a
    // load that went on would fail at its end.
    NpnoStroke small;
    small.samples = sine(100, 1, 1000, 20);
    NpnoStroke big;
    big.samples = sine(1'000'000, 1, 20000, 101);
    NpnoLayout layout;
    auto failing = sv::test::writeNpno(oneZone({small, big, small}), &layout);
    // Stroke 1's directory now claims one frame more than its blocks give.
    sv::test::putNpnoU32(failing, layout.entry(1) + 6, layout.strokeFrames[1] + 1);
    EXPECT_EQ(read(failing, error, {}, nullptr, nullptr, 1), nullptr);
    EXPECT_NE(error.find("golpe 1: "), std::string::npos) << error;

    // The cancel is raised where stroke 0 is reported, a point of the load that no thread
    // scheduling moves: the worker sees it before stroke 1, which is never decoded, and the
    // load ends as cancelled, not failed.
    cancel = false;
    progress = 0.0f;
    int reports = 0;
    // The first report comes after stroke 0, so the worker sees the cancel before it reads stroke
    // 1.
    const sv::ProgressCallback cancelAtFirstReport = [&](float) {
        ++reports;
        cancel = true;
    };
    EXPECT_EQ(sv::npno::readPiano(failing.data(), failing.size(), "test.npno", error, &progress, &cancel, {}, 1,
                                  cancelAtFirstReport),
              nullptr);
    EXPECT_EQ(error, "Cancelado.");
    EXPECT_EQ(reports, 1);
    // One of three strokes done gives progress 1/3.
    EXPECT_FLOAT_EQ(progress.load(), 1.0f / 3.0f);

    // A callback alone, without a progress value, hears every rise up to the whole piano.
    std::vector<float> heard;
    // With a callback and no progress value the load still reports every step.
    ASSERT_NE(sv::npno::readPiano(bytes.data(), bytes.size(), "test.npno", error, nullptr, nullptr, {}, 1,
                                  [&](float fraction) { heard.push_back(fraction); }),
              nullptr);
    ASSERT_FALSE(heard.empty());
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_FLOAT_EQ(heard.back(), 1.0f);
}

TEST(PianoReaderLoad, StrokeSamplesBehaveLikeAVector)
{
    // Built from a vector: copies are deep, a move hands the vector over whole.
    sv::StrokeSamples made(std::vector<int16_t> {1, 2, 3});
    const int16_t* storage = made.data();
    sv::StrokeSamples copy = made;
    copy[0] = 9;
    EXPECT_EQ(made, (std::vector<int16_t> {1, 2, 3}));
    copy.resize(5);
    EXPECT_EQ(copy, (std::vector<int16_t> {9, 2, 3, 0, 0}));
    copy.resize(1);
    EXPECT_EQ(std::vector<int16_t>(copy), std::vector<int16_t> {9});
    std::vector<int16_t> out = std::move(made);
    // The move hands over the same storage, so the data pointer is unchanged.
    EXPECT_EQ(out.data(), storage);
    EXPECT_TRUE(made.empty());

    // Loaded: strokes share the load's block; taking one out copies it and leaves it empty, the
    // others stay valid after the sound is gone.
    sv::test::PianoShape shape;
    shape.zones = 2;
    shape.frames = 300;
    const auto bytes = sv::test::writeNpno(sv::test::makeNpnoPiano(shape));
    std::string error;
    auto sound = read(bytes, error);
    ASSERT_NE(sound, nullptr) << error;
    // Copying out of a loaded stroke gives an ordinary vector of the same samples.
    const std::vector<int16_t> first = sound->audio[0].samples;
    sv::StrokeSamples kept = sound->audio[1].samples;
    std::vector<int16_t> taken = std::move(sound->audio[0].samples);
    EXPECT_TRUE(sound->audio[0].samples.empty());
    EXPECT_EQ(taken, first);
    sv::StrokeSamples moved = std::move(sound->audio[1].samples);
    // Strokes moved out before the sound is released stay readable after it.
    sound.reset();
    EXPECT_EQ(moved, kept);
    EXPECT_GE(moved.size(), 300u);
}

TEST(PianoReaderLoad, LoadsFromAFileWithAUtf8Path)
{
    // The file name has non-ASCII letters, so the loader must open a UTF-8 path.
    const TempFile file("piano ñandú.npno");
    sv::test::PianoShape shape;
    shape.zones = 2;
    shape.nameText = "Upright # Soft";
    ASSERT_TRUE(sv::test::writeNpnoFile(file.path, sv::test::makeNpnoPiano(shape)));
    std::string error = "untouched";
    auto sound = sv::loadPiano(file.path.string(), error);
    ASSERT_NE(sound, nullptr) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(sound->path, file.path.string());
    EXPECT_EQ(sound->displayName(), "Upright (Soft)");
    EXPECT_EQ(sound->piano.zones.size(), 2u);
}
// ---------------------------------------------------------------------------------------------
// Files that change or fail while they are read

/** A piano of three strokes whose middle one spans many of the reader's pieces (a few
    megabytes of blocks) between two short ones. */
std::vector<uint8_t> longMiddleStroke(NpnoLayout& layout)
{
    NpnoStroke small;
    small.samples = sine(100, 1, 1000, 20);
    NpnoStroke big;
    // Three million frames in the middle stroke make it span many read pieces.
    big.samples = sine(3'000'000, 1, 20000, 101);
    return sv::test::writeNpno(oneZone({small, big, small}), &layout);
}

TEST(PianoReaderChangingFiles, AFileCutWhileItLoadsEndsWithTheReadersMessage)
{
    NpnoLayout layout;
    const auto bytes = longMiddleStroke(layout);
    const int64_t middle = layout.strokeOffsets[1];
    const int64_t last = layout.strokeOffsets[2];
    // 2 << 20 is 2 MiB of blocks between the long stroke and the last one.
    ASSERT_GT(last - middle, 2 << 20) << "the long stroke spans many pieces";

    // One worker decodes the strokes in order; the progress report after stroke 0 cuts the file
    // (a new version copied over it, a drive gone), at a point of the load that no scheduling
    // moves. A mapped file would end the process with SIGBUS here.
    const struct
    {
        const char* label;
        int64_t size;
    } cuts[] = {
        {"to nothing", 0},
        {"inside the header", 100},
        {"at the long stroke", middle},
        {"inside the long stroke", middle + (last - middle) / 2},
        {"inside the last stroke", last + 10},
    };
    for (const auto& cut : cuts)
    {
        SCOPED_TRACE(cut.label);
        const TempFile file("cut.npno");
        {
            std::ofstream out(file.path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        int reports = 0;
        const sv::ProgressCallback cutAtFirstReport = [&](float) {
            // Only the first report, after stroke 0, cuts the file; the header and directory have
            // already been read.
            if (reports++ == 0)
                fs::resize_file(file.path, uint64_t(cut.size));
        };
        std::string error;
        EXPECT_EQ(sv::loadPiano(file.path.string(), error, nullptr, nullptr, {}, 1, cutAtFirstReport), nullptr);
        // Every cut ends with the same message, even to nothing, as the header was read before the
        // cut.
        EXPECT_EQ(error, "Un golpe del piano está fuera del archivo.");
        // A cut inside the last stroke leaves stroke 1 whole, so it reports a second time before
        // stroke 2 fails.
        EXPECT_EQ(reports, cut.size > last ? 2 : 1);
    }
}

/** The piano's bytes as a source that cannot give any byte from `from` on: it ends there, or
    fails as a disk with a read error does. Counts the reads and can raise a cancel at one. */
class FailingSource final : public sv::npno::ByteSource
{
public:
    // Holds a reference to the bytes, which must outlive the source.
    FailingSource(const std::vector<uint8_t>& bytes, int64_t from, Failure how)
        : bytes(bytes), from(from), how(how)
    {
    }

    int64_t length() const noexcept override { return int64_t(bytes.size()); }

    const uint8_t* view(int64_t offset, std::size_t count, std::vector<uint8_t>& buffer,
                        Failure& failure) const override
    {
        reads.fetch_add(1);
        // Every read at cancelFrom or past it raises the flag, so the first such read is the one
        // that counts.
        if (cancelAt != nullptr && offset >= cancelFrom)
            cancelAt->store(true);
        // A request reaching past the failure point fails whole, even if part of it lies before.
        if (offset + int64_t(count) > from)
        {
            failure = how;
            return nullptr;
        }
        // Copied, as a file is, so that nothing reads past what was asked for.
        buffer.assign(bytes.begin() + offset, bytes.begin() + offset + int64_t(count));
        return buffer.data();
    }

    const std::vector<uint8_t>& bytes;
    int64_t from;
    Failure how;
    // Mutable and atomic because view is const and may be called from several workers at once.
    mutable std::atomic<int> reads {0};
    std::atomic<bool>* cancelAt = nullptr; ///< set by the first read at cancelFrom or later
    int64_t cancelFrom = 0;
};

TEST(PianoReaderChangingFiles, BytesTheFileCannotGiveEndTheLoadWithTheMessageOfWhereTheyWere)
{
    NpnoLayout layout;
    const auto bytes = longMiddleStroke(layout);
    const int64_t middle = layout.strokeOffsets[1];
    const int64_t whole = int64_t(bytes.size());
    using Failure = sv::npno::ByteSource::Failure;
    const char* const readError = "No se pudo leer el archivo: el disco dio un error.";
    const struct
    {
        const char* label;
        int64_t from;
        Failure how;
        const char* message;
    } cases[] = {
        {"ends inside the header", 100, Failure::shortened, "El piano no tiene directorio de audio."},
        {"ends inside the directory", layout.entry(2) + 5, Failure::shortened, "El directorio del piano está dañado."},
        {"ends inside the long stroke", middle + 300'000, Failure::shortened, "Un golpe del piano está fuera del archivo."},
        {"ends inside the last stroke", whole - 1, Failure::shortened, "Un golpe del piano está fuera del archivo."},
        {"read error in the header", 0, Failure::unreadable, readError},
        {"read error in the directory", layout.directory, Failure::unreadable, readError},
        {"read error inside the long stroke", middle + 300'000, Failure::unreadable, readError},
    };
    for (const auto& c : cases)
        for (const int workers : {1, 3})
        {
            SCOPED_TRACE(std::string(c.label) + ", workers " + std::to_string(workers));
            const FailingSource source(bytes, c.from, c.how);
            std::string error;
            EXPECT_EQ(sv::npno::readPiano(source, "test.npno", error, nullptr, nullptr, {}, workers), nullptr);
            EXPECT_EQ(error, c.message);
        }

    // The same source giving every byte reads the piano as memory does.
    const FailingSource whole_(bytes, whole, Failure::shortened);
    std::string error;
    auto fromSource = sv::npno::readPiano(whole_, "test.npno", error, nullptr, nullptr, {}, 2);
    ASSERT_NE(fromSource, nullptr) << error;
    auto fromMemory = read(bytes, error);
    ASSERT_NE(fromMemory, nullptr) << error;
    for (size_t i = 0; i < fromMemory->audio.size(); ++i)
        EXPECT_EQ(fromSource->audio[i].samples, fromMemory->audio[i].samples) << "stroke " << i;
    // More than ten reads show the long stroke was read piece by piece.
    EXPECT_GT(whole_.reads.load(), 10) << "the long stroke is read in pieces";
}

TEST(PianoReaderChangingFiles, ACancelEndsALongStrokeBetweenItsPieces)
{
    NpnoLayout layout;
    const auto bytes = longMiddleStroke(layout);
    const int64_t middle = layout.strokeOffsets[1];
    const int64_t last = layout.strokeOffsets[2];
    const FailingSource all(bytes, int64_t(bytes.size()), sv::npno::ByteSource::Failure::shortened);
    std::string error;
    ASSERT_NE(sv::npno::readPiano(all, "test.npno", error, nullptr, nullptr, {}, 1), nullptr) << error;
    // The read count of a full load, to compare with the cancelled one.
    const int wholeLoad = all.reads.load();

    // The cancel comes with the long stroke's second piece: the worker stops within the next
    // few hundred blocks, long before the stroke's end, and the load says only that it was
    // cancelled (the stroke's directory frames are wrong too, which a full decode would report).
    auto damaged = bytes;
    // A full decode of stroke 1 would fail at its end, so a "Cancelado." result shows the decode
    // stopped early.
    sv::test::putNpnoU32(damaged, layout.entry(1) + 6, layout.strokeFrames[1] + 1);
    std::atomic<bool> cancel {false};
    FailingSource source(damaged, int64_t(damaged.size()), sv::npno::ByteSource::Failure::shortened);
    source.cancelAt = &cancel;
    // The stroke's first piece starts at its offset, so the first read past it is the second
    // piece.
    source.cancelFrom = middle + 1;
    EXPECT_EQ(sv::npno::readPiano(source, "test.npno", error, nullptr, &cancel, {}, 1), nullptr);
    EXPECT_EQ(error, "Cancelado.");
    const int64_t blockBytes = 2 * int64_t(layout.blockWords);
    // The bound assumes a cancel check every 256 blocks and pieces of 128 KiB; with 1022-byte
    // blocks 256 x 1022 / 131072 rounds down to 1, so 3 pieces.
    const int64_t piecesUntilACheck = 256 * blockBytes / (128 << 10) + 2;
    EXPECT_LT(source.reads.load(), wholeLoad / 2) << "the stroke's later pieces are never read";
    EXPECT_LE(source.reads.load(), 4 + piecesUntilACheck);
    // Over 1024 blocks means at least four cancel checks fall inside the stroke.
    EXPECT_GT((last - middle) / blockBytes, 4 * 256) << "the long stroke has many cancel points";
}

TEST(PianoReaderChangingFiles, BlocksLargerThanAPieceReadFromAFileAsFromMemory)
{
    // Blocks of 140 KB are read one at a time; blocks of 2 KB many to a piece.
    for (const int blockWords : {70'000, 1022})
    {
        SCOPED_TRACE(blockWords);
        NpnoStroke a;
        a.samples = sine(300'000, 2, 12000, 77);
        NpnoStroke b;
        b.samples = sine(150'000, 2, 9000, 50);
        const auto bytes = sv::test::writeNpno(oneZone({a, b}, 2, blockWords));
        const TempFile file("big-blocks.npno");
        {
            std::ofstream out(file.path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        std::string error;
        auto fromFile = sv::loadPiano(file.path.string(), error, nullptr, nullptr, {}, 2);
        ASSERT_NE(fromFile, nullptr) << error;
        auto fromMemory = read(bytes, error);
        ASSERT_NE(fromMemory, nullptr) << error;
        // The file keeps its block size, so both sizes are tested against memory.
        ASSERT_EQ(fromFile->piano.blockWords, blockWords);
        for (size_t i = 0; i < fromMemory->audio.size(); ++i)
            EXPECT_EQ(fromFile->audio[i].samples, fromMemory->audio[i].samples) << "stroke " << i;
    }
}
} // namespace
