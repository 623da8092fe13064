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

ViewportPlacement array_placement(uint32_t columns, uint32_t rows, std::array<double, 2> column_step,
                                  std::array<double, 2> row_step, std::array<double, 2> origin = {0, 0}) {
    ViewportPlacement p;
    p.columns = columns;
    p.rows = rows;
    p.column_vector = column_step;
    p.row_vector = row_step;
    p.base_point = origin;
    p.origin = {static_cast<int64_t>(origin[0]), static_cast<int64_t>(origin[1])};
    return p;
}

// Cells 0..n-1, one layer per cell record given; no geometry.
void plain_scene(ViewportScene& scene, uint64_t cells, uint64_t layers) {
    scene.cells.resize(cells);
    scene.distinct_layers.resize(cells);
    scene.cell_grids.resize(cells);
    for (uint64_t k = 0; k < layers; ++k) {
        ViewportLayer layer;
        layer.layer = static_cast<uint32_t>(k);
        layer.color = {static_cast<uint8_t>(k), 0, 0, 255};
        scene.layers.push_back(layer);
    }
}

ViewportQueryState make_state(const ViewportScene& scene, const ViewportVisibility& visibility,
                              FloatBox window = {{0, 0}, {100, 100}}) {
    ViewportQueryState::Request request;
    request.window = window;
    request.max_instances = 1000;
    return ViewportQueryState(scene, nullptr, visibility, std::vector<bool>(scene.layer_count(), false), request);
}

}  // namespace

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
        if (!r.empty) {
            EXPECT_EQ(r.c0, c.c0) << c.name;
            EXPECT_EQ(r.c1, c.c1) << c.name;
            EXPECT_EQ(r.r0, c.r0) << c.name;
            EXPECT_EQ(r.r1, c.r1) << c.name;
        }
    }
}

TEST(ViewportPlacementWindow, RotatedLatticeRectangleHoldsEveryMeetingElement) {
    // A sheared, rotated 40 × 30 lattice: every element whose box meets the
    // window lies in the rectangle, and the rectangle is not the whole array.
    const ViewportPlacement p = array_placement(40, 30, {300000.5, 100000}, {-100000, 250000}, {12345.5, -777});
    const FloatBox extent{{-0.5, -0.25}, {1.5, 0.75}};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> position(-80, 140), size(0, 30);
    uint64_t total_inside = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const double x = position(random), y = position(random);
        const FloatBox window{{x, y}, {x + size(random), y + size(random)}};
        const IndexRectangle r = visible_index_rectangle(p, extent, window);
        for (uint32_t row = 0; row < p.rows; ++row)
            for (uint32_t column = 0; column < p.columns; ++column) {
                const double ox = (p.base_point[0] + column * p.column_vector[0] + row * p.row_vector[0]) / 1e5;
                const double oy = (p.base_point[1] + column * p.column_vector[1] + row * p.row_vector[1]) / 1e5;
                if (!boxes_meet(shifted_box(extent, {ox, oy}), window)) continue;
                ++total_inside;
                ASSERT_FALSE(r.empty) << trial;
                EXPECT_TRUE(r.c0 <= column && column <= r.c1 && r.r0 <= row && row <= r.r1) << trial;
            }
        if (!r.empty) EXPECT_LT(uint64_t{r.c1 - r.c0 + 1} * (r.r1 - r.r0 + 1), uint64_t{40} * 30) << trial;
    }
    EXPECT_GT(total_inside, 0u);
}

TEST(ViewportPlacementWindow, DensityProxyListLimits) {
    ViewportScene scene;
    plain_scene(scene, 1, 2);
    ViewportVisibility visibility;
    ViewportQueryState state = make_state(scene, visibility);
    add_density_proxy(state, 0, 1, 1, {{100, 0}, {200, 50}});  // touches the window only
    add_density_proxy(state, 0, 2, 1, {{0, 0}, {1, 1}});       // no such layer
    add_density_proxy(state, 0, -1, 1, {{0, 0}, {1, 1}});
    EXPECT_TRUE(state.density_proxies.empty());
    for (int k = 0; k < 65535; ++k) add_density_proxy(state, 0, 1, 0, {{1, 1}, {2, 2}});
    add_density_proxy(state, 0, 0, 0, {{-5, 3}, {4, 4}});
    add_density_proxy(state, 0, 1, 0, {{50, 50}, {300, 60}});
    ASSERT_EQ(state.density_proxies.size(), 65536u);
    const DensityProxy& overflow = state.density_proxies.back();
    EXPECT_EQ(overflow.cell, 0xFFFFFFFFu);
    EXPECT_EQ(overflow.subtree, 1u);
    EXPECT_EQ(overflow.color[0], 0);  // the first merged box's colour stays
    EXPECT_EQ(overflow.bounds, (std::array<double, 4>{0, 3, 100, 60}));
    EXPECT_FALSE(state.aborted);

    visibility.has_filters = true;
    ViewportQueryState filtered = make_state(scene, visibility);
    for (int k = 0; k < 65537; ++k) add_density_proxy(filtered, 0, 1, 0, {{1, 1}, {2, 2}});
    EXPECT_EQ(filtered.density_proxies.size(), 65536u);
    EXPECT_TRUE(filtered.aborted);
}

