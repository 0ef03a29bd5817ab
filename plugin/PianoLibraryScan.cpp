// The library scan: walks the library folders on the library's own thread and describes every
// instrument file in one entry, reading no more of it than the menus need.

#include "plugin/PianoLibrary.h"
#include "plugin/TextFromBytes.h"

#include "formats/io/FileUtils.h"
#include "formats/npno/PianoCategories.h"
#include "formats/npno/PianoReader.h"
#include "formats/organ/OrganModels.h"
#include "formats/presets/OrganPreset.h"
#include "formats/presets/PianoPreset.h"
#include "formats/presets/SynthPreset.h"
#include "formats/svm/SvmLibrary.h"
#include "formats/ysfc/PlayablePerformances.h"
#include "formats/ysfc/YamahaLibrary.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <set>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Entry = PianoLibrary::Entry;
using StopRequested = std::function<bool()>;

/** Folder levels below a library folder that the walk enters. Real libraries lie a few levels
    deep; the cap ends any walk down a chain of folders that never finishes. */
constexpr int kMaxFolderDepth = 32;

constexpr std::size_t kPianoHeadBytes = 256;
constexpr std::size_t kSampleHeadBytes = 64;
constexpr std::size_t kSampleHeadMinimum = 48;
constexpr std::size_t kPianoPresetLimit = 8192;
constexpr std::size_t kSynthPresetLimit = 8192;
constexpr std::size_t kOrganPresetLimit = 4096;

/** The synth's sources, by the source number of its settings. */
constexpr const char* kSynthSourceNames[] = { "Analog", "FM-H", "FM-I", "Wave", "Sample" };

enum class Kind
{
    svm,
    fm,
    sample,
    synth,
    pianoPreset,
    organ,
    piano
};

/** The kind of an instrument file from its name, letters in any case; nothing for other files. */
std::optional<Kind> kindOf(const std::string& fileName)
{
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos)
        return std::nullopt;
    std::string extension = fileName.substr(dot + 1);
    for (auto& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');

    if (extension == "svm")
        return Kind::svm;
    if (extension == "x7l" || extension == "x7u" || extension == "x8l" || extension == "x8u")
        return Kind::fm;
    if (extension == "nsmp3" || extension == "nsmp4")
        return Kind::sample;
    if (extension == "ns4y")
        return Kind::synth;
    if (extension == "ns4n")
        return Kind::pianoPreset;
    if (extension == "ns4o")
        return Kind::organ;
    if (extension == "npno")
        return Kind::piano;
    return std::nullopt;
}

using sv::text::isValidUtf8;
using sv::text::textOf;

/** The walk never opens a FIFO or a device; should one take a regular file's place meanwhile,
    opening does not block on it and it is closed again unread. */
using sv::io::RegularFile;

/** A sample library's name: the file name without its trailing number word ("Grand Piano 3.2"
    is "Grand Piano"), trimmed. */
juce::String sampleName(const juce::String& baseName)
{
    auto name = baseName;
    const int space = name.lastIndexOfChar(' ');
    if (space >= 1 && name.substring(space + 1).containsOnly("0123456789."))
        name = name.substring(0, space);
    return name.trim();
}

/** The menu section of an organ preset: the model's name, both pipe organs together. */
juce::String organGroup(int model)
{
    if (model == 3 || model == 4)
        return "Pipe";
    return sv::organ::organModelName(model);
}

bool hasTag(const unsigned char* bytes, std::size_t at, const char* tag)
{
    return std::memcmp(bytes + at, tag, 4) == 0;
}

/** The parts of an instrument file's path that its entry shows. */
struct FileNames
{
    explicit FileNames(const juce::String& path)
        : asFile(path), base(asFile.getFileNameWithoutExtension()), folder(asFile.getParentDirectory().getFileName())
    {
    }

    juce::File asFile;
    juce::String base;   ///< file name without extension
    juce::String folder; ///< name of the folder that holds it
};

// One step per kind of file: each reads what the menus need and fills in the entry; false for a
// file that is not one the library can list.

