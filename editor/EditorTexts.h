#pragma once

#include "plugin/PluginProcessor.h"

#include <juce_core/juce_core.h>

/** The editor's texts as pure functions of what they describe, so that they can be checked
    without a window. Any thread; they read only their arguments. */

/** Size text of a byte count: "1.2 GB" from 1e9 bytes on; below, megabytes with one decimal
    under 10 ("3.0 MB") and whole (halves to even) from 10 on ("12 MB"). */
juce::String formatMB(double bytes);

/** The footer's status line: "<voices> voces · <kHz with one decimal> kHz", with
    " · buscando pianos…" while the library scans. */
juce::String statusLineText(int activeVoices, double sampleRate, bool scanning);

/** What the info card shows for one section. */
struct CardText
{
    juce::String title;    ///< name of the section's current sound; empty: nothing loaded
    juce::String subtitle; ///< its particulars
    juce::String error;    ///< the processor's status text
    bool loading = false;  ///< draw the loading bar
    float progress = 0.0f; ///< 0..1
    bool hasLibrary = false; ///< the section's library list is not empty
    bool empty = true;     ///< `title` is empty

    bool operator==(const CardText&) const = default;
};

/** Everything the card texts of a section are made from, copied from the processor and its
    library on the message thread (`cardSourcesFor`). The sound pointers are the processor's
    installed sounds, valid until its next timer tick. */
struct CardSources
{
    OrvelProcessor::SoundSnapshot snapshot;
    const sv::PianoSound* piano = nullptr;
    bool pianoLoading = false;
    float pianoProgress = 0.0f;
    juce::String sampleName; ///< as `OrvelProcessor::currentSampleName()` names it
    const sv::nsmp::SampleSound* sample = nullptr;
    bool sampleLoading = false;
    sv::organ::OrganParams organ;
    sv::synth::SynthParams synth;
    juce::String synthName; ///< as `OrvelProcessor::currentSynthName()` names it
    const sv::nsmp::SampleSound* synthSample = nullptr;
    bool synthSampleLoading = false;
    juce::String fmName; ///< `OrvelProcessor::currentFmName()`
    OrvelProcessor::FmChoice fm;
    bool hasLibrary = false; ///< the section's library list is not empty
};

/** Copies what `cardFor(panel, …)` needs from the processor: its locked snapshot, atomics and
    the one library list of the section. Message thread; never waits on the audio thread. */
CardSources cardSourcesFor(int panel, const OrvelProcessor& processor);

/** The card of a section (0 piano, 1 organ, 2 samples, 3 synth, 4 FM; anything else is the
    piano). */
CardText cardFor(int panel, const CardSources& sources);

/** The FM panel's description of the parts of performance `index` of `library` (one line per
    part, CR LF after each), or the prompt to open a library when there is none to describe. */
juce::String fmInfoText(const sv::ysfc::Library* library, int index);

/** MIDI note name with sharps and middle C (60) in octave 3: "C3"; empty outside 0..127. */
juce::String noteNameC3(int note);
