// The saved state: what the host keeps in its project and hands back when the project opens.
//
// The block is JUCE's binary frame around one XML document: "VC2!", the little-endian length L
// of the text, the UTF-8 text on one line, one 0 byte. The root is the parameter tree
// (`SonvarexOrvel`, one PARAM element per parameter) carrying ten attributes that say which
// files and choices were in use.
//
// A project file can come from anyone, so the restore reads nothing it has not checked: the
// text must be small, valid UTF-8 and plain XML of the shape the writer makes (elements and
// quoted attributes only, nested no deeper than a few levels) before JUCE's recursive parser
// sees it; parameter values that are not finite numbers are dropped; a path is used only when
// it is absolute, has its kind's extension and names a regular file.

#include "formats/io/FileUtils.h"
#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"
#include "plugin/TextFromBytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace
{
/** The frame's magic, the bytes "VC2!" read as a little-endian 32-bit number. */
constexpr juce::uint32 kStateMagic = 0x21324356;

/** Largest XML text accepted. A real state is a few kilobytes: 93 parameters and ten
    attributes, paths included, even long ones full of characters that need escaping. */
constexpr int kMaxStateText = 1 << 20;
/** Most elements accepted: the real state has the root and one PARAM per parameter. */
constexpr int kMaxStateElements = 4096;
/** Deepest element nesting accepted. The real state has two levels (root, PARAM); the rest is
    room, while JUCE's parser and the tree conversion recurse once per level. */
constexpr int kMaxStateDepth = 4;

const juce::Identifier kPiano { "piano" };
const juce::Identifier kOrganPreset { "organPreset" };
const juce::Identifier kPianoPreset { "pianoPreset" };
const juce::Identifier kSample { "sample" };
const juce::Identifier kSynthPreset { "synthPreset" };
const juce::Identifier kSynthSample { "synthSample" };
const juce::Identifier kSynthLayer { "synthLayer" };
const juce::Identifier kSynthLayersOn { "synthLayersOn" };
const juce::Identifier kFmFile { "fmFile" };
const juce::Identifier kFmIndex { "fmIndex" };
const juce::Identifier kParam { "PARAM" };
const juce::Identifier kParamId { "id" };
const juce::Identifier kParamValue { "value" };

// Extensions of each kind of file the state names (compared ignoring case).
constexpr const char* kPianoExtensions = "npno";
constexpr const char* kSampleExtensions = "nsmp3;nsmp4;svm";
constexpr const char* kYamahaExtensions = "x7l;x7u;x8l;x8u";
constexpr const char* kPianoPresetExtensions = "ns4n";
constexpr const char* kOrganPresetExtensions = "ns4o";
constexpr const char* kSynthPresetExtensions = "ns4y";

using sv::text::isValidUtf8;

/** Walks XML text the way the state writer makes it and answers whether JUCE's parser may see
    it: an optional "<?xml …?>" declaration, then one root element; elements hold only quoted
    attributes (no '<' inside a value), other elements and white space between them. Comments,
    document types, CDATA, processing instructions and character data are refused, and so are
    more than `kMaxStateElements` elements or nesting deeper than `kMaxStateDepth`. On text it
    accepts, its element structure is the one JUCE's parser builds, so the parser's recursion
    stays within the depth checked here. */
class StateTextCheck
{
public:
    StateTextCheck(const char* xmlText, size_t xmlSize) : text(xmlText), size(xmlSize) {}

    bool accepts()
    {
        skipSpace();
        if (startsWith("<?xml"))
        {
            const auto* end = findText(pos, "?>");
            if (end == nullptr)
                return false;
            pos = static_cast<size_t>(end - text) + 2;
        }

        int depth = 0;
        int elements = 0;
        bool rootSeen = false;
        for (;;)
        {
            skipSpace();
            if (pos == size)
                return rootSeen && depth == 0;
            if (text[pos] != '<')
                return false; // character data
            ++pos;

            if (pos < size && text[pos] == '/')
            {
                ++pos;
                if (depth == 0 || !skipName())
                    return false;
                skipSpace();
                if (!take('>'))
                    return false;
                --depth;
                continue;
            }

            if (depth == 0 && rootSeen)
                return false; // a second root
            rootSeen = true;
            if (++elements > kMaxStateElements || !skipName())
                return false;

            for (;;)
            {
                skipSpace();
                if (take('>'))
                {
                    if (++depth >= kMaxStateDepth)
                        return false; // its children would be one level deeper still
                    break;
                }
                if (startsWith("/>"))
                {
                    pos += 2;
                    break;
                }
                if (!skipAttribute())
                    return false;
            }
        }
    }

private:
    static bool isNameChar(char c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
            || c == ':' || c == '.';
    }

    void skipSpace() noexcept
    {
        while (pos < size && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
            ++pos;
    }

    bool skipName() noexcept
    {
        const size_t start = pos;
        while (pos < size && isNameChar(text[pos]))
            ++pos;
        return pos > start;
    }

    bool take(char c) noexcept
    {
        if (pos < size && text[pos] == c)
        {
            ++pos;
            return true;
        }
        return false;
    }

    bool startsWith(const char* prefix) const noexcept
    {
        const size_t length = std::strlen(prefix);
        return size - pos >= length && std::memcmp(text + pos, prefix, length) == 0;
    }

    const char* findText(size_t from, const char* wanted) const noexcept
    {
        const size_t length = std::strlen(wanted);
        for (size_t i = from; i + length <= size; ++i)
            if (std::memcmp(text + i, wanted, length) == 0)
                return text + i;
        return nullptr;
    }

    /** name = "value" or name = 'value'; the value holds no '<'. */
    bool skipAttribute() noexcept
    {
        if (!skipName())
            return false;
        skipSpace();
        if (!take('='))
            return false;
        skipSpace();
        if (pos == size || (text[pos] != '"' && text[pos] != '\''))
            return false;
        const char quote = text[pos++];
        while (pos < size && text[pos] != quote)
        {
            if (text[pos] == '<')
                return false;
            ++pos;
        }
        return take(quote);
    }

    const char* text;
    size_t size;
    size_t pos = 0;
};

/** The XML element inside a saved block, or null when the frame, the text or the XML is not
    usable. Reads the frame as JUCE's `getXmlFromBinary` does; the text ends at its first 0
    byte. */
std::unique_ptr<juce::XmlElement> stateXml(const void* data, int size)
{
    if (data == nullptr || size <= 8)
        return nullptr;
    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != kStateMagic)
        return nullptr;
    const auto length = static_cast<int32_t>(juce::ByteOrder::littleEndianInt(bytes + 4));
    if (length <= 0)
        return nullptr;

    const char* text = bytes + 8;
    const auto available = static_cast<size_t>(std::min(length, size - 8));
    const auto* end = static_cast<const char*>(std::memchr(text, 0, available));
    const size_t textSize = end != nullptr ? static_cast<size_t>(end - text) : available;
    if (textSize == 0 || textSize > static_cast<size_t>(kMaxStateText))
        return nullptr;
    if (!isValidUtf8(reinterpret_cast<const unsigned char*>(text), textSize))
        return nullptr;
    if (!StateTextCheck(text, textSize).accepts())
        return nullptr;
    return juce::parseXML(juce::String::fromUTF8(text, static_cast<int>(textSize)));
}

/** The text of an attribute; empty when it is missing or not text. */
juce::String attributeText(const juce::var& value)
{
    return value.isString() ? value.toString() : juce::String();
}

/** An attribute read as a decimal integer the way JUCE reads one (leading white space, an
    optional minus, digits up to the first other character), limited to the int range;
    `fallback` when the attribute is missing. */
int integerOf(const juce::var& value, int fallback)
{
    if (value.isVoid())
        return fallback;
    if (value.isInt() || value.isBool())
        return static_cast<int>(value);
    if (value.isInt64() || value.isDouble())
    {
        const double number = value;
        return std::isfinite(number) ? static_cast<int>(juce::jlimit(-2147483648.0, 2147483647.0, number)) : 0;
    }
    const auto text = value.toString().trimStart();
    auto p = text.getCharPointer();
    const bool negative = *p == '-';
    if (negative)
        ++p;
    int64_t magnitude = 0;
    for (auto c = *p; c >= '0' && c <= '9'; c = *++p)
        magnitude = std::min<int64_t>(magnitude * 10 + (c - '0'), int64_t { 1 } << 32);
    const int64_t number = negative ? -magnitude : magnitude;
    return static_cast<int>(std::clamp<int64_t>(number, INT32_MIN, INT32_MAX));
}

/** The attribute's text as a full path when it is absolute and has one of `extensions`
    (ignoring case); empty otherwise, so nothing is ever looked for relative to the host's
    working folder or opened by the wrong reader. */
juce::String soundPath(const juce::var& value, const char* extensions)
{
    const auto text = attributeText(value);
    if (text.isEmpty() || !juce::File::isAbsolutePath(text) || text.startsWithChar('~'))
        return {};
    const juce::File file(text);
    return file.hasFileExtension(extensions) ? file.getFullPathName() : juce::String();
}

/** True when `path` names a regular file (after links): never a folder, a device or a pipe,
    which a reader would block on. */
bool isRegularFile(const juce::String& path)
{
    if (path.isEmpty())
        return false;
    std::error_code error;
    return std::filesystem::is_regular_file(sv::io::pathFromUtf8(path.toStdString()), error);
}

/** Takes the attribute `name` off the tree (every copy of it) and returns its first value. */
juce::var takeProperty(juce::ValueTree& tree, const juce::Identifier& name)
{
    auto value = tree.getProperty(name);
    while (tree.hasProperty(name))
        tree.removeProperty(name, nullptr);
    return value;
}

/** Makes every saved parameter value one the parameter can take: a value that is not a finite
    number is dropped (the parameter keeps the value it has), the others are held to their
    parameter's range. */
void keepUsableParameterValues(juce::ValueTree& tree, juce::AudioProcessorValueTreeState& parameters)
{
    for (int i = tree.getNumChildren(); --i >= 0;)
    {
        auto child = tree.getChild(i);
        if (!child.hasType(kParam) || !child.hasProperty(kParamValue))
            continue;
        const auto& saved = child.getProperty(kParamValue);
        const bool isNumber = saved.isString() || saved.isInt() || saved.isInt64() || saved.isDouble();
        const double value = saved.isString() ? saved.toString().getDoubleValue() : static_cast<double>(saved);
        const auto parameterId = attributeText(child.getProperty(kParamId));
        auto* parameter = parameters.getParameter(parameterId);
        if (parameter == nullptr)
        {
            if (!isNumber || !std::isfinite(value))
                tree.removeChild(i, nullptr);
            continue;
        }
        const auto& range = parameter->getNormalisableRange();
        const double kept = isNumber && std::isfinite(value)
                                ? juce::jlimit(double(range.start), double(range.end), value)
                                : double(parameters.getRawParameterValue(parameterId)->load());
        child.setProperty(kParamValue, kept, nullptr);
    }
}
} // namespace

