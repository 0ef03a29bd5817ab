/*
 * Builds each editor section's popup menu from the processor's library lists and current sounds,
 * and turns a picked item id back into a load or export action. Each builder numbers its entries
 * from 1, or from a fixed base, and then moves its lists into a SectionMenuHandler. decode
 * reverses that numbering, so it only works with the same lists, in the same order, that built the
 * menu; for this reason the handler travels inside the menu's callback. A section with nothing to
 * list gets a fallback instead of a menu. show either runs the fallback, or opens the menu
 * asynchronously and passes the decoded choice to carryOut.
 */
#include "editor/SectionMenus.h"

#include "editor/EditorTexts.h"
#include "editor/LibraryMenu.h"
#include "sampling/PsndExport.h"
#include "sampling/SelfSampleExport.h"

#include <algorithm>

namespace sv::menus
{
namespace
{
juce::String text(const char* utf8)
{
    return juce::String::fromUTF8(utf8);
}

/** Whether a listed path names the current file (paths compare ignoring case here). */
bool isCurrent(const juce::String& path, const juce::String& current)
{
    // An empty current path never matches, so when nothing is loaded, no item is ticked, even one
    // whose own path is empty.
    return current.isNotEmpty() && path.equalsIgnoreCase(current);
}

bool namesExistingFile(const juce::String& path)
{
    // Relative paths are rejected before the disk is touched. A path naming a folder also gives
    // false.
    return juce::File::isAbsolutePath(path) && juce::File(path).existsAsFile();
}

/** The name of the folder that holds `path`, or empty. */
juce::String folderNameOf(const juce::String& path)
{
    // A relative path gives an empty name, so it ticks no group.
    if (! juce::File::isAbsolutePath(path))
        return {};
    return juce::File(path).getParentDirectory().getFileName();
}

/** Stands for the entries a range cannot number. */
void addLeftOutLine(juce::PopupMenu& menu)
{
    // Uses the disabled id, so choosing this line decodes to no action.
    menu.addItem(kDisabledId, text("…"), false);
}

/** Adds a section header before each entry whose group differs from the last header; the
    first header is empty, so leading entries without a group get none. */
struct GroupHeaders
{
    juce::String last;

