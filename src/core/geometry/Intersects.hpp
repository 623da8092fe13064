#pragma once
#include "geometry/Polygon.hpp"

namespace zelk {

// Whether the polygons share a point: overlapping area, a stretch of edge or a
// single vertex. Holes are void but their edges belong to the polygon. Exact on
// the integer coordinates while coordinate differences stay below 2^31.
bool polygons_intersect(const Polygon& first, const Polygon& second);

}  // namespace zelk
