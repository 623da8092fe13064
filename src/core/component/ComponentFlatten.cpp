#include <new>

#include "component/Component.hpp"
#include "component/InstancePlacement.hpp"
#include "geometry/Label.hpp"
#include "geometry/Structure.hpp"

namespace zelk {

namespace {

// A placed tree's content in its own frame, gathered once for a run of
// references to the same component: cells are mostly many placements of a
// few components.
struct PlacedContent {
    const Component* component = nullptr;
    StructureMap structures;
    LabelMap labels;
};

// The gathered map itself for the last placement of a run (its items are
// then moved into place for the last instance), else a copy of it.
template <typename Map>
Map handed(Map& map, bool last) {
    if (last) return std::move(map);
    return map;
}

}  // namespace

void Component::flatten(const Settings& settings, ErrorHandler& error) {
    // The walk below has no depth limit: a cycle would never end.
    if (!require_acyclic(error)) return;
    const ComponentNameSet no_skip;
    PlacedContent content;
    for (size_t i = 0; i < references.size(); ++i) {
        const auto& reference = references[i];
        if (!reference || !reference->component || reference->repetition.size() == 0) continue;
        const Component* placed = reference->component.get();
        if (placed != content.component) {
            content.structures.clear();
            content.labels.clear();
            placed->get_structures_by_layer(content.structures, -1, no_skip, settings, error);
            placed->get_labels_by_layer(content.labels, -1, no_skip, error);
            content.component = placed;
        }
        // Each placement gets its own copies: while the gathered items are
        // kept for the next reference they are shared, so none is moved away.
        const bool last = i + 1 == references.size() || !references[i + 1] ||
                          references[i + 1]->component.get() != placed;
        place_instances(*reference, handed(content.structures, last), structures, settings, error);
        place_instances(*reference, handed(content.labels, last), labels, settings, error);
        if (last) content.component = nullptr;
    }
    release_placements(references);
    virtual_connections.clear();
    virtual_nets.clear();
}

std::vector<Reference> Component::expand_instances(InstanceMap& map) const {
    uint64_t count = 0;
    for (const auto& reference : references) {
        if (!reference || !reference->component) continue;
        const uint64_t size = reference->repetition.size();
        if (size > UINT64_MAX - count) throw std::bad_alloc();
        count += size;
    }
    std::vector<Reference> result;
    if (count > result.max_size()) throw std::bad_alloc();
    result.reserve(static_cast<size_t>(count));
    map.reserve(static_cast<size_t>(count));
    for (const auto& reference : references) {
        if (!reference || !reference->component) continue;
        const uint64_t first = result.size();
        reference->append_repetitions(result);
        for (uint64_t k = 0; first + k < result.size(); ++k) map.emplace(InstanceKey{reference, k}, first + k);
    }
    return result;
}

}  // namespace zelk
