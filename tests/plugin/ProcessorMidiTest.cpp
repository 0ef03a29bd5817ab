// Every kind of MIDI message the processor acts on, as one table: the sections switched on,
// the messages (one block each) and what the sections must show afterwards.

#include "tests/plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace sv::test;

namespace
{
// Each message is rendered in its own block of 128 samples. The default wait in organFallsSilent
// of 400 blocks is 51200 samples, about 1.07 s at 48 kHz.
constexpr int kBlock = 128;

/** Counts the host notifications of one parameter. */
struct HostListener : juce::AudioProcessorListener
{
    // At -1 no parameter index matches, so nothing is counted until the loop sets this to
    // rotaryFast's index. Changes to any other parameter never reach the count.
    int watchedIndex = -1;
    int changes = 0;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float) override
    {
        if (index == watchedIndex)
            ++changes;
    }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
};

// Holds references to objects that live in one loop iteration, so a Context is valid only while
// that case's check runs.
struct Context
{
    OrvelProcessor& processor;
    ProcessorProbe& probe;
    HostListener& host;

    // Puts the bytes at sample 0 of a fresh MidiBuffer and renders one block. A message a check
    // sends later is handled exactly like the table's messages.
    void play(std::initializer_list<uint8_t> bytes)
    {
        juce::MidiBuffer midi;
        midi.addEvent(bytes.begin(), static_cast<int>(bytes.size()), 0);
        renderBlock(processor, kBlock, midi);
    }
    /** Renders up to `blocks` blocks and tells whether the organ fell silent. */
    bool organFallsSilent(int blocks = 400)
    {
        // Stops as soon as the organ reports silence. If it is already silent, nothing is rendered
        // and the function returns true. Called with 100, it waits 12800 samples (about 0.27 s at
        // 48 kHz). The cases that expect false use that shorter wait to show a held note still
        // sounds.
        for (int i = 0; i < blocks && !probe.organ().isSilent(); ++i)
            renderBlock(processor, kBlock);
        return probe.organ().isSilent();
    }
    // getValue is the normalised 0..1 value, so above 0.5 means the switch is on.
    bool rotaryFast() const { return processor.apvts.getParameter(id::rotaryFast)->getValue() > 0.5f; }
    int sampleVoices() { return probe.samples().activeVoices(); }
};

// Bit i matches switches[i] in the loop below: piano 1, organ 2, samples 4, synth 8, fm 16. all =
// 31 sets all five bits.
enum Sections : int
{
    piano = 1,
    organ = 2,
    samples = 4,
    synth = 8,
    fm = 16,
    all = 31
};

// sections is an OR of Sections bits. organPedal sets the organPedal parameter before any message.
// Each inner vector of messages is rendered as its own block, in order, and check runs after the
// last one.
struct MidiCase
{
    const char* name;
    int sections;
    bool organPedal;
    std::vector<std::vector<uint8_t>> messages;
    std::function<void(Context&)> check;
};

// A voice counts as ended if it is free or already in its release.
bool releasedOrFree(const sv::synth::SynthEngine::Voice& v) { return !v.active || v.released; }

