// Opening Yamaha libraries in the processor: which performance is installed, what a failure
// leaves behind, the level-matching gain, and openings racing the audio and the editor.

#include "tests/fixtures/YsfcWriter.h"
#include "tests/plugin/ProcessorTestSupport.h"

#include "engines/Loudness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include "tests/plugin/TestHome.h"

using namespace sv::test;

namespace
{
// Sample rate and block size shared by probe.prepare and every renderBlock call; a 256-sample
// block at 48 kHz lasts about 5.3 ms.
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

/** An FM part that sounds on every key; `outputLevel` sets how loud. */
sv::ysfc::FmPart fmPart(const std::string& name, int outputLevel = 99)
{
    // Starts from a copy of the first FM part of testFmPerformance, so every other setting comes
    // from there; only the name and the operators' output levels change.
    sv::ysfc::FmPart part = testFmPerformance().fmParts.front();
    part.name = name;
    for (auto& op : part.ops)
        op.outputLevel = outputLevel;
    return part;
}

/** A sample part with one element playing waveform `wave` from bank `bank`. */
sv::ysfc::AwmPart samplePart(int wave, int bank = 1)
{
    // Bank 1 refers to the waves written into the library file. Bank 0, as performance 3 and
    // memoryOnlyLibrary use it, stands for the instrument's memory, which the processor cannot
    // play.
    sv::ysfc::AwmElement element;
    element.on = true;
    element.waveBank = bank;
    element.wave = wave;
    sv::ysfc::AwmPart part;
    part.name = "Muestra";
    part.elements.push_back(element);
    return part;
}

YsfcPerformance performance(const std::string& name, std::vector<YsfcPart> parts)
{
    YsfcPerformance p;
    p.name = name;
    p.parts = std::move(parts);
    return p;
}

/** One looped sine waveform over every key. */
YsfcWave sineWave()
{
    // Level 255, rate 48000 and root key 60 let the one keybank play at its recorded pitch on
    // middle C and be transposed for other keys.
    sv::ysfc::Keybank bank;
    bank.level = 255;
    bank.sampleRate = 48000;
    bank.rootKey = 60;
    bank.loopStart = 0;
    bank.loopEnd = 4799;
    // 4800 samples at 48 kHz last 0.1 s and hold exactly ten cycles, a 100 Hz tone. Because the
    // loop runs from 0 to 4799, the last sample joins the first without a jump. The amplitude of
    // 16000 is about half of int16 full scale.
    std::vector<int16_t> pcm(4800);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(16000.0 * std::sin(2.0 * 3.141592653589793 * 10.0 * double(i) / 4800.0));
    YsfcWave wave;
    wave.name = "Seno";
    wave.add(bank, std::move(pcm));
    return wave;
}

/** Performances 0 (drums), 1 (FM "Brillo"), 2 (samples "Coro"), 3 (samples from the
    instrument's memory), 4 (quiet FM "Suave"): playable are 1, 2 and 4. */
YsfcWriter mixedLibrary()
{
    YsfcWriter w;
    w.performances.push_back(performance("Bateria", { YsfcPart::drumPart(samplePart(1)) }));
    w.performances.push_back(performance("Brillo", { YsfcPart::fmPart(fmPart("FM")) }));
    w.performances.push_back(performance("Coro", { YsfcPart::samplePart(samplePart(1)) }));
    w.performances.push_back(performance("Memoria", { YsfcPart::samplePart(samplePart(1, 0)) }));
    w.performances.push_back(performance("Suave", { YsfcPart::fmPart(fmPart("FM", 60)) }));
    // The library holds a single wave. As the gain test checks, only "Coro" (performance 2) ends
    // up loading samples from it.
    w.waves.push_back(sineWave());
    return w;
}

/** Only performances whose waves are in the instrument's memory: nothing playable. */
YsfcWriter memoryOnlyLibrary()
{
    // Neither performance can be installed, because one needs the instrument's memory and the
    // other is drums, and no wave is written. Every opening of this library must therefore fail.
    YsfcWriter w;
    w.performances.push_back(performance("Memoria", { YsfcPart::samplePart(samplePart(1, 0)) }));
    w.performances.push_back(performance("Bateria", { YsfcPart::drumPart(samplePart(1)) }));
    return w;
}

// Counts change callbacks. They only arrive inside dispatchPendingMessages, on the test's own
// thread, so the plain int needs no guard.
struct ChangeCounter : juce::ChangeListener
{
    void changeListenerCallback(juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};

// Each test gets a fresh processor, prepared by the probe at kRate and kBlock before anything is
// opened.
class ProcessorYamahaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = testTemporaryFolder()
                     .getNonexistentChildFile("sv-yamaha", "", false);
        // getNonexistentChildFile picks a name that does not exist yet, so each test writes its
        // libraries into a fresh folder, which TearDown deletes with everything in it.
        ASSERT_TRUE(folder.createDirectory());
        // The listener is registered before any opening, so takeChanges sees every change message
        // the processor sends during the test.
        processor->changeBroadcaster.addChangeListener(&changes);
        probe.prepare(kRate, kBlock);
    }

