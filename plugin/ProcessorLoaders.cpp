// The sound loaders: the message-thread halves that start a load, the loader threads that read
// the files, and the timer's hand-off that installs what they finished.
//
// A load and the path it was read from are published together into the kind's pending slot
// (under statusLock), and a new load of a kind first ends the previous one and drops whatever
// it left in the slot: the running load is only cancelled, and the new loader thread waits for
// it before reading, so a reader slow to stop never holds up the message thread (a cancelled
// load publishes nothing). So the timer can only ever install the sound of the newest request,
// under that sound's own path.

#include "plugin/PluginProcessor.h"

#include "formats/npno/PianoReader.h"
#include "formats/nsmp/SampleReader.h"
#include "formats/svm/SvmLibrary.h"
#include "plugin/Parameters.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace
{
const char* const kCannotStart = "No se pudo iniciar la carga.";

/** "<file name with extension>: <message>", the status line of a failed load. */
juce::String failureText(const juce::File& file, const std::string& message)
{
    return file.getFileName() + ": " + juce::String::fromUTF8(message.c_str());
}

/** A sample sound from `file`: .svm libraries by their own reader, anything else as a Nord
    sample file. Both readers stop soon after `cancel` is set. Loader threads. */
std::unique_ptr<sv::nsmp::SampleSound> readSampleSound(const juce::File& file, std::string& error,
                                                      const std::atomic<bool>& cancel)
{
    if (file.hasFileExtension("svm"))
        return sv::svm::read(file, error, &cancel);
    return sv::nsmp::loadSample(file.getFullPathName().toStdString(), error, &cancel);
}

/** Cancels the load running on `loader` without waiting for it, and takes a result it
    published first. A load cancelled before it publishes leaves the slot, the status text and
    the loading flag alone, so nothing of it shows after this. */
template <typename Pending>
Pending dropLoad(LoaderThread& loader, std::atomic<bool>& loading, Pending& pending, juce::CriticalSection& lock)
{
    loader.cancel();
    const juce::ScopedLock locked(lock);
    loading.store(false);
    return std::exchange(pending, {});
}

} // namespace

//==============================================================================
void OrvelProcessor::loadPiano(const juce::File& file)
{
    {
        const juce::ScopedLock lock(statusLock);
        pianoPresetPath.clear();
        pianoPresetName.clear();
    }

    // The running reader is asked to stop (each of its decoding threads ends before its next
    // stroke); the new loader thread waits for it to end.
    dropPianoLoad();
    pianoLoading.store(true);
    pianoProgress.store(0.0f);
    {
        const juce::ScopedLock lock(statusLock);
        pianoFailed = false;
        statusText.clear();
    }
    changeBroadcaster.sendChangeMessage();

    const auto path = file.getFullPathName();
    // A reader set for tests is taken now: the thread never looks at the member.
    const PianoReader reader = pianoReader;
    const bool started = pianoLoader.start([this, file, path, reader](const std::atomic<bool>& cancel) {
        // The cancelled reader before this one may have stored its progress after loadPiano
        // cleared it.
        pianoProgress.store(0.0f);
        sv::LoadOptions options;
        options.decodePedalStrokes = values.stringRes->load() > 0.5f;
        options.decodeReleaseStrokes = true;
        std::string error;
        auto sound = reader ? reader(file, error, pianoProgress, cancel, options)
                            : sv::loadPiano(path.toStdString(), error, &pianoProgress, &cancel, options);

        std::unique_ptr<sv::PianoSound> replaced; // destroyed after the lock is released
        const juce::ScopedLock lock(statusLock);
        // A cancelled load belongs to a request that was dropped: its result, its message and
        // the loading flag are the newer request's business.
        if (cancel.load())
            return;
        if (sound != nullptr)
        {
            replaced = std::exchange(pendingPiano.sound, std::move(sound));
            pendingPiano.path = path;
        }
        else
        {
            statusText = failureText(file, error);
            pianoFailed = true;
        }
        // Still under the lock: the timer sees a load in progress or its whole result.
        pianoLoading.store(false);
    });
    if (! started)
    {
        const juce::ScopedLock lock(statusLock);
        statusText = failureText(file, kCannotStart);
        pianoFailed = true;
        pianoLoading.store(false);
    }
}

