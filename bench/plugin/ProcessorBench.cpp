// The whole processor at 48 kHz as a host drives it, at three block sizes: idle, a busy mix of
// every section at once, and blocks crowded with MIDI. "rtf" is the real-time factor (seconds
// of audio rendered per second of processing); the time column is the cost of one block.

#include "bench/BenchPiano.h"
#include "bench/BenchUnits.h"
#include "engines/OrganEngine.h"
#include "engines/Rotary.h"
#include "tests/plugin/ProcessorTestSupport.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{
constexpr double kRate = 48000.0;

/** The processor's sound library keeps its settings under HOME: a scratch one, made before
    anything reads it and removed with whatever it holds when the program ends. */
struct ScratchHome
{
    std::string path;

    ScratchHome()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sv-processor-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
        {
            path = pattern;
            setenv("HOME", path.c_str(), 1);
        }
    }

    ~ScratchHome()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};
const ScratchHome scratchHome;

struct Rig
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<OrvelProcessor> processor = std::make_unique<OrvelProcessor>();
    ProcessorProbe probe { *processor };
    sv::ysfc::Performance fm = testFmPerformance();
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer none;

    explicit Rig(int block) : buffer(2, block)
    {
        probe.prepare(kRate, block);
    }

    void busy()
    {
        processor->installPianoSound(sv::test::testPiano());
        probe.installFm(fm);
        for (const auto& paramId : { id::pianoOn, id::organOn, id::synthOn, id::fmOn, id::rotaryOn })
            probe.set(paramId, 1.0f);
        probe.set(id::rotaryFast, 1.0f);
        probe.set("drawbar4", 6.0f);
        juce::MidiBuffer chord;
        for (const int key : { 48, 52, 55, 59, 60, 62, 64, 67, 71, 72 })
            chord.addEvent(juce::MidiMessage::noteOn(1, key, (juce::uint8) 100), 0);
        processor->processBlock(buffer, chord);
    }

    void render(benchmark::State& state, juce::MidiBuffer& midi)
    {
        const sv::bench::CpuClock clock;
        for (auto _ : state)
        {
            processor->processBlock(buffer, midi);
            benchmark::DoNotOptimize(buffer.getReadPointer(0));
        }
        sv::bench::setAudioCost(state, clock, 1, buffer.getNumSamples(), kRate);
    }
};

void Idle(benchmark::State& state)
{
    Rig rig(static_cast<int>(state.range(0)));
    rig.render(state, rig.none);
}

void BusyMix(benchmark::State& state)
{
    Rig rig(static_cast<int>(state.range(0)));
    rig.busy();
    rig.render(state, rig.none);
    state.counters["voices"] = rig.processor->activeVoices.load();
}

void DenseMidi(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    Rig rig(block);
    rig.busy();
    // One event every 4 samples: notes struck and released, the wheel, the pedal, bends.
    juce::MidiBuffer midi;
    for (int at = 0, i = 0; at < block; at += 4, ++i)
    {
        const int key = 40 + (i * 7) % 40;
        switch (i % 6)
        {
            case 0: midi.addEvent(juce::MidiMessage::noteOn(1, key, (juce::uint8) 90), at); break;
            case 1: midi.addEvent(juce::MidiMessage::noteOff(1, 40 + ((i - 1) * 7) % 40), at); break;
            case 2: midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, (i * 13) % 128), at); break;
            case 3: midi.addEvent(juce::MidiMessage::pitchWheel(1, (i * 997) % 16384), at); break;
            case 4: midi.addEvent(juce::MidiMessage::controllerEvent(1, 64, (i / 6) % 2 ? 127 : 0), at); break;
            default: midi.addEvent(juce::MidiMessage::channelPressureChange(1, i % 128), at); break;
        }
    }
    rig.render(state, midi);
    state.counters["events"] = midi.getNumEvents();
}
} // namespace

/** Every section switched on, its sounds installed, the rotary running, no note played. */
void IdleAllOn(benchmark::State& state)
{
    Rig rig(static_cast<int>(state.range(0)));
    rig.processor->installPianoSound(sv::test::testPiano());
    rig.probe.installFm(rig.fm);
    for (const auto& paramId : { id::pianoOn, id::organOn, id::synthOn, id::fmOn, id::samplesOn, id::rotaryOn })
        rig.probe.set(paramId, 1.0f);
    rig.render(state, rig.none);
}

