#include "plugin/PianoLibrary.h"

#include "plugin/SafeSave.h"
#include "plugin/SettingsFileCheck.h"
#include "plugin/SettingsLock.h"

#include <algorithm>

namespace
{
/** How long a settings write waits for another process that is writing the same file. The
    other side holds the lock only for one read and one small save. */
constexpr int kSettingsLockTimeoutMs = 5000;

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Library";
    options.filenameSuffix = "settings";
    options.folderName = "Sonvarex Orvel";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1; // every write saves explicitly
    return options;
}

std::unique_ptr<juce::PropertiesFile> makeSettings()
{
    return std::make_unique<juce::PropertiesFile>(PianoLibrary::settingsFile(), settingsOptions());
}

/** Held around every read-modify-write of the settings file by any instance in this process.
    The file lock between processes cannot do this job: POSIX record locks belong to the
    process, so two instances in one host would both get it (and the first to let go would
    release it for the other). */
juce::CriticalSection& settingsFileLock()
{
    static juce::CriticalSection lock;
    return lock;
}

void setError(juce::String* error, const juce::String& text)
{
    if (error != nullptr)
        *error = text;
}

juce::String settingsFileText()
{
    return juce::String::fromUTF8("la configuración de la biblioteca (")
         + PianoLibrary::settingsFile().getFullPathName() + ")";
}

/** The lines of a stored folder list, blank lines left out, the rest as they stand. */
juce::StringArray folderLines(const juce::String& stored)
{
    juce::StringArray lines;
    lines.addLines(stored);
    lines.removeEmptyStrings(true);
    return lines;
}

/** Whether a stored line names `folder`. Paths compare as the file system does (case-sensitive
    on Linux), so two folders whose names differ only in case stay two folders. */
bool namesFolder(const juce::String& line, const juce::File& folder)
{
    if (line == folder.getFullPathName())
        return true;
    return juce::File::isAbsolutePath(line) && juce::File(line) == folder;
}
} // namespace

juce::String PianoLibrary::Entry::label() const
{
    if (detail.isEmpty())
        return name;
    return name + " (" + detail + ")";
}

PianoLibrary::PianoLibrary() : juce::Thread("Sonvara Orvel library") {}

PianoLibrary::~PianoLibrary()
{
    stopScan();
}

juce::File PianoLibrary::settingsFile()
{
#if JUCE_LINUX || JUCE_BSD
    // JUCE's default on Linux would be a visible folder in the home directory; the user's
    // application-data folder (~/.config) is the place that matches Application Support.
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Sonvarex Orvel")
        .getChildFile("Library.settings");
#else
    return settingsOptions().getDefaultFile();
#endif
}

juce::File PianoLibrary::settingsLockFile()
{
    const auto settings = settingsFile();
    return settings.getSiblingFile(settings.getFileName() + ".lock");
}

juce::PropertiesFile& PianoLibrary::reloadSettings() const
{
    if (settings == nullptr)
    {
        settings = makeSettings();
    }
    else
    {
        // The reload only adds what the file holds; start empty so that values another
        // instance removed do not linger.
        settings->getAllProperties().clear();
        settings->reload();
    }
    // What is in memory is never saved later on its own: it may be stale by then.
    settings->setNeedsToBeSaved(false);
    return *settings;
}

bool PianoLibrary::keepUnreadableSettingsAside() const
{
    bool failed = false;
    const auto aside = sv::settings::moveAsideIfUnreadable(settingsFile(), ".damaged", failed);
    if (aside == juce::File() && ! failed)
        return true;

    const juce::ScopedLock lock(noticeLock);
    if (! std::exchange(noticeGiven, true))
    {
        if (failed)
            settingsNotice = juce::String::fromUTF8("No se pudo leer la configuración de la biblioteca ni guardarla "
                                                    "aparte; se usan los valores por defecto y no se modificará.");
        else
            settingsNotice = juce::String::fromUTF8("No se pudo leer la configuración de la biblioteca; se ha "
                                                    "guardado aparte como ")
                           + aside.getFileName() + juce::String::fromUTF8(" y se usan los valores por defecto.");
    }
    return ! failed;
}

