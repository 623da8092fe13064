#include "geometry/Boolean.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <exception>
#include <numeric>
#include <system_error>
#include <thread>
#include <tuple>

#include <boost/polygon/polygon.hpp>
#include <clipper2/clipper.h>

#include "geometry/ContourMetrics.hpp"
#include "geometry/Offset.hpp"

namespace zelk {

namespace bp = boost::polygon;

namespace {

using LibraryPoint = bp::point_data<long>;
using LibraryContour = bp::polygon_data<long>;

void copy_contour(const Contour& contour, std::vector<LibraryPoint>& out) {
    out.clear();
    out.reserve(contour.size());
    for (const Point& p : contour) out.emplace_back(p[0], p[1]);
}

// The library repeats the closing vertex at both ends; our contours close
// implicitly.
template <typename Range>
Contour from_library_contour(const Range& points) {
    Contour contour;
    auto it = points.begin();
    auto end = points.end();
    if (it == end) return contour;
    ++it;
    contour.reserve(static_cast<size_t>(std::distance(it, end)));
    for (; it != end; ++it) contour.push_back(Point{it->x(), it->y()});
    return contour;
}

// The polygon library crashes once coordinate differences pass 2^32; beyond
// this magnitude the operands go to the clipping library instead. It works up
// to its limit of 2^61 (farther coordinates are clamped to it), placing new
// crossing points in double precision, so exactly only below about 2^53.
constexpr long exact_range = long(1) << 31;
constexpr long wide_range = long(1) << 61;

long largest_coordinate(const std::vector<LibraryPolygon>& operand) {
    long largest = 0;
    auto scan = [&](const auto& contour) {
        for (const LibraryPoint& p : contour) {
            // Negating would overflow for the smallest long; it is far out anyway.
            long x = p.x() == LONG_MIN ? LONG_MAX : std::abs(p.x());
            long y = p.y() == LONG_MIN ? LONG_MAX : std::abs(p.y());
            largest = std::max({largest, x, y});
        }
    };
    for (const LibraryPolygon& polygon : operand) {
        scan(polygon);
        for (auto hole = polygon.begin_holes(); hole != polygon.end_holes(); ++hole) scan(*hole);
    }
    return largest;
}

// Orients every contour so that its winding, counted in its own orientation,
// adds for an outer contour and subtracts for a hole; the positive fill rule
// then gives the same set as the polygon library's insertion.
template <typename Range>
void append_wide_path(const Range& points, bool is_outer, Clipper2Lib::Paths64& paths) {
    Contour contour;
    for (const LibraryPoint& p : points)
        contour.push_back(Point{std::clamp(p.x(), -wide_range, wide_range), std::clamp(p.y(), -wide_range, wide_range)});
    int sign = polygon_area(contour).sign();
    if (is_outer ? sign <= 0 : sign > 0) std::reverse(contour.begin(), contour.end());
    Clipper2Lib::Path64& path = paths.emplace_back();
    path.reserve(contour.size());
    for (const Point& p : contour) path.emplace_back(p[0], p[1]);
}

Clipper2Lib::Paths64 wide_paths(const std::vector<LibraryPolygon>& operand) {
    Clipper2Lib::Paths64 paths;
    for (const LibraryPolygon& polygon : operand) {
        append_wide_path(polygon, true, paths);
        for (auto hole = polygon.begin_holes(); hole != polygon.end_holes(); ++hole)
            append_wide_path(*hole, false, paths);
    }
    return paths;
}

std::vector<Polygon> wide_boolean(const std::vector<LibraryPolygon>& first, const std::vector<LibraryPolygon>& second,
                                  int operation, int64_t grid) {
    static constexpr Clipper2Lib::ClipType types[] = {Clipper2Lib::ClipType::Union, Clipper2Lib::ClipType::Intersection,
                                                      Clipper2Lib::ClipType::Difference, Clipper2Lib::ClipType::Xor};
    Clipper2Lib::Clipper64 clipper;
    clipper.AddSubject(wide_paths(first));
    clipper.AddClip(wide_paths(second));
    Clipper2Lib::PolyTree64 tree;
    Clipper2Lib::Paths64 open;
    std::vector<Polygon> result;
    if (!clipper.Execute(types[operation], Clipper2Lib::FillRule::Positive, tree, open)) return result;
    for (const auto& child : tree) append_tree_polygons(*child, result, grid);
    return result;
}

const LibraryPolygon& deref_polygon(const LibraryPolygon& polygon) { return polygon; }
const LibraryPolygon& deref_polygon(const LibraryPolygon* polygon) { return *polygon; }

// One scan of the library's boolean. Its operator form hands the already
// clean output to a fresh set marked dirty, which runs a second full scan
// before forming polygons without changing the result. Codes of the library:
// or, and, xor, not.
template <typename Operand>
std::vector<LibraryPolygon> library_boolean(const Operand& first, const Operand& second, int operation) {
    static constexpr int library_operations[] = {0, 1, 3, 2};
    bp::polygon_set_data<long> a, b, combined;
    for (const auto& polygon : first) a.insert(deref_polygon(polygon));
    for (const auto& polygon : second) b.insert(deref_polygon(polygon));
    bp::arbitrary_boolean_op<long> op;
    op.execute(combined, a.begin(), a.end(), b.begin(), b.end(), library_operations[operation]);
    std::vector<LibraryPolygon> pieces;
    combined.get(pieces);
    return pieces;
}

// The library closes its polygons in scan order: by the greatest vertex, x
// first. Pieces of operands apart from each other interleave by this key.
using PieceKey = std::pair<long, long>;

PieceKey piece_key(const LibraryPolygon& piece) {
    PieceKey key{LONG_MIN, LONG_MIN};
    for (const LibraryPoint& p : piece) key = std::max(key, PieceKey{p.x(), p.y()});
    return key;
}

// Finishes one piece of the library's output; false when it was dropped.
bool append_piece(const LibraryPolygon& piece, std::vector<Polygon>& result, int64_t grid) {
    std::vector<Contour> holes;
    holes.reserve(piece.size_holes());
    for (auto hole = piece.begin_holes(); hole != piece.end_holes(); ++hole)
        holes.push_back(from_library_contour(*hole));
    const size_t before = result.size();
    append_result_polygon(from_library_contour(piece), std::move(holes), result, grid);
    return result.size() > before;
}

struct LibraryBox {
    long x0, y0, x1, y1;
};

LibraryBox box_of(const LibraryPolygon& polygon) {
    LibraryBox box{LONG_MAX, LONG_MAX, LONG_MIN, LONG_MIN};
    auto scan = [&](const auto& contour) {
        for (const LibraryPoint& p : contour) {
            box.x0 = std::min(box.x0, p.x());
            box.y0 = std::min(box.y0, p.y());
            box.x1 = std::max(box.x1, p.x());
            box.y1 = std::max(box.y1, p.y());
        }
    };
    scan(polygon);
    for (auto hole = polygon.begin_holes(); hole != polygon.end_holes(); ++hole) scan(*hole);
    return box;
}

// Operands of one group, in their input order.
struct Cluster {
    std::vector<const LibraryPolygon*> first, second;
    size_t vertices = 0;
};

size_t vertex_count(const LibraryPolygon& polygon) {
    size_t n = polygon.size();
    for (auto hole = polygon.begin_holes(); hole != polygon.end_holes(); ++hole) n += hole->size();
    return n;
}

// Splits the operands into groups whose boxes keep at least two units apart,
// so no crossing point or its rounding reaches from one group to another.
// Gives up (one group) when the boxes overlap too much for a cheap sweep.
std::vector<Cluster> cluster_operands(const std::vector<LibraryPolygon>& first, const std::vector<LibraryPolygon>& second) {
    const size_t n = first.size() + second.size();
    auto polygon_at = [&](size_t i) -> const LibraryPolygon& { return i < first.size() ? first[i] : second[i - first.size()]; };
    std::vector<LibraryBox> boxes(n);
    for (size_t i = 0; i < n; ++i) boxes[i] = box_of(polygon_at(i));

    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t(0));
    auto root = [&](size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return boxes[a].x0 < boxes[b].x0; });

