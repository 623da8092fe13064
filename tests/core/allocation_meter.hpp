#pragma once
#include <cstddef>
#include <cstdint>

namespace zelk {

// The test program's replacement of the global allocation functions serves
// both classes below.

// Measures what the program allocates through operator new while it runs:
// the most bytes held at once beyond what was held when it started. For
// tests that bound what a reader allocates for a given input. One meter at a
// time; the counting costs every allocation of the test program one relaxed
// atomic load while no meter runs.
class AllocationMeter {
public:
    AllocationMeter();
    ~AllocationMeter();
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;

    uint64_t peak() const;
};

// While one lives, allocations through operator new fail with std::bad_alloc
// on every thread but the one that made it: all of them, or only those of
// `only_size` bytes when it is not zero. For tests of what parallel work does
// when its threads run out of memory. One at a time.
class FailingAllocations {
public:
    explicit FailingAllocations(std::size_t only_size = 0);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// Whether allocations can be made to fail here: the address sanitizer
// replaces operator new with its own.
inline bool can_fail_allocations() {
#ifdef __SANITIZE_ADDRESS__
    return false;
#else
    return true;
#endif
}

}  // namespace zelk
