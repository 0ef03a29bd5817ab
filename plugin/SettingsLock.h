#pragma once

#include <juce_core/juce_core.h>

namespace sv::settings
{
/** A write lock on `lockFile` (made, with its folder, when missing), held against other
    processes while one of them rewrites a settings file beside it, and released on every way
    out of its scope. It waits up to `timeoutMs` for another holder. Record locks belong to the
    process, so instances and threads of one process also need a lock of their own around it.
    Any thread. */
class ProcessLock
{
public:
    explicit ProcessLock(const juce::File& lockFile, int timeoutMs = 5000);
    ~ProcessLock();

    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

    /** False when the lock file could not be opened or made (a folder that cannot be made), or
        is no regular file (a FIFO, a device, a folder). */
    bool isOpen() const noexcept { return fd >= 0; }
    /** True when this process holds the lock. */
    bool isLocked() const noexcept { return locked; }

private:
    int fd = -1;
    bool locked = false;
};
} // namespace sv::settings
