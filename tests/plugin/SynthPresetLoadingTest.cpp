/*
 * Drives the processor's loadSynthPreset with .ns4y files built by SynthPresetBits and written
 * under the fixture's root folder, then checks what one load changes: the synth parameters as the
 * host sees them, the layer mask and chosen layer, the status text, change messages and the synth
 * sample. Layers whose source is a sample look their sample up in the library the fixture scans.
 * Two tests race the load against a running scan and skip when the scan wins. The last test also
 * renders audio and reads the synth panel's texts, so each of its steps relies on the parameters
 * the previous load left.
 */
#include "editor/EditorTexts.h"
#include "editor/SynthPanel.h"
#include "tests/fixtures/NsmpWriter.h"
#include "tests/plugin/PresetTestSupport.h"
#include "tests/plugin/ProcessorTestSupport.h"

#include "formats/nsmp/SampleNames.h"

#include <cmath>

#include <sys/stat.h>

namespace
{
using namespace sv::test;

// The id a preset stores for the sample whose library file carries the trailing name; tests that
// write that file expect the loader to find it there.
constexpr uint32_t kHarjedalspipa = 3062954u; // "Harjedalspipa_ST 4.1"

// The status a load leaves when a layer's sample is not in the library; the cases below show label
// as the sample's name when the id is known, else the id in decimal.
juce::String missingSample(const juce::String& label)
{
    return juce::String::fromUTF8("Falta el sample «") + label
           + juce::String::fromUTF8("» de este preset: añade la carpeta de tu librería de samples.");
}

/** A sample-source layer playing sample `sampleId`, switched on or off. */
SynthPresetBits& sampleLayer(SynthPresetBits& preset, int layer, uint32_t sampleId, bool on = true)
{
    // Source 0 makes the layer play a sample; volume 127 is the level that LayerLevels shows as 0
    // dB.
    return preset.set("on", layer, on ? 1 : 0).set("source", layer, 0).set("sampleId", layer, sampleId).set("volume", layer, 127);
}

using SynthPresetLoading = PresetLoadingTest;

TEST_F(SynthPresetLoading, TheRequestedLayerOrThePresetsOwnChoice)
{
    auto& p = *processor;
    // on says which of layers A, B and C the file switches on; request is the layer asked for, -1
    // for the preset's own choice; mask and layer are the expected synthLayersOn bits and
    // synthLayer, so on {true, false, true} gives mask 1 + 4 = 5.
    struct Case
    {
        std::array<bool, 3> on;
        int request;
        int mask;
        int layer;
    };
    // Requests 7 and -2 lie outside 0..2 and, like a request for a layer that is off, end on the
    // first layer that is on.
    const Case cases[] = {
        {{true, false, true}, 1, 5, 0},  // B is off: A, the first that is on
        {{false, false, true}, 1, 4, 2}, // B is off and so is A: C
        {{false, false, true}, -1, 4, 2},
        {{false, false, false}, -1, 1, 0}, // none on: the reader switches A on
        {{true, true, true}, 2, 7, 2},
        {{true, true, true}, 1, 7, 1},
        {{false, true, true}, 7, 6, 1},
        {{true, true, false}, -2, 3, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "request " << c.request << ", mask " << c.mask);
        SynthPresetBits preset;
        for (int l = 0; l < 3; ++l)
            preset.set("on", l, c.on[static_cast<size_t>(l)] ? 1 : 0).set("source", l, 1).set("cutoff", l, static_cast<uint32_t>(10 * (l + 1)));
        // The same name is rewritten for every case, so each load reads only that case's bytes.
        const auto file = root.getChildFile("Capas.ns4y");
        ASSERT_TRUE(writeBytes(file, preset.bytes()));

        EXPECT_TRUE(p.loadSynthPreset(file, c.request));
        EXPECT_EQ(p.synthLayersOn, c.mask);
        EXPECT_EQ(p.synthLayer, c.layer);
        EXPECT_EQ(plainValue(p, "synthCutoff"), static_cast<float>(10 * (c.layer + 1)));
    }
}

TEST_F(SynthPresetLoading, EverySynthParameterIsSetThroughTheHost)
{
    auto& p = *processor;
    // Layer B, with a value in every field that fits its width.
    SynthPresetBits preset;
    preset.set("on", 0, 0).set("on", 1, 1);
    for (std::size_t row = 1; row < sv::synth::kSynthFieldCount; ++row)
    {
        const auto& field = sv::synth::kFields[row];
        const int width = field.end[1] - field.start[1] + 1;
        // Gives each field (row * 37 + 11) cut to its width, so neighbouring fields differ: row 2
        // gives 85, which a 3-bit field keeps as 85 & 7 = 5. std::min keeps the shift below 32,
        // where 1u << 32 would be undefined. The width comes from start[1] and end[1], the entries
        // for the layer index 1 being filled.
        preset.set(field.name, 1, static_cast<uint32_t>((row * 37 + 11) & ((1u << std::min(width, 31)) - 1)));
    }
    // Source 1 and volume 100 are set after the loop; LayerLevels shows 100 reading back as about
    // -4.15 dB.
    preset.set("source", 1, 1).set("volume", 1, 100);
    const auto file = root.getChildFile("Todo.ns4y");
    ASSERT_TRUE(writeBytes(file, preset.bytes()));

    std::string error;
    const auto bytes = preset.bytes();
    // Parsing the same bytes here gives the values layer B maps to, so the checks compare against
    // paramsFromLayer rather than hand-worked numbers.
    const auto layers = sv::synth::parseNs4y(bytes.data(), bytes.size(), error);
    ASSERT_TRUE(layers);
    const auto expectedParams = sv::synth::paramsFromLayer((*layers)[1]);

    // Starting with the synth off and an old status lets the load show that it switches the synth
    // on, as the last host change, and clears the status.
    setPlain(p, id::synthOn, 0.0f);
    {
        const juce::ScopedLock lock(p.statusLock);
        p.statusText = "viejo";
    }
    HostRecorder host(p);
    ChangeCounter messages(p.changeBroadcaster);
    EXPECT_TRUE(p.loadSynthPreset(file, -1));

    // Host order: the 39 synth parameters, then the level, then the switch.
    const auto& specs = synthParamSpecs();
    // The synth parameters, then synthVolume and synthOn, each reported once.
    ASSERT_EQ(host.changes.size(), specs.size() + 2);
    for (std::size_t i = 0; i < specs.size(); ++i)
        EXPECT_EQ(host.changes[i].first, specs[i].paramId) << i;
    EXPECT_EQ(host.changes[specs.size()].first, id::synthVolume);
    EXPECT_EQ(host.changes[specs.size() + 1].first, id::synthOn);

    // Each parameter holds its field of the layer's patch, as far as its range reaches.
    const auto& e = expectedParams;
    // Listed in synthParamSpecs order, which the size check below pins; integer fields are cast to
    // compare with plain float values.
    const float fields[] = {
        float(e.source), float(e.category), float(e.wave), e.oscCtrl, float(e.coarse), float(e.fine),
        float(e.octave), e.oscEnvA, e.oscEnvD, e.oscEnvR, e.oscEnvAmt, float(e.oscEnvPitch), float(e.oscEnvVel),
        float(e.filterOn), float(e.filterType), e.cutoff, e.reso, float(e.track), float(e.drive), e.fEnvAmt,
        e.fEnvA, e.fEnvD, e.fEnvR, float(e.filterVel), e.ampA, e.ampD, e.ampR, float(e.ampVel),
        float(e.lfoTarget), float(e.lfoShape), e.lfoRate, e.lfoAmt, float(e.vibMode), e.vibRate, e.vibAmt,
        float(e.mono), float(e.legato), e.glide, float(e.unison),
    };
    ASSERT_EQ(std::size(fields), specs.size());
    int differing = 0;
    for (std::size_t i = 0; i < specs.size(); ++i)
    {
        SCOPED_TRACE(specs[i].paramId);
        EXPECT_NEAR(plainValue(p, specs[i].paramId), asStored(p, specs[i].paramId, fields[i]), 1e-4f);
        // A load that set nothing would still pass the check above for every field equal to its
        // default; this count keeps that from going unnoticed.
        differing += std::abs(fields[i] - specs[i].defaultValue) > 1e-4f ? 1 : 0;
    }
    EXPECT_GT(differing, 30) << "the preset moves nearly every parameter off its default";

    EXPECT_NEAR(plainValue(p, id::synthVolume), 40.0f * std::log10(100.0f / 127.0f), 0.06f);
    EXPECT_EQ(plainValue(p, id::synthOn), 1.0f);
    EXPECT_EQ(p.synthPresetFile, file);
    EXPECT_EQ(p.currentSynthName(), "Todo");
    EXPECT_EQ(status(), "");
    // One change message for the whole load, not one per parameter.
    EXPECT_EQ(messages.deliver(), 1);
}

TEST_F(SynthPresetLoading, LayerLevels)
{
    auto& p = *processor;
    // The level is 40 * log10(volume / 127) with a floor of -40 dB: 64 gives 40 * log10(0.504),
    // about -11.9; 1 would give about -84 and so reads -40, as does 0; -1 stands for a file cut
    // short before the level's bits.
    const std::pair<int, float> cases[] = {{127, 0.0f}, {100, -4.15f}, {64, -11.9f}, {1, -40.0f}, {0, -40.0f}, {-1, -40.0f}};
    for (const auto& [volume, db] : cases)
    {
        SCOPED_TRACE(volume);
        SynthPresetBits preset;
        preset.set("on", 0, 1).set("source", 0, 1);
        if (volume >= 0)
            preset.set("volume", 0, static_cast<uint32_t>(volume));
        auto bytes = preset.bytes();
        if (volume < 0)
            bytes.resize(50); // the level's bits lie beyond the end
        const auto file = root.getChildFile("Nivel.ns4y");
        ASSERT_TRUE(writeBytes(file, bytes));
        // 5 dB matches no expected level, so a load that left the level alone fails.
        setPlain(p, id::synthVolume, 5.0f);
        EXPECT_TRUE(p.loadSynthPreset(file, -1));
        EXPECT_NEAR(plainValue(p, id::synthVolume), db, 0.06f);
    }
}

TEST_F(SynthPresetLoading, FailuresReportAndChangeNothing)
{
    auto& p = *processor;
    // Nada.ns4y is never written; Tubo.ns4y, also without bytes, becomes a FIFO below; Piano.ns4y
    // is a preset of another kind; Diminuto.ns4y holds four bytes only.
    const std::pair<const char*, Bytes> cases[] = {
        {"Nada.ns4y", {}},
        {"Tubo.ns4y", {}},
        {"Piano.ns4y", PresetBits("ns4n", 400).bytes},
        {"Diminuto.ns4y", Bytes {'C', 'B', 'I', 'N'}},
    };
    const juce::String reasons[] = {
        "Nada.ns4y: No se pudo abrir el archivo.",
        "Tubo.ns4y: No se pudo abrir el archivo.",
        "Piano.ns4y: No es un preset de synth compatible (.ns4y).",
        "Diminuto.ns4y: No es un preset de synth compatible (.ns4y).",
    };
    // Opening a FIFO for reading waits for a writer; the test expects the loader to come back with
    // the open failure instead.
    ASSERT_EQ(::mkfifo(root.getChildFile("Tubo.ns4y").getFullPathName().toRawUTF8(), 0600), 0);
    // Values set by hand, so the checks after the loop see whether any failed load touched them.
    p.synthLayersOn = 6;
    p.synthLayer = 2;
    ChangeCounter messages(p.changeBroadcaster);
    HostRecorder host(p);
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].first);
        const auto file = root.getChildFile(cases[i].first);
        // Empty bytes mean nothing is written: Nada stays absent and the FIFO stays as it is.
        if (! cases[i].second.empty())
        {
            ASSERT_TRUE(writeBytes(file, cases[i].second));
        }
        // Counting per case shows that each failure posts exactly one change message.
        const int sent = messages.deliver();
        EXPECT_FALSE(p.loadSynthPreset(file, 0));
        EXPECT_EQ(status(), reasons[i]);
        EXPECT_EQ(messages.deliver(), sent + 1);
    }
    EXPECT_TRUE(host.changes.empty());
    EXPECT_EQ(p.synthLayersOn, 6);
    EXPECT_EQ(p.synthLayer, 2);
    EXPECT_EQ(p.synthPresetFile, juce::File());
}

