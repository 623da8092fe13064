// The overlay walk against a brute-force expansion of every occurrence of a
// small hierarchy with integral, rotated, degenerate and explicit arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "viewport/ViewportOverlayQuery.hpp"

using namespace zelk;

namespace {

// The position of a spec in the vector given to fill_scene becomes its cell index, which is what a
// placement's child refers to.
struct CellSpec {
    std::vector<ViewportLabel> labels;
    std::vector<ViewportPort> ports;
    std::vector<ViewportConnection> connections;
    std::vector<ViewportPlacement> placements;
};

// Coordinates are in database units, 100000 to a user unit, while query windows, boxes and
// transforms are in user units.
ViewportLabel label_at(int64_t x, int64_t y, uint64_t layer = 0) {
    ViewportLabel l;
    l.layer = layer;
    l.origin = {x, y};
    return l;
}

// Kind 0 counts as a square as wide as the port, so a width of 200000 reaches 1 user unit to
// either side of the centre. Kind 2 counts by its centre alone even when it has a width.
ViewportPort port_at(int64_t x, int64_t y, uint32_t kind, int64_t width) {
    ViewportPort p;
    p.kind = kind;
    p.center = {x, y, 0};
    p.width = width;
    return p;
}

// Centres are in database units, normals are directions. The normals can widen the connection's
// box: centres on y = 0 with normals up and down give -1 to 1 in OwnOverlayBounds. With equal
// centres they add nothing.
ViewportConnection connection(std::array<double, 2> a, std::array<double, 2> b, std::array<double, 2> na,
                              std::array<double, 2> nb) {
    ViewportConnection c;
    c.centers = {a, b};
    c.normals = {na, nb};
    return c;
}

// A regular array of `child`: origin and steps in database units.
ViewportPlacement array_of(uint64_t child, uint32_t columns, uint32_t rows, std::array<double, 2> origin,
                           std::array<double, 2> column, std::array<double, 2> row, double rotation = 0) {
    ViewportPlacement p;
    p.child = child;
    p.columns = columns;
    p.rows = rows;
    p.base_point = origin;
    // The base point keeps the fraction that the integer origin loses: 2000000.5 becomes 2000001
    // here, since llround takes halves away from zero.
    p.origin = {static_cast<int64_t>(std::llround(origin[0])), static_cast<int64_t>(std::llround(origin[1]))};
    p.column_vector = column;
    p.row_vector = row;
    p.rotation = rotation;
    return p;
}

// Flattens the specs into the scene's shared tables and sets the owner of each record, which the
// helpers above leave unset. The scene must have no cells yet, because owner indices count from
// zero.
void fill_scene(ViewportScene& scene, std::vector<CellSpec> cells, uint64_t layer_count = 2,
                std::vector<std::array<int64_t, 2>> offsets = {}) {
    scene.layers.resize(layer_count);
    scene.repetition_offsets = std::move(offsets);
    for (uint64_t c = 0; c < cells.size(); ++c) {
        ViewportCell cell;
        cell.name = "c" + std::to_string(c);
        cell.bounds_valid = true;
        // A range is first index and count. It has to be taken before the appends below, while the
        // table's size is still the index of this cell's first record.
        cell.label_range = {scene.labels.size(), cells[c].labels.size()};
        cell.port_range = {scene.ports.size(), cells[c].ports.size()};
        cell.connection_range = {scene.connections.size(), cells[c].connections.size()};
        cell.placement_range = {scene.placement_table().size(), cells[c].placements.size()};
        for (auto& l : cells[c].labels) l.cell = c, scene.labels.push_back(l);
        for (auto& p : cells[c].ports) p.cell = c, scene.ports.push_back(p);
        for (auto& k : cells[c].connections) k.cell = c, scene.connections.push_back(k);
        for (auto& p : cells[c].placements) p.parent = c, scene.placement_table().push_back(p);
        scene.cells.push_back(cell);
    }
}

// No filters; the cells in `summaries` are drawn as proxies when small.
class TestContext : public UnfilteredOverlayContext {
public:
    std::map<uint64_t, FloatBox> summaries;

