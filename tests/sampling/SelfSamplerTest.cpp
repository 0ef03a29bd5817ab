// The self-sampler's render loop on a deterministic fake player, its level meter and players,
// and the FM probe and plan.

#include "tests/plugin/ProcessorProbe.h"
#include "tests/sampling/FakePlayer.h"

#include "engines/FmxEngine.h"
#include "sampling/SelfSamplePlayers.h"
#include "sampling/SelfSampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace sv::selfsample;
using sv::test::FakeSound;
using sv::test::fakeFactory;

namespace
{
// The largest absolute sample value across all interleaved channels of a stroke.
int peakOf(const sv::nsmp::SampleSound::Stroke& stroke)
{
    int peak = 0;
    for (const auto v : stroke.data)
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    return peak;
}

/** RMS in dB of channel 0 over frames [from, to) of a stroke. */
double levelDb(const sv::nsmp::SampleSound::Stroke& stroke, int from, int to)
{
    double sum = 0.0;
    for (int j = from; j < to; ++j)
    {
        // Data is interleaved, so frame j of channel 0 sits at j × channels. The max(…, 1) and the
        // 1e-20 floor keep an empty or silent range finite.
        const double x = stroke.data[static_cast<size_t>(j * stroke.channels)];
        sum += x * x;
    }
    return 10.0 * std::log10(sum / std::max(to - from, 1) + 1e-20);
}

// An unlooped plan with a 0.6 s hold and a 0.1 s tail keeps every take short.
Plan shortPlan(int low, int high, int step)
{
    Plan plan;
    plan.lowNote = low;
    plan.highNote = high;
    plan.step = step;
    plan.holdSeconds = 0.6;
    plan.tailSeconds = 0.1;
    plan.loop = false;
    return plan;
}

std::unique_ptr<sv::nsmp::SampleSound> render(const FakeSound& sound, const Plan& plan, std::string& error,
                                              std::atomic<double>* progress = nullptr)
{
    // renderWith takes the progress pointer before the error string; this wrapper lets the tests
    // leave progress out.
    return renderWith(fakeFactory(sound), plan, progress, error);
}
} // namespace

TEST(SelfSamplerTest, NoteListsAlwaysEndOnTheTopNote)
{
    struct Case
    {
        int low, high, step;
        size_t count;
        int second, last2;
    };
    // Notes step up from the low note, and the top note is always appended. For example, 21..108
    // in steps of 3 gives 21, 24, …, 105 (29 notes) plus 108, for 30. A step of 0 or below behaves
    // as 1, giving 60, 61, 62.
    const Case cases[] = {
        { 21, 108, 3, 30, 24, 105 }, { 21, 108, 2, 45, 23, 107 }, { 21, 108, 4, 23, 25, 105 },
        { 36, 96, 3, 21, 39, 93 },   { 36, 96, 2, 31, 38, 94 },   { 36, 96, 4, 16, 40, 92 },
        { 60, 62, 0, 3, 61, 61 },    { 60, 62, -5, 3, 61, 61 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.low << ".." << c.high << " step " << c.step);
        Plan plan;
        plan.lowNote = c.low;
        plan.highNote = c.high;
        plan.step = c.step;
        const auto notes = planNotes(plan);
        ASSERT_EQ(notes.size(), c.count);
        EXPECT_EQ(notes.front(), c.low);
        EXPECT_EQ(notes[1], c.second);
        EXPECT_EQ(notes.back(), c.high);
        EXPECT_EQ(notes[notes.size() - 2], c.last2);
    }
    // Low above high leaves only the high note.
    Plan reversed;
    reversed.lowNote = 80;
    reversed.highNote = 70;
    EXPECT_EQ(planNotes(reversed), std::vector<int> { 70 });
}

