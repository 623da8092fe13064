/*
 * Removes virtual nets or single members from them, and finds the terminal a net member stands
 * for. Members are matched by reference, repetition index, terminal name and port name together.
 * Callers holding an instance number have it translated into a reference and repetition index
 * first.
 */
#include <algorithm>

#include "component/Component.hpp"
#include "component/InstancePlacement.hpp"
#include "port/Port.hpp"
#include "port/Terminal.hpp"

namespace zelk {

namespace {

bool same_member(const VirtualNetMember& a, const VirtualNetMember& b) {
    return a.reference == b.reference && a.repetition_index == b.repetition_index &&
           a.terminal_name == b.terminal_name && a.port_name == b.port_name;
}

bool holds(const std::vector<VirtualNetMember>& net, const VirtualNetMember& member) {
    return std::any_of(net.begin(), net.end(), [&](const VirtualNetMember& m) { return same_member(m, member); });
}

}  // namespace

// Drops each net that contains the member, with all its other members; the result tells whether
// there was one.
bool Component::remove_virtual_net(const VirtualNetMember& member) {
    return std::erase_if(virtual_nets, [&](const auto& net) { return holds(net, member); }) != 0;
}

bool Component::remove_virtual_net_member(const VirtualNetMember& member) {
    bool removed = false;
    // The erase stands left of `||` so that it runs for each net; the other way round, the first
    // hit would end the removal.
    for (auto& net : virtual_nets)
        removed = std::erase_if(net, [&](const VirtualNetMember& m) { return same_member(m, member); }) != 0 || removed;
    // A net needs two members: taking a from {a, b} drops the net, while {a, b, c} stays as {b,
    // c}.
    std::erase_if(virtual_nets, [](const auto& net) { return net.size() < 2; });
    return removed;
}

bool Component::remove_virtual_net_by_instance(uint64_t instance, const std::string& terminal_name,
                                               const std::string& port_name) {
    // The numbering is built anew from the component for each call; a number it does not know
    // removes nothing.
    auto key = InstanceNumbering(*this).at(instance);
    if (!key) return false;
    return remove_virtual_net({key->first, terminal_name, key->second, port_name});
}

std::shared_ptr<Terminal> net_member_terminal(const Reference& reference, const std::string& port_name,
                                              const std::string& terminal_name, uint64_t repetition_index,
                                              const Settings& settings, ErrorHandler& error) {
    // Without a port name the terminal belongs to the placed component itself, otherwise to one of
    // its ports.
    if (port_name.empty()) return reference.instance_terminal(terminal_name, repetition_index, settings, error);
    const Component* placed = reference.component.get();
    if (!placed || repetition_index >= reference.repetition.size()) return nullptr;
    auto found = placed->ports.find(port_name);
    if (found == placed->ports.end() || !found->second) return nullptr;
    Point offset = reference.repetition.offset(repetition_index, error);
    // An error set before the call also ends the search here.
    if (error.has_error()) return nullptr;
    Point translation = instance_translation(reference.origin, offset, error);
    if (error.has_error()) return nullptr;
    Port port = found->second->transformed(translation, reference.x_reflection, reference.rotation,
                                           reference.scaling, settings.grid);
    // `port` is a transformed local, so its terminal is copied into an object of its own for the
    // caller.
    auto terminal = port.terminal(terminal_name);
    return terminal ? std::make_shared<Terminal>(*terminal) : nullptr;
}

}  // namespace zelk
