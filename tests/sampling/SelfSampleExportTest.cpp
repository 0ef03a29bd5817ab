// The self-sampler's export flow: plans and options as tables, the result texts, and whole
// exports run by the real job in a real window, written and read back.

#include "tests/fixtures/YsfcWriter.h"
#include "tests/plugin/ProcessorProbe.h"
#include "tests/sampling/MessagePump.h"
#include "tests/sampling/PsndReadBack.h"

#include "plugin/PluginProcessor.h"
#include "sampling/BackgroundJob.h"
#include "sampling/ExportDialogs.h"
#include "sampling/RevealFolder.h"
#include "sampling/SelfSampleExport.h"

#include <gtest/gtest.h>

#include <cmath>
#include "tests/plugin/TestHome.h"

using namespace sv::selfsample;
using namespace sv::test;

namespace
{
// Builds strings explicitly from UTF-8 byte literals, because several expected texts contain
// non-ASCII bytes written as escape sequences.
juce::String utf8(const char* s)
{
    return juce::String::fromUTF8(s);
}

// Owns one unique export folder for a test: it is created when the object is built and deleted
// with everything in it when the object is destroyed, including when an ASSERT leaves the test
// early.
class TempFolder
{
public:
    TempFolder()
        : folder(testTemporaryFolder().getNonexistentChildFile("sv-export", "", false))
    {
        folder.createDirectory();
    }
    ~TempFolder() { folder.deleteRecursively(); }
    juce::File folder;
};

/** Runs exports through the job itself: its progress window, its threads and its closing
    message, which is read (title) and dismissed. Folders it would reveal are only noted. */
class JobRunner
{
public:
    // Routes every reveal request into `revealed`, so a successful export is recorded instead of
    // opening a file manager; the destructor removes the hook before `this` goes away.
    JobRunner()
    {
        sv::setRevealFolderHook([this](const juce::File& f) { revealed.add(f); });
    }
    ~JobRunner() { sv::setRevealFolderHook({}); }

    /** Starts the job on `state` and waits for it to end; returns the title of the message it
        showed, empty when it showed none. */
    juce::String run(const std::shared_ptr<State>& state)
    {
        // Starting the job returns at once; the work runs on the job's own threads while this
        // thread pumps the message loop.
        startJob(state);
        // The job is finished once no background jobs remain; a timeout is reported as a failure
        // but the run still goes on to look for a message.
        EXPECT_TRUE(pumpUntil([] { return sv::sampling::jobCount() == 0; }));
        // The closing message may be shown only after the job count reaches zero, so a second,
        // bounded wait gives it time to appear.
        pumpUntil([] { return modal<juce::AlertWindow>() != nullptr; }, 2000);
        auto* box = modal<juce::AlertWindow>();
        if (box == nullptr)
            return {};
        const auto title = box->getName();
        // Dismissing the box and pumping briefly lets the window close before the next run starts
        // its own job.
        box->exitModalState(0);
        pumpFor(20);
        return title;
    }

    WindowRuntime gui;
    juce::Array<juce::File> revealed;
};

// The two titles that run() is expected to return: the first after an export is written, the
// second after every failure these tests provoke.
const juce::String kWritten = "Exportado para Sonvara Pro";
const juce::String kWarning = "Sonvara Pro";
} // namespace

