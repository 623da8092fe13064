// Route rebuilding, insert placement and the checks of edited routes.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "component/Reference.hpp"
#include "matching/InsertCorners.hpp"
#include "matching/RouteEdits.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

// Rounds to the nearest database unit, so a coordinate that floating-point error leaves just below
// a whole unit still lands on that unit instead of being cut down to the one before.
int64_t to_dbu(double value) { return std::llround(value * user_to_database); }

// Direction of a step from a to b; -1 for a diagonal or no step.
int32_t step_direction(const Point& a, const Point& b) {
    // Equal points must be caught first: they also pass the next test, which would report a
    // missing step as direction 0.
    if (a == b) return -1;
    if (a[1] == b[1]) return b[0] < a[0] ? 180 : 0;
    if (a[0] == b[0]) return b[1] > a[1] ? 90 : 270;
    return -1;
}

// Keeps the first error, so a more specific message recorded by a called function is not replaced
// by the general one here.
void record(ErrorHandler& error, const char* message) {
    if (!error.has_error()) error.error(message);
}

}  // namespace

Point axis_point(int32_t along_y, double along, double across) {
    return along_y == 0 ? Point{to_dbu(along), to_dbu(across)} : Point{to_dbu(across), to_dbu(along)};
}

std::vector<Point> bus_ride_polyline(const FanLayout& layout, const RiserPlan& plan, size_t net, int64_t grid) {
    if (net >= plan.levels.size() || net >= layout.start_offsets.size() || net >= layout.end_offsets.size() ||
        net >= plan.first_risers.size() || net >= plan.second_risers.size())
        return {};
    const double g = to_user_units(static_cast<double>(grid));
    // The level snaps to the nearest grid multiple: with a grid of 0.005, a level of 12.3437
    // becomes 2469 steps, or 12.345. A zero or negative grid skips the rounding, which also avoids
    // dividing by zero.
    const double level = g > 0 ? std::round(plan.levels[net] / g) * g : plan.levels[net];
    const double s = layout.start_offsets[net], e = layout.end_offsets[net];
    const double r1 = plan.first_risers[net], r2 = plan.second_risers[net];
    const int32_t a = layout.axis;
    return {axis_point(a, layout.start_line, s), axis_point(a, r1, s),    axis_point(a, r1, level),
            axis_point(a, r2, level),           axis_point(a, r2, e),    axis_point(a, layout.end_line, e)};
}

// When this returns false, the bends placed before the failing corner remain in `sections`. Both
// callers in this file pass a local vector and drop it in that case.
bool place_corners(const std::vector<Point>& polyline, const OpticalRouter& router,
                   std::vector<RouteSection>& sections) {
    // Fewer than three points have no interior corner, which counts as success. The early return
    // also keeps the unsigned `size() - 2` below from wrapping round.
    if (polyline.size() < 3) return true;
    sections.reserve(sections.size() + polyline.size() - 2);
    for (size_t i = 1; i + 1 < polyline.size(); ++i) {
        const int32_t in = step_direction(polyline[i - 1], polyline[i]);
        const int32_t out = step_direction(polyline[i], polyline[i + 1]);
        // One bend can only make a quarter turn, so diagonal or empty steps, corners that go
        // straight on and reversals are refused. For a reversal from 270 to 90, (270 + 180) % 360
        // gives 90, which equals `out`.
        if (in < 0 || out < 0 || in == out || (in + 180) % 360 == out) return false;
        RouteSection section;
        // The router receives the two neighbouring points, not the corner itself. Together with
        // the directions they fix it: leaving (0,0) at 0 and arriving at (10,10) at 90 means
        // turning at (10,0). A reference left null afterwards means that no bend was placed.
        router.place_bend(section.reference, in, out, polyline[i - 1], polyline[i + 1]);
        if (!section.reference) return false;
        section.kind = PathEventKind::bend90;
        section.value = -1;
        sections.push_back(std::move(section));
    }
    return true;
}

