#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

/** The check every settings file of the plug-in passes before JUCE's XML parser reads it.

    JUCE's parser and its element tree recurse once per level of nesting, so a file nested a
    few thousand levels deep overflows the stack of whatever thread reads it (for the library's
    settings, the host's thread that creates the plug-in). Its properties file looks each key up
    in a plain list, and its parser adds each new attribute name to a sorted process-wide pool,
    so a file of many keys or many distinct attribute names takes time growing with the square
    of their number (tens of thousands take minutes). Our settings files are small and shallow:
    PROPERTIES, VALUE, and a value's own XML (TEMPLATES, TEMPLATE), four levels, a few dozen
    keys and a dozen attribute names. A file or text that is larger, deeper or wider than that by
    far, holds what our writers never write (a document type, with its entities, or a binary
    properties file), or is no regular file (a FIFO, a device, a folder) is not parsed at all.
    Any thread; no shared state. */
namespace sv::settings
{
/** Largest settings file read: the library's folder list or a long list of templates take a
    few kilobytes. */
inline constexpr juce::int64 kMaxSettingsFileBytes = 4 * 1024 * 1024;

/** Deepest element nesting parsed; the files nest four levels. */
inline constexpr int kMaxXmlDepth = 16;

/** Most distinct attribute names in any text parsed; ours use a dozen. */
inline constexpr int kMaxAttributeNames = 256;

/** Most keys (elements under the root) of a settings file; ours hold a few dozen. */
inline constexpr int kMaxSettingsKeys = 256;

/** Longest key name (the "name" attribute of an element under the root, as written) of a
    settings file; ours are single words. */
inline constexpr int kMaxSettingsKeyBytes = 256;

/** Most nodes (elements, CDATA sections and runs of character data) of a settings file: each
    costs the parser a few allocations. Ours hold a few dozen and one per user template, of which
    the menu lists a hundred. */
inline constexpr int kMaxSettingsNodes = 4096;

/** What a text may hold to reach the parser, beyond the bound on distinct attribute names
    that holds for every text. */
struct XmlBounds
{
    int maxDepth = kMaxXmlDepth;          ///< deepest element nesting
    int maxRootChildren = -1;             ///< most elements directly under the root; -1: any number
    int maxRootChildNameBytes = -1;       ///< longest "name" attribute of those, as written; -1: any
    int maxNodes = -1;                    ///< most elements, CDATA sections and runs of text; -1: any
};

/** The bounds of a whole settings file. */
inline constexpr XmlBounds kSettingsFileBounds { kMaxXmlDepth, kMaxSettingsKeys, kMaxSettingsKeyBytes, kMaxSettingsNodes };

/** Whether JUCE's parser may see `text` (UTF-8): an optional byte-order mark and XML
    declaration, then one root element made of elements with quoted attributes, character data,
    comments, processing instructions and CDATA sections, with character references and named
    entities only of the plain `&name;` form; nested no deeper than `bounds.maxDepth`, with at
    most `kMaxAttributeNames` distinct attribute names and within the other `bounds`. What follows
    the root is not looked at (the parser ignores it). One pass, in time linear in `size`; the
    parser nests no deeper on text this accepts than the depth counted here. */
bool isShallowXml(const char* text, std::size_t size, const XmlBounds& bounds) noexcept;

/** `isShallowXml` with the default bounds and the given depth. */
bool isShallowXml(const char* text, std::size_t size, int maxDepth = kMaxXmlDepth) noexcept;

/** Whether `text` (UTF-8) may be a settings file: at most `kMaxSettingsFileBytes`, accepted by
    `isShallowXml` within `kSettingsFileBounds`, with the root element PROPERTIES. Our own
    writer (`sv::safesave::saveProperties`) never writes a file this refuses. */
bool isSettingsText(const char* text, std::size_t size) noexcept;

/** `juce::parseXML(text)` for text that `isShallowXml` accepts; null for any other. */
std::unique_ptr<juce::XmlElement> parseShallowXml(const juce::String& text);

/** The same within `bounds`. */
std::unique_ptr<juce::XmlElement> parseShallowXml(const juce::String& text, const XmlBounds& bounds);

/** Whether JUCE's parser may see every value of `values` (a properties file's, as loaded) that
    could start an XML element: `juce::PropertySet::getXmlValue` and `juce::PropertiesFile`'s
    save parse a value whole, and one held as escaped text in its attribute was never counted
    by the file's own check. A value whose first character other than ASCII white space is
    printable ASCII other than '<' (a path, a number, Base64) is no element to the parser and
    passes; any other must be accepted by `isShallowXml`. */
bool valuesAreShallowXml(const juce::StringPairArray& values);

/** Whether `file` is missing or reads as a properties file stored as XML: a regular file (the
    open never blocks, so a FIFO or device answers at once), of which at most
    `kMaxSettingsFileBytes` + 1 bytes are read, whose text `isSettingsText` accepts and JUCE's
    parser reads. */
bool isReadableSettingsFile(const juce::File& file);

/** When `file` exists and `isReadableSettingsFile` refuses it, moves it to a fresh sibling
    named after it with `suffix` appended (e.g. "Library.settings.damaged", then
    "Library.settings(2).damaged"), so that nothing of it is lost and the next save starts a
    new one. Returns the file it was moved to; `juce::File()` when there was nothing to move.
    Sets `failed` when the file had to move but could not. The caller keeps other writers of the
    file out meanwhile. */
juce::File moveAsideIfUnreadable(const juce::File& file, const juce::String& suffix, bool& failed);
} // namespace sv::settings