/** The same with the global chain and the rotary computed on every sample: the cost the idle
    instrument had before they learned to rest. */
void IdleAllOnWholeChain(benchmark::State& state)
{
    Rig rig(static_cast<int>(state.range(0)));
    rig.probe.computeWholeChain();
    rig.processor->installPianoSound(sv::test::testPiano());
    rig.probe.installFm(rig.fm);
    for (const auto& paramId : { id::pianoOn, id::organOn, id::synthOn, id::fmOn, id::samplesOn, id::rotaryOn })
        rig.probe.set(paramId, 1.0f);
    rig.render(state, rig.none);
}

/** One section on (0 piano, 1 organ through the rotary, 2 synth, 3 FM) and the sample layer,
    the others off (section 4: the sample layer alone, with a looped one-stroke sound), with (note:1) or without (note:0) one note held, struck again every second
    of audio so that it never dies away: the first note's cost over idle is the difference.
    note:8 (the synth only) holds the eight keys of the LV2 host's synth comparison: its step
    from note:1, over seven, is what a voice adds to the whole plug-in, the global chain's share
    included (the limiter works harder on the louder chord). */
/** Sets `rig` up as FirstNote plays it: every section's sound installed, the sample layer and
    the rotary on, and of the other sections only `section` (4: none). */
void firstNoteSections(Rig& rig, int section)
{
    rig.processor->installPianoSound(sv::test::testPiano());
    rig.probe.installFm(rig.fm);
    for (const auto& paramId : { id::pianoOn, id::organOn, id::synthOn, id::fmOn, id::samplesOn, id::rotaryOn })
        rig.probe.set(paramId, 1.0f);
    if (section == 4)
        rig.processor->installSampleSound(sv::test::testSample());
    // The other sections stay on but silent: the note goes to one section only.
    const juce::String only[] = { id::pianoOn, id::organOn, id::synthOn, id::fmOn };
    for (int s = 0; s < 4; ++s)
        rig.probe.set(only[s], s == section ? 1.0f : 0.0f);
}

void FirstNote(benchmark::State& state)
{
    Rig rig(256);
    const int section = static_cast<int>(state.range(0));
    firstNoteSections(rig, section);
    const int channel = 1;
    juce::MidiBuffer strike;
    strike.addEvent(juce::MidiMessage::noteOff(channel, 60), 0);
    if (state.range(1) == 1)
        strike.addEvent(juce::MidiMessage::noteOn(channel, 60, (juce::uint8) 100), 1);
    if (state.range(1) == 8)
        for (const int key : { 48, 51, 55, 58, 60, 63, 67, 70 })
        {
            strike.addEvent(juce::MidiMessage::noteOff(channel, key), 0);
            strike.addEvent(juce::MidiMessage::noteOn(channel, key, (juce::uint8) 100), 1);
        }
    for (int i = 0; i < 8; ++i)
        rig.processor->processBlock(rig.buffer, i == 0 ? strike : rig.none);
    const int blocksPerStrike = static_cast<int>(kRate) / rig.buffer.getNumSamples();
    int block = 0;
    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        rig.processor->processBlock(rig.buffer, ++block % blocksPerStrike == 0 ? strike : rig.none);
        benchmark::DoNotOptimize(rig.buffer.getReadPointer(0));
    }
    sv::bench::setAudioCost(state, clock, 1, rig.buffer.getNumSamples(), kRate);
}

/** The processor set up as FirstNote's section:0 to 3 after one note (key 60), struck, held for
    a second and released: the cost of the first second whose output is exact silence, from the
    first silent block on, over a note's release left to fade (at most 20 s). With nothing left
    to do it costs what FirstNote's note:0 does: what a section, the rotary or the global chain
    goes on doing after the sound has gone shows here. The loop times only that second. */
