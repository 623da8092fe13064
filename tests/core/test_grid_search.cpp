// The optical router's grid search: routes of straight steps, bends, S
// bends and crossings, the endpoint checks, strict and soft modes, the
// limits that keep a search bounded, and the reconstructed sections.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "routing_support.hpp"

using namespace zelk;
using namespace zelk::routing_test;

namespace {

struct Search {
    std::unique_ptr<OpticalRouter> router;
    OpticalRouterResult result;

    explicit Search(const RouterSetup& setup) {
        ErrorHandler error;
        router = setup.make(error);
        EXPECT_FALSE(error.has_error()) << error.message;
    }

    // From (x0, y0) leaving in `travel0` to (x1, y1) arriving in `travel1`,
    // grid points in cells; the real ports are the route's ends.
    const OpticalRouterResult& run(int64_t x0, int64_t y0, double travel0, int64_t x1, int64_t y1, double travel1,
                                   int64_t max_crossings = -1, bool strict = true,
                                   const SBendFactory& factory = {}) {
        const Port source = leaving(x0 * um, y0 * um, travel0);
        const Port target = arriving(x1 * um, y1 * um, travel1);
        result = OpticalRouterResult{};
        router->search(result, source, target, Port(source.center, source.input_direction + 180, 0, source.spec, true,
                                                     false, settings.grid),
                       Port(target.center, target.input_direction, 0, target.spec, true, false, settings.grid),
                       factory, max_crossings, strict, {});
        return result;
    }
};

int count_kind(const OpticalRouterResult& r, PathEventKind kind) {
    int n = 0;
    for (const RouteSection& s : r.sections) n += s.kind == kind;
    return n;
}

}  // namespace

TEST(GridSearch, StraightRun) {
    Search s{RouterSetup{}};
    const auto& r = s.run(0, 0, 0, 20, 0, 0);
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_EQ(r.path.front(), (PathEntry{{0, 0}, 0}));
    EXPECT_EQ(r.path.back(), (PathEntry{{20, 0}, 0}));
    EXPECT_EQ(r.path.size(), 21u);
    EXPECT_DOUBLE_EQ(r.total_cost, 20);
    ASSERT_EQ(r.sections.size(), 2u);
    EXPECT_EQ(r.sections[0].kind, PathEventKind::straight);
    EXPECT_EQ(r.sections[0].value, 0);
    EXPECT_EQ(r.sections[1].reference->origin, (Point{20 * um, 0}));
    EXPECT_EQ(r.sections[1].reference->component, nullptr);
    EXPECT_EQ(r.num_bends_90, 0);
    EXPECT_EQ(r.iterations, 21);
    EXPECT_EQ(r.candidate_long_straight, 0);
    EXPECT_EQ(r.accepted_long_straight, 0);
    EXPECT_GT(r.queue_pushes, 20);
    EXPECT_TRUE(r.failure_message.empty());
    EXPECT_TRUE(r.blocking_nets.empty());
}

TEST(GridSearch, OneState) {
    Search s{RouterSetup{}};
    const auto& r = s.run(3, 4, 90, 3, 4, 90);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.path.size(), 1u);
    EXPECT_EQ(r.sections.size(), 2u);
}

TEST(GridSearch, QuarterTurn) {
    // Bends dearer than the length they save: one bend wins outright.
    RouterSetup setup;
    setup.bend90_cost = 20;
    Search s{setup};
    const auto& r = s.run(0, 0, 0, 20, 20, 90);
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_EQ(r.num_bends_90, 1);
    ASSERT_EQ(r.sections.size(), 3u);
    const RouteSection& bend = r.sections[1];
    EXPECT_EQ(bend.kind, PathEventKind::bend90);
    EXPECT_EQ(bend.value, -1);
    // The placed bend's ports sit on the route's axes: y = 0 and x = 20.
    ErrorHandler error;
    const auto ports = bend.reference->get_all_ports(settings, error);
    std::vector<Point> centres;
    for (const auto& [name, instances] : ports) centres.push_back(instances.front()->center);
    ASSERT_EQ(centres.size(), 2u);
    EXPECT_TRUE((centres[0][1] == 0 && centres[1][0] == 20 * um) || (centres[1][1] == 0 && centres[0][0] == 20 * um));
    EXPECT_DOUBLE_EQ(r.total_cost, 20 - 5 + 20 - 5 + 20);
    // A right turn is the mirror image.
    const auto& right = s.run(0, 0, 0, 20, -20, 270);
    ASSERT_TRUE(right.success);
    EXPECT_TRUE(right.sections[1].reference->x_reflection);
}

