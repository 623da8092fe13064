#pragma once
// Included by the translation units that run it (the boolean's, the ring
// splitting's) only: it pulls in the polygon library's scan headers.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <boost/polygon/polygon.hpp>

#include "object/ParallelWork.hpp"
#include "object/WorkMeter.hpp"

namespace zelk {

// Splits the edges of a boolean's input where they cross or pass through
// another edge's grid point, giving exactly the edges, counts and order of the
// polygon library's own splitting step (line_intersection::validate_scan over
// property-tagged edges), on which its scan and polygon forming depend.
//
// The library cuts the plane into horizontal bins and visits them in order;
// a bin sees the points earlier bins put on edges reaching into it. Here the
// bins are worked on concurrently, and the few points that cross a cut are
// passed on afterwards in bin order. Point sets are sorted arrays instead of
// one tree per edge, and pairs or points whose boxes miss each other skip the
// library's exact predicates, which would reject them anyway.
//
// An edge's own end points belong to every bin it lies in, so only its
// further points (its extras) are stored and passed on: most edges have none
// and come out whole without a search. The bins' contents and findings lie in
// a few flat arrays, not in containers per bin.
//
// The pairs and points a bin compares grow with the edges side by side in
// it, beyond any bound of the edge count: with a WorkMeter the splitting
// counts them (a unit each, more for the exact tests and for every point
// found on an edge, about in proportion to their time) and stops with no
// output once the meter stops.
template <typename T>
class EdgeSplitting {
public:
    using Point = boost::polygon::point_data<T>;
    using HalfEdge = std::pair<Point, Point>;
    using Vertex = std::pair<HalfEdge, std::pair<int, int>>;

    // `threads`: whether the work may use further threads; it does from
    // `parallel_from` edges on (below, threads cost more than they give).
    // The arrays of a splitting of up to `keep_up_to` edges stay with the
    // calling thread for its next one: their memory is then mapped already.
    // With a meter the work runs on the calling thread alone.
    static void run(const std::vector<Vertex>& input, std::vector<Vertex>& output, bool threads,
                    size_t parallel_from = 4096, size_t keep_up_to = size_t(1) << 18, WorkMeter* meter = nullptr) {
        output.clear();
        const size_t n = input.size();
        if (n == 0) return;
        thread_local Buffers kept;
        Buffers fresh;
        Buffers& buffers = kept.busy ? fresh : kept;
        buffers.busy = true;
        // Few edges can still find millions of points (a fan of long edges
        // crossing each other): the points' arrays are kept up to a size
        // like the edges'.
        struct Done {
            Buffers& buffers;
            size_t edges, keep_up_to;
            ~Done() {
                size_t found = buffers.tree_points.capacity();
                for (const Task& task : buffers.tasks) found += task.points.capacity() + task.hits.capacity();
                if (edges <= keep_up_to && found <= 4 * keep_up_to)
                    buffers.busy = false;
                else
                    buffers = Buffers{};
            }
        } done{buffers, n, keep_up_to};
        EdgeSplitting splitting(input, threads && n >= parallel_from && !meter, buffers);
        splitting.meter_ = meter;
        splitting.bin_edges();
        splitting.scan_bins();
        if (!splitting.running()) return;
        splitting.pass_points_on();
        if (!splitting.running()) return;
        splitting.split(output);
    }

    // Units counted beyond the unit of every pair or point compared: for a
    // pair's crossing point computed, for a point's grid test, and for a
    // point found on an edge (stored, sorted, passed on and split at).
    static constexpr uint64_t intersection_units = 32;
    static constexpr uint64_t grid_test_units = 8;
    static constexpr uint64_t hit_units = 32;

private:
    using Base = boost::polygon::scanline_base<T>;
    using Segment = std::pair<HalfEdge, int>;
    struct Hit {
        int id;
        Point p;
        bool operator<(const Hit& o) const { return id < o.id || (id == o.id && p < o.p); }
        bool operator==(const Hit& o) const { return id == o.id && p == o.p; }
    };
    // A task's space for scanning its bins.
    struct Scratch {
        std::vector<Segment> segments;
        std::vector<Point> others;
        typename boost::polygon::scanline_base<T>::compute_intersection_pack pack;
    };
    // Consecutive bins scanned on one thread; their points and hits lie in
    // the task's own arrays.
    struct Task {
        size_t first = 0, end = 0, weight = 0;
        std::vector<Point> points;
        std::vector<Hit> hits;
        Scratch scratch;
    };
    struct Bin {
        T min_y;
        size_t task = 0;
        size_t points = 0, point_count = 0;  // sorted, unique
        size_t hits = 0;                     // extras of the bin's edges, by edge
    };
    // An edge's extras in one of its bins, among the bin's hits. 32 bits
    // suffice: a bin with more hits would take over 50 GB.
    struct Extras {
        uint32_t at, count;
    };
    struct Late {
        Point p;
        int next;
    };
    // The bins an edge lies in, and its first slot: its slots, one per
    // bin, follow each other in extras_.
    struct EdgeBins {
        int first, last;
        size_t slot;
    };
    // A height of the library's histogram: the number of edges crossing just
    // above it and the number ending at or below it.
    struct Height {
        T y;
        size_t crossing, ended;
    };
    // Leaves new elements of trivial types unset: arrays filled in parallel
    // right away are then not first cleared by one thread.
    template <typename U>
    struct Unset : std::allocator<U> {
        Unset() = default;
        template <typename V>
        Unset(const Unset<V>&) {}
        template <typename V>
        void construct(V* p) {
            ::new (static_cast<void*>(p)) V;
        }
        template <typename V, typename... Args>
        void construct(V* p, Args&&... args) {
            ::new (static_cast<void*>(p)) V(std::forward<Args>(args)...);
        }
    };
    template <typename U>
    using Array = std::vector<U, Unset<U>>;
    static constexpr size_t chunk = 2048;