TEST(SelfSamplerTest, ZonesMeetHalfwayAcrossASilentNote)
{
    FakeSound sound;
    // Steps of 3 give 60, 63, 66, 69 and 72, and the silent 66 is dropped. Its neighbours then
    // split at (63 + 69) / 2 = 66: the 63 zone ends at 66 and the 69 zone starts at 67. Between 60
    // and 63 the split is 61 / 62.
    sound.silentNotes = { 66 };
    std::string error;
    std::atomic<double> progress { 0.0 };
    const auto result = render(sound, shortPlan(60, 72, 3), error, &progress);
    ASSERT_NE(result, nullptr) << error;
    // Progress reaches exactly 1.0 once every take is finished.
    EXPECT_DOUBLE_EQ(progress.load(), 1.0);
    EXPECT_TRUE(result->releaseUnloopedOnKeyUp);
    EXPECT_EQ(result->formatVersion, 0);
    EXPECT_TRUE(result->name.empty());
    ASSERT_EQ(result->strokes.size(), 4u);
    ASSERT_EQ(result->zones.size(), 4u);
    const int expected[4][3] = { { 60, 0, 61 }, { 63, 62, 66 }, { 69, 67, 70 }, { 72, 71, 127 } };
    for (size_t i = 0; i < 4; ++i)
    {
        const auto& z = result->zones[i];
        SCOPED_TRACE(z.rootKey);
        EXPECT_EQ(z.rootKey, expected[i][0]);
        EXPECT_EQ(z.lowKey, expected[i][1]);
        EXPECT_EQ(z.highKey, expected[i][2]);
        EXPECT_EQ(z.velLow, 1);
        EXPECT_EQ(z.velHigh, 127);
        EXPECT_EQ(z.velocity, -1);
        EXPECT_EQ(z.stroke, static_cast<int>(i));
        EXPECT_FALSE(z.oneShot);
        const auto& s = result->strokes[i];
        EXPECT_EQ(s.channels, 1);
        EXPECT_EQ(s.sampleRate, 48000.0);
        EXPECT_EQ(s.data.size(), static_cast<size_t>(s.frames));
    }
}

TEST(SelfSamplerTest, VelocityLayersSplitTheRangeAndTheLoudestSampleIs30000)
{
    FakeSound sound;
    sound.channels = 2;
    sound.silentNotes = { 62 };
    Plan plan = shortPlan(60, 62, 2);
    plan.velocities = { 32, 64, 96, 127 };
    std::string error;
    const auto result = render(sound, plan, error);
    ASSERT_NE(result, nullptr) << error;
    ASSERT_EQ(result->zones.size(), 4u); // one note per layer; 62 is silent everywhere
    // Layer edges fall halfway between the velocities: (32 + 64) / 2 = 48, (64 + 96) / 2 = 80, and
    // (96 + 127) / 2 = 111.5, taken as 111. The first layer starts at 1 and the last ends at 127.
    const int ranges[4][2] = { { 1, 48 }, { 49, 80 }, { 81, 111 }, { 112, 127 } };
    int loudest = 0;
    for (size_t i = 0; i < 4; ++i)
    {
        const auto& z = result->zones[i];
        EXPECT_EQ(z.velLow, ranges[i][0]);
        EXPECT_EQ(z.velHigh, ranges[i][1]);
        EXPECT_EQ(z.velocity, plan.velocities[i]);
        EXPECT_EQ(z.lowKey, 0);
        EXPECT_EQ(z.highKey, 127);
        const auto& s = result->strokes[static_cast<size_t>(z.stroke)];
        EXPECT_EQ(s.channels, 2);
        EXPECT_EQ(s.data.size(), static_cast<size_t>(s.frames) * 2u);
        loudest = std::max(loudest, peakOf(s));
        // Every layer is scaled by the same gain: levels keep their ratio to the loudest.
        EXPECT_NEAR(peakOf(s), 30000.0 * plan.velocities[i] / 127.0, 2.0);
    }
    // One gain across all layers brings the loudest peak to exactly 30000.
    EXPECT_EQ(loudest, 30000);
}

TEST(SelfSamplerTest, TailsAreWholeBlocksUntilSilenceOrTheTailLength)
{
    struct Case
    {
        int tailFrames;
        int releaseFrames;
        int recordedTail;
    };
    // A never-ending sound records the tail raised to whole 512-frame blocks; a sound that
    // ends records at least one block.
    const Case cases[] = { { 1000, -1, 1024 }, { 1024, -1, 1024 }, { 1025, -1, 1536 }, { 4800, 100, 512 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.tailFrames);
        FakeSound sound;
        sound.releaseFrames = c.releaseFrames;
        Plan plan = shortPlan(60, 60, 1);
        plan.holdSeconds = 0.1;
        plan.tailSeconds = c.tailFrames / 48000.0 + 1e-9;
        std::string error;
        const auto result = render(sound, plan, error);
        ASSERT_NE(result, nullptr) << error;
        const auto& s = result->strokes.front();
        if (c.releaseFrames < 0)
            // The clean-up starts 2 ms (96 frames) before the onset at frame 480 and keeps a
            // sound that never falls to its end.
            EXPECT_EQ(s.frames, 96 + 4800 + c.recordedTail);
        else
            EXPECT_LE(s.frames, 96 + 4800 + c.recordedTail);
    }
}

