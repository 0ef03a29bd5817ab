// The operators' vectors stay inside inlined helpers: GCC's note on how vector arguments pass
// between separately built objects does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engines/FmxEngine.h"
#include "engines/TailSlot.h"
#include "simd/Dispatch.h"
#include "engines/dsp/Parts.h"
#include "simd/Lanes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#if defined(__SSE2__)
  #include <immintrin.h>
#endif

namespace sv::fmx
{
namespace
{
constexpr double kTwo32 = 4294967296.0;
/** How long a voice taken over by a new note takes to fade out. */
constexpr double kTailSeconds = 0.003;

/** LFO pitch depth in semitones per pitch modulation sensitivity 0..7. */
constexpr double kPmsSemis[8] = { 0.0, 0.47, 0.94, 1.55, 2.6, 4.3, 7.2, 12.0 };
/** LFO amplitude depth factor per amplitude modulation sensitivity 0..7. */
constexpr double kAms[8] = { 0.0, 0.26, 0.43, 1.0, 1.0, 1.0, 1.0, 1.0 };

constexpr int kOutLevelLow[20] = { 0, 5, 9, 13, 17, 20, 23, 25, 27, 29, 31, 33, 35, 37, 39, 41, 42, 43, 45, 46 };

/** Level-scaling depth of the exponential curves per group of three notes from the break point. */
constexpr int kScaleCurve[33] = { 0,  1,  2,  3,  4,  5,  6,  7,   8,   9,   11,  14,  16,  19,  23,  27, 33,
                                  39, 47, 56, 66, 80, 94, 110, 126, 142, 158, 174, 190, 206, 222, 238, 250 };

/** Velocity response per velocity / 2. */
constexpr int kScaleVelocity[64] = { 0,   70,  86,  97,  106, 114, 121, 126, 132, 138, 142, 148, 152,
                                     156, 160, 163, 166, 170, 173, 174, 178, 181, 184, 186, 189, 190,
                                     194, 196, 198, 200, 202, 205, 206, 209, 211, 214, 216, 218, 220,
                                     222, 224, 225, 227, 229, 230, 232, 233, 235, 237, 238, 240, 241,
                                     242, 243, 244, 246, 246, 248, 249, 250, 251, 252, 253, 254 };

/** Hold time in seconds at hold values 0, 10, 20, ..., 100 (interpolated between). */
constexpr double kHoldSeconds[11] = { 0.0, 0.019, 0.0255, 0.045, 0.15, 0.4, 1.363, 3.647, 9.7, 26.0, 63.0 };

/** Pitch-envelope level 0..99 to shift in 3/8 semitone steps; 50 is no shift. */
constexpr std::array<int, 100> kPegSteps = [] {
    std::array<int, 100> t {};
    constexpr int low[20] = { -128, -116, -104, -95, -85, -76, -68, -61, -56, -52,
                              -49,  -46,  -43,  -41, -39, -37, -35, -33, -32, -31 };
    constexpr int high[14] = { 38, 40, 43, 46, 49, 53, 58, 65, 73, 82, 92, 103, 115, 127 };
    for (int x = 0; x < 100; ++x)
        t[size_t(x)] = x < 20 ? low[x] : x <= 85 ? x - 50 : high[x - 86];
    return t;
}();

/* Envelope levels count 65536 per output-level unit, and 2^24 of them double the amplitude:
   amplitude = 2^(level / 2^24 - 14). */
constexpr int64_t kLevelUnit = 65536;
constexpr int64_t kFloorLevel = 16 * kLevelUnit;       ///< lowest target any segment has
constexpr int64_t kAttackStart = 1716 * kLevelUnit;    ///< a rising segment starts no lower
constexpr int64_t kAttackKnee = 17LL << 24;            ///< below it a rising segment speeds up
constexpr int64_t kModulatorFloor = 16 * kLevelUnit + 1; ///< modulators below it are silent
constexpr float kSilentAmp = 2e-5f;

int scaleOutLevel(int x)
{
    if (x < 20)
        return kOutLevelLow[std::max(x, 0)];
    return std::min(x, 99) + 28;
}

/** Output level 0..99 as the level scale uses it. */
int mapOutputLevel(int t) { return t < 3 ? 0 : t < 99 ? t - 2 : 99; }

double pegSemitones(int x) { return kPegSteps[size_t(std::clamp(x, 0, 99))] * 0.375; }

int64_t envTarget(int segmentLevel, int outLevel)
{
    const int64_t scaled = (int64_t(scaleOutLevel(segmentLevel)) << 5) & ~int64_t(63);
    return std::max<int64_t>(16, scaled + outLevel - 4256) * kLevelUnit;
}

int64_t envIncrement(double coef, double rateRatio)
{
    return std::max<int64_t>(1, int64_t(std::floor(std::min(1e15, coef) * rateRatio)));
}

const std::array<uint8_t, 11>& algorithmRow(int algorithm) { return kAlgorithms[size_t(std::clamp(algorithm, 0, 87))]; }
} // namespace

FmxEngine::FmxEngine() { buildTables(); }

void FmxEngine::buildTables() { buildSineTable(); }

void FmxEngine::prepareTables(const sv::ysfc::Performance& performance)
{
    buildTables();
    for (const auto& part : performance.fmParts)
        for (const auto& op : part.ops)
            formTable(op.form, op.skirt, op.resonance);
}

void FmxEngine::prepare(double newSampleRate)
{
    buildTables();
    sampleRate = newSampleRate > 0.0 && std::isfinite(newSampleRate) ? newSampleRate : 48000.0;
    rateRatio = 44100.0 / sampleRate;
    sustain = false;
    held.fill(false);
    for (auto& v : voices)
        v.active = false;
    for (auto& t : tails)
        t.active = false;
    prepareLfos();
}

void FmxEngine::setPerformance(const sv::ysfc::Performance* performance)
{
    for (auto& v : voices)
        v.active = false;
    for (auto& t : tails)
        t.active = false;
    partCount = 0;
    if (performance == nullptr)
        return;
    const size_t count = std::min<size_t>(performance->fmParts.size(), kMaxParts);
    for (size_t i = 0; i < count; ++i)
    {
        Part& part = parts[i];
        static_cast<sv::ysfc::FmPart&>(part) = performance->fmParts[i];
        for (size_t n = 0; n < 8; ++n)
            part.forms[n] = formTable(part.ops[n].form, part.ops[n].skirt, part.ops[n].resonance);
    }
    partCount = int(count);
    prepareLfos();
}

void FmxEngine::prepareLfos() noexcept
{
    for (int i = 0; i < partCount; ++i)
    {
        const Part& p = parts[size_t(i)];
        LfoTiming& l = lfoTimings[size_t(i)];
        const int speed = std::clamp(p.lfoSpeed, 0, 99);
        const double lfoHz = speed > 60 ? 9.06 * std::pow(1.0432, speed - 60) : 0.15 * speed + 0.0626;
        l.inc = uint32_t(std::min(0.49, lfoHz * kControlBlock / sampleRate) * kTwo32);
        // Delay, then a fade-in over half the delay.
        l.delay = p.lfoDelay < 1 ? 0.0 : std::pow(double(p.lfoDelay), 2.5) * 5e-5;
        l.fadeSeconds = 0.5 * l.delay + 0.01;
    }
}

void FmxEngine::noteOn(int key, int velocity) noexcept
{
    if (unsigned(key) > 127 || partCount == 0)
        return;
    if (velocity < 1)
    {
        noteOff(key);
        return;
    }
    held[size_t(key)] = true;

    sv::dsp::forEachSoundingPart(parts.data(), partCount, key, velocity, [&](int i, const Part& p) {
        // The voice already playing this note for this part; else a free one; else the
        // oldest released one; else the oldest.
        Voice* chosen = nullptr;
        for (auto& v : voices)
            if (v.active && v.key == key && v.part == i)
            {
                chosen = &v;
                break;
            }
        if (chosen == nullptr)
            for (auto& v : voices)
                if (!v.active)
                {
                    chosen = &v;
                    break;
                }
        if (chosen == nullptr)
            for (auto& v : voices)
                if (v.released && (chosen == nullptr || v.serial < chosen->serial))
                    chosen = &v;
        if (chosen == nullptr)
            for (auto& v : voices)
                if (chosen == nullptr || v.serial < chosen->serial)
                    chosen = &v;

        Voice& v = *chosen;
        if (v.active && !(v.key == key && v.part == i))
        {
            // Another note's voice: its sound fades out among the tails. (The same note struck
            // again goes on in its own voice.)
            Voice* tail = &tailSlot(tails, [](const Voice& t) { return !t.active; },
                                    [](const Voice& t) { return t.serial; });
            *tail = v;
            tail->tailGain = 1.0f;
            tail->tailStep = float(1.0 / std::max(1.0, kTailSeconds * sampleRate));
        }
        v.active = true;
        v.released = false;
        v.sustained = false;
        v.key = key;
        v.velocity = velocity;
        v.part = i;
        v.noteShift = p.noteShift;
        v.serial = ++serial;
        const auto pan = sv::dsp::panGains(sv::dsp::panOffset(p.pan));
        v.panLeft = pan.left;
        v.panRight = pan.right;
        const double volume = std::min(p.volume, 127) / 100.0;
        v.volumeGain = p.volume < 0 ? 0.0f : float(volume * volume);
        v.lfoPhase = p.lfoNoteSync != 0 ? 0 : lfoFreeRun;
        v.elapsed = 0.0;
        v.sampleHold = 0.0;
        for (int n = 0; n < 8; ++n)
            startOperator(v, p, n);
        controlUpdate(v);
    });
}

void FmxEngine::startOperator(Voice& v, const Part& p, int n) noexcept
{
    const sv::ysfc::FmOperator& o = p.ops[size_t(n)];
    Operator& s = v.ops[size_t(n)];
    const bool carrier = (algorithmRow(p.algorithm)[8] >> n) & 1;
    const int note = v.key + p.noteShift;
    const int kc = std::clamp(note, 0, 127);

    // Output level; brightness moves the modulators only.
    const int t = carrier ? o.outputLevel : std::clamp(o.outputLevel + int(std::lround(24.0 * bright)), 0, 99);
    int level = scaleOutLevel(mapOutputLevel(t));

    // Level scaling by distance from the break point, in groups of three notes.
    const int diff = kc - std::clamp(o.breakPoint, 0, 255);
    const bool left = diff < 17;
    const int64_t group = left ? (18 - diff) / 3 : (diff - 16) / 3;
    const int64_t depth = std::clamp(left ? o.leftDepth : o.rightDepth, 0, 255);
    const int curve = (left ? o.leftCurve : o.rightCurve) & 3;
    const int64_t scale = (curve == 0 || curve == 3) ? (group * depth * 329) >> 12
                                                     : (kScaleCurve[std::min<int64_t>(group, 32)] * depth * 329) >> 15;
    level = int(curve <= 1 ? level - scale : level + scale);
    if (level < 1)
        level = 0;

    // Velocity: sensitivity 7 is none, below lowers and above raises loud notes.
    const int sens = std::clamp(o.velocitySens, 0, 14) - 7;
    const int vd = kScaleVelocity[std::min(v.velocity, 127) >> 1];
    const int b = (std::abs(sens) * (2 * vd - 478) + 14) & ~15;
    s.outLevel = std::min(level, 127) * 32 + (sens < 0 ? -b : b);
    if (s.outLevel < 16)
        s.outLevel = 0;

    // Time scaling: higher notes run their segments faster.
    const int r = std::clamp(o.timeScaling, 0, 7);
    const int x = note < 21 ? 0 : std::min(31, kc * 86 / 256 - 7);
    const double w = std::exp2(((x * r) / 8 - (14 * r) / 8) / 4.0);

    // Segment increments: a time value of 43 crosses the operator's whole range in about 1 s.
    const int times[4] = { std::clamp(o.time1 + int(std::lround(30.0 * attack)), 0, 99), o.time2, o.time3,
                           std::clamp(o.time4 + int(std::lround(30.0 * release)), 0, 99) };
    const double range = std::max(32.0 * scaleOutLevel(mapOutputLevel(o.outputLevel)) - 240.0, 64.0);
    for (size_t i = 0; i < 4; ++i)
    {
        const double seconds = std::exp2((times[i] - 43.1) / 6.08);
        s.coef[i] = range * double(kLevelUnit) / (seconds * 44100.0 / kControlBlock) * w;
    }

    double holdSeconds = 0.0;
    if (o.holdTime > 0)
    {
        const double d = std::min(o.holdTime, 100) / 10.0;
        const int k = std::min(int(d), 9);
        holdSeconds = kHoldSeconds[k] + (kHoldSeconds[k + 1] - kHoldSeconds[k]) * (d - k);
    }
    s.holdBlocks = int(holdSeconds * sampleRate / kControlBlock);

    // Pitch: what stays fixed for the note.
    s.pegMoves = o.pegInitLevel != 50 || o.pegAttackLevel != 50;
    s.pegAttackSeconds = o.pegAttackTime < 1 ? 0.0 : 0.002 * std::exp2(o.pegAttackTime / 8.0);
    s.pegDecaySeconds = o.pegDecayTime < 1 ? 0.0 : 0.002 * std::exp2(o.pegDecayTime / 8.0);
    s.pegInitSemitones = pegSemitones(o.pegInitLevel);
    s.pegTopSemitones = pegSemitones(o.pegAttackLevel);
    if (o.fixed)
    {
        s.pitchHz = std::exp2(o.fine / 128.0 + o.coarse) * 0.006719;
        s.pitchOctaves = (v.key - 60) * (o.fixedNoteScale / 99.0) / 12.0;
        s.ratio = 1.0;
    }
    else
    {
        int coarse = o.coarse;
        int fine = o.fine;
        if (fine >= 100)
        {
            coarse = std::min(coarse + 1, 31);
            fine = 0;
        }
        const double detuneScale = std::clamp(1.2 * std::exp2((48 - v.key) / 24.0), 0.3, 2.5);
        const int detune = std::clamp(o.detune, 0, 30);
        s.pitchHz = 440.0;
        s.pitchOctaves = (detune - 15) * detuneScale / 1200.0;
        s.ratio = (coarse == 0 ? 0.5 : double(coarse)) * (1.0 + fine / 100.0);
    }
    s.ampLevel = -1;
    s.incrementOctaves = std::numeric_limits<double>::quiet_NaN();

    s.levels = { o.level1, o.level2, o.level3, o.level4 };
    s.rateRatio = rateRatio;
    s.pegTime = 0.0;
    s.amp = s.ampStep = 0.0f;
    s.out = s.prevOut = 0.0f;
    s.level = 0;
    s.stage = 0;
    s.keyDown = true;
    if (o.keyOnReset)
        s.phase = 0;
    s.target = envTarget(o.level1, s.outLevel);
    s.rising = true;
    s.envInc = envIncrement(s.coef[0], s.rateRatio);
}

void FmxEngine::noteOff(int key) noexcept
{
    if (unsigned(key) > 127)
        return;
    held[size_t(key)] = false;
    for (auto& v : voices)
    {
        if (!v.active || v.key != key || v.released)
            continue;
        if (sustain)
            v.sustained = true;
        else
            releaseVoice(v);
    }
}

void FmxEngine::releaseVoice(Voice& v) noexcept
{
    v.released = true;
    v.sustained = false;
    for (auto& s : v.ops)
    {
        if (!s.keyDown)
            continue;
        s.keyDown = false;
        s.holdBlocks = 0;
        s.stage = 3;
        s.target = envTarget(s.levels[3], s.outLevel);
        s.rising = s.level < s.target;
        s.envInc = envIncrement(s.coef[3], s.rateRatio);
    }
}

void FmxEngine::allNotesOff(bool force) noexcept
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
        else if (v.active)
            releaseVoice(v);
    }
}

