#pragma once
#include <cstdint>
#include <vector>

#include "geometry/Box.hpp"
#include "geometry/Vector.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;

// A route's simplified picture in µm: its ends and the corners of its bends.
using Polyline = std::vector<Vec2>;
using BoxUm = Box<double, 2>;

// One segment of a polyline running along x or y (within a slope of 1/3).
struct StraightRun {
    uint64_t segment = 0;
    int32_t axis = 0;
    double cross = 0;
    double low = 0;
    double high = 0;
    double length = 0;
    double cross_at_low = 0;
    double cross_at_high = 0;
};

// The polyline of a route that chains from "P0" to "P1": its ends, one corner
// per bend and two per S-bend, without points 1e-6 µm or less after the one
// before. False, leaving `polyline` as it was, when the route does not chain.
bool route_polyline(const Component& route, Polyline& polyline, const Settings& settings);

std::vector<StraightRun> polyline_straight_runs(const Polyline& polyline);

// The midpoints of the segments at least `min_length` long, on the grid.
Polyline polyline_waypoints(const Polyline& polyline, double min_length, const Settings& settings);

// Each coordinate to the nearest grid multiple, ties to even.
Polyline snap_points_to_grid(const Polyline& points, const Settings& settings);

// Strict overlap on both axes with some box; touching does not count.
bool box_hits_boxes(const BoxUm& box, const std::vector<BoxUm>& boxes);
// The segment's bounding box shares a point with the box, touching included.
bool segment_meets_box(const Vec2& p, const Vec2& q, const BoxUm& box);
bool polyline_meets_box(const Polyline& polyline, const BoxUm& box);

}  // namespace zelk
