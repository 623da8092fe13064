// The raster request's walk of the hierarchy: an explicit stack of frames,
// arrays expanded only inside their element window, instances below a pixel
// drawn as one mark of their top visible layer.
#include <algorithm>
#include <cmath>

#include "object/Units.hpp"
#include "viewport/OccupancyGrid.hpp"
#include "viewport/ViewportVisibility.hpp"

namespace zelk {

namespace {

using Wide = long double;

constexpr Wide unit = user_to_database;
constexpr Wide tolerance_47 = 7.105427357601002e-15L;  // 2^-47
constexpr Wide tolerance_46 = 1.4210854715202004e-14L;  // 2^-46

bool meets(const FloatBox& box, const std::array<double, 4>& view) {
    return !(box.max[0] < view[0] || view[2] < box.min[0] || box.max[1] < view[1] || view[3] < box.min[1]);
}

// Both ends are inclusive, so the default 0 to -1 is the empty range.
struct IndexRange {
    int64_t first = 0, last = -1;
};

// The indices within `tolerance` of [t_min, t_max] among n; false when the
// window cannot be used.
bool index_range(Wide t_min, Wide t_max, Wide tolerance, uint64_t n, IndexRange& out) {
    if (!std::isfinite(tolerance)) return false;
    // The range is widened by at least two indices on each side: t from 1.3 to 4.1 with tolerance
    // 0.1 gives k = 3, so 2 - 3 and 4 + 3, clamped to 0 to 7 in an array of 100. A window too wide
    // only costs extra tests, while one too narrow would lose elements.
    const Wide k = std::ceil(tolerance) + 2;
    if (!std::isfinite(t_min) || !std::isfinite(t_max) || k > 4096) return false;
    const Wide first = std::ceil(t_min) - k, last = std::floor(t_max) + k;
    out = {};
    // A window wholly outside the array is a solved, empty answer, so it returns true; false would
    // send the caller to its fallback for unsolved windows.
    if (last < 0 || first > static_cast<Wide>(n) - 1) return true;
    out.first = static_cast<int64_t>(std::max(first, Wide{0}));
    out.last = static_cast<int64_t>(std::min(last, static_cast<Wide>(n) - 1));
    if (out.last < out.first) out = {};
    return true;
}

}  // namespace

// The budget is asked before the vector grows. The push may reallocate `frames`, so a reference to
// a frame taken before the call must not be used after it.
bool OccupancyGrid::push_frame(const RasterFrame& frame) {
    if (!budget.grow(frames)) return false;
    frames.push_back(frame);
    return true;
}

// Finds which columns and rows of a lattice can bring the child's bounds onto the view, by solving
// for the displacement c * u + r * v instead of testing every element. The answer is deliberately
// wide, and draw_hierarchy still tests each element's own box. The result is always true; a window
// with no elements is passed on as first > last in the frame.
bool OccupancyGrid::element_window(RasterFrame& f) {
    const ViewportPlacement& p = f.placement;
    const uint64_t columns = p.columns, rows = p.rows;
    const Wide u[2] = {p.column_vector[0], p.column_vector[1]};
    const Wide v[2] = {p.row_vector[0], p.row_vector[1]};
    const Wide o[2] = {p.base_point[0], p.base_point[1]};
    Wide lo[2], hi[2], eps[2];
    bool usable = placement_array_is_distinct(p);
    for (int i = 0; i < 2 && usable; ++i) {
        const Wide a = unit * f.local_stroke[i], b = unit * f.local_stroke[i + 2];
        const Wide kmin = unit * f.child_bounds[i], kmax = unit * f.child_bounds[i + 2];
        // The slack is half a database unit plus a rounding share that grows with the magnitude of
        // every term, the farthest element's offset included.
        eps[i] = (1 + std::fabs(kmax) + std::fabs(kmin) + std::fabs(b) + std::fabs(a) +
                  (rows - Wide{1}) * std::fabs(v[i]) + std::fabs(o[i]) + (columns - Wide{1}) * std::fabs(u[i])) *
                     tolerance_47 +
                 0.5L;
        // An element meets the view on this axis when a - kmax - o <= displacement <= b - kmin -
        // o. For a view of 10 to 20, a child of 0 to 3 and a base at 0 that is 7 to 20, widened by
        // about 0.5 to 6.5 and 20.5.
        lo[i] = a - kmax - o[i] - eps[i];
        hi[i] = b - kmin - o[i] + eps[i];
        usable = std::isfinite(lo[i]) && std::isfinite(hi[i]) && hi[i] >= lo[i];
    }
    IndexRange column_range, row_range;
    if (usable) {
        const Wide emax = std::max(eps[0], eps[1]);
        // One row or one column: solve along its single step vector.
        auto along = [&](const Wide* step, uint64_t n, IndexRange& out) {
            Wide t_min = 0, t_max = static_cast<Wide>(n) - 1;
            for (int i = 0; i < 2; ++i) {
                // With no movement on this axis every element has displacement 0 there, so either
                // the window contains 0 and the axis sets no limit, or no element can meet the
                // view.
                if (step[i] == 0) {
                    if (!(lo[i] <= 0 && 0 <= hi[i])) {
                        out = {};
                        return true;
                    }
                    continue;
                }
                // A negative step swaps the two quotients, hence the min and max. With a step of 5
                // the window 6.5 to 20.5 gives t from 1.3 to 4.1.
                t_min = std::max(t_min, std::min(lo[i] / step[i], hi[i] / step[i]));
                t_max = std::min(t_max, std::max(lo[i] / step[i], hi[i] / step[i]));
            }
            Wide t = 0;
            if (n != 1) {
                const Wide largest = std::max(std::fabs(step[0]), std::fabs(step[1]));
                if (largest == 0) return false;
                // Turns the distance slack into index steps, plus rounding that grows with the
                // element count; the 4094 cap leaves room for the 2 that index_range adds before
                // its own 4096 limit.
                t = emax / largest + n * tolerance_47;
                if (!std::isfinite(t) || t > 4094) return false;
            }
            return index_range(t_min, t_max, t, n, out);
        };
        if (rows == 1) {
            usable = along(u, columns, column_range);
            row_range = {0, 0};
        } else if (columns == 1) {
            usable = along(v, rows, row_range);
            column_range = {0, 0};
        } else {
            // With two step vectors the lattice is a 2 by 2 linear system solved by Cramer's rule;
            // a zero determinant means parallel or zero vectors and has no unique answer.
            const Wide det = u[0] * v[1] - u[1] * v[0];
            usable = std::isfinite(det) && det != 0;
            if (usable) {
                const Wide m = std::max({std::fabs(u[0]), std::fabs(u[1]), std::fabs(v[0]), std::fabs(v[1]), Wide{1}});
                // Grows as the vectors come close to parallel, where a small error in position
                // becomes a large error in index.
                const Wide q = m * m / std::fabs(det);
                const Wide tc = (std::fabs(v[0]) + std::fabs(v[1])) * emax / std::fabs(det) + columns * tolerance_46 * q;
                const Wide tr = (std::fabs(u[0]) + std::fabs(u[1])) * emax / std::fabs(det) + rows * tolerance_46 * q;
                usable = std::isfinite(tc) && tc <= 4094 && std::isfinite(tr) && tr <= 4094;
                if (usable) {
                    Wide c_min = 0, c_max = 0, r_min = 0, r_max = 0;
                    bool first = true;
                    // Column and row are linear in x and y, so their extremes over the window lie
                    // at its four corners. With u = (10, 0), v = (0, 20) and det = 200, corner
                    // (30, 40) gives column 600 / 200 = 3 and row 400 / 200 = 2.
                    for (Wide x : {lo[0], hi[0]})
                        for (Wide y : {lo[1], hi[1]}) {
                            const Wide c = (v[1] * x - v[0] * y) / det, r = (u[0] * y - u[1] * x) / det;
                            c_min = first ? c : std::min(c_min, c);
                            c_max = first ? c : std::max(c_max, c);
                            r_min = first ? r : std::min(r_min, r);
                            r_max = first ? r : std::max(r_max, r);
                            first = false;
                        }
                    usable = index_range(c_min, c_max, tc, columns, column_range) &&
                             index_range(r_min, r_max, tr, rows, row_range);
                }
            }
        }
    }
    if (!usable) {
        // Degenerate lattices and windows that cannot be solved: the whole
        // array when it is small, else nothing of it.
        if (columns * rows > degenerate_array_limit) {
            column_range = row_range = {};
        } else {
            column_range = {0, static_cast<int64_t>(columns) - 1};
            row_range = {0, static_cast<int64_t>(rows) - 1};
        }
    }
    f.column_first = column_range.first;
    f.column_last = column_range.last;
    f.row_first = row_range.first;
    f.row_last = row_range.last;
    return true;
}

// Walks depth first without recursion. Each loop turn advances the top frame by one action: enter
// its cell and draw its geometry, take its next placement, or take the next element of the current
// placement. The cursors live in the frame, so a parent resumes where it stopped once its child is
// popped. A budget flag or a scene error ends the walk; a max_depth of 0 means no limit.
void OccupancyGrid::draw_hierarchy(uint64_t max_depth) {
    const uint64_t cell_count = scene->cell_count();
    const uint64_t top = scene->top_cell;
    const bool filters = visibility && visibility->has_filters;
    const FloatBox stroke{{request->stroke_min[0], request->stroke_min[1]},
                          {request->stroke_max[0], request->stroke_max[1]}};
    auto stop = [&](uint32_t flag) { budget.flags |= flag; };

    RasterFrame root;
    root.cell = top;
    root.path_node = 0;
    if (!push_frame(root)) return;
    while (!frames.empty() && budget.flags == 0) {
        RasterFrame& f = frames.back();
        if (!f.entered) {
            if (f.cell >= cell_count) return stop(RasterBudget::resource);
            const ViewportCell& cell = scene->cells[f.cell];
            if ((visibility && visibility->is_cell_hidden(f.cell)) ||
                (max_depth != 0 && f.depth >= max_depth && f.cell != top) || !cell.bounds_valid) {
                frames.pop_back();
                continue;
            }
            FloatBox local;
            // Bringing the view into the cell's own coordinates lets bounds, buckets and child
            // elements be tested without transforming each of them.
            if (!is_invertible_transform(f.transform) || !inverse_transform_bounds_checked(f.transform, stroke, local))
                return stop(RasterBudget::resource);
            f.local_stroke = {local.min[0], local.min[1], local.max[0], local.max[1]};
            const FloatBox bounds = box_from_grid(cell.bounds);
            if (!meets(bounds, f.local_stroke)) {
                frames.pop_back();
                continue;
            }
            if (!scene->ok()) return;
            const ViewportRange geometry = cell.geometry_range;
            if (geometry.second != 0) {
                const ViewportCellGrid pick = scene->cell_grid(f.cell);
                if (!scene->ok()) return;
                uint32_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
                auto span = [&](uint32_t n, double lo, double hi, double low_edge, double high_edge, uint32_t& first,
                                uint32_t& last) {
                    // An axis with one bin, or bounds without extent, uses bin 0. Otherwise ends
                    // outside the bounds clamp to the edge bins: with 4 columns over 0 to 100, a
                    // window of -10 to 60 picks columns 0 to 2.
                    first = last = 0;
                    if (n <= 1 || !(high_edge > low_edge)) return;
                    first = grid_bin(n, lo, low_edge, high_edge);
                    last = grid_bin(n, hi, low_edge, high_edge);
                };
                span(pick.columns, f.local_stroke[0], f.local_stroke[2], bounds.min[0], bounds.max[0], c0, c1);
                span(pick.rows, f.local_stroke[1], f.local_stroke[3], bounds.min[1], bounds.max[1], r0, r1);
                // A window over every bucket draws each geometry once either
                // way; the record order reads the table front to back.
                const bool every_bucket =
                    c0 == 0 && r0 == 0 && c1 + 1 >= pick.columns && r1 + 1 >= pick.rows;
                if (pick.bucket_count == 0 || every_bucket) {
                    for (uint64_t k = 0; k < geometry.second; ++k) {
                        if (!budget.count(budget.geometry_visits, RasterBudget::geometry_limit,
                                          RasterBudget::geometry_cap))
                            return;
                        const uint64_t g = geometry.first + k;
                        const ViewportGeometry record = scene->geometry_record(g);
                        if (!scene->ok() || !rasterize_geometry(g, record, f.transform, f.local_stroke)) return;
                    }
                } else {
                    // One bit per geometry of the cell, rounded up to whole words: 70 geometries
                    // need 2 words, 16 bytes. The set is shared by the overflow list and the
                    // buckets visited here, so that a geometry listed in several of them is not
                    // drawn again.
                    const uint64_t words = (geometry.second + 63) / 64;
                    if (!budget.charge(8 * words)) return;
                    try {
                        seen.assign(words, 0);
                    } catch (const std::exception&) {
                        budget.uncharge(8 * words);
                        return stop(RasterBudget::resource);
                    }
                    bool drawn = rasterize_cell_bucket(cell, f.transform, f.local_stroke, seen, pick.overflow_head);
                    for (uint64_t row = r0; drawn && row <= r1; ++row)
                        for (uint64_t column = c0; drawn && column <= c1; ++column) {
                            const uint64_t head =
                                scene->grid_bucket_head(pick.first_bucket + row * pick.columns + column);
                            drawn = scene->ok() &&
                                    rasterize_cell_bucket(cell, f.transform, f.local_stroke, seen, head);
                        }
                    // Given back before the result is tested, so a stopped draw does not leave the
                    // bytes charged.
                    budget.uncharge(8 * words);
                    if (!drawn) return;
                }
            }
            const ViewportRange placements = cell.placement_range;
            if (placements.first + placements.second < placements.first) return stop(RasterBudget::resource);
            f.next_placement = placements.first;
            f.entered = true;
            // At the last permitted level the cursor starts at the end, so the children are never
            // visited: with max_depth 2, a cell at depth 1 draws its own geometry only.
            if (max_depth != 0 && f.depth + 1 >= max_depth) f.next_placement = placements.first + placements.second;
            continue;
        }

        if (!f.in_elements) {
            const ViewportRange placements = scene->cells[f.cell].placement_range;
            if (f.next_placement == placements.first + placements.second) {
                frames.pop_back();
                continue;
            }
            if (!budget.step()) return;
            // The cursor moves before any of the skips below, so a hidden or empty placement is
            // not taken again.
            const uint64_t p = f.next_placement++;
            f.placement = scene->placement_record(p);
            if (!scene->ok()) return;
            if (f.placement.child >= cell_count) return stop(RasterBudget::resource);
            f.child_node = visibility ? visibility->descend(f.path_node, p) : ViewportVisibility::no_node;
            if (visibility && visibility->node_hidden(f.child_node)) continue;
            const ViewportCell& child = scene->cells[f.placement.child];
            if (!child.bounds_valid || f.placement.instance_count() == 0) continue;
            f.placement_linear = placement_transform(f.placement);
            if (!is_invertible_transform(f.placement_linear)) return stop(RasterBudget::resource);
            const FloatBox child_bounds = transform_box_bounds(box_from_grid(child.bounds), f.placement_linear);
            if (!is_finite_ordered_box(child_bounds)) return stop(RasterBudget::resource);
            f.child_bounds = {child_bounds.min[0], child_bounds.min[1], child_bounds.max[0], child_bounds.max[1]};
            f.offset_index = 0;
            if (f.placement.explicit_offsets) {
                f.in_elements = true;
                continue;
            }
            if (!element_window(f)) return;
            if (f.column_first > f.column_last || f.row_first > f.row_last) continue;
            f.column = f.column_first;
            f.row = f.row_first;
            f.in_elements = true;
            continue;
        }

        std::array<int64_t, 2> origin{};
        if (f.placement.explicit_offsets) {
            if (f.offset_index == f.placement.explicit_offset_count) {
                f.in_elements = false;
                continue;
            }
            if (!budget.step()) return;
            if (!scene->repetition_point(f.placement, 0, 0, f.offset_index++, origin))
                return stop(RasterBudget::resource);
        } else {
            if (f.row > f.row_last) {
                f.in_elements = false;
                continue;
            }
            // Column and row are copied and the cursor advanced at once, columns fastest, so that
            // every way out of this turn, including a descent into the child, resumes at the next
            // element.
            const int64_t column = f.column, row = f.row;
            if (f.column == f.column_last) {
                f.column = f.column_first;
                ++f.row;
            } else {
                ++f.column;
            }
            if (!budget.step()) return;
            if (!scene->repetition_point(f.placement, static_cast<uint32_t>(column), static_cast<uint32_t>(row), 0,
                                         origin))
                return stop(RasterBudget::resource);
        }
        if (!scene->ok()) return;
        const double ox = to_user_units(static_cast<double>(origin[0]));
        const double oy = to_user_units(static_cast<double>(origin[1]));
        const FloatBox element{{f.child_bounds[0] + ox, f.child_bounds[1] + oy},
                               {f.child_bounds[2] + ox, f.child_bounds[3] + oy}};
        if (!is_finite_ordered_box(element)) return stop(RasterBudget::resource);
        // Drops the extra elements let in by the widened window and by skewed lattices.
        if (!meets(element, f.local_stroke)) continue;

        const uint64_t child_cell = f.placement.child;
        const uint64_t child_depth = f.depth + 1;
        // The subtraction cannot give 0, which would read as no limit, because a frame at the last
        // permitted level takes no placements: with max_depth 3 and a child at depth 1, 2 levels
        // remain.
        const uint64_t remaining = max_depth == 0 ? 0 : max_depth - child_depth;
        int64_t top_layer = -1;
        bool paths_below = false, summarised = false;
        // With hidden layers or filters the subtree is summarised up front, so an element with
        // nothing visible below is skipped at any size; otherwise the summary waits until an
        // element is small enough to need it.
        if (any_layer_hidden || filters) {
            if (!visible_layer_summary(child_cell, f.child_node, remaining, top_layer, paths_below)) return;
            if (top_layer < 0) continue;
            summarised = true;
        }
        const AffineTransform& linear = f.placement_linear;
        const AffineTransform child_transform =
            compose_transform(f.transform, {linear.m00, linear.m01, linear.m10, linear.m11}, {ox, oy});
        if (!is_invertible_transform(child_transform)) return stop(RasterBudget::resource);
        const FloatBox world = transform_box_bounds(box_from_grid(scene->cells[child_cell].bounds), child_transform);
        if (!is_finite_ordered_box(world)) return stop(RasterBudget::resource);
        const double width_px = (world.max[0] - world.min[0]) / request->world_per_pixel[0];
        const double height_px = (world.max[1] - world.min[1]) / request->world_per_pixel[1];
        if (!std::isfinite(width_px) || !std::isfinite(height_px) || width_px < 0 || height_px < 0)
            return stop(RasterBudget::resource);
        // Both sides must be under a pixel, so a long thin cell is still descended. At 0.5 units
        // per pixel a box of 0.4 by 0.3 is 0.8 by 0.6 pixels and can become a single mark.
        if (width_px < 1 && height_px < 1) {
            if (!summarised) {
                if (!visible_layer_summary(child_cell, f.child_node, remaining, top_layer, paths_below)) return;
                if (top_layer < 0) continue;
            }
            if (!paths_below) {
                // `frames` may move under later pushes; nothing below reads `f`.
                LayerPlane* plane = plane_for_layer(static_cast<uint64_t>(top_layer));
                if (!plane) return;
                // Halving before adding keeps the centre finite even where the sum of the two
                // edges would overflow.
                if (!mark(*plane, display_mode == 1, true, 0.5 * world.max[0] + 0.5 * world.min[0],
                          0.5 * world.max[1] + 0.5 * world.min[1]))
                    return;
                continue;
            }
        }
        // Everything the child needs is copied out of `f` first, because push_frame may move the
        // frame that `f` refers to.
        RasterFrame next;
        next.cell = child_cell;
        next.path_node = f.child_node;
        next.transform = child_transform;
        next.depth = child_depth;
        if (!push_frame(next) || !budget.step()) return;
    }
}

}  // namespace zelk
