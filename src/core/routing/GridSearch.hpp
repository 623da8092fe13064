#pragma once
// The working records of one grid search of the optical router and the
// search itself: nodes of reached routing states, the open queue, the move
// generators that place footprints and price moves, and the reconstruction
// of the route. Internal to OpticalRouter::search.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "object/LargePageAllocator.hpp"
#include "routing/OpticalRouter.hpp"
#include "routing/SearchQueue.hpp"

namespace zelk {

// Kind of the move that reached a search node.
enum SearchMoveKind : int32_t {
    move_straight_kind = 0,
    move_long_straight_kind = 1,
    move_bend90_kind = 2,
    move_bend45_kind = 3,
    move_crossing_kind = 4,
    move_s_bend_kind = 5,
};

// Cells as sorted, duplicate-free cell sort keys with their box.
struct CellFootprint {
    Cell min{};
    Cell max{};
    std::vector<uint64_t> keys;
};

// One node per reached state, millions in a long search: 64 bytes, one
// cache line. The node's own key is not kept: its cell is the anchor of
// any child's move and its direction is kept here; what few nodes need
// (crossings, 45-degree bends, straight runs while crossings may be
// placed, soft-mode nets) lives in a NodeExtra.
struct SearchNode {
    // Number of the parent's node (NodeMap); 0 for the source node.
    uint32_t parent = 0;
    // Times the path cost went down: a queue entry made before the last
    // decrease is stale.
    uint32_t decreases = 0;
    // The move's footprint: the cells of the search's shape number `shape`
    // placed at `anchor` (the parent's cell); shape 0 (none) for the
    // source node.
    Cell anchor{};
    double path_cost = 0;
    // Box of the footprints of the ancestors (the source excluded), kept in
    // the child so that a path walk tests the parent's box without loading
    // the parent; valid, like the segment, while prior_epoch is the
    // search's epoch.
    Cell prior_min{};
    Cell prior_max{};
    uint32_t shape = 0;
    // The run of ancestors the node belongs to (PathSegment) and its place
    // in it, 1 for the run's head.
    uint32_t segment = 0;
    int32_t bends_90 = 0;
    // Index of the node's NodeExtra; 0 for none.
    uint32_t extra = 0;
    uint32_t prior_epoch = 0;
    int8_t move_kind = move_straight_kind;
    // Direction of travel in steps of 45 degrees.
    uint8_t direction = 0;
    uint8_t segment_depth = 0;
    // Crossings of the move (0 or 1).
    uint8_t move_crossings : 1 = 0;
    bool prior_empty : 1 = true;
    // Set once another node named this one its parent.
    bool has_children : 1 = false;
};
static_assert(sizeof(SearchNode) <= 64);

// Up to segment_span nodes along a path from a head node down: a path
// walk skips the whole run at once when the box of its footprints misses
// what it tests. The box covers every node ever placed in the run, on any
// branch of the search tree, so it only grows.
struct PathSegment {
    Cell box_min{};
    Cell box_max{};
    SearchNode* head = nullptr;
    // The head's box of ancestors, its parent's number and the parent's run
    // as of the head's last placement in epoch `head_epoch`: a walk that
    // skips this run goes on to the next without loading either node.
    Cell head_prior_min{};
    Cell head_prior_max{};
    uint32_t head_parent = 0;
    uint32_t parent_segment = 0;
    uint32_t head_epoch = 0;
    bool empty = true;
    bool head_prior_empty = true;
    bool parent_placed = false;
};

// What few nodes carry: the net a crossing move crosses, the sorted nets
// passed in soft mode (in the search's net arena) and the counts that are
// most often zero.
struct NodeExtra {
    int64_t crossed_net = -1;
    uint32_t penalized_begin = 0;
    uint32_t penalized_count = 0;
    int32_t bends_45 = 0;
    int32_t crossings = 0;
    int32_t straight_run = 0;
};

struct MoveCandidate {
    Cell cell{};
    int32_t direction = 0;
    const StampShape* shape = nullptr;
    uint32_t shape_id = 0;
    Cell anchor{};
    double cost = 0;
    int32_t kind = move_straight_kind;
    int32_t move_crossings = 0;
    int64_t crossed_net = -1;
    std::vector<uint64_t> nets;
    uint64_t key = 0;
};

// A straight step or a bend from one direction, laid out once per search:
// its shapes, where it ends and which anchors keep it inside the bounds.
struct MovePlan {
    const StampShape* clearance = nullptr;
    const StampShape* plain = nullptr;
    uint32_t plain_id = 0;
    Cell exit{};
    int32_t direction = 0;
    int32_t kind = 0;
    double base_cost = 0;
    // Anchors from anchor_min to anchor_max keep the clearance shape's box
    // inside the bounds (every anchor when it has no cells).
    Cell anchor_min{};
    Cell anchor_max{};
    // Added to the anchor's key when the exit lies in the shape's box, and
    // so inside the bounds; otherwise the key is packed and checked.
    uint64_t key_delta = 0;
    bool by_delta = false;
    // The clearance shape's lines (one 64-bit chunk each) against the
    // search's occupancy view, when both exist: line l of the mask is view
    // line anchor[major] + line_offset + l, its bits start at view position
    // anchor[minor] + along_offset.
    const uint64_t* const* blocks = nullptr;
    const uint64_t* mask = nullptr;
    size_t major_stride = 0;
    size_t minor_stride = 0;
    int32_t lines = 0;
    int32_t line_offset = 0;
    int32_t along_offset = 0;
    bool columns = false;
};

class GridSearch {
public:
    GridSearch(OpticalRouter& router, OpticalRouterResult& result, const SBendFactory& s_bend_factory,
               int64_t max_crossings, bool strict, const SearchProgress& progress);
    GridSearch(const GridSearch&) = delete;
    GridSearch& operator=(const GridSearch&) = delete;
    ~GridSearch();

