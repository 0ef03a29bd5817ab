// Decoding speed of the Nord piano reader: a synthetic stereo piano of about 100 MB of decoded
// 16-bit audio, read from a file on 1, 2, 4 and 8 workers. The file was just written, so it is
// read from the page cache; the figure counts the decoded bytes of every stroke (padding frames
// included, as decoded) per second of wall-clock time from opening the file to the sound's
// return, after a warm-up.
#include "formats/npno/PianoReader.h"
#include "tests/fixtures/NpnoWriter.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <utility>
#include <vector>
#include <unistd.h>

namespace
{
struct BenchPiano
{
    std::filesystem::path path;
    int64_t decodedBytes = 0;

    BenchPiano()
    {
        sv::test::PianoShape shape;
        shape.zones = 22;
        shape.layers = 4;
        shape.channels = 2;
        shape.frames = 284'000; // 88 stereo strokes of 6.4 s: about 100 MB decoded
        shape.loopLength = 10'000;
        auto plan = sv::test::makeNpnoPiano(shape);
        // Noise on the sines gives the residual widths of recorded audio (around 10 bits).
        uint32_t noise = 1;
        for (auto& s : plan.strokes)
            for (auto& v : s.samples)
            {
                noise = noise * 1664525u + 1013904223u;
                v += int32_t(noise >> 23) - 256;
            }
        sv::test::NpnoLayout layout;
        path = std::filesystem::temp_directory_path() / ("sv-piano-bench-" + std::to_string(::getpid()) + ".npno");
        if (!sv::test::writeNpnoFile(path, plan, &layout))
            return;
        for (const auto frames : layout.strokeFrames)
            decodedBytes += int64_t(frames) * shape.channels * 2;
    }

    ~BenchPiano() { std::filesystem::remove(path); }
};

const BenchPiano& piano()
{
    static const BenchPiano instance;
    return instance;
}

void BM_LoadPiano(benchmark::State& state)
{
    const auto& p = piano();
    const int workers = int(state.range(0));
    // A load takes long enough that a short run times only one or two; the process's first load
    // also pays for its first touch of that much fresh memory, so one untimed load comes first.
    static bool warmedUp = false;
    if (!std::exchange(warmedUp, true))
    {
        std::string error;
        benchmark::DoNotOptimize(sv::loadPiano(p.path.string(), error, nullptr, nullptr, {}, workers).get());
    }
    for (auto _ : state)
    {
        std::string error;
        auto sound = sv::loadPiano(p.path.string(), error, nullptr, nullptr, {}, workers);
        if (sound == nullptr)
        {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(sound.get());
        // Freeing the sound is not part of reading it (the plug-in frees old sounds elsewhere).
        state.PauseTiming();
        sound.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * p.decodedBytes);
    state.counters["decodedMB"] = double(p.decodedBytes) / 1e6;
}

/** Reference: reading (summing) an in-memory buffer as large as the decoded piano, one thread. */
void BM_MemoryRead(benchmark::State& state)
{
    const auto bytes = size_t(piano().decodedBytes > 0 ? piano().decodedBytes : 100'000'000);
    std::vector<uint64_t> data(bytes / sizeof(uint64_t), 1);
    for (auto _ : state)
    {
        uint64_t a = 0, b = 0, c = 0, d = 0;
        for (size_t i = 0; i + 4 <= data.size(); i += 4)
        {
            a += data[i];
            b += data[i + 1];
            c += data[i + 2];
            d += data[i + 3];
        }
        benchmark::DoNotOptimize(a + b + c + d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size() * sizeof(uint64_t)));
}

BENCHMARK(BM_LoadPiano)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryRead)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
