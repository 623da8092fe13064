// Pieces of the viewer query that the packet does not show one by one:
// array windows, the proxy list rules, first visible layers, subtree
// summaries and the budgets of inline geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "viewport/ViewportPlacementWindow.hpp"
#include "viewport/ViewportQueryState.hpp"
#include "viewport/ViewportScene.hpp"

using namespace zelk;

namespace {

// Builds small scenes by hand and checks the query pieces against numbers that can be worked out
// on paper. Scene tables hold lengths in 1/100000 of a user unit, while windows, summaries and
// proxies are in user units, so a step of 100000 moves an element by 1. The tables are linked by
// index: a cell's ranges give a first index and a count into the placement or geometry table, and
// a placement names its child cell. A query state carries memos, budgets and output lists from
// call to call, so the tests build a fresh state after changing a scene or its filters.
ViewportPlacement array_placement(uint32_t columns, uint32_t rows, std::array<double, 2> column_step,
                                  std::array<double, 2> row_step, std::array<double, 2> origin = {0, 0}) {
    ViewportPlacement p;
    p.columns = columns;
    p.rows = rows;
    p.column_vector = column_step;
    p.row_vector = row_step;
    p.base_point = origin;
    // The cast drops the fraction, so only base_point keeps it: 12345.5 stays there while origin
    // becomes 12345.
    p.origin = {static_cast<int64_t>(origin[0]), static_cast<int64_t>(origin[1])};
    return p;
}

// Cells 0..n-1, one layer per cell record given; no geometry.
void plain_scene(ViewportScene& scene, uint64_t cells, uint64_t layers) {
    // The three per-cell tables are indexed by the same cell number and must have the same length.
    scene.cells.resize(cells);
    scene.distinct_layers.resize(cells);
    scene.cell_grids.resize(cells);
    for (uint64_t k = 0; k < layers; ++k) {
        ViewportLayer layer;
        layer.layer = static_cast<uint32_t>(k);
        // Red carries the layer number, which lets a test tell from a colour which layer it came
        // from.
        layer.color = {static_cast<uint8_t>(k), 0, 0, 255};
        scene.layers.push_back(layer);
    }
}

ViewportQueryState make_state(const ViewportScene& scene, const ViewportVisibility& visibility,
                              FloatBox window = {{0, 0}, {100, 100}}) {
    ViewportQueryState::Request request;
    request.window = window;
    request.max_instances = 1000;
    // One flag per layer, true meaning hidden; here every layer is visible.
    return ViewportQueryState(scene, nullptr, visibility, std::vector<bool>(scene.layer_count(), false), request);
}

}  // namespace

// Index rectangles are inclusive at both ends. Steps that are both nonzero but parallel cannot be
// solved for a column and a row, so that case is reported as degenerate and empty together.
TEST(ViewportPlacementWindow, IndexRectangles) {
    struct Case {
        const char* name;
        ViewportPlacement placement;
        FloatBox window;
        bool empty, degenerate;
        uint32_t c0, c1, r0, r1;
    };
    const FloatBox unit{{0, 0}, {1, 1}};
    const Case cases[] = {
        // Every column at one place.
        {"stacked columns seen", array_placement(5, 1, {0, 0}, {0, 0}, {0.5, 0.5}), {{0, 0}, {2, 2}}, false, false, 0,
         4, 0, 0},
        {"stacked columns missed", array_placement(5, 1, {0, 0}, {0, 0}, {0.5, 0.5}), {{5, 5}, {6, 6}}, true, false,
         0, 0, 0, 0},
        {"parallel rotated steps", array_placement(2, 2, {100000, 100000}, {200000, 200000}, {0.5, 0}), {{0, 0}, {9, 9}},
         true, true, 0, 0, 0, 0},
        // Element 9 spans [9, 10]; a window ending at 9 touches it.
        {"touching the last element", array_placement(10, 1, {100000, 0.5}, {0, 0}, {0, 0.5}), {{8.5, 0}, {9, 1}},
         false, false, 8, 9, 0, 0},
    };
    for (const Case& c : cases) {
        const IndexRectangle r = visible_index_rectangle(c.placement, unit, c.window);
        EXPECT_EQ(r.empty, c.empty) << c.name;
        EXPECT_EQ(r.degenerate, c.degenerate) << c.name;
        // An empty result has no meaningful indices, so they are compared only when something is
        // visible.
        if (!r.empty) {
            EXPECT_EQ(r.c0, c.c0) << c.name;
            EXPECT_EQ(r.c1, c.c1) << c.name;
            EXPECT_EQ(r.r0, c.r0) << c.name;
            EXPECT_EQ(r.r1, c.r1) << c.name;
        }
    }
}

