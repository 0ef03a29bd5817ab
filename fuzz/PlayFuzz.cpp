// Plays every sound a reader accepts through its engine for a few blocks: the first byte picks
// the format (Nord piano, Nord sample, Yamaha library), the rest is the file. Whatever the
// readers let through must play without a crash, undefined behaviour, or a NaN or infinite
// sample. Everything runs on the calling thread.
#include "engines/AwmEngine.h"
#include "engines/FmxEngine.h"
#include "engines/PianoEngine.h"
#include "engines/SampleEngine.h"
#include "engines/SynthEngine.h"
#include "formats/npno/PianoReader.h"
#include "formats/nsmp/SampleReader.h"
#include "formats/ysfc/AwmSamples.h"
#include "formats/ysfc/PlayablePerformances.h"
#include "formats/ysfc/YamahaLibrary.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace
{
constexpr int kBlock = 64;
constexpr int kBlocks = 6;

/** A chord at both ends of the keyboard, a few blocks, a release and a few blocks more; traps
    on any sample that is not a finite number. */
template <typename Engine>
void play(Engine& engine)
{
    static float left[kBlock], right[kBlock];
    const int keys[] = {0, 21, 60, 61, 108, 127};
    for (int key : keys)
        engine.noteOn(key, key == 60 ? 1 : 127);
    for (int b = 0; b < 2 * kBlocks; ++b)
    {
        if (b == kBlocks)
            for (int key : keys)
                engine.noteOff(key);
        for (int i = 0; i < kBlock; ++i)
            left[i] = right[i] = 0.0f;
        engine.render(left, right, kBlock);
        for (int i = 0; i < kBlock; ++i)
            if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
                __builtin_trap();
    }
}

void playPiano(const uint8_t* data, std::size_t size)
{
    std::string error;
    auto sound = sv::npno::readPiano(data, size, "fuzz.npno", error, nullptr, nullptr, {true, true}, 1);
    if (sound == nullptr)
        return;
    static sv::PianoEngine engine;
    engine.prepare(48000.0);
    engine.setSound(sound.get());
    engine.setSustain(size % 2 == 0);
    play(engine);
    engine.setSound(nullptr);
}

void playSample(const uint8_t* data, std::size_t size)
{
    std::string error;
    const auto sample = sv::nsmp::decode(data, size, error);
    if (!sample)
        return;
    const auto sound = sv::nsmp::toSampleSound(*sample, "fuzz.nsmp4", error);
    if (sound == nullptr)
        return;
    static sv::nsmp::SampleEngine engine;
    engine.prepare(44100.0);
    engine.octave = int(size % 5) - 2;
    engine.setSound(sound.get());
    play(engine);
    engine.setSound(nullptr);

    static sv::synth::SynthEngine synth;
    synth.prepare(96000.0);
    synth.params.source = 4;
    synth.setSample(sound.get());
    play(synth);
    synth.setSample(nullptr);
}

void playYamaha(const uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
    std::string error;
    const auto library = sv::ysfc::readLibrary(in, "fuzz.X8L", error);
    if (!library || library->performances.empty())
        return;
    // The first playable performance, else the first one: both engines take any performance.
    const auto playable = sv::ysfc::playablePerformances(*library);
    const auto& performance = library->performances[playable.empty() ? 0 : std::size_t(playable.front())];
    const auto samples = sv::awm::loadSamples(in, performance, library->waveforms);

    static sv::awm::AwmEngine awm;
    awm.prepare(48000.0);
    awm.setPerformance(&performance, samples.get());
    play(awm);
    awm.setPerformance(nullptr, nullptr);

    static sv::fmx::FmxEngine fm;
    sv::fmx::FmxEngine::prepareTables(performance);
    fm.prepare(48000.0);
    fm.setPerformance(&performance);
    play(fm);
    fm.setPerformance(nullptr);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    switch (data[0] % 3)
    {
        case 0: playPiano(data + 1, size - 1); break;
        case 1: playSample(data + 1, size - 1); break;
        default: playYamaha(data + 1, size - 1); break;
    }
    return 0;
}
