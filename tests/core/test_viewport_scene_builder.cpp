// The viewport scene builder driven with reader events directly: names,
// shape checks and recognition, repetitions and the cycle test, observed
// through the scenes it builds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "geometry/ContourMetrics.hpp"
#include "layout/Rational.hpp"
#include "repetition_support.hpp"
#include "viewport/ViewportSceneBuilder.hpp"
#include "viewport/ViewportSidecarFormat.hpp"

using namespace zelk;
using layout::detail::LayoutRepetition;
using layout::detail::PlacementEvent;
using layout::lattice;
using layout::offsets;

namespace {

// The largest coordinate, used to push values against the range checks.
constexpr int64_t big = std::numeric_limits<int64_t>::max();
constexpr Layer layer{1, 0};

std::vector<Point> square(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    // Runs anticlockwise from the lower left corner when x0 < x1 and y0 < y1.
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// The points of a regular polygon of `n` vertices on the grid.
std::vector<Point> regular_polygon(int64_t cx, int64_t cy, double radius, int n) {
    std::vector<Point> points;
    for (int k = 0; k < n; ++k) {
        const double a = 2 * std::numbers::pi * k / n;
        points.push_back({cx + std::llround(radius * std::cos(a)), cy + std::llround(radius * std::sin(a))});
    }
    return points;
}

// The builder reports through the handler it was constructed with, so errors must outlive it.
// Members are destroyed in reverse order, which means errors has to stay declared before builder.
class ViewportSceneBuilderTest : public ::testing::Test {
protected:
    ErrorHandler errors;
    std::unique_ptr<ViewportSceneBuilder> builder;

    // The first setting is the grid step that areas snap to and paths are checked against. The
    // numerator and denominator scale file coordinates to database units. A second call starts
    // afresh, with messages cleared and cell numbers from 0.
    ViewportSceneBuilder& make(Settings settings = Settings{100, 500}, layout::cpp_int numerator = 1,
                               layout::cpp_int denominator = 1) {
        errors = {};
        builder = std::make_unique<ViewportSceneBuilder>(settings, errors);
        EXPECT_TRUE(builder->set_units(layout::Rational{numerator, denominator}));
        return *builder;
    }

    bool area(uint64_t cell, std::vector<Point> points, const LayoutRepetition& r = {}, bool is_box = false) {
        // The last argument comes back as the record's trailing_value, which the recognition test
        // checks as 7.
        return builder->add_area(cell, is_box, layer, points, r, nullptr, 7);
    }
    bool path(uint64_t cell, std::vector<Point> points, int64_t width, uint32_t type = 0, int64_t begin = 0,
              int64_t end = 0) {
        return builder->add_path(cell, layer, points, width, true, type, begin, end, {}, nullptr, 0);
    }
    bool label(uint64_t cell, std::vector<Point> points, const std::string& text, const LayoutRepetition& r = {}) {
        // Of the fixed values, 30.0 is the rotation that the helper cell test reads back.
        return builder->add_label(cell, Layer{5, 2}, points, text, 8, 30.0, 2.0, true, r, nullptr, 9);
    }
    // The child is given by name and may be begun later, because names are looked up when the
    // scene or the cycle test needs them.
    bool place(uint64_t cell, std::string name, Point origin, const LayoutRepetition& r = {}) {
        PlacementEvent p;
        p.cell = cell;
        p.name = std::move(name);
        p.origin = origin;
        p.repetition = r;
        return builder->add_placement(p);
    }
    std::shared_ptr<ViewportScene> scene(std::optional<std::string> top = std::nullopt) {
        // Without a top the builder chooses one itself. Building does not use up the builder, so a
        // test can build several scenes from the same events.
        return builder->build(nullptr, top, true);
    }
    // The name of the scene's top cell when `top` is asked for.
    std::string top_name(const std::string& top) {
        auto s = scene(top);
        // An error comes back in brackets, so a failed comparison prints the reason and cannot be
        // taken for a cell name.
        return s ? s->cells[0].name : "(" + errors.message + ")";
    }
};

// --- names -----------------------------------------------------------------

TEST_F(ViewportSceneBuilderTest, RepeatedCellNamesGetDuplicateSuffixes) {
    make();
    // The second A becomes A_DUPLICATE_1, so the cell that really has that name must move on to
    // A_DUPLICATE_1_DUPLICATE_1. The last A finds suffix 1 taken and gets A_DUPLICATE_2.
    for (const char* name : {"A", "A", "A_DUPLICATE_1", "A"}) {
        const uint64_t cell = builder->begin_cell(name);
        // Each cell's own box tells which one a scene shows.
        ASSERT_TRUE(area(cell, square(0, 0, 100 * (cell + 1), 100)));
    }
    const uint64_t top = builder->begin_cell("TOP");
    ASSERT_TRUE(place(top, "A", {0, 0}));
    auto s = scene("TOP");
    ASSERT_TRUE(s);
    // A scene holds the top and the cells reached from it, so the three other cells are left out.
    ASSERT_EQ(s->cell_count(), 2u);
    // A name refers to the first cell of that name.
    EXPECT_EQ(s->cells[1].name, "A");
    EXPECT_EQ(s->cells[1].bounds[2], 100);
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"A", 100}, {"A_DUPLICATE_1", 200}, {"A_DUPLICATE_1_DUPLICATE_1", 300}, {"A_DUPLICATE_2", 400}};
    for (const auto& [name, right] : expected) {
        auto chosen = scene(name);
        ASSERT_TRUE(chosen) << name;
        EXPECT_EQ(chosen->cells[0].name, name);
        // Cells are numbered from 0 in the order they begin, so the right edge 100 * (cell + 1)
        // identifies the cell behind each name.
        EXPECT_EQ(chosen->cells[0].bounds[2], right) << name;
    }
}

