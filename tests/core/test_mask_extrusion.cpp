/*
 * Checks how mask polygons become solids with vertical or sloped sidewalls, from the offset
 * arithmetic up to complete extrusions. Small hand-built frustums feed the slope test and the
 * column merge directly, while the extrusion tests start from polygons and an ExtrusionSpec and
 * inspect the returned solids. Errors and warnings collect in an ErrorHandler passed by reference,
 * so tests look at both the solids and the handler. Expected numbers come from independent
 * geometry, such as cross-section areas and a volume summed over the triangles, which also depends
 * on the triangles facing outward.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/Polygon.hpp"
#include "geometry_support.hpp"
#include "medium_support.hpp"
#include "object/Properties.hpp"
#include "solid/Extruded.hpp"
#include "solid/ExtrusionStack.hpp"
#include "solid/MaskExtrusion.hpp"
#include "solid/PolygonTreeSolids.hpp"
#include "solid/Polyhedron.hpp"
#include "technology/ExtrusionSpec.hpp"

namespace zelk {
namespace {

std::shared_ptr<Medium> fake_medium(const char* name = "si") { return std::make_shared<FakeMedium>(name); }

// Corners run counterclockwise from the lower left when x0 < x1 and y0 < y1. The empty braces mean
// no holes.
Polygon box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return Polygon({{{x0, y0}}, {{x1, y0}}, {{x1, y1}}, {{x0, y1}}}, {}, default_settings.grid);
}

// A square frustum about the origin laid out as one joined level: the lower
// square's points, the upper square's, then the lower cap, the upper cap and
// the walls, every triangle facing out.
ExtrusionLevelItem frustum(int64_t z0, int64_t half0, int64_t z1, int64_t half1,
                           const std::shared_ptr<Medium>& medium) {
    // Vertices 0 to 3 are the lower square and 4 to 7 the upper one, both counterclockwise from
    // (-h, -h). Vertex i + 4 therefore lies on the same corner as vertex i, which the wall indices
    // below depend on.
    std::vector<Point3> vertices;
    for (auto [z, h] : {std::pair{z0, half0}, std::pair{z1, half1}})
        for (auto [x, y] : {std::pair{-h, -h}, std::pair{h, -h}, std::pair{h, h}, std::pair{-h, h}})
            vertices.push_back(Point3{{x, y, z}});
    // Seen from above, the lower cap winds clockwise so that its normal points down, and the upper
    // cap winds counterclockwise so that its normal points up.
    std::vector<Triangle> triangles = {{{0, 2, 1}}, {{0, 3, 2}}, {{4, 5, 6}}, {{4, 6, 7}}};
    // Side i is the quad i, j, 4 + j, 4 + i, cut along the diagonal from i to 4 + j. The modulo
    // closes the ring: for i = 3, j is 0 and the triangles are (3, 0, 4) and (3, 4, 7). Walls
    // start at triangle 4, and the slope test flips that one by its index.
    for (uint64_t i = 0; i < 4; ++i) {
        const uint64_t j = (i + 1) % 4;
        triangles.push_back({{i, j, 4 + j}});
        triangles.push_back({{i, 4 + j, 4 + i}});
    }
    return {std::make_shared<Polyhedron>(medium, std::move(vertices), std::move(triangles)), 4, 2, 4};
}

// Gives null for a null solid as well as for another kind. The static cast does no check of its
// own, so the kind has to be compared first.
std::shared_ptr<Polyhedron> as_polyhedron(const std::shared_ptr<Structure3D>& solid) {
    return solid && solid->kind() == Structure3D::Kind::Polyhedron ? std::static_pointer_cast<Polyhedron>(solid)
                                                                    : nullptr;
}

std::shared_ptr<Extruded> as_extruded(const std::shared_ptr<Structure3D>& solid) {
    return solid && solid->kind() == Structure3D::Kind::Extruded ? std::static_pointer_cast<Extruded>(solid)
                                                                  : nullptr;
}

// Lowest and highest vertex height.
std::pair<int64_t, int64_t> height_range(const Polyhedron& solid) {
    // Starting from the opposite extremes lets the first vertex replace both values. A solid
    // without vertices would return them unchanged, with low above high.
    int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
    for (const Point3& p : solid.vertices) {
        low = std::min(low, p[2]);
        high = std::max(high, p[2]);
    }
    return {low, high};
}

// Volume by the divergence theorem, in cubic database units.
double volume(const Polyhedron& solid) {
    // Each triangle adds six times the signed volume of the tetrahedron it forms with the origin.
    // Outward triangles give a positive total, and a reversed one would take away its share, so
    // the result also tests the winding.
    double sum = 0;
    for (const Triangle& t : solid.triangles) {
        const Point3& a = solid.vertices[t[0]];
        const Point3& b = solid.vertices[t[1]];
        const Point3& c = solid.vertices[t[2]];
        // The products are taken in double because three coordinates of about 2^21 multiplied
        // together already reach the limit of int64_t.
        const double ax = static_cast<double>(a[0]), ay = static_cast<double>(a[1]), az = static_cast<double>(a[2]);
        const double bx = static_cast<double>(b[0]), by = static_cast<double>(b[1]), bz = static_cast<double>(b[2]);
        const double cx = static_cast<double>(c[0]), cy = static_cast<double>(c[1]), cz = static_cast<double>(c[2]);
        sum += ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx);
    }
    return sum / 6.0;
}

// Fills just the optical medium and leaves the electrical one null. Note the argument order: the
// angle is in degrees and the reference height comes after both limits.
ExtrusionSpec spec(double angle, int64_t lower, int64_t upper, int64_t reference,
                   std::shared_ptr<Medium> medium = fake_medium()) {
    return ExtrusionSpec(Media{std::move(medium), nullptr}, {lower, upper}, angle, reference, nullptr);
}

// ---- offsets -------------------------------------------------------------

TEST(SidewallProfile, OffsetsGrowBelowTheReferenceForPositiveAngles) {
    ErrorHandler error;
    SidewallProfile profile;
    // The arguments are angle, reference, lower and upper. The offset at height z is (reference -
    // z) * tan(angle), so at z = 250 it is (1000 - 250) * 1 = 750.
    ASSERT_TRUE(profile.set(45.0, 1000, 0, 1000, error));
    EXPECT_EQ(profile.offset(0), 1000);
    EXPECT_EQ(profile.offset(250), 750);
    EXPECT_EQ(profile.offset(1000), 0);
    // The same object is set again, so nothing of the first profile may remain. Both the angle and
    // the height difference are negative here, and (0 - 3000) * tan(-30°) rounds to an offset of
    // +1732.
    ASSERT_TRUE(profile.set(-30.0, 0, 0, 3000, error));
    EXPECT_EQ(profile.offset(3000), std::llround(3000 * std::tan(30.0 / 180.0 * 3.141592653589793)));
    EXPECT_TRUE(error.ok());
}

// Inputs for SidewallProfile::set, in the order of its parameters, which set must refuse.
struct BadProfile {
    double angle;
    int64_t reference, lower, upper;
};

class SidewallProfileRefusal : public testing::TestWithParam<BadProfile> {};

TEST_P(SidewallProfileRefusal, RecordsAnErrorInsteadOfOverflowing) {
    const BadProfile& p = GetParam();
    ErrorHandler error;
    SidewallProfile profile;
    // A refusal has to show in the return value as well as in the handler, with a message that
    // isn't empty.
    EXPECT_FALSE(profile.set(p.angle, p.reference, p.lower, p.upper, error));
    EXPECT_TRUE(error.has_error());
    EXPECT_FALSE(error.message.empty());
}

// 2^61 leaves room for doubling: -2 * far_height is -2^62, which still fits int64_t, so the
// constants in the table don't overflow themselves.
constexpr int64_t far_height = int64_t{1} << 61;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The tangent of 89.9999999° is about 5.7e8, so over a height of 2^61 the offset would be near
// 1.3e27, far past int64_t. At 10° the tangent is about 0.18 and the offsets of the last two cases
// would fit, so those must be refused for their heights alone.
INSTANTIATE_TEST_SUITE_P(Inputs, SidewallProfileRefusal,
                         testing::Values(BadProfile{nan, 0, 0, 100}, BadProfile{inf, 0, 0, 100},
                                         BadProfile{-90.0, 0, 0, 100}, BadProfile{135.0, 0, 0, 100},
                                         // steep walls over tall limits
                                         BadProfile{89.9999999, far_height, 0, far_height},
                                         BadProfile{-89.99, -far_height, -far_height, far_height},
                                         // heights beyond the coordinate range
                                         BadProfile{10.0, 0, -2 * far_height, 0},
                                         BadProfile{10.0, std::numeric_limits<int64_t>::max(), 0, 10}));

// ---- slope test ----------------------------------------------------------

TEST(WallsFollowRun, MeasuresTheLateralRunOfEveryWall) {
    // The half width falls from 1000 to 500 over a height of 500, which gives (500 - 1000) / 500 =
    // -1.
    const auto shrinking = frustum(0, 1000, 500, 500, fake_medium()).polyhedron;  // run -1
    EXPECT_TRUE(walls_follow_run(*shrinking, -1.0, 1e-9));
    // The measured run of -1 is 0.1 away from -0.9, so a tolerance of 0.05 rejects it and the next
    // line's 0.2 accepts it.
    EXPECT_FALSE(walls_follow_run(*shrinking, -0.9, 0.05));
    EXPECT_TRUE(walls_follow_run(*shrinking, -0.9, 0.2));
    const auto prism = frustum(0, 1000, 500, 1000, fake_medium()).polyhedron;
    EXPECT_TRUE(walls_follow_run(*prism, 0.0, 1e-12));
    // A wall turned inside out measures the opposite run.
    auto flipped = std::make_shared<Polyhedron>(*shrinking);
    // Triangle 4 is the first wall after the four cap triangles. Swapping two of its corners
    // reverses the normal but moves no point, and the change is made on a copy so that the shared
    // solid stays as it was.
    std::swap(flipped->triangles[4][1], flipped->triangles[4][2]);
    EXPECT_FALSE(walls_follow_run(*flipped, -1.0, 0.5));
}

// ---- column merge --------------------------------------------------------

TEST(ExtrusionStack, OneLevelIsEmittedAsItIs) {
    ExtrusionStack stack;
    const auto medium = fake_medium();
    // One level holding two regions, so there is nothing to join above or below and two solids are
    // expected.
    stack.levels.push_back({frustum(0, 900, 500, 800, medium), frustum(0, 90, 500, 80, medium)});
    // The list is empty but the pointer isn't null, so the check after the flush can see that the
    // pointer was reset.
    stack.top_triangulations = std::make_shared<const std::vector<Triangulation>>();
    Solids out;
    stack.flush(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(as_polyhedron(out[0])->vertices.size(), 8u);
    EXPECT_TRUE(stack.levels.empty());
    EXPECT_FALSE(stack.top_triangulations);
    stack.flush(out);  // an empty stack emits nothing
    EXPECT_EQ(out.size(), 2u);
}

TEST(ExtrusionStack, ColumnMergesIntoOneClosedSolidPerRegion) {
    ExtrusionStack stack;
    const auto medium = fake_medium();
    // Only the lowest of the three levels carries properties, so the equality check further down
    // proves that the merged solid took them from there. This item keeps sharing the polyhedron,
    // which leaves it readable after the flush.
    ExtrusionLevelItem base = frustum(0, 1000, 500, 800, medium);
    base.polyhedron->set_properties(std::make_shared<Properties>());
    base.polyhedron->properties()->entries["tag"] = {PropertyValue(int64_t{1})};
    stack.levels.push_back({base});
    stack.levels.push_back({frustum(500, 800, 700, 720, medium)});
    stack.levels.push_back({frustum(700, 720, 1000, 600, medium)});
    Solids out;
    stack.flush(out);
    ASSERT_EQ(out.size(), 1u);
    const auto merged = as_polyhedron(out[0]);
    ASSERT_TRUE(merged);
    EXPECT_TRUE(merged->is_closed());
    // Shared slices keep one copy of their points, and the inner caps go.
    EXPECT_EQ(merged->vertices.size(), 16u);
    // Two triangles for the bottom cap, eight wall triangles for each of three levels and two for
    // the top cap make 28. Separate frustums would have 36, and the difference is the four inner
    // caps.
    EXPECT_EQ(merged->triangles.size(), 2u + 3 * 8u + 2u);
    for (const Triangle& t : merged->triangles) {
        const int64_t z = merged->vertices[t[0]][2];
        // Three corners at one height mark a cap triangle, because wall triangles span two slices.
        // Caps may remain just at the two ends of the column.
        if (z == merged->vertices[t[1]][2] && z == merged->vertices[t[2]][2]) {
            EXPECT_TRUE(z == 0 || z == 1000);
        }
    }
    EXPECT_EQ(merged->medium, medium);
    ASSERT_TRUE(merged->properties());
    EXPECT_EQ(*merged->properties(), *base.polyhedron->properties());
    const double a0 = 2000.0 * 2000, a1 = 1600.0 * 1600, a2 = 1440.0 * 1440, a3 = 1200.0 * 1200;
    // This formula, h / 3 * (a + b + sqrt(ab)), holds for similar cross sections, which these
    // squares are. The first level gives 500 / 3 * (4e6 + 2.56e6 + 3.2e6), about 1.627e9.
    auto frustum_volume = [](double h, double a, double b) { return h / 3 * (a + b + std::sqrt(a * b)); };
    EXPECT_NEAR(volume(*merged),
                frustum_volume(500, a0, a1) + frustum_volume(200, a1, a2) + frustum_volume(300, a2, a3), 1.0);
}

TEST(ExtrusionStack, OpenColumnFallsBackToEveryLevelsOwnSolids) {
    ExtrusionStack stack;
    const auto medium = fake_medium();
    ExtrusionLevelItem open = frustum(500, 80, 1000, 60, medium);
    // Removes the last wall triangle, so this solid has a hole and the column built on it can't
    // close.
    open.polyhedron->triangles.pop_back();
    stack.levels.push_back({frustum(0, 900, 500, 800, medium), frustum(0, 100, 500, 80, medium)});
    stack.levels.push_back({frustum(500, 800, 1000, 700, medium), open});
    // The addresses are taken before the flush because it empties the levels. Comparing them
    // afterwards shows that the very same objects come out, not copies.
    std::vector<const Polyhedron*> expected;
    for (const auto& level : stack.levels)
        for (const auto& item : level) expected.push_back(item.polyhedron.get());
    Solids out;
    stack.flush(out);
    ASSERT_EQ(out.size(), 4u);
    // The order is level by level and, inside a level, region by region. The larger column could
    // close on its own, yet its two parts are also expected back unmerged.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].get(), expected[i]);
    EXPECT_TRUE(stack.levels.empty());
}

// ---- extrusion -----------------------------------------------------------

struct MediumCase {
    bool optical, electrical;
    int classification;
    const char* expected;  // material of the chosen medium; null for none
};

class ExtrusionMedium : public testing::TestWithParam<MediumCase> {};

TEST_P(ExtrusionMedium, FollowsTheClassification) {
    const MediumCase& c = GetParam();
    ExtrusionSpec s = spec(0.0, 0, 1000, 1000);
    // The optical medium comes first and the electrical one second; a null pointer means that the
    // medium isn't set.
    s.media = {c.optical ? fake_medium("opt") : nullptr, c.electrical ? fake_medium("el") : nullptr};
    // Vertical and sloped walls produce different kinds of solid, and the choice of medium has to
    // be the same for both.
    for (double angle : {0.0, 20.0}) {
        s.sidewall_angle = angle;
        ErrorHandler error;
        Solids out = s.extrude({box(0, 0, 5000, 5000)}, 0, c.classification, default_settings, error);
        // Having no medium for the classification is not an error or even a warning; the result is
        // just empty.
        EXPECT_EQ(error.level, ErrorHandler::none);
        if (!c.expected) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(static_cast<const FakeMedium&>(*out[0]->medium).material, c.expected);
    }
}

// Classification 0 takes the optical medium and never falls back to the electrical one.
// Classification 1 prefers the electrical medium and falls back to the optical one. Other values,
// such as 2 or -1, select nothing even when both media are set.
INSTANTIATE_TEST_SUITE_P(Cases, ExtrusionMedium,
                         testing::Values(MediumCase{true, false, 0, "opt"}, MediumCase{true, false, 1, "opt"},
                                         MediumCase{true, true, 1, "el"}, MediumCase{true, true, 0, "opt"},
                                         MediumCase{false, true, 0, nullptr}, MediumCase{false, false, 1, nullptr},
                                         MediumCase{true, true, 2, nullptr}, MediumCase{true, true, -1, nullptr}));

TEST(MaskExtrusion, VerticalWallsGiveOneExtrudedFacePerPolygon) {
    const auto medium = fake_medium();
    // The second angle moves the walls by less than a grid step over the
    // limits; its reference lies far above them, so that the faces, offset
    // for the middle height, grow by a whole 1000.
    for (double angle : {0.0, std::atan(1000.0 / 105000.0) * 180.0 / 3.141592653589793}) {
        // The middle height is 3000, so the second angle gives an offset of (108000 - 3000) * 1000
        // / 105000 = 1000. Between the two limits the walls move by just 10000 / 105, about 95
        // units.
        ExtrusionSpec s = spec(angle, -2000, 8000, 108000, medium);
        ErrorHandler error;
        Solids out =
            s.extrude({box(0, 0, 4000, 2000), box(10000, 0, 12000, 2000)}, 0, 0, default_settings, error);
        ASSERT_EQ(out.size(), 2u);
        const int64_t grow = angle == 0.0 ? 0 : 1000;
        for (const auto& solid : out) {
            const auto extruded = as_extruded(solid);
            ASSERT_TRUE(extruded);
            EXPECT_EQ(extruded->limits(), (std::array<int64_t, 2>{-2000, 8000}));
            EXPECT_EQ(extruded->dilations, (std::array<int64_t, 2>{0, 0}));
            EXPECT_EQ(extruded->axis(), 2);
            EXPECT_EQ(extruded->medium, medium);
            // The upper edge at y = 2000 moves out to 3000 for the second angle. The dilations
            // checked above are zero, so this growth has to be in the face itself.
            EXPECT_EQ(extruded->face->bounds(default_settings, error).max[1], 2000 + grow);
        }
    }
}

TEST(MaskExtrusion, NoPolygonsGiveNoSolids) {
    // An empty polygon list is valid input for vertical and for sloped walls, so neither may
    // report anything.
    for (double angle : {0.0, 30.0}) {
        ErrorHandler error;
        EXPECT_TRUE(spec(angle, 0, 1000, 1000).extrude({}, 0, 0, default_settings, error).empty());
        EXPECT_EQ(error.level, ErrorHandler::none);
    }
}

TEST(MaskExtrusion, SlopedRectangleIsOneClosedFrustum) {
    // Reference at the top: the bottom face is the larger one, by 20000 on
    // every side.
    ExtrusionSpec s = spec(45.0, 0, 20000, 20000);
    ErrorHandler error;
    Solids out = s.extrude({box(0, 0, 40000, 30000)}, 0, 0, default_settings, error);
    ASSERT_EQ(out.size(), 1u);
    const auto solid = as_polyhedron(out[0]);
    ASSERT_TRUE(solid);
    EXPECT_TRUE(solid->is_closed());
    EXPECT_EQ(height_range(*solid), (std::pair<int64_t, int64_t>{0, 20000}));
    const Bounds3 bounds = solid->bounds(error);
    // The bottom offset is (20000 - 0) * tan(45°) = 20000, so the left edge goes from 0 to -20000
    // and the upper edge from 30000 to 50000.
    EXPECT_EQ(bounds.min[0], -20000);
    EXPECT_EQ(bounds.max[1], 50000);
    // The rectangles are not similar, so the frustum formula with the square root would be wrong
    // here. Simpson's rule is exact instead, because the area is quadratic in height. The middle
    // section has an offset of 10000 and measures 60000 by 50000.
    const double bottom = 80000.0 * 70000, middle = 60000.0 * 50000, top = 40000.0 * 30000;
    // The volume is about 6.27e13, so the comparison uses a ratio and a relative tolerance rather
    // than an absolute one.
    EXPECT_NEAR(volume(*solid) / (20000.0 / 6 * (bottom + 4 * middle + top)), 1.0, 1e-12);
    // Reversed limits give the same solid.
    s.limits = {20000, 0};
    Solids reversed = s.extrude({box(0, 0, 40000, 30000)}, 0, 0, default_settings, error);
    ASSERT_EQ(reversed.size(), 1u);
    // Comparing the lists directly also demands the same order of points, not just the same shape.
    EXPECT_EQ(as_polyhedron(reversed[0])->vertices, solid->vertices);
}

TEST(MaskExtrusion, MergingCrossSectionsSplitAtTheTopologyChange) {
    // Two squares 2000 apart grow by 1000 every 1000 of depth below the
    // reference, so they touch at z = -1000 and stay apart above, where they
    // shrink.
    const int64_t lower = -6000, upper = 6000;
    // With the reference at 0 the squares, 20000 wide at that height, grow to 32000 at the lower
    // limit, where they overlap, and shrink to 8000 at the upper one.
    ExtrusionSpec s = spec(45.0, lower, upper, 0);
    const int64_t tolerance = 300;
    ErrorHandler error;
    Solids out = s.extrude({box(-21000, -10000, -1000, 10000), box(1000, -10000, 21000, 10000)}, tolerance, 0,
                           default_settings, error);
    EXPECT_TRUE(error.ok());
    std::set<int64_t> tops, bottoms;
    size_t below = 0, above = 0;
    for (const auto& solid : out) {
        const auto p = as_polyhedron(solid);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->is_closed());
        // A solid whose top is no higher than -1000 + tolerance counts as below the change; the
        // others count as above it.
        const auto [low, high] = height_range(*p);
        bottoms.insert(low);
        tops.insert(high);
        (high <= -1000 + tolerance ? below : above) += 1;
    }
    // One column below the change, one per square above it, nothing across.
    EXPECT_EQ(below, 1u);
    EXPECT_EQ(above, 2u);
    ASSERT_EQ(tops.size(), 2u);
    // The set is sorted, so its first entry is the top of the joined column. Where the split falls
    // is known only to within the tolerance, so the later checks use the height found here.
    const int64_t split = *tops.begin();
    EXPECT_LE(std::llabs(split + 1000), tolerance);
    // The upper columns must start at exactly the height where the lower one ends, which rules out
    // a gap or an overlap between them.
    EXPECT_EQ(bottoms, (std::set<int64_t>{lower, split}));
    EXPECT_EQ(*tops.rbegin(), upper);
}

TEST(MaskExtrusion, UnjoinableSlicesFallBackToOneExtrudedInterval) {
    // Once eroded, the sharp corner of the triangular hole is cut square and
    // its vertex mean jumps past the square hole's: the holes of the reference
    // height and of any height above pair up the wrong way round.
    const Polygon outline({{{0, 0}}, {{1200000, 0}}, {{1200000, 1000000}}, {{0, 1000000}}},
                          {{{{200000, 200000}}, {{800000, 200000}}, {{200000, 400000}}},
                           {{{350000, 600000}}, {{550000, 600000}}, {{550000, 800000}}, {{350000, 800000}}}},
                          default_settings.grid);
    const auto medium = fake_medium();
    ExtrusionSpec s = spec(30.0, 0, 100000, 0, medium);
    ErrorHandler error;
    Solids out = s.extrude({outline}, 0, 0, default_settings, error);
    EXPECT_EQ(error.level, ErrorHandler::warning_level);
    // One warning means that a single interval fell back to vertical walls, and the extrusion
    // above it went on normally.
    ASSERT_EQ(error.warnings.size(), 1u);
    EXPECT_EQ(error.warnings[0],
              "Unable to generate angled extrusion between 0 and 0.0039 \u03bcm. Using an orthogonal profile.");
    ASSERT_FALSE(out.empty());
    const auto flat = as_extruded(out[0]);
    ASSERT_TRUE(flat);
    // The warning speaks in micrometres and the limits in database units, 100000 to the
    // micrometre, so 0.0039 becomes 390.
    EXPECT_EQ(flat->limits(), (std::array<int64_t, 2>{0, 390}));
    EXPECT_EQ(flat->dilations, (std::array<int64_t, 2>{0, 0}));
    // The flat interval comes first. The solids after it must be closed and start no lower than
    // 390, so that none reaches back into that interval.
    for (size_t i = 1; i < out.size(); ++i) {
        const auto p = as_polyhedron(out[i]);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->is_closed());
        EXPECT_GE(height_range(*p).first, 390);
    }
}

TEST(MaskExtrusion, OffsetsBeyondTheCoordinateRangeAreRefused) {
    ExtrusionSpec s = spec(89.9999999, 0, far_height, far_height);
    ErrorHandler error;
    // Unlike slices that can't be joined, this is an error and not a warning, and no vertical
    // replacement is returned.
    EXPECT_TRUE(s.extrude({box(0, 0, 1000, 1000)}, 0, 0, default_settings, error).empty());
    EXPECT_TRUE(error.has_error());
}

}  // namespace
}  // namespace zelk
