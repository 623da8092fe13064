// Solids between two levels of polygon trees: closed, outward meshes whose
// volumes match the level areas, the failures that empty the whole result,
// the band triangulation and ring order, and the straight extruded solids.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "geometry/Offset.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/PolygonTree.hpp"
#include "geometry/Triangulation.hpp"
#include "medium_support.hpp"
#include "solid/Extruded.hpp"
#include "solid/PolygonTreeSolids.hpp"

using namespace zelk;

namespace {

constexpr Settings unit{1, 500};

// The corners run counter-clockwise from the lower left as long as x0 < x1 and y0 < y1, and the
// first corner is not repeated at the end.
Contour box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// A failed normalize marks the running test as failed but does not stop it: the polygon is
// returned either way.
Polygon polygon(Contour outer, std::vector<Contour> holes = {}) {
    Polygon p(std::move(outer), std::move(holes), unit.grid);
    EXPECT_TRUE(p.normalize(unit.grid));
    return p;
}

// A square with a square hole holding an island, and a sibling square.
std::vector<Polygon> nested() {
    // Every wall and gap here is 2000 wide, so a dilation of 400 either way still leaves 1200 of
    // it. No region vanishes or merges, which keeps the count at three solids.
    return {polygon(box(0, 0, 10000, 10000), {box(2000, 2000, 8000, 8000)}), polygon(box(4000, 4000, 6000, 6000)),
            polygon(box(12000, 0, 14000, 3000))};
}

// An L, with a reflex corner.
std::vector<Polygon> ell() { return {polygon({{0, 0}, {6000, 0}, {6000, 2000}, {2000, 2000}, {2000, 5000}, {0, 5000}})}; }

// One height of an extrusion. The records are made from this very tree, and the area is summed
// over the polygons after dilation.
struct Level {
    PolygonTree tree;
    std::vector<Triangulation> records;
    double area = 0;
};

Level level_of(const std::vector<Polygon>& polygons, int64_t dilation) {
    Level level;
    // A dilation of zero bypasses the offset, so the undilated level uses exactly the points the
    // test wrote.
    const std::vector<Polygon> grown = dilation == 0 ? polygons : offset_polygons(polygons, dilation, false, unit);
    for (const Polygon& p : grown) level.area += p.area().to_double();
    level.tree = build_polygon_tree(grown);
    level.records = *make_triangulations(level.tree, unit.grid);
    return level;
}

// Sums a · (b × c), six times the signed volume of the tetrahedron from the origin to each
// triangle. For a closed mesh the origin's place does not matter, and the sum is positive when the
// faces wind counter-clockwise seen from outside. For the corner tetrahedron with legs of 1, only
// the slanted face counts: its determinant is 1, which gives 1/6.
double signed_volume(const Polyhedron& solid) {
    long double six = 0;
    for (const Triangle& t : solid.triangles) {
        const Point3& a = solid.vertices[t[0]];
        const Point3& b = solid.vertices[t[1]];
        const Point3& c = solid.vertices[t[2]];
        // The casts come before the products, so these are formed in long double and cannot
        // overflow int64_t.
        six += (long double)a[0] * ((long double)b[1] * c[2] - (long double)b[2] * c[1]) -
               (long double)a[1] * ((long double)b[0] * c[2] - (long double)b[2] * c[0]) +
               (long double)a[2] * ((long double)b[0] * c[1] - (long double)b[1] * c[0]);
    }
    return static_cast<double>(six / 6);
}

// level_faces is counted in the finished meshes and cap_triangles in the triangulations they
// started from. When the two agree, the horizontal faces are accounted for by the caps.
struct Result {
    Solids solids;
    double volume = 0;
    size_t level_faces = 0;  // triangles with all corners at one height
    size_t cap_triangles = 0;
};

// The solids joining the two dilations of `polygons`, each checked closed and
// outward.
Result extrude(const std::vector<Polygon>& polygons, int64_t bottom_dilation, int64_t top_dilation, int64_t z0,
               int64_t z1) {
    const Level bottom = level_of(polygons, bottom_dilation);
    const Level top = level_of(polygons, top_dilation);
    Result result;
    // The growth passed is the change from bottom to top, negative when the top is smaller. Its
    // sign has to agree with the two trees.
    result.solids = extrude_polygon_trees(bottom.tree, top.tree, bottom.records, top.records, z0, z1,
                                          top_dilation - bottom_dilation, fake_medium("si"), unit.grid);
    for (const auto& record : bottom.records) result.cap_triangles += record.triangles.size();
    // Without growth the bottom records are counted for both caps; otherwise each level adds its
    // own.
    for (const auto& record : top_dilation == bottom_dilation ? bottom.records : top.records)
        result.cap_triangles += record.triangles.size();
    for (const auto& solid : result.solids) {
        auto mesh = std::dynamic_pointer_cast<Polyhedron>(solid);
        EXPECT_TRUE(mesh && mesh->is_closed());
        // A solid of another class has already failed the check above; skipping it avoids reading
        // through a null pointer.
        if (!mesh) continue;
        const double v = signed_volume(*mesh);
        EXPECT_GT(v, 0) << "faces point out";
        result.volume += v;
        for (const Triangle& t : mesh->triangles) {
            // A wall triangle has corners on both heights, so comparing the first corner's z with
            // the other two leaves it out. A straight box has 12 triangles, of which 4 are
            // counted.
            const int64_t z = mesh->vertices[t[0]][2];
            if (mesh->vertices[t[1]][2] == z && mesh->vertices[t[2]][2] == z) ++result.level_faces;
        }
    }
    return result;
}

}  // namespace

