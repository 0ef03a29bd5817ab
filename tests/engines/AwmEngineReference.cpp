/*
 * Reference AWM engine that the tuned engine is measured against. setPerformance turns each
 * performance part's elements and keybanks into Parts, Elements and Zones, working out level, pan,
 * root note and loop; the Zones point into the SampleSet's PCM, and voices point at Zones. noteOn
 * picks matching zones and starts one voice each through chooseVoice, which can steal a voice and
 * then keep it as a short fading tail. render feeds every voice and tail through renderOne. Every
 * kStepSamples samples it calls controlStep, which steps the envelopes and LFO and sets pitch,
 * gain ramp and filter coefficients; runVoiceMode then runs the runVoice loop built for the
 * voice's filter structure.
 */
#include "tests/engines/AwmEngineReference.h"
#include "engines/TailSlot.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace sv::awm_reference
{
namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kDefaultRateHz = 48000.0;
/** How long a voice taken over by a new note takes to fade out. */
constexpr double kTailSeconds = 0.003;
/// A released voice whose gain falls below this is inaudible and ends.
constexpr double kSilentGain = 1.0e-5;
/// Filter states and filter outputs below this (-300 dB) are flushed to zero, and so are output
/// gains below kGainFloor (-400 dB): their products then stay far above the smallest normal
/// float, so a dying voice never writes denormals into the caller's buffers.
constexpr double kFlushBelow = 1.0e-15;
constexpr float kGainFloor = 1.0e-20f;
constexpr double kSampleScale = 1.0 / 32768.0;
// The damping k of a section with Q 0.707 (about 1.414), used for the flat Butterworth sections.
constexpr double kButterworthDamping = 1.0 / 0.707;
/// Far beyond any musical pitch; keeps the read position a finite number of samples.
constexpr double kMaxIncrement = 1.0e6;

/// Structure of each stored filter type; types above 17 play the single low-pass (15).
constexpr int kFilterModes[18] = { 0, 0, 1, 1, 2, 3, 4, 5, 6, 6, 7, 8, 9, 10, 11, 12, 13, 14 };

/** Seconds of an element time value: 0 below 1, else 1.5 ms doubling every 9 steps. */
double timeOf(int x) noexcept { return x < 1 ? 0.0 : 0.0015 * std::exp2(x / 9.0); }

/** Linear gain of an amplitude level: 127 is 1.0, 0.6 dB per step, 0 at or below 0. */
double ampLevel(int x) noexcept { return x <= 0 ? 0.0 : std::pow(10.0, (x - 127) * 0.6 / 20.0); }

// Filter envelope levels are signed around 128: 128 gives 0, 255 gives +127 and 0 gives -128.
double fegLevel(int x) noexcept { return x - 128.0; }

bool inRange(int value, int low, int high) noexcept
{
    // When low > high the range wraps: with low 90 and high 40, keys 95 and 30 pass and 60 does
    // not.
    return low <= high ? value >= low && value <= high : value >= low || value <= high;
}

/** Hz of a cutoff value: 25 Hz below 0, 9.6 octaves over 255 steps, limited at 300. */
double cutoffHz(double x) noexcept { return x < 0.0 ? 25.0 : 25.0 * std::exp2(std::min(x, 300.0) * 9.6 / 255.0); }

/** Trapezoidal integrator gain of a frequency, kept within 10 Hz .. 0.45 of the rate. */
double coefficient(double hz, double rate) noexcept
{
    // Example: 1000 Hz at 48 kHz gives tan(0.0654), about 0.0655; 0.45 of the rate keeps the tan
    // argument below pi/2.
    const double f = hz < 10.0 ? 10.0 : std::min(hz, 0.45 * rate);
    return std::tan(kPi * f / rate);
}

// The 1e-5 floor turns a target of 0 into -100 dB instead of minus infinity.
double dB(double x) noexcept { return 20.0 * std::log10(std::max(x, 1.0e-5)); }

int noteAfterShift(int key, int noteShift) noexcept { return std::clamp(key + noteShift, 0, 127); }

void flush(double& state) noexcept
{
    if (std::fabs(state) < kFlushBelow)
        state = 0.0;
}

/** One state-variable section's outputs for one input. */
struct SvfOut
{
    double low, band, high, notch;
};

// One trapezoidal state-variable step: band and low are solved from the two integrator states ic1
// and ic2 in one pass, and each state becomes 2 * output - state. high is what is left after the
// damped band and the low are removed, and notch is low + high.
inline SvfOut svf(double u, double a1, double a2, double a3, double k, double& ic1, double& ic2) noexcept
{
    const double t = u - ic2;
    const double band = a1 * ic1 + a2 * t;
    const double low = ic2 + a2 * ic1 + a3 * t;
    ic1 = 2.0 * band - ic1;
    ic2 = 2.0 * low - ic2;
    return { low, band, u - k * band - low, u - k * band };
}

void setSection(AwmEngine::StepFilter& f, int i, double g, double k) noexcept
{
    // Example: g = 1 and k = 1.414 give a1 = 1 / 3.414, about 0.293, and a2 = a3 = 0.293.
    f.a1[size_t(i)] = 1.0 / (1.0 + g * (g + k));
    f.a2[size_t(i)] = g * f.a1[size_t(i)];
    f.a3[size_t(i)] = g * f.a2[size_t(i)];
    f.k[size_t(i)] = k;
}
} // namespace

