// The electrical router's state, track geometry, orders, track graph and
// path search; the search is checked against a plain Dijkstra over the same
// graph and costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <tuple>
#include <limits>
#include <vector>

#include "routing/ElectricalRouter.hpp"

using namespace zelk;

namespace {

// Database units in one unit of the coordinates that the router prints: 20 * um appears as 20 in
// its messages. It divides evenly by 2 and by 4, so the half and quarter steps used below are
// exact.
constexpr int64_t um = 100000;
constexpr Layer m1{1, 0};
constexpr Layer m2{2, 0};

// Corners run counter-clockwise from the lower left when x0 < x1 and y0 < y1, and the polygon has
// no holes.
Polygon rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return Polygon(Contour{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, std::vector<Contour>{}, 1);
}

// By default both ends are on layer index 0 and a via costs nothing. The layers are indices into
// the router's rule list, not Layer values.
ElectricalNet net(Point a, Point b, int64_t la = 0, int64_t lb = 0, int64_t via_cost = 0) {
    ElectricalNet n;
    n.source = a;
    n.target = b;
    n.source_layer = la;
    n.target_layer = lb;
    n.via_cost = via_cost;
    return n;
}

// A mesh and a router with its graph built for the nets, as the driver
// prepares them.
struct RouterSetup {
    // Members are destroyed in reverse order, so the router goes before the mesh it was
    // constructed from. The mesh is on the heap and keeps its address if the pointer is moved.
    std::unique_ptr<RoutingMesh> mesh;
    std::unique_ptr<ElectricalRouter> router;
    ErrorHandler error;

    // Each step reports into the one error member, so a test checks setup.error before it uses the
    // router. The order matters: obstacles and net ends go into the mesh before it is built, the
    // router is constructed from the built mesh, and own metal is collected before the tracks are
    // built and claimed after.
    RouterSetup(std::vector<RoutingRule> rules, Bounds bounds, uint32_t depth,
          const std::vector<std::vector<Polygon>>& obstacles, const std::vector<ElectricalNet>& nets,
          std::vector<ViaSpec> vias = {}, bool diagonal = false) {
        mesh = std::make_unique<RoutingMesh>(rules, bounds, depth, error);
        // The obstacle lists pair with the rules by index, so there may be fewer lists than rules
        // but never more.
        for (size_t i = 0; i < obstacles.size(); ++i) mesh->add_obstacles(rules[i].layer, obstacles[i], error);
        // Source and target coordinates of all nets, with xs[i] and ys[i] from the same point;
        // build_tracks receives them along with the mesh.
        std::vector<int64_t> xs, ys;
        for (const ElectricalNet& n : nets) {
            mesh->add_target(n.source[0], n.source[1], error);
            mesh->add_target(n.target[0], n.target[1], error);
            xs.push_back(n.source[0]), ys.push_back(n.source[1]);
            xs.push_back(n.target[0]), ys.push_back(n.target[1]);
        }
        mesh->build(error);
        router = std::make_unique<ElectricalRouter>(*mesh, std::move(vias), diagonal, Settings{}, error);
        for (size_t i = 0; i < nets.size(); ++i) router->net_ids.push_back(i);
        router->collect_own_metal(nets);
        router->build_tracks(xs, ys);
        router->claim_own_metal(nets);
    }
};

// polyline_lengths gives a diagonal stretch by its extent along one axis, so (10, 0) to (20, 10)
// counts 10 there and is multiplied by sqrt2 here. Vias add nothing to the length.
double route_length(const ElectricalRouteResult& result) {
    double total = 0;
    for (const auto& path : result.paths) {
        const auto [orthogonal, diagonal] = polyline_lengths(path);
        total += double(orthogonal) + sqrt2 * double(diagonal);
    }
    return total;
}

}  // namespace

