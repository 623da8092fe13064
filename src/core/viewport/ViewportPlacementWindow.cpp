/*
 * Works out which elements of a repeated placement touch a query window and how much room the
 * placement takes, for regular arrays and explicit offsets. Element origins come from the scene in
 * integer database units and are used here in user units. Regular arrays can be solved for an
 * index rectangle without visiting their elements, while other functions walk the origins one by
 * one. An origin that cannot be formed marks the scene failed, so results count only while
 * scene.ok() holds. The last two functions find a visible layer in a cell's subtree and add
 * clipped, coloured boxes to the query state.
 */
#include "object/Units.hpp"
#include "viewport/ViewportPlacementWindow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk {

namespace {

// Measured in elements, not user units. A quotient of 3.0000000004 that should be 3 still yields
// element 3, because ceil then sees 2.9999999994.
constexpr double index_margin = 1e-9;
constexpr double degenerate_ratio = 2.220446049250313e-16;  // 2^-52
constexpr double infinity = std::numeric_limits<double>::infinity();

std::array<double, 2> to_user(const std::array<int64_t, 2>& p) {
    return {static_cast<double>(p[0]) / user_to_database, static_cast<double>(p[1]) / user_to_database};
}

// Rounds a real index interval inward to the elements 0..count-1.
bool round_index_range(double lo, double hi, uint32_t count, uint32_t& first, uint32_t& last) {
    // Infinite ends are accepted and mean no limit on that side. `first` and `last` are written
    // only on success.
    if (count == 0 || std::isnan(lo) || std::isnan(hi)) return false;
    const double top = static_cast<double>(count) - 1;
    if (hi < 0 || lo > top) return false;
    // An interval of 2.3..5.7 gives elements 3..5. Clamping to 0..top before the casts keeps both
    // values within uint32_t, even when an end is infinite.
    const double f = std::max(0.0, std::ceil(lo - index_margin));
    const double l = std::min(top, std::floor(hi + index_margin));
    // No whole index lies between the ends, as with 2.2..2.8, which gives 3 and 2.
    if (f > l) return false;
    first = static_cast<uint32_t>(f);
    last = static_cast<uint32_t>(l);
    return true;
}

// Indices k with k·step inside d on both axes.
bool solve_line(const std::array<double, 2>& step, const FloatBox& d, uint32_t count, uint32_t& first,
                uint32_t& last) {
    // Starts unlimited and is narrowed by each axis that has a non-zero step. If both steps are
    // zero, all elements coincide and either all or none of them qualify.
    double lo = -infinity, hi = infinity;
    for (int a = 0; a < 2; ++a) {
        // This axis does not change with k, so it admits every index or none, and dividing by the
        // zero step must be avoided.
        if (step[a] == 0) {
            if (!(d.min[a] <= 0 && 0 <= d.max[a])) return false;
            continue;
        }
        const double p = d.min[a] / step[a], q = d.max[a] / step[a];
        // A negative step swaps the two quotients, hence the min and max. Step 2 with d from 3 to
        // 9 gives 1.5..4.5, so elements 2..4.
        lo = std::max(lo, std::min(p, q));
        hi = std::min(hi, std::max(p, q));
    }
    return round_index_range(lo, hi, count, first, last);
}

// Column and row of the n-th element of an array, row by row.
void array_element(const ViewportPlacement& placement, uint64_t n, uint32_t& column, uint32_t& row) {
    // `columns` must not be zero. With 3 columns, n = 7 is column 1 of row 2.
    column = static_cast<uint32_t>(n % placement.columns);
    row = static_cast<uint32_t>(n / placement.columns);
}

// Stops at the first origin that cannot be formed. The visitor is not told, so whatever it has
// gathered is then partial and only the scene's failed state shows it.
template <typename Visit>
void for_each_element_origin(const ViewportScene& scene, const ViewportPlacement& placement, Visit&& visit) {
    const uint64_t n = placement.instance_count();
    for (uint64_t k = 0; k < n; ++k) {
        std::array<double, 2> o;
        if (!nth_element_origin(scene, placement, k, o)) return;
        visit(o);
    }
}

}  // namespace

// The 0 passed after column and row is the explicit offset index, which regular arrays do not use.
// `out` is left alone on failure.
bool element_origin(const ViewportScene& scene, const ViewportPlacement& placement, uint32_t column, uint32_t row,
                    std::array<double, 2>& out) {
    std::array<int64_t, 2> p;
    if (!scene.repetition_point(placement, column, row, 0, p)) {
        scene.mark_failed();
        return false;
    }
    out = to_user(p);
    return true;
}

