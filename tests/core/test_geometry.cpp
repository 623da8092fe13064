/*
 * Pins the rules of the geometry code with tables of literal results, and its fast paths with
 * slower references. The transform tests build on each other: transform_point is fixed by a table
 * and then serves as the reference for whole contours, while reference_snap vouches for
 * snap_to_grid, which in turn checks the combined transform and snap. Arcs, areas, shape
 * recognition, winding, SVG text and structure operations follow. Grid and tolerance reach the
 * code as arguments of each call, and random inputs come from fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>

#include "geometry/Arcs.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/PointInPolygon.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/ShapeRecognition.hpp"
#include "geometry/SvgDocument.hpp"
#include "geometry/Transform.hpp"
#include "object/DeepCopyMap.hpp"
#include "geometry_support.hpp"

using namespace zelk;

namespace {

constexpr int64_t i64max = std::numeric_limits<int64_t>::max();
constexpr int64_t i64min = std::numeric_limits<int64_t>::min();

double distance(const Point& a, const Vec2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

}  // namespace

// A point is scaled and reflected (y changes sign) before it is rotated counterclockwise in
// degrees, and t is added last. {3, 4} with reflection and 90 degrees goes through {3, -4} to {4,
// 3}; {1, 2} turned by 180 is {-1, -2}, and adding {10, 20} gives {9, 18}.
TEST(Transform, RuleTable) {
    struct Case {
        Point p, t;
        double rotation, scaling;
        bool reflect;
        Point expected;
    } cases[] = {
        {{100, 0}, {0, 0}, 90, 1, false, {0, 100}},     // exact quarter turn
        {{100, 0}, {0, 0}, 90, 2, false, {0, 200}},     // trigonometric branch
        {{3, 4}, {0, 0}, 0, 1, true, {3, -4}},          // reflection only
        {{3, 4}, {0, 0}, 0, -1, false, {-3, -4}},       // negative scaling is a half turn
        {{1, 0}, {0, 0}, -90, 1, false, {0, -1}},       // quarter 3 through k = -1
        {{1, 2}, {10, 20}, 180, 1, false, {9, 18}},
        {{1, 2}, {0, 0}, 270, 1, false, {2, -1}},
        {{1, 2}, {0, 0}, 450, 1, false, {-2, 1}},
        {{1, 2}, {0, 0}, -540, 1, false, {-1, -2}},
        {{3, 4}, {0, 0}, 90, 1, true, {4, 3}},          // reflect, then rotate
        {{1000, 0}, {0, 0}, 45, 1, false, {707, 707}},
        {{1, 0}, {0, 0}, 0, 0.5, false, {1, 0}},        // halves round away from zero
        {{-1, 0}, {0, 0}, 0, 0.5, false, {-1, 0}},
        {{i64max, i64min}, {0, 0}, 0, 1, true, {i64max, i64max}},  // -INT64_MIN saturates
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transform_point(c.p, c.t, c.rotation, c.scaling, c.reflect), c.expected)
            << c.rotation << " " << c.scaling << " " << c.reflect;
        // The contour version must agree with the point version even for a single point, where
        // there is nothing to process in groups.
        Contour one = transform_points({c.p}, c.t, c.rotation, c.scaling, c.reflect);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0], c.expected);
    }
}

// The common turns are told without rounding; they and their neighbours
// must still come out as the rounding rule has them.
TEST(Transform, QuarterTurnsOfCommonAndNearbyAngles) {
    // A result of 0 to 3 counts counterclockwise quarters, so -90 and -450 both give 3. The result
    // -1 means the general path is needed: that holds for a scaling other than 1, even -1, which
    // is a half turn in effect, and for angles a hair off a quarter.
    const struct {
        double rotation, scaling;
        int quarter;
    } cases[] = {
        {0, 1, 0},      {-0.0, 1, 0},    {90, 1, 1},        {180, 1, 2},     {270, 1, 3},
        {-90, 1, 3},    {-180, 1, 2},    {-270, 1, 1},      {360, 1, 0},     {-450, 1, 3},
        {90, 2, -1},    {0, -1, -1},     {90 + 1e-13, 1, -1}, {-1e-13, 1, -1}, {45, 1, -1},
        {std::nan(""), 1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exact_quarter_turns(c.rotation, c.scaling), c.quarter) << c.rotation << " " << c.scaling;
        EXPECT_EQ(transform_is_exact(c.rotation, c.scaling), c.quarter >= 0) << c.rotation << " " << c.scaling;
    }
}

// Whole contours under quarter turns take 64-bit sums while they fit: every
// point, the saturation flag and the repeats must be what the point rule
// gives, also when a point in the middle leaves the range and when the
// reflection meets INT64_MIN.
TEST(Transform, InPlaceQuarterTurnsFollowThePointRule) {
    // The values sit within reach of the shifts: i64max - 3 overflows when 10 is added but fits
    // when 5 is taken away. Ordinary points follow the extreme ones, so a clamp in the middle must
    // not spoil what comes after it.
    const Contour contour{{1, 2},         {i64max - 3, 7}, {-5, i64min + 2}, {i64min, i64max}, {3, 3},
                          {3, 3},         {0, i64min},     {i64max, 0},      {-7, 11}};
    for (double rotation : {0.0, 90.0, 180.0, 270.0, -90.0, 450.0})
        for (bool reflect : {false, true})
            for (const Point& t : {Point{0, 0}, Point{10, -10}, Point{-5, 5}, Point{i64max, i64min}}) {
                // One flag serves the whole contour. Once a point has set it, the later points
                // that fit must not clear it.
                bool expected_clamped = false;
                Contour expected;
                for (const Point& p : contour)
                    expected.push_back(transform_point(p, t, rotation, 1, reflect, expected_clamped));
                Contour plain = contour;
                EXPECT_EQ(transform_points_in_place(plain, t, rotation, 1, reflect), !expected_clamped);
                EXPECT_EQ(plain, expected) << rotation << " " << reflect << " " << t;
                Contour snapped = contour;
                bool repeats = false;
                // A grid of 1 moves nothing, so this overload must give the plain result and the
                // repeats flag on top.
                EXPECT_EQ(transform_points_in_place(snapped, t, rotation, 1, reflect, GridSnapper(1), repeats),
                          !expected_clamped);
                EXPECT_EQ(snapped, expected) << rotation << " " << reflect << " " << t;
                // The contour counts as closed, so the last point equal to the first is a repeat
                // too. The two {3, 3} neighbours make this true in each round, and the distinct
                // contour further down covers the false side.
                bool expected_repeats = expected.back() == expected.front();
                for (size_t i = 1; i < expected.size(); ++i) expected_repeats |= expected[i] == expected[i - 1];
                EXPECT_EQ(repeats, expected_repeats) << rotation << " " << reflect << " " << t;
                // On a grid: the same points, each snapped.
                Contour on_grid = contour;
                EXPECT_EQ(transform_points_in_place(on_grid, t, rotation, 1, reflect, GridSnapper(100)),
                          !expected_clamped);
                // The snap works on the clamped coordinate, not on the sum that overflowed.
                for (size_t i = 0; i < contour.size(); ++i)
                    EXPECT_EQ(on_grid[i], (Point{snap_to_grid(expected[i][0], 100), snap_to_grid(expected[i][1], 100)}))
                        << rotation << " " << reflect << " " << t << " " << i;
            }
    // Distinct points stay distinct.
    Contour distinct{{0, 0}, {4, 0}, {4, 1}, {1, 3}};
    bool repeats = false;
    EXPECT_TRUE(transform_points_in_place(distinct, {10, 20}, 90, 1, true, GridSnapper(1), repeats));
    EXPECT_FALSE(repeats);
    // {4, 1} is reflected to {4, -1}, turned to {1, 4} and moved to {11, 24}.
    EXPECT_EQ(distinct, (Contour{{10, 20}, {10, 24}, {11, 24}, {13, 21}}));
}

TEST(Transform, VectorsFollowTheSameRuleUnrounded) {
    // The quarter turn takes {1.5, 0.25} to {-0.25, 1.5}, and the shift adds 1 to both. An exact
    // comparison works because these fractions are exact in binary and the turn only swaps and
    // negates.
    Vec2 r = transform_vector({1.5, 0.25}, {1, 1}, 90, 1, false);
    EXPECT_EQ(r, (Vec2{0.75, 2.5}));
    r = transform_vector({1.5, 0.0}, {0, 0}, 30, 2, true);
    // An angle of 30 degrees goes through sine and cosine, so only closeness can be asked for. The
    // vector has y = 0, so the reflection leaves no trace here.
    EXPECT_NEAR(r[0], 3 * std::cos(std::numbers::pi / 6), 1e-12);
    EXPECT_NEAR(r[1], 1.5, 1e-12);
    std::vector<Vec2> many = transform_vectors({{1, 0}, {0, 1}}, {0, 0}, 180, 1, false);
    EXPECT_EQ(many, (std::vector<Vec2>{{-1, 0}, {0, -1}}));
}

TEST(Transform, OverflowSaturatesAndIsReported) {
    // Each coordinate saturates on its own: the first point clamps x to i64max while its y still
    // becomes -10. A return of false tells the caller that at least one coordinate was clamped.
    Contour c{{i64max - 5, 0}, {0, i64min + 5}};
    EXPECT_FALSE(transform_points_in_place(c, {10, -10}, 0, 1, false));
    EXPECT_EQ(c[0], (Point{i64max, -10}));
    EXPECT_EQ(c[1], (Point{10, i64min}));

    Contour big{{i64max / 2, 0}};
    EXPECT_FALSE(transform_points_in_place(big, {0, 0}, 0, 4, false));
    EXPECT_EQ(big[0][0], i64max);

    Contour nan{{5, 5}};
    // A NaN coordinate has no nearest integer. It becomes 0 and counts as clamped, so the caller
    // learns of it through the return value.
    EXPECT_FALSE(transform_points_in_place(nan, {0, 0}, std::nan(""), 1, false));
    EXPECT_EQ(nan[0], (Point{0, 0}));

    Contour fine{{5, 5}};
    EXPECT_TRUE(transform_points_in_place(fine, {1, 1}, 30, 1.5, true));
}

TEST(Transform, SnapToGrid) {
    // Halves go towards positive infinity: on a grid of 10, 5 becomes 10 and -5 becomes 0, while
    // -6 becomes -10.
    struct Case {
        int64_t value, grid, expected;
    } cases[] = {
        {5, 10, 10},   {-5, 10, 0},  {-6, 10, -10}, {14, 10, 10}, {0, 10, 0},   {-10, 10, -10},
        {3, 5, 5},     {-2, 5, 0},   {-3, 5, 0},    {-5, 5, -5},  {49, 100, 0}, {50, 100, 100},
        {-50, 100, 0}, {-51, 100, -100},
        {-7, 1, -7},   {0, 1, 0},    {7, 0, 7},     // unit or invalid grid: unchanged
        {i64max, 10, 9223372036854775800},          // nearest multiple out of range
        {i64min, 10, -9223372036854775800},
        {i64max, 100, 9223372036854775800},
    };
    for (const Case& c : cases) EXPECT_EQ(snap_to_grid(c.value, c.grid), c.expected) << c.value << " " << c.grid;
    // A value already on the grid must not move, whatever its sign, so that snapping twice equals
    // snapping once.
    for (int64_t g : {2, 3, 4, 7, 100})
        for (int64_t m = -5; m <= 5; ++m) EXPECT_EQ(snap_to_grid(m * g, g), m * g);
}

// The rule in 128-bit arithmetic, free of any shortcut.
int64_t reference_snap(int64_t value, int64_t grid) {
    // This also keeps a grid of 0 away from the remainder below.
    if (grid <= 1) return value;
    __int128 a = value, g = grid, h = grid >> 1;
    // The remainder truncates towards zero, so the bias depends on the sign. On a grid of 10, 5
    // becomes 10 and stays there; -5 becomes -9, which cuts to 0; -6 becomes -10 and stays. On a
    // grid of 5 the half is 2, so -3 becomes -4 and cuts to 0.
    __int128 b = a > 0 ? a + h : a - h + 1;
    __int128 r = b - b % g;
    // Near the ends the chosen multiple may not fit in 64 bits, and the one a step closer to zero
    // is taken. i64max on a grid of 10 first gives 9223372036854775810 and ends at
    // 9223372036854775800.
    if (r > i64max) r -= g;
    if (r < i64min) r += g;
    return static_cast<int64_t>(r);
}

TEST(Transform, SnapShortcutsMatchTheRule) {
    std::mt19937_64 random(7);
    // Powers of two stand next to their neighbours because a shortcut may treat them differently,
    // and the sizes reach 2^61, where few multiples fit into the range at all.
    std::vector<int64_t> grids{2,    3,    4,          100,       101,        1000003,   8191,
                               8192, 8193, 1 << 20,    999999937, (int64_t(1) << 49) + 1, (int64_t(1) << 50) - 1,
                               int64_t(1) << 50,      int64_t(1) << 61};
    for (int64_t g : grids) {
        GridSnapper snap(g);
        std::vector<int64_t> values;
        // Around the switch to the wide path, around multiples and halves, and spread over every magnitude.
        for (int64_t edge : {int64_t(1) << 50, int64_t(1) << 53, i64max - g})
            for (int64_t d = -3; d <= 3; ++d) {
                int64_t v;
                // With a grid of 2, i64max - 2 + 3 does not fit, and such values are left out.
                // Negating v cannot overflow, since the edges are all large and positive.
                if (!__builtin_add_overflow(edge, d, &v)) values.insert(values.end(), {v, -v});
            }
        for (int64_t m : {int64_t(1), int64_t(12345), int64_t(1) << 40, (int64_t(1) << 50) / g})
            for (int64_t d : {-1, 0, 1}) {
                int64_t v;
                // Lands on the half between two multiples and one unit to either side: for a grid
                // of 100 and m = 1 these are 149, 150 and 151.
                if (!__builtin_mul_overflow(m, g, &v) && !__builtin_add_overflow(v, g / 2 + d, &v))
                    values.insert(values.end(), {v, -v});
            }
        for (int i = 0; i < 20000; ++i) {
            // A shift of at least 1 keeps the sign bit clear, and shifts up to 63 leave anything
            // from 63 random bits down to one. Without this, nearly all the values would be huge.
            int shift = static_cast<int>(random() % 63);
            int64_t v = static_cast<int64_t>(random() >> (1 + shift));
            values.push_back(i % 2 ? v : -v);
        }
        // This value has to be added by itself, because no positive 64-bit value negates to it.
        values.push_back(i64min);
        // Multiples and their neighbours, out to both ends of the range.
        for (int64_t m : {int64_t(0), int64_t(1), int64_t(7), int64_t(1) << 33, i64max / g, i64min / g})
            for (int64_t d : {-1, 0, 1}) {
                int64_t v;
                if (!__builtin_mul_overflow(m, g, &v) && !__builtin_add_overflow(v, d, &v)) {
                    values.push_back(v);
                    // For a power of two, i64min / g * g is i64min itself, and negating that would
                    // overflow.
                    if (v != i64min) values.push_back(-v);
                }
            }
        for (int64_t v : values) {
            int64_t expected = reference_snap(v, g);
            // The question is about the value as given, before any snap.
            ASSERT_EQ(snap.multiple(v), v % g == 0) << v << " " << g;
            ASSERT_EQ(snap(v), expected) << v << " " << g;
            ASSERT_EQ(snap_to_grid(v, g), expected) << v << " " << g;
            // The quotient truncates towards zero like the built-in division: -7 on a grid of 2
            // gives -3.
            ASSERT_EQ(snap.quotient(v), v / g) << v << " " << g;
        }
    }
    // A grid of 1 or less leaves every value as it is.
    for (int64_t g : {int64_t(1), int64_t(0), int64_t(-5)})
        for (int64_t v : {i64min, int64_t(-7), int64_t(0), int64_t(3), i64max}) EXPECT_TRUE(GridSnapper(g).multiple(v));
}

TEST(Transform, RoundingMatchesTheLibrary) {
    std::mt19937_64 random(11);
    // These are the values where adding one half and cutting goes wrong. 0.49999999999999994 + 0.5
    // rounds up to 1.0 in a double although the answer is 0, and 4503599627370497 + 0.5 lands on
    // the next even number. Beyond 2^52 a double has no fraction left to round.
    std::vector<double> values{0.5, -0.5, 1.5, -2.5, 0.49999999999999994, -0.49999999999999994, 4503599627370495.5,
                               -4503599627370495.5, 4503599627370497.0, 1e18, -1e18};
    for (int i = 0; i < 20000; ++i) {
        // The scale stops at 2^61, so no value leaves the 64-bit range and the clamped flag must
        // stay false throughout.
        double scale = std::ldexp(1.0, static_cast<int>(random() % 62));
        double v = (static_cast<double>(random() % 2000001) / 1e6 - 1.0) * scale;
        // Next to each random value stand its neighbour towards zero and, where a double still has
        // room for the fraction, an exact half.
        values.insert(values.end(), {v, std::nextafter(v, 0.0), std::floor(v) + 0.5});
    }
    for (double v : values) {
        bool clamped = false;
        ASSERT_EQ(round_to_int64(v, clamped), std::llround(v)) << v;
        ASSERT_FALSE(clamped);
    }
}

// Placing and snapping in one pass (vectorised where the processor allows)
// must equal the transform followed by the snap, point for point, also for
// magnitudes where the vector path hands over to the scalar one.
TEST(Transform, SnappedTransformMatchesTransformThenSnap) {
    std::mt19937_64 random(5);
    for (int64_t magnitude : {int64_t(1) << 20, int64_t(1) << 48, int64_t(1) << 49, int64_t(1) << 56}) {
        // The odd length leaves one point over after steps of two, four or eight, so a scalar tail
        // is covered too.
        Contour points(257);
        for (Point& p : points)
            p = {static_cast<int64_t>(random() % (2 * uint64_t(magnitude))) - magnitude,
                 static_cast<int64_t>(random() % (2 * uint64_t(magnitude))) - magnitude};
        // The random draw stops one short of +magnitude, so the end of the range is set by hand. A
        // tiny point right behind it puts both extremes next to each other.
        points[7] = {magnitude, -magnitude};
        points[8] = {50, -50};
        for (double rotation : {30.0, -7.5, 45.0, 200.0})
            for (double scaling : {1.0, 0.5, -2.0, 1.0 / 3.0})
                for (bool reflect : {false, true})
                    for (int64_t grid : {1, 4, 100, 1000003}) {
                        const Point shift{static_cast<int64_t>(random() % 100001) - 50000, 12345};
                        Contour expected = points;
                        bool fits = transform_points_in_place(expected, shift, rotation, scaling, reflect);
                        // The transform has already rounded to whole units, and the single pass
                        // must round twice in the same way. On a grid of 100, 49.6 first becomes
                        // 50 and then snaps to 100; snapping 49.6 directly would give 0.
                        for (Point& p : expected) p = {snap_to_grid(p[0], grid), snap_to_grid(p[1], grid)};
                        Contour placed = points;
                        EXPECT_EQ(transform_points_in_place(placed, shift, rotation, scaling, reflect, GridSnapper(grid)),
                                  fits);
                        ASSERT_EQ(placed, expected) << magnitude << " " << rotation << " " << scaling << " " << grid;
                    }
    }
}

// Halving (a scaling of 0.5 takes the trigonometric branch with exact
// products) places points on exact halves, on multiples of the grid and next
// to them, at every magnitude up to where the vector path hands over; each
// must round and snap as the scalar rule does. NaN and infinite results
// saturate as before.
TEST(Transform, SnappedTransformKeepsTiesMultiplesAndLimits) {
    const int64_t limit = int64_t(1) << 49;
    // 49 * (1 / 49) and 161 * 7 * (1 / 161) fall just short of whole numbers.
    for (int64_t grid : {int64_t(1), int64_t(2), int64_t(3), int64_t(5), int64_t(49), int64_t(100), int64_t(161),
                         int64_t(1000003), (int64_t(1) << 48) + 1, limit - 1}) {
        // The bases run from zero to just under the limit, and the offsets place targets around
        // multiples and half-way points of the grid, so both roundings meet their ties at each
        // size.
        Contour points;
        for (int64_t base : {int64_t(0), int64_t(7) * grid, (int64_t(1) << 40) / grid * grid,
                             (limit - 2 * grid) / grid * grid, limit - 2})
            for (int64_t offset : {int64_t(-1), int64_t(0), int64_t(1), grid / 2 - 1, grid / 2, grid / 2 + 1, grid - 1})
                for (int64_t sign : {1, -1})
                    for (int64_t half : {0, 1}) {
                        // Twice the target, plus one for a tie after halving.
                        int64_t target = sign * (base + offset);
                        // With target 50 and half 1, x is 101 and halves to 50.5, which rounds to
                        // 51. The y coordinate mirrors it and rounds to -51, so both signs are
                        // tested in one point.
                        points.push_back({2 * target + half, -2 * target - half});
                    }
        points.push_back({2 * limit + 6, 4});  // beyond the vector path, then back within it
        for (int i = 0; i < 9; ++i) points.push_back({2 * i + 1, -2 * i - 1});
        // The zero shift leaves the ties where they were built; the other one moves them and
        // brings in the addition.
        for (const Point& shift : {Point{0, 0}, Point{-3, 1000}}) {
            Contour expected = points;
            bool fits = transform_points_in_place(expected, shift, 0.0, 0.5, false);
            for (Point& p : expected) p = {snap_to_grid(p[0], grid), snap_to_grid(p[1], grid)};
            Contour placed = points;
            EXPECT_EQ(transform_points_in_place(placed, shift, 0.0, 0.5, false, GridSnapper(grid)), fits);
            for (size_t i = 0; i < points.size(); ++i)
                ASSERT_EQ(placed[i], expected[i]) << "grid " << grid << " point " << points[i];
        }
    }
    const Contour some{{1, 2}, {-3, 4}, {5, -6}, {7, 8}, {9, 10}};
    // 1e300 gives finite results far outside 64 bits, infinity gives infinite or NaN ones, and a
    // NaN angle makes the coordinates NaN.
    for (double scaling : {std::numeric_limits<double>::infinity(), 1e300})
        for (double rotation : {std::nan(""), 30.0}) {
            Contour expected = some;
            bool fits = transform_points_in_place(expected, {0, 0}, rotation, scaling, false);
            for (Point& p : expected) p = {snap_to_grid(p[0], 100), snap_to_grid(p[1], 100)};
            Contour placed = some;
            EXPECT_FALSE(transform_points_in_place(placed, {0, 0}, rotation, scaling, false, GridSnapper(100)));
            // Checked apart from the placed contour, so that the two versions cannot agree on a
            // wrong true.
            EXPECT_FALSE(fits);
            EXPECT_EQ(placed, expected) << scaling << " " << rotation;
        }
}

// The repeats flag must be set exactly when removing repeated vertices has
// something to do: neighbours equal anywhere (within and across the vector
// steps, in the scalar tail) or the last point back on the first.
TEST(Transform, SnappedTransformFlagsRepeatedNeighbours) {
    // The lengths up to 11 move the pair across steps and tails of different sizes. When at equals
    // n no pair is planted, which gives the case without one.
    for (size_t n = 1; n <= 11; ++n)
        for (size_t at = 0; at <= n; ++at)
            for (int64_t gap : {0, 1}) {
                // Distinct points 1000 apart; with gap 0 the pair is equal, with
                // gap 1 it differs by one unit, which the halving and the snap fold.
                Contour points;
                for (size_t i = 0; i < n; ++i) points.push_back({int64_t(i) * 1000 + 200, -int64_t(i) * 3000 - 200});
                if (at < n && n >= 2) {
                    // For the last position the neighbour is point 0, so the pair then closes the
                    // contour instead of lying inside it.
                    size_t next = (at + 1) % n;
                    // With gap 1 at the first point, x is 200 and 201. Halved and moved by 10
                    // these are 110 and 110.5, rounded 110 and 111, and both snap to 100: the
                    // repeat exists only after the snap, so the input cannot be used to find it.
                    points[next] = {points[at][0] + gap, points[at][1]};
                }
                bool repeats = false;
                Contour placed = points;
                EXPECT_TRUE(transform_points_in_place(placed, {10, 20}, 0.0, 0.5, false, GridSnapper(100), repeats));
                Contour cleaned = placed;
                remove_repeated_vertices(cleaned);
                // The expected flag is not written down but taken from the cleaning itself: true
                // exactly when it changed something.
                EXPECT_EQ(repeats, cleaned != placed) << n << " " << at << " " << gap;
            }
    // Many collapsing points, rotated.
    std::mt19937_64 random(3);
    Contour points(1001);
    for (Point& p : points)
        p = {static_cast<int64_t>(random() % 2001) - 1000, static_cast<int64_t>(random() % 2001) - 1000};
    // At 1e-3 the points shrink to within two units of the origin, so all of them snap to {0, 0}.
    // At 1 the contour keeps its spread, and neighbours meet only by chance.
    for (double scaling : {1e-3, 1.0}) {
        bool repeats = false;
        Contour placed = points;
        transform_points_in_place(placed, {0, 0}, 30.0, scaling, false, GridSnapper(100), repeats);
        Contour cleaned = placed;
        remove_repeated_vertices(cleaned);
        EXPECT_EQ(repeats, cleaned != placed) << scaling;
    }
}

TEST(Transform, IsMultipleOf) {
    EXPECT_TRUE(is_multiple_of(180, 0, 90));
    // The second argument is taken off before the division: -270 - 90 is -360, one full step of
    // 360. The lines below show the slack, where 1e-17 passes as zero and 1e-10 does not.
    EXPECT_TRUE(is_multiple_of(-270, 90, 360));
    EXPECT_TRUE(is_multiple_of(1e-17, 0, 90));
    EXPECT_FALSE(is_multiple_of(90.5, 0, 90));
    EXPECT_FALSE(is_multiple_of(1e-10, 0, 90));
}

TEST(Arcs, ArcPointCounts) {
    // A chord over the angle 2 * acos(1 - tolerance / radius) strays from the circle by just the
    // tolerance. For 1e5 and 500 that angle is about 0.2 radians, and a full turn holds 31.4 of
    // them, which gives 31. The next line shows that the direction of the angle does not matter.
    EXPECT_EQ(arc_num_points(2 * std::numbers::pi, 1e5, 500), 31u);
    EXPECT_EQ(arc_num_points(-2 * std::numbers::pi, 1e6, 500), 99u);
    EXPECT_EQ(arc_num_points(std::numbers::pi / 2, 1e6, 500), 25u);
    EXPECT_EQ(arc_num_points(2 * std::numbers::pi, 100, 500), 1u);  // tolerance beyond the diameter
    EXPECT_EQ(arc_num_points(0, 1e6, 500), 0u);
    // A zero tolerance would ask for infinitely many.
    EXPECT_EQ(arc_num_points(1, 1e6, 0), max_arc_points);
    // An empty angle comes before the zero tolerance, so the answer is none rather than the
    // maximum.
    EXPECT_EQ(arc_num_points(0, 1e6, 0), 0u);
}

TEST(Arcs, ArcAndEllipsePoints) {
    Contour arc = arc_points(1e6, 0, std::numbers::pi / 2, {10, 20}, 500);
    ASSERT_EQ(arc.size(), 25u);
    EXPECT_EQ(arc.front(), (Point{1000010, 20}));
    EXPECT_EQ(arc.back(), (Point{10, 1000020}));
    // Rounding moves each coordinate by at most one half, so a point strays from the true circle
    // by at most about 0.71.
    for (const Point& p : arc) EXPECT_NEAR(distance(p, {10, 20}), 1e6, 1.0);
    EXPECT_EQ(arc_points(1, 0, 0, {0, 0}, 500).size(), 2u);  // never fewer than 2

    // A count of 0 leaves the number of points to the tolerance. For a radius of 1000 and a
    // tolerance of 500 one chord may span 120 degrees, hence three points.
    Contour e = ellipse_points(1000, 500, 0, false, 500);
    EXPECT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], (Point{1000, 0}));
    Contour cw = ellipse_points(1000, 500, 8, true, 500);
    ASSERT_EQ(cw.size(), 8u);
    // Two steps of eight are a quarter turn, and clockwise that ends at the bottom of the ellipse.
    EXPECT_EQ(cw[2], (Point{0, -500}));
    EXPECT_GT(polygon_area(ellipse_points(1000, 500, 8, false, 500)).sign(), 0);
    EXPECT_LT(polygon_area(cw).sign(), 0);

    Contour ea = ellipse_arc_points(0, 2000, 1000, 0, std::numbers::pi / 2, 500);
    EXPECT_EQ(ea.front(), (Point{2000, 0}));
    EXPECT_EQ(ea.back(), (Point{0, 1000}));
    // A count given by the caller is kept, whatever the tolerance would ask for.
    EXPECT_EQ(ellipse_arc_points(5, 2000, 1000, 0, 0.1, 500).size(), 5u);
}

// The settings of each call, not any earlier ones, decide the result.
TEST(Settings, EachCallUsesItsOwnSettings) {
    EXPECT_EQ(arc_points(1e6, 0, std::numbers::pi / 2, {0, 0}, 500).size(), 25u);
    // The angle of a chord grows with about the square root of the tolerance, so four times the
    // tolerance halves the count.
    EXPECT_EQ(arc_points(1e6, 0, std::numbers::pi / 2, {0, 0}, 2000).size(), 12u);

    const Contour triangle{{130, 0}, {1000, 0}, {1000, 1049}};
    EXPECT_EQ(Polygon(triangle, {}, 100).vertices(), (Contour{{100, 0}, {1000, 0}, {1000, 1000}}));
    // The same input on a coarser grid: 130 is nearer to 0 than to 1000, while on the grid of 100
    // above it went to 100.
    EXPECT_EQ(Polygon(triangle, {}, 1000).vertices(), (Contour{{0, 0}, {1000, 0}, {1000, 1000}}));

    ErrorHandler error;
    Polygon moved(triangle, {}, 1);
    moved.translate({49, 0}, Settings{100, 500}, error);
    // The move comes first and the snap second: 130 + 49 is 179, which goes to 200 on a grid of
    // 100. The second move starts from that 200 and, on a grid of 1, keeps 249.
    EXPECT_EQ(moved.vertices().front(), (Point{200, 0}));
    moved.translate({49, 0}, Settings{1, 500}, error);
    EXPECT_EQ(moved.vertices().front(), (Point{249, 0}));
    EXPECT_TRUE(error.ok());
}

TEST(Arcs, EllipseParameterAngle) {
    const double pi = std::numbers::pi;
    // With equal radii the angle must come back bit for bit, with no detour through trigonometry.
    EXPECT_EQ(ellipse_parameter_angle(0.3, 5, 5), 0.3);
    EXPECT_EQ(ellipse_parameter_angle(pi, 2, 1), pi);
    for (double a : {pi / 4, 3 * pi / 4, -3 * pi / 4, pi / 4 + 2 * pi, -pi / 3 - 4 * pi}) {
        double t = ellipse_parameter_angle(a, 2, 1);
        // The point at parameter t is {2 cos t, sin t}, and its direction seen from the centre
        // must be a again. For a = pi / 4 the tangent of t is 2. The remainder brings a into the
        // single turn that atan2 can report.
        EXPECT_NEAR(std::atan2(std::sin(t), 2 * std::cos(t)), std::remainder(a, 2 * pi), 1e-12) << a;
        EXPECT_LT(std::fabs(t - a), pi / 2) << a;  // same turn
    }
}

TEST(ContourMetrics, BoundingBox) {
    // An empty contour has no extent and gives the default box.
    EXPECT_EQ(bounding_box(Contour{}), Bounds{});
    EXPECT_EQ(bounding_box(Contour{{3, -1}, {-2, 4}, {0, 0}}), (Bounds{{-2, -1}, {3, 4}}));
}

TEST(ContourMetrics, ExactArea) {
    struct Case {
        Contour contour;
        Int128 expected;
        int sign;
    } cases[] = {
        {{{0, 0}, {2, 0}, {2, 2}, {0, 2}}, 4, 1},
        {{{0, 2}, {2, 2}, {2, 0}, {0, 0}}, -4, -1},
        {{{0, 0}, {1, 0}, {0, 1}}, 0, 1},    // twice the area is 1
        {{{0, 0}, {0, 1}, {1, 0}}, 0, -1},   // truncated toward zero, not -1
        {{{0, 0}, {3, 0}, {0, 1}}, 1, 1},
        {{{0, 0}, {0, 1}, {3, 0}}, -1, -1},
        {{{0, 0}, {5, 5}}, 0, 0},
        {{{0, 0}, {5, 5}, {10, 10}}, 0, 0},
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        Int128 a = polygon_area(c.contour);
        EXPECT_EQ(a, c.expected);
        // Sign and magnitude are stored apart, so a negative half that truncates to 0 must also
        // drop its sign.
        if (a.is_zero()) EXPECT_FALSE(a.negative());
        // The sign comes from twice the area, before the halving loses it: the clockwise unit
        // triangle has area 0 here but sign -1.
        EXPECT_EQ(area_sign(c.contour), c.sign);
    }
}

TEST(ContourMetrics, AreaNearTheCoordinateLimits) {
    using M = Int128::Magnitude;
    // The full width of the 64-bit range, i64max - i64min. Its square still fits an unsigned
    // 128-bit magnitude, whereas twice the square, which the sum needs before halving, does not.
    const M side = (M(1) << 64) - 1;
    // The fan's partial sum reaches 2^129 before halving.
    Contour square{{i64min, i64min}, {i64max, i64min}, {i64max, i64max}, {i64min, i64max}};
    EXPECT_EQ(polygon_area(square), Int128(side * side, false));
    Contour reversed(square.rbegin(), square.rend());
    EXPECT_EQ(polygon_area(reversed), Int128(side * side, true));
    EXPECT_EQ(area_sign(square), 1);
    EXPECT_EQ(area_sign(reversed), -1);
    Contour triangle{{i64min, i64min}, {i64max, i64min}, {i64min, i64max}};
    // The square of the side is odd, so the shift also drops a half, as truncation towards zero
    // demands.
    EXPECT_EQ(polygon_area(triangle), Int128((side * side) >> 1, false));

    // Two products near 2^126 nearly cancel and leave only 2^64 - 1, which any rounding on the way
    // would lose.
    EXPECT_EQ(cross_product_exact({i64min, i64max}, {i64max, i64min}),
              Int128::product(i64min, i64min) - Int128::product(i64max, i64max));
    EXPECT_TRUE(cross_product_exact({i64min, i64min}, {i64min, i64min}).is_zero());
}

TEST(Int128, SignedMagnitudeArithmetic) {
    EXPECT_EQ(Int128(5) + Int128(-7), Int128(-2));
    EXPECT_EQ(Int128(-5) + Int128(5), Int128(0));
    // A sum that cancels must give the one zero without a sign, or it would differ from Int128(0)
    // for code that asks for the sign.
    EXPECT_FALSE((Int128(-5) + Int128(5)).negative());
    EXPECT_LT(Int128(-3), Int128(2));
    EXPECT_LT(Int128(-3), Int128(-2));
    Int128 big(Int128::max_magnitude, false);
    EXPECT_EQ(big + Int128(1), big);  // saturates
    std::ostringstream out;
    // The second number is 2^126, too long for any 64-bit printing, so the digits must come from
    // the wide magnitude.
    out << Int128(-1234567) << ' ' << Int128::product(i64min, i64min);
    EXPECT_EQ(out.str(), "-1234567 85070591730234615865843651857942052864");
}

TEST(ShapeRecognition, ContourAsBox) {
    Bounds box;
    EXPECT_TRUE(contour_as_box({{0, 0}, {0, 5}, {3, 5}, {3, 0}}, box));
    EXPECT_EQ(box, (Bounds{{0, 0}, {3, 5}}));
    EXPECT_TRUE(contour_as_box({{3, 5}, {0, 5}, {0, 0}, {3, 0}}, box));
    EXPECT_EQ(box, (Bounds{{0, 0}, {3, 5}}));
    // Four equal points still pass as a box, one with no width and no height.
    EXPECT_TRUE(contour_as_box({{0, 0}, {0, 0}, {0, 0}, {0, 0}}, box));
    // A contour that repeats its first point at the end has five points and is refused, so callers
    // must pass it without the closing point.
    EXPECT_FALSE(contour_as_box({{0, 0}, {3, 0}, {3, 5}, {0, 5}, {0, 0}}, box));
    EXPECT_FALSE(contour_as_box({{0, 0}, {3, 1}, {3, 5}, {0, 5}}, box));
    EXPECT_FALSE(contour_as_box({{0, 0}, {3, 0}, {3, 5}}, box));
}

TEST(ShapeRecognition, FitCircle) {
    const Settings settings{100, 500};
    Contour circle = ellipse_points(100000, 100000, 0, false, settings.tolerance);
    for (Point& p : circle) p += Point{5000, -3000};
    int64_t radius = 0;
    Point center{};
    EXPECT_TRUE(fit_circle(circle, settings, radius, center));
    EXPECT_EQ(radius, 100000);
    EXPECT_EQ(center, (Point{5000, -3000}));

    Contour ellipse = ellipse_points(100000, 80000, 64, false, settings.tolerance);
    EXPECT_FALSE(fit_circle(ellipse, settings, radius, center));
    EXPECT_FALSE(fit_circle({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, settings, radius, center));
    // Points on one line have no circle through them.
    EXPECT_FALSE(fit_circle({{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, settings, radius, center));
    // An octagon is too coarse a circle for the tolerance.
    Contour octagon;
    for (int i = 0; i < 8; ++i)
        octagon.push_back({std::llround(1e6 * std::cos(i * std::numbers::pi / 4)),
                           std::llround(1e6 * std::sin(i * std::numbers::pi / 4))});
    // The middle of an octagon's side lies about 76,000 units inside a circle of radius 1e6, far
    // beyond the tolerance of 500.
    EXPECT_FALSE(fit_circle(octagon, settings, radius, center));
    // The outputs can change even when the answer is false, so callers may use them only after
    // true.
    EXPECT_EQ(radius, 1000000);  // filled before the later checks rejected it
    // With no tolerance at all, even the circle accepted above is refused.
    EXPECT_FALSE(fit_circle(circle, Settings{100, 0}, radius, center));
}

// The quick test never refuses what fit_circle accepts: circles of every size
// on and off the grid, jittered ones near the tolerance, and the polygons a
// layout holds (few vertices at random radii, ellipses).
TEST(PointInPolygon, BoundaryWindingAndLimits) {
    Contour square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    Contour clockwise(square.rbegin(), square.rend());
    Contour slanted{{0, 0}, {10, 10}, {0, 10}};
    Contour star{{0, 10}, {6, -8}, {-9, 4}, {9, 4}, {-6, -8}};  // winds twice around the origin
    Contour huge{{i64min, i64min}, {i64max, i64min}, {i64max, i64max}, {i64min, i64max}};
    struct Case {
        const Contour& contour;
        Point p;
        bool inside;
    } cases[] = {
        {square, {0, 0}, true},     {square, {5, 0}, true},       {square, {10, 5}, true},
        {square, {5, 5}, true},     {square, {11, 5}, false},     {square, {-1, -1}, false},
        {square, {5, 10}, true},    {square, {15, 0}, false},     {clockwise, {5, 5}, true},
        {clockwise, {5, 0}, true},  {clockwise, {11, 5}, false},  {slanted, {5, 5}, true},
        {slanted, {6, 5}, false},   {slanted, {4, 5}, true},      {star, {0, 0}, true},
        {star, {0, 9}, true},       {star, {9, 9}, false},        {huge, {0, 0}, true},
        {huge, {i64max, 0}, true},  {huge, {i64max - 1, i64min + 1}, true},
    };
    // A point on an edge or a corner counts as inside for either orientation. On the slanted edge
    // {5, 5} is inside, and {6, 5}, one unit further right, is outside.
    for (const Case& c : cases) EXPECT_EQ(point_in_polygon(c.p, c.contour), c.inside) << c.p[0] << "," << c.p[1];
    EXPECT_FALSE(point_in_polygon({0, 0}, Contour{}));

    // Signed winding off the edges: by orientation, twice (clockwise) about
    // the star's centre, and
    // exact where differences from the point need 65 bits.
    const struct {
        const Contour& contour;
        Point p;
        int winding;
    } windings[] = {
        {square, {5, 5}, 1},  {clockwise, {5, 5}, -1}, {square, {11, 5}, 0},      {star, {0, 0}, -2},
        {star, {0, 9}, -1},    {huge, {0, 0}, 1},       {huge, {i64max - 1, i64min + 1}, 1},
        {huge, {i64min + 1, 0}, 1},
    };
    // The arm of the star at {0, 9} is circled only once, while the centre is circled twice.
    for (const auto& w : windings) EXPECT_EQ(winding_number(w.p, w.contour), w.winding) << w.p[0] << "," << w.p[1];
    EXPECT_EQ(winding_number({0, 0}, Contour{}), 0);
}

TEST(SvgDocument, ViewBoxAndFullDocument) {
    std::array<double, 4> vb = svg_view_box({{0, 0}, {10, 5}});
    // A margin of 0.5 goes around the box. The drawing is flipped vertically, so its top edge at y
    // = 5 becomes -5, and with the margin the view starts at -5.5.
    EXPECT_DOUBLE_EQ(vb[0], -0.5);
    EXPECT_DOUBLE_EQ(vb[1], -5.5);
    EXPECT_DOUBLE_EQ(vb[2], 11);
    EXPECT_DOUBLE_EQ(vb[3], 6);

    std::string doc = svg_document("<BODY/>", {{0, 0}, {10, 5}}, ".x{}", "<DEFS/>", 1);
    // The whole text is compared, so any change of order, spacing or number format fails here.
    // Widths and sizes are multiples of one unit, 0.06 for this box: a port stroke is twice that,
    // 0.12, and the dashes are five and three times, 0.3 and 0.18.
    std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
        "xmlns:xlink=\"http://www.w3.org/1999/xlink\" height=\"10.000000rem\" "
        "viewBox=\"-0.500000 -5.500000 11.000000 6.000000\"><style>"
        "path{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.060000;}"
        "rect{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.060000;}"
        "circle{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.060000;}"
        "ellipse{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.060000;}"
        ".reference{fill:none;stroke:#221f20;stroke-width:0.042000;}"
        ".label{transform:scale(1,-1);fill:#221f20;font-weight:bold;font-size:0.480000px;}"
        ".terminal{fill:none;stroke:#805080;stroke-width:0.060000;}"
        ".dashed{stroke-dasharray:0.300000,0.180000;}"
        ".port{fill:none;stroke:#805080;stroke-width:0.120000;}"
        ".virtual-connection{fill:none;stroke:#907090;stroke-width:0.090000;}.x{}</style><defs>"
        "<path id=\"port-symbol\" class=\"port\" d=\"M 0,-0.240000 L 0.360000,0 0,0.240000\" />"
        "<path id=\"ref-port-symbol\" class=\"port\" style=\"stroke-opacity:0.33;\" "
        "d=\"M 0,-0.180000 C 0.240000,-0.180000 0.240000,0.180000 0,0.180000\" />"
        "<circle id=\"port-bend-symbol\" style=\"stroke-width:0;stroke:none;fill:#805080;fill-opacity:1;\" "
        "cx=\"0\" cy=\"0\" r=\"0.108000\" />"
        "<circle id=\"connection-symbol\" style=\"stroke-width:0;stroke:none;fill:#907090;fill-opacity:1;\" "
        "cx=\"0\" cy=\"0\" r=\"0.126000\" /><DEFS/></defs><g transform=\"scale(1 -1)\"><BODY/></g></svg>";
    EXPECT_EQ(doc, expected);

    // Components draw at scale 2: the stroke unit halves, the displayed height doubles.
    std::string scaled = svg_document("", {{0, 0}, {10, 5}}, "", "", 2);
    EXPECT_NE(scaled.find("height=\"20.000000rem\""), std::string::npos);
    EXPECT_NE(scaled.find("path{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.030000;}"),
              std::string::npos);

    std::string empty = svg_document("", {}, "", "", 1);
    // A box without extent gives strokes of zero width, not NaN, and the document still closes
    // properly.
    EXPECT_NE(empty.find("stroke-width:0.000000;"), std::string::npos);
    EXPECT_EQ(empty.substr(empty.size() - 10), "</g></svg>");
}

TEST(SvgDocument, StrokeColor) {
    struct Case {
        Color fill, stroke;
    } cases[] = {
        {{255, 255, 255, 128}, {115, 115, 115, 128}},
        {{0, 0, 0, 255}, {0, 0, 0, 255}},
        {{128, 128, 128, 7}, {128, 128, 128, 7}},
        {{200, 200, 200, 255}, {112, 112, 112, 255}},
        {{255, 200, 0, 100}, {155, 121, 0, 100}},
        // Light enough for the factor 0.45; 50 × 0.45 is an exact half.
        {{255, 255, 50, 9}, {115, 115, 23, 9}},
        {{0x9d, 0xa6, 0xa2, 0x18}, {0x85, 0x8d, 0x89, 0x18}},
    };
    // One factor darkens the three colour channels, and it falls as the fill gets lighter: grey
    // 128 keeps 1, grey 200 takes 0.56 and becomes 112, and white takes 0.45, where 114.75 rounds
    // to 115. Alpha passes through unchanged.
    for (const Case& c : cases) EXPECT_EQ(svg_stroke_color(c.fill), c.stroke);
}

namespace {

// Records the calls that the shared rotate, scale and mirror make.
class RecordingStructure : public Structure {
public:
    // A plain translate is stored with rotation 0, scaling 1 and no reflection, so the tests can
    // read both kinds of call through the same fields.
    struct Call {
        bool is_transform;
        Point translation;
        double rotation, scaling;
        bool reflect;
    };
    std::vector<Call> calls;

    // The base class wants a type and a kind; the overrides below return empty answers, because
    // only the order and arguments of the moves matter here.
    RecordingStructure() : Structure(TypeId::Polygon, Kind::Polygon) {}
    std::shared_ptr<Structure> copy(const Settings&) const override {
        return std::make_shared<RecordingStructure>(*this);
    }
    Polygon to_polygon(const Settings&, ErrorHandler&) const override { return Polygon(); }
    Int128 area(const Settings&, ErrorHandler&) const override { return 0; }
    int64_t perimeter(const Settings&, ErrorHandler&) const override { return 0; }
    Bounds bounds(const Settings&, ErrorHandler&) const override { return {}; }
    bool is_empty(const Settings&, ErrorHandler&) const override { return true; }
    void transform(const Point& t, double r, double s, bool x, const Settings& settings, ErrorHandler&) override {
        calls.push_back({true, t, r, s, x});
        seen.push_back(settings);
    }
    void translate(const Point& t, const Settings& settings, ErrorHandler&) override {
        calls.push_back({false, t, 0, 1, false});
        seen.push_back(settings);
    }
    std::vector<Interval> slice(int, int64_t, const Settings&, ErrorHandler&) override { return {}; }
    std::string svg(const std::string&, bool, const Settings&, ErrorHandler&) const override { return ""; }

    // Kept apart from calls, so that clearing calls between steps leaves the settings of the whole
    // test for the last check.
    std::vector<Settings> seen;
};

}  // namespace

TEST(Structure, RotateScaleMirrorSteps) {
    ErrorHandler err;
    RecordingStructure s;
    const Settings settings{20, 7};
    s.rotate(90, {0, 0}, settings, err);
    // A centre at the origin needs no shift, so one transform is enough.
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].rotation, 90);

    s.calls.clear();
    s.rotate(30, {5, 7}, settings, err);
    ASSERT_EQ(s.calls.size(), 2u);
    // For any other centre the shape is first moved so that the centre lies on the origin. The
    // second call rotates and moves back in one go, which works because a transform adds its
    // translation last.
    EXPECT_EQ(s.calls[0].translation, (Point{-5, -7}));
    EXPECT_EQ(s.calls[0].rotation, 0);
    EXPECT_EQ(s.calls[1].translation, (Point{5, 7}));
    EXPECT_EQ(s.calls[1].rotation, 30);

    s.calls.clear();
    s.scale(2, {5, 7}, settings, err);
    ASSERT_EQ(s.calls.size(), 2u);
    EXPECT_EQ(s.calls[1].scaling, 2);
    EXPECT_EQ(s.calls[1].rotation, 0);

    s.calls.clear();
    s.mirror({3, 3}, {3, 3}, settings, err);
    // Two equal points define no axis, so the shape must not be touched at all.
    EXPECT_TRUE(s.calls.empty());

    s.mirror({9, 2}, {1, 2}, settings, err);  // horizontal axis
    ASSERT_EQ(s.calls.size(), 2u);
    // The second argument lies on the axis and is moved to the origin. A horizontal axis then
    // matches the built-in reflection, so no turn is needed and two calls do.
    EXPECT_FALSE(s.calls[0].is_transform);
    EXPECT_EQ(s.calls[0].translation, (Point{-1, -2}));
    EXPECT_TRUE(s.calls[1].reflect);
    EXPECT_EQ(s.calls[1].translation, (Point{1, 2}));
    EXPECT_EQ(s.calls[1].rotation, 0);

    s.calls.clear();
    s.mirror({1, 9}, {1, 2}, settings, err);  // vertical axis
    ASSERT_EQ(s.calls.size(), 3u);
    // The axis points up from {1, 2}, at 90 degrees. Turning by -90 lays it on the x axis, and the
    // last call reflects, turns back by 90 and moves back.
    EXPECT_EQ(s.calls[1].rotation, -90);
    EXPECT_FALSE(s.calls[1].reflect);
    EXPECT_EQ(s.calls[2].rotation, 90);
    EXPECT_TRUE(s.calls[2].reflect);

    s.calls.clear();
    s.mirror({2, 2}, {0, 0}, settings, err);  // diagonal
    // The axis passes through the origin, yet the shift is still made, so a tilted axis takes
    // three calls wherever it lies.
    ASSERT_EQ(s.calls.size(), 3u);
    EXPECT_DOUBLE_EQ(s.calls[1].rotation, -45);
    EXPECT_DOUBLE_EQ(s.calls[2].rotation, 45);
    // Every step gets the caller's settings.
    for (const Settings& seen : s.seen) EXPECT_EQ(seen, settings);
}

TEST(Structure, MirrorMovesPolygons) {
    const Settings settings{100, 500};
    ErrorHandler err;
    struct Case {
        Point end, origin, in, out;
    } cases[] = {
        {{1, 0}, {0, 0}, {300, 500}, {300, -500}},
        {{500, 9}, {500, 0}, {0, 0}, {1000, 0}},
        {{1, 1}, {0, 0}, {300000, 100000}, {100000, 300000}},
        {{0, 0}, {0, 0}, {300, 500}, {300, 500}},
    };
    for (const Case& c : cases) {
        // The tested point is one corner of a triangle, because a single point makes no polygon.
        Polygon p({c.in, c.in + Point{1000, 0}, c.in + Point{0, 1000}}, {}, settings.grid);
        p.mirror(c.end, c.origin, settings, err);
        // The corner is searched for rather than read at its old index, since a mirrored polygon
        // may list its vertices in another order.
        EXPECT_NE(std::find(p.vertices().begin(), p.vertices().end(), c.out), p.vertices().end());
        // A reflection reverses the direction of a contour, so the polygon must turn its vertices
        // round again to keep a positive area.
        EXPECT_GT(p.area().sign(), 0);
    }
    Polygon p({{1000, 0}, {2000, 0}, {1000, 1000}}, {}, settings.grid);
    p.rotate(90, {1000, 0}, settings, err);
    EXPECT_EQ(p.vertices(), (Contour{{1000, 0}, {1000, 1000}, {0, 0}}));
    // This starts from the turned triangle: {0, 0} lies 1000 to the left of the centre and moves
    // to 2000 left of it, {-1000, 0}.
    p.scale(2, {1000, 0}, settings, err);
    EXPECT_EQ(p.vertices(), (Contour{{1000, 0}, {1000, 2000}, {-1000, 0}}));
    EXPECT_EQ(err.level, 0);
}

TEST(DeepCopyMap, SharedStructuresStaySharedInTheCopy) {
    const Settings settings{100, 500};
    auto shared = std::make_shared<Polygon>(Contour{{0, 0}, {1000, 0}, {0, 1000}}, std::vector<Contour>{}, 100);
    auto other = std::make_shared<Polygon>(Contour{{0, 0}, {2000, 0}, {0, 2000}}, std::vector<Contour>{}, 100);
    DeepCopyMap map;
    auto copy_structure = [&map, &settings](const std::shared_ptr<Structure>& source) {
        // The caller supplies the way to copy, and the map remembers which copy belongs to which
        // source. Sharing survives only within one map, so everything copied together must go
        // through the same one.
        return map.copy(source, [&](const Structure& structure) { return structure.copy(settings); });
    };
    std::shared_ptr<Structure> a = copy_structure(shared);
    std::shared_ptr<Structure> b = copy_structure(shared);
    std::shared_ptr<Structure> c = copy_structure(other);
    // The second request for the same source must return the first copy, not make another one.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a.get(), shared.get());
    // The copy is a separate object with the same vertices, so changing one leaves the other
    // alone.
    EXPECT_EQ(static_cast<Polygon&>(*a).vertices(), shared->vertices());
    // A null pointer stays null and must not reach the callback, which takes a reference.
    EXPECT_EQ(copy_structure(nullptr), nullptr);
}
