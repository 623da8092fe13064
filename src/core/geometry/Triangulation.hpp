#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "geometry/Vector.hpp"

namespace zelk {

class Polygon;
struct PolygonTree;

// One triangulated region in database units. Without triangles the region
// could not be triangulated.
struct Triangulation {
    std::vector<Point> vertices;
    // Counter-clockwise vertex indices.
    std::vector<std::array<uint64_t, 2 + 1>> triangles;
    // Closed loops with the region on their left; the first vertex is not repeated.
    std::vector<std::vector<uint64_t>> boundaries;
    // Database units to the floating coordinates handed to the triangulator.
    double scale = 0;
};

// Vertex index pair, smaller index first.
using IndexEdge = std::pair<uint64_t, uint64_t>;

// Conforming Delaunay triangulation of an exterior contour and its holes; the
// grid sets the scale handed to the triangulator.
Triangulation triangulate_polygon(const Polygon& polygon, int64_t grid);
// Same, for a tree node as exterior and its children as holes.
Triangulation triangulate_tree_node(const PolygonTree& node, int64_t grid);
// One record per outer region, in pre-order.
std::shared_ptr<std::vector<Triangulation>> make_triangulations(const PolygonTree& root, int64_t grid);

// The worker: `vertices` and `edges` are the scaled rings; duplicates are
// merged in place. Fills `result`, whose scale is already set.
void triangulate_conforming(Triangulation& result, std::vector<Vec2>& vertices, std::vector<IndexEdge>& edges);

}  // namespace zelk
