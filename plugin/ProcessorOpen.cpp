// Opening any supported file with the loader of its kind.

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
