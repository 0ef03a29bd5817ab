#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <optional>
#include <vector>

/** The catalogue of the user's instrument files. Keeps the user's library folders in the
    settings file "Library.settings" (shared by every instance on the machine) and, on its own
    thread, scans them into six entry lists: piano libraries, organ presets, piano presets, sample
    libraries, synth presets and Yamaha libraries.

    Every public function may be called from any thread except the scan thread itself; the locks
    make them safe against each other and against the scan. A change message goes out at the end
    of every completed scan; listeners receive it on the message thread. */
class PianoLibrary : public juce::ChangeBroadcaster, private juce::Thread
{
public:
    /** One catalogued file. At most one kind flag is set; none set means a piano library. */
    struct Entry
    {
        juce::String path;   ///< full path of the file
        juce::String name;   ///< display name
        juce::String detail; ///< second part of the label, often empty
        juce::String extra;  ///< further text (piano libraries: their version text)
        juce::String group;  ///< menu section the entry belongs to
        juce::int64 size = 0; ///< file size in bytes, 0 when the file system gives none
        bool isOrgan = false;
        bool isPianoPreset = false;
        bool isSample = false;
        bool isSynth = false;
        bool isFm = false;
        /** Yamaha libraries only: index and name of each performance the engines can play. */
        std::vector<std::pair<int, juce::String>> performances;

        /** `name`, or "name (detail)" when there is a detail. */
        juce::String label() const;
    };

    /** Reads nothing and starts nothing: the owner adds default folders and starts the scan. */
    PianoLibrary();
    /** Stops a running scan (signals it and waits for it) before the lists go. */
    ~PianoLibrary() override;

    /** The settings file: "Sonvarex Orvel/Library.settings" in the user's application-data
        folder (~/.config on Linux, Library/Application Support on macOS). */
    static juce::File settingsFile();
    /** The file beside the settings that writers lock against other processes
        ("Library.settings.lock"); it stays there, so nothing is written outside the folder. */
    static juce::File settingsLockFile();

    /** The value stored under `name`, read afresh from disk; empty when there is none or the
        file is missing or unreadable. A file that cannot be read (damaged, far too large or too
        deeply nested to parse safely) is first moved aside to "Library.settings.damaged" (a
        fresh name when that exists), so the user's folders in it are kept, and the library
        goes on from no values; `takeSettingsNotice` then says so. */
    juce::String readSetting(const juce::String& name) const;

    /** Stores `value` under `name` and saves at once, keeping the other values as they are on
        disk now. Returns false, with a Spanish message in `error` when given, when the file could
        not be saved; nothing is then changed on disk. */
    bool writeSetting(const juce::String& name, const juce::String& value, juce::String* error = nullptr);

    /** A Spanish sentence saying that this library found its settings file unreadable and moved
        it aside (naming where it went) or could not, once: empty afterwards, and empty when
        nothing was wrong. Any thread. */
    juce::String takeSettingsNotice();

    /** The library folders in stored order: one per line of "folders", blank lines left out,
        each line as it stands (not trimmed). */
    juce::StringArray folders() const;

    /** Adds the folder's full path to "folders" unless the same folder is listed (compared as
        the file system does: case-sensitive on Linux), rewrites the list without blank lines,
        then asks for a new scan (`requestScan`). The folder's existence is not tested. Returns true when the
        folder is listed on disk afterwards; false (with a Spanish message in `error`) when the
        settings could not be saved or the path is empty. The read and the write happen in one
        section locked against the other instances in this and other processes. */
    bool addFolder(const juce::File& folder, juce::String* error = nullptr);

    /** Takes every line naming this folder out of "folders" (same comparison and locking as
        `addFolder`), then asks for a new scan (`requestScan`). Returns false, with a Spanish message in `error`,
        when the settings could not be saved. */
    bool removeFolder(const juce::File& folder, juce::String* error = nullptr);

    /** Makes sure an existing directory is covered by the library: does nothing when it is a
        listed folder or lies below one, otherwise `addFolder`. Returns true when the folder is
        covered afterwards; false for an empty path, a file, a missing path or a failed save. */
    bool ensureFolder(const juce::File& folder, juce::String* error = nullptr);

