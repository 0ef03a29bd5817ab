// The built VST3 bundle in a host that counts every call of its audio thread, as Lv2RunTest
// does for the LV2 bundle: the host loads the binary through the VST3 interfaces, and the
// instance processes 100,000 blocks of random length up to the length it was set up for, with
// notes, controllers, pitch bends and SysEx among its input events and a parameter change every
// 20th block. Every 50th block also carries three SysEx dumps of 4,500 bytes, and every 50th
// another a flood of 2,000 note events (a host may send up to 2,048 at once).
// The wrapper's process, like the processor it calls, may leave the audio thread with no
// allocation, no write and no wait for a lock another thread holds, whatever the block.

#include "tests/realtime/HostLoad.h"
#include "tests/support/SystemCallCounter.h"
#include "tests/support/Vst3Module.h"

#include <juce_core/juce_core.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstmidicontrollers.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using sv::test::SystemCallCounter;
using sv::test::SystemCallCounts;
using namespace Steinberg;
using sv::test::vst3::answer;

namespace
{
using namespace sv::test::hostload;
constexpr size_t kFloodEvents = 2000;

/** The VST3 ID a JUCE-built plug-in gives the parameter with this string ID. */
Vst::ParamID vst3Id(const char* parameterId)
{
    return static_cast<Vst::ParamID>(static_cast<juce::uint32>(juce::String(parameterId).hashCode()) & 0x7fffffffu);
}

/** The host's input events for one block, in storage reserved beforehand. */
class EventList : public Vst::IEventList
{
public:
    EventList() { events.reserve(kFloodEvents + 16); }

    int32 PLUGIN_API getEventCount() override { return static_cast<int32>(events.size()); }
    tresult PLUGIN_API getEvent(int32 index, Vst::Event& e) override
    {
        if (index < 0 || static_cast<size_t>(index) >= events.size())
            return kResultFalse;
        e = events[static_cast<size_t>(index)];
        return kResultOk;
    }
    tresult PLUGIN_API addEvent(Vst::Event& e) override
    {
        events.push_back(e);
        return kResultOk;
    }
    tresult PLUGIN_API queryInterface(const TUID asked, void** obj) override
    {
        return answer(this, asked, Vst::IEventList_iid, obj);
    }
    SV_VST3_HOST_OBJECT_REFS

    std::vector<Vst::Event> events;
};

/** One parameter's change for a block: a single point. */
class ValueQueue : public Vst::IParamValueQueue
{
public:
    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return 1; }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& v) override
    {
        if (index != 0)
            return kResultFalse;
        offset = 0;
        v = value;
        return kResultOk;
    }
    tresult PLUGIN_API addPoint(int32, Vst::ParamValue, int32&) override { return kResultFalse; }
    tresult PLUGIN_API queryInterface(const TUID asked, void** obj) override
    {
        return answer(this, asked, Vst::IParamValueQueue_iid, obj);
    }
    SV_VST3_HOST_OBJECT_REFS

    Vst::ParamID id = 0;
    double value = 0.0;
};

/** The host's parameter changes for one block, in storage reserved beforehand. */
class ParameterChanges : public Vst::IParameterChanges
{
public:
    ParameterChanges() : queues(4) {}

    int32 PLUGIN_API getParameterCount() override { return static_cast<int32>(used); }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        return index >= 0 && static_cast<size_t>(index) < used ? &queues[static_cast<size_t>(index)] : nullptr;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID&, int32&) override { return nullptr; }
    tresult PLUGIN_API queryInterface(const TUID asked, void** obj) override
    {
        return answer(this, asked, Vst::IParameterChanges_iid, obj);
    }
    SV_VST3_HOST_OBJECT_REFS

    void set(const std::vector<std::pair<Vst::ParamID, double>>& changes)
    {
        used = std::min(changes.size(), queues.size());
        for (size_t i = 0; i < used; ++i)
        {
            queues[i].id = changes[i].first;
            queues[i].value = changes[i].second;
        }
    }

private:
    std::vector<ValueQueue> queues;
    size_t used = 0;
};

Vst::Event noteEvent(bool on, int16 pitch, float velocity, int32 offset)
{
    Vst::Event e {};
    e.sampleOffset = offset;
    if (on)
    {
        e.type = Vst::Event::kNoteOnEvent;
        e.noteOn = { 0, pitch, 0.0f, velocity, 0, -1 };
    }
    else
    {
        e.type = Vst::Event::kNoteOffEvent;
        e.noteOff = { 0, pitch, velocity, -1, 0.0f };
    }
    return e;
}

Vst::Event legacyEvent(uint8 controlNumber, int8 value, int8 value2, int32 offset)
{
    Vst::Event e {};
    e.type = Vst::Event::kLegacyMIDICCOutEvent;
    e.sampleOffset = offset;
    e.midiCCOut = { controlNumber, 0, value, value2 };
    return e;
}

/** A SysEx event of the host's: its bytes between 0xf0 and 0xf7. */
Vst::Event sysExEvent(const std::vector<uint8>& bytes, int32 offset)
{
    Vst::Event e {};
    e.type = Vst::Event::kDataEvent;
    e.sampleOffset = offset;
    e.data = { static_cast<uint32>(bytes.size()), Vst::DataEvent::kMidiSysEx, bytes.data() };
    return e;
}

