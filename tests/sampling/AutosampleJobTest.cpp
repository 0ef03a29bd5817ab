#include "sampling/AutosampleJob.h"

#include "tests/sampling/SoundModuleSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include "tests/plugin/TestHome.h"

namespace
{
using namespace sv::autosampler;
using Bytes = std::vector<int>;

/** Far longer than any run here takes; only a safety net against a hang. */
constexpr int kRunLimitMs = 120000;

Bytes bytesOf(const std::vector<juce::uint8>& raw)
{
    return Bytes(raw.begin(), raw.end());
}

/** The note-ons (on channel 3, with a velocity) among `bytes`. */
int noteOnsIn(const Bytes& bytes)
{
    int noteOns = 0;
    for (size_t i = 0; i + 2 < bytes.size(); ++i)
        if (bytes[i] == 0x92 && bytes[i + 1] < 0x80 && bytes[i + 2] > 0 && bytes[i + 2] < 0x80)
            ++noteOns;
    return noteOns;
}

/** The last `count` bytes of `bytes` (all of them when there are fewer). */
Bytes lastOf(const Bytes& bytes, size_t count)
{
    return Bytes(bytes.end() - static_cast<std::ptrdiff_t>(std::min(count, bytes.size())), bytes.end());
}

/** Checks a run's last status: when `expected` starts with "Guardado", the status starts so
    and names two samples; otherwise it is `expected` itself. */
void expectStatus(const juce::String& status, const juce::String& expected)
{
    if (expected.startsWith("Guardado"))
    {
        EXPECT_TRUE(status.startsWith(expected)) << status;
        EXPECT_TRUE(status.endsWith(" MB, 2 muestras)")) << status;
    }
    else
    {
        EXPECT_EQ(status, expected);
    }
}

/** A watch on the messages sent: true at the `n`th note-on. */
std::function<bool(const juce::MidiMessage&)> nthNoteOn(int n)
{
    auto count = std::make_shared<int>(0);
    return [count, n](const juce::MidiMessage& m) { return m.isNoteOn() && ++*count == n; };
}

/** Upward zero crossings per second of a stroke's first channel, over `seconds` from its start. */
double pitchOf(const sv::nsmp::SampleSound::Stroke& stroke, double seconds)
{
    const int frames = std::min(stroke.frames, static_cast<int>(seconds * stroke.sampleRate));
    int crossings = 0;
    for (int i = 1; i < frames; ++i)
        if (stroke.data[static_cast<size_t>((i - 1) * stroke.channels)] < 0
            && stroke.data[static_cast<size_t>(i * stroke.channels)] >= 0)
            ++crossings;
    return crossings * stroke.sampleRate / frames;
}

class JobRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = testTemporaryFolder().getNonexistentChildFile("sv-autosampler", "");
        recorder.prepare(sv::test::SoundModuleSim::kRate);
        settings.channel = 3;
        settings.lowNote = 60;
        settings.highNote = 64;
        settings.step = 4;
        settings.layers = 1;
        settings.hold = 0.5;
        settings.tail = 0.5;
        settings.name = "Prueba";
        settings.folder = folder.getChildFile("Muestras");
    }
    void TearDown() override
    {
        module.stop();
        folder.deleteRecursively();
    }

    /** Runs a job to its end with the module answering through the recorder. */
    std::unique_ptr<Job> run(bool probe, std::function<void(Job&, const juce::MidiMessage&)> onSend = {})
    {
        return runAgainst(settings, module, std::move(onSend), probe);
    }

    /** Runs a job with `runSettings` to its end against `sim`, which answers through the
        recorder; `onSend` sees every message the job sends, after the module. */
    std::unique_ptr<Job> runAgainst(const Settings& runSettings, sv::test::SoundModuleSim& sim,
                                    std::function<void(Job&, const juce::MidiMessage&)> onSend = {},
                                    bool probe = false)
    {
        recorder.audioDeviceAboutToStart(nullptr); // as a device does when it starts
        sim.start(&recorder);
        Job* running = nullptr;
        auto job = std::make_unique<Job>(&recorder, sim.makeSink([&running, onSend](const juce::MidiMessage& m) {
                                             if (onSend)
                                                 onSend(*running, m);
                                         }),
                                         runSettings, probe);
        running = job.get();
        job->startThread();
        EXPECT_TRUE(job->waitForThreadToExit(kRunLimitMs));
        sim.stop();
        return job;
    }

    /** Runs the fixture's settings against a fresh module that `setup` prepares, the library
        folder emptied first; the bytes the module received go to `bytes`. */
    std::unique_ptr<Job> runFresh(const std::function<void(sv::test::SoundModuleSim&)>& setup, Bytes& bytes)
    {
        settings.folder.deleteRecursively();
        sv::test::SoundModuleSim sim;
        setup(sim);
        auto job = runAgainst(settings, sim);
        bytes = bytesOf(sim.receivedBytes());
        return job;
    }

    juce::File folder;
    sv::test::SoundModuleSim module;
    Recorder recorder;
    Settings settings;
};

