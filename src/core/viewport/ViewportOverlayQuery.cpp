/*
 * Finds which placed cells show labels, ports or connections inside a window, and packs their
 * transforms into a byte packet. run_overlay_query starts at the top cell; visit_overlay_cell then
 * walks down the hierarchy, asks overlay_subtree_bounds whether a branch can reach the window, and
 * records one transform for each occurrence whose own overlays may be seen. The state object is
 * shared by these steps: it keeps memoized subtree boxes, each cell's own overlay box, the
 * collected transforms and the truncated flag. encode_overlay_result runs last, since it only
 * reads the collected lists. Both walks use an explicit stack instead of recursion, so a deep
 * hierarchy does not use up the call stack.
 */
#include "object/Units.hpp"
#include "viewport/ViewportOverlayQuery.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "viewport/ViewportPlacementWindow.hpp"

namespace zelk {

namespace {


// The first box is copied, not merged, because `into` may still hold zeros: merging a box from 5
// to 6 into it would wrongly stretch the result back to 0.
void unite(FloatBox& into, bool& has, const FloatBox& box) {
    if (!has) {
        into = box;
        has = true;
        return;
    }
    into.min[0] = std::min(into.min[0], box.min[0]);
    into.min[1] = std::min(into.min[1], box.min[1]);
    into.max[0] = std::max(into.max[0], box.max[0]);
    into.max[1] = std::max(into.max[1], box.max[1]);
}

// viewport_no_index carries over to the children: below a placement without a node, nothing has a
// node.
uint64_t child_node_of(const OverlayQueryState& state, uint64_t node, uint64_t placement) {
    return node == viewport_no_index ? viewport_no_index : state.context->child_node(node, placement);
}

// An occurrence without a node cannot be hidden by node; cell_hidden is still checked for its
// cell.
bool child_hidden(const OverlayQueryState& state, uint64_t node) {
    return node != viewport_no_index && state.context->node_hidden(node);
}

// Equal keys must mean equal subtree boxes. With a depth limit, the same cell reached at depth 1
// and at depth 3 has different levels left below it, so the depth has to be part of the key.
OverlayMemoKey memo_key(const OverlayQueryState& state, uint64_t cell, uint64_t node, uint64_t depth) {
    // Without a depth limit the answer does not depend on the depth.
    return {cell, node, state.max_depth == 0 ? 0 : depth};
}

}  // namespace

// Scene and context are kept as pointers and must outlive the state. The per-cell tables are sized
// here, so later code can index them by any cell number below cell_count(). Overlay boxes start as
// unknown and are computed when a subtree is first measured.
OverlayQueryState::OverlayQueryState(const ViewportScene& scene_, OverlayQueryContext& context_,
                                     const FloatBox& window_, uint64_t max_instances_, uint64_t max_depth_,
                                     double pixels_per_unit_x_, double pixels_per_unit_y_, double min_cell_pixels_,
                                     std::vector<bool> hidden_layers_)
    : scene(&scene_),
      context(&context_),
      window(window_),
      max_instances(max_instances_),
      max_depth(max_depth_),
      pixels_per_unit_x(pixels_per_unit_x_),
      pixels_per_unit_y(pixels_per_unit_y_),
      min_cell_pixels(min_cell_pixels_),
      hidden_layers(std::move(hidden_layers_)),
      cell_transforms(scene_.cell_count()),
      own_overlay_bounds(scene_.cell_count(), FloatBox{{0, 0}, {0, 0}}),
      has_own_overlay(scene_.cell_count(), false),
      own_overlay_known(scene_.cell_count(), false) {}

// Box of the cell's own overlays in its own frame and in user units, child cells not included. The
// result is false when nothing contributes, and `out` then carries no usable box. The hidden-layer
// filter applies to labels only; ports and connections count whatever their layer.
bool local_overlay_bounds(const OverlayQueryState& state, uint64_t cell, FloatBox& out) {
    const ViewportScene& scene = *state.scene;
    if (cell >= scene.cell_count()) return false;
    bool found = false;
    const OverlayPointBounds add{found, out};
    const ViewportCell& record = scene.cells[cell];
    for (uint64_t i = 0; i < record.label_range.second; ++i) {
        const uint64_t index = record.label_range.first + i;
        // Indices only grow within the range, so the first one past the end of the table ends the
        // loop.
        if (index >= scene.labels.size()) break;
        const ViewportLabel& label = scene.labels[index];
        if (label.layer < state.hidden_layers.size() && state.hidden_layers[label.layer]) continue;
        add(Vec2{label.origin[0] * database_to_user, label.origin[1] * database_to_user});
    }
    for (uint64_t i = 0; i < record.port_range.second; ++i) {
        const uint64_t index = record.port_range.first + i;
        if (index >= scene.ports.size()) break;
        const ViewportPort& port = scene.ports[index];
        const double x = to_user_units(port.center[0]), y = to_user_units(port.center[1]);
        add(Vec2{x, y});
        // A planar port covers a square around its centre: a width of 10 user units at (0, 0) adds
        // the corners (-5, -5) and (5, 5). Other kinds, or a zero width, count as the centre point
        // alone.
        if (port.kind == static_cast<uint32_t>(ViewportPortKind::planar) && port.width != 0) {
            const double h = std::fabs(to_user_units(port.width)) / 2;
            add(Vec2{x - h, y - h});
            add(Vec2{x + h, y + h});
        }
    }
    for (uint64_t i = 0; i < record.connection_range.second; ++i) {
        const uint64_t index = record.connection_range.first + i;
        if (index >= scene.connections.size()) break;
        const ViewportConnection& connection = scene.connections[index];
        const double ax = to_user_units(connection.centers[0][0]), ay = to_user_units(connection.centers[0][1]);
        const double bx = to_user_units(connection.centers[1][0]), by = to_user_units(connection.centers[1][1]);
        add(Vec2{ax, ay});
        add(Vec2{bx, by});
        // Each end adds one more point, moved from its centre against its normal by a sixth of the
        // distance between the centres: for centres 6 units apart, by the normal times 1.
        // Coinciding centres give a distance of 0 and would add nothing new.
        if (ax != bx || ay != by) {
            const double l = std::hypot(ax - bx, ay - by) / 6;
            const auto& na = connection.normals[0];
            const auto& nb = connection.normals[1];
            add(Vec2{ax - l * na[0], ay - l * na[1]});
            add(Vec2{bx - l * nb[0], by - l * nb[1]});
        }
    }
    return found;
}

// Box, in the cell's own frame, of the overlays of a cell and everything placed below it. Children
// are summed first: start opens a frame or yields a result at once, finish stores the result in
// the memo, and `returned` tells the loop that a child's box waits to be merged into the frame now
// on top.
bool overlay_subtree_bounds(OverlayQueryState& state, uint64_t cell, uint64_t node, uint64_t depth,
                            FloatBox& out) {
    const ViewportScene& scene = *state.scene;
    struct Frame {
        uint64_t cell, node, depth, next;
        FloatBox box;
        bool found;
        ViewportPlacement record;
    };
    std::vector<Frame> stack;
    FloatBox result_box{};
    bool result_found = false, returned = false;

    const auto finish = [&](const Frame& f) {
        state.subtree_memo[memo_key(state, f.cell, f.node, f.depth)] = {f.box, f.found, true};
        result_box = f.box;
        result_found = f.found;
        returned = true;
    };
    // Starts the subtree of (c, n, d): a frame, or a result at once.
    const auto start = [&](uint64_t c, uint64_t n, uint64_t d) {
        const OverlayMemoKey key = memo_key(state, c, n, d);
        if (auto it = state.subtree_memo.find(key); it != state.subtree_memo.end()) {
            // A subtree still being summed is met again only through a cycle.
            result_box = it->second.box;
            // An entry that is not done belongs to a frame still on the stack. It counts as empty
            // here, which ends the walk round a cycle.
            result_found = it->second.done && it->second.found;
            returned = true;
            return;
        }
        Frame f{c, n, d, 0, FloatBox{{0, 0}, {0, 0}}, false, {}};
        if (!scene.ok() || c >= scene.cell_count() || state.context->cell_hidden(c)) {
            finish(f);
            return;
        }
        // Own boxes are memoized per cell, apart from the subtree memo, because one cell may be
        // summed under many nodes and depths. visit_overlay_cell also reads them and relies on
        // this step having run.
        if (!state.own_overlay_known[c]) {
            FloatBox own{{0, 0}, {0, 0}};
            state.has_own_overlay[c] = local_overlay_bounds(state, c, own);
            state.own_overlay_bounds[c] = own;
            state.own_overlay_known[c] = true;
        }
        if (state.has_own_overlay[c]) {
            f.box = state.own_overlay_bounds[c];
            f.found = true;
        }
        // The limit counts levels from the top: with max_depth 1 the top cell at depth 0 already
        // stops here and contributes its own overlays only.
        if (state.max_depth != 0 && d + 1 >= state.max_depth) {
            finish(f);
            return;
        }
        // The unfinished entry must be in the memo before any child is started, or a cell that
        // contains itself would push frames without end.
        state.subtree_memo.emplace(key, OverlayMemoValue{});
        stack.push_back(f);
    };

    start(cell, node, depth);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (returned) {  // a child's subtree came back to f
            returned = false;
            if (result_found) {
                // f.record is still the placement whose child has just finished. The child's box
                // is first taken through the placement, then widened to cover all elements of its
                // repetition.
                const FloatBox e = transform_box_bounds(result_box, placement_transform(f.record));
                const FloatBox u = repetition_local_bounds(scene, f.record, e);
                // After a scene failure each frame finishes with what it has so far, so the stack
                // unwinds without reading more placements.
                if (!scene.ok()) {
                    const Frame done = f;
                    stack.pop_back();
                    finish(done);
                    continue;
                }
                unite(f.box, f.found, u);
            }
        }
        const ViewportCell& record = scene.cells[f.cell];
        if (f.next >= record.placement_range.second) {
            // The frame is copied before the pop, because `f` refers to the stack element that the
            // pop destroys.
            const Frame done = f;
            stack.pop_back();
            finish(done);
            continue;
        }
        // The counter moves on before the child is started, so the frame resumes with the
        // following placement.
        const uint64_t p = record.placement_range.first + f.next++;
        const ViewportPlacement placement = scene.placement_record(p);
        if (!scene.ok() || placement.child >= scene.cell_count()) {
            const Frame done = f;
            stack.pop_back();
            finish(done);
            continue;
        }
        // A repetition without elements must not add its child's box.
        if (placement.instance_count() == 0) continue;
        const uint64_t child_node = child_node_of(state, f.node, p);
        if (child_hidden(state, child_node)) continue;
        f.record = placement;
        start(placement.child, child_node, f.depth + 1);  // f may move
    }
    out = result_box;
    return result_found;
}

