#pragma once

#include "sampling/SelfSampler.h"

#include <atomic>
#include <cmath>
#include <set>

namespace sv::test
{
/** How the fake player sounds. */
struct FakeSound
{
    int channels = 1;
    double fallDbPerSecond = 0.0; ///< level change while held (negative rises)
    int releaseFrames = 0;        ///< linear fade after the note-off; -1 never ends
    std::set<int> silentNotes;    ///< notes that make no sound at all
    std::atomic<bool>* cancelAfterRenders = nullptr; ///< raised after `renders` calls
    int renders = 0;
};

/** A deterministic note source: a cosine of period 96 frames (500 Hz) at velocity / 254,
    falling by `fallDbPerSecond` while held and fading out over `releaseFrames` after the
    note-off. The right channel is the left one at 0.9. */
class FakePlayer final : public sv::selfsample::Player
{
public:
    explicit FakePlayer(const FakeSound& s) : sound(s) {}

    void on(int note, int velocity) override
    {
        if (sound.silentNotes.count(note) == 0)
        {
            amplitude = velocity / 254.0;
            sounding = true;
        }
    }
    void off(int) override { released = true; }
    void render(float* left, float* right, int n) override
    {
        if (sound.cancelAfterRenders != nullptr && ++renderCount >= sound.renders)
            sound.cancelAfterRenders->store(true);
        for (int i = 0; i < n; ++i, ++frame)
        {
            double g = 0.0;
            if (sounding)
            {
                const double t = (released ? offFrame : frame) / 48000.0;
                g = amplitude * std::pow(10.0, -sound.fallDbPerSecond * t / 20.0);
                if (released)
                {
                    if (sound.releaseFrames >= 0)
                        g *= std::max(0.0, 1.0 - static_cast<double>(frame - offFrame) / std::max(sound.releaseFrames, 1));
                }
            }
            const float x = static_cast<float>(g * std::cos(2.0 * 3.141592653589793 * (frame % 96) / 96.0));
            left[i] = x;
            right[i] = 0.9f * x;
        }
        if (!released)
            offFrame = frame;
    }
    bool silent() const override
    {
        return !sounding || (released && sound.releaseFrames >= 0 && frame - offFrame >= sound.releaseFrames);
    }
    int channels() const override { return sound.channels; }

private:
    FakeSound sound;
    double amplitude = 0.0;
    bool sounding = false;
    bool released = false;
    long frame = 0;
    long offFrame = 0;
    int renderCount = 0;
};

inline sv::selfsample::PlayerFactory fakeFactory(const FakeSound& s)
{
    return [s] { return std::make_unique<FakePlayer>(s); };
}
} // namespace sv::test
