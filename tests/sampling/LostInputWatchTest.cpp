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

/** A stereo take of kFrames frames whose every frame is `frame`(i) (the same on both sides). */
juce::AudioBuffer<float> takeOf(const std::function<float(int)>& frame)
{
    juce::AudioBuffer<float> audio(2, kFrames);
    for (int i = 0; i < kFrames; ++i)
    {
        const float x = frame(i);
        audio.setSample(0, i, x);
        audio.setSample(1, i, -0.8f * x);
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
LostInputWatch watchIn(const juce::AudioBuffer<float>& audio, std::optional<bool> noiseFloor, std::vector<int> ends)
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
    a lost input, whatever portions the capture arrives in. */
TEST(LostInputWatch, TellsALostInputFromTheModulesOwnSilence)
{
    const float floorLevel = 1.0e-4f;
    const auto withFloor = [floorLevel](std::function<float(int)> sound, int floorEnd) {
        auto noise = std::make_shared<Noise>();
        return [=](int i) { return i < floorEnd ? sound(i) + (*noise)(floorLevel) : 0.0f; };
    };
    const auto held = [](double) { return 0.4; };
    const auto nothing = [](int) { return 0.0f; };

    const struct Case
    {
        const char* what;
        std::function<float(int)> frame;
        std::optional<bool> noiseFloor; // what the run knows before this take
        bool lost;
        bool learnsFloor; // what the take shows when the run knew nothing
    } cases[] = {
        // No noise floor: a digital output that plays exact zero between notes.
        {"a held note cut off while loud", tone(held, kPre + at(0.3)), std::nullopt, true, false},
        {"a held note cut off once it has decayed to half", tone([](double t) { return 0.4 * std::pow(0.5, t); },
                                                             kPre + at(0.9)),
         std::nullopt, true, false},
        {"a note that dies away while held", tone([](double t) { return 0.4 * std::exp(-t / 0.04); }), std::nullopt,
         false, false},
        {"a note that fades out in a straight line over 100 ms while held",
         tone([](double t) { return std::max(0.0, 0.4 * (1.0 - t / 0.1)); }), std::nullopt, false, false},
        {"a note that stops at its note-off", tone(held, kOff), std::nullopt, false, false},
        {"a short one-shot that ends abruptly at a twentieth of its peak",
         tone([](double t) { return t < 0.05 ? 0.4 : 0.02; }, kPre + at(0.2)), std::nullopt, false, false},
        {"a take that never sounds", nothing, std::nullopt, false, false},
        {"a take that never sounds on a noiseless run", nothing, false, false, false},
        {"an input that is mostly exact zero, a note dying away",
         [](int i) {
             const float lsb = i % 7200 == 0 ? 1.0f / 32768.0f : 0.0f; // one step every 150 ms
             return lsb + tone([](double t) { return 0.4 * std::exp(-t / 0.04); })(i);
         },
         std::nullopt, false, false},
        // A noise floor: exact zero is never the module's.
        {"a noise floor that stops after the note-off", withFloor(tone(held, kOff), kOff + at(0.2)), std::nullopt, true,
         true},
        {"a noise floor that stops before the note, the run known to have one", withFloor(nothing, at(0.04)), true,
         true, true},
        {"a noise floor with a 50 ms drop-out",
         [floored = withFloor(tone(held, kOff), kFrames)](int i) {
             return i >= kPre + at(0.5) && i < kPre + at(0.55) ? 0.0f : floored(i);
         },
         std::nullopt, false, true},
        {"a noise floor under a take with no note", withFloor(nothing, kFrames), std::nullopt, false, true},
        {"a run that opened on a noise floor, this take exact zero from its start", nothing, true, true, true},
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
        const auto audio = takeOf(c.frame);
        for (size_t p = 0; p < portions.size(); ++p)
        {
            SCOPED_TRACE(p);
            const auto watch = watchIn(audio, c.noiseFloor, portions[p]);
            EXPECT_EQ(watch.lost(), c.lost);
            if (!c.noiseFloor.has_value() && !c.lost)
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