TEST(SelfSampleExportTest, SynthPlansFollowTheAmplitudeEnvelope)
{
    struct Case
    {
        float a, d, r;
        int ampVel;
        bool filterVel;
        bool loop;
        double hold, tail, release;
        size_t layers;
    };
    // Expected times are recomputed from the same curve that planSynth is expected to use. For
    // example, t40 ≈ 0.2457 s gives a tail of 1.5 × t40 ≈ 0.368 s and a release of 2 × t40 ≈ 0.491
    // s, the default checked at the end of the test. t127 ≈ 45 s, so its tail (67 s) is capped at
    // 6 s and its release (90 s) at 60 s.
    const double t40 = 0.003 * std::pow(1.0 + 40.0 / 54.1, 7.958);
    const double t100 = 0.003 * std::pow(1.0 + 100.0 / 54.1, 7.958);
    const double t127 = 0.003 * std::pow(1.0 + 127.0 / 54.1, 7.958);
    const double a90 = 0.0005 * std::pow(1.0 + 90.0 / 40.2, 8.0);
    // Row by row: full decay loops, and so does decay 126.5. Decay 100 gives hold = min(8, 0.0005
    // + 1.6 × t100 ≈ 19.9) = 8 with no loop, and filterVel alone still gives 4 layers. A short
    // envelope gets the 1 s minimum hold. Attack 90 gives a90 ≈ 6.06 s, so the hold is 7.56 s.
    // Release 300 is clamped to 127.
    const Case cases[] = {
        { 0, 127, 40, 1, false, true, 2.0, 1.5 * t40, 2.0 * t40, 4 },        // the default envelope
        { 0, 126.5f, 40, 0, false, true, 2.0, 1.5 * t40, 2.0 * t40, 1 },     // holds: looped
        { 0, 100, 40, 0, true, false, std::min(8.0, 0.0005 + 1.6 * t100), 1.5 * t40, 2.0 * t40, 4 },
        { 0, 10, 0, 0, false, false, 1.0, 0.3, 0.006, 1 },                  // short: at least 1 s
        { 90, 127, 127, 0, false, true, std::clamp(a90 + 1.5, 2.0, 8.0), 6.0, std::min(60.0, 2.0 * t127), 1 },
        { 0, 127, 300, 0, false, true, 2.0, 6.0, std::min(60.0, 2.0 * t127), 1 }, // above 127 counts as 127
    };
    for (const auto& c : cases)
    {
        // Labels any failure with the envelope values of the row being checked.
        SCOPED_TRACE(testing::Message() << c.a << " " << c.d << " " << c.r);
        State state;
        state.source = Source::synth;
        state.synthSettings.ampA = c.a;
        state.synthSettings.ampD = c.d;
        state.synthSettings.ampR = c.r;
        state.synthSettings.ampVel = c.ampVel;
        state.synthSettings.filterVel = c.filterVel;
        planSynth(state);
        EXPECT_EQ(state.plan.loop, c.loop);
        EXPECT_NEAR(state.plan.holdSeconds, c.hold, 1e-6);
        EXPECT_NEAR(state.plan.tailSeconds, c.tail, 1e-6);
        EXPECT_NEAR(state.releaseSeconds, c.release, 1e-5);
        EXPECT_EQ(state.plan.velocities.size(), c.layers);
    }
    // The documented default: looped, hold 2 s, tail 0.368 s, release 0.491 s.
    State state;
    state.source = Source::synth;
    planSynth(state);
    EXPECT_NEAR(state.plan.tailSeconds, 0.368, 0.001);
    EXPECT_NEAR(state.releaseSeconds, 0.491, 0.001);
}

TEST(SelfSampleExportTest, OrganPlanFollowsTheLongRelease)
{
    // Sustain only changes the tail (0.5 → 2 s) and the release (0.05 → 1 s); the hold, the single
    // velocity 100 and the loop stay the same either way.
    for (const bool sustain : { false, true })
    {
        State state;
        state.organSettings.sustain = sustain;
        planOrgan(state);
        EXPECT_EQ(state.plan.velocities, std::vector<int> { 100 });
        EXPECT_EQ(state.plan.holdSeconds, 3.0);
        EXPECT_EQ(state.plan.tailSeconds, sustain ? 2.0 : 0.5);
        EXPECT_EQ(state.releaseSeconds, sustain ? 1.0f : 0.05f);
        EXPECT_TRUE(state.plan.loop);
    }
}

TEST(SelfSampleExportTest, OptionBoxesDependOnTheSource)
{
    State organ;
    organ.source = Source::organ;
    // The instrument name is placed inside the options text, so the expected message below
    // includes it verbatim.
    organ.instrumentName = utf8("\xc3\x93rgano");
    auto boxes = optionBoxes(organ);
    // Every source gets four boxes: index 0 is the range and index 3 the trim. Index 2 is the
    // rotary choice only for the organ and the layer choice for the other sources, as the next
    // loop checks.
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].name, "range");
    EXPECT_EQ(boxes[0].items[1], utf8("61 teclas (C2\xe2\x80\x93" "C7)"));
    EXPECT_EQ(boxes[2].name, "rotary");
    EXPECT_EQ(boxes[3].items[0], utf8("Recortar colas bajo \xe2\x88\x92" "70 dB (recomendado)"));
    EXPECT_EQ(optionsMessage(organ),
              utf8("\xc2\xab\xc3\x93rgano\xc2\xbb: Orvel toca el \xc3\xb3rgano nota a nota con los ajustes de ahora y "
                   "guarda las muestras para Sonvara Pro. Lo que se mueve en vivo (drawbars, rueda, rotary "
                   "r\xc3\xa1pido) queda fijo."));

    struct Case
    {
        Source source;
        int ampVel;
        const char* recommended;
    };
    // Only the first layer item changes. FM and a synth with velocity response recommend four
    // layers; a synth that ignores velocity recommends one. Items 1 and 2 are the fixed "1 layer"
    // and "4 layers" choices.
    const Case cases[] = { { Source::fm, 0, "4 capas de velocidad (recomendado en FM)" },
                           { Source::synth, 1, "4 capas de velocidad" },
                           { Source::synth, 0, "1 capa (no responde a la fuerza)" } };
    for (const auto& c : cases)
    {
        State state;
        state.source = c.source;
        state.synthSettings.ampVel = c.ampVel;
        boxes = optionBoxes(state);
        ASSERT_EQ(boxes.size(), 4u);
        EXPECT_EQ(boxes[2].name, "layers");
        EXPECT_EQ(boxes[2].items, juce::StringArray({ c.recommended, "1 capa", "4 capas de velocidad" }));
    }
}

