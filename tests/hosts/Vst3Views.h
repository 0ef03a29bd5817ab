#pragma once

#include <cstdint>
#include <string>

/** Shows the editors of several instances of the bundle's plug-in the way Carla does, through
    the VST3 interfaces themselves: each instance has a run loop of its own, which the host
    serves on its main thread and frees with the instance, and a view is detached either by
    removed() then setFrame(nullptr) or by setFrame(nullptr) then removed(). After each removal
    the editors that stay answer clicks made through the X server (a click on the organ tab's
    pilot light makes the controller report an edit of `organOnId`) and are drawn, also once
    hidden and shown again, a new editor shows and answers, and no removed instance's run loop
    is called again. The host then quits with an
    editor shown and another instance's view made but never shown, tearing everything down on
    a thread of its own while its main thread, the one that served the editors, waits for it.
    Needs an X display. Prints each failure; returns their number. */
int checkViewsWithRunLoopsOfTheirOwn(const std::string& bundlePath, std::uint32_t organOnId);
