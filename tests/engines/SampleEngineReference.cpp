/*
 * A sample-playback engine with a pool of voices and a pool of tails. noteOn picks a zone by the
 * octave-shifted key and velocity and claims a voice: a free one, else the oldest releasing or
 * fading one, else the oldest. A stolen voice is copied into a tail that fades out over a few
 * milliseconds. noteOff, setSustain and allNotesOff move voices into release. render adds every
 * active voice and tail into the caller's buffers through renderVoice, which reads 16-bit frames
 * with cubic interpolation, loops them, and steps each voice through attack, sounding, release or
 * fade, and free. Until setSound gives a sound, noteOn only marks keys held and render does
 * nothing.
 */
#include "tests/engines/SampleEngineReference.h"
#include "engines/TailSlot.h"

#include <algorithm>
#include <cmath>

namespace sv::nsmp_reference
{
namespace
{
constexpr double kDefaultRate = 48000.0;
constexpr float kSilentEnv = 0.0001f;    // -80 dB: a releasing voice ends here
// A looped voice also ends once its decaying loop gain falls below this (−80 dB).
constexpr double kSilentLoopGain = 0.0001;
constexpr double kFadeSeconds = 0.003;   // time constant of a retriggered voice's fade
constexpr double kMinReleaseSeconds = 0.005;
// 16-bit samples are taken as integers; 1.4 / 32768 brings full scale to 1.4.
constexpr double kLevel = 1.4 / 32768.0;

/** 4-point Catmull-Rom between y0 and y1, t in [0, 1). */
inline float cubic(float ym1, float y0, float y1, float y2, float t) noexcept
{
    // At t = 0 it returns y0 exactly and it approaches y1 as t nears 1, so the curve passes
    // through every frame.
    return y0
           + t * (0.5f * (y1 - ym1)
                  + t * ((ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2) + t * (0.5f * (y2 - ym1) + 1.5f * (y0 - y1))));
}
} // namespace

SampleEngine::SampleEngine() noexcept = default;

void SampleEngine::prepare(double rate) noexcept
{
    // Bad rates fall back to 48 kHz. serialCounter is not reset, so voice ages keep their order
    // across prepare.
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
    // Voices point into the old sound's data, so all of them are freed before the sound changes.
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
    // Per-sample factor e^(−1/(0.003·rate)): about 0.99308 at 48 kHz, which drops the level to
    // e^−1 in 3 ms.
    slot->releaseCoef = float(std::exp(-1.0 / (kFadeSeconds * sampleRate)));
}

const SampleSound::Zone* SampleEngine::findZone(int k, int vel) const noexcept
{
    // Zones naming a stroke index outside the sound are never chosen.
    const int strokes = int(sound->strokes.size());
    auto playable = [&](const SampleSound::Zone& z) {
        return z.lowKey <= k && k <= z.highKey && z.stroke >= 0 && z.stroke < strokes;
    };
    for (const SampleSound::Zone& z : sound->zones)
        if (playable(z) && z.velLow <= vel && vel <= z.velHigh)
            return &z;
    // No zone covers this velocity, so the first zone for the key plays regardless of velocity.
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
    // No voice is free: steal the oldest (lowest serial) releasing or fading voice, and failing
    // that the oldest of all.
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
    // The key is marked held even without a sound or with velocity 0, so a later sustain release
    // still sees it as down.
    held[key] = true;
    if (sound == nullptr || vel <= 0)
        return;
    vel = std::min(vel, 127);
    // The octave shift is done in 64 bits so a huge octave cannot overflow. The zone uses the
    // shifted key, but the voice keeps the unshifted key for noteOff.
    const int k = int(std::clamp<int64_t>(int64_t(key) + 12 * int64_t(octave), 0, 127));
    const SampleSound::Zone* zone = findZone(k, vel);
    if (zone == nullptr)
        return;
    const SampleSound::Stroke& s = sound->strokes[std::size_t(zone->stroke)];

    const float fade = float(std::exp(-1.0 / (kFadeSeconds * sampleRate)));
    for (Voice& v : voices)
    {
        // Restriking a key fades its existing voices out in 3 ms instead of cutting them.
        if (v.state != State::free && v.key == key)
        {
            v.state = State::fade;
            v.releaseCoef = fade;
        }
    }

    Voice& v = pickVoice();
    if (v.state != State::free)
        keepTail(v);
    v.stroke = &s;
    v.data = s.data.data();
    v.stride = std::max(s.channels, 1);
    // Mono strokes and strokes with three or more channels read the first channel on both sides;
    // only stereo reads the second channel for the right.
    v.rightOffset = s.channels == 2 ? 1 : 0;
    // Frames are capped to what data holds, so reads never pass the buffer; a stroke with no
    // channels gets no frames.
    v.frames = s.channels >= 1 ? std::min<int64_t>(std::max(s.frames, 0), int64_t(s.data.size()) / v.stride) : 0;
    // A loop outside the readable frames plays as no loop.
    v.loop = s.loop && s.loopStart >= 0 && s.loopStart < s.loopEnd && s.loopEnd <= v.frames;
    v.loopStart = s.loopStart;
    v.loopEnd = s.loopEnd;

    v.state = State::attack;
    v.key = key;
    v.sustained = false;
    v.position = 0.0;
    v.loopGain = 1.0;
    // One-shot voices ignore key-up: either the zone says so, or the stroke has no usable loop and
    // the sound does not release unlooped strokes on key-up.
    v.oneShot = zone->oneShot || (!v.loop && !sound->releaseUnloopedOnKeyUp);

    const double strokeRate = s.sampleRate > 0.0 && std::isfinite(s.sampleRate) ? s.sampleRate : kDefaultRate;
    // Step in source frames per output sample, from tune in cents plus the key's distance from the
    // root, times the rate ratio. E.g. an octave above the root with a 44.1 kHz stroke at 48 kHz
    // gives 2 × 0.91875 = 1.8375.
    const double step = std::exp2((double(tune) / 100.0 + k - zone->rootKey) / 12.0) * strokeRate / sampleRate;
    v.step = step > 0.0 && std::isfinite(step) ? step : 1.0;

    const double sensitivity = std::clamp(double(velocity), 0.0, 1.0);
    double db;
    // With a zone reference velocity, playing above it boosts and below it cuts, within −36..+6
    // dB; e.g. zone 90, velocity 127, sensitivity 1 gives +10.5 dB, clamped to +6. Without one,
    // velocity 127 is 0 dB and 1 is about −35.7 dB.
    if (zone->velocity > 0)
        db = std::clamp(-36.0 * sensitivity * double(zone->velocity - vel) / 127.0, -36.0, 6.0);
    else
        db = -36.0 * sensitivity * (1.0 - double(vel) / 127.0);
    v.gain = float(std::pow(10.0, db / 20.0) * kLevel);

    // Attacks of 1 ms or less start at full level; longer ones rise linearly from 0 over attack
    // seconds.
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

    // loopDecay is in dB per second inside the loop, turned into a per-sample factor: 12 dB/s
    // leaves about 0.25 of the level after one second.
    v.loopDecay = v.loop && s.loopDecay > 0.0 ? std::pow(10.0, -s.loopDecay / (20.0 * sampleRate)) : 1.0;
    // Serials order voices by age for stealing.
    v.serial = ++serialCounter;
}

void SampleEngine::noteOff(int key) noexcept
{
    if (key < 0 || key >= 128)
        return;
    held[key] = false;
    for (Voice& v : voices)
    {
        // Only voices in attack or sounding respond; released, fading and free voices are left
        // alone.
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
        // Voices whose keys are still held keep sounding. The rest release, unless they are
        // one-shots or already past sounding.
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
    // Force also silences tails at once; otherwise tails go on fading by themselves.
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
    // Voices add into left and right rather than overwrite them.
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
    const int16_t* const data = v.data;
    const int64_t frames = v.frames;
    const bool loop = v.loop;
    const int64_t loopStart = v.loopStart;
    const int64_t loopEnd = v.loopEnd;
    const int64_t loopLength = loopEnd - loopStart;
    const double loopStartPos = double(loopStart);
    const double loopEndPos = double(loopEnd);
    // While 1 <= position < directEnd the four frames p-1 .. p+2 are read straight, no wrap.
    const double directEnd = double((loop ? loopEnd : frames) - 2);
    const int64_t stride = v.stride;
    const int64_t rightOffset = v.rightOffset;
    const double step = v.step;
    const double loopDecay = v.loopDecay;
    const float gain = v.gain;
    const float attackStep = v.attackStep;
    const float releaseCoef = v.releaseCoef;

    State state = v.state;
    double position = v.position;
    double loopGain = v.loopGain;
    float env = v.env;

    // Folds position back into the loop after a step past loopEnd, e.g. loop 100..104 and position
    // 104.5 give 100.5.
    auto wrap = [&] {
        if (loop && position >= loopEndPos)
        {
            position -= double(loopLength);
            // Only a step longer than the loop needs more than one wrap.
            if (position >= loopEndPos)
                position = loopStartPos + std::fmod(position - loopStartPos, double(loopLength));
        }
    };

    int i = 0;
    while (i < n)
    {
        // Fast run: no attack, every read in range, on one side of the loop start. Does exactly
        // what the sample-by-sample path below does for such samples.
        if (state != State::attack && position >= 1.0 && position < directEnd)
        {
            // A run stays on one side of loopStart, so the loop decay starts on the same sample as
            // in the slow path.
            const bool inLoop = loop && position >= loopStartPos;
            const double runEnd = loop && !inLoop ? std::min(directEnd, loopStartPos) : directEnd;
            const double gainFactor = inLoop ? loopDecay : 1.0;
            // Sounding keeps the envelope and release or fade multiply it; attack never reaches
            // this path.
            const float envFactor = state == State::sounding ? 1.0f : releaseCoef;
            do
            {
                const int64_t p = int64_t(position);
                const float t = float(position - double(p));
                const int16_t* f = data + (p - 1) * stride;
                const float l0 = f[0], r0 = f[rightOffset];
                f += stride;
                const float l1 = f[0], r1 = f[rightOffset];
                f += stride;
                const float l2 = f[0], r2 = f[rightOffset];
                f += stride;
                const float l3 = f[0], r3 = f[rightOffset];
                env *= envFactor;
                loopGain *= gainFactor;
                const float g = float(loopGain) * (gain * env);
                left[i] += g * cubic(l0, l1, l2, l3, t);
                right[i] += g * cubic(r0, r1, r2, r3, t);
                ++i;
                // A sounding voice has env 1 here, so only release, fade or the loop gain can end
                // it, as in the slow path.
                if (env < kSilentEnv || loopGain < kSilentLoopGain)
                {
                    state = State::free;
                    break;
                }
                position += step;
            } while (i < n && position < runEnd);
            if (state == State::free)
                break;
            // The run ends at runEnd or at the block end; wrap handles a step past loopEnd, and
            // the next pass re-chooses the path.
            wrap();
            continue;
        }

        // An unlooped stroke ends once position passes its last frame, without writing this
        // sample.
        if (!loop && position >= double(frames))
        {
            state = State::free;
            break;
        }
        const int64_t p = int64_t(position);
        const float t = float(position - double(p));
        float l[4], r[4];
        for (int j = 0; j < 4; ++j)
        {
            // Frames at or after loopEnd wrap into the loop; frames before 0 (position under 1) or
            // past frames read as 0.
            int64_t index = p - 1 + j;
            if (loop && index >= loopEnd)
                index = (index - loopStart) % loopLength + loopStart;
            if (index < 0 || index >= frames)
            {
                l[j] = r[j] = 0.0f;
                continue;
            }
            l[j] = float(data[index * stride]);
            r[j] = float(data[index * stride + rightOffset]);
        }
        const float outL = cubic(l[0], l[1], l[2], l[3], t);
        const float outR = cubic(r[0], r[1], r[2], r[3], t);

        if (state == State::release || state == State::fade)
        {
            env *= releaseCoef;
        }
        else if (state == State::attack)
        {
            env += attackStep;
            if (env >= 1.0f)
            {
                env = 1.0f;
                state = State::sounding;
            }
        }
        // The loop gain decays only once position is inside the loop.
        if (loop && position >= loopStartPos)
            loopGain *= loopDecay;

        const float g = float(loopGain) * (gain * env);
        left[i] += g * outL;
        right[i] += g * outR;
        ++i;

        // The sample just written still counts; the voice ends after it.
        if (((state == State::release || state == State::fade) && env < kSilentEnv) || loopGain < kSilentLoopGain)
        {
            state = State::free;
            break;
        }
        position += step;
        wrap();
    }

    // Locals are written back once per block.
    v.state = state;
    v.position = position;
    v.loopGain = loopGain;
    v.env = env;
}

int SampleEngine::activeVoices() const noexcept
{
    // Counts pool voices only; tails are not included.
    int count = 0;
    for (const Voice& v : voices)
        count += v.state != State::free ? 1 : 0;
    return count;
}
} // namespace sv::nsmp_reference
