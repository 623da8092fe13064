/*
 * Checks how polygons are nested into a tree, how integer contours are meshed, and how
 * floating-point rings are validated and triangulated. Integer meshes are verified without
 * rounding: doubled areas and scaled centroids are compared with the region, and the boundary
 * loops must enclose the same area. Floating-point results are compared within tolerances, and bad
 * rings must give an empty output and a set message. Random star-shaped regions, made by one
 * generator, feed both kinds of triangulation.
 */
#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "geometry/ContourMetrics.hpp"
#include "geometry/PointInPolygon.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/PolygonTree.hpp"
#include "geometry/RingTriangulation.hpp"
#include "geometry/Triangulation.hpp"
#include "geometry_support.hpp"

namespace zelk {
namespace {

// The corners run counter-clockwise from the lower left one. Reversed for a hole, the list starts
// at the upper left corner instead, which matters to tests that use the first vertex.
Contour square(int64_t x0, int64_t y0, int64_t side, bool clockwise = false) {
    Contour c{{{x0, y0}}, {{x0 + side, y0}}, {{x0 + side, y0 + side}}, {{x0, y0 + side}}};
    if (clockwise) std::reverse(c.begin(), c.end());
    return c;
}

Polygon polygon(Contour outer, std::vector<Contour> holes = {}) {
    return Polygon(std::move(outer), std::move(holes), default_settings.grid);
}

// ---------------------------------------------------------------- trees

TEST(PolygonTree, SignaturesOfSimpleShapes) {
    // The corner at (1000, 1000) turns the other way from the rest, which makes the contour
    // non-convex.
    const Contour l_shape{{{0, 0}}, {{2000, 0}}, {{2000, 1000}}, {{1000, 1000}}, {{1000, 2000}}, {{0, 2000}}};
    struct Case {
        const char* name;
        std::vector<Polygon> polygons;
        std::vector<int> signature;
    };
    // In a signature the root gives 0, an outer contour 2, a hole in it 3 and a region inside that
    // hole 4. A contour that is not convex has its number negated, so the L shape gives -2.
    std::vector<Case> cases;
    cases.push_back({"empty", {}, {0}});
    cases.push_back({"square", {polygon(square(0, 0, 1000))}, {0, 2}});
    cases.push_back({"square with hole", {polygon(square(0, 0, 1000), {square(200, 200, 500, true)})}, {0, 2, 3}});
    cases.push_back({"L shape", {polygon(l_shape)}, {0, -2}});
    // The hole goes with its skipped outer contour: only the root's 0 is left.
    cases.push_back({"clockwise outer skipped", {polygon(square(0, 0, 1000, true), {square(200, 200, 100)})}, {0}});
    // Each square has all its vertices on the other's boundary, where points count as inside, and
    // still neither may become the child of the other.
    cases.push_back({"two identical stay siblings", {polygon(square(0, 0, 1000)), polygon(square(0, 0, 1000))},
                     {0, 2, 2}});
    for (const Case& c : cases) {
        const PolygonTree root = build_polygon_tree(c.polygons);
        EXPECT_EQ(root.signature, c.signature) << c.name;
    }
}

TEST(PolygonTree, HalvedAreaOfZeroIsSkipped) {
    // The exact area halves toward zero, so this triangle counts as empty.
    const Polygon tiny(Contour{{{0, 0}}, {{1, 0}}, {{0, 1}}}, {}, 1);
    // The hole's doubled area is 1 as well, so it drops out too: the signature has the square's 2
    // but no 3.
    const Polygon hole_free(square(10, 10, 10), {Contour{{{12, 12}}, {{13, 12}}, {{12, 13}}}}, 1);
    const PolygonTree root = build_polygon_tree({tiny, hole_free});
    EXPECT_EQ(root.signature, (std::vector<int>{0, 2}));
}

TEST(PolygonTree, InnerRegionGoesIntoHoleInEitherOrder) {
    const Polygon outer = polygon(square(0, 0, 10000), {square(1000, 1000, 8000, true)});
    const Polygon inner = polygon(square(3000, 3000, 2000));
    for (bool inner_first : {false, true}) {
        // With the inner square first, its parent is not yet known when it comes up in the list,
        // so the result must not depend on input order.
        std::vector<Polygon> input = inner_first ? std::vector<Polygon>{inner, outer} : std::vector<Polygon>{outer, inner};
        const PolygonTree root = build_polygon_tree(input);
        // An ASSERT, because front() on an empty child list below would be undefined.
        ASSERT_EQ(std::distance(root.children.begin(), root.children.end()), 1) << inner_first;
        const PolygonTree& o = root.children.front();
        EXPECT_EQ(o.contour, outer.vertices());
        ASSERT_FALSE(o.children.empty());
        const PolygonTree& h = o.children.front();
        ASSERT_EQ(std::distance(h.children.begin(), h.children.end()), 1);
        EXPECT_EQ(h.children.front().contour, inner.vertices());
        // The inner square is two levels below the outer one, through the hole, which gives it 4
        // rather than another 2.
        EXPECT_EQ(root.signature, (std::vector<int>{0, 2, 3, 4})) << inner_first;
    }
}

TEST(PolygonTree, VertexOnHoleBoundaryCountsAsInside) {
    const Polygon outer = polygon(square(0, 0, 10000), {square(1000, 1000, 8000, true)});
    // Shares the hole's lower left corner.
    const Polygon inner = polygon(square(1000, 1000, 2000));
    const PolygonTree root = build_polygon_tree({outer, inner});
    EXPECT_EQ(root.signature, (std::vector<int>{0, 2, 3, 4}));
}

TEST(PolygonTree, ChildrenOrderedByVertexMean) {
    // The vertex means are (10000, 0), (0, 5000) and (0, -1000). Sorted by x and then by y, the
    // input comes out in reverse.
    const PolygonTree root = build_polygon_tree({polygon(square(9000, -1000, 2000)), polygon(square(-1000, 4000, 2000)),
                                                 polygon(square(-1000, -2000, 2000))});
    std::vector<Point> means;
    // Each square has side 2000 and keeps its lower left corner as first vertex, so adding (1000,
    // 1000) gives its mean.
    for (const PolygonTree& c : root.children) means.push_back(c.contour[0] + Point{{1000, 1000}});
    EXPECT_EQ(means, (std::vector<Point>{{{0, -1000}}, {{0, 5000}}, {{10000, 0}}}));
}

TEST(PolygonTree, ConvexityRule) {
    // A five-pointed star crosses itself but turns the same way at every corner. It counts as
    // convex, since the rule looks at turns only and not at crossings.
    const Contour star{{{0, 1000}}, {{588, -809}}, {{-951, 309}}, {{951, 309}}, {{-588, -809}}};
    // Straight corners turn neither way and do not break the rule, even when there is no other
    // kind.
    const Contour collinear{{{0, 0}}, {{100, 0}}, {{200, 0}}};
    const Contour l_shape{{{0, 0}}, {{2, 0}}, {{2, 1}}, {{1, 1}}, {{1, 2}}, {{0, 2}}};
    EXPECT_TRUE(is_convex(square(0, 0, 10)));
    EXPECT_TRUE(is_convex(square(0, 0, 10, true)));
    EXPECT_TRUE(is_convex(star));
    EXPECT_TRUE(is_convex(collinear));
    EXPECT_FALSE(is_convex(l_shape));
    // Fewer than three vertices are never convex, whatever their turns.
    EXPECT_FALSE(is_convex(Contour{{{0, 0}}, {{1, 1}}}));
}

// ------------------------------------------------------ conforming mesh

Int128 doubled_triangle_area(const Triangulation& t, const std::array<uint64_t, 3>& tri) {
    const Point& a = t.vertices[tri[0]];
    // Positive for a counter-clockwise triangle, zero for a flat one. Leaving out the division by
    // 2 keeps the value an exact integer.
    return cross_product_exact(t.vertices[tri[1]] - a, t.vertices[tri[2]] - a);
}

// Checks the mesh against the region: counter-clockwise triangles of total
// area equal to the region's, centroids inside the region, and boundary loops
// that enclose exactly that area.
void expect_mesh_covers(const Triangulation& t, const Contour& outer, const std::vector<Contour>& holes) {
    // Everything is compared as doubled areas. The exterior's area keeps its sign, so callers must
    // pass it counter-clockwise; holes are taken by absolute value and may run either way.
    Int128 expected = polygon_area(outer) + polygon_area(outer);
    for (const Contour& h : holes) expected -= polygon_area(h).abs() + polygon_area(h).abs();
    Int128 total;
    for (const auto& tri : t.triangles) {
        // The indices are checked first, because the area function uses them without a bounds
        // check.
        for (uint64_t i : tri) ASSERT_LT(i, t.vertices.size());
        const Int128 a = doubled_triangle_area(t, tri);
        // Strictly positive, so that flat triangles are refused along with clockwise ones.
        ASSERT_GT(a, Int128(0));
        total += a;
        // Three times the centroid keeps it in integers.
        const Point& p = t.vertices[tri[0]];
        const Point& q = t.vertices[tri[1]];
        const Point& r = t.vertices[tri[2]];
        const Point c3 = p + q + r;
        Contour outer3 = outer, hole3;
        // The contour is scaled by 3 like the centroid, so the test gives the same answer as at
        // true size. For the triangle (0, 0), (1, 0), (0, 1) the sum (1, 1) stands for the
        // centroid (1/3, 1/3).
        for (Point& v : outer3) v = v * int64_t(3);
        ASSERT_TRUE(point_in_polygon(c3, outer3));
        for (const Contour& h : holes) {
            hole3 = h;
            for (Point& v : hole3) v = v * int64_t(3);
            ASSERT_FALSE(point_in_polygon(c3, hole3));
        }
    }
    // The area sum alone would accept a triangle in a hole that makes up for a gap elsewhere; the
    // centroid checks above rule that out.
    EXPECT_EQ(total, expected);
    Int128 loops;
    for (const auto& loop : t.boundaries) {
        Contour c;
        for (uint64_t i : loop) c.push_back(t.vertices.at(i));
        // The edge from the last vertex back to the first, which the loop below leaves out.
        loops += cross_product_exact(c.back(), c.front());
        for (size_t i = 0; i + 1 < c.size(); ++i) loops += cross_product_exact(c[i], c[i + 1]);
    }
    // The sum is signed, so loops around holes have to run clockwise to be subtracted. How many
    // loops there are is left to the callers.
    EXPECT_EQ(loops, expected);
}

TEST(ConformingTriangulation, Square) {
    const Polygon p = polygon(square(0, 0, 1000));
    const Triangulation t = triangulate_polygon(p, default_settings.grid);
    // The input vertices come back unchanged and in order, with none added for a shape this
    // regular.
    EXPECT_EQ(t.vertices, p.vertices());
    EXPECT_EQ(t.triangles.size(), 2u);
    ASSERT_EQ(t.boundaries.size(), 1u);
    EXPECT_EQ(t.boundaries[0].size(), 4u);
    EXPECT_DOUBLE_EQ(t.scale, 1e-5);
    expect_mesh_covers(t, p.vertices(), {});
}

TEST(ConformingTriangulation, SquareWithHoleGivesTwoLoops) {
    const Polygon p = polygon(square(0, 0, 1000), {square(300, 300, 400, true)});
    const Triangulation t = triangulate_polygon(p, default_settings.grid);
    // One loop for the exterior and one for the hole, since the two do not touch.
    ASSERT_EQ(t.boundaries.size(), 2u);
    expect_mesh_covers(t, p.vertices(), p.holes());
}

TEST(ConformingTriangulation, DegenerateAndCrossingInputGiveEmptyRecord) {
    struct Case {
        const char* name;
        Contour outer;
        std::vector<Contour> holes;
    };
    const std::vector<Case> cases{
        {"no points", {}, {}},
        {"two points", {{{0, 0}}, {{100, 0}}}, {}},
        {"repeated points", {{{0, 0}}, {{100, 0}}, {{0, 0}}, {{100, 0}}}, {}},
        {"hole crosses exterior", square(0, 0, 1000), {square(500, 500, 1000, true)}},
        {"self-crossing exterior", {{{0, 0}}, {{4000, 4000}}, {{4000, 0}}, {{0, 2000}}}, {}},
    };
    for (const Case& c : cases) {
        // The node is put together by hand, so contours that build_polygon_tree might skip still
        // reach the triangulation.
        PolygonTree node(c.outer);
        for (const Contour& h : c.holes) node.children.emplace_front(h);
        const Triangulation t = triangulate_tree_node(node, default_settings.grid);
        // A failure is reported by an empty mesh alone: no exception and no error object. Code
        // that uses the result has to test for empty triangles.
        EXPECT_TRUE(t.triangles.empty()) << c.name;
        EXPECT_TRUE(t.boundaries.empty()) << c.name;
        // The scale is filled in even when there is no mesh.
        EXPECT_DOUBLE_EQ(t.scale, 1e-5) << c.name;
    }
}

TEST(ConformingTriangulation, HoleTouchingExteriorAtVertex) {
    const Contour outer = square(0, 0, 1000);
    const std::vector<Contour> holes{Contour{{{0, 0}}, {{200, 500}}, {{500, 200}}}};
    PolygonTree node(outer);
    node.children.emplace_front(holes[0]);
    const Triangulation t = triangulate_tree_node(node, default_settings.grid);
    // Four corners of the square and three of the hole make 7, and the shared corner (0, 0) is
    // kept only once, which leaves 6.
    EXPECT_EQ(t.vertices.size(), 6u);
    // A hole that touches the exterior joins its walk, so there is one loop where a free hole
    // would give two.
    ASSERT_EQ(t.boundaries.size(), 1u);
    // Five distinct corners, the shared one passed twice.
    EXPECT_EQ(t.boundaries[0].size(), 7u);
    expect_mesh_covers(t, outer, holes);
}

TEST(ConformingTriangulation, ThreeHolesTouchingAtOneVertex) {
    // Four boundaries meet at (500, 500); every walk must still close.
    const Contour outer = square(0, 0, 1000);
    // The three holes share only the corner (500, 500) and lie apart otherwise. At that corner a
    // walk finds several edges to leave by and has to choose one that brings it back to its start.
    const std::vector<Contour> holes{Contour{{{500, 500}}, {{300, 100}}, {{100, 300}}},
                                     Contour{{{500, 500}}, {{900, 300}}, {{700, 100}}},
                                     Contour{{{500, 500}}, {{700, 900}}, {{900, 700}}}};
    PolygonTree node(outer);
    // Each hole goes in at the front, so the node holds them in reverse order.
    for (const Contour& h : holes) node.children.emplace_front(h);
    const Triangulation t = triangulate_tree_node(node, default_settings.grid);
    ASSERT_FALSE(t.triangles.empty());
    // No number of loops is asked for here, only that together they enclose the right area.
    expect_mesh_covers(t, outer, holes);
}

TEST(ConformingTriangulation, ThinHoleGainsMidpoint) {
    const Polygon p = polygon(square(0, 0, 10000), {Contour{{{1000, 5000}}, {{5000, 5200}}, {{9000, 5000}}}});
    const Triangulation t = triangulate_polygon(p, default_settings.grid);
    // Four exterior and three hole vertices come first, and added points follow them. The ASSERT
    // also keeps the search from begin() + 7 within the list.
    ASSERT_GT(t.vertices.size(), 7u);
    // (5000, 5000) is the middle of the hole's 8000 long base, which faces the hole's very flat
    // corner at (5000, 5200).
    EXPECT_NE(std::find(t.vertices.begin() + 7, t.vertices.end(), Point{{5000, 5000}}), t.vertices.end());
    const Polygon convex = polygon(Contour{{{0, 0}}, {{5000, 0}}, {{7000, 3000}}, {{2000, 6000}}, {{-1000, 2000}}});
    // A compact convex outline needs no extra points, so points are added only where the shape
    // calls for them.
    EXPECT_EQ(triangulate_polygon(convex, default_settings.grid).vertices.size(), 5u);
}

// Star-shaped exterior with small star-shaped holes in separate cells.
struct RandomRegion {
    Contour outer;
    std::vector<Contour> holes;
};

// Places n corners at equal angles around the centre, each at a random distance. As the angle only
// grows, the outline goes round once without crossing itself.
Contour random_star(std::mt19937_64& rng, Point centre, int64_t r_min, int64_t r_max, int n, int64_t unit,
                    bool clockwise) {
    // Radii are drawn as whole multiples of unit, both bounds included, so r_min and r_max should
    // be multiples of unit themselves.
    std::uniform_int_distribution<int64_t> radius(r_min / unit, r_max / unit);
    Contour c;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * i / n;
        const double r = static_cast<double>(radius(rng) * unit);
        // Rounding is done in units and scaled back, so each corner stays a multiple of unit away
        // from the centre.
        c.push_back(Point{{centre[0] + std::llround(r * std::cos(a) / unit) * unit,
                           centre[1] + std::llround(r * std::sin(a) / unit) * unit}});
    }
    // With a small radius neighbouring corners can round to the same point.
    remove_repeated_vertices(c);
    if (clockwise) std::reverse(c.begin(), c.end());
    return c;
}

RandomRegion random_region(std::mt19937_64& rng, int64_t unit) {
    RandomRegion region;
    // In terms of u the hole centres lie at -18, -6, 6 and 18 on each axis, 12 apart, and hole
    // radii reach at most 5, so holes cannot touch. The farthest hole corner is about 25.5 + 5 =
    // 30.5 from the origin, well inside the exterior's least radius of 40. Changing one of these
    // numbers means checking the others.
    const int64_t u = unit * 64;
    region.outer = random_star(rng, Point{{0, 0}}, 40 * u, 60 * u, 40, unit, false);
    // Each of the 16 cells gets a hole with probability 0.6, so the number of holes differs from
    // round to round.
    std::bernoulli_distribution take(0.6);
    for (int i = -2; i < 2; ++i)
        for (int j = -2; j < 2; ++j)
            if (take(rng))
                region.holes.push_back(
                    random_star(rng, Point{{(2 * i + 1) * 6 * u, (2 * j + 1) * 6 * u}}, 2 * u, 5 * u, 7, unit, true));
    return region;
}

TEST(ConformingTriangulation, RandomRegionsAreCoveredExactly) {
    // The fixed seed makes failures repeatable. The standard fixes the engine's numbers but not
    // those of the distributions, so another standard library may draw other shapes.
    std::mt19937_64 rng(12345);
    // Coordinates on a power-of-two multiple of the grid keep added midpoints exact.
    for (int round = 0; round < 30; ++round) {
        // The unit 102400 is 25 * 2^12, so an edge can be halved twelve times before its midpoint
        // stops being an integer.
        const RandomRegion region = random_region(rng, 100 * 1024);
        const Polygon p(region.outer, region.holes, default_settings.grid);
        const Triangulation t = triangulate_polygon(p, default_settings.grid);
        ASSERT_FALSE(t.triangles.empty()) << round;
        expect_mesh_covers(t, p.vertices(), p.holes());
        // Holes in these regions touch neither each other nor the exterior, so each contour keeps
        // a loop of its own.
        EXPECT_EQ(t.boundaries.size(), 1 + p.holes().size());
        // The exterior's vertices must lead the vertex list, in order; holes and added points come
        // after them.
        EXPECT_TRUE(std::equal(p.vertices().begin(), p.vertices().end(), t.vertices.begin()));
    }
}

TEST(ConformingTriangulation, TreeListIsInPreOrder) {
    const Polygon a = polygon(square(0, 0, 10000), {square(1000, 1000, 8000, true)});
    const Polygon b = polygon(square(3000, 3000, 2000));
    const Polygon c = polygon(square(20000, 0, 1000));
    // The polygons are given in the reverse of the expected order, so the result has to come from
    // the tree and not from the input.
    const PolygonTree root = build_polygon_tree({c, b, a});
    const auto list = make_triangulations(root, default_settings.grid);
    // Polygon a with its hole is one entry, not two; the hole only shapes the mesh of the contour
    // around it.
    ASSERT_EQ(list->size(), 3u);
    // Four corners of a and four of its hole. Then comes b, which lies inside that hole, and only
    // then c, the next child of the root.
    EXPECT_EQ((*list)[0].vertices.size(), 8u);
    EXPECT_EQ((*list)[1].vertices[0], b.vertices()[0]);
    EXPECT_EQ((*list)[2].vertices[0], c.vertices()[0]);
}

// ------------------------------------------------------ validated rings

struct RingCase {
    const char* name;
    std::vector<Vec2> vertices;
    // Each entry is the index one past a ring's last vertex, and the first ring is the exterior.
    // With {4, 8} the exterior is vertices 0 to 3 and the hole 4 to 7.
    std::vector<uint64_t> ring_ends;
    // The start of the expected message; longer messages pass as well.
    const char* message;
};

std::vector<Vec2> ring(std::initializer_list<std::pair<double, double>> points) {
    std::vector<Vec2> r;
    for (auto [x, y] : points) r.push_back(Vec2{{x, y}});
    return r;
}

std::vector<Vec2> join(std::initializer_list<std::vector<Vec2>> rings) {
    std::vector<Vec2> r;
    for (const auto& x : rings) r.insert(r.end(), x.begin(), x.end());
    return r;
}

// Reads the points in groups of three, one triangle each. The sum is signed, and ccw turns false
// as soon as one triangle is clockwise or flat.
double triangles_area(const std::vector<Vec2>& t, bool& ccw) {
    double total = 0;
    ccw = true;
    for (size_t i = 0; i < t.size(); i += 3) {
        const double a = ((t[i + 1][0] - t[i][0]) * (t[i + 2][1] - t[i][1]) -
                          (t[i + 1][1] - t[i][1]) * (t[i + 2][0] - t[i][0])) / 2;
        ccw = ccw && a > 0;
        total += a;
    }
    return total;
}

TEST(RingTriangulation, FailuresAreReportedInWords) {
    const auto unit = ring({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    const auto big = ring({{0, 0}, {4, 0}, {4, 4}, {0, 4}});
    const auto small = ring({{1, 1}, {2, 1}, {2, 2}, {1, 2}});
    const double nan = std::nan("");
    // Only the fixed beginning is compared for inputs with crossing edges.
    const char* crossing = "Unable to triangulate polygon: ";
    // Each case is built to get past the checks named before its own. In the backwards ring the
    // last end, 8, matches the vertex count, but the second ring would run from 5 to 3. The
    // symmetric bow tie has zero area and is refused for that, while the self-crossing exterior
    // has a doubled area of -8 and fails only at its crossing edges.
    const std::vector<RingCase> cases{
        {"no ring ends", unit, {}, "Ring ends must terminate at the vertex count."},
        {"short ring ends", unit, {3}, "Ring ends must terminate at the vertex count."},
        {"no vertices", {}, {0}, "Each triangulation ring must contain at least 3 vertices."},
        {"backwards ring", join({ring({{0, 0}, {4, 0}, {4, 4}, {2, 5}, {0, 4}}), ring({{1, 1}, {2, 1}, {2, 2}})}),
         {5, 3, 8}, "Each triangulation ring must contain at least 3 vertices."},
        {"two-point ring", join({big, ring({{1, 1}, {2, 2}})}), {4, 6},
         "Each triangulation ring must contain at least 3 vertices."},
        {"closing vertex repeated", ring({{0, 0}, {1, 0}, {1, 1}, {0, 0}}), {4},
         "Triangulation rings cannot contain consecutive duplicate vertices."},
        {"collinear", ring({{0, 0}, {1, 1}, {2, 2}}), {3}, "Triangulation rings must have nonzero area."},
        {"symmetric bow tie", ring({{0, 0}, {2, 2}, {2, 0}, {0, 2}}), {4}, "Triangulation rings must have nonzero area."},
        {"hole equal to exterior", join({big, big}), {4, 8}, "Hole area must be smaller than the exterior area."},
        {"nan", ring({{0, 0}, {1, nan}, {1, 1}}), {3}, "Triangulation vertices must be finite."},
        {"infinity", ring({{0, 0}, {1, 0}, {HUGE_VAL, 1}}), {3}, "Triangulation vertices must be finite."},
        {"hole outside", join({big, ring({{5, 5}, {6, 5}, {6, 6}, {5, 6}})}), {4, 8},
         "Hole rings must be disjoint and contained by the exterior ring."},
        {"hole in hole", join({big, ring({{0.5, 0.5}, {3.5, 0.5}, {3.5, 3.5}, {0.5, 3.5}}), small}), {4, 8, 12},
         "Hole rings must be disjoint and contained by the exterior ring."},
        {"hole twice", join({big, small, small}), {4, 8, 12},
         "Hole rings must be disjoint and contained by the exterior ring."},
        {"self-crossing exterior", ring({{0, 0}, {4, 4}, {4, 0}, {0, 2}}), {4}, crossing},
        {"hole crosses exterior", join({big, ring({{3, 3}, {5, 3}, {5, 5}, {3, 5}})}), {4, 8}, crossing},
        {"holes cross", join({big, ring({{1, 1}, {2.5, 1}, {2.5, 2.5}, {1, 2.5}}), ring({{2, 2}, {3, 2}, {3, 3}, {2, 3}})}),
         {4, 8, 12}, crossing},
    };
    for (const RingCase& c : cases) {
        // One point is put in beforehand, so an empty result shows that a failed call clears its
        // output.
        std::vector<Vec2> out{Vec2{{9, 9}}};
        ErrorHandler error;
        triangulate(c.vertices, c.ring_ends, out, error);
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_TRUE(error.has_error()) << c.name;
        // rfind with position 0 can match only at the very start, which makes this a test for a
        // prefix.
        EXPECT_EQ(error.message.rfind(c.message, 0), 0u) << c.name << ": " << error.message;
    }
}

TEST(RingTriangulation, ValidRegions) {
    const auto big = ring({{0, 0}, {4, 0}, {4, 4}, {0, 4}});
    struct Case {
        const char* name;
        std::vector<Vec2> vertices;
        std::vector<uint64_t> ring_ends;
        double area;
    };
    // Clockwise rings are accepted, also as exterior. A hole may touch the exterior at a corner:
    // the triangle (0, 0), (1, 2), (2, 1) has area 1.5 and is taken from 16. The huge square has
    // finite corners, but its area of 1.6e401 is beyond the range of a double.
    const std::vector<Case> cases{
        {"unit square", ring({{0, 0}, {1, 0}, {1, 1}, {0, 1}}), {4}, 1},
        {"clockwise square", ring({{0, 0}, {0, 1}, {1, 1}, {1, 0}}), {4}, 1},
        {"square with hole", join({big, ring({{1, 1}, {3, 1}, {3, 3}, {1, 3}})}), {4, 8}, 12},
        {"hole touching exterior", join({big, ring({{0, 0}, {1, 2}, {2, 1}})}), {4, 7}, 16 - 1.5},
        {"huge", ring({{0, 0}, {4e200, 0}, {4e200, 4e200}, {0, 4e200}}), {4}, HUGE_VAL},
    };
    for (const Case& c : cases) {
        std::vector<Vec2> out;
        ErrorHandler error;
        triangulate(c.vertices, c.ring_ends, out, error);
        EXPECT_FALSE(error.has_error()) << c.name << ": " << error.message;
        ASSERT_EQ(out.size() % 3, 0u);
        ASSERT_FALSE(out.empty()) << c.name;
        if (std::isfinite(c.area)) {
            bool ccw = false;
            EXPECT_NEAR(triangles_area(out, ccw), c.area, 1e-12) << c.name;
            // The triangles come out counter-clockwise whichever way the input ring ran.
            EXPECT_TRUE(ccw) << c.name;
        } else {
            // With an infinite area there is nothing to sum, so the x coordinates are compared
            // instead: each must be 0 or 4e200 within rounding.
            for (const Vec2& p : out)
                EXPECT_TRUE(p[0] == 0 || std::fabs(p[0] / 4e200 - 1) < 1e-15) << c.name;
        }
    }
}

TEST(RingTriangulation, RandomRegionsAreCovered) {
    std::mt19937_64 rng(777);
    for (int round = 0; round < 30; ++round) {
        const RandomRegion region = random_region(rng, 1);
        std::vector<Vec2> vertices;
        std::vector<uint64_t> ends;
        double expected = 0;
        // Appends a contour scaled to thousandths and closes its ring by recording the vertex
        // count so far. The exterior has to be added first.
        auto add = [&](const Contour& c) {
            for (const Point& p : c) vertices.push_back(Vec2{{p[0] * 1e-3, p[1] * 1e-3}});
            ends.push_back(vertices.size());
        };
        add(region.outer);
        for (const Contour& h : region.holes) add(h);
        // The doubled area is summed in long double, to keep rounding small beside the 1e-9
        // allowed below. Holes run clockwise and so subtract themselves.
        long double doubled = 0;
        // The increment first moves start to the end of the ring just done and then advances k, so
        // both change in a single step.
        for (size_t k = 0, start = 0; k < ends.size(); start = ends[k++])
            for (size_t i = start; i < ends[k]; ++i) {
                // The last vertex of a ring is joined to that ring's own first vertex, not to the
                // first vertex of the next ring.
                const size_t j = i + 1 < ends[k] ? i + 1 : start;
                doubled += (long double)vertices[i][0] * vertices[j][1] - (long double)vertices[j][0] * vertices[i][1];
            }
        expected = static_cast<double>(doubled / 2);
        std::vector<Vec2> out;
        ErrorHandler error;
        triangulate(vertices, ends, out, error);
        ASSERT_FALSE(error.has_error()) << error.message;
        bool ccw = false;
        // The tolerance is relative to the area, as coordinates in thousandths are not exact in
        // binary.
        EXPECT_NEAR(triangles_area(out, ccw), expected, 1e-9 * expected);
        EXPECT_TRUE(ccw);
        // No corner that is not an input vertex: the edges went in exactly.
        std::set<std::pair<double, double>> inputs;
        for (const Vec2& p : vertices) inputs.insert({p[0], p[1]});
        // Coordinates are compared exactly, so input corners have to be passed through unaltered,
        // without any rounding or snapping.
        for (const Vec2& p : out) EXPECT_TRUE(inputs.count({p[0], p[1]}));
    }
}

}  // namespace
}  // namespace zelk