bool nth_element_origin(const ViewportScene& scene, const ViewportPlacement& placement, uint64_t n,
                        std::array<double, 2>& out) {
    std::array<int64_t, 2> p;
    bool formed;
    if (placement.explicit_offsets) {
        formed = scene.repetition_point(placement, 0, 0, n, p);
    } else {
        uint32_t column, row;
        array_element(placement, n, column, row);
        formed = scene.repetition_point(placement, column, row, 0, p);
    }
    if (!formed) {
        scene.mark_failed();
        return false;
    }
    out = to_user(p);
    return true;
}

// Test `degenerate` before `empty`, because an unsolvable lattice returns with both set. For a
// skewed array the rectangle may also include elements that miss the window.
IndexRectangle visible_index_rectangle(const ViewportPlacement& p, const FloatBox& e, const FloatBox& l) {
    IndexRectangle r;
    if (p.columns == 0 || p.rows == 0) return r;
    const double ox = p.base_point[0] / user_to_database, oy = p.base_point[1] / user_to_database;
    const double cx = p.column_vector[0] / user_to_database, cy = p.column_vector[1] / user_to_database;
    const double rx = p.row_vector[0] / user_to_database, ry = p.row_vector[1] / user_to_database;
    // Only the x step of the columns and the y step of the rows are passed on, so each axis is
    // solved by itself. An end below its start means no element meets the window.
    if (placement_is_integral_grid(p)) {
        const auto [c0, c1] = repetition_index_range(p.columns, l.min[0], l.max[0], ox, e.min[0], e.max[0], cx);
        const auto [r0, r1] = repetition_index_range(p.rows, l.min[1], l.max[1], oy, e.min[1], e.max[1], ry);
        if (c1 < c0 || r1 < r0) return r;
        r = {false, false, static_cast<uint32_t>(c0), static_cast<uint32_t>(c1), static_cast<uint32_t>(r0),
             static_cast<uint32_t>(r1)};
        return r;
    }
    // An element meets the window when its origin lies between window min - extent max and window
    // max - extent min. Subtracting the base point leaves the part made by the steps. Window
    // 10..20, extent -1..2 and base 4 give 4..17; a column step of 5 then gives 0.8..3.4, so
    // columns 1..3.
    const FloatBox d{{l.min[0] - e.max[0] - ox, l.min[1] - e.max[1] - oy},
                     {l.max[0] - e.min[0] - ox, l.max[1] - e.min[1] - oy}};
    // One row or one column is a line, and its unused vector may be zero. That would make the
    // determinant zero, so these cases must come before the degenerate test. The index of the
    // other axis stays 0.
    if (p.rows == 1) {
        if (!solve_line({cx, cy}, d, p.columns, r.c0, r.c1)) return r;
        r.empty = false;
        return r;
    }
    if (p.columns == 1) {
        if (!solve_line({rx, ry}, d, p.rows, r.r0, r.r1)) return r;
        r.empty = false;
        return r;
    }
    const double det = cx * ry - cy * rx;
    const double s = std::max({1.0, std::fabs(cx), std::fabs(cy), std::fabs(rx), std::fabs(ry)});
    // The limit grows with the square of the longest component, as the determinant does. Column
    // (2, 1) and row (4, 2) give 2*2 - 1*4 = 0, which is degenerate. Writing the test negated also
    // catches a NaN determinant.
    if (!(std::fabs(det) > degenerate_ratio * s * s)) {
        r.degenerate = true;
        return r;
    }
    // The mapping from position to index is linear, so the smallest and largest indices over the
    // box are found at its four corners.
    double clo = infinity, chi = -infinity, rlo = infinity, rhi = -infinity;
    for (const double x : {d.min[0], d.max[0]})
        for (const double y : {d.min[1], d.max[1]}) {
            // Solves c * column + w * row = (x, y). Column (2, 0), row (1, 2) and point (5, 4)
            // give det 4, c = 6 / 4 = 1.5 and w = 8 / 4 = 2.
            const double c = (x * ry - y * rx) / det, w = (y * cx - x * cy) / det;
            clo = std::min(clo, c);
            chi = std::max(chi, c);
            rlo = std::min(rlo, w);
            rhi = std::max(rhi, w);
        }
    // The columns may already be written when the rows fail, so the indices mean nothing while
    // `empty` is set.
    if (!round_index_range(clo, chi, p.columns, r.c0, r.c1) || !round_index_range(rlo, rhi, p.rows, r.r0, r.r1))
        return r;
    r.empty = false;
    return r;
}

