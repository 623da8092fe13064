// Insert planning for route-time matching: host leg, shape and depth.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "component/Component.hpp"
#include "matching/InsertPlanning.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

const char* const reaches_note = "insert: the route already reaches the target";
const char* const s_bend_note = "insert: the router cannot build the s-bend a shallow insert needs";

}  // namespace

InsertPlan plan_insert(const RouteMeasure& route, uint8_t kind, int32_t count, const BendModel& bend, double delta,
                       double span, double gap, int64_t grid) {
    InsertPlan plan;
    // The negated test also refuses a NaN delta. Until ok is set at the end, each early return
    // hands back a refusal.
    if (!(delta > 0)) {
        plan.note = reaches_note;
        return plan;
    }
    const size_t n = route.legs.size();
    if (n < 3) {
        plan.note = "insert: the route has no leg outside its access regions";
        return plan;
    }
    plan.count = count;
    plan.kind = kind;
    plan.span = span;
    plan.pitch = 2 * bend.radius + gap;
    const double margin = 2 + bend.radius;
    const double needed = 2 * margin + span;
    bool found = false;
    double best = 0;
    // The first and last legs are never hosts: with 5 legs, j runs over 1, 2 and 3.
    for (size_t j = 1; j + 1 < n; ++j) {
        const uint64_t k = route.legs[j].start_port;
        // A leg runs from its start port to the next one, so a leg without a following port cannot
        // be measured.
        if (k + 1 >= route.ports.size()) continue;
        const Point& p = route.ports[k].center;
        const Point& q = route.ports[k + 1].center;
        int32_t vertical;
        // The comparison is exact, in database units. A leg that is off axis by a single unit is
        // skipped.
        if (p[1] == q[1])
            vertical = 0;
        else if (p[0] == q[0])
            vertical = 1;
        else
            continue;
        // The insert must fit the leg's geometry, whatever its index.
        const double a = to_user_units(static_cast<double>(p[vertical]));
        const double b = to_user_units(static_cast<double>(q[vertical]));
        const double length = std::fabs(b - a);
        // The strict comparison keeps the earliest of several equally long legs.
        if (length < needed || (found && !(length > best))) continue;
        found = true;
        best = length;
        plan.leg = j;
        plan.vertical = vertical;
        plan.centre = (a + b) / 2;
        plan.leg_min = std::min(a, b);
        plan.leg_max = std::max(a, b);
        plan.margin = margin;
        // The across coordinate of the leg; plan_window adds the signed depth to it to find the
        // crossbar.
        plan.track = to_user_units(static_cast<double>(p[1 - vertical]));
    }
    if (!found) {
        plan.note = "insert: no leg is long enough to host the insert";
        return plan;
    }
    // A shallow dip has no depth yet. plan_shallow_insert sets it from the s-bend step it settles
    // on.
    if (kind == shallow_dip_insert) {
        plan.ok = true;
        return plan;
    }
    BendModel model = bend;
    // The depth is run perpendicular to the leg, so the copy takes the other axis and the caller's
    // model stays unchanged.
    model.axis = 1 - plan.vertical;
    const double d0 = insert_depth(kind, count, model, delta);
    const double g = to_user_units(static_cast<double>(grid));
    // The depth may be finer than the grid because the corner builders round the summed rise, not
    // the depth itself. A staircase reaches twice the depth, so half a grid step suffices; a
    // trombone with 4 fingers rises 4 times the depth, so a quarter does.
    const double q = kind == staircase_insert ? g / 2 : g / std::max(count, 1);
    // Tries the multiples of q just below and just above the ideal depth and keeps the one whose
    // added length is closer to delta, the lower on a tie. For d0 = 12.3456 and q = 0.001 these
    // are 12.345 and 12.346.
    const double lo = std::floor(d0 / q) * q;
    const double e_lo = std::fabs(insert_delta(kind, count, model, lo) - delta);
    const double e_hi = std::fabs(insert_delta(kind, count, model, lo + q) - delta);
    // The floor of two bend radii is applied after the choice, so a small delta can end with a
    // depth that is off the q steps and adds more than was asked.
    plan.depth = std::max(e_lo <= e_hi ? lo : lo + q, 2 * bend.radius);
    plan.ok = true;
    return plan;
}

