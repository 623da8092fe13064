/*
 * Decides whether two ports face each other so that a straight run could join them, and measures
 * the offset between them along and across that run. Port directions are snapped first, then the
 * pair of directions selects the signs. A separate helper copies one port's fields onto another.
 */
#include "routing/StraightRelation.hpp"

#include <cmath>

#include "port/Port.hpp"
#include "routing/RoutingGrid.hpp"

namespace zelk {

StraightRelation straight_relation(const Port& p, const Port& q) {
    const SnappedDirection sp = snap_direction(p.input_direction);
    const SnappedDirection sq = snap_direction(q.input_direction);
    StraightRelation r;
    r.direction = sp.direction;
    if (!sp.exact || !sq.exact) return r;
    // Unsigned differences wrap instead of overflowing; ports far enough
    // apart to wrap are no route anyway.
    const auto dx = static_cast<int64_t>(static_cast<uint64_t>(q.center[0]) - static_cast<uint64_t>(p.center[0]));
    const auto dy = static_cast<int64_t>(static_cast<uint64_t>(q.center[1]) - static_cast<uint64_t>(p.center[1]));
    const auto neg = [](int64_t v) { return static_cast<int64_t>(0 - static_cast<uint64_t>(v)); };
    // Diagonal pairs come here only when exactly in line, hence the zero lateral. The length is dx
    // times sqrt2: 100 gives 141.
    const auto diagonal = [&](double sign) {
        r.along = std::llround(static_cast<double>(dx) * sign * 1.4142135623730951);
        r.lateral = 0;
        r.valid = true;
    };
    const int32_t a = sp.direction, b = sq.direction;
    // `along` is positive when q lies opposite to p's input direction, and `lateral` is positive
    // to the left of that run. With p at (0, 0) facing 180 and q at (500, 20) facing 0, they are
    // 500 and 20. A negative `along` is still marked valid.
    if (a == 180 && b == 0) {
        r.along = dx, r.lateral = dy, r.valid = true;
    } else if (a == 0 && b == 180) {
        r.along = neg(dx), r.lateral = neg(dy), r.valid = true;
    } else if (a == 270 && b == 90) {
        r.along = dy, r.lateral = neg(dx), r.valid = true;
    } else if (a == 90 && b == 270) {
        r.along = neg(dy), r.lateral = dx, r.valid = true;
    } else if (a == 225 && b == 45 && dx == dy) {
        diagonal(1.0);
    } else if (a == 45 && b == 225 && dx == dy) {
        diagonal(-1.0);
    } else if (a == 135 && b == 315 && dx == neg(dy)) {
        diagonal(1.0);
    } else if (a == 315 && b == 135 && dx == neg(dy)) {
        diagonal(-1.0);
    }
    return r;
}

// Overwrites an existing port field by field, so `to` remains the same object.
void copy_port_fields(Port& to, const Port& from) {
    to.copy_properties(from);
    to.center = from.center;
    to.input_direction = from.input_direction;
    to.bend_radius = from.bend_radius;
    to.spec = from.spec;
    to.extended = from.extended;
    to.inverted = from.inverted;
}

}  // namespace zelk
