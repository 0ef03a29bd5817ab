/*
 * Builds the editor's texts from plain inputs. `cardSourcesFor` copies what one section's card
 * needs from the processor. `cardFor` dispatches to that section's builder and then fills the
 * fields every card shares. The other functions format sizes, the status line, note names and the
 * FM panel's part list. Sound sizes are counted as samples times two bytes (`int16_t`) and printed
 * by `formatMB`.
 */
#include "editor/EditorTexts.h"

#include "plugin/TextFromBytes.h"

#include "formats/npno/PianoCategories.h"

#include <cmath>
#include <cstdint>

namespace
{
// `kDot` joins subtitle items. The wider `kPartDot` separates the details on one FM part line.
const juce::String kDot = juce::String::fromUTF8(" · ");
const juce::String kPartDot = juce::String::fromUTF8("  ·  ");
const juce::String kLoading = juce::String::fromUTF8("Cargando…");

/** v with one decimal: v × 10 + 0.5 truncated, printed as whole tenths ("3.0"). */
juce::String oneDecimal(double v)
{
    // For non-negative `v`, this rounds halves up. For example, 2.96 gives 30.1, truncated to 30,
    // printed "3.0"; 0.04 gives 0.9, truncated to 0, printed "0.0". Both callers clamp negatives
    // to 0 before calling.
    const auto tenths = static_cast<int64_t>(v * 10.0 + 0.5);
    return juce::String(tenths / 10) + "." + juce::String(tenths % 10);
}

using sv::text::textOf;

// The title prefers the preset's name over the piano's own. With a preset, the subtitle is piano +
// note + size. Without one, it lists category, version, zone and recording counts, channels,
// "String Res" when there are pedal strokes, and size.
CardText pianoCard(const CardSources& s)
{
    CardText card;
    card.loading = s.pianoLoading;
    card.progress = s.pianoProgress;
    if (s.piano != nullptr)
    {
        card.title = s.snapshot.pianoPresetName.isNotEmpty() ? s.snapshot.pianoPresetName : textOf(s.piano->displayName());
        double bytes = 0.0;
        // Each stroke counts as its sample count × 2 bytes. For example, three strokes of
        // 1,000,000 samples give 6e6 bytes, shown as "6.0 MB".
        for (const auto& stroke : s.piano->audio)
            bytes += static_cast<double>(stroke.samples.size()) * sizeof(int16_t);
        if (s.snapshot.pianoPresetName.isNotEmpty())
        {
            card.subtitle = s.snapshot.pianoPresetPiano + s.snapshot.pianoPresetNote + kDot + formatMB(bytes);
        }
        else
        {
            const auto& piano = s.piano->piano;
            juce::StringArray items;
            items.add(juce::String(sv::npno::pianoCategoryName(piano.category)));
            items.add("v" + textOf(piano.versionText));
            items.add(juce::String(static_cast<int>(piano.zones.size())) + " zonas");
            items.add(juce::String(static_cast<int>(piano.strokes.size())) + " grabaciones");
            items.add(s.piano->channels == 2 ? juce::String::fromUTF8("estéreo") : juce::String("mono"));
            if (s.piano->hasPedalStrokes)
                items.add("String Res");
            items.add(formatMB(bytes));
            card.subtitle = items.joinIntoString(kDot);
        }
    }
    // While loading, the subtitle is replaced even if an earlier piano is still installed and
    // named in the title.
    if (s.pianoLoading)
        card.subtitle = kLoading;
    return card;
}

// Any model number not listed, including 0, shows as "B3".
juce::String organModelName(int model)
{
    switch (model)
    {
        case 1: return "Vox";
        case 2: return "Farfisa";
        case 3: return "Pipe 1";
        case 4: return "Pipe 2";
        case 5: return "B3 Bass";
        default: return "B3";
    }
}

CardText organCard(const CardSources& s)
{
    static const char* const kVibNames[] = { "V1", "V2", "V3", "C1", "C2", "C3" };
    CardText card;
    card.title = s.snapshot.organPresetName.isNotEmpty() ? s.snapshot.organPresetName : juce::String::fromUTF8("Órgano");
    juce::String digits;
    for (float drawbar : s.organ.drawbars)
        digits << juce::String(static_cast<int>(std::isfinite(drawbar) ? std::trunc(drawbar) : 0.0f));
    card.subtitle = organModelName(s.organ.model) + kDot + digits;
    if (s.organ.percOn)
        card.subtitle << kDot << "perc " << juce::String::fromUTF8(s.organ.perc3rd ? "3ª" : "2ª");
    // Vibrato types from 6 upward add no vibrato item.
    if (s.organ.vibOn && s.organ.vibType < 6)
        card.subtitle << kDot << kVibNames[s.organ.vibType];
    return card;
}

CardText samplesCard(const CardSources& s)
{
    CardText card;
    card.title = s.sampleName;
    card.loading = s.sampleLoading;
    // Samples report no progress of their own, so the bar is drawn half full while loading.
    card.progress = 0.5f;
    if (!s.sampleLoading && s.sample != nullptr)
    {
        const auto& sound = *s.sample;
        // A `formatVersion` of 0 gets the "sampled with Orvel" header instead of a format number.
        const juce::String header = sound.formatVersion != 0
                                        ? "Sample (formato " + juce::String(sound.formatVersion) + ")"
                                        : juce::String("Muestreado con Orvel");
        bool stereo = false;
        double bytes = 0.0;
        for (const auto& stroke : sound.strokes)
        {
            // The sound counts as stereo as soon as any one stroke has two channels.
            stereo = stereo || stroke.channels == 2;
            bytes += static_cast<double>(stroke.data.size()) * sizeof(int16_t);
        }
        card.subtitle = header + kDot + juce::String(static_cast<int>(sound.zones.size())) + " zonas" + kDot
                        + (stereo ? juce::String::fromUTF8("estéreo") : juce::String("mono")) + kDot + formatMB(bytes);
    }
    return card;
}

// The oscillator item depends on the source. Source 0 gives the analog wave name; 1 and 2 give
// FM-H/FM-I with the wave number as stored; 3 gives a one-based wave number. Source 4 gives the
// sample's state or name, and any other source gives "Analog".
juce::String oscillatorText(const CardSources& s)
{
    const auto& p = s.synth;
    switch (p.source)
    {
        case 0: return sv::synth::analogWaveName(p.category, p.wave);
        case 1: return "FM-H " + juce::String(p.wave);
        case 2: return "FM-I " + juce::String(p.wave);
        // The stored wave is zero-based: wave 0 shows "Wave 1".
        case 3: return "Wave " + juce::String(p.wave + 1) + " (aprox.)";
        case 4:
            if (s.synthSampleLoading)
                return juce::String::fromUTF8("Sample: cargando…");
            if (s.synthSample != nullptr)
            {
                // A sample without a name of its own goes by its file's, as on the wave button.
                const auto name = textOf(s.synthSample->name);
                return "Sample: "
                       + (name.isNotEmpty() ? name : juce::File(s.snapshot.synthSamplePath).getFileNameWithoutExtension());
            }
            return "Sample: ninguno";
        default: return "Analog";
    }
}

CardText synthCard(const CardSources& s)
{
    static const char* const kFilterNames[] = { "LP12", "LP24", "LPM", "LP+HP", "BP", "HP" };
    CardText card;
    card.title = s.synthName;
    const auto& p = s.synth;
    // With the filter off, the item is "sin filtro". Filter types from 6 upward give an empty
    // item, so the subtitle ends in a separator.
    const juce::String filter = !p.filterOn ? juce::String("sin filtro")
                                : p.filterType < 6 ? juce::String(kFilterNames[p.filterType])
                                                   : juce::String();
    card.subtitle = oscillatorText(s) + kDot + filter;
    if (p.unison > 0)
        card.subtitle << kDot << "unison " << juce::String(p.unison);
    if (p.mono)
        card.subtitle << kDot << "mono";
    if (s.snapshot.synthPresetFile.getFullPathName().isNotEmpty())
        card.subtitle << kDot << "capa " << juce::String::charToString(static_cast<juce::juce_wchar>('A' + s.snapshot.synthLayer));
    return card;
}

// Returns null when there is no library or when `index` is outside the performance list, including
// the default -1.
const sv::ysfc::Performance* selectedPerformance(const sv::ysfc::Library* library, int index)
{
    if (library == nullptr || index < 0 || static_cast<size_t>(index) >= library->performances.size())
        return nullptr;
    return &library->performances[static_cast<size_t>(index)];
}

CardText fmCard(const CardSources& s)
{
    CardText card;
    card.title = s.fmName;
    // The FM card counts a loaded library as well as a non-empty list. `cardFor` leaves this value
    // alone for panel 4.
    card.hasLibrary = s.hasLibrary || s.fm.library != nullptr;
    if (const auto* performance = selectedPerformance(s.fm.library.get(), s.fm.index))
    {
        juce::StringArray items;
        const auto fmParts = static_cast<int>(performance->fmParts.size());
        const auto awmParts = static_cast<int>(performance->awmParts.size());
        if (fmParts >= 1)
            items.add(fmParts == 1 ? juce::String("1 parte FM") : juce::String(fmParts) + " partes FM");
        if (awmParts >= 1)
            items.add(awmParts == 1 ? juce::String("1 parte de muestras") : juce::String(awmParts) + " partes de muestras");
        // The algorithm is shown, one-based, only for a performance of exactly one FM part and no
        // sample parts.
        if (fmParts == 1 && awmParts == 0)
            items.add("algoritmo " + juce::String(performance->fmParts.front().algorithm + 1));
        if (performance->drumParts != 0 || performance->missingElements != 0)
            items.add("parcial: sin muestras de la memoria del instrumento ni " + juce::String::fromUTF8("baterías"));
        items.add(juce::File(s.fm.file).getFileNameWithoutExtension());
        card.subtitle = items.joinIntoString(kDot);
    }
    return card;
}

// Builds one part's details, each prefixed with `kPartDot`. The items are: the note shift with its
// sign, the key range unless it spans all of 0..127, and the pan side. Pan below 32 shows "izq.",
// 97 and above shows "der.", and values between show nothing. A muted note is added when the
// volume is 0 or the part is off; otherwise "sin teclado" when it plays from no keyboard.
juce::String partDetails(const sv::ysfc::PartInfo& part)
{
    juce::String text;
    if (part.noteShift != 0)
        text << kPartDot << (part.noteShift > 0 ? "+" : "") << juce::String(part.noteShift) << " st";
    // A range of 36..96 reads "C1–C6", with C3 as note 60.
    if (!(part.noteLow <= 0 && part.noteHigh >= 127))
        text << kPartDot << noteNameC3(part.noteLow) << juce::String::fromUTF8("–") << noteNameC3(part.noteHigh);
    if (part.pan < 32)
        text << kPartDot << "izq.";
    else if (part.pan >= 97)
        text << kPartDot << "der.";
    if (part.volume == 0 || !part.on)
        text << "  (muda)";
    else if (!part.keyboard)
        text << "  (sin teclado)";
    return text;
}
} // namespace

