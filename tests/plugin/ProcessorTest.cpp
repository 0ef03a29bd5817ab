// The processor driven as a host drives it: prepare, blocks of audio with MIDI, parameter
// changes between blocks.

#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

using namespace sv::test;

namespace
{
/** The floating-point control state: denormal handling and rounding. */
uint64_t floatingPointState()
{
#if defined(__x86_64__) || defined(__i386__)
    // MXCSR holds the SSE flush-to-zero and denormals-are-zero flags and the rounding mode, so
    // comparing it before and after a block shows whether the processor left those settings as it
    // found them.
    return _mm_getcsr();
#elif defined(__aarch64__)
    uint64_t state = 0;
    // On AArch64 the same flags and rounding mode live in FPCR, which is read directly because no
    // intrinsic is used here.
    asm volatile("mrs %0, fpcr" : "=r"(state));
    return state;
#else
    // Other targets always report 0, so the floating-point state test passes there without
    // checking anything.
    return 0;
#endif
}

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

class ProcessorTest : public ::testing::Test
{
protected:
    // Members are built in declaration order, so JUCE is initialised before the processor exists
    // and shut down only after it and its editor are gone.
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<OrvelProcessor> processor = std::make_unique<OrvelProcessor>();
    // Declared after the processor so the reference it takes is to a constructed object.
    ProcessorProbe probe { *processor };
    // Kept on the fixture so fresh processors made inside a test can be given the same FM
    // performance.
    sv::ysfc::Performance fmPerformance = testFmPerformance();

    /** Gives the piano, sample and FM sections something to play. */
    void installSounds()
    {
        // Without these the piano and sample sections have nothing to play.
        processor->installPianoSound(testPiano());
        processor->installSampleSound(testSample());
        probe.installFm(fmPerformance);
    }
};

// Indexed by panel, in the same order as switchId, so SCOPED_TRACE can name the section under
// test.
const char* const kSectionNames[] = { "piano", "organ", "samples", "synth", "FM" };

TEST_F(ProcessorTest, AnswersTheHostAsAnInstrument)
{
    EXPECT_EQ(processor->getName(), "Sonvara Orvel");
    EXPECT_DOUBLE_EQ(processor->getTailLengthSeconds(), 3.0);
    EXPECT_TRUE(processor->acceptsMidi());
    EXPECT_FALSE(processor->producesMidi());
    EXPECT_TRUE(processor->hasEditor());
    EXPECT_EQ(processor->getNumPrograms(), 1);
    EXPECT_EQ(processor->getCurrentProgram(), 0);
    EXPECT_EQ(processor->getProgramName(0), "Predeterminado");
    // Adding or removing a parameter changes this count.
    EXPECT_EQ(processor->getParameters().size(), 93);
    EXPECT_EQ(processor->getBusCount(true), 0);
    ASSERT_EQ(processor->getBusCount(false), 1);
    EXPECT_EQ(processor->getBus(false, 0)->getName(), "Output");

    juce::AudioProcessor::BusesLayout layout;
    // Stereo and mono outputs must be accepted and 5.1 refused; the description in the failure
    // message tells which layout failed.
    for (const auto& [set, supported] : { std::pair { juce::AudioChannelSet::stereo(), true },
                                          std::pair { juce::AudioChannelSet::mono(), true },
                                          std::pair { juce::AudioChannelSet::create5point1(), false } })
    {
        layout.outputBuses = { set };
        EXPECT_EQ(processor->checkBusesLayoutSupported(layout), supported) << set.getDescription();
    }
}

TEST_F(ProcessorTest, EditorOpensAndCloses)
{
    // The test owns the editor and, like a host, tells the processor it is going before destroying
    // it.
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    EXPECT_GT(editor->getWidth(), 0);
    processor->editorBeingDeleted(editor.get());
    editor.reset();
}

TEST_F(ProcessorTest, ANoteStartsExactlyAtItsSamplePosition)
{
    installSounds();
    probe.prepare(kRate, kBlock);
    // Each section gets its own processor so voices, reverb and organ state from one section
    // cannot leak into the next.
    for (int panel = 0; panel < 5; ++panel)
    {
        SCOPED_TRACE(kSectionNames[panel]);
        auto fresh = std::make_unique<OrvelProcessor>();
        ProcessorProbe freshProbe { *fresh };
        fresh->installPianoSound(testPiano());
        fresh->installSampleSound(testSample());
        freshProbe.installFm(fmPerformance);
        freshProbe.prepare(kRate, kBlock);
        soloSection(freshProbe, panel);
        // Stopping the reverb tail lets the silence wait below finish quickly.
        freshProbe.set(id::reverb, 0.0f); // no tail between the tries
        renderBlock(*fresh, kBlock);

        // The first, second, a middle and the last sample of the block.
        for (const int position : { 0, 1, 137, kBlock - 1 })
        {
            SCOPED_TRACE(position);
            // Controllers are reset first, for example releasing a held sustain pedal, before
            // controller 120 silences everything.
            renderBlock(*fresh, kBlock, midiOf({ { juce::MidiMessage::allControllersOff(1), 0 } }));
            auto buffer = renderBlock(*fresh, kBlock, midiOf({ { juce::MidiMessage::controllerEvent(1, 120, 0), 0 } }));
            // Controller 120 stops every voice at once, but the reverb and the organ's
            // generators may still ring: wait for true silence before the next try.
            for (int i = 0; i < 2000 && peakOf(buffer) > 0.0f; ++i)
                buffer = renderBlock(*fresh, kBlock);
            // Exact zero is required, so the firstSound check after it is not fooled by leftover
            // sound.
            ASSERT_EQ(peakOf(buffer), 0.0f);

            buffer = renderBlock(*fresh, kBlock, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), position } }));
            // Exact silence before the note. Its first sample may be a zero crossing; the
            // organ's key contacts close a few milliseconds after the key goes down.
            EXPECT_GE(firstSound(buffer), position);
            // The organ is panel 1 and gets no upper bound, for the key-contact delay described
            // above.
            if (panel != 1)
            {
                // Up to two samples of slack for a note whose first samples fall on a zero
                // crossing.
                EXPECT_LE(firstSound(buffer), position + 2);
            }
            // At position 255 the note has only one sample in its first block, so the next block's
            // peak also counts.
            EXPECT_GT(std::max(peakOf(buffer), peakOf(renderBlock(*fresh, kBlock))), 1.0e-4f);
            renderBlock(*fresh, kBlock, midiOf({ { juce::MidiMessage::noteOff(1, 60), 0 } }));
        }
    }
}

