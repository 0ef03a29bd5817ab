// The self-sampler's render on one core: a whole organ export (61 keys every 4 semitones,
// dry and through the rotary) and a four-layer FM export, each note on a fresh player with
// its clean-up and the final assembly. "audio_s" is seconds of rendered audio per second of
// processing; the goal is at least 20.

#include "engines/FmxEngine.h"
#include "sampling/SelfSamplePlayers.h"
#include "sampling/SelfSampler.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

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
} // namespace

BENCHMARK(organExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(fmExport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