TEST(TrackGeometry, OutlinesLengthsAndRounding) {
    // The outline runs past both ends as well as to the sides. On a diagonal, half width 1 needs x
    // - y to reach 1.41, and the whole-number corners take it to 2.
    EXPECT_EQ(segment_outline({0, 0}, {10, 10}, 1), (Outline{Point{0, -2}, Point{12, 10}, Point{10, 12}, Point{-2, 0}}));
    EXPECT_EQ(segment_outline({0, 0}, {10, 0}, 2), (Outline{Point{-2, -2}, Point{12, -2}, Point{12, 2}, Point{-2, 2}}));
    // A segment of no length still gives a full square, here 4 by 4 around the point.
    EXPECT_EQ(segment_outline({5, 5}, {5, 5}, 2), (Outline{Point{3, 3}, Point{7, 3}, Point{7, 7}, Point{3, 7}}));
    EXPECT_EQ(polyline_lengths({{0, 0}, {10, 0}, {20, 10}}), (std::pair<int64_t, int64_t>{10, 10}));
    EXPECT_EQ(polyline_lengths({{0, 0}}), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_TRUE(dot_non_negative({1, 0}, {0, 1}));
    // The true result is 2^64 - 1. The first product alone is 2^64, so the sign has to be found
    // without 64-bit overflow.
    EXPECT_TRUE(dot_non_negative({int64_t(1) << 62, 1}, {4, -1}));
    EXPECT_FALSE(dot_non_negative({1, 0}, {-1, 5}));
    // Halves round up towards positive infinity, on both sides of zero: 50 goes to 100 and -50
    // goes to 0, while -51 goes to -100. This differs from rounding halves away from zero, which
    // would send -50 to -100.
    const struct {
        int64_t value, modulus, expected;
    } rounding[] = {{50, 100, 100}, {49, 100, 0}, {-50, 100, 0}, {-51, 100, -100}, {3, 5, 5}, {-3, 5, -5}, {-2, 5, 0}};
    for (const auto& r : rounding) EXPECT_EQ(round_to_grid(r.value, r.modulus), r.expected) << r.value;
    // Repeated neighbours go, and so does a last point equal to the first, since a contour closes
    // by itself. A contour of one repeated point shrinks to that point and does not become empty.
    Contour contour{{0, 0}, {0, 0}, {5, 0}, {5, 5}, {0, 0}};
    normalize_contour(contour);
    EXPECT_EQ(contour, (Contour{{0, 0}, {5, 0}, {5, 5}}));
    Contour same{{3, 3}, {3, 3}};
    normalize_contour(same);
    EXPECT_EQ(same, (Contour{{3, 3}}));
    // An open line also loses points in the middle of a straight run, here (5, 0), but keeps its
    // two ends.
    std::vector<Point> line{{0, 0}, {0, 0}, {5, 0}, {10, 0}, {10, 5}, {10, 5}};
    simplify_polyline(line);
    EXPECT_EQ(line, (std::vector<Point>{{0, 0}, {10, 0}, {10, 5}}));
}

TEST(TrackGeometry, NearnessAndOverlap) {
    RoutingTrack horizontal{0, -5, 100, 5, 0, 0, 0, 0};
    // Touching does not count as near. The track's upper edge is y = 5; a box starting at 5 is
    // clear of it, and one starting at 4 overlaps it by one unit.
    EXPECT_FALSE(track_near_box(horizontal, 50, Bounds{{0, 5}, {10, 20}}, 100));  // shares an edge only
    EXPECT_TRUE(track_near_box(horizontal, 0, Bounds{{0, 4}, {10, 20}}, 100));
    // Rising diagonal x - y = 0 from (0, 0) to (1000, 1000); with clearance
    // 0 the band is the line itself.
    RoutingTrack rising{0, 0, 1000, 1000, 0, 0, 0, 2};
    EXPECT_FALSE(track_near_box(rising, 0, Bounds{{500, 0}, {600, 400}}, 100));  // x - y from 100 to 600
    // In this box x - y runs from -100 to 600, so it contains 0 and the line crosses it.
    EXPECT_TRUE(track_near_box(rising, 0, Bounds{{500, 0}, {600, 600}}, 100));
    const Outline a = segment_outline({0, 0}, {10, 0}, 2);
    // The first outline ends at x = 12. The second starts exactly there and only touches it; the
    // next one starts at 11 - 2 = 9 and overlaps.
    EXPECT_FALSE(outlines_overlap(a, segment_outline({12, -2}, {20, -2}, 0)));
    EXPECT_TRUE(outlines_overlap(a, segment_outline({11, 0}, {20, 0}, 2)));
}

TEST(RouterOrders, SortsAreStableWithTheirKeys) {
    // Cost decides first, then false comes before true at equal cost. The two entries with 5.0 and
    // false tie completely and must stay in input order, (2, 2) before (4, 4).
    std::vector<RouteCandidate> candidates{{5.0, true, {{1, 1}}}, {5.0, false, {{2, 2}}}, {1.0, true, {{3, 3}}},
                                           {5.0, false, {{4, 4}}}};
    sort_route_candidates(candidates);
    EXPECT_EQ(candidates[0].points[0], (Point{3, 3}));
    EXPECT_EQ(candidates[1].points[0], (Point{2, 2}));
    EXPECT_EQ(candidates[2].points[0], (Point{4, 4}));
    EXPECT_EQ(candidates[3].points[0], (Point{1, 1}));

    std::vector<Channel> channels{{0, 1, 5, Bounds{{5, 7}, {6, 9}}}, {0, 1, 5, Bounds{{4, 7}, {6, 9}}},
                                  {0, 0, 5, Bounds{{0, 2}, {9, 3}}}, {0, 1, 5, Bounds{{4, 7}, {6, 9}}}};
    channels[3].box.max[1] = 9;
    sort_channels(channels);
    EXPECT_EQ(channels[0].kind, 0u);
    EXPECT_EQ(channels[1].box.min[0], 4);  // kind 1: across is x, so the minimum x decides
    EXPECT_EQ(channels[3].box.min[0], 5);

    std::vector<uint64_t> values{0, 1, 2, 3};
    // The flagged values 1 and 3 come first, and both groups keep the order they had.
    sort_flagged_first(values, {false, true, false, true});
    EXPECT_EQ(values, (std::vector<uint64_t>{1, 3, 0, 2}));

    // Distance is the sum of the x and y parts, so the first three nets all measure 5 and keep
    // their order behind the last one, which measures 2.
    std::vector<ElectricalNet> nets{net({0, 0}, {5, 0}), net({0, 0}, {2, 3}), net({9, 0}, {9, 5}), net({1, 0}, {1, 2})};
    std::vector<uint64_t> order{0, 1, 2, 3};
    sort_nets_by_distance(order, nets);
    EXPECT_EQ(order, (std::vector<uint64_t>{3, 0, 1, 2}));
    // This sorts the order left by the previous call. The sources have x = 0, 0, 9 and 1, and nets
    // 0 and 1 tie, so they stay as they were.
    sort_nets_by_coordinate(order, nets, 0);
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 3, 2}));

    // Each element starts as its own root. Joining 4 to 5 must follow 5 up to its root 2, so 4
    // ends under 2 as well.
    std::vector<uint64_t> parent{0, 1, 2, 3, 4, 5};
    disjoint_set_union(parent, 5, 2);
    EXPECT_EQ(disjoint_set_root(parent, 5), 2u);
    disjoint_set_union(parent, 4, 5);
    disjoint_set_union(parent, 3, 1);
    EXPECT_EQ(disjoint_set_root(parent, 4), 2u);
    EXPECT_EQ(disjoint_set_root(parent, 3), 1u);
    // The keys differ first in their third field, 0 against 1. That settles the order, and the
    // larger fourth field of a is not looked at.
    TrackKey a{1, 2, 0, 3}, b{1, 2, 1, 0};
    EXPECT_EQ(compare_track_keys(a, b), -1);
    EXPECT_EQ(compare_track_keys(b, a), 1);
    EXPECT_EQ(compare_track_keys(a, a), 0);
}

