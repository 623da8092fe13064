#pragma once
// Included by the boolean's translation unit only: it pulls in the polygon
// library's scan headers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <boost/polygon/polygon.hpp>

#include "object/ParallelWork.hpp"

namespace zelk {

// Splits the edges of a boolean's input where they cross or pass through
// another edge's grid point, giving exactly the edges, counts and order of the
// polygon library's own splitting step (line_intersection::validate_scan over
// property-tagged edges), on which its scan and polygon forming depend.
//
// The library cuts the plane into horizontal bins and visits them in order;
// a bin sees the points earlier bins put on edges reaching into it. Here the
// bins are worked on concurrently, and the few points that cross a cut are
// passed on afterwards in bin order. Point sets are sorted vectors instead of
// one tree per edge, and pairs or points whose boxes miss each other skip the
// library's exact predicates, which would reject them anyway.
template <typename T>
class EdgeSplitting {
public:
    using Point = boost::polygon::point_data<T>;
    using HalfEdge = std::pair<Point, Point>;
    using Vertex = std::pair<HalfEdge, std::pair<int, int>>;

    // `threads`: whether the work may use further threads; it does from
    // `parallel_from` edges on (below, threads cost more than they give).
    static void run(const std::vector<Vertex>& input, std::vector<Vertex>& output, bool threads,
                    size_t parallel_from = 4096) {
        output.clear();
        const size_t n = input.size();
        if (n == 0) return;
        EdgeSplitting splitting(input, threads && n >= parallel_from);
        splitting.bin_edges();
        splitting.for_each(splitting.order_.size(), [&](size_t k) { splitting.scan_bin(splitting.order_[k]); });
        splitting.pass_points_on();
        splitting.split(output);
    }

private:
    using Base = boost::polygon::scanline_base<T>;
    using Segment = std::pair<HalfEdge, int>;
    struct Hit {
        int id;
        Point p;
        bool operator<(const Hit& o) const { return id < o.id || (id == o.id && p < o.p); }
        bool operator==(const Hit& o) const { return id == o.id && p == o.p; }
    };
    struct Bin {
        T min_y;
        std::vector<Segment> data;
        std::vector<Point> points;  // the bin's own points, sorted, unique
        std::vector<Hit> hits;      // sorted, unique
        std::vector<Point> passed;  // points passed on from earlier bins, sorted, not in `points`
        std::vector<Hit> passed_hits;
    };
    struct Late {
        Point p;
        int next;
    };
    static constexpr size_t chunk = 2048;

    EdgeSplitting(const std::vector<Vertex>& input, bool threads)
        : input_(input), n_(input.size()), threads_(threads) {}

    template <typename Work>
    void for_each(size_t count, Work&& work) const {
        if (threads_ && count > 1)
            run_in_parallel(count, work);
        else
            for (size_t k = 0; k < count; ++k) work(k);
    }

    static T low_y(const HalfEdge& e) { return std::min(e.first.y(), e.second.y()); }
    static T high_y(const HalfEdge& e) { return std::max(e.first.y(), e.second.y()); }

    // End counts per height, as the library's histogram: the number of edges
    // crossing just above each height and the number ending there.
    using Histogram = std::vector<std::pair<T, std::pair<size_t, size_t>>>;
    Histogram histogram() const {
        Histogram hist;
        hist.reserve(2 * n_);
        auto count = [&](T y, int c) {
            if (hist.empty() || y != hist.back().first) hist.push_back({y, hist.empty() ? std::pair<size_t, size_t>{0, 0} : hist.back().second});
            if (c < 0) hist.back().second.second -= c;
            hist.back().second.first += c;
        };
        if constexpr (sizeof(T) == 4) {
            // Heights with the sign of their count in one key, sorted by
            // radix: the same order as sorting the pairs.
            std::vector<uint64_t> keys(2 * n_), scratch(2 * n_);
            for (size_t i = 0; i < n_; ++i) {
                const HalfEdge& e = input_[i].first;
                const uint64_t up = e.first.y() < e.second.y() ? 1 : 0;
                keys[2 * i] = (uint64_t(uint32_t(e.first.y()) ^ 0x80000000u) << 1) | up;
                keys[2 * i + 1] = (uint64_t(uint32_t(e.second.y()) ^ 0x80000000u) << 1) | (1 - up);
            }
            radix_sort(keys, scratch);
            for (uint64_t k : keys) count(T(int32_t(uint32_t(k >> 1) ^ 0x80000000u)), (k & 1) ? 1 : -1);
        } else {
            std::vector<std::pair<T, int>> ends;
            ends.reserve(2 * n_);
            for (size_t i = 0; i < n_; ++i) {
                const HalfEdge& e = input_[i].first;
                const int c = e.first.y() < e.second.y() ? 1 : -1;
                ends.emplace_back(e.first.y(), c);
                ends.emplace_back(e.second.y(), -c);
            }
            std::sort(ends.begin(), ends.end());
            for (const auto& [y, c] : ends) count(y, c);
        }
        return hist;
    }

