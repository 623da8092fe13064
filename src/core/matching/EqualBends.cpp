/*
 * Offers two ways to give a whole group equal length with equal bend counts. One redraws every
 * route as a four-bend path over an outer level; the other splices trombones or staircases into
 * the straights of members that lack bends. Both plan first, then solve each member's depth
 * against the measured length, and last recheck collisions and spacing for the whole group. Either
 * the whole group succeeds or the routes are put back, so each edit has to be recorded before the
 * next step can fail.
 */
#include "matching/EqualBends.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "matching/CensusPlan.hpp"
#include "matching/ClusterMatching.hpp"
#include "matching/FanPlan.hpp"
#include "matching/MeanderSizing.hpp"
#include "matching/Recheck.hpp"
#include "matching/RoutePieces.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

std::string fixed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

bool any_flag(const std::vector<bool>& flags) { return std::find(flags.begin(), flags.end(), true) != flags.end(); }

Vec2 user_point(const Point& p) {
    return {{to_user_units(static_cast<double>(p[0])), to_user_units(static_cast<double>(p[1]))}};
}

Point database_point(double x, double y) {
    // Rounding, not truncating, keeps a value that floating-point error left just below a whole
    // unit from moving by one.
    return {{std::llround(x * user_to_database), std::llround(y * user_to_database)}};
}

}  // namespace

void restore_bus_group(std::vector<SpliceEntry>& entries, const SpliceContext& context,
                       const std::vector<std::vector<std::shared_ptr<Reference>>>& saved) {
    for (size_t p = 0; p < entries.size(); ++p) {
        SpliceEntry& entry = entries[p];
        // Parametric entries were rebuilt in place and have no saved references, so the caller's
        // callback puts them back. It is called for each of them, even those not yet reshaped.
        if (entry.parametric) {
            if (context.restore) context.restore(entry.route_index);
        } else if (entry.replacement) {
            Component& route = *entry.component;
            // The addresses are gathered first, as the removal edits the list being read.
            AddressSet all;
            for (const auto& reference : route.references) all.insert(reference.get());
            route.remove_references(all);
            if (p < saved.size()) route.references.insert(route.references.end(), saved[p].begin(), saved[p].end());
            // With the replacement gone, a second restore leaves this entry alone.
            entry.replacement.reset();
        }
    }
}

