#pragma once
// Boost.Geometry model of a polygon for the exact intersection test. Include
// it only where that test or its conversions are needed.
#include <cstdint>

#include <boost/geometry/core/cs.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include "geometry/Contour.hpp"

namespace zelk {

class Polygon;

using BoostPoint = boost::geometry::model::point<int64_t, 2, boost::geometry::cs::cartesian>;
// Counter-clockwise outer rings, clockwise holes, rings stored closed.
using BoostPolygon = boost::geometry::model::polygon<BoostPoint, false, true>;
using BoostRing = BoostPolygon::ring_type;

// Copies the contour closed (first vertex repeated at the end; an empty
// contour stays empty) and orients it: an outer ring counter-clockwise, a
// hole clockwise. A zero-area outer ring is reversed, a zero-area hole kept.
void to_boost_ring(const Contour& contour, bool is_outer, BoostRing& ring);
BoostPolygon to_boost_polygon(const Polygon& polygon);

}  // namespace zelk