// Tests every element, so the cost grows with the instance count, but explicit offsets and
// degenerate lattices work too. `extent` is only shifted by the origin, so it must already include
// the placement's linear part. Matches are appended to `out`, which is not cleared.
void visible_element_transforms(const ViewportScene& scene, const ViewportPlacement& placement,
                                const FloatBox& extent, const FloatBox& local_window,
                                std::vector<AffineTransform>& out, const AffineTransform& parent,
                                const AffineTransform& linear) {
    for_each_element_origin(scene, placement, [&](const std::array<double, 2>& o) {
        if (boxes_meet(shifted_box(extent, o), local_window)) out.push_back(element_transform(parent, linear, o));
    });
}

// Selects elements by the same test, but appends world boxes. `child_bounds` is in the child's own
// coordinates, as the element transform applies the linear part to it, unlike `extent`.
void visible_element_boxes(const ViewportScene& scene, const ViewportPlacement& placement, const FloatBox& extent,
                           const FloatBox& local_window, std::vector<FloatBox>& out, const FloatBox& child_bounds,
                           const AffineTransform& parent, const AffineTransform& linear) {
    for_each_element_origin(scene, placement, [&](const std::array<double, 2>& o) {
        if (boxes_meet(shifted_box(extent, o), local_window))
            out.push_back(transform_box_bounds(child_bounds, element_transform(parent, linear, o)));
    });
}

// Both index ranges are inclusive. Origins advance by constant steps, so the boxes of the four
// corner elements enclose those of the whole block. A block of one element just repeats the same
// corner.
FloatBox subarray_world_bounds(const ViewportScene& scene, const ViewportPlacement& placement,
                               const AffineTransform& parent, uint32_t c0, uint32_t c1, uint32_t r0, uint32_t r1,
                               const FloatBox& child_bounds) {
    const AffineTransform linear = placement_transform(placement);
    const uint32_t corners[4][2] = {{c0, r0}, {c0, r1}, {c1, r0}, {c1, r1}};
    FloatBox out{};
    for (int k = 0; k < 4; ++k) {
        std::array<double, 2> o;
        if (!element_origin(scene, placement, corners[k][0], corners[k][1], o)) return FloatBox{};
        const FloatBox b = transform_box_bounds(child_bounds, element_transform(parent, linear, o));
        // The first box replaces the default one, which would otherwise pull the union towards its
        // own coordinates.
        out = k == 0 ? b : box_union(out, b);
    }
    return out;
}

// Bounds in the parent cell's coordinates. Arrays need only their corner elements, while explicit
// offsets follow no pattern and are all visited. A placement without elements gives a default box.
FloatBox repetition_local_bounds(const ViewportScene& scene, const ViewportPlacement& placement,
                                 const FloatBox& extent) {
    if (!placement.explicit_offsets) {
        if (placement.columns == 0 || placement.rows == 0) return FloatBox{};
        const uint32_t c1 = placement.columns - 1, r1 = placement.rows - 1;
        const uint32_t corners[4][2] = {{0, 0}, {0, r1}, {c1, 0}, {c1, r1}};
        FloatBox out{};
        for (int k = 0; k < 4; ++k) {
            std::array<double, 2> o;
            if (!element_origin(scene, placement, corners[k][0], corners[k][1], o)) return FloatBox{};
            const FloatBox b = shifted_box(extent, o);
            out = k == 0 ? b : box_union(out, b);
        }
        return out;
    }
    FloatBox out{};
    bool any = false;
    for_each_element_origin(scene, placement, [&](const std::array<double, 2>& o) {
        const FloatBox b = shifted_box(extent, o);
        out = any ? box_union(out, b) : b;
        any = true;
    });
    return out;
}

// Meant for regular arrays, since it works from columns and rows alone.
FloatBox lattice_world_bounds(const ViewportScene& scene, const ViewportPlacement& placement,
                              const AffineTransform& parent, const FloatBox& child_bounds) {
    if (placement.columns == 0 || placement.rows == 0) return FloatBox{};
    FloatBox out = subarray_world_bounds(scene, placement, parent, 0, placement.columns - 1, 0, placement.rows - 1,
                                         child_bounds);
    if (!scene.ok()) return FloatBox{};
    // Pads the box by 5e-6 in parent units on both axes, carried into world units by the parent's
    // linear part. A quarter turn with scale 2 has m00 = 0 and |m01| = 2, so wx is 1e-5.
    const double wx = (std::fabs(parent.m00) + std::fabs(parent.m01)) * 5e-6;
    const double wy = (std::fabs(parent.m10) + std::fabs(parent.m11)) * 5e-6;
    out.min[0] -= wx;
    out.max[0] += wx;
    out.min[1] -= wy;
    out.max[1] += wy;
    return out;
}

