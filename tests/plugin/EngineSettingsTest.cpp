// Parameters reach the engines and effects as settings at the start of every block.

#include "tests/plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace sv::test;

namespace
{
// One row of the table: a parameter, the value written to it, and the check run on the probe after
// one rendered block.
struct SettingCase
{
    const char* paramId;
    // In the parameter's own units: decibels for the gains, an index for selectors, e.g. "touch"
    // 0, 1 and 2 give velocity offsets of -15, 0 and +15.
    float value;
    std::function<void(ProcessorProbe&)> check;
};

TEST(EngineSettings, EveryParameterReachesItsEngineAsSpecified)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    // Decibels to linear amplitude, e.g. -6 dB gives 10^(-0.3), about 0.501, the release-noise
    // gain expected below.
    const auto gainOf = [](float db) { return std::pow(10.0f, db / 20.0f); };
    // Some parameters appear more than once to pin the ends of their mapping: releaseNoise at -40
    // dB must give exact silence, and organVolume at -40 drops to -120 dB while -39.8 passes
    // through unchanged.
    const std::vector<SettingCase> cases = {
        { "touch", 0.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.piano().velocityOffset, -15); } },
        { "touch", 1.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.piano().velocityOffset, 0); } },
        { "touch", 2.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.piano().velocityOffset, 15); } },
        { "transpose", -3.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.piano().transpose, -3); } },
        { "dynamics", 0.25f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.piano().dynamics, 0.25f); } },
        { "softRelease", 1.0f, [](ProcessorProbe& p) { EXPECT_TRUE(p.piano().softRelease); } },
        { "stringRes", 0.0f, [](ProcessorProbe& p) { EXPECT_FALSE(p.piano().stringRes); } },
        { "releaseNoise", -40.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.piano().releaseNoiseGain, 0.0f); } },
        { "releaseNoise", 0.0f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.piano().releaseNoiseGain, 1.0f); } },
        { "releaseNoise", -6.0f, [&](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.piano().releaseNoiseGain, gainOf(-6.0f)); } },
        { "tune", 25.0f, [](ProcessorProbe& p) {
              // One tuning moves every tuned section; the organ has none.
              EXPECT_FLOAT_EQ(p.piano().tune, 25.0f);
              EXPECT_FLOAT_EQ(p.samples().tune, 25.0f);
              EXPECT_FLOAT_EQ(p.synth().params.tune, 25.0f);
              EXPECT_FLOAT_EQ(p.fm().tune, 25.0f);
              EXPECT_FLOAT_EQ(p.p.synthParamsFromState().tune, 25.0f);
          } },
        { "reverb", 0.6f, [](ProcessorProbe& p) {
              // Wet level is half the reverb amount and dry falls by 0.35 of it: 0.6 gives 0.3 wet
              // and 0.79 dry, the formulas the reference chain uses too.
              EXPECT_FLOAT_EQ(p.reverb().wetLevel, 0.3f);
              EXPECT_FLOAT_EQ(p.reverb().dryLevel, 1.0f - 0.35f * 0.6f);
          } },
        { "room", 1.0f, [](ProcessorProbe& p) {
              // Room 1 gives a size of 0.3 + 0.65 = 0.95 and damping of 0.6 - 0.3 = 0.3.
              EXPECT_FLOAT_EQ(p.reverb().roomSize, 0.95f);
              EXPECT_FLOAT_EQ(p.reverb().damping, 0.3f);
              EXPECT_FLOAT_EQ(p.reverb().width, 1.0f);
          } },
        { "organVolume", -40.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.p.organParamsFromState().volumeDb, -120.0f); } },
        { "organVolume", -39.8f, [](ProcessorProbe& p) { EXPECT_NEAR(p.p.organParamsFromState().volumeDb, -39.8f, 1e-4f); } },
        { "organModel", 4.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.organ().currentParams().model, 4); } },
        { "organVibType", 2.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.p.organParamsFromState().vibType, 2); } },
        { "drawbar4", 6.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.organ().currentParams().drawbars[3], 6.0f); } },
        { "drawbar9", 3.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.p.organParamsFromState().drawbars[8], 3.0f); } },
        { "organOctave", -2.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.p.organParamsFromState().octave, -2); } },
        { "organPedal", 1.0f, [](ProcessorProbe& p) { EXPECT_TRUE(p.organ().currentParams().pedal); } },
        { "percOn", 1.0f, [](ProcessorProbe& p) { EXPECT_TRUE(p.p.organParamsFromState().percOn); } },
        { "organClick", 0.25f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.p.organParamsFromState().click, 0.25f); } },
        { "rotaryOn", 0.0f, [](ProcessorProbe& p) { EXPECT_FALSE(p.rotary().on); } },
        { "rotaryFast", 1.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.rotary().speed, 1); } },
        { "rotaryDrive", 0.4f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.rotary().drive, 0.4f); } },
        { "synthSource", 4.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.synth().params.source, 4); } },
        { "synthCutoff", 50.0f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.synth().params.cutoff, 50.0f); } },
        { "synthFilterType", 5.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.synth().params.filterType, 5); } },
        { "synthMono", 1.0f, [](ProcessorProbe& p) { EXPECT_TRUE(p.synth().params.mono); } },
        { "synthUnison", 3.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.synth().params.unison, 3); } },
        { "synthAmpR", 90.0f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.synth().params.ampR, 90.0f); } },
        { "fmBright", 0.5f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.fm().bright, 0.5f); } },
        { "fmAttack", -0.25f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.fm().attack, -0.25f); } },
        { "fmRelease", 1.0f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.fm().release, 1.0f); } },
        { "fmNormalize", 1.0f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.fm().gain, 2.0f); } },
        { "fmNormalize", 0.0f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.fm().gain, 1.0f); } },
        { "samplesAttack", 0.5f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.samples().attack, 0.5f); } },
        { "samplesRelease", 2.0f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.samples().release, 2.0f); } },
        { "samplesVelocity", 0.1f, [](ProcessorProbe& p) { EXPECT_FLOAT_EQ(p.samples().velocity, 0.1f); } },
        { "samplesOctave", -1.0f, [](ProcessorProbe& p) { EXPECT_EQ(p.samples().octave, -1); } },
    };

    // Each case gets a fresh processor, so a setting left by one case cannot satisfy the next
    // one's check.
    for (const auto& c : cases)
    {
        // Names the failing case in the output, e.g. "touch = 2".
        SCOPED_TRACE(juce::String(c.paramId) + " = " + juce::String(c.value));
        OrvelProcessor processor;
        ProcessorProbe probe { processor };
        // 48 kHz with 64-sample blocks, so exactly one block is rendered below.
        probe.prepare(48000.0, 64);
        // Set to 2 so the fmNormalize cases can tell the stored gain (2 with normalize on) from
        // unity (1 with it off).
        processor.fmGain.store(2.0f);
        // Written after prepare, so the value has to be picked up at the next block's start rather
        // than during preparation.
        probe.set(c.paramId, c.value);
        // Settings reach the engines at the start of a block, so the checks only see them after
        // this one.
        renderBlock(processor, 64);
        c.check(probe);
    }
}

// A freshly constructed processor, never prepared nor rendered, already yields these parameter
// records from its state.
TEST(EngineSettings, DefaultsMakeTheRecordsOfAFreshInstance)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    OrvelProcessor processor;
    const auto organ = processor.organParamsFromState();
    EXPECT_EQ(organ.model, 0);
    // Drawbars one to three at 8 and the other six at 0.
    EXPECT_EQ(organ.drawbars, (std::array<float, 9> { 8, 8, 8, 0, 0, 0, 0, 0, 0 }));
    EXPECT_EQ(organ.vibType, 5);
    EXPECT_TRUE(organ.percFast);
    EXPECT_EQ(organ.volumeDb, 0.0f);
    const auto synth = processor.synthParamsFromState();
    EXPECT_EQ(synth.tune, 0.0f);
    EXPECT_TRUE(synth.filterOn);
}
} // namespace
