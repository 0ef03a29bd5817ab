/*
 * Google Test cases for the rotary effect, driven through process() in blocks and checked through
 * its speed and phase getters. They cover bypass copying, empty blocks, and speed ramps that meet
 * their time constants whatever the block size. They also cover rotor phases, tap gains and delays
 * at rest, the fallback rate, bounded output with denormal-free decay, the spinning horn's level
 * swings, allocation-free processing, and bit-identical output when silent blocks are skipped.
 */
#include "engines/Rotary.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{
using sv::organ::Rotary;

constexpr double kPi = 3.141592653589793;

struct Stereo
{
    std::vector<float> left, right;
};

Stereo process(Rotary& rotary, const std::vector<float>& in, int block = 256)
{
    // Outputs start at 7.0, so any sample that process leaves unwritten shows up as a mismatch.
    Stereo out { std::vector<float>(in.size(), 7.0f), std::vector<float>(in.size(), 7.0f) };
    const int n = int(in.size());
    for (int done = 0; done < n; done += block)
    {
        // The last block is shorter when block does not divide the length.
        const int m = std::min(block, n - done);
        rotary.process(in.data() + done, out.left.data() + done, out.right.data() + done, m);
    }
    return out;
}

std::vector<float> sine(double hz, double amplitude, int n, double rate = 48000.0)
{
    std::vector<float> x(static_cast<size_t>(n));
    // The phase is computed from i each time, so long signals carry no accumulated rounding.
    for (int i = 0; i < n; ++i)
        x[size_t(i)] = float(amplitude * std::sin(2.0 * kPi * hz * i / rate));
    return x;
}

/** A rotary in a fresh state at rest: rotors stopped at angle 0. */
std::unique_ptr<Rotary> stoppedRotary(double rate = 48000.0)
{
    auto r = std::make_unique<Rotary>();
    // Speed 2 has no rotor target, so prepare sets both speeds to 0 at once; it is set before
    // prepare so no ramp is involved.
    r->speed = 2;
    r->prepare(rate);
    return r;
}

TEST(Rotary, OffCopiesTheInputToBothSides)
{
    Rotary rotary;
    rotary.prepare(48000.0);
    rotary.speed = 1;
    process(rotary, sine(300.0, 0.5, 1000)); // some history that must not leak through
    rotary.on = false;
    const std::vector<float> in = sine(1234.5, 0.9, 777);
    // Blocks of 100 over 777 samples leave a final block of 77.
    const Stereo out = process(rotary, in, 100);
    EXPECT_EQ(out.left, in);
    EXPECT_EQ(out.right, in);

    std::vector<float> inPlace = in, right(in.size());
    // inPlace serves as both input and left output, so aliasing of the two buffers is exercised.
    rotary.process(inPlace.data(), inPlace.data(), right.data(), int(in.size()));
    EXPECT_EQ(inPlace, in);
    EXPECT_EQ(right, in);
}

TEST(Rotary, AnEmptyBlockChangesNothing)
{
    Rotary rotary;
    rotary.prepare(48000.0);
    rotary.speed = 1;
    const double horn = rotary.getHornHz(), phase = rotary.getHornPhase();
    float dummy = 0.0f;
    // A zero and a negative count must both be no-ops; dummy only supplies valid pointers.
    rotary.process(&dummy, &dummy, &dummy, 0);
    rotary.process(&dummy, &dummy, &dummy, -5);
    EXPECT_EQ(rotary.getHornHz(), horn);
    EXPECT_EQ(rotary.getHornPhase(), phase);
}

