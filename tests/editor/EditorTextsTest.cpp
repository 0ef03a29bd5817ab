/*
 * Tests the editor's pure text builders: size and status formatting, note names, the card that
 * cardFor makes for each section index, the FM info text, and the parsing of start-up hook values.
 * Each card test fills a CardSources with only the fields that section reads, then changes them
 * one at a time, so every expectation shows which input moves which part of the title or subtitle.
 * The small builders pianoWith, fmPart and library make minimal model objects. None of these tests
 * needs a window.
 */
#include "editor/EditorStartup.h"
#include "editor/EditorTexts.h"
#include "editor/SynthPanel.h"

#include <gtest/gtest.h>

#include <climits>

namespace
{
// juce::String's plain char* constructor expects ASCII, and the expected texts contain ·, …, ó and
// similar characters, so they go through fromUTF8.
juce::String u8(const char* text) { return juce::String::fromUTF8(text); }

TEST(EditorTexts, FormatMBRoundsLikeTheCard)
{
    // A megabyte is 1e6 bytes here. Below 10 MB one decimal is shown; from 10 MB on, a whole
    // number. The choice is made before rounding, so 9,999,999 still reads "10.0 MB". Halves go to
    // the even neighbour (12.5 → 12, 13.5 → 14). 999,999,999 stays "1000 MB", while 1e9 switches
    // to GB. Negative and NaN inputs read as zero.
    const struct
    {
        double bytes;
        const char* text;
    } cases[] = {
        { 0.0, "0.0 MB" },          { 3e6, "3.0 MB" },          { 1234567.0, "1.2 MB" },
        { 9999999.0, "10.0 MB" },   { 10000000.0, "10 MB" },    { 12500000.0, "12 MB" },
        { 13500000.0, "14 MB" },    { 999999999.0, "1000 MB" }, { 1e9, "1.0 GB" },
        { 2.46e9, "2.5 GB" },       { -5.0, "0.0 MB" },         { std::nan(""), "0.0 MB" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(formatMB(c.bytes), juce::String(c.text));
    }
}

TEST(EditorTexts, StatusLineNamesVoicesRateAndScan)
{
    // The rate is shown in kHz with one decimal, and the voice word has no singular form. The
    // "buscando pianos…" tail appears only when the third argument is true.
    EXPECT_EQ(statusLineText(0, 0.0, false), u8("0 voces · 0.0 kHz"));
    EXPECT_EQ(statusLineText(1, 44100.0, false), u8("1 voces · 44.1 kHz"));
    EXPECT_EQ(statusLineText(12, 48000.0, true), u8("12 voces · 48.0 kHz · buscando pianos…"));
    EXPECT_EQ(statusLineText(3, 88200.0, false), u8("3 voces · 88.2 kHz"));
    EXPECT_EQ(statusLineText(3, 22050.0, false), u8("3 voces · 22.1 kHz")); // half up
}

TEST(EditorTexts, NoteNamesPutMiddleCInOctaveThree)
{
    // The octave is note / 12 − 2, so 60 gives C3 and 127 (10 × 12 + 7) gives G8; notes outside
    // 0–127 give an empty string.
    EXPECT_EQ(noteNameC3(60), "C3");
    EXPECT_EQ(noteNameC3(0), "C-2");
    EXPECT_EQ(noteNameC3(127), "G8");
    EXPECT_EQ(noteNameC3(126), "F#8");
    EXPECT_EQ(noteNameC3(-1), "");
    EXPECT_EQ(noteNameC3(128), "");
}

//==============================================================================
// The card of each section.

sv::PianoSound pianoWith(int category, int channels, bool pedal, size_t samplesPerStroke)
{
    // Only the fields the piano card reads are filled in. With 1,000,000 samples in each of the 3
    // strokes and 2 channels, the card shows 6.0 MB.
    sv::PianoSound piano;
    piano.piano.name = "Grand Lady";
    piano.piano.variant = "XL";
    piano.piano.versionText = "2.05";
    piano.piano.category = category;
    piano.piano.zones.resize(30);
    piano.piano.strokes.resize(3);
    piano.channels = channels;
    piano.hasPedalStrokes = pedal;
    piano.audio.resize(3);
    for (auto& stroke : piano.audio)
        stroke.samples.resize(samplesPerStroke);
    return piano;
}

TEST(EditorCard, PianoSection)
{
    const auto piano = pianoWith(5, 2, true, 1000000); // 3 strokes × 2 MB
    CardSources s;
    s.snapshot.statusText = "roto.npno: no es un piano";

    // With no piano, index 0 gives an empty card whose error line carries the processor's status
    // text; hasLibrary is passed through unchanged.
    auto card = cardFor(0, s);
    EXPECT_TRUE(card.empty);
    EXPECT_EQ(card.title, "");
    EXPECT_EQ(card.subtitle, "");
    EXPECT_EQ(card.error, "roto.npno: no es un piano");
    EXPECT_FALSE(card.hasLibrary);

    s.hasLibrary = true;
    s.pianoLoading = true;
    s.pianoProgress = 0.25f;
    // A load in progress without any piano keeps the card empty, but it shows "Cargando…" and
    // passes the progress through.
    card = cardFor(0, s);
    EXPECT_TRUE(card.empty);
    EXPECT_TRUE(card.hasLibrary);
    EXPECT_TRUE(card.loading);
    EXPECT_FLOAT_EQ(card.progress, 0.25f);
    EXPECT_EQ(card.subtitle, u8("Cargando…"));

    s.piano = &piano;
    card = cardFor(0, s);
    EXPECT_EQ(card.title, "Grand Lady (XL)"); // the old piano's name while the next one loads
    EXPECT_EQ(card.subtitle, u8("Cargando…"));

    s.pianoLoading = false;
    // The piano built with pedal strokes lists "String Res" in its subtitle, while the mono piano
    // below, built without them, does not. The category numbers 5 and 9 read "Grand" and "Other".
    card = cardFor(0, s);
    EXPECT_FALSE(card.empty);
    EXPECT_EQ(card.subtitle, u8("Grand · v2.05 · 30 zonas · 3 grabaciones · estéreo · String Res · 6.0 MB"));

    const auto mono = pianoWith(9, 1, false, 10);
    s.piano = &mono;
    EXPECT_EQ(cardFor(0, s).subtitle, u8("Other · v2.05 · 30 zonas · 3 grabaciones · mono · 0.0 MB"));

    s.piano = &piano;
    s.snapshot.pianoPresetName = "Mi preset";
    s.snapshot.pianoPresetPiano = "Grand Lady";
    s.snapshot.pianoPresetNote = u8(" · capa B: Wurl (aún no)");
    // A preset takes over the title. The subtitle then starts with the preset's piano name and
    // appends the preset note verbatim (the note brings its own leading " · "), followed by the
    // size.
    card = cardFor(0, s);
    EXPECT_EQ(card.title, "Mi preset");
    EXPECT_EQ(card.subtitle, u8("Grand Lady · capa B: Wurl (aún no) · 6.0 MB"));

    EXPECT_EQ(cardFor(7, s), card); // any other index is the piano
    EXPECT_EQ(cardFor(-1, s), card);
}

TEST(EditorCard, OrganSection)
{
    CardSources s;
    // Default organ state: the title is the section name, and the subtitle is the model name
    // followed by one digit per drawbar.
    auto card = cardFor(1, s);
    EXPECT_EQ(card.title, u8("Órgano"));
    EXPECT_EQ(card.subtitle, u8("B3 · 888000000"));
    EXPECT_FALSE(card.loading);
    EXPECT_FALSE(card.empty);

    s.snapshot.organPresetName = "Jimmy";
    s.organ.model = 5;
    s.organ.drawbars = { 8.0f, 6.9f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 7.5f };
    s.organ.percOn = true;
    s.organ.perc3rd = true;
    s.organ.vibOn = true;
    s.organ.vibType = 1;
    s.hasLibrary = true;
    card = cardFor(1, s);
    EXPECT_EQ(card.title, "Jimmy");
    // Drawbar values are truncated to digits (6.9 → 6, 7.5 → 7). The vibrato type is shown
    // one-based (type 1 → V2), and perc3rd picks "3ª".
    EXPECT_EQ(card.subtitle, u8("B3 Bass · 860123457 · perc 3ª · V2"));
    EXPECT_TRUE(card.hasLibrary);

    s.organ.perc3rd = false;
    s.organ.vibOn = false;
    s.organ.model = 2;
    // With percussion still on, perc3rd false reads "2ª"; switching vibrato off drops its part
    // entirely.
    EXPECT_EQ(cardFor(1, s).subtitle, u8("Farfisa · 860123457 · perc 2ª"));
}

TEST(EditorCard, SamplesSection)
{
    sv::nsmp::SampleSound sound;
    sound.name = "Strings";
    sound.formatVersion = 3;
    sound.zones.resize(4);
    sound.strokes.resize(2);
    sound.strokes[0].channels = 1;
    // The two strokes hold 3,000,000 data elements in all and show 6.0 MB. With one of the two
    // strokes stereo, the card reads "estéreo".
    sound.strokes[0].data.resize(1500000);
    sound.strokes[1].channels = 2;
    sound.strokes[1].data.resize(1500000);

    CardSources s;
    // Index 2 with no sample gives an empty card with no subtitle.
    auto card = cardFor(2, s);
    EXPECT_TRUE(card.empty);
    EXPECT_EQ(card.subtitle, "");

    s.sampleName = u8("Cargando…");
    s.sampleLoading = true;
    s.sample = &sound;
    card = cardFor(2, s);
    // While loading, the title comes from sampleName and the subtitle stays empty. Progress reads
    // 0.5 even though the sources give no progress value.
    EXPECT_EQ(card.title, u8("Cargando…"));
    EXPECT_EQ(card.subtitle, "");
    EXPECT_TRUE(card.loading);
    EXPECT_FLOAT_EQ(card.progress, 0.5f);

    s.sampleLoading = false;
    s.sampleName = "Strings";
    card = cardFor(2, s);
    EXPECT_EQ(card.subtitle, u8("Sample (formato 3) · 4 zonas · estéreo · 6.0 MB"));
    EXPECT_FALSE(card.loading);

    sound.formatVersion = 0;
    sound.strokes[1].channels = 1;
    // Format version 0 reads "Muestreado con Orvel" instead of a format number. Making the second
    // stroke mono turns the card to mono, while the size stays 6.0 MB.
    EXPECT_EQ(cardFor(2, s).subtitle, u8("Muestreado con Orvel · 4 zonas · mono · 6.0 MB"));
}

TEST(EditorCard, SynthSection)
{
    CardSources s;
    s.synthName = "Synth";
    // The oscillator text depends on source, category and wave together. Sources 1 and 2 show the
    // wave as given ("FM-I 7"), source 3 shows it one-based ("Wave 1"), and source 4 without a
    // sample reads "ninguno".
    const struct
    {
        int source, category, wave;
        const char* oscillator;
    } cases[] = {
        { 0, 0, 2, "Pure Saw" },     { 0, 2, 8, "Sync Chop Square" }, { 0, 2, 9, "Sync" },
        { 0, 9, 0, "Analog" },       { 1, 0, 0, "FM-H 0" },           { 2, 0, 7, "FM-I 7" },
        { 3, 0, 0, "Wave 1 (aprox.)" }, { 4, 0, 0, "Sample: ninguno" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.oscillator);
        s.synth.source = static_cast<uint8_t>(c.source);
        s.synth.category = c.category;
        s.synth.wave = c.wave;
        // The filter fields keep their CardSources defaults throughout the loop, so every subtitle
        // ends in " · LP24".
        EXPECT_EQ(cardFor(3, s).subtitle, juce::String(c.oscillator) + u8(" · LP24"));
    }

    sv::nsmp::SampleSound sample;
    sample.name = "Choir";
    s.synth.source = 4;
    s.synthSample = &sample;
    EXPECT_EQ(cardFor(3, s).subtitle, u8("Sample: Choir · LP24"));
    // Without a name of its own, the sample goes by its file's name, as the wave button shows it.
    const juce::TemporaryFile file("Soft Pad 2.nsmp3", juce::TemporaryFile::useHiddenFile);
    ASSERT_TRUE(file.getFile().replaceWithText("x"));
    s.snapshot.synthSamplePath = file.getFile().getFullPathName();
    sample.name.clear();
    // The temporary file's name includes a generated part, so the expected name is read back from
    // the file instead of being written out.
    const auto name = file.getFile().getFileNameWithoutExtension();
    EXPECT_EQ(cardFor(3, s).subtitle, "Sample: " + name + u8(" · LP24"));
    // The card and SynthPanel::waveButtonText must agree on the fallback name; the button only
    // adds two spaces and a down arrow.
    EXPECT_EQ(SynthPanel::waveButtonText(4, 0, 0, s.snapshot.synthSamplePath), name + u8("  ▾"));
    s.synthSampleLoading = true;
    // While the synth sample loads, "cargando…" replaces the name even though a path is set.
    EXPECT_EQ(cardFor(3, s).subtitle, u8("Sample: cargando… · LP24"));

    s.synth.source = 0;
    s.synth.category = 0;
    s.synth.wave = 0;
    s.synth.filterOn = false;
    s.synth.unison = 2;
    s.synth.mono = true;
    s.snapshot.synthPresetFile = juce::File("/tmp/Lead.ns4y");
    s.snapshot.synthLayer = 1;
    s.synthName = "Lead";
    const auto card = cardFor(3, s);
    EXPECT_EQ(card.title, "Lead");
    // With the filter off the card says "sin filtro"; a unison of 2, mono, and synthLayer 1 (shown
    // as "capa B") are all appended.
    EXPECT_EQ(card.subtitle, u8("Pure Sine · sin filtro · unison 2 · mono · capa B"));

    s.synth.filterOn = true;
    s.synth.filterType = 3;
    s.synth.unison = 0;
    s.synth.mono = false;
    // filterType 3 reads "LP+HP", and a unison of 0 or mono off adds nothing.
    EXPECT_EQ(cardFor(3, s).subtitle, u8("Pure Sine · LP+HP · capa B"));
}

//==============================================================================
// FM: the card and the panel's info text.

sv::ysfc::FmPart fmPart(const char* name, int algorithm)
{
    sv::ysfc::FmPart part;
    part.name = name;
    part.algorithm = algorithm;
    return part;
}

/** A library with one waveform (playable) and one performance per call of `add`. */
std::shared_ptr<sv::ysfc::Library> library()
{
    // Returns a library with one waveform that has one keybank and no performances; each test
    // pushes its own performances. The file name in path, without its extension, is the name the
    // cards show.
    auto lib = std::make_shared<sv::ysfc::Library>();
    lib->path = "/libs/Mis sonidos.X8L";
    sv::ysfc::Waveform wave;
    wave.name = "Piano";
    wave.keybanks.resize(1);
    lib->waveforms.push_back(wave);
    return lib;
}

TEST(EditorCard, FmSection)
{
    auto lib = library();
    sv::ysfc::Performance one;
    one.name = "Bell";
    one.fmParts.push_back(fmPart("Bell", 0));
    lib->performances.push_back(one);

    sv::ysfc::Performance mixed;
    mixed.name = "Layer";
    mixed.fmParts.push_back(fmPart("A", 4));
    mixed.fmParts.push_back(fmPart("B", 5));
    mixed.awmParts.resize(1);
    mixed.drumParts = 1;
    lib->performances.push_back(mixed);

    CardSources s;
    s.fmName = "FM";
    auto card = cardFor(4, s);
    // Without a library, the title is fmName and the subtitle is empty.
    EXPECT_EQ(card.title, "FM");
    EXPECT_EQ(card.subtitle, "");
    EXPECT_FALSE(card.hasLibrary);

    s.fm.library = lib;
    s.fm.file = "/libs/Mis sonidos.X8L";
    s.fm.index = 0;
    s.fmName = "Bell";
    card = cardFor(4, s);
    EXPECT_TRUE(card.hasLibrary); // a library is open, whatever the list says
    // The part count uses the singular form, the algorithm is shown one-based (0 → "algoritmo 1"),
    // and the library is named by its file without the extension.
    EXPECT_EQ(card.subtitle, u8("1 parte FM · algoritmo 1 · Mis sonidos"));

    s.fm.index = 1;
    // The performance with a sample part and a drum part also carries the "parcial" note before
    // the library name.
    EXPECT_EQ(cardFor(4, s).subtitle,
              u8("2 partes FM · 1 parte de muestras · parcial: sin muestras de la memoria del instrumento ni baterías · Mis sonidos"));

    s.fm.index = 2; // out of range
    EXPECT_EQ(cardFor(4, s).subtitle, "");
}

TEST(EditorFmInfo, PromptWithoutAPerformance)
{
    const juce::String prompt = u8("Abre una librería FM (.X7L, .X8L) con «Abrir…» o añade su carpeta en Biblioteca.");
    // The same prompt appears for a null library, a library with no performances, and indexes −1
    // and 1 when only index 0 exists.
    EXPECT_EQ(fmInfoText(nullptr, 0), prompt);
    auto lib = library();
    EXPECT_EQ(fmInfoText(lib.get(), 0), prompt);
    lib->performances.resize(1);
    EXPECT_EQ(fmInfoText(lib.get(), -1), prompt);
    EXPECT_EQ(fmInfoText(lib.get(), 1), prompt);
}

TEST(EditorFmInfo, PartLinesWithTheirDetails)
{
    auto lib = library();
    sv::ysfc::Performance p;
    auto a = fmPart("Lead", 10);
    a.noteShift = 12;
    a.noteLow = 0;
    a.noteHigh = 126;
    // Part a tests the transpose sign, a named key range and a left pan. Part b has a negative
    // shift, a pan of 97 that reads "der." and zero volume that reads "(muda)". Part c's pan of 96
    // adds nothing, and its disabled keyboard reads "(sin teclado)".
    a.pan = 31;
    auto b = fmPart("Pad", 0);
    b.noteShift = -7;
    b.pan = 97;
    b.volume = 0;
    auto c = fmPart("Sub", 1);
    c.pan = 96;
    c.keyboard = false;
    p.fmParts = { a, b, c };

    sv::ysfc::AwmPart samples;
    samples.name = "Keys";
    sv::ysfc::AwmElement good;
    good.on = true;
    good.waveBank = 1;
    good.wave = 1;
    sv::ysfc::AwmElement rom = good;
    rom.waveBank = 0;
    sv::ysfc::AwmElement off = good;
    off.on = false;
    sv::ysfc::AwmElement beyond = good;
    beyond.wave = 2;
    // Only elements that are on count toward the total (3). Of those, the one in bank 0 and the
    // one asking for wave 2 of a one-waveform library are not playable, which leaves "1/3".
    samples.elements = { good, rom, off, beyond };
    samples.noteLow = 36;
    // Notes 36 and 96 read C1 and C6, the same octave numbering as noteNameC3.
    samples.noteHigh = 96;
    p.awmParts = { samples };
    p.missingElements = 2;
    p.drumParts = 1;
    lib->performances.push_back(p);

    // Every line, including the last, ends in CRLF. The counts of missing elements and drum parts
    // become trailing "Sin sonido" lines, with plural forms for 2.
    const juce::String expected = u8("Lead  ·  FM alg 11  ·  +12 st  ·  C-2–F#8  ·  izq.\r\n"
                                     "Pad  ·  FM alg 1  ·  -7 st  ·  der.  (muda)\r\n"
                                     "Sub  ·  FM alg 2  (sin teclado)\r\n"
                                     "Keys  ·  muestras 1/3 elementos  ·  C1–C6\r\n"
                                     "Sin sonido: 2 elementos con ondas de la memoria del instrumento\r\n"
                                     "Sin sonido: 1 parte de batería\r\n");
    EXPECT_EQ(fmInfoText(lib.get(), 0), expected);
}

TEST(EditorFmInfo, AtMostSixLinesThenAnEllipsis)
{
    auto lib = library();
    sv::ysfc::Performance p;
    // Eight parts are more than the six shown, so the text lists P0–P5, then a lone ellipsis, then
    // the missing-element line in its singular form.
    for (int i = 0; i < 8; ++i)
    {
        std::string name = "P"; // appended, not "P" + ...: GCC 12 warns wrongly on that (-Wrestrict)
        name += std::to_string(i);
        p.fmParts.push_back(fmPart(name.c_str(), 0));
    }
    p.missingElements = 1;
    lib->performances.push_back(p);
    const auto text = fmInfoText(lib.get(), 0);
    juce::StringArray lines;
    // addTokens treats each character of "\r\n" as a separator, which leaves an empty token
    // between \r and \n; removeEmptyStrings drops those.
    lines.addTokens(text, "\r\n", "");
    lines.removeEmptyStrings();
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines[5], u8("P5  ·  FM alg 1"));
    EXPECT_EQ(lines[6], u8("…"));
    EXPECT_EQ(lines[7], "Sin sonido: 1 elemento con onda de la memoria del instrumento");
    EXPECT_TRUE(text.endsWith("\r\n"));
}

//==============================================================================
// Start-up variables.

TEST(EditorStartup, FmValueSplitsPathAndReadsTheIndexLikeAtoi)
{
    // The path ends at the first '#'. The text after it is read like atoi: leading spaces and a
    // sign are accepted, and parsing stops at the first non-digit, so no digits give 0.
    // Out-of-range values clamp to INT_MAX or INT_MIN, and a value without any '#' gives −1.
    // "/a/b#c.X8L#2" therefore splits to "/a/b" and 0.
    const struct
    {
        const char* value;
        const char* path;
        int index;
    } cases[] = {
        { "/a/b.X8L", "/a/b.X8L", -1 },
        { "/a/b.X8L#3", "/a/b.X8L", 3 },
        { "/a/b.X8L#x", "/a/b.X8L", 0 },
        { "/a/b.X8L#", "/a/b.X8L", 0 },
        { "/a/b.X8L# -12z", "/a/b.X8L", -12 },
        { "/a/b.X8L#+7#9", "/a/b.X8L", 7 },
        { "/a/b#c.X8L#2", "/a/b", 0 },
        { "/a/b.X8L#99999999999999999999", "/a/b.X8L", INT_MAX },
        { "/a/b.X8L#-99999999999999999999", "/a/b.X8L", INT_MIN },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        const auto hook = parseFmHook(c.value);
        EXPECT_EQ(hook.path, juce::String(c.path));
        EXPECT_EQ(hook.index, c.index);
    }
}

TEST(EditorStartup, OnlyAbsolutePathsOfRegularFilesCount)
{
    // Only an absolute path to an existing regular file is accepted. "~/" is not expanded, and
    // /dev/null exists but is not a regular file.
    const juce::TemporaryFile temp(".ns4o");
    ASSERT_TRUE(temp.getFile().replaceWithText("x"));
    const auto path = temp.getFile().getFullPathName();
    ASSERT_TRUE(startupFile(path).has_value());
    EXPECT_EQ(*startupFile(path), temp.getFile());

    EXPECT_FALSE(startupFile("").has_value());
    EXPECT_FALSE(startupFile(temp.getFile().getFileName()).has_value()); // relative
    EXPECT_FALSE(startupFile("~/" + temp.getFile().getFileName()).has_value());
    EXPECT_FALSE(startupFile(temp.getFile().getParentDirectory().getFullPathName()).has_value()); // folder
    EXPECT_FALSE(startupFile(path + ".missing").has_value());
    EXPECT_FALSE(startupFile("/dev/null").has_value()); // not a regular file
}
} // namespace
