#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace sv
{
/** Shows `folder` in the desktop's file manager: starts `xdg-open <folder>` as a child process
    with an argument list (no shell, so no character of the path is ever interpreted), and does
    not wait for it. A file shows its parent folder; a path that does not exist does nothing.
    Message thread (any thread is safe). Returns true when the viewer was started (or the test
    hook took the call). */
bool revealFolder(const juce::File& folder);

/** Test seam: while set, `revealFolder` hands the folder it would show to `hook` and starts
    nothing. An empty function restores the real behaviour. Message thread. */
void setRevealFolderHook(std::function<void(const juce::File&)> hook);
} // namespace sv
