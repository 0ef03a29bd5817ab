#include "plugin/SettingsLock.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace sv::settings
{
ProcessLock::ProcessLock(const juce::File& lockFile, int timeoutMs)
{
    lockFile.getParentDirectory().createDirectory();
    fd = ::open(lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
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
