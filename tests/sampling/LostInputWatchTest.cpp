#include "sampling/LostInputWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <functional>
#include <optional>
#include <vector>

namespace
{
using sv::autosampler::LostInputWatch;

constexpr double kRate = 48000.0;
constexpr int kPre = 3840;                          // 80 ms before the note
constexpr int kOff = kPre + static_cast<int>(kRate); // the key is held for 1 s
constexpr int kFrames = kOff + static_cast<int>(0.6 * kRate);

int at(double seconds)
{
    return static_cast<int>(seconds * kRate);
}

/** A deterministic noise in [-level, level). */
struct Noise
{
    juce::uint32 state = 99;
    float operator()(float level)
    {
        state = state * 1664525u + 1013904223u;
        return level * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
};

/** A stereo take of kFrames frames: `left`(i) on the left, `right`(i) on the right, or the
    left's frame turned over and a little quieter when there is no `right`. */
juce::AudioBuffer<float> takeOf(const std::function<float(int)>& left, const std::function<float(int)>& right = {})
{
    juce::AudioBuffer<float> audio(2, kFrames);
    for (int i = 0; i < kFrames; ++i)
    {
        const float x = left(i);
        audio.setSample(0, i, x);
        audio.setSample(1, i, right ? right(i) : -0.8f * x);
    }
    return audio;
}

/** A 440 Hz tone from the note-on at `amplitude`(seconds since the note-on); exact zero
    outside [kPre, end) and where the amplitude falls below 1e-6. */
std::function<float(int)> tone(std::function<double(double)> amplitude, int end = kFrames)
{
    return [amplitude, end](int i) {
        if (i < kPre || i >= end)
            return 0.0f;
        const double t = (i - kPre) / kRate;
        const double a = amplitude(t);
        return a < 1.0e-6 ? 0.0f : static_cast<float>(a * std::sin(2.0 * juce::MathConstants<double>::pi * 440.0 * t));
    };
}

/** Feeds `audio` to a watch in portions ending at `ends` (the note-off frame among them, told
    to the watch when reached). */
LostInputWatch watchIn(const juce::AudioBuffer<float>& audio, std::optional<unsigned> noiseFloor, std::vector<int> ends)
{
    LostInputWatch watch(kRate, kPre, noiseFloor);
    ends.push_back(kOff);
    ends.push_back(kFrames);
    std::sort(ends.begin(), ends.end());
    for (const int end : ends)
    {
        watch.scan(audio, 2, end);
        if (end == kOff)
            watch.noteReleased(kOff);
    }
    return watch;
}
} // namespace

/** The takes of a module with and without a noise floor, and whether the watch takes each for
    a lost input, or for an end in doubt, whatever portions the capture arrives in. */
TEST(LostInputWatch, TellsALostInputFromTheModulesOwnSilence)
{
    const float floorLevel = 1.0e-4f;
    const auto withFloor = [floorLevel](std::function<float(int)> sound, int floorEnd) {
        auto noise = std::make_shared<Noise>();
        return [=](int i) { return i < floorEnd ? sound(i) + (*noise)(floorLevel) : 0.0f; };
    };
    const auto held = [](double) { return 0.4; };
    const auto halving = [](double halfLife) { return [halfLife](double t) { return 0.4 * std::pow(0.5, t / halfLife); }; };
    // A decay that reaches `fraction` of its start 0.6 s after the note-on.
    const auto cutAt = [halving](double fraction) {
        return tone(halving(0.6 / std::log2(1.0 / fraction)), kPre + at(0.6));
    };
    // A note that halves every 30 ms down to a faint residue, which then halves more slowly.
    const auto intoResidue = [](double residue, double residueHalfLife) {
        return [residue, residueHalfLife](double t) {
            const double note = 0.4 * std::pow(0.5, t / 0.03);
            if (note >= residue)
                return note;
            const double reached = 0.03 * std::log2(0.4 / residue);
            return residue * std::pow(0.5, (t - reached) / residueHalfLife);
        };
    };
    const auto nothing = [](int) { return 0.0f; };
    constexpr unsigned both = 3u;
    constexpr int none = -1;
    constexpr int left = 1, bothSides = 3;

    const struct Case
    {
        const char* what;
        std::function<float(int)> left;
        std::function<float(int)> right;          // empty: the left turned over, a little quieter
        std::optional<unsigned> noiseFloor;       // what the run knows before this take
        bool lost;
        int doubtful;                             // the sides that end in doubt (bit 0 left)
        unsigned learnsFloor;                     // what the take shows when the run knew nothing
    } cases[] = {
        // No noise floor: a digital output that plays exact zero between notes.
        {"a held note cut off while loud", tone(held, kPre + at(0.3)), {}, std::nullopt, true, none, 0},
        {"a held note cut off once it has decayed to half", tone(halving(1.0), kPre + at(0.9)), {}, std::nullopt, true,
         none, 0},
        {"a held note cut off late in its decay, at 4.45 % of its peak", cutAt(0.0445), {}, std::nullopt, false,
         bothSides, 0},
        {"a held note cut off late in its decay, at 1 % of its peak", cutAt(0.01), {}, std::nullopt, false, bothSides,
         0},
        {"a held note cut off late in its decay, at 0.1 % of its peak", cutAt(0.001), {}, std::nullopt, false,
         bothSides, 0},
        {"a held note cut off at 0.03 % of its peak, down where a digital output ends its own sound", cutAt(0.0003),
         {}, std::nullopt, false, 0, 0},
        {"a held note cut off as it rings on a faint residue", tone(intoResidue(0.01, 0.2), kPre + at(0.6)), {},
         std::nullopt, false, bothSides, 0},
        {"a note that dies away while held", tone([](double t) { return 0.4 * std::exp(-t / 0.04); }), {},
         std::nullopt, false, 0, 0},
        {"a note that dies away into a faint residue that dies away too", tone(intoResidue(1.0e-4, 0.08)), {}, std::nullopt,
         false, 0, 0},
        {"a note that fades out in a straight line over 100 ms while held",
         tone([](double t) { return std::max(0.0, 0.4 * (1.0 - t / 0.1)); }), {}, std::nullopt, false, bothSides, 0},
        {"a note that stops at its note-off", tone(held, kOff), {}, std::nullopt, false, 0, 0},
        {"a short one-shot that ends abruptly at a twentieth of its peak",
         tone([](double t) { return t < 0.05 ? 0.4 : 0.02; }, kPre + at(0.2)), {}, std::nullopt, false, bothSides, 0},
        {"a take that never sounds", nothing, {}, std::nullopt, false, 0, 0},
        {"a take that never sounds on a noiseless run", nothing, {}, 0u, false, 0, 0},
        {"an input that is mostly exact zero, a note dying away",
         [](int i) {
             const float lsb = i % 7200 == 0 ? 1.0f / 32768.0f : 0.0f; // one step every 150 ms
             return lsb + tone([](double t) { return 0.4 * std::exp(-t / 0.04); })(i);
         },
         {}, std::nullopt, false, 0, 0},
        // One side goes while the other sounds on.
        {"one side cut off while loud", tone(held, kPre + at(0.3)), tone(held), std::nullopt, true, none, 0},
        {"one side cut off late in its decay", cutAt(0.02), tone(halving(0.15)), std::nullopt, false, left, 0},
        {"one side of a panned note dies away before the other", tone(halving(0.02)), tone(halving(0.05)),
         std::nullopt, false, 0, 0},
        // A noise floor: exact zero is never the module's.
        {"a noise floor that stops after the note-off", withFloor(tone(held, kOff), kOff + at(0.2)), {}, std::nullopt,
         true, none, both},
        {"a noise floor that stops before the note, the run known to have one", withFloor(nothing, at(0.04)), {}, both,
         true, none, both},
        {"a noise floor with a 50 ms drop-out",
         [floored = withFloor(tone(held, kOff), kFrames)](int i) {
             return i >= kPre + at(0.5) && i < kPre + at(0.55) ? 0.0f : floored(i);
         },
         {}, std::nullopt, false, 0, both},
        {"a noise floor under a take with no note", withFloor(nothing, kFrames), {}, std::nullopt, false, 0, both},
        {"a run that opened on a noise floor, this take exact zero from its start", nothing, {}, both, true, none,
         both},
        {"a noise floor on one side only, that side stops", withFloor(tone(held), kPre + at(0.4)), nothing,
         std::nullopt, true, none, 1u},
        {"a noise floor on one side only, the other exact zero throughout", withFloor(tone(held), kFrames), nothing,
         std::nullopt, false, 0, 1u},
    };

    // The whole take at once, device blocks, and odd portions.
    std::vector<std::vector<int>> portions{{}, {}, {}};
    for (int end = 256; end < kFrames; end += 256)
        portions[1].push_back(end);
    for (int end = 1, step = 1; end < kFrames; end += step, step = step * 7 % 5003 + 1)
        portions[2].push_back(end);

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto audio = takeOf(c.left, c.right);
        for (size_t p = 0; p < portions.size(); ++p)
        {
            SCOPED_TRACE(p);
            const auto watch = watchIn(audio, c.noiseFloor, portions[p]);
            EXPECT_EQ(watch.lost(), c.lost);
            if (c.lost)
                continue;
            const auto ends = watch.doubtfulEnds();
            EXPECT_EQ((ends.frames[0] >= 0 ? 1 : 0) | (ends.frames[1] >= 0 ? 2 : 0), c.doubtful);
            if (!c.noiseFloor.has_value())
            {
                EXPECT_EQ(watch.noiseFloor(), c.learnsFloor);
            }
        }
    }
}

