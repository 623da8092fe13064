// Crossings that one route placed over another net, inserted into the
// crossed route where its straight run passes the crossing's centre.
#include <unordered_map>

#include "component/Reference.hpp"
#include "routing/RouteBuilder.hpp"

namespace zelk {

namespace {

// Takes the ends in either order and excludes them: 50 lies between 100 and 0, but 0 does not. A
// crossing centred on the end of a run is therefore not placed in it.
bool strictly_between(int64_t v, int64_t a, int64_t b) { return (a < v && v < b) || (b < v && v < a); }

// Removes one section, the first that holds this very reference, and returns at once because the
// erase invalidates the iterator. The count is lowered with it, since routes whose count is 0 are
// skipped when crossings are collected.
void drop_crossing(std::vector<OpticalRouterResult>& results, const std::shared_ptr<Reference>& crossing) {
    for (OpticalRouterResult& r : results)
        for (auto it = r.sections.begin(); it != r.sections.end(); ++it)
            if (it->kind == PathEventKind::crossing && it->reference == crossing) {
                r.sections.erase(it);
                --r.num_crossings;
                return;
            }
}

}  // namespace

bool insert_route_crossings(std::vector<OpticalRouterResult>& results, const RouteNames& names,
                            const Settings& settings, ErrorHandler& error) {
    // Keyed by the crossed net, which a crossing section carries in its value. Everything is
    // collected before any route changes, so the sections inserted below are not collected too.
    std::unordered_map<uint64_t, std::vector<std::shared_ptr<Reference>>> crossings;
    for (const OpticalRouterResult& r : results) {
        if (!r.success || r.num_crossings == 0) continue;
        for (const RouteSection& s : r.sections)
            if (s.kind == PathEventKind::crossing && s.reference)
                crossings[static_cast<uint64_t>(s.value)].push_back(s.reference);
    }
    if (crossings.empty()) return true;
    static const char* const invalid = "Invalid route crossing insertion path.";
    for (OpticalRouterResult& r : results) {
        if (!r.success) continue;
        auto found = crossings.find(r.net_key);
        if (found == crossings.end()) continue;
        if (r.sections.empty() || !r.source_port || !r.sections.front().reference) {
            error.error(invalid);
            return false;
        }
        for (const std::shared_ptr<Reference>& crossing : found->second) {
            RouteSection probe{crossing, PathEventKind::crossing, 0};
            const std::optional<Port> left = section_port(probe, names[6], settings);
            const std::optional<Port> bottom = section_port(probe, names[8], settings);
            if (!left || !bottom) {
                error.error(invalid);
                return false;
            }
            // The centre is where the horizontal line through the left port meets the vertical
            // line through the bottom port: (0, 50) and (50, 0) give (50, 50).
            const int64_t cx = bottom->center[0], cy = left->center[1];
            Port current = route_start_port(r, settings);
            bool inserted = false;
            for (size_t i = 1; i < r.sections.size() && !inserted; ++i) {
                const std::optional<Port> entry = section_entry_port(r.sections[i], r, names, current, settings);
                if (!entry) {
                    error.error(invalid);
                    return false;
                }
                const Point& a = current.center;
                const Point& b = entry->center;
                // Only a run along x or y can take the crossing. From (0, 0) to (1000, 0) a centre
                // at (400, 0) fits, and the crossing goes in before section i. The next crossing
                // walks the route from its start again, so it sees the shorter runs this one
                // leaves.
                if ((a[0] == b[0] && cx == a[0] && strictly_between(cy, a[1], b[1])) ||
                    (a[1] == b[1] && cy == a[1] && strictly_between(cx, a[0], b[0]))) {
                    r.sections.insert(r.sections.begin() + static_cast<std::ptrdiff_t>(i),
                                      RouteSection{crossing, PathEventKind::crossing, static_cast<int64_t>(r.net_key)});
                    ++r.num_crossings;
                    inserted = true;
                    break;
                }
                if (i + 1 == r.sections.size()) break;
                const std::optional<Port> exit = section_exit_port(r.sections[i], names, current, settings);
                if (!exit) {
                    error.error(invalid);
                    return false;
                }
                copy_port_fields(current, *exit);
            }
            // A net ripped up and routed again in a later round no longer
            // passes crossings that routes placed over its old path. Such a
            // crossing crosses nothing: the route that placed it goes
            // straight through instead of failing the whole call.
            if (!inserted) drop_crossing(results, crossing);
        }
    }
    return true;
}

void RouteBuilder::build_routes(Component& component, std::vector<OpticalRouterResult>& results,
                                const RouteNames& names, ErrorHandler& error, bool allow_refinement) {
    if (!straight_factory) return error.error("Straight route section requires a straight factory.");
    if (!s_bend_factory) return error.error("S-bend route section requires an S-bend factory.");
    // Crossings go in before refinement and building, because both work from the section lists
    // that this call completes in place.
    if (!insert_route_crossings(results, names, settings, error)) return;
    if (endpoint_refinement && allow_refinement) refine_endpoints(results, names, error);
    if (error.has_error()) return;
    // After insertion a crossing sits in the route that placed it and in the route it crosses, so
    // it is met twice here, and only the first meeting adds the reference. This runs after
    // refinement, so it takes the crossings as refinement leaves them.
    std::unordered_map<const Reference*, bool> seen;
    for (const OpticalRouterResult& r : results) {
        if (!r.success || r.num_crossings == 0) continue;
        for (const RouteSection& s : r.sections) {
            if (s.kind != PathEventKind::crossing || !s.reference) continue;
            if (seen.try_emplace(s.reference.get(), true).second) component.references.push_back(s.reference);
        }
    }
    for (const OpticalRouterResult& r : results) {
        if (!r.success || r.sections.size() < 2) continue;
        // A failed build ends the loop, but crossings and routes already added stay in the
        // component.
        if (!build_route(component, r, names, error)) return;
    }
}

}  // namespace zelk
