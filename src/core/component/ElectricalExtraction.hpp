#pragma once
#include <string>
#include <vector>

#include "component/ConductorRecords.hpp"
#include "component/ExtractionOptions.hpp"

namespace zelk {

// Physical nets of one extraction, sorted by their first member. With
// conductor collection, `conductors[i]` is the conductor of `nets[i]`.
struct ExtractionResult {
    std::vector<std::vector<ExtractedTerminal>> nets;
    std::vector<std::vector<ConductorShape>> conductors;
    std::vector<std::string> warnings;
};

// Groups the conductor of the component hierarchy into islands and reports
// the terminals each island joins; a terminal over no conductor forms a net
// of its own. Warnings go to `error`; on an error the result has no nets.
ExtractionResult extract_electrical_connectivity(const Component& component, const ExtractionOptions& options,
                                                 const Settings& settings, ErrorHandler& error,
                                                 bool collect_conductors);

// Removes the conductor under the device markers, on every layer, except
// under the area of a terminal on the piece's layer.
void cut_device_markers(std::vector<ConductorPiece>& pieces, const std::vector<ConductorPiece>& markers,
                        const std::vector<TerminalProbe>& probes, const Settings& settings, ErrorHandler& error);

}  // namespace zelk