    // 33-bit keys in three passes of 11 bits.
    static void radix_sort(std::vector<uint64_t>& keys, std::vector<uint64_t>& scratch) {
        for (int shift = 0; shift < 33; shift += 11) {
            size_t counts[2049] = {};
            for (uint64_t k : keys) ++counts[((k >> shift) & 2047) + 1];
            for (size_t d = 1; d < 2049; ++d) counts[d] += counts[d - 1];
            for (uint64_t k : keys) scratch[counts[(k >> shift) & 2047]++] = k;
            keys.swap(scratch);
        }
    }

    // The library's cut heights: recursively where few edges cross.
    using HistIt = typename Histogram::const_iterator;
    static void cuts(std::vector<T>& y_cuts, HistIt begin, HistIt end, size_t size) {
        if (begin == end || size < 30) return;
        size_t min_cut = size, position = 0, cut_size = 0;
        HistIt cut = begin;
        const size_t span = size_t(end - begin);
        for (HistIt it = begin; it != end; ++it, ++position) {
            if (position < span / 3) continue;
            if (span - position < span / 3) break;
            if (it->second.first < min_cut) {
                cut = it;
                min_cut = cut->second.first;
                cut_size = position;
            }
        }
        if (cut_size == 0 || cut->second.first > size / 9) return;
        cuts(y_cuts, begin, cut, cut->second.first + cut->second.second);
        y_cuts.push_back(cut->first);
        cuts(y_cuts, cut, end, size - cut->second.second);
    }

    void bin_edges() {
        const Histogram hist = histogram();
        std::vector<T> keys{hist.front().first};
        cuts(keys, hist.begin(), hist.end(), n_);
        // The first key is the lowest height, the cuts ascend above it.
        bins_.resize(keys.size());
        for (size_t b = 0; b < keys.size(); ++b) bins_[b].min_y = keys[b];
        bins_[0].min_y = std::numeric_limits<T>::min();
        first_bin_.resize(n_);
        last_bin_.resize(n_);
        std::vector<size_t> sizes(bins_.size(), 0);
        for (size_t i = 0; i < n_; ++i) {
            const HalfEdge& e = input_[i].first;
            size_t lb = size_t(std::lower_bound(keys.begin(), keys.end(), low_y(e)) - keys.begin());
            if (lb != 0) --lb;
            const size_t ub = size_t(std::upper_bound(keys.begin(), keys.end(), high_y(e)) - keys.begin());
            first_bin_[i] = int(lb);
            last_bin_[i] = int(ub) - 1;
            for (size_t b = lb; b < ub; ++b) ++sizes[b];
        }
        for (size_t b = 0; b < bins_.size(); ++b) bins_[b].data.reserve(sizes[b]);
        for (size_t i = 0; i < n_; ++i)
            for (int b = first_bin_[i]; b <= last_bin_[i]; ++b) bins_[size_t(b)].data.push_back({input_[i].first, int(i)});
        order_.resize(bins_.size());
        for (size_t b = 0; b < order_.size(); ++b) order_[b] = b;
        // Largest first, so the threads finish together.
        std::stable_sort(order_.begin(), order_.end(),
                         [&](size_t a, size_t b) { return bins_[a].data.size() > bins_[b].data.size(); });
        start_.assign(n_, 0);
        count_.assign(n_, 0);
    }

