// libFuzzer target for opening any sound file (OrvelProcessor::loadAny) and, through it, the
// three preset loaders, against a small real library: a Nord piano, a Nord sample and an own
// sample library in the processor's library folder, scanned once at start. The first input
// byte picks the file's extension, the rest is the file (kept in memory behind one link per
// extension). Loads that run on loader threads are waited for and handed off before the next
// input. An empty corpus folder is seeded with hostile files (see seedCorpus).
#include "fuzz/ScratchFile.h"
#include "fuzz/plugin/HostileSeeds.h"
#include "plugin/PluginProcessor.h"
#include "tests/fixtures/NpnoWriter.h"
#include "tests/fixtures/NsmpWriter.h"
#include "formats/svm/SvmLibrary.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace
{
const char* const extensions[] = {"ns4n", "ns4o", "ns4y", "npno", "nsmp4", "svm", "X8L"};

struct Host
{
    Host()
    {
        const auto base = juce::File::getSpecialLocation(juce::File::tempDirectory)
                              .getChildFile("sv-loadany-fuzz-" + juce::String(juce::Time::currentTimeMillis()));
        home = base.getChildFile("home");
        library = base.getChildFile("Biblioteca");
        inputs = base.getChildFile("Entradas");
        home.createDirectory();
        library.createDirectory();
        inputs.createDirectory();
        for (const char* extension : extensions)
            scratch.linkAs(inputs.getChildFile(juce::String("Entrada.") + extension).getFullPathName().toStdString());
        setenv("HOME", home.getFullPathName().toRawUTF8(), 1);

        // The library the presets name their sounds from.
        sv::test::PianoShape shape;
        shape.zones = 2;
        shape.layers = 1;
        shape.frames = 2000;
        sv::test::writeNpnoFile(library.getChildFile("Grand Imperial.npno").getFullPathName().toStdString(),
                                sv::test::makeNpnoPiano(shape));
        sv::test::writeNsmp(library.getChildFile("Strings.nsmp4").getFullPathName().toStdString(),
                            sv::test::sineNsmp("Strings"));
        std::vector<sv::svm::Stroke> strokes(1);
        strokes[0].audio.setSize(1, 800);
        for (int f = 0; f < 800; ++f)
            strokes[0].audio.setSample(0, f, 0.5f * static_cast<float>(std::sin(0.05 * f)));
        juce::String error;
        sv::svm::write(library.getChildFile("Coro.svm"), "Coro", "fuzz", 48000.0, strokes, error);

        runtime = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        processor = std::make_unique<OrvelProcessor>();
        const int before = processor->library.completedScans();
        processor->library.addFolder(library);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (processor->library.completedScans() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    juce::File home, library, inputs;
    sv::fuzz::ScratchFile scratch; ///< the input file, in memory behind one link per extension
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> runtime;
    std::unique_ptr<OrvelProcessor> processor;
};

Host& host()
{
    static Host instance;
    return instance;
}
} // namespace

namespace
{
/** An empty corpus folder gets a Yamaha library of chained waveforms and an own sample library
    with a long index (SvmFuzz has the one past the reader's bound). */
void seedCorpus(const juce::File& folder)
{
    if (! folder.isDirectory() || folder.getNumberOfChildFiles(juce::File::findFiles) > 0)
        return;
    auto withExtension = [](std::uint8_t choice, std::vector<std::uint8_t> file) {
        file.insert(file.begin(), choice);
        return file;
    };
    sv::fuzz::writeSeed(folder, "chained-waves", withExtension(6, sv::fuzz::chainedYamahaLibrary()));
    sv::fuzz::writeSeed(folder, "index-long", withExtension(5, sv::fuzz::longIndexLibrary(std::size_t {1} << 16)));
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
    if (size < 1)
        return 0;
    const auto file = h.inputs.getChildFile(juce::String("Entrada.") + extensions[data[0] % std::size(extensions)]);
    if (! h.scratch.write(data + 1, size - 1))
        return 0;
    auto& processor = *h.processor;
    processor.loadAny(file);
    while (processor.pianoLoading.load() || processor.sampleLoading.load() || processor.synthSampleLoading.load())
        std::this_thread::yield();
    processor.timerCallback();
    return 0;
}