juce::String PianoLibrary::takeSettingsNotice()
{
    const juce::ScopedLock lock(noticeLock);
    return std::exchange(settingsNotice, {});
}

juce::String PianoLibrary::readSetting(const juce::String& name) const
{
    if (! sv::settings::isReadableSettingsFile(settingsFile()))
    {
        // Moved aside under the same locks as a write, so that a file another instance is
        // replacing at this moment is judged by its finished bytes.
        const juce::ScopedLock inProcess(settingsFileLock());
        const sv::settings::ProcessLock acrossProcesses(settingsLockFile(), kSettingsLockTimeoutMs);
        if (! acrossProcesses.isLocked() || ! keepUnreadableSettingsAside())
            return {}; // left in place and not parsed: it reads as no values
    }
    const juce::ScopedLock lock(settingsLock);
    return reloadSettings().getValue(name);
}

bool PianoLibrary::writeSetting(const juce::String& name, const juce::String& value, juce::String* error)
{
    return updateSetting(name, [&](const juce::String&) { return value; }, error);
}

bool PianoLibrary::updateSetting(const juce::String& name,
                                 const std::function<juce::String(const juce::String&)>& change, juce::String* error)
{
    const juce::ScopedLock inProcess(settingsFileLock());

    const auto file = settingsFile();
    file.getParentDirectory().createDirectory();
    const sv::settings::ProcessLock acrossProcesses(settingsLockFile(), kSettingsLockTimeoutMs);
    if (! acrossProcesses.isOpen())
    {
        setError(error, "No se pudo guardar " + settingsFileText() + ".");
        return false;
    }
    if (! acrossProcesses.isLocked())
    {
        setError(error, "No se pudo guardar " + settingsFileText()
                            + juce::String::fromUTF8(": otra instancia de Orvel la está usando."));
        return false;
    }

    // A file that exists but cannot be read would be lost by the save below: it goes aside.
    if (! keepUnreadableSettingsAside())
    {
        setError(error, "No se pudo leer " + settingsFileText()
                            + juce::String::fromUTF8(" ni guardar una copia; no se ha cambiado."));
        return false;
    }

    const juce::ScopedLock lock(settingsLock);
    auto& properties = reloadSettings();
    if (! properties.isValidFile())
    {
        setError(error, "No se pudo leer " + settingsFileText() + juce::String::fromUTF8("; no se ha cambiado."));
        return false;
    }

    properties.setValue(name, change(properties.getValue(name)));
    // Checked: a save the disk cuts short keeps the old file.
    const bool saved = sv::safesave::saveProperties(properties);

    if (! saved)
    {
        setError(error, "No se pudo guardar " + settingsFileText() + ".");
        return false;
    }
    return true;
}

juce::StringArray PianoLibrary::folders() const
{
    return folderLines(readSetting("folders"));
}

bool PianoLibrary::changeFolders(const std::function<void(juce::StringArray&)>& change, juce::String* error)
{
    const bool saved = updateSetting(
        "folders",
        [&](const juce::String& stored) {
            auto lines = folderLines(stored);
            change(lines);
            return lines.joinIntoString("\n");
        },
        error);
    requestScan();
    return saved;
}

bool PianoLibrary::addFolder(const juce::File& folder, juce::String* error)
{
    const auto path = folder.getFullPathName();
    if (path.isEmpty())
    {
        setError(error, "No se ha indicado ninguna carpeta.");
        return false;
    }
    return changeFolders(
        [&](juce::StringArray& lines) {
            if (std::none_of(lines.begin(), lines.end(), [&](const juce::String& line) { return namesFolder(line, folder); }))
                lines.add(path);
        },
        error);
}

bool PianoLibrary::removeFolder(const juce::File& folder, juce::String* error)
{
    return changeFolders(
        [&](juce::StringArray& lines) {
            juce::StringArray kept;
            for (const auto& line : lines)
                if (! namesFolder(line, folder))
                    kept.add(line);
            lines = kept;
        },
        error);
}