TEST_F(ViewportSceneBuilderTest, FinishMapsNamesTextsAndPlacedNames) {
    make();
    // The length is passed because the name starts with a zero byte, at which a plain C string
    // would end.
    const uint64_t first = builder->begin_cell(std::string("\0P1", 3));
    const uint64_t second = builder->begin_cell(std::string("\0P2", 3));
    ASSERT_TRUE(area(first, square(0, 0, 100, 100)));
    ASSERT_TRUE(area(second, square(0, 0, 300, 300)));
    ASSERT_TRUE(label(first, {{0, 0}}, std::string("\0T1", 3)));
    // A repeated label keeps its text in a helper cell, mapped all the same.
    ASSERT_TRUE(label(first, {{0, 0}}, std::string("\0T1", 3), lattice(2, 1, {100, 0}, {0, 0})));
    const uint64_t top = builder->begin_cell(std::string("\0P3", 3));
    ASSERT_TRUE(place(top, std::string("\0P1", 3), {0, 0}));
    // One map serves cell names, placed names and label texts. Both P1 and P2 become N, so the
    // mapping itself can create duplicates.
    builder->finish({{std::string("\0P1", 3), "N"},
                     {std::string("\0P2", 3), "N"},
                     {std::string("\0P3", 3), "TOP"},
                     {std::string("\0T1", 3), "hello"}});
    EXPECT_FALSE(builder->has_reference_cycle());
    auto s = scene("TOP");
    ASSERT_TRUE(s);
    // TOP, the placed N and the label's helper cell. The second N is not reached from TOP.
    ASSERT_EQ(s->cell_count(), 3u);
    EXPECT_EQ(s->cells[0].name, "TOP");
    EXPECT_EQ(s->cells[1].name, "N");
    // Width 100 shows that the placement still means the first cell, although both now carry the
    // name N.
    EXPECT_EQ(s->cells[1].bounds[2], 100);
    ASSERT_EQ(s->labels.size(), 2u);
    for (const ViewportLabel& l : s->labels) EXPECT_EQ(l.text, "hello");
    // Two provisional names that end up equal: the later cell is the duplicate.
    EXPECT_EQ(top_name("N_DUPLICATE_1"), "N_DUPLICATE_1");
    EXPECT_EQ(scene("N_DUPLICATE_1")->cells[0].bounds[2], 300);

    // An empty map leaves every name as it was.
    make();
    builder->begin_cell("A");
    builder->begin_cell("A");
    builder->finish({});
    // The duplicate suffix must come from the names alone, since no mapping took place.
    EXPECT_EQ(top_name("A_DUPLICATE_1"), "A_DUPLICATE_1");
}

