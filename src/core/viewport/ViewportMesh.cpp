#include "viewport/ViewportMesh.hpp"

#include <algorithm>
#include <unordered_map>

#include "geometry/Offset.hpp"
#include "geometry/PointInPolygon.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/RingTriangulation.hpp"

namespace zelk {

namespace {

constexpr const char* triangulate_message = "Unable to triangulate viewport polygon.";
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

bool append_polygon_mesh(const Polygon& polygon, ViewportMeshTables tables, int64_t grid, ErrorHandler& error) {
    const Triangulation direct = triangulate_polygon(polygon, grid);
    if (!direct.triangles.empty()) {
        append_triangulation(direct, 0, 0, tables, 1.0);
        return true;
    }
    const int64_t g = grid < 1 ? 1 : grid;
    const unsigned __int128 factor = static_cast<unsigned __int128>(g) * static_cast<unsigned __int128>(g);
    const Point center = polygon_center(polygon);
    Contour outer;
    if (!scale_contour_exact(polygon.vertices(), center[0], center[1], factor, outer)) {
        error.error(triangulate_message);
        return false;
    }
    std::vector<Contour> holes(polygon.holes().size());
    for (size_t k = 0; k < holes.size(); ++k)
        if (!scale_contour_exact(polygon.holes()[k], center[0], center[1], factor, holes[k])) {
            error.error(triangulate_message);
            return false;
        }
    const std::vector<Polygon> merged = merge_polygons({Polygon(std::move(outer), std::move(holes), grid)}, grid);
    if (merged.empty()) return true;
    const size_t triangles_before = tables.triangles.size();
    const double inverse = 1.0 / static_cast<double>(factor);
    for (const Polygon& m : merged) {
        std::vector<Contour> pieces = split_contour_at_repeated_vertices(m.vertices());
        std::vector<std::vector<Contour>> piece_holes(pieces.size());
        for (const Contour& hole : m.holes())
            for (Contour& part : split_contour_at_repeated_vertices(hole)) {
                size_t owner = pieces.size(), found = 0;
                for (size_t k = 0; k < pieces.size(); ++k) {
                    const bool inside = std::all_of(part.begin(), part.end(), [&](const Point& p) {
                        return point_in_polygon(p, pieces[k]);
                    });
                    if (inside) {
                        owner = k;
                        ++found;
                    }
                }
                if (found != 1) {
                    error.error(triangulate_message);
                    return false;
                }
                piece_holes[owner].push_back(std::move(part));
            }
        for (size_t k = 0; k < pieces.size(); ++k) {
            const Polygon piece(std::move(pieces[k]), std::move(piece_holes[k]), grid);
            const Triangulation result = triangulate_polygon(piece, grid);
            if (result.triangles.empty()) {
                error.error(triangulate_message);
                return false;
            }
            append_triangulation(result, center[0], center[1], tables, inverse);
        }
    }
    if (tables.triangles.size() == triangles_before) {
        error.error(triangulate_message);
        return false;
    }
    return true;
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

}  // namespace zelk
