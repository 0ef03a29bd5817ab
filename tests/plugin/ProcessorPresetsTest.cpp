// Nord organ presets applied to the processor's parameters.

#include "tests/fixtures/PresetBits.h"
#include "tests/plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <tuple>
#include "tests/plugin/TestHome.h"

using namespace sv::test;

namespace
{
// Layer A's fields; layer B's lie 248 bits later.
constexpr std::size_t kLayerB = 248;
// Bit offsets of layer A's nine drawbars, each 19 bits after the one before (568, 587, …, 720).
constexpr std::size_t kDrawbarBits[9] = { 568, 587, 606, 625, 644, 663, 682, 701, 720 };
constexpr std::size_t kModelBit = 545, kOctaveBit = 540, kPedalBit = 544, kSwitchesBit = 760;
// Volume gets its own constant for each layer: 646 is 398 + kLayerB. For this reason the loop
// passes volumeBit instead of adding shift.
constexpr std::size_t kVolumeA = 398, kVolumeB = 646;
// The two layer-on bits are shared, not repeated per layer.
constexpr std::size_t kLayerBOnBit = 393, kLayerAOnBit = 394;

/** The values one layer is written with. */
struct Layer
{
    // Written into 3 bits, so model 0..7. Drawbars and octaveCode get 4 bits each (0..15).
    uint32_t model = 0;
    std::array<uint32_t, 9> drawbars {};
    uint32_t volume = 127; ///< 7-bit level, 127 = 0 dB, 0 = silent
    uint32_t octaveCode = 0;
    bool pedal = false;
    uint32_t switches = 0; ///< 5 bits: vibrato, percussion, 3rd, fast, soft
};

// Both layers are written with the same offsets, layer B's moved by kLayerB. The layer-on bits are
// set last.
PresetBits organPreset(const Layer& a, const Layer& b, bool aOn, bool bOn)
{
    PresetBits bits("ns4o", 130);
    for (const auto& [layer, shift, volumeBit] : { std::tuple { a, std::size_t(0), kVolumeA },
                                                   std::tuple { b, kLayerB, kVolumeB } })
    {
        // set returns the PresetBits, so calls chain. Each value fills the given number of bits at
        // the offset.
        bits.set(kModelBit + shift, 3, layer.model).set(kOctaveBit + shift, 4, layer.octaveCode);
        bits.set(kPedalBit + shift, 1, layer.pedal ? 1 : 0).set(volumeBit, 7, layer.volume);
        bits.set(kSwitchesBit + shift, 5, layer.switches);
        for (size_t i = 0; i < 9; ++i)
            bits.set(kDrawbarBits[i] + shift, 4, layer.drawbars[i]);
    }
    bits.set(kLayerAOnBit, 1, aOn ? 1 : 0).set(kLayerBOnBit, 1, bOn ? 1 : 0);
    return bits;
}

// The 19 parameters a loaded organ preset is expected to notify the host of: model, nine drawbars,
// five switches, pedal, octave, volume and on.
const juce::StringArray kOrganIds {
    id::organModel, "drawbar1", "drawbar2", "drawbar3", "drawbar4", "drawbar5", "drawbar6", "drawbar7",
    "drawbar8", "drawbar9", id::organVib, id::percOn, id::perc3rd, id::percFast, id::percSoft,
    id::organPedal, id::organOctave, id::organVolume, id::organOn,
};

/** Records which parameters told the host of a change. */
struct HostListener : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged(juce::AudioProcessor* processor, int index, float) override
    {
        // The index is mapped back to its parameter. Only ranged parameters have a paramID to
        // record.
        if (auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(processor->getParameters()[index]))
            notified.insert(parameter->paramID);
    }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    std::set<juce::String> notified;
};

struct ChangeCounter : juce::ChangeListener
{
    void changeListenerCallback(juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};

class ProcessorPresetsTest : public ::testing::Test
{
protected:
    // Each test gets a new, not yet existing folder, so files written by earlier tests never
    // interfere.
    void SetUp() override
    {
        folder = testTemporaryFolder()
                     .getNonexistentChildFile("sv-presets", "", false);
        ASSERT_TRUE(folder.createDirectory());
        processor->addListener(&host);
        processor->changeBroadcaster.addChangeListener(&changes);
    }

    // Members are destroyed in reverse order, so host and changes die before the processor. That
    // is why they must be detached here first.
    void TearDown() override
    {
        processor->changeBroadcaster.removeChangeListener(&changes);
        processor->removeListener(&host);
        folder.deleteRecursively();
    }

