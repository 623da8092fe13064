/*
 * Turns nested polygon regions into 3D solids, either as closed triangle meshes between two
 * heights or as Extruded objects. For meshes, the polygons are dilated once per height, arranged
 * in a tree and triangulated; the two trees are then walked in step, one triangulation record per
 * outer region being taken from each list. Equal dilations reuse the bottom triangulation for both
 * caps, while unequal ones pair the rings of the two levels and triangulate the band between each
 * pair. Failures travel upwards as false, null or an empty vector, and one failed region discards
 * the solids of all regions. The Extruded path needs no triangulation and only walks one tree.
 */
#include "solid/PolygonTreeSolids.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <unordered_set>
#include <utility>

#include <CDT.h>

#include "geometry/Offset.hpp"
#include "geometry/PointInPolygon.hpp"
#include "geometry/Polygon.hpp"
#include "solid/Extruded.hpp"

namespace zelk {

namespace {

using Ring = std::vector<uint64_t>;
using Records = std::vector<Triangulation>::const_iterator;

// Every index within the record's vertices: the records come from our
// triangulator, but a bad one must not turn into a read out of bounds.
bool usable(const Triangulation& record) {
    // Also rejects a record without vertices or triangles, since it would leave the solid without
    // a cap.
    const uint64_t n = record.vertices.size();
    if (n == 0 || record.triangles.empty()) return false;
    for (const auto& t : record.triangles)
        if (t[0] >= n || t[1] >= n || t[2] >= n) return false;
    for (const Ring& ring : record.boundaries)
        for (uint64_t v : ring)
            if (v >= n) return false;
    return true;
}

// Keeps the record's order, so index i of a record appended after n vertices becomes n + i in the
// solid. The cap and wall indices of both kinds of solid rely on this.
void append_vertices(const Triangulation& record, int64_t z, std::vector<Point3>& vertices) {
    for (const Point& p : record.vertices) vertices.push_back(Point3{{p[0], p[1], z}});
}

// Walls of each boundary edge (p, c): the region lies on the left of the
// loops, so these face out of it.
std::shared_ptr<Polyhedron> straight_solid(const Triangulation& bottom, int64_t bottom_z, int64_t top_z,
                                           const std::shared_ptr<Medium>& medium) {
    // Bottom vertices take indices 0 to n - 1 and their copies at top_z take n to 2n - 1, so v and
    // n + v are always one above the other. A square of 4 vertices and 2 triangles gives 8
    // vertices and 2 * 2 + 2 * 4 = 12 triangles.
    const uint64_t n = bottom.vertices.size();
    auto solid = std::make_shared<Polyhedron>(medium, std::vector<Point3>{}, std::vector<Triangle>{});
    solid->vertices.reserve(2 * n);
    solid->triangles.reserve(2 * (bottom.triangles.size() + n));
    append_vertices(bottom, bottom_z, solid->vertices);
    append_vertices(bottom, top_z, solid->vertices);
    for (const auto& [i, j, k] : bottom.triangles) {
        // The bottom cap is reversed to face down, which also makes its boundary edges run
        // opposite to those of the walls, as a closed mesh requires.
        solid->triangles.push_back(Triangle{{k, j, i}});
        solid->triangles.push_back(Triangle{{n + i, n + j, n + k}});
    }
    for (const Ring& ring : bottom.boundaries) {
        if (ring.empty()) continue;
        // Starting from the last vertex makes the first pass build the wall of the closing edge.
        uint64_t p = ring.back();
        for (uint64_t c : ring) {
            solid->triangles.push_back(Triangle{{n + c, n + p, p}});
            solid->triangles.push_back(Triangle{{p, c, n + c}});
            p = c;
        }
    }
    return solid;
}

std::vector<Point> planar_ring(const Ring& ring, const std::vector<Point3>& vertices) {
    std::vector<Point> points;
    points.reserve(ring.size());
    for (uint64_t v : ring) points.push_back(Point{{vertices[v][0], vertices[v][1]}});
    return points;
}

// Tests the vertices of the inner ring, not its edges, so true alone does not rule out a crossing.
// An empty inner ring gives true.
bool ring_inside(const Ring& inner, const Ring& outer, const std::vector<Point3>& vertices) {
    const std::vector<Point> contour = planar_ring(outer, vertices);
    for (uint64_t v : inner)
        if (!point_in_polygon(Point{{vertices[v][0], vertices[v][1]}}, contour)) return false;
    return true;
}

std::shared_ptr<Polyhedron> sloped_solid(const Triangulation& bottom, const Triangulation& top, int64_t bottom_z,
                                         int64_t top_z, int64_t growth, const std::shared_ptr<Medium>& medium,
                                         int64_t grid) {
    // Rings are paired by index below, so both levels need the same number of them.
    if (bottom.boundaries.size() != top.boundaries.size()) return nullptr;
    const uint64_t n = bottom.vertices.size();
    auto solid = std::make_shared<Polyhedron>(medium, std::vector<Point3>{}, std::vector<Triangle>{});
    solid->vertices.reserve(n + top.vertices.size());
    solid->triangles.reserve(bottom.triangles.size() + top.triangles.size() + 2 * (n + top.vertices.size()));
    append_vertices(bottom, bottom_z, solid->vertices);
    append_vertices(top, top_z, solid->vertices);
    for (const auto& [i, j, k] : bottom.triangles) solid->triangles.push_back(Triangle{{k, j, i}});
    for (const auto& [i, j, k] : top.triangles) solid->triangles.push_back(Triangle{{n + i, n + j, n + k}});

    std::vector<Ring> bottom_rings = bottom.boundaries;
    std::vector<Ring> top_rings = top.boundaries;
    // Moves the top rings to the solid's numbering before they are ordered, because order_rings
    // and the band look vertices up in the joint array.
    for (Ring& ring : top_rings)
        for (uint64_t& v : ring) v += n;
    // Afterwards index 0 is the outer ring on both levels and index m names the same hole. A
    // single ring is already in place.
    if (bottom_rings.size() > 1) {
        order_rings(bottom_rings, solid->vertices);
        order_rings(top_rings, solid->vertices);
    }
    for (size_t m = 0; m < bottom_rings.size(); ++m) {
        // The outer ring grows with the dilation, hole rings shrink.
        const bool top_inside = (m != 0) == (growth > 0);
        // With growth 5, ring 0 must have its bottom inside its top, while ring 1, a hole, must
        // have its top inside its bottom. With growth -5 both cases swap.
        const bool nested = top_inside ? ring_inside(top_rings[m], bottom_rings[m], solid->vertices)
                                       : ring_inside(bottom_rings[m], top_rings[m], solid->vertices);
        if (!nested) return nullptr;
        // Walls of a region that widens upwards face down, and so do those of its narrowing holes,
        // hence one mirror flag for all rings.
        const std::vector<Triangle> band =
            triangulate_ring_band(bottom_rings[m], top_rings[m], solid->vertices, growth > 0, grid);
        if (band.empty()) return nullptr;
        solid->triangles.insert(solid->triangles.end(), band.begin(), band.end());
    }
    return solid;
}

// State shared by the whole recursion. The two cursors only move forward, so a nested call
// continues with the record after the last one consumed. The medium and output are references and
// must outlive the walk.
struct Level {
    Records bottom, bottom_end, top, top_end;
    int64_t bottom_z, top_z, growth;
    const std::shared_ptr<Medium>& medium;
    int64_t grid;
    Solids& output;
};

// Pairs the outer regions below the two nodes in order, each consuming the
// next record of both lists (pre-order, as make_triangulations emits them).
bool extrude_tree_level(const PolygonTree& bottom, const PolygonTree& top, Level& level) {
    auto b = bottom.children.begin();
    auto t = top.children.begin();
    for (;; ++b, ++t) {
        // Success needs both child lists to end together; a surplus region on either side is a
        // mismatch.
        if (b == bottom.children.end() || t == top.children.end())
            return b == bottom.children.end() && t == top.children.end();
        if (level.bottom == level.bottom_end || level.top == level.top_end) return false;
        const Triangulation& bottom_record = *level.bottom++;
        const Triangulation& top_record = *level.top++;
        // With zero growth the top record is neither checked nor used, but it has been consumed
        // above to keep the cursors in step.
        if (!usable(bottom_record)) return false;
        std::shared_ptr<Polyhedron> solid;
        if (level.growth == 0) {
            solid = straight_solid(bottom_record, level.bottom_z, level.top_z, level.medium);
        } else {
            if (!usable(top_record)) return false;
            solid = sloped_solid(bottom_record, top_record, level.bottom_z, level.top_z, level.growth, level.medium,
                                 level.grid);
        }
        if (!solid) return false;
        // Solids stay in the output even if a later region fails; extrude_polygon_trees clears
        // them.
        level.output.push_back(std::move(solid));

        auto hb = b->children.begin();
        auto ht = t->children.begin();
        // The children of a region are its holes, and the children of a hole are regions again, so
        // the recursion goes down two tree levels at a time. Holes must match in number, and one
        // that is empty on both levels has no records to consume.
        for (; hb != b->children.end() || ht != t->children.end(); ++hb, ++ht) {
            if (hb == b->children.end() || ht == t->children.end()) return false;
            if (hb->children.empty() && ht->children.empty()) continue;
            if (!extrude_tree_level(*hb, *ht, level)) return false;
        }
    }
}

// Extent and vertex mean of one ring, for order_rings.
struct RingKey {
    uint64_t extent = 0;
    int64_t mean_x = 0, mean_y = 0;
};

RingKey ring_key(const Ring& ring, const std::vector<Point3>& vertices) {
    RingKey key;
    if (ring.empty()) return key;
    int64_t min_x = vertices[ring[0]][0], max_x = min_x, min_y = vertices[ring[0]][1], max_y = min_y;
    // The 128-bit sums cannot overflow when adding 64-bit coordinates, however large the ring is
    // in practice.
    __int128 sum_x = 0, sum_y = 0;
    for (uint64_t v : ring) {
        const int64_t x = vertices[v][0], y = vertices[v][1];
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
        sum_x += x;
        sum_y += y;
    }
    // Unsigned differences cannot overflow.
    key.extent = std::max(uint64_t(max_x) - uint64_t(min_x), uint64_t(max_y) - uint64_t(min_y));
    const auto count = static_cast<__int128>(ring.size());
    // Division truncates towards zero, so a sum of -3 over 2 vertices gives -1. The means serve
    // only as sort keys.
    key.mean_x = static_cast<int64_t>(sum_x / count);
    key.mean_y = static_cast<int64_t>(sum_y / count);
    return key;
}

}  // namespace

void order_rings(std::vector<Ring>& rings, const std::vector<Point3>& vertices) {
    if (rings.size() < 2) return;
    std::vector<RingKey> keys;
    keys.reserve(rings.size());
    for (const Ring& ring : rings) keys.push_back(ring_key(ring, vertices));
    // The strict comparison keeps the earliest ring among equal extents. For extents 4, 10, 6 ring
    // 1 moves to the front.
    size_t largest = 0;
    for (size_t i = 1; i < keys.size(); ++i)
        if (keys[i].extent > keys[largest].extent) largest = i;
    std::swap(rings[0], rings[largest]);
    // The keys move along with the rings, so that keys[i] still describes rings[i] in the sort
    // below.
    std::swap(keys[0], keys[largest]);
    if (rings.size() == 2) return;
    std::vector<size_t> order(rings.size() - 1);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i + 1;
    // Sorts indices rather than rings, leaving out 0, which stays first. Rings with equal means
    // end up in no guaranteed order.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::pair(keys[a].mean_x, keys[a].mean_y) < std::pair(keys[b].mean_x, keys[b].mean_y);
    });
    std::vector<Ring> sorted;
    sorted.reserve(rings.size());
    sorted.push_back(std::move(rings[0]));
    for (size_t i : order) sorted.push_back(std::move(rings[i]));
    rings = std::move(sorted);
}