    void before(juce::PopupMenu& menu, const Entry& entry)
    {
        // Headers follow changes of group, not distinct groups. Entries grouped A, A, B, A get the
        // headers A, B, A.
        if (entry.group != last)
        {
            menu.addSectionHeader(entry.group);
            last = entry.group;
        }
    }
};

/** The distinct groups of a list in order of first appearance. */
juce::StringArray groupsOf(const std::vector<Entry>& list, size_t count)
{
    juce::StringArray groups;
    // Only the first `count` entries are scanned, so a group that appears only among left-out
    // entries gets no sub-menu.
    for (size_t i = 0; i < count; ++i)
        if (! groups.contains(list[i].group))
            groups.add(list[i].group);
    return groups;
}

/** How many entries of a list of `size` a range numbering at most `limit` can show. */
size_t shown(size_t size, int limit)
{
    // For example, a list of 10 with a limit of 4 shows 4; the rest are represented by the
    // ellipsis line.
    return std::min(size, static_cast<size_t>(limit));
}

/** Items grouped into one sub-menu per group, each ticked by `tickGroup`. */
template <typename ItemText>
void addGroupedSubMenus(juce::PopupMenu& menu, const std::vector<Entry>& list, const juce::String& current,
                        const juce::String& tickedGroup, ItemText itemText)
{
    const auto count = shown(list.size(), kMaxEntries);
    const auto groups = groupsOf(list, count);
    // There is one sub-menu per group, at the same index as in `groups`, so indexOf finds each
    // entry's sub-menu.
    std::vector<juce::PopupMenu> subMenus(static_cast<size_t>(groups.size()));
    for (size_t i = 0; i < count; ++i)
    {
        const auto& entry = list[i];
        auto& sub = subMenus[static_cast<size_t>(groups.indexOf(entry.group))];
        // Each id is the list index plus 1, the numbering decode reverses for plain sections. Id 0
        // is what PopupMenu reports when the menu is dismissed.
        sub.addItem(static_cast<int>(i) + 1, itemText(entry), true, isCurrent(entry.path, current));
    }
    for (int g = 0; g < groups.size(); ++g)
        menu.addSubMenu(groups[g], subMenus[static_cast<size_t>(g)], true, nullptr, groups[g] == tickedGroup);
    if (count < list.size())
        addLeftOutLine(menu);
}

const Entry* at(const std::vector<Entry>& list, int index, int limit)
{
    // Indexes at or above `limit` are rejected even if the list is longer, because the builder
    // never numbered those entries.
    if (index < 0 || index >= limit || static_cast<size_t>(index) >= list.size())
        return nullptr;
    return &list[static_cast<size_t>(index)];
}

MenuChoice load(MenuChoice::Action action, const Entry* entry)
{
    if (entry == nullptr)
        return {};
    // A performance of -1 marks a choice that names no performance.
    return { action, juce::File(entry->path), -1 };
}

/** The open Yamaha library as a menu entry: its file name and its playable performances. */
Entry openFmEntry(const OrvelProcessor::FmChoice& fm)
{
    Entry entry;
    entry.path = fm.file;
    // A relative file name is used unchanged as the entry's name.
    entry.name = juce::File::isAbsolutePath(fm.file) ? juce::File(fm.file).getFileNameWithoutExtension()
                                                     : fm.file;
    for (const int index : fm.playable)
    {
        // Indexes in `playable` that lie outside the library's performances are skipped.
        if (index < 0 || static_cast<size_t>(index) >= fm.library->performances.size())
            continue;
        entry.performances.emplace_back(
            index, juce::String::fromUTF8(fm.library->performances[static_cast<size_t>(index)].name.c_str()));
    }
    return entry;
}

/** The items of the FM library at position `position`. */
void addFmItems(juce::PopupMenu& menu, const Entry& library, int position, const OrvelProcessor::FmChoice& fm)
{
    // Only items of the library that is currently open can be ticked or marked as partial.
    const bool isOpen = fm.library != nullptr && isCurrent(library.path, fm.file);
    bool leftOut = false;
    for (const auto& [index, name] : library.performances)
    {
        // An id is position * kFmStride + 1 + index, and decode splits it again by division and
        // remainder. For example, position 2 with index 5 gives 2·kFmStride + 6. Indexes above
        // kMaxFmPerformanceIndex are left out here and represented by the ellipsis line.
        if (index < 0 || index > kMaxFmPerformanceIndex)
        {
            leftOut = true;
            continue;
        }
        auto itemText = name;
        if (isOpen && static_cast<size_t>(index) < fm.library->performances.size())
        {
            const auto& performance = fm.library->performances[static_cast<size_t>(index)];
            // A performance with drum parts or missing elements gets the "parcial" suffix, but
            // only in the open library, whose contents are known.
            if (performance.drumParts != 0 || performance.missingElements != 0)
                itemText << text("  · parcial");
        }
        menu.addItem(position * kFmStride + 1 + index, itemText, true, isOpen && index == fm.index);
    }
    if (leftOut)
        addLeftOutLine(menu);
}
} // namespace

juce::String itemSeparator()
{
    return text("  ·  ");
}

CurrentSounds currentSounds(const OrvelProcessor& processor)
{
    CurrentSounds current;
    // Everything is read once, so the whole menu reflects a single set of values.
    current.snapshot = processor.snapshot();
    current.sampleLoading = processor.sampleLoading.load();
    current.sampleName = processor.currentSampleName();
    current.fm = processor.fmChoice();
    return current;
}

SectionMenuHandler::SectionMenuHandler(Section section, std::vector<Entry> list, std::vector<Entry> presets)
    : kind(section), entries(std::move(list)), pianoPresets(std::move(presets))
{
}

MenuChoice SectionMenuHandler::decode(int id) const
{
    using Action = MenuChoice::Action;
    // Covers id 0, from a dismissed menu, and any negative id.
    if (id < 1)
        return {};

    switch (kind)
    {
        case Section::piano:
            // Export ids are checked first. Piano preset ids start at kPianoPresetIdBase, and
            // anything below that is a position in the piano list.
            if (id == kPianoExportId)
                return { Action::exportPiano, {}, -1 };
            if (id >= kPianoPresetIdBase)
                return load(Action::loadPianoPreset, at(pianoPresets, id - kPianoPresetIdBase, kMaxPianoPresets));
            return load(Action::loadPiano, at(entries, id - 1, kMaxPianos));

        case Section::organ:
            if (id == kExportId)
                return { Action::exportOrgan, {}, -1 };
            return load(Action::loadOrganPreset, at(entries, id - 1, kMaxEntries));

        case Section::samples:
            if (id == kExportId)
                return { Action::exportSample, {}, -1 };
            return load(Action::loadSample, at(entries, id - 1, kMaxEntries));

        case Section::synth:
            if (id == kExportId)
                return { Action::exportSynth, {}, -1 };
            return load(Action::loadSynthPreset, at(entries, id - 1, kMaxEntries));

        case Section::fm:
        {
            if (id == kFmExportId)
                return { Action::exportFm, {}, -1 };
            // The division is unsigned; id is at least 1 here, so id - 1 cannot be negative.
            // Position and index reverse the numbering that addFmItems used.
            const auto position = static_cast<unsigned>(id - 1) / static_cast<unsigned>(kFmStride);
            const auto index = static_cast<int>(static_cast<unsigned>(id - 1) % static_cast<unsigned>(kFmStride));
            const auto* library = at(entries, static_cast<int>(position), kMaxFmLibraries);
            if (library == nullptr)
                return {};
            const auto& performances = library->performances;
            // Rejects an index the library does not list, such as one that was left out of the
            // menu.
            if (std::none_of(performances.begin(), performances.end(),
                             [index](const auto& performance) { return performance.first == index; }))
                return {};
            return { Action::loadFmPerformance, juce::File(library->path), index };
        }
    }
    return {};
}

SectionMenu buildPianoMenu(std::vector<Entry> pianos, std::vector<Entry> presets, const CurrentSounds& current)
{
    SectionMenu built;
    built.maxColumns = 3;
    // With neither pianos nor presets, the library menu is shown instead of an empty one.
    if (pianos.empty() && presets.empty())
    {
        built.fallback = SectionMenu::Fallback::libraryMenu;
        return built;
    }

    auto& menu = built.menu;
    const auto& now = current.snapshot;
    // Export is offered only when the current piano path names an existing file.
    if (namesExistingFile(now.pianoPath))
    {
        menu.addItem(kPianoExportId, text("Exportar este piano a Sonvara Pro (.psnd)…"));
        menu.addSeparator();
    }

    if (! presets.empty())
    {
        juce::PopupMenu sub;
        GroupHeaders headers;
        const auto count = shown(presets.size(), kMaxPianoPresets);
        for (size_t i = 0; i < count; ++i)
        {
            const auto& preset = presets[i];
            headers.before(sub, preset);
            // Preset ids start at kPianoPresetIdBase, separate from the piano ids 1, 2, …; decode
            // subtracts the base to get the list position.
            sub.addItem(kPianoPresetIdBase + static_cast<int>(i), preset.name + itemSeparator() + preset.detail, true,
                        isCurrent(preset.path, now.pianoPresetPath));
        }
        if (count < presets.size())
            addLeftOutLine(sub);
        // The title counts every preset, including those left out behind the ellipsis.
        menu.addSubMenu("Presets de piano (" + juce::String(static_cast<juce::int64>(presets.size())) + ")", sub);
        menu.addSeparator();
    }

    GroupHeaders headers;
    const auto count = shown(pianos.size(), kMaxPianos);
    for (size_t i = 0; i < count; ++i)
    {
        const auto& piano = pianos[i];
        headers.before(menu, piano);
        menu.addItem(static_cast<int>(i) + 1,
                     piano.label() + itemSeparator() + formatMB(static_cast<double>(piano.size)), true,
                     isCurrent(piano.path, now.pianoPath));
    }
    if (count < pianos.size())
        addLeftOutLine(menu);

    // The lists are moved into the handler only after numbering, so decode sees the same order.
    built.handler = SectionMenuHandler(Section::piano, std::move(pianos), std::move(presets));
    return built;
}

SectionMenu buildOrganMenu(std::vector<Entry> presets, const CurrentSounds& current)
{
    SectionMenu built;
    built.maxColumns = 4;
    auto& menu = built.menu;
    // The organ menu always offers export. An empty preset list only adds a disabled note below
    // it.
    menu.addItem(kExportId, text("Exportar este órgano a Sonvara Pro (.psnd)…"));
    menu.addSeparator();
    if (presets.empty())
        menu.addItem(kDisabledId, text("No hay presets de órgano (.ns4o): añade su carpeta en Biblioteca"), false);

    GroupHeaders headers;
    const auto count = shown(presets.size(), kMaxEntries);
    for (size_t i = 0; i < count; ++i)
    {
        const auto& preset = presets[i];
        headers.before(menu, preset);
        menu.addItem(static_cast<int>(i) + 1, preset.name, true,
                     isCurrent(preset.path, current.snapshot.organPresetPath));
    }
    if (count < presets.size())
        addLeftOutLine(menu);

    built.handler = SectionMenuHandler(Section::organ, std::move(presets));
    return built;
}

SectionMenu buildSampleMenu(std::vector<Entry> samples, const CurrentSounds& current)
{
    SectionMenu built;
    const auto& samplePath = current.snapshot.samplePath;
    const bool sampleFileExists = namesExistingFile(samplePath);
    // The alert replaces the menu only when there is no sample to list and no existing current
    // sample file to export.
    if (samples.empty() && ! sampleFileExists)
    {
        built.fallback = SectionMenu::Fallback::sampleAlert;
        return built;
    }

    auto& menu = built.menu;
    // Export is hidden while a sample is still loading.
    if (sampleFileExists && ! current.sampleLoading)
    {
        menu.addItem(kExportId, text("Exportar «") + current.sampleName + text("» a Sonvara Pro (.psnd)…"));
        menu.addSeparator();
    }

    // The ticked group is the folder of the current sample with underscores turned into spaces. A
    // sample in a folder Grand_Strings ticks the sub-menu named "Grand Strings".
    const auto tickedGroup = folderNameOf(samplePath).replaceCharacter('_', ' ');
    addGroupedSubMenus(menu, samples, samplePath, tickedGroup, [](const Entry& sample) {
        return sample.name + itemSeparator() + formatMB(static_cast<double>(sample.size));
    });

    built.handler = SectionMenuHandler(Section::samples, std::move(samples));
    return built;
}

SectionMenu buildSynthMenu(std::vector<Entry> presets, const CurrentSounds& current)
{
    SectionMenu built;
    built.maxColumns = 2;
    auto& menu = built.menu;
    menu.addItem(kExportId, text("Exportar este synth a Sonvara Pro (.psnd)…"));
    menu.addSeparator();
    if (presets.empty())
        menu.addItem(kDisabledId, text("No hay presets de synth (.ns4y): añade su carpeta en Biblioteca"), false);

    const auto presetPath = current.snapshot.synthPresetFile.getFullPathName();
    const auto itemText = [](const Entry& preset) { return preset.name + itemSeparator() + preset.detail; };
    const auto count = shown(presets.size(), kMaxEntries);
    // With fewer than two groups among the shown presets, the list stays flat. Otherwise it is
    // split into sub-menus, and the one named after the current preset's folder is ticked.
    if (groupsOf(presets, count).size() < 2)
    {
        for (size_t i = 0; i < count; ++i)
            menu.addItem(static_cast<int>(i) + 1, itemText(presets[i]), true, isCurrent(presets[i].path, presetPath));
        if (count < presets.size())
            addLeftOutLine(menu);
    }
    else
    {
        addGroupedSubMenus(menu, presets, presetPath, folderNameOf(presetPath), itemText);
    }

    built.handler = SectionMenuHandler(Section::synth, std::move(presets));
    return built;
}

SectionMenu buildFmMenu(std::vector<Entry> libraries, const CurrentSounds& current)
{
    SectionMenu built;
    built.maxColumns = 4;
    const auto& fm = current.fm;
    // A library that is open but not listed is put first, so its performances can be shown and
    // ticked. It then takes position 0.
    if (fm.library != nullptr
        && std::none_of(libraries.begin(), libraries.end(),
                        [&](const Entry& library) { return library.path.equalsIgnoreCase(fm.file); }))
        libraries.insert(libraries.begin(), openFmEntry(fm));

    if (libraries.empty())
    {
        built.fallback = SectionMenu::Fallback::fmAlert;
        return built;
    }

    auto& menu = built.menu;
    if (fm.index >= 0 && namesExistingFile(fm.file))
    {
        menu.addItem(kFmExportId, text("Exportar esta performance a Sonvara Pro (.psnd)…"));
        menu.addSeparator();
    }

    // A single library shows its items directly, still numbered as position 0, so decode reads the
    // ids the same way.
    if (libraries.size() == 1)
    {
        addFmItems(menu, libraries.front(), 0, fm);
    }
    else
    {
        // Up to kMaxFmLibraries libraries each get a sub-menu; the rest are represented by the
        // ellipsis line.
        const auto count = shown(libraries.size(), kMaxFmLibraries);
        for (size_t position = 0; position < count; ++position)
        {
            const auto& library = libraries[position];
            juce::PopupMenu sub;
            addFmItems(sub, library, static_cast<int>(position), fm);
            // The count includes performances left out by the index limit.
            menu.addSubMenu(library.name + "  (" + juce::String(static_cast<juce::int64>(library.performances.size()))
                                + ")",
                            sub, true, nullptr, isCurrent(library.path, fm.file));
        }
        if (count < libraries.size())
            addLeftOutLine(menu);
    }

    built.handler = SectionMenuHandler(Section::fm, std::move(libraries));
    return built;
}

SectionMenu buildSectionMenu(const OrvelProcessor& processor, int panel)
{
    const auto current = currentSounds(processor);
    const auto& library = processor.library;
    switch (panel)
    {
        case 1: return buildOrganMenu(library.organEntries(), current);
        case 2: return buildSampleMenu(library.sampleEntries(), current);
        case 3: return buildSynthMenu(library.synthEntries(), current);
        case 4: return buildFmMenu(library.fmEntries(), current);
        // Panel 0 and any number outside 1–4 get the piano menu.
        default: return buildPianoMenu(library.entries(), library.pianoPresetEntries(), current);
    }
}

juce::String sampleAlertText()
{
    return text("No hay samples (.nsmp3/.nsmp4 o librerías .svm) en la biblioteca. Añade la carpeta que los "
                "contiene, o crea los tuyos con Biblioteca › Muestrear un instrumento externo.");
}

juce::String fmAlertText()
{
    return text("No hay librerías FM (.X7L, .X7U, .X8L, .X8U) en la biblioteca. Ábrela con «Abrir…» o añade su "
                "carpeta en Biblioteca. Orvel toca sus partes FM y las de muestras cuyas ondas vienen en la "
                "librería.");
}

ExportStarters& exportStarters()
{
    // A function-local static, created on first use and kept for the rest of the program. It is
    // returned by non-const reference, so its members can be reassigned; carryOut checks each one
    // before calling it.
    static ExportStarters starters {
        [](OrvelProcessor&, const juce::File& source, bool isPiano, double attackSeconds, double releaseSeconds) {
            sv::psndui::startExport(source, isPiano, static_cast<float>(attackSeconds),
                                    static_cast<float>(releaseSeconds));
        },
        [](OrvelProcessor& processor, Section source) {
            using Source = sv::selfsample::Source;
            // Any section other than organ or synth is exported as FM.
            sv::selfsample::exportToSonvara(processor, source == Section::organ ? Source::organ
                                                       : source == Section::synth ? Source::synth
                                                                                  : Source::fm);
        }
    };
    return starters;
}

void carryOut(OrvelProcessor& processor, const MenuChoice& choice)
{
    using Action = MenuChoice::Action;
    auto& starters = exportStarters();
    switch (choice.action)
    {
        case Action::none: break;
        case Action::loadPiano: processor.loadPiano(choice.file); break;
        case Action::loadPianoPreset: processor.loadPianoPreset(choice.file); break;
        case Action::loadOrganPreset: processor.loadOrganPreset(choice.file); break;
        case Action::loadSample: processor.loadSample(choice.file); break;
        case Action::loadSynthPreset: processor.loadSynthPreset(choice.file, -1); break;
        case Action::loadFmPerformance: processor.loadFmPerformance(choice.file, choice.performance); break;

        case Action::exportPiano:
        {
            const auto path = processor.snapshot().pianoPath;
            if (juce::File::isAbsolutePath(path) && starters.libraryExport)
                starters.libraryExport(processor, juce::File(path), true, 0.002, 0.3);
            break;
        }
        case Action::exportSample:
        {
            const auto path = processor.snapshot().samplePath;
            if (! juce::File::isAbsolutePath(path) || ! starters.libraryExport)
                break;
            // A missing parameter gives null, and 0 is passed in its place.
            const auto* attack = processor.apvts.getRawParameterValue("samplesAttack");
            const auto* release = processor.apvts.getRawParameterValue("samplesRelease");
            starters.libraryExport(processor, juce::File(path), false, attack != nullptr ? attack->load() : 0.0,
                                   release != nullptr ? release->load() : 0.0);
            break;
        }
        case Action::exportOrgan:
            if (starters.selfSampleExport)
                starters.selfSampleExport(processor, Section::organ);
            break;
        case Action::exportSynth:
            if (starters.selfSampleExport)
                starters.selfSampleExport(processor, Section::synth);
            break;
        case Action::exportFm:
            if (starters.selfSampleExport)
                starters.selfSampleExport(processor, Section::fm);
            break;
    }
    // The section's arrows go on from this choice, whether or not its file loads.
    rememberChoice(processor, choice);
}

void show(SectionMenu built, juce::Component& target, juce::Component::SafePointer<juce::Component> editor,
          OrvelProcessor& processor, std::function<void()> showLibraryMenu)
{
    // A fallback replaces the menu, and nothing else is shown.
    switch (built.fallback)
    {
        case SectionMenu::Fallback::libraryMenu:
            if (showLibraryMenu)
                showLibraryMenu();
            return;
        case SectionMenu::Fallback::sampleAlert:
            juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, "Samples", sampleAlertText(), {}, &target);
            return;
        case SectionMenu::Fallback::fmAlert:
            juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, "FM", fmAlertText(), {}, &target);
            return;
        case SectionMenu::Fallback::none: break;
    }

    auto options = juce::PopupMenu::Options().withTargetComponent(&target);
    if (built.maxColumns > 0)
        options = options.withMaximumNumColumns(built.maxColumns);
    // A menu on the desktop draws with the editor's look only when it is given it.
    built.menu.setLookAndFeel(&target.getLookAndFeel());
    // The processor outlives its editor: while the editor is there, so is the processor.
    built.menu.showMenuAsync(options, [editor, &processor, handler = std::move(built.handler)](int id) {
        // If the editor was closed while the menu was open, the choice is dropped.
        if (editor == nullptr)
            return;
        // A dismissed menu decodes to Action::none. carryOut then neither loads nor exports, but
        // still passes the choice to rememberChoice.
        carryOut(processor, handler.decode(id));
    });
}
} // namespace sv::menus
