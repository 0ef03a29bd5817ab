/*
 * Drives the organ engine only through its public calls and checks what it renders against fixed
 * numbers. The `Organ` wrapper applies the parameters, then prepares at a rate, and renders in
 * blocks into a buffer pre-filled with 123.0f. Helpers turn the output into figures: RMS, peak,
 * largest step between samples, the spread of zero-crossing periods, and pitch. Pitch comes from a
 * Hann-windowed single-frequency transform, scanned on a coarse grid and then refined by
 * golden-section search. The checks cover pitch, drawbar levels, percussion, vibrato, click,
 * voicing changes, reset and block splitting, and whether anything allocates once `prepare` has
 * run.
 */
#include "engines/OrganEngine.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <vector>

namespace
{
using sv::organ::OrganEngine;
using sv::organ::OrganParams;

// Shared by the Hann window and the single-bin transform, so both use the same value.
constexpr double kPi = 3.141592653589793;
// Non-finite values are fed in as drawbar, click, volume and rate settings to pin how each one is
// treated.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

/** A setting with every drawbar in and no key click, so single paths are easy to hear. */
OrganParams bare(int model)
{
    // The other fields keep their defaults; with drawbars zeroed and click off, the only sound is
    // what a test adds.
    OrganParams p;
    p.model = uint8_t(model);
    p.drawbars.fill(0.0f);
    p.click = 0.0f;
    return p;
}

OrganParams withBar(int model, int bar, float setting = 8.0f)
{
    // On model 1 two drawbars sound, the chosen one and drawbar 4. A pitch case for Vox therefore
    // measures a tone mixed with that second bar.
    OrganParams p = bare(model);
    p.drawbars[size_t(bar)] = setting;
    if (model == 1)
        p.drawbars[4] = 8.0f; // Vox: the flute colour
    return p;
}

/** The B3 with percussion and no drawbar: only the percussion sounds. */
OrganParams percussionOnly(bool fast)
{
    // Since `bare` zeroes every drawbar, any output here comes from the percussion path alone.
    OrganParams p = bare(0);
    p.percOn = true;
    p.percFast = fast;
    return p;
}

struct Organ
{
    OrganEngine engine;
    // Kept so `seconds` can turn durations into sample counts; tests that expect the engine to
    // fall back to another rate overwrite it.
    double sampleRate;

    explicit Organ(const OrganParams& p, double rate = 48000.0) : sampleRate(rate)
    {
        // Parameters are set before `prepare`, so the engine prepares with the chosen model
        // already in place.
        engine.setParams(p);
        engine.prepare(rate);
    }

    std::vector<float> render(int n, int block = 256)
    {
        // The 123.0f fill makes any sample the engine leaves unwritten show up in the exact-zero
        // and finiteness checks.
        std::vector<float> out(size_t(n), 123.0f);
        // The last block is shortened to fit: n = 1000 with block 256 renders 256, 256, 256 and
        // then 232.
        for (int done = 0; done < n; done += block)
            engine.render(out.data() + done, std::min(block, n - done));
        return out;
    }

    // Rounds to whole samples: 0.35 s at 48 kHz gives 16800.
    std::vector<float> seconds(double s) { return render(int(std::lround(s * sampleRate))); }
};

double rms(const float* x, size_t n)
{
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += double(x[i]) * x[i];
    // An empty range yields 0 rather than dividing by zero.
    return n > 0 ? std::sqrt(sum / double(n)) : 0.0;
}

double rms(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX)
{
    // Only `to` is clamped to the size; callers keep `from` at or below it, because `to - from` is
    // unsigned.
    to = std::min(to, x.size());
    return rms(x.data() + from, to - from);
}

double peak(const std::vector<float>& x)
{
    double p = 0.0;
    for (float v : x)
        p = std::max(p, double(std::fabs(v)));
    return p;
}

/** Spectrum magnitude of an already windowed signal at one frequency. */
double magnitudeAt(const std::vector<double>& x, double sampleRate, double hz)
{
    // Evaluates one DFT bin at any frequency. The phasor is advanced by a fixed rotation each
    // sample instead of calling `polar` per sample. The result is not normalised, so it is only
    // compared with other calls on the same signal.
    const std::complex<double> turn = std::polar(1.0, -2.0 * kPi * hz / sampleRate);
    std::complex<double> rot = 1.0, sum = 0.0;
    for (double v : x)
    {
        sum += rot * v;
        rot *= turn;
    }
    return std::abs(sum);
}

/** Frequency of the strongest component between lo and hi Hz (Hann window, peak search). */
double peakHz(const std::vector<float>& signal, double sampleRate, double lo, double hi)
{
    const size_t n = signal.size();
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = (0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(n - 1))) * signal[i];