TEST_F(ViewportSceneBuilderTest, HelperCellsAreNumberedInOneSeries) {
    make();
    const uint64_t top = builder->begin_cell("TOP");
    // A repeated shape or label moves into a helper cell, and the repetition goes on the placement
    // of that helper. The number in the name counts shape and label helpers together: 0, 1, 2.
    ASSERT_TRUE(area(top, square(0, 0, 100, 100), lattice(2, 1, {1000, 0}, {0, 0})));
    ASSERT_TRUE(label(top, {{300, 400}, {500, 600}}, "R", lattice(3, 1, {200, 0}, {0, 0})));
    ASSERT_TRUE(area(top, square(0, 0, 200, 200), offsets({{0, 0}, {0, 500}})));
    auto s = scene();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->cell_count(), 4u);
    EXPECT_EQ(s->cells[1].name, "_ZELPHANE_VIEWPORT_0");
    EXPECT_EQ(s->cells[2].name, "_ZELPHANE_VIEWPORT_LABEL_1");
    EXPECT_EQ(s->cells[3].name, "_ZELPHANE_VIEWPORT_2");
    // One staged shape per helper, one placement per shape and per label
    // position: the repetition is never multiplied out.
    EXPECT_EQ(s->geometry_count(), 2u);
    ASSERT_EQ(s->placement_count(), 4u);
    // The first shape has 2 copies, each of the two label positions has 3, and the last shape has
    // 2, which makes 10 instances from 4 placements.
    EXPECT_EQ(s->instance_count, 2u + 3u + 3u + 2u);
    // The label sits at the helper's origin; the helper is placed at each
    // position.
    ASSERT_EQ(s->labels.size(), 1u);
    EXPECT_EQ(s->labels[0].origin, (std::array<int64_t, 2>{0, 0}));
    EXPECT_EQ(s->labels[0].text, "R");
    EXPECT_EQ(s->labels[0].rotation, 30.0);
    // A label given at two points needs two placements of the same helper, each with the full 3 ×
    // 1 array.
    EXPECT_EQ(s->placement_record(1).origin, (std::array<int64_t, 2>{300, 400}));
    EXPECT_EQ(s->placement_record(2).origin, (std::array<int64_t, 2>{500, 600}));
    EXPECT_EQ(s->placement_record(1).columns, 3u);
    EXPECT_EQ(s->placement_record(0).origin, (std::array<int64_t, 2>{0, 0}));
    // Helpers are never top cells.
    EXPECT_EQ(top_name("_ZELPHANE_VIEWPORT_0"), "(Viewport top cell '_ZELPHANE_VIEWPORT_0' was not found in the layout.)");
}

TEST_F(ViewportSceneBuilderTest, HelperTakesOverTheNameOfAFileCell) {
    make();
    // The file uses the very name that the first helper will get.
    const uint64_t named = builder->begin_cell("_ZELPHANE_VIEWPORT_0");
    ASSERT_TRUE(area(named, square(0, 0, 100, 100)));
    const uint64_t top = builder->begin_cell("TOP");
    ASSERT_TRUE(area(top, square(0, 0, 100, 100), lattice(2, 1, {1000, 0}, {0, 0})));
    ASSERT_TRUE(place(top, "_ZELPHANE_VIEWPORT_0", {0, 0}));
    auto s = scene("TOP");
    ASSERT_TRUE(s);
    // The placement by name still finds the file's cell.
    ASSERT_EQ(s->cell_count(), 3u);
    EXPECT_EQ(s->cells[1].name, "_ZELPHANE_VIEWPORT_0");
    // File cells come before helpers, so both cells keep the same name and the order tells them
    // apart.
    EXPECT_EQ(s->cells[2].name, "_ZELPHANE_VIEWPORT_0");
    // Asking for a top by this name now finds the helper, which cannot be a top cell, so no scene
    // is built.
    EXPECT_FALSE(scene("_ZELPHANE_VIEWPORT_0"));
}

// --- cycles ----------------------------------------------------------------

