// Whole searches of the optical router, down to every counter: a maze whose
// routes wind and double back, footprints wider than 64 cells, bounds
// stretched by a far obstacle, nets crossed, blocking or passed in soft
// mode with history, halos and S bends, a target boxed in by nets,
// diagonal routing, and paths that loop back beside their sixteenth move.
// The outcomes were recorded from the plain search that tests footprints
// cell by cell, looks states up by hashing and walks the whole path for
// self-overlaps; the search's shortcuts must not change a single state it
// expands.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "geometry/Polygon.hpp"
#include "routing_support.hpp"

using namespace zelk;
using namespace zelk::routing_test;

namespace {

uint64_t fnv(uint64_t h, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 255;
        h *= 1099511628211ull;
    }
    return h;
}

// Success and iterations, the node and queue counters, candidates and
// accepted moves by kind, bends, crossings and cost, the path's length and
// hash, and the blocking and violating nets.
std::string summary(const OpticalRouterResult& r) {
    uint64_t h = 1469598103934665603ull;
    for (const PathEntry& p : r.path) {
        h = fnv(h, uint32_t(p.cell[0]));
        h = fnv(h, uint32_t(p.cell[1]));
        h = fnv(h, uint64_t(p.direction));
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "%d %d %lld %lld %lld %lld %lld %lld | %lld %lld %lld %lld %lld | %lld %lld %lld %lld %lld | "
                  "%d %d %d %.17g %zu %016llx",
                  r.success, r.iterations, (long long)r.graph_nodes, (long long)r.queue_pushes,
                  (long long)r.max_queue_size, (long long)r.stale_queue_pops, (long long)r.dominated_candidates,
                  (long long)r.crossing_limit_candidates, (long long)r.candidate_straight,
                  (long long)r.candidate_bend90, (long long)r.candidate_bend45, (long long)r.candidate_crossing,
                  (long long)r.candidate_s_bend, (long long)r.accepted_straight, (long long)r.accepted_bend90,
                  (long long)r.accepted_bend45, (long long)r.accepted_crossing, (long long)r.accepted_s_bend,
                  r.num_bends_90, r.num_bends_45, r.num_crossings, r.total_cost, r.path.size(),
                  (unsigned long long)h);
    std::string out = text;
    out += " blocking";
    for (uint64_t n : r.blocking_nets) out += " " + std::to_string(n);
    out += " violating";
    for (uint64_t n : r.violating_nets) out += " " + std::to_string(n);
    return out;
}

void block(OpticalRouter& router, double x0, double y0, double x1, double y1) {
    ErrorHandler error;
    const Polygon p(Contour{{int64_t(x0 * um), int64_t(y0 * um)},
                            {int64_t(x1 * um), int64_t(y0 * um)},
                            {int64_t(x1 * um), int64_t(y1 * um)},
                            {int64_t(x0 * um), int64_t(y1 * um)}},
                    {}, settings.grid);
    router.add_obstacle(p, error);
    ASSERT_FALSE(error.has_error()) << error.message;
}

// From (x0, y0) leaving in `travel0` to (x1, y1) arriving in `travel1`, in
// micrometres; the real ports are the route's ends.
std::string route(OpticalRouter& router, double x0, double y0, double travel0, double x1, double y1, double travel1,
                  int64_t max_crossings = -1, bool strict = true) {
    const auto spec = waveguide_spec();
    const Port source = leaving(int64_t(x0 * um), int64_t(y0 * um), travel0, spec);
    const Port target = arriving(int64_t(x1 * um), int64_t(y1 * um), travel1, spec);
    OpticalRouterResult result;
    router.search(result, source, target, source, target, s_bend_factory(spec), max_crossings, strict, {});
    return summary(result);
}

std::unique_ptr<OpticalRouter> make(const RouterSetup& setup) {
    ErrorHandler error;
    auto router = setup.make(error);
    EXPECT_FALSE(error.has_error()) << error.message;
    return router;
}

RouterSetup base_setup() {
    RouterSetup setup;
    setup.bend = bend90(5 * um);
    setup.collision_offset = um;
    setup.collision_layers = {core_layer};
    return setup;
}

}  // namespace

TEST(GridSearchOutcomes, MazeOfWalls) {
    auto router = make(base_setup());
    for (int k = 0; k < 6; ++k) {
        const double x = 30 + 30 * k;
        if (k % 2)
            block(*router, x, -60, x + 4, 40);
        else
            block(*router, x, -40, x + 4, 60);
    }
    block(*router, 20, 60, 230, 64);
    block(*router, 20, -64, 230, -60);
    EXPECT_EQ(route(*router, 0, 0, 0, 240, 0, 0),
              "1 39580 39192 45383 5947 1414 58943 0 | 37694 66631 0 0 0 | 11398 33984 0 0 0 | 4 0 0 372 337 "
              "5f71e64e681b7c9a blocking violating");
    EXPECT_EQ(route(*router, 240, 20, 180, 0, -20, 180),
              "1 58688 52048 64924 7550 1222 92935 0 | 56783 101075 0 0 0 | 19099 45824 0 0 0 | 4 0 0 372 337 "
              "7ba1779428e97a84 blocking violating");
}

