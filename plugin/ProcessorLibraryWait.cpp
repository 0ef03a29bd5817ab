// Look-ups in the library that wait for its scan.
//
// A preset opened while the library is still scanning (at start-up, or just after a folder was
// added) may name a piano or sample that the lists do not hold yet, and a restored piano that
// moved may be looked for before the first scan has listed anything. Such a look-up waits: when
// the library announces new lists, it is made once more, unless the user has chosen another
// piano, synth preset or synth sample in the meantime.

#include "plugin/PluginProcessor.h"

#include <utility>

// Listening from construction on, so that no completed scan goes unnoticed: a scan that ends
// while a look-up is being made posts its message before the look-up decides to wait.
OrvelProcessor::LibraryWait::LibraryWait(OrvelProcessor& processor) : owner(processor)
{
    owner.library.addChangeListener(this);
}

OrvelProcessor::LibraryWait::~LibraryWait()
{
    owner.library.removeChangeListener(this);
}

void OrvelProcessor::LibraryWait::changeListenerCallback(juce::ChangeBroadcaster*)
{
    owner.retryWaitingLookups();
}

bool OrvelProcessor::libraryMayStillList(int scansBefore) const
{
    const int scans = library.completedScans();
    return library.isThreadRunning() || scans == 0 || scans != scansBefore;
}

void OrvelProcessor::waitForLibraryPiano(const juce::File& preset)
{
    libraryWait.pianoPreset = preset;
    {
        const juce::ScopedLock lock(statusLock);
        libraryWait.pianoPathThen = pianoPath;
    }
}

void OrvelProcessor::waitForLibrarySample(uint32_t sampleId, const juce::String& missingText)
{
    libraryWait.synthPreset = synthPresetFile;
    libraryWait.synthLayerThen = synthLayer;
    libraryWait.sampleId = sampleId;
    libraryWait.synthSamplePathThen = synthSamplePath;
    libraryWait.missingSampleText = missingText;
}

void OrvelProcessor::retryWaitingLookups()
{
    retryRestoredPiano();
    retryPianoPreset();
    retrySynthSample();
}

void OrvelProcessor::retryRestoredPiano()
{
    juce::String fileName;
    {
        const juce::ScopedLock lock(statusLock);
        if (libraryWait.restoredPiano.isEmpty() || library.completedScans() == 0)
            return;
        fileName = std::exchange(libraryWait.restoredPiano, {});
        if (pianoPath != libraryWait.pianoPathAtRestore || pianoLoading.load())
            return; // another piano was chosen meanwhile
    }
    findMovedPiano(fileName);
}

void OrvelProcessor::retryPianoPreset()
{
    const juce::File pianoPreset = std::exchange(libraryWait.pianoPreset, juce::File());
    if (pianoPreset == juce::File())
        return;
    juce::String installed;
    {
        const juce::ScopedLock lock(statusLock);
        installed = pianoPath;
    }
    // Another piano chosen since (loaded or still loading) wins over the preset.
    if (installed == libraryWait.pianoPathThen && ! pianoLoading.load())
        loadPianoPreset(pianoPreset);
}

void OrvelProcessor::retrySynthSample()
{
    auto& wait = libraryWait;
    const juce::File synthPreset = std::exchange(wait.synthPreset, juce::File());
    if (synthPreset == juce::File() || synthPreset != synthPresetFile || synthLayer != wait.synthLayerThen
        || synthSamplePath != wait.synthSamplePathThen || synthSampleLoading.load())
        return;

    const int scansBefore = library.completedScans();
    if (startSynthSampleFromLibrary(wait.sampleId))
    {
        {
            const juce::ScopedLock lock(statusLock);
            if (statusText == wait.missingSampleText)
                statusText.clear();
        }
        changeBroadcaster.sendChangeMessage();
    }
    else if (libraryMayStillList(scansBefore))
    {
        waitForLibrarySample(wait.sampleId, wait.missingSampleText);
    }
}
