#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace sv::test
{
/** A named pipe where a writer will create its ".part" file, read by a thread of its own, so
    that a test decides how far the writing gets: the thread reads the first bytes, then reads
    nothing more until `mayDrain` says so (the writer soon blocks on the full pipe), then reads
    to the end. With it a stop can be asked for while a write is certainly under way, without
    depending on how fast the machine is. The writer removes the pipe when it gives up, or moves
    it over the target when it finishes. */
class PipeTarget
{
public:
    /** `partPath` is where the writer's ".part" file goes. */
    explicit PipeTarget(const std::string& partPath, std::function<bool()> mayDrain)
        : drainWhen(std::move(mayDrain))
    {
        ::unlink(partPath.c_str());
        made = ::mkfifo(partPath.c_str(), 0600) == 0;
        // Opened before the writer comes, without waiting for it; the pipe reports no hang-up
        // until a writer has come and gone.
        fd = made ? ::open(partPath.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        if (fd >= 0)
            reader = std::thread([this] { read(); });
    }

    ~PipeTarget()
    {
        quit.store(true);
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            ::close(fd);
    }

    PipeTarget(const PipeTarget&) = delete;
    PipeTarget& operator=(const PipeTarget&) = delete;

    bool ready() const { return fd >= 0; }
    /** True once the writer has written its first bytes. */
    bool writing() const { return started.load(); }
    /** True once the writer has closed the pipe and everything was read. */
    bool finished() const { return ended.load(); }
    uint64_t bytesRead() const { return total.load(); }

private:
    /** Reads what is there, waiting up to 20 ms; false at the end of the data. */
    bool readSome()
    {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 20) <= 0)
            return true;
        char buffer[65536];
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
        {
            total += static_cast<uint64_t>(n);
            return true;
        }
        return n < 0; // 0: the writer closed the pipe
    }

    void read()
    {
        while (!quit.load() && total.load() == 0)
            readSome();
        started.store(total.load() > 0);
        while (!quit.load() && !drainWhen())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // From here on the writer may go on; on quitting it is let go too, so nothing stays
        // blocked on the pipe.
        for (int idle = 0; readSome();)
            if (quit.load() && ++idle > 100)
                break;
        ended.store(true);
    }

    std::function<bool()> drainWhen;
    bool made = false;
    int fd = -1;
    std::atomic<bool> quit { false }, started { false }, ended { false };
    std::atomic<uint64_t> total { 0 };
    std::thread reader;
};
} // namespace sv::test
