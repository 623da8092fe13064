/*
 * Finds one place along a cluster's shared straights where all its meanders fit side by side, then
 * sizes them one member at a time against the measured length. The search changes no route: it
 * tests loop count, side and centre against the blocked boxes, the settled routes and the stored
 * polylines. Sizing then swaps each straight for a stub, which is rebuilt at every trial depth. A
 * member that meets its target has its meander written into the stored polylines, where later
 * searches will meet it.
 */
#include "matching/ClusterMatching.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "matching/InsertArithmetic.hpp"
#include "matching/MeanderSizing.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "routing/RouteLength.hpp"

namespace zelk {

namespace {

Vec2 user_point(const Point& p) {
    return {{to_user_units(static_cast<double>(p[0])), to_user_units(static_cast<double>(p[1]))}};
}

// A box from along and across extents on the cluster's axis.
BoxUm axis_box(int32_t axis, double along_low, double along_high, double across_low, double across_high) {
    // Axis 0 runs along x, so along values fill index 0; for axis 1 the two are swapped.
    if (axis == 0) return {{{along_low, across_low}}, {{along_high, across_high}}};
    return {{{across_low, along_low}}, {{across_high, along_high}}};
}

// One lane of the ordering test. Cluster members carry the length they need, while settled runs
// join with need 0 and so stay where they are.
struct Row {
    uint64_t route = 0;
    double cross = 0;
    double need = 0;
    double skew = 0;
    int32_t axis = 0;
    double low = 0;
    double high = 0;
};

}  // namespace

bool build_stub(SpliceEntry& entry, const SpliceContext& context) {
    if (!entry.start_port || !entry.end_port || !entry.straight_reference || !context.make_between) return false;
    const Point a = entry.start_port->center, b = entry.end_port->center;
    // The ports must face away from the stub: for a straight going up the y axis the direction is
    // 90, so the start port gets 270 and the end port 90.
    double direction = std::atan2(static_cast<double>(b[1] - a[1]) * database_to_user,
                                  static_cast<double>(b[0] - a[0]) * database_to_user) *
                       180 / std::numbers::pi;
    direction = std::fmod(direction, 360.0);
    if (direction < 0) direction += 360.0;
    const Port start(a, std::fmod(direction + 180, 360.0), 0, entry.start_port->spec, true, false,
                     context.settings.grid);
    const Port end(b, direction, 0, entry.end_port->spec, true, false, context.settings.grid);
    std::shared_ptr<Component> stub = context.make_between(start, end, entry.radius);
    // The stub is built before the route is touched, so a failure here leaves the straight in
    // place.
    if (!stub) return false;
    Component& route = *entry.component;
    entry.original_reference = entry.straight_reference;
    route.remove_references(AddressSet{entry.straight_reference.get()});
    route.references.push_back(std::make_shared<Reference>(stub));
    entry.replacement = std::move(stub);
    return true;
}

void revert_entries(std::vector<uint64_t>& positions, std::vector<SpliceEntry>& entries) {
    for (uint64_t position : positions) revert_entry(entries[position]);
    // Emptying the list keeps a second call from reverting the same entries again.
    positions.clear();
}

int match_cluster(const std::vector<uint64_t>& cluster, std::vector<SpliceEntry>& entries, SpliceState& state,
                  const SpliceContext& context) {
    const double pitch = std::max(context.min_gap, context.spacing);
    // The cluster must not be empty, and its first member's axis is taken for all of them.
    const int32_t axis = entries[cluster[0]].straight_axis;
    double R = 0, need_max = 0, lo = -INFINITY, hi = INFINITY, cross_min = INFINITY, cross_max = -INFINITY;
    bool small = false;
    std::vector<std::shared_ptr<Component>> routes;
    for (uint64_t position : cluster) {
        const SpliceEntry& e = entries[position];
        R = std::max(R, e.radius);
        need_max = std::max(need_max, e.needed);
        // The usable range is the overlap of the straights: 0 to 100 and 20 to 140 leave 20 to
        // 100.
        lo = std::max(lo, e.straight_low);
        hi = std::min(hi, e.straight_high);
        cross_min = std::min(cross_min, e.straight_cross);
        cross_max = std::max(cross_max, e.straight_cross);
        routes.push_back(e.component);
    }
    for (uint64_t position : cluster)
        if (entries[position].needed < 2 + 2 * R) small = true;
    // A short overlap gets a smaller margin. With R 10 and pitch 5, an overlap under 49 keeps 2 at
    // each end, a longer one 12.
    const double margin = hi - lo < 2 * (R + 2) + 2 * R + pitch ? 2.0 : R + 2;
    const double n = static_cast<double>(cluster.size());
    // Half the length that k loops of n nested members take along the axis. With R 10, pitch 5, n
    // 3 and k 1 this is (25 + 20) / 2 = 22.5; a cluster with a bump member gets 37 more.
    auto half = [&](int k) {
        const double extra = k == 1 && small ? (2 * R + 17) * 2 : 0.0;
        return 0.5 * ((2 * R + pitch) * (2 * k - 1) + 2 * pitch * (n - 1) + extra);
    };
    // Both uses come before the first stub is built, so there is nothing to revert.
    auto give_up = [&] {
        for (uint64_t position : cluster) state.unplaced.push_back(position);
        return 0;
    };
    if (lo + margin + half(1) > hi - margin - half(1)) return give_up();

    // The geometric length of a bend of the group, for the first guesses.
    const RouteMeasure geometric = [&](const std::shared_ptr<Component>& piece) {
        ErrorHandler ignored;
        return piece ? route_length(*piece, false, Layer{}, context.settings, ignored) : 0.0;
    };
    const BendModel bend = reference_bend(routes, geometric, 1.0, 1.0, R, context.settings);
    // What two rounded corners save against square ones: radius 10 and arc 15.708 give 2 * (20 -
    // 15.708) = 8.584.
    const double S = 2 * (2 * bend.radius - bend.bend_length);

    std::vector<Row> rows;
    for (uint64_t position : cluster) {
        const SpliceEntry& e = entries[position];
        rows.push_back({e.route_index, e.straight_cross, e.needed, std::fabs(e.cross_at_high - e.cross_at_low),
                        e.straight_axis, e.straight_low, e.straight_high});
    }
    const double middle = (lo + hi) / 2;
    // A settled route joins as a lane when one of its runs spans the middle of the overlap and
    // lies within 100 of the cluster. The break limits it to one row per route.
    for (const SettledRoute& settled : state.settled)
        for (const StraightRun& run : polyline_straight_runs(settled.polyline))
            if (run.axis == axis && run.low < middle && run.high > middle && run.cross > cross_min - 100 &&
                run.cross < cross_max + 100) {
                rows.push_back({settled.route_index, run.cross, 0.0, std::fabs(run.cross_at_high - run.cross_at_low),
                                run.axis, run.low, run.high});
                break;
            }
    std::vector<Row> by_cross = rows;
    std::stable_sort(by_cross.begin(), by_cross.end(), [](const Row& a, const Row& b) { return a.cross < b.cross; });
    auto has_row = [&](uint64_t route) {
        return std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.route == route; });
    };
    double m1 = INFINITY, m2 = -INFINITY;
    for (uint64_t position : cluster) {
        const SpliceEntry& e = entries[position];
        // Both ends of each straight are read, so a slightly slanted one is covered in full.
        m1 = std::min({m1, e.cross_at_low, e.cross_at_high});
        m2 = std::max({m2, e.cross_at_low, e.cross_at_high});
    }
    const size_t along = static_cast<size_t>(axis), across = 1 - along;

    // Tells whether k loops on side d, centred at X, keep the lanes in order and spaced, and
    // whether the area they take is free.
    auto passes = [&](int k, double d, double X) {
        double previous = -INFINITY;
        for (const Row& row : by_cross) {
            const double lane = row.need <= context.tolerance ? row.cross : row.cross + d * (row.need / (2 * k) + S / 2);
            // Lanes at 0 and 10 that move by 12 and 4 end at 12 and 14 on the plus side, which
            // fails for pitch 5; on the minus side they end at -12 and 6, which passes.
            if (previous != -INFINITY && !(lane >= previous + pitch)) return false;
            previous = lane;
        }
        // The region grows by this reach on the chosen side only: need 80, k 2 and R 10 give 20 +
        // 20 = 40. The pitch is added on both sides.
        const double e = need_max / (2 * k) + 2 * R;
        const double low = (d < 0 ? m1 - e : m1) - pitch, high = (d > 0 ? m2 + e : m2) + pitch;
        const BoxUm region = axis_box(axis, X - half(k), X + half(k), low, high);
        if (box_hits_boxes(region, state.blocked)) return false;
        for (const auto& [route, polyline] : state.original_polylines) {
            if (has_row(route)) continue;
            if (polyline_meets_box(polyline, region)) return false;
        }
        // A route with a lane crosses the region by nature, so its own straight is excused, with
        // some slack for slant and for its ends. Its other segments must still miss the region.
        for (const Row& row : rows) {
            auto found = state.original_polylines.find(row.route);
            if (found == state.original_polylines.end() || found->second.size() < 2) continue;
            const Polyline& polyline = found->second;
            for (size_t i = 0; i + 1 < polyline.size(); ++i) {
                const Vec2& p = polyline[i];
                const Vec2& q = polyline[i + 1];
                const double reach = 0.5 * row.skew + 3;
                const bool own = std::fabs(p[across] - row.cross) < reach && std::fabs(q[across] - row.cross) < reach &&
                                 std::min(p[along], q[along]) >= row.low - 12 &&
                                 std::max(p[along], q[along]) <= row.high + 12;
                if (!own && segment_meets_box(p, q, region)) return false;
            }
        }
        return true;
    };

    int k_found = 0;
    double d_found = 0, X_found = 0;
    // Fewer loops are preferred. One loop is known to fit from the check above, and from two on
    // the length only grows, so the first k that does not fit ends the search.
    for (int k = 1; k <= 4 && !k_found; ++k) {
        const double t = lo + margin + half(k), u = hi - margin - half(k);
        if (t > u) break;
        std::vector<double> candidates;
        // Fifteen centres, tried from the middle outward: between 0 and 140 they lie 10 apart and
        // 70 comes first.
        for (int i = 0; i < 14; ++i) candidates.push_back(t + i * (u - t) / 14);
        candidates.push_back(u);
        const double centre = (t + u) / 2;
        std::stable_sort(candidates.begin(), candidates.end(), [&](double a, double b) {
            return std::fabs(a - centre) < std::fabs(b - centre);
        });
        for (double X : candidates) {
            for (double d : {-1.0, 1.0})
                if (passes(k, d, X)) {
                    k_found = k, d_found = d, X_found = X;
                    break;
                }
            if (k_found) break;
        }
    }
    if (!k_found) return give_up();
    const int k = k_found;
    const double d = d_found, X = X_found;

    // Orders members by how far out their meander reaches, so that the innermost gets the
    // narrowest one and the others nest around it.
    std::vector<uint64_t> order = cluster;
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        return d * entries[a].straight_cross + entries[a].needed / (2 * k) <
               d * entries[b].straight_cross + entries[b].needed / (2 * k);
    });
    const double grid = to_user_units(static_cast<double>(context.settings.grid));
    int matched = 0;
    for (size_t j = 0; j < order.size(); ++j) {
        SpliceEntry& entry = entries[order[j]];
        // Each further member is one pitch wider on both sides: with R 10, pitch 5 and k 1 the
        // widths run 25, 35, 45.
        const double w = (2 * R + pitch) * (2 * k - 1) + static_cast<double>(j) * 2 * pitch;
        if (!build_stub(entry, context)) {
            state.notes.push_back("r" + std::to_string(entry.route_index) + ": stub not built");
            continue;
        }
        const Vec2 a = user_point(entry.start_port->center), b = user_point(entry.end_port->center);
        const bool bump = entry.needed < 2 + 2 * R;
        MeanderEvaluator evaluate;
        double x0, x1, step;
        if (bump) {
            evaluate = [&, a, b, w](double x) {
                // The solver may try negative values, so only the magnitude counts and d picks the
                // side. With R 10 the height stops at 19.8.
                const double height = std::min(2 * R - 0.2, std::fabs(x)) * d;
                const Polyline shape = snap_points_to_grid(
                    bump_polyline(a, b, axis, X, (2 * R + 2) * 2 + w, height), context.settings);
                context.rebuild(entry.replacement, shape);
                return context.measure(entry.component);
            };
            x0 = std::min(12.0, std::max(3.0, entry.needed / 2 + 5));
            x1 = x0 + 4;
            step = grid;
        } else {
            evaluate = [&, a, b, w](double x) {
                ErrorHandler ignored;
                const Polyline corners = trombone_polyline(a, b, axis, k, X, w, std::fabs(x) * d, 2 * R + pitch,
                                                           context.settings.grid, ignored);
                context.rebuild(entry.replacement, polyline_waypoints(corners, 2 * R, context.settings));
                return context.measure(entry.component);
            };
            // The bend model supplies the first depth and the second guess lies a little beyond
            // it: 20 is followed by 26.
            x0 = insert_depth(trombone_insert, k, bend, entry.needed);
            x1 = 1.2 * x0 + 2;
            step = grid / k;
        }
        double reached = 0;
        const double x = solve_secant(evaluate, reached, entry.target, x0, x1, context.tolerance, step);
        // The solver's answer counts only if the length it reached is within tolerance.
        if (std::fabs(entry.target - reached) <= context.tolerance) {
            Polyline& polyline = state.original_polylines[entry.route_index];
            const double c = entry.straight_cross, f = c + std::fabs(x) * d;
            for (const StraightRun& run : polyline_straight_runs(polyline)) {
                if (run.axis != axis || !(std::fabs(run.cross - entry.straight_cross) < 3) || X < run.low ||
                    X > run.high)
                    continue;
                auto point = [&](double along_value, double across_value) {
                    Vec2 p;
                    p[along] = along_value;
                    p[across] = across_value;
                    return p;
                };
                // With c 0, f 20, X 100 and w 25 the detour on axis 0 is (87.5, 0), (87.5, 20),
                // (112.5, 20), (112.5, 0).
                const Polyline meander = {point(X - w / 2, c), point(X - w / 2, f), point(X + w / 2, f),
                                          point(X + w / 2, c)};
                polyline.insert(polyline.begin() + static_cast<std::ptrdiff_t>(run.segment) + 1, meander.begin(),
                                meander.end());
                // Stopping here matters, because the inserted points shift the segment positions
                // of any later run.
                break;
            }
            ++matched;
        } else {
            revert_entry(entry);
            state.unplaced.push_back(order[j]);
        }
    }
    // Three members on axis 0 and the plus side at X 120.4 are noted as "cluster[3] axis0 + @
    // 120".
    TextStream note;
    note.setf(std::ios::fixed);
    note.precision(0);
    note << "cluster[" << cluster.size() << "] axis" << axis << ' ' << (d > 0 ? '+' : '-') << " @ " << X;
    state.notes.push_back(note.str());
    return matched;
}

}  // namespace zelk