InsertPlan plan_trombone(const RouteMeasure& route, const BendModel& bend, double target, double gap, int64_t grid) {
    return plan_insert(route, trombone_insert, 1, bend, target - route.length, gap + 2 * bend.radius, gap, grid);
}

InsertPlan plan_bend_insert(const RouteMeasure& route, int32_t bends, const BendModel& bend, double target,
                            double gap, int64_t grid) {
    const double delta = target - route.length;
    // Each trombone finger takes four bends. With 8 bends, radius 5 and gap 2, k is 2 and the span
    // is 3 × 12 = 36, which trombone_corners splits into two fingers of width 12 with 12 between
    // them.
    if (bends > 0 && bends % 4 == 0) {
        const int32_t k = bends / 4;
        return plan_insert(route, trombone_insert, k, bend, delta, (2.0 * k - 1) * (2 * bend.radius + gap), gap,
                           grid);
    }
    if (bends == 6) return plan_insert(route, staircase_insert, 1, bend, delta, 4 * bend.radius + gap, gap, grid);
    InsertPlan plan;
    plan.note = "insert: no insert carries " + std::to_string(bends) + " bends";
    return plan;
}

bool measure_dip(const OpticalRouter& router, RouteMeter& meter, int64_t step, const BendModel& bend,
                 int32_t vertical, double& added, double& width) {
    // INT64_MIN has no positive counterpart, so negating it below would overflow.
    if (step == INT64_MIN) return false;
    const std::shared_ptr<Component> s_bend = router.s_bend_component(step < 0 ? -step : step);
    if (!s_bend || s_bend->ports.size() != 2) return false;
    const Port* a = s_bend->ports.begin()->second.get();
    const Port* b = std::next(s_bend->ports.begin())->second.get();
    if (!a || !b || a->center[0] == b->center[0]) return false;
    // The ports come in the order of their map, which need not follow x; the width below relies on
    // a being the left one.
    if (a->center[0] > b->center[0]) std::swap(a, b);
    // An s-bend that does not shift sideways by exactly the requested step is refused, since its
    // measure would belong to another step.
    if (std::llabs(b->center[1] - a->center[1]) != std::llabs(step)) return false;
    width = to_user_units(static_cast<double>(b->center[0] - a->center[0]));
    const double m = meter.measure_piece(s_bend, vertical == 1 ? 1 : 0);
    const double n = vertical == 0 ? bend.index_x : vertical == 1 ? bend.index_y : (bend.index_x + bend.index_y) / 2;
    // The dip goes out and back, hence the factor 2. Each bend replaces a straight stretch of its
    // own width: m = 50, n = 2.4 and width = 20 add 2 × (50 - 48) = 4.
    added = 2 * (m - n * width);
    return true;
}

InsertPlan plan_shallow_insert(const RouteMeasure& route, RouteMatchContext& context, double target) {
    const double delta = target - route.length;
    InsertPlan refused;
    if (!(delta > 0) || !context.router) {
        refused.note = reaches_note;
        return refused;
    }
    const BendModel& bend = context.bend;
    const double gap = context.min_gap;
    const int64_t grid = context.router->settings.grid;
    // This first plan serves only to learn the axis of the host leg, with a guessed span. If it is
    // refused, axis 0 is assumed and the plan at the end decides.
    const InsertPlan first = plan_insert(route, shallow_dip_insert, 1, bend, delta, gap + 4 * bend.radius, gap, grid);
    const int32_t vertical = first.ok ? first.vertical : 0;
    const double g = static_cast<double>(grid);
    // Two bend radii, rounded to a whole number of grid steps, bound the search. When that rounds
    // to nothing there is no step to try.
    const int64_t largest = static_cast<int64_t>(std::round(2 * bend.radius * user_to_database / g)) * grid;
    if (largest < grid) {
        refused.note = s_bend_note;
        return refused;
    }
    double added = 0, width = 0;
    if (!measure_dip(*context.router, context.meter, largest, bend, vertical, added, width)) {
        refused.note = s_bend_note;
        return refused;
    }
    // The search below takes it that a larger step adds more, so if the largest falls short no
    // smaller one is tried.
    if (added < delta) {
        refused.note = "insert: a shallow dip cannot add that much";
        return refused;
    }
    int64_t best = largest;
    double best_error = std::fabs(added - delta);
    int64_t lo = 0, hi = largest, range = largest;
    // Bisects the step with range equal to hi - lo throughout. Halves are rounded down to the grid
    // so that mid stays on it: with grid 5 and largest 100 the halves are 50, then 25, then 10
    // when each trial adds too much.
    while (range > grid) {
        const int64_t half = range / 2 / grid * grid;
        if (half == 0) break;
        const int64_t mid = lo + half;
        const bool measured = measure_dip(*context.router, context.meter, mid, bend, vertical, added, width);
        if (measured && std::fabs(added - delta) < best_error) {
            best = mid;
            best_error = std::fabs(added - delta);
        }
        // A step that cannot be measured counts as too small, which moves the search towards
        // larger steps.
        if (!measured || added < delta) {
            lo = mid;
            range = hi - mid;
        } else {
            hi = mid;
            range = half;
        }
    }
    // The width still belongs to the last step tried, which need not be the best one, so the best
    // is measured again before the span is built from it.
    if (!measure_dip(*context.router, context.meter, best, bend, vertical, added, width)) {
        refused.note = s_bend_note;
        return refused;
    }
    // The span now uses the real s-bend width, so a leg that could host the guess may be too short
    // here and the plan comes back refused.
    InsertPlan plan = plan_insert(route, shallow_dip_insert, 1, bend, delta, gap + 2 * width, gap, grid);
    if (plan.ok) {
        plan.pitch = gap;
        plan.depth = to_user_units(static_cast<double>(best));
    }
    return plan;
}