    // The listener is removed here because the member `changes` is destroyed before `processor`;
    // otherwise the broadcaster would keep a pointer to a destroyed listener.
    void TearDown() override
    {
        processor->changeBroadcaster.removeChangeListener(&changes);
        folder.deleteRecursively();
    }

    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value. A
    // failed write still returns the path, and the test then fails on opening it.
    juce::File write(const YsfcWriter& library, const juce::String& name)
    {
        const auto file = folder.getChildFile(name);
        EXPECT_TRUE(library.write(file.getFullPathName().toStdString()));
        return file;
    }

    juce::String status()
    {
        // statusText is read under statusLock because openFm can write it from another thread, as
        // the racing test does.
        const juce::ScopedLock lock(processor->statusLock);
        return processor->statusText;
    }

    /** Change messages sent since the last call. */
    int takeChanges()
    {
        // Delivers queued change messages at once, without running a message loop. JUCE's
        // ChangeBroadcaster merges several pending messages into one callback, so a successful
        // opening counts as 1.
        processor->changeBroadcaster.dispatchPendingMessages();
        const int count = changes.count;
        changes.count = 0;
        return count;
    }

    float parameter(const juce::String& paramId) { return processor->apvts.getRawParameterValue(paramId)->load(); }

    /** Peak of the FM section alone while it holds middle C for a few blocks. */
    float fmPeak()
    {
        soloSection(probe, 4);
        float peak = 0.0f;
        // Eight blocks of 256 samples are about 43 ms. The note starts in the first block only,
        // and the peak is the highest over all eight.
        for (int block = 0; block < 8; ++block)
        {
            auto midi = block == 0 ? midiOf({ { juce::MidiMessage::noteOn(1, 60, uint8_t(100)), 0 } }) : juce::MidiBuffer {};
            peak = std::max(peak, peakOf(renderBlock(*processor, kBlock, midi)));
        }
        // Silences the section after measuring, so the next fmPeak call in a loop starts from rest
        // rather than from a held note.
        renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::allControllersOff(1), 0 },
                                                 { juce::MidiMessage::allSoundOff(1), 0 } }));
        return peak;
    }

    // Declared first, so JUCE is initialised before the processor is built and shut down only
    // after it is destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<OrvelProcessor> processor = std::make_unique<OrvelProcessor>();
    ProcessorProbe probe { *processor };
    ChangeCounter changes;
    juce::File folder;
};
} // namespace

TEST_F(ProcessorYamahaTest, NothingIsOpenAtFirst)
{
    const auto choice = processor->fmChoice();
    EXPECT_EQ(choice.library, nullptr);
    EXPECT_TRUE(choice.playable.empty());
    EXPECT_TRUE(choice.file.isEmpty());
    EXPECT_EQ(choice.index, -1);
    EXPECT_EQ(processor->currentFmName(), "FM");
    EXPECT_EQ(processor->fmGain.load(), 1.0f);
}

// If the requested index is playable, that performance is installed. Drums (0), memory waves (3),
// out-of-range (99) and -1 all fall back to the first playable performance, index 1.
TEST_F(ProcessorYamahaTest, InstallsTheRequestedPerformanceOrTheFirstPlayable)
{
    const auto file = write(mixedLibrary(), "Mezcla.X8L");
    struct Case { int requested; int installed; const char* name; };
    const Case cases[] = {
        { 2, 2, "Coro" }, { -1, 1, "Brillo" }, { 0, 1, "Brillo" }, // drums are never played
        { 4, 4, "Suave" }, { 3, 1, "Brillo" }, // waves of the instrument's memory
        { 99, 1, "Brillo" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "requested " << c.requested);
        ASSERT_TRUE(processor->openFm(file, c.requested));
        const auto choice = processor->fmChoice();
        ASSERT_NE(choice.library, nullptr);
        EXPECT_EQ(choice.playable, (std::vector<int> { 1, 2, 4 }));
        EXPECT_EQ(choice.file, file.getFullPathName());
        EXPECT_EQ(choice.index, c.installed);
        EXPECT_EQ(processor->currentFmName(), c.name);
        // A successful opening is expected to announce itself with exactly one change message.
        EXPECT_EQ(takeChanges(), 1);
        EXPECT_GT(fmPeak(), 0.01f) << "the installed performance plays";
    }
    // playableFm gives the same list from the library alone, without the processor's state.
    EXPECT_EQ(OrvelProcessor::playableFm(*processor->fmChoice().library), (std::vector<int> { 1, 2, 4 }));
}

