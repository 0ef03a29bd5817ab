// Organ engine and rotary speaker render cost at 48 kHz, with the notes held past their attack
// (and, in BM_B3StruckChordSecond, the second after they are struck, as the LV2 comparison with
// setBfree plays it).
// rtf is seconds of audio per second of CPU; per_sample is the cost of one
// rendered mono sample (organ) or stereo frame (rotary); per_generator_sample divides the
// organ's cost by its sounding generators.

#include "BenchUnits.h"
#include "engines/OrganEngine.h"
#include "engines/Rotary.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <vector>

namespace
{
using sv::organ::OrganEngine;
using sv::organ::OrganParams;
using sv::organ::Rotary;

constexpr double kRate = 48000.0;

void setCounters(benchmark::State& state, const sv::bench::CpuClock& clock, int block, int generators)
{
    state.counters["per_sample"] = benchmark::Counter(
        block, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    sv::bench::setAudioCost(state, clock, 1, block, kRate);
    if (generators > 0)
    {
        state.counters["generators"] = generators;
        state.counters["per_generator_sample"] = benchmark::Counter(
            double(generators) * block,
            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
}

/** Renders a held chord: `keys` keys from `lowKey` (every key when keys is 128). */
void runOrgan(benchmark::State& state, const OrganParams& params, int lowKey, int keys, bool withRotary)
{
    const int block = static_cast<int>(state.range(0));
    OrganEngine engine;
    engine.setParams(params);
    engine.prepare(kRate);
    Rotary rotary;
    rotary.speed = 1;
    rotary.drive = 0.6f;
    rotary.prepare(kRate);

    for (int k = 0; k < keys; ++k)
        engine.noteOn(keys == 128 ? k : lowKey + (k * 7) % 36);
    std::vector<float> mono(static_cast<std::size_t>(block)), left(mono.size()), right(mono.size());
    for (int done = 0; done < int(0.2 * kRate); done += block) // past every attack
        engine.render(mono.data(), block);

    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        engine.render(mono.data(), block);
        if (withRotary)
            rotary.process(mono.data(), left.data(), right.data(), block);
        benchmark::DoNotOptimize(mono.data());
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, clock, block, engine.getActiveCount());
}

/** B3, ten keys, all drawbars out, percussion, chorus C3, rotary fast with drive. */
void BM_B3ChordFullWithRotary(benchmark::State& state)
{
    OrganParams p;
    p.model = 0;
    p.drawbars.fill(8.0f);
    p.percOn = true;
    p.vibOn = true;
    p.vibType = 5;
    runOrgan(state, p, 48, 10, true);
}
BENCHMARK(BM_B3ChordFullWithRotary)->Arg(64)->Arg(256)->Arg(1024);

/** Pipe 1, ten keys on all nine ranks. */
void BM_Pipe1ChordAllRanks(benchmark::State& state)
{
    OrganParams p;
    p.model = 3;
    p.drawbars.fill(8.0f);
    runOrgan(state, p, 48, 10, false);
}
BENCHMARK(BM_Pipe1ChordAllRanks)->Arg(64)->Arg(256)->Arg(1024);

/** Stress: every key down on Pipe 1 with all ranks (the most generators any setting sounds). */
void BM_Pipe1AllKeys(benchmark::State& state)
{
    OrganParams p;
    p.model = 3;
    p.drawbars.fill(8.0f);
    runOrgan(state, p, 0, 128, false);
}
BENCHMARK(BM_Pipe1AllKeys)->Arg(256);

/** The rotary alone: fast rotors with drive; at 32 frames what each block costs on top of its
    samples weighs. */
void BM_RotaryDrive(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    Rotary rotary;
    rotary.speed = 1;
    rotary.drive = 0.6f;
    rotary.prepare(kRate);
    std::vector<float> in(static_cast<std::size_t>(block)), left(in.size()), right(in.size());
    for (int i = 0; i < block; ++i)
        in[static_cast<std::size_t>(i)] = 0.3f * std::sin(0.05f * float(i));
    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        rotary.process(in.data(), left.data(), right.data(), block);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, clock, block, 0);
}
BENCHMARK(BM_RotaryDrive)->Arg(32)->Arg(256);

/** The processor's default B3 setting (three drawbars, key click) and the slow rotary with its
    default drive, as the LV2 comparison with setBfree plays them. */
void prepareDefaultB3(OrganEngine& engine, Rotary& rotary)
{
    OrganParams p;
    p.drawbars = { 8, 8, 8, 0, 0, 0, 0, 0, 0 };
    p.click = 0.5f;
    engine.setParams(p);
    engine.prepare(kRate);
    rotary.speed = 0;
    rotary.drive = 0.15f;
    rotary.prepare(kRate);
}

/** The second after a chord is struck, as the LV2 comparison with setBfree plays it: the
    processor's default B3 setting (three drawbars, key click), ten keys struck together at the
    start of the second, the slow rotary with its default drive, 256-frame blocks. The keys are
    then released and three seconds rendered unmeasured, so every second starts from rest.
    us_per_s counts the measured seconds only. */
void BM_B3StruckChordSecond(benchmark::State& state)
{
    constexpr int block = 256;
    constexpr int keys[] = { 48, 52, 55, 59, 60, 62, 64, 67, 71, 72 };
    OrganEngine engine;
    Rotary rotary;
    prepareDefaultB3(engine, rotary);
    std::vector<float> mono(block), left(block), right(block);
    auto renderSeconds = [&](int seconds) {
        for (int done = 0; done < seconds * int(kRate); done += block)
        {
            engine.render(mono.data(), block);
            rotary.process(mono.data(), left.data(), right.data(), block);
            benchmark::DoNotOptimize(left.data());
            benchmark::ClobberMemory();
        }
    };
    double measured = 0.0;
    for (auto _ : state)
    {
        const sv::bench::CpuClock clock;
        for (const int key : keys)
            engine.noteOn(key);
        renderSeconds(1);
        measured += clock.seconds();
        state.PauseTiming();
        for (const int key : keys)
            engine.noteOff(key);
        renderSeconds(3);
        state.ResumeTiming();
    }
    if (state.iterations() > 0)
        state.counters["us_per_s"] = benchmark::Counter(1.0e6 * measured / double(state.iterations()));
}
BENCHMARK(BM_B3StruckChordSecond)->Unit(benchmark::kMillisecond);

/** `keys` held through the slow rotary of the default setting, past their attack, in blocks of
    the benchmark's first argument. */
void runSlowRotary(benchmark::State& state, std::initializer_list<int> keys)
{
    const int block = static_cast<int>(state.range(0));
    OrganEngine engine;
    Rotary rotary;
    prepareDefaultB3(engine, rotary);
    for (const int key : keys)
        engine.noteOn(key);
    std::vector<float> mono(static_cast<std::size_t>(block)), left(mono.size()), right(mono.size());
    for (int done = 0; done < int(0.2 * kRate); done += block)
        engine.render(mono.data(), block);
    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        engine.render(mono.data(), block);
        rotary.process(mono.data(), left.data(), right.data(), block);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, clock, block, engine.getActiveCount());
}

/** The same chord and setting held (past its attack): the steady part of that second, in blocks
    of `frames`. */
void BM_B3HeldChordSlowRotary(benchmark::State& state)
{
    runSlowRotary(state, { 48, 52, 55, 59, 60, 62, 64, 67, 71, 72 });
}
BENCHMARK(BM_B3HeldChordSlowRotary)->ArgName("frames")->Arg(32)->Arg(64)->Arg(256);

/** One key of the default setting through the slow rotary with its default drive, held past its
    attack, in blocks of `frames`: the organ's and the rotary's share of the first note over an
    idle plug-in (ProcessorBench's FirstNote/section:1). */
void BM_B3OneKeySlowRotary(benchmark::State& state)
{
    runSlowRotary(state, { 60 });
}
BENCHMARK(BM_B3OneKeySlowRotary)->ArgName("frames")->Arg(64)->Arg(256);

/** Plain reference: the same number of linearly interpolated wavetable reads with fixed
    levels and no ramps, percussion, vibrato or output stage. */
void BM_BareWavetables(benchmark::State& state)
{
    const int generators = static_cast<int>(state.range(0));
    const int block = 256;
    std::vector<float> table(OrganEngine::kTableSize + 1);
    for (int j = 0; j <= OrganEngine::kTableSize; ++j)
        table[static_cast<std::size_t>(j)] = std::sin(6.2831853f * float(j) / OrganEngine::kTableSize);
    std::vector<double> phase(static_cast<std::size_t>(generators)), step(phase.size());
    for (int g = 0; g < generators; ++g)
        step[static_cast<std::size_t>(g)] = 440.0 * std::pow(2.0, (g % 88 - 40) / 12.0) / kRate;
    std::vector<float> out(static_cast<std::size_t>(block));
    const sv::bench::CpuClock clock;
    for (auto _ : state)
    {
        std::fill(out.begin(), out.end(), 0.0f);
        for (int g = 0; g < generators; ++g)
        {
            double x = phase[static_cast<std::size_t>(g)];
            const double s = step[static_cast<std::size_t>(g)];
            for (int i = 0; i < block; ++i)
            {
                const double p = x * OrganEngine::kTableSize;
                const int j = int(p);
                const float f = float(p - j);
                out[static_cast<std::size_t>(i)] += (table[std::size_t(j)] + f * (table[std::size_t(j) + 1] - table[std::size_t(j)])) * 0.5f;
                x += s;
                if (x >= 1.0)
                    x -= 1.0;
            }
            phase[static_cast<std::size_t>(g)] = x;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, clock, block, generators);
}
BENCHMARK(BM_BareWavetables)->Arg(90)->Arg(1152);
} // namespace
