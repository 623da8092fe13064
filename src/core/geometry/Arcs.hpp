#pragma once
#include <cstdint>

#include "geometry/Contour.hpp"
#include "geometry/Vector.hpp"

namespace zelk {

// Upper bound of every arc point count, so that a zero or tiny tolerance cannot
// ask for an unbounded contour.
inline constexpr uint64_t max_arc_points = uint64_t(1) << 22;

// Points needed for an arc of `angle` radians and `radius` so that every chord
// stays within `tolerance` (no minimum applied).
uint64_t arc_num_points(double angle, double radius, int64_t tolerance);

// Circular arc from `initial_angle` to `final_angle` (radians); at least
// `min_points` points, and 2.
Contour arc_points(double radius, double initial_angle, double final_angle, const Vec2& center, int64_t tolerance,
                   uint64_t min_points = 2);

// Closed ellipse about the origin starting at (radius_x, 0); at least 3 points.
Contour ellipse_points(int64_t radius_x, int64_t radius_y, uint64_t min_points, bool clockwise, int64_t tolerance);

// Closed circle about `center` starting at angle 0, counter-clockwise, with
// the point count of ellipse_points (at least 3 points).
Contour circle_points(double radius, const Vec2& center, int64_t tolerance);

// Elliptical arc about the origin between two polar angles; at least 2 points.
Contour ellipse_arc_points(uint64_t min_points, double radius_x, double radius_y, double initial_angle,
                           double final_angle, int64_t tolerance);

// Parameter t of the ellipse point (rx cos t, ry sin t) lying in direction
// `angle`, on the same turn as `angle`.
double ellipse_parameter_angle(double angle, double radius_x, double radius_y);

}  // namespace zelk
