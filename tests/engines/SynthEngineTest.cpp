/*
 * Unit tests for the synth engine's parameter curves, pitch, velocity, envelopes, voice stealing,
 * mono note stack, glide, pedal, sample playback, filters, robustness and allocation-free audio
 * path. Helpers in the anonymous namespace render an engine into fresh zeroed stereo buffers in
 * fixed-size blocks and measure the result: peak, RMS, frequency from zero crossings, and a
 * windowed peak envelope. Each test builds its own engine, calls prepare with a sample rate first,
 * sets params (usually from plain, which turns the filter off and holds the level), sometimes
 * calls setSample, then alternates note events with renders. It then checks the audio or the
 * engine's public voice state. Tests that loop over rows build a new engine for each row, so no
 * state carries from one row to the next.
 */
#include "engines/SynthEngine.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{
using sv::synth::SynthEngine;
using sv::synth::SynthParams;
using sv::nsmp::SampleSound;
using Voice = SynthEngine::Voice;

constexpr double kPi = 3.14159265358979323846;
// Reference level for a single copy at velocity 127. Other expectations scale from it: level tests
// give decibels relative to it, and sample tests multiply it by stroke value / 8192.
constexpr double kSinePeak = 0.08 * 0.8366600265340756; // one copy at velocity 127

// A rendered result. Both channels always have the same length, which allFinite relies on.
struct Audio
{
    std::vector<float> left, right;
};

// Renders `samples` samples in blocks of `block` into fresh buffers.
Audio render(SynthEngine& engine, int samples, int block = 256)
{
    // Both buffers start at zero. The result then does not depend on whether the engine adds into
    // them or overwrites them.
    Audio a;
    a.left.assign(static_cast<size_t>(samples), 0.0f);
    a.right.assign(static_cast<size_t>(samples), 0.0f);
    // The last block is cut down by min, so samples need not be a multiple of block. For example,
    // 1000 samples in blocks of 256 render as 256, 256, 256 and 232.
    for (int start = 0; start < samples; start += block)
        engine.render(a.left.data() + start, a.right.data() + start, std::min(block, samples - start));
    return a;
}

Audio renderSeconds(SynthEngine& engine, double seconds, int block = 256)
{
    // Reads engine.sampleRate, so it must be called after prepare. For example, 0.05 s at 48000 Hz
    // rounds to 2400 samples.
    return render(engine, static_cast<int>(std::lround(seconds * engine.sampleRate)), block);
}

// Scans the half-open range [from, to), clamped to the vector's size. An empty range gives 0.
double peak(const std::vector<float>& x, size_t from = 0, size_t to = std::numeric_limits<size_t>::max())
{
    double p = 0.0;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        p = std::max(p, static_cast<double>(std::abs(x[i])));
    return p;
}

double rms(const std::vector<float>& x, size_t from = 0, size_t to = std::numeric_limits<size_t>::max())
{
    double sum = 0.0;
    size_t count = 0;
    // count goes up with each sample scanned. An empty range returns 0 instead of dividing by
    // zero.
    for (size_t i = from; i < std::min(to, x.size()); ++i, ++count)
        sum += static_cast<double>(x[i]) * x[i];
    return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

// Frequency from the upward zero crossings, interpolated between samples.
double frequencyHz(const std::vector<float>& x, double sampleRate, size_t from = 0,
                   size_t to = std::numeric_limits<size_t>::max())
{
    // Crossing times are never negative, so −1 marks "none found yet".
    double first = -1.0, last = -1.0;
    int crossings = 0;
    // Starts at index 1 or later because each step reads the sample before it.
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, x.size()); ++i)
    {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            // Places the crossing by linear interpolation between the two samples. For example,
            // x[i−1] = −0.2 and x[i] = 0.6 give a fraction of 0.2 / 0.8 = 0.25, so the crossing is
            // at i − 0.75.
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    // The span from the first crossing to the last holds crossings − 1 whole periods. For example,
    // 11 crossings spanning 1000 samples at 48000 Hz give 10 × 48000 / 1000 = 480 Hz. Fewer than
    // two crossings return 0.
    return crossings > 1 ? (crossings - 1) * sampleRate / (last - first) : 0.0;
}

// Checks both channels at each index. It assumes the two channels have equal length.
bool allFinite(const Audio& a)
{
    for (size_t i = 0; i < a.left.size(); ++i)
        if (!std::isfinite(a.left[i]) || !std::isfinite(a.right[i]))
            return false;
    return true;
}

// A plain patch: one analog wave, no filter, instant attack, held level.
SynthParams plain(int wave = 0)
{
    // Decay 127 is infinite in the curve table and release 0 is 0.003 s. A held note therefore
    // keeps its level, and a released one stops almost at once.
    SynthParams p;
    p.source = 0;
    p.category = 0;
    p.wave = wave;
    p.filterOn = false;
    p.ampA = 0;
    p.ampD = 127;
    p.ampR = 0;
    return p;
}

// Peak level per window of `window` samples: the amplitude envelope of a steady tone.
std::vector<double> envelope(const std::vector<float>& x, size_t window)
{
    // Only whole windows count; a shorter tail is dropped. For example, 100 samples with a window
    // of 48 give two values.
    std::vector<double> e;
    for (size_t start = 0; start + window <= x.size(); start += window)
        e.push_back(peak(x, start, start + window));
    return e;
}

// Seconds until the windowed envelope first satisfies `reached`, or −1.
template <typename Pred>
double secondsUntil(const std::vector<double>& env, size_t window, double sampleRate, Pred reached)
{
    // Returns the start of the first window that satisfies reached. The resolution is one window:
    // 48 samples at 48000 Hz is 1 ms.
    for (size_t i = 0; i < env.size(); ++i)
        if (reached(env[i]))
            return static_cast<double>(i * window) / sampleRate;
    return -1.0;
}