TEST(LostInputWatch, JudgesAsSoonAsTheZeroLastsATenthOfASecond)
{
    // A held note cut off at 0.3 s: lost exactly when the 100 ms of zero are complete.
    const auto audio = takeOf(tone([](double) { return 0.4; }, kPre + at(0.3)));
    LostInputWatch watch(kRate, kPre, std::nullopt);
    EXPECT_FALSE(watch.scan(audio, 2, kPre + at(0.3) + at(0.1) - 1));
    EXPECT_TRUE(watch.scan(audio, 2, kPre + at(0.3) + at(0.1)));
    EXPECT_TRUE(watch.lost());
}

TEST(LostInputWatch, AnEndInDoubtIsMeasuredFromTheFirstSound)
{
    // Silent until 20 ms after the note-on, then a decay cut at 4 % of its peak 0.5 s later.
    const int onset = kPre + at(0.02);
    const auto audio = takeOf([onset](int i) {
        if (i < onset || i >= onset + at(0.5))
            return 0.0f;
        return static_cast<float>(0.4 * std::pow(0.04, (i - onset) / (0.5 * kRate)) * std::sin(0.06 * (i - onset)));
    });
    const auto ends = watchIn(audio, std::nullopt, {}).doubtfulEnds();
    // The first frame of the sine is zero: the sound starts one frame after the onset.
    EXPECT_EQ(ends.frames[0], at(0.5) - 1);
    EXPECT_EQ(ends.frames[1], at(0.5) - 1);

    // Two strikes of a module end alike within 25 ms and 1 % of the sound's length; another
    // length, or another side, is another end.
    using Ends = LostInputWatch::Ends;
    const auto endsOf = [](int l, int r) {
        Ends e;
        e.frames = {l, r};
        return e;
    };
    const int second = at(1.0);
    const int tolerance = at(0.025) + second / 100;
    EXPECT_TRUE(endsOf(second, -1).sameAs(endsOf(second + tolerance, -1), kRate));
    EXPECT_TRUE(endsOf(second, second).sameAs(endsOf(second - tolerance, second), kRate));
    EXPECT_FALSE(endsOf(second, -1).sameAs(endsOf(second - tolerance - 1, -1), kRate));
    EXPECT_FALSE(endsOf(second, -1).sameAs(endsOf(-1, second), kRate));
    EXPECT_FALSE(endsOf(second, second).sameAs(endsOf(second, -1), kRate));
    EXPECT_FALSE(endsOf(second, -1).sameAs(Ends{}, kRate));
}

TEST(LostInputWatch, ASideThatSoundedBeforeAndNowHoldsOnlyZeroWentSilent)
{
    const auto note = tone([](double) { return 0.4; }, kOff);
    const auto faint = tone([](double) { return 0.004; }, kOff);
    const auto nothing = [](int) { return 0.0f; };
    const struct Case
    {
        const char* what;
        std::function<float(int)> left, right;
        unsigned soundedBefore;
        unsigned sounding;
        bool wentSilent;
    } cases[] = {
        {"the left silent, the right clear, both sounded before", nothing, note, 3u, 2u, true},
        {"the left silent, but it never sounded in the run", nothing, note, 2u, 2u, false},
        {"the left silent, the right faint", nothing, faint, 3u, 2u, false},
        {"both sides sound", note, note, 3u, 3u, false},
        {"no side sounds", nothing, nothing, 3u, 0u, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto watch = watchIn(takeOf(c.left, c.right), std::nullopt, {});
        EXPECT_FALSE(watch.lost());
        EXPECT_EQ(watch.soundingChannels(), c.sounding);
        EXPECT_EQ(watch.sideWentSilent(c.soundedBefore), c.wentSilent);
    }
}
