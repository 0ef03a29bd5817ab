// A host run with every call of the audio thread counted: the processor plays 100,000 blocks of
// random sizes while the host automates its parameters from that thread, with the editor closed,
// open in a window, or opened and closed again. Neither the processor nor the editor may leave
// the audio thread with an allocation, a write (JUCE posts to the message thread by writing to a
// socket) or a wait for a lock the message thread holds.

#include "editor/OrvelEditor.h"
#include "plugin/PluginProcessor.h"
#include "tests/editor/EditorProbe.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/support/SystemCallCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using sv::test::SystemCallCounter;
using sv::test::SystemCallCounts;

namespace
{
constexpr double kRate = 48000.0;
constexpr int kMaxBlock = 128;
constexpr int kBlocks = 100000;

enum class Editor
{
    closed,
    open,
    reopened, ///< opened and closed again before the run
};

const char* nameOf(Editor editor)
{
    switch (editor)
    {
        case Editor::open: return "editor open";
        case Editor::reopened: return "editor opened and closed";
        case Editor::closed: break;
    }
    return "editor closed";
}

/** A processor as a host holds it, with something to play in every section, all switched on. */
class HostAutomationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!SystemCallCounter::isCounting())
            GTEST_SKIP() << "a sanitizer build: the C library's functions are not replaced";
        sv::test::ignoreXErrors();
    }

    void TearDown() override { endInstance(); }

    /** A fresh plug-in instance, prepared, with every section on; the host will automate every
        parameter but the rotary speed: the modulation wheel in the MIDI below moves that one
        from the message thread, and the host writing it at the same moment would meet the
        framework's lock of that parameter, which is the host's business, not the plug-in's. */
    void newInstance()
    {
        endInstance();
        processor = std::make_unique<OrvelProcessor>();
        ProcessorProbe probe { *processor };
        processor->installPianoSound(sv::test::testPiano());
        processor->installSampleSound(sv::test::testSample());
        probe.installFm(fmPerformance);
        probe.prepare(kRate, kMaxBlock);
        for (const char* section : { "pianoOn", "organOn", "samplesOn", "synthOn", "fmOn" })
            probe.set(section, 1.0f);
        automated.clear();
        for (auto* parameter : processor->getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
                if (ranged->getParameterID() != "rotaryFast")
                    automated.push_back(ranged);
    }

    void endInstance()
    {
        closeEditor();
        if (processor != nullptr)
            processor->library.stopScan();
        processor.reset();
    }

    void openEditor()
    {
        editor.reset(dynamic_cast<OrvelEditor*>(processor->createEditorIfNeeded()));
        ASSERT_NE(editor, nullptr);
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible(true);
        sv::test::pump(50);
    }

    void closeEditor()
    {
        if (editor == nullptr)
            return;
        processor->editorBeingDeleted(editor.get());
        editor.reset();
    }

    /** Plays `kBlocks` blocks on an audio thread of its own, the host automating three
        parameters before each, while this thread delivers the message thread's messages (the
        editor's ticks among them) and, with the editor open, switches its section now and then.
        Returns what the audio thread did from its first block to its last. */
    SystemCallCounts play()
    {
        std::atomic<bool> done { false };
        SystemCallCounts counts;
        std::thread audio([&]
        {
            juce::AudioBuffer<float> buffer(2, kMaxBlock);
            juce::MidiBuffer midi;
            midi.ensureSize(4096);
            juce::Random random(17);
            for (int samples = 1; samples <= kMaxBlock; ++samples) // the host's buffer takes its largest size first
                buffer.setSize(2, samples, false, false, true);

            SystemCallCounter counter;
            for (int block = 0; block < kBlocks; ++block)
            {
                for (int i = 0; i < 3; ++i)
                {
                    auto* parameter = automated[static_cast<size_t>(random.nextInt(static_cast<int>(automated.size())))];
                    parameter->setValueNotifyingHost(random.nextFloat());
                }
                const int samples = 1 + random.nextInt(kMaxBlock);
                midi.clear();
                for (int e = random.nextInt(4); --e >= 0;)
                {
                    const int key = 36 + random.nextInt(48);
                    const int at = random.nextInt(samples);
                    switch (random.nextInt(7))
                    {
                        case 0: case 1: midi.addEvent(juce::MidiMessage::noteOn(1, key, (juce::uint8) (1 + random.nextInt(127))), at); break;
                        case 2: case 3: midi.addEvent(juce::MidiMessage::noteOff(1, key), at); break;
                        case 4: midi.addEvent(juce::MidiMessage::controllerEvent(1, random.nextBool() ? 64 : 1, random.nextInt(128)), at); break;
                        case 5: midi.addEvent(juce::MidiMessage::pitchWheel(1, random.nextInt(16384)), at); break;
                        default: midi.addEvent(juce::MidiMessage::controllerEvent(1, 123, 0), at); break;
                    }
                }
                buffer.setSize(2, samples, false, false, true);
                processor->processBlock(buffer, midi);
            }
            counts = counter.counts();
            done = true;
        });

        int panel = 0;
        auto nextSwitch = juce::Time::getMillisecondCounter();
        while (!done)
        {
            if (!juce::dispatchNextMessageOnSystemQueue(true))
                juce::Thread::sleep(1);
            if (editor != nullptr && juce::Time::getMillisecondCounter() >= nextSwitch)
            {
                editor->setPanel(panel++ % 5);
                nextSwitch += 100;
            }
        }
        audio.join();
        return counts;
    }

    juce::ScopedJuceInitialiser_GUI gui;
    sv::ysfc::Performance fmPerformance = testFmPerformance();
    std::unique_ptr<OrvelProcessor> processor;
    std::vector<juce::RangedAudioParameter*> automated;
    std::unique_ptr<OrvelEditor> editor;
};

