// The batch router: nets by reference port, the routing order, port
// congestion avoidance, lane reservations, the conflict analysis and whole
// batches routed with crossings and rip-up and reroute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "routing/BatchRouter.hpp"
#include "routing_support.hpp"

using namespace zelk;
using namespace zelk::routing_test;

namespace {

struct DevicePort {
    std::string name;
    Point center;
    double input_direction;
};

// A square device of half size `half` on layer (1, 0) with the given ports.
std::shared_ptr<Component> device(const std::string& name, int64_t half, const std::vector<DevicePort>& ports) {
    auto c = std::make_shared<Component>(name, nullptr);
    c->structures[core_layer].push_back(std::make_shared<Rectangle>(Point{0, 0}, Point{2 * half, 2 * half}, 0));
    for (const DevicePort& p : ports)
        c->ports[p.name] = std::make_shared<Port>(p.center, p.input_direction, 0, waveguide_spec(), true, false,
                                                  settings.grid);
    return c;
}

std::shared_ptr<Reference> place(const std::shared_ptr<Component>& c, Point origin, double rotation = 0) {
    return std::make_shared<Reference>(c, origin, rotation);
}

ReferencePort end(const std::shared_ptr<Reference>& r, const std::string& name, uint64_t index = 0) {
    return ReferencePort{r, name, index};
}

struct Batch {
    std::unique_ptr<OpticalRouter> router;
    std::unique_ptr<BatchRouter> batch;
    std::vector<BatchRouterProgress> reports;

    explicit Batch(const RouterSetup& setup = RouterSetup{}, int64_t max_crossings = -1, int32_t rounds = 3,
                   double history = 0.5) {
        ErrorHandler error;
        router = setup.make(error);
        EXPECT_FALSE(error.has_error()) << error.message;
        batch = std::make_unique<BatchRouter>(router.get(), max_crossings, rounds, history, s_bend_factory(),
                                              [this](const BatchRouterProgress& p) { reports.push_back(p); });
    }

    void add(const ReferencePort& a, const ReferencePort& b) {
        ErrorHandler error;
        batch->add_net(a, b, error);
        EXPECT_FALSE(error.has_error()) << error.message;
    }
};

// A source device at the origin with `count` ports on its east side, 2 µm
// apart, and a target device 100 µm east with as many ports on its west
// side; net i joins source port i to target port `order[i]`.
struct Fanout {
    std::shared_ptr<Reference> source, target;
    explicit Fanout(int count, int64_t gap = 100 * um, int64_t pitch = 2 * um) {
        std::vector<DevicePort> east, west;
        const int64_t half = count * pitch + 10 * um;
        for (int i = 0; i < count; ++i) {
            const int64_t y = (i - count / 2) * pitch;
            east.push_back({"o" + std::to_string(i), {half, y}, 180});
            west.push_back({"i" + std::to_string(i), {-half, y}, 0});
        }
        source = place(device("source", half, east), {0, 0});
        target = place(device("target", half, west), {2 * half + gap, 0});
    }
};

}  // namespace

TEST(BatchRouterNets, AddNetErrors) {
    Fanout f(3);
    auto other = std::make_shared<Reference>(*f.source);
    Batch b;
    const struct {
        ReferencePort a, b;
        const char* message;
    } cases[] = {
        {end(f.source, "o0"), end(f.source, "o0"), "Reference port may only appear in one routed net."},
        {ReferencePort{nullptr, "x", 0}, ReferencePort{nullptr, "x", 0},
         "Reference port may only appear in one routed net."},
        {ReferencePort{nullptr, "x", 0}, end(f.target, "i0"), "Reference port must reference a valid device instance."},
        {end(f.source, "nope"), ReferencePort{nullptr, "x", 0}, "Reference port repetition index is out of range."},
        {end(f.source, "o0", 1), end(f.target, "i0"), "Reference port repetition index is out of range."},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        b.batch->add_net(c.a, c.b, error);
        EXPECT_EQ(error.message, c.message);
    }
    EXPECT_TRUE(b.batch->nets.empty());
    b.add(end(f.source, "o0"), end(f.target, "i0"));
    ErrorHandler error;
    b.batch->add_net(end(f.source, "o1"), end(f.target, "i0"), error);
    EXPECT_EQ(error.message, "Reference port may only appear in one routed net.");
    // Another Reference object of the same component is another device.
    b.add(end(other, "o0"), end(f.target, "i1"));
    EXPECT_EQ(b.batch->nets.back().key, 1u);
    EXPECT_FALSE(b.batch->ports_prepared);

    // Orientation: -90 is accepted, 45 and 90 + 1e-9 are not.
    auto tilted = place(device("tilted", 10 * um,
                               {{"a", {0, 10 * um}, -90}, {"b", {0, -10 * um}, 45}, {"c", {10 * um, 0}, 90 + 1e-9}}),
                        {0, 200 * um});
    b.add(end(tilted, "a"), end(f.target, "i2"));
    ErrorHandler e1, e2;
    b.batch->add_net(end(tilted, "b"), end(f.source, "o2"), e1);
    EXPECT_EQ(e1.message, "Optical routing currently requires axis-aligned source port orientations.");
    b.batch->add_net(end(f.source, "o2"), end(tilted, "c"), e2);
    EXPECT_EQ(e2.message, "Optical routing currently requires axis-aligned target port orientations.");
}

