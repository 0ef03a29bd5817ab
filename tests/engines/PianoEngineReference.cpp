#include "tests/engines/PianoEngineReference.h"
#include "engines/TailSlot.h"

#include "formats/npno/PianoSound.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace sv::piano_reference
{
namespace
{
/// Output level of a full-scale stroke at velocity 127.
constexpr double kHeadroom = 0.35;
constexpr double kInt16Scale = 1.0 / 32767.0;
/// A voice whose envelope falls below this is inaudible and is freed.
constexpr double kSilentEnvelope = 0.0001;
/// Recordings are pitched for 44.1 kHz; decay factors are given per sample at 22.05 kHz.
constexpr double kStrokeRateHz = 44100.0;
constexpr double kDecayRateHz = 22050.0;

/** Attenuation asked for by a velocity, in 0.1 dB: 0 at 127, 200 (20 dB) below about 13. */
double velocityAttenuation(int velocity) noexcept
{
    const int v = std::clamp(velocity, 1, 127);
    return std::clamp(-200.0 * std::log10(v / 127.0), 0.0, 200.0);
}

/** The stroke of a group and type for a level x in 0.1 dB: the first one, replaced by each
    later one whose level is no more than half-way above x from the previous one. This is the
    rule of `npno::Piano::strokeFor`, taking the level itself so that a fractional attenuation
    (the decayed level of a released note) chooses the release noise. */
int strokeAtLevel(const npno::Piano& piano, int group, int type, double x) noexcept
{
    int chosen = -1;
    int previousLevel = 0;
    for (const auto& s : piano.strokes)
    {
        if (s.group != group || s.type != type)
            continue;
        if (chosen < 0)
            chosen = s.index;
        else if (x >= s.level - (s.level - previousLevel) / 2)
            chosen = s.index;
        previousLevel = s.level;
    }
    return chosen;
}

/** The model keeps decay factors in (0, 1]; anything else would silence or blow up a voice. */
double usableDecay(double factor) noexcept
{
    return factor > 0.0 && factor <= 1.0 ? factor : 1.0;
}

/** Catmull-Rom through y1..y2 at fraction f, single precision. */
inline float interpolate(float y0, float y1, float y2, float y3, float f) noexcept
{
    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * f + c2) * f + c1) * f + y1;
}

/** Copies frames j-1..j+2 into out for the rare reads at the edges of the audio: a frame
    before the start or past an unlooped end is silence, one past the loop end folds back into
    the loop. `readable` is the loop end with a loop, else the frame count. */
template <int Stride>
[[gnu::noinline]] void gatherEdge(int16_t* out, const int16_t* data, int j, int readable, bool loop, int loopStart,
                                  int loopFrames) noexcept
{
    for (int k = 0; k < 4; ++k)
    {
        int frame = j - 1 + k;
        if (frame >= readable && loop)
            frame = loopStart + (frame - loopStart) % loopFrames;
        const bool silent = frame < 0 || frame >= readable;
        for (int c = 0; c < Stride; ++c)
            out[k * Stride + c] = silent ? int16_t {0} : data[frame * Stride + c];
    }
}
} // namespace

void PianoEngine::prepare(double sampleRateHz) noexcept
{
    sampleRate = sampleRateHz > 0.0 && std::isfinite(sampleRateHz) ? sampleRateHz : 48000.0;
    decayExponent = kDecayRateHz / sampleRate;
    fadeCoefficient = std::exp(-1.0 / (0.002 * sampleRate));
    followerCoefficient = static_cast<float>(std::exp(-1.0 / (0.05 * sampleRate)));
    allNotesOff(true);
}

void PianoEngine::setSound(const PianoSound* newSound) noexcept
{
    for (auto& v : voices)
        v.state = Free;
    for (auto& t : tails)
        t.state = Free;
    sound = newSound;
}

void PianoEngine::keepTail(const Voice& stolen) noexcept
{
    if (stolen.state == Free)
        return;
    Voice* slot = &tailSlot(tails, [](const Voice& t) { return t.state == Free; },
                            [](const Voice& t) { return t.stamp; });
    *slot = stolen;
    slot->state = Fading;
    slot->releaseFactor = fadeCoefficient;
}

