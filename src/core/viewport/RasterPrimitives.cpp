/*
 * Converts continuous coordinates into clamped cell indices, by pixel centre for spans and by
 * fraction of the range for bins.
 */
#include "viewport/RasterPrimitives.hpp"

#include <algorithm>
#include <cmath>

namespace zelk {

bool pixel_span(uint64_t n, uint64_t& first, uint64_t& last, double lo, double hi) {
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi || n == 0) return false;
    const double top = std::floor(hi - 0.5);
    if (top < 0) return false;
    // From 1.2 to 3.7 gives cells 1 to 3; 1.6 to 2.4 holds no centre.
    const double bottom = std::ceil(lo - 0.5);
    if (bottom >= static_cast<double>(n)) return false;
    const double limit = static_cast<double>(n - 1);
    first = static_cast<uint64_t>(std::min(std::max(bottom, 0.0), limit));
    last = static_cast<uint64_t>(std::min(top, limit));
    return last >= first;
}

uint32_t grid_bin(uint32_t n, double value, double lo, double hi) {
    const double t = (value - lo) / (hi - lo);
    if (!(t > 0)) return 0;  // a value that is not a number lands in the first bin
    if (t >= 1) return n - 1;
    const double bin = std::floor(t * n);
    // Rounding can lift t * n to n, hence the clamp.
    return bin >= n - 1 ? n - 1 : static_cast<uint32_t>(bin);
}

}  // namespace zelk