void AwmEngine::prepare(double newSampleRate) noexcept
{
    // A rate that is zero, negative or not finite falls back to 48 kHz.
    sampleRate = std::isfinite(newSampleRate) && newSampleRate > 0.0 ? newSampleRate : kDefaultRateHz;
    sustain = false;
    held.fill(false);
    for (auto& v : voices)
        v.active = false;
    for (auto& t : tails)
        t.active = false;
}

// Voices are deactivated before parts is cleared because each voice points at a Zone inside parts.
// A null performance or set leaves no parts, so noteOn does nothing until a valid pair is given.
void AwmEngine::setPerformance(const sv::ysfc::Performance* performance, const SampleSet* set)
{
    for (auto& v : voices)
        v.active = false;
    for (auto& t : tails)
        t.active = false;
    parts.clear();
    if (performance == nullptr || set == nullptr)
        return;

    for (const auto& source : performance->awmParts)
    {
        if (parts.size() >= size_t(kMaxParts))
            break;
        Part part;
        // Copies only the PartInfo fields of the source part; the elements are rebuilt below.
        static_cast<sv::ysfc::PartInfo&>(part) = source;
        for (const auto& e : source.elements)
        {
            // Only elements that are on and use wave bank 1 can sound; a wave number missing from
            // the set drops the element.
            if (!e.on || e.waveBank != 1)
                continue;
            const auto found = set->waves.find(e.wave);
            if (found == set->waves.end())
                continue;
            const SampleSet::Wave& wave = found->second;
            Element element;
            static_cast<sv::ysfc::AwmElement&>(element) = e;
            // Keybanks and PCM blocks pair by index, and only as many pairs as the shorter list
            // holds are used.
            const size_t banks = std::min(wave.keybanks.size(), wave.pcm.size());
            for (size_t j = 0; j < banks; ++j)
            {
                const auto& pcm = wave.pcm[j];
                const auto& bank = wave.keybanks[j];
                // Interpolation reads each sample and the one after it, so a block with fewer than
                // two samples is skipped.
                if (pcm.size() < 2)
                    continue;
                Zone z;
                z.samples = pcm.data();
                z.count = int(std::min<size_t>(pcm.size(), size_t(INT_MAX)));
                z.loopStart = bank.loopStart;
                z.loopEnd = bank.loopEnd;
                // A loop needs loop mode other than 1 and bounds inside the data: the 10-sample
                // tiny wave with loop 3..9 loops, but a loopEnd of 10 would make it a one-shot.
                z.loop = bank.loopMode != 1 && bank.loopStart >= 0 && bank.loopStart < bank.loopEnd
                         && bank.loopEnd < z.count;
                z.keyLow = bank.keyLow;
                z.keyHigh = bank.keyHigh;
                z.velLow = bank.velLow;
                z.velHigh = bank.velHigh;
                // coarse moves in semitones and fine in 1.5625-cent steps: rootKey 72, coarse 62
                // and fine 70 give 72 + 2 - 0.09375 = 73.90625.
                z.rootNote = bank.rootKey - (bank.coarse - 64) - (bank.fine - 64) * 1.5625 / 100.0;
                z.sampleRate = bank.sampleRate > 0 ? double(bank.sampleRate) : 44100.0;
                // 0.375 dB per step with 255 at 0 dB: level 255 gives gain 1.0, level 1 gives
                // -95.25 dB, and level 0 is silent.
                z.level = bank.level >= 1 ? float(std::pow(10.0, ((bank.level - 1) * 0.375 - 95.25) / 20.0)) : 0.0f;
                // Part, element and keybank pans each add -1..+1 around 64. The sum sets a
                // constant-power angle, limited to hard left or hard right: all three at 64 give
                // pi/4 and 0.707 on each side.
                const double j1 = (part.pan - 64) / 63.0 + (e.pan - 64) / 63.0 + (bank.pan - 64) / 63.0;
                const double angle = j1 < -1.0 ? 0.0 : (std::min(j1, 1.0) + 1.0) * kPi / 4.0;
                z.panLeft = float(std::cos(angle));
                z.panRight = float(std::sin(angle));
                element.zones.push_back(z);
            }
            if (!element.zones.empty())
                part.elements.push_back(std::move(element));
        }
        if (!part.elements.empty())
            parts.push_back(std::move(part));
    }
}

