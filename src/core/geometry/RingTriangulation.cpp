/*
 * Triangulates an exterior ring with holes through the CDT library and checks the result by area.
 * triangulate_checked validates the rings while summing the area they should enclose, merges
 * coinciding points, builds the constrained triangulation, and compares the area of the triangles
 * with that sum before it writes any output. triangulate wraps it and turns both failed checks and
 * exceptions into recorded errors.
 */
#include "geometry/RingTriangulation.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <utility>

#include <CDT.h>

namespace zelk {

namespace {

using Edge = std::pair<uint64_t, uint64_t>;

// Returns the message of the first failed check, or nullptr with `triangles` filled.
const char* triangulate_checked(const std::vector<Vec2>& vertices, const std::vector<uint64_t>& ring_ends,
                                std::vector<Vec2>& triangles) {
    const uint64_t count = vertices.size();
    // Only the last end is tested here; the loop over the rings checks that the others increase
    // and stay within the count.
    if (ring_ends.empty() || ring_ends.back() != count) return "Ring ends must terminate at the vertex count.";

    double largest = 0;
    for (const Vec2& p : vertices) {
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return "Triangulation vertices must be finite.";
        largest = std::max({largest, std::fabs(p[0]), std::fabs(p[1])});
    }
    // Keeps extreme magnitudes away from overflow and underflow in the predicates.
    const double s = (largest > 1e100 || (largest > 0 && largest < 1e-100)) ? largest : 1.0;
    std::vector<Vec2> points;
    points.reserve(count);
    // For ordinary magnitudes s is 1 and the points are unchanged. With a largest coordinate of
    // 1e120 they shrink into -1 to 1, and the output is multiplied by s again.
    for (const Vec2& p : vertices) points.push_back(Vec2{{p[0] / s, p[1] / s}});

    std::vector<Edge> edges;
    edges.reserve(count);
    long double expected = 0;
    uint64_t start = 0;
    for (size_t k = 0; k < ring_ends.size(); ++k) {
        const uint64_t end = ring_ends[k];
        // start >= end is tested first, since the unsigned difference would wrap around.
        if (start >= end || end - start < 3 || end > count)
            return "Each triangulation ring must contain at least 3 vertices.";
        long double doubled = 0;
        for (uint64_t i = start; i < end; ++i) {
            const uint64_t j = i + 1 < end ? i + 1 : start;
            if (vertices[i] == vertices[j]) return "Triangulation rings cannot contain consecutive duplicate vertices.";
            // The shoelace sum is twice the signed area. Its sign is dropped below, so a ring may
            // run in either direction.
            doubled += static_cast<long double>(points[i][0]) * points[j][1] -
                       static_cast<long double>(points[j][0]) * points[i][1];
            edges.emplace_back(std::min(i, j), std::max(i, j));
        }
        if (doubled == 0) return "Triangulation rings must have nonzero area.";
        const long double area = std::fabs(doubled) / 2;
        // A 10 by 10 exterior with a 2 by 2 hole is expected to cover 100 - 4 = 96.
        expected += k == 0 ? area : -area;
        start = end;
    }
    if (expected <= 0) return "Hole area must be smaller than the exterior area.";

    // CDT needs distinct points. Vertices shared by two rings become one, and the edges are
    // renumbered to match, so from here on indexes into points no longer agree with those into
    // vertices.
    CDT::RemoveDuplicatesAndRemapEdges<double>(
        points, [](const Vec2& p) { return p[0]; }, [](const Vec2& p) { return p[1]; }, edges.begin(), edges.end(),
        [](const Edge& e) { return e.first; }, [](const Edge& e) { return e.second; },
        [](uint64_t a, uint64_t b) { return a < b ? Edge{a, b} : Edge{b, a}; });
    if (points.size() < 3) return "Triangulation requires at least 3 distinct vertices.";

    CDT::Triangulation<double> cdt;
    cdt.insertVertices(
        points.begin(), points.end(), [](const Vec2& p) { return p[0]; }, [](const Vec2& p) { return p[1]; });
    cdt.insertEdges(
        edges.begin(), edges.end(), [](const Edge& e) { return e.first; }, [](const Edge& e) { return e.second; });
    // Takes away the triangles outside the rings and those in holes, judged by how deeply the
    // rings are nested.
    cdt.eraseOuterTrianglesAndHoles();

    long double total = 0;
    for (const CDT::Triangle& t : cdt.triangles) {
        const auto& a = cdt.vertices[t.vertices[0]];
        const auto& b = cdt.vertices[t.vertices[1]];
        const auto& c = cdt.vertices[t.vertices[2]];
        const double ux = b.x - a.x, uy = b.y - a.y, vx = c.x - a.x, vy = c.y - a.y;
        total += std::fabs(static_cast<long double>(ux) * vy - static_cast<long double>(uy) * vx) / 2;
    }
    // This is how misplaced holes are found. A 2 by 2 hole lying outside a 10 by 10 exterior is
    // filled instead of cut out, so the triangles cover 104 where 96 was expected. The tolerance
    // is relative, to absorb rounding at any scale.
    if (std::fabs(total - expected) > 1e-10L * std::max(total, expected))
        return "Hole rings must be disjoint and contained by the exterior ring.";

    triangles.reserve(cdt.triangles.size() * 3);
    for (const CDT::Triangle& t : cdt.triangles)
        for (int k = 0; k < 3; ++k) {
            const auto& p = cdt.vertices[t.vertices[k]];
            triangles.push_back(Vec2{{p.x * s, p.y * s}});
        }
    return nullptr;
}

}  // namespace

void triangulate(const std::vector<Vec2>& vertices, const std::vector<uint64_t>& ring_ends,
                 std::vector<Vec2>& triangles, ErrorHandler& error) {
    triangles.clear();
    // The handler for bad_alloc must come first, because it also derives from std::exception.
    try {
        if (const char* message = triangulate_checked(vertices, ring_ends, triangles)) {
            triangles.clear();
            error.error(message);
        }
    } catch (const std::bad_alloc&) {
        triangles = {};
        error.memory_error("Not enough memory to triangulate the polygon.");
    } catch (const std::exception& e) {
        triangles.clear();
        error.error(std::string("Unable to triangulate polygon: ") + e.what());
    } catch (...) {
        triangles.clear();
        error.error("Unable to triangulate polygon.");
    }
}

}  // namespace zelk