    // A coarse scan over 61 evenly spaced frequencies. For an expected 440 Hz the band is 426.8 to
    // 453.2 Hz, so the steps are 0.44 Hz.
    const int grid = 60;
    double best = lo, bestMag = -1.0;
    for (int g = 0; g <= grid; ++g)
    {
        const double f = lo + (hi - lo) * g / grid;
        const double m = magnitudeAt(x, sampleRate, f);
        if (m > bestMag)
            bestMag = m, best = f;
    }
    const double golden = 0.6180339887498949;
    // The search is bracketed one grid step on each side of the best coarse point, which assumes
    // the magnitude has a single peak inside it. Thirty golden-section steps shrink the 0.88 Hz
    // bracket by 0.618^30, about 5e-7, to well under a microhertz.
    double a = best - (hi - lo) / grid, b = best + (hi - lo) / grid;
    for (int it = 0; it < 30; ++it)
    {
        const double c = b - golden * (b - a), d = a + golden * (b - a);
        // Keeps the side with the larger magnitude, because the search is for a maximum.
        if (magnitudeAt(x, sampleRate, c) > magnitudeAt(x, sampleRate, d))
            b = d;
        else
            a = c;
    }
    return 0.5 * (a + b);
}

/** Pitch of a held key after its attack: 0.25 s analysed from 0.1 s on. */
double measuredHz(Organ& organ, int key, double expectedHz)
{
    organ.engine.noteOn(key);
    const std::vector<float> out = organ.seconds(0.35);
    // The first 0.1 s (4800 samples at 48 kHz) is dropped to skip the attack, leaving 0.25 s; the
    // peak is then searched within ±3 % of the expected pitch.
    const std::vector<float> steady(out.begin() + std::ptrdiff_t(0.1 * organ.sampleRate), out.end());
    return peakHz(steady, organ.sampleRate, expectedHz * 0.97, expectedHz * 1.03);
}

bool allZero(const std::vector<float>& x, size_t from = 0)
{
    return std::all_of(x.begin() + std::ptrdiff_t(from), x.end(), [](float v) { return v == 0.0f; });
}

// ---------------------------------------------------------------------------------------------
// Pitch: tonewheel gears, folding, pipe ranks and the other voicings.

struct PitchCase
{
    const char* name;
    int model;
    int key;
    // `bar` indexes `drawbars` and `octave` is written to `OrganParams::octave`. `name` becomes
    // the test instance name, so each one must be unique and a valid identifier.
    int bar;
    int octave;
    double hz;
};

class OrganPitch : public ::testing::TestWithParam<PitchCase>
{
};

TEST_P(OrganPitch, SoundsTheGeneratorFrequency)
{
    const PitchCase& c = GetParam();
    OrganParams p = withBar(c.model, c.bar);
    // Octave shifts are clamped: +7 behaves as +2 (440 × 4 = 1760 Hz), and −9 on key 93 behaves as
    // −2, giving 440 Hz.
    p.octave = c.octave;
    Organ organ(p);
    const double hz = measuredHz(organ, c.key, c.hz);
    // 0.01 % is far finer than the gap between the gears and equal temperament (0.03 % at C4).
    EXPECT_NEAR(hz, c.hz, c.hz * 1e-4);
}

// Several expected values differ slightly from equal temperament, such as 261.5385 Hz for key 60.
// The tolerance of one part in 10^4 tells those apart.
INSTANTIATE_TEST_SUITE_P(
    Table, OrganPitch,
    ::testing::Values(
        PitchCase { "B3_A4_8ft", 0, 69, 2, 0, 440.0 },
        PitchCase { "B3_C4_wheel37", 0, 60, 2, 0, 261.5385 },
        PitchCase { "B3_C2_wheel13", 0, 36, 2, 0, 65.3846 },
        PitchCase { "B3_C2_16ft_foldsUpTo13", 0, 36, 0, 0, 65.3846 },
        PitchCase { "B3Bass_C2_16ft_wheel1", 5, 36, 0, 0, 32.6923 },
        PitchCase { "B3_A4_2and2thirds_wheel65", 0, 69, 4, 0, 1318.4 },
        PitchCase { "B3_wheel84", 0, 107, 2, 0, 3949.7143 },
        PitchCase { "B3_wheel85", 0, 108, 2, 0, 4189.0909 },
        PitchCase { "B3_wheel91", 0, 114, 2, 0, 5924.5714 },
        PitchCase { "B3_1ft_foldsDownTo85", 0, 120, 8, 0, 4189.0909 },
        PitchCase { "B3_octaveUp", 0, 69, 2, 1, 880.0 },
        PitchCase { "B3_octaveClampedTo2", 0, 69, 2, 7, 1760.0 },
        PitchCase { "B3_octaveClampedToMinus2", 0, 93, 2, -9, 440.0 },
        PitchCase { "Vox_A4_8ft", 1, 69, 1, 0, 440.0 },
        PitchCase { "Farfisa_A4_8ftFlute", 2, 69, 2, 0, 440.0 },
        PitchCase { "Pipe1_A4_8ft", 3, 69, 2, 0, 440.0 },
        PitchCase { "Pipe1_1ftRankFoldsBelow8k", 3, 108, 8, 0, 4186.009 },
        PitchCase { "Pipe2_16ftRankFoldsAbove30Hz", 4, 24, 0, 0, 32.7032 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrganEngine, KeyA4SoundsAt440HzAtEveryRate)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        Organ organ(withBar(0, 2), rate);
        // 0.044 Hz is one part in 10^4 of 440 Hz, the same tolerance as the pitch table.
        EXPECT_NEAR(measuredHz(organ, 69, 440.0), 440.0, 0.044);
    }
}

