/*
 * Turns one cell occurrence into instances, inline items, atlas entries and density boxes.
 * QueryWalk keeps a stack of frames: enter() culls an occurrence against the window, sends its own
 * content and pushes a cell frame, and step_cell() then takes that frame's placements one by one.
 * visit_placement() picks a level from the element's size in pixels and passes the placement to
 * lattice_branch() or list_branch(), which append output for the whole placement or push an
 * element frame whose steps lead back to enter(). Output and budgets live in the shared
 * ViewportQueryState, so what is visited early uses up room for what comes later, and the visiting
 * order affects the result.
 */
#include "object/Units.hpp"
#include "viewport/ViewportQueryWalk.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "viewport/RasterPrimitives.hpp"
#include "viewport/ViewportAtlas.hpp"
#include "viewport/ViewportDirectField.hpp"
#include "viewport/ViewportPlacementWindow.hpp"

namespace zelk {

namespace {

// Limits per-element work on lists: longer ones at level 3 become a single box, and per-element
// atlas proxies stop at this many used instances even when max_instances is larger.
constexpr uint64_t max_exact_boxes = 4096;
// A list longer than this is not stepped through element by element when the remaining budget
// cannot cover its total.
constexpr uint64_t max_budgeted_list = 1000000;
// Largest element count for one atlas block; every whole number up to it is exact in a double.
constexpr uint64_t max_block_elements = (uint64_t{1} << 53) - 1;
constexpr uint64_t max_atlas_blocks = 65536;

// Clamps to the largest value instead of wrapping, so an overflowing count still fails the budget
// comparisons rather than passing as a small number.
uint64_t saturating_multiply(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? ~uint64_t{0} : product;
}

std::array<double, 4> as_array(const FloatBox& b) { return {b.min[0], b.min[1], b.max[0], b.max[1]}; }

FloatBox user_box(const std::array<int64_t, 4>& b) { return box_from_grid(b); }

// Geometry records of `cell` that may meet `local`, each once: the whole
// range without a pick grid, else the chain outside the buckets and then
// the buckets under the window. Stops with false when `visit` does.
template <typename Visit>
bool for_each_candidate(const ViewportScene& scene, uint64_t cell, const FloatBox& local, Visit&& visit) {
    const ViewportCell& record = scene.cells[cell];
    // Leaves before the grid is read, so a cell without geometry counts as a completed walk.
    if (record.geometry_range.second == 0) return true;
    const ViewportCellGrid grid = scene.cell_grid(cell);
    if (!scene.ok()) return false;
    if (grid.bucket_count == 0) {
        for (uint64_t k = 0; k < record.geometry_range.second; ++k)
            if (!visit(record.geometry_range.first + k)) return false;
        return true;
    }
    const FloatBox b = user_box(record.bounds);
    // The bin ranges stay at 0 when there is a single column or row, or when the cell has no
    // extent on that axis; the loops below then look at bin 0 only.
    uint32_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
    if (grid.columns >= 2 && b.max[0] - b.min[0] > 0) {
        c0 = grid_bin(grid.columns, local.min[0], b.min[0], b.max[0]);
        c1 = grid_bin(grid.columns, local.max[0], b.min[0], b.max[0]);
    }
    if (grid.rows >= 2 && b.max[1] - b.min[1] > 0) {
        r0 = grid_bin(grid.rows, local.min[1], b.min[1], b.max[1]);
        r1 = grid_bin(grid.rows, local.max[1], b.min[1], b.max[1]);
    }
    // One set serves the overflow chain and every bucket, so a record linked from two neighbouring
    // buckets reaches `visit` once.
    std::unordered_set<uint64_t> seen;
    // Follows the linked entries until viewport_no_index. False means either that the scene failed
    // or that `visit` asked to stop; callers tell the two apart with scene.ok().
    auto chain = [&](uint64_t entry) -> bool {
        while (entry != viewport_no_index) {
            const ViewportGridEntry e = scene.grid_bucket_entry(entry);
            if (!scene.ok()) return false;
            if (seen.insert(e.geometry).second && !visit(e.geometry)) return false;
            entry = e.next;
        }
        return true;
    };
    // Records in the overflow chain belong to no bucket, so they are offered whatever the window
    // is.
    if (!chain(grid.overflow_head)) return false;
    for (uint32_t r = r0; r <= r1; ++r)
        for (uint32_t c = c0; c <= c1; ++c) {
            // Buckets are stored row by row: with 8 columns, row 2 and column 3 give first_bucket
            // + 19.
            const uint64_t head = scene.grid_bucket_head(grid.first_bucket + uint64_t{r} * grid.columns + c);
            if (!scene.ok() || !chain(head)) return false;
        }
    return true;
}

// Compares with the room left above `b`, since testing a + b itself would already have wrapped.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }

// Vertex counts for triangles and for edges, their sum, and the bytes they take; each saturates.
struct InlineCost {
    uint64_t fill, line, vertices, bytes;
};

// What one record adds to the inline lists: 3 vertices a triangle, 2 an
// edge, 20 bytes a vertex and 40 an item.
InlineCost inline_cost(const ViewportGeometry& record) {
    InlineCost c;
    c.fill = saturating_multiply(3, record.triangle_range.second);
    c.line = saturating_multiply(2, record.edge_range.second);
    c.vertices = saturating_add(c.fill, c.line);
    c.bytes = saturating_add(saturating_multiply(20, c.vertices), 40);
    return c;
}

// Share of `box` inside `window` along one axis; 1 without positive extent.
long double axis_fraction(double lo, double hi, double window_lo, double window_hi) {
    // Written as a negation so that a NaN extent also gives 1. A box from 0 to 10 under a window
    // from 5 to 20 gives 0.5, and one outside the window gives 0.
    if (!(hi - lo > 0)) return 1;
    return std::max<long double>(0, std::min(window_hi, hi) - std::max(window_lo, lo)) / (hi - lo);
}

// Tells run() how to advance a frame: a cell frame goes through placement records, a lattice frame
// through a rectangle of column and row indices, a list frame through every element of a
// placement.
enum class FrameKind : uint8_t { cell, lattice, list };

// One suspended loop of the walk. Element frames keep all they need from the placement and the
// child's summary, so resuming one reads neither again.
struct Frame {
    FrameKind kind;
    // Cell frames: the cell. Element frames: the placed child.
    uint64_t cell;
    // Path node for visibility lookups; it belongs to the same cell as `cell` does.
    uint64_t node;
    // Cell frames: the occurrence; element frames: the parent occurrence.
    AffineTransform transform;
    // Depth of the occurrence that `transform` belongs to, so element frames hold the parent's
    // depth and their steps add 1.
    uint64_t depth;
    // The query window in the coordinates of the cell that `transform` places; for element frames
    // that is the parent, where the element boxes are measured.
    FloatBox local_window;
    FloatBox world_bounds;  // W0 of the cell frame
    // Placement record indices in a cell frame, element numbers from 0 in an element frame; `end`
    // is exclusive.
    uint64_t next = 0, end = 0;
    // Element frames.
    ViewportPlacement placement{};
    // The placement's transform before an element origin is applied; element_transform() combines
    // it with the parent's and the origin.
    AffineTransform linear{};
    // Child bounds under `linear` at origin zero; shifting it by an element's origin gives that
    // element's box in the parent.
    FloatBox extent{};
    uint64_t child_instances = 0;
    // When set, step_list() skips its budget test and enters each element that meets the window.
    bool child_expand_exactly = false;
    int64_t child_layer = -1;
    // First and last column and the first row of a lattice frame. The last row is not needed, as
    // `end` already bounds the count.
    uint32_t c0 = 0, c1 = 0, r0 = 0;
    // Set once a list element did not fit the budget; folded_box is then the union of such
    // elements in parent coordinates, painted when the frame ends.
    bool folded = false;
    FloatBox folded_box{};
};

// Steps never recurse into each other: a deeper level is a pushed frame, so nesting costs heap
// memory rather than call stack.
class QueryWalk {
public:
    // Dereferences state.scene, which must be set, and keeps references, so the state and the
    // scene must outlive the walk.
    explicit QueryWalk(ViewportQueryState& state) : s_(state), scene_(*state.scene) {}

