#pragma once

// An in-memory file that the readers' path entry points can open: the fuzz targets write each
// input into it and hand its /proc path (or a named link to it) to the reader, so the opening
// and sizing code runs too, without a file written, renamed and evicted on disk per input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace sv::fuzz
{
struct ScratchFile
{
    int descriptor = ::memfd_create("sv-fuzz", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(descriptor);

    /** Replaces the file's contents; false when it cannot. */
    bool write(const uint8_t* data, std::size_t size) const
    {
        if (descriptor < 0 || ::ftruncate(descriptor, 0) != 0)
            return false;
        std::size_t done = 0;
        while (done < size)
        {
            const ssize_t n = ::pwrite(descriptor, data + done, size - done, off_t(done));
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    }

    /** Makes `link` a symbolic link to this file, replacing whatever was there, so that code
        which picks a reader by the file name's extension opens it too; false when it cannot. */
    bool linkAs(const std::string& link) const
    {
        ::unlink(link.c_str());
        return descriptor >= 0 && ::symlink(path.c_str(), link.c_str()) == 0;
    }
};
} // namespace sv::fuzz
