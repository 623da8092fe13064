// Endpoint refinement: route ends moved sideways, or S bends next to them
// dropped, so that routes run straight into their real ports; each change is
// tried on a copy of all results and kept only when the routes stay
// straight between their sections and no new clearance violation arises.
#include <algorithm>
#include <memory>

#include "component/Reference.hpp"
#include "routing/RouteBuilder.hpp"

namespace zelk {

namespace {

// Tells whether a straight run or one S bend can close the gap between a route end and its port.
// With along 0 and lateral 0 the two coincide and it passes; with along 0 and lateral 5 it fails,
// as there is no length in which to make up the offset.
bool joinable(const StraightRelation& rel) { return rel.valid && rel.along >= 0 && (rel.lateral == 0 || rel.along != 0); }

bool needs_s_bend(const StraightRelation& rel) { return rel.valid && rel.lateral != 0 && rel.along >= 0; }

void move_origin(Reference& reference, const Vector<int64_t, 2>& d, int sign) {
    reference.origin[0] += sign * d[0];
    reference.origin[1] += sign * d[1];
}

}  // namespace

// Runs after results has taken over the accepted candidate, so that later clearance checks compare
// against the routes as they now stand. Polygons the clearance check already made are moved out of
// computed, which is spent afterwards; a route missing there is drawn anew.
void RouteBuilder::update_polygon_cache(const std::vector<uint64_t>& affected, std::vector<RoutePolygons>& computed,
                                        const std::vector<OpticalRouterResult>& results, const RouteNames& names,
                                        PolygonCache& cache, ErrorHandler& error) {
    for (uint64_t u : affected) {
        if (u >= results.size() || !results[u].success) continue;
        auto found = std::find_if(computed.begin(), computed.end(), [&](const RoutePolygons& r) { return r.route == u; });
        if (found != computed.end()) {
            cache[u] = std::move(found->polygons);
        } else {
            cache[u] = route_refinement(results[u], names, error);
            if (error.has_error()) return;
        }
    }
}

// Moves the end marker and the section beside it sideways together, to bring the end into line
// with its port. The caller must pass a route of more than two sections, since adjacent is taken
// to be an inner one. results is replaced once the tests have passed and stays untouched on a
// false return.
bool RouteBuilder::try_shift(std::vector<OpticalRouterResult>& results, size_t i, bool at_end,
                             const StraightRelation& rel, const RouteNames& names, PolygonCache& cache,
                             ErrorHandler& error) {
    std::vector<OpticalRouterResult> candidate = copy_routing_results(results);
    auto& sections = candidate[i].sections;
    const size_t marker = at_end ? sections.size() - 1 : 0;
    const size_t adjacent = at_end ? sections.size() - 2 : 1;
    const Vector<int64_t, 2> d = lateral_shift(rel.direction, rel.lateral);
    // The shift is added at the end of the route and subtracted at its start, as
    // refine_whole_route does too.
    const int sign = at_end ? 1 : -1;
    move_origin(*sections[marker].reference, d, sign);
    // Marker and neighbour may share one Reference; moving it twice would double the shift.
    if (sections[adjacent].reference != sections[marker].reference)
        move_origin(*sections[adjacent].reference, d, sign);
    // Other routes are found by pointer within the copy: a route that holds the same Reference,
    // such as the partner at a crossing, was moved along with this one and has to pass the same
    // tests.
    const Reference* moved = sections[adjacent].reference.get();
    std::vector<uint64_t> affected;
    for (size_t u = 0; u < candidate.size(); ++u) {
        if (!candidate[u].success) continue;
        for (const RouteSection& s : candidate[u].sections)
            if (s.reference.get() == moved) {
                affected.push_back(u);
                break;
            }
    }
    for (uint64_t u : affected)
        if (!has_straight_gaps(candidate[u], names, settings)) return false;
    const StraightRelation rel2 = endpoint_relation(candidate[i], at_end, settings);
    if (!rel2.valid || rel2.along < 0 || rel2.lateral != 0) return false;
    std::vector<std::shared_ptr<Reference>> removed, added;
    if (sections[adjacent].kind == PathEventKind::crossing) {
        removed.push_back(results[i].sections[adjacent].reference);
        added.push_back(sections[adjacent].reference);
    }
    std::vector<RoutePolygons> computed;
    // True stands for a violation or an error; refine_end tells them apart by asking error.
    if (check_route_clearance(results, candidate, affected, removed, added, names, cache, error, &computed))
        return false;
    results = std::move(candidate);
    update_polygon_cache(affected, computed, results, names, cache, error);
    return true;
}

// Returns false just for an error; an end that needs nothing or can't be improved gives true.
// First an S bend beside the end is dropped and the marker put at its far port. If an offset
// remains, or the drop was refused, try_shift runs with the latest relation.
bool RouteBuilder::refine_end(std::vector<OpticalRouterResult>& results, size_t i, bool at_end,
                              const RouteNames& names, PolygonCache& cache, ErrorHandler& error) {
    if (results[i].sections.size() <= 2) return true;
    StraightRelation rel = endpoint_relation(results[i], at_end, settings);
    if (!needs_s_bend(rel)) return true;
    const size_t adjacent = at_end ? results[i].sections.size() - 2 : 1;
    if (results[i].sections[adjacent].kind == PathEventKind::s_bend) {
        std::vector<OpticalRouterResult> candidate = copy_routing_results(results);
        OpticalRouterResult& route = candidate[i];
        bool placed = false;
        if (!at_end) {
            const Port p = route_start_port(route, settings);
            const std::optional<Port> q = section_exit_port(route.sections[1], names, p, settings);
            if (q) {
                route.sections.front().reference->origin = q->center;
                route.sections.front().reference->rotation = q->input_direction - 180;
                placed = true;
            }
        } else {
            // At the far end the ports have to be followed from the start: each section's exit
            // becomes the port from which the next is read, until the entry of the S bend at k is
            // known. A section without a matching port ends the walk and leaves placed false.
            Port current = route_start_port(route, settings);
            const size_t k = adjacent;
            std::unique_ptr<Port> entry;
            bool walked = true;
            for (size_t j = 1; j <= k && walked; ++j) {
                const std::optional<Port> found = section_entry_port(route.sections[j], route, names, current, settings);
                if (!found) {
                    walked = false;
                    break;
                }
                entry = std::make_unique<Port>(*found);
                if (j < k) {
                    const std::optional<Port> exit = section_exit_port(route.sections[j], names, current, settings);
                    if (!exit) walked = false;
                    else copy_port_fields(current, *exit);
                }
            }
            if (walked && entry) {
                route.sections.back().reference->origin = entry->center;
                route.sections.back().reference->rotation = entry->input_direction;
                placed = true;
            }
        }
        if (placed) {
            route.sections.erase(route.sections.begin() + static_cast<std::ptrdiff_t>(adjacent));
            const StraightRelation rel2 = endpoint_relation(route, at_end, settings);
            std::vector<RoutePolygons> computed;
            if (joinable(rel2) && has_straight_gaps(route, names, settings) &&
                !check_route_clearance(results, candidate, {i}, {}, {}, names, cache, error, &computed)) {
                results = std::move(candidate);
                update_polygon_cache({i}, computed, results, names, cache, error);
                if (error.has_error()) return false;
                // Dropping the S bend may have left the two markers alone, and then try_shift has
                // no inner section to move.
                if (results[i].sections.size() <= 2) return true;
                rel = endpoint_relation(results[i], at_end, settings);
                if (!needs_s_bend(rel)) return true;
            }
            if (error.has_error()) return false;
        }
    }
    try_shift(results, i, at_end, rel, names, cache, error);
    return !error.has_error();
}

// Treats a route that is one straight line offset from both ports, which would take an S bend at
// either end. Moving the whole line onto one port's axis leaves a single S bend at the other.
void RouteBuilder::refine_whole_route(std::vector<OpticalRouterResult>& results, size_t i, const RouteNames& names,
                                      PolygonCache& cache, ErrorHandler& error) {
    if (results[i].sections.size() != 2) return;
    const StraightRelation start = endpoint_relation(results[i], false, settings);
    const StraightRelation end = endpoint_relation(results[i], true, settings);
    if (!start.valid || !end.valid || start.lateral == 0 || end.lateral == 0 || start.along <= 0 || end.along <= 0)
        return;
    const Vector<int64_t, 2> trials[2] = {lateral_shift(end.direction, end.lateral),
                                          -lateral_shift(start.direction, start.lateral)};
    // The moved line already meets the port it was aligned to, so the opposite end is measured:
    // trial 0 aligns to the end and checks the start. The first trial that passes is kept.
    const bool check_at_end[2] = {false, true};
    for (int t = 0; t < 2; ++t) {
        std::vector<OpticalRouterResult> candidate = copy_routing_results(results);
        auto& sections = candidate[i].sections;
        move_origin(*sections.front().reference, trials[t], 1);
        if (sections.back().reference != sections.front().reference)
            move_origin(*sections.back().reference, trials[t], 1);
        const StraightRelation rel = endpoint_relation(candidate[i], check_at_end[t], settings);
        if (!joinable(rel) || !has_straight_gaps(candidate[i], names, settings)) continue;
        std::vector<RoutePolygons> computed;
        if (check_route_clearance(results, candidate, {i}, {}, {}, names, cache, error, &computed)) {
            if (error.has_error()) return;
            continue;
        }
        results = std::move(candidate);
        update_polygon_cache({i}, computed, results, names, cache, error);
        return;
    }
}

void RouteBuilder::refine_endpoints(std::vector<OpticalRouterResult>& results, const RouteNames& names,
                                    ErrorHandler& error) {
    // Filled for the successful routes before the first change, because the clearance check of one
    // route is given the cache of them all.
    PolygonCache cache(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i].success) continue;
        cache[i] = route_refinement(results[i], names, error);
        if (error.has_error()) return;
    }
    for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i].success || results[i].sections.size() < 2 || !results[i].source_port ||
            !results[i].target_port)
            continue;
        if (!refine_end(results, i, false, names, cache, error)) return;
        if (!refine_end(results, i, true, names, cache, error)) return;
        refine_whole_route(results, i, names, cache, error);
        if (error.has_error()) return;
    }
}

}  // namespace zelk