TEST_F(ViewportSceneBuilderTest, ReferenceCycleOfAnyCells) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> placements;  // parent, child
        bool cycle;
    };
    // The pair lies outside what TOP reaches, so the test has to look at all cells. The chain
    // reaches B by two routes, which is no cycle, and a name without a cell adds no link.
    const std::vector<Case> cases = {
        {"self", {{"A", "A"}}, true},
        {"pair away from the top", {{"TOP", "C"}, {"A", "B"}, {"B", "A"}}, true},
        {"chain", {{"TOP", "A"}, {"A", "B"}, {"TOP", "B"}}, false},
        {"unknown name", {{"A", "NOWHERE"}}, false},
    };
    for (const Case& c : cases) {
        make();
        std::unordered_map<std::string, uint64_t> cells;
        // All four cells exist before the first placement, so NOWHERE is the one name that cannot
        // be found.
        for (const char* name : {"TOP", "A", "B", "C"}) cells[name] = builder->begin_cell(name);
        for (const auto& [parent, child] : c.placements) ASSERT_TRUE(place(cells[parent], child, {0, 0}));
        EXPECT_EQ(builder->has_reference_cycle(), c.cycle) << c.name;
    }
    // A chain as deep as it has cells does not exhaust the stack.
    make();
    constexpr int depth = 300000;
    for (int k = 0; k < depth; ++k) {
        const uint64_t cell = builder->begin_cell("C" + std::to_string(k));
        // The child's name is placed before that cell has begun, so the lookup cannot happen when
        // the placement arrives.
        if (k + 1 < depth) ASSERT_TRUE(place(cell, "C" + std::to_string(k + 1), {0, 0}));
    }
    EXPECT_FALSE(builder->has_reference_cycle());
    // The last cell's number is depth - 1. The cycle test has already answered no by now, so that
    // answer must not be kept once another placement arrives.
    ASSERT_TRUE(place(depth - 1, "C0", {0, 0}));
    EXPECT_TRUE(builder->has_reference_cycle());
}

// --- shapes ----------------------------------------------------------------

TEST_F(ViewportSceneBuilderTest, AreasSnapAsLoadedAreasDo) {
    // Halves go toward positive infinity, as load_layout rounds them.
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {150, 200}, {151, 200}, {149, 100}, {-150, -100}, {-151, -200}, {-149, -100}, {200, 200}};
    for (const auto& [value, snapped] : cases) {
        make();
        const uint64_t top = builder->begin_cell("TOP");
        // The lower corner is on the grid and far away, so no case collapses and only the upper
        // corner tests the rounding. 150 goes to 200, but -150 goes to -100.
        ASSERT_TRUE(area(top, square(-1000, -1000, value, value)));
        auto s = scene();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->geometry_record(0).bounds[2], snapped) << value;
        EXPECT_EQ(s->geometry_record(0).bounds[3], snapped) << value;
    }
    // The multiple nearest to the largest coordinate lies past it.
    make(Settings{1000, 500});
    const uint64_t top = builder->begin_cell("TOP");
    // The largest coordinate ends in 807, so its nearest multiple of 1000 is above the range. With
    // the usual step of 100 it would round down to 800 and fit.
    EXPECT_FALSE(area(top, square(0, 0, big, 1000)));
    EXPECT_EQ(errors.message, "layout area snapping exceeds the coordinate range");
}