// Positions 256 and 756 both lie at or beyond a 256-sample block; the keys are 60 + 256 % 7 = 64
// and 60 + 756 % 7 = 60.
TEST_F(ProcessorTest, ANoteAtTheBlockEndStartsInTheNextBlock)
{
    probe.prepare(kRate, kBlock);
    soloSection(probe, 3);
    probe.set(id::reverb, 0.0f);
    renderBlock(*processor, kBlock);
    for (const int position : { kBlock, kBlock + 500 })
    {
        SCOPED_TRACE(position);
        auto buffer = renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOn(1, 60 + position % 7, (juce::uint8) 100), position } }));
        // The event is past the block, so nothing is heard yet, though a voice is already
        // allocated.
        EXPECT_EQ(peakOf(buffer), 0.0f);
        EXPECT_EQ(probe.synth().activeVoiceCount(), 1);
        // This controller 120 is also past the block end, so the note still sounds in this block.
        buffer = renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::controllerEvent(1, 120, 0), kBlock } }));
        EXPECT_GT(peakOf(buffer), 1.0e-4f);
        // 200 blocks, about 1.07 s, let this try's voice finish before the next one.
        for (int i = 0; i < 200; ++i)
            renderBlock(*processor, kBlock);
    }
}

TEST_F(ProcessorTest, ABlockWithoutTheLockIsSilentAndItsMidiPlaysNext)
{
    probe.prepare(kRate, kBlock);
    soloSection(probe, 3);
    renderBlock(*processor, kBlock);

    {
        // While the test thread holds engineLock, the test expects processBlock to output silence
        // and keep the block's MIDI for later.
        const juce::SpinLock::ScopedLockType held(processor->engineLock);
        const auto buffer = renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 10 } }));
        EXPECT_EQ(peakOf(buffer), 0.0f);
    }
    EXPECT_EQ(probe.synth().activeVoiceCount(), 0);
    auto buffer = renderBlock(*processor, kBlock);
    EXPECT_EQ(probe.synth().activeVoiceCount(), 1);
    // The note was at sample 10 of the silent block; it plays from the start of the next one.
    EXPECT_LE(firstSound(buffer), 1); // the held-back note starts with the block
    EXPECT_GT(peakOf(buffer), 1.0e-4f);

    // The note-off of a silent block is not lost: the note ends.
    {
        const juce::SpinLock::ScopedLockType held(processor->engineLock);
        renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOff(1, 60), 0 } }));
    }
    renderBlock(*processor, kBlock);
    // The released voice is still active in its release tail.
    ASSERT_EQ(probe.synth().activeVoiceCount(), 1);
    EXPECT_TRUE(probe.synth().voices[0].released || !probe.synth().voices[0].active);
    // Up to 2000 blocks, about 10.7 s, for the release to end.
    for (int i = 0; i < 2000 && probe.synth().activeVoiceCount() > 0; ++i)
        renderBlock(*processor, kBlock);
    EXPECT_EQ(probe.synth().activeVoiceCount(), 0);
}