TEST(SelfSamplerTest, HoldZeroReleasesAtOnce)
{
    FakeSound sound;
    sound.releaseFrames = -1;
    Plan plan = shortPlan(60, 60, 1);
    plan.holdSeconds = 0.0;
    plan.tailSeconds = 0.05;
    std::string error;
    const auto result = render(sound, plan, error);
    ASSERT_NE(result, nullptr) << error;
    // With no hold, the take is the 96-frame lead-in plus 0.05 s = 2400 frames of tail, raised to
    // five blocks (2560 frames).
    EXPECT_EQ(result->strokes.front().frames, 96 + 2560);
}

TEST(SelfSamplerTest, NothingSoundingIsAnError)
{
    FakeSound sound;
    // All three notes are silent, and a plan with no velocities renders nothing either; both
    // return null with the same error text.
    sound.silentNotes = { 60, 61, 62 };
    std::string error;
    EXPECT_EQ(render(sound, shortPlan(60, 62, 1), error), nullptr);
    EXPECT_EQ(error, "No suena ninguna nota con estos ajustes.");

    error.clear();
    Plan none = shortPlan(60, 62, 1);
    none.velocities.clear();
    EXPECT_EQ(render(FakeSound {}, none, error), nullptr);
    EXPECT_EQ(error, "No suena ninguna nota con estos ajustes.");
}

TEST(SelfSamplerTest, FlatteningRecoversTheDecayRate)
{
    struct Case
    {
        double fall;
        double rate;
    };
    // A steady fall is measured and stored (at most 40 dB/s); a rise or a near-flat level is
    // left alone.
    const Case cases[] = { { 6.0, 6.0 }, { 12.0, 12.0 }, { 60.0, 40.0 }, { -3.0, 0.0 }, { 0.1, 0.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fall);
        FakeSound sound;
        sound.fallDbPerSecond = c.fall;
        sound.releaseFrames = 2400;
        Plan plan = shortPlan(60, 60, 1);
        plan.holdSeconds = 3.0;
        plan.tailSeconds = 0.2;
        plan.loop = true;
        plan.loopFromSeconds = 1.0;
        plan.flattenDecay = true;
        std::string error;
        const auto result = render(sound, plan, error);
        ASSERT_NE(result, nullptr) << error;
        const auto& s = result->strokes.front();
        ASSERT_TRUE(s.loop);
        // The tolerance grows with the rate: 0.05 + 1% of the expected value.
        EXPECT_NEAR(s.decay, c.rate, 0.05 + 0.01 * c.rate);
        EXPECT_EQ(s.loopDecay, s.decay);
        // The level comparison is made only when the stored rate matches a real fall, not for the
        // clamped row or the rows stored as 0.
        if (c.rate > 0.0 && c.rate < 40.0)
        {
            // Flattened: the level at the loop matches the level just after the onset.
            EXPECT_NEAR(levelDb(s, 0, 4800), levelDb(s, s.loopStart, s.loopEnd), 0.5);
        }
    }
}

TEST(SelfSamplerTest, AFlattenedTakeWithoutLoopKeepsItsNaturalFall)
{
    FakeSound sound;
    sound.fallDbPerSecond = 6.0;
    sound.releaseFrames = 2400;
    Plan plan = shortPlan(60, 60, 1);
    plan.holdSeconds = 4.0;
    plan.tailSeconds = 0.2;
    plan.loop = false;
    plan.loopFromSeconds = 1.0;
    plan.flattenDecay = true;
    std::string error;
    const auto result = render(sound, plan, error);
    ASSERT_NE(result, nullptr) << error;
    const auto& s = result->strokes.front();
    EXPECT_FALSE(s.loop);
    EXPECT_EQ(s.decay, 0.0);
    EXPECT_EQ(s.loopDecay, 0.0);
    // Still falling by about 6 dB per second: about 18 dB between 0.5 s and 3.5 s.
    EXPECT_NEAR(levelDb(s, 24000, 28800) - levelDb(s, 168000, 172800), 18.0, 1.0);
}

