#pragma once
#include <cstdint>
#include <vector>

#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// Corner polylines of the inserts that lengthen a straight leg from `from` to
// `to` (database units): the leg's start, the meander's corners in order and
// the leg's end. `vertical` 1 takes the leg's along coordinate as y. Lengths
// are in µm: `centre` the along position of the insert's middle, `span` its
// extent between its outermost runs, `depth` the signed distance from the leg
// to the crossbar (its sign is the side). Rises are distributed on `grid`
// (database units). A corner beyond the coordinate range records an error and
// gives nothing.

// 4 × k + 2 points for k = count fingers (0 or less: one), adjacent fingers'
// runs `pitch` apart; the fingers together rise the depth on the grid k times.
std::vector<Point> trombone_corners(const Point& from, const Point& to, int32_t vertical, int32_t count,
                                    double centre, double span, double depth, double pitch, int64_t grid,
                                    ErrorHandler& error);
// 8 points: a step up by depth, a step up to twice the depth, and down again.
std::vector<Point> staircase_corners(const Point& from, const Point& to, int32_t vertical, double centre,
                                     double span, double depth, int64_t grid, ErrorHandler& error);

}  // namespace zelk