TEST_F(HostAutomationTest, TheAudioThreadStaysQuietWithTheEditorOpenOrClosed)
{
    std::size_t closedLocks = 0;
    for (const auto state : { Editor::closed, Editor::open, Editor::reopened })
    {
        SCOPED_TRACE(nameOf(state));
        newInstance();
        if (state != Editor::closed)
            openEditor();
        if (state == Editor::reopened)
            closeEditor();

        const auto counts = play();
        EXPECT_EQ(counts.allocations, 0u);
        EXPECT_EQ(counts.writes, 0u);
        EXPECT_EQ(counts.contendedLocks, 0u);
        // The only locks are the framework's own, uncontended, in the host's notification of
        // each parameter change; an open editor adds none, as it has no listener there.
        if (state == Editor::closed)
            closedLocks = counts.locks;
        else
            EXPECT_EQ(counts.locks, closedLocks);

        if (state == Editor::open)
        {
            // The controls show what the host left, from the editor's next tick.
            EditorProbe probe { *editor };
            probe.tick();
            const char* switches[] = { "pianoOn", "organOn", "samplesOn", "synthOn", "fmOn" };
            for (size_t i = 0; i < 5; ++i)
                EXPECT_EQ(probe.tabs()[i]->on, processor->apvts.getRawParameterValue(switches[i])->load() > 0.5f)
                    << switches[i];
            EXPECT_FLOAT_EQ(static_cast<float>(probe.volumeKnob().slider.getValue()),
                            processor->apvts.getRawParameterValue("volume")->load());
            const char* sections[] = { "piano", "organo", "samples", "synth", "fm" };
            for (int panel = 0; panel < 5; ++panel)
            {
                editor->setPanel(panel);
                sv::test::savePng(sv::test::snapshot(*editor), juce::String("automated-") + sections[panel]);
            }
        }
    }
}

/** The counter itself: a framework attachment that listens to a parameter posts to the message
    thread when the host changes that parameter on another thread, and the counter sees it. */
TEST_F(HostAutomationTest, TheCounterSeesAListenerPostingFromTheAudioThread)
{
    newInstance();
    int delivered = 0;
    juce::ParameterAttachment attachment(*processor->apvts.getParameter("volume"), [&delivered](float) { ++delivered; });
    SystemCallCounts counts;
    std::thread audio([&]
    {
        SystemCallCounter counter;
        processor->apvts.getParameter("volume")->setValueNotifyingHost(0.25f);
        counts = counter.counts();
    });
    audio.join();
    EXPECT_GE(counts.writes, 1u);
    EXPECT_GE(counts.locks, 1u);
    sv::test::pump(50);
    EXPECT_EQ(delivered, 1);
}
} // namespace