TEST(ViewportPlacementWindow, FirstVisibleLayerIsMemoised) {
    // Cell 0 places cell 1 (an empty array) and cell 2; cell 1 holds layer 0,
    // cell 2 layer 1.
    ViewportScene scene;
    plain_scene(scene, 3, 2);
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
    EXPECT_EQ(memo, (std::vector<int64_t>{1, -2, 1}));
    memo.assign(3, -2);
    EXPECT_EQ(first_visible_layer(scene, 0, {true, true}, memo), -1);
    EXPECT_EQ(memo, (std::vector<int64_t>{-1, -2, -1}));
    EXPECT_EQ(first_visible_layer(scene, 5, {true, true}, memo), -1);
    EXPECT_TRUE(scene.ok());
}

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
    EXPECT_EQ(s.first_own_layer, -1);
    EXPECT_EQ(s.bounds.min[0], 0);
    EXPECT_EQ(s.bounds.max[0], 5);
    EXPECT_EQ(s.bounds.max[1], 3);

    scene.placement_table()[1].columns = 0xFFFFFFFFu;
    scene.placement_table()[1].rows = 0xFFFFFFFFu;
    ViewportQueryState huge(scene, nullptr, visibility, {false}, request);
    EXPECT_EQ(cell_summary(huge, 0, ViewportVisibility::no_node, 0).instance_count, ~uint64_t{0});

    // Depth limit 1: only the own geometry counts, and cell 0 has none.
    request.max_depth = 1;
    ViewportQueryState shallow(scene, nullptr, visibility, {false}, request);
    EXPECT_FALSE(cell_summary(shallow, 0, ViewportVisibility::no_node, 0).valid);
}

TEST(ViewportCellSummary, DeepChainNeedsNoRecursion) {
    constexpr uint64_t n = 200000;
    ViewportScene scene;
    plain_scene(scene, n, 1);
    for (uint64_t k = 0; k + 1 < n; ++k) {
        ViewportPlacement p = array_placement(1, 1, {0, 0}, {0, 0}, {100000, 0});
        p.child = k + 1;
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
    EXPECT_EQ(s.bounds.min[0], static_cast<double>(n - 1));
    // Without a depth limit the memo keeps one entry per cell, not per depth.
    EXPECT_EQ(state.summary_memo.size(), n);
    std::vector<int64_t> memo(n, -2);
    EXPECT_EQ(first_visible_layer(scene, 0, {false}, memo), 0);
}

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
    ASSERT_EQ(state.inline_items.size(), 3u);
    EXPECT_EQ(state.inline_items[0].fill_vertex_count, 6u);
    EXPECT_EQ(state.inline_items[0].line_vertex_count, 12u);
    EXPECT_EQ(state.inline_vertex_total, 4u * 9);
    EXPECT_EQ(state.inline_byte_total, 4u * (20 * 9 + 40));
    EXPECT_EQ(state.fill_vertices[1], (FloatPoint{1, 0}));
    EXPECT_EQ(state.fill_vertices.back(), (FloatPoint{2, 1}));
    // A record bringing the total to exactly 1,000,000 vertices fits; one
    // more vertex does not.
    state.inline_vertex_total = inline_vertex_budget - 2;
    ViewportGeometry two;
    two.edge_range = {0, 1};
    ViewportGeometry three;
    three.edge_range = {0, 1};
    three.triangle_range = {0, 1};
    EXPECT_FALSE(state.emit_inline_geometry(three, AffineTransform{}, box));
    EXPECT_TRUE(state.inline_budget_exhausted);
    EXPECT_TRUE(state.emit_inline_geometry(two, AffineTransform{}, box));
    EXPECT_EQ(state.inline_vertex_total, inline_vertex_budget);
    ViewportGeometry nothing;
    EXPECT_FALSE(state.emit_inline_geometry(two, AffineTransform{}, box));
    EXPECT_TRUE(state.emit_inline_geometry(nothing, AffineTransform{}, box));
}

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
    EXPECT_EQ(u32(12), 0xFFFFFFFFu);
    EXPECT_EQ((std::array<uint32_t, 4>{u32(32), u32(36), u32(40), u32(44)}), (std::array<uint32_t, 4>{0, 2, 5, 1}));
    const std::array<float, 6> identity = {f32(48), f32(52), f32(56), f32(60), f32(64), f32(68)};
    EXPECT_EQ(identity, (std::array<float, 6>{1, 0, 0, 1, 6, 15}));
    // The rotation: b = m10 = 1, c = m01 = -1, centre (10, 20) maps to (-20, 10).
    const std::array<float, 6> turned = {f32(72), f32(76), f32(80), f32(84), f32(88), f32(92)};
    EXPECT_EQ(turned, (std::array<float, 6>{0, 1, -1, 0, -24, 5}));
    // Slot 5's cell has no valid bounds: its centre is (0, 0).
    EXPECT_EQ(f32(96 + 16), 3.0f);
    EXPECT_EQ(f32(96 + 20), 3.0f);
    const size_t proxy = 32 + 16 + 72;
    EXPECT_EQ(u32(proxy), 3u);
    EXPECT_EQ(u32(proxy + 4), 1u);
    const std::array<float, 8> floats = {f32(proxy + 8),  f32(proxy + 12), f32(proxy + 16), f32(proxy + 20),
                                         f32(proxy + 24), f32(proxy + 28), f32(proxy + 32), f32(proxy + 36)};
    EXPECT_EQ(floats, (std::array<float, 8>{1, 2, 3, 6, 1, 0, 0.2f, 1}));
}
