#pragma once
#include <utility>
#include <vector>

#include "geometry/Contour.hpp"

namespace zelk {

class Polygon;

// Straight stretch of a contour, from one vertex to the next one taken.
using Edge = std::pair<Point, Point>;

// Appends the edges running from one corner of the contour to the next. A
// vertex is a corner when the path turns there by more than
// `angle_threshold` degrees (every vertex when the threshold is not positive);
// with `merge_collinear` set, vertices inside straight runs are passed over.
void contour_corner_edges(const Contour& contour, bool merge_collinear, std::vector<Edge>& edges,
                          double angle_threshold);

// Corner-bounded edges of the outer contour and then of every hole; every edge
// when neither merging nor a threshold is asked for.
std::vector<Edge> polygon_corner_edges(const Polygon& polygon, bool merge_collinear, double angle_threshold);

}  // namespace zelk