WindowPlan plan_window(const std::vector<RouteMeasure>& routes, const std::vector<double>& targets,
                       const BendModel& bend, double gap, double side, int64_t grid) {
    WindowPlan window;
    if (routes.size() < 2 || routes.size() != targets.size()) {
        window.note = "window: a shared window needs at least two nets";
        return window;
    }
    std::vector<InsertPlan> plans;
    plans.reserve(routes.size());
    for (size_t i = 0; i < routes.size(); ++i) {
        plans.push_back(plan_trombone(routes[i], bend, targets[i], gap, grid));
        if (!plans.back().ok) {
            window.note = "window: " + plans.back().note;
            return window;
        }
    }
    for (const InsertPlan& plan : plans) {
        if (plan.vertical != plans.front().vertical) {
            window.note = "window: the group's legs do not share an axis";
            return window;
        }
    }
    std::vector<size_t> order(plans.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Puts the leg farthest out on the chosen side first, because the first in order gets the
    // widest finger and encloses the others. Equal tracks keep their input order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return side > 0 ? plans[a].track > plans[b].track : plans[a].track < plans[b].track;
    });
    const double o = 2 * bend.radius + gap;
    const double g = static_cast<double>(plans.size() - 1);
    const double m = plans[order.front()].span;
    // Half the extent of the widest finger. For 3 routes with radius 5 and gap 2, o and m are 12,
    // the spans become 60, 36 and 12, and t is 30.
    const double t = (g * 2 * o + m) / 2;
    double lo = -INFINITY, hi = INFINITY;
    for (const InsertPlan& plan : plans) {
        // Intersects the centre positions at which the widest finger and the margin fit on each
        // leg. An empty intersection leaves lo above hi.
        lo = std::max(lo, plan.leg_min + t + plan.margin);
        hi = std::min(hi, plan.leg_max - t - plan.margin);
    }
    if (lo > hi) {
        window.note = "window: the group has no leg span wide enough to share";
        return window;
    }
    const double c = (lo + hi) / 2;
    double previous = 0;
    for (size_t l = 0; l < order.size(); ++l) {
        InsertPlan& plan = plans[order[l]];
        plan.span += (g - static_cast<double>(l)) * 2 * o;
        plan.depth = std::fabs(plan.depth) * side;
        plan.centre = c;
        const double crossbar = plan.track + plan.depth;
        // Going inwards, each crossbar must stay at least gap behind the one before. With side 1,
        // gap 2 and a previous crossbar at 100, 98 passes and 98.5 is refused.
        if (l > 0 && (previous - crossbar) * side < gap) {
            window.note = "window: the group's crossbars would cross";
            return window;
        }
        previous = crossbar;
    }
    window.ok = true;
    // Only the index list was sorted, so the plans go out in the order of the routes.
    window.plans = std::move(plans);
    return window;
}

}  // namespace zelk
