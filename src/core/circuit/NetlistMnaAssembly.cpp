/*
 * Turns a component's netlist into one MNA matrix by stacking the stamps of its instances onto
 * shared nodes. assemble_component_mna extracts the netlist, rejects wave port connections, and
 * builds one stamp and one sorted terminal list per instance. resolve_netlist_mna_nodes then turns
 * nets and exposed terminals into connections and has them resolved to node names, which
 * assemble_mna uses to combine the stamps. Stamps, terminal lists and netlist instances share one
 * index, so their order must stay the same throughout. Failures are recorded in the error handler
 * and end the work at once.
 */
#include "circuit/NetlistMnaAssembly.hpp"

#include <algorithm>

#include "circuit/LumpedModel.hpp"
#include "component/Component.hpp"
#include "component/ExtractionOptions.hpp"
#include "component/Netlist.hpp"
#include "component/NetlistBuild.hpp"

namespace zelk {

namespace {

using Stamp = TerminalMatrix<MNAMatrixTag>;

// Appends the kept members of one net as a connection; false on a member
// the assembly cannot take.
bool append_net(const InstanceNet& net, std::vector<MnaConnection>& connections, ErrorHandler& error) {
    // A net this short joins nothing, so it is accepted before its member is looked at, even if
    // that member's name is empty.
    if (net.size() < 2) return true;
    MnaConnection kept;
    for (const auto& member : net) {
        // Terminals of ports belong to wave ports, never to a nodal block.
        if (member.from_port) continue;
        if (member.terminal.empty()) {
            error.error("A net contains an empty terminal name.");
            return false;
        }
        // A member counts as duplicate only when both instance and terminal match: (0, "a") and
        // (1, "a") may share a net, (0, "a") twice may not.
        for (const auto& earlier : kept)
            if (earlier.first == member.instance && earlier.second == member.terminal) {
                error.error("A net contains a duplicate terminal.");
                return false;
            }
        kept.emplace_back(member.instance, member.terminal);
    }
    // Counted again because port members were dropped: a net of one port terminal and (0, "a")
    // passes the first size test but keeps one member, which connects nothing.
    if (kept.size() >= 2) connections.push_back(std::move(kept));
    return true;
}

}  // namespace

bool resolve_netlist_mna_nodes(const Netlist& netlist, const std::vector<std::vector<std::string>>& terminals,
                               MnaNodeMap& nodes, MnaAliasMap& aliases, ErrorHandler& error) {
    // Members refer to instances by index, so the terminal lists must match the instances one to
    // one.
    if (netlist.instances.size() != terminals.size()) {
        error.error("Cannot resolve terminals for an invalid netlist instance list.");
        return false;
    }
    std::vector<MnaConnection> connections;
    for (const auto* nets : {&netlist.nets, &netlist.virtual_nets})
        for (const auto& net : *nets)
            if (!append_net(net, connections, error)) return false;
    // The terminal table is unordered; sorted, the connections come out the
    // same on every run (the node names do not depend on it either way).
    std::vector<MnaConnection> exposed;
    // Each exposed terminal becomes a two-member connection: terminal "a" of instance 2 exposed as
    // "in" gives {(2, "a"), (boundary_instance, "in")}.
    for (const auto& [terminal, name] : netlist.terminals) {
        if (terminal.from_port) continue;
        exposed.push_back({{terminal.instance, terminal.terminal}, {boundary_instance, name}});
    }
    std::sort(exposed.begin(), exposed.end());
    connections.insert(connections.end(), std::make_move_iterator(exposed.begin()),
                       std::make_move_iterator(exposed.end()));
    return resolve_mna_nodes(connections, terminals, nodes, aliases, error);
}

std::shared_ptr<Stamp> assemble_component_mna(const Component* component, const std::vector<double>& frequencies,
                                              bool show_progress, ModelKwargs kwargs, const Settings& settings,
                                              ErrorHandler& error) {
    if (!component) {
        error.error("assemble_component_mna called with a null component.");
        return nullptr;
    }
    const ExtractionOptions options;
    const NetlistExtractor extractor = netlist_extractor(*component, options, settings, false, nullptr);
    const Netlist netlist = get_netlist(*component, error, false, true, extractor, nullptr, settings);
    if (error.has_error()) return nullptr;
    // Nets and virtual nets are joined as nodes later; these three kinds of connection have no
    // nodal form here, so a single one refuses the whole component.
    if (!netlist.connections.empty() || !netlist.virtual_connections.empty() || !netlist.butt_couplings.empty()) {
        error.error("Component '" + component->name +
                    "' contains physical, butt-coupled, or virtual wave port connections that cannot be assembled "
                    "into one MNA block.");
        return nullptr;
    }

    // One frequency below the limit selects the electrical model for the entire sweep; an empty
    // sweep selects the other class.
    const bool electrical = std::any_of(frequencies.begin(), frequencies.end(),
                                        [](double f) { return f < electrical_frequency_limit; });
    std::vector<std::shared_ptr<Stamp>> stamps;
    std::vector<std::vector<std::string>> terminals;
    stamps.reserve(netlist.instances.size());
    terminals.reserve(netlist.instances.size());
    for (size_t i = 0; i < netlist.instances.size(); ++i) {
        const Component* placed = netlist.instances[i].component.get();
        const std::shared_ptr<Model> model = placed ? placed->active_model(electrical) : nullptr;
        std::shared_ptr<Stamp> stamp;
        if (model) {
            const auto* lumped = dynamic_cast<const LumpedModel*>(model.get());
            if (!lumped) {
                error.error("Reference " + std::to_string(i) + " has no active lumped model for the frequency sweep.");
                return nullptr;
            }
            stamp = lumped->mna_matrix(*placed, frequencies, show_progress, kwargs, error);
            if (error.has_error()) return nullptr;
            if (!stamp) {
                error.error("Reference " + std::to_string(i) + " produced no MNA matrix.");
                return nullptr;
            }
        } else {
            // Its terminals still take part as nodes that no stamp touches.
            stamp = std::make_shared<Stamp>();
            // The empty stamp carries the same sweep as the real ones, although it has no
            // elements.
            stamp->frequencies = frequencies;
            if (placed) stamp->terminals = placed->terminals;
        }
        // The names must be read before the next line moves the stamp away.
        terminals.push_back(stamp->sorted_terminal_names());
        stamps.push_back(std::move(stamp));
    }

    MnaNodeMap nodes;
    MnaAliasMap aliases;
    if (!resolve_netlist_mna_nodes(netlist, terminals, nodes, aliases, error)) return nullptr;
    auto result = assemble_mna(stamps, nodes, aliases, error);
    if (!result) return nullptr;
    // Boundary nodes get the component's own terminal objects in place of whatever the assembly
    // put there, or null when the component has no terminal of that name. Names absent from the
    // result are skipped, so no terminal is added here.
    for (const auto& [member, name] : nodes) {
        if (member.first != boundary_instance) continue;
        auto slot = result->terminals.find(name);
        if (slot == result->terminals.end()) continue;
        auto own = component->terminals.find(name);
        slot->second = own == component->terminals.end() ? nullptr : own->second;
    }
    return result;
}

}  // namespace zelk