TEST(OrganEngine, PrepareWithoutAUsableRateRunsAt48k)
{
    // Zero, negative, NaN and infinite rates must all behave like a prepare at 48 kHz.
    for (double rate : { 0.0, -44100.0, double(kNaN), double(kInf) })
    {
        SCOPED_TRACE(rate);
        Organ organ(withBar(0, 2), rate);
        // The wrapper is switched to 48 kHz so that `seconds` and the pitch analysis count samples
        // at the rate the engine is expected to fall back to.
        organ.sampleRate = 48000.0;
        EXPECT_NEAR(measuredHz(organ, 69, 440.0), 440.0, 0.044);
    }
}

// ---------------------------------------------------------------------------------------------
// Drawbar levels, tabs and settings out of range.

TEST(OrganEngine, DrawbarSettingsGiveTheirStepLevels)
{
    struct Case
    {
        int model;
        float setting;
        // The ratio is steady RMS against the same model at setting 8. For example, 7.5 lies
        // halfway between step levels 87 and 127 out of 127, giving 107/127. Likewise, 3.9 gives
        // 13 + 0.9 × 9 = 21.1, between steps 3 and 4.
        double ratioToFull;
    };
    const Case cases[] = {
        { 0, 8.0f, 1.0 },           { 0, 7.5f, (87 + 0.5 * 40) / 127.0 },
        { 0, 3.9f, (13 + 0.9 * 9) / 127.0 }, { 0, 1.0f, 3 / 127.0 },
        { 0, 12.0f, 1.0 },          { 0, kInf, 1.0 },
        { 0, 0.0f, 0.0 },           { 0, -3.0f, 0.0 },
        { 0, kNaN, 0.0 },           { 3, 4.0f, 22 / 127.0 },
        { 2, 3.9f, 0.0 },           { 2, 4.0f, 1.0 }, // Farfisa tabs switch, fixed level
        { 2, kNaN, 0.0 },
    };
    auto steadyRms = [](int model, float setting) {
        Organ organ(withBar(model, 2, setting));
        organ.engine.noteOn(69);
        // RMS over 0.1 s to 0.15 s after key-down, so the attack is excluded.
        return rms(organ.seconds(0.15), size_t(0.1 * 48000));
    };
    std::map<int, double> full;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "model " << c.model << " setting " << c.setting);
        // The full-setting reference is rendered only once per model and then reused by later
        // cases.
        if (full.count(c.model) == 0)
            full[c.model] = steadyRms(c.model, 8.0f);
        EXPECT_NEAR(steadyRms(c.model, c.setting) / full[c.model], c.ratioToFull, 1e-3);
    }
}

TEST(OrganEngine, NotFiniteClickCountsAsNone)
{
    OrganParams p = withBar(0, 2);
    p.click = kNaN;
    Organ organ(p);
    organ.engine.noteOn(60);
    // After 20 ms held and 20 ms released, every sample must be finite and the engine must report
    // silence.
    organ.seconds(0.02);
    organ.engine.noteOff(60);
    for (float y : organ.seconds(0.02))
        ASSERT_TRUE(std::isfinite(y));
    EXPECT_TRUE(organ.engine.isSilent()) << "a NaN click level would keep the organ sounding for ever";
}