    // A chunk of edges' points passed on and kept for splitting.
    struct Chunk {
        std::vector<std::pair<int, Point>> passed;
        std::vector<Point> points, buffer;
        std::vector<size_t> sizes;
    };
    // A box of the point tree over points [begin, end) of the tree's list;
    // a leaf without children (`left` 0: the root is no one's child).
    struct TreeNode {
        T x0, y0, x1, y1;
        uint32_t begin, end, left;
    };
    // Every array of one splitting, cleared, not freed, for the next.
    struct Buffers {
        bool busy = false;
        std::vector<Bin> bins;
        std::vector<Task> tasks;  // as many as the last splitting used, with their space
        std::vector<size_t> order;
        Array<EdgeBins> bins_of;
        std::vector<size_t> entry_at;
        Array<int> entries;
        Array<Extras> extras;
        std::vector<size_t> passed_at, passed_kept;
        std::vector<Point> passed;
        std::vector<int> late_head;
        std::vector<Late> late;
        std::vector<Chunk> chunks;
        Array<Height> heights;
        Array<uint32_t> keys32, swap32;
        Array<uint64_t> keys64, swap64;
        std::vector<T> cut_keys;
        Array<size_t> counts;
        std::vector<Point> tree_points;
        std::vector<TreeNode> tree_nodes;
        std::vector<uint32_t> tree_stack;
    };

    EdgeSplitting(const std::vector<Vertex>& input, bool threads, Buffers& buffers)
        : input_(input), n_(input.size()), parts_(threads ? 8 : 1), buffers_(buffers), bins_(buffers.bins),
          tasks_(buffers.tasks), order_(buffers.order), bins_of_(buffers.bins_of), entry_at_(buffers.entry_at),
          entries_(buffers.entries), extras_(buffers.extras), passed_at_(buffers.passed_at),
          passed_kept_(buffers.passed_kept), passed_(buffers.passed), late_head_(buffers.late_head),
          late_(buffers.late), team_(threads) {
        // Tasks keep their space; the rest starts empty.
        bins_.clear();
        order_.clear();
        passed_at_.clear();
        passed_kept_.clear();
        passed_.clear();
        late_head_.clear();
        late_.clear();
    }

    template <typename Work>
    void for_each(size_t count, Work&& work) {
        team_.run(count, work);
    }

    // Runs work(chunk, begin, end) over chunks of the input edges.
    template <typename Work>
    void for_each_chunk(Work&& work) {
        for_each((n_ + chunk - 1) / chunk, [&](size_t c) { work(c, c * chunk, std::min(n_, (c + 1) * chunk)); });
    }

    // Where part `p` of `size` items begins, for work in one part per thread.
    size_t part(size_t size, size_t p) const { return size * p / parts_; }

    static T low_y(const HalfEdge& e) { return std::min(e.first.y(), e.second.y()); }
    static T high_y(const HalfEdge& e) { return std::max(e.first.y(), e.second.y()); }

    // The library's histogram: the heights of all ends, ascending.
    const Array<Height>& histogram() {
        std::vector<std::pair<T, T>> bounds(parts_, {std::numeric_limits<T>::max(), std::numeric_limits<T>::min()});
        for_each(parts_, [&](size_t p) {
            auto& [low, high] = bounds[p];
            for (size_t i = part(n_, p), stop = part(n_, p + 1); i < stop; ++i) {
                const HalfEdge& e = input_[i].first;
                low = std::min({low, e.first.y(), e.second.y()});
                high = std::max({high, e.first.y(), e.second.y()});
            }
        });
        T low = bounds[0].first, high = bounds[0].second;
        for (const auto& [l, h] : bounds) {
            low = std::min(low, l);
            high = std::max(high, h);
        }
        const uint64_t base = uint64_t(low), range = uint64_t(high) - base;
        const int bits = int(std::bit_width(range)) + 1;
        if (bits <= 32) return sorted_histogram<uint32_t>(base, bits);
        if (bits <= 64) return sorted_histogram<uint64_t>(base, bits);
        // Heights over 2^63 apart: the keys below would not fit.
        std::vector<std::pair<T, int>> ends;
        ends.reserve(2 * n_);
        for (size_t i = 0; i < n_; ++i) {
            const HalfEdge& e = input_[i].first;
            const int c = e.first.y() < e.second.y() ? 1 : -1;
            ends.emplace_back(e.first.y(), c);
            ends.emplace_back(e.second.y(), -c);
        }
        std::sort(ends.begin(), ends.end());
        Array<Height>& hist = buffers_.heights;
        hist.clear();
        for (const auto& [y, c] : ends) {
            if (hist.empty() || y != hist.back().y) hist.push_back(hist.empty() ? Height{y, 0, 0} : Height{y, hist.back().crossing, hist.back().ended});
            if (c < 0) ++hist.back().ended;
            hist.back().crossing += size_t(c);
        }
        return hist;
    }

