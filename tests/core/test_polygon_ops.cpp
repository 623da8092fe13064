/*
 * Checks the operations that combine polygons: booleans, merging, offsetting, healing, hulls and
 * the two overlap tests. Small cases compare covered areas worked out by hand, which does not
 * depend on the orientation or starting vertex the library picks. Larger randomised cases run one
 * input through two routes of boolean_polygons, chosen by its trailing arguments, and demand
 * identical polygons in identical order. The generators use fixed seeds, and the counts of shapes
 * and the coordinates are chosen so that the special routes have real work to do.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>

#include "geometry/Boolean.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Envelope.hpp"
#include "geometry/Intersects.hpp"
#include "geometry/Offset.hpp"
#include "geometry/Polygon.hpp"
#include "geometry_support.hpp"

using namespace zelk;

namespace {

using Polygons = std::vector<Polygon>;
using Shared = std::vector<std::shared_ptr<Polygon>>;

// Counter-clockwise from the lower-left corner. Used as a hole it has the opposite of a hole's
// usual orientation, which several cases do on purpose.
Contour rect_contour(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

class PolygonOpsTest : public ::testing::Test {
protected:
    // Grid 1 and tolerance 500, unless a test assigns others.
    Settings settings{1, 500};

    // Snaps to the grid in force at the time of the call. A test that wants coordinates off a
    // coarse grid has to build its rectangles before raising settings.grid.
    Polygon rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
        return Polygon(rect_contour(x0, y0, x1, y1), {}, settings.grid);
    }
};
Contour reversed(Contour c) {
    std::reverse(c.begin(), c.end());
    return c;
}
// Counter-clockwise, starting on the positive x axis, with every vertex rounded to the nearest
// whole coordinate.
Contour circle_contour(double radius, int sides) {
    Contour c;
    for (int i = 0; i < sides; ++i) {
        double a = 2 * std::numbers::pi * i / sides;
        c.push_back(Point{std::llround(radius * std::cos(a)), std::llround(radius * std::sin(a))});
    }
    return c;
}
// Copies each polygon into shared ownership for the entry points that take ranges of pointers; the
// originals stay untouched.
Shared share(const Polygons& polygons) {
    Shared out;
    for (const Polygon& p : polygons) out.push_back(std::make_shared<Polygon>(p));
    return out;
}

// Covered area whatever orientation the library gave each contour.
double covered_area(const Polygons& polygons) {
    double total = 0;
    for (const Polygon& p : polygons) {
        // Taking the magnitude of each contour by itself keeps the sum right when an outer contour
        // is clockwise or a hole counter-clockwise. It relies on the holes lying inside their
        // outer contour without overlapping.
        total += std::abs(polygon_area(p.vertices()).to_double());
        for (const Contour& h : p.holes()) total -= std::abs(polygon_area(h).to_double());
    }
    return total;
}

void expect_clean_on_grid(const Polygons& polygons, int64_t grid) {
    auto check = [&](const Contour& c) {
        // The modulus also compares the last vertex with the first, so a contour that repeats its
        // start at the end fails.
        for (size_t i = 0; i < c.size(); ++i) {
            EXPECT_EQ(c[i][0] % grid, 0);
            EXPECT_EQ(c[i][1] % grid, 0);
            EXPECT_NE(c[i], c[(i + 1) % c.size()]);
        }
    };
    for (const Polygon& p : polygons) {
        check(p.vertices());
        for (const Contour& h : p.holes()) check(h);
    }
}

}  // namespace

// ---------------------------------------------------------------- booleans

TEST_F(PolygonOpsTest, BooleanOfOverlappingSquares) {
    // Two squares of 100 sharing the 5 by 5 corner: 175 joined, 25 shared, 75 left of the first
    // and 150 outside the shared part.
    Polygons a{rect(0, 0, 10, 10)}, b{rect(5, 5, 15, 15)};
    struct Case {
        int op;
        double area;
    } cases[] = {{boolean_union, 175}, {boolean_intersection, 25}, {boolean_difference, 75}, {boolean_xor, 150}};
    for (const Case& c : cases) {
        Polygons r = boolean_polygons(a, b, c.op, settings.grid);
        EXPECT_EQ(covered_area(r), c.area) << c.op;
        // The three entry forms agree.
        EXPECT_EQ(covered_area(boolean_polygon_ranges(share(a), share(b), c.op, settings.grid)), c.area) << c.op;
        EXPECT_EQ(covered_area(boolean_structures(a[0], b[0], c.op, settings.grid)), c.area) << c.op;
        // The two L-shaped parts of the exclusive or touch at (5, 10) and (10, 5). They may be
        // reported as one polygon or two, so the count is left open there.
        if (c.op != boolean_xor) EXPECT_EQ(r.size(), 1u) << c.op;
    }
    // The second operand listed clockwise must still be taken as a filled square and not as a
    // void.
    Polygons b_cw{Polygon(reversed(rect_contour(5, 5, 15, 15)), {}, settings.grid)};
    EXPECT_EQ(covered_area(boolean_polygons(a, b_cw, boolean_difference, settings.grid)), 75);
}

TEST_F(PolygonOpsTest, RingAndCrossExample) {
    settings.grid = 100;
    Polygon ring(circle_contour(500000, 180), {circle_contour(300000, 180)}, settings.grid);
    // The bars reach 550000, past the ring's outer radius of 500000, so the cross cuts right
    // through the ring. The difference leaves four separate pieces, none of which can enclose a
    // hole.
    Polygons bars{rect(-550000, -100000, 550000, 100000), rect(-100000, -550000, 100000, 550000)};
    EXPECT_EQ(boolean_polygons({ring}, bars, boolean_union, settings.grid).size(), 1u);
    Polygons pieces = boolean_polygons({ring}, bars, boolean_difference, settings.grid);
    EXPECT_EQ(pieces.size(), 4u);
    for (const Polygon& p : pieces) EXPECT_TRUE(p.holes().empty());
    expect_clean_on_grid(pieces, 100);
}

TEST_F(PolygonOpsTest, EmptyResults) {
    Polygons sq{rect(0, 0, 10, 10)}, none;
    // An operand with one polygon that has no vertices, as distinct from an operand with no
    // polygons. Both lead to nothing.
    Polygons empty_contour{Polygon(Contour{}, {}, settings.grid)};
    struct Case {
        const Polygons& first;
        const Polygons& second;
        int op;
    } cases[] = {
        {sq, none, boolean_intersection}, {none, sq, boolean_intersection}, {none, sq, boolean_difference},
        {sq, sq, boolean_xor},            {sq, sq, boolean_difference},     {sq, sq, 4},
        {sq, sq, -1},                     {empty_contour, empty_contour, boolean_union},
    };
    for (const Case& c : cases) EXPECT_TRUE(boolean_polygons(c.first, c.second, c.op, settings.grid).empty()) << c.op;
    for (int op = 0; op < 4; ++op) EXPECT_TRUE(boolean_polygons(none, none, op, settings.grid).empty()) << op;
}

TEST_F(PolygonOpsTest, UnionMergesOneOperand) {
    Polygons r = boolean_polygons({rect(0, 0, 10, 10), rect(5, 5, 15, 15)}, {}, boolean_union, settings.grid);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(covered_area(r), 175);

    // Orientation of the input does not matter.
    r = boolean_polygons({rect(0, 0, 10, 10), Polygon(reversed(rect_contour(0, 0, 10, 10)), {}, settings.grid)}, {},
                         boolean_union, settings.grid);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].vertices().size(), 4u);
    EXPECT_EQ(bounding_box(r[0].vertices()), (Bounds{{0, 0}, {10, 10}}));
    EXPECT_EQ(covered_area(r), 100);

    // A polygon of the operand covering another's hole fills it.
    Polygon holed(rect_contour(0, 0, 30, 30), {reversed(rect_contour(10, 10, 20, 20))}, settings.grid);
    // The second square spans 5 to 25 and so covers the hole from 10 to 20 completely, which
    // leaves the full 900.
    r = boolean_polygons({holed, rect(5, 5, 25, 25)}, {}, boolean_union, settings.grid);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].holes().empty());
    EXPECT_EQ(covered_area(r), 900);

    // An island inside a hole stays a polygon of its own.
    r = boolean_polygons({holed}, {rect(12, 12, 18, 18)}, boolean_union, settings.grid);
    ASSERT_EQ(r.size(), 2u);
    // The outer 900 less the hole of 100, plus the island of 6 by 6.
    EXPECT_EQ(covered_area(r), 900 - 100 + 36);

    // Two overlapping holes of one polygon are void where they overlap.
    Polygon two_holes(rect_contour(0, 0, 30, 30), {rect_contour(5, 5, 15, 15), rect_contour(10, 10, 20, 20)},
                      settings.grid);
    EXPECT_EQ(covered_area(boolean_polygons({two_holes}, {}, boolean_union, settings.grid)), 900 - 175);
}

TEST_F(PolygonOpsTest, TouchingAndCollinearEdges) {
    // The first two squares share a whole edge; the third touches the first only at the point
    // (1000, 1000).
    Polygons left{rect(0, 0, 1000, 1000)}, right{rect(1000, 0, 2000, 1000)}, corner{rect(1000, 1000, 2000, 2000)};
    Polygons r = boolean_polygons(left, right, boolean_union, settings.grid);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(bounding_box(r[0].vertices()), (Bounds{{0, 0}, {2000, 1000}}));
    EXPECT_EQ(covered_area(r), 2000000);
    // Contact along an edge or at a point has no area, so the intersections are empty and not flat
    // polygons.
    EXPECT_TRUE(boolean_polygons(left, right, boolean_intersection, settings.grid).empty());
    EXPECT_TRUE(boolean_polygons(left, corner, boolean_intersection, settings.grid).empty());
    EXPECT_EQ(covered_area(boolean_polygons(left, right, boolean_xor, settings.grid)), 2000000);

    // Partly shared, collinear edges.
    Polygons shifted{rect(1000, 500, 2000, 1500)};
    r = boolean_polygons(left, shifted, boolean_union, settings.grid);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(covered_area(r), 2000000);
    EXPECT_EQ(covered_area(boolean_polygons(left, {rect(0, 0, 500, 1000)}, boolean_difference, settings.grid)), 500000);
}

TEST_F(PolygonOpsTest, FillsMayMeet) {
    // polygon_fills_may_meet gives a cautious answer: false promises that the fills share nothing,
    // whereas true allows for mere contact, as with the shared edge below.
    Polygon ring(rect_contour(0, 0, 1000, 1000), {rect_contour(200, 200, 800, 800)}, settings.grid);
    // Crosses itself at (50, 50). The fill consists of a left and a right lobe, and the regions
    // above and below the crossing are outside although they lie within the box.
    Polygon bowtie({{0, 0}, {100, 100}, {100, 0}, {0, 100}}, {}, settings.grid);
    // A box that spans the whole range is 2^64 - 1 wide, more than int64_t can hold, so a plain
    // subtraction of its corners would overflow.
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* what;
        Polygon a, b;
        bool expected;
    } cases[] = {
        {"gap", rect(0, 0, 10, 10), rect(20, 0, 30, 10), false},
        {"boxes overlap, triangles apart", Polygon({{0, 0}, {100, 0}, {0, 100}}, {}, settings.grid),
         Polygon({{100, 30}, {100, 100}, {30, 100}}, {}, settings.grid), false},
        {"outside a ring", ring, rect(1100, 400, 1200, 600), false},
        {"shared edge", rect(0, 0, 10, 10), rect(10, 0, 20, 10), true},
        {"contained", rect(0, 0, 100, 100), rect(40, 40, 60, 60), true},
        {"containing", rect(40, 40, 60, 60), rect(0, 0, 100, 100), true},
        {"clockwise container", Polygon(reversed(rect_contour(0, 0, 100, 100)), {}, settings.grid),
         rect(40, 40, 60, 60), true},
        {"in the right lobe of a bowtie", bowtie, rect(70, 45, 80, 55), true},
        {"in its left lobe", bowtie, rect(20, 45, 30, 55), true},
        {"above its crossing", bowtie, rect(45, 80, 55, 90), false},
        {"in a ring's band", ring, rect(50, 50, 100, 100), true},
        {"empty", Polygon(Contour{}, {}, settings.grid), rect(0, 0, 10, 10), false},
        {"bands crossing at the 64-bit limits", rect(lo, -1, hi, 1), rect(-1, lo, 1, hi), true},
        {"inside a box of the whole range", rect(lo, lo, hi, hi), rect(-1, -1, 1, 1), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(polygon_fills_may_meet(c.a, c.b), c.expected) << c.what;
        // The answer must not depend on which polygon comes first. Containment makes the two
        // orders different work, since only one of them holds a vertex of the other.
        EXPECT_EQ(polygon_fills_may_meet(c.b, c.a), c.expected) << c.what << " (swapped)";
    }
}

TEST_F(PolygonOpsTest, FillsSaidApartHaveNoIntersection) {
    // Random contours, often self-intersecting and with holes in either
    // orientation: whenever the test says apart, the boolean finds nothing;
    // it says apart often enough to matter.
    std::mt19937_64 rng(53);
    // Both ends are included. The plain remainder keeps the sequence the same on every platform,
    // as the standard fixes the output of mt19937_64 but not that of the distributions.
    auto pick = [&](int64_t low, int64_t high) { return low + int64_t(rng() % uint64_t(high - low + 1)); };
    // Three to seven points drawn from a box of half-width r. Nothing stops the edges from
    // crossing or points from repeating, which is what the test wants.
    auto contour = [&](int64_t cx, int64_t cy, int64_t r) {
        Contour c;
        for (int64_t k = 0, n = pick(3, 7); k < n; ++k) c.push_back({cx + pick(-r, r), cy + pick(-r, r)});
        return c;
    };
    auto polygon = [&] {
        const int64_t cx = pick(0, 60), cy = pick(0, 60), r = pick(2, 25);
        std::vector<Contour> holes;
        // About one polygon in four gets a hole, drawn from a box roughly half as wide around the
        // same centre. It may still stick out of the outer contour.
        if (pick(0, 3) == 0) holes.push_back(contour(cx, cy, r / 2 + 1));
        Contour outer = contour(cx, cy, r);
        if (pick(0, 1)) outer = reversed(outer);
        return Polygon(outer, holes, settings.grid);
    };
    int apart = 0, met = 0;
    for (int round = 0; round < 3000; ++round) {
        const Polygon a = polygon(), b = polygon();
        const bool may = polygon_fills_may_meet(a, b);
        EXPECT_EQ(may, polygon_fills_may_meet(b, a)) << round;
        const Polygons both = boolean_polygons({a}, {b}, boolean_intersection, settings.grid);
        // Checked in one direction only. A true answer with an empty intersection is allowed, so
        // that combination is not an error.
        if (!may) {
            EXPECT_TRUE(both.empty()) << round;
            ++apart;
        }
        met += !both.empty();
    }
    // Guards against a hollow pass: a test that answered true every time would get through the
    // loop without one check on the intersection. The count of real meetings below does the same
    // for inputs that never touch.
    EXPECT_GT(apart, 300);
    EXPECT_GT(met, 300);
}

TEST_F(PolygonOpsTest, SelfIntersectingContourKeepsTheLobeOfItsOrientation) {
    // Zero signed area counts as clockwise: only the clockwise lobe is inside.
    Polygons bowtie{Polygon({{0, 0}, {10, 10}, {10, 0}, {0, 10}}, {}, settings.grid)};
    Polygons r = boolean_polygons(bowtie, {}, boolean_union, settings.grid);
    EXPECT_EQ(covered_area(r), 25);
}

TEST_F(PolygonOpsTest, ResultsAreSnappedToTheGrid) {
    // Operands are built on the unit grid so that they keep odd coordinates.
    Polygons odd{rect(-151, -150, 150, 149)};
    Polygons wide{rect(0, 0, 1030, 1000)}, right{rect(1000, 0, 2000, 1000)};
    settings.grid = 100;
    Polygons r = boolean_polygons(odd, {}, boolean_union, settings.grid);
    ASSERT_EQ(r.size(), 1u);
    // Halves go towards the larger value here: 150 becomes 200 but -150 becomes -100, while -151
    // goes to -200 and 149 to 100.
    EXPECT_EQ(bounding_box(r[0].vertices()), (Bounds{{-200, -100}, {200, 100}}));

    // A sliver thinner than half a step collapses to a line and is dropped.
    EXPECT_TRUE(boolean_polygons(wide, right, boolean_intersection, settings.grid).empty());
}

TEST_F(PolygonOpsTest, FarAwayOperandsGiveTheSameResult) {
    // Past 2^31 the operands take another route; the set meaning must not change.
    Polygon holed(rect_contour(0, 0, 30, 30), {reversed(rect_contour(10, 10, 20, 20))}, settings.grid);
    // The operands bring together a hole, a square overlapping it and a contour that crosses
    // itself, with a clockwise rectangle in the second, so that a change of fill rule on the other
    // route would show in the area.
    Polygons first{holed, rect(5, 5, 12, 12), Polygon({{0, 40}, {10, 50}, {10, 40}, {0, 50}}, {}, settings.grid)};
    Polygons second{Polygon(reversed(rect_contour(25, 0, 40, 15)), {}, settings.grid), rect(14, 14, 16, 16)};
    // Receives the polygons by value, so the near copies can be moved again for each distance.
    auto moved = [this](Polygons polygons, int64_t by) {
        ErrorHandler err;
        for (Polygon& p : polygons) p.translate(Point{by, -by}, settings, err);
        return polygons;
    };
    for (int op = 0; op < 4; ++op) {
        Polygons near = boolean_polygons(first, second, op, settings.grid);
        for (int64_t by : {int64_t(1) << 32, int64_t(1) << 40, int64_t(1) << 50}) {
            Polygons far = boolean_polygons(moved(first, by), moved(second, by), op, settings.grid);
            // Shifts of whole grid steps change no shape, so both the number of pieces and the
            // covered area have to match exactly.
            EXPECT_EQ(far.size(), near.size()) << op << " " << by;
            EXPECT_EQ(covered_area(far), covered_area(near)) << op << " " << by;
        }
    }
    // Crossing points are computed in double precision far out, but plain
    // overlaps stay exact; beyond the clipping range coordinates are clamped.
    const int64_t far = int64_t(1) << 60;
    EXPECT_EQ(covered_area(boolean_polygons({rect(far, far, far + 30, far + 30)}, {rect(far + 10, far, far + 40, far + 10)},
                                            boolean_union, settings.grid)),
              30 * 30 + 100);
    const int64_t top = std::numeric_limits<int64_t>::max();
    // Even with its corners clamped, the huge square still covers the small one, so the
    // intersection is the small square in full.
    Polygons r = boolean_polygons({rect(-top, -top, top, top)}, {rect(0, 0, 10, 10)}, boolean_intersection,
                                  settings.grid);
    EXPECT_EQ(covered_area(r), 100);
}

// ------------------------------------------------------------ normalisation

void expect_same_polygons(const Polygons& a, const Polygons& b) {
    // A mismatch in count ends the comparison before the loop indexes past the shorter list.
    // Vertices must match in order and starting point, not just in area. These assertions return
    // from this helper alone, which is why the callers ask HasFatalFailure afterwards.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].vertices(), b[i].vertices()) << i;
        ASSERT_EQ(a[i].holes(), b[i].holes()) << i;
    }
}

// Grouping far-apart operands must give exactly the polygons of one scan, in
// its order: squares, rings and crossed contours scattered over a field
// sparse enough for many groups, over thin strips lying either way where
// every box overlaps most others' extent across the strip, and over a strip
// crossed by long bars that join many groups, plus pairs whose boxes touch,
// overlap by one unit or keep one or two units apart. On the coarse grid many
// result pieces snap flat and are dropped, within a group as in the one scan.
TEST_F(PolygonOpsTest, GroupedBooleansMatchOneScan) {
    std::mt19937_64 random(3);
    // Draws from three kinds in equal parts: a rectangle, a ring whose hole is its middle third,
    // and a contour that crosses itself. Sides run from 1 to 40, and rings are three times as
    // large.
    auto scattered = [&](size_t count, int64_t width, int64_t height) {
        Polygons out;
        for (size_t i = 0; i < count; ++i) {
            int64_t x = static_cast<int64_t>(random() % width), y = static_cast<int64_t>(random() % height);
            int64_t w = 1 + static_cast<int64_t>(random() % 40), h = 1 + static_cast<int64_t>(random() % 40);
            switch (random() % 3) {
                case 0: out.push_back(rect(x, y, x + w, y + h)); break;
                case 1:
                    out.emplace_back(rect_contour(x, y, x + 3 * w, y + 3 * h),
                                     std::vector<Contour>{reversed(rect_contour(x + w, y + h, x + 2 * w, y + 2 * h))},
                                     settings.grid);
                    break;
                default:
                    out.emplace_back(Contour{{x, y}, {x + w, y + h}, {x + w, y}, {x, y + h}}, std::vector<Contour>{},
                                     settings.grid);
                    break;
            }
        }
        return out;
    };
    std::vector<std::pair<Polygons, Polygons>> inputs;
    // The same 300 shapes per operand on ever larger fields: at 200 they pile up and join into few
    // groups, while at 5000 most stand alone.
    for (int64_t extent : {200, 1000, 5000})
        inputs.emplace_back(scattered(300, extent, extent), scattered(300, extent, extent));
    inputs.emplace_back(scattered(400, 3000, 3000), Polygons{});
    inputs.emplace_back(scattered(1500, 60, 200000), scattered(1500, 60, 200000));
    inputs.emplace_back(scattered(3000, 200000, 60), Polygons{});
    Polygons crossed = scattered(1500, 100000, 60);
    // Each bar is 8000 long and 2 high, so it runs past many of the small shapes and ties groups
    // together that would otherwise stay apart.
    for (int64_t k = 0; k < 10; ++k) crossed.push_back(rect(k * 10000, 5 * k, k * 10000 + 8000, 5 * k + 2));
    inputs.emplace_back(scattered(1500, 100000, 60), crossed);
    // At -1 the boxes overlap by one unit, at 0 they touch, and from 1 on they are apart. These
    // are the distances at which a rule for splitting groups can go wrong.
    for (int64_t gap : {-1, 0, 1, 2, 3})
        for (bool across : {false, true}) {
            // The same pairs along x and, mirrored at the diagonal, along y.
            auto placed = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
                return across ? rect(y0, x0, y1, x1) : rect(x0, y0, x1, y1);
            };
            Polygons a, b;
            for (int64_t k = 0; k < 50; ++k) {
                a.push_back(placed(100 * k, 0, 100 * k + 10, 10));
                b.push_back(placed(100 * k + 10 + gap, 5, 100 * k + 20 + gap, 15));
                // Offset by the gap in both directions, so that it meets the first square at a
                // corner instead of along a side.
                b.push_back(placed(100 * k + 10 + gap, 10 + gap, 100 * k + 20 + gap, 20 + gap));
            }
            inputs.emplace_back(a, b);
        }
    for (const auto& [a, b] : inputs)
        for (int64_t grid : {int64_t(1), int64_t(7)})
            for (int op : {boolean_union, boolean_intersection, boolean_difference, boolean_xor}) {
                // The fifth argument is the size from which grouping sets in: SIZE_MAX rules it
                // out and 0 applies it to any input.
                Polygons one_scan = boolean_polygons(a, b, op, grid, SIZE_MAX);
                Polygons grouped = boolean_polygons(a, b, op, grid, 0);
                expect_same_polygons(grouped, one_scan);
                // The failure inside the helper has not stopped this loop. Stopping here names the
                // operation and grid and spares a flood of follow-up failures.
                if (HasFatalFailure())
                    FAIL() << "operation " << op << ", grid " << grid << ", " << a.size() << " + " << b.size();
            }
}

// A wavy ring of `sides` vertices; `crossed` shuffles a few short stretches
// so that it crosses itself.
Contour wavy_contour(std::mt19937_64& random, double cx, double cy, double radius, int sides, bool crossed) {
    const int waves = 3 + static_cast<int>(random() % 40);
    const double phase = static_cast<double>(random() % 628) / 100;
    Contour c;
    for (int i = 0; i < sides; ++i) {
        const double a = 2 * std::numbers::pi * i / sides;
        const double r = radius * (1 + 0.1 * std::sin(waves * a + phase));
        c.push_back(Point{std::llround(cx + r * std::cos(a)), std::llround(cy + r * std::sin(a))});
    }
    if (crossed)
        for (int k = 0; k < 3; ++k) {
            // Needs more than 12 vertices, since the subtraction is unsigned and the remainder
            // must not be taken by zero. The smallest ring shuffled in this file has 100.
            const size_t at = random() % (c.size() - 12);
            std::shuffle(c.begin() + static_cast<std::ptrdiff_t>(at), c.begin() + static_cast<std::ptrdiff_t>(at + 12),
                         random);
        }
    return c;
}

// Intersections and differences that leave out what lies far from the
// overlap of the operands' boxes must give exactly the polygons of the whole
// scan: wavy rings meeting in a small part of their boxes, in a large one or
// one inside the other, crossing themselves, with holes, with far shapes
// dropped whole, bars reaching across the overlap, rings winding around it,
// and combs whose teeth poke out of it beside the parts left out.
TEST_F(PolygonOpsTest, BooleansClippedToTheOverlapMatchTheWholeScan) {
    std::mt19937_64 random(33);
    std::vector<std::pair<Polygons, Polygons>> inputs;
    auto polygon = [&](Contour c, std::vector<Contour> holes = {}) {
        return Polygon(std::move(c), std::move(holes), settings.grid);
    };
    for (int k = 0; k < 36; ++k) {
        const int sides = 200 + static_cast<int>(random() % 3000);
        // At a distance of 30000 the two rings of radius 100000 overlap over most of their area;
        // from 140000 on they meet in a small part, or only their boxes do.
        const double distance = k % 9 == 0 ? 30000.0 : 140000.0 + static_cast<double>(random() % 100000);
        const double angle = static_cast<double>(random() % 628) / 100;
        const double cx = distance * std::cos(angle), cy = distance * std::sin(angle);
        Polygons a{polygon(wavy_contour(random, 0, 0, 100000, sides, k % 4 == 3))};
        if (k % 5 == 1)
            a = {polygon(wavy_contour(random, 0, 0, 100000, sides, false),
                         {reversed(wavy_contour(random, 60000, 0, 20000, sides / 4, false))})};
        // Lies above the first ring without touching it: its lowest point is near 164000, while
        // the first ring ends by 110000.
        if (k % 6 == 2) a.push_back(polygon(wavy_contour(random, 0, 230000, 60000, sides / 2, k % 4 == 3)));
        if (k % 7 == 4)
            for (int i = 0; i < 40; ++i) {
                // A column of small squares to the left, most of which lie far from the overlap
                // and can be dropped whole.
                const int64_t x = -150000 + static_cast<int64_t>(random() % 100000), y = -100000 + 5000 * i;
                a.push_back(rect(x, y, x + 900, y + 900));
            }
        Polygons b{polygon(wavy_contour(random, cx, cy, 100000, sides, k % 7 == 5))};
        // A bar 800000 tall through the centre of the second ring, so its long edges pass the
        // overlap with both ends far outside.
        if (k % 8 == 4) b.push_back(rect(std::llround(cx) - 5000, -400000, std::llround(cx) + 5000, 400000));
        if (k % 9 == 6)
            b.push_back(polygon(circle_contour(400000, 64), {reversed(circle_contour(300000, 64))}));
        inputs.emplace_back(std::move(a), std::move(b));
    }
    // A comb whose teeth leave the other operand's box by a few units, beside
    // the part of its spine that is left out.
    for (int64_t reach : {0, 1, 3, 60, 70, 200}) {
        Contour comb{{0, 0}, {100000, 0}};
        // Works from right to left. Each pass adds a top 1000 wide and a vertical left side down
        // to the spine at y = 1000; the slanted line to the next pass's first vertex becomes the
        // right side of the next tooth.
        for (int64_t x = 100000; x > 0; x -= 2000) {
            comb.push_back({x, 50000 + reach});
            comb.push_back({x - 1000, 50000 + reach});
            comb.push_back({x - 1000, 1000});
        }
        comb.push_back({0, 1000});
        // The first rectangle cuts across the middle of the comb and leaves spine out on both
        // sides; the second takes in only the left end.
        inputs.push_back({{polygon(comb)}, {rect(20000, 500, 60000, 50000)}});
        inputs.push_back({{polygon(comb)}, {rect(-50, -20, 2100, 50000)}});
    }
    // A spiral winding around the overlap several times.
    Contour spiral;
    // Runs 2000 steps of 0.02 radians, a little over six turns, while the radius grows by 40 each
    // step. Successive turns are thus about 12600 apart.
    for (int i = 0; i < 2000; ++i) {
        const double a = 0.02 * i, r = 20000 + 40.0 * i;
        spiral.push_back(Point{std::llround(r * std::cos(a)), std::llround(r * std::sin(a))});
    }
    // Comes back along the same angles 1000 further out, which closes the contour into a thin band
    // that does not touch itself.
    for (int i = 1999; i >= 0; --i) {
        const double a = 0.02 * i, r = 21000 + 40.0 * i;
        spiral.push_back(Point{std::llround(r * std::cos(a)), std::llround(r * std::sin(a))});
    }
    // This square sits in the empty middle, inside the starting radius of 20000, so no edge comes
    // near it although the band winds around it. The next rectangle covers the inner end of the
    // band at (20000, 0).
    inputs.push_back({{polygon(spiral)}, {rect(-3000, -3000, 3000, 3000)}});
    inputs.push_back({{polygon(spiral)}, {rect(15000, -3000, 25000, 3000)}});

    for (const auto& [a, b] : inputs)
        for (int64_t grid : {int64_t(1), int64_t(7)})
            for (int op : {boolean_intersection, boolean_difference})
                for (bool swapped : {false, true}) {
                    const Polygons& first = swapped ? b : a;
                    const Polygons& second = swapped ? a : b;
                    // The last argument is the size from which operands are clipped to the
                    // overlap: SIZE_MAX switches that off and 0 applies it to any input. The other
                    // arguments are the same in both calls, so only the clipping can make a
                    // difference.
                    Polygons whole = boolean_polygons(first, second, op, grid, boolean_group_threshold, false, SIZE_MAX);
                    Polygons clipped = boolean_polygons(first, second, op, grid, boolean_group_threshold, false, 0);
                    expect_same_polygons(clipped, whole);
                    if (HasFatalFailure())
                        FAIL() << "operation " << op << ", grid " << grid << ", " << first.size() << " + "
                               << second.size() << (swapped ? ", swapped" : "");
                }
}

// Small shapes far from every edge of a large mask are kept or dropped whole
// instead of joining the mask's one scan; the result must still be exactly
// the one scan's: masks crossing the field, slanted ones whose edges' boxes
// cover shapes they keep away from, clockwise, with a hole holding shapes,
// crossed into lobes of both orientations, overlapping each other (or a
// hole filled by another mask), flat, and edges passing shapes at 0 to 6
// units.
TEST_F(PolygonOpsTest, ShapesAgainstMasksMatchOneScan) {
    std::mt19937_64 random(5);
    auto field = [&](size_t count, int64_t extent) {
        Polygons out;
        for (size_t i = 0; i < count; ++i) {
            int64_t x = static_cast<int64_t>(random() % extent), y = static_cast<int64_t>(random() % extent);
            int64_t w = 1 + static_cast<int64_t>(random() % 30), h = 1 + static_cast<int64_t>(random() % 30);
            // About a quarter of the shapes cross themselves and have a signed area of zero, so
            // keeping one whole still has to apply the fill rule to it.
            if (random() % 4 == 0)
                out.emplace_back(Contour{{x, y}, {x + w, y + h}, {x + w, y}, {x, y + h}}, std::vector<Contour>{},
                                 settings.grid);
            else
                out.push_back(rect(x, y, x + w, y + h));
        }
        return out;
    };
    const int64_t e = 4000;
    // None of its three sides is parallel to an axis, so the boxes of its edges cover most of the
    // field and many shapes that the edges themselves stay well away from.
    const Polygon slanted({{-50, 30}, {e + 50, e / 3}, {e / 2, e + 60}}, {}, settings.grid);
    // A band from 400 to 3600 with a hole from 1200 to 2800, wide enough for many shapes to lie
    // wholly inside the hole.
    const Polygon frame(rect_contour(e / 10, e / 10, 9 * e / 10, 9 * e / 10),
                        {reversed(rect_contour(3 * e / 10, 3 * e / 10, 7 * e / 10, 7 * e / 10))}, settings.grid);
    // Shapes far from an edge are judged by where they lie, so the list varies what that depends
    // on: orientation, lobes, a hole covered by a second mask, the same mask given twice, and a
    // flat mask that covers nothing.
    const std::vector<Polygons> masks{
        {rect(e / 4, -10, 3 * e / 4, e + 10)},
        {slanted},
        {Polygon(reversed(slanted.vertices()), {}, settings.grid)},
        {frame},
        {Polygon({{0, 0}, {e, e}, {e, 0}, {0, e / 2}}, {}, settings.grid)},
        {Polygon({{0, 0}, {e, e}, {e, 0}, {0, 2 * e}}, {}, settings.grid)},
        {Polygon({{0, 0}, {e, e}, {e, e / 2}, {0, e / 2}, {e / 2, e}, {e / 2, 0}}, {}, settings.grid)},
        {frame, rect(e / 4, e / 4, 3 * e / 4, 3 * e / 4), slanted},
        {rect(e / 3, e / 3, 2 * e / 3, 2 * e / 3), rect(e / 3, e / 3, 2 * e / 3, 2 * e / 3)},
        {rect(e / 4, -10, 3 * e / 4, e + 10), Polygon({{0, 0}, {e, e}, {2 * e, 2 * e}}, {}, settings.grid)},
    };
    std::vector<std::pair<Polygons, Polygons>> inputs;
    for (const Polygons& mask : masks) inputs.emplace_back(field(1500, e), mask);
    // Squares beside the mask's edges at every gap around the margin.
    Polygons beside;
    // Squares of side 10 stand left of x = 1000 and right of x = 2000 at distances from 0 to 6, to
    // cover both sides of the distance at which a shape counts as far from the mask.
    for (int64_t gap = 0; gap <= 6; ++gap)
        for (int64_t k = 0; k < 20; ++k) {
            beside.push_back(rect(1000 - gap - 10, 40 * k + 1000, 1000 - gap, 40 * k + 1010));
            beside.push_back(rect(2000 + gap, 40 * k + 1000, 2000 + gap + 10, 40 * k + 1010));
            beside.push_back(rect(40 * k + 3000, 900 - gap - 10 - 300 * gap, 40 * k + 3010, 900 - gap - 300 * gap));
        }
    inputs.emplace_back(beside, Polygons{rect(1000, 0, 2000, e), rect(2500, 900, e, e)});
    for (const auto& [a, b] : inputs)
        for (int64_t grid : {int64_t(1), int64_t(7)})
            for (int op : {boolean_intersection, boolean_difference}) {
                // Both runs receive the same operands and grid; only the threshold for grouping
                // differs, so one scan serves as the reference.
                Polygons one_scan = boolean_polygons(a, b, op, grid, SIZE_MAX);
                Polygons grouped = boolean_polygons(a, b, op, grid, 0);
                expect_same_polygons(grouped, one_scan);
                if (HasFatalFailure())
                    FAIL() << "operation " << op << ", grid " << grid << ", mask of " << b.size();
            }
}

// Masks whose edges cross every shape of a bundle give each group of shapes
// a scan of its own with what of the masks lies near it; the result must
// still be exactly the one scan's: bundles of thin bars and bent strips with
// neighbours 0 to 6 units apart (so groups join or part at the margin),
// crossed by zigzags, by a mask with a hole, by overlapping masks, by a
// crossed mask, by a sliver nearly parallel to the bars, and by a mask edge
// running along a gap between two bars.
TEST_F(PolygonOpsTest, BundlesCrossedByMasksMatchOneScan) {
    std::mt19937_64 random(9);
    // Stacks the shapes upwards from y = 0 and returns them with the height reached, so that masks
    // can be made tall enough to cross the whole stack.
    auto bundle = [&](size_t count, int64_t gap) {
        Polygons out;
        int64_t y = 0;
        for (size_t k = 0; k < count; ++k) {
            const int64_t length = 2000 + static_cast<int64_t>(random() % 3000), width = 20 + static_cast<int64_t>(random() % 30);
            if (k % 3 == 1) {
                // A strip bent up and back: slanted edges.
                const int64_t rise = 40 + static_cast<int64_t>(random() % 60);
                // Flat for the first third, climbing until the middle and flat again, with the
                // upper side set back a little on the slope. The height then grows by the rise, so
                // the next shape starts above the far end.
                out.emplace_back(Contour{{0, y}, {length / 3, y}, {length / 2, y + rise}, {length, y + rise},
                                         {length, y + rise + width}, {length / 2 - width / 2, y + rise + width},
                                         {length / 3 - width / 2, y + width}, {0, y + width}},
                                 std::vector<Contour>{}, settings.grid);
                y += rise;
            } else {
                out.push_back(rect(0, y, length, y + width));
            }
            // On top of the wanted gap some neighbours get up to 6 units more, so distances inside
            // one bundle vary and groups both join and part.
            y += width + gap + static_cast<int64_t>(random() % 2) * static_cast<int64_t>(random() % 7);
        }
        return std::pair{out, y};
    };
    // A band that goes up along a jagged left side and down along a jagged right side, and so runs
    // clockwise. It starts 50 below the bundle and ends 50 above it, so its sides cross every
    // shape of the stack.
    auto zigzag = [&](int64_t top, int64_t left, int64_t right, int teeth) {
        Contour c;
        for (int j = 0; j <= teeth; ++j)
            c.push_back(Point{left + 150 * (j % 2) + static_cast<int64_t>(random() % 100), -50 + (top + 100) * j / teeth});
        for (int j = teeth; j >= 0; --j)
            c.push_back(Point{right + 150 * (j % 2) + static_cast<int64_t>(random() % 100), -50 + (top + 100) * j / teeth});
        return c;
    };
    std::vector<std::pair<Polygons, Polygons>> inputs;
    // The small gaps lie around the distance at which neighbours share a group; 70 keeps them
    // clearly apart.
    for (int64_t gap : {0, 1, 2, 3, 4, 6, 70}) {
        auto [shapes, top] = bundle(60, gap);
        inputs.emplace_back(shapes, Polygons{Polygon(zigzag(top, 300, 1500, 37), {}, settings.grid)});
    }
    auto [shapes, top] = bundle(80, 3);
    inputs.emplace_back(shapes, Polygons{Polygon(zigzag(top, 200, 1800, 23),
                                                 {reversed(rect_contour(700, top / 4, 1100, top / 2))}, settings.grid)});
    inputs.emplace_back(shapes, Polygons{Polygon(zigzag(top, 200, 1800, 23), {}, settings.grid),
                                         Polygon(zigzag(top, 900, 2500, 41), {}, settings.grid),
                                         rect(1000, top / 3, 4000, 2 * top / 3)});
    // Two corners are exchanged, so the sides cross at mid-height and the two halves have opposite
    // orientations.
    inputs.emplace_back(shapes, Polygons{Polygon(Contour{{100, -50}, {1500, top + 50}, {1500, -50}, {100, top + 50}},
                                                 {}, settings.grid)});
    inputs.emplace_back(shapes, Polygons{Polygon(Contour{{-10, -40}, {3000, -38 + top / 2}, {3000, top}, {-10, -40 + 1}},
                                                 {}, settings.grid)});
    // A mask edge along the gap between two neighbouring bars.
    Polygons bars{rect(0, 0, 3000, 30), rect(0, 33, 3000, 63), rect(0, 66, 3000, 96), rect(0, 99, 3000, 129)};
    inputs.emplace_back(bars, Polygons{rect(500, 31, 2500, 200), Polygon(zigzag(129, 1000, 2000, 5), {}, settings.grid)});
    for (const auto& [a, b] : inputs)
        for (int64_t grid : {int64_t(1), int64_t(7)})
            for (int op : {boolean_intersection, boolean_difference}) {
                Polygons one_scan = boolean_polygons(a, b, op, grid, SIZE_MAX);
                // Grouping is forced while clipping to the overlap is switched off, so a mismatch
                // here points at the grouping alone.
                Polygons grouped = boolean_polygons(a, b, op, grid, 0, false, SIZE_MAX);
                expect_same_polygons(grouped, one_scan);
                if (HasFatalFailure())
                    FAIL() << "operation " << op << ", grid " << grid << ", " << a.size() << " shapes, mask of "
                           << b.size();
                // The same operands with the last argument left at its default. The result is held
                // against the same single scan.
                Polygons clipped = boolean_polygons(a, b, op, grid, 0);
                expect_same_polygons(clipped, one_scan);
                if (HasFatalFailure()) FAIL() << "clipped to the overlap, operation " << op << ", grid " << grid;
            }
}

// The scan on 32-bit coordinates must agree exactly with the 64-bit one on
// everything it is given: crossing-heavy random contours spanning the whole
// narrow range (differences near 2^31, crossings of nearly parallel edges far
// from the edges' ends), and dense small ones placed at its corners.
TEST_F(PolygonOpsTest, NarrowScanMatchesWideScan) {
    std::mt19937_64 random(11);
    // The largest magnitude that the 32-bit route is asked to take here. Two such coordinates of
    // opposite sign differ by twice as much, which is where narrow arithmetic would give out
    // first.
    const int64_t limit = boolean_narrow_range - 1;
    // A quarter of the draws land exactly on an end of the range, so contours share extreme
    // coordinates and edges run along the border.
    auto coordinate = [&](int64_t low, int64_t high) {
        switch (random() % 8) {
            case 0: return low;
            case 1: return high;
            default: return low + static_cast<int64_t>(random() % static_cast<uint64_t>(high - low + 1));
        }
    };
    auto crossed = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1, size_t sides) {
        Contour c;
        for (size_t i = 0; i < sides; ++i) c.push_back({coordinate(x0, x1), coordinate(y0, y1)});
        return Polygon(std::move(c), {}, settings.grid);
    };
    std::vector<std::pair<Polygons, Polygons>> inputs;
    for (int k = 0; k < 6; ++k) {
        Polygons a, b;
        for (int i = 0; i < 4; ++i) a.push_back(crossed(-limit, -limit, limit, limit, 12));
        for (int i = 0; i < 4; ++i) b.push_back(crossed(-limit, -limit, limit, limit, 12));
        // Long thin wedges: crossings of nearly parallel edges.
        a.push_back(Polygon({{-limit, -limit}, {limit, limit - 1}, {limit, limit}}, {}, settings.grid));
        b.push_back(Polygon({{-limit, -limit + 1}, {limit, limit}, {-limit + 3, -limit}}, {}, settings.grid));
        inputs.emplace_back(std::move(a), std::move(b));
    }
    // Puts a box of side 2000 in each corner of the range. The coordinates are large but their
    // differences small, the opposite of the contours above.
    for (int64_t sx : {-limit, limit - 2000})
        for (int64_t sy : {-limit, limit - 2000}) {
            Polygons a, b;
            for (int i = 0; i < 12; ++i) a.push_back(crossed(sx, sy, sx + 2000, sy + 2000, 7));
            for (int i = 0; i < 12; ++i) b.push_back(crossed(sx, sy, sx + 2000, sy + 2000, 7));
            inputs.emplace_back(std::move(a), std::move(b));
        }
    for (const auto& [a, b] : inputs)
        for (int op : {boolean_union, boolean_intersection, boolean_difference, boolean_xor}) {
            Polygons narrow = boolean_polygons(a, b, op, settings.grid, SIZE_MAX);
            // The sixth argument forces the 64-bit scan. Grouping is off in both calls, so the
            // width of the coordinates is the only difference.
            Polygons wide = boolean_polygons(a, b, op, settings.grid, SIZE_MAX, true);
            expect_same_polygons(narrow, wide);
            if (HasFatalFailure()) FAIL() << "operation " << op << ", first vertex " << a[0].vertices()[0];
        }
}

TEST_F(PolygonOpsTest, NormalizeSubtractsHoles) {
    struct Case {
        std::vector<Contour> holes;
        bool valid;
        double area;
        size_t holes_after;
    } cases[] = {
        // Overlapping holes join into one.
        {{rect_contour(2, 2, 6, 6), reversed(rect_contour(4, 4, 8, 8))}, true, 100 - 28, 1},
        // A hole crossing the outer contour becomes a notch.
        {{rect_contour(-5, 4, 5, 6)}, true, 100 - 10, 0},
        // A hole cutting right across leaves two pieces: invalid.
        {{rect_contour(-5, 4, 15, 6)}, false, 100, 0},
        // A hole outside the outer contour vanishes.
        {{rect_contour(20, 20, 30, 30)}, true, 100, 0},
        {{rect_contour(2, 2, 4, 4), rect_contour(6, 6, 8, 8)}, true, 100 - 8, 2},
    };
    for (const Case& c : cases) {
        // The holes come in either orientation and may overlap or stick out; normalize has to sort
        // that out before the area means anything.
        Polygon p(rect_contour(0, 0, 10, 10), c.holes, settings.grid);
        EXPECT_EQ(p.normalize(settings.grid), c.valid);
        // Also checked for the rejected case, which comes back as the plain square of 100 without
        // its hole.
        EXPECT_EQ(p.holes().size(), c.holes_after);
        EXPECT_EQ(p.area().to_double(), c.area);
        if (c.valid) {
            EXPECT_GT(polygon_area(p.vertices()).sign(), 0);
            for (const Contour& h : p.holes()) EXPECT_LT(polygon_area(h).sign(), 0);
        }
    }
}

// -------------------------------------------------- merge, offset and heal

TEST_F(PolygonOpsTest, EmptyInputGivesEmptyResults) {
    EXPECT_TRUE(merge_polygons({}, settings.grid).empty());
    // Shrinking, keeping and growing each have to cope with no input, with either kind of join and
    // through both entry forms.
    for (int64_t d : {-10, 0, 10})
        for (bool round : {false, true}) {
            EXPECT_TRUE(offset_polygons({}, d, round, settings).empty());
            EXPECT_TRUE(offset_polygon_ranges({}, d, round, settings).empty());
        }
    EXPECT_TRUE(heal_polygons({}, 10, settings.grid).empty());
    EXPECT_TRUE(heal_polygon_ranges({}, -10, settings.grid).empty());
}

TEST_F(PolygonOpsTest, Merge) {
    Polygons r = merge_polygons({rect(0, 0, 10, 10), rect(5, 5, 15, 15)}, settings.grid);
    // Merging counts an area covered twice as empty, so the shared 25 is lost from both squares
    // and 150 remains; boolean_union would give 175.
    EXPECT_EQ(covered_area(r), 200 - 2 * 25);

    Polygon holed(rect_contour(0, 0, 30, 30), {rect_contour(10, 10, 20, 20)}, settings.grid);
    r = merge_polygons({holed, rect(12, 12, 18, 18)}, settings.grid);
    ASSERT_EQ(r.size(), 2u);
    // The island comes first and the polygon around it second. The checks by index below depend on
    // that order.
    EXPECT_TRUE(r[0].holes().empty());
    EXPECT_EQ(bounding_box(r[0].vertices()), (Bounds{{12, 12}, {18, 18}}));
    EXPECT_EQ(r[1].holes().size(), 1u);
    EXPECT_EQ(covered_area(r), 900 - 100 + 36);
}

TEST_F(PolygonOpsTest, OffsetWithMiterJoins) {
    struct Case {
        Polygons input;
        int64_t distance;
        size_t count;
        double area;
    } cases[] = {
        {{rect(0, 0, 100, 50)}, 10, 1, 120.0 * 70},
        {{rect(0, 0, 100, 50)}, -10, 1, 80.0 * 30},
        {{rect(0, 0, 100, 50)}, -25, 0, 0},
        {{rect(0, 0, 100, 50)}, -1000, 0, 0},
        {{rect(0, 0, 10, 10), rect(5, 5, 15, 15)}, 0, 1, 175},
        // Shared edge: the merged region shrinks with no gap along it.
        {{rect(0, 0, 100, 100), rect(100, 0, 200, 100)}, -10, 1, 180.0 * 80},
        // A hole shrinks when the polygon grows.
        {{Polygon(rect_contour(0, 0, 100, 100), {reversed(rect_contour(40, 40, 60, 60))}, settings.grid)}, 5, 1,
         110.0 * 110 - 10 * 10},
    };
    for (const Case& c : cases) {
        Polygons r = offset_polygons(c.input, c.distance, false, settings);
        EXPECT_EQ(r.size(), c.count) << c.distance;
        EXPECT_EQ(covered_area(r), c.area) << c.distance;
        EXPECT_EQ(covered_area(offset_polygon_ranges(share(c.input), c.distance, false, settings)),
                  c.area) << c.distance;
    }
    Polygons grown = offset_polygons({rect(0, 0, 100, 50)}, 10, false, settings);
    ASSERT_EQ(grown.size(), 1u);
    // Mitred corners stay sharp, so a rectangle keeps four vertices.
    EXPECT_EQ(grown[0].vertices().size(), 4u);
    EXPECT_EQ(bounding_box(grown[0].vertices()), (Bounds{{-10, -10}, {110, 60}}));
}

TEST_F(PolygonOpsTest, OffsetWithRoundJoinsStaysWithinTolerance) {
    settings.grid = 10;
    settings.tolerance = 500;
    const int64_t d = 100000;
    Polygons r = offset_polygons({rect(0, 0, 200000, 100000)}, d, true, settings);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_GT(r[0].vertices().size(), 8u);
    expect_clean_on_grid(r, 10);
    for (const Point& p : r[0].vertices()) {
        // Distance from the rectangle.
        double dx = std::max({0.0, -double(p[0]), double(p[0]) - 200000});
        double dy = std::max({0.0, -double(p[1]), double(p[1]) - 100000});
        double dist = std::hypot(dx, dy);
        // One grid step of 10 is allowed for snapping. Inwards the chords may also fall short of
        // the arc by the tolerance of 500.
        EXPECT_LE(dist, d + 10);
        EXPECT_GE(dist, d - 500 - 10);
    }
    // The rectangle itself, a strip of width d along the perimeter of 600000, and four quarter
    // discs that add up to a full one.
    double exact = 200000.0 * 100000 + 2 * d * 300000.0 + std::numbers::pi * d * d;
    // Chords cut at most the tolerance off the arcs.
    EXPECT_NEAR(covered_area(r), exact, 2 * std::numbers::pi * d * 500);
}

TEST_F(PolygonOpsTest, ResultsOfClippingAreSnapped) {
    settings.grid = 100;
    // The distance of 1234 is no multiple of the grid, so the offset contour lies between grid
    // lines until it is snapped.
    Polygons r = offset_polygons({rect(0, 0, 10000, 5000)}, 1234, true, settings);
    expect_clean_on_grid(r, 100);
    expect_clean_on_grid(heal_polygons({rect(0, 0, 10000, 5000)}, 300, settings.grid), 100);
    expect_clean_on_grid(merge_polygons({rect(0, 0, 10000, 5000), rect(5000, 0, 10000, 8000)}, settings.grid), 100);
}

TEST_F(PolygonOpsTest, Heal) {
    // A sliver 10 wide attached to a block goes with a feature size of 100.
    Polygons spiky{rect(0, 0, 1000, 1000), rect(1000, 500, 1500, 510)};
    Polygons r = heal_polygons(spiky, 100, settings.grid);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(bounding_box(r[0].vertices()), (Bounds{{0, 0}, {1000, 1000}}));

    // A gap of 50 between two blocks closes.
    Polygons gapped{rect(0, 0, 1000, 1000), rect(1050, 0, 2000, 1000)};
    r = heal_polygons(gapped, 100, settings.grid);
    ASSERT_EQ(r.size(), 1u);
    // The two blocks are 1000 and 950 wide. The closed gap adds the missing 50, and the outer
    // corners stay where they were.
    EXPECT_EQ(covered_area(r), 2000.0 * 1000);
    EXPECT_EQ(heal_polygon_ranges(share(gapped), 100, settings.grid).size(), 1u);

    // Negative size: the gap closes first, so the thin bridge it forms stays.
    Polygons bridged{rect(0, 0, 1000, 1000), rect(1050, 0, 2000, 1000)};
    // The sign sets the order of the two steps, closing and thinning. With these wide blocks the
    // result is one piece either way.
    EXPECT_EQ(heal_polygons(bridged, -100, settings.grid).size(), 1u);
    // A sliver standing alone disappears with a positive size.
    EXPECT_TRUE(heal_polygons({rect(0, 0, 10, 1000)}, 100, settings.grid).empty());
}

TEST_F(PolygonOpsTest, OffsetsBeyondTheRepresentableRangeGiveNothing) {
    const int64_t huge = std::numeric_limits<int64_t>::max() / 2;
    for (bool round : {false, true}) {
        EXPECT_TRUE(offset_polygons({rect(0, 0, 10, 10)}, huge, round, settings).empty());
        EXPECT_TRUE(offset_polygons({rect(0, 0, 10, 10)}, -huge, round, settings).empty());
        // The smallest int64_t has no positive counterpart, so code that negates the distance must
        // catch it before doing so.
        EXPECT_TRUE(offset_polygons({rect(0, 0, 10, 10)}, std::numeric_limits<int64_t>::min(), round,
                                    settings).empty());
    }
    EXPECT_TRUE(heal_polygons({rect(0, 0, 10, 10)}, huge, settings.grid).empty());
    // Here the size is small and the block itself reaches halfway to the limits; this too gives an
    // empty result instead of a distorted one.
    EXPECT_TRUE(heal_polygons({rect(-huge, -huge, huge, huge)}, 10, settings.grid).empty());
    // Large but representable distances with round joins stay bounded in size.
    Polygons r = offset_polygons({rect(0, 0, 10, 10)}, int64_t(1) << 50, true, settings);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_LT(r[0].vertices().size(), 200000u);
}

// ------------------------------------------------------ hull and envelope

TEST_F(PolygonOpsTest, ConvexHull) {
    std::vector<std::vector<Point>> small{{}, {{1, 2}}, {{3, 3}, {1, 1}}, {{5, 0}, {0, 0}, {5, 0}}};
    // These inputs of up to three points come back as given, repeated points included.
    for (const auto& pts : small) EXPECT_EQ(convex_hull(pts), pts);

    std::vector<Point> hull = convex_hull({{0, 0}, {100, 0}, {50, 50}, {100, 100}, {0, 100}});
    ASSERT_EQ(hull.size(), 4u);
    // The positive sign shows the direction and the value 10000 shows that the inner point (50,
    // 50) is gone.
    EXPECT_EQ(polygon_area(hull), Int128(10000));  // counter-clockwise
    // Looks for each corner by itself, because the starting vertex is not part of the promise.
    for (const Point& corner : rect_contour(0, 0, 100, 100))
        EXPECT_NE(std::find(hull.begin(), hull.end(), corner), hull.end());

    // Points on one line reduce to its two ends, the one with the smaller x first, whether the
    // line rises or falls.
    EXPECT_EQ(convex_hull({{2, 2}, {0, 0}, {4, 4}, {1, 1}, {3, 3}}), (std::vector<Point>{{0, 0}, {4, 4}}));
    EXPECT_EQ(convex_hull({{1, 3}, {0, 4}, {2, 2}, {4, 0}, {3, 1}}), (std::vector<Point>{{0, 4}, {4, 0}}));
}

TEST_F(PolygonOpsTest, ConvexHullOfRandomPointsHoldsThemAll) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int64_t> coord(-1000000, 1000000);
    std::vector<Point> pts(2000);
    for (Point& p : pts) p = Point{coord(rng), coord(rng)};
    std::vector<Point> hull = convex_hull(pts);
    ASSERT_GE(hull.size(), 3u);
    for (size_t i = 0; i < hull.size(); ++i) {
        const Point& a = hull[i];
        const Point& b = hull[(i + 1) % hull.size()];
        // Every point must lie on or to the left of every hull edge, which holds just for a
        // convex, counter-clockwise contour around them all. The exact product keeps points on an
        // edge from failing through rounding.
        for (const Point& p : pts) EXPECT_GE(cross_product_exact(b - a, p - a).sign(), 0);
    }
}

TEST_F(PolygonOpsTest, Envelope) {
    settings.grid = 100;
    Shared parts = share({rect(0, 0, 1000, 1000), rect(3000, 2000, 4000, 3000)});
    Polygon env = envelope(parts, settings.grid);
    EXPECT_TRUE(env.holes().empty());
    // The squares lie diagonally apart, so each hides one corner from the hull and gives three to
    // it.
    EXPECT_EQ(env.vertices().size(), 6u);
    EXPECT_GT(polygon_area(env.vertices()).sign(), 0);
    EXPECT_EQ(bounding_box(env.vertices()), (Bounds{{0, 0}, {4000, 3000}}));
    expect_clean_on_grid({env}, 100);
    // Holes do not count.
    Shared holed = share({Polygon(rect_contour(0, 0, 1000, 1000), {rect_contour(100, 100, 900, 900)}, settings.grid)});
    // The full 1000 by 1000 is kept, although the hole leaves only a thin frame.
    EXPECT_EQ(polygon_area(envelope(holed, settings.grid).vertices()), Int128(1000000));
    EXPECT_TRUE(envelope({}, settings.grid).vertices().empty());
}

// ------------------------------------------------------- intersection test

TEST_F(PolygonOpsTest, PolygonsIntersect) {
    auto sq = [this](int64_t cx, int64_t cy, int64_t half) {
        return rect(cx - half, cy - half, cx + half, cy + half);
    };
    Polygon ring(rect_contour(0, 0, 1000, 1000), {rect_contour(200, 200, 800, 800)}, settings.grid);
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    // Above the diagonal y = x, which passes through the origin.
    Polygon sliver({{lo, lo}, {hi, hi}, {lo, lo + 1}}, {}, settings.grid);
    struct Case {
        const char* what;
        Polygon a, b;
        bool expected;
    } cases[] = {
        {"shared edge", sq(0, 0, 100000), sq(200000, 0, 100000), true},
        {"gap", sq(0, 0, 100000), sq(300000, 0, 100000), false},
        {"corner touch", rect(0, 0, 10, 10), rect(10, 10, 20, 20), true},
        {"vertex on edge", rect(0, 0, 10, 10), Polygon({{10, 5}, {20, 0}, {20, 10}}, {}, settings.grid), true},
        {"boxes touch only", Polygon({{0, 0}, {100000, 0}, {0, 100000}}, {}, settings.grid),
         Polygon({{100000, 100000}, {200000, 100000}, {200000, 200000}}, {}, settings.grid), false},
        {"contained", rect(0, 0, 100, 100), rect(40, 40, 60, 60), true},
        {"in hole", ring, rect(400, 400, 600, 600), false},
        {"touching hole edge", ring, rect(400, 400, 600, 800), true},
        {"identical", ring, ring, true},
        {"empty outer", Polygon(Contour{}, {}, settings.grid), rect(0, 0, 10, 10), false},
        {"empty itself", Polygon(Contour{}, {}, settings.grid), Polygon(Contour{}, {}, settings.grid), false},
        {"segment inside", rect(0, 0, 100, 100), Polygon({{20, 20}, {50, 50}}, {}, settings.grid), true},
        {"segment crossing", rect(0, 0, 100, 100), Polygon({{50, 50}, {150, 50}}, {}, settings.grid), true},
        {"segment outside", rect(0, 0, 100, 100), Polygon({{150, 50}, {250, 50}}, {}, settings.grid), false},
        {"clockwise contours", Polygon(reversed(rect_contour(0, 0, 100, 100)), {}, settings.grid),
         Polygon(rect_contour(40, 40, 60, 60), {}, settings.grid), true},
        {"hole given counter-clockwise", Polygon(rect_contour(0, 0, 1000, 1000), {reversed(rect_contour(200, 200, 800,
                800))}, settings.grid),
         rect(400, 400, 600, 600), false},
        {"collinear vertices", Polygon({{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, {}, settings.grid), rect(10, 0,
                20, 10), true},
        {"bands crossing at the 64-bit limits", rect(lo, -1, hi, 1), rect(-1, lo, 1, hi), true},
        {"touching a sliver across the whole range", sliver, Polygon({{0, 0}, {1, -5}, {5, -5}}, {}, settings.grid),
         true},
        {"one unit off that sliver", sliver, Polygon({{1, 0}, {2, -5}, {6, -5}}, {}, settings.grid), false},
        {"a hair above that sliver", sliver,
         Polygon({{-hi + 1, -hi + 2}, {-hi + 1, -hi + 3}, {-hi, -hi + 3}}, {}, settings.grid), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(polygons_intersect(c.a, c.b), c.expected) << c.what;
        // With one polygon inside the other no edges cross, so the answer comes from a point test
        // whose direction depends on the order of the arguments.
        EXPECT_EQ(polygons_intersect(c.b, c.a), c.expected) << c.what << " (swapped)";
    }
}
