// A whole batch routed: port corridors, lane reservations, an initial pass
// and rounds of rip-up and reroute over the conflict groups of failed nets.
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "routing/BatchRouter.hpp"

namespace zelk {

namespace {

using Clock = std::chrono::steady_clock;

// Drops the fraction: 1999 ns count as 1 microsecond.
int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000;
}

// Overflow can only go in the direction of b, so its sign picks the limit. This keeps corridor
// edges valid for ports near the end of the coordinate range.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

}  // namespace

// Routes every net and returns one result per key, sorted by key. Results and flags are indexed by
// a net's position in nets, while keys holds the routing order that the rounds rearrange;
// position_of leads from one to the other. The router's history cost and the lane reservations are
// changed on the way and put back before the normal return.
BatchRouterResult BatchRouter::route_all() {
    const Clock::time_point start = Clock::now();
    BatchRouterResult out;
    const size_t n = nets.size();
    out.total_nets = static_cast<int32_t>(std::min<size_t>(n, INT32_MAX));

    ErrorHandler prepare_error;
    const Clock::time_point prepare_start = Clock::now();
    const bool prepared = avoid_port_congestion(prepare_error);
    out.prepare_time_us = micros_since(prepare_start);
    if (!prepared) {
        // When preparation fails, each net gets the same message and the function returns before
        // the history cost or any lane has been changed.
        for (const BatchRouterNet& net : nets) {
            OpticalRouterResult result;
            result.net_key = net.key;
            result.failure_message = prepare_error.message;
            out.routes.push_back(std::move(result));
        }
        out.failed_nets = out.total_nets;
        out.route_all_time_us = micros_since(start);
        std::sort(out.routes.begin(), out.routes.end(),
                  [](const OpticalRouterResult& a, const OpticalRouterResult& b) { return a.net_key < b.net_key; });
        report_progress(0, out.total_nets, out.total_nets, true);
        return out;
    }

    // Port corridors: no obstacle layer between a route port and its device.
    const int64_t c = router->collision_offset;
    for (const BatchRouterNet& net : nets) {
        if (!net.error.empty()) continue;
        for (int e = 0; e < 2; ++e) {
            const Port& port = e == 0 ? net.route_source : net.route_target;
            const Bounds& device = net.device_bounds[e];
            const int64_t x = port.center[0], y = port.center[1];
            Bounds box{{x, y}, {x, y}};
            // The direction opposite to the port's input direction picks the side on which the
            // corridor extends. For direction 0, a port at (100, 0), a device reaching x = 300 and
            // c = 5, the box runs from (100, -5) to (300, 5). The max and min against the port's
            // own coordinate keep the box from inverting when the device ends short of the port; a
            // diagonal direction leaves just the port's point.
            switch (snap_direction(port.input_direction + 180).direction) {
                case 0:
                    box = {{x, saturating_add(y, -c)}, {std::max(x, device.max[0]), saturating_add(y, c)}};
                    break;
                case 90:
                    box = {{saturating_add(x, -c), y}, {saturating_add(x, c), std::max(y, device.max[1])}};
                    break;
                case 180:
                    box = {{std::min(x, device.min[0]), saturating_add(y, -c)}, {x, saturating_add(y, c)}};
                    break;
                case 270:
                    box = {{saturating_add(x, -c), std::min(y, device.min[1])}, {saturating_add(x, c), y}};
                    break;
                default:
                    break;
            }
            router->clear_obstacle_box(router->box_to_cells(box.min[0], box.min[1], box.max[0], box.max[1]));
        }
    }

    // Kept for the restore at the end. A cost of 0 is replaced by reroute_history_cost for this
    // call; any other value stays in force.
    const double history_cost = router->history_cost;
    if (router->history_cost == 0.0) router->history_cost = reroute_history_cost;

    reset_lanes();
    std::vector<OpticalRouterResult> results(n);
    Flags attempted(n, 0), placed(n, 0), reserved(n, 0), crossing_fixed(n, 0);
    reserve_all_lanes(reserved);
    std::vector<uint64_t> keys;
    keys.reserve(n);
    // Nets with an error of their own are included too, so they also get an entry in the result.
    for (const BatchRouterNet& net : nets) keys.push_back(net.key);

    const Clock::time_point initial_start = Clock::now();
    // The flag tells whether another round may follow, and the last argument is the pass number;
    // the initial pass is 1.
    route_keys(keys, results, attempted, placed, reserved, crossing_fixed, max_reroute_rounds > 0, 1);
    out.initial_route_time_us = micros_since(initial_start);

    int32_t last_round = 1;
    if (max_reroute_rounds > 0) {
        int32_t counter = 0;
        const int64_t w = router->bend_extent();
        do {
            const Clock::time_point round_start = Clock::now();
            // Closes the timing and the round number for the early exits below; a round that runs
            // to its end does the same at the bottom of the loop.
            const auto stop_round = [&]() {
                out.reroute_time_us += micros_since(round_start);
                last_round = counter + 1;
            };
            // An interrupt ends the rounds but not the function: results gathered so far are still
            // collected and the reservations released.
            if (router->interrupt.stopped()) {
                stop_round();
                break;
            }
            std::vector<uint64_t> failed_list;
            std::vector<ConflictEdge> edges;
            for (uint64_t key : keys) {
                const size_t* p = position_of(key);
                // A net that was never attempted is no failure to repair here; it is reported as
                // not routed at the end.
                if (!p || *p >= results.size() || !attempted[*p] || results[*p].success) continue;
                failed_list.push_back(key);
                const std::vector<PortBlocker> blockers = find_port_blockers(nets[*p], placed);
                // Edge kinds are 0 for a port blocker, 1 for a blocking net and 2 for a violating
                // net; i is the rank of the other net within its list.
                for (size_t i = 0; i < blockers.size(); ++i) add_conflict_edge(edges, key, blockers[i].net, 0, i);
                const std::vector<uint64_t> blocking = placed_keys(results[*p].blocking_nets, placed);
                for (size_t i = 0; i < blocking.size(); ++i) add_conflict_edge(edges, key, blocking[i], 1, i);
                const std::vector<uint64_t> violating = placed_keys(results[*p].violating_nets, placed);
                for (size_t i = 0; i < violating.size(); ++i) add_conflict_edge(edges, key, violating[i], 2, i);
            }
            // Either nothing is left to repair, or no failure names a net in its way, and then
            // there is no group to reorder.
            if (failed_list.empty() || edges.empty()) {
                stop_round();
                break;
            }
            const std::unordered_set<uint64_t> failed(failed_list.begin(), failed_list.end());
            std::unordered_map<uint64_t, size_t> positions;
            // Positions in the current routing order; a repeated key keeps its first.
            for (size_t i = 0; i < keys.size(); ++i) positions.try_emplace(keys[i], i);
            std::unordered_map<uint64_t, std::vector<uint64_t>> adjacency;
            // Edges are entered both ways, so the walk below finds a group from any of its
            // members.
            for (const ConflictEdge& edge : edges) {
                adjacency[edge.failed].push_back(edge.other);
                adjacency[edge.other].push_back(edge.failed);
            }

            std::vector<ConflictGroup> groups;
            std::unordered_map<uint64_t, size_t> group_of;
            std::unordered_set<uint64_t> visited;
            // Collects connected components: edges A-B and B-C put A, B and C in one group
            // although A and C share no edge. Keys are marked when pushed, so none enters two
            // groups or the stack twice.
            for (uint64_t key : keys) {
                if (!adjacency.count(key) || visited.count(key)) continue;
                visited.insert(key);
                std::vector<uint64_t> members, stack{key};
                while (!stack.empty()) {
                    const uint64_t k = stack.back();
                    stack.pop_back();
                    members.push_back(k);
                    for (uint64_t next : adjacency[k])
                        if (visited.insert(next).second) stack.push_back(next);
                }
                if (std::none_of(members.begin(), members.end(), [&](uint64_t m) { return failed.count(m) != 0; }))
                    continue;
                const auto position = [&](uint64_t k) {
                    auto it = positions.find(k);
                    return it == positions.end() ? SIZE_MAX : it->second;
                };
                // The walk yields members in stack order; sorting returns them to the current
                // routing order before order_conflict_group sees them. Unknown keys would go last,
                // with position SIZE_MAX.
                std::stable_sort(members.begin(), members.end(),
                                 [&](uint64_t a, uint64_t b) { return position(a) < position(b); });
                const std::unordered_set<uint64_t> member_set(members.begin(), members.end());
                bool port_edge = false, other_edge = false;
                for (const ConflictEdge& edge : edges) {
                    if (!member_set.count(edge.failed) || !member_set.count(edge.other)) continue;
                    (edge.kind == 0 ? port_edge : other_edge) = true;
                }
                ConflictGroup group;
                // Lanes are staggered only where every conflict within the group is at a port.
                group.stagger = port_edge && !other_edge;
                // Must come before the next line, which moves members away.
                group.reroute_order = order_conflict_group(members, edges, failed, positions);
                group.members = std::move(members);
                // groups.size() is the index this group is about to take, so the map is filled
                // before the push.
                for (uint64_t m : group.members) group_of[m] = groups.size();
                groups.push_back(std::move(group));
            }
            if (groups.empty()) {
                stop_round();
                break;
            }

            std::vector<uint64_t> new_keys, reroute;
            std::vector<unsigned char> emitted(groups.size(), 0);
            // A whole group is emitted where its first member stood, and its other members are
            // then skipped. With keys A B C D E and a group ordered D, B, the new order is A D B C
            // E and the nets to reroute are D, B.
            for (uint64_t key : keys) {
                auto g = group_of.find(key);
                if (g == group_of.end()) {
                    new_keys.push_back(key);
                    continue;
                }
                if (emitted[g->second]) continue;
                emitted[g->second] = 1;
                const std::vector<uint64_t>& order = groups[g->second].reroute_order;
                new_keys.insert(new_keys.end(), order.begin(), order.end());
                reroute.insert(reroute.end(), order.begin(), order.end());
            }
            // The new order stays in force for later rounds, which start from it.
            keys.swap(new_keys);

            // Every reservation is taken away by the lanes it was made with:
            // nets that stay reserved are released before the lanes are reset
            // and reserved again after.
            const Flags was_reserved = reserved;
            release_all_lanes(reserved);
            reset_lanes();
            for (const ConflictGroup& group : groups) {
                if (!group.stagger) continue;
                const size_t m = group.reroute_order.size();
                for (size_t j = 0; j < m; ++j) {
                    const size_t* p = position_of(group.reroute_order[j]);
                    // Earlier nets in the group get longer lanes: for three nets and w = 10 the
                    // extensions are 20, 10 and 0, and the zero is skipped. The product is taken
                    // in 128 bits and held at INT64_MAX.
                    const __int128 v = static_cast<__int128>(m - 1 - j) * w;
                    if (!p || v <= 0) continue;
                    extend_target_lane(nets[*p], v > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v));
                    update_lane_cells(nets[*p]);
                }
            }
            const std::unordered_set<uint64_t> reroute_set(reroute.begin(), reroute.end());
            // Nets outside the reroute get their lanes back first, then the rerouted ones in their
            // new order. Both follow the staggering, so reservations are made with the extended
            // lanes.
            for (size_t i = 0; i < n; ++i)
                if (was_reserved[i] && !reroute_set.count(nets[i].key)) reserve_net_lanes(nets[i], reserved[i]);
            reserve_listed_lanes(reroute, reserved);

            // Rips up every placed net of the groups, including those that had succeeded, since
            // they may stand in the way of a failed one. The marks are removed using the stored
            // results, so this must precede route_keys, which is handed the same results.
            for (uint64_t key : reroute) {
                const size_t* p = position_of(key);
                if (!p || !placed[*p]) continue;
                router->mark_route_path(results[*p].path, false, key);
                router->mark_route_stubs(results[*p], false, s_bend_factory);
                placed[*p] = 0;
            }
            // Raised before routing, so the first reroute is pass 2. With three rounds allowed,
            // the flag for a further round is true, true, then false.
            ++counter;
            route_keys(reroute, results, attempted, placed, reserved, crossing_fixed, counter < max_reroute_rounds,
                       counter + 1);
            out.reroute_time_us += micros_since(round_start);
            last_round = counter + 1;
        } while (counter < max_reroute_rounds);
    }

    std::vector<OpticalRouterResult> collected;
    collected.reserve(keys.size());
    for (uint64_t key : keys) {
        const size_t* p = position_of(key);
        if (p && *p < results.size() && attempted[*p]) {
            // The result is moved out, so the totals below read it from collected and not from
            // results.
            collected.push_back(std::move(results[*p]));
        } else {
            OpticalRouterResult missing;
            missing.net_key = key;
            missing.failure_message = "Net was not routed.";
            collected.push_back(std::move(missing));
        }
        const OpticalRouterResult& r = collected.back();
        if (r.success) {
            ++out.successful_nets;
            out.total_crossings += r.num_crossings;
            out.total_cost += r.total_cost;
            out.worst_net_cost = std::max(out.worst_net_cost, r.total_cost);
        } else {
            ++out.failed_nets;
        }
    }

    const Clock::time_point cleanup_start = Clock::now();
    // Undoes what this call did to the router: the remaining reservations and the temporary
    // history cost.
    release_all_lanes(reserved);
    router->history_cost = history_cost;
    out.cleanup_time_us = micros_since(cleanup_start);
    out.route_all_time_us = micros_since(start);

    // Sorting by key hides the order the rounds arrived at, so output order does not depend on how
    // often nets were rerouted.
    std::sort(collected.begin(), collected.end(),
              [](const OpticalRouterResult& a, const OpticalRouterResult& b) { return a.net_key < b.net_key; });
    out.routes = std::move(collected);
    // The final report carries the number of the last pass, or of the round that stopped early.
    report_progress(last_round, out.successful_nets + out.failed_nets, out.total_nets, true);
    return out;
}

}  // namespace zelk