TEST(GridSearch, DirectionErrors) {
    const struct {
        double travel0, travel1;
        const char* message;
    } cases[] = {
        {44.5, 0, "Source port input direction does not match any accepted routing orientation."},
        {359.9999999, 0, "Source port input direction does not match any accepted routing orientation."},
        {45, 0, "Source port input direction is diagonal, but diagonal routing is disabled."},
        {0, 10, "Target port input direction does not match any accepted routing orientation."},
        {0, 315, "Target port input direction is diagonal, but diagonal routing is disabled."},
    };
    for (const auto& c : cases) {
        Search s{RouterSetup{}};
        const auto& r = s.run(0, 0, c.travel0, 10, 0, c.travel1);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.failure_message, c.message);
    }
}

TEST(GridSearch, Limits) {
    RouterSetup setup;
    setup.max_iterations = 0;
    Search s{setup};
    auto r = s.run(0, 0, 0, 20, 0, 0);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.failure_message, "No path found after 0 iterations.");
    EXPECT_EQ(r.iterations, 0);
    // Endpoints far apart: the search box leaves the key range.
    Search far{RouterSetup{}};
    r = far.run(-(int64_t(1) << 28), 0, 0, int64_t(1) << 28, 0, 0);
    EXPECT_EQ(r.failure_message, "Routing search bounds exceed packed routing-state key range.");
    RouterSetup fixed;
    fixed.bounds_margin = 0;
    Search edge{fixed};
    r = edge.run(int64_t(1) << 29, 0, 0, (int64_t(1) << 29) - 5, 0, 0);
    EXPECT_EQ(r.failure_message, "Routing search bounds exceed packed routing-state key range.");
}

TEST(GridSearch, EnclosedTargetStopsAtTheLimit) {
    RouterSetup setup;
    setup.max_iterations = 5000;
    setup.bounds_margin = 200 * um;
    Search s{setup};
    // A ring of obstacles around the target.
    ErrorHandler error;
    for (const auto& [c, size] : std::vector<std::pair<Point, Point>>{{{50 * um, 30 * um}, {41 * um, 1 * um}},
                                                                         {{50 * um, -30 * um}, {41 * um, 1 * um}},
                                                                         {{30 * um, 0}, {1 * um, 61 * um}},
                                                                         {{70 * um, 0}, {1 * um, 61 * um}}})
        s.router->add_obstacle(Rectangle(c, size, 0).to_polygon(settings, error), error);
    ASSERT_FALSE(error.has_error());
    const auto& r = s.run(0, 0, 0, 50, 0, 0);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.iterations, 5000);
    EXPECT_EQ(r.failure_message, "No path found after 5000 iterations.");
    EXPECT_TRUE(r.path.empty());
    EXPECT_TRUE(r.sections.empty());
    EXPECT_EQ(r.total_cost, 0);
    // With room to exhaust the enclosure: the heap runs empty first.
    RouterSetup tight;
    tight.bounds_margin = 2 * um;
    Search t{tight};
    for (const auto& [c, size] : std::vector<std::pair<Point, Point>>{{{50 * um, 30 * um}, {41 * um, 1 * um}},
                                                                         {{50 * um, -30 * um}, {41 * um, 1 * um}},
                                                                         {{30 * um, 0}, {1 * um, 61 * um}},
                                                                         {{70 * um, 0}, {1 * um, 61 * um}}})
        t.router->add_obstacle(Rectangle(c, size, 0).to_polygon(settings, error), error);
    const auto& e = t.run(0, 0, 0, 50, 0, 0);
    EXPECT_FALSE(e.success);
    EXPECT_LT(e.iterations, 1000000);
    EXPECT_EQ(e.failure_message.rfind("No path found after ", 0), 0u);
}

