#include "viewport/ViewportMesh.hpp"

#include <algorithm>
#include <unordered_map>

#include "geometry/Offset.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/RingTriangulation.hpp"

namespace zelk {

namespace {

constexpr uint64_t merger_limit = 2305843009213693951ULL;  // 2^61 - 1

struct PointHash {
    size_t operator()(const Point& p) const noexcept {
        const uint64_t x = static_cast<uint64_t>(p[0]), y = static_cast<uint64_t>(p[1]);
        return static_cast<size_t>(x * 0x9E3779B97F4A7C15ULL ^ (y + 0x632BE59BD9B4E019ULL + (x << 6) + (x >> 2)));
    }
};

// Midpoint of the bounding box, each half truncated toward zero.
Point polygon_center(const Polygon& polygon) {
    bool any = false;
    int64_t lo[2] = {0, 0}, hi[2] = {0, 0};
    auto take = [&](const Contour& contour) {
        for (const Point& p : contour) {
            for (int a = 0; a < 2; ++a) {
                lo[a] = any ? std::min(lo[a], p[a]) : p[a];
                hi[a] = any ? std::max(hi[a], p[a]) : p[a];
            }
            any = true;
        }
    };
    take(polygon.vertices());
    for (const Contour& hole : polygon.holes()) take(hole);
    if (!any) return {0, 0};
    return {static_cast<int64_t>((static_cast<__int128>(lo[0]) + hi[0]) / 2),
            static_cast<int64_t>((static_cast<__int128>(lo[1]) + hi[1]) / 2)};
}

}  // namespace

void append_triangulation(const Triangulation& result, int64_t offset_x, int64_t offset_y,
                          ViewportMeshTables tables, double scale) {
    const uint64_t base = tables.vertices.size();
    for (const Point& v : result.vertices)
        tables.vertices.push_back({static_cast<double>(v[0]) * scale + static_cast<double>(offset_x),
                                   static_cast<double>(v[1]) * scale + static_cast<double>(offset_y)});
    for (const auto& t : result.triangles) tables.triangles.push_back({base + t[0], base + t[1], base + t[2]});
    for (const std::vector<uint64_t>& ring : result.boundaries)
        for (size_t i = 0; i < ring.size(); ++i)
            tables.edges.push_back({base + ring[i], base + ring[(i + 1) % ring.size()]});
}

bool scale_contour_exact(const Contour& contour, int64_t center_x, int64_t center_y, unsigned __int128 factor,
                         Contour& out) {
    out.reserve(out.size() + contour.size());
    const unsigned __int128 limit = factor == 0 ? ~static_cast<unsigned __int128>(0) : merger_limit / factor;
    for (const Point& p : contour) {
        const __int128 dx = static_cast<__int128>(p[0]) - center_x, dy = static_cast<__int128>(p[1]) - center_y;
        const unsigned __int128 mx = dx < 0 ? -static_cast<unsigned __int128>(dx) : dx;
        const unsigned __int128 my = dy < 0 ? -static_cast<unsigned __int128>(dy) : dy;
        if (mx > limit || my > limit) return false;
        out.push_back({static_cast<int64_t>(dx * static_cast<__int128>(factor)),
                       static_cast<int64_t>(dy * static_cast<__int128>(factor))});
    }
    return true;
}

std::vector<Contour> split_contour_at_repeated_vertices(Contour contour) {
    std::vector<Contour> stack, output;
    stack.push_back(std::move(contour));
    std::unordered_map<Point, size_t, PointHash> seen;
    while (!stack.empty()) {
        Contour c = std::move(stack.back());
        stack.pop_back();
        seen.clear();
        bool split = false;
        for (size_t i = 0; i < c.size(); ++i) {
            const auto [it, fresh] = seen.emplace(c[i], i);
            if (fresh) continue;
            const size_t g = it->second;
            Contour loop(c.begin() + static_cast<ptrdiff_t>(g), c.begin() + static_cast<ptrdiff_t>(i));
            c.erase(c.begin() + static_cast<ptrdiff_t>(g + 1), c.begin() + static_cast<ptrdiff_t>(i + 1));
            if (loop.size() >= 3) stack.push_back(std::move(loop));
            if (c.size() >= 3) stack.push_back(std::move(c));
            split = true;
            break;
        }
        if (!split && c.size() >= 3) output.push_back(std::move(c));
    }
    return output;
}

int strict_convexity(const Contour& contour) {
    const size_t n = contour.size();
    if (n < 3) return 0;
    // Turns of coordinates this far out could leave 128 bits.
    constexpr int64_t reach = int64_t(1) << 61;
    int sign = 0, first_dx = 0, last_dx = 0, flips = 0;
    for (size_t i = 0; i < n; ++i) {
        const Point& a = contour[i];
        const Point& b = contour[i + 1 < n ? i + 1 : i + 1 - n];
        const Point& c = contour[i + 2 < n ? i + 2 : i + 2 - n];
        if (a[0] > reach || a[0] < -reach || a[1] > reach || a[1] < -reach) return 0;
        const __int128 turn = __int128(b[0] - a[0]) * (c[1] - b[1]) - __int128(b[1] - a[1]) * (c[0] - b[0]);
        const int t = (turn > 0) - (turn < 0);
        if (t == 0 || (sign != 0 && t != sign)) return 0;
        sign = t;
        // Once round: the direction of travel along x changes twice.
        const int dx = (b[0] > a[0]) - (b[0] < a[0]);
        if (dx != 0) {
            if (first_dx == 0) first_dx = dx;
            if (last_dx != 0 && dx != last_dx) ++flips;
            last_dx = dx;
        }
    }
    if (last_dx != first_dx) ++flips;
    return flips <= 2 ? sign : 0;
}

namespace {

constexpr const char* outline_warning = "Viewport polygon too complex to fill is drawn as its outline.";

// Steps of the even-odd union allowed (MergeWork): about a second of it, and
// a few times what its vertices alone cost. Outlines of random walks, which
// cross and retrace themselves all over, take a hundredth of this.
constexpr uint64_t merge_work_base = uint64_t(1) << 24;
constexpr uint64_t merge_work_per_vertex = 256;

void append_fan(const Contour& ring, bool counter_clockwise, ViewportMeshTables tables) {
    const uint64_t base = tables.vertices.size(), n = ring.size();
    for (const Point& p : ring) tables.vertices.push_back({static_cast<double>(p[0]), static_cast<double>(p[1])});
    for (uint64_t k = 0; k + 2 < n; ++k) {
        const auto t = fan_triangle(k, counter_clockwise);
        tables.triangles.push_back({base + t[0], base + t[1], base + t[2]});
    }
    for (uint64_t k = 0; k < n; ++k) {
        const auto e = fan_edge(k, n, counter_clockwise);
        tables.edges.push_back({base + e[0], base + e[1]});
    }
}

void append_sweep_mesh(const SweepTriangulator::Mesh& mesh, int64_t offset_x, int64_t offset_y, double scale,
                       ViewportMeshTables tables) {
    const uint64_t base = tables.vertices.size();
    for (const Point& v : mesh.vertices)
        tables.vertices.push_back({static_cast<double>(v[0]) * scale + static_cast<double>(offset_x),
                                   static_cast<double>(v[1]) * scale + static_cast<double>(offset_y)});
    for (const auto& t : mesh.triangles) tables.triangles.push_back({base + t[0], base + t[1], base + t[2]});
    for (const auto& e : mesh.edges) tables.edges.push_back({base + e[0], base + e[1]});
}

// The rings as drawn lines only, no fill.
void append_outline(const Polygon& polygon, ViewportMeshTables tables) {
    auto ring = [&](const Contour& contour) {
        const uint64_t base = tables.vertices.size(), n = contour.size();
        for (const Point& p : contour)
            tables.vertices.push_back({static_cast<double>(p[0]), static_cast<double>(p[1])});
        if (n >= 2)
            for (uint64_t i = 0; i < n; ++i) tables.edges.push_back({base + i, base + (i + 1 < n ? i + 1 : 0)});
    };
    ring(polygon.vertices());
    for (const Contour& hole : polygon.holes()) ring(hole);
}

}  // namespace

bool append_polygon_mesh(const Polygon& polygon, ViewportMeshTables tables, int64_t grid, ErrorHandler& error,
                         ViewportMeshWorkspace* workspace) {
    const Contour& outer = polygon.vertices();
    const std::vector<Contour>& holes = polygon.holes();
    if (holes.empty()) {
        if (outer.size() < 3) return true;
        if (const int convex = strict_convexity(outer)) {
            append_fan(outer, convex > 0, tables);
            return true;
        }
    }
    ViewportMeshWorkspace local;
    ViewportMeshWorkspace& w = workspace ? *workspace : local;
    if (w.sweep.run(outer, holes, w.mesh)) {
        append_sweep_mesh(w.mesh, 0, 0, 1.0, tables);
        return true;
    }

    // Edges meet away from shared vertices. The even-odd union's time and
    // memory can grow far beyond the outline's size (with its crossings, and
    // with the edges its scan passes at every height): beyond a bound well
    // above what it takes for the outline's size, the shape keeps its
    // outline only.
    uint64_t vertices = outer.size();
    for (const Contour& hole : holes) vertices += hole.size();
    auto outline = [&] {
        append_outline(polygon, tables);
        error.warning(outline_warning);
        return true;
    };
    const uint64_t work_limit = merge_work_base + merge_work_per_vertex * vertices;
    if (!w.merge_work.within(outer, holes, work_limit)) return outline();

    // Merged at a finer scale about the centre, so that crossing points need
    // little rounding: the grid squared, or what the merger's range leaves.
    const Point center = polygon_center(polygon);
    unsigned __int128 reach = 0;
    auto widen = [&](const Contour& contour) {
        for (const Point& p : contour)
            for (int a = 0; a < 2; ++a) {
                const __int128 d = static_cast<__int128>(p[a]) - center[a];
                reach = std::max(reach, static_cast<unsigned __int128>(d < 0 ? -d : d));
            }
    };
    widen(outer);
    for (const Contour& hole : holes) widen(hole);
    if (reach > merger_limit) return outline();
    const int64_t g = grid < 1 ? 1 : grid;
    unsigned __int128 factor = static_cast<unsigned __int128>(g) * static_cast<unsigned __int128>(g);
    if (reach > 0 && factor > merger_limit / reach) factor = merger_limit / reach;
    w.rings.resize(1 + holes.size());
    for (size_t k = 0; k < w.rings.size(); ++k) {
        w.rings[k].clear();
        if (!scale_contour_exact(k == 0 ? outer : holes[k - 1], center[0], center[1], factor, w.rings[k]))
            return outline();
    }
    // Rounded crossing points can leave the merger's rings crossing once
    // more, mostly by a vertex a unit across an edge: the sweep passes the
    // edge through it, and merging again settles the rest, unless the first
    // union's crossings left it beyond the bound.
    constexpr int snaps = 64;
    std::vector<Contour> merged = std::move(w.rings);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass > 0 && !w.merge_work.within(merged[0], std::span(merged).subspan(1), work_limit)) return outline();
        merged = merge_contours(merged);
        for (Contour& ring : merged) remove_repeated_vertices(ring);
        if (merged.empty()) return true;
        if (w.sweep.run(merged[0], std::span(merged).subspan(1), w.mesh, snaps)) {
            append_sweep_mesh(w.mesh, center[0], center[1], 1.0 / static_cast<double>(factor), tables);
            return true;
        }
    }
    return outline();
}

