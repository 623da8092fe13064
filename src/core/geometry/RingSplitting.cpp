/*
 * Flattens closed rings into one list of edges, has EdgeSplitting cut them, and strings the pieces
 * together into rings again. RingSplitter::run makes two passes over the same rings in the same
 * order: add_edges fills the list, and rebuild reads edges and pieces back through two running
 * indexes. Both passes must skip the same zero-length edges, or the indexes fall out of step.
 * split_rings looks at the largest coordinate first and picks the integer width that the splitter
 * works in.
 */
#include "geometry/RingSplitting.hpp"

#include <algorithm>
#include <utility>

#include <boost/polygon/polygon.hpp>

#include "geometry/EdgeSplitting.hpp"

namespace zelk {

namespace {

template <typename T>
class RingSplitter {
public:
    using LibraryPoint = boost::polygon::point_data<T>;
    using Vertex = typename EdgeSplitting<T>::Vertex;

    static RingSplitOutcome run(const Contour& first, std::span<const Contour> rest, std::vector<Contour>& rings,
                                WorkMeter& meter) {
        rings.clear();
        std::vector<Vertex> edges, pieces;
        add_edges(first, edges);
        for (const Contour& ring : rest) add_edges(ring, edges);
        // Rings without a single edge give a successful, empty result, and the splitting never
        // starts.
        if (edges.empty()) return RingSplitOutcome::split;
        EdgeSplitting<T>::run(edges, pieces, false, 4096, size_t(1) << 18, &meter);
        if (!meter.running())
            return meter.state() == WorkMeter::State::interrupted ? RingSplitOutcome::interrupted
                                                                  : RingSplitOutcome::over_budget;
        // The pieces of each edge follow each other in the edges' order, from
        // its lesser end to its greater.
        size_t edge = 0, piece = 0;
        auto rebuild = [&](const Contour& ring) {
            const size_t n = ring.size();
            if (n < 2) return;
            // The reference stays valid because nothing else is appended to rings until this ring
            // is finished.
            Contour& out = rings.emplace_back();
            for (size_t i = 0; i < n; ++i) {
                const Point& a = ring[i];
                if (a == ring[i + 1 < n ? i + 1 : 0]) continue;
                const auto& [low, high] = edges[edge++].first;
                const size_t from = out.size();
                LibraryPoint at = low;
                out.push_back(Point{at.x(), at.y()});
                while (at != high) {
                    const auto& [p, q] = pieces[piece++].first;
                    // A piece may name either end first, so the walk steps to whichever end it is
                    // not standing on. Pieces (0,0)-(2,0) and (4,0)-(2,0) lead from (0,0) to (2,0)
                    // to (4,0).
                    at = p == at ? q : p;
                    out.push_back(Point{at.x(), at.y()});
                }
                // From a on, without b: the next edge starts there.
                if (!(Point{low.x(), low.y()} == a)) std::reverse(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
                // A ring edge from (4,0) to (0,0) cut at (2,0) is collected as 0, 2, 4, turned
                // into 4, 2, 0 and left as 4, 2.
                out.pop_back();
            }
            remove_repeated_vertices(out);
            if (out.size() < 2) rings.pop_back();
        };
        rebuild(first);
        for (const Contour& ring : rest) rebuild(ring);
        return RingSplitOutcome::split;
    }

private:
    // Every edge of non-zero length from its lesser end, as the splitting
    // takes it; the count does not matter here.
    static void add_edges(const Contour& ring, std::vector<Vertex>& edges) {
        const size_t n = ring.size();
        if (n < 2) return;
        for (size_t i = 0; i < n; ++i) {
            const Point& a = ring[i];
            const Point& b = ring[i + 1 < n ? i + 1 : 0];
            if (a == b) continue;
            LibraryPoint p(static_cast<T>(a[0]), static_cast<T>(a[1])), q(static_cast<T>(b[0]), static_cast<T>(b[1]));
            int count = 1;
            if (q < p) {
                std::swap(p, q);
                count = -1;
            }
            edges.push_back({{p, q}, {0, count}});
        }
    }
};

}  // namespace

RingSplitOutcome split_rings(const Contour& first, std::span<const Contour> rest, std::vector<Contour>& rings,
                             WorkMeter& meter) {
    int64_t reach = 0;
    // INT64_MIN has no positive counterpart and counts as INT64_MAX, which lands above the range.
    auto widen = [&](const Contour& ring) {
        for (const Point& p : ring)
            for (int a = 0; a < 2; ++a) reach = std::max(reach, p[a] == INT64_MIN ? INT64_MAX : p[a] < 0 ? -p[a] : p[a]);
    };
    widen(first);
    for (const Contour& ring : rest) widen(ring);
    if (reach > ring_split_range) return RingSplitOutcome::out_of_range;
    // Below 2^30 in magnitude, the difference of two coordinates still fits in 32 bits.
    if (reach < ring_split_narrow_range) return RingSplitter<int32_t>::run(first, rest, rings, meter);
    return RingSplitter<int64_t>::run(first, rest, rings, meter);
}

}  // namespace zelk
