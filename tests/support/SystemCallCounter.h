#pragma once

#include <cstddef>

namespace sv::test
{
/** What one thread did while a SystemCallCounter lived on it. */
struct SystemCallCounts
{
    std::size_t allocations = 0;    ///< malloc, calloc and realloc calls (operator new included)
    std::size_t writes = 0;         ///< write, writev, send and sendto calls: posting to a queue or socket
    std::size_t locks = 0;          ///< pthread_mutex_lock calls
    std::size_t contendedLocks = 0; ///< of those, the ones that found the mutex held by another thread

    SystemCallCounts& operator+=(const SystemCallCounts& other) noexcept
    {
        allocations += other.allocations;
        writes += other.writes;
        locks += other.locks;
        contendedLocks += other.contendedLocks;
        return *this;
    }
};

/** Counts, on the current thread while an instance lives, the calls that have no place on an
    audio thread: heap allocations, writes to file descriptors (JUCE posts a message to the
    message thread by writing to a socket) and mutex locks, contended or not. The executable that
    links tests/support/SystemCallCounter.cpp has these C functions replaced by counting ones that
    forward to the C library; other threads and other times are not counted. Not nestable. */
class SystemCallCounter
{
public:
    SystemCallCounter();
    ~SystemCallCounter();
    SystemCallCounter(const SystemCallCounter&) = delete;
    SystemCallCounter& operator=(const SystemCallCounter&) = delete;

    /** The counts on this thread since construction. */
    SystemCallCounts counts() const;

    /** False in sanitizer builds, where the C library's functions are left alone and nothing
        is counted. */
    static bool isCounting() noexcept;
};
} // namespace sv::test
