/*
 * Exchanges the members of two components one by one, so names, tables, technology and properties
 * change owner together. Swapping a component with itself returns at once. A member added to the
 * class needs its own line here, or it would stay behind.
 */
#include <utility>

#include "component/Component.hpp"

namespace zelk {

void Component::swap_contents(Component& other) noexcept {
    if (&other == this) return;
    name.swap(other.name);
    references.swap(other.references);
    structures.swap(other.structures);
    labels.swap(other.labels);
    ports.swap(other.ports);
    ports3d.swap(other.ports3d);
    terminals.swap(other.terminals);
    models.swap(other.models);
    virtual_connections.swap(other.virtual_connections);
    virtual_nets.swap(other.virtual_nets);
    active_optical_model_name.swap(other.active_optical_model_name);
    active_electrical_model_name.swap(other.active_electrical_model_name);
    technology.swap(other.technology);
    parametric_data.swap(other.parametric_data);
    source_library.swap(other.source_library);
    properties().swap(other.properties());
}

}  // namespace zelk
