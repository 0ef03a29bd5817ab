// A small headless LV2 host. It finds the instrument through LV2_PATH the way any LV2 host
// does, refuses to start unless it can offer every feature the plug-in requires, sets
// parameters with patch:Set messages, plays a chord through the MIDI atom port in blocks of
// varying length and checks the sound: finite, never past full scale, not silent. It then
// saves the instance's state, restores it into a second instance, checks that the second
// instance saves the same state and plays the same chord (without the messages) audibly. It
// checks the named preset and every parameter's scale points, and races state restores on its
// own thread against the plug-in's message thread. A fresh instance and a restored one must
// report every parameter's value on their output port (patch:Set), as hosts that show the
// parameters (Ardour) learn them from there, and so must an instance asked with patch:Get.
// Damaged state texts are refused and leave the instance as it was.
//
// With --editors (an X display is needed: run it under xvfb-run) it checks the plug-in's UI
// instead: instances show it in windows of the host's own and are removed one by one; the UI
// that stays must still answer clicks made through the X server and keep its open menu (see
// checkEditorsOutliveOtherInstances).
// The plug-ins run in a home folder of the host's own (HostHome.h), never the user's.
//
// usage: sv_lv2_host PLUGIN_URI [--set PARAMETER_URI=VALUE]... [--seconds S]
//        sv_lv2_host PLUGIN_URI --editors
// Exit code 0 when every check passes; each failure is printed with its reason.
//
// With --bench it compares the speed of two instruments instead (scripts/bench.sh): see
// benchMain.

#include "HostHome.h"
#include "UridTable.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/presets/presets.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "XScreen.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int32_t maxBlockLength = 512;
constexpr int32_t nominalBlockLength = 256;
/** Block lengths the host cycles through: a bounded-block-length plug-in must take any. */
constexpr std::array<uint32_t, 5> blockLengths { 256, 100, 512, 37, 1 };
constexpr size_t atomCapacityBytes = 65536;
/** Below this RMS (about -60 dBFS) the chord counts as silence. */
constexpr double silenceRms = 1.0e-3;

int failures = 0;

void fail(const std::string& what)
{
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
}

using sv::test::UridTable;

struct NoteEvent
{
    int64_t frame;
    std::array<uint8_t, 3> bytes;
};

struct ParameterSetting
{
    std::string uri;
    float value = 0.0f;
};

/** One buffer per port, 8-byte aligned so atoms fit. */
struct PortBuffer
{
    enum class Kind { audioOut, audioIn, controlIn, controlOut, midiIn, atomIn, atomOut };
    Kind kind = Kind::controlIn;
    std::string symbol;
    std::vector<uint64_t> storage;
    float control = 0.0f;
};

struct Render
{
    std::vector<std::vector<float>> channels;
    bool ran = false;
};

/** Nanoseconds on the monotonic clock, which the C library reads in the vDSO without a system
    call (about 27 ns on a virtual machine that takes 1.4 µs for the system call behind the
    thread's CPU clock). */
int64_t monotonicNanoseconds()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

/** CPU nanoseconds this thread has run (a system call: never per block). */
int64_t threadNanoseconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

/** What a span timed by two monotonicNanoseconds calls around nothing measures: the second
    half of the first call and the first half of the second, which a span around a plug-in's
    run holds too. The median of 101 rounds of 256 empty spans each. */
double emptySpanNanoseconds()
{
    std::vector<double> rounds;
    for (int r = 0; r < 101; ++r)
    {
        int64_t total = 0;
        for (int i = 0; i < 256; ++i)
        {
            const int64_t start = monotonicNanoseconds();
            total += monotonicNanoseconds() - start;
        }
        rounds.push_back(double(total) / 256.0);
    }
    std::nth_element(rounds.begin(), rounds.begin() + 50, rounds.end());
    return rounds[50];
}

/** What one timed stretch of blocks measured. */
struct Timing
{
    /** Seconds inside the plug-in's run calls, the clock's own share taken off. */
    double runSeconds = 0.0;
    /** Seconds of the stretch in which this thread did not run: another program had the
        core, the thread waited, or the machine's interrupts took it. */
    double offCoreSeconds = 0.0;
    /** The largest magnitude of any output sample in the stretch. */
    float peak = 0.0f;
};