void PianoEngine::noteOn(int key, int velocity) noexcept
{
    if (key < 0 || key > 127)
        return;
    held[key] = true;
    if (sound == nullptr || velocity <= 0)
        return;

    const npno::Piano& piano = sound->piano;
    const int k = static_cast<int>(std::clamp<long long>(static_cast<long long>(key) + transpose, 0, 127));

    int zone = -1;
    for (std::size_t z = 0; z < piano.zones.size(); ++z)
    {
        if (piano.zones[z].lowKey <= k && k <= piano.zones[z].highKey)
        {
            zone = static_cast<int>(z);
            break;
        }
    }
    if (zone < 0)
        return;
    const int root = piano.zones[static_cast<std::size_t>(zone)].root;

    // Velocity compression toward 127; the clamp before rounding also keeps a NaN setting out.
    double compressed = 127.0 - dynamics * (127.0 - velocity);
    compressed = compressed >= 1.0 ? std::min(compressed, 127.0) : 1.0;
    const int v = std::max(static_cast<int>(std::lround(compressed)), 1);

    const auto playable = [this](int index) {
        return index >= 0 && static_cast<std::size_t>(index) < sound->audio.size()
               && !sound->audio[static_cast<std::size_t>(index)].samples.empty()
               && sound->audio[static_cast<std::size_t>(index)].frames > 0;
    };
    int s = -1;
    if (stringRes && sustain && sound->hasPedalStrokes)
        s = piano.strokeFor(zone, v, velocityOffset, 1);
    if (!playable(s))
        s = piano.strokeFor(zone, v, velocityOffset, 0);
    if (!playable(s))
        return;
    const StrokeAudio& audio = sound->audio[static_cast<std::size_t>(s)];

    const double step = std::pow(2.0, (tune / 100.0 + k - root - 4) / 12.0) * kStrokeRateHz / sampleRate;
    if (!(step > 0.0) || !std::isfinite(step))
        return;

    // The key's previous voice makes way in 2 ms; its release noise plays on.
    for (auto& other : voices)
    {
        if (other.key == key && !other.releaseNoise && (other.state == Playing || other.state == Releasing))
        {
            other.state = Fading;
            other.releaseFactor = fadeCoefficient;
        }
    }

    Voice& voice = chooseVoice(nullptr);
    keepTail(voice);
    voice = Voice {};
    voice.state = Playing;
    voice.stroke = &audio;
    voice.key = key;
    voice.zone = zone;
    voice.velocity = v;
    voice.undamped = k >= piano.undampedFromKey;
    voice.step = step;

    // Gain follows (v / 127)^2, down to 20 dB below full.
    const double h = -200.0 * std::log10(v / 127.0);
    voice.gain = std::pow(10.0, -std::min(h, 200.0) / 100.0) * kHeadroom * kInt16Scale;

    // The recording's decay depends on how far the key is from the recorded one.
    const int d = root - k;
    const int decayIndex = d < -1 ? 0 : std::min(d, 12) + 1;
    voice.decayFactor = std::pow(usableDecay(audio.decay[decayIndex]), decayExponent);
    voice.loopDecayFactor = std::pow(usableDecay(audio.loopDecay), decayExponent);

    attachStroke(voice, audio, true);
    voice.stamp = ++serial;
}

void PianoEngine::noteOff(int key) noexcept
{
    if (key < 0 || key > 127)
        return;
    held[key] = false;
    for (auto& v : voices)
    {
        if (v.state != Playing || v.key != key)
            continue;
        if (sustain)
            v.sustained = true;
        else
            releaseVoice(v);
    }
}

void PianoEngine::setSustain(bool down) noexcept
{
    if (down)
    {
        sustain = true;
        return;
    }
    if (!sustain)
        return;
    sustain = false;
    for (auto& v : voices)
        if (v.state == Playing && v.sustained && !held[v.key])
            releaseVoice(v);
}

