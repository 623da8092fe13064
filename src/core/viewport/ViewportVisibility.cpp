/*
 * Turns a visibility request into tables indexed by cell, plus a tree of hidden reference paths,
 * and builds a mask of hidden layers. Resolving checks and marks the hidden cells first, then
 * follows each path down from the top cell, and last walks the placement graph to find which cells
 * have a hidden cell at or below them. The layer mask is independent of these steps.
 */
#include "viewport/ViewportVisibility.hpp"

#include <algorithm>

#include "viewport/ViewportScene.hpp"

namespace zelk {

// On false an error has been reported and `visibility` may be partly filled, so it must not be
// used. Index 0 of `path_nodes` is the root of the path tree and must exist on entry; this method
// only appends to it.
bool ViewportScene::resolve_visibility(const ViewportVisibilityRequest& request, ViewportVisibility& visibility,
                                       ErrorHandler& error) const {
    if (request.hidden_cells.size() > viewport_visibility_max_filters ||
        request.hidden_references.size() > viewport_visibility_max_filters) {
        error.error("Viewport visibility contains too many filters.");
        return false;
    }
    visibility.has_filters = !request.hidden_cells.empty() || !request.hidden_references.empty();
    const uint64_t count = cells.size();
    visibility.cell_hidden.assign(count, false);
    for (uint64_t c : request.hidden_cells) {
        if (c >= count) {
            error.error("Viewport visibility contains an invalid cell ID.");
            return false;
        }
        visibility.cell_hidden[c] = true;
    }

    uint64_t total = 0;
    for (const std::vector<uint64_t>& path : request.hidden_references) {
        if (path.empty()) {
            error.error("Viewport visibility contains an empty reference path.");
            return false;
        }
        // `total` never exceeds the ID limit, so the subtraction cannot wrap, whereas adding first
        // could overflow.
        if (path.size() > viewport_visibility_max_path_length ||
            path.size() > viewport_visibility_max_path_ids - total) {
            error.error("Viewport visibility contains too many reference path IDs.");
            return false;
        }
        total += path.size();
        uint64_t cell = top_cell;
        uint64_t node = 0;
        for (uint64_t p : path) {
            const ViewportRange range = cell < count ? cells[cell].placement_range : ViewportRange{0, 0};
            // A range is a first index and a count. Comparing the offset with the count avoids
            // computing first + second.
            if (p < range.first || p - range.first >= range.second) {
                error.error("Viewport visibility contains an invalid reference path.");
                return false;
            }
            const uint64_t child = placement_record(p).child;
            if (!ok() || child >= count) {
                error.error("Viewport visibility contains an invalid reference path.");
                return false;
            }
            cell = child;
            auto& children = visibility.path_nodes[node].children;
            const auto it = children.find(p);
            if (it != children.end()) {
                node = it->second;
            } else {
                const uint64_t next = visibility.path_nodes.size();
                // The map entry goes in before the new node is appended, because growing
                // `path_nodes` may move the nodes and leave `children` dangling.
                children.emplace(p, next);
                visibility.path_nodes.emplace_back();
                node = next;
            }
        }
        // Paths share their common prefix: {5, 9} and {5, 12} use one node for 5 and flag two
        // nodes below it. A repeated path sets the same flag again.
        visibility.path_nodes[node].hidden = true;
    }

    visibility.subtree_hidden.assign(count, false);
    // Hidden references do not enter `subtree_hidden`, so without hidden cells it stays all false
    // and the hierarchy is not walked.
    if (request.hidden_cells.empty()) return true;

    // Depth first over the placement graph with an explicit stack of
    // (cell, next placement); state 1 is on the stack, 2 finished.
    std::vector<uint8_t> state(count, 0);
    std::vector<std::pair<uint64_t, uint64_t>> stack;
    auto visit = [&](uint64_t c) {
        state[c] = 1;
        visibility.subtree_hidden[c] = visibility.cell_hidden[c];
        stack.emplace_back(c, cells[c].placement_range.first);
    };
    // Every cell is tried as a root, so cells that the top cell does not reach get a result as
    // well.
    for (uint64_t root = 0; root < count; ++root) {
        if (state[root] != 0) continue;
        visit(root);
        while (!stack.empty()) {
            auto& [c, k] = stack.back();
            const ViewportRange range = cells[c].placement_range;
            if (k - range.first >= range.second) {
                // Copied because `c` refers into the stack entry that is about to be popped.
                const uint64_t done = c;
                state[done] = 2;
                stack.pop_back();
                // A finished cell passes its result to the one that placed it. If A places B and B
                // places hidden C, finishing C marks B, and finishing B marks A.
                if (!stack.empty() && visibility.subtree_hidden[done])
                    visibility.subtree_hidden[stack.back().first] = true;
                continue;
            }
            const uint64_t parent = c;
            // `k` is advanced in the stack entry before visit() can push, since a push may
            // reallocate the stack and invalidate `c` and `k`.
            const ViewportPlacement placement = placement_record(k++);
            const uint64_t d = placement.child;
            if (!ok() || d >= count) {
                error.error("Viewport visibility cannot inspect the scene hierarchy.");
                return false;
            }
            // A placement with no instances neither hides its parent nor counts towards a cycle.
            if (placement.instance_count() == 0) continue;
            // A cell placed several times is walked once; later placements reuse its finished
            // result.
            if (state[d] == 2) {
                if (visibility.subtree_hidden[d]) visibility.subtree_hidden[parent] = true;
            } else if (state[d] == 1) {
                error.error("Viewport visibility cannot traverse a cyclic hierarchy.");
                return false;
            } else {
                visit(d);
            }
        }
    }
    return true;
}

// Entry i of the mask belongs to layers[i], matched on layer and datatype together. Duplicates in
// `hidden`, and layers the scene lacks, have no effect.
std::vector<bool> ViewportScene::hidden_layer_mask(const std::vector<Layer>& hidden) const {
    std::vector<bool> mask(layers.size(), false);
    if (layers.empty() || hidden.empty()) return mask;
    // Sorted once, so long lists cost no more than a search per layer.
    std::vector<Layer> sorted(hidden);
    std::sort(sorted.begin(), sorted.end());
    for (uint64_t i = 0; i < layers.size(); ++i)
        mask[i] = std::binary_search(sorted.begin(), sorted.end(), Layer{layers[i].layer, layers[i].datatype});
    return mask;
}

}  // namespace zelk
