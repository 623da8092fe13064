// Planners and helpers of route-time matching that need no router: piece
// measurement, insert plans on a measured route, shared windows and the
// bus arm polyline.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "matching/InsertPlanning.hpp"
#include "matching/RouteEdits.hpp"
#include "matching/RouteMatch.hpp"

using namespace zelk;

namespace {

constexpr double pi = std::numbers::pi;

// The length is a quarter circle, 7.854 µm for radius 5. With both indices at 1 a measured length
// equals the geometric one. Axis -1 stands for neither x (0) nor y (1).
BendModel circular_bend(double radius = 5) { return {pi / 2 * radius, radius, 1, 1, -1}; }

// There are 100000 units to the micrometre. Rounding matters because a decimal such as 12.346 may
// fall just below its whole number of units after the multiplication, and a plain cast would lose
// one unit.
Point um(double x, double y) { return {{std::llround(x * 1e5), std::llround(y * 1e5)}}; }

Port port_at(double x, double y, double direction) { return Port(um(x, y), direction, 0, nullptr, true, false, 100); }

// A measured route through the corner points (µm): every corner is a
// section, each leg the straight between consecutive corners.
RouteMeasure measured(std::initializer_list<std::pair<double, double>> corners) {
    // Leg i owns ports 2i and 2i + 1 and records the first of them along with the section that
    // follows it. Directions are 0 and 180 even on vertical legs, so a planner has to read the
    // axis from the port centres. Corners take no length: the total is the plain sum of the legs.
    RouteMeasure route;
    std::vector<std::pair<double, double>> points(corners);
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        const auto [x0, y0] = points[i];
        const auto [x1, y1] = points[i + 1];
        route.ports.push_back(port_at(x0, y0, 0));
        route.ports.push_back(port_at(x1, y1, 180));
        const double length = std::hypot(x1 - x0, y1 - y0);
        route.legs.push_back({length, 2 * i, i + 1});
        route.length += length;
    }
    return route;
}

}  // namespace

TEST(RouteMeter, StraightsTakeTheIndexOfTheirAxis) {
    RouteMeter meter;
    double value = 0;
    ErrorHandler error;
    // The first index applies along x and the second along y, so the same 20 µm measure 20 × 2.4 =
    // 48 and 20 × 2.5 = 50.
    const StraightIndex index{2.4, 2.5};
    ASSERT_TRUE(measure_piece(port_at(0, 0, 180), port_at(20, 0, 0), meter, {}, index, value, error));
    EXPECT_NEAR(value, 48, 1e-9);
    ASSERT_TRUE(measure_piece(port_at(0, 0, 270), port_at(0, 20, 90), meter, {}, index, value, error));
    EXPECT_NEAR(value, 50, 1e-9);
    EXPECT_FALSE(error.has_error());
}