void FmxEngine::setSustain(bool down) noexcept
{
    sustain = down;
    if (down)
        return;
    for (auto& v : voices)
        if (v.active && v.sustained && !held[size_t(v.key)])
            releaseVoice(v);
}

int FmxEngine::activeVoices() const noexcept
{
    return int(std::count_if(voices.begin(), voices.end(), [](const Voice& v) { return v.active; }));
}

bool FmxEngine::isSounding() const noexcept
{
    const auto active = [](const Voice& v) { return v.active; };
    return std::any_of(voices.begin(), voices.end(), active) || std::any_of(tails.begin(), tails.end(), active);
}

namespace
{
/** One control step of an operator's envelope: wait out the hold, then step the segment;
    stage 3 holds while the key is down. */
void stepEnvelope(FmxEngine::Operator& s) noexcept
{
    if (s.holdBlocks > 0 && s.stage == 0)
    {
        --s.holdBlocks;
        return;
    }
    if (!(s.stage < 3 || (s.stage == 3 && !s.keyDown)))
        return;
    bool reached;
    if (s.rising)
    {
        s.level = std::max(s.level, kAttackStart);
        const int64_t k = (kAttackKnee - s.level) >> 24;
        s.level += (k < 2 ? 1 : k) * s.envInc;
        reached = s.level >= s.target;
    }
    else
    {
        s.level -= s.envInc;
        reached = s.level <= s.target;
    }
    if (!reached)
        return;
    s.level = s.target;
    if (s.stage <= 2)
    {
        const int64_t previous = s.target;
        ++s.stage;
        s.target = envTarget(s.levels[size_t(s.stage)], s.outLevel);
        s.rising = previous < s.target;
        s.envInc = envIncrement(s.coef[size_t(s.stage)], s.rateRatio);
    }
    else
    {
        s.stage = 4;
    }
}
} // namespace

