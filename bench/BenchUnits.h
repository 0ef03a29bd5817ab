// Shared units for the benchmarks: CPU time per second of audio, the figure the speed table in
// scripts/bench.sh compares against its goals, and the real-time factor.
#pragma once

#include <benchmark/benchmark.h>

#include <ctime>

namespace sv::bench
{
/** This thread's CPU time from construction on. Make one just before a benchmark's loop: the
    audio figures below are this clock's reading divided by the audio rendered. */
class CpuClock
{
public:
    CpuClock() noexcept : start(now()) {}

    /** CPU seconds this thread has spent since construction. */
    double seconds() const noexcept { return now() - start; }

private:
    static double now() noexcept
    {
        timespec t {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1.0e-9 * double(t.tv_nsec);
    }

    double start;
};

/** Sets two plain counters, printed as the numbers they are:
    "us_per_s", CPU microseconds spent per second of audio at `rate` for each of `units`
    (voices, operator-voices, or 1 for a whole instrument), and "rtf", the real-time factor
    (seconds of audio rendered per CPU second, all units together). `block` frames are rendered
    per iteration since `clock` started. */
inline void setAudioCost(benchmark::State& state, const CpuClock& clock, double units, int block,
                         double rate = 48000.0)
{
    const double audioSeconds = double(state.iterations()) * block / rate;
    const double cpuSeconds = clock.seconds();
    if (audioSeconds <= 0.0 || cpuSeconds <= 0.0)
        return;
    state.counters["us_per_s"] = benchmark::Counter(1.0e6 * cpuSeconds / (audioSeconds * units));
    state.counters["rtf"] = benchmark::Counter(audioSeconds / cpuSeconds);
}
} // namespace sv::bench