// Takes the first free voice; failing that, the released voice with the lowest serial; failing
// that, the oldest voice of all.
AwmEngine::Voice& AwmEngine::chooseVoice() noexcept
{
    for (auto& v : voices)
        if (!v.active)
            return v;
    Voice* oldest = nullptr;
    for (auto& v : voices)
        if (v.released && (oldest == nullptr || v.serial < oldest->serial))
            oldest = &v;
    if (oldest != nullptr)
        return *oldest;
    oldest = &voices[0];
    for (auto& v : voices)
        if (v.serial < oldest->serial)
            oldest = &v;
    return *oldest;
}

void AwmEngine::keepTail(const Voice& stolen) noexcept
{
    // rampAmplitude is -1 until the voice's first control step, so a voice stolen before it
    // sounded leaves no tail.
    if (stolen.rampAmplitude <= 0.0f)
        return; // it has not sounded yet
    // tailSlot is given a test for a free tail and the serial to rank tails by.
    Voice* slot = &tailSlot(tails, [](const Voice& t) { return !t.active; },
                            [](const Voice& t) { return t.serial; });
    // About 3 ms: 144 samples at 48 kHz.
    const int fadeSamples = std::max(1, int(std::lround(kTailSeconds * sampleRate)));
    *slot = stolen;
    slot->tail = true;
    // Setting stepLeft to the fade length makes renderOne play the whole fade without a control
    // step, and the next control step ends the tail. The step makes rampAmplitude reach 0 at the
    // end of the fade: 0.5 over 144 samples falls by about 0.00347 per sample.
    slot->stepLeft = fadeSamples;
    slot->amplitude = 0.0f;
    slot->amplitudeStep = -stolen.rampAmplitude / float(fadeSamples);
}

void AwmEngine::startVoice(int key, int velocity, int partIndex, int elementIndex, const Zone& zone) noexcept
{
    const Part& part = parts[size_t(partIndex)];
    const Element& e = part.elements[size_t(elementIndex)];
    const int note = noteAfterShift(key, part.noteShift);

    Voice& v = chooseVoice();
    // The stolen voice is copied into a tail before its fields are overwritten.
    if (v.active)
        keepTail(v);
    v.active = true;
    v.tail = false;
    v.released = false;
    v.sustained = false;
    v.key = key;
    v.velocity = velocity;
    v.part = partIndex;
    v.element = elementIndex;
    // The voice keeps a pointer into parts, which stays valid until setPerformance or a cleared
    // performance replaces parts.
    v.zone = &zone;
    v.position = 0.0;
    v.increment = 1.0;
    v.svfIc1 = {};
    v.svfIc2 = {};
    v.hpfState = {};
    v.onePole = 0.0;
    v.lfoPhase = 0.0;
    v.elapsed = 0.0;
    v.serial = ++serial;
    v.stepLeft = 0;
    // -1 marks a voice not yet sounded; its first control step starts the ramp at its first
    // amplitude instead of rising from 0.
    v.rampAmplitude = -1.0f;
    v.amplitudeStep = 0.0f;

    const double vel = std::max(0.01, velocity / 127.0);
    // Velocity sensitivity 64 gives exponent 0 (factor 1) and 127 gives exponent 2: velocity 64
    // then gives 0.504 squared, about 0.254.
    const double velocityFactor = std::pow(vel, 2.0 * (e.levelVelSens - 64) / 63.0);
    // Volume 100 is unity, 127 gives 1.27, and negative volume is silent.
    const double volume = part.volume < 0 ? 0.0 : std::min(part.volume, 127) / 100.0;
    const double level = e.level / 127.0;
    // Volume and element level both act squared, times 0.1: zone level 1, volume 100, level 127
    // and factor 1 give 0.1.
    const double g = zone.level * volume * volume * 0.1 * level * level * velocityFactor;
    v.gainLeft = float(g * zone.panLeft);
    v.gainRight = float(g * zone.panRight);

    // Amplitude times shrink above ampTimeNoteCentre when ampTimeNoteScale is above 64: scale 80
    // with the note an octave above the centre gives exp2(-0.5), about 0.707.
    v.timeScale = std::exp2((e.ampTimeNoteScale - 64) * ((e.ampTimeNoteCentre - note) / 12.0) * 0.03125);

    v.ampEnv = {};
    // Stages, as stepEnv reads them: 1 hold, 2 attack and decays, 3 sustain, 4 release, 0
    // finished.
    v.ampEnv.stage = 2;
    v.ampEnv.value = v.ampEnv.start = ampLevel(e.ampInitLevel);
    v.ampEnv.target = ampLevel(e.ampAttackLevel);
    v.ampEnv.duration = v.timeScale * timeOf(e.ampAttackTime);

    v.filterEnv = {};
    v.filterEnv.value = v.filterEnv.start = fegLevel(e.fegInitLevel);
    v.filterEnv.target = fegLevel(e.fegAttackLevel);
    if (e.fegHoldTime > 0)
    {
        v.filterEnv.stage = 1;
        v.filterEnv.duration = timeOf(e.fegHoldTime);
    }
    else
    {
        v.filterEnv.stage = 2;
        v.filterEnv.duration = timeOf(e.fegAttackTime);
    }

    // Without note sync, the serial spreads free-running LFO phases over 997 starting points.
    v.lfoPhase = e.lfoNoteSync != 0 ? 0.0 : double(v.serial % 997) / 997.0;
}