class Host
{
public:
    Host(LilvWorld* worldIn, const LilvPlugin* pluginIn) : world(worldIn), plugin(pluginIn)
    {
        mapFeatureData = { this, [](LV2_URID_Map_Handle h, const char* uri) {
                              return static_cast<Host*>(h)->urids.map(uri);
                          } };
        unmapFeatureData = { this, [](LV2_URID_Unmap_Handle h, LV2_URID urid) {
                                return static_cast<Host*>(h)->urids.unmap(urid);
                            } };

        const LV2_URID intType = urids.map(LV2_ATOM__Int);
        const LV2_URID floatType = urids.map(LV2_ATOM__Float);
        options = {
            LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t),
                                 intType, &minBlock },
            LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                                 intType, &maxBlock },
            LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__nominalBlockLength),
                                 sizeof(int32_t), intType, &nominalBlock },
            LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__sequenceSize), sizeof(int32_t),
                                 intType, &sequenceSize },
            LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_PARAMETERS__sampleRate), sizeof(float),
                                 floatType, &rate },
            LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
        };

        mapFeature = { LV2_URID__map, &mapFeatureData };
        unmapFeature = { LV2_URID__unmap, &unmapFeatureData };
        optionsFeature = { LV2_OPTIONS__options, options.data() };
        boundedFeature = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        scheduleData = { this, [](LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
                            auto* self = static_cast<Host*>(h);
                            const auto* bytes = static_cast<const uint8_t*>(data);
                            self->workQueue.emplace_back(bytes, bytes + size);
                            return LV2_WORKER_SUCCESS;
                        } };
        scheduleFeature = { LV2_WORKER__schedule, &scheduleData };
        features = { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, &scheduleFeature, nullptr };
    }

    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    /** Every feature the plug-in requires must be one this host offers. */
    bool offersRequiredFeatures()
    {
        bool ok = true;
        LilvNodes* required = lilv_plugin_get_required_features(plugin);
        LILV_FOREACH(nodes, i, required)
        {
            const char* uri = lilv_node_as_uri(lilv_nodes_get(required, i));
            const bool offered = std::any_of(features.begin(), features.end() - 1, [&](const LV2_Feature* f) {
                return std::strcmp(f->URI, uri) == 0;
            });
            std::printf("required feature %s: %s\n", uri, offered ? "offered" : "NOT offered");
            if (! offered)
            {
                fail(std::string("the plug-in requires a feature this host lacks: ") + uri);
                ok = false;
            }
        }
        lilv_nodes_free(required);
        return ok;
    }

    /** Each setting must name a parameter the plug-in declares writable, within its range. */
    bool checkSettings(const std::vector<ParameterSetting>& settings)
    {
        bool ok = true;
        LilvNode* writable = lilv_new_uri(world, LV2_PATCH__writable);
        LilvNode* minimum = lilv_new_uri(world, LV2_CORE__minimum);
        LilvNode* maximum = lilv_new_uri(world, LV2_CORE__maximum);
        LilvNodes* declared = lilv_world_find_nodes(world, lilv_plugin_get_uri(plugin), writable, nullptr);
        for (const auto& s : settings)
        {
            LilvNode* parameter = lilv_new_uri(world, s.uri.c_str());
            if (! lilv_nodes_contains(declared, parameter))
            {
                fail("the plug-in declares no writable parameter " + s.uri);
                ok = false;
            }
            else
            {
                LilvNode* lo = lilv_world_get(world, parameter, minimum, nullptr);
                LilvNode* hi = lilv_world_get(world, parameter, maximum, nullptr);
                if (lo != nullptr && hi != nullptr
                    && (s.value < lilv_node_as_float(lo) || s.value > lilv_node_as_float(hi)))
                {
                    fail("value out of the declared range for " + s.uri);
                    ok = false;
                }
                lilv_node_free(lo);
                lilv_node_free(hi);
            }
            lilv_node_free(parameter);
        }
        lilv_nodes_free(declared);
        lilv_node_free(writable);
        lilv_node_free(minimum);
        lilv_node_free(maximum);
        return ok;
    }

    /** Makes the instance and a buffer for each of its ports; false with a failure if it can't. */
    bool instantiate()
    {
        instance = lilv_plugin_instantiate(plugin, sampleRate, features.data());
        if (instance == nullptr)
        {
            fail("lilv_plugin_instantiate returned no instance");
            return false;
        }

        LilvNode* audioClass = lilv_new_uri(world, LV2_CORE__AudioPort);
        LilvNode* controlClass = lilv_new_uri(world, LV2_CORE__ControlPort);
        LilvNode* atomClass = lilv_new_uri(world, LV2_ATOM__AtomPort);
        LilvNode* inputClass = lilv_new_uri(world, LV2_CORE__InputPort);
        LilvNode* optional = lilv_new_uri(world, LV2_CORE__connectionOptional);
        LilvNode* midiEvent = lilv_new_uri(world, LV2_MIDI__MidiEvent);
        LilvNode* minimumSize = lilv_new_uri(world, LV2_RESIZE_PORT__minimumSize);

        const uint32_t count = lilv_plugin_get_num_ports(plugin);
        std::vector<float> defaults(count, 0.0f);
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
        ports.resize(count);
        bool ok = true;
        for (uint32_t p = 0; p < count; ++p)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
            auto& buffer = ports[p];
            buffer.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
            const bool input = lilv_port_is_a(plugin, port, inputClass);
            if (lilv_port_is_a(plugin, port, audioClass))
            {
                buffer.kind = input ? PortBuffer::Kind::audioIn : PortBuffer::Kind::audioOut;
                buffer.storage.assign(maxBlockLength / 2, 0);
            }
            else if (lilv_port_is_a(plugin, port, controlClass))
            {
                buffer.kind = input ? PortBuffer::Kind::controlIn : PortBuffer::Kind::controlOut;
                buffer.control = std::isnan(defaults[p]) ? 0.0f : defaults[p];
            }
            else if (lilv_port_is_a(plugin, port, atomClass))
            {
                size_t bytes = atomCapacityBytes;
                if (LilvNodes* sizes = lilv_port_get_value(plugin, port, minimumSize))
                {
                    const int wanted = lilv_node_as_int(lilv_nodes_get_first(sizes));
                    bytes = std::max(bytes, static_cast<size_t>(std::max(wanted, 0)));
                    lilv_nodes_free(sizes);
                }
                buffer.storage.assign(bytes / sizeof(uint64_t), 0);
                if (input)
                    buffer.kind = lilv_port_supports_event(plugin, port, midiEvent) ? PortBuffer::Kind::midiIn
                                                                                    : PortBuffer::Kind::atomIn;
                else
                    buffer.kind = PortBuffer::Kind::atomOut;
            }
            else if (! lilv_port_has_property(plugin, port, optional))
            {
                fail("port " + buffer.symbol + " is of a kind this host cannot connect");
                ok = false;
                continue;
            }
            else
            {
                lilv_instance_connect_port(instance, p, nullptr);
                continue;
            }

            const bool isControl = buffer.kind == PortBuffer::Kind::controlIn
                                   || buffer.kind == PortBuffer::Kind::controlOut;
            lilv_instance_connect_port(instance, p, isControl ? static_cast<void*>(&buffer.control)
                                                              : static_cast<void*>(buffer.storage.data()));
        }

        lilv_node_free(audioClass);
        lilv_node_free(controlClass);
        lilv_node_free(atomClass);
        lilv_node_free(inputClass);
        lilv_node_free(optional);
        lilv_node_free(midiEvent);
        lilv_node_free(minimumSize);

        const auto midiPorts = std::count_if(ports.begin(), ports.end(),
                                             [](const PortBuffer& b) { return b.kind == PortBuffer::Kind::midiIn; });
        if (midiPorts != 1)
        {
            fail("expected one MIDI input port, found " + std::to_string(midiPorts));
            ok = false;
        }
        return ok;
    }

    /** Plays `notes` (and sends `settings` at frame 0) for `frames` frames, cycling block lengths. */
    Render render(const std::vector<NoteEvent>& notes, const std::vector<ParameterSetting>& settings, int64_t frames)
    {
        Render result;
        const auto outputs = std::count_if(ports.begin(), ports.end(),
                                           [](const PortBuffer& b) { return b.kind == PortBuffer::Kind::audioOut; });
        if (outputs == 0)
        {
            fail("the plug-in has no audio output");
            return result;
        }
        result.channels.assign(static_cast<size_t>(outputs), std::vector<float>(static_cast<size_t>(frames), 0.0f));

        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, &mapFeatureData);

        lilv_instance_activate(instance);
        int64_t position = 0;
        size_t nextNote = 0;
        size_t blockIndex = 0;
        while (position < frames)
        {
            const auto n = static_cast<uint32_t>(
                std::min<int64_t>(blockLengths[blockIndex++ % blockLengths.size()], frames - position));

            writeInputs(forge, notes, nextNote, position == 0 ? settings : std::vector<ParameterSetting> {},
                        position == 0 && askForValues, position, n);

            lilv_instance_run(instance, n);
            runWorker();
            readReports();

            size_t channel = 0;
            for (const auto& b : ports)
            {
                if (b.kind != PortBuffer::Kind::audioOut)
                    continue;
                const auto* samples = reinterpret_cast<const float*>(b.storage.data());
                std::copy(samples, samples + n, result.channels[channel++].begin() + position);
            }
            position += n;
        }
        lilv_instance_deactivate(instance);
        result.ran = true;
        return result;
    }

    /** Connects the audio output `output` (0 the first output) to `data` in place of its own
        buffer, which then keeps what it held; nullptr leaves the port without a buffer. */
    void reconnectAudioOutput(size_t output, float* data)
    {
        for (uint32_t p = 0; p < ports.size(); ++p)
            if (ports[p].kind == PortBuffer::Kind::audioOut && output-- == 0)
            {
                lilv_instance_connect_port(instance, p, data);
                return;
            }
    }

    /** The first sample of the audio output `output`'s own buffer. */
    float* audioOutput(size_t output)
    {
        for (auto& b : ports)
            if (b.kind == PortBuffer::Kind::audioOut && output-- == 0)
                return reinterpret_cast<float*>(b.storage.data());
        return nullptr;
    }

    /** The block length the host announces as nominal; set it before instantiate. */
    void setNominalBlock(int32_t frames) { nominalBlock = frames; }

    /** Activates the instance for timedRun (render activates and deactivates by itself). */
    void activate() { lilv_instance_activate(instance); }
    void deactivate() { lilv_instance_deactivate(instance); }

    /** Plays `notes` for `frames` frames in blocks of `block` on an activated instance and
        returns the time this thread spent inside the plug-in's run calls (the host's own work
        between them, writing the inputs and the worker's jobs, is not counted). Each run is
        timed on the monotonic clock, with the cost of an empty span (setEmptySpan) taken off:
        the thread's CPU clock is a system call that costs more than a small block's run. That
        clock is read only at the ends of the stretch, to tell how long the thread was off its
        core meanwhile, which the monotonic clock would count. */
    Timing timedRun(const std::vector<NoteEvent>& notes, int64_t frames, uint32_t block)
    {
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, &mapFeatureData);
        int64_t inRun = 0;
        int64_t runs = 0;
        size_t nextNote = 0;
        float peak = 0.0f;
        tailSquares = 0.0;
        tailCount = 0;
        const int64_t wallStart = monotonicNanoseconds();
        const int64_t cpuStart = threadNanoseconds();
        for (int64_t position = 0; position < frames;)
        {
            const auto n = static_cast<uint32_t>(std::min<int64_t>(block, frames - position));
            writeInputs(forge, notes, nextNote, {}, false, position, n);
            const int64_t start = monotonicNanoseconds();
            lilv_instance_run(instance, n);
            inRun += monotonicNanoseconds() - start;
            ++runs;
            runWorker();
            peak = std::max(peak, lastBlockPeak(n));
            if (position >= frames - tailFrames)
            {
                const double rms = lastBlockRms(n);
                tailSquares += rms * rms * n;
                tailCount += n;
            }
            position += n;
        }
        const int64_t cpu = threadNanoseconds() - cpuStart;
        const int64_t wall = monotonicNanoseconds() - wallStart;
        Timing timing;
        timing.runSeconds = std::max(0.0, 1.0e-9 * (double(inRun) - emptySpan * double(runs)));
        timing.offCoreSeconds = std::max(0.0, 1.0e-9 * double(wall - cpu));
        timing.peak = peak;
        return timing;
    }

    /** The nanoseconds an empty timed span measures (emptySpanNanoseconds), which timedRun takes
        off each run's. */
    void setEmptySpan(double nanoseconds) { emptySpan = nanoseconds; }

    /** Plays `notes` for `frames` frames in blocks of `block` on an activated instance, keeping
        what the plug-in reports on its output port (as render does, without activating). */
    void runReporting(const std::vector<NoteEvent>& notes, int64_t frames, uint32_t block)
    {
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, &mapFeatureData);
        size_t nextNote = 0;
        for (int64_t position = 0; position < frames;)
        {
            const auto n = static_cast<uint32_t>(std::min<int64_t>(block, frames - position));
            writeInputs(forge, notes, nextNote, {}, false, position, n);
            lilv_instance_run(instance, n);
            runWorker();
            readReports();
            position += n;
        }
    }

    /** RMS of every audio output over the last tenth of a second of the last timedRun. */
    double tailRms() const { return tailCount > 0 ? std::sqrt(tailSquares / double(tailCount)) : 0.0; }

    /** Sets a control input port by its symbol; false when there is none. */
    bool setControl(const std::string& symbol, float value)
    {
        for (auto& b : ports)
            if (b.kind == PortBuffer::Kind::controlIn && b.symbol == symbol)
            {
                b.control = value;
                return true;
            }
        return false;
    }

    /** The largest magnitude in every audio output's last block (a NaN counts as infinite). */
    float lastBlockPeak(uint32_t n) const
    {
        float peak = 0.0f;
        for (const auto& b : ports)
            if (b.kind == PortBuffer::Kind::audioOut)
            {
                const auto* samples = reinterpret_cast<const float*>(b.storage.data());
                for (uint32_t i = 0; i < n; ++i)
                    peak = std::isnan(samples[i]) ? INFINITY : std::max(peak, std::abs(samples[i]));
            }
        return peak;
    }

    /** RMS of every audio output's last block. */
    double lastBlockRms(uint32_t n) const
    {
        double squares = 0.0;
        int count = 0;
        for (const auto& b : ports)
            if (b.kind == PortBuffer::Kind::audioOut)
            {
                const auto* samples = reinterpret_cast<const float*>(b.storage.data());
                for (uint32_t i = 0; i < n; ++i)
                    squares += double(samples[i]) * samples[i];
                count += int(n);
            }
        return count > 0 ? std::sqrt(squares / count) : 0.0;
    }

    LilvState* saveState()
    {
        return lilv_state_new_from_instance(
            plugin, instance, &mapFeatureData, nullptr, nullptr, nullptr, nullptr,
            [](const char* symbol, void* user, uint32_t* size, uint32_t* type) -> const void* {
                auto* self = static_cast<Host*>(user);
                for (const auto& b : self->ports)
                    if (b.kind == PortBuffer::Kind::controlIn && b.symbol == symbol)
                    {
                        *size = sizeof(float);
                        *type = self->urids.map(LV2_ATOM__Float);
                        return &b.control;
                    }
                *size = 0;
                *type = 0;
                return nullptr;
            },
            this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());
    }

    void restoreState(const LilvState* state)
    {
        lilv_state_restore(
            state, instance,
            [](const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
                auto* self = static_cast<Host*>(user);
                if (type != self->urids.map(LV2_ATOM__Float) || size != sizeof(float))
                    return;
                for (auto& b : self->ports)
                    if (b.kind == PortBuffer::Kind::controlIn && b.symbol == symbol)
                        std::memcpy(&b.control, value, sizeof(float));
            },
            this, 0, features.data());
    }

    /** The plug-in's own state text (JUCE keeps its state as one base64 string property),
        saved through its state interface; empty when it saves none. */
    std::string saveStateText()
    {
        const auto* state = static_cast<const LV2_State_Interface*>(
            lilv_instance_get_extension_data(instance, LV2_STATE__interface));
        if (state == nullptr || state->save == nullptr)
            return {};
        std::string text;
        state->save(
            lilv_instance_get_handle(instance),
            [](LV2_State_Handle handle, uint32_t, const void* value, size_t size, uint32_t, uint32_t) {
                auto* out = static_cast<std::string*>(handle);
                const auto* bytes = static_cast<const char*>(value);
                out->assign(bytes, size > 0 && bytes[size - 1] == 0 ? size - 1 : size);
                return LV2_STATE_SUCCESS;
            },
            &text, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());
        return text;
    }

    /** Gives the plug-in `text` as its one state property through its state interface. */
    bool restoreStateText(const std::string& text)
    {
        const auto* state = static_cast<const LV2_State_Interface*>(
            lilv_instance_get_extension_data(instance, LV2_STATE__interface));
        if (state == nullptr || state->restore == nullptr)
            return false;
        struct Property
        {
            const std::string* text;
            uint32_t stringType;
        } property { &text, urids.map(LV2_ATOM__String) };
        return state->restore(
                   lilv_instance_get_handle(instance),
                   [](LV2_State_Handle handle, uint32_t, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
                       const auto* p = static_cast<const Property*>(handle);
                       *size = p->text->size() + 1;
                       *type = p->stringType;
                       *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
                       return p->text->c_str();
                   },
                   &property, 0, features.data())
               == LV2_STATE_SUCCESS;
    }

    ~Host()
    {
        if (instance != nullptr)
            lilv_instance_free(instance);
    }

    LV2_URID_Map mapFeatureData {};

    /** The plug-in's own handle, which a UI with instance access is given. */
    LV2_Handle handle() const { return lilv_instance_get_handle(instance); }

    /** The values the plug-in reported on its output port (patch:Set), by parameter URI, since
        the instance was made or the record last cleared. */
    std::map<std::string, float> reported;

    /** When set, `render` starts by asking for every value (patch:Get). */
    bool askForValues = false;

