/*
 * Moves or drops whole layers in a component's structure and label maps, on request throughout the
 * tree below it. The public methods choose a map and an edit, then hand both to one shared walk
 * that applies the edit component by component. The lists hold shared pointers, so the structures
 * and labels themselves stay untouched.
 */
#include <iterator>

#include "component/Component.hpp"
#include "geometry/Label.hpp"
#include "geometry/Structure.hpp"

namespace zelk {

namespace {

// Every source key is looked up once, so chains move one step and swaps
// exchange; lists meeting on a target join in ascending source order.
template <typename T>
void remap(std::map<Layer, std::vector<std::shared_ptr<T>>>& layers, const std::unordered_map<Layer, Layer>& map) {
    // A separate map is filled because a list moved within `layers` could be met again under its
    // new key. With A before C, holding [a] and [c], both A to C and C to A give [a, c].
    std::map<Layer, std::vector<std::shared_ptr<T>>> result;
    for (auto& [key, items] : layers) {
        auto found = map.find(key);
        const Layer& target = found == map.end() ? key : found->second;
        auto [entry, inserted] = result.try_emplace(target);
        if (inserted)
            entry->second = std::move(items);
        else
            entry->second.insert(entry->second.end(), std::make_move_iterator(items.begin()),
                                 std::make_move_iterator(items.end()));
    }
    layers.swap(result);
}

template <typename T>
void filter(std::map<Layer, std::vector<std::shared_ptr<T>>>& layers, const std::unordered_set<Layer>& set,
            bool keep) {
    // With `keep` the layers outside the set go, without it those inside; an empty set with `keep`
    // therefore clears the map.
    std::erase_if(layers, [&](const auto& entry) { return (set.count(entry.first) != 0) != keep; });
}

// This component and, when asked, every component below it, each once. A
// cycle is refused before anything changes.
template <typename Edit>
void edit_tree(Component& root, bool include_dependencies, ErrorHandler& error, Edit edit) {
    if (!include_dependencies) {
        edit(root);
        return;
    }
    if (!root.require_acyclic(error)) return;
    // The root is passed over here and edited last, once. A second remap would carry A to B, B to
    // C all the way to C.
    for (auto& [address, component] : root.dependencies())
        if (component.get() != &root) edit(*component);
    edit(root);
}

}  // namespace

void Component::remap_layers(const std::unordered_map<Layer, Layer>& map, bool include_dependencies,
                             ErrorHandler& error) {
    edit_tree(*this, include_dependencies, error, [&](Component& c) { remap(c.structures, map); });
}

void Component::remap_label_layers(const std::unordered_map<Layer, Layer>& map, bool include_dependencies,
                                   ErrorHandler& error) {
    edit_tree(*this, include_dependencies, error, [&](Component& c) { remap(c.labels, map); });
}

void Component::filter_layers(const std::unordered_set<Layer>& layers, bool keep, bool include_dependencies,
                              ErrorHandler& error) {
    edit_tree(*this, include_dependencies, error, [&](Component& c) { filter(c.structures, layers, keep); });
}

void Component::filter_label_layers(const std::unordered_set<Layer>& layers, bool keep, bool include_dependencies,
                                    ErrorHandler& error) {
    edit_tree(*this, include_dependencies, error, [&](Component& c) { filter(c.labels, layers, keep); });
}

}  // namespace zelk
