/*
 * Gathers the distinct layers used by a component and everything it depends on, from structures,
 * labels or both.
 */
#include "component/Component.hpp"

namespace zelk {

namespace {

template <typename Map>
void insert_keys(std::unordered_set<Layer>& out, const Map& map) {
    // A key counts even when its list is empty.
    for (const auto& entry : map) out.insert(entry.first);
}

}  // namespace

std::unordered_set<Layer> Component::layers(bool include_structures, bool include_labels) const {
    std::unordered_set<Layer> result;
    // With nothing asked for, the dependency walk is spared.
    if (!include_structures && !include_labels) return result;
    const DependencyMap placed = dependencies();
    auto add = [&](const Component& component) {
        if (include_structures) insert_keys(result, component.structures);
        if (include_labels) insert_keys(result, component.labels);
    };
    add(*this);
    for (const auto& entry : placed) add(*entry.second);
    return result;
}

}  // namespace zelk
