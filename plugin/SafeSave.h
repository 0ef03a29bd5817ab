#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>

/** Replacing a settings file in one checked step. The new bytes go to a temporary file beside
    the target, are flushed and read back, and only a whole, equal copy is renamed over the
    target; on any failure the target keeps its old bytes and the temporary file is removed.
    The read-back is what catches a disk that fills up during the write: JUCE 7's file stream
    takes a short write for a whole one and still reports success. Any thread; one writer per
    target at a time (the callers hold their own locks). */
namespace sv::safesave
{
/** Writes the `size` bytes at `data` as the new contents of `target`. True when `target` holds
    exactly those bytes afterwards; false, with `target` untouched, otherwise. */
bool replaceFile(const juce::File& target, const void* data, std::size_t size);

/** Saves `properties` to its file with the same bytes JUCE's own XML save writes, through
    `replaceFile`. For a properties file stored as XML, with no process lock and saving
    allowed (as every one in the plug-in is). Afterwards the file never counts as needing a
    save, also when this one failed, so JUCE's unchecked save (on its timer or in its
    destructor) never runs; the values stay in memory for the next save. A document that
    `sv::settings::isSettingsText` refuses (one the readers would set aside) is not written.
    True when saved. */
bool saveProperties(juce::PropertiesFile& properties);

/** `saveProperties` when anything changed since the last save; true when nothing needed
    saving. */
bool saveIfNeeded(juce::PropertiesFile& properties);

/** Writes the bytes of a temporary file; a short write returns true, as JUCE's buffered stream
    does. */
using WriteFunction = bool (*)(juce::OutputStream& out, const void* data, std::size_t size);

/** Tests only: while it lives, every temporary file is written with `write` in place of the
    stream's own write, so a test can cut a save short as a full disk would. */
class ScopedWriteForTests
{
public:
    explicit ScopedWriteForTests(WriteFunction write);
    ~ScopedWriteForTests();
    ScopedWriteForTests(const ScopedWriteForTests&) = delete;
    ScopedWriteForTests& operator=(const ScopedWriteForTests&) = delete;

private:
    WriteFunction previous;
};
} // namespace sv::safesave
