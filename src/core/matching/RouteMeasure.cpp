// Measurement of routed nets in a matching group's quantity.
#include <cmath>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "matching/RouteMatch.hpp"
#include "matching/PathLengthMatching.hpp"
#include "object/Units.hpp"
#include "routing/StraightRelation.hpp"

namespace zelk {

namespace {

void record(ErrorHandler& error, const char* message) {
    if (!error.has_error()) error.error(message);
}

}  // namespace

// Only a positive tolerance is taken as given; zero, a negative value or NaN falls through to a
// default chosen by the objective.
double resolved_match_tolerance(double tolerance, uint8_t objective) {
    if (tolerance > 0) return tolerance;
    if (objective == PathLengthMatching::phase) return 0.005;
    if (objective == PathLengthMatching::group_delay) return 0.01;
    return 0.001;
}

// A null piece counts as zero length. The turned copy is used only for pieces along y, so
// `measure` can evaluate them in the orientation in which they lie.
double RouteMeter::measure_piece(const std::shared_ptr<Component>& piece, int32_t along_y) {
    if (!piece) return 0;
    // NaN compares unequal, so a NaN index also takes the turned copy.
    if (along_y == 1 && !(index_x == index_y)) {
        // The subscript creates an empty slot on the first visit, and holding it by reference
        // stores the new copy in the map. Later calls with the same piece reuse that copy.
        std::shared_ptr<Component>& copy = turned[piece.get()];
        if (!copy) {
            copy = std::make_shared<Component>(piece->name + "_TURNED", piece->technology);
            copy->references.push_back(std::make_shared<Reference>(piece, Point{0, 0}, 90.0));
        }
        return measure(copy);
    }
    return measure(piece);
}

bool measure_piece(const Port& from, const Port& to, RouteMeter& meter, const SBendFactory& s_bend_factory,
                   const StraightIndex& index, double& value, ErrorHandler& error) {
    const StraightRelation link = straight_relation(from, to);
    // A negative `along` is refused like an invalid relation, so a leg never adds a negative
    // length.
    if (!link.valid || link.along < 0) {
        record(error, "Cannot measure a route: unconnectable path events.");
        return false;
    }
    const int64_t dx = std::llabs(to.center[0] - from.center[0]);
    const int64_t dy = std::llabs(to.center[1] - from.center[1]);
    // Ports in line need no component: the distance is multiplied by the index of the axis with
    // the larger displacement. A run of 100 along y with index 2.4 gives 240. Any sideways offset
    // instead has the factory build an s-bend, which the meter measures.
    if (link.lateral == 0) {
        value = to_user_units(static_cast<double>(link.along)) * (dx < dy ? index.y : index.x);
        return true;
    }
    if (!s_bend_factory) {
        record(error, "Cannot measure a route: offset connection without an s-bend.");
        return false;
    }
    std::shared_ptr<Component> s_bend = s_bend_factory(link.along, link.lateral, from.spec, error);
    if (!s_bend || error.has_error()) return false;
    value = meter.measure_piece(s_bend, dx < dy ? 1 : 0);
    return true;
}

double bend_radius(const OpticalRouter& router, const std::string& port_name) {
    std::shared_ptr<Reference> bend;
    // Coming from the origin at 0 and leaving at 90 towards (1,1) in user units puts the corner at
    // (1,0). The radius is the distance from there to the named port: a port at (-9,0) gives 10.
    router.place_bend(bend, 0, 90, Point{0, 0}, Point{database_per_user, database_per_user});
    if (!bend) return 0;
    // Errors from the port lookup stay in this local handler; the caller only sees a radius of 0,
    // as it does when no bend was placed.
    ErrorHandler local;
    const auto ports = bend->get_ports(port_name, router.settings, local);
    if (ports.empty() || !ports.front()) return 0;
    const double dx = static_cast<double>(ports.front()->center[0] - database_per_user);
    const double dy = static_cast<double>(ports.front()->center[1]);
    return to_user_units(std::hypot(dx, dy));
}

// Pass a fresh `out`: ports, legs, length and bends are added to what it already holds. After a
// false return it contains the part walked so far.
bool measure_route(const OpticalRouterResult& route, const RouteNames& names, RouteMeter& meter,
                   const SBendFactory& s_bend_factory, const StraightIndex& index, const Settings& settings,
                   RouteMeasure& out, ErrorHandler& error) {
    const auto& sections = route.sections;
    if (sections.size() < 2 || sections.front().kind != PathEventKind::straight ||
        sections.back().kind != PathEventKind::straight || !sections.front().reference ||
        !sections.back().reference) {
        record(error, "Cannot measure a route without both endpoint events.");
        return false;
    }
    if (!route.source_port || !route.target_port) {
        record(error, "Cannot measure a route with missing endpoint ports.");
        return false;
    }
    // Room for the source port, the target port and two ports for each section between the end
    // events.
    out.ports.reserve(2 * sections.size());
    out.ports.push_back(*route.source_port);
    Port cur = route_start_port(route, settings);
    for (size_t k = 1; k < sections.size(); ++k) {
        const RouteSection& section = sections[k];
        // The first straight event after the start ends the walk: the remaining distance becomes
        // the last leg and the target port closes the list.
        if (section.kind == PathEventKind::straight) {
            const std::optional<Port> end = section_entry_port(section, route, names, cur, settings);
            double value = 0;
            if (!end || !measure_piece(cur, *end, meter, s_bend_factory, index, value, error)) {
                if (!end) record(error, "Cannot measure a route: unconnectable path events.");
                return false;
            }
            // The start index is taken before the end port is pushed, which makes the leg run from
            // `ports[start_port]` to the next entry. With a single bend the ports are source, bend
            // entry, bend exit and target, and the legs start at 0 and 2 and end at sections 1 and
            // 2.
            out.legs.push_back({value, out.ports.size() - 1, k});
            out.length += value;
            out.ports.push_back(*route.target_port);
            return true;
        }
        const std::optional<Port> in = section_entry_port(section, route, names, cur, settings);
        const std::optional<Port> exit = section_exit_port(section, names, cur, settings);
        if (!in || !exit) {
            record(error, "Cannot measure a route: unresolved path event ports.");
            return false;
        }
        double value = 0;
        if (!measure_piece(cur, *in, meter, s_bend_factory, index, value, error)) return false;
        out.legs.push_back({value, out.ports.size() - 1, k});
        out.length += value;
        out.ports.push_back(*in);
        const double dx = std::fabs(static_cast<double>(exit->center[0] - in->center[0]));
        const double dy = std::fabs(static_cast<double>(exit->center[1] - in->center[1]));
        // A crossing is charged as a straight between its two ports, using the index of its longer
        // direction. Other pieces go through the meter, which takes the same choice of axis as a
        // flag.
        if (section.kind == PathEventKind::crossing) {
            out.length += to_user_units(std::hypot(dx, dy)) * (dx >= dy ? index.x : index.y);
        } else {
            out.length += meter.measure_piece(section.reference->component, dx < dy ? 1 : 0);
            if (section.kind == PathEventKind::bend90) ++out.bends;
        }
        // The next leg starts at this exit. Ports cannot be assigned, so the fields are copied
        // over.
        copy_port_fields(cur, *exit);
        out.ports.push_back(*exit);
    }
    record(error, "Cannot measure a route: the walk did not reach the goal.");
    return false;
}

std::map<std::string, int32_t> route_census(const OpticalRouterResult& route) {
    std::map<std::string, int32_t> census;
    for (const RouteSection& section : route.sections) {
        // Straight events are left out of the count. A section without a reference or component is
        // still counted, under an empty name.
        if (section.kind == PathEventKind::straight) continue;
        const std::string name =
            section.reference && section.reference->component ? section.reference->component->name : std::string();
        ++census[name];
    }
    return census;
}

}  // namespace zelk