TEST_F(ViewportSceneBuilderTest, AreasAreRecognisedAsRectanglesAndPolygons) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        bool is_box;
        uint32_t source_type;
        bool implicit;
        uint64_t pieces = 1;
    };
    const std::vector<Case> cases = {
        {"even rectangle", square(0, 0, 200, 100), false, 0, true},
        {"clockwise from another corner", {{200, 100}, {200, 0}, {0, 0}, {0, 100}}, false, 0, true},
        // An odd side puts the centre between units: a polygon, still drawn
        // as an implicit rectangle.
        {"odd rectangle", square(0, 0, 201, 100), false, 2, true},
        {"box element", square(0, 0, 200, 100), true, 0, true},
        // Lobes that cancel: the two triangles it covers, as loaded.
        {"bow tie", {{0, 0}, {200, 0}, {0, 100}, {200, 100}}, false, 2, false, 2},
        {"triangle", {{0, 0}, {200, 0}, {0, 100}}, false, 2, false},
        // Loaded outlines stay polygons however round.
        {"regular polygon", regular_polygon(5000, 5000, 1500, 64), false, 2, false},
    };
    for (const Case& c : cases) {
        // A grid step of 1 keeps the odd side of 201 and the rounded polygon points as they are.
        make(Settings{1, 500});
        const uint64_t top = builder->begin_cell("TOP");
        ASSERT_TRUE(area(top, c.points, {}, c.is_box)) << c.name;
        auto s = scene();
        ASSERT_TRUE(s) << c.name;
        ASSERT_EQ(s->geometry_count(), c.pieces) << c.name;
        const ViewportGeometry g = s->geometry_record(0);
        EXPECT_EQ(g.source_type, c.source_type) << c.name;
        EXPECT_EQ(g.implicit, c.implicit) << c.name;
        EXPECT_EQ(g.trailing_value, 7u) << c.name;
        if (!c.implicit) continue;
        // The code names the box's corners: the ring as given, the mesh as
        // stored, triangles and edges over the rectangle's own vertices.
        EXPECT_TRUE(is_valid_rectangle_code(g.packed_corner_code)) << c.name;
        // An implicit rectangle can be rebuilt from its bounds and one corner code. Ring and mesh
        // may start at different corners, so each has its own function, and both must agree with
        // what the scene returns.
        for (uint64_t k = 0; k < 4; ++k) {
            const ViewportCoordinate p = s->coordinate(g.coordinate_range.first + k);
            EXPECT_EQ(p, rectangle_coordinate(g.bounds, g.packed_corner_code, k)) << c.name;
            // The order of a box element's ring is not compared with the input, only with the
            // corner code.
            if (!c.is_box) EXPECT_EQ(p, (ViewportCoordinate{c.points[k][0], c.points[k][1]})) << c.name;
            const ViewportMeshVertex v = s->mesh_vertex(g.mesh_vertex_range.first + k);
            const auto corner = rectangle_mesh_corner(g.bounds, g.packed_corner_code, k);
            EXPECT_EQ(v, (ViewportMeshVertex{double(corner[0]), double(corner[1])})) << c.name;
        }
        EXPECT_EQ(g.triangle_range.second, 2u);
        EXPECT_EQ(g.edge_range.second, 4u);
    }

    // A round outline is drawn, boxed and meshed by its own vertices.
    make(Settings{1, 500});
    const uint64_t top = builder->begin_cell("TOP");
    const std::vector<Point> round = regular_polygon(5000, 5000, 1500, 7 * 64);
    ASSERT_TRUE(area(top, round));
    auto s = scene();
    ASSERT_TRUE(s);
    const ViewportGeometry g = s->geometry_record(0);
    EXPECT_EQ(g.source_type, 2u);
    const Bounds box = bounding_box(round);
    // The points are rounded to the grid, so the expected box is measured from them and not worked
    // out from the radius.
    EXPECT_EQ(g.bounds, (std::array<int64_t, 4>{box.min[0], box.min[1], box.max[0], box.max[1]}));
    // 448 vertices must all survive. Recognising the outline as a circle and drawing it anew would
    // change the count.
    EXPECT_EQ(g.coordinate_range.second, 7u * 64);
    EXPECT_EQ(g.mesh_vertex_range.second, 7u * 64);
}

TEST_F(ViewportSceneBuilderTest, DegenerateAreasAreSkippedWithoutTheirLayer) {
    make();
    const uint64_t top = builder->begin_cell("TOP");
    ASSERT_TRUE(area(top, {{0, 0}, {10, 0}, {0, 10}}));  // snaps to one point
    // On the grid already, but with just two distinct points, so it encloses nothing.
    ASSERT_TRUE(area(top, {{0, 0}, {500, 0}, {500, 0}, {0, 0}}));
    std::vector<Point> kept = square(0, 0, 100, 100);
    // Called directly because the area helper always uses layer (1, 0), and that layer must end up
    // with no shape.
    ASSERT_TRUE(builder->add_area(top, false, Layer{1, 1}, kept, {}, nullptr, 0));
    auto s = scene();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->geometry_count(), 1u);
    // A layer is entered once a shape is kept. Entering it before the degenerate check would list
    // layer (1, 0) here as well.
    ASSERT_EQ(s->layer_count(), 1u);
    EXPECT_EQ(s->layers[0].datatype, 1u);
    // Two areas were skipped, yet one warning is expected.
    ASSERT_EQ(errors.warnings.size(), 1u);
    EXPECT_EQ(errors.warnings[0], "layout polygon with fewer than three vertices was skipped");
}

TEST_F(ViewportSceneBuilderTest, CircleElementChecks) {
    make();
    const uint64_t top = builder->begin_cell("TOP");
    EXPECT_FALSE(builder->add_circle(top, layer, {0, 0}, -1, {}, nullptr, 0));
    EXPECT_EQ(errors.message, "OASIS circle radius exceeds the supported range");
    errors = {};
    // The centre itself fits, but big - 10 + 20 passes the range by 10, so the check has to
    // include the radius.
    EXPECT_FALSE(builder->add_circle(top, layer, {big - 10, 0}, 20, {}, nullptr, 0));
    EXPECT_EQ(errors.message, "layout circle bounds exceed the coordinate range");
    errors = {};
    ASSERT_TRUE(builder->add_circle(top, layer, {500000, 500000}, 150000, {}, nullptr, 3));
    auto s = scene();
    ASSERT_TRUE(s);
    const ViewportGeometry g = s->geometry_record(0);
    EXPECT_EQ(g.source_type, 1u);
    // 500000 less and plus 150000 on both axes.
    EXPECT_EQ(g.bounds, (std::array<int64_t, 4>{350000, 350000, 650000, 650000}));
    EXPECT_GT(g.triangle_range.second, 0u);
    // A closed ring has as many edges as points. The number of points is left open, as it depends
    // on how finely the circle is drawn.
    EXPECT_EQ(g.edge_range.second, g.coordinate_range.second);
}

