/*
 * Meshes contours with holes through the CDT library and reads back triangles and boundary loops
 * in integer coordinates. The polygon and tree entry points share one template, which scales all
 * rings into a single vertex list and edge list for triangulate_conforming. There duplicates are
 * merged before insertion, the edges are forced into the mesh, the outside is erased and the
 * boundary is walked. Failure shows only as a result without triangles; a fresh result then holds
 * nothing but its scale.
 */
#include "geometry/Triangulation.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>

#include <CDT.h>

#include "geometry/Polygon.hpp"
#include "geometry/PolygonTree.hpp"

namespace zelk {

namespace {

// The mix depends on the order of the pair, since the boundary map treats an edge and its reverse
// as different keys.
struct DirectedEdgeHash {
    size_t operator()(const IndexEdge& e) const noexcept {
        uint64_t h = e.first * 0x9E3779B97F4A7C15ull;
        h ^= e.second + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

IndexEdge ordered_edge(uint64_t a, uint64_t b) { return a < b ? IndexEdge{a, b} : IndexEdge{b, a}; }

// Indices start at the current end of the shared list: four points added after four others give
// the edges (4,7), (4,5), (5,6) and (6,7). An empty ring must leave early, as n - 1 would wrap
// around.
void append_ring(const Contour& ring, double scale, std::vector<Vec2>& vertices, std::vector<IndexEdge>& edges) {
    const uint64_t n = ring.size();
    if (n == 0) return;
    const uint64_t f = vertices.size();
    for (const Point& p : ring)
        vertices.push_back(Vec2{{static_cast<double>(p[0]) * scale, static_cast<double>(p[1]) * scale}});
    edges.push_back(ordered_edge(f, f + n - 1));
    for (uint64_t i = 0; i + 1 < n; ++i) edges.push_back(ordered_edge(f + i, f + i + 1));
}

template <typename HoleRange>
Triangulation triangulate_rings(const Contour& exterior, const HoleRange& holes, int64_t grid) {
    Triangulation result;
    // A grid of 1000 gives a scale of 1e-6, so a coordinate of 5000 becomes 0.005. The grid must
    // not be zero.
    result.scale = 0.001 / static_cast<double>(grid);
    std::vector<Vec2> vertices;
    std::vector<IndexEdge> edges;
    vertices.reserve(exterior.size());
    edges.reserve(exterior.size());
    append_ring(exterior, result.scale, vertices, edges);
    for (const Contour& hole : holes) append_ring(hole, result.scale, vertices, edges);
    triangulate_conforming(result, vertices, edges);
    return result;
}

// Follows the boundary edges of the mesh into closed loops. At every vertex the
// next edge is found by turning clockwise from the triangle on the left of the
// edge just followed, so a loop stays in one corner of the region even where
// several boundaries touch. False when the mesh is not a proper region.
bool extract_boundaries(const CDT::TriangleVec& triangles, std::vector<std::vector<uint64_t>>& boundaries) {
    // Neighbouring triangles run along their common side in opposite directions, so the second one
    // erases what the first stored. Triangles (0,1,2) and (0,2,3) cancel 2-0 against 0-2 and leave
    // 0-1, 1-2, 2-3 and 3-0, each mapped to its triangle.
    std::unordered_map<IndexEdge, uint64_t, DirectedEdgeHash> boundary;
    boundary.reserve(triangles.size() * 2);
    for (uint64_t t = 0; t < triangles.size(); ++t) {
        const auto& v = triangles[t].vertices;
        for (int k = 0; k < 3; ++k) {
            const uint64_t a = v[k], b = v[(k + 1) % 3];
            auto reverse = boundary.find(IndexEdge{b, a});
            if (reverse != boundary.end())
                boundary.erase(reverse);
            else
                boundary[IndexEdge{a, b}] = t;
        }
    }
    // Start edges in triangle order keep the result independent of hashing.
    std::vector<IndexEdge> starts;
    starts.reserve(boundary.size());
    for (uint64_t t = 0; t < triangles.size(); ++t) {
        const auto& v = triangles[t].vertices;
        for (int k = 0; k < 3; ++k) {
            const IndexEdge e{v[k], v[(k + 1) % 3]};
            if (boundary.count(e)) starts.push_back(e);
        }
    }

    std::unordered_map<IndexEdge, bool, DirectedEdgeHash> used;
    used.reserve(starts.size());
    for (const IndexEdge& e : starts) used[e] = false;

    // Bounds the turning around one vertex, which would otherwise circle forever where no boundary
    // edge leaves it.
    const uint64_t limit = triangles.size() * 3 + 3;
    for (const IndexEdge& start : starts) {
        if (used[start]) continue;
        used[start] = true;
        std::vector<uint64_t> loop;
        IndexEdge current = start;
        uint64_t t = boundary[start];
        while (true) {
            const uint64_t v = current.second;
            // The end of each edge is stored, so a loop started at edge 0-1 begins with vertex 1
            // and closes with vertex 0.
            loop.push_back(v);
            // Turn around v until a boundary edge leaves it.
            IndexEdge next{};
            bool found = false;
            for (uint64_t steps = 0; steps < limit; ++steps) {
                const auto& tv = triangles[t].vertices;
                int k = 0;
                while (k < 3 && tv[k] != v) ++k;
                if (k == 3) return false;
                const IndexEdge side{v, tv[(k + 1) % 3]};
                auto it = boundary.find(side);
                if (it != boundary.end() && it->second == t) {
                    next = side;
                    found = true;
                    break;
                }
                // Neighbour k lies across the side from corner k to the next one, which is the
                // side just tested, so crossing it keeps v as a corner.
                const uint64_t neighbor = triangles[t].neighbors[k];
                if (neighbor == CDT::noNeighbor || neighbor >= triangles.size()) return false;
                t = neighbor;
            }
            if (!found) return false;
            // This test must precede the flag check: the start edge is already marked as used, and
            // closing the loop would count as a failure.
            if (next == start) break;
            bool& flag = used[next];
            if (flag || loop.size() > starts.size()) return false;
            flag = true;
            current = next;
        }
        boundaries.push_back(std::move(loop));
    }
    return true;
}

}  // namespace

void triangulate_conforming(Triangulation& result, std::vector<Vec2>& vertices, std::vector<IndexEdge>& edges) {
    // Only exactly equal points are merged, and the edges are renumbered to match. CDT does not
    // accept duplicate vertices, so this comes before the insertion.
    CDT::RemoveDuplicatesAndRemapEdges<double>(
        vertices, [](const Vec2& p) { return p[0]; }, [](const Vec2& p) { return p[1]; }, edges.begin(),
        edges.end(), [](const IndexEdge& e) { return e.first; }, [](const IndexEdge& e) { return e.second; },
        [](uint64_t a, uint64_t b) { return ordered_edge(a, b); });
    if (vertices.size() < 3) return;
    // A one-point ring, or a ring repeating a point, leaves edges of zero
    // length that the triangulator cannot take.
    std::erase_if(edges, [](const IndexEdge& e) { return e.first == e.second; });

    CDT::Triangulation<double> cdt;
    try {
        cdt.insertVertices(
            vertices.begin(), vertices.end(), [](const Vec2& p) { return p[0]; }, [](const Vec2& p) { return p[1]; });
        // Conforming may split an edge by adding points, so the result's vertices are read from
        // the mesh and not from the input list.
        cdt.conformToEdges(
            edges.begin(), edges.end(), [](const IndexEdge& e) { return e.first; },
            [](const IndexEdge& e) { return e.second; });
        cdt.eraseOuterTrianglesAndHoles();
    } catch (const std::exception&) {
        return;
    }

    if (!extract_boundaries(cdt.triangles, result.boundaries)) {
        // Loops finished before the failure are already in the list.
        result.boundaries.clear();
        return;
    }

    const double r = 1.0 / result.scale;
    result.vertices.reserve(cdt.vertices.size());
    // The order is kept because triangles and loops index into it. Rounding absorbs the error of
    // scaling there and back; a point added on a slanted edge may land slightly off it.
    for (const auto& p : cdt.vertices) result.vertices.push_back(Point{{std::llround(p.x * r), std::llround(p.y * r)}});
    result.triangles.reserve(cdt.triangles.size());
    for (const CDT::Triangle& t : cdt.triangles)
        result.triangles.push_back({uint64_t(t.vertices[0]), uint64_t(t.vertices[1]), uint64_t(t.vertices[2])});
}

Triangulation triangulate_polygon(const Polygon& polygon, int64_t grid) {
    return triangulate_rings(polygon.vertices(), polygon.holes(), grid);
}

namespace {
// Presents the contours of a node's children as a range without copying them; the node must
// outlive it.
struct ChildContours {
    const PolygonTree& node;
    struct Iterator {
        std::forward_list<PolygonTree>::const_iterator it;
        const Contour& operator*() const { return it->contour; }
        Iterator& operator++() {
            ++it;
            return *this;
        }
        bool operator!=(const Iterator& o) const { return it != o.it; }
    };
    Iterator begin() const { return {node.children.begin()}; }
    Iterator end() const { return {node.children.end()}; }
};

// Levels alternate between outer contours and holes, so the recursion skips from a region to its
// grandchildren, the islands inside its holes.
void collect_triangulations(const PolygonTree& outer, int64_t grid, std::vector<Triangulation>& list) {
    list.push_back(triangulate_tree_node(outer, grid));
    for (const PolygonTree& hole : outer.children)
        for (const PolygonTree& inner : hole.children) collect_triangulations(inner, grid, list);
}
}  // namespace

Triangulation triangulate_tree_node(const PolygonTree& node, int64_t grid) {
    return triangulate_rings(node.contour, ChildContours{node}, grid);
}

// The root's own contour is not used, and a root without children gives an empty list, not a null
// pointer.
std::shared_ptr<std::vector<Triangulation>> make_triangulations(const PolygonTree& root, int64_t grid) {
    auto list = std::make_shared<std::vector<Triangulation>>();
    for (const PolygonTree& outer : root.children) collect_triangulations(outer, grid, *list);
    return list;
}

}  // namespace zelk
