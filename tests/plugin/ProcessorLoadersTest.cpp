// The sound loaders driven headlessly: a load is started, the test waits for its kind's
// loading flag to drop and then plays the timer's part by calling timerCallback.

#include "formats/npno/PianoReader.h"
#include "formats/nsmp/SampleReader.h"
#include "formats/svm/SvmLibrary.h"
#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"
#include "tests/fixtures/NpnoWriter.h"
#include "tests/fixtures/NsmpWriter.h"
#include "tests/plugin/Printers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

// Builds the fixture's default piano shape; `pedalStrokes` decides whether the file carries
// resonance strokes, which is what makes the string-resonance switch reload a piano (a piano
// written with them is read again when the switch changes, one without is left alone).
bool writePiano(const juce::File& file, bool pedalStrokes = false)
{
    sv::test::PianoShape shape;
    shape.pedalStrokes = pedalStrokes;
    return sv::test::writeNpnoFile(file.getFullPathName().toStdString(), sv::test::makeNpnoPiano(shape));
}

// A sine sample whose header name is "Prueba"; DisplayNames expects that name back from the loaded
// sound.
bool writeNordSample(const juce::File& file)
{
    return sv::test::writeNsmp(file.getFullPathName().toStdString(), sv::test::sineNsmp("Prueba"));
}

// An own-format library with one mono stroke of 2000 samples: a sine of amplitude 0.5 and a period
// of 100 samples, so 480 Hz at the 48000 Hz rate written below, about 42 ms long. Only success is
// returned; `error` is dropped.
bool writeOwnLibrary(const juce::File& file)
{
    sv::svm::Stroke stroke;
    stroke.audio.setSize(1, 2000);
    for (int i = 0; i < 2000; ++i)
        stroke.audio.setSample(0, i, 0.5f * std::sin(2.0f * juce::MathConstants<float>::pi * float(i) / 100.0f));
    juce::String error;
    return sv::svm::write(file, "Prueba", "Pruebas", 48000.0, { stroke }, error);
}

/** One kind of load as the tests see it. */
struct Kind
{
    // Used as the suffix of each parameterised test's name via kindName, so it must stay a valid
    // test-name fragment.
    const char* name;
    const char* extension;
    // Starts a load of this kind on the processor; the result arrives only after the loading flag
    // drops and a timer tick hands it off.
    std::function<void(OrvelProcessor&, const juce::File&)> load;
    // The installed sound's address, compared by identity to tell "kept" from "replaced"; nullptr
    // when nothing is installed.
    std::function<const void*(const OrvelProcessor&)> installed;
    // The path the processor reports for the installed sound; empty when nothing was ever
    // installed.
    std::function<juce::String(const OrvelProcessor&)> path;
    // The kind's loading flag, which waitForLoaders and the tests poll.
    std::function<bool(const OrvelProcessor&)> loading;
    // Writes a file this kind's reader accepts.
    std::function<bool(const juce::File&)> writeGood;
    /** What the kind's reader says about `file`. */
    std::function<std::string(const juce::File&)> readerMessage;
};

// Runs the piano reader directly on `file` and keeps only its error text; an empty string means
// the reader accepted the file. Tests compare the processor's status line against this.
std::string pianoMessage(const juce::File& file)
{
    std::string error;
    sv::loadPiano(file.getFullPathName().toStdString(), error);
    return error;
}

// As pianoMessage, for the Nord sample reader.
std::string nordSampleMessage(const juce::File& file)
{
    std::string error;
    sv::nsmp::loadSample(file.getFullPathName().toStdString(), error);
    return error;
}

// As pianoMessage, for the own-library reader.
std::string ownLibraryMessage(const juce::File& file)
{
    std::string error;
    sv::svm::read(file, error);
    return error;
}