TEST(SelfSampleExportTest, OptionsMapOntoThePlan)
{
    struct Case
    {
        Source source;
        int range, step, rotary, layers, trim;
        int low, high, semitones;
        bool rotarySlow;
        size_t velocities;
        double trimDb;
    };
    // Item indexes are mapped as these rows expect. Range 0 → 21..108 and range 1 → 36..96. Step
    // items 0, 1 and 2 → 3, 2 and 4 semitones. Trim items 0, 1 and 2 → −70, −60 and 0 dB. Layer
    // item 0 keeps the plan's count (1 for a synth without velocity, 4 for the FM preset), item 1
    // forces one layer and item 2 forces four.
    const Case cases[] = {
        { Source::organ, 0, 0, 0, 0, 0, 21, 108, 3, false, 1, -70.0 },
        { Source::organ, 1, 2, 1, 0, 1, 36, 96, 4, true, 1, -60.0 },
        { Source::synth, 0, 1, 0, 0, 2, 21, 108, 2, false, 1, 0.0 },  // item 0 keeps the plan's layer
        { Source::synth, 0, 0, 0, 2, 0, 21, 108, 3, false, 4, -70.0 }, // "4 capas" on a synth without velocity
        { Source::fm, 1, 0, 0, 1, 0, 36, 96, 3, false, 1, -70.0 },
        { Source::fm, 1, 0, 0, 0, 0, 36, 96, 3, false, 4, -70.0 },
    };
    for (const auto& c : cases)
    {
        State state;
        state.source = c.source;
        state.synthSettings.ampVel = 0;
        // The FM plan is given four velocities here by hand, and the synth plan comes from its
        // envelope. The organ keeps the default plan.
        if (c.source == Source::fm)
            state.plan.velocities = { 32, 64, 96, 127 };
        else if (c.source == Source::synth)
            planSynth(state);
        applyOptions(state, c.range, c.step, c.rotary, c.layers, c.trim);
        EXPECT_EQ(state.plan.lowNote, c.low);
        EXPECT_EQ(state.plan.highNote, c.high);
        EXPECT_EQ(state.plan.step, c.semitones);
        EXPECT_EQ(state.recordRotarySlow, c.rotarySlow);
        EXPECT_EQ(state.plan.velocities.size(), c.velocities);
        EXPECT_EQ(state.trimDb, c.trimDb);
    }
    // Range 36..96 with 4-semitone steps gives 36, 40, …, 96, which is 60 / 4 + 1 = 16 notes.
    State narrow;
    applyOptions(narrow, 1, 2, 0, 0, 0);
    EXPECT_EQ(planNotes(narrow.plan).size(), 16u);
}

TEST(SelfSampleExportTest, SizesAndFileNames)
{
    using sv::exportui::megabytes;
    // Sizes are counted in millions of bytes. Under 100 one decimal is kept, so 99999999 bytes
    // rounds up to "100.0". From 123456789 upward up to three decimals are kept, with trailing
    // zeros dropped ("150").
    EXPECT_EQ(megabytes(12345678), "12.3");
    EXPECT_EQ(megabytes(0), "0.0");
    EXPECT_EQ(megabytes(99999999), "100.0");
    EXPECT_EQ(megabytes(123456789), "123.457");
    EXPECT_EQ(megabytes(150000000), "150");
    EXPECT_EQ(megabytes(150235000), "150.235");

    using sv::exportui::withPsndExtension;
    const juce::File folder("/tmp/x");
    // A different extension is replaced, a missing one is added, and an existing .PSND is kept
    // whatever its case.
    EXPECT_EQ(withPsndExtension(folder.getChildFile("Piano.wav")).getFileName(), "Piano.psnd");
    EXPECT_EQ(withPsndExtension(folder.getChildFile("Piano")).getFileName(), "Piano.psnd");
    EXPECT_EQ(withPsndExtension(folder.getChildFile("Piano.PSND")).getFileName(), "Piano.PSND");
}

