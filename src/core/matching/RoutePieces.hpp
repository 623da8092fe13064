#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "object/Settings.hpp"
#include "port/Port.hpp"

namespace zelk {

class Component;
class Reference;

// One piece of a built route: the reference that places it in the route
// component and its two ports there, `entry` towards "P0" and `exit` towards
// "P1".
struct RoutePiece {
    std::optional<Port> entry;
    std::optional<Port> exit;
    std::shared_ptr<Reference> reference;
};

// Geometry of a piece in µm: its end centres, their spans and its turn.
struct PieceGeometry {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    double dx = 0, dy = 0;
    // Entry direction less exit direction, in [0, 360).
    double remainder = 0;

    explicit PieceGeometry(const RoutePiece& piece);
    // Both ends apart on both axes; a piece that is not adds no bend.
    bool displaced() const noexcept { return dx > 1e-6 && dy > 1e-6; }
    // Ends facing opposite ways (a straight or an S-bend).
    bool opposed() const noexcept;
    bool turning() const noexcept;
};

// The longest straight piece of a route that can carry a meander.
struct StraightPick {
    bool has_straight = false;
    uint64_t straight_section = 0;
    int32_t straight_axis = 0;
    double straight_cross = 0;
    double straight_low = 0;
    double straight_high = 0;
    double straight_length = 0;
    double cross_at_low = 0;
    double cross_at_high = 0;
    std::optional<Port> start_port;
    std::optional<Port> end_port;
    std::shared_ptr<Reference> straight_reference;
};

// `to` takes every field of `from` (ports cannot be assigned, only made).
void assign_straight_pick(StraightPick& to, const StraightPick& from);

// The port `name` of the reference's first instance, in the parent's frame;
// false, leaving `port` as it was, when the placed component has none.
bool reference_port(const Reference& reference, const std::string& name, std::optional<Port>& port,
                    const Settings& settings);

// The route's references as a chain of pieces from port "P0" to port "P1", one
// piece per reference, each placing a component of exactly two planar ports.
// False when the route does not read as such a chain.
bool route_pieces(const Component& route, std::vector<RoutePiece>& pieces, const Settings& settings);

// `given` when positive; else the largest bend footprint of the route's
// turning pieces; else 10 µm.
double route_bend_radius(const Component& route, double given, const Settings& settings);

// The longest piece running along x or y (within a slope of 1/3) at least
// 2 × margin + room long, trying `margin` first and 2 µm after; of equally
// long pieces the first in chain order.
StraightPick longest_straight_piece(const Component& route, double room, double margin, const Settings& settings);

}  // namespace zelk