TEST(Rotary, SpeedChangesReach63PercentAfterTheirTimeConstantsWhateverTheBlockSize)
{
    // The ramps depend on time, not on the rate: the long ones run at 8 kHz to keep this quick.
    struct Case
    {
        int from, to;
        bool horn;
        double seconds, fromHz, toHz, rate;
    };
    // from and to are speed settings and seconds is the time constant expected. Speeds 2 and 7
    // both mean stopped, so the down constants apply.
    const Case cases[] = {
        { 0, 1, true, 0.45, 0.83, 6.75, 48000.0 }, { 0, 1, false, 3.0, 0.67, 5.9, 8000.0 },
        { 1, 0, true, 0.7, 6.75, 0.83, 8000.0 },   { 1, 0, false, 4.0, 5.9, 0.67, 8000.0 },
        { 1, 2, true, 0.7, 6.75, 0.0, 8000.0 },    { 1, 7, false, 4.0, 5.9, 0.0, 8000.0 },
    };
    for (const Case& c : cases)
        for (int block : { 1, 64, 480, 1000 })
        {
            SCOPED_TRACE(::testing::Message() << (c.horn ? "horn " : "drum ") << c.from << " -> " << c.to
                                              << ", blocks of " << block);
            Rotary rotary;
            rotary.speed = c.from;
            rotary.prepare(c.rate);
            EXPECT_DOUBLE_EQ(c.horn ? rotary.getHornHz() : rotary.getDrumHz(), c.fromHz);
            rotary.speed = c.to;
            // Exactly one time constant of samples, e.g. 0.45 s at 48 kHz is 21600; blocks of 1000
            // then leave a final partial block.
            int left = int(std::lround(c.seconds * c.rate));
            const auto size = static_cast<size_t>(block);
            std::vector<float> in(size), l(size), r(size);
            while (left > 0)
            {
                const int m = std::min(block, left);
                rotary.process(in.data(), l.data(), r.data(), m);
                left -= m;
            }
            // Fraction of the way from the old to the new speed; an exponential approach reaches 1
            // − e^−1 ≈ 0.632 after one time constant.
            const double reached = ((c.horn ? rotary.getHornHz() : rotary.getDrumHz()) - c.fromHz) / (c.toHz - c.fromHz);
            EXPECT_NEAR(reached, 1.0 - std::exp(-1.0), 1e-9);
        }
}

TEST(Rotary, RotorsTurnAtTheirSpeeds)
{
    Rotary rotary;
    rotary.speed = 1;
    rotary.prepare(48000.0); // fast at once, angles from 0
    // 48000 samples at 48 kHz is one second at constant fast speeds, so each phase is the
    // fractional part of the speed in Hz.
    process(rotary, std::vector<float>(48000), 512);
    EXPECT_NEAR(rotary.getHornPhase(), 0.75, 1e-6); // 6.75 turns
    EXPECT_NEAR(rotary.getDrumPhase(), 0.9, 1e-6);  // 5.9 turns
}

TEST(Rotary, StoppedRotorsPassSteadyLevelsThroughTheDrumAtTheTapGain)
{
    // At rest at angle 0 both drum taps sit at ∓1.2217 rad: gain 1 − 0.125·(1 − cos 1.2217).
    const double tapGain = 1.0 - 0.125 * (1.0 - std::cos(1.2217));
    struct Case
    {
        float drive, level;
        double expected;
    };
    // A steady level settles entirely into the drum band, so the horn adds nothing at the end.
    // Drive scales the input by r = 5·drive + 1 before tanh, e.g. 0.1 at drive 1 becomes
    // tanh(0.6)/tanh(6)·0.9. A drive of 0.001 is not above the threshold, so that input passes
    // undriven.
    const Case cases[] = {
        { 0.0f, 1.0f, tapGain },
        { 0.001f, 0.5f, 0.5 * tapGain },
        { 1.0f, 1.0f, 0.9 * tapGain },
        { 1.0f, 0.1f, std::tanh(0.6) / std::tanh(6.0) * 0.9 * tapGain },
        { 0.5f, -0.2f, std::tanh(-0.7) / std::tanh(3.5) * 0.9 * tapGain },
        { 5.0f, 1.0f, 0.9 * tapGain },                                       // limited to 1
        { std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5 * tapGain },    // no drive
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "drive " << c.drive << " level " << c.level);
        auto rotary = stoppedRotary();
        rotary->drive = c.drive;
        // 4800 samples (0.1 s) give the crossover lowpasses time to settle before the last sample
        // is checked.
        const Stereo out = process(*rotary, std::vector<float>(4800, c.level));
        EXPECT_NEAR(out.left.back(), c.expected, 1e-5);
        EXPECT_NEAR(out.right.back(), c.expected, 1e-5);
        // Stopped rotors must not move the phase, even over a whole 4800-sample run.
        EXPECT_EQ(rotary->getHornPhase(), 0.0);
    }
}

