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

/** What an opening makes ready, with no lock held, before it installs anything. */
struct OrvelProcessor::FmOpening
{
    std::shared_ptr<const sv::ysfc::Library> library;
    std::vector<int> playable;                    ///< the library's playable performances
    int chosen = -1;                              ///< the performance to install
    std::unique_ptr<sv::awm::SampleSet> samples;  ///< its waves
    float gain = 1.0f;                            ///< its loudness-matching gain
};

bool OrvelProcessor::openFm(const juce::File& file, int index)
{
    FmOpening opening;
    if (const auto failure = prepareFm(file, index, opening); failure.isNotEmpty())
    {
        showFailure(*this, file, failure);
        return false;
    }
    if (! installFm(file.getFullPathName(), opening))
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

juce::String OrvelProcessor::prepareFm(const juce::File& file, int index, FmOpening& opening)
{
    const juce::String path = file.getFullPathName();

    // The same file again only chooses another performance of the library already read.
    {
        const juce::ScopedLock lock(fmLock);
        if (fmLibrary != nullptr && path.equalsIgnoreCase(fmFile))
            opening.library = fmLibrary;
    }

    // Everything slow happens here, with no lock held: the audio thread keeps playing the
    // previous performance meanwhile.
    try
    {
        if (opening.library == nullptr)
        {
            std::string error;
            auto read = sv::ysfc::readLibrary(path.toStdString(), error);
            if (!read)
                return ": " + textOf(error);
            opening.library = std::make_shared<const sv::ysfc::Library>(std::move(*read));
        }

        opening.playable = playableFm(*opening.library);
        const auto& playable = opening.playable;
        if (playable.empty())
            return juce::String::fromUTF8(kNothingPlayable);
        opening.chosen = std::find(playable.begin(), playable.end(), index) != playable.end() ? index : playable.front();
        const auto& performance = opening.library->performances[static_cast<size_t>(opening.chosen)];
        sv::fmx::FmxEngine::prepareTables(performance); // no spectral form is computed under the lock
        opening.samples = sv::awm::loadSamples(opening.library->path, performance, opening.library->waveforms);
        opening.gain = sv::awm::levelMatchingGain(sv::awm::measureLoudness(performance, opening.samples.get()));
    }
    catch (const std::bad_alloc&)
    {
        return ": " + juce::String::fromUTF8(kNoMemory);
    }
    catch (const std::length_error&)
    {
        return ": " + juce::String::fromUTF8(kNoMemory);
    }
    return {};
}

bool OrvelProcessor::installFm(const juce::String& path, FmOpening& opening)
{
    const auto& performance = opening.library->performances[static_cast<size_t>(opening.chosen)];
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
                awmEngine.setPerformance(&performance, opening.samples.get());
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
                fmSamples = std::move(opening.samples);
            fmGain.store(installed ? opening.gain : 1.0f);
        }
        previousLibrary = std::move(fmLibrary);
        previousPlayable = std::move(fmPlayable);
        if (installed)
        {
            fmLibrary = opening.library;
            fmPlayable = std::move(opening.playable);
            fmFile = path;
            fmIndex = opening.chosen;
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
    return installed;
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
