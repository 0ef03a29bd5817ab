#include "plugin/SafeSave.h"

#include "plugin/SettingsFileCheck.h"

#include <atomic>
#include <cstring>

namespace sv::safesave
{
namespace
{
bool writeAll(juce::OutputStream& out, const void* data, std::size_t size)
{
    return out.write(data, size);
}

std::atomic<WriteFunction> writeFunction { &writeAll };

/** True when `file` holds exactly the `size` bytes at `data`. */
bool holdsExactly(const juce::File& file, const void* data, std::size_t size)
{
    if (file.getSize() != static_cast<juce::int64>(size))
        return false;
    juce::MemoryBlock written;
    return file.loadFileAsData(written) && written.getSize() == size
        && (size == 0 || std::memcmp(written.getData(), data, size) == 0);
}
} // namespace

bool replaceFile(const juce::File& target, const void* data, std::size_t size)
{
    // The temporary file lies beside the target, so the final rename stays on one file system;
    // it is deleted when this returns, whatever happened.
    const juce::TemporaryFile temporary(target);
    {
        juce::FileOutputStream out(temporary.getFile());
        if (! out.openedOk())
            return false;
        const bool written = writeFunction.load()(out, data, size);
        out.flush(); // also asks the system to put the bytes on the disk
        if (! written || out.getStatus().failed())
            return false;
    }
    return holdsExactly(temporary.getFile(), data, size) && temporary.overwriteTargetFileWithTemporary();
}

bool saveProperties(juce::PropertiesFile& properties)
{
    const juce::ScopedLock lock(properties.getLock());
    const auto& file = properties.getFile();
    properties.setNeedsToBeSaved(false);
    if (file == juce::File() || file.isDirectory() || ! file.getParentDirectory().createDirectory())
        return false;

    // The document JUCE's own XML save writes: one VALUE per key, a value that reads as XML kept
    // as a child element. A value too deep to parse safely stays text, as any other.
    juce::XmlElement document("PROPERTIES");
    const auto& values = properties.getAllProperties();
    for (int i = 0; i < values.size(); ++i)
    {
        auto* element = document.createNewChildElement("VALUE");
        element->setAttribute("name", values.getAllKeys()[i]);
        if (auto child = sv::settings::parseShallowXml(values.getAllValues()[i]))
            element->addChildElement(child.release());
        else
            element->setAttribute("val", values.getAllValues()[i]);
    }
    juce::MemoryOutputStream text;
    document.writeTo(text, {});
    // A file the readers would set aside (too large, too many keys) is never written: the old
    // one stays, and the caller hears of the failure.
    if (! sv::settings::isSettingsText(static_cast<const char*>(text.getData()), text.getDataSize()))
        return false;
    return replaceFile(file, text.getData(), text.getDataSize());
}

bool saveIfNeeded(juce::PropertiesFile& properties)
{
    return ! properties.needsToBeSaved() || saveProperties(properties);
}

ScopedWriteForTests::ScopedWriteForTests(WriteFunction write) : previous(writeFunction.exchange(write)) {}

ScopedWriteForTests::~ScopedWriteForTests()
{
    writeFunction.store(previous);
}
} // namespace sv::safesave
