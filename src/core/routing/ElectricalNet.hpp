#pragma once
// The records that cross between the electrical routing entry and the
// electrical router: a net request, the route found for it and its vias.
#include <cstdint>
#include <utility>
#include <vector>

#include "geometry/Polygon.hpp"
#include "geometry/Vector.hpp"

namespace zelk {

// One connection request between two points on routing layers (indices
// into the rules). Own metal already belongs to the net: its own items, then
// every accepted joinable-conductor polygon of either end with that end's
// layer index. Polygons are held by value, so a copy is independent.
struct ElectricalNet {
    Point source{};
    Point target{};
    int64_t source_layer = 0;
    int64_t target_layer = 0;
    std::vector<std::pair<int64_t, Polygon>> own_metal;
    std::vector<Polygon> target_conductor;
    std::vector<Polygon> source_conductor;
    // Added to a route's cost for every via it places.
    int64_t via_cost = 0;
};

// A placed via: its centre and the index of its definition.
struct ViaPlacement {
    Point position{};
    int32_t via = 0;

    friend bool operator==(const ViaPlacement&, const ViaPlacement&) = default;
};

// The route of one net as polylines, one per stretch on one layer. No
// polylines: the net was not routed (left out, or already joined by its
// group's metal).
struct ElectricalRouteResult {
    std::vector<std::vector<Point>> paths;
    std::vector<int64_t> path_layers;
    std::vector<ViaPlacement> vias;

    bool routed() const noexcept { return !paths.empty(); }
};

}  // namespace zelk