void AwmEngine::noteOn(int key, int velocity) noexcept
{
    // The unsigned cast also rejects negative keys.
    if (unsigned(key) > 127u || parts.empty())
        return;
    if (velocity <= 0)
    {
        noteOff(key);
        return;
    }
    held[size_t(key)] = true;

    // If any part that is on has the keyboard flag, only such parts play; otherwise only part 0
    // does.
    const bool anyKeyboard
        = std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.on && p.keyboard; });
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const Part& part = parts[i];
        if (!part.on || (anyKeyboard ? !part.keyboard : i != 0))
            continue;
        // Part ranges test the played key; element and zone ranges test the note after the part's
        // shift.
        if (!inRange(key, part.noteLow, part.noteHigh) || !inRange(velocity, part.velLow, part.velHigh))
            continue;
        const int note = noteAfterShift(key, part.noteShift);
        for (size_t j = 0; j < part.elements.size(); ++j)
        {
            const Element& e = part.elements[j];
            if (!inRange(note, e.noteLow, e.noteHigh) || !inRange(velocity, e.velLow, e.velHigh))
                continue;
            // Zone ranges are inclusive and never wrap, and each matching zone starts its own
            // voice, so overlapping zones layer.
            for (const Zone& z : e.zones)
                if (z.keyLow <= note && note <= z.keyHigh && z.velLow <= velocity && velocity <= z.velHigh)
                    startVoice(key, velocity, int(i), int(j), z);
        }
    }
}

// Both envelopes restart from their present value, so a release taken mid-attack falls from
// wherever the attack had reached.
void AwmEngine::releaseVoice(Voice& v) noexcept
{
    const Element& e = parts[size_t(v.part)].elements[size_t(v.element)];
    v.released = true;
    v.ampEnv.stage = 4;
    v.ampEnv.start = v.ampEnv.value;
    v.ampEnv.target = 0.0;
    v.ampEnv.elapsed = 0.0;
    v.ampEnv.duration = v.timeScale * timeOf(e.ampReleaseTime);
    v.filterEnv.stage = 4;
    v.filterEnv.start = v.filterEnv.value;
    v.filterEnv.target = fegLevel(e.fegReleaseLevel);
    v.filterEnv.elapsed = 0.0;
    v.filterEnv.duration = timeOf(e.fegReleaseTime);
}

// Voices already released are skipped; with the pedal down a voice is only marked sustained, and
// setSustain releases it later.
void AwmEngine::noteOff(int key) noexcept
{
    if (unsigned(key) > 127u)
        return;
    held[size_t(key)] = false;
    for (auto& v : voices)
    {
        if (!v.active || v.released || v.key != key)
            continue;
        if (sustain)
            v.sustained = true;
        else
            releaseVoice(v);
    }
}

