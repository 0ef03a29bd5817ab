// The synth plays the same samples however the host splits a passage into blocks: its control
// chunks run on one grid across render calls, voices that start inside a chunk and voices that
// end (decay, one-shot samples, tails) do so at the same samples for every split.

#include "engines/SynthEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{
using sv::nsmp::SampleSound;
using sv::synth::SynthEngine;
using sv::synth::SynthParams;

// Both output channels of one rendered passage.
struct Audio
{
    std::vector<float> left, right;
};

// One looped mono stroke below key 60 and a short one-shot stereo stroke above.
SampleSound strokes()
{
    SampleSound sound;
    for (int channels = 1; channels <= 2; ++channels)
    {
        SampleSound::Stroke s;
        // Mono: 2000 frames looped from 300 to 1900; stereo: 700 frames with the loop off, so it
        // ends by itself.
        s.frames = channels == 1 ? 2000 : 700;
        s.channels = channels;
        s.sampleRate = 44100.0;
        s.loop = channels == 1;
        s.loopStart = 300;
        s.loopEnd = 1900;
        s.data.resize(static_cast<size_t>(s.frames * channels));
        for (size_t i = 0; i < s.data.size(); ++i)
            s.data[i] = static_cast<int16_t>(8000.0 * std::sin(0.05 * static_cast<double>(i)));
        sound.strokes.push_back(std::move(s));
    }
    SampleSound::Zone low;
    low.highKey = 59;
    low.stroke = 0;
    SampleSound::Zone high;
    high.lowKey = 60;
    high.stroke = 1;
    sound.zones = {low, high};
    return sound;
}

// Events at samples that are no multiple of the control chunk; a render call never crosses one,
// so each split meets the events at the same samples. `next` gives the block sizes.
template <typename Next>
Audio play(const SynthParams& params, const SampleSound& sound, Next next)
{
    // Each call builds a fresh engine, so every split starts from the same state.
    SynthEngine engine;
    engine.prepare(48000.0);
    engine.params = params;
    engine.setSample(&sound);
    constexpr int total = 9000;
    // Events fall every 333 samples, and 9000 samples hold events 0 to 27.
    constexpr int slot = 333;
    Audio a;
    a.left.assign(total, 0.0f);
    a.right.assign(total, 0.0f);
    int pos = 0, event = 0;
    while (pos < total)
    {
        // Fires each event whose time has come; renders stop exactly at the next event time, so
        // one event fires per pass, at sample event * slot.
        while (event * slot <= pos)
        {
            // Ten event kinds cycle: notes, pedal, controllers, a 28-note burst and allNotesOff.
            switch (event % 10)
            {
                case 0: engine.noteOn(50 + event % 5, 100); engine.noteOn(62 + event % 3, 80); break;
                case 1: engine.noteOn(57, 127); engine.modWheel = 0.7f; break;
                case 2: engine.setSustain(true); engine.noteOff(50 + (event - 2) % 5); break;
                case 3: for (int k = 30; k < 58; ++k) engine.noteOn(k, 30 + k); break; // steals into tails
                case 4: engine.noteOff(57); engine.aftertouch = 0.4f; break;
                case 5: engine.setSustain(false); break;
                case 6: for (int k = 30; k < 58; ++k) engine.noteOff(k); break;
                case 7: engine.noteOn(70, 90); engine.noteOn(71, 90); break;
                case 8: engine.noteOff(70); break;
                default: engine.allNotesOff(false); break;
            }
            ++event;
        }
        // The block ends at the first of the split's size, the passage end or the next event, e.g.
        // at pos 300 with next() = 64 and event 1 pending, n = min(64, 8700, 33) = 33.
        const int n = std::min({next(), total - pos, event * slot - pos});
        engine.render(a.left.data() + pos, a.right.data() + pos, n);
        pos += n;
    }
    return a;
}

TEST(SynthBlockSplit, EverySplitPlaysTheSameSamples)
{
    const SampleSound sound = strokes();
    std::vector<std::pair<std::string, SynthParams>> patches;
    patches.emplace_back("default", SynthParams {});
    SynthParams heavy;
    heavy.unison = 3;
    heavy.filterType = 2;
    heavy.reso = 100.0f;
    heavy.drive = 3;
    heavy.fEnvAmt = 60.0f;
    heavy.lfoTarget = 3;
    heavy.lfoAmt = 40.0f;
    heavy.lfoShape = 4;
    heavy.lfoRate = 110.0f;
    heavy.vibMode = 2;
    heavy.vibAmt = 30.0f;
    patches.emplace_back("unison, ladder, LFO and vibrato", heavy);
    SynthParams shortNotes;
    shortNotes.ampD = 20.0f; // voices die away between events
    shortNotes.ampR = 5.0f;
    shortNotes.category = 7;
    shortNotes.wave = 0;     // noise
    shortNotes.oscEnvAmt = 50.0f;
    shortNotes.oscEnvD = 30.0f;
    patches.emplace_back("short noise notes", shortNotes);
    SynthParams glide;
    glide.mono = true;
    glide.legato = true;
    glide.glide = 50.0f;
    glide.oscEnvPitch = true;
    glide.oscEnvAmt = 20.0f;
    glide.category = 2;
    glide.oscCtrl = 60.0f;
    patches.emplace_back("mono legato glide, sync", glide);
    SynthParams sampled;
    sampled.source = 4;
    sampled.lfoTarget = 2;
    sampled.lfoAmt = 30.0f;
    patches.emplace_back("sample source, one-shot ends", sampled);
    SynthParams fm;
    fm.source = 2;
    fm.wave = 5;
    fm.oscCtrl = 90.0f;
    fm.unison = 1;
    fm.filterType = 3;
    patches.emplace_back("FM-I, LP+HP", fm);

    for (const auto& [name, params] : patches)
    {
        SCOPED_TRACE(name);
        // The 256-sample split is the reference that every other split must match.
        const Audio expected = play(params, sound, [] { return 256; });
        double energy = 0.0;
        for (float x : expected.left)
            energy += static_cast<double>(x) * x;
        // A silent reference would let every split pass trivially.
        ASSERT_GT(energy, 0.0);
        // One generator seeded per patch, drawn from by the random split's lambda.
        std::mt19937 random(7);
        std::uniform_int_distribution<int> size(1, 300);
        const std::vector<std::pair<std::string, std::function<int()>>> splits = {
            {"1", [] { return 1; }},
            {"7", [] { return 7; }},
            {"64", [] { return 64; }},
            {"129", [] { return 129; }},
            {"random", [&] { return size(random); }},
        };
        for (const auto& [splitName, next] : splits)
        {
            SCOPED_TRACE("blocks " + splitName);
            const Audio got = play(params, sound, next);
            size_t first = got.left.size();
            // memcmp compares bit patterns, so 0.0 against -0.0 or differing NaNs also count as
            // differences; the loop stops at the first one.
            for (size_t i = 0; i < got.left.size() && first == got.left.size(); ++i)
                if (std::memcmp(&got.left[i], &expected.left[i], sizeof(float)) != 0
                    || std::memcmp(&got.right[i], &expected.right[i], sizeof(float)) != 0)
                    first = i;
            ASSERT_EQ(first, got.left.size()) << "first difference at sample " << first;
        }
    }
}
} // namespace
