#pragma once
#include <cstdint>

namespace zelk {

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

}  // namespace zelk