void OrvelProcessor::startSampleLoad(LoaderThread& loader, const juce::File& file,
                                     PendingSound<sv::nsmp::SampleSound>& pending, std::atomic<bool>& loading)
{
    const auto path = file.getFullPathName();
    // A reader set for tests is taken now: the thread never looks at the member.
    const SampleReader reader = sampleReader;
    const bool started = loader.start([this, file, path, reader, &pending, &loading](const std::atomic<bool>& cancel) {
        std::string error;
        auto sound = reader ? reader(file, error, cancel) : readSampleSound(file, error, cancel);
        std::unique_ptr<sv::nsmp::SampleSound> replaced; // destroyed after the lock is released
        const juce::ScopedLock lock(statusLock);
        // A cancelled load belongs to a request that was dropped: its result, its message and
        // the loading flag are the newer request's business.
        if (cancel.load())
            return;
        if (sound != nullptr)
        {
            replaced = std::exchange(pending.sound, std::move(sound));
            pending.path = path;
        }
        else
        {
            statusText = failureText(file, error);
        }
        loading.store(false);
    });
    if (! started)
    {
        const juce::ScopedLock lock(statusLock);
        statusText = failureText(file, kCannotStart);
        loading.store(false);
    }
}

void OrvelProcessor::loadSample(const juce::File& file, bool switchLayerOn)
{
    // The running reader is asked to stop; its result is of no use any more, and the new
    // loader thread waits for it to end.
    dropSampleLoad();
    sampleLoading.store(true);
    {
        const juce::ScopedLock lock(statusLock);
        statusText.clear();
    }
    changeBroadcaster.sendChangeMessage();
    startSampleLoad(sampleLoader, file, pendingSample, sampleLoading);

    if (auto* parameter = apvts.getParameter(id::samplesOn); parameter != nullptr && switchLayerOn)
        parameter->setValueNotifyingHost(1.0f);
}

void OrvelProcessor::loadSynthSample(const juce::File& file)
{
    dropSynthSampleLoad();
    synthSampleLoading.store(true);
    startSampleLoad(synthSampleLoader, file, pendingSynthSample, synthSampleLoading);
}

void OrvelProcessor::stopLoaders()
{
    pianoLoader.cancel();
    sampleLoader.cancel();
    synthSampleLoader.cancel();
    pianoLoader.stop();
    sampleLoader.stop();
    synthSampleLoader.stop();
}

void OrvelProcessor::dropPianoLoad()
{
    dropLoad(pianoLoader, pianoLoading, pendingPiano, statusLock);
}

void OrvelProcessor::dropSampleLoad()
{
    dropLoad(sampleLoader, sampleLoading, pendingSample, statusLock);
}

void OrvelProcessor::dropSynthSampleLoad()
{
    dropLoad(synthSampleLoader, synthSampleLoading, pendingSynthSample, statusLock);
}

//==============================================================================
void OrvelProcessor::handOffLoads()
{
    handOffSynthSample();
    handOffSample();
    handOffPiano();
    followStringRes();
}

void OrvelProcessor::handOffSynthSample()
{
    if (synthSampleLoading.load())
        return;
    PendingSound<sv::nsmp::SampleSound> finished;
    {
        const juce::ScopedLock lock(statusLock);
        finished = std::exchange(pendingSynthSample, {});
    }
    if (finished.sound != nullptr)
    {
        installSynthSample(std::move(finished.sound));
        {
            const juce::ScopedLock lock(statusLock);
            synthSamplePath = finished.path;
        }
        synthSampleLoader.reap(); // its reader is done: it published this sound
        changeBroadcaster.sendChangeMessage();
    }
    else if (synthSampleLoader.reap())
    {
        // The load ended without a sound; its message is in statusText.
        changeBroadcaster.sendChangeMessage();
    }
}

