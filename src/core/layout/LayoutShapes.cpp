#include "layout/LayoutShapes.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "geometry/Circle.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Int128.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry/ShapeRecognition.hpp"
#include "layout/BuilderSupport.hpp"
#include "path/Path.hpp"
#include "path/SegmentSection.hpp"

namespace zelk::layout {

namespace {

constexpr __int128 lowest = std::numeric_limits<int64_t>::min();
constexpr __int128 highest = std::numeric_limits<int64_t>::max();

void give_properties(Structure& structure, const std::shared_ptr<Properties>& properties, bool copy_properties) {
    if (!properties) return;
    structure.set_properties(copy_properties ? Properties::clone(*properties) : properties);
}

// Doubled signed area as a sum of fan cross products; false once a partial
// sum reaches 2^128 in magnitude. The caller has checked the spans, so every
// difference to the first point fits in 64 bits.
bool area_in_range(const Contour& contour) {
    const Point& p0 = contour[0];
    Int128 sum;
    for (size_t i = 2; i < contour.size(); ++i) {
        const int64_t ax = contour[i - 1][0] - p0[0], ay = contour[i - 1][1] - p0[1];
        const int64_t bx = contour[i][0] - p0[0], by = contour[i][1] - p0[1];
        const Int128 cross = Int128::product(ax, by) - Int128::product(ay, bx);
        if (cross.negative() == sum.negative() && cross.magnitude() > Int128::max_magnitude - sum.magnitude())
            return false;
        sum += cross;
    }
    return true;
}

// Whether the contour is an axis-aligned box whose centre lies on a whole
// database unit, filling `box` then.
bool rectangle_box(const Contour& contour, Bounds& box) {
    return contour_as_box(contour, box) && ((box.min[0] ^ box.max[0]) & 1) == 0 &&
           ((box.min[1] ^ box.max[1]) & 1) == 0;
}

// A Rectangle for an axis-aligned box whose centre lies on a whole database
// unit (`made`); nothing for other contours. False, with an error recorded,
// when the box spans more than the coordinate range.
bool make_rectangle(const std::shared_ptr<Properties>& properties, const Contour& contour,
                    std::shared_ptr<Structure>& out, bool copy_properties, ErrorHandler& errors, bool& made) {
    Bounds box;
    if (!rectangle_box(contour, box)) return true;
    const __int128 width = __int128{box.max[0]} - box.min[0];
    const __int128 height = __int128{box.max[1]} - box.min[1];
    if (width > highest || height > highest) {
        errors.error("layout rectangle span exceeds the coordinate range");
        return false;
    }
    const int64_t w = static_cast<int64_t>(width), h = static_cast<int64_t>(height);
    auto rectangle = std::make_shared<Rectangle>(Point{box.min[0] + w / 2, box.min[1] + h / 2}, Point{w, h}, 0.0);
    give_properties(*rectangle, properties, copy_properties);
    out = std::move(rectangle);
    made = true;
    return true;
}

// A Polygon of a contour that is not a Rectangle, its span and area checked;
// `measure`, when given, is the contour's and spares measuring it again.
bool make_polygon(const std::shared_ptr<Properties>& properties, Contour contour, std::shared_ptr<Structure>& out,
                  bool copy_properties, int64_t grid, ErrorHandler& errors, bool contour_on_grid,
                  const AreaMeasure* measure = nullptr, bool repeats_removed = false);

bool make_structure(const ShapeKey& shape, Contour contour, int64_t x, int64_t y, std::shared_ptr<Structure>& out,
                    bool copy_properties, int64_t grid, ErrorHandler& errors, bool contour_on_grid) {
    if (shape.path) {
        for (Point& p : contour) {
            const __int128 px = __int128{p[0]} + x, py = __int128{p[1]} + y;
            if (px < lowest || px > highest || py < lowest || py > highest) {
                errors.error("GDSII path geometry exceeds the coordinate range");
                return false;
            }
            p = {static_cast<int64_t>(px), static_cast<int64_t>(py)};
        }
        std::shared_ptr<Path> path;
        if (!make_layout_path(std::move(contour), *shape.path, grid, path, errors)) return false;
        give_properties(*path, shape.properties, copy_properties);
        out = std::move(path);
        return true;
    }
    if (shape.is_circle) {
        const int64_t radius = shape.contour.empty() ? 0 : shape.contour[0][0];
        const int64_t evals = shape.contour.empty() ? 0 : shape.contour[0][1];
        if (!checked_range_fits(x, y, radius, errors)) return false;
        auto circle = std::make_shared<Circle>(Point{x, y}, Point{radius, radius}, Point{0, 0}, Vec2{0.0, 0.0}, 0.0,
                                               static_cast<uint32_t>(evals));
        give_properties(*circle, shape.properties, copy_properties);
        out = std::move(circle);
        return true;
    }

    if (x != 0 || y != 0) {
        for (Point& p : contour) {
            const __int128 px = __int128{p[0]} + x, py = __int128{p[1]} + y;
            if (px < lowest || px > highest || py < lowest || py > highest) {
                errors.error("layout area translation exceeds the coordinate range");
                return false;
            }
            p = {static_cast<int64_t>(px), static_cast<int64_t>(py)};
        }
    }

    bool made = false;
    if (!make_rectangle(shape.properties, contour, out, copy_properties, errors, made)) return false;
    if (made) return true;
    return make_polygon(shape.properties, std::move(contour), out, copy_properties, grid, errors, contour_on_grid);
}

bool make_polygon(const std::shared_ptr<Properties>& properties, Contour contour, std::shared_ptr<Structure>& out,
                  bool copy_properties, int64_t grid, ErrorHandler& errors, bool contour_on_grid,
                  const AreaMeasure* measure, bool repeats_removed) {
    const AreaMeasure own = measure ? AreaMeasure{} : measure_area(contour);
    if (!measure) measure = &own;
    if (!contour.empty() && !measure->measured) {
        errors.error("layout polygon span exceeds the coordinate range");
        return false;
    }
    // Spans below 2^52 and fewer than 2^20 vertices keep the doubled area
    // below 2^125: only other contours need the area check.
    const Bounds& box = measure->box;
    constexpr __int128 small_span = __int128{1} << 52;
    const bool area_fits = contour.size() < (size_t{1} << 20) && __int128{box.max[0]} - box.min[0] < small_span &&
                           __int128{box.max[1]} - box.min[1] < small_span;
    if (contour.size() >= 3 && !area_fits && !area_in_range(contour)) {
        errors.error("layout polygon exceeds the supported area range");
        return false;
    }
    // Snapping leaves a vertex on the grid where it is.
    const bool on_grid = contour_on_grid || grid == 1;
    std::shared_ptr<Polygon> polygon;
    if (on_grid && repeats_removed)
        polygon = std::make_shared<Polygon>(std::move(contour), grid, Polygon::Cleaned{});
    else if (on_grid)
        polygon = std::make_shared<Polygon>(std::move(contour), grid, Polygon::OnGrid{});
    else
        polygon = std::make_shared<Polygon>(std::move(contour), std::vector<Contour>{}, grid);
    // Dropping repeated vertices keeps the area and the box; snapping would not.
    if (on_grid) {
        polygon->normalize(grid, measure->area);
        if (!polygon->vertices().empty()) polygon->keep_bounds(box);
    } else {
        polygon->normalize(grid);
    }
    give_properties(*polygon, properties, copy_properties);
    out = std::move(polygon);
    return true;
}

}  // namespace

AreaMeasure measure_area(const Contour& contour) { return measure_area(contour, bounding_box(contour)); }

AreaMeasure measure_area(const Contour& contour, const Bounds& contour_box, const Int128* area) {
    AreaMeasure measure;
    if (contour.empty()) return measure;
    measure.box = contour_box;
    Bounds box;
    if (rectangle_box(contour, box)) {
        measure.rectangle = true;
        return measure;
    }
    if (__int128{measure.box.max[0]} - measure.box.min[0] > highest ||
        __int128{measure.box.max[1]} - measure.box.min[1] > highest)
        return measure;
    // Exact however wide: a sum beyond 128 bits is no zero either.
    measure.area = area ? *area : polygon_area(contour, measure.box);
    measure.measured = true;
    return measure;
}

bool make_layout_path(Contour spine, const PathForm& form, int64_t grid, std::shared_ptr<Path>& out,
                      ErrorHandler& errors, SharedPathProfiles* shared) {
    Vec2 cap_extensions{0.0, 0.0};
    std::array<bool, 2> round_caps{false, false};
    if (form.path_type == 4) {
        if (form.width != 0)
            cap_extensions = {static_cast<double>(form.begin_extension) / static_cast<double>(form.width),
                              static_cast<double>(form.end_extension) / static_cast<double>(form.width)};
    } else if (form.path_type == 1) {
        round_caps = {true, true};
    } else if (form.path_type == 2) {
        cap_extensions = {0.5, 0.5};
    }
    auto path = std::make_shared<Path>(spine[0], form.width, 0, cap_extensions, round_caps, form.width_scales, grid);
    // The segment builder drops a last point equal to the first, as for a
    // polygon; a path element that ends where it starts still draws the
    // piece back, so that point goes on by itself.
    const Point start = spine[0];
    const bool closes = spine.size() > 2 && spine.back() == start;
    spine.erase(spine.begin());
    if (closes) spine.pop_back();
    Path::Profile width, offset;
    // Widths a double holds exactly settle to the same end width as the
    // path's own profile would.
    constexpr int64_t exact = int64_t{1} << 53;
    if (shared && -exact <= form.width && form.width <= exact) {
        if (!shared->zero) shared->zero = std::make_shared<ConstantPathInterpolator>(0);
        if (!shared->width || shared->width_value != form.width) {
            shared->width = std::make_shared<ConstantPathInterpolator>(form.width);
            shared->width_value = form.width;
        }
        width = shared->width;
        offset = shared->zero;
    }
    path->segment(std::move(spine), false, false, 0, 10000, 1.0, std::move(width), std::move(offset), errors);
    if (closes && !errors.has_error())
        path->segment_to(start, false, false, 0, 1.0, 10000, nullptr, nullptr, errors);
    if (errors.has_error()) return false;
    // Its corners are the element's, as every reader of layout files draws them.
    for (const auto& section : path->sections())
        if (section->variant == PathSection::segment) static_cast<SegmentPathSection&>(*section).element_joins = true;
    out = std::move(path);
    return true;
}

bool shape_to_structure(const ShapeKey& shape, int64_t x, int64_t y, std::shared_ptr<Structure>& out,
                        bool copy_properties, int64_t grid, ErrorHandler& errors, bool contour_on_grid) {
    return make_structure(shape, shape.is_circle ? Contour{} : shape.contour, x, y, out, copy_properties, grid,
                          errors, contour_on_grid);
}

bool area_to_structure(const std::shared_ptr<Properties>& properties, Contour& contour, const AreaMeasure& measure,
                       bool repeats_removed, int64_t grid, std::shared_ptr<Structure>& out, ErrorHandler& errors) {
    if (measure.rectangle) {
        bool made = false;
        return make_rectangle(properties, contour, out, false, errors, made);
    }
    // Turned round as it is taken, which normalising would do, and taken
    // over rather than copied unless that would keep much unused room.
    const bool turn = measure.measured && measure.area.negative();
    // A point of room (a GDSII closing point) on a short contour would cost
    // it a larger heap block.
    const bool take = contour.capacity() - contour.size() <= contour.size() / 16;
    AreaMeasure taken = measure;
    if (turn) {
        taken.area = -measure.area;
        if (take) std::reverse(contour.begin(), contour.end());
    }
    Contour polygon = take ? std::move(contour) : turn ? Contour(contour.rbegin(), contour.rend()) : Contour(contour);
    if (take) contour = Contour{};
    return make_polygon(properties, std::move(polygon), out, false, grid, errors, true, &taken, repeats_removed);
}

bool shape_to_structure(ShapeKey&& shape, int64_t x, int64_t y, std::shared_ptr<Structure>& out,
                        bool copy_properties, int64_t grid, ErrorHandler& errors, bool contour_on_grid) {
    Contour contour = shape.is_circle ? Contour{} : std::move(shape.contour);
    return make_structure(shape, std::move(contour), x, y, out, copy_properties, grid, errors, contour_on_grid);
}

}  // namespace zelk::layout
