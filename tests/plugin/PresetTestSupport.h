#pragma once

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"
#include "tests/fixtures/NpnoWriter.h"
#include "tests/fixtures/PresetBits.h"

#include "formats/presets/SynthPreset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include "tests/plugin/TestHome.h"

namespace sv::test
{
using Bytes = std::vector<unsigned char>;

/** Polls `done` until it holds or `seconds` pass; true when it held. */
template <typename Predicate>
bool waitUntil(Predicate done, double seconds = 60.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/** Waits until the library has completed at least `count` scans and none is running. */
inline bool waitForScans(const PianoLibrary& library, int count)
{
    return waitUntil([&] { return library.completedScans() >= count && ! library.isThreadRunning(); });
}

inline bool writeBytes(const juce::File& file, const Bytes& bytes)
{
    return file.replaceWithData(bytes.data(), bytes.size());
}

/** Counts the change messages a broadcaster sends; `deliver` hands over the pending one at once,
    so no message loop is needed. */
struct ChangeCounter : juce::ChangeListener
{
    explicit ChangeCounter(juce::ChangeBroadcaster& source) : broadcaster(source) { broadcaster.addChangeListener(this); }
    ~ChangeCounter() override { broadcaster.removeChangeListener(this); }
    void changeListenerCallback(juce::ChangeBroadcaster*) override { ++count; }
    /** Delivers a pending message and returns the count. */
    int deliver()
    {
        broadcaster.dispatchPendingMessages();
        return count;
    }

    juce::ChangeBroadcaster& broadcaster;
    int count = 0;
};

/** Records the parameter changes the host hears, as (parameter ID, normalised value). */
struct HostRecorder : juce::AudioProcessorListener
{
    explicit HostRecorder(OrvelProcessor& p) : processor(p) { processor.addListener(this); }
    ~HostRecorder() override { processor.removeListener(this); }
    void audioProcessorParameterChanged(juce::AudioProcessor* source, int index, float value) override
    {
        if (auto* parameter = dynamic_cast<juce::AudioProcessorParameterWithID*>(source->getParameters()[index]))
            changes.emplace_back(parameter->paramID, value);
    }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}

    OrvelProcessor& processor;
    std::vector<std::pair<juce::String, float>> changes;
};

/** Every parameter's value in its own range, by ID. */
inline std::map<juce::String, float> parameterValues(OrvelProcessor& processor)
{
    std::map<juce::String, float> values;
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p))
            values[ranged->paramID] = ranged->convertFrom0to1(ranged->getValue());
    return values;
}

inline float plainValue(OrvelProcessor& processor, const juce::String& paramId)
{
    auto* parameter = processor.apvts.getParameter(paramId);
    return parameter == nullptr ? -1000.0f : parameter->convertFrom0to1(parameter->getValue());
}