// The rectangle may hold elements that miss the window, but must not lose one that meets it. The
// test finds the meeting elements by brute force over all 1200 and checks each against the
// rectangle.
TEST(ViewportPlacementWindow, RotatedLatticeRectangleHoldsEveryMeetingElement) {
    // A sheared, rotated 40 × 30 lattice: every element whose box meets the
    // window lies in the rectangle, and the rectangle is not the whole array.
    const ViewportPlacement p = array_placement(40, 30, {300000.5, 100000}, {-100000, 250000}, {12345.5, -777});
    const FloatBox extent{{-0.5, -0.25}, {1.5, 0.75}};
    // A fixed seed repeats the same windows on each run, so the trial number printed on failure
    // can be reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> position(-80, 140), size(0, 30);
    uint64_t total_inside = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const double x = position(random), y = position(random);
        const FloatBox window{{x, y}, {x + size(random), y + size(random)}};
        const IndexRectangle r = visible_index_rectangle(p, extent, window);
        for (uint32_t row = 0; row < p.rows; ++row)
            for (uint32_t column = 0; column < p.columns; ++column) {
                // The fractional base point and steps are summed first and scaled to user units
                // afterwards, giving the element's offset for the box test.
                const double ox = (p.base_point[0] + column * p.column_vector[0] + row * p.row_vector[0]) / 1e5;
                const double oy = (p.base_point[1] + column * p.column_vector[1] + row * p.row_vector[1]) / 1e5;
                if (!boxes_meet(shifted_box(extent, {ox, oy}), window)) continue;
                ++total_inside;
                ASSERT_FALSE(r.empty) << trial;
                EXPECT_TRUE(r.c0 <= column && column <= r.c1 && r.r0 <= row && row <= r.r1) << trial;
            }
        // Both ends count, hence the + 1 on each side. Without this bound, a function that
        // returned the full array each time would pass.
        if (!r.empty) EXPECT_LT(uint64_t{r.c1 - r.c0 + 1} * (r.r1 - r.r0 + 1), uint64_t{40} * 30) << trial;
    }
    // Guards against a run in which no element met a window and the checks above were skipped.
    EXPECT_GT(total_inside, 0u);
}

// A proxy enters the list only if its layer exists and its box overlaps the window by more than an
// edge. The list stops at 65536 entries. Without filters the last one becomes a merged box for
// everything that no longer fits; with filters nothing is merged and the query aborts.
TEST(ViewportPlacementWindow, DensityProxyListLimits) {
    ViewportScene scene;
    plain_scene(scene, 1, 2);
    ViewportVisibility visibility;
    ViewportQueryState state = make_state(scene, visibility);
    add_density_proxy(state, 0, 1, 1, {{100, 0}, {200, 50}});  // touches the window only
    add_density_proxy(state, 0, 2, 1, {{0, 0}, {1, 1}});       // no such layer
    add_density_proxy(state, 0, -1, 1, {{0, 0}, {1, 1}});
    EXPECT_TRUE(state.density_proxies.empty());
    // Fills all but the last entry, so that the next two boxes both have to share that one.
    for (int k = 0; k < 65535; ++k) add_density_proxy(state, 0, 1, 0, {{1, 1}, {2, 2}});
    add_density_proxy(state, 0, 0, 0, {{-5, 3}, {4, 4}});
    add_density_proxy(state, 0, 1, 0, {{50, 50}, {300, 60}});
    ASSERT_EQ(state.density_proxies.size(), 65536u);
    const DensityProxy& overflow = state.density_proxies.back();
    EXPECT_EQ(overflow.cell, 0xFFFFFFFFu);
    EXPECT_EQ(overflow.subtree, 1u);
    EXPECT_EQ(overflow.color[0], 0);  // the first merged box's colour stays
    // Boxes are clipped to the 100 × 100 window before merging: (-5, 3)–(4, 4) becomes (0, 3)–(4,
    // 4), and (50, 50)–(300, 60) becomes (50, 50)–(100, 60). Their union is (0, 3)–(100, 60).
    EXPECT_EQ(overflow.bounds, (std::array<double, 4>{0, 3, 100, 60}));
    EXPECT_FALSE(state.aborted);

    visibility.has_filters = true;
    ViewportQueryState filtered = make_state(scene, visibility);
    // One box more than the list holds.
    for (int k = 0; k < 65537; ++k) add_density_proxy(filtered, 0, 1, 0, {{1, 1}, {2, 2}});
    EXPECT_EQ(filtered.density_proxies.size(), 65536u);
    EXPECT_TRUE(filtered.aborted);
}

