#pragma once
#include <cstdint>
#include <vector>

#include "geometry/Contour.hpp"
#include "geometry/Structure.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// Ascending, merged stretches of the line {p[axis] == position} inside the
// contour or on its boundary. `clockwise` gives the contour's orientation; a
// contour that does not match it records an inconsistency error.
std::vector<Interval> contour_cross_section(const Contour& contour, int axis, int64_t position, bool clockwise,
                                            ErrorHandler& error);

}  // namespace zelk
