// The route-time matching driver with its bus pass and insert passes.
#include <algorithm>
#include <cmath>

#include "matching/CensusPlan.hpp"
#include "matching/FanPlan.hpp"
#include "matching/RideBus.hpp"
#include "matching/RouteEdits.hpp"

namespace zelk {

namespace {

// Outcome of a pass. After `refused` its edits are dropped and another way may be tried; `stopped`
// ends the whole call. From insert_passes, `committed` does not mean that the nets reached their
// targets: run() measures that afterwards.
enum class PassResult { committed, refused, stopped };

// The working state of one call.
class GroupMatcher {
public:
    // Stores references, so the arguments must outlive the matcher. Accepted edits go straight
    // into the caller's `results`.
    GroupMatcher(std::vector<OpticalRouterResult>& results, const std::vector<uint64_t>& members,
                 const PathLengthMatching& settings, RouteMatchContext& context, ErrorHandler& error)
        : results_(results), members_(members), settings_(settings), context_(context), error_(error) {}

    // Moves report_ out on return, so an object is good for one run.
    RouteMatchReport run();

private:
    bool measure(const OpticalRouterResult& route, RouteMeasure& out) {
        return measure_route(route, *context_.port_names, context_.meter, context_.s_bend_factory,
                             StraightIndex{context_.meter.index_x, context_.meter.index_y},
                             context_.router->settings, out, error_);
    }
    int64_t grid() const { return context_.router->settings.grid; }
    // Has to follow each change of results_[r]. The cache is what routes_clear gets for the
    // present routes, and a stale entry would stand for geometry that is gone.
    bool refresh(uint64_t r) {
        cache_[r] = context_.builder->route_refinement(results_[r], *context_.port_names, error_);
        return !error_.has_error();
    }
    // Collision and spacing checks of `working` for `changed`; stopped on a
    // handler error.
    PassResult check(const std::vector<OpticalRouterResult>& working, const std::vector<uint64_t>& changed,
                     bool& spacing_failed) {
        // Cleared first, so that it is true only when the spacing floor caused the refusal.
        // Collisions are tested before spacing, and a route set that collides never reaches the
        // second test.
        spacing_failed = false;
        const bool clear =
            routes_clear(results_, working, changed, cache_, *context_.builder, *context_.port_names, error_);
        if (error_.has_error()) return PassResult::stopped;
        if (!clear) return PassResult::refused;
        const bool spaced = check_spacing_floor(results_, working, members_, changed, context_, error_);
        if (error_.has_error()) return PassResult::stopped;
        if (!spaced) {
            spacing_failed = true;
            return PassResult::refused;
        }
        return PassResult::committed;
    }
    PassResult bus_pass();
    PassResult insert_passes(const std::vector<int32_t>& added_plan);