TEST(ElectricalRouter, ViaValidationAndChannels) {
    ErrorHandler error;
    RoutingMesh mesh({{m1, 10 * 100, 5 * 100}, {m2, 0, 100}}, Bounds{{0, 0}, {200000, 200000}}, 3, error);
    // Gaps across y between obstacle pairs: exactly w + 2s (a channel), and
    // 2w + 3s (none); boxes overlapping in x.
    const int64_t w = 1000, s = 500;
    // Only the first pair makes a channel. Its boxes share x from 2000 to 10000 and leave a gap
    // from y = 1000 to 3000, which is w + 2s. The second gap is 3500, which has room for two
    // tracks, and the third pair has the right gap but meets only at x = 110000, with no width in
    // common.
    mesh.add_obstacles(m1,
                       {rect(0, 0, 10000, 1000), rect(2000, 1000 + w + 2 * s, 12000, 5000),
                        rect(50000, 0, 60000, 1000), rect(50000, 1000 + 2 * w + 3 * s, 60000, 8000),
                        rect(100000, 0, 110000, 1000), rect(110000, 1000 + w + 2 * s, 120000, 9000)},
                       error);
    mesh.build(error);
    ASSERT_TRUE(error.ok());
    ElectricalRouter router(mesh, {}, false, Settings{}, error);
    ASSERT_TRUE(error.ok());
    ASSERT_EQ(router.channels.size(), 1u);
    const Channel& c = router.channels[0];
    EXPECT_EQ(c.layer, 0u);
    EXPECT_EQ(c.kind, 0u);
    // The line is the middle of the gap on a multiple of 100: 1000 + 2000 / 2 = 2000.
    EXPECT_EQ(c.line, 100 * ((1000 + (w + 2 * s) / 2) / 100));
    // Along the channel the box reaches three pitches of w + s = 1500 beyond the shared stretch,
    // from -2500 to 14500. It is not cut at the mesh bounds, which start at 0.
    EXPECT_EQ(c.box, (Bounds{{2000 - 3 * (w + s), 1000}, {10000 + 3 * (w + s), 1000 + w + 2 * s}}));

    // The first two numbers act as layer sets held as bits, the joined layers and then the metal
    // layers: 3 against 1 lacks a layer, 3 against 7 has one to spare and is accepted.
    const struct {
        ViaSpec via;
        const char* message;
    } vias[] = {
        {{1, 3, -1, 0}, "Via footprint may not be negative."},
        {{3, 1, 0, 0}, "A via's metal layers must include the layers it joins."},
        {{3, 7, 10, 20}, nullptr},
    };
    for (const auto& v : vias) {
        ErrorHandler e;
        ElectricalRouter r(mesh, {v.via}, false, Settings{}, e);
        if (v.message)
            EXPECT_EQ(e.message, v.message);
        else
            EXPECT_TRUE(e.ok());
    }
}