void PianoEngine::allNotesOff(bool force) noexcept
{
    sustain = false;
    std::fill(std::begin(held), std::end(held), false);
    if (force)
    {
        for (auto& v : voices)
            v.state = Free;
        for (auto& t : tails)
            t.state = Free;
        return;
    }
    if (sound == nullptr)
        return;
    for (auto& v : voices)
    {
        // Undamped strings would ring on after their key was let go; they stop here as well.
        const bool ringing = v.undamped && !v.releaseNoise && (v.state == Playing || v.state == Releasing);
        if (ringing)
        {
            v.state = Fading;
            v.releaseFactor = fadeCoefficient;
        }
        else if (v.state == Playing)
        {
            releaseDamped(v);
        }
    }
}

int PianoEngine::activeVoices() const noexcept
{
    int count = 0;
    for (const auto& v : voices)
        count += v.state != Free ? 1 : 0;
    return count;
}

void PianoEngine::releaseVoice(Voice& v) noexcept
{
    if (sound == nullptr)
        return;
    if (v.undamped)
    {
        // No damper: the string rings on with its recorded decay.
        v.state = Releasing;
        v.releaseFactor = 1.0;
        return;
    }
    releaseDamped(v);
}

void PianoEngine::releaseDamped(Voice& v) noexcept
{
    const int kk = static_cast<int>(std::clamp<long long>(static_cast<long long>(transpose) + v.key, 0, 127));
    int db = sound->piano.releaseDb[static_cast<std::size_t>(kk)];
    if (softRelease || db == 0)
        db = v.stroke->releaseDb[softRelease ? 1 : 0];
    if (db <= 0)
        db = 40;

    // The damper takes the note 60 dB down in 10^(dB/20) * 1.5 ms (times the release setting).
    double tau = release * std::pow(10.0, db / 20.0) * 0.0015 / 6.91;
    if (!(tau >= 0.002))
        tau = 0.002;
    v.releaseFactor = std::exp(-1.0 / (tau * sampleRate));
    v.state = Releasing;
    startReleaseNoise(v);
}

void PianoEngine::startReleaseNoise(Voice& v) noexcept
{
    if (v.releaseNoise || !(releaseNoiseGain > 0.0f) || !sound->hasReleaseStrokes)
        return;

    // A note that has died away makes a quieter noise: its decay adds to the attenuation.
    const float r = v.peak > 0.0f ? v.level / v.peak : 0.0f;
    const double a = r > 0.000001f ? -100.0 * std::log10(std::min(r, 1.0f)) : 600.0;
    double x = velocityOffset + velocityAttenuation(v.velocity) + a;
    if (x > 300.0)
        return;

    const int s = strokeAtLevel(sound->piano, v.zone, 2, x);
    if (s < 0 || static_cast<std::size_t>(s) >= sound->audio.size())
        return;
    const StrokeAudio& audio = sound->audio[static_cast<std::size_t>(s)];
    if (audio.samples.empty() || audio.frames <= 0)
        return;
    const int difference = audio.noiseLevelDiff - audio.level;
    x += difference > 0 ? difference : 50;

    Voice& noise = chooseVoice(&v);
    keepTail(noise);
    noise = Voice {};
    noise.state = Releasing;
    noise.releaseNoise = true;
    noise.stroke = &audio;
    noise.key = v.key;
    noise.zone = v.zone;
    noise.velocity = v.velocity;
    noise.step = v.step;
    noise.gain = releaseNoiseGain * std::pow(10.0, -x / 100.0) * kHeadroom * kInt16Scale;
    // The noise plays once to its end, without decay and without looping.
    attachStroke(noise, audio, false);
    noise.stamp = ++serial;
}

PianoEngine::Voice& PianoEngine::chooseVoice(const Voice* except) noexcept
{
    for (auto& v : voices)
        if (&v != except && v.state == Free)
            return v;

    Voice* oldestNotPlaying = nullptr;
    Voice* oldest = nullptr;
    for (auto& v : voices)
    {
        if (&v == except)
            continue;
        if (v.state != Playing && (oldestNotPlaying == nullptr || v.stamp < oldestNotPlaying->stamp))
            oldestNotPlaying = &v;
        if (oldest == nullptr || v.stamp < oldest->stamp)
            oldest = &v;
    }
    return oldestNotPlaying != nullptr ? *oldestNotPlaying : *oldest;
}

