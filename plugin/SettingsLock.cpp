#include "plugin/SettingsLock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv::settings
{
ProcessLock::ProcessLock(const juce::File& lockFile, int timeoutMs)
{
    lockFile.getParentDirectory().createDirectory();
    // Opened without blocking and kept only when it is a regular file: a FIFO or device in its
    // place could wait for a peer or never take a lock, and is left alone.
    const int opened = ::open(lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (opened < 0)
        return;
    struct stat info {};
    if (::fstat(opened, &info) != 0 || ! S_ISREG(info.st_mode))
    {
        ::close(opened);
        return;
    }
    fd = opened;
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    for (;;)
    {
        if (::fcntl(fd, F_SETLK, &request) == 0)
        {
            locked = true;
            return;
        }
        if ((errno != EACCES && errno != EAGAIN && errno != EINTR) || juce::Time::getMillisecondCounter() >= end)
            return;
        juce::Thread::sleep(10);
    }
}

ProcessLock::~ProcessLock()
{
    if (fd < 0)
        return;
    if (locked)
    {
        struct flock release {};
        release.l_type = F_UNLCK;
        release.l_whence = SEEK_SET;
        ::fcntl(fd, F_SETLK, &release);
    }
    ::close(fd);
}
} // namespace sv::settings
