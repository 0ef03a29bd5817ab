// The vector helpers of simd/Lanes.h are inlined: GCC's note on how such arguments pass
// between separately built objects does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#include "engines/SampleEngine.h"
#include "engines/TailSlot.h"
#include "simd/Dispatch.h"
#include "simd/Interpolate.h"
#include "simd/Lanes.h"

#include <algorithm>
#include <cmath>

namespace sv::nsmp
{
namespace
{
constexpr double kDefaultRate = 48000.0;
constexpr float kSilentEnv = 0.0001f;    // -80 dB: a releasing voice ends here
constexpr double kSilentLoopGain = 0.0001;
constexpr double kFadeSeconds = 0.003;   // time constant of a retriggered voice's fade
constexpr double kMinReleaseSeconds = 0.005;
// 16-bit samples are taken as integers; 1.4 / 32768 brings full scale to 1.4.
constexpr double kLevel = 1.4 / 32768.0;
/// Frames up to which a stroke's positions fit the lanes' 32-bit frame indices.
constexpr int64_t kMostLaneFrames = int64_t(1) << 30;

using dsp::Doubles;
using dsp::Floats;
using dsp::kLanes;

/** A voice's run through a stretch of its stroke where every read lies inside the audio, on one
    side of the loop start, past the attack. */
struct Lanes
{
    const int16_t* data;
    double step;
    float envFactor;    ///< envelope factor per sample
    double gainFactor;  ///< loop gain factor per sample
    float gain;         ///< velocity level times the 16-bit scale
    double runEnd;      ///< positions from here on are not for this stretch
    double position;    ///< in and out: of the next sample
    float env;          ///< in and out
    double loopGain;    ///< in and out
};

/** Plays whole groups of eight samples of the stretch for as long as each group's positions
    stay below the end, its envelope and loop gain do not fall silent (both only fall, so the
    group's last sample tells) and `n` is not passed; returns the samples played. Position,
    envelope and loop gain advance sample after sample as the one-sample code does; the reads,
    interpolation and mixing go lane by lane. */
template <int Stride>
[[gnu::always_inline]] inline int playLanesOf(Lanes& s, float* left, float* right, int n) noexcept
{
    const int16_t* const data = s.data;
    const double step = s.step;
    const float envFactor = s.envFactor;
    const double gainFactor = s.gainFactor;
    const float gain = s.gain;
    double position = s.position;
    float env = s.env;
    double loopGain = s.loopGain;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes)
    {
        Doubles positions, loopGains;
        Floats envs;
        double p = position, lg = loopGain;
        float e = env;
        for (int k = 0; k < kLanes; ++k)
        {
            positions[k] = p;
            p += step;
            e *= envFactor;
            envs[k] = e;
            lg *= gainFactor;
            loopGains[k] = lg;
        }
        if (!(positions[kLanes - 1] < s.runEnd) || e < kSilentEnv || lg < kSilentLoopGain)
            break;
        position = p;
        env = e;
        loopGain = lg;

        Floats outL, outR;
        dsp::interpolateAt<Stride>(data, positions, outL, outR);
        const Floats g = __builtin_convertvector(loopGains, Floats) * (gain * envs);
        dsp::storeLanes(left + i, dsp::loadLanes<Floats>(left + i) + g * outL);
        dsp::storeLanes(right + i, dsp::loadLanes<Floats>(right + i) + g * outR);
    }
    s.position = position;
    s.env = env;
    s.loopGain = loopGain;
    return i;
}

SV_DISPATCH int playMonoLanes(Lanes& s, float* left, float* right, int n) noexcept
{
    return playLanesOf<1>(s, left, right, n);
}

SV_DISPATCH int playStereoLanes(Lanes& s, float* left, float* right, int n) noexcept
{
    return playLanesOf<2>(s, left, right, n);
}
} // namespace

SampleEngine::SampleEngine() noexcept = default;