TEST(OrganEngine, RepeatedKeyDownIsIgnoredAndAKeyInReleaseRestarts)
{
    Organ organ(percussionOnly(true));
    // A second key-down on a held key must not count as a separate press.
    organ.engine.noteOn(69);
    organ.engine.noteOn(69); // ignored: one key-up lets the percussion recharge
    organ.seconds(0.25);
    organ.engine.noteOff(69);
    // 0.2 s after key-up the percussion must strike again, giving audible RMS in its first 50 ms.
    organ.seconds(0.2);
    organ.engine.noteOn(69);
    EXPECT_GT(rms(organ.seconds(0.05)), 0.005);

    Organ pipe(withBar(3, 2));
    pipe.engine.noteOn(60);
    const double held = rms(pipe.seconds(0.2), 4800);
    pipe.engine.noteOff(60);
    // Key 60 is pressed again 30 ms into its release. Its level from 0.1 s onward must match the
    // first hold within 2 %.
    pipe.seconds(0.03);
    pipe.engine.noteOn(60);
    EXPECT_NEAR(rms(pipe.seconds(0.2), 4800), held, 0.02 * held);
}

TEST(OrganEngine, ModelOutOfRangePlaysTheB3)
{
    auto play = [](int model) {
        OrganParams p = withBar(0, 2);
        p.drawbars[0] = 8.0f;
        p.percOn = true;
        // Only the model byte differs between runs, so any model from 6 up must render
        // sample-for-sample the same as model 0.
        p.model = uint8_t(model);
        Organ organ(p);
        organ.engine.noteOn(60);
        organ.engine.noteOn(67);
        return organ.render(4000);
    };
    const std::vector<float> b3 = play(0);
    EXPECT_GT(rms(b3), 0.001);
    for (int model : { 6, 7, 200, 255 })
        EXPECT_EQ(play(model), b3) << "model " << model;
}

TEST(OrganEngine, VolumeAtMinus120OrNotFiniteIsSilence)
{
    // Volumes at or below −120 dB, NaN and both infinities must give exact zeros. One dB above
    // that must still sound.
    for (float db : { -120.0f, -300.0f, kNaN, kInf, -kInf })
    {
        SCOPED_TRACE(db);
        OrganParams p = withBar(3, 2);
        p.volumeDb = db;
        Organ organ(p);
        organ.engine.noteOn(60);
        EXPECT_TRUE(allZero(organ.render(4800)));
    }
    OrganParams p = withBar(0, 2);
    p.volumeDb = -119.0f;
    Organ organ(p);
    organ.engine.noteOn(60);
    EXPECT_GT(rms(organ.render(4800)), 0.0);
}

TEST(OrganEngine, RendersZerosBeforePrepareAndForgetsKeysPressedThen)
{
    OrganEngine engine;
    engine.setParams(withBar(0, 2));
    engine.noteOn(60);
    std::vector<float> out(512, 1.0f);
    // Before `prepare`, render still overwrites the buffer of ones with zeros. Afterwards, key 60,
    // which was pressed earlier, must not sound.
    engine.render(out.data(), int(out.size()));
    EXPECT_TRUE(allZero(out));

    engine.prepare(48000.0);
    engine.render(out.data(), int(out.size()));
    EXPECT_TRUE(allZero(out));
    EXPECT_TRUE(engine.isSilent());
}

