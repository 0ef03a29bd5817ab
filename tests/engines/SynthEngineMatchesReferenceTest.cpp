// The tuned synth engine against the engine as it was before (SynthEngineReference): every
// source, wave, filter and modulation plays exactly the same samples, with hosts' blocks of
// one size or of ragged sizes.

#include "engines/SynthEngine.h"
#include "tests/engines/SynthEngineReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace
{
using sv::nsmp::SampleSound;
using sv::synth::SynthParams;

struct Audio
{
    std::vector<float> left, right;
};

/** n samples from the reference and from the engine, each into cleared buffers: the same bits? */
testing::AssertionResult rendersTheSame(sv::synth_reference::SynthEngine& expected, sv::synth::SynthEngine& got, int n)
{
    const auto size = static_cast<size_t>(n);
    std::vector<float> l1(size), r1(size), l2(size), r2(size);
    expected.render(l1.data(), r1.data(), n);
    got.render(l2.data(), r2.data(), n);
    if (std::memcmp(l1.data(), l2.data(), sizeof(float) * size) != 0
        || std::memcmp(r1.data(), r2.data(), sizeof(float) * size) != 0)
        return testing::AssertionFailure() << "the samples differ";
    return testing::AssertionSuccess();
}

// A sound of two strokes (a looped mono one below key 60, a one-shot stereo one above) to drive
// the "Sample" source through loops, ends and both channel counts.
SampleSound twoStrokeSound()
{
    SampleSound sound;
    for (int channels = 1; channels <= 2; ++channels)
    {
        SampleSound::Stroke s;
        s.frames = 3000;
        s.channels = channels;
        s.sampleRate = 44100.0;
        s.loop = channels == 1;
        s.loopStart = 700;
        s.loopEnd = 2900;
        s.data.resize(static_cast<size_t>(s.frames * channels));
        for (int i = 0; i < s.frames; ++i)
            for (int c = 0; c < channels; ++c)
                s.data[static_cast<size_t>(i * channels + c)] = static_cast<int16_t>(
                    (c == 0 ? 9000.0 : -5000.0) * std::sin(0.031 * i * (c + 1)) + 300.0 * std::sin(0.7 * i));
        sound.strokes.push_back(std::move(s));
    }
    SampleSound::Zone low;
    low.highKey = 59;
    low.rootKey = 57;
    low.stroke = 0;
    SampleSound::Zone high;
    high.lowKey = 60;
    high.rootKey = 72;
    high.stroke = 1;
    sound.zones = {low, high};
    return sound;
}

// Plays a fixed score on `engine`: chords, releases, pedal, a voice steal into the tails,
// wheel and pressure moves, rendered in blocks of the sizes in `blocks` (cycled). With `later`,
// the patch changes to it while the first three notes ring.
template <typename Engine>
Audio play(const SynthParams& params, const SampleSound* sound, const std::vector<int>& blocks,
           const std::optional<SynthParams>& later = std::nullopt)
{
    Engine engine;
    engine.prepare(48000.0);
    engine.params = params;
    engine.setSample(sound);
    Audio a;
    constexpr int total = 6000;
    constexpr int slot = 250; // samples between events
    a.left.assign(total, 0.0f);
    a.right.assign(total, 0.0f);
    int pos = 0, step = 0, event = 0;
    while (pos < total)
    {
        // Blocks end where the next event falls, so every split meets the events at the same
        // samples.
        const int n = std::min({blocks[static_cast<size_t>(step++) % blocks.size()], total - pos,
                                (event + 1) * slot - pos});
        while (event * slot <= pos)
        {
            switch (event % 12)
            {
                case 0: engine.noteOn(48 + event % 7, 100); engine.noteOn(55 + event % 5, 70); break;
                case 1: engine.noteOn(64 + event % 9, 127); break;
                case 2:
                    engine.modWheel = 0.6f;
                    engine.aftertouch = 0.3f;
                    if (later && event == 2)
                        engine.params = *later;
                    break;
                case 3: engine.setSustain(true); engine.noteOff(48 + (event - 3) % 7); break;
                case 4: for (int k = 30; k < 56; ++k) engine.noteOn(k, 40 + k); break; // steals
                case 5: engine.noteOff(64 + (event - 4) % 9); break;
                case 6: engine.setSustain(false); break;
                case 7: for (int k = 30; k < 50; ++k) engine.noteOff(k); break;
                case 8: engine.noteOn(72, 90); engine.modWheel = 0.0f; break;
                case 9: engine.noteOff(72); engine.noteOn(41, 60); break;
                case 10: engine.allNotesOff(false); break;
                default: engine.noteOn(60, 110); break;
            }
            ++event;
        }
        engine.render(a.left.data() + pos, a.right.data() + pos, n);
        pos += n;
    }
    return a;
}

struct Case
{
    std::string name;
    SynthParams params;
    std::optional<SynthParams> later {};
};

std::vector<Case> cases()
{
    std::vector<Case> out;
    const auto add = [&](std::string name, SynthParams p) { out.push_back({std::move(name), p}); };
    // Every analog category and wave, with the shape control moving through its envelope.
    const int wavesPerCategory[8] = {7, 3, 9, 5, 7, 6, 5, 3};
    for (int category = 0; category < 8; ++category)
        for (int wave = 0; wave < wavesPerCategory[category]; ++wave)
        {
            SynthParams p;
            p.category = category;
            p.wave = wave;
            p.oscCtrl = 30.0f + 10.0f * wave;
            p.oscEnvAmt = 40.0f;
            p.oscEnvD = 50.0f;
            p.unison = wave % 4;
            add("analog " + std::to_string(category) + "/" + std::to_string(wave), p);
        }
    // FM, wave and sample sources.
    for (int source = 1; source <= 4; ++source)
        for (int wave : {0, 1, 5, 13, 30, 60})
        {
            SynthParams p;
            p.source = static_cast<uint8_t>(source);
            p.wave = wave;
            p.oscCtrl = 64.0f;
            p.unison = wave % 4;
            p.lfoTarget = 1;
            p.lfoAmt = 50.0f;
            add("source " + std::to_string(source) + "/" + std::to_string(wave), p);
        }
    // Patches whose voices' control values stay put through a block (no glide, vibrato, LFO or
    // envelope amount), on every source, one in mono.
    for (int source = 0; source <= 4; ++source)
    {
        SynthParams p;
        p.source = static_cast<uint8_t>(source);
        p.wave = 5;
        p.oscCtrl = 64.0f;
        p.unison = source % 4;
        p.mono = source == 2;
        add("steady source " + std::to_string(source), p);
    }
    // Every filter type, with and without drive and resonance, and the filter off.
    for (int type = 0; type < 6; ++type)
        for (int drive : {0, 3})
        {
            SynthParams p;
            p.filterType = static_cast<uint8_t>(type);
            p.drive = drive;
            p.reso = drive == 0 ? 0.0f : 120.0f;
            p.cutoff = 70.0f;
            p.fEnvAmt = 50.0f;
            p.filterVel = true;
            p.unison = drive == 0 ? 0 : 2;
            add("filter " + std::to_string(type) + " drive " + std::to_string(drive), p);
        }
    SynthParams off;
    off.filterOn = false;
    add("filter off", off);
    // Filter and oscillator envelopes that fall under the flush level (a few hundredths of a
    // second) while their voices hold, on the default saw and on a source of its own.
    for (int source : {0, 3})
    {
        SynthParams fast;
        fast.source = static_cast<uint8_t>(source);
        fast.fEnvD = 0.0f;
        fast.fEnvAmt = 60.0f;
        fast.oscEnvD = 5.0f;
        fast.oscEnvAmt = 30.0f;
        add("fast decays, source " + std::to_string(source), fast);
    }
    // Modulation: LFO shapes and targets, vibrato modes, pitch envelope, glide, mono and legato.
    for (int target = 0; target < 4; ++target)
        for (int shape = 0; shape < 5; ++shape)
        {
            SynthParams p;
            p.lfoTarget = target;
            p.lfoShape = shape;
            p.lfoAmt = 90.0f;
            p.lfoRate = 100.0f;
            p.vibMode = shape;
            p.vibAmt = 40.0f;
            add("lfo " + std::to_string(target) + "/" + std::to_string(shape), p);
        }
    SynthParams glide;
    glide.glide = 60.0f;
    glide.oscEnvPitch = true;
    glide.oscEnvAmt = -30.0f;
    glide.oscEnvVel = true;
    glide.ampVel = 3;
    glide.ampA = 30.0f;
    glide.ampD = 70.0f;
    add("glide and pitch envelope", glide);
    SynthParams mono = glide;
    mono.mono = true;
    mono.legato = true;
    add("mono legato", mono);
    // Vibrato turned on while notes ring: its phase follows each voice's time, which runs on
    // through the steady patch before it.
    SynthParams steady;
    SynthParams vibrating = steady;
    vibrating.vibMode = 1;
    vibrating.vibAmt = 30.0f;
    out.push_back({"steady, then vibrato", steady, vibrating});
    // The copies change while notes ring: voices whose two channels were filtered apart go on
    // with one copy (their memories differ), and one copy turns into several.
    for (int type : {1, 2, 4})
    {
        SynthParams spread;
        spread.unison = 2;
        spread.filterType = static_cast<uint8_t>(type);
        SynthParams single = spread;
        single.unison = 0;
        out.push_back({"unison 2 to 0, filter " + std::to_string(type), spread, single});
        out.push_back({"unison 0 to 2, filter " + std::to_string(type), single, spread});
    }
    return out;
}

TEST(SynthEngineMatchesReference, EveryPatchPlaysTheSameSamples)
{
    const SampleSound sound = twoStrokeSound();
    for (const Case& c : cases())
    {
        SCOPED_TRACE(c.name);
        for (const std::vector<int>& blocks : {std::vector<int> {256}, std::vector<int> {37, 500, 16, 3, 130}})
        {
            const Audio expected = play<sv::synth_reference::SynthEngine>(c.params, &sound, blocks, c.later);
            const Audio got = play<sv::synth::SynthEngine>(c.params, &sound, blocks, c.later);
            size_t firstDiff = got.left.size();
            for (size_t i = 0; i < got.left.size() && firstDiff == got.left.size(); ++i)
                if (std::memcmp(&got.left[i], &expected.left[i], sizeof(float)) != 0
                    || std::memcmp(&got.right[i], &expected.right[i], sizeof(float)) != 0)
                    firstDiff = i;
            ASSERT_EQ(firstDiff, got.left.size())
                << "blocks of " << blocks.size() << " sizes; at sample " << firstDiff << ": "
                << got.left[firstDiff] << " / " << got.right[firstDiff] << " against "
                << expected.left[firstDiff] << " / " << expected.right[firstDiff];
        }
    }
}

TEST(SynthEngineMatchesReference, ChordsOfTheDefaultSawPlayTheSameSamples)
{
    // One to twenty-four held voices of the default patch with the LFO on the pitch, each count
    // played alone for a while: the saws and the filter run in one vector of lanes up to four
    // voices and in two beyond (one of eight with AVX-512, unless limited to four), eight voices
    // at a time past eight with the rest in a last group of one to eight, with every voice passing
    // its saw's steps many times. Before the keys, the engines run silent for an odd number of
    // samples: the LFO and the chunk grid move on alone.
    SynthParams vibrato;
    vibrato.lfoTarget = 1;
    vibrato.lfoAmt = 60.0f;
    vibrato.lfoRate = 100.0f;
    constexpr int counts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16, 20, 24};
    constexpr int countCount = static_cast<int>(std::size(counts));
    for (int run = 0; run < 2 * countCount; ++run)
    {
        const int lanes = run < countCount ? 8 : 4;
        const int voices = counts[run % countCount];
        SCOPED_TRACE(testing::Message() << voices << " voices, lanes of " << lanes);
        sv::synth_reference::SynthEngine expected;
        sv::synth::SynthEngine got;
        got.limitLanes(lanes);
        expected.prepare(48000.0);
        got.prepare(48000.0);
        expected.params = vibrato;
        got.params = vibrato;
        std::vector<float> silentLeft(1000, 0.0f), silentRight(1000, 0.0f);
        for (const int n : {333, 5, 401})
        {
            expected.render(silentLeft.data(), silentRight.data(), n);
            got.render(silentLeft.data(), silentRight.data(), n);
        }
        ASSERT_EQ(got.lfoPhase, expected.lfoPhase);
        ASSERT_EQ(got.chunkPosition, expected.chunkPosition);
        for (int v = 0; v < voices; ++v)
        {
            // Keys 40, 45, ... 125, then 2, 7, ...: all apart.
            const int key = (40 + 5 * v) % 128, velocity = 1 + (69 + 7 * v) % 127;
            expected.noteOn(key, velocity);
            got.noteOn(key, velocity);
        }
        for (int block = 0; block < 60; ++block)
        {
            const int n = 16 + (block * 53) % 280;
            ASSERT_TRUE(rendersTheSame(expected, got, n)) << "block " << block;
        }
        EXPECT_EQ(got.activeVoiceCount(), voices);
    }
}

