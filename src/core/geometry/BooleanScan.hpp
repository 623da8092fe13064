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

    // Library operation codes: 0 or, 1 and, 2 xor, 3 not.
    static void run(std::vector<Piece>& pieces, const Set& first, const Set& second, int operation,
                    bool threads) {
        std::vector<Vertex> edges, split;
        // Iterated, not size(): asking a set its size cleans it first.
        edges.reserve(size_t(std::distance(first.begin(), first.end()) + std::distance(second.begin(), second.end())));
        for (const auto& e : first) edges.push_back({e.first, {0, e.second}});
        for (const auto& e : second) edges.push_back({e.first, {1, e.second}});
        if (edges.empty()) return;
        EdgeSplitting<T>::run(edges, split, threads);
        edges.clear();
        edges.shrink_to_fit();
        sort_as_library(split, LessVertex{}, std::equal_to<Vertex>(), threads);
        std::vector<Edge> result;
        {
            boost::polygon::scanline<T, int, std::vector<int>> scan;
            switch (operation) {
            case 0: scan.scan(result, Output<0>{}, split.begin(), split.end()); break;
            case 1: scan.scan(result, Output<1>{}, split.begin(), split.end()); break;
            case 2: scan.scan(result, Output<2>{}, split.begin(), split.end()); break;
            default: scan.scan(result, Output<3>{}, split.begin(), split.end()); break;
            }
        }
        split.clear();
        split.shrink_to_fit();
        // Polygons with their holes, holes not cut open.
        using Forming = boost::polygon::polygon_arbitrary_formation<T>;
        using FormingVertex = typename Forming::vertex_half_edge;
        std::vector<FormingVertex> vertices;
        vertices.reserve(2 * result.size());
        for (const Edge& e : result) {
            vertices.emplace_back(e.first.first, e.first.second, e.second);
            vertices.emplace_back(e.first.second, e.first.first, -e.second);
        }
        result.clear();
        result.shrink_to_fit();
        sort_as_library(vertices, std::less<FormingVertex>(), std::equal_to<FormingVertex>(), threads);
        Forming forming(false);
        forming.scan(pieces, vertices.begin(), vertices.end());
    }

private:
    using Base = boost::polygon::scanline_base<T>;
    using HalfEdge = typename Base::half_edge;
    using Vertex = std::pair<HalfEdge, std::pair<int, int>>;
    using Edge = std::pair<HalfEdge, int>;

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