TEST(OrganEngine, IgnoresKeysOutsideTheKeyboard)
{
    Organ organ(withBar(0, 2));
    // The out-of-range keys include the int extremes; none of the three entry points may start
    // anything or change the active count.
    for (int key : { -1, 128, INT_MIN, INT_MAX })
    {
        organ.engine.noteOn(key);
        organ.engine.scheduleContacts(key, true);
        organ.engine.noteOff(key);
    }
    EXPECT_TRUE(allZero(organ.render(1024)));
    EXPECT_EQ(organ.engine.getActiveCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// Percussion.

/** Time of the last non-zero sample: when the percussion alone has died away. */
double silentAfterSeconds(const std::vector<float>& x, double rate)
{
    // Returns 0 when every sample is zero, so a silent render reads as 0 s.
    size_t last = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != 0.0f)
            last = i;
    return double(last) / rate;
}

TEST(OrganEngine, PercussionDecaysToNothingInItsDecayTime)
{
    for (auto [fast, seconds] : { std::pair { true, 0.219 }, std::pair { false, 0.681 } })
    {
        SCOPED_TRACE(fast ? "fast" : "slow");
        Organ organ(percussionOnly(fast));
        organ.engine.noteOn(69);
        // 50 ms is rendered past the expected decay time, so the last non-zero sample falls inside
        // the buffer. It must land within 3 ms of 0.219 s (fast) or 0.681 s (slow).
        const std::vector<float> out = organ.seconds(seconds + 0.05);
        EXPECT_GT(rms(out, 0, 2400), 0.001);
        EXPECT_NEAR(silentAfterSeconds(out, 48000.0), seconds, 0.003);
    }
}

TEST(OrganEngine, PercussionStrikesOnlyTheFirstKeyOfALegatoLine)
{
    Organ organ(percussionOnly(true));
    organ.engine.noteOn(69);
    // While 69 is still held, pressing 72 must add no new strike; with no drawbars, that next 0.1
    // s stays exactly zero.
    const std::vector<float> first = organ.seconds(0.25);
    organ.engine.noteOn(72); // 69 still held: no new strike
    EXPECT_TRUE(allZero(organ.seconds(0.1)));

    organ.engine.noteOff(69);
    organ.engine.noteOff(72);
    organ.seconds(0.2); // the envelope recharges after the last key is up
    organ.engine.noteOn(72);
    const std::vector<float> again = organ.seconds(0.05);
    // The restruck note's first 50 ms are compared with the same span of the first strike, within
    // 5 %.
    EXPECT_NEAR(rms(again), rms(first, 0, again.size()), 0.05 * rms(again));
}

TEST(OrganEngine, PercussionTakesTheOneFootDrawbarOnlyOnTheB3)
{
    for (int model : { 0, 5 })
    {
        SCOPED_TRACE(model);
        OrganParams p = withBar(model, 8);
        p.percOn = true;
        Organ organ(p);
        organ.engine.noteOn(60);
        const std::vector<float> out = organ.seconds(0.35);
        // The tail is 0.3 s to 0.35 s, after the fast percussion has decayed: exact zero on the
        // B3, sound on model 5.
        const double tail = rms(out, size_t(0.3 * 48000));
        if (model == 0)
            EXPECT_EQ(tail, 0.0) << "the percussion has decayed and the 1' drawbar is silent";
        else
            EXPECT_GT(tail, 0.005) << "B3 Bass: no percussion, the 1' drawbar sounds";
    }
    OrganParams p = percussionOnly(true);
    p.model = 5;
    Organ bass(p);
    bass.engine.noteOn(60);
    // On model 5 percussion with no drawbars produces nothing at all.
    EXPECT_TRUE(allZero(bass.render(4800)));
}

// ---------------------------------------------------------------------------------------------
// Vibrato, click and attack noise.

/** Spread of the periods between upward zero crossings, relative to their mean. */
double periodSpread(const std::vector<float>& x)
{
    std::vector<double> crossings;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            crossings.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
    double lo = 1e9, hi = 0.0, sum = 0.0;
    for (size_t i = 1; i < crossings.size(); ++i)
    {
        const double period = crossings[i] - crossings[i - 1];
        lo = std::min(lo, period);
        hi = std::max(hi, period);
        sum += period;
    }
    // The result is (longest − shortest) / mean period, so it needs at least two upward crossings.
    return (hi - lo) / (sum / double(crossings.size() - 1));
}

TEST(OrganEngine, VibratoBendsThePitchByItsDepth)
{
    // A triangle sweep of the delay by d seconds at 6.9 Hz shifts the pitch by ±2·d·6.9.
    struct Case
    {
        bool on;
        int type;
        double spread;
    };
    // With the delay swept by 1 ms, the expected spread is 4 × 0.001 × 6.9 = 0.0276. With vibrato
    // off, only the 0.001 tolerance floor applies.
    for (const Case& c : { Case { false, 2, 0.0 }, Case { true, 0, 4 * 0.35e-3 * 6.9 },
                           Case { true, 1, 4 * 0.65e-3 * 6.9 }, Case { true, 2, 4 * 1.0e-3 * 6.9 } })
    {
        SCOPED_TRACE(::testing::Message() << "on " << c.on << " type " << c.type);
        OrganParams p = withBar(0, 2);
        p.vibOn = c.on;
        p.vibType = uint8_t(c.type);
        Organ organ(p);
        organ.engine.noteOn(81);
        std::vector<float> out = organ.seconds(0.4);
        // Dropping the first 2400 samples (50 ms) skips the attack. The remaining 0.35 s holds
        // about 2.4 sweeps at 6.9 Hz, so both pitch extremes are present.
        out.erase(out.begin(), out.begin() + 2400);
        EXPECT_NEAR(periodSpread(out), c.spread, 0.15 * c.spread + 0.001);
    }
}

TEST(OrganEngine, ChorusMixesDryAndDelayedSignal)
{
    // Against the plain tone, the chorus beats between (1 + 1)·0.6 and nearly nothing.
    OrganParams p = withBar(0, 2);
    Organ dry(p);
    p.vibOn = true;
    p.vibType = 5;
    Organ chorus(p);
    dry.engine.noteOn(93);
    chorus.engine.noteOn(93);
    const std::vector<float> a = dry.seconds(0.3), b = chorus.seconds(0.3);
    // Peaks of the same note with and without the chorus, which is `vibType` 5. The ratio must lie
    // strictly between 1.1 and 1.21.
    const double ratio = peak(b) / peak(a);
    EXPECT_GT(ratio, 1.1);
    EXPECT_LT(ratio, 1.21);
}

TEST(OrganEngine, KeyClickOnlyTouchesTheMomentsOfContact)
{
    OrganParams p = withBar(0, 2);
    // All nine drawbars at full replace the single bar from `withBar`, so every contact's click
    // has a path to sound through.
    p.drawbars = { 8, 8, 8, 8, 8, 8, 8, 8, 8 };
    Organ plain(p);
    p.click = 1.0f;
    Organ clicky(p);
    plain.engine.noteOn(60);
    clicky.engine.noteOn(60);
    const std::vector<float> a = plain.seconds(0.05), b = clicky.seconds(0.05);
    double early = 0.0;
    // The first 240 samples (5 ms) must differ audibly. From sample 1200 (25 ms) on, the two
    // renders must match exactly.
    for (size_t i = 0; i < 240; ++i)
        early = std::max(early, double(std::fabs(a[i] - b[i])));
    EXPECT_GT(early, 0.004);
    for (size_t i = 1200; i < a.size(); ++i)
        ASSERT_EQ(a[i], b[i]) << "at sample " << i;
}

TEST(OrganEngine, PipeAttackNoiseDiesAwayAndTheEngineFallsSilent)
{
    // With no drawbar pulled, the pipe model's attack noise is the only output. It must be present
    // in the first 10 ms, be over within 0.4 s, and leave exact zeros behind.
    Organ organ(bare(3)); // no rank drawn: only the pipe's attack noise
    organ.engine.noteOn(60);
    EXPECT_FALSE(organ.engine.isSilent());
    const std::vector<float> out = organ.seconds(0.4);
    EXPECT_GT(rms(out, 0, 480), 1e-4);
    EXPECT_TRUE(organ.engine.isSilent());
    EXPECT_TRUE(allZero(organ.render(480)));
}

// ---------------------------------------------------------------------------------------------
// Levels, voicing changes, reset, timing.

TEST(OrganEngine, EveryVoicingWithAllKeysDownStaysFiniteAndInsideOne)
{
    // Every voicing at the top of the level range, and one far beyond it into the soft clip.
    std::vector<std::pair<int, float>> cases;
    for (int model = 0; model < OrganEngine::kNumVoicings; ++model)
        cases.push_back({ model, 6.0f });
    // Model 0 at +40 dB drives the output far past full scale, to exercise the soft clip.
    cases.push_back({ 0, 40.0f });
    for (auto [model, db] : cases)
        {
            SCOPED_TRACE(::testing::Message() << "model " << model << " volume " << db);
            OrganParams p;
            p.model = uint8_t(model);
            p.drawbars.fill(8.0f);
            p.percOn = true;
            p.vibOn = true;
            p.click = 1.0f;
            p.volumeDb = db;
            Organ organ(p);
            for (int key = 0; key < 128; ++key)
                organ.engine.noteOn(key);
            std::vector<float> out = organ.seconds(0.07);
            // All keys are released and a 30 ms tail is appended, so the release stage also meets
            // the limits: finite, at most 1 in magnitude, never subnormal.
            for (int key = 0; key < 128; ++key)
                organ.engine.noteOff(key);
            const std::vector<float> tail = organ.seconds(0.03);
            out.insert(out.end(), tail.begin(), tail.end());
            EXPECT_GT(rms(out), 0.05);
            for (float y : out)
            {
                ASSERT_TRUE(std::isfinite(y));
                ASSERT_LE(std::fabs(y), 1.0f);
                ASSERT_NE(std::fpclassify(y), FP_SUBNORMAL);
            }
        }
}

TEST(OrganEngine, FullChordsAreLevelledDown)
{
    OrganParams p;
    p.drawbars.fill(8.0f);
    Organ one(p), ten(p);
    one.engine.noteOn(60);
    for (int key = 48; key < 58; ++key)
        ten.engine.noteOn(key);
    // With every drawbar out, ten keys against one are measured from 0.1 s on. The ratio must stay
    // between 0.6 and 1.6, against the roughly 3.16 (√10) that a plain sum would give.
    const double a = rms(one.seconds(0.2), 4800), b = rms(ten.seconds(0.2), 4800);
    // Nine paths per key: without the levelling ten keys would be about √10 louder.
    EXPECT_LT(b / a, 1.6);
    EXPECT_GT(b / a, 0.6);
}

double largestStep(const std::vector<float>& x, size_t from, size_t to)
{
    double step = 0.0;
    // `from` is raised to 1 so that `x[i - 1]` stays inside the vector.
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, x.size()); ++i)
        step = std::max(step, double(std::fabs(x[i] - x[i - 1])));
    return step;
}

