#pragma once
// The outline edges of the cells that own geometry but no geometry slot, as
// float segments relative to each cell's centre, in runs of one layer.
#include <cstdint>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "viewport/ViewportScene.hpp"

namespace zelk {

inline constexpr uint64_t edge_layer_cell_edge_limit = 65536;
inline constexpr uint64_t edge_layer_geometry_limit = 1048576;
inline constexpr uint64_t edge_layer_byte_limit = 8388608;

// The edge-layer section of the assets packet. Cells beyond the limits are
// left out silently; empty only after an error recorded in `error`.
std::vector<uint8_t> nonresident_edge_layer(const ViewportScene& scene, ErrorHandler& error);

}  // namespace zelk