private:
    /// The last tenth of a second of timedRun, for tailRms.
    static constexpr int64_t tailFrames = 4800;
    double tailSquares = 0.0;
    int64_t tailCount = 0;
    double emptySpan = 0.0;

    /** Fills the input sequences for one block of `n` frames from `position`: a patch:Get for
        every value when `askValues`, `settings` as patch:Set messages at its start, then the
        notes that fall in it. */
    void writeInputs(LV2_Atom_Forge& forge, const std::vector<NoteEvent>& notes, size_t& nextNote,
                     const std::vector<ParameterSetting>& settings, bool askValues, int64_t position, uint32_t n)
    {
        const LV2_URID midiType = urids.map(LV2_MIDI__MidiEvent);
        const LV2_URID patchSet = urids.map(LV2_PATCH__Set);
        const LV2_URID patchProperty = urids.map(LV2_PATCH__property);
        const LV2_URID patchValue = urids.map(LV2_PATCH__value);
        const LV2_URID chunkType = urids.map(LV2_ATOM__Chunk);
        for (auto& b : ports)
        {
            const auto capacity = static_cast<uint32_t>(b.storage.size() * sizeof(uint64_t));
            if (b.kind == PortBuffer::Kind::atomOut)
            {
                // An output sequence arrives as an empty chunk whose size is the room left.
                auto* atom = reinterpret_cast<LV2_Atom*>(b.storage.data());
                atom->size = capacity - static_cast<uint32_t>(sizeof(LV2_Atom));
                atom->type = chunkType;
            }
            else if (b.kind == PortBuffer::Kind::midiIn || b.kind == PortBuffer::Kind::atomIn)
            {
                lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(b.storage.data()), capacity);
                LV2_Atom_Forge_Frame sequence;
                lv2_atom_forge_sequence_head(&forge, &sequence, 0);
                if (b.kind == PortBuffer::Kind::midiIn)
                {
                    if (askValues)
                    {
                        // patch:Get without a property: every value, please.
                        lv2_atom_forge_frame_time(&forge, 0);
                        LV2_Atom_Forge_Frame object;
                        lv2_atom_forge_object(&forge, &object, 0, urids.map(LV2_PATCH__Get));
                        lv2_atom_forge_pop(&forge, &object);
                    }
                    for (const auto& s : settings)
                    {
                        lv2_atom_forge_frame_time(&forge, 0);
                        LV2_Atom_Forge_Frame object;
                        lv2_atom_forge_object(&forge, &object, 0, patchSet);
                        lv2_atom_forge_key(&forge, patchProperty);
                        lv2_atom_forge_urid(&forge, urids.map(s.uri.c_str()));
                        lv2_atom_forge_key(&forge, patchValue);
                        lv2_atom_forge_float(&forge, s.value);
                        lv2_atom_forge_pop(&forge, &object);
                    }
                    for (; nextNote < notes.size() && notes[nextNote].frame < position + n; ++nextNote)
                    {
                        lv2_atom_forge_frame_time(&forge, notes[nextNote].frame - position);
                        lv2_atom_forge_atom(&forge, 3, midiType);
                        lv2_atom_forge_write(&forge, notes[nextNote].bytes.data(), 3);
                    }
                }
                lv2_atom_forge_pop(&forge, &sequence);
            }
        }
    }

    /** Records every patch:Set the plug-in wrote to its output atom port in the last run. */
    void readReports()
    {
        const LV2_URID objectType = urids.map(LV2_ATOM__Object);
        const LV2_URID floatType = urids.map(LV2_ATOM__Float);
        const LV2_URID sequenceType = urids.map(LV2_ATOM__Sequence);
        const LV2_URID patchSet = urids.map(LV2_PATCH__Set);
        const LV2_URID patchProperty = urids.map(LV2_PATCH__property);
        const LV2_URID patchValue = urids.map(LV2_PATCH__value);
        for (const auto& b : ports)
        {
            if (b.kind != PortBuffer::Kind::atomOut)
                continue;
            const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(b.storage.data());
            const auto capacity = b.storage.size() * sizeof(uint64_t);
            if (sequence->atom.type != sequenceType || sequence->atom.size + sizeof(LV2_Atom) > capacity)
                continue;
            LV2_ATOM_SEQUENCE_FOREACH(sequence, event)
            {
                if (event->body.type != objectType)
                    continue;
                const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
                if (object->body.otype != patchSet)
                    continue;
                const LV2_Atom* property = nullptr;
                const LV2_Atom* value = nullptr;
                lv2_atom_object_get(object, patchProperty, &property, patchValue, &value, 0);
                if (property == nullptr || value == nullptr || value->type != floatType)
                    continue;
                if (const char* uri = urids.unmap(reinterpret_cast<const LV2_Atom_URID*>(property)->body))
                    reported[uri] = reinterpret_cast<const LV2_Atom_Float*>(value)->body;
            }
        }
    }

    /** Runs the jobs the plug-in scheduled during the last block, then hands their responses
        back, as a host's worker thread would between blocks. */
    void runWorker()
    {
        if (workQueue.empty())
            return;
        const auto* worker = static_cast<const LV2_Worker_Interface*>(
            lilv_instance_get_extension_data(instance, LV2_WORKER__interface));
        if (worker == nullptr)
        {
            workQueue.clear();
            return;
        }
        std::vector<std::vector<uint8_t>> responses;
        for (const auto& job : workQueue)
            worker->work(
                lilv_instance_get_handle(instance),
                [](LV2_Worker_Respond_Handle h, uint32_t size, const void* data) {
                    const auto* bytes = static_cast<const uint8_t*>(data);
                    static_cast<std::vector<std::vector<uint8_t>>*>(h)->emplace_back(bytes, bytes + size);
                    return LV2_WORKER_SUCCESS;
                },
                &responses, static_cast<uint32_t>(job.size()), job.data());
        workQueue.clear();
        for (const auto& response : responses)
            if (worker->work_response != nullptr)
                worker->work_response(lilv_instance_get_handle(instance), static_cast<uint32_t>(response.size()),
                                      response.data());
        if (worker->end_run != nullptr)
            worker->end_run(lilv_instance_get_handle(instance));
    }

    LilvWorld* world;
    const LilvPlugin* plugin;
    UridTable urids;
    LV2_URID_Unmap unmapFeatureData {};
    int32_t minBlock = 1;
    int32_t maxBlock = maxBlockLength;
    int32_t nominalBlock = nominalBlockLength;
    int32_t sequenceSize = static_cast<int32_t>(atomCapacityBytes);
    float rate = static_cast<float>(sampleRate);
    std::vector<LV2_Options_Option> options;
    LV2_Worker_Schedule scheduleData {};
    std::vector<std::vector<uint8_t>> workQueue;
    LV2_Feature mapFeature {}, unmapFeature {}, optionsFeature {}, boundedFeature {}, scheduleFeature {};
    std::vector<const LV2_Feature*> features;
    LilvInstance* instance = nullptr;
    std::vector<PortBuffer> ports;
};

/** The digits of JUCE's own base64 (MemoryBlock::toBase64Encoding, the form of its LV2
    state): the decimal byte count, a '.', then one digit per 6 bits, least significant first. */
const char* const juceDigits = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

std::string fromJuceBase64(const std::string& text)
{
    const auto dot = text.find('.');
    if (dot == std::string::npos)
        return {};
    const auto size = static_cast<size_t>(std::strtoul(text.c_str(), nullptr, 10));
    if (size > text.size())
        return {};
    std::string out(size, '\0');
    size_t bit = 0;
    for (size_t i = dot + 1; i < text.size(); ++i)
    {
        const char* at = std::strchr(juceDigits, text[i]);
        if (text[i] == 0 || at == nullptr)
            continue;
        const auto value = static_cast<unsigned>(at - juceDigits);
        for (unsigned k = 0; k < 6; ++k, ++bit)
            if (bit / 8 < size && ((value >> k) & 1u) != 0)
                out[bit / 8] = static_cast<char>(static_cast<unsigned char>(out[bit / 8]) | (1u << (bit % 8)));
    }
    return out;
}

