/*
 * Turns one component level into a circuit of numbered instances. get_netlist expands the
 * references, takes port connections from the connectivity summary and electrical nets from an
 * optional extractor, then adds declared connections, boundary terminal names and declared nets.
 * The instance index built first is what ties these sources together, and the sets of connected
 * and wired ports gathered on the way decide which warnings come at the end. Failures are recorded
 * in the error handler and the netlist is returned as far as it was filled, so callers must check
 * the handler before using it.
 */
#include "component/NetlistBuild.hpp"

#include <algorithm>
#include <unordered_set>

#include "component/Component.hpp"
#include "component/ExtractionOptions.hpp"
#include "component/HierarchyKey.hpp"
#include "component/PortConnectivity.hpp"
#include "geometry/Boolean.hpp"
#include "geometry/Structure.hpp"
#include "object/HeldList.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "port/Terminal.hpp"

namespace zelk {

namespace {

// Both without structure, or covering the same area.
bool same_terminal_area(const Terminal& a, const Terminal& b, const Settings& settings) {
    if (!a.structure || !b.structure) return !a.structure && !b.structure;
    if (a.structure == b.structure) return true;
    // Errors stay in this local handler: a comparison that fails counts as "not the same area" and
    // is not reported.
    ErrorHandler local;
    const bool a_empty = a.structure->is_empty(settings, local);
    const bool b_empty = b.structure->is_empty(settings, local);
    // Empty shapes are settled before any polygon is made: two empty ones match, one empty and one
    // not never do.
    if (a_empty || b_empty) return a_empty && b_empty && local.ok();
    const Polygon pa = a.structure->to_polygon(settings, local);
    const Polygon pb = b.structure->to_polygon(settings, local);
    if (local.has_error()) return false;
    // The areas are equal when nothing is left of their exclusive or, so different vertex lists
    // for one shape still match.
    return boolean_structures(pa, pb, boolean_xor, settings.grid).empty();
}

// The last field tells a port's terminal from a plain one: member port "P0" gives true, an empty
// port name gives false.
InstanceTerminal instance_terminal(uint64_t instance, const ExtractedTerminal& member) {
    return {instance, member.terminal, member.port, !member.port.empty()};
}

void expand_instances(const Component& component, Netlist& netlist, InstanceMap& index) {
    InstanceList list;
    component.get_instance_maps(index, list);
    netlist.instances.reserve(list.size());
    // Held: each instance's keyword arguments are built in Python, whose code
    // may change the component's references.
    const HeldList<Reference> references(component.references);
    // Instances are appended in reference order, skipping references that are empty or have no
    // component, to agree with the numbering: arrays of 2 and 3 take instances 0 to 1 and 2 to 4.
    for (const auto& reference : references.items())
        if (reference && reference->component) reference->append_repetitions(netlist.instances);
}

void report_unconnected(const Netlist& netlist, const std::unordered_set<InstancePort, InstancePortHash>& unconnected,
                        const InstancePortNameSet& wired, const Settings& settings, ErrorHandler& error) {
    // Sorted, so the report never depends on the table's order.
    std::vector<const InstancePort*> ports;
    // A port without a connection is still in use when one of its terminals is wired by a net, so
    // it is left out of the warning.
    for (const InstancePort& port : unconnected)
        if (!wired.contains({port.instance, port.port_name})) ports.push_back(&port);
    if (ports.empty()) return;
    std::sort(ports.begin(), ports.end(), [](const InstancePort* a, const InstancePort* b) { return *a < *b; });
    TextStream out;
    if (ports.size() == 1) {
        out << "Port ";
        describe_instance_port(out, netlist, *ports.front(), settings);
        out << " is not connected and will be ignored.";
    } else {
        out << "These ports are not connected and will be ignored: ";
        for (size_t i = 0; i < ports.size(); ++i) {
            if (i > 0) out << ", ";
            describe_instance_port(out, netlist, *ports[i], settings);
        }
        out << '.';
    }
    error.warning(out.str());
}

}  // namespace

NetlistExtractor netlist_extractor(const Component& component, const ExtractionOptions& options,
                                   const Settings& settings, bool warn, bool* bypassed) {
    // The returned function keeps references to `component`, `options` and `settings` and the
    // `bypassed` pointer, so all of them must outlive it.
    return [&component, &options, &settings, warn, bypassed](NetlistExtraction& out, ErrorHandler& error) {
        out.conductive = resolve_conductive_layers(component, options);
        // An explicitly given layer set restricts even when it resolves to nothing; get_netlist
        // then matches no boundary terminal by shape.
        out.restrict_to_conductive = options.conductive_layers.has_value() || !out.conductive.empty();
        // Having no conductive layers is a success with a null result, which means no extracted
        // nets; a null result after extraction is a failure.
        if (out.conductive.empty()) return true;
        out.result = component.extract_connectivity(options, settings, error, warn, bypassed);
        return out.result != nullptr;
    };
}

Netlist get_netlist(const Component& component, ErrorHandler& error, bool warn, bool include_virtual_connections,
                    const NetlistExtractor& extractor, bool* bypassed, const Settings& settings) {
    Netlist netlist;
    InstanceMap index;
    expand_instances(component, netlist, index);

    const NetlistCacheKey key = hierarchy_cache_key(component, false, settings);
    const auto summary = port_connectivity(component, netlist, error, bypassed, key, settings);
    // Without a summary only the instances are returned.
    if (!summary) return netlist;

    NetlistExtraction extraction;
    if (extractor && !extractor(extraction, error)) return netlist;
    // A summary or an extraction can come back together with a recorded error, so the handler is
    // tested as well as the results.
    if (error.has_error()) return netlist;

    netlist.ports = summary->ports;
    netlist.connections = summary->connections;
    netlist.butt_couplings = summary->butt_couplings;
    // Declared connections change the two sets; only then are they copied.
    const bool declared = include_virtual_connections && !component.virtual_connections.empty();
    std::unordered_set<InstancePort, InstancePortHash> connected_copy, unconnected_copy;
    if (declared) {
        connected_copy = summary->connected;
        unconnected_copy = summary->unconnected;
    }
    const auto& connected = declared ? connected_copy : summary->connected;
    const auto& unconnected = declared ? unconnected_copy : summary->unconnected;

    // Messages kept with the summary are given again on each call; those not suppressible appear
    // even when `warn` is off.
    for (const CachedWarning& message : summary->messages)
        if (!message.suppressible || warn) error.warning(message.text);

    if (declared) {
        for (const VirtualConnection& connection : component.virtual_connections) {
            InstancePort first, second;
            if (!resolve_connection(connection, index, first, second, true, error)) continue;
            // A port takes one connection, and earlier ones win: after A-B is accepted, a declared
            // B-C is dropped without a message because B is already in the set.
            if (connected_copy.contains(first) || connected_copy.contains(second)) continue;
            netlist.virtual_connections.emplace_back(first, second);
            unconnected_copy.erase(first);
            unconnected_copy.erase(second);
            connected_copy.insert(first);
            connected_copy.insert(second);
        }
    }

    const bool restrict_layers = extraction.restrict_to_conductive;
    InstancePortNameSet wave_connected;
    // Keyed by instance and port name alone, since an extracted terminal carries no mode count to
    // compare.
    if (extraction.result && !extraction.result->net_terminals.empty())
        for (const InstancePort& port : connected) wave_connected.emplace(port.instance, port.port_name);

    InstancePortNameSet wired;
    std::unordered_set<std::string> boundary_seen, boundary_joined;
    if (extraction.result) {
        for (const auto& net : extraction.result->net_terminals) {
            InstanceNet output;
            std::vector<const ExtractedTerminal*> boundary;
            // Candidates for the boundary members: plain terminals, then port ones.
            std::vector<std::pair<uint64_t, const ExtractedTerminal*>> plain, of_ports;
            for (const ExtractedTerminal& member : net) {
                if (member.reference_ordinal == boundary_instance) {
                    if (!member.port.empty()) continue;
                    boundary_seen.insert(member.terminal);
                    // A boundary terminal alone in its net is marked as seen but not joined: it
                    // still goes through the shape matching below, and only its "does not match"
                    // warning is muted.
                    if (net.size() > 1) {
                        boundary_joined.insert(member.terminal);
                        boundary.push_back(&member);
                    }
                    output.push_back({boundary_instance, member.terminal, {}, false});
                    continue;
                }
                // Must come before the ordinal is used as an index into the references, here and
                // in the candidate loop below.
                if (member.reference_ordinal >= component.references.size()) {
                    error.error("Cached connectivity contains an invalid root reference ordinal.");
                    return netlist;
                }
                auto found = index.find(InstanceKey{component.references[member.reference_ordinal], member.repetition});
                if (found == index.end()) continue;
                const uint64_t instance = found->second;
                if (!member.port.empty()) {
                    of_ports.emplace_back(instance, &member);
                    // Terminals of a port that is already connected are kept out of the net, yet
                    // stay candidates to stand for a boundary terminal.
                    if (!wave_connected.contains({instance, member.port}))
                        output.push_back(instance_terminal(instance, member));
                } else {
                    plain.emplace_back(instance, &member);
                    output.push_back(instance_terminal(instance, member));
                }
            }
            if (!output.empty()) {
                // Has to read the net before it is moved away on the next line.
                collect_wired_port_terminals(output, wired);
                netlist.nets.push_back(std::move(output));
            }
            if (boundary.empty()) continue;
            // Plain terminals go first, so they are preferred over port terminals both in the area
            // match and in the fallback.
            std::vector<std::pair<uint64_t, const ExtractedTerminal*>> candidates = std::move(plain);
            candidates.insert(candidates.end(), of_ports.begin(), of_ports.end());
            // Each candidate stands for at most one boundary terminal of this net.
            std::vector<bool> chosen(candidates.size(), false);
            for (const ExtractedTerminal* b : boundary) {
                auto own = component.terminals.find(b->terminal);
                const Terminal* own_terminal = own != component.terminals.end() ? own->second.get() : nullptr;
                size_t pick = candidates.size();
                for (size_t k = 0; k < candidates.size() && own_terminal; ++k) {
                    if (chosen[k]) continue;
                    const auto& [instance, member] = candidates[k];
                    ErrorHandler local;
                    auto placed = net_member_terminal(*component.references[member->reference_ordinal], member->port,
                                                      member->terminal, member->repetition, settings, local);
                    // The member is compared as placed in this component, on the same routing
                    // layer and over the same area. A placement error only rules out this
                    // candidate.
                    if (placed && placed->routing_layer == own_terminal->routing_layer &&
                        same_terminal_area(*placed, *own_terminal, settings)) {
                        pick = k;
                        break;
                    }
                }
                // With no area match the first free candidate is taken. If none is free, find
                // gives the end, the index equals the size, and the boundary terminal gets no
                // entry: with 2 candidates both chosen, pick is 2.
                if (pick == candidates.size())
                    pick = static_cast<size_t>(std::find(chosen.begin(), chosen.end(), false) - chosen.begin());
                if (pick == candidates.size()) continue;
                chosen[pick] = true;
                netlist.terminals.try_emplace(instance_terminal(candidates[pick].first, *candidates[pick].second),
                                              b->terminal);
            }
        }
    }

    // Second pass, for boundary terminals that no extracted net joined to anything: they are
    // matched by shape against the summary's candidates, each of which is used once.
    std::vector<bool> used(summary->terminal_candidates.size(), false);
    for (const auto& [name, terminal] : component.terminals) {
        if (!terminal || !terminal->structure || boundary_joined.contains(name)) continue;
        if (restrict_layers && !extraction.conductive.contains(terminal->routing_layer)) continue;
        ErrorHandler local;
        const Bounds box = terminal->structure->bounds(settings, local);
        const Polygon polygon = terminal->structure->to_polygon(settings, local);
        if (local.has_error()) {
            error.error(local.message);
            return netlist;
        }
        bool matched = false;
        for (size_t k = 0; k < used.size(); ++k) {
            const TerminalCandidate& candidate = summary->terminal_candidates[k];
            // Layer and bounds are compared first because they are cheap; the polygon boolean runs
            // only for candidates that agree on both.
            if (used[k] || candidate.bounds != box || candidate.layer != terminal->routing_layer) continue;
            if (!boolean_structures(candidate.polygon, polygon, boolean_xor, settings.grid).empty()) continue;
            netlist.terminals.try_emplace({candidate.instance, candidate.terminal, candidate.port, candidate.from_port},
                                          name);
            used[k] = true;
            matched = true;
            break;
        }
        if (!matched && warn && !boundary_seen.contains(name)) {
            TextStream out;
            // The position reported is the centre of the bounding box: x from 2 to 6 gives 4,
            // before conversion to user units.
            out << "Terminal '" << name << "' at (" << to_user_units((box.min[0] + box.max[0]) / 2) << ", "
                << to_user_units((box.min[1] + box.max[1]) / 2) << ") from component '" << component.name
                << "' does not match any reference terminals and will be ignored.";
            error.warning(out.str());
        }
    }

    if (include_virtual_connections) {
        for (const auto& declared : component.virtual_nets) {
            InstanceNet net;
            // A declared net is taken whole or not at all: one bad member records an error and
            // drops that net, while the remaining nets are still processed.
            bool complete = true;
            for (const VirtualNetMember& member : declared) {
                // A member without a reference means a terminal of the component itself, which has
                // no array, so its repetition index must be 0.
                uint64_t instance = boundary_instance;
                if (member.reference) {
                    auto found = index.find(InstanceKey{member.reference, member.repetition_index});
                    if (found == index.end()) {
                        error.error("A net references a Reference that is not present in component '" +
                                    component.name + "'.");
                        complete = false;
                        break;
                    }
                    instance = found->second;
                } else if (member.repetition_index != 0) {
                    error.error("A component boundary terminal cannot have a repetition index.");
                    complete = false;
                    break;
                }
                net.push_back({instance, member.terminal_name, member.port_name, !member.port_name.empty()});
            }
            if (!complete) continue;
            collect_wired_port_terminals(net, wired);
            netlist.virtual_nets.push_back(std::move(net));
        }
    }

    // Comes last because both reports depend on the finished nets: `wired` also collects ports
    // from the declared nets just above.
    if (warn) {
        report_unconnected(netlist, unconnected, wired, settings, error);
        netlist.report_dangling_terminals(error);
    }
    return netlist;
}

}  // namespace zelk