TEST_F(ProcessorTest, HeldBackMidiThatOverflowsStillEndsItsNotes)
{
    probe.prepare(kRate, kBlock);
    soloSection(probe, 3);
    // The sustain pedal (controller 64 at 127) is down, so the note-offs alone would not silence
    // these notes.
    renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0 },
                                             { juce::MidiMessage::noteOn(1, 64, (juce::uint8) 100), 0 },
                                             { juce::MidiMessage::controllerEvent(1, 64, 127), 0 } }));
    ASSERT_EQ(probe.synth().activeVoiceCount(), 2);
    {
        const juce::SpinLock::ScopedLockType held(processor->engineLock);
        juce::MidiBuffer crowd;
        // 3000 channel-volume events, several per sample position, are meant to overflow what the
        // processor holds back while locked.
        for (int i = 0; i < 3000; ++i)
            crowd.addEvent(juce::MidiMessage::controllerEvent(1, 7, i % 128), i % kBlock);
        renderBlock(*processor, kBlock, crowd);
        // The note-offs and pedal-up come after the overflowing block and are still held back.
        renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOff(1, 60), 3 },
                                                 { juce::MidiMessage::noteOff(1, 64), 4 },
                                                 { juce::MidiMessage::controllerEvent(1, 64, 0), 5 } }));
    }
    renderBlock(*processor, kBlock);
    // Pedal-up reached the synth despite the overflow.
    EXPECT_FALSE(probe.synth().sustain);
    for (const auto& voice : probe.synth().voices)
        EXPECT_TRUE(!voice.active || voice.released);
}

TEST_F(ProcessorTest, BlocksBeforePrepareAreSilentAndSafe)
{
    // The organ is switched on before any prepare; a 512-sample block is tried with both stereo
    // and mono buffers.
    soloSection(probe, 1);
    for (const int channels : { 2, 1 })
    {
        auto buffer = renderBlock(*processor, 512, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0 } }), channels);
        EXPECT_EQ(peakOf(buffer), 0.0f);
    }
    probe.prepare(kRate, kBlock);
    const auto buffer = renderBlock(*processor, kBlock);
    EXPECT_TRUE(allFinite(buffer));
}

TEST_F(ProcessorTest, MonoOutputIsTheAverageOfTheStereoMix)
{
    // The fixture processor renders mono; this second one renders stereo from identical settings
    // and MIDI.
    auto stereo = std::make_unique<OrvelProcessor>();
    ProcessorProbe stereoProbe { *stereo };
    stereoProbe.prepare(kRate, kBlock, 2);
    probe.prepare(kRate, kBlock, 1);
    for (auto* each : { &probe, &stereoProbe })
    {
        each->set(id::organOn, 1.0f);
        each->set(id::synthOn, 1.0f);
        each->set(id::reverb, 0.8f);
    }
    const auto chord = [] {
        // Notes at samples 5, 40 and 99 exercise sample-accurate starts in both processors.
        return midiOf({ { juce::MidiMessage::noteOn(1, 48, (juce::uint8) 90), 5 },
                        { juce::MidiMessage::noteOn(1, 55, (juce::uint8) 90), 40 },
                        { juce::MidiMessage::noteOn(1, 64, (juce::uint8) 90), 99 } });
    };
    double energy = 0.0;
    for (int block = 0; block < 20; ++block)
    {
        const auto midi = block == 0 ? chord() : juce::MidiBuffer();
        const auto s = renderBlock(*stereo, kBlock, midi, 2);
        const auto m = renderBlock(*processor, kBlock, midi, 1);
        for (int i = 0; i < kBlock; ++i)
        {
            // For example, left 0.3 and right 0.1 must give mono 0.2.
            const float expected = (s.getSample(0, i) + s.getSample(1, i)) * 0.5f;
            ASSERT_NEAR(m.getSample(0, i), expected, 1.0e-6f) << "block " << block << " sample " << i;
            // Summed energy makes the test fail if both outputs are silent and so trivially equal.
            energy += static_cast<double>(expected) * expected;
        }
    }
    EXPECT_GT(energy, 1.0e-3);
}

