#include "geometry/Boolean.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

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
                                          const std::vector<LibraryPolygon>& second, int operation, int64_t grid) {
    std::vector<Polygon> result;
    if (operation < boolean_union || operation > boolean_xor) return result;

    if (std::max(largest_coordinate(first), largest_coordinate(second)) > exact_range)
        return wide_boolean(first, second, operation, grid);

    // One scan of the library's boolean. Its operator form hands the already
    // clean output to a fresh set marked dirty, which runs a second full scan
    // before forming polygons without changing the result. Codes of the
    // library: or, and, xor, not.
    static constexpr int library_operations[] = {0, 1, 3, 2};
    bp::polygon_set_data<long> a, b, combined;
    a.insert(first.begin(), first.end());
    b.insert(second.begin(), second.end());
    bp::arbitrary_boolean_op<long> op;
    op.execute(combined, a.begin(), a.end(), b.begin(), b.end(), library_operations[operation]);
    std::vector<LibraryPolygon> pieces;
    combined.get(pieces);

    result.reserve(pieces.size());
    for (const LibraryPolygon& piece : pieces) {
        std::vector<Contour> holes;
        holes.reserve(piece.size_holes());
        for (auto hole = piece.begin_holes(); hole != piece.end_holes(); ++hole)
            holes.push_back(from_library_contour(*hole));
        append_result_polygon(from_library_contour(piece), std::move(holes), result, grid);
    }
    return result;
}

std::vector<Polygon> boolean_polygons(const std::vector<Polygon>& first, const std::vector<Polygon>& second,
                                      int operation, int64_t grid) {
    auto same = [](const Polygon& p) -> const Polygon& { return p; };
    return boolean_polygon_sets(to_library_operand(first, same), to_library_operand(second, same), operation, grid);
}

std::vector<Polygon> boolean_polygon_ranges(const std::vector<std::shared_ptr<Polygon>>& first,
                                            const std::vector<std::shared_ptr<Polygon>>& second, int operation,
                                            int64_t grid) {
    auto deref = [](const std::shared_ptr<Polygon>& p) -> const Polygon& { return *p; };
    return boolean_polygon_sets(to_library_operand(first, deref), to_library_operand(second, deref), operation,
                                grid);
}

std::vector<Polygon> boolean_structures(const Polygon& first, const Polygon& second, int operation, int64_t grid) {
    std::vector<LibraryPolygon> a, b;
    a.push_back(to_polygon_with_holes(first));
    b.push_back(to_polygon_with_holes(second));
    return boolean_polygon_sets(a, b, operation, grid);
}

}  // namespace zelk