bool rebuild_route(const OpticalRouterResult& route, const std::vector<Point>& polyline,
                   const OpticalRouter& router, OpticalRouterResult& out) {
    // At least one interior corner and two separate end events are needed, because the first and
    // last sections are carried over unchanged.
    if (polyline.size() <= 2 || route.sections.size() <= 1) return false;
    const RouteSection& first = route.sections.front();
    const RouteSection& last = route.sections.back();
    if (first.kind != PathEventKind::straight || last.kind != PathEventKind::straight || !first.reference ||
        !last.reference)
        return false;
    std::vector<Point> points(polyline);
    // The given end points are replaced by the origins of the end events, so the new route stays
    // attached exactly where the old one was.
    points.front() = first.reference->origin;
    points.back() = last.reference->origin;
    // This has to follow the replacement above, since a moved end can make its step diagonal: an
    // origin at (0,2) before a corner at (20,0) is refused here.
    for (size_t i = 1; i < points.size(); ++i)
        if (points[i][0] != points[i - 1][0] && points[i][1] != points[i - 1][1]) return false;
    std::vector<RouteSection> sections;
    sections.reserve(points.size());
    sections.push_back(first);
    if (!place_corners(points, router, sections)) return false;
    // Counted before the last event is added, when the list holds the first event and the bends
    // alone; hence the minus one.
    const int32_t bends = static_cast<int32_t>(sections.size() - 1);
    sections.push_back(last);
    // Nothing is written to `out` until every check has passed, so a refused rebuild leaves it
    // untouched. The full copy carries over the other fields of the route, and the counters are
    // then set to match a middle made of 90 degree bends only.
    out = route;
    out.sections = std::move(sections);
    out.num_bends_90 = bends;
    out.num_crossings = 0;
    out.num_bends_45 = 0;
    return true;
}

bool routes_clear(const std::vector<OpticalRouterResult>& results, const std::vector<OpticalRouterResult>& working,
                  const std::vector<uint64_t>& changed, const PolygonCache& cache, RouteBuilder& builder,
                  const RouteNames& names, ErrorHandler& error) {
    // The builder's check returns true on a conflict, hence the negation.
    return !builder.check_route_clearance(results, working, changed, {}, {}, names, cache, error, nullptr);
}

// `measure` must have been taken from this same `route`, because the leg's port and section
// numbers are used directly as indices. `out` is written only once all pieces have been placed.
bool place_insert(const OpticalRouterResult& route, const RouteMeasure& measure, const InsertPlan& plan,
                  OpticalRouter& router, OpticalRouterResult& out, ErrorHandler& error) {
    if (!plan.ok || plan.leg >= measure.legs.size() ||
        measure.legs[plan.leg].start_port + 1 >= measure.ports.size()) {
        record(error, "Cannot apply an insert that was not planned.");
        return false;
    }
    const RouteLeg& leg = measure.legs[plan.leg];
    if (leg.section >= route.sections.size()) {
        record(error, "Cannot open the access connection of a route.");
        return false;
    }
    const Point& p = measure.ports[leg.start_port].center;
    const Point& q = measure.ports[leg.start_port + 1].center;
    // `v` is the index of the coordinate that runs along the leg, and `1 - v` that of the one
    // across it.
    const int32_t v = plan.vertical ? 1 : 0;
    const double p_along = to_user_units(static_cast<double>(p[v])), q_along = to_user_units(static_cast<double>(q[v]));
    const double p_across = to_user_units(static_cast<double>(p[1 - v]));
    const double q_across = to_user_units(static_cast<double>(q[1 - v]));
    // Gives the leg's own cross position at `s`, as its two ends may be slightly offset. From
    // (0,0) to (100,2), position 25 lies at 0.5. A leg without extent along its axis returns the
    // start value instead of dividing by zero.
    const auto base = [&](double s) {
        if (std::fabs(q_along - p_along) < 1e-9) return p_across;
        return p_across + (q_across - p_across) * (s - p_along) / (q_along - p_along);
    };
    std::vector<RouteSection> inserted;
    if (plan.kind == shallow_dip_insert) {
        // The sign puts the four positions in travel order whichever way the leg runs. For a leg
        // from 100 down to 0 with centre 50, pitch 20 and span 60, o1 is 80, a1 is 60, a2 is 40
        // and o2 is 20.
        const double dir = p_along < q_along ? 1 : -1;
        const double a1 = plan.centre - plan.pitch * dir / 2, a2 = plan.centre + plan.pitch * dir / 2;
        const double o1 = plan.centre - plan.span * dir / 2, o2 = plan.centre + plan.span * dir / 2;
        const int64_t step = to_dbu(plan.depth);
        // The value 45 marks a leg that is parallel to neither axis; it survives both tests below
        // and is refused after the bends are made.
        int32_t direction = 45;
        if (p[1] == q[1])
            direction = q[0] >= p[0] ? 0 : 180;
        else if (p[0] == q[0])
            direction = q[1] > p[1] ? 90 : 270;
        RouteSection first, second;
        // The first bend leaves the leg's line at o1 and reaches the full depth at a1; the second
        // starts at a2 and is back on the line at o2.
        router.make_s_bend(first.reference, direction, step, axis_point(v, o1, base(o1)),
                           axis_point(v, a1, base(a1) + plan.depth));
        router.make_s_bend(second.reference, direction, step, axis_point(v, a2, base(a2) + plan.depth),
                           axis_point(v, o2, base(o2)));
        if (!first.reference || !second.reference || direction == 45) {
            record(error, "Cannot place a shallow insert.");
            return false;
        }
        first.kind = second.kind = PathEventKind::s_bend;
        first.value = second.value = -1;
        inserted.push_back(std::move(first));
        inserted.push_back(std::move(second));
        out = route;
    } else {
        const std::vector<Point> corners =
            plan.kind == staircase_insert
                ? staircase_corners(p, q, v, plan.centre, plan.span, plan.depth, router.settings.grid, error)
                : trombone_corners(p, q, v, plan.count, plan.centre, plan.span, plan.depth, plan.pitch,
                                   router.settings.grid, error);
        if (error.has_error()) return false;
        if (corners.empty() || !place_corners(corners, router, inserted)) {
            record(error, "Cannot place an insert corner.");
            return false;
        }
        out = route;
        // Every inserted section in this branch is a 90 degree bend. The shallow branch adds
        // s-bends instead and so leaves this counter alone.
        out.num_bends_90 += static_cast<int32_t>(inserted.size());
    }
    // Inserting in front of the section that ends the leg keeps the list in travel order. With two
    // pieces and a leg ending at section 3, they become sections 3 and 4 and the old one moves to
    // 5, so `measure` no longer fits `out` and another insert needs a new measurement.
    out.sections.insert(out.sections.begin() + static_cast<std::ptrdiff_t>(leg.section),
                        std::make_move_iterator(inserted.begin()), std::make_move_iterator(inserted.end()));
    return true;
}