std::string toJuceBase64(const std::string& bytes)
{
    std::string out = std::to_string(bytes.size()) + ".";
    const size_t bits = bytes.size() * 8;
    for (size_t start = 0; start < bits; start += 6)
    {
        unsigned value = 0;
        for (unsigned k = 0; k < 6 && start + k < bits; ++k)
            value |= ((static_cast<unsigned char>(bytes[(start + k) / 8]) >> ((start + k) % 8)) & 1u) << k;
        out.push_back(juceDigits[value]);
    }
    return out;
}

/** The XML text inside the plug-in's state block ("VC2!", length, text, 0). */
std::string stateXml(const std::string& stateText)
{
    const auto block = fromJuceBase64(stateText);
    if (block.size() < 9 || block.compare(0, 4, "VC2!") != 0)
        return {};
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i)
        length = (length << 8) | uint8_t(block[size_t(4 + i)]);
    return block.substr(8, std::min<size_t>(length, block.size() - 8));
}

/** `xml` framed as the plug-in frames its state, in base64. */
std::string stateTextOf(const std::string& xml)
{
    std::string block = "VC2!";
    const auto length = uint32_t(xml.size() + 1);
    for (int i = 0; i < 4; ++i)
        block.push_back(char((length >> (8 * i)) & 0xFF));
    block += xml;
    block.push_back('\0');
    return toJuceBase64(block);
}

/** The saved value of the parameter `id` in a state's XML; NaN when it is not there. */
double savedParameter(const std::string& xml, const std::string& id)
{
    const std::string key = "<PARAM id=\"" + id + "\" value=\"";
    const auto at = xml.find(key);
    return at == std::string::npos ? std::nan("") : std::strtod(xml.c_str() + at + key.size(), nullptr);
}

/** The XML with attribute `name` of the root set to `value` (a plain path, nothing to escape). */
std::string withAttribute(std::string xml, const std::string& name, const std::string& value)
{
    const std::string key = " " + name + "=\"";
    const auto at = xml.find(key);
    if (at == std::string::npos)
        return xml;
    const auto start = at + key.size();
    xml.replace(start, xml.find('"', start) - start, value);
    return xml;
}

/** The XML with the parameter `id` given the value text `value`. */
std::string withParameter(std::string xml, const std::string& id, const std::string& value)
{
    const std::string key = "<PARAM id=\"" + id + "\" value=\"";
    const auto at = xml.find(key);
    if (at == std::string::npos)
        return xml;
    const auto start = at + key.size();
    xml.replace(start, xml.find('"', start) - start, value);
    return xml;
}

/** The presets a host lists for the plug-in: its one program, named. */
void checkPresets(LilvWorld* world, const LilvPlugin* plugin)
{
    LilvNode* presetClass = lilv_new_uri(world, LV2_PRESETS__Preset);
    LilvNode* label = lilv_new_uri(world, LILV_NS_RDFS "label");
    LilvNodes* presets = lilv_plugin_get_related(plugin, presetClass);
    int count = 0;
    LILV_FOREACH(nodes, i, presets)
    {
        const LilvNode* preset = lilv_nodes_get(presets, i);
        lilv_world_load_resource(world, preset);
        LilvNode* name = lilv_world_get(world, preset, label, nullptr);
        const std::string text = name != nullptr ? lilv_node_as_string(name) : "";
        std::printf("preset: \"%s\"\n", text.c_str());
        if (text != "Predeterminado")
            fail("a preset is named \"" + text + "\", not Predeterminado");
        lilv_node_free(name);
        ++count;
    }
    if (count != 1)
        fail("expected one preset, found " + std::to_string(count));
    lilv_nodes_free(presets);
    lilv_node_free(label);
    lilv_node_free(presetClass);
}

/** Every writable parameter with scale points, as a host's menu offers them: choosing a point
    (a patch:Set with its value) must give the parameter that value, read back from the
    plug-in's saved state. */
void checkScalePoints(LilvWorld* world, const LilvPlugin* plugin, Host& host, const std::string& pluginUri)
{
    LilvNode* writable = lilv_new_uri(world, LV2_PATCH__writable);
    LilvNode* scalePoint = lilv_new_uri(world, LV2_CORE__scalePoint);
    LilvNode* rdfValue = lilv_new_uri(world, LILV_NS_RDF "value");
    LilvNode* label = lilv_new_uri(world, LILV_NS_RDFS "label");
    LilvNodes* declared = lilv_world_find_nodes(world, lilv_plugin_get_uri(plugin), writable, nullptr);
    int parameters = 0, points = 0;
    LILV_FOREACH(nodes, i, declared)
    {
        const LilvNode* parameter = lilv_nodes_get(declared, i);
        LilvNodes* found = lilv_world_find_nodes(world, parameter, scalePoint, nullptr);
        if (found == nullptr || lilv_nodes_size(found) == 0)
        {
            lilv_nodes_free(found);
            continue;
        }
        const std::string uri = lilv_node_as_uri(parameter);
        const std::string id = uri.substr(pluginUri.size() + 1);
        ++parameters;
        LILV_FOREACH(nodes, j, found)
        {
            const LilvNode* point = lilv_nodes_get(found, j);
            LilvNode* value = lilv_world_get(world, point, rdfValue, nullptr);
            LilvNode* name = lilv_world_get(world, point, label, nullptr);
            const float chosen = value != nullptr ? lilv_node_as_float(value) : std::nanf("");
            const std::string pointName = name != nullptr ? lilv_node_as_string(name) : "?";
            host.render({}, { { uri, chosen } }, 1);
            const double saved = savedParameter(stateXml(host.saveStateText()), id);
            if (!(std::fabs(saved - chosen) < 1.0e-4))
                fail("choosing \"" + pointName + "\" of " + id + " sends " + std::to_string(chosen)
                     + " but the parameter becomes " + std::to_string(saved));
            ++points;
            lilv_node_free(value);
            lilv_node_free(name);
        }
        lilv_nodes_free(found);
    }
    std::printf("%d scale points of %d parameters chosen and read back\n", points, parameters);
    if (parameters == 0)
        fail("no parameter offers scale points");
    lilv_nodes_free(declared);
    lilv_node_free(writable);
    lilv_node_free(scalePoint);
    lilv_node_free(rdfValue);
    lilv_node_free(label);
}

/** Each writable parameter's URI and its lv2:default. */
std::map<std::string, float> declaredDefaults(LilvWorld* world, const LilvPlugin* plugin)
{
    std::map<std::string, float> defaults;
    LilvNode* writable = lilv_new_uri(world, LV2_PATCH__writable);
    LilvNode* defaultValue = lilv_new_uri(world, LV2_CORE__default);
    LilvNodes* declared = lilv_world_find_nodes(world, lilv_plugin_get_uri(plugin), writable, nullptr);
    LILV_FOREACH(nodes, i, declared)
    {
        const LilvNode* parameter = lilv_nodes_get(declared, i);
        LilvNode* value = lilv_world_get(world, parameter, defaultValue, nullptr);
        defaults[lilv_node_as_uri(parameter)] = value != nullptr ? lilv_node_as_float(value) : std::nanf("");
        lilv_node_free(value);
    }
    lilv_nodes_free(declared);
    lilv_node_free(writable);
    lilv_node_free(defaultValue);
    return defaults;
}

/** Every parameter of `expected` must have been reported, with its value. */
void checkReported(const Host& host, const std::map<std::string, float>& expected, const char* when)
{
    int missing = 0, wrong = 0;
    for (const auto& [uri, value] : expected)
    {
        const auto found = host.reported.find(uri);
        if (found == host.reported.end())
        {
            if (++missing <= 5)
                fail(std::string(when) + ": the plug-in does not report " + uri);
        }
        else if (!(std::fabs(found->second - value) < 1.0e-4))
        {
            if (++wrong <= 5)
                fail(std::string(when) + ": " + uri + " reported as " + std::to_string(found->second) + ", not "
                     + std::to_string(value));
        }
    }
    std::printf("%s: %zu of %zu parameters reported, %d missing, %d with another value\n", when,
                host.reported.size(), expected.size(), missing, wrong);
}

/** A host that shows the parameters learns their values from the output port: a fresh instance
    reports them all after its first run, and so does an instance after a restore, including
    the values the restore left at their defaults. */
void checkReportedValues(LilvWorld* world, const LilvPlugin* plugin, const std::string& pluginUri)
{
    const auto defaults = declaredDefaults(world, plugin);
    if (defaults.empty())
    {
        fail("the plug-in declares no writable parameters");
        return;
    }

    Host host(world, plugin);
    if (!host.instantiate())
        return;
    host.render({}, {}, 1);
    checkReported(host, defaults, "fresh instance");

    // A state in which two switches that start on are off; everything else as it was.
    auto expected = defaults;
    std::vector<ParameterSetting> changes;
    for (const char* id : { "stringRes", "dynamics" })
    {
        const auto uri = pluginUri + ":" + id;
        if (expected.count(uri) == 0)
            continue;
        expected[uri] = 0.0f;
        changes.push_back({ uri, 0.0f });
    }
    host.render({}, changes, 1);
    const auto state = host.saveStateText();

    Host restored(world, plugin);
    if (!restored.instantiate())
        return;
    restored.render({}, {}, 1);
    restored.reported.clear();
    if (!restored.restoreStateText(state))
    {
        fail("the state could not be restored for the report check");
        return;
    }
    restored.render({}, {}, 1);
    checkReported(restored, expected, "restored instance");

    // Later, a host that asks gets every value again (Ardour asks when it shows them).
    restored.render({}, {}, 64);
    restored.reported.clear();
    restored.askForValues = true;
    restored.render({}, {}, 1);
    restored.askForValues = false;
    checkReported(restored, expected, "asked with patch:Get");
}

/** What the plug-in changes by itself reaches the host after runs in which nothing changed:
    with the organ on, the modulation wheel past its middle turns the rotary fast, and the
    plug-in's message thread then sets its rotaryFast parameter, which a later run reports on
    the output port. Waits for that thread on the wall clock, at most 10 s. */
