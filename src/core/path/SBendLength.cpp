/*
 * Computes how far two equal, opposite arcs reach along the axis while shifting a path sideways.
 */
#include "path/SBendLength.hpp"

#include <cmath>

namespace zelk {

int64_t s_bend_length(int64_t offset, int64_t radius, bool meander, int64_t grid) {
    // Four radii can pass the 64-bit range.
    const __int128 a = offset;
    const __int128 b = radius;
    if (a >= 4 * b || (!meander && a >= 2 * b)) return 2 * radius;
    // Each arc covers half the offset, which gives sqrt((4r - d) * d): radius 10 and offset 4 give
    // sqrt(36 * 4) = 12, or 15 on a grid of 5.
    const double extent = std::sqrt((4.0 * static_cast<double>(radius) - static_cast<double>(offset)) *
                                    static_cast<double>(offset));
    return grid * static_cast<int64_t>(std::ceil(extent / static_cast<double>(grid)));
}

}  // namespace zelk
