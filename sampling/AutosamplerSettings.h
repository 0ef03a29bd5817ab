#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <memory>
#include <vector>

/** The autosampler's choices, the file that keeps them between openings of its window, and the
    small texts and number lists built from them. Pure functions unless said otherwise; the
    settings file is used on the message thread. */
namespace sv::autosampler
{
/** The lowest and highest notes the note lists offer. */
inline constexpr int kLowestNote = 12;
inline constexpr int kHighestNote = 108;
/** The steps the step list offers, in semitones. */
inline constexpr int kSteps[] = {1, 2, 3, 4, 6, 12};
/** Ranges of the hold and tail sliders, in seconds (both in steps of 0.5). */
inline constexpr double kHoldMinSeconds = 0.5;
inline constexpr double kHoldMaxSeconds = 12.0;
inline constexpr double kTailMinSeconds = 0.5;
inline constexpr double kTailMaxSeconds = 10.0;
/** The most device inputs a choice can name: the stereo pair starting at input k has the item
    id k + 1 and single input k the id 1001 + k, so the pairs' ids stay below the single ones'
    only up to 1000 inputs. Every input up to there is listed. */
inline constexpr int kMaxInputs = 1000;
/** The longest audio system name kept from the settings file. */
inline constexpr int kMaxSystemNameLength = 64;

/** The folder the libraries go to unless the user chose another: "Muestras" in the program's
    Music folder. */
juce::File defaultFolder();

/** Everything the window lets the user choose; the job gets a copy. */
struct Settings
{
    juce::String midiOut;                         ///< name of the MIDI output, as listed
    juce::String audioSystem;                     ///< audio system (device type), e.g. "ALSA" or "JACK"
    juce::String audioDevice;                     ///< name of the audio input device
    juce::String name = "Mi instrumento";         ///< library name
    juce::String programs = "1";                  ///< program list text, e.g. "1-8, 12"
    int channel = 1;                              ///< MIDI channel 1..16
    int inputPair = 0;                            ///< first device input of the chosen input (from 0)
    int lowNote = 36;                             ///< lowest sampled note
    int highNote = 96;                            ///< highest sampled note
    int step = 3;                                 ///< semitones between sampled notes
    int layers = 3;                               ///< velocity layers 1..8
    int msb = 63;                                 ///< bank select MSB 0..127
    int lsb = 0;                                  ///< bank select LSB 0..127
    bool mono = false;                            ///< one device input instead of a pair
    bool changeProgram = false;                   ///< select bank and program for every voice
    bool loops = false;                           ///< search sustain loops in the takes
    juce::String preMidi = "CC91=0, CC93=0";      ///< messages sent before recording a voice
    double hold = 3.0;                            ///< seconds each note is held
    double tail = 2.0;                            ///< longest tail in seconds
    juce::File folder = defaultFolder();          ///< where the libraries are written
};

/** The sharp name of a note and its octave (60 gives "C4", -1 gives "B-2"); any number. */
juce::String noteName(int note);

/** The leading decimal integer of a text as atoi reads it (blanks, a sign, digits; 0 when there
    are no digits), saturating at the limits of int instead of overflowing. */
int leadingInt(const juce::String& text);

/** The program numbers a program text yields, in order and with repeats: pieces split at ',',
    ';' and blanks; "lo-hi" gives lo..hi (lo limited to 1..128, hi to 128); "5-3" gives nothing. */
std::vector<int> parsePrograms(const juce::String& text);

/** The MIDI velocities of `layers` velocity layers, softest first; outside 1..7 the 8-layer row. */
std::vector<int> velocityLayers(int layers);

/** The notes a run samples: lowNote, lowNote + step, ... up to highNote, and highNote itself. */
std::vector<int> sampledNotes(int lowNote, int highNote, int step);

/** The estimate line of the window for these settings ("21 notas × 3 capas = 63 tomas · unos
    5 min · unos 8 MB por voz"), with a warning added when one voice's takes would hold more
    than 2 GB of memory while it is recorded at `sampleRate`. */
juce::String estimateText(const Settings& settings, double sampleRate);

/** How many bytes of float audio one voice's kept takes may hold at most at `sampleRate`. */
double takeMemoryBytes(const Settings& settings, double sampleRate);

/** The settings file, "Sonvarex Orvel.muestreador" beside the library's "Library.settings". */
juce::File settingsFile();

/** Opens a settings file (the user's when `file` is empty). A file that exists but does not
    read as settings, is implausibly large or is nested too deeply to parse safely is first
    moved aside to a sibling named "….ilegible" (never parsed), so that the first save does not
    overwrite what may be the user's only copy; `notice` (when given) then receives a Spanish
    sentence saying so. When it cannot be moved, the file returned holds no entries and saves
    nowhere. */
std::unique_ptr<juce::PropertiesFile> openSettingsFile(const juce::File& file = {}, juce::String* notice = nullptr);

/** The settings a file holds, each absent entry at its default, out-of-range values clamped
    to their range or, for the step, defaulted to 3 when not among its list. */
Settings readSettings(const juce::PropertiesFile& file);

/** Reads the file afresh and runs `change` on what it holds now, then saves at once when
    anything changed; all of it in one step locked against every other window, in this process
    and in others, so that entries another window wrote since (its templates) are kept. A save
    that fails keeps the old file as it was. False when the lock could not be had within a few
    seconds or the save failed. Message thread. */
bool updateSettingsFile(juce::PropertiesFile& file, const std::function<void(juce::PropertiesFile&)>& change);

/** The file beside a settings file that its updates lock against other processes
    ("<name>.lock"); it stays there, so nothing is written outside the settings folder. */
juce::File settingsLockFile(const juce::File& settings);

/** Makes `file` hold what is on disk now, read under the same lock. Message thread. */
void reloadSettingsFile(juce::PropertiesFile& file);

/** Writes every entry but "templates" through `updateSettingsFile`. */
void writeSettings(juce::PropertiesFile& file, const Settings& settings);
} // namespace sv::autosampler
