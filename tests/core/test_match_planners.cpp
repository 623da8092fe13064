// The pure planners of length matching: targets, insert arithmetic, insert
// corners, the fan and riser plan and the bend census.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "matching/CensusPlan.hpp"
#include "matching/FanPlan.hpp"
#include "matching/InsertArithmetic.hpp"
#include "matching/InsertCorners.hpp"

using namespace zelk;

namespace {

// Checks the length-matching planners on small cases that can be worked out by hand. Many of them
// share a circular bend of radius 5, and the −2.146 by which it changes a corner's length runs
// through the insert, riser and census numbers. Fan tests go in two steps: fan_layout fills a
// layout from the entries, then plan_risers takes that layout with the same entries. Refusals show
// as an empty, false or not-ok result, often with a text in an ErrorHandler or in the plan. Points
// are given in micrometres and held as integers.
constexpr double pi = std::numbers::pi;

// A circular bend of radius 5 in the length objective.
BendModel circular_bend(double radius = 5) { return {pi / 2 * radius, radius, 1, 1, -1}; }

// Rounds to the nearest unit of 1e-5 µm: 42.5 becomes 4250000 and 1e-7 becomes 0. The grid of 100
// units passed to the planners below is therefore 0.001 µm.
Point um(double x, double y) { return {{std::llround(x * 1e5), std::llround(y * 1e5)}}; }

std::vector<Point> um_points(std::initializer_list<std::pair<double, double>> points) {
    std::vector<Point> out;
    for (auto [x, y] : points) out.push_back(um(x, y));
    return out;
}

FanEntry entry(double sx, double sy, double ex, double ey) {
    FanEntry e;
    e.start = um(sx, sy);
    e.end = um(ex, ey);
    return e;
}

FanEntry census_entry(double length, int32_t bends) {
    FanEntry e;
    e.length = length;
    e.bends = bends;
    return e;
}

}  // namespace

struct TargetCase {
    // Without targets, the nets meet at the largest length plus offset, and each result has its
    // own offset taken off again: {10, 12} with {3, 0} gives sums 13 and 12, so the results are 13
    // − 3 = 10 and 13 − 0 = 13. Refused input expects an empty result.
    std::vector<double> lengths, targets, offsets, expected;
    const char* message;
};

class MatchTargets : public testing::TestWithParam<TargetCase> {};

TEST_P(MatchTargets, Resolve) {
    const TargetCase& c = GetParam();
    ErrorHandler error;
    EXPECT_EQ(match_resolve_targets(c.lengths, c.targets, c.offsets, error), c.expected);
    EXPECT_EQ(error.message, c.message);
}

// When targets and offsets both have the wrong count, the offsets are reported. An empty group
// accepts a single target without an error, but not two.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTargets,
    testing::Values(TargetCase{{10, 12, 11}, {}, {}, {12, 12, 12}, ""},
                    TargetCase{{10, 12}, {}, {3, 0}, {10, 13}, ""},
                    TargetCase{{10, 12}, {20}, {1, 2}, {19, 18}, ""},
                    TargetCase{{10, 12}, {15, 16}, {}, {15, 16}, ""},
                    TargetCase{{10, 12}, {15, 16, 17}, {}, {}, "Matching targets must be a single value or one value per net."},
                    TargetCase{{10, 12}, {15, 16, 17}, {1}, {}, "Matching offsets must have one value per net."},
                    TargetCase{{}, {5}, {}, {}, ""},
                    TargetCase{{}, {5, 6}, {}, {}, "Matching targets must be a single value or one value per net."},
                    TargetCase{{}, {}, {1}, {}, "Matching offsets must have one value per net."}));

TEST(MatchTargets, NanSumsOnlyStandWhenFirst) {
    ErrorHandler error;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A comparison with NaN is false, so a running maximum that starts at 10 passes over the NaN
    // and ends at 12. Started from NaN, as below, it is not replaced by 10.
    EXPECT_EQ(match_resolve_targets({10, nan, 12}, {}, {}, error), (std::vector<double>{12, 12, 12}));
    auto first = match_resolve_targets({nan, 10}, {}, {}, error);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(std::isnan(first[0]) && std::isnan(first[1]));
}