// Five kinds. The sample and synth-sample loaders each appear twice, once per file format, so each
// entry point is tested with both readers. Each brace list must follow Kind's field order.
const Kind kKinds[] = {
    { "piano", ".npno", [](OrvelProcessor& p, const juce::File& f) { p.loadPiano(f); },
      [](const OrvelProcessor& p) -> const void* { return p.currentPiano(); },
      [](const OrvelProcessor& p) { return p.pianoPath; }, [](const OrvelProcessor& p) { return p.pianoLoading.load(); },
      [](const juce::File& f) { return writePiano(f); }, pianoMessage },
    { "sampleNord", ".nsmp4", [](OrvelProcessor& p, const juce::File& f) { p.loadSample(f); },
      [](const OrvelProcessor& p) -> const void* { return p.currentSample(); },
      [](const OrvelProcessor& p) { return p.samplePath; }, [](const OrvelProcessor& p) { return p.sampleLoading.load(); },
      writeNordSample, nordSampleMessage },
    { "sampleOwn", ".svm", [](OrvelProcessor& p, const juce::File& f) { p.loadSample(f); },
      [](const OrvelProcessor& p) -> const void* { return p.currentSample(); },
      [](const OrvelProcessor& p) { return p.samplePath; }, [](const OrvelProcessor& p) { return p.sampleLoading.load(); },
      writeOwnLibrary, ownLibraryMessage },
    { "synthNord", ".nsmp4", [](OrvelProcessor& p, const juce::File& f) { p.loadSynthSample(f); },
      [](const OrvelProcessor& p) -> const void* { return p.currentSynthSample(); },
      [](const OrvelProcessor& p) { return p.synthSamplePath; },
      [](const OrvelProcessor& p) { return p.synthSampleLoading.load(); }, writeNordSample, nordSampleMessage },
    { "synthOwn", ".svm", [](OrvelProcessor& p, const juce::File& f) { p.loadSynthSample(f); },
      [](const OrvelProcessor& p) -> const void* { return p.currentSynthSample(); },
      [](const OrvelProcessor& p) { return p.synthSamplePath; },
      [](const OrvelProcessor& p) { return p.synthSampleLoading.load(); }, writeOwnLibrary, ownLibraryMessage },
};

// Runs the processor with no message loop: the test calls timerCallback itself and counts the
// change messages of the processor's changeBroadcaster by delivering them synchronously.
class LoadersTest : public ::testing::Test, private juce::ChangeListener
{
protected:
    void SetUp() override
    {
        // A per-test folder under the home directory named after the running test;
        // getNonexistentSibling picks a fresh name if an earlier run left one behind.
        folder = juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                     .getChildFile("loaders")
                     .getChildFile(::testing::UnitTest::GetInstance()->current_test_info()->name())
                     .getNonexistentSibling();
        // The processor already exists here, because it is built in the member initialiser, before
        // SetUp runs.
        ASSERT_TRUE(folder.createDirectory());
        processor->changeBroadcaster.addChangeListener(this);
    }

    void TearDown() override
    {
        // Order matters: the listener is removed first, then the processor is destroyed, and the
        // folder is deleted only after that, once no loader is left reading files in it.
        processor->changeBroadcaster.removeChangeListener(this);
        processor.reset();
        folder.deleteRecursively();
    }

    /** Destroys the processor, whatever it is doing, and makes a new one. */
    void replaceProcessor()
    {
        // The old processor is destroyed by the assignment below only after the new one is built,
        // so the listener has to be moved from the old broadcaster to the new one.
        processor->changeBroadcaster.removeChangeListener(this);
        processor = std::make_unique<OrvelProcessor>();
        processor->changeBroadcaster.addChangeListener(this);
    }

    /** Change messages delivered since the last call. */
    int takeChanges()
    {
        // Delivers pending messages on this thread so the count is complete. std::exchange resets
        // it to zero, so each call reports only what arrived since the last one. A JUCE
        // ChangeBroadcaster merges messages sent before one delivery, which is why most checks use
        // at least one.
        processor->changeBroadcaster.dispatchPendingMessages();
        return std::exchange(changes, 0);
    }

    /** One timer tick, its change messages delivered. */
    void tick()
    {
        // Plays the timer's part: hands off finished loads and reaps threads.
        processor->timerCallback();
        processor->changeBroadcaster.dispatchPendingMessages();
    }

    bool anyLoading() const
    {
        // True while any of the three loaders still has its flag raised.
        return processor->pianoLoading.load() || processor->sampleLoading.load()
            || processor->synthSampleLoading.load();
    }

