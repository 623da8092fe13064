#pragma once
#include "geometry/Polygon.hpp"

namespace zelk {

// Whether the polygons share a point: overlapping area, a stretch of edge or a
// single vertex. Holes are void but their edges belong to the polygon; inside
// means a non-zero winding number, whatever the contours' orientation. Exact
// over the whole 64-bit coordinate range.
bool polygons_intersect(const Polygon& first, const Polygon& second);

// Whether the areas the polygons fill may share a point, under any rule that
// fills only where some contour winds (the boolean operations' rule among
// them). False only when their boundaries do not meet and no contour of
// either winds about the first vertex of a contour of the other, which shows
// that the areas are apart. Exact over the whole 64-bit range.
bool polygon_fills_may_meet(const Polygon& first, const Polygon& second);

}  // namespace zelk
