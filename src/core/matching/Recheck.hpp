#pragma once
#include <vector>

#include "matching/SpliceContext.hpp"

namespace zelk {

// One flag per route of the context: its geometry, grown by `clearance` (µm),
// overlaps another route's geometry or (unless `skip_obstacles`) an obstacle
// polygon. Empty when no routes, or when collecting a route's geometry
// records an error (which stays in the handler).
std::vector<bool> recheck_collisions(const SpliceContext& context, ErrorHandler& error, bool skip_obstacles,
                                     double clearance);

// The spacing floor: routes closer than half `min_gap` to another route,
// obstacles left out; all false without a floor.
std::vector<bool> recheck_spacing(const SpliceContext& context, ErrorHandler& error);

}  // namespace zelk
