// Viewport scene finishing, transforms and mesh helpers that Python cannot
// reach one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geometry/Polygon.hpp"
#include "viewport/ViewportFinishing.hpp"
#include "viewport/ViewportMesh.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportTransform.hpp"

using namespace zelk;

namespace {

// A scene of `n` cells: cell k holds `geometry[k]` unit boxes and places the
// children listed in `children[k]` once each.
void chain_scene(ViewportScene& scene, uint64_t n) {
    // Cells link into one chain in which cell k places cell k + 1 and the last cell alone has
    // geometry. n must be at least 1, because n - 1 is used as an index below.
    scene.cells.resize(n);
    for (uint64_t k = 0; k < n; ++k) {
        ViewportCell& cell = scene.cells[k];
        cell.name = "c" + std::to_string(k);
        // A range is {first, count}, so the table's size has to be read before the push below adds
        // this cell's placement. The last cell gets a count of 0.
        cell.placement_range = {scene.placement_table().size(), k + 1 < n ? 1 : 0};
        if (k + 1 < n) {
            ViewportPlacement p;
            p.parent = k;
            p.child = k + 1;
            p.columns = p.rows = 1;
            // Shifting every child by one unit makes the depth visible in the bounds. The tests
            // below that change base_point alone show that the bounds follow it and not origin.
            p.base_point = {1, 0};
            p.origin = {1, 0};
            scene.placement_table().push_back(p);
        }
        // The geometry table is still empty during the loop, so first is 0 for every cell. The
        // last cell's {0, 1} then names the record pushed after the loop.
        cell.geometry_range = {scene.geometry.size(), k + 1 == n ? 1 : 0};
    }
    ViewportGeometry g;
    g.cell = n - 1;
    g.bounds = {0, 0, 10, 10};
    scene.geometry.push_back(g);
    scene.cells[n - 1].bounds = {0, 0, 10, 10};
    // Only the last cell starts with valid bounds. Those of its ancestors have to come from
    // finish_bounds.
    scene.cells[n - 1].bounds_valid = true;
}

}  // namespace

TEST(ViewportTransform, PlacementAndBoxes) {
    ViewportPlacement p;
    p.rotation = 90;
    p.magnification = 2;
    AffineTransform t = placement_transform(p);
    // The cosine of 90 degrees taken in radians is not exactly zero in doubles, hence a tolerance
    // here and exact values for the sine terms.
    EXPECT_NEAR(t.m00, 0, 1e-15);
    EXPECT_EQ(t.m01, -2);
    EXPECT_EQ(t.m10, 2);
    p.x_reflection = true;
    t = placement_transform(p);
    // Reflection negates y before the rotation, so the y column changes sign: m01 goes from -2 to
    // 2.
    EXPECT_EQ(t.m01, 2);
    // The matrix maps (x, y) to (-y, x). The box (0, 0)–(2, 1) then spans -1 to 0 in x and 0 to 2
    // in y, so the corners have to be sorted again after the mapping.
    const FloatBox box = transform_box_bounds({{0, 0}, {2, 1}}, {0, -1, 1, 0, 0, 0});
    EXPECT_EQ(box.min[0], -1);
    EXPECT_EQ(box.min[1], 0);
    EXPECT_EQ(box.max[0], 0);
    EXPECT_EQ(box.max[1], 2);
    FloatBox out;
    // An all-zero matrix has no inverse. The checked form reports that, while the other form
    // answers with a huge but finite box, a quarter of the largest double.
    EXPECT_FALSE(inverse_transform_bounds_checked({0, 0, 0, 0, 0, 0}, {{0, 0}, {1, 1}}, out));
    EXPECT_EQ(inverse_transform_bounds({0, 0, 0, 0, 0, 0}, {{0, 0}, {1, 1}}).max[0], 4.4942328371557893e307);
    const std::array<int64_t, 4> wide = {std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::max(),
                                         0};
    // The exact sum of the two limits is -1, so the centre is -0.5 database units, or -5e-6 at
    // 1e-5 per unit. Converted to doubles first, the upper limit would round to 2^63 and the sum
    // would be lost as 0.
    EXPECT_DOUBLE_EQ(box_center(wide)[0], -5e-6);
}

