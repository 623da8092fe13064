// Built routes read by the geometry matcher: chains of pieces, bend radius,
// straights, polylines, clearance tests, bend counts and the bend census.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "component/Reference.hpp"
#include "matching/BendCensus.hpp"
#include "matching/RoutePieces.hpp"
#include "matching/RoutePolyline.hpp"
#include "parametric_support.hpp"
#include "routing_support.hpp"

using namespace zelk;
using namespace zelk::routing_test;

namespace {

// This straight has ports but no shape, since the tests here read it through its ports. Their
// directions point into the piece.
std::shared_ptr<Component> straight(int64_t length) {
    auto c = std::make_shared<Component>("straight", nullptr);
    c->ports["a"] = port({0, 0}, 0, waveguide_spec());
    c->ports["b"] = port({length, 0}, 180, waveguide_spec());
    return c;
}

// A route component with its ends and the given placements.
std::shared_ptr<Component> route(Point start, Point end, std::vector<std::shared_ptr<Reference>> pieces) {
    // Both ends face 0 whatever the pieces do. Tests in which a route's own ends have to form a
    // turn, or a straight passage, replace P1 afterwards.
    auto r = std::make_shared<Component>("route", nullptr);
    r->ports["P0"] = port(start, 0, waveguide_spec());
    r->ports["P1"] = port(end, 0, waveguide_spec());
    r->references = std::move(pieces);
    return r;
}

std::shared_ptr<Reference> place(std::shared_ptr<Component> c, Point origin, double rotation = 0,
                                 bool reflect = false) {
    return std::make_shared<Reference>(std::move(c), origin, rotation, 1, reflect);
}

// Straight 15, a left bend of radius 5, straight 25: (0, 0) east to (20, 30).
std::vector<std::shared_ptr<Reference>> l_pieces() {
    // The bend ends at (20, 5), where the second straight starts, turned by 90 to run up to y =
    // 30. Each call makes new references, so a test comparing pointers has to keep the vector it
    // got.
    return {place(straight(15 * um), {0, 0}), place(bend90(5 * um), {15 * um, 0}),
            place(straight(25 * um), {20 * um, 5 * um}, 90)};
}

Polyline points(std::initializer_list<std::pair<double, double>> list) {
    Polyline out;
    for (auto [x, y] : list) out.push_back({{x, y}});
    return out;
}

// Parametric data of a route made by a named function.
std::shared_ptr<ParametricData> route_data() { return std::make_shared<FakeParametricData>("route_fn"); }

}  // namespace

TEST(RoutePieces, ChainsInAnyOrderAndDirection) {
    auto pieces = l_pieces();
    // The last straight listed first, and placed against the route direction.
    auto shuffled = route({0, 0}, {20 * um, 30 * um},
                          {place(straight(25 * um), {20 * um, 30 * um}, 270), pieces[1], pieces[0]});
    std::vector<RoutePiece> chain;
    ASSERT_TRUE(route_pieces(*shuffled, chain, settings));
    ASSERT_EQ(chain.size(), 3u);
    // The chain follows the route from P0 to P1, not the order of the references: the straight
    // listed last comes out first.
    EXPECT_EQ(chain[0].reference, pieces[0]);
    EXPECT_EQ(chain[1].reference, pieces[1]);
    // Entered through its port "b": the ports come out exchanged.
    EXPECT_EQ(chain[2].entry->center, (Point{20 * um, 5 * um}));
    EXPECT_EQ(chain[2].exit->center, (Point{20 * um, 30 * um}));
}