// Walks the occurrences below one cell and appends a transform to state.cell_transforms for each
// one whose own overlays meet the window. A frame works through one placement at a time:
// begin_placement picks the range of elements to try, and the loop then takes one element per turn
// and enters the child.
void visit_overlay_cell(OverlayQueryState& state, uint64_t cell, uint64_t node, const AffineTransform& transform,
                        uint64_t depth) {
    const ViewportScene& scene = *state.scene;
    enum class Mode { integral, lattice, list };
    struct Frame {
        uint64_t cell, node, depth;
        AffineTransform transform;
        FloatBox local;  // the window in the cell's frame
        uint64_t next = 0;
        bool active = false;
        // The placement being walked.
        ViewportPlacement record;
        uint64_t child_node = viewport_no_index;
        AffineTransform linear;
        FloatBox extent;
        Mode mode = Mode::list;
        // The index ranges include both ends, so 0 to -1 is an empty one.
        int64_t i0 = 0, i1 = -1, j0 = 0, j1 = -1, i = 0, j = 0;
        uint64_t k = 0;
    };
    std::vector<Frame> stack;

    // Steps on entering an occurrence; a frame when its placements are walked.
    const auto enter = [&](uint64_t c, uint64_t n, const AffineTransform& t, uint64_t d) {
        if (state.truncated || !scene.ok() || c >= scene.cell_count()) return;
        FloatBox b;
        // One test of the whole subtree's box drops a branch that cannot reach the window. The
        // call also has to come before the reads of has_own_overlay and own_overlay_bounds below,
        // which it fills in for this cell.
        if (!overlay_subtree_bounds(state, c, n, d, b) || !boxes_meet(transform_box_bounds(b, t), state.window)) return;
        if (state.max_depth != 0 && d >= state.max_depth && c != scene.top_cell) return;
        if (state.has_own_overlay[c] && boxes_meet(transform_box_bounds(state.own_overlay_bounds[c], t), state.window)) {
            // Truncation is flagged only when one more transform is needed than allowed; exactly
            // max_instances transforms is still a complete result.
            if (state.transform_count >= state.max_instances) {
                state.truncated = true;
                return;
            }
            state.cell_transforms[c].push_back(t);
            ++state.transform_count;
        }
        if (state.max_depth != 0 && d + 1 >= state.max_depth) return;
        Frame f;
        f.cell = c;
        f.node = n;
        f.depth = d;
        f.transform = t;
        // Bringing the window into the cell's frame once lets element boxes be compared there
        // without transforming each of them to the top.
        f.local = inverse_transform_bounds(t, state.window);
        stack.push_back(f);
    };

    // Sets up the elements of the frame's next placement; false to skip it.
    const auto begin_placement = [&](Frame& f, const ViewportPlacement& rec, uint64_t p) {
        const uint64_t child_node = child_node_of(state, f.node, p);
        if (child_hidden(state, child_node)) return false;
        FloatBox c;
        if (!overlay_subtree_bounds(state, rec.child, child_node, f.depth + 1, c)) return false;
        if (rec.instance_count() == 0) return false;
        const AffineTransform m = placement_transform(rec);
        // Only the size on screen matters, so the translation is left at zero. Both sides must be
        // under the limit: with a limit of 4 pixels and 2 pixels per unit, a child of 1.5 by 1
        // units (3 by 2 pixels) is skipped, while one of 1.5 by 3 (6 pixels high) is walked.
        if (state.min_cell_pixels > 0 && state.pixels_per_unit_x > 0 && state.pixels_per_unit_y > 0) {
            const OverlayQueryContext::Summary s = state.context->cell_summary(rec.child, child_node, f.depth + 1);
            if (!scene.ok()) return false;
            if (!s.expand_exactly && scene.cells[rec.child].bounds_valid && s.first_visible_layer >= 0) {
                const FloatBox w = transform_box_bounds(s.bounds, compose_transform(f.transform, linear_part(m), {0, 0}));
                // Drawn as a proxy by the level-of-detail walk, without overlays.
                if ((w.max[0] - w.min[0]) * state.pixels_per_unit_x < state.min_cell_pixels &&
                    (w.max[1] - w.min[1]) * state.pixels_per_unit_y < state.min_cell_pixels)
                    return false;
            }
        }
        f.record = rec;
        f.child_node = child_node;
        f.linear = m;
        f.extent = transform_box_bounds(c, m);
        f.k = 0;
        // Listed offsets have no grid to solve for the window, so the box of the whole repetition
        // is tested first and the loop then tests each element.
        if (rec.explicit_offsets) {
            if (!boxes_meet(repetition_local_bounds(scene, rec, f.extent), f.local) || !scene.ok()) return false;
            f.mode = Mode::list;
        } else {
            const bool integral = placement_is_integral_grid(rec);
            if (!integral && (!boxes_meet(repetition_local_bounds(scene, rec, f.extent), f.local) || !scene.ok()))
                return false;
            f.mode = integral ? Mode::integral : Mode::lattice;
            // For a grid, the rows and columns that can reach the window are computed directly, so
            // a huge array costs only its visible part.
            const IndexRectangle window = visible_index_rectangle(rec, f.extent, f.local);
            if (window.degenerate) {
                // Steps too close to parallel to solve: one by one while small.
                if (rec.instance_count() > degenerate_lattice_limit) return false;
                // The whole grid is tried: 3 columns give j from 0 to 2. The counts are widened to
                // 64 bits before 1 is subtracted, so a count of 0 would give -1 and not wrap
                // round.
                f.j0 = 0, f.j1 = int64_t{rec.columns} - 1, f.i0 = 0, f.i1 = int64_t{rec.rows} - 1;
            } else {
                if (window.empty) return false;
                f.j0 = window.c0, f.j1 = window.c1;
                f.i0 = window.r0, f.i1 = window.r1;
            }
        }
        f.i = f.i0;
        f.j = f.j0;
        f.active = true;
        return true;
    };

    enter(cell, node, transform, depth);
    while (!stack.empty()) {
        // Every further visit would return at once.
        if (state.truncated || !scene.ok()) break;
        // This reference holds only until enter pushes a frame, which may move the stack's
        // storage.
        Frame& f = stack.back();
        if (!f.active) {
            const ViewportCell& record = scene.cells[f.cell];
            if (f.next >= record.placement_range.second) {
                stack.pop_back();
                continue;
            }
            const uint64_t p = record.placement_range.first + f.next++;
            const ViewportPlacement rec = scene.placement_record(p);
            if (!scene.ok() || rec.child >= scene.cell_count()) {
                stack.pop_back();
                continue;
            }
            // The result can be ignored: a skipped placement leaves `active` false, so the next
            // turn takes the following placement.
            begin_placement(f, rec, p);
            continue;
        }
        // The next element of the active placement.
        double px = 0, py = 0;
        bool visit = false;
        if (f.mode == Mode::list) {
            if (f.k >= f.record.explicit_offset_count) {
                f.active = false;
                continue;
            }
            std::array<int64_t, 2> point{};
            // A point that cannot be read ends this placement only; if the scene has failed as
            // well, the check at the top of the loop ends the walk.
            if (!scene.repetition_point(f.record, 0, 0, f.k++, point)) {
                f.active = false;
                continue;
            }
            px = point[0] * database_to_user;
            py = point[1] * database_to_user;
            visit = boxes_meet(shifted_box(f.extent, {px, py}), f.local);
        } else {
            if (f.i > f.i1) {
                f.active = false;
                continue;
            }
            // Row and column are read before the counters advance. Columns run fastest: with j
            // from 1 to 2 and i from 0 to 1, the (column, row) pairs are (1, 0), (2, 0), (1, 1),
            // (2, 1).
            const auto column = static_cast<uint32_t>(f.j), row = static_cast<uint32_t>(f.i);
            if (++f.j > f.j1) {
                f.j = f.j0;
                ++f.i;
            }
            if (f.mode == Mode::integral) {
                // An integral grid needs only the x step of its columns and the y step of its
                // rows: a column step of 10 and a base of 5 put column 3 at 35. No box test is
                // made here, since enter tests the subtree against the window anyway.
                px = column * (to_user_units(f.record.column_vector[0])) + to_user_units(f.record.base_point[0]);
                py = row * (to_user_units(f.record.row_vector[1])) + to_user_units(f.record.base_point[1]);
                visit = true;
            } else {
                std::array<int64_t, 2> point{};
                if (!scene.repetition_point(f.record, column, row, 0, point)) {
                    f.active = false;
                    continue;
                }
                px = point[0] * database_to_user;
                py = point[1] * database_to_user;
                visit = boxes_meet(shifted_box(f.extent, {px, py}), f.local);
            }
        }
        if (visit) {
            // The point found above supplies the element's whole translation, so only the linear
            // part of the placement transform is used.
            const AffineTransform child = compose_transform(f.transform, linear_part(f.linear), {px, py});
            const uint64_t child_cell = f.record.child, child_node = f.child_node, child_depth = f.depth + 1;
            enter(child_cell, child_node, child, child_depth);  // f may move
        }
    }
}