TEST(OrganEngine, VoicingChangeCrossfadesWithoutAJump)
{
    // Every ordered pair of distinct voicings is tried, with a three-note chord on drawbars 0, 2
    // and 4.
    for (int from = 0; from < OrganEngine::kNumVoicings; ++from)
        for (int to = 0; to < OrganEngine::kNumVoicings; ++to)
        {
            if (from == to)
                continue;
            SCOPED_TRACE(::testing::Message() << from << " -> " << to);
            OrganParams p = bare(from);
            p.drawbars[0] = p.drawbars[2] = p.drawbars[4] = 8.0f;
            Organ organ(p);
            for (int key : { 48, 52, 55 })
                organ.engine.noteOn(key);
            std::vector<float> out = organ.seconds(0.1);
            p.model = uint8_t(to);
            organ.engine.setParams(p);
            const std::vector<float> after = organ.seconds(0.1);
            // The change lands at sample 4800, i.e. 0.1 s at 48 kHz.
            const size_t change = out.size();
            out.insert(out.end(), after.begin(), after.end());

            // The fastest legitimate change is the B3's 0.15 ms attack; a cut or a jump is
            // many times steeper than either voicing's steady tone.
            const double steady = std::max(largestStep(out, change - 2400, change),
                                           largestStep(out, change + 2400, out.size()));
            // The steady reference is the largest step in the 50 ms before the change and in the
            // last 50 ms after it. Steps from 8 samples before the change to 50 ms after must stay
            // within 3 × that.
            EXPECT_LE(largestStep(out, change - 8, change + 2400), 3.0 * steady);
            if (to == 4)
            {
                // Pipe 2 speaks slowly: what sounds at first is the old voicing fading out.
                EXPECT_GT(rms(out, change, change + 240), 0.3 * rms(out, change - 2400, change));
            }
            // The last 2400 samples must keep at least 30 % of the pre-change RMS.
            EXPECT_GT(rms(out, out.size() - 2400), 0.3 * rms(out, change - 2400, change))
                << "held keys keep sounding in the new voicing";
        }
}