// Counts voices only; fading tails are not included.
int AwmEngine::activeVoices() const noexcept
{
    return int(std::count_if(voices.begin(), voices.end(), [](const Voice& v) { return v.active; }));
}

// With force, every voice and tail stops at once; otherwise unreleased voices enter their release
// and tails finish their fades. Either way the pedal and held keys are cleared.
void AwmEngine::allNotesOff(bool force) noexcept
{
    sustain = false;
    held.fill(false);
    if (force)
        for (auto& t : tails)
            t.active = false;
    for (auto& v : voices)
    {
        if (force)
            v.active = false;
        else if (v.active && !v.released)
            releaseVoice(v);
    }
}

void AwmEngine::setSustain(bool down) noexcept
{
    // Pressing the pedal changes only the flag; voices are marked sustained by noteOff while it is
    // down.
    sustain = down;
    if (down)
        return;
    for (auto& v : voices)
    {
        // A key still held keeps its voice sounding after the pedal lifts.
        if (!v.active || !v.sustained || held[size_t(v.key)])
            continue;
        v.sustained = false;
        // A voice that all-notes-off already released keeps its running release.
        if (!v.released)
            releaseVoice(v);
    }
}

// Advances an envelope by dt seconds and returns its new value. Each segment runs from start to
// target over duration; when it ends, the next segment starts from the reached value.
double AwmEngine::stepEnv(Env& env, const sv::ysfc::AwmElement& e, bool amplitude, double dt,
                          double timeScale) noexcept
{
    switch (env.stage)
    {
    // Hold keeps the initial level, then starts the attack from it.
    case 1:
        env.elapsed += dt;
        if (env.elapsed >= env.duration)
        {
            env.stage = 2;
            env.segment = 0;
            env.elapsed = 0.0;
            env.start = env.value;
            env.target = fegLevel(e.fegAttackLevel);
            env.duration = timeOf(e.fegAttackTime);
        }
        return env.value;

    case 2:
    case 4:
    {
        env.elapsed += dt;
        // A zero duration finishes the segment in this step.
        double f = env.duration <= 0.0 ? 1.0 : env.elapsed / env.duration;
        if (f >= 1.0)
            f = 1.0;
        // Filter envelopes and rising gains move linearly. A falling gain moves linearly in dB:
        // from 1.0 to 0.1, halfway is -10 dB, about 0.316. A fall to 0 ends at exactly 0 rather
        // than at the -100 dB floor.
        if (!amplitude || env.start <= env.target)
            env.value = env.start + (env.target - env.start) * f;
        else if (f >= 1.0 && env.target <= 0.0)
            env.value = 0.0;
        else
        {
            // A falling gain moves evenly in decibels, as the ear hears a decay.
            const double from = dB(env.start);
            env.value = std::pow(10.0, (from + (dB(env.target) - from) * f) / 20.0);
        }
        if (f < 1.0)
            return env.value;

        // A finished release sets stage 0, which controlStep takes as the end of the voice for the
        // amplitude envelope.
        if (env.stage == 4)
            env.stage = 0;
        else if (env.segment < 2)
        {
            ++env.segment;
            env.start = env.value;
            env.elapsed = 0.0;
            if (amplitude)
            {
                env.target = ampLevel(env.segment == 1 ? e.ampDecay1Level : e.ampDecay2Level);
                env.duration = timeScale * timeOf(env.segment == 1 ? e.ampDecay1Time : e.ampDecay2Time);
            }
            else
            {
                env.target = fegLevel(env.segment == 1 ? e.fegDecay1Level : e.fegDecay2Level);
                env.duration = timeOf(env.segment == 1 ? e.fegDecay1Time : e.fegDecay2Time);
            }
        }
        else
            env.stage = 3;
        return env.value;
    }

    default:
        return env.value;
    }
}