void OrvelProcessor::handOffSample()
{
    if (sampleLoading.load())
        return;
    PendingSound<sv::nsmp::SampleSound> finished;
    {
        const juce::ScopedLock lock(statusLock);
        finished = std::exchange(pendingSample, {});
    }
    if (finished.sound != nullptr)
    {
        installSampleSound(std::move(finished.sound));
        {
            const juce::ScopedLock lock(statusLock);
            samplePath = finished.path;
        }
        changeBroadcaster.sendChangeMessage();
    }
    else if (sampleLoader.reap())
    {
        // A failed load, or the tick after a hand-off: the thread has ended (a cancelled one is
        // left until its reader returns).
        changeBroadcaster.sendChangeMessage();
    }
}

void OrvelProcessor::handOffPiano()
{
    PendingSound<sv::PianoSound> finished;
    bool failed = false;
    {
        const juce::ScopedLock lock(statusLock);
        finished = std::exchange(pendingPiano, {});
        failed = std::exchange(pianoFailed, false);
    }
    if (failed)
        changeBroadcaster.sendChangeMessage();
    if (finished.sound == nullptr)
        return;

    installPianoSound(std::move(finished.sound));
    {
        const juce::ScopedLock lock(statusLock);
        pianoPath = finished.path;
    }
    pianoReloadedFor = -1;
    if (pianoPath.isNotEmpty())
    {
        library.writeSetting("recent", pianoPath);
        if (juce::File::isAbsolutePath(pianoPath))
            library.ensureFolder(juce::File(pianoPath).getParentDirectory());
    }
    changeBroadcaster.sendChangeMessage();
}

void OrvelProcessor::followStringRes()
{
    if (pianoSound == nullptr || pianoLoading.load())
        return;
    const bool wanted = values.stringRes->load() > 0.5f;
    if (wanted == pianoSound->options.decodePedalStrokes)
    {
        pianoReloadedFor = -1;
        return;
    }
    // Tried once for this setting: a piano that no longer reads is not read again every tick.
    if (pianoReloadedFor == static_cast<int>(wanted))
        return;
    const auto& strokes = pianoSound->piano.strokes;
    if (std::none_of(strokes.begin(), strokes.end(), [](const sv::npno::Stroke& s) { return s.type == 1; }))
        return;

    pianoReloadedFor = static_cast<int>(wanted);
    juce::String path;
    {
        const juce::ScopedLock lock(statusLock);
        path = pianoPath;
    }
    if (juce::File::isAbsolutePath(path) && juce::File(path).existsAsFile())
        loadPiano(juce::File(path));
}

//==============================================================================
juce::String OrvelProcessor::currentSampleName() const
{
    if (sampleLoading.load())
        return juce::String(juce::CharPointer_UTF8("Cargando\xe2\x80\xa6"));
    if (sampleSound == nullptr)
        return {};
    if (! sampleSound->name.empty())
        return juce::String::fromUTF8(sampleSound->name.c_str());
    // samplePath is the full path of the file the sample was loaded from.
    return juce::File(samplePath).getFileNameWithoutExtension();
}

juce::String OrvelProcessor::currentSynthName() const
{
    if (synthPresetFile.getFullPathName().isNotEmpty())
        return synthPresetFile.getFileNameWithoutExtension();
    return "Synth";
}

void OrvelProcessor::showSettingsNotice()
{
    const auto notice = library.takeSettingsNotice();
    if (notice.isNotEmpty())
        showNotice(notice);
}

void OrvelProcessor::showNotice(const juce::String& notice)
{
    {
        const juce::ScopedLock lock(statusLock);
        statusText = notice;
    }
    changeBroadcaster.sendChangeMessage();
}

OrvelProcessor::SoundSnapshot OrvelProcessor::snapshot() const
{
    const juce::ScopedLock sl(statusLock);
    SoundSnapshot s;
    s.pianoPath = pianoPath;
    s.pianoPresetPath = pianoPresetPath;
    s.pianoPresetName = pianoPresetName;
    s.pianoPresetPiano = pianoPresetPiano;
    s.pianoPresetNote = pianoPresetNote;
    s.organPresetPath = organPresetPath;
    s.organPresetName = organPresetName;
    s.samplePath = samplePath;
    s.synthSamplePath = synthSamplePath;
    s.synthPresetFile = synthPresetFile;
    s.synthLayersOn = synthLayersOn;
    s.synthLayer = synthLayer;
    s.statusText = statusText;
    return s;
}