    /** Stops a running scan (signals it and waits until it has ended; it is never killed) and
        starts a new one at low priority. */
    void restartScan();

    /** Asks a running scan to end and waits until it has; the lists stay as they were. */
    void stopScan();

    /** Asks for a new scan without waiting for anything: with no scan running one starts now;
        a running scan abandons its work and starts over with the folders as they are then.
        Requests that arrive during one scan make one new scan. Safe on the message thread. */
    void requestScan();

    /** True while a scan runs. */
    using juce::Thread::isThreadRunning;

    /** How many scans have completed (published their lists) since construction. It rises
        just before the change message of each completed scan is sent, so a listener, or code
        that found no entry for a file, can tell whether the lists it saw came from a finished
        scan. Any thread. */
    int completedScans() const noexcept { return scansCompleted.load(); }

    /** What the scan makes of one file (its kind taken from the extension, as the scan does):
        its entry, or nothing for a file of no known kind or one the scan leaves out. The file
        is read as untrusted bytes exactly as during a scan. Any thread; tests and fuzzing. */
    static std::optional<Entry> examineFile(const juce::String& path);

    /** Copies of the lists of the last completed scan, in the scan's order. */
    std::vector<Entry> entries() const;
    std::vector<Entry> organEntries() const;
    std::vector<Entry> pianoPresetEntries() const;
    std::vector<Entry> sampleEntries() const;
    std::vector<Entry> synthEntries() const;
    std::vector<Entry> fmEntries() const;

private:
    /** The six lists one scan builds. */
    struct EntryLists
    {
        std::vector<Entry> pianos, organs, pianoPresets, samples, synths, fms;
    };

    /** The scan: reads the folders, fills private lists and publishes them when not stopped. */
    void run() override;

    /** The scan's own work: walks `folderList`, examines every instrument file, appends its
        entries to `found` and sorts the lists. Returns false when asked to stop, in which case
        nothing is published. It tests `threadShouldExit()` before every file and folder entry,
        and often during the long read of a Yamaha library, because a restart waits for it. */
    bool scanFolders(const juce::StringArray& folderList, EntryLists& found);

    /** Replaces all six published lists at once. */
    void publishEntries(EntryLists&& found);

    /** Signals the scan to end and waits for it; the caller holds `restartLock`. */
    void finishScan();

    /** Reads "folders" under the same locks as a write, changes its lines with `change` and
        stores the result; restarts the scan afterwards whatever the outcome. */
    bool changeFolders(const std::function<void(juce::StringArray&)>& change, juce::String* error);

    /** Reads `name`, stores `change(old value)` and saves, all in one section locked against
        every other writer of the settings file, in this process and in others. */
    bool updateSetting(const juce::String& name, const std::function<juce::String(const juce::String&)>& change,
                       juce::String* error);

    /** Moves an unreadable settings file aside and leaves the notice; false when it had to move
        but could not. The caller holds the locks of a write. */
    bool keepUnreadableSettingsAside() const;

    /** Creates `settings` when needed and reloads it from disk; the caller holds `settingsLock`
        and has moved an unreadable file aside. */
    juce::PropertiesFile& reloadSettings() const;

    juce::CriticalSection settingsLock;
    mutable std::unique_ptr<juce::PropertiesFile> settings;
    /** Guards `settingsNotice`. */
    juce::CriticalSection noticeLock;
    mutable juce::String settingsNotice;
    /** A notice was left once already: this library says it at most once. */
    mutable bool noticeGiven = false;
    juce::CriticalSection entriesLock;
    std::vector<Entry> pianoList;
    std::vector<Entry> organList;
    std::vector<Entry> pianoPresetList;
    std::vector<Entry> sampleList;
    std::vector<Entry> synthList;
    std::vector<Entry> fmList;
    std::atomic<int> scansCompleted { 0 };
    /** Serialises restarts and stops so that every restart ends with one whole new scan. */
    juce::CriticalSection restartLock;
    /** Guards `scanActive`; never held while waiting for the scan thread. */
    juce::CriticalSection requestLock;
    /** True from the start of a scan thread until its `run` has decided to end (requestLock). */
    bool scanActive = false;
    /** A scan was asked for while one ran: the running one starts over. */
    std::atomic<bool> rescanWanted { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PianoLibrary)
};
