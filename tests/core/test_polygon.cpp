/*
 * Checks polygon construction, normalisation, measures, moves, cross-sections, fillets,
 * containment, copies and text output against small shapes whose answers can be worked out by
 * hand. The cases rest on one convention: outer contours run counter-clockwise with positive area,
 * holes clockwise with negative area. Constructors snap vertices and drop repeats, and normalize
 * then settles orientation and reports whether the polygon is usable. Several tests ask for a
 * measure before changing a polygon, because the measures are cached and must follow the change.
 * Failures are read from an ErrorHandler, where the cases expect level 0 for none, 1 for a warning
 * and 2 for an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "geometry/Arcs.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/PolygonContainment.hpp"
#include "geometry/PolygonFillet.hpp"
#include "geometry/PolygonSlice.hpp"
#include "geometry/Transform.hpp"
#include "geometry_support.hpp"
#include "object/Properties.hpp"

using namespace zelk;

namespace {

// Top of the coordinate range. Cases place vertices a few units below it so that a small move must
// saturate.
constexpr int64_t i64max = std::numeric_limits<int64_t>::max();

// Most cases are easier to read on a unit grid.
class PolygonTest : public ::testing::Test {
protected:
    // Grid step 1 and tolerance 500, in that order. Tests that need another grid or tolerance
    // assign it before building their polygons, since the constructors snap to the grid they are
    // handed.
    Settings settings{1, 500};
};

// Runs counter-clockwise from the low corner, so it serves as an outer contour as it stands and as
// a hole once reversed.
Contour square(int64_t lo, int64_t hi) { return {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}}; }
// Takes its contour by value, so the caller's copy keeps its order. Besides turning the
// orientation it changes the starting vertex: the last one comes first.
Contour reversed(Contour c) {
    std::reverse(c.begin(), c.end());
    return c;
}

}  // namespace

TEST_F(PolygonTest, ConstructionSnapsAndDropsRepeatedVertices) {
    settings.grid = 100;
    // The closing vertex equals the first one and is dropped as well, so a contour given in closed
    // form is stored open.
    Polygon p({{0, 0}, {0, 0}, {1000, 0}, {1000, 1000}, {0, 0}}, {}, settings.grid);
    EXPECT_EQ(p.vertices(), (Contour{{0, 0}, {1000, 0}, {1000, 1000}}));
    // Repeats have to be looked for after snapping. In the hole, (320, 300) and (349, 300) differ
    // as given but both snap to (300, 300), as does the closing vertex, which leaves three of the
    // five vertices. In the outer contour 49 goes down to 0 and 151 up to 200.
    Polygon q({{49, 151}, {1049, 151}, {1049, 1151}}, {{{320, 300}, {349, 300}, {400, 400}, {300, 400}, {320, 300}}},
              settings.grid);
    EXPECT_EQ(q.vertices(), (Contour{{0, 200}, {1000, 200}, {1000, 1200}}));
    EXPECT_EQ(q.holes()[0], (Contour{{300, 300}, {400, 400}, {300, 400}}));
    EXPECT_EQ(p.type_id(), 14);
    EXPECT_EQ(p.kind(), Structure::Kind::Polygon);
}

// Contours known to lie on the grid skip the snapping but still lose their
// repeated vertices, and come out as the snapping constructor makes them.
TEST_F(PolygonTest, OnGridConstructionDropsRepeatedVerticesOnly) {
    settings.grid = 100;
    // Already on the grid of 100, with negative coordinates among them, so the constructor that
    // snaps has nothing to move and both ways of building must agree.
    const Contour outline{{-300, 0}, {-300, 0}, {1000, 0}, {1000, -1200}, {-300, 0}};
    Polygon p(outline, settings.grid, Polygon::OnGrid{});
    EXPECT_EQ(p.vertices(), (Contour{{-300, 0}, {1000, 0}, {1000, -1200}}));
    EXPECT_TRUE(p.on_grid(settings.grid));
    EXPECT_EQ(p, Polygon(outline, {}, settings.grid));
    EXPECT_EQ(p.area(), Polygon(outline, {}, settings.grid).area());
}

// A clean contour with its signed area known normalises as the area pass
// would: reversed when clockwise, rejected when flat.
TEST_F(PolygonTest, CleanedContourNormalisesWithItsKnownArea) {
    settings.grid = 100;
    // One contour for each outcome: a clockwise square that must be reversed, a counter-clockwise
    // triangle that stays as it is, and three points on a line that must be rejected.
    for (const Contour& contour : {Contour{{0, 0}, {0, 1000}, {1000, 1000}, {1000, 0}},
                                   Contour{{0, 0}, {1000, 0}, {0, 1000}}, Contour{{0, 0}, {100, 0}, {200, 0}}}) {
        Polygon expected(contour, settings.grid, Polygon::OnGrid{});
        // The reference takes the route that works out the area itself; the polygon under test is
        // handed the area instead and must reach the same verdict.
        const bool valid = expected.normalize(settings.grid);
        Polygon p(contour, settings.grid, Polygon::Cleaned{});
        // Construction alone leaves the clockwise square clockwise. The reversal belongs to
        // normalize, which takes its direction from the sign of the area passed in.
        EXPECT_EQ(p.vertices(), contour);
        EXPECT_TRUE(p.on_grid(settings.grid));
        EXPECT_EQ(p.normalize(settings.grid, polygon_area(contour)), valid);
        // For the flat contour only the verdict is compared, not what is left of the contour.
        if (!valid) continue;
        EXPECT_EQ(p, expected);
        EXPECT_EQ(p.area(), expected.area());
    }
}

// The contour is treated as closed, so repeats at the end that equal the first vertex go too. A
// contour made of one repeated point shrinks to that point and not to nothing.
TEST(RemoveRepeatedVertices, Cases) {
    struct Case {
        Contour in, out;
    } cases[] = {
        {{}, {}},
        {{{1, 1}}, {{1, 1}}},
        {{{1, 1}, {1, 1}}, {{1, 1}}},
        {{{1, 1}, {2, 2}, {1, 1}}, {{1, 1}, {2, 2}}},
        {{{1, 1}, {1, 1}, {2, 2}, {2, 2}, {3, 3}, {1, 1}, {1, 1}}, {{1, 1}, {2, 2}, {3, 3}}},
    };
    for (Case& c : cases) {
        remove_repeated_vertices(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(ContourTest, PointsToGridRoundsHalvesAwayAndSaturates) {
    // With 100000 steps per unit, 1.5e-5 becomes 1.5 and rounds to 2, its negative to -2, and
    // -2.4e-5 becomes -2.4 and rounds to -2. Values beyond 64 bits stop at the limits and NaN
    // becomes 0, because converting either straight to an integer is undefined in C++.
    std::vector<Vec2> points{{1.5e-5, -1.5e-5}, {0.0123, -2.4e-5}, {1e300, -1e300}, {NAN, 0}};
    Contour grid = points_to_grid(points, 100000);
    EXPECT_EQ(grid, (Contour{{2, -2}, {1230, -2}, {INT64_MAX, INT64_MIN}, {0, 0}}));
    // Only the first two points are converted back; the saturated point and the NaN have no way
    // back to their input. 1230 steps must give exactly the double 0.0123.
    auto back = points_from_grid(std::span<const Point>(grid.data(), 2));
    EXPECT_EQ(back[1][0], 0.0123);
}

TEST_F(PolygonTest, Normalize) {
    Polygon cw({{0, 0}, {0, 10}, {10, 10}, {10, 0}}, {}, settings.grid);
    EXPECT_TRUE(cw.normalize(settings.grid));
    // The whole sequence is reversed, so the former last vertex (10, 0) now leads. Code that holds
    // vertex indices cannot keep them across normalize.
    EXPECT_EQ(cw.vertices(), (Contour{{10, 0}, {10, 10}, {0, 10}, {0, 0}}));
    EXPECT_EQ(cw.area(), Int128(100));

    ErrorHandler err;
    // Half a square unit of area on a grid of 1: normalize turns it down, and is_empty agrees.
    Polygon sliver({{0, 0}, {1, 0}, {0, 1}}, {}, settings.grid);
    EXPECT_FALSE(sliver.normalize(settings.grid));
    EXPECT_TRUE(sliver.is_empty(settings, err));

    // A flat hole makes normalize return false even though the outer square is fine, and the hole
    // is removed all the same.
    Polygon flat_hole(square(0, 10), {{{2, 2}, {4, 2}, {6, 2}}}, settings.grid);
    EXPECT_FALSE(flat_hole.normalize(settings.grid));
    EXPECT_TRUE(flat_hole.holes().empty());

    // Holes come out clockwise whatever their input orientation, and subtract.
    Polygon holed(reversed(square(0, 10)), {square(2, 4), reversed(square(6, 7))}, settings.grid);
    EXPECT_TRUE(holed.normalize(settings.grid));
    EXPECT_GT(polygon_area(holed.vertices()).sign(), 0);
    ASSERT_EQ(holed.holes().size(), 2u);
    for (const Contour& h : holed.holes()) EXPECT_LT(polygon_area(h).sign(), 0);
    // The outer 100 less 4 for the first hole and 1 for the second, whichever way the holes were
    // given.
    EXPECT_EQ(holed.area(), Int128(100 - 4 - 1));
}

TEST_F(PolygonTest, Measures) {
    ErrorHandler err;
    // The second hole lies outside the outer square on purpose. Without normalize the measures
    // just combine the contours: its area of 1 is still subtracted and its perimeter of 4 still
    // added.
    Polygon p(square(0, 10), {reversed(square(2, 4)), reversed(square(12, 13))}, settings.grid);
    EXPECT_EQ(p.area(settings, err), Int128(100 - 4 - 1));
    EXPECT_EQ(p.perimeter(settings, err), 40 + 8 + 4);
    EXPECT_EQ(p.bounds(settings, err), (Bounds{{0, 0}, {10, 10}}));  // holes never widen the bounds
    EXPECT_FALSE(p.is_empty(settings, err));

    // A polygon without vertices answers each measure with a zero or default value, so callers
    // need no check of their own.
    Polygon empty;
    EXPECT_EQ(empty.bounds(settings, err), Bounds{});
    EXPECT_TRUE(empty.is_empty(settings, err));
    EXPECT_EQ(empty.perimeter(settings, err), 0);
    EXPECT_EQ(empty.area(settings, err), Int128(0));

    // Sides 3, 4 and 5, so the perimeter is a whole number and no rounding enters.
    Polygon triangle({{0, 0}, {3, 0}, {0, 4}}, {}, settings.grid);
    EXPECT_EQ(triangle.perimeter(), 12);
}

TEST_F(PolygonTest, TransformKeepsOrientation) {
    ErrorHandler err;
    Polygon p(square(0, 10), {reversed(square(2, 4))}, settings.grid);
    Int128 area = p.area();
    // Mirrors across the x axis, then moves by 100: y from 0 to 10 becomes -10 to 0, and x becomes
    // 100 to 110. A mirror turns every contour's orientation round, so the vertex order has to be
    // reversed along with it for the area to stay positive and the hole negative.
    p.transform({100, 0}, 0, 1, true, settings, err);
    EXPECT_EQ(p.area(), area);
    EXPECT_GT(polygon_area(p.vertices()).sign(), 0);
    EXPECT_LT(polygon_area(p.holes()[0]).sign(), 0);
    EXPECT_EQ(p.bounds(), (Bounds{{100, -10}, {110, 0}}));

    Polygon q(square(0, 10), {}, settings.grid);
    q.transform({0, 0}, 0, -1, false, settings, err);  // half turn: same vertex order
    EXPECT_EQ(q.vertices(), (Contour{{0, 0}, {-10, 0}, {-10, -10}, {0, -10}}));
    EXPECT_EQ(q.area(), Int128(100));

    // Rotating by 30 degrees puts vertices between grid points. Each one is rounded, so the area
    // of 100 times 6.25 is only met to within a margin.
    q.transform({0, 0}, 30, 2.5, false, settings, err);
    EXPECT_NEAR(q.area().to_double(), 625.0, 30.0);  // area scales by 6.25 up to rounding
    EXPECT_EQ(err.level, 0);
}

TEST_F(PolygonTest, TranslationsAreSnappedAgain) {
    settings.grid = 100;
    ErrorHandler err;
    Polygon p({{0, 0}, {1000, 0}, {0, 1000}}, {}, settings.grid);
    // A move by 30 on a grid of 100 rounds back to where the polygon was, and no error is raised.
    // The move by 60 that follows rounds up to a full step.
    p.translate({30, 0}, settings, err);
    EXPECT_EQ(p.vertices()[0], (Point{0, 0}));
    p.translate({60, 0}, settings, err);
    EXPECT_EQ(p.vertices()[0], (Point{100, 0}));
    EXPECT_EQ(err.level, 0);
}

// Measures asked for before a move answer for the moved contours: the same
// as a polygon built afresh from them, whether the move kept the grid,
// snapped again or saturated, with empty contours among them.
TEST_F(PolygonTest, MeasuresFollowTranslations) {
    settings.grid = 10;
    // Both holes are listed clockwise, the orientation that holes carry, so their areas count
    // negatively.
    const Contour big_hole{{10, 10}, {10, 40}, {40, 40}, {40, 10}};
    const Contour small_hole{{60, 60}, {60, 70}, {70, 70}};
    struct Case {
        Contour outer;
        std::vector<Contour> holes;
        Point translation;
    } cases[] = {
        {square(0, 100), {big_hole, small_hole}, {30, -50}},
        {square(0, 100), {big_hole, {}}, {-1000, 20}},
        {square(0, 100), {big_hole}, {35, 0}},  // off the grid: snapped again
        {square(0, 100), {small_hole}, {i64max - 50, 0}},  // saturates
        {{}, {}, {20, 20}},
    };
    for (const Case& c : cases) {
        Polygon p(c.outer, c.holes, settings.grid);
        // The results are thrown away; the calls are there to fill the caches before the move.
        // Without them each measure would be worked out after the move and a stale cache would go
        // unnoticed.
        p.area();
        p.perimeter();
        p.bounds();
        p.boxes_of_holes();
        // Its level is not checked, since the saturating case is expected to report an error while
        // the others are not.
        ErrorHandler err;
        p.translate(c.translation, settings, err);
        // Built from the vertices as they stand after the move, so the comparison tests the
        // measures and leaves the correctness of the move itself to other tests.
        const Polygon fresh(p.vertices(), p.holes(), settings.grid);
        EXPECT_EQ(p.area(), fresh.area()) << c.translation;
        EXPECT_EQ(p.perimeter(), fresh.perimeter()) << c.translation;
        EXPECT_EQ(p.bounds(), fresh.bounds()) << c.translation;
        EXPECT_EQ(p.boxes_of_holes(), fresh.boxes_of_holes()) << c.translation;
        // Holds for the saturated case too, although i64max ends in 7 and is not itself a multiple
        // of 10.
        EXPECT_TRUE(p.on_grid(settings.grid));
    }
}

TEST_F(PolygonTest, OutOfRangeCoordinatesAreReported) {
    ErrorHandler err;
    Polygon p({{i64max - 10, 0}, {i64max, 0}, {i64max, 10}}, {}, settings.grid);
    // All three x coordinates pass the limit: even i64max - 10 plus 100 overflows.
    p.translate({100, 0}, settings, err);
    EXPECT_EQ(err.level, 2);
    EXPECT_EQ(err.message, "Polygon coordinates exceed the representable range.");
    for (const Point& v : p.vertices()) EXPECT_GT(v[0], 0);  // saturated, not wrapped

    ErrorHandler err2;
    // Half the range fits, but scaled by 3 it does not. The quarter turn that follows maps (x, y)
    // to (-y, x), which only swaps and negates values that already fit.
    Polygon q({{1, 0}, {i64max / 2, 0}, {1, 10}}, {}, settings.grid);
    q.transform({0, 0}, 0, 3, false, settings, err2);
    EXPECT_EQ(err2.level, 2);
    // A fresh handler, because err2 already holds the level 2 that this step must not raise.
    ErrorHandler err3;
    q.rotate(90, {0, 0}, settings, err3);  // the exact branch cannot overflow here
    EXPECT_EQ(err3.level, 0);
}

// The sums run in vector steps with a scalar remainder: an overflowing
// coordinate is caught at every position, in either direction and axis,
// and only it saturates.
TEST_F(PolygonTest, TranslationOverflowIsFoundAtAnyPosition) {
    // Lengths of 3, 8 and 37 mix short contours, a power of two and one with an odd remainder, so
    // that an overflow can fall in a vector step or in the scalar tail.
    for (size_t n : {3u, 8u, 37u})
        for (size_t at = 0; at < n; ++at)
            for (int axis = 0; axis < 2; ++axis)
                for (int64_t direction : {1, -1}) {
                    Contour outer;
                    // The points (10i, i*i) are all different. The constructor would drop repeats,
                    // and index at would then no longer name the same vertex.
                    for (size_t i = 0; i < n; ++i) outer.push_back({int64_t(i) * 10, int64_t(i * i)});
                    outer[at][axis] = direction * (i64max - 5);
                    Point shift{3, -4};
                    // On the tested axis i64max - 5 plus 10 passes the limit by 5, and the
                    // negative side passes its own by 4. The other axis keeps its small shift, so
                    // nothing else may saturate.
                    shift[axis] = direction * 10;
                    Polygon p(outer, {}, settings.grid);
                    ErrorHandler err;
                    p.translate(shift, settings, err);
                    EXPECT_EQ(err.level, 2) << n << " " << at;
                    for (size_t i = 0; i < n; ++i) {
                        // The moved coordinate saturates; summing it here would overflow.
                        Point expected;
                        for (int c = 0; c < 2; ++c)
                            expected[c] = i == at && c == axis ? (direction > 0 ? i64max : std::numeric_limits<int64_t>::min())
                                                               : outer[i][c] + shift[c];
                        ASSERT_EQ(p.vertices()[i], expected) << n << " " << at << " " << i;
                    }
                }
}

// Areas are exact on both sides of the span where the sum leaves plain
// 128-bit arithmetic, in either orientation.
TEST(PolygonArea, ExactAcrossTheWideSpan) {
    // The spans sit just below, at and just above 2^52, with one near the 64-bit limit: 3 * 2^61
    // is about three quarters of the largest coordinate.
    constexpr int64_t limit = int64_t(1) << 52;
    for (int64_t span : {limit - 1, limit, limit + 7, int64_t(3) << 61}) {
        for (int64_t height : {int64_t(1), int64_t(3), limit - 1, limit}) {
            // Splitting the span around zero as -span / 2 and span - span / 2 keeps the width
            // exact for odd spans: 7 gives -3 and 4, which are 7 apart.
            const Contour ccw{{-span / 2, 0}, {span - span / 2, 0}, {span - span / 2, height}, {-span / 2, height}};
            const Int128 expected = Int128::product(span, height);
            EXPECT_EQ(polygon_area(ccw), expected) << span << " " << height;
            const Contour cw(ccw.rbegin(), ccw.rend());
            EXPECT_EQ(polygon_area(cw), -expected) << span << " " << height;
        }
    }
}

TEST_F(PolygonTest, LargePolygonStaysExact) {
    // With the tolerance at 1 the chords may be this fine: at radius 1e9 a 100000-sided ring
    // strays from the circle by about half a unit.
    settings.tolerance = 1;
    Contour ring = ellipse_points(1000000000, 1000000000, 100000, false, settings.tolerance);
    ASSERT_EQ(ring.size(), 100000u);
    Polygon p(std::move(ring), {}, settings.grid);
    ErrorHandler err;
    Int128 area = p.area();
    int64_t perimeter = p.perimeter();
    // A regular polygon of 100000 sides inside the circle misses about 2e9 of its area and about 1
    // of its circumference, so both margins hold with room for rounding.
    EXPECT_NEAR(area.to_double(), std::numbers::pi * 1e18, 1e12);
    EXPECT_NEAR(static_cast<double>(perimeter), 2 * std::numbers::pi * 1e9, 10);
    // A quarter turn maps grid points to grid points, so area and perimeter must be equal and not
    // merely near.
    p.transform({12345, -678}, 90, 1, false, settings, err);
    EXPECT_EQ(p.area(), area);
    EXPECT_EQ(p.perimeter(), perimeter);
    // Undoes the transform in reverse order. The origin had been carried to (12345, -678), so
    // turning back about that point and then moving by its negative brings the first vertex home
    // exactly.
    p.rotate(-90, {12345, -678}, settings, err);
    p.translate({-12345, 678}, settings, err);
    EXPECT_EQ(p.vertices()[0], (Point{1000000000, 0}));
    // At 33 degrees every vertex is rounded, so from here on only closeness can be asked for.
    p.transform({0, 0}, 33, 1, false, settings, err);
    EXPECT_NEAR(p.area().to_double(), area.to_double(), 1e12);
    EXPECT_EQ(err.level, 0);
}

TEST_F(PolygonTest, TextForms) {
    Polygon p({{0, 0}, {100000, 0}, {100000, 100000}, {0, 100000}}, {{{25000, 25000}, {50000, 75000}, {75000, 25000}}},
              settings.grid);
    // Coordinates are printed in units of 100000 steps, so 25000 appears as 0.25 and whole numbers
    // carry no decimals.
    EXPECT_EQ(p.str(true),
              "Polygon(vertices=[(0, 0), (1, 0), (1, 1), (0, 1)], holes=[[(0.25, 0.25), (0.5, 0.75), (0.75, 0.25)]])");
    EXPECT_EQ(p.str(false), "Polygon with 4 vertices and 1 holes");
    Polygon plain({{0, 0}, {100000, 0}, {100000, 100000}, {0, 100000}}, {}, settings.grid);
    EXPECT_EQ(plain.str(true), "Polygon(vertices=[(0, 0), (1, 0), (1, 1), (0, 1)], holes=[])");
}

TEST_F(PolygonTest, Svg) {
    ErrorHandler err;
    Polygon p({{0, 0}, {100000, 0}, {100000, 100000}, {0, 100000}}, {}, settings.grid);
    // The second argument chooses between the bare path element and, when false, a whole document
    // around it.
    EXPECT_EQ(p.svg("c", true, settings, err),
              "<path class=\"c\" d=\"M 0.000000,0.000000 1.000000,0.000000 1.000000,1.000000 0.000000,1.000000 z\" />");
    Polygon holed({{0, 0}, {100000, 0}, {0, 100000}}, {{{10000, 10000}, {10000, 20000}, {20000, 10000}}},
                  settings.grid);
    EXPECT_EQ(holed.svg("", true, settings, err),
              "<path class=\"\" d=\"M 0.000000,0.000000 1.000000,0.000000 0.000000,1.000000 z "
              "M 0.100000,0.100000 0.100000,0.200000 0.200000,0.100000 z\" />");
    std::string doc = p.svg("", false, settings, err);
    EXPECT_EQ(doc.rfind("<?xml", 0), 0u);
    // The drawing flips y, so the unit square occupies y from -1 to 0. A margin of 0.05 on each
    // side gives the corner (-0.05, -1.05) and the size 1.1.
    EXPECT_NE(doc.find("viewBox=\"-0.050000 -1.050000 1.100000 1.100000\""), std::string::npos);
    EXPECT_NE(doc.find("<g transform=\"scale(1 -1)\"><path class=\"\" d=\"M 0.000000,0.000000"), std::string::npos);
}

TEST_F(PolygonTest, ContentKey) {
    Polygon p({{1, 2}, {3, 4}, {5, 0}}, {{{2, 1}, {3, 2}, {4, 1}}}, settings.grid);
    std::string key;
    ContentKeyTable table;
    EXPECT_TRUE(p.append_content_key(key, table));
    // Four bytes of kind, eight of vertex count and 16 for each of the three vertices; then the
    // hole part, with two eight-byte values ahead of its three vertices. That makes 124 bytes.
    ASSERT_EQ(key.size(), 4u + 8 + 3 * 16 + 8 + 8 + 3 * 16);
    int32_t kind;
    int64_t count, x;
    std::memcpy(&kind, key.data(), 4);
    std::memcpy(&count, key.data() + 4, 8);
    // Skips the 12 bytes of header and one vertex, so this reads the second vertex's x, which is
    // 3. The fields are not aligned to their size, hence memcpy and not a pointer cast.
    std::memcpy(&x, key.data() + 12 + 16, 8);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(x, 3);
    // Same geometry, same key; other geometry, other key.
    std::string same, other;
    Polygon(p).append_content_key(same, table);
    Polygon({{1, 2}, {3, 4}, {5, 1}}, {}, settings.grid).append_content_key(other, table);
    EXPECT_EQ(same, key);
    EXPECT_NE(other, key);
}

TEST_F(PolygonTest, CopiesAreIndependentAndSnappedNow) {
    // Built while the grid is still 1, so 1049 survives in the original. The grid becomes 100 only
    // afterwards, and the copy is then snapped to it.
    Polygon p({{0, 0}, {1049, 0}, {0, 1049}}, {}, settings.grid);
    p.properties() = std::make_shared<Properties>();
    p.properties()->entries["a"].push_back(PropertyValue(int64_t{1}));
    // Gives the original an id so that the check on the copy means something: ids are not carried
    // over.
    p.ensure_id();
    settings.grid = 100;
    ErrorHandler err;
    std::shared_ptr<Structure> copy = p.copy(settings);
    auto& c = static_cast<Polygon&>(*copy);
    EXPECT_EQ(c.vertices(), (Contour{{0, 0}, {1000, 0}, {0, 1000}}));
    EXPECT_EQ(p.vertices()[1], (Point{1049, 0}));
    EXPECT_FALSE(c.has_id());
    ASSERT_TRUE(c.properties());
    // Equal contents in a separate object, so editing the copy's properties cannot reach the
    // original.
    EXPECT_NE(c.properties().get(), p.properties().get());
    EXPECT_EQ(*c.properties(), *p.properties());
    Polygon value = p.to_polygon(settings, err);
    EXPECT_EQ(value.vertices(), c.vertices());

    Polygon moved(std::move(value));
    // Reading the moved-from polygon is deliberate: a move must leave its source without vertices.
    EXPECT_TRUE(value.vertices().empty());
    EXPECT_EQ(moved.vertices(), c.vertices());
}

// Cross-sections of single contours.
TEST_F(PolygonTest, ContourCrossSection) {
    const Contour sq = square(0, 10);
    const Contour diamond{{0, 0}, {10, 5}, {0, 10}, {-10, 5}};
    const Contour comb{{0, 0}, {10, 0}, {10, 4}, {3, 4}, {3, 6}, {10, 6}, {10, 10}, {0, 10}};
    struct Case {
        // A reference member: brace initialisation of the array keeps the temporaries made by
        // reversed(sq) alive as long as the array itself.
        const Contour& contour;
        int axis;
        int64_t at;
        bool clockwise;
        std::vector<Interval> expected;
    } cases[] = {
        {sq, 0, 5, false, {{0, 10}}},
        {sq, 0, 0, false, {{0, 10}}},   // boundary edge on the line
        {sq, 0, 10, false, {{0, 10}}},
        {sq, 1, 5, false, {{0, 10}}},
        {sq, 1, 10, false, {{0, 10}}},
        {sq, 0, 11, false, {}},
        {diamond, 0, 10, false, {}},    // only touches a vertex
        {diamond, 1, 5, false, {{-10, 10}}},
        {diamond, 0, 5, false, {{3, 8}}},  // interpolated crossings, rounded
        {comb, 0, 5, false, {{0, 4}, {6, 10}}},
        {comb, 0, 3, false, {{0, 10}}},  // edges on the line merge the pieces
        {comb, 1, 4, false, {{0, 10}}},
        {comb, 1, 5, false, {{0, 3}}},
        {reversed(sq), 0, 5, true, {{0, 10}}},
        {reversed(sq), 1, 5, true, {{0, 10}}},
        {reversed(sq), 0, 0, true, {}},  // a hole's edge on the line is not in the hole
        {reversed(sq), 1, 10, true, {}},
    };
    for (const Case& c : cases) {
        ErrorHandler err;
        EXPECT_EQ(contour_cross_section(c.contour, c.axis, c.at, c.clockwise, err), c.expected)
            << c.axis << " " << c.at;
        EXPECT_EQ(err.level, 0);
    }
}

TEST_F(PolygonTest, CrossSectionOfMismatchedOrientationIsAnError) {
    ErrorHandler err;
    // The contour runs clockwise but is announced as counter-clockwise. The result is empty and
    // the ring goes into the message, printed in user units, where 10 steps read 0.0001.
    EXPECT_TRUE(contour_cross_section(reversed(square(0, 10)), 0, 5, false, err).empty());
    EXPECT_EQ(err.level, 2);
    EXPECT_EQ(err.message,
              "Inconsistency detected in cross-section results for polygonal ring "
              "[(0, 0.0001), (0.0001, 0.0001), (0.0001, 0), (0, 0)]");
    ErrorHandler err2;
    // Two vertices enclose nothing, which counts as an ordinary empty answer and not as an
    // inconsistency.
    EXPECT_TRUE(contour_cross_section({{0, 0}, {10, 0}}, 0, 5, false, err2).empty());
    EXPECT_EQ(err2.level, 0);
}

TEST_F(PolygonTest, Slice) {
    ErrorHandler err;
    Polygon holed(square(0, 10), {reversed(square(4, 6))}, settings.grid);
    // The line x = 5 passes through the hole from 4 to 6, so the outer interval from 0 to 10
    // splits in two. The line y = 1 below misses the hole and stays whole.
    EXPECT_EQ(holed.slice(0, 5, settings, err), (std::vector<Interval>{{0, 4}, {6, 10}}));
    EXPECT_EQ(holed.slice(1, 1, settings, err), (std::vector<Interval>{{0, 10}}));
    // There is no cut along axis 2 for a flat shape, so the answer is empty, just as for lines
    // outside the bounds.
    EXPECT_TRUE(holed.slice(2, 5, settings, err).empty());
    EXPECT_TRUE(holed.slice(0, 11, settings, err).empty());
    EXPECT_TRUE(holed.slice(1, -1, settings, err).empty());
    // A line along a hole's edge runs on the polygon's boundary, on either axis.
    for (int axis : {0, 1})
        for (int64_t at : {4, 6}) EXPECT_EQ(holed.slice(axis, at, settings, err), (std::vector<Interval>{{0, 10}}));

    // At x = 5 the comb alone gives 0 to 4 and 6 to 10. Each hole below changes the first of these
    // intervals in its own way. The pieces come back in the order of the work, so callers must not
    // count on sorted intervals.
    const Contour comb{{0, 0}, {10, 0}, {10, 4}, {3, 4}, {3, 6}, {10, 6}, {10, 10}, {0, 10}};
    struct Case {
        Contour hole;
        std::vector<Interval> expected;
    } cases[] = {
        {{{4, 1}, {6, 1}, {6, 2}, {4, 2}}, {{0, 1}, {6, 10}, {2, 4}}},  // split piece goes last
        {{{4, 0}, {6, 0}, {6, 4}, {4, 4}}, {}},                         // hole cuts off a piece: invalid
        {{{4, 0}, {6, 0}, {6, 2}, {4, 2}}, {{2, 4}, {6, 10}}},          // shortened from the left
        {{{4, 2}, {6, 2}, {6, 4}, {4, 4}}, {{0, 2}, {6, 10}}},          // shortened from the right
    };
    for (const Case& c : cases) {
        Polygon p(comb, {c.hole}, settings.grid);
        EXPECT_EQ(p.slice(0, 5, settings, err), c.expected);
    }

    Polygon invalid({{0, 0}, {1, 0}, {0, 1}}, {}, settings.grid);
    EXPECT_TRUE(invalid.slice(0, 0, settings, err).empty());
    EXPECT_EQ(err.level, 0);

    // A clockwise outer contour is reversed in place before cutting.
    Polygon cw(reversed(square(0, 10)), {}, settings.grid);
    // Slicing may change the polygon: it sets the orientation right first, as the next line
    // confirms.
    EXPECT_EQ(cw.slice(1, 5, settings, err), (std::vector<Interval>{{0, 10}}));
    EXPECT_GT(polygon_area(cw.vertices()).sign(), 0);
}

TEST_F(PolygonTest, RemoveCollinear) {
    struct Case {
        Contour in, out;
        uint64_t removed;
    } cases[] = {
        {{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 1},
        {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 5}}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 1},  // closing pass
        {{{5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, {{10, 0}, {10, 10}, {0, 10}, {0, 0}}, 1},  // first vertex
        {{{0, 0}, {1, 0}, {2, 0}}, {{0, 0}, {1, 0}, {2, 0}}, 0},  // triangles are kept
        {{{0, 0}, {1, 0}, {2, 0}, {3, 0}}, {{0, 0}, {3, 0}}, 2},
        {{{0, 0}, {10, 0}, {5, 0}, {5, 10}}, {{0, 0}, {5, 0}, {5, 10}}, 1},  // a turn-back counts as straight
        {{{0, 0}, {2, 0}, {4, 0}, {6, 0}, {6, 6}, {4, 6}, {2, 6}, {0, 6}, {0, 4}, {0, 2}},
         {{0, 0}, {6, 0}, {6, 6}, {0, 6}}, 6},
    };
    for (Case& c : cases) {
        // Works in place and returns how many vertices went. Four points on a line shrink to the
        // two ends, whereas three are left alone.
        EXPECT_EQ(contour_remove_collinear(c.in), c.removed);
        EXPECT_EQ(c.in, c.out);
    }
    // A removed spike takes its share of the cached measures with it.
    Polygon spiked({{0, 0}, {10, 0}, {30, 0}, {10, 0}, {10, 10}, {0, 10}}, {}, settings.grid);
    EXPECT_EQ(spiked.perimeter(), 80);
    EXPECT_EQ(spiked.bounds().max[0], 30);
    EXPECT_EQ(spiked.remove_collinear(), 2u);
    EXPECT_EQ(spiked.perimeter(), 40);
    EXPECT_EQ(spiked.bounds().max[0], 10);
    const int64_t big = std::numeric_limits<int64_t>::max();
    EXPECT_TRUE(points_collinear({-big, -big}, {0, 0}, {big, big}));
    // The cross product is big * (big - 1) - big * big, which is -big. That is far too small for
    // doubles to notice between products near 2^126, so the test must be exact.
    EXPECT_FALSE(points_collinear({-big, -big}, {0, 0}, {big, big - 1}));
}

TEST_F(PolygonTest, FilletRoundsCorners) {
    ErrorHandler err;
    Polygon p(square(0, 10000000), {}, settings.grid);
    p.fillet(1000000, settings, err);
    const Contour& v = p.vertices();
    EXPECT_GT(v.size(), 4u * 2);
    EXPECT_EQ(std::count(v.begin(), v.end(), Point{0, 0}), 0);
    // Each arc starts and ends exactly one radius from its corner along the edges, and neither
    // point may appear twice.
    for (Point tangent : {Point{1000000, 0}, Point{0, 1000000}, Point{9000000, 0}, Point{10000000, 9000000}})
        EXPECT_EQ(std::count(v.begin(), v.end(), tangent), 1) << tangent[0] << "," << tangent[1];
    for (const Point& q : v) {
        // Keeps only the vertices of the lower-left arc, whose centre is (1000000, 1000000).
        if (q[0] > 1000000 || q[1] > 1000000) continue;
        EXPECT_NEAR(std::hypot(q[0] - 1e6, q[1] - 1e6), 1e6, 1.0);
    }
    // Each corner loses the square of side r less a quarter disc, (1 - pi/4) * r^2. Chords within
    // the tolerance of 500 along the four arcs, about 6.3e6 long together, cost at most some
    // 3.1e9, inside the margin.
    double expected = 1e14 - 4 * (1 - std::numbers::pi / 4) * 1e12;
    EXPECT_NEAR(p.area().to_double(), expected, 1e10);
    EXPECT_EQ(err.level, 0);

    // A radius beyond half the shorter edge meets in its middle, sharing one point.
    Polygon narrow({{0, 0}, {2000000, 0}, {2000000, 10000000}, {0, 10000000}}, {}, settings.grid);
    narrow.fillet(5000000, settings, err);
    const Contour& n = narrow.vertices();
    EXPECT_EQ(std::count(n.begin(), n.end(), Point{1000000, 0}), 1);
    EXPECT_EQ(std::count(n.begin(), n.end(), Point{0, 1000000}), 1);

    Polygon same(square(0, 10000000), {}, settings.grid);
    // A radius of zero or less leaves the polygon alone and raises nothing.
    same.fillet(0, settings, err);
    same.fillet(-5, settings, err);
    EXPECT_EQ(same.vertices(), square(0, 10000000));

    // Edges shorter than twice the tolerance keep their corners.
    Polygon tiny(square(0, 800), {}, settings.grid);
    tiny.fillet(1000000, settings, err);
    EXPECT_EQ(tiny.vertices(), square(0, 800));
    // So do corners whose radius falls below the tolerance.
    Polygon small(square(0, 10000), {}, settings.grid);
    small.fillet(400, settings, err);
    EXPECT_EQ(small.vertices(), square(0, 10000));
    // Short edges shrink the radius; at two points per arc the corners become chamfers.
    Polygon chamfered(square(0, 1200), {}, settings.grid);
    chamfered.fillet(1000000, settings, err);
    EXPECT_EQ(chamfered.vertices(), (Contour{{0, 600}, {600, 0}, {1200, 600}, {600, 1200}}));
    EXPECT_EQ(err.level, 0);
}

TEST_F(PolygonTest, FilletWithHoles) {
    ErrorHandler err;
    Polygon p(square(0, 10000000), {reversed(square(4000000, 6000000))}, settings.grid);
    p.fillet(500000, settings, err);
    ASSERT_EQ(p.holes().size(), 1u);
    EXPECT_GT(p.holes()[0].size(), 4u);
    EXPECT_LT(polygon_area(p.holes()[0]).sign(), 0);
    EXPECT_EQ(err.level, 0);

    // A hole that cannot survive leaves the polygon as it was, with one warning.
    const Contour flat{{1000, 1000}, {2000, 1000}, {3000, 1000}, {4000, 1000}};
    Polygon bad(square(0, 10000000), {flat}, settings.grid);
    Int128 area = bad.area();
    bad.fillet(500000, settings, err);
    // Repeated on purpose: the second failure must not add the same warning again.
    bad.fillet(500000, settings, err);
    EXPECT_EQ(bad.vertices(), square(0, 10000000));
    ASSERT_EQ(bad.holes().size(), 1u);
    EXPECT_EQ(bad.holes()[0], flat);
    EXPECT_EQ(bad.area(), area);
    EXPECT_EQ(err.level, 1);
    EXPECT_EQ(err.warnings, std::vector<std::string>{"Fillet radius invalidated polygon holes; polygon unchanged."});
}

TEST_F(PolygonTest, Containment) {
    ErrorHandler err;
    Polygon p(square(0, 10), {reversed(square(4, 6))}, settings.grid);
    // The boundaries count differently: points on the outer edge or corner are inside, while
    // points on a hole's edge, such as (4, 5), belong to the hole and are outside.
    struct Case {
        Point point;
        bool ignore_holes, inside;
    } cases[] = {
        {{5, 5}, false, false}, {{5, 5}, true, true},   {{4, 5}, false, false}, {{0, 5}, false, true},
        {{11, 5}, false, false}, {{2, 2}, false, true}, {{10, 10}, false, true}, {{-1, 5}, true, false},
    };
    for (const Case& c : cases) EXPECT_EQ(p.contains(c.point, c.ignore_holes, err), c.inside);
    EXPECT_TRUE(p.point_in_holes({6, 6}, err));
    EXPECT_FALSE(p.point_in_holes({7, 6}, err));
    EXPECT_EQ(p.boxes_of_holes(), (std::vector<Bounds>{{{4, 4}, {6, 6}}}));

    Polygon plain(square(0, 10), {}, settings.grid);
    EXPECT_TRUE(plain.boxes_of_holes().empty());
    EXPECT_FALSE(plain.point_in_holes({5, 5}, err));
}

TEST_F(PolygonTest, CopiesKeepTheirOwnMeasuresAfterTheOriginalChanges) {
    // The cached hole boxes and area belong to each copy: moving or
    // reassigning the original leaves a copy answering for its own contours.
    ErrorHandler err;
    Polygon original(square(0, 10), {reversed(square(4, 6))}, settings.grid);
    ASSERT_TRUE(original.normalize(settings.grid));
    ASSERT_TRUE(original.point_in_holes({5, 5}, err));  // fills the hole boxes
    const Int128 area = original.area();
    Polygon copy(original);
    // Starts out with contours of its own, so the assignment has something to replace.
    Polygon assigned(square(0, 1), {}, settings.grid);
    assigned = original;
    original.translate({100, 0}, settings, err);
    // The move happens after the translation, so the new owner must answer for the shifted hole,
    // from 104 to 106.
    Polygon moved(std::move(original));
    for (const Polygon* p : {&copy, &assigned}) {
        EXPECT_TRUE(p->point_in_holes({5, 5}, err));
        EXPECT_FALSE(p->point_in_holes({105, 5}, err));
        EXPECT_EQ(p->boxes_of_holes(), (std::vector<Bounds>{{{4, 4}, {6, 6}}}));
        EXPECT_EQ(p->area(), area);
    }
    EXPECT_TRUE(moved.point_in_holes({105, 5}, err));
    EXPECT_EQ(moved.boxes_of_holes(), (std::vector<Bounds>{{{104, 4}, {106, 6}}}));
    EXPECT_EQ(moved.area(), Int128(96));
    EXPECT_TRUE(original.holes().empty());
    // The hole boxes were filled before the move, so they have to leave with the holes; kept
    // behind, they would describe holes that are gone.
    EXPECT_TRUE(original.boxes_of_holes().empty());
    EXPECT_EQ(err.level, 0);
}

TEST_F(PolygonTest, CornerEdges) {
    using Edges = std::vector<Edge>;
    const Contour c{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}};
    Edges merged;
    // The flag merges edges that continue straight on, so the vertex (5, 0) disappears; the last
    // argument is the least turn in degrees that makes a corner.
    contour_corner_edges(c, true, merged, 45);
    EXPECT_EQ(merged, (Edges{{{0, 0}, {10, 0}}, {{10, 0}, {10, 10}}, {{10, 10}, {0, 10}}, {{0, 10}, {0, 0}}}));

    Edges smooth;
    contour_corner_edges(c, false, smooth, 45);
    // Without merging, an edge is reported only if both its ends are corners. The two halves of
    // the bottom edge meet at (5, 0), where nothing turns, and so both are left out.
    EXPECT_EQ(smooth, (Edges{{{10, 0}, {10, 10}}, {{10, 10}, {0, 10}}, {{0, 10}, {0, 0}}}));

    Edges round;
    // Each of the 64 vertices turns by about 5.6 degrees, far below 45.
    contour_corner_edges(ellipse_points(100000, 100000, 64, false, settings.tolerance), false, round, 45);
    EXPECT_TRUE(round.empty());

    Edges none;
    contour_corner_edges({{1, 1}}, true, none, 45);
    contour_corner_edges({{0, 0}, {1, 0}, {2, 0}}, true, none, 0);
    EXPECT_TRUE(none.empty());

    Polygon p(c, {{{2, 2}, {2, 4}, {4, 2}}}, settings.grid);
    // At a threshold of 0 even the straight vertex (5, 0) qualifies and every edge appears. Each
    // contour starts with its closing edge here, unlike the merged form below.
    Edges all = polygon_corner_edges(p, false, 0);
    EXPECT_EQ(all, (Edges{{{0, 10}, {0, 0}}, {{0, 0}, {5, 0}}, {{5, 0}, {10, 0}}, {{10, 0}, {10, 10}},
                          {{10, 10}, {0, 10}}, {{4, 2}, {2, 2}}, {{2, 2}, {2, 4}}, {{2, 4}, {4, 2}}}));
    Edges corners = polygon_corner_edges(p, true, 45);
    EXPECT_EQ(corners.size(), 4u + 3u);
    // The four outer edges come first, so index 4 is the first edge of the hole.
    EXPECT_EQ(corners[4], (Edge{{2, 2}, {2, 4}}));
}