double FmxEngine::stepLfo(Voice& v, const Part& p, bool valueUsed) noexcept
{
    // The value at the current phase, then advance.
    const double f = v.lfoPhase / kTwo32;
    double lfo = 0.0;
    if (valueUsed)
    {
        switch (p.lfoWave)
        {
            case 0: lfo = f < 0.5 ? 4.0 * f - 1.0 : 3.0 - 4.0 * f; break;
            case 1: lfo = 1.0 - 2.0 * f; break;
            case 2: lfo = 2.0 * f - 1.0; break;
            case 3: lfo = f < 0.5 ? 1.0 : -1.0; break;
            case 5: lfo = v.sampleHold; break;
            default: lfo = std::sin(2.0 * std::numbers::pi * f); break;
        }
    }
    const uint32_t lfoInc = lfoTimings[size_t(v.part)].inc;
    if (p.lfoWave == 5 && uint32_t(v.lfoPhase + lfoInc) < v.lfoPhase)
    {
        random = random * 1664525u + 1013904223u;
        v.sampleHold = (random >> 8) * 0x1p-23 - 1.0;
    }
    v.lfoPhase += lfoInc;
    return lfo;
}

void FmxEngine::controlUpdate(Voice& v) noexcept
{
    const Part& p = parts[size_t(v.part)];
    const LfoTiming& timing = lfoTimings[size_t(v.part)];
    const double blockSeconds = kControlBlock / sampleRate;

    v.elapsed += blockSeconds;
    const double fade = std::clamp((v.elapsed - timing.delay) / timing.fadeSeconds, 0.0, 1.0);
    const double pitchDepth = std::min(1.0, 0.5 * modWheel + p.lfoPitchDepth / 99.0) * fade;
    const double ampLfo = p.lfoAmpDepth / 99.0 * fade;
    // With both depths at zero the value moves nothing: a pitch depth of zero makes a zero
    // (of either sign) that the pitch sum takes as nothing, and the amplitude never reads it. Its
    // sine is then left out; the phase and the sample-and-hold still step.
    const double lfo = stepLfo(v, p, pitchDepth != 0.0 || ampLfo > 0.0);
    const double pitchLfo = pitchDepth * lfo;

    const double bendRange = pitchBend >= 0.0f ? p.bendUp : p.bendDown;
    const double notePitch = tune / 100.0 + v.key + v.noteShift + bendRange * std::fabs(pitchBend);
    const uint8_t carriers = algorithmRow(p.algorithm)[8];

    // The amplitude LFO's gain per sensitivity, worked out for the first operator that needs it.
    double amsGain[8];
    unsigned amsKnown = 0;

    for (int n = 0; n < 8; ++n)
    {
        const sv::ysfc::FmOperator& o = p.ops[size_t(n)];
        Operator& s = v.ops[size_t(n)];

        double peg = 0.0;
        if (s.pegMoves)
        {
            const double ta = s.pegAttackSeconds;
            const double td = s.pegDecaySeconds;
            const double init = s.pegInitSemitones;
            const double top = s.pegTopSemitones;
            const double t = s.pegTime;
            if (t < ta)
                peg = init + (top - init) * t / ta;
            else if (t < ta + td)
                peg = top * (1.0 - (t - ta) / td);
        }
        s.pegTime += blockSeconds;

        const double lfoSemis = kPmsSemis[std::clamp(o.pitchModSens, 0, 7)] * pitchLfo;
        // The pitch mostly stays put from block to block: the exponential is made again only
        // when its argument moves.
        const double octaves = o.fixed ? s.pitchOctaves + (peg + lfoSemis) / 12.0
                                       : s.pitchOctaves + (peg + lfoSemis + notePitch - 69.0) / 12.0;
        if (!(octaves == s.incrementOctaves))
        {
            double hz = o.fixed ? s.pitchHz * std::exp2(octaves) : s.pitchHz * std::exp2(octaves) * s.ratio;
            if (!(hz > 0.0)) // also catches NaN from settings written out of range
                hz = 0.0;
            s.phaseInc = uint32_t(std::min(hz, 0.45 * sampleRate) / sampleRate * kTwo32);
            s.incrementOctaves = octaves;
        }

        stepEnvelope(s);

        if (s.level != s.ampLevel)
        {
            s.ampLevel = s.level;
            s.envelopeAmp = std::exp2(double(s.level) / double(1 << 24) - 14.0);
        }
        double amp = s.envelopeAmp;
        if (ampLfo > 0.0 && o.ampModSens > 0)
        {
            const int sens = std::min(o.ampModSens, 7);
            if (((amsKnown >> sens) & 1) == 0)
            {
                amsKnown |= 1u << sens;
                amsGain[sens] = std::pow(10.0, kAms[sens] * ampLfo * (0.5 * lfo + 0.5) * -30.0 / 20.0);
            }
            amp *= amsGain[sens];
        }
        const bool carrier = (carriers >> n) & 1;
        const double targetAmp = (carrier || s.level >= kModulatorFloor) ? amp : 0.0;
        s.ampStep = float((targetAmp - s.amp) / kControlBlock);
    }
}