// One stroke of a sound: `frames` frames of `channels` channels from f(frame, channel).
template <typename F>
SampleSound::Stroke makeStroke(int frames, int channels, double rate, F f)
{
    SampleSound::Stroke s;
    s.frames = frames;
    s.channels = channels;
    s.sampleRate = rate;
    s.loopEnd = frames;
    // loopEnd covers the whole stroke, but loop keeps its default; callers that want a loop set it
    // themselves. f must stay inside int16 range, because the cast truncates.
    s.data.resize(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s.data[static_cast<size_t>(i * channels + c)] = static_cast<int16_t>(f(i, c));
    return s;
}

// A looped sine of 441 Hz recorded at 44100 Hz, root key 69, on every key.
std::unique_ptr<SampleSound> sineSound(int channels = 1)
{
    // One period is 100 frames, and 44100 / 100 = 441 Hz. The 4000 frames hold exactly 40 periods,
    // so looping 0…4000 joins without a jump. The second channel is −0.5 times the first, which
    // StereoSampleKeepsItsChannels checks.
    auto sound = std::make_unique<SampleSound>();
    auto s = makeStroke(4000, channels, 44100.0, [](int i, int c) {
        return (c == 0 ? 8000.0 : -4000.0) * std::sin(2.0 * kPi * i / 100.0);
    });
    s.loop = true;
    s.loopStart = 0;
    s.loopEnd = 4000;
    sound->strokes.push_back(std::move(s));
    SampleSound::Zone z;
    z.rootKey = 69;
    sound->zones.push_back(z);
    return sound;
}
} // namespace

TEST(SynthCurves, TimeCurvesMatchTheirTable)
{
    struct Row
    {
        const char* curve;
        double value;
        double expected;
        double tolerance;
    };
    // Out-of-range inputs must clamp to the end values. For example, attack −1 and 0 both give
    // 0.0005 s, attack 127 and 500 both give 44.8 s, and depth 200 gives the same as 127. Glide at
    // 63.5, half of 127, gives a quarter of the full 0.75 s: 0.1875 s.
    const Row rows[] = {
        {"attack", -1, 0.0005, 1e-9},   {"attack", 0, 0.0005, 1e-9},  {"attack", 40, 0.125, 0.0005},
        {"attack", 64, 1.02, 0.005},    {"attack", 100, 10.9, 0.05},  {"attack", 127, 44.8, 0.05},
        {"attack", 500, 44.8, 0.05},    {"decay", -1, 0.003, 1e-9},   {"decay", 0, 0.003, 1e-9},
        {"decay", 40, 0.246, 0.0005},   {"decay", 60, 1.14, 0.005},   {"decay", 100, 12.4, 0.05},
        {"decay", 126, 43.0, 0.05},     {"release", 0, 0.003, 1e-9},  {"release", 40, 0.246, 0.0005},
        {"release", 127, 45.0, 0.05},   {"release", -1, 0.003, 1e-9}, {"cutoff", 0, 14, 0.5},
        {"cutoff", 52, 277.18, 0.01},   {"cutoff", 64, 554.37, 0.01}, {"cutoff", 100, 4435, 1},
        {"cutoff", 117, 11840, 10},     {"cutoff", 118, 13100, 50},   {"cutoff", 126, 28700, 50},
        {"cutoff", 127, 126434.11, 1},  {"lfo", -5, 0.02846, 1e-9},   {"lfo", 0, 0.02846, 1e-9},
        {"lfo", 40, 0.63, 0.005},       {"lfo", 64, 4.01, 0.005},     {"lfo", 127, 522.65, 0.005},
        {"glide", 0, 0.0, 0.0},         {"glide", 127, 0.75, 1e-9},   {"glide", 63.5, 0.1875, 1e-9},
        {"depth", 0, 0.0, 0.0},         {"depth", 10, 0.0884, 0.0001}, {"depth", 20, 0.5, 1e-9},
        {"depth", 22, 0.595, 1e-9},     {"depth", 64, 8.7, 1e-9},     {"depth", 127, 48.0, 1e-9},
        {"depth", 200, 48.0, 1e-9},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(std::string(r.curve) + " " + std::to_string(r.value));
        const std::string c = r.curve;
        // Picks the curve by name. Any name not in the chain falls through to depthCurveSemitones,
        // so a misspelled row would be tested as depth.
        const double got = c == "attack"    ? sv::synth::attackSeconds(r.value)
                           : c == "decay"   ? sv::synth::decaySeconds(r.value)
                           : c == "release" ? sv::synth::releaseSeconds(r.value)
                           : c == "cutoff"  ? sv::synth::cutoffHz(r.value)
                           : c == "lfo"     ? sv::synth::lfoRateHz(r.value)
                           : c == "glide"   ? sv::synth::glideSeconds(r.value)
                                            : sv::synth::depthCurveSemitones(r.value);
        EXPECT_NEAR(got, r.expected, r.tolerance);
    }
    // Decay 127 and anything above it is infinite. That is the held level that plain() relies on.
    EXPECT_TRUE(std::isinf(sv::synth::decaySeconds(127)));
    EXPECT_TRUE(std::isinf(sv::synth::decaySeconds(1000)));
}

TEST(SynthEngine, PlainAnalogWavePitch)
{
    struct Row
    {
        double rate;
        int block;
        int key, coarse, fine, octave;
        float tune;
        double hz;
    };
    // Key 69 gives 440 Hz at three rates and odd block sizes. Octave −1 gives 220 Hz. Coarse 7
    // gives 440·2^(7/12) = 659.255 Hz. Fine 50 with tune 50 together add one semitone: 466.164 Hz.
    // Key 57 with coarse −12 and octave +1 cancels back to key 57's 220 Hz.
    const Row rows[] = {
        {48000, 256, 69, 0, 0, 0, 0, 440.0},     {44100, 37, 69, 0, 0, 0, 0, 440.0},
        {96000, 1000, 69, 0, 0, 0, 0, 440.0},    {48000, 64, 81, 0, 0, 0, 0, 880.0},
        {48000, 64, 69, 0, 0, -1, 0, 220.0},     {48000, 64, 69, 7, 0, 0, 0, 659.255},
        {48000, 64, 69, 0, 50, 0, 50, 466.164},  {48000, 64, 57, -12, 0, 1, 0, 220.0},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << r.rate << " Hz, block " << r.block << ", key " << r.key);
        SynthEngine engine;
        engine.prepare(r.rate);
        engine.params = plain(2); // "Pure Saw"
        engine.params.coarse = r.coarse;
        engine.params.fine = r.fine;
        engine.params.octave = r.octave;
        engine.params.tune = r.tune;
        engine.noteOn(r.key, 127);
        const Audio a = renderSeconds(engine, 0.5, r.block);
        // Counts crossings only after the first 0.05 s. The tolerance is 0.05% of the expected
        // frequency.
        EXPECT_NEAR(frequencyHz(a.left, r.rate, static_cast<size_t>(0.05 * r.rate)), r.hz, r.hz * 0.0005);
        // With the default unison the two channels must be bit-equal.
        EXPECT_EQ(a.left, a.right);
        EXPECT_TRUE(allFinite(a));
    }
}

