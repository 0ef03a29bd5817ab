// The tuned organ engine against the engine as it was before (OrganEngineReference): every
// voicing, percussion, vibrato and chorus type, key click, sustain, octave shift, voicing
// changes, reset and the soft clip play the same samples within 1e-6, with hosts' blocks of
// every size. Where they differ: the soft clip's tanh is a polynomial now, and a chunk that
// starts between two 64-sample marks runs its phases on from the mark instead of taking them
// afresh (a 32-bit fixed-point step apart). The tuned engine plays the same bits for any split.

#include "engines/OrganEngine.h"
#include "tests/engines/OrganEngineReference.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
using sv::organ::OrganParams;

constexpr double kRate = 48000.0;

/** What happens at a sample time: a key goes down or up, the setting changes, or everything
    is reset. */
struct Cue
{
    enum What
    {
        kDown,
        kUp,
        kSetting,
        kReset
    };
    int at;
    What what;
    int key = 0;
    OrganParams setting {};
};

struct Passage
{
    const char* name;
    OrganParams start;
    std::vector<Cue> cues;
    int length;
};

OrganParams setting(int model, std::array<float, 9> bars)
{
    OrganParams p;
    p.model = uint8_t(model);
    p.drawbars = bars;
    return p;
}

/** A chord struck, a legato line over it, part of it released and struck again. */
std::vector<Cue> chordAndLine(int length)
{
    std::vector<Cue> cues;
    for (const int key : { 36, 48, 52, 55, 59, 60 })
        cues.push_back({ 0, Cue::kDown, key });
    int at = 3000;
    for (const int key : { 72, 74, 76, 77, 79 })
    {
        cues.push_back({ at, Cue::kDown, key });
        cues.push_back({ at + 2501, Cue::kUp, key }); // overlapping: legato
        at += 2203;
    }
    cues.push_back({ length / 2, Cue::kUp, 52 });
    cues.push_back({ length / 2 + 77, Cue::kUp, 55 });
    cues.push_back({ length / 2 + 1500, Cue::kDown, 52 });
    cues.push_back({ length - 6000, Cue::kUp, 36 });
    cues.push_back({ length - 6000, Cue::kUp, 48 });
    return cues;
}

