/*
 * Checks `loadAny`, which chooses a loader from a file's extension regardless of case. It returns
 * a panel index and stores it in `pendingPanel`, and switches on that section's parameter only
 * when the load succeeds. Indexes 1 to 4 go to organ, samples, synth and FM, and 0 covers piano
 * and failed loads. Valid organ, synth, Yamaha and Nord sample files come from the builders below,
 * and the other cases use junk bytes.
 */
#include "tests/fixtures/NsmpWriter.h"
#include "tests/fixtures/YsfcWriter.h"
#include "tests/plugin/PresetTestSupport.h"

namespace
{
using namespace sv::test;

Bytes organPreset()
{
    PresetBits preset("ns4o", 130);
    preset.set(394, 1, 1).set(545, 3, 2); // layer A on, Farfisa
    return preset.bytes;
}

Bytes synthPreset()
{
    SynthPresetBits preset;
    // Layer 0 on, with source 1 and volume 127.
    preset.set("on", 0, 1).set("source", 0, 1).set("volume", 0, 127);
    return preset.bytes();
}

Bytes yamahaLibrary()
{
    sv::ysfc::FmPart part;
    part.ops[0].outputLevel = 99;
    YsfcWriter writer;
    YsfcPerformance performance;
    performance.name = "Campanas";
    performance.parts.push_back(YsfcPart::fmPart(part));
    writer.performances.push_back(performance);
    const auto bytes = writer.bytes();
    // Copied into the `Bytes` type this file works with.
    return Bytes(bytes.begin(), bytes.end());
}

Bytes nordSample()
{
    return buildNsmp(sineNsmp("Prueba"));
}

using LoadAny = PresetLoadingTest;

TEST_F(LoadAny, EachKindGoesToItsLoaderAndItsSection)
{
    auto& p = *processor;
    // Two hundred bytes of 0x5A, which no reader should accept as a valid file.
    const Bytes junk(200, 0x5A);
    struct Case
    {
        const char* fileName;
        Bytes bytes;
        int panel;
        const char* switchId;   ///< switched on by the load; null: none
        const char* pianoReason; ///< the piano reader's message when the file went to the piano loader
    };
    // Junk under an organ, synth or Yamaha extension returns 0 and switches nothing on, but junk
    // under .svm still returns 2 and switches on samplesOn. Files named .npno, .wav or without an
    // extension go to the piano loader, and its message is checked.
    const Case cases[] = {
        {"Farfisa.NS4O", organPreset(), 1, "organOn", nullptr},
        {"Roto.Ns4o", junk, 0, nullptr, nullptr},
        {"Piano.nS4N", pianoPresetBytes({true, 4294967295u}), 0, nullptr, nullptr},
        {"Lead.NS4Y", synthPreset(), 3, "synthOn", nullptr},
        {"Roto.ns4y", junk, 0, nullptr, nullptr},
        {"Cuerdas.NSMP3", nordSample(), 2, "samplesOn", nullptr},
        {"Cuerdas.nsmp4", nordSample(), 2, "samplesOn", nullptr},
        {"Propio.SvM", junk, 2, "samplesOn", nullptr},
        {"Campanas.X8u", yamahaLibrary(), 4, "fmOn", nullptr},
        {"Roto.X7L", junk, 0, nullptr, nullptr},
        {"Roto.x7u", junk, 0, nullptr, nullptr},
        {"Roto.x8L", junk, 0, nullptr, nullptr},
        {"Otro.NPNO", junk, 0, nullptr, "No es un piano compatible (.npno)."},
        {"Sonido.wav", junk, 0, nullptr, "No es un piano compatible (.npno)."},
        {"sin extension", junk, 0, nullptr, "No es un piano compatible (.npno)."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fileName);
        const auto file = root.getChildFile(c.fileName);
        ASSERT_TRUE(writeBytes(file, c.bytes));
        // All five section switches start off, so any switch found on afterwards was set by this
        // load.
        for (const char* section : {"pianoOn", "organOn", "samplesOn", "synthOn", "fmOn"})
            setPlain(p, section, 0.0f);
        const auto before = parameterValues(p);
        ChangeCounter messages(p.changeBroadcaster);
        // Set to -1, so the next check shows the value came from this `loadAny` call.
        p.pendingPanel = -1;

        EXPECT_EQ(p.loadAny(file), c.panel);
        EXPECT_EQ(p.pendingPanel.load(), c.panel);
        for (const char* section : {"pianoOn", "organOn", "samplesOn", "synthOn", "fmOn"})
        {
            const bool switchedOn = c.switchId != nullptr && juce::String(section) == c.switchId;
            EXPECT_EQ(plainValue(p, section), switchedOn ? 1.0f : 0.0f) << section;
        }
        EXPECT_GE(messages.deliver(), 1) << "every outcome tells the editor";
        // A failed organ, synth or Yamaha load must report under the file name or its stem and
        // leave every parameter unchanged.
        if (c.panel == 0 && c.pianoReason == nullptr)
        {
            EXPECT_TRUE(status().startsWith(file.getFileName() + ": ") || status().startsWith(file.getFileNameWithoutExtension() + ": "))
                << status();
            EXPECT_EQ(parameterValues(p), before) << "a failed preset or library changes no parameter";
        }
        if (c.pianoReason != nullptr)
        {
            // `finishPianoLoad` must succeed before the piano reader's message is compared with
            // the status.
            ASSERT_TRUE(finishPianoLoad());
            EXPECT_EQ(status(), file.getFileName() + ": " + juce::String::fromUTF8(c.pianoReason));
        }
        // Waits until no sample load is running, then runs the timer callback, so the next case
        // starts with no load still pending.
        ASSERT_TRUE(waitUntil([&] { return ! p.sampleLoading.load(); }));
        p.timerCallback();
    }
}

TEST_F(LoadAny, TheLastCallDecidesTheSection)
{
    auto& p = *processor;
    const auto organ = root.getChildFile("Organo.ns4o");
    const auto synth = root.getChildFile("Synth.ns4y");
    ASSERT_TRUE(writeBytes(organ, organPreset()));
    ASSERT_TRUE(writeBytes(synth, synthPreset()));
    p.pendingPanel = -1;
    EXPECT_EQ(p.loadAny(organ), 1);
    EXPECT_EQ(p.loadAny(synth), 3);
    // The later call sets 3; `exchange` returns it and resets the value to -1 in one step.
    EXPECT_EQ(p.pendingPanel.exchange(-1), 3);
}
} // namespace