TEST_F(SynthPresetLoading, TheSampleIsFoundInTheLibraryByItsNameHash)
{
    auto& p = *processor;
    const auto samples = folder("Samples");
    const auto wanted = samples.getChildFile("Harjedalspipa_ST 4.1.nsmp4");
    // A second sample in the library means the lookup must pick by name rather than take the only
    // entry.
    ASSERT_TRUE(writeNsmp(samples.getChildFile("Otro_ST 4.1.nsmp4").getFullPathName().toStdString(), sineNsmp("Otro")));
    ASSERT_TRUE(writeNsmp(wanted.getFullPathName().toStdString(), sineNsmp("Pipa")));
    addAndScan(samples);
    ASSERT_EQ(p.library.sampleEntries().size(), 2u);

    SynthPresetBits preset;
    sampleLayer(preset, 0, kHarjedalspipa);
    const auto file = root.getChildFile("Pipa.ns4y");
    ASSERT_TRUE(writeBytes(file, preset.bytes()));

    EXPECT_TRUE(p.loadSynthPreset(file, -1));
    // Source 0 in the file reads back as 4 in synthSource.
    EXPECT_EQ(plainValue(p, "synthSource"), 4.0f);
    EXPECT_EQ(status(), "");
    // The load may end before any check here could see it running: its result tells.
    ASSERT_TRUE(finishSynthSampleLoad());
    EXPECT_EQ(p.synthSamplePath, wanted.getFullPathName());

    // Already playing (the path compared ignoring case): no second load.
    p.synthSamplePath = wanted.getFullPathName().toUpperCase();
    EXPECT_TRUE(p.loadSynthPreset(file, -1));
    EXPECT_FALSE(p.synthSampleLoading.load());
    EXPECT_EQ(status(), "");
}