TEST(SynthEngine, LevelFollowsVelocitySensitivity)
{
    struct Row
    {
        int ampVel, velocity;
        double db; // relative to one copy at velocity 127
    };
    // The rows follow −12 dB per ampVel step, scaled by (127 − velocity)/127. For example, ampVel
    // 3 at velocity 64 gives −36 × 63/127 ≈ −17.86 dB. ampVel 0 ignores velocity, so velocity 1
    // still gives 0 dB.
    const Row rows[] = {{1, 127, 0.0}, {0, 1, 0.0}, {1, 1, -12.0 * 126.0 / 127.0}, {3, 64, -36.0 * 63.0 / 127.0}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "ampVel " << r.ampVel << ", velocity " << r.velocity);
        SynthEngine engine;
        engine.prepare(48000);
        engine.params = plain(0);
        engine.params.ampVel = r.ampVel;
        // Key 93 is two octaves above 69, so it sounds at 4 × 440 = 1760 Hz.
        engine.noteOn(93, r.velocity);
        const Audio a = renderSeconds(engine, 0.05);
        EXPECT_NEAR(20.0 * std::log10(peak(a.left) / kSinePeak), r.db, 0.05);
    }
}

TEST(SynthEngine, EnvelopeTimesOnTheOutput)
{
    // A 1760 Hz sine; its peak over each 1 ms window is the envelope.
    constexpr double rate = 48000;
    constexpr size_t window = 48;
    struct Row
    {
        const char* stage;
        float value;
        double seconds;
    };
    // Attack targets are 0.99 of the curve time because the attack is measured to 99% of full
    // level. Decay and release times are measured down to 1%, which is −40 dB. The other values
    // come straight from the curve table.
    const Row rows[] = {{"attack", 40, 0.125 * 0.99}, {"attack", 64, 1.02 * 0.99}, {"decay", 40, 0.246},
                        {"decay", 60, 1.14},          {"release", 0, 0.003},       {"release", 40, 0.246}};
    for (const Row& r : rows)
    {
        const std::string stage = r.stage;
        SCOPED_TRACE(stage + " " + std::to_string(r.value));
        SynthEngine engine;
        engine.prepare(rate);
        engine.params = plain(0);
        if (stage == "attack")
            engine.params.ampA = r.value;
        if (stage == "decay")
            engine.params.ampD = r.value;
        if (stage == "release")
            engine.params.ampR = r.value;
        engine.noteOn(93, 127);
        double measured = 0.0;
        if (stage == "attack")
        {
            // Renders 1.2 times the expected time so the threshold falls inside the rendered span.
            const auto env = envelope(renderSeconds(engine, r.seconds * 1.2).left, window);
            measured = secondsUntil(env, window, rate, [](double e) { return e >= 0.99 * kSinePeak; });
        }
        else if (stage == "decay")
        {
            const auto env = envelope(renderSeconds(engine, r.seconds * 1.2).left, window);
            measured = secondsUntil(env, window, rate, [](double e) { return e < 0.01 * kSinePeak; });
            // This makes 2.8 times the −40 dB time in all, about −112 dB if the fall is steady in
            // decibels. That is beyond the level where the comment says the voice ends.
            renderSeconds(engine, r.seconds * 1.6); // −100 dB: the voice ends by itself
            EXPECT_EQ(engine.activeVoiceCount(), 0);
        }
        else
        {
            // Holds the note for 50 ms first, so the release starts from full level.
            renderSeconds(engine, 0.05);
            engine.noteOff(93);
            const auto env = envelope(renderSeconds(engine, r.seconds * 1.2 + 0.01).left, window);
            measured = secondsUntil(env, window, rate, [](double e) { return e < 0.01 * kSinePeak; });
            renderSeconds(engine, r.seconds * 1.6 + 0.01);
            EXPECT_EQ(engine.activeVoiceCount(), 0);
        }
        // The 1.2 ms allowance covers the 1 ms window resolution of secondsUntil.
        EXPECT_NEAR(measured, r.seconds, r.seconds * 0.02 + 0.0012);
    }
}

TEST(SynthEngine, AttackZeroStartsAtFullLevelAndDecay127Holds)
{
    SynthEngine engine;
    engine.prepare(48000);
    engine.params = plain(3); // "Pure Square": full level from the first sample
    engine.noteOn(60, 127);
    // Checked before any render: attack 0 puts the envelope at full level right at noteOn.
    EXPECT_GE(engine.voices[0].ampEnv.level, 0.999);
    const Audio a = renderSeconds(engine, 3.0);
    // Compares the peak of the first 100 ms with the peak of the last 100 ms (4800 samples each).
    // They must agree within 1%.
    const double start = peak(a.left, 0, 4800);
    EXPECT_NEAR(peak(a.left, a.left.size() - 4800), start, start * 0.01);
    EXPECT_EQ(engine.activeVoiceCount(), 1);
}

// A voice that another note takes is not cut: its sound fades out over 3 ms beside the 24
// voices, which stay 24. Against an engine where that voice was cut, the output differs only
// by the fading sound.
TEST(SynthEngine, ATakenOverVoiceFadesOutInsteadOfBeingCut)
{
    // Fills every voice with keys 40 upward, so the next noteOn must take an active voice.
    auto playFull = [](SynthEngine& e) {
        e.prepare(48000);
        e.params = plain(3);
        for (int key = 40; key < 40 + SynthEngine::kVoiceCount; ++key)
            e.noteOn(key, 100);
        renderSeconds(e, 0.02);
    };
    SynthEngine fading, cut;
    playFull(fading);
    playFull(cut);
    cut.voices[0].active = false; // the old way: key 40 stops dead
    fading.noteOn(90, 100);       // takes key 40's voice
    cut.noteOn(90, 100);
    // The fading sound does not count as an extra active voice.
    EXPECT_EQ(fading.activeVoiceCount(), SynthEngine::kVoiceCount);

    const Audio a = renderSeconds(fading, 0.02);
    const Audio b = renderSeconds(cut, 0.02);
    EXPECT_EQ(fading.activeVoiceCount(), SynthEngine::kVoiceCount);
    double early = 0.0, late = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i)
    {
        // The two engines have identical histories up to here, so any difference comes from the
        // voice that was taken.
        const double difference = std::abs(a.left[i] - b.left[i]);
        // The first 48 samples (1 ms) lie inside the 3 ms fade. From sample 160 onwards (3.33 ms)
        // the outputs must be identical.
        if (i < 48)
            early = std::max(early, difference);
        else if (i >= 160)
            late = std::max(late, difference);
    }
    EXPECT_GT(early, 1e-3) << "the old note still sounds at first";
    EXPECT_EQ(late, 0.0) << "and is gone after its 3 ms fade";
}