TEST_F(ViewportSceneBuilderTest, PathChecksAsLoadedPathsHaveThem) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        int64_t width;
        uint32_t type;
        int64_t begin, end;
        const char* message;  // null: accepted
    };
    // The step is 100, so widths must be multiples of 100, while points and extensions may lie on
    // multiples of 50. The span case counts the whole width: big / 2 + 100 plus big / 2 is 99 past
    // the limit. Its width is off the grid too, so the range has to be checked first for this
    // message to appear.
    const std::vector<Case> cases = {
        {"no points", {}, 100, 0, 0, 0, "layout path has no coordinates"},
        {"width off the grid", {{0, 0}, {1000, 0}}, 150, 0, 0, 0,
         "layout path width or extension is not representable on the configured Path grid"},
        {"extension off half the grid", {{0, 0}, {1000, 0}}, 100, 4, 25, 0,
         "layout path width or extension is not representable on the configured Path grid"},
        {"point off half the grid", {{0, 0}, {25, 0}}, 100, 0, 0, 0,
         "layout path coordinate is not representable on the configured Path grid"},
        {"point on half the grid", {{0, 0}, {50, 0}}, 100, 0, 0, 0, nullptr},
        {"span past the range", {{0, 0}, {big / 2 + 100, 0}}, big / 2, 0, 0, 0,
         "layout path geometry exceeds the coordinate range"},
        // A shortening extension still reaches as far as its length.
        {"long negative extension", {{big - 1000, 0}, {big - 1000, 1000}}, 200, 4, -2000, 0,
         "layout path geometry exceeds the coordinate range"},
        {"flush path", {{0, 0}, {1000, 0}, {1000, 1000}}, 200, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        make();
        const uint64_t top = builder->begin_cell("TOP");
        const bool accepted = path(top, c.points, c.width, c.type, c.begin, c.end);
        if (!c.message) {
            EXPECT_TRUE(accepted) << c.name << ": " << errors.message;
            auto s = scene();
            ASSERT_TRUE(s) << c.name;
            // A path keeps its own source type, whatever its outline looks like.
            EXPECT_EQ(s->geometry_record(0).source_type, 3u) << c.name;
        } else {
            EXPECT_FALSE(accepted) << c.name;
            EXPECT_EQ(errors.message, c.message) << c.name;
        }
    }
    // A straight flush path is an axis-aligned rectangle.
    make();
    const uint64_t top = builder->begin_cell("TOP");
    ASSERT_TRUE(path(top, {{0, 0}, {1000, 0}}, 200));
    auto s = scene();
    ASSERT_TRUE(s);
    // Half the width of 200 lies on either side, and flush ends add nothing to the length.
    EXPECT_EQ(s->geometry_record(0).bounds, (std::array<int64_t, 4>{0, -100, 1000, 100}));
    EXPECT_TRUE(s->geometry_record(0).implicit);
}

// --- repetitions -----------------------------------------------------------

