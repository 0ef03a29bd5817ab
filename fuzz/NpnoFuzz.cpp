// Feeds arbitrary bytes to the Nord piano reader: from memory, from a file through
// sv::loadPiano, and to the identity reader of the library scan. The strokes are decoded on the
// calling thread (one worker), which keeps the target fast; one input in sixteen (by its size)
// is decoded on two workers, so the threaded path stays covered.
#include "formats/npno/PianoReader.h"

#include <cstdio>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace
{
/** An in-memory file that sv::loadPiano can open by path. */
struct ScratchFile
{
    int descriptor = ::memfd_create("npno-fuzz", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(descriptor);

    bool write(const uint8_t* data, size_t size) const
    {
        if (descriptor < 0 || ::ftruncate(descriptor, 0) != 0)
            return false;
        size_t done = 0;
        while (done < size)
        {
            const ssize_t n = ::pwrite(descriptor, data + done, size - done, off_t(done));
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const ScratchFile file;

    (void) sv::npno::readIdentity(data, size);

    std::atomic<float> progress {0.0f};
    std::atomic<bool> cancel {false};
    std::string error;
    const int workers = size % 16 == 0 ? 2 : 1;
    auto sound = sv::npno::readPiano(data, size, "fuzz.npno", error, &progress, &cancel, {}, workers);
    if (sound == nullptr && error.empty())
        __builtin_trap(); // every failure must say why

    if (file.write(data, size))
    {
        std::string fileError;
        auto fromFile = sv::loadPiano(file.path, fileError, nullptr, nullptr, {true, false}, 1);
        if ((fromFile == nullptr) != (sound == nullptr) && fileError.find("Cancelado") == std::string::npos)
        {
            // The same bytes read from a file fail the same way, release strokes aside.
            const bool releaseOnly = sound == nullptr && error.rfind("El piano está dañado", 0) == 0;
            if (!releaseOnly)
                __builtin_trap();
        }
    }
    return 0;
}
