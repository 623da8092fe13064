// Subtree summaries of the query walk, per (cell, path node, depth), computed
// with an explicit stack so that deep hierarchies cannot exhaust the thread's
// stack.
#include <algorithm>
#include <vector>

#include "viewport/ViewportPlacementWindow.hpp"
#include "viewport/ViewportQueryState.hpp"

namespace zelk {

namespace {

FloatBox grid_box(const std::array<int64_t, 4>& b) { return box_from_grid(b); }

// The test subtracts instead of adding, so it cannot wrap itself; sums past the maximum stay at
// the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
    uint64_t product;
    // The builtin returns true on overflow: 2^40 times 2^30 gives the largest value instead of a
    // wrapped one.
    return __builtin_mul_overflow(a, b, &product) ? ~uint64_t{0} : product;
}

struct Frame {
    SummaryKey key;  // depth as stored in the memo
    uint64_t cell, node, depth;
    CellSummary summary;
    // Placement IDs still to visit, `end` excluded; equal values mean that no children are left.
    uint64_t next, end;
    // The placement whose child summary is being computed.
    ViewportPlacement pending{};
    bool waiting = false;
};

}  // namespace

CellSummary cell_summary(ViewportQueryState& state, uint64_t cell, uint64_t node, uint64_t depth) {
    const ViewportScene& scene = *state.scene;
    const ViewportVisibility& visibility = *state.visibility;
    // Without a depth limit the depth changes nothing, and keying on it would
    // summarise a deep chain once per depth.
    auto key_of = [&](uint64_t c, uint64_t n, uint64_t d) {
        return SummaryKey{c, n, state.max_depth == 0 ? 0 : d};
    };
    {
        const auto found = state.summary_memo.find(key_of(cell, node, depth));
        if (found != state.summary_memo.end()) return found->second;
    }
    std::vector<Frame> stack;
    // Cells whose summary is being computed; sized on first use.
    std::vector<uint8_t> open;
    // `open` stays empty until the first frame is pushed, hence the test before indexing.
    auto is_open = [&](uint64_t c) { return !open.empty() && open[c]; };
    CellSummary result;

    // Hands the summary to the parent through `result`. The pop comes last because `frame` refers
    // to the top of the stack and dies with it.
    auto finish = [&](Frame& frame) {
        state.summary_memo.emplace(frame.key, frame.summary);
        open[frame.cell] = 0;
        result = frame.summary;
        stack.pop_back();
    };

    // Steps before the children; false when the summary is already complete
    // (it is then in `result`).
    auto begin = [&](uint64_t c, uint64_t n, uint64_t d) -> bool {
        const SummaryKey key = key_of(c, n, d);
        const auto found = state.summary_memo.find(key);
        if (found != state.summary_memo.end()) {
            result = found->second;
            return false;
        }
        CellSummary s;
        if (!scene.ok() || c >= scene.cell_count() || visibility.is_cell_hidden(c) || is_open(c)) {
            s.expand_exactly = state.filters_active;
            // A cell still open is not memoised here: emplace keeps the first entry, so this
            // placeholder could block the real summary that finish stores later.
            if (c < scene.cell_count() && !is_open(c)) state.summary_memo.emplace(key, s);
            result = s;
            return false;
        }
        const ViewportCell& record = scene.cells[c];
        const bool subtree_hidden = c < visibility.subtree_hidden.size() && visibility.subtree_hidden[c];
        // With filters active, a cell needs the careful path while its path still matches a node,
        // or when its subtree is marked hidden.
        const bool filtered = state.filters_active && (n != ViewportVisibility::no_node || subtree_hidden);
        const std::vector<uint64_t>& own_layers = scene.distinct_layers[c];
        // With nothing hidden, filtered or cut off by depth, the totals stored with the cell hold
        // for its whole subtree, and no child is visited.
        if (!filtered && !state.has_hidden_layers && state.max_depth == 0) {
            s.first_own_layer = own_layers.empty() ? -1 : static_cast<int64_t>(own_layers.front());
            s.bounds = grid_box(record.bounds);
            s.valid = record.bounds_valid;
            s.instance_count = record.effective_instance_count;
            s.first_visible_layer = first_visible_layer(scene, c, state.hidden_layers, state.first_layer_memo);
            state.summary_memo.emplace(key, s);
            result = s;
            return false;
        }
        bool bounds_set = false;
        if (filtered) {
            // The stored bounds are taken as they are: absorb stops widening bounds once
            // expand_exactly is set, and bounds_set keeps the own geometry from replacing them.
            s.expand_exactly = true;
            if (record.bounds_valid) {
                s.bounds = grid_box(record.bounds);
                s.valid = bounds_set = true;
            }
        }
        int64_t own = -1;
        for (const uint64_t index : own_layers)
            if (index < state.hidden_layers.size() && !state.hidden_layers[index]) {
                own = static_cast<int64_t>(index);
                break;
            }
        if (own >= 0) {
            // The cell counts itself once for its visible geometry; the children add theirs in
            // absorb.
            s.instance_count = 1;
            s.first_visible_layer = s.first_own_layer = own;
            FloatBox box{};
            bool any = false, complete = true;
            for (uint64_t g = 0; g < record.geometry_range.second; ++g) {
                const ViewportGeometry geometry = scene.geometry_record(record.geometry_range.first + g);
                if (!scene.ok() || geometry.layer >= state.hidden_layers.size()) {
                    // An incomplete scan leaves own_bounds invalid, since a box over part of the
                    // shapes would be too small.
                    complete = false;
                    break;
                }
                if (state.hidden_layers[geometry.layer]) continue;
                const FloatBox b = grid_box(geometry.bounds);
                // The first box replaces the zero one; a union with it would pull the origin into
                // the bounds.
                box = any ? box_union(box, b) : b;
                any = true;
            }
            if (complete && any) {
                s.own_bounds = box;
                s.own_bounds_valid = true;
            }
            if (s.own_bounds_valid && !bounds_set) {
                s.bounds = s.own_bounds;
                s.valid = bounds_set = true;
            }
        }
        Frame frame{key, c, n, d, s, record.placement_range.first,
                    record.placement_range.first + record.placement_range.second};
        // With a limit of 3, cells at depths 0, 1 and 2 are summarised, and the one at depth 2
        // gets no children because 2 + 1 reaches the limit.
        if (state.max_depth != 0 && d + 1 >= state.max_depth) frame.end = frame.next;
        if (open.empty()) open.assign(scene.cell_count(), 0);
        open[c] = 1;
        stack.push_back(frame);
        return true;
    };

    // Folds a child's summary into the frame that placed it.
    auto absorb = [&](Frame& frame, const CellSummary& child) -> bool {
        CellSummary& s = frame.summary;
        const ViewportPlacement& p = frame.pending;
        // Passed up before the validity test, so a child without bounds still makes its ancestors
        // expand.
        s.expand_exactly = s.expand_exactly || child.expand_exactly;
        if (!child.valid) return true;
        // A child counting 5 under a placement of 12 instances adds 60.
        s.instance_count = saturating_add(s.instance_count, saturating_multiply(child.instance_count, p.instance_count()));
        if (s.first_visible_layer < 0) s.first_visible_layer = child.first_visible_layer;
        if (s.expand_exactly) return true;
        // The child's box is first brought into this cell's coordinates, then spread over the
        // repetition.
        const FloatBox e = transform_box_bounds(child.bounds, placement_transform(p));
        const FloatBox u = repetition_local_bounds(scene, p, e);
        if (!scene.ok()) return false;
        s.bounds = s.valid ? box_union(s.bounds, u) : u;
        s.valid = true;
        return true;
    };

    if (!begin(cell, node, depth)) return result;
    while (!stack.empty()) {
        Frame& top = stack.back();
        // `result` holds the summary of the child this frame asked for, either from finish or
        // straight from begin. It must be folded in before the next child overwrites it.
        if (top.waiting) {
            top.waiting = false;
            if (!absorb(top, result)) {
                finish(top);
                continue;
            }
        }
        if (top.next >= top.end) {
            finish(top);
            continue;
        }
        const ViewportPlacement p = scene.placement_record(top.next);
        // Advanced before any of the skips below, so the loop moves on; the ID itself is still
        // needed to find the child's path node.
        const uint64_t index = top.next++;
        if (!scene.ok() || p.child >= scene.cell_count()) {
            finish(top);
            continue;
        }
        if (p.instance_count() == 0) continue;
        const uint64_t child_node = visibility.descend(top.node, index);
        if (visibility.node_hidden(child_node)) {
            // The child adds no count or bounds, but this cell can no longer be treated as a
            // whole.
            top.summary.expand_exactly = true;
            continue;
        }
        top.pending = p;
        // Set before begin for both outcomes: a summary available at once is absorbed on the next
        // turn, like one from a pushed frame.
        top.waiting = true;
        const uint64_t child_depth = top.depth + 1;
        // `top` may move when the child's frame is pushed.
        if (!begin(p.child, child_node, child_depth)) continue;
    }
    // The last frame to finish is the one for the requested cell, so `result` is its summary.
    return result;
}

}  // namespace zelk
