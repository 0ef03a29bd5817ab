#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

/* The model of a Yamaha synthesizer library (.X7L, .X7U, .X8L, .X8U) and its reader.

   Bytes of the file's records become plain ints here; "minus 64" fields are signed values
   centred on 64 in the file. Every record is plain data owned by value: nothing points into
   the file or into other objects, so a library can be copied, moved and destroyed on any
   thread. The FM engine copies FmParts; the AWM engine and the wave loader read AwmParts,
   Waveforms and Keybanks. */
namespace sv::ysfc
{
/** The leading fields of every part, from the part's common block (defaults when that block
    is shorter than 41 bytes). A low bound above its high bound is a wrap-around range: values
    at or above the low bound or at or below the high bound are accepted. */
struct PartInfo
{
    std::string name;      ///< up to 21 bytes, no code-page conversion
    bool on = true;
    bool keyboard = true;  ///< keyboard control: among parts with on and keyboard, all play
    int velLow = 1;
    int velHigh = 127;
    int noteLow = 0;
    int noteHigh = 127;
    int bendUp = 2;        ///< semitones
    int bendDown = -2;     ///< semitones (negative lowers)
    int volume = 100;      ///< 0 = silent
    int pan = 64;          ///< 64 = centre, lower = left
    int noteShift = 0;     ///< semitones

    bool operator==(const PartInfo&) const = default;
};

/** One FM operator (defaults when its block is shorter than 33 bytes). Values are the stored
    bytes; the FM engine limits those it uses as table indices. */
struct FmOperator
{
    bool keyOnReset = true;  ///< phase restarts at note-on
    bool fixed = false;      ///< fixed-frequency mode
    int coarse = 1;          ///< ratio coarse, or fixed-frequency octave
    int fine = 0;            ///< ratio fine in hundredths, or fixed fine in 1/128 octave
    int detune = 15;         ///< 15 = no detune
    int fixedNoteScale = 0;  ///< fixed mode: pitch follows the note by fixedNoteScale/99
    int setting6 = 7;        ///< stored, unused
    int form = 0;            ///< spectral form 0..6, 0 = sine
    int skirt = 0;           ///< spectral width step 0..7
    int resonance = 0;       ///< resonant centre 0..99 (forms 5 and 6)
    int pegInitLevel = 50;   ///< pitch envelope, 50 = no shift
    int pegAttackLevel = 50;
    int pegAttackTime = 0;
    int pegDecayTime = 0;
    int holdTime = 0;        ///< wait before the attack
    int time1 = 0;           ///< attack
    int time2 = 0;           ///< decay 1
    int time3 = 0;           ///< decay 2
    int time4 = 0;           ///< release
    int level1 = 99;
    int level2 = 99;
    int level3 = 99;
    int level4 = 0;
    int timeScaling = 0;     ///< 0..7
    int outputLevel = 0;     ///< 0..99
    int breakPoint = 39;     ///< level-scaling break point (note number)
    int leftDepth = 0;
    int rightDepth = 0;
    int leftCurve = 0;       ///< 0 -linear, 1 -exponential, 2 +exponential, 3 +linear
    int rightCurve = 0;
    int velocitySens = 7;    ///< 0..14, 7 = none
    int pitchModSens = 0;    ///< 0..7
    int ampModSens = 0;      ///< 0..7

    bool operator==(const FmOperator&) const = default;
};

/** An FM part. The FM fields come from the part's FM common block when it is at least 67
    bytes long; operators the part does not provide keep the defaults. */
struct FmPart : PartInfo
{
    int algorithm = 0;       ///< row of sv::fmx::kAlgorithms, 0..87
    int feedback = 0;        ///< 0..7
    int lfoWave = 4;         ///< 0 triangle, 1 saw down, 2 saw up, 3 square, 5 sample and hold, else sine
    int lfoSpeed = 35;       ///< 0..99
    int lfoDelay = 0;        ///< 0..99
    int lfoNoteSync = 0;     ///< non-zero: the LFO restarts at each note
    int lfoPitchDepth = 0;   ///< 0..99
    int lfoAmpDepth = 0;     ///< 0..99
    std::array<FmOperator, 8> ops {};

