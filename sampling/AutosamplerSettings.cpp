#include "sampling/AutosamplerSettings.h"

#include "plugin/PianoLibrary.h"
#include "plugin/SafeSave.h"
#include "plugin/SettingsFileCheck.h"
#include "plugin/SettingsLock.h"
#include "sampling/MusicFolder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace sv::autosampler
{
namespace
{
/** Where a settings file that cannot be read goes: a sibling named after it with this added. */
const char* const kAsideSuffix = ".ilegible";

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Sonvarex Orvel";
    options.filenameSuffix = "muestreador";
    options.folderName = "Sonvarex Orvel";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

int readInt(const juce::PropertiesFile& file, const char* key, int fallback)
{
    if (!file.containsKey(key))
        return fallback;
    return leadingInt(file.getValue(key));
}

bool readBool(const juce::PropertiesFile& file, const char* key, bool fallback)
{
    if (!file.containsKey(key))
        return fallback;
    return leadingInt(file.getValue(key)) != 0;
}

/** A stored number of seconds, snapped to the sliders' half-second steps and clamped to their
    range; anything that is not a finite number gives the default. */
double readSeconds(const juce::PropertiesFile& file, const char* key, double fallback, double low, double high)
{
    if (!file.containsKey(key))
        return fallback;
    const double value = file.getValue(key).trim().getDoubleValue();
    if (!std::isfinite(value))
        return fallback;
    return std::clamp(std::round(value * 2.0) / 2.0, low, high);
}

/** How long a settings update waits for another process that is updating the same file; the
    other side holds the lock for one read and one small save. */
constexpr int kSettingsLockTimeoutMs = 5000;

/** Held around every read-modify-write of a settings file by any window of this process (file
    record locks belong to the process, so they cannot keep two windows of one host apart). */
juce::CriticalSection& settingsFileLock()
{
    static juce::CriticalSection lock;
    return lock;
}

/** Replaces what `file` holds in memory with what is on disk now. A file that cannot be read
    (damaged on disk since the window opened) goes aside first and reads as no entries. False
    when such a file could not be moved: it must not be saved over then. */
bool reloadFromDisk(juce::PropertiesFile& file)
{
    // A reload only adds what the file holds: start empty so that entries removed on disk go.
    file.getAllProperties().clear();
    bool failed = false;
    sv::settings::moveAsideIfUnreadable(file.getFile(), kAsideSuffix, failed);
    if (! failed)
        file.reload();
    file.setNeedsToBeSaved(false);
    return ! failed;
}

/** Rounds to the nearest integer, halves to the even neighbour. */
long long roundHalfEven(double value)
{
    const double floorValue = std::floor(value);
    const double fraction = value - floorValue;
    auto result = static_cast<long long>(floorValue);
    if (fraction > 0.5 || (fraction == 0.5 && (result % 2) != 0))
        ++result;
    return result;
}
} // namespace

juce::File defaultFolder()
{
    return orvelMusicFolder().getChildFile("Muestras");
}

juce::String noteName(int note)
{
    static const char* const names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    const auto value = static_cast<std::int64_t>(note);
    auto octave = value / 12;
    auto pitch = value % 12;
    if (pitch < 0)
    {
        pitch += 12;
        --octave;
    }
    return juce::String(names[pitch]) + juce::String(static_cast<juce::int64>(octave - 1));
}

int leadingInt(const juce::String& text)
{
    auto p = text.getCharPointer();
    while (!p.isEmpty() && juce::CharacterFunctions::isWhitespace(*p))
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }
    std::int64_t value = 0;
    while (*p >= '0' && *p <= '9')
    {
        value = std::min<std::int64_t>(value * 10 + (*p - '0'), std::int64_t(INT_MAX) + 1);
        ++p;
    }
    if (negative)
        return static_cast<int>(-value); // -(INT_MAX + 1) is INT_MIN
    return static_cast<int>(std::min<std::int64_t>(value, INT_MAX));
}

std::vector<int> parsePrograms(const juce::String& text)
{
    std::vector<int> programs;
    juce::StringArray pieces;
    pieces.addTokens(text, ",; ", "");
    for (auto piece : pieces)
    {
        piece = piece.trim();
        if (piece.isEmpty())
            continue;
        const int dash = piece.indexOfChar('-');
        const int rawLow = leadingInt(dash < 0 ? piece : piece.substring(0, dash));
        int high = dash < 0 ? rawLow : leadingInt(piece.substring(dash + 1));
        const int low = std::clamp(rawLow, 1, 128);
        if (high < 2)
            high = 1;
        if (high >= low)
            for (int p = low; p <= std::min(high, 128); ++p)
                programs.push_back(p);
    }
    return programs;
}