TEST(ViewportTransform, RepetitionRangesAndRamps) {
    struct Case {
        double o, s;
        std::pair<int64_t, int64_t> expected;
    };
    // Copies 0 to 2 wide are tested against 15 to 31. With step 10 from 0, copy 2 covers 20–22 and
    // copy 3 covers 30–32, so a partial overlap counts. With step -10 from 40 the same places
    // belong to copies 2 and 1, and the range must still come out in ascending order.
    for (const Case& c : {Case{0, 10, {2, 3}}, Case{40, -10, {1, 2}}})
        EXPECT_EQ(repetition_index_range(5, 15, 31, c.o, 0, 2, c.s), c.expected);
    // A zero step puts the three copies in one place, so there is nothing to divide by. They miss
    // 100–200 together, and the empty range is written as {0, -1}, with last below first.
    EXPECT_EQ(repetition_index_range(3, 100, 200, 0, 0, 2, 0), (std::pair<int64_t, int64_t>{0, -1}));
    // The terms are 2.5, 1.5 and 0.5, which add up to 4.5. With -1 every term would be negative,
    // and such terms count as zero.
    EXPECT_EQ(ramp_sum(3, 2.5L, 0, 1), 4.5L);
    EXPECT_EQ(ramp_sum(3, -1, 0, 1), 0);
    const Vec2 p{1, 3}, a{0, 0}, b{4, 1};
    // Swapping the ends of the segment must flip the answer exactly. The cross product here is 4 *
    // 3 - 1 * 1 = 11, and the function returns its sign, 1.
    EXPECT_EQ(segment_side(p, a, b), -segment_side(p, b, a));
    EXPECT_EQ(segment_side(p, a, b), 1);
}

TEST(ViewportFinishing, GridBinsAndShapes) {
    // A value outside the span is clamped into an end bin, and the upper edge 100 belongs to the
    // last bin. A value on an inner boundary goes up: 50 * 4 / 100 = 2.
    EXPECT_EQ(grid_bin_exact(-5, 0, 100, 4), 0u);
    EXPECT_EQ(grid_bin_exact(100, 0, 100, 4), 3u);
    EXPECT_EQ(grid_bin_exact(50, 0, 100, 4), 2u);
    struct Case {
        uint64_t records;
        std::array<int64_t, 4> bounds;
        uint32_t columns, rows;
    };
    // The sizes fit one bucket per 64 records, shaped like the cell. 65 records need 2 buckets.
    // 6400 need 100, which a 100:1 cell lays out as 100 columns and a 1000:1 cell as 317, the root
    // of 100 * 1000 rounded up.
    const Case cases[] = {{64, {0, 0, 10, 10}, 1, 1},
                          {65, {0, 0, 10, 10}, 2, 1},
                          {6400, {0, 0, 10000, 100}, 100, 1},
                          {6400, {0, 0, 1000, 1}, 317, 1}};
    for (const Case& c : cases) {
        ViewportScene scene;
        scene.cells.resize(1);
        scene.cells[0].bounds = c.bounds;
        scene.cells[0].geometry_range = {0, c.records};
        scene.geometry.resize(c.records);
        // A box of zero size falls into a single bucket, so the number of entries below must equal
        // the number of records.
        for (ViewportGeometry& g : scene.geometry) g.bounds = {0, 0, 0, 0};
        scene.build_pick_grids();
        const ViewportCellGrid grid = scene.cell_grid(0);
        EXPECT_EQ(grid.columns, c.columns) << c.records;
        EXPECT_EQ(grid.rows, c.rows) << c.records;
        EXPECT_EQ(grid.entry_count, c.records);
    }
}

TEST(ViewportFinishing, WideRecordsGoToTheOverflowChain) {
    ViewportScene scene;
    scene.cells.resize(1);
    scene.cells[0].bounds = {0, 0, 800, 800};
    // 1027 records need 17 buckets. On a square cell that gives 5 columns, the root of 17 rounded
    // up, and 4 rows, so a bucket is 160 wide and 200 high. The bucket counts noted below follow
    // from these sizes.
    scene.cells[0].geometry_range = {0, 64 * 16 + 3};
    scene.geometry.resize(64 * 16 + 3);
    for (ViewportGeometry& g : scene.geometry) g.bounds = {0, 0, 1, 1};
    scene.geometry[0].bounds = {0, 0, 450, 250};    // 3 × 2 buckets
    scene.geometry[1].bounds = {0, 0, 250, 250};    // 2 × 2 buckets
    scene.geometry[2].bounds = {0, 0, 799, 1};      // 5 × 1 buckets
    scene.build_pick_grids();
    const ViewportCellGrid grid = scene.cell_grid(0);
    ASSERT_EQ(grid.columns, 5u);
    std::vector<uint64_t> overflow;
    // The overflow records form a linked list through next, ended by viewport_no_index.
    for (uint64_t e = grid.overflow_head; e != viewport_no_index; e = scene.grid_bucket_entry(e).next)
        overflow.push_back(scene.grid_bucket_entry(e).geometry);
    // Records covering 6 and 5 buckets overflow, while the one covering 4 does not. New entries go
    // to the head of the chain, so record 2 comes before record 0.
    EXPECT_EQ(overflow, (std::vector<uint64_t>{2, 0}));
    uint64_t count_of_1 = 0;
    for (uint64_t e = 0; e < scene.bucket_entries.size(); ++e) count_of_1 += scene.bucket_entries[e].geometry == 1;
    // A record below the overflow limit is entered once in each bucket it touches, here 2 × 2.
    EXPECT_EQ(count_of_1, 4u);
}

