#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Box.hpp"
#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
class Port;
class PortSpec;

// One polygon edge seen by port detection, with its normal angle computed on
// first use.
struct DetectionEdge {
    static constexpr double unset_angle = -1024.0;

    Point start{};
    Point end{};
    double angle = unset_angle;
};

// Direction in degrees of the edge's left-hand normal (the edge turned a
// quarter turn counter-clockwise); exactly 0, 90, 180 or 270 for axis-parallel
// edges, else in (-180, 180]. Cached in the record.
double edge_normal_angle(DetectionEdge& edge);

// Ports of the specifications `specs` where the geometry of `component`'s
// tree ends in a matching cross-section inside `bounds`. Appended to `ports`,
// which is then sorted by center (x, then y) and cleared of pairs connected to
// each other (with `skip_internal_connections`) and of ports matching one the
// component has. Vertices turning by less than `minimal_turn_angle` degrees
// are not corners.
void detect_ports(const Component& component, const std::vector<std::shared_ptr<PortSpec>>& specs,
                  const Bounds& bounds, bool skip_internal_connections, std::vector<std::shared_ptr<Port>>& ports,
                  double minimal_turn_angle, const Settings& settings, ErrorHandler& error);

}  // namespace zelk