TEST(SynthEngineMatchesReference, SawStepsOnExactPhasesPlayTheSameSamples)
{
    // The default saw at rates where key 69's 440 Hz is a power-of-two fraction of the rate: from
    // a voice's first phase of 0, the phases of keys 57, 69, 81, 93 and 105 (1/128 to 1/8 of a
    // cycle per sample at 28160 Hz) fall exactly on 1 − increment, on 1 and on the increment, the
    // edges between plain samples and those near a step, for every place in the control chunk.
    // Beside them keys in between, the lowest key, and glide moving the increments every chunk.
    struct Chord
    {
        double rate;
        std::vector<int> keys;
        float glide;
    };
    const Chord chords[] = {
        {28160.0, {81}, 0.0f},
        {28160.0, {57, 69, 81}, 0.0f},
        {28160.0, {57, 69, 81, 93, 105, 0}, 0.0f},
        {14080.0, {57, 69, 81, 93, 105, 0, 45, 60, 64, 70, 76}, 0.0f},
        {28160.0, {57, 69, 81, 93, 105, 0, 45, 60, 64, 70, 76, 88, 100}, 0.0f},
        {44100.0, {0, 69, 81, 93, 30, 117}, 40.0f},
    };
    for (const Chord& chord : chords)
        for (const int lanes : {8, 4})
        {
            SCOPED_TRACE(testing::Message() << chord.keys.size() << " keys at " << chord.rate << " Hz, lanes of "
                                            << lanes);
            SynthParams patch;
            patch.glide = chord.glide;
            sv::synth_reference::SynthEngine expected;
            sv::synth::SynthEngine got;
            got.limitLanes(lanes);
            expected.prepare(chord.rate);
            got.prepare(chord.rate);
            expected.params = patch;
            got.params = patch;
            // With glide, each key slides from the pitch of the one struck before it.
            for (const int key : chord.keys)
            {
                expected.noteOn(key, 100);
                got.noteOn(key, 100);
            }
            for (int block = 0; block < 80; ++block)
            {
                const int n = 1 + (block * 37) % 280;
                ASSERT_TRUE(rendersTheSame(expected, got, n)) << "block " << block;
            }
            EXPECT_EQ(got.activeVoiceCount(), static_cast<int>(chord.keys.size()));
        }
}