TEST(Rotary, StoppedHornDelaysLeftAndRightByOppositeOffsets)
{
    // Horn delay 0.5 ms ∓ 0.3 ms · sin 1.2217: 10.47 samples left, 37.53 right at 48 kHz; the
    // first reads reach before the start of the line and must wrap, not truncate.
    for (double rate : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        auto rotary = stoppedRotary(rate);
        std::vector<float> impulse(200, 0.0f);
        impulse[0] = 1.0f;
        const Stereo out = process(*rotary, impulse);
        const double offset = 0.3 * std::sin(1.2217) * rate / 1000.0;
        const double base = 0.5 * rate / 1000.0;
        auto peakAt = [](const std::vector<float>& x) {
            return size_t(std::max_element(x.begin(), x.end()) - x.begin());
        };
        // ceil(x − 0.5) rounds to the nearest sample: 10.47 gives 10 and 37.53 gives 38 at 48 kHz.
        EXPECT_EQ(peakAt(out.left), size_t(std::ceil(base - offset - 0.5)));
        EXPECT_EQ(peakAt(out.right), size_t(std::ceil(base + offset - 0.5)));
        const float hornGain = float(0.85 * (1.0 - 0.2 * (1.0 - std::cos(1.2217))));
        // Interpolation splits the impulse between two neighbouring samples, so the peak stays
        // below the full horn gain but keeps more than about half of it.
        EXPECT_LT(out.left[peakAt(out.left)], hornGain);
        EXPECT_GT(out.left[peakAt(out.left)], 0.45f * hornGain);
        for (size_t i = 0; i + 1 < size_t(base - offset); ++i)
            EXPECT_LT(std::fabs(out.left[i]), 0.02f) << "nothing but the drum's smear before the horn at " << i;
    }
}

TEST(Rotary, PrepareWithoutAUsableRateRunsAt48k)
{
    auto reference = stoppedRotary(48000.0);
    std::vector<float> impulse(100, 0.0f);
    impulse[0] = 1.0f;
    const Stereo expected = process(*reference, impulse);
    // Zero, a negative rate and NaN must all fall back to 48 kHz and match the 48 kHz output bit
    // for bit.
    for (double rate : { 0.0, -1.0, std::numeric_limits<double>::quiet_NaN() })
    {
        SCOPED_TRACE(rate);
        auto rotary = stoppedRotary(rate);
        EXPECT_EQ(rotary->getSampleRate(), 48000.0);
        const Stereo out = process(*rotary, impulse);
        EXPECT_EQ(out.left, expected.left);
        EXPECT_EQ(out.right, expected.right);
    }
}

TEST(Rotary, LoudInputStaysBoundedAndSilenceLeavesNoDenormals)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (int speed : { 0, 1 })
        {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, speed " << speed);
            Rotary rotary;
            rotary.speed = speed;
            rotary.drive = 0.7f;
            rotary.prepare(rate);
            // 0.1 s of a full-scale tone at drive 0.7, followed by 0.3 s of silence that must
            // decay without subnormal samples.
            std::vector<float> in = sine(523.0, 1.0, int(rate * 0.1), rate);
            in.resize(size_t(rate * 0.4), 0.0f);
            const Stereo out = process(rotary, in, 128);
            for (size_t i = 0; i < in.size(); ++i)
            {
                ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i]));
                ASSERT_LT(std::fabs(out.left[i]), 2.0f);
                ASSERT_NE(std::fpclassify(out.left[i]), FP_SUBNORMAL) << "at " << i;
                ASSERT_NE(std::fpclassify(out.right[i]), FP_SUBNORMAL) << "at " << i;
            }
            // The silent tail must reach exact zero, not a tiny residue.
            EXPECT_EQ(out.left.back(), 0.0f);
        }
}

