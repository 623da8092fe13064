#pragma once
#include "geometry/Contour.hpp"
#include "geometry/Layer.hpp"
#include "geometry/Vector.hpp"

namespace zelk {

class Qlf6Stream;

// Geometric values in the encodings of older design files. Each gives 0 or
// empty on a failed or ended input (left failed).

// Two varints, layer then datatype, each kept as 32 bits.
Layer read_qlf6_layer(Qlf6Stream& stream);
// Varint count, then per point the signed-varint differences from the
// previous point (the first from the origin). A count the rest of the input
// cannot hold fails it without allocating.
Contour read_qlf6_points(Qlf6Stream& stream);
// Two doubles, x then y.
Vec2 read_qlf6_double_point(Qlf6Stream& stream);

}  // namespace zelk