TEST(ViewportFinishing, LayerRecordDefaults) {
    struct Case {
        Layer key;
        uint32_t pattern;
    };
    // With no layer definition given, the pattern comes from the key alone. In these three cases
    // it is the layer number plus 2.
    for (const Case& c : {Case{{1, 0}, 3}, Case{{3, 0}, 5}, Case{{0, 14}, 2}}) {
        const ViewportLayer record = viewport_layer_record(c.key, nullptr);
        EXPECT_EQ(record.pattern, c.pattern);
        EXPECT_TRUE(record.name.empty());
    }
}

TEST(ViewportFinishing, DeepChainsNeedNoRecursion) {
    // Deep enough that one stack frame per level would risk running out of stack, so both passes
    // over the hierarchy have to work with their own storage.
    constexpr uint64_t depth = 200000;
    ViewportScene scene;
    chain_scene(scene, depth);
    ASSERT_TRUE(finish_bounds(scene));
    EXPECT_EQ(scene.hierarchy_depth, depth - 1);
    // The 10-unit box moves one unit right at each of the depth - 1 placements. It therefore
    // starts at 199999 and ends at 200009, which is depth + 9.
    EXPECT_EQ(scene.cells[0].bounds, (std::array<int64_t, 4>{int64_t(depth - 1), 0, int64_t(depth + 9), 10}));
    scene.summarise_hierarchy();
    EXPECT_EQ(scene.cells[0].effective_geometry_count, 1u);
    EXPECT_EQ(scene.cells[0].effective_instance_count, 1u);
    // Summarising must leave the same depth that finish_bounds found.
    EXPECT_EQ(scene.hierarchy_depth, depth - 1);
}

TEST(ViewportFinishing, CyclesFailAndCountsSaturate) {
    ViewportScene scene;
    chain_scene(scene, 3);
    // Placement 1 belongs to cell 1. Pointing it back at cell 0 closes the loop 0, 1, 0, which
    // finish_bounds must report instead of walking round it.
    scene.placement_table()[1].child = 0;
    EXPECT_FALSE(finish_bounds(scene));

    ViewportScene wide;
    chain_scene(wide, 3);
    // One array of (2^32 - 1)^2 copies still fits in 64 bits, but two nested ones multiply to
    // nearly 2^128. The count has to stop at the maximum, since a wrapped one would look small.
    wide.placement_table()[0].columns = 0xFFFFFFFFu;
    wide.placement_table()[0].rows = 0xFFFFFFFFu;
    wide.placement_table()[1].columns = 0xFFFFFFFFu;
    wide.placement_table()[1].rows = 0xFFFFFFFFu;
    wide.summarise_hierarchy();
    EXPECT_EQ(wide.cells[0].effective_geometry_count, std::numeric_limits<uint64_t>::max());
}

TEST(ViewportFinishing, RightAnglesAreNotSpecial) {
    ViewportScene scene;
    chain_scene(scene, 2);
    // Unequal sides show whether the axes were swapped or scaled wrongly.
    scene.cells[1].bounds = {0, 0, 10, 20};
    ViewportPlacement& p = scene.placement_table()[0];
    p.base_point = {100, 0};
    p.magnification = 2;
    p.x_reflection = true;
    ASSERT_TRUE(finish_bounds(scene));
    // Doubling gives 20 × 40, the reflection turns y into -40 to 0, and the shift moves x to
    // 100–120.
    EXPECT_EQ(scene.cells[0].bounds, (std::array<int64_t, 4>{100, -40, 120, 0}));
    ViewportScene turned;
    chain_scene(turned, 2);
    turned.cells[1].bounds = {0, 0, 10, 20};
    turned.placement_table()[0].base_point = {100, 0};
    turned.placement_table()[0].rotation = 90;
    ASSERT_TRUE(finish_bounds(turned));
    // The turn sends y 0–20 to x 80–100 and x 0–10 to y 0–10. The top is 11 because the cosine of
    // 90 degrees leaves a tiny excess over 10 and bounds round outwards. Snapping right angles to
    // exact values would break this.
    EXPECT_EQ(turned.cells[0].bounds, (std::array<int64_t, 4>{80, 0, 100, 11}));
}

