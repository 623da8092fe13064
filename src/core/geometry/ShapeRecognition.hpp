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
// False only for a contour that fit_circle rejects; cheaper, for callers that
// test many polygons of which few are circles.
bool may_fit_circle(const Contour& contour, const Settings& settings);

// Whether a full Circle, with the contour's vertex count as its minimum,
// draws exactly the contour's vertices under `settings` (from any starting
// vertex, in either direction), for a contour that fit_circle accepted with
// `radius` and `center`. The fitted circle is tried first, then the one
// centred on the grid point nearest to it whose vertex at angle 0 is the
// contour's rightmost vertex level with that centre: outlines snapped to the
// grid hide the radius of a circle that has its centre and radius on the
// grid, but not that vertex. Fills `radius` and `center` with the circle
// that draws the contour; false, leaving them alone, when neither does or
// when its box would leave the 64-bit range.
bool exact_circle(const Contour& contour, const Settings& settings, int64_t& radius, Point& center);

}  // namespace zelk