TEST(ProcessorMidi, EveryMessageActsAsSpecified)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    // Declared outside the loop so it outlives every processor that is handed a pointer to it
    // through installFm.
    const sv::ysfc::Performance performance = testFmPerformance();

    // Pitch bend carries 14 bits, low byte first. 0x00 0x40 is 8192, the centre. 0x7F 0x7F is
    // 16383, which gives (16383 - 8192) / 8192 = 8191/8192.
    const std::vector<MidiCase> cases = {
        { "a note-on reaches only the sections switched on", piano | synth, false, { { 0x90, 60, 100 } },
          [](Context& c) {
              EXPECT_EQ(c.probe.piano().activeVoices(), 1);
              EXPECT_EQ(c.probe.synth().activeVoiceCount(), 1);
              EXPECT_EQ(c.sampleVoices(), 0);
              EXPECT_EQ(c.probe.fm().activeVoices(), 0);
              // Organ is off in this case (piano | synth = 9), so the key is not recorded as down.
              EXPECT_FALSE(c.probe.organKeyDown(60));
          } },
        { "a note-on reaches every section switched on", all, false, { { 0x90, 60, 100 } },
          [](Context& c) {
              EXPECT_EQ(c.probe.piano().activeVoices(), 1);
              EXPECT_EQ(c.probe.synth().activeVoiceCount(), 1);
              EXPECT_EQ(c.sampleVoices(), 1);
              // For FM only at least one voice is required, not exactly one.
              EXPECT_GE(c.probe.fm().activeVoices(), 1);
              EXPECT_TRUE(c.probe.organKeyDown(60));
          } },
        { "channels are not told apart", synth, false, { { 0x9F, 61, 100 } },
          [](Context& c) { EXPECT_EQ(c.probe.synth().activeVoiceCount(), 1); } },
        { "a note-on with velocity 0 is a note-off", synth | organ, false, { { 0x90, 60, 100 }, { 0x90, 60, 0 } },
          [](Context& c) {
              EXPECT_TRUE(c.probe.synth().voices[0].released);
              EXPECT_FALSE(c.probe.organKeyDown(60));
              // The organ's tail after the key-up must end within 400 blocks.
              EXPECT_TRUE(c.organFallsSilent());
          } },
        { "a note-off reaches every section", all, false, { { 0x90, 60, 100 }, { 0x80, 60, 0 } },
          [](Context& c) {
              EXPECT_TRUE(c.probe.synth().voices[0].released);
              for (const auto& v : c.probe.fm().voices)
                  EXPECT_TRUE(!v.active || v.released);
              EXPECT_FALSE(c.probe.samples().isKeyHeld(60));
              EXPECT_FALSE(c.probe.organKeyDown(60));
              EXPECT_TRUE(c.organFallsSilent());
          } },
        { "pedal down holds in every section", all, false, { { 0xB0, 64, 64 } },
          [](Context& c) {
              // Value 64 counts as down here; the next case shows 63 lifting the pedal.
              EXPECT_TRUE(c.probe.synth().sustain);
              EXPECT_TRUE(c.probe.fm().sustain);
              EXPECT_TRUE(c.probe.samples().isSustainDown());
              EXPECT_TRUE(c.probe.organPedalDown());
          } },
        { "pedal up lifts it everywhere", all, false, { { 0xB0, 64, 127 }, { 0x90, 60, 100 }, { 0x80, 60, 0 }, { 0xB0, 64, 63 } },
          [](Context& c) {
              EXPECT_FALSE(c.probe.synth().sustain);
              EXPECT_FALSE(c.probe.fm().sustain);
              EXPECT_FALSE(c.probe.samples().isSustainDown());
              EXPECT_FALSE(c.probe.organPedalDown());
              // The note-off came while the pedal was down. Once the pedal is lifted, the synth
              // voice is released.
              EXPECT_TRUE(c.probe.synth().voices[0].released);
          } },
        { "with the organ's pedal on, the pedal holds an organ note", organ, true,
          { { 0xB0, 64, 127 }, { 0x90, 60, 100 }, { 0x80, 60, 0 } },
          [](Context& c) {
              EXPECT_TRUE(c.probe.organPedalHeld(60));
              // The pedal-held note still sounds after 12800 samples.
              EXPECT_FALSE(c.organFallsSilent(100));
              // Pedal value 0 lifts the pedal, which must clear the hold and let the organ fade.
              c.play({ 0xB0, 64, 0 });
              EXPECT_FALSE(c.probe.organPedalHeld(60));
              EXPECT_TRUE(c.organFallsSilent());
          } },
        { "with the organ's pedal off, a key-up ends the organ note", organ, false,
          { { 0xB0, 64, 127 }, { 0x90, 60, 100 }, { 0x80, 60, 0 } },
          [](Context& c) {
              // With the organPedal parameter off, the sustain pedal never holds an organ key.
              EXPECT_FALSE(c.probe.organPedalHeld(60));
              EXPECT_TRUE(c.organFallsSilent());
          } },
        { "a pedal-held organ key struck again is no longer pedal-held", organ, true,
          { { 0x90, 60, 100 }, { 0xB0, 64, 127 }, { 0x80, 60, 0 }, { 0x90, 60, 100 }, { 0xB0, 64, 0 } },
          [](Context& c) {
              // The sequence is down, pedal, up (pedal-held), down again, pedal up. The second
              // strike clears the pedal-held mark, so the pedal-up does not end the note. Only the
              // later key-up does.
              EXPECT_TRUE(c.probe.organKeyDown(60));
              EXPECT_FALSE(c.probe.organPedalHeld(60));
              EXPECT_FALSE(c.organFallsSilent(100));
              c.play({ 0x80, 60, 0 });
              EXPECT_TRUE(c.organFallsSilent());
          } },
        { "the wheel sets the synth and FM modulation, organ off: rotary untouched", synth | fm, false, { { 0xB0, 1, 100 } },
          [](Context& c) {
              // 100 / 127 is about 0.787. Organ is off, so neither the rotary speed nor the host
              // sees anything.
              EXPECT_FLOAT_EQ(c.probe.synth().modWheel, 100.0f / 127.0f);
              EXPECT_FLOAT_EQ(c.probe.fm().modWheel, 100.0f / 127.0f);
              EXPECT_FALSE(c.rotaryFast());
              EXPECT_EQ(c.host.changes, 0);
          } },
        { "the wheel switches the rotary at once while the organ plays; the timer tells the host once per change",
          organ, false, { { 0xB0, 1, 64 }, { 0xB0, 1, 127 } },
          [](Context& c) {
              // The rotary speed follows the wheel in the same block. The parameter does not
              // change until the timer runs.
              EXPECT_EQ(c.probe.rotary().speed, 1);
              EXPECT_EQ(c.host.changes, 0) << "the audio thread never notifies the host";
              renderBlock(c.processor, kBlock);
              EXPECT_EQ(c.probe.rotary().speed, 1) << "the next block keeps the wheel's speed";
              // The timer callback is called by hand on the test thread. Only then does rotaryFast
              // change and the host get one notification.
              c.processor.timerCallback();
              EXPECT_TRUE(c.rotaryFast());
              EXPECT_EQ(c.host.changes, 1);
              renderBlock(c.processor, kBlock);
              EXPECT_EQ(c.probe.rotary().speed, 1);
              c.play({ 0xB0, 1, 63 });
              // Wheel 63 drops the speed to 0 at once, while the parameter stays fast until the
              // timer runs.
              EXPECT_EQ(c.probe.rotary().speed, 0);
              EXPECT_TRUE(c.rotaryFast());
              c.processor.timerCallback();
              // Two timer calls here still add only one host notification, taking the count from 1
              // to 2.
              c.processor.timerCallback();
              EXPECT_FALSE(c.rotaryFast());
              EXPECT_EQ(c.host.changes, 2);
              // The switch set by hand afterwards wins.
              c.probe.set(id::rotaryFast, 1.0f);
              renderBlock(c.processor, kBlock);
              // After the wheel has been used, setting rotaryFast directly still drives the speed
              // on the next block.
              EXPECT_EQ(c.probe.rotary().speed, 1);
          } },
        { "controller 120 silences every section at once", all, false,
          { { 0xB0, 64, 127 }, { 0x90, 60, 100 }, { 0x90, 64, 100 }, { 0xB0, 120, 0 } },
          [](Context& c) {
              EXPECT_EQ(c.probe.piano().activeVoices(), 0);
              EXPECT_EQ(c.probe.synth().activeVoiceCount(), 0);
              EXPECT_EQ(c.sampleVoices(), 0);
              EXPECT_EQ(c.probe.fm().activeVoices(), 0);
              EXPECT_FALSE(c.probe.organKeyDown(60));
              EXPECT_FALSE(c.probe.synth().sustain);
              // Controller 120 clears the synth's sustain but leaves the organ's pedal state down.
              EXPECT_TRUE(c.probe.organPedalDown());
              EXPECT_TRUE(c.organFallsSilent());
          } },
        { "controller 123 releases every voice despite the pedal; the organ's pedal stays down", all, true,
          { { 0xB0, 64, 127 }, { 0x90, 60, 100 }, { 0xB0, 123, 0 } },
          [](Context& c) {
              for (const auto& v : c.probe.synth().voices)
                  EXPECT_TRUE(releasedOrFree(v));
              for (const auto& v : c.probe.fm().voices)
                  EXPECT_TRUE(!v.active || v.released);
              EXPECT_FALSE(c.probe.synth().sustain);
              EXPECT_FALSE(c.probe.fm().sustain);
              EXPECT_FALSE(c.probe.samples().isSustainDown());
              EXPECT_FALSE(c.probe.organKeyDown(60));
              EXPECT_TRUE(c.probe.organPedalDown());
              EXPECT_TRUE(c.organFallsSilent());
              c.play({ 0x90, 62, 100 });
              c.play({ 0x80, 62, 0 });
              // The organ pedal is still down after 123, so a key struck and released afterwards
              // becomes pedal-held.
              EXPECT_TRUE(c.probe.organPedalHeld(62)); // still pedal-held until the next pedal up
          } },
        { "pitch bend centre is 0", fm, false, { { 0xE0, 0x00, 0x40 } },
          [](Context& c) { EXPECT_EQ(c.probe.fm().pitchBend, 0.0f); } },
        { "pitch bend lowest is -1", fm, false, { { 0xE0, 0x00, 0x00 } },
          [](Context& c) { EXPECT_EQ(c.probe.fm().pitchBend, -1.0f); } },
        { "pitch bend highest is 8191/8192", fm, false, { { 0xE0, 0x7F, 0x7F } },
          [](Context& c) { EXPECT_EQ(c.probe.fm().pitchBend, 8191.0f / 8192.0f); } },
        { "channel pressure sets the synth's aftertouch", synth, false, { { 0xD0, 64 } },
          [](Context& c) { EXPECT_FLOAT_EQ(c.probe.synth().aftertouch, 64.0f / 127.0f); } },
        { "poly pressure sets it from the pressure byte", synth, false, { { 0xA0, 60, 32 } },
          [](Context& c) { EXPECT_FLOAT_EQ(c.probe.synth().aftertouch, 32.0f / 127.0f); } },
        { "program changes and other controllers are ignored", all, false, { { 0xC0, 5 }, { 0xB0, 7, 20 }, { 0xF8 } },
          [](Context& c) {
              EXPECT_EQ(c.probe.synth().activeVoiceCount(), 0);
              EXPECT_EQ(c.probe.synth().modWheel, 0.0f);
              // Program change, controller 7 and the 0xF8 clock byte leave the voices and the mod
              // wheel untouched.
              EXPECT_EQ(c.processor.activeVoices.load(), 0);
          } },
    };

    // A new processor per case keeps voices, pedal and rotary state from carrying between cases.
    for (const auto& midiCase : cases)
    {
        SCOPED_TRACE(midiCase.name);
        OrvelProcessor processor;
        ProcessorProbe probe { processor };
        processor.installPianoSound(testPiano());
        processor.installSampleSound(testSample());
        probe.installFm(performance);
        // The three sounds and the FM performance are installed before prepare, at 48 kHz with the
        // block size used throughout.
        probe.prepare(48000.0, kBlock);
        const juce::String switches[] = { id::pianoOn, id::organOn, id::samplesOn, id::synthOn, id::fmOn };
        // Bit i of sections switches switches[i]. For example, piano | synth = 9 = 0b01001 turns
        // on pianoOn and synthOn and turns off the other three.
        for (int i = 0; i < 5; ++i)
            probe.set(switches[i], (midiCase.sections >> i) & 1 ? 1.0f : 0.0f);
        probe.set(id::organPedal, midiCase.organPedal ? 1.0f : 0.0f);
        // One block without MIDI runs after the switches are set, before any message of the case.
        renderBlock(processor, kBlock);

        // The listener is attached only after setup, so the set() calls above never add to
        // host.changes.
        HostListener host;
        host.watchedIndex = processor.apvts.getParameter(id::rotaryFast)->getParameterIndex();
        processor.addListener(&host);
        Context context { processor, probe, host };
        for (const auto& bytes : midiCase.messages)
        {
            juce::MidiBuffer midi;
            midi.addEvent(bytes.data(), static_cast<int>(bytes.size()), 0);
            renderBlock(processor, kBlock, midi);
        }
        midiCase.check(context);
        // Detached before host goes out of scope at the end of the iteration, while the processor
        // still exists.
        processor.removeListener(&host);
    }
}