TEST(PolygonTreeSolids, StraightWalls) {
    MediumPrototypeScope media;
    const Result square = extrude({polygon(box(0, 0, 1000, 1000))}, 0, 0, 0, 10);
    // An ASSERT, because the next line indexes the first solid.
    ASSERT_EQ(square.solids.size(), 1u);
    auto mesh = std::dynamic_pointer_cast<Polyhedron>(square.solids[0]);
    // Four corners per level, shared between caps and walls, make 8 vertices. Two triangles for
    // each cap and two for each of the four walls make 12.
    EXPECT_EQ(mesh->vertices.size(), 8u);
    EXPECT_EQ(mesh->triangles.size(), 12u);
    EXPECT_DOUBLE_EQ(square.volume, 1000.0 * 1000 * 10);

    // Holes' walls face into the holes; every region of the tree gets its solid.
    const Result tree = extrude(nested(), 0, 0, -50, 250);
    ASSERT_EQ(tree.solids.size(), 3u);
    // In millions this is 100 - 36 + 4 + 6 = 74: the big square less its hole, plus the island and
    // the sibling. The height from -50 to 250 is 300.
    const double area = 10000.0 * 10000 - 6000.0 * 6000 + 2000.0 * 2000 + 2000.0 * 3000;
    EXPECT_DOUBLE_EQ(tree.volume, area * 300);
    EXPECT_EQ(tree.level_faces, tree.cap_triangles);
}