    /** Waits until no loader is busy; false after a minute (a bound for failures only). */
    bool waitForLoaders() const
    {
        // The one-minute bound only ends a failing test; a passing wait returns as soon as every
        // flag drops.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (anyLoading())
        {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    /** Waits for the loaders, then ticks. */
    void settle()
    {
        // A flag dropping does not install anything; the tick that follows performs the hand-off.
        ASSERT_TRUE(waitForLoaders());
        tick();
    }

    juce::String status()
    {
        const juce::ScopedLock lock(processor->statusLock);
        return processor->statusText;
    }

    juce::File badFile(const char* extension)
    {
        // Text that no sound reader accepts, saved under the kind's extension so the status can be
        // compared with that kind's reader message.
        const auto file = folder.getChildFile(juce::String("roto") + extension);
        EXPECT_TRUE(file.replaceWithText("esto no es un sonido, solo texto"));
        return file;
    }

    // Declared before the processor, so JUCE is initialised before the processor is built and shut
    // down after it is destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<OrvelProcessor> processor = std::make_unique<OrvelProcessor>();
    juce::File folder;

private:
    // Only runs inside dispatchPendingMessages, which the test calls on its own thread, so the
    // counter needs no lock.
    void changeListenerCallback(juce::ChangeBroadcaster*) override { ++changes; }
    int changes = 0;
};

class KindTest : public LoadersTest, public ::testing::WithParamInterface<int>
{
protected:
    // Bound once at construction from the test parameter, an index into kKinds.
    const Kind& kind = kKinds[GetParam()];
};

std::string kindName(const ::testing::TestParamInfo<int>& info)
{
    return kKinds[info.param].name;
}

// Range(0, 5) gives parameters 0 to 4, one instantiation per row of kKinds.
INSTANTIATE_TEST_SUITE_P(Kinds, KindTest, ::testing::Range(0, int(std::size(kKinds))), kindName);

TEST_P(KindTest, InstallsAGoodFileAndKeepsItWhenALaterLoadFails)
{
    const auto good = folder.getChildFile(juce::String("bueno") + kind.extension);
    ASSERT_TRUE(kind.writeGood(good));

    kind.load(*processor, good);
    settle();
    ASSERT_NE(kind.installed(*processor), nullptr);
    EXPECT_EQ(kind.path(*processor), good.getFullPathName());
    // A successful load leaves the status line empty.
    EXPECT_EQ(status(), juce::String());
    EXPECT_GE(takeChanges(), 1);
    // Kept so the test can check later that the failing load neither replaces nor reinstalls the
    // sound.
    const void* installed = kind.installed(*processor);

    const auto bad = badFile(kind.extension);
    const auto message = kind.readerMessage(bad);
    // Precondition: the reader must reject the bad file, or the expected status below would be
    // just the name and ": ".
    ASSERT_FALSE(message.empty());
    kind.load(*processor, bad);
    // Drains the start message, so the count checked after settle comes from the failure hand-off.
    takeChanges();
    settle();
    EXPECT_EQ(kind.installed(*processor), installed);
    EXPECT_EQ(kind.path(*processor), good.getFullPathName());
    // The status format is the file name, ": ", then the reader's error text decoded from UTF-8.
    EXPECT_EQ(status(), bad.getFileName() + ": " + juce::String::fromUTF8(message.c_str()));
    EXPECT_GE(takeChanges(), 1) << "the failure reaches the editor";

    // Nothing is left to hand off or report.
    tick();
    // The first tick may still reap the finished thread and send its message, which the earlier
    // drain covers; after both ticks no further message and no change of sound may appear.
    tick();
    EXPECT_EQ(takeChanges(), 0);
    EXPECT_EQ(kind.installed(*processor), installed);
}

TEST_P(KindTest, ANewerRequestDropsAFinishedLoadThatWasNotInstalledYet)
{
    const auto first = folder.getChildFile(juce::String("primero") + kind.extension);
    const auto second = folder.getChildFile(juce::String("segundo") + kind.extension);
    ASSERT_TRUE(kind.writeGood(first));
    ASSERT_TRUE(kind.writeGood(second));
    const auto bad = badFile(kind.extension);

    // The first load finishes but no tick comes before the next request, which fails: the
    // first sound must not appear under any path.
    kind.load(*processor, first);
    // The first load has finished but has not been handed off, because only a tick installs it.
    ASSERT_TRUE(waitForLoaders());
    // The newer request must throw away the finished but pending result, not install it under
    // either path.
    kind.load(*processor, bad);
    settle();
    EXPECT_EQ(kind.installed(*processor), nullptr);
    // The path stays empty because nothing has ever been installed in this processor.
    EXPECT_EQ(kind.path(*processor), juce::String());
    EXPECT_TRUE(status().startsWith(bad.getFileName() + ": "));

    // Likewise when the newer request succeeds: a tick while it loads installs nothing else.
    kind.load(*processor, first);
    ASSERT_TRUE(waitForLoaders());
    kind.load(*processor, second);
    // A tick while the second load runs must not install the finished first sound in the meantime.
    tick();
    EXPECT_NE(kind.path(*processor), first.getFullPathName());
    settle();
    EXPECT_EQ(kind.path(*processor), second.getFullPathName());
    EXPECT_NE(kind.installed(*processor), nullptr);
}

TEST_P(KindTest, AFileCutShortFailsWithItsReadersMessage)
{
    // A new version copied over the file, or a drive gone, leaves a good file cut short: each
    // reader answers with its message where its header, its index or its audio ends early.
    const auto whole = folder.getChildFile(juce::String("entero") + kind.extension);
    ASSERT_TRUE(kind.writeGood(whole));
    // The cuts land at roughly 3%, 50% and 99% of the file: for a 10000-byte file that is 300,
    // 5000 and 9900 bytes (size_t truncates).
    for (const double fraction : {0.03, 0.5, 0.99})
    {
        SCOPED_TRACE(fraction);
        // The same name is reused on each pass; replaceWithData overwrites the previous cut.
        const auto cut = folder.getChildFile(juce::String("cortado") + kind.extension);
        juce::MemoryBlock bytes;
        ASSERT_TRUE(whole.loadFileAsData(bytes));
        ASSERT_TRUE(cut.replaceWithData(bytes.getData(), size_t(double(bytes.getSize()) * fraction)));
        const auto message = kind.readerMessage(cut);
        // Precondition: every cut must be rejected by the reader, otherwise the status comparison
        // would not be meaningful.
        ASSERT_FALSE(message.empty());

        kind.load(*processor, cut);
        settle();
        EXPECT_EQ(kind.installed(*processor), nullptr);
        EXPECT_EQ(status(), cut.getFileName() + ": " + juce::String::fromUTF8(message.c_str()));
    }
}

TEST_P(KindTest, AFifoFailsInsteadOfBlockingTheLoader)
{
    const auto pipe = folder.getChildFile(juce::String("tubo") + kind.extension);
    // Creates a named pipe readable and writable by the owner only; mkfifo returns 0 on success.
    ASSERT_EQ(::mkfifo(pipe.getFullPathName().toRawUTF8(), 0600), 0);

    kind.load(*processor, pipe);
    // Opening a FIFO for reading blocks until a writer appears, so a loader that opens it plainly
    // never drops its flag and this wait times out.
    const bool finished = waitForLoaders();
    if (! finished)
    {
        // Give the blocked reader its end of file so the test can end.
        const int writer = ::open(pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    // The assertion comes after the unblocking, so a failing run does not leave a thread stuck in
    // the pipe.
    ASSERT_TRUE(finished) << "the loader opened a FIFO and waited for a writer";
    // Hands off the failure so the status line shows it.
    tick();
    EXPECT_TRUE(status().startsWith(pipe.getFileName() + ": ")) << status();
    EXPECT_EQ(kind.installed(*processor), nullptr);
}

//==============================================================================
TEST_F(LoadersTest, APianoHandOffRemembersItAndAddsItsFolder)
{
    const auto piano = folder.getChildFile("Grand.npno");
    ASSERT_TRUE(writePiano(piano));
    processor->loadPiano(piano);
    settle();

    // A handed-off piano is stored as the library's "recent" setting.
    EXPECT_EQ(processor->library.readSetting("recent"), piano.getFullPathName());
    // And its folder joins the library's folder list.
    EXPECT_TRUE(processor->library.folders().contains(folder.getFullPathName()));
    // Progress reads 1.0 once the load is complete.
    EXPECT_FLOAT_EQ(processor->pianoProgress.load(), 1.0f);
}

TEST_F(LoadersTest, ASecondPianoRequestCancelsTheFirstSilently)
{
    const auto first = folder.getChildFile("Uno.npno");
    const auto second = folder.getChildFile("Dos.npno");
    // 8 zones by 4 layers of 20000 frames each make the first file slow enough to still be loading
    // when the second request arrives.
    sv::test::PianoShape big;
    big.zones = 8;
    big.layers = 4;
    big.frames = 20000;
    ASSERT_TRUE(sv::test::writeNpnoFile(first.getFullPathName().toStdString(), sv::test::makeNpnoPiano(big)));
    ASSERT_TRUE(writePiano(second));

    processor->loadPiano(first);
    // Issued at once, while the first load is still running.
    processor->loadPiano(second);
    settle();
    EXPECT_EQ(processor->pianoPath, second.getFullPathName());
    EXPECT_EQ(processor->currentPiano()->path, second.getFullPathName().toStdString());
    EXPECT_EQ(status(), juce::String()) << "a cancelled load says nothing";
    // The progress comes from the second load, not from whatever point the cancelled one had
    // reached.
    EXPECT_FLOAT_EQ(processor->pianoProgress.load(), 1.0f) << "the progress shown is the second load's";
}

TEST_F(LoadersTest, ANewerSampleRequestCancelsTheOlderSilently)
{
    // A Nord sample whose second stroke chunk never decodes (a megabyte of empty block heads),
    // then a good one: the newer request stops the older reader and nothing of it shows.
    const auto slow = folder.getChildFile("Lento.nsmp4");
    const auto good = folder.getChildFile("Bueno.nsmp4");
    auto file = sv::test::sineNsmp("Lento");
    // A copy of the good stroke under id 2 whose raw audio is 1 << 20 = 1048576 zero bytes, so
    // reading the slow file stays busy long enough to be cancelled.
    auto garbage = file.strokes[0];
    garbage.id = 2;
    garbage.rawAudio.assign(1 << 20, 0);
    file.strokes.push_back(garbage);
    ASSERT_TRUE(sv::test::writeNsmp(slow.getFullPathName().toStdString(), file));
    ASSERT_TRUE(writeNordSample(good));

    // The same sequence runs on both sample loaders in turn, on one processor.
    for (const bool synth : {false, true})
    {
        SCOPED_TRACE(synth ? "synth sample" : "sample layer");
        auto load = [&](const juce::File& f) { synth ? processor->loadSynthSample(f) : processor->loadSample(f); };
        load(slow);
        load(good);
        settle();
        EXPECT_EQ(synth ? processor->currentSynthSample()->path : processor->currentSample()->path,
                  good.getFullPathName().toStdString());
        EXPECT_EQ(status(), juce::String()) << "a cancelled load says nothing";
    }
}

TEST_F(LoadersTest, StringResonanceSwitchReloadsThePianoOnceForEachChange)
{
    const auto piano = folder.getChildFile("Resonante.npno");
    ASSERT_TRUE(writePiano(piano, true));
    auto* stringRes = processor->apvts.getParameter(id::stringRes);
    // Turned on before the load, so the piano is read with its pedal strokes decoded.
    stringRes->setValueNotifyingHost(1.0f);
    processor->loadPiano(piano);
    settle();
    ASSERT_NE(processor->currentPiano(), nullptr);
    EXPECT_TRUE(processor->currentPiano()->options.decodePedalStrokes);
    // Drains the messages from the load so the next count belongs to the switch.
    takeChanges();

    // Switch off: the same file is read again without its resonance strokes. A reload starts
    // with loadPiano's change message, sent inside the tick.
    stringRes->setValueNotifyingHost(0.0f);
    // The tick notices the parameter no longer matches the options the piano was read with and
    // starts a reload through loadPiano.
    tick();
    EXPECT_GE(takeChanges(), 1);
    settle();
    EXPECT_FALSE(processor->currentPiano()->options.decodePedalStrokes);
    EXPECT_EQ(processor->pianoPath, piano.getFullPathName());

    // The file goes bad: switching on tries one reload, which fails and is not repeated.
    ASSERT_TRUE(piano.replaceWithText("ya no es un piano"));
    const auto* kept = processor->currentPiano();
    stringRes->setValueNotifyingHost(1.0f);
    tick();
    settle();
    EXPECT_TRUE(status().startsWith(piano.getFileName() + ": ")) << status();
    takeChanges();
    // While the switch stays put, a failed reload is not retried on later ticks, and no message is
    // sent.
    for (int i = 0; i < 5; ++i)
    {
        tick();
        EXPECT_FALSE(processor->pianoLoading.load()) << "tick " << i << " started another reload";
        EXPECT_EQ(takeChanges(), 0) << "tick " << i;
    }
    // The failed reload leaves the installed piano and its path untouched.
    EXPECT_EQ(processor->currentPiano(), kept);
    EXPECT_EQ(processor->pianoPath, piano.getFullPathName());

    // Back to what the piano was read with, then on again: one more try.
    stringRes->setValueNotifyingHost(0.0f);
    // The switch now matches the installed piano's options again, so the tick does nothing.
    tick();
    EXPECT_EQ(takeChanges(), 0);
    stringRes->setValueNotifyingHost(1.0f);
    // A real change away from the installed options allows one new attempt, which fails again and
    // keeps the old piano.
    tick();
    EXPECT_GE(takeChanges(), 1);
    settle();
    EXPECT_EQ(processor->currentPiano(), kept);
}

TEST_F(LoadersTest, APianoWithoutResonanceStrokesIsNotReloadedForTheSwitch)
{
    const auto piano = folder.getChildFile("Seco.npno");
    ASSERT_TRUE(writePiano(piano, false));
    auto* stringRes = processor->apvts.getParameter(id::stringRes);
    stringRes->setValueNotifyingHost(1.0f);
    processor->loadPiano(piano);
    settle();
    const auto* installed = processor->currentPiano();
    ASSERT_NE(installed, nullptr);

    stringRes->setValueNotifyingHost(0.0f);
    // A piano without resonance strokes gains nothing from a reload, so the tick starts none.
    tick();
    EXPECT_FALSE(processor->pianoLoading.load());
    EXPECT_EQ(processor->currentPiano(), installed);
}

TEST_F(LoadersTest, SampleLoadSwitchesTheLayerOnAndSynthSampleLeavesStatusAlone)
{
    auto* samplesOn = processor->apvts.getParameter(id::samplesOn);
    samplesOn->setValueNotifyingHost(0.0f);
    const auto sample = folder.getChildFile("Cuerdas.nsmp4");
    ASSERT_TRUE(writeNordSample(sample));

    processor->loadSample(sample);
    // loadSample switches the sample layer on right away, before the load finishes; getValue is
    // normalised, so above 0.5 means on.
    EXPECT_GT(samplesOn->getValue(), 0.5f);
    // Exactly one message at each stage: the start, the hand-off, and the tick after it that joins
    // the thread.
    EXPECT_EQ(takeChanges(), 1) << "start";
    settle();
    EXPECT_EQ(takeChanges(), 1) << "hand-off";
    tick();
    EXPECT_EQ(takeChanges(), 1) << "the thread is joined one tick after the hand-off";

    {
        const juce::ScopedLock lock(processor->statusLock);
        // Plants a status line so the test can check that a synth-sample load neither clears nor
        // replaces it.
        processor->statusText = "aviso anterior";
    }
    processor->loadSynthSample(sample);
    EXPECT_EQ(status(), "aviso anterior");
    settle();
    EXPECT_EQ(status(), "aviso anterior");
    EXPECT_EQ(processor->synthSamplePath, sample.getFullPathName());
}

TEST_F(LoadersTest, DisplayNames)
{
    // Nothing loaded gives an empty name.
    EXPECT_EQ(processor->currentSampleName(), juce::String());
    // While the loading flag is raised, the name shown is a loading text rather than a sound name.
    processor->sampleLoading.store(true);
    EXPECT_EQ(processor->currentSampleName(), juce::String(juce::CharPointer_UTF8("Cargando\xe2\x80\xa6")));
    processor->sampleLoading.store(false);

    const auto sample = folder.getChildFile("Cuerdas.nsmp4");
    ASSERT_TRUE(writeNordSample(sample));
    processor->loadSample(sample);
    settle();
    // The name comes from the sample's own header.
    EXPECT_EQ(processor->currentSampleName(), "Prueba");

    // A copy of the installed sound with its name cleared, installed directly without a loader.
    auto unnamed = std::make_unique<sv::nsmp::SampleSound>(*processor->currentSample());
    unnamed->name.clear();
    processor->installSampleSound(std::move(unnamed));
    // Without a header name, the file name without its extension is shown.
    EXPECT_EQ(processor->currentSampleName(), "Cuerdas");

    // With no synth preset file, the name is "Synth"; with one, it is the file's name without its
    // extension.
    EXPECT_EQ(processor->currentSynthName(), "Synth");
    processor->synthPresetFile = folder.getChildFile("Metales.ns4y");
    EXPECT_EQ(processor->currentSynthName(), "Metales");
}

TEST_F(LoadersTest, ANewSampleLoadNeverWaitsForTheOldReader)
{
    // The first file's reader holds on until the test lets it go, cancel flag or not (as a
    // reader inside a long parse does). A new load that waited for it would not return before
    // the test let it go (the reader gives up on its own after a minute, so such a fault fails
    // instead of hanging).
    const auto slow = folder.getChildFile("Lento.svm");
    const auto good = folder.getChildFile("Bueno.nsmp4");
    // The content is irrelevant, because the injected reader below never reads this file.
    ASSERT_TRUE(slow.replaceWithText("lento"));
    ASSERT_TRUE(writeNordSample(good));

    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::vector<std::string> events;
    // The injected reader blocks on the slow file until the test releases it, or for at most a
    // minute. Every other file goes to the real reader, with the mutex released first.
    processor->sampleReader = [&](const juce::File& file, std::string& error, const std::atomic<bool>& cancel)
        -> std::unique_ptr<sv::nsmp::SampleSound> {
        std::unique_lock<std::mutex> lock(mutex);
        if (file != slow)
        {
            events.push_back("new reader");
            lock.unlock();
            return sv::nsmp::loadSample(file.getFullPathName().toStdString(), error, &cancel);
        }
        entered = true;
        changed.notify_all();
        // wait_for releases the mutex while it waits, so the test thread can record events
        // meanwhile.
        const bool let = changed.wait_for(lock, std::chrono::minutes(1), [&] { return released; });
        events.push_back(let ? "old reader let go" : "old reader gave up");
        events.push_back(cancel.load() ? "old reader cancelled" : "old reader not cancelled");
        // The old reader reports failure, but since its load was cancelled, no status may show it.
        error = "Cancelado.";
        return nullptr;
    };

    for (const bool synth : {false, true})
    {
        SCOPED_TRACE(synth ? "synth sample" : "sample layer");
        auto load = [&](const juce::File& f) { synth ? processor->loadSynthSample(f) : processor->loadSample(f); };
        {
            const std::lock_guard<std::mutex> lock(mutex);
            // Reset on each pass, because the same reader serves both loaders.
            entered = released = false;
            events.clear();
        }
        load(slow);
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The second request must come while the old reader is known to be inside and blocked.
            changed.wait(lock, [&] { return entered; });
        }
        // This call has to return while the old reader is still held; otherwise the event below
        // would never be recorded before the release.
        load(good);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            // Recorded before the release, so its place in the list proves the call returned
            // without waiting.
            events.push_back("second load returned");
            released = true;
        }
        changed.notify_all();
        settle();

        const std::lock_guard<std::mutex> lock(mutex);
        // The expected order shows that the request returned first, the old reader then saw its
        // cancel flag, and the new reader ran only after the old one had returned.
        EXPECT_EQ(events, (std::vector<std::string> {"second load returned", "old reader let go",
                                                     "old reader cancelled", "new reader"}));
        EXPECT_EQ(synth ? processor->currentSynthSample()->path : processor->currentSample()->path,
                  good.getFullPathName().toStdString());
        EXPECT_EQ(status(), juce::String()) << "a cancelled load says nothing";
    }
}

TEST_F(LoadersTest, ANewPianoLoadNeverWaitsForTheOldReader)
{
    // As for the samples: the first piano's reader holds on until the test lets it go, cancel
    // flag or not (as a reader deep inside one long stroke does). A new load that waited for it
    // would not return before the test let it go.
    const auto slow = folder.getChildFile("Lento.npno");
    const auto good = folder.getChildFile("Bueno.npno");
    ASSERT_TRUE(writePiano(slow));
    ASSERT_TRUE(writePiano(good));

    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::vector<std::string> events;
    processor->pianoReader = [&](const juce::File& file, std::string& error, std::atomic<float>& progress,
                                 const std::atomic<bool>& cancel, sv::LoadOptions options)
        -> std::unique_ptr<sv::PianoSound> {
        std::unique_lock<std::mutex> lock(mutex);
        if (file != slow)
        {
            events.push_back("new reader");
            lock.unlock();
            return sv::loadPiano(file.getFullPathName().toStdString(), error, &progress, &cancel, options);
        }
        entered = true;
        changed.notify_all();
        // Progress is pushed part-way so the test can check that the new load's progress replaces
        // it.
        progress.store(0.5f);
        const bool let = changed.wait_for(lock, std::chrono::minutes(1), [&] { return released; });
        events.push_back(let ? "old reader let go" : "old reader gave up");
        events.push_back(cancel.load() ? "old reader cancelled" : "old reader not cancelled");
        progress.store(0.75f); // after the new request: its bar must not show this
        error = "Cancelado.";
        return nullptr;
    };

    processor->loadPiano(slow);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    processor->loadPiano(good);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        events.push_back("second load returned");
        released = true;
    }
    changed.notify_all();
    settle();

    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string> {"second load returned", "old reader let go", "old reader cancelled",
                                                 "new reader"}));
    ASSERT_NE(processor->currentPiano(), nullptr);
    EXPECT_EQ(processor->currentPiano()->path, good.getFullPathName().toStdString());
    EXPECT_EQ(processor->pianoPath, good.getFullPathName());
    // The final progress is the new load's 1.0, not the 0.75 stored by the cancelled reader.
    EXPECT_FLOAT_EQ(processor->pianoProgress.load(), 1.0f);
    EXPECT_EQ(status(), juce::String()) << "a cancelled load says nothing";
    // The reader captures this test's locals by reference, so it is cleared before they go out of
    // scope.
    processor->pianoReader = nullptr;
}