void SilenceAfterNote(benchmark::State& state)
{
    Rig rig(256);
    firstNoteSections(rig, static_cast<int>(state.range(0)));
    juce::MidiBuffer strike, release;
    strike.addEvent(juce::MidiMessage::noteOn(1, 60, (juce::uint8) 100), 0);
    release.addEvent(juce::MidiMessage::noteOff(1, 60), 0);
    const int blocksPerSecond = static_cast<int>(kRate) / rig.buffer.getNumSamples();
    auto silent = [&rig] {
        for (int c = 0; c < rig.buffer.getNumChannels(); ++c)
            for (int i = 0; i < rig.buffer.getNumSamples(); ++i)
                if (rig.buffer.getSample(c, i) != 0.0f)
                    return false;
        return true;
    };
    double seconds = 0.0;
    int64_t blocks = 0;
    for (auto _ : state)
    {
        rig.processor->processBlock(rig.buffer, strike);
        for (int b = 0; b < blocksPerSecond; ++b)
            rig.processor->processBlock(rig.buffer, rig.none);
        rig.processor->processBlock(rig.buffer, release);
        for (int b = 0; b < 20 * blocksPerSecond && !silent(); ++b)
            rig.processor->processBlock(rig.buffer, rig.none);
        if (!silent())
        {
            state.SkipWithError("the note never fades to silence");
            break;
        }
        const sv::bench::CpuClock clock;
        for (int b = 0; b < blocksPerSecond; ++b)
        {
            rig.processor->processBlock(rig.buffer, rig.none);
            benchmark::DoNotOptimize(rig.buffer.getReadPointer(0));
        }
        seconds += clock.seconds();
        blocks += blocksPerSecond;
    }
    const double audio = double(blocks) * rig.buffer.getNumSamples() / kRate;
    if (audio > 0.0)
        state.counters["us_per_s"] = benchmark::Counter(1.0e6 * seconds / audio);
}

/** The piano section alone, as the LV2 host's piano comparison plays it: the stereo bench piano
    (BenchPiano.h), velocity 100, struck once at sample 0 of a block (no restrike, so no voices
    pile up in release; its strokes loop and hold their level), 256-frame blocks, the global
    chain on, in blocks of `frames`. notes:1 holds key 60, notes:16 the sixteen keys 36, 39, ...
    81; (notes:16 - notes:1) / 15 is what a piano voice costs the whole processor, to set beside
    the engine's own figure (PianoEngineBench, BM_PianoRender/voices:16/block:256 and
    BM_PianoChord). */
void PianoChord(benchmark::State& state)
{
    Rig rig(static_cast<int>(state.range(1)));
    rig.processor->installPianoSound(sv::bench::makeBenchPiano());
    rig.probe.set(id::pianoOn, 1.0f);
    juce::MidiBuffer strike;
    const int notes = static_cast<int>(state.range(0));
    for (int k = 0; k < notes; ++k)
        strike.addEvent(juce::MidiMessage::noteOn(1, notes == 1 ? 60 : 36 + 3 * k, (juce::uint8) 100), 0);
    for (int i = 0; i < 8; ++i)
        rig.processor->processBlock(rig.buffer, i == 0 ? strike : rig.none);
    rig.render(state, rig.none);
    if (rig.processor->activeVoices.load() != notes)
        state.SkipWithError("the chord does not sound whole");
}

/** The organ alone (B3) with ten keys held through the fast rotary, the whole global chain on. */
void OrganB3Rotary(benchmark::State& state)
{
    Rig rig(static_cast<int>(state.range(0)));
    for (const auto& paramId : { id::organOn, id::rotaryOn, id::rotaryFast })
        rig.probe.set(paramId, 1.0f);
    rig.probe.set(id::pianoOn, 0.0f);
    rig.probe.set(id::organModel, 0.0f);
    juce::MidiBuffer chord;
    for (const int key : { 48, 52, 55, 59, 60, 62, 64, 67, 71, 72 })
        chord.addEvent(juce::MidiMessage::noteOn(1, key, (juce::uint8) 100), 0);
    rig.processor->processBlock(rig.buffer, chord);
    rig.render(state, rig.none);
}

/** The organ engine and the fast rotary alone, set as OrganB3Rotary sets the processor (read from
    it after the same parameter changes), with its keys, summed into the output as the processor
    does; `withChain`: the processor's global chain after them, as its blocks read and apply it. */
