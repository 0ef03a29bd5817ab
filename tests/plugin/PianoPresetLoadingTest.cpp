/*
 * Tests loading and describing piano preset files (.ns4n) on the processor. A failed load must set
 * a status, send exactly one change message and leave every parameter and preset text as it was. A
 * good load sends each parameter through the host once, in a fixed order, records the preset's
 * path, name and note, and installs the piano file the library picks. Describing only sets the
 * texts. The last two tests read a preset while a library scan is still running: its piano is
 * loaded once, when the scan ends, unless another piano was chosen meanwhile.
 */
#include "tests/plugin/PresetTestSupport.h"

#include <sys/stat.h>

namespace
{
using namespace sv::test;

// Ids written into the layer fields of the test presets; once a matching .npno file is scanned,
// the tests expect each to resolve to the piano named beside it.
constexpr uint32_t kGrandImperialXl = 1683224070u; // "Grand Imperial XL"
constexpr uint32_t kSoftGrandXl = 4268751563u;     // "Soft Grand XL"

// Status expected when the preset's piano is not in the library; the scan-race tests reuse it.
const char* const kMissingGrandImperial =
    "Falta el piano «Grand Imperial XL» de este preset: añade la carpeta de la librería de pianos que lo contiene.";

using PianoPresetLoading = PresetLoadingTest;

TEST_F(PianoPresetLoading, FailuresReportAndChangeNothing)
{
    auto& p = *processor;
    struct Case
    {
        const char* fileName;
        Bytes bytes; // empty: the file is not written
        juce::String status;
    };
    // Covers a missing file, a directory, a FIFO, a wrong tag, a truncated file, an unknown id in
    // layer A, an unknown id in a layer B that is switched on, and a known id with no piano
    // scanned. The two unknown-id statuses use the name without its extension.
    const Case cases[] = {
        {"Nada.ns4n", {}, "Nada.ns4n: No se pudo abrir el archivo."},
        {"Carpeta.ns4n", {}, "Carpeta.ns4n: No se pudo abrir el archivo."},
        {"Tubo.ns4n", {}, "Tubo.ns4n: No se pudo abrir el archivo."}, // a FIFO: never waited on
        {"Organo.ns4n", PresetBits("ns4o", 90).bytes, juce::String::fromUTF8("Organo.ns4n: No es un preset de piano compatible (.ns4n).")},
        {"Corto.ns4n", pianoPresetBytes({true, kGrandImperialXl}, {}, 68), juce::String::fromUTF8("Corto.ns4n: El preset está incompleto.")},
        {"Raro.ns4n", pianoPresetBytes({true, 4294967295u}), "Raro: piano desconocido (id 4294967295)"},
        {"B raro.ns4n", pianoPresetBytes({false, kGrandImperialXl}, {true, 12345u}), "B raro: piano desconocido (id 12345)"},
        {"Sin piano.ns4n", pianoPresetBytes({true, kGrandImperialXl}), juce::String::fromUTF8(kMissingGrandImperial)},
    };

    // The directory and FIFO take those names, so opening them as presets fails rather than
    // reporting a missing file.
    ASSERT_TRUE(root.getChildFile("Carpeta.ns4n").createDirectory());
    ASSERT_EQ(::mkfifo(root.getChildFile("Tubo.ns4n").getFullPathName().toRawUTF8(), 0600), 0);
    // Created once before the loop; deliver() counts cumulatively, so each case compares against
    // the count taken just before its load.
    ChangeCounter messages(p.changeBroadcaster);
    HostRecorder host(p);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fileName);
        const auto file = root.getChildFile(c.fileName);
        if (! c.bytes.empty())
        {
            ASSERT_TRUE(writeBytes(file, c.bytes));
        }
        // Marker values catch a failed load that clears or overwrites any preset text.
        p.pianoPresetPath = "antes";
        p.pianoPresetName = "antes";
        p.pianoPresetPiano = "antes";
        p.pianoPresetNote = "antes";
        const auto before = parameterValues(p);
        const int sent = messages.deliver();