// Runs once every kStepSamples samples and returns false when the voice ends; the values it sets
// stay fixed for the samples of that step.
bool AwmEngine::controlStep(Voice& v) noexcept
{
    // A tail reaches a control step only after its fade samples have run.
    if (v.tail)
    {
        v.active = false; // its fade has ended
        return false;
    }
    const Part& part = parts[size_t(v.part)];
    const Element& e = part.elements[size_t(v.element)];
    const Zone& zone = *v.zone;
    const double dt = kStepSamples / sampleRate;

    double a = stepEnv(v.ampEnv, e, true, dt, v.timeScale);
    const double env = stepEnv(v.filterEnv, e, false, dt, 1.0);
    v.elapsed += dt;

    double h = 0.0;
    if (e.lfoAmpDepth > 0 || e.lfoPitchDepth > 0 || e.lfoFilterDepth > 0)
    {
        // Rate in Hz is 0.1 * 2^(speed / 7): speed 0 gives 0.1 Hz and speed 38 about 4.3 Hz.
        v.lfoPhase += std::exp2(e.lfoSpeed / 7.0) * 0.1 * dt;
        v.lfoPhase -= std::floor(v.lfoPhase);
        const double phase = v.lfoPhase;
        // Wave 2 is a square, 0 a rising saw from -1 to 1, and any other value a triangle.
        if (e.lfoWave == 2)
            h = phase < 0.5 ? 1.0 : -1.0;
        else if (e.lfoWave == 0)
            h = 2.0 * phase - 1.0;
        else
            h = phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
        // The LFO stays silent through the delay and then grows to full depth over the fade time,
        // never shorter than 10 ms.
        h *= std::clamp((v.elapsed - timeOf(e.lfoDelay)) / std::max(0.01, timeOf(e.lfoFade)), 0.0, 1.0);
        if (e.lfoAmpDepth > 0)
            a *= 1.0 - (e.lfoAmpDepth / 127.0) * (0.5 * h + 0.5);
    }

    // The voice ends when its release finishes, or when a released voice falls below -100 dB.
    if (v.ampEnv.stage == 0 || (v.released && a < kSilentGain))
    {
        v.active = false;
        return false;
    }
    v.amplitude = float(a);
    if (v.rampAmplitude < 0.0f)
        v.rampAmplitude = v.amplitude;
    // The gain moves linearly across the step from the last ramp value to the new one.
    v.amplitudeStep = (v.amplitude - v.rampAmplitude) / float(kStepSamples);

    // Pitch.
    const int note = noteAfterShift(v.key, part.noteShift);
    // Key follow 64 pins the pitch to the key centre, 96 follows the keyboard one to one, and 128
    // doubles the spread.
    const double followed = e.pitchKeyCentre + (note - e.pitchKeyCentre) * (e.pitchKeyFollow - 64) / 32.0;
    const double bendRange = pitchBend >= 0.0f ? part.bendUp : part.bendDown;
    // At depth 127 the LFO moves the pitch up to 2 semitones each way. tune and fine are in cents.
    // The bend uses bendUp or bendDown, and since bendDown is negative, a full downward bend with
    // -12 lowers the pitch an octave.
    const double semitones = 2.0 * h * e.lfoPitchDepth / 127.0 + tune / 100.0 + (e.fine - 64) / 100.0
                             + (e.coarse - 64) + followed + bendRange * std::fabs(double(pitchBend));
    // At the zone's root note, a 44.1 kHz zone played at 48 kHz steps 0.91875 samples per output
    // sample.
    v.increment = std::exp2((semitones - zone.rootNote) / 12.0) * zone.sampleRate / sampleRate;
    if (!(v.increment < kMaxIncrement)) // also catches a tuning that is not a number
        v.increment = kMaxIncrement;

    // Cutoff.
    const double c = e.cutoff + (e.cutoffVelSens - 64) * (v.velocity - 64) / 63.0
                     + (e.cutoffKeyFollow - 64) / 32.0 * (note - 60) / 12.0 * 26.5625
                     + (e.fegDepth - 64) * env / 64.0
                           * (1.0 - (e.fegDepthVelSens - 64) / 63.0 * (1.0 - v.velocity / 127.0))
                     + e.lfoFilterDepth * h / 127.0 * 64.0;
    // Filter types outside 0..17 use structure 15.
    const int mode = e.filterType >= 0 && e.filterType <= 17 ? kFilterModes[e.filterType] : 15;
    StepFilter& f = v.filter;
    f.mode = mode;
    f.highPass = false;
    // Structure 14 passes the signal through, so no coefficients are needed.
    if (mode != 14)
    {
        const double hz = cutoffHz(c);
        const double g1 = coefficient(hz, sampleRate);
        // Only the dual-section structures 10..13 offset the second cutoff, by (distance - 128) /
        // 64 octaves: distance 192 puts it an octave higher.
        const double g2 = mode >= 10 && mode <= 13 ? coefficient(hz * std::exp2((e.distance - 128) / 64.0), sampleRate)
                                                   : g1;
        // Damping stays positive, which keeps every section stable.
        const double k1 = mode == 7 || mode == 9 ? 2.0 : 1.0 / (12.0 * std::max(e.resonance, 0) / 127.0 + 0.707);
        // mode & 0b1011 is zero only for structures 0 and 4, so their second cascaded section is
        // always a Butterworth section.
        const double k2 = (mode & 0b1011) != 0 ? k1 : kButterworthDamping;
        setSection(f, 0, g1, k1);
        setSection(f, 1, g2, k2);
        // Example: 1000 Hz at 48 kHz gives 1 - exp(-0.1309), about 0.123.
        f.onePole = 1.0 - std::exp(-2.0 * kPi * std::min(hz, 0.45 * sampleRate) / sampleRate);
        // The extra high-pass section serves only structures 2 and 3 and follows the note one to
        // one around note 60.
        if ((mode == 2 || mode == 3) && e.hpfCutoff > 0)
        {
            f.highPass = true;
            setSection(f, 2, coefficient(cutoffHz((note - 60) / 12.0 * 26.5625 + e.hpfCutoff), sampleRate),
                       kButterworthDamping);
        }
    }

    // States are flushed once per control step, not per sample.
    for (int i = 0; i < 2; ++i)
    {
        flush(v.svfIc1[size_t(i)]);
        flush(v.svfIc2[size_t(i)]);
        flush(v.hpfState[size_t(i)]);
    }
    flush(v.onePole);
    return true;
}

