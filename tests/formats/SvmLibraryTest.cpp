/*
 * Exercises the .svm sample library writer and reader through sv::svm::write, read and readBytes,
 * comparing each failure with its exact Spanish message. The helpers split a written file into its
 * parts and assemble hand-made ones. The layout is an 8-byte magic, a little-endian int32 version
 * at byte 8 and the index length at byte 12. The JSON index starts at byte 16, followed by audio
 * records, each led by its little-endian int32 length. Written libraries are decoded with JUCE's
 * FLAC reader. Patched or hand-built bytes probe the reader's checks, size limits, allocation cost
 * and cancellation.
 */
#include "formats/svm/SvmLibrary.h"
#include "tests/plugin/FileSizeLimit.h"
#include "tests/support/AllocationCounter.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Reader messages, compared verbatim with the error string each failing read reports.
const std::string notALibrary = "No es una librería de muestras de Orvel (.svm).";
const std::string badVersion = "Versión de librería no soportada.";
const std::string damaged = "Librería dañada.";
const std::string damagedIndex = "Librería dañada (índice).";
const std::string damagedAudio = "Librería dañada (audio).";
const std::string damagedFlac = "Librería dañada (FLAC).";
const std::string noZones = "La librería no tiene zonas.";
const std::string tooLarge = "La librería es demasiado grande.";

struct TempFolder
{
    juce::File dir;
    TempFolder()
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The folder name joins the running test's name and a random 64-bit hex value, so separate
        // tests and runs use separate folders; the destructor removes it with everything in it.
        dir = juce::File::getSpecialLocation(juce::File::tempDirectory)
                  .getChildFile(juce::String("sv-svm-") + test->name() + "-"
                                + juce::String::toHexString(juce::Random::getSystemRandom().nextInt64()));
        dir.createDirectory();
    }
    ~TempFolder() { dir.deleteRecursively(); }
};

/** A sine of `frames` frames whose loudest sample is exactly `peak`; channel c is phase-shifted
    so that stereo channels differ. */
juce::AudioBuffer<float> tone(int channels, int frames, float peak, double cyclesPerFrame = 0.01)
{
    // The sine stays within 0.9 * peak, then the middle frame of channel 0 is set to exactly peak,
    // so tone(2, 3000, 0.25f) has magnitude 0.25, reached in channel 0 only. Channel c starts c
    // radians into the cycle.
    juce::AudioBuffer<float> audio(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f)
            audio.setSample(c, f, peak * 0.9f * static_cast<float>(std::sin(juce::MathConstants<double>::twoPi * cyclesPerFrame * f + c)));
    audio.setSample(0, frames / 2, peak);
    return audio;
}

sv::svm::Stroke stroke(int channels, int frames, float peak)
{
    sv::svm::Stroke s;
    s.audio = tone(channels, frames, peak);
    return s;
}

Bytes fileBytes(const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData(block);
    const auto* p = static_cast<const std::uint8_t*>(block.getData());
    return Bytes(p, p + block.getSize());
}

void putInt32(Bytes& out, std::int32_t v)
{
    // Little-endian: 0x01020304 is stored as 04 03 02 01, matching getInt32 and the file's length
    // fields.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
}

std::int32_t getInt32(const Bytes& in, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    return static_cast<std::int32_t>(v);
}

/** A library file's parts: the index text and the audio records. */
struct Parts
{
    std::int32_t version = 0;
    std::string json;
    std::vector<Bytes> records;
};

Parts split(const Bytes& file)
{
    Parts parts;
    // Every length read here is taken as true, so split is meant for well-formed files such as
    // those write produces; records are taken one after another until the last byte.
    parts.version = getInt32(file, 8);
    const auto n = static_cast<std::size_t>(getInt32(file, 12));
    parts.json.assign(file.begin() + 16, file.begin() + 16 + static_cast<std::ptrdiff_t>(n));
    for (std::size_t pos = 16 + n; pos < file.size();)
    {
        const auto length = static_cast<std::size_t>(getInt32(file, pos));
        parts.records.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                   file.begin() + static_cast<std::ptrdiff_t>(pos + 4 + length));
        pos += 4 + length;
    }
    return parts;
}