TEST_F(ProcessorTest, PreparingWhileTheAudioThreadRendersIsSafe)
{
    // Some hosts prepare again while audio runs: every buffer, engine and effect the audio
    // thread uses changes only under the engine lock.
    probe.prepare(kRate, kBlock);
    // Switches on the organ, samples and synth sections (panels 1 to 3).
    for (int panel = 1; panel < 4; ++panel)
        probe.set(switchId(panel), 1.0f);
    processor->installSampleSound(testSample());
    std::atomic<bool> done { false };
    std::thread preparer([&] {
        const int sizes[] = { 64, 512, 128, 1024 };
        // Twelve prepares alternating 44.1 and 96 kHz with sizes cycling through the array; the
        // last, i = 11, is 96 kHz at 1024, which the final checks expect.
        for (int i = 0; i < 12; ++i)
            processor->prepareToPlay(i % 2 == 0 ? 44100.0 : 96000.0, sizes[i % 4]);
        done = true;
    });
    int blocks = 0;
    bool finite = true;
    // At least 20 blocks, and more until the preparer thread has finished.
    while (!done || blocks < 20)
    {
        // 600-sample blocks exceed several of the prepared sizes; the note-on moves through keys
        // 48 to 71 and positions, and a note-off 12 keys away falls at sample 300.
        const auto buffer = renderBlock(*processor, 600, midiOf({ { juce::MidiMessage::noteOn(1, 48 + blocks % 24, (juce::uint8) 100), blocks % 600 },
                                                                 { juce::MidiMessage::noteOff(1, 48 + (blocks + 12) % 24), 300 } }));
        finite = finite && allFinite(buffer);
        ++blocks;
    }
    preparer.join();
    EXPECT_TRUE(finite);
    EXPECT_EQ(probe.sampleRate(), 96000.0);
    EXPECT_EQ(probe.scratchCapacity(), 1024);
}

TEST_F(ProcessorTest, BlocksLongerThanPreparedStillPlayEverySection)
{
    installSounds();
    for (const int channels : { 2, 1 })
    {
        SCOPED_TRACE(channels);
        auto fresh = std::make_unique<OrvelProcessor>();
        ProcessorProbe freshProbe { *fresh };
        // Only the sample sound is installed here; the synth is switched on next, so two sections
        // play.
        fresh->installSampleSound(testSample());
        freshProbe.prepare(kRate, 64, channels);
        soloSection(freshProbe, 2);
        freshProbe.set(id::synthOn, 1.0f);
        // One block at the prepared size before the oversized one.
        renderBlock(*fresh, 64, {}, channels);
        // 1000 samples against a prepared size of 64, with the note at 700, well past the prepared
        // length.
        const auto buffer = renderBlock(*fresh, 1000, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 700 } }), channels);
        EXPECT_GE(firstSound(buffer), 700);
        EXPECT_LE(firstSound(buffer), 702);
        EXPECT_GT(peakOf(buffer, 700, 1000), 1.0e-3f);
        EXPECT_EQ(freshProbe.samples().activeVoices(), 1);
        EXPECT_EQ(freshProbe.synth().activeVoiceCount(), 1);
    }
}

TEST_F(ProcessorTest, AnUnusableRateOrBlockSizeFallsBackTo48kHz)
{
    // A zero rate and zero block size cannot be used, so the processor is expected to run at 48
    // kHz with some scratch space.
    probe.prepare(0.0, 0);
    EXPECT_EQ(probe.sampleRate(), 48000.0);
    EXPECT_GT(probe.scratchCapacity(), 0);
    EXPECT_EQ(probe.rotary().getSampleRate(), 48000.0);
    probe.set(id::organOn, 1.0f);
    // Bass and treble at +6 and -6 dB put the tone filters to work at the fallback rate.
    probe.set(id::bass, 6.0f);
    probe.set(id::treble, -6.0f);
    // 480 samples is 10 ms at 48 kHz.
    const auto buffer = renderBlock(*processor, 480, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0 } }));
    EXPECT_TRUE(allFinite(buffer));
    EXPECT_GT(peakOf(buffer), 1.0e-4f);
}

