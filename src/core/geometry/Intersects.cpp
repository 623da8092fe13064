#include "geometry/Intersects.hpp"

#include <algorithm>
#include <vector>

#include "geometry/ContourMetrics.hpp"
#include "geometry/Int128.hpp"
#include "geometry/PointInPolygon.hpp"

namespace zelk {

namespace {

struct Edge {
    Point a, b;
    Bounds box;
};

// Sign of the turn a -> b -> c, positive counter-clockwise. Coordinate
// differences need 65 bits and their products up to 129 with the sign, so the
// two products are compared instead of subtracted.
int turn(const Point& a, const Point& b, const Point& c) {
    const __int128 abx = __int128(b[0]) - a[0], aby = __int128(b[1]) - a[1];
    const __int128 acx = __int128(c[0]) - a[0], acy = __int128(c[1]) - a[1];
    const Int128 left = Int128::product(abx, acy), right = Int128::product(aby, acx);
    return left < right ? -1 : (right < left ? 1 : 0);
}

// Whether two closed segments share a point; their boxes are known to meet.
bool edges_meet(const Edge& e, const Edge& f) {
    const int e_a = turn(f.a, f.b, e.a), e_b = turn(f.a, f.b, e.b);
    const int f_a = turn(e.a, e.b, f.a), f_b = turn(e.a, e.b, f.b);
    if (e_a * e_b < 0 && f_a * f_b < 0) return true;
    // A point on the other segment's line touches it when it lies in its box.
    return (e_a == 0 && f.box.contains(e.a)) || (e_b == 0 && f.box.contains(e.b)) ||
           (f_a == 0 && e.box.contains(f.a)) || (f_b == 0 && e.box.contains(f.b));
}

bool boxes_meet(const Bounds& p, const Bounds& q) {
    return p.min[0] <= q.max[0] && q.min[0] <= p.max[0] && p.min[1] <= q.max[1] && q.min[1] <= p.max[1];
}

Bounds edge_box(const Point& a, const Point& b) {
    return {{std::min(a[0], b[0]), std::min(a[1], b[1])}, {std::max(a[0], b[0]), std::max(a[1], b[1])}};
}

// The box of every non-empty contour (holes count: a malformed polygon may
// have them reach past the outer contour); the polygon must have one.
Bounds contours_box(const Polygon& polygon) {
    bool found = false;
    Bounds box{};
    auto add = [&](const Contour& contour) {
        if (contour.empty()) return;
        const Bounds b = bounding_box(contour);
        box = found ? Bounds{{std::min(box.min[0], b.min[0]), std::min(box.min[1], b.min[1])},
                             {std::max(box.max[0], b.max[0]), std::max(box.max[1], b.max[1])}}
                    : b;
        found = true;
    };
    add(polygon.vertices());
    for (const Contour& hole : polygon.holes()) add(hole);
    return box;
}

// The edges of every contour that can reach into `window`, by left end.
std::vector<Edge> edges_near(const Polygon& polygon, const Bounds& window) {
    std::vector<Edge> edges;
    auto add = [&](const Contour& contour) {
        if (contour.empty()) return;
        const Point* prev = &contour.back();
        for (const Point& p : contour) {
            Bounds box = edge_box(*prev, p);
            if (boxes_meet(box, window)) edges.push_back({*prev, p, box});
            prev = &p;
        }
    };
    add(polygon.vertices());
    for (const Contour& hole : polygon.holes()) add(hole);
    std::sort(edges.begin(), edges.end(), [](const Edge& e, const Edge& f) { return e.box.min[0] < f.box.min[0]; });
    return edges;
}

// Sweeps both edge lists from left to right; each edge is tested against the
// edges of the other polygon whose x range is still open.
bool boundaries_meet(const std::vector<Edge>& first, const std::vector<Edge>& second) {
    std::vector<const Edge*> open_first, open_second;
    size_t i = 0, j = 0;
    while (i < first.size() || j < second.size()) {
        const bool from_first = j == second.size() || (i < first.size() && first[i].box.min[0] <= second[j].box.min[0]);
        const Edge& edge = from_first ? first[i++] : second[j++];
        std::vector<const Edge*>& others = from_first ? open_second : open_first;
        for (size_t k = 0; k < others.size();) {
            const Edge& other = *others[k];
            if (other.box.max[0] < edge.box.min[0]) {
                others[k] = others.back();
                others.pop_back();
                continue;
            }
            if (other.box.min[1] <= edge.box.max[1] && edge.box.min[1] <= other.box.max[1] && edges_meet(edge, other))
                return true;
            ++k;
        }
        (from_first ? open_first : open_second).push_back(&edge);
    }
    return false;
}

// Inside the outer contour and in no hole; only used off every boundary.
bool covers(const Polygon& polygon, const Point& point) {
    if (!point_in_polygon(point, polygon.vertices())) return false;
    for (const Contour& hole : polygon.holes())
        if (point_in_polygon(point, hole)) return false;
    return true;
}

// Some contour of `other` winds about the first vertex of some contour of
// `polygon`. Whatever rule turns windings into a fill, a point about which
// no contour winds is not filled.
bool winds_about_a_contour(const Polygon& other, const Polygon& polygon) {
    auto winds = [&](const Point& point) {
        if (winding_number(point, other.vertices()) != 0) return true;
        for (const Contour& hole : other.holes())
            if (winding_number(point, hole) != 0) return true;
        return false;
    };
    if (!polygon.vertices().empty() && winds(polygon.vertices().front())) return true;
    for (const Contour& hole : polygon.holes())
        if (!hole.empty() && winds(hole.front())) return true;
    return false;
}

bool has_contour_points(const Polygon& polygon) {
    if (!polygon.vertices().empty()) return true;
    for (const Contour& hole : polygon.holes())
        if (!hole.empty()) return true;
    return false;
}

}  // namespace

bool polygon_fills_may_meet(const Polygon& first, const Polygon& second) {
    if (!has_contour_points(first) || !has_contour_points(second)) return false;
    const Bounds first_box = contours_box(first), second_box = contours_box(second);
    if (!boxes_meet(first_box, second_box)) return false;
    if (boundaries_meet(edges_near(first, second_box), edges_near(second, first_box))) return true;
    // With the boundaries apart, the windings of each polygon are constant
    // along every contour of the other, and an area both fill would reach a
    // contour of one of them: so they are apart unless one winds about a
    // contour of the other.
    return winds_about_a_contour(first, second) || winds_about_a_contour(second, first);
}

bool polygons_intersect(const Polygon& first, const Polygon& second) {
    if (first.vertices().empty() || second.vertices().empty()) return false;
    const Bounds first_box = contours_box(first), second_box = contours_box(second);
    if (!boxes_meet(first_box, second_box)) return false;
    if (boundaries_meet(edges_near(first, second_box), edges_near(second, first_box))) return true;
    // With no boundary contact each outer contour lies wholly inside or wholly
    // outside the other polygon, so one vertex of each tells.
    return covers(second, first.vertices().front()) || covers(first, second.vertices().front());
}

}  // namespace zelk