    juce::File write(const std::vector<unsigned char>& bytes, const juce::String& name)
    {
        const auto file = folder.getChildFile(name);
        // An empty file is made with create(): replaceWithData deletes the file for no bytes.
        EXPECT_TRUE(bytes.empty() ? file.deleteFile() && file.create().wasOk() : file.replaceWithData(bytes.data(), bytes.size()));
        return file;
    }

    // Reads the parameter's value in its own range, not normalised, so drawbar 5 reads 5.0 and
    // volume reads dB.
    float value(const juce::String& paramId) { return processor->apvts.getRawParameterValue(paramId)->load(); }

    std::map<juce::String, float> organValues()
    {
        std::map<juce::String, float> values;
        for (const auto& paramId : kOrganIds)
            values[paramId] = value(paramId);
        // Adds four settings an organ preset does not hold, so comparing maps also catches a load
        // that changes them.
        for (const auto& paramId : { id::organVibType, id::organClick, id::organSustain, id::rotaryFast })
            values[paramId] = value(paramId);
        return values;
    }

    juce::String status()
    {
        // statusText is read under statusLock.
        const juce::ScopedLock lock(processor->statusLock);
        return processor->statusText;
    }

    int takeChanges()
    {
        // Delivers queued change messages at once, so the count covers the load just made.
        // Resetting to 0 makes each call count only since the previous one.
        processor->changeBroadcaster.dispatchPendingMessages();
        const int count = changes.count;
        changes.count = 0;
        return count;
    }

    // Declared first so JUCE is set up before the processor is built and shut down after it is
    // destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<OrvelProcessor> processor = std::make_unique<OrvelProcessor>();
    ProcessorProbe probe { *processor };
    HostListener host;
    ChangeCounter changes;
    juce::File folder;
};
} // namespace

TEST_F(ProcessorPresetsTest, AnOrganPresetSetsTheOrganParametersThroughTheHost)
{
    // Settings the preset does not hold keep their values.
    probe.set(id::organVibType, 2.0f);
    probe.set(id::organClick, 0.8f);
    probe.set(id::organSustain, 1.0f);
    probe.set(id::rotaryFast, 1.0f);
    probe.set(id::organOn, 0.0f);
    // Cleared so only the notifications caused by the load are compared.
    host.notified.clear();

    Layer b;
    b.model = 1; // Vox: a ninth drawbar of 4 sounds as 5
    b.drawbars = { 8, 0, 3, 8, 1, 0, 7, 2, 4 };
    b.volume = 64;
    // Code 15 is read as octave -1, as checked below.
    b.octaveCode = 15;
    b.pedal = true;
    b.switches = 0b10101; // vibrato, 3rd, soft
    // Layer A keeps defaults and is off. Only layer B is on, so B's values are the ones applied.
    const auto file = write(organPreset(Layer {}, b, false, true).bytes, "Jazz Vox.ns4o");

    ASSERT_TRUE(processor->loadOrganPreset(file));
    EXPECT_EQ(value(id::organModel), 1.0f);
    // The same as b.drawbars except the ninth, 4 read as 5 for model 1.
    const float drawbars[9] = { 8, 0, 3, 8, 1, 0, 7, 2, 5 };
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(value("drawbar" + juce::String(i + 1)), drawbars[i]) << "drawbar " << i + 1;
    EXPECT_EQ(value(id::organVib), 1.0f);
    EXPECT_EQ(value(id::percOn), 0.0f);
    EXPECT_EQ(value(id::perc3rd), 1.0f);
    EXPECT_EQ(value(id::percFast), 0.0f);
    EXPECT_EQ(value(id::percSoft), 1.0f);
    EXPECT_EQ(value(id::organPedal), 1.0f);
    EXPECT_EQ(value(id::organOctave), -1.0f);
    // The expected dB values here and below fit 40·log10(v/127). For v = 64: 40·log10(64/127) ≈
    // -11.9.
    EXPECT_NEAR(value(id::organVolume), -11.9f, 0.1f);
    // The load turns organOn back to 1, though it was set to 0 above.
    EXPECT_EQ(value(id::organOn), 1.0f);

    EXPECT_EQ(value(id::organVibType), 2.0f);
    EXPECT_NEAR(value(id::organClick), 0.8f, 1e-6f);
    EXPECT_EQ(value(id::organSustain), 1.0f);
    EXPECT_EQ(value(id::rotaryFast), 1.0f);

    // Exactly the 19 organ ids are notified; none of the four settings kept unchanged.
    EXPECT_EQ(host.notified, std::set<juce::String>(kOrganIds.begin(), kOrganIds.end()));
    EXPECT_EQ(processor->organPresetPath, file.getFullPathName());
    EXPECT_EQ(processor->organPresetName, "Jazz Vox");
    EXPECT_TRUE(status().isEmpty());
    // Success leaves the status text empty and sends one change message.
    EXPECT_EQ(takeChanges(), 1);

    // Loading it again gives the same parameters and another change message.
    const auto first = organValues();
    ASSERT_TRUE(processor->loadOrganPreset(file));
    EXPECT_EQ(organValues(), first);
    EXPECT_EQ(takeChanges(), 1);
}

