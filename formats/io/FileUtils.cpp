/*
 * Wraps POSIX file calls for the rest of the program: UTF-8 text to paths, renames that answer 0
 * or -1, Spanish sentence endings for write errors, a check of whether a folder can take a new
 * file, a read-only handle that keeps only regular files, and a std::streambuf reading through
 * that handle. RegularFile owns its descriptor and closes it on destruction. RegularFileBuffer
 * holds a reference to a RegularFile and reads with positioned reads, so the descriptor's own
 * offset is left alone. bufferStart is the file offset the get area was filled from, and seeks and
 * direct reads keep it in step.
 */
#include "formats/io/FileUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sv::io
{
std::filesystem::path pathFromUtf8(const std::string& text)
{
    // Building from char8_t makes the bytes count as UTF-8 whatever the narrow encoding of the
    // locale is.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

int renameFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    // The error_code overload does not throw, and every failure becomes -1 with its cause dropped.
    return ec ? -1 : 0;
}

std::string writeFailureCause(int systemError)
{
    // Every answer starts with ": " or is empty, so it can follow a sentence that names the
    // target; codes not listed here give an empty string.
    switch (systemError)
    {
        case ENOSPC:
        case EFBIG:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return ": no cabe en el disco (est\xc3\xa1 lleno o no admite un archivo tan grande).";
        case EACCES:
        case EPERM:
            return ": no hay permiso para escribir en esa carpeta.";
        case EROFS:
            return ": el disco es de solo lectura.";
        case EIO:
            return ": el disco dio un error al escribir.";
        default:
            return {};
    }
}

std::string folderWriteProblem(const std::filesystem::path& folder)
{
    std::error_code ec;
    auto existing = folder;
    // Climbs to the nearest ancestor that exists, since a missing folder can still be created: for
    // /a/b/c with only /a present, /a is checked. An error from exists counts as missing. With no
    // ancestor found, the answer is a bare ".".
    while (!std::filesystem::exists(existing, ec))
    {
        const auto parent = existing.parent_path();
        if (parent.empty() || parent == existing)
            return ".";
        existing = parent;
    }
    struct stat info {};
    if (::stat(existing.c_str(), &info) != 0)
        return ".";
    if (!S_ISDIR(info.st_mode))
        return ": no es una carpeta.";

#ifdef O_TMPFILE
    // An unnamed temporary file is created in the folder and vanishes on close, so this tries a
    // real creation without leaving a name behind.
    const int probe = ::open(existing.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0)
    {
        ::close(probe);
        return {};
    }
    const int systemError = errno;
    // File systems without unnamed files answer one of these; the others are the answer.
    const bool unsupported = systemError == EOPNOTSUPP || systemError == EISDIR || systemError == EINVAL;
    if (!unsupported)
    {
        const auto cause = writeFailureCause(systemError);
        return cause.empty() ? "." : cause;
    }
#endif
    // Creating an entry in a directory needs both write and search permission.
    if (::access(existing.c_str(), W_OK | X_OK) == 0)
        return {};
    const auto cause = writeFailureCause(errno);
    return cause.empty() ? "." : cause;
}

std::string saveFailureText(const std::string& target, int systemError)
{
    // With an error code writeFailureCause does not list, the text ends right after the target,
    // with no cause and no full stop.
    return "No se pudo guardar " + target + writeFailureCause(systemError);
}

RegularFile::RegularFile(const std::filesystem::path& path)
{
    // Non-blocking, so that opening a FIFO without a writer returns at once; the descriptor is
    // kept only when it is a regular file (for which the flag changes nothing).
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened < 0)
        return;
    struct stat info {};
    // A negative size is rejected so that the cast to uint64_t below keeps its value.
    if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
    {
        ::close(opened);
        return;
    }
    descriptor = opened;
    // This is the size when the file was opened; readWhole uses it to notice growth.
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
    // Repeats because one read may return fewer bytes, and retries on EINTR. The end of the file
    // or any other error stops the loop, and the answer is the count read so far, with no error
    // reported.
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

std::size_t RegularFile::readAt(uint64_t offset, void* into, std::size_t count, int* systemError) const noexcept
{
    int failure = descriptor < 0 ? EBADF : 0;
    std::size_t done = 0;
    while (failure == 0 && done < count)
    {
        const auto at = offset + done;
        // An offset beyond the range of off_t ends the read short with failure still 0.
        if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
            break;
        const auto got = ::pread(descriptor, static_cast<char*>(into) + done, count - done, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failure = errno;
        // Zero bytes is the end of the file: the loop stops with no error.
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    if (systemError != nullptr)
        *systemError = done < count ? failure : 0;
    return done;
}

void RegularFile::adviseSequential() const noexcept
{
    if (descriptor >= 0)
        ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::optional<std::vector<unsigned char>> RegularFile::readWhole(std::size_t limit) const
{
    if (length > limit)
        return std::nullopt;
    // One byte more than the file held when opened shows one that grew since; only then is
    // the rest read, up to one byte more than allowed.
    std::vector<unsigned char> data(static_cast<std::size_t>(length) + 1);
    auto got = readAt(0, data.data(), data.size());
    if (got == data.size())
    {
        data.resize(limit + 1);
        got += readAt(got, data.data() + got, data.size() - got);
    }
    if (got > limit)
        return std::nullopt;
    data.resize(got);
    return data;
}

RegularFileBuffer::RegularFileBuffer(const RegularFile& fileToRead, std::function<bool()> stop)
    : file(fileToRead), stopRequested(std::move(stop))
{
    // An empty get area makes the first read call underflow.
    setg(buffer.data(), buffer.data(), buffer.data());
}

RegularFileBuffer::int_type RegularFileBuffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    // The stop request is checked only once the held bytes are used up, so those bytes are still
    // served.
    if (stopped())
        return traits_type::eof();
    const auto start = position();
    const auto got = file.readAt(start, buffer.data(), buffer.size());
    bufferStart = start;
    setg(buffer.data(), buffer.data(), buffer.data() + got);
    return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

std::streamsize RegularFileBuffer::xsgetn(char* into, std::streamsize count)
{
    std::streamsize done = 0;
    while (done < count)
    {
        if (gptr() == egptr())
        {
            const auto left = count - done;
            // Requests at least as large as the buffer skip it and are read in pieces of at most
            // kDirectReadBytes.
            if (left >= static_cast<std::streamsize>(buffer.size()))
            {
                // Large reads go straight to the caller, a piece at a time.
                if (stopped())
                    break;
                const auto start = position();
                const auto piece = static_cast<std::size_t>(std::min<std::streamsize>(left, kDirectReadBytes));
                const auto got = file.readAt(start, into + done, piece);
                // The buffer is left empty with bufferStart just past the bytes read, so the
                // position carries on from there.
                bufferStart = start + got;
                setg(buffer.data(), buffer.data(), buffer.data());
                done += static_cast<std::streamsize>(got);
                // A short piece means the end of the file or an error, so the loop stops with what
                // it has.
                if (got < piece)
                    break;
                continue;
            }
            if (traits_type::eq_int_type(underflow(), traits_type::eof()))
                break;
        }
        const auto available = std::min<std::streamsize>(egptr() - gptr(), count - done);
        std::memcpy(into + done, gptr(), static_cast<std::size_t>(available));
        gbump(static_cast<int>(available));
        done += available;
    }
    return done;
}

RegularFileBuffer::pos_type RegularFileBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                       std::ios_base::openmode which)
{
    // The buffer only reads, so seeking the output position fails.
    if ((which & std::ios_base::in) == 0)
        return pos_type(off_type(-1));
    std::int64_t base = 0;
    if (direction == std::ios_base::cur)
        base = static_cast<std::int64_t>(position());
    else if (direction == std::ios_base::end)
        base = static_cast<std::int64_t>(file.size());
    // Refuses a sum that would overflow and a target before the start; a target past the end is
    // allowed.
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0)
        return pos_type(off_type(-1));
    const auto target = static_cast<std::uint64_t>(base + offset);

    const auto held = static_cast<std::uint64_t>(egptr() - eback());
    // A target within the filled bytes, their end included, only moves the get pointer. Any other
    // target empties the area, and the next read starts there.
    if (target >= bufferStart && target - bufferStart <= held)
    {
        setg(eback(), eback() + (target - bufferStart), egptr());
    }
    else
    {
        bufferStart = target;
        setg(buffer.data(), buffer.data(), buffer.data());
    }
    return pos_type(off_type(target));
}

RegularFileBuffer::pos_type RegularFileBuffer::seekpos(pos_type target, std::ios_base::openmode which)
{
    return seekoff(off_type(target), std::ios_base::beg, which);
}
} // namespace sv::io