TEST(RoutePieces, RoutesThatDoNotChain) {
    std::vector<RoutePiece> chain;
    // With both ends at one point and no pieces, the empty chain is a valid result. The next case
    // has no pieces either, but its ends differ.
    EXPECT_TRUE(route_pieces(*route({5, 5}, {5, 5}, {}), chain, settings));
    EXPECT_TRUE(chain.empty());
    EXPECT_FALSE(route_pieces(*route({0, 0}, {5 * um, 5 * um}, {}), chain, settings));
    auto pieces = l_pieces();
    EXPECT_FALSE(route_pieces(*route({0, 0}, {20 * um, 31 * um}, pieces), chain, settings));  // misses P1
    EXPECT_FALSE(route_pieces(*route({0, 0}, {20 * um, 30 * um}, {pieces[0], pieces[2]}), chain, settings));  // gap
    // The first three pieces reach P1, so only the unused fourth can cause the refusal: every
    // reference has to take part in the chain.
    auto leftover = l_pieces();
    leftover.push_back(place(straight(um), {50 * um, 50 * um}));
    EXPECT_FALSE(route_pieces(*route({0, 0}, {20 * um, 30 * um}, leftover), chain, settings));
    // The piece lies exactly between the route's ends, but a third port means there is no single
    // way through it.
    auto three_ports = straight(15 * um);
    three_ports->ports["c"] = port({0, um}, 90, waveguide_spec());
    EXPECT_FALSE(route_pieces(*route({0, 0}, {15 * um, 0}, {place(three_ports, {0, 0})}), chain, settings));
    auto no_end = route({0, 0}, {20 * um, 30 * um}, l_pieces());
    no_end->ports.erase("P1");
    EXPECT_FALSE(route_pieces(*no_end, chain, settings));
    // The ends coincide, so without this reference the route would be accepted as empty. A
    // reference with no component has to be refused, not skipped.
    auto empty_reference = route({0, 0}, {0, 0}, {std::make_shared<Reference>()});
    EXPECT_FALSE(route_pieces(*empty_reference, chain, settings));
}

TEST(RoutePieces, TheFirstMatchingPieceInReferenceOrderIsTaken) {
    std::vector<RoutePiece> chain;
    // Turned by 90, this piece leads to (0, 10), where nothing continues. The walk does not go
    // back to try the other piece that leaves P0.
    auto away = place(straight(10 * um), {0, 0}, 90);
    auto along = place(straight(10 * um), {0, 0});
    // Both leave P0; the first listed is taken even though it leads nowhere.
    EXPECT_FALSE(route_pieces(*route({0, 0}, {10 * um, 0}, {away, along}), chain, settings));
    auto back = place(straight(10 * um), {0, 10 * um}, 270);
    ASSERT_TRUE(route_pieces(*route({0, 0}, {0, 0}, {along, place(straight(10 * um), {10 * um, 0}, 180), away, back}),
                             chain, settings));
    // The walk goes out and back along x, then out and back along y. It passes P1 after two
    // pieces, but that does not end the chain while pieces are left.
    ASSERT_EQ(chain.size(), 4u);
    EXPECT_EQ(chain[2].reference, away);
    // Within a relative 1e-5 of the current point, not only exactly on it.
    auto near = place(straight(10 * um), {1000 * um + 100, 0});
    ASSERT_TRUE(route_pieces(*route({1000 * um, 0}, {1010 * um + 100, 0}, {near}), chain, settings));
    // At 1000 µm, which is 100000000 units, a relative 1e-5 allows 1000 units. The 100 of the
    // piece before is within it, these 2000 are not.
    auto off = place(straight(10 * um), {1000 * um + 2000, 0});
    EXPECT_FALSE(route_pieces(*route({1000 * um, 0}, {1010 * um + 2000, 0}, {off}), chain, settings));
}

TEST(RoutePieces, ArraysContributeTheirFirstInstance) {
    auto array = place(straight(10 * um), {0, 0});
    // A million columns by a million rows would be 10^12 instances, so the array must not be
    // expanded to find its ports. The exit is that of the instance at the origin.
    array->repetition.columns = 1000000;
    array->repetition.rows = 1000000;
    array->repetition.spacing = {20 * um, 20 * um};
    std::vector<RoutePiece> chain;
    ASSERT_TRUE(route_pieces(*route({0, 0}, {10 * um, 0}, {array}), chain, settings));
    EXPECT_EQ(chain[0].exit->center, (Point{10 * um, 0}));
}

