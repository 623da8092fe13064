// Routing nets one after another over the shared occupancy store: up to
// three searches per net, marks of placed routes, and trading a route that
// crosses other nets for a crossing-free one.
#include <algorithm>
#include <unordered_set>

#include "routing/BatchRouter.hpp"

namespace zelk {

// Marks or unmarks both the path and the stubs. Unmarking needs the same result that was marked,
// with net_key set, or traces of the route stay behind.
void BatchRouter::mark_result(const OpticalRouterResult& result, bool mark) {
    router->mark_route_path(result.path, mark, result.net_key);
    router->mark_route_stubs(result, mark, s_bend_factory);
}

void BatchRouter::search(BatchRouterNet& net, OpticalRouterResult& result, int64_t crossings, bool strict,
                         const SearchProgress& progress) {
    router->search(result, net.route_source, net.route_target, net.source_port, net.target_port, s_bend_factory,
                   crossings, strict, progress);
}

// Each placed route is marked before the next net is searched, so the order of keys decides who
// yields to whom. Results and flags are indexed by net position, not by place in keys, and must
// cover all nets.
void BatchRouter::route_keys(const std::vector<uint64_t>& keys, std::vector<OpticalRouterResult>& results,
                             Flags& attempted, Flags& placed, Flags& reserved, Flags& crossing_fixed, bool soft,
                             int32_t round) {
    const auto total = static_cast<int32_t>(std::min<size_t>(keys.size(), INT32_MAX));
    int32_t done = 0;
    for (uint64_t key : keys) {
        // Tested between nets; those not reached keep their earlier results and flags.
        if (router->interrupt.stopped()) return;
        const size_t* found = position_of(key);
        // An unknown key still counts as done, so that progress can reach the total.
        if (!found) {
            ++done;
            report_progress(round, done, total, false);
            continue;
        }
        const size_t p = *found;
        OpticalRouterResult alternative;
        SearchProgress progress;
        // Captures done by reference, so reports from within a search show the current count.
        // Without a callback the function stays empty.
        if (progress_callback)
            progress = [this, round, &done, total](int64_t) { report_progress(round, done, total, false); };
        OpticalRouterResult result = route_net(nets[p], reserved[p], soft, &alternative, progress);
        // A failure message in alternative is the sign that route_net also tried a crossing-free
        // search and it failed. If the trade succeeds, resolve_crossings has already marked and
        // stored both routes, so the rest of the loop body must be skipped.
        if (result.success && result.num_crossings > 0 && !alternative.failure_message.empty() &&
            resolve_crossings(p, result, alternative, results, attempted, placed, reserved, crossing_fixed,
                              progress)) {
            ++done;
            report_progress(round, done, total, false);
            continue;
        }
        if (result.success) {
            mark_result(result, true);
            placed[p] = 1;
        } else {
            placed[p] = 0;
        }
        attempted[p] = 1;
        results[p] = std::move(result);
        ++done;
        report_progress(round, done, total, false);
    }
}

// Only searches: marking the route is left to the caller. On success the net's lanes stay
// released, while on failure a reservation held at entry is restored.
OpticalRouterResult BatchRouter::route_net(BatchRouterNet& net, unsigned char& reserved, bool soft,
                                           OpticalRouterResult* alternative, const SearchProgress& progress) {
    OpticalRouterResult result;
    result.net_key = net.key;
    if (alternative) *alternative = OpticalRouterResult{};
    if (!net.error.empty()) {
        result.failure_message = net.error;
        result.source_port = net.source_port;
        result.target_port = net.target_port;
        return result;
    }
    const bool was_reserved = reserved != 0;
    // The net's own lanes are obstacles in the store and would otherwise stand in the way of its
    // own search.
    if (was_reserved) release_net_lanes(net, reserved);
    search(net, result, max_crossings, true, progress);
    // With a limit of 0 the first search was already crossing-free, so a second one would repeat
    // it.
    if (result.success && result.num_crossings > 0 && max_crossings != 0) {
        OpticalRouterResult plain;
        search(net, plain, 0, true, progress);
        if (plain.success) {
            // A tie goes to the route without crossings: at cost 10 each, plain replaces the
            // crossing one.
            if (result.total_cost >= plain.total_cost) result = std::move(plain);
        } else if (alternative) {
            *alternative = std::move(plain);
            alternative->net_key = net.key;
            alternative->source_port = net.source_port;
            alternative->target_port = net.target_port;
        }
    }
    result.net_key = net.key;
    result.source_port = net.source_port;
    result.target_port = net.target_port;
    // The relaxed search serves only to learn which nets are in the way. Its route is discarded
    // and the result remains a failure.
    if (soft && !result.success) {
        OpticalRouterResult relaxed;
        search(net, relaxed, max_crossings, false, progress);
        result.violating_nets = relaxed.violating_nets;
        if (result.blocking_nets.empty()) result.blocking_nets = relaxed.blocking_nets;
    }
    if (was_reserved && !result.success && !reserved && net.error.empty()) reserve_net_lanes(net, reserved);
    return result;
}

// Takes out one crossed net at a time, routes this net without crossings, then reroutes the other
// around it. The first pair that costs no more in total is kept; otherwise each attempt is undone
// and false lets the caller place the crossing route.
bool BatchRouter::resolve_crossings(size_t q, const OpticalRouterResult& crossing_result,
                                    const OpticalRouterResult& alternative, std::vector<OpticalRouterResult>& results,
                                    Flags& attempted, Flags& placed, Flags& reserved, Flags& crossing_fixed,
                                    const SearchProgress& progress) {
    const std::unordered_set<uint64_t> blocking(alternative.blocking_nets.begin(), alternative.blocking_nets.end());
    std::vector<uint64_t> candidates;
    for (const RouteSection& section : crossing_result.sections) {
        // For a crossing, value holds the key of the crossed net; -1 names none and is dropped
        // before the unsigned conversion turns it into a huge key.
        if (section.kind != PathEventKind::crossing || section.value == -1) continue;
        const auto key = static_cast<uint64_t>(section.value);
        // A candidate must be both crossed by the route and listed as blocking the crossing-free
        // search. A net crossed twice is taken once.
        if (!blocking.count(key) || std::find(candidates.begin(), candidates.end(), key) != candidates.end()) continue;
        const size_t* p = position_of(key);
        // A net already rerouted by such a trade is not moved again while its crossing_fixed flag
        // is set.
        if (!p || *p >= placed.size() || !placed[*p] || crossing_fixed[*p]) continue;
        candidates.push_back(key);
    }
    if (candidates.empty()) return false;
    BatchRouterNet& net_q = nets[q];
    for (uint64_t c : candidates) {
        const size_t p = *position_of(c);
        if (p == q || p >= results.size() || !attempted[p] || !results[p].success) continue;
        const OpticalRouterResult old = results[p];
        const bool saved = reserved[p] != 0;
        mark_result(old, false);
        placed[p] = 0;
        // With its route gone, the other net's lanes are reserved again so that the new route does
        // not close off its ports.
        if (!reserved[p] && nets[p].error.empty()) reserve_net_lanes(nets[p], reserved[p]);

        OpticalRouterResult y;
        search(net_q, y, 0, true, progress);
        y.net_key = net_q.key;
        y.source_port = net_q.source_port;
        y.target_port = net_q.target_port;
        if (y.success) {
            mark_result(y, true);
            placed[q] = 1;
            // The new route is already marked, so this search has to go around it. route_net
            // releases the lanes reserved above and puts them back if it fails.
            OpticalRouterResult z = route_net(nets[p], reserved[p], false, nullptr, progress);
            // Compares both nets together: 12 + 8 before against 11 + 9 after is accepted, 11 + 10
            // is not.
            if (z.success && crossing_result.total_cost + old.total_cost >= y.total_cost + z.total_cost) {
                mark_result(z, true);
                router->add_route_history(old, 1);
                crossing_fixed[p] = 1;
                placed[p] = 1;
                attempted[p] = 1;
                results[p] = std::move(z);
                attempted[q] = 1;
                results[q] = std::move(y);
                return true;
            }
            // Undoes the attempt so that the next candidate starts from the same state. The
            // rerouted path of the other net was never marked, so only this one needs unmarking.
            mark_result(y, false);
            placed[q] = 0;
        }
        // The lanes may or may not be reserved here, depending on how far the attempt got, so the
        // flag decides. They go before the old route is marked again, and return only if they were
        // held at the start.
        if (reserved[p]) release_net_lanes(nets[p], reserved[p]);
        mark_result(old, true);
        placed[p] = 1;
        if (saved && !reserved[p] && nets[p].error.empty()) reserve_net_lanes(nets[p], reserved[p]);
    }
    return false;
}

}  // namespace zelk