TEST(BatchRouterNets, PrepareOrders) {
    Fanout f(3);
    Batch b;
    b.add(end(f.source, "o2"), end(f.target, "i0"));
    b.add(end(f.source, "o0"), end(f.target, "i2"));
    b.add(end(f.source, "o1"), end(f.target, "i1"));
    b.batch->prepare(true);
    EXPECT_TRUE(b.batch->ports_prepared);
    ASSERT_EQ(b.batch->net_index.size(), 3u);
    // One target group: ordered by the distance of each target port from the
    // centroid of the sources, the middle one first.
    EXPECT_EQ(b.batch->nets[0].key, 2u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(b.batch->net_index.at(b.batch->nets[i].key), i);
    b.batch->prepare(false);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(b.batch->nets[i].key, i);
    // Adding after preparation undoes it.
    auto extra = place(device("x", 10 * um, {{"a", {10 * um, 0}, 180}, {"b", {-10 * um, 0}, 0}}), {0, 300 * um});
    b.add(end(extra, "a"), end(extra, "b"));
    EXPECT_FALSE(b.batch->ports_prepared);
    EXPECT_TRUE(b.batch->net_index.empty());
    // No nets at all.
    Batch empty;
    empty.batch->prepare(true);
    EXPECT_TRUE(empty.batch->ports_prepared);
    EXPECT_TRUE(empty.batch->net_index.empty());
}

TEST(PortCongestion, SpreadAndPush) {
    // Three ports 1 µm apart on one side with a pitch of 2 cells (collision
    // offset up to one cell): indices 0, 1, 2 become -1, 1, 3.
    RouterSetup setup;
    setup.collision_offset = um / 2;
    Batch b(setup);
    auto source = place(device("s", 10 * um,
                               {{"a", {10 * um, 0}, 180}, {"b", {10 * um, um}, 180}, {"c", {10 * um, 2 * um}, 180}}),
                        {0, 0});
    auto target = place(device("t", 10 * um,
                               {{"a", {-10 * um, -10 * um + 2 * um}, 0}, {"b", {-10 * um, 0}, 0},
                                {"c", {-10 * um, 5 * um}, 0}}),
                        {200 * um, 0});
    b.add(end(source, "a"), end(target, "a"));
    b.add(end(source, "b"), end(target, "b"));
    b.add(end(source, "c"), end(target, "c"));
    ErrorHandler error;
    ASSERT_TRUE(b.batch->avoid_port_congestion(error));
    const auto& nets = b.batch->nets;
    EXPECT_EQ(nets[0].route_source.center[1], -um);
    EXPECT_EQ(nets[1].route_source.center[1], um);
    EXPECT_EQ(nets[2].route_source.center[1], 3 * um);
    // Pushed out beyond the device box (x max 10 µm) by an S bend long
    // enough for the largest shift (1 µm) with a bend size of 5 µm.
    const int64_t largest = um;
    const int64_t bend = b.router->bend_size;
    const auto length = static_cast<int64_t>(
        std::ceil(std::sqrt((4.0 * bend - largest) * largest) / settings.grid) * settings.grid);
    const int64_t line = ((10 * um + length + um - 1) / um) * um;
    for (const auto& net : nets) {
        EXPECT_EQ(net.route_source.center[0], line);
        EXPECT_TRUE(net.error.empty()) << net.error;
        // The lane runs outward from one grid cell beyond the route port.
        EXPECT_EQ(net.lanes[0].min[0], line + um + 1);
        EXPECT_EQ(net.lanes[0].min[1], net.route_source.center[1]);
        EXPECT_EQ(net.lanes[0].max[1], net.route_source.center[1]);
        EXPECT_FALSE(net.escape_cells[0].empty());
        EXPECT_EQ(net.saved_lane_cells[0].min, net.lane_cells[0].min);
    }
    // Lane lengths: B + G at the ends, A + B + G in the middle (A = G
    // without a crossing).
    const int64_t B = std::max(b.router->bend_extent(), um);
    EXPECT_EQ(nets[0].lanes[0].max[0], line + B + um - 1);
    EXPECT_EQ(nets[1].lanes[0].max[0], line + um + B + um - 1);
    EXPECT_EQ(nets[2].lanes[0].max[0], line + B + um - 1);
    // A second call only checks the index.
    EXPECT_TRUE(b.batch->avoid_port_congestion(error));
}

TEST(PortCongestion, ShiftBeyondTwoRadii) {
    // Twelve ports on one grid line with a wide pitch: the outer ones would
    // move more than twice the bend size.
    RouterSetup setup;
    setup.collision_offset = 3 * um;
    setup.max_iterations = 20000;
    Batch b(setup);
    std::vector<DevicePort> east, west;
    for (int i = 0; i < 12; ++i) {
        east.push_back({"o" + std::to_string(i), {20 * um, 0}, 180});
        west.push_back({"i" + std::to_string(i), {-20 * um, (i - 6) * 10 * um}, 0});
    }
    auto source = place(device("s", 20 * um, east), {0, 0});
    auto target = place(device("t", 100 * um, west), {400 * um, 0});
    for (int i = 0; i < 12; ++i) b.add(end(source, "o" + std::to_string(i)), end(target, "i" + std::to_string(i)));
    ErrorHandler error;
    ASSERT_TRUE(b.batch->avoid_port_congestion(error));
    int flagged = 0;
    for (const auto& net : b.batch->nets) {
        if (net.error.empty()) continue;
        ++flagged;
        EXPECT_EQ(net.error.rfind("Port congestion avoidance for port o", 0), 0u);
        EXPECT_NE(net.error.find(" at (20, 0) requires an offset larger than 2 * radius, which leads to access "
                                 "collisions. Please separate neighboring ports manually, decrease the collision "
                                 "offset, or increase the routing radius."),
                  std::string::npos)
            << net.error;
    }
    EXPECT_GT(flagged, 0);
    EXPECT_LT(flagged, 12);
    // Flagged nets fail with their message without a search.
    const BatchRouterResult result = b.batch->route_all();
    for (const auto& r : result.routes) {
        const auto& net = b.batch->nets[b.batch->net_index.at(r.net_key)];
        if (!net.error.empty()) {
            EXPECT_FALSE(r.success);
            EXPECT_EQ(r.failure_message, net.error);
            EXPECT_EQ(r.iterations, 0);
        }
    }
}

TEST(ConflictAnalysis, Edges) {
    std::vector<ConflictEdge> edges;
    add_conflict_edge(edges, 1, 1, 0, 0);
    EXPECT_TRUE(edges.empty());
    add_conflict_edge(edges, 1, 2, 2, 0);
    add_conflict_edge(edges, 1, 2, 0, 5);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].kind, 0);
    EXPECT_EQ(edges[0].index, 5u);
    add_conflict_edge(edges, 1, 2, 0, 3);
    EXPECT_EQ(edges[0].index, 3u);
    add_conflict_edge(edges, 1, 2, 1, 0);
    EXPECT_EQ(edges[0].kind, 0);
    add_conflict_edge(edges, 2, 1, 1, 0);
    EXPECT_EQ(edges.size(), 2u);
}

