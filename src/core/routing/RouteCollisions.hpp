#pragma once
// Where built routes come closer than a clearance to obstacles or to each
// other.
#include <cstdint>
#include <vector>

#include "geometry/Layer.hpp"
#include "geometry/Polygon.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
class Reference;

// The polygons of a route (or of what a reference places) through every
// reference level: every layer when `layers` is empty, else layer by layer
// in list order (a layer listed twice counts twice). Empty when a layer's
// collection records an error.
std::vector<Polygon> route_geometry_polygons(const Component& component, const std::vector<Layer>& layers,
                                             const Settings& settings, ErrorHandler& error);
std::vector<Polygon> route_geometry_polygons(const Reference& reference, const std::vector<Layer>& layers,
                                             const Settings& settings, ErrorHandler& error);

struct RouteCollisionHits {
    // Where a route grown by the clearance overlaps an obstacle.
    std::vector<Polygon> obstacle_hits;
    // Where a route grown by the clearance overlaps an earlier route as drawn.
    std::vector<Polygon> route_hits;
};

// Each route's polygons grown by the clearance (mitred joins; 0 merges them,
// a negative clearance shrinks them) are intersected with the obstacles
// and with every earlier route, where bounding boxes allow a meeting.
RouteCollisionHits route_collisions(const std::vector<std::vector<Polygon>>& routes,
                                    const std::vector<Polygon>& obstacles, int64_t clearance,
                                    const Settings& settings);

}  // namespace zelk