TEST(OrganEngine, ResetLetsTheSoundDecayInsteadOfCutting)
{
    OrganParams p = withBar(3, 2); // Pipe 1: 90 ms release
    Organ organ(p);
    for (int key : { 60, 64, 67 })
        organ.engine.noteOn(key);
    const std::vector<float> before = organ.seconds(0.2);
    organ.engine.reset();
    const std::vector<float> after = organ.seconds(0.4);
    // The first 5 ms after `reset` must keep at least 70 % of the level in the last 50 ms before
    // it. The level 50 ms later must be lower, and output must be exact zeros from 0.12 s on.
    EXPECT_GT(rms(after, 0, 240), 0.7 * rms(before, before.size() - 2400));
    EXPECT_LT(rms(after, 2400, 2640), rms(after, 0, 240));
    EXPECT_TRUE(organ.engine.isSilent());
    EXPECT_TRUE(allZero(after, size_t(0.12 * 48000)));

    organ.engine.noteOff(60); // nothing is held any more
    // An extra key-up and a new key-down after `reset` must sound normally from 50 ms on.
    organ.engine.noteOn(60);
    EXPECT_GT(rms(organ.seconds(0.1), 2400), 0.01);
}

TEST(OrganEngine, SustainLengthensTheRelease)
{
    for (bool sustain : { false, true })
    {
        SCOPED_TRACE(sustain);
        OrganParams p = withBar(0, 2);
        p.sustain = sustain;
        Organ organ(p);
        organ.engine.noteOn(69);
        organ.seconds(0.05);
        organ.engine.noteOff(69);
        const std::vector<float> tail = organ.seconds(0.1);
        // Measured 50 to 60 ms after key-up: exact zero without sustain, audible with it.
        const double late = rms(tail, 2400, 2880);
        if (sustain)
            EXPECT_GT(late, 0.005);
        else
            EXPECT_EQ(late, 0.0);
    }
}

