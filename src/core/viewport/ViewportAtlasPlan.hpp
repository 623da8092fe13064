#pragma once
// Which cells can be drawn by composing atlas images (cells whose whole
// subtree stays small), and the layer that dominates a cell's own geometry.
#include <cstdint>
#include <vector>

#include "viewport/ViewportScene.hpp"

namespace zelk {

struct AtlasRecipePlan {
    struct Cell {
        uint64_t first = 0;
        uint64_t count = 0;
        uint8_t recipe_ready = 0;
        uint8_t proxy_ready = 0;
    };
    std::vector<Cell> cells;
    std::vector<uint64_t> placements;
};

struct DominantLayer {
    int32_t layer = -1;
    int32_t datatype = -1;
    float coverage = 0;
    bool truncated = false;
};

AtlasRecipePlan atlas_recipe_plan(const ViewportScene& scene);
DominantLayer cell_dominant_layer(const ViewportScene& scene, const ViewportCell& cell);

}  // namespace zelk