    // Each pass advances the top frame by one step. A step that pushes a frame leaves its own
    // below, so a child's subtree is finished before the next sibling starts.
    void run(uint64_t cell, uint64_t node, const AffineTransform& transform, uint64_t depth) {
        enter(cell, node, transform, depth);
        while (!stack_.empty()) {
            // An abort or scene failure found in any step ends the whole walk here, which is why
            // the steps can simply return on failure.
            if (s_.aborted || !scene_.ok()) {
                stack_.clear();
                return;
            }
            switch (stack_.back().kind) {
                case FrameKind::cell: step_cell(); break;
                case FrameKind::lattice: step_lattice(); break;
                case FrameKind::list: step_list(); break;
            }
        }
    }

private:
    ViewportQueryState& s_;
    const ViewportScene& scene_;
    std::vector<Frame> stack_;

    // Without an atlas plan, or for a cell beyond its table, the answer is false and callers fall
    // back to density.
    bool proxy_ready(uint64_t cell) const {
        return s_.atlas_plan && cell < s_.atlas_plan->cells.size() && s_.atlas_plan->cells[cell].proxy_ready;
    }

    // Steps 1 to 6 of a visit; pushes the cell's frame when its children are
    // to be visited.
    void enter(uint64_t cell, uint64_t node, const AffineTransform& t, uint64_t depth) {
        if (s_.aborted || !scene_.ok() || cell >= scene_.cell_count()) return;
        const CellSummary summary = cell_summary(s_, cell, node, depth);
        if (!summary.valid) return;
        const FloatBox w0 = transform_box_bounds(summary.bounds, t);
        if (!boxes_meet(w0, s_.window)) return;
        // A false result from own_content() also drops the children, because the occurrence is
        // already covered or the walk cannot go on.
        if (summary.first_own_layer >= 0 && !own_content(cell, t, summary, w0)) return;
        // A max_depth of 0 means no limit. With 1, the cell at depth 0 still sends its own
        // content, but its placements are not visited.
        if (s_.max_depth != 0 && depth + 1 >= s_.max_depth) return;
        const ViewportRange range = scene_.cells[cell].placement_range;
        // Maps the window into the cell's coordinates once, so that each placement can be tested
        // without transforming it to world first.
        Frame frame{FrameKind::cell, cell, node, t, depth, inverse_transform_bounds(t, s_.window), w0};
        frame.next = range.first;
        frame.end = range.first + range.second;
        stack_.push_back(frame);
    }

