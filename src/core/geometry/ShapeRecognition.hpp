#pragma once
#include <cstdint>

#include "geometry/Box.hpp"
#include "geometry/Contour.hpp"
#include "object/Settings.hpp"

namespace zelk {

// Whether the contour is exactly 4 points forming an axis-aligned rectangle;
// fills `box` when it is.
bool contour_as_box(const Contour& contour, Bounds& box);

// Whether the contour is a circle discretised on the grid within the
// tolerance. Radius and center are filled once a candidate circle is found,
// even when a later check rejects it.
bool fit_circle(const Contour& contour, const Settings& settings, int64_t& radius, Point& center);

}  // namespace zelk
