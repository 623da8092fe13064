/*
 * Plans which cells can be composed from the images of the cells they place, and picks the layer
 * that dominates a cell's own geometry. The plan is a depth-first walk over placements with an
 * explicit stack and a state per cell, so a shared child is settled once and its result reused.
 * Two budgets bound the recipes and the reads. Both functions stop when a scene read fails, so the
 * caller must test the scene before relying on what they return.
 */
#include "viewport/ViewportAtlasPlan.hpp"

#include <algorithm>
#include <unordered_map>

namespace zelk {

namespace {

constexpr uint64_t plan_budget = 65536;
constexpr uint64_t max_recipe_placements = 4096;
constexpr uint64_t max_sampled_geometry = 256;

// `visiting` marks cells with a frame on the stack, which is how a cycle is recognised.
enum : uint8_t { unvisited = 0, visiting = 1, ready = 2, excluded = 3 };

long double box_area(const std::array<int64_t, 4>& b) {
    // The conversion to long double comes before the subtraction, so far-apart coordinates cannot
    // overflow; a negative side becomes 0.
    const long double w = std::max<long double>(0, static_cast<long double>(b[2]) - b[0]);
    const long double h = std::max<long double>(0, static_cast<long double>(b[3]) - b[1]);
    return w * h;
}

}  // namespace

AtlasRecipePlan atlas_recipe_plan(const ViewportScene& scene) {
    const uint64_t count = scene.cell_count();
    AtlasRecipePlan plan;
    plan.cells.assign(count, {});
    std::vector<uint8_t> state(count, unvisited);
    // `entries` pays for the placements of finished recipes, `visits` for placement reads. A cell
    // excluded halfway gives back no visits.
    uint64_t entries = plan_budget, visits = plan_budget;
    auto placements_of = [&](uint64_t c) { return scene.cells[c].placement_range.second; };
    auto make_ready = [&](uint64_t c) {
        state[c] = ready;
        plan.cells[c].recipe_ready = plan.cells[c].proxy_ready = 1;
    };
    for (uint64_t c = 0; c < count; ++c) {
        const uint64_t n = placements_of(c);
        if (n == 0)
            make_ready(c);
        else if (c == scene.top_cell || n > max_recipe_placements)
            state[c] = excluded;
    }
    struct Frame {
        uint64_t cell, next;
        // Index of the child being waited for, or -1; it is resolved when this frame is on top
        // again.
        int64_t pending;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint64_t x) {
        if (entries < placements_of(x) || visits < placements_of(x)) {
            state[x] = excluded;
            return;
        }
        state[x] = visiting;
        stack.push_back({x, 0, -1});
    };
    for (uint64_t i = 0; i < count; ++i) {
        if (state[i] != unvisited) continue;
        enter(i);
        while (!stack.empty()) {
            Frame& f = stack.back();
            const uint64_t x = f.cell, n = placements_of(x);
            // Set from a deeper frame that closed a cycle on this cell.
            if (state[x] == excluded) {
                stack.pop_back();
                continue;
            }
            if (f.pending >= 0) {
                // Also catches a child that enter refused for lack of budget, since that one never
                // got a frame.
                if (state[static_cast<uint64_t>(f.pending)] != ready) {
                    state[x] = excluded;
                    stack.pop_back();
                    continue;
                }
                f.pending = -1;
            }
            if (f.next == n) {
                // The children finished in the meantime drew on the same budget, so what enter saw
                // may be gone.
                if (entries < n) {
                    state[x] = excluded;
                } else {
                    entries -= n;
                    make_ready(x);
                }
                stack.pop_back();
                continue;
            }
            if (entries < n || visits < n - f.next) {
                state[x] = excluded;
                stack.pop_back();
                continue;
            }
            --visits;
            const ViewportPlacement p = scene.placement_record(scene.cells[x].placement_range.first + f.next);
            if (!scene.ok()) return plan;
            ++f.next;
            const uint64_t y = p.child;
            // Must come before the lookups in `state`, which has `count` elements.
            if (y >= count) {
                state[x] = excluded;
                stack.pop_back();
                continue;
            }
            if (state[y] == unvisited) {
                // `f` must not be used after enter, because pushing a frame can reallocate the
                // stack.
                f.pending = static_cast<int64_t>(y);
                enter(y);
            } else if (state[y] == visiting) {
                // For A placing B and B placing A, B's frame excludes both; A's frame is then
                // dropped by the excluded test above.
                state[y] = excluded;
                state[x] = excluded;
                stack.pop_back();
            } else if (state[y] == excluded) {
                state[x] = excluded;
                stack.pop_back();
            }
        }
    }
    // Exactly the total to come, as `entries` fell by the size of each recipe made.
    plan.placements.reserve(plan_budget - entries);
    for (uint64_t c = 0; c < count; ++c) {
        plan.cells[c].first = plan.placements.size();
        const ViewportRange range = scene.cells[c].placement_range;
        if (state[c] == ready && range.second > 0) {
            plan.cells[c].count = range.second;
            for (uint64_t k = 0; k < range.second; ++k) plan.placements.push_back(range.first + k);
        }
    }
    return plan;
}

DominantLayer cell_dominant_layer(const ViewportScene& scene, const ViewportCell& cell) {
    const uint64_t n = cell.geometry_range.second;
    if (n == 0) return {};
    // Cells with a geometry slot are scanned in full whatever their size; others stop at the
    // sample limit.
    const uint64_t considered = cell.geometry_slot < 0 && n > max_sampled_geometry ? max_sampled_geometry : n;
    std::unordered_map<uint64_t, long double> sums;
    long double total = 0;
    for (uint64_t k = 0; k < considered; ++k) {
        const ViewportGeometry g = scene.geometry_record(cell.geometry_range.first + k);
        if (!scene.ok()) return {};
        const long double area = box_area(g.bounds);
        // The floor of 1 lets flat shapes vote: three zero-width boxes give their layer 3, while
        // `total` stays 0.
        sums[g.layer] += area > 0 ? area : 1;
        total += area;
    }
    uint64_t best = 0;
    long double best_sum = -1;
    // Choosing the smaller index on equal sums keeps the answer stable, as the map has no defined
    // order.
    for (const auto& [layer, sum] : sums)
        if (sum > best_sum || (sum == best_sum && layer < best)) {
            best = layer;
            best_sum = sum;
        }
    if (!scene.ok() || best >= scene.layer_count()) return {};
    DominantLayer out{static_cast<int32_t>(scene.layers[best].layer), static_cast<int32_t>(scene.layers[best].datatype),
                      1.0f, considered != n};
    const long double area = box_area(cell.bounds);
    // A partial sample says nothing about the whole cell, so coverage then stays 1, as it does for
    // invalid or empty bounds.
    if (considered == n && cell.bounds_valid && area > 0)
        out.coverage = static_cast<float>(std::min<long double>(1, total / area));
    return out;
}

}  // namespace zelk
