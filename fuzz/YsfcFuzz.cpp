// Feeds arbitrary bytes to the Yamaha library reader. Each input is read twice: as a whole
// file, and behind a valid header whose directory places the four blocks at offsets taken
// from the input's first 16 bytes, so that mutations reach the block parsers quickly.
// Besides not crashing, a library the reader returns keeps at least one performance and no
// negative sample count, and the whole input read by path gives the same library.
#include "formats/ysfc/YamahaLibrary.h"
#include "fuzz/ScratchFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace
{
void check(const std::string& file)
{
    std::istringstream in(file, std::ios::binary);
    std::string error;
    auto lib = sv::ysfc::readLibrary(in, "fuzz.X8L", error);
    if (!lib)
    {
        if (error.empty())
            std::abort();
        return;
    }
    if (lib->performances.empty())
        std::abort();
    for (const auto& wave : lib->waveforms)
        for (const auto& bank : wave.keybanks)
            if (bank.sampleCount < 0)
                std::abort();
}

void putBe32(std::string& s, size_t at, uint32_t v)
{
    s[at] = char(v >> 24);
    s[at + 1] = char(v >> 16);
    s[at + 2] = char(v >> 8);
    s[at + 3] = char(v);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check(std::string(reinterpret_cast<const char*>(data), size));

    static const sv::fuzz::ScratchFile scratch;
    if (scratch.write(data, size))
    {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
        std::string streamError, pathError;
        const auto fromStream = sv::ysfc::readLibrary(in, scratch.path, streamError);
        const auto fromPath = sv::ysfc::readLibrary(scratch.path, pathError);
        if (fromStream.has_value() != fromPath.has_value() || streamError != pathError
            || (fromStream && (fromStream->performances != fromPath->performances
                               || fromStream->waveforms != fromPath->waveforms)))
            std::abort();
    }

    if (size >= 16)
    {
        std::string file(512, '\0');
        std::memcpy(file.data(), "YAMAHA-YSFC", 11);
        std::memcpy(file.data() + 16, "5.0.1", 5);
        const char* ids[4] = { "DPFM", "DWFM", "EWFM", "DWIM" };
        for (size_t i = 0; i < 4; ++i)
        {
            uint32_t rel = 0;
            for (size_t b = 0; b < 4; ++b)
                rel = (rel << 8) | data[4 * i + b];
            std::memcpy(file.data() + 64 + 8 * i, ids[i], 4);
            putBe32(file, 64 + 8 * i + 4, 512 + rel % uint32_t(size));
        }
        file.append(reinterpret_cast<const char*>(data) + 16, size - 16);
        check(file);
    }
    return 0;
}
