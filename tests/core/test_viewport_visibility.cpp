// Visibility filters of viewer requests: limits, path tries and the
// hidden-subtree walk over hierarchies of any depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportVisibility.hpp"

using namespace zelk;

namespace {

// Columns and rows default to one, so {0, 1} is a single placement, while {0, 1, 0, 3} gives an
// array with no columns and so no instances.
struct Edge {
    uint64_t parent, child;
    uint32_t columns = 1, rows = 1;
};

// Cells 0 … n-1 with the placements listed, grouped by parent in order.
void graph_scene(ViewportScene& scene, uint64_t n, const std::vector<Edge>& edges, uint64_t top = 0) {
    scene.cells.assign(n, {});
    scene.placement_table().clear();
    std::vector<Edge> sorted(edges);
    // The sort must be stable: edges of one parent keep their listed order, and their position in
    // the sorted list becomes the placement ID the tests use. {0, 1}, {0, 1}, {1, 2}, {2, 3} get
    // the IDs 0 to 3.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Edge& a, const Edge& b) { return a.parent < b.parent; });
    size_t next = 0;
    for (uint64_t c = 0; c < n; ++c) {
        scene.cells[c].name = "c" + std::to_string(c);
        // Set for cells without placements too; their range then has a valid start and the length
        // 0.
        scene.cells[c].placement_range.first = scene.placement_table().size();
        // The cursor runs on across the cells, which works because both the edges and the cells
        // ascend. An edge whose parent is n or more is left out.
        for (; next < sorted.size() && sorted[next].parent == c; ++next) {
            ViewportPlacement p;
            p.parent = c;
            p.child = sorted[next].child;
            p.columns = sorted[next].columns;
            p.rows = sorted[next].rows;
            scene.placement_table().push_back(p);
        }
        // The second member is a count, not an end index.
        scene.cells[c].placement_range.second =
            scene.placement_table().size() - scene.cells[c].placement_range.first;
    }
    scene.top_cell = top;
}

// Runs the request and also checks that the returned flag agrees with the error handler. The
// message is handed back on success as well, where the tests expect it to be empty.
bool resolve(const ViewportScene& scene, const ViewportVisibilityRequest& request, ViewportVisibility& out,
             std::string& message) {
    ErrorHandler error;
    const bool ok = scene.resolve_visibility(request, out, error);
    EXPECT_EQ(ok, error.ok());
    message = error.message;
    return ok;
}

}  // namespace