TEST_F(ProcessorTest, OutputVolumeFloorIsSilenceReachedByARamp)
{
    // Set before prepare, so prepare starts the gain there: -40 dB is 10^(-40/20) = 0.01.
    probe.set(id::volume, -40.0f);
    probe.prepare(kRate, kBlock);
    EXPECT_NEAR(probe.outputGain(), 0.01f, 1.0e-6f); // the first value is not ramped

    probe.set(id::organOn, 1.0f);
    renderBlock(*processor, 1200, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0 } }));
    // The ramp takes 0.05 s = 2400 samples at 48 kHz; after 1200 samples the gain is halfway from
    // 0.01 to 0, 0.005.
    EXPECT_NEAR(probe.outputGain(), 0.005f, 1.0e-4f); // halfway down the 0.05 s ramp
    auto buffer = renderBlock(*processor, 1200);
    // After the other 1200 samples the ramp ends exactly at 0, not at 0.01.
    EXPECT_EQ(probe.outputGain(), 0.0f);
    buffer = renderBlock(*processor, kBlock);
    EXPECT_EQ(peakOf(buffer), 0.0f);
    EXPECT_GT(processor->activeVoices.load(), 0); // the organ plays, unheard

    probe.set(id::volume, 0.0f);
    // Back to 0 dB takes one 2400-sample ramp to reach a gain of 1, so only the last 400 samples
    // are checked for level.
    buffer = renderBlock(*processor, 2400);
    EXPECT_NEAR(probe.outputGain(), 1.0f, 1.0e-5f);
    EXPECT_GT(peakOf(buffer, 2000, 2400), 1.0e-3f);
}

TEST_F(ProcessorTest, ASectionSwitchedOffKeepsRenderingItsSoundingVoices)
{
    installSounds();
    probe.prepare(kRate, kBlock);
    // The organ (panel 1) is not tried here, so the default case serves FM.
    const auto sounding = [this](int panel) {
        switch (panel)
        {
            case 0: return probe.piano().activeVoices();
            case 2: return probe.samples().activeVoices();
            case 3: return probe.synth().activeVoiceCount();
            default: return probe.fm().activeVoices();
        }
    };
    // The organ is left out because switching it off resets it, as the next test checks.
    for (const int panel : { 0, 2, 3, 4 })
    {
        SCOPED_TRACE(kSectionNames[panel]);
        soloSection(probe, panel);
        renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0 } }));
        ASSERT_GT(sounding(panel), 0);
        const int voices = sounding(panel);

        probe.set(switchId(panel), 0.0f);
        auto buffer = renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOn(1, 67, (juce::uint8) 100), 0 } }));
        EXPECT_GT(peakOf(buffer), 1.0e-3f);     // still heard
        // The new note on key 67 added no voice to the switched-off section.
        EXPECT_EQ(sounding(panel), voices);      // but new notes no longer reach it

        renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOff(1, 60), 0 } }));
        // Up to 4000 blocks, about 21 s, for the release to finish.
        for (int i = 0; i < 4000 && sounding(panel) > 0; ++i)
            renderBlock(*processor, kBlock);
        EXPECT_EQ(sounding(panel), 0); // the note-off reached it: it ended
    }
}

TEST_F(ProcessorTest, SwitchingTheOrganOffResetsIt)
{
    probe.prepare(kRate, kBlock);
    soloSection(probe, 1);
    renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0 } }));
    EXPECT_TRUE(probe.organKeyDown(60));
    probe.set(id::organOn, 0.0f);
    auto buffer = renderBlock(*processor, kBlock);
    EXPECT_FALSE(probe.organKeyDown(60));
    EXPECT_GT(peakOf(buffer), 1.0e-4f); // its generators fade with their release
    for (int i = 0; i < 4000 && !probe.organ().isSilent(); ++i)
        renderBlock(*processor, kBlock);
    EXPECT_TRUE(probe.organ().isSilent());
}