TEST_F(LoadersTest, ACancelledSampleLoadEndsAndLeavesNoTrace)
{
    // An own library with a long index and a request that drops it before the next tick (as a
    // restore naming the installed sound does): the reader stops, the thread is reaped, and the
    // installed sound and the status line stay as they were.
    const auto installed = folder.getChildFile("Bueno.nsmp4");
    ASSERT_TRUE(writeNordSample(installed));
    processor->loadSample(installed);
    settle();
    ASSERT_NE(processor->currentSample(), nullptr);

    std::atomic<bool> cancelSeen { false };
    // The reader spins until the load is cancelled, then calls the real reader with the flag set,
    // so it ends on its own.
    processor->sampleReader = [&](const juce::File& file, std::string& error, const std::atomic<bool>& cancel)
        -> std::unique_ptr<sv::nsmp::SampleSound> {
        while (! cancel.load())
            std::this_thread::yield();
        cancelSeen = true;
        return sv::svm::read(file, error, &cancel);
    };
    // Starts a load the restore below will drop.
    processor->loadSample(badFile(".svm"));
    // A restore naming the installed file drops the running load.
    juce::MemoryBlock state;
    processor->getStateInformation(state);
    // Restoring a state that names the installed file drops the running load; the flag is down as
    // soon as the call returns.
    processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    EXPECT_FALSE(processor->sampleLoading.load());
    // The test waits up to 30 seconds for the reader thread to see the cancel flag.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (! cancelSeen.load() && Clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(cancelSeen.load());
    // Cleared before the tick for the same reason as in the piano test: the lambda refers to a
    // local.
    processor->sampleReader = nullptr;
    // The tick reaps the cancelled thread; the installed sound, its path and the empty status stay
    // as they were.
    tick();
    EXPECT_EQ(processor->samplePath, installed.getFullPathName());
    EXPECT_EQ(processor->currentSample()->path, installed.getFullPathName().toStdString());
    EXPECT_EQ(status(), juce::String()) << "a cancelled load says nothing";
}

TEST_F(LoadersTest, DestroyingTheProcessorEndsRunningLoads)
{
    const auto piano = folder.getChildFile("Grande.npno");
    sv::test::PianoShape big;
    big.zones = 8;
    big.layers = 4;
    big.frames = 20000;
    ASSERT_TRUE(sv::test::writeNpnoFile(piano.getFullPathName().toStdString(), sv::test::makeNpnoPiano(big)));
    const auto sample = folder.getChildFile("Voz.svm");
    ASSERT_TRUE(writeOwnLibrary(sample));

    // Three loads run at once: a large piano, plus the same library for both the sample and the
    // synth-sample loader.
    processor->loadPiano(piano);
    processor->loadSample(sample);
    processor->loadSynthSample(sample);
    replaceProcessor(); // joins every loader; a finished but uninstalled sound goes with its slot
}
} // namespace
