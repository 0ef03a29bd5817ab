/*
 * Checks the name lookups for piano categories and organ models, including their fallbacks for
 * unknown numbers. It also checks playablePerformances, which picks out the performances of a YSFC
 * library that the engines can sound whole. Each performance case is tried alone, then all
 * together, to fix the order of the returned indices.
 */
#include "formats/npno/PianoCategories.h"
#include "formats/organ/OrganModels.h"
#include "formats/ysfc/PlayablePerformances.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace
{
TEST(LibraryNames, PianoCategories)
{
    // Numbers outside 1 to 16 (0, 17, 255, -1) fall back to "Other", as do 8 and 13.
    const std::pair<int, const char*> cases[] = {
        { 1, "Electric Grand" }, { 2, "Electric" }, { 3, "Electric Reed" }, { 4, "Clav" },
        { 5, "Grand" },          { 6, "Upright" },  { 7, "Harpsichord" },   { 8, "Other" },
        { 13, "Other" },         { 14, "Digital" }, { 15, "Misc" },         { 16, "Mallets" },
        { 0, "Other" },          { 17, "Other" },   { 255, "Other" },       { -1, "Other" },
    };
    for (const auto& [category, name] : cases)
    {
        SCOPED_TRACE(category);
        EXPECT_STREQ(sv::npno::pianoCategoryName(category), name);
    }
}

TEST(LibraryNames, OrganModels)
{
    // 6 and -1 fall back to "B3", the same name as model 0.
    const std::pair<int, const char*> cases[] = {
        { 0, "B3" },      { 1, "Vox" }, { 2, "Farfisa" }, { 3, "Pipe 1" },
        { 4, "Pipe 2" }, { 5, "B3 Bass" }, { 6, "B3" }, { -1, "B3" },
    };
    for (const auto& [model, name] : cases)
    {
        SCOPED_TRACE(model);
        EXPECT_STREQ(sv::organ::organModelName(model), name);
    }
}

using namespace sv::ysfc;

FmPart fmPart(bool on, int volume)
{
    FmPart part;
    part.on = on;
    part.volume = volume;
    return part;
}

// One switched-on element in bank 1 naming waveform `wave`, counted from 1 into library.waveforms.
AwmPart samplePart(int wave)
{
    AwmElement element;
    element.on = true;
    element.waveBank = 1;
    element.wave = wave;
    AwmPart part;
    part.elements.push_back(element);
    return part;
}

TEST(LibraryNames, PlayablePerformancesSoundWholeOnTheEngines)
{
    Library library;
    Waveform linear;
    // Two default keybanks count as linear. Setting the second to format 2 makes that waveform
    // compressed, and the third waveform has no keybanks, so samplePart(4) names nothing.
    linear.keybanks.resize(2);
    Waveform compressed = linear;
    compressed.keybanks[1].format = 2;
    library.waveforms = { linear, compressed, Waveform {} };

    struct Case
    {
        const char* what;
        Performance performance;
        bool playable;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* what, bool playable, auto&& change) {
        Performance performance;
        change(performance);
        cases.push_back({ what, std::move(performance), playable });
    };
    // An FM part sounds only when it is on and its volume is above 0; one such part is enough
    // beside others that are off.
    add("FM part on", true, [](Performance& p) { p.fmParts = { fmPart(false, 100), fmPart(true, 1) }; });
    add("FM part off", false, [](Performance& p) { p.fmParts = { fmPart(false, 100) }; });
    add("FM part silent", false, [](Performance& p) { p.fmParts = { fmPart(true, 0) }; });
    add("nothing at all", false, [](Performance&) {});
    add("sample element of a linear wave", true, [](Performance& p) { p.awmParts = { samplePart(1) }; });
    add("sample element of a compressed wave", false, [](Performance& p) { p.awmParts = { samplePart(2) }; });
    add("sample element of a wave without keybanks", false, [](Performance& p) { p.awmParts = { samplePart(3) }; });
    add("sample element past the waves", false, [](Performance& p) { p.awmParts = { samplePart(4) }; });
    add("sample element off", false, [](Performance& p) {
        p.awmParts = { samplePart(1) };
        p.awmParts[0].elements[0].on = false;
    });
    add("sample element in the instrument's memory", false, [](Performance& p) {
        p.awmParts = { samplePart(1) };
        p.awmParts[0].elements[0].waveBank = 0;
    });
    // A drum part or a missing element makes a performance unplayable even when an FM part sounds.
    add("a drum part", false, [](Performance& p) {
        p.fmParts = { fmPart(true, 100) };
        p.drumParts = 1;
    });
    add("a missing element", false, [](Performance& p) {
        p.fmParts = { fmPart(true, 100) };
        p.missingElements = 1;
    });

    std::vector<int> expected;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case is checked alone in a copy, then appended to the growing library. Its index is
        // the size before the push, so expected ends as {0, 4}: the FM-on case and the linear-wave
        // case.
        Library one = library;
        one.performances = { c.performance };
        EXPECT_EQ(playablePerformances(one).size(), c.playable ? 1u : 0u);
        if (c.playable)
            expected.push_back(static_cast<int>(library.performances.size()));
        library.performances.push_back(c.performance);
    }
    EXPECT_EQ(playablePerformances(library), expected) << "indices ascending, in the library's own order";
}
} // namespace
