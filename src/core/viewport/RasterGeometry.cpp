// Scan conversion of geometry records into the occupancy grid: fill bits by
// rectangle spans or triangle tests at cell centres, edge bits by stroking
// the outline, one dot for a geometry below a pixel.
#include <algorithm>
#include <cmath>

#include "object/Units.hpp"
#include "viewport/OccupancyGrid.hpp"

namespace zelk {

namespace {


// Row vectors of the matrix are (m00, m01) and (m10, m11), with the shift added last.
std::array<double, 2> apply(const AffineTransform& t, double x, double y) {
    return {t.m00 * x + t.m01 * y + t.tx, t.m10 * x + t.m11 * y + t.ty};
}

// Compares exactly, so a transform off by one rounding step takes the general size computation in
// rasterize_geometry.
bool is_identity(const AffineTransform& t) {
    return t.m00 == 1 && t.m01 == 0 && t.m10 == 0 && t.m11 == 1 && t.tx == 0 && t.ty == 0;
}

// Word masks of the bits [from, to) of one 32-bit word.
uint32_t bit_range(uint64_t from, uint64_t to) {
    // Shifting a 32-bit value by 32 is undefined, so a range reaching the word's end takes the
    // full mask instead. `from` has no such guard and must stay below 32. For from 4 and to 8,
    // 0xFF without 0x0F leaves 0xF0.
    const uint32_t high = to >= 32 ? ~uint32_t{0} : (uint32_t{1} << to) - 1;
    return high & ~((uint32_t{1} << from) - 1);
}

}  // namespace

// True means the walk may go on, which includes records that are hidden or outside the view. False
// stops the walk, with the reason in the budget's flags or in the scene's own state.
bool OccupancyGrid::rasterize_geometry(uint64_t, const ViewportGeometry& record, const AffineTransform& transform,
                                       const std::array<double, 4>& view) {
    if (record.layer >= scene->layer_count()) {
        budget.flags |= RasterBudget::resource;
        return false;
    }
    const ViewportLayer& layer = scene->layers[record.layer];
    if (hidden_layer_count && layer_hidden(layer)) return true;
    const FloatBox local = box_from_grid(record.bounds);
    // Written as a negated conjunction so that a NaN bound fails a comparison and the record is
    // skipped. Boxes that merely touch the view still pass.
    if (!(local.max[0] >= view[0] && local.min[0] <= view[2] && local.max[1] >= view[1] && local.min[1] <= view[3]))
        return true;
    // The world box is checked before a plane is requested, so a record that is culled or has an
    // unusable box never creates one.
    const FloatBox world = transform_box_bounds(local, transform);
    if (!is_finite_ordered_box(world)) {
        budget.flags |= RasterBudget::resource;
        return false;
    }
    LayerPlane* plane = plane_for_layer(record.layer);
    if (!plane) return false;

    const double sx = request->world_per_pixel[0], sy = request->world_per_pixel[1];
    double w, h;
    // Width and height in raster pixels. Without a transform they come from the integer bounds,
    // subtracted in long double before scaling, so a small shape far from the origin does not lose
    // its size to rounding.
    if (is_identity(transform)) {
        w = static_cast<double>((static_cast<long double>(record.bounds[2]) - record.bounds[0]) / user_to_database /
                                sx);
        h = static_cast<double>((static_cast<long double>(record.bounds[3]) - record.bounds[1]) / user_to_database /
                                sy);
    } else {
        w = (world.max[0] - world.min[0]) / sx;
        h = (world.max[1] - world.min[1]) / sy;
    }
    if (!std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0) {
        budget.flags |= RasterBudget::resource;
        return false;
    }
    const std::array<double, 2> center = box_center(record.bounds);
    const std::array<double, 2> dot = apply(transform, center[0], center[1]);
    // Both sides must be below one pixel: 0.4 by 0.9 becomes a dot, while 0.2 by 50 is still drawn
    // in full. The dot sets the edge bit in each display mode, so tiny shapes remain visible where
    // fills are not shown.
    if (w < 1 && h < 1) return mark(*plane, display_mode == 1, true, dot[0], dot[1]);

    // A line (a path without width), or an outline left without its mesh,
    // has no ground to fill: its edges below are all it draws.
    const bool has_ground = record.implicit || record.triangle_range.second != 0;
    // The same fill condition stands in plane_draws and composite. If they diverge, fill bits are
    // either computed for nothing or missing when the image is composed.
    if (has_ground && (display_mode == 1 || (display_mode == 2 && layer.pattern != 1))) {
        bool any = false;
        // Covers quarter turns as well as plain scaling and mirroring. In these cases the world
        // box is exactly the transformed rectangle, so whole spans can be filled; at other angles
        // the box would cover too much.
        const bool axis_aligned =
            (transform.m00 == 0 && transform.m11 == 0) || (transform.m01 == 0 && transform.m10 == 0);
        if (record.implicit && axis_aligned) {
            if (!fill_span_rectangle(*plane, world, any)) return false;
        } else if (!fill_triangles(*plane, record, transform, any)) {
            return false;
        }
        // A sliver can pass between cell centres and cover none of them. Marking the cell at its
        // centre keeps such a shape from losing its fill.
        if (!any && !mark(*plane, true, false, dot[0], dot[1])) return false;
    }

    // The local corners are transformed one by one, in order around the rectangle, so a rotated
    // outline stays rotated. The modulo below joins the last corner to the first.
    if (record.implicit) {
        const std::array<double, 2> corners[4] = {
            apply(transform, local.min[0], local.min[1]), apply(transform, local.max[0], local.min[1]),
            apply(transform, local.max[0], local.max[1]), apply(transform, local.min[0], local.max[1])};
        for (int k = 0; k < 4; ++k) {
            const auto& p = corners[k];
            const auto& q = corners[(k + 1) % 4];
            if (!draw_segment(*plane, p[0], p[1], q[0], q[1])) return false;
        }
        return true;
    }
    // The scene reports a failed read through ok(), so each result is tested before its indices or
    // coordinates are used. Mesh vertices are in database units and are scaled to user units
    // before the transform.
    for (uint64_t k = 0; k < record.edge_range.second; ++k) {
        const ViewportEdge e = scene->edge(record.edge_range.first + k);
        if (!scene->ok()) return false;
        const ViewportMeshVertex a = scene->mesh_vertex(e[0]);
        const ViewportMeshVertex b = scene->mesh_vertex(e[1]);
        if (!scene->ok()) return false;
        const std::array<double, 2> p = apply(transform, a[0] / user_to_database, a[1] / user_to_database);
        const std::array<double, 2> q = apply(transform, b[0] / user_to_database, b[1] / user_to_database);
        if (!draw_segment(*plane, p[0], p[1], q[0], q[1])) return false;
    }
    return true;
}

// Fills a rectangle a word at a time instead of testing cells. A rectangle without a cell centre
// is a success that leaves `any` unset, which makes the caller place a dot.
bool OccupancyGrid::fill_span_rectangle(LayerPlane& plane, const FloatBox& world, bool& any) {
    double xa, ya, xb, yb;
    if (!grid_point(world.min[0], world.min[1], xa, ya) || !grid_point(world.max[0], world.max[1], xb, yb)) {
        budget.flags |= RasterBudget::resource;
        return false;
    }
    // Cells whose centres lie in [a, b), clamped to n.
    auto range = [](double a, double b, uint64_t n, uint64_t& first, uint64_t& last) {
        if (a >= b) return false;
        // The centre of cell i is i + 0.5, so the first cell is ceil(a - 0.5) and the end,
        // exclusive, is ceil(b - 0.5). For [1.2, 3.5) that gives 1 and 3: cells 1 and 2, while
        // centre 3.5 is left to the neighbour. Values off the grid are rejected or clamped before
        // the casts, since converting a negative or too large double to an unsigned integer is
        // undefined.
        const double hi = std::ceil(b - 0.5);
        if (hi <= 0) return false;
        double lo = std::ceil(a - 0.5);
        if (lo >= static_cast<double>(n)) return false;
        lo = std::max(lo, 0.0);
        first = static_cast<uint64_t>(std::min(static_cast<double>(n), lo));
        last = static_cast<uint64_t>(std::min(static_cast<double>(n), hi));
        return first < last;
    };
    uint64_t c0, c1, r0, r1;
    if (!range(xa, xb, width, c0, c1) || !range(ya, yb, height, r0, r1)) return true;
    any = true;
    // Both word indices are inclusive. Columns 30 to 69 (c0 = 30, c1 = 70) touch words 0 to 2,
    // with masks [30, 32), [0, 32) and [0, 6).
    const uint64_t w0 = c0 / 32, w1 = (c1 - 1) / 32;
    for (uint64_t y = r0; y < r1; ++y)
        for (uint64_t w = w0; w <= w1; ++w) {
            // One count pays for a whole word here, up to 32 cells.
            if (!budget.count(budget.marked_bits, RasterBudget::mark_limit, RasterBudget::mark_cap)) return false;
            const uint64_t from = w == w0 ? c0 % 32 : 0, to = w == w1 ? (c1 - 1) % 32 + 1 : 32;
            plane.fill_bits[y * words_per_row + w] |= bit_range(from, to);
        }
    return true;
}

bool OccupancyGrid::fill_triangles(LayerPlane& plane, const ViewportGeometry& record,
                                   const AffineTransform& transform, bool& any) {
    for (uint64_t k = 0; k < record.triangle_range.second; ++k) {
        const ViewportTriangle t = scene->triangle(record.triangle_range.first + k);
        if (!scene->ok()) return false;
        double x[3], y[3];
        for (int v = 0; v < 3; ++v) {
            const ViewportMeshVertex p = scene->mesh_vertex(t[v]);
            if (!scene->ok()) return false;
            const std::array<double, 2> w = apply(transform, p[0] / user_to_database, p[1] / user_to_database);
            if (!grid_point(w[0], w[1], x[v], y[v])) {
                budget.flags |= RasterBudget::resource;
                return false;
            }
        }
        // Twice the signed area. Zero means a collapsed triangle, which has no interior; a
        // positive one has two vertices swapped so that the three edge values below are positive
        // inside.
        const double area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
        if (!std::isfinite(area)) {
            budget.flags |= RasterBudget::resource;
            return false;
        }
        if (area == 0) continue;
        if (area > 0) {
            std::swap(x[1], x[2]);
            std::swap(y[1], y[2]);
        }
        uint64_t c0, c1, r0, r1;
        // The spans are inclusive at both ends, as the loops below rely on; a failed span means
        // there is nothing to test on the grid.
        if (!pixel_span(width, c0, c1, std::min({x[0], x[1], x[2]}), std::max({x[0], x[1], x[2]})) ||
            !pixel_span(height, r0, r1, std::min({y[0], y[1], y[2]}), std::max({y[0], y[1], y[2]})))
            continue;
        // Edges run 0 to 2, 2 to 1 and 1 to 0. Neighbouring triangles walk a shared edge in
        // opposite directions, so the ownership rule gives a centre exactly on it to one of them
        // and leaves no seam.
        const double dx0 = x[2] - x[0], dy0 = y[2] - y[0];
        const double dx1 = x[1] - x[2], dy1 = y[1] - y[2];
        const double dx2 = x[0] - x[1], dy2 = y[0] - y[1];
        // An edge owns the cells exactly on it when it runs down, or left.
        const bool own0 = dy0 < 0 || (dy0 == 0 && dx0 < 0);
        const bool own1 = dy1 < 0 || (dy1 == 0 && dx1 < 0);
        const bool own2 = dy2 < 0 || (dy2 == 0 && dx2 < 0);
        for (uint64_t row = r0; row <= r1; ++row) {
            const double py = row + 0.5;
            for (uint64_t column = c0; column <= c1; ++column) {
                // Charged per tested cell, hit or not, so a long thin diagonal triangle pays for
                // its whole bounding box. This cap raises the same flag as the marked-bits cap.
                if (!budget.count(budget.fill_tests, RasterBudget::test_limit, RasterBudget::mark_cap)) return false;
                const double px = column + 0.5;
                // For (0,0), (4,0), (0,4) the swap puts (0,4) second. Centre (0.5, 0.5) yields 2,
                // 12 and 2, so it is inside. Centre (3.5, 0.5) yields w1 = 0 on an edge with dy1 =
                // 4, which does not own it, so it stays clear.
                const double w0 = (py - y[0]) * dx0 - (px - x[0]) * dy0;
                const double w1 = (py - y[2]) * dx1 - (px - x[2]) * dy1;
                const double w2 = (py - y[1]) * dx2 - (px - x[1]) * dy2;
                if (!std::isfinite(w0) || !std::isfinite(w1) || !std::isfinite(w2)) {
                    budget.flags |= RasterBudget::resource;
                    return false;
                }
                if ((w0 > 0 || (w0 == 0 && own0)) && (w1 > 0 || (w1 == 0 && own1)) &&
                    (w2 > 0 || (w2 == 0 && own2))) {
                    any = true;
                    if (!mark_cell(plane.fill_bits, column, row)) return false;
                }
            }
        }
    }
    return true;
}

bool OccupancyGrid::rasterize_cell_bucket(const ViewportCell& cell, const AffineTransform& transform,
                                          const std::array<double, 4>& view, std::vector<uint64_t>& seen,
                                          uint64_t entry) {
    const ViewportRange range = cell.geometry_range;
    while (entry != viewport_no_index) {
        const ViewportGridEntry item = scene->grid_bucket_entry(entry);
        if (!scene->ok()) return false;
        // Advanced before the duplicate test, because the `continue` below would otherwise revisit
        // the same entry forever.
        entry = item.next;
        // The lower bound is tested first so the unsigned subtraction cannot wrap. The check also
        // keeps the index into `seen` within the range.
        if (item.geometry < range.first || item.geometry - range.first >= range.second) {
            budget.flags |= RasterBudget::resource;
            return false;
        }
        // With range.first 100, geometry 170 is bit 70: word 1, bit 6.
        const uint64_t bit = item.geometry - range.first;
        uint64_t& word = seen[bit / 64];
        if (word & (uint64_t{1} << (bit % 64))) continue;
        word |= uint64_t{1} << (bit % 64);
        // Counted after the duplicate test and before culling, so a repeat costs no visit but a
        // hidden or off-view record does.
        if (!budget.count(budget.geometry_visits, RasterBudget::geometry_limit, RasterBudget::geometry_cap))
            return false;
        const ViewportGeometry record = scene->geometry_record(item.geometry);
        if (!scene->ok()) return false;
        if (!rasterize_geometry(item.geometry, record, transform, view)) return false;
    }
    return true;
}

}  // namespace zelk
