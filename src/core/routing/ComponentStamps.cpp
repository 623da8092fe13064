// Grid footprints of route components, of one-cell steps and of the straight
// passes through the crossing.
#include <algorithm>
#include <cmath>
#include <functional>

#include "component/Component.hpp"
#include "geometry/Offset.hpp"
#include "port/Port.hpp"
#include "routing/OpticalRouter.hpp"

namespace zelk {

namespace {

constexpr double sqrt2 = 1.4142135623730951;

// Orientation of a stamp for a travel direction index and turn flag (1: the
// component as normalised, 0: its mirror image), and the port it is
// anchored at.
struct ShapeOrientation {
    GridSymmetry symmetry;
    int anchor;
};
// Rows are direction indices and columns the turn flag. Even rows anchor at port 0 and odd rows at
// port 1, so a 45° bend can be entered from its axis end or its diagonal end. Index 1 with flag 1
// turns (-1, -1), the way into port 1, into (1, 1), the direction of travel.
constexpr ShapeOrientation shape_orientations[8][2] = {
    {{GridSymmetry::reflect_x_axis, 0}, {GridSymmetry::identity, 0}},
    {{GridSymmetry::half_turn, 1}, {GridSymmetry::reflect_antidiagonal, 1}},
    {{GridSymmetry::reflect_diagonal, 0}, {GridSymmetry::quarter_turn, 0}},
    {{GridSymmetry::three_quarter_turn, 1}, {GridSymmetry::reflect_x_axis, 1}},
    {{GridSymmetry::reflect_y_axis, 0}, {GridSymmetry::half_turn, 0}},
    {{GridSymmetry::identity, 1}, {GridSymmetry::reflect_diagonal, 1}},
    {{GridSymmetry::reflect_antidiagonal, 0}, {GridSymmetry::three_quarter_turn, 0}},
    {{GridSymmetry::quarter_turn, 1}, {GridSymmetry::reflect_y_axis, 1}},
};

void widen(CellBox& box, const Cell& c) {
    box.min[0] = std::min(box.min[0], c[0]);
    box.min[1] = std::min(box.min[1], c[1]);
    box.max[0] = std::max(box.max[0], c[0]);
    box.max[1] = std::max(box.max[1], c[1]);
}

}  // namespace

// Must run again after each change to cells, since everything else but exit is derived from them.
// The order and the duplicates in cells stay as they are; arrays kept parallel to cells, such as a
// crossing pass's cell_masks, depend on that.
void StampShape::finish() {
    if (cells.empty()) {
        min = max = Cell{0, 0};
    } else {
        min = max = cells.front();
        for (const Cell& c : cells) {
            min[0] = std::min(min[0], c[0]);
            min[1] = std::min(min[1], c[1]);
            max[0] = std::max(max[0], c[0]);
            max[1] = std::max(max[1], c[1]);
        }
    }
    sorted_keys.clear();
    sorted_keys.reserve(cells.size());
    for (const Cell& c : cells) sorted_keys.push_back(cell_sort_key(c));
    std::sort(sorted_keys.begin(), sorted_keys.end());
    sorted_keys.erase(std::unique(sorted_keys.begin(), sorted_keys.end()), sorted_keys.end());
    row_masks.clear();
    column_masks.clear();
    row_chunks = column_chunks = 0;
    by_columns = false;
    // With no cells the box is (0, 0), but contains() still answers false there because
    // sorted_keys is empty too.
    if (cells.empty()) return;
    const int64_t width = int64_t(max[0]) - min[0] + 1, height = int64_t(max[1]) - min[1] + 1;
    const int64_t row_words = height * ((width + 63) / 64), column_words = width * ((height + 63) / 64);
    // Both tables are dropped when either is too large. A 100-cell diagonal needs 100 * 2 = 200
    // words against a limit of 464 and keeps them; one of 1000 cells needs 16000 against 4064, so
    // contains() bisects the keys instead.
    const int64_t limit = 4 * static_cast<int64_t>(sorted_keys.size()) + 64;
    if (row_words > limit || column_words > limit) return;
    row_chunks = static_cast<int32_t>((width + 63) / 64);
    column_chunks = static_cast<int32_t>((height + 63) / 64);
    row_masks.assign(static_cast<size_t>(row_words), 0);
    column_masks.assign(static_cast<size_t>(column_words), 0);
    for (const Cell& c : cells) {
        const int64_t x = int64_t(c[0]) - min[0], y = int64_t(c[1]) - min[1];
        row_masks[static_cast<size_t>(y * row_chunks + x / 64)] |= uint64_t(1) << (x % 64);
        column_masks[static_cast<size_t>(x * column_chunks + y / 64)] |= uint64_t(1) << (y % 64);
    }
    by_columns = column_words < row_words;
}

bool StampShape::contains(const Cell& relative) const noexcept {
    // Besides rejecting early, this keeps the offsets below non-negative and inside the mask
    // table.
    if (relative[0] < min[0] || relative[0] > max[0] || relative[1] < min[1] || relative[1] > max[1]) return false;
    if (!row_masks.empty()) {
        const int64_t column = int64_t(relative[0]) - min[0];
        const int64_t row = int64_t(relative[1]) - min[1];
        return (row_masks[static_cast<size_t>(row * row_chunks + column / 64)] >> (column % 64)) & 1;
    }
    return std::binary_search(sorted_keys.begin(), sorted_keys.end(), cell_sort_key(relative));
}

StampShape line_shape(const Cell& v) {
    StampShape shape;
    shape.exit = v;
    // The walk takes n equal steps, so it ends on v only when v lies along an axis or an exact
    // diagonal: (-3, 0) gives (-1, 0), (-2, 0), (-3, 0). A zero v gives a shape without cells.
    const int32_t n = std::max(std::abs(v[0]), std::abs(v[1]));
    const Cell s{(v[0] > 0) - (v[0] < 0), (v[1] > 0) - (v[1] < 0)};
    shape.cells.reserve(static_cast<size_t>(n));
    for (int32_t j = 1; j <= n; ++j) shape.cells.push_back({j * s[0], j * s[1]});
    shape.finish();
    return shape;
}

template <size_t N>
StampShape OpticalRouter::stamp_shape(const ComponentStamp<N>& stamp, int32_t direction_index, int32_t flag,
                                      const std::vector<Cell>& source) const {
    // The anchor is subtracted before the symmetry is applied, so it lands on (0, 0) in each
    // orientation. The exit is the other of ports 0 and 1, which for a crossing is the pass along
    // its x axis.
    const ShapeOrientation o = shape_orientations[direction_index][flag];
    const Cell anchor = stamp.port_cells[o.anchor];
    const Cell other = stamp.port_cells[1 - o.anchor];
    StampShape shape;
    shape.exit = apply_symmetry(o.symmetry, other - anchor);
    shape.cells.reserve(source.size());
    for (const Cell& c : source) shape.cells.push_back(apply_symmetry(o.symmetry, c - anchor));
    shape.finish();
    return shape;
}

// Works in a fixed order: box from ports and grown polygons, port cells moved outward, polygons
// rasterised and filtered, then the 16 orientations. names must point to N port names. The port
// gaps are added to the cost already in the stamp. After a false return the stamp may be partly
// filled.
template <size_t N>
bool OpticalRouter::create_stamp(ComponentStamp<N>& stamp, const std::string* names, PathEventKind kind,
                                 ErrorHandler& error) const {
    const auto ports = stamp.reference.get_all_ports(settings, error);
    // The box starts inverted, so the first point sets both corners, and a box that nothing
    // extended is still recognisable further down.
    Bounds box{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};
    const auto extend = [&](const Point& p) {
        box.min[0] = std::min(box.min[0], p[0]);
        box.min[1] = std::min(box.min[1], p[1]);
        box.max[0] = std::max(box.max[0], p[0]);
        box.max[1] = std::max(box.max[1], p[1]);
    };
    for (const auto& [name, instances] : ports)
        if (!instances.empty()) extend(instances.front()->center);

    const std::vector<Polygon> polygons = collision_polygons(stamp.reference, error);
    if (error.has_error()) return false;
    if (polygons.empty() && !collision_layers.empty())
        error.warning(std::string(path_event_label(kind)) +
                      " contains no polygons in the provided 'collision_layers'. Collisions cannot be "
                      "calculated for this route section.");
    const std::vector<Polygon> grown = offset_polygons(polygons, collision_offset, true, settings);
    for (const Polygon& polygon : grown) {
        const Bounds b = polygon.bounds();
        extend(b.min);
        extend(b.max);
    }
    if (box.min[0] > box.max[0]) {
        error.error(std::string(path_event_label(kind)) + " has no ports to place it by.");
        return false;
    }
    CellBox cell_box = box_to_cells(box.min[0], box.min[1], box.max[0], box.max[1]);

    std::array<Point, N> centres{};
    for (size_t i = 0; i < N; ++i) {
        auto found = ports.find(names[i]);
        if (found == ports.end() || found->second.empty()) {
            error.error(std::string(path_event_label(kind)) + " has no port '" + names[i] + "'.");
            return false;
        }
        centres[i] = found->second.front()->center;
        stamp.port_cells[i] = point_to_cell(centres[i]);
    }

    // Each walk puts a port's cell centre at or outside the port along its
    // axis and charges the gap as route length.
    const int64_t h = grid_size / 2;
    // Moves the cell by at most one step, and only if it is not yet the one expected beyond the
    // port; returns whether it moved. With a grid of 1000, a centre that ends up 300 beyond the
    // port adds 0.3 * weight * length_cost.
    const auto walk = [&](size_t i, int64_t target, const Cell& step, int axis, double weight) {
        Cell& c = stamp.port_cells[i];
        int64_t p = cell_to_dbu(c[axis]);
        if (p == target) return false;
        const int32_t d = step[axis];
        bool moved = false;
        if (c[axis] != cell_of(target + d * h)) {
            c += step;
            // The box must follow the moved cell, because origin, size and the raster are all
            // taken from it.
            widen(cell_box, c);
            p += d * grid_size;
            moved = true;
        }
        const double gap = static_cast<double>(static_cast<__int128>(p) - target) * d;
        stamp.cost += gap / static_cast<double>(grid_size) * weight * length_cost;
        return moved;
    };

    std::function<bool(const Cell&)> keep = AcceptAnyCell{};
    std::vector<Cell> leading;
    // A reference, so it sees the moved cells; the filters below take their limits from it and
    // must therefore be built after the walks.
    const auto& pc = stamp.port_cells;
    if constexpr (N == 2) {
        if (kind == PathEventKind::bend90) {
            walk(0, centres[0][0], {-1, 0}, 0, 1.0);
            walk(1, centres[1][1], {0, 1}, 1, 1.0);
            keep = [f = IntervalWithin{pc[0][0], pc[1][1]}](const Cell& c) { return f(c[0], c[1]); };
        } else if (kind == PathEventKind::bend45) {
            walk(0, centres[0][0], {-1, 0}, 0, 1.0);
            // The gap is measured along x, so the weight sqrt2 turns it into diagonal length. If
            // the port moved from (4, 4) to (5, 5), which touch only at a corner, the cells (5, 4)
            // and (4, 5) beside that step are added.
            if (walk(1, centres[1][0], {1, 1}, 0, sqrt2)) {
                const Cell p = pc[1];
                leading = {{p[0], p[1] - 1}, {p[0] - 1, p[1]}};
            }
            // x + y is constant on lines square to the 45° heading, so the sum marks the cut
            // through port 1; it is formed in 64 bits to avoid overflow.
            keep = [f = SpanWithin{pc[0][0], int64_t(pc[1][0]) + pc[1][1]}](const Cell& c) { return f(c[0], c[1]); };
        } else if (kind == PathEventKind::s_bend) {
            walk(0, centres[0][0], {-1, 0}, 0, 1.0);
            walk(1, centres[1][0], {1, 0}, 0, 1.0);
            keep = [f = ValueWithin{pc[0][0], pc[1][0]}](const Cell& c) { return f(c[0]); };
        }
    } else {
        walk(0, centres[0][0], {-1, 0}, 0, 1.0);
        walk(1, centres[1][0], {1, 0}, 0, 1.0);
        walk(2, centres[2][1], {0, -1}, 1, 1.0);
        walk(3, centres[3][1], {0, 1}, 1, 1.0);
        keep = CellWithinBox{pc[0][0], pc[1][0], pc[2][1], pc[3][1]};
    }

    stamp.origin = cell_box.min;
    stamp.size = {cell_box.max[0] - cell_box.min[0] + 1, cell_box.max[1] - cell_box.min[1] + 1};
    stamp.cells = leading;
    stamp.clearance_cells = leading;
    const auto collect = [&](const std::vector<Polygon>& source, std::vector<Cell>& out) {
        if (source.empty()) return true;
        const CellRaster raster = rasterise(source, cell_box, error);
        if (error.has_error()) return false;
        const int64_t width = int64_t(cell_box.max[0]) - cell_box.min[0] + 1;
        const int64_t height = int64_t(cell_box.max[1]) - cell_box.min[1] + 1;
        for (int64_t n = 0; n < width * height; ++n) {
            // Bits run row by row from the lowest corner: in a box 10 cells wide, bit 23 is the
            // cell 3 columns and 2 rows from it.
            if (!(raster[static_cast<size_t>(n >> 6)] >> (n & 63) & 1)) continue;
            const Cell c{static_cast<int32_t>(stamp.origin[0] + n % width),
                         static_cast<int32_t>(stamp.origin[1] + n / width)};
            if (keep(c)) out.push_back(c);
        }
        return true;
    };
    if (!collect(polygons, stamp.cells) || !collect(grown, stamp.clearance_cells)) return false;
    // Port cells bypass the filter and may repeat a rasterised cell; finish() removes the repeats
    // from the keys only.
    for (size_t i = 0; i < N; ++i) {
        stamp.cells.push_back(pc[i]);
        stamp.clearance_cells.push_back(pc[i]);
    }
    for (int32_t d = 0; d < 8; ++d) {
        for (int32_t f = 0; f < 2; ++f) {
            stamp.shapes[static_cast<size_t>(f + 2 * d)] = stamp_shape(stamp, d, f, stamp.cells);
            stamp.clearance_shapes[static_cast<size_t>(f + 2 * d)] = stamp_shape(stamp, d, f, stamp.clearance_cells);
        }
    }
    return !error.has_error();
}

template bool OpticalRouter::create_stamp<2>(ComponentStamp<2>&, const std::string*, PathEventKind,
                                             ErrorHandler&) const;
template bool OpticalRouter::create_stamp<4>(ComponentStamp<4>&, const std::string*, PathEventKind,
                                             ErrorHandler&) const;

bool OpticalRouter::build_step_shapes(ErrorHandler& error) {
    for (int32_t k = 0; k < 8; ++k) {
        const int32_t angle = 45 * k;
        const Cell v = direction_step(angle);
        step_shapes[k] = line_shape(v);

        // Neighbouring cells of the strip are one pitch apart, or sqrt2 pitches for a diagonal
        // step. With a grid of 1000 and an offset of 2500 the reach is 3 cells for axis steps and
        // 2 for diagonal ones.
        const double length = static_cast<double>(grid_size) * (is_diagonal_direction(angle) ? sqrt2 : 1.0);
        double reach = static_cast<double>(collision_offset) / length;
        if (std::fabs(reach) < 4503599627370496.0) reach = std::ceil(reach);
        // The negated comparison also refuses NaN, which a zero offset over a zero length would
        // give. It has to come before the cast to int32_t.
        if (!(reach <= static_cast<double>(max_raster_extent))) {
            error.error("Argument 'collision_offset' is too large for the routing grid.");
            return false;
        }
        const auto r = static_cast<int32_t>(reach);
        StampShape& shape = step_clearance_shapes[k];
        shape.exit = v;
        shape.cells.clear();
        shape.cells.reserve(static_cast<size_t>(2 * r + 5));
        // A strip across the step, centred on the cell stepped to: for v = (1, 0) and r = 1 it is
        // (1, -1), (1, 0), (1, 1).
        for (int32_t j = r; j >= -r; --j) shape.cells.push_back({v[0] + j * v[1], v[1] - j * v[0]});
        // Cells of a diagonal strip touch only at corners, so the four side neighbours of v are
        // added to close the gaps around it; for v = (1, 1) these are (0, 1), (1, 2), (2, 1) and
        // (1, 0).
        if (is_diagonal_direction(angle)) {
            shape.cells.push_back({v[0] - v[1], v[1]});
            shape.cells.push_back({v[0], v[1] + v[0]});
            shape.cells.push_back({v[0] + v[1], v[1]});
            shape.cells.push_back({v[0], v[1] - v[0]});
        }
        shape.finish();
    }
    return true;
}

// Needs the finished crossing stamp, because the entry and exit cells are its port cells after
// they were moved outward.
void OpticalRouter::build_crossing_passes() {
    // Entry and exit port of each pass, by travel direction / 90.
    constexpr int entry_port[4] = {0, 2, 1, 3};
    constexpr int exit_port[4] = {1, 3, 0, 2};
    for (int i = 0; i < 4; ++i) {
        CrossingPass& pass = crossing_passes[static_cast<size_t>(i)];
        const Cell entry = crossing_stamp.port_cells[static_cast<size_t>(entry_port[i])];
        const Cell exit = crossing_stamp.port_cells[static_cast<size_t>(exit_port[i])];
        const bool horizontal = i % 2 == 0;
        pass.pass_shape = StampShape{};
        pass.pass_shape.exit = exit - entry;
        pass.line = line_shape(exit - entry);
        // The centre is cell (0, 0) of the stamp, so seen from the entry it lies at -entry.
        pass.centre = -entry;
        pass.crossed_kind = horizontal ? 2 : 0;
        // The mask is 1 << crossed_kind, so the two must change together.
        pass.crossed_mask = horizontal ? 4 : 1;
        pass.cell_masks.clear();
        pass.centre_line.clear();
        // The three lists grow in step, one entry per clearance cell. The centre-line test uses
        // stamp coordinates, before the entry is subtracted.
        for (const Cell& c : crossing_stamp.clearance_cells) {
            pass.pass_shape.cells.push_back(c - entry);
            const bool on_centre_line = horizontal ? c[0] == 0 : c[1] == 0;
            pass.cell_masks.push_back(on_centre_line ? pass.crossed_mask : 0);
            pass.centre_line.push_back(on_centre_line ? 1 : 0);
        }
        pass.pass_shape.finish();
    }
}

}  // namespace zelk