    // Heights above the lowest with the sign of their count in one key,
    // sorted by radix: the same order as sorting the pairs. Then the counts,
    // on parts of the keys starting at new heights.
    template <typename Key>
    const Array<Height>& sorted_histogram(uint64_t base, int bits) {
        const size_t size = 2 * n_;
        Array<Key>& keys = key_buffer<Key>(false);
        Array<Key>& scratch = key_buffer<Key>(true);
        keys.resize(size);
        scratch.resize(size);
        for_each(parts_, [&](size_t p) {
            for (size_t i = part(n_, p), stop = part(n_, p + 1); i < stop; ++i) {
                const HalfEdge& e = input_[i].first;
                const uint64_t up = e.first.y() < e.second.y() ? 1 : 0;
                keys[2 * i] = Key(((uint64_t(e.first.y()) - base) << 1) | up);
                keys[2 * i + 1] = Key(((uint64_t(e.second.y()) - base) << 1) | (1 - up));
            }
        });
        radix_sort(keys, scratch, bits);
        std::vector<size_t> start(parts_ + 1, size);
        for (size_t p = 0; p < parts_; ++p) {
            size_t k = std::max(part(size, p), p == 0 ? size_t(0) : start[p - 1]);
            while (k > 0 && k < size && (keys[k] >> 1) == (keys[k - 1] >> 1)) ++k;
            start[p] = k;
        }
        struct Sums {
            size_t heights = 0, crossing = 0, ended = 0;
        };
        std::vector<Sums> sums(parts_ + 1);
        for_each(parts_, [&](size_t p) {
            Sums s;
            for (size_t begin = start[p], k = begin, stop = start[p + 1]; k < stop; ++k) {
                if (k == begin || (keys[k] >> 1) != (keys[k - 1] >> 1)) ++s.heights;
                if (keys[k] & 1) {
                    ++s.crossing;
                } else {
                    --s.crossing;
                    ++s.ended;
                }
            }
            sums[p + 1] = s;
        });
        for (size_t p = 0; p < parts_; ++p) {
            sums[p + 1].heights += sums[p].heights;
            sums[p + 1].crossing += sums[p].crossing;
            sums[p + 1].ended += sums[p].ended;
        }
        Array<Height>& hist = buffers_.heights;
        hist.resize(sums[parts_].heights);
        for_each(parts_, [&](size_t p) {
            Height* h = hist.data() + sums[p].heights;
            size_t crossing = sums[p].crossing, ended = sums[p].ended;
            for (size_t begin = start[p], k = begin, stop = start[p + 1]; k < stop; ++k) {
                if (k != begin && (keys[k] >> 1) != (keys[k - 1] >> 1)) ++h;
                if (keys[k] & 1) {
                    ++crossing;
                } else {
                    --crossing;
                    ++ended;
                }
                *h = {T(base + (keys[k] >> 1)), crossing, ended};
            }
        });
        return hist;
    }

    template <typename Key>
    Array<Key>& key_buffer(bool second) {
        if constexpr (sizeof(Key) == sizeof(uint32_t))
            return second ? buffers_.swap32 : buffers_.keys32;
        else
            return second ? buffers_.swap64 : buffers_.keys64;
    }

    // Keys of `bits` bits in as few passes of at most 11 bits as there can
    // be, each part of the keys counted and moved on its own thread.
    template <typename Key>
    void radix_sort(Array<Key>& keys, Array<Key>& scratch, int bits) {
        const int passes = (bits + 10) / 11, digit = (bits + passes - 1) / passes;
        const size_t buckets = size_t(1) << digit, size = keys.size();
        const Key mask = Key(buckets - 1);
        std::vector<size_t> counts(parts_ * buckets);
        for (int shift = 0; shift < bits; shift += digit) {
            for_each(parts_, [&](size_t p) {
                size_t* count = counts.data() + p * buckets;
                std::fill(count, count + buckets, size_t(0));
                for (size_t k = part(size, p), stop = part(size, p + 1); k < stop; ++k) ++count[(keys[k] >> shift) & mask];
            });
            // Digit by digit, part by part: equal digits keep their order.
            size_t at = 0;
            for (size_t d = 0; d < buckets; ++d)
                for (size_t p = 0; p < parts_; ++p) {
                    size_t& count = counts[p * buckets + d];
                    const size_t here = count;
                    count = at;
                    at += here;
                }
            for_each(parts_, [&](size_t p) {
                size_t* next = counts.data() + p * buckets;
                for (size_t k = part(size, p), stop = part(size, p + 1); k < stop; ++k) {
                    const Key key = keys[k];
                    scratch[next[(key >> shift) & mask]++] = key;
                }
            });
            keys.swap(scratch);
        }
    }

    // The library's cut heights: recursively where few edges cross.
    static void cuts(std::vector<T>& y_cuts, const Height* begin, const Height* end, size_t size) {
        const Height* cut = best_cut(begin, end, size);
        if (!cut) return;
        cuts(y_cuts, begin, cut, cut->crossing + cut->ended);
        y_cuts.push_back(cut->y);
        cuts(y_cuts, cut, end, size - cut->ended);
    }

    // The least crossed height of the middle third, unless the range is
    // not to be cut.
    static const Height* best_cut(const Height* begin, const Height* end, size_t size) {
        if (begin == end || size < 30) return nullptr;
        size_t min_cut = size, cut_size = 0;
        const Height* cut = begin;
        const size_t span = size_t(end - begin);
        for (size_t position = span / 3; position < span && span - position >= span / 3; ++position) {
            if (begin[position].crossing < min_cut) {
                cut = begin + position;
                min_cut = cut->crossing;
                cut_size = position;
            }
        }
        if (cut_size == 0 || cut->crossing > size / 9) return nullptr;
        return cut;
    }

    // All cuts: the first levels here, the ranges they leave concurrently.
    void all_cuts(std::vector<T>& y_cuts, const Height* begin, const Height* end) {
        struct Item {
            const Height* begin;
            const Height* end;
            size_t size;
            const Height* cut;  // a cut found, not a range
        };
        std::vector<Item> items{{begin, end, n_, nullptr}}, next;
        for (int level = 0; level < 4 && parts_ > 1; ++level) {
            next.clear();
            for (const Item& item : items) {
                const Height* cut = item.cut ? nullptr : best_cut(item.begin, item.end, item.size);
                if (item.cut) {
                    next.push_back(item);
                } else if (cut) {
                    next.push_back({item.begin, cut, cut->crossing + cut->ended, nullptr});
                    next.push_back({nullptr, nullptr, 0, cut});
                    next.push_back({cut, item.end, item.size - cut->ended, nullptr});
                }
            }
            items.swap(next);
        }
        std::vector<std::vector<T>> found(items.size());
        for_each(items.size(), [&](size_t k) {
            if (!items[k].cut) cuts(found[k], items[k].begin, items[k].end, items[k].size);
        });
        for (size_t k = 0; k < items.size(); ++k) {
            if (items[k].cut) y_cuts.push_back(items[k].cut->y);
            y_cuts.insert(y_cuts.end(), found[k].begin(), found[k].end());
        }
    }

