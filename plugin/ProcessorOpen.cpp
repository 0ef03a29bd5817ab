// Opening any supported file, and preset look-ups that wait for the library's scan.

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"
#include "plugin/PresetFileHelpers.h"

int OrvelProcessor::loadAny(const juce::File& file)
{
    int panel = 0;
    if (file.hasFileExtension("ns4o"))
    {
        panel = loadOrganPreset(file) ? 1 : 0;
    }
    else if (file.hasFileExtension("ns4n"))
    {
        loadPianoPreset(file);
        panel = 0;
    }
    else if (file.hasFileExtension("ns4y"))
    {
        panel = loadSynthPreset(file, -1) ? 3 : 0;
    }
    else if (file.hasFileExtension("nsmp3;nsmp4;svm"))
    {
        loadSample(file);
        panel = 2;
    }
    else if (file.hasFileExtension("x7l;x7u;x8l;x8u"))
    {
        if (openFm(file, -1))
        {
            presetfiles::setNotifying(apvts, id::fmOn, 1.0f);
            panel = 4;
        }
        else
        {
            changeBroadcaster.sendChangeMessage(); // the status text holds the reason
        }
    }
    else
    {
        // Anything else is offered to the piano reader, which names what it is not.
        loadPiano(file);
    }
    pendingPanel.exchange(panel);
    return panel;
}

//==============================================================================
// A preset opened while the library is still scanning (at start-up, or just after a folder was
// added) may name a piano or sample that the lists do not hold yet. Such a look-up waits for the
// scan: when the library announces new lists, it is made once more, unless the user has chosen
// another piano, synth preset or synth sample in the meantime.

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
    auto& wait = libraryWait;

    const juce::File pianoPreset = std::exchange(wait.pianoPreset, juce::File());
    if (pianoPreset != juce::File())
    {
        juce::String installed;
        {
            const juce::ScopedLock lock(statusLock);
            installed = pianoPath;
        }
        // Another piano chosen since (loaded or still loading) wins over the preset.
        if (installed == wait.pianoPathThen && ! pianoLoading.load())
            loadPianoPreset(pianoPreset);
    }

    const juce::File synthPreset = std::exchange(wait.synthPreset, juce::File());
    if (synthPreset != juce::File() && synthPreset == synthPresetFile && synthLayer == wait.synthLayerThen
        && synthSamplePath == wait.synthSamplePathThen && ! synthSampleLoading.load())
    {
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
}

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
