/*
 * Brings a parametric route to its target length by moving the bottom of a U outwards. u_shift
 * looks for U shapes among the straight runs, rejects those whose swept area is occupied, and lets
 * solve_fixed_slope find the shift by rebuilding and measuring the real component at each step.
 * The component is therefore changed while the search runs, and entry.polyline only on success.
 */
#include "matching/UShift.hpp"

#include <algorithm>
#include <cmath>

namespace zelk {

double solve_fixed_slope(const std::function<double(double)>& evaluate, double& reached, double target, double x0,
                         double tolerance, double slope) {
    double x = x0;
    reached = 0;
    for (int i = 0; i < 10; ++i) {
        reached = evaluate(x);
        const double error = target - reached;
        if (std::fabs(error) <= tolerance) return x;
        x += error / slope;
    }
    // This x was never evaluated, so callers must judge success by `reached`, as u_shift does.
    return x;
}

bool u_shift(SpliceEntry& entry, const std::vector<BoxUm>& boxes, const std::vector<Polyline>& polylines,
             const SpliceContext& context) {
    const Polyline& points = entry.polyline;
    const size_t n = points.size();
    for (const StraightRun& run : polyline_straight_runs(points)) {
        const size_t i = run.segment;
        // A bottom needs a segment on both sides.
        if (i < 1 || i + 2 >= n) continue;
        const Vec2 d0{{points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1]}};
        const Vec2 d2{{points[i + 2][0] - points[i + 1][0], points[i + 2][1] - points[i + 1][1]}};
        // The sides must be equal and opposite, such as (0, -30) and (0, 30); their sum is then
        // zero.
        if (!(std::hypot(d0[0] + d2[0], d0[1] + d2[1]) <= 1e-6)) continue;
        // The sides run across the bottom.
        const size_t side_axis = run.axis == 0 ? 1 : 0;
        const double s = d0[side_axis] >= 0 ? 1.0 : -1.0;
        const double w = side_axis == 0 ? context.straight_index[0] : context.straight_index[1];
        const double measured = context.measure(entry.component);
        // Moving the bottom by h lengthens both sides by h, hence the 2: with w = 2 and 40
        // missing, h is 10.
        const double h = (entry.target - measured) / (2 * w);
        const double cross_a = run.cross, cross_b = run.cross + s * (5 + h);
        BoxUm swept;
        swept.min[side_axis] = std::min(cross_a, cross_b);
        swept.max[side_axis] = std::max(cross_a, cross_b);
        swept.min[1 - side_axis] = run.low - 5;
        swept.max[1 - side_axis] = run.high + 5;
        if (box_hits_boxes(swept, boxes)) continue;
        if (std::any_of(polylines.begin(), polylines.end(),
                        [&](const Polyline& other) { return polyline_meets_box(other, swept); }))
            continue;
        // Starts from the unshifted points each time, so t is the total shift and not an
        // increment; fabs keeps a negative step pushing outwards.
        auto shifted = [&](double t) {
            Polyline moved = points;
            moved[i][side_axis] += s * std::fabs(t);
            moved[i + 1][side_axis] += s * std::fabs(t);
            return moved;
        };
        const std::function<double(double)> evaluate = [&](double t) {
            context.rebuild(entry.component, polyline_waypoints(shifted(t), 20.0, context.settings));
            return context.measure(entry.component);
        };
        double reached = 0;
        const double t = solve_fixed_slope(evaluate, reached, entry.target, std::fabs(h), context.tolerance, 2 * w);
        if (std::fabs(entry.target - reached) <= context.tolerance) {
            entry.polyline = shifted(t);
            return true;
        }
        // The next U measures the component afresh, so the failed shift has to be undone first.
        if (context.restore) context.restore(entry.route_index);
    }
    return false;
}

}  // namespace zelk