TEST(ElectricalRouter, StraightAndLShapedRoutes) {
    RouterSetup setup({{m1, um, um}}, Bounds{{0, 0}, {100 * um, 100 * um}}, 4, {{}},
                {net({10 * um, 20 * um}, {80 * um, 20 * um}), net({10 * um, 50 * um}, {60 * um, 90 * um})});
    ASSERT_TRUE(setup.error.ok()) << setup.error.message;
    ElectricalRouter& router = *setup.router;
    ASSERT_FALSE(router.tracks.empty());
    std::vector<uint64_t> used;
    ErrorHandler error;
    // current_id has to name the net before each search, because junctions owned by another net
    // are closed to it.
    router.current_id = 0;
    ElectricalRouteResult straight =
        router.find_path(net({10 * um, 20 * um}, {80 * um, 20 * um}), used, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(straight.paths.size(), 1u);
    // The route may run over many track pieces, but the returned path holds only its ends and its
    // bends.
    EXPECT_EQ(straight.paths[0], (std::vector<Point>{{10 * um, 20 * um}, {80 * um, 20 * um}}));
    EXPECT_TRUE(straight.vias.empty());

    router.current_id = 1;
    ElectricalRouteResult bent = router.find_path(net({10 * um, 50 * um}, {60 * um, 90 * um}), used, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(bent.paths.size(), 1u);
    EXPECT_EQ(bent.paths[0].size(), 3u);
    EXPECT_EQ(bent.paths[0].front(), (Point{10 * um, 50 * um}));
    EXPECT_EQ(bent.paths[0].back(), (Point{60 * um, 90 * um}));
    // With no diagonals and no obstacle the shortest length is the x distance plus the y distance,
    // 50 + 40 = 90. Which of the two possible corners is used is left open.
    EXPECT_DOUBLE_EQ(route_length(bent), double(90 * um));
}

TEST(ElectricalRouter, RouteAroundABoxAndThroughAVia) {
    // A 20 x 40 box between the ends: around it at width = spacing = 1.
    const std::vector<ElectricalNet> nets{net({0, 20 * um}, {60 * um, 20 * um})};
    RouterSetup around({{m1, um, um}}, Bounds{{-20 * um, -20 * um}, {80 * um, 60 * um}}, 6,
                 {{rect(20 * um, 0, 40 * um, 40 * um)}}, nets);
    ASSERT_TRUE(around.error.ok()) << around.error.message;
    around.router->current_id = 0;
    std::vector<uint64_t> used;
    ErrorHandler error;
    ElectricalRouteResult result = around.router->find_path(nets[0], used, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Up past the box with the spacing and half the width, across, and down:
    // the first clear line of the pitch grid is y = 42.
    EXPECT_EQ(route_length(result), double(60 * um + 2 * 22 * um));

    // Two layers: the obstacle blocks the first only, so the route dives.
    const std::vector<ElectricalNet> layered{net({0, 20 * um}, {60 * um, 20 * um}, 0, 0, 5 * um)};
    // The obstacle covers the full height of the bounds, which leaves no way around on the first
    // layer. The via joins layer indices 0 and 1, and the route needs it twice, down and back up.
    RouterSetup via({{m1, um, um}, {m2, um, um}}, Bounds{{-20 * um, -20 * um}, {80 * um, 60 * um}}, 6,
              {{rect(20 * um, -20 * um, 40 * um, 60 * um)}, {}}, layered, {{3, 3, um / 2, um / 2}});
    ASSERT_TRUE(via.error.ok()) << via.error.message;
    via.router->current_id = 0;
    result = via.router->find_path(layered[0], used, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(result.vias.size(), 2u);
    ASSERT_EQ(result.paths.size(), 3u);
    EXPECT_EQ(result.path_layers, (std::vector<int64_t>{0, 1, 0}));
    EXPECT_EQ(result.paths[0].front(), layered[0].source);
    EXPECT_EQ(result.paths[2].back(), layered[0].target);
    // Each change of layer starts a new path, and the paths on both sides of a via must meet at
    // its position; otherwise the route would be open there.
    EXPECT_EQ(result.paths[1].front(), result.vias[0].position);
    EXPECT_EQ(result.paths[1].back(), result.vias[1].position);
}

TEST(ElectricalRouter, FailureReports) {
    const std::vector<ElectricalNet> nets{net({0, 20 * um}, {60 * um, 20 * um})};
    RouterSetup setup({{m1, um, um}}, Bounds{{-20 * um, -20 * um}, {80 * um, 60 * um}}, 5,
                {{rect(-20 * um, 10 * um, 5 * um, 30 * um)}}, nets);
    // The list starts with an entry so that the check below shows a failed search clearing it and
    // not just leaving it alone.
    std::vector<uint64_t> used{7};
    ErrorHandler error;
    setup.router->current_id = 0;
    // The setup has a single rule, so layer index 1 does not exist and the search must refuse the
    // net before it looks for tracks.
    setup.router->find_path(net({0, 0}, {10, 10}, 0, 1), used, error);
    EXPECT_EQ(error.message, "Routing layer index is out of range.");
    EXPECT_TRUE(used.empty());
    error = {};
    // The source (0, 20) lies inside the obstacle, so no track can leave it. The message gives the
    // endpoint and the box in um.
    setup.router->find_path(nets[0], used, error);
    EXPECT_EQ(error.message, "Routing endpoint (0, 20) cannot be reached: no track leaves it clear of the obstacle at "
                             "(-20, 10) to (5, 30).");
    // A message gets its net prefix only when there is more than one net, and the index is printed
    // as it is, counting from 0.
    EXPECT_EQ(net_message(1, 0, "x."), "x.");
    EXPECT_EQ(net_message(3, 2, "x."), "Net 2: x.");
}

// Dijkstra over (track, point) states with the search's costs: the optimum
// the A* search must reach.
int64_t dijkstra_cost(const ElectricalRouter& router, const ElectricalNet& n) {
    const std::vector<uint64_t> sources = router.tracks_at(n.source[0], n.source[1], uint64_t(n.source_layer));
    const std::vector<uint64_t> targets = router.tracks_at(n.target[0], n.target[1], uint64_t(n.target_layer));
    if (sources.empty() || targets.empty()) return -1;
    std::set<uint64_t> is_target(targets.begin(), targets.end());
    using State = std::pair<uint64_t, Point>;
    // A state is a track together with a point on it, because the cost of going on depends on
    // where along the track the route stands.
    std::map<std::pair<uint64_t, std::pair<int64_t, int64_t>>, int64_t> best;
    using Entry = std::pair<int64_t, std::pair<uint64_t, std::pair<int64_t, int64_t>>>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    // A state is queued again only when it gets strictly cheaper. The older entry stays in the
    // queue and is skipped when it comes out.
    auto push = [&](uint64_t t, const Point& p, int64_t cost) {
        auto key = std::make_pair(t, std::make_pair(p[0], p[1]));
        auto it = best.find(key);
        if (it != best.end() && it->second <= cost) return;
        best[key] = cost;
        queue.push({cost, key});
    };
    // A diagonal piece costs its x extent times sqrt2, rounded up to a whole number, so an extent
    // of 10 costs 15.
    auto travel = [&](const RoutingTrack& t, const Point& a, const Point& b) {
        if (t.diagonal()) return int64_t(std::ceil(double(std::abs(a[0] - b[0])) * sqrt2));
        return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]);
    };
    // Starting beside a track's line costs 1 more than starting on it, which settles ties in
    // favour of a track that runs through the point.
    for (uint64_t t : sources) push(t, n.source, router.tracks[t].line_of(n.source) == router.tracks[t].offset ? 0 : 1);
    int64_t answer = -1;
    while (!queue.empty()) {
        const auto [cost, key] = queue.top();
        queue.pop();
        if (best[key] != cost) continue;
        // Entries leave the queue in rising cost and steps never lower the cost, so nothing still
        // queued can beat the answer.
        if (answer >= 0 && cost >= answer) break;
        const uint64_t t = key.first;
        const Point p{key.second.first, key.second.second};
        const RoutingTrack& track = router.tracks[t];
        // Reaching a target track does not end the search. The rest of the way to the target is
        // added, plus 1 if the target is off the track's line, and another track may still finish
        // cheaper.
        if (is_target.count(t)) {
            const int64_t off = track.offset != (track.kind == 1 ? n.target[0] : n.target[1]) ? 1 : 0;
            const int64_t c = cost + std::abs(p[0] - n.target[0]) + std::abs(p[1] - n.target[1]) + off;
            if (answer < 0 || c < answer) answer = c;
        }
        for (size_t j = 0; j < router.neighbours[t].size(); ++j) {
            const uint64_t u = router.neighbours[t][j];
            if (!router.track_usable(u)) continue;
            const uint32_t owner = router.junction_owners[t][j];
            if (owner != no_owner && owner != router.current_id) continue;
            const Point& at = router.crossings[t][j];
            // A step pays for the travel along this track to the crossing, 1 for a change of track
            // kind, the via cost if the junction has a via, and the entry cost of the next track.
            int64_t c = cost + travel(track, p, at) + (router.tracks[u].kind != track.kind ? 1 : 0) +
                        (router.step_vias[t][j] != -1 ? n.via_cost : 0) + router.entry_cost(u);
            push(u, at, c);
        }
    }
    return answer;
}

TEST(ElectricalRouter, SearchReachesTheDijkstraOptimum) {
    // A fixed seed repeats the same fields from run to run, and the round number in a failure
    // message tells which field to look at.
    std::mt19937_64 rng(2026);
    int routed = 0;
    for (int round = 0; round < 100; ++round) {
        // Both ends are included: pick(0, 5) gives 0 to 5.
        auto pick = [&](int64_t lo, int64_t hi) { return lo + int64_t(rng() % uint64_t(hi - lo + 1)); };
        std::vector<std::vector<Polygon>> obstacles(2);
        for (int i = 0, count = int(pick(0, 5)); i < count; ++i) {
            const int64_t x = pick(0, 50) * um, y = pick(0, 50) * um;
            obstacles[size_t(pick(0, 1))].push_back(rect(x, y, x + pick(2, 15) * um, y + pick(2, 15) * um));
        }
        std::vector<ElectricalNet> nets;
        for (int i = 0; i < 2; ++i)
            nets.push_back(net({pick(0, 60) * um, pick(0, 60) * um}, {pick(0, 60) * um, pick(0, 60) * um},
                               pick(0, 1), pick(0, 1), pick(0, 10) * um));
        RouterSetup setup({{m1, um, um}, {m2, 2 * um, um}}, Bounds{{0, 0}, {60 * um, 60 * um}}, uint32_t(pick(1, 5)),
                    obstacles, nets, {{3, 3, um / 2, um / 2}});
        ASSERT_TRUE(setup.error.ok()) << setup.error.message;
        ElectricalRouter& router = *setup.router;
        // Congestion from an imagined earlier round.
        for (size_t t = 0; t < router.tracks.size(); ++t) {
            router.usage[t] = int32_t(rng() % 3);
            router.usage_history[t] = int32_t(rng() % 2);
        }
        router.penalty_factor = 2;
        for (size_t i = 0; i < nets.size(); ++i) {
            router.current_id = i;
            std::vector<uint64_t> used;
            ErrorHandler error;
            int64_t cost = -1;
            const ElectricalRouteResult result = router.find_path(nets[i], used, error, &cost);
            const int64_t expected = dijkstra_cost(router, nets[i]);
            // When Dijkstra finds no route the router must find none either; in the other case the
            // router must find one. Neither result is taken as a reason to skip the comparison.
            if (expected < 0) {
                EXPECT_FALSE(result.routed()) << round;
                continue;
            }
            ASSERT_TRUE(result.routed()) << round << " " << error.message;
            // Only the costs and the two ends are compared, since several routes can share the
            // lowest cost.
            EXPECT_EQ(cost, expected) << round << " net " << i;
            EXPECT_EQ(result.paths.front().front(), nets[i].source);
            EXPECT_EQ(result.paths.back().back(), nets[i].target);
            ++routed;
        }
    }
    // Of the 200 nets more than half must route, or the comparison above would have shown little.
    EXPECT_GT(routed, 100);
}

// The label search written out plainly from its rules, with none of the
// router's shortcuts: per track a list of labels sorted by key, one binary
// heap, every step relaxed. The router's search must make the same route.
struct ReferenceRoute {
    // The tracks run from source to target. An empty list with cost -1 means there is no route.
    std::vector<uint64_t> tracks;
    int64_t cost = -1;
};

ReferenceRoute reference_search(const ElectricalRouter& router, const ElectricalNet& n) {
    // Costs stop at 2^60 - 1. Adding two such costs, or one and a via cost of 2^61, still fits
    // int64_t, so add cannot overflow before it takes the minimum.
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 8;
    auto add = [&](int64_t a, int64_t b) { return std::min<int64_t>(limit, a + b); };
    auto travel = [&](const RoutingTrack& t, const Point& a, const Point& b) {
        if (t.diagonal()) return int64_t(std::ceil(double(std::abs(a[0] - b[0])) * sqrt2));
        return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]);
    };
    const std::vector<uint64_t> sources = router.tracks_at(n.source[0], n.source[1], uint64_t(n.source_layer));
    const std::vector<uint64_t> targets = router.tracks_at(n.target[0], n.target[1], uint64_t(n.target_layer));
    if (sources.empty() || targets.empty()) return {};
    const std::set<uint64_t> is_target(targets.begin(), targets.end());
    // A label is one way of reaching point p on a track. The predecessor is an index into labels,
    // or -1 at the source, and a cost of -1 marks a label that a better one has replaced.
    struct Label {
        uint64_t track;
        Point p;
        int64_t cost, predecessor;
    };
    std::vector<Label> labels;
    // For each track, pairs of position and label index, kept sorted so that the neighbours of a
    // new point are found by binary search.
    std::map<uint64_t, std::vector<std::pair<int64_t, size_t>>> lists;
    // Smaller priority, then larger cost, then smaller label first.
    using Entry = std::tuple<int64_t, int64_t, uint64_t>;
    // The queue puts its greatest entry on top, so this returns true when a should come out after
    // b. At equal priority a larger cost means less estimated distance left, so that label is
    // nearer to the end.
    auto later = [](const Entry& a, const Entry& b) {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
        return std::get<2>(a) > std::get<2>(b);
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(later)> open(later);
    // Adds a label unless one on the same track already reaches p as cheaply, and removes the
    // labels that the new one makes needless. With a label of cost 5 at distance 10, a new cost of
    // 15 or more is dropped; a new cost of 5 removes an old label of cost 15 or more at that
    // distance.
    auto relax = [&](uint64_t a, const Point& p, int64_t g, int64_t predecessor) {
        const RoutingTrack& t = router.tracks[a];
        // The position along the track is y for kind 1 and x for all other kinds, diagonals
        // included, since x also grows steadily along a diagonal.
        const int64_t key = t.kind == 1 ? p[1] : p[0];
        auto& list = lists[a];
        // Label index 0 in the search pair puts the start before all labels at the same position,
        // so those are met in the forward pass.
        const size_t start = size_t(std::lower_bound(list.begin(), list.end(), std::pair<int64_t, size_t>{key, 0}) -
                                    list.begin());
        // Forward from the first key not below this one, then backward.
        for (int direction : {1, -1}) {
            for (ptrdiff_t i = direction > 0 ? ptrdiff_t(start) : ptrdiff_t(start) - 1;
                 i >= 0 && i < ptrdiff_t(list.size());) {
                Label& other = labels[list[size_t(i)].second];
                const int64_t d = travel(t, other.p, p);
                if (g >= add(other.cost, d)) return;
                if (other.cost >= add(g, d)) {
                    // The queue cannot drop an entry from its middle. Setting the cost to -1 makes
                    // the entry differ from its label, and it is skipped when it comes out.
                    other.cost = -1;
                    list.erase(list.begin() + i);
                    // After the erase, index i already holds the next label for the forward pass;
                    // only the backward pass has to move.
                    if (direction < 0) --i;
                    continue;
                }
                // The scan in one direction ends at the first remaining label that lies on the
                // track's line. Labels beside the line do not end it.
                if (t.line_of(other.p) == t.offset) break;
                i += direction;
            }
        }
        labels.push_back(Label{a, p, g, predecessor});
        // SIZE_MAX as the label index places the new label after all others at the same position,
        // which keeps the list sorted.
        const auto after = std::upper_bound(list.begin(), list.end(), std::pair<int64_t, size_t>{key, SIZE_MAX});
        list.insert(after, {key, labels.size() - 1});
        // With diagonals the estimate is taken from the label's own point, otherwise from the box
        // of the whole track, so that all labels on one track share it. The choice affects the
        // order of the queue, and so which of several equally cheap routes wins.
        const int64_t h = router.diagonal ? distance_to_target(Bounds{p, p}, n.target, {}, true)
                                          : distance_to_target(t.box(), n.target, {}, false);
        open.push({add(g, h), g, labels.size() - 1});
    };
    for (uint64_t t : sources)
        if (router.track_usable(t))
            relax(t, n.source, router.tracks[t].line_of(n.source) == router.tracks[t].offset ? 0 : 1, -1);
    // The top bit marks a queue entry as a finished route, and the other bits hold the index of
    // its last label. Its priority equals its cost, so among equal priorities it comes out before
    // labels that still have distance left.
    constexpr uint64_t completion = uint64_t(1) << 63;
    while (!open.empty()) {
        const auto [priority, cost, index] = open.top();
        open.pop();
        // A route counts only when its entry comes out of the queue, not when the target track is
        // first reached, because a cheaper finish may still be waiting.
        if (index & completion) {
            ReferenceRoute route;
            route.cost = cost;
            for (int64_t l = int64_t(index & ~completion); l >= 0; l = labels[size_t(l)].predecessor)
                route.tracks.insert(route.tracks.begin(), labels[size_t(l)].track);
            return route;
        }
        // This has to be a copy: relax appends to labels, which can move the vector's storage and
        // would leave a reference dangling.
        const Label label = labels[index];
        if (cost != label.cost) continue;
        const RoutingTrack& t = router.tracks[label.track];
        if (is_target.count(label.track)) {
            int64_t c;
            // On a diagonal track the rest of the way is charged by its x extent alone, with no
            // extra cost for a target beside the line.
            if (t.diagonal()) {
                c = add(label.cost, int64_t(std::ceil(double(std::abs(n.target[0] - label.p[0])) * sqrt2)));
            } else {
                const int64_t off = t.offset != (t.kind == 1 ? n.target[0] : n.target[1]) ? 1 : 0;
                c = add(add(label.cost, distance_to_target(Bounds{label.p, label.p}, n.target, {}, router.diagonal)),
                        off);
            }
            open.push({c, c, index | completion});
        }
        for (size_t j = 0; j < router.neighbours[label.track].size(); ++j) {
            const uint64_t u = router.neighbours[label.track][j];
            if (!router.track_usable(u)) continue;
            const uint32_t owner = router.junction_owners[label.track][j];
            if (owner != no_owner && owner != router.current_id) continue;
            const Point& at = router.crossings[label.track][j];
            const bool turn = router.tracks[u].kind != t.kind;
            // The window limits only steps that change the track kind. It tests the crossing's x
            // or y, depending on turn_axis, and both of its ends are allowed.
            if (router.turn_window && turn) {
                const int64_t c = at[router.turn_axis ? 1 : 0];
                if (c < router.turn_low || c > router.turn_high) continue;
            }
            int64_t c = add(label.cost, travel(t, label.p, at));
            if (turn) c = add(c, 1);
            // A negative via cost counts as zero, so a step can never make a route cheaper.
            if (router.step_vias[label.track][j] != -1) c = add(c, std::max<int64_t>(n.via_cost, 0));
            relax(u, at, add(c, router.entry_cost(u)), int64_t(index));
        }
    }
    return {};
}

TEST(ElectricalRouter, SearchMatchesThePlainLabelSearch) {
    // Random fields with congestion, booked owners, pads that own junctions,
    // 45-degree tracks, sources off their tracks' lines, turn windows and
    // via costs large enough to reach the cost limit: the same tracks at the
    // same cost, search after search on one router.
    std::mt19937_64 rng(5353);
    auto pick = [&](int64_t lo, int64_t hi) { return lo + int64_t(rng() % uint64_t(hi - lo + 1)); };
    int compared = 0, routed = 0, saturated = 0;
    size_t owned_junctions = 0;
    // Sixty rounds of four nets give the 240 comparisons checked at the end.
    for (int round = 0; round < 60; ++round) {
        std::vector<std::vector<Polygon>> obstacles(2);
        for (int i = 0, count = int(pick(0, 6)); i < count; ++i) {
            const int64_t x = pick(0, 50) * um, y = pick(0, 50) * um;
            obstacles[size_t(pick(0, 1))].push_back(rect(x, y, x + pick(2, 12) * um, y + pick(2, 12) * um));
        }
        std::vector<ElectricalNet> nets;
        for (int i = 0; i < 4; ++i) {
            // Points off the pitch grid by a fraction of a pitch start off
            // their tracks' lines.
            const Point a{pick(0, 118) * um / 2 + pick(0, 1) * um / 4, pick(0, 120) * um / 2};
            const Point b{pick(0, 120) * um / 2, pick(0, 118) * um / 2 + pick(0, 1) * um / 4};
            // About one net in ten gets a via cost of 2^61. That is above the limit of 2^60 - 1,
            // so a route through a via ends at the limit and both searches must treat the capped
            // costs alike.
            const int64_t via_cost = pick(0, 9) == 0 ? (int64_t(1) << 61) : pick(0, 10) * um;
            ElectricalNet n = net(a, b, pick(0, 1), pick(0, 1), via_cost);
            // Pads own the junctions under them: closed to other nets.
            const int64_t r = pick(1, 4) * um;
            // The pad is a square of 1 to 4 um on each side of the source, on the source's layer.
            // The target gets none.
            n.own_metal.push_back({n.source_layer, rect(a[0] - r, a[1] - r, a[0] + r, a[1] + r)});
            nets.push_back(n);
        }
        const bool diagonal = pick(0, 2) == 0;
        RouterSetup setup({{m1, um, um}, {m2, 2 * um, um}}, Bounds{{0, 0}, {60 * um, 60 * um}}, uint32_t(pick(1, 5)),
                          obstacles, nets, {{3, 3, 3 * um / 2, 3 * um / 2}}, diagonal);
        ASSERT_TRUE(setup.error.ok()) << setup.error.message;
        ElectricalRouter& router = *setup.router;
        for (const auto& owners : router.junction_owners)
            owned_junctions += size_t(std::count_if(owners.begin(), owners.end(), [](uint32_t o) { return o != no_owner; }));
        // One empty list per track first, so that the loop below can fill about one in eight with
        // two net ids, which may be the same.
        router.occupants.assign(router.tracks.size(), {});
        for (size_t t = 0; t < router.tracks.size(); ++t) {
            router.usage[t] = int32_t(rng() % 3);
            router.crossing_usage[t] = int32_t(rng() % 2);
            router.usage_history[t] = int32_t(rng() % 2);
            if (rng() % 8 == 0) router.occupants[t] = {uint32_t(rng() % 4), uint32_t(rng() % 4)};
        }
        router.penalty_factor = int32_t(pick(1, 64));
        for (size_t i = 0; i < nets.size(); ++i) {
            router.current_id = i;
            router.turn_window = pick(0, 3) == 0;
            router.turn_axis = uint64_t(pick(0, 1));
            router.turn_low = pick(0, 30) * um;
            // The upper end is never below the lower, so the window may shrink to a single
            // coordinate but is never inverted.
            router.turn_high = router.turn_low + pick(0, 30) * um;
            std::vector<uint64_t> used;
            ErrorHandler error;
            int64_t cost = -1;
            const ElectricalRouteResult result = router.find_path(nets[i], used, error, &cost);
            const ReferenceRoute expected = reference_search(router, nets[i]);
            // Comparing the track lists covers failure as well: with no route both must be empty.
            // Equal cost is not enough here, because the order in which ties are settled has to
            // match too.
            EXPECT_EQ(used, expected.tracks) << round << " net " << i;
            if (result.routed()) EXPECT_EQ(cost, expected.cost) << round << " net " << i;
            ++compared;
            routed += result.routed();
            // An ordinary route in this 60 um field costs far less than 2^58, so a cost this high
            // means that one of the huge via costs was paid.
            saturated += result.routed() && cost >= (int64_t(1) << 58);
        }
    }
    // These floors guard the test itself. If a change to the random fields left few routes, capped
    // costs or owned junctions, the comparisons would still pass but would no longer cover those
    // cases.
    EXPECT_GT(routed, 120);
    EXPECT_GT(saturated, 3);
    EXPECT_GT(owned_junctions, 1000u);
    EXPECT_EQ(compared, 240);
}