TEST_F(JobRun, WritesOneLibraryWithTheRightZonesAndSendsExactlyTheseBytes)
{
    const auto job = run(false);
    EXPECT_TRUE(job->getStatus().startsWith("Guardado: Prueba.svm (")) << job->getStatus();
    EXPECT_TRUE(job->getStatus().endsWith(" MB, 2 muestras)")) << job->getStatus();
    EXPECT_DOUBLE_EQ(job->progress.load(), 1.0);

    const Bytes expected = {
        0xb2, 91, 0, 0xb2, 93, 0,                                        // the pre-record list on channel 3
        0x92, 60, 100, 0x82, 60, 0, 0x92, 60, 100, 0x82, 60, 0,          // level check: lowest note, 60 ...
        0x92, 64, 100, 0x82, 64, 0,                                      // ... and the highest
        0x92, 60, 100, 0x82, 60, 0, 0x92, 64, 100, 0x82, 64, 0,          // the takes
        0xb2, 123, 0, 0xb2, 120, 0};                                     // all notes off, all sound off
    EXPECT_EQ(bytesOf(module.receivedBytes()), expected);

    const auto files = job->getSavedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], settings.folder.getChildFile("Prueba.svm"));
    std::string error;
    const auto sound = sv::svm::read(files[0], error);
    ASSERT_NE(sound, nullptr) << error;
    EXPECT_EQ(sound->name, "Prueba");
    ASSERT_EQ(sound->zones.size(), 2u);
    // One layer spans every velocity, which the reader gives as "no velocity" (-1).
    const int expectedZones[2][6] = {{60, 0, 62, 1, 127, -1}, {64, 63, 127, 1, 127, -1}};
    for (size_t i = 0; i < 2; ++i)
    {
        const auto& z = sound->zones[i];
        SCOPED_TRACE(z.rootKey);
        const auto& e = expectedZones[z.rootKey == 60 ? 0 : 1];
        EXPECT_EQ(z.rootKey, e[0]);
        EXPECT_EQ(z.lowKey, e[1]);
        EXPECT_EQ(z.highKey, e[2]);
        EXPECT_EQ(z.velLow, e[3]);
        EXPECT_EQ(z.velHigh, e[4]);
        EXPECT_EQ(z.velocity, e[5]);
        const auto& stroke = sound->strokes[static_cast<size_t>(z.stroke)];
        EXPECT_EQ(stroke.channels, 2);
        EXPECT_DOUBLE_EQ(stroke.sampleRate, 48000.0);
        EXPECT_FALSE(stroke.loop);
        // The note's own pitch, from its start: the take belongs to its key.
        EXPECT_NEAR(pitchOf(stroke, 0.3), juce::MidiMessage::getMidiNoteInHertz(z.rootKey), 8.0);
    }
}

TEST_F(JobRun, AStopDuringATakeSendsItsNoteOffAndSilencesTheModule)
{
    int noteOns = 0;
    const auto job = run(false, [&noteOns](Job& j, const juce::MidiMessage& m) {
        if (m.isNoteOn() && ++noteOns == 4) // the first take after the level check
            j.signalThreadShouldExit();
    });
    EXPECT_EQ(job->getStatus(), juce::String::fromUTF8("Detenido. No se ha guardado nada."));
    EXPECT_TRUE(job->getSavedFiles().empty());
    const auto bytes = bytesOf(module.receivedBytes());
    const Bytes tail(bytes.end() - 12, bytes.end());
    EXPECT_EQ(tail, (Bytes{0x92, 60, 100, 0x82, 60, 0, 0xb2, 123, 0, 0xb2, 120, 0}));
    EXPECT_FALSE(settings.folder.getChildFile("Prueba.svm").exists());
}

