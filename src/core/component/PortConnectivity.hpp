#pragma once
#include <memory>

#include "component/NetlistCache.hpp"
#include "component/PortConnectivitySummary.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;

// Wave connectivity of one level: instance ports under the component's own
// ports, facing pairs that connect or butt-couple, the ports left alone and
// every instance terminal in the component's frame. Ports meet only at equal
// centers. `netlist` must hold the component's instances.
PortConnectivitySummary compute_port_connectivity(const Component& component, const Netlist& netlist,
                                                  const Settings& settings, ErrorHandler& error);

// The same through the port-connectivity cache; empty after an error.
std::shared_ptr<const PortConnectivitySummary> port_connectivity(const Component& component, const Netlist& netlist,
                                                                 ErrorHandler& error, bool* bypassed,
                                                                 const NetlistCacheKey& key,
                                                                 const Settings& settings);

}  // namespace zelk
