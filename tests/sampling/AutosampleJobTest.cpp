#include "sampling/AutosampleJob.h"

#include "tests/sampling/SoundModuleSim.h"

#include <gtest/gtest.h>

#include <cmath>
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
        module.start(&recorder);
        Job* running = nullptr;
        auto sink = module.makeSink([&running, onSend](const juce::MidiMessage& m) {
            if (onSend)
                onSend(*running, m);
        });
        auto job = std::make_unique<Job>(&recorder, std::move(sink), settings, probe);
        running = job.get();
        job->startThread();
        EXPECT_TRUE(job->waitForThreadToExit(kRunLimitMs));
        module.stop();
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

TEST_F(JobRun, ATakeWhoseSoundNeverEndsStopsTheRun)
{
    // The interface stops delivering audio once the first note sounds: the tail can never end.
    const auto job = run(false, [this](Job&, const juce::MidiMessage& m) {
        if (m.isNoteOn())
            module.stalled = true;
    });
    EXPECT_EQ(job->getStatus(), juce::String::fromUTF8("La toma no terminó: el módulo sigue sonando."));
    EXPECT_TRUE(job->getSavedFiles().empty());
    EXPECT_EQ(bytesOf(module.receivedBytes()),
              (Bytes{0xb2, 91, 0, 0xb2, 93, 0, 0x92, 60, 100, 0x82, 60, 0, 0xb2, 123, 0, 0xb2, 120, 0}));
}

TEST_F(JobRun, NoMemoryForTheCaptureIsReported)
{
    recorder.captureFailed = true;
    const auto job = run(false);
    EXPECT_EQ(job->getStatus(), juce::String::fromUTF8("No hay memoria suficiente para la grabación."));
    EXPECT_EQ(bytesOf(module.receivedBytes()), (Bytes{0xb2, 123, 0, 0xb2, 120, 0}));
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
