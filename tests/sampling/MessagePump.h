#pragma once

#include "tests/support/TestOutput.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>

#include <functional>
#include <memory>

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace sv::test
{
/** Under Xvfb there is no window manager, so some atoms JUCE asks for do not exist; outside an
    application JUCE leaves the resulting X errors to Xlib's default handler, which ends the
    process. Windows in tests ignore them instead. Call after the GUI is initialised. */
inline void ignoreXErrors()
{
    static void* const x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (x11 == nullptr)
        return;
    using Handler = int (*)(void*, void*);
    using SetHandler = Handler (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(dlsym(x11, "XSetErrorHandler")))
        set([](void*, void*) { return 0; });
}

/** The GUI runtime for a test that opens windows. */
struct WindowRuntime
{
    WindowRuntime() { ignoreXErrors(); }
    juce::ScopedJuceInitialiser_GUI gui;
};

/** Dispatches the message thread's messages until `done` holds or `timeoutMs` pass (a bound
    for failures only). Returns whether `done` held. Message thread. */
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 120000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(2);
    }
    return true;
}

/** Dispatches what is pending for about `ms`, and in any case every message posted before the
    call (a marker posted now runs after them), however slowly the machine runs. */
inline void pumpFor(int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(ms);
    auto delivered = std::make_shared<bool>(false);
    if (!juce::MessageManager::callAsync([delivered] { *delivered = true; }))
        *delivered = true; // the loop is ending: nothing more will run
    pumpUntil([&] { return *delivered && juce::Time::getMillisecondCounter() > end; });
}

/** The topmost modal component as a `T`, or null. */
template <typename T>
T* modal()
{
    return dynamic_cast<T*>(juce::Component::getCurrentlyModalComponent());
}

/** The first descendant of `parent` that is a `T`. */
template <typename T>
T* findChild(juce::Component& parent)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* t = dynamic_cast<T*>(child))
            return t;
        if (auto* t = findChild<T>(*child))
            return t;
    }
    return nullptr;
}

/** The button of `parent` with this text, or null. */
inline juce::Button* findButton(juce::Component& parent, const juce::String& text)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* b = dynamic_cast<juce::Button*>(child); b != nullptr && b->getButtonText() == text)
            return b;
        if (auto* b = findButton(*child, text))
            return b;
    }
    return nullptr;
}

/** Saves a picture of `c` as a PNG in the screenshot folder and returns the file. */
inline juce::File snapshot(juce::Component& c, const juce::String& name)
{
    const juce::File folder(juce::String(screenshotPath().string()));
    const auto file = folder.getChildFile(name + ".png");
    file.deleteFile();
    const auto image = c.createComponentSnapshot(c.getLocalBounds());
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
    return file;
}
} // namespace sv::test
