#include "geometry/Intersects.hpp"

#include <algorithm>

#include <boost/geometry/algorithms/intersects.hpp>

#include "geometry/BoostPolygon.hpp"
#include "geometry/ContourMetrics.hpp"

namespace zelk {

void to_boost_ring(const Contour& contour, bool is_outer, BoostRing& ring) {
    if (contour.empty()) return;
    ring.reserve(contour.size() + 1);
    for (const Point& p : contour) ring.emplace_back(p[0], p[1]);
    ring.emplace_back(contour.front()[0], contour.front()[1]);
    int sign = polygon_area(contour).sign();
    if (is_outer ? sign <= 0 : sign > 0) std::reverse(ring.begin(), ring.end());
}

BoostPolygon to_boost_polygon(const Polygon& polygon) {
    BoostPolygon result;
    to_boost_ring(polygon.vertices(), true, result.outer());
    result.inners().resize(polygon.holes().size());
    for (size_t i = 0; i < polygon.holes().size(); ++i) to_boost_ring(polygon.holes()[i], false, result.inners()[i]);
    return result;
}

bool polygons_intersect(const Polygon& first, const Polygon& second) {
    BoostPolygon a = to_boost_polygon(first);
    BoostPolygon b = to_boost_polygon(second);
    return boost::geometry::intersects(a, b);
}

}  // namespace zelk
