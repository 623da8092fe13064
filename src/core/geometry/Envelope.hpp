#pragma once
#include <memory>
#include <vector>

#include "geometry/Polygon.hpp"

namespace zelk {

// Vertices of the convex hull, counter-clockwise. Up to three points come back
// unchanged; collinear input gives the two extreme points; should the hull
// library fail otherwise, the input comes back unchanged. The library writes
// its own messages to standard error.
std::vector<Point> convex_hull(const Point* first, const Point* last);
std::vector<Point> convex_hull(const std::vector<Point>& points);

// The convex hull of the outer contours (holes ignored) as a polygon without
// holes, snapped to the grid. Every pointer must be set.
Polygon envelope(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t grid);

}  // namespace zelk
