#pragma once
// Pixel spans and grid bins shared by the viewport requests.
#include <cstdint>

namespace zelk {

// Cells of a row of `n` whose centres (index + 0.5) lie in [lo, hi],
// clamped to the row; false when there is none.
bool pixel_span(uint64_t n, uint64_t& first, uint64_t& last, double lo, double hi);

// Bin of `value` on [lo, hi] cut into n bins, clamped to the ends.
uint32_t grid_bin(uint32_t n, double value, double lo, double hi);

}  // namespace zelk
