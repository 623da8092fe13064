#pragma once
#include <iosfwd>
#include <span>
#include <vector>

#include "geometry/Vector.hpp"

namespace zelk {

// Closed implicitly: the last point joins the first, which is not repeated.
using Contour = std::vector<Point>;

// Drops consecutive duplicates and a trailing copy of the first point, in place.
void remove_repeated_vertices(Contour& contour);

// Every coordinate multiplied by the factor and rounded to the nearest
// integer, halves away from zero; beyond the 64-bit range it saturates.
Contour points_to_grid(std::span<const Vector<double, 2>> points, double factor);

// Every coordinate in user units (to_user_units).
std::vector<Vector<double, 2>> points_from_grid(std::span<const Point> points);

// Writes "[(x, y), (x, y)]" in user units with the stream's number format.
void write_user_points(std::ostream& out, std::span<const Point> points);

// Writes "[(x, y), (x, y)]" in database units; "[]" when empty.
std::ostream& operator<<(std::ostream& out, const Contour& points);

}  // namespace zelk
