#pragma once
#include <cstdint>

namespace zelk {

class Port;

// How port q lies on the route leaving port p: on p's axis (with a lateral
// offset that an S bend can take up) or on p's diagonal line.
struct StraightRelation {
    // From p to q along p's direction of travel (p's input direction + 180),
    // database units; not positive when q lies behind p.
    int64_t along = 0;
    // Offset of q from p's line of travel, positive to the left; 0 on
    // diagonals.
    int64_t lateral = 0;
    // p's input direction snapped to a multiple of 45 degrees.
    int32_t direction = 0;
    // p and q face each other on one axis or on one diagonal line.
    bool valid = false;
};

StraightRelation straight_relation(const Port& p, const Port& q);

// Every field of `from` into `to`, which keeps its identifier (ports cannot
// be assigned): properties, centre, input direction, bend radius,
// spec and both flags.
void copy_port_fields(Port& to, const Port& from);

}  // namespace zelk