TEST_F(ViewportSceneBuilderTest, SelfCrossingOutlinesFillInFileOrderAndRepeatsPlaceOneCopy) {
    // A pentagram crosses itself: filled once the file is read, in its place
    // among the other shapes. The same point list moved elsewhere on the
    // same layer is drawn by placing one copy of it, whatever comes between.
    auto star = [](int64_t dx, int64_t dy, int64_t moved = 0) {
        std::vector<Point> points = {{0, 1000}, {600, -800}, {-900, 300}, {900, 300}, {-600, -800}};
        // Moving one vertex makes a different shape, which must not be taken for a copy of the
        // first.
        points[2][0] += moved;
        for (Point& p : points) p = {p[0] + dx, p[1] + dy};
        return points;
    };
    // The scene is built in both ways, and the hierarchy and bounds must not depend on which.
    for (const bool in_memory : {true, false}) {
        make();
        const uint64_t top = builder->begin_cell("TOP");
        ASSERT_TRUE(area(top, star(0, 0)));
        ASSERT_TRUE(area(top, square(5000, 0, 5200, 200)));
        ASSERT_TRUE(area(top, star(10000, -3000)));
        std::vector<Point> other_layer = star(20000, 0);
        ASSERT_TRUE(builder->add_area(top, false, Layer{2, 0}, other_layer, {}, nullptr, 7));
        ASSERT_TRUE(area(top, star(30000, 0, 100)));
        ASSERT_TRUE(area(top, star(-40000, 500)));
        auto s = builder->build(nullptr, std::nullopt, in_memory);
        ASSERT_TRUE(s) << errors.message;
        ASSERT_EQ(s->cell_count(), 2u);
        EXPECT_EQ(s->cells[1].name, "_ZELPHANE_VIEWPORT_0");
        // The top keeps the first star, the square, the star on the other layer and the altered
        // star. The two moved copies of the first star become placements of the helper's one
        // record.
        ASSERT_EQ(s->cells[0].geometry_range, (std::pair<uint64_t, uint64_t>{0, 4}));
        ASSERT_EQ(s->cells[1].geometry_range, (std::pair<uint64_t, uint64_t>{4, 1}));
        ASSERT_EQ(s->placement_count(), 2u);
        // The helper keeps the star at its first position, so the origin of a placement is simply
        // the distance moved.
        EXPECT_EQ(s->placement_record(0).origin, (std::array<int64_t, 2>{10000, -3000}));
        EXPECT_EQ(s->placement_record(1).origin, (std::array<int64_t, 2>{-40000, 500}));
        EXPECT_EQ(s->instance_count, 2u);
        // The placed copies count too: the left edge is -40000 - 900, the bottom -3000 - 800 and
        // the top 500 + 1000. The right edge, 30000 + 900, comes from the altered star.
        EXPECT_EQ(s->cells[0].bounds, (std::array<int64_t, 4>{-40900, -3800, 30900, 1500}));
        EXPECT_TRUE(errors.warnings.empty());
        if (!in_memory) continue;
        // File order; the helper holds the first star's fill where it lies.
        const std::array<int64_t, 4> first = {-900, -800, 900, 1000};
        EXPECT_EQ(s->geometry_record(0).bounds, first);
        EXPECT_EQ(s->geometry_record(1).bounds, (std::array<int64_t, 4>{5000, 0, 5200, 200}));
        EXPECT_EQ(s->geometry_record(2).layer, 1u);
        EXPECT_EQ(s->geometry_record(3).bounds, (std::array<int64_t, 4>{29200, -800, 30900, 1000}));
        EXPECT_EQ(s->geometry_record(4).bounds, first);
        // Record 1 is the square. The others cross themselves and must still end up with
        // triangles.
        for (uint64_t g : {0, 2, 3, 4}) EXPECT_GT(s->geometry_record(g).triangle_range.second, 0u) << g;
        EXPECT_EQ(s->geometry_record(4).triangle_range.second, s->geometry_record(0).triangle_range.second);
        EXPECT_EQ(s->geometry_record(4).mesh_vertex_range.second, s->geometry_record(0).mesh_vertex_range.second);
    }
}

TEST_F(ViewportSceneBuilderTest, ArraysKeepFloatingStepsAndIntegerSpacing) {
    make();
    const uint64_t top = builder->begin_cell("TOP");
    builder->begin_cell("C");
    // The last two arguments divide the vectors, so the steps are 300 / 3 and 200 / 2, both 100.
    // Without them the step is the vector itself.
    ASSERT_TRUE(place(top, "C", {10, 20}, lattice(3, 2, {300, 0}, {0, 200}, 3, 2)));
    // A sheared array keeps its steps but reports no spacing.
    ASSERT_TRUE(place(top, "C", {0, 0}, lattice(2, 2, {100, 10}, {0, 100})));
    // A step between database units is kept as it is.
    ASSERT_TRUE(place(top, "C", {0, 0}, lattice(4, 1, {10, 0}, {0, 0}, 3, 1)));
    auto s = scene("TOP");
    ASSERT_TRUE(s);
    const ViewportPlacement a = s->placement_record(0);
    EXPECT_EQ(a.origin, (std::array<int64_t, 2>{10, 20}));
    EXPECT_EQ(a.base_point, (std::array<double, 2>{10, 20}));
    EXPECT_EQ(a.column_vector, (std::array<double, 2>{100, 0}));
    EXPECT_EQ(a.row_vector, (std::array<double, 2>{0, 100}));
    // Integer spacing is given for an array along the axes. The vectors hold the steps as doubles,
    // which also cover the sheared array and the step of 10 / 3.
    EXPECT_EQ(a.spacing, (std::array<int64_t, 2>{100, 100}));
    EXPECT_EQ((std::pair{a.columns, a.rows}), (std::pair{3u, 2u}));
    const ViewportPlacement sheared = s->placement_record(1);
    EXPECT_EQ(sheared.spacing, (std::array<int64_t, 2>{0, 0}));
    EXPECT_EQ(sheared.column_vector, (std::array<double, 2>{100, 10}));
    EXPECT_DOUBLE_EQ(s->placement_record(2).column_vector[0], 10.0 / 3);
    // 3 × 2, 2 × 2 and 4 × 1 copies.
    EXPECT_EQ(s->instance_count, 6u + 4u + 4u);
}