TEST(SynthEngine, StealingOrder)
{
    SynthEngine engine;
    engine.prepare(48000);
    engine.params = plain(0);
    engine.params.ampR = 127; // released voices keep sounding
    // Keys 40…63 fill the 24 voices in order, so voice i plays key 40 + i.
    for (int key = 40; key < 64; ++key)
        engine.noteOn(key, 100);
    for (int i = 0; i < SynthEngine::kVoiceCount; ++i)
        EXPECT_EQ(engine.voices[static_cast<size_t>(i)].key, 40 + i);

    // Index of the active voice playing key, or −1 if none.
    const auto voiceOf = [&](int key) {
        for (int i = 0; i < SynthEngine::kVoiceCount; ++i)
            if (engine.voices[static_cast<size_t>(i)].active && engine.voices[static_cast<size_t>(i)].key == key)
                return i;
        return -1;
    };
    // Key 45 is voice 5 and key 42 is voice 2; 45 is released first.
    engine.noteOff(45);
    engine.noteOff(42);
    engine.noteOn(50, 90); // a key that sounds takes its own voice back
    EXPECT_EQ(voiceOf(50), 10);
    // Voice 2 is chosen although it was released after voice 5, because age counts from the start
    // of the note, not from its release.
    engine.noteOn(70, 100); // released voices first, oldest first: 42 started before 45
    EXPECT_EQ(voiceOf(70), 2);
    engine.noteOn(71, 100);
    EXPECT_EQ(voiceOf(71), 5);
    engine.noteOn(72, 100); // then the oldest held voice
    EXPECT_EQ(voiceOf(72), 0);
    // Voice 0 now plays 72. Voice 1 (key 41) is next oldest; voice 10 became younger when key 50
    // restarted it.
    engine.noteOn(73, 100); // then the next oldest; 50 counts from its restart
    EXPECT_EQ(voiceOf(73), 1);
    EXPECT_EQ(engine.activeVoiceCount(), SynthEngine::kVoiceCount);

    // A forced all-notes-off frees every voice at once, so the search starts again from voice 0.
    engine.allNotesOff(true);
    engine.noteOn(80, 100); // the lowest free voice
    EXPECT_EQ(voiceOf(80), 0);
}

TEST(SynthEngine, MonoReturnsToTheHeldNote)
{
    for (const bool legato : {false, true})
    {
        SCOPED_TRACE(legato ? "legato" : "retrigger");
        SynthEngine engine;
        engine.prepare(48000);
        engine.params = plain(0);
        engine.params.ampD = 60; // falls 40 dB in 1.14 s: a restart shows as a jump back up
        engine.params.mono = true;
        engine.params.legato = legato;

        engine.noteOn(60, 127);
        // Leaves the first note 0.6 s into its decay.
        renderSeconds(engine, 0.6);
        engine.noteOn(64, 127);
        EXPECT_EQ(engine.activeVoiceCount(), 1);
        renderSeconds(engine, 0.2);
        engine.noteOff(64);
        EXPECT_EQ(engine.voices[0].key, 60);
        EXPECT_FALSE(engine.voices[0].released);
        const Audio a = renderSeconds(engine, 0.2);
        EXPECT_NEAR(frequencyHz(a.left, 48000), 261.626, 0.3);
        // Level of the first 20 ms (960 samples) after returning to key 60.
        const double db = 20.0 * std::log10(peak(a.left, 0, 960) / kSinePeak);
        // Legato keeps the first note's envelope: 0.8 s at 40 dB per 1.14 s is about −28 dB.
        // Retrigger restarts the envelope near full level.
        if (legato)
            EXPECT_LT(db, -20.0); // still falling from the first note's start 0.8 s ago
        else
            EXPECT_GT(db, -1.0);
        EXPECT_EQ(engine.activeVoiceCount(), 1);

        // Release 0 lasts 0.003 s, so 50 ms later no voice remains.
        engine.noteOff(60);
        EXPECT_TRUE(engine.voices[0].released);
        renderSeconds(engine, 0.05);
        EXPECT_EQ(engine.activeVoiceCount(), 0);
    }
}

TEST(SynthEngine, MonoNoteStackOrder)
{
    SynthEngine engine;
    engine.prepare(48000);
    engine.params = plain(0);
    engine.params.mono = true;
    engine.params.legato = true;
    struct Step
    {
        bool on;
        int key;
        int sounding; // voice 0's key afterwards; -1: released
    };
    // Each step gives voice 0's key afterwards. The last key pressed sounds. Lifting a key that is
    // not sounding (64 while 67 sounds) changes nothing. Lifting the sounding key falls back to
    // the newest key still held. A second lift of 60 is harmless. A new key after everything is
    // released sounds again.
    const Step steps[] = {{true, 60, 60},  {true, 64, 64},  {true, 67, 67},  {false, 67, 64}, {false, 64, 60},
                          {true, 64, 64},  {true, 67, 67},  {false, 64, 67}, {false, 67, 60}, {false, 60, -1},
                          {false, 60, -1}, {true, 72, 72}};
    for (const Step& s : steps)
    {
        SCOPED_TRACE(testing::Message() << (s.on ? "on " : "off ") << s.key);
        if (s.on)
            engine.noteOn(s.key, 100);
        else
            engine.noteOff(s.key);
        renderSeconds(engine, 0.01);
        if (s.sounding < 0)
        {
            EXPECT_TRUE(engine.voices[0].released);
        }
        else
        {
            EXPECT_EQ(engine.voices[0].key, s.sounding);
            EXPECT_FALSE(engine.voices[0].released);
            // Without glide, the pitch jumps to the key as soon as the key changes.
            EXPECT_EQ(engine.voices[0].pitch, s.sounding);
        }
        // Mono play never wakes any voice but voice 0.
        for (int i = 1; i < SynthEngine::kVoiceCount; ++i)
            EXPECT_FALSE(engine.voices[static_cast<size_t>(i)].active);
    }
}