    // A flat top cell covered by the direct field goes inline all at once
    // or, when it does not fit, as the composite image.
    bool flat_path_applies(uint64_t cell) const {
        // Needs a cell without placements, since a handled flat cell ends its visit and children
        // would be lost.
        return s_.direct_field && cell == s_.direct_field->top_cell && cell == scene_.top_cell &&
               scene_.cells[cell].placement_range.second == 0 && s_.min_cell_pixels > 0 &&
               s_.viewport_width > 0 && s_.viewport_height > 0;
    }

    // True when the flat cell was handled; false to go on with the ordinary
    // path for it.
    bool flat_content(uint64_t cell, const AffineTransform& t, const FloatBox& w0) {
        const FloatBox local = inverse_transform_bounds(t, s_.window);
        // Local copies of the totals: trying whether the cell fits must not charge the state's
        // inline budget.
        uint64_t vertex_total = s_.inline_vertex_total, byte_total = s_.inline_byte_total;
        std::vector<InlineCandidate> candidates;
        const bool fits = for_each_candidate(scene_, cell, local, [&](uint64_t g) {
            return collect_inline_candidate(s_, local, vertex_total, byte_total, candidates, g);
        });
        if (!fits) {
            s_.composite_wanted = true;
            return true;
        }
        // The per-layer sums below rely on candidates of one layer standing side by side.
        std::sort(candidates.begin(), candidates.end());
        // Grouped by layer, one item holds a whole layer: its counts must
        // stay within 32 bits too.
        vertex_total = s_.inline_vertex_total;
        // Both totals start again from the state's values, because collecting the candidates has
        // already added every cost once.
        byte_total = s_.inline_byte_total;
        uint64_t run_layer = 0, run_fill = 0, run_line = 0;
        std::vector<ViewportGeometry> records;
        records.reserve(candidates.size());
        for (size_t k = 0; k < candidates.size(); ++k) {
            const ViewportGeometry record = scene_.geometry_record(candidates[k].geometry);
            if (!scene_.ok()) return false;
            const InlineCost cost = inline_cost(record);
            if (k == 0 || candidates[k].layer != run_layer) {
                run_layer = candidates[k].layer;
                run_fill = run_line = 0;
            }
            // Fill and line counts are summed separately per layer, as each must fit 32 bits on
            // its own.
            run_fill = saturating_add(run_fill, cost.fill);
            run_line = saturating_add(run_line, cost.line);
            // Comparing with the room left cannot overflow as a sum could; the totals stay within
            // the budgets because they grow only after this test.
            if (cost.vertices > inline_vertex_budget - vertex_total || cost.bytes > inline_byte_budget - byte_total ||
                run_fill > 0xFFFFFFFFu || run_line > 0xFFFFFFFFu) {
                s_.composite_wanted = true;
                return true;
            }
            vertex_total += cost.vertices;
            byte_total += cost.bytes;
            records.push_back(record);
        }
        // Emission begins only after every record has passed, so a cell that turns out too large
        // asks for the composite without having sent some of its items.
        const std::array<double, 4> world = as_array(w0);
        for (const ViewportGeometry& record : records)
            if (!s_.emit_inline_geometry(record, t, world)) return false;
        return true;
    }