TEST(PolygonTreeSolids, SlopedWallsMatchThePrismatoidVolume) {
    MediumPrototypeScope media;
    struct Case {
        const char* name;
        std::vector<Polygon> polygons;
        int64_t growth;
        size_t solids;
    };
    // The growths are all even, so halving them for the middle section below loses nothing to
    // integer division.
    const Case cases[] = {
        {"square, top smaller", {polygon(box(0, 0, 1000, 1000))}, -200, 1},
        {"square, top larger", {polygon(box(0, 0, 1000, 1000))}, 200, 1},
        {"L, top smaller", ell(), -400, 1},
        {"L, top larger", ell(), 400, 1},
        {"nested, top smaller", nested(), -400, 3},
        {"nested, top larger", nested(), 400, 3},
    };
    const int64_t h = 3000;
    for (const Case& c : cases) {
        const Result r = extrude(c.polygons, 0, c.growth, 1000, 1000 + h);
        ASSERT_EQ(r.solids.size(), c.solids) << c.name;
        // The area of a section is a quadratic function of height, so h/6 · (bottom + 4 · middle +
        // top) is exact and not an estimate. For the square shrinking by 200 on each side the
        // sections are 1000, 800 and 600 wide: 500 · (1000000 + 4 · 640000 + 360000) = 1.96e9. The
        // middle section is the level at half the growth because walls are straight.
        const double prismatoid = h / 6.0 *
                                  (level_of(c.polygons, 0).area + 4 * level_of(c.polygons, c.growth / 2).area +
                                   level_of(c.polygons, c.growth).area);
        EXPECT_NEAR(r.volume, prismatoid, 1e-9 * prismatoid) << c.name;
        EXPECT_EQ(r.level_faces, r.cap_triangles) << c.name << ": no wall lies in a level plane";
    }
    // Both levels dilated: only the difference counts.
    const Result shifted = extrude(ell(), 300, 100, 0, h);
    ASSERT_EQ(shifted.solids.size(), 1u);
    // The bottom is dilated by 300 and the top by 100, so the growth is -200 and the middle
    // section lies at 200.
    const double prismatoid =
        h / 6.0 * (level_of(ell(), 300).area + 4 * level_of(ell(), 200).area + level_of(ell(), 100).area);
    EXPECT_NEAR(shifted.volume, prismatoid, 1e-9 * prismatoid);
}

TEST(PolygonTreeSolids, AnyMismatchEmptiesTheResult) {
    MediumPrototypeScope media;
    auto medium = fake_medium("si");
    const Level square = level_of({polygon(box(0, 0, 1000, 1000))}, 0);
    const Level smaller = level_of({polygon(box(0, 0, 1000, 1000))}, -100);
    const Level holed = level_of({polygon(box(0, 0, 1000, 1000), {box(400, 400, 600, 600)})}, 0);
    // Spans x from 300 to 1100, so it sticks out past the square's right side at 1000 and neither
    // ring contains the other.
    const Level shifted = level_of({polygon(box(300, 0, 1100, 800))}, 0);
    // Shares the corner (0, 0) with the square, inside it otherwise.
    const Level cornered = level_of({polygon(box(0, 0, 800, 800))}, 0);
    const Level two = level_of({polygon(box(0, 0, 1000, 1000)), polygon(box(2000, 0, 3000, 1000))}, 0);
    // Two records for a tree with a single region, so one is left over once the region has taken
    // its own.
    std::vector<Triangulation> extra = square.records;
    extra.push_back(square.records[0]);
    // The levels and records are held by reference, so they must be declared before the table and
    // outlive it. The top records are not listed because the loop takes them from the top level.
    struct Case {
        const char* name;
        const Level& bottom;
        const Level& top;
        const std::vector<Triangulation>& bottom_records;
        int64_t z1, growth;
    };
    const Case cases[] = {
        {"equal heights", square, smaller, square.records, 0, -100},
        {"a hole only on top, straight", square, holed, square.records, 10, 0},
        {"a hole only on top, sloped", square, holed, square.records, 10, -100},
        {"a record left over", square, square, extra, 10, 0},
        {"too few records", two, two, square.records, 10, 0},
        {"more regions on one level", square, two, square.records, 10, -100},
        {"rings crossing", square, shifted, square.records, 10, -100},
        {"rings nested the wrong way", square, smaller, square.records, 10, 100},
        {"rings sharing a point", square, cornered, square.records, 10, -100},
    };
    // The lower height is 0 throughout, so a z1 of 0 is the case of equal heights. One bad pairing
    // has to empty the whole result, not just drop the region concerned.
    for (const Case& c : cases)
        EXPECT_TRUE(extrude_polygon_trees(c.bottom.tree, c.top.tree, c.bottom_records, c.top.records, 0, c.z1,
                                          c.growth, medium, unit.grid)
                        .empty())
            << c.name;
    // The same pairs join when nothing is wrong.
    EXPECT_EQ(extrude_polygon_trees(square.tree, smaller.tree, square.records, smaller.records, 0, 10, -100, medium,
                                    unit.grid)
                  .size(),
              1u);
}

