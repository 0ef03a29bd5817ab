// libFuzzer target for the saved-state restore. One processor lives for the whole run (making
// one costs far more than a restore); every input is handed to its setStateInformation, after
// which every parameter must hold a finite value and the state it saves must read back.
// Every input is also read as the LV2 wrapper reads its stored text (the framework's base64
// decoding, then the restore): a text the decoding accepts never holds more bytes than the
// input, and one it refuses leaves nothing behind.
// On start an empty corpus folder is seeded with real saved states, so that mutations reach
// the attributes and the parameters instead of stopping at the frame, with the same states
// framed as the VST3 wrapper saves them but with its private-data size field damaged, and as
// the LV2 wrapper stores them, whole and with a damaged byte count.
#include "fuzz/plugin/HostileSeeds.h"
#include "plugin/PluginProcessor.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace
{
/** The JUCE runtime and the processor, made once; HOME points at a scratch folder so the
    library's settings never touch the real one. */
struct Host
{
    Host()
    {
        const auto home = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("sv-state-fuzz-home");
        home.createDirectory();
        setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
        runtime = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        processor = std::make_unique<OrvelProcessor>();
    }

    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime;
    std::unique_ptr<OrvelProcessor> processor;
};

Host& host()
{
    static Host instance;
    return instance;
}

void seedCorpus(const juce::File& folder)
{
    if (!folder.isDirectory() || folder.getNumberOfChildFiles(juce::File::findFiles) > 0)
        return;
    auto& processor = *host().processor;

    juce::MemoryBlock plain;
    processor.getStateInformation(plain);
    folder.getChildFile("fresh.state").replaceWithData(plain.getData(), plain.getSize());

    // A state naming files of every kind and some moved parameters.
    auto tree = processor.apvts.copyState();
    for (int i = 0; i < tree.getNumChildren(); i += 7)
        tree.getChild(i).setProperty("value", 0.75, nullptr);
    tree.setProperty("piano", "/tmp/Pianos/Grand Imperial 5.3.npno", nullptr);
    tree.setProperty("organPreset", "/tmp/Organ/B3 Jazz.ns4o", nullptr);
    tree.setProperty("pianoPreset", "/tmp/Presets/Ballad.ns4n", nullptr);
    tree.setProperty("sample", "/tmp/Samples/Strings.nsmp4", nullptr);
    tree.setProperty("synthPreset", "/tmp/Synth/Pad.ns4y", nullptr);
    tree.setProperty("synthSample", "/tmp/Samples/Choir.svm", nullptr);
    tree.setProperty("synthLayer", 1, nullptr);
    tree.setProperty("synthLayersOn", 3, nullptr);
    tree.setProperty("fmFile", "/tmp/Yamaha/Library.X8L", nullptr);
    tree.setProperty("fmIndex", 4, nullptr);
    juce::MemoryBlock full;
    if (const auto xml = tree.createXml())
        juce::AudioProcessor::copyXmlToBinary(*xml, full);
    folder.getChildFile("files.state").replaceWithData(full.getData(), full.getSize());

    // The same states as the VST3 wrapper frames them, with its private-data size damaged: the
    // processor gets such blocks whole when the wrapper ignores the damaged section.
    sv::fuzz::writeSeed(folder, "fresh-damaged-vst3.state", sv::fuzz::damagedVst3State(plain));
    sv::fuzz::writeSeed(folder, "files-damaged-vst3.state", sv::fuzz::damagedVst3State(full));

    for (const auto& [name, text] : sv::fuzz::lv2StateTexts(full))
        sv::fuzz::writeSeed(folder, ("files-lv2-" + name + ".text").c_str(), { text.begin(), text.end() });
}

/** Every parameter finite, and what the processor saves now a state it accepts. */
void checkProcessor(OrvelProcessor& processor)
{
    for (auto* parameter : processor.getParameters())
        if (!std::isfinite(parameter->getValue()))
            __builtin_trap();

    juce::MemoryBlock saved;
    processor.getStateInformation(saved);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(saved.getData(), static_cast<int>(saved.getSize()));
    if (xml == nullptr || !xml->hasTagName("SonvarexOrvel"))
        __builtin_trap();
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
    auto& processor = *host().processor;
    processor.setStateInformation(data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)));
    checkProcessor(processor);

    const juce::String text(reinterpret_cast<const char*>(data), size);
    juce::MemoryBlock decoded;
    if (!decoded.fromBase64Encoding(text))
    {
        if (decoded.getSize() != 0)
            __builtin_trap();
        return 0;
    }
    if (decoded.getSize() > size)
        __builtin_trap();
    processor.setStateInformation(decoded.getData(), static_cast<int>(decoded.getSize()));
    checkProcessor(processor);
    return 0;
}
