/*
 * Checks the parameter layout that createParameterLayout() gives a host. LayoutHost is a processor
 * that does nothing except own an AudioProcessorValueTreeState, and each ParametersTest builds one
 * after the JUCE runtime. The tests walk the host's parameter list against the kLayout table
 * position by position, confirm that each fixed ID constant resolves, and check display names,
 * choice texts, skewed and stepped ranges, and the texts parameters show. The valueText functions
 * are called directly for their rounding, clamping and non-finite cases, and synthParamSpecs() is
 * checked as one shared table of 39 rows.
 */
#include "plugin/Parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>

namespace
{
/** The smallest processor that can own the parameter tree, as the real processor does. */
class LayoutHost : public juce::AudioProcessor
{
public:
    // The tree state registers its parameters with `*this` as it is built from
    // createParameterLayout(), and it is given no undo manager.
    LayoutHost() : apvts(*this, nullptr, "SonvarexOrvel", createParameterLayout()) {}

    // AudioProcessor declares these overrides pure virtual; each does the least that still lets
    // the class be built.
    const juce::String getName() const override { return "LayoutHost"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    using juce::AudioProcessor::processBlock;
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

    // The parameters are reachable through this tree state and through getParameters(), which the
    // tests use for host order.
    juce::AudioProcessorValueTreeState apvts;
};

class ParametersTest : public ::testing::Test
{
protected:
    // Throws on an unknown ID instead of returning null, so a misspelt ID fails the test with its
    // name rather than crashing on a null dereference.
    juce::RangedAudioParameter& param(const juce::String& paramId)
    {
        auto* found = host.apvts.getParameter(paramId);
        if (found == nullptr)
            throw std::runtime_error(("no parameter " + paramId).toStdString());
        return *found;
    }

    /** The text the host shows for a plain (not normalised) value. */
    juce::String textAt(const juce::String& paramId, float value)
    {
        auto& p = param(paramId);
        // getText takes a normalised value, so the plain value is converted first; that also snaps
        // it to the parameter's step.
        return p.getText(p.convertTo0to1(value), 100);
    }

