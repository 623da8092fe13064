/*
 * Arranges the contours of many polygons into a tree by containment and describes it with a list
 * of small integers. build_polygon_tree inserts one node per polygon, with its holes as children;
 * insert finds the deepest hole that takes the node and lets it adopt siblings that belong in its
 * own holes, so a polygon may arrive before or after those around it. Sorting must precede the
 * signatures, because a signature joins those of the children in list order.
 */
#include "geometry/PolygonTree.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "geometry/ContourMetrics.hpp"
#include "geometry/PointInPolygon.hpp"
#include "geometry/Polygon.hpp"

namespace zelk {

namespace {

// Every vertex of `inner` on or inside `outer`. The box test only skips work:
// a point outside the box can never pass the exact test.
bool lies_inside(const Contour& inner, const Contour& outer) {
    // Decided before the outer contour is looked at, so an empty contour lies inside even another
    // empty one.
    if (inner.empty()) return true;
    if (outer.empty()) return false;
    const Bounds bi = bounding_box(inner);
    const Bounds bo = bounding_box(outer);
    if (bi.min[0] < bo.min[0] || bi.min[1] < bo.min[1] || bi.max[0] > bo.max[0] || bi.max[1] > bo.max[1])
        return false;
    for (const Point& p : inner)
        if (!point_in_polygon(p, outer)) return false;
    return true;
}

// A sort key rather than a true centroid: the division truncates toward zero, so (0,0) (4,0) (4,3)
// gives (2,1). An empty contour gets the lowest point and sorts first.
Point vertex_mean(const Contour& contour) {
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    if (contour.empty()) return Point{{lowest, lowest}};
    // The sums wrap like the unsigned arithmetic they are done in.
    uint64_t sx = 0, sy = 0;
    for (const Point& p : contour) {
        sx += static_cast<uint64_t>(p[0]);
        sy += static_cast<uint64_t>(p[1]);
    }
    // Signed on purpose: dividing by an unsigned size would turn a negative sum into a huge
    // positive one.
    const auto n = static_cast<int64_t>(contour.size());
    return Point{{static_cast<int64_t>(sx) / n, static_cast<int64_t>(sy) / n}};
}

}  // namespace

void PolygonTree::insert(PolygonTree&& node) {
    PolygonTree* target = this;
    // Descend iteratively: each step goes one hole deeper.
    for (bool descended = true; descended;) {
        descended = false;
        // Children of the target are outer regions and their children are holes, so every descent
        // crosses two levels. Without a fitting hole the target stays as it is.
        for (PolygonTree& c : target->children) {
            for (PolygonTree& h : c.children) {
                if (lies_inside(node.contour, h.contour)) {
                    target = &h;
                    descended = true;
                    break;
                }
            }
            if (descended) break;
        }
    }

    // Adoption: siblings that lie inside one of the new node's holes move there.
    auto prev = target->children.before_begin();
    // `prev` trails `it` because a forward_list can erase only the element after a given position.
    for (auto it = target->children.begin(); it != target->children.end();) {
        if (lies_inside(it->contour, node.contour)) {
            PolygonTree* hole = nullptr;
            for (PolygonTree& h : node.children) {
                if (lies_inside(it->contour, h.contour)) {
                    hole = &h;
                    break;
                }
            }
            if (hole) {
                // Goes through insert rather than straight into the list, so that the sibling is
                // also placed correctly among nodes the hole adopted earlier. Its own subtree
                // moves along, and the emptied element is then erased.
                hole->insert(std::move(*it));
                it = target->children.erase_after(prev);
                continue;
            }
        }
        prev = it;
        ++it;
    }
    // Added after the adoption loop, so the node is never tested against itself.
    target->children.push_front(std::move(node));
}

void PolygonTree::sort_children() {
    std::vector<std::pair<Point, PolygonTree>> items;
    for (PolygonTree& c : children) {
        c.sort_children();
        // The mean is computed before the pair's construction moves the contour away.
        items.emplace_back(vertex_mean(c.contour), std::move(c));
    }
    if (items.size() < 2) {
        // A single child was moved out as well and has to be put back.
        if (!items.empty()) children.front() = std::move(items.front().second);
        return;
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return a.first[0] != b.first[0] ? a.first[0] < b.first[0] : a.first[1] < b.first[1];
    });
    auto it = children.begin();
    for (auto& item : items) *it++ = std::move(item.second);
}

// A node's own entry is 0 for up to two vertices, 1 when convex and -1 otherwise; entries from
// below move one further from zero per level. A convex square with one convex hole gives 2, 3
// after the root's 0.
void PolygonTree::compute_signature() {
    signature.clear();
    signature.push_back(contour.size() <= 2 ? 0 : (is_convex(contour) ? 1 : -1));
    for (PolygonTree& c : children) {
        c.compute_signature();
        for (int s : c.signature) signature.push_back(s > 0 ? s + 1 : (s < 0 ? s - 1 : 0));
    }
}

PolygonTree build_polygon_tree(const std::vector<Polygon>& polygons) {
    PolygonTree root;
    const Int128 zero;
    for (const Polygon& polygon : polygons) {
        if (polygon_area(polygon.vertices()) <= zero) continue;
        PolygonTree node(polygon.vertices());
        for (const Contour& hole : polygon.holes()) {
            if (polygon_area(hole) == zero) continue;
            // Adding at the front reverses the holes, which does not matter as sort_children
            // orders them later.
            node.children.emplace_front(hole);
        }
        root.insert(std::move(node));
    }
    root.sort_children();
    root.compute_signature();
    return root;
}

bool is_convex(const Contour& contour) {
    const size_t n = contour.size();
    if (n < 3) return false;
    const Int128 zero;
    int sign = 0;
    for (size_t i = 0; i < n; ++i) {
        const Point& a = contour[(i + n - 1) % n];
        const Point& b = contour[i];
        const Point& c = contour[(i + 1) % n];
        const Int128 turn = cross_product_exact(b - a, c - b);
        // Straight vertices have no say, so a contour with no turns at all counts as convex.
        if (turn == zero) continue;
        const int s = turn > zero ? 1 : -1;
        if (sign == 0)
            sign = s;
        else if (s != sign)
            return false;
    }
    return true;
}

}  // namespace zelk