bool describeSvm(const RegularFile& file, const FileNames& names, Entry& entry)
{
    char magic[sizeof sv::svm::magic] {};
    if (file.readAt(0, magic, sizeof magic) != sizeof magic || std::memcmp(magic, sv::svm::magic, sizeof magic) != 0)
        return false;
    entry.isSample = true;
    entry.name = names.base;
    entry.detail = "Orvel";
    entry.group = names.folder;
    return true;
}

bool describeYamaha(const RegularFile& file, const std::string& path, const FileNames& names,
                    const StopRequested& stopRequested, Entry& entry)
{
    // The read of even a large library ends as soon as the scan is asked to end (the reader
    // then fails, and the scan drops its work).
    sv::io::RegularFileBuffer buffer(file, stopRequested);
    std::istream in(&buffer);
    std::string error;
    const auto library = sv::ysfc::readLibrary(in, path, error);
    if (! library)
        return false;
    for (const int index : sv::ysfc::playablePerformances(*library))
        entry.performances.emplace_back(index, textOf(library->performances[static_cast<std::size_t>(index)].name));
    if (entry.performances.empty())
        return false;
    entry.isFm = true;
    entry.name = names.base;
    entry.group = names.asFile.getFileExtension().substring(1).toUpperCase();
    return true;
}

bool describeNordSample(const RegularFile& file, const FileNames& names, Entry& entry)
{
    unsigned char head[kSampleHeadBytes] {};
    if (file.readAt(0, head, sizeof head) < kSampleHeadMinimum)
        return false;
    if (hasTag(head, 44, "NSMP"))
    {
        const int version = head[20] | head[21] << 8;
        if (version < 300 || version > 499)
            return false;
    }
    else if (! hasTag(head, 24, "NSMP"))
    {
        return false;
    }
    entry.isSample = true;
    entry.name = sampleName(names.base);
    entry.group = names.folder.replaceCharacter('_', ' ');
    return true;
}

/** A preset file parsed by `parse` when it holds at most `limit` bytes; nothing when it holds
    more or does not parse. */
template <typename Parse>
auto readPreset(const RegularFile& file, std::size_t limit, Parse parse)
    -> decltype(parse(nullptr, 0, std::declval<std::string&>()))
{
    const auto bytes = file.readWhole(limit);
    if (! bytes)
        return std::nullopt;
    std::string error;
    return parse(bytes->data(), bytes->size(), error);
}

bool describeSynthPreset(const RegularFile& file, const FileNames& names, Entry& entry)
{
    const auto layers = readPreset(file, kSynthPresetLimit, sv::synth::parseNs4y);
    if (! layers)
        return false;
    const auto& layer = (*layers)[0].on == 1 ? (*layers)[0] : (*layers)[1].on == 1 ? (*layers)[1] : (*layers)[2];
    const auto source = static_cast<std::size_t>(sv::synth::paramsFromLayer(layer).source);
    entry.isSynth = true;
    entry.name = names.base;
    entry.detail = kSynthSourceNames[std::min(source, std::size(kSynthSourceNames) - 1)];
    entry.group = names.folder;
    return true;
}

bool describePianoPreset(const RegularFile& file, const FileNames& names, Entry& entry)
{
    const auto preset = readPreset(file, kPianoPresetLimit, sv::npno::parseNs4n);
    if (! preset)
        return false;
    const auto& layer = preset->layers[0].on ? preset->layers[0] : preset->layers[1];
    entry.isPianoPreset = true;
    entry.name = names.base;
    entry.detail = textOf(layer.pianoName);
    entry.group = sv::npno::pianoLayerTypeName(layer.model);
    return true;
}

bool describeOrganPreset(const RegularFile& file, const FileNames& names, Entry& entry)
{
    const auto preset = readPreset(file, kOrganPresetLimit, sv::organ::parseNs4o);
    if (! preset)
        return false;
    entry.isOrgan = true;
    entry.name = names.base;
    entry.group = organGroup(preset->useLayerA ? preset->layerA.model : preset->layerB.model);
    return true;
}