TEST(GridSearch, EndpointDiagnosis) {
    Search s{RouterSetup{}};
    ErrorHandler error;
    // An obstacle right on the target.
    s.router->add_obstacle(Rectangle({20 * um, 0}, {6 * um, 6 * um}, 0).to_polygon(settings, error), error);
    const auto& r = s.run(0, 0, 0, 20, 0, 0);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.failure_message.find(" The target port near (20, 0) appears to be inside or too close to an "
                                     "obstacle. Check endpoint placement, set 'collision_layers' to only the layers "
                                     "intended to block routing, or set 'include_port_references_as_obstacles' to "
                                     "false."),
              std::string::npos)
        << r.failure_message;
    s.router->add_obstacle(Rectangle({0, 0}, {2 * um, 2 * um}, 0).to_polygon(settings, error), error);
    const auto& both = s.run(0, 0, 0, 20, 0, 0);
    EXPECT_NE(both.failure_message.find(" The source and target ports near (0, 0) and (20, 0) appear to be inside"),
              std::string::npos)
        << both.failure_message;
}

TEST(GridSearch, AroundAnObstacle) {
    Search s{RouterSetup{}};
    ErrorHandler error;
    s.router->add_obstacle(Rectangle({20 * um, 0}, {4 * um, 10 * um}, 0).to_polygon(settings, error), error);
    const auto& r = s.run(0, 0, 0, 40, 0, 0);
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_EQ(r.num_bends_90, 4);
    // No state of the route lies in the obstacle.
    for (const PathEntry& e : r.path) EXPECT_FALSE(s.router->occupancy.cell_state(e.cell).obstacle);
}

TEST(GridSearch, StrictAndSoftModes) {
    RouterSetup setup;
    setup.crossing_component = crossing(3 * um);
    // The search box is the occupied tiles and the endpoints: a wall across
    // whole tiles cannot be passed by.
    setup.bounds_margin = 0;
    Search s{setup};
    // Net 7 runs north through x = 20 across the tiles of y = -128 to 127
    // (the first state's own cell is not marked).
    std::vector<PathEntry> wall;
    for (int y = -129; y <= 127; ++y) wall.push_back({{20, y}, 90});
    s.router->mark_route_path(wall, true, 7);
    // Strict without crossings: blocked, net 7 named.
    auto r = s.run(0, 0, 0, 40, 0, 0, 0, true);
    EXPECT_FALSE(r.success);

    EXPECT_EQ(r.blocking_nets, std::vector<uint64_t>{7});
    // With a crossing: one crossing over net 7.
    r = s.run(0, 0, 0, 40, 0, 0, -1, true);
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_EQ(r.num_crossings, 1);
    EXPECT_EQ(count_kind(r, PathEventKind::crossing), 1);
    for (const RouteSection& section : r.sections)
        if (section.kind == PathEventKind::crossing) {
            EXPECT_EQ(section.value, 7);
            EXPECT_EQ(section.reference->origin, (Point{20 * um, 0}));
        }
    // Soft mode without crossings: straight through at a penalty.
    r = s.run(0, 0, 0, 40, 0, 0, 0, false);
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_EQ(r.violating_nets, std::vector<uint64_t>{7});
    EXPECT_EQ(r.num_crossings, 0);
    // The first move into net 7 costs ten crossings; the later ones through
    // its halo-free cells a tenth of one each.
    EXPECT_GT(r.total_cost, 40 + 10 * s.router->crossing_stamp.cost - 1e-9);
}

