#pragma once
#include <span>

#include "geometry/Box.hpp"
#include "geometry/Int128.hpp"
#include "geometry/Vector.hpp"

namespace zelk {

// (min x, min y, max x, max y); all zero for an empty range.
Bounds bounding_box(std::span<const Point> points);

// Exact signed area: positive for counter-clockwise order (y up), halved
// toward zero, 0 for fewer than 3 points.
Int128 polygon_area(std::span<const Point> points);
// The same with the points' bounding box known, which spares a pass.
Int128 polygon_area(std::span<const Point> points, const Bounds& box);

// Sign of the signed area (1 counter-clockwise, -1 clockwise, 0 without
// area), exact also where the halved area rounds to 0.
int area_sign(std::span<const Point> points);

// Exact cross product a.x * b.y - a.y * b.x.
Int128 cross_product_exact(const Point& a, const Point& b);

}  // namespace zelk
