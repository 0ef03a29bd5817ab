/*
 * Checks the YSFC library reader by building libraries in memory with YsfcWriter, sometimes
 * patching bytes at offsets that YsfcLayout reports, and reading them back through readLibrary
 * from a string stream or a file. The helpers make a minimal FM part, a sample part from AWM
 * elements, a performance, a keybank and a PCM ramp, and smallLibrary combines them into a
 * baseline that most tests edit. The tests cover header and version errors, broken performance
 * blocks, round trips of every part field, values that are capped, malformed performances being
 * dropped, and keybank records with their sample data. They also cover missing-element counts,
 * absent waveform blocks, name parsing and a memory budget. One test passes a truncated file to
 * awm::loadSamples to show that a keybank whose samples run past the end stays silent.
 */
#include "formats/ysfc/YamahaLibrary.h"
#include "formats/ysfc/AwmSamples.h"
#include "formats/io/FileUtils.h"
#include "tests/fixtures/YsfcWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <filesystem>
#include <sstream>

namespace
{
using namespace sv::ysfc;
using sv::test::YsfcPart;
using sv::test::YsfcPerformance;
using sv::test::YsfcWave;
using sv::test::YsfcWriter;
using sv::test::getBe32;
using Bytes = std::vector<uint8_t>;

// Reads from memory under the fixed path "mem.X8L", which HeaderAndVersion expects to find again
// in Library::path after a successful read.
std::optional<Library> readBytes(const Bytes& bytes, std::string& error)
{
    // Binary mode and a copy of the whole buffer let the reader seek anywhere, just as it would in
    // a file.
    std::istringstream in(std::string(bytes.begin(), bytes.end()), std::ios::binary);
    return readLibrary(in, "mem.X8L", error);
}

std::optional<Library> read(const YsfcWriter& w, std::string& error) { return readBytes(w.bytes(), error); }

// Only the name and operator 0's output level differ from a default FmPart, so the part is easy to
// tell apart from an empty one.
FmPart fmPart(const std::string& name)
{
    FmPart p;
    p.name = name;
    p.ops[0].outputLevel = 99;
    return p;
}

// Elements default to switched on and wave bank 1; MissingElementCounts shows that bank 0 or wave
// 0 counts as a missing element instead.
AwmElement element(int wave, int bank = 1)
{
    AwmElement e;
    e.on = true;
    e.waveBank = bank;
    e.wave = wave;
    return e;
}

AwmPart samplePart(std::vector<AwmElement> elements)
{
    AwmPart p;
    p.name = "Samples";
    p.elements = std::move(elements);
    return p;
}

YsfcPerformance performance(const std::string& name, std::vector<YsfcPart> parts = {})
{
    YsfcPerformance p;
    p.name = name;
    p.parts = std::move(parts);
    return p;
}

// Format 0 and format 5 keybanks are playable, while MissingElementCounts shows that a format 2
// keybank makes its element count as missing.
Keybank bank(int format = 0)
{
    Keybank k;
    k.format = format;
    k.rootKey = 60;
    k.sampleRate = 44100;
    return k;
}

// Values step by 7 from start and are truncated to int16, so neighbouring samples differ; for
// example ramp(50, -300) runs -300, -293, ... up to 43, which also tests negative samples.
std::vector<int16_t> ramp(int n, int start = 0)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = int16_t(start + i * 7);
    return v;
}

/** A library with one FM performance and two playable waveforms of two keybanks each. */
YsfcWriter smallLibrary()
{
    // Waveforms are numbered from 1 in elements, so element(1) names "Piano A" (format 0 with 100
    // samples and format 5 with 50) and element(2) names "Strings" (two format 0 keybanks with 30
    // and 10 samples).
    YsfcWriter w;
    w.performances.push_back(performance("Init", { YsfcPart::fmPart(fmPart("FM 1")) }));
    YsfcWave a;
    a.name = "Piano A";
    a.add(bank(), ramp(100)).add(bank(5), ramp(50, -300));
    YsfcWave b;
    b.name = "Strings";
    b.add(bank(), ramp(30, 1000)).add(bank(), ramp(10, -1000));
    w.waves = { a, b };
    return w;
}

// Collects performance names in order, which lets a test compare which performances survived and
// in what sequence.
std::vector<std::string> names(const Library& lib)
{
    std::vector<std::string> out;
    for (const auto& p : lib.performances)
        out.push_back(p.name);
    return out;
}
} // namespace

