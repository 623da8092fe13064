/*
 * Recognises contours that are really rectangles or circles. The rectangle test is exact and
 * compares coordinates only. The circle test goes in two stages: fitted_center solves a
 * least-squares fit for the centre, then fit_circle rounds centre and radius to integers and
 * checks every point and edge of the contour against the rounded circle.
 */
#include "geometry/ShapeRecognition.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "geometry/Arcs.hpp"

namespace zelk {

bool contour_as_box(const Contour& c, Bounds& box) {
    if (c.size() != 4) return false;
    bool vertical_first = c[0][0] == c[1][0] && c[1][1] == c[2][1] && c[2][0] == c[3][0] && c[3][1] == c[0][1];
    bool horizontal_first = c[0][1] == c[1][1] && c[1][0] == c[2][0] && c[2][1] == c[3][1] && c[3][0] == c[0][0];
    if (!vertical_first && !horizontal_first) return false;
    // Corners 0 and 2 are opposite each other whichever direction the contour starts in, so these
    // two give the whole box.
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
        // Working from the mean point makes the linear sums vanish, which leaves two equations in
        // two unknowns.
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
    // Points close to one line make the determinant nearly zero: with u = v throughout, suu, svv
    // and suv are equal and d is 0. Comparing with e keeps the test independent of the contour's
    // size.
    if (e == 0 || e * 1e-8L >= std::fabs(d)) return false;
    ux = mx + (svv * cu - suv * cv) / d;
    uy = my + (suu * cv - suv * cu) / d;
    return std::isfinite(ux) && std::isfinite(uy);
}

}  // namespace

bool fit_circle(const Contour& contour, const Settings& settings, int64_t& radius, Point& center) {
    const size_t n = contour.size();
    const int64_t tolerance = settings.tolerance;
    Real ux, uy;
    if (!fitted_center(contour, settings, ux, uy)) return false;

    Real mean = 0;
    for (const Point& p : contour) mean += std::hypot(p[0] - ux, p[1] - uy);
    Real r = std::round(mean / static_cast<Real>(n));
    constexpr Real limit = 9223372036854775808.0L;
    // The limit is 2^63; converting anything at or beyond it to int64_t would be undefined.
    if (!std::isfinite(r) || r <= 0 || r >= limit) return false;
    Real cx = std::round(ux), cy = std::round(uy);
    if (!(cx >= -limit && cx < limit && cy >= -limit && cy < limit)) return false;
    radius = static_cast<int64_t>(r);
    center = {static_cast<int64_t>(cx), static_cast<int64_t>(cy)};

    if (n < arc_num_points(2 * std::numbers::pi, static_cast<double>(radius), tolerance)) return false;

    // The chord of a regular n-gon plus two grid steps for snapping. Radius 1000, 64 points and
    // grid 1 give about 98.1 + 2 = 100.1.
    const Real max_edge = 2 * static_cast<Real>(settings.grid) + 2 * r * std::sin(std::numbers::pi_v<Real> / n);
    const Real max_edge_sq = max_edge * max_edge;
    // Starting from the last point includes the closing edge in the check.
    const Point* prev = &contour.back();
    for (const Point& p : contour) {
        // Measured from the rounded centre, since that is the one the caller receives.
        Real dist = std::hypot(p[0] - cx, p[1] - cy);
        if (std::fabs(dist - r) > tolerance) return false;
        Real ex = static_cast<Real>(p[0]) - (*prev)[0], ey = static_cast<Real>(p[1]) - (*prev)[1];
        if (ex * ex + ey * ey > max_edge_sq) return false;
        prev = &p;
    }
    return true;
}

}  // namespace zelk