    // The cell's own geometry; false when the visit ends here.
    bool own_content(uint64_t cell, const AffineTransform& t, const CellSummary& summary, const FloatBox& w0) {
        // Tries the flat path first, then a resident instance, then inline geometry, with a
        // density box as the last resort.
        if (flat_path_applies(cell) && flat_content(cell, t, w0)) return false;
        if (!scene_.ok()) return false;
        const ViewportCell& record = scene_.cells[cell];
        if (record.geometry_slot >= 0) {
            s_.tally(1);
            const uint64_t slot = static_cast<uint64_t>(record.geometry_slot);
            // The slot test guards the index into slot_instances; a slot beyond it is treated like
            // a full instance budget.
            if (s_.used_instances() < s_.max_instances && slot < s_.slot_instances.size()) {
                s_.slot_instances[slot].push_back(t);
                ++s_.emitted_instance_count;
                return true;
            }
            // Without room, one box stands for the entire subtree. The cell itself was tallied
            // above, so only the rest is added: an instance_count of 12 adds 11. Returning false
            // keeps the children from being counted again.
            if (!summary.expand_exactly) {
                if (summary.instance_count > 0) s_.tally(summary.instance_count - 1);
                add_density_proxy(s_, static_cast<uint32_t>(cell), summary.first_visible_layer, 1, w0);
                return false;
            }
            // A subtree that must be expanded exactly is still descended into, so the box here
            // covers the cell's own geometry alone.
            if (summary.own_bounds_valid)
                add_density_proxy(s_, static_cast<uint32_t>(cell), summary.first_own_layer, 0,
                                  transform_box_bounds(summary.own_bounds, t));
            return true;
        }
        if (record.geometry_range.second == 0) return true;
        const FloatBox local = inverse_transform_bounds(t, s_.window);
        bool sent = false;
        // Once the inline budget is exhausted, later cells skip the attempt and go straight to the
        // box below.
        if (!s_.inline_budget_exhausted) sent = emit_cell_geometry(scene_, cell, local, s_, t, as_array(w0));
        if (!scene_.ok()) return false;
        if (sent && !s_.inline_budget_exhausted) return true;
        // Also reached when the budget ran out partway: the box then covers the cell's own bounds
        // in addition to the items already sent.
        add_density_proxy(s_, static_cast<uint32_t>(cell), summary.first_own_layer, 0,
                          summary.own_bounds_valid ? transform_box_bounds(summary.own_bounds, t) : w0);
        return true;
    }

    // Handles one placement per call. The index moves on before anything else, so the frame
    // resumes at the next placement after a skip or after a child's subtree.
    void step_cell() {
        Frame& frame = stack_.back();
        if (frame.next >= frame.end) {
            stack_.pop_back();
            return;
        }
        const uint64_t index = frame.next++;
        const ViewportPlacement p = scene_.placement_record(index);
        if (!scene_.ok()) return;
        // A child index outside the scene ends this cell's remaining placements; the rest of the
        // walk continues.
        if (p.child >= scene_.cell_count()) {
            stack_.pop_back();
            return;
        }
        // Copies: pushing a frame may move `frame`.
        const AffineTransform parent = frame.transform;
        const FloatBox local = frame.local_window, w0 = frame.world_bounds;
        const uint64_t depth = frame.depth;
        // Hidden paths are cut here, before a summary is computed for the child.
        const uint64_t child_node = s_.visibility->descend(frame.node, index);
        if (s_.visibility->node_hidden(child_node)) return;
        visit_placement(p, child_node, parent, local, w0, depth);
    }

