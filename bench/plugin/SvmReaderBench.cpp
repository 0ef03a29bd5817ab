// Reading speed of the own sample library reader: a library of 12 stereo strokes of 2 s at
// 48 kHz (a tone with noise, so FLAC works as on recordings), decoded from memory straight into
// the sound's 16-bit strokes. Counter: decoded samples per second.
#include "formats/svm/SvmLibrary.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
struct BenchLibrary
{
    juce::MemoryBlock bytes;
    int64_t samples = 0;

    BenchLibrary()
    {
        std::vector<sv::svm::Stroke> strokes;
        juce::Random noise(3);
        for (int i = 0; i < 12; ++i)
        {
            sv::svm::Stroke s;
            s.audio.setSize(2, 96000);
            for (int c = 0; c < 2; ++c)
                for (int f = 0; f < 96000; ++f)
                    s.audio.setSample(c, f, 0.5f * float(std::sin(0.01 * (i + 1) * f + c)) + 0.01f * (noise.nextFloat() - 0.5f));
            s.root = 36 + 4 * i;
            strokes.push_back(std::move(s));
            samples += 2 * 96000;
        }
        const auto file = juce::File::getSpecialLocation(juce::File::tempDirectory)
                              .getChildFile("sv-svm-bench-" + juce::String(juce::Time::currentTimeMillis()) + ".svm");
        juce::String error;
        if (sv::svm::write(file, "Banco", "bench", 48000.0, strokes, error))
            file.loadFileAsData(bytes);
        file.deleteFile();
    }
};

void BM_ReadSvm(benchmark::State& state)
{
    static const BenchLibrary library;
    for (auto _ : state)
    {
        std::string error;
        auto sound = sv::svm::readBytes(library.bytes.getData(), library.bytes.getSize(), "bench.svm", error);
        if (sound == nullptr)
        {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(sound);
    }
    state.counters["samples/s"] =
        benchmark::Counter(double(library.samples), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadSvm)->Unit(benchmark::kMillisecond);
} // namespace