bool match_ride_bus(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                    double& length, ErrorHandler& error) {
    std::vector<FanEntry> fan;
    double R = 0;
    for (const SpliceEntry& entry : entries) {
        // Both ports must exist and be set, since the later ports.at lookups rely on this check.
        const auto start = entry.component->ports.find("P0");
        const auto end = entry.component->ports.find("P1");
        if (start == entry.component->ports.end() || end == entry.component->ports.end() || !start->second ||
            !end->second)
            return false;
        FanEntry record;
        record.start = start->second->center;
        record.end = end->second->center;
        fan.push_back(record);
        R = std::max(R, entry.radius);
    }
    FanLayout layout;
    if (!fan_layout(fan, layout)) return false;
    std::vector<std::shared_ptr<Component>> routes;
    for (const SpliceEntry& entry : entries) routes.push_back(entry.component);
    const BendModel bend =
        reference_bend(routes, context.measure, context.model_index[0], context.model_index[1], R, context.settings);
    double max_target = 0;
    for (size_t i = 0; i < context.targets.size(); ++i)
        max_target = i == 0 ? context.targets[i] : std::max(max_target, context.targets[i]);
    const double gap = context.min_gap > 0 ? context.min_gap : context.spacing;
    const RiserPlan plan = plan_risers(max_target, gap, layout, fan, bend, {}, context.settings.grid);
    if (!plan.ok) return false;
    // From here on the caller's length holds the planned value, even if a later step returns
    // false.
    length = plan.length;

    const int32_t axis = layout.axis;
    // End ports face along the bus and start ports the other way: for axis 1 that is 90 and 270.
    const double U = axis == 1 ? 90.0 : 0.0;
    const double c0 = layout.start_line, c1 = layout.end_line;
    const std::vector<double>& A = layout.start_offsets;
    const std::vector<double>& B = layout.end_offsets;
    auto place = [&](double along, double across) { return axis == 1 ? database_point(across, along) : database_point(along, across); };
    std::vector<std::vector<std::shared_ptr<Reference>>> saved(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SpliceEntry& entry = entries[i];
        if (entry.parametric) continue;
        Component& route = *entry.component;
        const Port a(place(c0, A[i]), std::fmod(U + 180, 360.0), 0, route.ports.at("P0")->spec, true, false,
                     context.settings.grid);
        const Port b(place(c1, B[i]), U, 0, route.ports.at("P1")->spec, true, false, context.settings.grid);
        std::shared_ptr<Component> replacement = context.make_between(a, b, entry.radius);
        // Entries handled earlier in this loop already hold replacements, so they are restored
        // before leaving.
        if (!replacement) {
            restore_bus_group(entries, context, saved);
            return false;
        }
        // The copy has to be taken before the removal, as it is what a restore puts back.
        saved[i] = route.references;
        AddressSet all;
        for (const auto& reference : route.references) all.insert(reference.get());
        route.remove_references(all);
        route.references.push_back(std::make_shared<Reference>(replacement));
        entry.replacement = std::move(replacement);
    }

    const double g = to_user_units(static_cast<double>(context.settings.grid));
    for (size_t j = 0; j < entries.size(); ++j) {
        SpliceEntry& entry = entries[j];
        double base, d;
        // The level lies outside all start and end offsets, on the side the route heads for. With
        // starts 0 and 10 and ends 20 and 30, an upward route measures from 30, so a depth of 5
        // gives level 35.
        if (B[j] < A[j]) {
            base = std::min(*std::min_element(A.begin(), A.end()), *std::min_element(B.begin(), B.end()));
            d = -1;
        } else {
            base = std::max(*std::max_element(A.begin(), A.end()), *std::max_element(B.begin(), B.end()));
            d = 1;
        }
        // A parametric route is its own target for rebuilding; the others are redrawn through
        // their replacement.
        const std::shared_ptr<Component> rebuilt = entry.replacement ? entry.replacement : entry.component;
        auto point = [&](double along, double across) {
            return axis == 1 ? Vec2{{across, along}} : Vec2{{along, across}};
        };
        const MeanderEvaluator ride = [&](double x) {
            // The level is snapped to the grid before drawing, so the measured length belongs to a
            // shape with an on-grid level.
            const double level = std::nearbyint((std::fabs(x) * d + base) / g) * g;
            // Six points give four turns: out along the start offset, over to the level, along it,
            // over to the end offset, and on to the end line.
            const Polyline corners = {point(c0, A[j]),
                                      point(plan.first_risers[j], A[j]),
                                      point(plan.first_risers[j], level),
                                      point(plan.second_risers[j], level),
                                      point(plan.second_risers[j], B[j]),
                                      point(c1, B[j])};
            context.rebuild(rebuilt, polyline_waypoints(corners, 2 * R, context.settings));
            return context.measure(entry.component);
        };
        const double x0 = std::fabs(plan.levels[j] - base);
        double reached = 0;
        solve_secant(ride, reached, length, x0, x0 + 0.3, context.tolerance, g);
        const BendCensus census = route_bend_census(*entry.component, context.settings);
        // One census entry with a count of 4 means four bends of the same size; three of
        // bend90_r10 and one of bend90_r5 make two entries and fail. The size test comes first, so
        // an empty census is not indexed.
        const bool passed = std::fabs(length - reached) <= context.tolerance && census.size() == 1 &&
                            census[0].key.rfind("bend90", 0) == 0 && census[0].count == 4;
        if (check_interrupted(context, error) || !passed) {
            restore_bus_group(entries, context, saved);
            return false;
        }
    }
    // Checked only once all members have their final shape, because each depends on where its
    // neighbours ended up.
    const std::vector<bool> collisions = recheck_collisions(context, error, false, 0);
    const std::vector<bool> spacing = recheck_spacing(context, error);
    if (error.has_error() || any_flag(collisions) || any_flag(spacing)) {
        restore_bus_group(entries, context, saved);
        return false;
    }
    size_t up = 0;
    for (size_t i = 0; i < entries.size(); ++i)
        if (A[i] <= B[i]) ++up;
    state.notes.push_back("ride_bus T=" + fixed(length) + " up=" + std::to_string(up) +
                          " down=" + std::to_string(entries.size() - up));
    return true;
}

