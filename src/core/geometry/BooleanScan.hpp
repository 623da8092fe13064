#pragma once
// Included by the boolean's translation unit only: it pulls in the polygon
// library's scan headers.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/polygon/polygon.hpp>

#include "geometry/EdgeSplitting.hpp"
#include "object/ParallelSort.hpp"
#include "object/ParallelWork.hpp"

namespace zelk {

// The polygon library's arbitrary boolean (arbitrary_boolean_op::execute)
// followed by its polygon forming (polygon_set_data::get), step for step,
// with the edge splitting replaced by EdgeSplitting and the sorts run on
// several threads where that gives the library's order. The scans and the
// choice of output edges are the library's: the pieces are exactly the
// library's.
template <typename T>
class BooleanScan {
public:
    using Set = boost::polygon::polygon_set_data<T>;
    using Piece = boost::polygon::polygon_with_holes_data<T>;

    // Library operation codes: 0 or, 1 and, 2 xor, 3 not. From
    // `parallel_from` split edges on, the scan runs in strips.
    static void run(std::vector<Piece>& pieces, const Set& first, const Set& second, int operation,
                    bool threads, size_t parallel_from = 16384) {
        std::vector<Vertex> events = sorted_events(first, second, threads);
        if (events.empty()) return;
        // On one processor the strips' overlapping scan lines cost without paying.
        if (threads && worker_threads() > 1 && events.size() >= parallel_from) {
            scan_and_form(pieces, operation, events, strip_count);
            return;
        }
        std::vector<Edge> result;
        scan(result, operation, events);
        events = {};
        form(pieces, result, threads);
    }

    using Base = boost::polygon::scanline_base<T>;
    using HalfEdge = typename Base::half_edge;
    using Vertex = std::pair<HalfEdge, std::pair<int, int>>;
    using Edge = std::pair<HalfEdge, int>;

    // The operands' edges tagged 0 and 1, split and sorted for the scan.
    static std::vector<Vertex> sorted_events(const Set& first, const Set& second, bool threads) {
        // The edges' array stays with the thread for its next boolean, as
        // the splitting's arrays do (up to the same size): its memory is
        // then mapped already. Empty unless in use.
        thread_local std::vector<Vertex> kept;
        std::vector<Vertex> fresh, split;
        std::vector<Vertex>& edges = kept.empty() ? kept : fresh;
        struct Done {
            std::vector<Vertex>& edges;
            ~Done() {
                edges.clear();
                if (edges.capacity() > keep_edges) edges = {};
            }
        } done{edges};
        // Iterated, not size(): asking a set its size cleans it first.
        edges.reserve(size_t(std::distance(first.begin(), first.end()) + std::distance(second.begin(), second.end())));
        for (const auto& e : first) edges.push_back({e.first, {0, e.second}});
        for (const auto& e : second) edges.push_back({e.first, {1, e.second}});
        if (edges.empty()) return split;
        EdgeSplitting<T>::run(edges, split, threads, 4096, keep_edges);
        // A large input's edges are not kept: free them before the sort.
        if (edges.capacity() > keep_edges) edges = {};
        WorkTeam team(threads);
        sort_as_library(split, LessVertex{}, std::equal_to<Vertex>(), team);
        return split;
    }

    // Polygons with their holes, holes not cut open, from the kept edges.
    static void form(std::vector<Piece>& pieces, std::vector<Edge>& result, bool threads) {
        std::vector<FormingVertex> vertices;
        vertices.reserve(2 * result.size());
        add_half_edges(vertices, result);
        result = {};
        sort_as_library(vertices, std::less<FormingVertex>(), std::equal_to<FormingVertex>(), threads);
        Forming forming(false);
        forming.scan(pieces, vertices.begin(), vertices.end());
    }

    // The library's scan of sorted split edges, writing the edges kept by
    // `operation`.
    static void scan(std::vector<Edge>& result, int operation, const std::vector<Vertex>& events) {
        switch (operation) {
        case 0: return scan_all(result, Output<0>{}, events);
        case 1: return scan_all(result, Output<1>{}, events);
        case 2: return scan_all(result, Output<2>{}, events);
        default: return scan_all(result, Output<3>{}, events);
        }
    }

