// The analog oscillator's shapes, measured on the output's spectrum: the sub oscillator an octave
// below, the intervals of the Multi waves, the harmonics a pulse width cancels, and hard sync
// locking the slave to the master's period. One note, filter off, steady level.

#include "engines/SynthEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
using sv::synth::SynthEngine;
using sv::synth::SynthParams;

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 48000.0;
constexpr int kSkip = 2048;     // past the attack
constexpr int kWindow = 65536;  // 0.73 Hz bins

// One partial: its frequency as a multiple of the note's, and the range its amplitude must fall
// in, in dB against the amplitude of a sine with the signal's RMS (a pure sine reads 0 dB).
struct Probe
{
    double ratio;
    double lowDb;
    double highDb;
};

struct Case
{
    std::string name;
    int category;
    int wave;
    float oscCtrl;
    std::vector<Probe> probes;
};

constexpr double kAbsent = -200.0;

std::vector<float> playNote(const SynthParams& params, int key)
{
    SynthEngine engine;
    engine.prepare(kRate);
    engine.params = params;
    engine.noteOn(key, 127);
    std::vector<float> left(kSkip + kWindow), right(kSkip + kWindow);
    for (size_t start = 0; start < left.size(); start += 256)
        engine.render(left.data() + start, right.data() + start, 256);
    return std::vector<float>(left.begin() + kSkip, left.end());
}

// Amplitude of the partial at `hz` through a 4-term Blackman-Harris window (side lobes below
// −92 dB, so a partial 4 bins away does not leak into the probe).
double amplitudeAt(const std::vector<float>& x, double hz)
{
    const double w = 2.0 * kPi * hz / kRate;
    double re = 0.0, im = 0.0, windowSum = 0.0;
    const double n = static_cast<double>(x.size());
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double a = 2.0 * kPi * static_cast<double>(i) / n;
        const double win = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2.0 * a) - 0.01168 * std::cos(3.0 * a);
        re += x[i] * win * std::cos(w * static_cast<double>(i));
        im -= x[i] * win * std::sin(w * static_cast<double>(i));
        windowSum += win;
    }
    return 2.0 * std::hypot(re, im) / windowSum;
}

double rms(const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(SynthWaveShapes, SpectrumOfTheAnalogShapes)
{
    const double fifth = std::exp2(7.0 / 12.0);
    const double twelfth = std::exp2(19.0 / 12.0); // 2.9966: 3.1 Hz below the third harmonic at 880 Hz
    // Control giving the "Var Pulse" a quarter width (0.5 − 0.47 c = 0.25).
    const float quarterPulse = static_cast<float>(127.0 * 0.25 / 0.47);
    // Control giving the sync slave 2.5 times the master's frequency ((7 c + 1) = 2.5).
    const float slave25 = static_cast<float>(127.0 * 1.5 / 7.0);
    const std::vector<Case> cases = {
        // Sub: square, pulse or sine an octave down, mixed in by the control; 0 leaves the saw alone.
        {"sub square", 1, 0, 127.0f, {{0.5, -6.0, 0.0}, {1.0, -16.0, -10.0}, {1.5, -16.0, -6.0}}},
        {"sub sine", 1, 2, 127.0f, {{0.5, -5.0, 0.0}, {1.5, kAbsent, -60.0}, {2.5, kAbsent, -60.0}}},
        {"sub at control 0", 1, 0, 0.0f, {{0.5, kAbsent, -60.0}, {1.5, kAbsent, -60.0}, {1.0, -3.0, -1.0}}},
        // Multi: saws at these intervals (control 0: no detune).
        {"multi unison", 5, 0, 0.0f, {{1.0, -3.0, -1.0}, {fifth, kAbsent, -50.0}, {twelfth, kAbsent, -50.0}}},
        {"multi octave", 5, 1, 0.0f, {{2.0, -10.0, 0.0}, {fifth, kAbsent, -50.0}}},
        {"multi fifth", 5, 2, 0.0f, {{1.0, -5.0, -2.0}, {fifth, -5.0, -2.0}, {2.0 * fifth, -12.0, -7.0}}},
        {"multi fifth and octave", 5, 3, 0.0f, {{fifth, -8.0, -3.0}, {2.0, -20.0, 0.0}}},
        {"multi two octaves", 5, 4, 0.0f, {{4.0, -10.0, -2.0}, {fifth, kAbsent, -50.0}, {twelfth, kAbsent, -50.0}}},
        {"multi octave and twelfth", 5, 5, 0.0f, {{twelfth, -8.0, -3.0}, {fifth, kAbsent, -50.0}}},
        // Pulse widths: the square loses the even harmonics, 1/10 the tenth, 1/4 the fourth,
        // 1/5 the fifth; 0.33 leaves the third 38 dB under the fundamental.
        {"pure square", 0, 3, 0.0f, {{1.0, -1.5, 0.5}, {2.0, kAbsent, -60.0}, {4.0, kAbsent, -60.0}, {3.0, -12.0, -8.0}}},
        {"pure pulse 0.33", 0, 4, 0.0f, {{1.0, -3.0, 0.5}, {3.0, -45.0, -33.0}, {2.0, -12.0, -4.0}}},
        {"pure pulse 0.1", 0, 5, 0.0f, {{10.0, kAbsent, -55.0}, {5.0, -25.0, -10.0}, {9.0, -36.0, -20.0}}},
        {"var pulse 0.25", 3, 2, quarterPulse, {{4.0, kAbsent, -55.0}, {8.0, kAbsent, -55.0}, {2.0, -12.0, -3.0}}},
        {"pulse 0.2 with sine", 4, 2, 127.0f, {{5.0, kAbsent, -55.0}, {10.0, kAbsent, -55.0}, {4.0, -25.0, -10.0}}},
        // Hard sync: a sine slave at 2.5 times the pitch, reset by the master every period, repeats
        // with the master: its own frequency is gone and the note's fundamental appears.
        {"sync sine 2.5", 2, 0, slave25, {{2.5, kAbsent, -45.0}, {1.0, -20.0, 0.0}, {2.0, -12.0, 0.0}, {3.0, -12.0, 0.0}}},
        {"sync saw 2.5", 2, 2, slave25, {{2.5, kAbsent, -45.0}, {1.5, kAbsent, -45.0}, {1.0, -20.0, 0.0}}},
        // No sync at ratio 1 (control 0): the slave is the plain wave.
        {"sync sine at ratio 1", 2, 0, 0.0f, {{1.0, -0.5, 0.5}, {2.0, kAbsent, -60.0}}},
    };
    const int key = 81; // 880 Hz
    const double hz = 440.0 * std::exp2((key - 69) / 12.0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SynthParams p;
        p.category = c.category;
        p.wave = c.wave;
        p.oscCtrl = c.oscCtrl;
        p.filterOn = false;
        const std::vector<float> x = playNote(p, key);
        const double reference = std::sqrt(2.0) * rms(x);
        ASSERT_GT(reference, 0.0);
        for (const Probe& probe : c.probes)
        {
            const double db = 20.0 * std::log10(amplitudeAt(x, probe.ratio * hz) / reference + 1e-30);
            EXPECT_GE(db, probe.lowDb) << "at " << probe.ratio << " × f";
            EXPECT_LE(db, probe.highDb) << "at " << probe.ratio << " × f";
        }
    }
}
} // namespace