    void run(const Port& route_source, const Port& route_target, const Port& source_port, const Port& target_port);

private:
    using Clock = std::chrono::steady_clock;

    // Key -> node. States are grouped in tiles of 8 x 8 cells and their
    // directions (4 when the search has no diagonals), so the neighbours an
    // expansion looks up share a tile and its cache lines; tiles are found
    // through a small open-addressing table. Nodes live in chunks that never
    // move.
    class NodeMap {
    public:
        NodeMap();
        // Diagonal directions take tile room only when the search uses them.
        void set_diagonal(bool diagonal) noexcept { direction_shift_ = diagonal ? 3 : 2; }
        // A reached state's node and an upper bound of its path cost kept
        // beside it in the tile, which settles most dominated candidates
        // without loading their nodes.
        struct Entry {
            SearchNode* node;
            float* bound;
            uint32_t index;
        };
        Entry lookup(uint64_t key) const noexcept;
        SearchNode* find(uint64_t key) const noexcept { return lookup(key).node; }
        void prefetch(uint64_t key) const noexcept;
        Entry insert(uint64_t key);
        size_t size() const noexcept { return size_; }
        // The node of a number (1 for the first node made).
        SearchNode* at(uint32_t index) const noexcept {
            return &chunks_[(index - 1) >> chunk_bits][(index - 1) & ((size_t(1) << chunk_bits) - 1)];
        }

    private:
        static constexpr int tile_bits = 3;
        struct State {
            float bound;
            uint32_t node;
        };
        struct Slot {
            uint64_t tile_key;
            State* tile;
        };
        static uint64_t tile_key(uint64_t key) noexcept {
            return ((key >> (34 + tile_bits)) << 30) | (((key >> 4) & 0x3FFFFFFF) >> tile_bits);
        }
        // Keys that no tile holds: direction fields of 8 and more (packing
        // never makes them) and diagonals of a search without them.
        bool odd(uint64_t key) const noexcept {
            return (key & 15) >= 8 || (direction_shift_ == 2 && (key & 1));
        }
        size_t tile_index(uint64_t key) const noexcept {
            const size_t mask = (size_t(1) << tile_bits) - 1;
            const size_t cell = ((key >> 4) & mask) << tile_bits | ((key >> 34) & mask);
            return (cell << direction_shift_) | ((key & 7) >> (3 - direction_shift_));
        }
        size_t slot(uint64_t tile_key) const noexcept {
            return static_cast<size_t>((tile_key * 0x9E3779B97F4A7C15ull) >> shift_);
        }
        State* find_tile(uint64_t tile_key) const noexcept;
        State* make_tile(uint64_t tile_key);
        SearchNode* new_node();