    // The scan and the polygon forming at once. Runs of events between x
    // positions (strips) are scanned concurrently, each from the scan line
    // the library would hold on entering it, rebuilt from the edges crossing
    // into the strip; each strip's scan line on leaving is compared with the
    // next one's on entering, and where any differs, everything runs again
    // in one piece. The half-edges of each strip's x range are sorted as soon
    // as the strips up to it are done, and the ranges formed in order on the
    // calling thread while later strips are still scanned: the forming sees
    // exactly the sequence the one sort of everything gives. Returns the
    // number of strips the pieces came from.
    static size_t scan_and_form(std::vector<Piece>& pieces, int operation, const std::vector<Vertex>& events,
                                size_t strips) {
        switch (operation) {
        case 0: return scan_and_form_with(pieces, Output<0>{}, events, strips);
        case 1: return scan_and_form_with(pieces, Output<1>{}, events, strips);
        case 2: return scan_and_form_with(pieces, Output<2>{}, events, strips);
        default: return scan_and_form_with(pieces, Output<3>{}, events, strips);
        }
    }

private:
    using Scan = boost::polygon::scanline<T, int, std::vector<int>>;
    using PropertyMap = typename Scan::property_map;
    using Point = typename Base::Point;
    using Events = typename std::vector<Vertex>::const_iterator;
    using Forming = boost::polygon::polygon_arbitrary_formation<T>;
    using FormingVertex = typename Forming::vertex_half_edge;
    static constexpr size_t strip_count = 16;
    // Small enough that what a thread keeps between booleans stays a few
    // MiB; the many small scans of a bundle gain the most from it.
    static constexpr size_t keep_edges = size_t(1) << 15;

    // Both half-edges of every kept edge, in the library's order for forming.
    static void add_half_edges(std::vector<FormingVertex>& vertices, const std::vector<Edge>& edges) {
        for (const Edge& e : edges) {
            vertices.emplace_back(e.first.first, e.first.second, e.second);
            vertices.emplace_back(e.first.second, e.first.first, -e.second);
        }
    }

    // The scan line as the library holds it between two x positions.
    struct State {
        std::vector<std::pair<HalfEdge, PropertyMap>> edges;
        std::vector<Point> ends;
        bool operator==(const State&) const = default;
    };

    static State state_of(const Scan& scan) {
        State state{{scan.scan_data_.begin(), scan.scan_data_.end()}, {}};
        state.ends.reserve(scan.end_point_queue_.size());
        for (const Point& p : scan.end_point_queue_) state.ends.push_back(p);
        return state;
    }

    // The library's scan loop over [begin, end), which starts at a new x.
    template <typename Out>
    static void scan_range(Scan& scan, std::vector<Edge>& result, Out out, Events begin, Events end) {
        while (begin != end) {
            scan.x_ = begin->first.first.x() - 1;
            scan.remove_retired_edges_from_scanline();
            ++scan.x_;
            begin = scan.handle_input_events(result, out, begin, end);
            scan.remove_retired_edges_from_scanline();
            scan.insert_new_edges_into_scanline();
        }
    }

    // The scan line on entering the events from `start` on: every edge begun
    // before and ending at or after x, merged and inserted as the scan does
    // it, above each edge the sum of the counts at or below it.
    static void enter(Scan& scan, const std::vector<Vertex>& events, size_t start) {
        const T x = events[start].first.first.x();
        std::vector<std::pair<HalfEdge, PropertyMap>> elements;
        const HalfEdge* previous = nullptr;
        for (size_t j = 0; j < start; ++j) {
            const HalfEdge& he = events[j].first;
            if (Base::is_vertical(he)) continue;
            // The scan merges an edge into the one before it at the same point only when equal.
            const bool same = previous && *previous == he;
            previous = &he;
            if (he.second.x() < x) continue;
            if (!same) elements.push_back({he, PropertyMap()});
            Scan::update_property_map(elements.back().second, events[j].second);
        }
        // Inserted in the scan's order, each at its own start as the scan
        // does: edges from one point compare by slope only there.
        scan.just_before_ = false;
        for (const auto& element : elements) {
            scan.x_ = element.first.first.x();
            scan.scan_data_.insert(element);
            scan.end_point_queue_.insert(element.first.second);
        }
        PropertyMap below;
        for (auto& [he, properties] : scan.scan_data_) {
            Scan::merge_property_maps(properties, below);
            below = properties;
        }
    }

    // Strip starts at changes of x, about equal in events, then the end.
    static std::vector<size_t> strip_starts(const std::vector<Vertex>& events, size_t strips) {
        const size_t n = events.size();
        std::vector<size_t> starts{0};
        for (size_t k = 1; k < strips; ++k) {
            size_t s = std::max(starts.back() + 1, n * k / strips);
            while (s < n && events[s].first.first.x() == events[s - 1].first.first.x()) ++s;
            if (s >= n) break;
            starts.push_back(s);
        }
        starts.push_back(n);
        return starts;
    }

