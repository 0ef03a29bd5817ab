// Reading speed of the Yamaha library reader on a library of about 16 MB made only of empty
// fields (performances whose parts hold 256 empty element fields each), which once cost far
// more memory and time than its size. Counter: file bytes per second.
#include "formats/ysfc/YamahaLibrary.h"
#include "tests/fixtures/YsfcWriter.h"

#include <benchmark/benchmark.h>

#include <sstream>

namespace
{
std::string emptyFieldLibrary()
{
    using namespace sv::test;
    YsfcPart part = YsfcPart::samplePart(sv::ysfc::AwmPart {});
    part.elements.resize(256);
    part.elementBytes = 0;
    YsfcPerformance perf;
    perf.name = "Vacia";
    perf.parts.assign(64, part);
    YsfcWriter one;
    one.performances = { perf };
    YsfcLayout at;
    const auto first = one.bytes(&at);
    const size_t chunk = at.dpfm + 8 + 4;
    YsfcPerformance raw;
    raw.raw.assign(first.begin() + long(chunk + 8), first.begin() + long(chunk + 8 + getBe32(first, chunk + 4)));
    YsfcWriter w;
    w.performances.assign(16 * 1024 * 1024 / raw.raw.size(), raw);
    const auto bytes = w.bytes();
    return std::string(bytes.begin(), bytes.end());
}

void BM_ReadEmptyFieldLibrary(benchmark::State& state)
{
    static const std::string bytes = emptyFieldLibrary();
    for (auto _ : state)
    {
        std::istringstream in(bytes, std::ios::binary);
        std::string error;
        auto lib = sv::ysfc::readLibrary(in, "bench.X8L", error);
        benchmark::DoNotOptimize(lib);
    }
    state.counters["bytes/s"] = benchmark::Counter(double(bytes.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadEmptyFieldLibrary)->Unit(benchmark::kMillisecond);
} // namespace
