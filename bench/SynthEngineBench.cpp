// Synth engine render cost at 48 kHz, reported as time per voice-sample.
//   BM_SynthWorstCase: 24 voices × 4 unison copies of the saw through the ladder filter with
//   drive and resonance, LFO on the cutoff and vibrato on: the heaviest patch there is.
//   BM_SynthPlain: 8 voices of the default patch (one saw copy, "LP24").
//   BM_SynthPlainStruck: the same with the keys struck again every second of audio, so the
//   filter and oscillator envelopes spend the run decaying, as they do after a key goes down
//   (the plain case holds long past their end).
//   BM_SynthPlainVoices: the struck default patch with 0 to 16 voices, the steps between them the
//   cost of a voice added (what the per-voice comparison with a peer measures; past eight, what
//   each further group of lanes costs; 4 → 5 beside 8 → 9, the step of a vector of four begun);
//   the time is the whole engine's, not divided by the voices.
//   BM_SynthPlainReference, BM_SynthWorstCaseReference: the same on the scalar engine the tests
//   keep as their reference, built into this program so both run side by side.
// Arguments: block size in samples.

#include "BenchUnits.h"
#include "engines/SynthEngine.h"
// The reference engine's source is compiled here; its private types use its own anonymous
// namespace, which GCC flags when they are not in the main file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
#include "tests/engines/SynthEngineReference.cpp"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
template <typename Engine = sv::synth::SynthEngine>
void runPatch(benchmark::State& state, const sv::synth::SynthParams& params, int voiceCount, bool strikeEachSecond = false,
              bool wholeEngine = false)
{
    const int block = static_cast<int>(state.range(0));
    Engine engine;
    engine.prepare(48000.0);
    engine.params = params;
    for (int i = 0; i < voiceCount; ++i)
        engine.noteOn(36 + i * 2, 100);
    std::vector<float> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
    const sv::bench::CpuClock clock;
    const int blocksPerSecond = 48000 / block;
    int blocks = 0;
    for (auto _ : state)
    {
        if (strikeEachSecond && ++blocks == blocksPerSecond)
        {
            blocks = 0;
            for (int i = 0; i < voiceCount; ++i)
                engine.noteOn(36 + i * 2, 100);
        }
        engine.render(left.data(), right.data(), block);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    if (engine.activeVoiceCount() != voiceCount)
        state.SkipWithError("voices ended during the run");
    const double voiceSamples = static_cast<double>(state.iterations()) * block * voiceCount;
    // Seconds of CPU time per voice-sample (shown with an SI prefix, e.g. 60n = 60 ns).
    if (voiceCount > 0)
        state.counters["per-voice-sample"] =
            benchmark::Counter(voiceSamples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    sv::bench::setAudioCost(state, clock, wholeEngine ? 1 : voiceCount, block);
    // Fraction of one core that real-time playback at 48 kHz takes.
}

sv::synth::SynthParams worstCase()
{
    sv::synth::SynthParams p;
    p.source = 0;
    p.category = 0;
    p.wave = 2; // "Pure Saw"
    p.unison = 3;
    p.filterType = 2; // "LPM"
    p.cutoff = 80;
    p.reso = 100;
    p.drive = 3;
    p.fEnvAmt = 60;
    p.lfoTarget = 3;
    p.lfoAmt = 40;
    p.vibMode = 1;
    return p;
}

using Reference = sv::synth_reference::SynthEngine;

void BM_SynthWorstCase(benchmark::State& state) { runPatch(state, worstCase(), sv::synth::SynthEngine::kVoiceCount); }
void BM_SynthWorstCaseReference(benchmark::State& state)
{
    runPatch<Reference>(state, worstCase(), sv::synth::SynthEngine::kVoiceCount);
}
void BM_SynthPlain(benchmark::State& state) { runPatch(state, sv::synth::SynthParams {}, 8); }
void BM_SynthPlainReference(benchmark::State& state) { runPatch<Reference>(state, sv::synth::SynthParams {}, 8); }
void BM_SynthPlainStruck(benchmark::State& state) { runPatch(state, sv::synth::SynthParams {}, 8, true); }
void BM_SynthPlainVoices(benchmark::State& state)
{
    runPatch(state, sv::synth::SynthParams {}, static_cast<int>(state.range(1)), true, true);
}
void BM_SynthPlainStruckReference(benchmark::State& state)
{
    runPatch<Reference>(state, sv::synth::SynthParams {}, 8, true);
}
} // namespace

BENCHMARK(BM_SynthWorstCase)->Arg(64)->Arg(512);
BENCHMARK(BM_SynthWorstCaseReference)->Arg(64)->Arg(512);
BENCHMARK(BM_SynthPlain)->Arg(64)->Arg(256)->Arg(512);
BENCHMARK(BM_SynthPlainReference)->Arg(256);
BENCHMARK(BM_SynthPlainStruck)->Arg(256);
BENCHMARK(BM_SynthPlainVoices)->ArgNames({ "block", "voices" })->ArgsProduct({ { 256 }, { 0, 1, 2, 4, 5, 8, 9, 12, 16 } });
BENCHMARK(BM_SynthPlainStruckReference)->Arg(256);