    // Scans strip k of those starting at `starts`, noting the scan line on
    // entering and on leaving it.
    template <typename Out>
    static void scan_strip(size_t k, const std::vector<size_t>& starts, const std::vector<Vertex>& events, Out out,
                           std::vector<Edge>& edges, State& entered, State& left) {
        Scan scan;
        if (k > 0) {
            enter(scan, events, starts[k]);
            entered = state_of(scan);
        }
        scan_range(scan, edges, out, events.begin() + ptrdiff_t(starts[k]), events.begin() + ptrdiff_t(starts[k + 1]));
        if (k + 2 < starts.size()) {
            scan.x_ = events[starts[k + 1]].first.first.x() - 1;
            scan.remove_retired_edges_from_scanline();
            left = state_of(scan);
        }
    }

    template <typename Out>
    static void scan_all(std::vector<Edge>& result, Out out, const std::vector<Vertex>& events) {
        Scan scan;
        scan_range(scan, result, out, events.begin(), events.end());
    }

    template <typename Out>
    static size_t scan_and_form_with(std::vector<Piece>& pieces, Out out, const std::vector<Vertex>& events,
                                     size_t strips) {
        const std::vector<size_t> starts = strip_starts(events, strips);
        const size_t count = starts.size() - 1;
        auto in_one_piece = [&] {
            std::vector<Edge> result;
            scan_all(result, out, events);
            pieces.clear();
            form(pieces, result, true);
            return size_t(1);
        };
        if (count == 1) return in_one_piece();
        // Range r holds the half-edges at x from strip r's first x up to the next strip's.
        std::vector<T> range_x(count);
        for (size_t k = 0; k < count; ++k) range_x[k] = events[starts[k]].first.first.x();
        auto range_of = [&](T x) { return size_t(std::upper_bound(range_x.begin(), range_x.end(), x) - range_x.begin()) - 1; };

        std::vector<std::vector<Edge>> edges(count);
        std::vector<State> entered(count), left(count);
        // Half-edges of strip j in range r at [j * count + r]: r >= j, as a
        // strip writes edges from its own x on.
        std::vector<std::vector<FormingVertex>> bucket(count * count), sorted(count);
        std::vector<char> scanned(count, 0), ready(count, 0), ambiguous(count, 0);
        // Under `mutex`: a strip wrote a half-edge before its range (the
        // strips cannot be formed apart); the sorts are no longer wanted; a
        // task failed.
        bool misplaced = false, unsorted = false, failed = false;
        std::exception_ptr failure;
        std::mutex mutex;
        std::condition_variable changed;
        auto note = [&](auto&& change) {
            {
                std::lock_guard lock(mutex);
                change();
            }
            changed.notify_all();
        };
        auto all_scanned = [&](size_t upto) {
            return std::all_of(scanned.begin(), scanned.begin() + ptrdiff_t(upto), [](char c) { return c != 0; });
        };
        auto scan_task = [&](size_t k) {
            scan_strip(k, starts, events, out, edges[k], entered[k], left[k]);
            bool before = false;
            auto place = [&](const Point& p, const Point& other, int count_of) {
                const size_t r = range_of(p.x());
                if (r < k)
                    before = true;
                else
                    bucket[k * count + r].emplace_back(p, other, count_of);
            };
            for (const Edge& e : edges[k]) {
                place(e.first.first, e.first.second, e.second);
                place(e.first.second, e.first.first, -e.second);
            }
            note([&] {
                scanned[k] = 1;
                misplaced = misplaced || before;
            });
        };
        auto sort_task = [&](size_t r) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return failed || misplaced || unsorted || all_scanned(r + 1); });
                if (failed || misplaced || unsorted) return;
            }
            std::vector<FormingVertex> vertices;
            size_t size = 0;
            for (size_t j = 0; j <= r; ++j) size += bucket[j * count + r].size();
            vertices.reserve(size);
            for (size_t j = 0; j <= r; ++j) {
                auto& part = bucket[j * count + r];
                vertices.insert(vertices.end(), part.begin(), part.end());
                part = {};
            }
            std::sort(vertices.begin(), vertices.end());
            // Elements equivalent but unequal (edges leaving a point in
            // opposite directions on one line) stand in the order the sort's
            // history gives: only the one sort of everything gives it.
            bool doubt = false;
            for (size_t i = 0; i + 1 < vertices.size() && !doubt; ++i)
                doubt = !(vertices[i] < vertices[i + 1]) && !(vertices[i] == vertices[i + 1]);
            note([&] {
                sorted[r] = std::move(vertices);
                ambiguous[r] = doubt;
                ready[r] = 1;
            });
        };
        // Tasks: the strips' scans first, then the ranges' sorts, each sort
        // waiting for the strips up to its own. Scans never wait, so every
        // waiting sort is sure to go on.
        std::atomic<size_t> next{0};
        auto worker = [&] {
            try {
                for (size_t task; (task = next++) < 2 * count;) {
                    if (task < count)
                        scan_task(task);
                    else
                        sort_task(task - count);
                }
            } catch (...) {
                note([&] {
                    if (!failed) failure = std::current_exception();
                    failed = true;
                });
            }
        };
        // The ranges formed in order; a range in doubt, and those after it,
        // are formed from the one sort of every half-edge instead.
        bool complete = true, resort = false;
        size_t formed = 0;
        Forming forming(false);
        {
            WorkerThreads pool;
            pool.start(std::max<size_t>(worker_threads(), 2) - 1, worker);
            if (pool.empty()) complete = false;
            for (size_t r = 0; r < count && complete && !resort; ++r) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return failed || misplaced || ready[r]; });
                    if (failed || misplaced) {
                        complete = false;
                        break;
                    }
                    resort = ambiguous[r];
                }
                if (r > 0 && left[r - 1] != entered[r]) complete = false;
                if (!complete || resort) break;
                try {
                    forming.scan(pieces, sorted[r].begin(), sorted[r].end());
                } catch (...) {
                    note([&] {
                        if (!failed) failure = std::current_exception();
                        failed = true;
                    });
                    complete = false;
                }
                formed += sorted[r].size();
                sorted[r] = {};
            }
            if (complete && resort) {
                std::unique_lock lock(mutex);
                unsorted = true;
                changed.notify_all();
                changed.wait(lock, [&] { return failed || all_scanned(count); });
                complete = !failed && !misplaced;
            }
            if (!complete) note([&] { unsorted = true; });
        }
        if (failure) std::rethrow_exception(failure);
        if (!complete) return in_one_piece();
        if (resort) {
            for (size_t k = 0; k + 1 < count; ++k)
                if (left[k] != entered[k + 1]) return in_one_piece();
            std::vector<FormingVertex> vertices;
            size_t size = 0;
            for (const auto& strip : edges) size += 2 * strip.size();
            vertices.reserve(size);
            for (const auto& strip : edges) add_half_edges(vertices, strip);
            edges = {};
            std::sort(vertices.begin(), vertices.end());
            forming.scan(pieces, vertices.begin() + ptrdiff_t(formed), vertices.end());
        }
        return count;
    }

    // Vertex first, then the edges leaving it by slope. The library's
    // comparison writes into a scratch pack: each copy has its own, so
    // copies may compare on different threads.
    struct LessVertex {
        mutable typename Base::evalAtXforYPack pack;
        bool operator()(const Vertex& l, const Vertex& r) const {
            typename Base::less_point lp;
            if (lp(l.first.first, r.first.first)) return true;
            if (lp(r.first.first, l.first.first)) return false;
            T x = l.first.first.x();
            int just_before = 0;
            typename Base::less_half_edge lhe(&x, &just_before, &pack);
            return lhe(l.first, r.first);
        }
    };

    // Keeps an edge where the operation's result lies on exactly one side of
    // it; `left` and `right` list the operands present on either side.
    template <int operation>
    struct Output {
        void operator()(std::vector<Edge>& result, const HalfEdge& edge, const std::vector<int>& left,
                        const std::vector<int>& right) const {
            std::pair<HalfEdge, int> element{edge, 1};
            if (edge.second < edge.first) element.second = -element.second;
            if (Base::is_vertical(edge)) element.second = -element.second;
            // As the library's set keeps an edge: lower point first.
            auto keep = [&](bool flip) {
                Edge e = element;
                if (flip) e.second = -e.second;
                if (e.first.second < e.first.first) {
                    std::swap(e.first.first, e.first.second);
                    e.second = -e.second;
                }
                result.push_back(e);
            };
            if constexpr (operation == 0) {
                if (!left.empty() && right.empty())
                    keep(false);
                else if (!right.empty() && left.empty())
                    keep(true);
            } else if constexpr (operation == 1) {
                if (left.size() == 2 && right.size() != 2)
                    keep(false);
                else if (right.size() == 2 && left.size() != 2)
                    keep(true);
            } else if constexpr (operation == 2) {
                if (left.size() == 1 && right.size() != 1)
                    keep(false);
                else if (right.size() == 1 && left.size() != 1)
                    keep(true);
            } else {
                if (left.size() == 1 && left.front() == 0) keep(false);
                if (right.size() == 1 && right.front() == 0) keep(true);
            }
        }
    };
};

}  // namespace zelk