// Examples: 2.5e9 bytes gives "2.5 GB"; 3e6 gives "3.0 MB"; 12.5e6 gives "12 MB" (`nearbyint` in
// the default rounding mode rounds halves to even). 999.6e6 gives "1000 MB", since GB starts only
// at 1e9.
juce::String formatMB(double bytes)
{
    // NaN, infinity and negative counts all print as "0.0 MB".
    if (!std::isfinite(bytes) || bytes < 0.0)
        bytes = 0.0;
    if (bytes >= 1e9)
        return oneDecimal(bytes / 1e9) + " GB";
    const double mb = bytes / 1e6;
    if (mb < 10.0)
        return oneDecimal(mb) + " MB";
    return juce::String(static_cast<int64_t>(std::nearbyint(mb))) + " MB";
}

juce::String statusLineText(int activeVoices, double sampleRate, bool scanning)
{
    if (!std::isfinite(sampleRate) || sampleRate < 0.0)
        sampleRate = 0.0;
    // For example, 8 voices at 44100 Hz give "8 voces · 44.1 kHz".
    juce::String text = juce::String(activeVoices) + juce::String::fromUTF8(" voces · ") + oneDecimal(sampleRate / 1000.0) + " kHz";
    if (scanning)
        text << juce::String::fromUTF8(" · buscando pianos…");
    return text;
}