TEST_F(JobRun, AStopDuringThePreRecordListSendsNothingMoreOfIt)
{
    juce::StringArray list;
    for (int i = 0; i < 200; ++i)
        list.add("CC7=100");
    settings.preMidi = list.joinIntoString(", ");
    const Bytes allOff{0xb2, 123, 0, 0xb2, 120, 0};
    Bytes fiveOfTheList;
    for (int i = 0; i < 5; ++i)
        fiveOfTheList.insert(fiveOfTheList.end(), {0xb2, 7, 100});

    const struct Case
    {
        const char* what;
        bool probe;
        bool program;   // a program change goes before the list
        int stopAfter;  // messages sent when the stop comes
        Bytes sent;     // what the module receives before all notes and sound off
    } cases[] = {
        {"sampling, stop at the fifth message", false, false, 5, fiveOfTheList},
        {"probe, stop at the fifth message", true, false, 5, fiveOfTheList},
        {"sampling, stop at the program change", false, true, 3, {0xb2, 0, 5, 0xb2, 32, 6, 0xc2, 0}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        sv::test::SoundModuleSim sim;
        settings.changeProgram = c.program;
        settings.programs = "1";
        settings.msb = 5;
        settings.lsb = 6;
        sim.start(&recorder);
        auto sent = std::make_shared<int>(0);
        Job* running = nullptr;
        auto job = std::make_unique<Job>(&recorder, sim.makeSink([&running, sent, &c](const juce::MidiMessage&) {
                                             if (++*sent == c.stopAfter)
                                                 running->signalThreadShouldExit();
                                         }),
                                         settings, c.probe);
        running = job.get();
        job->startThread();
        ASSERT_TRUE(job->waitForThreadToExit(kRunLimitMs));
        sim.stop();
        auto expected = c.sent;
        expected.insert(expected.end(), allOff.begin(), allOff.end());
        EXPECT_EQ(bytesOf(sim.receivedBytes()), expected);
        EXPECT_TRUE(job->getSavedFiles().empty());
    }
}

TEST_F(JobRun, ProbeReportsLevelNoiseAndStereo)
{
    settings.layers = 3;
    const auto job = run(true);
    const auto status = job->getStatus();
    EXPECT_TRUE(status.startsWith("Pico ")) << status;
    EXPECT_TRUE(status.contains("a velocidad 120")) << status;
    EXPECT_TRUE(status.contains("Nivel correcto.")) << status;
    EXPECT_TRUE(status.endsWith("Llega en estéreo.")) << status;
    EXPECT_TRUE(job->getSavedFiles().empty());
    const auto bytes = bytesOf(module.receivedBytes());
    EXPECT_EQ(Bytes(bytes.end() - 6, bytes.end()), (Bytes{0xb2, 123, 0, 0xb2, 120, 0}));
}

TEST_F(JobRun, AnInputThatStopsDuringATakeStopsTheRun)
{
    // The interface stops delivering audio once the first note sounds (a device or audio server
    // that went away): the take ends, the module is silenced and nothing is written.
    const auto job = run(false, [this](Job&, const juce::MidiMessage& m) {
        if (m.isNoteOn())
            module.stalled = true;
    });
    EXPECT_EQ(job->getStatus(), juce::String::fromUTF8("La entrada de audio dejó de grabar durante la toma: revisa la "
                                                       "interfaz de audio (o el servidor JACK) y vuelve a empezar. No "
                                                       "se ha guardado nada."));
    EXPECT_TRUE(job->getSavedFiles().empty());
    EXPECT_EQ(bytesOf(module.receivedBytes()),
              (Bytes{0xb2, 91, 0, 0xb2, 93, 0, 0x92, 60, 100, 0x82, 60, 0, 0xb2, 123, 0, 0xb2, 120, 0}));
    EXPECT_FALSE(settings.folder.getChildFile("Prueba.svm").exists());
}

/** A module that quits mid-run (a soft synth killed behind its JACK connection) leaves the
    input at exact digital zero while the device runs on; a module's own digital silence does
    not stop a run. */
TEST_F(JobRun, AModuleThatGoesAwayStopsTheRunButItsOwnSilenceDoesNot)
{
    const auto deadBut = [](const juce::String& kept) {
        return juce::String::fromUTF8("La entrada de audio se quedó en silencio digital durante la toma: el módulo se "
                                      "apagó o se desconectó (o se cerró en JACK). Revisa la conexión y vuelve a "
                                      "empezar. ")
             + kept;
    };
    const auto dead = deadBut(juce::String::fromUTF8("No se ha guardado nada."));
    using Setup = std::function<void(Settings&, sv::test::SoundModuleSim&)>;
    const struct Case
    {
        const char* what;
        Setup setup;
        juce::String status; // the whole status, or the start of "Guardado: ..." when it saves
        juce::StringArray written;
        Bytes lastBytes;     // what the module receives last
    } cases[] = {
        {"no noise floor, the module quits while the first take's key is held",
         [&](Settings& s, auto& m) {
             s.hold = 1.0;
             m.quitsOn = nthNoteOn(4); // the level check plays three notes
             m.quitAfterSeconds = 0.05;
         },
         dead, {}, {0x92, 60, 100, 0x82, 60, 0, 0xb2, 123, 0, 0xb2, 120, 0}},
        {"a noise floor, the module quits at the second voice's program change",
         [](Settings& s, auto& m) {
             m.noiseLevel = 1.0e-4f;
             s.changeProgram = true;
             s.programs = "1, 2, 3, 5, 8, 9";
             s.msb = 5;
             s.lsb = 6;
             m.quitsOn = [](const juce::MidiMessage& msg) { return msg.isProgramChange() && msg.getProgramChangeNumber() == 1; };
         },
         deadBut(juce::String::fromUTF8("Se ha guardado Prueba 001.svm; no se han guardado los programas 2, 3, 5 y 2 "
                                        "más.")),
         {"Prueba 001.svm"},
         {0xb2, 0, 5, 0xb2, 32, 6, 0xc2, 1, 0xb2, 91, 0, 0xb2, 93, 0, 0x92, 60, 100, 0x82, 60, 0, 0xb2, 123, 0, 0xb2,
          120, 0}},
        {"a noise floor, the module quits after a note-off",
         [&](Settings&, auto& m) {
             m.noiseLevel = 1.0e-4f;
             m.quitsOn = [count = std::make_shared<int>(0)](const juce::MidiMessage& msg) {
                 return msg.isNoteOff() && ++*count == 4;
             };
             m.quitAfterSeconds = 0.05;
         },
         dead, {}, {0xb2, 123, 0, 0xb2, 120, 0}},
        {"no noise floor, each note dies away while its key is held",
         [](Settings&, auto& m) { m.heldHalfLifeSeconds = 0.01; }, "Guardado: Prueba.svm (", {"Prueba.svm"},
         {0xb2, 123, 0, 0xb2, 120, 0}},
        {"no noise floor, each note stops at its note-off", [](Settings&, auto& m) { m.releaseSeconds = 0.0; },
         "Guardado: Prueba.svm (", {"Prueba.svm"}, {0xb2, 123, 0, 0xb2, 120, 0}},
    };

    module.stop();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        settings.folder.deleteRecursively();
        auto runSettings = settings;
        sv::test::SoundModuleSim sim;
        c.setup(runSettings, sim);
        const auto job = runAgainst(runSettings, sim);
        expectStatus(job->getStatus(), c.status);
        juce::StringArray written;
        for (const auto& file : job->getSavedFiles())
            written.add(file.getFileName());
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(settings.folder.getNumberOfChildFiles(juce::File::findFiles, "*"), c.written.size());
        const auto bytes = bytesOf(sim.receivedBytes());
        ASSERT_GE(bytes.size(), c.lastBytes.size());
        EXPECT_EQ(Bytes(bytes.end() - static_cast<std::ptrdiff_t>(c.lastBytes.size()), bytes.end()), c.lastBytes);
    }
}

