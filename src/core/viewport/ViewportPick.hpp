#pragma once
// What the viewer draws at a world position: the first geometry whose mesh
// contains it, searching placed content before a cell's own geometry, later
// placements and elements first, lower geometry indices first.
#include <array>
#include <cstdint>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/ErrorHandler.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportVisibility.hpp"

namespace zelk {

struct ViewportPickResult {
    uint64_t cell_id = 0;
    uint64_t geometry_id = 0;
    uint64_t layer_id = 0;
    uint64_t depth = 0;
    std::array<double, 4> aabb{};  // world bounds in micrometres
    // One placement and one element index per level below the top cell.
    std::vector<uint64_t> placement_path;
    std::vector<uint64_t> repetition_path;
};

// Degenerate lattices with more elements than this are not searched.
inline constexpr uint64_t viewport_pick_degenerate_limit = 4096;

// True on a hit, with `result` filled. False when nothing is hit, and when
// the request fails, which leaves an error in `error`. `max_depth` 0 searches
// the whole hierarchy; otherwise cells at that depth or deeper are skipped.
bool viewport_pick(const ViewportScene& scene, uint64_t max_depth, const std::vector<Layer>& hidden_layers,
                   ViewportPickResult& result, const ViewportVisibilityRequest& request, ErrorHandler& error,
                   double x, double y);

}  // namespace zelk