// In the memo, -2 means not worked out yet and -1 means worked out with no visible layer. Callers
// must fill it with -2 and reset it when the hidden flags change, since an entry holds for one set
// of flags.
TEST(ViewportPlacementWindow, FirstVisibleLayerIsMemoised) {
    // Cell 0 places cell 1 (an empty array) and cell 2; cell 1 holds layer 0,
    // cell 2 layer 1.
    ViewportScene scene;
    plain_scene(scene, 3, 2);
    // Cell 0 also holds layer 0 itself, so with nothing hidden the answer comes from its own
    // layers.
    scene.distinct_layers = {{0}, {0}, {1}};
    ViewportPlacement empty = array_placement(0, 3, {1, 0}, {0, 1});
    empty.child = 1;
    ViewportPlacement full = array_placement(1, 1, {0, 0}, {0, 0});
    full.child = 2;
    scene.placement_table() = {empty, full};
    scene.cells[0].placement_range = {0, 2};
    std::vector<int64_t> memo(3, -2);
    EXPECT_EQ(first_visible_layer(scene, 0, {false, false}, memo), 0);
    memo.assign(3, -2);
    EXPECT_EQ(first_visible_layer(scene, 0, {true, false}, memo), 1);
    // Cell 1 keeps -2: an array of 0 columns places nothing, so its child is not visited. Cell 2
    // gives 1, which cell 0 takes over.
    EXPECT_EQ(memo, (std::vector<int64_t>{1, -2, 1}));
    memo.assign(3, -2);
    EXPECT_EQ(first_visible_layer(scene, 0, {true, true}, memo), -1);
    EXPECT_EQ(memo, (std::vector<int64_t>{-1, -2, -1}));
    // A cell index past the end of the table gives -1 without touching the memo or raising an
    // error in the scene.
    EXPECT_EQ(first_visible_layer(scene, 5, {true, true}, memo), -1);
    EXPECT_TRUE(scene.ok());
}

// Instance counts multiply down the hierarchy: cell 2 counts 1, cell 1 counts 5 of it, and cell 0
// counts 3 × 2 × 5 = 30. A product too large for 64 bits stays at the maximum instead of wrapping.
TEST(ViewportCellSummary, CountedChildrenSaturate) {
    // Cell 0 places cell 1 as 3 × 2; cell 1 places cell 2 (own geometry) 5 times.
    ViewportScene scene;
    plain_scene(scene, 3, 1);
    scene.distinct_layers = {{}, {}, {0}};
    ViewportGeometry g;
    g.cell = 2;
    g.bounds = {0, 0, 100000, 100000};
    scene.geometry.push_back(g);
    scene.cells[2].geometry_range = {0, 1};
    scene.cells[2].bounds = g.bounds;
    scene.cells[2].bounds_valid = true;
    ViewportPlacement outer = array_placement(3, 2, {200000, 0}, {0, 200000});
    outer.child = 1;
    ViewportPlacement inner = array_placement(5, 1, {0, 0}, {0, 0});
    inner.child = 2;
    scene.placement_table() = {outer, inner};
    scene.cells[0].placement_range = {0, 1};
    scene.cells[1].placement_range = {1, 1};
    ViewportVisibility visibility;
    ViewportQueryState::Request request;
    request.window = {{0, 0}, {10, 10}};
    request.max_depth = 5;  // the counted way
    ViewportQueryState state(scene, nullptr, visibility, {false}, request);
    const CellSummary s = cell_summary(state, 0, ViewportVisibility::no_node, 0);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.instance_count, 30u);
    EXPECT_EQ(s.first_visible_layer, 0);
    // Cell 0 has no layers of its own; the visible layer 0 above is found in cell 2.
    EXPECT_EQ(s.first_own_layer, -1);
    EXPECT_EQ(s.bounds.min[0], 0);
    // The last of three columns starts at 2 × 2 = 4 and is 1 wide, giving 5; the second row starts
    // at 2, giving 3. The five inner copies lie on one another and add no extent.
    EXPECT_EQ(s.bounds.max[0], 5);
    EXPECT_EQ(s.bounds.max[1], 3);

    scene.placement_table()[1].columns = 0xFFFFFFFFu;
    scene.placement_table()[1].rows = 0xFFFFFFFFu;
    ViewportQueryState huge(scene, nullptr, visibility, {false}, request);
    // The inner array alone, (2^32 - 1) squared, still fits in 64 bits; the outer factor of 6
    // takes it over the limit.
    EXPECT_EQ(cell_summary(huge, 0, ViewportVisibility::no_node, 0).instance_count, ~uint64_t{0});

    // Depth limit 1: only the own geometry counts, and cell 0 has none.
    request.max_depth = 1;
    ViewportQueryState shallow(scene, nullptr, visibility, {false}, request);
    EXPECT_FALSE(cell_summary(shallow, 0, ViewportVisibility::no_node, 0).valid);
}

