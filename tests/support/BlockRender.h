#pragma once

// Rendering an engine in host blocks of chosen sizes, and comparing two renders bit for bit:
// what the tests that hold an engine against its reference, or against itself under other
// block splits, share.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

namespace sv::test
{
struct StereoAudio
{
    std::vector<float> left, right;
};

/** Renders `length` samples of `engine` in blocks of the sizes in `blocks`, cycled; a 0 there
    draws a size from 1 to 300. `applyDue(pos)` applies whatever falls at sample `pos` and returns
    where the next event falls (`length` or beyond when none does): no block runs past it. */
template <typename Engine, typename ApplyDue>
StereoAudio renderInBlocks(Engine& engine, int length, const std::vector<int>& blocks, ApplyDue applyDue)
{
    StereoAudio a;
    a.left.assign(static_cast<std::size_t>(length), 0.0f);
    a.right.assign(static_cast<std::size_t>(length), 0.0f);
    std::mt19937 random(99u);
    std::size_t step = 0;
    int pos = 0;
    while (pos < length)
    {
        const int nextEvent = applyDue(pos);
        int n = blocks[step++ % blocks.size()];
        if (n == 0)
            n = 1 + static_cast<int>(random() % 300);
        n = std::min({n, length - pos, std::max(nextEvent - pos, 1)});
        engine.render(a.left.data() + pos, a.right.data() + pos, n);
        pos += n;
    }
    return a;
}

/** Index of the first sample whose bits differ, or the length when none does. */
inline std::size_t firstDifference(const StereoAudio& got, const StereoAudio& expected)
{
    for (std::size_t i = 0; i < got.left.size(); ++i)
        if (std::memcmp(&got.left[i], &expected.left[i], sizeof(float)) != 0
            || std::memcmp(&got.right[i], &expected.right[i], sizeof(float)) != 0)
            return i;
    return got.left.size();
}
} // namespace sv::test
