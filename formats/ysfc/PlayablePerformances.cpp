/*
 * Picks the performances a library can play in full by filtering its performance list in order. A
 * performance is kept only when it has no drum parts, no missing switched-on elements, and at
 * least one part that would sound. FM parts are checked first, then switched-on sample elements
 * through elementPlayable.
 */
#include "formats/ysfc/PlayablePerformances.h"

#include <algorithm>

namespace sv::ysfc
{
namespace
{
bool soundsSomething(const Performance& performance, const Library& library)
{
    const bool fm = std::any_of(performance.fmParts.begin(), performance.fmParts.end(),
                                [](const FmPart& part) { return part.on && part.volume > 0; });
    if (fm)
        return true;
    // Sample parts are stored only when switched on with volume above 0, so just their elements
    // need checking.
    return std::any_of(performance.awmParts.begin(), performance.awmParts.end(), [&](const AwmPart& part) {
        return std::any_of(part.elements.begin(), part.elements.end(), [&](const AwmElement& element) {
            return element.on && elementPlayable(element, library);
        });
    });
}
} // namespace

std::vector<int> playablePerformances(const Library& library)
{
    std::vector<int> indices;
    const auto& performances = library.performances;
    for (std::size_t i = 0; i < performances.size(); ++i)
    {
        const auto& performance = performances[i];
        // The two counter tests run first, so soundsSomething only walks the parts of performances
        // that could still pass.
        if (performance.drumParts == 0 && performance.missingElements == 0 && soundsSomething(performance, library))
            indices.push_back(static_cast<int>(i));
    }
    return indices;
}
} // namespace sv::ysfc