bool FmxEngine::keepsSounding(const Voice& v) const noexcept
{
    const uint8_t carriers = algorithmRow(parts[size_t(v.part)].algorithm)[8];
    for (int n = 0; n < 8; ++n)
    {
        if (((carriers >> n) & 1) == 0)
            continue;
        const Operator& s = v.ops[size_t(n)];
        // A released carrier that has come to rest at the envelope's floor still holds an
        // amplitude of about 2^-14; it is silent all the same, or the voice would never end.
        if (v.released && !s.rising && s.level <= kFloorLevel)
            continue;
        if (s.amp > kSilentAmp || s.ampStep > 0.0f || s.rising)
            return true;
        if (!v.released && s.stage < 2)
            return true;
    }
    return false;
}

namespace
{
const float kNoModulation[FmxEngine::kControlBlock] = {};

/** Two lanes' neighbouring table entries, (table[i], table[i + 1]) and (table[j], table[j + 1]),
    each read as one 8-byte pair into one half of a register. */
[[gnu::always_inline]] inline dsp::Floats4 twoPairs(const float* table, uint32_t i, uint32_t j) noexcept
{
#if defined(__SSE2__)
    const __m128 low = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(table + i)));
    return reinterpret_cast<dsp::Floats4>(_mm_loadh_pi(low, reinterpret_cast<const __m64*>(table + j)));
#else
    using Floats2 = float __attribute__((vector_size(8)));
    return __builtin_shufflevector(dsp::loadLanes<Floats2>(table + i), dsp::loadLanes<Floats2>(table + j), 0, 1, 2, 3);
#endif
}

/** Eight lanes' phase offsets from their modulation in cycles: phaseOffsetInSteps lane by lane. */
[[gnu::always_inline]] inline dsp::Unsigned offsetsOf(dsp::Floats cycles) noexcept
{
    using dsp::Floats;
    using dsp::Ints;
    using dsp::Unsigned;
    const Ints turns = __builtin_convertvector(cycles, Ints);
    const Floats halfTurns = (cycles - __builtin_convertvector(turns, Floats)) * 0x1p31f;
    const Ints high = __builtin_convertvector(halfTurns, Ints);
    const Floats low = (halfTurns - __builtin_convertvector(high, Floats)) * 2.0f;
    return reinterpret_cast<Unsigned>(high) * 2u + reinterpret_cast<Unsigned>(__builtin_convertvector(low, Ints));
}

/** tableValue at eight phases, times the amplitudes: the table positions are made in a vector
    and stored, each read back as a plain integer (cheaper than taking lanes out of a register
    one by one), and each lane's two neighbouring entries are read as one pair. The pairs of
    lanes 0, 1, 4, 5 and of lanes 2, 3, 6, 7 share a register each, so that one in-lane shuffle
    apiece parts them into the entries and their neighbours in lane order. */
[[gnu::always_inline]] inline dsp::Floats readTable(const float* __restrict table, dsp::Unsigned at,
                                                    dsp::Floats amp) noexcept
{
    using dsp::Floats;
    using dsp::Floats4;
    using dsp::Ints;
    // Unsigned (below 2^10): each lane's table address needs no sign extension.
    alignas(32) uint32_t index[8];
    dsp::storeLanes(index, at >> 22);
    asm("" : "+m"(index)); // read back from memory, not lane by lane out of the register
    const Floats frac = __builtin_convertvector(reinterpret_cast<Ints>(at & 0x3FFFFFu), Floats) * 0x1p-22f;
    const Floats4 pairs01 = twoPairs(table, index[0], index[1]);
    const Floats4 pairs23 = twoPairs(table, index[2], index[3]);
    const Floats4 pairs45 = twoPairs(table, index[4], index[5]);
    const Floats4 pairs67 = twoPairs(table, index[6], index[7]);
    const Floats outer = __builtin_shufflevector(pairs01, pairs45, 0, 1, 2, 3, 4, 5, 6, 7);
    const Floats inner = __builtin_shufflevector(pairs23, pairs67, 0, 1, 2, 3, 4, 5, 6, 7);
    const Floats a = __builtin_shufflevector(outer, inner, 0, 2, 8, 10, 4, 6, 12, 14);
    const Floats b = __builtin_shufflevector(outer, inner, 1, 3, 9, 11, 5, 7, 13, 15);
    return (a + (b - a) * frac) * amp;
}

/** One operator without feedback over numSamples: table at phase + modulation, times the
    amplitude. Built for SSE2 and AVX2. Eight samples at a time, lane by lane the operations of
    tableValue and phaseOffsetInSteps. */
template <bool Modulated>
[[gnu::always_inline]] inline void operatorLoop(const float* __restrict table, uint32_t phase, uint32_t inc,
                                                const float* __restrict mod, const float* __restrict amp,
                                                float* __restrict out, int numSamples) noexcept
{
    using dsp::Floats;
    using dsp::Unsigned;
    int i = 0;
    Unsigned base = phase + Unsigned { 0, 1, 2, 3, 4, 5, 6, 7 } * inc;
    const uint32_t stride = 8u * inc;
    for (; i + 8 <= numSamples; i += 8, base += stride)
    {
        Unsigned at = base;
        if constexpr (Modulated)
            at += offsetsOf(dsp::loadLanes<Floats>(mod + i));
        dsp::storeLanes(out + i, readTable(table, at, dsp::loadLanes<Floats>(amp + i)));
    }
    for (; i < numSamples; ++i)
        out[i] = tableValue(table, phase + uint32_t(i) * inc + (Modulated ? phaseOffsetInSteps(mod[i]) : 0u)) * amp[i];
}

