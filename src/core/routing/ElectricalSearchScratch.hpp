#pragma once
// The records of the electrical path search and the scratch it keeps between
// calls, so that a search allocates only when it reaches further than any
// search before it; also the index of tracks by place its end points use.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "routing/LabelQueue.hpp"
#include "routing/TrackIndex.hpp"

namespace zelk {

// A point on a track with the cost of reaching it; cost -1 once dominated.
struct SearchLabel {
    uint64_t track;
    int64_t x, y;
    int64_t cost;
    int64_t predecessor;
    int64_t via;
};

// A step of the track graph as the search reads it, in eight bytes: the
// track stepped to (24 bits), what the step costs besides its length (via,
// turn to another kind of track), whether its junction has an owner, the via
// kind when below 15, and where it happens as the distance along the track
// stepped from from the start of its box (x0, or y0 on a vertical track; the
// point follows from the track's line). A step that does not fit (a far
// track, a point off either line or too far along) is `wide`: `along` then
// holds the track stepped to and the point is read from the crossings.
struct PackedStep {
    static constexpr uint32_t via = 1u << 24, turn = 1u << 25, owned = 1u << 26, wide = 1u << 27;
    static constexpr uint32_t to_mask = (1u << 24) - 1;
    static constexpr int via_shift = 28;
    static constexpr uint32_t via_unknown = 15;
    uint32_t head = 0;
    uint32_t along = 0;
};

// What the search reads of a track when it first meets it: its layer's
// width, its kind, and whether placed metal may own it (then the full
// usability test runs).
struct PackedTrack {
    int64_t width = 0;
    uint8_t kind = 0;
    bool may_be_owned = false;
};

// A track's entry cost as the routing driver keeps it while it routes, so
// that a search reads one record instead of the counters: the congestion
// terms (present and remembered use, times the width, at most the cost
// limit), how many groups claim the track and the first two of them, and
// what the packed record holds.
struct TrackCost {
    int64_t congestion = 0;
    int64_t width = 0;
    uint32_t claims = 0;
    uint32_t claimers[2] = {0, 0};
    uint8_t kind = 0;
    bool may_be_owned = false;
};

// What one search knows of a track, valid while `stamp` is the search's:
// whether the net may use it, its kind and entry cost, and the newest label
// placed on it: on a straight track a label beats a candidate that costs at
// least its cost plus the travel between them. `newest_reach` is that
// label's cost plus its distance from the track's line, `newest_along` its
// coordinate along the track.
struct SearchTrackState {
    uint32_t stamp = 0;
    bool usable = false;
    bool labelled = false;
    uint8_t kind = 0;
    int64_t entry_cost = 0;
    int64_t newest_along = 0, newest_reach = 0;
};

struct ElectricalSearchScratch {
    // Per track, its labels as (key, label index) sorted by key.
    std::vector<std::vector<std::pair<int64_t, uint64_t>>> lists;
    std::vector<uint64_t> touched;
    std::vector<char> targets;
    std::vector<SearchTrackState> states;
    uint32_t stamp = 0;
    std::vector<SearchLabel> labels;
    LabelQueue open;
    // The steps of track t are steps[step_begin[t]] to steps[step_begin[t + 1]],
    // in the order of the router's lists; with `track_info`, packed from the
    // graph of version `packed_version`.
    std::vector<uint64_t> step_begin;
    std::vector<PackedStep> steps;
    std::vector<PackedTrack> track_info;
    uint64_t packed_version = ~uint64_t(0);
    // The tracks near a point, for the end points of routes; built for the
    // graph of version `point_index_version`.
    std::unique_ptr<TrackIndex> point_index;
    uint64_t point_index_version = ~uint64_t(0);
    std::vector<uint64_t> near_point;
};

}  // namespace zelk
