// The piano and sample-library export: the piano conversion over pianos built in memory, the
// preparation job over piano and library files, and the written file read back.

#include "tests/fixtures/NpnoWriter.h"
#include "tests/fixtures/PianoSoundBuilder.h"
#include "tests/sampling/MessagePump.h"
#include "tests/sampling/PsndReadBack.h"

#include "formats/svm/SvmLibrary.h"
#include "sampling/PianoExport.h"
#include "sampling/PsndExport.h"

#include <gtest/gtest.h>

#include <cmath>
#include "tests/plugin/TestHome.h"

using namespace sv::test;
using sv::pianoexport::convert;
using sv::pianoexport::Converted;

namespace
{
// Two seconds at 44.1 kHz, 88200 frames; each main stroke loops over the second of these seconds,
// from frame 44100 to the end.
constexpr int kFrames = 44100 * 2;

// Builds a looped main recording: a 440 Hz sine of amplitude 12000 over kFrames, a loop decay of
// 0.99995 and a decay made by uniformDecay from `decay`. The test expects releaseDb to set the
// key-up release time, as 0.002·10^(dB/20) seconds.
TestStroke mainStroke(int zone, int level, double decay, int releaseDb = 0)
{
    TestStroke s;
    s.zone = zone;
    s.level = level;
    s.samples = sineSamples(kFrames, 440.0 / 44100.0, 12000);
    s.loopStart = 44100;
    s.loopEnd = kFrames;
    s.loopDecay = 0.99995;
    s.decay = uniformDecay(decay);
    s.releaseDb = releaseDb;
    return s;
}

// Builds a release-noise recording (type 2): a tenth of a second of 1000 Hz sine at amplitude
// 6000, with no loop. The test expects level and noiseLevelDiff to set the noise zone's gain.
TestStroke releaseStroke(int zone, int level, int noiseLevelDiff)
{
    TestStroke s;
    s.zone = zone;
    s.type = 2;
    s.level = level;
    s.noiseLevelDiff = noiseLevelDiff;
    s.samples = sineSamples(4410, 1000.0 / 44100.0, 6000);
    return s;
}

/** Zone 0 over keys 58..62 (recorded at 64), two main recordings 10 dB apart, a pedal-down
    recording and a release noise; keys from 62 up have no damper; key 58 has its own release. */
std::unique_ptr<sv::PianoSound> testPiano(double decay, sv::LoadOptions options = {})
{
    PianoSoundBuilder b(1);
    // The expected release times follow from these settings: 60 s from key 62 up, and
    // 0.002·10^(20/20) = 0.02 s on key 58's loud run.
    b.name("Cola", "Oscuro").undampedFromKey(62).keyReleaseDb(58, 20);
    // Keys 58..62 give five one-key zones for each run.
    const int zone = b.addZone(60, 58, 62);
    // Added first, this recording becomes stroke 0. The test expects it on the loud run
    // (velocities 72..127), with its 30 dB release level.
    b.addStroke(mainStroke(zone, 0, decay, 30));
    // This recording becomes stroke 1, the soft run (1..71). A release level of 0 counts as none,
    // so 40 dB is used instead.
    b.addStroke(mainStroke(zone, 100, decay, 0));
    TestStroke pedal = mainStroke(zone, 0, decay);
    // Type 1 marks the pedal-down recording, which the conversion drops, so the release noise
    // added next ends up as stroke 2.
    pedal.type = 1;
    b.addStroke(pedal);
    b.addStroke(releaseStroke(zone, 100, 150));
    return b.build(options);
}
} // namespace