/** A held note that goes to exact zero from above the smallest values of a digital output is
    played once more: the module's own end comes again and the voice is saved; a module turned
    down late in a decay, with or without a faint residue ringing, does not sound again and the
    run stops with nothing written. Notes D4 and E4, one layer: the level check plays both, the
    first take is the third note-on. */
TEST_F(JobRun, AHeldNoteThatEndsInDoubtIsPlayedAgain)
{
    const juce::String cut = juce::String::fromUTF8(
        "La nota D4 se cortó en seco mientras sonaba y al repetirla no acabó igual: el módulo se apagó, se "
        "desconectó o se bajó su volumen durante la toma. Revisa la conexión y vuelve a empezar. No se ha guardado "
        "nada.");
    const double peak = 0.5 * 100.0 / 127.0; // the module's level at velocity 100
    // The module goes silent when a held note that halves every 0.12 s has fallen to `fraction`.
    const auto turnedDownAt = [](double fraction) {
        return [fraction](sv::test::SoundModuleSim& m) {
            m.heldHalfLifeSeconds = 0.12;
            m.quitsOn = nthNoteOn(3);
            m.quitAfterSeconds = 0.12 * std::log2(1.0 / fraction);
        };
    };
    const struct Case
    {
        const char* what;
        std::function<void(sv::test::SoundModuleSim&)> setup;
        bool saves;
        int noteOns;
    } cases[] = {
        {"turned down at 4.45 % of the peak", turnedDownAt(0.0445), false, 4},
        {"turned down at 1 % of the peak", turnedDownAt(0.01), false, 4},
        {"turned down at 0.1 % of the peak", turnedDownAt(0.001), false, 4},
        {"turned down while a faint residue rings",
         [](auto& m) {
             m.heldHalfLifeSeconds = 0.05;
             m.residueLevel = 0.004;
             m.residueHalfLifeSeconds = 0.5;
             m.quitsOn = nthNoteOn(3);
             m.quitAfterSeconds = 0.8;
         },
         false, 4},
        {"each note dies away to exact zero while held", [](auto& m) { m.heldHalfLifeSeconds = 0.05; }, true, 4},
        {"each note dies away into a faint residue, which dies away to exact zero while held",
         [](auto& m) {
             m.heldHalfLifeSeconds = 0.03;
             m.residueLevel = 1.0e-4;
             m.residueHalfLifeSeconds = 0.08;
         },
         true, 4},
        // Every note, those of the level check too, is played twice.
        {"each note's sample ends at a fiftieth of its peak while held",
         [peak](auto& m) {
             m.heldHalfLifeSeconds = 0.1;
             m.endBelow = peak / 50.0;
         },
         true, 8},
    };

    module.stop();
    settings.lowNote = 62;
    settings.hold = 1.5;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes bytes;
        const auto job = runFresh(c.setup, bytes);
        EXPECT_EQ(noteOnsIn(bytes), c.noteOns);
        expectStatus(job->getStatus(), c.saves ? juce::String("Guardado: Prueba.svm (") : cut);
        if (c.saves)
        {
            EXPECT_EQ(job->getSavedFiles().size(), 1u);
            EXPECT_EQ(lastOf(bytes, 6), (Bytes{0xb2, 123, 0, 0xb2, 120, 0}));
        }
        else
        {
            EXPECT_TRUE(job->getSavedFiles().empty());
            EXPECT_EQ(settings.folder.getNumberOfChildFiles(juce::File::findFiles, "*"), 0);
            // The take, the same note again, then all notes and all sound off.
            EXPECT_EQ(lastOf(bytes, 18), (Bytes{0x92, 62, 100, 0x82, 62, 0, 0x92, 62, 100, 0x82, 62, 0, 0xb2, 123, 0,
                                                0xb2, 120, 0}));
        }
    }
}