    // Decides for the placement as a whole, which keeps large repetitions from being opened
    // element by element when a coarser form will do.
    void visit_placement(const ViewportPlacement& p, uint64_t child_node, const AffineTransform& parent,
                         const FloatBox& local, const FloatBox& w0, uint64_t depth) {
        const uint64_t child = p.child;
        const CellSummary c = cell_summary(s_, child, child_node, depth + 1);
        if (!c.valid) return;
        const uint64_t n = p.instance_count();
        if (n == 0) return;
        const AffineTransform m = placement_transform(p);
        const FloatBox extent = transform_box_bounds(c.bounds, m);
        const AffineTransform t0 = element_transform(parent, m, {0, 0});
        // Elements of a placement differ only by their origin, so the size of the one at origin
        // zero sets the level for all of them.
        const FloatBox ew = transform_box_bounds(c.bounds, t0);
        int level = element_level(ew);
        // Level 0 keeps the child from being replaced for its small size. A depth limit matters
        // only if the child has placements of its own.
        if (s_.has_hidden_layers || c.expand_exactly ||
            (s_.max_depth != 0 && scene_.cells[child].placement_range.second > 0))
            level = 0;
        Frame f{FrameKind::lattice, child, child_node, parent, depth, local, w0};
        f.placement = p;
        f.linear = m;
        f.extent = extent;
        f.child_instances = c.instance_count;
        f.child_expand_exactly = c.expand_exactly;
        f.child_layer = c.first_visible_layer;
        // Explicit offsets have no column and row indices, so they go to the list. So does a
        // lattice whose index rectangle is degenerate, while an empty rectangle means that nothing
        // is visible.
        if (!p.explicit_offsets) {
            const IndexRectangle rect = visible_index_rectangle(p, extent, local);
            if (!rect.degenerate) {
                if (!rect.empty) lattice_branch(f, c, level, rect);
                return;
            }
        }
        list_branch(f, c, level, n);
    }

    // From 0 for elements large enough to open to 3 for the smallest; one side reaching a
    // threshold is enough. With min_cell_pixels 5, an element of 8 by 1 pixels is level 0, 2 by 1
    // is 1, 1 by 0.5 is 2 and 0.3 by 0.2 is 3. With min_cell_pixels 1, level 1 cannot occur, as
    // both thresholds are then 1.
    int element_level(const FloatBox& ew) const {
        const double mcp = s_.min_cell_pixels;
        if (mcp <= 0 || s_.pixels_per_unit_x <= 0 || s_.pixels_per_unit_y <= 0) return 0;
        const double w = s_.pixels_per_unit_x * (ew.max[0] - ew.min[0]);
        const double h = s_.pixels_per_unit_y * (ew.max[1] - ew.min[1]);
        if (w >= mcp || h >= mcp) return 0;
        if (w >= std::min(mcp, 1.6) || h >= std::min(mcp, 1.6)) return 1;
        if (w >= std::min(mcp, 0.4) || h >= std::min(mcp, 0.4)) return 2;
        return 3;
    }

    // Describes the whole index rectangle by its first element and two steps; `o` must be the
    // origin of element (c0, r0).
    AtlasBlock make_block(const Frame& f, int level, const IndexRectangle& rect, const std::array<double, 2>& o) {
        const int64_t slot = scene_.cells[f.cell].geometry_slot;
        AtlasBlock b;
        b.cell = static_cast<uint32_t>(f.cell);
        b.mode = level == 1 ? 1 : 2;
        // All bits set marks a cell without a geometry slot.
        b.slot = slot < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(slot);
        b.flag = level == 1 && slot >= 0 ? 1 : 0;
        b.columns = rect.c1 - rect.c0 + 1;
        b.rows = rect.r1 - rect.r0 + 1;
        b.transform = element_transform(f.transform, f.linear, o);
        const AffineTransform& t = f.transform;
        const auto& cv = f.placement.column_vector;
        const auto& rv = f.placement.row_vector;
        // Steps are directions, so the translation of the parent transform is left out.
        b.world_column_step = {(t.m00 * cv[0] + t.m01 * cv[1]) / user_to_database,
                               (t.m10 * cv[0] + t.m11 * cv[1]) / user_to_database};
        b.world_row_step = {(t.m00 * rv[0] + t.m01 * rv[1]) / user_to_database,
                            (t.m10 * rv[0] + t.m11 * rv[1]) / user_to_database};
        return b;
    }

