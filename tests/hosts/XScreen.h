#pragma once

#include <cstdint>
#include <vector>

/** The test host's own connection to the X server ($DISPLAY): clicks made through the server,
    as a user's would reach whichever window is under the pointer, and what the screen shows.
    Kept apart from the hosting code because Xlib's macros clash with the framework's names.
    Message thread only. */
class XScreen
{
public:
    /** Opens the connection and interns the atoms a window manager would (WM_PROTOCOLS and
        friends): on a bare server without one, the framework's windows would name atom 0 and
        Xlib would end the process. The connection stays open so the server keeps them. */
    XScreen();
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    bool isOpen() const noexcept { return display != nullptr; }

    /** Moves the pointer to (x, y) on the screen and presses and releases the first button;
        returns once the server has taken the events. */
    void click(int x, int y);

    /** How many windows deep the point (x, y) lies below the root: 1 on a top-level window, 2
        on a child of it, and so on; 0 where no window is mapped. */
    int depthAt(int x, int y);

    /** Top-level windows mapped now. */
    int mappedTopLevelWindows();

    /** A plain top-level window of this connection, mapped, for a plug-in's UI to open inside;
        0 when the server refuses. */
    unsigned long openWindow(int x, int y, int width, int height);
    void closeWindow(unsigned long window);

    struct Picture
    {
        int width = 0;
        int height = 0;
        std::vector<std::uint32_t> argb; ///< row by row, opaque 0xffrrggbb
    };

    /** What the screen shows now, (0, 0) to (width, height); the screen is taken to be 24-bit
        TrueColor (xvfb-run -s "-screen 0 1280x1024x24"). */
    Picture capture(int width, int height);

private:
    void* display = nullptr; ///< Display*
};