TEST(InsertArithmetic, CircularBendLengths) {
    const BendModel bend = circular_bend();
    // The arc replaces a corner of two straight runs of 5, so each bend changes the length by
    // 7.854 − 10 = −2.146.
    const double e = 5 * (pi / 2 - 2);
    EXPECT_NEAR(bend.bend_excess(), e, 1e-12);
    EXPECT_NEAR(insert_delta(trombone_insert, 1, bend, 10), 20 + 4 * e, 1e-12);
    EXPECT_NEAR(insert_delta(trombone_insert, 1, bend, 10), 11.4159265, 1e-6);
    // The least depth is twice the radius, here 10. Four bends make one finger, eight make two,
    // and six make a staircase, whose four depths give 40 − 6 × 2.146 = 27.124.
    EXPECT_NEAR(least_insert_delta(4, bend), 20 + 4 * e, 1e-12);
    EXPECT_NEAR(least_insert_delta(8, bend), 2 * (20 + 4 * e), 1e-12);
    EXPECT_NEAR(least_insert_delta(6, bend), 40 + 6 * e, 1e-12);
    for (int64_t bends : {5, 2, 10, 14, -4}) EXPECT_EQ(least_insert_delta(bends, bend), -1) << bends;
    EXPECT_EQ(least_insert_delta(0, bend), 0);
    // Counts of 0 or less are one finger; depths count by their size.
    for (int32_t count : {0, -3}) EXPECT_EQ(insert_delta(trombone_insert, count, bend, 12), insert_delta(trombone_insert, 1, bend, 12));
    // A staircase ignores its count, so 1 and 7 agree.
    EXPECT_EQ(insert_delta(staircase_insert, 1, bend, -12), insert_delta(staircase_insert, 7, bend, 12));
}

TEST(InsertArithmetic, DepthInvertsDeltaAboveTheLeastDepth) {
    BendModel bend = circular_bend(3);
    bend.index_x = 2.4;
    bend.index_y = 2.2;
    for (int axis : {-1, 0, 1}) {
        bend.axis = axis;
        for (uint8_t kind : {trombone_insert, staircase_insert})
            for (int32_t count : {1, 3})
                for (double depth : {6.0, 7.5, 40.0}) {
                    const double delta = insert_delta(kind, count, bend, depth);
                    EXPECT_NEAR(insert_depth(kind, count, bend, delta), depth, 1e-9);
                }
        // A wanted length below the least one still gets the least depth.
        EXPECT_EQ(insert_depth(trombone_insert, 1, bend, -100), 6.0);
        EXPECT_EQ(insert_depth(staircase_insert, 1, bend, -50), 6.0);
    }
}

TEST(InsertCorners, TromboneFinger) {
    ErrorHandler error;
    EXPECT_EQ(trombone_corners(um(0, 0), um(100, 0), 0, 1, 50, 15, 20, 0, 100, error),
              um_points({{0, 0}, {42.5, 0}, {42.5, 20}, {57.5, 20}, {57.5, 0}, {100, 0}}));
    // Reversed leg: the first run is at 57.5.
    EXPECT_EQ(trombone_corners(um(100, 0), um(0, 0), 0, 0, 50, 15, 20, 0, 100, error),
              um_points({{100, 0}, {57.5, 0}, {57.5, 20}, {42.5, 20}, {42.5, 0}, {0, 0}}));
    // Other side, and a vertical leg.
    EXPECT_EQ(trombone_corners(um(0, 0), um(100, 0), 0, -1, 50, 15, -20, 0, 100, error),
              um_points({{0, 0}, {42.5, 0}, {42.5, -20}, {57.5, -20}, {57.5, 0}, {100, 0}}));
    EXPECT_EQ(trombone_corners(um(0, 0), um(0, 100), 1, 1, 50, 15, 20, 0, 100, error),
              um_points({{0, 0}, {0, 42.5}, {20, 42.5}, {20, 57.5}, {0, 57.5}, {0, 100}}));
    EXPECT_TRUE(error.ok());
}

