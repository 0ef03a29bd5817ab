// The built LV2 bundle in a host that counts every call of its audio thread: the instance plays
// 100,000 blocks of random length up to the bound the host announced, with notes, controllers
// and SysEx on its MIDI port, a parameter change (patch:Set) every 20th block and a state
// restore every 2,000 blocks, made on the same thread between blocks as a host's worker would.
// Every 50th block also carries three SysEx dumps of 4,500 bytes, more MIDI than the wrapper
// used to keep room for, yet within the size its MIDI port asks of the host.
// The wrapper's run, like the processor it calls, may leave the audio thread with no
// allocation, no write and no wait for a lock another thread holds, whatever the block length.

#include "tests/hosts/UridTable.h"
#include "tests/realtime/HostLoad.h"
#include "tests/support/SystemCallCounter.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using sv::test::SystemCallCounter;
using sv::test::SystemCallCounts;

namespace
{
using namespace sv::test::hostload;
constexpr size_t kAtomBytes = 65536;

using sv::test::UridTable;

struct Port
{
    enum class Kind { audio, control, midiIn, atomIn, atomOut, unconnected };
    Kind kind = Kind::unconnected;
    std::vector<uint64_t> storage; ///< audio samples or an atom sequence, 8-byte aligned
    float control = 0.0f;
};

/** One instance of the bundle's plug-in with the features a bounded-block host offers. */
class Lv2RunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!SystemCallCounter::isCounting())
            GTEST_SKIP() << "a sanitizer build: the C library's functions are not replaced";

        world.reset(lilv_world_new());
        // lilv expects a bundle's URI to end with a slash, so one is appended to the directory
        // path.
        LilvNode* bundle = lilv_new_file_uri(world.get(), nullptr, SV_LV2_BUNDLE "/");
        lilv_world_load_bundle(world.get(), bundle);
        lilv_node_free(bundle);
        LilvNode* uri = lilv_new_uri(world.get(), SV_LV2_URI);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world.get()), uri);
        lilv_node_free(uri);
        ASSERT_NE(plugin, nullptr) << "no plug-in " << SV_LV2_URI << " in " << SV_LV2_BUNDLE;

        // Capture-less lambdas convert to the C function pointers that LV2 needs, and the handle
        // each receives is the UridTable, which answers both map and unmap.
        mapData = { &urids, [](LV2_URID_Map_Handle h, const char* u) { return static_cast<UridTable*>(h)->map(u); } };
        unmapData = { &urids, [](LV2_URID_Unmap_Handle h, LV2_URID u) { return static_cast<UridTable*>(h)->unmap(u); } };
        const LV2_URID intType = urids.map(LV2_ATOM__Int);
        // The option values are pointed at, not copied, so minBlock, maxBlock, sequenceSize and
        // rate must outlive the instance. The nominal length reuses maxBlock (512), the announced
        // range 1 to 512 matches the block lengths the test draws, and the all-zero entry ends the
        // list.
        options = {
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), intType, &minBlock },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType, &maxBlock },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), intType, &maxBlock },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__sequenceSize), sizeof(int32_t), intType, &sequenceSize },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_PARAMETERS__sampleRate), sizeof(float), urids.map(LV2_ATOM__Float), &rate },
            { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
        };
        // The plug-in schedules no work; a request would be dropped without allocating.
        scheduleData = { nullptr, [](LV2_Worker_Schedule_Handle, uint32_t, const void*) { return LV2_WORKER_ERR_NO_SPACE; } };
        // The boundedBlockLength feature carries no data; offering it tells the plug-in that no
        // run exceeds maxBlockLength.
        featureData = { { LV2_URID__map, &mapData },
                        { LV2_URID__unmap, &unmapData },
                        { LV2_OPTIONS__options, options.data() },
                        { LV2_BUF_SIZE__boundedBlockLength, nullptr },
                        { LV2_WORKER__schedule, &scheduleData } };
        // Each pointer points into featureData, which is not resized after this loop. The trailing
        // nullptr ends the array, as LV2 requires.
        for (auto& f : featureData)
            features.push_back(&f);
        features.push_back(nullptr);

        instance = lilv_plugin_instantiate(plugin, kRate, features.data());
        ASSERT_NE(instance, nullptr);
        connectPorts();
        // These URIs get their URIDs before the first counted block, whichever of the plug-in and
        // writeInputs asks for them first.
        for (const char* u : { LV2_MIDI__MidiEvent, LV2_ATOM__Chunk, LV2_ATOM__String, LV2_PATCH__Set, LV2_PATCH__property,
                               LV2_PATCH__value, LV2_ATOM__Float, LV2_ATOM__URID, LV2_ATOM__Object, LV2_ATOM__Sequence })
            urids.map(u);
        findAutomatedParameters();
    }

    void TearDown() override
    {
        if (instance != nullptr)
            lilv_instance_free(instance);
    }

    // connectPorts classifies each port, gives it storage owned by ports[p], and connects it.
    // Ports of any other kind stay unconnected and are connected to nullptr.
    void connectPorts()
    {
        LilvNode* audioClass = lilv_new_uri(world.get(), LV2_CORE__AudioPort);
        LilvNode* controlClass = lilv_new_uri(world.get(), LV2_CORE__ControlPort);
        LilvNode* atomClass = lilv_new_uri(world.get(), LV2_ATOM__AtomPort);
        LilvNode* inputClass = lilv_new_uri(world.get(), LV2_CORE__InputPort);
        LilvNode* midiEvent = lilv_new_uri(world.get(), LV2_MIDI__MidiEvent);
        LilvNode* minimumSize = lilv_new_uri(world.get(), LV2_RESIZE_PORT__minimumSize);
        const uint32_t count = lilv_plugin_get_num_ports(plugin);
        std::vector<float> defaults(count, 0.0f);
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
        ports.resize(count);
        for (uint32_t p = 0; p < count; ++p)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
            auto& b = ports[p];
            const bool input = lilv_port_is_a(plugin, port, inputClass);
            void* data = nullptr;
            if (lilv_port_is_a(plugin, port, audioClass))
            {
                b.kind = Port::Kind::audio;
                // The storage holds 256 64-bit words, that is 512 floats, exactly one block of the
                // largest length kMaxBlock.
                b.storage.assign(kMaxBlock / 2, 0);
                data = b.storage.data();
            }
            else if (lilv_port_is_a(plugin, port, controlClass))
            {
                b.kind = Port::Kind::control;
                b.control = std::isnan(defaults[p]) ? 0.0f : defaults[p];
                data = &b.control;
            }
            else if (lilv_port_is_a(plugin, port, atomClass))
            {
                // An atom output port counts as atomOut whatever it carries. An atom input counts
                // as midiIn only if it supports MIDI events, so writeInputs puts MIDI and
                // patch:Set only there.
                b.kind = !input ? Port::Kind::atomOut
                                : lilv_port_supports_event(plugin, port, midiEvent) ? Port::Kind::midiIn : Port::Kind::atomIn;
                if (b.kind == Port::Kind::midiIn)
                    if (LilvNodes* sizes = lilv_port_get_value(plugin, port, minimumSize))
                    {
                        // If several MIDI inputs declared rsz:minimumSize, the last one read would
                        // set midiPortSize.
                        midiPortSize = static_cast<size_t>(lilv_node_as_int(lilv_nodes_get_first(sizes)));
                        lilv_nodes_free(sizes);
                    }
                // Every atom port gets kAtomBytes, which is 65536 bytes or 8192 words. This is
                // also the sequenceSize announced in the options.
                b.storage.assign(kAtomBytes / sizeof(uint64_t), 0);
                data = b.storage.data();
            }
            lilv_instance_connect_port(instance, p, data);
        }
        lilv_node_free(audioClass);
        lilv_node_free(controlClass);
        lilv_node_free(atomClass);
        lilv_node_free(inputClass);
        lilv_node_free(midiEvent);
        lilv_node_free(minimumSize);
    }

    /** The writable parameters with their ranges, but for the rotary speed, which the plug-in's
        message thread sets itself (the host writing it at the same moment would meet the
        framework's lock of that parameter, which is the host's business). */
    void findAutomatedParameters()
    {
        LilvNode* writable = lilv_new_uri(world.get(), LV2_PATCH__writable);
        LilvNode* minimum = lilv_new_uri(world.get(), LV2_CORE__minimum);
        LilvNode* maximum = lilv_new_uri(world.get(), LV2_CORE__maximum);
        // The search covers the plug-in's patch:writable parameters. A parameter is kept only when
        // it has both lv2:minimum and lv2:maximum and is not rotaryFast. lilv_node_free accepts
        // the nullptr of a missing bound.
        LilvNodes* declared = lilv_world_find_nodes(world.get(), lilv_plugin_get_uri(plugin), writable, nullptr);
        LILV_FOREACH(nodes, i, declared)
        {
            const LilvNode* parameter = lilv_nodes_get(declared, i);
            const std::string uri = lilv_node_as_uri(parameter);
            LilvNode* lo = lilv_world_get(world.get(), parameter, minimum, nullptr);
            LilvNode* hi = lilv_world_get(world.get(), parameter, maximum, nullptr);
            if (lo != nullptr && hi != nullptr && uri != SV_LV2_URI ":rotaryFast")
                automated.push_back({ urids.map(uri.c_str()), lilv_node_as_float(lo), lilv_node_as_float(hi) });
            lilv_node_free(lo);
            lilv_node_free(hi);
        }
        lilv_nodes_free(declared);
        lilv_node_free(writable);
        lilv_node_free(minimum);
        lilv_node_free(maximum);
    }

    const LV2_State_Interface* stateInterface() const
    {
        return static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance, LV2_STATE__interface));
    }

    std::string saveStateText()
    {
        std::string text;
        // The store callback ignores key, type and flags, so the text returned is the last value
        // stored. A trailing NUL is dropped, so a stored "abc\0" of size 4 becomes the 3-character
        // "abc".
        stateInterface()->save(
            lilv_instance_get_handle(instance),
            [](LV2_State_Handle handle, uint32_t, const void* value, size_t size, uint32_t, uint32_t) {
                const auto* bytes = static_cast<const char*>(value);
                static_cast<std::string*>(handle)->assign(bytes, size > 0 && bytes[size - 1] == 0 ? size - 1 : size);
                return LV2_STATE_SUCCESS;
            },
            &text, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());
        return text;
    }

    LV2_State_Status restoreStateText(const std::string& text)
    {
        struct Property
        {
            const std::string* text;
            LV2_URID stringType;
        } property { &text, urids.map(LV2_ATOM__String) };
        // The retrieve callback gives this one text for every key the plug-in asks for. Its size
        // counts the terminator, so a 10-character text reports 11 bytes, typed atom:String. The
        // Property struct lives on the stack only until restore returns.
        return stateInterface()->restore(
            lilv_instance_get_handle(instance),
            [](LV2_State_Handle handle, uint32_t, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
                const auto* p = static_cast<const Property*>(handle);
                *size = p->text->size() + 1;
                *type = p->stringType;
                *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
                return p->text->c_str();
            },
            &property, 0, features.data());
    }

    /** Fills the ports for one block of `n` frames: up to four MIDI events at sorted random
        frames (notes, sustain, pitch bend, all notes off, SysEx of up to 200 bytes), with
        `dumps` SysEx of kDumpBytes among them, a patch:Set of a random parameter first when
        `automate`, the `settings` first of all; the output sequence is offered whole. Returns
        the size of the MIDI port's sequence. */
    size_t writeInputs(std::mt19937& random, uint32_t n, bool automate, const std::vector<std::pair<LV2_URID, float>>& settings,
                       int dumps = 0)
    {
        size_t midiSequenceBytes = 0;
        const LV2_URID midiType = urids.map(LV2_MIDI__MidiEvent);
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, &mapData);
        for (auto& b : ports)
        {
            // The capacity is the port's byte size, 65536 for atom ports.
            const auto capacity = static_cast<uint32_t>(b.storage.size() * sizeof(uint64_t));
            if (b.kind == Port::Kind::atomOut)
            {
                auto* atom = reinterpret_cast<LV2_Atom*>(b.storage.data());
                // An output sequence port is offered as a Chunk whose size is the free space,
                // 65536 minus the 8-byte atom header, or 65528. The plug-in overwrites it with its
                // own sequence.
                atom->size = capacity - static_cast<uint32_t>(sizeof(LV2_Atom));
                atom->type = urids.map(LV2_ATOM__Chunk);
            }
            if (b.kind != Port::Kind::midiIn && b.kind != Port::Kind::atomIn)
                continue;
            lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(b.storage.data()), capacity);
            LV2_Atom_Forge_Frame sequence;
            // Frame-time stamps (unit 0) follow, and each event's time must not be earlier than
            // the previous one's.
            lv2_atom_forge_sequence_head(&forge, &sequence, 0);
            if (b.kind == Port::Kind::midiIn)
            {
                // Copying settings lets an automated change be appended without touching the
                // caller's list.
                auto changes = settings;
                if (automate && !automated.empty())
                {
                    const auto& p = automated[random() % automated.size()];
                    // The value is drawn in 1001 steps across the range. For example, a range of 0
                    // to 1 with a draw of 250 gives 0.25.
                    changes.emplace_back(p.urid, p.minimum + (p.maximum - p.minimum) * float(random() % 1001) / 1000.0f);
                }
                for (const auto& [urid, value] : changes)
                {
                    // All patch:Set objects sit at frame 0, ahead of the sorted MIDI events, which
                    // keeps the sequence in time order.
                    lv2_atom_forge_frame_time(&forge, 0);
                    LV2_Atom_Forge_Frame object;
                    lv2_atom_forge_object(&forge, &object, 0, urids.map(LV2_PATCH__Set));
                    lv2_atom_forge_key(&forge, urids.map(LV2_PATCH__property));
                    lv2_atom_forge_urid(&forge, urid);
                    lv2_atom_forge_key(&forge, urids.map(LV2_PATCH__value));
                    lv2_atom_forge_float(&forge, value);
                    lv2_atom_forge_pop(&forge, &object);
                }
                // There are 0 to 4 ordinary events plus the dumps. The first `dumps` entries carry
                // the dump flag before sorting, and sorting by frame then flag keeps the event
                // times non-decreasing.
                std::vector<std::pair<uint32_t, bool>> frames(random() % 5 + static_cast<size_t>(dumps));
                for (size_t i = 0; i < frames.size(); ++i)
                    frames[i] = { random() % n, i < static_cast<size_t>(dumps) };
                std::sort(frames.begin(), frames.end());
                for (const auto& [frame, dump] : frames)
                {
                    std::vector<uint8_t> bytes;
                    // The key is drawn from 36 to 83 for every event, even where the chosen case
                    // does not use it.
                    const auto key = static_cast<uint8_t>(36 + random() % 48);
                    // Ordinary events choose one of eight kinds: 0–1 note-on with velocity 1–127,
                    // 2–3 note-off, 4 sustain controller 64, 5 pitch bend, 6 all-notes-off
                    // controller 123, and 7 SysEx. A dump always takes the SysEx branch.
                    switch (dump ? 7 : random() % 8)
                    {
                        case 0: case 1: bytes = { 0x90, key, static_cast<uint8_t>(1 + random() % 127) }; break;
                        case 2: case 3: bytes = { 0x80, key, 64 }; break;
                        case 4: bytes = { 0xB0, 64, static_cast<uint8_t>(random() % 128) }; break;
                        case 5: bytes = { 0xE0, static_cast<uint8_t>(random() % 128), static_cast<uint8_t>(random() % 128) }; break;
                        case 6: bytes = { 0xB0, 123, 0 }; break;
                        default:
                            // An ordinary SysEx is 2 to 200 bytes long. A dump is 4500 bytes.
                            bytes.assign(dump ? kDumpBytes : 2 + random() % 199, 0);
                            bytes.front() = 0xF0;
                            // Only the first and last bytes have the high bit set, so the payload
                            // holds no status byte.
                            for (size_t i = 1; i + 1 < bytes.size(); ++i)
                                bytes[i] = static_cast<uint8_t>(random() % 128);
                            bytes.back() = 0xF7;
                            break;
                    }
                    lv2_atom_forge_frame_time(&forge, frame);
                    lv2_atom_forge_atom(&forge, static_cast<uint32_t>(bytes.size()), midiType);
                    lv2_atom_forge_write(&forge, bytes.data(), static_cast<uint32_t>(bytes.size()));
                }
            }
            // Popping the frame writes the sequence's final size into its header. An atomIn port
            // receives an empty sequence.
            lv2_atom_forge_pop(&forge, &sequence);
            if (b.kind == Port::Kind::midiIn)
                midiSequenceBytes = forge.offset;
        }
        return midiSequenceBytes;
    }

    struct Parameter
    {
        LV2_URID urid;
        float minimum, maximum;
    };

    // Members are destroyed after TearDown has freed the instance, so the world, which owns
    // plugin, outlives the instance.
    std::unique_ptr<LilvWorld, decltype(&lilv_world_free)> world { nullptr, &lilv_world_free };
    const LilvPlugin* plugin = nullptr;
    UridTable urids;
    LV2_URID_Map mapData {};
    LV2_URID_Unmap unmapData {};
    int32_t minBlock = 1, maxBlock = kMaxBlock, sequenceSize = static_cast<int32_t>(kAtomBytes);
    float rate = static_cast<float>(kRate);
    std::vector<LV2_Options_Option> options;
    LV2_Worker_Schedule scheduleData {};
    std::vector<LV2_Feature> featureData;
    std::vector<const LV2_Feature*> features;
    LilvInstance* instance = nullptr;
    std::vector<Port> ports;
    std::vector<Parameter> automated;
    size_t midiPortSize = 0; ///< the MIDI port's rsz:minimumSize
};

