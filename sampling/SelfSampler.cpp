/*
 * Turns a `Plan` into a multisampled sound by playing a fresh `Player` once per note and velocity
 * layer. `planNotes` picks the notes; `renderTakes` records each take, optionally flattens a slow
 * decay, runs the autosample clean-up and keeps the non-silent results with their velocity ranges;
 * `assemble` converts them to 16-bit strokes under one common gain and builds key zones.
 * `renderWith` wraps that with out-of-memory handling for the organ, synth and FM entry points.
 * For FM, `probeFm` first measures note 60 through `levels`, and `applyProbe` turns that
 * measurement into loop, hold and tail settings of the plan. A cancel flag, which may be null, is
 * polled between blocks and takes throughout.
 */
#include "sampling/SelfSampler.h"

#include "sampling/SelfSamplePlayers.h"
#include "sampling/TakeCleanup.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace sv::selfsample
{
namespace
{
constexpr int kBlock = 512;       ///< frames the players render at a time
constexpr int kLeadIn = 480;      ///< 10 ms of silence before every note-on
constexpr int kLevelBlock = 2400; ///< 50 ms

// A null flag means the run can never be stopped; a relaxed load suffices because only the flag
// itself is read.
bool stopped(const std::atomic<bool>* cancel) noexcept
{
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

/** One take that the clean-up kept. */
struct KeptTake
{
    juce::AudioBuffer<float> audio;
    int note = 0;
    int velocity = 0;
    // Inclusive velocity range of the take's layer, reaching halfway to the neighbouring layers.
    int velLow = 1;
    int velHigh = 127;
    bool loop = false;
    int loopStart = 0;
    int loopEnd = 0;
    // The dB per second that `flattenTakeDecay` removed; `renderTakes` keeps it only for looped
    // takes.
    double decayRate = 0.0;
};

/** Renders one note into a take buffer: 480 frames of silence, the hold, the note-off and
    whole 512-frame blocks of tail until the player is silent or `tail` frames are covered.
    False when cancelled. */
bool recordTake(Player& player, int note, int velocity, int hold, int tail, juce::AudioBuffer<float>& buffer,
                int& noteOff, const std::atomic<bool>* cancel)
{
    // The buffer must already hold the lead-in, the hold and the tail plus up to 511 frames of
    // block overshoot; the lead-in frames are left as the caller cleared them, and a mono buffer
    // drops the right channel.
    const int channels = buffer.getNumChannels();
    float left[kBlock];
    float right[kBlock];
    int frame = kLeadIn;
    auto store = [&](int n) {
        buffer.copyFrom(0, frame, left, n);
        if (channels >= 2)
            buffer.copyFrom(1, frame, right, n);
        frame += n;
    };

    player.on(note, velocity);
    for (int done = 0; done < hold;)
    {
        if (stopped(cancel))
            return false;
        const int n = std::min(kBlock, hold - done);
        player.render(left, right, n);
        store(n);
        done += n;
    }
    // Example: hold = 48000 gives noteOff = 48480, counted from the start of the buffer.
    noteOff = frame;
    player.off(note);
    if (tail > 0)
    {
        // At least one whole block always follows the note-off, and the last block can overrun
        // `tail` by up to 511 frames; the loop ends earlier once the player reports silence.
        for (int done = 0;;)
        {
            if (stopped(cancel))
                return false;
            player.render(left, right, kBlock);
            store(kBlock);
            done += kBlock;
            if (player.silent() || done >= tail)
                break;
        }
    }
    // Shrinks the buffer to the frames actually written, keeping its contents.
    buffer.setSize(channels, frame, true, false, true);
    return true;
}

float peakOf(const juce::AudioBuffer<float>& audio)
{
    float peak = 0.0f;
    for (int c = 0; c < audio.getNumChannels(); ++c)
        peak = std::max(peak, audio.getMagnitude(c, 0, audio.getNumSamples()));
    return peak;
}

int16_t toInt16(float x, double gain) noexcept
{
    double v = static_cast<double>(x) * gain;
    // Only NaN fails `v == v`; it becomes 0. The symmetric clamp means -32768 is never produced.
    if (!(v == v))
        v = 0.0;
    v = std::clamp(v, -32767.0, 32767.0);
    return static_cast<int16_t>(std::lround(v)); // halves away from zero
}

/** The kept takes as one sound; null when `cancel` becomes true between two takes. */
std::unique_ptr<sv::nsmp::SampleSound> assemble(std::vector<KeptTake>& kept, float peak, int layers,
                                                const std::atomic<bool>* cancel)
{
    auto sound = std::make_unique<sv::nsmp::SampleSound>();
    sound->formatVersion = 0;
    sound->releaseUnloopedOnKeyUp = true;

    // One gain for every stroke keeps the relative levels between notes and layers, with the
    // loudest peak at 30000. Example: peak 0.5 gives gain 60000, so a sample of 0.25 becomes
    // 15000. A zero peak uses the 1e-6 floor instead of dividing by zero.
    const double gain = 30000.0 / std::max(static_cast<double>(peak), 1e-6);
    sound->strokes.reserve(kept.size());
    for (auto& take : kept)
    {
        if (stopped(cancel))
            return nullptr;
        sv::nsmp::SampleSound::Stroke stroke;
        const int frames = take.audio.getNumSamples();
        const int channels = take.audio.getNumChannels();
        stroke.frames = frames;
        stroke.channels = channels;
        stroke.sampleRate = kSampleRate;
        stroke.loop = take.loop;
        stroke.loopStart = take.loopStart;
        stroke.loopEnd = take.loopEnd;
        stroke.loopDecay = take.decayRate;
        stroke.decay = take.decayRate;
        // Samples are interleaved frame by frame, at index j × channels + c.
        stroke.data.resize(static_cast<size_t>(frames) * static_cast<size_t>(channels));
        for (int c = 0; c < channels; ++c)
        {
            const float* src = take.audio.getReadPointer(c);
            for (int j = 0; j < frames; ++j)
                stroke.data[static_cast<size_t>(j) * static_cast<size_t>(channels) + static_cast<size_t>(c)]
                    = toInt16(src[j], gain);
        }
        take.audio.setSize(0, 0); // the float copy is no longer needed
        sound->strokes.push_back(std::move(stroke));
    }

    // Zones: per velocity group (ascending velLow), each take reaches halfway to its kept
    // neighbours, so a dropped note is covered by the notes around it.
    std::vector<int> order(kept.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    // All takes of one layer share `velLow`, and they were pushed in ascending note order, so the
    // stable sort groups the layers and keeps notes ascending within each group.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return kept[static_cast<size_t>(a)].velLow < kept[static_cast<size_t>(b)].velLow; });
    for (size_t g = 0; g < order.size();)
    {
        size_t end = g;
        while (end < order.size() && kept[static_cast<size_t>(order[end])].velLow == kept[static_cast<size_t>(order[g])].velLow)
            ++end;
        for (size_t j = g; j < end; ++j)
        {
            const auto& take = kept[static_cast<size_t>(order[j])];
            sv::nsmp::SampleSound::Zone zone;
            zone.rootKey = take.note;
            // Example with notes 36, 48 and 60 in one group: 36 spans 0–42, 48 spans 43–54 and 60
            // spans 55–127.
            zone.lowKey = j == g ? 0 : (kept[static_cast<size_t>(order[j - 1])].note + take.note) / 2 + 1;
            zone.highKey = j + 1 == end ? 127 : (take.note + kept[static_cast<size_t>(order[j + 1])].note) / 2;
            zone.velLow = take.velLow;
            zone.velHigh = take.velHigh;
            // The position in `kept`, which matches the stroke index because strokes were pushed
            // in the same order.
            zone.stroke = order[j];
            zone.oneShot = false;
            // The recorded velocity is stored only when there are several layers; with one layer
            // it is -1.
            zone.velocity = layers > 1 ? take.velocity : -1;
            sound->zones.push_back(zone);
        }
        g = end;
    }
    return sound;
}

std::unique_ptr<sv::nsmp::SampleSound> renderTakes(const PlayerFactory& factory, const Plan& plan,
                                                   std::atomic<double>* progress, std::string& error,
                                                   const std::atomic<bool>* cancel)
{
    const std::vector<int> notes = planNotes(plan);
    if (plan.velocities.empty() || notes.empty())
    {
        error = kNothingSounds;
        return nullptr;
    }
    const int layers = static_cast<int>(plan.velocities.size());
    const int total = layers * static_cast<int>(notes.size());
    // Non-positive times give 0 frames; longer times are capped at 600 s (28,800,000 frames).
    auto framesOf = [](double seconds) {
        const double f = seconds * kSampleRate;
        return f > 0.0 ? static_cast<int>(std::min(f, 600.0 * kSampleRate)) : 0;
    };
    const int hold = framesOf(plan.holdSeconds);
    const int tail = framesOf(plan.tailSeconds);
    // The loop may not start before this frame; it is counted from the buffer start, hence the
    // lead-in, and is -1 when the plan sets no loop point.
    const int earliest = plan.loopFromSeconds > 0.0 ? framesOf(plan.loopFromSeconds) + kLeadIn : -1;

    std::vector<KeptTake> kept;
    float peak = 0.0f;
    int done = 0;
    for (int i = 0; i < layers; ++i)
    {
        const int v = plan.velocities[static_cast<size_t>(i)];
        for (const int note : notes)
        {
            if (stopped(cancel))
                return nullptr;
            double rate = 0.0;
            sv::autosample::Result result;
            {
                // A new player for every take, destroyed at the end of the block, so no voice or
                // effect state carries from one note to the next.
                const auto player = factory();
                const int channels = std::clamp(player->channels(), 1, 2);
                sv::autosample::Take take;
                // 992 frames cover the 480-frame lead-in plus the tail loop's overshoot of at most
                // 511 frames.
                take.audio.setSize(channels, hold + tail + 992);
                take.audio.clear();
                take.noteOn = kLeadIn;
                take.sampleRate = kSampleRate;
                if (!recordTake(*player, note, v, hold, tail, take.audio, take.noteOff, cancel))
                    return nullptr;
                // A stop ends the loop search at once; the next note's check then ends the run.
                const auto searchStopped = [cancel] { return stopped(cancel); };
                juce::AudioBuffer<float> original;
                if (plan.flattenDecay)
                {
                    // The unflattened audio is kept for the fallback below.
                    original.makeCopyOf(take.audio);
                    rate = flattenTakeDecay(take.audio, take.noteOff, plan.loopFromSeconds);
                }
                result = sv::autosample::process(take, plan.loop, plan.loop ? -1.0 : 0.9, earliest, searchStopped);
                // A flattened take whose clean-up finds no loop would lose its natural fall and
                // carry no decay rate: it is cleaned again as rendered.
                if (rate > 0.0 && !result.loop)
                {
                    take.audio = std::move(original);
                    result = sv::autosample::process(take, plan.loop, plan.loop ? -1.0 : 0.9, earliest, searchStopped);
                    rate = 0.0;
                }
            }
            // Every take counts, including silent ones, so the progress reaches exactly 1 after
            // the last take.
            ++done;
            if (progress != nullptr)
                progress->store(static_cast<double>(done) / total);
            // A silent take is dropped; its keys are covered by the zones of its neighbours.
            if (result.silent)
                continue;

            KeptTake k;
            k.note = note;
            k.velocity = v;
            // Example with velocities 40, 80 and 127: the layers span 1–60, 61–103 and 104–127.
            // The midpoints assume the velocities are listed in ascending order.
            k.velLow = i == 0 ? 1 : (v + plan.velocities[static_cast<size_t>(i - 1)]) / 2 + 1;
            k.velHigh = i == layers - 1 ? 127 : (v + plan.velocities[static_cast<size_t>(i + 1)]) / 2;
            k.loop = result.loop;
            k.loopStart = result.loopStart;
            k.loopEnd = result.loopEnd;
            k.decayRate = result.loop ? rate : 0.0;
            k.audio = std::move(result.audio);
            // The peak is taken after the clean-up, on the audio that will be written.
            peak = std::max(peak, peakOf(k.audio));
            kept.push_back(std::move(k));
        }
    }
    if (kept.empty())
    {
        error = kNothingSounds;
        return nullptr;
    }
    return assemble(kept, peak, layers, cancel);
}
} // namespace

// The step is at least 1, and the high note is always appended even when the step skips it.
// Example: 36 to 60 with step 5 gives 36, 41, 46, 51, 56 and 60. When the low note lies above the
// high note, only the high note is returned; the `long` counter keeps `n += step` from overflowing
// an int.
std::vector<int> planNotes(const Plan& plan)
{
    std::vector<int> notes;
    const int step = std::max(plan.step, 1);
    for (long n = plan.lowNote; n <= plan.highNote; n += step)
        notes.push_back(static_cast<int>(n));
    if (notes.empty() || notes.back() != plan.highNote)
        notes.push_back(plan.highNote);
    return notes;
}

// Fits a straight line to the 50 ms block levels in dB between the loop point (at least 1 s after
// note-on) and the note-off. When the level falls faster than 0.2 dB/s, the audio from note-on
// onwards is multiplied by a rising gain that cancels the fall, capped at 40 dB/s. Returns the
// rate applied, or 0 when nothing was changed.
double flattenTakeDecay(juce::AudioBuffer<float>& take, int noteOff, double loopFromSeconds)
{
    const int s = static_cast<int>(std::max(loopFromSeconds, 1.0) * kSampleRate);
    if (s + 2880 > noteOff)
        return 0.0;
    const int channels = take.getNumChannels();
    std::vector<double> times, levelsDb;
    for (int start = s + kLeadIn; start + kLevelBlock <= noteOff && start + kLevelBlock <= take.getNumSamples();
         start += kLevelBlock)
    {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c)
        {
            const float* x = take.getReadPointer(c, start);
            for (int j = 0; j < kLevelBlock; ++j)
                sum += static_cast<double>(x[j]) * x[j];
        }
        const double rms = std::sqrt(sum / (static_cast<double>(kLevelBlock) * std::max(channels, 1)));
        levelsDb.push_back(20.0 * std::log10(std::max(rms, 1e-9)));
        // Block start times, in seconds from note-on.
        times.push_back((start - kLeadIn) / kSampleRate);
    }
    const size_t count = times.size();
    // Fewer than five block levels are too few for a fit, so nothing is changed.
    if (count < 5)
        return 0.0;
    double mt = 0.0, ml = 0.0;
    for (size_t i = 0; i < count; ++i)
    {
        mt += times[i];
        ml += levelsDb[i];
    }
    mt /= static_cast<double>(count);
    ml /= static_cast<double>(count);
    double sxy = 0.0, sxx = 0.0;
    for (size_t i = 0; i < count; ++i)
    {
        sxy += (times[i] - mt) * (levelsDb[i] - ml);
        sxx += (times[i] - mt) * (times[i] - mt);
    }
    // The negated least-squares slope: a falling level gives a positive rate in dB per second.
    const double rate = sxx > 0.0 ? -sxy / sxx : 0.0;
    const double r = std::min(rate, 40.0);
    // `rate >= 0.0` also rejects a NaN slope.
    if (!(rate >= 0.0 && r > 0.2))
        return 0.0;
    const int frames = take.getNumSamples();
    // The gain ratio per frame: after 48000 frames it reaches r dB. Example: r = 6 makes the gain
    // about 2 one second after note-on.
    const double step = std::pow(10.0, r / kSampleRate / 20.0);
    for (int c = 0; c < channels; ++c)
    {
        float* x = take.getWritePointer(c);
        double g = 1.0; // 10^((j - 480) r / 48000 / 20)
        for (int j = kLeadIn; j < frames; ++j, g *= step)
            x[j] = static_cast<float>(x[j] * g);
    }
    return r;
}

std::unique_ptr<sv::nsmp::SampleSound> renderWith(const PlayerFactory& factory, const Plan& plan,
                                                  std::atomic<double>* progress, std::string& error,
                                                  const std::atomic<bool>* cancel)
{
    // Only allocation and length errors are mapped to `kOutOfMemory`; any other exception
    // propagates to the caller.
    try
    {
        return renderTakes(factory, plan, progress, error, cancel);
    }
    catch (const std::bad_alloc&)
    {
        error = kOutOfMemory;
        return nullptr;
    }
    catch (const std::length_error&)
    {
        error = kOutOfMemory;
        return nullptr;
    }
}

std::unique_ptr<sv::nsmp::SampleSound> renderOrgan(const sv::organ::OrganParams& settings, bool recordRotarySlow,
                                                   float rotaryDrive, const Plan& plan,
                                                   std::atomic<double>* progress, std::string& error,
                                                   const std::atomic<bool>* cancel)
{
    // The factory captures by reference, which holds because `renderWith` returns before this
    // function does.
    return renderWith([&] { return std::make_unique<OrganPlayer>(settings, recordRotarySlow, rotaryDrive); },
                      plan, progress, error, cancel);
}

std::unique_ptr<sv::nsmp::SampleSound> renderSynth(const sv::synth::SynthParams& settings,
                                                   const sv::nsmp::SampleSound* sample, const Plan& plan,
                                                   std::atomic<double>* progress, std::string& error,
                                                   const std::atomic<bool>* cancel)
{
    return renderWith([&] { return std::make_unique<SynthPlayer>(settings, sample); }, plan, progress, error,
                      cancel);
}

std::unique_ptr<sv::nsmp::SampleSound> renderFm(const FmSound& sound, const Plan& plan,
                                                std::atomic<double>* progress, std::string& error,
                                                const std::atomic<bool>* cancel)
{
    return renderWith([&] { return std::make_unique<FmPlayer>(sound); }, plan, progress, error, cancel);
}

std::vector<double> levels(Player& player, double seconds, const std::atomic<bool>* cancel)
{
    // One level per 50 ms block, with the duration capped at 600 s; a cancel ends the loop early
    // and returns fewer levels.
    const int blocks = seconds > 0.0 ? static_cast<int>(std::min(seconds, 600.0) / 0.05) : 0;
    std::vector<double> out;
    out.reserve(static_cast<size_t>(blocks));
    std::vector<float> left(kLevelBlock, 0.0f), right(kLevelBlock, 0.0f);
    for (int b = 0; b < blocks && !stopped(cancel); ++b)
    {
        player.render(left.data(), right.data(), kLevelBlock);
        double sum = 0.0;
        for (int j = 0; j < kLevelBlock; ++j)
            sum += static_cast<double>(left[static_cast<size_t>(j)]) * left[static_cast<size_t>(j)]
                   + static_cast<double>(right[static_cast<size_t>(j)]) * right[static_cast<size_t>(j)];
        // The mean square of both channels in dB, so a full-scale ±1 signal gives 0 dB and silence
        // gives -200 dB.
        out.push_back(10.0 * std::log10(sum / (2.0 * kLevelBlock) + 1e-20));
    }
    return out;
}

namespace
{
double meanOf(const std::vector<double>& l, int from, int to) // inclusive, clipped to l
{
    double sum = 0.0;
    int count = 0;
    for (int i = std::max(from, 0); i <= to && i < static_cast<int>(l.size()); ++i)
    {
        sum += l[static_cast<size_t>(i)];
        ++count;
    }
    // An empty range gives -200, the same value `levels` gives for silence.
    return count > 0 ? sum / count : -200.0;
}
} // namespace

FmProbe probeFm(const FmSound& sound, const std::atomic<bool>* cancel)
{
    FmProbe probe;
    std::vector<double> l;
    {
        FmPlayer p1(sound);
        p1.on(60, 100);
        // Note 60 at velocity 100, held for 8 s, which gives 160 block levels.
        l = levels(p1, 8.0, cancel);
    }
    if (stopped(cancel) || l.empty())
        return FmProbe {};

    const auto top = std::max_element(l.begin(), l.end()); // the first of equal maxima
    const double peak = *top;
    const int ip = static_cast<int>(top - l.begin());
    if (peak < -90.0)
        return FmProbe {};

    bool sustaining = true;
    // `sustaining` stays true unless some block from the peak onwards falls more than 60 dB below
    // the peak; `decaySeconds` is the time of the first such block.
    for (int j = ip; j < static_cast<int>(l.size()); ++j)
        if (l[static_cast<size_t>(j)] < peak - 60.0)
        {
            probe.decaySeconds = j * 0.05;
            sustaining = probe.decaySeconds >= 8.0;
            break;
        }

    // Block ranges 75–85 and 145–155 are the means around 4 s and 7.5 s; the sound is steady when
    // the late level stays within 50 dB of the peak and the two means differ by less than 3 dB.
    const double a = meanOf(l, 75, 85);
    const double b = meanOf(l, 145, 155);
    probe.steady = b > peak - 50.0 && std::abs(a - b) < 3.0;
    probe.peakSeconds = ip * 0.05;
    probe.settleSeconds = probe.peakSeconds;
    if (probe.steady)
    {
        // The mean over ±0.25 s (five blocks either side) around each block from the peak on.
        for (int k = ip; k < static_cast<int>(l.size()); ++k)
            if (std::abs(meanOf(l, k - 5, k + 5) - b) <= 1.5)
            {
                probe.settleSeconds = k * 0.05;
                break;
            }
    }
    probe.slowDecay = sustaining && !probe.steady;

    std::vector<double> h, r;
    {
        FmPlayer p2(sound);
        p2.on(60, 100);
        // A second, fresh player is held until at least 0.2 s past the peak (and never less than 1
        // s), then released, with the decay measured for up to 10 s.
        h = levels(p2, std::max(probe.peakSeconds + 0.2, 1.0), cancel);
        p2.off(60);
        r = levels(p2, 10.0, cancel);
    }
    if (stopped(cancel) || h.empty())
        return FmProbe {};
    const double v = h.back();
    double u = 800.0;
    for (size_t i = 0; i < r.size(); ++i)
        if (r[i] < v - 60.0)
        {
            // Example: the first release block more than 60 dB below the held level at i = 9 gives
            // u = 40, so the release is 40 / 60 ≈ 0.67 s. No such block leaves u = 800, which
            // gives about 13.3 s.
            u = static_cast<double>(i + 1) * 0.05 * 80.0;
            break;
        }
    probe.measuredRelease = std::clamp(u / 60.0, 0.02, 30.0);
    probe.noSound = false;
    return probe;
}

// Examples: steady with settle 1.5 s gives a loop from 1.5 s and a 3.5 s hold; slow decay with its
// peak at 0.2 s gives a loop from 1.0 s and a 5 s hold; otherwise a 0.5 s decay gives a hold of
// 1.0 s (0.7 s raised to the minimum). A measured release of 0.67 s gives a 0.5 s tail.
void applyProbe(const FmProbe& probe, Plan& plan)
{
    plan.loop = probe.steady || probe.slowDecay;
    plan.flattenDecay = probe.slowDecay;
    if (probe.steady)
    {
        plan.loopFromSeconds = probe.settleSeconds;
        plan.holdSeconds = std::clamp(probe.settleSeconds + 2.0, 2.0, 8.0);
    }
    else if (probe.slowDecay)
    {
        plan.loopFromSeconds = std::max(probe.peakSeconds + 0.5, 1.0);
        plan.holdSeconds = 5.0;
    }
    else
    {
        plan.loopFromSeconds = 0.0;
        plan.holdSeconds = std::clamp(probe.decaySeconds + 0.2, 1.0, 8.0);
    }
    plan.tailSeconds = std::clamp(0.75 * probe.measuredRelease, 0.3, 6.0);
}
} // namespace sv::selfsample
