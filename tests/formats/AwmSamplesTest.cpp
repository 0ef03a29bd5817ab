/*
 * Checks how AWM sample data is taken out of a YSFC library. A fixture writer produces library
 * bytes, readLibrary parses them into waveforms whose keybanks carry offsets and sample counts,
 * and loadSamples reads 16-bit PCM for the waveforms named by a performance's switched-on
 * elements. Stream inputs come from in-memory copies of those bytes or from FailingReads; path
 * inputs come from files under a per-process TempDir. The cases cover which waveforms are picked,
 * when the result is null, UTF-8 paths, files cut after the library was read, FIFOs and devices,
 * impossible counts and offsets, failed reads, and a cap on memory relative to file size.
 */
#include "formats/ysfc/AwmSamples.h"
#include "formats/io/FileUtils.h"
#include "tests/fixtures/YsfcWriter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace sv::ysfc;
using sv::awm::loadSamples;
using sv::awm::SampleSet;
using sv::test::YsfcPart;
using sv::test::YsfcPerformance;
using sv::test::YsfcWave;
using sv::test::YsfcWriter;
using Bytes = std::vector<uint8_t>;

// Builds one AWM element. Bank 1 is the bank these tests load from, while bank 0 is what they
// treat as the instrument's own memory and expect to be skipped.
AwmElement element(int wave, int bank = 1, bool on = true)
{
    AwmElement e;
    e.on = on;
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

// Keybank with the given format and a fixed rate and level. The tests load formats 0 and 5, but
// treat format 2 as compressed, which makes its whole waveform unplayable.
Keybank bank(int format = 0)
{
    Keybank k;
    k.format = format;
    k.sampleRate = 44100;
    k.level = 255;
    return k;
}

// Ramp of n values stepping by 13 from start, e.g. ramp(3, 300) gives 300, 313, 326. The different
// starts keep each keybank's data distinct, so a sample read from the wrong offset shows up as a
// mismatch.
std::vector<int16_t> ramp(int n, int start = 0)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = int16_t(start + i * 13);
    return v;
}

/** A library whose waveforms cover every selection case:
    1 two plain keybanks, 2 a format-5 keybank, 3 a compressed keybank beside a plain one,
    4 a waveform the elements below never name, 5 a waveform without keybanks. */
YsfcWriter library()
{
    YsfcWriter w;
    YsfcPerformance perf;
    perf.name = "Layer";
    // The library's one performance layers waveforms 1 and 2; the tests below build their own
    // performances from its waveforms.
    perf.parts.push_back(YsfcPart::samplePart(samplePart({ element(1), element(2) })));
    w.performances.push_back(perf);
    YsfcWave w1, w2, w3, w4, w5;
    // Waveform 1 has 100 and 40 samples, so 280 bytes of PCM; its second keybank's offset is where
    // the cut tests truncate the file.
    w1.add(bank(), ramp(100)).add(bank(), ramp(40, -2000));
    w2.add(bank(5), ramp(64, 300));
    w3.add(bank(), ramp(10)).add(bank(2), ramp(10));
    w4.add(bank(), ramp(20));
    // With no sample blocks, the waveform reads back with no keybanks.
    w5.sampleBlockCount = 0;
    w.waves = { w1, w2, w3, w4, w5 };
    return w;
}

// Parses the bytes through the stream overload of readLibrary. A parse failure is reported with
// its message and an empty Library is returned, so a test then fails on its size checks instead of
// going on with nothing.
Library readBack(const Bytes& bytes)
{
    std::istringstream in(std::string(bytes.begin(), bytes.end()), std::ios::binary);
    std::string error;
    auto lib = readLibrary(in, "mem.X8L", error);
    EXPECT_TRUE(lib.has_value()) << error;
    return lib ? std::move(*lib) : Library {};
}

// Each call copies the bytes into a fresh stream, so every load starts from position 0 whatever an
// earlier load did.
std::unique_ptr<SampleSet> loadFromBytes(const Bytes& bytes, const Performance& perf,
                                         const std::vector<Waveform>& waves)
{
    std::istringstream in(std::string(bytes.begin(), bytes.end()), std::ios::binary);
    return loadSamples(in, perf, waves);
}

// Lists waveform numbers in the set's iteration order; the first test expects them ascending.
std::vector<int> keys(const SampleSet& set)
{
    std::vector<int> out;
    for (const auto& [n, wave] : set.waves)
        out.push_back(n);
    return out;
}