TEST(PianoExportTest, EveryKeyOfAZoneGetsItsVelocityRunsAndReleaseNoise)
{
    auto piano = testPiano(0.9999);
    Converted out;
    std::string error;
    ASSERT_TRUE(convert(*piano, out, error)) << error;
    EXPECT_EQ(out.sound.name, "Cola (Oscuro)");
    EXPECT_TRUE(out.sound.releaseUnloopedOnKeyUp);
    EXPECT_EQ(out.sound.formatVersion, 0);
    ASSERT_EQ(out.sound.strokes.size(), 3u); // the pedal-down recording is left out
    EXPECT_EQ(out.sound.strokes[0].sampleRate, 44100.0);
    EXPECT_TRUE(out.sound.strokes[0].loop);
    EXPECT_FALSE(out.sound.strokes[2].loop);
    EXPECT_EQ(out.sound.strokes[0].data.size(), static_cast<size_t>(kFrames));
    EXPECT_TRUE(piano->audio[0].samples.empty()); // moved, not copied

    ASSERT_EQ(out.sound.zones.size(), out.zoneExtras.size());
    EXPECT_EQ(out.mainZones, 10); // keys 58..62, two runs each
    // One release-noise zone per key, five in all.
    EXPECT_EQ(out.releaseZones, 5);
    ASSERT_EQ(out.sound.zones.size(), 15u);
    for (int k = 0; k < 5; ++k)
    {
        const int key = 58 + k;
        SCOPED_TRACE(key);
        // Zones come key by key, three per key, in the order soft run, loud run, release noise, so
        // key 58+k starts at index 3k.
        const auto& soft = out.sound.zones[static_cast<size_t>(3 * k)];
        const auto& loud = out.sound.zones[static_cast<size_t>(3 * k + 1)];
        const auto& noise = out.sound.zones[static_cast<size_t>(3 * k + 2)];
        for (const auto* z : { &soft, &loud, &noise })
        {
            // Each zone is one key wide, keeps the recorded root and has velocity −1.
            EXPECT_EQ(z->lowKey, key);
            EXPECT_EQ(z->highKey, key);
            EXPECT_EQ(z->rootKey, 64);
            EXPECT_EQ(z->velocity, -1);
        }
        EXPECT_EQ(soft.velLow, 1);
        // The two runs split at velocity 72.
        EXPECT_EQ(soft.velHigh, 71);
        EXPECT_EQ(soft.stroke, 1);
        EXPECT_EQ(loud.velLow, 72);
        EXPECT_EQ(loud.velHigh, 127);
        EXPECT_EQ(loud.stroke, 0);
        EXPECT_EQ(noise.velLow, 1);
        EXPECT_EQ(noise.velHigh, 127);
        EXPECT_EQ(noise.stroke, 2);

        const auto& e = out.zoneExtras[static_cast<size_t>(3 * k + 1)];
        // Decays become dB per second: −20·log10(0.9999)·22050 ≈ 19.15 for the held note, and
        // −20·log10(0.99995)·22050 ≈ 9.58 for the loop.
        EXPECT_NEAR(e.decay, -20.0 * std::log10(0.9999) * 22050.0, 1e-3);
        EXPECT_NEAR(e.loopDecay, -20.0 * std::log10(0.99995) * 22050.0, 1e-3);
        EXPECT_FALSE(e.releaseTrigger);
        // Key 58 has its own release level, the undamped key 62 rings on, the others use the
        // recording's level (30 dB), or 40 dB when it has none.
        const double expected = key >= 62 ? 60.0 : key == 58 ? std::pow(10.0, 1.0) * 0.002 : std::pow(10.0, 1.5) * 0.002;
        EXPECT_NEAR(e.releaseTime, expected, 1e-5);
        const auto& softExtra = out.zoneExtras[static_cast<size_t>(3 * k)];
        // The soft run has no release level of its own, so 40 dB gives 0.002·100 = 0.2 s; keys 58
        // and 62 behave as on the loud run.
        EXPECT_NEAR(softExtra.releaseTime, key >= 62 ? 60.0 : key == 58 ? 0.02 : 0.2, 1e-5);

        const auto& n = out.zoneExtras[static_cast<size_t>(3 * k + 2)];
        EXPECT_TRUE(n.releaseTrigger);
        // Every release noise gets a fixed 0.3 s release.
        EXPECT_FLOAT_EQ(n.releaseTime, 0.3f);
        // With noiseLevelDiff 150 and level 100 the noise sits at (150 − 100)·−0.2 − 12 = −22 dB.
        EXPECT_NEAR(n.gainDb, (150 - 100) * -0.2 - 12.0, 1e-5);
        // A note falling about 19 dB/s has fallen by about 18 dB after a second.
        EXPECT_GT(n.heldDecayDb, 12.0f);
        EXPECT_LE(n.heldDecayDb, 25.5f);
    }
}

TEST(PianoExportTest, HeldDecayIsZeroForANoteThatHolds)
{
    auto piano = testPiano(1.0);
    Converted out;
    std::string error;
    ASSERT_TRUE(convert(*piano, out, error)) << error;
    // A decay of 1.0 means no fall, since log10(1) is 0. The release noise of key 58 therefore
    // finds the note still at full level, and the loud zone's decay is exactly 0.
    EXPECT_NEAR(out.zoneExtras[2].heldDecayDb, 0.0f, 0.5f);
    EXPECT_EQ(out.zoneExtras[1].decay, 0.0f);
}