        p.loadPianoPreset(file);

        EXPECT_EQ(status(), c.status);
        // Exactly one message per failure, the one carrying the new status.
        EXPECT_EQ(messages.deliver(), sent + 1);
        EXPECT_EQ(parameterValues(p), before);
        EXPECT_TRUE(host.changes.empty());
        // A failure must not start a piano load.
        EXPECT_FALSE(p.pianoLoading.load());
        EXPECT_EQ(p.pianoPresetPath, "antes");
        EXPECT_EQ(p.pianoPresetName, "antes");
        EXPECT_EQ(p.pianoPresetPiano, "antes");
        EXPECT_EQ(p.pianoPresetNote, "antes");
    }
}

TEST_F(PianoPresetLoading, AppliesTheActiveLayerThroughTheHostAndLoadsTheBestPiano)
{
    auto& p = *processor;
    const auto pianos = folder("Pianos");
    const auto older = pianos.getChildFile("Grand Imperial XL 5.3.npno");
    // Same piano twice under different file names; the case results expect the file written with
    // 540 over the one with 530.
    const auto newer = pianos.getChildFile("Grand_Imperial_XL 5.4.npno");
    ASSERT_TRUE(writePianoFile(older, "Grand Imperial XL", 530));
    ASSERT_TRUE(writePianoFile(newer, "Grand Imperial XL", 540));
    ASSERT_TRUE(writePianoFile(pianos.getChildFile("Soft Grand XL.npno"), "Soft Grand XL", 600));
    addAndScan(pianos);
    ASSERT_EQ(p.library.entries().size(), 3u);

    struct Case
    {
        const char* what;
        PianoLayerBits a, b;
        float touch, softRelease, stringRes, volume, transpose;
        juce::String expectedPiano;
        juce::String note;
    };
    // In the first case both layers are on, so layer B is named in the note. In the second, layer
    // A is off and layer B supplies every value, and no note is expected. The float fields are the
    // plain values the layer bits must produce. For example, a level field of 127 gives -11.9 in
    // case two but 0 in case three.
    const Case cases[] = {
        {"layer A, silent, two octaves down; layer B on too",
         {true, kGrandImperialXl, 0, 14, 2, true, true}, {true, kSoftGrandXl, 127, 0, 1, false, false},
         0.0f, 1.0f, 1.0f, -40.0f, -12.0f, newer.getFullPathName(),
         juce::String::fromUTF8(" · capa B: Soft Grand XL (aún no)")},
        {"layer B alone, two octaves up, hard touch",
         {false, kSoftGrandXl, 127, 0, 1, true, true}, {true, kGrandImperialXl, 64, 2, 0, false, false},
         2.0f, 0.0f, 0.0f, -11.9f, 12.0f, newer.getFullPathName(), {}},
        {"layer A, full level",
         {true, kSoftGrandXl, 127, 15, 3, false, true}, {},
         1.0f, 0.0f, 1.0f, 0.0f, -12.0f, pianos.getChildFile("Soft Grand XL.npno").getFullPathName(), {}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto preset = root.getChildFile("Mi preset.ns4n");
        ASSERT_TRUE(writeBytes(preset, pianoPresetBytes(c.a, c.b)));
        // Each parameter starts away from its target: pianoOn off, touch at the opposite end,
        // volume at 3. Every load therefore makes a visible host change.
        setPlain(p, id::pianoOn, 0.0f);
        setPlain(p, id::touch, c.touch == 1.0f ? 0.0f : 1.0f);
        setPlain(p, id::pianoVolume, 3.0f);
        {
            // Stale text set under the same lock the processor uses; a successful load must clear
            // it.
            const juce::ScopedLock lock(p.statusLock);
            p.statusText = "viejo";
        }

        // Fresh per case, so the host.changes indexes start at 0 for each load.
        HostRecorder host(p);
        ChangeCounter messages(p.changeBroadcaster);
        p.loadPianoPreset(preset);

        // Order the host must see; pianoOn comes last, after the sound settings.
        const std::pair<juce::String, float> expected[] = {
            {id::touch, c.touch}, {id::softRelease, c.softRelease}, {id::stringRes, c.stringRes},
            {id::pianoVolume, c.volume}, {id::transpose, c.transpose}, {id::pianoOn, 1.0f},
        };
        ASSERT_EQ(host.changes.size(), std::size(expected)) << "each parameter once, through the host";
        for (std::size_t i = 0; i < std::size(expected); ++i)
        {
            SCOPED_TRACE(expected[i].first);
            EXPECT_EQ(host.changes[i].first, expected[i].first);
            auto* parameter = p.apvts.getParameter(expected[i].first);
            // The host receives normalised values, so the target goes through the parameter's own
            // range first.
            EXPECT_NEAR(host.changes[i].second, parameter->convertTo0to1(expected[i].second), 1e-3f);
            // Looser tolerance for the plain value read back from the parameter.
            EXPECT_NEAR(plainValue(p, expected[i].first), expected[i].second, 0.06f);
        }
        EXPECT_EQ(status(), "") << "loading the piano clears the status";
        EXPECT_GE(messages.deliver(), 1);

        EXPECT_EQ(p.pianoPresetPath, preset.getFullPathName());
        EXPECT_EQ(p.pianoPresetName, "Mi preset");
        EXPECT_EQ(p.pianoPresetNote, c.note);
        // The piano installs in a separate step; installedPiano() is only checked after
        // finishPianoLoad() succeeds.
        ASSERT_TRUE(finishPianoLoad());
        EXPECT_EQ(installedPiano(), c.expectedPiano);
        EXPECT_EQ(status(), "");
    }
    // Holds the piano name from the last case only.
    EXPECT_EQ(p.pianoPresetPiano, "Soft Grand XL");
}

TEST_F(PianoPresetLoading, DescribingSetsTheTextsOnly)
{
    auto& p = *processor;
    const auto preset = root.getChildFile("Dos capas.ns4n");
    ASSERT_TRUE(writeBytes(preset, pianoPresetBytes({true, kGrandImperialXl}, {true, kSoftGrandXl})));
    ChangeCounter messages(p.changeBroadcaster);
    const auto before = parameterValues(p);

    // Fills the four texts from the active layer and layer B, without touching parameters, status
    // or the piano.
    p.describePianoPreset(preset);
    EXPECT_EQ(p.pianoPresetPath, preset.getFullPathName());
    EXPECT_EQ(p.pianoPresetName, "Dos capas");
    EXPECT_EQ(p.pianoPresetPiano, "Grand Imperial XL");
    EXPECT_EQ(p.pianoPresetNote, juce::String::fromUTF8(" · capa B: Soft Grand XL (aún no)"));

    // Layer B named by an unknown id gives no note; a bad file changes nothing.
    const auto unnamed = root.getChildFile("B sin nombre.ns4n");
    ASSERT_TRUE(writeBytes(unnamed, pianoPresetBytes({true, kGrandImperialXl}, {true, 12345u})));
    p.describePianoPreset(unnamed);
    EXPECT_EQ(p.pianoPresetNote, "");
    const auto bad = root.getChildFile("Malo.ns4n");
    ASSERT_TRUE(writeBytes(bad, PresetBits("ns4y", 90).bytes));
    p.describePianoPreset(bad);
    // A file that does not exist, like the bad tag just before, must leave the texts from the
    // previous call.
    p.describePianoPreset(root.getChildFile("No existe.ns4n"));
    EXPECT_EQ(p.pianoPresetPath, unnamed.getFullPathName());
    EXPECT_EQ(p.pianoPresetName, "B sin nombre");

    // Describing never broadcasts a change.
    EXPECT_EQ(messages.deliver(), 0);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(parameterValues(p), before);
}

TEST_F(PianoPresetLoading, APianoNotListedYetIsLookedUpWhenTheRunningScanEnds)
{
    auto& p = *processor;
    const auto pianos = folder("Recien llegados");
    // The filler files slow the scan, so the preset can be read before the piano is listed.
    addFiller(pianos, 400);
    const auto piano = pianos.getChildFile("Grand Imperial XL.npno");
    ASSERT_TRUE(writePianoFile(piano, "Grand Imperial XL", 530));
    const auto preset = root.getChildFile("Temprano.ns4n");
    ASSERT_TRUE(writeBytes(preset, pianoPresetBytes({true, kGrandImperialXl, 100, 1, 1, false, true})));

    const int scans = p.library.completedScans();
    ASSERT_TRUE(p.library.addFolder(pianos)); // the scan of the new folder starts
    setPlain(p, id::pianoOn, 0.0f);
    p.loadPianoPreset(preset);
    // The test depends on a race; if the scan already finished, the waiting path cannot be
    // observed.
    if (p.library.completedScans() > scans)
        GTEST_SKIP() << "the scan finished before the preset was read";
    ASSERT_EQ(status(), juce::String::fromUTF8(kMissingGrandImperial)) << "the scan has not listed the piano yet";
    // While the preset waits, none of its parameters have been applied.
    EXPECT_EQ(plainValue(p, id::pianoOn), 0.0f);

    ASSERT_TRUE(waitForScans(p.library, scans + 1));
    // Delivering the scan's message is what resumes the waiting preset and applies its parameters.
    p.library.dispatchPendingMessages(); // the scan's change message
    EXPECT_EQ(plainValue(p, id::pianoOn), 1.0f);
    EXPECT_EQ(plainValue(p, id::transpose), 12.0f);
    EXPECT_EQ(p.pianoPresetName, "Temprano");
    ASSERT_TRUE(finishPianoLoad());
    EXPECT_EQ(installedPiano(), piano.getFullPathName());
    EXPECT_EQ(status(), "");

    // Once only: a later scan does not load the preset's piano again.
    const auto other = root.getChildFile("Otro.npno");
    ASSERT_TRUE(writePianoFile(other, "Otro", 100));
    p.loadPiano(other);
    ASSERT_TRUE(finishPianoLoad());
    p.library.restartScan();
    ASSERT_TRUE(waitForScans(p.library, scans + 2));
    p.library.dispatchPendingMessages();
    EXPECT_FALSE(p.pianoLoading.load());
    EXPECT_EQ(installedPiano(), other.getFullPathName());
}

TEST_F(PianoPresetLoading, AWaitingPresetGivesWayToAPianoChosenMeanwhile)
{
    auto& p = *processor;
    const auto pianos = folder("Lentos");
    addFiller(pianos, 400);
    ASSERT_TRUE(writePianoFile(pianos.getChildFile("Grand Imperial XL.npno"), "Grand Imperial XL", 530));
    const auto preset = root.getChildFile("Esperando.ns4n");
    ASSERT_TRUE(writeBytes(preset, pianoPresetBytes({true, kGrandImperialXl})));
    const auto chosen = root.getChildFile("Elegido.npno");
    ASSERT_TRUE(writePianoFile(chosen, "Elegido", 100));

    const int scans = p.library.completedScans();
    ASSERT_TRUE(p.library.addFolder(pianos));
    p.loadPianoPreset(preset);
    if (p.library.completedScans() > scans)
        GTEST_SKIP() << "the scan finished before the preset was read";
    ASSERT_EQ(status(), juce::String::fromUTF8(kMissingGrandImperial));
    // Choosing a piano by hand while the preset waits must cancel it.
    p.loadPiano(chosen);
    ASSERT_TRUE(finishPianoLoad());

    ASSERT_TRUE(waitForScans(p.library, scans + 1));
    p.library.dispatchPendingMessages();
    EXPECT_FALSE(p.pianoLoading.load());
    EXPECT_EQ(installedPiano(), chosen.getFullPathName());
    // The cancelled preset's path is cleared, as well as its piano not being loaded.
    EXPECT_EQ(p.pianoPresetPath, "");
}
} // namespace