    // Crossings and points on edges within one bin, as the library's scan of
    // the bin finds them from the bin's own points.
    void scan_bin(size_t b) {
        Bin& bin = bins_[b];
        std::vector<Segment>& data = bin.data;
        for (Segment& s : data)
            if (s.first.second < s.first.first) std::swap(s.first.first, s.first.second);
        std::sort(data.begin(), data.end());
        const T min_y = bin.min_y;
        std::vector<Point>& points = bin.points;
        points.reserve(2 * data.size());
        typename Base::compute_intersection_pack pack;
        for (auto outer = data.begin(); outer != data.end(); ++outer) {
            const HalfEdge& he1 = outer->first;
            points.push_back(he1.first);
            points.push_back(he1.second);
            const bool above = he1.first.y() >= min_y && he1.second.y() >= min_y;
            const T max_x = he1.second.x(), y0 = low_y(he1), y1 = high_y(he1);
            for (auto inner = outer + 1; inner != data.end(); ++inner) {
                const HalfEdge& he2 = inner->first;
                if (he2.first.x() >= max_x) break;
                if (!above && !(he2.first.y() >= min_y && he2.second.y() >= min_y)) continue;
                if (he1 == he2 || he1.first == he2.first || he1.second == he2.second) continue;
                if (high_y(he2) < y0 || low_y(he2) > y1) continue;
                Point p;
                if (pack.compute_intersection(p, he1, he2)) {
                    points.push_back(p);
                    bin.hits.push_back({inner->second, p});
                    bin.hits.push_back({outer->second, p});
                }
            }
        }
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        touch(data, points, bin.hits);
        std::sort(bin.hits.begin(), bin.hits.end());
        bin.hits.erase(std::unique(bin.hits.begin(), bin.hits.end()), bin.hits.end());
        // Edges of this bin only: their points, found without a search.
        for (size_t k = 0; k < bin.hits.size();) {
            const int id = bin.hits[k].id;
            size_t end = k + 1;
            while (end < bin.hits.size() && bin.hits[end].id == id) ++end;
            if (first_bin_[id] == last_bin_[id]) {
                start_[id] = k;
                count_[id] = end - k;
            }
            k = end;
        }
    }

    // The points of a sorted list lying on the bin's edges.
    static void touch(const std::vector<Segment>& data, const std::vector<Point>& points, std::vector<Hit>& hits) {
        auto finger = points.begin();
        for (const Segment& s : data) {
            const HalfEdge& he = s.first;
            const T y0 = low_y(he), y1 = high_y(he);
            while (finger != points.end() && finger->x() < he.first.x()) ++finger;
            for (auto it = finger; it != points.end() && it->x() <= he.second.x(); ++it) {
                if (it->y() < y0 || it->y() > y1) continue;
                if (Base::intersects_grid(*it, he)) hits.push_back({s.second, *it});
            }
        }
    }

    // Points of edge `id` found by bin `b`.
    std::pair<const Hit*, const Hit*> hits_in(size_t b, int id) const {
        const std::vector<Hit>& hits = bins_[b].hits;
        auto lo = std::lower_bound(hits.begin(), hits.end(), id, [](const Hit& h, int v) { return h.id < v; });
        auto hi = lo;
        while (hi != hits.end() && hi->id == id) ++hi;
        return {hits.data() + (lo - hits.begin()), hits.data() + (hi - hits.begin())};
    }

    // Points that earlier bins put on an edge reaching into a later bin, at
    // or above that bin's cut, join the later bin's points, and where they
    // lie on its edges they are points of those edges too. First the points
    // the bins found on their own, passed on by every edge in several bins,
    // carrying its points from bin to bin (those below a cut never count
    // again); the bins test them concurrently.
    void pass_points_on() {
        const size_t chunks = (n_ + chunk - 1) / chunk;
        std::vector<std::vector<std::pair<int, Point>>> passed(chunks);
        for_each(chunks, [&](size_t c) {
            std::vector<Point> carried;
            for (size_t i = c * chunk; i < std::min(n_, (c + 1) * chunk); ++i) {
                const int id = int(i);
                if (first_bin_[i] == last_bin_[i]) continue;
                carried.clear();
                for (int b = first_bin_[i]; b < last_bin_[i]; ++b) {
                    for (auto [h, end] = hits_in(size_t(b), id); h != end; ++h) carried.push_back(h->p);
                    const T cut = bins_[size_t(b + 1)].min_y;
                    std::erase_if(carried, [&](const Point& p) { return p.y() < cut; });
                    for (const Point& p : carried) passed[c].emplace_back(b + 1, p);
                }
            }
        });
        std::vector<size_t> start(bins_.size() + 1, 0);
        for (const auto& list : passed)
            for (const auto& [b, p] : list) ++start[size_t(b) + 1];
        for (size_t b = 0; b < bins_.size(); ++b) start[b + 1] += start[b];
        std::vector<Point> flat(start.back());
        {
            std::vector<size_t> fill(start.begin(), start.end() - 1);
            for (const auto& list : passed)
                for (const auto& [b, p] : list) flat[fill[size_t(b)]++] = p;
        }
        passed.clear();
        for_each(bins_.size(), [&](size_t b) {
            Bin& bin = bins_[b];
            bin.passed.assign(flat.begin() + start[b], flat.begin() + start[b + 1]);
            keep_new(bin.passed, bin.points, {});
            touch(bin.data, bin.passed, bin.passed_hits);
        });
        // Then, in bin order, what those tests found, passed on the same way.
        late_head_.assign(n_, -1);
        std::vector<Point> extra;
        std::vector<Hit> more;
        auto add_late = [&](const Hit& h) {
            late_.push_back({h.p, late_head_[h.id]});
            late_head_[h.id] = int(late_.size() - 1);
        };
        for (size_t b = 0; b < bins_.size(); ++b) {
            Bin& bin = bins_[b];
            extra.clear();
            if (!late_.empty())
                for (const Segment& s : bin.data) {
                    const int id = s.second;
                    if (first_bin_[id] >= int(b)) continue;
                    for (int k = late_head_[id]; k >= 0; k = late_[k].next)
                        if (late_[k].p.y() >= bin.min_y) extra.push_back(late_[k].p);
                }
            more.clear();
            if (!extra.empty()) {
                keep_new(extra, bin.points, bin.passed);
                touch(bin.data, extra, more);
            }
            for (const Hit& h : bin.passed_hits) add_late(h);
            for (const Hit& h : more) add_late(h);
        }
    }