TEST(SynthEngine, GlideSlidesOnlyFromAHeldNote)
{
    SynthEngine engine;
    engine.prepare(48000);
    engine.params = plain(0);
    engine.params.mono = true;
    engine.params.glide = 64; // time constant 0.19 s
    // A reference to voice 0, so its pitch can be read as it moves between renders.
    const Voice& v = engine.voices[0];

    engine.noteOn(60, 100);
    EXPECT_EQ(v.pitch, 60.0);
    renderSeconds(engine, 0.1);
    engine.noteOn(72, 100);
    EXPECT_EQ(v.pitch, 60.0); // slides from the held note
    renderSeconds(engine, 0.1);
    // With a 0.19 s time constant, 0.1 s covers about 1 − e^(−0.53) ≈ 41% of the 12 semitones.
    // That puts the pitch near 64.9.
    EXPECT_GT(v.pitch, 63.0);
    EXPECT_LT(v.pitch, 69.0);
    renderSeconds(engine, 2.0);
    // 2 s is more than ten time constants. 523.251 Hz is key 72.
    EXPECT_NEAR(v.pitch, 72.0, 0.001);
    EXPECT_NEAR(frequencyHz(renderSeconds(engine, 0.2).left, 48000), 523.251, 0.3);

    engine.noteOff(72);
    engine.noteOff(60);
    renderSeconds(engine, 0.001);
    engine.noteOn(55, 100); // nothing held: jumps
    EXPECT_EQ(v.pitch, 55.0);

    // Poly: a new voice starts from the pitch of the newest voice.
    engine.allNotesOff(true);
    engine.params.mono = false;
    engine.noteOn(48, 100);
    engine.noteOn(60, 100);
    EXPECT_EQ(engine.voices[1].key, 60);
    // The new voice starts at key 48, the pitch of the newest voice, and slides from there.
    EXPECT_EQ(engine.voices[1].pitch, 48.0);
    renderSeconds(engine, 0.2);
    // After 0.2 s, about 65% of the 12 semitones is covered, which gives roughly 55.8.
    EXPECT_GT(engine.voices[1].pitch, 54.0);
    EXPECT_LT(engine.voices[1].pitch, 60.0);
}

TEST(SynthEngine, PedalHoldsOnlyKeysThatAreUp)
{
    for (const bool mono : {false, true})
    {
        SCOPED_TRACE(mono ? "mono" : "poly");
        SynthEngine engine;
        engine.prepare(48000);
        engine.params = plain(0);
        engine.params.mono = mono;
        engine.noteOn(60, 100);
        engine.setSustain(true);
        if (!mono)
        {
            engine.noteOn(64, 100); // pressed under the pedal, still down when it lifts
            engine.noteOn(67, 100); // up, then down again before the pedal lifts
            engine.noteOff(67);
            // A key lifted while the pedal is down marks its voice as sustained rather than
            // released.
            EXPECT_TRUE(engine.voices[2].sustained);
            engine.noteOn(67, 100);
        }
        engine.noteOff(60);
        EXPECT_FALSE(engine.voices[0].released);
        EXPECT_TRUE(engine.voices[0].sustained);
        renderSeconds(engine, 0.1);
        EXPECT_TRUE(engine.voices[0].active);
        // Lifting the pedal releases only voices whose keys are up. Key 60 is up; keys 64 and 67
        // are down again.
        engine.setSustain(false);
        EXPECT_TRUE(engine.voices[0].released);
        if (!mono)
        {
            EXPECT_FALSE(engine.voices[1].released);
            EXPECT_FALSE(engine.voices[2].released);
            renderSeconds(engine, 0.05);
            // The released voice has ended within 50 ms (release 0), leaving the two held keys.
            EXPECT_EQ(engine.activeVoiceCount(), 2);
            EXPECT_EQ(engine.voices[1].key, 64);
            EXPECT_EQ(engine.voices[2].key, 67);
        }
    }
}

TEST(SynthEngine, AllNotesOffInBothForms)
{
    for (const bool force : {false, true})
    {
        SCOPED_TRACE(force ? "sound off" : "notes off");
        SynthEngine engine;
        engine.prepare(48000);
        engine.params = plain(0);
        engine.params.ampR = 40;
        engine.params.mono = true;
        engine.noteOn(60, 100);
        engine.noteOn(64, 100);
        engine.setSustain(true);
        // Both forms must clear the pedal, the note stack and the held flags. The forced form must
        // also stop every voice at once.
        engine.allNotesOff(force);
        EXPECT_FALSE(engine.sustain);
        EXPECT_EQ(engine.noteCount, 0);
        EXPECT_FALSE(engine.held[60]);
        EXPECT_EQ(engine.activeVoiceCount(), force ? 0 : 1);
        // Release 40 lasts 0.246 s, so the non-forced release has ended well before the last 100
        // samples of 0.7 s.
        const Audio a = renderSeconds(engine, 0.7);
        EXPECT_EQ(peak(a.left) > 0.0, !force);
        EXPECT_EQ(peak(a.left, a.left.size() - 100), 0.0);
        // The stack is empty: lifting the old keys restarts nothing.
        engine.noteOff(60);
        engine.noteOff(64);
        EXPECT_EQ(engine.activeVoiceCount(), 0);
        EXPECT_EQ(peak(renderSeconds(engine, 0.05).left), 0.0);
    }
    // Poly, notes off: every voice releases and fades.
    SynthEngine engine;
    engine.prepare(48000);
    engine.params = plain(0);
    engine.params.ampR = 40;
    for (int key = 60; key < 70; ++key)
        engine.noteOn(key, 100);
    engine.allNotesOff(false);
    // Every active voice must be released, and no inactive voice may be marked released.
    for (const Voice& v : engine.voices)
        EXPECT_EQ(v.released, v.active);
    EXPECT_EQ(engine.activeVoiceCount(), 10);
    // 0.8 s is far past the 0.246 s release.
    renderSeconds(engine, 0.8);
    EXPECT_EQ(engine.activeVoiceCount(), 0);
}