// The vector work lives in an inlined body of its own: a function built for AVX2 must not call
// helpers that pass vectors out of line (Clang refuses that mix of calling conventions).
SV_DISPATCH void runOperator(const float* __restrict table, uint32_t phase, uint32_t inc, const float* __restrict mod,
                             const float* __restrict amp, float* __restrict out, int numSamples) noexcept
{
    // An operator without modulators (every carrier of row 0, a stack's top) reads its table at
    // its own phase: a zero modulation is a zero offset, so the conversion is skipped.
    if (mod == kNoModulation)
        operatorLoop<false>(table, phase, inc, mod, amp, out, numSamples);
    else
        operatorLoop<true>(table, phase, inc, mod, amp, out, numSamples);
}

/** An operator that feeds back into itself: each sample waits for the two before it. */
struct FeedbackChain
{
    const float* table;
    const float* mod;
    const float* amp;
    float* out;
    uint32_t phase, inc;
    float last, before, scale;
};

/** Runs several voices' feedback chains interleaved: one chain's samples wait for each other,
    the chains do not, so the processor overlaps them. */
void runFeedbackChains(FeedbackChain* chains, int count, int numSamples) noexcept
{
    if (count == 1)
    {
        // Alone, the chain's state stays in registers: its samples wait on nothing else.
        FeedbackChain& c = chains[0];
        uint32_t phase = c.phase;
        float last = c.last, before = c.before;
        for (int i = 0; i < numSamples; ++i)
        {
            const float m = c.mod[i] + (last + before) * c.scale;
            const float value = tableValue(c.table, phase + phaseOffset(m)) * c.amp[i];
            phase += c.inc;
            before = last;
            last = value;
            c.out[i] = value;
        }
        c.phase = phase;
        return;
    }
    for (int i = 0; i < numSamples; ++i)
        for (int k = 0; k < count; ++k)
        {
            FeedbackChain& c = chains[k];
            const float m = c.mod[i] + (c.last + c.before) * c.scale;
            const float value = tableValue(c.table, c.phase + phaseOffset(m)) * c.amp[i];
            c.phase += c.inc;
            c.before = c.last;
            c.last = value;
            c.out[i] = value;
        }
}

struct RowFeedback
{
    int target = -1; ///< operator fed back into, -1 for none
    int source = 0;
    float scale = 0.0f;
};

RowFeedback feedbackOf(const FmxEngine::Part& p, const std::array<uint8_t, 11>& row) noexcept
{
    RowFeedback f;
    if (p.feedback > 0 && row[9] < 8 && row[10] < 8)
    {
        f.target = row[10];
        f.source = row[9];
    }
    // 2^(feedback - 9), the most at 7; only a feedback above 0 reaches a sample.
    if (p.feedback > 0)
        f.scale = float(1 << std::min(p.feedback, 7)) * 0x1p-9f;
    return f;
}

/** The outputs of an operator at amplitude zero. Their sign does not matter: a zero only ever
    reaches a sum or a phase offset, where +0 and -0 act alike. */
void silence(float* out, int numSamples) noexcept { std::fill(out, out + numSamples, 0.0f); }

/** Keeps an operator's last two outputs for the feedback of the next samples. */
void keepLastOutputs(FmxEngine::Operator& s, const float* out, int numSamples) noexcept
{
    s.prevOut = numSamples >= 2 ? out[numSamples - 2] : s.out;
    s.out = out[numSamples - 1];
}

/** A voice's carriers summed in the order given, into both buffers with their gains: each
    sample's sum starts at zero and adds the carriers one by one, as summing operator by operator
    into a cleared buffer does, but stays in registers instead of passing through memory per
    carrier. */
[[gnu::always_inline]] inline void mixCarriersLoop(const float* const* outs, int count, float gainLeft, float gainRight,
                                                   float* __restrict left, float* __restrict right,
                                                   int numSamples) noexcept
{
    using dsp::Floats;
    int i = 0;
    for (; i + 8 <= numSamples; i += 8)
    {
        Floats sum = Floats {};
        for (int c = 0; c < count; ++c)
            sum += dsp::loadLanes<Floats>(outs[c] + i);
        dsp::storeLanes(left + i, dsp::loadLanes<Floats>(left + i) + sum * gainLeft);
        dsp::storeLanes(right + i, dsp::loadLanes<Floats>(right + i) + sum * gainRight);
    }
    for (; i < numSamples; ++i)
    {
        float sum = 0.0f;
        for (int c = 0; c < count; ++c)
            sum += outs[c][i];
        left[i] += sum * gainLeft;
        right[i] += sum * gainRight;
    }
}

SV_DISPATCH void mixCarriers(const float* const* outs, int count, float gainLeft, float gainRight, float* left,
                             float* right, int numSamples) noexcept
{
    mixCarriersLoop(outs, count, gainLeft, gainRight, left, right, numSamples);
}

/** One voice's eight amplitude ramps in one eight-lane vector (lane j operator j), eight
    samples at a time, turned into eight samples of each operator: the same additions, and the
    same floor at zero (as _mm_max_ps takes it: the sum where it exceeds zero, else zero, also
    for -0 and NaN) unless `floored` is off. Advances `a` and returns the samples done (a
    multiple of eight). */
template <bool Floored>
[[gnu::always_inline]] inline int rampEightLoop(float* a, const float* step, float (*amps)[FmxEngine::kControlBlock],
                                                int numSamples) noexcept
{
    using dsp::Floats;
    Floats amp = dsp::loadLanes<Floats>(a);
    const Floats by = dsp::loadLanes<Floats>(step);
    const Floats zero = {};
    int i = 0;
    for (; i + 8 <= numSamples; i += 8)
    {
        Floats rows[8];
        for (int m = 0; m < 8; ++m)
        {
            rows[m] = amp;
            amp += by;
            if constexpr (Floored)
                amp = amp > zero ? amp : zero;
        }
        dsp::transposeTile(rows);
        for (int j = 0; j < 8; ++j)
            dsp::storeLanes(&amps[j][i], rows[j]);
    }
    dsp::storeLanes(a, amp);
    return i;
}

SV_DISPATCH int rampEight(float* a, const float* step, float (*amps)[FmxEngine::kControlBlock], int numSamples,
                          bool floored) noexcept
{
    return floored ? rampEightLoop<true>(a, step, amps, numSamples) : rampEightLoop<false>(a, step, amps, numSamples);
}

/** The eight-lane ramp pays where its vectors are whole registers (AVX2). */
const bool kRampEight = dsp::wideVectors();

/** A voice whose sounding operators play unmodulated, as runVoice plays it: the operators
    that are not silent, in index order, each with its table, its phase at the start and its
    step. */
struct VoicePass
{
    struct Played
    {
        const float* table;
        uint32_t phase, inc;
        int index; ///< the operator
        bool carrier;
    };
    Played played[8];
    int count = 0;
    float gainLeft = 0.0f, gainRight = 0.0f;
};

/** Eight samples (the first `count` of them real) of a VoicePass: the amplitude tile made from
    the eight ramps in one vector (as rampEight makes it), each played operator's table read
    times its amplitudes (stored in `outs` where `keep`), the carriers summed in index order and
    mixed in. The samples past `count` are worked out too, from amplitudes that do not
    advance, and then dropped. */
