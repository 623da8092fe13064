#include "geometry/ShapeRecognition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "geometry/Arcs.hpp"
#include "geometry/Circle.hpp"
#include "geometry/Transform.hpp"

namespace zelk {

bool contour_as_box(const Contour& c, Bounds& box) {
    if (c.size() != 4) return false;
    bool vertical_first = c[0][0] == c[1][0] && c[1][1] == c[2][1] && c[2][0] == c[3][0] && c[3][1] == c[0][1];
    bool horizontal_first = c[0][1] == c[1][1] && c[1][0] == c[2][0] && c[2][1] == c[3][1] && c[3][0] == c[0][0];
    if (!vertical_first && !horizontal_first) return false;
    box.min = {std::min(c[0][0], c[2][0]), std::min(c[0][1], c[2][1])};
    box.max = {std::max(c[0][0], c[2][0]), std::max(c[0][1], c[2][1])};
    return true;
}

namespace {

using Real = long double;

// Steps 1 to 3 of the recogniser: the algebraic least-squares centre; false
// for fewer than 5 points, no tolerance, or a degenerate or infinite fit.
bool fitted_center(const Contour& contour, const Settings& settings, Real& ux, Real& uy) {
    const size_t n = contour.size();
    if (n <= 4 || settings.tolerance <= 0) return false;

    Real mx = 0, my = 0;
    for (const Point& p : contour) {
        mx += p[0];
        my += p[1];
    }
    mx /= static_cast<Real>(n);
    my /= static_cast<Real>(n);

    Real suv = 0, suu = 0, svv = 0, cu = 0, cv = 0;
    for (const Point& p : contour) {
        Real u = p[0] - mx, v = p[1] - my;
        Real rr = u * u + v * v;
        suv += 4 * u * v;
        suu += 4 * u * u;
        svv += 4 * v * v;
        cu += 2 * u * rr;
        cv += 2 * v * rr;
    }
    Real e = suv * suv + std::fabs(suu * svv);
    Real d = suu * svv - suv * suv;
    if (e == 0 || e * 1e-8L >= std::fabs(d)) return false;
    ux = mx + (svv * cu - suv * cv) / d;
    uy = my + (suu * cv - suv * cu) / d;
    return std::isfinite(ux) && std::isfinite(uy);
}

}  // namespace

bool may_fit_circle(const Contour& contour, const Settings& settings) {
    // Every vertex fit_circle accepts lies within radius + tolerance of the
    // centre, so the radius is at least half the wider span less the
    // tolerance, and a circle that wide needs more vertices than most
    // polygons have: refused here in integers, before the least-squares fit.
    // The margin keeps the bound below the radius despite rounding.
    const size_t n = contour.size();
    if (n <= 4 || settings.tolerance <= 0) return false;
    int64_t low_x = contour[0][0], high_x = low_x, low_y = contour[0][1], high_y = low_y;
    for (const Point& p : contour) {
        low_x = std::min(low_x, p[0]);
        high_x = std::max(high_x, p[0]);
        low_y = std::min(low_y, p[1]);
        high_y = std::max(high_y, p[1]);
    }
    const double span = std::max(static_cast<double>(high_x) - static_cast<double>(low_x),
                                 static_cast<double>(high_y) - static_cast<double>(low_y));
    const double allowed = static_cast<double>(settings.tolerance);
    const double least_radius = (0.5 * span - allowed) * 0.99 - 2.0;
    if (least_radius >= allowed) {
        // arc_num_points gives pi / acos(1 - x) + 0.5 for the whole turn,
        // x = tolerance / radius; acos(1 - x) < 1.12 sqrt(2 x) for x up to 1,
        // so a square root bounds it from below.
        const double bound = std::floor(std::numbers::pi / (1.12 * std::sqrt(2.0 * allowed / least_radius)));
        if (static_cast<double>(n) < std::min(bound, static_cast<double>(max_arc_points))) return false;
    }

    Real ux, uy;
    if (!fitted_center(contour, settings, ux, uy)) return false;
    // Rounding moves the centre by under 0.71 and the radius by 0.5, so
    // fit_circle accepts only distances from (ux, uy) that spread by at most
    // twice the tolerance and about 1.42, and only a vertex count that
    // suffices for a radius of the smallest distance less one.
    Real least = std::numeric_limits<Real>::infinity(), most = 0;
    for (const Point& p : contour) {
        const Real u = p[0] - ux, v = p[1] - uy;
        const Real squared = u * u + v * v;
        least = std::min(least, squared);
        most = std::max(most, squared);
    }
    least = std::sqrt(least);
    most = std::sqrt(most);
    const int64_t tolerance = settings.tolerance;
    if (!std::isfinite(most) || most - least > 2 * static_cast<Real>(tolerance) + 2 + most * 1e-9L) return false;
    return least <= 2 ||
           contour.size() >= arc_num_points(2 * std::numbers::pi, static_cast<double>(least - 1), tolerance);
}

bool fit_circle(const Contour& contour, const Settings& settings, int64_t& radius, Point& center) {
    const size_t n = contour.size();
    const int64_t tolerance = settings.tolerance;
    Real ux, uy;
    if (!fitted_center(contour, settings, ux, uy)) return false;

    Real mean = 0;
    for (const Point& p : contour) mean += std::hypot(p[0] - ux, p[1] - uy);
    Real r = std::round(mean / static_cast<Real>(n));
    constexpr Real limit = 9223372036854775808.0L;
    if (!std::isfinite(r) || r <= 0 || r >= limit) return false;
    Real cx = std::round(ux), cy = std::round(uy);
    if (!(cx >= -limit && cx < limit && cy >= -limit && cy < limit)) return false;
    radius = static_cast<int64_t>(r);
    center = {static_cast<int64_t>(cx), static_cast<int64_t>(cy)};

    if (n < arc_num_points(2 * std::numbers::pi, static_cast<double>(radius), tolerance)) return false;

    const Real max_edge = 2 * static_cast<Real>(settings.grid) + 2 * r * std::sin(std::numbers::pi_v<Real> / n);
    const Real max_edge_sq = max_edge * max_edge;
    const Point* prev = &contour.back();
    for (const Point& p : contour) {
        Real dist = std::hypot(p[0] - cx, p[1] - cy);
        if (std::fabs(dist - r) > tolerance) return false;
        Real ex = static_cast<Real>(p[0]) - (*prev)[0], ey = static_cast<Real>(p[1]) - (*prev)[1];
        if (ex * ex + ey * ey > max_edge_sq) return false;
        prev = &p;
    }
    return true;
}

namespace {

bool box_fits(const Point& center, int64_t radius) {
    for (int axis = 0; axis < 2; ++axis) {
        const __int128 low = __int128{center[axis]} - radius, high = __int128{center[axis]} + radius;
        if (low < std::numeric_limits<int64_t>::min() || high > std::numeric_limits<int64_t>::max()) return false;
    }
    return true;
}

bool draws_contour(const Contour& contour, const Point& center, int64_t radius, const Settings& settings) {
    const size_t n = contour.size();
    if (n == 0 || n > std::numeric_limits<uint32_t>::max() || radius <= 0 || !box_fits(center, radius))
        return false;
    const Circle circle(center, Point{radius, radius}, Point{0, 0}, Vec2{0.0, 0.0}, 0.0, static_cast<uint32_t>(n));
    ErrorHandler scratch;
    const Polygon drawn = circle.to_polygon(settings, scratch);
    const Contour& points = drawn.vertices();
    if (scratch.has_error() || points.size() != n || !drawn.holes().empty()) return false;
    // The drawn vertices are distinct, so the contour's first one fixes the
    // start.
    const auto start = std::find(points.begin(), points.end(), contour[0]);
    if (start == points.end()) return false;
    const size_t k = static_cast<size_t>(start - points.begin());
    bool forward = true, backward = true;
    for (size_t j = 1; j < n && (forward || backward); ++j) {
        forward = forward && points[(k + j) % n] == contour[j];
        backward = backward && points[(k + n - j) % n] == contour[j];
    }
    return forward || backward;
}

}  // namespace

bool exact_circle(const Contour& contour, const Settings& settings, int64_t& radius, Point& center) {
    if (draws_contour(contour, center, radius, settings)) return true;
    const int64_t grid = settings.grid > 0 ? settings.grid : 1;
    const Point centred{snap_to_grid(center[0], grid), snap_to_grid(center[1], grid)};
    const Point* right = nullptr;
    for (const Point& p : contour)
        if (p[1] == centred[1] && (!right || p[0] > (*right)[0])) right = &p;
    if (!right) return false;
    const __int128 r = __int128{(*right)[0]} - centred[0];
    if (r <= 0 || r > std::numeric_limits<int64_t>::max()) return false;
    if ((centred == center && r == radius) || !draws_contour(contour, centred, static_cast<int64_t>(r), settings))
        return false;
    center = centred;
    radius = static_cast<int64_t>(r);
    return true;
}

}  // namespace zelk
