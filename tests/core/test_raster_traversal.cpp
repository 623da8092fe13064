// The raster walk over hand-built hierarchies: its bounds on work and its
// treatment of arrays without a usable element window.
#include <gtest/gtest.h>

#include "viewport/OccupancyGrid.hpp"
#include "viewport/ViewportVisibility.hpp"

using namespace zelk;

namespace {

RasterRequest view_of(double size, uint32_t pixels) {
    RasterRequest r;
    const double s = size / pixels;
    r.world_origin = {0, 0};
    r.world_end = {size, size};
    r.world_per_pixel = {s, s};
    r.cells_per_world = {2 / s, 2 / s};
    r.raster_min = {-s, -s};
    r.raster_max = {size + s, size + s};
    r.stroke_min = {-2 * s, -2 * s};
    r.stroke_max = {size + 2 * s, size + 2 * s};
    r.raster_width = r.raster_height = pixels + 2;
    r.content_width = r.content_height = pixels;
    return r;
}

// Cell 0 places cell 1 by `placement`; cell 1 holds one triangulated unit
// square (µm) on layer 0.
void two_cells(ViewportScene& scene, ViewportPlacement placement) {
    scene.layers.resize(1);
    scene.layers[0].color = {255, 255, 255, 255};
    scene.cells.resize(2);
    scene.distinct_layers = {{}, {0}};
    for (auto& cell : scene.cells) cell.bounds_valid = true;
    scene.cells[0].bounds = {-100000000, -100000000, 100000000, 100000000};
    scene.cells[0].placement_range = {0, 1};
    scene.cells[1].bounds = {0, 0, 100000, 100000};
    scene.cells[1].geometry_range = {0, 1};
    placement.parent = 0;
    placement.child = 1;
    scene.placement_table().push_back(placement);
    for (auto [x, y] : {std::pair{0.0, 0.0}, {1e5, 0.0}, {1e5, 1e5}, {0.0, 1e5}})
        scene.mesh_vertex_table().push_back({x, y});
    scene.triangle_table() = {{0, 1, 2}, {0, 2, 3}};
    scene.edge_table() = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    ViewportGeometry g;
    g.cell = 1;
    g.bounds = {0, 0, 100000, 100000};
    g.mesh_vertex_range = {0, 4};
    g.triangle_range = {0, 2};
    g.edge_range = {0, 4};
    scene.geometry.push_back(g);
    scene.build_pick_grids();
}

ViewportPlacement array(uint32_t columns, uint32_t rows, std::array<double, 2> u, std::array<double, 2> v) {
    ViewportPlacement p;
    p.columns = columns;
    p.rows = rows;
    p.column_vector = u;
    p.row_vector = v;
    return p;
}

uint64_t drawn_cells(const OccupancyGrid& grid) {
    uint64_t n = 0;
    for (uint64_t k = 0; k < grid.plane_count; ++k)
        for (uint32_t w : grid.planes[k].edge_bits) n += __builtin_popcount(w);
    return n;
}

TEST(RasterTraversal, EmptySceneAndCyclesStopWithFlags) {
    ViewportScene empty;
    const RasterRequest request = view_of(10, 8);
    OccupancyGrid nothing(empty, nullptr, request, 1, {});
    nothing.draw_hierarchy(0);
    EXPECT_EQ(nothing.budget.flags, RasterBudget::resource);

    // Cell 0 places itself: the frame stack's memory or the step cap cuts
    // the walk, whichever comes first.
    ViewportScene cyclic;
    cyclic.layers.resize(1);
    cyclic.cells.resize(1);
    cyclic.distinct_layers = {{}};
    cyclic.cells[0].bounds = {0, 0, 1000000, 1000000};
    cyclic.cells[0].bounds_valid = true;
    cyclic.cells[0].placement_range = {0, 1};
    ViewportPlacement self;
    self.columns = self.rows = 1;
    cyclic.placement_table().push_back(self);
    OccupancyGrid looping(cyclic, nullptr, request, 1, {});
    looping.draw_hierarchy(0);
    EXPECT_NE(looping.budget.flags & (RasterBudget::step_cap | RasterBudget::resource), 0u);
    EXPECT_LE(looping.budget.memo_steps, RasterBudget::step_limit);
    EXPECT_LE(looping.budget.charged_bytes, RasterBudget::byte_limit);
}

struct ArrayCase {
    const char* name;
    ViewportPlacement placement;
    uint64_t max_drawn;  // edge cells at most (0: none)
    bool some;
};

TEST(RasterTraversal, ArraysWithoutAWindow) {
    const ArrayCase cases[] = {
        // Both steps along x: no lattice. 64 elements are walked whole…
        {"small degenerate", array(8, 8, {3, 0}, {6, 0}), ~uint64_t{0}, true},
        // …5000 are skipped, and the walk goes on without a flag.
        {"large degenerate", array(100, 50, {3e5, 0}, {6e5, 0}), 0, false},
        // A 1 × 1 array is a single element.
        {"single", array(1, 1, {0, 0}, {0, 0}), ~uint64_t{0}, true},
        // A rotated lattice of 65535 × 65535 reaches only the elements in view.
        {"rotated", array(65535, 65535, {86602.5, 50000}, {-50000, 86602.5}), ~uint64_t{0}, true},
    };
    for (const ArrayCase& c : cases) {
        ViewportScene scene;
        two_cells(scene, c.placement);
        const RasterRequest request = view_of(20, 40);
        OccupancyGrid grid(scene, nullptr, request, 0, {});
        grid.draw_hierarchy(0);
        EXPECT_EQ(grid.budget.flags, 0u) << c.name;
        EXPECT_EQ(drawn_cells(grid) > 0, c.some) << c.name;
        EXPECT_LT(grid.budget.memo_steps, 20000u) << c.name;
    }
}

TEST(RasterTraversal, DepthLimitKeepsTheTopCellsOwnGeometry) {
    ViewportScene scene;
    two_cells(scene, array(2, 1, {200000, 0}, {0, 0}));
    const RasterRequest request = view_of(10, 20);
    OccupancyGrid one(scene, nullptr, request, 0, {});
    one.draw_hierarchy(1);
    EXPECT_EQ(one.plane_count, 0u);
    OccupancyGrid all(scene, nullptr, request, 0, {});
    all.draw_hierarchy(0);
    EXPECT_EQ(all.budget.geometry_visits, 2u);
    EXPECT_GT(drawn_cells(all), 0u);
}

}  // namespace