template <bool Floored, bool AllPlay>
[[gnu::always_inline]] inline void voiceEight(const VoicePass& pass, dsp::Unsigned (&phases)[8],
                                              const dsp::Unsigned (&strides)[8], dsp::Floats& amp, dsp::Floats by,
                                              float (*outs)[FmxEngine::kControlBlock], float* left, float* right,
                                              int i, int count, bool keep) noexcept
{
    using dsp::Floats;
    const Floats zero = {};
    Floats rows[8];
    for (int m = 0; m < 8; ++m)
    {
        rows[m] = amp;
        if (m < count)
        {
            amp += by;
            if constexpr (Floored)
                amp = amp > zero ? amp : zero;
        }
    }
    dsp::transposeTile(rows);
    Floats sum = zero;
    // With all eight playing, operator k is played k: the loop unrolls with fixed places.
    const int played = AllPlay ? 8 : pass.count;
#pragma GCC unroll 8
    for (int k = 0; k < played; ++k)
    {
        const VoicePass::Played& o = pass.played[k];
        const int j = AllPlay ? k : o.index;
        const Floats out = readTable(o.table, phases[k], rows[j]);
        phases[k] += strides[k];
        if (keep)
            dsp::storeLanes(&outs[j][i], out);
        if (o.carrier)
            sum += out;
    }
    if (count == 8)
    {
        dsp::storeLanes(left + i, dsp::loadLanes<Floats>(left + i) + sum * pass.gainLeft);
        dsp::storeLanes(right + i, dsp::loadLanes<Floats>(right + i) + sum * pass.gainRight);
        return;
    }
    for (int m = 0; m < count; ++m)
    {
        left[i + m] += sum[m] * pass.gainLeft;
        right[i + m] += sum[m] * pass.gainRight;
    }
}

template <bool Floored, bool AllPlay>
[[gnu::always_inline]] inline void voiceLoop(const VoicePass& pass, float* a, const float* step,
                                             float (*outs)[FmxEngine::kControlBlock], float* left, float* right,
                                             int numSamples) noexcept
{
    using dsp::Floats;
    using dsp::Unsigned;
    Unsigned phases[8], strides[8]; // per played operator, lane m the phase of sample m
    for (int k = 0; k < pass.count; ++k)
    {
        phases[k] = pass.played[k].phase + Unsigned { 0, 1, 2, 3, 4, 5, 6, 7 } * pass.played[k].inc;
        strides[k] = Unsigned {} + 8u * pass.played[k].inc;
    }
    Floats amp = dsp::loadLanes<Floats>(a);
    const Floats by = dsp::loadLanes<Floats>(step);
    // The outputs are kept for the block's last two samples only, from the chunks that hold them.
    int i = 0;
    for (; i + 8 <= numSamples; i += 8)
        voiceEight<Floored, AllPlay>(pass, phases, strides, amp, by, outs, left, right, i, 8, i + 9 >= numSamples);
    if (i < numSamples)
        voiceEight<Floored, AllPlay>(pass, phases, strides, amp, by, outs, left, right, i, numSamples - i, true);
    dsp::storeLanes(a, amp);
}

/** A voice whose sounding operators play unmodulated, over numSamples (at most one control
    block), every operator eight samples at a time, rendered and mixed into both buffers in one
    pass: the amplitudes stay in registers between the ramps that make them and the operators
    that use them, and the ramps' additions, each waiting for the one before, overlap the table
    reads. `amp` holds the eight amplitudes at the start and is advanced; the played operators'
    outputs at the block's last two samples are also stored in `outs` (the rest of it is left
    as it was). The arithmetic per sample is that of rampEight (the floor at zero only where
    `floored`), runOperator and mixCarriers. */
SV_DISPATCH void runVoice(const VoicePass& pass, float* amp, const float* step, bool floored,
                          float (*outs)[FmxEngine::kControlBlock], float* left, float* right, int numSamples) noexcept
{
    if (pass.count == 8)
    {
        if (floored)
            voiceLoop<true, true>(pass, amp, step, outs, left, right, numSamples);
        else
            voiceLoop<false, true>(pass, amp, step, outs, left, right, numSamples);
    }
    else if (floored)
    {
        voiceLoop<true, false>(pass, amp, step, outs, left, right, numSamples);
    }
    else
    {
        voiceLoop<false, false>(pass, amp, step, outs, left, right, numSamples);
    }
}

const float* formOf(const FmxEngine::Part& p, int n) noexcept
{
    return p.forms[size_t(n)] != nullptr ? p.forms[size_t(n)] : sineTable();
}
} // namespace

void FmxEngine::startControlBlock() noexcept
{
    lfoFreeRun += uint32_t(std::min(0.49, 340.0064 / sampleRate) * kTwo32);
    for (auto& v : voices)
    {
        if (!v.active)
            continue;
        if (keepsSounding(v))
            controlUpdate(v);
        else
            v.active = false;
    }
    for (auto& t : tails)
        if (t.active)
            controlUpdate(t);
}

void FmxEngine::render(float* left, float* right, int numSamples) noexcept
{
    int done = 0;
    while (done < numSamples)
    {
        if (blockPos == 0)
            startControlBlock();
        const int length = std::min(kControlBlock - blockPos, numSamples - done);

        // Voices, then tails, in groups; each voice mixes in in this order.
        Voice* group[kGroup];
        int count = 0;
        auto flush = [&] {
            renderGroup(group, count, left + done, right + done, length);
            count = 0;
        };
        for (auto& v : voices)
            if (v.active)
            {
                group[count++] = &v;
                if (count == kGroup)
                    flush();
            }
        for (auto& t : tails)
            if (t.active)
            {
                group[count++] = &t;
                if (count == kGroup)
                    flush();
            }
        if (count > 0)
            flush();

        blockPos = (blockPos + length) % kControlBlock;
        done += length;
    }
}

/* Voices over at most one control block, operator by operator: every operator's modulators
   have lower indices, so each operator can run through all samples at once, and the samples of
   one operator do not wait for each other, apart from an operator fed back into itself, whose
   chains the voices run side by side. The arithmetic per sample is the one of running the
   operators in index order sample by sample, which the two rows whose feedback comes from a
   later operator still do. */
