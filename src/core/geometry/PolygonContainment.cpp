/*
 * Answers whether a point lies in a polygon and lists the edges between its corners. The
 * containment tests try a cached bounding box before the exact contour test, and hole boxes are
 * built on first use and shared by later queries. Edge extraction marks each vertex as corner,
 * smooth or collinear, then walks the marked vertices around the contour; with neither option on,
 * it lists every edge directly.
 */
#include "geometry/PolygonContainment.hpp"

#include <cmath>
#include <numbers>

#include "geometry/ContourMetrics.hpp"
#include "geometry/Int128.hpp"
#include "geometry/PointInPolygon.hpp"
#include "geometry/Polygon.hpp"

namespace zelk {

const std::vector<Bounds>& Polygon::hole_boxes() const {
    static const std::vector<Bounds> none;
    if (holes().empty()) return none;
    const std::vector<Contour>& holes = extra_->holes;
    std::vector<Bounds>& boxes = extra_->hole_boxes;
    // Only the count is compared, so code that moves hole vertices must clear or shift the boxes
    // itself.
    if (boxes.size() != holes.size()) {
        boxes.clear();
        boxes.reserve(holes.size());
        for (const Contour& hole : holes) boxes.push_back(bounding_box(hole));
    }
    return boxes;
}

std::vector<Bounds> Polygon::boxes_of_holes() const { return hole_boxes(); }

bool Polygon::point_in_holes(const Point& point, ErrorHandler&) const {
    const std::vector<Bounds>& boxes = hole_boxes();
    const std::vector<Contour>& holes = this->holes();
    for (size_t i = 0; i < holes.size(); ++i)
        if (boxes[i].contains(point) && point_in_polygon(point, holes[i])) return true;
    return false;
}

bool Polygon::contains(const Point& point, bool holes_ignored, ErrorHandler& error) const {
    if (!bounds().contains(point) || !point_in_polygon(point, outer_)) return false;
    return holes_ignored || !point_in_holes(point, error);
}

void contour_corner_edges(const Contour& contour, bool merge_collinear, std::vector<Edge>& edges,
                          double angle_threshold) {
    const size_t n = contour.size();
    if (n < 2) return;
    // A threshold of 10 degrees gives about 0.985: a right-angle turn has cosine 0 and is a
    // corner, a turn of 5 degrees has 0.996 and is smooth. No cosine reaches 2.0, so without a
    // threshold no vertex is smooth.
    const double limit = angle_threshold > 0 ? std::cos(angle_threshold / 180.0 * std::numbers::pi) : 2.0;

    // Edge vectors need 65 bits near the 64-bit limits; directions are approximate anyway.
    struct Step {
        __int128 x, y;
        double dx, dy;
    };
    auto step = [](const Point& from, const Point& to) {
        Step s{__int128(to[0]) - from[0], __int128(to[1]) - from[1], 0.0, 0.0};
        s.dx = static_cast<double>(s.x);
        s.dy = static_cast<double>(s.y);
        double length = std::sqrt(s.dx * s.dx + s.dy * s.dy);
        // Guards against dividing by zero when two neighbouring vertices are equal.
        if (length >= 1e-16) {
            s.dx /= length;
            s.dy /= length;
        }
        return s;
    };

    // 1 corner, -1 smooth, 0 passed over as collinear.
    std::vector<signed char> flags(n, 0);
    // The edge into the last vertex; the first round pairs it with the closing edge and so judges
    // vertex n - 1.
    Step prev = step(contour[n - 2], contour[n - 1]);
    for (size_t i = 0; i < n; ++i) {
        size_t before = i == 0 ? n - 1 : i - 1;
        Step cur = step(contour[before], contour[i]);
        bool straight = merge_collinear && (Int128::product(prev.x, cur.y) - Int128::product(prev.y, cur.x)).is_zero();
        if (!straight) flags[before] = prev.dx * cur.dx + prev.dy * cur.dy <= limit ? 1 : -1;
        prev = cur;
    }

    size_t first = 0;
    while (first < n && flags[first] == 0) ++first;
    // The walk needs a marked vertex to start from, as its inner loop stops only at one.
    if (first == n) return;
    size_t cur = first;
    do {
        size_t next = cur;
        do next = next + 1 == n ? 0 : next + 1;
        while (flags[next] == 0);
        // A lone corner would give an edge from a vertex to itself.
        if (next != cur && flags[cur] == 1 && flags[next] == 1) edges.emplace_back(contour[cur], contour[next]);
        cur = next;
    } while (cur != first);
}

std::vector<Edge> polygon_corner_edges(const Polygon& polygon, bool merge_collinear, double angle_threshold) {
    std::vector<Edge> edges;
    size_t total = polygon.vertices().size();
    for (const Contour& hole : polygon.holes()) total += hole.size();
    // Each vertex starts at most one edge, so this is enough for every case below.
    edges.reserve(total);
    if (merge_collinear || angle_threshold > 0) {
        contour_corner_edges(polygon.vertices(), merge_collinear, edges, angle_threshold);
        for (const Contour& hole : polygon.holes()) contour_corner_edges(hole, merge_collinear, edges, angle_threshold);
        return edges;
    }
    auto all_edges = [&](const Contour& contour) {
        if (contour.empty()) return;
        const Point* prev = &contour.back();
        for (const Point& p : contour) {
            edges.emplace_back(*prev, p);
            prev = &p;
        }
    };
    all_edges(polygon.vertices());
    for (const Contour& hole : polygon.holes()) all_edges(hole);
    return edges;
}

}  // namespace zelk
