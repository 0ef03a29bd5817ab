// The processor's global chain (shelves, reverb, output volume, limiter) against today's chain
// built from JUCE's own processors: the same samples within a stated error in every setting,
// neutral ones included, and the same samples for any split of the host's blocks.

#include "tests/plugin/GlobalChainReference.h"
#include "tests/plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

using namespace sv::test;

namespace
{
constexpr double kRate = 48000.0;

/** A change of settings at a sample. */
struct Change
{
    int at;
    ChainSettings settings;
};

/** A case: the settings through a passage of `seconds`, and the signal's level. */
struct ChainCase
{
    const char* name;
    std::vector<Change> changes; ///< the first at sample 0
    float level;
    double seconds;
    float tolerance; ///< largest difference from the reference allowed
};

/** Bursts of a sine with noise between stretches of exact silence. */
std::vector<float> signal(int channel, float level, double seconds)
{
    const int total = static_cast<int>(kRate * seconds);
    std::vector<float> x(static_cast<size_t>(total), 0.0f);
    uint32_t noise = 29u + static_cast<uint32_t>(channel);
    for (int start = 3000; start < total; start += 70000)
        for (int i = start; i < std::min(total, start + 40000); ++i)
        {
            noise = noise * 1664525u + 1013904223u;
            const float n = static_cast<int32_t>(noise >> 8) / 8388608.0f - 1.0f;
            x[static_cast<size_t>(i)] = level * (0.7f * std::sin(0.023f * i + channel) + 0.3f * n);
        }
    return x;
}

/** Block lengths that cycle through odd sizes, as an irregular host gives them. */
int blockLength(int index) { return 1 + (index * 97 + 13) % 517; }

/** Runs `left`/`right` through a chain in blocks of blockLength(index * stride) samples, cut at
    every change; `run(settings, l, r, n)` takes each block. */
template <typename Run>
void inBlocks(const ChainCase& c, std::vector<float>& left, std::vector<float>& right, int stride, Run run)
{
    const int total = static_cast<int>(left.size());
    size_t next = 1;
    ChainSettings settings = c.changes[0].settings;
    for (int at = 0, index = 0; at < total; ++index)
    {
        const int end = next < c.changes.size() ? c.changes[next].at : total;
        const int n = std::min(blockLength(index * stride), end - at);
        run(settings, left.data() + at, right.data() + at, n);
        at += n;
        if (at == end && next < c.changes.size())
            settings = c.changes[next++].settings;
    }
}

struct ChainRun
{
    std::vector<float> left, right;
};

ChainRun runProcessor(const ChainCase& c, int stride, bool shortcuts = true)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::ScopedNoDenormals noDenormals;
    auto processor = std::make_unique<OrvelProcessor>();
    ProcessorProbe probe { *processor };
    const auto apply = [&](const ChainSettings& s) {
        probe.set(id::bass, s.bassDb);
        probe.set(id::treble, s.trebleDb);
        probe.set(id::reverb, s.reverb);
        probe.set(id::room, s.room);
        probe.set(id::volume, s.volumeDb);
    };
    apply(c.changes[0].settings);
    probe.prepare(kRate, 512);
    if (!shortcuts)
        probe.computeWholeChain();
    ChainRun out { signal(0, c.level, c.seconds), signal(1, c.level, c.seconds) };
    inBlocks(c, out.left, out.right, stride, [&](const ChainSettings& s, float* l, float* r, int n) {
        apply(s);
        probe.chain(l, r, n);
    });
    return out;
}

ChainRun runReference(const ChainCase& c)
{
    const juce::ScopedNoDenormals noDenormals;
    GlobalChainReference reference(kRate, c.changes[0].settings);
    ChainRun out { signal(0, c.level, c.seconds), signal(1, c.level, c.seconds) };
    inBlocks(c, out.left, out.right, 1,
             [&](const ChainSettings& s, float* l, float* r, int n) { reference.process(s, l, r, n); });
    return out;
}

float largestDifference(const ChainRun& a, const ChainRun& b)
{
    float worst = 0.0f;
    for (size_t i = 0; i < a.left.size(); ++i)
        worst = std::max({ worst, std::abs(a.left[i] - b.left[i]), std::abs(a.right[i] - b.right[i]) });
    return worst;
}

ChainSettings with(float bass, float treble, float reverb, float room, float volume)
{
    return { bass, treble, reverb, room, volume };
}

const ChainCase kCases[] = {
    // Every stage neutral or idle but the limiter's envelopes: shelves flat, reverb dry.
    { "flat and dry", { { 0, with(0, 0, 0, 0.5f, 0) } }, 0.3f, 3.0, 2.0e-7f },
    { "defaults", { { 0, ChainSettings {} } }, 0.3f, 3.0, 2.0e-7f },
    // Shelves that work, go flat while the signal plays (their state dies away, then they are
    // skipped) and work again; the limiter working hard at the end.
    { "shelves come and go",
      { { 0, with(6, -4, 0.3f, 0.2f, 0) },
        { 60000, with(0, -4, 0.3f, 0.2f, 0) },
        { 110000, with(0, 0, 0.3f, 0.2f, -6) },
        { 170000, with(-9, 3, 0.3f, 0.2f, -6) },
        { 230000, with(0, 0, 0.3f, 0.9f, 6) } },
      0.5f, 6.0, 5.0e-5f },
    // Loud enough that both limiter stages work throughout the bursts.
    { "limiting", { { 0, with(12, 12, 1.0f, 1.0f, 6) } }, 1.5f, 3.0, 4.0e-6f },
};

TEST(GlobalChain, MatchesTheChainOfJuceProcessorsInEverySetting)
{
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const auto fast = runProcessor(c, 1);
        const auto reference = runReference(c);
        const float worst = largestDifference(fast, reference);
        // The limiter's first stage takes x^-0.75 from single-precision square roots (within a
        // few float steps of std::pow), and a flat shelf passes the signal exactly where JUCE's
        // adds its rounding; nothing else differs. A flat 150 Hz shelf's poles lie close to 1 and
        // lift that rounding to some 1e-5 once it has been tilted and put back flat while the
        // signal plays (the case where JUCE's state never settles). Measured: 1.8e-7 flat and
        // dry and with the defaults, 2.6e-5 (-92 dBFS) with the shelves coming and going,
        // 2.2e-6 (-113 dBFS) limiting.
        EXPECT_LE(worst, c.tolerance);
        float peak = 0.0f;
        for (const float v : reference.left)
            peak = std::max(peak, std::abs(v));
        EXPECT_GT(peak, 0.1f) << "the passage must sound";
        std::printf("chain, %s: largest difference from JUCE's %.3g\n", c.name, double(worst));
    }
}

TEST(GlobalChain, AnySplitOfTheBlocksGivesTheSameSamples)
{
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const auto whole = runProcessor(c, 1);
        for (const int stride : { 3, 7 })
        {
            SCOPED_TRACE(stride);
            const auto split = runProcessor(c, stride);
            ASSERT_EQ(whole.left, split.left);
            ASSERT_EQ(whole.right, split.right);
        }
    }
}

TEST(GlobalChain, ComputedInFullItSoundsTheSameWhereNothingIsNeutral)
{
    // With every shortcut off, the shelves and the reverb compute on every sample; where no
    // stage is neutral, the shortcuts only skip silence at rest, which changes nothing.
    const auto& c = kCases[3];
    const auto fast = runProcessor(c, 1);
    const auto full = runProcessor(c, 1, false);
    EXPECT_EQ(largestDifference(fast, full), 0.0f);
}
} // namespace