std::vector<Passage> passages()
{
    std::vector<Passage> list;
    const int length = 36000;

    // The B3 with percussion in each of its forms, vibrato and chorus, full click.
    for (int form = 0; form < 4; ++form)
    {
        OrganParams p = setting(0, { 8, 8, 8, 6, 4, 3, 2, 1, 8 });
        p.percOn = true;
        p.perc3rd = (form & 1) != 0;
        p.percSoft = (form & 2) != 0;
        p.percFast = form < 2;
        p.vibOn = true;
        p.vibType = uint8_t(form + 2);
        p.click = 1.0f;
        list.push_back({ "B3, percussion", p, chordAndLine(length), length });
    }

    // Every voicing with every vibrato/chorus type across them, sustain and octave shifts.
    for (int model = 0; model < 6; ++model)
        for (int type = model % 2; type < 6; type += 2)
        {
            OrganParams p = setting(model, { 8, 5, 8, 4, 6, 8, 3, 2, 4 });
            p.vibOn = true;
            p.vibType = uint8_t(type);
            p.sustain = type >= 3;
            p.octave = type % 3 - 1;
            p.click = 0.4f;
            list.push_back({ "every voicing", p, chordAndLine(length), length });
        }

    // Settings moving while keys are held: drawbars, percussion, vibrato, a voicing change
    // (crossfade), the volume and a reset while sounding.
    {
        OrganParams p = setting(0, { 8, 8, 8, 0, 0, 0, 0, 0, 0 });
        std::vector<Cue> cues = chordAndLine(60000);
        OrganParams q = p;
        q.drawbars = { 8, 0, 8, 8, 0, 8, 0, 0, 8 };
        q.percOn = true;
        cues.push_back({ 4000, Cue::kSetting, 0, q });
        q.vibOn = true;
        q.vibType = 0;
        cues.push_back({ 9000, Cue::kSetting, 0, q });
        q.model = 3;
        cues.push_back({ 15011, Cue::kSetting, 0, q });
        q.model = 1;
        q.volumeDb = -6.0f;
        cues.push_back({ 24000, Cue::kSetting, 0, q });
        cues.push_back({ 33333, Cue::kReset });
        cues.push_back({ 36000, Cue::kDown, 64 });
        q.model = 5;
        cues.push_back({ 41000, Cue::kSetting, 0, q });
        list.push_back({ "settings moving", p, cues, 60000 });
    }

    // Nothing moving but the signal: no vibrato or percussion, a chord held (the output stage
    // at rest), then keys leaving and coming; and the same loud enough for the soft clip.
    for (const float volume : { 0.0f, 9.0f })
    {
        OrganParams p = setting(0, { 8, 8, 8, 0, 0, 0, 0, 0, 0 });
        p.volumeDb = volume;
        std::vector<Cue> cues;
        for (const int key : { 48, 52, 55, 59, 60, 62, 64, 67, 71, 72 })
            cues.push_back({ 0, Cue::kDown, key });
        cues.push_back({ 20000, Cue::kUp, 48 });
        cues.push_back({ 26000, Cue::kDown, 84 });
        list.push_back({ "at rest", p, cues, 36000 });
    }
    {
        // The percussion envelope runs on unheard while the output stage rests, and is heard
        // once the percussion comes on: still falling with the keys held, rising once released.
        OrganParams p = setting(0, { 8, 8, 8, 0, 0, 0, 0, 0, 0 });
        std::vector<Cue> cues;
        for (const int key : { 48, 55, 60, 64 })
            cues.push_back({ 0, Cue::kDown, key });
        OrganParams q = p;
        q.percOn = true;
        q.percFast = false;
        cues.push_back({ 9000, Cue::kSetting, 0, q });
        for (const int key : { 48, 55, 60, 64 })
            cues.push_back({ 14000, Cue::kUp, key });
        cues.push_back({ 14000, Cue::kSetting, 0, p });
        cues.push_back({ 15500, Cue::kSetting, 0, q });
        cues.push_back({ 16000, Cue::kDown, 67 });
        list.push_back({ "percussion comes in", p, cues, 30000 });
    }

    // Loud enough for the soft clip, then the pipes' attack noise.
    {
        OrganParams p = setting(0, { 8, 8, 8, 8, 8, 8, 8, 8, 8 });
        p.volumeDb = 12.0f;
        p.percOn = true;
        std::vector<Cue> cues;
        for (int k = 0; k < 16; ++k)
            cues.push_back({ 37 * k, Cue::kDown, 30 + 5 * k });
        OrganParams q = p;
        q.model = 4;
        cues.push_back({ 20000, Cue::kSetting, 0, q });
        for (int k = 0; k < 16; ++k)
            cues.push_back({ 30000 + 11 * k, Cue::kUp, 30 + 5 * k });
        list.push_back({ "soft clip", p, cues, 40000 });
    }
    return list;
}

/** Block lengths of one split: a fixed size, or (size 0) ragged ones from a fixed seed. */
struct Split
{
    int size;
    uint32_t state = 7u;
    int next()
    {
        if (size > 0)
            return size;
        state = state * 1103515245u + 12345u;
        return 1 + int((state >> 16) % 600u);
    }
};

/** Renders a passage as the processor does: setting first, then the cues due, then the block
    up to the next cue. */
template <class Engine>
std::vector<float> play(const Passage& passage, int splitSize, double rate = kRate, bool shortcuts = true,
                        bool wideReads = true)
{
    Engine engine;
    if constexpr (requires { engine.restShortcuts; })
    {
        engine.restShortcuts = shortcuts;
        engine.wideReads = wideReads;
    }
    engine.setParams(passage.start);
    engine.prepare(rate);
    std::vector<float> out(size_t(passage.length), 7.0f);
    Split split { splitSize };
    size_t next = 0;
    for (int at = 0; at < passage.length;)
    {
        while (next < passage.cues.size() && passage.cues[next].at <= at)
        {
            const Cue& c = passage.cues[next++];
            switch (c.what)
            {
                case Cue::kDown: engine.noteOn(c.key); break;
                case Cue::kUp: engine.noteOff(c.key); break;
                case Cue::kSetting: engine.setParams(c.setting); break;
                case Cue::kReset: engine.reset(); break;
            }
        }
        int end = std::min(passage.length, at + split.next());
        if (next < passage.cues.size())
            end = std::min(end, passage.cues[next].at);
        engine.render(out.data() + at, end - at);
        at = end;
    }
    return out;
}

double largestDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
    return worst;
}

