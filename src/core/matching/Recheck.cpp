/*
 * Flags the routes whose geometry, grown by a clearance, runs into another route or an obstacle.
 * Polygons and boxes of the routes are collected first; then one route at a time is tested, with
 * its grown box picking the neighbours worth handing to the exact collision test. The spacing
 * check is the same walk without obstacles and with half the gap as clearance. Errors stay in the
 * handler and give an empty result.
 */
#include "matching/Recheck.hpp"

#include <cmath>

#include "component/Component.hpp"
#include "object/Units.hpp"
#include "routing/RouteCollisions.hpp"

namespace zelk {

namespace {

// Comparisons are inclusive, so boxes that merely touch count as meeting and go on to the exact
// test.
bool meets(const Bounds& a, const Bounds& b) {
    return a.max[0] >= b.min[0] && b.max[0] >= a.min[0] && a.max[1] >= b.min[1] && b.max[1] >= a.min[1];
}

Bounds grown_box(const std::vector<Polygon>& polygons, int64_t clearance) {
    // Starts inside out so that the first polygon sets all four sides. Without polygons it stays
    // that way and is returned before the margin is applied.
    Bounds box{{{INT64_MAX, INT64_MAX}}, {{INT64_MIN, INT64_MIN}}};
    for (const Polygon& polygon : polygons) {
        const Bounds b = polygon.bounds();
        box.min[0] = std::min(box.min[0], b.min[0]), box.min[1] = std::min(box.min[1], b.min[1]);
        box.max[0] = std::max(box.max[0], b.max[0]), box.max[1] = std::max(box.max[1], b.max[1]);
    }
    // Wide enough for mitred joins of any angle the boxes of routes show.
    const int64_t margin = std::max<int64_t>(0, clearance) * 2;
    if (box.min[0] > box.max[0]) return box;
    // Each side stops at the limit of int64_t, as signed overflow would be undefined. Normally a
    // clearance of 500 units moves it out by 1000.
    box.min[0] = box.min[0] > INT64_MIN + margin ? box.min[0] - margin : INT64_MIN;
    box.min[1] = box.min[1] > INT64_MIN + margin ? box.min[1] - margin : INT64_MIN;
    box.max[0] = box.max[0] < INT64_MAX - margin ? box.max[0] + margin : INT64_MAX;
    box.max[1] = box.max[1] < INT64_MAX - margin ? box.max[1] + margin : INT64_MAX;
    return box;
}

}  // namespace

std::vector<bool> recheck_collisions(const SpliceContext& context, ErrorHandler& error, bool skip_obstacles,
                                     double clearance) {
    // Every route's polygons once, with their boxes; each route is then tested
    // against the nearby polygons of the others only.
    std::vector<std::vector<Polygon>> polygons;
    // Runs parallel to `polygons`: boxes[j][k] belongs to polygons[j][k].
    std::vector<std::vector<Bounds>> boxes;
    polygons.reserve(context.routes.size());
    boxes.reserve(context.routes.size());
    for (const auto& route : context.routes) {
        // A null route gets an empty list, which keeps the indices in step with context.routes.
        polygons.push_back(route ? route_geometry_polygons(*route, {}, context.settings, error)
                                 : std::vector<Polygon>{});
        if (error.has_error()) return {};
        std::vector<Bounds>& own = boxes.emplace_back();
        own.reserve(polygons.back().size());
        for (const Polygon& polygon : polygons.back()) own.push_back(polygon.bounds());
    }
    if (context.routes.empty()) return {};
    const int64_t grow = std::llround(clearance * user_to_database);
    std::vector<Bounds> obstacle_boxes;
    if (!skip_obstacles)
        for (const Polygon& obstacle : context.obstacles) obstacle_boxes.push_back(obstacle.bounds());

    std::vector<bool> flags(context.routes.size(), false);
    std::vector<Polygon> others;
    for (size_t i = 0; i < context.routes.size(); ++i) {
        if (polygons[i].empty()) continue;
        const Bounds reach = grown_box(polygons[i], grow);
        others.clear();
        for (size_t k = 0; k < obstacle_boxes.size(); ++k)
            if (meets(obstacle_boxes[k], reach)) others.push_back(context.obstacles[k]);
        // Both directions of a pair are tested, because a pass sets just the flag of its own
        // route.
        for (size_t j = 0; j < context.routes.size(); ++j) {
            if (j == i) continue;
            for (size_t k = 0; k < polygons[j].size(); ++k)
                if (meets(boxes[j][k], reach)) others.push_back(polygons[j][k]);
        }
        if (others.empty()) continue;
        // The neighbours go in as obstacles of a single-route group; either kind of hit raises the
        // flag.
        const RouteCollisionHits hits = route_collisions({polygons[i]}, others, grow, context.settings);
        flags[i] = !hits.obstacle_hits.empty() || !hits.route_hits.empty();
    }
    return flags;
}

std::vector<bool> recheck_spacing(const SpliceContext& context, ErrorHandler& error) {
    // Written as a negation so that a NaN gap also counts as no floor.
    if (!(context.min_gap > 0)) return std::vector<bool>(context.routes.size(), false);
    return recheck_collisions(context, error, true, 0.5 * context.min_gap);
}

}  // namespace zelk