TEST(PianoExportTest, APianoWithoutReleaseNoisesOrRecordingsOrZones)
{
    {
        // With these load options the piano comes without release noises, so only the ten main
        // zones remain.
        auto piano = testPiano(1.0, sv::LoadOptions { false, false });
        Converted out;
        std::string error;
        ASSERT_TRUE(convert(*piano, out, error));
        EXPECT_EQ(out.releaseZones, 0);
        EXPECT_EQ(out.sound.zones.size(), 10u);
    }
    {
        PianoSoundBuilder b(2);
        b.addZone(60, 50, 70);
        // The only recording is a pedal-down one, which the conversion leaves out, so nothing is
        // loaded to play.
        TestStroke pedal = mainStroke(0, 0, 1.0);
        pedal.type = 1;
        pedal.samples = sineSamples(1000, 0.01, 1000, 2);
        b.addStroke(pedal);
        auto piano = b.build();
        Converted out;
        std::string error;
        EXPECT_FALSE(convert(*piano, out, error));
        EXPECT_EQ(error, "El piano no tiene grabaciones cargadas.");
    }
    {
        // Only a release noise: nothing to play.
        PianoSoundBuilder b(1);
        b.addZone(60, 50, 70);
        b.addStroke(releaseStroke(0, 0, 0));
        auto piano = b.build();
        Converted out;
        std::string error;
        EXPECT_FALSE(convert(*piano, out, error));
        EXPECT_EQ(error, "El piano no tiene zonas que tocar.");
    }
    {
        auto piano = testPiano(1.0);
        Converted out;
        std::string error;
        // The flag is already up before the call, so the conversion stops at once.
        std::atomic<bool> cancel { true };
        EXPECT_FALSE(convert(*piano, out, error, &cancel));
        EXPECT_EQ(error, "Cancelado.");
    }
}

TEST(PianoExportTest, ConvertedPianoIsWrittenWithItsExtras)
{
    const auto folder = testTemporaryFolder().getNonexistentChildFile("sv-piano", "", false);
    ASSERT_TRUE(folder.createDirectory());
    auto piano = testPiano(0.9999);
    Converted out;
    std::string error;
    ASSERT_TRUE(convert(*piano, out, error));

    // Hands the converted sound and its extras to the export's write step, filled in the same way
    // the dialog's state would be. The source only names a file, which this test never creates.
    sv::psndui::State state;
    state.source = folder.getChildFile("Cola.npno");
    state.isPiano = true;
    state.sound = std::make_unique<sv::nsmp::SampleSound>(std::move(out.sound));
    state.zoneExtras = out.zoneExtras;
    state.target = folder.getChildFile("Cola.psnd");
    // Tails are trimmed at −70 dB in the written file.
    state.trimDb = -70.0;
    sv::psndui::writeTarget(state);
    ASSERT_TRUE(state.written.ok) << state.written.error;
    const auto file = readPsnd(state.target);
    ASSERT_TRUE(file.valid);
    EXPECT_EQ(file.name, "Cola (Oscuro)");
    // All 15 zones and 3 strokes reach the file. The non-zero decays in the extras bring the decay
    // block.
    EXPECT_EQ(file.zones, 15u);
    EXPECT_EQ(file.samples, 3u);
    EXPECT_TRUE(file.hasDecayBlock);
    // Zone 12 is key 62's soft run (3·4), and its undamped 60 s release survives into the file.
    EXPECT_NEAR(file.zoneList[12].releaseSeconds, 60.0f, 1e-4f);
    EXPECT_TRUE(sv::psndui::resultMessage(state).contains("Necesita un Sonvara Pro"));
    folder.deleteRecursively();
}

namespace
{
/** Runs the preparation job on `state` in a real progress window and waits for its end;
    returns the title of the window it opened (the options dialog or a message), which is
    dismissed. */
juce::String prepareWithJob(const std::shared_ptr<sv::psndui::State>& state)
{
    (new sv::psndui::PrepareJob(state))->start();
    // The job has ended once the job count falls to zero.
    EXPECT_TRUE(pumpUntil([] { return sv::sampling::jobCount() == 0; }));
    // Then waits, with its own bound, for the modal alert window the job opens; with no window the
    // title comes back empty.
    pumpUntil([] { return modal<juce::AlertWindow>() != nullptr; }, 2000);
    auto* window = modal<juce::AlertWindow>();
    if (window == nullptr)
        return {};
    const auto title = window->getName();
    // Closing the window leaves no modal state for the next call. pumpFor lets the closing run
    // through the message loop.
    window->exitModalState(0);
    pumpFor(20);
    return title;
}

// The options dialog's title. Any other title means the job ended with a message instead.
const juce::String kOptions = "Exportar a Sonvara Pro (.psnd)";
} // namespace

