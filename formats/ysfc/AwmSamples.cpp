#include "formats/ysfc/AwmSamples.h"

#include "formats/io/FileUtils.h"

#include <algorithm>
#include <bit>
#include <istream>
#include <limits>
#include <new>
#include <set>

namespace sv::awm
{
namespace
{
bool playableCoding(const sv::ysfc::Keybank& k) { return k.format == 0 || k.format == 5; }

/** Reads a keybank's samples into `pcm`. The vector is sized only after the file has been
    shown to hold them and `budget` (bytes the set may still allocate) to cover them; the
    budget is then charged whether or not the read succeeds. A read that fails leaves the
    vector all zero. Returns the bytes read. */
uint64_t readKeybank(std::istream& in, uint64_t fileSize, const sv::ysfc::Keybank& bank, std::vector<int16_t>& pcm,
                     uint64_t& budget)
{
    if (bank.sampleCount <= 0)
        return 0;
    const uint64_t bytes = uint64_t(bank.sampleCount) * 2;
    if (bank.dataOffset > fileSize || bytes > fileSize - bank.dataOffset
        || bank.dataOffset > uint64_t(std::numeric_limits<std::streamoff>::max()) || bytes > budget)
        return 0;
    budget -= bytes;
    try
    {
        pcm.assign(size_t(bank.sampleCount), 0);
    }
    catch (const std::bad_alloc&)
    {
        pcm = {};
        return 0;
    }

    in.clear();
    in.seekg(std::streamoff(bank.dataOffset));
    if (in)
        in.read(reinterpret_cast<char*>(pcm.data()), std::streamsize(bytes));
    const bool complete = in && uint64_t(in.gcount()) == bytes;
    in.clear();
    if (!complete)
    {
        std::fill(pcm.begin(), pcm.end(), int16_t {0});
        return 0;
    }
    // The file stores little-endian samples; the bytes were read in place.
    if constexpr (std::endian::native == std::endian::big)
        for (auto& s : pcm)
            s = int16_t(uint16_t((uint16_t(s) >> 8) | (uint16_t(s) << 8)));
    return bytes;
}
} // namespace

bool playableFromLibrary(const sv::ysfc::AwmElement& element, const std::vector<sv::ysfc::Waveform>& waveforms)
{
    if (!element.on || element.waveBank != 1 || element.wave < 1 || size_t(element.wave) > waveforms.size())
        return false;
    const auto& banks = waveforms[size_t(element.wave) - 1].keybanks;
    return !banks.empty() && std::all_of(banks.begin(), banks.end(), playableCoding);
}

std::unique_ptr<SampleSet> loadSamples(std::istream& in, const sv::ysfc::Performance& performance,
                                       const std::vector<sv::ysfc::Waveform>& waveforms,
                                       const std::atomic<bool>* cancel)
{
    std::set<int> used;
    for (const auto& part : performance.awmParts)
        for (const auto& element : part.elements)
            if (playableFromLibrary(element, waveforms))
                used.insert(element.wave);
    if (used.empty())
        return nullptr;

    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0)
        return nullptr;
    const uint64_t fileSize = uint64_t(end);

    // In a real library the keybanks of different waveforms hold different samples, so all of
    // them together never exceed the file. A damaged one may let every waveform's keybanks cover
    // the rest of the file again; what the set allocates stays within a few times the file.
    uint64_t budget = fileSize > std::numeric_limits<uint64_t>::max() / kMaxFileMultiple
                          ? std::numeric_limits<uint64_t>::max()
                          : fileSize * kMaxFileMultiple;
    auto set = std::make_unique<SampleSet>();
    for (int n : used)
    {
        SampleSet::Wave& wave = set->waves[n];
        wave.keybanks = waveforms[size_t(n) - 1].keybanks;
        wave.pcm.resize(wave.keybanks.size());
        for (size_t j = 0; j < wave.keybanks.size(); ++j)
        {
            if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
                return nullptr;
            set->totalBytes += readKeybank(in, fileSize, wave.keybanks[j], wave.pcm[j], budget);
        }
    }
    return set;
}

std::unique_ptr<SampleSet> loadSamples(const std::string& path, const sv::ysfc::Performance& performance,
                                       const std::vector<sv::ysfc::Waveform>& waveforms,
                                       const std::atomic<bool>* cancel)
{
    // Nothing to read: the file is not even opened.
    const bool any = std::any_of(performance.awmParts.begin(), performance.awmParts.end(), [&](const auto& part) {
        return std::any_of(part.elements.begin(), part.elements.end(),
                           [&](const auto& e) { return playableFromLibrary(e, waveforms); });
    });
    if (!any)
        return nullptr;
    // Only a regular file opens, without waiting: a FIFO or a device gives no samples at once.
    const sv::io::RegularFile file(sv::io::pathFromUtf8(path));
    if (!file.isOpen())
        return nullptr;
    sv::io::RegularFileBuffer buffer(file);
    std::istream in(&buffer);
    return loadSamples(in, performance, waveforms, cancel);
}
} // namespace sv::awm
