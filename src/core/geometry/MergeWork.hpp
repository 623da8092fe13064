#pragma once
// What an even-odd merge of rings by the clipping library (merge_contours)
// will cost, told before it runs: the library cannot be interrupted, and its
// time and memory can grow far beyond the size of its input.
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/Contour.hpp"

namespace zelk {

class MergeWork {
public:
    // The library's scan stops at every distinct vertex height and visits
    // every edge spanning the band up to the next one; every crossing of two
    // edges (and every edge a horizontal edge passes over) becomes a node of
    // its own and output vertices, to be triangulated after.
    static constexpr uint64_t crossing_cost = 32;

    // Whether the merge of the rings stays within `limit` steps: the edges
    // visited band by band, plus crossing_cost per crossing. Decided with
    // work bounded by n log n in the vertex count plus the limit: false as
    // soon as the limit is passed. The crossings are counted on the edges'
    // positions in floating point: the count may be off by a few where
    // edges meet within a rounding step, which matters nothing here.
    bool within(const Contour& first, std::span<const Contour> rest, uint64_t limit);

private:
    struct Edge {
        double x, y;    // lower end
        double slope;   // dx / dy
        double top_x;   // x of the upper end
        uint32_t low;   // band of the lower end
        uint32_t high;  // band of the upper end
    };
    struct Horizontal {
        double left, right;
        uint32_t band;
    };
    struct Active {
        double bottom;  // x at the band's lower height
        double top;     // x at its upper height
        uint32_t edge;
    };

    void add_ring(const Contour& ring);

    std::vector<int64_t> heights_;
    std::vector<Edge> edges_;
    std::vector<Horizontal> horizontals_;
    std::vector<uint32_t> starts_;  // edges by lower band
    std::vector<uint32_t> order_;
    std::vector<uint32_t> horizontal_starts_;
    std::vector<uint32_t> horizontal_order_;
    std::vector<Active> active_;
    std::vector<Active> entering_;
    std::vector<Active> merged_;
};

}  // namespace zelk
