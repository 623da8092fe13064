#include "viewport/ViewportMesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "geometry/Offset.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/RingSplitting.hpp"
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
                         Contour& out, int64_t divisor) {
    out.reserve(out.size() + contour.size());
    const unsigned __int128 limit = factor == 0 ? ~static_cast<unsigned __int128>(0) : merger_limit / factor;
    for (const Point& p : contour) {
        __int128 dx = static_cast<__int128>(p[0]) - center_x, dy = static_cast<__int128>(p[1]) - center_y;
        if (dx % divisor != 0 || dy % divisor != 0) return false;
        dx /= divisor;
        dy /= divisor;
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

// Work of the splitting and of the sweeps after it allowed (WorkMeter
// units, some 5 to 8 ns each), one budget for all rounds whatever the
// outline's size, so that no outline costs more than a second or two and a
// few hundred megabytes before it is filled or drawn as its outline. What
// the splitting keeps (crossing points, the pieces they cut, the rings
// handed to the sweep) is counted as it is made. Zigzag rows, combs, walks
// and stars of tens of thousands of vertices use 3 to 132 million units; a
// fan of 600 diameters through one point, crossing itself some 500,000
// times, about 230 million.
constexpr uint64_t split_work = uint64_t(1) << 28;
// What the budget of one open grows by per byte of the file: a file of
// many self-crossing outlines as public boolean test data has them (random
// walks, zigzag rows, stars) uses 130 to 2,400 units per byte of GDSII or
// OASIS, where a copy of a fan of 500 diameters that fills just within its
// own budget costs some 60 bytes of compressed OASIS and 170 million units.
constexpr uint64_t fill_work_per_byte = 4096;
// Units per vertex, given and merged, of an outline merged by the clipping
// library: the merge and the sweep of its rings together, some 1.4 us a
// merged vertex (a star of 255 points crossing itself 32,000 times: 90 ms).
constexpr uint64_t clipper_units_per_vertex = 192;
// Units per ring vertex handed to a sweep: its time and the mesh it makes.
constexpr uint64_t sweep_units_per_vertex = 96;
// Rounds of splitting and sweeping; rounded crossing points can leave a
// vertex a unit across an edge, which the sweep passes the edge through
// (up to `split_snaps` times a round) or the next round's splitting cuts.
constexpr int split_rounds = 3;
constexpr int split_snaps = 4;
// Outlines of at most this many vertices are merged by the clipping
// library, whose crossing points keep far more bits than the splitting's 32
// (a small outline's area to 1e-9). Its scan walks its edge lists at every
// vertex height and resolves at most n^2 / 2 crossings: a few times n^2
// steps whatever the outline does, a millisecond or two here.
constexpr uint64_t clipper_vertices = 256;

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

// Scaled back, a sliver (a rounded crossing point a unit off its edges'
// line, at the finer scale) has an area within the rounding of its corners,
// which may turn it over now or once the coordinates are converted again:
// it is left out, its area below the coordinates' precision.
void append_sweep_mesh(const SweepTriangulator::Mesh& mesh, int64_t offset_x, int64_t offset_y, double scale,
                       ViewportMeshTables tables) {
    const uint64_t base = tables.vertices.size();
    for (const Point& v : mesh.vertices)
        tables.vertices.push_back({static_cast<double>(v[0]) * scale + static_cast<double>(offset_x),
                                   static_cast<double>(v[1]) * scale + static_cast<double>(offset_y)});
    const ViewportMeshVertex* corner = tables.vertices.data() + base;
    constexpr double rounding = 64 * std::numeric_limits<double>::epsilon();
    for (const auto& t : mesh.triangles) {
        if (scale != 1.0) {
            const ViewportMeshVertex &a = corner[t[0]], &b = corner[t[1]], &c = corner[t[2]];
            const double ab[2] = {b[0] - a[0], b[1] - a[1]}, ac[2] = {c[0] - a[0], c[1] - a[1]};
            const double size = std::max({std::abs(a[0]), std::abs(a[1]), std::abs(b[0]), std::abs(b[1]),
                                          std::abs(c[0]), std::abs(c[1])});
            const double reach = std::abs(ab[0]) + std::abs(ab[1]) + std::abs(ac[0]) + std::abs(ac[1]);
            if (ab[0] * ac[1] - ac[0] * ab[1] <= rounding * size * reach) continue;
        }
        tables.triangles.push_back({base + t[0], base + t[1], base + t[2]});
    }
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

// How the rings are brought to the merge: offsets from the centre divided by
// `divisor` (exactly, or rounded to the nearest where `rounded`) and
// multiplied by `factor`.
struct RingScale {
    unsigned __int128 factor = 1;
    int64_t divisor = 1;
    bool rounded = false;
};

// Offsets rounded half away from zero: an outline too wide for the
// splitting's range is split on a coarser grid.
void scale_contour_rounded(const Contour& contour, const Point& center, int64_t divisor, Contour& out) {
    out.reserve(out.size() + contour.size());
    const __int128 half = divisor / 2;
    auto rounded = [&](int64_t v, int64_t c) {
        const __int128 d = static_cast<__int128>(v) - c;
        return static_cast<int64_t>((d < 0 ? d - half : d + half) / divisor);
    };
    for (const Point& p : contour) out.push_back({rounded(p[0], center[0]), rounded(p[1], center[1])});
}

// Merged at a finer scale about the centre, so that crossing points need
// little rounding: the grid squared, or what the merger's range leaves.
// Rounded crossing points can leave the merged rings crossing once more,
// mostly by a vertex a unit across an edge: the sweep passes the edge through
// it (up to `snaps` times), and merging again (up to `rounds` in all) settles
// the rest. With a meter, every sweep's vertices are counted against it
// before it runs.
template <typename Merge>
ViewportMeshOutcome merge_and_mesh(const Polygon& polygon, const Point& center, const RingScale& scale,
                                   ViewportMeshTables tables, ViewportMeshWorkspace& w, InterruptCheck* interrupt,
                                   WorkMeter* meter, int rounds, int snaps, Merge&& merge) {
    const std::vector<Contour>& holes = polygon.holes();
    w.rings.resize(1 + holes.size());
    for (size_t k = 0; k < w.rings.size(); ++k) {
        const Contour& ring = k == 0 ? polygon.vertices() : holes[k - 1];
        w.rings[k].clear();
        if (scale.rounded)
            scale_contour_rounded(ring, center, scale.divisor, w.rings[k]);
        else if (!scale_contour_exact(ring, center[0], center[1], scale.factor, w.rings[k], scale.divisor))
            return ViewportMeshOutcome::outline;
    }
    std::vector<Contour> merged;
    for (int round = 0; round < rounds; ++round) {
        const ViewportMeshOutcome outcome = merge(w.rings, merged);
        if (outcome != ViewportMeshOutcome::filled) return outcome;
        if (merged.empty()) return ViewportMeshOutcome::filled;
        if (meter) {
            uint64_t points = 0;
            for (const Contour& ring : merged) points += ring.size();
            if (!meter->add(points * sweep_units_per_vertex))
                return meter->state() == WorkMeter::State::interrupted ? ViewportMeshOutcome::interrupted
                                                                       : ViewportMeshOutcome::outline;
        }
        if (w.sweep.run(merged[0], std::span(merged).subspan(1), w.mesh, snaps, interrupt)) {
            append_sweep_mesh(w.mesh, center[0], center[1],
                              static_cast<double>(scale.divisor) / static_cast<double>(scale.factor), tables);
            return ViewportMeshOutcome::filled;
        }
        if (interrupt && interrupt->stopped()) return ViewportMeshOutcome::interrupted;
        std::swap(w.rings, merged);
    }
    return ViewportMeshOutcome::outline;
}

struct TableSizes {
    size_t vertices = 0, triangles = 0, edges = 0;
};

TableSizes table_sizes(const ViewportMeshTables& tables) {
    return {tables.vertices.size(), tables.triangles.size(), tables.edges.size()};
}

// A merged mesh the scene's budget can keep, else none: the tables go back
// to their sizes before it, and the polygon is drawn as its outline.
ViewportMeshOutcome keep_within(ViewportFillBudget* budget, ViewportMeshTables tables, const TableSizes& before) {
    if (!budget) return ViewportMeshOutcome::filled;
    const uint64_t bytes = 16 * (tables.vertices.size() - before.vertices) +
                           24 * (tables.triangles.size() - before.triangles) + 16 * (tables.edges.size() - before.edges);
    if (budget->kept <= budget->kept_limit && bytes <= budget->kept_limit - budget->kept) {
        budget->kept += bytes;
        return ViewportMeshOutcome::filled;
    }
    tables.vertices.resize(before.vertices);
    tables.triangles.resize(before.triangles);
    tables.edges.resize(before.edges);
    return ViewportMeshOutcome::outline;
}

}  // namespace

uint64_t viewport_fill_budget(uint64_t bytes) {
    const uint64_t most = std::numeric_limits<uint64_t>::max();
    return bytes > (most - split_work) / fill_work_per_byte ? most : split_work + bytes * fill_work_per_byte;
}

void ViewportFillBudget::grant(uint64_t bytes_read) {
    if (bytes_read <= bytes) return;
    const uint64_t more = viewport_fill_budget(bytes_read) - viewport_fill_budget(bytes);
    remaining = more > std::numeric_limits<uint64_t>::max() - remaining ? std::numeric_limits<uint64_t>::max()
                                                                         : remaining + more;
    bytes = bytes_read;
}

ViewportMeshOutcome append_polygon_mesh(const Polygon& polygon, ViewportMeshTables tables, int64_t grid,
                                        ErrorHandler& error, ViewportMeshWorkspace* workspace,
                                        InterruptCheck* interrupt, ViewportFillBudget* budget) {
    ViewportMeshWorkspace local;
    ViewportMeshWorkspace& w = workspace ? *workspace : local;
    const ViewportMeshOutcome outcome = append_direct_mesh(polygon, tables, w, interrupt);
    if (outcome != ViewportMeshOutcome::merge_needed) return outcome;
    return append_merged_mesh(polygon, tables, grid, error, w, interrupt, budget);
}

ViewportMeshOutcome append_direct_mesh(const Polygon& polygon, ViewportMeshTables tables,
                                       ViewportMeshWorkspace& w, InterruptCheck* interrupt) {
    const Contour& outer = polygon.vertices();
    const std::vector<Contour>& holes = polygon.holes();
    if (holes.empty()) {
        if (outer.size() < 3) return ViewportMeshOutcome::filled;
        if (const int convex = strict_convexity(outer)) {
            append_fan(outer, convex > 0, tables);
            return ViewportMeshOutcome::filled;
        }
    }
    if (w.sweep.run(outer, holes, w.mesh, 0, interrupt)) {
        append_sweep_mesh(w.mesh, 0, 0, 1.0, tables);
        return ViewportMeshOutcome::filled;
    }
    if (interrupt && interrupt->stopped()) return ViewportMeshOutcome::interrupted;
    return ViewportMeshOutcome::merge_needed;
}

ViewportMeshOutcome append_merged_mesh(const Polygon& polygon, ViewportMeshTables tables, int64_t grid,
                                       ErrorHandler& error, ViewportMeshWorkspace& w, InterruptCheck* interrupt,
                                       ViewportFillBudget* budget) {
    const Contour& outer = polygon.vertices();
    const std::vector<Contour>& holes = polygon.holes();
    // Edges meet away from shared vertices: the even-odd merge first. Its
    // work can grow far beyond the outline's size (with its crossings, and
    // with the edges side by side); past a bound well above what outlines
    // of their size take, the shape keeps its outline only.
    uint64_t vertices = outer.size();
    for (const Contour& hole : holes) vertices += hole.size();
    auto finish = [&](ViewportMeshOutcome outcome) {
        if (outcome == ViewportMeshOutcome::outline) {
            append_outline(polygon, tables);
            error.warning(outline_warning);
        }
        return outcome;
    };
    const int64_t g = grid < 1 ? 1 : grid;
    // The centre on the grid: an outline on the grid then has its offsets in
    // whole grid steps, which the splitting takes where the grid's units
    // would not fit its range.
    Point center = polygon_center(polygon);
    for (int a = 0; a < 2; ++a) {
        const int64_t below = ((center[a] % g) + g) % g;
        if (center[a] >= INT64_MIN + below) center[a] -= below;
    }
    unsigned __int128 reach = 0;
    bool on_grid = true;
    auto widen = [&](const Contour& contour) {
        for (const Point& p : contour)
            for (int a = 0; a < 2; ++a) {
                const __int128 d = static_cast<__int128>(p[a]) - center[a];
                reach = std::max(reach, static_cast<unsigned __int128>(d < 0 ? -d : d));
                on_grid = on_grid && d % g == 0;
            }
    };
    widen(outer);
    for (const Contour& hole : holes) widen(hole);
    const unsigned __int128 fine = static_cast<unsigned __int128>(g) * static_cast<unsigned __int128>(g);
    // The finer scale (the grid squared, in units of `step`), or the largest
    // at which the outline fits `range`.
    auto factor_within = [&](unsigned __int128 range, int64_t step = 1) {
        const unsigned __int128 span = reach / static_cast<unsigned __int128>(step);
        const unsigned __int128 finest = fine * static_cast<unsigned __int128>(step);
        return span > 0 && finest > range / span ? range / span : finest;
    };

    auto charge = [&](uint64_t units) {
        if (budget) budget->remaining -= std::min(units, budget->remaining);
    };
    const TableSizes sizes = table_sizes(tables);
    auto spent = [&] { return budget && budget->remaining == 0; };
    if (spent()) return finish(ViewportMeshOutcome::outline);

    if (vertices <= clipper_vertices && reach <= merger_limit) {
        // The library's merge cannot be metered as it runs; bounded by the
        // outline's size, it is charged afterwards by what it made.
        uint64_t merged_vertices = vertices;
        const ViewportMeshOutcome outcome = merge_and_mesh(
            polygon, center, {factor_within(merger_limit), 1, false}, tables, w, interrupt, nullptr, 2, 64,
            [&](const std::vector<Contour>& rings, std::vector<Contour>& merged) {
                merged = merge_contours(rings);
                for (Contour& ring : merged) {
                    remove_repeated_vertices(ring);
                    merged_vertices += ring.size();
                }
                return ViewportMeshOutcome::filled;
            });
        charge(merged_vertices * clipper_units_per_vertex);
        if (outcome == ViewportMeshOutcome::filled) return finish(keep_within(budget, tables, sizes));
        if (outcome != ViewportMeshOutcome::outline) return outcome;
        if (spent()) return finish(ViewportMeshOutcome::outline);
    }

    const int64_t step = on_grid ? g : 1;
    const unsigned __int128 steps = reach / static_cast<unsigned __int128>(step);
    RingScale scale{1, step, false};
    if (steps <= static_cast<unsigned __int128>(ring_split_range)) {
        // Within the faster 32-bit range where the outline fits it.
        scale.factor =
            factor_within(steps < ring_split_narrow_range ? ring_split_narrow_range - 1 : ring_split_range, step);
    } else {
        // Farther out, on the coarsest grid of 2^k steps that brings the
        // offsets, rounded, within the 32-bit range: they move by 2^-30 of
        // the outline's reach at most, far below what a view of all of it
        // shows.
        int shift = 0;
        while ((steps >> shift) + 1 >= static_cast<unsigned __int128>(ring_split_narrow_range)) ++shift;
        scale.divisor = step << shift;
        scale.rounded = true;
    }
    // One budget for all rounds, within what the scene has left.
    const uint64_t allowed = budget ? std::min(split_work, budget->remaining) : split_work;
    WorkMeter meter(allowed, interrupt);
    ViewportMeshOutcome outcome =
        merge_and_mesh(polygon, center, scale, tables, w, interrupt, &meter, split_rounds, split_snaps,
                       [&](const std::vector<Contour>& rings, std::vector<Contour>& split) {
                           switch (split_rings(rings[0], std::span(rings).subspan(1), split, meter)) {
                           case RingSplitOutcome::split: return ViewportMeshOutcome::filled;
                           case RingSplitOutcome::interrupted: return ViewportMeshOutcome::interrupted;
                           default: return ViewportMeshOutcome::outline;
                           }
                       });
    // At most its allowance: the meter may count one step past it.
    charge(std::min(meter.used(), allowed));
    if (outcome == ViewportMeshOutcome::filled) outcome = keep_within(budget, tables, sizes);
    return finish(outcome);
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
