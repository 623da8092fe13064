#pragma once
#include <cstdint>

#include "geometry/Contour.hpp"

namespace zelk {

// Exact test, no tolerance; a point where the path turns back also passes.
bool points_collinear(const Point& p0, const Point& p1, const Point& p2);

// Drops vertices inside straight runs, in place; contours of 3 or fewer
// vertices are kept. Returns the number dropped.
uint64_t contour_remove_collinear(Contour& contour);

// Replaces every corner by a circular arc of at most `radius` (database units),
// shrunk so that an arc uses no more than half of either adjacent edge; arcs
// follow the circle within `tolerance`.
void contour_fillet(Contour& contour, double radius, int64_t tolerance);

}  // namespace zelk