void FmxEngine::renderGroup(Voice* const* group, int count, float* left, float* right, int numSamples) noexcept
{
    // Voices whose sounding operators neither modulate each other nor feed back, and that do
    // not fade out, render and mix in one pass each at their turn (where AVX2 runs the
    // eight-lane tiles). The others (the rest) go operator by operator, their ramps and feedback
    // chains side by side, each in the scratch of its place among them: in a pass over eight
    // samples at a time, a stack's operators would wait for each other.
    bool whole[kGroup];
    unsigned silent[kGroup];
    Voice* rest[kGroup] = {};
    int slot[kGroup];
    int restCount = 0;
    for (int k = 0; k < count; ++k)
    {
        const Voice& v = *group[k];
        silent[k] = silentOperators(v);
        whole[k] = kRampEight && !isTail(v) && playsUnmodulated(v, silent[k]);
        if (!whole[k])
        {
            slot[k] = restCount;
            rest[restCount++] = group[k];
        }
    }
    FeedbackChain chains[kGroup];
    int feedbackTarget[kGroup]; ///< per voice, the operator fed back into itself, -1 for none
    int chainOf[kGroup];        ///< per voice, its chain, -1 for none (no such operator, or a silent one)
    int chainCount = 0;
    if (restCount > 0)
        rampAmplitudes(rest, restCount, numSamples);
    for (int k = 0; k < count; ++k)
    {
        feedbackTarget[k] = -1;
        chainOf[k] = -1;
        if (whole[k])
            continue;
        Voice& v = *group[k];
        Scratch& x = scratch[size_t(slot[k])];
        const Part& p = parts[size_t(v.part)];
        const auto& row = algorithmRow(p.algorithm);
        const RowFeedback fb = feedbackOf(p, row);
        if (fb.target < 0)
        {
            runOperators(v, x, 0, 8, numSamples);
        }
        else if (fb.target != fb.source)
        {
            runInIndexOrder(v, x, numSamples);
        }
        else
        {
            feedbackTarget[k] = fb.target;
            runOperators(v, x, 0, fb.target, numSamples);
            Operator& s = v.ops[size_t(fb.target)];
            if ((x.silent >> fb.target) & 1)
            {
                // Zeros all through; the phase moves on as the chain would move it.
                silence(x.outs[fb.target], numSamples);
                s.phase += uint32_t(numSamples) * s.phaseInc;
                continue;
            }
            chainOf[k] = chainCount;
            chains[chainCount++] = { formOf(p, fb.target), modulationOf(row, x, fb.target, numSamples),
                                     x.amps[fb.target], x.outs[fb.target], s.phase, s.phaseInc,
                                     s.out, s.prevOut, fb.scale };
        }
    }

    runFeedbackChains(chains, chainCount, numSamples);

    for (int k = 0; k < count; ++k)
    {
        Voice& v = *group[k];
        if (whole[k])
        {
            // A slot no voice of the rest uses: there are fewer of them than slots.
            renderWhole(v, silent[k], scratch[kGroup - 1], left, right, numSamples);
            continue;
        }
        Scratch& x = scratch[size_t(slot[k])];
        const int target = feedbackTarget[k];
        if (target >= 0)
        {
            Operator& s = v.ops[size_t(target)];
            if (chainOf[k] >= 0)
                s.phase = chains[chainOf[k]].phase;
            keepLastOutputs(s, x.outs[target], numSamples);
            runOperators(v, x, target + 1, 8, numSamples);
        }
        mixVoice(v, x, left, right, numSamples);
    }
}

const float* FmxEngine::modulationOf(const std::array<uint8_t, 11>& row, Scratch& x, int n, int numSamples) noexcept
{
    // A silent source's zeros change no sum: the sum starts at +0 and never becomes -0, and
    // x + 0 = x for every other x.
    const unsigned mask = row[size_t(n)] & ~x.silent;
    if (mask == 0)
        return kNoModulation;
    if ((mask & (mask - 1)) == 0) // one source: its output is the modulation
        return x.outs[std::countr_zero(mask)];
    // Summed in operator order.
    float* mod = x.mods[n];
    std::fill(mod, mod + numSamples, 0.0f);
    for (unsigned m = mask; m != 0; m &= m - 1)
    {
        const float* src = x.outs[std::countr_zero(m)];
        for (int i = 0; i < numSamples; ++i)
            mod[i] += src[i];
    }
    return mod;
}

/* Which operators play at amplitude zero through the control block: from zero, a step that
   does not rise (also NaN) stays at the floor of zero. */
unsigned FmxEngine::silentOperators(const Voice& v) noexcept
{
    unsigned silent = 0;
    for (size_t j = 0; j < 8; ++j)
        silent |= unsigned(v.ops[j].amp == 0.0f && !(v.ops[j].ampStep > 0.0f)) << j;
    return silent;
}

bool FmxEngine::playsUnmodulated(const Voice& v, unsigned silent) const noexcept
{
    const Part& p = parts[size_t(v.part)];
    const auto& row = algorithmRow(p.algorithm);
    if (feedbackOf(p, row).target >= 0)
        return false;
    unsigned sources = 0;
    for (size_t j = 0; j < 8; ++j)
        sources |= ((silent >> j) & 1) != 0 ? 0u : row[j];
    return (sources & ~silent) == 0;
}

bool FmxEngine::isTail(const Voice& v) const noexcept { return &v >= tails.data() && &v < tails.data() + kTails; }

void FmxEngine::renderWhole(Voice& v, unsigned silent, Scratch& x, float* left, float* right, int numSamples) noexcept
{
    const Part& p = parts[size_t(v.part)];
    const unsigned carriers = algorithmRow(p.algorithm)[8];
    VoicePass pass;
    float a[8], step[8];
    bool falls = false;
    for (int j = 0; j < 8; ++j)
    {
        Operator& s = v.ops[size_t(j)];
        a[j] = s.amp;
        step[j] = s.ampStep;
        falls = falls || !(s.ampStep >= 0.0f);
        if ((silent >> j) & 1)
        {
            silence(x.outs[j], numSamples);
            continue;
        }
        pass.played[pass.count++] = { formOf(p, j), s.phase, s.phaseInc, j, ((carriers >> j) & 1) != 0 };
    }
    pass.gainLeft = v.panLeft * v.volumeGain * 0.04f * gain;
    pass.gainRight = v.panRight * v.volumeGain * 0.04f * gain;
    // While no amplitude falls, the floor at zero changes nothing (as in rampAmplitudes).
    runVoice(pass, a, step, falls, x.outs, left, right, numSamples);
    for (int j = 0; j < 8; ++j)
    {
        Operator& s = v.ops[size_t(j)];
        s.amp = a[j];
        s.phase += uint32_t(numSamples) * s.phaseInc;
        keepLastOutputs(s, x.outs[j], numSamples);
    }
}

/* Amplitude ramps of the group's voices: eight independent chains per voice, every voice's
   side by side so that the chains overlap. */