void SampleEngine::prepare(double rate) noexcept
{
    sampleRate = rate > 0.0 && std::isfinite(rate) ? rate : kDefaultRate;
    sustain = false;
    std::fill(std::begin(held), std::end(held), false);
    for (Voice& v : voices)
        v.state = State::free;
    for (Voice& t : tails)
        t.state = State::free;
}

void SampleEngine::setSound(const SampleSound* newSound) noexcept
{
    for (Voice& v : voices)
        v.state = State::free;
    for (Voice& t : tails)
        t.state = State::free;
    sound = newSound;
}

void SampleEngine::keepTail(const Voice& stolen) noexcept
{
    Voice* slot = &tailSlot(tails, [](const Voice& t) { return t.state == State::free; },
                            [](const Voice& t) { return t.serial; });
    *slot = stolen;
    slot->state = State::fade;
    slot->releaseCoef = fadeCoefficient();
}

const SampleSound::Zone* SampleEngine::findZone(int k, int vel) const noexcept
{
    const int strokes = int(sound->strokes.size());
    auto playable = [&](const SampleSound::Zone& z) {
        return z.lowKey <= k && k <= z.highKey && z.stroke >= 0 && z.stroke < strokes;
    };
    for (const SampleSound::Zone& z : sound->zones)
        if (playable(z) && z.velLow <= vel && vel <= z.velHigh)
            return &z;
    for (const SampleSound::Zone& z : sound->zones)
        if (playable(z))
            return &z;
    return nullptr;
}

SampleEngine::Voice& SampleEngine::pickVoice() noexcept
{
    for (Voice& v : voices)
        if (v.state == State::free)
            return v;
    Voice* best = nullptr;
    for (Voice& v : voices)
        if ((v.state == State::release || v.state == State::fade) && (best == nullptr || v.serial < best->serial))
            best = &v;
    if (best != nullptr)
        return *best;
    best = &voices[0];
    for (Voice& v : voices)
        if (v.serial < best->serial)
            best = &v;
    return *best;
}

void SampleEngine::startRelease(Voice& v) const noexcept
{
    // The level falls 60 dB (a factor of e^-6.91) over the release time.
    const double seconds = release > kMinReleaseSeconds ? double(release) : kMinReleaseSeconds;
    v.state = State::release;
    v.releaseCoef = float(std::exp(-1.0 / (seconds / 6.91 * sampleRate)));
}

void SampleEngine::noteOn(int key, int vel) noexcept
{
    if (key < 0 || key >= 128)
        return;
    held[key] = true;
    if (sound == nullptr || vel <= 0)
        return;
    vel = std::min(vel, 127);
    const int k = int(std::clamp<int64_t>(int64_t(key) + 12 * int64_t(octave), 0, 127));
    const SampleSound::Zone* zone = findZone(k, vel);
    if (zone == nullptr)
        return;
    const SampleSound::Stroke& s = sound->strokes[std::size_t(zone->stroke)];

    const float fade = fadeCoefficient();
    for (Voice& v : voices)
    {
        if (v.state != State::free && v.key == key)
        {
            v.state = State::fade;
            v.releaseCoef = fade;
        }
    }

    Voice& v = pickVoice();
    if (v.state != State::free)
        keepTail(v);
    attachStroke(v, s);
    v.state = State::attack;
    v.key = key;
    v.sustained = false;
    v.position = 0.0;
    v.loopGain = 1.0;
    v.oneShot = zone->oneShot || (!v.loop && !sound->releaseUnloopedOnKeyUp);

    const double strokeRate = s.sampleRate > 0.0 && std::isfinite(s.sampleRate) ? s.sampleRate : kDefaultRate;
    const double step = std::exp2((double(tune) / 100.0 + k - zone->rootKey) / 12.0) * strokeRate / sampleRate;
    v.step = step > 0.0 && std::isfinite(step) ? step : 1.0;

    v.gain = velocityGain(*zone, vel);
    startEnvelope(v);

    v.loopDecay = v.loop && s.loopDecay > 0.0 ? std::pow(10.0, -s.loopDecay / (20.0 * sampleRate)) : 1.0;
    v.serial = ++serialCounter;
}