void checkOwnChangesReported(LilvWorld* world, const LilvPlugin* plugin, const std::string& pluginUri)
{
    Host host(world, plugin);
    if (!host.instantiate())
        return;
    const std::string fast = pluginUri + ":rotaryFast";
    host.render({}, { { pluginUri + ":organOn", 1.0f }, { fast, 0.0f } }, 1024);
    host.activate();
    host.runReporting({}, 48000, 256); // whatever activation announced is reported here
    host.reported.clear();
    host.runReporting({}, 48000, 256);
    if (!host.reported.empty())
        fail("the plug-in reports " + host.reported.begin()->first + " though nothing changed");
    host.runReporting({ { 0, { 0xB0, 1, 127 } } }, 256, 256);
    bool reported = false;
    for (int attempt = 0; attempt < 500 && !reported; ++attempt)
    {
        host.runReporting({}, 256, 256);
        const auto found = host.reported.find(fast);
        reported = found != host.reported.end() && found->second > 0.5f;
        if (!reported)
            usleep(20000);
    }
    host.deactivate();
    if (!reported)
        fail("the rotary the wheel turned fast is not reported as " + fast);
    else
        std::printf("the wheel's rotary speed is reported to the host\n");
}

/** Damaged copies of a saved state text (the byte count before the '.' changed to one its
    digits cannot hold, or the text cut), and well-formed texts whose block the plug-in refuses
    (XML nested 100,000 deep, a frame claiming 0xfffffff0 bytes of text, a root of another
    kind), are refused through the state interface, and the instance keeps what it had: it
    saves the same state afterwards. */
void checkDamagedStates(Host& host, const std::string& pluginUri)
{
    host.render({}, { { pluginUri + ":reverb", 0.25f } }, 1);
    const auto saved = host.saveStateText();
    const auto dot = saved.find('.');
    if (dot == std::string::npos || stateXml(saved).empty())
    {
        fail("the plug-in saved no state text to damage");
        return;
    }
    const auto digits = saved.substr(dot + 1);
    const auto size = std::strtoull(saved.c_str(), nullptr, 10);
    std::string nested = "<SonvarexOrvel>";
    for (int i = 0; i < 100000; ++i)
        nested += "<a>";
    for (int i = 0; i < 100000; ++i)
        nested += "</a>";
    nested += "</SonvarexOrvel>";
    auto hugeClaim = fromJuceBase64(saved);
    if (hugeClaim.size() > 8)
        hugeClaim.replace(4, 4, std::string("\xf0\xff\xff\xff", 4));
    const std::vector<std::pair<const char*, std::string>> damaged {
        { "a negative count", "-1." + digits },
        { "a count of 2^32 - 1", "4294967295." + digits },
        { "a count of 2^31", "2147483648." + digits },
        { "a count past 64 bits", "123456789012345678901234567890." + digits },
        { "one byte more than the digits hold", std::to_string(size + 1) + "." + digits },
        { "one byte less than the digits hold", std::to_string(size - 1) + "." + digits },
        { "the digits cut in half", std::to_string(size) + "." + digits.substr(0, digits.size() / 2) },
        { "a count with a sign", "+" + std::to_string(size) + "." + digits },
        { "no count", "." + digits },
        { "no dot", digits },
        { "nothing", "" },
        { "XML nested 100,000 deep", stateTextOf(nested) },
        { "a block claiming 0xfffffff0 bytes of text", toJuceBase64(hugeClaim) },
        { "a root of another kind", stateTextOf("<Other/>") },
    };
    int refused = 0;
    for (const auto& [what, text] : damaged)
    {
        if (host.restoreStateText(text))
            fail(std::string("a state text with ") + what + " was accepted");
        else
            ++refused;
        if (host.saveStateText() != saved)
            fail(std::string("a state text with ") + what + " changed the instance");
    }
    std::printf("damaged states: %d of %zu refused, the instance unchanged\n", refused, damaged.size());

    // The text itself still restores.
    if (! host.restoreStateText(saved) || host.saveStateText() != saved)
        fail("the undamaged state text no longer restores");
}

/** A host restores and saves the state on its own thread while JUCE's message thread runs the
    plug-in's timer, which hands finished loads to the engines. Every restore names files that
    exist (they do not read as sounds, so each load ends at once in its failure), so restores
    start loads while earlier ones end. The number of restores is fixed; what is checked does
    not depend on how the two threads interleave: the plug-in survives, and each save right
    after a restore carries the restored parameters. */
void raceRestores(Host& host)
{
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp")
                        + "/sv-lv2-host-XXXXXX";
    const char* folder = mkdtemp(pattern.data());
    if (folder == nullptr)
    {
        fail("no temporary folder for the restore race");
        return;
    }
    const std::string base = stateXml(host.saveStateText());
    if (base.empty())
    {
        fail("the plug-in saved no state to start the restore race from");
        return;
    }
    std::vector<std::string> files;
    for (const char* name : { "A.npno", "B.npno", "A.nsmp4", "B.nsmp4" })
    {
        files.push_back(std::string(folder) + "/" + name);
        if (FILE* f = std::fopen(files.back().c_str(), "wb"))
        {
            std::fputs("not a sound", f);
            std::fclose(f);
        }
    }

    constexpr int kRestores = 400;
    int wrongSaves = 0;
    for (int i = 0; i < kRestores && failures == 0; ++i)
    {
        const double reverb = (i % 10) / 10.0;
        auto xml = withAttribute(base, "piano", files[size_t(i % 2)]);
        xml = withAttribute(xml, "sample", files[size_t(2 + (i / 2) % 2)]);
        xml = withAttribute(xml, "synthSample", files[size_t(2 + (i + 1) % 2)]);
        xml = withParameter(xml, "reverb", std::to_string(reverb));
        if (! host.restoreStateText(stateTextOf(xml)))
        {
            fail("the plug-in refused a state");
            break;
        }
        if (std::fabs(savedParameter(stateXml(host.saveStateText()), "reverb") - reverb) > 1.0e-6)
            ++wrongSaves;
        if (i % 50 == 49)
            host.render({}, {}, 256); // and now and then a few blocks
    }
    std::printf("restore race: %d restores on the host's thread\n", kRestores);
    if (wrongSaves > 0)
        fail(std::to_string(wrongSaves) + " saves right after a restore lost its parameters");

    for (const auto& file : files)
        std::remove(file.c_str());
    rmdir(folder);
}

/** A C major chord: the notes start one after another inside blocks and end together. */
std::vector<NoteEvent> chord(int64_t releaseFrame)
{
    std::vector<NoteEvent> notes;
    const std::array<uint8_t, 3> keys { 60, 64, 67 };
    for (size_t i = 0; i < keys.size(); ++i)
        notes.push_back({ static_cast<int64_t>(13 + i * 2400), { 0x90, keys[i], 100 } });
    for (const auto key : keys)
        notes.push_back({ releaseFrame, { 0x80, key, 64 } });
    return notes;
}

/** Finite and within full scale everywhere; audible while the chord is held. */
void checkAudio(const Render& render, int64_t heldFrom, int64_t heldTo, const char* label)
{
    double peak = 0.0;
    double heldSquares = 0.0;
    int64_t heldCount = 0;
    for (const auto& channel : render.channels)
    {
        for (size_t i = 0; i < channel.size(); ++i)
        {
            const float x = channel[i];
            if (! std::isfinite(x))
            {
                fail(std::string(label) + ": non-finite sample at frame " + std::to_string(i));
                return;
            }
            peak = std::max(peak, static_cast<double>(std::abs(x)));
            if (static_cast<int64_t>(i) >= heldFrom && static_cast<int64_t>(i) < heldTo)
            {
                heldSquares += static_cast<double>(x) * x;
                ++heldCount;
            }
        }
    }
    const double heldRms = heldCount > 0 ? std::sqrt(heldSquares / static_cast<double>(heldCount)) : 0.0;
    std::printf("%s: peak %.4f, RMS while held %.5f\n", label, peak, heldRms);
    if (peak > 1.0)
        fail(std::string(label) + ": the output passes full scale");
    if (heldRms < silenceRms)
        fail(std::string(label) + ": the chord is silent");
}

/** A host may leave an output port without a buffer or give two outputs the same one: the
    outputs that have one get the same samples as from an instance whose outputs each have their
    own, which the plug-in may render into in place. A stereo instrument: with the right output on
    the left's buffer, that buffer ends each block with the right channel; with the left output
    unconnected, the right still gets its own. */
void checkOutputsWithoutBuffersOfTheirOwn(LilvWorld* world, const LilvPlugin* plugin,
                                          const std::vector<ParameterSetting>& settings, const std::vector<NoteEvent>& notes,
                                          int64_t frames)
{
    Host apart(world, plugin);
    if (! apart.instantiate())
        return;
    const auto reference = apart.render(notes, settings, frames);
    if (! reference.ran || reference.channels.size() != 2)
    {
        std::printf("outputs sharing a buffer: not a stereo instrument, not checked\n");
        return;
    }
    struct Wiring
    {
        const char* name;
        bool rightOnLeft; // else the left output has no buffer
    };
    for (const Wiring wiring : { Wiring { "the right output on the left's buffer", true },
                                 Wiring { "the left output without a buffer", false } })
    {
        Host host(world, plugin);
        if (! host.instantiate())
            return;
        if (wiring.rightOnLeft)
            host.reconnectAudioOutput(1, host.audioOutput(0));
        else
            host.reconnectAudioOutput(0, nullptr);
        const auto sound = host.render(notes, settings, frames);
        const auto& heard = sound.channels[wiring.rightOnLeft ? 0 : 1];
        if (! sound.ran || heard != reference.channels[1])
            fail(std::string(wiring.name) + ": the right channel differs from an instance whose outputs have buffers of their own");
    }
}

/** Reads "URI=VALUE" (the value after the last '=') into `into`; says what it wanted if not. */
bool takeSetting(const std::string& text, std::vector<ParameterSetting>& into)
{
    const auto eq = text.rfind('=');
    if (eq == std::string::npos)
    {
        std::fprintf(stderr, "a setting is URI=VALUE, got %s\n", text.c_str());
        return false;
    }
    into.push_back({ text.substr(0, eq), std::strtof(text.c_str() + eq + 1, nullptr) });
    return true;
}

