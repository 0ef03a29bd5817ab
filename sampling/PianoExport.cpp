/*
 * Turns a loaded piano into a sampled instrument for the .psnd writer. convert first gives each
 * decoded main (type 0) or release-noise (type 2) recording a stroke. Then, for every key, it
 * finds the key's zone, and Converter::zonesFor splits velocities 1..127 into runs that share a
 * recording. emit makes each run a zone with its decay, loop decay, release time or gain, and
 * release-noise zones also measure the held note's fall on a private engine. Only after that is
 * the audio moved into the strokes.
 */
#include "sampling/PianoExport.h"

#include "engines/PianoEngine.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace sv::pianoexport
{
namespace
{
// Covers frames 0..48000 at 48 kHz, so the late window in heldDecayDb ends on the last frame
// rendered.
constexpr int kMeasureFrames = 48001;

bool stopped(const std::atomic<bool>* cancel) noexcept
{
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

/** dB per second of a per-sample factor at 22050 Hz; 0 unless it lies strictly in (0, 1). */
float fallPerSecond(double factor)
{
    // For example, 0.9999 gives 20 × 4.34e-5 × 22050 ≈ 19.2 dB/s.
    return factor > 0.0 && factor < 1.0 ? static_cast<float>(-20.0 * std::log10(factor) * 22050.0) : 0.0f;
}

/** How far a held note has fallen after about a second: the power of 20..70 ms against that
    of 950..1000 ms, in dB, 0..25.5. */
float heldDecayDb(const sv::PianoSound& piano, int key, int velocity, std::vector<float>& left, std::vector<float>& right)
{
    // A fresh engine for each measure, with every player setting fixed here, so the settings of
    // the piano in use do not change the result.
    auto engine = std::make_unique<sv::PianoEngine>();
    engine->prepare(48000.0);
    engine->setSound(&piano);
    engine->tune = 0.0f;
    engine->transpose = 0;
    engine->velocityOffset = 0;
    engine->dynamics = 1.0f;
    engine->release = 1.0f;
    engine->softRelease = false;
    engine->stringRes = true;
    engine->releaseNoiseGain = 0.0f;
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    engine->noteOn(key, velocity);
    for (int done = 0; done < kMeasureFrames;)
    {
        const int n = std::min(512, kMeasureFrames - done);
        engine->render(left.data() + done, right.data() + done, n);
        done += n;
    }
    auto power = [&](int from, int to) { // mean of L² + R² over from..to inclusive
        double sum = 0.0;
        for (int i = from; i <= to; ++i)
            sum += static_cast<double>(left[static_cast<size_t>(i)]) * left[static_cast<size_t>(i)]
                   + static_cast<double>(right[static_cast<size_t>(i)]) * right[static_cast<size_t>(i)];
        return sum / (to - from + 1);
    };
    // At 48 kHz, frames 960..3359 are 20..70 ms and 45601..48000 are 950..1000 ms. An early power
    // 100 times the late one gives 20 dB; silence at the end gives 120, which is clipped to 25.5.
    const double early = power(960, 3359);
    const double late = power(45601, 48000);
    double held = 0.0;
    if (early <= 0.0)
        held = 0.0;
    else if (late <= 0.0)
        held = 120.0;
    else
        held = std::max(10.0 * std::log10(early / late), 0.0);
    return static_cast<float>(std::min(held, 25.5));
}

// Shares the piano, the output and the recording-to-stroke map between zonesFor and emit. left and
// right are scratch buffers for heldDecayDb and must hold kMeasureFrames before any release zone
// is made.
struct Converter
{
    sv::PianoSound& piano;
    Converted& out;
    std::vector<int> newIndex; ///< per recording, its stroke or -1
    std::vector<float> left, right;
    const std::atomic<bool>* cancel;

    void emit(int key, int zoneIndex, int type, int velLow, int velHigh, int recording)
    {
        const auto& zone = piano.piano.zones[static_cast<size_t>(zoneIndex)];
        sv::nsmp::SampleSound::Zone z;
        z.rootKey = zone.root + 4;
        z.lowKey = key;
        z.highKey = key;
        z.velLow = velLow;
        z.velHigh = velHigh;
        z.stroke = newIndex[static_cast<size_t>(recording)];
        z.oneShot = false;
        z.velocity = -1;
        sv::psnd::ZoneExtra extra;
        extra.decay = 0.0f;
        extra.loopDecay = 0.0f;
        extra.releaseTime = -1.0f;
        extra.gainDb = 0.0f;
        extra.releaseTrigger = false;
        extra.heldDecayDb = 0.0f;

        const auto& a = piano.audio[static_cast<size_t>(recording)];
        if (type == 0)
        {
            const int k = zone.root - key;
            // Gives an index 0..13 into the recording's decays by distance below the root. A key
            // at the root gives 1, three keys below gives 4, any key above gives 0, and twelve or
            // more below gives 13.
            const int index = k < -1 ? 0 : k < 12 ? k + 1 : 13;
            extra.decay = fallPerSecond(a.decay[index]);
            extra.loopDecay = a.loop ? fallPerSecond(a.loopDecay) : 0.0f;
            // Keys from undampedFromKey up release over 60 s. Other keys take the key's release
            // dB, else the recording's first, else 40. 40 dB gives 100 × 0.0015 × 80/60 = 0.2 s,
            // and the result is never under 5 ms.
            if (key >= piano.piano.undampedFromKey)
                extra.releaseTime = 60.0f;
            else
            {
                double b = piano.piano.releaseDb[static_cast<size_t>(key)];
                if (b == 0.0)
                    b = a.releaseDb[0];
                if (b <= 0.0)
                    b = 40.0;
                extra.releaseTime = static_cast<float>(std::max(std::pow(10.0, b / 20.0) * 0.0015 * 80.0 / 60.0, 0.005));
            }
            ++out.mainZones;
        }
        else
        {
            const auto& s = piano.piano.strokes[static_cast<size_t>(recording)];
            // Noise above the stroke's level sets the gain a fifth of the difference below -12 dB,
            // so a difference of 10 gives -14 dB.
            extra.gainDb = s.noiseLevelDiff > s.level ? static_cast<float>((s.noiseLevelDiff - s.level) * -0.2 - 12.0)
                                                      : -22.0f;
            extra.releaseTrigger = true;
            extra.releaseTime = 0.3f;
            const int sum = velLow + velHigh + 1; // start + v
            // Measures at the run's middle velocity: 64..127 plays 95.
            const int velocity = sum < 3 ? 1 : std::min((sum - 1) / 2, 127);
            extra.heldDecayDb = heldDecayDb(piano, key, velocity, left, right);
            ++out.releaseZones;
        }
        out.sound.zones.push_back(z);
        out.zoneExtras.push_back(extra);
    }

    bool zonesFor(int key, int zoneIndex, int type)
    {
        auto hasStroke = [&](int r) {
            return r >= 0 && static_cast<size_t>(r) < newIndex.size() && newIndex[static_cast<size_t>(r)] >= 0;
        };
        int a = piano.piano.strokeFor(zoneIndex, 1, 0, type);
        int start = 1;
        for (int v = 2; v <= 128; ++v)
        {
            // Velocity 128 yields -2, which differs from every result, so the last run is emitted
            // too. A run is emitted only when its recording exists and received a stroke.
            const int d = v == 128 ? -2 : piano.piano.strokeFor(zoneIndex, v, 0, type);
            if (d != a)
            {
                // Cancel is checked once per run, before the costly emit.
                if (stopped(cancel))
                    return false;
                if (a >= 0 && hasStroke(a))
                    emit(key, zoneIndex, type, start, v - 1, a);
                start = v;
                a = d;
            }
        }
        return true;
    }
};
} // namespace

bool convert(sv::PianoSound& piano, Converted& out, std::string& error, const std::atomic<bool>* cancel)
{
    out = Converted {};
    out.sound.path = piano.path;
    out.sound.name = piano.displayName();
    out.sound.formatVersion = 0;
    out.sound.releaseUnloopedOnKeyUp = true;

    Converter c { piano, out, std::vector<int>(piano.audio.size(), -1), {}, {}, cancel };
    for (size_t j = 0; j < piano.audio.size(); ++j)
    {
        const auto& a = piano.audio[j];
        // Recordings with no audio, or of other types, keep -1 and get no stroke.
        if (a.samples.empty() || (a.type != 0 && a.type != 2))
            continue;
        sv::nsmp::SampleSound::Stroke stroke;
        const int channels = std::max(piano.channels, 1);
        // frames never exceeds what the samples hold, so the resize at the end only shortens the
        // data.
        stroke.frames = std::min(a.frames, static_cast<int>(a.samples.size() / static_cast<size_t>(channels)));
        stroke.channels = piano.channels;
        stroke.sampleRate = 44100.0;
        stroke.loop = a.type == 0 && a.loop;
        stroke.loopStart = a.loopStart;
        stroke.loopEnd = a.loopEnd;
        stroke.loopDecay = 0.0;
        stroke.decay = 0.0;
        c.newIndex[j] = static_cast<int>(out.sound.strokes.size());
        out.sound.strokes.push_back(std::move(stroke));
    }
    if (out.sound.strokes.empty())
    {
        error = "El piano no tiene grabaciones cargadas.";
        return false;
    }

    c.left.assign(kMeasureFrames, 0.0f);
    c.right.assign(kMeasureFrames, 0.0f);
    const auto& zones = piano.piano.zones;
    for (int key = 0; key < 128; ++key)
    {
        // Each key uses the first zone whose range holds it; keys in no zone get no zones.
        int z = -1;
        for (size_t i = 0; i < zones.size(); ++i)
            if (zones[i].lowKey <= key && key <= zones[i].highKey)
            {
                z = static_cast<int>(i);
                break;
            }
        if (z < 0)
            continue;
        // A false from zonesFor only means cancelled.
        if (!c.zonesFor(key, z, 0) || (piano.hasReleaseStrokes && !c.zonesFor(key, z, 2)))
        {
            error = "Cancelado.";
            return false;
        }
    }
    if (out.mainZones == 0)
    {
        error = "El piano no tiene zonas que tocar.";
        return false;
    }

    // The audio moves only after every zone exists, because heldDecayDb plays the piano, and it
    // must not be played once its audio is gone.
    for (size_t j = 0; j < piano.audio.size(); ++j)
        if (c.newIndex[j] >= 0)
        {
            auto& stroke = out.sound.strokes[static_cast<size_t>(c.newIndex[j])];
            stroke.data = std::move(piano.audio[j].samples);
            stroke.data.resize(static_cast<size_t>(stroke.frames) * static_cast<size_t>(std::max(stroke.channels, 1)));
        }
    return true;
}
} // namespace sv::pianoexport