TEST(Vst3ProcessTest, ProcessStaysQuietForEveryBlock)
{
    if (!SystemCallCounter::isCounting())
        GTEST_SKIP() << "a sanitizer build: the C library's functions are not replaced";

    sv::test::vst3::Module module(SV_VST3_BUNDLE);
    ASSERT_TRUE(module.isOpen()) << "no audio component in " << SV_VST3_BUNDLE;
    sv::test::vst3::HostApplication host;
    auto* component = module.create<Vst::IComponent>(module.componentId, Vst::IComponent_iid);
    ASSERT_NE(component, nullptr);
    ASSERT_EQ(component->initialize(&host), kResultOk);
    Vst::IAudioProcessor* processor = nullptr;
    ASSERT_EQ(component->queryInterface(Vst::IAudioProcessor_iid, reinterpret_cast<void**>(&processor)), kResultOk);

    Vst::BusInfo output {};
    ASSERT_EQ(component->getBusInfo(Vst::kAudio, Vst::kOutput, 0, output), kResultOk);
    component->activateBus(Vst::kAudio, Vst::kOutput, 0, true);
    component->activateBus(Vst::kEvent, Vst::kInput, 0, true);
    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, kMaxBlock, kRate };
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(component->setActive(true), kResultOk);
    processor->setProcessing(true);

    const auto channels = static_cast<size_t>(output.channelCount);
    std::vector<std::vector<float>> samples(channels, std::vector<float>(kMaxBlock, 0.0f));
    std::vector<float*> pointers;
    for (auto& channel : samples)
        pointers.push_back(channel.data());
    Vst::AudioBusBuffers outputs {};
    outputs.numChannels = output.channelCount;
    outputs.channelBuffers32 = pointers.data();
    EventList events;
    ParameterChanges changes;
    Vst::ProcessContext context {};
    context.sampleRate = kRate;
    context.tempo = 120.0;
    context.state = Vst::ProcessContext::kPlaying | Vst::ProcessContext::kTempoValid;
    Vst::ProcessData data {};
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numOutputs = 1;
    data.outputs = &outputs;
    data.inputEvents = &events;
    data.inputParameterChanges = &changes;
    data.processContext = &context;

    // The parameters the host changes: sections on and off, levels and effects.
    const std::vector<Vst::ParamID> automated { vst3Id("organOn"), vst3Id("synthOn"), vst3Id("pianoVolume"),
                                                vst3Id("reverb"), vst3Id("organModel") };
    std::mt19937 random(23);
    std::vector<std::vector<uint8>> sysEx(kDumps + 4);
    SystemCallCounts total;
    OutputWatch sound;
    for (int block = 0; block < kBlocks; ++block)
    {
        const auto n = static_cast<int32>(1 + random() % kMaxBlock);
        events.events.clear();
        const bool dumps = block % 50 == 25;
        const bool flood = block % 50 == 40;
        std::vector<int32> offsets(random() % 5 + (dumps ? kDumps : 0));
        for (auto& offset : offsets)
            offset = static_cast<int32>(random() % static_cast<uint32_t>(n));
        std::sort(offsets.begin(), offsets.end());
        for (size_t i = 0; i < offsets.size(); ++i)
        {
            const auto key = static_cast<int16>(36 + random() % 48);
            switch (dumps && i < kDumps ? 7 : random() % 8)
            {
                case 0: case 1: events.events.push_back(noteEvent(true, key, float(1 + random() % 127) / 127.0f, offsets[i])); break;
                case 2: case 3: events.events.push_back(noteEvent(false, key, 0.5f, offsets[i])); break;
                case 4: events.events.push_back(legacyEvent(64, int8(random() % 128), 0, offsets[i])); break;
                case 5: events.events.push_back(legacyEvent(Vst::kPitchBend, int8(random() % 128), int8(random() % 128), offsets[i])); break;
                case 6: events.events.push_back(legacyEvent(123, 0, 0, offsets[i])); break;
                default:
                {
                    auto& bytes = sysEx[i];
                    bytes.resize(dumps && i < kDumps ? kDumpBytes : random() % 199);
                    for (auto& b : bytes)
                        b = static_cast<uint8>(random() % 128);
                    events.events.push_back(sysExEvent(bytes, offsets[i]));
                    break;
                }
            }
        }
        if (flood)
            for (size_t i = 0; i < kFloodEvents; ++i)
                events.events.push_back(noteEvent(i % 2 == 0, static_cast<int16>(36 + (i / 2) % 48), 0.5f,
                                                  static_cast<int32>(i * static_cast<size_t>(n) / kFloodEvents)));
        if (block == 0 || block % 2000 == 1999)
            changes.set({ { vst3Id("organOn"), 1.0 }, { vst3Id("synthOn"), 1.0 } });
        else if (block % 20 == 0)
            changes.set({ { automated[random() % automated.size()], double(random() % 1001) / 1000.0 } });
        else
            changes.set({});
        data.numSamples = n;
        context.projectTimeSamples += n;

        {
            SystemCallCounter counter;
            processor->process(data);
            total += counter.counts();
        }
        for (const auto& channel : samples)
            sound.take(channel.data(), static_cast<size_t>(n));
    }
    processor->setProcessing(false);
    component->setActive(false);
    processor->release();
    component->terminate();
    component->release();

    expectAQuietAudioThread(total, sound);
}
} // namespace