// Each cell places the next one, 1 unit to the right, for 200000 levels. Calling itself once per
// level could exhaust the call stack, so both the summary and the layer search have to walk such a
// chain iteratively.
TEST(ViewportCellSummary, DeepChainNeedsNoRecursion) {
    constexpr uint64_t n = 200000;
    ViewportScene scene;
    plain_scene(scene, n, 1);
    for (uint64_t k = 0; k + 1 < n; ++k) {
        ViewportPlacement p = array_placement(1, 1, {0, 0}, {0, 0}, {100000, 0});
        p.child = k + 1;
        // Placement k belongs to cell k, so the ranges hold one entry each; the last cell has
        // geometry instead.
        scene.cells[k].placement_range = {k, 1};
        scene.placement_table().push_back(p);
    }
    ViewportGeometry g;
    g.cell = n - 1;
    g.bounds = {0, 0, 100000, 100000};
    scene.geometry.push_back(g);
    scene.cells[n - 1].geometry_range = {0, 1};
    scene.distinct_layers[n - 1] = {0};
    ViewportVisibility visibility;
    ViewportQueryState::Request request;
    request.window = {{0, 0}, {10, 10}};
    request.hides_layers = true;  // the counted way
    ViewportQueryState state(scene, nullptr, visibility, {false}, request);
    const CellSummary s = cell_summary(state, 0, ViewportVisibility::no_node, 0);
    EXPECT_EQ(s.instance_count, 1u);
    // The chain has n - 1 placements, each adding 1 in x, so the geometry begins at 199999.
    EXPECT_EQ(s.bounds.min[0], static_cast<double>(n - 1));
    // Without a depth limit the memo keeps one entry per cell, not per depth.
    EXPECT_EQ(state.summary_memo.size(), n);
    std::vector<int64_t> memo(n, -2);
    EXPECT_EQ(first_visible_layer(scene, 0, {false}, memo), 0);
}