/** A device hands the callback only the inputs that are connected: JACK packs the ports that
    are left and restarts, and stops calling back once none is left. Any change of the input's
    channels stops the run at once; a side that goes dead while the device runs on is a dead
    input. The first take is the fourth note-on (C4); the change comes as it is sent, or in the
    pause after the level check's last note. */
TEST_F(JobRun, AnInputThatChangesItsChannelsStopsTheRun)
{
    const auto stopped = [](const char* cause) {
        return juce::String::fromUTF8(cause) + juce::String::fromUTF8(" No se ha guardado nada.");
    };
    const auto changed = stopped("La entrada de audio cambió de canales durante la grabación: se desconectó una salida "
                                 "del módulo (o el módulo se cerró en JACK). Revisa las conexiones y vuelve a empezar.");
    const auto dead = stopped("La entrada de audio se quedó en silencio digital durante la toma: el módulo se apagó o "
                              "se desconectó (o se cerró en JACK). Revisa la conexión y vuelve a empezar.");
    const Bytes firstTake{0x92, 60, 100, 0x82, 60, 0, 0xb2, 123, 0, 0xb2, 120, 0};
    const struct Case
    {
        const char* what;
        bool atNoteOn;       // else at the level check's last note-off
        unsigned inputs;     // the inputs disconnected
        int zeroBlocks;      // blocks of zero before the device restarts (< 0: never)
        int afterBlocks;     // blocks from the trigger to the disconnection
        juce::String status;
        Bytes lastBytes;
    } cases[] = {
        {"the left output disconnected in JACK", true, 1u, 0, 0, changed, firstTake},
        {"both outputs disconnected in JACK: the callback stops", true, 3u, 0, 0, changed, firstTake},
        {"the left output disconnected in the level check's last tail: no further note", false, 1u, 0, 0, changed,
         {0x92, 64, 100, 0x82, 64, 0, 0xb2, 123, 0, 0xb2, 120, 0}},
        {"the left side of a digital input goes dead 0.2 s into the note, while it is loud", true, 1u, -1, 38, dead,
         firstTake},
        {"the left side of a digital input goes dead after the level check's last note", false, 1u, -1, 0, dead,
         firstTake},
    };

    module.stop();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        settings.folder.deleteRecursively();
        sv::test::SoundModuleSim sim;
        auto trigger = c.atNoteOn ? nthNoteOn(4) : [count = std::make_shared<int>(0)](const juce::MidiMessage& m) {
            return m.isNoteOff() && ++*count == 3;
        };
        const auto job = runAgainst(settings, sim, [&](Job&, const juce::MidiMessage& m) {
            if (trigger(m))
                sim.disconnect(c.inputs, c.zeroBlocks, c.afterBlocks);
        });
        EXPECT_EQ(job->getStatus(), c.status);
        EXPECT_TRUE(job->getSavedFiles().empty());
        EXPECT_EQ(settings.folder.getNumberOfChildFiles(juce::File::findFiles, "*"), 0);
        EXPECT_EQ(lastOf(bytesOf(sim.receivedBytes()), c.lastBytes.size()), c.lastBytes);
    }
}

/** A silent take after others sounded plays the voice's last sounding note again: a voice
    that does not reach the note is saved without it; a module that went away between two notes
    stops the run. Notes C4, D4 and E4; the takes start at the fourth note-on. */
TEST_F(JobRun, ASilentTakeAfterSoundingOnesPlaysAnEarlierNoteAgain)
{
    const struct Case
    {
        const char* what;
        std::function<void(sv::test::SoundModuleSim&)> setup;
        juce::String status; // the whole status, or the start of "Guardado: ..." when it saves
        Bytes lastBytes;
    } cases[] = {
        {"the module goes away after the first take's note-off",
         [](auto& m) {
             m.quitsOn = [count = std::make_shared<int>(0)](const juce::MidiMessage& msg) {
                 return msg.isNoteOff() && ++*count == 4;
             };
             m.quitAfterSeconds = 0.05;
         },
         juce::String::fromUTF8("La nota C4, que ya se había grabado, no suena al repetirla: el módulo se apagó, se "
                                "desconectó o se bajó su volumen durante la grabación. Revisa la conexión y vuelve a "
                                "empezar. No se ha guardado nada."),
         {0x92, 62, 100, 0x82, 62, 0, 0x92, 60, 100, 0x82, 60, 0, 0xb2, 123, 0, 0xb2, 120, 0}},
        {"a voice that does not reach the highest note", [](auto& m) { m.highestNote = 62; },
         "Guardado: Prueba.svm (", {0x92, 64, 100, 0x82, 64, 0, 0x92, 62, 100, 0x82, 62, 0, 0xb2, 123, 0, 0xb2, 120, 0}},
    };

    module.stop();
    settings.step = 2;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes bytes;
        const auto job = runFresh(c.setup, bytes);
        expectStatus(job->getStatus(), c.status);
        EXPECT_EQ(job->getSavedFiles().size(), c.status.startsWith("Guardado") ? 1u : 0u);
        EXPECT_EQ(lastOf(bytes, c.lastBytes.size()), c.lastBytes);
    }
}