//==============================================================================
void OrvelProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    auto state = apvts.copyState();
    if (!state.isValid())
        return;

    const auto now = snapshot();
    Restore choices { now.pianoPath, now.pianoPresetPath, now.organPresetPath, now.samplePath, now.synthSamplePath,
                      now.synthPresetFile.getFullPathName(), now.synthLayer, now.synthLayersOn };
    {
        const juce::ScopedLock lock(statusLock);
        if (pendingRestore.has_value())
            choices = *pendingRestore;
    }
    const auto fm = fmChoice();

    state.setProperty(kPiano, choices.piano, nullptr);
    state.setProperty(kOrganPreset, choices.organPreset, nullptr);
    state.setProperty(kPianoPreset, choices.pianoPreset, nullptr);
    state.setProperty(kSample, choices.sample, nullptr);
    state.setProperty(kSynthPreset, choices.synthPreset, nullptr);
    state.setProperty(kSynthSample, choices.synthSample, nullptr);
    state.setProperty(kSynthLayer, choices.synthLayer, nullptr);
    state.setProperty(kSynthLayersOn, choices.synthLayersOn, nullptr);
    state.setProperty(kFmFile, fm.file, nullptr);
    state.setProperty(kFmIndex, fm.index, nullptr);

    if (const auto xml = state.createXml())
        copyXmlToBinary(*xml, destData);
}

void OrvelProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    lastStateRefused = true;
    const auto xml = stateXml(data, sizeInBytes);
    if (xml == nullptr)
        return;
    auto tree = juce::ValueTree::fromXml(*xml);
    if (!tree.isValid() || tree.getType() != apvts.state.getType())
        return;
    lastStateRefused = false;

    // The ten attributes come off the tree, so that only parameters remain.
    auto restore = takeRestore(tree);
    const auto fmPath = soundPath(takeProperty(tree, kFmFile), kYamahaExtensions);
    const int savedFmIndex = integerOf(takeProperty(tree, kFmIndex), -1);
    keepUsableParameterValues(tree, apvts);

    // The Yamaha opening is safe on any thread and reads its file here, off the message thread
    // when the host restores elsewhere.
    if (isRegularFile(fmPath))
    {
        const auto fm = fmChoice();
        if (!fmPath.equalsIgnoreCase(fm.file) || savedFmIndex != fm.index)
            openFm(juce::File(fmPath), savedFmIndex);
    }

    // Every parameter takes its saved value; the piano loader, started after this, reads the
    // restored `stringRes`.
    apvts.replaceState(tree);
    announceParameterValues();
    handOverRestore(std::move(restore));
}

OrvelProcessor::Restore OrvelProcessor::takeRestore(juce::ValueTree& tree)
{
    Restore restore;
    restore.piano = soundPath(takeProperty(tree, kPiano), kPianoExtensions);
    restore.organPreset = soundPath(takeProperty(tree, kOrganPreset), kOrganPresetExtensions);
    restore.pianoPreset = soundPath(takeProperty(tree, kPianoPreset), kPianoPresetExtensions);
    restore.sample = soundPath(takeProperty(tree, kSample), kSampleExtensions);
    restore.synthPreset = soundPath(takeProperty(tree, kSynthPreset), kSynthPresetExtensions);
    restore.synthSample = soundPath(takeProperty(tree, kSynthSample), kSampleExtensions);
    // A synth preset has three layers, A to C.
    restore.synthLayer = juce::jlimit(0, 2, integerOf(takeProperty(tree, kSynthLayer), 0));
    restore.synthLayersOn = integerOf(takeProperty(tree, kSynthLayersOn), 0) & 7;
    return restore;
}

