// What a preset sets reaches the engines' settings field by field, and every parameter's name
// and choice texts, as one table.

#include "tests/plugin/PresetTestSupport.h"

#include <sstream>

namespace
{
using namespace sv::test;
using Synth = sv::synth::SynthParams;

/** One synth field: the parameter that holds it and the field as a float. */
struct SynthField
{
    const char* paramId;
    float (*of)(const Synth&);
};

#define SV_FIELD(param, member) { param, [](const Synth& s) { return static_cast<float>(s.member); } }
const SynthField kSynthFields[] = {
    SV_FIELD("synthSource", source),        SV_FIELD("synthCategory", category),
    SV_FIELD("synthWave", wave),            SV_FIELD("synthOscCtrl", oscCtrl),
    SV_FIELD("synthCoarse", coarse),        SV_FIELD("synthFine", fine),
    SV_FIELD("synthOctave", octave),        SV_FIELD("synthOscEnvA", oscEnvA),
    SV_FIELD("synthOscEnvD", oscEnvD),      SV_FIELD("synthOscEnvR", oscEnvR),
    SV_FIELD("synthOscEnvAmt", oscEnvAmt),  SV_FIELD("synthOscEnvPitch", oscEnvPitch),
    SV_FIELD("synthOscEnvVel", oscEnvVel),  SV_FIELD("synthFilterOn", filterOn),
    SV_FIELD("synthFilterType", filterType), SV_FIELD("synthCutoff", cutoff),
    SV_FIELD("synthReso", reso),            SV_FIELD("synthTrack", track),
    SV_FIELD("synthDrive", drive),          SV_FIELD("synthFEnvAmt", fEnvAmt),
    SV_FIELD("synthFEnvA", fEnvA),          SV_FIELD("synthFEnvD", fEnvD),
    SV_FIELD("synthFEnvR", fEnvR),          SV_FIELD("synthFilterVel", filterVel),
    SV_FIELD("synthAmpA", ampA),            SV_FIELD("synthAmpD", ampD),
    SV_FIELD("synthAmpR", ampR),            SV_FIELD("synthAmpVel", ampVel),
    SV_FIELD("synthLfoTarget", lfoTarget),  SV_FIELD("synthLfoShape", lfoShape),
    SV_FIELD("synthLfoRate", lfoRate),      SV_FIELD("synthLfoAmt", lfoAmt),
    SV_FIELD("synthVibMode", vibMode),      SV_FIELD("synthVibRate", vibRate),
    SV_FIELD("synthVibAmt", vibAmt),        SV_FIELD("synthMono", mono),
    SV_FIELD("synthLegato", legato),        SV_FIELD("synthGlide", glide),
    SV_FIELD("synthUnison", unison),
};
#undef SV_FIELD

using ParameterTables = PresetLoadingTest;

// Fills every preset field with patterned values, loads the preset through the processor, and
// checks each synth setting twice. It must equal the value parsed straight from the same bytes, as
// the parameter stores it, and it must equal the parameter's current plain value.
TEST_F(ParameterTables, EverySynthFieldOfAPresetReachesTheSynthSettings)
{
    // The fixture owns the processor; `p` is only a shorter name for it.
    auto& p = *processor;
    // The sizes are compared first, so the index loop below cannot run past either table.
    ASSERT_EQ(std::size(kSynthFields), synthParamSpecs().size());
    // Rows are matched by position: kSynthFields must list the fields in the same order as
    // synthParamSpecs(), or this loop names the first index that differs.
    for (std::size_t i = 0; i < std::size(kSynthFields); ++i)
        EXPECT_EQ(juce::String(kSynthFields[i].paramId), synthParamSpecs()[i].paramId) << i;

    // Two presets with different values in every field, so that no field passes by chance.
    for (const uint32_t seed : { 11u, 23u })
    {
        // Any failure inside this block reports which seed produced it.
        SCOPED_TRACE(seed);
        SynthPresetBits preset;
        // The loop below starts at row 1 of kFields, so row 0 is never given a patterned value;
        // "on" is set to 1 here instead.
        preset.set("on", 0, 1);
        // Every remaining field row gets a value from its row number and the seed.
        for (std::size_t row = 1; row < sv::synth::kSynthFieldCount; ++row)
        {
            const auto& field = sv::synth::kFields[row];
            // start and end are both inclusive, so a field whose positions run from 5 to 7 has a
            // width of 3.
            const int width = field.end[0] - field.start[0] + 1;
            // The value is masked to fit the field, and the width is capped at 31 so that `1u <<`
            // never shifts by 32, which C++ leaves undefined. Worked example, row 2 with width 3:
            // seed 11 gives 2*37+11 = 85, and 85 & 7 = 5; seed 23 gives 97, and 97 & 7 = 1, so the
            // two seeds differ.
            preset.set(field.name, 0, static_cast<uint32_t>((row * 37 + seed) & ((1u << std::min(width, 31)) - 1)));
        }
        // Set after the loop, so these two fields carry fixed values instead of patterned ones.
        preset.set("source", 0, 1).set("volume", 0, 100);
        // The processor loads from a file, so the same bytes are also written to disk.
        const auto file = root.getChildFile("Campos.ns4y");
        ASSERT_TRUE(writeBytes(file, preset.bytes()));
        std::string error;
        // The reference values come from parsing the very bytes the processor will load, so both
        // sides see identical input.
        const auto bytes = preset.bytes();
        const auto layers = sv::synth::parseNs4y(bytes.data(), bytes.size(), error);
        // A null optional means the parser rejected the bytes; the error text is left in `error`.
        ASSERT_TRUE(layers);
        // Layer 0 is the one set above; its SynthParams are the expected values before any
        // parameter rounding.
        const auto fromPreset = sv::synth::paramsFromLayer((*layers)[0]);

        // The second argument selects layer 0, the same layer the reference was taken from.
        ASSERT_TRUE(p.loadSynthPreset(file, 0));
        const auto settings = p.synthParamsFromState();
        for (const auto& f : kSynthFields)
        {
            SCOPED_TRACE(f.paramId);
            // The parsed value is passed through asStored for this parameter before the
            // comparison, so the check is against what the parameter can hold. The 1e-4 tolerance
            // allows for float conversions along the way.
            EXPECT_NEAR(f.of(settings), asStored(p, f.paramId, f.of(fromPreset)), 1e-4f);
            // This second check ties the settings back to the parameter itself, so state and
            // parameter cannot drift apart.
            EXPECT_NEAR(f.of(settings), plainValue(p, f.paramId), 1e-4f);
        }
        // tune has no row in kSynthFields, so it is checked on its own against the global tune
        // parameter.
        EXPECT_EQ(settings.tune, plainValue(p, id::tune));
    }
}

// Builds organ presets bit by bit for three cases and checks every OrganParams field after
// loading. The three fields a preset does not carry must survive the load unchanged.
TEST_F(ParameterTables, EveryOrganFieldOfAPresetReachesTheOrganSettings)
{
    auto& p = *processor;
    // Layer A's fields of an organ preset.
    constexpr std::size_t kDrawbarBits[9] = { 568, 587, 606, 625, 644, 663, 682, 701, 720 };
    // One case: the raw values written into the preset, and the OrganParams expected after the
    // load.
    struct Case
    {
        // switches is a five-bit value. The expected rows imply this order from the low bit up:
        // vib, perc, third, fast, soft. For example, 0b01010 is expected to give perc and fast on
        // and the rest off.
        uint32_t model, octaveCode, volume, switches;
        bool pedal;
        std::array<uint32_t, 9> drawbars;
        sv::organ::OrganParams expected;
    };
    // Builds an expected OrganParams from the preset-carried fields and fills in the three that
    // the load must leave alone.
    const auto organ = [](uint8_t model, std::array<float, 9> drawbars, bool vib, bool perc, bool third, bool fast,
                          bool soft, bool pedal, int octave, float volumeDb) {
        sv::organ::OrganParams o;
        o.model = model;
        o.drawbars = drawbars;
        o.vibOn = vib;
        o.percOn = perc;
        o.perc3rd = third;
        o.percFast = fast;
        o.percSoft = soft;
        o.pedal = pedal;
        o.octave = octave;
        o.volumeDb = volumeDb;
        // Not in a preset: these keep what was set before the load.
        o.vibType = 2;
        // 0.25f matches what setPlain writes before each load; the comparison uses
        // EXPECT_FLOAT_EQ.
        o.click = 0.25f;
        o.sustain = true;
        return o;
    };
    // The table expects octave code 15 to read as -1, code 2 as 2 and code 14 as -2. It expects
    // volume 127 to read as 0 dB, 64 as -11.9 dB and 0 as -120 dB.
    const Case cases[] = {
        { 3, 15, 127, 0b01010, true, { 1, 2, 3, 4, 5, 6, 7, 8, 0 },
          organ(3, { 1, 2, 3, 4, 5, 6, 7, 8, 0 }, false, true, false, true, false, true, -1, 0.0f) },
        { 5, 2, 64, 0b10101, false, { 8, 7, 6, 5, 4, 3, 2, 1, 8 },
          organ(5, { 8, 7, 6, 5, 4, 3, 2, 1, 8 }, true, false, true, false, true, false, 2, -11.9f) },
        { 0, 14, 0, 0b11111, true, { 0, 0, 0, 0, 0, 0, 0, 0, 0 },
          organ(0, { 0, 0, 0, 0, 0, 0, 0, 0, 0 }, true, true, true, true, true, true, -2, -120.0f) },
    };
    // Each case starts from freshly set extra parameters, so a leftover value from the previous
    // case cannot pass for an unchanged one.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "model " << c.model);
        // These three values sit at their defaults neither here nor in the file, so keeping them
        // proves the load did not touch them.
        setPlain(p, id::organVibType, 2.0f);
        setPlain(p, id::organClick, 0.25f);
        setPlain(p, id::organSustain, 1.0f);
        PresetBits bits("ns4o", 130);
        // set takes a bit position, a width and a value, and returns the object, so calls can be
        // chained. Position 544 holds one bit for the pedal switch.
        bits.set(545, 3, c.model).set(540, 4, c.octaveCode).set(544, 1, c.pedal ? 1 : 0).set(398, 7, c.volume);
        bits.set(760, 5, c.switches).set(394, 1, 1).set(393, 1, 0);
        // Each drawbar is written four bits wide at its own position from kDrawbarBits.
        for (std::size_t i = 0; i < 9; ++i)
            bits.set(kDrawbarBits[i], 4, c.drawbars[i]);
        const auto file = root.getChildFile("Campos.ns4o");
        ASSERT_TRUE(writeBytes(file, bits.bytes));
        // The file is named with the .ns4o extension, which matches the organ format handed to
        // PresetBits.
        ASSERT_TRUE(p.loadOrganPreset(file));

        const auto got = p.organParamsFromState();
        const auto& e = c.expected;
        EXPECT_EQ(got.model, e.model);
        EXPECT_EQ(got.drawbars, e.drawbars);
        EXPECT_EQ(got.vibOn, e.vibOn);
        EXPECT_EQ(got.vibType, e.vibType);
        EXPECT_EQ(got.percOn, e.percOn);
        EXPECT_EQ(got.perc3rd, e.perc3rd);
        EXPECT_EQ(got.percFast, e.percFast);
        EXPECT_EQ(got.percSoft, e.percSoft);
        // The -11.9 dB expectation is a rounded figure, so volume is compared within 0.06 dB; the
        // other fields must match exactly.
        EXPECT_NEAR(got.volumeDb, e.volumeDb, 0.06f);
        EXPECT_EQ(got.octave, e.octave);
        EXPECT_EQ(got.sustain, e.sustain);
        EXPECT_EQ(got.pedal, e.pedal);
        EXPECT_FLOAT_EQ(got.click, e.click);
    }
}