TEST(SynthEngine, SamplePlaysAtItsRootAndLoops)
{
    const auto sound = sineSound();
    for (const int key : {69, 81, 57})
    {
        SCOPED_TRACE(key);
        SynthEngine engine;
        engine.prepare(48000);
        engine.setSample(sound.get());
        engine.params = plain();
        engine.params.source = 4;
        engine.params.unison = 3; // the sample plays one copy whatever the unison
        engine.noteOn(key, 127);
        const Audio a = renderSeconds(engine, 0.5); // well past the 4000-frame stroke: it loops
        // The stroke was recorded at 44100 Hz, but the engine runs at 48000 Hz. Key 69 must still
        // give 441 Hz, and each 12 semitones doubles it.
        EXPECT_NEAR(frequencyHz(a.left, 48000), 441.0 * std::exp2((key - 69) / 12.0), 0.2);
        // 8000 / 8192 full scale, one centred copy.
        EXPECT_NEAR(peak(a.left, a.left.size() / 2), 8000.0 / 8192.0 * kSinePeak, 0.002);
        // A single centred copy leaves the two channels bit-equal.
        EXPECT_EQ(a.left, a.right);
        EXPECT_EQ(engine.activeVoiceCount(), 1);
    }
}

TEST(SynthEngine, StereoSampleKeepsItsChannels)
{
    const auto sound = sineSound(2);
    SynthEngine engine;
    engine.prepare(48000);
    engine.setSample(sound.get());
    engine.params = plain();
    engine.params.source = 4;
    engine.noteOn(69, 127);
    const Audio a = renderSeconds(engine, 0.2);
    EXPECT_NEAR(peak(a.left), 8000.0 / 8192.0 * 0.08, 0.002);
    EXPECT_NEAR(peak(a.right), 4000.0 / 8192.0 * 0.08, 0.002);
    // Each right sample must be −0.5 times the left one, so the stroke's channels reach the
    // outputs without mixing into each other.
    for (size_t i = 0; i < a.left.size(); ++i)
        ASSERT_NEAR(a.right[i], -0.5f * a.left[i], 1e-5f);
}

TEST(SynthEngine, SampleZonesAndEnds)
{
    // Two constant strokes, chosen by velocity, on keys 0…59; stroke 2 plays once.
    SampleSound sound;
    auto constant = [](int frames, int value, bool loop) {
        auto s = makeStroke(frames, 1, 48000.0, [value](int, int) { return value; });
        s.loop = loop;
        return s;
    };
    sound.strokes.push_back(constant(1000, 1000, true));
    sound.strokes.push_back(constant(1000, 3000, true));
    sound.strokes.push_back(constant(4800, 2000, false));
    // The zones are filled by aggregate initialisation, so their fields follow SampleSound::Zone's
    // declaration order.
    sound.zones.push_back({60, 0, 59, 1, 64, 0, false, -1});
    sound.zones.push_back({60, 0, 59, 65, 127, 1, false, -1});
    sound.zones.push_back({60, 80, 90, 100, 127, 2, false, -1}); // velocity range never matches

    struct Row
    {
        int key, velocity;
        double value; // stroke level, 0 for silence
        bool endsByItself;
    };
    // Rows give the key, the velocity, the expected constant level and whether the voice ends by
    // itself. Key 70 falls in no zone, so its row expects silence from a voice that stays active.
    const Row rows[] = {{50, 30, 1000, false}, {50, 90, 3000, false}, {70, 100, 0, false}, {85, 10, 2000, true}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "key " << r.key << ", velocity " << r.velocity);
        SynthEngine engine;
        engine.prepare(48000);
        engine.setSample(&sound);
        engine.params = plain();
        engine.params.source = 4;
        // With ampVel 0, velocity only chooses the stroke and does not change the level.
        engine.params.ampVel = 0;
        engine.noteOn(r.key, r.velocity);
        const Audio a = renderSeconds(engine, 0.05);
        // Sample 1000 is read from the middle of the sounding part. It is scaled by /8192 like the
        // sine sound.
        EXPECT_NEAR(a.left[1000], r.value / 8192.0 * kSinePeak, 1e-5);
        // A voice without a zone still runs; an unlooped stroke ends the voice at its end.
        EXPECT_EQ(engine.activeVoiceCount(), r.endsByItself ? 0 : 1);
    }
}

TEST(SynthEngine, SampleLoopHoldsWhenAStepIsLongerThanTheLoop)
{
    SampleSound sound;
    // Ten silent frames, then alternating ±4000. The loop covers frames 10…13.
    auto s = makeStroke(20, 1, 48000.0, [](int i, int) { return i < 10 ? 0 : (i % 2 == 0 ? 4000 : -4000); });
    s.loop = true;
    s.loopStart = 10;
    s.loopEnd = 14;
    sound.strokes.push_back(std::move(s));
    sound.zones.push_back({0, 0, 127, 1, 127, 0, false, -1});

    SynthEngine engine;
    engine.prepare(48000);
    engine.setSample(&sound);
    engine.params = plain();
    engine.params.source = 4;
    // Two octaves up on top of key 127 makes each output step far longer than the 4-frame loop.
    engine.params.octave = 2;
    engine.noteOn(127, 127); // 151 semitones above the root: a step of thousands of frames
    for (int block = 0; block < 50; ++block)
    {
        const Audio a = render(engine, 512);
        ASSERT_TRUE(allFinite(a));
        ASSERT_LE(peak(a.left), 4000.0 / 8192.0 * kSinePeak + 1e-6);
        const double position = engine.voices[0].samplePosition;
        // After every block, the read position must have wrapped back inside [10, 14). The peak
        // must never exceed the loop's ±4000.
        ASSERT_GE(position, 10.0);
        ASSERT_LT(position, 14.0);
    }
    EXPECT_EQ(engine.activeVoiceCount(), 1);
}

TEST(SynthEngine, SetSampleSilencesOnlySampleVoices)
{
    const auto sound = sineSound();
    SynthEngine engine;
    engine.prepare(48000);
    engine.setSample(sound.get());
    engine.params = plain(0);
    engine.params.source = 4;
    engine.noteOn(60, 100);
    engine.noteOn(62, 100);
    // The source is switched between noteOns, so voices 0 and 1 play the sample and voice 2 plays
    // the analog wave.
    engine.params.source = 0;
    engine.noteOn(64, 100);
    renderSeconds(engine, 0.05);
    EXPECT_EQ(engine.activeVoiceCount(), 3);

    const auto other = sineSound();
    // Replacing the sound stops the voices that play the sample and leaves the analog voice
    // untouched.
    engine.setSample(other.get());
    EXPECT_EQ(engine.sample, other.get());
    EXPECT_EQ(engine.activeVoiceCount(), 1);
    EXPECT_EQ(engine.voices[2].key, 64);
    EXPECT_TRUE(engine.voices[2].active);
    const Audio a = renderSeconds(engine, 0.05);
    // 329.628 Hz is key 64, the analog voice that remains.
    EXPECT_NEAR(frequencyHz(a.left, 48000), 329.628, 0.3);

    engine.setSample(nullptr); // no sample voices left: nothing changes
    EXPECT_EQ(engine.activeVoiceCount(), 1);
    engine.params.source = 4;
    engine.noteOn(69, 100); // without a sound the sample source is silent
    engine.noteOff(64);
    // Releasing 64 leaves only the sample voice without a sound. The first 50 ms lets the release
    // finish, and the next 50 ms must be silent.
    renderSeconds(engine, 0.05);
    EXPECT_EQ(peak(renderSeconds(engine, 0.05).left), 0.0);
}