        // Nodes and tiles are met at random over a search's whole range: they
        // live in blocks of one large page each, which saves most page-table
        // walks of a long search.
        static constexpr int chunk_bits = 15;
        static_assert((sizeof(SearchNode) << chunk_bits) == LargePageAllocator<SearchNode>::page);
        std::vector<Slot> slots_;
        std::vector<LargePageArray<State>> tile_blocks_;
        size_t tile_count_ = 0;
        std::vector<LargePageArray<SearchNode>> chunks_;
        std::unordered_map<uint64_t, uint32_t> odd_;
        mutable float odd_bound_ = 0;
        mutable uint64_t last_key_ = ~uint64_t(0);
        mutable State* last_tile_ = nullptr;
        size_t size_ = 0;
        int shift_ = 0;
        int direction_shift_ = 3;
    };

    // --- Set-up and endpoints.
    bool endpoint_blocked(const Cell& cell, int32_t direction, bool is_source) const;
    bool check_stub_cells(const std::vector<Cell>& cells);
    static CellFootprint stub_footprint(const std::vector<Cell>& cells);
    double heuristic(const Cell& cell) const noexcept;

    // --- Shared tests.
    bool shape_in_bounds(const StampShape& shape, const Cell& anchor) const noexcept;
    bool overlaps_path(const StampShape& shape, const Cell& anchor, uint64_t new_key);
    // The walk of overlaps_path up the current node's ancestors.
    bool walk_hits(const StampShape& shape, const Cell& anchor, const Cell& box_min, const Cell& box_max);
    // Follows runs that miss the test box from `run`, which missed it: 1 for
    // a hit, 0 for none, -1 to go on walking from n (child its child).
    int skip_runs(const PathSegment& run, const StampShape& shape, const Cell& anchor, const Cell& box_min,
                  const Cell& box_max, size_t& steps, SearchNode*& child, SearchNode*& n);
    static bool stub_hits(const CellFootprint& footprint, const StampShape& shape, const Cell& anchor,
                          const Cell& box_min, const Cell& box_max);
    bool node_hits(const SearchNode& node, const StampShape& shape, const Cell& anchor, const Cell& box_min,
                   const Cell& box_max) const;
    // The box of the footprints of the node's ancestors for the current
    // parent links; false when they are all empty.
    bool prior_box(SearchNode* node, Cell& box_min, Cell& box_max);
    bool test_cell(const Cell& cell, uint8_t expected, std::vector<uint64_t>& move_nets);
    // test_cell with expected bits 0 over the shape's cells at `anchor`, in
    // their order, into move_nets_ (emptied first).
    bool cells_pass(const StampShape& shape, const Cell& anchor);

    // --- Occupancy view: the store's tiles over the search bounds, found by
    // position instead of by hashing. The store does not change during a
    // search.
    void build_view();
    // True when every cell of the shape at `anchor` is known free; false
    // when some is occupied or the shape has no row masks.
    bool shape_free(const StampShape& shape, const Cell& anchor) const noexcept;
    // True when the cell lies in the view and is free.
    bool view_free(const Cell& cell) const noexcept;
    // The store's tile of a cell; null for none. Through the view when the
    // cell lies in it.
    const OccupancyTile* tile_of(const Cell& cell) noexcept;
    static bool masks_meet(const StampShape& a, const Cell& a_anchor, const StampShape& b, const Cell& b_anchor);
    double cost_terms(const Cell& cell, int32_t direction);
    double tile_cost_terms(const Cell& cell, int32_t direction);
    void append(const Cell& cell, int32_t direction, const StampShape* shape, uint32_t shape_id, const Cell& anchor,
                double cost, int32_t kind, int32_t move_crossings, int64_t crossed_net, uint64_t key);
    // The number of a node shape, given on first use.
    uint32_t shape_id(const StampShape* shape);
    const StampShape* shape_of(const SearchNode& node) const noexcept { return shapes_[node.shape]; }
    SearchNode* parent_of(const SearchNode& node) const noexcept {
        return node.parent ? nodes_.at(node.parent) : nullptr;
    }
    // Places a node, whose parent is current, in its path segment.
    void join_segment(SearchNode& node);

