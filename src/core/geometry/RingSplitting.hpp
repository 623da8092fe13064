#pragma once
// Closed rings with a vertex inserted wherever two of their edges cross or an
// edge passes through another's grid point (EdgeSplitting: crossing points
// rounded to the integer grid, edges that overlap along a line split at each
// other's ends so that they coincide). The even-odd region of the result is
// that of the rings, and its edges meet only at shared vertices, up to what
// the rounding leaves (a vertex a unit across an edge, now and then): the
// sweep triangulator then meshes it.
//
// Its time grows with the crossings and with the edges side by side in the
// splitting's bands, beyond any bound of the ring size, so the work is counted
// as it is done and stops at the meter's budget or when the meter's caller
// asks.
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/Contour.hpp"
#include "object/WorkMeter.hpp"

namespace zelk {

enum class RingSplitOutcome { split, out_of_range, over_budget, interrupted };

// Coordinates up to this magnitude are split; below ring_split_narrow_range
// on 32 bits, which is faster.
inline constexpr int64_t ring_split_range = int64_t(1) << 31;
inline constexpr int64_t ring_split_narrow_range = int64_t(1) << 30;

// `rings` receives each ring of at least 2 points, in order, with its inserted
// vertices and without repeated ones (edges of zero length dropped); rings
// left with fewer than 2 points are dropped. Unspecified unless split.
RingSplitOutcome split_rings(const Contour& first, std::span<const Contour> rest, std::vector<Contour>& rings,
                             WorkMeter& meter);

}  // namespace zelk