TEST(PolygonTreeSolids, BandPocketsAreFannedToTheOtherRing) {
    // A spike on the outer ring: the Delaunay band holds a triangle of three
    // of its corners beyond the chord (40, 0)-(60, 0). The outer ring is the
    // bottom one when the top shrinks, the top one (mirrored) when it grows.
    std::vector<Point3> vertices;
    // The outer ring takes indices 0 to 6 and the inner one 7 to 10, so an index below 7 marks an
    // outer corner in the checks below.
    for (const auto& [x, y] : std::vector<std::pair<int64_t, int64_t>>{
             {0, 0}, {40, 0}, {50, -20}, {60, 0}, {100, 0}, {100, 100}, {0, 100}})
        vertices.push_back(Point3{{x * 100, y * 100, 0}});
    for (const auto& [x, y] : std::vector<std::pair<int64_t, int64_t>>{{30, 30}, {70, 30}, {70, 70}, {30, 70}})
        vertices.push_back(Point3{{x * 100, y * 100, 10}});
    const std::vector<uint64_t> spiked{0, 1, 2, 3, 4, 5, 6}, square{7, 8, 9, 10};

    for (bool mirror : {false, true}) {
        const std::vector<Triangle> band = mirror ? triangulate_ring_band(square, spiked, vertices, true, 100)
                                                  : triangulate_ring_band(spiked, square, vertices, false, 100);
        // A band between rings of n and m corners has n + m triangles, one on each ring edge: 7 +
        // 4 = 11 here.
        ASSERT_EQ(band.size(), spiked.size() + square.size()) << mirror;
        for (const Triangle& t : band) {
            const bool a_outer = t[0] < 7, b_outer = t[1] < 7, c_outer = t[2] < 7;
            EXPECT_FALSE(a_outer == b_outer && b_outer == c_outer) << "flat: " << t[0] << ' ' << t[1] << ' ' << t[2];
            const Point3 &a = vertices[t[0]], &b = vertices[t[1]], &c = vertices[t[2]];
            // Twice the signed area seen from above, positive for a counter-clockwise triangle.
            // Corners (0, 0), (4000, 0) and (3000, 3000) give 4000 · 3000 - 0 = 12000000.
            const int64_t cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
            EXPECT_EQ(cross > 0, !mirror) << "mirroring turns every triangle over";
        }
    }
    // A point on both rings, and an empty ring.
    std::vector<Point3> touching = vertices;
    // The two rings still have different indices here; only the coordinates coincide, so the
    // contact has to be found from the points.
    touching[7] = vertices[0];
    EXPECT_TRUE(triangulate_ring_band(spiked, square, touching, false, 100).empty());
    EXPECT_TRUE(triangulate_ring_band(spiked, {}, vertices, false, 100).empty());
}

TEST(PolygonTreeSolids, RingOrder) {
    std::vector<Point3> vertices;
    // Appends the points to the shared vertex list and returns their indices, so rings made one
    // after the other never share a vertex.
    auto ring = [&](std::vector<std::pair<int64_t, int64_t>> points) {
        std::vector<uint64_t> indices;
        for (const auto& [x, y] : points) {
            indices.push_back(vertices.size());
            vertices.push_back(Point3{{x, y, 0}});
        }
        return indices;
    };
    const auto small_right = ring({{80, 0}, {90, 0}, {90, 10}});
    const auto outer = ring({{0, 0}, {100, 0}, {100, 100}, {0, 100}});
    const auto small_left_high = ring({{10, 50}, {20, 50}, {20, 60}});
    const auto small_left_low = ring({{10, 20}, {20, 20}, {20, 30}});
    const auto as_wide = ring({{0, 200}, {100, 200}});  // as large, but later

    std::vector<std::vector<uint64_t>> rings{small_right, outer, small_left_high, small_left_low, as_wide};
    order_rings(rings, vertices);
    // The widest ring leads, and of two equally wide ones the earlier. The others follow the mean
    // of their vertices, x before y: x is 16.7 for both left rings, where the lower y decides,
    // then 50 and 86.7. By mean alone the outer ring, at 50, would come after the left ones.
    EXPECT_EQ(rings, (std::vector<std::vector<uint64_t>>{outer, small_left_low, small_left_high, as_wide, small_right}));

    std::vector<std::vector<uint64_t>> pair{small_right, outer};
    order_rings(pair, vertices);
    EXPECT_EQ(pair, (std::vector<std::vector<uint64_t>>{outer, small_right}));
}

