#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace zelk {

// Element counts of the time-domain buffers come from callers and files; a
// count whose size cannot be represented is an allocation that cannot
// succeed, so it fails the way an allocation does.
inline uint64_t checked_sum(uint64_t a, uint64_t b) {
    if (b > std::numeric_limits<uint64_t>::max() - a) throw std::bad_alloc();
    return a + b;
}

inline uint64_t checked_product(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) throw std::bad_alloc();
    return a * b;
}

// A count of elements of `element_size` bytes that a vector may hold; larger
// counts throw std::bad_alloc rather than the vector's length error.
inline size_t checked_count(uint64_t count, size_t element_size) {
    if (count > std::numeric_limits<ptrdiff_t>::max() / element_size) throw std::bad_alloc();
    return static_cast<size_t>(count);
}

}  // namespace zelk