    // Searches among ascending keys from the lowest height up to `top`: a
    // table over equal slices of the heights gives the keys of one slice,
    // so a search covers a few keys instead of all.
    class KeyIndex {
    public:
        KeyIndex(const std::vector<T>& keys, T top) : keys_(keys), base_(uint64_t(keys.front())) {
            const uint64_t range = uint64_t(top) - base_;
            while ((range >> shift_) > keys.size()) ++shift_;
            const size_t slices = size_t(range >> shift_) + 1;
            table_.resize(slices + 1);
            size_t k = 0;
            for (size_t s = 0; s < slices; ++s) {
                while (k < keys.size() && slice(keys[k]) < s) ++k;
                table_[s] = k;
            }
            table_[slices] = keys.size();
        }
        size_t lower(T y) const {
            const size_t s = slice(y);
            return size_t(std::lower_bound(keys_.begin() + std::ptrdiff_t(table_[s]), keys_.begin() + std::ptrdiff_t(table_[s + 1]), y) - keys_.begin());
        }
        size_t upper(T y) const {
            const size_t s = slice(y);
            return size_t(std::upper_bound(keys_.begin() + std::ptrdiff_t(table_[s]), keys_.begin() + std::ptrdiff_t(table_[s + 1]), y) - keys_.begin());
        }

    private:
        size_t slice(T y) const { return size_t((uint64_t(y) - base_) >> shift_); }
        const std::vector<T>& keys_;
        const uint64_t base_;
        int shift_ = 0;
        std::vector<size_t> table_;
    };

