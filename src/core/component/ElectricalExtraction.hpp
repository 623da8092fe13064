#pragma once
#include <string>
#include <vector>

#include "component/ConductorRecords.hpp"
#include "component/ExtractionOptions.hpp"
#include "component/ExtractionResult.hpp"

namespace zelk {

// Groups the conductor of the component hierarchy into islands and reports
// the terminals each island joins, sorted by their first member; a terminal
// over no conductor forms a net of its own. With conductor collection,
// `net_conductors[i]` holds the pieces of net i (tagged by conductor_tag).
// Warnings go to `error`; on an error the result has no nets.
ExtractionResult extract_electrical_connectivity(const Component& component, const ExtractionOptions& options,
                                                 const Settings& settings, ErrorHandler& error,
                                                 bool collect_conductors);

// Removes the conductor under the device markers, on every layer, except
// under the area of a terminal on the piece's layer.
void cut_device_markers(std::vector<ConductorPiece>& pieces, const std::vector<ConductorPiece>& markers,
                        const std::vector<TerminalProbe>& probes, const Settings& settings, ErrorHandler& error);

}  // namespace zelk
