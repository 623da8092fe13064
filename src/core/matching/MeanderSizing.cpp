/*
 * Finds a meander's size by trial and builds the polylines of three meander shapes in µm. The
 * solver knows the route only through the evaluator, so the order of its calls decides which size
 * the route is left built at. The bump is computed directly in µm, while the trombone and
 * staircase go to database units, through the shared corner builders and back, which is why their
 * ends are range-checked first.
 */
#include "matching/MeanderSizing.hpp"

#include <algorithm>
#include <cmath>

#include "matching/InsertCorners.hpp"
#include "object/Units.hpp"

namespace zelk {

double solve_secant(const MeanderEvaluator& evaluate, double& reached, double target, double x0, double x1,
                    double tolerance, double step) {
    double value = evaluate(x0);
    reached = value;
    double previous_error = value - target;
    if (std::fabs(previous_error) <= tolerance) return x0;
    double best = x0, best_error = std::fabs(previous_error);
    double last = x0;

    double previous = x0, x = x1;
    for (int evaluations = 0; evaluations < 30; ++evaluations) {
        value = evaluate(x);
        reached = value;
        last = x;
        const double error = value - target;
        if (std::fabs(error) < best_error) best = x, best_error = std::fabs(error);
        if (std::fabs(error) <= tolerance) return x;
        // Two trials with almost the same error give no usable slope, and the division below would
        // blow up. The probes still run from the best size so far.
        if (std::fabs(error - previous_error) < 1e-12) break;
        // Follows the line through the last two trials to zero error: sizes 1 and 2 reaching 4 and
        // 6 against a target of 10 give 2 + 4 / 2 = 4. The magnitude is taken because a negative
        // step result means the same size.
        double next = std::fabs(x - (x - previous) * error / (error - previous_error));
        next = std::min(next, 1000.0);
        next = std::max(next, 0.1);
        previous = x, previous_error = error, x = next;
    }

    for (int k : {-2, -1, 1, 2}) {
        const double probe = best + k * step;
        // Near the lower limit some probes would have no size: best 0.1 and step 0.1 leave out the
        // first two.
        if (probe <= 0) continue;
        value = evaluate(probe);
        reached = value;
        last = probe;
        const double error = std::fabs(value - target);
        if (error < best_error) best = probe, best_error = error;
        if (error <= tolerance) return probe;
    }
    // Leave the route built at the answer.
    if (last != best) reached = evaluate(best);
    return best;
}

std::vector<Vec2> bump_polyline(const Vec2& a, const Vec2& b, int32_t vertical, double centre, double width,
                                double height) {
    const size_t along = vertical == 1 ? 1 : 0, across = 1 - along;
    const double sa = a[along], sb = b[along];
    const double dir = sa < sb ? 1.0 : -1.0;
    auto base = [&](double s) {
        if (std::fabs(sb - sa) < 1e-9) return a[across];
        return a[across] + (s - sa) * (b[across] - a[across]) / (sb - sa);
    };
    // l is half the base and t half the flat top, both signed by direction. Width 60 gives 42 and
    // 8; width 20 gives 22 and, by the minimum, 5, so the top never shrinks to a point.
    const double l = (12 + width / 2) * dir, t = std::max(5.0, width / 2 - 22) * dir;
    // The outer two points lie halfway between the bump's feet and the stretch's ends, on the
    // stretch itself.
    const double positions[6] = {(centre - l + sa) / 2, centre - l, centre - t, centre + t, centre + l,
                                 (centre + l + sb) / 2};
    const double rises[6] = {0, 0, height, height, 0, 0};
    std::vector<Vec2> points(6);
    for (size_t i = 0; i < 6; ++i) {
        points[i][along] = positions[i];
        points[i][across] = base(positions[i]) + rises[i];
    }
    return points;
}

namespace {

// Callers check in_range first, since llround has no defined result for values that do not fit.
Point database_point(const Vec2& p) {
    return {{std::llround(p[0] * user_to_database), std::llround(p[1] * user_to_database)}};
}

std::vector<Vec2> user_points(const std::vector<Point>& points) {
    std::vector<Vec2> out;
    out.reserve(points.size());
    for (const Point& p : points)
        out.push_back({{to_user_units(static_cast<double>(p[0])), to_user_units(static_cast<double>(p[1]))}});
    return out;
}

// Ends beyond the coordinate range have no database form.
bool in_range(const Vec2& p) {
    constexpr double limit = 4.611686018427388e18;
    // A NaN coordinate fails these comparisons and so counts as out of range.
    return std::fabs(p[0] * user_to_database) < limit && std::fabs(p[1] * user_to_database) < limit;
}

}  // namespace

std::vector<Vec2> trombone_polyline(const Vec2& from, const Vec2& to, int32_t vertical, int32_t count, double centre,
                                    double span, double depth, double pitch, int64_t grid, ErrorHandler& error) {
    if (!in_range(from) || !in_range(to)) {
        error.error("Insert corners lie outside the coordinate range.");
        return {};
    }
    // When the corner builder records an error its list is empty, and the converted list is empty
    // too.
    return user_points(trombone_corners(database_point(from), database_point(to), vertical, count, centre, span,
                                        depth, pitch, grid, error));
}

std::vector<Vec2> staircase_polyline(const Vec2& from, const Vec2& to, int32_t vertical, double centre, double span,
                                     double depth, int64_t grid, ErrorHandler& error) {
    if (!in_range(from) || !in_range(to)) {
        error.error("Insert corners lie outside the coordinate range.");
        return {};
    }
    return user_points(
        staircase_corners(database_point(from), database_point(to), vertical, centre, span, depth, grid, error));
}

}  // namespace zelk