/** A stream that claims to be `size` bytes long and accepts every seek, but whose reads
    fail: an I/O error after the size check. */
class FailingReads : public std::streambuf
{
public:
    // size is what a seek to the end reports, so a loader that checks offsets against the stream
    // length sees a file of that length.
    explicit FailingReads(std::streamoff size) : size(size) {}

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        // The new position is the base chosen by dir (size for end, the current position for cur,
        // 0 otherwise) plus off; e.g. with size 500, seekoff(0, end) returns 500. No read function
        // is overridden, so std::streambuf's defaults report end of file on every read.
        at = (dir == std::ios_base::end ? size : dir == std::ios_base::cur ? at : 0) + off;
        return pos_type(at);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override
    {
        // Any position is accepted, even one past size, so only the reads fail.
        at = std::streamoff(pos);
        return pos;
    }

private:
    std::streamoff size;
    std::streamoff at = 0;
};

class TempDir
{
public:
    // The directory name carries the process id; the destructor removes it with everything written
    // inside.
    TempDir() : path(std::filesystem::temp_directory_path() / ("sv-awm-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};
} // namespace

TEST(AwmSamples, ReadsExactlyThePlayableWavesOfTheSwitchedOnElements)
{
    const YsfcWriter w = library();
    const Bytes bytes = w.bytes();
    const Library lib = readBack(bytes);
    ASSERT_EQ(lib.waveforms.size(), 5u);

    // Part 1 names every unplayable kind (switched off, compressed, no keybanks, numbers 0 and 6
    // that name no waveform, bank 0) beside waveform 2 in format 5. Waveform 1 arrives only
    // through part 2, and waveform 2 is named twice, yet the set must hold each once.
    Performance perf;
    perf.awmParts.push_back(samplePart({ element(2), element(4, 1, false), element(3), element(5), element(0),
                                         element(6), element(1, 0) }));
    perf.awmParts.push_back(samplePart({ element(2), element(1) }));

    auto set = loadFromBytes(bytes, perf, lib.waveforms);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(keys(*set), (std::vector<int> { 1, 2 }));
    uint64_t expectedBytes = 0;
    for (int n : { 1, 2 })
    {
        SCOPED_TRACE(n);
        const SampleSet::Wave& wave = set->waves.at(n);
        // Waveform n is lib.waveforms[n - 1]: numbering starts at 1, which is why element(0) names
        // nothing.
        EXPECT_EQ(wave.keybanks, lib.waveforms[size_t(n) - 1].keybanks);
        ASSERT_EQ(wave.pcm.size(), wave.keybanks.size());
        for (size_t j = 0; j < wave.pcm.size(); ++j)
        {
            EXPECT_EQ(wave.pcm[j], w.waves[size_t(n) - 1].samples[j]);
            // Two bytes per 16-bit sample: waveform 1 gives (100 + 40) * 2 = 280 and waveform 2
            // gives 64 * 2 = 128, so totalBytes must be 408.
            expectedBytes += 2 * wave.pcm[j].size();
        }
    }
    EXPECT_EQ(set->totalBytes, expectedBytes);
}

TEST(AwmSamples, NothingPlayableOrNoFileGivesNull)
{
    const YsfcWriter w = library();
    const Bytes bytes = w.bytes();
    const Library lib = readBack(bytes);

    const std::vector<std::vector<AwmElement>> unplayable = {
        {},
        { element(1, 0) },            // the instrument's own memory
        { element(1, 1, false) },     // switched off
        { element(3) },               // a compressed keybank
        { element(5) },               // no keybanks
        { element(0), element(6) },   // no such waveform
    };
    // Each list is tried alone, so one playable element elsewhere cannot hide a case that should
    // give null.
    for (size_t i = 0; i < unplayable.size(); ++i)
    {
        SCOPED_TRACE(i);
        Performance perf;
        perf.awmParts.push_back(samplePart(unplayable[i]));
        EXPECT_EQ(loadFromBytes(bytes, perf, lib.waveforms), nullptr);
    }
    // A performance with no AWM parts also gives null, as does a path to a file that does not
    // exist.
    Performance none;
    EXPECT_EQ(loadFromBytes(bytes, none, lib.waveforms), nullptr);

    TempDir dir;
    Performance perf;
    perf.awmParts.push_back(samplePart({ element(1) }));
    EXPECT_EQ(loadSamples((dir.path / "missing.X8L").string(), perf, lib.waveforms), nullptr);
}

TEST(AwmSamples, ReadsFromAUtf8Path)
{
    TempDir dir;
    // A file name with non-ASCII UTF-8 bytes; the writer gets it through pathFromUtf8, while the
    // readers take the UTF-8 string directly.
    const std::string path = (dir.path / "Librer\xC3\xAD" "a.X8L").string();
    const YsfcWriter w = library();
    ASSERT_TRUE(w.write(sv::io::pathFromUtf8(path)));
    std::string error;
    const auto lib = readLibrary(path, error);
    ASSERT_TRUE(lib.has_value()) << error;

    Performance perf;
    perf.awmParts.push_back(samplePart({ element(2) }));
    const auto set = loadSamples(path, perf, lib->waveforms);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->waves.at(2).pcm.at(0), w.waves[1].samples[0]);
    // Waveform 2's single keybank of 64 samples: 64 * 2 = 128 bytes.
    EXPECT_EQ(set->totalBytes, 128u);
}

TEST(AwmSamples, AFileCutAfterItsLibraryWasReadGivesTheSamplesItStillHolds)
{
    // The library and its samples are read from the path at two moments; a new version copied
    // over the file, or a drive gone, may cut it in between.
    TempDir dir;
    const std::string path = (dir.path / "Cortada.X8L").string();
    const YsfcWriter w = library();
    ASSERT_TRUE(w.write(sv::io::pathFromUtf8(path)));
    std::string error;
    const auto lib = readLibrary(path, error);
    ASSERT_TRUE(lib.has_value()) << error;
    // The cut falls ten bytes into the second keybank of waveform 1; its 40 samples need 80 bytes,
    // so that keybank cannot be read whole.
    std::filesystem::resize_file(path, lib->waveforms[0].keybanks[1].dataOffset + 10);

    Performance perf;
    perf.awmParts.push_back(samplePart({ element(1) }));
    const auto set = loadSamples(path, perf, lib->waveforms);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->waves.at(1).pcm.at(0), w.waves[0].samples[0]);
    // The first keybank comes back in full and the second comes back empty rather than partly
    // filled.
    EXPECT_TRUE(set->waves.at(1).pcm.at(1).empty());
}

