#pragma once
// The viewer's hierarchical query: one packet of kind 2 describing what a
// window of the scene shows at a zoom, within fixed budgets.
#include <cstdint>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/ErrorHandler.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportVisibility.hpp"

namespace zelk {

struct ViewportQueryArguments {
    uint64_t generation = 0;
    uint64_t max_instances = 200000;
    uint64_t max_depth = 0;
    std::vector<Layer> hidden_layers;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double viewport_width = 0, viewport_height = 0, min_cell_pixels = 0;
    ViewportVisibilityRequest visibility;
};

// The packet, or empty with the reason in `error`.
std::vector<uint8_t> viewport_query(const ViewportScene& scene, const ViewportQueryArguments& arguments,
                                    ErrorHandler& error);

}  // namespace zelk
