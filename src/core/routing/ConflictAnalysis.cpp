// The conflict analysis of the reroute rounds: the placed nets in front of a
// failed net's target port, the placed nets of the search's lists, the edges
// between them and the order in which a conflict group is routed again.
#include <algorithm>
#include <climits>
#include <unordered_map>

#include "routing/BatchRouter.hpp"

namespace zelk {

// Keeps one edge per ordered pair, with the smallest (kind, index): after (1, 0), a call with (0,
// 7) replaces it and a later (0, 9) changes nothing. The pair (b, a) is a separate edge.
void add_conflict_edge(std::vector<ConflictEdge>& edges, uint64_t a, uint64_t b, uint8_t kind, uint64_t index) {
    if (a == b) return;
    for (ConflictEdge& edge : edges) {
        if (edge.failed != a || edge.other != b) continue;
        if (kind < edge.kind || (kind == edge.kind && index < edge.index)) {
            edge.kind = kind;
            edge.index = index;
        }
        return;
    }
    edges.push_back({a, b, kind, index});
}

// Scans the cells of the target's lane, widened sideways, and records for each other placed net
// its nearest cell and the number of cells where it was found; the result runs from nearest to
// farthest. The list is empty when the direction does not snap to an axis.
std::vector<PortBlocker> BatchRouter::find_port_blockers(const BatchRouterNet& net, const Flags& placed) const {
    const OpticalRouter& r = *router;
    const Bounds& lane = net.lanes[1];
    CellBox window = r.box_to_cells(lane.min[0], lane.min[1], lane.max[0], lane.max[1]);
    const int64_t G = r.grid_size;
    const int64_t K = r.crossing_stamp.empty() ? 0 : r.crossing_extent();
    // Half of the larger of crossing extent and grid size, rounded up to whole cells: with G =
    // 1000 and K = 5000 it is 6999 / 2000 = 3, and without a crossing it is 1.
    const auto grow = static_cast<int32_t>(std::min<int64_t>((2 * G + std::max(K, G) - 1) / (2 * G), INT32_MAX / 4));
    const int32_t d = snap_direction(net.route_target.input_direction + 180).direction;
    if (!is_axis_direction(d)) return {};
    const int axis = d == 0 || d == 180 ? 1 : 0;
    window.min[axis] = static_cast<int32_t>(std::max<int64_t>(int64_t(window.min[axis]) - grow, INT32_MIN));
    window.max[axis] = static_cast<int32_t>(std::min<int64_t>(int64_t(window.max[axis]) + grow, INT32_MAX));
    const Cell P = r.point_to_cell(net.route_target.center);

    std::vector<PortBlocker> blockers;
    std::unordered_map<uint64_t, size_t> seen;
    std::unordered_set<NetKey> nets_here;
    // The counters have 64 bits because the window may reach INT32_MAX, where a 32-bit counter
    // would overflow on its last increment.
    for (int64_t y = window.min[1]; y <= window.max[1]; ++y) {
        for (int64_t x = window.min[0]; x <= window.max[0]; ++x) {
            int64_t distance = 0, lateral = 0;
            switch (d) {
                case 0:
                    distance = x - P[0];
                    lateral = y - P[1];
                    break;
                case 90:
                    distance = y - P[1];
                    lateral = x - P[0];
                    break;
                case 180:
                    distance = P[0] - x;
                    lateral = y - P[1];
                    break;
                default:
                    distance = P[1] - y;
                    lateral = x - P[0];
                    break;
            }
            // Cells behind the port are left out; those level with it have distance 0 and count.
            if (distance < 0) continue;
            if (lateral < 0) lateral = -lateral;
            nets_here.clear();
            r.occupancy.nets_at({static_cast<int32_t>(x), static_cast<int32_t>(y)}, 0x1F, nets_here);
            // Distinct nets of the cell, in key order.
            std::vector<uint64_t> ordered(nets_here.begin(), nets_here.end());
            std::sort(ordered.begin(), ordered.end());
            for (uint64_t other : ordered) {
                if (other == net.key) continue;
                const size_t* p = position_of(other);
                if (!p || *p >= placed.size() || !placed[*p]) continue;
                const auto dist = static_cast<int32_t>(std::min<int64_t>(distance, INT32_MAX));
                const auto lat = static_cast<int32_t>(std::min<int64_t>(lateral, INT32_MAX));
                // seen holds indices into blockers, which stay valid because sorting waits until
                // the scan has ended.
                auto [it, added] = seen.try_emplace(other, blockers.size());
                if (added) {
                    blockers.push_back({other, dist, lat, 1});
                    continue;
                }
                PortBlocker& b = blockers[it->second];
                ++b.hits;
                if (dist < b.distance || (dist == b.distance && lat < b.lateral)) {
                    b.distance = dist;
                    b.lateral = lat;
                }
            }
        }
    }
    // The net key settles the last ties, so the order does not depend on the scan.
    std::sort(blockers.begin(), blockers.end(), [](const PortBlocker& a, const PortBlocker& b) {
        if (a.distance != b.distance) return a.distance < b.distance;
        if (a.lateral != b.lateral) return a.lateral < b.lateral;
        if (a.hits != b.hits) return a.hits > b.hits;
        return a.net < b.net;
    });
    return blockers;
}

std::vector<uint64_t> BatchRouter::placed_keys(const std::vector<uint64_t>& keys, const Flags& placed) const {
    std::vector<uint64_t> kept;
    for (uint64_t key : keys) {
        // Unknown keys and positions beyond the flags are dropped, just like nets that are not
        // placed.
        const size_t* p = position_of(key);
        if (p && *p < placed.size() && placed[*p]) kept.push_back(key);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

// Topological order in which an edge puts its failed net before the other one. Among the nets that
// are free, those in the failed set come first, then lower priority values, then earlier
// positions. A cycle is broken by the best of the nets left.
std::vector<uint64_t> BatchRouter::order_conflict_group(
    const std::vector<uint64_t>& members, const std::vector<ConflictEdge>& edges,
    const std::unordered_set<uint64_t>& failed, const std::unordered_map<uint64_t, size_t>& positions) const {
    struct State {
        uint64_t in_degree = 0;
        uint64_t priority = UINT64_MAX;
        bool output = false;
        std::vector<uint64_t> successors;
    };
    std::unordered_map<uint64_t, State> states;
    states.reserve(members.size());
    for (uint64_t m : members) states.try_emplace(m);
    for (const ConflictEdge& edge : edges) {
        auto a = states.find(edge.failed), b = states.find(edge.other);
        if (a == states.end() || b == states.end()) continue;
        a->second.successors.push_back(edge.other);
        ++b->second.in_degree;
        if (edge.kind == 0) {
            // Edge index 3 gives the failed net 6 and the other 7, so the failed net leads within
            // an edge and lower indices lead across edges. Large indices saturate at UINT64_MAX -
            // 1, which leaves room for the + 1.
            const uint64_t twice = edge.index > UINT64_MAX / 2 ? UINT64_MAX - 1 : 2 * edge.index;
            a->second.priority = std::min(a->second.priority, twice);
            b->second.priority = std::min(b->second.priority, twice + 1);
        }
    }
    const auto position = [&](uint64_t key) {
        auto it = positions.find(key);
        return it == positions.end() ? SIZE_MAX : it->second;
    };
    const auto before = [&](uint64_t x, uint64_t y) {
        const bool fx = failed.count(x) != 0, fy = failed.count(y) != 0;
        if (fx != fy) return fx;
        const uint64_t px = states[x].priority, py = states[y].priority;
        if (px != py) return px < py;
        const size_t ix = position(x), iy = position(y);
        if (ix != iy) return ix < iy;
        return x < y;
    };
    std::vector<uint64_t> ready, order;
    for (uint64_t m : members)
        if (states[m].in_degree == 0) ready.push_back(m);
    // Counts distinct members: a net listed twice has one state and is output once, so
    // members.size() might never be reached.
    size_t remaining = states.size();
    while (order.size() < remaining) {
        // No free net while some remain means a cycle, so all nets left become candidates,
        // whatever their in-degree.
        if (ready.empty())
            for (uint64_t m : members)
                if (!states[m].output) ready.push_back(m);
        std::sort(ready.begin(), ready.end(), before);
        const uint64_t x = ready.front();
        ready.erase(ready.begin());
        State& sx = states[x];
        // A net queued by the cycle step can be queued again once its in-degree reaches zero; the
        // second entry is skipped here.
        if (sx.output) continue;
        sx.output = true;
        order.push_back(x);
        for (uint64_t s : sx.successors) {
            State& ss = states[s];
            if (ss.in_degree > 0) --ss.in_degree;
            if (ss.in_degree == 0 && !ss.output) ready.push_back(s);
        }
    }
    return order;
}

}  // namespace zelk
