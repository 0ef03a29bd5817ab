#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <vector>

/** The list of MIDI messages sent to the sound module before a voice is recorded, and the
    templates that fill it in. */
namespace sv::autosampler
{
/** The most messages one list may hold, and the most bytes of one system-exclusive message
    (F0 and F7 included): room for a module's whole voice-bank dump, a bound for hostile text. */
inline constexpr int kMaxListMessages = 1024;
inline constexpr int kMaxSysExBytes = 64 * 1024;

/** Why a pre-record text was refused. */
enum class MidiListFault
{
    notUnderstood,   ///< an entry follows none of the rules
    tooManyMessages, ///< the entry would be message number kMaxListMessages + 1
    messageTooLong   ///< a system-exclusive entry holds more than kMaxSysExBytes bytes
};

/** Parses a pre-record text: entries split at ',', ';' and line breaks, each one of
    "CC<n>=<v>" (or "CC<n> <v>"), "PC <p>" (1..128) or "F0 … F7" in hexadecimal with data bytes
    00..7F. Control and program changes go to `channel` (1..16; lower gives 1, higher 16).
    `messages` is cleared first and holds, in text order, what was parsed. On failure returns
    false with the offending entry (trimmed, upper-cased) in `error` and, when `fault` is given,
    why it was refused there. Pure; any thread. */
bool parseMidiList(const juce::String& text, int channel, std::vector<juce::MidiMessage>& messages,
                   juce::String& error, MidiListFault* fault = nullptr);

/** An entry as a status line shows it: whole when short, else at most its first 40
    characters (cut at a blank when one is near) and "…". */
juce::String shortEntry(const juce::String& entry);

/** The Spanish clause naming a limit the list passed, for the status line ("la lista pasa de
    1024 mensajes", "un mensaje de sistema exclusivo pasa de 65536 bytes (empieza por «…»)");
    empty for `notUnderstood`. */
juce::String midiListLimitText(MidiListFault fault, const juce::String& error);

/** One pre-record template: its menu name and the text it puts into the field. */
struct Template
{
    juce::String name;
    juce::String messages;
};

/** The three templates every user has, in menu order. */
std::vector<Template> builtInTemplates();

/** The user templates held in a settings entry: every child element of the root is one
    template (attributes "name" and "messages", missing ones empty); no XML, or XML nested far
    deeper than a list or larger than a settings file holds, gives none. */
std::vector<Template> templatesFromText(const juce::String& text);

/** The settings entry for a list of user templates: one line of XML, no declaration. */
juce::String templatesToText(const std::vector<Template>& templates);
} // namespace sv::autosampler
