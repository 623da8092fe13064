#pragma once
#include <span>

#include "geometry/Vector.hpp"

namespace zelk {

// Exact test of a point against a closed contour: true on a vertex or an edge,
// otherwise when the winding number is non-zero. An empty contour holds nothing.
bool point_in_polygon(const Point& point, std::span<const Point> contour);

// Winding number of a contour about a point on none of its edges, counted
// positive for counter-clockwise turns; exact over the whole 64-bit range.
int winding_number(const Point& point, std::span<const Point> contour);

}  // namespace zelk