TEST_F(JobRun, AStopInALaterVoiceNamesWhatWasSaved)
{
    settings.changeProgram = true;
    settings.programs = "1, 2";
    // Each voice: the level check's three notes, then two takes; the stop comes at the second
    // voice's first take.
    const auto job = run(false, [stopAt = nthNoteOn(9)](Job& j, const juce::MidiMessage& m) {
        if (stopAt(m))
            j.signalThreadShouldExit();
    });
    EXPECT_EQ(job->getStatus(),
              juce::String::fromUTF8("Detenido. Se ha guardado Prueba 001.svm; no se ha guardado el programa 2."));
    ASSERT_EQ(job->getSavedFiles().size(), 1u);
    EXPECT_TRUE(settings.folder.getChildFile("Prueba 001.svm").existsAsFile());
    EXPECT_FALSE(settings.folder.getChildFile("Prueba 002.svm").exists());
}

TEST_F(JobRun, AModuleThatKeepsSoundingEndsEachTakeAtTheTail)
{
    module.ignoresNoteOff = true;
    const auto job = run(true);
    EXPECT_TRUE(job->getStatus().startsWith("Pico ")) << job->getStatus();
    EXPECT_DOUBLE_EQ(job->progress.load(), 1.0);
    const auto bytes = bytesOf(module.receivedBytes());
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x92), 3); // the three notes of the check, each ended
    EXPECT_EQ(Bytes(bytes.end() - 6, bytes.end()), (Bytes{0xb2, 123, 0, 0xb2, 120, 0}));
}

TEST_F(JobRun, AStopWhileATakeIsCleanedUpPlaysNoFurtherNote)
{
    settings.layers = 2;
    module.start(&recorder);
    auto job = std::make_unique<Job>(&recorder, module.makeSink(), settings, false);
    // The status of the second layer's take is set once the first take is recorded and cleaned
    // up: a stop there is one that came during the clean-up.
    Job* running = job.get();
    job->hooks.statusChanged = [running](const juce::String& status) {
        if (status == juce::String::fromUTF8("Grabando C4 · velocidad 120"))
            running->signalThreadShouldExit();
    };
    job->startThread();
    ASSERT_TRUE(job->waitForThreadToExit(kRunLimitMs));
    module.stop();
    EXPECT_EQ(job->getStatus(), juce::String::fromUTF8("Detenido. No se ha guardado nada."));
    const auto bytes = bytesOf(module.receivedBytes());
    EXPECT_EQ(Bytes(bytes.end() - 12, bytes.end()), (Bytes{0x92, 60, 64, 0x82, 60, 0, 0xb2, 123, 0, 0xb2, 120, 0}));
    EXPECT_FALSE(settings.folder.getChildFile("Prueba.svm").exists());
}

TEST_F(JobRun, ClosingDuringTheWriteEndsTheJobWithNothingWritten)
{
    const auto target = settings.folder.getChildFile("Prueba.svm");
    const auto part = settings.folder.getChildFile("Prueba.svm.part");
    module.start(&recorder);
    auto job = std::make_unique<Job>(&recorder, module.makeSink(), settings, false);
    juce::WaitableEvent writing;
    std::atomic<bool> partSeen{false};
    Job* running = job.get();
    // Once the library's file exists, the job waits there until it is asked to stop: the
    // window's close then lands in the middle of the write.
    job->hooks.writeStep = [&, running] {
        if (!part.existsAsFile())
            return;
        partSeen = true;
        writing.signal();
        while (!running->threadShouldExit())
            juce::Thread::sleep(1);
    };
    job->startThread();
    ASSERT_TRUE(writing.wait(kRunLimitMs));
    const auto files = job->getSavedFiles();
    job.reset(); // what closing the window does
    module.stop();

    EXPECT_TRUE(partSeen);
    EXPECT_TRUE(files.empty());
    EXPECT_FALSE(target.exists());
    EXPECT_FALSE(part.exists());
    const auto bytes = bytesOf(module.receivedBytes());
    EXPECT_EQ(Bytes(bytes.end() - 6, bytes.end()), (Bytes{0xb2, 123, 0, 0xb2, 120, 0}));
}

TEST_F(JobRun, NoMemoryForTheCaptureIsReported)
{
    recorder.captureFailed = true;
    const auto job = run(false);
    EXPECT_EQ(job->getStatus(), juce::String::fromUTF8("No hay memoria suficiente para la grabación."));
    EXPECT_EQ(bytesOf(module.receivedBytes()), (Bytes{0xb2, 123, 0, 0xb2, 120, 0}));
}