/** One measured case of a speed comparison: the keys struck at the start of each measured
    second (none: the instrument at rest). */
struct BenchCase
{
    std::string name;
    std::vector<uint8_t> keys;
};

std::vector<BenchCase> benchCases(const std::string& scenario)
{
    if (scenario == "organ")
        return { { "chord10", { 48, 52, 55, 59, 60, 62, 64, 67, 71, 72 } } };
    if (scenario == "piano")
        return { { "notes1", { 60 } },
                 { "notes16", { 36, 39, 42, 45, 48, 51, 54, 57, 60, 63, 66, 69, 72, 75, 78, 81 } } };
    if (scenario == "synth")
        return { { "notes1", { 60 } }, { "notes8", { 48, 51, 55, 58, 60, 63, 67, 70 } } };
    if (scenario == "first-note")
        return { { "idle", {} }, { "notes1", { 60 } } };
    return {};
}

std::vector<NoteEvent> strike(const std::vector<uint8_t>& keys)
{
    std::vector<NoteEvent> notes;
    for (const auto key : keys)
        notes.push_back({ 0, { 0x90, key, 100 } });
    return notes;
}

std::vector<NoteEvent> release(const std::vector<uint8_t>& keys)
{
    std::vector<NoteEvent> notes;
    for (const auto key : keys)
        notes.push_back({ 0, { 0x80, key, 64 } });
    notes.push_back({ 0, { 0xB0, 123, 0 } });
    return notes;
}

/** Loads a sound into our instrument through its saved state (`attributes`: the state's
    attribute names and values, e.g. the piano's file) and waits (on the wall clock, at most
    30 s) until a struck key sounds: the load runs on the plug-in's own threads. */
bool loadBenchSound(Host& host, const std::vector<std::pair<std::string, std::string>>& attributes)
{
    auto xml = stateXml(host.saveStateText());
    for (const auto& [name, value] : attributes)
        xml = withAttribute(xml, name, value);
    if (xml.empty() || ! host.restoreStateText(stateTextOf(xml)))
        return false;
    host.activate();
    bool sounding = false;
    for (int attempt = 0; attempt < 1500 && ! sounding; ++attempt)
    {
        host.timedRun(strike({ 60 }), 2048, nominalBlockLength);
        sounding = host.lastBlockRms(nominalBlockLength) > 1.0e-4;
        host.timedRun(release({ 60 }), 48000, nominalBlockLength);
        if (! sounding)
            usleep(20000);
    }
    host.deactivate();
    return sounding;
}

/** The synth's first note beside mda JX10's ("first-note-synth") and the FM section's beside
    mda DX10's ("first-note-fm", an FM library loaded with --fm): the cases of "first-note",
    played with that section on and the piano off. */
std::vector<BenchCase> synthBenchCases(const std::string& scenario)
{
    if (scenario == "first-note-synth" || scenario == "first-note-fm")
        return { { "idle", {} }, { "notes1", { 60 } } };
    return {};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? std::nan("") : values[values.size() / 2];
}

/** Times this thread was switched out for another since it started. */
long involuntarySwitches()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

/** Whether each instrument plays every key of `keys` for the whole measured second: struck
    alone from rest, each key still sounds in the second's last tenth (a voice that ended early
    would make that instrument's figure cheaper). Prints the quietest key's RMS there. (A voice
    limit below the number of keys would too: mda Piano's default polyphony keeps all 16 keys of
    the piano case; its output ends the same with the polyphony control at its maximum.) */
bool everyVoiceSounds(std::array<std::unique_ptr<Host>, 2>& hosts, const std::array<const char*, 2>& names,
                      const std::vector<uint8_t>& keys)
{
    constexpr int64_t second = static_cast<int64_t>(sampleRate);
    bool ok = true;
    for (size_t p = 0; p < 2; ++p)
    {
        double quietest = 1.0;
        int quietestKey = -1;
        for (const auto key : keys)
        {
            hosts[p]->timedRun(strike({ key }), second, nominalBlockLength);
            if (hosts[p]->tailRms() < quietest)
            {
                quietest = hosts[p]->tailRms();
                quietestKey = key;
            }
            hosts[p]->timedRun(release({ key }), 3 * second, nominalBlockLength);
        }
        std::printf("VOICES %s: of %zu keys struck alone, the quietest (%d) ends its second at RMS %.2e\n", names[p],
                    keys.size(), quietestKey, quietest);
        if (! (quietest > 1.0e-6))
        {
            fail(std::string(names[p]) + "'s key " + std::to_string(quietestKey) + " ends before its second does");
            ok = false;
        }
    }
    return ok;
}

/** Brings an instrument back to rest after a measured second: its keys released, three
    seconds of silence, then more, a quarter second at a time, until one quarter second has
    both its output under -120 dBFS and its cost back to the instrument's at rest (at most a
    quarter more, and 1 µs: the clock's noise), for at most 20 s. An instrument may go on
    working for a while after its output has faded (a limiter's release, a tail being watched
    for its end): a second measured meanwhile holds that work. The cost at rest is the cheapest
    quarter second of silence the instrument has had, the first ones before it played a note. */
class Settler
{
public:
    Settler(Host& hostIn, const char* nameIn, uint32_t blockIn, bool eachIn)
        : host(hostIn), name(nameIn), block(blockIn), each(eachIn)
    {
    }

    /** Measures the cost at rest of an instrument activated and not yet played. */
    void measureRest()
    {
        host.timedRun({}, 24000, block);
        for (int i = 0; i < 8; ++i)
            restCost = std::min(restCost, host.timedRun({}, kQuarter, block).runSeconds);
    }

    /** Releases `keys` and plays silence until the instrument has settled. */
    void rest(const std::vector<uint8_t>& keys)
    {
        host.timedRun(release(keys), 3 * kSecond, block);
        for (int64_t played = 0;; played += kQuarter)
        {
            const Timing quarter = host.timedRun({}, kQuarter, block);
            if (each)
                std::printf("SETTLING %s %.2f s: %.4f ms per second, peak %.2e\n", name, 3.0 + double(played) / sampleRate,
                            4000.0 * quarter.runSeconds, double(quarter.peak));
            if (quarter.peak <= 1.0e-6f)
                restCost = std::min(restCost, quarter.runSeconds);
            if (quarter.peak <= 1.0e-6f && quarter.runSeconds <= 1.25 * restCost + 1.0e-6)
            {
                waits.push_back(double(played + kQuarter) / sampleRate);
                return;
            }
            if (played + kQuarter >= 20 * kSecond)
            {
                ++unsettled;
                return;
            }
        }
    }

    /** The median seconds played past the three, and how often 20 s were not enough. */
    double medianWait() const { return median(waits); }
    int timesUnsettled() const { return unsettled; }
    double costAtRest() const { return restCost; }

private:
    static constexpr int64_t kSecond = static_cast<int64_t>(sampleRate);
    static constexpr int64_t kQuarter = kSecond / 4;
    Host& host;
    const char* name;
    uint32_t block;
    bool each; ///< print every quarter second played
    double restCost = INFINITY; ///< seconds of the cheapest quiet quarter second
    std::vector<double> waits;
    int unsettled = 0;
};

/** Speed comparison of our instrument and a peer through this host, one scenario. Both play
    the same notes in 256-frame blocks at 48 kHz (--block: the measured seconds in blocks of that
    many frames, announced to both as the nominal length); each measured second strikes its case's keys
    at its start, and unmeasured seconds with the keys released follow until the instrument has
    settled (Settler), so every case starts from rest: its output faded and its cost back to
    what it was before it played. The repetitions alternate between the two instruments and the cases, and
    the figure is each one's median: ms spent in the plug-in's run per second of audio, on the
    core all along (Host::timedRun).
    Prints one line "RESULT <ours|peer> <case> <ms per second>" per instrument and case, and
    "RESULT <ours|peer> <case>-<first case> <ms per second>" for what each later case adds.
    Before measuring, each instrument plays every key of the last case alone (everyVoiceSounds);
    that also warms both up, and so does a first round of every case that is not kept. */