    Summary cell_summary(uint64_t cell, uint64_t, uint64_t) override {
        auto it = summaries.find(cell);
        // Cells that a test does not list fall back to a default Summary, so a test can single out
        // one cell.
        if (it == summaries.end()) return {};
        return {false, 0, it->second};
    }
};

struct Occurrence {
    uint64_t cell;
    AffineTransform transform;
};

// The comparison is closed, so a shared edge or corner counts. The window from (-5, -5) to (0, 0)
// keeps the top cell for its label at (0, 0), and boxes without extent can still meet.
bool meets(const FloatBox& a, const FloatBox& b) {
    return a.max[0] >= b.min[0] && b.max[0] >= a.min[0] && a.max[1] >= b.min[1] && b.max[1] >= a.min[1];
}

// Every occurrence in depth-first placement and element order whose own
// overlay meets the window (recursion is fine for these small trees).
void brute_force(const ViewportScene& scene, const OverlayQueryState& state, const OverlayQueryContext& context,
                 uint64_t cell, uint64_t node, const AffineTransform& t, uint64_t depth,
                 std::vector<Occurrence>& out) {
    // Returning before the placements are visited drops the whole subtree along with the hidden
    // cell.
    if (context.cell_hidden(cell)) return;
    if (state.max_depth != 0 && depth >= state.max_depth && cell != scene.top_cell) return;
    // This tests the cell's own overlay, not its subtree: a cell outside the window is left out,
    // yet its children are still visited and may lie inside. Parents are recorded before their
    // children.
    FloatBox own;
    if (local_overlay_bounds(state, cell, own) && meets(transform_box_bounds(own, t), state.window))
        out.push_back({cell, t});
    // max_depth counts levels including the top: 1 keeps the top cell alone, 2 adds its direct
    // children, and 0 sets no limit.
    if (state.max_depth != 0 && depth + 1 >= state.max_depth) return;
    const ViewportCell& c = scene.cells[cell];
    for (uint64_t i = 0; i < c.placement_range.second; ++i) {
        // An index into the scene-wide placement table, not into the cell. The hidden path {0, 8}
        // in MatchesBruteForce is the top cell's first placement followed by cell 1's, which comes
        // right after the top cell's eight.
        const uint64_t p = c.placement_range.first + i;
        const ViewportPlacement rec = scene.placement_record(p);
        // Once a path has no node, viewport_no_index is handed down unchanged, and node filters no
        // longer apply below it. Hidden cells are still checked on entry.
        const uint64_t child_node = node == viewport_no_index ? viewport_no_index : context.child_node(node, p);
        if (child_node != viewport_no_index && context.node_hidden(child_node)) continue;
        // The linear part alone is taken from this transform. The shift comes from each element's
        // point, turned from database into user units by 1e-5.
        const AffineTransform m = placement_transform(rec);
        const auto visit = [&](const std::array<int64_t, 2>& point) {
            brute_force(scene, state, context, rec.child, child_node,
                        compose_transform(t, {m.m00, m.m01, m.m10, m.m11}, {point[0] * 1e-5, point[1] * 1e-5}),
                        depth + 1, out);
        };
        std::array<int64_t, 2> point{};
        if (rec.explicit_offsets) {
            for (uint64_t k = 0; k < rec.explicit_offset_count; ++k)
                if (scene.repetition_point(rec, 0, 0, k, point)) visit(point);
            continue;
        }
        // The steps of such an array do not keep its elements apart: with (100000, 100000) and
        // (200000, 200000), column 2 of row 0 falls on column 0 of row 1. Up to the limit the
        // repeats are expanded one by one; above it the whole array is skipped. Single rows and
        // columns are exempt.
        const bool degenerate = rec.columns > 1 && rec.rows > 1 && !placement_array_is_distinct(rec);
        if (degenerate && rec.instance_count() > degenerate_lattice_limit) continue;
        // Rows outside, columns inside. The order matters, since expect_same compares position by
        // position and the budget test takes a prefix of it. Zero rows or columns add nothing.
        for (uint32_t r = 0; r < rec.rows; ++r)
            for (uint32_t col = 0; col < rec.columns; ++col)
                if (scene.repetition_point(rec, col, r, 0, point)) visit(point);
    }
}

void expect_same(const OverlayQueryState& state, const std::vector<Occurrence>& expected) {
    // The walk keeps one list per cell, so the flat list is split the same way, with the order
    // inside a cell preserved. A cell without occurrences gets an empty list and must have none in
    // the walk either.
    std::map<uint64_t, std::vector<AffineTransform>> grouped;
    for (const Occurrence& o : expected) grouped[o.cell].push_back(o.transform);
    uint64_t total = 0;
    for (uint64_t c = 0; c < state.cell_transforms.size(); ++c) {
        const auto& got = state.cell_transforms[c];
        const auto& want = grouped[c];
        total += got.size();
        ASSERT_EQ(got.size(), want.size()) << "cell " << c;
        for (size_t k = 0; k < got.size(); ++k) {
            const double a[6] = {got[k].m00, got[k].m01, got[k].m10, got[k].m11, got[k].tx, got[k].ty};
            const double b[6] = {want[k].m00, want[k].m01, want[k].m10, want[k].m11, want[k].tx, want[k].ty};
            for (int i = 0; i < 6; ++i) ASSERT_NEAR(a[i], b[i], 1e-9) << "cell " << c << " item " << k;
        }
    }
    EXPECT_EQ(total, state.transform_count);
}

// Top cell 0 places cells 1, 2 and 3 through every kind of repetition.
void sample_scene(ViewportScene& scene) {
    std::vector<CellSpec> cells(5);
    cells[0].labels = {label_at(0, 0), label_at(900000, 900000, 1)};
    cells[0].ports = {port_at(-300000, 100000, 0, 200000)};
    // Cell 4 is placed here directly and again inside cells 1 and 2, so the same subtree is
    // reached at depths 1 and 2.
    cells[0].placements = {
        array_of(1, 3, 2, {100000, 0}, {1000000, 0}, {0, 800000}),                           // integral
        array_of(2, 4, 3, {2000000.5, 300000}, {500000, 300000}, {-200000, 600000}, 30),      // rotated lattice
        array_of(3, 0, 0, {0, 0}, {0, 0}, {0, 0}),                                            // explicit, below
        array_of(1, 10, 10, {-500000, -500000}, {100000, 100000}, {200000, 200000}),          // degenerate, small
        array_of(1, 100, 50, {-900000, 0}, {10000, 10000}, {20000, 20000}),                   // degenerate, large
        array_of(2, 0, 3, {0, 0}, {100000, 0}, {0, 100000}),                                  // no element
        array_of(4, 1, 7, {-100000, -200000}, {0, 0}, {30000, -70000}, 90),                   // one column
        array_of(4, 9, 1, {150000, -2500000}, {-110000, 30000}, {0, 0}),                      // one row
    };
    cells[0].placements[2].explicit_offsets = true;
    // The explicit offsets decide the number of elements, not the grid. The three used are the
    // entries passed to fill_scene at the end.
    cells[0].placements[2].columns = cells[0].placements[2].rows = 1;
    cells[0].placements[2].origin = {100000, 200000};
    cells[0].placements[2].first_explicit_offset = 0;
    cells[0].placements[2].explicit_offset_count = 3;
    cells[1].ports = {port_at(0, 0, 0, 200000), port_at(50000, 0, 1, 900000)};
    cells[1].connections = {connection({0, 0}, {300000, 400000}, {1, 0}, {0, 1})};
    cells[1].placements = {array_of(4, 1, 1, {20000, 30000}, {0, 0}, {0, 0}, 45)};
    cells[2].labels = {label_at(10000, 20000)};
    cells[2].placements = {array_of(4, 2, 1, {0, 0}, {300000, 0}, {0, 0})};
    cells[3].connections = {connection({100000, 100000}, {100000, 100000}, {1, 0}, {0, 1})};
    cells[4].labels = {label_at(5000, -5000)};
    fill_scene(scene, cells, 2, {{0, 0}, {1500000, -300000}, {-700000, 1200000}});
}

}  // namespace

