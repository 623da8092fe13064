#pragma once
// Triangle meshes and outline edges of viewport geometry: convex outlines as
// fans, other polygons with holes by one sweep, outlines that cross or
// overlap themselves through their even-odd union first; circles through
// their rings.
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "geometry/Contour.hpp"
#include "geometry/SweepTriangulation.hpp"
#include "geometry/Triangulation.hpp"
#include "object/ErrorHandler.hpp"
#include "object/InterruptCheck.hpp"
#include "viewport/ViewportScene.hpp"

namespace zelk {

class Polygon;

// The mesh tables one geometry appends to.
struct ViewportMeshTables {
    std::vector<ViewportMeshVertex>& vertices;
    std::vector<ViewportTriangle>& triangles;
    std::vector<ViewportEdge>& edges;
};

// Vertices scaled and offset, triangles, and one edge per boundary step.
void append_triangulation(const Triangulation& result, int64_t offset_x, int64_t offset_y,
                          ViewportMeshTables tables, double scale);
// (point - centre) / divisor × factor, exactly; false (points so far kept)
// once a coordinate leaves the range of the polygon merger or an offset is
// not a multiple of the divisor.
bool scale_contour_exact(const Contour& contour, int64_t center_x, int64_t center_y, unsigned __int128 factor,
                         Contour& out, int64_t divisor = 1);
// Simple pieces of a contour cut at its repeated vertices; loops of fewer
// than 3 vertices are dropped.
std::vector<Contour> split_contour_at_repeated_vertices(Contour contour);
// Buffers a mesher keeps from one polygon to the next.
struct ViewportMeshWorkspace {
    SweepTriangulator sweep;
    SweepTriangulator::Mesh mesh;
    std::vector<Contour> rings;
};

// What became of one polygon: filled; drawn as its outline, with a warning;
// nothing appended, because `interrupt` answered true; or, from
// append_direct_mesh only, nothing appended, because the outline crosses,
// overlaps or touches itself and needs the even-odd merge.
enum class ViewportMeshOutcome { filled, outline, interrupted, merge_needed };

// The merge work (WorkMeter units) that the outlines of one scene may still
// use together, so that a file of many outlines each just within its own
// budget costs no more than a few of them. An outline's merge may use the
// smaller of its own budget and what is left here; what it used, filled or
// not, is taken from here. Once nothing is left, outlines that need the
// merge are drawn as their outlines, with the warning; the rest still fill.
// The work is charged in the order the outlines are meshed, so one build
// that meshes them in a fixed order fills the same outlines every time.
// It starts at one outline's worth and grows with the bytes of the file
// that grant reports read.
uint64_t viewport_fill_budget(uint64_t bytes);
struct ViewportFillBudget {
    uint64_t remaining = viewport_fill_budget(0);
    // Bytes whose work `remaining` holds already.
    uint64_t bytes = 0;
    // Adds what the bytes up to `bytes_read` buy (viewport_fill_budget).
    void grant(uint64_t bytes_read);
    // Bytes of the meshes that merges made and kept, and how many they may
    // keep in all: a merged mesh that would take them past it is dropped
    // and its polygon drawn as its outline, with the warning. A fill can
    // hold a thousand times the bytes of its outline, and the outline may
    // take 60 bytes of a compressed file.
    uint64_t kept = 0;
    uint64_t kept_limit = std::numeric_limits<uint64_t>::max();
};

// The region the polygon's contours cover an odd number of times: convex
// outlines as a fan, others by the sweep; outlines that cross, overlap or
// touch themselves are merged first: small ones by the clipping library,
// the rest split at their crossings about the bounding-box centre (scaled up
// by the grid squared so that crossing points keep their place, or, beyond
// the splitting's range, rounded to a coarser grid). The splitting and its
// sweeps share one work budget, the same for every outline: one crossing
// itself too often, or one that cannot be resolved, is drawn as its outline
// alone, with a warning. With `budget`, the merge also draws on the budget
// of the scene and charges its work to it. The merge and the sweep ask
// `interrupt` at bounded intervals.
ViewportMeshOutcome append_polygon_mesh(const Polygon& polygon, ViewportMeshTables tables, int64_t grid,
                                        ErrorHandler& error, ViewportMeshWorkspace* workspace = nullptr,
                                        InterruptCheck* interrupt = nullptr, ViewportFillBudget* budget = nullptr);
// The two steps of append_polygon_mesh: without the merge (filled,
// interrupted, or merge_needed with nothing appended), and the merge of an
// outline that the first step left.
ViewportMeshOutcome append_direct_mesh(const Polygon& polygon, ViewportMeshTables tables,
                                       ViewportMeshWorkspace& workspace, InterruptCheck* interrupt = nullptr);
ViewportMeshOutcome append_merged_mesh(const Polygon& polygon, ViewportMeshTables tables, int64_t grid,
                                       ErrorHandler& error, ViewportMeshWorkspace& workspace,
                                       InterruptCheck* interrupt = nullptr, ViewportFillBudget* budget = nullptr);
// +1 for a strictly convex contour traversed counter-clockwise, -1 clockwise,
// else 0 (a repeated turn direction alone is not enough: a star winds twice).
// Such a contour of n vertices is meshed as a fan over its own vertices.
int strict_convexity(const Contour& contour);
// Triangle k (of n - 2) and edge k (of n) of that fan, as vertex numbers of
// the contour: (0, k + 1, k + 2) and (k, k + 1), both turned round for a
// clockwise contour, so that triangles turn counter-clockwise and edges have
// the region on their left.
inline std::array<uint64_t, 3> fan_triangle(uint64_t k, bool counter_clockwise) {
    return counter_clockwise ? std::array<uint64_t, 3>{0, k + 1, k + 2} : std::array<uint64_t, 3>{0, k + 2, k + 1};
}
inline std::array<uint64_t, 2> fan_edge(uint64_t k, uint64_t n, bool counter_clockwise) {
    const uint64_t next = k + 1 < n ? k + 1 : 0;
    return counter_clockwise ? std::array<uint64_t, 2>{k, next} : std::array<uint64_t, 2>{next, k};
}
void append_ring_vertices(const Contour& contour, std::vector<Vec2>& points, std::vector<uint64_t>& ring_ends);
// Ring vertices and edges, then triangles with vertices of their own. A
// polygon of at most 2 outer vertices gives no triangle and no error: the
// handler is left as it was before the call.
bool append_ring_mesh(const Polygon& polygon, ViewportMeshTables tables, ErrorHandler& error);
// A line without width: its points as mesh vertices and the edges of the open
// polyline through them (no closing edge, no triangles); a single point is
// one edge from it to itself, so that whatever draws edges draws it.
void append_line_mesh(const Contour& points, ViewportMeshTables tables);

}  // namespace zelk