TEST(SelfSamplerTest, ACancelledRenderStopsWithinABlock)
{
    // The fake sets the flag itself after three renders. A cancelled render returns null with no
    // error text, which tells it apart from the silent case.
    std::atomic<bool> cancel { false };
    FakeSound sound;
    sound.cancelAfterRenders = &cancel;
    sound.renders = 3;
    // 88 notes with an 8 s hold each, so the cancel lands long before even the first take could
    // finish.
    Plan plan = shortPlan(21, 108, 1);
    plan.holdSeconds = 8.0;
    std::string error;
    std::atomic<double> progress { 0.0 };
    const auto result = renderWith(fakeFactory(sound), plan, &progress, error, &cancel);
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(progress.load(), 0.0); // not even the first take was finished
}

TEST(SelfSamplerTest, LevelsAreTheMeanPowerOfBothChannelsPer50Ms)
{
    FakeSound sound;
    sound.releaseFrames = -1;
    sv::test::FakePlayer player(sound);
    player.on(60, 127);
    // 0.52 s holds ten full 50 ms windows; the remaining 20 ms gives no value.
    const auto l = levels(player, 0.52);
    ASSERT_EQ(l.size(), 10u);
    // Cosine amplitude 0.5 left and 0.45 right: mean power (0.125 + 0.10125) / 2.
    for (const double v : l)
        EXPECT_NEAR(v, 10.0 * std::log10((0.125 + 0.10125) / 2.0), 0.01);
}

TEST(SelfSamplerTest, SoftClipBendsOnlyAbove085)
{
    // Magnitudes up to 0.85 pass unchanged. The test expects 1.0 to map to 0.85 + 0.15 × tanh(1) ≈
    // 0.964, the curve to be odd, and large inputs to approach 1 without going over it.
    EXPECT_EQ(softClip(0.5f), 0.5f);
    EXPECT_EQ(softClip(-0.85f), -0.85f);
    EXPECT_NEAR(softClip(1.0f), 0.85f + 0.15f * std::tanh(1.0f), 1e-6f);
    EXPECT_NEAR(softClip(-1.0f), -softClip(1.0f), 1e-7f);
    EXPECT_LT(softClip(1.3f), 1.0f);
    EXPECT_GT(softClip(1.3f), 0.99f);
    EXPECT_LE(softClip(10.0f), 1.0f);
}

TEST(SelfSamplerTest, OrganPlayerIsMonoDryAndStereoThroughTheRotary)
{
    sv::organ::OrganParams settings;
    settings.volumeDb = -40.0f; // the player ignores the organ volume
    settings.pedal = true;      // and the pedal
    for (const bool rotary : { false, true })
    {
        SCOPED_TRACE(rotary);
        OrganPlayer player(settings, rotary, 0.15f);
        EXPECT_EQ(player.channels(), rotary ? 2 : 1);
        std::vector<float> left(4800), right(4800);
        player.on(60, 1);
        player.render(left.data(), right.data(), 4800);
        float peak = 0.0f;
        bool same = true;
        for (size_t i = 0; i < left.size(); ++i)
        {
            ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
            peak = std::max(peak, std::abs(left[i]));
            // The dry player writes identical samples to both channels; through the rotary the two
            // channels differ.
            same = same && left[i] == right[i];
        }
        EXPECT_GT(peak, 0.05f);
        EXPECT_EQ(same, !rotary);
        EXPECT_FALSE(player.silent());
        player.off(60);
        // The release is rendered in blocks of 4800 frames, for at most 40 blocks, until the
        // player reports silence.
        for (int i = 0; i < 40 && !player.silent(); ++i)
            player.render(left.data(), right.data(), 4800);
        EXPECT_TRUE(player.silent()); // no pedal holds the note
    }
}