// A triangle costs 3 vertices and an edge 2, so one record here costs 3 + 3 × 2 = 9. Records with
// the same layer and placement join one item, while another layer or transform starts a new one.
TEST(ViewportQueryState, InlineBudgetsAndItems) {
    ViewportScene scene;
    plain_scene(scene, 1, 2);
    scene.mesh_vertex_table() = {{0, 0}, {100000, 0}, {0, 100000}};
    scene.triangle_table() = {{0, 1, 2}};
    scene.edge_table() = {{0, 1}, {1, 2}, {2, 0}};
    ViewportVisibility visibility;
    ViewportQueryState state = make_state(scene, visibility, {{0, 0}, {10, 10}});
    ViewportGeometry g;
    g.triangle_range = {0, 1};
    g.edge_range = {0, 3};
    const std::array<double, 4> box{0, 0, 1, 1};
    ASSERT_TRUE(state.emit_inline_geometry(g, AffineTransform{}, box));
    ASSERT_TRUE(state.emit_inline_geometry(g, AffineTransform{}, box));
    ViewportGeometry other = g;
    other.layer = 1;
    ASSERT_TRUE(state.emit_inline_geometry(other, AffineTransform{}, box));
    ASSERT_TRUE(state.emit_inline_geometry(g, AffineTransform{1, 0, 0, 1, 2, 0}, {2, 0, 3, 1}));
    // Four records give three items because the first two were joined, which is why item 0 holds 6
    // fill and 12 line vertices.
    ASSERT_EQ(state.inline_items.size(), 3u);
    EXPECT_EQ(state.inline_items[0].fill_vertex_count, 6u);
    EXPECT_EQ(state.inline_items[0].line_vertex_count, 12u);
    EXPECT_EQ(state.inline_vertex_total, 4u * 9);
    // Bytes are charged as 20 per vertex and 40 per record, also for a record that joined an
    // existing item: 4 × (180 + 40) = 880, not three times 40.
    EXPECT_EQ(state.inline_byte_total, 4u * (20 * 9 + 40));
    EXPECT_EQ(state.fill_vertices[1], (FloatPoint{1, 0}));
    // The last triangle corner, (0, 1), shifted by the transform's (2, 0).
    EXPECT_EQ(state.fill_vertices.back(), (FloatPoint{2, 1}));
    // A record bringing the total to exactly 1,000,000 vertices fits; one
    // more vertex does not.
    state.inline_vertex_total = inline_vertex_budget - 2;
    ViewportGeometry two;
    two.edge_range = {0, 1};
    ViewportGeometry three;
    three.edge_range = {0, 1};
    three.triangle_range = {0, 1};
    // Needs 3 + 2 = 5 vertices with 2 left. A refused record charges nothing, which is why the
    // smaller one after it still fits although the exhausted flag is set.
    EXPECT_FALSE(state.emit_inline_geometry(three, AffineTransform{}, box));
    EXPECT_TRUE(state.inline_budget_exhausted);
    EXPECT_TRUE(state.emit_inline_geometry(two, AffineTransform{}, box));
    EXPECT_EQ(state.inline_vertex_total, inline_vertex_budget);
    ViewportGeometry nothing;
    EXPECT_FALSE(state.emit_inline_geometry(two, AffineTransform{}, box));
    // A record without triangles or edges costs no vertices, so it is accepted even with the
    // budget used up.
    EXPECT_TRUE(state.emit_inline_geometry(nothing, AffineTransform{}, box));
}

// The payload is a 32-byte header, 8 bytes for each slot in use, 24 bytes per instance and 40 per
// proxy: 32 + 2 × 8 + 3 × 24 + 40 = 160. Positions are written relative to the window's lower
// corner, here (4, 5).
TEST(ViewportQueryState, ResultPayloadLayout) {
    ViewportScene scene;
    plain_scene(scene, 6, 1);
    for (int k = 0; k < 6; ++k) scene.cells[k].geometry_slot = k;
    scene.cells[0].bounds = {1000000, 2000000, 1000000, 2000000};  // centre (10, 20)
    scene.cells[0].bounds_valid = true;
    ViewportVisibility visibility;
    ViewportQueryState state = make_state(scene, visibility, {{4, 5}, {10, 10}});
    state.slot_instances[0] = {AffineTransform{}, AffineTransform{0, -1, 1, 0, 0, 0}};
    state.slot_instances[5] = {AffineTransform{1, 0, 0, 1, 7, 8}};
    state.emitted_instance_count = 3;
    state.visible_instance_tally = uint64_t{1} << 32;
    state.density_proxies.push_back({3, 1, {5, 7, 8, 13}, {255, 0, 51, 255}});
    // Starts with old content to show that encoding replaces the buffer instead of appending to
    // it.
    std::vector<uint8_t> out(7, 9);
    ErrorHandler error;
    ASSERT_TRUE(state.encode_result(state.window, out, error));
    ASSERT_EQ(out.size(), 32u + 16 + 3 * 24 + 40);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, &out[at], 4);
        return v;
    };
    auto f32 = [&](size_t at) {
        float v;
        std::memcpy(&v, &out[at], 4);
        return v;
    };
    EXPECT_EQ(u32(0), 0u);
    EXPECT_EQ(u32(4), 2u);
    EXPECT_EQ(u32(8), 1u);
    // The tally of 2^32 does not fit the 32-bit field and is held at its largest value.
    EXPECT_EQ(u32(12), 0xFFFFFFFFu);
    // Pairs of slot and instance count. Slots 1 to 4 have no instances and get no pair.
    EXPECT_EQ((std::array<uint32_t, 4>{u32(32), u32(36), u32(40), u32(44)}), (std::array<uint32_t, 4>{0, 2, 5, 1}));
    const std::array<float, 6> identity = {f32(48), f32(52), f32(56), f32(60), f32(64), f32(68)};
    // The translation is the transformed cell centre minus the window corner: (10, 20) - (4, 5) =
    // (6, 15).
    EXPECT_EQ(identity, (std::array<float, 6>{1, 0, 0, 1, 6, 15}));
    // The rotation: b = m10 = 1, c = m01 = -1, centre (10, 20) maps to (-20, 10).
    const std::array<float, 6> turned = {f32(72), f32(76), f32(80), f32(84), f32(88), f32(92)};
    // The matrix is written column by column, 0, 1, -1, 0, followed by (-20, 10) - (4, 5) = (-24,
    // 5).
    EXPECT_EQ(turned, (std::array<float, 6>{0, 1, -1, 0, -24, 5}));
    // Slot 5's cell has no valid bounds: its centre is (0, 0).
    EXPECT_EQ(f32(96 + 16), 3.0f);
    EXPECT_EQ(f32(96 + 20), 3.0f);
    const size_t proxy = 32 + 16 + 72;
    EXPECT_EQ(u32(proxy), 3u);
    EXPECT_EQ(u32(proxy + 4), 1u);
    const std::array<float, 8> floats = {f32(proxy + 8),  f32(proxy + 12), f32(proxy + 16), f32(proxy + 20),
                                         f32(proxy + 24), f32(proxy + 28), f32(proxy + 32), f32(proxy + 36)};
    // A proxy box is written as corner and size, not as two corners: (5, 7) - (4, 5) = (1, 2),
    // then 8 - 5 = 3 and 13 - 7 = 6. Colour bytes become fractions, 51 / 255 = 0.2.
    EXPECT_EQ(floats, (std::array<float, 8>{1, 2, 3, 6, 1, 0, 0.2f, 1}));
}