TEST(OrganEngine, AnySplitOfThePassageRendersTheSame)
{
    OrganParams p;
    p.drawbars = { 8, 6, 8, 4, 0, 3, 0, 2, 0 };
    p.percOn = true;
    p.vibOn = true;
    p.vibType = 4;
    p.click = 0.7f;
    struct Event
    {
        int at;
        int key;
        bool on;
    };
    const Event events[] = { { 0, 60, true }, { 301, 64, true }, { 302, 67, true }, { 2000, 60, false },
                             { 2777, 72, true }, { 3500, 64, false } };
    // 4800 samples with events at 301 and 302, one sample apart, so even block size 1 meets events
    // at neighbouring positions.
    constexpr int total = 4800;

    auto play = [&](int block) {
        Organ organ(p);
        std::vector<float> out(total);
        int pos = 0;
        size_t next = 0;
        while (pos < total)
        {
            // Every event due at `pos` is applied before rendering from `pos`.
            while (next < std::size(events) && events[next].at == pos)
            {
                if (events[next].on)
                    organ.engine.noteOn(events[next].key);
                else
                    organ.engine.noteOff(events[next].key);
                ++next;
            }
            int end = std::min(pos + block, total);
            // Each block is cut short at the next event, so events take effect at the same sample
            // whatever the block size.
            if (next < std::size(events))
                end = std::min(end, events[next].at);
            organ.engine.render(out.data() + pos, end - pos);
            pos = end;
        }
        return out;
    };
    // The reference renders in one block per gap between events. Each other split must match it
    // within 1e-6 at every sample.
    const std::vector<float> reference = play(total);
    EXPECT_GT(rms(reference), 0.01);
    for (int block : { 1, 7, 64, 100, 333 })
    {
        SCOPED_TRACE(block);
        const std::vector<float> out = play(block);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], reference[i], 1e-6) << "at sample " << i;
    }
}

TEST(OrganEngine, ContactsOfTheB3CloseWithinThreeMilliseconds)
{
    // The nine contacts of a B3 key close at separate moments; the others all at once.
    for (int model : { 0, 3 })
    {
        SCOPED_TRACE(model);
        OrganParams p = bare(model);
        p.drawbars.fill(8.0f);
        Organ organ(p);
        organ.engine.noteOn(60);
        std::vector<int> counts;
        for (int i = 0; i < 200; ++i)
        {
            organ.render(1);
            counts.push_back(organ.engine.getActiveCount());
        }
        // The final count is taken as the fully closed state, and it must be at least 5.
        const int full = counts.back();
        EXPECT_GE(full, 5);
        const auto firstFull = size_t(std::find(counts.begin(), counts.end(), full) - counts.begin());
        if (model == 0)
        {
            EXPECT_LT(counts.front(), full);
            // On the B3 the count starts below full and must reach it by sample 145, about 3 ms at
            // 48 kHz. The pipe model must be full after its first sample.
            EXPECT_LE(firstFull, 145u);
        }
        else
        {
            EXPECT_EQ(firstFull, 0u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Real-time safety.

TEST(OrganEngine, NothingAllocatesAfterPrepare)
{
    OrganParams p;
    p.drawbars.fill(8.0f);
    p.percOn = true;
    p.vibOn = true;
    OrganEngine engine;
    engine.setParams(p);
    engine.prepare(48000.0);
    std::vector<float> out(512);

    // Everything after `prepare` runs with the counter in scope: voicing changes, all 128 keys
    // down, half released, and `reset`. It must read zero.
    sv::test::AllocationCounter counter;
    for (int model = 0; model < OrganEngine::kNumVoicings; ++model)
    {
        p.model = uint8_t(model);
        engine.setParams(p);
        for (int key = 0; key < 128; ++key)
            engine.noteOn(key);
        engine.render(out.data(), 300);
        for (int key = 0; key < 128; key += 2)
            engine.noteOff(key);
        engine.render(out.data(), 512);
    }
    engine.reset();
    engine.render(out.data(), 512);
    EXPECT_EQ(counter.count(), 0u);
}

TEST(OrganEngine, ContactQueueNeverGrowsPastItsBound)
{
    // Owners may queue contacts directly; the fixed queue drops what does not fit.
    Organ organ(withBar(0, 2));
    std::vector<float> out(256);
    sv::test::AllocationCounter counter;
    // 1280 contact requests are queued before any render, far more than a bounded queue could
    // hold. There must be no allocation and only finite output.
    for (int round = 0; round < 10; ++round)
        for (int key = 0; key < 128; ++key)
            organ.engine.scheduleContacts(key, true);
    organ.engine.noteOn(60);
    organ.engine.render(out.data(), 256);
    EXPECT_EQ(counter.count(), 0u);
    for (float y : out)
        ASSERT_TRUE(std::isfinite(y));
}
} // namespace
