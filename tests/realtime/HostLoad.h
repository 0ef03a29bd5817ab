#pragma once
// What the real-time tests of the built bundles share: the load a host puts on an instance, and
// the checks of its audio thread and its output at the end.

#include "tests/support/SystemCallCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace sv::test::hostload
{
constexpr double kRate = 48000.0;
constexpr int32_t kMaxBlock = 512;  ///< blocks are of random length from 1 up to this
constexpr int kBlocks = 100000;
constexpr int kDumps = 3;           ///< SysEx dumps in every 50th block
constexpr size_t kDumpBytes = 4500; ///< more than either wrapper kept room for

/** Whether every output sample was finite, and the loudest of them. */
struct OutputWatch
{
    bool finite = true;
    float peak = 0.0f;

    void take(const float* samples, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            finite = finite && std::isfinite(samples[i]);
            peak = std::max(peak, std::fabs(samples[i]));
        }
    }
};

/** The audio thread allocated, wrote and waited for nothing; the instance sounded, cleanly. */
inline void expectAQuietAudioThread(const SystemCallCounts& total, const OutputWatch& output)
{
    EXPECT_EQ(total.allocations, 0u);
    EXPECT_EQ(total.writes, 0u);
    EXPECT_EQ(total.contendedLocks, 0u);
    EXPECT_TRUE(output.finite);
    EXPECT_GT(output.peak, 0.0f) << "the instance never sounded";
}
} // namespace sv::test::hostload
