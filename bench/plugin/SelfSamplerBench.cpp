// The self-sampler's render on one core: a whole organ export (61 keys every 4 semitones,
// dry and through the rotary) and a four-layer FM export, each note on a fresh player with
// its clean-up and the final assembly. "audio_s" is seconds of rendered audio per second of
// processing; the goal is at least 20.
// stopDuringRender: a render of long stereo takes (hold 8 s, tail 2 s) asked to stop at
// assorted moments, the clean-up of a take among them; "stop ms" is the longest time from the
// request to the render's return, which should stay well under 100 ms.

#include "engines/FmxEngine.h"
#include "sampling/SelfSamplePlayers.h"
#include "sampling/SelfSampler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace
{
using namespace sv::selfsample;

/** Counts the frames a player renders. */
class Counting final : public Player
{
public:
    Counting(std::unique_ptr<Player> p, long& f) : inner(std::move(p)), frames(f) {}
    void on(int note, int velocity) override { inner->on(note, velocity); }
    void off(int note) override { inner->off(note); }
    void render(float* l, float* r, int n) override
    {
        frames += n;
        inner->render(l, r, n);
    }
    bool silent() const override { return inner->silent(); }
    int channels() const override { return inner->channels(); }

private:
    std::unique_ptr<Player> inner;
    long& frames;
};

Plan keys61()
{
    Plan plan;
    plan.lowNote = 36;
    plan.highNote = 96;
    plan.step = 4;
    return plan;
}

void run(benchmark::State& state, const PlayerFactory& make, const Plan& plan)
{
    long frames = 0;
    const PlayerFactory counted = [&] { return std::make_unique<Counting>(make(), frames); };
    for (auto _ : state)
    {
        std::string error;
        std::atomic<double> progress { 0.0 };
        auto sound = renderWith(counted, plan, &progress, error);
        benchmark::DoNotOptimize(sound.get());
        if (sound == nullptr)
            state.SkipWithError(error.c_str());
    }
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(frames) / kSampleRate, benchmark::Counter::kIsRate);
}

void organExport(benchmark::State& state)
{
    const bool rotary = state.range(0) != 0;
    sv::organ::OrganParams settings;
    Plan plan = keys61();
    plan.holdSeconds = 3.0;
    plan.tailSeconds = 0.5;
    run(state, [&] { return std::make_unique<OrganPlayer>(settings, rotary, 0.15f); }, plan);
}

void fmExport(benchmark::State& state)
{
    sv::ysfc::Performance performance;
    performance.name = "Banco";
    sv::ysfc::FmPart part;
    for (auto& op : part.ops)
    {
        op.outputLevel = 99;
        op.time1 = 99;
        op.time4 = 60;
    }
    performance.fmParts.push_back(part);
    sv::fmx::FmxEngine::prepareTables(performance);
    FmSound sound;
    sound.performance = &performance;
    Plan plan = keys61();
    plan.velocities = { 32, 64, 96, 127 };
    plan.holdSeconds = 2.0;
    plan.tailSeconds = 1.0;
    run(state, [&] { return std::make_unique<FmPlayer>(sound); }, plan);
}
void stopDuringRender(benchmark::State& state)
{
    sv::organ::OrganParams settings;
    Plan plan = keys61();
    plan.holdSeconds = 8.0;
    plan.tailSeconds = 2.0;
    double worst = 0.0;
    int round = 0;
    for (auto _ : state)
    {
        std::atomic<bool> cancel { false };
        std::atomic<double> progress { 0.0 };
        std::string error;
        std::unique_ptr<sv::nsmp::SampleSound> sound;
        std::thread render([&] {
            sound = renderOrgan(settings, true, 0.15f, plan, &progress, error, &cancel);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 83 * (round++ % 12)));
        const auto asked = std::chrono::steady_clock::now();
        cancel.store(true);
        render.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        if (sound != nullptr)
            state.SkipWithError("the render did not stop");
    }
    state.counters["stop ms"] = worst * 1000.0;
}
} // namespace

BENCHMARK(organExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(fmExport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(stopDuringRender)->Iterations(12)->Unit(benchmark::kMillisecond)->UseManualTime();
