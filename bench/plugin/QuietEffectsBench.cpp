// The reverb, output volume and limiter of the global chain on a sounding stereo signal (or on
// silence, sounding:0, where every stage is at rest; or loud, sounding:2, over the limiter's
// threshold so that its gain stages work), in
// 256-frame blocks: one stage after the other (fused:0) or with the limiter's envelopes inside
// the reverb's damping loop, as the processor runs them (fused:1, sv::reverbAndLimit). The
// frames:32 rows take the fused chain in 32-frame blocks, where its fixed cost per block weighs.

#include "plugin/QuietEffects.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
void runChain(benchmark::State& state, int block)
{
    const juce::ScopedNoDenormals noDenormals;
    const double rate = 48000.0;
    sv::QuietReverb reverb;
    reverb.prepare(rate);
    juce::Reverb::Parameters p;
    p.wetLevel = 0.3f;
    reverb.setParameters(p);
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> volume;
    volume.reset(rate, 0.05);
    volume.setCurrentAndTargetValue(1.0f);
    sv::QuietLimiter limiter;
    limiter.prepare(rate);
    limiter.setThreshold(-1.0f);
    limiter.setRelease(100.0f);
    const int total = 48000;
    const float level = state.range(1) == 2 ? 1.5f : state.range(1) != 0 ? 0.3f : 0.0f;
    std::vector<float> sourceL(total), sourceR(total);
    for (int i = 0; i < total; ++i)
    {
        sourceL[static_cast<size_t>(i)] = level * std::sin(0.05f * static_cast<float>(i));
        sourceR[static_cast<size_t>(i)] = level * std::sin(0.051f * static_cast<float>(i));
    }
    std::vector<float> l(static_cast<size_t>(block)), r(static_cast<size_t>(block));
    const bool fused = state.range(0) != 0;
    int at = 0;
    for (auto _ : state)
    {
        std::copy_n(sourceL.begin() + at, block, l.begin());
        std::copy_n(sourceR.begin() + at, block, r.begin());
        at = (at + block) % (total - block);
        if (fused)
            sv::reverbAndLimit(reverb, volume, limiter, l.data(), r.data(), block);
        else
        {
            reverb.processStereo(l.data(), r.data(), block);
            sv::applyStereoGain(volume, l.data(), r.data(), block);
            limiter.processStereo(l.data(), r.data(), block);
        }
        benchmark::DoNotOptimize(l.data());
    }
    state.counters["us_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * block / rate,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void ReverbVolumeLimiter(benchmark::State& state)
{
    runChain(state, 256);
}

void ReverbVolumeLimiterFrames(benchmark::State& state)
{
    runChain(state, static_cast<int>(state.range(2)));
}
} // namespace

BENCHMARK(ReverbVolumeLimiter)->ArgNames({ "fused", "sounding" })->ArgsProduct({ { 0, 1 }, { 0, 1, 2 } });
BENCHMARK(ReverbVolumeLimiterFrames)->ArgNames({ "fused", "sounding", "frames" })->ArgsProduct({ { 1 }, { 1, 2 }, { 32 } });