// A scene without overlays returns before any walk and leaves the collected lists as they were.
// Otherwise the walk starts at node 0 and depth 0.
void run_overlay_query(OverlayQueryState& state) {
    const ViewportScene& scene = *state.scene;
    if (scene.label_count() == 0 && scene.port_count() == 0 && scene.connection_count() == 0) return;
    visit_overlay_cell(state, scene.top_cell, 0, AffineTransform{}, 0);
}

// Writes a 32-byte header, 12 bytes per cell that has transforms and 24 bytes per transform: 2
// cells with 3 transforms take 32 + 24 + 72 = 128 bytes. On failure `payload` is left untouched,
// and an error recorded earlier is kept.
bool encode_overlay_result(const OverlayQueryState& state, std::vector<uint8_t>& payload, ErrorHandler& error) {
    constexpr uint64_t limit = std::numeric_limits<uint32_t>::max();
    uint64_t cells = 0;
    for (uint64_t c = 0; c < state.cell_transforms.size(); ++c)
        if (!state.cell_transforms[c].empty()) {
            ++cells;
            // The cell number itself is written as 32 bits too, so one that does not fit pushes
            // the count past the limit and fails the check below.
            if (c > limit) cells = limit + 1;
        }
    if (cells > limit || state.transform_count > limit) {
        if (!error.has_error()) error.error("Viewport overlay query result exceeds the packet limit.");
        return false;
    }
    payload.assign(32 + 12 * cells + 24 * state.transform_count, 0);
    uint8_t* p = payload.data();
    const auto put = [&p](const void* value, size_t size) {
        std::memcpy(p, value, size);  // little-endian host
        p += size;
    };
    const double wx = state.window.min[0], wy = state.window.min[1];
    const auto j = static_cast<uint32_t>(cells), t = static_cast<uint32_t>(state.transform_count);
    const uint32_t zero = 0;
    put(&wx, 8);
    put(&wy, 8);
    put(&j, 4);
    put(&t, 4);
    put(&zero, 4);
    put(&zero, 4);
    // Running position in the transform list that follows the cell table: counts of 2 and 3 give
    // first values of 0 and 2. It holds only because both loops go through the cells in the same
    // order.
    uint32_t first = 0;
    for (uint64_t c = 0; c < state.cell_transforms.size(); ++c) {
        const auto& list = state.cell_transforms[c];
        if (list.empty()) continue;
        const auto index = static_cast<uint32_t>(c), count = static_cast<uint32_t>(list.size());
        put(&index, 4);
        put(&first, 4);
        put(&count, 4);
        first += count;
    }
    for (const auto& list : state.cell_transforms)
        for (const AffineTransform& m : list) {
            // Translations are stored relative to the window's lower corner, and subtracted as
            // doubles before narrowing. Near 100000 a float moves in steps of about 0.008, so an
            // offset of 0.001 would be lost if the absolute position were stored. The linear part
            // goes column by column.
            const float values[6] = {static_cast<float>(m.m00), static_cast<float>(m.m10),
                                     static_cast<float>(m.m01), static_cast<float>(m.m11),
                                     static_cast<float>(m.tx - wx), static_cast<float>(m.ty - wy)};
            put(values, sizeof values);
        }
    return true;
}

}  // namespace zelk