void runOrganAlone(benchmark::State& state, bool withChain)
{
    const int block = static_cast<int>(state.range(0));
    Rig rig(block);
    for (const auto& paramId : { id::organOn, id::rotaryOn, id::rotaryFast })
        rig.probe.set(paramId, 1.0f);
    if (withChain)
        rig.probe.set(id::pianoOn, 0.0f);
    rig.probe.set(id::organModel, 0.0f);
    sv::organ::OrganEngine organ;
    organ.setParams(rig.processor->organParamsFromState());
    organ.prepare(kRate);
    sv::organ::Rotary rotary;
    rotary.on = true;
    rotary.speed = 1;
    rotary.drive = rig.processor->apvts.getRawParameterValue(id::rotaryDrive)->load();
    rotary.prepare(kRate);
    for (const int key : { 48, 52, 55, 59, 60, 62, 64, 67, 71, 72 })
        organ.noteOn(key);
    std::vector<float> mono(static_cast<std::size_t>(block)), l(mono.size()), r(mono.size());
    float* left = rig.buffer.getWritePointer(0);
    float* right = rig.buffer.getWritePointer(1);
    std::optional<juce::ScopedNoDenormals> noDenormals; // with the chain, as the processor's block has them
    if (withChain)
        noDenormals.emplace();
    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        std::fill(left, left + block, 0.0f);
        std::fill(right, right + block, 0.0f);
        organ.render(mono.data(), block);
        rotary.process(mono.data(), l.data(), r.data(), block);
        for (int i = 0; i < block; ++i)
        {
            left[i] += l[static_cast<std::size_t>(i)];
            right[i] += r[static_cast<std::size_t>(i)];
        }
        if (withChain)
            rig.probe.chain(left, right, block);
        benchmark::DoNotOptimize(left);
        benchmark::DoNotOptimize(right);
        benchmark::ClobberMemory();
    }
    sv::bench::setAudioCost(state, clock, 1, block, kRate);
}

/** The floor of OrganB3Rotary: the organ engine and the rotary alone; no MIDI parsing, parameter
    reading, other sections or global chain. */
void OrganB3RotaryEngineOnly(benchmark::State& state)
{
    runOrganAlone(state, false);
}

/** OrganB3RotaryEngineOnly followed by the processor's global chain: OrganB3Rotary less this row
    is what the processor's own block costs, MIDI walk, settings, layer checks, clears and mixing,
    beside the engines and the chain. */
void OrganB3RotaryWithChain(benchmark::State& state)
{
    runOrganAlone(state, true);
}

/** A new instance made and prepared as a host scanning or opening a session does, with JUCE
    already running (warm); wall-clock seconds per instance, its destruction not counted. */
void NewInstance(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    for (auto _ : state)
    {
        auto processor = std::make_unique<OrvelProcessor>();
        processor->setPlayConfigDetails(0, 2, kRate, 256);
        processor->prepareToPlay(kRate, 256);
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer none;
        processor->processBlock(buffer, none);
        state.PauseTiming();
        processor.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(Idle)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BusyMix)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(DenseMidi)->Arg(32)->Arg(128)->Arg(512);
// The rows of the speed table (scripts/bench.sh).
BENCHMARK(IdleAllOn)->Arg(256);
BENCHMARK(IdleAllOnWholeChain)->Arg(256);
BENCHMARK(FirstNote)->ArgNames({ "section", "note" })->ArgsProduct({ { 0, 1, 2, 3, 4 }, { 0, 1 } });
BENCHMARK(FirstNote)->ArgNames({ "section", "note" })->Args({ 2, 8 }); // the synth, eight keys
BENCHMARK(SilenceAfterNote)->ArgName("section")->DenseRange(0, 3);
BENCHMARK(PianoChord)->ArgNames({ "notes", "frames" })->ArgsProduct({ { 1, 16 }, { 256 } });
BENCHMARK(OrganB3Rotary)->Arg(256);
BENCHMARK(OrganB3RotaryEngineOnly)->Arg(256);
// Small host blocks, where each block's fixed cost weighs.
BENCHMARK(PianoChord)->ArgNames({ "notes", "frames" })->ArgsProduct({ { 1, 16 }, { 32, 64 } });
BENCHMARK(OrganB3Rotary)->ArgName("frames")->Arg(32)->Arg(64);
BENCHMARK(OrganB3RotaryEngineOnly)->ArgName("frames")->Arg(32)->Arg(64);
BENCHMARK(OrganB3RotaryWithChain)->ArgName("frames")->Arg(32)->Arg(64)->Arg(256);
BENCHMARK(NewInstance)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