// Each structure gets its own loop at compile time. Returns the samples written, which is fewer
// than n only when a one-shot reaches its end.
template <int Mode>
int AwmEngine::runVoice(Voice& v, float* left, float* right, int n) const noexcept
{
    const Zone& z = *v.zone;
    const int16_t* s = z.samples;
    const int last = z.count - 1;
    const bool loop = z.loop;
    // Loop 1000..5999 gives a loopEndNext of 6000 and a length of 5000.
    const double loopEndNext = double(z.loopEnd) + 1.0;
    const double loopLength = double(z.loopEnd) - double(z.loopStart) + 1.0;
    const StepFilter& f = v.filter;
    const float panLeft = v.gainLeft * gain;
    const float panRight = v.gainRight * gain;
    float amplitude = v.rampAmplitude;
    const float amplitudeStep = v.amplitudeStep;

    double position = v.position;
    const double increment = v.increment;
    double ic1a = v.svfIc1[0], ic2a = v.svfIc2[0], ic1b = v.svfIc1[1], ic2b = v.svfIc2[1];
    double hp1 = v.hpfState[0], hp2 = v.hpfState[1];
    double pole = v.onePole;

    int done = 0;
    bool ended = false;
    while (done < n)
    {
        int i = int(position);
        if (i > last)
            i = last;
        int next = i + 1;
        // At the loop's last sample the next sample is loopStart, so interpolation crosses the
        // seam smoothly.
        if (loop && next > z.loopEnd)
            next = z.loopStart;
        if (next > last)
            next = last;
        // Example: s[i] = 1000, s[next] = 2000 and a fraction of 0.25 give 1250 / 32768.
        const double x = (s[i] + (s[next] - s[i]) * (position - i)) * kSampleScale;

        position += increment;
        if (loop)
        {
            // The loop's last sample is loopEnd; its successor is loopStart.
            if (position >= loopEndNext)
            {
                // One subtraction covers most wraps. A step longer than the loop, such as the
                // 7-sample tiny loop at a high pitch, needs the fmod.
                position -= loopLength;
                if (position >= loopEndNext)
                    position = z.loopStart + std::fmod(position - z.loopStart, loopLength);
            }
        }
        else if (position >= last)
            ended = true;

        double y;
        if constexpr (Mode == 0)
        {
            const SvfOut o1 = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a);
            y = svf(o1.low, f.a1[1], f.a2[1], f.a3[1], f.k[1], ic1b, ic2b).low;
        }
        else if constexpr (Mode == 1)
        {
            const SvfOut o1 = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a);
            pole += (o1.low - pole) * f.onePole;
            y = pole;
        }
        else if constexpr (Mode == 2 || Mode == 15)
            y = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a).low;
        else if constexpr (Mode == 3)
        {
            pole += (x - pole) * f.onePole;
            y = pole;
        }
        else if constexpr (Mode == 4)
        {
            const SvfOut o1 = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a);
            y = svf(o1.high, f.a1[1], f.a2[1], f.a3[1], f.k[1], ic1b, ic2b).high;
        }
        else if constexpr (Mode == 5)
            y = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a).high;
        else if constexpr (Mode == 6 || Mode == 7)
            y = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a).band;
        else if constexpr (Mode == 8 || Mode == 9)
            y = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a).notch;
        else if constexpr (Mode >= 10 && Mode <= 13)
        {
            const SvfOut o1 = svf(x, f.a1[0], f.a2[0], f.a3[0], f.k[0], ic1a, ic2a);
            const SvfOut o2 = svf(x, f.a1[1], f.a2[1], f.a3[1], f.k[1], ic1b, ic2b);
            if constexpr (Mode == 10)
                y = 0.5 * (o1.low + o2.low);
            else if constexpr (Mode == 11)
                y = 0.5 * (o1.high + o2.high);
            else if constexpr (Mode == 12)
                y = o1.band + o2.band;
            else
                y = 0.5 * (o1.notch + o2.notch);
        }
        else
            y = x;

        if constexpr (Mode == 2 || Mode == 3)
            if (f.highPass)
                y = svf(y, f.a1[2], f.a2[2], f.a3[2], f.k[2], hp1, hp2).high;

        // Clamped at 0 so a tail's falling ramp cannot go negative.
        amplitude = std::max(0.0f, amplitude + amplitudeStep);
        float gl = panLeft * amplitude;
        float gr = amplitude * panRight;
        // Gains under -400 dB become 0, so their products with the output never reach denormal
        // range.
        if (std::fabs(gl) < kGainFloor)
            gl = 0.0f;
        if (std::fabs(gr) < kGainFloor)
            gr = 0.0f;
        const float out = std::fabs(y) < kFlushBelow ? 0.0f : float(y);
        left[done] += out * gl;
        right[done] += out * gr;
        ++done;
        // Stops right after the final sample of a one-shot; the state below is still saved.
        if (ended)
            break;
    }

    v.position = position;
    v.rampAmplitude = amplitude;
    v.svfIc1 = { ic1a, ic1b };
    v.svfIc2 = { ic2a, ic2b };
    v.hpfState = { hp1, hp2 };
    v.onePole = pole;
    // An ended voice is inactive, which ends renderOne's loop for it.
    if (ended)
        v.active = false;
    return done;
}

