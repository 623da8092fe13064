#include <algorithm>
#include <limits>

#include "geometry/ShapeRecognition.hpp"
#include "geometry/Transform.hpp"
#include "layout/BuilderSupport.hpp"
#include "layout/CompactZelkBuilder.hpp"
#include "layout/LayoutShapes.hpp"

namespace zelk::layout {

namespace {

constexpr bool fits_int64(__int128 v) noexcept {
    return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// The contour started at its lexicographically smallest point and walked in
// the direction that gives the smaller sequence, relative to that point, so
// that every starting vertex and both orientations of one shape agree. False
// when a relative point leaves the 64-bit range.
bool canonical_contour(const Contour& points, Contour& out, Point& origin) {
    const size_t n = points.size();
    size_t m = 0;
    for (size_t i = 1; i < n; ++i)
        if (points[i][0] < points[m][0] || (points[i][0] == points[m][0] && points[i][1] < points[m][1])) m = i;
    auto forward = [&](size_t k) -> const Point& { return points[(m + k) % n]; };
    auto backward = [&](size_t k) -> const Point& { return points[(m + n - k) % n]; };
    bool take_backward = false;
    for (size_t k = 0; k < n; ++k) {
        const Point& f = forward(k);
        const Point& b = backward(k);
        if (f == b) continue;
        take_backward = b[0] < f[0] || (b[0] == f[0] && b[1] < f[1]);
        break;
    }
    origin = points[m];
    out.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const Point& p = take_backward ? backward(k) : forward(k);
        const __int128 dx = __int128{p[0]} - origin[0], dy = __int128{p[1]} - origin[1];
        if (dx < std::numeric_limits<int64_t>::min() || dx > std::numeric_limits<int64_t>::max() ||
            dy < std::numeric_limits<int64_t>::min() || dy > std::numeric_limits<int64_t>::max())
            return false;
        out[k] = Point{static_cast<int64_t>(dx), static_cast<int64_t>(dy)};
    }
    return true;
}

}  // namespace

bool CompactZelkBuilder::add_area(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                                  const detail::LayoutRepetition& repetition,
                                  const std::shared_ptr<Properties>& properties, uint64_t) {
    if (!cell_exists(cell)) return false;
    if (properties) items_have_properties = true;
    if (repetition.kind == 0) return add_area_instance(cell, is_box, layer, points, properties);
    if (keeps_layer(layer) && !expansion_allowed(repetition)) return false;
    // A polygon of one or two points is skipped with a warning wherever it
    // lies, so the corners of its lattice decide everything.
    const bool corners_only = !is_box && (points.size() == 1 || points.size() == 2) && repetition.kind == 1;
    // When compacting, instances after the first that lie whole grid steps
    // from it only add an origin to its group: snapping on an even grid and
    // scaling by a whole factor move with the shape.
    const int64_t grid = settings.grid > 0 ? settings.grid : 1;
    const bool translatable = compaction_enabled && integer_scale != 0 && (grid == 1 || grid % 2 == 0);
    GroupedArea first;
    Point first_point{0, 0};
    bool first_seen = false;
    // A lattice whose every other instance would take add_translated_area's
    // shortcut hands its origins over as one lattice.
    auto whole_lattice = [&](bool& taken) {
        Point column_step, row_step;
        std::array<Point, 4> corners;
        if (!first.valid || !scaled_lattice_steps(points, repetition, column_step, row_step, corners)) return true;
        for (int axis = 0; axis < 2; ++axis)
            if (column_step[axis] % grid != 0 || row_step[axis] % grid != 0) return true;
        for (const Point& corner : corners)
            for (int axis = 0; axis < 2; ++axis)
                if (!fits_int64(__int128{corner[axis]} + first.low[axis]) ||
                    !fits_int64(__int128{corner[axis]} + first.high[axis]))
                    return true;
        taken = true;
        cells[cell].last_group = first.group;
        return add_origin_lattice(OriginLattice{first.group, first.origin, column_step, row_step, repetition.columns,
                                                repetition.rows});
    };
    return expand_repetition(
        points, repetition, corners_only,
        [&](std::vector<Point>& moved) {
            bool ok = true;
            if (first.valid && add_translated_area(cell, first, first_point, moved, ok)) return ok;
            if (!translatable || first_seen || moved.empty() || !scales_directly(moved))
                return add_area_instance(cell, is_box, layer, moved, properties);
            first_seen = true;
            first_point = moved[0];
            return add_area_instance(cell, is_box, layer, moved, properties, &first);
        },
        corners_only ? std::function<bool(bool&)>{} : whole_lattice);
}

bool CompactZelkBuilder::scales_directly(const std::vector<Point>& moved) const {
    for (int axis = 0; axis < 2; ++axis) {
        auto [low, high] = std::minmax_element(moved.begin(), moved.end(),
                                               [axis](const Point& a, const Point& b) { return a[axis] < b[axis]; });
        int64_t scaled;
        if (-__int128{integer_scale_limit} > (*low)[axis] || (*high)[axis] > integer_scale_limit ||
            __builtin_mul_overflow((*low)[axis], integer_scale, &scaled) ||
            __builtin_mul_overflow((*high)[axis], integer_scale, &scaled))
            return false;
    }
    return true;
}

bool CompactZelkBuilder::add_translated_area(uint64_t cell, const GroupedArea& first, const Point& first_point,
                                             const std::vector<Point>& moved, bool& ok) {
    if (moved.empty() || !scales_directly(moved)) return false;
    const int64_t grid = settings.grid > 0 ? settings.grid : 1;
    Point origin;
    for (int axis = 0; axis < 2; ++axis) {
        const __int128 step = (__int128{moved[0][axis]} - first_point[axis]) * integer_scale;
        if (step % grid != 0) return false;
        const __int128 low = step + first.low[axis], high = step + first.high[axis];
        if (low < std::numeric_limits<int64_t>::min() || high > std::numeric_limits<int64_t>::max()) return false;
        origin[axis] = static_cast<int64_t>(step + first.origin[axis]);
    }
    cells[cell].last_group = first.group;
    ok = add_origin(first.group, origin[0], origin[1]);
    return true;
}

bool CompactZelkBuilder::add_area_instance(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                                           const std::shared_ptr<Properties>& properties, GroupedArea* grouped) {
    if (!keeps_layer(layer)) return true;
    // Scaled and snapped in the event's own buffer: a polygon takes an exact
    // copy at the end, a rectangle or circle none, and the reader keeps its
    // buffer for the next element.
    Contour& contour = points;
    const int64_t grid = settings.grid > 0 ? settings.grid : 1;
    // Values within the integer scale's limit scale to their product, inline;
    // scale_coordinate takes the others and words the errors. Products of a
    // multiple of the grid stay on it.
    bool scaled_on_grid = integer_scale != 0 && (grid == 1 || integer_scale % grid == 0);
    for (Point& p : contour)
        for (int axis = 0; axis < 2; ++axis) {
            const int64_t v = p[axis];
            int64_t scaled;
            if (integer_scale != 0 && -__int128{integer_scale_limit} <= v && v <= integer_scale_limit &&
                !__builtin_mul_overflow(v, integer_scale, &scaled)) {
                p[axis] = scaled;
            } else {
                scaled_on_grid = false;
                if (!scale_coordinate(v, p[axis], "GDSII area coordinate")) return false;
            }
        }
    if (!scaled_on_grid && !snap_area_contour(contour, grid, *errors)) return false;

    // The key is made only for circles and compaction: a plain polygon or
    // rectangle needs only the properties.
    bool is_circle = false;
    Point circle_key{0, 0};
    Point origin{0, 0};
    if (!is_box) {
        remove_repeated_vertices(contour);
        if (contour.size() < 3) {
            add_note("layout polygon with fewer than three vertices was skipped");
            return true;
        }
        int64_t radius = 0;
        Point center{0, 0};
        // Only a circle that writes back as the very same vertices: a close
        // fit would move the outline.
        if (may_fit_circle(contour, settings) && fit_circle(contour, settings, radius, center)) {
            ErrorHandler scratch;
            if (checked_range_fits(center[0], center[1], radius, scratch) &&
                exact_circle(contour, settings, radius, center)) {
                is_circle = true;
                circle_key = Point{radius, static_cast<int64_t>(contour.size())};
                origin = center;
            }
        }
    }
    auto circle_shape = [&] { return ShapeKey{false, true, layer, Contour{circle_key}, properties}; };
    if (compaction_enabled) {
        if (is_circle) return add_shape_origin(cell, circle_shape(), origin);
        ShapeKey shape{is_box, false, layer, {}, properties};
        // A rectangle without points has no origin to group by; it is
        // stored as it is, like any shape whose relative contour overflows.
        if (!contour.empty() && canonical_contour(contour, shape.contour, origin)) {
            // Five vertices or more could make a moved copy a circle.
            if (grouped && contour.size() <= 4) {
                grouped->origin = origin;
                grouped->low = grouped->high = contour[0];
                for (const Point& p : contour)
                    for (int axis = 0; axis < 2; ++axis) {
                        grouped->low[axis] = std::min(grouped->low[axis], p[axis]);
                        grouped->high[axis] = std::max(grouped->high[axis], p[axis]);
                    }
            }
            const bool ok = add_shape_origin(cell, std::move(shape), origin);
            if (grouped && contour.size() <= 4) {
                grouped->group = cells[cell].last_group;
                grouped->valid = ok;
            }
            return ok;
        }
        origin = Point{0, 0};
    }

    std::shared_ptr<Structure> structure;
    // Snapped above; a polygon's origin is (0, 0).
    const bool made = is_circle ? shape_to_structure(circle_shape(), origin[0], origin[1], structure, false, grid,
                                                     *errors, true)
                                : area_to_structure(properties, contour, grid, structure, *errors);
    if (!made) return false;
    add_structure(cell, layer, std::move(structure));
    return true;
}

}  // namespace zelk::layout
