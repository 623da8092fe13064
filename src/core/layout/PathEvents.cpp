#include <algorithm>
#include <limits>

#include "layout/BuilderSupport.hpp"
#include "layout/CompactZelkBuilder.hpp"
#include "layout/LayoutShapes.hpp"
#include "path/Path.hpp"

namespace zelk::layout {

namespace {

constexpr __int128 lowest = std::numeric_limits<int64_t>::min();
constexpr __int128 highest = std::numeric_limits<int64_t>::max();

constexpr bool fits(__int128 v) noexcept { return v >= lowest && v <= highest; }

}  // namespace

bool CompactZelkBuilder::add_path(uint64_t cell, Layer layer, const std::vector<Point>& points, int64_t width,
                                  bool width_scales, uint32_t path_type, int64_t begin_extension,
                                  int64_t end_extension, const detail::LayoutRepetition& repetition,
                                  const std::shared_ptr<Properties>& properties, uint64_t) {
    if (!cell_exists(cell)) return false;
    if (properties) items_have_properties = true;
    if (repetition.kind == 0)
        return add_path_instance(cell, layer, points, width, width_scales, path_type, begin_extension, end_extension,
                                 properties, false);
    if (keeps_layer(layer) && !expansion_allowed(repetition)) return false;
    // A compacted lattice whose every instance scales by whole factors: the
    // instances after the first are that one's spine moved by whole steps,
    // so they join its group as one lattice of origins once the checks
    // add_path_instance makes hold at the corner instances.
    auto whole_lattice = [&](bool& taken) {
        Point column_step, row_step;
        std::array<Point, 4> corners;
        if (!compaction_enabled || !keeps_layer(layer) ||
            !scaled_lattice_steps(points, repetition, column_step, row_step, corners))
            return true;
        const int64_t half = settings.grid >= 4 ? settings.grid / 2 : 1;
        for (int axis = 0; axis < 2; ++axis)
            if (column_step[axis] % half != 0 || row_step[axis] % half != 0) return true;
        // The first instance passed them, so these scale as they did there.
        int64_t pad = 0, begin = begin_extension, end = end_extension;
        if (!scale_coordinate(width, pad, "GDSII path width")) return false;
        if (path_type == 4 && (!scale_coordinate(begin, begin, "GDSII path begin extension") ||
                               !scale_coordinate(end, end, "GDSII path end extension")))
            return false;
        const __int128 reach =
            (pad < 0 ? -__int128{pad} : __int128{pad}) + (path_type == 4 ? std::max(begin, end) : 0);
        for (int axis = 0; axis < 2; ++axis) {
            auto [low, high] = std::minmax_element(
                points.begin(), points.end(), [axis](const Point& a, const Point& b) { return a[axis] < b[axis]; });
            for (const Point& corner : corners)
                if (!fits(__int128{(*low)[axis]} * integer_scale + corner[axis] - reach) ||
                    !fits(__int128{(*high)[axis]} * integer_scale + corner[axis] + reach))
                    return true;
        }
        taken = true;
        const Point origin{points[0][0] * integer_scale, points[0][1] * integer_scale};
        return add_origin_lattice(OriginLattice{cells[cell].last_group, origin, column_step, row_step,
                                                repetition.columns, repetition.rows});
    };
    return expand_repetition(
        points, repetition, false,
        [&](std::vector<Point>& moved) {
            return add_path_instance(cell, layer, moved, width, width_scales, path_type, begin_extension,
                                     end_extension, properties, true);
        },
        whole_lattice);
}

bool CompactZelkBuilder::add_path_instance(uint64_t cell, Layer layer, const std::vector<Point>& points,
                                           int64_t width, bool width_scales, uint32_t path_type,
                                           int64_t begin_extension, int64_t end_extension,
                                           const std::shared_ptr<Properties>& properties, bool repeated) {
    if (!keeps_layer(layer)) return true;
    // Nothing to draw without a spine; readers always give one point at least.
    if (points.empty()) return true;
    if (!scale_coordinate(width, width, "GDSII path width")) return false;
    Contour spine(points.size());
    for (size_t k = 0; k < points.size(); ++k) {
        if (!scale_coordinate(points[k][0], spine[k][0], "GDSII path coordinate")) return false;
        if (!scale_coordinate(points[k][1], spine[k][1], "GDSII path coordinate")) return false;
    }

    const bool explicit_ends = path_type == 4;
    if (explicit_ends) {
        if (!scale_coordinate(begin_extension, begin_extension, "GDSII path begin extension")) return false;
        if (!scale_coordinate(end_extension, end_extension, "GDSII path end extension")) return false;
    }

    __int128 pad = width < 0 ? -__int128{width} : __int128{width};
    if (explicit_ends) pad += std::max(begin_extension, end_extension);
    if (!path_span_fits(spine, pad, "GDSII", *errors) ||
        !path_on_grid(spine, width, explicit_ends, begin_extension, end_extension, settings.grid, "GDSII", *errors))
        return false;

    PathForm form{width, width_scales, path_type, explicit_ends ? begin_extension : 0,
                  explicit_ends ? end_extension : 0};
    if (repeated && compaction_enabled) {
        // The spine from its first point, which the span test above keeps
        // within range.
        const Point origin = spine[0];
        for (Point& p : spine) p = Point{p[0] - origin[0], p[1] - origin[1]};
        return add_shape_origin(cell, ShapeKey{false, false, layer, std::move(spine), properties, form}, origin);
    }
    std::shared_ptr<Path> path;
    if (!make_layout_path(std::move(spine), form, settings.grid, path, *errors, &path_profiles)) return false;
    path->set_properties(properties);
    add_structure(cell, layer, std::move(path));
    return true;
}

}  // namespace zelk::layout
