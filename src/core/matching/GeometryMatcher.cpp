/*
 * Brings a group of routes to their target lengths by editing them, and undoes the edits unless
 * the whole group succeeds. Under the "equal" contract the bus builder is tried first and the bend
 * census second. Otherwise each route is measured, the ones that are too short are clustered by
 * neighbouring straights for match_cluster, and unplaced ones are tried with u_shift. A shared
 * SpliceState gathers the match count, notes and polylines along the way. The last step rechecks
 * the edited layout and compares the match count with the number of routes, so every finished
 * route must have been counted exactly once.
 */
#include "matching/GeometryMatcher.hpp"

#include <algorithm>
#include <cmath>

#include "component/Component.hpp"
#include "matching/ClusterMatching.hpp"
#include "matching/EqualBends.hpp"
#include "matching/PathLengthMatching.hpp"
#include "matching/Recheck.hpp"
#include "matching/RoutePieces.hpp"
#include "matching/UShift.hpp"

namespace zelk {

namespace {

std::string route_note(uint64_t route, const char* text) {
    std::string note = "r";
    note.append(std::to_string(route)).append(": ").append(text);
    return note;
}

// `radii` may be shorter than the list of routes; a route beyond its end passes 0.0 as the given
// radius.
double derived_radius(const SpliceContext& context, size_t i) {
    const double given = i < context.radii.size() ? context.radii[i] : 0.0;
    return route_bend_radius(*context.routes[i], given, context.settings);
}

// A route beyond the end of `parametric` counts as not parametric.
bool parametric_route(const SpliceContext& context, size_t i) {
    return i < context.parametric.size() && context.parametric[i] != 0;
}

// Takes back the change of one route during verification.
void take_back(SpliceEntry& entry, const SpliceContext& context) {
    if (entry.replacement) {
        revert_entry(entry);
    } else if (entry.parametric) {
        // A parametric route without a replacement can only be put back by the caller's callable.
        // This runs whether or not the route was rebuilt.
        if (context.restore) context.restore(entry.route_index);
        entry.rebuilt = false;
    }
}

// Checks the edited layout, reverts the routes that fail, and reports.
MatchReport verify_and_report(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                              std::vector<double> targets, ErrorHandler& error) {
    // Maps a route to its position in `entries`, which differ because settled and unreadable
    // routes have no entry. Reverted routes are erased from the map, so none is taken back or
    // counted down twice.
    std::map<uint64_t, size_t> index;
    for (size_t p = 0; p < entries.size(); ++p) index[entries[p].route_index] = p;
    bool conflicts_left = false;
    // Each revert changes the layout, so it is checked again, at most three times.
    for (int cycle = 0; cycle < 3; ++cycle) {
        const std::vector<bool> collisions = recheck_collisions(context, error, false, 0);
        const std::vector<bool> spacing = recheck_spacing(context, error);
        if (error.has_error()) {
            revert_all(entries, context);
            return {};
        }
        // Only routes that still have an entry can fail here; a settled route in conflict has no
        // edit to take back.
        std::vector<uint64_t> failed;
        for (size_t r = 0; r < collisions.size(); ++r)
            if ((collisions[r] || (r < spacing.size() && spacing[r])) && index.count(r)) failed.push_back(r);
        conflicts_left = !failed.empty();
        if (failed.empty()) break;
        for (uint64_t r : failed) {
            SpliceEntry& entry = entries[index[r]];
            index.erase(r);
            take_back(entry, context);
            --state.matched;
            state.notes.push_back(route_note(r, collisions[r] ? "REVERTED (collision)" : "REVERTED (spacing floor)"));
        }
    }
    // The third cycle reverted routes without a recheck afterwards, so the remaining edits are
    // unconfirmed and are taken back too.
    if (conflicts_left) {
        for (const auto& [r, position] : index) {
            take_back(entries[position], context);
            --state.matched;
            state.notes.push_back(route_note(r, "REVERTED (global cleanup)"));
        }
    }
    const auto route_count = static_cast<int64_t>(context.routes.size());
    // Settled routes count as matched. With four routes, one settled and three edited, a single
    // revert leaves 3 of 4 and the whole group goes back.
    if (state.matched != route_count) {
        revert_all(entries, context);
        state.notes.emplace_back("REVERTED (group incomplete)");
    }
    MatchReport report;
    report.handled = state.matched == route_count;
    report.notes = join_notes(state.notes);
    if (report.notes.empty()) report.notes = "ok";
    report.targets = std::move(targets);
    report.changed.assign(context.routes.size(), 0);
    for (const auto& [r, position] : index)
        if (entries[position].changed()) report.changed[r] = 1;
    return report;
}

}  // namespace

MatchReport match_geometry(const SpliceContext& context, ErrorHandler& error) {
    SpliceState state;
    state.blocked = context.obstacle_boxes;
    const size_t count = context.routes.size();
    if (context.bends == PathLengthMatching::equal) {
        // The whole group as a bus when it is an ordered fan; else by bend census.
        std::vector<SpliceEntry> entries;
        for (size_t i = 0; i < count; ++i) {
            SpliceEntry entry;
            entry.route_index = i;
            entry.component = context.routes[i];
            entry.radius = derived_radius(context, i);
            entry.parametric = parametric_route(context, i);
            entries.push_back(std::move(entry));
        }
        double length = 0;
        // A refusal leaves the routes as they were, so the census below can start from the same
        // entries.
        if (match_ride_bus(entries, state, context, length, error)) {
            MatchReport report;
            report.handled = true;
            report.notes = join_notes(state.notes);
            report.targets.assign(entries.size(), length);
            report.changed.assign(entries.size(), 1);
            return report;
        }
        // False can also mean an error, which must end the work before the census starts. The
        // notes of the refused bus are dropped so that they don't reach the census report.
        if (error.has_error()) return {};
        state.notes.clear();
        return match_census(entries, state, context, error);
    }

    std::vector<double> targets = context.targets;
    // Missing targets become 0, which a route of real length exceeds; surplus ones are cut off.
    targets.resize(count, 0.0);
    if (context.bends == PathLengthMatching::equal_added) {
        double largest = 0;
        for (size_t i = 0; i < count; ++i) largest = std::max(largest, derived_radius(context, i));
        // Every target rises by the same amount, so differences between them stay; a largest
        // radius of 10 adds 26.5. A route already at its target now has a deficit to fill, and the
        // report carries the raised targets.
        for (double& target : targets) target += 2.35 * largest + 3.0;
    }

    std::vector<SpliceEntry> entries;
    for (size_t i = 0; i < count; ++i) {
        SpliceEntry entry;
        entry.route_index = i;
        entry.component = context.routes[i];
        entry.target = targets[i];
        entry.radius = derived_radius(context, i);
        entry.parametric = parametric_route(context, i);
        // The skipped route is never counted as matched, so the group ends as incomplete and is
        // reverted.
        if (!route_polyline(*entry.component, entry.polyline, context.settings)) {
            state.notes.push_back(route_note(i, "polyline recovery failed"));
            continue;
        }
        state.original_polylines[i] = entry.polyline;
        StraightPick pick =
            longest_straight_piece(*entry.component, 2 * entry.radius + context.spacing, entry.radius + 2.0,
                                   context.settings);
        assign_straight_pick(entry, pick);
        const double deficit = entry.target - context.measure(entry.component);
        // Inserted legs run across the straight, so a straight on axis 0 takes the index of axis
        // 1. Without a straight the direction is unknown and the mean is used. A deficit of 12 at
        // index 1.5 needs 8 of added length.
        const double index = !entry.has_straight          ? (context.straight_index[0] + context.straight_index[1]) / 2
                             : entry.straight_axis == 0 ? context.straight_index[1]
                                                        : context.straight_index[0];
        entry.needed = deficit / index;
        // NaN fails both comparisons and would otherwise be settled as if it were within
        // tolerance.
        if (entry.needed > context.tolerance || std::isnan(entry.needed)) {
            entries.push_back(std::move(entry));
            // No route has been edited yet, so there is nothing to revert.
            if (check_interrupted(context, error)) return {};
        } else if (entry.needed < -context.tolerance) {
            state.notes.push_back(route_note(i, "target below current length"));
        } else {
            state.settled.push_back({i, entry.polyline});
            ++state.matched;
        }
    }

    // Candidates and clusters hold positions in `entries`, not route numbers.
    std::vector<uint64_t> candidates;
    for (size_t p = 0; p < entries.size(); ++p)
        if (entries[p].has_straight) candidates.push_back(p);
    std::stable_sort(candidates.begin(), candidates.end(), [&](uint64_t a, uint64_t b) {
        return entries[a].straight_cross < entries[b].straight_cross;
    });
    std::vector<std::vector<uint64_t>> clusters;
    for (uint64_t e : candidates) {
        const SpliceEntry& candidate = entries[e];
        std::vector<uint64_t>* home = nullptr;
        // A candidate joins the first cluster on its axis where it overlaps every member by more
        // than half of the shorter straight and lies close enough to the nearest one. Straights 0
        // to 100 and 40 to 90 overlap by 50, more than the 25 required. The distance limit is 61
        // for radii up to 20 and 91 for a radius of 30.
        for (auto& cluster : clusters) {
            if (entries[cluster[0]].straight_axis != candidate.straight_axis) continue;
            double rc = candidate.radius, nearest = INFINITY;
            bool overlapping = true;
            for (uint64_t m : cluster) {
                const SpliceEntry& member = entries[m];
                rc = std::max(rc, member.radius);
                nearest = std::min(nearest, std::fabs(member.straight_cross - candidate.straight_cross));
                const double overlap = std::min(member.straight_high, candidate.straight_high) -
                                       std::max(member.straight_low, candidate.straight_low);
                if (!(overlap > 0.5 * std::min(member.straight_length, candidate.straight_length))) overlapping = false;
            }
            if (overlapping && nearest < std::max(3 * rc, 60.0) + 1) {
                home = &cluster;
                break;
            }
        }
        if (home)
            home->push_back(e);
        else
            clusters.push_back({e});
    }
    for (size_t p = 0; p < entries.size(); ++p)
        if (!entries[p].has_straight) state.unplaced.push_back(p);

    for (const auto& cluster : clusters) {
        if (check_interrupted(context, error)) {
            revert_all(entries, context);
            return {};
        }
        state.matched += match_cluster(cluster, entries, state, context);
    }
    if (check_interrupted(context, error)) {
        revert_all(entries, context);
        return {};
    }
    for (uint64_t position : state.unplaced) {
        if (check_interrupted(context, error)) {
            revert_all(entries, context);
            return {};
        }
        SpliceEntry& entry = entries[position];
        std::vector<Polyline> others;
        for (const auto& [route, polyline] : state.original_polylines)
            if (route != entry.route_index) others.push_back(polyline);
        // Only parametric routes can be shifted. Any other one left here stays unmatched, which
        // makes the whole group revert in the end.
        if (entry.parametric && u_shift(entry, state.blocked, others, context)) {
            entry.rebuilt = true;
            // Stores the entry's polyline so that the next unplaced route is compared with it.
            state.original_polylines[entry.route_index] = entry.polyline;
            ++state.matched;
            state.notes.push_back(route_note(entry.route_index, "u-shift"));
        } else {
            state.notes.push_back(route_note(entry.route_index, "unmatched"));
        }
    }
    return verify_and_report(entries, state, context, std::move(targets), error);
}

}  // namespace zelk