TEST_F(ProcessorYamahaTest, TheSameFileInAnyCaseReusesTheOpenLibraryWithoutReadingIt)
{
    const auto file = write(mixedLibrary(), "Mezcla.X8L");
    ASSERT_TRUE(processor->openFm(file, 1));
    const auto opened = processor->fmChoice().library;
    ASSERT_TRUE(file.deleteFile()); // a second read would fail

    // Only the path's letter case differs. The file itself is already deleted, so reaching the
    // same library object proves the path comparison ignores case and nothing was read again.
    const juce::File otherCase(file.getFullPathName().toUpperCase());
    ASSERT_TRUE(processor->openFm(otherCase, 4));
    const auto choice = processor->fmChoice();
    EXPECT_EQ(choice.library, opened);
    EXPECT_EQ(choice.index, 4);
    EXPECT_EQ(choice.file, otherCase.getFullPathName());
    EXPECT_EQ(processor->currentFmName(), "Suave");
    EXPECT_GT(fmPeak(), 0.01f);

    // With its file gone the sample performance's waves cannot be loaded: it is installed
    // without them and its sample part stays silent.
    ASSERT_TRUE(processor->openFm(otherCase, 2));
    EXPECT_EQ(processor->fmChoice().index, 2);
    EXPECT_EQ(processor->currentFmName(), "Coro");
    soloSection(probe, 4);
    renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOn(1, 60, uint8_t(100)), 0 } }));
    // Silence is checked here by counting active voices rather than by measuring a peak.
    EXPECT_EQ(processor->activeVoices.load(), 0);
}

TEST_F(ProcessorYamahaTest, TheGainMatchesTheMeasuredLoudnessOfEachPerformance)
{
    const auto writer = mixedLibrary();
    const auto file = write(writer, "Mezcla.X8L");
    std::string error;
    // The expected gain is worked out separately from the processor, from a fresh read of the same
    // file.
    const auto library = sv::ysfc::readLibrary(file.getFullPathName().toStdString(), error);
    ASSERT_TRUE(library.has_value()) << error;

    std::vector<float> gains;
    for (int index : { 1, 2, 4 })
    {
        SCOPED_TRACE(index);
        const auto& perf = library->performances[size_t(index)];
        const auto samples = sv::awm::loadSamples(library->path, perf, library->waveforms);
        EXPECT_EQ(samples == nullptr, index != 2) << "only the sample performance has waves";
        const float expected = sv::awm::levelMatchingGain(sv::awm::measureLoudness(perf, samples.get()));

        ASSERT_TRUE(processor->openFm(file, index));
        EXPECT_FLOAT_EQ(processor->fmGain.load(), expected);
        gains.push_back(processor->fmGain.load());
    }
    // The sample performance measures inside the -12..+12 dB window, so its gain is its own.
    EXPECT_GT(gains[1], 0.3f);
    // The window from -12 dB to +12 dB is ×0.251 to ×3.98 in linear gain. Bounds of 0.3 and 3.9
    // sit inside it, so a gain clamped at either edge would fail.
    EXPECT_LT(gains[1], 3.9f);

    // The gain reaches the section while "fmNormalize" is on, and only then.
    ASSERT_TRUE(processor->openFm(file, 4));
    // The parameter takes effect during the next rendered block, which is why each set is followed
    // by renderBlock before the gain is read.
    probe.set(id::fmNormalize, 1.0f);
    renderBlock(*processor, kBlock);
    EXPECT_EQ(probe.fm().gain, processor->fmGain.load());
    probe.set(id::fmNormalize, 0.0f);
    renderBlock(*processor, kBlock);
    EXPECT_EQ(probe.fm().gain, 1.0f);
}