TEST(OrganMatchesReference, PlaysTheSameSamplesWithinAMillionthForEverySplit)
{
    double worstOverall = 0.0;
    for (const Passage& passage : passages())
    {
        const std::vector<float> tuned = play<sv::organ::OrganEngine>(passage, 256);
        double peak = 0.0;
        for (const float v : tuned)
            peak = std::max(peak, double(std::fabs(v)));
        ASSERT_GT(peak, 0.01) << passage.name;
        if (std::string(passage.name) == "soft clip")
        {
            EXPECT_GT(peak, 0.8) << "the soft clip was not reached";
        }

        for (const int size : { 256, 1, 7, 64, 129, 0 })
        {
            SCOPED_TRACE(testing::Message() << passage.name << ", model " << int(passage.start.model)
                                            << ", vibrato " << int(passage.start.vibType) << ", blocks of " << size);
            const std::vector<float> reference = play<sv::organ_reference::OrganEngine>(passage, size);
            const double worst = largestDifference(tuned, reference);
            EXPECT_LE(worst, 1.0e-6);
            worstOverall = std::max(worstOverall, worst);
            if (size != 256)
            {
                ASSERT_EQ(largestDifference(tuned, play<sv::organ::OrganEngine>(passage, size)), 0.0)
                    << "the split changed the tuned engine's output";
            }
        }
    }
    std::printf("organ: largest difference from the reference %.3g\n", worstOverall);
}

TEST(OrganMatchesReference, TheOutputStageAtRestPlaysTheSameBitsAsSampleBySample)
{
    for (const Passage& passage : passages())
        for (const int size : { 256, 7, 0 })
        {
            SCOPED_TRACE(testing::Message() << passage.name << ", blocks of " << size);
            const std::vector<float> shortcut = play<sv::organ::OrganEngine>(passage, size, kRate, true);
            const std::vector<float> computed = play<sv::organ::OrganEngine>(passage, size, kRate, false);
            ASSERT_EQ(largestDifference(shortcut, computed), 0.0);
        }
}

TEST(OrganMatchesReference, WideReadsPlayTheSameBitsAsTheOneSampleLoop)
{
    // On a CPU without AVX2 both sides run the one-sample loop.
    for (const Passage& passage : passages())
        for (const int size : { 256, 7, 0 })
        {
            SCOPED_TRACE(testing::Message() << passage.name << ", blocks of " << size);
            const std::vector<float> wide = play<sv::organ::OrganEngine>(passage, size, kRate, true, true);
            const std::vector<float> narrow = play<sv::organ::OrganEngine>(passage, size, kRate, true, false);
            ASSERT_EQ(largestDifference(wide, narrow), 0.0);
        }
}

TEST(OrganMatchesReference, PlaysTheSameSamplesAtOtherRates)
{
    const std::vector<Passage> list = passages();
    for (const double rate : { 22050.0, 44100.0, 96000.0 })
        for (size_t k = 0; k < list.size(); k += 3)
        {
            SCOPED_TRACE(testing::Message() << list[k].name << " at " << rate << " Hz");
            const std::vector<float> tuned = play<sv::organ::OrganEngine>(list[k], 0, rate);
            const std::vector<float> reference = play<sv::organ_reference::OrganEngine>(list[k], 0, rate);
            EXPECT_LE(largestDifference(tuned, reference), 1.0e-6);
        }
}

TEST(OrganMatchesReference, RenderingDoesNotAllocate)
{
    for (const Passage& passage : passages())
    {
        sv::organ::OrganEngine engine;
        engine.setParams(passage.start);
        engine.prepare(kRate);
        std::vector<float> out(size_t(passage.length));
        sv::test::AllocationCounter counter;
        size_t next = 0;
        for (int at = 0; at < passage.length; at += 100)
        {
            while (next < passage.cues.size() && passage.cues[next].at <= at)
            {
                const Cue& c = passage.cues[next++];
                if (c.what == Cue::kDown)
                    engine.noteOn(c.key);
                else if (c.what == Cue::kUp)
                    engine.noteOff(c.key);
                else if (c.what == Cue::kSetting)
                    engine.setParams(c.setting);
                else
                    engine.reset();
            }
            engine.render(out.data() + at, std::min(100, passage.length - at));
        }
        EXPECT_EQ(counter.count(), 0u) << passage.name;
    }
}
} // namespace
