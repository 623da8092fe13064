/*
 * Works out which instance ports of one level meet and collects the instances' terminals in the
 * component's frame. Instances are first transformed and their ports grouped by exact center.
 * Boundary ports then claim the instance ports they stand on, and what is left at each center is
 * paired face to face. Claimed and paired entries are erased from the groups, so one port serves
 * one purpose, and the order of the phases decides which purpose wins. The cached entry point runs
 * this computation on a miss and shares the finished summary.
 */
#include "component/PortConnectivity.hpp"

#include <iterator>
#include <list>
#include <unordered_map>
#include <vector>

#include "component/Component.hpp"
#include "geometry/Transform.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/PortMode.hpp"
#include "port/Terminal.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

bool collect_diagnostics(const ErrorHandler& source, PortConnectivitySummary& summary, ErrorHandler& destination) {
    if (source.has_error()) {
        // An error already held by the destination is kept, so the first failure is the one
        // reported.
        if (destination.ok()) destination.error(source.message);
        return false;
    }
    // Marked as not suppressible, so these warnings also reach callers that did not ask for
    // warnings.
    for (const std::string& text : source.warnings) summary.messages.push_back({text, false});
    return true;
}

namespace {

// Angles are compared modulo a full turn, so callers may pass -180 for 180 without normalizing.
bool same_angle(double a, double b) { return is_multiple_of(a, b, 360.0); }

bool same_kind(const Port& a, const Port& b) { return a.is_electrical() == b.is_electrical(); }

// A port without a spec matches nothing, not even another port without one.
bool specs_match(const PortSpec* a, const PortSpec* b) { return a && b && a->profile_matches(*b); }

bool inverse_matches(const PortSpec* a, const PortSpec* b) {
    if (!a || !b) return false;
    return a->profile_matches(*b->inverted());
}

// p standing on q: equal cross-sections seen from the same side.
bool same_profile(const Port& p, const Port& q) {
    const PortSpec* ps = p.spec.get();
    const PortSpec* qs = q.spec.get();
    // The inversion flags must agree unless the profile is symmetric, where flipping changes
    // nothing. With differing flags, the second test still accepts a spec that is itself the
    // inverse of the other.
    if ((p.inverted == q.inverted || (ps && ps->is_symmetric())) && specs_match(ps, qs)) return true;
    return p.inverted != q.inverted && inverse_matches(ps, qs);
}

// p and q facing each other: one's cross-section is the other's mirror.
bool facing_profiles(const Port& p, const Port& q) {
    const PortSpec* ps = p.spec.get();
    const PortSpec* qs = q.spec.get();
    // The flag tests are the reverse of those in same_profile, because a port seen from the
    // opposite side appears mirrored: equal specs fit when exactly one port is inverted.
    if ((p.inverted != q.inverted || (ps && ps->is_symmetric())) && specs_match(ps, qs)) return true;
    return p.inverted == q.inverted && inverse_matches(ps, qs);
}

// Holds the transformed port by value, already in the component's frame, so pairing does not go
// back to the instance.
struct PlanarEntry {
    InstancePort key;
    Port port;
};

struct SpatialEntry {
    InstancePort key;
    std::shared_ptr<Port3D> port;
};

using Point3 = std::array<int64_t, 3>;

// False means an error was left in the handler; a terminal without a structure is skipped and
// counts as success. An empty port name marks a plain terminal of the instance.
bool add_candidate(PortConnectivitySummary& summary, uint64_t instance, const std::string& terminal_name,
                   const std::string& port_name, const Terminal& terminal, const Settings& settings,
                   ErrorHandler& local) {
    if (!terminal.structure) return true;
    TerminalCandidate candidate{instance, terminal_name, port_name, !port_name.empty(), terminal.routing_layer,
                                terminal.structure->to_polygon(settings, local), {}};
    // Polygon and bounds report into the same handler, so one check after both is enough to keep a
    // half-built candidate out of the summary.
    candidate.bounds = terminal.structure->bounds(settings, local);
    if (local.has_error()) return false;
    summary.terminal_candidates.push_back(std::move(candidate));
    return true;
}

}  // namespace