std::vector<int> velocityLayers(int layers)
{
    switch (layers)
    {
        case 1: return {100};
        case 2: return {64, 120};
        case 3: return {45, 85, 120};
        case 4: return {32, 64, 96, 127};
        case 5: return {28, 52, 76, 100, 124};
        case 6: return {24, 44, 64, 84, 104, 124};
        case 7: return {20, 38, 56, 74, 92, 110, 127};
        default: return {16, 32, 48, 64, 80, 96, 112, 127};
    }
}

std::vector<int> sampledNotes(int lowNote, int highNote, int step)
{
    std::vector<int> notes;
    const std::int64_t s = std::max(step, 1);
    for (std::int64_t n = lowNote; n <= highNote; n += s)
        notes.push_back(static_cast<int>(n));
    if (notes.empty() || notes.back() != highNote)
        notes.push_back(highNote);
    return notes;
}

double takeMemoryBytes(const Settings& settings, double sampleRate)
{
    const auto notes = static_cast<double>(sampledNotes(settings.lowNote, std::max(settings.highNote, settings.lowNote),
                                                        settings.step).size());
    const double takes = notes * std::clamp(settings.layers, 1, 8);
    const double channels = settings.mono ? 1.0 : 2.0;
    // A kept take is at most the whole capture of a note: its hold and its tail.
    return takes * (settings.hold + settings.tail) * sampleRate * channels * sizeof(float);
}

juce::String estimateText(const Settings& settings, double sampleRate)
{
    const long long span = static_cast<long long>(settings.highNote) - settings.lowNote;
    const long long step = std::max(settings.step, 1);
    const long long notes = span / step + 1 + (span % step != 0 ? 1 : 0);
    const long long layers = settings.layers;
    const long long takes = notes * layers;
    long long voices = 1;
    if (settings.changeProgram)
        voices = std::max<long long>(1, static_cast<long long>(parsePrograms(settings.programs).size()));

    const double minutesExact = static_cast<double>(voices) * (settings.hold + std::min(settings.tail, 1.5) + 0.35)
                              * static_cast<double>(takes) / 60.0;
    const long long minutes = std::max<long long>(1, roundHalfEven(minutesExact));
    const double secondsPerTake = settings.loops ? std::min(settings.hold, 1.6) : settings.hold + 0.3;
    const double megabytesExact = (settings.loops ? 0.5 : 0.2) * secondsPerTake * static_cast<double>(takes) * 48000.0
                                * 2.0 * 2.0 / 1000000.0;
    const long long megabytes = roundHalfEven(megabytesExact);

    juce::String text;
    text << notes << juce::String::fromUTF8(" notas × ") << layers << (layers == 1 ? " capa" : " capas") << " = "
         << takes << " tomas";
    if (voices >= 2)
        text << juce::String::fromUTF8(" × ") << voices << " voces";
    text << juce::String::fromUTF8(" · unos ") << minutes << juce::String::fromUTF8(" min · unos ") << megabytes
         << " MB por voz";
    if (takeMemoryBytes(settings, sampleRate) > 2.0e9)
        text << juce::String::fromUTF8(" · ¡más de 2 GB de tomas en memoria por voz! Reduce notas, capas o segundos.");
    return text;
}

juce::File settingsFile()
{
    return PianoLibrary::settingsFile().getSiblingFile("Sonvarex Orvel.muestreador");
}

std::unique_ptr<juce::PropertiesFile> openSettingsFile(const juce::File& file, juce::String* notice)
{
    const auto target = file == juce::File() ? settingsFile() : file;
    bool failed = false;
    juce::File aside;
    if (! sv::settings::isReadableSettingsFile(target))
    {
        // Judged again under the locks of an update: another window may be replacing it.
        const juce::ScopedLock inProcess(settingsFileLock());
        const sv::settings::ProcessLock acrossProcesses(settingsLockFile(target), kSettingsLockTimeoutMs);
        aside = sv::settings::moveAsideIfUnreadable(target, kAsideSuffix, failed);
    }
    if (aside != juce::File() && notice != nullptr)
        *notice = juce::String::fromUTF8("No se pudo leer la configuración del muestreador; se ha guardado aparte como ")
                + aside.getFileName() + juce::String::fromUTF8(" y se usan los valores por defecto.");
    auto options = settingsOptions();
    if (failed)
    {
        // Left where it is and never parsed: the window starts from the defaults and, as
        // nothing can be kept aside, never saves over it.
        options.doNotSave = true;
        return std::make_unique<juce::PropertiesFile>(juce::File(), options);
    }
    return std::make_unique<juce::PropertiesFile>(target, options);
}

