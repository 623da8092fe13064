#pragma once
// The fixed orders in which the electrical router's stages sort their
// records (all stable: equal keys keep the order they were made in), and the
// disjoint-set union that groups nets.
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/Box.hpp"
#include "geometry/Polygon.hpp"
#include "routing/ElectricalNet.hpp"

namespace zelk {

// A track's start or end point with its kind and layer, as the track build
// keys its map of end points.
struct TrackKey {
    int64_t x = 0;
    int64_t y = 0;
    uint64_t kind = 0;
    uint64_t layer = 0;
};

// A candidate track position between two neighbouring obstacles: the line
// (y for kind 0, x for kind 1) on which one track fits, and the passage.
struct Channel {
    uint64_t layer = 0;
    uint64_t kind = 0;
    int64_t line = 0;
    Bounds box{};

    friend bool operator==(const Channel&, const Channel&) = default;
};

// A corner-straightening candidate.
struct RouteCandidate {
    double length = 0;
    bool turns_end = false;
    std::vector<Point> points;
};

// The box of one own-metal polygon of a net, for the sweep that groups nets.
struct NetMetalBox {
    uint64_t net = 0;
    uint64_t layer = 0;
    Bounds box{};
    const Polygon* polygon = nullptr;
};

// -1, 0 or +1: by x, y (signed), then kind and layer (unsigned).
int compare_track_keys(const TrackKey& a, const TrackKey& b) noexcept;

// By layer and kind, then the line, then the box across the line (min, max)
// and its minimum along it.
bool channel_less(const Channel& a, const Channel& b) noexcept;
void sort_channels(std::span<Channel> channels);

// Shorter first; of equal lengths, those that keep the ends first.
void sort_route_candidates(std::span<RouteCandidate> candidates);

// By the box's minimum x.
void sort_metal_boxes(std::span<NetMetalBox> boxes);

// Net indices by one coordinate (0 x, 1 y) of the net's first end point.
void sort_nets_by_coordinate(std::span<uint64_t> indices, const std::vector<ElectricalNet>& nets, int key);
// Net indices by the Manhattan distance between the two end points.
void sort_nets_by_distance(std::span<uint64_t> indices, const std::vector<ElectricalNet>& nets);
// Values whose bit is set before the others.
void sort_flagged_first(std::span<uint64_t> values, const std::vector<bool>& flags);

// Joins the sets of a and b; the root of each set is its smallest member
// when every element started as its own parent (path halving).
void disjoint_set_union(std::vector<uint64_t>& parent, uint64_t a, uint64_t b) noexcept;
// The root of a's set, halving the path on the way.
uint64_t disjoint_set_root(std::vector<uint64_t>& parent, uint64_t a) noexcept;

}  // namespace zelk
