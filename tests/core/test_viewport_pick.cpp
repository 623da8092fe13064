// Pick on synthetic scenes: transforms and records that no layout file
// gives.
#include <gtest/gtest.h>

#include "viewport/ViewportPick.hpp"
#include "viewport_support.hpp"

using namespace zelk;

TEST(ViewportPick, DegenerateTransformsAndBadRecords) {
    // Top (0) places the leaf (1) scaled by 0 at (5, 0), then at (0, 0); the
    // leaf holds one triangle (0, 0), (1, 0), (0, 1).
    ViewportScene scene;
    empty_scene(scene, 3);
    add_geometry(scene, 1, 0, 1, 3);
    add_placements(scene, 0, {1, 1, 2});
    scene.placement_table()[0].origin = {500000, 0};
    scene.placement_table()[0].base_point = {500000, 0};
    scene.placement_table()[0].magnification = 0;
    // A placement of a cell without bounds is never entered.
    for (uint64_t c : {0, 1}) {
        scene.cells[c].bounds_valid = true;
        scene.cells[c].bounds = {0, 0, 600000, 100000};
    }
    scene.cells[1].bounds = {0, 0, 100000, 100000};
    ViewportPickResult result;
    struct Case {
        double x, y;
        bool hit;
    };
    for (const Case& c : {Case{5, 0, false}, Case{0.25, 0.25, true}, Case{0.5, 0.5, true}, Case{0.6, 0.6, false}}) {
        ErrorHandler error;
        EXPECT_EQ(viewport_pick(scene, 0, {}, result, {}, error, c.x, c.y), c.hit) << c.x;
        EXPECT_TRUE(error.ok());
        if (c.hit) {
            EXPECT_EQ(result.placement_path, std::vector<uint64_t>{1});
            EXPECT_EQ(result.repetition_path, std::vector<uint64_t>{0});
            EXPECT_EQ(result.aabb, (std::array<double, 4>{0, 0, 1, 1}));
        }
    }
    // A geometry whose layer is beyond the layer table ends its cell's search.
    scene.geometry[0].layer = 5;
    ErrorHandler error;
    EXPECT_FALSE(viewport_pick(scene, 0, {}, result, {}, error, 0.25, 0.25));
    EXPECT_TRUE(error.ok());
    // Filter errors come back through the handler.
    EXPECT_FALSE(viewport_pick(scene, 0, {}, result, {{3}, {}}, error, 0.25, 0.25));
    EXPECT_EQ(error.message, "Viewport visibility contains an invalid cell ID.");
}
