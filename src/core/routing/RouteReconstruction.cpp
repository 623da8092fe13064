// One routing result built into route components: the gaps between placed
// sections closed with straights and S bends from the factories, a new
// route component after every crossing.

#include "component/Reference.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "routing/RouteBuilder.hpp"

namespace zelk {

namespace {

std::string port_text(const Port& p) {
    TextStream out;
    out << Vec2{static_cast<double>(p.center[0]) * database_to_user, static_cast<double>(p.center[1]) * database_to_user}
        << "(" << p.input_direction << "°)";
    return out.str();
}

}  // namespace

// Closes the gap from a to b with at most one new piece. Ports that already meet add nothing and
// return true. Without a factory, or when the factory returns null, the result is false with no
// message added here, so callers have to test the return value and not just the error handler.
bool RouteBuilder::connect_ports(Component& section_component, const Port& a, const Port& b, ErrorHandler& error) {
    const StraightRelation rel = straight_relation(a, b);
    if (!rel.valid) {
        error.error("Ports at " + port_text(a) + " and " + port_text(b) +
                    " have non-supported input directions for direct connection.");
        return false;
    }
    // With no distance along the route there is no room for a piece, so the ports must already be
    // connected.
    if (rel.along == 0) return check_ports_connected(a, b, error);
    std::shared_ptr<Component> piece;
    if (rel.lateral == 0) {
        if (!straight_factory) return false;
        // Subtracting as unsigned wraps instead of being undefined on overflow, and the cast
        // brings the sign back: from 4000 to 1000 gives -3000.
        const Vector<int64_t, 2> displacement{static_cast<int64_t>(static_cast<uint64_t>(b.center[0]) -
                                                                   static_cast<uint64_t>(a.center[0])),
                                              static_cast<int64_t>(static_cast<uint64_t>(b.center[1]) -
                                                                   static_cast<uint64_t>(a.center[1]))};
        piece = straight_factory(displacement, b.spec, error);
    } else if (rel.along < 0) {
        error.error("Ports at " + port_text(a) + " and " + port_text(b) + " cannot be connected.");
        return false;
    } else {
        if (!s_bend_factory) return false;
        // The S bend is requested with the port profile of a, while the straight above uses that
        // of b.
        piece = s_bend_factory(rel.along, rel.lateral, a.spec, error);
    }
    if (!piece) return false;
    // This has to come before the two names are read, since std::next below needs a second entry.
    if (piece->ports.size() != 2) {
        error.error("Straight and S bends must have 2 ports for routing. Component '" + piece->name + "' has " +
                    std::to_string(piece->ports.size()) + ".");
        return false;
    }
    auto reference = std::make_shared<Reference>(piece);
    // The ports are taken in container order: the first is attached to a, and the second becomes
    // the far end that has to meet b.
    const std::string& first = piece->ports.begin()->first;
    const std::string& second = std::next(piece->ports.begin())->first;
    reference->connect(first, a, 0, settings, error);
    if (error.has_error()) return false;
    ErrorHandler local;
    // Attaching one end does not show that the piece spans the gap, so the far port is read back
    // in its placed position and tested against b.
    const auto far = reference->get_ports(second, settings, local);
    if (far.empty() || !far.front()) {
        error.error("Ports at " + port_text(a) + " and " + port_text(b) + " cannot be connected.");
        return false;
    }
    if (!check_ports_connected(*far.front(), b, error)) return false;
    // Added last, so a piece that fails a check is never left in the component.
    section_component.references.push_back(std::move(reference));
    return true;
}

// Walks the sections once with prev as the port where the route currently stands. Each section is
// joined from prev to its entry, then prev moves to its exit. The first straight marker opens the
// route and the next one closes it, which is the only way to return true. On false the component
// may already hold ports and partly filled pieces.
bool RouteBuilder::build_route(Component& component, const OpticalRouterResult& result, const RouteNames& names,
                               ErrorHandler& error) {
    const auto& sections = result.sections;
    if (sections.size() < 2 || sections.front().kind != PathEventKind::straight ||
        sections.back().kind != PathEventKind::straight) {
        error.error("Invalid route: must have at least 2 sections.");
        return false;
    }
    if (!result.source_port || !result.target_port) {
        error.error("Invalid route: missing endpoint ports.");
        return false;
    }
    const Port& source = *result.source_port;
    const Port& target = *result.target_port;
    component.add_port(std::make_shared<Port>(source));
    component.add_port(std::make_shared<Port>(target));

    // Both -1 and 0 give a name without a suffix. With crossings, net key 7 yields route_auto_7,
    // then route_auto_7_1 after the first crossing.
    int32_t piece = result.num_crossings < 1 ? -1 : 0;
    std::shared_ptr<Component> current;
    std::unique_ptr<Port> prev;
    // The new piece is referenced from the component while still empty, and the following sections
    // are added to it through current. The name uses piece, so the counter must be raised before
    // the call.
    const auto new_piece = [&]() {
        current = std::make_shared<Component>(route_component_name(result.net_key, piece), component.technology);
        component.references.push_back(std::make_shared<Reference>(current));
        if (inner_model) current->add_model(inner_model, true, false);
    };
    const auto marker_port = [&](const RouteSection& s) {
        return Port(s.reference->origin, s.reference->rotation, 0, source.spec, true, !source.inverted,
                    settings.grid);
    };
    const auto set_prev = [&](const Port& port) { prev = std::make_unique<Port>(port); };
    // Attaches a placed section between its entry and exit ports.
    const auto through = [&](const RouteSection& s, const std::string& entry_name,
                             const std::string& exit_name) -> bool {
        // The reference is shared with the routing result and not copied, so a later change to it
        // shows in both.
        current->references.push_back(s.reference);
        const std::optional<Port> entry = section_port(s, entry_name, settings);
        const std::optional<Port> exit = section_port(s, exit_name, settings);
        if (!entry || !exit) {
            error.error("Route section is missing port '" + (entry ? exit_name : entry_name) + "'.");
            return false;
        }
        if (!connect_ports(*current, *prev, *entry, error)) return false;
        // Must follow connect_ports, which still needs the exit of the previous section in prev.
        set_prev(*exit);
        return true;
    };

    for (const RouteSection& s : sections) {
        // If the opening marker has no reference, current stays null and the cases below skip
        // their sections until a straight with a reference comes.
        if (!s.reference) continue;
        switch (s.kind) {
            case PathEventKind::straight: {
                if (!current) {
                    new_piece();
                    current->add_port(std::make_shared<Port>(source));
                    set_prev(marker_port(s));
                    if (!connect_ports(*current, source, *prev, error)) return false;
                    // The marker port first serves as the far side of the gap from the source,
                    // facing back at it. Turned by 180 degrees it becomes the near side of the
                    // next gap, so a direction of 180 turns into 0 (modulo 360). The end marker is
                    // treated the same way.
                    prev->input_direction += 180;
                    break;
                }
                Port end = marker_port(s);
                if (!connect_ports(*current, *prev, end, error)) return false;
                end.input_direction += 180;
                if (!connect_ports(*current, end, target, error)) return false;
                current->add_port(std::make_shared<Port>(target));
                // Sections after the closing marker are not looked at.
                return true;
            }
            case PathEventKind::bend90:
                if (!current) break;
                if (!through(s, names[0], names[1])) return false;
                break;
            case PathEventKind::bend45: {
                if (!current) break;
                // Name 2 is the axis end of the bend and name 3 the diagonal end. A route arriving
                // in direction 45 therefore enters at name 3 and leaves at name 2.
                const bool axis = is_axis_direction(snap_direction(prev->input_direction).direction);
                if (!through(s, names[axis ? 2 : 3], names[axis ? 3 : 2])) return false;
                break;
            }
            case PathEventKind::crossing: {
                if (!current) break;
                const SnappedDirection d = snap_direction(prev->input_direction);
                int entry_index = -1, exit_index = -1;
                // Only exact axis directions get an entry and exit pair; anything else keeps -1
                // and is reported below. Opposite directions use the same pair swapped: 180 enters
                // at 6 and leaves at 7, 0 the reverse.
                if (d.exact) {
                    switch (d.direction) {
                        case 180:
                            entry_index = 6, exit_index = 7;
                            break;
                        case 0:
                            entry_index = 7, exit_index = 6;
                            break;
                        case 90:
                            entry_index = 9, exit_index = 8;
                            break;
                        case 270:
                            entry_index = 8, exit_index = 9;
                            break;
                        default:
                            break;
                    }
                }
                if (entry_index < 0) {
                    error.error("Invalid connection to crossing.");
                    return false;
                }
                const std::optional<Port> entry = section_port(s, names[entry_index], settings);
                const std::optional<Port> exit = section_port(s, names[exit_index], settings);
                if (!entry || !exit) {
                    error.error("Invalid connection to crossing.");
                    return false;
                }
                if (!connect_ports(*current, *prev, *entry, error)) return false;
                // The piece ends with the crossing's entry port, and the next one starts with its
                // exit port. The crossing's own reference is not added to either piece here.
                current->add_port(std::make_shared<Port>(*entry));
                set_prev(*exit);
                ++piece;
                new_piece();
                // prev already holds the exit of the crossing, so this copy becomes the first port
                // of the new piece.
                current->add_port(std::make_shared<Port>(*prev));
                break;
            }
            case PathEventKind::s_bend:
                if (!current) break;
                if (!through(s, names[4], names[5])) return false;
                break;
            default:
                break;
        }
    }
    // Reached when the sections run out before a second straight marker with a reference.
    error.error("Route reconstruction did not reach goal.");
    return false;
}

}  // namespace zelk
