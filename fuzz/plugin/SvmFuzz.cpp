// libFuzzer target for the .svm library reader. On start it seeds an empty corpus folder with
// a small real library (a mono stroke with a loop and a stereo one), so that mutations reach
// the index and the FLAC records instead of stopping at the magic, and with long indexes.
#include "formats/svm/SvmLibrary.h"
#include "fuzz/ScratchFile.h"
#include "fuzz/plugin/HostileSeeds.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace
{
sv::svm::Stroke seedStroke(int channels, int frames, float peak)
{
    sv::svm::Stroke stroke;
    stroke.audio.setSize(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f)
            stroke.audio.setSample(c, f, peak * static_cast<float>(std::sin(0.05 * f + c)) * (1.0f - static_cast<float>(f) / static_cast<float>(frames)));
    return stroke;
}

void seedCorpus(const juce::File& folder)
{
    if (! folder.isDirectory() || folder.getNumberOfChildFiles(juce::File::findFiles) > 0)
        return;

    std::vector<sv::svm::Stroke> strokes;
    strokes.push_back(seedStroke(1, 600, 0.5f));
    strokes.back().loop = true;
    strokes.back().loopStart = 100;
    strokes.back().loopEnd = 500;
    strokes.push_back(seedStroke(2, 400, 0.3f));
    strokes.back().velLow = 64;
    strokes.back().root = 72;
    juce::String error;
    sv::svm::write(folder.getChildFile("seed.svm"), juce::String::fromUTF8("Semilla ñ"), "fuzz", 48000.0, strokes,
                   error);
    // Long indexes of empty zone objects: one byte past the bound, and a shorter one.
    sv::fuzz::writeSeed(folder, "index-over-bound.svm", sv::fuzz::longIndexLibrary((std::size_t {1} << 20) + 1));
    sv::fuzz::writeSeed(folder, "index-long.svm", sv::fuzz::longIndexLibrary(std::size_t {1} << 16));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    for (int i = 1; i < *argc; ++i)
        if ((*argv)[i][0] != '-')
            seedCorpus(juce::File::getCurrentWorkingDirectory().getChildFile((*argv)[i]));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string error;
    const auto sound = sv::svm::readBytes(data, size, "fuzz.svm", error);
    if (sound == nullptr && error.empty())
        __builtin_trap(); // every refusal carries its message

    // The same bytes read by path give the same answer.
    static const sv::fuzz::ScratchFile scratch;
    if (scratch.write(data, size))
    {
        std::string pathError;
        const auto fromPath = sv::svm::read(juce::File(scratch.path), pathError);
        if ((fromPath == nullptr) != (sound == nullptr) || (sound == nullptr && pathError != error))
            __builtin_trap();
    }
    if (sound != nullptr)
    {
        // The model's promises: every zone names a stroke and every stroke holds its samples.
        if (sound->zones.empty())
            __builtin_trap();
        for (const auto& zone : sound->zones)
            if (zone.stroke < 0 || zone.stroke >= static_cast<int>(sound->strokes.size()))
                __builtin_trap();
        for (const auto& stroke : sound->strokes)
            if (stroke.channels < 1 || stroke.channels > 2
                || stroke.data.size() != static_cast<std::size_t>(stroke.frames) * static_cast<std::size_t>(stroke.channels)
                || (stroke.loop && ! (0 <= stroke.loopStart && stroke.loopStart < stroke.loopEnd && stroke.loopEnd <= stroke.frames)))
                __builtin_trap();
    }
    return 0;
}
