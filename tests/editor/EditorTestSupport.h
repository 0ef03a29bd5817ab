#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "tests/support/TestOutput.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages); // the framework's own (Linux)
}

namespace sv::test
{
/** Makes X errors non-fatal, as a host does: without a window manager (Xvfb) JUCE's windows ask
    for properties whose atoms do not exist, and Xlib's default handler would end the process. */
inline void ignoreXErrors()
{
    static const bool installed = []
    {
        using Handler = int (*)(void*, void*);
        using SetHandler = Handler (*)(Handler);
        if (void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL))
            if (auto set = reinterpret_cast<SetHandler>(dlsym(x11, "XSetErrorHandler")))
            {
                set([](void*, void*) { return 0; });
                return true;
            }
        return false;
    }();
    (void) installed;
}

/** Delivers the message thread's messages (timers, async updates) for `ms` milliseconds, and
    in any case every message posted before the call, however slowly the machine runs: a marker
    posted now runs after them. */
inline void pump(int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(ms);
    auto delivered = std::make_shared<bool>(false);
    if (!juce::MessageManager::callAsync([delivered] { *delivered = true; }))
        *delivered = true; // the loop is ending: nothing more will run
    while (!*delivered || juce::Time::getMillisecondCounter() < end)
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
}

/** Delivers the message thread's messages until `done` holds; `timeoutMs` only bounds a
    failure. Returns whether `done` held. */
template <typename Predicate>
bool pumpUntil(Predicate done, int timeoutMs = 60000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    }
    return true;
}

/** Runs the message loop until every timer callback due within `delayMs` of now has run:
    a marker scheduled now with that delay is called after them (the framework calls its
    timers in the order they fall due, earlier schedules first among equals). */
inline bool pumpPastDelay(int delayMs, int timeoutMs = 60000)
{
    auto reached = std::make_shared<bool>(false);
    juce::Timer::callAfterDelay(delayMs, [reached] { *reached = true; });
    return pumpUntil([reached] { return *reached; }, timeoutMs);
}

/** A mouse event at (x, y) in `c`'s coordinates, as the framework would deliver it. */
inline juce::MouseEvent mouseAt(juce::Component& c, float x, float y, int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), { x, y }, {}, 1.0f, 0.0f, 0.0f, 0.0f,
                            0.0f, &c, &c, now, { x, y }, now, clicks, false);
}

/** The component drawn into an image at scale 1, children included. */
inline juce::Image snapshot(juce::Component& c)
{
    return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
}

inline ::testing::AssertionResult pixelIs(const juce::Image& image, int x, int y, juce::uint32 argb)
{
    const auto found = image.getPixelAt(x, y).getARGB();
    if (found == argb)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is 0x"
                                         << juce::String::toHexString(static_cast<int>(found)) << ", not 0x"
                                         << juce::String::toHexString(static_cast<int>(argb));
}

/** Number of pixels of `image` inside `area` whose colour differs from `argb`. */
inline int pixelsOtherThan(const juce::Image& image, juce::Rectangle<int> area, juce::uint32 argb)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt(x, y).getARGB() != argb)
                ++n;
    return n;
}

/** Where PNG screenshots of the tests go: "editor-screenshots" in the build's test folder, or
    the folder SV_SCREENSHOT_DIR names. */
inline juce::File screenshotFolder()
{
    return juce::File(juce::String(screenshotPath().string()));
}

inline void savePng(const juce::Image& image, const juce::String& name)
{
    const auto file = screenshotFolder().getChildFile(name + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (out.openedOk())
        juce::PNGImageFormat().writeImageToStream(image, out);
}
} // namespace sv::test
