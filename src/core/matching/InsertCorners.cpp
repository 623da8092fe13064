/*
 * Turns the µm dimensions of an insert into database-unit corner points between a leg's two ends.
 * Both builders compute in (along, across) coordinates through a shared Leg, which interpolates
 * the leg's own line, rounds each corner to a point and appends it to the builder's vector. A
 * corner too large to convert only clears a flag in Leg. The builders read that flag once, after
 * the last corner, and return an empty list rather than a polyline with corners left out.
 */
#include "matching/InsertCorners.hpp"

#include <cmath>

#include "object/Units.hpp"

namespace zelk {

namespace {

// The leg in (along, across) µm, and the conversion of corners back to points.
struct Leg {
    double p_along, p_across, q_along, q_across;
    int32_t vertical;
    std::vector<Point>& out;
    bool in_range = true;

    Leg(const Point& from, const Point& to, int32_t vertical, std::vector<Point>& out)
        : p_along(axis(from, vertical, 0)),
          p_across(axis(from, vertical, 1)),
          q_along(axis(to, vertical, 0)),
          q_across(axis(to, vertical, 1)),
          vertical(vertical),
          out(out) {}

    // Picks y when exactly one of the two tests holds: with vertical 1, which 0 reads p[1] and
    // which 1 reads p[0].
    static double axis(const Point& p, int32_t vertical, int which) {
        return static_cast<double>(p[(vertical == 1) != (which == 1) ? 1 : 0]) / user_to_database;
    }

    double base(double s) const {
        // A leg with no along extent would divide by zero, so it keeps its start's across value.
        if (std::fabs(q_along - p_along) < 1e-9) return p_across;
        return p_across + (s - p_along) * (q_across - p_across) / (q_along - p_along);
    }

    void add(double along, double across) {
        const double a = along * user_to_database, c = across * user_to_database;
        // Beyond ±2^62 database units a corner has no point.
        constexpr double limit = 4.611686018427388e18;
        // Written as a negated "less than" so that NaN is refused too. The test must come before
        // llround, whose result is unspecified for values that do not fit.
        if (!(std::fabs(a) < limit && std::fabs(c) < limit)) {
            in_range = false;
            return;
        }
        const int64_t x = std::llround(a), y = std::llround(c);
        out.push_back(vertical == 1 ? Point{{y, x}} : Point{{x, y}});
    }
};

// A grid of 0 gives NaN here, which Leg::add then refuses as out of range.
double snap(double value, double q) { return std::round(value / q) * q; }

const char* range_message = "Insert corners lie outside the coordinate range.";

}  // namespace

std::vector<Point> trombone_corners(const Point& from, const Point& to, int32_t vertical, int32_t count,
                                    double centre, double span, double depth, double pitch, int64_t grid,
                                    ErrorHandler& error) {
    const int64_t k = count > 0 ? count : 1;
    std::vector<Point> points;
    points.reserve(static_cast<size_t>(4 * k + 2));
    Leg leg(from, to, vertical, points);
    const double q = static_cast<double>(grid) / user_to_database;
    const double kd = static_cast<double>(k);
    // The span holds k finger widths and k - 1 pitches: span 50, pitch 10 and 3 fingers give width
    // (50 - 20) / 3 = 10 and a step of 20 between finger centres.
    const double width = (span - (kd - 1) * pitch) / kd, step = pitch + width;
    const double dir = leg.q_along > leg.p_along ? 1.0 : -1.0;
    points.push_back(from);
    double risen = 0;
    for (int64_t i = 1; i <= k; ++i) {
        // Rounding the running total keeps the rounding errors from adding up. With a depth of 1.4
        // grid steps and 3 fingers the totals are 1, 3 and 4, so the rises are 1, 2 and 1;
        // rounding each rise alone would give 3 in total.
        const double total = snap(static_cast<double>(i) * depth, q);
        const double rise = total - risen;
        risen = total;
        const double c = centre + (static_cast<double>(i - 1) - (kd - 1) / 2) * step * dir;
        const double a = c - dir * width / 2, b = c + dir * width / 2;
        leg.add(a, leg.base(a));
        leg.add(a, leg.base(a) + rise);
        leg.add(b, leg.base(b) + rise);
        leg.add(b, leg.base(b));
    }
    points.push_back(to);
    if (!leg.in_range) {
        error.error(range_message);
        return {};
    }
    return points;
}

std::vector<Point> staircase_corners(const Point& from, const Point& to, int32_t vertical, double centre,
                                     double span, double depth, int64_t grid, ErrorHandler& error) {
    std::vector<Point> points;
    points.reserve(8);
    Leg leg(from, to, vertical, points);
    const double q = static_cast<double>(grid) / user_to_database;
    // The second level is rounded from the doubled depth, not doubled after rounding: 1.4 grid
    // steps give levels 1 and 3.
    const double d1 = snap(depth, q), d2 = snap(2 * depth, q);
    // The sign follows the leg's direction, so a is the corner nearer `from` and the corners come
    // out in travel order.
    const double h = leg.p_along < leg.q_along ? span / 2 : -span / 2;
    const double a = centre - h, b = centre + h;
    points.push_back(from);
    leg.add(a, leg.base(a));
    leg.add(a, leg.base(a) + d1);
    leg.add(centre, leg.base(centre) + d1);
    leg.add(centre, leg.base(centre) + d2);
    leg.add(b, leg.base(b) + d2);
    leg.add(b, leg.base(b));
    points.push_back(to);
    if (!leg.in_range) {
        error.error(range_message);
        return {};
    }
    return points;
}

}  // namespace zelk
