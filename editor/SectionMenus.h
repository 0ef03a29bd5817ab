#pragma once

#include "plugin/PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

/** The five section menus of the display card: what the library lists for a section, with
    the current sound ticked and the export of the current sound.

    A menu is built from copies of the library's lists (`build…Menu`, pure functions of their
    arguments) together with a `SectionMenuHandler` that keeps those copies and decodes the
    chosen id against them, so a scan that replaces the lists while the menu is open never
    changes what an id names. What a decoded choice does happens in `carryOut`. Everything
    runs on the message thread. */
namespace sv::menus
{
using Entry = PianoLibrary::Entry;

// Item ids. Each range is bounded so that no two items of one menu ever share an id: entries
// past the end of their range are left out and a disabled "…" line stands for them.
constexpr int kDisabledId = -1;            ///< disabled lines: empty list, entries left out
constexpr int kPianoPresetIdBase = 10000;  ///< piano preset i: 10000 + i
constexpr int kExportId = 100000;          ///< organ, samples, synth: export the current sound
constexpr int kPianoExportId = 200000;     ///< pianos: export the installed piano
constexpr int kFmStride = 10000;           ///< FM: L × 10000 + 1 + p
constexpr int kFmExportId = 99999999;      ///< FM: export the current performance

constexpr int kMaxPianos = kPianoPresetIdBase - 1;                    ///< ids 1 … 9999
constexpr int kMaxPianoPresets = kExportId - kPianoPresetIdBase;      ///< ids 10000 … 99999
constexpr int kMaxEntries = kExportId - 1;                            ///< organ, samples, synth: 1 … 99999
constexpr int kMaxFmPerformanceIndex = kFmStride - 1;                 ///< p ≤ 9999
constexpr int kMaxFmLibraries = (kFmExportId - 1) / kFmStride;        ///< 9999 (L ≤ 9998): ids below 99999999

/** Separator of a name and its detail or size in item texts (two spaces, middle dot, two spaces). */
juce::String itemSeparator();

/** What the menus tick and offer, copied from the processor on the message thread. */
struct CurrentSounds
{
    OrvelProcessor::SoundSnapshot snapshot; ///< paths of the loaded files
    bool sampleLoading = false;
    juce::String sampleName;                ///< `OrvelProcessor::currentSampleName()`
    OrvelProcessor::FmChoice fm;            ///< the open Yamaha library
};

/** Copies what the menus need from `processor`. Message thread. */
CurrentSounds currentSounds(const OrvelProcessor& processor);

/** What a chosen item asks for. */
struct MenuChoice
{
    enum class Action
    {
        none,
        loadPiano,
        loadPianoPreset,
        loadOrganPreset,
        loadSample,
        loadSynthPreset,   ///< with the preset's own choice of layer
        loadFmPerformance, ///< `file` with performance index `performance`
        exportPiano,       ///< `file`: the piano to convert
        exportSample,      ///< `file`: the sample library to convert
        exportOrgan,
        exportSynth,
        exportFm
    };

    Action action = Action::none;
    juce::File file;
    int performance = -1;

    bool operator==(const MenuChoice& other) const
    {
        return action == other.action && file == other.file && performance == other.performance;
    }
};

/** The sections whose menus exist, by panel index. */
enum class Section
{
    piano = 0,
    organ = 1,
    samples = 2,
    synth = 3,
    fm = 4
};

/** Decodes a section menu's ids against the lists the menu was built from. Copyable: the
    asynchronous menu callback holds one. */
class SectionMenuHandler
{
public:
    SectionMenuHandler() = default;
    SectionMenuHandler(Section section, std::vector<Entry> list, std::vector<Entry> presets = {});

    /** The choice `id` names in the lists this handler keeps; `none` for 0 (dismissed), for
        ids of no item and for ids past the end of the kept lists. Reads no processor state:
        the export of a piano or sample names the file that `carryOut` looks up afresh. */
    MenuChoice decode(int id) const;

    Section section() const noexcept { return kind; }
    const std::vector<Entry>& list() const noexcept { return entries; }
    const std::vector<Entry>& presets() const noexcept { return pianoPresets; }

private:
    Section kind = Section::piano;
    std::vector<Entry> entries;      ///< the menu's list (pianos, organ presets, …, FM libraries)
    std::vector<Entry> pianoPresets; ///< pianos only
};

/** A built section menu. When `fallback` is not `none` the menu is empty and the section
    answers with the library menu or an information alert instead. */
struct SectionMenu
{
    enum class Fallback
    {
        none,
        libraryMenu,
        sampleAlert,
        fmAlert
    };

    juce::PopupMenu menu;
    SectionMenuHandler handler;
    Fallback fallback = Fallback::none;
    int maxColumns = 0; ///< 0: the framework's default
};

SectionMenu buildPianoMenu(std::vector<Entry> pianos, std::vector<Entry> presets, const CurrentSounds& current);
SectionMenu buildOrganMenu(std::vector<Entry> presets, const CurrentSounds& current);
SectionMenu buildSampleMenu(std::vector<Entry> samples, const CurrentSounds& current);
SectionMenu buildSynthMenu(std::vector<Entry> presets, const CurrentSounds& current);
/** The FM list gets the open library in front when the scan has not listed it. */
SectionMenu buildFmMenu(std::vector<Entry> libraries, const CurrentSounds& current);

/** The menu of section `panel` (1 organ, 2 samples, 3 synth, 4 FM, anything else pianos),
    from the processor's library and current sounds. Message thread. */
SectionMenu buildSectionMenu(const OrvelProcessor& processor, int panel);

/** The texts of the alerts that stand in for an empty sample or FM menu. */
juce::String sampleAlertText();
juce::String fmAlertText();

/** Carries out a choice: the processor's loaders, or an export. A load is remembered as the one its
    section's arrows step from (`rememberChoice`). Message thread. */
void carryOut(OrvelProcessor& processor, const MenuChoice& choice);

/** Where the export items lead. Each is called on the message thread with the processor; the
    library export also gets its source file, whether it is a piano, and the attack and
    release in seconds. Tests replace them; the defaults start the exports. */
struct ExportStarters
{
    std::function<void(OrvelProcessor&, const juce::File& source, bool isPiano, double attackSeconds,
                       double releaseSeconds)>
        libraryExport;
    std::function<void(OrvelProcessor&, Section source)> selfSampleExport;
};
ExportStarters& exportStarters();

/** Shows `built` at `target` (or, for a fallback, the alert; the library menu fallback calls
    `showLibraryMenu`). The menu's callback does nothing once `editor` has been deleted. */
void show(SectionMenu built, juce::Component& target, juce::Component::SafePointer<juce::Component> editor,
          OrvelProcessor& processor, std::function<void()> showLibraryMenu);
} // namespace sv::menus
