#include "geometry/Boolean.hpp"

#include <boost/polygon/polygon.hpp>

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

std::vector<Polygon> boolean_polygon_sets(const std::vector<LibraryPolygon>& first,
                                          const std::vector<LibraryPolygon>& second, int operation) {
    std::vector<Polygon> result;
    if (operation < boolean_union || operation > boolean_xor) return result;

    std::vector<LibraryPolygon> pieces;
    {
        using namespace bp::operators;
        switch (operation) {
            case boolean_union: bp::assign(pieces, first | second); break;
            case boolean_intersection: bp::assign(pieces, first & second); break;
            case boolean_difference: bp::assign(pieces, first - second); break;
            default: bp::assign(pieces, first ^ second); break;
        }
    }

    result.reserve(pieces.size());
    for (const LibraryPolygon& piece : pieces) {
        std::vector<Contour> holes;
        holes.reserve(piece.size_holes());
        for (auto hole = piece.begin_holes(); hole != piece.end_holes(); ++hole)
            holes.push_back(from_library_contour(*hole));
        // The constructor snaps to the grid and drops repeated vertices.
        result.emplace_back(from_library_contour(piece), std::move(holes));
    }
    return result;
}

std::vector<Polygon> boolean_polygons(const std::vector<Polygon>& first, const std::vector<Polygon>& second,
                                      int operation) {
    auto same = [](const Polygon& p) -> const Polygon& { return p; };
    return boolean_polygon_sets(to_library_operand(first, same), to_library_operand(second, same), operation);
}

std::vector<Polygon> boolean_polygon_ranges(const std::vector<std::shared_ptr<Polygon>>& first,
                                            const std::vector<std::shared_ptr<Polygon>>& second, int operation) {
    auto deref = [](const std::shared_ptr<Polygon>& p) -> const Polygon& { return *p; };
    return boolean_polygon_sets(to_library_operand(first, deref), to_library_operand(second, deref), operation);
}

std::vector<Polygon> boolean_structures(const Polygon& first, const Polygon& second, int operation) {
    std::vector<LibraryPolygon> a, b;
    a.push_back(to_polygon_with_holes(first));
    b.push_back(to_polygon_with_holes(second));
    return boolean_polygon_sets(a, b, operation);
}

}  // namespace zelk