TEST(InsertCorners, FingersSpreadAndRiseOnTheGrid) {
    ErrorHandler error;
    // Three fingers share the width of 75 with two gaps of 15, so each is (75 − 30) / 3 = 15 wide.
    // They start 30 apart, the first at 100 − 37.5 = 62.5.
    auto points = trombone_corners(um(0, 0), um(200, 0), 0, 3, 100, 75, 10, 15, 100, error);
    ASSERT_EQ(points.size(), 14u);
    // Width 15, finger centres at 70, 100, 130.
    EXPECT_EQ(points[1], um(62.5, 0));
    EXPECT_EQ(points[5], um(92.5, 0));
    EXPECT_EQ(points[12], um(137.5, 0));
    auto two = trombone_corners(um(0, 0), um(200, 0), 0, 2, 100, 40, 10.0004, 10, 100, error);
    ASSERT_EQ(two.size(), 10u);
    // The rounding keeps the total: 2 × 10.0004 = 20.0008 goes to 20.001, shared as 10.000 and
    // 10.001. Rounding each finger by itself would give 20.000.
    EXPECT_EQ(two[2][1], 1000000);
    EXPECT_EQ(two[6][1], 1000100);
    // A sloped leg: the fingers stand on it.
    auto sloped = trombone_corners(um(0, 0), um(100, 10), 0, 1, 50, 20, 5, 0, 100, error);
    EXPECT_EQ(sloped[1], um(40, 4));
    EXPECT_EQ(sloped[2], um(40, 9));
    EXPECT_TRUE(error.ok());
}

TEST(InsertCorners, Staircase) {
    ErrorHandler error;
    EXPECT_EQ(staircase_corners(um(0, 0), um(100, 0), 0, 50, 20, 10, 100, error),
              um_points({{0, 0}, {40, 0}, {40, 10}, {50, 10}, {50, 20}, {60, 20}, {60, 0}, {100, 0}}));
    // The climb begins at the end that is met first, so the full drop of 20 is now at 40 and not
    // at 60. This is not the first shape walked backwards.
    EXPECT_EQ(staircase_corners(um(100, 0), um(0, 0), 0, 50, 20, 10, 100, error),
              um_points({{100, 0}, {60, 0}, {60, 10}, {50, 10}, {50, 20}, {40, 20}, {40, 0}, {0, 0}}));
    EXPECT_TRUE(error.ok());
    // A depth of 1e15 µm is 1e20 units, beyond the roughly 9.2e18 of a 64-bit integer.
    EXPECT_TRUE(staircase_corners(um(0, 0), um(100, 0), 0, 50, 20, 1e15, 100, error).empty());
    EXPECT_EQ(error.message, "Insert corners lie outside the coordinate range.");
}

