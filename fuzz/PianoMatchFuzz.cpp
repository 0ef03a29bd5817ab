// Piano name matching over arbitrary names: the first line is the preset's model name, every
// following group of four lines a library piano (file stem, header name, variant, version text).

#include "formats/nsmp/SampleNames.h"
#include "formats/presets/PianoMatch.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < size; ++i)
    {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back().push_back(static_cast<char>(data[i]));
    }

    std::vector<sv::npno::LocalPiano> pianos;
    for (std::size_t i = 1; i + 3 < lines.size(); i += 4)
    {
        sv::npno::LocalPiano piano;
        piano.path = "/l/" + lines[i] + ".npno";
        piano.fileStem = lines[i];
        piano.name = lines[i + 1];
        piano.detail = lines[i + 2];
        piano.version = sv::npno::libraryVersion(lines[i + 3]);
        (void) sv::npno::pianoKeys(piano);
        pianos.push_back(piano);
    }
    const int best = sv::npno::bestPiano(lines[0], pianos);
    if (best < -1 || best >= static_cast<int>(pianos.size()))
        std::abort();

    const auto key = sv::npno::pianoKey(lines[0]);
    if (key.version < 0 || key.version > 9999)
        std::abort();
    if (sv::nsmp::sampleNameHash(lines[0]) == 0)
        std::abort();
    return 0;
}