// A depth-first walk with its own stack, so deep hierarchies do not use up the call stack. A
// cell's own layers are tried before its children. `memo` needs an entry per cell, starts filled
// with -2 and is valid for one `hidden_layers` mask only.
int64_t first_visible_layer(const ViewportScene& scene, uint64_t cell, const std::vector<bool>& hidden_layers,
                            std::vector<int64_t>& memo) {
    constexpr int64_t unknown = -2, in_progress = -3;
    if (!scene.ok() || cell >= scene.cell_count() || cell >= memo.size()) return -1;
    if (memo[cell] != unknown) return memo[cell] == in_progress ? -1 : memo[cell];
    auto own_layer = [&](uint64_t c) -> int64_t {
        if (c >= scene.distinct_layers.size()) return -1;
        for (const uint64_t index : scene.distinct_layers[c])
            if (index < hidden_layers.size() && !hidden_layers[index]) return static_cast<int64_t>(index);
        return -1;
    };
    struct Frame {
        uint64_t cell, next, end;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint64_t c) -> int64_t {
        const int64_t own = own_layer(c);
        if (own >= 0) {
            memo[c] = own;
            return own;
        }
        // Marks the cell as open, so a placement leading back to it is skipped instead of looping
        // forever.
        memo[c] = in_progress;
        const ViewportRange range = scene.cells[c].placement_range;
        stack.push_back({c, range.first, range.first + range.second});
        return -1;
    };
    // A visible layer found below ends every open visit with it.
    auto resolve = [&](int64_t found) {
        for (const Frame& f : stack) memo[f.cell] = found;
        stack.clear();
        return found;
    };
    const int64_t own = enter(cell);
    if (own >= 0) return own;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.end) {
            memo[top.cell] = -1;
            stack.pop_back();
            continue;
        }
        // `next` is advanced before a child is entered, because entering may grow the stack and
        // leave `top` dangling.
        const ViewportPlacement placement = scene.placement_record(top.next++);
        // Open cells go back to unknown, so no in-progress mark outlives the call in `memo`.
        if (!scene.ok()) {
            for (const Frame& f : stack) memo[f.cell] = unknown;
            return -1;
        }
        if (placement.instance_count() == 0) continue;
        const uint64_t child = placement.child;
        if (child >= scene.cell_count() || child >= memo.size()) continue;
        const int64_t known = memo[child];
        if (known >= 0) return resolve(known);
        if (known == -1 || known == in_progress) continue;
        const int64_t found = enter(child);
        if (found >= 0) return resolve(found);
    }
    return memo[cell] == in_progress ? -1 : memo[cell];
}

// A layer of -1, as first_visible_layer returns when it finds none, adds nothing.
void add_density_proxy(ViewportQueryState& state, uint32_t cell, int64_t layer, uint8_t subtree,
                       const FloatBox& box) {
    const ViewportScene& scene = *state.scene;
    if (!scene.ok() || layer < 0 || static_cast<uint64_t>(layer) >= scene.layer_count()) return;
    const double x0 = std::max(state.window.min[0], box.min[0]), x1 = std::min(state.window.max[0], box.max[0]);
    // Strict, unlike boxes_meet: a box that only touches the window edge has no area left and is
    // dropped.
    if (!(x0 < x1)) return;
    const double y0 = std::max(state.window.min[1], box.min[1]), y1 = std::min(state.window.max[1], box.max[1]);
    if (!(y0 < y1)) return;
    const DensityProxy proxy{cell, subtree, {x0, y0, x1, y1}, scene.layers[static_cast<uint64_t>(layer)].color};
    auto& list = state.density_proxies;
    // With filters active nothing is merged; a full list aborts the query instead.
    if (state.filters_active) {
        if (list.size() >= density_proxy_limit) {
            state.aborted = true;
            return;
        }
        list.push_back(proxy);
        return;
    }
    // Fills all but the last slot, which is kept for the merged proxy.
    if (list.size() <= density_proxy_limit - 2) {
        list.push_back(proxy);
        return;
    }
    // The first proxy past that point opens the merged entry under cell 0xFFFFFFFF and gives it
    // its colour. Later ones only widen its bounds, so the list stays within the limit. The stored
    // index requires that entries are not removed or reordered.
    if (state.density_merge_index < 0) {
        state.density_merge_index = static_cast<int64_t>(list.size());
        list.push_back({0xFFFFFFFFu, 1, proxy.bounds, proxy.color});
        return;
    }
    std::array<double, 4>& merged = list[static_cast<size_t>(state.density_merge_index)].bounds;
    merged = {std::min(merged[0], x0), std::min(merged[1], y0), std::max(merged[2], x1), std::max(merged[3], y1)};
}

}  // namespace zelk
