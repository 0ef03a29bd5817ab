// FM engine render cost: held voices of an eight-operator algorithm with feedback (row 36: a
// six-operator stack with feedback on operator 2, plus two more carriers) at 48 kHz.
// Reports nanoseconds per voice-sample; sweeps voice count and host block size. The engine as it
// was before its render loop was tuned (the tests' reference copy) runs beside it for comparison.
#include "BenchUnits.h"
#include "engines/FmxEngine.h"
#include "tests/engines/FmxEngineReference.cpp" // built into this benchmark only

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
sv::ysfc::Performance benchPerformance(int feedback, int algorithm = 36)
{
    sv::ysfc::FmPart part;
    part.algorithm = algorithm;
    part.feedback = feedback;
    part.lfoSpeed = 40;
    part.lfoPitchDepth = 10;
    part.lfoAmpDepth = 10;
    for (int n = 0; n < 8; ++n)
    {
        auto& op = part.ops[size_t(n)];
        op.outputLevel = 80 + n;
        op.coarse = 1 + n % 3;
        op.detune = 12 + n;
        op.time1 = 20;
        op.time2 = 40;
        op.time3 = 60;
        op.level3 = 85;
        op.pitchModSens = 2;
        op.ampModSens = 1;
        op.form = n % 2 == 0 ? 0 : 2; // half sines, half spectral forms
        op.skirt = 3;
    }
    sv::ysfc::Performance perf;
    perf.fmParts = { part };
    return perf;
}

template <typename Engine>
void render(benchmark::State& state, int feedback, int algorithm = 36)
{
    const int voiceCount = int(state.range(0));
    const int blockSize = int(state.range(1));
    const sv::ysfc::Performance perf = benchPerformance(feedback, algorithm);
    sv::fmx::FmxEngine::prepareTables(perf);
    Engine engine;
    engine.prepare(48000.0);
    engine.setPerformance(&perf);
    for (int v = 0; v < voiceCount; ++v)
        engine.noteOn(36 + v, 100);
    std::vector<float> left(static_cast<size_t>(blockSize)), right(static_cast<size_t>(blockSize));
    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        engine.render(left.data(), right.data(), blockSize);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    if (engine.activeVoices() != voiceCount)
        state.SkipWithError("voices ended during the run");
    const double voiceSamples = double(voiceCount) * blockSize;
    // Seconds per voice-sample, shown with an SI prefix ("25n" is 25 ns).
    state.counters["per voice-sample"] = benchmark::Counter(
        voiceSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["voice-samples/s"] =
        benchmark::Counter(voiceSamples, benchmark::Counter::kIsIterationInvariantRate);
    // Per operator-voice: every voice runs the algorithm's eight operators.
    sv::bench::setAudioCost(state, clock, 8.0 * voiceCount, blockSize);
}

void renderWithFeedback(benchmark::State& state) { render<sv::fmx::FmxEngine>(state, 7); }
void renderWithoutFeedback(benchmark::State& state) { render<sv::fmx::FmxEngine>(state, 0); }
// Row 0: eight carriers without modulators, the row of the FM sound in ProcessorBench FirstNote;
// one voice of it is the FM engine's share of a first note.
void renderCarriers(benchmark::State& state) { render<sv::fmx::FmxEngine>(state, 0, 0); }
void referenceCarriers(benchmark::State& state) { render<sv::fmx_reference::FmxEngine>(state, 0, 0); }
void referenceWithFeedback(benchmark::State& state) { render<sv::fmx_reference::FmxEngine>(state, 7); }
void referenceWithoutFeedback(benchmark::State& state) { render<sv::fmx_reference::FmxEngine>(state, 0); }
} // namespace

BENCHMARK(renderWithFeedback)->ArgsProduct({ { 1, 8, 32 }, { 64, 256, 512 } })->ArgNames({ "voices", "block" });
BENCHMARK(referenceWithFeedback)->Args({ 8, 256 })->ArgNames({ "voices", "block" });
// The same voices without feedback, whose operators have no sample-to-sample dependency.
BENCHMARK(renderWithoutFeedback)->Args({ 32, 512 })->ArgNames({ "voices", "block" });
BENCHMARK(referenceWithoutFeedback)->Args({ 32, 512 })->ArgNames({ "voices", "block" });
BENCHMARK(renderCarriers)->Args({ 1, 256 })->ArgNames({ "voices", "block" });
BENCHMARK(referenceCarriers)->Args({ 1, 256 })->ArgNames({ "voices", "block" });
