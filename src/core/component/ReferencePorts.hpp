#pragma once
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
class Model;
class Port;
class Port3D;

// Copies, in the component's frame, of the ports of its references that take
// part in no connection, butt coupling or virtual connection and stand under
// no port of the component.
void disconnected_reference_ports(const Component& component, std::vector<std::shared_ptr<Port>>& planar,
                                  std::vector<std::shared_ptr<Port3D>>& spatial, const Settings& settings,
                                  ErrorHandler& error);

// Makes those ports ports of the component under automatic names, in order
// of position, after doing the same in every placed component first when
// `include_dependencies` is set (each once per `visited`). A component
// without any active model first gets a deep copy of `model` (when given),
// active for both ranges. Returns the names added to `component`.
std::vector<std::string> add_reference_ports(Component& component, bool include_dependencies,
                                             const std::shared_ptr<Model>& model,
                                             std::set<const Component*>& visited, const Settings& settings,
                                             ErrorHandler& error);

}  // namespace zelk