PortConnectivitySummary compute_port_connectivity(const Component& component, const Netlist& netlist,
                                                  const Settings& settings, ErrorHandler& error) {
    PortConnectivitySummary summary;
    // Insertion order within a center decides who pairs first.
    std::unordered_map<Point, std::list<PlanarEntry>, PointKeyHash> planar;
    std::unordered_map<Point3, std::list<SpatialEntry>, PointKeyHash> spatial;

    // The position in the netlist's instance list becomes the instance index in each key and
    // candidate, so the summary fits only a netlist with the same instance order.
    for (uint64_t i = 0; i < netlist.instances.size(); ++i) {
        const Reference& instance = netlist.instances[i];
        if (!instance.component) continue;
        const Component& placed = *instance.component;
        for (const auto& [name, port] : placed.ports) {
            if (!port) continue;
            Port moved = port->transformed(instance.origin, instance.x_reflection, instance.rotation,
                                           instance.scaling, settings.grid);
            const uint32_t modes = moved.spec ? moved.spec->num_modes : 0;
            // A fresh handler for each port lets its warnings be copied once and its error be told
            // apart from earlier ones. On failure the partial summary is returned and the error
            // handler tells the caller to discard it.
            ErrorHandler local;
            for (const auto& [profile, terminal] : moved.terminals())
                if (terminal && !add_candidate(summary, i, profile, name, *terminal, settings, local)) break;
            if (!collect_diagnostics(local, summary, error)) return summary;
            // The center is copied out before the port is moved into its entry.
            const Point center = moved.center;
            planar[center].push_back({{i, name, modes}, std::move(moved)});
        }
        for (const auto& [name, port] : placed.ports3d) {
            if (!port || !port->mode()) continue;
            auto moved = Port3D::transformed(*port, {instance.origin[0], instance.origin[1]}, instance.x_reflection,
                                             instance.rotation, instance.scaling);
            const Point3 center = moved->center;
            spatial[center].push_back({{i, name, port->mode()->num_modes()}, std::move(moved)});
        }
        for (const auto& [name, terminal] : placed.terminals) {
            if (!terminal || !terminal->structure) continue;
            ErrorHandler local;
            auto moved = terminal->transformed_copy(instance.origin, instance.x_reflection, instance.rotation,
                                                    instance.scaling, settings, local);
            // The return value can be ignored because a failure stays in the local handler, which
            // is checked next.
            if (moved) add_candidate(summary, i, name, {}, *moved, settings, local);
            if (!collect_diagnostics(local, summary, error)) return summary;
        }
    }

    // Boundary ports take the first fitting instance port under them.
    for (const auto& [name, boundary] : component.ports) {
        if (!boundary) continue;
        bool found = false;
        if (auto list = planar.find(boundary->center); list != planar.end()) {
            auto& entries = list->second;
            for (auto e = entries.begin(); e != entries.end(); ++e) {
                // A boundary port points the same way as the instance port it stands on, unlike
                // two ports that connect. A boundary port at 90 degrees takes an instance port at
                // 90, not one at 270.
                if (same_kind(*boundary, e->port) && same_angle(boundary->input_direction, e->port.input_direction) &&
                    same_profile(*boundary, e->port)) {
                    summary.ports.emplace(e->key, name);
                    summary.connected.insert(e->key);
                    // Erasing keeps this port out of the pairing below and from being taken by a
                    // second boundary port at the same center. The iterator is invalid afterwards,
                    // so the loop must end here.
                    entries.erase(e);
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            TextStream out;
            out << "Port '" << name << "' at (" << to_user_units(boundary->center[0]) << ", "
                << to_user_units(boundary->center[1]) << ") from component '" << component.name
                << "' does not match any reference ports and will be ignored.";
            summary.messages.push_back({out.str(), true});
        }
    }
    for (const auto& [name, boundary] : component.ports3d) {
        if (!boundary) continue;
        bool found = false;
        if (auto list = spatial.find(boundary->center); list != spatial.end()) {
            auto& entries = list->second;
            for (auto e = entries.begin(); e != entries.end(); ++e) {
                // Full port equality replaces the separate kind, angle and profile tests of the
                // planar case.
                if (*e->port == *boundary) {
                    summary.ports.emplace(e->key, name);
                    summary.connected.insert(e->key);
                    entries.erase(e);
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            TextStream out;
            out << "Port3D '" << name << "' at (" << to_user_units(boundary->center[0]) << ", "
                << to_user_units(boundary->center[1]) << ", " << to_user_units(boundary->center[2])
                << ") from component '" << component.name
                << "' does not match any reference ports and will be ignored.";
            summary.messages.push_back({out.str(), true});
        }
    }

    summary.connections.reserve(planar.size());
    std::list<PlanarEntry> leftover;
    for (auto& [center, entries] : planar) {
        leftover.clear();
        // First pass: only ports whose profiles fit are connected. Each round removes the front
        // entry, with or without a partner, so the loop ends.
        while (!entries.empty()) {
            const PlanarEntry& front = entries.front();
            auto partner = entries.end();
            for (auto c = std::next(entries.begin()); c != entries.end(); ++c) {
                // Facing directions differ by half a turn: a front port at 0 gives -180, which
                // matches a port at 180.
                if (same_kind(front.port, c->port) &&
                    same_angle(front.port.input_direction - 180.0, c->port.input_direction) &&
                    facing_profiles(front.port, c->port)) {
                    partner = c;
                    break;
                }
            }
            if (partner == entries.end()) {
                // Not yet unconnected: the port gets a second chance among the leftovers, where
                // the profile no longer matters.
                leftover.push_back(std::move(entries.front()));
                entries.erase(entries.begin());
                continue;
            }
            // The keys must be recorded before the erasures, since the front reference points into
            // the list.
            summary.connections.emplace_back(front.key, partner->key);
            summary.connected.insert(front.key);
            summary.connected.insert(partner->key);
            entries.erase(partner);
            entries.erase(entries.begin());
        }
        // Second pass, with the profile test dropped. Running it after the first pass is complete
        // keeps a butt coupling from taking a port that has a fitting partner. With A at 0, then B
        // and C at 180 where only C fits A, A connects to C and B ends unconnected.
        while (!leftover.empty()) {
            const PlanarEntry& front = leftover.front();
            auto partner = leftover.end();
            for (auto c = std::next(leftover.begin()); c != leftover.end(); ++c) {
                if (same_kind(front.port, c->port) &&
                    same_angle(front.port.input_direction - 180.0, c->port.input_direction)) {
                    partner = c;
                    break;
                }
            }
            if (partner == leftover.end()) {
                summary.unconnected.insert(front.key);
            } else {
                summary.butt_couplings.emplace_back(front.key, partner->key);
                summary.connected.insert(front.key);
                summary.connected.insert(partner->key);
                leftover.erase(partner);
            }
            // The front leaves in both cases; a partner was erased before it, which a list allows
            // without disturbing other entries.
            leftover.erase(leftover.begin());
        }
    }

    for (auto& [center, entries] : spatial) {
        // 3D ports get a single pass: there is no butt coupling, so a port without an exact mirror
        // partner is unconnected at once.
        while (!entries.empty()) {
            const SpatialEntry& front = entries.front();
            auto partner = entries.end();
            for (auto c = std::next(entries.begin()); c != entries.end(); ++c) {
                ErrorHandler local;
                // The candidate is mirrored and compared with the front port. If mirroring fails,
                // the candidate just does not match, and the error is dropped with the local
                // handler.
                auto probe = c->port->reflected(settings, local);
                if (probe && !local.has_error() && *probe == *front.port) {
                    partner = c;
                    break;
                }
            }
            if (partner == entries.end()) {
                summary.unconnected.insert(front.key);
            } else {
                summary.connections.emplace_back(front.key, partner->key);
                summary.connected.insert(front.key);
                summary.connected.insert(partner->key);
                entries.erase(partner);
            }
            entries.erase(entries.begin());
        }
    }
    return summary;
}

std::shared_ptr<const PortConnectivitySummary> port_connectivity(const Component& component, const Netlist& netlist,
                                                                 ErrorHandler& error, bool* bypassed,
                                                                 const NetlistCacheKey& key,
                                                                 const Settings& settings) {
    // On a hit neither the component nor the netlist is read, so the key must cover everything the
    // result depends on. Capturing by reference is enough because the computation runs before this
    // call returns.
    return cached_compute(port_connectivity_cache, key, bypassed, error, [&](ErrorHandler& local) {
        auto summary =
            std::make_shared<PortConnectivitySummary>(compute_port_connectivity(component, netlist, settings, local));
        return std::shared_ptr<const PortConnectivitySummary>(std::move(summary));
    });
}

}  // namespace zelk
