#pragma once
#include <array>
#include <cstdint>

namespace zelk::layout {

// Exact corners of a trapezoid or CTRAPEZOID before their conversion to
// 64-bit coordinates: every input is a 64-bit value, so sums of three of
// them stay far inside 128 bits.
struct OasExactShape {
    std::array<__int128, 4> x{};
    std::array<__int128, 4> y{};
    // 3 for the CTRAPEZOID triangles, 4 otherwise.
    unsigned count = 4;
};

// The four corners of a TRAPEZOID in the box (x, y, w, h), counter-clockwise
// from the lower left for deltas that fit the box: horizontal parallel sides
// unless `vertical`.
OasExactShape trapezoid_shape(bool vertical, int64_t x, int64_t y, int64_t w, int64_t h, int64_t delta_a,
                              int64_t delta_b);

// The corners of CTRAPEZOID type 0 to 25 in the box (x, y, w, h),
// counter-clockwise for sides that fit the box; coinciding corners remain.
OasExactShape ctrapezoid_shape(unsigned type, int64_t x, int64_t y, int64_t w, int64_t h);

}  // namespace zelk::layout
