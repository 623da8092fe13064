/*
 * Files every track under the grid cells its grown box covers, then answers a region by walking
 * just the cells that region covers. Both sides use the same cell mapping, which clamps positions
 * outside the bounds to the border cells, so a track and a region lying out there still meet. What
 * a query visits are candidates sharing a cell, not proven overlaps. Stamps and the query number
 * are shared state, so a visitor must not start another query on the same index.
 */
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry/Box.hpp"
#include "routing/RoutingTrack.hpp"

namespace zelk {

// Tracks by the buckets of a uniform grid their boxes (grown by a margin)
// cover: the tracks near a region without a scan of all of them.
class TrackIndex {
public:
    TrackIndex(const std::vector<RoutingTrack>& tracks, const Bounds& bounds, int64_t margin)
        : bounds_(bounds), margin_(margin), stamp_(tracks.size(), 0) {
        // Aims at about four tracks per cell: 400 tracks give a target of 100, so 10 cells per
        // side, and a width of 1000 then gives cells of 100.
        const size_t target = std::max<size_t>(1, tracks.size() / 4);
        count_ = int64_t(std::clamp<double>(std::ceil(std::sqrt(double(target))), 1.0, 512.0));
        const __int128 side = __int128(bounds.max[0]) - bounds.min[0];
        size_ = int64_t(std::max<__int128>(1, (side + count_ - 1) / count_));
        buckets_.assign(size_t(count_ * count_), {});
        for (size_t t = 0; t < tracks.size(); ++t) {
            const RoutingTrack& track = tracks[t];
            const Bounds box{{track.x0 - margin, track.y0 - margin}, {track.x1 + margin, track.y1 + margin}};
            for_each_bucket(box, [&](size_t b) { buckets_[b].push_back(uint32_t(t)); });
        }
    }

    template <typename F>
    void query(const Bounds& region, F&& visit) {
        ++generation_;
        for_each_bucket(region, [&](size_t b) {
            for (uint32_t t : buckets_[b]) {
                if (stamp_[t] == generation_) continue;
                stamp_[t] = generation_;
                visit(size_t(t));
            }
        });
    }

private:
    // With origin 0, cell size 100 and 10 cells, 250 maps to 2, -5 to 0 and 5000 to 9.
    int64_t coordinate(int64_t value, int64_t origin) const {
        const __int128 offset = __int128(value) - origin;
        if (offset < 0) return 0;
        return int64_t(std::min<__int128>(offset / size_, count_ - 1));
    }
    template <typename F>
    void for_each_bucket(const Bounds& box, F&& f) const {
        const int64_t c0 = coordinate(box.min[0], bounds_.min[0]), c1 = coordinate(box.max[0], bounds_.min[0]);
        const int64_t r0 = coordinate(box.min[1], bounds_.min[1]), r1 = coordinate(box.max[1], bounds_.min[1]);
        for (int64_t r = r0; r <= r1; ++r)
            for (int64_t c = c0; c <= c1; ++c) f(size_t(r * count_ + c));
    }

    Bounds bounds_;
    int64_t margin_;
    int64_t count_ = 1;
    int64_t size_ = 1;
    std::vector<std::vector<uint32_t>> buckets_;
    std::vector<uint64_t> stamp_;
    uint64_t generation_ = 0;
};

}  // namespace zelk
