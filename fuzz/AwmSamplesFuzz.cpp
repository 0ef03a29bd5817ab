// Feeds hostile waveform descriptions and performances to the wave loader and plays what it
// loads through the AWM engine. The input's first part describes up to 4 waveforms of up to 4
// keybanks and up to 3 parts of up to 4 elements, every field taken from the bytes as they
// come (no reader in between, so counts, offsets and loop points can be anything); the rest
// is the "library file" the loader reads from.
// Checks: the loader allocates only what the file holds (each keybank, and all of them together
// at most three times the file) and counts exactly what it read; the engine's output stays
// finite whatever the settings.
#include "engines/AwmEngine.h"
#include "formats/ysfc/AwmSamples.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace
{
struct Bytes
{
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    int u8() { return pos < size ? data[pos++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | uint32_t(u8());
        return v;
    }
};

sv::ysfc::Keybank keybank(Bytes& in)
{
    sv::ysfc::Keybank k;
    k.keyLow = in.u8();
    k.keyHigh = in.u8();
    k.velLow = in.u8();
    k.velHigh = in.u8();
    k.level = in.u8();
    k.pan = in.u8() & 0x7F;
    k.rootKey = in.u8();
    k.coarse = in.u8();
    k.fine = in.u8();
    k.format = in.u8() % 8;
    k.loopMode = in.u8() % 3;
    k.sampleRate = int(in.u32() >> (in.u8() % 32));
    k.loopStart = int(in.u32() >> (in.u8() % 32)); // negative when the top bit stays
    k.loopEnd = int(in.u32() >> (in.u8() % 32));
    k.sampleCount = int(in.u32() >> (in.u8() % 32));
    k.dataOffset = uint64_t(in.u32() >> (in.u8() % 32));
    return k;
}

sv::ysfc::AwmElement element(Bytes& in)
{
    sv::ysfc::AwmElement e;
    e.on = in.u8() % 4 != 0;
    e.waveBank = in.u8() % 3;
    e.wave = in.u8() % 6;
    for (int* field : { &e.pan, &e.noteLow, &e.noteHigh, &e.velLow, &e.velHigh, &e.level, &e.levelVelSens,
                        &e.ampAttackTime, &e.ampDecay1Time, &e.ampDecay2Time, &e.ampReleaseTime, &e.ampInitLevel,
                        &e.ampAttackLevel, &e.ampDecay1Level, &e.ampDecay2Level, &e.ampTimeNoteScale,
                        &e.ampTimeNoteCentre, &e.coarse, &e.fine, &e.pitchKeyFollow, &e.pitchKeyCentre,
                        &e.filterType, &e.cutoff, &e.cutoffVelSens, &e.resonance, &e.hpfCutoff, &e.distance,
                        &e.fegHoldTime, &e.fegAttackTime, &e.fegDecay1Time, &e.fegDecay2Time, &e.fegReleaseTime,
                        &e.fegInitLevel, &e.fegAttackLevel, &e.fegDecay1Level, &e.fegDecay2Level,
                        &e.fegReleaseLevel, &e.fegDepth, &e.fegDepthVelSens, &e.cutoffKeyFollow, &e.lfoWave,
                        &e.lfoNoteSync, &e.lfoDelay, &e.lfoSpeed, &e.lfoAmpDepth, &e.lfoPitchDepth,
                        &e.lfoFilterDepth, &e.lfoFade })
        *field = in.u8();
    return e;
}

void checkFinite(const std::vector<float>& x)
{
    for (float v : x)
        if (!std::isfinite(v))
            std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes in { data, size };
    std::vector<sv::ysfc::Waveform> waves(size_t(1 + in.u8() % 4));
    for (auto& w : waves)
    {
        const int banks = in.u8() % 5;
        for (int j = 0; j < banks; ++j)
            w.keybanks.push_back(keybank(in));
    }
    sv::ysfc::Performance perf;
    const int parts = 1 + in.u8() % 3;
    for (int p = 0; p < parts; ++p)
    {
        sv::ysfc::AwmPart part;
        part.on = in.u8() % 4 != 0;
        part.keyboard = in.u8() % 2 != 0;
        part.noteShift = in.u8() - 128;
        part.volume = in.u8();
        part.pan = in.u8();
        part.bendUp = in.u8() - 64;
        part.bendDown = in.u8() - 64;
        const int elements = 1 + in.u8() % 4;
        for (int e = 0; e < elements; ++e)
            part.elements.push_back(element(in));
        perf.awmParts.push_back(part);
    }
    const int seedNotes = in.u8();
    const std::string file(reinterpret_cast<const char*>(data) + in.pos, size - in.pos);

    std::istringstream stream(file, std::ios::binary);
    const auto set = sv::awm::loadSamples(stream, perf, waves);
    if (!set)
        return 0;
    uint64_t read = 0;
    for (const auto& [n, wave] : set->waves)
    {
        if (n < 1 || size_t(n) > waves.size() || wave.pcm.size() != wave.keybanks.size())
            std::abort();
        for (size_t j = 0; j < wave.pcm.size(); ++j)
        {
            const auto& bank = wave.keybanks[j];
            const size_t count = wave.pcm[j].size();
            if (count == 0)
                continue;
            if (count != size_t(bank.sampleCount) || bank.dataOffset + 2 * uint64_t(count) > file.size())
                std::abort();
            read += 2 * uint64_t(count);
        }
    }
    if (read != set->totalBytes || read > sv::awm::kMaxFileMultiple * uint64_t(file.size()))
        std::abort();

    sv::awm::AwmEngine engine;
    engine.prepare(seedNotes % 2 == 0 ? 48000.0 : 11025.0);
    engine.setPerformance(&perf, set.get());
    engine.pitchBend = float(seedNotes % 5 - 2) / 2.0f;
    std::vector<float> left(300), right(300);
    for (int i = 0; i < 4; ++i)
        engine.noteOn((seedNotes * 37 + i * 29) % 128, 1 + (seedNotes + i * 50) % 127);
    for (int block = 0; block < 8; ++block)
    {
        engine.render(left.data(), right.data(), int(left.size()));
        if (block == 3)
            engine.allNotesOff(false);
    }
    checkFinite(left);
    checkFinite(right);
    return 0;
}
