#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

#include "geometry/Vector.hpp"

namespace zelk::layout {

// What decoding the XY pairs of an area element learns on the way, so that
// nothing has to pass over its points again.
struct XyTally {
    // Box of the values read, in file units.
    int32_t low[2] = {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()};
    int32_t high[2] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()};
    // Sum of x[i] y[i+1] - x[i+1] y[i] over consecutive points, in file
    // units: twice the signed area of a ring whose last point is its first.
    __int128 doubled_area = 0;
    // The last pair read, as the file holds it.
    uint64_t last = 0;
    // Whether a pair was read before.
    bool started = false;
    // Whether two consecutive points are equal.
    bool repeats = false;
};

// Writes the `count` big-endian 32-bit pairs at `bytes` to `out`, each value
// times `scale` (1 to 2^31 - 1), and tallies them after those tallied before.
void decode_xy_pairs(const uint8_t* bytes, size_t count, int64_t scale, Point* out, XyTally& tally);

}  // namespace zelk::layout