TEST(Rotary, SpinningHornMovesTheSoundBetweenTheSides)
{
    // A high tone through the fast horn: each side's level swells and fades with the rotor.
    Rotary rotary;
    rotary.speed = 1;
    rotary.prepare(48000.0);
    const Stereo out = process(rotary, sine(3000.0, 0.5, 48000));
    auto levels = [](const std::vector<float>& x) {
        std::vector<double> l;
        // Peak level of each 10 ms window (480 samples), starting after the first 0.1 s so the
        // ramps and lines have settled.
        for (size_t i = 4800; i + 480 <= x.size(); i += 480)
        {
            double p = 0.0;
            for (size_t j = i; j < i + 480; ++j)
                p = std::max(p, double(std::fabs(x[j])));
            l.push_back(p);
        }
        return l;
    };
    for (const auto& l : { levels(out.left), levels(out.right) })
    {
        const auto [lo, hi] = std::minmax_element(l.begin(), l.end());
        // On each side the loudest window must exceed the quietest by more than 1.3 times.
        EXPECT_GT(*hi / *lo, 1.3);
    }
}

TEST(Rotary, ProcessDoesNotAllocate)
{
    Rotary rotary;
    rotary.prepare(48000.0);
    rotary.drive = 0.5f;
    const std::vector<float> in = sine(440.0, 0.5, 512);
    std::vector<float> l(512), r(512);
    sv::test::AllocationCounter counter;
    // Slow, fast and stopped in turn with drive on, so both ramp directions and the driven path
    // run while the counter watches.
    for (int speed : { 0, 1, 2 })
    {
        rotary.speed = speed;
        rotary.process(in.data(), l.data(), r.data(), 512);
    }
    rotary.on = false;
    rotary.process(in.data(), l.data(), r.data(), 512);
    rotary.prepare(44100.0);
    // Re-preparing at a new rate must allocate nothing either.
    EXPECT_EQ(counter.count(), 0u);
}
} // namespace

// A silent block into empty lines only turns the rotors: the rotary that skips those blocks
// plays exactly what the one computing every sample plays, through sound, a silence long
// enough to empty the lines, and sound again, at both speeds, with and without drive.
TEST(Rotary, SkippingSilenceIntoEmptyLinesChangesNothing)
{
    for (const float drive : { 0.0f, 0.7f })
        for (const int speed : { 0, 1 })
        {
            SCOPED_TRACE(testing::Message() << "drive " << drive << ", speed " << speed);
            Rotary skipping, computing;
            computing.skipQuiet = false;
            // Both get identical settings and preparation; only skipQuiet differs.
            for (Rotary* r : { &skipping, &computing })
            {
                r->drive = drive;
                r->speed = speed;
                r->prepare(48000.0);
            }
            const int total = 60000;
            std::vector<float> in(total, 0.0f);
            // Two bursts of a 0.6-amplitude tone, at samples 501–3999 and 40001–40999; the rest is
            // exact zero.
            for (int i = 0; i < total; ++i)
                if ((i > 500 && i < 4000) || (i > 40000 && i < 41000))
                    in[size_t(i)] = 0.6f * std::sin(0.05f * float(i));
            std::vector<float> l1(total), r1(total), l2(total), r2(total);
            bool skipped = false;
            int at = 0;
            for (int index = 0; at < total; ++index)
            {
                // Ragged block sizes from 1 to 400, e.g. 12 for index 0 and 65 for index 1, so
                // blocks start and end anywhere.
                const int n = std::min(1 + (index * 53 + 11) % 400, total - at);
                skipping.process(in.data() + at, l1.data() + at, r1.data() + at, n);
                computing.process(in.data() + at, l2.data() + at, r2.data() + at, n);
                at += n;
                // Long after the first burst the lines have emptied: from then on silence is skipped.
                skipped = skipped || (at > 20000 && at < 40000 && skipping.isAtRest());
            }
            for (int i = 0; i < total; ++i)
            {
                // ASSERT_EQ on floats demands bit-identical output, not closeness.
                ASSERT_EQ(l1[size_t(i)], l2[size_t(i)]) << "left, sample " << i;
                ASSERT_EQ(r1[size_t(i)], r2[size_t(i)]) << "right, sample " << i;
            }
            EXPECT_EQ(skipping.getHornPhase(), computing.getHornPhase());
            EXPECT_EQ(skipping.getDrumPhase(), computing.getDrumPhase());
            // Makes sure the skipping rotary did reach rest in the long silence, so the comparison
            // did cover the skip path.
            EXPECT_TRUE(skipped);
        }
}