/** Every parameter as "id | name | choice texts", in host order. */
const char* const kParameterTable[] = {
    "volume | Volumen",
    "tune | Afinación",
    "transpose | Transponer",
    "touch | Toque | Ligero, Normal, Duro",
    "dynamics | Dinámica",
    "release | Apagador",
    "softRelease | Soft Release",
    "stringRes | String Res",
    "releaseNoise | Soltar tecla",
    "bass | Graves",
    "treble | Agudos",
    "reverb | Reverb",
    "room | Sala",
    "pianoOn | Piano",
    "pianoVolume | Nivel piano",
    "organOn | Órgano",
    "samplesOn | Samples",
    "samplesVolume | Nivel samples",
    "samplesAttack | Ataque",
    "samplesRelease | Liberación",
    "samplesVelocity | Velocidad",
    "samplesOctave | Octava samples",
    "synthOn | Synth",
    "synthVolume | Nivel synth",
    "fmOn | FM",
    "fmVolume | Nivel FM",
    "fmNormalize | Igualar volumen FM",
    "fmBright | Brillo FM",
    "fmAttack | Ataque FM",
    "fmRelease | Release FM",
    "synthSource | Oscilador | Analog, FM-H, FM-I, Wave, Sample",
    "synthCategory | Categoría",
    "synthWave | Onda",
    "synthOscCtrl | Osc Ctrl",
    "synthCoarse | Tono",
    "synthFine | Fino",
    "synthOctave | Octava synth",
    "synthOscEnvA | Osc env A",
    "synthOscEnvD | Osc env D",
    "synthOscEnvR | Osc env R",
    "synthOscEnvAmt | Osc env amt",
    "synthOscEnvPitch | Osc env a tono | Off, On",
    "synthOscEnvVel | Osc env velocidad | Off, On",
    "synthFilterOn | Filtro | Off, On",
    "synthFilterType | Tipo de filtro | LP12, LP24, LPM, LP+HP, BP, HP",
    "synthCutoff | Frecuencia",
    "synthReso | Resonancia",
    "synthTrack | Seguimiento | Off, 1/3, 2/3, 1",
    "synthDrive | Drive | 0, 1, 2, 3",
    "synthFEnvAmt | Env filtro",
    "synthFEnvA | Filtro A",
    "synthFEnvD | Filtro D",
    "synthFEnvR | Filtro R",
    "synthFilterVel | Filtro velocidad | Off, On",
    "synthAmpA | Amp A",
    "synthAmpD | Amp D",
    "synthAmpR | Amp R",
    "synthAmpVel | Velocidad | 0, 1, 2, 3",
    "synthLfoTarget | LFO destino | Off, Osc, Tono, Filtro",
    "synthLfoShape | LFO forma | Triangle, Saw, Saw down, Square, S/H",
    "synthLfoRate | LFO velocidad",
    "synthLfoAmt | LFO cantidad",
    "synthVibMode | Vibrato | Off, On, Retardo, Rueda, A.T.",
    "synthVibRate | Vibrato velocidad",
    "synthVibAmt | Vibrato cantidad",
    "synthMono | Mono | Off, On",
    "synthLegato | Legato | Off, On",
    "synthGlide | Glide",
    "synthUnison | Unison | Off, 1, 2, 3",
    "organVolume | Volumen órgano",
    "organModel | Modelo de órgano | B3, Vox, Farfisa, Pipe 1, Pipe 2, B3 Bass",
    "drawbar1 | Drawbar 16'",
    "drawbar2 | Drawbar 5 1/3'",
    "drawbar3 | Drawbar 8'",
    "drawbar4 | Drawbar 4'",
    "drawbar5 | Drawbar 2 2/3'",
    "drawbar6 | Drawbar 2'",
    "drawbar7 | Drawbar 1 3/5'",
    "drawbar8 | Drawbar 1 1/3'",
    "drawbar9 | Drawbar 1'",
    "organVib | Vibrato/Chorus",
    "organVibType | Tipo de vibrato | V1, V2, V3, C1, C2, C3",
    "percOn | Percusión",
    "perc3rd | Percusión 3ª",
    "percFast | Percusión rápida",
    "percSoft | Percusión suave",
    "organClick | Click",
    "organSustain | Sustain órgano",
    "organPedal | Pedal en el órgano",
    "organOctave | Octava órgano",
    "rotaryOn | Rotary",
    "rotaryFast | Rotary rápido",
    "rotaryDrive | Drive",
};