float SampleEngine::fadeCoefficient() const noexcept
{
    return float(std::exp(-1.0 / (kFadeSeconds * sampleRate)));
}

void SampleEngine::attachStroke(Voice& v, const SampleSound::Stroke& s) noexcept
{
    v.data = s.data.data();
    v.stride = std::max(s.channels, 1);
    v.rightOffset = s.channels == 2 ? 1 : 0;
    v.frames = s.channels >= 1 ? std::min<int64_t>(std::max(s.frames, 0), int64_t(s.data.size()) / v.stride) : 0;
    // A loop outside the readable frames plays as no loop.
    v.loop = s.loop && s.loopStart >= 0 && s.loopStart < s.loopEnd && s.loopEnd <= v.frames;
    v.loopStart = s.loopStart;
    v.loopEnd = s.loopEnd;
}

float SampleEngine::velocityGain(const SampleSound::Zone& zone, int vel) const noexcept
{
    const double sensitivity = std::clamp(double(velocity), 0.0, 1.0);
    double db;
    if (zone.velocity > 0)
        db = std::clamp(-36.0 * sensitivity * double(zone.velocity - vel) / 127.0, -36.0, 6.0);
    else
        db = -36.0 * sensitivity * (1.0 - double(vel) / 127.0);
    return float(std::pow(10.0, db / 20.0) * kLevel);
}

void SampleEngine::startEnvelope(Voice& v) const noexcept
{
    if (attack > 0.001f)
    {
        v.env = 0.0f;
        v.attackStep = float(1.0 / (double(attack) * sampleRate));
    }
    else
    {
        v.env = 1.0f;
        v.attackStep = 1.0f;
    }
}

void SampleEngine::noteOff(int key) noexcept
{
    if (key < 0 || key >= 128)
        return;
    held[key] = false;
    for (Voice& v : voices)
    {
        if (v.key != key || (v.state != State::attack && v.state != State::sounding))
            continue;
        if (sustain)
            v.sustained = true;
        else if (!v.oneShot)
            startRelease(v);
    }
}

void SampleEngine::setSustain(bool down) noexcept
{
    if (down)
    {
        sustain = true;
        return;
    }
    sustain = false;
    for (Voice& v : voices)
    {
        if (!v.sustained || held[v.key])
            continue;
        v.sustained = false;
        if (!v.oneShot && (v.state == State::attack || v.state == State::sounding))
            startRelease(v);
    }
}

void SampleEngine::allNotesOff(bool force) noexcept
{
    sustain = false;
    std::fill(std::begin(held), std::end(held), false);
    if (force)
        for (Voice& t : tails)
            t.state = State::free;
    for (Voice& v : voices)
    {
        if (force)
            v.state = State::free;
        else if (v.state == State::attack || v.state == State::sounding)
            startRelease(v);
    }
}

void SampleEngine::render(float* left, float* right, int n) noexcept
{
    if (sound == nullptr || n <= 0)
        return;
    for (Voice& v : voices)
        if (v.state != State::free)
            renderVoice(v, left, right, n);
    for (Voice& t : tails)
        if (t.state != State::free)
            renderVoice(t, left, right, n);
}

void SampleEngine::renderVoice(Voice& v, float* left, float* right, int n) const noexcept
{
    // Eight samples at a time wherever that fits: past the attack, every read in range, on one
    // side of the loop start; one sample at a time elsewhere. Both do exactly the same per sample.
    const bool lanesFit = (v.stride == 1 || (v.stride == 2 && v.rightOffset == 1))
                          && (v.loop ? v.loopEnd : v.frames) <= kMostLaneFrames;
    int i = 0;
    while (i < n && v.state != State::free)
    {
        if (lanesFit && n - i >= kLanes)
        {
            const int played = playSpan(v, left + i, right + i, n - i);
            if (played > 0)
            {
                i += played;
                continue;
            }
        }
        playSample(v, left[i], right[i]);
        ++i;
    }
}