TEST_F(ProcessorTest, LayerLevelsScaleTheirSection)
{
    // A fresh processor for each level so no ramp or tail carries over between measurements.
    const auto peakAt = [](float pianoDb) {
        auto fresh = std::make_unique<OrvelProcessor>();
        ProcessorProbe freshProbe { *fresh };
        fresh->installPianoSound(testPiano());
        freshProbe.prepare(kRate, kBlock);
        freshProbe.set(id::reverb, 0.0f);
        freshProbe.set(id::pianoVolume, pianoDb);
        const auto buffer = renderBlock(*fresh, 2048, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0 } }));
        // The second half of the 2048 samples, after the attack and any level ramp.
        return peakOf(buffer, 1024, 2048);
    };
    const float unity = peakAt(0.0f);
    ASSERT_GT(unity, 1.0e-3f);
    EXPECT_GT(peakAt(0.1f), unity); // 0.1 dB is the smallest step that scales
    // -6 dB is 10^(-0.3), about 0.501 of the unity peak, with 0.02 slack.
    EXPECT_NEAR(peakAt(-6.0f) / unity, std::pow(10.0f, -6.0f / 20.0f), 0.02f);
    EXPECT_LT(peakAt(-0.1f), unity);
    // -40 dB is the floor and must give exact silence.
    EXPECT_EQ(peakAt(-40.0f), 0.0f);
}

TEST_F(ProcessorTest, SynthAndFmNeverExceedFullScaleBeforeTheirLevel)
{
    probe.prepare(kRate, kBlock);
    soloSection(probe, 3);
    probe.set(id::reverb, 0.0f);
    probe.set(id::volume, 0.0f);
    probe.set(id::synthVolume, 0.0f);
    // Three-voice unison on every note increases the summed level of the synth.
    probe.set("synthUnison", 3.0f);
    juce::MidiBuffer chord;
    // 24 keys, 36 to 59, all at full velocity, to drive the sum as high as possible.
    for (int key = 36; key < 60; ++key)
        chord.addEvent(juce::MidiMessage::noteOn(1, key, (juce::uint8) 127), 0);
    float peak = 0.0f;
    // 40 blocks, about 0.21 s, tracking the highest peak.
    for (int block = 0; block < 40; ++block)
        peak = std::max(peak, peakOf(renderBlock(*processor, kBlock, block == 0 ? chord : juce::MidiBuffer())));
    // Above 0.5 shows the chord is really loud, so the full-scale bound is tested.
    EXPECT_GT(peak, 0.5f);
    EXPECT_LE(peak, 1.0f);
}

TEST_F(ProcessorTest, TheFloatingPointStateIsRestoredAfterABlock)
{
    probe.prepare(kRate, kBlock);
    probe.set(id::organOn, 1.0f);
    // A host's thread with denormals kept, and one that flushes them itself (the block then
    // leaves the control state alone).
    for (const bool hostFlushes : { false, true })
    {
        SCOPED_TRACE(hostFlushes ? "host flushes denormals" : "host keeps denormals");
        // In the second pass the test thread sets its own denormal flushing, which is undone when
        // this iteration's scope ends.
        std::optional<juce::ScopedNoDenormals> host;
        if (hostFlushes)
            host.emplace();
        // Captured after the host's own setting, so that is the state the block must return to.
        const auto before = floatingPointState();
        renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0 } }));
        EXPECT_EQ(floatingPointState(), before);
        {
            // With the lock held the block leaves early, and that path must restore the state too.
            const juce::SpinLock::ScopedLockType held(processor->engineLock); // the early way out
            renderBlock(*processor, kBlock);
        }
        EXPECT_EQ(floatingPointState(), before);
    }
}

TEST_F(ProcessorTest, TheOnScreenKeyboardPlaysAndShowsTheHostsNotes)
{
    probe.prepare(kRate, kBlock);
    soloSection(probe, 3);
    // A note played on the on-screen keyboard reaches the synth through the next block.
    processor->keyboardState.noteOn(1, 62, 0.8f);
    renderBlock(*processor, kBlock);
    EXPECT_EQ(probe.synth().activeVoiceCount(), 1);
    processor->keyboardState.noteOff(1, 62, 0.0f);
    renderBlock(*processor, kBlock);
    EXPECT_TRUE(probe.synth().voices[0].released);

    // A host note on channel 3 is not shown on the keyboard until timerCallback runs.
    renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOn(3, 70, (juce::uint8) 100), 3 } }));
    EXPECT_FALSE(processor->keyboardState.isNoteOn(3, 70));
    processor->timerCallback();
    EXPECT_TRUE(processor->keyboardState.isNoteOn(3, 70));
    const int voices = probe.synth().activeVoiceCount();
    renderBlock(*processor, kBlock);
    // The note now shown on the keyboard is not fed back to the synth as a new note.
    EXPECT_EQ(probe.synth().activeVoiceCount(), voices); // shown, not played a second time
    renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOff(3, 70), 0 } }));
    processor->timerCallback();
    EXPECT_FALSE(processor->keyboardState.isNoteOn(3, 70));
}