int benchMain(int argc, char** argv)
{
    if (argc < 5)
    {
        std::fprintf(stderr, "usage: %s --bench organ|piano|synth|first-note|first-note-synth|first-note-fm "
                             "OUR_URI PEER_URI [--set PARAMETER_URI=VALUE]... [--peer-control PORT_SYMBOL=VALUE]... "
                             "[--piano FILE] [--fm FILE] "
                             "[--repetitions N] [--block FRAMES]\n",
                     argv[0]);
        return 2;
    }
    const std::string scenario = argv[2];
    const auto cases = benchCases(scenario).empty() ? synthBenchCases(scenario) : benchCases(scenario);
    if (cases.empty())
    {
        std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    const std::array<std::string, 2> uris { argv[3], argv[4] };
    const std::array<const char*, 2> names { "ours", "peer" };
    std::vector<ParameterSetting> settings;
    std::vector<ParameterSetting> peerControls;
    std::string piano, fm;
    int pin = -1;
    bool each = false; // print every measured second
    int repetitions = 7;
    uint32_t block = nominalBlockLength; // the measured seconds' blocks
    for (int i = 5; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--set" && i + 1 < argc)
        {
            if (! takeSetting(argv[++i], settings))
                return 2;
        }
        else if (arg == "--peer-control" && i + 1 < argc)
        {
            if (! takeSetting(argv[++i], peerControls))
                return 2;
        }
        else if (arg == "--piano" && i + 1 < argc)
            piano = argv[++i];
        else if (arg == "--fm" && i + 1 < argc)
            fm = argv[++i];
        else if (arg == "--each")
            each = true;
        else if (arg == "--pin" && i + 1 < argc)
            pin = std::atoi(argv[++i]);
        else if (arg == "--repetitions" && i + 1 < argc)
            repetitions = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--block" && i + 1 < argc)
        {
            const int frames = std::atoi(argv[++i]);
            if (frames < 1 || frames > maxBlockLength)
            {
                std::fprintf(stderr, "--block takes 1 to %d frames\n", static_cast<int>(maxBlockLength));
                return 2;
            }
            block = static_cast<uint32_t>(frames);
        }
        else
        {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }

    std::unique_ptr<LilvWorld, decltype(&lilv_world_free)> world(lilv_world_new(), &lilv_world_free);
    lilv_world_load_all(world.get());
    std::array<std::unique_ptr<Host>, 2> hosts;
    for (size_t p = 0; p < 2; ++p)
    {
        LilvNode* uri = lilv_new_uri(world.get(), uris[p].c_str());
        const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world.get()), uri);
        lilv_node_free(uri);
        if (plugin == nullptr)
        {
            fail("no plug-in " + uris[p] + " on LV2_PATH");
            return 1;
        }
        hosts[p] = std::make_unique<Host>(world.get(), plugin);
        hosts[p]->setNominalBlock(static_cast<int32_t>(block));
        if (! hosts[p]->offersRequiredFeatures() || ! hosts[p]->instantiate())
            return 1;
    }
    for (const auto& c : peerControls)
        if (! hosts[1]->setControl(c.uri, c.value))
        {
            fail("the peer has no control port " + c.uri);
            return 1;
        }
    if (! settings.empty())
        hosts[0]->render({}, settings, nominalBlockLength);
    if (! piano.empty() && ! loadBenchSound(*hosts[0], { { "piano", piano } }))
    {
        fail("the piano " + piano + " did not load");
        return 1;
    }
    if (! fm.empty() && ! loadBenchSound(*hosts[0], { { "fmFile", fm }, { "fmIndex", "0" } }))
    {
        fail("the FM library " + fm + " did not load");
        return 1;
    }

    if (pin >= 0)
    {
        // Only this thread, which runs both instruments: the plug-ins' own threads, made by now,
        // keep to the other cores.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(pin, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0)
        {
            fail("cannot keep to core " + std::to_string(pin));
            return 1;
        }
    }
    // Measured on the measuring thread's core, once it keeps to it.
    const double emptySpan = emptySpanNanoseconds();
    std::printf("CLOCK an empty timed span: %.1f ns, taken off each run's\n", emptySpan);
    for (auto& host : hosts)
        host->setEmptySpan(emptySpan);
    constexpr int64_t second = static_cast<int64_t>(sampleRate);
    std::vector<std::array<std::vector<double>, 2>> perSecond(cases.size());
    int remeasured = 0;
    int keptOffTheCore = 0; // seconds kept after 20 attempts, none of them on the core all along
    for (auto& host : hosts)
        host->activate();
    std::array<Settler, 2> settlers { Settler(*hosts[0], names[0], block, each), Settler(*hosts[1], names[1], block, each) };
    for (auto& settler : settlers)
        settler.measureRest();
    if (! everyVoiceSounds(hosts, names, cases.back().keys))
        return 1;
    for (int r = -1; r < repetitions; ++r) // the first round warms up and is not kept
        for (size_t c = 0; c < cases.size(); ++c)
            for (size_t p = 0; p < 2; ++p)
            {
                // A second during which another program took the core is measured again: the
                // other program leaves the caches to each instrument in a different state, and
                // the runs are timed on the wall clock, which goes on while the thread is off
                // its core. So is a second in which the thread was off its core for longer than
                // a hundredth of the time measured in the runs (which may be that much too
                // long): the system's interrupts and a wait on the plug-ins' other threads also
                // keep it off. After 20 attempts the one that was off the core least is kept.
                Timing timing;
                for (int attempt = 0;; ++attempt)
                {
                    const long switches = involuntarySwitches();
                    const Timing measured = hosts[p]->timedRun(strike(cases[c].keys), second, block);
                    const bool keptTheCore = involuntarySwitches() == switches
                                             && measured.offCoreSeconds <= 0.01 * measured.runSeconds;
                    if (keptTheCore || attempt == 0 || measured.offCoreSeconds < timing.offCoreSeconds)
                        timing = measured;
                    if (keptTheCore || attempt == 19)
                    {
                        if (! keptTheCore)
                            ++keptOffTheCore;
                        break;
                    }
                    if (each)
                        std::printf("AGAIN %s %s %.4f (off the core %.4f ms)\n", names[p], cases[c].name.c_str(),
                                    1000.0 * measured.runSeconds, 1000.0 * measured.offCoreSeconds);
                    ++remeasured;
                    settlers[p].rest(cases[c].keys);
                }
                const double cpu = timing.runSeconds;
                if (! cases[c].keys.empty() && hosts[p]->lastBlockRms(block) < 1.0e-5)
                {
                    fail(std::string(names[p]) + " is silent in " + cases[c].name);
                    return 1;
                }
                settlers[p].rest(cases[c].keys);
                if (r >= 0)
                    perSecond[c][p].push_back(1000.0 * cpu);
                if (each)
                    std::printf("SECOND %d %s %s %.4f (off the core %.4f ms)\n", r, names[p], cases[c].name.c_str(),
                                1000.0 * cpu, 1000.0 * timing.offCoreSeconds);
            }
    for (auto& host : hosts)
        host->deactivate();

    std::printf("%d measured seconds were taken again: another program had the core meanwhile\n", remeasured);
    for (size_t p = 0; p < 2; ++p)
    {
        std::printf("SETTLED %s: at rest (%.4f ms per second) a median %.2f s after the 3 s of release\n", names[p],
                    4000.0 * settlers[p].costAtRest(), settlers[p].medianWait());
        if (settlers[p].timesUnsettled() > 0)
            std::printf("%d times %s had not settled 20 s after the release: the next second was measured "
                        "all the same\n",
                        settlers[p].timesUnsettled(), names[p]);
    }
    if (keptOffTheCore > 0)
        std::printf("%d measured seconds were kept after 20 attempts, the least disturbed of them: the figures "
                    "hold time another program had the core\n",
                    keptOffTheCore);
    for (size_t c = 0; c < cases.size(); ++c)
        for (size_t p = 0; p < 2; ++p)
            std::printf("RESULT %s %s %.4f\n", names[p], cases[c].name.c_str(), median(perSecond[c][p]));
    // What the later cases add to the first: the median of each repetition's difference, whose
    // two seconds were measured a few seconds apart, so the machine's load changes less between them.
    for (size_t c = 1; c < cases.size(); ++c)
        for (size_t p = 0; p < 2; ++p)
        {
            std::vector<double> added;
            for (size_t r = 0; r < perSecond[c][p].size(); ++r)
                added.push_back(perSecond[c][p][r] - perSecond[0][p][r]);
            std::printf("RESULT %s %s-%s %.4f\n", names[p], cases[c].name.c_str(), cases[0].name.c_str(), median(added));
        }
    return failures == 0 ? 0 : 1;
}
} // namespace

/** The plug-in's X11 UI for one instance, opened as hosts that show it do (Ardour, Carla):
    inside a window of the host's own, with instance access, and driven by the host's idle
    calls, which run the plug-in's own events. */
class HostedUi
{
public:
    HostedUi(LilvWorld* world, const LilvPlugin* plugin, Host& host, XScreen& screenIn, int atX, int atY)
        : screen(screenIn)
    {
        LilvNode* x11 = lilv_new_uri(world, LV2_UI__X11UI);
        LilvUIs* uis = lilv_plugin_get_uis(plugin);
        const LilvUI* found = nullptr;
        LILV_FOREACH(uis, i, uis)
            if (lilv_ui_is_a(lilv_uis_get(uis, i), x11))
                found = lilv_uis_get(uis, i);
        if (found == nullptr)
            fail("the plug-in has no X11 UI");
        else
            open(found, plugin, host, atX, atY);
        lilv_uis_free(uis);
        lilv_node_free(x11);
    }

    HostedUi(const HostedUi&) = delete;
    HostedUi& operator=(const HostedUi&) = delete;

    /** The host closes the UI, then its window. */
    ~HostedUi()
    {
        if (handle != nullptr)
            descriptor->cleanup(handle);
        if (window != 0)
            screen.closeWindow(window);
        if (library != nullptr)
            dlclose(library);
    }

    bool isOpen() const { return handle != nullptr; }

    void idle()
    {
        if (idleInterface != nullptr)
            idleInterface->idle(handle);
    }

    int x = 0, y = 0; ///< where the window is on the screen

private:
    void open(const LilvUI* ui, const LilvPlugin* plugin, Host& host, int atX, int atY)
    {
        char* binary = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_binary_uri(ui)), nullptr);
        char* bundle = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_bundle_uri(ui)), nullptr);
        library = binary != nullptr ? dlopen(binary, RTLD_NOW) : nullptr;
        using DescriptorOf = const LV2UI_Descriptor* (*)(uint32_t);
        const auto descriptorOf =
            library != nullptr ? reinterpret_cast<DescriptorOf>(dlsym(library, "lv2ui_descriptor")) : nullptr;
        const std::string uiUri = lilv_node_as_uri(lilv_ui_get_uri(ui));
        for (uint32_t i = 0; descriptorOf != nullptr && (descriptor = descriptorOf(i)) != nullptr; ++i)
            if (uiUri == descriptor->URI)
                break;
        if (descriptor == nullptr)
            fail("the UI binary offers no descriptor for " + uiUri);
        else
        {
            x = atX;
            y = atY;
            window = screen.openWindow(x, y, 1100, 760);
            LV2_Feature instanceAccess { LV2_INSTANCE_ACCESS_URI, host.handle() };
            LV2_Feature parent { LV2_UI__parent, reinterpret_cast<void*>(static_cast<uintptr_t>(window)) };
            LV2_Feature map { LV2_URID__map, &host.mapFeatureData };
            LV2_Feature idleFeature { LV2_UI__idleInterface, nullptr };
            const LV2_Feature* features[] = { &instanceAccess, &parent, &map, &idleFeature, nullptr };
            LV2UI_Widget widget = nullptr;
            handle = descriptor->instantiate(
                descriptor, lilv_node_as_uri(lilv_plugin_get_uri(plugin)), bundle,
                [](LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void*) {}, this, &widget, features);
            if (handle == nullptr)
                fail("the UI did not open");
            else if (descriptor->extension_data != nullptr)
                idleInterface = static_cast<const LV2UI_Idle_Interface*>(
                    descriptor->extension_data(LV2_UI__idleInterface));
            if (handle != nullptr && idleInterface == nullptr)
                fail("the UI offers no idle interface");
        }
        lilv_free(binary);
        lilv_free(bundle);
    }

    XScreen& screen;
    void* library = nullptr;
    const LV2UI_Descriptor* descriptor = nullptr;
    LV2UI_Handle handle = nullptr;
    const LV2UI_Idle_Interface* idleInterface = nullptr;
    unsigned long window = 0;
};

