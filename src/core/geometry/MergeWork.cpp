#include "geometry/MergeWork.hpp"

#include <algorithm>

namespace zelk {

namespace {

uint32_t band_of(const std::vector<int64_t>& heights, int64_t y) {
    return static_cast<uint32_t>(std::lower_bound(heights.begin(), heights.end(), y) - heights.begin());
}

// Indices 0 to n - 1 grouped by key (a counting sort): group k is order[i]
// for i from starts[k] to starts[k + 1].
template <typename Key>
void group_by(size_t n, size_t groups, Key key, std::vector<uint32_t>& starts, std::vector<uint32_t>& order) {
    starts.assign(groups + 1, 0);
    for (size_t i = 0; i < n; ++i) ++starts[key(i) + 1];
    for (size_t k = 0; k < groups; ++k) starts[k + 1] += starts[k];
    order.resize(n);
    // Each start moves on to the next group's while its group is filled.
    for (size_t i = 0; i < n; ++i) order[starts[key(i)]++] = static_cast<uint32_t>(i);
    for (size_t k = groups; k > 0; --k) starts[k] = starts[k - 1];
    starts[0] = 0;
}

}  // namespace

void MergeWork::add_ring(const Contour& ring) {
    const size_t n = ring.size();
    if (n < 2) return;
    for (size_t i = 0; i < n; ++i) {
        const Point& a = ring[i];
        const Point& b = ring[i + 1 < n ? i + 1 : 0];
        if (a[1] == b[1]) {
            if (a[0] != b[0])
                horizontals_.push_back({static_cast<double>(std::min(a[0], b[0])),
                                        static_cast<double>(std::max(a[0], b[0])), band_of(heights_, a[1])});
            continue;
        }
        const Point& lo = a[1] < b[1] ? a : b;
        const Point& hi = a[1] < b[1] ? b : a;
        edges_.push_back({static_cast<double>(lo[0]), static_cast<double>(lo[1]),
                          (static_cast<double>(hi[0]) - static_cast<double>(lo[0])) /
                              (static_cast<double>(hi[1]) - static_cast<double>(lo[1])),
                          static_cast<double>(hi[0]), band_of(heights_, lo[1]), band_of(heights_, hi[1])});
    }
}

bool MergeWork::within(const Contour& first, std::span<const Contour> rest, uint64_t limit) {
    heights_.clear();
    edges_.clear();
    horizontals_.clear();
    active_.clear();
    auto heights_of = [&](const Contour& ring) {
        if (ring.size() >= 2)
            for (const Point& p : ring) heights_.push_back(p[1]);
    };
    heights_of(first);
    for (const Contour& ring : rest) heights_of(ring);
    // Band indices are 32 bits wide.
    if (heights_.size() >= (size_t(1) << 31)) return false;
    std::sort(heights_.begin(), heights_.end());
    heights_.erase(std::unique(heights_.begin(), heights_.end()), heights_.end());
    add_ring(first);
    for (const Contour& ring : rest) add_ring(ring);
    if (heights_.size() < 2) return true;

    // The bands every edge spans, summed: the scan's work without crossings,
    // known before any of it is done.
    uint64_t work = 0;
    for (const Edge& e : edges_) {
        work += e.high - e.low;
        if (work > limit) return false;
    }

    const size_t bands = heights_.size();
    group_by(edges_.size(), bands, [&](size_t i) { return edges_[i].low; }, starts_, order_);
    group_by(horizontals_.size(), bands, [&](size_t i) { return horizontals_[i].band; }, horizontal_starts_,
             horizontal_order_);
    // An edge's x at the upper height of band k; at its own end exactly, so
    // that edges leaving one vertex do not seem to cross there.
    auto x_at = [&](const Edge& e, uint32_t k, double y) {
        return e.high == k + 1 ? e.top_x : e.x + e.slope * (y - e.y);
    };
    auto before = [](const Active& a, const Active& b) {
        return a.bottom < b.bottom || (a.bottom == b.bottom && a.top < b.top);
    };

    // Band by band, the edges spanning it ordered by x at its lower height;
    // reordering them by x at its upper height takes one swap per crossing.
    for (uint32_t k = 0; k + 1 < bands; ++k) {
        const double top_y = static_cast<double>(heights_[k + 1]);
        size_t kept = 0;
        for (const Active& a : active_) {
            const Edge& e = edges_[a.edge];
            if (e.high == k) continue;
            active_[kept++] = {a.top, x_at(e, k, top_y), a.edge};
        }
        active_.resize(kept);
        entering_.clear();
        for (uint32_t s = starts_[k]; s < starts_[k + 1]; ++s) {
            const Edge& e = edges_[order_[s]];
            entering_.push_back({e.x, x_at(e, k, top_y), order_[s]});
        }
        if (!entering_.empty()) {
            std::sort(entering_.begin(), entering_.end(), before);
            merged_.resize(active_.size() + entering_.size());
            std::merge(active_.begin(), active_.end(), entering_.begin(), entering_.end(), merged_.begin(), before);
            active_.swap(merged_);
        }
        // A horizontal edge at this height meets every edge it passes over.
        for (uint32_t s = horizontal_starts_[k]; s < horizontal_starts_[k + 1]; ++s) {
            const Horizontal& h = horizontals_[horizontal_order_[s]];
            const auto from = std::upper_bound(active_.begin(), active_.end(), h.left,
                                               [](double x, const Active& a) { return x < a.bottom; });
            const auto to = std::lower_bound(from, active_.end(), h.right,
                                             [](const Active& a, double x) { return a.bottom < x; });
            work += crossing_cost * static_cast<uint64_t>(to - from);
            if (work > limit) return false;
        }
        for (size_t i = 1; i < active_.size(); ++i) {
            const Active moving = active_[i];
            size_t j = i;
            while (j > 0 && moving.top < active_[j - 1].top) {
                active_[j] = active_[j - 1];
                --j;
                work += crossing_cost;
                if (work > limit) return false;
            }
            active_[j] = moving;
        }
    }
    return true;
}

}  // namespace zelk