    // Sorts and de-duplicates `points`, leaving those in neither sorted list.
    static void keep_new(std::vector<Point>& points, const std::vector<Point>& known, const std::vector<Point>& also) {
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        std::erase_if(points, [&](const Point& p) {
            return std::binary_search(known.begin(), known.end(), p) || std::binary_search(also.begin(), also.end(), p);
        });
    }

    // The sorted, distinct points of edge `id`; `buffer` holds them unless
    // they can be read in place.
    std::pair<const Point*, size_t> points_of(int id, std::vector<Point>& buffer) const {
        const auto along = [&]() -> std::pair<const Point*, size_t> {
            // Downward edges are split from left to right, higher points
            // first at equal x, as the library does.
            const HalfEdge& he = input_[size_t(id)].first;
            const Point right(he.first.x() + 1, he.first.y());
            if (!Base::is_vertical(he) && Base::less_slope(he.first.x(), he.first.y(), he.second, right))
                std::sort(buffer.begin(), buffer.end(), [](const Point& a, const Point& b) {
                    return a.x() < b.x() || (a.x() == b.x() && a.y() > b.y());
                });
            return {buffer.data(), buffer.size()};
        };
        buffer.clear();
        if (first_bin_[id] == last_bin_[id] && late_head_[id] < 0) {
            const Hit* h = bins_[size_t(first_bin_[id])].hits.data() + start_[id];
            for (size_t k = 0; k < count_[id]; ++k) buffer.push_back(h[k].p);
            return along();
        }
        for (int e = first_bin_[id]; e <= last_bin_[id]; ++e) {
            auto [h, end] = hits_in(size_t(e), id);
            for (; h != end; ++h) buffer.push_back(h->p);
        }
        for (int k = late_head_[id]; k >= 0; k = late_[k].next) buffer.push_back(late_[k].p);
        std::sort(buffer.begin(), buffer.end());
        buffer.erase(std::unique(buffer.begin(), buffer.end()), buffer.end());
        return along();
    }

    // Each input edge becomes its pieces between consecutive points, in
    // input order, with the library's count and orientation rules.
    void split(std::vector<Vertex>& output) const {
        const size_t chunks = (n_ + chunk - 1) / chunk;
        std::vector<std::vector<Vertex>> pieces(chunks);
        for_each(chunks, [&](size_t c) {
            std::vector<Point> buffer;
            std::vector<Vertex>& out = pieces[c];
            out.reserve(2 * chunk);
            typename Base::less_point lp;
            for (size_t i = c * chunk; i < std::min(n_, (c + 1) * chunk); ++i) {
                auto [pts, count] = points_of(int(i), buffer);
                const HalfEdge& original = input_[i].first;
                const bool forward = lp(original.first, original.second);
                const bool vertical = Base::is_vertical(original);
                for (size_t k = 0; k + 1 < count; ++k) {
                    Vertex v{HalfEdge(pts[k], pts[k + 1]), input_[i].second};
                    if (lp(v.first.first, v.first.second) != forward) v.second.second *= -1;
                    if (!vertical && Base::is_vertical(v.first)) v.second.second *= -1;
                    if (lp(v.first.second, v.first.first)) std::swap(v.first.first, v.first.second);
                    out.push_back(v);
                }
            }
        });
        std::vector<size_t> offset(chunks + 1, 0);
        for (size_t c = 0; c < chunks; ++c) offset[c + 1] = offset[c] + pieces[c].size();
        output.resize(offset[chunks]);
        for_each(chunks, [&](size_t c) { std::copy(pieces[c].begin(), pieces[c].end(), output.begin() + offset[c]); });
    }

    const std::vector<Vertex>& input_;
    const size_t n_;
    const bool threads_;
    std::vector<Bin> bins_;
    std::vector<size_t> order_;
    std::vector<int> first_bin_, last_bin_;
    std::vector<size_t> start_, count_;
    std::vector<int> late_head_;
    std::vector<Late> late_;
};

}  // namespace zelk