namespace {

// Cell 0 (10 × 10 user units) holding one geometry of layer 0 that covers
// `fill` of its width.
void density_scene(ViewportScene& scene, double fill = 1.0) {
    plain_scene(scene, 1, 1);
    scene.layers[0].color = {200, 100, 50, 255};
    scene.distinct_layers = {{0}};
    ViewportGeometry g;
    g.bounds = {0, 0, static_cast<int64_t>(1000000 * fill), 1000000};
    scene.geometry.push_back(g);
    scene.cells[0].geometry_range = {0, 1};
    scene.cells[0].bounds = {0, 0, 1000000, 1000000};
    scene.cells[0].bounds_valid = true;
}

// Sets the viewport size in pixels, from which the density image takes its own size.
ViewportQueryState density_state(const ViewportScene& scene, const ViewportVisibility& visibility, FloatBox window,
                                  double width, double height, bool hides_layers = false) {
    ViewportQueryState::Request request;
    request.window = window;
    request.viewport_width = width;
    request.viewport_height = height;
    request.hides_layers = hides_layers;
    return ViewportQueryState(scene, nullptr, visibility, std::vector<bool>(scene.layer_count(), false), request);
}

}  // namespace

// The image follows the viewport but its longer side is held to 256 with the proportions kept, so
// 1000 × 500 becomes 256 × 128. Tiny viewports still get one pixel. An empty window or viewport,
// or hidden layers, gives no image at all.
TEST(ViewportDensity, ImageSizes) {
    ViewportScene scene;
    density_scene(scene);
    ViewportVisibility visibility;
    struct Case {
        FloatBox window;
        double width, height;
        bool hides;
        bool prepared;
        uint32_t w, h;
    };
    const Case cases[] = {
        {{{0, 0}, {100, 50}}, 1000, 500, false, true, 256, 128},
        {{{0, 0}, {100, 50}}, 100, 50, false, true, 100, 50},
        {{{0, 0}, {100, 50}}, 0.4, 0.2, false, true, 1, 1},
        {{{0, 0}, {100, 50}}, 100, 50, true, false, 0, 0},
        {{{0, 0}, {0, 50}}, 100, 50, false, false, 0, 0},
        {{{0, 0}, {100, 50}}, 0, 50, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        ViewportQueryState state = density_state(scene, visibility, c.window, c.width, c.height, c.hides);
        EXPECT_EQ(state.prepare_density(), c.prepared);
        EXPECT_EQ(state.density_width, c.w);
        EXPECT_EQ(state.density_height, c.h);
        // Four bytes per pixel, and none when the image was not prepared.
        EXPECT_EQ(state.density_pixels.size(), uint64_t{c.w} * c.h * 4);
    }
}

// The window maps one user unit to one pixel, so box coordinates are pixel columns. The work
// counter is charged by pixels touched, and a call over the budget is refused before it paints.
TEST(ViewportDensity, BoxesCoverTheirPixels) {
    ViewportScene scene;
    density_scene(scene);
    ViewportVisibility visibility;
    ViewportQueryState state = density_state(scene, visibility, {{0, 0}, {256, 1}}, 256, 1);
    // No prepare_density call comes first: painting sets up the image itself.
    ASSERT_TRUE(state.paint_density_boxes(0, {FloatBox{{3, 0}, {4, 1}}}));
    auto alpha = [&](uint32_t column) { return state.density_pixels[4 * column + 3]; };
    EXPECT_EQ(alpha(2), 0);
    EXPECT_EQ(alpha(3), 255);
    EXPECT_EQ(alpha(4), 0);
    EXPECT_EQ(state.density_work, 1u);
    ASSERT_TRUE(state.paint_density_boxes(0, {FloatBox{{10, 0}, {11.5, 1}}}));
    EXPECT_EQ(alpha(10), 255);
    EXPECT_EQ(alpha(11), 128);  // half a pixel covered
    // Colour is scaled by coverage along with alpha, so the stored pixels are premultiplied.
    EXPECT_EQ(state.density_pixels[4 * 11], 100);  // 200 × 0.5
    // The box from 10 to 11.5 touches two pixels, and the partly covered one costs as much as the
    // full one: 1 + 2 = 3.
    EXPECT_EQ(state.density_work, 3u);
    // Boxes outside the window paint and charge nothing but succeed.
    ASSERT_TRUE(state.paint_density_boxes(0, {FloatBox{{300, 0}, {301, 1}}, FloatBox{{5, 0}, {5, 1}}}));
    EXPECT_EQ(state.density_work, 3u);
    // A box over more pixels than the budget is refused untouched.
    ViewportQueryState wide = density_state(scene, visibility, {{0, 0}, {1, 1}}, 256, 256);
    // Leaves room for one pixel while the next box needs two.
    state.density_work = density_work_budget - 1;
    EXPECT_FALSE(state.paint_density_boxes(0, {FloatBox{{20, 0}, {22, 1}}}));
    EXPECT_EQ(alpha(20), 0);
    // Each box covers the whole 256 × 256 image, so the list asks for 65 × 65536 = 4259840 pixels.
    // The cost of the list is judged as a whole: not even the first box is painted.
    std::vector<FloatBox> many(65, FloatBox{{0, 0}, {1, 1}});
    EXPECT_FALSE(wide.paint_density_boxes(0, many));
    EXPECT_FALSE(wide.density_present);
}

// Density is the filled area divided by the area of the cell's bounds, with a child adding its own
// density times its placed area. Cell 0 has 50 of 100 from its geometry and 50 from cell 1.
TEST(ViewportDensity, FillDensityOfCells) {
    // Cell 0 covers half its bounds itself and places cell 1 (full) in the
    // other half; cell 2 has no valid bounds; cell 3 is empty with no area.
    ViewportScene scene;
    density_scene(scene, 0.5);
    scene.cells.resize(4);
    scene.distinct_layers.resize(4);
    scene.cell_grids.resize(4);
    ViewportGeometry g;
    g.cell = 1;
    g.bounds = {0, 0, 500000, 1000000};
    scene.geometry.push_back(g);
    scene.cells[1].geometry_range = {1, 1};
    scene.cells[1].bounds = g.bounds;
    scene.cells[1].bounds_valid = true;
    scene.cells[3].bounds = {5, 5, 5, 9};
    scene.cells[3].bounds_valid = true;
    ViewportPlacement p = array_placement(1, 1, {0, 0}, {0, 0}, {500000, 0});
    p.child = 1;
    scene.placement_table() = {p};
    scene.cells[0].placement_range = {0, 1};
    ViewportVisibility visibility;
    ViewportQueryState state = density_state(scene, visibility, {{0, 0}, {10, 10}}, 10, 10);
    EXPECT_DOUBLE_EQ(state.cell_density(1), 1.0);
    EXPECT_DOUBLE_EQ(state.cell_density(0), 1.0);
    EXPECT_DOUBLE_EQ(state.cell_density(2), 0.0);
    // Bounds that are valid but have no area cannot be divided by; they count as full.
    EXPECT_DOUBLE_EQ(state.cell_density(3), 1.0);
    // Half of cell 1 alone: 0.25 of cell 0 filled by it.
    scene.geometry[1].bounds = {0, 0, 250000, 1000000};
    ViewportQueryState half = density_state(scene, visibility, {{0, 0}, {10, 10}}, 10, 10);
    EXPECT_DOUBLE_EQ(half.cell_density(0), 0.75);
    // A cell placing itself counts 0 for the inner occurrence.
    scene.placement_table()[0].child = 0;
    ViewportQueryState cycle = density_state(scene, visibility, {{0, 0}, {10, 10}}, 10, 10);
    EXPECT_DOUBLE_EQ(cycle.cell_density(0), 0.5);
}

// A lattice is painted in one step when its axes stay parallel to the image axes, also after a
// quarter turn. The charge is the whole image, 16 × 16 = 256, however many elements there are.
TEST(ViewportDensity, LatticeAxesAndBudget) {
    ViewportScene scene;
    density_scene(scene);
    ViewportVisibility visibility;
    const FloatBox cell{{0, 0}, {1, 1}};
    const ViewportPlacement p = array_placement(4, 3, {200000, 0}, {0, 300000});
    auto paint = [&](const AffineTransform& parent, ViewportQueryState& state) {
        // The last four arguments are inclusive index ranges, columns 0 to 3 and rows 0 to 2, so
        // all twelve elements take part.
        return state.paint_density_lattice(0, p, AffineTransform{}, parent, cell, 0, 3, 0, 2);
    };
    ViewportQueryState straight = density_state(scene, visibility, {{0, 0}, {16, 16}}, 16, 16);
    ASSERT_TRUE(paint(AffineTransform{}, straight));
    EXPECT_EQ(straight.density_work, 256u);
    // Columns at x = 0, 2, 4, 6; rows at y = 0, 3, 6: each unit pixel there full.
    for (uint32_t r = 0; r < 16; ++r)
        for (uint32_t c = 0; c < 16; ++c) {
            const bool covered = c % 2 == 0 && c < 8 && r % 3 == 0 && r < 9;
            EXPECT_EQ(straight.density_pixels[4 * (16 * r + c) + 3], covered ? 255 : 0) << c << " " << r;
        }
    // Turned by 90 degrees the rows run along x: same coverage, transposed.
    ViewportQueryState turned = density_state(scene, visibility, {{-16, 0}, {0, 16}}, 16, 16);
    ASSERT_TRUE(paint(AffineTransform{0, -1, 1, 0, 0, 0}, turned));
    EXPECT_EQ(turned.density_pixels[4 * (16 * 0 + 15) + 3], 255);  // element (0, 0) at x in [-1, 0]
    EXPECT_EQ(turned.density_pixels[4 * (16 * 2 + 15) + 3], 255);  // column 1 at y = 2
    EXPECT_EQ(turned.density_pixels[4 * (16 * 0 + 12) + 3], 255);  // row 1 at x = -3
    EXPECT_EQ(turned.density_pixels[4 * (16 * 1 + 15) + 3], 0);
    // Turned by 45 degrees: refused, nothing painted.
    const double h = std::sqrt(0.5);
    ViewportQueryState slanted = density_state(scene, visibility, {{-16, 0}, {16, 16}}, 16, 16);
    EXPECT_FALSE(paint(AffineTransform{h, -h, h, h, 0, 0}, slanted));
    EXPECT_FALSE(slanted.density_present);
    // A first element of no width paints nothing yet succeeds and charges.
    ViewportQueryState flat = density_state(scene, visibility, {{0, 0}, {16, 16}}, 16, 16);
    ASSERT_TRUE(flat.paint_density_lattice(0, p, AffineTransform{}, AffineTransform{}, FloatBox{{0, 0}, {0, 1}}, 0, 3,
                                           0, 2));
    EXPECT_FALSE(flat.density_present);
    EXPECT_EQ(flat.density_work, 256u);
    // Short of the budget: refused.
    ViewportQueryState spent = density_state(scene, visibility, {{0, 0}, {16, 16}}, 16, 16);
    // Leaves 255 units of work, one less than the image costs.
    spent.density_work = density_work_budget - 255;
    EXPECT_FALSE(paint(AffineTransform{}, spent));
    EXPECT_FALSE(spent.density_present);
    // Hidden layers: never painted.
    ViewportQueryState hidden = density_state(scene, visibility, {{0, 0}, {16, 16}}, 16, 16, true);
    EXPECT_FALSE(paint(AffineTransform{}, hidden));
}