TEST(RouteMeter, RefusedLinks) {
    RouteMeter meter;
    double value = 0;
    struct Case {
        Port from, to;
        const char* message;
    };
    // In order: opposite ports 3 µm out of line, with no S-bend maker given; a target behind the
    // start; and directions 180 and 90, which are not opposite.
    const Case cases[] = {
        {port_at(0, 0, 180), port_at(20, 3, 0), "Cannot measure a route: offset connection without an s-bend."},
        {port_at(0, 0, 180), port_at(-20, 0, 0), "Cannot measure a route: unconnectable path events."},
        {port_at(0, 0, 180), port_at(20, 20, 90), "Cannot measure a route: unconnectable path events."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        EXPECT_FALSE(measure_piece(c.from, c.to, meter, {}, {1, 1}, value, error));
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(RouteMeter, TurnedCopiesOnlyWhenTheIndicesDiffer) {
    RouteMeter meter;
    std::vector<std::string> seen;
    // The stub records which component is measured, so the test can tell the piece itself from its
    // turned copy.
    meter.measure = [&](const std::shared_ptr<Component>& c) {
        seen.push_back(c->name);
        return 1.0;
    };
    auto piece = std::make_shared<Component>("bend", nullptr);
    meter.measure_piece(piece, 1);
    EXPECT_TRUE(meter.turned.empty());
    // Until here the two indices agreed, so a piece along y could be measured as it stands. Once
    // they differ it has to be turned first, or it would be measured with the wrong index.
    meter.index_y = 2;
    meter.measure_piece(piece, 1);
    meter.measure_piece(piece, 1);
    meter.measure_piece(piece, 0);
    // Two measurements along y made one copy but called the measure twice: the turned component is
    // kept, not its value. Along x the piece itself is used.
    ASSERT_EQ(meter.turned.size(), 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"bend", "bend_TURNED", "bend_TURNED", "bend"}));
    EXPECT_EQ(meter.turned.begin()->second->references.front()->rotation, 90);
    // The stub reads the name of its argument, so a null piece has to be answered with 0 before
    // the stub is reached.
    EXPECT_EQ(meter.measure_piece(nullptr, 1), 0);
}

TEST(InsertPlans, HostLegChoiceAndRefusals) {
    const BendModel bend = circular_bend();
    // Two corners: no interior leg.
    EXPECT_EQ(plan_trombone(measured({{0, 0}, {50, 0}, {50, 50}}), bend, 200, 5, 100).note,
              "insert: the route has no leg outside its access regions");
    // The same route as above, 100 µm long against a target of 10. This reason is given although
    // the route has no interior leg either, so the length is compared first.
    EXPECT_EQ(plan_trombone(measured({{0, 0}, {50, 0}, {50, 50}}), bend, 10, 5, 100).note,
              "insert: the route already reaches the target");
    // A diagonal interior leg never hosts.
    EXPECT_EQ(plan_trombone(measured({{0, 0}, {10, 0}, {60, 50}, {70, 50}}), bend, 500, 5, 100).note,
              "insert: no leg is long enough to host the insert");
    // Radius 5, gap 5: a single trombone needs 2 × 7 + 15 = 29 µm.
    const InsertPlan fits = plan_trombone(measured({{0, 0}, {10, 0}, {10, 29}, {20, 29}}), bend, 200, 5, 100);
    ASSERT_TRUE(fits.ok) << fits.note;
    // The host is the leg from (10, 0) to (10, 29): vertical, centred at y = 14.5 on the track x =
    // 10. The margin of 7 is kept at each end.
    EXPECT_EQ(fits.vertical, 1);
    EXPECT_DOUBLE_EQ(fits.centre, 14.5);
    EXPECT_DOUBLE_EQ(fits.track, 10);
    EXPECT_DOUBLE_EQ(fits.margin, 7);
    // The limit is inclusive: 29 µm fits exactly, and a leg 0.01 µm shorter is refused.
    EXPECT_EQ(plan_trombone(measured({{0, 0}, {10, 0}, {10, 28.99}, {20, 28.99}}), bend, 200, 5, 100).note,
              "insert: no leg is long enough to host the insert");
    // Equal interior legs: the earlier one hosts.
    const InsertPlan tie =
        plan_trombone(measured({{0, 0}, {10, 0}, {10, 40}, {50, 40}, {50, 80}, {60, 80}}), bend, 500, 5, 100);
    ASSERT_TRUE(tie.ok);
    // Legs 1, 2 and 3 are all 40 µm long; legs 0 and 4 are the ends of the route and cannot host.
    EXPECT_EQ(tie.leg, 1u);
}

TEST(InsertPlans, DepthOnTheGridMatchesTheDelta) {
    const BendModel bend = circular_bend();
    const RouteMeasure route = measured({{0, 0}, {10, 0}, {10, 100}, {20, 100}});
    for (double delta : {25.0, 31.3, 57.77}) {
        const InsertPlan plan = plan_trombone(route, bend, route.length + delta, 5, 100);
        ASSERT_TRUE(plan.ok);
        // The grid is 0.001 µm: the depth is on it and the delta within half
        // of what one step changes.
        EXPECT_NEAR(plan.depth * 1000, std::round(plan.depth * 1000), 1e-6);
        // The insert reaches out across its host leg, so its bends are modelled on the other axis:
        // 1 - 1 = 0 for this vertical leg. A trombone goes out and back, so one grid step of depth
        // changes the length by 0.002.
        BendModel model = bend;
        model.axis = 1 - plan.vertical;
        EXPECT_NEAR(insert_delta(trombone_insert, 1, model, plan.depth), delta, 0.002);
    }
}

TEST(InsertPlans, BendInserts) {
    const BendModel bend = circular_bend();
    const RouteMeasure route = measured({{0, 0}, {10, 0}, {10, 200}, {20, 200}});
    const double target = route.length + 100;
    const InsertPlan one = plan_bend_insert(route, 4, bend, target, 5, 100);
    const InsertPlan two = plan_bend_insert(route, 8, bend, target, 5, 100);
    const InsertPlan stair = plan_bend_insert(route, 6, bend, target, 5, 100);
    ASSERT_TRUE(one.ok && two.ok && stair.ok);
    EXPECT_EQ(one.count, 1);
    EXPECT_EQ(two.count, 2);
    // A trombone is 15 µm wide, two radii of 5 plus the gap of 5. Two of them and the space
    // between take three such widths.
    EXPECT_DOUBLE_EQ(two.span, 3 * 15);
    EXPECT_EQ(stair.kind, staircase_insert);
    EXPECT_DOUBLE_EQ(stair.span, 25);
    // Four bends make one trombone, eight make two and six a staircase. Zero and -4 divide by four
    // as well, so divisibility alone would not be enough to turn them away.
    EXPECT_EQ(plan_bend_insert(route, 2, bend, target, 5, 100).note, "insert: no insert carries 2 bends");
    EXPECT_EQ(plan_bend_insert(route, 0, bend, target, 5, 100).note, "insert: no insert carries 0 bends");
    EXPECT_EQ(plan_bend_insert(route, -4, bend, target, 5, 100).note, "insert: no insert carries -4 bends");
}

TEST(SharedWindows, NestingAndRefusals) {
    const BendModel bend = circular_bend();
    // The long leg from x = 0 to the given end is the only possible host: the vertical legs beside
    // it are 10 µm, well below the 29 a single trombone needs.
    const auto along_x = [](double y, double end) { return measured({{-10, y - 10}, {0, y - 10}, {0, y}, {end, y}, {end, y + 10}}); };
    const RouteMeasure a = along_x(0, 100), b = along_x(10, 100), c = along_x(20, 100);
    EXPECT_EQ(plan_window({a}, {500}, bend, 5, 1, 100).note, "window: a shared window needs at least two nets");
    // A target count that differs from the net count is refused with the same note as a single
    // net.
    EXPECT_EQ(plan_window({a, b}, {500, 500, 500}, bend, 5, 1, 100).note,
              "window: a shared window needs at least two nets");
    const RouteMeasure up = measured({{-10, 0}, {0, 0}, {0, 100}, {10, 100}, {10, 110}});
    EXPECT_EQ(plan_window({a, up}, {a.length + 60, up.length + 60}, bend, 5, 1, 100).note,
              "window: the group's legs do not share an axis");
    // Three nets: spans 75, 45, 15 around the centre 50 of legs 0..100.
    const WindowPlan window =
        plan_window({a, b, c}, {a.length + 30, b.length + 80, c.length + 130}, bend, 5, 1, 100);
    ASSERT_TRUE(window.ok) << window.note;
    // Plans come back in the order of the nets passed in, while the spans follow the nesting: on
    // side +1 the topmost net, c, is outermost. Each level outwards adds 15 µm on both sides,
    // hence 15, 45, 75.
    EXPECT_DOUBLE_EQ(window.plans[2].span, 75);
    EXPECT_DOUBLE_EQ(window.plans[1].span, 45);
    EXPECT_DOUBLE_EQ(window.plans[0].span, 15);
    for (const InsertPlan& plan : window.plans) {
        EXPECT_DOUBLE_EQ(plan.centre, 50);
        EXPECT_GT(plan.depth, 0);
    }
    // The lower net needs the deeper finger: its crossbar would pass the
    // upper net's, which holds the outer finger on side +1 but the inner one
    // on side -1.
    const std::vector<double> deeper_below{a.length + 130, c.length + 30};
    EXPECT_EQ(plan_window({a, c}, deeper_below, bend, 5, 1, 100).note, "window: the group's crossbars would cross");
    // On side -1 the nesting turns round: the lower net gets the outer finger and may go deeper.
    EXPECT_TRUE(plan_window({a, c}, deeper_below, bend, 5, -1, 100).ok);
    // Only the stretch common to all legs can be shared, here x = 0 to 80. The outer span of 75
    // would fit by itself, but not with a margin at both ends: with the 7 µm of a single trombone
    // it needs 89.
    const RouteMeasure shorter = along_x(10, 80);
    EXPECT_EQ(plan_window({a, b, shorter}, {a.length + 30, b.length + 80, shorter.length + 130}, bend, 5, 1, 100).note,
              "window: the group has no leg span wide enough to share");
}

TEST(RouteEdits, AxisPointsAndBusArms) {
    // The first value lies along the given axis and the second across it, so axis 1 puts 10 µm
    // into y and 2.5 µm into x.
    EXPECT_EQ(axis_point(1, 10.0, 2.5), (Point{{250000, 1000000}}));
    EXPECT_EQ(axis_point(0, 10.0, 2.5), (Point{{1000000, 250000}}));
    FanLayout layout;
    layout.axis = 0;
    layout.start_line = 0;
    layout.end_line = 100;
    layout.start_offsets = {0};
    layout.end_offsets = {20};
    RiserPlan plan;
    plan.levels = {12.3456};
    plan.first_risers = {10};
    plan.second_risers = {90};
    const std::vector<Point> arm = bus_ride_polyline(layout, plan, 0, 100);
    // The arm leaves (0, 0), rises at x = 10 to its level, rides to x = 90, rises again to offset
    // 20 and ends at x = 100. The level 12.3456 is snapped to the 0.001 µm grid as 12.346.
    ASSERT_EQ(arm.size(), 6u);
    EXPECT_EQ(arm[2], um(10, 12.346));
    EXPECT_EQ(arm[3], um(90, 12.346));
    EXPECT_EQ(arm[5], um(100, 20));
    // The layout describes one arm, so index 1 must give an empty polyline instead of reading past
    // the vectors.
    EXPECT_TRUE(bus_ride_polyline(layout, plan, 1, 100).empty());
}
