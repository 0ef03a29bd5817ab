// The work the processor spares between blocks (layers known to be silent are not counted or
// rendered, the synth patch and the organ setting are made again only when a parameter changed)
// must not change a sample: a passage with every section coming and going is played as a host
// plays it, in several block splits, with and without that knowledge.

#include "tests/plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace sv::test;

namespace
{
constexpr double kRate = 48000.0;

/** Something the host does at a sample: a MIDI message or a parameter change. */
struct Cue
{
    int at;
    bool isMessage;
    juce::MidiMessage message;
    const char* paramId = nullptr;
    float value = 0.0f;
};

juce::MidiMessage on(int key) { return juce::MidiMessage::noteOn(1, key, (juce::uint8) 100); }
juce::MidiMessage off(int key) { return juce::MidiMessage::noteOff(1, key); }

Cue midi(int at, juce::MidiMessage m)
{
    return { at, true, m };
}

Cue param(int at, const char* paramId, float value)
{
    return { at, false, {}, paramId, value };
}

/** Every section plays, stops while it sounds, is switched off with notes in it and back on;
    the synth in mono mode brings back a held key on a release; the synth and organ settings
    change now and then. */
std::vector<Cue> passage()
{
    std::vector<Cue> cues = {
        param(0, "pianoOn", 1.0f),
        param(0, "organOn", 1.0f),
        param(0, "samplesOn", 1.0f),
        param(0, "synthOn", 1.0f),
        param(0, "fmOn", 1.0f),
        param(0, "rotaryOn", 1.0f),
        midi(1000, on(60)),
        midi(1003, on(64)),
        midi(9000, off(60)),
        midi(9100, off(64)),
        param(12000, "synthCutoff", 40.0f),
        param(12000, "drawbar3", 8.0f),
        midi(20000, on(67)),
        param(26000, "synthOn", 0.0f), // switched off while its note sounds
        param(26000, "fmOn", 0.0f),
        midi(30000, off(67)),
        param(40000, "synthOn", 1.0f),
        param(40000, "synthMono", 1.0f),
        midi(41000, on(48)),
        midi(41500, on(55)),
        midi(50000, juce::MidiMessage::controllerEvent(1, 64, 127)),
        midi(52000, off(55)), // brings back 48 in mono mode
        midi(56000, juce::MidiMessage::controllerEvent(1, 64, 0)),
        midi(60000, off(48)),
        param(62000, "fmOn", 1.0f),
        param(62000, "pianoOn", 0.0f),
        midi(70000, on(72)),
        midi(70000, juce::MidiMessage::pitchWheel(1, 12000)),
        param(80000, "synthLfoAmt", 60.0f),
        midi(90000, off(72)),
        midi(100000, juce::MidiMessage::allNotesOff(1)),
        param(110000, "organOn", 0.0f),
        midi(111000, on(62)),
        midi(118000, off(62)),
    };
    return cues;
}

struct Take
{
    std::vector<float> left, right;
    std::vector<int> voices; ///< the voice count after each cue's block
};

/** Plays `passage` in blocks of at most `block` samples (cut where a parameter changes, as a
    host applies automation between blocks); `forget` makes every block start afresh. */
Take play(int block, bool forget)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    auto processor = std::make_unique<OrvelProcessor>();
    ProcessorProbe probe { *processor };
    const auto fm = testFmPerformance();
    probe.prepare(kRate, 512);
    processor->installPianoSound(testPiano());
    processor->installSampleSound(testSample());
    probe.installFm(fm);

    const auto cues = passage();
    constexpr int kLength = 130000;
    Take take;
    take.left.reserve(kLength);
    take.right.reserve(kLength);
    size_t next = 0;
    for (int position = 0; position < kLength;)
    {
        // Parameters are set before the block that starts at their sample; messages land
        // inside a block, which a parameter change ends.
        for (; next < cues.size() && cues[next].at == position && !cues[next].isMessage; ++next)
            probe.set(cues[next].paramId, cues[next].value);
        juce::MidiBuffer midi;
        int length = std::min(block, kLength - position);
        for (; next < cues.size() && cues[next].at < position + length; ++next)
        {
            if (!cues[next].isMessage)
            {
                length = cues[next].at - position;
                break;
            }
            midi.addEvent(cues[next].message, cues[next].at - position);
        }
        juce::AudioBuffer<float> buffer(2, length);
        if (forget)
            probe.forgetSparedWork();
        processor->processBlock(buffer, midi);
        take.left.insert(take.left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + length);
        take.right.insert(take.right.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + length);
        take.voices.push_back(processor->activeVoices.load());
        position += length;
    }
    return take;
}
} // namespace

TEST(ProcessorSparedWork, NoSplitAndNoSparedWorkChangesASample)
{
    const auto reference = play(256, true);
    float peak = 0.0f;
    for (const float v : reference.left)
        peak = std::max(peak, std::abs(v));
    ASSERT_GT(peak, 0.05f) << "the passage must sound";

    const auto spared = play(256, false);
    EXPECT_EQ(spared.left, reference.left);
    EXPECT_EQ(spared.right, reference.right);
    EXPECT_EQ(spared.voices, reference.voices);
    for (const int block : { 64, 100, 509 })
    {
        SCOPED_TRACE(block);
        const auto split = play(block, false);
        EXPECT_EQ(split.left, reference.left);
        EXPECT_EQ(split.right, reference.right);
    }
}
