/*
 * Puts channels, route candidates, metal boxes and net indices into repeatable orders, compares
 * track keys, and maintains disjoint sets of indices. The sorts are stable, so entries that
 * compare equal keep their incoming order. Sorting nets moves just the indices, which must be
 * valid positions in the net list. The set functions share a parent array in which a root is its
 * own parent.
 */
#include "routing/RouterOrders.hpp"

#include <algorithm>
#include <tuple>

namespace zelk {

int compare_track_keys(const TrackKey& a, const TrackKey& b) noexcept {
    const auto ka = std::tie(a.x, a.y, a.kind, a.layer);
    const auto kb = std::tie(b.x, b.y, b.kind, b.layer);
    return ka < kb ? -1 : kb < ka ? 1 : 0;
}

bool channel_less(const Channel& a, const Channel& b) noexcept {
    auto key = [](const Channel& c) {
        // Box as (x0, y0, x1, y1): across the line first, then the start along it.
        const int64_t values[4] = {c.box.min[0], c.box.min[1], c.box.max[0], c.box.max[1]};
        // Selects the axis along the line: kind 0 compares y0, y1, then x0, and any other kind
        // compares x0, x1, then y0.
        const size_t k = c.kind ? 1 : 0;
        return std::make_tuple(c.layer, c.kind, c.line, values[1 - k], values[3 - k], values[k]);
    };
    return key(a) < key(b);
}

void sort_channels(std::span<Channel> channels) {
    std::stable_sort(channels.begin(), channels.end(), channel_less);
}

void sort_route_candidates(std::span<RouteCandidate> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const RouteCandidate& a, const RouteCandidate& b) {
        if (a.length != b.length) return a.length < b.length;
        // At equal length a candidate without turns_end comes first.
        return !a.turns_end && b.turns_end;
    });
}

void sort_metal_boxes(std::span<NetMetalBox> boxes) {
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const NetMetalBox& a, const NetMetalBox& b) { return a.box.min[0] < b.box.min[0]; });
}

void sort_nets_by_coordinate(std::span<uint64_t> indices, const std::vector<ElectricalNet>& nets, int key) {
    const size_t axis = key ? 1 : 0;
    std::stable_sort(indices.begin(), indices.end(),
                     [&](uint64_t a, uint64_t b) { return nets[a].source[axis] < nets[b].source[axis]; });
}

void sort_nets_by_distance(std::span<uint64_t> indices, const std::vector<ElectricalNet>& nets) {
    auto distance = [&](uint64_t i) {
        const ElectricalNet& net = nets[i];
        // Differences are widened to 128 bits so that far apart coordinates cannot overflow. The
        // distance is the sum of both axes: (0, 0) to (3, -4) gives 7.
        const __int128 dx = __int128(net.target[0]) - net.source[0];
        const __int128 dy = __int128(net.target[1]) - net.source[1];
        return (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
    };
    std::stable_sort(indices.begin(), indices.end(), [&](uint64_t a, uint64_t b) { return distance(a) < distance(b); });
}

void sort_flagged_first(std::span<uint64_t> values, const std::vector<bool>& flags) {
    // Values beyond the end of flags count as not flagged.
    std::stable_partition(values.begin(), values.end(), [&](uint64_t v) { return v < flags.size() && flags[v]; });
}

uint64_t disjoint_set_root(std::vector<uint64_t>& parent, uint64_t a) noexcept {
    while (parent[a] != a) {
        // Each visited entry is pointed at its grandparent, which shortens later walks. In the
        // chain 3, 2, 1, 0 a search from 3 links 3 to 1 and ends at 0.
        parent[a] = parent[parent[a]];
        a = parent[a];
    }
    return a;
}

void disjoint_set_union(std::vector<uint64_t>& parent, uint64_t a, uint64_t b) noexcept {
    a = disjoint_set_root(parent, a);
    b = disjoint_set_root(parent, b);
    if (a == b) return;
    // The smaller root stays the root, so sets that start as single entries are always represented
    // by their smallest index, whatever the order of joins.
    if (a < b)
        parent[b] = a;
    else
        parent[a] = b;
}

}  // namespace zelk