TEST(SynthEngine, OneCopyForSampleMultiSuperAndMisc)
{
    const auto sound = sineSound();
    struct Row
    {
        int source, category, wave;
        bool spread;
    };
    // spread tells whether unison 3 may make the channels differ. Rows with false must give
    // bit-equal channels: one centred copy whatever the unison.
    const Row rows[] = {{0, 0, 2, true}, {1, 0, 3, true},  {3, 0, 2, true},  {4, 0, 0, false},
                        {0, 5, 1, false}, {0, 6, 0, false}, {0, 7, 2, false}, {0, 4, 0, true}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "source " << r.source << ", category " << r.category);
        SynthEngine engine;
        engine.prepare(48000);
        engine.setSample(sound.get());
        engine.params = plain();
        engine.params.source = static_cast<uint8_t>(r.source);
        engine.params.category = r.category;
        engine.params.wave = r.wave;
        engine.params.unison = 3;
        engine.noteOn(57, 127);
        const Audio a = renderSeconds(engine, 0.1);
        EXPECT_GT(peak(a.left), 0.01);
        EXPECT_EQ(a.left != a.right, r.spread);
    }
}

TEST(SynthEngine, FiltersShapeTheSpectrum)
{
    // A 1760 Hz sine through each type; key tracking off, level relative to the filter off.
    struct Row
    {
        uint8_t type;
        float cutoff, reso;
        double minDb, maxDb;
    };
    // Cutoff values move in semitones from 554.37 Hz at 64. So 40 is about 139 Hz, more than three
    // octaves below the 1760 Hz tone. Cutoff 84 is 554.37·2^(20/12) = 1760 Hz, exactly on the
    // tone, which is why resonance 120 there must boost it by 20–35 dB.
    const Row rows[] = {
        {0, 127, 0, -1.0, 1.0},    {1, 127, 0, -1.0, 1.0},    {2, 127, 0, -3.0, 0.0},  {0, 40, 0, -70, -30},
        {1, 40, 0, -200, -60},     {2, 40, 0, -200, -60},     {5, 52, 0, -2.0, 1.0},  {5, 117, 0, -60, -12},
        {3, 127, 0, -1.0, 1.0},    {3, 127, 110, -200, -20}, {3, 127, 127, -200, -20}, {4, 88, 0, -4, 2},
        {4, 40, 0, -30, -8},       {1, 84, 120, 20, 35},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "type " << int(r.type) << ", cutoff " << r.cutoff << ", reso " << r.reso);
        SynthEngine engine;
        engine.prepare(48000);
        engine.params = plain(0);
        engine.params.filterOn = true;
        engine.params.filterType = r.type;
        engine.params.cutoff = r.cutoff;
        engine.params.reso = r.reso;
        // With key tracking off, key 93 does not move the cutoff.
        engine.params.track = 0;
        engine.noteOn(93, 127);
        const Audio a = renderSeconds(engine, 0.3);
        // Measures the second half, after the filter has settled. The floor of 1e-12 keeps log10
        // away from zero.
        const double db = 20.0 * std::log10(std::max(peak(a.left, a.left.size() / 2), 1e-12) / kSinePeak);
        EXPECT_GE(db, r.minDb);
        EXPECT_LE(db, r.maxDb);
    }
}

TEST(SynthEngine, EverySourceAndFilterStaysFiniteAtFullResonanceAndDrive)
{
    const auto sound = sineSound(2);
    struct Osc
    {
        int source, category, wave;
    };
    std::vector<Osc> oscs = {{1, 0, 0}, {1, 0, 24}, {2, 0, 0}, {2, 0, 60}, {3, 0, 6}, {4, 0, 0}};
    const int waveCounts[8] = {7, 3, 9, 5, 7, 6, 5, 3};
    // The loop runs one wave past each category's count as well, to cover an out-of-range wave
    // index.
    for (int category = 0; category < 8; ++category)
        for (int wave = 0; wave <= waveCounts[category]; ++wave) // one past the list as well
            oscs.push_back({0, category, wave});
    for (const Osc& o : oscs)
    {
        for (uint8_t type = 0; type < 6; ++type)
        {
            SCOPED_TRACE(testing::Message() << "source " << o.source << " " << o.category << "/" << o.wave << ", filter "
                                            << int(type));
            SynthEngine engine;
            engine.prepare(48000);
            engine.setSample(sound.get());
            SynthParams& p = engine.params;
            p.source = static_cast<uint8_t>(o.source);
            p.category = o.category;
            p.wave = o.wave;
            // Every control is at or near its maximum: shape, resonance, drive, filter envelope,
            // unison, LFO and vibrato.
            p.oscCtrl = 127;
            p.filterType = type;
            p.reso = 127;
            p.drive = 3;
            p.cutoff = 90;
            p.fEnvAmt = 127;
            p.fEnvD = 20;
            p.unison = 3;
            p.lfoTarget = 3;
            p.lfoAmt = 127;
            p.lfoRate = 100;
            p.oscEnvAmt = 63;
            p.vibMode = 1;
            p.vibAmt = 50;
            for (const int key : {24, 72, 127})
                engine.noteOn(key, 127);
            // 1600 samples in blocks of 100. Output must stay finite and under 8 in magnitude.
            const Audio a = render(engine, 1600, 100);
            ASSERT_TRUE(allFinite(a));
            EXPECT_LT(peak(a.left), 8.0);
            EXPECT_LT(peak(a.right), 8.0);
        }
    }
}

