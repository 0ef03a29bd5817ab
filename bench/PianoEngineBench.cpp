// Piano engine render cost: looped stereo voices with the pedal down at 48 kHz.
// per_voice_sample (CPU time per voice-sample) is the figure to compare; a free voice costs almost nothing.

// The vector helpers of simd/Lanes.h are inlined: GCC's note on how such arguments pass between
// separately built objects does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#include "BenchPiano.h"
#include "BenchUnits.h"
#include "engines/PianoEngine.h"
#include "simd/Dispatch.h"
#include "simd/Lanes.h"
#include "simd/Window.h"
// The engine as it was before its lane loops (kept with the tests, which compare the two within
// the level follower's rounding), built into this benchmark so that both figures come from the same run.
#include "tests/engines/PianoEngineReference.cpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{
/** The shared bench piano (BenchPiano.h), built once. */
const sv::PianoSound& benchPiano()
{
    static const std::unique_ptr<sv::PianoSound> sound = sv::bench::makeBenchPiano();
    return *sound;
}

/** Renders blocks into `left` and `right` (cleared first for each block with `clear`) for as
    long as the benchmark runs; the run is marked failed if fewer than `voices` still sound. */
template <typename Engine>
void playBlocks(benchmark::State& state, Engine& engine, std::vector<float>& left, std::vector<float>& right,
                int voices, bool clear)
{
    const int block = static_cast<int>(left.size());
    for (auto _ : state)
    {
        if (clear)
        {
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
        }
        engine.render(left.data(), right.data(), block);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    if (engine.activeVoices() != voices)
        state.SkipWithError("voices ended during the run");
}

/** `staggered`: the voices start a few samples apart (as notes come from a host, anywhere in a
    block), so that each one's place in the level follower's grid of eight samples differs. */
template <typename Engine>
void renderPiano(benchmark::State& state, bool staggered = false)
{
    const int voices = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    Engine engine;
    engine.prepare(48000.0);
    engine.setSound(&benchPiano());
    engine.tune = 7.0f; // every voice off the recorded pitch, so all interpolate
    engine.setSustain(true);
    std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    for (int v = 0; v < voices; ++v)
    {
        engine.noteOn(16 + v, 100);
        if (staggered)
            engine.render(left.data(), right.data(), 1 + 2 * (v % 4));
    }

    const sv::bench::CpuClock clock;
    playBlocks(state, engine, left, right, voices, false);

    if (voices == 0)
        return;
    sv::bench::setAudioCost(state, clock, voices, block);
    const double voiceSamples = static_cast<double>(voices) * block;
    state.counters["voice_samples_per_s"] = benchmark::Counter(voiceSamples, benchmark::Counter::kIsIterationInvariantRate);
        state.counters["per_voice_sample"] = benchmark::Counter(
        voiceSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PianoRender(benchmark::State& state)
{
    renderPiano<sv::PianoEngine>(state);
}

void BM_PianoRenderStaggered(benchmark::State& state)
{
    renderPiano<sv::PianoEngine>(state, true);
}

/** The same with the one-sample-at-a-time engine the tests keep as reference. */
void BM_PianoRenderScalarReference(benchmark::State& state)
{
    renderPiano<sv::piano_reference::PianoEngine>(state);
}

/** The engine alone playing what ProcessorBench's PianoChord plays through the whole processor:
    key 60 (notes:1) or the sixteen keys 36, 39, ... 81 (notes:16) struck at velocity 100 at
    the start of a block, no pedal, no tuning, in blocks of `frames`; (notes:16 - notes:1) / 15
    is the engine's share of what a voice costs the processor there, and at small blocks notes:16
    shows what each block costs the engine on top of its samples. */
void BM_PianoChord(benchmark::State& state)
{
    const int notes = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    sv::PianoEngine engine;
    engine.prepare(48000.0);
    engine.setSound(&benchPiano());
    for (int k = 0; k < notes; ++k)
        engine.noteOn(notes == 1 ? 60 : 36 + 3 * k, 100);
    std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    const sv::bench::CpuClock clock;
    playBlocks(state, engine, left, right, notes, true);
    sv::bench::setAudioCost(state, clock, 1, block);
}

/** The bare form of the engine's read: eight positions at a time, stepped as p + k r (the form
    the engine takes inside a binade), 4-point Catmull-Rom of the stereo frames mixed at a fixed
    gain, the loop wrapped once per eight samples; no envelope, decay or level follower. */
SV_DISPATCH void bareLanes(const int16_t* data, double& position, double step, float* left, float* right, int n)
{
    using namespace sv::dsp;
    Doubles places;
    for (int k = 0; k < kLanes; ++k)
        places[k] = k;
    double p = position;
    for (int i = 0; i + kLanes <= n; i += kLanes)
    {
        const double r = (p + step) - p;
        Floats yl, yr;
        interpolateAt<2>(data, p + places * r, yl, yr);
        storeLanes(left + i, loadLanes<Floats>(left + i) + yl * 1.0e-5f);
        storeLanes(right + i, loadLanes<Floats>(right + i) + yr * 1.0e-5f);
        p += kLanes * r;
        if (p >= 66000.0 - kLanes * 2.0)
            p -= 44000.0;
    }
    position = p;
}

#if SV_PAIRS_READ
/** The same read as the engine makes it on CPUs with AVX2: the stereo frames taken in pairs, or
    (`Halves`, at steps up to dsp::kHalvesStep, these voices' steps) each half of the lanes
    picking its frames from a window of eight (simd/Window.h). */
template <bool Halves>
SV_AVX2 void bareEightLanes(const int16_t* data, double& position, double step, float* left, float* right, int n)
{
    using namespace sv::dsp;
    Doubles places;
    for (int k = 0; k < kLanes; ++k)
        places[k] = k;
    double p = position;
    for (int i = 0; i + kLanes <= n; i += kLanes)
    {
        const double r = (p + step) - p;
        Ints j;
        Floats f, yl, yr;
        splitPositions(p + places * r, j, f);
        if constexpr (Halves)
            interpolateStereoHalves(data, j, f, yl, yr);
        else
            interpolateStereoPairs(data, j, f, yl, yr);
        storeLanes(left + i, loadLanes<Floats>(left + i) + yl * 1.0e-5f);
        storeLanes(right + i, loadLanes<Floats>(right + i) + yr * 1.0e-5f);
        p += kLanes * r;
        if (p >= 66000.0 - kLanes * 2.0)
            p -= 44000.0;
    }
    position = p;
}
#endif

#if SV_DISPATCH_AVX512
/** The same read as the engine makes it on CPUs with AVX-512: sixteen positions at a time from a
    window of frames (simd/Window.h). */
SV_AVX512 void bareWindowLanes(const int16_t* data, double& position, double step, float* left, float* right, int n)
{
    using namespace sv::dsp;
    Doubles16 places;
    for (int k = 0; k < kWindowLanes; ++k)
        places.set(k, k);
    double p = position;
    for (int i = 0; i + kWindowLanes <= n; i += kWindowLanes)
    {
        const double r = (p + step) - p;
        Floats16 yl, yr;
        interpolateWindow<2>(data, p + places * r, static_cast<int>(p), yl, yr);
        storeLanes(left + i, loadLanes<Floats16>(left + i) + yl * 1.0e-5f);
        storeLanes(right + i, loadLanes<Floats16>(right + i) + yr * 1.0e-5f);
        p += kWindowLanes * r;
        if (p >= 66000.0 - kWindowFrames * 2.0)
            p -= 44000.0;
    }
    position = p;
}
#endif

/** The read in the form the engine takes on this CPU. */
void bareRead(const int16_t* data, double& position, double step, float* left, float* right, int n)
{
#if SV_DISPATCH_AVX512
    static const bool window = sv::PianoEngine::widestLanes() == sv::dsp::kWindowLanes;
    if (window)
        return bareWindowLanes(data, position, step, left, right, n);
#endif
#if SV_PAIRS_READ
    static const bool pairs = sv::PianoEngine::widestLanes() == sv::dsp::kLanes;
    if (pairs)
        return bareEightLanes<false>(data, position, step, left, right, n);
#endif
    bareLanes(data, position, step, left, right, n);
}

/** The voices' reads of the floor rows, each with `read` (bareRead or a form of it) and nothing
    else. */
template <typename Read>
void runBareReads(benchmark::State& state, Read read)
{
    const int voices = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    const sv::PianoSound& sound = benchPiano();
    struct Bare
    {
        const int16_t* data;
        double position;
        double step;
    };
    std::vector<Bare> bare;
    for (int v = 0; v < voices; ++v)
        bare.push_back({sound.audio[static_cast<std::size_t>(3 * (v % 22))].samples.data(), 22050.0 + 37.0 * v,
                        0.9 + 0.001 * v});
    std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        for (auto& b : bare)
            read(b.data, b.position, b.step, left.data(), right.data(), block);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    const double voiceSamples = static_cast<double>(voices) * block;
    state.counters["per_voice_sample"] = benchmark::Counter(
        voiceSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    sv::bench::setAudioCost(state, clock, voices, block);
}

/** Floor: the same voices' reads with nothing else (bareRead). The engine's cost above this is
    its features. */
void BM_BareInterpolation(benchmark::State& state)
{
    runBareReads(state, bareRead);
}

#if SV_PAIRS_READ
/** The floor of AVX2's eight lanes at these voices' steps (up to dsp::kHalvesStep): the same voices'
    reads from windows (bareEightLanes<true>), on CPUs with AVX2. */
void BM_BareHalvesInterpolation(benchmark::State& state)
{
    if (!sv::dsp::wideVectors())
    {
        state.SkipWithError("this CPU has no AVX2");
        return;
    }
    runBareReads(state, bareEightLanes<true>);
}
#endif

BENCHMARK(BM_PianoRender)->ArgNames({"voices", "block"})->ArgsProduct({{96}, {64, 512}});
BENCHMARK(BM_PianoRender)->ArgNames({"voices", "block"})->ArgsProduct({{0, 16}, {512}});
BENCHMARK(BM_BareInterpolation)->ArgNames({"voices", "block"})->ArgsProduct({{96}, {64, 512}});
// The rows of the speed table (scripts/bench.sh): 256-frame blocks.
BENCHMARK(BM_PianoRender)->ArgNames({"voices", "block"})->Args({16, 256});
BENCHMARK(BM_PianoRenderStaggered)->ArgNames({"voices", "block"})->Args({16, 256});
BENCHMARK(BM_BareInterpolation)->ArgNames({"voices", "block"})->Args({16, 256});
#if SV_PAIRS_READ
BENCHMARK(BM_BareHalvesInterpolation)->ArgNames({"voices", "block"})->Args({16, 256});
#endif
BENCHMARK(BM_PianoChord)->ArgNames({"notes", "frames"})->ArgsProduct({{1, 16}, {256}});
BENCHMARK(BM_PianoRenderScalarReference)->ArgNames({"voices", "block"})->Args({16, 256});
// Small host blocks, where each block's fixed cost weighs.
BENCHMARK(BM_PianoChord)->ArgNames({"notes", "frames"})->ArgsProduct({{1, 16}, {32, 64}});
} // namespace
