// Checks that the router's bends and crossing fit the grid model and brings
// each into its canonical orientation and position.
#include <iterator>

#include "component/Component.hpp"
#include "port/Port.hpp"
#include "routing/OpticalRouter.hpp"

namespace zelk {

namespace {

// Brings the difference into 0 to 359; `%` keeps the sign of a negative one, so 270 to 0 gives
// -270 and then 90.
int32_t reduced_turn(int32_t from, int32_t to) {
    int32_t turn = (to - from) % 360;
    return turn < 0 ? turn + 360 : turn;
}

__int128 wide(int64_t v) { return static_cast<__int128>(v); }

}  // namespace

// Fills names[0] and names[1] in the iteration order of the component's ports, and that order
// decides which port is brought to direction 0. A false return can leave the names and the stamp's
// orientation already changed.
bool OpticalRouter::validate_bend(ComponentStamp<2>& stamp, std::string* names, bool ninety,
                                  ErrorHandler& error) const {
    const Component& component = *stamp.reference.component;
    if (component.ports.size() != 2) {
        error.error(ninety ? "90° bend is expected to have 2 waveguide ports."
                           : "45° bend is expected to have 2 waveguide ports.");
        return false;
    }
    const auto first = component.ports.begin();
    const auto second = std::next(first);
    names[0] = first->first;
    names[1] = second->first;
    const SnappedDirection s0 = snap_direction(first->second->input_direction);
    const SnappedDirection s1 = snap_direction(second->second->input_direction);
    if (!s0.exact || !s1.exact) {
        error.error("Bend ports bend must be axis- or 45° aligned.");
        return false;
    }
    const int32_t turn = reduced_turn(s0.direction, s1.direction);
    if (ninety) {
        if (!is_axis_direction(s0.direction) || !is_axis_direction(s1.direction)) {
            error.error("Ports in 90° bend must be axis-aligned.");
            return false;
        }
        if (turn != 90 && turn != 270) {
            error.error("Ports in 90° bend must have orthogonal directions.");
            return false;
        }
    } else if (turn != 135 && turn != 225) {
        error.error("Ports in 45° bend must have relative input directions of 135°.");
        return false;
    }

    // The canonical bend turns left; a right turn is mirrored first.
    const bool mirrored = turn == 90 || turn == 135;
    // Both cases bring the first port's input direction to 0: unmirrored by turning back a0,
    // mirrored because reflection makes it -a0 and the rotation adds a0. The second then points at
    // 270 for a 90° bend or 225 for a 45° one, as mirroring turns 90 into 270 and 135 into 225.
    const double a0 = first->second->input_direction;
    stamp.reference.x_reflection = mirrored;
    stamp.reference.rotation = mirrored ? a0 : -a0;
    // The origin is cleared before the ports are read, since the new origin is computed from their
    // positions without any offset.
    stamp.reference.origin = {0, 0};

    // Errors raised while reading the ports stay in this handler; the caller is told only that a
    // port came back empty.
    ErrorHandler local;
    const auto p0 = stamp.reference.get_ports(names[0], settings, local);
    const auto p1 = stamp.reference.get_ports(names[1], settings, local);
    if (p0.empty() || p1.empty()) {
        error.error(ninety ? "90° bend is expected to have 2 waveguide ports."
                           : "45° bend is expected to have 2 waveguide ports.");
        return false;
    }
    const int64_t y0 = p0.front()->center[1];
    const int64_t x1 = p1.front()->center[0], y1 = p1.front()->center[1];
    // The corner, where the two port axes meet, goes to the origin.
    const __int128 ox = ninety ? -wide(x1) : (wide(y1) - y0) - x1;
    // The first axis is y = y0. The second is x = x1 for 90°, or the 45° line through (x1, y1),
    // which meets y0 at x1 - (y1 - y0). With y0 = 0 and a second port at (100, 40) the corner is
    // (60, 0), so ox is -60. The sums are 128 bits wide so that the range check comes before the
    // narrowing cast.
    const __int128 oy = -wide(y0);
    if (ox > INT64_MAX || ox < INT64_MIN || oy > INT64_MAX || oy < INT64_MIN) {
        error.error("Bend ports lie too far from the origin.");
        return false;
    }
    stamp.reference.origin = {static_cast<int64_t>(ox), static_cast<int64_t>(oy)};
    return true;
}

bool OpticalRouter::validate_crossing(ComponentStamp<4>& stamp, ErrorHandler& error) {
    const Component& component = *stamp.reference.component;
    if (component.ports.size() != 4) {
        error.error("Crossing is expected to have 4 waveguide ports.");
        return false;
    }
    std::vector<std::pair<std::string, Point>> horizontal, vertical;
    for (const auto& [name, port] : component.ports) {
        const SnappedDirection s = snap_direction(port->input_direction);
        if (!s.exact || !is_axis_direction(s.direction)) {
            error.error("Crossing ports must be axis-aligned.");
            return false;
        }
        (s.direction == 0 || s.direction == 180 ? horizontal : vertical).emplace_back(name, port->center);
    }
    // With four ports in total, two horizontal ones leave exactly two vertical ones.
    if (horizontal.size() != 2) {
        error.error("Crossing must have 2 horizontal and 2 vertical ports.");
        return false;
    }
    const Point h0 = horizontal[0].second, h1 = horizontal[1].second;
    const Point v0 = vertical[0].second, v1 = vertical[1].second;
    const bool h_swap = h0[0] >= h1[0], v_swap = v0[1] >= v1[1];
    // Slots 6 and 7 take the horizontal ports by rising x, 8 and 9 the vertical ones by rising y.
    // They are written before the symmetry test, so a rejected crossing has already replaced them.
    port_names[6] = horizontal[h_swap ? 1 : 0].first;
    port_names[7] = horizontal[h_swap ? 0 : 1].first;
    port_names[8] = vertical[v_swap ? 1 : 0].first;
    port_names[9] = vertical[v_swap ? 0 : 1].first;
    const __int128 h_arm = wide(h1[0]) - h0[0], v_arm = wide(v1[1]) - v0[1];
    // Midpoints are compared as doubled sums, so an odd sum is not lost to halving. The arms are
    // compared by magnitude because h0, h1, v0 and v1 are still in port order, not sorted.
    if (h0[1] != h1[1] || v0[0] != v1[0] || wide(h0[0]) + h1[0] != 2 * wide(v0[0]) ||
        wide(v0[1]) + v1[1] != 2 * wide(h0[1]) || (h_arm < 0 ? -h_arm : h_arm) != (v_arm < 0 ? -v_arm : v_arm)) {
        error.error("Crossing must have symmetrically placed ports around the center.");
        return false;
    }
    // INT64_MIN has no positive counterpart, so negating it for the origin would overflow.
    if (v0[0] == INT64_MIN || h0[1] == INT64_MIN) {
        error.error("Crossing must have symmetrically placed ports around the center.");
        return false;
    }
    stamp.reference.origin = {-v0[0], -h0[1]};
    return true;
}

}  // namespace zelk