int SampleEngine::playSpan(Voice& v, float* left, float* right, int n) const noexcept
{
    // While 1 <= position < directEnd the four frames p-1 .. p+2 are read straight, no wrap.
    const double directEnd = double((v.loop ? v.loopEnd : v.frames) - 2);
    if (v.state == State::attack || !(v.position >= 1.0) || !(v.position < directEnd))
        return 0;
    const double loopStart = double(v.loopStart);
    const bool inLoop = v.loop && v.position >= loopStart;
    Lanes s;
    s.data = v.data;
    s.step = v.step;
    s.envFactor = v.state == State::sounding ? 1.0f : v.releaseCoef;
    s.gainFactor = inLoop ? v.loopDecay : 1.0;
    s.gain = v.gain;
    s.runEnd = v.loop && !inLoop ? std::min(directEnd, loopStart) : directEnd;
    s.position = v.position;
    s.env = v.env;
    s.loopGain = v.loopGain;
    const int played = v.stride == 2 ? playStereoLanes(s, left, right, n) : playMonoLanes(s, left, right, n);
    v.position = s.position;
    v.env = s.env;
    v.loopGain = s.loopGain;
    wrap(v);
    return played;
}

void SampleEngine::wrap(Voice& v) noexcept
{
    if (v.loop && v.position >= double(v.loopEnd))
    {
        const double loopLength = double(v.loopEnd - v.loopStart);
        v.position -= loopLength;
        // Only a step longer than the loop needs more than one wrap.
        if (v.position >= double(v.loopEnd))
            v.position = double(v.loopStart) + std::fmod(v.position - double(v.loopStart), loopLength);
    }
}

void SampleEngine::playSample(Voice& v, float& left, float& right) const noexcept
{
    if (!v.loop && v.position >= double(v.frames))
    {
        v.state = State::free;
        return;
    }
    const int64_t p = int64_t(v.position);
    const float t = float(v.position - double(p));
    float l[4], r[4];
    for (int j = 0; j < 4; ++j)
    {
        int64_t index = p - 1 + j;
        if (v.loop && index >= v.loopEnd)
            index = (index - v.loopStart) % (v.loopEnd - v.loopStart) + v.loopStart;
        if (index < 0 || index >= v.frames)
        {
            l[j] = r[j] = 0.0f;
            continue;
        }
        l[j] = float(v.data[index * v.stride]);
        r[j] = float(v.data[index * v.stride + v.rightOffset]);
    }
    const float outL = dsp::catmullRom(l[0], l[1], l[2], l[3], t);
    const float outR = dsp::catmullRom(r[0], r[1], r[2], r[3], t);

    if (v.state == State::release || v.state == State::fade)
    {
        v.env *= v.releaseCoef;
    }
    else if (v.state == State::attack)
    {
        v.env += v.attackStep;
        if (v.env >= 1.0f)
        {
            v.env = 1.0f;
            v.state = State::sounding;
        }
    }
    if (v.loop && v.position >= double(v.loopStart))
        v.loopGain *= v.loopDecay;

    const float g = float(v.loopGain) * (v.gain * v.env);
    left += g * outL;
    right += g * outR;

    if (((v.state == State::release || v.state == State::fade) && v.env < kSilentEnv) || v.loopGain < kSilentLoopGain)
    {
        v.state = State::free;
        return;
    }
    v.position += v.step;
    wrap(v);
}

int SampleEngine::activeVoices() const noexcept
{
    int count = 0;
    for (const Voice& v : voices)
        count += v.state != State::free ? 1 : 0;
    return count;
}
} // namespace sv::nsmp
