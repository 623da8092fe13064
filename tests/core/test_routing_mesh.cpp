// The electrical routing mesh: squared bounds, obstacle intake, bucket
// index and the refusals of a mesh in the wrong state.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "routing/RoutingMesh.hpp"

using namespace zelk;

namespace {

constexpr Layer m1{1, 0};
constexpr Layer m2{2, 0};

// The corners run anticlockwise from (x0, y0) provided x0 < x1 and y0 < y1; callers must pass them
// in that order.
Polygon box_polygon(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return Polygon(Contour{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, std::vector<Contour>{}, 1);
}

}  // namespace

TEST(RoutingMesh, SquaresAndCentresTheBounds) {
    ErrorHandler error;
    RoutingMesh mesh({{m1, 6, 4}}, Bounds{{0, 0}, {100, 50}}, 0, error);
    ASSERT_TRUE(error.ok());
    // The pitch is width plus spacing, 6 + 4 = 10. The square below has side 104 and keeps the
    // centre (50, 25) of the given bounds, so x runs over 50 - 52..50 + 52 and y over 25 - 52..25
    // + 52.
    EXPECT_EQ(mesh.pitch, 10);
    EXPECT_EQ(mesh.bounds, (Bounds{{-2, -27}, {102, 77}}));

    // No width: no pitch, so the side becomes a multiple of 2^24.
    RoutingMesh flat({{m1, 0, 7}}, Bounds{{0, 0}, {100, 50}}, 0, error);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(flat.pitch, 0);
    EXPECT_EQ((flat.bounds.max[0] - flat.bounds.min[0]) % 16777216, 0);
    // A side of zero would also pass the remainder check above, so it is excluded separately.
    EXPECT_GT(flat.bounds.max[0] - flat.bounds.min[0], 0);

    // Depth 24 keeps the side as rounded to 2^24 only.
    RoutingMesh deep({{m1, 1, 1}}, Bounds{{-5, -5}, {5, 5}}, 24, error);
    ASSERT_TRUE(error.ok());
    // The extent of 10 rounds up to a single 2^24, a side that can be halved 24 times and still be
    // a whole number, 1.
    EXPECT_EQ(deep.bounds.max[0] - deep.bounds.min[0], 16777216);
}

// Several rows break more than one rule and expect the message of the check that must come first.
// A width of -1 with empty bounds reports the bounds, and a negative width on a repeated layer
// reports the width. Reordering the constructor's checks therefore fails here even if none is
// lost.
TEST(RoutingMesh, RefusalsInOrder) {
    struct Case {
        std::vector<RoutingRule> rules;
        Bounds bounds;
        // The depth is unsigned, so -1 arrives as 4294967295 and has to be caught by the upper
        // limit.
        uint32_t depth;
        // A null message marks a row that must be accepted.
        const char* message;
    };
    const Bounds good{{0, 0}, {10, 10}};
    std::vector<RoutingRule> many;
    // The layer numbers all differ, so these rules can fail only by their count and not as
    // duplicates.
    for (uint32_t i = 0; i < 33; ++i) many.push_back({{i, 0}, 1, 1});
    // The first 32 rules are the largest accepted set; their row also uses the largest accepted
    // depth, 24.
    std::vector<RoutingRule> most(many.begin(), many.begin() + 32);
    // The repeated layer in the m1, m2, m1 row is not adjacent, so comparing neighbours would miss
    // it. The last row spans 2^64 - 2, more than int64_t can hold, so its size must be tested
    // without a plain signed subtraction.
    const Case cases[] = {
        {{}, good, 0, "Electrical routing requires at least one routing layer."},
        {many, good, 0, "Electrical routing supports at most 32 routing layers."},
        {most, good, 24, nullptr},
        {{{m1, 1, 1}}, good, 25, "Mesh depth must be between 0 and 24."},
        {{{m1, 1, 1}}, good, uint32_t(-1), "Mesh depth must be between 0 and 24."},
        {{{m1, -1, -1}}, Bounds{{0, 0}, {0, 10}}, 0, "Electrical routing bounds must have positive area."},
        {{{m1, 1, 1}}, Bounds{{10, 10}, {0, 0}}, 0, "Electrical routing bounds must have positive area."},
        {{{m1, -1, 1}, {m1, 1, 1}}, good, 0, "Routing width may not be negative."},
        {{{m1, 1, -1}}, good, 0, "Routing spacing may not be negative."},
        {{{m1, 1, 1}, {m2, 1, 1}, {m1, 5, 1}}, good, 0, "Each routing layer may carry only one rule."},
        {{{m1, 1, 1}}, Bounds{{-INT64_MAX, 0}, {INT64_MAX, 10}}, 0, "Electrical routing bounds are too large."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        RoutingMesh mesh(c.rules, c.bounds, c.depth, error);
        if (c.message) {
            EXPECT_EQ(error.message, c.message);
            EXPECT_TRUE(error.has_error());
        } else {
            EXPECT_TRUE(error.ok()) << error.message;
        }
    }
}

TEST(RoutingMesh, ObstacleAndTargetIntake) {
    ErrorHandler error;
    RoutingMesh mesh({{m1, 10, 5}, {m2, 0, 3}}, Bounds{{0, 0}, {100, 100}}, 2, error);
    ASSERT_TRUE(error.ok());
    mesh.add_obstacles(Layer{3, 0}, {box_polygon(0, 0, 1, 1)}, error);
    EXPECT_EQ(error.message, "Layer (3, 0) is not a routing layer.");

    // The same handler serves the next calls, and the old message would make the following ok()
    // check fail.
    error = {};
    // The grown box (100, 20)-(...) touches the bounds; the next misses them.
    mesh.add_obstacles(m1, {box_polygon(105, 20, 110, 30), box_polygon(106, 20, 110, 30), box_polygon(10, 10, 20, 20)},
                       error);
    ASSERT_TRUE(error.ok());
    // The outer index is the position of the rule in the constructor's list, so layer m1 is found
    // at 0. Boxes are grown by 5 on each side here: 105 - 5 = 100 meets the edge and is kept,
    // while 106 - 5 = 101 is left out without an error. The survivors keep their order with no
    // gap.
    ASSERT_EQ(mesh.obstacles[0].size(), 2u);
    EXPECT_EQ(mesh.obstacle_boxes[0][0], (Bounds{{100, 15}, {115, 35}}));
    EXPECT_EQ(mesh.obstacle_boxes[0][1], (Bounds{{5, 5}, {25, 25}}));

    mesh.add_target(123456789, -50000, error);
    // Messages show coordinates divided by 100000 and in six significant digits: 123456789 becomes
    // 1234.57 and -50000 becomes -0.5.
    EXPECT_EQ(error.message, "Routing target (1234.57, -0.5) lies outside the routing bounds.");
    error = {};
    // A target on the edge of the bounds counts as inside, and adding the same point twice keeps
    // two targets.
    mesh.add_target(100, 0, error);
    mesh.add_target(100, 0, error);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(mesh.targets.size(), 2u);

    // Building ends the intake phase: obstacles and targets must be added before it, and it may
    // run only once.
    mesh.build(error);
    ASSERT_TRUE(error.ok());
    const struct {
        // The lambdas capture nothing, so they convert to plain function pointers and different
        // calls can share one table. The obstacle call passes an empty list and is still refused,
        // so the state is checked even when there is nothing to add.
        void (*call)(RoutingMesh&, ErrorHandler&);
        const char* message;
    } after[] = {
        {[](RoutingMesh& m, ErrorHandler& e) { m.build(e); }, "Mesh is already built."},
        {[](RoutingMesh& m, ErrorHandler& e) { m.add_target(1, 1, e); },
         "Targets may not be added to a mesh that is already built."},
        {[](RoutingMesh& m, ErrorHandler& e) { m.add_obstacles(m1, {}, e); },
         "Obstacles may not be added to a mesh that is already built."},
    };
    for (const auto& a : after) {
        ErrorHandler e;
        a.call(mesh, e);
        EXPECT_EQ(e.message, a.message);
    }
}

TEST(RoutingMesh, BucketGridGrowsWithTheBoxCount) {
    // The count per side is the smallest power of two n for which 4 * n * n reaches the number of
    // boxes. Four boxes fit n = 1, the fifth needs n = 2; 4096 boxes fit n = 32 exactly and one
    // more doubles it. The boxes of both layers are counted together.
    const struct {
        int boxes;
        int32_t count;
    } cases[] = {{4, 1}, {5, 2}, {16, 2}, {17, 4}, {1024, 16}, {4096, 32}, {4097, 64}};
    for (const auto& c : cases) {
        ErrorHandler error;
        RoutingMesh mesh({{m1, 10, 5}, {m2, 10, 5}}, Bounds{{0, 0}, {6400, 6400}}, 0, error);
        std::vector<Polygon> first, second;
        // Boxes alternate between the layers and stand 60 to a row. The last one of 4097 ends at y
        // = 68 * 90 + 3 = 6123, inside the 6400 limit, so none is dropped and the counts in the
        // table hold.
        for (int i = 0; i < c.boxes; ++i)
            (i % 2 ? second : first).push_back(box_polygon(i % 60 * 100, i / 60 * 90, i % 60 * 100 + 7, i / 60 * 90 + 3));
        mesh.add_obstacles(m1, first, error);
        mesh.add_obstacles(m2, second, error);
        mesh.build(error);
        ASSERT_TRUE(error.ok());
        ASSERT_EQ(mesh.bucket_count, c.count) << c.boxes;
        // With a single bucket no index is stored, so code reading the buckets must handle the
        // empty vector.
        if (c.count == 1) {
            EXPECT_TRUE(mesh.buckets.empty());
            continue;
        }
        const size_t per_layer = size_t(c.count) * c.count;
        ASSERT_EQ(mesh.buckets.size(), 2 * per_layer);
        // The size is rounded up, so that count buckets cover the whole side even when it does not
        // divide evenly.
        EXPECT_EQ(mesh.bucket_size, (mesh.bounds.max[0] - mesh.bounds.min[0] + c.count - 1) / c.count);
        // Every box sits in exactly the buckets its ranges cover, in order.
        for (size_t layer = 0; layer < 2; ++layer) {
            for (int32_t r = 0; r < c.count; ++r)
                for (int32_t col = 0; col < c.count; ++col) {
                    // The expected list is rebuilt by brute force. Bucket coordinates are taken
                    // relative to the lower corner of the mesh, and both ends of a box's range are
                    // included, so a box across a border is listed on both sides. Buckets are
                    // stored by layer, then row, then column, with ascending box numbers inside.
                    std::vector<int32_t> expected;
                    for (size_t j = 0; j < mesh.obstacle_boxes[layer].size(); ++j) {
                        const Bounds& b = mesh.obstacle_boxes[layer][j];
                        if (mesh.bucket_coordinate(b.min[0] - mesh.bounds.min[0]) <= col &&
                            col <= mesh.bucket_coordinate(b.max[0] - mesh.bounds.min[0]) &&
                            mesh.bucket_coordinate(b.min[1] - mesh.bounds.min[1]) <= r &&
                            r <= mesh.bucket_coordinate(b.max[1] - mesh.bounds.min[1]))
                            expected.push_back(int32_t(j));
                    }
                    ASSERT_EQ(mesh.buckets[layer * per_layer + size_t(r) * c.count + col], expected);
                }
        }
    }
}

TEST(RoutingMesh, RegionQueriesFindEveryTouchingBox) {
    // The fixed seed keeps the random layout repeatable, so a failing query can be reproduced.
    std::mt19937_64 rng(7);
    ErrorHandler error;
    RoutingMesh mesh({{m1, 10, 5}}, Bounds{{0, 0}, {10000, 10000}}, 3, error);
    std::vector<Polygon> polygons;
    for (int i = 0; i < 300; ++i) {
        // The cast to int64_t comes before the subtraction, since unsigned arithmetic would wrap
        // instead of going negative. Some boxes fall outside the bounds and may be left out, which
        // is why the checks below run over obstacle_boxes and not over the polygons.
        const int64_t x = int64_t(rng() % 12000) - 1000, y = int64_t(rng() % 12000) - 1000;
        polygons.push_back(box_polygon(x, y, x + int64_t(rng() % 900) + 1, y + int64_t(rng() % 900) + 1));
    }
    mesh.add_obstacles(m1, polygons, error);
    mesh.build(error);
    ASSERT_TRUE(error.ok());
    // Without this the queries could run on a mesh that has no bucket index, and the test would
    // not reach the lookup it is meant for.
    ASSERT_GT(mesh.bucket_count, 1);
    std::vector<int32_t> found;
    for (int q = 0; q < 200; ++q) {
        const int64_t x = int64_t(rng() % 14000) - 2000, y = int64_t(rng() % 14000) - 2000;
        // Regions may reach past the mesh or miss it entirely, and a remainder of 0 makes them a
        // line or a point; these must work too.
        const Bounds region{{x, y}, {x + int64_t(rng() % 2000), y + int64_t(rng() % 2000)}};
        mesh.boxes_near(0, region, found);
        ASSERT_TRUE(std::is_sorted(found.begin(), found.end()));
        for (size_t j = 0; j < mesh.obstacle_boxes[0].size(); ++j) {
            const Bounds& b = mesh.obstacle_boxes[0][j];
            const bool touching = b.min[0] <= region.max[0] && region.min[0] <= b.max[0] &&
                                  b.min[1] <= region.max[1] && region.min[1] <= b.max[1];
            // The check goes one way only: a touching box must be found, but extra boxes are
            // allowed, so callers have to test the results themselves. Shared edges count as
            // touching. The binary search depends on the sorted order asserted above.
            if (touching) ASSERT_TRUE(std::binary_search(found.begin(), found.end(), int32_t(j))) << q << " " << j;
        }
    }
}

TEST(RoutingMesh, CellsTileTheSquare) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 20; ++round) {
        ErrorHandler error;
        // The width may come out as 0, the case without a pitch, and the depth ranges over 0..5.
        RoutingMesh mesh({{m1, int64_t(rng() % 20), 3}}, Bounds{{-500, -300}, {700, 400}}, uint32_t(rng() % 6), error);
        std::vector<Polygon> polygons;
        for (int i = 0; i < 8; ++i) {
            const int64_t x = int64_t(rng() % 1200) - 500, y = int64_t(rng() % 700) - 300;
            polygons.push_back(box_polygon(x, y, x + 50, y + 30));
        }
        mesh.add_obstacles(m1, polygons, error);
        // The targets stay in -500..699 by -300..399, inside the bounds, so none can be refused.
        for (int i = 0; i < 3; ++i) mesh.add_target(int64_t(rng() % 1200) - 500, int64_t(rng() % 700) - 300, error);
        mesh.build(error);
        ASSERT_TRUE(error.ok()) << error.message;
        __int128 area = 0;
        for (const MeshCell& cell : mesh.cells) {
            ASSERT_LT(cell.bounds.min[0], cell.bounds.max[0]);
            ASSERT_LT(cell.bounds.min[1], cell.bounds.max[1]);
            area += __int128(cell.bounds.max[0] - cell.bounds.min[0]) * (cell.bounds.max[1] - cell.bounds.min[1]);
        }
        const int64_t side = mesh.bounds.max[0] - mesh.bounds.min[0];
        // With positive cell sides, a gap alone would lower the sum and an overlap alone would
        // raise it. The sums use 128 bits because the product of two int64_t sides may not fit in
        // 64.
        EXPECT_EQ(area, __int128(side) * side);
    }
}
