// The polygons of routes as they will be built and the clearance checks of
// changed routes: a change may not bring a route closer than the collision
// offset to anything it was not already close to.
#include <algorithm>
#include <climits>
#include <unordered_set>

#include "component/Reference.hpp"
#include "geometry/Boolean.hpp"
#include "geometry/Offset.hpp"
#include "routing/RouteBuilder.hpp"

namespace zelk {

namespace {

// An inverted box, the neutral start for unite: the first real box replaces all four limits.
constexpr Bounds no_box{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};

bool empty_box(const Bounds& b) { return b.min[0] > b.max[0] || b.min[1] > b.max[1]; }

void unite(Bounds& box, const Bounds& b) {
    box.min[0] = std::min(box.min[0], b.min[0]);
    box.min[1] = std::min(box.min[1], b.min[1]);
    box.max[0] = std::max(box.max[0], b.max[0]);
    box.max[1] = std::max(box.max[1], b.max[1]);
}

// Clamps instead of wrapping. A limit of INT64_MAX - 5 grown by 100 stays at INT64_MAX; wrapped,
// it would turn negative and the box would seem empty.
int64_t saturating(__int128 v) { return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : static_cast<int64_t>(v); }

Bounds grown(const Bounds& b, int64_t by) {
    return {{saturating(static_cast<__int128>(b.min[0]) - by), saturating(static_cast<__int128>(b.min[1]) - by)},
            {saturating(static_cast<__int128>(b.max[0]) + by), saturating(static_cast<__int128>(b.max[1]) + by)}};
}

// Edges count as contact: a box ending at x = 100 touches one starting at 100. A pair let through
// needlessly costs time, but a pair wrongly dropped would hide a collision.
bool touch(const Bounds& a, const Bounds& b) {
    return a.max[0] >= b.min[0] && b.max[0] >= a.min[0] && a.max[1] >= b.min[1] && b.max[1] >= a.min[1];
}

// The polygon's bounds; false when they cannot be computed (then near
// everything).
bool polygon_box(const Polygon& polygon, const Settings& settings, Bounds& box) {
    // A local handler keeps a bounds failure out of the caller's error state, where it would end
    // the whole clearance check.
    ErrorHandler local;
    box = polygon.bounds(settings, local);
    return !local.has_error();
}

Bounds list_box(const std::vector<Polygon>& polygons, const Settings& settings, bool& failed) {
    Bounds box = no_box;
    for (const Polygon& p : polygons) {
        Bounds b;
        if (!polygon_box(p, settings, b)) {
            failed = true;
            continue;
        }
        unite(box, b);
    }
    return box;
}

// Serves components and references alike, since both offer the same get_polygons. With no layers
// chosen it makes one unfiltered pass; otherwise one pass per listed layer, and an error discards
// what earlier passes gathered.
template <typename Source>
std::vector<Polygon> layered(const Source& source, const std::vector<Layer>& layers, const Settings& settings,
                             ErrorHandler& error) {
    if (layers.empty()) return source.get_polygons(false, Layer{}, -1, ComponentNameSet{}, settings, error);
    std::vector<Polygon> out;
    for (const Layer& layer : layers) {
        std::vector<Polygon> part = source.get_polygons(true, layer, -1, ComponentNameSet{}, settings, error);
        if (error.has_error()) return {};
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return out;
}

}  // namespace

std::vector<Polygon> RouteBuilder::component_collision_polygons(const Component& component,
                                                                ErrorHandler& error) const {
    return layered(component, collision_layers, settings, error);
}

std::vector<Polygon> RouteBuilder::reference_collision_polygons(const Reference& reference,
                                                                ErrorHandler& error) const {
    return layered(reference, collision_layers, settings, error);
}

// Builds the route into a throwaway component and keeps only its collision polygons, so a
// candidate is measured without adding to the layout. An empty list can mean a failed build, so
// callers look at error first.
std::vector<Polygon> RouteBuilder::route_refinement(const OpticalRouterResult& result, const RouteNames& names,
                                                    ErrorHandler& error) {
    Component scratch("route_refinement", nullptr);
    if (!build_route(scratch, result, names, error)) return {};
    return component_collision_polygons(scratch, error);
}

// Compares areas, not just yes or no: a route that was already too close may stay so, but may not
// cover new ground. With a clearance of 100 and an obstacle starting at x = 1000, a previous edge
// at 950 reaches 1050. A candidate at 940 reaches 1040 and passes; one at 960 reaches 1060, and
// the strip from 1050 to 1060 is a new collision.
bool introduces_collision(const std::vector<Polygon>& previous, const std::vector<Polygon>& candidate,
                          const std::vector<Polygon>& nearby, int64_t clearance, const Settings& settings) {
    if (candidate.empty() || nearby.empty()) return false;
    bool failed = false;
    Bounds box = list_box(candidate, settings, failed);
    unite(box, list_box(previous, settings, failed));
    const Bounds reach = grown(box, clearance);
    std::vector<Polygon> near;
    for (const Polygon& q : nearby) {
        Bounds b;
        if (!polygon_box(q, settings, b) || touch(b, reach)) near.push_back(q);
    }
    if (near.empty()) return false;
    const std::vector<Polygon> in = boolean_polygons(offset_polygons(candidate, clearance, true, settings), near,
                                                     boolean_intersection, settings.grid);
    if (in.empty()) return false;
    if (previous.empty()) return true;
    const std::vector<Polygon> ip = boolean_polygons(offset_polygons(previous, clearance, true, settings), near,
                                                     boolean_intersection, settings.grid);
    if (ip.empty()) return true;
    return !boolean_polygons(in, ip, boolean_difference, settings.grid).empty();
}

// True means a new collision or a recorded error, so the caller must look at error to tell them
// apart. Current, candidate and cache share one index. Changed routes are compared with obstacles,
// unchanged routes and crossings, but not with each other; check_group_clearance does that.
bool RouteBuilder::check_route_clearance(const std::vector<OpticalRouterResult>& current,
                                         const std::vector<OpticalRouterResult>& candidate,
                                         const std::vector<uint64_t>& changed,
                                         const std::vector<std::shared_ptr<Reference>>& removed_crossings,
                                         const std::vector<std::shared_ptr<Reference>>& added_crossings,
                                         const RouteNames& names, const PolygonCache& cache, ErrorHandler& error,
                                         std::vector<RoutePolygons>* out) {
    std::vector<Polygon> previous, fresh;
    std::vector<size_t> unchanged;
    const std::unordered_set<uint64_t> changed_set(changed.begin(), changed.end());
    for (size_t u = 0; u < current.size(); ++u) {
        if (!current[u].success) continue;
        if (!changed_set.count(u)) {
            unchanged.push_back(u);
            continue;
        }
        if (u >= candidate.size() || !candidate[u].success) continue;
        if (u < cache.size()) previous.insert(previous.end(), cache[u].begin(), cache[u].end());
        std::vector<Polygon> polygons = route_refinement(candidate[u], names, error);
        if (error.has_error()) return true;
        fresh.insert(fresh.end(), polygons.begin(), polygons.end());
        // The polygons are copied into fresh first and moved out last; the other order would leave
        // nothing to check. Entries reach out even when the check then finds a collision.
        if (out) out->push_back({u, std::move(polygons)});
    }

    bool filter = false;
    Bounds limit = no_box;
    // The box filter is used only while no crossing moves: nearby also serves the crossing check
    // at the end, and moved crossings may lie outside the box of the changed routes.
    if (removed_crossings.empty() && added_crossings.empty()) {
        bool failed = false;
        Bounds box = list_box(fresh, settings, failed);
        unite(box, list_box(previous, settings, failed));
        if (!empty_box(box)) {
            filter = true;
            limit = grown(box, collision_offset);
        }
    }
    const auto keep = [&](const Polygon& p) {
        if (!filter) return true;
        Bounds b;
        return !polygon_box(p, settings, b) || touch(b, limit);
    };

    std::vector<Polygon> nearby;
    for (const Polygon& p : obstacles)
        if (keep(p)) nearby.push_back(p);
    for (size_t u : unchanged) {
        if (u >= cache.size()) continue;
        bool take = !filter;
        if (!take) {
            bool failed = false;
            const Bounds box = list_box(cache[u], settings, failed);
            // A route is taken or left whole. Unknown bounds count as near, so no route is skipped
            // for lack of a box.
            take = failed || empty_box(box) || touch(box, limit);
        }
        if (take) nearby.insert(nearby.end(), cache[u].begin(), cache[u].end());
    }
    std::unordered_set<const Reference*> met;
    // Removed crossings are entered as already met, so they do not count as neighbours of the
    // change that takes them away. The same set keeps a crossing shared by two routes from being
    // added twice.
    for (const std::shared_ptr<Reference>& r : removed_crossings) met.insert(r.get());
    for (const OpticalRouterResult& r : current) {
        if (!r.success) continue;
        for (const RouteSection& s : r.sections) {
            if (s.kind != PathEventKind::crossing || !s.reference || !met.insert(s.reference.get()).second) continue;
            const std::vector<Polygon> polygons = reference_collision_polygons(*s.reference, error);
            if (error.has_error()) return true;
            for (const Polygon& p : polygons)
                if (keep(p)) nearby.push_back(p);
        }
    }
    if (introduces_collision(previous, fresh, nearby, collision_offset, settings)) return true;

    std::vector<Polygon> moved_from, moved_to;
    for (const auto& r : removed_crossings) {
        std::vector<Polygon> polygons = reference_collision_polygons(*r, error);
        if (error.has_error()) return true;
        moved_from.insert(moved_from.end(), polygons.begin(), polygons.end());
    }
    for (const auto& r : added_crossings) {
        std::vector<Polygon> polygons = reference_collision_polygons(*r, error);
        if (error.has_error()) return true;
        moved_to.insert(moved_to.end(), polygons.begin(), polygons.end());
    }
    return introduces_collision(moved_from, moved_to, nearby, collision_offset, settings);
}

// Unlike check_route_clearance, this has no earlier state to excuse closeness: two group members
// nearer than the offset give true, as does an error. Pairs in which neither route changed are
// skipped.
bool RouteBuilder::check_group_clearance(const std::vector<OpticalRouterResult>& results,
                                         const std::vector<uint64_t>& group, const std::vector<uint64_t>& changed,
                                         const RouteNames& names, ErrorHandler& error) {
    std::vector<std::vector<Polygon>> own(group.size()), widened(group.size());
    std::vector<Bounds> boxes(group.size(), no_box);
    std::vector<unsigned char> failed(group.size(), 0);
    for (size_t g = 0; g < group.size(); ++g) {
        const uint64_t index = group[g];
        if (index >= results.size() || !results[index].success) continue;
        own[g] = route_refinement(results[index], names, error);
        if (error.has_error()) return true;
        widened[g] = offset_polygons(own[g], collision_offset, true, settings);
        bool bad = false;
        boxes[g] = list_box(widened[g], settings, bad);
        failed[g] = bad;
    }
    // Tested after the loop, so a group of one still has its route built and a build error still
    // gives true.
    if (group.size() < 2) return false;
    const std::unordered_set<uint64_t> changed_set(changed.begin(), changed.end());
    for (size_t a = 0; a < group.size(); ++a) {
        for (size_t b = a + 1; b < group.size(); ++b) {
            if (own[a].empty() || own[b].empty()) continue;
            if (!changed_set.count(group[a]) && !changed_set.count(group[b])) continue;
            if (!(failed[a] || failed[b] || touch(boxes[a], boxes[b]))) continue;
            // Only one of the two is widened: with an offset of 100 and a gap of 80, the overlap
            // is 20. Widening both would demand twice the offset.
            if (!boolean_polygons(widened[a], own[b], boolean_intersection, settings.grid).empty()) return true;
        }
    }
    return false;
}

}  // namespace zelk
