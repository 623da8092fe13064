#pragma once
// Which cells the viewer can draw by composing the atlas images of the cells
// they place, and the atlas section of the assets packet that tells it how.
#include <cstdint>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "viewport/ViewportScene.hpp"

namespace zelk {

inline constexpr uint64_t atlas_cell_placement_limit = 4096;
inline constexpr uint64_t atlas_placement_budget = 65536;
inline constexpr uint64_t atlas_inline_offset_limit = 4096;
inline constexpr uint64_t atlas_inline_offset_budget = 65536;

struct AtlasRecipePlan {
    struct Cell {
        uint64_t first = 0;  // into `placements`
        uint64_t count = 0;
        uint8_t recipe_ready = 0;
        uint8_t proxy_ready = 0;
    };
    std::vector<Cell> cells;
    // The recipes: each ready cell's placement IDs in order.
    std::vector<uint64_t> placements;
};

struct DominantLayer {
    int32_t layer = -1;
    int32_t datatype = -1;
    float coverage = 0;
    bool truncated = false;
};

// A cell is ready when it places nothing, or when it is not the top cell,
// places at most 4096 placements of ready cells and the plan's budgets
// last. Stops early, unfinished, once the scene fails.
AtlasRecipePlan atlas_recipe_plan(const ViewportScene& scene);
// The layer covering the largest area among the cell's own geometry bounds
// (the first 256 geometries of a cell without a slot).
DominantLayer cell_dominant_layer(const ViewportScene& scene, const ViewportCell& cell);
// The atlas recipes section of the assets packet; empty after a failure.
std::vector<uint8_t> atlas_section(const ViewportScene& scene, ErrorHandler& error);

}  // namespace zelk
