// The FM section's Yamaha library: opening a library, choosing and installing one of its
// performances in the FM and AWM engines, and what the rest of the program reads of it.

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"
#include "plugin/TextFromBytes.h"

#include "engines/Loudness.h"
#include "formats/ysfc/PlayablePerformances.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace
{
const char* const kNothingPlayable = ": no tiene performances que Orvel pueda tocar (sus muestras son de la memoria del "
                                     "instrumento o están en formato WXC).";
const char* const kNoMemory = "No hay memoria suficiente para abrir la librería.";

using sv::text::textOf;

/** The status line after a failed opening: the file's name with its extension, then `reason`
    (which starts with its own separator). */
void showFailure(OrvelProcessor& processor, const juce::File& file, const juce::String& reason)
{
    const juce::ScopedLock lock(processor.statusLock);
    processor.statusText = file.getFileName() + reason;
}
} // namespace

bool OrvelProcessor::openFm(const juce::File& file, int index)
{
    const juce::String path = file.getFullPathName();

    // The same file again only chooses another performance of the library already read.
    std::shared_ptr<const sv::ysfc::Library> opened;
    {
        const juce::ScopedLock lock(fmLock);
        if (fmLibrary != nullptr && path.equalsIgnoreCase(fmFile))
            opened = fmLibrary;
    }

    // Everything slow happens here, with no lock held: the audio thread keeps playing the
    // previous performance meanwhile.
    std::vector<int> playable;
    std::unique_ptr<sv::awm::SampleSet> samples;
    int chosen = -1;
    float gain = 1.0f;
    try
    {
        if (opened == nullptr)
        {
            std::string error;
            auto read = sv::ysfc::readLibrary(path.toStdString(), error);
            if (!read)
            {
                showFailure(*this, file, ": " + textOf(error));
                return false;
            }
            opened = std::make_shared<const sv::ysfc::Library>(std::move(*read));
        }

        playable = playableFm(*opened);
        if (playable.empty())
        {
            showFailure(*this, file, juce::String::fromUTF8(kNothingPlayable));
            return false;
        }
        chosen = std::find(playable.begin(), playable.end(), index) != playable.end() ? index : playable.front();
        const auto& performance = opened->performances[static_cast<size_t>(chosen)];
        sv::fmx::FmxEngine::prepareTables(performance); // no spectral form is computed under the lock
        samples = sv::awm::loadSamples(opened->path, performance, opened->waveforms);
        gain = sv::awm::levelMatchingGain(sv::awm::measureLoudness(performance, samples.get()));
    }
    catch (const std::bad_alloc&)
    {
        showFailure(*this, file, ": " + juce::String::fromUTF8(kNoMemory));
        return false;
    }
    catch (const std::length_error&)
    {
        showFailure(*this, file, ": " + juce::String::fromUTF8(kNoMemory));
        return false;
    }

    const auto& performance = opened->performances[static_cast<size_t>(chosen)];
    std::unique_ptr<sv::awm::SampleSet> previousSamples;
    std::shared_ptr<const sv::ysfc::Library> previousLibrary;
    std::vector<int> previousPlayable;
    bool installed = true;
    {
        // The members and the engines change in one step, so whoever reads the members (under
        // fmLock) or plays (under engineLock) sees one opening or the next, never a mix.
        const juce::ScopedLock membersLock(fmLock);
        {
            const juce::SpinLock::ScopedLockType lock(engineLock);
            try
            {
                fmEngine.setPerformance(&performance);
                awmEngine.setPerformance(&performance, samples.get());
            }
            catch (const std::exception&)
            {
                // Out of memory while copying the parts: leave the section silent rather than
                // half installed.
                fmEngine.setPerformance(nullptr);
                awmEngine.setPerformance(nullptr, nullptr);
                installed = false;
            }
            previousSamples = std::move(fmSamples);
            if (installed)
                fmSamples = std::move(samples);
            fmGain.store(installed ? gain : 1.0f);
        }
        previousLibrary = std::move(fmLibrary);
        previousPlayable = std::move(fmPlayable);
        if (installed)
        {
            fmLibrary = opened;
            fmPlayable = std::move(playable);
            fmFile = path;
            fmIndex = chosen;
        }
        else
        {
            fmLibrary = nullptr;
            fmPlayable = {};
            fmFile = {};
            fmIndex = -1;
        }
    }
    // The previous library and waves are destroyed when this function returns, after both
    // locks are released.

    if (!installed)
    {
        showFailure(*this, file, ": " + juce::String::fromUTF8(kNoMemory));
        return false;
    }
    {
        const juce::ScopedLock lock(statusLock);
        statusText.clear();
    }
    changeBroadcaster.sendChangeMessage();
    return true;
}

void OrvelProcessor::loadFmPerformance(const juce::File& file, int index)
{
    if (!openFm(file, index))
    {
        changeBroadcaster.sendChangeMessage(); // the status text says why
        return;
    }
    if (auto* parameter = apvts.getParameter(id::fmOn))
        parameter->setValueNotifyingHost(1.0f);
}

std::vector<int> OrvelProcessor::playableFm(const sv::ysfc::Library& library)
{
    return sv::ysfc::playablePerformances(library);
}

juce::String OrvelProcessor::currentFmName() const
{
    const juce::ScopedLock lock(fmLock);
    if (fmLibrary != nullptr && fmIndex >= 0 && static_cast<size_t>(fmIndex) < fmLibrary->performances.size())
        return textOf(fmLibrary->performances[static_cast<size_t>(fmIndex)].name);
    return "FM";
}

OrvelProcessor::FmChoice OrvelProcessor::fmChoice() const
{
    const juce::ScopedLock lock(fmLock);
    return { fmLibrary, fmPlayable, fmFile, fmIndex };
}
