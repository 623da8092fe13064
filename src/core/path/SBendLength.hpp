#pragma once
#include <cstdint>

namespace zelk {

// Length (database units) an S bend of arcs of `radius` needs along its axis
// to shift a path sideways by `offset`: both in database units, the radius
// positive and within the coordinate range (2^61), the offset not negative.
// Offsets of two radii or more take two half turns, 2 * radius, unless
// `meander` lets the arcs turn past 90 degrees up to four radii. The length
// is rounded up to the grid.
int64_t s_bend_length(int64_t offset, int64_t radius, bool meander, int64_t grid);

}  // namespace zelk