TEST(GridSearch, EqualCostsPreferFewerBends) {
    Search s{RouterSetup{}};
    // Two mirror-image routes of equal cost: the one stored first stays.
    const auto& a = s.run(0, 0, 0, 0, 30, 180);
    ASSERT_TRUE(a.success);
    EXPECT_EQ(a.num_bends_90, 2);
    const auto first = a.path;
    const auto& b = s.run(0, 0, 0, 0, 30, 180);
    EXPECT_EQ(b.path, first);
}

TEST(GridSearch, SBendMove) {
    SBendSupply supply{5 * um};
    RouterSetup setup;
    setup.s_bend_source = supply.source();
    setup.allow_s_bends = true;
    Search s{setup};
    const auto& r = s.run(0, 0, 0, 30, 3, 0);
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_EQ(count_kind(r, PathEventKind::s_bend), 1);
    EXPECT_EQ(r.num_bends_90, 0);
    EXPECT_GE(r.accepted_s_bend, 1);
    EXPECT_EQ(s.router->port_names[4], "in");
    // Straight ahead: no S bend is proposed.
    const auto& ahead = s.run(0, 0, 0, 30, 0, 0);
    EXPECT_EQ(ahead.candidate_s_bend, 0);
}

TEST(GridSearch, Diagonals) {
    RouterSetup setup;
    setup.bend45_component = bend45(5 * um);
    Search s{setup};
    const auto& r = s.run(0, 0, 0, 60, 60, 45);
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_GE(r.num_bends_45, 1);
    EXPECT_EQ(r.path.back().direction, 45);
    for (const RouteSection& section : r.sections)
        if (section.kind == PathEventKind::bend45) EXPECT_NE(section.reference->component, nullptr);
}

TEST(GridSearch, Progress) {
    Search s{RouterSetup{}};
    std::vector<int64_t> calls;
    OpticalRouterResult r;
    const Port source = leaving(0, 0, 0), target = arriving(600 * um, 0, 0);
    s.router->search(r, source, target, source, target, {}, -1, true, [&](int64_t i) { calls.push_back(i); });
    ASSERT_TRUE(r.success);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], 256);
    EXPECT_EQ(calls[1], 512);
}

TEST(GridSearch, LongSearchAcrossStorageBlocks) {
    // A tall wall across the direct line: the search fills a wide area in
    // front of it, hundreds of thousands of states over many blocks of
    // nodes and state tiles, before it finds the way around.
    RouterSetup setup;
    setup.bounds_margin = 40 * um;
    Search s{setup};
    ErrorHandler error;
    s.router->add_obstacle(Rectangle({100 * um, 0}, {4 * um, 500 * um}, 0).to_polygon(settings, error), error);
    ASSERT_FALSE(error.has_error());
    const auto& r = s.run(0, 0, 0, 200, 0, 0);
    ASSERT_TRUE(r.success) << r.failure_message;
    // More states than one block of tiles holds (1024 tiles of 8 x 8 cells
    // and 4 directions), so more than one block of nodes too.
    EXPECT_GT(r.graph_nodes, 1024 * 256);
    // The path read back through the parents is whole: every move a straight
    // step or a quarter turn, and the cost theirs.
    int64_t steps = 0, turns = 0;
    for (size_t i = 1; i < r.path.size(); ++i) {
        const PathEntry& a = r.path[i - 1];
        const PathEntry& b = r.path[i];
        EXPECT_FALSE(s.router->occupancy.cell_state(b.cell).obstacle);
        if (a.direction == b.direction) {
            EXPECT_EQ(b.cell, a.cell + direction_step(a.direction)) << "move " << i;
            ++steps;
        } else {
            EXPECT_EQ(std::abs(normalize_direction(b.direction - a.direction + 180) - 180), 90) << "move " << i;
            ++turns;
        }
    }
    EXPECT_EQ(turns, r.num_bends_90);
    EXPECT_EQ(r.total_cost, steps * setup.length_cost + turns * setup.bend90_cost);
    const auto first = r.path;
    EXPECT_EQ(s.run(0, 0, 0, 200, 0, 0).path, first);
}
