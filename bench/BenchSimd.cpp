// Linked into every benchmark program: the JSON output's context says which vector forms the
// program could take ("simd": avx512, avx2 or sse2), the widest this CPU runs and SV_MAX_SIMD
// allows (simd/Dispatch.h). Paths without a form of that width run their next narrower one.

#include "simd/Dispatch.h"

#include <benchmark/benchmark.h>

namespace
{
const bool simdNamed = [] {
    benchmark::AddCustomContext("simd", sv::dsp::avx512Vectors() ? "avx512" : sv::dsp::wideVectors() ? "avx2" : "sse2");
    return true;
}();
} // namespace
