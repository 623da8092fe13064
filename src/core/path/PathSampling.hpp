#pragma once
#include <cstdint>
#include <limits>
#include <string>

#include "geometry/Contour.hpp"
#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class PathSection;

// v with length L, or v unchanged when it is (nearly) zero.
Vec2 scaled_to_length(const Vec2& v, double length) noexcept;
// scaled_to_length with every component rounded to the nearest integer.
Point rounded_to_length(const Vec2& v, double length) noexcept;
double vector_length(const Point& v) noexcept;
// b - a without 64-bit overflow. Inline: the sampling loops call it per sample.
inline Vec2 point_difference(const Point& b, const Point& a) noexcept {
    // Differences that fit 64 bits round the same from either width, without
    // the library call of the 128-bit conversion.
    int64_t dx, dy;
    if (!__builtin_sub_overflow(b[0], a[0], &dx) && !__builtin_sub_overflow(b[1], a[1], &dy))
        return {static_cast<double>(dx), static_cast<double>(dy)};
    return {static_cast<double>(static_cast<__int128>(b[0]) - a[0]),
            static_cast<double>(static_cast<__int128>(b[1]) - a[1])};
}
// Squared distance of p from the line through a and b; infinite when a = b
// and p differs from them, NaN when all three coincide.
inline double squared_line_distance(const Point& p, const Point& a, const Point& b) noexcept {
    if (a == b) return p == a ? 0.0 : std::numeric_limits<double>::infinity();
    const Vec2 ab = point_difference(b, a), ap = point_difference(p, a);
    const double c = ap[0] * ab[1] - ap[1] * ab[0];
    return c * c / (ab[0] * ab[0] + ab[1] * ab[1]);
}
// Drops consecutive repeats and a last point equal to the first.
void remove_repeated_points(Contour& contour);
// "(x, y)" in user units, as the sampling and measure messages print points.
std::string user_point_text(const Point& p);

// Moves u_a (where section a is to end) and u_b (where section b is to start)
// to where their lines meet on the grid, within the tolerance; the results
// may leave [0, size].
void join_sections(PathSection& a, double& u_a, PathSection& b, double& u_b, const Settings& settings,
                   ErrorHandler& error, double width_fraction, double offset_factor);

}  // namespace zelk
