#pragma once
#include <forward_list>
#include <vector>

#include "geometry/Contour.hpp"

namespace zelk {

class Polygon;

// Nesting tree of contours: the root has no contour, its children are outer
// regions, their children holes, the children of holes outer regions again.
// After build_polygon_tree every children list is in canonical order and every
// signature is filled.
struct PolygonTree {
    // Member order matters: destruction releases the signature, then the
    // children, then the contour.
    Contour contour;
    std::forward_list<PolygonTree> children;
    std::vector<int> signature;

    PolygonTree() = default;
    explicit PolygonTree(Contour c) : contour(std::move(c)) {}
    PolygonTree(PolygonTree&&) noexcept = default;
    PolygonTree& operator=(PolygonTree&&) noexcept = default;
    PolygonTree(const PolygonTree&) = delete;
    PolygonTree& operator=(const PolygonTree&) = delete;

    // Places `node` (with its holes as children) below this node: into the
    // first hole that holds it, adopting the nodes it holds into its holes.
    void insert(PolygonTree&& node);
    // Orders every children list of the subtree by vertex mean, x then y.
    void sort_children();
    // Fills the signature of every node of the subtree.
    void compute_signature();
};

// Builds the tree of the polygons' contours; outer contours of non-positive
// area are dropped with their holes, holes of zero area are dropped.
PolygonTree build_polygon_tree(const std::vector<Polygon>& polygons);

// All non-zero turns of the closed contour go the same way; fewer than 3
// points is not convex.
bool is_convex(const Contour& contour);

}  // namespace zelk