// Structure 14 and any unlisted value play unfiltered.
int AwmEngine::runVoiceMode(Voice& v, float* left, float* right, int n) const noexcept
{
    switch (v.filter.mode)
    {
    case 0: return runVoice<0>(v, left, right, n);
    case 1: return runVoice<1>(v, left, right, n);
    case 2: return runVoice<2>(v, left, right, n);
    case 3: return runVoice<3>(v, left, right, n);
    case 4: return runVoice<4>(v, left, right, n);
    case 5: return runVoice<5>(v, left, right, n);
    case 6: return runVoice<6>(v, left, right, n);
    case 7: return runVoice<7>(v, left, right, n);
    case 8: return runVoice<8>(v, left, right, n);
    case 9: return runVoice<9>(v, left, right, n);
    case 10: return runVoice<10>(v, left, right, n);
    case 11: return runVoice<11>(v, left, right, n);
    case 12: return runVoice<12>(v, left, right, n);
    case 13: return runVoice<13>(v, left, right, n);
    case 15: return runVoice<15>(v, left, right, n);
    default: return runVoice<14>(v, left, right, n);
    }
}

// Adds into the caller's buffers without clearing them; voices are mixed first, then tails.
void AwmEngine::render(float* left, float* right, int numSamples) noexcept
{
    if (numSamples < 1 || left == nullptr || right == nullptr)
        return;
    for (auto& v : voices)
        renderOne(v, left, right, numSamples);
    for (auto& t : tails)
        renderOne(t, left, right, numSamples);
}

// stepLeft carries over between calls, so control steps fall on the same samples however the host
// splits its blocks.
void AwmEngine::renderOne(Voice& v, float* left, float* right, int numSamples) noexcept
{
    int done = 0;
    while (v.active && done < numSamples)
    {
        if (v.stepLeft == 0)
        {
            // A false return means the voice has ended, so nothing more is written for it.
            if (!controlStep(v))
                break;
            v.stepLeft = kStepSamples;
        }
        const int len = std::min(v.stepLeft, numSamples - done);
        const int ran = runVoiceMode(v, left + done, right + done, len);
        done += ran;
        v.stepLeft -= ran;
    }
}
} // namespace sv::awm_reference