TEST_F(ProcessorTest, ActiveVoicesCountsEverySection)
{
    installSounds();
    probe.prepare(kRate, kBlock);
    for (int panel = 0; panel < 5; ++panel)
        probe.set(switchId(panel), 1.0f);
    renderBlock(*processor, kBlock, midiOf({ { juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0 } }));
    const int expected = probe.piano().activeVoices() + probe.samples().activeVoices()
                       + probe.synth().activeVoiceCount() + probe.fm().activeVoices() + 1;
    // At least five shows every section is sounding.
    EXPECT_GE(expected, 5);
    EXPECT_EQ(processor->activeVoices.load(), expected);
}

TEST_F(ProcessorTest, RenderingAllocatesNothing)
{
    installSounds();
    probe.prepare(kRate, kBlock);
    for (int panel = 0; panel < 5; ++panel)
        probe.set(switchId(panel), 1.0f);

    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    // Reserving MIDI space up front keeps even the host side from growing the buffer as events are
    // added.
    midi.ensureSize(4096);
    std::size_t allocations = 0;
    // A fixed seed makes every run play the same events.
    juce::Random random(7);
    const juce::String changing[] = { id::bass, id::treble, id::volume, id::pianoVolume, id::reverb,
                                      id::rotaryFast, "synthCutoff", "drawbar4", id::organModel, id::touch };
    for (int block = 0; block < 500; ++block)
    {
        // Host side, not counted: parameter changes and this block's MIDI.
        const auto& paramId = changing[block % 10];
        auto* parameter = processor->apvts.getParameter(paramId);
        // nextFloat gives a normalised value in 0 to 1, the range setValueNotifyingHost takes.
        parameter->setValueNotifyingHost(random.nextFloat());
        midi.clear();
        for (int e = 0; e < 12; ++e)
        {
            const int key = 36 + random.nextInt(48);
            const int at = random.nextInt(kBlock);
            // Of eight outcomes: three note-ons, two note-offs, one sustain or mod-wheel
            // controller, one pitch-wheel move and one channel-pressure change.
            switch (random.nextInt(8))
            {
                // Velocity 1 to 127; a note-on at velocity 0 would act as a note-off.
                case 0: case 1: case 2: midi.addEvent(juce::MidiMessage::noteOn(1, key, (juce::uint8) (1 + random.nextInt(127))), at); break;
                case 3: case 4: midi.addEvent(juce::MidiMessage::noteOff(1, key), at); break;
                case 5: midi.addEvent(juce::MidiMessage::controllerEvent(1, random.nextBool() ? 64 : 1, random.nextInt(128)), at); break;
                case 6: midi.addEvent(juce::MidiMessage::pitchWheel(1, random.nextInt(16384)), at); break;
                default: midi.addEvent(juce::MidiMessage::channelPressureChange(1, random.nextInt(128)), at); break;
            }
        }
        // Every 50th block sends All Notes Off (controller 123) at the last sample.
        if (block % 50 == 49)
            midi.addEvent(juce::MidiMessage::controllerEvent(1, 123, 0), kBlock - 1);
        // The on-screen keyboard path is exercised in every block as well.
        processor->keyboardState.noteOn(1, 72, 0.5f);

        // Now and then a sound is being installed: the block's MIDI is held back.
        std::optional<juce::SpinLock::ScopedLockType> installing;
        // Blocks 96, 193, 290, 387 and 484 run with the lock held, which takes the held-back MIDI
        // path.
        if (block % 97 == 96)
            installing.emplace(processor->engineLock);

        // Counts only allocations made during processBlock; the host-side work above is outside
        // its scope.
        AllocationCounter counter;
        processor->processBlock(buffer, midi);
        allocations += counter.count(); // from the first block after preparation
    }
    // Zero over all 500 blocks.
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(allFinite(buffer));
}
} // namespace
