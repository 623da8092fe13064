/*
 * Translates the ends of virtual connections between references and flat instance numbers, and
 * edits or lists a component's connections in either form. Numbers follow the order of the
 * reference list, and an array takes one consecutive number per repetition. InstanceNumbering
 * works from running totals, while get_instance_maps writes each instance out; both skip the same
 * references, so their numbers agree. The resolve functions all end in resolve_found, which adds
 * the port check to a number looked up in either source. Numbers shift when references change, so
 * the Component methods build a fresh numbering on each call.
 */
#include <algorithm>
#include <limits>
#include <new>

#include "component/Component.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/PortMode.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

namespace {

// Instance numbers are worked out in 128 bits, because array sizes can add up past 64; this is the
// largest one that can still be returned as uint64_t.
constexpr unsigned __int128 max_instance = std::numeric_limits<uint64_t>::max();

// References match by identity, so two separate references with the same contents are different
// ends.
bool same_end(const ReferencePort& a, const ReferencePort& b) {
    return a.reference == b.reference && a.repetition_index == b.repetition_index && a.port_name == b.port_name;
}

// "#<index> " for an end on an array, nothing otherwise.
std::string repetition_marker(const ReferencePort& end) {
    if (!end.reference || end.reference->repetition.size() <= 1) return {};
    std::string marker = "#";
    marker += std::to_string(end.repetition_index);
    marker += ' ';
    return marker;
}

std::string component_name(const ReferencePort& end) {
    return end.reference ? end.reference->component_name() : std::string();
}

// Index 2 of an array placing 'ring' gives "#2 to 'ring'"; an end without a reference gives "to
// ''".
std::string describe(const ReferencePort& end) {
    return repetition_marker(end) + "to '" + component_name(end) + "'";
}

// Resolution once the instance number is known (or not).
bool resolve_found(const ReferencePort& end, std::optional<uint64_t> instance, InstancePort& out, bool warn,
                   ErrorHandler& error) {
    // Both lookups return no number for a null reference, so passing this check is what allows
    // end.reference to be dereferenced below.
    if (!instance) {
        if (warn) error.warning("Virtual connection to reference " + describe(end) + " ignored (invalid reference).");
        return false;
    }
    // Whether the port exists on that instance, without listing the
    // instances: an instance of the numbering lies inside its array.
    const Component* placed = end.reference->component.get();
    // A number taken from a caller's map can be older than the reference's present array size or
    // component, so both are checked again here.
    bool inside = placed && end.repetition_index < end.reference->repetition.size();
    // Empty means that no port has this name, while zero is a port without a spec or mode. The two
    // must stay apart, since zero still resolves.
    std::optional<uint32_t> modes;
    if (inside) {
        // A null entry in ports does not hide a 3D port of the same name, but a present port does.
        if (auto port = placed->ports.find(end.port_name); port != placed->ports.end() && port->second) {
            modes = port->second->spec ? port->second->spec->num_modes : 0;
        } else if (auto port3d = placed->ports3d.find(end.port_name);
                   port3d != placed->ports3d.end() && port3d->second) {
            modes = port3d->second->mode() ? port3d->second->mode()->num_modes() : 0;
        }
    }
    if (!modes) {
        if (warn)
            error.warning("Virtual connection to reference " + describe(end) + " at port '" + end.port_name +
                          "' ignored (port not found).");
        return false;
    }
    // Written only on success; after a false return the caller's value is unchanged.
    out = {*instance, end.port_name, *modes};
    return true;
}

std::optional<uint64_t> lookup(const ReferencePort& end, const InstanceNumbering& numbering) {
    return numbering.find(end.reference.get(), end.repetition_index);
}

std::optional<uint64_t> lookup(const ReferencePort& end, const InstanceMap& map) {
    if (!end.reference) return std::nullopt;
    auto found = map.find({end.reference, end.repetition_index});
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// The type of `instances` selects the lookup overload, so both sources share the same checks and
// warnings.
template <typename Instances>
bool resolve_pair(const VirtualConnection& connection, const Instances& instances, InstancePort& first,
                  InstancePort& second, bool warn, ErrorHandler& error) {
    // A failing first end returns before the second is looked at, so a connection gives at most
    // one warning. When the second end fails, `first` has already been filled in.
    if (!resolve_found(connection.first, lookup(connection.first, instances), first, warn, error)) return false;
    if (!resolve_found(connection.second, lookup(connection.second, instances), second, warn, error)) return false;
    if (first.num_modes == second.num_modes) return true;
    if (warn)
        error.warning("Virtual connection between reference " + describe(connection.first) + " at port '" +
                      connection.first.port_name + "' and reference " + describe(connection.second) + " at port '" +
                      connection.second.port_name + "' ignored (ports with different numbers of modes).");
    return false;
}

}  // namespace

// Arrays of 3, 1 and 4 repetitions start at 0, 3 and 4, for a total of 8. References that are null
// or place nothing take no numbers.
InstanceNumbering::InstanceNumbering(const Component& component) {
    for (const auto& reference : component.references) {
        if (!reference || !reference->component) continue;
        // Must come before the push, as the current size is the index of the run about to be
        // added. A reference listed twice gets two runs, and emplace keeps the first for find.
        first_run_.emplace(reference.get(), runs_.size());
        runs_.push_back({reference, total_});
        total_ += reference->repetition.size();
    }
}

// The pointer is dereferenced only after it was found among the runs, so a null or foreign
// reference just gives an empty result.
std::optional<uint64_t> InstanceNumbering::find(const Reference* reference, uint64_t index) const {
    auto found = first_run_.find(reference);
    if (found == first_run_.end() || index >= reference->repetition.size()) return std::nullopt;
    unsigned __int128 instance = runs_[found->second].first + index;
    if (instance > max_instance) return std::nullopt;
    return static_cast<uint64_t>(instance);
}

std::optional<InstanceKey> InstanceNumbering::at(uint64_t instance) const {
    if (instance >= total_) return std::nullopt;
    // The last run starting at or before the instance holds it: the next run
    // starts where that one ends.
    auto next = std::upper_bound(runs_.begin(), runs_.end(), static_cast<unsigned __int128>(instance),
                                 [](unsigned __int128 value, const Run& run) { return value < run.first; });
    // With runs at 0, 3 and 4, instance 3 makes upper_bound stop at 4, and the run before it gives
    // index 0. Since instance is below the total, some run starts at 0 and std::prev is valid. An
    // array of size zero shares its start with the next run and is passed over.
    const Run& run = *std::prev(next);
    return InstanceKey{run.reference, static_cast<uint64_t>(instance - run.first)};
}

bool resolve_end(const ReferencePort& end, const InstanceNumbering& numbering, InstancePort& out, bool warn,
                 ErrorHandler& error) {
    return resolve_found(end, lookup(end, numbering), out, warn, error);
}

bool resolve_end(const ReferencePort& end, const InstanceMap& map, InstancePort& out, bool warn,
                 ErrorHandler& error) {
    return resolve_found(end, lookup(end, map), out, warn, error);
}

bool resolve_connection(const VirtualConnection& connection, const InstanceNumbering& numbering, InstancePort& first,
                        InstancePort& second, bool warn, ErrorHandler& error) {
    return resolve_pair(connection, numbering, first, second, warn, error);
}

bool resolve_connection(const VirtualConnection& connection, const InstanceMap& map, InstancePort& first,
                        InstancePort& second, bool warn, ErrorHandler& error) {
    return resolve_pair(connection, map, first, second, warn, error);
}

void Component::add_virtual_connection(ReferencePort first, ReferencePort second) {
    virtual_connections.push_back({std::move(first), std::move(second)});
}

// An instance's position in the list is its number, and the map is the inverse. For a reference
// listed twice the list holds both runs, while the map keeps the first number.
void Component::get_instance_maps(InstanceMap& map, InstanceList& list) const {
    map.clear();
    list.clear();
    InstanceNumbering numbering(*this);
    // Tested before reserving, since a few large arrays can ask for more entries than the
    // containers can hold. It also makes the narrowing to size_t below exact.
    if (numbering.size() > std::min<uint64_t>(list.max_size(), map.max_size())) throw std::bad_alloc();
    const auto count = static_cast<size_t>(numbering.size());
    list.reserve(count);
    map.reserve(count);
    for (const auto& reference : references) {
        if (!reference || !reference->component) continue;
        const uint64_t size = reference->repetition.size();
        for (uint64_t k = 0; k < size; ++k) {
            // The list size is read before the append, so it is the number of the instance being
            // added.
            map.emplace(InstanceKey{reference, k}, list.size());
            list.emplace_back(reference, k);
        }
    }
}

// Removes every connection that has this end on either side, and tells whether there was one.
bool Component::remove_virtual_connection(const ReferencePort& end) {
    return std::erase_if(virtual_connections, [&](const VirtualConnection& connection) {
               return same_end(connection.first, end) || same_end(connection.second, end);
           }) != 0;
}

bool Component::remove_virtual_connection_by_instance(uint64_t instance, const std::string& port_name) {
    auto key = InstanceNumbering(*this).at(instance);
    if (!key) return false;
    return remove_virtual_connection({key->first, port_name, key->second});
}

// Only the instance numbers are checked. A connection naming a port that does not exist is stored,
// and invalid_virtual_connections then lists it.
bool Component::add_virtual_connection_by_instance(uint64_t first_instance, const std::string& first_port,
                                                   uint64_t second_instance, const std::string& second_port,
                                                   ErrorHandler& error) {
    InstanceNumbering numbering(*this);
    auto first = numbering.at(first_instance);
    auto second = numbering.at(second_instance);
    if (!first || !second) {
        const unsigned __int128 total = numbering.size();
        error.warning("Virtual connection between instances " + std::to_string(first_instance) + " and " +
                      std::to_string(second_instance) + " is invalid for component with " +
                      std::to_string(static_cast<uint64_t>(std::min(total, max_instance))) + " valid instances.");
        return false;
    }
    add_virtual_connection({first->first, first_port, first->second}, {second->first, second_port, second->second});
    return true;
}

// Connections with an end that has no number are left out, so positions in the result need not
// match those in virtual_connections. Ports are not checked.
std::vector<std::pair<Component::InstanceEnd, Component::InstanceEnd>> Component::virtual_connections_by_instance()
    const {
    InstanceNumbering numbering(*this);
    std::vector<std::pair<InstanceEnd, InstanceEnd>> result;
    for (const auto& connection : virtual_connections) {
        auto first = lookup(connection.first, numbering);
        auto second = lookup(connection.second, numbering);
        if (first && second)
            result.push_back({{*first, connection.first.port_name}, {*second, connection.second.port_name}});
    }
    return result;
}

// Applies the rules of resolve_connection: both ends need an instance and a port, and their mode
// counts must agree. Warnings are turned off, so the handler only fills the parameter.
std::vector<VirtualConnection> Component::invalid_virtual_connections() const {
    InstanceNumbering numbering(*this);
    std::vector<VirtualConnection> result;
    for (const auto& connection : virtual_connections) {
        ErrorHandler scratch;
        InstancePort first, second;
        if (!resolve_connection(connection, numbering, first, second, false, scratch)) result.push_back(connection);
    }
    return result;
}

}  // namespace zelk
