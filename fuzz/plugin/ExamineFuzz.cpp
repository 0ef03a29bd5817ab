// libFuzzer target for the library scan's look at one file (PianoLibrary::examineFile): the
// header peeks of pianos and samples, the Yamaha stream buffer over the start of a library,
// the preset readers and the text fallbacks for names. The first input byte picks the file's
// extension, the rest is written as the file (in memory, behind a link with that extension).
#include "fuzz/ScratchFile.h"
#include "plugin/PianoLibrary.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const char* const extensions[] = {"npno", "nsmp4", "nsmp3", "svm", "X8L", "x7u", "ns4n", "ns4o", "ns4y"};
    // The file lives in memory; one link per extension names it.
    static const sv::fuzz::ScratchFile scratch;
    static const juce::File folder = [] {
        auto f = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getChildFile("sv-examine-fuzz-" + juce::String(juce::Time::currentTimeMillis()));
        f.createDirectory();
        for (const char* extension : extensions)
            scratch.linkAs(f.getChildFile(juce::String("Entrada.") + extension).getFullPathName().toStdString());
        return f;
    }();
    if (size < 1)
        return 0;
    const auto file = folder.getChildFile(juce::String("Entrada.") + extensions[data[0] % std::size(extensions)]);
    if (! scratch.write(data + 1, size - 1))
        return 0;
    if (const auto entry = PianoLibrary::examineFile(file.getFullPathName()))
        if (entry->path != file.getFullPathName())
            __builtin_trap();
    return 0;
}