bool check_spacing_floor(const std::vector<OpticalRouterResult>& results,
                         const std::vector<OpticalRouterResult>& working, const std::vector<uint64_t>& members,
                         const std::vector<uint64_t>& changed, const RouteMatchContext& context,
                         ErrorHandler& error) {
    if (!context.spacing_builder) return true;
    RouteBuilder& spacing = *context.spacing_builder;
    // A context with a spacing builder must also have `port_names` set, as it is dereferenced
    // here.
    const RouteNames& names = *context.port_names;
    const std::unordered_set<uint64_t> changed_set(changed.begin(), changed.end());
    std::vector<OpticalRouterResult> before, after;
    before.reserve(members.size());
    after.reserve(members.size());
    // The clearance test compares each edited member with where it was: the
    // cache holds the members' geometry before the edit.
    PolygonCache cache;
    cache.reserve(members.size());
    std::vector<uint64_t> edited;
    for (size_t g = 0; g < members.size(); ++g) {
        const uint64_t r = members[g];
        if (r >= results.size() || r >= working.size()) return false;
        before.push_back(results[r]);
        after.push_back(working[r]);
        // A route that did not succeed gets an empty polygon list, so that the cache keeps one
        // entry per member and stays aligned with `before` and `after`.
        cache.push_back(results[r].success ? spacing.route_refinement(results[r], names, error)
                                           : std::vector<Polygon>{});
        if (error.has_error()) return false;
        // Stores the position in the group, not the result index, because the three lists built
        // here are indexed that way. For members 7, 3, 9 with 9 changed, `edited` holds 2.
        if (changed_set.count(r)) edited.push_back(g);
    }
    if (spacing.check_route_clearance(before, after, edited, {}, {}, names, cache, error, nullptr)) return false;
    if (error.has_error()) return false;
    // A pair of edited members is needed for the check below, which compares them at their new
    // positions.
    if (edited.size() < 2) return true;
    const bool overlap = spacing.check_group_clearance(after, edited, edited, names, error);
    return !overlap && !error.has_error();
}

}  // namespace zelk
