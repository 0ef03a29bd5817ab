#include "editor/LibraryMenu.h"

#include "editor/AboutWindow.h"
#include "plugin/PluginProcessor.h"
#include "sampling/RevealFolder.h"

namespace sv::menus
{
namespace
{
juce::String text(const char* utf8)
{
    return juce::String::fromUTF8(utf8);
}

/** (position + direction) wrapped into 0 … count − 1. */
int wrapped(int position, int direction, int count)
{
    const auto step = static_cast<long long>(position) + direction;
    return static_cast<int>(((step % count) + count) % count);
}

/** The step from `found` (−1: not listed) in a list of `count`; −1 when the list is empty. */
int stepFrom(int found, int direction, int count)
{
    if (count <= 0)
        return -1;
    if (found < 0)
        return direction < 0 ? count - 1 : 0;
    return wrapped(found, direction, count);
}

/** Position of the last entry whose path equals `path` ignoring case, −1 when none. */
int lastPositionOf(const std::vector<Entry>& list, const juce::String& path)
{
    if (path.isEmpty())
        return -1;
    for (auto i = static_cast<int>(list.size()) - 1; i >= 0; --i)
        if (list[static_cast<size_t>(i)].path.equalsIgnoreCase(path))
            return i;
    return -1;
}

MenuChoice loadAt(MenuChoice::Action action, const std::vector<Entry>& list, int position)
{
    if (position < 0 || static_cast<size_t>(position) >= list.size())
        return {};
    return { action, juce::File(list[static_cast<size_t>(position)].path), -1 };
}

/** What section `section` holds: the files (and for FM the performance) a load in it changes. */
juce::String heldBy(const OrvelProcessor::SoundSnapshot& now, const OrvelProcessor::FmChoice& fm, int section)
{
    switch (section)
    {
        case 0: return now.pianoPath + "\n" + now.pianoPresetPath;
        case 1: return now.organPresetPath;
        case 2: return now.samplePath;
        case 3: return now.synthPresetFile.getFullPathName();
        case 4: return fm.file + "\n" + juce::String(fm.index);
        default: return {};
    }
}

/** The entry the arrows of `section` step from when it still counts, else null. */
const OrvelProcessor::ChosenEntry* stillChosen(const OrvelProcessor& processor, int section,
                                               const OrvelProcessor::SoundSnapshot& now,
                                               const OrvelProcessor::FmChoice& fm)
{
    const auto& chosen = processor.chosenEntries[static_cast<size_t>(section)];
    if (chosen.path.isEmpty() || chosen.heldAfter != heldBy(now, fm, section))
        return nullptr;
    return &chosen;
}
} // namespace

LibraryChoice LibraryMenuHandler::decode(int id) const
{
    using Action = LibraryChoice::Action;
    switch (id)
    {
        case kAddFolderId: return { Action::addFolder, {} };
        case kRescanId: return { Action::rescan, {} };
        case kAutosamplerId: return { Action::autosampler, {} };
        case kAboutId: return { Action::about, {} };
        default: break;
    }
    if (id >= kRevealIdBase && id < kRemoveIdBase)
    {
        const int j = id - kRevealIdBase;
        if (j < folders.size())
            return { Action::reveal, folders[j] };
        return {};
    }
    if (id >= kRemoveIdBase)
    {
        const int j = id - kRemoveIdBase;
        if (j < kMaxRemovableFolders && j < folders.size())
            return { Action::removeFolder, folders[j] };
    }
    return {};
}

juce::String folderDisplayName(const juce::String& folderLine)
{
    auto path = folderLine;
    while (path.length() > 1 && path.endsWithChar('/'))
        path = path.dropLastCharacters(1);
    return path.fromLastOccurrenceOf("/", false, false);
}

LibraryMenu buildLibraryMenu(const juce::StringArray& folders)
{
    LibraryMenu built;
    auto& menu = built.menu;
    menu.addSectionHeader("Carpetas de pianos");
    if (folders.isEmpty())
        menu.addItem(kDisabledId, text("Ninguna todavía"), false);
    for (int j = 0; j < folders.size() && j < kMaxRevealedFolders; ++j)
        menu.addItem(kRevealIdBase + j, folderDisplayName(folders[j]) + "   (" + folders[j] + ")");
    if (folders.size() > kMaxRevealedFolders)
        menu.addItem(kDisabledId, text("…"), false);
    menu.addSeparator();

    menu.addItem(kAddFolderId, text("Añadir carpeta…"));
    if (! folders.isEmpty())
    {
        juce::PopupMenu remove;
        for (int j = 0; j < folders.size() && j < kMaxRemovableFolders; ++j)
            remove.addItem(kRemoveIdBase + j, folders[j]);
        if (folders.size() > kMaxRemovableFolders)
            remove.addItem(kDisabledId, text("…"), false);
        menu.addSubMenu("Quitar carpeta", remove);
    }
    menu.addItem(kRescanId, "Volver a buscar");
    menu.addSeparator();
    menu.addItem(kAutosamplerId, "Muestrear un instrumento externo");
    menu.addSeparator();
    menu.addItem(kAboutId, text("Acerca de Sonvara Orvel (créditos y licencias)…"));

    built.handler = LibraryMenuHandler(folders);
    return built;
}

void removeLibraryFolder(PianoLibrary& library, const juce::String& folderLine)
{
    if (! juce::File::isAbsolutePath(folderLine))
        return;
    library.removeFolder(juce::File(folderLine));
}

int stepTarget(const std::vector<Entry>& list, const juce::String& currentPath, int direction)
{
    return stepFrom(lastPositionOf(list, currentPath), direction, static_cast<int>(list.size()));
}

int stepTarget(const std::vector<int>& playable, int current, int direction)
{
    const auto found = std::find(playable.begin(), playable.end(), current);
    const int position = found == playable.end() ? -1 : static_cast<int>(found - playable.begin());
    return stepFrom(position, direction, static_cast<int>(playable.size()));
}

MenuChoice stepChoice(const OrvelProcessor& processor, int panel, int direction)
{
    using Action = MenuChoice::Action;
    const auto& library = processor.library;
    const int section = panel >= 1 && panel <= 4 ? panel : 0;
    const auto now = processor.snapshot();
    const auto fm = processor.fmChoice();
    const auto* chosen = stillChosen(processor, section, now, fm);
    // The file to step from: the one last chosen while it still counts, else the current one.
    const auto from = [chosen](const juce::String& current) { return chosen != nullptr ? chosen->path : current; };

    switch (section)
    {
        case 1:
        {
            const auto list = library.organEntries();
            return loadAt(Action::loadOrganPreset, list, stepTarget(list, from(now.organPresetPath), direction));
        }
        case 2:
        {
            const auto list = library.sampleEntries();
            return loadAt(Action::loadSample, list, stepTarget(list, from(now.samplePath), direction));
        }
        case 3:
        {
            const auto list = library.synthEntries();
            return loadAt(Action::loadSynthPreset, list,
                          stepTarget(list, from(now.synthPresetFile.getFullPathName()), direction));
        }
        case 4:
        {
            // Stepping stays inside the open library; a performance chosen in another library
            // that did not open does not count here.
            const bool sameLibrary = chosen != nullptr && chosen->path.equalsIgnoreCase(fm.file);
            const int position = stepTarget(fm.playable, sameLibrary ? chosen->performance : fm.index, direction);
            if (position < 0)
                return {};
            return { Action::loadFmPerformance, juce::File(fm.file), fm.playable[static_cast<size_t>(position)] };
        }
        default: break;
    }

    // The piano presets are walked while a preset is what was chosen last (or, with no choice
    // that still counts, while one is current); the pianos otherwise.
    const bool walkPresets = chosen != nullptr ? chosen->pianoPreset : now.pianoPresetPath.isNotEmpty();
    if (walkPresets)
    {
        const auto presets = library.pianoPresetEntries();
        if (! presets.empty())
        {
            // A preset that is not listed steps to the first preset, whichever the direction.
            const int found = lastPositionOf(presets, from(now.pianoPresetPath));
            return loadAt(Action::loadPianoPreset, presets, stepFrom(found, found < 0 ? 1 : direction,
                                                                     static_cast<int>(presets.size())));
        }
    }
    const auto pianos = library.entries();
    const auto pianoFrom = chosen != nullptr && ! chosen->pianoPreset ? chosen->path : now.pianoPath;
    return loadAt(Action::loadPiano, pianos, stepTarget(pianos, pianoFrom, direction));
}

int sectionOf(MenuChoice::Action action)
{
    using Action = MenuChoice::Action;
    if (action == Action::loadPiano || action == Action::loadPianoPreset)
        return 0;
    if (action == Action::loadOrganPreset)
        return 1;
    if (action == Action::loadSample)
        return 2;
    if (action == Action::loadSynthPreset)
        return 3;
    return action == Action::loadFmPerformance ? 4 : -1;
}

int sectionOf(const juce::File& file)
{
    if (file.hasFileExtension("ns4o"))
        return 1;
    if (file.hasFileExtension("ns4y"))
        return 3;
    if (file.hasFileExtension("nsmp3;nsmp4;svm"))
        return 2;
    if (file.hasFileExtension("x7l;x7u;x8l;x8u"))
        return 4;
    return 0; // pianos and piano presets, and whatever else the piano reader is offered
}

void rememberChoice(OrvelProcessor& processor, const MenuChoice& choice)
{
    const int section = sectionOf(choice.action);
    if (section < 0)
        return;
    auto& chosen = processor.chosenEntries[static_cast<size_t>(section)];
    chosen.path = choice.file.getFullPathName();
    chosen.performance = choice.performance;
    chosen.pianoPreset = choice.action == MenuChoice::Action::loadPianoPreset;
    chosen.heldAfter = heldBy(processor.snapshot(), processor.fmChoice(), section);
}

void dismissMenusOf(const juce::LookAndFeel& look)
{
    // JUCE's own dismissal reaches every menu of the process, other editors' too. A menu window
    // is a modal desktop window named "menu" that draws with the look-and-feel its menu was
    // given (its sub-menus with their parent's); it is closed the way the framework closes it:
    // out of the modal state (its callback then answers 0) and hidden at once.
    auto& desktop = juce::Desktop::getInstance();
    juce::Array<juce::Component::SafePointer<juce::Component>> menus;
    for (int i = desktop.getNumComponents(); --i >= 0;)
        if (auto* window = desktop.getComponent(i))
            if (window->getName() == "menu" && &window->getLookAndFeel() == &look && window->isCurrentlyModal(false))
                menus.add(window);
    for (auto& menu : menus)
    {
        if (menu == nullptr)
            continue;
        menu->exitModalState(0);
        if (menu != nullptr)
        {
            menu->setVisible(false);
            menu->setLookAndFeel(nullptr); // the look-and-feel may go before the window does
        }
    }
}

namespace
{
/** The files "Abrir…" opens, kind by kind: the kind's name and its extensions (spaces between
    them). */
struct OpenFileKind
{
    const char* name;
    const char* extensions;
};

constexpr OpenFileKind kOpenFileKinds[] = {
    { "Pianos (.npno)", "npno" },
    { "Presets de piano (.ns4n)", "ns4n" },
    { "Presets de \xc3\xb3rgano (.ns4o)", "ns4o" },
    { "Presets de synth (.ns4y)", "ns4y" },
    { "Samples (.nsmp3, .nsmp4, .svm)", "nsmp3 nsmp4 svm" },
    { "Librer\xc3\xad" "as FM (.x7l, .x7u, .x8l, .x8u)", "x7l x7u x8l x8u" },
};

/** The patterns of a kind's extensions, each in lower and upper case (the desktop's dialogs
    match case-sensitively). */
juce::String patternsOf(const OpenFileKind& kind)
{
    juce::StringArray patterns;
    for (const auto& lower : juce::StringArray::fromTokens(kind.extensions, " ", ""))
    {
        patterns.add("*." + lower);
        patterns.add("*." + lower.toUpperCase());
    }
    return patterns.joinIntoString(";");
}
} // namespace

juce::String openFilePattern()
{
    juce::StringArray patterns;
    for (const auto& kind : kOpenFileKinds)
        patterns.add(patternsOf(kind));
    return patterns.joinIntoString(";");
}

juce::StringPairArray openFileTypes()
{
    juce::StringPairArray types(false);
    types.set("Todos los archivos admitidos", openFilePattern());
    for (const auto& kind : kOpenFileKinds)
        types.set(juce::String::fromUTF8(kind.name), patternsOf(kind));
    return types;
}

std::optional<int> openChosenFile(OrvelProcessor& processor, const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return std::nullopt;
    processor.library.ensureFolder(file.getParentDirectory());
    // A file opened here is no choice the arrows go on from: they take the section's current
    // file again.
    processor.chosenEntries[static_cast<size_t>(sectionOf(file))] = {};
    return processor.loadAny(file);
}

void autosamplerSaved(OrvelProcessor& processor, const juce::File& file)
{
    processor.library.ensureFolder(file.getParentDirectory());
    processor.library.requestScan();
    processor.chosenEntries[static_cast<size_t>(sectionOf(file))] = {};
    processor.loadAny(file);
}

bool carryOut(OrvelProcessor& processor, const LibraryChoice& choice)
{
    using Action = LibraryChoice::Action;
    switch (choice.action)
    {
        case Action::rescan: processor.library.requestScan(); return true;
        case Action::reveal:
            if (juce::File::isAbsolutePath(choice.folder))
                sv::revealFolder(juce::File(choice.folder));
            return true;
        case Action::removeFolder: removeLibraryFolder(processor.library, choice.folder); return true;
        case Action::about: sv::about::show(); return true;
        case Action::none:
        case Action::addFolder:
        case Action::autosampler: break;
    }
    return false;
}
} // namespace sv::menus