TEST_F(ProcessorYamahaTest, AFailedOpeningOnlyChangesTheStatusText)
{
    const auto good = write(mixedLibrary(), "Mezcla.X8L");
    const auto memoryOnly = write(memoryOnlyLibrary(), "Fabrica.X7L");
    // The three failures: a library with nothing playable, a file whose contents are not a
    // library, and a path that does not exist.
    const auto garbage = folder.getChildFile("Roto.X8U");
    ASSERT_TRUE(garbage.replaceWithText("esto no es una librería"));
    const auto missing = folder.getChildFile("Nada.X7U");

    std::string garbageError, missingError;
    // Both expected messages come from readLibrary itself, so each status text is the file name
    // followed by the reader's own error.
    ASSERT_FALSE(sv::ysfc::readLibrary(garbage.getFullPathName().toStdString(), garbageError));
    ASSERT_FALSE(sv::ysfc::readLibrary(missing.getFullPathName().toStdString(), missingError));

    ASSERT_TRUE(processor->openFm(good, 2));
    const auto before = processor->fmChoice();
    const float gainBefore = processor->fmGain.load();
    // Discards the change message left by the successful opening above.
    takeChanges();

    const std::pair<juce::File, juce::String> cases[] = {
        { memoryOnly, juce::String::fromUTF8("Fabrica.X7L: no tiene performances que Orvel pueda tocar (sus muestras "
                                             "son de la memoria del instrumento o están en formato WXC).") },
        { garbage, "Roto.X8U: " + juce::String::fromUTF8(garbageError.c_str()) },
        { missing, "Nada.X7U: " + juce::String::fromUTF8(missingError.c_str()) },
    };
    for (const auto& [file, text] : cases)
    {
        SCOPED_TRACE(file.getFileName());
        // -1 asks for the first playable performance.
        EXPECT_FALSE(processor->openFm(file, -1));
        EXPECT_EQ(status(), text);
        const auto after = processor->fmChoice();
        EXPECT_EQ(after.library, before.library);
        EXPECT_EQ(after.file, before.file);
        EXPECT_EQ(after.index, 2);
        EXPECT_EQ(after.playable, before.playable);
        EXPECT_EQ(processor->fmGain.load(), gainBefore);
        EXPECT_EQ(takeChanges(), 0) << "openFm leaves the change message to its caller";
        EXPECT_GT(fmPeak(), 0.01f) << "the previous performance keeps playing";
    }

    // A successful opening clears the text.
    ASSERT_TRUE(processor->openFm(good, 1));
    EXPECT_TRUE(status().isEmpty());
}

TEST_F(ProcessorYamahaTest, LoadFmPerformanceSwitchesTheSectionOnOnlyWhenItOpens)
{
    const auto good = write(mixedLibrary(), "Mezcla.X8L");
    const auto memoryOnly = write(memoryOnlyLibrary(), "Fabrica.X7L");
    // fmOn is cleared first, so the test can see whether loading switches it back on.
    probe.set(id::fmOn, 0.0f);
    takeChanges();

    // Nothing has been opened yet, so the failed load leaves the index at -1.
    processor->loadFmPerformance(memoryOnly, 0);
    EXPECT_EQ(parameter(id::fmOn), 0.0f);
    EXPECT_EQ(takeChanges(), 1) << "so the editor shows the status text";
    EXPECT_EQ(processor->fmChoice().index, -1);

    processor->loadFmPerformance(good, 4);
    EXPECT_EQ(parameter(id::fmOn), 1.0f);
    EXPECT_EQ(processor->fmChoice().index, 4);
    EXPECT_EQ(takeChanges(), 1);
}

TEST_F(ProcessorYamahaTest, OpeningOnAnotherThreadRacesNeitherTheAudioNorTheEditor)
{
    // The host may restore its state on a thread of its own while the audio thread plays and
    // the editor reads the names; run under the thread sanitizer this shows any unguarded
    // member.
    const auto first = write(mixedLibrary(), "Mezcla.X8L");
    // A second file with the same contents at another path, so the openings alternate between two
    // libraries instead of reusing one.
    const auto second = write(mixedLibrary(), "Otra.X8L");
    soloSection(probe, 4);
    std::atomic<bool> done { false };
    std::thread opener([&] {
        for (int i = 0; i < 6; ++i)
            processor->openFm(i % 2 == 0 ? first : second, i % 3 == 0 ? 2 : 1);
        done = true;
    });
    int blocks = 0;
    // Keeps rendering until the opener has finished and at least four blocks have been played.
    while (!done || blocks < 4)
    {
        // A new note every eighth block, with the key cycling through an octave from 60.
        auto midi = blocks % 8 == 0 ? midiOf({ { juce::MidiMessage::noteOn(1, 60 + blocks % 12, uint8_t(90)), 0 } })
                                    : juce::MidiBuffer {};
        const auto buffer = renderBlock(*processor, kBlock, midi);
        EXPECT_TRUE(allFinite(buffer));
        const auto choice = processor->fmChoice();
        // Before the first opening finishes there is no library. Once there is one, index and file
        // must always be consistent with it.
        if (choice.library != nullptr)
        {
            ASSERT_GE(choice.index, 0);
            ASSERT_LT(size_t(choice.index), choice.library->performances.size());
            EXPECT_TRUE(choice.file.endsWith("Mezcla.X8L") || choice.file.endsWith("Otra.X8L"));
        }
        EXPECT_FALSE(processor->currentFmName().isEmpty());
        ++blocks;
    }
    // Joined before the final checks, so the last opening is complete.
    opener.join();
    const auto choice = processor->fmChoice();
    EXPECT_EQ(choice.file, second.getFullPathName());
    EXPECT_EQ(choice.index, 1);
}