    bool operator==(const FmPart&) const = default;
};

/** One element of a sample part (defaults when its block is shorter than 146 bytes, which
    leaves it off). "amp" fields form the amplitude envelope, "feg" fields the filter one. */
struct AwmElement
{
    bool on = false;
    int waveBank = 0;        ///< 1 = a waveform of this library; else the instrument's own memory
    int wave = 0;            ///< 1-based index into Library::waveforms
    int pan = 64;
    int noteLow = 0;
    int noteHigh = 127;
    int velLow = 1;
    int velHigh = 127;
    int level = 127;
    int levelVelSens = 64;
    int setting42 = 0;       ///< stored, unused
    int ampAttackTime = 0;
    int ampDecay1Time = 0;
    int ampDecay2Time = 0;
    int ampReleaseTime = 0;
    int ampInitLevel = 0;
    int ampAttackLevel = 127;
    int ampDecay1Level = 127;
    int ampDecay2Level = 127;
    int ampTimeNoteScale = 64;
    int ampTimeNoteCentre = 60;
    int coarse = 64;
    int fine = 64;
    int pitchKeyFollow = 96;
    int pitchKeyCentre = 60;
    int filterType = 17;
    int cutoff = 255;
    int cutoffVelSens = 64;
    int resonance = 0;
    int hpfCutoff = 0;
    int distance = 128;
    int fegHoldTime = 0;
    int fegAttackTime = 0;
    int fegDecay1Time = 0;
    int fegDecay2Time = 0;
    int fegReleaseTime = 0;
    int fegInitLevel = 128;
    int fegAttackLevel = 128;
    int fegDecay1Level = 128;
    int fegDecay2Level = 128;
    int fegReleaseLevel = 128;
    int fegDepth = 64;
    int fegDepthVelSens = 64;
    int cutoffKeyFollow = 64;
    int lfoWave = 1;
    int lfoNoteSync = 1;
    int lfoDelay = 0;
    int lfoSpeed = 38;
    int lfoAmpDepth = 0;
    int lfoPitchDepth = 0;
    int lfoFilterDepth = 0;
    int lfoFade = 0;

    bool operator==(const AwmElement&) const = default;
};

/** A sample part: the elements that are switched on, in file order (an element that is off
    never sounds and is not kept). */
struct AwmPart : PartInfo
{
    std::vector<AwmElement> elements;

    bool operator==(const AwmPart&) const = default;
};

/** One key and velocity zone of a waveform with the place of its 16-bit samples in the file.
    After reading, sampleCount is at most half the length of the keybank's own sample block;
    in a cut file that block may run past the end (the wave loader then leaves it silent).
    Loop points are as stored and may lie outside the samples. */
struct Keybank
{
    int keyLow = 0;
    int keyHigh = 127;
    int velLow = 1;
    int velHigh = 127;
    int level = 0;           ///< 0 = silent, else gain 10^(((level - 1) * 0.375 - 95.25) / 20)
    int pan = 64;            ///< 64 = centre
    int rootKey = 60;        ///< note at which the recording sounds at its own pitch
    int coarse = 64;         ///< semitones, 64 = 0
    int fine = 64;           ///< 1.5625 cents per step, 64 = 0
    int format = 0;          ///< 0 and 5: 16-bit linear (playable); others compressed
    int loopMode = 0;        ///< 1 = play once without loop
    int sampleRate = 0;      ///< Hz; 0 means 44100
    int word40 = 0;          ///< stored, unused
    int loopStart = 0;       ///< samples
    int loopEnd = 0;         ///< samples
    int sampleCount = 0;     ///< 16-bit samples at dataOffset (record value, at most its block's length / 2)
    uint64_t dataOffset = 0; ///< absolute file offset of the samples; 0 = not found

    bool operator==(const Keybank&) const = default;
};

/** A waveform of the library. */
struct Waveform
{
    std::string name;
    std::vector<Keybank> keybanks; ///< empty when its sample data could not be placed

    bool operator==(const Waveform&) const = default;
};

/** A performance: its FM parts (all of them, whatever their switches), its switched-on sample
    parts and the two counts that decide whether it plays whole. */
struct Performance
{
    std::string name;
    std::vector<FmPart> fmParts;   ///< file order; the FM engine plays the first 8
    std::vector<AwmPart> awmParts; ///< sample parts with on set and volume above 0
    int drumParts = 0;       ///< switched-on drum parts with volume above 0; never played
    int missingElements = 0; ///< switched-on elements of awmParts the library cannot play

    bool operator==(const Performance&) const = default;
};

/** A whole library. */
struct Library
{
    std::string version;     ///< header version text, e.g. "5.0.1"
    std::string path;        ///< the caller's UTF-8 path
    std::vector<Performance> performances; ///< file order
    std::vector<Waveform> waveforms;       ///< file order; element wave n names entry n - 1
};

/** Whether an element can be played from the library: bank 1, a wave number naming one of
    the library's waveforms, and that waveform has keybanks, all in format 0 or 5. */
bool elementPlayable(const AwmElement& element, const Library& library);

/** Reads the library at a UTF-8 path. On failure returns nothing and sets `error` to a
    Spanish message; `error` is untouched on success. The performances kept take at most four
    bytes of memory per byte of the file's performance block (plus 1 MiB); from the first one
    past that on, the rest are left out like damaged ones. Never throws for malformed data (an
    allocation failure propagates). Holds no shared state: any thread, several at once. */
std::optional<Library> readLibrary(const std::string& path, std::string& error);

/** The same over an open binary stream (positioned anywhere; the reader seeks). `path` is
    only copied into the result. */
std::optional<Library> readLibrary(std::istream& in, const std::string& path, std::string& error);
} // namespace sv::ysfc