TEST(RoutePieces, BendRadius) {
    auto l = route({0, 0}, {20 * um, 30 * um}, l_pieces());
    // A positive radius given by the caller wins over the bends; zero or a negative one makes the
    // function read them from the pieces.
    EXPECT_EQ(route_bend_radius(*l, 3.5, settings), 3.5);
    EXPECT_EQ(route_bend_radius(*l, 0, settings), 5.0);
    // Without a bend to read, the radius falls back to 10.
    EXPECT_EQ(route_bend_radius(*route({0, 0}, {15 * um, 0}, {place(straight(15 * um), {0, 0})}), 0, settings),
              10.0);
    // Bends of radius 5 and 8: the larger.
    auto two = route({0, 0}, {13 * um, 13 * um},
                     {place(bend90(5 * um), {0, 0}), place(bend90(8 * um), {5 * um, 5 * um}, 90, true)});
    EXPECT_EQ(route_bend_radius(*two, -1, settings), 8.0);
    EXPECT_EQ(route_bend_radius(*route({0, 0}, {1, 1}, {}), 0, settings), 10.0);
}

TEST(RoutePieces, LongestStraight) {
    auto l = route({0, 0}, {20 * um, 30 * um}, l_pieces());
    // The limit is 2 × 2 + 10 = 14, so both straights qualify, 15 and 25 long, and the longer one
    // wins.
    StraightPick pick = longest_straight_piece(*l, 10, 2, settings);
    ASSERT_TRUE(pick.has_straight);
    // The index counts every piece of the chain, the bend included, so the second straight is
    // number 2. It is vertical at x = 20, with low and high taken along y.
    EXPECT_EQ(pick.straight_section, 2u);
    EXPECT_EQ(pick.straight_axis, 1);
    EXPECT_EQ(pick.straight_low, 5);
    EXPECT_EQ(pick.straight_high, 30);
    EXPECT_EQ(pick.straight_length, 25);
    EXPECT_EQ(pick.straight_cross, 20);
    EXPECT_EQ(pick.start_port->center, (Point{20 * um, 5 * um}));
    // Exactly 2 × margin + room qualifies; 25 < 2 × 12 + 30 in both passes.
    EXPECT_TRUE(longest_straight_piece(*l, 25 - 2 * 2.5, 2.5, settings).has_straight);
    EXPECT_FALSE(longest_straight_piece(*l, 30, 12, settings).has_straight);
    // 40 long: pass 2 (40 ≥ 2 × 2 + 30) but not pass 1 (40 < 54).
    auto long_one = route({0, 0}, {40 * um, 0}, {place(straight(40 * um), {0, 0})});
    EXPECT_TRUE(longest_straight_piece(*long_one, 30, 12, settings).has_straight);
    // Equally long pieces: the first in chain order.
    auto twins = route({0, 0}, {80 * um, 0}, {place(straight(40 * um), {40 * um, 0}), place(straight(40 * um), {0, 0})});
    // The piece from 40 to 80 is listed first, yet the one starting at 0 is picked, because ties
    // follow the chain and not the reference list.
    EXPECT_EQ(longest_straight_piece(*twins, 1, 1, settings).straight_low, 0);
}