TEST(PianoExportTest, SampleLibrariesArePreparedWithThreeEstimates)
{
    WindowRuntime gui;
    const auto folder = testTemporaryFolder().getNonexistentChildFile("sv-svm", "", false);
    ASSERT_TRUE(folder.createDirectory());
    // One mono stroke of 48000 frames: a sine at 0.05 rad per frame under an envelope falling as
    // e^(−i/2000). By its end it is far below any trim threshold, so trimming shortens it.
    std::vector<sv::svm::Stroke> strokes(1);
    strokes[0].audio.setSize(1, 48000);
    for (int i = 0; i < 48000; ++i)
        strokes[0].audio.setSample(0, i, static_cast<float>(0.5 * std::exp(-i / 2000.0) * std::sin(i * 0.05)));
    juce::String writeError;
    const auto svm = folder.getChildFile("Coro.SVM");
    ASSERT_TRUE(sv::svm::write(svm, "Coro", "prueba", 48000.0, strokes, writeError)) << writeError;

    auto state = std::make_shared<sv::psndui::State>();
    state->source = svm;
    EXPECT_EQ(prepareWithJob(state), kOptions);
    ASSERT_NE(state->sound, nullptr) << state->error;
    EXPECT_TRUE(state->estimates[0].ok);
    // The test expects estimate 0 to need more RAM than estimate 2, and estimate 1 at least as
    // much as estimate 2.
    EXPECT_GT(state->estimates[0].ramBytes, state->estimates[2].ramBytes);
    EXPECT_GE(state->estimates[1].ramBytes, state->estimates[2].ramBytes);
    // Three trim choices: the third is no trim (0 dB) and the second is −60 dB.
    const auto items = sv::psndui::trimItems(*state);
    ASSERT_EQ(items.size(), 3);
    EXPECT_TRUE(items[2].startsWith(juce::String::fromUTF8("Sin recorte \xc2\xb7 ")));
    EXPECT_EQ(sv::psndui::trimForItem(2), 0.0);
    EXPECT_EQ(sv::psndui::trimForItem(1), -60.0);

    // Files that cannot be read end with a message, not the dialog.
    for (const char* name : { "nada.nsmp4", "nada.npno" })
    {
        SCOPED_TRACE(name);
        auto missing = std::make_shared<sv::psndui::State>();
        missing->source = folder.getChildFile(name);
        // The missing file is read as a piano only for the .npno name.
        missing->isPiano = juce::String(name).endsWith("npno");
        // A failed load ends in a message window rather than the options dialog, and it leaves no
        // sound.
        EXPECT_EQ(prepareWithJob(missing), "Sonvara Pro");
        EXPECT_EQ(missing->sound, nullptr);
        EXPECT_TRUE(missing->error.isNotEmpty());
    }
    folder.deleteRecursively();
}

TEST(PianoExportTest, APianoFileIsLoadedAndConvertedByThePreparationJob)
{
    WindowRuntime gui;
    const auto folder = testTemporaryFolder().getNonexistentChildFile("sv-npno", "", false);
    ASSERT_TRUE(folder.createDirectory());
    // Two zones, two velocity layers, 6000 frames each, release strokes and 1000-frame loops.
    PianoShape shape;
    shape.zones = 2;
    shape.layers = 2;
    shape.frames = 6000;
    shape.releaseStrokes = true;
    shape.loopLength = 1000;
    shape.nameText = "Prueba";
    const auto file = folder.getChildFile("Prueba.npno");
    ASSERT_TRUE(writeNpnoFile(file.getFullPathName().toStdString(), makeNpnoPiano(shape)));

    auto state = std::make_shared<sv::psndui::State>();
    state->source = file;
    state->isPiano = true;
    EXPECT_EQ(prepareWithJob(state), kOptions);
    ASSERT_NE(state->sound, nullptr) << state->error;
    // Two main recordings and a release noise per zone; every key of the 88 has its zones, a
    // release-noise zone among them, and one extra per zone.
    EXPECT_EQ(state->sound->strokes.size(), 6u);
    ASSERT_EQ(state->zoneExtras.size(), state->sound->zones.size());
    // Zone counters per MIDI key 0..127, split by whether the zone's extra is a release trigger.
    std::vector<int> releaseZones(128, 0), mainZones(128, 0);
    for (size_t z = 0; z < state->sound->zones.size(); ++z)
    {
        const auto& zone = state->sound->zones[z];
        EXPECT_EQ(zone.lowKey, zone.highKey);
        (state->zoneExtras[z].releaseTrigger ? releaseZones : mainZones)[static_cast<size_t>(zone.lowKey)]++;
    }
    // 21..108 are the 88 keys of a piano.
    for (int key = 21; key <= 108; ++key)
    {
        EXPECT_GE(mainZones[static_cast<size_t>(key)], 1) << key;
        EXPECT_GE(releaseZones[static_cast<size_t>(key)], 1) << key;
    }
    for (const auto& estimate : state->estimates)
        EXPECT_TRUE(estimate.ok) << estimate.error;
    EXPECT_TRUE(sv::psndui::optionsNote(*state).contains("Cada tecla lleva"));
    folder.deleteRecursively();
}