void OrvelProcessor::handOverRestore(Restore restore)
{
    // The loaders' threads, the paths and the preset texts belong to the message thread: a
    // restore made elsewhere leaves its part for the next tick (a newer one replaces it).
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager != nullptr && !messageManager->isThisTheMessageThread())
    {
        const juce::ScopedLock lock(statusLock);
        pendingRestore = std::move(restore);
        return;
    }
    {
        const juce::ScopedLock lock(statusLock);
        pendingRestore.reset();
    }
    applyRestore(restore);
}

void OrvelProcessor::applyRestore(const Restore& restore)
{
    {
        const juce::ScopedLock lock(statusLock);
        synthLayer = restore.synthLayer;
        synthLayersOn = restore.synthLayersOn;
        synthPresetFile = restore.synthPreset.isEmpty() ? juce::File() : juce::File(restore.synthPreset);
        // The organ preset is not read again: its settings came back with the parameters.
        organPresetPath = restore.organPreset;
        organPresetName = isRegularFile(restore.organPreset)
                              ? juce::File(restore.organPreset).getFileNameWithoutExtension()
                              : juce::String();
    }

    // A restore naming the sound that plays keeps it, also against a load an earlier restore
    // started and that would otherwise replace it when it ends.
    if (isRegularFile(restore.synthSample))
    {
        if (restore.synthSample.equalsIgnoreCase(synthSamplePath))
            dropSynthSampleLoad();
        else
            loadSynthSample(juce::File(restore.synthSample));
    }
    if (isRegularFile(restore.sample))
    {
        // The layer switch keeps its restored value, and the host hears of no change: it may be
        // restoring again on its own thread right now, and the VST3 wrapper's edit controller
        // is not safe against a parameter notification from this thread meanwhile.
        if (restore.sample.equalsIgnoreCase(samplePath))
            dropSampleLoad();
        else
            loadSample(juce::File(restore.sample), false);
    }

    juce::String installedPiano;
    {
        const juce::ScopedLock lock(statusLock);
        installedPiano = pianoPath;
        libraryWait.restoredPiano.clear(); // this restore decides about the piano
        libraryWait.pianoPathAtRestore.clear();
    }
    // The piano that plays already (its path in any letter case) is neither read again nor
    // looked for, also where the file system tells letter cases apart.
    const auto& piano = restore.piano;
    const bool pianoInstalled = piano.isNotEmpty() && piano.equalsIgnoreCase(installedPiano);
    if (isRegularFile(piano))
    {
        if (!pianoInstalled)
            loadPiano(juce::File(piano));
        else
            dropPianoLoad();
        if (isRegularFile(restore.pianoPreset))
            describePianoPreset(juce::File(restore.pianoPreset));
        return;
    }
    if (piano.isNotEmpty() && !pianoInstalled)
        findMovedPiano(juce::File(piano).getFileName());
}

//==============================================================================
void OrvelProcessor::findMovedPiano(const juce::String& fileName)
{
    // Read before the lists: lists copied after a completed scan are that scan's or newer.
    const bool scanned = library.completedScans() > 0;
    for (const auto& entry : library.entries())
    {
        if (!juce::File::isAbsolutePath(entry.path) || !juce::File(entry.path).getFileName().equalsIgnoreCase(fileName))
            continue;
        if (isRegularFile(entry.path))
        {
            loadPiano(juce::File(entry.path));
            return;
        }
        break;
    }

    const juce::ScopedLock lock(statusLock);
    if (!scanned)
    {
        // The library has not listed its folders yet; its first completed scan answers.
        libraryWait.restoredPiano = fileName;
        libraryWait.pianoPathAtRestore = pianoPath;
        return;
    }
    statusText = "No se encuentra " + fileName + juce::String::fromUTF8(". Añade su carpeta en Biblioteca.");
}