bool describePiano(const RegularFile& file, const FileNames& names, Entry& entry)
{
    std::uint8_t head[kPianoHeadBytes] {};
    const auto got = file.readAt(0, head, sizeof head);
    if (got == 0)
        return false;
    const auto identity = sv::npno::readIdentity(head, got);
    if (! identity)
        return false;
    entry.name = identity->name.empty() ? names.base : textOf(identity->name);
    entry.detail = textOf(identity->variant);
    entry.extra = textOf(identity->versionText);
    entry.group = sv::npno::pianoCategoryName(identity->category);
    return true;
}

/** Describes one instrument file, or nothing when it is not one the library can list. */
std::optional<Entry> examine(const std::string& path, Kind kind, const StopRequested& stopRequested)
{
    const RegularFile file { std::filesystem::path(path) };
    if (! file.isOpen())
        return std::nullopt;

    Entry entry;
    entry.path = juce::String::fromUTF8(path.data(), static_cast<int>(path.size()));
    entry.size = static_cast<std::int64_t>(file.size());
    const FileNames names(entry.path);

    bool listed = false;
    switch (kind)
    {
        case Kind::svm: listed = describeSvm(file, names, entry); break;
        case Kind::fm: listed = describeYamaha(file, path, names, stopRequested, entry); break;
        case Kind::sample: listed = describeNordSample(file, names, entry); break;
        case Kind::synth: listed = describeSynthPreset(file, names, entry); break;
        case Kind::pianoPreset: listed = describePianoPreset(file, names, entry); break;
        case Kind::organ: listed = describeOrganPreset(file, names, entry); break;
        case Kind::piano: listed = describePiano(file, names, entry); break;
    }
    if (! listed)
        return std::nullopt;
    return entry;
}

/** Identity of a folder on disk, whatever path leads to it. */
struct FolderId
{
    dev_t device;
    ino_t inode;

