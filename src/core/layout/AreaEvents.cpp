#include <algorithm>
#include <limits>

#include "geometry/ContourMetrics.hpp"
#include "geometry/Offset.hpp"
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

// A polygon whose every value scales by `scale` exactly, onto the grid, in
// one pass: scaled, rid of repeated vertices and its doubled fan area
// summed. `narrow`: the file values span less than 2^31 on both axes, so
// that the fan terms of file values fit 64 bits (the scaled area is theirs
// times the square of the scale); otherwise the scaled values must span
// less than 2^52, for terms within 128 bits (the caller's to check), and
// there must be fewer than 2^20 vertices. Kept out of line: inlined into its
// caller the loop runs short of registers.
template <bool narrow>
[[gnu::noinline]] Int128 scale_plain_polygon(Contour& contour, int64_t scale) {
    const size_t n = contour.size();
    if (n == 0) return Int128{};
    Point* const points = contour.data();
    const int64_t x0 = points[0][0], y0 = points[0][1];
    points[0] = Point{x0 * scale, y0 * scale};
    // Offsets from the first vertex, which a repeated vertex shares with the
    // one before it.
    int64_t dx_last = 0, dy_last = 0;
    __int128 doubled = 0;
    Point* kept = points + 1;
    for (const Point *p = points + 1, *end = points + n; p != end; ++p) {
        const int64_t x = (*p)[0], y = (*p)[1];
        const int64_t dx = narrow ? x - x0 : x * scale - x0 * scale, dy = narrow ? y - y0 : y * scale - y0 * scale;
        if (dx == dx_last && dy == dy_last) continue;
        *kept++ = Point{x * scale, y * scale};
        if constexpr (narrow)
            doubled += dx_last * dy - dy_last * dx;
        else
            doubled += static_cast<__int128>(dx_last) * dy - static_cast<__int128>(dy_last) * dx;
        dx_last = dx;
        dy_last = dy;
    }
    // A last vertex on the first adds nothing to the area.
    if (kept - points >= 2 && dx_last == 0 && dy_last == 0) --kept;
    contour.resize(static_cast<size_t>(kept - points));
    if constexpr (narrow) doubled *= static_cast<__int128>(scale) * scale;
    const bool negative = doubled < 0;
    const auto magnitude = static_cast<Int128::Magnitude>(negative ? -doubled : doubled);
    return Int128(magnitude >> 1, negative);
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

bool CompactZelkBuilder::add_wound_region(uint64_t cell, Layer layer, const std::vector<Point>& contour,
                                          const std::shared_ptr<Properties>& properties) {
    // No Polygon has zero area: what the outline covers loads as polygons
    // of their own, and an outline that covers nothing is left out.
    const int64_t grid = settings.grid > 0 ? settings.grid : 1;
    std::vector<Polygon> pieces = wound_region(contour, grid);
    if (pieces.empty()) {
        add_note("layout polygon without area was skipped");
        return true;
    }
    for (Polygon& piece : pieces) {
        auto polygon = std::make_shared<Polygon>(std::move(piece));
        polygon->set_properties(properties);
        add_structure(cell, layer, std::move(polygon));
    }
    return true;
}

bool CompactZelkBuilder::add_area_instance(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                                           const std::shared_ptr<Properties>& properties, GroupedArea* grouped) {
    if (!keeps_layer(layer)) return true;
    // Scaled and snapped in the event's own buffer, which a polygon takes
    // over when it has little room to spare (else an exact copy); a
    // rectangle takes nothing, and the reader keeps its buffer.
    Contour& contour = points;
    const int64_t grid = settings.grid > 0 ? settings.grid : 1;
    // A contour whose every value lies within the integer scale's limit, and
    // whose products fit, scales by one multiplication per value, box and
    // all; scale_coordinate takes the others and words the errors. Products
    // of a multiple of the grid stay on it.
    const int64_t scale = integer_scale;
    const int64_t limit =
        scale > 0 && integer_scale_limit >= 0 ? std::min(integer_scale_limit, std::numeric_limits<int64_t>::max() / scale)
                                              : -1;
    const bool scales_onto_grid = limit >= 0 && (grid == 1 || scale % grid == 0);
    Bounds box = bounding_box(contour);
    const bool direct =
        limit >= 0 && -limit <= box.min[0] && -limit <= box.min[1] && box.max[0] <= limit && box.max[1] <= limit;
    if (direct) box = Bounds{{box.min[0] * scale, box.min[1] * scale}, {box.max[0] * scale, box.max[1] * scale}};
    // The common polygon is scaled, rid of repeated vertices and measured at
    // once.
    constexpr __int128 plain_span = __int128{1} << 52;
    const bool plain = direct && scales_onto_grid && !is_box && contour.size() < (size_t{1} << 20) &&
                       __int128{box.max[0]} - box.min[0] < plain_span && __int128{box.max[1]} - box.min[1] < plain_span;
    Int128 plain_area;
    if (plain) {
        // File values in 32 bits, as GDSII holds them, take 64-bit products.
        constexpr __int128 narrow_span = __int128{1} << 31;
        const bool narrow = (__int128{box.max[0]} - box.min[0]) / scale < narrow_span &&
                            (__int128{box.max[1]} - box.min[1]) / scale < narrow_span;
        plain_area = narrow ? scale_plain_polygon<true>(contour, scale) : scale_plain_polygon<false>(contour, scale);
    } else if (direct) {
        for (Point& p : contour) p = Point{p[0] * scale, p[1] * scale};
    } else {
        for (Point& p : contour)
            for (int axis = 0; axis < 2; ++axis)
                if (!scale_coordinate(p[axis], p[axis], "GDSII area coordinate")) return false;
    }
    if (!direct || !scales_onto_grid) {
        if (!snap_area_contour(contour, grid, *errors)) return false;
        box = bounding_box(contour);
    }

    // Loaded polygons stay polygons: a circle measures and writes its own
    // outline, never quite the one read.
    Point origin{0, 0};
    if (!is_box) {
        if (!plain) remove_repeated_vertices(contour);
        if (contour.size() < 3) {
            add_note("layout polygon with fewer than three vertices was skipped");
            return true;
        }
    }
    // Dropping repeated vertices keeps the box.
    const AreaMeasure measure = measure_area(contour, box, plain ? &plain_area : nullptr);
    if (contour.size() >= 3 && measure.encloses_no_area()) return add_wound_region(cell, layer, contour, properties);
    if (compaction_enabled) {
        ShapeKey shape{is_box, false, layer, {}, properties, {}};
        // A rectangle without points has no origin to group by; it is
        // stored as it is, like any shape whose relative contour overflows.
        if (!contour.empty() && canonical_contour(contour, shape.contour, origin)) {
            if (grouped) {
                grouped->origin = origin;
                grouped->low = box.min;
                grouped->high = box.max;
            }
            const bool ok = add_shape_origin(cell, std::move(shape), origin);
            if (grouped) {
                grouped->group = cells[cell].last_group;
                grouped->valid = ok;
            }
            return ok;
        }
        origin = Point{0, 0};
    }

    std::shared_ptr<Structure> structure;
    // Snapped above; a polygon's origin is (0, 0).
    const bool made = area_to_structure(properties, contour, measure, !is_box, grid, structure, *errors);
    if (!made) return false;
    add_structure(cell, layer, std::move(structure));
    return true;
}

}  // namespace zelk::layout