// Runs a constrained Delaunay triangulation with both rings as fixed edges, then rebuilds the
// triangles that touch only one ring. Local indices 0 to nb - 1 are the bottom ring and nb onwards
// the top ring until the last step maps them back.
std::vector<Triangle> triangulate_ring_band(const Ring& bottom, const Ring& top, const std::vector<Point3>& vertices,
                                            bool mirror, int64_t grid) {
    const uint64_t nb = bottom.size(), nt = top.size();
    if (nb == 0 || nt == 0 || grid <= 0) return {};
    // One grid step becomes 0.001: with a grid of 10, coordinate 5000 maps to 0.5.
    const double scale = 0.001 / static_cast<double>(grid);
    // The library returns counterclockwise triangles, so negating y makes them clockwise in the
    // real plane, that is, facing down.
    const double y_scale = mirror ? -scale : scale;
    std::vector<CDT::V2d<double>> points;
    points.reserve(nb + nt);
    for (const Ring* ring : {&bottom, &top})
        for (uint64_t v : *ring)
            points.emplace_back(static_cast<double>(vertices[v][0]) * scale,
                                static_cast<double>(vertices[v][1]) * y_scale);
    std::vector<CDT::Edge> edges;
    edges.reserve(nb + nt);
    auto append_loop = [&](uint64_t first, uint64_t count) {
        // The closing edge comes first: for 4 vertices from 0 the edges are (3,0), (0,1), (1,2),
        // (2,3).
        edges.emplace_back(first + count - 1, first);
        for (uint64_t i = 0; i + 1 < count; ++i) edges.emplace_back(first + i, first + i + 1);
    };
    append_loop(0, nb);
    append_loop(nb, nt);

    CDT::Triangulation<double> cdt;
    try {
        cdt.insertVertices(points);
        cdt.insertEdges(edges);
        // Drops what lies outside the outer ring and inside the inner one, leaving the band.
        cdt.eraseOuterTrianglesAndHoles();
    } catch (const std::exception&) {
        return {};
    }
    CDT::TriangleVec& triangles = cdt.triangles;
    if (triangles.empty()) return {};

    // A triangle with all corners on one ring would lie flat in that ring's
    // plane: each pocket of such triangles is fanned again from the apex of
    // the triangle that closes it towards the other ring.
    auto ring_of = [nb](uint64_t v) { return v < nb ? 0 : 1; };
    // Gives the ring that holds all three corners, or -1 when the triangle spans both rings.
    auto flat_ring = [&](const CDT::Triangle& t) {
        const int r = ring_of(t.vertices[0]);
        return ring_of(t.vertices[1]) == r && ring_of(t.vertices[2]) == r ? r : -1;
    };
    std::unordered_set<uint64_t> in_pocket;
    std::vector<uint64_t> pocket, stack;
    // Fanned triangles gain a corner on the other ring, so the scan does not take them up again.
    // Their neighbor links go stale, but the search follows links of flat triangles only.
    for (uint64_t k = 0; k < triangles.size(); ++k) {
        const int ring = flat_ring(triangles[k]);
        if (ring < 0) continue;
        in_pocket.clear();
        in_pocket.insert(k);
        pocket.assign(1, k);
        stack.assign(1, k);
        uint64_t start = 0, end = 0, apex = 0;
        bool closed = false;
        while (!stack.empty()) {
            const uint64_t t = stack.back();
            stack.pop_back();
            const CDT::Triangle& triangle = triangles[t];
            // The flood passes through flat triangles and stops at the one with a corner on the
            // other ring, which still joins the pocket because it is rewritten too.
            if (flat_ring(triangle) == ring) {
                for (CDT::TriInd neighbor : triangle.neighbors)
                    if (neighbor != CDT::noNeighbor && neighbor < triangles.size() &&
                        in_pocket.insert(neighbor).second) {
                        pocket.push_back(neighbor);
                        stack.push_back(neighbor);
                    }
                continue;
            }
            for (int i = 0; i < 3; ++i) {
                // The edge lying on the pocket's ring is where the pocket closes; its direction
                // gives the start and end of the fan.
                const uint64_t a = triangle.vertices[i], b = triangle.vertices[(i + 1) % 3];
                if (ring_of(a) == ring && ring_of(b) == ring) {
                    start = a;
                    end = b;
                    apex = triangle.vertices[(i + 2) % 3];
                    closed = true;
                }
            }
        }
        if (!closed) return {};
        const uint64_t low = ring == 0 ? 0 : nb;
        const uint64_t count = ring == 0 ? nb : nt;
        // With the region on the left of its loops, the band as triangulated lies left of the
        // bottom ring and right of the top ring. Walking the top ring backwards therefore keeps
        // the winding of the fan.
        const bool forward = ring == 0;
        uint64_t o = start;
        // The pocket has as many triangles as ring edges to cover. With nb = 8, flat (2,3,4)
        // closed by (2,4,9) becomes (2,3,9) and (3,4,9). Adding count - 1 steps back without going
        // below zero, from 0 to 3 in a ring of 4.
        for (uint64_t t : pocket) {
            const uint64_t local = o - low;
            const uint64_t next = low + (forward ? (local + 1) % count : (local + count - 1) % count);
            triangles[t].vertices = {static_cast<CDT::VertInd>(o), static_cast<CDT::VertInd>(next),
                                     static_cast<CDT::VertInd>(apex)};
            o = next;
        }
        // The walk must arrive exactly at the closing edge's far end, otherwise the fan does not
        // cover the pocket.
        if (o != end) return {};
    }

    std::vector<Triangle> band;
    band.reserve(triangles.size());
    auto solid_index = [&](uint64_t v) { return v < nb ? bottom[v] : top[v - nb]; };
    for (const CDT::Triangle& t : triangles)
        band.push_back(Triangle{{solid_index(t.vertices[0]), solid_index(t.vertices[1]), solid_index(t.vertices[2])}});
    return band;
}

