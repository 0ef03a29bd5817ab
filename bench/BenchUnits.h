// Shared units for the benchmarks: CPU milliseconds per second of audio, the figure the speed
// table in scripts/bench.sh compares against its goals.
#pragma once

#include <benchmark/benchmark.h>

namespace sv::bench
{
/** Sets the counter "ms_per_s": CPU milliseconds spent per second of audio at `rate`, for each
    of `units` (voices, operator-voices, or 1 for a whole instrument), with `block` frames
    rendered per iteration. */
inline void setMsPerSecond(benchmark::State& state, double units, int block, double rate = 48000.0)
{
    // Inverted rate: CPU seconds per (units × seconds of audio × 1e-3) reads in milliseconds.
    state.counters["ms_per_s"] = benchmark::Counter(
        units * block / rate * 1.0e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
} // namespace sv::bench
