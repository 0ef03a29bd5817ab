#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

namespace sv::io
{
/** Builds a file-system path from UTF-8 bytes; on POSIX the native form is those bytes. */
std::filesystem::path pathFromUtf8(const std::string& text);

/** Moves the file at `from` over `to`, replacing it atomically. Returns 0 on success and -1 on
    any failure; never throws. A failed move leaves `from` in place. */
int renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

/** The cause of a failed write as the end of a Spanish sentence (": no cabe en el disco …"),
    for the system error numbers a user can act on: a full disk or quota, a missing permission,
    a read-only disk, an I/O error. Empty for any other number (0 included). UTF-8. */
std::string writeFailureCause(int systemError);

/** Whether files can be made in `folder`, or in the nearest folder above it that exists when
    it does not (where it would be made): empty when they can, else the cause as the end of a
    Spanish sentence, as `writeFailureCause` gives it, ": no es una carpeta." for a path that
    is a file, or "." for any other cause. Leaves nothing behind: the test file it makes has no
    name and goes when it is closed; where the file system makes no such files, the folder's
    permissions and the disk's read-only flag answer. UTF-8. */
std::string folderWriteProblem(const std::filesystem::path& folder);

/** "No se pudo guardar " + `target`, followed by the cause when `systemError` names one. */
std::string saveFailureText(const std::string& target, int systemError);

/** A regular file open for reading. The open never blocks and anything that is not a regular
    file (a FIFO, a device, a directory) is refused, so a reader given such a path answers at
    once instead of waiting for a writer that never comes. One thread at a time; closes the
    file when it goes. */
class RegularFile
{
public:
    /** Opens the file at `path`; `isOpen` tells whether it is a regular file now open. */
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool isOpen() const noexcept { return descriptor >= 0; }
    /** Size in bytes when it was opened; 0 when not open. */
    uint64_t size() const noexcept { return length; }
    /** Reads up to `count` bytes at the current position into `into`; returns how many were
        read, fewer only at the end of the file or on a read error. */
    std::size_t read(void* into, std::size_t count) noexcept;
    /** Reads up to `count` bytes at `offset` into `into`, leaving the current position alone;
        returns how many were read, fewer only at the end of the file or on a read error. When
        fewer, `systemError` (may be null) receives the read's error number, or 0 at the end of
        the file. Any thread, several at once. */
    std::size_t readAt(uint64_t offset, void* into, std::size_t count, int* systemError = nullptr) const noexcept;
    /** Tells the system that the file will be read from start to end, so that it reads ahead
        further. A hint only. */
    void adviseSequential() const noexcept;
    /** The whole file when it holds at most `limit` bytes; nothing when it holds more (also
        when it grew past `limit` since it was opened). */
    std::optional<std::vector<unsigned char>> readWhole(std::size_t limit) const;

private:
    int descriptor = -1;
    uint64_t length = 0;
};

/** A stream buffer over a regular file, for readers that take a std::istream: the file opens
    as `RegularFile` opens it, so a FIFO or a device never blocks the reader. It stops handing
    out bytes once `stop` (may be empty) says so, so that even the read of a large file ends
    early (the reader then fails). Seeks within the bytes at hand cost no read, which keeps
    many small scattered reads cheap; large reads go straight to the caller. The end is the
    file's size when it was opened. Reading only; one thread at a time. */
class RegularFileBuffer : public std::streambuf
{
public:
    explicit RegularFileBuffer(const RegularFile& fileToRead, std::function<bool()> stop = {});

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* into, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type target, std::ios_base::openmode which) override;

private:
    static constexpr std::streamsize kDirectReadBytes = 1 << 20;

    std::uint64_t position() const noexcept { return bufferStart + static_cast<std::uint64_t>(gptr() - eback()); }
    bool stopped() const { return stopRequested && stopRequested(); }

    const RegularFile& file;
    std::function<bool()> stopRequested;
    std::array<char, 16384> buffer {};
    std::uint64_t bufferStart = 0; ///< file offset of the first byte in `buffer`
};
} // namespace sv::io