Solids extrude_polygon_trees(const PolygonTree& bottom, const PolygonTree& top,
                             const std::vector<Triangulation>& bottom_list, const std::vector<Triangulation>& top_list,
                             int64_t bottom_z, int64_t top_z, int64_t growth, const std::shared_ptr<Medium>& medium,
                             int64_t grid) {
    Solids output;
    if (bottom_z == top_z) return output;
    Level level{bottom_list.begin(), bottom_list.end(), top_list.begin(), top_list.end(), bottom_z, top_z,
                growth,             medium,            grid,            output};
    // Leftover records mean that a list does not belong to its tree, so they count as failure even
    // if every region was joined.
    if (!extrude_tree_level(bottom, top, level) || level.bottom != level.bottom_end || level.top != level.top_end)
        output.clear();
    return output;
}

Solids extrude_polygons(const std::vector<Polygon>& polygons, int64_t bottom_z, int64_t top_z,
                        std::array<int64_t, 2> dilations, const std::shared_ptr<Medium>& medium,
                        const Settings& settings, ErrorHandler& error) {
    // Coinciding levels give an empty result without recording an error.
    if (bottom_z == top_z) return {};
    const PolygonTree bottom = build_polygon_tree(offset_polygons(polygons, dilations[0], false, settings));
    const PolygonTree top = build_polygon_tree(offset_polygons(polygons, dilations[1], false, settings));
    const auto bottom_list = make_triangulations(bottom, settings.grid);
    const auto top_list = make_triangulations(top, settings.grid);
    // Dilations of 2 and 5 give a growth of 3, so outer rings widen towards the top; equal
    // dilations give vertical walls.
    Solids solids = extrude_polygon_trees(bottom, top, *bottom_list, *top_list, bottom_z, top_z,
                                          dilations[1] - dilations[0], medium, settings.grid);
    if (solids.empty()) error.error("Error extruding structure with holes.");
    return solids;
}

void make_extruded_solids(const PolygonTree& node, std::array<int64_t, 2> limits, std::array<int64_t, 2> dilations,
                          int axis, const std::shared_ptr<Medium>& medium, int64_t grid, Solids& output) {
    for (const PolygonTree& outer : node.children) {
        // Each hole is passed as the next node, so the regions inside it are emitted first; a hole
        // without children adds nothing.
        for (const PolygonTree& hole : outer.children)
            make_extruded_solids(hole, limits, dilations, axis, medium, grid, output);
        std::vector<Contour> holes;
        for (const PolygonTree& hole : outer.children) holes.push_back(hole.contour);
        auto face = std::make_shared<Polygon>(outer.contour, std::move(holes), grid);
        output.push_back(std::make_shared<Extruded>(medium, std::move(face), limits, dilations, axis));
    }
}

}  // namespace zelk
