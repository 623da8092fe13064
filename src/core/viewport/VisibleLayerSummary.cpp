// The top visible layer of a subtree and whether hidden paths lie below it,
// memoised per (cell, path node, remaining depth) for one raster request and
// computed with an explicit work stack.
#include <algorithm>

#include "viewport/OccupancyGrid.hpp"
#include "viewport/ViewportVisibility.hpp"

namespace zelk {

namespace {

// Folds the node and the depth in separate rounds, so that exchanging the two normally lands
// elsewhere. The callers reduce the result with `size - 1` as a mask, which acts as a modulo only
// while the table size is a power of two.
uint64_t memo_hash(uint64_t c, uint64_t n, uint64_t d) {
    uint64_t h = c * 0x9e3779b185ebca87ULL;
    h ^= (h << 6) + n + 0x9e3779b97f4a7c15ULL + (h >> 2);
    h ^= (h << 6) + d + 0x9e3779b97f4a7c15ULL + (h >> 2);
    return h;
}

bool same_key(const LayerSummaryEntry& e, uint64_t c, uint64_t n, uint64_t d) {
    return e.cell == c && e.path_node == n && e.depth == d;
}

// Starting from -1 and false, the result does not depend on the order of the merged values: 3 and
// then 1 gives 3, as does 1 and then 3.
void merge(LayerSummaryWork& into, int64_t top_layer, bool paths_below) {
    into.top_layer = std::max(into.top_layer, top_layer);
    into.paths_below = into.paths_below || paths_below;
}

}  // namespace

// False means that the budget ran out; a key that is absent returns true with `hit` null. The
// probe stops at the first free slot, which exists because memo_store fills at most half the
// table. `hit` points into `memo`, so it must not be used after a memo_store that may grow the
// table.
bool OccupancyGrid::memo_lookup(uint64_t cell, uint64_t node, uint64_t depth, LayerSummaryEntry*& hit) {
    hit = nullptr;
    if (memo.empty()) return true;
    const uint64_t mask = memo.size() - 1;
    for (uint64_t i = memo_hash(cell, node, depth) & mask;; i = (i + 1) & mask) {
        if (!budget.step()) return false;
        LayerSummaryEntry& entry = memo[i];
        if (entry.cell == viewport_no_index) return true;
        if (same_key(entry, cell, node, depth)) {
            hit = &entry;
            return true;
        }
    }
}

// Adding an entry can move the stack's storage, so a reference to an entry, such as `work` in
// visible_layer_summary, must not be used after this call.
bool OccupancyGrid::push_summary(uint64_t cell, uint64_t node, uint64_t depth) {
    if (!budget.grow(memo_stack)) return false;
    memo_stack.push_back({.cell = cell, .path_node = node, .depth = depth});
    return budget.step();
}

bool OccupancyGrid::memo_store(const LayerSummaryWork& work) {
    const uint64_t capacity = memo.size();
    // Keeps at least half the slots free, so that probes end. With 16 slots the eighth entry fits
    // (8 < 8 is false), while the ninth finds 8 < 9 and doubles the table to 32. Starting at 16
    // and doubling keeps the size a power of two.
    if (memo.empty() || capacity / 2 < memo_count + 1) {
        const uint64_t grown = std::max<uint64_t>(16, 2 * capacity);
        const uint64_t bytes = grown * sizeof(LayerSummaryEntry);
        // The new table is charged before it is allocated, and the old charge is returned only
        // after the rehash, so both tables count while both exist.
        if (grown > RasterBudget::byte_limit || !budget.charge(bytes)) return false;
        std::vector<LayerSummaryEntry> table;
        try {
            table.assign(grown, LayerSummaryEntry{});
        } catch (const std::exception&) {
            budget.uncharge(bytes);
            budget.flags |= RasterBudget::resource;
            return false;
        }
        // Slots depend on the mask, so entries are placed anew rather than copied by position. No
        // key comparison is needed, as the keys in the old table are distinct.
        for (const LayerSummaryEntry& entry : memo) {
            if (entry.cell == viewport_no_index) continue;
            for (uint64_t i = memo_hash(entry.cell, entry.path_node, entry.depth) & (grown - 1);;
                 i = (i + 1) & (grown - 1)) {
                if (!budget.step()) {
                    // Frees the new table before its charge is returned; `memo` has not been
                    // touched and keeps its entries.
                    std::vector<LayerSummaryEntry>().swap(table);
                    budget.uncharge(bytes);
                    return false;
                }
                if (table[i].cell == viewport_no_index) {
                    table[i] = entry;
                    break;
                }
            }
        }
        budget.uncharge(capacity * sizeof(LayerSummaryEntry));
        memo.swap(table);
    }
    // The mask is taken after the possible growth, since the one for the old size would reach only
    // part of the new table.
    const uint64_t mask = memo.size() - 1;
    for (uint64_t i = memo_hash(work.cell, work.path_node, work.depth) & mask;; i = (i + 1) & mask) {
        if (!budget.step()) return false;
        LayerSummaryEntry& entry = memo[i];
        if (entry.cell == viewport_no_index) {
            entry = {work.cell, work.path_node, work.depth, work.top_layer, work.paths_below};
            ++memo_count;
            return true;
        }
        if (same_key(entry, work.cell, work.path_node, work.depth)) {
            entry.top_layer = work.top_layer;
            entry.paths_below = work.paths_below;
            return true;
        }
    }
}

// Walks the hierarchy depth first. A stack entry first takes in its own cell's layers, then visits
// one placement per pass, and at the end is stored in the memo and merged into its parent. Depth 0
// means no limit, 1 means the cell's own layers only. On false the two outputs are left as they
// were.
bool OccupancyGrid::visible_layer_summary(uint64_t cell, uint64_t path_node, uint64_t depth, int64_t& top_layer,
                                          bool& paths_below) {
    const bool filters = visibility && visibility->has_filters;
    LayerSummaryEntry* hit = nullptr;
    if (!memo_lookup(cell, path_node, depth, hit)) return false;
    if (hit) {
        top_layer = hit->top_layer;
        paths_below = hit->paths_below;
        return true;
    }
    // The stack is a member, and a call that returned early leaves entries behind in it.
    memo_stack.clear();
    if (!push_summary(cell, path_node, depth)) return false;
    // Pops the finished top entry and hands its value on; true when it was
    // the last.
    auto finish = [&](int64_t top, bool below) {
        // Popping first makes back() the parent that receives the result. It also ends the life of
        // the caller's `work` reference.
        memo_stack.pop_back();
        if (memo_stack.empty()) {
            top_layer = top;
            paths_below = below;
            return true;
        }
        merge(memo_stack.back(), top, below);
        return false;
    };
    const uint64_t cell_count = scene->cell_count();
    while (!memo_stack.empty()) {
        LayerSummaryWork& work = memo_stack.back();
        if (!work.started) {
            if (!memo_lookup(work.cell, work.path_node, work.depth, hit)) return false;
            if (hit) {
                if (finish(hit->top_layer, hit->paths_below)) return true;
                continue;
            }
            if (work.cell >= cell_count || work.cell >= scene->distinct_layers.size()) {
                budget.flags |= RasterBudget::resource;
                return false;
            }
            const bool hidden = visibility && visibility->is_cell_hidden(work.cell);
            // -1 stands for no visible layer, so any real layer index, including 0, wins the
            // maximum.
            work.top_layer = -1;
            work.paths_below = filters && work.path_node != ViewportVisibility::no_node;
            if (hidden) {
                // A hidden cell contributes no layer, and is reported as having hidden paths
                // whenever filters are active, even off the trie.
                work.paths_below = filters;
            } else {
                for (uint64_t layer : scene->distinct_layers[work.cell]) {
                    if (!budget.step()) return false;
                    if (layer >= scene->layer_count()) {
                        budget.flags |= RasterBudget::resource;
                        return false;
                    }
                    if (!layer_hidden(scene->layers[layer]))
                        work.top_layer = std::max(work.top_layer, static_cast<int64_t>(layer));
                }
            }
            const ViewportRange range = scene->cells[work.cell].placement_range;
            // The sum is smaller than its first term only if the unsigned addition wrapped; the
            // placement loop below relies on this end value.
            if (range.first + range.second < range.first) {
                budget.flags |= RasterBudget::resource;
                return false;
            }
            // Starting at the end skips all placements: for a range of first 10 and count 4, a
            // hidden cell starts at 14 and goes straight to being stored.
            work.next_placement = work.depth == 1 || hidden ? range.first + range.second : range.first;
            work.started = true;
            continue;
        }
        const ViewportRange range = scene->cells[work.cell].placement_range;
        if (work.next_placement < range.first + range.second) {
            if (!budget.step()) return false;
            // The cursor lives in the stack entry and moves before any `continue`, so the walk
            // resumes at the next placement once a child is finished.
            const uint64_t p = work.next_placement++;
            const ViewportPlacement placement = scene->placement_record(p);
            if (!scene->ok()) return false;
            if (placement.child >= cell_count) {
                budget.flags |= RasterBudget::resource;
                return false;
            }
            if (placement.instance_count() == 0 || !scene->cells[placement.child].bounds_valid) continue;
            const uint64_t child_node =
                visibility ? visibility->descend(work.path_node, p) : ViewportVisibility::no_node;
            // Only this placement is hidden, not its child cell: other placements of the same
            // child still add their layers.
            if (visibility && visibility->node_hidden(child_node)) {
                work.paths_below = true;
                continue;
            }
            if (!is_invertible_transform(placement_transform(placement))) {
                budget.flags |= RasterBudget::resource;
                return false;
            }
            // The walk skips degenerate lattices too large to visit one by one.
            if (!placement.explicit_offsets && !placement_array_is_distinct(placement) &&
                placement.instance_count() > degenerate_array_limit)
                continue;
            // A depth of 1 never gets here, because its placements were skipped above; otherwise 1
            // - 1 would give 0 and lift the limit. A depth of 3 gives 2, and 0 stays 0.
            const uint64_t child_depth = work.depth == 0 ? 0 : work.depth - 1;
            if (!memo_lookup(placement.child, child_node, child_depth, hit)) return false;
            // A known child is merged at once. An unknown one is pushed, and its result reaches
            // this entry later through `finish`.
            if (hit) {
                merge(work, hit->top_layer, hit->paths_below);
            } else if (!push_summary(placement.child, child_node, child_depth)) {
                return false;
            }
            continue;
        }
        // Copied because `finish` pops the entry that `work` refers to before the values are
        // handed on.
        const LayerSummaryWork done = work;
        if (!memo_store(done)) return false;
        if (finish(done.top_layer, done.paths_below)) return true;
    }
    return false;
}

}  // namespace zelk