TEST(SelfSampleExportTest, ResultMessageNamesWhatWasWritten)
{
    State state;
    state.source = Source::fm;
    state.target = juce::File("/tmp/FM Piano.psnd");
    // The result fields are filled by hand: only stroke 1 of three loops, so the text reports one
    // looped sample. slowDecay adds the fading paragraph, with the release rounded to two decimals
    // (1.234 → 1.23).
    state.written.ok = true;
    state.written.samples = 120;
    state.written.zones = 120;
    state.written.ramBytes = 12345678;
    state.rendered = std::make_unique<sv::nsmp::SampleSound>();
    state.rendered->strokes.resize(3);
    state.rendered->strokes[1].loop = true;
    state.probe.noSound = false;
    state.probe.slowDecay = true;
    state.releaseSeconds = 1.234f;
    EXPECT_EQ(resultMessage(state),
              utf8("FM Piano.psnd\n\n120 muestras (1 con bucle) \xc2\xb7 120 zonas\nEn RAM en Sonvara Pro: 12.3 MB\n\n"
                   "Se apaga despacio: cada muestra lleva bucle y Sonvara Pro lo va apagando (necesita Sonvara Pro con "
                   "ca\xc3\xad" "da por zona). Release medido: 1.23 s.\n\n"
                   "C\xc3\xb3pialo a la carpeta PSNDInstruments de Sonvara Pro y as\xc3\xadgnalo a un preset. Los "
                   "controles en vivo (drawbars, rueda, rotary r\xc3\xa1pido, pitch bend) quedan fijos en la muestra."));
    // For the organ, the text omits the measured release line.
    state.source = Source::organ;
    EXPECT_FALSE(resultMessage(state).contains("Release medido"));
}

TEST(SelfSampleExportTest, OrganExportIsWrittenAndReadsBack)
{
    TempFolder temp;
    JobRunner jobs;
    for (const bool rotary : { false, true })
    {
        SCOPED_TRACE(rotary);
        auto shared = std::make_shared<State>();
        State& state = *shared;
        state.source = Source::organ;
        state.instrumentName = utf8("\xc3\x93rgano");
        planOrgan(state);
        // The plan is then narrowed to 48..72 in steps of 12, so only the three notes 48, 60 and
        // 72 are rendered.
        applyOptions(state, 1, 2, rotary ? 1 : 0, 0, 0);
        state.plan.lowNote = 48;
        state.plan.highNote = 72;
        state.plan.step = 12;
        state.target = temp.folder.getChildFile(rotary ? "rotary.psnd" : "seco.psnd");
        EXPECT_EQ(jobs.run(shared), kWritten);
        ASSERT_NE(state.rendered, nullptr) << state.errorText;
        ASSERT_TRUE(state.written.ok) << state.written.error;
        const auto file = readPsnd(state.target);
        ASSERT_TRUE(file.valid);
        EXPECT_EQ(file.name, "\xc3\x93rgano");
        EXPECT_EQ(file.rate, 48000u);
        ASSERT_EQ(file.zones, 3u);
        EXPECT_EQ(file.samples, 3u);
        const int roots[3] = { 48, 60, 72 };
        for (size_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(file.zoneList[i].root, roots[i]);
            // Through the rotary the takes are stereo; dry they are mono.
            EXPECT_EQ(file.channels[i], rotary ? 2 : 1);
            // With sustain off, planOrgan sets the release to 0.05 s, and every zone carries that
            // value.
            EXPECT_NEAR(file.zoneList[i].releaseSeconds, 0.05f, 1e-6f);
        }
        // Neighbouring zones meet halfway: (48 + 60) / 2 = 54, so the 60 zone starts at 55, while
        // the outer zones reach keys 0 and 127.
        EXPECT_EQ(file.zoneList[0].lowKey, 0);
        EXPECT_EQ(file.zoneList[1].lowKey, 55);
        EXPECT_EQ(file.zoneList[2].highKey, 127);
        // A dry organ holds its level: every take loops.
        if (!rotary)
        {
            for (const auto& z : file.zoneList)
                EXPECT_TRUE(z.loop);
        }
    }
}

