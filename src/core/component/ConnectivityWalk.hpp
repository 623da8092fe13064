#pragma once
#include <vector>

#include "component/ConductorRecords.hpp"
#include "component/ExtractionOptions.hpp"

namespace zelk {

// Placements one extraction visits at most: arrays of billions of instances
// are refused instead of walked.
inline constexpr uint64_t extraction_visit_limit = uint64_t(1) << 22;

// Collects, in the root's frame, the conductor pieces (structures on
// `conductive` layers), the device markers (structures on `devices` layers)
// and the terminal probes of the root and of the instances it places
// directly. Black boxes give only their terminals' structures. A cyclic
// hierarchy records an error. Iterative, so deep hierarchies cost no stack.
void walk_conductor_hierarchy(const Component& root, const LayerSet& conductive, const LayerSet& devices,
                              const ExtractionOptions& options, ConnectivityWalkState& state,
                              std::vector<ConductorPiece>& pieces, std::vector<ConductorPiece>& markers,
                              std::vector<TerminalProbe>& probes, ErrorHandler& error);

}  // namespace zelk