    // Declared before `host`, so the runtime exists while the host and its parameters are
    // constructed and is destroyed after them.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    LayoutHost host;
};

enum class Kind
{
    Float,
    Int,
    Bool,
    Choice
};

struct Expected
{
    const char* paramId;
    Kind kind;
    // Choice rows are stored as 0 to count - 1 with step 1, and their default as an index. Bool
    // rows also use 0, 1, 1. A step of 0 marks a continuous range.
    float start, end, step, defaultValue; // choices: 0, count - 1, 1, default index
};

// One-letter aliases keep each kLayout row on a single line.
constexpr Kind F = Kind::Float, I = Kind::Int, B = Kind::Bool, C = Kind::Choice;

// The host's list, in host order: a host stores automation by position and ID, so this order
// and these IDs must never change.
const Expected kLayout[] = {
    { "volume", F, -40, 6, 0.1f, 0 },
    { "tune", F, -50, 50, 0.1f, 0 },
    { "transpose", I, -12, 12, 1, 0 },
    { "touch", C, 0, 2, 1, 1 },
    { "dynamics", F, 0, 1, 0, 1 },
    { "release", F, 0.25f, 4, 0, 1 },
    { "softRelease", B, 0, 1, 1, 0 },
    { "stringRes", B, 0, 1, 1, 1 },
    { "releaseNoise", F, -40, 6, 0.5f, 0 },
    { "bass", F, -12, 12, 0.1f, 0 },
    { "treble", F, -12, 12, 0.1f, 0 },
    { "reverb", F, 0, 1, 0, 0.15f },
    { "room", F, 0, 1, 0, 0.5f },
    { "pianoOn", B, 0, 1, 1, 1 },
    { "pianoVolume", F, -40, 6, 0.1f, 0 },
    { "organOn", B, 0, 1, 1, 0 },
    { "samplesOn", B, 0, 1, 1, 0 },
    { "samplesVolume", F, -40, 6, 0.1f, 0 },
    { "samplesAttack", F, 0.001f, 3, 0, 0.003f },
    { "samplesRelease", F, 0.01f, 6, 0, 0.3f },
    { "samplesVelocity", F, 0, 1, 0, 0.6f },
    { "samplesOctave", I, -2, 2, 1, 0 },
    { "synthOn", B, 0, 1, 1, 0 },
    { "synthVolume", F, -40, 6, 0.1f, 0 },
    { "fmOn", B, 0, 1, 1, 0 },
    { "fmVolume", F, -40, 6, 0.1f, 0 },
    { "fmNormalize", B, 0, 1, 1, 1 },
    { "fmBright", F, -1, 1, 0.01f, 0 },
    { "fmAttack", F, -1, 1, 0.01f, 0 },
    { "fmRelease", F, -1, 1, 0.01f, 0 },
    { "synthSource", C, 0, 4, 1, 0 },
    { "synthCategory", F, 0, 7, 1, 0 },
    { "synthWave", F, 0, 60, 1, 2 },
    { "synthOscCtrl", F, 0, 127, 1, 0 },
    { "synthCoarse", F, -24, 24, 1, 0 },
    { "synthFine", F, -50, 50, 1, 0 },
    { "synthOctave", F, -2, 2, 1, 0 },
    { "synthOscEnvA", F, 0, 127, 1, 0 },
    { "synthOscEnvD", F, 0, 127, 1, 60 },
    { "synthOscEnvR", F, 0, 127, 1, 0 },
    { "synthOscEnvAmt", F, -63, 63, 1, 0 },
    { "synthOscEnvPitch", C, 0, 1, 1, 0 },
    { "synthOscEnvVel", C, 0, 1, 1, 0 },
    { "synthFilterOn", C, 0, 1, 1, 1 },
    { "synthFilterType", C, 0, 5, 1, 1 },
    { "synthCutoff", F, 0, 127, 1, 100 },
    { "synthReso", F, 0, 127, 1, 0 },
    { "synthTrack", C, 0, 3, 1, 2 },
    { "synthDrive", C, 0, 3, 1, 0 },
    { "synthFEnvAmt", F, 0, 127, 1, 0 },
    { "synthFEnvA", F, 0, 127, 1, 0 },
    { "synthFEnvD", F, 0, 127, 1, 60 },
    { "synthFEnvR", F, 0, 127, 1, 40 },
    { "synthFilterVel", C, 0, 1, 1, 0 },
    { "synthAmpA", F, 0, 127, 1, 0 },
    { "synthAmpD", F, 0, 127, 1, 127 },
    { "synthAmpR", F, 0, 127, 1, 40 },
    { "synthAmpVel", C, 0, 3, 1, 1 },
    { "synthLfoTarget", C, 0, 3, 1, 0 },
    { "synthLfoShape", C, 0, 4, 1, 0 },
    { "synthLfoRate", F, 0, 127, 1, 40 },
    { "synthLfoAmt", F, 0, 127, 1, 0 },
    { "synthVibMode", C, 0, 4, 1, 0 },
    { "synthVibRate", F, 0, 127, 1, 60 },
    { "synthVibAmt", F, 0, 50, 1, 10 },
    { "synthMono", C, 0, 1, 1, 0 },
    { "synthLegato", C, 0, 1, 1, 0 },
    { "synthGlide", F, 0, 127, 1, 0 },
    { "synthUnison", C, 0, 3, 1, 0 },
    { "organVolume", F, -40, 6, 0.1f, 0 },
    { "organModel", C, 0, 5, 1, 0 },
    { "drawbar1", I, 0, 8, 1, 8 },
    { "drawbar2", I, 0, 8, 1, 8 },
    { "drawbar3", I, 0, 8, 1, 8 },
    { "drawbar4", I, 0, 8, 1, 0 },
    { "drawbar5", I, 0, 8, 1, 0 },
    { "drawbar6", I, 0, 8, 1, 0 },
    { "drawbar7", I, 0, 8, 1, 0 },
    { "drawbar8", I, 0, 8, 1, 0 },
    { "drawbar9", I, 0, 8, 1, 0 },
    { "organVib", B, 0, 1, 1, 0 },
    { "organVibType", C, 0, 5, 1, 5 },
    { "percOn", B, 0, 1, 1, 0 },
    { "perc3rd", B, 0, 1, 1, 0 },
    { "percFast", B, 0, 1, 1, 1 },
    { "percSoft", B, 0, 1, 1, 0 },
    { "organClick", F, 0, 1, 0, 0.5f },
    { "organSustain", B, 0, 1, 1, 0 },
    { "organPedal", B, 0, 1, 1, 0 },
    { "organOctave", I, -2, 2, 1, 0 },
    { "rotaryOn", B, 0, 1, 1, 1 },
    { "rotaryFast", B, 0, 1, 1, 0 },
    { "rotaryDrive", F, 0, 1, 0, 0.15f },
};

// The four JUCE classes are tried in turn. A parameter of none of these types fails the EXPECT but
// is still reported as Choice.
Kind kindOf(juce::AudioProcessorParameter* p)
{
    if (dynamic_cast<juce::AudioParameterFloat*>(p) != nullptr)
        return Kind::Float;
    if (dynamic_cast<juce::AudioParameterInt*>(p) != nullptr)
        return Kind::Int;
    if (dynamic_cast<juce::AudioParameterBool*>(p) != nullptr)
        return Kind::Bool;
    EXPECT_NE(dynamic_cast<juce::AudioParameterChoice*>(p), nullptr);
    return Kind::Choice;
}

TEST_F(ParametersTest, HostSeesTheParametersInOrderWithTheirKindsRangesAndDefaults)
{
    const auto& params = host.getParameters();
    // Both counts are asserted, so kLayout[i] below stays in range for every host index.
    ASSERT_EQ(params.size(), 93);
    ASSERT_EQ(std::size(kLayout), 93u);

    std::set<juce::String> seen;
    for (int i = 0; i < params.size(); ++i)
    {
        const auto& expected = kLayout[i];
        // Positions are shown from 1, so a trace names the parameter's place in the host list.
        SCOPED_TRACE(juce::String(i + 1) + " " + expected.paramId);
        // Range, default and ID checks need the ranged base class.
        auto* p = dynamic_cast<juce::RangedAudioParameter*>(params[i]);
        ASSERT_NE(p, nullptr);

        EXPECT_EQ(p->getParameterID(), juce::String(expected.paramId));
        // insert reports false when the ID is already in the set, so a repeated ID fails here.
        EXPECT_TRUE(seen.insert(p->getParameterID()).second) << "duplicate ID";
        // releaseNoise is the only parameter expected to carry version hint 2; every other
        // parameter must carry 1.
        EXPECT_EQ(p->getVersionHint(), p->getParameterID() == id::releaseNoise ? 2 : 1);
        EXPECT_EQ(kindOf(p), expected.kind);
        EXPECT_TRUE(p->isAutomatable());
        // Units are part of each parameter's text (such as "0.0 dB") rather than its label.
        EXPECT_TRUE(p->getLabel().isEmpty());

        const auto& range = p->getNormalisableRange();
        EXPECT_FLOAT_EQ(range.start, expected.start);
        EXPECT_FLOAT_EQ(range.end, expected.end);
        // An interval of 0 is expected for continuous parameters, and 1 for every int, bool and
        // choice parameter.
        EXPECT_FLOAT_EQ(range.interval, expected.step);
        // getDefaultValue is normalised, so it is converted back to plain units before it is
        // compared with the table.
        const float defaultValue = p->convertFrom0to1(p->getDefaultValue());
        // The tolerance grows with the range. For release, which runs from 0.25 to 4, it is 1e-5 *
        // 3.75 = 3.75e-5.
        EXPECT_NEAR(defaultValue, expected.defaultValue, 1e-5f * (expected.end - expected.start));
        // This checks the tree state's raw value, which is what the processor reads, rather than
        // only the declared default.
        EXPECT_NEAR(host.apvts.getRawParameterValue(expected.paramId)->load(), expected.defaultValue,
                    1e-5f * (expected.end - expected.start))
            << "a fresh instance starts at the default";
    }
}

// Each constant in id:: must resolve to a parameter, and no two constants may hold the same
// string.
TEST_F(ParametersTest, EveryFixedIdConstantNamesItsOwnParameter)
{
    const juce::String* const constants[] = {
        &id::volume,       &id::tune,          &id::transpose,     &id::touch,         &id::dynamics,
        &id::release,      &id::softRelease,   &id::bass,          &id::treble,        &id::reverb,
        &id::room,         &id::stringRes,     &id::releaseNoise,  &id::pianoOn,       &id::organOn,
        &id::organVolume,  &id::organModel,    &id::organVib,      &id::organVibType,  &id::percOn,
        &id::perc3rd,      &id::percFast,      &id::percSoft,      &id::organClick,    &id::organSustain,
        &id::organPedal,   &id::organOctave,   &id::rotaryOn,      &id::rotaryFast,    &id::rotaryDrive,
        &id::pianoVolume,  &id::samplesOn,     &id::samplesVolume, &id::samplesAttack, &id::samplesRelease,
        &id::samplesVelocity, &id::samplesOctave, &id::synthOn,    &id::synthVolume,   &id::fmOn,
        &id::fmVolume,     &id::fmNormalize,   &id::fmBright,      &id::fmAttack,      &id::fmRelease,
    };
    std::set<juce::String> distinct;
    for (const auto* constant : constants)
    {
        // A constant whose string names no parameter would give null here.
        EXPECT_NE(host.apvts.getParameter(*constant), nullptr) << *constant;
        distinct.insert(*constant);
    }
    // The list holds 45 constants, so 45 distinct strings means no two constants coincide.
    EXPECT_EQ(distinct.size(), 45u);
}

TEST_F(ParametersTest, DisplayNamesAndChoiceTexts)
{
    const std::pair<const char*, const char*> names[] = {
        { "volume", "Volumen" },
        { "tune", "Afinación" },
        { "organOn", "Órgano" },
        { "samplesVelocity", "Velocidad" },
        { "synthAmpVel", "Velocidad" }, // display names need not be unique
        { "synthDrive", "Drive" },
        { "rotaryDrive", "Drive" },
        { "releaseNoise", "Soltar tecla" },
        { "synthCategory", "Categoría" },
        { "organModel", "Modelo de órgano" },
        { "drawbar1", "Drawbar 16'" },
        { "drawbar2", "Drawbar 5 1/3'" },
        { "drawbar7", "Drawbar 1 3/5'" },
        { "drawbar9", "Drawbar 1'" },
        { "perc3rd", "Percusión 3ª" },
    };
    for (const auto& [paramId, name] : names)
        EXPECT_EQ(param(paramId).getName(100), juce::String::fromUTF8(name)) << paramId;

    auto* organModel = dynamic_cast<juce::AudioParameterChoice*>(&param(id::organModel));
    ASSERT_NE(organModel, nullptr);
    // The organ model texts must be the same array the rest of the plugin uses as kOrganModels.
    EXPECT_EQ(organModel->choices, kOrganModels);
    // A fresh instance sits at the default: organModel index 0 is "B3", organVibType index 5 is
    // "C3" and touch index 1 is "Normal".
    EXPECT_EQ(organModel->getCurrentChoiceName(), "B3");
    auto* vibType = dynamic_cast<juce::AudioParameterChoice*>(&param(id::organVibType));
    ASSERT_NE(vibType, nullptr);
    EXPECT_EQ(vibType->getCurrentChoiceName(), "C3");
    auto* touch = dynamic_cast<juce::AudioParameterChoice*>(&param(id::touch));
    ASSERT_NE(touch, nullptr);
    EXPECT_EQ(touch->choices, juce::StringArray({ "Ligero", "Normal", "Duro" }));
    EXPECT_EQ(touch->getCurrentChoiceName(), "Normal");
}

TEST_F(ParametersTest, SkewGivesTheLowerRangeMoreOfTheHostScale)
{
    // release has a default of 1 in the range 0.25 to 4, giving a proportion of 0.75 / 3.75 = 0.2.
    // Since 0.2^0.5 = 0.4472, the range carries a skew of 0.5.
    EXPECT_NEAR(param(id::release).getDefaultValue(), 0.4472f, 1e-4f);
    EXPECT_NEAR(param(id::samplesAttack).getDefaultValue(), 0.1115f, 1e-3f);
    // Stepped ranges snap to the step counted from the start.
    EXPECT_FLOAT_EQ(param(id::releaseNoise).convertFrom0to1(param(id::releaseNoise).convertTo0to1(-39.7f)), -39.5f);
    // Steps of 1 from 0 snap 99.6 to 100.
    EXPECT_FLOAT_EQ(param("synthCutoff").convertFrom0to1(param("synthCutoff").convertTo0to1(99.6f)), 100.0f);
}

TEST_F(ParametersTest, ParametersShowTheirOwnTexts)
{
    // Each case goes through textAt, so it also covers snapping, plus the special texts "Off", "∞"
    // and "Abierto" at the ends of their ranges.
    const std::tuple<const char*, float, const char*> cases[] = {
        { "volume", 0.0f, "0.0 dB" },
        { "volume", 0.1f, "+0.1 dB" },
        { "tune", -50.0f, "-50.0 ct" },
        { "releaseNoise", -40.0f, "Off" },
        { "releaseNoise", -39.5f, "-39.5 dB" },
        { "reverb", 0.15f, "15 %" },
        { "release", 4.0f, "400 %" },
        { "samplesAttack", 0.999f, "999 ms" },
        { "samplesAttack", 2.0f, "2.00 s" },
        { "fmBright", 0.25f, "+25" },
        { "fmRelease", -1.0f, "-100" },
        { "synthAmpD", 127.0f, "∞" },
        { "synthAmpR", 127.0f, "45.0 s" },
        { "synthOscEnvA", 0.0f, "0 ms" },
        { "synthCutoff", 126.0f, "28.7 kHz" },
        { "synthCutoff", 127.0f, "Abierto" },
        { "synthLfoRate", 0.0f, "0.03 Hz" },
        { "synthCoarse", 7.0f, "+7 st" },
        { "synthVibAmt", 50.0f, "10.0" },
        { "drawbar1", 8.0f, "8" },
        { "transpose", -12.0f, "-12" },
        { "synthFilterType", 1.0f, "LP24" },
    };
    for (const auto& [paramId, value, text] : cases)
        EXPECT_EQ(textAt(paramId, value), juce::String::fromUTF8(text)) << paramId << " at " << value;
}

using TextFunction = juce::String (*)(float, int);

// One call to a valueText function: its name for messages, the function, its input and the
// expected text.
struct TextCase
{
    const char* function;
    TextFunction toText;
    float value;
    const char* text;
};

// #fn turns the function name into a string, so a failure names the function that produced the
// wrong text.
#define SV_TEXT(fn, value, text) TextCase { #fn, valueText::fn, value, text }

TEST(ValueTexts, FollowTheirRules)
{
    // Percent halves round to the even neighbour: 12.5 gives 12, and 37.5 gives 38. decibelText
    // prints -0.0 as "0.0 dB" but keeps the sign of a small negative value. The cases also set
    // other rules: timeText rounds to ms before switching to seconds, scale10Text maps 127 to 10
    // (64*10/127 = 5.04), and vibratoAmountText divides by 5. In cutoffText each 12 steps double
    // the frequency around 52 to 64, and the cases also pin where it changes between 117 and 118.
    const TextCase cases[] = {
        SV_TEXT(percentText, 0.15f, "15 %"),
        SV_TEXT(percentText, 0.125f, "12 %"), // halves go to the even neighbour
        SV_TEXT(percentText, 0.375f, "38 %"),
        SV_TEXT(percentText, 4.0f, "400 %"),
        SV_TEXT(decibelText, 0.0f, "0.0 dB"),
        SV_TEXT(decibelText, -0.0f, "0.0 dB"),
        SV_TEXT(decibelText, 0.1f, "+0.1 dB"),
        SV_TEXT(decibelText, -40.0f, "-40.0 dB"),
        SV_TEXT(decibelText, -0.04f, "-0.0 dB"), // a negative value keeps its sign
        SV_TEXT(centsText, 12.5f, "+12.5 ct"),
        SV_TEXT(centsText, -50.0f, "-50.0 ct"),
        SV_TEXT(decibelOffText, -40.0f, "Off"),
        SV_TEXT(decibelOffText, -39.9f, "Off"),
        SV_TEXT(decibelOffText, -39.5f, "-39.5 dB"),
        SV_TEXT(decibelOffText, 6.0f, "+6.0 dB"),
        SV_TEXT(timeText, 0.003f, "3 ms"),
        SV_TEXT(timeText, 0.999f, "999 ms"),
        SV_TEXT(timeText, 0.9996f, "1000 ms"),
        SV_TEXT(timeText, 1.0f, "1.00 s"),
        SV_TEXT(timeText, 6.0f, "6.00 s"),
        SV_TEXT(signedPercentText, 0.25f, "+25"),
        SV_TEXT(signedPercentText, -1.0f, "-100"),
        SV_TEXT(signedPercentText, 0.004f, "0"),
        SV_TEXT(signedPercentText, -0.004f, "0"),
        SV_TEXT(integerText, 2.0f, "2"),
        SV_TEXT(integerText, -24.0f, "-24"),
        SV_TEXT(integerText, 2.5f, "2"),
        SV_TEXT(integerText, 3.5f, "4"),
        SV_TEXT(scale10Text, 0.0f, "0.0"),
        SV_TEXT(scale10Text, 64.0f, "5.0"),
        SV_TEXT(scale10Text, 100.0f, "7.9"),
        SV_TEXT(scale10Text, 127.0f, "10.0"),
        SV_TEXT(semitoneText, 7.0f, "+7 st"),
        SV_TEXT(semitoneText, 0.0f, "0 st"),
        SV_TEXT(semitoneText, -24.0f, "-24 st"),
        SV_TEXT(attackTimeText, 0.0f, "0 ms"),
        SV_TEXT(attackTimeText, -5.0f, "0 ms"),
        SV_TEXT(attackTimeText, 40.0f, "125 ms"),
        SV_TEXT(attackTimeText, 64.0f, "1.02 s"),
        SV_TEXT(attackTimeText, 100.0f, "10.9 s"),
        SV_TEXT(attackTimeText, 127.0f, "44.8 s"),
        SV_TEXT(attackTimeText, 300.0f, "44.8 s"),
        SV_TEXT(decayTimeText, 0.0f, "3 ms"),
        SV_TEXT(decayTimeText, 40.0f, "246 ms"),
        SV_TEXT(decayTimeText, 60.0f, "1.14 s"),
        SV_TEXT(decayTimeText, 100.0f, "12.4 s"),
        SV_TEXT(decayTimeText, 126.0f, "43.0 s"),
        SV_TEXT(decayTimeText, 127.0f, "∞"),
        SV_TEXT(decayTimeText, 200.0f, "∞"),
        SV_TEXT(releaseTimeText, 0.0f, "3 ms"),
        SV_TEXT(releaseTimeText, 40.0f, "246 ms"),
        SV_TEXT(releaseTimeText, 127.0f, "45.0 s"),
        SV_TEXT(cutoffText, -3.0f, "14 Hz"),
        SV_TEXT(cutoffText, 0.0f, "14 Hz"),
        SV_TEXT(cutoffText, 52.0f, "277 Hz"),
        SV_TEXT(cutoffText, 64.0f, "554 Hz"),
        SV_TEXT(cutoffText, 100.0f, "4.4 kHz"),
        SV_TEXT(cutoffText, 117.0f, "11.8 kHz"),
        SV_TEXT(cutoffText, 118.0f, "13.1 kHz"),
        SV_TEXT(cutoffText, 126.0f, "28.7 kHz"),
        SV_TEXT(cutoffText, 127.0f, "Abierto"),
        SV_TEXT(lfoRateText, 0.0f, "0.03 Hz"),
        SV_TEXT(lfoRateText, 40.0f, "0.63 Hz"),
        SV_TEXT(lfoRateText, 64.0f, "4.01 Hz"),
        SV_TEXT(lfoRateText, 127.0f, "522.65 Hz"),
        SV_TEXT(vibratoRateText, 0.0f, "2.0 Hz"),
        SV_TEXT(vibratoRateText, 60.0f, "4.8 Hz"),
        SV_TEXT(vibratoRateText, 127.0f, "8.0 Hz"),
        SV_TEXT(vibratoAmountText, 10.0f, "2.0"),
        SV_TEXT(vibratoAmountText, 50.0f, "10.0"),
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.toText(c.value, 2), juce::String::fromUTF8(c.text)) << c.function << "(" << c.value << ")";
}

// secondsText takes a double. 9.996 s shows "10.00 s" while 10.0 s shows "10.0 s", so the number
// of decimals follows the value before rounding. Infinity of either sign shows "∞".
TEST(ValueTexts, SecondsText)
{
    const std::pair<double, const char*> cases[] = {
        { 0.0005, "0 ms" },  { 0.0015, "2 ms" },   { 0.9996, "1000 ms" },
        { 1.0, "1.00 s" },   { 9.996, "10.00 s" }, { 10.0, "10.0 s" },
        { 45.04, "45.0 s" }, { std::numeric_limits<double>::infinity(), "∞" },
        { -std::numeric_limits<double>::infinity(), "∞" },
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(valueText::secondsText(seconds), juce::String::fromUTF8(text)) << seconds;
}

// Each listed text function must return some text, even for NaN, infinities and values near the
// float maximum.
TEST(ValueTexts, NonFiniteValuesGiveSomeTextWithoutFailing)
{
    const TextFunction functions[] = {
        valueText::percentText,    valueText::decibelText,     valueText::timeText,     valueText::signedPercentText,
        valueText::integerText,    valueText::scale10Text,     valueText::semitoneText, valueText::attackTimeText,
        valueText::decayTimeText,  valueText::releaseTimeText, valueText::cutoffText,   valueText::lfoRateText,
        valueText::vibratoRateText, valueText::vibratoAmountText,
    };
    // ±3e38 is finite but close to the float maximum, so scaling it by 100 or more leaves the
    // finite range.
    const float odd[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 3.0e38f, -3.0e38f };
    for (auto toText : functions)
        for (float value : odd)
            EXPECT_FALSE(toText(value, 0).isEmpty());
}

// The same address on two calls shows the table is built once and shared. Each row is then checked
// against its own kind.
TEST(SynthParamSpecs, TableOfThirtyNineRowsBuiltOnce)
{
    const auto& specs = synthParamSpecs();
    EXPECT_EQ(&specs, &synthParamSpecs());
    ASSERT_EQ(specs.size(), 39u);
    EXPECT_EQ(specs.front().paramId, "synthSource");
    EXPECT_EQ(specs.back().paramId, "synthUnison");

    for (const auto& row : specs)
    {
        SCOPED_TRACE(row.paramId);
        // Every synth row steps by whole units, including the continuous-looking float rows.
        EXPECT_FLOAT_EQ(row.step, 1.0f);
        // A row with no choice texts is a float row. It must supply a text function, and its
        // default must lie within its range.
        if (row.choices.isEmpty())
        {
            EXPECT_TRUE(row.toText != nullptr) << "every float row has its own text";
            EXPECT_GE(row.defaultValue, row.minValue);
            EXPECT_LE(row.defaultValue, row.maxValue);
        }
        else
        {
            // Choice rows show their choice text, so they carry no text function. Their range must
            // be exactly 0 to count - 1.
            EXPECT_TRUE(row.toText == nullptr);
            EXPECT_FLOAT_EQ(row.minValue, 0.0f);
            EXPECT_FLOAT_EQ(row.maxValue, static_cast<float>(row.choices.size() - 1));
            EXPECT_GE(row.defaultValue, 0.0f);
            EXPECT_LT(row.defaultValue, static_cast<float>(row.choices.size()));
        }
    }

    const std::pair<const char*, const char*> defaultChoices[] = {
        { "synthSource", "Analog" }, { "synthFilterOn", "On" }, { "synthFilterType", "LP24" },
        { "synthTrack", "2/3" },     { "synthAmpVel", "1" },    { "synthLfoShape", "Triangle" },
    };
    for (const auto& expected : defaultChoices)
    {
        const juce::String paramId = expected.first;
        // Looks the row up by ID, so the check does not depend on row order.
        const auto row = std::find_if(specs.begin(), specs.end(), [&](const auto& r) { return r.paramId == paramId; });
        ASSERT_NE(row, specs.end()) << paramId;
        // The default of a choice row is an index, so it is cast to int to pick the expected
        // default text.
        EXPECT_EQ(row->choices[static_cast<int>(row->defaultValue)], expected.second) << paramId;
    }
}
} // namespace