    std::vector<OpticalRouterResult>& results_;
    // Positions in `results_`. Per-net data such as records_, targets and lengths is indexed by
    // position in this list, whereas cache_ is indexed by route: with members {5, 9}, records_[1]
    // describes results_[9].
    const std::vector<uint64_t>& members_;
    const PathLengthMatching& settings_;
    RouteMatchContext& context_;
    ErrorHandler& error_;
    RouteMatchReport report_;
    // Measures taken before any edit and not renewed later. The planners start from them, added
    // bends are counted against them, and a reverted group gets its lengths back from them.
    std::vector<RouteMeasure> records_;
    PolygonCache cache_;
    std::vector<std::string> notes_;
    double tolerance_ = 0;
};

// Rebuilds the whole group as arms of one common length. It is all or nothing: the new routes live
// in a copy until the check passes, so a refusal leaves results_ as it was and merely adds a note.
PassResult GroupMatcher::bus_pass() {
    const size_t n = members_.size();
    for (const RouteMeasure& record : records_) {
        // The pass uses the second and the second-to-last port as inner ends, which are distinct
        // from four ports on. Three legs leave something between the first and last one.
        if (record.ports.size() < 4 || record.legs.size() < 3) {
            notes_.push_back("ride_bus: a net has no access region to leave from");
            return PassResult::refused;
        }
    }
    std::vector<double> access(n);
    std::vector<FanEntry> entries(n);
    for (size_t i = 0; i < n; ++i) {
        const RouteMeasure& record = records_[i];
        // Splits the length into the two outer legs and the part between them. A route of 500 with
        // outer legs of 40 and 60 has an access of 100 and enters the fan with 400.
        access[i] = record.legs.front().length + record.legs.back().length;
        entries[i].length = record.length - access[i];
        entries[i].bends = record.bends;
        entries[i].start = record.ports[1].center;
        entries[i].end = record.ports[record.ports.size() - 2].center;
    }
    FanLayout layout;
    if (!fan_layout(entries, layout)) {
        notes_.push_back("ride_bus: the group is not an ordered fan");
        return PassResult::refused;
    }
    // The plan is made for the longest target, since its one length has to serve the whole group.
    // max_element is dereferenced, so the group must not be empty; run() sees to that.
    const double h = *std::max_element(report_.targets.begin(), report_.targets.end());
    const RiserPlan plan = plan_risers(h, context_.min_gap, layout, entries, context_.bend, access, grid());
    if (!plan.ok) {
        notes_.push_back(plan.message);
        return PassResult::refused;
    }
    std::vector<OpticalRouterResult> working(results_);
    std::vector<uint64_t> changed;
    changed.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t r = members_[i];
        const std::vector<Point> polyline = bus_ride_polyline(layout, plan, i, grid());
        OpticalRouterResult rebuilt;
        if (polyline.empty() || !rebuild_route(results_[r], polyline, *context_.router, rebuilt)) {
            notes_.push_back("ride_bus: an arm cannot be rebuilt");
            return PassResult::refused;
        }
        working[r] = std::move(rebuilt);
        changed.push_back(r);
    }
    bool spacing_failed = false;
    const PassResult checked = check(working, changed, spacing_failed);
    if (checked == PassResult::stopped) return checked;
    if (checked == PassResult::refused) {
        notes_.push_back(spacing_failed ? "ride_bus: reverted (spacing floor)" : "ride_bus: reverted (collision)");
        return checked;
    }
    // The swap comes after the check and before the refreshes, which read results_ to renew the
    // cache.
    results_.swap(working);
    for (uint64_t r : changed)
        if (!refresh(r)) return PassResult::stopped;
    // The arms now share plan.length, which may differ from the targets asked for, and the
    // residuals in run() have to be taken against it.
    std::fill(report_.targets.begin(), report_.targets.end(), plan.length);
    return PassResult::committed;
}

// Lengthens the nets that are too short, first together in one window, then one by one if that
// fails. `added_plan` is either empty or holds the number of bends to add for each member.
PassResult GroupMatcher::insert_passes(const std::vector<int32_t>& added_plan) {
    const size_t n = members_.size();
    std::vector<size_t> shorts;
    for (size_t i = 0; i < n; ++i) {
        // With a tolerance of 0.5 and a length of 100, a target of 120 makes the net short by 20,
        // while a target of 99 earns a note, as inserts can add length but not take it away.
        const double diff = report_.targets[i] - records_[i].length;
        if (diff > tolerance_)
            shorts.push_back(i);
        else if (diff < -tolerance_)
            notes_.push_back("r" + std::to_string(i) + ": longer than its target");
    }
    if (shorts.empty()) return PassResult::committed;
    const BendModel& bend = context_.bend;
    const double m4 = least_insert_delta(4, bend);
    // The shared window is for two or more nets that each take a four-bend insert: the gap must
    // reach m4, and a given plan must ask for exactly four.
    bool eligible = shorts.size() >= 2;
    for (size_t i : shorts) {
        if (report_.targets[i] - records_[i].length < m4 || (!added_plan.empty() && added_plan[i] != 4))
            eligible = false;
    }
    if (eligible) {
        // Both vectors follow the order of `shorts`, and so does window.plans: entry j belongs to
        // member shorts[j].
        std::vector<RouteMeasure> copies;
        std::vector<double> targets;
        copies.reserve(shorts.size());
        for (size_t i : shorts) {
            copies.push_back(records_[i]);
            targets.push_back(report_.targets[i]);
        }
        // Tries the window on one side, then on the other. A side that cannot be planned or fails
        // the check is skipped without a note, and if both fail the nets are handled singly below.
        for (double side : {1.0, -1.0}) {
            const WindowPlan window = plan_window(copies, targets, bend, context_.min_gap, side, grid());
            if (!window.ok) continue;
            std::vector<OpticalRouterResult> working(results_);
            std::vector<uint64_t> changed;
            for (size_t j = 0; j < shorts.size(); ++j) {
                const uint64_t r = members_[shorts[j]];
                OpticalRouterResult edited;
                if (!place_insert(results_[r], records_[shorts[j]], window.plans[j], *context_.router, edited,
                                  error_))
                    return PassResult::stopped;
                working[r] = std::move(edited);
                changed.push_back(r);
            }
            bool spacing_failed = false;
            const PassResult checked = check(working, changed, spacing_failed);
            if (checked == PassResult::stopped) return checked;
            if (checked == PassResult::refused) continue;
            results_.swap(working);
            for (uint64_t r : changed)
                if (!refresh(r)) return PassResult::stopped;
            return PassResult::committed;
        }
    }
    // Shifts of the insert as fractions of its free range, with the planned place tried first and
    // then ever larger moves to either side.
    static const double offsets[] = {0, -0.25, 0.25, -0.5, 0.5};
    for (size_t i : shorts) {
        const uint64_t r = members_[i];
        const double target = report_.targets[i];
        const RouteMeasure& record = records_[i];
        InsertPlan plan;
        // A given plan fixes the number of bends. Otherwise the gap decides: with m4 at 30, a net
        // short by 50 gets a trombone and one short by 12 a shallow insert.
        if (!added_plan.empty())
            plan = plan_bend_insert(record, added_plan[i], bend, target, context_.min_gap, grid());
        else if (m4 <= target - record.length)
            plan = plan_trombone(record, bend, target, context_.min_gap, grid());
        else
            plan = plan_shallow_insert(record, context_, target);
        if (!plan.ok) {
            notes_.push_back("r" + std::to_string(i) + ": " + plan.note);
            continue;
        }
        // Limits for the centre that keep half the span plus the margin inside the leg. A leg from
        // 0 to 100 with span 20 and margin 5 gives 15 to 85; from a centre of 50 the tries are 50,
        // 32.5, 67.5, 15 and 85.
        const double lo = plan.leg_min + plan.span / 2 + plan.margin;
        const double hi = plan.leg_max - plan.span / 2 - plan.margin;
        bool committed = false;
        for (double side : {1.0, -1.0}) {
            for (double f : offsets) {
                InsertPlan attempt = plan;
                // Clamped because a planned centre away from the middle could be shifted past a
                // limit. If the leg is too short and lo exceeds hi, the result is hi.
                attempt.centre = std::min(hi, std::max(lo, plan.centre + f * (hi - lo)));
                // The sign of the planned depth is dropped, so that `side` alone decides the
                // direction and the two rounds really differ.
                attempt.depth = std::fabs(plan.depth) * side;
                OpticalRouterResult edited;
                if (!place_insert(results_[r], record, attempt, *context_.router, edited, error_))
                    return PassResult::stopped;
                std::vector<OpticalRouterResult> working(results_);
                // Copied, not moved: `edited` is still needed for results_ once the check has
                // passed.
                working[r] = edited;
                bool spacing_failed = false;
                const PassResult checked = check(working, {r}, spacing_failed);
                if (checked == PassResult::stopped) return checked;
                if (checked == PassResult::refused) continue;
                results_[r] = std::move(edited);
                // Renewed at once because the next short nets are checked against this edited
                // route.
                if (!refresh(r)) return PassResult::stopped;
                committed = true;
                break;
            }
            if (committed) break;
        }
        if (!committed) notes_.push_back("r" + std::to_string(i) + ": reverted (collision)");
    }
    return PassResult::committed;
}

RouteMatchReport GroupMatcher::run() {
    tolerance_ = resolved_match_tolerance(settings_.tolerance, settings_.objective);
    if (!context_.router || !context_.builder || !context_.port_names) {
        report_.notes = "matching: incomplete router context";
        return std::move(report_);
    }
    const size_t n = members_.size();
    records_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t r = members_[i];
        // The range test has to come first, as it guards the access to results_[r].
        if (r >= results_.size() || !results_[r].success) {
            report_.notes = "matching: the group names a net that was not routed";
            return std::move(report_);
        }
        if (!measure(results_[r], records_[i])) return std::move(report_);
        report_.lengths.push_back(records_[i].length);
    }
    report_.targets = match_resolve_targets(report_.lengths, settings_.target, settings_.offsets, error_);
    if (error_.has_error()) {
        report_.notes = error_.message;
        return std::move(report_);
    }
    // Copies of the member routes before any pass, from which the group is restored if it misses
    // its goal.
    std::vector<OpticalRouterResult> backup;
    backup.reserve(n);
    for (uint64_t r : members_) backup.push_back(results_[r]);
    // Covers the successful routes outside the group as well, since an edited member may run into
    // them. Failed routes keep an empty entry.
    cache_.assign(results_.size(), {});
    for (size_t r = 0; r < results_.size(); ++r) {
        if (!results_[r].success) continue;
        if (!refresh(r)) return std::move(report_);
    }
    // Unlike the entries in bus_pass, these span the whole route from its first to its last port.
    // The census planner works on them.
    std::vector<FanEntry> fan(n);
    for (size_t i = 0; i < n; ++i) {
        fan[i].length = records_[i].length;
        fan[i].bends = records_[i].bends;
        fan[i].start = records_[i].ports.front().center;
        fan[i].end = records_[i].ports.back().center;
    }
    std::vector<int32_t> added_plan;
    bool bus_committed = false;
    if (settings_.bends == PathLengthMatching::equal) {
        const PassResult bus = n > 0 ? bus_pass() : PassResult::refused;
        if (bus == PassResult::stopped) return std::move(report_);
        bus_committed = bus == PassResult::committed;
        if (!bus_committed) {
            // Fallback when the bus pass was refused: one common target T replaces the individual
            // ones, and each member gets its own number of bends to add.
            const CensusPlan census = plan_census(fan, context_.bend, tolerance_);
            if (!census.ok) {
                report_.notes = census.message;
                return std::move(report_);
            }
            std::fill(report_.targets.begin(), report_.targets.end(), census.T);
            added_plan = census.added;
        }
    } else if (settings_.bends == PathLengthMatching::equal_added) {
        const double m4 = least_insert_delta(4, context_.bend);
        // Raising the targets by the least a four-bend insert adds gives even a net already on
        // target room for one. Lengths 100 and 90 with target 100 and m4 at 30 lead to target 130
        // and gaps of 30 and 40.
        for (double& target : report_.targets) target += m4;
        added_plan.assign(n, 4);
    }
    // A committed bus pass has already given the group its length, so the inserts are skipped.
    if (!bus_committed && insert_passes(added_plan) == PassResult::stopped) return std::move(report_);