// Builds one "id | name | choices" row per parameter in host order and compares the whole list
// with kParameterTable.
TEST(ParameterNames, EveryParameterNameAndChoiceText)
{
    // The processor needs the JUCE runtime before it is constructed, so the initialiser is
    // declared first.
    const juce::ScopedJuceInitialiser_GUI juce;
    OrvelProcessor processor;
    std::vector<std::string> rows;
    for (auto* parameter : processor.getParameters())
    {
        // Every parameter must carry an ID; the row could not be built without one.
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter);
        ASSERT_NE(withId, nullptr);
        // 1000 as the maximum length keeps getName from shortening any name.
        juce::String row = withId->paramID + " | " + withId->getName(1000);
        // Only choice parameters get a third column; their texts are joined with ", " exactly as
        // the table writes them.
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(parameter))
            row += " | " + choice->choices.joinIntoString(", ");
        rows.push_back(row.toStdString());
    }
    // The actual list is printed in the table's own source form, so after an intended change the
    // rows can be pasted back into kParameterTable.
    std::ostringstream table;
    for (const auto& row : rows)
        table << "    \"" << row << "\",\n";
    // A size mismatch stops the test before the index loop and shows the full actual table.
    ASSERT_EQ(rows.size(), std::size(kParameterTable)) << table.str();
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i], kParameterTable[i]) << i;
}
} // namespace
