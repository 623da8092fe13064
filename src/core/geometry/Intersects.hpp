#pragma once
#include "geometry/Polygon.hpp"

namespace zelk {

// Whether the polygons share a point: overlapping area, a stretch of edge or a
// single vertex. Holes are void but their edges belong to the polygon; inside
// means a non-zero winding number, whatever the contours' orientation. Exact
// over the whole 64-bit coordinate range.
bool polygons_intersect(const Polygon& first, const Polygon& second);

}  // namespace zelk