    // --- Move generators.
    void build_plans();
    MovePlan plan(const StampShape& clearance, const StampShape& plain, int32_t from, int32_t to, int32_t kind,
                  double base_cost);
    void move_planned(const MovePlan& plan);
    void move_crossing();
    void move_s_bend();

    // Loads the node-map entries of the step and bends of a state ahead of
    // its expansion.
    void prefetch_moves(uint64_t key) const noexcept;
    void expand(SearchNode* node, uint32_t index, uint64_t key, double g);
    bool reconstruct();
    void finish_success(uint64_t iterations);
    void finish_failure(uint64_t iterations, const Port& route_source, const Port& route_target);

    OpticalRouter& router_;
    const OccupancyStore& store_;
    OpticalRouterResult& result_;
    const SBendFactory& s_bend_factory_;
    int64_t max_crossings_;
    bool strict_;
    const SearchProgress& progress_;

    Cell source_cell_{}, target_cell_{};
    int32_t source_direction_ = 0, target_direction_ = 0;
    uint64_t source_key_ = 0, target_key_ = 0;
    Cell bounds_min_{}, bounds_max_{};
    std::optional<CellFootprint> source_stub_, target_stub_;
    bool euclidean_ = false;
    double soft_penalty_cost_ = 0;

    NodeMap nodes_;
    SearchNode* source_node_ = nullptr;
    // Number of the target's node once reached; 0 before.
    uint32_t target_index_ = 0;
    SearchQueue heap_;
    std::vector<uint64_t> net_arena_;
    std::vector<NodeExtra> extras_{NodeExtra{}};
    // Straight runs are read only when crossings may be placed.
    bool track_runs_ = false;
    std::vector<uint64_t> penalized_;
    std::unordered_set<uint64_t> blocking_;
    std::unordered_set<uint64_t> violating_;
    std::vector<SearchNode*> chain_;
    uint32_t epoch_ = 1;
    // Node shapes by number; 0 is none.
    std::vector<const StampShape*> shapes_{nullptr};
    std::unordered_map<const StampShape*, uint32_t> shape_ids_;
    // Segment 0 holds nothing.
    std::vector<PathSegment> segments_{PathSegment{}};
    TileCache cache_;

    // Blocks of 64 x 64 cells from view_origin_ (a cell on tile edges), row
    // by row: the occupied rows of the store's tile, or of no tile.
    bool has_view_ = false;
    Cell view_origin_{};
    int32_t view_width_ = 0;
    int32_t view_height_ = 0;
    std::vector<const uint64_t*> view_rows_;
    std::vector<const uint64_t*> view_columns_;
    std::vector<const OccupancyTile*> view_tiles_;
    // The history counts of the blocks' tiles; null where none are kept.
    std::vector<const uint16_t*> view_history_;
    // Whether any halo or history weight is in use, which ones, and
    // whether all are finite (a cell without a tile then costs nothing).
    bool cost_terms_used_ = false;
    bool use_halo_ = false;
    bool use_axis_halo_ = false;
    bool cost_weights_finite_ = true;
    // Only the history weight is in use and the view exists: the term is
    // read through view_history_.
    bool history_only_ = false;
    // Cells ahead within which an S bend may reach the target's line.
    int32_t s_bend_reach_ = 0;

    // The state being expanded.
    SearchNode* current_ = nullptr;
    uint64_t current_key_ = 0;
    Cell current_cell_{};
    int32_t current_direction_ = 0;

    // By direction index: the straight step, the bends turning -90 and +90
    // degrees, and -45 and +45 degrees.
    std::array<MovePlan, 8> straight_plans_;
    std::array<std::array<MovePlan, 2>, 8> bend90_plans_;
    std::array<std::array<MovePlan, 2>, 8> bend45_plans_;

    std::array<MoveCandidate, 10> candidates_;
    size_t candidate_count_ = 0;
    std::vector<uint64_t> move_nets_;
    std::vector<uint64_t> crossing_set_;

    Clock::time_point t0_, t1_, t2_, t3_;
};

}  // namespace zelk
