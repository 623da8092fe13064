#include <limits>

#include "geometry/ShapeRecognition.hpp"
#include "geometry/Transform.hpp"
#include "layout/BuilderSupport.hpp"
#include "layout/CompactZelkBuilder.hpp"
#include "layout/LayoutShapes.hpp"

namespace zelk::layout {

namespace {

// The nearest multiple of the grid, halves toward positive infinity for an
// even grid; false when it leaves the 64-bit range.
bool snap_area_coordinate(int64_t& v, int64_t grid) {
    if (v % grid == 0) return true;
    const __int128 h = grid / 2;
    const __int128 b = v > 0 ? v + h : v - h + 1;
    const __int128 s = (b / grid) * grid;
    if (s < std::numeric_limits<int64_t>::min() || s > std::numeric_limits<int64_t>::max()) return false;
    v = static_cast<int64_t>(s);
    return true;
}

}  // namespace

bool CompactZelkBuilder::add_area(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                                  const detail::LayoutRepetition& repetition,
                                  const std::shared_ptr<Properties>& properties, uint64_t) {
    if (!cell_exists(cell)) return false;
    if (repetition.kind == 0) return add_area_instance(cell, is_box, layer, points, properties);
    // A polygon of one or two points is skipped with a warning wherever it
    // lies, so the corners of its lattice decide everything.
    const bool corners_only = !is_box && (points.size() == 1 || points.size() == 2) && repetition.kind == 1;
    return expand_repetition(points, repetition, corners_only, [&](std::vector<Point>& moved) {
        return add_area_instance(cell, is_box, layer, moved, properties);
    });
}

bool CompactZelkBuilder::add_area_instance(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                                           const std::shared_ptr<Properties>& properties) {
    if (!keeps_layer(layer)) return true;
    // An exact copy: the polygon keeps no spare capacity, and the reader
    // keeps its buffer for the next element.
    Contour contour(points.begin(), points.end());
    for (Point& p : contour) {
        if (!scale_coordinate(p[0], p[0], "GDSII area coordinate")) return false;
        if (!scale_coordinate(p[1], p[1], "GDSII area coordinate")) return false;
    }
    const int64_t grid = settings.grid > 0 ? settings.grid : 1;
    // The snapper rounds alike without a division; the rare wide values take
    // the checked route.
    const GridSnapper snap(grid);
    for (Point& p : contour) {
        for (int axis = 0; axis < 2; ++axis) {
            int64_t& v = p[axis];
            if (GridSnapper::fast(v, grid)) {
                v = snap(v);
            } else if (!snap_area_coordinate(v, grid)) {
                errors->error("layout area snapping exceeds the coordinate range");
                return false;
            }
        }
    }

    ShapeKey shape{is_box, false, layer, {}, properties};
    Point origin{0, 0};
    if (!is_box) {
        remove_repeated_vertices(contour);
        if (contour.size() < 3) {
            add_note("layout polygon with fewer than three vertices was skipped");
            return true;
        }
        int64_t radius = 0;
        Point center{0, 0};
        ErrorHandler scratch;
        if (fit_circle(contour, settings, radius, center) && checked_range_fits(center[0], center[1], radius, scratch)) {
            shape.is_circle = true;
            shape.contour = {Point{radius, static_cast<int64_t>(contour.size())}};
            origin = center;
        }
    }
    if (!shape.is_circle) shape.contour = std::move(contour);

    std::shared_ptr<Structure> structure;
    if (!shape_to_structure(std::move(shape), origin[0], origin[1], structure, false, grid, *errors)) return false;
    cells[cell].component->structures[layer].push_back(std::move(structure));
    return true;
}

}  // namespace zelk::layout
