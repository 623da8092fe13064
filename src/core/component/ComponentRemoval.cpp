/*
 * Removes structures, labels and references from a component by address, never by comparing
 * contents. Structures and labels are kept in lists per layer, and a layer whose list ends up
 * empty loses its map entry. Removing references also clears the virtual connections and nets that
 * name them.
 */
#include <algorithm>

#include "component/Component.hpp"
#include "geometry/Label.hpp"
#include "geometry/Structure.hpp"

namespace zelk {

namespace {

template <typename T>
void remove_from(std::vector<std::shared_ptr<T>>& items, const AddressSet& addresses) {
    std::erase_if(items, [&](const std::shared_ptr<T>& item) {
        return addresses.count(static_cast<const void*>(item.get())) != 0;
    });
}

template <typename T>
void remove_from_all(std::map<Layer, std::vector<std::shared_ptr<T>>>& layers, const AddressSet& addresses) {
    for (auto it = layers.begin(); it != layers.end();) {
        remove_from(it->second, addresses);
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        it = it->second.empty() ? layers.erase(it) : std::next(it);
    }
}

template <typename T>
void remove_from_one(std::map<Layer, std::vector<std::shared_ptr<T>>>& layers, const AddressSet& addresses,
                     const Layer& layer) {
    auto it = layers.find(layer);
    if (it == layers.end()) return;
    remove_from(it->second, addresses);
    if (it->second.empty()) layers.erase(it);
}

bool names(const std::shared_ptr<Reference>& reference, const AddressSet& addresses) {
    // A null reference never counts as named, even if the set holds a null address.
    return reference && addresses.count(static_cast<const void*>(reference.get())) != 0;
}

}  // namespace

void Component::remove_structures(const AddressSet& items) { remove_from_all(structures, items); }

void Component::remove_structures_on_layer(const AddressSet& items, const Layer& layer) {
    remove_from_one(structures, items, layer);
}

void Component::remove_labels(const AddressSet& items) { remove_from_all(labels, items); }

void Component::remove_labels_on_layer(const AddressSet& items, const Layer& layer) {
    remove_from_one(labels, items, layer);
}

void Component::remove_references(const AddressSet& items) {
    remove_from(references, items);
    // Works from addresses alone and dereferences none, so it may follow the erasure.
    drop_reference_connections(items);
}

void Component::drop_reference_connections(const AddressSet& items) {
    std::erase_if(virtual_connections, [&](const VirtualConnection& connection) {
        return names(connection.first.reference, items) || names(connection.second.reference, items);
    });
    for (auto& net : virtual_nets)
        std::erase_if(net, [&](const VirtualNetMember& member) { return names(member.reference, items); });
    // Must follow the member removal above: a net of three that loses two has nothing left to link
    // and goes as a whole.
    std::erase_if(virtual_nets, [](const std::vector<VirtualNetMember>& net) { return net.size() < 2; });
}

}  // namespace zelk