Bytes assemble(const std::string& json, const std::vector<Bytes>& records, std::int32_t version = 1)
{
    // Version 1 is what write produces; the damaged-file cases pass other versions.
    Bytes out{'S', 'V', 'M', 'U', 'E', 'S', 'T', 'R'};
    putInt32(out, version);
    putInt32(out, static_cast<std::int32_t>(json.size()));
    out.insert(out.end(), json.begin(), json.end());
    for (const auto& r : records)
    {
        putInt32(out, static_cast<std::int32_t>(r.size()));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

/** One 16-bit FLAC stream made directly with JUCE's encoder. */
Bytes flacStream(const juce::AudioBuffer<float>& audio, double sampleRate = 48000.0)
{
    juce::MemoryBlock block;
    juce::FlacAudioFormat flac;
    {
        // The writer lives only in this block, so its destruction finishes the FLAC stream in
        // `block` before the bytes are copied out.
        std::unique_ptr<juce::AudioFormatWriter> writer(flac.createWriterFor(
            new juce::MemoryOutputStream(block, false), sampleRate,
            static_cast<unsigned>(audio.getNumChannels()), 16, {}, 5));
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void.
        EXPECT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples());
    }
    const auto* p = static_cast<const std::uint8_t*>(block.getData());
    return Bytes(p, p + block.getSize());
}

juce::AudioBuffer<float> decode(const Bytes& stream, double& sampleRate, int& bits)
{
    juce::FlacAudioFormat flac;
    std::unique_ptr<juce::AudioFormatReader> reader(
        flac.createReaderFor(new juce::MemoryInputStream(stream.data(), stream.size(), false), true));
    // Bytes JUCE cannot open as FLAC give an empty buffer and leave sampleRate and bits as they
    // were.
    if (reader == nullptr)
        return {};
    sampleRate = reader->sampleRate;
    bits = static_cast<int>(reader->bitsPerSample);
    juce::AudioBuffer<float> audio(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
    reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}

std::unique_ptr<sv::nsmp::SampleSound> readBytes(const Bytes& bytes, std::string& error)
{
    return sv::svm::readBytes(bytes.data(), bytes.size(), "test.svm", error);
}

int peak16(const sv::nsmp::SampleSound::Stroke& s)
{
    int peak = 0;
    for (const auto v : s.data)
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    return peak;
}

/** A real FLAC record of a short mono tone, for libraries whose index the tests write. */
const Bytes& monoRecord()
{
    // Encoded on first use and shared by every test that builds its own index.
    static const Bytes record = flacStream(tone(1, 1000, 0.5f));
    return record;
}

std::unique_ptr<sv::nsmp::SampleSound> readIndex(const std::string& json, std::string& error)
{
    // The index travels with one real 1000-frame mono record, so index cases reach the index
    // checks instead of failing on audio.
    return readBytes(assemble(json, {monoRecord()}), error);
}
} // namespace

TEST(SvmLibrary, WritesTheLayoutIndexAndJointLevel)
{
    TempFolder folder;
    const auto target = folder.dir.getChildFile("Piano.svm");
    std::vector<sv::svm::Stroke> strokes;
    strokes.push_back(stroke(1, 4000, 0.5f));
    strokes.back().loop = true;
    strokes.back().loopStart = 1000;
    strokes.back().loopEnd = 3000;
    strokes.push_back(stroke(2, 3000, 0.25f));
    strokes.back().root = 72;
    strokes.back().low = 70;
    strokes.back().high = 80;
    strokes.back().velLow = 64;
    strokes.back().velHigh = 127;
    strokes.back().velocity = 110;

    juce::String error;
    ASSERT_TRUE(sv::svm::write(target, juce::String::fromUTF8("Órgano"), "Prueba", 44100.0, strokes, error))
        << error;
    // Once write succeeds, its temporary sibling file must be gone.
    EXPECT_FALSE(target.getSiblingFile("Piano.svm.part").exists());

    const auto file = fileBytes(target);
    ASSERT_GE(file.size(), 16u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "SVMUESTR");
    const auto parts = split(file);
    EXPECT_EQ(parts.version, 1);
    // The index is written as a single line.
    EXPECT_EQ(parts.json.find('\n'), std::string::npos);

    // Members in their order, and every optional one only where it belongs.
    const std::vector<std::string> order{"\"name\"", "\"source\"", "\"created\"", "\"sampleRate\"", "\"zones\"",
                                         "\"root\"", "\"low\"", "\"high\"", "\"velLow\"", "\"velHigh\"",
                                         "\"stroke\"", "\"velocity\"", "\"strokes\"", "\"channels\"",
                                         "\"frames\"", "\"loopStart\"", "\"loopEnd\"", "\"channels\""};
    // Each key is searched from one past the previous match, so the list checks order; the second
    // "channels" must come after the first stroke's loopEnd, that is, in the second stroke.
    std::size_t at = 0;
    for (const auto& key : order)
    {
        SCOPED_TRACE(key);
        const auto found = parts.json.find(key, at);
        ASSERT_NE(found, std::string::npos);
        at = found + 1;
    }
    EXPECT_EQ(parts.json.find("\"loopStart\"", at), std::string::npos); // the second stroke has no loop

    const auto index = juce::JSON::parse(juce::String::fromUTF8(parts.json.c_str()));
    EXPECT_EQ(index["name"].toString(), juce::String::fromUTF8("Órgano"));
    EXPECT_EQ(index["source"].toString(), "Prueba");
    EXPECT_DOUBLE_EQ(static_cast<double>(index["sampleRate"]), 44100.0);
    // created is a timestamp with milliseconds and either Z or a +hh:mm / -hh:mm offset.
    EXPECT_TRUE(std::regex_match(index["created"].toString().toStdString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
        << index["created"].toString();
    EXPECT_EQ(static_cast<int>(index["zones"][1]["stroke"]), 1);
    EXPECT_EQ(static_cast<int>(index["zones"][1]["velocity"]), 110);
    EXPECT_EQ(static_cast<int>(index["strokes"][1]["channels"]), 2);
    EXPECT_EQ(static_cast<int>(index["strokes"][1]["frames"]), 3000);

    // One gain for the whole library: the loudest stroke at 0.89, the other at half of that.
    ASSERT_EQ(parts.records.size(), 2u);
    // The loudest input, 0.5, is written at 0.89, a gain of 1.78; the same gain takes the 0.25
    // stroke to 0.445.
    const float expectedPeak[] = {0.89f, 0.445f};
    const int expectedChannels[] = {1, 2};
    const int expectedFrames[] = {4000, 3000};
    for (std::size_t i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        double rate = 0;
        int bits = 0;
        const auto audio = decode(parts.records[i], rate, bits);
        EXPECT_EQ(rate, 44100.0);
        EXPECT_EQ(bits, 16);
        EXPECT_EQ(audio.getNumChannels(), expectedChannels[i]);
        EXPECT_EQ(audio.getNumSamples(), expectedFrames[i]);
        // The tolerance is one 16-bit step.
        EXPECT_NEAR(audio.getMagnitude(0, audio.getNumSamples()), expectedPeak[i], 1.0 / 32768);
    }
}

TEST(SvmLibrary, RoundTripKeepsLevelsLoopsChannelsAndNames)
{
    TempFolder folder;
    // A non-ASCII folder and file name check that paths and names survive both the write and the
    // read.
    const auto target = folder.dir.getChildFile(juce::String::fromUTF8("Muestras ñ")).getChildFile(
        juce::String::fromUTF8("Órgano Ñandú.svm"));
    ASSERT_TRUE(target.getParentDirectory().createDirectory());

    std::vector<sv::svm::Stroke> strokes;
    strokes.push_back(stroke(1, 6000, 0.2f));
    strokes.back().loop = true;
    strokes.back().loopStart = 100;
    strokes.back().loopEnd = 5900;
    strokes.push_back(stroke(2, 5000, 0.4f));
    strokes.back().root = 67;
    strokes.back().low = 65;
    strokes.back().high = 69;
    strokes.back().velLow = 64;
    strokes.back().velHigh = 127;
    strokes.back().velocity = 100;

    juce::String writeError;
    ASSERT_TRUE(sv::svm::write(target, juce::String::fromUTF8("Órgano Ñandú"), "Muestreado", 44100.0, strokes,
                               writeError))
        << writeError;

    std::string error;
    const auto sound = sv::svm::read(target, error);
    ASSERT_NE(sound, nullptr) << error;
    EXPECT_EQ(sound->name, "Órgano Ñandú");
    EXPECT_EQ(sound->path, target.getFullPathName().toStdString());
    EXPECT_EQ(sound->formatVersion, 0);
    EXPECT_TRUE(sound->releaseUnloopedOnKeyUp);
    ASSERT_EQ(sound->strokes.size(), 2u);

    const auto& quiet = sound->strokes[0];
    const auto& loud = sound->strokes[1];
    EXPECT_EQ(quiet.channels, 1);
    EXPECT_EQ(quiet.frames, 6000);
    EXPECT_EQ(loud.channels, 2);
    EXPECT_EQ(loud.frames, 5000);
    EXPECT_EQ(loud.data.size(), 10000u);
    EXPECT_EQ(quiet.sampleRate, 44100.0);
    EXPECT_TRUE(quiet.loop);
    EXPECT_EQ(quiet.loopStart, 100);
    EXPECT_EQ(quiet.loopEnd, 5900);
    EXPECT_FALSE(loud.loop);
    EXPECT_EQ(loud.loopStart, 0);
    EXPECT_EQ(loud.loopEnd, 0);
    EXPECT_EQ(quiet.loopDecay, 0.0);
    EXPECT_EQ(quiet.decay, 0.0);

    // The loudest sample becomes 12000 (11999 where the float product falls just short); the
    // relative level of the strokes survives both normalisations.
    EXPECT_GE(peak16(loud), 11999);
    EXPECT_LE(peak16(loud), 12000);
    // The quiet stroke was written at half the loud one's level (0.2 against 0.4), so it reads
    // back near 6000.
    EXPECT_NEAR(peak16(quiet), 6000, 2);

    // The waveform itself, both channels interleaved, comes back within the 16-bit step.
    const float scale = 12000.0f / 0.4f;
    for (int f = 0; f < loud.frames; f += 37)
        for (int c = 0; c < 2; ++c)
            ASSERT_NEAR(loud.data[static_cast<std::size_t>(f * 2 + c)], strokes[1].audio.getSample(c, f) * scale, 2.0)
                << "frame " << f << " channel " << c;

    ASSERT_EQ(sound->zones.size(), 2u);
    const auto& full = sound->zones[0];
    // The first stroke set no root or key range, so its zone reads back with root 60 over keys 0
    // to 127.
    EXPECT_EQ(full.rootKey, 60);
    EXPECT_EQ(full.lowKey, 0);
    EXPECT_EQ(full.highKey, 127);
    EXPECT_EQ(full.stroke, 0);
    EXPECT_EQ(full.velocity, -1); // full velocity range, even though the file says 100
    const auto& upper = sound->zones[1];
    EXPECT_EQ(upper.rootKey, 67);
    EXPECT_EQ(upper.lowKey, 65);
    EXPECT_EQ(upper.highKey, 69);
    EXPECT_EQ(upper.velLow, 64);
    EXPECT_EQ(upper.velHigh, 127);
    EXPECT_EQ(upper.stroke, 1);
    EXPECT_EQ(upper.velocity, 100);
    EXPECT_FALSE(upper.oneShot);
}

TEST(SvmLibrary, SingleStrokeReadsBackAtTwelveThousand)
{
    std::vector<sv::svm::Stroke> strokes{stroke(1, 2000, 0.5f)};
    // Input peaks of 0.5, 0.001 and 1.0 all read back with their loudest 16-bit sample at 11999 or
    // 12000.
    for (const float level : {0.5f, 0.001f, 1.0f})
    {
        SCOPED_TRACE(level);
        strokes[0].audio = tone(1, 2000, level);
        // A new folder per level, so each read sees only that level's file.
        TempFolder folder;
        const auto target = folder.dir.getChildFile("a.svm");
        juce::String writeError;
        ASSERT_TRUE(sv::svm::write(target, "a", "b", 48000.0, strokes, writeError)) << writeError;
        std::string error;
        const auto sound = sv::svm::read(target, error);
        ASSERT_NE(sound, nullptr) << error;
        EXPECT_GE(peak16(sound->strokes[0]), 11999);
        EXPECT_LE(peak16(sound->strokes[0]), 12000);
    }
}

TEST(SvmLibrary, ReplacesAnExistingLibraryAndIgnoresAStalePartFile)
{
    TempFolder folder;
    const auto target = folder.dir.getChildFile("Voz.svm");
    juce::String error;
    std::vector<sv::svm::Stroke> first{stroke(1, 1000, 0.5f)};
    ASSERT_TRUE(sv::svm::write(target, "Primera", "x", 48000.0, first, error)) << error;

    // A leftover ".part" from an interrupted run must not end up in front of the new library.
    ASSERT_TRUE(target.getSiblingFile("Voz.svm.part").replaceWithText("restos de otra vez"));
    std::vector<sv::svm::Stroke> second{stroke(2, 1500, 0.5f), stroke(1, 800, 0.5f)};
    ASSERT_TRUE(sv::svm::write(target, "Segunda", "x", 48000.0, second, error)) << error;
    EXPECT_FALSE(target.getSiblingFile("Voz.svm.part").exists());

    std::string readError;
    const auto sound = sv::svm::read(target, readError);
    ASSERT_NE(sound, nullptr) << readError;
    // The new name and a stereo 1500-frame first stroke show that the second library, not the
    // first or the stale part, is what the file now holds.
    EXPECT_EQ(sound->name, "Segunda");
    ASSERT_EQ(sound->strokes.size(), 2u);
    EXPECT_EQ(sound->strokes[0].channels, 2);
    EXPECT_EQ(sound->strokes[0].frames, 1500);
}

TEST(SvmLibrary, FailedWritesReportInSpanishAndKeepTheOldLibrary)
{
    TempFolder folder;
    const auto target = folder.dir.getChildFile("Vieja.svm");
    juce::String error;
    std::vector<sv::svm::Stroke> old{stroke(1, 1000, 0.5f)};
    ASSERT_TRUE(sv::svm::write(target, "Vieja", "x", 48000.0, old, error)) << error;
    const auto oldBytes = fileBytes(target);

    struct Case
    {
        const char* what;
        std::vector<sv::svm::Stroke> strokes;
        double sampleRate;
        std::string message;
    };
    // Each case must fail with its message and leave the earlier library's bytes untouched; in the
    // last one only the second, four-channel stroke cannot be encoded.
    std::vector<Case> cases;
    cases.push_back({"no strokes", {}, 48000.0, "No hay nada grabado."});
    cases.push_back({"sample rate 0", {stroke(1, 100, 0.5f)}, 0.0, "No se pudo comprimir el audio (FLAC)."});
    cases.push_back({"three channels", {stroke(3, 100, 0.5f)}, 48000.0, "No se pudo comprimir el audio (FLAC)."});
    cases.push_back({"no channels", {sv::svm::Stroke{}}, 48000.0, "No se pudo comprimir el audio (FLAC)."});
    cases.push_back({"second stroke fails", {stroke(1, 100, 0.5f), stroke(4, 100, 0.5f)}, 48000.0,
                     "No se pudo comprimir el audio (FLAC)."});

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        error.clear();
        EXPECT_FALSE(sv::svm::write(target, "Nueva", "x", c.sampleRate, c.strokes, error));
        EXPECT_EQ(error.toStdString(), c.message);
        EXPECT_EQ(fileBytes(target), oldBytes);
    }

    // A folder that does not exist names that folder.
    const auto missing = folder.dir.getChildFile("no existe");
    std::vector<sv::svm::Stroke> one{stroke(1, 100, 0.5f)};
    EXPECT_FALSE(sv::svm::write(missing.getChildFile("a.svm"), "a", "x", 48000.0, one, error));
    EXPECT_EQ(error.toStdString(), "No se puede escribir en " + missing.getFullPathName().toStdString());

    // When the finished library cannot take the target's place, the target stays as it was
    // and the ".part" file does not linger to fill the disk.
    const auto blocked = folder.dir.getChildFile("Ocupado.svm");
    // A non-empty folder at the target path means the finished library cannot be moved into its
    // place.
    ASSERT_TRUE(blocked.createDirectory());
    ASSERT_TRUE(blocked.getChildFile("dentro").replaceWithText("x"));
    EXPECT_FALSE(sv::svm::write(blocked, "Nueva", "x", 48000.0, one, error));
    // The message names the file, not its full path.
    EXPECT_EQ(error.toStdString(), "No se pudo guardar Ocupado.svm");
    EXPECT_TRUE(blocked.getChildFile("dentro").existsAsFile());
    EXPECT_FALSE(blocked.getSiblingFile("Ocupado.svm.part").exists());
}

TEST(SvmLibrary, AWriteTheDiskCutsShortKeepsTheOldLibraryAndSaysWhy)
{
    TempFolder folder;
    const auto target = folder.dir.getChildFile("Vieja.svm");
    juce::String error;
    ASSERT_TRUE(sv::svm::write(target, "Vieja", "x", 48000.0, {stroke(1, 1000, 0.5f)}, error)) << error;
    const auto oldBytes = fileBytes(target);

    // A small library reaches the system only at the flush; a large one is cut inside one of
    // its writes.
    const struct
    {
        const char* what;
        int frames;
        rlim_t limit;
    } cases[] = {{"at the flush", 100, 64}, {"inside a write", 400000, 300000}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        bool written = true;
        {
            // The limit holds only inside this block, so the fileBytes checks below read without
            // it.
            const ScopedFileSizeLimit small(c.limit);
            ASSERT_TRUE(small.isActive());
            written = sv::svm::write(target, "Nueva", "x", 48000.0, {stroke(2, c.frames, 0.5f)}, error);
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(error, juce::String::fromUTF8("No se pudo guardar Vieja.svm: no cabe en el disco (está lleno o no "
                                                "admite un archivo tan grande)."));
        EXPECT_EQ(fileBytes(target), oldBytes);
        EXPECT_FALSE(target.getSiblingFile("Vieja.svm.part").exists());
    }
}

TEST(SvmLibrary, ACancelAtAnyStepLeavesTheOldLibraryAndNoPart)
{
    TempFolder folder;
    const auto target = folder.dir.getChildFile("Vieja.svm");
    const auto part = target.getSiblingFile("Vieja.svm.part");
    juce::String error;
    ASSERT_TRUE(sv::svm::write(target, "Vieja", "x", 48000.0, {stroke(1, 1000, 0.5f)}, error)) << error;
    const auto oldBytes = fileBytes(target);
    // Two long stereo strokes: several encoding blocks each and an audio part of several
    // writing blocks (noise does not compress).
    std::vector<sv::svm::Stroke> strokes{stroke(2, 100000, 0.5f), stroke(2, 100000, 0.5f)};
    juce::Random random(7);
    for (int f = 0; f < 100000; ++f)
        strokes[1].audio.setSample(1, f, random.nextFloat() - 0.5f);

    int asked = 0;
    // Counting pass: the callback never returns true, so `asked` ends as the number of times write
    // polls for a cancel over this job.
    ASSERT_TRUE(sv::svm::write(folder.dir.getChildFile("Cuenta.svm"), "Nueva", "x", 48000.0, strokes, error,
                               [&asked] { return ++asked < 0; }))
        << error;
    // At least 10 polls, so the cancels below land at many separate stages.
    ASSERT_GE(asked, 10);

    int cancelledWithPart = 0;
    // Cancels at each poll in turn, from the first to the last one counted, and checks every time
    // that the old library is intact and no part file is left.
    for (int at = 1; at <= asked; ++at)
    {
        SCOPED_TRACE(at);
        int count = 0;
        error.clear();
        EXPECT_FALSE(sv::svm::write(target, "Nueva", "x", 48000.0, strokes, error, [&] {
            if (++count < at)
                return false;
            // Counts cancels that arrive while the .part file exists, that is, while the new
            // library is being written out.
            cancelledWithPart += part.exists() ? 1 : 0;
            return true;
        }));
        EXPECT_EQ(error, juce::String::fromUTF8("Cancelado."));
        EXPECT_EQ(fileBytes(target), oldBytes);
        EXPECT_FALSE(part.exists());
    }
    // Some of those cancels came while the new library was being written out.
    EXPECT_GE(cancelledWithPart, 3);
}

TEST(SvmLibrary, DamagedFilesGiveTheirMessage)
{
    TempFolder folder;
    const auto target = folder.dir.getChildFile("Base.svm");
    juce::String writeError;
    std::vector<sv::svm::Stroke> strokes{stroke(1, 3000, 0.5f), stroke(2, 2000, 0.3f)};
    ASSERT_TRUE(sv::svm::write(target, "Base", "x", 48000.0, strokes, writeError)) << writeError;
    const auto valid = fileBytes(target);
    const auto parts = split(valid);
    ASSERT_EQ(parts.records.size(), 2u);
    const auto& record = parts.records[0];
    // One zone on one stroke, for the cases that swap in a bad record.
    const std::string index = R"({"zones":[{"stroke":0}],"strokes":[{}]})";

    // Copy of the valid file with `with` written over the bytes from offset `at`; patched(8, {0})
    // clears the version's low byte, turning version 1 into 0.
    auto patched = [&](std::size_t at, std::vector<std::uint8_t> with) {
        auto bytes = valid;
        std::copy(with.begin(), with.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return bytes;
    };
    // Copy with the index length at bytes 12 to 15 replaced, low byte first.
    auto withIndexLength = [&](std::int32_t n) {
        Bytes bytes = valid;
        for (int i = 0; i < 4; ++i)
            bytes[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(n) >> (8 * i));
        return bytes;
    };
    // A FLAC stream whose header claims `frames` frames; the count sits in bytes 21 (low four
    // bits) to 25 of a stream that starts with its STREAMINFO block.
    auto claimingFrames = [](Bytes stream, std::uint64_t frames) {
        // The high four bits of byte 21 belong to the field before the count and are kept; the
        // count's top four bits go in the low nibble, the rest big-endian in bytes 22 to 25.
        stream[21] = static_cast<std::uint8_t>((stream[21] & 0xF0) | ((frames >> 32) & 0x0F));
        for (int i = 0; i < 4; ++i)
            stream[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(frames >> (24 - 8 * i));
        return stream;
    };
    // 200000 nested arrays under an extra member, far past the 64 levels the index cases below
    // accept.
    const std::string deep = R"({"zones":[{"stroke":0}],"strokes":[{}],"x":)" + std::string(200000, '[')
                             + std::string(200000, ']') + "}";
    juce::Random noise(7);
    juce::AudioBuffer<float> hiss(1, 20000);
    for (int f = 0; f < hiss.getNumSamples(); ++f)
        hiss.setSample(0, f, noise.nextFloat() - 0.5f);
    // Noise compresses poorly, so this stream is much larger than monoRecord; two of the
    // length-claim cases patch it.
    const Bytes noisy = flacStream(hiss);

    struct Case
    {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    // Cases run from the file's head inward: magic and size, version (version 2 fails even with a
    // non-JSON index), index bounds, index content and nesting, record bounds, FLAC content and
    // length, then zones. Nesting counts the outer object, so "65 levels deep" is that object plus
    // 64 arrays. 2^23 + 1 frames is one past the stroke limit.
    const std::vector<Case> cases{
        {"empty", {}, notALibrary},
        {"15 bytes", Bytes(valid.begin(), valid.begin() + 15), notALibrary},
        {"wrong magic", patched(0, {'s'}), notALibrary},
        {"version 2, before the index is looked at", assemble("no es json", {}, 2), badVersion},
        {"version 0", patched(8, {0}), badVersion},
        {"index length 0", withIndexLength(0), damaged},
        {"index length negative", withIndexLength(-5), damaged},
        {"index beyond the file", withIndexLength(static_cast<std::int32_t>(valid.size())), damaged},
        {"index not JSON", assemble("{\"zones\":[", {record}), damagedIndex},
        {"strokes not an array", assemble(R"({"zones":[{"stroke":0}],"strokes":{}})", {record}), damagedIndex},
        {"no zones member", assemble(R"({"strokes":[{}]})", {record}), damagedIndex},
        {"index a bare array", assemble("[[],[]]", {record}), damagedIndex},
        {"index nested past a real one", assemble(deep, {record}), damagedIndex},
        {"65 levels deep", assemble(R"({"zones":[{"stroke":0}],"strokes":[{}],"x":)" + std::string(64, '[')
                                        + std::string(64, ']') + "}",
                                    {record}),
         damagedIndex},
        {"number too long for the parser",
         assemble(R"({"zones":[{"stroke":0,"root":12345678901234567890123}],"strokes":[{}]})", {record}),
         damagedIndex},
        {"exponent too long for the parser",
         assemble(R"({"zones":[{"stroke":0,"root":1e12345678901234567890123}],"strokes":[{}]})", {record}),
         damagedIndex},
        {"fraction digits read as an integer after a minus sign",
         assemble(R"({"zones":[{"stroke":0,"root":-.12345678901234567890123}],"strokes":[{}]})", {record}),
         damagedIndex},
        {"minus sign swallowing a quote that hides deep nesting",
         assemble(R"({"zones":[{"stroke":0,"a":-"1,"b":)" + std::string(200000, '[') + std::string(200000, ']')
                      + R"(}],"strokes":[{}]})",
                  {record}),
         damagedIndex},
        {"stray byte read as a quote, hiding deep nesting",
         assemble(R"({"zones":[{"stroke":0,"a":"x)" "\xA2" R"(,"b":)" + std::string(200000, '[')
                      + std::string(200000, ']') + R"(}],"strokes":[{}]})",
                  {record}),
         damagedIndex},
        {"stray bytes read as digits",
         assemble(R"({"zones":[{"stroke":0,"root":1)" + std::string(30, '\xB5') + R"(}],"strokes":[{}]})", {record}),
         damagedIndex},
        {"cut inside the last record", Bytes(valid.begin(), valid.end() - 10), damagedAudio},
        {"record missing", assemble(R"({"zones":[{"stroke":0}],"strokes":[{},{}]})", {record}), damagedAudio},
        {"record length 0", assemble(index, {Bytes{}}), damagedAudio},
        {"record length cut short", Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(16 + parts.json.size() + 2)), damagedAudio},
        {"record not FLAC", assemble(index, {Bytes{'h', 'o', 'l', 'a', ' ', 'm', 'u', 'n', 'd', 'o'}}), damagedFlac},
        {"record FLAC head only", assemble(index, {Bytes(record.begin(), record.begin() + 20)}), damagedFlac},
        {"three channels", assemble(index, {flacStream(tone(3, 500, 0.5f))}), damagedFlac},
        {"length beyond what the bytes can hold", assemble(index, {claimingFrames(record, 0xFFFFFFFFull)}),
         damagedFlac},
        {"length beyond the stroke limit", assemble(index, {claimingFrames(noisy, (1ull << 23) + 1)}), tooLarge},
        {"stream that does not say its length", assemble(index, {claimingFrames(noisy, 0)}), damagedFlac},
        {"no zones", assemble(R"({"zones":[],"strokes":[{}]})", {record}), noZones},
        {"zone before the first stroke", assemble(R"({"zones":[{"stroke":-1}],"strokes":[{}]})", {record}),
         noZones},
        {"zone past the last stroke", assemble(R"({"zones":[{"stroke":1}],"strokes":[{}]})", {record}), noZones},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_EQ(readBytes(c.bytes, error), nullptr);
        EXPECT_EQ(error, c.message);
    }

    // Files that cannot be read at all.
    for (const auto& file : {folder.dir.getChildFile("no existe.svm"), folder.dir})
    {
        SCOPED_TRACE(file.getFullPathName());
        std::string error;
        EXPECT_EQ(sv::svm::read(file, error), nullptr);
        EXPECT_EQ(error, notALibrary);
    }

    // The base library itself is sound.
    std::string error;
    EXPECT_NE(readBytes(valid, error), nullptr) << error;
}

TEST(SvmLibrary, ReadsIndexValuesAsDescribed)
{
    std::string error;

    struct LoopCase
    {
        const char* stroke;
        bool loop;
        int loopStart;
        int loopEnd;
    };
    // In these cases a loop is on when 0 <= loopStart < loopEnd <= frames, here 1000. Equal ends,
    // an end of 1001, a negative start or a missing end turn it off, yet the values read are kept.
    // Out-of-range numbers clamp: 1e300 gives INT_MAX and -1e300 INT_MIN.
    const LoopCase loops[] = {
        {R"({"loopStart":100,"loopEnd":900})", true, 100, 900},
        {R"({"loopStart":100,"loopEnd":100})", false, 100, 100},
        {R"({"loopStart":0,"loopEnd":1000})", true, 0, 1000},
        {R"({"loopStart":0,"loopEnd":1001})", false, 0, 1001},
        {R"({"loopStart":-1,"loopEnd":10})", false, -1, 10},
        {R"({"loopStart":5})", false, 5, 0},
        {R"({"loopStart":1e300,"loopEnd":-1e300})", false, INT_MAX, INT_MIN},
        {R"({"channels":1,"frames":1000})", false, 0, 0},
    };
    for (const auto& c : loops)
    {
        SCOPED_TRACE(c.stroke);
        const auto sound = readIndex(std::string(R"({"zones":[{"stroke":0}],"strokes":[)") + c.stroke + "]}", error);
        ASSERT_NE(sound, nullptr) << error;
        // frames is 1000 in every case, the length of monoRecord's audio.
        EXPECT_EQ(sound->strokes[0].frames, 1000);
        EXPECT_EQ(sound->strokes[0].loop, c.loop);
        EXPECT_EQ(sound->strokes[0].loopStart, c.loopStart);
        EXPECT_EQ(sound->strokes[0].loopEnd, c.loopEnd);
    }

    struct RateCase
    {
        const char* member;
        double sampleRate;
    };
    // A missing, zero, negative or infinite (1e999) rate falls back to 48000; a fractional one is
    // kept as written.
    const RateCase rates[] = {
        {R"("sampleRate":22050,)", 22050.0}, {R"("sampleRate":44100.5,)", 44100.5},
        {R"("sampleRate":0,)", 48000.0},     {"", 48000.0},
        {R"("sampleRate":-8000,)", 48000.0}, {R"("sampleRate":1e999,)", 48000.0},
    };
    for (const auto& c : rates)
    {
        SCOPED_TRACE(c.member);
        const auto sound = readIndex(std::string("{") + c.member + R"("zones":[{"stroke":0}],"strokes":[{}]})", error);
        ASSERT_NE(sound, nullptr) << error;
        EXPECT_EQ(sound->strokes[0].sampleRate, c.sampleRate);
        // An index with no name member gives an empty name.
        EXPECT_EQ(sound->name, "");
    }

    struct ZoneCase
    {
        const char* zone;
        int velLow;
        int velHigh;
        int velocity;
    };
    // velocity reads as -1 when velLow <= 1 and velHigh >= 127, even when one is given. A missing
    // velocity is the midpoint truncated toward zero: (64 + 127) / 2 = 95 and (-7 + 0) / 2 = -3.
    // Two INT_MAX bounds stay INT_MAX without overflow. A zone with none of the three gives 0, 0,
    // 0.
    const ZoneCase zones[] = {
        {R"({"stroke":0,"velLow":1,"velHigh":127,"velocity":100})", 1, 127, -1},
        {R"({"stroke":0,"velLow":0,"velHigh":200,"velocity":100})", 0, 200, -1},
        {R"({"stroke":0,"velLow":64,"velHigh":127})", 64, 127, 95},
        {R"({"stroke":0,"velLow":2,"velHigh":127,"velocity":90})", 2, 127, 90},
        {R"({"stroke":0,"velLow":10,"velHigh":20,"velocity":15})", 10, 20, 15},
        {R"({"stroke":0,"velLow":-7,"velHigh":0})", -7, 0, -3},
        {R"({"stroke":0,"velLow":2147483647,"velHigh":2147483647})", INT_MAX, INT_MAX, INT_MAX},
        {R"({"stroke":0})", 0, 0, 0},
    };
    for (const auto& c : zones)
    {
        SCOPED_TRACE(c.zone);
        const auto sound = readIndex(std::string(R"({"zones":[)") + c.zone + R"(],"strokes":[{}]})", error);
        ASSERT_NE(sound, nullptr) << error;
        ASSERT_EQ(sound->zones.size(), 1u);
        EXPECT_EQ(sound->zones[0].velLow, c.velLow);
        EXPECT_EQ(sound->zones[0].velHigh, c.velHigh);
        EXPECT_EQ(sound->zones[0].velocity, c.velocity);
    }

    // Members a newer writer adds, nested up to 64 levels, are ignored.
    for (const std::string& extra : {std::string(R"("tags":["x"])"), std::string(R"("more":{"a":[{"b":[1]}]})"),
                                    R"("x":)" + std::string(61, '[') + std::string(61, ']')})
    {
        // 61 arrays inside member x of a zone object, itself inside the zones array and the root
        // object, make 64 levels, the deepest accepted here.
        SCOPED_TRACE(extra);
        const auto sound = readIndex(R"({"zones":[{"stroke":0,)" + extra + R"(}],"strokes":[{)" + extra + "}]}", error);
        ASSERT_NE(sound, nullptr) << error;
        EXPECT_EQ(sound->zones.size(), 1u);
    }

    // Zones that name no stroke are skipped; the others keep their order and values.
    const auto sound = readIndex(
        R"({"name":"Coro","zones":[{"stroke":-1},{"root":48,"low":40,"high":50,"velLow":1,"velHigh":127,"stroke":0},)"
        R"({"stroke":1},{"root":"62","stroke":0}],"strokes":[{}]})",
        error);
    ASSERT_NE(sound, nullptr) << error;
    EXPECT_EQ(sound->name, "Coro");
    ASSERT_EQ(sound->zones.size(), 2u);
    EXPECT_EQ(sound->zones[0].rootKey, 48);
    EXPECT_EQ(sound->zones[0].lowKey, 40);
    EXPECT_EQ(sound->zones[0].highKey, 50);
    // A root written as the string "62" is read as 62.
    EXPECT_EQ(sound->zones[1].rootKey, 62);
}

// What a library may cost is bounded by what real ones need, and a read can be stopped.
TEST(SvmLibrary, CostIsBoundedAndTheReadCanBeCancelled)
{
    // Uncompressible noise plus a long loud tone; the largest allocation allowed below is the
    // 50000-frame stereo stroke's 16-bit data, 200000 bytes.
    juce::Random noise(11);
    juce::AudioBuffer<float> hiss(2, 30000);
    for (int c = 0; c < 2; ++c)
        for (int f = 0; f < hiss.getNumSamples(); ++f)
            hiss.setSample(c, f, 0.8f * (noise.nextFloat() - 0.5f));
    const Bytes stereo = flacStream(hiss);
    const Bytes louder = flacStream(tone(2, 50000, 0.9f));
    const std::string two = R"({"zones":[{"stroke":0},{"stroke":1}],"strokes":[{},{}]})";
    const Bytes library = assemble(two, {stereo, louder});

    // The strokes are decoded straight into their 16-bit data: no request is larger than the
    // biggest stroke's own samples (a float or 32-bit copy of a stroke would be twice that).
    std::string error;
    std::unique_ptr<sv::nsmp::SampleSound> sound;
    std::size_t largest = 0;
    {
        sv::test::AllocationCounter counter;
        sound = readBytes(library, error);
        largest = counter.largest();
    }
    ASSERT_NE(sound, nullptr) << error;
    // The tone holds the library's loudest sample, so it reads back at 12000.
    EXPECT_NEAR(peak16(sound->strokes[1]), 12000, 1);
    EXPECT_LE(largest, 50000u * 2u * sizeof(std::int16_t));

    // A cancelled read stops before it has decoded anything.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(sv::svm::readBytes(library.data(), library.size(), "x.svm", error, &cancel), nullptr);
    EXPECT_EQ(error, "Cancelado.");

    // Seventeen streams that each claim 2^23 frames pass the stroke cap but hold more than the
    // 2^27 samples of a library; the claims are refused before a single sample is decoded (a
    // read that had started decoding would answer to the cancel flag instead).
    auto claiming = [](Bytes stream, std::uint64_t frames) {
        // Same patch as claimingFrames in the damaged-file test: the frame count in the STREAMINFO
        // header.
        stream[21] = static_cast<std::uint8_t>((stream[21] & 0xF0) | ((frames >> 32) & 0x0F));
        for (int i = 0; i < 4; ++i)
            stream[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(frames >> (24 - 8 * i));
        return stream;
    };
    const Bytes mono = flacStream(tone(1, 20000, 0.5f));
    // The mono stream must be at least 2^23 / 8192 = 1024 bytes long.
    ASSERT_GE(mono.size() * 8192u, std::size_t{1} << 23);
    std::string json = R"({"zones":[{"stroke":0}],"strokes":[)";
    std::vector<Bytes> records;
    // 17 claims of 2^23 frames total 142606336 samples, above 2^27 = 134217728; dropping one
    // leaves exactly 2^27, which passes the cap and so reaches the cancel.
    for (int i = 0; i < 17; ++i)
    {
        json += i == 0 ? "{}" : ",{}";
        records.push_back(claiming(mono, std::uint64_t{1} << 23));
    }
    json += "]}";
    const Bytes huge = assemble(json, records);
    EXPECT_EQ(sv::svm::readBytes(huge.data(), huge.size(), "x.svm", error, &cancel), nullptr);
    EXPECT_EQ(error, tooLarge);
    records.pop_back();
    // Cuts the trailing ",{}]}" (5 characters) and closes the array again, so the index lists 16
    // strokes for the 16 records.
    json = json.substr(0, json.size() - 5) + "]}";
    const Bytes justBelow = assemble(json, records);
    EXPECT_EQ(sv::svm::readBytes(justBelow.data(), justBelow.size(), "x.svm", error, &cancel), nullptr);
    EXPECT_EQ(error, "Cancelado.");
}

TEST(SvmLibrary, ALongIndexIsBoundedAndItsReadCanBeCancelled)
{
    // The largest index length accepted, 2^20 bytes.
    constexpr std::size_t bound = std::size_t{1} << 20;
    // An index of empty zone objects (each names stroke 0) padded with spaces to `bytes`.
    auto emptyZones = [](std::size_t bytes) {
        std::string json = R"({"strokes":[{}],"zones":[{})";
        // Adds ",{}" while it and the closing "]}" still fit, then pads to exactly `bytes` with
        // spaces, which JSON ignores; at 3 bytes a zone, 2^20 bytes hold about 349500 zones, above
        // bound / 4.
        while (json.size() + 5 <= bytes)
            json += ",{}";
        json += "]}";
        json.resize(bytes, ' ');
        return assemble(json, {monoRecord()});
    };

    // One byte past the bound: refused before it is parsed, so it costs next to nothing.
    const Bytes over = emptyZones(bound + 1);
    std::string error;
    {
        sv::test::AllocationCounter counter;
        EXPECT_EQ(readBytes(over, error), nullptr);
        // Fewer than 10 allocations shows the length is refused before any parsing starts.
        EXPECT_LT(counter.count(), 10u);
    }
    EXPECT_EQ(error, tooLarge);

    // At the bound the library reads (hundreds of thousands of zones on its one stroke)...
    const Bytes at = emptyZones(bound);
    auto sound = readBytes(at, error);
    ASSERT_NE(sound, nullptr) << error;
    EXPECT_GT(sound->zones.size(), bound / 4);

    // ...and a cancel set by then stops it before the index is parsed: not a single zone
    // object is made.
    std::atomic<bool> cancel{true};
    {
        sv::test::AllocationCounter counter;
        EXPECT_EQ(sv::svm::readBytes(at.data(), at.size(), "x.svm", error, &cancel), nullptr);
        EXPECT_LT(counter.count(), 10u);
    }
    EXPECT_EQ(error, "Cancelado.");
}
