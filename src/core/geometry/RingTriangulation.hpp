#pragma once
#include <cstdint>
#include <vector>

#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// Constrained triangulation of rings in floating coordinates: the first ring
// is the exterior, the others holes; ring k ends before ring_ends[k]. Every
// problem with the input is recorded in `error`, leaving `triangles` empty;
// otherwise it holds three counter-clockwise corners per triangle.
void triangulate(const std::vector<Vec2>& vertices, const std::vector<uint64_t>& ring_ends,
                 std::vector<Vec2>& triangles, ErrorHandler& error);

}  // namespace zelk