TEST(AwmSamples, AFifoOrADeviceNeverBlocksTheLibraryOrItsSamples)
{
    TempDir dir;
    const auto pipe = dir.path / "Tubo.X8L";
    // A FIFO with no writer; opening it for reading in the usual way would block.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const Library lib = readBack(library().bytes());
    Performance perf;
    perf.awmParts.push_back(samplePart({ element(1) }));
    // A FIFO, a device that never ends and a directory: each must be refused up front with the
    // library's open error, and loadSamples must return null for each.
    for (const std::string& path : { pipe.string(), std::string("/dev/zero"), dir.path.string() })
    {
        SCOPED_TRACE(path);
        // A reader that opened the FIFO for reading would wait here for a writer for ever.
        std::string error;
        EXPECT_FALSE(readLibrary(path, error).has_value());
        EXPECT_EQ(error, "No se puede abrir el archivo.");
        EXPECT_EQ(loadSamples(path, perf, lib.waveforms), nullptr);
    }
}

TEST(AwmSamples, DataTheFileCannotHoldIsNeitherAllocatedNorCounted)
{
    const YsfcWriter w = library();
    const Bytes bytes = w.bytes();
    const Library lib = readBack(bytes);
    Performance perf;
    perf.awmParts.push_back(samplePart({ element(1) }));

    // The file was cut after the library was read: the second keybank's data is gone.
    const uint64_t cut = lib.waveforms[0].keybanks[1].dataOffset + 10;
    const Bytes shortFile(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut));
    auto set = loadFromBytes(shortFile, perf, lib.waveforms);
    ASSERT_NE(set, nullptr);
    const auto& wave = set->waves.at(1);
    EXPECT_EQ(wave.pcm.at(0), w.waves[0].samples[0]);
    EXPECT_TRUE(wave.pcm.at(1).empty());
    // Only the keybank that was read is counted: 100 samples * 2 = 200 bytes, not 280.
    EXPECT_EQ(set->totalBytes, 200u);

    // Counts and offsets the file could never hold, including one near 2^31 samples.
    std::vector<Waveform> waves = lib.waveforms;
    auto& banks = waves[0].keybanks;
    // INT_MAX samples would need nearly 4 GiB, far past the file. The test expects an empty
    // keybank, no partial read of what the file does hold, and nothing counted.
    banks[0].sampleCount = INT_MAX;
    banks[1].dataOffset = uint64_t(1) << 62;
    set = loadFromBytes(bytes, perf, waves);
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->waves.at(1).pcm.at(0).empty());
    EXPECT_TRUE(set->waves.at(1).pcm.at(1).empty());
    EXPECT_EQ(set->totalBytes, 0u);

    // A negative count is refused the same way: the keybank stays empty and is not read.
    banks[0].sampleCount = -5;
    set = loadFromBytes(bytes, perf, waves);
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->waves.at(1).pcm.at(0).empty());
}