TEST(ViewportOverlayQuery, OwnOverlayBounds) {
    struct Case {
        const char* name;
        CellSpec cell;
        bool found;
        FloatBox box;
    };
    const Case cases[] = {
        {"planar port", {{}, {port_at(0, 0, 0, 200000)}, {}, {}}, true, {{-1, -1}, {1, 1}}},
        {"other kind", {{}, {port_at(300000, 0, 2, 200000)}, {}, {}}, true, {{3, 0}, {3, 0}}},
        {"planar without width", {{}, {port_at(0, 100000, 0, 0)}, {}, {}}, true, {{0, 1}, {0, 1}}},
        {"equal centres", {{}, {}, {connection({200000, 100000}, {200000, 100000}, {1, 0}, {1, 0})}, {}},
         true, {{2, 1}, {2, 1}}},
        {"connection normals", {{}, {}, {connection({0, 0}, {600000, 0}, {0, 1}, {0, -1})}, {}},
         true, {{0, -1}, {6, 1}}},
        {"hidden label only", {{label_at(0, 0, 1)}, {}, {}, {}}, false, {}},
        {"labels", {{label_at(100000, -200000), label_at(-300000, 0, 1), label_at(0, 50000)}, {}, {}, {}},
         true, {{0, -2}, {1, 0.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewportScene scene;
        fill_scene(scene, {c.cell});
        UnfilteredOverlayContext context;
        // After the window come the transform budget, the depth limit, the pixels per user unit in
        // x and y, the proxy size in pixels and the hidden layers. Layer 1 is hidden here, so in
        // the last case its label at x = -3 does not widen the box.
        OverlayQueryState state(scene, context, {{-10, -10}, {10, 10}}, 10, 0, 0, 0, 0, {false, true});
        FloatBox box{};
        ASSERT_EQ(local_overlay_bounds(state, 0, box), c.found);
        if (!c.found) {
            run_overlay_query(state);
            EXPECT_EQ(state.transform_count, 0u);
            continue;
        }
        EXPECT_DOUBLE_EQ(box.min[0], c.box.min[0]);
        EXPECT_DOUBLE_EQ(box.min[1], c.box.min[1]);
        EXPECT_DOUBLE_EQ(box.max[0], c.box.max[0]);
        EXPECT_DOUBLE_EQ(box.max[1], c.box.max[1]);
    }
}

TEST(ViewportOverlayQuery, MatchesBruteForce) {
    ViewportScene scene;
    sample_scene(scene);
    struct Case {
        const char* name;
        FloatBox window;
        uint64_t max_depth;
        std::vector<uint64_t> hidden_cells;
        std::vector<std::vector<uint64_t>> hidden_paths;
        std::vector<bool> hidden_layers;
    };
    const Case cases[] = {
        {"everything", {{-100, -100}, {100, 100}}, 0, {}, {}, {}},
        {"part", {{0.5, 0.2}, {12, 6}}, 0, {}, {}, {}},
        {"small", {{20.2, 3.1}, {22, 5.5}}, 0, {}, {}, {}},
        {"touching the top label", {{-5, -5}, {0, 0}}, 0, {}, {}, {}},
        {"far away", {{500, 500}, {600, 600}}, 0, {}, {}, {}},
        {"depth 1", {{-100, -100}, {100, 100}}, 1, {}, {}, {}},
        {"depth 2", {{-100, -100}, {100, 100}}, 2, {}, {}, {}},
        {"depth 3", {{0.5, 0.2}, {12, 6}}, 3, {}, {}, {}},
        {"hidden cell", {{-100, -100}, {100, 100}}, 0, {2}, {}, {}},
        {"hidden leaf", {{-100, -100}, {100, 100}}, 0, {4}, {}, {}},
        {"hidden paths", {{-100, -100}, {100, 100}}, 0, {}, {{1}, {0, 8}, {3, 8}}, {}},
        {"hidden path and cell", {{0.5, 0.2}, {12, 6}}, 0, {3}, {{6}}, {}},
        {"hidden layer", {{-100, -100}, {100, 100}}, 0, {}, {}, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request's own filter, resolved by the scene.
        ViewportVisibility visibility;
        ErrorHandler error;
        ASSERT_TRUE(scene.resolve_visibility({c.hidden_cells, c.hidden_paths}, visibility, error)) << error.message;
        VisibilityOverlayContext context(visibility);
        OverlayQueryState state(scene, context, c.window, 1000000, c.max_depth, 10, 10, 0, c.hidden_layers);
        run_overlay_query(state);
        EXPECT_FALSE(state.truncated);
        std::vector<Occurrence> expected;
        // The brute force reads the same state and filter as the walk, so a difference can only
        // come from how the occurrences are found.
        brute_force(scene, state, context, 0, 0, AffineTransform{}, 0, expected);
        expect_same(state, expected);
        // Without a depth limit a subtree looks the same at every level, so its memo entry is
        // keyed with depth 0 and can be shared, as for cell 4 at depths 1 and 2. With a limit,
        // what remains below depends on the level.
        if (c.max_depth == 0)
            for (const auto& [key, value] : state.subtree_memo) EXPECT_EQ(key.depth, 0u);
    }
}

TEST(ViewportOverlayQuery, BudgetTruncatesInWalkOrder) {
    ViewportScene scene;
    sample_scene(scene);
    const FloatBox everything{{-100, -100}, {100, 100}};
    UnfilteredOverlayContext unfiltered;
    TestContext context;
    // This state is not run; it carries the window and limits for the brute force.
    OverlayQueryState full(scene, unfiltered, everything, 1000000, 0, 0, 0, 0, {});
    std::vector<Occurrence> order;
    brute_force(scene, full, context, 0, 0, AffineTransform{}, 0, order);
    ASSERT_GT(order.size(), 30u);
    for (uint64_t budget : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{30}}) {
        SCOPED_TRACE(budget);
        OverlayQueryState state(scene, unfiltered, everything, budget, 0, 0, 0, 0, {});
        run_overlay_query(state);
        EXPECT_TRUE(state.truncated);
        EXPECT_EQ(state.transform_count, budget);
        // The budget must keep an exact prefix of the walk. Seven transforms are the top cell and
        // then three copies of cell 1, each followed by its cell 4.
        expect_same(state, std::vector<Occurrence>(order.begin(), order.begin() + static_cast<ptrdiff_t>(budget)));
    }
}

TEST(ViewportOverlayQuery, SmallOccurrencesAreLeftToProxies) {
    ViewportScene scene;
    sample_scene(scene);
    TestContext context;
    // Cell 2's subtree is about 3.5 units wide: under 40 pixels at 10 a unit.
    context.summaries[2] = {{0, 0}, {3.5, 0.5}};
    const FloatBox everything{{-100, -100}, {100, 100}};
    OverlayQueryState state(scene, context, everything, 1000000, 0, 10, 10, 40, {});
    run_overlay_query(state);
    EXPECT_TRUE(state.cell_transforms[2].empty());
    // The 3.5 units make 35 pixels, which clears a threshold of 30, so the 4 × 3 elements of the
    // rotated lattice come back. The other array of cell 2 has no columns and adds none. A
    // threshold of 0 below turns the size test off.
    OverlayQueryState bigger(scene, context, everything, 1000000, 0, 10, 10, 30, {});
    run_overlay_query(bigger);
    EXPECT_EQ(bigger.cell_transforms[2].size(), 12u);
    OverlayQueryState off(scene, context, everything, 1000000, 0, 10, 10, 0, {});
    run_overlay_query(off);
    EXPECT_EQ(off.cell_transforms[2].size(), 12u);
}

TEST(ViewportOverlayQuery, SectionLayout) {
    ViewportScene scene;
    sample_scene(scene);
    UnfilteredOverlayContext context;
    const FloatBox window{{-3, -4}, {100, 100}};
    OverlayQueryState state(scene, context, window, 1000000, 0, 0, 0, 0, {});
    run_overlay_query(state);
    std::vector<uint8_t> payload;
    ErrorHandler error;
    ASSERT_TRUE(encode_overlay_result(state, payload, error));
    uint32_t cells = 0, transforms = 0;
    for (const auto& list : state.cell_transforms) cells += !list.empty();
    // A 32-byte header, 12 bytes for each cell with transforms and 24 for each transform: 3 cells
    // with 10 transforms make 32 + 36 + 240 = 308.
    ASSERT_EQ(payload.size(), 32u + 12 * cells + 24 * state.transform_count);
    double wx, wy;
    uint32_t head[4];
    std::memcpy(&wx, payload.data(), 8);
    std::memcpy(&wy, payload.data() + 8, 8);
    // Behind the window's min corner stand the cell count, the transform count and two numbers
    // that are zero for this query.
    std::memcpy(head, payload.data() + 16, 16);
    EXPECT_EQ(wx, -3);
    EXPECT_EQ(wy, -4);
    EXPECT_EQ(head[0], cells);
    EXPECT_EQ(head[1], state.transform_count);
    EXPECT_EQ(head[2], 0u);
    EXPECT_EQ(head[3], 0u);
    uint32_t previous = 0, next_first = 0;
    for (uint32_t e = 0; e < cells; ++e) {
        uint32_t entry[3];
        std::memcpy(entry, payload.data() + 32 + 12 * e, 12);
        // Cell indices rise strictly, so no cell appears twice. The first entry is exempt because
        // cell 0 would not exceed the initial 0. The check below also makes the lists follow each
        // other without gaps.
        if (e > 0) EXPECT_GT(entry[0], previous);
        previous = entry[0];
        EXPECT_EQ(entry[1], next_first);
        ASSERT_EQ(entry[2], state.cell_transforms[entry[0]].size());
        for (uint32_t k = 0; k < entry[2]; ++k) {
            float m[6];
            std::memcpy(m, payload.data() + 32 + 12 * cells + 24 * (entry[1] + k), 24);
            const AffineTransform& t = state.cell_transforms[entry[0]][k];
            // The matrix is stored column by column, so m10 comes before m01.
            EXPECT_EQ(m[0], static_cast<float>(t.m00));
            EXPECT_EQ(m[1], static_cast<float>(t.m10));
            EXPECT_EQ(m[2], static_cast<float>(t.m01));
            EXPECT_EQ(m[3], static_cast<float>(t.m11));
            // Shifts are relative to the window's min corner (-3, -4), hence + 3 and + 4. The
            // corner is taken off in double before narrowing, as a float's roughly seven digits
            // would lose detail far from the origin.
            EXPECT_EQ(m[4], static_cast<float>(t.tx + 3));
            EXPECT_EQ(m[5], static_cast<float>(t.ty + 4));
        }
        next_first += entry[2];
        transforms += entry[2];
    }
    EXPECT_EQ(transforms, state.transform_count);

    ViewportScene empty;
    fill_scene(empty, {CellSpec{}});
    OverlayQueryState none(empty, context, window, 10, 0, 0, 0, 0, {});
    run_overlay_query(none);
    // The payload still holds the previous result, so a size of 32 also shows that encoding
    // replaces old content.
    ASSERT_TRUE(encode_overlay_result(none, payload, error));
    EXPECT_EQ(payload.size(), 32u);
}

TEST(ViewportOverlayQuery, DeepChainsAndHugeArraysStayBounded) {
    // 100,000 nested cells, each with a label: no recursion anywhere.
    ViewportScene chain;
    std::vector<CellSpec> cells(100000);
    for (uint64_t k = 0; k < cells.size(); ++k) {
        cells[k].labels = {label_at(0, 0)};
        // Steps of one database unit put the last cell at 99999 × 1e-5 = 0.99999, so the whole
        // chain stays inside the window and every cell must be reported.
        if (k + 1 < cells.size()) cells[k].placements = {array_of(k + 1, 1, 1, {1, 0}, {0, 0}, {0, 0})};
    }
    fill_scene(chain, cells);
    UnfilteredOverlayContext context;
    OverlayQueryState state(chain, context, {{-10, -10}, {10, 10}}, 1000000, 0, 0, 0, 0, {});
    run_overlay_query(state);
    EXPECT_EQ(state.transform_count, 100000u);
    EXPECT_NEAR(state.cell_transforms[99999][0].tx, 99999e-5, 1e-9);

    // A rotated 65535 × 65535 array: the window picks its few elements, and
    // a window over all of it stops at the budget.
    ViewportScene huge;
    std::vector<CellSpec> two(2);
    // Steps of (3, 1) and (-1, 3) user units give each element 10 square units, so a 3 × 3 window
    // holds about one of the 4,294,836,225 elements. Visiting them one by one is out of the
    // question.
    two[0].placements = {array_of(1, 65535, 65535, {0.25, 0}, {300000, 100000}, {-100000, 300000}, 17)};
    two[1].labels = {label_at(0, 0)};
    fill_scene(huge, two);
    OverlayQueryState small(huge, context, {{100, 100}, {103, 103}}, 1000000, 0, 0, 0, 0, {});
    run_overlay_query(small);
    EXPECT_GT(small.transform_count, 0u);
    EXPECT_LT(small.transform_count, 10u);
    for (const AffineTransform& t : small.cell_transforms[1]) {
        // A label has no extent, so its point itself must lie in the window; 1e-9 allows for
        // rounding.
        EXPECT_GE(t.tx, 100 - 1e-9);
        EXPECT_LE(t.tx, 103 + 1e-9);
        EXPECT_GE(t.ty, 100 - 1e-9);
        EXPECT_LE(t.ty, 103 + 1e-9);
    }
    // The window covers the whole array, so nothing but the budget ends this walk, and it must end
    // at exactly 5000.
    OverlayQueryState all(huge, context, {{-1e6, -1e6}, {1e6, 1e6}}, 5000, 0, 0, 0, 0, {});
    run_overlay_query(all);
    EXPECT_TRUE(all.truncated);
    EXPECT_EQ(all.transform_count, 5000u);
}
