// AWM engine render cost at 48 kHz: up to 64 looped voices, each through one of the filter
// structures (two cascaded sections, two parallel sections, one section, none), with the
// LFO running. per_voice_sample (CPU time per voice-sample) is the figure to compare; BM_BareInterpolation is the
// same reads with no envelope, filter or LFO.

#include "BenchUnits.h"
#include "engines/AwmEngine.h"
#include "formats/ysfc/AwmSamples.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
constexpr int kSamples = 96000;

/** One waveform of two seconds at 44.1 kHz, looped over its second half. */
const sv::awm::SampleSet& benchSet()
{
    // Built once, on the first call, by the lambda; every benchmark shares this set, and its
    // static lifetime keeps the pointer given to setPerformance valid for the whole run.
    static const sv::awm::SampleSet set = [] {
        sv::awm::SampleSet s;
        sv::ysfc::Keybank k;
        k.level = 255;
        k.rootKey = 60;
        k.sampleRate = 44100;
        k.loopStart = kSamples / 2;
        // The loop end is the last frame, inclusive, so the loop is 96000 - 48000 = 48000 frames
        // long.
        k.loopEnd = kSamples - 1;
        k.sampleCount = kSamples;
        std::vector<int16_t> pcm(static_cast<size_t>(kSamples));
        for (int i = 0; i < kSamples; ++i)
            pcm[static_cast<size_t>(i)] = static_cast<int16_t>(12000.0 * std::sin(0.0371 * i) + 3000.0 * std::sin(0.291 * i));
        // Stored under key 1, the wave that the element's waveBank and wave select and that
        // BM_BareInterpolation reads with waves.at(1); pcm[0] is the data of the single keybank.
        s.waves[1] = sv::awm::SampleSet::Wave { { k }, { pcm } };
        // Two bytes per int16 frame: 192000.
        s.totalBytes = 2 * kSamples;
        return s;
    }();
    return set;
}

// One part holding one element, with the filter structure given by the caller; the envelope,
// filter and LFO settings are the same for every type.
sv::ysfc::Performance benchPerformance(int filterType)
{
    sv::ysfc::AwmElement e;
    e.on = true;
    e.waveBank = 1;
    e.wave = 1;
    e.filterType = filterType;
    e.cutoff = 180;
    e.resonance = 40;
    e.distance = 150;
    e.fegAttackTime = 100;
    e.fegAttackLevel = 200;
    e.lfoSpeed = 40;
    e.lfoFilterDepth = 20;
    e.lfoPitchDepth = 5;
    sv::ysfc::AwmPart part;
    part.elements.push_back(e);
    sv::ysfc::Performance perf;
    perf.awmParts.push_back(part);
    return perf;
}

void renderLoop(benchmark::State& state, sv::awm::AwmEngine& engine, int voices, int block)
{
    std::vector<float> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
    const sv::bench::CpuClock clock;
    // Only this loop is timed, so building, preparing and starting the notes stay out of the
    // figures.
    for (auto _ : state)
    {
        engine.render(left.data(), right.data(), block);
        // These calls keep the rendered output live, so the compiler cannot drop the render.
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    // Each iteration counts, for example, 64 voices × 128 frames = 8192 voice-samples.
    const double voiceSamples = static_cast<double>(voices) * block;
    sv::bench::setAudioCost(state, clock, voices, block);
    state.counters["voice_samples_per_s"] = benchmark::Counter(voiceSamples, benchmark::Counter::kIsIterationInvariantRate);
        // A rate inverted gives seconds per voice-sample rather than voice-samples per second.
        state.counters["per_voice_sample"] = benchmark::Counter(
        voiceSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/** Arguments: voices, block size, filter type (0 two low-pass sections in series, 13 two in
    parallel, 4 one section, 17 none). */
void BM_AwmRender(benchmark::State& state)
{
    const int voices = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    const sv::ysfc::Performance perf = benchPerformance(static_cast<int>(state.range(2)));
    sv::awm::AwmEngine engine;
    engine.prepare(48000.0);
    engine.setPerformance(&perf, &benchSet());
    engine.tune = 7.0f; // every voice off the recorded pitch
    for (int v = 0; v < voices; ++v)
        engine.noteOn(30 + v, 100);
    renderLoop(state, engine, voices, block);
    // The looped wave should keep every voice sounding; if any voice ended, the run covered fewer
    // voices than counted and its figures are rejected.
    if (engine.activeVoices() != voices)
        state.SkipWithError("voices ended during the run");
}
BENCHMARK(BM_AwmRender)
    ->ArgNames({ "voices", "block", "type" })
    ->Args({ 64, 32, 0 })
    ->Args({ 64, 128, 0 })
    ->Args({ 64, 512, 0 })
    ->Args({ 16, 128, 0 })
    ->Args({ 1, 128, 0 })
    ->Args({ 16, 256, 0 })
    ->Args({ 64, 128, 13 })
    ->Args({ 64, 128, 4 })
    ->Args({ 64, 128, 17 });

/** Plain reference: the same looped reads with linear interpolation and a fixed gain. */
void BM_BareInterpolation(benchmark::State& state)
{
    const int voices = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    const auto& pcm = benchSet().waves.at(1).pcm[0];
    std::vector<double> positions(static_cast<size_t>(voices));
    std::vector<double> increments(static_cast<size_t>(voices));
    for (int v = 0; v < voices; ++v)
        increments[static_cast<size_t>(v)] = std::exp2((v - 30) / 12.0) * 44100.0 / 48000.0;
    std::vector<float> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
    const double loopStart = kSamples / 2, loopEnd = kSamples - 1;
    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        for (int v = 0; v < voices; ++v)
        {
            double pos = positions[static_cast<size_t>(v)];
            const double inc = increments[static_cast<size_t>(v)];
            for (int s = 0; s < block; ++s)
            {
                // Truncation gives the frame below the position, and pos - i is the fraction
                // between it and the next frame.
                const int i = static_cast<int>(pos);
                // At the last frame the partner is the loop start, so interpolation there crosses
                // the loop seam.
                const int next = i + 1 > loopEnd ? static_cast<int>(loopStart) : i + 1;
                const float x = static_cast<float>((pcm[static_cast<size_t>(i)]
                                                    + (pcm[static_cast<size_t>(next)] - pcm[static_cast<size_t>(i)]) * (pos - i))
                                                   * (1.0 / 32768.0));
                left[static_cast<size_t>(s)] += x * 0.05f;
                right[static_cast<size_t>(s)] += x * 0.05f;
                pos += inc;
                // For example, 96000.4 becomes 48000.4. One subtraction suffices, because the
                // largest step, about 6.2 at v = 63, is far below the loop length.
                if (pos >= loopEnd + 1.0)
                    pos -= loopEnd - loopStart + 1.0;
            }
            positions[static_cast<size_t>(v)] = pos;
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    const double voiceSamples = static_cast<double>(voices) * block;
    state.counters["per_voice_sample"] = benchmark::Counter(
        voiceSamples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    sv::bench::setAudioCost(state, clock, voices, block);
}
// The first pair matches BM_AwmRender's 64-voice, 128-frame rows.
BENCHMARK(BM_BareInterpolation)->ArgNames({ "voices", "block" })->Args({ 64, 128 })->Args({ 16, 256 });
} // namespace