TEST(RoutePolyline, CornersOfBendsAndSBends) {
    Polyline polyline;
    ASSERT_TRUE(route_polyline(*route({0, 0}, {20 * um, 30 * um}, l_pieces()), polyline, settings));
    // The arc from (15, 0) to (20, 5) becomes the single point (20, 0) where its two tangents
    // meet.
    EXPECT_EQ(polyline, points({{0, 0}, {20, 0}, {20, 30}}));
    ASSERT_TRUE(route_polyline(*route({0, 0}, {40 * um, 250000}, {place(s_bend(40 * um, 250000), {0, 0})}), polyline,
                               settings));
    // An S-bend becomes a square step at half its length, x = 20, climbing the whole 2.5 µm there.
    EXPECT_EQ(polyline, points({{0, 0}, {20, 0}, {20, 2.5}, {40, 2.5}}));
    // The output already holds a point, to show that a route that does not chain leaves the
    // caller's polyline untouched.
    Polyline kept = points({{1, 2}});
    EXPECT_FALSE(route_polyline(*route({0, 0}, {9 * um, 9 * um}, {}), kept, settings));
    EXPECT_EQ(kept, points({{1, 2}}));
}

TEST(RoutePolyline, RunsWaypointsAndGrid) {
    // Slight slopes still count as straight: 3 across on 10 along is a run, while 4 on 10, the
    // last segment here, is not.
    auto runs = polyline_straight_runs(points({{0, 0}, {10, 3}, {10, -20}, {20, -16}}));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].axis, 0);
    EXPECT_EQ(runs[1].axis, 1);
    EXPECT_EQ(runs[1].segment, 1u);
    // The segment is walked downwards from 3 to -20, but low is the smaller coordinate, not the
    // one met first.
    EXPECT_EQ(runs[1].low, -20);
    EXPECT_EQ(runs[1].cross_at_low, 10);
    EXPECT_TRUE(polyline_straight_runs(points({{0, 0}, {10, 4}})).empty());
    // The grid step is 0.001 and ties go to the even step: 2.5 steps become 2, and 1.5 steps also
    // become 2. Minus half a step gives -0.0, which compares equal to 0.
    EXPECT_EQ(snap_points_to_grid(points({{12.34567, 0.0025}, {0.0015, -0.0005}}), settings),
              points({{12.346, 0.002}, {0.002, -0.0}}));
    // Waypoints are the middles of the segments. The one from (10, 0) to (10, 1) is shorter than
    // the limit of 5 and gives none.
    EXPECT_EQ(polyline_waypoints(points({{0, 0}, {10, 0}, {10, 1}, {30, 1}}), 5, settings),
              points({{5, 0}, {20, 1}}));
}

TEST(RoutePolyline, Clearance) {
    const BoxUm box{{{0, 0}}, {{10, 10}}};
    // Two boxes sharing only the edge x = 10 do not hit each other, whereas a segment touching
    // just the corner (10, 10) below does meet the box.
    EXPECT_FALSE(box_hits_boxes(box, {BoxUm{{{10, 0}}, {{20, 10}}}}));
    EXPECT_TRUE(box_hits_boxes(box, {BoxUm{{{30, 0}}, {{40, 10}}}, BoxUm{{{9, 9}}, {{20, 20}}}}));
    EXPECT_TRUE(segment_meets_box({{10, 10}}, {{20, 20}}, box));
    EXPECT_FALSE(segment_meets_box({{10.1, 10}}, {{20, 20}}, box));
    // A single point has no segment to test, so it does not meet the box even though it lies
    // inside.
    EXPECT_FALSE(polyline_meets_box(points({{5, 5}}), box));
    // The path goes round the box, and only its last segment, from (5, 20) down to (5, 9), enters
    // it. Testing the corners before it would not be enough.
    EXPECT_TRUE(polyline_meets_box(points({{-5, 5}, {-1, 5}, {-1, 20}, {5, 20}, {5, 9}}), box));
}

