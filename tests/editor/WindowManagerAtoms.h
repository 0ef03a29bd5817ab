#pragma once

#include <dlfcn.h>

#include <cstdlib>

namespace sv::test
{
/** JUCE looks up a few window-manager atoms without creating them and passes a missing one
    (None) on to the X server, which a bare Xvfb without a window manager answers with an error
    that ends the process. A desktop's window manager always creates them; this makes them
    exist on the test display before the first window opens. Harmless where they exist. */
inline void createWindowManagerAtoms()
{
    static const bool done = [] {
        if (std::getenv("DISPLAY") == nullptr)
            return true;
        void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (x11 == nullptr)
            return true;
        using OpenDisplay = void* (*)(const char*);
        using InternAtom = unsigned long (*)(void*, const char*, int);
        auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
        auto intern = reinterpret_cast<InternAtom>(dlsym(x11, "XInternAtom"));
        if (open == nullptr || intern == nullptr)
            return true;
        // The connection stays open for the rest of the process: a server that loses its last
        // client resets and forgets the atoms again.
        if (void* display = open(nullptr))
            for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                      "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                      "_NET_WM_STATE_HIDDEN", "_NET_FRAME_EXTENTS", "_NET_WORKAREA" })
                intern(display, name, 0);
        return true;
    }();
    (void) done;
}
} // namespace sv::test