TEST(ConflictAnalysis, GroupOrder) {
    Batch b;
    const std::unordered_map<uint64_t, size_t> positions{{10, 0}, {11, 1}, {12, 2}, {13, 3}};
    // Failed nets first, the one with a port blocker before the other; each
    // net before the nets it names.
    std::vector<ConflictEdge> edges;
    add_conflict_edge(edges, 13, 11, 0, 0);
    add_conflict_edge(edges, 12, 10, 1, 0);
    auto order = b.batch->order_conflict_group({10, 11, 12, 13}, edges, {12, 13}, positions);
    EXPECT_EQ(order, (std::vector<uint64_t>{13, 12, 11, 10}));
    // Among nets that did not fail, the nearest port blocker comes first.
    add_conflict_edge(edges, 13, 10, 0, 1);
    order = b.batch->order_conflict_group({10, 11, 12, 13}, edges, {12, 13}, positions);
    EXPECT_EQ(order, (std::vector<uint64_t>{13, 12, 11, 10}));
    order = b.batch->order_conflict_group({10, 11, 13}, edges, {13}, positions);
    EXPECT_EQ(order, (std::vector<uint64_t>{13, 11, 10}));
    // A cycle still yields every member once.
    edges.clear();
    add_conflict_edge(edges, 10, 11, 1, 0);
    add_conflict_edge(edges, 11, 10, 1, 0);
    order = b.batch->order_conflict_group({10, 11}, edges, {10, 11}, positions);
    EXPECT_EQ(order, (std::vector<uint64_t>{10, 11}));
    // No port edges: failed first, then routing order.
    edges.clear();
    order = b.batch->order_conflict_group({10, 11, 12}, edges, {12}, positions);
    EXPECT_EQ(order, (std::vector<uint64_t>{12, 10, 11}));
}

