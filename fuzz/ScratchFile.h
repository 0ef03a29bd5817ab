#pragma once

// An in-memory file that the readers' path entry points can open: the fuzz targets write each
// input into it and hand its /proc path to the reader, so the opening and sizing code runs too.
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
};
} // namespace sv::fuzz