TEST(FanLayout, RecognisesOrderedFans) {
    FanLayout layout;
    std::vector<FanEntry> fan = {entry(0, 0, 100, 5), entry(0.0005, 10, 100, 15), entry(0, 20, 100.0009, 25)};
    EXPECT_FALSE(fan_layout({fan[0], fan[1]}, layout));
    ASSERT_TRUE(fan_layout(fan, layout));
    EXPECT_EQ(layout.axis, 0);
    EXPECT_EQ(layout.start_line, 0);
    EXPECT_EQ(layout.end_line, 100);
    EXPECT_EQ(layout.start_offsets, (std::vector<double>{0, 10, 20}));
    EXPECT_EQ(layout.end_offsets, (std::vector<double>{5, 15, 25}));
    // Listed in another order: offsets stay in entry order.
    ASSERT_TRUE(fan_layout({fan[2], fan[0], fan[1]}, layout));
    EXPECT_EQ(layout.start_offsets, (std::vector<double>{20, 0, 10}));
    std::vector<FanEntry> reversed = {entry(100, 5, 0, 0), entry(100, 15, 0, 10), entry(100, 25, 0, 20)};
    EXPECT_FALSE(fan_layout(reversed, layout));
    // Starts go 0, 10, 20 but ends go 15, 5, 25, so the first two members cross.
    EXPECT_FALSE(fan_layout({entry(0, 0, 100, 15), entry(0, 10, 100, 5), entry(0, 20, 100, 25)}, layout));
    // 1e-7 rounds to 0 in um(), so two members start at the same offset, and equal offsets are
    // refused.
    EXPECT_FALSE(fan_layout({entry(0, 0, 100, 5), entry(0, 1e-7, 100, 15), entry(0, 20, 100, 25)}, layout));
    EXPECT_FALSE(fan_layout({entry(0, 0, 100, 5), entry(0.002, 10, 100, 15), entry(0, 20, 100, 25)}, layout));
    // Along y.
    ASSERT_TRUE(fan_layout({entry(0, 0, 5, 50), entry(10, 0, 15, 50), entry(20, 0, 25, 50)}, layout));
    EXPECT_EQ(layout.axis, 1);
    EXPECT_EQ(layout.end_line, 50);
}

TEST(RiserPlan, LengthsLevelsAndRisers) {
    FanLayout layout;
    std::vector<FanEntry> fan = {entry(0, 0, 200, 10), entry(0, 10, 200, 15), entry(0, 20, 200, 20)};
    ASSERT_TRUE(fan_layout(fan, layout));
    const BendModel bend = circular_bend();
    const RiserPlan plan = plan_risers(0, 5, layout, fan, bend, {}, 100);
    ASSERT_TRUE(plan.ok) << plan.message;
    const double d4 = 4 * bend.bend_excess();
    // The first member's least travel: 2 × (20 + 5 + 1) − 10 = 42.
    const double least = 42 + 200 + d4;
    // The plan lies 0.05 above the least length, plus fewer than 16 trial steps of 0.001 / 8 taken
    // to fit the levels to the grid.
    EXPECT_GE(plan.length, least + 0.05 - 1e-12);
    EXPECT_LT(plan.length, least + 0.05 + 16 * 0.001 / 8);
    for (size_t i = 0; i < 3; ++i) {
        const double s = layout.start_offsets[i], e = layout.end_offsets[i];
        // Each member rises to its level, crosses 200 and falls to its end, over four bends. With
        // a travel of 42.05 the levels are (42.05 + start + end) / 2: about 26.025, 33.525 and
        // 41.025.
        EXPECT_NEAR((plan.levels[i] - s) + (plan.levels[i] - e) + 200 + d4, plan.length, 1e-9);
    }
    // All up: ordered by falling level, the highest first.
    EXPECT_GT(plan.levels[2], plan.levels[1]);
    // The highest member takes the outermost risers, 7 in from either end, and each lower one
    // stands 6.5 further in. The order prevents crossings: the first member rises through offsets
    // 10 and 20 at x = 20, after the others have left them at 13.5 and 7.
    EXPECT_EQ(plan.first_risers[2], 7);
    EXPECT_EQ(plan.second_risers[2], 193);
    EXPECT_EQ(plan.first_risers[1], 13.5);
    EXPECT_EQ(plan.first_risers[0], 20);
    EXPECT_EQ(plan_risers(500, 5, layout, fan, bend, {}, 100).length > 500.05 - 1e-12, true);
}

