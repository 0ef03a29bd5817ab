#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sv::npno
{
/** The bytes a piano is read from: memory the caller holds, or a file read piece by piece.
    Reading copies from a file instead of mapping it, so a file that shrinks or fails while it
    is read answers with a failure instead of a signal. Several workers read at once. */
class ByteSource
{
public:
    /** Why some bytes could not be had. */
    enum class Failure
    {
        none,
        shortened, ///< the source ended before them (a file cut while it was read)
        unreadable ///< the system failed to read them (an I/O error of the disk)
    };

    virtual ~ByteSource() = default;

    /** The source's size in bytes (a file's when it was opened). */
    virtual int64_t length() const noexcept = 0;

    /** Bytes offset .. offset + count - 1: a pointer into the source's own memory, or into
        `buffer`, grown as needed and filled with them. Null, with `failure` set, when they cannot
        all be had. May throw std::bad_alloc. Any thread; each caller passes its own buffer. */
    virtual const uint8_t* view(int64_t offset, std::size_t count, std::vector<uint8_t>& buffer,
                                Failure& failure) const = 0;
};

/** Bytes already in memory; they must stay valid and unchanged while it is read. */
class MemorySource final : public ByteSource
{
public:
    MemorySource(const uint8_t* bytes, int64_t byteCount) noexcept : data(bytes), size(byteCount) {}

    int64_t length() const noexcept override { return size; }

    const uint8_t* view(int64_t offset, std::size_t count, std::vector<uint8_t>&, Failure& failure) const override
    {
        if (offset < 0 || offset > size || int64_t(count) > size - offset)
        {
            failure = Failure::shortened;
            return nullptr;
        }
        return data + offset;
    }

private:
    const uint8_t* data;
    int64_t size;
};
} // namespace sv::npno
