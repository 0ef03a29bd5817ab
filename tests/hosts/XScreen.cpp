/*
 * Implements XScreen over one Xlib connection held as an untyped pointer, which every method casts
 * back through asDisplay. Queries that walk other programs' windows run inside an IgnoringErrors
 * scope, so a window vanishing mid-query yields a partial answer rather than ending the process.
 * Every call that changes the server's state ends with XSync, so callers observe its effect as
 * soon as the method returns.
 */
#include "XScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace
{
Display* asDisplay(void* d)
{
    return static_cast<Display*>(d);
}

// Returning 0 tells Xlib to carry on; the failed request simply has no result.
int ignoreError(Display*, XErrorEvent*)
{
    return 0;
}

/** Windows come and go while they are asked about (menus closing, other programs on the same
    display): an error about one that went meanwhile is no failure of the check. Xlib's own
    handler would end the process. */
class IgnoringErrors
{
public:
    // The previous handler is saved here and reinstated on destruction, so scopes may nest.
    explicit IgnoringErrors(Display* d) : display(d), previous(XSetErrorHandler(ignoreError)) {}
    ~IgnoringErrors()
    {
        // Flushes the scope's requests first: their errors arrive now and are ignored, rather than
        // later under the previous handler.
        XSync(display, False);
        XSetErrorHandler(previous);
    }
    IgnoringErrors(const IgnoringErrors&) = delete;
    IgnoringErrors& operator=(const IgnoringErrors&) = delete;

private:
    Display* display;
    XErrorHandler previous;
};
} // namespace

XScreen::XScreen()
{
    display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    // Interning with only_if_exists False creates each atom; the XSync below makes sure the server
    // holds them before the constructor returns.
    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                              "WM_STATE" })
        XInternAtom(asDisplay(display), name, False);
    XSync(asDisplay(display), False);
}

XScreen::~XScreen()
{
    if (display != nullptr)
        XCloseDisplay(asDisplay(display));
}

void XScreen::click(int x, int y)
{
    auto* d = asDisplay(display);
    // Screen -1 moves the pointer on the screen it is already on.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

int XScreen::depthAt(int x, int y)
{
    auto* d = asDisplay(display);
    const IgnoringErrors ignoring(d);
    const Window root = DefaultRootWindow(d);
    Window at = root;
    int depth = 0;
    for (;;)
    {
        int childX = 0, childY = 0;
        Window child = 0;
        // Each step descends to the mapped child of `at` containing the point. For a point on a
        // top-level window's child: root gives depth 1, then 2, then child 0 ends it with 2.
        if (!XTranslateCoordinates(d, root, at, x, y, &childX, &childY, &child) || child == 0)
            return depth;
        at = child;
        ++depth;
    }
}

int XScreen::mappedTopLevelWindows()
{
    auto* d = asDisplay(display);
    const IgnoringErrors ignoring(d);
    Window rootFound = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &rootFound, &parent, &children, &count))
        return 0;
    int mapped = 0;
    for (unsigned int i = 0; i < count; ++i)
    {
        XWindowAttributes attributes {};
        // A child whose attributes cannot be read (gone meanwhile) is not counted.
        if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable)
            ++mapped;
    }
    if (children != nullptr)
        XFree(children);
    return mapped;
}

unsigned long XScreen::openWindow(int x, int y, int width, int height)
{
    auto* d = asDisplay(display);
    const int screen = DefaultScreen(d);
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                              static_cast<unsigned>(height), 0, BlackPixel(d, screen),
                                              BlackPixel(d, screen));
    XMapWindow(d, window);
    XSync(d, False);
    return window;
}

void XScreen::closeWindow(unsigned long window)
{
    XDestroyWindow(asDisplay(display), window);
    XSync(asDisplay(display), False);
}

XScreen::Picture XScreen::capture(int width, int height)
{
    auto* d = asDisplay(display);
    Picture picture;
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // A refused grab returns a picture of width and height 0 with no pixels.
    if (image == nullptr)
        return picture;
    picture.width = width;
    picture.height = height;
    picture.argb.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.argb.push_back(0xff000000u | (static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xffffffu));
    XDestroyImage(image);
    return picture;
}