bool PianoLibrary::ensureFolder(const juce::File& folder, juce::String* error)
{
    if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
        return false;

    for (const auto& line : folders())
    {
        if (! juce::File::isAbsolutePath(line))
            continue;
        const juce::File listed(line);
        if (folder == listed || folder.isAChildOf(listed))
            return true;
    }
    return addFolder(folder, error);
}

void PianoLibrary::restartScan()
{
    const juce::ScopedLock lock(restartLock);
    finishScan();
    requestScan();
}

void PianoLibrary::requestScan()
{
    {
        const juce::ScopedLock lock(requestLock);
        if (scanActive)
        {
            // The running scan sees this before its next file and starts over.
            rescanWanted = true;
            return;
        }
        scanActive = true;
        rescanWanted = false;
    }
    // Only this caller starts a thread now. A thread that ran before has already left its loop
    // (it cleared `scanActive`) and at most unwinds: waiting for it takes moments.
    if (startThread(juce::Thread::Priority::low))
        return;
    waitForThreadToExit(-1);
    if (startThread(juce::Thread::Priority::low))
        return;
    const juce::ScopedLock lock(requestLock);
    scanActive = false;
}

void PianoLibrary::stopScan()
{
    const juce::ScopedLock lock(restartLock);
    finishScan();
}

void PianoLibrary::finishScan()
{
    // Never a timed stop: a thread killed while it holds a lock or a file would leave them so.
    // The scan tests its exit flag often, so waiting for it is short.
    jassert(getCurrentThreadId() != getThreadId() || getThreadId() == juce::Thread::ThreadID());
    signalThreadShouldExit();
    notify();
    waitForThreadToExit(-1);
}

std::vector<PianoLibrary::Entry> PianoLibrary::entries() const
{
    const juce::ScopedLock lock(entriesLock);
    return pianoList;
}

std::vector<PianoLibrary::Entry> PianoLibrary::organEntries() const
{
    const juce::ScopedLock lock(entriesLock);
    return organList;
}

std::vector<PianoLibrary::Entry> PianoLibrary::pianoPresetEntries() const
{
    const juce::ScopedLock lock(entriesLock);
    return pianoPresetList;
}

std::vector<PianoLibrary::Entry> PianoLibrary::sampleEntries() const
{
    const juce::ScopedLock lock(entriesLock);
    return sampleList;
}

std::vector<PianoLibrary::Entry> PianoLibrary::synthEntries() const
{
    const juce::ScopedLock lock(entriesLock);
    return synthList;
}

std::vector<PianoLibrary::Entry> PianoLibrary::fmEntries() const
{
    const juce::ScopedLock lock(entriesLock);
    return fmList;
}

void PianoLibrary::run()
{
    for (;;)
    {
        bool published = false;
        try
        {
            EntryLists found;
            // Stopped (or asked to start over): the published lists stay, no change message.
            if (scanFolders(folders(), found))
            {
                publishEntries(std::move(found));
                published = true;
            }
        }
        catch (const std::exception&)
        {
            // out of memory while listing: the published lists stay as they were
        }
        if (published)
        {
            ++scansCompleted;
            sendChangeMessage();
        }

        const juce::ScopedLock lock(requestLock);
        if (threadShouldExit() || ! rescanWanted)
        {
            scanActive = false;
            rescanWanted = false;
            return;
        }
        rescanWanted = false;
    }
}

void PianoLibrary::publishEntries(EntryLists&& found)
{
    // Swapped, not assigned: the old lists end up in `found` and are freed by the caller,
    // after the lock is released.
    const juce::ScopedLock lock(entriesLock);
    std::swap(pianoList, found.pianos);
    std::swap(organList, found.organs);
    std::swap(pianoPresetList, found.pianoPresets);
    std::swap(sampleList, found.samples);
    std::swap(synthList, found.synths);
    std::swap(fmList, found.fms);
}