TEST(SynthEngineMatchesReference, AVoiceAlonePlaysTheSameSamples)
{
    // One key of the default saw through each state-variable filter type, alone: struck, held
    // through blocks of many whole chunks, released to its end inside a block, struck again; the
    // amplitude held, or rising and falling. Then the same with the filter envelope's fast
    // decay passing under the flush level while nothing else moves.
    struct Case
    {
        int type;
        float attack, decay, filterDecay;
    };
    const Case cases[] = {{0, 0.0f, 127.0f, 60.0f}, {1, 0.0f, 127.0f, 60.0f}, {1, 40.0f, 50.0f, 60.0f},
                          {3, 20.0f, 127.0f, 60.0f}, {4, 0.0f, 127.0f, 60.0f}, {5, 0.0f, 90.0f, 60.0f},
                          {1, 0.0f, 127.0f, 0.0f}};
    for (const Case& c : cases)
        for (const int block : {256, 1000, 37})
        {
            SCOPED_TRACE(testing::Message() << "type " << c.type << ", attack " << c.attack << ", decay " << c.decay
                                            << ", filter decay " << c.filterDecay << ", blocks of " << block);
            SynthParams patch;
            patch.filterType = static_cast<uint8_t>(c.type);
            patch.reso = 70.0f;
            patch.ampA = c.attack;
            patch.ampD = c.decay;
            patch.ampR = 20.0f;
            patch.fEnvD = c.filterDecay;
            sv::synth_reference::SynthEngine expected;
            sv::synth::SynthEngine got;
            expected.prepare(44100.0);
            got.prepare(44100.0);
            expected.params = patch;
            got.params = patch;
            for (int at = 0, step = 0; at < 40000; ++step)
            {
                if (step % 24 == 0)
                {
                    expected.noteOn(45 + step % 7, 100);
                    got.noteOn(45 + step % 7, 100);
                }
                if (step % 24 == 4)
                {
                    expected.noteOff(45 + (step - 4) % 7);
                    got.noteOff(45 + (step - 4) % 7);
                }
                const int n = block == 37 ? 1 + (step * 37) % 600 : block;
                ASSERT_TRUE(rendersTheSame(expected, got, n)) << "block " << step;
                ASSERT_EQ(got.activeVoiceCount(), expected.activeVoiceCount()) << "block " << step;
                // What steady sound does not show: the side envelopes, the LFO and the voice's time.
                const double state[] = {got.voices[0].filterEnv.level, got.voices[0].oscEnv.level, got.lfoPhase,
                                        got.voices[0].time};
                const double reference[] = {expected.voices[0].filterEnv.level, expected.voices[0].oscEnv.level,
                                            expected.lfoPhase, expected.voices[0].time};
                ASSERT_EQ(std::memcmp(state, reference, sizeof(state)), 0) << "block " << step;
                at += n;
            }
        }
}