    // Assumed true here and lowered by any member that fails a test below.
    report_.handled = true;
    if (n > 0) {
        report_.residuals.clear();
        report_.added_bends.clear();
        report_.bend_census.clear();
        for (size_t i = 0; i < n; ++i) {
            const OpticalRouterResult& route = results_[members_[i]];
            // The verdict rests on a new measurement of the routes as they now stand, not on what
            // the planners promised.
            RouteMeasure fresh;
            if (!measure(route, fresh)) return std::move(report_);
            report_.lengths[i] = fresh.length;
            const double residual = std::fabs(report_.targets[i] - fresh.length);
            report_.residuals.push_back(residual);
            report_.added_bends.push_back(fresh.bends - records_[i].bends);
            // A NaN residual is not within tolerance either.
            if (!(residual <= tolerance_)) report_.handled = false;
            report_.bend_census.push_back(route_census(route));
        }
        // Comparing with member 0 is enough to prove the group equal. The loop ends at the first
        // difference, so at most one such note is added.
        for (size_t i = 1; i < n && report_.handled; ++i) {
            if (settings_.bends == PathLengthMatching::equal_added && report_.added_bends[i] != report_.added_bends[0]) {
                report_.handled = false;
                notes_.push_back("bends: the group did not end with the same number added");
            } else if (settings_.bends == PathLengthMatching::equal && report_.bend_census[i] != report_.bend_census[0]) {
                report_.handled = false;
                notes_.push_back("bends: the group did not end with the same cell census");
            }
        }
        // One failing member sends the whole group back. The report is rewritten to describe the
        // restored routes: original lengths, no added bends, and residuals against the targets as
        // the passes left them.
        if (!report_.handled) {
            for (size_t i = 0; i < n; ++i) {
                results_[members_[i]] = backup[i];
                report_.lengths[i] = records_[i].length;
                report_.residuals[i] = std::fabs(report_.targets[i] - records_[i].length);
                report_.added_bends[i] = 0;
                report_.bend_census[i] = route_census(backup[i]);
            }
        }
    }
    // Notes from a refused bus pass stay in the text even if the inserts then succeeded.
    for (size_t i = 0; i < notes_.size(); ++i) {
        if (i > 0) report_.notes += "; ";
        report_.notes += notes_[i];
    }
    return std::move(report_);
}

}  // namespace

RouteMatchReport ride_bus(std::vector<OpticalRouterResult>& results, const std::vector<uint64_t>& nets,
                          const PathLengthMatching& settings, RouteMatchContext& context, ErrorHandler& error) {
    GroupMatcher matcher(results, nets, settings, context, error);
    return matcher.run();
}

}  // namespace zelk