void append_ring_vertices(const Contour& contour, std::vector<Vec2>& points, std::vector<uint64_t>& ring_ends) {
    for (const Point& p : contour) points.push_back({static_cast<double>(p[0]), static_cast<double>(p[1])});
    ring_ends.push_back(points.size());
}

bool append_ring_mesh(const Polygon& polygon, ViewportMeshTables tables, ErrorHandler& error) {
    std::vector<Vec2> points;
    std::vector<uint64_t> ring_ends;
    append_ring_vertices(polygon.vertices(), points, ring_ends);
    for (const Contour& hole : polygon.holes()) append_ring_vertices(hole, points, ring_ends);
    const uint64_t base = tables.vertices.size();
    for (const Vec2& p : points) tables.vertices.push_back({p[0], p[1]});
    uint64_t start = 0;
    for (uint64_t end : ring_ends) {
        for (uint64_t k = start; k < end; ++k)
            tables.edges.push_back({base + k, k + 1 < end ? base + k + 1 : base + start});
        start = end;
    }
    // A scratch handler: a degenerate ring's error must not disturb what the
    // caller's handler held before.
    ErrorHandler scratch;
    std::vector<Vec2> corners;
    triangulate(points, ring_ends, corners, scratch);
    for (const std::string& warning : scratch.warnings) error.warning(warning);
    if (scratch.has_error()) {
        if (polygon.vertices().size() <= 2) return true;
        error.error(scratch.message);
        return false;
    }
    for (size_t k = 0; k + 2 < corners.size(); k += 3) {
        const uint64_t n = tables.vertices.size();
        for (int v = 0; v < 3; ++v) tables.vertices.push_back({corners[k + v][0], corners[k + v][1]});
        tables.triangles.push_back({n, n + 1, n + 2});
    }
    return true;
}

void append_line_mesh(const Contour& points, ViewportMeshTables tables) {
    const uint64_t base = tables.vertices.size(), n = points.size();
    for (const Point& p : points) tables.vertices.push_back({static_cast<double>(p[0]), static_cast<double>(p[1])});
    if (n == 1) tables.edges.push_back({base, base});
    for (uint64_t k = 0; k + 1 < n; ++k) tables.edges.push_back({base + k, base + k + 1});
}

}  // namespace zelk