TEST(PolygonTreeSolids, ExtrudedSolidsOfOneLevel) {
    MediumPrototypeScope media;
    auto medium = fake_medium("si");
    // A holds B in its hole; C's vertex mean lies after A's.
    const std::vector<Polygon> polygons{polygon(box(0, 0, 1000, 1000), {box(200, 200, 800, 800)}),
                                        polygon(box(400, 400, 600, 600)), polygon(box(2000, 0, 2500, 500))};
    const PolygonTree tree = build_polygon_tree(polygons);
    Solids solids;
    make_extruded_solids(tree, {-5, 30}, {0, 7}, 2, medium, 100, solids);
    ASSERT_EQ(solids.size(), 3u);
    // B comes before A, the region whose hole it lies in. The three areas, 40000, 640000 and
    // 250000, all differ, so comparing areas is enough to tell a wrong order.
    const std::shared_ptr<Polygon> expected[] = {std::make_shared<Polygon>(polygons[1]),
                                                 std::make_shared<Polygon>(polygons[0]),
                                                 std::make_shared<Polygon>(polygons[2])};
    for (size_t i = 0; i < 3; ++i) {
        auto solid = std::dynamic_pointer_cast<Extruded>(solids[i]);
        ASSERT_TRUE(solid);
        auto face = std::dynamic_pointer_cast<Polygon>(solid->face);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->area(), expected[i]->area()) << i;
        EXPECT_EQ(face->holes().size(), expected[i]->holes().size()) << i;
        // Compares pointers: the solids share the medium they were given.
        EXPECT_EQ(solid->medium, medium);
        EXPECT_EQ(solid->limits(), (std::array<int64_t, 2>{-5, 30}));
        EXPECT_EQ(solid->dilations, (std::array<int64_t, 2>{0, 7}));
        EXPECT_EQ(solid->axis(), 2);
    }
    // Faces are snapped to the grid given.
    Solids off_grid;
    make_extruded_solids(build_polygon_tree({polygon(box(0, 0, 1049, 1051))}), {0, 1}, {0, 0}, 0, medium, 100,
                         off_grid);
    ASSERT_EQ(off_grid.size(), 1u);
    auto face = std::dynamic_pointer_cast<Polygon>(std::dynamic_pointer_cast<Extruded>(off_grid[0])->face);
    // On a grid of 100, 1049 goes down to 1000 and 1051 up to 1100.
    EXPECT_EQ(face->bounds(), (Bounds{{0, 0}, {1000, 1100}}));
}

TEST(PolygonTreeSolids, ExtrudedPolygonsReportWhenNothingJoins) {
    // Holes 400 wide: a growth of 250 closes them at the top only.
    std::vector<Contour> holes;
    for (int64_t x = 1000; x < 9000; x += 2000) holes.push_back(box(x, 1000, x + 400, 1400));
    const std::vector<Polygon> polygons{polygon(box(0, 0, 10000, 3000), holes)};
    ErrorHandler error;
    // With a dilation of 100 at the top the holes are still 200 wide there, so both levels have
    // four holes and the walls can be joined.
    const Solids kept = extrude_polygons(polygons, 0, 500, {0, 100}, nullptr, unit, error);
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_TRUE(extrude_polygons(polygons, 0, 500, {0, 250}, nullptr, unit, error).empty());
    EXPECT_EQ(error.message, "Error extruding structure with holes.");
    // A fresh handler, since the first one still holds the message of the failed call.
    ErrorHandler flat;
    EXPECT_TRUE(extrude_polygons(polygons, 7, 7, {0, 0}, nullptr, unit, flat).empty());
    EXPECT_TRUE(flat.ok()) << "no solid between equal levels is no failure";
}