TEST(SelfSampleExportTest, SynthExportRendersItsVelocityLayers)
{
    TempFolder temp;
    JobRunner jobs;
    auto shared = std::make_shared<State>();
    State& state = *shared;
    state.source = Source::synth;
    state.instrumentName = "Synth";
    // A nonzero ampVel makes planSynth ask for four layers, and layer item 0 in applyOptions keeps
    // them.
    state.synthSettings.ampVel = 2;
    planSynth(state);
    applyOptions(state, 0, 0, 0, 0, 0);
    state.plan.lowNote = 60;
    state.plan.highNote = 72;
    state.plan.step = 12;
    // A missing sample file does not stop the job by itself: the sample stays unloaded, and the
    // render then finds nothing sounding.
    state.synthSampleFile = temp.folder.getChildFile("missing.svm").getFullPathName(); // not an error
    state.synthSettings.source = 4;
    state.target = temp.folder.getChildFile("Synth.psnd");
    EXPECT_EQ(jobs.run(shared), kWarning);
    EXPECT_EQ(state.loadedSynthSample, nullptr);
    // A sample oscillator without its sample is silent: nothing is written.
    EXPECT_EQ(state.rendered, nullptr);
    EXPECT_EQ(state.errorText, "No suena ninguna nota con estos ajustes.");
    EXPECT_FALSE(state.target.exists());

    // A sounding oscillator gives two notes (60 and 72) × four layers = 8 zones. The zones are
    // checked in pairs by layer (i / 2), with the same velocity splits as the render test: 1, 49,
    // 81 and 112.
    state.synthSettings.source = 0;
    EXPECT_EQ(jobs.run(shared), kWritten);
    ASSERT_NE(state.rendered, nullptr) << state.errorText;
    ASSERT_TRUE(state.written.ok) << state.written.error;
    const auto file = readPsnd(state.target);
    ASSERT_TRUE(file.valid);
    ASSERT_EQ(file.zones, 8u);
    const int velLow[4] = { 1, 49, 81, 112 };
    for (size_t i = 0; i < 8; ++i)
    {
        EXPECT_EQ(file.zoneList[i].velLow, velLow[i / 2]);
        EXPECT_EQ(file.channels[static_cast<size_t>(file.zoneList[i].sample)], 2);
        EXPECT_TRUE(file.zoneList[i].loop);
    }
}

TEST(SelfSampleExportTest, FmExportProbesAndReportsWhatIsMissing)
{
    TempFolder temp;
    const auto path = temp.folder.getChildFile("Lib.X8L");
    YsfcWriter writer;
    YsfcPerformance performance;
    performance.name = "Campana";
    // The library holds a single performance, built from the first FM part of the test
    // performance, so index 3 below names nothing.
    performance.parts.push_back(YsfcPart::fmPart(testFmPerformance().fmParts.front()));
    writer.performances.push_back(performance);
    ASSERT_TRUE(writer.write(path.getFullPathName().toStdString()));

    JobRunner jobs;
    auto shared = std::make_shared<State>();
    State& state = *shared;
    state.source = Source::fm;
    state.fmLibraryPath = path.getFullPathName();
    state.fmPerformanceIndex = 3;
    state.plan.velocities = { 32, 64, 96, 127 };
    state.target = temp.folder.getChildFile("FM.psnd");
    EXPECT_EQ(jobs.run(shared), kWarning);
    EXPECT_EQ(state.errorText, utf8("La performance ya no est\xc3\xa1 en la librer\xc3\xad" "a.").toStdString());

    state.errorText.clear();
    state.fmPerformanceIndex = 0;
    state.instrumentName = "Campana";
    // A single layer over 60..64 in steps of 4 renders notes 60 and 64, which makes 2 zones.
    applyOptions(state, 1, 0, 0, 1, 0); // one layer
    state.plan.lowNote = 60;
    state.plan.highNote = 64;
    state.plan.step = 4;
    EXPECT_EQ(jobs.run(shared), kWritten);
    ASSERT_NE(state.rendered, nullptr) << state.errorText;
    EXPECT_FALSE(state.probe.noSound);
    // For FM, the release written to the zones is the one the probe measured.
    EXPECT_EQ(state.releaseSeconds, static_cast<float>(state.probe.measuredRelease));
    ASSERT_TRUE(state.written.ok) << state.written.error;
    EXPECT_EQ(readPsnd(state.target).zones, 2u);

    auto broken = std::make_shared<State>();
    broken->source = Source::fm;
    // The export just written exists on disk but is not a library, so loading fails and nothing is
    // rendered.
    broken->fmLibraryPath = temp.folder.getChildFile("FM.psnd").getFullPathName(); // not a library
    broken->fmPerformanceIndex = 0;
    EXPECT_EQ(jobs.run(broken), kWarning);
    EXPECT_FALSE(broken->errorText.empty());
    EXPECT_EQ(broken->rendered, nullptr);
    // Of the three runs, only the second succeeded, so the hook saw exactly one folder.
    EXPECT_EQ(jobs.revealed.size(), 1); // only the written export shows its folder
}

