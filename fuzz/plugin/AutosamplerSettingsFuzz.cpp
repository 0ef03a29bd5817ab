// libFuzzer target for the autosampler's settings file and the user templates it holds. Every
// input is written as the settings file and read as the window reads it: the values that come
// out must lie within the ranges the window's lists and sliders offer, and the templates must
// read back from the text they are stored as.
#include "sampling/AutosamplerSettings.h"
#include "sampling/MidiList.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace
{
const juce::File& scratch()
{
    static const juce::File folder = [] {
        auto f = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getChildFile("sv-settings-fuzz-" + juce::String(static_cast<int>(getpid())));
        f.createDirectory();
        return f;
    }();
    return folder;
}

/** An empty corpus folder gets a settings file nested 27,000 levels deep, and one whose
    templates entry is, both of which once overflowed the parser's stack; and files of 40,000
    keys and of 200,000 attribute names, which once took seconds to read. */
void seedCorpus(const juce::File& folder)
{
    if (!folder.isDirectory() || folder.getNumberOfChildFiles(juce::File::findFiles) > 0)
        return;
    juce::String deepFile = "<PROPERTIES>", deepEntry;
    for (int i = 0; i < 27000; ++i)
    {
        deepFile << "<VALUE>";
        deepEntry << "&lt;TEMPLATES&gt;";
    }
    folder.getChildFile("deep-file").replaceWithText(deepFile);
    juce::String manyKeys = "<PROPERTIES>", manyNames = "<PROPERTIES><VALUE name=\"lowNote\" val=\"40\"";
    for (int i = 0; i < 40000; ++i)
        manyKeys << "<VALUE name=\"k" << i << "\" val=\"1\"/>";
    for (int i = 0; i < 200000; ++i)
        manyNames << " a" << i << "=\"\"";
    folder.getChildFile("many-keys").replaceWithText(manyKeys + "</PROPERTIES>");
    folder.getChildFile("many-attribute-names").replaceWithText(manyNames + "/></PROPERTIES>");
    folder.getChildFile("deep-templates")
        .replaceWithText("<PROPERTIES><VALUE name=\"templates\" val=\"" + deepEntry + "\"/></PROPERTIES>");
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
    using namespace sv::autosampler;
    const auto file = scratch().getChildFile("Sonvarex Orvel.muestreador");
    scratch().deleteRecursively();
    scratch().createDirectory();
    file.replaceWithData(data, size);

    const auto props = openSettingsFile(file);
    const auto s = readSettings(*props);
    const auto inSteps = std::find(std::begin(kSteps), std::end(kSteps), s.step) != std::end(kSteps);
    if (s.channel < 1 || s.channel > 16 || s.inputPair < 0 || s.inputPair >= kMaxInputs
        || s.lowNote < kLowestNote || s.lowNote > kHighestNote || s.highNote < kLowestNote || s.highNote > kHighestNote
        || ! inSteps || s.layers < 1 || s.layers > 8 || s.msb < 0 || s.msb > 127 || s.lsb < 0 || s.lsb > 127
        || ! (s.hold >= kHoldMinSeconds && s.hold <= kHoldMaxSeconds)
        || ! (s.tail >= kTailMinSeconds && s.tail <= kTailMaxSeconds))
        __builtin_trap();

    const auto templates = templatesFromText(props->getValue("templates"));
    const auto back = templatesFromText(templatesToText(templates));
    if (back.size() != templates.size())
        __builtin_trap();
    for (size_t i = 0; i < back.size(); ++i)
        if (back[i].name != templates[i].name || back[i].messages != templates[i].messages)
            __builtin_trap();

    estimateText(s, 48000.0);
    noteName(s.lowNote);
    return 0;
}