void FmxEngine::rampAmplitudes(Voice* const* group, int count, int numSamples) noexcept
{
    float a[kGroup][8], step[kGroup][8];
    for (int k = 0; k < count; ++k)
    {
        for (size_t j = 0; j < 8; ++j)
        {
            a[k][j] = group[k]->ops[j].amp;
            step[k][j] = group[k]->ops[j].ampStep;
        }
        scratch[size_t(k)].silent = silentOperators(*group[k]);
    }
    int i = 0;
#if defined(__SSE2__)
    // Four samples at a time: the eight amplitudes of each sample in two vectors, turned into
    // four samples of each operator.
    const __m128 zero = _mm_setzero_ps();
    if (count == 1)
    {
        // One voice (a first note): its amplitudes stay in registers through the block, so each
        // step waits for the step before it, not for a trip through memory.
        __m128 low = _mm_loadu_ps(a[0]), high = _mm_loadu_ps(a[0] + 4);
        const __m128 lowStep = _mm_loadu_ps(step[0]), highStep = _mm_loadu_ps(step[0] + 4);
        Scratch& x = scratch[0];
        // While no amplitude falls (every step >= 0, false for NaN), the floor at zero changes
        // nothing: the amplitudes are +0 or above and never NaN, and so is each sum. Without it
        // each step waits for an addition only.
        const bool noneFalls =
            _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(lowStep, zero), _mm_cmpge_ps(highStep, zero))) == 0xF;
        if (kRampEight)
        {
            // The eight operators in one vector: a sample's amplitudes are one step.
            i = rampEight(a[0], step[0], x.amps, numSamples, !noneFalls);
            low = _mm_loadu_ps(a[0]);
            high = _mm_loadu_ps(a[0] + 4);
        }
        for (; noneFalls && i + 4 <= numSamples; i += 4)
        {
            __m128 l[4], h[4];
            for (int n = 0; n < 4; ++n)
            {
                l[n] = low;
                h[n] = high;
                low = _mm_add_ps(low, lowStep);
                high = _mm_add_ps(high, highStep);
            }
            _MM_TRANSPOSE4_PS(l[0], l[1], l[2], l[3]);
            _MM_TRANSPOSE4_PS(h[0], h[1], h[2], h[3]);
            for (int n = 0; n < 4; ++n)
            {
                _mm_storeu_ps(&x.amps[n][i], l[n]);
                _mm_storeu_ps(&x.amps[n + 4][i], h[n]);
            }
        }
        for (; i + 4 <= numSamples; i += 4)
        {
            __m128 l[4], h[4];
            for (int n = 0; n < 4; ++n)
            {
                l[n] = low;
                h[n] = high;
                low = _mm_max_ps(_mm_add_ps(low, lowStep), zero);
                high = _mm_max_ps(_mm_add_ps(high, highStep), zero);
            }
            _MM_TRANSPOSE4_PS(l[0], l[1], l[2], l[3]);
            _MM_TRANSPOSE4_PS(h[0], h[1], h[2], h[3]);
            for (int n = 0; n < 4; ++n)
            {
                _mm_storeu_ps(&x.amps[n][i], l[n]);
                _mm_storeu_ps(&x.amps[n + 4][i], h[n]);
            }
        }
        _mm_storeu_ps(a[0], low);
        _mm_storeu_ps(a[0] + 4, high);
    }
    for (; count > 1 && i + 4 <= numSamples; i += 4)
        for (int k = 0; k < count; ++k)
        {
            __m128 low = _mm_loadu_ps(a[k]), high = _mm_loadu_ps(a[k] + 4);
            const __m128 lowStep = _mm_loadu_ps(step[k]), highStep = _mm_loadu_ps(step[k] + 4);
            __m128 l[4], h[4];
            for (int n = 0; n < 4; ++n)
            {
                l[n] = low;
                h[n] = high;
                low = _mm_max_ps(_mm_add_ps(low, lowStep), zero); // as std::max(0, x), also for -0 and NaN
                high = _mm_max_ps(_mm_add_ps(high, highStep), zero);
            }
            _mm_storeu_ps(a[k], low);
            _mm_storeu_ps(a[k] + 4, high);
            _MM_TRANSPOSE4_PS(l[0], l[1], l[2], l[3]);
            _MM_TRANSPOSE4_PS(h[0], h[1], h[2], h[3]);
            Scratch& x = scratch[size_t(k)];
            for (int n = 0; n < 4; ++n)
            {
                _mm_storeu_ps(&x.amps[n][i], l[n]);
                _mm_storeu_ps(&x.amps[n + 4][i], h[n]);
            }
        }
#endif
    for (; i < numSamples; ++i)
        for (int k = 0; k < count; ++k)
            for (size_t j = 0; j < 8; ++j)
            {
                scratch[size_t(k)].amps[j][i] = a[k][j];
                a[k][j] = std::max(0.0f, a[k][j] + step[k][j]);
            }
    for (int k = 0; k < count; ++k)
        for (size_t j = 0; j < 8; ++j)
            group[k]->ops[j].amp = a[k][j];
}

/* Operators from..to-1 of a voice, none of them fed back into, each over all samples. */
void FmxEngine::runOperators(Voice& v, Scratch& x, int from, int to, int numSamples) noexcept
{
    const Part& p = parts[size_t(v.part)];
    const auto& row = algorithmRow(p.algorithm);
    for (int j = from; j < to; ++j)
    {
        Operator& s = v.ops[size_t(j)];
        if ((x.silent >> j) & 1)
            silence(x.outs[j], numSamples);
        else
            runOperator(formOf(p, j), s.phase, s.phaseInc, modulationOf(row, x, j, numSamples), x.amps[j], x.outs[j],
                        numSamples);
        s.phase += uint32_t(numSamples) * s.phaseInc;
        keepLastOutputs(s, x.outs[j], numSamples);
    }
}

/* A voice whose feedback comes from a later operator: sample by sample, operators in index
   order, the later operator's last outputs read before it runs. Leaves every operator's
   outputs in the scratch. */
void FmxEngine::runInIndexOrder(Voice& v, Scratch& x, int numSamples) noexcept
{
    const Part& p = parts[size_t(v.part)];
    const auto& row = algorithmRow(p.algorithm);
    const RowFeedback fb = feedbackOf(p, row);
    for (int i = 0; i < numSamples; ++i)
    {
        for (int j = 0; j < 8; ++j)
        {
            Operator& s = v.ops[size_t(j)];
            float mod = 0.0f;
            for (unsigned mask = row[size_t(j)]; mask != 0; mask &= mask - 1)
                mod += v.ops[size_t(std::countr_zero(mask))].out;
            if (j == fb.target)
            {
                const Operator& src = v.ops[size_t(fb.source)];
                mod += (src.out + src.prevOut) * fb.scale;
            }
            const float value = tableValue(formOf(p, j), s.phase + phaseOffset(mod)) * x.amps[j][i];
            s.phase += s.phaseInc;
            s.prevOut = s.out;
            s.out = value;
            x.outs[j][i] = value;
        }
    }
}

/* The carriers summed in operator order, into both buffers; a tail fades as it goes. */
void FmxEngine::mixVoice(Voice& v, const Scratch& x, float* left, float* right, int numSamples) noexcept
{
    const Part& p = parts[size_t(v.part)];
    // Silent carriers add zeros, which change no sum (see modulationOf).
    const unsigned carriers = algorithmRow(p.algorithm)[8] & ~x.silent;
    const float gainLeft = v.panLeft * v.volumeGain * 0.04f * gain;
    const float gainRight = v.panRight * v.volumeGain * 0.04f * gain;
    if (!isTail(v))
    {
        const float* outs[8];
        int count = 0;
        for (unsigned mask = carriers; mask != 0; mask &= mask - 1)
            outs[count++] = x.outs[std::countr_zero(mask)];
        mixCarriers(outs, count, gainLeft, gainRight, left, right, numSamples);
        return;
    }
    float sum[kControlBlock];
    std::fill(sum, sum + numSamples, 0.0f);
    for (unsigned mask = carriers; mask != 0; mask &= mask - 1)
    {
        const float* out = x.outs[std::countr_zero(mask)];
        for (int i = 0; i < numSamples; ++i)
            sum[i] += out[i];
    }
    // A tail renders as a voice into silence, then fades.
    float g = v.tailGain;
    for (int i = 0; i < numSamples; ++i)
    {
        g = std::max(0.0f, g - v.tailStep);
        left[i] += (0.0f + sum[i] * gainLeft) * g;
        right[i] += (0.0f + sum[i] * gainRight) * g;
    }
    v.tailGain = g;
    if (g <= 0.0f)
        v.active = false;
}
} // namespace sv::fmx