// Lengthens members with inserts that bring each to K bends and length T. A report with handled
// false means that the routes were left or put back as they were, with the reason in the notes or
// in the error.
MatchReport match_census(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                         ErrorHandler& error) {
    MatchReport report;
    const double pitch = std::max(context.min_gap, context.spacing);
    double R = 0;
    std::vector<FanEntry> records;
    std::vector<double> measured;
    std::vector<std::shared_ptr<Component>> routes;
    for (const SpliceEntry& entry : entries) {
        R = std::max(R, entry.radius);
        FanEntry record;
        // Taken before any edit; the plan, the raised target and each member's deficit rest on
        // these lengths.
        record.length = context.measure(entry.component);
        record.bends = count_route_bends(*entry.component, context.settings);
        measured.push_back(record.length);
        records.push_back(record);
        routes.push_back(entry.component);
    }
    BendModel bend =
        reference_bend(routes, context.measure, context.model_index[0], context.model_index[1], R, context.settings);
    const CensusPlan plan = plan_census(records, bend, context.tolerance);
    if (!plan.ok) {
        report.notes = plan.message;
        return report;
    }
    const double L90 = bend.bend_length, Rb = bend.radius;
    // The difference between a bend and the square corner it replaces: radius 10, arc 15.708 and
    // indices of 1 give -4.292.
    const double D = L90 - Rb * (bend.index_x + bend.index_y);
    const double mean_index = (bend.index_x + bend.index_y) / 2;
    const double depth = 2 * R + pitch;
    double T = plan.T;
    for (size_t p = 0; p < entries.size(); ++p) {
        const int32_t code = plan.added[p];
        if (code == 0) continue;
        const bool staircase = code % 4 != 0;
        const double t = std::max(1, code / 4);
        // The target is raised until each insert can be at least 2R + pitch deep. With R 10, pitch
        // 5 and index 1, eight added bends need 100 - 34.336 = 65.664 and a six-bend staircase 100
        // - 25.752 = 74.248.
        const double delta = staircase ? 4 * mean_index * depth + 6 * D : 2 * t * mean_index * depth + 4 * t * D;
        T = std::max(T, measured[p] + delta);
    }
    state.notes.push_back("bend_count K=" + std::to_string(plan.K) + " T=" + fixed(T));
    // All polylines are recovered before the first insert, since each placement is tested against
    // the other routes. Failing here leaves the routes untouched.
    for (SpliceEntry& entry : entries) {
        if (!route_polyline(*entry.component, entry.polyline, context.settings)) {
            report.notes = "bend_count: r" + std::to_string(entry.route_index) + " recovery failed";
            return report;
        }
        state.original_polylines[entry.route_index] = entry.polyline;
    }

    // Positions whose insert was kept, which is what a later failure has to undo; rejected trials
    // are reverted on the spot.
    std::vector<uint64_t> changed;
    size_t done = 0;
    const double g = to_user_units(static_cast<double>(context.settings.grid));
    for (size_t p = 0; p < entries.size(); ++p) {
        SpliceEntry& entry = entries[p];
        std::string name = "r";
        name.append(std::to_string(entry.route_index));
        if (check_interrupted(context, error)) {
            revert_entries(changed, entries);
            report.notes = join_notes(state.notes);
            return report;
        }
        const int32_t code = plan.added[p];
        if (code == 0) {
            // Members that need nothing count as done too, so the total can be compared with the
            // group size.
            ++done;
            continue;
        }
        // Multiples of four become trombones of four bends a loop, so 8 means two loops; other
        // codes, such as 6, take a staircase.
        const bool staircase = code % 4 != 0;
        const int32_t t = std::max(1, code / 4);
        // Length along the straight: with R 10 and pitch 5 a staircase takes 45 and a two-loop
        // trombone 50.
        const double F = staircase ? 4 * R + pitch : (2 * R + pitch) * t;
        const StraightPick pick =
            longest_straight_piece(*entry.component, 2 * R + pitch, R + 2, context.settings);
        if (!pick.has_straight) {
            // One miss already fails the group, but the loop goes on so that the notes name the
            // other members that fail too.
            state.notes.push_back(name + ": no insert cell");
            continue;
        }
        assign_straight_pick(entry, pick);
        // Keeps the whole insert and a lead of 2 + R inside the straight: 0 to 200 with R 10 and F
        // 50 leaves centres from 37 to 163.
        const double lo = entry.straight_low + (2 + R) + F / 2, hi = entry.straight_high - (2 + R) - F / 2;
        if (lo > hi) {
            state.notes.push_back(name + ": cell too short for census insert");
            continue;
        }
        std::vector<double> candidates;
        for (int j = 0; j < 10; ++j) candidates.push_back(lo + j * (hi - lo) / 10);
        candidates.push_back(hi);
        const double centre = (lo + hi) / 2;
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](double a, double b) { return std::fabs(a - centre) < std::fabs(b - centre); });
        const int32_t axis = entry.straight_axis;
        // The insert's legs run across the straight, so a straight along y takes the x index, and
        // the model is given the other axis.
        const double i_axis = axis == 1 ? bend.index_x : bend.index_y;
        const double q = staircase ? 4 : 2;
        const double c1 = std::min(entry.cross_at_low, entry.cross_at_high);
        const double c2 = std::max(entry.cross_at_low, entry.cross_at_high);
        BendModel axis_bend = bend;
        axis_bend.axis = 1 - axis;
        const double deficit = T - measured[p];
        const double x0 = insert_depth(staircase ? staircase_insert : trombone_insert, t, axis_bend, deficit);
        bool placed = false;
        for (double X : candidates) {
            for (double d : {-1.0, 1.0}) {
                // Estimated reach on side d: deficit 60, q 2, index 1 and R 10 give 30 + 20 = 50.
                // A trombone of several loops shares the deficit among more legs, so this is more
                // than it needs.
                const double e = d * (deficit / (q * i_axis) + 2 * R);
                const double across_low = std::min(c1, c2 + e) - pitch, across_high = std::max(c1 + e, c2) + pitch;
                BoxUm region;
                region.min[static_cast<size_t>(axis)] = X - F / 2 - pitch;
                region.max[static_cast<size_t>(axis)] = X + F / 2 + pitch;
                region.min[static_cast<size_t>(1 - axis)] = across_low;
                region.max[static_cast<size_t>(1 - axis)] = across_high;
                if (box_hits_boxes(region, state.blocked)) continue;
                bool meets = false;
                // The member's own polyline is left out, because the straight being replaced runs
                // through the region.
                for (const auto& [route, polyline] : state.original_polylines)
                    if (route != entry.route_index && polyline_meets_box(polyline, region)) meets = true;
                if (meets) continue;
                // The stub does not depend on X or d, so a failure would repeat at the other
                // candidates; the whole attempt ends instead.
                if (!build_stub(entry, context)) {
                    revert_entries(changed, entries);
                    report.notes = join_notes(state.notes);
                    return report;
                }
                const Vec2 a = user_point(entry.start_port->center), b = user_point(entry.end_port->center);
                const MeanderEvaluator evaluate = [&](double x) {
                    ErrorHandler ignored;
                    Polyline shape;
                    if (staircase) {
                        // The staircase is held to at least 2R, so with R 10 a trial depth of 15
                        // still draws 20.
                        shape = staircase_polyline(a, b, axis, X, F, d * std::max(2 * R, std::fabs(x)),
                                                   context.settings.grid, ignored);
                        shape = polyline_waypoints(shape, R, context.settings);
                    } else {
                        shape = trombone_polyline(a, b, axis, t, X, F, d * std::fabs(x), 2 * R + pitch,
                                                  context.settings.grid, ignored);
                        shape = polyline_waypoints(shape, 2 * R, context.settings);
                    }
                    context.rebuild(entry.replacement, shape);
                    return context.measure(entry.component);
                };
                double reached = 0;
                solve_secant(evaluate, reached, T, x0, 1.2 * x0 + 2, context.tolerance, g);
                // Length alone is not enough: a shape can reach T with a different number of
                // bends, so the count is taken again from the finished route.
                if (std::fabs(T - reached) <= context.tolerance &&
                    count_route_bends(*entry.component, context.settings) == plan.K) {
                    changed.push_back(p);
                    // The stored polylines keep the old shapes here, so the region is blocked to
                    // keep later members off this insert.
                    state.blocked.push_back(region);
                    ++done;
                    state.notes.push_back(name + ": +" + std::to_string(code) + " bends (" +
                                          (staircase ? "staircase" : "trombone") + ")");
                    placed = true;
                    break;
                }
                // The straight must be back in the route before the next candidate, which takes it
                // out again.
                revert_entry(entry);
            }
            if (placed) break;
        }
        if (!placed) state.notes.push_back(name + ": bend-count insert unplaced");
    }
    // A partly matched group is worthless, as its members would differ in bends or length.
    if (done != entries.size()) {
        revert_entries(changed, entries);
        report.notes = join_notes(state.notes) + "; REVERTED (group incomplete)";
        return report;
    }
    const std::vector<bool> collisions = recheck_collisions(context, error, false, 0);
    const std::vector<bool> spacing = recheck_spacing(context, error);
    // Here the error carries the reason and the notes stay empty.
    if (error.has_error()) {
        revert_entries(changed, entries);
        return report;
    }
    if (any_flag(collisions) || any_flag(spacing)) {
        revert_entries(changed, entries);
        report.notes = join_notes(state.notes) + (any_flag(collisions) ? "; REVERTED (collision)"
                                                                         : "; REVERTED (spacing floor)");
        return report;
    }
    report.handled = true;
    report.targets.assign(entries.size(), T);
    report.notes = join_notes(state.notes);
    report.changed.assign(context.routes.size(), 0);
    // The flags are indexed by route, not by position in the group: an entry at position 0 with
    // route index 3 sets the fourth flag.
    for (uint64_t p : changed) report.changed[entries[p].route_index] = 1;
    return report;
}

}  // namespace zelk