    void lattice_branch(Frame& f, const CellSummary& c, int level, const IndexRectangle& rect) {
        const ViewportPlacement& p = f.placement;
        // The limits are inclusive and widened to 64 bits before adding 1: columns 3 to 5 and rows
        // 0 to 1 give 6 elements.
        const uint64_t nv = (uint64_t{rect.c1} - rect.c0 + 1) * (uint64_t{rect.r1} - rect.r0 + 1);
        const uint64_t total = saturating_multiply(c.instance_count, nv);
        if (nv == 0 || c.instance_count == 0 || total == 0) return;
        const uint64_t remaining = s_.remaining_instances();
        const uint32_t corners[4][2] = {{rect.c0, rect.r0}, {rect.c0, rect.r1}, {rect.c1, rect.r0}, {rect.c1, rect.r1}};
        FloatBox u{};
        std::array<double, 2> first{};
        // The outermost elements of a lattice lie at its corners, so four boxes bound the whole
        // rectangle. The first corner's origin is kept for the block or the single element.
        for (int k = 0; k < 4; ++k) {
            std::array<double, 2> o;
            if (!element_origin(scene_, p, corners[k][0], corners[k][1], o)) return;
            if (k == 0) first = o;
            const FloatBox b = shifted_box(f.extent, o);
            u = k == 0 ? b : box_union(u, b);
        }
        // Left as a lambda because only the density fallbacks need these bounds.
        const auto subarray = [&] {
            return subarray_world_bounds(scene_, p, f.transform, rect.c0, rect.c1, rect.r0, rect.r1, c.bounds);
        };
        const uint32_t child = static_cast<uint32_t>(f.cell);
        const bool block_room = nv <= max_block_elements && s_.atlas_blocks.size() < max_atlas_blocks;
        // At the smallest level nothing is expanded. Painting as a lattice needs columns that run
        // along x and rows along y; otherwise one box covers the rectangle.
        if (level == 3) {
            s_.tally(total);
            if (p.column_vector[1] == 0 && p.row_vector[0] == 0 &&
                s_.paint_density_lattice(f.cell, p, f.linear, f.transform, c.bounds, rect.c0, rect.c1, rect.r0,
                                         rect.r1))
                return;
            add_density_proxy(s_, child, c.first_visible_layer, 1, subarray());
            return;
        }
        // One atlas block stands for all nv elements, however many they are, provided the child's
        // atlas image is ready.
        if (level != 0) {
            s_.tally(total);
            if (proxy_ready(f.cell) && block_room)
                s_.atlas_blocks.push_back(make_block(f, level, rect, first));
            else
                add_density_proxy(s_, child, c.first_visible_layer, 1, subarray());
            return;
        }
        bool expand = c.expand_exactly || total <= remaining;
        if (!expand && remaining > 0) {
            // When the full total is too large, only the share of the rectangle inside the window
            // is weighed against the budget: 1000 instances with half the width and a tenth of the
            // height visible count as 50, which fits when 60 remain.
            const long double fx = axis_fraction(u.min[0], u.max[0], f.local_window.min[0], f.local_window.max[0]);
            const long double fy = axis_fraction(u.min[1], u.max[1], f.local_window.min[1], f.local_window.max[1]);
            expand = fy * static_cast<long double>(total) * fx <= static_cast<long double>(remaining);
        }
        if (expand) {
            // A single element needs no frame of its own and is entered at once.
            if (nv == 1) {
                enter(f.cell, f.node, element_transform(f.transform, f.linear, first), f.depth + 1);
                return;
            }
            f.kind = FrameKind::lattice;
            f.c0 = rect.c0;
            f.c1 = rect.c1;
            f.r0 = rect.r0;
            // Elements left: row-major over the rectangle, counted from 0.
            f.next = 0;
            f.end = nv;
            stack_.push_back(f);
            return;
        }
        // Too many instances to expand although the elements are large: an atlas block if every
        // condition holds, else one box around the rectangle.
        s_.tally(total);
        if (s_.min_cell_pixels > 0 && !s_.has_hidden_layers && s_.max_depth == 0 && placement_is_integral_grid(p) &&
            proxy_ready(f.cell) && block_room) {
            AtlasBlock b = make_block(f, 2, rect, first);
            b.flag = 0;
            s_.atlas_blocks.push_back(b);
            return;
        }
        add_density_proxy(s_, child, c.first_visible_layer, 1, transform_box_bounds(u, f.transform));
    }

