#pragma once
#include <cstdint>
#include <vector>

#include "geometry/Contour.hpp"
#include "geometry/Vector.hpp"

namespace zelk {

// Whether |a - b| is a whole multiple of the period within 1e-16 (absolute).
bool is_multiple_of(double a, double b, double period);

// Nearest 64-bit integer, halves away from zero. Values beyond the 64-bit range
// saturate and NaN gives 0; `clamped` is set in either case.
int64_t round_to_int64(double value, bool& clamped);
int64_t round_to_int64(double value);

// The transform rule: scale, reflect across the x axis when asked, rotate by
// `rotation` degrees about the origin, then translate. Unit scaling with a
// whole number of quarter turns is exact integer arithmetic. Results beyond
// the 64-bit range saturate.
Point transform_point(const Point& point, const Point& translation, double rotation, double scaling,
                      bool x_reflection);
Vec2 transform_vector(const Vec2& point, const Vec2& translation, double rotation, double scaling,
                      bool x_reflection);
Contour transform_points(const Contour& points, const Point& translation, double rotation, double scaling,
                         bool x_reflection);
std::vector<Vec2> transform_vectors(const std::vector<Vec2>& points, const Vec2& translation, double rotation,
                                    double scaling, bool x_reflection);
// Same rule applied in place; false when some coordinate had to saturate.
bool transform_points_in_place(Contour& points, const Point& translation, double rotation, double scaling,
                               bool x_reflection);

// The value moved to a multiple of the grid (an exact half goes up); a grid of
// 1 or less leaves the value as it is. Where the nearest multiple lies beyond
// the 64-bit range, the multiple on the other side is taken.
int64_t snap_to_grid(int64_t value, int64_t grid);

}  // namespace zelk
