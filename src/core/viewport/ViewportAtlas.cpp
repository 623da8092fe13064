/*
 * Decides which cells can be composed from the images of their children and serialises the result.
 * atlas_section takes the plan from atlas_recipe_plan, then goes over the planned placements three
 * times: to choose which explicit offset lists travel inline, to write the placement records, and
 * to append the chosen offsets. Before the placement records it writes a header and one record per
 * cell, with the layer found by cell_dominant_layer. The passes share the order of
 * plan.placements, so an index or running offset from one holds in the others. A scene read can
 * fail, so its status is tested before the value is used.
 */
#include "object/Units.hpp"
#include "viewport/ViewportAtlas.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "viewport/ViewportBytes.hpp"
#include "viewport/ViewportTransform.hpp"

namespace zelk {

namespace {

// The cell count, child indices, offset counts and slots travel as 32-bit fields, so larger values
// are refused before the narrowing casts.
constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();

// A cell the walk enters goes from unvisited to on_stack and ends as ready or excluded; meeting an
// on_stack cell again means the placements form a cycle.
enum : uint8_t { unvisited = 0, on_stack = 1, ready = 2, excluded = 3 };

long double box_area(const std::array<int64_t, 4>& b) {
    // Widened before subtracting, because the difference of two int64 coordinates can overflow.
    const long double w = static_cast<long double>(b[2]) - static_cast<long double>(b[0]);
    const long double h = static_cast<long double>(b[3]) - static_cast<long double>(b[1]);
    // Without the clamps, a box inverted on both axes would multiply two negative sides into a
    // positive area.
    return std::max(0.0L, w) * std::max(0.0L, h);
}

}  // namespace

// Walks the placements depth first with its own stack, so a deep hierarchy uses heap memory
// instead of call stack. One child that is not ready excludes the cell and, through `pending`, the
// parents waiting on it.
AtlasRecipePlan atlas_recipe_plan(const ViewportScene& scene) {
    const uint64_t count = scene.cells.size();
    AtlasRecipePlan plan;
    plan.cells.assign(count, {});
    std::vector<uint8_t> state(count, unvisited);
    // `entries` is charged when a cell becomes ready, by its number of placements: one with 4096
    // leaves 61440. `visits` is charged per placement read, even in a cell that ends up excluded,
    // which bounds the work of the walk.
    uint64_t entries = atlas_placement_budget, visits = atlas_placement_budget;
    auto placements_of = [&](uint64_t c) { return scene.cells[c].placement_range.second; };
    auto make_ready = [&](uint64_t c) {
        state[c] = ready;
        plan.cells[c].recipe_ready = plan.cells[c].proxy_ready = 1;
    };
    // Settles the cells that need no walk. The test for 0 comes first, so a top cell that places
    // nothing is still ready.
    for (uint64_t c = 0; c < count; ++c) {
        const uint64_t n = placements_of(c);
        if (n == 0)
            make_ready(c);
        else if (c == scene.top_cell || n > atlas_cell_placement_limit)
            state[c] = excluded;
    }

    struct Frame {
        uint64_t cell;
        uint64_t next = 0;
        uint64_t pending = viewport_no_index;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint64_t x) {
        // A cell the budgets cannot cover in full gets no frame; its parent finds it excluded on
        // the next turn.
        if (entries < placements_of(x) || visits < placements_of(x)) {
            state[x] = excluded;
            return;
        }
        state[x] = on_stack;
        stack.push_back({x});
    };
    for (uint64_t i = 0; i < count; ++i) {
        if (state[i] != unvisited) continue;
        enter(i);
        while (!stack.empty()) {
            Frame& f = stack.back();
            const uint64_t x = f.cell, n = placements_of(x);
            // A deeper frame met this cell on the stack and excluded it as the start of a cycle.
            if (state[x] == excluded) {
                stack.pop_back();
                continue;
            }
            if (f.pending != viewport_no_index) {
                if (state[f.pending] != ready) {
                    state[x] = excluded;
                    stack.pop_back();
                    continue;
                }
                f.pending = viewport_no_index;
            }
            if (f.next == n) {
                // Tested again because the last child's subtree may have used up entries since the
                // check below.
                if (entries < n) {
                    state[x] = excluded;
                } else {
                    entries -= n;
                    make_ready(x);
                }
                stack.pop_back();
                continue;
            }
            // Gives up once the rest cannot be paid for: with 10 placements, 4 of them read and 5
            // visits left, 6 remain and the cell is excluded.
            if (entries < n || visits < n - f.next) {
                state[x] = excluded;
                stack.pop_back();
                continue;
            }
            --visits;
            const ViewportPlacement placement = scene.placement_record(scene.cells[x].placement_range.first + f.next);
            // The plan then has no ranges or placements, so callers must test the scene before
            // using it.
            if (!scene.ok()) return plan;
            ++f.next;
            const uint64_t y = placement.child;
            const uint8_t child_state = y < count ? state[y] : uint8_t{excluded};
            if (child_state == unvisited) {
                // Set before enter, whose push_back may move the frames and leave `f` dangling.
                f.pending = y;
                enter(y);
            } else if (child_state == on_stack) {
                // Excluding `y` too makes its own frame give up when the walk gets back to it; the
                // frames in between follow through their pending child.
                state[y] = excluded;
                state[x] = excluded;
                stack.pop_back();
            } else if (child_state == excluded) {
                state[x] = excluded;
                stack.pop_back();
            }
        }
    }
    plan.placements.reserve(atlas_placement_budget - entries);
    for (uint64_t c = 0; c < count; ++c) {
        AtlasRecipePlan::Cell& cell = plan.cells[c];
        // Recipes are laid out in cell order, not in the order the walk finished them. A cell
        // without a recipe still gets a `first`, with a count of 0.
        cell.first = plan.placements.size();
        const ViewportRange range = scene.cells[c].placement_range;
        if (state[c] == ready && range.second > 0) {
            cell.count = range.second;
            for (uint64_t k = 0; k < range.second; ++k) plan.placements.push_back(range.first + k);
        }
    }
    return plan;
}

DominantLayer cell_dominant_layer(const ViewportScene& scene, const ViewportCell& cell) {
    const uint64_t n = cell.geometry_range.second;
    if (n == 0) return {};
    const uint64_t considered = cell.geometry_slot < 0 && n > 256 ? 256 : n;
    std::unordered_map<uint64_t, long double> sums;
    long double total = 0;
    for (uint64_t k = 0; k < considered; ++k) {
        const ViewportGeometry record = scene.geometry_record(cell.geometry_range.first + k);
        if (!scene.ok()) return {};
        const long double area = box_area(record.bounds);
        // A box without area counts as 1 here, so a layer of degenerate shapes can still win, but
        // adds nothing to `total`, which feeds the coverage.
        sums[record.layer] += area > 0 ? area : 1;
        total += area;
    }
    uint64_t best = 0;
    long double best_sum = -1;
    // Ties go to the lower layer index, so the result does not depend on the iteration order of
    // the map.
    for (const auto& [layer, sum] : sums)
        if (sum > best_sum || (sum == best_sum && layer < best)) {
            best = layer;
            best_sum = sum;
        }
    if (!scene.ok() || best >= scene.layers.size()) return {};
    DominantLayer result;
    result.layer = static_cast<int32_t>(scene.layers[best].layer);
    result.datatype = static_cast<int32_t>(scene.layers[best].datatype);
    result.coverage = 1;
    if (considered == n && cell.bounds_valid) {
        const long double area = box_area(cell.bounds);
        // Overlapping boxes can add up to more than the cell, hence the cap: 50 over an area of
        // 200 gives 0.25, 300 gives 1.
        if (area > 0) result.coverage = static_cast<float>(std::min(total / area, 1.0L));
    }
    result.truncated = considered != n;
    return result;
}

std::vector<uint8_t> atlas_section(const ViewportScene& scene, ErrorHandler& error) {
    const uint64_t cell_count = scene.cells.size();
    if (cell_count > u32_max) {
        error.error("Viewport atlas recipe count exceeds the packet limit.");
        return {};
    }
    const AtlasRecipePlan plan = atlas_recipe_plan(scene);
    if (!scene.status(error)) return {};

    // Offsets carried inline per recipe placement, and whether it is.
    std::vector<uint64_t> carried(plan.placements.size(), 0);
    // Kept apart from `carried` because an explicit list of zero offsets is inline and yet carries
    // 0.
    std::vector<bool> is_inline(plan.placements.size(), false);
    uint64_t used = 0;
    for (size_t i = 0; i < plan.placements.size(); ++i) {
        const ViewportPlacement p = scene.placement_record(plan.placements[i]);
        if (!scene.status(error)) return {};
        if (p.child > u32_max || p.explicit_offset_count > u32_max) {
            error.error("Viewport atlas placement exceeds the packet limit.");
            return {};
        }
        // First come, first served: a list that does not fit is passed over, and a shorter one
        // after it may still be taken.
        if (p.explicit_offsets && p.explicit_offset_count <= atlas_inline_offset_limit &&
            used + p.explicit_offset_count <= atlas_inline_offset_budget) {
            carried[i] = p.explicit_offset_count;
            is_inline[i] = true;
            used += p.explicit_offset_count;
        }
    }
    const uint64_t placement_count = plan.placements.size();
    std::vector<uint8_t> out;
    // The sizes match the fields written below: ten 32-bit header words, 72 bytes per cell, 112
    // per placement and 16 per offset. A changed field must change these and the strides in the
    // header.
    out.reserve(40 + 72 * cell_count + 112 * placement_count + 16 * used);
    ViewportBytes w(out);
    w.u32(static_cast<uint32_t>(cell_count));
    w.u32(static_cast<uint32_t>(placement_count));
    w.u32(static_cast<uint32_t>(used));
    w.u32(72);
    w.u32(112);
    w.u32(16);
    for (uint64_t limit : {atlas_cell_placement_limit, atlas_placement_budget, atlas_inline_offset_limit,
                           atlas_inline_offset_budget})
        w.u32(static_cast<uint32_t>(limit));

    for (uint64_t c = 0; c < cell_count; ++c) {
        const ViewportCell& cell = scene.cells[c];
        // The largest 32-bit value is kept out because it marks a cell without a slot.
        if (cell.geometry_slot > static_cast<int64_t>(u32_max - 1)) {
            error.error("Viewport atlas cell range exceeds the packet limit.");
            return {};
        }
        const FloatBox box = cell.bounds_valid ? box_from_grid(cell.bounds) : FloatBox{{0, 0}, {0, 0}};
        const DominantLayer dominant = cell_dominant_layer(scene, cell);
        if (!scene.status(error)) return {};
        const AtlasRecipePlan::Cell& recipe = plan.cells[c];
        // A cell with valid bounds, own geometry, a slot and a recipe, not truncated, gives 1 + 2
        // + 4 + 16 = 23.
        uint32_t flags = (cell.bounds_valid ? 1u : 0u) | (cell.geometry_range.second != 0 ? 2u : 0u) |
                         (cell.geometry_slot >= 0 ? 4u : 0u) | (dominant.truncated ? 8u : 0u) |
                         (recipe.recipe_ready ? 16u : 0u);
        w.f64(box.min[0]);
        w.f64(box.min[1]);
        w.f64(box.max[0]);
        w.f64(box.max[1]);
        w.u32(cell.geometry_slot < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(cell.geometry_slot));
        w.i32(dominant.layer);
        w.i32(dominant.datatype);
        w.u32(flags);
        w.u32(static_cast<uint32_t>(recipe.first));
        w.u32(static_cast<uint32_t>(recipe.count));
        w.u64(cell.geometry_range.second);
        w.f32(dominant.coverage);
        w.u32(0);
    }

    uint64_t first_inline = 0;
    for (size_t i = 0; i < plan.placements.size(); ++i) {
        const ViewportPlacement p = scene.placement_record(plan.placements[i]);
        if (!scene.status(error)) return {};
        const AffineTransform m = placement_transform(p);
        w.u32(static_cast<uint32_t>(p.child));
        w.u32(p.explicit_offsets ? 1 : 0);
        w.u32(p.explicit_offsets && !is_inline[i] ? 2 : 1);
        // Index of the placement's first offset in the list that ends the section; it advances by
        // `carried`, so the last loop must append in this same order.
        w.u32(static_cast<uint32_t>(first_inline));
        w.u32(static_cast<uint32_t>(carried[i]));
        w.u32(p.explicit_offsets ? static_cast<uint32_t>(p.explicit_offset_count) : 0);
        w.u32(p.columns);
        w.u32(p.rows);
        w.f64(m.m00);
        w.f64(m.m10);
        w.f64(m.m01);
        w.f64(m.m11);
        if (p.explicit_offsets) {
            w.f64(static_cast<double>(p.origin[0]) * database_to_user);
            w.f64(static_cast<double>(p.origin[1]) * database_to_user);
        } else {
            w.f64(to_user_units(p.base_point[0]));
            w.f64(to_user_units(p.base_point[1]));
        }
        w.f64(to_user_units(p.column_vector[0]));
        w.f64(to_user_units(p.column_vector[1]));
        w.f64(to_user_units(p.row_vector[0]));
        w.f64(to_user_units(p.row_vector[1]));
        first_inline += carried[i];
    }

    for (size_t i = 0; i < plan.placements.size(); ++i) {
        if (carried[i] == 0) continue;
        const ViewportPlacement p = scene.placement_record(plan.placements[i]);
        if (!scene.status(error)) return {};
        for (uint64_t k = 0; k < p.explicit_offset_count; ++k) {
            std::array<int64_t, 2> origin{};
            // The call serves as a check here: the point it yields is not written, the stored
            // offset is.
            if (!scene.repetition_point(p, 0, 0, k, origin)) {
                scene.status(error);
                return {};
            }
            const ViewportCoordinate offset = scene.repetition_offset(p.first_explicit_offset + k);
            if (!scene.status(error)) return {};
            w.f64(to_user_units(static_cast<double>(offset[0])));
            w.f64(to_user_units(static_cast<double>(offset[1])));
        }
    }
    return out;
}

}  // namespace zelk