    // Handles placements without a usable index rectangle, where visibility has to be tested
    // element by element.
    void list_branch(Frame& f, const CellSummary& c, int level, uint64_t n) {
        const ViewportPlacement& p = f.placement;
        const uint64_t total = saturating_multiply(c.instance_count, n);
        if (c.instance_count == 0) return;
        const uint32_t child = static_cast<uint32_t>(f.cell);
        const uint64_t used = s_.used_instances();
        const uint64_t cap = std::min<uint64_t>(s_.max_instances, max_exact_boxes);
        // All n elements must fit below the cap, counting those out of view: with 4000 used and a
        // cap of 4096, a list of 100 is refused. `used < cap` comes first so that the subtraction
        // cannot wrap.
        const bool atlas = (level == 1 || level == 2) && proxy_ready(f.cell) && used < cap && n <= cap - used;
        if ((level == 3 && n > max_exact_boxes) || ((level == 1 || level == 2) && !atlas)) {
            // Explicit offsets take the parent's world box instead of bounds of their own.
            const FloatBox b = p.explicit_offsets ? f.world_bounds : lattice_world_bounds(scene_, p, f.transform, c.bounds);
            if (!boxes_meet(b, s_.window)) return;
            s_.tally(total);
            add_density_proxy(s_, child, c.first_visible_layer, 1, b);
            return;
        }
        if (level == 3) {
            std::vector<FloatBox> boxes;
            visible_element_boxes(scene_, p, f.extent, f.local_window, boxes, c.bounds, f.transform, f.linear);
            // A list with no element in view leaves no tally and no box.
            if (!scene_.ok() || boxes.empty()) return;
            s_.tally(total);
            // If the boxes cannot be painted one by one, their union becomes a single proxy.
            if (!s_.paint_density_boxes(f.cell, boxes)) {
                FloatBox all = boxes[0];
                for (const FloatBox& b : boxes) all = box_union(all, b);
                add_density_proxy(s_, child, c.first_visible_layer, 1, all);
            }
            return;
        }
        if (level != 0) {
            std::vector<AffineTransform> transforms;
            visible_element_transforms(scene_, p, f.extent, f.local_window, transforms, f.transform, f.linear);
            if (!scene_.ok() || transforms.empty()) return;
            const int64_t slot = scene_.cells[f.cell].geometry_slot;
            // Adds one proxy per visible element, since a list has no common step that a block
            // could use.
            for (const AffineTransform& t : transforms)
                s_.atlas_proxies.push_back({child, static_cast<uint32_t>(level),
                                            slot < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(slot),
                                            level == 1 && slot >= 0 ? 1u : 0u, t});
            s_.tally(total);
            return;
        }
        const FloatBox u = repetition_local_bounds(scene_, p, f.extent);
        if (!scene_.ok() || !boxes_meet(u, f.local_window)) return;
        // Stepping through such a list would mostly fold elements into a box anyway, so the box is
        // added directly.
        if (!c.expand_exactly && n > max_budgeted_list && s_.remaining_instances() < total) {
            s_.tally(total);
            add_density_proxy(s_, child, c.first_visible_layer, 1, transform_box_bounds(u, f.transform));
            return;
        }
        // Whether an element is opened is left to step_list(), which sees the budget as it stands
        // when that element's turn comes.
        f.kind = FrameKind::list;
        f.next = 0;
        f.end = n;
        stack_.push_back(f);
    }

    void step_lattice() {
        Frame& f = stack_.back();
        if (f.next >= f.end) {
            stack_.pop_back();
            return;
        }
        const uint64_t width = uint64_t{f.c1} - f.c0 + 1;
        // Row-major: with columns 3 to 5 and first row 2, element 4 is column 3 + 4 % 3 = 4 and
        // row 2 + 4 / 3 = 3.
        const uint32_t column = static_cast<uint32_t>(f.c0 + f.next % width);
        const uint32_t row = static_cast<uint32_t>(f.r0 + f.next / width);
        ++f.next;
        std::array<double, 2> o;
        if (!element_origin(scene_, f.placement, column, row, o)) return;
        // Taken out of the frame first, because enter() may push and so move the stack's storage.
        const uint64_t cell = f.cell, node = f.node, depth = f.depth + 1;
        const AffineTransform t = element_transform(f.transform, f.linear, o);
        enter(cell, node, t, depth);
    }