TEST(RiserPlan, Refusals) {
    FanLayout layout;
    // On a span of 40, risers at 7, 13.5 and 20 mirror to 33, 26.5 and 20, so the innermost pair
    // would fall on the same place.
    std::vector<FanEntry> fan = {entry(0, 0, 40, 10), entry(0, 10, 40, 15), entry(0, 20, 40, 20)};
    ASSERT_TRUE(fan_layout(fan, layout));
    const BendModel bend = circular_bend();
    RiserPlan plan = plan_risers(0, 5, layout, fan, bend, {}, 100);
    EXPECT_FALSE(plan.ok);
    EXPECT_EQ(plan.message, "ride_bus: x budget exhausted (riser blocks overlap)");
    // A refused plan has no levels or risers but still carries a length, so ok has to be checked
    // first.
    EXPECT_TRUE(plan.levels.empty() && plan.first_risers.empty());
    EXPECT_GT(plan.length, 0);
    EXPECT_EQ(plan_risers(0, 5, layout, fan, bend, {1, 2}, 100).message, "ride_bus: fan does not describe this group");
    EXPECT_EQ(plan_risers(0, 5, layout, {fan[0], fan[1]}, bend, {}, 100).message,
              "ride_bus: fan does not describe this group");
    // The middle member runs down from 12 to 11 between two that run up.
    std::vector<FanEntry> mixed = {entry(0, 0, 200, 10), entry(0, 12, 200, 11), entry(0, 30, 200, 40)};
    ASSERT_TRUE(fan_layout(mixed, layout));
    EXPECT_EQ(plan_risers(0, 5, layout, mixed, bend, {}, 100).message,
              "ride_bus: up/down groups share a transverse band");
}

TEST(RiserPlan, GridFitIsTheBestCandidate) {
    FanLayout layout;
    std::vector<FanEntry> fan = {entry(0, 0, 300, 3.3337), entry(0, 10.0001, 300, 17.77), entry(0, 25.1234, 300, 31)};
    ASSERT_TRUE(fan_layout(fan, layout));
    BendModel bend = circular_bend(7);
    const RiserPlan plan = plan_risers(100, 3, layout, fan, bend, {0.25, 0, 1.5}, 100);
    ASSERT_TRUE(plan.ok) << plan.message;
    // Gives the largest change in length caused by rounding the levels to the grid. The factor 2
    // is there because moving a level changes both the rise and the fall.
    auto error_at = [&](double length) {
        double worst = 0;
        for (size_t i = 0; i < 3; ++i) {
            const double access = i == 0 ? 0.25 : i == 2 ? 1.5 : 0;
            const double t = length - access - 4 * bend.bend_excess() - 300;
            const double c = (layout.start_offsets[i] + layout.end_offsets[i] + t) / 2;
            worst = std::max(worst, std::fabs(std::round(c / 0.001) * 0.001 - c) * 2);
        }
        return worst;
    };
    // Every member goes up: the least travel is 2 × (31 + 3 + 1) − (start + end).
    double longest = 0;
    for (size_t i = 0; i < 3; ++i) {
        const double access = i == 0 ? 0.25 : i == 2 ? 1.5 : 0;
        // The first member decides, with 70 − 3.3337 = 66.6663 of travel against 42.2299 and
        // 13.8766. The floor of 6 is not reached here.
        const double travel = std::max(70 - layout.start_offsets[i] - layout.end_offsets[i], 6.0);
        longest = std::max(longest, travel + 300 + access + 4 * bend.bend_excess());
    }
    const double base = std::max(longest, 100.0) + 0.05;
    int chosen = -1;
    // Sixteen steps of 0.001 / 8 cover 0.002 of length. That moves a level by 0.001, one full grid
    // step, after which the rounding errors repeat.
    for (int k = 0; k < 16; ++k)
        if (std::fabs(plan.length - (base + k * 0.001 / 8)) < 1e-9) chosen = k;
    ASSERT_GE(chosen, 0);
    for (int k = 0; k < 16; ++k) {
        if (k < chosen) EXPECT_GT(error_at(base + k * 0.001 / 8), error_at(plan.length) - 1e-12) << k;
        EXPECT_GE(error_at(base + k * 0.001 / 8), error_at(plan.length) - 1e-12) << k;
    }
}