TEST_F(SynthPresetLoading, AMissingSampleIsNamedAndTheLayerStillApplies)
{
    auto& p = *processor;
    const auto samples = folder("Samples");
    // Named like the oboe's table row, but the preset's id for it is not the hash of that name.
    ASSERT_TRUE(writeNsmp(samples.getChildFile("Oboe Multi_ST 4.1.nsmp4").getFullPathName().toStdString(), sineNsmp("Oboe")));
    addAndScan(samples);

    struct Case
    {
        const char* what;
        Bytes bytes;
        juce::String label;
    };
    // pipa names a sample known by name whose file is absent from this library; oboe's file is
    // present but is not found from its stored id; unknown has an id with no name, so its label is
    // the number.
    SynthPresetBits pipa, oboe, unknown, absent;
    sampleLayer(pipa, 0, kHarjedalspipa);
    sampleLayer(oboe, 0, 84103840u);
    sampleLayer(unknown, 0, 12345u);
    absent.set("on", 0, 1).set("source", 0, 0);
    auto absentBytes = absent.bytes();
    absentBytes.resize(84); // the source bit is in, the sample id's bits are not
    const Case cases[] = {
        {"in the table only", pipa.bytes(), "Harjedalspipa_ST 4.1"},
        {"the oboe, by its stored id", oboe.bytes(), "Oboe Multi_ST 4.1"},
        {"unknown id", unknown.bytes(), "12345"},
        {"no id in the file", absentBytes, "4294967295"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto file = root.getChildFile("Falta.ns4y");
        ASSERT_TRUE(writeBytes(file, c.bytes));
        // Switching the synth off first lets each case show that the layer still switches it on
        // despite the missing sample.
        setPlain(p, id::synthOn, 0.0f);
        ChangeCounter messages(p.changeBroadcaster);
        EXPECT_TRUE(p.loadSynthPreset(file, -1));
        EXPECT_EQ(status(), missingSample(c.label));
        EXPECT_EQ(plainValue(p, id::synthOn), 1.0f);
        EXPECT_EQ(plainValue(p, "synthSource"), 4.0f);
        EXPECT_FALSE(p.synthSampleLoading.load());
        EXPECT_EQ(messages.deliver(), 1);
    }
}

TEST_F(SynthPresetLoading, ASampleNotListedYetIsLookedUpWhenTheRunningScanEnds)
{
    auto& p = *processor;
    const auto samples = folder("Llegando");
    // 400 filler files keep the scan running long enough for the preset to be read before it ends
    // in most runs; otherwise the test skips.
    addFiller(samples, 400);
    const auto wanted = samples.getChildFile("Harjedalspipa_ST 4.1.nsmp4");
    ASSERT_TRUE(writeNsmp(wanted.getFullPathName().toStdString(), sineNsmp("Pipa")));
    SynthPresetBits preset;
    sampleLayer(preset, 1, kHarjedalspipa);
    const auto file = root.getChildFile("Pronto.ns4y");
    ASSERT_TRUE(writeBytes(file, preset.bytes()));

    const int scans = p.library.completedScans();
    ASSERT_TRUE(p.library.addFolder(samples));
    EXPECT_TRUE(p.loadSynthPreset(file, -1));
    // More completed scans than before addFolder means the scan listed the sample before the load
    // looked.
    if (p.library.completedScans() > scans)
        GTEST_SKIP() << "the scan finished before the preset was read";
    ASSERT_EQ(status(), missingSample("Harjedalspipa_ST 4.1")) << "the scan has not listed the sample yet";

    ASSERT_TRUE(waitForScans(p.library, scans + 1));
    ChangeCounter messages(p.changeBroadcaster);
    // The finished scan's messages are delivered here, on the test thread; delivering them runs
    // the postponed lookup.
    p.library.dispatchPendingMessages();
    EXPECT_EQ(status(), "") << "the missing-sample text goes once the sample loads";
    EXPECT_EQ(messages.deliver(), 1);
    ASSERT_TRUE(finishSynthSampleLoad());
    EXPECT_EQ(p.synthSamplePath, wanted.getFullPathName());
}

TEST_F(SynthPresetLoading, AWaitingSampleGivesWayToAnotherSynthPreset)
{
    auto& p = *processor;
    const auto samples = folder("Llegando");
    addFiller(samples, 400);
    ASSERT_TRUE(writeNsmp(samples.getChildFile("Harjedalspipa_ST 4.1.nsmp4").getFullPathName().toStdString(), sineNsmp("Pipa")));
    SynthPresetBits waiting, analog;
    sampleLayer(waiting, 0, kHarjedalspipa);
    analog.set("on", 0, 1).set("source", 0, 1);
    const auto first = root.getChildFile("Primero.ns4y");
    const auto second = root.getChildFile("Segundo.ns4y");
    ASSERT_TRUE(writeBytes(first, waiting.bytes()));
    ASSERT_TRUE(writeBytes(second, analog.bytes()));

    const int scans = p.library.completedScans();
    ASSERT_TRUE(p.library.addFolder(samples));
    EXPECT_TRUE(p.loadSynthPreset(first, -1));
    if (p.library.completedScans() > scans)
        GTEST_SKIP() << "the scan finished before the preset was read";
    ASSERT_EQ(status(), missingSample("Harjedalspipa_ST 4.1"));
    // The second preset plays an analog source, so the sample the first one waited for must not
    // load when the scan ends.
    EXPECT_TRUE(p.loadSynthPreset(second, -1));

    ASSERT_TRUE(waitForScans(p.library, scans + 1));
    p.library.dispatchPendingMessages();
    EXPECT_FALSE(p.synthSampleLoading.load());
    EXPECT_EQ(p.synthSamplePath, "");
}
TEST_F(SynthPresetLoading, APresetWhoseSampleIsMissingPlaysNoOtherSample)
{
    auto& p = *processor;
    const auto samples = folder("Samples");
    ASSERT_TRUE(writeNsmp(samples.getChildFile("Harjedalspipa_ST 4.1.nsmp4").getFullPathName().toStdString(),
                          sineNsmp("Pipa")));
    addAndScan(samples);
    SynthPresetBits pipa, missing;
    sampleLayer(pipa, 0, kHarjedalspipa);
    sampleLayer(missing, 0, 12345u);
    const auto pipaFile = root.getChildFile("Pipa.ns4y");
    const auto missingFile = root.getChildFile("Sin sample.ns4y");
    ASSERT_TRUE(writeBytes(pipaFile, pipa.bytes()));
    ASSERT_TRUE(writeBytes(missingFile, missing.bytes()));

    ProcessorProbe probe { p };
    // 48 kHz, 512-sample blocks.
    probe.prepare(48000.0, 512);
    // The synth's own output only: no reverb tail carries one note into the next.
    probe.set(id::reverb, 0.0f);
    // Plays a note on for 4096 samples, then 512 with a note off; only the first block is returned
    // for measuring.
    const auto playNote = [&] {
        auto block = renderBlock(p, 4096, midiOf({ { juce::MidiMessage::noteOn(1, 60, 0.8f), 0 } }));
        renderBlock(p, 512, midiOf({ { juce::MidiMessage::noteOff(1, 60), 0 } }));
        return block;
    };

    // The wave button and the card as the editor's refresh makes them.
    juce::Component parent;
    SynthPanel panel(parent, p);
    auto& waveButton = *dynamic_cast<juce::TextButton*>(panel.components[16]);
    // Refreshes the panel, then returns the wave button's text and the synth card's subtitle up to
    // its first " · ".
    const auto texts = [&] {
        panel.update();
        const auto card = cardFor(3, cardSourcesFor(3, p));
        return std::pair { waveButton.getButtonText(), card.subtitle.upToFirstOccurrenceOf(
                                                           juce::String::fromUTF8(" · "), false, false) };
    };

    ASSERT_TRUE(p.loadSynthPreset(pipaFile, -1));
    ASSERT_TRUE(finishSynthSampleLoad());
    // A load sets synthFilterOn from the file along with the other synth parameters, so it is
    // switched off after every load to let the sample reach the output unfiltered.
    probe.set("synthFilterOn", 0.0f);
    // Only section 3, the one cardFor(3, …) describes, plays.
    soloSection(probe, 3);
    const auto sounding = playNote();
    EXPECT_GT(peakOf(sounding), 0.01f) << "the preset's own sample plays";
    EXPECT_EQ(texts(), std::pair(juce::String::fromUTF8("Harjedalspipa_ST 4.1  ▾"),
                                 juce::String::fromUTF8("Sample: Pipa")));

    // The next preset names a sample the library lacks: its layer applies, nothing of the last
    // sample sounds, and the button and the card both say there is no sample.
    ASSERT_TRUE(p.loadSynthPreset(missingFile, -1));
    EXPECT_EQ(status(), missingSample("12345"));
    probe.set("synthFilterOn", 0.0f);
    EXPECT_EQ(plainValue(p, "synthSource"), 4.0f);
    // Four empty blocks let whatever remains of the first preset's note pass before the next note
    // is measured.
    for (int i = 0; i < 4; ++i)
        renderBlock(p, 512);
    const auto silent = playNote();
    EXPECT_TRUE(allFinite(silent));
    EXPECT_EQ(peakOf(silent), 0.0f);
    EXPECT_EQ(p.currentSynthSample(), nullptr);
    EXPECT_EQ(p.snapshot().synthSamplePath, "");
    EXPECT_EQ(texts(), std::pair(juce::String::fromUTF8("Elegir sample…  ▾"),
                                 juce::String::fromUTF8("Sample: ninguno")));
    EXPECT_EQ(cardFor(3, cardSourcesFor(3, p)).error, missingSample("12345"));

    // Back to the first preset: its sample loads again and plays.
    ASSERT_TRUE(p.loadSynthPreset(pipaFile, -1));
    ASSERT_TRUE(finishSynthSampleLoad());
    probe.set("synthFilterOn", 0.0f);
    EXPECT_GT(peakOf(playNote()), 0.01f);

    // A sample that is listed but no longer reads: silent too, with the reader's reason.
    const auto pipaSample = samples.getChildFile("Harjedalspipa_ST 4.1.nsmp4");
    // Loading the sampleless preset first empties the playing path, so loading Pipa afterwards
    // reads the file again instead of counting as already playing.
    ASSERT_TRUE(p.loadSynthPreset(missingFile, -1));
    // Ninety-six identical bytes, which the sample reader rejects.
    ASSERT_TRUE(writeBytes(pipaSample, Bytes(96, 0x5a)));
    ASSERT_TRUE(p.loadSynthPreset(pipaFile, -1));
    ASSERT_TRUE(finishSynthSampleLoad());
    probe.set("synthFilterOn", 0.0f);
    EXPECT_EQ(peakOf(playNote()), 0.0f);
    // The status starts with the file's name and ": ", followed by the reader's reason.
    EXPECT_TRUE(status().startsWith(pipaSample.getFileName() + ": ")) << status();
    EXPECT_EQ(texts(), std::pair(juce::String::fromUTF8("Elegir sample…  ▾"),
                                 juce::String::fromUTF8("Sample: ninguno")));
}
} // namespace
