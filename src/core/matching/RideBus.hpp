#pragma once
// Route-time length matching of one group of routed nets: measure, resolve
// targets, lengthen short members by a bus or by meanders, check every edit
// before it is kept, and restore the group when it cannot be matched.
#include <cstdint>
#include <vector>

#include "matching/PathLengthMatching.hpp"
#include "matching/RouteMatch.hpp"

namespace zelk {

// `nets` holds the result index of every member in group order. Refusals are
// notes with handled false; a level-2 error in `error` is a hard stop.
RouteMatchReport ride_bus(std::vector<OpticalRouterResult>& results, const std::vector<uint64_t>& nets,
                          const PathLengthMatching& settings, RouteMatchContext& context, ErrorHandler& error);

}  // namespace zelk
