// Window tests run on a bare X server (Xvfb) with no window manager. Such a server has not
// interned the ICCCM atoms a window manager would (WM_PROTOCOLS and friends), and JUCE's X11
// windowing looks them up without creating them, then sets a property named by atom 0, which
// the server rejects (BadAtom) and Xlib turns into an exit. This keeps one connection of its own
// open for the life of the test process, interning those atoms, so that every JUCE window the
// tests open finds them; the open connection also stops the server from resetting (and so
// forgetting them) whenever JUCE closes its own display between tests.

#include <cstdlib>
#include <dlfcn.h>
#include <initializer_list>

namespace
{
struct XServerAtoms
{
    XServerAtoms()
    {
        if (std::getenv("DISPLAY") == nullptr)
            return;
        library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;
        using OpenDisplay = void* (*)(const char*);
        using InternAtom = unsigned long (*)(void*, const char*, int);
        auto openDisplay = reinterpret_cast<OpenDisplay>(dlsym(library, "XOpenDisplay"));
        auto internAtom = reinterpret_cast<InternAtom>(dlsym(library, "XInternAtom"));
        if (openDisplay == nullptr || internAtom == nullptr)
            return;
        display = openDisplay(nullptr);
        if (display == nullptr)
            return;
        for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                 "WM_CHANGE_STATE", "WM_STATE"})
            internAtom(display, name, 0 /* create it */);
        if (auto sync = reinterpret_cast<int (*)(void*, int)>(dlsym(library, "XSync")))
            sync(display, 0);
    }

    // The connection and the library stay open until the process ends.
    void* library = nullptr;
    void* display = nullptr;
};

const XServerAtoms xServerAtoms;
} // namespace