    // Boxes 1 unit apart still count as touching.
    auto near = [](long low, long high) { return high >= low - 1; };
    std::vector<size_t> active;
    size_t budget = 512 * n + 4096;
    for (size_t i : order) {
        const LibraryBox& b = boxes[i];
        size_t kept = 0;
        for (size_t j : active) {
            const LibraryBox& a = boxes[j];
            if (!near(b.x0, a.x1)) continue;
            active[kept++] = j;
            if (near(b.y0, a.y1) && near(a.y0, b.y1)) parent[root(i)] = root(j);
        }
        if (active.size() > budget) return {};
        budget -= active.size();
        active.resize(kept);
        active.push_back(i);
    }

    std::vector<size_t> slot(n, SIZE_MAX);
    std::vector<Cluster> clusters;
    for (size_t i = 0; i < n; ++i) {
        size_t r = root(i);
        if (slot[r] == SIZE_MAX) {
            slot[r] = clusters.size();
            clusters.emplace_back();
        }
        Cluster& c = clusters[slot[r]];
        (i < first.size() ? c.first : c.second).push_back(&polygon_at(i));
        c.vertices += vertex_count(polygon_at(i));
    }
    return clusters;
}

std::vector<Polygon> clustered_boolean(const std::vector<LibraryPolygon>& first,
                                       const std::vector<LibraryPolygon>& second, int operation, int64_t grid,
                                       size_t threshold, bool& done) {
    done = false;
    std::vector<Polygon> result;
    size_t total = 0;
    for (const auto* operand : {&first, &second})
        for (const LibraryPolygon& p : *operand) total += vertex_count(p);
    if (total < threshold || first.size() + second.size() < 2) return result;
    std::vector<Cluster> clusters = cluster_operands(first, second);
    if (clusters.size() < 2) return result;

    // A group with one operand only: intersections give nothing, and a
    // difference nothing where the first operand is missing.
    std::vector<size_t> work;
    for (size_t i = 0; i < clusters.size(); ++i) {
        const Cluster& c = clusters[i];
        if (operation == boolean_intersection && (c.first.empty() || c.second.empty())) continue;
        if (operation == boolean_difference && c.first.empty()) continue;
        work.push_back(i);
    }
    // Largest first, so the threads finish together.
    std::stable_sort(work.begin(), work.end(),
                     [&](size_t a, size_t b) { return clusters[a].vertices > clusters[b].vertices; });

    std::vector<std::vector<Polygon>> outputs(clusters.size());
    std::vector<std::vector<PieceKey>> keys(clusters.size());
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto worker = [&] {
        try {
            for (size_t k; !failed && (k = next++) < work.size();) {
                const Cluster& c = clusters[work[k]];
                std::vector<LibraryPolygon> pieces = library_boolean(c.first, c.second, operation);
                std::vector<Polygon>& output = outputs[work[k]];
                output.reserve(pieces.size());
                keys[work[k]].reserve(pieces.size());
                for (const LibraryPolygon& piece : pieces)
                    if (append_piece(piece, output, grid)) keys[work[k]].push_back(piece_key(piece));
            }
        } catch (...) {
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    size_t threads = std::min<size_t>({work.size(), std::max(1u, std::thread::hardware_concurrency()), 8});
    {
        std::vector<std::jthread> pool;
        // Without further threads the calling one does all the work.
        for (size_t t = 1; t < threads; ++t) {
            try {
                pool.emplace_back(worker);
            } catch (const std::system_error&) {
                break;
            }
        }
        worker();
    }
    if (failure) std::rethrow_exception(failure);

    // Keys never tie across groups: their boxes are apart.
    std::vector<std::tuple<PieceKey, size_t, size_t>> merged;
    for (size_t c = 0; c < clusters.size(); ++c)
        for (size_t i = 0; i < keys[c].size(); ++i) merged.emplace_back(keys[c][i], c, i);
    std::sort(merged.begin(), merged.end());
    result.reserve(merged.size());
    for (const auto& [key, c, i] : merged) result.push_back(std::move(outputs[c][i]));
    done = true;
    return result;
}

template <typename Deref>
std::vector<LibraryPolygon> to_library_operand(const auto& polygons, Deref deref) {
    std::vector<LibraryPolygon> operand;
    operand.reserve(polygons.size());
    for (const auto& item : polygons) operand.push_back(to_polygon_with_holes(deref(item)));
    return operand;
}

}  // namespace

LibraryPolygon to_polygon_with_holes(const Polygon& polygon) {
    std::vector<LibraryPoint> points;
    copy_contour(polygon.vertices(), points);
    std::vector<LibraryContour> holes(polygon.holes().size());
    for (size_t i = 0; i < holes.size(); ++i) {
        copy_contour(polygon.holes()[i], points);
        holes[i].set(points.begin(), points.end());
    }
    copy_contour(polygon.vertices(), points);
    LibraryPolygon result;
    result.set(points.begin(), points.end());
    result.set_holes(holes.begin(), holes.end());
    return result;
}

void append_result_polygon(Contour outer, std::vector<Contour> holes, std::vector<Polygon>& result, int64_t grid) {
    // The constructor snaps to the grid and drops repeated vertices.
    Polygon polygon(std::move(outer), std::move(holes), grid);
    const int outer_sign = area_sign(polygon.vertices());
    if (outer_sign == 0) return;
    bool reshape = outer_sign < 0;
    for (const Contour& hole : polygon.holes()) reshape = reshape || area_sign(hole) >= 0;
    if (!reshape) {
        result.push_back(std::move(polygon));
        return;
    }
    Contour fixed_outer = polygon.vertices();
    if (outer_sign < 0) std::reverse(fixed_outer.begin(), fixed_outer.end());
    std::vector<Contour> fixed_holes;
    for (const Contour& hole : polygon.holes()) {
        const int sign = area_sign(hole);
        if (sign == 0) continue;
        fixed_holes.push_back(hole);
        if (sign > 0) std::reverse(fixed_holes.back().begin(), fixed_holes.back().end());
    }
    // Already on the grid: snapping again changes nothing.
    result.emplace_back(std::move(fixed_outer), std::move(fixed_holes), grid);
}

std::vector<Polygon> boolean_polygon_sets(const std::vector<LibraryPolygon>& first,
                                          const std::vector<LibraryPolygon>& second, int operation, int64_t grid,
                                          size_t group_threshold) {
    std::vector<Polygon> result;
    if (operation < boolean_union || operation > boolean_xor) return result;

    if (std::max(largest_coordinate(first), largest_coordinate(second)) > exact_range)
        return wide_boolean(first, second, operation, grid);

    bool done = false;
    result = clustered_boolean(first, second, operation, grid, group_threshold, done);
    if (done) return result;
    std::vector<LibraryPolygon> pieces = library_boolean(first, second, operation);
    result.reserve(pieces.size());
    for (const LibraryPolygon& piece : pieces) append_piece(piece, result, grid);
    return result;
}

std::vector<Polygon> boolean_polygons(const std::vector<Polygon>& first, const std::vector<Polygon>& second,
                                      int operation, int64_t grid, size_t group_threshold) {
    auto same = [](const Polygon& p) -> const Polygon& { return p; };
    return boolean_polygon_sets(to_library_operand(first, same), to_library_operand(second, same), operation, grid,
                                group_threshold);
}

std::vector<Polygon> boolean_polygon_ranges(const std::vector<std::shared_ptr<Polygon>>& first,
                                            const std::vector<std::shared_ptr<Polygon>>& second, int operation,
                                            int64_t grid) {
    return BooleanOperands(first, second).run(operation, grid);
}

BooleanOperands::BooleanOperands(const std::vector<std::shared_ptr<Polygon>>& first,
                                 const std::vector<std::shared_ptr<Polygon>>& second) {
    auto deref = [](const std::shared_ptr<Polygon>& p) -> const Polygon& { return *p; };
    first_ = to_library_operand(first, deref);
    second_ = to_library_operand(second, deref);
}

BooleanOperands::~BooleanOperands() = default;

std::vector<Polygon> BooleanOperands::run(int operation, int64_t grid) const {
    return boolean_polygon_sets(first_, second_, operation, grid);
}

std::vector<Polygon> boolean_structures(const Polygon& first, const Polygon& second, int operation, int64_t grid) {
    std::vector<LibraryPolygon> a, b;
    a.push_back(to_polygon_with_holes(first));
    b.push_back(to_polygon_with_holes(second));
    return boolean_polygon_sets(a, b, operation, grid);
}

}  // namespace zelk