// One activated instance takes a warm-up, then 100,000 counted runs. State restores and input
// writing happen between runs, outside the counted scope.
TEST_F(Lv2RunTest, RunStaysQuietForEveryBlockLength)
{
    const std::string uri = SV_LV2_URI;
    // Turning on the organOn and synthOn parameters makes the instance sound. They are sent in the
    // first block and again with every restore.
    const std::vector<std::pair<LV2_URID, float>> sectionsOn { { urids.map((uri + ":organOn").c_str()), 1.0f },
                                                               { urids.map((uri + ":synthOn").c_str()), 1.0f } };
    // A fixed seed makes every block length and event reproducible from run to run.
    std::mt19937 random(17);
    lilv_instance_activate(instance);

    // The states the host restores now and then: the one it starts from and one with other values.
    std::string states[2];
    // The first state is saved right after the sections are turned on. The second is saved after
    // 20 blocks of 64 frames with random parameter changes.
    writeInputs(random, kMaxBlock, false, sectionsOn);
    lilv_instance_run(instance, kMaxBlock);
    states[0] = saveStateText();
    for (int i = 0; i < 20; ++i)
    {
        writeInputs(random, 64, true, {});
        lilv_instance_run(instance, 64);
    }
    states[1] = saveStateText();
    ASSERT_FALSE(states[0].empty());

    SystemCallCounts total;
    size_t largestSequence = 0;
    OutputWatch output;
    for (int block = 0; block < kBlocks; ++block)
    {
        // Restores fall on blocks 1999, 3999, 5999 and so on. The index (block / 2000) % 2 gives
        // 0, 1, 0, so the two states alternate, starting with states[0].
        if (block % 2000 == 1999)
        {
            ASSERT_EQ(restoreStateText(states[(block / 2000) % 2]), LV2_STATE_SUCCESS);
        }
        const auto n = static_cast<uint32_t>(1 + random() % kMaxBlock);
        // Automation goes in when block % 20 is 0, and the three dumps go in blocks 25, 75, 125
        // and onward. The largest MIDI sequence seen is kept for the check at the end.
        largestSequence = std::max(largestSequence, writeInputs(random, n, block % 20 == 0,
                                                                block % 2000 == 1999 ? sectionsOn : decltype(sectionsOn) {},
                                                                block % 50 == 25 ? kDumps : 0));
        {
            // The counter spans only the run call, so writing inputs and reading outputs are not
            // counted.
            SystemCallCounter counter;
            lilv_instance_run(instance, n);
            total += counter.counts();
        }
        for (const auto& b : ports)
            if (b.kind == Port::Kind::audio)
            {
                // Only the n frames written this block are read from each audio port.
                output.take(reinterpret_cast<const float*>(b.storage.data()), n);
            }
    }
    lilv_instance_deactivate(instance);

    // A zero size would mean the MIDI port declared no minimum, which makes the bound check
    // meaningless, so the test stops there.
    ASSERT_GT(midiPortSize, 0u) << "the MIDI port announces no rsz:minimumSize";
    EXPECT_LE(largestSequence, midiPortSize) << "a block carried more than the MIDI port asks for";
    expectAQuietAudioThread(total, output);
}
} // namespace
