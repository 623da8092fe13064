#pragma once
// The waveguide length of a built route: the spine length of its paths,
// each distinct waveguide counted once however many profiles draw it.
#include <memory>
#include <utility>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
class PortSpec;
class Structure;

// User units. With `has_layer` the paths on that layer through every
// reference level; otherwise the largest such length over the component's
// layers. 0 when `error` ends with an error.
double route_length(const Component& component, bool has_layer, const Layer& layer, const Settings& settings,
                    ErrorHandler& error);

// The paths of the list grouped by their end points snapped to the grid
// (either way round); the sum of the groups' mean spine lengths, user units.
double path_group_length(const std::vector<std::shared_ptr<Structure>>& structures, const Settings& settings,
                         ErrorHandler& error);

// The port profile of the first optical port when the component has
// exactly two optical ports, else of the first electrical port when it has
// exactly two electrical ports, else none (ports in name order).
std::shared_ptr<PortSpec> route_spec_from_ports(const Component& component);

// The layer of the port profile's main path profile: the smallest absolute
// offset, then width, layer and datatype, then profile order. False without
// a port profile or path profiles.
std::pair<bool, Layer> route_spec_layer(const std::shared_ptr<PortSpec>& spec);

}  // namespace zelk
