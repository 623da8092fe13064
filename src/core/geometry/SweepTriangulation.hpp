#pragma once
// Triangles of the region that a set of closed rings covers an odd number of
// times, made by one sweep over the vertices: O(n log n) in the vertex count,
// exact on integer coordinates, no point added. Rings may share vertices and
// edges that coincide exactly cancel in pairs (the cut of a keyhole polygon);
// edges that cross, overlap in part or touch another edge away from its ends
// make the sweep give up, so that the caller can resolve them first.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "geometry/Contour.hpp"
#include "object/InterruptCheck.hpp"

namespace zelk {

class SweepTriangulator {
public:
    struct Mesh {
        // The distinct points of the rings, in order of first appearance.
        std::vector<Point> vertices;
        // Counter-clockwise; none of zero area.
        std::vector<std::array<uint32_t, 3>> triangles;
        // The edges that bound the region, in ring order, each with the
        // region on its left.
        std::vector<std::array<uint32_t, 2>> edges;
    };

    // False when edges cross or overlap in part, when the rings hold 2^31 or
    // more vertices, or when coordinates span 2^62 or more; `mesh` is then
    // unspecified. Points of one ring on edges of another, or of its own,
    // are resolved. With `snaps`, up to that many crossings made by a vertex
    // within a unit of an edge (rounded crossing points leave such) are
    // resolved by passing the edge through the vertex. Rings of fewer than 2
    // points are ignored; consecutive repeated points must have been
    // removed. With `interrupt`, polled at every event, false as soon as it
    // answers true (its stopped() then tells).
    bool run(const Contour& first, std::span<const Contour> rest, Mesh& mesh, int snaps = 0,
             InterruptCheck* interrupt = nullptr);

private:
    struct Incident {
        uint32_t edge;
        uint32_t here;   // the edge's vertex at the event
        uint32_t other;  // and the one away from it
        bool cut;        // `other` is where the edge was cut, not its end
    };
    struct Active {
        uint32_t edge;
        uint32_t lower;
        uint32_t upper;
        int32_t region;  // the interior interval this edge bounds on the left, or -1
        bool cut;
    };
    // Vertices of a monotone piece not yet fully triangulated: the newest
    // ones form a reflex chain on one side of the interval.
    struct Chain {
        std::vector<uint32_t> vertices;
        bool right = false;
    };
    // An interior interval; after a merge vertex it keeps the chains of both
    // intervals that met there until the next vertex in it.
    struct Region {
        Chain left;
        Chain right;
        bool merged = false;
    };
    struct Key {
        int64_t y;
        int64_t x;
        uint32_t vertex;
    };

    bool add_ring(const Contour& ring);
    bool sweep(Mesh& mesh);
    bool event(uint32_t index, Mesh& mesh);
    void settle_above(const Point& at);
    uint32_t new_piece(uint32_t edge, uint32_t lower, uint32_t upper);
    // Cuts the edge of `node` at v: the node ends there, the rest leaves v.
    uint32_t split_edge(uint32_t node, uint32_t v);
    uint32_t last_piece(uint32_t edge) const;
    // Whether the edges cross or overlap; a crossing that a snap would
    // resolve is remembered.
    bool crosses(const Active& a, const Active& b);
    // The status: a skip list of the edges the sweep line meets, left to
    // right. `search` leaves in update_ the last node left of the point on
    // every level; insertion and removal happen just after those nodes.
    void search(const Point& at);
    uint32_t insert_after_update(const Active& active);
    void erase_after_update(uint32_t node);
    int32_t new_region(uint32_t v);
    void free_region(int32_t r);
    void add_vertex(Chain& chain, uint32_t v, bool right, Mesh& mesh);
    void close(Chain& chain, uint32_t v, Mesh& mesh);
    void on_left(Region& region, uint32_t v, Mesh& mesh);
    void on_right(Region& region, uint32_t v, Mesh& mesh);
    void split(int32_t left, int32_t right, uint32_t v, Mesh& mesh);
    void emit(uint32_t a, uint32_t b, uint32_t c, Mesh& mesh);

    std::vector<Point> points_;
    std::vector<uint32_t> next_;
    std::vector<uint32_t> prev_;
    std::vector<Key> keys_;
    std::vector<std::pair<uint64_t, uint32_t>> packed_;
    std::vector<uint32_t> event_starts_;
    std::vector<uint32_t> event_of_;  // per vertex
    std::vector<uint32_t> output_;  // mesh vertex of each vertex
    std::vector<uint32_t> event_output_;
    // Per edge: cancelled, and whether the region lies to the right of its
    // upward direction. Edges of the rings are named by their first vertex;
    // pieces cut off at touching vertices follow them.
    std::vector<uint8_t> edge_state_;
    std::vector<std::array<uint32_t, 2>> ends_;  // lower and upper vertex
    std::vector<uint32_t> continuation_;        // the next piece up, or none
    std::vector<uint32_t> origin_;              // the ring edge of a piece
    InterruptCheck* interrupt_ = nullptr;
    uint32_t conflict_edge_ = 0;
    uint32_t conflict_vertex_ = 0;
    // Pieces that leave a later event, in a heap by event.
    struct Pending {
        uint32_t event;
        Incident incident;
    };
    static bool later(const Pending& a, const Pending& b) { return a.event > b.event; }
    std::vector<Pending> pending_;
    std::vector<uint32_t> extra_endings_;  // per event: cut pieces ending there
    static constexpr uint32_t max_level = 16;
    static constexpr uint32_t none = ~uint32_t(0);
    static constexpr uint32_t head = 0;
    struct Node {
        Active active;
        uint32_t level;
        uint32_t prev;  // on the lowest level
        uint32_t next[max_level];
    };
    std::vector<Node> nodes_;
    std::vector<uint32_t> free_nodes_;
    uint32_t update_[max_level];
    uint32_t top_level_ = 1;
    uint64_t random_ = 0;
    std::vector<uint32_t> ending_;
    std::vector<uint32_t> node_of_;  // per edge in the status
    std::vector<Region> regions_;
    std::vector<int32_t> free_regions_;
    std::vector<Incident> above_;
    std::vector<Incident> below_;
    std::vector<int32_t> new_regions_;
    int32_t live_regions_ = 0;
};

}  // namespace zelk
