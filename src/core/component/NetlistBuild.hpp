#pragma once
#include <functional>
#include <memory>
#include <set>

#include "component/ExtractionResult.hpp"
#include "component/Netlist.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
struct ExtractionOptions;

// The electrical side of a netlist request: the extraction result of the
// component (none: no physical nets), its effective conductive layers and
// whether boundary terminals are restricted to them (conductive layers given
// explicitly, or an effective set that is not empty).
struct NetlistExtraction {
    std::shared_ptr<const ExtractionResult> result;
    std::set<Layer> conductive;
    bool restrict_to_conductive = false;
};

// Fills `out` for the component once its port connectivity is known; false
// (with an error in the handler) when the extraction failed.
using NetlistExtractor = std::function<bool(NetlistExtraction& out, ErrorHandler& error)>;

// The cached extraction of `component` under `options` as a netlist takes
// it; nothing is extracted when no layer conducts. The extractor refers to
// its arguments, which must outlive it.
NetlistExtractor netlist_extractor(const Component& component, const ExtractionOptions& options,
                                   const Settings& settings, bool warn, bool* bypassed);

// One level of the hierarchy as a circuit. `warn` gates the suppressible
// port warnings, the terminal warnings and the final reports; warnings about
// declared connections are always given. Without an extractor there are no
// physical nets. After an error in port connectivity or extraction the
// netlist holds its instances only. `bypassed` (may be null) is set when the
// hierarchy cannot be keyed and the caches were bypassed.
Netlist get_netlist(const Component& component, ErrorHandler& error, bool warn, bool include_virtual_connections,
                    const NetlistExtractor& extractor, bool* bypassed, const Settings& settings);

}  // namespace zelk