TEST(ViewportScene, FallbacksAndRepetitionPoints) {
    ViewportScene scene;
    chain_scene(scene, 2);
    // An index past the table yields a default record without coordinates, and the status check
    // below still succeeds afterwards.
    const ViewportGeometry g = scene.geometry_record(99);
    EXPECT_EQ(g.source_type, 2u);
    EXPECT_EQ(g.coordinate_range.second, 0u);
    ErrorHandler error;
    EXPECT_TRUE(scene.status(error));
    ViewportPlacement p;
    p.columns = p.rows = 1;
    // 2^63 is one more than the largest int64_t and must be refused before the conversion. -2^63
    // is exactly the smallest value and must pass, so the two limits are not symmetric.
    p.base_point = {9223372036854775808.0, 0};
    std::array<int64_t, 2> out;
    EXPECT_FALSE(scene.repetition_point(p, 0, 0, 0, out));
    p.base_point = {-9223372036854775808.0, 0};
    EXPECT_TRUE(scene.repetition_point(p, 0, 0, 0, out));
    EXPECT_EQ(out[0], std::numeric_limits<int64_t>::min());
}

TEST(ViewportMesh, SplitAndScale) {
    // The ring visits (2, 2) twice. The loop between the visits becomes a piece of its own, and
    // what is left keeps one copy of the shared vertex and comes first.
    Contour eight = {{0, 0}, {2, 0}, {2, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 2}, {0, 2}};
    const std::vector<Contour> pieces = split_contour_at_repeated_vertices(eight);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (Contour{{0, 0}, {2, 0}, {2, 2}, {0, 2}}));
    EXPECT_EQ(pieces[1], (Contour{{2, 2}, {4, 2}, {4, 4}, {2, 4}}));
    Contour scaled;
    // The limit for a scaled coordinate is 2^61 - 1. edge is the largest value whose product with
    // 10000 stays within it, so edge + 1 must fail.
    const int64_t edge = static_cast<int64_t>(2305843009213693951LL / 10000);
    EXPECT_TRUE(scale_contour_exact({{edge, 0}}, 0, 0, 10000, scaled));
    EXPECT_FALSE(scale_contour_exact({{edge + 1, 0}}, 0, 0, 10000, scaled));
    scaled.clear();
    // The last argument divides: (300 - 100) * 7 / 100 = 14 and -200 * 7 / 100 = -14. The 350
    // below gives 17.5, which is no integer, so it is refused and not rounded.
    EXPECT_TRUE(scale_contour_exact({{300, -200}}, 100, 0, 7, scaled, 100));
    EXPECT_EQ(scaled, (Contour{{14, -14}}));
    EXPECT_FALSE(scale_contour_exact({{350, 0}}, 100, 0, 7, scaled, 100));
}

// A star {20001/7} crosses itself 12 times per vertex: its merge polls the
// caller, stops when asked, and appends nothing; so does the same star
// reaching past 2^31 from its centre, split on a coarser grid.
TEST(ViewportMesh, MergeStopsWhenAsked) {
    for (const int64_t scale : {int64_t(1), int64_t(1) << 20}) {
        Contour star;
        for (int k = 0; k < 20001; ++k) {
            // 7 and 20001 share no factor, so the outline visits every vertex before it closes and
            // stays one ring. Rounding before multiplying by scale keeps both stars the same
            // shape.
            const double t = 2 * M_PI * 7.0 * k / 20001;
            star.push_back({scale * std::llround(100000 * std::cos(t)), scale * std::llround(100000 * std::sin(t))});
        }
        const Polygon polygon(star, 1, Polygon::OnGrid{});
        std::vector<ViewportMeshVertex> vertices;
        std::vector<ViewportTriangle> triangles;
        std::vector<ViewportEdge> edges;
        for (const int asked_after : {0, 3, -1}) {
            int calls = 0;
            // With 0 the first poll stops the merge, with 3 the fourth does, and -1 never asks.
            InterruptCheck interrupt([&] { return asked_after >= 0 && ++calls > asked_after; });
            ErrorHandler error;
            vertices.clear();
            triangles.clear();
            edges.clear();
            const ViewportMeshOutcome outcome =
                append_polygon_mesh(polygon, {vertices, triangles, edges}, 1, error, nullptr, &interrupt);
            EXPECT_TRUE(error.warnings.empty());
            if (asked_after < 0) {
                EXPECT_EQ(outcome, ViewportMeshOutcome::filled) << scale;
                EXPECT_FALSE(triangles.empty());
            } else {
                EXPECT_EQ(outcome, ViewportMeshOutcome::interrupted) << scale << ", asked after " << asked_after;
                EXPECT_TRUE(vertices.empty() && triangles.empty() && edges.empty());
            }
        }
    }
}