    void step_list() {
        Frame& f = stack_.back();
        if (f.next >= f.end) {
            // Copied before the pop, which destroys the frame that the folded box is read from.
            const Frame done = f;
            stack_.pop_back();
            if (done.folded)
                add_density_proxy(s_, static_cast<uint32_t>(done.cell), done.child_layer, 1,
                                  transform_box_bounds(done.folded_box, done.transform));
            return;
        }
        std::array<double, 2> o;
        if (!nth_element_origin(scene_, f.placement, f.next++, o)) return;
        const FloatBox box = shifted_box(f.extent, o);
        if (!boxes_meet(box, f.local_window)) return;
        if (!f.child_expand_exactly) {
            const uint64_t used = s_.used_instances(), budget = s_.max_instances, count = f.child_instances;
            bool expand;
            // An element is opened if its full count fits, or if its visible share does. Once the
            // budget is used up, only a child with an instance count of 0 goes on.
            if (used < budget) {
                expand = budget - used >= count;
                if (!expand) {
                    const long double fx = axis_fraction(box.min[0], box.max[0], f.local_window.min[0], f.local_window.max[0]);
                    const long double fy = axis_fraction(box.min[1], box.max[1], f.local_window.min[1], f.local_window.max[1]);
                    expand = fx * fy * static_cast<long double>(count) <= static_cast<long double>(budget - used);
                }
            } else {
                expand = count == 0;
            }
            if (!expand) {
                // Elements that do not fit are tallied now but drawn later as one common box, so a
                // long list adds one proxy rather than thousands.
                s_.tally(count);
                f.folded_box = f.folded ? box_union(f.folded_box, box) : box;
                f.folded = true;
                return;
            }
        }
        const uint64_t cell = f.cell, node = f.node, depth = f.depth + 1;
        const AffineTransform t = element_transform(f.transform, f.linear, o);
        enter(cell, node, t, depth);
    }
};

}  // namespace

// Returning true for a hidden or distant item means carry on; false stops the loop over the
// candidates.
bool emit_cell_geometry(const ViewportScene& scene, uint64_t cell, const FloatBox& local, ViewportQueryState& state,
                        const AffineTransform& t, const std::array<double, 4>& world_box) {
    if (!scene.ok() || cell >= scene.cell_count()) return false;
    return for_each_candidate(scene, cell, local, [&](uint64_t g) -> bool {
        const ViewportGeometry geometry = scene.geometry_record(g);
        if (!scene.ok() || geometry.layer >= state.hidden_layers.size()) return false;
        // Buckets select candidates only coarsely, so each record's own box is still compared with
        // the window.
        if (state.hidden_layers[geometry.layer] || !boxes_meet(user_box(geometry.bounds), local)) return true;
        state.tally(1);
        return state.emit_inline_geometry(geometry, t, world_box);
    });
}

// Adds a record's cost to the caller's running totals, leaving the state's inline totals alone.
// False means that the record does not fit, that its layer lies outside the table or that the
// scene failed.
bool collect_inline_candidate(ViewportQueryState& state, const FloatBox& local, uint64_t& vertex_total,
                              uint64_t& byte_total, std::vector<InlineCandidate>& candidates, uint64_t geometry) {
    const ViewportScene& scene = *state.scene;
    const ViewportGeometry record = scene.geometry_record(geometry);
    if (!scene.ok() || record.layer >= state.hidden_layers.size()) return false;
    if (state.hidden_layers[record.layer] || !boxes_meet(user_box(record.bounds), local)) return true;
    state.tally(1);
    const InlineCost cost = inline_cost(record);
    if (cost.vertices > inline_vertex_budget - vertex_total || cost.bytes > inline_byte_budget - byte_total)
        return false;
    vertex_total += cost.vertices;
    byte_total += cost.bytes;
    // Keeps only layer and index, which is enough to sort; flat_content() reads the record again
    // afterwards.
    candidates.push_back({record.layer, geometry});
    return true;
}

void visit_query_cell(ViewportQueryState& state, uint64_t cell, uint64_t path_node, const AffineTransform& transform,
                      uint64_t depth) {
    // The walk object lives for this call alone; all results remain in the state.
    QueryWalk(state).run(cell, path_node, transform, depth);
}

}  // namespace zelk