    // The bins, which edges lie in which (bins' edges one after another in
    // `entries_`), and the tasks that scan them.
    void bin_edges() {
        std::vector<T>& keys = buffers_.cut_keys;
        keys.clear();
        T top;
        {
            const Array<Height>& hist = histogram();
            keys.push_back(hist.front().y);
            all_cuts(keys, hist.data(), hist.data() + hist.size());
            top = hist.back().y;
        }
        // The first key is the lowest height, the cuts ascend above it.
        const size_t bins = keys.size();
        bins_.resize(bins);
        for (size_t b = 0; b < bins; ++b) bins_[b].min_y = keys[b];
        bins_[0].min_y = std::numeric_limits<T>::min();
        // Each part of the edges finds their bins, counts the edges it puts
        // in each bin (as differences from bin to bin) and its slots: one
        // per edge and bin it lies in, edge by edge.
        bins_of_.resize(n_);
        Array<size_t>& counts = buffers_.counts;
        counts.resize(parts_ * (bins + 1));
        std::vector<size_t> part_slots(parts_ + 1, 0);
        {
            const KeyIndex index(keys, top);
            for_each(parts_, [&](size_t p) {
                size_t* difference = counts.data() + p * (bins + 1);
                std::fill(difference, difference + bins + 1, size_t(0));
                size_t slots = 0;
                for (size_t i = part(n_, p), stop = part(n_, p + 1); i < stop; ++i) {
                    const HalfEdge& e = input_[i].first;
                    const size_t lb = index.lower(low_y(e));
                    const size_t first = lb == 0 ? 0 : lb - 1, last = index.upper(high_y(e)) - 1;
                    bins_of_[i].first = int(first);
                    bins_of_[i].last = int(last);
                    ++difference[first];
                    --difference[last + 1];
                    slots += last - first + 1;
                }
                part_slots[p + 1] = slots;
            });
        }
        for (size_t p = 0; p < parts_; ++p) part_slots[p + 1] += part_slots[p];
        // Bins one after another, within a bin the parts in order.
        entry_at_.resize(bins + 1);
        {
            std::vector<size_t> running(parts_, 0);
            size_t at = 0;
            for (size_t b = 0; b < bins; ++b) {
                entry_at_[b] = at;
                for (size_t p = 0; p < parts_; ++p) {
                    size_t& count = counts[p * (bins + 1) + b];
                    running[p] += count;
                    count = at;
                    at += running[p];
                }
            }
            entry_at_[bins] = at;
        }
        const size_t slots = part_slots[parts_];
        entries_.resize(slots);
        extras_.resize(slots);  // the scan sets an edge's extras where it has some
        for_each(parts_, [&](size_t p) {
            size_t* next = counts.data() + p * (bins + 1);
            size_t slot = part_slots[p];
            for (size_t i = part(n_, p), stop = part(n_, p + 1); i < stop; ++i) {
                EdgeBins& e = bins_of_[i];
                e.slot = slot;
                slot += size_t(e.last - e.first + 1);
                std::fill(extras_.begin() + std::ptrdiff_t(e.slot), extras_.begin() + std::ptrdiff_t(slot), Extras{0, 0});
                for (int b = e.first; b <= e.last; ++b) entries_[next[size_t(b)]++] = int(i);
            }
        });
        // Runs of bins of about equal work, the largest first, so that the
        // threads finish together.
        const size_t budget = std::max<size_t>(slots / 64, 1024);
        size_t used = 0;
        for (size_t b = 0; b < bins;) {
            if (used == tasks_.size()) tasks_.emplace_back();
            Task& task = tasks_[used++];
            task.first = b;
            task.weight = 0;
            task.points.clear();
            task.hits.clear();
            do {
                task.weight += entry_at_[b + 1] - entry_at_[b];
                ++b;
            } while (b < bins && task.weight + entry_at_[b + 1] - entry_at_[b] <= budget);
            task.end = b;
        }
        tasks_.resize(used);
        order_.resize(tasks_.size());
        for (size_t t = 0; t < order_.size(); ++t) order_[t] = t;
        std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return tasks_[a].weight > tasks_[b].weight; });
    }

    // The edges of bin `b`, each with its ends in order, in the order of
    // its entries: sorted once the bin is scanned.
    void gather(size_t b, std::vector<Segment>& segments) const {
        segments.clear();
        for (size_t k = entry_at_[b]; k < entry_at_[b + 1]; ++k) {
            const int id = entries_[k];
            Segment& s = segments.emplace_back(input_[size_t(id)].first, id);
            if (s.first.second < s.first.first) std::swap(s.first.first, s.first.second);
        }
    }
    std::span<const Point> points(size_t b) const {
        const Bin& bin = bins_[b];
        return {tasks_[bin.task].points.data() + bin.points, bin.point_count};
    }
    size_t slot(int id, size_t b) const {
        const EdgeBins& e = bins_of_[size_t(id)];
        return e.slot + (b - size_t(e.first));
    }
    std::span<const Hit> extras(int id, size_t b) const {
        const Extras& e = extras_[slot(id, b)];
        if (e.count == 0) return {};
        const Bin& bin = bins_[b];
        return {tasks_[bin.task].hits.data() + bin.hits + e.at, e.count};
    }

    bool running() const { return !meter_ || meter_->running(); }
    bool spend(uint64_t units) { return !meter_ || meter_->add(units); }

    void scan_bins() {
        for_each(order_.size(), [&](size_t k) {
            if (!running()) return;
            const size_t t = order_[k];
            Task& task = tasks_[t];
            task.points.reserve(2 * task.weight);
            for (size_t b = task.first; b < task.end; ++b) scan_bin(b, t, task.scratch);
        });
    }

    // Crossings and points on edges within one bin, as the library's scan of
    // the bin finds them from the bin's own points.
    void scan_bin(size_t b, size_t t, Scratch& scratch) {
        std::vector<Segment>& segments = scratch.segments;
        std::vector<Point>& others = scratch.others;
        gather(b, segments);
        std::sort(segments.begin(), segments.end());
        for (size_t k = 0; k < segments.size(); ++k) entries_[entry_at_[b] + k] = segments[k].second;
        const T min_y = bins_[b].min_y;
        std::vector<Point>& points = tasks_[t].points;
        std::vector<Hit>& hits = tasks_[t].hits;
        const size_t p0 = points.size(), h0 = hits.size();
        others.clear();
        for (auto outer = segments.begin(); outer != segments.end(); ++outer) {
            const HalfEdge& he1 = outer->first;
            others.push_back(he1.second);
            const bool above = he1.first.y() >= min_y && he1.second.y() >= min_y;
            const T max_x = he1.second.x(), y0 = low_y(he1), y1 = high_y(he1);
            const size_t hits_before = hits.size();
            uint64_t computed = 0;
            auto inner = outer + 1;
            for (; inner != segments.end(); ++inner) {
                const HalfEdge& he2 = inner->first;
                if (he2.first.x() >= max_x) break;
                if (!above && !(he2.first.y() >= min_y && he2.second.y() >= min_y)) continue;
                if (he1 == he2 || he1.first == he2.first || he1.second == he2.second) continue;
                if (high_y(he2) < y0 || low_y(he2) > y1) continue;
                Point p;
                ++computed;
                if (scratch.pack.compute_intersection(p, he1, he2)) {
                    others.push_back(p);
                    if (p != he2.first && p != he2.second) hits.push_back({inner->second, p});
                    if (p != he1.first && p != he1.second) hits.push_back({outer->second, p});
                }
            }
            if (meter_ && !spend(uint64_t(inner - outer) + intersection_units * computed +
                                 hit_units * (hits.size() - hits_before)))
                return;
        }
        // The first ends come sorted with the edges: only the other points
        // are sorted, then merged in.
        std::sort(others.begin(), others.end());
        merge_unique(segments, others, points);
        if (!touch(segments, {points.data() + p0, points.size() - p0}, hits)) return;
        std::sort(hits.begin() + std::ptrdiff_t(h0), hits.end());
        hits.erase(std::unique(hits.begin() + std::ptrdiff_t(h0), hits.end()), hits.end());
        Bin& bin = bins_[b];
        bin.task = t;
        bin.points = p0;
        bin.point_count = points.size() - p0;
        bin.hits = h0;
        for (size_t k = h0; k < hits.size();) {
            const int id = hits[k].id;
            size_t end = k + 1;
            while (end < hits.size() && hits[end].id == id) ++end;
            extras_[slot(id, b)] = {uint32_t(k - h0), uint32_t(end - k)};
            k = end;
        }
    }

    // Appends the distinct points of the edges' first ends (ascending) and
    // of `others` (sorted), ascending.
    static void merge_unique(std::span<const Segment> segments, std::span<const Point> others, std::vector<Point>& points) {
        const size_t p0 = points.size();
        points.resize(p0 + segments.size() + others.size());
        Point* out = points.data() + p0;
        Point* const first = out;
        auto put = [&](const Point& p) {
            if (out == first || out[-1] != p) *out++ = p;
        };
        auto s = segments.begin();
        auto o = others.begin();
        while (s != segments.end() && o != others.end()) {
            if (*o < s->first.first)
                put(*o++);
            else
                put((s++)->first.first);
        }
        for (; s != segments.end(); ++s) put(s->first.first);
        for (; o != others.end(); ++o) put(*o);
        points.resize(size_t(out - points.data()));
    }

    // Whether the edge's line misses the closed grid cell above and right of
    // `p`, exactly: the library's grid test, which looks for the edge in that
    // cell only, is then false. Along the cell the line's equation changes by
    // at most |dx| + |dy|. Only for 32-bit coordinates, whose products fit
    // 128 bits; wider ones always take the library's test.
    static bool far_from_cell(const Point& p, const HalfEdge& he) {
        if constexpr (sizeof(T) > 4) {
            return false;
        } else {
            const int64_t dx = int64_t(he.second.x()) - he.first.x(), dy = int64_t(he.second.y()) - he.first.y();
            const __int128 f = __int128(dx) * (int64_t(p.y()) - he.first.y()) - __int128(dy) * (int64_t(p.x()) - he.first.x());
            const __int128 reach = __int128(dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
            return f > reach || -f > reach;
        }
    }

    // The points of a sorted list lying on the bin's edges, other than the
    // edges' own end points. False when the meter stopped it. Metered, where
    // the edges' spans hold many points each (a fan of long edges through a
    // cloud of their crossings, strokes crossing a grid of strokes), the
    // points are searched through a tree of boxes instead: the same points
    // pass the same tests, in another order, which the callers sort away.
    bool touch(std::span<const Segment> segments, std::span<const Point> points, std::vector<Hit>& hits) {
        if (meter_ && points.size() >= tree_from && points.size() < (size_t(1) << 31)) {
            // What walking the spans would cost, up to what the tree costs.
            // Its searches cost several times its building (a tree of zigzag
            // rows, whose spans hold twice the building's units, took three
            // times the walk's time), so it is built only where the walk
            // costs several times more.
            const uint64_t tree_cost = tree_walk_ratio * tree_build_units(points.size());
            uint64_t walk = 0;
            auto finger = points.begin();
            for (const Segment& s : segments) {
                const HalfEdge& he = s.first;
                while (finger != points.end() && finger->x() < he.first.x()) ++finger;
                walk += uint64_t(std::upper_bound(finger, points.end(), he.second.x(),
                                                  [](T x, const Point& p) { return x < p.x(); }) - finger);
                if (walk > tree_cost) break;
            }
            if (!spend(segments.size() + uint64_t(finger - points.begin()))) return false;
            if (walk > tree_cost) return touch_tree(segments, points, hits);
        }
        auto finger = points.begin();
        for (const Segment& s : segments) {
            const HalfEdge& he = s.first;
            const T y0 = low_y(he), y1 = high_y(he);
            while (finger != points.end() && finger->x() < he.first.x()) ++finger;
            const size_t hits_before = hits.size();
            uint64_t tested = 0;
            auto it = finger;
            for (; it != points.end() && it->x() <= he.second.x(); ++it) {
                if (it->y() < y0 || it->y() > y1) continue;
                if (*it == he.first || *it == he.second) continue;
                if (far_from_cell(*it, he)) continue;
                ++tested;
                if (Base::intersects_grid(*it, he)) hits.push_back({s.second, *it});
            }
            if (meter_ && !spend(uint64_t(it - finger) + 1 + grid_test_units * tested +
                                 hit_units * (hits.size() - hits_before)))
                return false;
        }
        return true;
    }

    static constexpr size_t tree_leaf = 16;
    static constexpr uint64_t tree_walk_ratio = 4;
    // Touches with fewer points walk the spans.
    static constexpr size_t tree_from = 4096;
    static uint64_t tree_build_units(size_t points) {
        return 2 * uint64_t(points) * (uint64_t(std::bit_width(points / tree_leaf)) + 1);
    }

    // The tree: each box halved at its median along its longer side, level
    // by level. False when the meter stopped it.
    bool build_tree(std::span<const Point> points) {
        std::vector<Point>& list = buffers_.tree_points;
        std::vector<TreeNode>& nodes = buffers_.tree_nodes;
        list.assign(points.begin(), points.end());
        nodes.clear();
        nodes.push_back({0, 0, 0, 0, 0, uint32_t(list.size()), 0});
        for (size_t i = 0; i < nodes.size(); ++i) {
            const uint32_t begin = nodes[i].begin, end = nodes[i].end;
            T x0 = list[begin].x(), y0 = list[begin].y(), x1 = x0, y1 = y0;
            for (uint32_t k = begin + 1; k < end; ++k) {
                x0 = std::min(x0, list[k].x());
                x1 = std::max(x1, list[k].x());
                y0 = std::min(y0, list[k].y());
                y1 = std::max(y1, list[k].y());
            }
            if (!spend(2 * uint64_t(end - begin))) return false;
            nodes[i].x0 = x0;
            nodes[i].y0 = y0;
            nodes[i].x1 = x1;
            nodes[i].y1 = y1;
            if (end - begin <= tree_leaf) continue;
            const uint32_t mid = begin + (end - begin) / 2;
            auto* first = list.data();
            if (uint64_t(x1) - uint64_t(x0) >= uint64_t(y1) - uint64_t(y0))
                std::nth_element(first + begin, first + mid, first + end,
                                 [](const Point& a, const Point& b) { return a.x() < b.x(); });
            else
                std::nth_element(first + begin, first + mid, first + end,
                                 [](const Point& a, const Point& b) { return a.y() < b.y(); });
            nodes[i].left = uint32_t(nodes.size());
            nodes.push_back({0, 0, 0, 0, begin, mid, 0});
            nodes.push_back({0, 0, 0, 0, mid, end, 0});
        }
        return true;
    }

    // touch() through the tree: an edge visits the boxes that meet its box
    // and that its line passes within a grid cell of (the test of
    // far_from_cell at the box's corners: the line's equation is linear),
    // and tests their points as the walk does.
    bool touch_tree(std::span<const Segment> segments, std::span<const Point> points, std::vector<Hit>& hits) {
        if (!build_tree(points)) return false;
        const std::vector<Point>& list = buffers_.tree_points;
        const std::vector<TreeNode>& nodes = buffers_.tree_nodes;
        std::vector<uint32_t>& stack = buffers_.tree_stack;
        for (const Segment& s : segments) {
            const HalfEdge& he = s.first;
            const T x_low = he.first.x(), x_high = he.second.x(), y0 = low_y(he), y1 = high_y(he);
            // Coordinates this splitting takes lie below 2^32: the products fit.
            const __int128 ax = he.first.x(), ay = he.first.y();
            const __int128 dx = __int128(he.second.x()) - ax, dy = __int128(he.second.y()) - ay;
            const __int128 reach = (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
            auto line = [&](T x, T y) { return dx * (y - ay) - dy * (x - ax); };
            const size_t hits_before = hits.size();
            uint64_t visited = 0, tested = 0;
            stack.assign(1, 0);
            while (!stack.empty()) {
                const TreeNode& node = nodes[stack.back()];
                stack.pop_back();
                ++visited;
                if (node.x1 < x_low || node.x0 > x_high || node.y1 < y0 || node.y0 > y1) continue;
                const __int128 f[4] = {line(node.x0, node.y0), line(node.x0, node.y1), line(node.x1, node.y0),
                                       line(node.x1, node.y1)};
                if (std::min({f[0], f[1], f[2], f[3]}) > reach || std::max({f[0], f[1], f[2], f[3]}) < -reach) continue;
                if (node.left != 0) {
                    stack.push_back(node.left);
                    stack.push_back(node.left + 1);
                    continue;
                }
                visited += node.end - node.begin;
                for (uint32_t k = node.begin; k < node.end; ++k) {
                    const Point& p = list[k];
                    if (p.x() < x_low || p.x() > x_high || p.y() < y0 || p.y() > y1) continue;
                    if (p == he.first || p == he.second) continue;
                    if (far_from_cell(p, he)) continue;
                    ++tested;
                    if (Base::intersects_grid(p, he)) hits.push_back({s.second, p});
                }
            }
            if (!spend(visited + grid_test_units * tested + hit_units * (hits.size() - hits_before))) return false;
        }
        return true;
    }

    // Points that earlier bins put on an edge reaching into a later bin, at
    // or above that bin's cut, join the later bin's points, and where they
    // lie on its edges they are points of those edges too. First the points
    // the bins found on their own, passed on by every edge in several bins,
    // carrying its extras from bin to bin (those below a cut never count
    // again); the bins test them concurrently.
    void pass_points_on() {
        std::vector<Chunk>& chunks = buffers_.chunks;
        chunks.resize((n_ + chunk - 1) / chunk);
        for_each_chunk([&](size_t c, size_t begin, size_t end) {
            std::vector<Point>& carried = chunks[c].buffer;
            std::vector<std::pair<int, Point>>& passed = chunks[c].passed;
            passed.clear();
            for (size_t i = begin; i < end && running(); ++i) {
                const int id = int(i);
                carried.clear();
                const size_t passed_before = passed.size();
                for (int b = bins_of_[i].first; b < bins_of_[i].last; ++b) {
                    for (const Hit& h : extras(id, size_t(b))) carried.push_back(h.p);
                    if (carried.empty()) continue;
                    const T cut = bins_[size_t(b + 1)].min_y;
                    std::erase_if(carried, [&](const Point& p) { return p.y() < cut; });
                    for (const Point& p : carried) passed.emplace_back(b + 1, p);
                }
                if (meter_ && passed.size() != passed_before) spend(passed.size() - passed_before);
            }
        });
        const size_t bins = bins_.size();
        std::vector<size_t> touched;  // bins with passed points, ascending
        std::vector<std::vector<Hit>> passed_hits;
        {
            passed_at_.assign(bins + 1, 0);
            for (const Chunk& c : chunks)
                for (const auto& [b, p] : c.passed) ++passed_at_[size_t(b) + 1];
            for (size_t b = 0; b < bins; ++b) {
                if (passed_at_[b + 1] != 0) touched.push_back(b);
                passed_at_[b + 1] += passed_at_[b];
            }
            passed_.resize(passed_at_.back());
            std::vector<size_t> fill(passed_at_.begin(), passed_at_.end() - 1);
            for (const Chunk& c : chunks)
                for (const auto& [b, p] : c.passed) passed_[fill[size_t(b)]++] = p;
        }
        passed_kept_.assign(bins, 0);
        passed_hits.resize(touched.size());
        // By task, each bin's edges gathered in the task's space.
        auto test_passed = [&](size_t k, std::vector<Segment>& segments) {
            const size_t b = touched[k];
            const auto first = passed_.begin() + std::ptrdiff_t(passed_at_[b]);
            auto last = passed_.begin() + std::ptrdiff_t(passed_at_[b + 1]);
            std::sort(first, last);
            last = std::unique(first, last);
            const std::span<const Point> known = points(b);
            last = std::remove_if(first, last, [&](const Point& p) { return std::binary_search(known.begin(), known.end(), p); });
            passed_kept_[b] = size_t(last - first);
            if (!running()) return;
            gather(b, segments);
            touch(segments, passed_of(b), passed_hits[k]);
        };
        if (!touched.empty())
            for_each(order_.size(), [&](size_t i) {
                Task& task = tasks_[order_[i]];
                size_t k = size_t(std::lower_bound(touched.begin(), touched.end(), task.first) - touched.begin());
                for (; k < touched.size() && touched[k] < task.end; ++k) test_passed(k, task.scratch.segments);
            });
        if (!running()) return;
        // Then, in bin order, what those tests found, passed on the same way.
        std::vector<Point>& extra = chunks[0].buffer;
        std::vector<Hit> more;
        std::vector<Segment>& segments = tasks_[0].scratch.segments;
        int reach = -1;  // the last bin an edge with late points lies in
        auto add_late = [&](const Hit& h) {
            if (late_head_.empty()) late_head_.assign(n_, -1);
            late_.push_back({h.p, late_head_[size_t(h.id)]});
            late_head_[size_t(h.id)] = int(late_.size() - 1);
            reach = std::max(reach, bins_of_[size_t(h.id)].last);
        };
        size_t next = 0;
        for (size_t b = 0; b < bins; ++b) {
            const bool has_passed = next < touched.size() && touched[next] == b;
            if (int(b) > reach && !has_passed) continue;
            extra.clear();
            if (int(b) <= reach)
                for (size_t e = entry_at_[b]; e < entry_at_[b + 1]; ++e) {
                    const int id = entries_[e];
                    if (bins_of_[size_t(id)].first >= int(b)) continue;
                    for (int k = late_head_[size_t(id)]; k >= 0; k = late_[size_t(k)].next)
                        if (late_[size_t(k)].p.y() >= bins_[b].min_y) extra.push_back(late_[size_t(k)].p);
                }
            more.clear();
            if (!extra.empty()) {
                keep_new(extra, points(b), passed_of(b));
                gather(b, segments);
                if (!touch(segments, extra, more)) return;
            }
            if (has_passed)
                for (const Hit& h : passed_hits[next++]) add_late(h);
            for (const Hit& h : more) add_late(h);
        }
    }

    std::span<const Point> passed_of(size_t b) const {
        if (passed_kept_.empty()) return {};
        return {passed_.data() + passed_at_[b], passed_kept_[b]};
    }

    // Sorts and de-duplicates `points`, leaving those in neither sorted list.
    static void keep_new(std::vector<Point>& points, std::span<const Point> known, std::span<const Point> also) {
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        std::erase_if(points, [&](const Point& p) {
            return std::binary_search(known.begin(), known.end(), p) || std::binary_search(also.begin(), also.end(), p);
        });
    }

    // Whether edge `id` has no points besides its end points.
    bool bare(size_t id) const {
        const EdgeBins& e = bins_of_[id];
        for (size_t s = e.slot; s <= e.slot + size_t(e.last - e.first); ++s)
            if (extras_[s].count != 0) return false;
        return late_head_.empty() || late_head_[id] < 0;
    }

    // The distinct points of edge `id` in the order it is split in.
    void points_of(int id, std::vector<Point>& buffer) const {
        const HalfEdge& he = input_[size_t(id)].first;
        buffer.assign({he.first, he.second});
        for (int b = bins_of_[size_t(id)].first; b <= bins_of_[size_t(id)].last; ++b)
            for (const Hit& h : extras(id, size_t(b))) buffer.push_back(h.p);
        if (!late_head_.empty())
            for (int k = late_head_[size_t(id)]; k >= 0; k = late_[size_t(k)].next) buffer.push_back(late_[size_t(k)].p);
        std::sort(buffer.begin(), buffer.end());
        buffer.erase(std::unique(buffer.begin(), buffer.end()), buffer.end());
        // Downward edges are split from left to right, higher points first
        // at equal x, as the library does.
        const Point right(he.first.x() + 1, he.first.y());
        if (!Base::is_vertical(he) && Base::less_slope(he.first.x(), he.first.y(), he.second, right))
            std::sort(buffer.begin(), buffer.end(), [](const Point& a, const Point& b) {
                return a.x() < b.x() || (a.x() == b.x() && a.y() > b.y());
            });
    }

    // Each input edge becomes its pieces between consecutive points, in
    // input order, with the library's count and orientation rules.
    void split(std::vector<Vertex>& output) {
        // First the number of pieces of each chunk of edges, keeping the
        // points of edges with more than their ends, then the pieces, each
        // chunk's in its place.
        const size_t chunks = (n_ + chunk - 1) / chunk;
        std::vector<size_t> offset(chunks + 1, 0);
        std::vector<Chunk>& kept = buffers_.chunks;
        kept.resize(chunks);
        for_each_chunk([&](size_t c, size_t begin, size_t end) {
            std::vector<Point>& buffer = kept[c].buffer;
            kept[c].points.clear();
            kept[c].sizes.clear();
            size_t pieces = 0;
            for (size_t i = begin; i < end; ++i) {
                if (bare(i)) {
                    pieces += input_[i].first.first != input_[i].first.second;
                    continue;
                }
                points_of(int(i), buffer);
                pieces += buffer.size() - 1;
                kept[c].sizes.push_back(buffer.size());
                kept[c].points.insert(kept[c].points.end(), buffer.begin(), buffer.end());
            }
            offset[c + 1] = pieces;
        });
        for (size_t c = 0; c < chunks; ++c) offset[c + 1] += offset[c];
        output.resize(offset[chunks]);
        for_each_chunk([&](size_t c, size_t begin, size_t end) {
            Vertex* out = output.data() + offset[c];
            const Point* points = kept[c].points.data();
            const size_t* size = kept[c].sizes.data();
            typename Base::less_point lp;
            for (size_t i = begin; i < end; ++i) {
                const HalfEdge& original = input_[i].first;
                const bool forward = lp(original.first, original.second);
                const bool vertical = Base::is_vertical(original);
                auto emit = [&](const Point& a, const Point& b) {
                    Vertex v{HalfEdge(a, b), input_[i].second};
                    if (lp(v.first.first, v.first.second) != forward) v.second.second *= -1;
                    if (!vertical && Base::is_vertical(v.first)) v.second.second *= -1;
                    if (lp(v.first.second, v.first.first)) std::swap(v.first.first, v.first.second);
                    *out++ = v;
                };
                if (bare(i)) {
                    // Two distinct end points share no x unless the edge is
                    // vertical: either order of splitting gives them sorted.
                    if (original.first != original.second)
                        emit(std::min(original.first, original.second), std::max(original.first, original.second));
                    continue;
                }
                for (size_t k = 0; k + 1 < *size; ++k) emit(points[k], points[k + 1]);
                points += *size++;
            }
        });
    }

    const std::vector<Vertex>& input_;
    const size_t n_;
    const size_t parts_;
    Buffers& buffers_;
    std::vector<Bin>& bins_;
    std::vector<Task>& tasks_;
    std::vector<size_t>& order_;                // tasks, largest first
    Array<EdgeBins>& bins_of_;                  // per edge
    std::vector<size_t>& entry_at_;             // per bin, into entries_
    Array<int>& entries_;                       // edges by bin
    Array<Extras>& extras_;
    std::vector<size_t>& passed_at_, & passed_kept_;
    std::vector<Point>& passed_;                // per bin: the passed points not among its own, sorted
    std::vector<int>& late_head_;               // per edge, once there are late points
    std::vector<Late>& late_;
    WorkMeter* meter_ = nullptr;                // with one, the calling thread alone works
    WorkTeam team_;  // last: its threads end before the arrays are used again
};

}  // namespace zelk
