#pragma once

#include <cstddef>

namespace sv::test
{
/** Counts calls to the global operator new on the current thread while an instance lives.
    Used to show that note and render paths do not allocate. */
class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    /** Allocations on this thread since construction. */
    std::size_t count() const;
    /** The largest single request (bytes) on this thread since construction. */
    std::size_t largest() const;

private:
    std::size_t start;
    std::size_t outerLargest;
};
} // namespace sv::test