TEST_F(ViewportSceneBuilderTest, ArrayCornersMustStayInRange) {
    const int64_t step = int64_t{1} << 62;
    struct Case {
        const char* name;
        LayoutRepetition repetition;
        bool accepted;
    };
    // Two steps of 2^62 reach 2^63, one past the largest coordinate, while -2^63 is just allowed.
    // The extra 2048 is large enough to survive in a double at this size. In the sheared case each
    // vector fits alone but their sum does not, so the corners must be checked and not only the
    // ends of the sides.
    const std::vector<Case> cases = {
        // The far corner lands on 2^63 exactly.
        {"far corner at 2^63", lattice(3, 1, {step, 0}, {0, 0}), false},
        {"far row", lattice(1, 3, {0, 0}, {0, -step}), true},
        {"far row past", lattice(1, 3, {0, 0}, {0, -step - 2048}), false},
        {"sheared", lattice(2, 2, {step, step}, {step, -step}), false},
        {"inside", lattice(2, 2, {step, 0}, {0, step}), true},
        // No instance, no corner.
        {"no columns", lattice(0, 5, {big, 0}, {0, big}), true},
    };
    for (const Case& c : cases) {
        make();
        const uint64_t top = builder->begin_cell("TOP");
        builder->begin_cell("C");
        EXPECT_EQ(place(top, "C", {0, 0}, c.repetition), c.accepted) << c.name;
        // Accepted cases leave no message to compare.
        if (!c.accepted) EXPECT_EQ(errors.message, "layout repetition endpoint exceeds the coordinate range") << c.name;
    }
}

TEST_F(ViewportSceneBuilderTest, ExplicitOffsetsAreDifferencesOfScaledPositions) {
    // The file's unit is half a database unit, so odd coordinates fall between two units and have
    // to be rounded.
    make(Settings{100, 500}, 1, 2);
    const uint64_t top = builder->begin_cell("TOP");
    builder->begin_cell("C");
    ASSERT_TRUE(place(top, "C", {1001, 0}, offsets({{0, 0}, {1, 0}, {3, -1}})));
    auto s = scene("TOP");
    ASSERT_TRUE(s);
    const ViewportPlacement p = s->placement_record(0);
    // 1001 / 2 and 1002 / 2 both round to 501; 1004 to 502, -1 / 2 to -1.
    EXPECT_EQ(p.origin, (std::array<int64_t, 2>{501, 0}));
    EXPECT_TRUE(p.explicit_offsets);
    ASSERT_EQ(p.explicit_offset_count, 3u);
    EXPECT_EQ(s->repetition_offset(p.first_explicit_offset + 0), (ViewportCoordinate{0, 0}));
    // Rounding the offset 1 / 2 by itself would give 1 and put the copy at 502. Scaling the whole
    // position first gives 501, the same as the origin, so the difference is 0. The copy still
    // counts as one of the three.
    EXPECT_EQ(s->repetition_offset(p.first_explicit_offset + 1), (ViewportCoordinate{0, 0}));
    EXPECT_EQ(s->repetition_offset(p.first_explicit_offset + 2), (ViewportCoordinate{1, -1}));
    EXPECT_EQ(s->instance_count, 3u);

    // An offset past the 64-bit range fails, leaving the reader to word it.
    make();
    const uint64_t again = builder->begin_cell("TOP");
    builder->begin_cell("C");
    // Origin and offset each fit, but big - 5 + 10 is 5 past the range.
    EXPECT_FALSE(place(again, "C", {big - 5, 0}, offsets({{0, 0}, {10, 0}})));
    EXPECT_FALSE(errors.has_error());
}

}  // namespace
