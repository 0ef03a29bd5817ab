// SV_MAX_SIMD: "avx2" keeps the AVX-512 forms unused on a CPU that has them; anything else, or
// nothing, leaves the answer to the CPU. The SV_DISPATCH clones (wideVectors) never change.

#include "simd/Dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace
{
bool cpuRunsAvx512() noexcept
{
#if SV_DISPATCH_AVX512
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
#else
    return false;
#endif
}

void setCap(const char* value)
{
    if (value == nullptr)
        unsetenv("SV_MAX_SIMD");
    else
        setenv("SV_MAX_SIMD", value, 1);
}
} // namespace

TEST(DispatchCap, Avx2AloneKeepsTheAvx512FormsUnused)
{
    const char* was = std::getenv("SV_MAX_SIMD");
    const std::optional<std::string> before = was == nullptr ? std::nullopt : std::optional<std::string>(was);
    const bool wide = sv::dsp::wideVectors();
    struct Case
    {
        const char* value;
        bool avx512; // what avx512Vectors answers
    };
    const Case cases[] = {{nullptr, cpuRunsAvx512()}, {"avx2", false},         {"", cpuRunsAvx512()},
                          {"AVX2", cpuRunsAvx512()},  {"avx2 ", cpuRunsAvx512()}, {"sse2", cpuRunsAvx512()}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        setCap(c.value);
        EXPECT_EQ(sv::dsp::avx512Vectors(), c.avx512);
        EXPECT_EQ(sv::dsp::avx512Allowed(), c.value == nullptr || std::string(c.value) != "avx2");
        EXPECT_EQ(sv::dsp::wideVectors(), wide);
    }
    setCap(before ? before->c_str() : nullptr);
}
