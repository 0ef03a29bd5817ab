/*
 * Replaces the global operator new and delete with versions that count each allocation and track
 * the largest request in thread-local counters. AllocationCounter records the count at
 * construction and reports the difference, so only requests after it count. Sanitizer builds leave
 * the operators alone, so count() stays at zero there.
 */
#include "tests/support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local std::size_t allocations = 0;
thread_local std::size_t largestRequest = 0;

void* countedAlloc(std::size_t size)
{
    ++allocations;
    largestRequest = size > largestRequest ? size : largestRequest;
    // malloc(0) may return null; asking for one byte keeps a zero-size new from throwing.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align)
{
    ++allocations;
    largestRequest = size > largestRequest ? size : largestRequest;
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment: 10 bytes at alignment 32
    // become 32.
    const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded))
        return p;
    throw std::bad_alloc();
}
} // namespace

namespace sv::test
{
// The enclosing maximum is saved and cleared, so largest() sees only requests made since
// construction.
AllocationCounter::AllocationCounter() : start(allocations), outerLargest(largestRequest) { largestRequest = 0; }
// Folding the inner maximum back in lets an enclosing counter still see, say, a 4096-byte request
// made while this one lived.
AllocationCounter::~AllocationCounter() { largestRequest = outerLargest > largestRequest ? outerLargest : largestRequest; }
std::size_t AllocationCounter::count() const { return allocations - start; }
std::size_t AllocationCounter::largest() const { return largestRequest; }
} // namespace sv::test

// Sanitizer builds replace operator new themselves; counting is then left to them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#  if defined(__has_feature)
#    if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#      define SV_NO_COUNTING_NEW 1
#    endif
#  endif
#else
#  define SV_NO_COUNTING_NEW 1
#endif

#ifndef SV_NO_COUNTING_NEW
void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow forms turn bad_alloc into a null return.
    try { return countedAlloc(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAlloc(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t a) { return countedAlignedAlloc(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return countedAlignedAlloc(size, a); }
// Both allocation paths use malloc or aligned_alloc, so free releases every pointer.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