// The snapshot is always taken. The other fields are filled only for `panel`'s section and keep
// their defaults otherwise, which is what `cardFor` with the same panel expects.
CardSources cardSourcesFor(int panel, const OrvelProcessor& processor)
{
    CardSources s;
    s.snapshot = processor.snapshot();
    const auto& library = processor.library;
    switch (panel)
    {
        case 1:
            s.organ = processor.organParamsFromState();
            s.hasLibrary = !library.organEntries().empty();
            break;
        case 2:
            // The names come from the snapshot: the processor's path members may be written by
            // a host thread, so they are not read here directly.
            s.sample = processor.currentSample();
            // The loading flags and the progress are atomics read once. A card therefore shows one
            // consistent value even if loading ends while it is being built.
            s.sampleLoading = processor.sampleLoading.load();
            if (s.sampleLoading)
                s.sampleName = kLoading;
            else if (s.sample != nullptr)
                s.sampleName = !s.sample->name.empty() ? textOf(s.sample->name)
                                                       : juce::File::createFileWithoutCheckingPath(s.snapshot.samplePath)
                                                             .getFileNameWithoutExtension();
            s.hasLibrary = !library.sampleEntries().empty();
            break;
        case 3:
            s.synth = processor.synthParamsFromState();
            s.synthName = s.snapshot.synthPresetFile.getFullPathName().isNotEmpty()
                               ? s.snapshot.synthPresetFile.getFileNameWithoutExtension()
                               : juce::String("Synth");
            s.synthSample = processor.currentSynthSample();
            s.synthSampleLoading = processor.synthSampleLoading.load();
            s.hasLibrary = !library.synthEntries().empty();
            break;
        case 4:
            s.fmName = processor.currentFmName();
            s.fm = processor.fmChoice();
            s.hasLibrary = !library.fmEntries().empty();
            break;
        // Panel 0 and any unknown value read the piano, matching `cardFor`'s default.
        default:
            s.piano = processor.currentPiano();
            s.pianoLoading = processor.pianoLoading.load();
            s.pianoProgress = processor.pianoProgress.load();
            s.hasLibrary = !library.entries().empty();
            break;
    }
    return s;
}