// The budget of a scene: each self-crossing outline takes what its merge
// used from it, and once it is spent such outlines keep their outlines alone
// while outlines that need no merge still fill.
TEST(ViewportMesh, SceneBudgetIsSharedByItsOutlines) {
    Contour star;
    for (int k = 0; k < 2001; ++k) {
        const double t = 2 * M_PI * 20.0 * k / 2001;
        star.push_back({std::llround(100000 * std::cos(t)), std::llround(100000 * std::sin(t))});
    }
    const Polygon crossing(star, 1, Polygon::OnGrid{});
    // The bow tie crosses itself once, at (5, 5), while the notch is concave without any crossing.
    // Only outlines of the first kind need a merge.
    const Polygon bow_tie(Contour{{0, 0}, {10, 10}, {10, 0}, {0, 10}}, 1, Polygon::OnGrid{});
    const Polygon notch(Contour{{0, 0}, {10, 0}, {10, 10}, {5, 5}, {0, 10}}, 1, Polygon::OnGrid{});
    struct Mesh {
        std::vector<ViewportMeshVertex> vertices;
        std::vector<ViewportTriangle> triangles;
        std::vector<ViewportEdge> edges;
        ErrorHandler error;
        ViewportMeshOutcome outcome;
    };
    // Every call gets its own tables and error handler, so warnings belong to one outline and the
    // budget is all that carries over between calls.
    auto mesh = [](const Polygon& polygon, ViewportFillBudget* budget) {
        Mesh m;
        m.outcome = append_polygon_mesh(polygon, {m.vertices, m.triangles, m.edges}, 1, m.error, nullptr, nullptr,
                                        budget);
        return m;
    };
    const Mesh alone = mesh(crossing, nullptr);
    ASSERT_EQ(alone.outcome, ViewportMeshOutcome::filled);

    // Within the budget: the same fill, its work taken from the budget.
    ViewportFillBudget budget{viewport_fill_budget(0)};
    const Mesh first = mesh(crossing, &budget);
    EXPECT_EQ(first.outcome, ViewportMeshOutcome::filled);
    EXPECT_EQ(first.triangles, alone.triangles);
    // The work one fill needs is measured here so that the short budget below can be set from it,
    // without a fixed number.
    const uint64_t used = viewport_fill_budget(0) - budget.remaining;
    EXPECT_GT(used, 0u);
    // The bow tie needs exactly 2 units, so a budget that is just used up still fills. The spent
    // budget is used again below.
    ViewportFillBudget tiny{2};
    EXPECT_EQ(mesh(bow_tie, &tiny).outcome, ViewportMeshOutcome::filled);
    EXPECT_EQ(tiny.remaining, 0u);

    // Too little left: drawn as its outline, with the warning, and nothing left.
    ViewportFillBudget short_of{used / 2};
    const Mesh cut = mesh(crossing, &short_of);
    EXPECT_EQ(cut.outcome, ViewportMeshOutcome::outline);
    EXPECT_TRUE(cut.triangles.empty());
    EXPECT_EQ(cut.edges.size(), star.size());
    EXPECT_EQ(cut.error.warnings,
              std::vector<std::string>{"Viewport polygon too complex to fill is drawn as its outline."});
    EXPECT_EQ(short_of.remaining, 0u);

    // Nothing left: small self-crossing outlines too keep their outlines;
    // a concave outline that crosses nothing still fills.
    for (const Polygon* polygon : {&crossing, &bow_tie}) {
        // tiny has nothing left, so even the bow tie that it paid for before now falls back.
        const Mesh spent = mesh(*polygon, &tiny);
        EXPECT_EQ(spent.outcome, ViewportMeshOutcome::outline);
        EXPECT_TRUE(spent.triangles.empty());
        EXPECT_EQ(spent.error.warnings.size(), 1u);
    }
    const Mesh simple = mesh(notch, &tiny);
    EXPECT_EQ(simple.outcome, ViewportMeshOutcome::filled);
    // Five vertices without a crossing give 5 - 2 = 3 triangles.
    EXPECT_EQ(simple.triangles.size(), 3u);
    EXPECT_TRUE(simple.error.warnings.empty());

    // What merges keep is bounded too: a fill that would take the kept
    // bytes past their limit is dropped whole for the outline, after the
    // tables' earlier entries, and one within it is kept and counted; both
    // the clipping library's merges and the splitting's.
    for (const Polygon* polygon : {&crossing, &bow_tie}) {
        const Mesh whole = mesh(*polygon, nullptr);
        const uint64_t bytes = 16 * whole.vertices.size() + 24 * whole.triangles.size() + 16 * whole.edges.size();
        ViewportFillBudget keeping;
        keeping.kept = 100;
        // One byte less than the fill needs on top of the 100 already kept. The limit is
        // inclusive, as the second run with 100 + bytes shows.
        keeping.kept_limit = 100 + bytes - 1;
        Mesh m;
        m.vertices.push_back({7, 7});
        m.edges.push_back({0, 0});
        EXPECT_EQ(append_polygon_mesh(*polygon, {m.vertices, m.triangles, m.edges}, 1, m.error, nullptr, nullptr,
                                      &keeping),
                  ViewportMeshOutcome::outline);
        EXPECT_TRUE(m.triangles.empty());
        // The earlier vertex and the outline's own are left. Vertices the dropped fill had added
        // must be gone.
        EXPECT_EQ(m.vertices.size(), 1 + polygon->vertices().size());
        EXPECT_EQ(m.vertices[0], (ViewportMeshVertex{7, 7}));
        EXPECT_EQ(m.error.warnings,
                  std::vector<std::string>{"Viewport polygon too complex to fill is drawn as its outline."});
        EXPECT_EQ(keeping.kept, 100u);
        keeping.kept_limit = 100 + bytes;
        EXPECT_EQ(mesh(*polygon, &keeping).outcome, ViewportMeshOutcome::filled);
        EXPECT_EQ(keeping.kept, 100 + bytes);
    }

    // The budget grows with the file's bytes, without wrapping round.
    EXPECT_GT(viewport_fill_budget(1 << 20), viewport_fill_budget(0));
    // The largest file size must saturate, since a wrapped sum would leave a huge file with a
    // small budget.
    EXPECT_EQ(viewport_fill_budget(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max());
    // Granted as the bytes are read: each byte once, whatever was spent.
    ViewportFillBudget growing;
    EXPECT_EQ(growing.remaining, viewport_fill_budget(0));
    growing.remaining -= 5;
    // grant takes the total of bytes read so far. 400 after 1000 therefore adds nothing, and the
    // last call adds just the rest, so the result is the full allowance less the 5 spent.
    growing.grant(1000);
    growing.grant(400);
    growing.grant(1 << 20);
    EXPECT_EQ(growing.remaining, viewport_fill_budget(1 << 20) - 5);
    growing.grant(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(growing.remaining, std::numeric_limits<uint64_t>::max() - 5);
    // Setting bytes back to 0 makes the next grant add again. On top of a nearly full budget it
    // has to stop at the maximum.
    growing.remaining = std::numeric_limits<uint64_t>::max() - 5;
    growing.bytes = 0;
    growing.grant(1 << 20);
    EXPECT_EQ(growing.remaining, std::numeric_limits<uint64_t>::max());
}

TEST(ViewportMesh, DegenerateRingKeepsEarlierWarnings) {
    std::vector<ViewportMeshVertex> vertices;
    std::vector<ViewportTriangle> triangles;
    std::vector<ViewportEdge> edges;
    ErrorHandler error;
    error.warning("earlier");
    // Two points enclose no area. The ring still gives an edge there and one back, without
    // triangles, and it neither adds a warning nor removes the one already there.
    const Polygon line(Contour{{0, 0}, {10, 0}}, {}, 1);
    EXPECT_TRUE(append_ring_mesh(line, {vertices, triangles, edges}, error));
    EXPECT_FALSE(error.has_error());
    EXPECT_EQ(error.warnings, std::vector<std::string>{"earlier"});
    EXPECT_TRUE(triangles.empty());
    EXPECT_EQ(edges.size(), 2u);
}