TEST(BatchRouting, NoNets) {
    Batch b;
    b.batch->prepare(false);
    const BatchRouterResult r = b.batch->route_all();
    EXPECT_TRUE(r.routes.empty());
    EXPECT_EQ(r.total_nets, 0);
    ASSERT_EQ(b.reports.size(), 1u);
    EXPECT_EQ(b.reports[0].round, 1);
    EXPECT_TRUE(b.reports[0].finished);
}

TEST(BatchRouting, ParallelNets) {
    Fanout f(4);
    Batch b(RouterSetup{}, -1, 3, 0.5);
    for (int i = 0; i < 4; ++i) b.add(end(f.source, "o" + std::to_string(i)), end(f.target, "i" + std::to_string(i)));
    b.batch->prepare(true);
    const BatchRouterResult r = b.batch->route_all();
    ASSERT_EQ(r.routes.size(), 4u);
    EXPECT_EQ(r.successful_nets, 4);
    EXPECT_EQ(r.failed_nets, 0);
    EXPECT_EQ(r.total_crossings, 0);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.routes[i].net_key, i);
        EXPECT_TRUE(r.routes[i].success) << r.routes[i].failure_message;
        ASSERT_TRUE(r.routes[i].source_port.has_value());
    }
    EXPECT_GT(r.worst_net_cost, 0);
    EXPECT_DOUBLE_EQ(b.router->history_cost, 0);
    ASSERT_FALSE(b.reports.empty());
    EXPECT_TRUE(b.reports.back().finished);
    EXPECT_EQ(b.reports.back().done, 4);
    EXPECT_EQ(b.reports.back().remaining, 0);
    // The routes stay marked; no lane reservation is left behind.
    for (const auto& net : b.batch->nets)
        for (int e = 0; e < 2; ++e)
            for (const Cell& c : net.escape_cells[e])
                EXPECT_EQ(b.router->occupancy.port_marks_at(c, 4, net.key), 0u);
}

TEST(BatchRouting, SwappedNetsCross) {
    // Net 0 goes from the lower source port to the upper target port, net 1
    // the other way: the routes must cross once.
    Fanout f(2, 100 * um, 10 * um);
    RouterSetup setup;
    setup.crossing_component = crossing(3 * um);
    Batch b(setup);
    b.add(end(f.source, "o0"), end(f.target, "i1"));
    b.add(end(f.source, "o1"), end(f.target, "i0"));
    b.batch->prepare(false);
    const BatchRouterResult r = b.batch->route_all();
    EXPECT_EQ(r.successful_nets, 2) << r.routes[0].failure_message << r.routes[1].failure_message;
    EXPECT_EQ(r.total_crossings, 1);
    int crossing_sections = 0;
    for (const auto& route : r.routes)
        for (const auto& s : route.sections)
            if (s.kind == PathEventKind::crossing) {
                ++crossing_sections;
                EXPECT_EQ(static_cast<uint64_t>(s.value), 1 - route.net_key);
            }
    EXPECT_EQ(crossing_sections, 1);

    // Without a crossing component the second net goes round a device.
    Batch plain;
    plain.add(end(f.source, "o0"), end(f.target, "i1"));
    plain.add(end(f.source, "o1"), end(f.target, "i0"));
    plain.batch->prepare(false);
    const BatchRouterResult p = plain.batch->route_all();
    EXPECT_EQ(p.successful_nets, 2);
    EXPECT_EQ(p.total_crossings, 0);
    EXPECT_GT(p.routes[0].total_cost + p.routes[1].total_cost, r.total_cost);
}

TEST(BatchRouting, ZeroRoundsAndHistoryWeight) {
    Fanout f(2, 100 * um, 10 * um);
    Batch b(RouterSetup{}, -1, 0, 0.5);
    b.router->history_cost = 2;
    b.add(end(f.source, "o0"), end(f.target, "i1"));
    b.add(end(f.source, "o1"), end(f.target, "i0"));
    b.batch->prepare(false);
    const BatchRouterResult r = b.batch->route_all();
    EXPECT_EQ(r.reroute_time_us, 0);
    EXPECT_EQ(b.reports.back().round, 1);
    EXPECT_DOUBLE_EQ(b.router->history_cost, 2);
    for (const auto& route : r.routes)
        if (!route.success) EXPECT_TRUE(route.violating_nets.empty());
}