TEST(BendCensus, CountsKeysAndNesting) {
    auto l = route({0, 0}, {20 * um, 30 * um}, l_pieces());
    EXPECT_EQ(count_route_bends(*l, settings), 1);
    EXPECT_EQ(count_route_bends(*route({0, 0}, {15 * um, 0}, {place(straight(15 * um), {0, 0})}), settings), 0);
    EXPECT_TRUE(route_bend_census(*route({0, 0}, {15 * um, 0}, {place(straight(15 * um), {0, 0})}), settings).empty());
    // Two bends of radius 5 and an S-bend 40 long, 2.5 across.
    auto mixed = route({0, 0}, {50 * um, 12500 * 10 + 5 * um},
                       {place(bend90(5 * um), {0, 0}), place(s_bend(40 * um, 250000), {5 * um, 5 * um}, 90),
                        place(bend90(5 * um), {2500 * 100, 45 * um}, 90, true)});
    BendCensus census = route_bend_census(*mixed, settings);
    ASSERT_EQ(census.size(), 2u);
    // Bends of equal radius share one entry with a count. An S-bend is keyed by its offset across,
    // 2.5, and not by its length of 40.
    EXPECT_EQ(census[0].key, "bend90_r5");
    EXPECT_EQ(census[0].count, 2);
    EXPECT_EQ(census[1].key, "s_bend_dy2.5");
    EXPECT_EQ(census[1].count, 1);
    // A nested parametric route whose ends form a turn: its turn and its
    // inner bend count, but its census holds only the inner bend.
    auto inner = route({0, 0}, {5 * um, 5 * um}, {place(bend90(5 * um), {0, 0})});
    // The parametric data is what makes the placed component a nested route. With ends facing 0
    // and 270 it forms a quarter turn itself, which adds one to the bend inside it.
    inner->parametric_data = route_data();
    inner->ports["P1"] = port({5 * um, 5 * um}, 270, waveguide_spec());
    auto outer = route({0, 0}, {5 * um, 5 * um}, {place(inner, {0, 0})});
    EXPECT_EQ(count_route_bends(*outer, settings), 2);
    BendCensus nested = route_bend_census(*outer, settings);
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0].key, "bend90_r5");
    EXPECT_EQ(nested[0].count, 1);
    // A component placing itself counts no further than the nesting limit.
    auto cyclic = route({0, 0}, {0, 0}, {});
    cyclic->parametric_data = route_data();
    // Ends facing 0 and 180 form no turn, so no level of nesting adds to the count. The result
    // stays 0 however deep the walk goes, and the test rests on the walk coming to an end.
    cyclic->ports["P1"] = port({0, 0}, 180, waveguide_spec());
    cyclic->references.push_back(place(cyclic, {0, 0}));
    EXPECT_EQ(count_route_bends(*cyclic, settings), 0);
    EXPECT_TRUE(route_bend_census(*cyclic, settings).empty());
    // The component owns a reference that owns the component. Without breaking this cycle of
    // shared pointers it would never be freed.
    cyclic->references.clear();
}

TEST(BendCensus, BendModel) {
    auto l = route({0, 0}, {20 * um, 30 * um}, l_pieces());
    int calls = 0;
    RouteMeasure measure = [&](const std::shared_ptr<Component>& c) {
        ++calls;
        return c->name == "bend90" ? 7.85 : -1.0;
    };
    // The null route is passed over, and the one measurement is made on the bend itself: for a
    // component of another name the stub would return -1. The radius comes from that bend, not
    // from the fallback of 10.
    BendModel bend = reference_bend({nullptr, l}, measure, 2.0, 2.4, 10, settings);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bend.bend_length, 7.85);
    EXPECT_EQ(bend.radius, 5);
    EXPECT_EQ(bend.index_y, 2.4);
    EXPECT_EQ(bend.axis, -1);
    BendModel estimate = reference_bend({}, measure, 2.0, 2.4, 10, settings);
    // With no routes the length is estimated as a quarter circle of the fallback radius times the
    // mean of both indices: 2.2 × π × 10 / 2, about 34.56.
    EXPECT_NEAR(estimate.bend_length, 2.2 * std::numbers::pi * 10 / 2, 1e-12);
    EXPECT_EQ(estimate.radius, 10);
}