TEST(ViewportVisibility, LimitsAndInvalidIds) {
    // A chain 0 -> 1 -> … -> 1025 with two placements of cell 1 in cell 0.
    ViewportScene scene;
    // This edge and the first one of the loop both place cell 1 in cell 0, which shifts every
    // later placement ID up by one.
    std::vector<Edge> edges = {{0, 1}};
    for (uint64_t c = 0; c < 1025; ++c) edges.push_back({c, c + 1});
    graph_scene(scene, 1026, edges);
    // Placement IDs: cell 0 holds 0 and 1, cell c >= 1 holds c + 1.
    auto chain_path = [](uint64_t length) {
        // chain_path(3) is {0, 2, 3}: placement 0 leads to cell 1, 2 to cell 2 and 3 to cell 3.
        // Even chain_path(1025) is a real path, ending with ID 1025 in cell 1024, so only its
        // length can make it fail.
        std::vector<uint64_t> path = {0};
        for (uint64_t k = 1; k < length; ++k) path.push_back(k + 1);
        return path;
    };
    struct Case {
        ViewportVisibilityRequest request;
        const char* message;  // empty when accepted
    };
    std::vector<Case> cases;
    // One cell ID repeated: the limit counts the entries of the request, not the distinct cells.
    cases.push_back({{std::vector<uint64_t>(1024, 3), {}}, ""});
    cases.push_back({{std::vector<uint64_t>(1025, 3), {}}, "Viewport visibility contains too many filters."});
    cases.push_back({{{}, std::vector<std::vector<uint64_t>>(1024, {1})}, ""});
    cases.push_back(
        {{{}, std::vector<std::vector<uint64_t>>(1025, {1})}, "Viewport visibility contains too many filters."});
    // The cells are 0 to 1025, so 1026 is the first ID out of range; the next case takes the last
    // valid one, twice.
    cases.push_back({{{1026}, {}}, "Viewport visibility contains an invalid cell ID."});
    cases.push_back({{{1025, 1025}, {}}, ""});
    cases.push_back({{{}, {{}}}, "Viewport visibility contains an empty reference path."});
    cases.push_back({{{}, {chain_path(1024)}}, ""});
    cases.push_back({{{}, {chain_path(1025)}}, "Viewport visibility contains too many reference path IDs."});
    // The IDs of all paths are also counted together: 64 * 1024 = 65536 are accepted, and the
    // single further ID of the next case is refused.
    cases.push_back({{{}, std::vector<std::vector<uint64_t>>(64, chain_path(1024))}, ""});
    {
        auto paths = std::vector<std::vector<uint64_t>>(64, chain_path(1024));
        paths.push_back({1});
        cases.push_back({{{}, paths}, "Viewport visibility contains too many reference path IDs."});
    }
    // Placement 2 belongs to cell 1, not to the top cell.
    cases.push_back({{{}, {{2}}}, "Viewport visibility contains an invalid reference path."});
    // Placement 0 leads to cell 1, which holds only placement 2; ID 3 exists but belongs to cell
    // 2.
    cases.push_back({{{}, {{0, 3}}}, "Viewport visibility contains an invalid reference path."});
    cases.push_back({{{}, {{0, 2, 99999}}}, "Viewport visibility contains an invalid reference path."});
    for (const Case& c : cases) {
        ViewportVisibility visibility;
        std::string message;
        // An empty expected message stands for acceptance, so one field gives both the result and
        // the text.
        EXPECT_EQ(resolve(scene, c.request, visibility, message), c.message[0] == 0) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

TEST(ViewportVisibility, PathTrie) {
    ViewportScene scene;
    graph_scene(scene, 4, {{0, 1}, {0, 1}, {1, 2}, {2, 3}});
    ViewportVisibility visibility;
    std::string message;
    // The same path twice, and a path with its own prefix.
    ASSERT_TRUE(resolve(scene, {{}, {{1, 2, 3}, {1, 2, 3}, {1, 2}, {0}}}, visibility, message)) << message;
    EXPECT_TRUE(visibility.has_filters);
    // The root and one node for each distinct prefix: {0}, {1}, {1, 2} and {1, 2, 3}. The repeated
    // path adds none.
    ASSERT_EQ(visibility.path_nodes.size(), 5u);
    const uint64_t a = visibility.descend(0, 1);
    const uint64_t b = visibility.descend(a, 2);
    const uint64_t c = visibility.descend(b, 3);
    // Node a is only a prefix of requested paths, so it is not hidden itself; b is, because {1, 2}
    // was also asked for.
    EXPECT_FALSE(visibility.node_hidden(a));
    EXPECT_TRUE(visibility.node_hidden(b));
    EXPECT_TRUE(visibility.node_hidden(c));
    EXPECT_TRUE(visibility.node_hidden(visibility.descend(0, 0)));
    EXPECT_EQ(visibility.descend(a, 9), ViewportVisibility::no_node);
    // Stepping on from no_node stays there, so a walk that has left the trie can go on descending
    // without a check of its own.
    EXPECT_EQ(visibility.descend(ViewportVisibility::no_node, 1), ViewportVisibility::no_node);
    EXPECT_FALSE(visibility.node_hidden(ViewportVisibility::no_node));
    // Without hidden cells the subtree bits stay clear.
    EXPECT_EQ(visibility.subtree_hidden, std::vector<bool>(4, false));

    ViewportVisibility empty;
    ASSERT_TRUE(resolve(scene, {}, empty, message));
    EXPECT_FALSE(empty.has_filters);
    // The root exists even without filters, so node 0 can be used as a start.
    EXPECT_EQ(empty.path_nodes.size(), 1u);
}

TEST(ViewportVisibility, SubtreeHiddenAndCycles) {
    struct Case {
        uint64_t n;
        std::vector<Edge> edges;
        std::vector<uint64_t> hidden;
        std::vector<bool> subtree;  // empty when a cycle is reported
    };
    // In the first case the mark rises from cell 3 to its parent 1 and on to 0, while 2 and 4 stay
    // clear. The hidden cell counts as part of its own subtree. In the third case the cycle is
    // reported although the hidden cell 3 is not on it.
    const Case cases[] = {
        // 0 places 1 and 2, 1 places 3; 3 hidden.
        {5, {{0, 1}, {0, 2}, {1, 3}}, {3}, {true, true, false, true, false}},
        // An empty array does not propagate; cell 4 is unreached but still walked.
        {5, {{0, 1, 0, 3}, {0, 2, 2, 0}, {4, 3}}, {3}, {false, false, false, true, true}},
        {4, {{0, 1}, {1, 2}, {2, 1}}, {3}, {}},
        // A cycle outside the part the top cell reaches.
        {4, {{0, 1}, {2, 3}, {3, 2}}, {1}, {}},
        // A cycle through an empty array is no cycle.
        {3, {{0, 1}, {1, 0, 0, 1}, {1, 2}}, {2}, {true, true, true}},
    };
    for (const Case& c : cases) {
        ViewportScene scene;
        graph_scene(scene, c.n, c.edges);
        ViewportVisibility visibility;
        std::string message;
        const bool ok = resolve(scene, {c.hidden, {}}, visibility, message);
        if (c.subtree.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(message, "Viewport visibility cannot traverse a cyclic hierarchy.");
        } else {
            ASSERT_TRUE(ok) << message;
            EXPECT_EQ(visibility.subtree_hidden, c.subtree);
        }
    }
    // No hidden cells: a cyclic scene is accepted.
    ViewportScene cyclic;
    graph_scene(cyclic, 2, {{0, 1}, {1, 0}});
    ViewportVisibility visibility;
    std::string message;
    EXPECT_TRUE(resolve(cyclic, {{}, {{0}}}, visibility, message));
}

TEST(ViewportVisibility, DeepChainNeedsNoRecursion) {
    // Deep enough that a walk with one stack frame per level would be likely to exhaust the
    // thread's stack.
    const uint64_t n = 200000;
    std::vector<Edge> edges;
    for (uint64_t c = 0; c + 1 < n; ++c) edges.push_back({c, c + 1});
    ViewportScene scene;
    graph_scene(scene, n, edges);
    ViewportVisibility visibility;
    std::string message;
    // Only the last cell is hidden, so its mark has to rise through all 199999 placements to reach
    // cell 0.
    ASSERT_TRUE(resolve(scene, {{n - 1}, {}}, visibility, message));
    EXPECT_EQ(visibility.subtree_hidden, std::vector<bool>(n, true));
}

TEST(ViewportVisibility, PlacementOutsideTheTableFails) {
    ViewportScene scene;
    graph_scene(scene, 2, {{0, 1}});
    // The scene has only the cells 0 and 1, so this child does not exist. A cell filter meets it
    // while walking the hierarchy, a path filter when it steps through placement 0.
    scene.placement_table()[0].child = 7;
    for (const ViewportVisibilityRequest& request : {ViewportVisibilityRequest{{1}, {}},
                                                     ViewportVisibilityRequest{{}, {{0}}}}) {
        ViewportVisibility visibility;
        std::string message;
        EXPECT_FALSE(resolve(scene, request, visibility, message));
        EXPECT_EQ(message, request.hidden_cells.empty() ? "Viewport visibility contains an invalid reference path."
                                                        : "Viewport visibility cannot inspect the scene hierarchy.");
    }
}

TEST(ViewportVisibility, HiddenLayerMask) {
    ViewportScene scene;
    EXPECT_TRUE(scene.hidden_layer_mask({{1, 0}}).empty());
    // The mask is indexed by position in this list, not by layer number: (1, 0) is bit 0, (1, 2)
    // bit 1 and (3, 0) bit 2.
    for (auto [l, d] : {std::pair{1u, 0u}, {1u, 2u}, {3u, 0u}}) {
        ViewportLayer layer;
        layer.layer = l;
        layer.datatype = d;
        scene.layers.push_back(layer);
    }
    EXPECT_EQ(scene.hidden_layer_mask({}), std::vector<bool>(3, false));
    // The pair (9, 9) matches no layer and is passed over; naming (3, 0) twice is the same as
    // once.
    EXPECT_EQ(scene.hidden_layer_mask({{3, 0}, {9, 9}, {1, 2}, {3, 0}}), (std::vector<bool>{false, true, true}));
    // Both numbers must match in their own places: (2, 1) does not hide (1, 2).
    EXPECT_EQ(scene.hidden_layer_mask({{0, 1}, {2, 1}}), std::vector<bool>(3, false));
}