TEST(GridSearchOutcomes, FootprintsWiderThanAWord) {
    // A clearance of 70 cells: steps and bends span several 64-bit chunks,
    // and the wall in front blocks many of them.
    RouterSetup setup = base_setup();
    setup.grid_size = um / 10;
    setup.collision_offset = 7 * um;
    setup.max_iterations = 8000;
    auto router = make(setup);
    block(*router, 15, -20, 16, 4);
    EXPECT_EQ(route(*router, 0, 0, 0, 30, 20, 0),
              "0 8000 14258 14258 6258 0 1291 0 | 7929 7619 0 0 0 | 6792 7465 0 0 0 | 0 0 0 0 0 "
              "14650fb0739d0383 blocking violating");
}

TEST(GridSearchOutcomes, FarObstacleStretchesTheBounds) {
    RouterSetup setup = base_setup();
    setup.max_iterations = 20000;
    auto router = make(setup);
    block(*router, 2000000, 2000000, 2000010, 2000010);
    block(*router, 20, -10, 24, 30);
    EXPECT_EQ(route(*router, 0, 0, 0, 60, 20, 0),
              "1 1698 3146 3254 1557 0 1170 0 | 1672 2751 0 0 0 | 954 2299 0 0 0 | 6 0 0 104 51 dc78547cd3276def "
              "blocking violating");
}

TEST(GridSearchOutcomes, NetsCrossedBlockingAndPassed) {
    SBendSupply supply{5 * um};
    RouterSetup setup = base_setup();
    setup.crossing_component = crossing(3 * um);
    setup.s_bend_source = supply.source();
    setup.allow_s_bends = true;
    setup.proximity_cost = 0.5;
    setup.proximity_radius = 2;
    setup.crossing_proximity_cost = 0.25;
    auto router = make(setup);
    for (int32_t y = -30; y <= 40; ++y) {
        router->mark_cell({40, y}, 2, 7);
        router->mark_cell({70, y}, 2, 8);
    }
    for (int32_t x = 80; x <= 110; ++x) router->mark_cell({x, 25}, 0, 9);
    router->add_history({20, 0}, 0, 4);
    router->history_cost = 0.5;
    block(*router, 100, -20, 104, 20);
    struct Case {
        int64_t max_crossings;
        bool strict;
        const char* expected;
    };
    for (const Case& c : {
             Case{-1, true,
                  "1 44580 52332 59014 14437 3587 54063 0 | 40556 72346 0 163 11 | 14774 44066 0 162 11 | 6 0 2 "
                  "216.58902430168339 111 a872f71608427d20 blocking violating"},
             Case{1, true,
                  "1 54933 63950 72677 17749 4040 70513 65 | 50480 92529 0 149 96 | 16577 56005 0 83 11 | 6 0 0 "
                  "223.73637574123205 155 0206d81ce040d9ec blocking violating"},
             Case{0, true,
                  "1 51591 62688 71266 19683 3690 64109 0 | 47532 87746 0 0 96 | 15356 55898 0 0 11 | 6 0 0 "
                  "223.73637574123205 155 e4bae7787b2b3f41 blocking violating"},
             Case{-1, false,
                  "1 47298 55445 69103 21809 6274 65549 0 | 40907 78679 0 15054 11 | 15058 47590 0 6443 11 | 6 0 2 "
                  "216.58902430168339 111 a872f71608427d20 blocking violating"},
         }) {
        SCOPED_TRACE(testing::Message() << "max_crossings " << c.max_crossings << ", strict " << c.strict);
        EXPECT_EQ(route(*router, 0, 0, 0, 150, 10, 0, c.max_crossings, c.strict), c.expected);
    }
    // The target boxed in by four nets: the strict search exhausts the
    // bounds and names them all; the soft one passes.
    for (int32_t y = 0; y <= 20; ++y) {
        router->mark_cell({120, y}, 2, 11);
        router->mark_cell({132, y}, 2, 12);
    }
    for (int32_t x = 120; x <= 132; ++x) {
        router->mark_cell({x, 0}, 0, 13);
        router->mark_cell({x, 20}, 0, 14);
    }
    EXPECT_EQ(route(*router, 0, 0, 0, 126, 10, 0, 0),
              "0 578164 467823 578164 20621 16885 1052618 0 | 558772 1072009 0 0 0 | 121543 456620 0 0 0 | 0 0 0 0 0 "
              "14650fb0739d0383 blocking 7 8 9 11 12 13 14 violating");
    EXPECT_EQ(route(*router, 0, 0, 0, 126, 10, 0, -1, false),
              "1 72205 73385 92461 20300 10304 109827 0 | 61742 119479 0 21019 47 | 19454 65551 0 7450 5 | 6 0 3 "
              "212.75 94 f90847a5a905c600 blocking violating");
}

