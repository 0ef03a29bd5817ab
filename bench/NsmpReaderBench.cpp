// Decoding speed of the Nord sample reader: a playable file (one long stereo stroke) and a file
// whose second stroke chunk never decodes (a megabyte of empty block heads, then a block too
// loud to accept), which every candidate start would otherwise walk again. Counter: file bytes
// per second.
#include "formats/nsmp/SampleReader.h"
#include "tests/fixtures/NsmpWriter.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
sv::test::Bytes playable()
{
    auto file = sv::test::sineNsmp("Banco");
    auto& s = file.strokes[0];
    s.channels = 2;
    s.samples.clear();
    for (int f = 0; f < 480000; ++f)
        for (int c = 0; c < 2; ++c)
            s.samples.push_back(int32_t(std::lround(9000.0 * std::sin(0.013 * f + c))) + (f * 7 + c) % 61 - 30);
    s.loopStart = 240000;
    return sv::test::buildNsmp(file);
}

sv::test::Bytes neverDecodes()
{
    auto file = sv::test::sineNsmp("Basura");
    auto garbage = file.strokes[0];
    garbage.id = 2;
    garbage.rawAudio.assign(1 << 20, 0);
    const std::size_t at = garbage.rawAudio.size() - 4 - 4 * 4096;
    const auto head = sv::test::nsmpBlockHead(false, 1, 16, 8192);
    std::copy(head.begin(), head.end(), garbage.rawAudio.begin() + long(at));
    for (std::size_t i = at + 4; i < at + 4 + 4 * 4096; i += 2)
    {
        garbage.rawAudio[i] = 0x7F;
        garbage.rawAudio[i + 1] = 0xFF;
    }
    file.strokes.push_back(garbage);
    return sv::test::buildNsmp(file);
}

void run(benchmark::State& state, const sv::test::Bytes& bytes)
{
    for (auto _ : state)
    {
        std::string error;
        auto sample = sv::nsmp::decode(bytes.data(), bytes.size(), error);
        benchmark::DoNotOptimize(sample);
    }
    state.counters["bytes/s"] = benchmark::Counter(double(bytes.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodePlayable(benchmark::State& state)
{
    static const auto bytes = playable();
    run(state, bytes);
}
BENCHMARK(BM_DecodePlayable)->Unit(benchmark::kMillisecond);

void BM_DecodeNeverDecodingChunk(benchmark::State& state)
{
    static const auto bytes = neverDecodes();
    run(state, bytes);
}
BENCHMARK(BM_DecodeNeverDecodingChunk)->Unit(benchmark::kMillisecond);
} // namespace