    bool operator<(const FolderId& other) const noexcept
    {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

/** Walks one library folder depth first, names in byte order, hidden ones included. Each
    folder on disk is entered once per walk. Real sub-folders come first and links to folders
    after them, so a file is listed under its own path when the library folder holds it, a link
    back to a folder already walked (a cycle, or a second way to the same folder) is passed over,
    and links cannot multiply the work; `kMaxFolderDepth` bounds the depth. Names that are not
    valid UTF-8 are passed over: such paths could not be opened again from the library's
    entries. Only regular files (or links to them) reach `onFile`; FIFOs, devices and sockets
    are never opened. */
class FolderWalk
{
public:
    using FileCallback = std::function<void(const std::string& path, Kind kind)>;

    FolderWalk(const StopRequested& stop, const FileCallback& callback) : stopRequested(stop), onFile(callback) {}

    /** Walks `folder` (an absolute path); false when the scan was asked to stop. A missing
        folder, or a path that is not a folder, has nothing to walk. */
    bool walk(const std::string& folder)
    {
        if (! enter(folder, 0))
            return false;
        // Links found on the way, in the order met; walking their folders may add more.
        for (std::size_t i = 0; i < links.size(); ++i)
        {
            const auto [path, depth] = links[i];
            if (! enter(path, depth))
                return false;
        }
        return true;
    }

private:
    /** Walks a folder unless it was walked before or lies too deep. */
    bool enter(const std::string& folder, int depth)
    {
        struct stat info {};
        if (depth > kMaxFolderDepth || ::stat(folder.c_str(), &info) != 0 || ! S_ISDIR(info.st_mode))
            return true;
        if (! walked.insert({ info.st_dev, info.st_ino }).second)
            return true;
        return walkFolder(folder, depth);
    }

    bool walkFolder(const std::string& folder, int depth)
    {
        for (const auto& name : namesIn(folder))
        {
            if (stopRequested())
                return false;
            if (! isValidUtf8(name))
                continue;
            const auto path = folder.back() == '/' ? folder + name : folder + '/' + name;

            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0)
                continue;
            const bool isLink = S_ISLNK(info.st_mode);
            if (isLink && ::stat(path.c_str(), &info) != 0)
                continue; // a link to nothing

            if (S_ISDIR(info.st_mode))
            {
                if (isLink)
                    links.emplace_back(path, depth + 1);
                else if (! enter(path, depth + 1))
                    return false;
            }
            else if (S_ISREG(info.st_mode))
            {
                if (const auto kind = kindOf(name))
                    onFile(path, *kind);
            }
        }
        return true;
    }

    /** The names in a folder, in byte order; none when it cannot be read. */
    static std::vector<std::string> namesIn(const std::string& folder)
    {
        std::vector<std::string> names;
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
        if (dir == nullptr)
            return names;
        while (const auto* item = ::readdir(dir.get()))
        {
            const std::string name = item->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    const StopRequested& stopRequested;
    const FileCallback& onFile;
    std::set<FolderId> walked;
    std::vector<std::pair<std::string, int>> links;
};

bool differInBytes(const juce::String& a, const juce::String& b)
{
    return std::strcmp(a.toRawUTF8(), b.toRawUTF8()) != 0;
}

/** Natural order of texts ignoring case: "Piano 2" before "Piano 10", "grand" equal to "Grand". */
int naturalCompare(const juce::String& a, const juce::String& b)
{
    return a.compareNatural(b, false);
}

/** Groups in byte order of their UTF-8 text, then labels in natural order. */
bool byGroupThenLabel(const Entry& a, const Entry& b)
{
    if (differInBytes(a.group, b.group))
        return std::strcmp(a.group.toRawUTF8(), b.group.toRawUTF8()) < 0;
    return naturalCompare(a.label(), b.label()) < 0;
}

/** Groups, then names, both in natural order. */
bool byNaturalGroupThenName(const Entry& a, const Entry& b)
{
    if (const int groups = naturalCompare(a.group, b.group); groups != 0)
        return groups < 0;
    return naturalCompare(a.name, b.name) < 0;
}

/** A merge sort: it stays within the list even if the natural order of some odd pair of texts
    were not transitive, where a quicksort could run past the end. */
template <typename Less>
void sortEntries(std::vector<Entry>& entries, Less less)
{
    std::stable_sort(entries.begin(), entries.end(), less);
}
} // namespace

std::optional<PianoLibrary::Entry> PianoLibrary::examineFile(const juce::String& path)
{
    const std::string utf8 = path.toStdString();
    const auto slash = utf8.rfind('/');
    const auto kind = kindOf(slash == std::string::npos ? utf8 : utf8.substr(slash + 1));
    if (! kind)
        return std::nullopt;
    const StopRequested never = [] { return false; };
    try
    {
        return examine(utf8, *kind, never);
    }
    catch (const std::exception&)
    {
        return std::nullopt; // as during a scan: the file is left out
    }
}

bool PianoLibrary::scanFolders(const juce::StringArray& folderList, EntryLists& found)
{
    const StopRequested stopRequested = [this] { return threadShouldExit() || rescanWanted.load(); };
    const FolderWalk::FileCallback onFile = [&](const std::string& path, Kind kind) {
        try
        {
            auto entry = examine(path, kind, stopRequested);
            if (! entry)
                return;
            auto& list = entry->isOrgan         ? found.organs
                       : entry->isPianoPreset   ? found.pianoPresets
                       : entry->isSample        ? found.samples
                       : entry->isSynth         ? found.synths
                       : entry->isFm            ? found.fms
                                                : found.pianos;
            list.push_back(std::move(*entry));
        }
        catch (const std::exception&)
        {
            // A reader may run out of memory on a huge but valid size: the file is left out.
        }
    };

    for (const auto& line : folderList)
    {
        if (stopRequested())
            return false;
        if (line.isEmpty() || ! juce::File::isAbsolutePath(line))
            continue;
        FolderWalk walk(stopRequested, onFile);
        if (! walk.walk(juce::File(line).getFullPathName().toStdString()))
            return false;
    }

    sortEntries(found.pianos, byGroupThenLabel);
    sortEntries(found.organs, byGroupThenLabel);
    sortEntries(found.pianoPresets, byGroupThenLabel);
    sortEntries(found.samples, byGroupThenLabel);
    sortEntries(found.synths, byNaturalGroupThenName);
    // Yamaha libraries keep the order in which the walk met them.
    return ! stopRequested();
}
