// The memoised top visible layer of a subtree, on scenes built by hand.
#include <gtest/gtest.h>

#include "viewport/OccupancyGrid.hpp"
#include "viewport/ViewportVisibility.hpp"

using namespace zelk;

namespace {

// Cells 0..n-1 with valid bounds; cell k's own layers are `layers[k]`, and
// `children[k]` the cells it places once each.
void build(ViewportScene& scene, const std::vector<std::vector<uint64_t>>& layers,
           const std::vector<std::vector<uint64_t>>& children, uint64_t layer_count) {
    scene.layers.resize(layer_count);
    // Layer number and index are the same here, so the hidden pair {5, 0} below means index 5.
    for (uint64_t k = 0; k < layer_count; ++k) scene.layers[k].layer = static_cast<uint32_t>(k);
    scene.cells.resize(layers.size());
    // The layer lists are set directly, as these scenes hold no geometry from which they could be
    // taken.
    scene.distinct_layers = layers;
    for (uint64_t c = 0; c < layers.size(); ++c) {
        ViewportCell& cell = scene.cells[c];
        cell.bounds = {0, 0, 100, 100};
        cell.bounds_valid = true;
        // Must come before the children are appended, since the table's size at this moment is the
        // cell's first placement ID.
        cell.placement_range = {scene.placement_table().size(), children[c].size()};
        for (uint64_t child : children[c]) {
            ViewportPlacement p;
            p.parent = c;
            p.child = child;
            p.columns = p.rows = 1;
            scene.placement_table().push_back(p);
        }
    }
}

struct Summary {
    // The start value is neither a layer index nor the -1 expected where nothing is visible, so a
    // result that was not written stands out.
    int64_t top = -2;
    bool below = false;
};

Summary summarise(OccupancyGrid& grid, uint64_t cell, uint64_t node, uint64_t depth) {
    Summary s;
    EXPECT_TRUE(grid.visible_layer_summary(cell, node, depth, s.top, s.below));
    return s;
}

TEST(VisibleLayerSummary, LayersBelowWithinTheDepth) {
    ViewportScene scene;
    // 0 places 1 and 2; 1 places 3; 3 draws on layer 5.
    build(scene, {{1}, {}, {2}, {5}, {}}, {{1, 2}, {3}, {}, {}, {}}, 6);
    const RasterRequest request;
    OccupancyGrid grid(scene, nullptr, request, 1, {});
    Summary s = summarise(grid, 0, ViewportVisibility::no_node, 0);
    // Depth 0 sets no limit: layer 5 is found two levels down, in cell 3. Depth 1 takes in only
    // cell 0 itself, with layer 1, and depth 2 adds cells 1 and 2, so layer 2 wins.
    EXPECT_EQ(s.top, 5);
    EXPECT_FALSE(s.below);
    EXPECT_EQ(summarise(grid, 0, ViewportVisibility::no_node, 1).top, 1);
    EXPECT_EQ(summarise(grid, 0, ViewportVisibility::no_node, 2).top, 2);
    EXPECT_EQ(summarise(grid, 4, ViewportVisibility::no_node, 0).top, -1);

    // The only layer of cell 3 hidden.
    OccupancyGrid hidden(scene, nullptr, request, 1, {{5, 0}});
    EXPECT_EQ(summarise(hidden, 3, ViewportVisibility::no_node, 0).top, -1);
    // With layer 5 hidden, the next highest in the subtree is layer 2 of cell 2.
    EXPECT_EQ(summarise(hidden, 0, ViewportVisibility::no_node, 0).top, 2);
}

TEST(VisibleLayerSummary, HiddenCellsAndPaths) {
    ViewportScene scene;
    build(scene, {{1}, {4}, {}}, {{1, 2}, {}, {}}, 5);
    ViewportVisibility visibility;
    visibility.has_filters = true;
    // The filters are filled in by hand, without resolving a request. Cell 1 holds layer 4, the
    // highest, so hiding it is what changes the answer for cell 0.
    visibility.cell_hidden = {false, true, false};
    const RasterRequest request;
    OccupancyGrid grid(scene, &visibility, request, 1, {});
    Summary hidden = summarise(grid, 1, ViewportVisibility::no_node, 0);
    EXPECT_EQ(hidden.top, -1);
    EXPECT_TRUE(hidden.below);
    Summary top = summarise(grid, 0, ViewportVisibility::no_node, 0);
    // Layer 4 lies in the hidden cell and does not count, which leaves layer 1 of cell 0 itself.
    // The flag still reports that a filter acts somewhere below.
    EXPECT_EQ(top.top, 1);
    EXPECT_TRUE(top.below);
    // An empty cell on the trie's root has paths below it.
    Summary empty = summarise(grid, 2, 0, 0);
    EXPECT_EQ(empty.top, -1);
    EXPECT_TRUE(empty.below);
    // The same empty cell off the trie has no filter below it, so the flag depends on the node as
    // well as on the cell.
    EXPECT_FALSE(summarise(grid, 2, ViewportVisibility::no_node, 0).below);

    // A hidden path through placement 0 passes it over.
    ViewportVisibility paths;
    paths.has_filters = true;
    paths.cell_hidden.assign(3, false);
    paths.path_nodes.resize(2);
    // This is the trie of the single path {0}: the root leads through placement 0 to node 1, where
    // the path ends. It cuts off cell 1 and its layer 4 without hiding the cell elsewhere.
    paths.path_nodes[0].children[0] = 1;
    paths.path_nodes[1].hidden = true;
    OccupancyGrid by_path(scene, &paths, request, 1, {});
    Summary cut = summarise(by_path, 0, 0, 0);
    EXPECT_EQ(cut.top, 1);
    EXPECT_TRUE(cut.below);
}

TEST(VisibleLayerSummary, MemoGrowsAtTheNinthKeyAndCyclesHitTheStepCap) {
    ViewportScene scene;
    std::vector<std::vector<uint64_t>> layers(9), children(9);
    build(scene, layers, children, 1);
    const RasterRequest request;
    OccupancyGrid grid(scene, nullptr, request, 1, {});
    // Each cell is a key of its own and has no children that would add more. Eight keys half fill
    // the 16 slots, and the ninth doubles them to 32.
    for (uint64_t c = 0; c < 8; ++c) summarise(grid, c, ViewportVisibility::no_node, 0);
    EXPECT_EQ(grid.memo.size(), 16u);
    EXPECT_EQ(grid.memo_count, 8u);
    summarise(grid, 8, ViewportVisibility::no_node, 0);
    EXPECT_EQ(grid.memo.size(), 32u);
    EXPECT_EQ(grid.memo_count, 9u);
    // Asked again: answered from the memo.
    const uint64_t steps = grid.budget.memo_steps;
    summarise(grid, 3, ViewportVisibility::no_node, 0);
    // A repeated question may still cost up to three steps.
    EXPECT_LT(grid.budget.memo_steps - steps, 4u);

    ViewportScene cyclic;
    // Each cell places the other, and depth 0 sets no limit, so only the step budget can end the
    // walk. The call then returns false, and the flag tells the reason.
    build(cyclic, {{0}, {0}}, {{1}, {0}}, 1);
    OccupancyGrid looping(cyclic, nullptr, request, 1, {});
    int64_t top;
    bool below;
    EXPECT_FALSE(looping.visible_layer_summary(0, ViewportVisibility::no_node, 0, top, below));
    EXPECT_EQ(looping.budget.flags, RasterBudget::step_cap);
}

}  // namespace
