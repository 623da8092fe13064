// The path search of one net over the track graph: A* over labels (a point on
// a track with its cost), pruned by dominance along each track, with the
// congestion-aware cost of entering a track.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <sstream>

#include "geometry/ContourMetrics.hpp"
#include "object/Units.hpp"
#include "routing/ElectricalRouter.hpp"

namespace zelk {

namespace {

// Costs stay far below the 64-bit limit so that sums of a few of them cannot
// overflow.
constexpr int64_t cost_limit = std::numeric_limits<int64_t>::max() / 8;

int64_t add_costs(int64_t a, int64_t b) noexcept { return std::min<int64_t>(cost_limit, a + b); }

int32_t saturate32(int64_t value) noexcept {
    return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t saturate_cost(__int128 value) noexcept { return int64_t(std::min<__int128>(value, cost_limit)); }

int64_t diagonal_length(int64_t dx) { return int64_t(std::ceil(double(dx < 0 ? -dx : dx) * sqrt2)); }

int64_t travel(const RoutingTrack& track, const Point& p, const Point& q) {
    const int64_t dx = p[0] - q[0];
    if (track.diagonal()) return diagonal_length(dx);
    const int64_t dy = p[1] - q[1];
    return (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
}

struct SearchLabel {
    uint64_t track;
    int64_t x, y;
    int64_t cost;
    int64_t predecessor;
    int64_t via;
};

struct OpenEntry {
    int64_t priority;
    int64_t cost;
    uint64_t label;
};

// Smaller priority first, then the larger cost, then the smaller label.
struct OpenLater {
    bool operator()(const OpenEntry& a, const OpenEntry& b) const noexcept {
        if (a.priority != b.priority) return a.priority > b.priority;
        if (a.cost != b.cost) return a.cost < b.cost;
        return a.label > b.label;
    }
};

constexpr uint64_t completion_bit = uint64_t(1) << 63;

}  // namespace

int64_t distance_to_target(const Bounds& box, const Point& p, const std::vector<Bounds>& targets, bool octile) {
    auto combine = [&](int64_t dx, int64_t dy) {
        if (!octile) return add_costs(dx, dy);
        const int64_t low = std::min(dx, dy), high = std::max(dx, dy);
        return add_costs(high, int64_t(std::floor(double(low) * 0.41421356237309515)));
    };
    if (targets.empty()) {
        const int64_t dx = p[0] < box.min[0] ? box.min[0] - p[0] : p[0] > box.max[0] ? p[0] - box.max[0] : 0;
        const int64_t dy = p[1] < box.min[1] ? box.min[1] - p[1] : p[1] > box.max[1] ? p[1] - box.max[1] : 0;
        return combine(dx, dy);
    }
    int64_t best = std::numeric_limits<int64_t>::max();
    for (const Bounds& t : targets) {
        const int64_t dx = t.min[0] > box.max[0] ? t.min[0] - box.max[0] : t.max[0] < box.min[0] ? box.min[0] - t.max[0] : 0;
        const int64_t dy = t.min[1] > box.max[1] ? t.min[1] - box.max[1] : t.max[1] < box.min[1] ? box.min[1] - t.max[1] : 0;
        best = std::min(best, combine(dx, dy));
    }
    return best;
}

int64_t ElectricalRouter::entry_cost(uint64_t track) const noexcept {
    const int64_t w = mesh->rules[tracks[track].layer].width;
    int64_t others = 0;
    if (track < occupants.size())
        for (uint32_t owner : occupants[track])
            if (uint64_t(owner) != current_id) ++others;
    auto at = [&](const std::vector<int32_t>& counter) { return track < counter.size() ? int64_t(counter[track]) : 0; };
    const int32_t present = saturate32(int64_t(saturate32(at(usage) + at(crossing_usage))) * penalty_factor);
    const int32_t history = saturate32(2 * int64_t(saturate32(at(usage_history) + at(crossing_history))));
    const int32_t booked = saturate32(4 * others);
    return saturate_cost(__int128(booked) * w + __int128(present) * w + __int128(history) * w);
}

ElectricalRouteResult ElectricalRouter::find_path(const ElectricalNet& net, std::vector<uint64_t>& route_tracks,
                                                  ErrorHandler& error, int64_t* total_cost) const {
    route_tracks.clear();
    const uint64_t layer_count = mesh->rules.size();
    if (std::max(uint64_t(net.source_layer), uint64_t(net.target_layer)) >= layer_count) {
        error.error("Routing layer index is out of range.");
        return {};
    }
    const uint64_t source_layer = uint64_t(net.source_layer), target_layer = uint64_t(net.target_layer);
    std::vector<Bounds> target_boxes;
    for (const Polygon& polygon : net.target_conductor) target_boxes.push_back(bounding_box(polygon.vertices()));

    auto end_tracks = [&](const std::vector<Polygon>& conductor, const Point& point, uint64_t layer) {
        if (conductor.empty()) return tracks_at(point[0], point[1], layer);
        std::vector<uint64_t> found;
        Point joined;
        for (uint64_t i = 0; i < tracks.size(); ++i)
            if (tracks[i].layer == layer && track_usable(i) && tracks[i].join_point(conductor, point, joined, settings))
                found.push_back(i);
        return found;
    };
    const std::vector<uint64_t> sources = end_tracks(net.source_conductor, net.source, source_layer);
    const std::vector<uint64_t> targets = end_tracks(net.target_conductor, net.target, target_layer);
    ElectricalSearchRecord* record = nullptr;
    if (trace) {
        trace->searches.push_back(ElectricalSearchRecord{});
        record = &trace->searches.back();
        record->owner = current_id;
        record->sources = sources;
        record->targets = targets;
    }
    auto unreachable = [&](const std::vector<Polygon>& conductor, const Point& point, uint64_t layer) {
        if (!conductor.empty()) return error.error("No track reaches the conductor this route was to join.");
        const std::string blocker = describe_blocker(point[0], point[1], layer);
        std::ostringstream text;
        text << "Routing endpoint (" << to_user_units(double(point[0])) << ", " << to_user_units(double(point[1]))
             << ") cannot be reached: ";
        if (blocker.empty())
            text << "no track runs through it.";
        else
            text << "no track leaves it clear of " << blocker << ".";
        error.error(text.str());
    };
    if (sources.empty()) {
        unreachable(net.source_conductor, net.source, source_layer);
        return {};
    }
    if (targets.empty()) {
        unreachable(net.target_conductor, net.target, target_layer);
        return {};
    }
    // Scratch kept between calls: per track its labels sorted by key, and the
    // target marks; both are emptied again before returning.
    search_lists_.resize(tracks.size());
    search_targets_.resize(tracks.size(), 0);
    for (uint64_t t : targets) search_targets_[t] = 1;
    struct Cleanup {
        const ElectricalRouter& router;
        const std::vector<uint64_t>& targets;
        ~Cleanup() {
            for (uint64_t t : router.search_touched_) router.search_lists_[t].clear();
            router.search_touched_.clear();
            for (uint64_t t : targets) router.search_targets_[t] = 0;
        }
    } cleanup{*this, targets};

    std::vector<SearchLabel> labels;
    std::priority_queue<OpenEntry, std::vector<OpenEntry>, OpenLater> open;
    const Point target = net.target;
    auto key_less = [](const std::pair<int64_t, uint64_t>& entry, int64_t key) { return entry.first < key; };

    auto relax = [&](uint64_t a, const Point& p, int64_t g, int64_t predecessor, int64_t via) {
        const RoutingTrack& track = tracks[a];
        const int64_t key = track.kind == 1 ? p[1] : p[0];
        auto& list = search_lists_[a];
        // Forward from the first key not below this one, then backward.
        size_t start = size_t(std::lower_bound(list.begin(), list.end(), key, key_less) - list.begin());
        for (size_t i = start; i < list.size();) {
            SearchLabel& other = labels[list[i].second];
            const int64_t d = travel(track, Point{other.x, other.y}, p);
            if (g >= add_costs(other.cost, d)) return;
            if (other.cost >= add_costs(g, d)) {
                other.cost = -1;
                list.erase(list.begin() + std::ptrdiff_t(i));
                continue;
            }
            if (track.line_of(Point{other.x, other.y}) == track.offset) break;
            ++i;
        }
        for (size_t i = start; i > 0;) {
            --i;
            SearchLabel& other = labels[list[i].second];
            const int64_t d = travel(track, Point{other.x, other.y}, p);
            if (g >= add_costs(other.cost, d)) return;
            if (other.cost >= add_costs(g, d)) {
                other.cost = -1;
                list.erase(list.begin() + std::ptrdiff_t(i));
                continue;
            }
            if (track.line_of(Point{other.x, other.y}) == track.offset) break;
        }
        const uint64_t index = labels.size();
        labels.push_back(SearchLabel{a, p[0], p[1], g, predecessor, via});
        if (list.empty()) search_touched_.push_back(a);
        // After the labels of an equal key.
        const auto after = std::upper_bound(list.begin(), list.end(), key,
                                            [](int64_t k, const std::pair<int64_t, uint64_t>& e) { return k < e.first; });
        list.insert(after, {key, index});
        const int64_t h = diagonal ? distance_to_target(Bounds{p, p}, target, target_boxes, true)
                                   : distance_to_target(track.box(), target, target_boxes, false);
        open.push(OpenEntry{add_costs(g, h), g, index});
    };

    for (uint64_t t : sources) {
        if (!track_usable(t)) continue;
        const int64_t g0 =
            !net.source_conductor.empty() ? 0 : (tracks[t].line_of(net.source) == tracks[t].offset ? 0 : 1);
        relax(t, net.source, g0, -1, -1);
    }

    int64_t final_label = -1, final_cost = -1;
    uint64_t expanded = 0;
    while (!open.empty()) {
        const OpenEntry entry = open.top();
        open.pop();
        if (entry.label & completion_bit) {
            final_label = int64_t(entry.label & ~completion_bit);
            final_cost = entry.cost;
            if (total_cost) *total_cost = entry.cost;
            break;
        }
        const SearchLabel label = labels[entry.label];
        if (entry.cost != label.cost) continue;
        ++expanded;
        const uint64_t t = label.track;
        const RoutingTrack& track = tracks[t];
        const Point here{label.x, label.y};
        const int64_t g = label.cost;
        if (search_targets_[t]) {
            int64_t c;
            if (net.target_conductor.empty()) {
                if (!track.diagonal()) {
                    const int64_t off_line = track.offset != (track.kind == 1 ? target[0] : target[1]) ? 1 : 0;
                    c = add_costs(add_costs(g, distance_to_target(Bounds{here, here}, target, {}, diagonal)), off_line);
                } else {
                    c = add_costs(g, diagonal_length(target[0] - here[0]));
                }
            } else {
                Point q;
                if (!track.join_point(net.target_conductor, here, q, settings)) continue;
                c = add_costs(g, travel(track, here, q));
            }
            open.push(OpenEntry{c, c, entry.label | completion_bit});
        }
        for (size_t j = 0; j < neighbours[t].size(); ++j) {
            const uint64_t u = neighbours[t][j];
            const int64_t v = step_vias[t][j];
            const Point& at = crossings[t][j];
            if (!track_usable(u)) continue;
            if (!junction_owners.empty() && t < junction_owners.size() && j < junction_owners[t].size()) {
                const uint32_t owner = junction_owners[t][j];
                if (owner != no_owner && uint64_t(owner) != current_id) continue;
            }
            const bool turn = tracks[u].kind != track.kind;
            if (turn_window && turn) {
                const int64_t coordinate = at[turn_axis ? 1 : 0];
                if (coordinate < turn_low || coordinate > turn_high) continue;
            }
            int64_t cost = add_costs(g, travel(track, here, at));
            if (turn) cost = add_costs(cost, 1);
            if (v != -1) cost = add_costs(cost, std::max<int64_t>(net.via_cost, 0));
            cost = add_costs(cost, entry_cost(u));
            relax(u, at, cost, int64_t(entry.label), v);
        }
    }
    if (record) {
        record->labels = labels.size();
        record->expanded = expanded;
    }
    if (final_label < 0) {
        error.error("No electrical route found between the given endpoints.");
        return {};
    }

    std::vector<uint64_t> chain;
    for (int64_t l = final_label; l >= 0; l = labels[size_t(l)].predecessor) chain.push_back(uint64_t(l));
    std::reverse(chain.begin(), chain.end());
    const size_t n = chain.size();
    for (uint64_t l : chain) route_tracks.push_back(labels[l].track);
    if (record) {
        record->tracks = route_tracks;
        record->cost = final_cost;
    }

    ElectricalRouteResult result;
    const RoutingTrack& first = tracks[labels[chain[0]].track];
    Point f = net.source;
    if (!net.source_conductor.empty()) {
        Point joined;
        if (first.join_point(net.source_conductor, net.source, joined, settings)) f = joined;
    }
    result.paths.push_back({f});
    result.path_layers.push_back(int64_t(source_layer));
    if (first.kind == 0) f[1] = first.offset;
    if (first.kind == 1) f[0] = first.offset;
    Point c = f;
    size_t i = 0;
    while (true) {
        if (result.paths.back().back() != c) result.paths.back().push_back(c);
        const int64_t via = labels[chain[i]].via;
        if (via != -1) {
            result.vias.push_back(ViaPlacement{c, int32_t(via)});
            result.paths.push_back({c});
            result.path_layers.push_back(int64_t(tracks[labels[chain[i]].track].layer));
        }
        ++i;
        while (i < n && tracks[labels[chain[i]].track].kind == tracks[labels[chain[i - 1]].track].kind &&
               tracks[labels[chain[i]].track].layer == tracks[labels[chain[i - 1]].track].layer)
            ++i;
        if (i >= n) break;
        c = Point{labels[chain[i]].x, labels[chain[i]].y};
    }
    const RoutingTrack& last = tracks[labels[chain[n - 1]].track];
    std::vector<Point>& tail = result.paths.back();
    if (net.target_conductor.empty()) {
        if (!last.diagonal() && c[0] != target[0] && c[1] != target[1]) {
            c = last.kind == 0 ? Point{target[0], c[1]} : Point{c[0], target[1]};
            tail.push_back(c);
        }
        if (c != target) tail.push_back(target);
    } else {
        Point q;
        if (last.join_point(net.target_conductor, c, q, settings)) tail.push_back(q);
    }
    for (std::vector<Point>& path : result.paths) {
        simplify_polyline(path);
        path.erase(std::unique(path.begin(), path.end()), path.end());
    }
    return result;
}

}  // namespace zelk