TEST(SynthEngine, MissingOrWildSettingsNeverProduceNaN)
{
    const auto sound = sineSound();
    const float wild[] = {-1.0f, 1.0e9f, -1.0e9f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()};
    for (const float w : wild)
    {
        for (uint8_t source = 0; source <= 5; ++source)
        {
            SCOPED_TRACE(testing::Message() << "value " << w << ", source " << int(source));
            // Finite values are clamped to ±1e9, which fits an int, before conversion. NaN and
            // infinity become −1 for the integer fields.
            const int i = std::isfinite(w) ? static_cast<int>(std::max(std::min(w, 1.0e9f), -1.0e9f)) : -1;
            SynthParams p;
            p.source = source;
            p.category = i;
            p.wave = i;
            p.oscCtrl = w;
            p.coarse = i;
            p.fine = i;
            p.octave = i;
            p.oscEnvA = p.oscEnvD = p.oscEnvR = p.oscEnvAmt = w;
            // Gives filter types 0, 3, 6, 9, 12 and 15, most of them beyond the six used
            // elsewhere. Source 5 also lies past the sources used elsewhere.
            p.filterType = static_cast<uint8_t>(source * 3);
            p.cutoff = p.reso = w;
            p.track = p.drive = i;
            p.fEnvAmt = p.fEnvA = p.fEnvD = p.fEnvR = w;
            p.ampA = p.ampD = p.ampR = w;
            p.ampVel = i;
            // abs and % 4 keep the LFO target within 0…3, even for −1e9.
            p.lfoTarget = std::abs(i) % 4;
            p.lfoShape = i;
            p.lfoRate = p.lfoAmt = w;
            p.vibMode = i;
            p.vibRate = p.vibAmt = w;
            p.glide = w;
            p.unison = i;
            p.tune = w;
            p.oscEnvPitch = source % 2 == 0;

            SynthEngine engine;
            engine.prepare(44100);
            engine.setSample(sound.get());
            engine.params = p;
            engine.modWheel = w;
            engine.aftertouch = w;
            engine.noteOn(60, 127);
            // A velocity of 1000 is outside the MIDI range.
            engine.noteOn(0, 1000);
            const Audio a = render(engine, 4410, 64);
            ASSERT_TRUE(allFinite(a));
            EXPECT_LT(peak(a.left), 4.0);
            engine.noteOff(60);
            engine.noteOff(0);
            // The release must stay finite too. Afterwards, each voice's pitch and amplitude level
            // must also be finite.
            ASSERT_TRUE(allFinite(render(engine, 4410, 64)));
            for (const Voice& v : engine.voices)
            {
                EXPECT_TRUE(std::isfinite(v.pitch));
                EXPECT_TRUE(std::isfinite(v.ampEnv.level));
            }
        }
    }
}

TEST(SynthEngine, NoiseSeedNeverZero)
{
    // The ninth voice start on key 1 works out to a seed of 0 before it is mended.
    SynthEngine engine;
    engine.prepare(48000);
    engine.params = plain(6); // "Pure White Noise"
    // Eight voice starts, then a forced stop, advance the engine's serial before the ninth start.
    for (int i = 0; i < 8; ++i)
        engine.noteOn(100 + i, 100);
    engine.allNotesOff(true);
    // The sum equals the right-hand constant only if serial is 8, so this pins the serial that the
    // ninth start uses.
    ASSERT_EQ(static_cast<uint32_t>(engine.serial) + 1u * 2654435761u, 2654435769u);
    engine.noteOn(1, 127);
    // The seed must not be 0, and the noise must be audible.
    EXPECT_NE(engine.voices[0].random, 0u);
    EXPECT_GT(rms(renderSeconds(engine, 0.05).left), 0.01);
}

TEST(SynthEngine, LfoAndVibratoMoveThePitch)
{
    struct Row
    {
        int lfoTarget, vibMode;
        float modWheel;
        bool moves;
    };
    // Rows give whether the pitch may move. The LFO on target 2 moves it; vibrato mode 1 moves it.
    // Mode 3 moves it only with the mod wheel up. The wheel alone, with neither on, does not.
    const Row rows[] = {{2, 0, 0, true}, {0, 1, 0, true}, {0, 3, 0, false}, {0, 3, 1, true}, {0, 0, 1, false}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "lfo " << r.lfoTarget << ", vibrato " << r.vibMode);
        SynthEngine engine;
        engine.prepare(48000);
        engine.params = plain(2);
        engine.params.lfoTarget = r.lfoTarget;
        engine.params.lfoAmt = 64; // 8.7 semitones
        engine.params.lfoRate = 64; // 4 Hz
        engine.params.vibMode = r.vibMode;
        engine.params.vibAmt = 50;
        engine.modWheel = r.modWheel;
        engine.noteOn(69, 127);
        const Audio a = renderSeconds(engine, 1.0);
        double low = 1e9, high = 0;
        // Windows of 2400 samples (50 ms) each see a fifth of the 4 Hz LFO cycle, so their
        // frequencies differ when the pitch moves.
        for (size_t start = 0; start + 2400 <= a.left.size(); start += 2400)
        {
            const double f = frequencyHz(a.left, 48000, start, start + 2400);
            low = std::min(low, f);
            high = std::max(high, f);
        }
        // A ratio of 1.02 is about a third of a semitone.
        EXPECT_EQ(high / low > 1.02, r.moves) << low << " … " << high;
    }
}

TEST(SynthEngine, NoteAndRenderPathsDoNotAllocate)
{
    auto sound = sineSound(2);
    std::vector<float> left(512), right(512);
    SynthEngine engine;
    engine.prepare(48000);
    engine.setSample(sound.get());
    // The counter starts after prepare and the first setSample. Every call from here on, including
    // setSample(nullptr), must make no allocation.
    sv::test::AllocationCounter counter;
    for (uint8_t source = 0; source <= 4; ++source)
    {
        for (int category = 0; category < 8; ++category)
        {
            engine.params = SynthParams {};
            engine.params.source = source;
            engine.params.category = category;
            engine.params.unison = 3;
            engine.params.mono = category % 2 == 1;
            engine.params.filterType = static_cast<uint8_t>(category % 6);
            engine.params.lfoTarget = 3;
            engine.params.lfoAmt = 50;
            for (int key = 30; key < 60; key += 3)
                engine.noteOn(key, 100);
            engine.render(left.data(), right.data(), 512);
            engine.setSustain(true);
            engine.noteOff(30);
            engine.setSustain(false);
            for (int key = 30; key < 60; key += 3)
                engine.noteOff(key);
            engine.render(left.data(), right.data(), 512);
            engine.allNotesOff(category % 2 == 0);
            // Calls releaseVoice on voice 0 whether or not that voice is still active.
            engine.releaseVoice(engine.voices[0]);
        }
    }
    engine.setSample(nullptr);
    EXPECT_EQ(counter.count(), 0u);
}
