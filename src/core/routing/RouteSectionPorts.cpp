// The ports of placed route sections and of route ends that the route
// builder, the endpoint refinement and path-length matching share.
#include <unordered_map>

#include "component/Reference.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "routing/RouteBuilder.hpp"

namespace zelk {

namespace {

std::string user_point(const Point& p) {
    TextStream out;
    out << Vec2{static_cast<double>(p[0]) * database_to_user, static_cast<double>(p[1]) * database_to_user};
    return out.str();
}

// The crossing port names for entering (or leaving) when the route stands
// at a port facing `d`; null for any other direction.
const std::string* crossing_name(const RouteNames& names, int32_t d, bool entry) {
    // Names 6 and 7 serve horizontal travel, 8 and 9 vertical travel, and reversing the direction
    // swaps entry and exit. RouteBuilder::build_route holds the same pairs in its own switch, so
    // the two have to change together.
    switch (d) {
        case 0:
            return &names[entry ? 7 : 6];
        case 90:
            return &names[entry ? 9 : 8];
        case 180:
            return &names[entry ? 6 : 7];
        case 270:
            return &names[entry ? 8 : 9];
        default:
            return nullptr;
    }
}

}  // namespace

// A missing reference or port is an ordinary empty result: lookup errors stay in the local handler
// and the caller decides what they mean. The port returned is a copy.
std::optional<Port> section_port(const RouteSection& section, const std::string& name, const Settings& settings) {
    if (!section.reference) return std::nullopt;
    ErrorHandler local;
    const auto ports = section.reference->get_ports(name, settings, local);
    if (ports.empty() || !ports.front()) return std::nullopt;
    return std::optional<Port>(std::in_place, *ports.front());
}

// The direction of previous tells which end of a 45-degree bend or crossing the route meets first.
// A straight section is a bare marker, so its port is built from the origin and rotation, with the
// port profile of the target.
std::optional<Port> section_entry_port(const RouteSection& section, const OpticalRouterResult& result,
                                       const RouteNames& names, const Port& previous, const Settings& settings) {
    const SnappedDirection d = snap_direction(previous.input_direction);
    switch (section.kind) {
        case PathEventKind::straight: {
            if (!section.reference || !result.target_port) return std::nullopt;
            const Port& target = *result.target_port;
            return std::optional<Port>(std::in_place, section.reference->origin, section.reference->rotation, 0,
                                       target.spec, true, !target.inverted, settings.grid);
        }
        case PathEventKind::bend90:
            return section_port(section, names[0], settings);
        case PathEventKind::bend45:
            // The snapped direction is used here whether or not it is exact, while a crossing
            // insists on an exact one.
            return section_port(section, names[is_axis_direction(d.direction) ? 2 : 3], settings);
        case PathEventKind::crossing: {
            const std::string* name = d.exact ? crossing_name(names, d.direction, true) : nullptr;
            if (!name) return std::nullopt;
            return section_port(section, *name, settings);
        }
        case PathEventKind::s_bend:
            return section_port(section, names[4], settings);
        default:
            return std::nullopt;
    }
}

// Mirrors section_entry_port, and previous must be the same port that was given there, the one
// before the section. Using the entry port or a later one could pick the wrong end. Straight
// markers have no exit and give an empty result.
std::optional<Port> section_exit_port(const RouteSection& section, const RouteNames& names, const Port& previous,
                                      const Settings& settings) {
    const SnappedDirection d = snap_direction(previous.input_direction);
    switch (section.kind) {
        case PathEventKind::bend90:
            return section_port(section, names[1], settings);
        case PathEventKind::bend45:
            return section_port(section, names[is_axis_direction(d.direction) ? 3 : 2], settings);
        case PathEventKind::crossing: {
            const std::string* name = d.exact ? crossing_name(names, d.direction, false) : nullptr;
            if (!name) return std::nullopt;
            return section_port(section, *name, settings);
        }
        case PathEventKind::s_bend:
            return section_port(section, names[5], settings);
        default:
            return std::nullopt;
    }
}

// Gives the port where the route stands just after its start marker, turned to face along the
// route, as prev is in RouteBuilder::build_route. The result must have at least one section, a
// reference in the first one and a source port, since all three are used untested.
Port route_start_port(const OpticalRouterResult& result, const Settings& settings) {
    const Reference& marker = *result.sections.front().reference;
    const Port& source = *result.source_port;
    Port port(marker.origin, marker.rotation, 0, source.spec, true, !source.inverted, settings.grid);
    port.input_direction += 180;
    return port;
}

// Measures the gap between a real port and its marker: source to first marker, or last marker to
// target. Both are taken in travel order, the same order in which RouteBuilder::build_route
// connects them. The sections, marker reference and port in question must exist.
StraightRelation endpoint_relation(const OpticalRouterResult& result, bool at_end, const Settings& settings) {
    if (!at_end) {
        const Reference& marker = *result.sections.front().reference;
        const Port& source = *result.source_port;
        const Port start(marker.origin, marker.rotation, 0, source.spec, true, !source.inverted, settings.grid);
        return straight_relation(source, start);
    }
    const Reference& marker = *result.sections.back().reference;
    const Port& target = *result.target_port;
    // The added 180 degrees turn the end marker to face the target, which build_route does by
    // changing input_direction after the port is built.
    const Port end(marker.origin, marker.rotation + 180, 0, target.spec, true, !target.inverted, settings.grid);
    return straight_relation(end, target);
}

// True when each gap between neighbouring sections, from the start marker to the last section,
// could be closed by a straight or needs nothing. The gaps to the source and target ports are not
// examined; endpoint_relation covers those.
bool has_straight_gaps(const OpticalRouterResult& result, const RouteNames& names, const Settings& settings) {
    Port current = route_start_port(result, settings);
    for (size_t i = 1; i < result.sections.size(); ++i) {
        const std::optional<Port> entry = section_entry_port(result.sections[i], result, names, current, settings);
        if (!entry) return false;
        const StraightRelation rel = straight_relation(current, *entry);
        // A gap of length 0 passes, as the sections then touch. Any sideways offset fails, since
        // it would need an S bend.
        if (!rel.valid || rel.along < 0 || rel.lateral != 0) return false;
        // The last section is asked for no exit, because a closing marker has none and would turn
        // the result to false. A straight section in the middle does fail here.
        if (i + 1 < result.sections.size()) {
            const std::optional<Port> exit = section_exit_port(result.sections[i], names, current, settings);
            if (!exit) return false;
            // Done last, since both the entry and the exit lookup need the port before the
            // section.
            copy_port_fields(current, *exit);
        }
    }
    return true;
}

// A positive offset moves to the right of the travel direction, with x to the right and y up:
// direction 90 with offset 50 gives (50, 0), and direction 0 gives (0, -50). Directions off the
// axes give no shift.
Vector<int64_t, 2> lateral_shift(int32_t direction, int64_t offset) {
    switch (direction) {
        case 0:
            return {0, -offset};
        case 90:
            return {offset, 0};
        case 180:
            return {0, offset};
        case 270:
            return {-offset, 0};
        default:
            return {0, 0};
    }
}

std::string route_component_name(uint64_t net_key, int32_t piece) {
    TextStream name;
    name << "route_auto_" << net_key;
    // For net key 42, pieces -1 and 0 both give route_auto_42, and piece 2 gives route_auto_42_2.
    if (piece > 0) name << '_' << piece;
    return name.str();
}

bool check_ports_connected(const Port& p, const Port& q, ErrorHandler& error) {
    if (p.is_connected_to(q)) return true;
    error.error("Ports at " + user_point(p.center) + " and " + user_point(q.center) + " are not connected.");
    return false;
}

// Copying the vector alone would leave the sections sharing their references with the originals,
// so moving a copy would move both. The second pass gives the copies their own references.
std::vector<OpticalRouterResult> copy_routing_results(const std::vector<OpticalRouterResult>& results) {
    std::vector<OpticalRouterResult> copies(results);
    std::unordered_map<const Reference*, std::shared_ptr<Reference>> copied;
    for (OpticalRouterResult& result : copies) {
        for (RouteSection& section : result.sections) {
            if (!section.reference) continue;
            // Keyed by the original's address, so sections that shared one reference share one
            // copy afterwards. The addresses stay unique because results keeps the originals alive
            // throughout.
            auto [it, added] = copied.try_emplace(section.reference.get());
            if (added) it->second = std::make_shared<Reference>(*section.reference);
            section.reference = it->second;
        }
    }
    return copies;
}

}  // namespace zelk
