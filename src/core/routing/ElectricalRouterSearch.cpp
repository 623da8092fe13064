// The path search of one net over the track graph: A* over labels (a point on
// a track with its cost), pruned by dominance along each track, with the
// congestion-aware cost of entering a track.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include "geometry/ContourMetrics.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "routing/ElectricalRouter.hpp"

namespace zelk {

namespace {

// Costs stay far below the 64-bit limit so that sums of a few of them cannot
// overflow.
constexpr int64_t cost_limit = std::numeric_limits<int64_t>::max() / 8;

// Below this, sums of two costs and a length inside the routing area cannot
// reach the limit.
constexpr int64_t exact_bound = cost_limit / 4;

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

// A point's coordinate along a track of the kind: y on a vertical track, x
// on the others.
int64_t along_of(uint64_t kind, const Point& p) noexcept { return kind == 1 ? p[1] : p[0]; }

// The point of the track's line at a coordinate along it (wrapping, so that
// a check against the real point decides, never overflow).
Point on_line(const RoutingTrack& track, int64_t along) noexcept {
    const uint64_t a = uint64_t(along), c = uint64_t(track.offset);
    switch (track.kind) {
        case 0: return {along, track.offset};
        case 1: return {track.offset, along};
        case 2: return {along, int64_t(a - c)};
        default: return {along, int64_t(c - a)};
    }
}

// Where coordinates along a track start: the box's x0, or y0 on a vertical
// track.
int64_t along_base(const RoutingTrack& track) noexcept { return track.kind == 1 ? track.y0 : track.x0; }

// The steps of every track in one array, as the expansion reads them.
void pack_steps(const ElectricalRouter& router, ElectricalSearchScratch& scratch) {
    const std::vector<RoutingTrack>& tracks = router.tracks;
    const size_t n = std::min(tracks.size(), router.neighbours.size());
    size_t total = 0;
    for (size_t t = 0; t < n; ++t) total += router.neighbours[t].size();
    std::vector<uint64_t> begin(tracks.size() + 1, 0);
    std::vector<PackedStep> steps(total);
    size_t k = 0;
    for (size_t t = 0; t < n; ++t) {
        begin[t] = k;
        const RoutingTrack& from = tracks[t];
        const __int128 base = along_base(from);
        const bool owners = t < router.junction_owners.size();
        for (size_t j = 0; j < router.neighbours[t].size(); ++j, ++k) {
            const uint64_t u = router.neighbours[t][j];
            const Point& at = router.crossings[t][j];
            const int64_t via = router.step_vias[t][j];
            uint32_t head = 0;
            if (via != -1) {
                head |= PackedStep::via;
                const uint32_t code = via >= 0 && via < int64_t(PackedStep::via_unknown) ? uint32_t(via)
                                                                                           : PackedStep::via_unknown;
                head |= code << PackedStep::via_shift;
            }
            if (tracks[u].kind != from.kind) head |= PackedStep::turn;
            if (owners && j < router.junction_owners[t].size() && router.junction_owners[t][j] != no_owner)
                head |= PackedStep::owned;
            const __int128 along = __int128(along_of(from.kind, at)) - base;
            const bool fits = u <= PackedStep::to_mask && along >= 0 && along <= __int128(UINT32_MAX) &&
                              on_line(from, along_of(from.kind, at)) == at &&
                              tracks[u].line_of(at) == tracks[u].offset;
            PackedStep& step = steps[k];
            if (fits) {
                step.head = head | uint32_t(u);
                step.along = uint32_t(along);
            } else {
                step.head = head | PackedStep::wide;
                step.along = uint32_t(u);
            }
        }
    }
    for (size_t t = n; t <= tracks.size(); ++t) begin[t] = k;
    std::vector<PackedTrack> info(tracks.size());
    for (size_t t = 0; t < tracks.size(); ++t) {
        info[t].width = router.mesh->rules[tracks[t].layer].width;
        info[t].kind = uint8_t(tracks[t].kind);
        info[t].may_be_owned = t < router.track_owners.size() && !router.track_owners[t].empty();
    }
    scratch.step_begin.swap(begin);
    scratch.steps.swap(steps);
    scratch.track_info.swap(info);
}

// The entry cost of a track whose layer has width w.
int64_t entry_cost_of(const ElectricalRouter& router, uint64_t track, int64_t w) noexcept {
    int64_t others = 0;
    if (track < router.occupants.size())
        for (uint32_t owner : router.occupants[track])
            if (uint64_t(owner) != router.current_id) ++others;
    auto at = [&](const std::vector<int32_t>& counter) { return track < counter.size() ? int64_t(counter[track]) : 0; };
    const int32_t present = saturate32(int64_t(saturate32(at(router.usage) + at(router.crossing_usage))) *
                                       router.penalty_factor);
    const int32_t history = saturate32(2 * int64_t(saturate32(at(router.usage_history) + at(router.crossing_history))));
    const int32_t booked = saturate32(4 * others);
    return saturate_cost(__int128(booked) * w + __int128(present) * w + __int128(history) * w);
}

constexpr uint64_t completion_bit = uint64_t(1) << 63;

int64_t combined_distance(int64_t dx, int64_t dy, bool octile) noexcept {
    if (!octile) return add_costs(dx, dy);
    const int64_t low = std::min(dx, dy), high = std::max(dx, dy);
    return add_costs(high, int64_t(std::floor(double(low) * 0.41421356237309515)));
}

// The distance from a box to a point, as the search estimates it towards a
// target point.
inline int64_t distance_to_point(const Bounds& box, const Point& p, bool octile) noexcept {
    const int64_t dx = p[0] < box.min[0] ? box.min[0] - p[0] : p[0] > box.max[0] ? p[0] - box.max[0] : 0;
    const int64_t dy = p[1] < box.min[1] ? box.min[1] - p[1] : p[1] > box.max[1] ? p[1] - box.max[1] : 0;
    return combined_distance(dx, dy, octile);
}

}  // namespace

int64_t distance_to_target(const Bounds& box, const Point& p, const std::vector<Bounds>& targets, bool octile) {
    if (targets.empty()) return distance_to_point(box, p, octile);
    int64_t best = std::numeric_limits<int64_t>::max();
    for (const Bounds& t : targets) {
        const int64_t dx = t.min[0] > box.max[0] ? t.min[0] - box.max[0] : t.max[0] < box.min[0] ? box.min[0] - t.max[0] : 0;
        const int64_t dy = t.min[1] > box.max[1] ? t.min[1] - box.max[1] : t.max[1] < box.min[1] ? box.min[1] - t.max[1] : 0;
        best = std::min(best, combined_distance(dx, dy, octile));
    }
    return best;
}

// Within a pass only the present use changes; the counters are sized to the
// tracks while the driver routes.
void ElectricalRouter::refresh_track_cost(uint64_t track) {
    TrackCost& cost = track_costs_[track];
    const int32_t present =
        saturate32(int64_t(saturate32(int64_t(usage[track]) + crossing_usage[track])) * penalty_factor);
    cost.congestion = saturate_cost(__int128(present) * cost.width + __int128(track_histories_[track]) * cost.width);
}

void ElectricalRouter::refresh_track_costs() {
    track_costs_.resize(tracks.size());
    track_histories_.resize(tracks.size());
    for (uint64_t t = 0; t < tracks.size(); ++t) {
        TrackCost& cost = track_costs_[t];
        cost.width = mesh->rules[tracks[t].layer].width;
        cost.kind = uint8_t(tracks[t].kind);
        cost.may_be_owned = t < track_owners.size() && !track_owners[t].empty();
        track_histories_[t] = saturate32(2 * int64_t(saturate32(int64_t(usage_history[t]) + crossing_history[t])));
        const std::vector<uint32_t>& claims = occupants[t];
        cost.claims = uint32_t(std::min<size_t>(claims.size(), UINT32_MAX));
        for (size_t k = 0; k < 2; ++k) cost.claimers[k] = k < claims.size() ? claims[k] : 0;
        refresh_track_cost(t);
    }
}

int64_t ElectricalRouter::entry_cost(uint64_t track) const noexcept {
    return entry_cost_of(*this, track, mesh->rules[tracks[track].layer].width);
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
        TextStream text;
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
    // Scratch kept between calls: per track its labels sorted by key, the
    // target marks and what the search learnt of each track; lists and marks
    // are emptied again before returning, states expire with the stamp.
    ElectricalSearchScratch& scratch = search_;
    scratch.lists.resize(tracks.size());
    scratch.targets.resize(tracks.size(), 0);
    if (scratch.states.size() != tracks.size()) scratch.states.assign(tracks.size(), SearchTrackState{});
    if (++scratch.stamp == 0) {
        for (SearchTrackState& state : scratch.states) state.stamp = 0;
        scratch.stamp = 1;
    }
    const uint32_t stamp = scratch.stamp;
    if (scratch.packed_version != graph_version_ || scratch.step_begin.size() != tracks.size() + 1) {
        pack_steps(*this, scratch);
        scratch.packed_version = graph_version_;
    }
    for (uint64_t t : targets) scratch.targets[t] = 1;
    std::vector<SearchLabel>& labels = scratch.labels;
    LabelQueue& open = scratch.open;
    labels.clear();
    open.clear();
    struct Cleanup {
        ElectricalSearchScratch& scratch;
        const std::vector<uint64_t>& targets;
        ~Cleanup() {
            for (uint64_t t : scratch.touched) scratch.lists[t].clear();
            scratch.touched.clear();
            for (uint64_t t : targets) scratch.targets[t] = 0;
        }
    } cleanup{scratch, targets};

    // What the search learns of a track when it first meets it.
    auto first_meeting = [&](SearchTrackState& state, uint64_t t) {
        state.stamp = stamp;
        state.labelled = false;
        if (track_costs_current_) {
            // The counters' terms as the driver keeps them, and the groups
            // other than this one booked on the track.
            const TrackCost& cost = track_costs_[t];
            state.kind = cost.kind;
            state.usable = (usable.empty() || usable[t]) && (!cost.may_be_owned || track_usable(t));
            int64_t others = 0;
            if (cost.claims <= 2)
                for (uint32_t k = 0; k < cost.claims; ++k) others += uint64_t(cost.claimers[k]) != current_id;
            else
                for (uint32_t owner : occupants[t]) others += uint64_t(owner) != current_id;
            state.entry_cost =
                state.usable ? saturate_cost(__int128(saturate32(4 * others)) * cost.width + cost.congestion) : 0;
        } else {
            const PackedTrack& info = scratch.track_info[t];
            state.usable = (usable.empty() || usable[t]) && (!info.may_be_owned || track_usable(t));
            state.kind = info.kind;
            state.entry_cost = state.usable ? entry_cost_of(*this, t, info.width) : 0;
        }
    };
    SearchTrackState* const states = scratch.states.data();
    auto state_of = [&](uint64_t t) -> SearchTrackState& {
        SearchTrackState& state = states[t];
        if (state.stamp != stamp) [[unlikely]]
            first_meeting(state, t);
        return state;
    };

    // On straight tracks a candidate is refused exactly when some label of
    // the track costs no more than it less the travel between them, and
    // refusals change nothing; so a candidate that the newest label of its
    // track already beats can be dropped unseen. This holds while no sum of
    // costs saturates: the search stops relying on it once a cost nears the
    // limit or when the routing area (with the reach of a start off its
    // track) is so large that lengths might.
    __int128 span = __int128(mesh->bounds.max[0]) - mesh->bounds.min[0] + mesh->bounds.max[1] - mesh->bounds.min[1];
    for (const RoutingRule& rule : mesh->rules) span += __int128(rule.width) + rule.spacing;
    bool exact = 2 * span < exact_bound;

    const Point target = net.target;
    auto key_less = [](const std::pair<int64_t, uint64_t>& entry, int64_t key) { return entry.first < key; };

    auto relax = [&](uint64_t a, const Point& p, int64_t g, int64_t predecessor, int64_t via) {
        const RoutingTrack& track = tracks[a];
        const int64_t key = track.kind == 1 ? p[1] : p[0];
        auto& list = scratch.lists[a];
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
        if (list.empty()) scratch.touched.push_back(a);
        // After the labels of an equal key.
        const auto after = std::upper_bound(list.begin(), list.end(), key,
                                            [](int64_t k, const std::pair<int64_t, uint64_t>& e) { return k < e.first; });
        list.insert(after, {key, index});
        SearchTrackState& state = state_of(a);
        if (track.kind < 2) {
            const int64_t gap = track.line_of(p) - track.offset;
            state.labelled = true;
            state.newest_along = along_of(track.kind, p);
            state.newest_reach = g + (gap < 0 ? -gap : gap);
        }
        const Bounds from = diagonal ? Bounds{p, p} : track.box();
        const int64_t h = target_boxes.empty() ? distance_to_point(from, target, diagonal)
                                               : distance_to_target(from, target, target_boxes, diagonal);
        open.push(OpenEntry{add_costs(g, h), g, index, a});
    };

    for (uint64_t t : sources) {
        if (!track_usable(t)) continue;
        const int64_t g0 =
            !net.source_conductor.empty() ? 0 : (tracks[t].line_of(net.source) == tracks[t].offset ? 0 : 1);
        relax(t, net.source, g0, -1, -1);
    }

    const int64_t via_cost = std::max<int64_t>(net.via_cost, 0);
    const int64_t step_via_cost = std::min(via_cost, cost_limit);
    constexpr int turn_bit = std::countr_zero(PackedStep::turn), via_bit = std::countr_zero(PackedStep::via);
    int64_t final_label = -1, final_cost = -1;
    uint64_t expanded = 0, examined = 0;
    while (!open.empty()) {
        if (interrupt.poll()) {
            interrupt.report(error, "Electrical routing");
            return {};
        }
        const OpenEntry entry = open.pop();
        if (entry.label & completion_bit) {
            final_label = int64_t(entry.label & ~completion_bit);
            final_cost = entry.cost;
            if (total_cost) *total_cost = entry.cost;
            break;
        }
        // The next entry is likely the one at the top now: its label, and the
        // steps of its track, which lie anywhere in the graph.
        if (!open.empty()) {
            if (!(open.front().label & completion_bit)) __builtin_prefetch(&labels[open.front().label]);
            const uint64_t n = open.front().track;
            const PackedStep* next = scratch.steps.data() + scratch.step_begin[n];
            __builtin_prefetch(next);
            if (scratch.step_begin[n + 1] - scratch.step_begin[n] > 8) __builtin_prefetch(next + 8);
        }
        const SearchLabel label = labels[entry.label];
        if (entry.cost != label.cost) continue;
        ++expanded;
        const uint64_t t = label.track;
        const RoutingTrack& track = tracks[t];
        const Point here{label.x, label.y};
        const int64_t g = label.cost;
        if (scratch.targets[t]) {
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
            open.push(OpenEntry{c, c, entry.label | completion_bit, t});
        }
        // Travel along this track to a point of its line: the difference of
        // the coordinates along it, plus the label's distance from the line
        // (a start label may lie off it).
        const uint64_t kind = track.kind;
        const bool diagonal_track = kind >= 2;
        const int64_t offset = track.offset;
        const int64_t here_along = along_of(kind, here);
        const int64_t here_gap = diagonal_track ? 0 : std::abs(track.line_of(here) - offset);
        const int64_t base = along_base(track);
        const PackedStep* step = scratch.steps.data() + scratch.step_begin[t];
        const size_t step_count = size_t(scratch.step_begin[t + 1] - scratch.step_begin[t]);
        examined += step_count;
        // The tracks stepped to lie anywhere in the state table: ask for
        // them a few steps ahead.
        constexpr size_t ahead = 8;
        for (size_t j = 0; j < std::min(ahead, step_count); ++j)
            __builtin_prefetch(states + (step[j].head & PackedStep::to_mask));
        for (size_t j = 0; j < step_count; ++j, ++step) {
            if (j + ahead < step_count) __builtin_prefetch(states + (step[ahead].head & PackedStep::to_mask));
            const uint32_t head = step->head;
            const bool wide = head & PackedStep::wide;
            const uint64_t u = wide ? step->along : (head & PackedStep::to_mask);
            const SearchTrackState& state = state_of(u);
            if (!state.usable) continue;
            if ((head & PackedStep::owned) && uint64_t(junction_owners[t][j]) != current_id) continue;
            const int64_t along = base + int64_t(step->along);
            const bool turn = head & PackedStep::turn;
            if (turn_window && turn) {
                const Point at = wide ? crossings[t][j] : on_line(track, along);
                const int64_t coordinate = at[turn_axis ? 1 : 0];
                if (coordinate < turn_low || coordinate > turn_high) continue;
            }
            int64_t length;
            if (wide) [[unlikely]]
                length = travel(track, here, crossings[t][j]);
            else if (diagonal_track)
                length = diagonal_length(along - here_along);
            else
                length = std::abs(along - here_along) + here_gap;
            // Every term is at least 0 and at most the limit, so one
            // saturation of the sum is the saturation after each addition;
            // the flags select their terms without a branch.
            const int64_t cost =
                std::min(cost_limit, g + std::min(length, cost_limit) + int64_t((head >> turn_bit) & 1) +
                                         (step_via_cost & -int64_t((head >> via_bit) & 1)) + state.entry_cost);
            if (cost >= exact_bound) exact = false;
            if (exact && state.labelled && !wide) {
                // The crossing's coordinate along the track stepped to, read
                // off this track's line without forming the point.
                const bool vertical_target = state.kind == 1;
                int64_t target_along;
                if (!diagonal_track) [[likely]]
                    target_along = vertical_target == (kind == 1) ? along : offset;
                else if (!vertical_target)
                    target_along = along;
                else
                    target_along = kind == 2 ? int64_t(uint64_t(along) - uint64_t(offset))
                                             : int64_t(uint64_t(offset) - uint64_t(along));
                if (cost >= state.newest_reach + std::abs(target_along - state.newest_along)) continue;
            }
            int64_t via = -1;
            if (head & PackedStep::via) {
                const uint32_t code = head >> PackedStep::via_shift;
                via = code == PackedStep::via_unknown ? step_vias[t][j] : int64_t(code);
            }
            relax(u, wide ? crossings[t][j] : on_line(track, along), cost, int64_t(entry.label), via);
        }
        // The steps of the track at the top have arrived by now unless the
        // top changed: ask for the states of its first steps while the open
        // list pops.
        if (!open.empty()) {
            const uint64_t n = open.front().track;
            const PackedStep* next = scratch.steps.data() + scratch.step_begin[n];
            const size_t count = std::min(ahead, size_t(scratch.step_begin[n + 1] - scratch.step_begin[n]));
            for (size_t j = 0; j < count; ++j) __builtin_prefetch(states + (next[j].head & PackedStep::to_mask));
        }
    }
    if (record) {
        record->labels = labels.size();
        record->expanded = expanded;
        record->steps = examined;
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
