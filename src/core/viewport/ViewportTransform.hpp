#pragma once
// The one floating transform of the viewport's hierarchy walks, how a
// placement becomes one, how they compose and map boxes.
#include <array>
#include <cstdint>
#include <utility>

#include "geometry/Box.hpp"
#include "geometry/Vector.hpp"
#include "viewport/ViewportScene.hpp"

namespace zelk {

// m00, m01, m10, m11, tx, ty: (x, y) -> (m00 x + m01 y + tx, m10 x + m11 y + ty).
struct AffineTransform {
    double m00 = 1, m01 = 0, m10 = 0, m11 = 1, tx = 0, ty = 0;
};

using FloatBox = Box<double, 2>;

// Mirror about x (when set), scale, rotate; no translation.
AffineTransform placement_transform(const ViewportPlacement& placement);
// The child part (linear, translation) first, then the parent.
AffineTransform compose_transform(const AffineTransform& parent, const std::array<double, 4>& linear,
                                  const std::array<double, 2>& translation);
FloatBox transform_box_bounds(const FloatBox& box, const AffineTransform& transform);
// Everything for a singular transform.
FloatBox inverse_transform_bounds(const AffineTransform& transform, const FloatBox& box);
bool inverse_transform_bounds_checked(const AffineTransform& transform, const FloatBox& box, FloatBox& out);
bool is_invertible_transform(const AffineTransform& transform);
bool is_finite_ordered_box(const FloatBox& box);
// Database units to micrometres.
FloatBox box_from_grid(const std::array<int64_t, 4>& box);
std::array<double, 2> box_center(const std::array<int64_t, 4>& box);
std::array<double, 2> cell_center(const ViewportCell& cell);
bool placement_array_is_distinct(const ViewportPlacement& placement);
bool placement_is_integral_grid(const ViewportPlacement& placement);
// Inclusive range of elements k < n whose extent [o + k s + e0, o + k s + e1]
// meets [lo, hi]; (0, -1) for none.
std::pair<int64_t, int64_t> repetition_index_range(uint32_t n, double lo, double hi, double o, double e0, double e1,
                                                   double s);
// Sum over the positions o + k s (k < n) of max(0, x - position).
long double ramp_sum(uint64_t n, long double x, long double o, long double s);
// +1 left of a -> b, -1 right, 0 on the line; antisymmetric in a and b.
int32_t segment_side(const Vec2& p, const Vec2& a, const Vec2& b);

// Bounds of the points it is called with; `found` tells whether there was one.
struct OverlayPointBounds {
    bool& found;
    FloatBox& box;
    void operator()(const Vec2& point) const;
};

}  // namespace zelk