TEST(YamahaLibrary, HeaderAndVersion)
{
    // Each row is either a successful read with its expected version string or a failure with its
    // exact error text.
    struct Case
    {
        const char* label;
        Bytes bytes;
        const char* error; // nullptr: reads
        const char* version;
    };
    // Builds the full baseline library with only the version string changed, so a failure can come
    // only from the version.
    auto withVersion = [](const std::string& v) {
        YsfcWriter w = smallLibrary();
        w.version = v;
        return w.bytes();
    };
    // A header cut to 79 bytes is rejected as the wrong format, while 80 bytes passes the header
    // checks and then fails only because there are no performances.
    Bytes short79 = sv::test::ysfcHeader("5.0");
    short79.resize(79);
    Bytes just80 = sv::test::ysfcHeader("5.0");
    just80.resize(80);
    Bytes badMagic = withVersion("5.0");
    // Byte 10 falls inside the signature, so changing it must give the same error as a file that
    // is too short.
    badMagic[10] = 'D';
    // Versions "4.0.1", "5.00" and a 16-character string are accepted, and trailing blanks are
    // trimmed. "3.0", a lone "4" and an empty string are rejected, and the message shows the
    // trimmed text, so "3.0  " is reported as "3.0".
    const Case cases[] = {
        { "79 bytes", short79, "No es una librería FM compatible (.X7L, .X8L).", "" },
        { "80 bytes, no performances", just80, "La librería no tiene performances.", "" },
        { "signature", badMagic, "No es una librería FM compatible (.X7L, .X8L).", "" },
        { "empty", {}, "No es una librería FM compatible (.X7L, .X8L).", "" },
        { "4.0.1", withVersion("4.0.1"), nullptr, "4.0.1" },
        { "5.00", withVersion("5.00"), nullptr, "5.00" },
        { "16 characters", withVersion("5.0123456789ABCD"), nullptr, "5.0123456789ABCD" },
        { "trailing blanks", withVersion("4.0   "), nullptr, "4.0" },
        { "3.0", withVersion("3.0  "), "Versión YSFC 3.0 no soportada.", "" },
        { "lone 4", withVersion("4"), "Versión YSFC 4 no soportada.", "" },
        { "no version", withVersion(""), "Versión YSFC  no soportada.", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The error is filled beforehand so that a successful read can be shown to leave it
        // unchanged.
        std::string error = "untouched";
        auto lib = readBytes(c.bytes, error);
        if (c.error == nullptr)
        {
            ASSERT_TRUE(lib.has_value()) << error;
            EXPECT_EQ(error, "untouched");
            EXPECT_EQ(lib->version, c.version);
            EXPECT_EQ(lib->path, "mem.X8L");
        }
        else
        {
            EXPECT_FALSE(lib.has_value());
            EXPECT_EQ(error, c.error);
        }
    }
}

// Writes the baseline to a temporary file whose UTF-8 name has an accented letter, then checks
// that the file read and the memory read give the same performances and waveforms.
TEST(YamahaLibrary, ReadsFromAUtf8PathAndReportsAMissingFile)
{
    const auto dir = std::filesystem::temp_directory_path() / "sv-ysfc-path";
    std::filesystem::create_directories(dir);
    // The path stays a UTF-8 std::string; pathFromUtf8 turns it into a filesystem path for
    // writing, while readLibrary takes the string directly.
    const std::string path = (dir / "Librer\xC3\xAD" "a FM.X8L").string();
    ASSERT_TRUE(smallLibrary().write(sv::io::pathFromUtf8(path)));

    std::string error;
    auto fromFile = readLibrary(path, error);
    ASSERT_TRUE(fromFile.has_value()) << error;
    EXPECT_EQ(fromFile->path, path);
    auto fromMemory = read(smallLibrary(), error);
    ASSERT_TRUE(fromMemory.has_value());
    EXPECT_EQ(fromFile->performances, fromMemory->performances);
    EXPECT_EQ(fromFile->waveforms, fromMemory->waveforms);

    // A path that does not exist fails with the open error, not with a format error.
    EXPECT_FALSE(readLibrary((dir / "none.X8L").string(), error).has_value());
    EXPECT_EQ(error, "No se puede abrir el archivo.");
    // Cleanup runs only when no earlier ASSERT has ended the test.
    std::filesystem::remove_all(dir);
}

TEST(YamahaLibrary, PerformanceBlockFailures)
{
    // YsfcLayout records where the writer placed each block, so patches can target the performance
    // block at at.dpfm.
    sv::test::YsfcLayout at;
    const Bytes good = smallLibrary().bytes(&at);
    // Each patch works on a fresh copy of the good bytes, so the cases do not affect one another.
    auto patched = [&](auto edit) {
        Bytes b = good;
        edit(b);
        return b;
    };
    // A single performance whose name field is 20 bytes is dropped, as MalformedPerformances also
    // shows, which leaves the library with none.
    YsfcWriter noneValid;
    noneValid.performances.push_back(performance("Short"));
    noneValid.performances.back().nameFieldBytes = 20;
    YsfcWriter noChunks;

    // Patches go to the id at at.dpfm, to the big-endian word at 76 in the header, which is read
    // as the block's offset, and to the block size at at.dpfm + 4. A size of 64 MiB + 1 is
    // rejected as too large, while exactly 64 MiB passes that limit and then fails because the
    // file is shorter.
    const struct
    {
        const char* label;
        Bytes bytes;
        const char* error;
    } cases[] = {
        { "wrong id", patched([&](Bytes& b) { b[at.dpfm] = 'X'; }), "Bloque de performances dañado." },
        { "offset past the end", patched([&](Bytes& b) { sv::test::putBe32(b, 64 + 8 + 4, uint32_t(b.size() + 100)); }),
          "Bloque de performances dañado." },
        { "over 64 MiB", patched([&](Bytes& b) { sv::test::putBe32(b, at.dpfm + 4, (64u << 20) + 1); }),
          "Bloque de performances demasiado grande." },
        { "size past the end", patched([&](Bytes& b) { sv::test::putBe32(b, at.dpfm + 4, 64u << 20); }),
          "Archivo incompleto." },
        { "cut inside", patched([&](Bytes& b) { b.resize(at.dpfm + 20); }), "Archivo incompleto." },
        { "no performance survives", noneValid.bytes(), "No se pudo leer ninguna performance." },
        { "no chunks", noChunks.bytes(), "No se pudo leer ninguna performance." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::string error;
        EXPECT_FALSE(readBytes(c.bytes, error).has_value());
        EXPECT_EQ(error, c.error);
    }
}

// Every FM and AWM field gets a distinct value, and the parts must compare equal after the round
// trip. Unusual combinations such as noteLow above noteHigh, or a negative bendDown, are kept as
// written.
TEST(YamahaLibrary, PartsReadBackAsWritten)
{
    FmPart fm;
    fm.name = "Bright Tine";
    fm.on = true;
    fm.keyboard = false;
    fm.velLow = 20;
    fm.velHigh = 110;
    fm.noteLow = 100;
    fm.noteHigh = 20;
    fm.bendUp = 12;
    fm.bendDown = -24;
    fm.volume = 90;
    fm.pan = 30;
    fm.noteShift = -12;
    fm.algorithm = 65;
    fm.feedback = 6;
    fm.lfoWave = 5;
    fm.lfoSpeed = 61;
    fm.lfoDelay = 99;
    fm.lfoNoteSync = 1;
    fm.lfoPitchDepth = 10;
    fm.lfoAmpDepth = 20;
    // Operator values change with the index, so reading an operator block into the wrong slot
    // would make the comparison fail.
    for (int i = 0; i < 8; ++i)
    {
        FmOperator& op = fm.ops[size_t(i)];
        op.keyOnReset = i % 2 == 0;
        op.fixed = i == 3;
        op.coarse = i + 1;
        op.fine = 10 * i;
        op.detune = 10 + i;
        op.fixedNoteScale = 40;
        op.setting6 = 3;
        op.form = i % 7;
        op.skirt = i;
        op.resonance = 50 + i;
        op.pegInitLevel = 40;
        op.pegAttackLevel = 60;
        op.pegAttackTime = 11;
        op.pegDecayTime = 12;
        op.holdTime = 13;
        op.time1 = 20;
        op.time2 = 21;
        op.time3 = 22;
        op.time4 = 23;
        op.level1 = 90;
        op.level2 = 80;
        op.level3 = 70;
        op.level4 = 5;
        op.timeScaling = 3;
        op.outputLevel = 80 + i;
        op.breakPoint = 60;
        op.leftDepth = 30;
        op.rightDepth = 40;
        op.leftCurve = 1;
        op.rightCurve = 2;
        op.velocitySens = 9;
        op.pitchModSens = 4;
        op.ampModSens = 2;
    }

    AwmElement e = element(2);
    int v = 1;
    // Assigns 3, 6, 9 and so on in list order, so no two element fields share a value and a swap
    // between any two would show.
    for (int* field : { &e.pan, &e.noteLow, &e.noteHigh, &e.velLow, &e.velHigh, &e.level, &e.levelVelSens,
                        &e.setting42, &e.ampAttackTime, &e.ampDecay1Time, &e.ampDecay2Time, &e.ampReleaseTime,
                        &e.ampInitLevel, &e.ampAttackLevel, &e.ampDecay1Level, &e.ampDecay2Level,
                        &e.ampTimeNoteScale, &e.ampTimeNoteCentre, &e.coarse, &e.fine, &e.pitchKeyFollow,
                        &e.pitchKeyCentre, &e.filterType, &e.cutoff, &e.cutoffVelSens, &e.resonance,
                        &e.hpfCutoff, &e.distance, &e.fegHoldTime, &e.fegAttackTime, &e.fegDecay1Time,
                        &e.fegDecay2Time, &e.fegReleaseTime, &e.fegInitLevel, &e.fegAttackLevel,
                        &e.fegDecay1Level, &e.fegDecay2Level, &e.fegReleaseLevel, &e.fegDepth,
                        &e.fegDepthVelSens, &e.cutoffKeyFollow, &e.lfoWave, &e.lfoNoteSync, &e.lfoDelay,
                        &e.lfoSpeed, &e.lfoAmpDepth, &e.lfoPitchDepth, &e.lfoFilterDepth, &e.lfoFade })
        *field = 3 * v++;
    // The second element is a default AwmElement, which is off.
    AwmPart awm = samplePart({ e, AwmElement {} });
    awm.name = "A twenty-one char nm";
    awm.pan = 127;

    YsfcWriter w = smallLibrary();
    // A single performance replaces the baseline's, holding an FM part first and a sample part
    // second, which tests that the two kinds are sorted into separate lists.
    w.performances = { performance("Electric Piano Layer", { YsfcPart::fmPart(fm), YsfcPart::samplePart(awm) }) };
    std::string error;
    auto lib = read(w, error);
    ASSERT_TRUE(lib.has_value()) << error;
    ASSERT_EQ(lib->performances.size(), 1u);
    const Performance& p = lib->performances[0];
    EXPECT_EQ(p.name, "Electric Piano Layer");
    ASSERT_EQ(p.fmParts.size(), 1u);
    EXPECT_EQ(p.fmParts[0], fm);
    ASSERT_EQ(p.awmParts.size(), 1u);
    // The second element is off: it never sounds and is not kept.
    awm.elements.pop_back();
    EXPECT_EQ(p.awmParts[0], awm);
    // Wave 2 has only format 0 keybanks, so the kept element is playable and nothing counts as
    // missing.
    EXPECT_EQ(p.drumParts, 0);
    EXPECT_EQ(p.missingElements, 0);
}

// Out-of-range values are changed on reading: algorithm 200 reads as 87 and feedback 9 as 7, while
// curves 6 and 7 read back as 2 and 3.
TEST(YamahaLibrary, StoredValuesAreLimitedWhereTheyAreRanges)
{
    FmPart fm = fmPart("Limits");
    fm.algorithm = 200;
    fm.feedback = 9;
    fm.ops[0].leftCurve = 6;
    fm.ops[0].rightCurve = 7;
    YsfcWriter w = smallLibrary();
    w.performances = { performance("P", { YsfcPart::fmPart(fm) }) };
    std::string error;
    auto lib = read(w, error);
    ASSERT_TRUE(lib.has_value());
    const FmPart& got = lib->performances[0].fmParts[0];
    EXPECT_EQ(got.algorithm, 87);
    EXPECT_EQ(got.feedback, 7);
    EXPECT_EQ(got.ops[0].leftCurve, 2);
    EXPECT_EQ(got.ops[0].rightCurve, 3);
}

// Performances with bad structure are dropped while those around them are kept. The limits tested
// are a 21-byte name field, 64 parts, 256 elements and at most 16 operator blocks, plus part kind
// 3, a 3-byte chunk and a chunk whose last field runs past its end.
TEST(YamahaLibrary, MalformedPerformancesAreDroppedAndTheirNeighboursKept)
{
    // Sets every operator's output level to 77 and lets the writer emit the given number of
    // operator blocks, whatever the part holds.
    auto fmWithOps = [](int blocks) {
        FmPart fm = fmPart("Ops");
        for (auto& op : fm.ops)
            op.outputLevel = 77;
        YsfcPart p = YsfcPart::fmPart(fm);
        p.operatorBlocks = blocks;
        return p;
    };
    YsfcWriter w = smallLibrary();
    w.performances.clear();
    w.performances.push_back(performance("First", { YsfcPart::fmPart(fmPart("x")) }));
    w.performances.push_back(performance("Name field 20"));
    w.performances.back().nameFieldBytes = 20;
    w.performances.push_back(performance("Exactly 21"));
    w.performances.back().nameFieldBytes = 21;
    w.performances.push_back(performance("65 parts", std::vector<YsfcPart>(65, YsfcPart::fmPart(fmPart("x")))));
    w.performances.push_back(performance("64 parts", std::vector<YsfcPart>(64, YsfcPart::fmPart(fmPart("x")))));
    w.performances.push_back(performance("No parts"));
    w.performances.push_back(performance("17 operators", { fmWithOps(17) }));
    w.performances.push_back(performance("Ten operators", { fmWithOps(10) }));
    w.performances.push_back(performance("Three operators", { fmWithOps(3) }));
    YsfcPart badKind = YsfcPart::fmPart(fmPart("x"));
    badKind.kind = 3;
    w.performances.push_back(performance("Kind 3", { badKind }));
    w.performances.push_back(performance("257 elements", { YsfcPart::samplePart(samplePart(std::vector<AwmElement>(257))) }));
    w.performances.push_back(performance("256 elements", { YsfcPart::samplePart(samplePart(std::vector<AwmElement>(256))) }));
    // Three bytes of raw chunk data, too short to hold a performance.
    YsfcPerformance tiny;
    tiny.raw = { 0, 0, 0 };
    w.performances.push_back(tiny);
    // A chunk whose last field claims more bytes than the chunk holds.
    YsfcWriter one;
    one.performances.push_back(performance("Overrun", { YsfcPart::samplePart(samplePart({ element(1) })) }));
    YsfcPerformance overrun;
    {
        sv::test::YsfcLayout at;
        const Bytes b = one.bytes(&at);
        const uint32_t len = sv::test::getBe32(b, at.dpfm + 8 + 4 + 4);
        overrun.raw.assign(b.begin() + long(at.dpfm + 8 + 4 + 8), b.begin() + long(at.dpfm + 8 + 4 + 8 + len));
        overrun.raw.resize(overrun.raw.size() - 1);
    }
    w.performances.push_back(overrun);
    w.performances.push_back(performance("Last", { YsfcPart::fmPart(fmPart("x")) }));

    std::string error;
    auto lib = read(w, error);
    ASSERT_TRUE(lib.has_value()) << error;
    // "Name field 20", "65 parts", "17 operators", "Kind 3", "257 elements", the 3-byte chunk and
    // "Overrun" are all missing from this list.
    const std::vector<std::string> kept = { "First",         "Exactly 21",      "64 parts",     "No parts",
                                            "Ten operators", "Three operators", "256 elements", "Last" };
    EXPECT_EQ(names(*lib), kept);

    // Indexes refer to the kept list: 2 is "64 parts", 3 is "No parts", 4 is "Ten operators" and 5
    // is "Three operators".
    const auto& none = lib->performances[3];
    EXPECT_TRUE(none.fmParts.empty() && none.awmParts.empty());
    EXPECT_EQ(lib->performances[2].fmParts.size(), 64u);
    // Ten blocks fill all eight operators, so blocks beyond eight are ignored instead of making
    // the part invalid.
    for (const auto& op : lib->performances[4].fmParts.at(0).ops)
        EXPECT_EQ(op.outputLevel, 77);
    // With three blocks only operators 0 to 2 carry the written values; the other five stay
    // default FmOperator.
    const auto& three = lib->performances[5].fmParts.at(0).ops;
    for (size_t j = 0; j < 8; ++j)
        EXPECT_EQ(three[j], j < 3 ? fmWithOps(3).fm.ops[j] : FmOperator {}) << j;
}

// Block sizes of 41 (common), 67 (FM common), 33 (operator) and 146 (element) bytes are read in
// full. Each block one byte shorter is ignored as a whole, and its fields keep their defaults.
TEST(YamahaLibrary, ShortBlocksTakeTheDefaults)
{
    PartInfo info;
    info.name = "Custom";
    info.on = false;
    info.keyboard = false;
    info.velLow = 5;
    info.velHigh = 6;
    info.noteLow = 7;
    info.noteHigh = 8;
    info.bendUp = 1;
    info.bendDown = -1;
    info.volume = 9;
    info.pan = 10;
    info.noteShift = 11;
    FmPart fm = fmPart("ignored");
    // Assigning through the PartInfo base replaces only the shared part fields and leaves the
    // FM-specific members alone.
    static_cast<PartInfo&>(fm) = info;
    fm.algorithm = 12;
    fm.feedback = 3;
    fm.lfoWave = 1;
    fm.lfoSpeed = 2;
    fm.lfoDelay = 3;
    fm.lfoNoteSync = 4;
    fm.lfoPitchDepth = 5;
    fm.lfoAmpDepth = 6;
    for (auto& op : fm.ops)
    {
        op.keyOnReset = false;
        op.coarse = 3;
        op.level4 = 9;
        op.ampModSens = 5;
    }
    AwmElement e = element(1);
    e.cutoff = 100;

    for (int delta : { -1, 0 })
    {
        const bool full = delta == 0;
        SCOPED_TRACE(full ? "at the limits" : "one byte short");
        YsfcPart fmp = YsfcPart::fmPart(fm);
        fmp.commonBytes = 41 + delta;
        fmp.fmCommonBytes = 67 + delta;
        fmp.operatorBytes = 33 + delta;
        AwmPart awm = samplePart({ e });
        YsfcPart awmp = YsfcPart::samplePart(awm);
        awmp.elementBytes = 146 + delta;
        YsfcWriter w = smallLibrary();
        w.performances = { performance("P", { fmp, awmp }) };

        std::string error;
        auto lib = read(w, error);
        ASSERT_TRUE(lib.has_value()) << error;
        const FmPart& got = lib->performances[0].fmParts.at(0);
        EXPECT_EQ(static_cast<const PartInfo&>(got), full ? info : PartInfo {});
        EXPECT_EQ(got.algorithm, full ? 12 : 0);
        // The defaults for short blocks are those of a plain FmPart, for example lfoWave 4 and
        // lfoSpeed 35, not zeros.
        EXPECT_EQ(got.lfoWave, full ? 1 : 4);
        EXPECT_EQ(got.lfoSpeed, full ? 2 : 35);
        EXPECT_EQ(got.lfoAmpDepth, full ? 6 : 0);
        EXPECT_EQ(got.ops[7], full ? fm.ops[7] : FmOperator {});
        // The sample part's common block is full size; only its element is cut, which leaves
        // it off (the defaults), and an element that is off is not kept.
        const AwmPart& gotAwm = lib->performances[0].awmParts.at(0);
        if (full)
            EXPECT_EQ(gotAwm.elements.at(0), e);
        else
            EXPECT_TRUE(gotAwm.elements.empty());
        // Confirms that a default element is off, which is why the cut element disappears instead
        // of being kept with default values.
        EXPECT_FALSE(AwmElement {}.on);
    }
}

// FM parts are always kept. Sample parts are kept only when on with nonzero volume, and drum parts
// are counted under the same condition but never stored in awmParts.
TEST(YamahaLibrary, PartSwitchesDecideWhatIsKeptAndCounted)
{
    auto part = [](int kind, bool on, int volume) {
        AwmPart p = samplePart({ element(1) });
        p.on = on;
        p.volume = volume;
        FmPart fm = fmPart("fm");
        fm.on = on;
        fm.volume = volume;
        // Kind 2 makes an FM part, kind 1 a drum part, and anything else a sample part.
        return kind == 2 ? YsfcPart::fmPart(fm) : kind == 1 ? YsfcPart::drumPart(p) : YsfcPart::samplePart(p);
    };
    const struct
    {
        int kind;
        bool on;
        int volume;
        size_t fm, awm;
        int drums;
    } cases[] = {
        { 2, false, 0, 1, 0, 0 },  { 2, true, 100, 1, 0, 0 }, { 0, true, 100, 0, 1, 0 }, { 0, true, 0, 0, 0, 0 },
        { 0, false, 100, 0, 0, 0 }, { 1, true, 50, 0, 0, 1 },  { 1, false, 50, 0, 0, 0 }, { 1, true, 0, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " on " + std::to_string(c.on) + " volume "
                     + std::to_string(c.volume));
        YsfcWriter w = smallLibrary();
        w.performances = { performance("P", { part(c.kind, c.on, c.volume) }) };
        std::string error;
        auto lib = read(w, error);
        ASSERT_TRUE(lib.has_value()) << error;
        const auto& p = lib->performances[0];
        EXPECT_EQ(p.fmParts.size(), c.fm);
        EXPECT_EQ(p.awmParts.size(), c.awm);
        EXPECT_EQ(p.drumParts, c.drums);
    }
}

// Writes a keybank record with a distinct value in every field and checks that it reads back
// unchanged. The only exceptions are pan, whose top bit 0x80 is removed (0x80 | 72 reads as 72),
// and dataOffset, which the writer chooses.
TEST(YamahaLibrary, KeybankRecordsAndSampleData)
{
    Keybank k;
    k.keyLow = 20;
    k.keyHigh = 70;
    k.velLow = 30;
    k.velHigh = 90;
    k.level = 200;
    k.pan = 0x80 | 72;
    k.rootKey = 48;
    k.coarse = 66;
    k.fine = 60;
    k.format = 5;
    k.loopMode = 1;
    k.sampleRate = 22050;
    k.word40 = 123456;
    k.loopStart = 16 * 5 + 3;
    k.loopEnd = 150;
    YsfcWriter w = smallLibrary();
    // Replaces the second keybank of "Strings" and gives it 200 samples, so the record's count
    // matches its sample block.
    w.waves[1].keybanks[1] = k;
    w.waves[1].samples[1] = ramp(200, 5);
    w.waves[1].keybanks[1].sampleCount = 200;

    sv::test::YsfcLayout at;
    const Bytes bytes = w.bytes(&at);
    std::string error;
    auto lib = readBytes(bytes, error);
    ASSERT_TRUE(lib.has_value()) << error;
    ASSERT_EQ(lib->waveforms.size(), 2u);
    EXPECT_EQ(lib->waveforms[0].name, "Piano A");
    EXPECT_EQ(lib->waveforms[1].name, "Strings");

    Keybank got = lib->waveforms[1].keybanks.at(1);
    Keybank expected = k;
    expected.pan = 72;
    expected.sampleCount = 200;
    expected.dataOffset = got.dataOffset;
    EXPECT_EQ(got, expected);

    // Every keybank's offset holds exactly its samples, little-endian, inside the DWIM block.
    for (size_t wv = 0; wv < 2; ++wv)
        for (size_t j = 0; j < 2; ++j)
        {
            const Keybank& b = lib->waveforms[wv].keybanks[j];
            const auto& pcm = w.waves[wv].samples[j];
            ASSERT_EQ(size_t(b.sampleCount), pcm.size());
            ASSERT_GT(b.dataOffset, at.dwim);
            for (size_t s = 0; s < pcm.size(); ++s)
            {
                const int16_t value = int16_t(bytes[b.dataOffset + 2 * s] | (bytes[b.dataOffset + 2 * s + 1] << 8));
                ASSERT_EQ(value, pcm[s]) << wv << " " << j << " " << s;
            }
        }
}

// A record's sample count is reduced to the samples its block really holds, while loop points are
// kept as raw values even when they lie beyond the data.
TEST(YamahaLibrary, SampleCountsAndLoopsStayInsideTheData)
{
    YsfcWriter w = smallLibrary();
    // The record says 800 samples while its sample block holds 1000 bytes.
    w.waves[0].samples[0] = ramp(500);
    // A count of 800 is larger than the 500 samples written, so it reads back as 500.
    w.waves[0].keybanks[0].sampleCount = 800;
    w.waves[0].keybanks[0].loopStart = 100;
    w.waves[0].keybanks[0].loopEnd = 700;
    // Loop points far beyond the samples, and a loop start that needs more than 32 bits.
    w.waves[0].keybanks[1].loopEnd = 1 << 30;
    std::string error;
    auto lib = read(w, error);
    ASSERT_TRUE(lib.has_value());
    const auto& kb = lib->waveforms[0].keybanks;
    EXPECT_EQ(kb[0].sampleCount, 500);
    // Loop points stay as the records hold them; the engine decides whether they fit.
    EXPECT_EQ(kb[0].loopStart, 100);
    EXPECT_EQ(kb[0].loopEnd, 700);
    EXPECT_EQ(kb[1].loopEnd, 1 << 30);

    sv::test::YsfcLayout at;
    Bytes b = w.bytes(&at);
    // Record 1 of waveform 0: loop start word at 4 + 64 + 44 of the chunk data.
    const size_t record = at.dwfm + 8 + 4 + 8 + 4 + 64;
    for (size_t i = 0; i < 4; ++i)
        b[record + 44 + i] = 0xFF;
    lib = readBytes(b, error);
    ASSERT_TRUE(lib.has_value());
    // Four 0xFF bytes form 0xFFFFFFFF, which is too large for an int and saturates to INT_MAX
    // instead of wrapping to -1.
    EXPECT_EQ(lib->waveforms[0].keybanks[1].loopStart, INT_MAX);

    // The file ends inside the last sample block: the count stays what the block says, and the
    // wave loader leaves that keybank silent instead of playing whatever else is there.
    const Keybank whole = read(w, error)->waveforms[1].keybanks.at(1);
    Bytes cut = w.bytes();
    // The last sample block belongs to the second keybank of "Strings" (10 samples, 20 bytes), so
    // removing 7 bytes ends the file inside it.
    cut.resize(cut.size() - 7);
    lib = readBytes(cut, error);
    ASSERT_TRUE(lib.has_value());
    const Keybank& last = lib->waveforms[1].keybanks.at(1);
    EXPECT_EQ(last.sampleCount, whole.sampleCount);
    EXPECT_GT(last.dataOffset + 2 * uint64_t(last.sampleCount), cut.size());
    Performance perf;
    perf.awmParts.push_back(samplePart({ element(2) }));
    std::istringstream in(std::string(cut.begin(), cut.end()), std::ios::binary);
    // Element 2 plays "Strings"; its first keybank loads and its cut keybank stays empty.
    const auto set = sv::awm::loadSamples(in, perf, lib->waveforms);
    ASSERT_NE(set, nullptr);
    EXPECT_FALSE(set->waves.at(2).pcm.at(0).empty());
    EXPECT_TRUE(set->waves.at(2).pcm.at(1).empty());
}

// When the sample data block does not match the keybank records, the affected waveforms lose their
// keybanks, and each element that points to one counts as missing. The read must also finish
// quickly, even with a huge count.
TEST(YamahaLibrary, SampleBlockMismatchesClearKeybanks)
{
    struct Case
    {
        const char* label;
        std::function<void(YsfcWriter&)> edit;
        std::function<void(Bytes&, const sv::test::YsfcLayout&)> patch;
        std::vector<size_t> keybanks; // per waveform after reading
        int missing;
    };
    // Patches inside the first DWIM chunk use this offset: the id is at +0, the chunk length at +4
    // and the sample block count at +8.
    const size_t firstChunk = 12; // DWIM chunks start 12 bytes into the block
    // A sample block count below the keybank count clears only waveform 0, while extra records in
    // waveform 1 do no harm. A wrong chunk id or a chunk too small for its count clears all three.
    // Cutting 12 bytes (the third waveform's 10 sample bytes plus 2) clears only the third
    // waveform.
    const Case cases[] = {
        { "all present", nullptr, nullptr, { 2, 2, 1 }, 0 },
        { "fewer sample blocks than keybanks", [](YsfcWriter& w) { w.waves[0].sampleBlockCount = 1; }, nullptr,
          { 0, 2, 1 }, 1 },
        { "more records than fit", [](YsfcWriter& w) { w.waves[1].recordCount = 3; }, nullptr, { 2, 2, 1 }, 0 },
        { "huge sample block count", nullptr,
          [&](Bytes& b, const sv::test::YsfcLayout& at) { sv::test::putBe32(b, at.dwim + firstChunk + 8, 0xFFFFFFFFu); },
          { 0, 2, 1 }, 1 },
        { "chunk of another id", nullptr,
          [&](Bytes& b, const sv::test::YsfcLayout& at) { b[at.dwim + firstChunk] = 'X'; }, { 0, 0, 0 }, 3 },
        { "chunk too small for its count", nullptr,
          [&](Bytes& b, const sv::test::YsfcLayout& at) { sv::test::putBe32(b, at.dwim + firstChunk + 4, 3); },
          { 0, 0, 0 }, 3 },
        { "file ends before a length", nullptr,
          [&](Bytes& b, const sv::test::YsfcLayout&) { b.resize(b.size() - 2 * 5 - 2); }, { 2, 2, 0 }, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        YsfcWriter w = smallLibrary();
        YsfcWave third;
        third.add(bank(), ramp(5));
        w.waves.push_back(third);
        // The performance uses waveforms 1 to 3 once each, so the missing count equals the number
        // of waveforms that were cleared.
        w.performances = { performance("P", { YsfcPart::samplePart(samplePart({ element(1), element(2), element(3) })) }) };
        if (c.edit)
            c.edit(w);
        sv::test::YsfcLayout at;
        Bytes b = w.bytes(&at);
        if (c.patch)
            c.patch(b, at);
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        auto lib = readBytes(b, error);
        // The five-second limit catches a reader that loops over a sample block count of
        // 0xFFFFFFFF.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ASSERT_TRUE(lib.has_value()) << error;
        ASSERT_EQ(lib->waveforms.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(lib->waveforms[i].keybanks.size(), c.keybanks[i]) << "waveform " << i;
        EXPECT_EQ(lib->performances[0].missingElements, c.missing);
    }
}

// Each case puts the tested element next to a playable element(2), so only the tested element can
// change the count from zero.
TEST(YamahaLibrary, MissingElementCounts)
{
    YsfcWriter w = smallLibrary();
    YsfcWave compressed;
    compressed.add(bank(0), ramp(4)).add(bank(2), ramp(4));
    YsfcWave empty;
    w.waves.push_back(compressed); // wave 3
    w.waves.push_back(empty);      // wave 4
    // An element that is off does not count as missing, even when it names wave 99 in bank 7.
    AwmElement off = element(99, 7);
    off.on = false;
    const struct
    {
        const char* label;
        AwmElement e;
        int missing;
    } cases[] = {
        { "playable, keybanks in formats 0 and 5", element(1), 0 },
        { "instrument memory", element(1, 0), 1 },
        { "wave 0", element(0), 1 },
        { "wave beyond the list", element(5), 1 },
        { "compressed keybank", element(3), 1 },
        { "waveform without keybanks", element(4), 1 },
        { "switched off", off, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        w.performances = { performance("P", { YsfcPart::samplePart(samplePart({ c.e, element(2) })) }) };
        std::string error;
        auto lib = read(w, error);
        ASSERT_TRUE(lib.has_value());
        EXPECT_EQ(lib->performances[0].missingElements, c.missing);
    }

    // Counts add up over the parts of one performance, and only kept parts count.
    AwmPart silent = samplePart({ element(0) });
    silent.volume = 0;
    w.performances = { performance("P", { YsfcPart::samplePart(samplePart({ element(0), element(3) })),
                                          YsfcPart::samplePart(samplePart({ element(9) })),
                                          YsfcPart::samplePart(silent), YsfcPart::drumPart(samplePart({ element(0) })) }) };
    std::string error;
    auto lib = read(w, error);
    ASSERT_TRUE(lib.has_value());
    EXPECT_EQ(lib->performances[0].missingElements, 3);
    EXPECT_EQ(lib->performances[0].drumParts, 1);
}

// Without the names block, waveforms are still read with empty names. Without descriptions or
// sample data there are no waveforms at all, so both elements count as missing.
TEST(YamahaLibrary, WaveformBlocksThatAreAbsent)
{
    for (int absent = 0; absent < 3; ++absent)
    {
        SCOPED_TRACE(absent == 0 ? "names" : absent == 1 ? "descriptions" : "sample data");
        YsfcWriter w = smallLibrary();
        w.writeNames = absent != 0;
        w.writeDescriptions = absent != 1;
        w.writeSampleData = absent != 2;
        w.performances = { performance("P", { YsfcPart::samplePart(samplePart({ element(1), element(2) })) }) };
        std::string error;
        auto lib = read(w, error);
        ASSERT_TRUE(lib.has_value()) << error;
        if (absent == 0)
        {
            ASSERT_EQ(lib->waveforms.size(), 2u);
            EXPECT_EQ(lib->waveforms[0].name, "");
            EXPECT_EQ(lib->waveforms[1].keybanks.size(), 2u);
            EXPECT_EQ(lib->performances[0].missingElements, 0);
        }
        else
        {
            EXPECT_TRUE(lib->waveforms.empty());
            EXPECT_EQ(lib->performances[0].missingElements, 2);
        }
    }
}

// A name is the text after the first colon of a "W<n>:" entry tagged "Entr". An entry without its
// colon gives an empty name, and waveforms with no entry are left unnamed.
TEST(YamahaLibrary, WaveNames)
{
    YsfcWriter w = smallLibrary();
    w.waves[0].name = "a:b";
    w.waves[1].name = "No colon";
    w.waves.push_back(YsfcWave {});
    w.waves.back().name = "Third";
    w.waves.push_back(YsfcWave {});
    w.waves.back().name = "Fourth";
    // An "Entr" too close to the content's end to hold its size is not an entry.
    w.nameTail = { 'E', 'n', 't', 'r', 0, 0, 0 };
    Bytes b = w.bytes();
    // Waveform 2's entry loses its colon; waveform 4's entry is renamed out of the way.
    const std::string text(b.begin(), b.end());
    b[text.find("W2:") + 2] = '-';
    // Searches for "Entr" starting 8 bytes before "W4:" so that it finds that entry's own tag,
    // then renames it so the reader skips the entry.
    b[text.find("Entr", text.find("W4:") - 8)] = 'X';

    std::string error;
    auto lib = readBytes(b, error);
    ASSERT_TRUE(lib.has_value());
    ASSERT_EQ(lib->waveforms.size(), 4u);
    EXPECT_EQ(lib->waveforms[0].name, "a:b"); // the text after the first colon
    EXPECT_EQ(lib->waveforms[1].name, "");
    EXPECT_EQ(lib->waveforms[2].name, "Third");
    EXPECT_EQ(lib->waveforms[3].name, ""); // fewer names than waveforms
}

// A library of near-empty fields costs little more than its bytes: off and empty elements are
// not kept, and the performances together stay within four bytes per byte of their block.
TEST(YamahaLibrary, MemoryStaysNearTheSizeOfTheDescriptions)
{
    // Estimates the heap used by performances from their capacities, counting each Performance,
    // its FM parts, and each sample part with its elements.
    auto modelOf = [](const Library& lib) {
        uint64_t model = 0;
        for (const auto& perf : lib.performances)
        {
            model += sizeof(Performance) + perf.fmParts.capacity() * sizeof(FmPart);
            for (const auto& part : perf.awmParts)
                model += sizeof(AwmPart) + part.elements.capacity() * sizeof(AwmElement);
        }
        return model;
    };
    struct Case
    {
        const char* what;
        YsfcPart part;
        int performances;
        bool budgetBinds;
    };
    // 256 empty element fields: four bytes each in the file, 208 bytes each if kept.
    YsfcPart emptyElements = YsfcPart::samplePart(samplePart(std::vector<AwmElement>(256)));
    emptyElements.elementBytes = 0;
    // FM parts of empty blocks: a dozen bytes in the file, a part with eight operators in memory.
    YsfcPart emptyFm = YsfcPart::fmPart(fmPart("x"));
    emptyFm.commonBytes = 0;
    emptyFm.fmCommonBytes = 0;
    emptyFm.operatorBlocks = 0;
    const Case cases[] = {
        {"empty elements", emptyElements, 10, false},
        {"empty FM parts", emptyFm, 100, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // One performance of 64 such parts, written once and repeated as raw chunk data.
        YsfcWriter one;
        one.performances = { performance("P", std::vector<YsfcPart>(64, c.part)) };
        sv::test::YsfcLayout at;
        const Bytes first = one.bytes(&at);
        // The first chunk follows the 8-byte block header and a 4-byte word; its length is at
        // chunk + 4 and its data starts at chunk + 8.
        const size_t chunk = at.dpfm + 8 + 4;
        YsfcPerformance raw;
        raw.raw.assign(first.begin() + long(chunk + 8), first.begin() + long(chunk + 8 + getBe32(first, chunk + 4)));
        YsfcWriter w;
        // Repeats the same raw chunk to make a library of the required number of performances.
        w.performances.assign(size_t(c.performances), raw);
        const Bytes bytes = w.bytes(&at);
        const uint64_t block = getBe32(bytes, at.dpfm + 4);
        std::string error;
        const auto lib = readBytes(bytes, error);
        ASSERT_TRUE(lib.has_value()) << error;
        // Memory must stay within four times the performance block size plus 1 MiB.
        EXPECT_LE(modelOf(*lib), 4 * block + (1u << 20));
        EXPECT_GT(lib->performances.size(), 0u);
        // With empty FM parts the budget stops the reader before it has kept all 100 performances;
        // the 10 performances of empty elements all fit.
        EXPECT_EQ(lib->performances.size() < size_t(c.performances), c.budgetBinds);
    }
}
