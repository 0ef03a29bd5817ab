#pragma once

#include <csignal>

#include <sys/resource.h>

/** While it lives, no file of this process may grow past `bytes`, even for root: a write that
    starts past the limit fails and one that crosses it is cut short at it, as on a disk that
    fills up. The signal such a write raises is ignored meanwhile. */
class ScopedFileSizeLimit
{
public:
    explicit ScopedFileSizeLimit(rlim_t bytes)
    {
        if (getrlimit(RLIMIT_FSIZE, &saved) != 0)
            return;
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }

    ~ScopedFileSizeLimit()
    {
        if (active)
            setrlimit(RLIMIT_FSIZE, &saved);
        if (previousHandler != SIG_ERR)
            std::signal(SIGXFSZ, previousHandler);
    }

    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

    /** False when the limit could not be set; a test then has nothing to show. */
    bool isActive() const noexcept { return active; }

private:
    rlimit saved {};
    void (*previousHandler)(int) = SIG_ERR;
    bool active = false;
};