TEST(GridSearchOutcomes, HistoryWithoutHalos) {
    // The history weight alone: counts by direction of travel along the
    // straight line and beside it, on both sides of the origin's tiles, so
    // that the route leaves the line, east costs more than west, and cells
    // with counts in other directions or in tiles without counts cost
    // nothing. Weights from small to unbounded.
    auto router = make(base_setup());
    block(*router, 70, -12, 74, 12);
    for (int32_t x = -20; x <= 140; ++x) {
        router->add_history({x, 0}, 0, static_cast<uint16_t>(1 + (x & 7)));
        router->add_history({x, 0}, 180, 9);
        if (x % 3 == 0) router->add_history({x, 14}, 90, 2);
    }
    for (int32_t y = -40; y <= 40; y += 2) router->add_history({100, y}, y < 0 ? 90 : 270, 5);
    struct Case {
        double weight;
        const char* east;
        const char* west;
    };
    for (const Case& c : {
             Case{0.5,
                  "1 5196 10850 11168 5974 24 3976 0 | 5153 9990 0 0 0 | 3024 8143 0 0 0 | 6 0 0 180 127 "
                  "37c2c7ad95e5b454 blocking violating",
                  "1 4530 10602 10619 6090 6 2675 0 | 4509 8784 0 0 0 | 2355 8263 0 0 0 | 6 0 0 190 137 "
                  "8cbb838e8d5c4ce0 blocking violating"},
             Case{4,
                  "1 4004 9360 9365 5362 1 2340 0 | 3985 7719 0 0 0 | 2063 7301 0 0 0 | 6 0 0 180 127 "
                  "67dc8b68625762c4 blocking violating",
                  "1 5592 11735 12266 6675 0 4147 0 | 5576 10836 0 0 0 | 3203 9062 0 0 0 | 4 0 0 190 155 "
                  "66006f7cb792cd2e blocking violating"},
             // Counts of 0 in tiles that keep counts give NaN costs.
             Case{std::numeric_limits<double>::infinity(),
                  "1 31693 41688 41688 9996 0 16686 0 | 28866 29507 0 0 0 | 22617 19070 0 0 0 | 1018 0 0 -nan 1277 "
                  "7ebd4fdd333c4926 blocking violating",
                  "1 388919 393119 393119 15828 0 402976 0 | 361963 434131 0 0 0 | 247558 145560 0 0 0 | 438 0 0 "
                  "-nan 547 861b41c30e0577fe blocking violating"},
         }) {
        SCOPED_TRACE(testing::Message() << "history weight " << c.weight);
        router->history_cost = c.weight;
        EXPECT_EQ(route(*router, 0, 0, 0, 150, 10, 0), c.east);
        EXPECT_EQ(route(*router, 150, 0, 180, -10, -10, 180), c.west);
    }
}

TEST(GridSearchOutcomes, DiagonalRouting) {
    RouterSetup setup = base_setup();
    setup.bend45_component = bend45(5 * um);
    setup.crossing_component = crossing(3 * um);
    auto router = make(setup);
    for (int32_t y = -30; y <= 40; ++y) router->mark_cell({40, y}, 2, 7);
    block(*router, 60, -20, 64, 50);
    EXPECT_EQ(route(*router, 0, 0, 0, 120, 60, 45),
              "1 4415 10257 10791 6378 358 4210 0 | 3925 4110 6964 1 0 | 2256 3215 5318 1 0 | 1 3 0 "
              "152.11275795711467 108 d0fe88d93e24e043 blocking violating");
    EXPECT_EQ(route(*router, 0, 0, 45, 120, 60, 0, -1, false),
              "1 3651 8570 10239 6589 263 4640 0 | 3382 3710 6711 1075 0 | 2235 3086 4006 911 0 | 0 3 0 "
              "150.94118508186085 115 946e7d95af09dacc blocking violating");
}

TEST(GridSearchOutcomes, LoopBackBesideTheSixteenthMove) {
    // Walls above and below send the route east from the source, down and
    // around, and back west above its own start. Its sixteenth move, the
    // bend down at (15, 0), ends the first run of ancestors. Paths that come
    // back to y 0 and 1 just east of that bend try moves that reach it and no
    // other ancestor, while the next run (the sixteen moves after the bend)
    // stays clear: the walk must test the bend itself. Missing it lets those
    // moves through and changes what the search expands and the route.
    auto router = make(base_setup());
    block(*router, -3, 8, 26, 39);
    block(*router, -14, -19, 18, -6);
    EXPECT_EQ(route(*router, 0, 0, 0, -31, 25, 90),
              "1 1497 2752 2847 1351 0 630 0 | 1415 2061 0 0 0 | 930 1916 0 0 0 | 7 0 0 136 74 "
              "e0d4cdd75716f50b blocking violating");
}
