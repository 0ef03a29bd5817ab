// Sample layer render cost: looped stereo 16-bit strokes at 48 kHz, every voice at its own
// pitch so reads never line up. Reports nanoseconds per voice-sample.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "BenchUnits.h"
#include "engines/SampleEngine.h"
#include "simd/Dispatch.h"
#include "simd/Lanes.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
sv::nsmp::SampleSound loopedStereoSound()
{
    sv::nsmp::SampleSound sound;
    sv::nsmp::SampleSound::Stroke s;
    s.frames = 44100 * 2;
    s.channels = 2;
    s.sampleRate = 44100.0;
    for (int f = 0; f < s.frames; ++f)
    {
        s.data.push_back(int16_t(std::lround(12000.0 * std::sin(2.0 * M_PI * f / 100.0))));
        s.data.push_back(int16_t(std::lround(12000.0 * std::sin(2.0 * M_PI * f / 100.0 + 1.0))));
    }
    s.loop = true;
    s.loopStart = 44100;
    s.loopEnd = s.frames;
    sound.strokes.push_back(std::move(s));
    sv::nsmp::SampleSound::Zone z;
    z.rootKey = 60;
    sound.zones.push_back(z);
    return sound;
}

void renderVoices(benchmark::State& state)
{
    const int voices = int(state.range(0));
    const int block = int(state.range(1));
    static const sv::nsmp::SampleSound sound = loopedStereoSound();
    sv::nsmp::SampleEngine engine;
    engine.prepare(48000.0);
    engine.release = 1000.0f; // released notes sound on, so voices stay distinct
    engine.setSound(&sound);
    for (int v = 0; v < voices; ++v)
        engine.noteOn(30 + v, 100);
    std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        engine.render(left.data(), right.data(), block);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    if (engine.activeVoices() != voices)
        state.SkipWithError("voices ended during the run");
    const double voiceSamples = double(state.iterations()) * voices * block;
    state.counters["per_voice_sample"] =
        benchmark::Counter(voiceSamples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    sv::bench::setAudioCost(state, clock, voices, block);
}

/** Reference: the bare cubic read of one stereo stroke with no envelope, zone or loop logic.
    The engine's cost per voice-sample is read against this on the same machine. */
void plainCubicReference(benchmark::State& state)
{
    const int block = int(state.range(0));
    static const sv::nsmp::SampleSound sound = loopedStereoSound();
    const auto& s = sound.strokes[0];
    std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    double position = 1.0;
    const double step = 44100.0 / 48000.0 * 1.0123;
    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        for (int i = 0; i < block; ++i)
        {
            const auto p = int64_t(position);
            const float t = float(position - double(p));
            const int16_t* f = s.data.data() + (p - 1) * 2;
            float y[8];
            for (int j = 0; j < 8; ++j)
                y[j] = f[j];
            auto cubic = [t](float a, float b, float c, float d) {
                return b + t * (0.5f * (c - a) + t * ((a - 2.5f * b + 2.0f * c - 0.5f * d) + t * (0.5f * (d - a) + 1.5f * (b - c))));
            };
            left[std::size_t(i)] += 0.3f * cubic(y[0], y[2], y[4], y[6]);
            right[std::size_t(i)] += 0.3f * cubic(y[1], y[3], y[5], y[7]);
            position += step;
            if (position >= double(s.frames - 2))
                position -= double(s.loopEnd - s.loopStart);
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_voice_sample"] = benchmark::Counter(
        double(state.iterations()) * block, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    sv::bench::setAudioCost(state, clock, 1, block);
}
/** One voice's bare read: the stereo Catmull-Rom of eight frames at a time with the engine's
    own lane helpers, a fixed gain and the loop's wrap, added into the output. Out of line and
    built like the engine's loops, so both run the same vector width. */
SV_DISPATCH void bareLaneRead(const sv::nsmp::SampleSound::Stroke& s, double& position, double step, float* left,
                              float* right, int n) noexcept
{
    using namespace sv::dsp;
    const double loopLength = double(s.loopEnd - s.loopStart);
    const double lastStart = double(s.frames - 3) - step * kLanes;
    Doubles offsets;
    for (int k = 0; k < kLanes; ++k)
        offsets[k] = step * k;
    for (int i = 0; i + kLanes <= n; i += kLanes)
    {
        if (position >= lastStart)
            position -= loopLength;
        const Doubles p = position + offsets;
        const Ints j = __builtin_convertvector(p, Ints);
        const Floats f = __builtin_convertvector(p - __builtin_convertvector(j, Doubles), Floats);
        Floats l, r;
        interpolateStereo(s.data.data(), j, f, l, r);
        storeLanes(left + i, loadLanes<Floats>(left + i) + 0.3f * l);
        storeLanes(right + i, loadLanes<Floats>(right + i) + 0.3f * r);
        position += step * kLanes;
    }
}

/** The floor of renderVoices: the same voices at the same pitches over the same looped stroke,
    each a bare lane read (no envelope, zone choice, pitch or gain changes). */
void bareLaneReference(benchmark::State& state)
{
    const int voices = int(state.range(0));
    const int block = int(state.range(1));
    static const sv::nsmp::SampleSound sound = loopedStereoSound();
    const auto& stroke = sound.strokes[0];
    std::vector<double> positions(static_cast<std::size_t>(voices), 1.0), steps;
    for (int v = 0; v < voices; ++v)
        steps.push_back(stroke.sampleRate / 48000.0 * std::exp2((30 + v - 60) / 12.0));
    std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        for (int v = 0; v < voices; ++v)
            bareLaneRead(stroke, positions[std::size_t(v)], steps[std::size_t(v)], left.data(), right.data(), block);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    sv::bench::setAudioCost(state, clock, voices, block);
}
} // namespace

BENCHMARK(bareLaneReference)->Args({16, 256})->ArgNames({"voices", "block"});
BENCHMARK(plainCubicReference)->Arg(256)->ArgName("block");
BENCHMARK(renderVoices)->ArgsProduct({{1, 16, 64}, {64, 256, 1024}})->ArgNames({"voices", "block"});
