#pragma once

#include "editor/SectionMenus.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <vector>

class OrvelProcessor;

/** The library menu (watched folders, adding, removing and rescanning them, the autosampler and
    the about window), the arrows' stepping through a section's list and opening a chosen
    file. The menu is built from a copy of the folder list and decoded against that copy.
    Everything runs on the message thread. */
namespace sv::menus
{
// Library menu ids. Folder j is revealed by 100 + j (j < 100) and removed by 200 + j.
constexpr int kAddFolderId = 1;
constexpr int kRescanId = 2;
constexpr int kAutosamplerId = 4;
constexpr int kAboutId = 5;
constexpr int kRevealIdBase = 100;
constexpr int kRemoveIdBase = 200;
constexpr int kMaxRevealedFolders = kRemoveIdBase - kRevealIdBase; ///< 100
constexpr int kMaxRemovableFolders = 1000000;                       ///< keeps 200 + j far from overflow

/** What a library menu item asks for. */
struct LibraryChoice
{
    enum class Action
    {
        none,
        addFolder,   ///< the folder dialog
        rescan,
        autosampler,
        about,
        reveal,      ///< show `folder` in the file manager
        removeFolder ///< take `folder` out of the watched folders
    };

    Action action = Action::none;
    juce::String folder; ///< the folder line as the menu listed it

    bool operator==(const LibraryChoice&) const = default;
};

/** Decodes the library menu's ids against the folder list the menu was built from. */
class LibraryMenuHandler
{
public:
    LibraryMenuHandler() = default;
    explicit LibraryMenuHandler(juce::StringArray folderList) : folders(std::move(folderList)) {}

    /** `none` for 0, 3, ids of no item and folder ids past the end of the kept list. */
    LibraryChoice decode(int id) const;

private:
    juce::StringArray folders;
};

struct LibraryMenu
{
    juce::PopupMenu menu;
    LibraryMenuHandler handler;
};

/** The library menu for the watched folders `folders` (in the order of the setting). */
LibraryMenu buildLibraryMenu(const juce::StringArray& folders);

/** The name shown for a folder line: its last path component. */
juce::String folderDisplayName(const juce::String& folderLine);

/** Takes a folder out of the library's watched folders in one locked read-change-save of the
    settings (every line naming it goes) and asks for a new scan. A line that is no absolute
    path names no folder and changes nothing. */
void removeLibraryFolder(PianoLibrary& library, const juce::String& folderLine);

/** Position to step to from the entry whose path is `currentPath` (ignoring case; the last
    match) in `direction` (−1 previous, +1 next), wrapping around; when the current file is not
    listed, the first entry for +1 and the last for −1; −1 for an empty list. */
int stepTarget(const std::vector<Entry>& list, const juce::String& currentPath, int direction);

/** The same over performance indices: `current` is looked up (first match) in `playable`;
    the result is a position in `playable`, −1 when it is empty. */
int stepTarget(const std::vector<int>& playable, int current, int direction);

/** What the arrows do in section `panel` (1 organ, 2 samples, 3 synth, 4 FM, else piano):
    load the previous or next entry, or `none` when the section's list is empty (the caller then
    opens that section's menu; for pianos, the library menu). They step from the entry last
    chosen in the section (`rememberChoice`) while the section still holds what it held right
    after that choice, so a file that fails to load is stepped over like any other; otherwise
    (nothing chosen, or another file loaded since) from the section's current file. Message
    thread. */
MenuChoice stepChoice(const OrvelProcessor& processor, int panel, int direction);

/** Section (panel index) whose list a load choice walks: 0 pianos and piano presets, 1 organ,
    2 samples, 3 synth, 4 FM; −1 for a choice that loads nothing. */
int sectionOf(MenuChoice::Action action);

/** Section a file opens in, by its extension as `OrvelProcessor::loadAny` sends it. */
int sectionOf(const juce::File& file);

/** Records a load choice just carried out (menu or arrow) as the one its section's arrows step
    from, together with what the section holds now. Other choices are not recorded. Message
    thread. */
void rememberChoice(OrvelProcessor& processor, const MenuChoice& choice);

/** Closes the open menus that draw with `look` (an editor's own look-and-feel, which every menu
    it shows is given), leaving menus of any other editor open. Their callbacks answer 0 later,
    from the message loop. Message thread. */
void dismissMenusOf(const juce::LookAndFeel& look);

/** The "Abrir…" dialog's pattern: every supported extension, in lower and upper case. */
juce::String openFilePattern();

/** The kinds of file the "Abrir…" dialog lists by name (name → patterns, in the order listed):
    first every supported file, then each kind alone. */
juce::StringPairArray openFileTypes();

/** Opens the file the "Abrir…" dialog returned: an existing file has its folder made part of
    the library and is loaded with `loadAny`; the result is the panel to show. Nothing for a
    path that is not an existing file. Message thread. */
std::optional<int> openChosenFile(OrvelProcessor& processor, const juce::File& file);

/** A library file the autosampler wrote: its folder made part of the library, a new scan
    asked for (so the file is listed even when its folder was already watched) and the file
    loaded with `loadAny`, whose pending section request the editor's timer follows. Message
    thread. */
void autosamplerSaved(OrvelProcessor& processor, const juce::File& file);

/** Carries out the choices that need no editor: the rescan (asked for, not waited for), showing
    a folder in the file manager (through `sv::revealFolder`: no shell between, so a folder's
    name is never run as a command), removing a folder and the about window. False for the
    choices the editor carries out itself (adding a folder, the autosampler) and for `none`.
    Message thread. */
bool carryOut(OrvelProcessor& processor, const LibraryChoice& choice);
} // namespace sv::menus
