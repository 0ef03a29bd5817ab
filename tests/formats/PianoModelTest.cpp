#include "formats/npno/PianoSound.h"

#include <gtest/gtest.h>

namespace
{
sv::npno::Piano pianoWith(const std::vector<sv::npno::Stroke>& strokes)
{
    sv::npno::Piano p;
    p.strokes = strokes;
    for (size_t i = 0; i < p.strokes.size(); ++i)
        p.strokes[i].index = int(i);
    return p;
}

sv::npno::Stroke stroke(int group, int type, int level)
{
    sv::npno::Stroke s;
    s.group = group;
    s.type = type;
    s.level = level;
    return s;
}

TEST(PianoModel, StrokeForPicksTheLayerNearestTheVelocity)
{
    // Group 1 has main strokes at 0, 60 and 200 (0.1 dB); other groups and types are decoys.
    const auto piano = pianoWith({stroke(0, 0, 0), stroke(1, 0, 0), stroke(1, 2, 30), stroke(1, 0, 60),
                                  stroke(2, 0, 60), stroke(1, 0, 200), stroke(1, 1, 0)});
    struct Case
    {
        int group, velocity, levelOffset, type, expected;
    };
    const Case cases[] = {
        {1, 127, 0, 0, 1},   // x = 0
        {1, 127, 30, 0, 3},  // 30 >= 60 - 30: the second layer
        {1, 127, 29, 0, 1},  // 29 < 30: stays on the first
        {1, 127, 130, 0, 5}, // 130 >= 200 - 70
        {1, 127, 129, 0, 3},
        {1, 12, 0, 0, 5},    // below velocity 13 the velocity alone asks for 200
        {1, 0, 0, 0, 5},     // velocity clamped to 1
        {1, 200, 29, 0, 1},  // velocity clamped to 127
        {1, 64, 0, 0, 3},    // -200 log10(64 / 127) = 59.5: past the midpoint 30
        {1, 127, 0, 1, 6},
        {1, 127, 0, 2, 2},
        {1, 127, 0, 3, -1},
        {3, 127, 0, 0, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "group " << c.group << " velocity " << c.velocity << " offset "
                                        << c.levelOffset << " type " << c.type);
        EXPECT_EQ(piano.strokeFor(c.group, c.velocity, c.levelOffset, c.type), c.expected);
    }
    EXPECT_EQ(sv::npno::Piano {}.strokeFor(0, 100, 0, 0), -1);
}

TEST(PianoModel, DisplayNameAddsTheVariant)
{
    sv::PianoSound sound;
    sound.piano.name = "Grand";
    EXPECT_EQ(sound.displayName(), "Grand");
    sound.piano.variant = "Bright";
    EXPECT_EQ(sound.displayName(), "Grand (Bright)");
}
} // namespace