void PianoEngine::attachStroke(Voice& v, const StrokeAudio& audio, bool allowLoop) const noexcept
{
    v.stride = sound->channels == 2 ? 2 : 1;
    v.data = audio.samples.data();
    const std::size_t available = audio.samples.size() / static_cast<std::size_t>(v.stride);
    v.frames = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(audio.frames, 0)), available));
    v.loop = allowLoop && audio.loop && audio.loopStart >= 0 && audio.loopEnd > audio.loopStart
             && audio.loopEnd <= v.frames;
    v.loopStart = v.loop ? audio.loopStart : 0;
    v.loopEnd = v.loop ? audio.loopEnd : 0;
}

void PianoEngine::render(float* left, float* right, int n) noexcept
{
    if (sound == nullptr || n <= 0)
        return;
    const auto play = [&](Voice& v) {
        if (v.state == Free)
            return;
        if (v.stride == 2)
            renderVoice<true>(v, left, right, n);
        else
            renderVoice<false>(v, left, right, n);
    };
    for (auto& v : voices)
        play(v);
    for (auto& t : tails)
        play(t);
}

template <bool Stereo>
void PianoEngine::renderVoice(Voice& v, float* left, float* right, int n) const noexcept
{
    constexpr int stride = Stereo ? 2 : 1;
    const int16_t* const data = v.data;
    const bool loop = v.loop;
    const int frames = v.frames;
    const int loopStart = v.loopStart;
    const int loopEnd = v.loopEnd;
    const int loopFrames = loopEnd - loopStart;
    const int readable = loop ? loopEnd : frames; // frames that can be read directly
    const double loopLength = static_cast<double>(loopFrames);
    const double step = v.step;
    const double releaseFactor = v.state == Playing ? 1.0 : v.releaseFactor;
    const double beforeLoop = v.decayFactor * releaseFactor;
    const double inLoop = v.loopDecayFactor * releaseFactor;
    const double gain = v.gain;
    const float follower = followerCoefficient;

    double position = v.position;
    double envelope = v.envelope;
    float level = v.level;
    float peak = v.peak;

    int16_t edge[4 * stride]; // the four frames around j gathered at the edges of the audio

    for (int i = 0; i < n; ++i)
    {
        if (!loop && position >= frames)
        {
            v.state = Free;
            return;
        }

        const int j = static_cast<int>(position);
        const float f = static_cast<float>(position - j);
        const int16_t* p = edge;
        if (j >= 1 && j + 2 < readable)
            p = data + (j - 1) * stride;
        else
            gatherEdge<stride>(edge, data, j, readable, loop, loopStart, loopFrames);
        const float l0 = p[0], l1 = p[stride], l2 = p[2 * stride], l3 = p[3 * stride];

        const float yl = interpolate(l0, l1, l2, l3, f);
        float yr = yl;
        if constexpr (Stereo)
            yr = interpolate(p[1], p[stride + 1], p[2 * stride + 1], p[3 * stride + 1], f);
        const float g = static_cast<float>(gain * envelope);
        left[i] += yl * g;
        right[i] += yr * g;

        level = std::max(level * follower, static_cast<float>(envelope) * (std::fabs(yl) + std::fabs(yr)) * 0.5f);
        if (level < 1.0e-30f)
            level = 0.0f; // a long digital silence would otherwise decay it into denormals
        peak = std::max(peak, level);

        envelope *= loop && position >= loopStart ? inLoop : beforeLoop;
        if (envelope < kSilentEnvelope)
        {
            v.state = Free;
            return;
        }

        position += step;
        if (loop && position >= loopEnd)
        {
            // One step can span several loops on high keys over short loops.
            position -= loopLength;
            if (position >= loopEnd)
                position = loopStart + std::fmod(position - loopStart, loopLength);
        }
    }

    v.position = position;
    v.envelope = envelope;
    v.level = level;
    v.peak = peak;
}
} // namespace sv::piano_reference
