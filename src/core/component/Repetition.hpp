#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// Regular array of a reference's instances, numbered column-fastest: instance
// i sits in column i mod columns and row i div columns. The spacing is in the
// parent's frame. Zero columns or rows mean no instances.
struct Repetition {
    uint32_t columns = 1;
    uint32_t rows = 1;
    Point spacing{0, 0};

    // Up to (2^32 - 1)^2, which fits in 64 bits.
    uint64_t size() const noexcept { return uint64_t{columns} * rows; }

    // (0, 0) with an error for an index beyond the array or an offset beyond
    // the 64-bit range.
    Point offset(uint64_t index, ErrorHandler& error) const;
    // Every offset in instance order. Throws std::bad_alloc when the array is
    // too large to list.
    std::vector<Point> offsets() const;
    // The corner instances' offsets: none, one, two or four, in the order
    // (0, 0), (0, dy), (dx, 0), (dx, dy). Saturate beyond the 64-bit range.
    std::vector<Point> corner_offsets() const;
    // The same into `out` without allocating; returns how many.
    size_t corner_offsets(std::array<Point, 4>& out) const;

    std::string str(bool repr) const;

    bool operator==(const Repetition&) const = default;
};

}  // namespace zelk
