// Feeds arbitrary bytes to the Nord sample reader and converts whatever it accepts; the same
// bytes read by path (sv::nsmp::loadSample) must give the same answer.
#include "formats/nsmp/SampleReader.h"
#include "fuzz/ScratchFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::string error;
    const auto sample = sv::nsmp::decode(data, size, error);

    // Created once per process and rewritten for each input; when the write fails, the comparison
    // by path is skipped for that input.
    static const sv::fuzz::ScratchFile scratch;
    if (scratch.write(data, size))
    {
        std::string pathError;
        const auto fromPath = sv::nsmp::loadSample(scratch.path, pathError);
        // A refusal from memory must be the same refusal by path: no sound and the identical
        // message.
        if (!sample && (fromPath != nullptr || pathError != error))
            std::abort();
        // Reading by path may still fail where memory succeeded (opening or sizing the file), but
        // then it must say why.
        if (sample && fromPath == nullptr && pathError.empty())
            std::abort();
    }

    if (!sample)
    {
        if (error.empty())
            std::abort(); // every refusal carries a message
        return 0;
    }
    std::string convertError;
    const auto sound = sv::nsmp::toSampleSound(*sample, "fuzz.nsmp4", convertError);
    if (sound)
    {
        // Each zone must name an existing stroke and keep lowKey at or below highKey.
        for (const auto& zone : sound->zones)
            if (zone.stroke < 0 || std::size_t(zone.stroke) >= sound->strokes.size() || zone.lowKey > zone.highKey)
                std::abort();
        // Interleaved data holds frames times channels values, and a loop needs 0 <= loopStart <
        // loopEnd <= frames.
        for (const auto& stroke : sound->strokes)
            if (stroke.data.size() != std::size_t(stroke.frames) * std::size_t(stroke.channels)
                || (stroke.loop && !(stroke.loopStart >= 0 && stroke.loopStart < stroke.loopEnd
                                     && stroke.loopEnd <= stroke.frames)))
                std::abort();
    }
    else if (convertError.empty())
    {
        // A failed conversion must also carry a message.
        std::abort();
    }
    return 0;
}
