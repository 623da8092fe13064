/*
 * Name lookup and ordered traversal over a map-backed layer table; find() returns a pointer into
 * the map, valid while the table lives unchanged.
 */
#include "technology/LayerTable.hpp"

namespace zelk {

LayerTable::~LayerTable() = default;

const Layer* NamedLayers::find(std::string_view name) const {
    auto found = layers_.find(name);
    return found == layers_.end() ? nullptr : &found->second;
}

void NamedLayers::for_each(const std::function<void(const std::string&, const Layer&)>& visit) const {
    for (const auto& [name, layer] : layers_) visit(name, layer);
}

}  // namespace zelk