TEST_F(ProcessorPresetsTest, TheLayerSwitchesChooseTheLayer)
{
    Layer a, b;
    a.model = 2;
    b.model = 4;
    struct Case { bool aOn, bOn; float model; };
    // Only B on takes B's model 4. Both on, or neither on, takes layer A's model 2.
    for (const auto& c : { Case { true, false, 2.0f }, Case { false, true, 4.0f }, Case { true, true, 2.0f },
                           Case { false, false, 2.0f } })
    {
        SCOPED_TRACE(testing::Message() << "A " << c.aOn << " B " << c.bOn);
        ASSERT_TRUE(processor->loadOrganPreset(write(organPreset(a, b, c.aOn, c.bOn).bytes, "Capas.ns4o")));
        EXPECT_EQ(value(id::organModel), c.model);
    }
}

TEST_F(ProcessorPresetsTest, LevelsAndOctavesBecomeParameterValues)
{
    struct Case { uint32_t volume, octaveCode; float volumeDb, octave; };
    const Case cases[] = {
        { 0, 14, -40.0f, -2.0f },  // a silent layer is the parameter's silence
        { 127, 15, 0.0f, -1.0f },
        { 1, 1, -40.0f, 1.0f },    // -84 dB is below the parameter's floor
        { 100, 2, -4.2f, 2.0f },   // -4.15 dB on the parameter's 0.1 dB grid
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "volume " << c.volume << " octave code " << c.octaveCode);
        Layer a;
        a.volume = c.volume;
        a.octaveCode = c.octaveCode;
        // Layer A alone is on, so its volume and octave code are the ones read.
        ASSERT_TRUE(processor->loadOrganPreset(write(organPreset(a, Layer {}, true, false).bytes, "Nivel.ns4o")));
        EXPECT_NEAR(value(id::organVolume), c.volumeDb, 0.01f);
        // Octave codes map 14 → -2, 15 → -1, 1 → 1, 2 → 2.
        EXPECT_EQ(value(id::organOctave), c.octave);
    }
}

TEST_F(ProcessorPresetsTest, AFileThatIsNoOrganPresetOnlySetsTheStatusText)
{
    const auto good = write(organPreset(Layer {}, Layer {}, true, false).bytes, "Bueno.ns4o");
    ASSERT_TRUE(processor->loadOrganPreset(good));
    // organOn is changed after the good load. The snapshot below then proves that a failed load
    // does not set it back.
    probe.set(id::organOn, 0.0f);
    takeChanges();
    const auto before = organValues();
    host.notified.clear();

    // A directory named like a preset, so opening it fails the way a missing file does.
    const auto folderInside = folder.getChildFile("Carpeta.ns4o");
    ASSERT_TRUE(folderInside.createDirectory());
    // Wrong tag, too few bits, an empty file, a missing file and a directory. Each expects the
    // file name followed by the Spanish status message.
    const std::pair<juce::File, juce::String> cases[] = {
        { write(PresetBits("ns4y", 200).bytes, "Sinte.ns4o"),
          "Sinte.ns4o: " + juce::String::fromUTF8("No es un preset de órgano compatible (.ns4o).") },
        { write(PresetBits("ns4o", 68).bytes, "Corto.ns4o"), "Corto.ns4o: " + juce::String::fromUTF8("El preset está incompleto.") },
        { write({}, "Vacio.ns4o"), "Vacio.ns4o: " + juce::String::fromUTF8("No es un preset de órgano compatible (.ns4o).") },
        { folder.getChildFile("Falta.ns4o"), "Falta.ns4o: No se pudo abrir el archivo." },
        { folderInside, "Carpeta.ns4o: No se pudo abrir el archivo." },
    };
    for (const auto& [file, text] : cases)
    {
        SCOPED_TRACE(file.getFileName());
        EXPECT_FALSE(processor->loadOrganPreset(file));
        EXPECT_EQ(status(), text);
        // Each failure still sends exactly one change message.
        EXPECT_EQ(takeChanges(), 1) << "so the editor shows the status text";
        EXPECT_EQ(organValues(), before);
        EXPECT_TRUE(host.notified.empty());
        // The path and name of the last good preset survive every failed load.
        EXPECT_EQ(processor->organPresetPath, good.getFullPathName());
        EXPECT_EQ(processor->organPresetName, "Bueno");
    }
}