TEST(AwmSamples, AFailedReadLeavesSilence)
{
    const Bytes bytes = library().bytes();
    const Library lib = readBack(bytes);
    Performance perf;
    perf.awmParts.push_back(samplePart({ element(1) }));

    // Reports the real file length, so every keybank offset and count passes the size check and
    // only the reads fail.
    FailingReads buffer(std::streamoff(bytes.size()));
    std::istream in(&buffer);
    const auto set = loadSamples(in, perf, lib.waveforms);
    ASSERT_NE(set, nullptr);
    const auto& pcm = set->waves.at(1).pcm;
    ASSERT_EQ(pcm.size(), 2u);
    // Data past the end of a file is left empty, but a failed read leaves a zero-filled buffer of
    // the stated length (100 and 40 samples). None of it is counted in totalBytes.
    EXPECT_EQ(pcm[0], std::vector<int16_t>(100, 0));
    EXPECT_EQ(pcm[1], std::vector<int16_t>(40, 0));
    EXPECT_EQ(set->totalBytes, 0u);
}

TEST(AwmSamples, ChainedWaveformsCostAtMostThreeTimesTheFile)
{
    for (const int waves : { 2, 16, 64 })
    {
        SCOPED_TRACE(waves);
        // Each library holds `waves` waveforms with one keybank each, and each keybank claims
        // about the whole file, so loading them all would cost `waves` times the file.
        const Bytes bytes = sv::test::chainedWaveLibrary(waves, 256 * 1024);
        const Library lib = readBack(bytes);
        ASSERT_EQ(lib.waveforms.size(), size_t(waves));
        uint64_t claimed = 0;
        for (const auto& wave : lib.waveforms)
        {
            ASSERT_EQ(wave.keybanks.size(), 1u);
            claimed += uint64_t(wave.keybanks[0].sampleCount) * 2;
        }
        // The summed claims must pass 80% of waves times the file size; e.g. 64 waveforms over a
        // file a little above 256 KiB claim more than 12.8 MiB.
        EXPECT_GT(claimed, uint64_t(waves) * bytes.size() * 8 / 10); // each keybank covers the file

        const auto set = loadFromBytes(bytes, lib.performances.at(0), lib.waveforms);
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->waves.size(), size_t(waves));
        uint64_t allocated = 0;
        int filled = 0;
        for (const auto& [n, wave] : set->waves)
        {
            ASSERT_EQ(wave.pcm.size(), 1u);
            const auto& pcm = wave.pcm[0];
            allocated += 2 * pcm.size();
            // Keybanks beyond the budget come back empty and are skipped here; only filled ones
            // are compared with the file.
            if (pcm.empty())
                continue;
            ++filled;
            // What is kept is the file's own data.
            const auto& k = wave.keybanks[0];
            ASSERT_EQ(pcm.size(), size_t(k.sampleCount));
            // The kept samples must be, byte for byte, the file's bytes at the keybank's offset.
            EXPECT_EQ(0, std::memcmp(pcm.data(), bytes.data() + k.dataOffset, 2 * pcm.size()));
        }
        // allocated counts every buffer, filled or not, so the cap covers the whole set, and it
        // must also equal the set's own totalBytes.
        EXPECT_LE(allocated, sv::awm::kMaxFileMultiple * bytes.size());
        EXPECT_EQ(set->totalBytes, allocated);
        // The first waveforms play: as many as the budget holds.
        EXPECT_EQ(filled, std::min(waves, int(sv::awm::kMaxFileMultiple)));
    }
}
