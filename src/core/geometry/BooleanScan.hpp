#pragma once
// Included by the boolean's translation unit only: it pulls in the polygon
// library's scan headers.
#include <algorithm>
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
        std::vector<Edge> result;
        scan(result, operation, events, threads && events.size() >= parallel_from ? strip_count : 1);
        events = {};
        form(pieces, result, threads);
    }

    using Base = boost::polygon::scanline_base<T>;
    using HalfEdge = typename Base::half_edge;
    using Vertex = std::pair<HalfEdge, std::pair<int, int>>;
    using Edge = std::pair<HalfEdge, int>;

    // The operands' edges tagged 0 and 1, split and sorted for the scan.
    static std::vector<Vertex> sorted_events(const Set& first, const Set& second, bool threads) {
        std::vector<Vertex> edges, split;
        // Iterated, not size(): asking a set its size cleans it first.
        edges.reserve(size_t(std::distance(first.begin(), first.end()) + std::distance(second.begin(), second.end())));
        for (const auto& e : first) edges.push_back({e.first, {0, e.second}});
        for (const auto& e : second) edges.push_back({e.first, {1, e.second}});
        if (edges.empty()) return split;
        EdgeSplitting<T>::run(edges, split, threads);
        edges = {};
        sort_as_library(split, LessVertex{}, std::equal_to<Vertex>(), threads);
        return split;
    }

    // Polygons with their holes, holes not cut open, from the kept edges.
    static void form(std::vector<Piece>& pieces, std::vector<Edge>& result, bool threads) {
        using Forming = boost::polygon::polygon_arbitrary_formation<T>;
        using FormingVertex = typename Forming::vertex_half_edge;
        std::vector<FormingVertex> vertices;
        vertices.reserve(2 * result.size());
        for (const Edge& e : result) {
            vertices.emplace_back(e.first.first, e.first.second, e.second);
            vertices.emplace_back(e.first.second, e.first.first, -e.second);
        }
        result = {};
        sort_as_library(vertices, std::less<FormingVertex>(), std::equal_to<FormingVertex>(), threads);
        Forming forming(false);
        forming.scan(pieces, vertices.begin(), vertices.end());
    }

    // The library's scan of sorted split edges, writing the edges kept by
    // `operation`. With several strips, runs of events between x positions
    // are scanned concurrently, each from the scan line the library would
    // hold on entering it, rebuilt from the edges crossing into the strip.
    // Each strip's state on leaving is compared with the next one's on
    // entering; where any differs, the whole scan runs again in one piece.
    // Returns the number of strips the result came from.
    static size_t scan(std::vector<Edge>& result, int operation, const std::vector<Vertex>& events, size_t strips) {
        switch (operation) {
        case 0: return scan_with(result, Output<0>{}, events, strips);
        case 1: return scan_with(result, Output<1>{}, events, strips);
        case 2: return scan_with(result, Output<2>{}, events, strips);
        default: return scan_with(result, Output<3>{}, events, strips);
        }
    }

private:
    using Scan = boost::polygon::scanline<T, int, std::vector<int>>;
    using PropertyMap = typename Scan::property_map;
    using Point = typename Base::Point;
    using Events = typename std::vector<Vertex>::const_iterator;
    static constexpr size_t strip_count = 16;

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

    template <typename Out>
    static size_t scan_with(std::vector<Edge>& result, Out out, const std::vector<Vertex>& events, size_t strips) {
        const size_t n = events.size();
        // Strip starts at changes of x, about equal in events.
        std::vector<size_t> starts{0};
        for (size_t k = 1; k < strips; ++k) {
            size_t s = std::max(starts.back() + 1, n * k / strips);
            while (s < n && events[s].first.first.x() == events[s - 1].first.first.x()) ++s;
            if (s >= n) break;
            starts.push_back(s);
        }
        const size_t count = starts.size();
        if (count == 1) {
            Scan scan;
            scan_range(scan, result, out, events.begin(), events.end());
            return 1;
        }
        starts.push_back(n);
        std::vector<std::vector<Edge>> pieces(count);
        std::vector<State> entered(count), left(count);
        run_in_parallel(count, [&](size_t k) {
            Scan scan;
            if (k > 0) {
                enter(scan, events, starts[k]);
                entered[k] = state_of(scan);
            }
            scan_range(scan, pieces[k], out, events.begin() + ptrdiff_t(starts[k]), events.begin() + ptrdiff_t(starts[k + 1]));
            if (k + 1 < count) {
                scan.x_ = events[starts[k + 1]].first.first.x() - 1;
                scan.remove_retired_edges_from_scanline();
                left[k] = state_of(scan);
            }
        });
        for (size_t k = 0; k + 1 < count; ++k)
            if (left[k] != entered[k + 1]) {
                Scan scan;
                scan_range(scan, result, out, events.begin(), events.end());
                return 1;
            }
        size_t total = 0;
        for (const auto& piece : pieces) total += piece.size();
        result.reserve(result.size() + total);
        for (const auto& piece : pieces) result.insert(result.end(), piece.begin(), piece.end());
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