/** The run's branches, each against a fresh simulated module. */
TEST_F(JobRun, EndsOfARunAgainstTheModule)
{
    using Setup = std::function<void(Settings&, sv::test::SoundModuleSim&)>;
    const juce::String levelStop = juce::String::fromUTF8("\nNo se ha grabado nada: baja la ganancia y vuelve a pulsar «Muestrear».");
    const struct Case
    {
        const char* what;
        Setup setup;
        int runs;
        juce::String status;        // the whole status, or its start when `statusIsStart`
        bool statusIsStart;
        juce::StringArray written;  // the files the last run wrote
        Bytes firstBytes;           // what the module receives first
        int noteOns;                // note-ons the module receives in the last run (-1: not checked)
    } cases[] = {
        {"no program in the list", [](Settings& s, auto&) { s.changeProgram = true; s.programs = "5-3"; }, 1,
         juce::String::fromUTF8("No hay programas que muestrear."), false, {}, {}, 0},
        {"bank and program before the pre-record list",
         [](Settings& s, auto&) { s.changeProgram = true; s.msb = 12; s.lsb = 34; s.programs = "3"; }, 1,
         "Guardado: Prueba.svm (", true, {"Prueba.svm"},
         {0xb2, 0, 12, 0xb2, 32, 34, 0xc2, 2, 0xb2, 91, 0, 0xb2, 93, 0}, 5},
        {"a second run takes the next free name", [](Settings&, auto&) {}, 2, "Guardado: Prueba (2).svm (", true,
         {"Prueba (2).svm"}, {0xb2, 91, 0}, 5},
        {"a level check above 0.95 records nothing", [](Settings&, auto& m) { m.level = 1.23f; }, 1,
         "Pico ", true, {}, {0xb2, 91, 0}, 3},
        {"a clipped take stops the run",
         [](Settings& s, auto& m) { s.highNote = 64; s.step = 2; m.loudNote = 62; }, 1,
         juce::String::fromUTF8("Recorta en D4 a velocidad 100. Detenido para no guardar tomas saturadas: baja la "
                                "ganancia y vuelve a empezar."),
         false, {}, {0xb2, 91, 0}, 5},
        {"a silent first take at velocity 64 or more stops the run",
         [](Settings&, auto& m) { m.answers = false; }, 1,
         juce::String::fromUTF8("No llega sonido por la entrada elegida. Revisa que el módulo suene, el cable a la "
                                "interfaz, las entradas y la ganancia (prueba con «Probar»)."),
         false, {}, {0xb2, 91, 0}, 4},
        {"a folder that cannot be written is found before the first note",
         [](Settings& s, auto&) { s.folder = juce::File("/proc/sys/Muestras"); }, 1,
         juce::String::fromUTF8("No se puede escribir en /proc/sys/Muestras: no hay permiso para escribir en esa "
                                "carpeta."),
         false, {}, {}, 0},
        {"a folder that is a file is found before the first note",
         [this](Settings& s, auto&) {
             s.folder = folder.getChildFile("archivo");
             s.folder.replaceWithText("x");
         },
         1, "No se puede escribir en ", true, {}, {}, 0},
        {"silent takes of a soft first layer are skipped",
         [](Settings& s, auto& m) { m.answers = false; s.layers = 3; s.highNote = 60; }, 1,
         juce::String::fromUTF8("No hay nada grabado."), false, {}, {0xb2, 91, 0}, 6},
    };

    module.stop();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        settings.folder.deleteRecursively();
        auto runSettings = settings;
        sv::test::SoundModuleSim sim;
        c.setup(runSettings, sim);
        std::unique_ptr<Job> job;
        std::vector<juce::uint8> before;
        for (int r = 0; r < c.runs; ++r)
        {
            before = sim.receivedBytes();
            sim.start(&recorder);
            job = std::make_unique<Job>(&recorder, sim.makeSink(), runSettings, false);
            job->startThread();
            ASSERT_TRUE(job->waitForThreadToExit(kRunLimitMs));
            sim.stop();
        }
        const auto status = job->getStatus();
        if (c.statusIsStart)
            EXPECT_TRUE(status.startsWith(c.status)) << status;
        else
            EXPECT_EQ(status, c.status);
        if (juce::String(c.what).contains("is a file"))
        {
            EXPECT_TRUE(status.endsWith(": no es una carpeta.")) << status;
        }
        if (juce::String(c.what).contains("0.95"))
        {
            EXPECT_TRUE(status.endsWith(levelStop)) << status;
            EXPECT_TRUE(status.contains("Recorta: baja la ganancia de la entrada.")) << status;
        }

        juce::StringArray written;
        for (const auto& file : job->getSavedFiles())
            written.add(file.getFileName());
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(settings.folder.getNumberOfChildFiles(juce::File::findFiles, "*.svm"),
                  c.runs - 1 + c.written.size());
        EXPECT_EQ(settings.folder.getNumberOfChildFiles(juce::File::findFiles, "*.part"), 0);

        const auto all = bytesOf(sim.receivedBytes());
        const Bytes last(all.begin() + static_cast<std::ptrdiff_t>(before.size()), all.end());
        ASSERT_GE(last.size(), c.firstBytes.size());
        EXPECT_EQ(Bytes(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(c.firstBytes.size())), c.firstBytes);
        if (c.noteOns > 0)
        {
            // Every note-on of a run is followed by its note-off (status 0x80 + channel): count
            // the note-on status bytes that are followed by a note and a non-zero velocity.
            EXPECT_EQ(noteOnsIn(last), c.noteOns);
            EXPECT_EQ(Bytes(last.end() - 6, last.end()), (Bytes{0xb2, 123, 0, 0xb2, 120, 0}));
        }
        else
        {
            EXPECT_TRUE(last.empty());
        }
    }
}

