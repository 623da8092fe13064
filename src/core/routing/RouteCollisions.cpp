/*
 * Collects the polygons that routes and placed references draw, and reports the areas where routes
 * come closer than a clearance to obstacles or to each other. The polygons are gathered first, and
 * the collision pass then takes one list per route. That pass grows each route once, uses bounding
 * boxes to skip pairs that cannot meet, and lets polygon intersection decide the rest. No state is
 * kept between calls, and the hits are plain areas that do not tell which route or obstacle they
 * came from.
 */
#include "routing/RouteCollisions.hpp"

#include <algorithm>
#include <climits>

#include "component/Component.hpp"
#include "geometry/Boolean.hpp"
#include "geometry/Offset.hpp"

namespace zelk {

namespace {

// The box of an empty list meets nothing.
constexpr Bounds no_bounds{{INT64_MAX, INT64_MAX}, {-INT64_MAX, -INT64_MAX}};

Bounds list_bounds(const std::vector<Polygon>& polygons) {
    Bounds box = no_bounds;
    for (const Polygon& polygon : polygons) {
        const Bounds b = polygon.bounds();
        box.min[0] = std::min(box.min[0], b.min[0]);
        box.min[1] = std::min(box.min[1], b.min[1]);
        box.max[0] = std::max(box.max[0], b.max[0]);
        box.max[1] = std::max(box.max[1], b.max[1]);
    }
    return box;
}

bool overlap(const Bounds& a, const Bounds& b) {
    return a.max[0] >= b.min[0] && b.max[0] >= a.min[0] && a.max[1] >= b.min[1] && b.max[1] >= a.min[1];
}

template <typename Source>
std::vector<Polygon> layered_polygons(const Source& source, const std::vector<Layer>& layers,
                                      const Settings& settings, ErrorHandler& error) {
    if (layers.empty()) return source.get_polygons(false, Layer{}, -1, ComponentNameSet{}, settings, error);
    std::vector<Polygon> result;
    for (const Layer& layer : layers) {
        std::vector<Polygon> part = source.get_polygons(true, layer, -1, ComponentNameSet{}, settings, error);
        if (error.has_error()) return {};
        result.insert(result.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return result;
}

}  // namespace

std::vector<Polygon> route_geometry_polygons(const Component& component, const std::vector<Layer>& layers,
                                             const Settings& settings, ErrorHandler& error) {
    return layered_polygons(component, layers, settings, error);
}

std::vector<Polygon> route_geometry_polygons(const Reference& reference, const std::vector<Layer>& layers,
                                             const Settings& settings, ErrorHandler& error) {
    return layered_polygons(reference, layers, settings, error);
}

RouteCollisionHits route_collisions(const std::vector<std::vector<Polygon>>& routes,
                                    const std::vector<Polygon>& obstacles, int64_t clearance,
                                    const Settings& settings) {
    RouteCollisionHits hits;
    std::vector<Bounds> obstacle_boxes;
    obstacle_boxes.reserve(obstacles.size());
    for (const Polygon& obstacle : obstacles) obstacle_boxes.push_back(obstacle.bounds());
    std::vector<std::vector<Polygon>> grown;
    std::vector<Bounds> boxes;
    grown.reserve(routes.size());
    boxes.reserve(routes.size());
    for (const auto& route : routes) {
        // Boxes are taken from the grown polygons, so they already hold the clearance. With 50, a
        // route from x = 0 to 100 gets a box from -50 to 150: an obstacle starting at 140 is
        // tested, one at 160 is not.
        grown.push_back(offset_polygons(route, clearance, false, settings));
        boxes.push_back(list_bounds(grown.back()));
    }
    std::vector<Polygon> candidates;
    for (size_t r = 0; r < routes.size(); ++r) {
        // Emptied for each route, since the list holds only the obstacles whose boxes meet this
        // route's grown box.
        candidates.clear();
        for (size_t i = 0; i < obstacles.size(); ++i)
            if (overlap(obstacle_boxes[i], boxes[r])) candidates.push_back(obstacles[i]);
        if (!candidates.empty()) {
            std::vector<Polygon> part = boolean_polygons(grown[r], candidates, boolean_intersection, settings.grid);
            hits.obstacle_hits.insert(hits.obstacle_hits.end(), std::make_move_iterator(part.begin()),
                                      std::make_move_iterator(part.end()));
        }
        // Each pair is tested once, the later route grown and the earlier as drawn. Drawn edges 30
        // apart overlap by 20 at a clearance of 50; growing both would report gaps up to 100.
        for (size_t k = 0; k < r; ++k) {
            if (!overlap(boxes[k], boxes[r])) continue;
            std::vector<Polygon> part = boolean_polygons(grown[r], routes[k], boolean_intersection, settings.grid);
            hits.route_hits.insert(hits.route_hits.end(), std::make_move_iterator(part.begin()),
                                   std::make_move_iterator(part.end()));
        }
    }
    return hits;
}

}  // namespace zelk