TEST(CensusPlan, Rungs) {
    const BendModel bend = circular_bend();
    EXPECT_EQ(plan_census({}, bend, 0.001).message, "bend_count: empty group");
    EXPECT_EQ(plan_census({census_entry(1, 1), census_entry(1, 2)}, bend, 0.001).message,
              "bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)");
    CensusPlan equal = plan_census({census_entry(100, 2), census_entry(100.0005, 2)}, bend, 0.001);
    ASSERT_TRUE(equal.ok);
    EXPECT_EQ(equal.K, 2);
    EXPECT_EQ(equal.T, 100.0005);
    EXPECT_EQ(equal.added, (std::vector<int32_t>{0, 0}));

    // The shorter members need inserts, and since all counts must stay equal, the longest takes
    // four bends too. T is 101 + 11.416 + 0.05 = 112.466.
    CensusPlan lifted = plan_census({census_entry(100, 2), census_entry(101, 2), census_entry(100, 2)}, bend, 0.001);
    ASSERT_TRUE(lifted.ok);
    EXPECT_EQ(lifted.K, 6);
    EXPECT_DOUBLE_EQ(lifted.T, 101 + least_insert_delta(4, bend) + 0.05);
    EXPECT_EQ(lifted.added, (std::vector<int32_t>{4, 4, 4}));

    // K = 6 would leave the second member at 70 without an insert, while the first needs at least
    // 50 + 27.124. K = 8 and K = 10 ask for 2 and 10 bends, which no insert makes, so 12 is next.
    CensusPlan twelve = plan_census({census_entry(50, 0), census_entry(70, 6)}, bend, 0.001);
    ASSERT_TRUE(twelve.ok);
    EXPECT_EQ(twelve.K, 12);
    EXPECT_DOUBLE_EQ(twelve.T, std::max(50 + least_insert_delta(12, bend), 70 + least_insert_delta(6, bend)) + 0.05);
    EXPECT_EQ(twelve.added, (std::vector<int32_t>{12, 6}));

    CensusPlan six = plan_census({census_entry(50, 0), census_entry(70, 2)}, bend, 0.001);
    ASSERT_TRUE(six.ok);
    EXPECT_EQ(six.K, 6);
    EXPECT_EQ(six.added, (std::vector<int32_t>{6, 4}));

    // K = 12 would ask for 12, 10 and 2 bends, and neither 10 nor 2 has an insert.
    EXPECT_EQ(plan_census({census_entry(1, 0), census_entry(1, 2), census_entry(1, 10)}, bend, 0.001).message,
              "bend_count: no representable K ladder rung");
}

TEST(CensusPlan, MessageAndExtremeCounts) {
    const BendModel bend = circular_bend();
    // K = 4 leaves the second member, 0.05 short, without an insert; K = 6
    // would add 2 bends to it; K = 8 gives both an insert.
    const double second = 123.456789 - 0.05 - least_insert_delta(4, bend);
    CensusPlan plan = plan_census({census_entry(0, 0), census_entry(second, 4)}, bend, 0.001);
    ASSERT_TRUE(plan.ok) << plan.message;
    EXPECT_EQ(plan.K, 8);
    EXPECT_EQ(plan.added, (std::vector<int32_t>{8, 4}));
    EXPECT_EQ(plan.message, "bend_count K=8 T=123.457");
    EXPECT_EQ(plan_census({census_entry(1e-7, 0)}, bend, 0.001).message, "bend_count K=0 T=1e-07");
    // Counts at the end of the 32-bit range neither overflow nor loop.
    const int32_t top = std::numeric_limits<int32_t>::max();
    // Both counts are odd, so parity does not refuse them. K = top would ask 2 bends of the second
    // member, and a larger K does not fit in 32 bits.
    EXPECT_FALSE(plan_census({census_entry(1, top), census_entry(2, top - 2)}, bend, 0.001).ok);
    // The distance from the smallest 32-bit value to 0 is 2^31, one more than the type can hold.
    EXPECT_FALSE(plan_census({census_entry(1, std::numeric_limits<int32_t>::min()), census_entry(1, 0)}, bend, 0.001).ok);
}