TEST(AutosampleJob, FillGapsSplitsTheKeysWithinEachLayer)
{
    std::vector<sv::svm::Stroke> strokes;
    auto add = [&strokes](int root, int velLow) {
        sv::svm::Stroke s;
        s.root = root;
        s.velLow = velLow;
        s.low = s.high = -1;
        strokes.push_back(std::move(s));
    };
    add(60, 1);
    add(36, 1);
    add(48, 1);
    add(36, 66); // the second layer lost its take at 48
    add(60, 66);
    Job::fillGaps(strokes);
    const std::pair<int, int> ranges[] = {{55, 127}, {0, 42}, {43, 54}, {0, 48}, {49, 127}};
    for (size_t i = 0; i < strokes.size(); ++i)
    {
        EXPECT_EQ(strokes[i].low, ranges[i].first) << i;
        EXPECT_EQ(strokes[i].high, ranges[i].second) << i;
    }
}

TEST(AutosampleJob, StereoReportVerdicts)
{
    auto take = [](int channels, float rightGain, float rightPhase) {
        sv::autosample::Take t;
        t.audio.setSize(channels, 4800);
        for (int i = 0; i < 4800; ++i)
        {
            t.audio.setSample(0, i, 0.5f * std::sin(0.05f * static_cast<float>(i)));
            if (channels > 1)
                t.audio.setSample(1, i, rightGain * 0.5f * std::sin(0.05f * static_cast<float>(i) + rightPhase));
        }
        t.noteOn = 100;
        t.noteOff = 4000;
        return t;
    };
    const std::pair<sv::autosample::Take, const char*> cases[] = {
        {take(1, 1.0f, 0.0f), "Grabando en mono (una sola entrada elegida)."},
        {take(2, 1.0f, 0.0f), "Las dos entradas reciben la misma señal"},
        {take(2, 0.9f, 0.0f), "Casi mono"},
        {take(2, 0.01f, 0.0f), "Solo llega sonido a la entrada izquierda"},
        {take(2, 30.0f, 0.0f), "Solo llega sonido a la entrada derecha"},
        {take(2, 0.8f, 0.7f), "Llega en estéreo."},
    };
    for (const auto& [t, verdict] : cases)
        EXPECT_TRUE(Job::stereoReport(t).contains(juce::String::fromUTF8(verdict))) << Job::stereoReport(t);
    EXPECT_TRUE(Job::stereoReport(take(2, 1.0f, 0.0f)).startsWith(
        juce::String::fromUTF8("Entrada izquierda -9.0 dB · derecha -9.0 dB · parecido 1.000. ")));

    // Marks beyond the take (a pre-roll that never arrived) are kept inside it.
    auto late = take(2, 0.8f, 0.7f);
    late.noteOn = 100000;
    late.noteOff = 200000;
    EXPECT_TRUE(Job::stereoReport(late).startsWith("Entrada izquierda -120.0 dB"));
}

TEST(AutosampleJob, LevelAdviceVerdicts)
{
    Settings settings;
    settings.changeProgram = true;
    settings.programs = "5-6";
    const Job job(nullptr, nullptr, settings, false);
    Job::LevelCheck check;
    check.peak = 0.5f;
    check.silent = false;
    EXPECT_EQ(job.levelAdvice(check),
              juce::String::fromUTF8("Voz 5. Pico -6.0 dB (C4 a velocidad 120, lo más fuerte que se grabará) · ruido "
                                     "de fondo -120.0 dB. Nivel correcto."));
    const std::pair<float, const char*> verdicts[] = {
        {0.95f, "Nivel correcto."}, {0.951f, "Recorta: baja la ganancia de la entrada."},
        {0.2f, "Nivel bajo: sube la ganancia (ideal: pico entre −6 y −1 dB)."}};
    for (const auto& [peak, verdict] : verdicts)
    {
        check.peak = peak;
        EXPECT_TRUE(job.levelAdvice(check).endsWith(juce::String::fromUTF8(verdict))) << peak;
    }
    check.peak = 0.5f;
    check.clipped = true;
    EXPECT_TRUE(job.levelAdvice(check).endsWith("Recorta: baja la ganancia de la entrada."));
}
} // namespace
