#include "tests/support/SystemCallCounter.h"

#include <cerrno>
#include <cstddef>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// The C library's own entry points, which the replacements below forward to.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

namespace
{
// Initial-exec TLS: reading these never allocates, even from inside malloc.
__attribute__((tls_model("initial-exec"))) thread_local bool counting = false;
__attribute__((tls_model("initial-exec"))) thread_local sv::test::SystemCallCounts counted;
} // namespace

namespace sv::test
{
SystemCallCounter::SystemCallCounter()
{
    counted = {};
    counting = true;
}

SystemCallCounter::~SystemCallCounter() { counting = false; }

SystemCallCounts SystemCallCounter::counts() const
{
    const bool was = counting;
    counting = false;
    const auto result = counted;
    counting = was;
    return result;
}
} // namespace sv::test

// Sanitizers replace the allocator and intercept these calls themselves: nothing is replaced there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define SV_NO_COUNTING_CALLS 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define SV_NO_COUNTING_CALLS 1
#  endif
#endif

bool sv::test::SystemCallCounter::isCounting() noexcept
{
#ifdef SV_NO_COUNTING_CALLS
    return false;
#else
    return true;
#endif
}

#ifndef SV_NO_COUNTING_CALLS
extern "C"
{
void* malloc(std::size_t size)
{
    if (counting)
        ++counted.allocations;
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    if (counting)
        ++counted.allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size)
{
    if (counting)
        ++counted.allocations;
    return __libc_realloc(p, size);
}

void free(void* p) { __libc_free(p); }

ssize_t write(int fd, const void* data, std::size_t size)
{
    if (counting)
        ++counted.writes;
    return syscall(SYS_write, fd, data, size);
}

ssize_t writev(int fd, const struct iovec* parts, int count)
{
    if (counting)
        ++counted.writes;
    return syscall(SYS_writev, fd, parts, count);
}

ssize_t send(int fd, const void* data, std::size_t size, int flags)
{
    if (counting)
        ++counted.writes;
    return syscall(SYS_sendto, fd, data, size, flags, nullptr, 0);
}

ssize_t sendto(int fd, const void* data, std::size_t size, int flags, const struct sockaddr* to, socklen_t toSize)
{
    if (counting)
        ++counted.writes;
    return syscall(SYS_sendto, fd, data, size, flags, to, toSize);
}

// A lock that finds the mutex free takes it at once; one that finds it held counts as contended
// and waits by retrying. Recursive mutexes held by the caller are taken again by the first try.
int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    int result = pthread_mutex_trylock(mutex);
    if (counting)
        ++counted.locks;
    if (result != EBUSY)
        return result;
    if (counting)
        ++counted.contendedLocks;
    while ((result = pthread_mutex_trylock(mutex)) == EBUSY)
        sched_yield();
    return result;
}
}
#endif