CardText cardFor(int panel, const CardSources& sources)
{
    CardText card;
    switch (panel)
    {
        case 1: card = organCard(sources); break;
        case 2: card = samplesCard(sources); break;
        case 3: card = synthCard(sources); break;
        case 4: card = fmCard(sources); break;
        default: card = pianoCard(sources); break;
    }
    // Every section except FM takes its library flag straight from the sources.
    if (panel != 4)
        card.hasLibrary = sources.hasLibrary;
    card.error = sources.snapshot.statusText;
    // A card with no title counts as empty. An example is the samples card when nothing is loaded
    // and nothing is loading.
    card.empty = card.title.isEmpty();
    return card;
}

juce::String noteNameC3(int note)
{
    if (note < 0 || note > 127)
        return {};
    // Uses sharps, includes the octave, and puts middle C in octave 3, so 60 gives "C3" and 61
    // gives "C#3".
    return juce::MidiMessage::getMidiNoteName(note, true, true, 3);
}

// Lists at most six parts, FM parts first and then sample parts. A line with "…" follows when some
// parts were left out. Then come the counts of elements using the instrument's own wave memory and
// of drum parts, which sound silent.
juce::String fmInfoText(const sv::ysfc::Library* library, int index)
{
    const auto* performance = selectedPerformance(library, index);
    if (performance == nullptr)
        return juce::String::fromUTF8("Abre una librería FM (.X7L, .X8L) con «Abrir…» o añade su carpeta en Biblioteca.");

    constexpr int kMaxLines = 6;
    const juce::String newLine = "\r\n";
    juce::String text;
    int lines = 0;
    for (const auto& part : performance->fmParts)
    {
        if (lines == kMaxLines)
            break;
        text << textOf(part.name) << kPartDot << "FM alg " << juce::String(part.algorithm + 1) << partDetails(part) << newLine;
        ++lines;
    }
    for (const auto& part : performance->awmParts)
    {
        if (lines == kMaxLines)
            break;
        // Only elements switched on count. For example, 4 elements on of which 3 pass
        // `elementPlayable` print "muestras 3/4 elementos".
        int total = 0, playable = 0;
        for (const auto& element : part.elements)
        {
            if (!element.on)
                continue;
            ++total;
            if (sv::ysfc::elementPlayable(element, *library))
                ++playable;
        }
        text << textOf(part.name) << kPartDot << "muestras " << juce::String(playable) << "/" << juce::String(total)
             << " elementos" << partDetails(part) << newLine;
        ++lines;
    }
    // For example, 5 FM parts + 3 sample parts = 8 > 6 lines written, so the "…" line is added.
    if (performance->fmParts.size() + performance->awmParts.size() > static_cast<size_t>(lines))
        text << juce::String::fromUTF8("…") << newLine;
    if (const int n = performance->missingElements; n > 0)
        text << "Sin sonido: " << juce::String(n)
             << (n == 1 ? " elemento con onda de la memoria del instrumento" : " elementos con ondas de la memoria del instrumento")
             << newLine;
    if (const int n = performance->drumParts; n > 0)
        text << "Sin sonido: " << juce::String(n) << (n == 1 ? juce::String::fromUTF8(" parte de batería") : juce::String::fromUTF8(" partes de batería"))
             << newLine;
    return text;
}