/** Instances with their UIs in windows on the screen, removed one by one (the UI closed, then
    the instance freed), as checkEditorsOutliveOtherInstances does for VST3: the UI that stays
    keeps answering clicks (one on its organ tab's pilot light changes `organOn`, which the
    instance reports on its output port) and keeps its open menu, and a removed UI's menu goes
    with it. Every click goes through the X server to whatever window is under the pointer;
    the host calls every open UI's idle between its blocks. */
void checkEditorsOutliveOtherInstances(LilvWorld* world, const LilvPlugin* plugin, const std::string& pluginUri)
{
    XScreen screen;
    if (!screen.isOpen())
    {
        fail("no X display to show the UIs on (run the host under xvfb-run)");
        return;
    }
    struct Shown
    {
        std::unique_ptr<Host> host;
        std::unique_ptr<HostedUi> ui;
    };
    std::vector<Shown*> shown;
    const auto show = [&](Shown& s, int x, int y) {
        s.host = std::make_unique<Host>(world, plugin);
        if (!s.host->instantiate())
            return false;
        s.host->activate();
        s.ui = std::make_unique<HostedUi>(world, plugin, *s.host, screen, x, y);
        shown.push_back(&s);
        return s.ui->isOpen();
    };
    const auto remove = [&](Shown& s) {
        shown.erase(std::find(shown.begin(), shown.end(), &s));
        s.ui.reset();
        s.host->deactivate();
        s.host.reset();
    };
    // The host's loop: every open UI's idle, and a block of every instance, until `done` holds;
    // the deadline only bounds a failure.
    const auto serveUntil = [&](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            for (auto* s : shown)
                s->ui->idle();
            for (auto* s : shown)
                s->host->runReporting({}, 256, 256);
            usleep(1000);
        }
        return true;
    };
    const auto serveFor = [&](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        serveUntil([&] { return std::chrono::steady_clock::now() >= end; });
    };
    const auto clickOn = [&](const Shown& s, int x, int y) { screen.click(s.ui->x + x, s.ui->y + y); };
    const auto windowsBecome = [&](int count) {
        return serveUntil([&] { return screen.mappedTopLevelWindows() == count; });
    };

    // Points in the UI's own pixels (it opens at 1100 x 760): the organ tab's pilot light, the
    // library button, the footer; the library button's part right of the second UI's window.
    constexpr int pilotX = 333, buttonY = 26, libraryX = 927, visibleLibraryX = 960, footerX = 550, footerY = 750;

    Shown second, first, third;
    if (!show(second, 0, 0) || !show(first, 180, 264))
        return;
    // The plug-in's window inside the host's: two levels below the root.
    const auto uiShown = [&](const Shown& s, int x) {
        return serveUntil([&] { return screen.depthAt(s.ui->x + x, s.ui->y + buttonY) >= 2; });
    };
    if (!uiShown(second, pilotX) || !uiShown(first, visibleLibraryX))
    {
        fail("the UIs did not appear");
        return;
    }
    serveFor(300);
    const std::string organOn = pluginUri + ":organOn";
    const auto organ = [&] {
        const auto found = second.host->reported.find(organOn);
        return found != second.host->reported.end() ? found->second : -1.0f;
    };
    // An instance reports every value once it is activated.
    if (!serveUntil([&] { return organ() >= 0.0f; }))
    {
        fail("the second instance does not report " + organOn);
        return;
    }
    const float organAtStart = organ();
    float organNow = organAtStart;
    const auto pilotAnswers = [&] {
        clickOn(second, pilotX, buttonY);
        const bool answered = serveUntil([&] { return organ() != organNow; });
        organNow = organ();
        return answered;
    };
    if (!pilotAnswers())
    {
        fail("the second UI did not answer a click while both instances were there");
        return;
    }

    const int twoUis = screen.mappedTopLevelWindows();
    clickOn(first, visibleLibraryX, buttonY);
    if (!windowsBecome(twoUis + 1))
        fail("the first UI's library menu did not open");
    serveFor(300);
    remove(first);
    if (!windowsBecome(twoUis - 1))
        fail("the removed instance left a window on the screen");
    std::printf("UIs: the first instance is removed\n");
    if (!pilotAnswers())
        fail("the second UI did not answer a click after the first instance was removed");

    if (!show(third, 180, 264) || !uiShown(third, visibleLibraryX))
    {
        fail("a third instance's UI did not appear");
        return;
    }
    serveFor(300);
    clickOn(second, libraryX, buttonY);
    if (!windowsBecome(twoUis + 1))
        fail("the second UI's library menu did not open");
    serveFor(300);
    remove(third);
    serveUntil([&] { return screen.mappedTopLevelWindows() < twoUis + 1; });
    serveFor(300);
    std::printf("UIs: the third instance is removed\n");
    if (screen.mappedTopLevelWindows() != twoUis)
        fail("removing the third instance closed the second UI's menu");
    clickOn(second, footerX, footerY);
    if (!windowsBecome(twoUis - 1))
        fail("the second UI's menu stayed open after a click beside it, once the third instance was removed");
    if (!pilotAnswers())
        fail("the second UI did not answer a click after the third instance was removed");
    std::printf("UIs: three clicks on the second UI's pilot light turned organOn from %.0f to %.0f\n",
                static_cast<double>(organAtStart), static_cast<double>(organNow));
    remove(second);
}

int main(int argc, char** argv)
{
    const sv::test::HostHome home;
    if (!home.made())
        return 1;
    if (argc >= 2 && std::string(argv[1]) == "--bench")
        return benchMain(argc, argv);
    if (argc < 2)
    {
        std::fprintf(stderr,
                     "usage: %s PLUGIN_URI [--set PARAMETER_URI=VALUE]... [--seconds S]\n"
                     "       %s PLUGIN_URI --editors\n",
                     argv[0], argv[0]);
        return 2;
    }
    const std::string pluginUri = argv[1];
    std::vector<ParameterSetting> settings;
    double seconds = 1.0;
    bool editors = false;
    for (int i = 2; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--editors")
            editors = true;
        else if (arg == "--set" && i + 1 < argc)
        {
            if (! takeSetting(argv[++i], settings))
                return 2;
        }
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::strtod(argv[++i], nullptr);
        else
        {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }

    std::unique_ptr<LilvWorld, decltype(&lilv_world_free)> world(lilv_world_new(), &lilv_world_free);
    lilv_world_load_all(world.get()); // reads LV2_PATH as every lilv host does

    LilvNode* uri = lilv_new_uri(world.get(), pluginUri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world.get()), uri);
    lilv_node_free(uri);
    if (plugin == nullptr)
    {
        const char* path = std::getenv("LV2_PATH");
        fail("no plug-in " + pluginUri + " on LV2_PATH=" + (path != nullptr ? path : "(unset)"));
        return 1;
    }
    if (LilvNode* name = lilv_plugin_get_name(plugin))
    {
        std::printf("found %s (%s)\n", lilv_node_as_string(name), pluginUri.c_str());
        lilv_node_free(name);
    }

    if (editors)
    {
        checkEditorsOutliveOtherInstances(world.get(), plugin, pluginUri);
        std::printf("%s\n", failures == 0 ? "lv2 host: all checks passed" : "lv2 host: checks failed");
        return failures == 0 ? 0 : 1;
    }

    checkPresets(world.get(), plugin);

    const auto frames = static_cast<int64_t>(seconds * sampleRate);
    const int64_t releaseFrame = frames * 3 / 4;
    const auto notes = chord(releaseFrame);
    // Measured from the last note-on (plus a short attack) to the release.
    const int64_t heldFrom = notes[2].frame + static_cast<int64_t>(0.05 * sampleRate);

    LilvState* saved = nullptr;
    {
        Host first(world.get(), plugin);
        if (! first.offersRequiredFeatures() || ! first.checkSettings(settings) || ! first.instantiate())
            return 1;
        const auto sound = first.render(notes, settings, frames);
        if (sound.ran)
            checkAudio(sound, heldFrom, releaseFrame, "first instance");
        saved = first.saveState();
    }
    if (saved == nullptr)
    {
        fail("the plug-in's state could not be saved");
        return 1;
    }
    std::printf("saved state: %u properties\n", lilv_state_get_num_properties(saved));

    {
        Host second(world.get(), plugin);
        if (! second.instantiate())
            return 1;
        second.restoreState(saved);
        LilvState* again = second.saveState();
        if (again == nullptr || ! lilv_state_equals(saved, again))
            fail("a restored instance saves a different state");
        if (again != nullptr)
            lilv_state_free(again);
        const auto sound = second.render(notes, {}, frames);
        if (sound.ran)
            checkAudio(sound, heldFrom, releaseFrame, "restored instance");
    }
    lilv_state_free(saved);

    checkOutputsWithoutBuffersOfTheirOwn(world.get(), plugin, settings, notes, frames);

    {
        Host damaged(world.get(), plugin);
        if (! damaged.instantiate())
            return 1;
        checkDamagedStates(damaged, pluginUri);
    }

    {
        Host menus(world.get(), plugin);
        if (! menus.instantiate())
            return 1;
        checkScalePoints(world.get(), plugin, menus, pluginUri);
    }

    checkReportedValues(world.get(), plugin, pluginUri);
    checkOwnChangesReported(world.get(), plugin, pluginUri);

    {
        // Destroyed on this thread at the end, while the plug-in's message thread ticks.
        Host racing(world.get(), plugin);
        if (! racing.instantiate())
            return 1;
        raceRestores(racing);
    }

    std::printf("%s\n", failures == 0 ? "lv2 host: all checks passed" : "lv2 host: checks failed");
    return failures == 0 ? 0 : 1;
}