// The on-screen keyboard's queue holds 511 messages. Clicked while no block runs, it fills up;
// every release that does not fit is kept as a flag, so no note is left sounding.
TEST(ProcessorMidi, OnScreenClicksWhileNoBlockRunsLeaveNoNoteHeld)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    OrvelProcessor processor;
    ProcessorProbe probe { processor };
    probe.prepare(48000.0, kBlock);
    probe.set(id::pianoOn, 0.0f);
    probe.set(id::organOn, 1.0f);
    renderBlock(processor, kBlock);

    // Each click queues a note-on and a note-off, so 300 clicks queue 600 messages on keys 48..71,
    // more than the 511 the queue holds.
    for (int click = 0; click < 300; ++click)
    {
        const int key = 48 + click % 24;
        processor.keyboardState.noteOn(1, key, 0.8f);
        processor.keyboardState.noteOff(1, key, 0.0f);
    }
    renderBlock(processor, kBlock);
    // All 128 keys must be up after the single block that drains the queue.
    for (int key = 0; key < 128; ++key)
        EXPECT_FALSE(probe.organKeyDown(key)) << "key " << key;

    // The keyboard plays normally again once its queue has room.
    processor.keyboardState.noteOn(1, 60, 0.8f);
    renderBlock(processor, kBlock);
    EXPECT_TRUE(probe.organKeyDown(60));
    processor.keyboardState.noteOff(1, 60, 0.0f);
    renderBlock(processor, kBlock);
    EXPECT_FALSE(probe.organKeyDown(60));
    int blocks = 0;
    // The loop is bounded at 400 blocks so a note that never ends fails the check instead of
    // hanging.
    while (!probe.organ().isSilent() && blocks++ < 400)
        renderBlock(processor, kBlock);
    EXPECT_TRUE(probe.organ().isSilent());
}
} // namespace
