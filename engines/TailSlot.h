#pragma once

#include <iterator>

namespace sv
{
/** The slot a voice taken over by a new note fades out in: the first free one, else the one
    that has faded longest (the lowest age stamp). `isFree(slot)` and `age(slot)` read the
    engine's own voice fields. */
template <typename Slots, typename IsFree, typename Age>
auto& tailSlot(Slots& slots, IsFree isFree, Age age) noexcept
{
    auto* chosen = &*std::begin(slots);
    for (auto& slot : slots)
    {
        if (isFree(slot))
            return slot;
        if (age(slot) < age(*chosen))
            chosen = &slot;
    }
    return *chosen;
}
} // namespace sv
