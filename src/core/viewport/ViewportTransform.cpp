/*
 * Builds the affine transforms that place cells in a hierarchy, maps boxes through them in both
 * directions, and answers the placement-array and point-side questions that go with them. A walk
 * turns a placement into a linear part, composes it onto its parent, then carries boxes down with
 * the forward map or brings a view box back with an inverse one. Nothing here keeps state except
 * the overlay accumulator, which writes through references owned by its caller.
 */
#include "object/Units.hpp"
#include "viewport/ViewportTransform.hpp"

#include <algorithm>
#include <cmath>

namespace zelk {

namespace {

constexpr double pi = 3.141592653589793;
// The gap between 1.0 and the next double, 2^-52. The inverse functions use it as an absolute
// limit on the determinant, the array test as a relative one.
constexpr double epsilon = 2.220446049250313e-16;
// A quarter of the largest double, so the width of a box from -everything to everything is still
// finite.
constexpr double everything = 4.4942328371557893e307;

std::array<double, 2> apply(const AffineTransform& t, double x, double y) {
    return {t.m00 * x + t.m01 * y + t.tx, t.m10 * x + t.m11 * y + t.ty};
}

// `d` is the determinant of `t`, computed once by the caller for all four corners; it must not be
// zero.
std::array<double, 2> apply_inverse(const AffineTransform& t, double d, double x, double y) {
    return {(t.m11 * (x - t.tx) - t.m01 * (y - t.ty)) / d, (-t.m10 * (x - t.tx) + t.m00 * (y - t.ty)) / d};
}

// The sum is taken in 128 bits because lo + hi can overflow int64_t for far-out coordinates.
// Halving and unit conversion share one division, so an odd sum loses no half unit: 0 and 200000
// give 1.0.
double center_of(int64_t lo, int64_t hi) {
    const __int128 sum = static_cast<__int128>(lo) + hi;
    return static_cast<double>(static_cast<long double>(sum) / 200000.0L);
}

}  // namespace

AffineTransform placement_transform(const ViewportPlacement& placement) {
    const double theta = (pi * placement.rotation) / 180;
    const double s = std::sin(theta), c = std::cos(theta);
    const double m = placement.magnification;
    // Negating the second column mirrors y before the rotation. With magnification 2 and rotation
    // 90, (0, 1) goes to about (-2, 0), and with reflection to about (2, 0).
    const double r = placement.x_reflection ? -m : m;
    return {c * m, -s * r, s * m, c * r, 0, 0};
}

// `l` is row-major. The result maps v to p(l v + t), so the child's translation is itself scaled
// and rotated by the parent.
AffineTransform compose_transform(const AffineTransform& p, const std::array<double, 4>& l,
                                  const std::array<double, 2>& t) {
    return {p.m00 * l[0] + p.m01 * l[2],         p.m00 * l[1] + p.m01 * l[3],
            p.m10 * l[0] + p.m11 * l[2],         p.m10 * l[1] + p.m11 * l[3],
            p.m00 * t[0] + p.m01 * t[1] + p.tx, p.m10 * t[0] + p.m11 * t[1] + p.ty};
}

// All four corners are needed, since a rotation can make any of them the extreme one; the result
// encloses the rotated box and may be larger than it.
FloatBox transform_box_bounds(const FloatBox& box, const AffineTransform& transform) {
    const std::array<double, 2> corners[4] = {
        apply(transform, box.min[0], box.min[1]), apply(transform, box.max[0], box.min[1]),
        apply(transform, box.max[0], box.max[1]), apply(transform, box.min[0], box.max[1])};
    FloatBox out{{corners[0][0], corners[0][1]}, {corners[0][0], corners[0][1]}};
    for (int k = 1; k < 4; ++k)
        for (int a = 0; a < 2; ++a) {
            if (out.min[a] > corners[k][a]) out.min[a] = corners[k][a];
            if (out.max[a] < corners[k][a]) out.max[a] = corners[k][a];
        }
    return out;
}

FloatBox inverse_transform_bounds(const AffineTransform& t, const FloatBox& box) {
    const double d = t.m00 * t.m11 - t.m01 * t.m10;
    if (std::fabs(d) <= epsilon) return {{-everything, -everything}, {everything, everything}};
    const std::array<double, 2> corners[4] = {
        apply_inverse(t, d, box.min[0], box.min[1]), apply_inverse(t, d, box.max[0], box.min[1]),
        apply_inverse(t, d, box.max[0], box.max[1]), apply_inverse(t, d, box.min[0], box.max[1])};
    FloatBox out{{corners[0][0], corners[0][1]}, {corners[0][0], corners[0][1]}};
    for (int k = 1; k < 4; ++k)
        for (int a = 0; a < 2; ++a) {
            out.min[a] = std::min(out.min[a], corners[k][a]);
            out.max[a] = std::max(out.max[a], corners[k][a]);
        }
    return out;
}

// Unlike the unchecked version, this reports a singular transform or a non-finite corner as false.
// `out` may then hold bounds of only some corners, so use it only after true.
bool inverse_transform_bounds_checked(const AffineTransform& t, const FloatBox& box, FloatBox& out) {
    const double d = t.m00 * t.m11 - t.m01 * t.m10;
    if (std::fabs(d) <= epsilon) return false;
    const std::array<double, 2> corners[4] = {
        apply_inverse(t, d, box.min[0], box.min[1]), apply_inverse(t, d, box.max[0], box.min[1]),
        apply_inverse(t, d, box.max[0], box.max[1]), apply_inverse(t, d, box.min[0], box.max[1])};
    for (int k = 0; k < 4; ++k) {
        if (!std::isfinite(corners[k][0]) || !std::isfinite(corners[k][1])) return false;
        for (int a = 0; a < 2; ++a) {
            out.min[a] = k == 0 ? corners[k][a] : std::min(out.min[a], corners[k][a]);
            out.max[a] = k == 0 ? corners[k][a] : std::max(out.max[a], corners[k][a]);
        }
    }
    return is_finite_ordered_box(out);
}

// Only a determinant of exactly zero is refused here, so a transform can pass and still fall under
// the epsilon limit of the inverse functions.
bool is_invertible_transform(const AffineTransform& t) {
    if (!std::isfinite(t.m00) || !std::isfinite(t.m01) || !std::isfinite(t.m10) || !std::isfinite(t.m11) ||
        !std::isfinite(t.tx))
        return false;
    const double d = t.m00 * t.m11 - t.m01 * t.m10;
    return std::isfinite(t.ty) && std::isfinite(d) && d != 0;
}

// A box of zero width or height passes; NaN fails the finite tests.
bool is_finite_ordered_box(const FloatBox& box) {
    return std::isfinite(box.min[0]) && std::isfinite(box.min[1]) && std::isfinite(box.max[0]) &&
           std::isfinite(box.max[1]) && box.min[0] <= box.max[0] && box.min[1] <= box.max[1];
}

FloatBox box_from_grid(const std::array<int64_t, 4>& box) {
    return {{static_cast<double>(box[0]) * database_to_user, static_cast<double>(box[1]) * database_to_user},
            {static_cast<double>(box[2]) * database_to_user, static_cast<double>(box[3]) * database_to_user}};
}

std::array<double, 2> box_center(const std::array<int64_t, 4>& box) {
    return {center_of(box[0], box[2]), center_of(box[1], box[3])};
}

std::array<double, 2> cell_center(const ViewportCell& cell) { return box_center(cell.bounds); }

// True when the repetition vectors are clearly nonzero and, for a two-way array, clearly not
// parallel. False does not prove that elements coincide.
bool placement_array_is_distinct(const ViewportPlacement& p) {
    if (p.explicit_offsets || p.columns == 0 || p.rows == 0) return false;
    if (p.columns == 1 && p.rows == 1) return true;
    const double rx = std::fabs(p.row_vector[0]), ry = std::fabs(p.row_vector[1]);
    if (p.columns == 1) return std::max(rx, ry) > epsilon * std::max({1.0, rx, ry});
    const double cx = std::fabs(p.column_vector[0]), cy = std::fabs(p.column_vector[1]);
    const double g = std::max({1.0, cx, cy});
    if (p.rows == 1) return std::max(cx, cy) > epsilon * g;
    const double s = std::max({g, rx, ry});
    if (std::max(cx, cy) <= epsilon * s || std::max(rx, ry) <= epsilon * s) return false;
    // The cross product grows with the square of the vector lengths, hence s * s. Column (10, 0)
    // with row (0, 5) gives 50 and passes; row (20, 0) gives 0 and fails.
    const double cross = std::fabs(p.row_vector[1] * p.column_vector[0] - p.row_vector[0] * p.column_vector[1]);
    return std::isfinite(cross) && cross > epsilon * s * s;
}

bool placement_is_integral_grid(const ViewportPlacement& p) {
    if (p.explicit_offsets || p.column_vector[1] != 0 || p.row_vector[0] != 0) return false;
    for (double v : {p.base_point[0], p.base_point[1], p.column_vector[0], p.row_vector[1]})
        if (!(v == std::nearbyint(v))) return false;
    return true;
}

std::pair<int64_t, int64_t> repetition_index_range(uint32_t n, double lo, double hi, double o, double e0, double e1,
                                                   double s) {
    if (n == 0) return {0, -1};
    // With one element or no step, all elements share one extent, so either the whole range
    // matches or none of it does.
    if (n == 1 || s == 0) {
        if (lo <= o + e1 && hi >= o + e0) return {0, static_cast<int64_t>(n) - 1};
        return {0, -1};
    }
    // A falling repetition is walked from its last element with a positive step, then the indices
    // are flipped back. For n = 10, a found range (2, 3) becomes (6, 7). The empty result is
    // caught first to keep its (0, -1) form.
    if (s < 0) {
        const auto [a, b] = repetition_index_range(n, lo, hi, o + (n - 1.0) * s, e0, e1, -s);
        if (b < a) return {0, -1};
        return {static_cast<int64_t>(n) - 1 - b, static_cast<int64_t>(n) - 1 - a};
    }
    constexpr double exact = 4503599627370496.0;  // 2^52
    // Solves the two overlap conditions for k. With o = 0, s = 10, extent [0, 4] and window [15,
    // 32], first is 1.1 and last 3.2, giving elements 2 to 3.
    double first = (lo - o - e1) / s, last = (hi - o - e0) / s;
    // From 2^52 upwards a double has no fraction left, so rounding is needed only below that.
    if (std::fabs(first) < exact) first = std::ceil(first);
    if (std::fabs(last) < exact) last = std::floor(last);
    // Clamping to 0..n-1 happens in floating point, before the casts, because converting an
    // out-of-range double to int64_t is undefined.
    if (last < 0 || first >= n) return {0, -1};
    if (first < 0) first = 0;
    if (last >= n) last = n - 1.0;
    if (first > last) return {0, -1};
    return {static_cast<int64_t>(first), static_cast<int64_t>(last)};
}

long double ramp_sum(uint64_t n, long double x, long double o, long double s) {
    // The sum does not depend on order, so a negative step is replaced by starting at the lowest
    // position.
    if (s < 0) {
        o += s * static_cast<long double>(n - 1);
        s = -s;
    }
    const long double b = x - o;
    if (s == 0) return static_cast<long double>(n) * std::max(b, 0.0L);
    // Number of positions below x; beyond them the terms are zero. For n = 5, x = 25, o = 0, s =
    // 10, k is 3 and the closed form gives 75 - 30 = 45, the same as 25 + 15 + 5.
    long double k = std::ceil(b / s);
    if (k <= 0) return 0;
    k = std::min(k, static_cast<long double>(n));
    return k * b - (k - 1) * (s * k) / 2;
}

int32_t segment_side(const Vec2& p, const Vec2& a, const Vec2& b) {
    // The endpoints are put in one lexicographic order before the arithmetic, so both directions
    // of an edge round identically and differ only in sign. Equal endpoints give 0.
    if (a[0] > b[0] || (a[0] == b[0] && a[1] > b[1])) {
        const double c = (p[1] - b[1]) * (a[0] - b[0]) - (p[0] - b[0]) * (a[1] - b[1]);
        return c > 0 ? -1 : (c < 0 ? 1 : 0);
    }
    const double c = (p[1] - a[1]) * (b[0] - a[0]) - (p[0] - a[0]) * (b[1] - a[1]);
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

// The first point replaces whatever `box` held, so a caller only has to clear `found` before
// starting. The method can be const because it writes through the reference members.
void OverlayPointBounds::operator()(const Vec2& point) const {
    if (!found) {
        box = {{point[0], point[1]}, {point[0], point[1]}};
    } else {
        if (box.min[0] > point[0]) box.min[0] = point[0];
        if (point[0] > box.max[0]) box.max[0] = point[0];
        if (box.min[1] > point[1]) box.min[1] = point[1];
        if (point[1] > box.max[1]) box.max[1] = point[1];
    }
    found = true;
}

}  // namespace zelk