TEST(SelfSamplerTest, SynthPlayerRendersInTuneAndEndsAfterItsRelease)
{
    sv::synth::SynthParams settings;
    settings.tune = 100.0f; // ignored: the sample is in tune
    settings.filterOn = false;
    settings.category = 0;
    settings.wave = 0; // pure sine
    SynthPlayer player(settings, nullptr);
    player.on(69, 100);
    std::vector<float> left(48000), right(48000);
    player.render(left.data(), right.data(), 48000);
    int crossings = 0;
    // Counts rising zero crossings over the second half second only: note 69 is 440 Hz, so 0.5 s
    // holds about 220 of them.
    for (size_t i = 24000; i + 1 < left.size(); ++i)
        crossings += (left[i] <= 0.0f && left[i + 1] > 0.0f) ? 1 : 0;
    EXPECT_NEAR(crossings, 220, 2); // 440 Hz over half a second
    player.off(69);
    for (int i = 0; i < 20 && !player.silent(); ++i)
        player.render(left.data(), right.data(), 48000);
    EXPECT_TRUE(player.silent());
}

TEST(SelfSamplerTest, PlansFollowWhatTheProbeFound)
{
    struct Case
    {
        bool steady, slow;
        double settle, peak, decay, release;
        bool loop, flatten;
        double loopFrom, hold, tail;
    };
    // The rows expect the following. A steady sound loops from its settle time with hold = settle
    // + 2 s (2.4 s), capped at 8 s. The tail is 0.75 × release (0.375 s), capped at 6 s. A slow
    // decay flattens and loops from max(1, peak + 0.5) with a 5 s hold. Any other sound is
    // unlooped, holding 0.2 s past its decay (2.7 s) with at least 1 s, and its tail has a 0.3 s
    // floor.
    const Case cases[] = {
        { true, false, 0.4, 0.1, 8.0, 0.5, true, false, 0.4, 2.4, 0.375 },
        { true, false, 7.0, 0.1, 8.0, 13.33, true, false, 7.0, 8.0, 6.0 },
        { false, true, 0.0, 0.2, 8.0, 1.0, true, true, 1.0, 5.0, 0.75 },
        { false, true, 0.0, 1.0, 8.0, 1.0, true, true, 1.5, 5.0, 0.75 },
        { false, false, 0.0, 0.0, 2.5, 0.0667, false, false, 0.0, 2.7, 0.3 },
        { false, false, 0.0, 0.0, 0.1, 0.02, false, false, 0.0, 1.0, 0.3 },
    };
    for (const auto& c : cases)
    {
        FmProbe probe;
        probe.noSound = false;
        probe.steady = c.steady;
        probe.slowDecay = c.slow;
        probe.settleSeconds = c.settle;
        probe.peakSeconds = c.peak;
        probe.decaySeconds = c.decay;
        probe.measuredRelease = c.release;
        Plan plan;
        plan.velocities = { 32, 64, 96, 127 };
        applyProbe(probe, plan);
        EXPECT_EQ(plan.loop, c.loop);
        EXPECT_EQ(plan.flattenDecay, c.flatten);
        EXPECT_NEAR(plan.loopFromSeconds, c.loopFrom, 1e-9);
        EXPECT_NEAR(plan.holdSeconds, c.hold, 1e-9);
        EXPECT_NEAR(plan.tailSeconds, c.tail, 1e-6);
        EXPECT_EQ(plan.velocities.size(), 4u);
    }
}

TEST(SelfSamplerTest, ProbeHearsAnFmSoundAndNothingFromASilentOne)
{
    auto performance = testFmPerformance();
    // Tables are prepared before probing, as the engines would need them for this performance.
    sv::fmx::FmxEngine::prepareTables(performance);
    FmSound sound;
    sound.performance = &performance;
    const auto probe = probeFm(sound);
    EXPECT_FALSE(probe.noSound);
    EXPECT_GE(probe.measuredRelease, 0.02);
    EXPECT_LE(probe.measuredRelease, 30.0);
    EXPECT_GE(probe.peakSeconds, 0.0);
    // The probe never reports a sound as both steady and slowly decaying.
    EXPECT_FALSE(probe.steady && probe.slowDecay);

    FmSound nothing; // no performance: the engines hold no parts
    const auto silent = probeFm(nothing);
    EXPECT_TRUE(silent.noSound);
    // With nothing heard, the probe reports the fallback values: an 8 s decay and a 0.3 s release.
    EXPECT_EQ(silent.decaySeconds, 8.0);
    EXPECT_EQ(silent.measuredRelease, 0.3);

    // A flag already set before the call makes the probe report no sound.
    std::atomic<bool> cancel { true };
    EXPECT_TRUE(probeFm(sound, &cancel).noSound);
}
