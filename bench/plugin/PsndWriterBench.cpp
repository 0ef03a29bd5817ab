// The .psnd export on one core: the resampler alone on one channel (44.1 and 96 kHz to 48 kHz,
// and a copy at 48 kHz), and the whole writer on a 100 MB instrument (50 stereo strokes of
// 44.1 kHz, about 9.5 minutes of audio) written to a temporary file. "frames/s" counts source
// frames per second of processing; "audio_s" is seconds of audio (per channel for the resampler,
// per stroke for the writer) per second of processing. The goal is at least 50.
// stopDuringWrite: the same writer asked to stop once 10 MB of the file are out; "stop ms" is
// the time from the request to the writer's return, which should stay well under 100 ms.

#include "sampling/PsndWriter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

std::vector<float> tone(std::size_t frames, double rate)
{
    std::vector<float> x(frames);
    for (std::size_t j = 0; j < frames; ++j)
        x[j] = float(0.4 * std::sin(2.0 * pi * 440.0 * double(j) / rate) + 0.1 * std::sin(2.0 * pi * 3170.0 * double(j) / rate));
    return x;
}

void resampleChannel(benchmark::State& state)
{
    const double from = double(state.range(0));
    const double to = 48000.0;
    const auto input = tone(std::size_t(from * 10.0), from);
    const auto kernel = sv::psnd::makeKernel(from > to ? 0.97 * to / from : 0.97);
    for (auto _ : state)
    {
        auto out = sv::psnd::resample(input, from, to, kernel);
        benchmark::DoNotOptimize(out.data());
    }
    const double frames = double(input.size()) * double(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["audio_s"] = benchmark::Counter(frames / from, benchmark::Counter::kIsRate);
}
BENCHMARK(resampleChannel)->Arg(44100)->Arg(96000)->Arg(48000)->Unit(benchmark::kMillisecond);

sv::nsmp::SampleSound instrument()
{
    // 50 strokes × 500 000 stereo frames × 2 bytes × 2 channels = 100 MB.
    sv::nsmp::SampleSound sound;
    const int frames = 500000;
    for (int s = 0; s < 50; ++s)
    {
        sv::nsmp::SampleSound::Stroke st;
        st.frames = frames;
        st.channels = 2;
        st.sampleRate = 44100.0;
        st.data.resize(std::size_t(frames) * 2);
        const double hz = 55.0 * std::pow(2.0, s / 12.0);
        for (int j = 0; j < frames; ++j)
        {
            const double env = std::exp(-double(j) / 88200.0);
            const auto v = int16_t(std::lround(20000.0 * env * std::sin(2.0 * pi * hz * j / 44100.0)));
            st.data[std::size_t(j) * 2] = v;
            st.data[std::size_t(j) * 2 + 1] = int16_t(v / 2);
        }
        sound.strokes.push_back(std::move(st));
        sv::nsmp::SampleSound::Zone zone;
        zone.rootKey = 33 + s;
        zone.lowKey = zone.highKey = 33 + s;
        zone.stroke = s;
        sound.zones.push_back(zone);
    }
    return sound;
}

void writeInstrument(benchmark::State& state)
{
    const auto sound = instrument();
    sv::psnd::ExportOptions options;
    options.trimDb = double(state.range(0));
    const std::string path = (std::filesystem::temp_directory_path() / "sv-psnd-bench.psnd").string();
    double frames = 0;
    for (const auto& st : sound.strokes)
        frames += st.frames;
    for (auto _ : state)
    {
        const auto result = sv::psnd::write(path, "Bench", sound, options);
        if (!result.ok)
            state.SkipWithError(result.error.c_str());
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    const double total = frames * double(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
    state.counters["audio_s"] = benchmark::Counter(total / 44100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(writeInstrument)->Arg(0)->Arg(-70)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace

void stopDuringWrite(benchmark::State& state)
{
    const auto sound = instrument();
    sv::psnd::ExportOptions options;
    options.trimDb = 0.0;
    const std::string path = (std::filesystem::temp_directory_path() / "sv-psnd-stop-bench.psnd").string();
    double worst = 0.0;
    for (auto _ : state)
    {
        std::atomic<bool> cancel { false };
        sv::psnd::Result result;
        std::thread writer([&] { result = sv::psnd::write(path, "Bench", sound, options, &cancel); });
        std::error_code ec;
        while (std::filesystem::file_size(path + ".part", ec) < 10000000 || ec)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto asked = std::chrono::steady_clock::now();
        cancel.store(true);
        writer.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        if (result.ok || std::filesystem::exists(path + ".part"))
            state.SkipWithError("the write did not stop");
    }
    state.counters["stop ms"] = worst * 1000.0;
}
BENCHMARK(stopDuringWrite)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
