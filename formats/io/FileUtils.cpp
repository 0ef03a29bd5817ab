#include "formats/io/FileUtils.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv::io
{
std::filesystem::path pathFromUtf8(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

int renameFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec ? -1 : 0;
}

RegularFile::RegularFile(const std::filesystem::path& path)
{
    // Non-blocking, so that opening a FIFO without a writer returns at once; the descriptor is
    // kept only when it is a regular file (for which the flag changes nothing).
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (opened < 0)
        return;
    struct stat info {};
    if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
    {
        ::close(opened);
        return;
    }
    descriptor = opened;
    length = static_cast<uint64_t>(info.st_size);
}

RegularFile::~RegularFile()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

std::size_t RegularFile::read(void* into, std::size_t count) noexcept
{
    if (descriptor < 0)
        return 0;
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < count)
    {
        const ssize_t got = ::read(descriptor, bytes + done, count - done);
        if (got > 0)
            done += static_cast<std::size_t>(got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return done;
}
} // namespace sv::io
