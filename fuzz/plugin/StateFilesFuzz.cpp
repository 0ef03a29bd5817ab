// libFuzzer target for the saved-state restore together with the files a state names: the
// input holds a few bytes of choices and then the contents of a piano, a Nord sample, an own
// sample library, a Yamaha library, a piano preset and a synth preset. They are kept in memory
// and named in a scratch folder by links under fresh names, a real saved state naming them is
// restored, and the loads it starts are waited for and handed off, so every reader runs from
// the restore's own paths. An empty corpus folder is seeded with hostile files.
#include "fuzz/ScratchFile.h"
#include "fuzz/plugin/HostileSeeds.h"
#include "plugin/PluginProcessor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{
struct Host
{
    Host()
    {
        const auto base = juce::File::getSpecialLocation(juce::File::tempDirectory)
                              .getChildFile("sv-statefiles-fuzz-" + juce::String(juce::Time::currentTimeMillis()));
        home = base.getChildFile("home");
        files = base.getChildFile("Sonidos");
        home.createDirectory();
        files.createDirectory();
        setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
        runtime = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        processor = std::make_unique<OrvelProcessor>();
        state = processor->apvts.copyState();
    }

    juce::File home, files;
    /** The six files of an input, in memory; each input names them through fresh links. */
    sv::fuzz::ScratchFile scratch[6];
    std::vector<std::string> links;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime;
    std::unique_ptr<OrvelProcessor> processor;
    juce::ValueTree state;
    std::uint64_t serial = 0;
};

Host& host()
{
    static Host instance;
    return instance;
}

struct Slot
{
    const char* attribute;
    const char* extension;
};
constexpr Slot kSlots[] = {{"piano", "npno"},      {"sample", "nsmp4"},       {"synthSample", "svm"},
                           {"fmFile", "X8L"},      {"pianoPreset", "ns4n"},   {"synthPreset", "ns4y"}};

/** An empty corpus folder gets states naming a Yamaha library of chained waveforms and an
    own sample library with a long index. */
void seedCorpus(const juce::File& folder)
{
    if (! folder.isDirectory() || folder.getNumberOfChildFiles(juce::File::findFiles) > 0)
        return;
    auto input = [](std::uint8_t named, const std::vector<std::vector<std::uint8_t>>& files) {
        std::vector<std::uint8_t> out {0, named, 0};
        for (const auto& file : files)
        {
            const auto length = std::min<std::size_t>(file.size(), 0xFFFFFF);
            for (int b = 2; b >= 0; --b)
                out.push_back(static_cast<std::uint8_t>(length >> (8 * b)));
            out.insert(out.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
        }
        return out;
    };
    // Slots: piano, sample, synthSample (.svm), fmFile (.X8L), pianoPreset, synthPreset.
    sv::fuzz::writeSeed(folder, "chained-waves", input(1 << 3, {{}, {}, {}, sv::fuzz::chainedYamahaLibrary()}));
    sv::fuzz::writeSeed(folder, "index-long", input(1 << 2, {{}, {}, sv::fuzz::longIndexLibrary(std::size_t {1} << 16)}));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    host();
    for (int i = 1; i < *argc; ++i)
        if ((*argv)[i][0] != '-')
            seedCorpus(juce::File::getCurrentWorkingDirectory().getChildFile((*argv)[i]));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& h = host();
    if (size < 3)
        return 0;
    const int fmIndex = static_cast<std::int8_t>(data[0]);
    const int named = data[1];
    const int layers = data[2];
    std::size_t pos = 3;

    for (const auto& link : h.links)
        ::unlink(link.c_str());
    h.links.clear();
    const auto serial = juce::String(static_cast<juce::int64>(++h.serial));
    auto tree = h.state.createCopy();
    for (std::size_t i = 0; i < std::size(kSlots); ++i)
    {
        // Each file: a 3-byte length, then that many bytes (cut at the input's end).
        std::size_t length = 0;
        for (int b = 0; b < 3 && pos < size; ++b)
            length = (length << 8) | data[pos++];
        length = std::min(length, size - pos);
        const auto file = h.files.getChildFile("f" + serial + "-" + juce::String(static_cast<int>(i)) + "."
                                               + kSlots[i].extension);
        h.links.push_back(file.getFullPathName().toStdString());
        h.scratch[i].write(data + pos, length);
        h.scratch[i].linkAs(h.links.back());
        pos += length;
        if ((named >> i) & 1)
            tree.setProperty(kSlots[i].attribute, file.getFullPathName(), nullptr);
    }
    tree.setProperty("fmIndex", fmIndex, nullptr);
    tree.setProperty("synthLayer", layers & 3, nullptr);
    tree.setProperty("synthLayersOn", layers >> 2, nullptr);

    juce::MemoryBlock block;
    if (const auto xml = tree.createXml())
        juce::AudioProcessor::copyXmlToBinary(*xml, block);
    auto& processor = *h.processor;
    processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    while (processor.pianoLoading.load() || processor.sampleLoading.load() || processor.synthSampleLoading.load())
        std::this_thread::yield();
    processor.timerCallback();

    for (auto* parameter : processor.getParameters())
        if (! std::isfinite(parameter->getValue()))
            __builtin_trap();
    return 0;
}