Settings readSettings(const juce::PropertiesFile& file)
{
    Settings s;
    s.midiOut = file.getValue("midiOut", s.midiOut);
    s.audioSystem = file.getValue("audioSystem", s.audioSystem).substring(0, kMaxSystemNameLength);
    s.audioDevice = file.getValue("audioDevice", s.audioDevice);
    s.channel = std::clamp(readInt(file, "channel", s.channel), 1, 16);
    s.inputPair = std::clamp(readInt(file, "inputPair", s.inputPair), 0, kMaxInputs - 1);
    s.mono = readBool(file, "mono", s.mono);
    s.lowNote = std::clamp(readInt(file, "lowNote", s.lowNote), kLowestNote, kHighestNote);
    s.highNote = std::clamp(readInt(file, "highNote", s.highNote), kLowestNote, kHighestNote);
    const int step = readInt(file, "step", s.step);
    if (std::find(std::begin(kSteps), std::end(kSteps), step) != std::end(kSteps))
        s.step = step;
    s.layers = std::clamp(readInt(file, "layers", s.layers), 1, 8);
    s.hold = readSeconds(file, "hold", s.hold, kHoldMinSeconds, kHoldMaxSeconds);
    s.tail = readSeconds(file, "tail", s.tail, kTailMinSeconds, kTailMaxSeconds);
    s.loops = readBool(file, "loops", s.loops);
    s.preMidi = file.getValue("preMidi", s.preMidi);
    s.changeProgram = readBool(file, "changeProgram", s.changeProgram);
    s.msb = std::clamp(readInt(file, "msb", s.msb), 0, 127);
    s.lsb = std::clamp(readInt(file, "lsb", s.lsb), 0, 127);
    s.programs = file.getValue("programs", s.programs);
    s.name = file.getValue("name", s.name);
    const auto folder = file.getValue("folder");
    if (folder.isNotEmpty() && juce::File::isAbsolutePath(folder))
        s.folder = juce::File(folder);
    return s;
}

namespace
{
void storeSettings(juce::PropertiesFile& file, const Settings& s);
} // namespace

bool updateSettingsFile(juce::PropertiesFile& file, const std::function<void(juce::PropertiesFile&)>& change)
{
    const juce::ScopedLock inProcess(settingsFileLock());
    const sv::settings::ProcessLock acrossProcesses(settingsLockFile(file.getFile()), kSettingsLockTimeoutMs);
    if (acrossProcesses.isOpen() && !acrossProcesses.isLocked())
        return false;
    if (! reloadFromDisk(file))
        return false;
    change(file);
    return sv::safesave::saveIfNeeded(file);
}

juce::File settingsLockFile(const juce::File& settings)
{
    return settings.getSiblingFile(settings.getFileName() + ".lock");
}

void reloadSettingsFile(juce::PropertiesFile& file)
{
    const juce::ScopedLock inProcess(settingsFileLock());
    const sv::settings::ProcessLock acrossProcesses(settingsLockFile(file.getFile()), kSettingsLockTimeoutMs);
    reloadFromDisk(file);
}

void writeSettings(juce::PropertiesFile& file, const Settings& settings)
{
    updateSettingsFile(file, [&settings](juce::PropertiesFile& f) { storeSettings(f, settings); });
}

namespace
{
/** Sets every entry but "templates" from the settings. */
void storeSettings(juce::PropertiesFile& file, const Settings& s)
{
    file.setValue("midiOut", s.midiOut);
    file.setValue("audioDevice", s.audioDevice);
    file.setValue("audioSystem", s.audioSystem);
    file.setValue("channel", s.channel);
    file.setValue("inputPair", s.inputPair);
    file.setValue("mono", s.mono ? 1 : 0);
    file.setValue("lowNote", s.lowNote);
    file.setValue("highNote", s.highNote);
    file.setValue("step", s.step);
    file.setValue("layers", s.layers);
    file.setValue("hold", s.hold);
    file.setValue("tail", s.tail);
    file.setValue("loops", s.loops ? 1 : 0);
    file.setValue("preMidi", s.preMidi);
    file.setValue("changeProgram", s.changeProgram ? 1 : 0);
    file.setValue("msb", s.msb);
    file.setValue("lsb", s.lsb);
    file.setValue("programs", s.programs);
    file.setValue("name", s.name);
    file.setValue("folder", s.folder.getFullPathName());
}
} // namespace
} // namespace sv::autosampler