inline void setPlain(OrvelProcessor& processor, const juce::String& paramId, float value)
{
    auto* parameter = processor.apvts.getParameter(paramId);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

/** `value` as the parameter will hold it (snapped to its range and steps). */
inline float asStored(OrvelProcessor& processor, const juce::String& paramId, float value)
{
    auto* parameter = processor.apvts.getParameter(paramId);
    return parameter->convertFrom0to1(parameter->convertTo0to1(value));
}

/** One layer of a Nord piano preset, written as the raw fields. */
struct PianoLayerBits
{
    bool on = false;
    uint32_t pianoId = 0;
    int volume = 127;   ///< 0…127
    int octaveCode = 0; ///< 14 → −2, 15 → −1, 0…2
    int touchCode = 1;  ///< 0 → hard, 1 → normal, 2 → light
    bool softRelease = false;
    bool stringRes = false;
};

inline Bytes pianoPresetBytes(const PianoLayerBits& a, const PianoLayerBits& b = {}, std::size_t length = 90)
{
    PresetBits preset("ns4n", length);
    preset.set(394, 1, a.on ? 1 : 0).set(393, 1, b.on ? 1 : 0);
    const PianoLayerBits* layers[2] = {&a, &b};
    for (std::size_t l = 0; l < 2; ++l)
    {
        const auto& layer = *layers[l];
        const std::size_t shift = l * 96;
        preset.set(l == 0 ? 398 : 429, 7, static_cast<uint32_t>(layer.volume))
            .set(500 + shift, 4, static_cast<uint32_t>(layer.octaveCode))
            .set(516 + shift, 32, layer.pianoId)
            .set(548 + shift, 1, layer.softRelease ? 1 : 0)
            .set(549 + shift, 1, layer.stringRes ? 1 : 0)
            .set(551 + shift, 2, static_cast<uint32_t>(layer.touchCode));
    }
    preset.bytes.resize(length, 0);
    return preset.bytes;
}

/** A synth preset built field by field (names of `sv::synth::kFields`), layer 0 A … 2 C. */
struct SynthPresetBits
{
    PresetBits bits { "ns4y", 400 };

    SynthPresetBits& set(const char* field, int layer, uint32_t value)
    {
        for (const auto& row : sv::synth::kFields)
            if (std::strcmp(row.name, field) == 0)
            {
                const int width = row.end[layer] - row.start[layer] + 1;
                bits.set(static_cast<std::size_t>(row.start[layer]), width, value);
                return *this;
            }
        ADD_FAILURE() << "no field " << field;
        return *this;
    }
    Bytes bytes() const { return bits.bytes; }
};

/** A small playable piano library file whose header gives `name` ("Name#Variant") and version
    (major × 100 + minor). */
inline bool writePianoFile(const juce::File& file, const std::string& name, int version)
{
    PianoShape shape;
    shape.frames = 64;
    auto plan = makeNpnoPiano(shape);
    plan.nameText = name;
    plan.version = version;
    return writeNpnoFile(file.getFullPathName().toStdString(), plan);
}

/** A processor whose library lists exactly the folders a test adds, with a fresh settings file;
    every folder is taken out of the library again at the end. */
class PresetLoadingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PianoLibrary::settingsFile().getParentDirectory().deleteRecursively();
        root = testTemporaryFolder().getNonexistentChildFile("sv-presets", "");
        ASSERT_TRUE(root.createDirectory());
        processor = std::make_unique<OrvelProcessor>();
        ASSERT_TRUE(waitForScans(processor->library, 1));
        processor->library.dispatchPendingMessages();
    }

    void TearDown() override
    {
        if (processor != nullptr)
        {
            processor->library.stopScan();
            processor.reset();
        }
        PianoLibrary::settingsFile().getParentDirectory().deleteRecursively();
        root.deleteRecursively();
    }

    /** A new folder under the test's root. */
    juce::File folder(const juce::String& name)
    {
        auto f = root.getChildFile(name);
        EXPECT_TRUE(f.createDirectory());
        return f;
    }

    /** Adds `f` to the library and waits for the scan that lists it. */
    void addAndScan(const juce::File& f)
    {
        const int scans = processor->library.completedScans();
        ASSERT_TRUE(processor->library.addFolder(f));
        ASSERT_TRUE(waitForScans(processor->library, scans + 1));
        processor->library.dispatchPendingMessages();
    }

    /** Fills `f` with `count` small piano presets, so that a scan of it takes a while. */
    static void addFiller(const juce::File& f, int count)
    {
        const auto bytes = pianoPresetBytes({true, 17138523u});
        for (int i = 0; i < count; ++i)
            writeBytes(f.getChildFile("relleno " + juce::String(i) + ".ns4n"), bytes);
    }

    juce::String status()
    {
        const juce::ScopedLock lock(processor->statusLock);
        return processor->statusText;
    }

    juce::String installedPiano()
    {
        const juce::ScopedLock lock(processor->statusLock);
        return processor->pianoPath;
    }

    /** Waits for the running piano load and hands it off as the timer does. */
    bool finishPianoLoad()
    {
        const bool done = waitUntil([&] { return ! processor->pianoLoading.load(); });
        processor->timerCallback();
        return done;
    }

    /** Waits for the running synth-sample load and hands it off as the timer does. */
    bool finishSynthSampleLoad()
    {
        const bool done = waitUntil([&] { return ! processor->synthSampleLoading.load(); });
        processor->timerCallback();
        return done;
    }

    juce::ScopedJuceInitialiser_GUI juceRuntime;
    juce::File root;
    std::unique_ptr<OrvelProcessor> processor;
};
} // namespace sv::test