TEST(SynthEngineMatchesReference, DecayingEnvelopesPassUnderTheFlushLevelAsInTheReference)
{
    // The filter and oscillator envelopes of a few voices of the default saw decay fast: their
    // levels reach the flush level within a few hundred milliseconds, mostly inside a control
    // chunk, where a level under it becomes 0 at once. The sound hardly shows that step (the
    // levels are under 1e-20 then), so the levels themselves are compared after every block.
    SynthParams fast;
    fast.fEnvD = 0.0f;
    fast.fEnvAmt = 60.0f;
    fast.oscEnvD = 5.0f;
    fast.oscEnvAmt = 30.0f;
    sv::synth_reference::SynthEngine expected;
    sv::synth::SynthEngine got;
    expected.prepare(48000.0);
    got.prepare(48000.0);
    expected.params = fast;
    got.params = fast;
    std::vector<float> l1(512), r1(512), l2(512), r2(512);
    int flushed = 0;
    for (int block = 0; block < 400; ++block)
    {
        if (block % 100 == 0)
            for (int key : {48, 55, 60})
            {
                expected.noteOn(key + block / 100, 100);
                got.noteOn(key + block / 100, 100);
            }
        const int n = 16 + (block * 37) % 200;
        expected.render(l1.data(), r1.data(), n);
        got.render(l2.data(), r2.data(), n);
        for (size_t v = 0; v < got.voices.size(); ++v)
        {
            SCOPED_TRACE(testing::Message() << "block " << block << ", voice " << v);
            ASSERT_EQ(got.voices[v].active, expected.voices[v].active);
            const double levels[] = {got.voices[v].filterEnv.level, got.voices[v].oscEnv.level};
            const double reference[] = {expected.voices[v].filterEnv.level, expected.voices[v].oscEnv.level};
            for (int e = 0; e < 2; ++e)
            {
                ASSERT_EQ(std::memcmp(&levels[e], &reference[e], sizeof(double)), 0)
                    << levels[e] << " against " << reference[e];
                flushed += got.voices[v].active && levels[e] == 0.0 ? 1 : 0;
            }
        }
    }
    EXPECT_GT(flushed, 0) << "no envelope reached the flush level";
}
} // namespace
