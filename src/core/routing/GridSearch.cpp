/*
 * Runs a best-first search for one optical route over states of grid cell and direction.
 * OpticalRouter::search makes one GridSearch per call; run checks the endpoints, fixes the bounds,
 * lays out a view of the occupied blocks and then the move plans that point into it, before it
 * starts the queue. For each live entry expand has the move generators fill candidates_ from the
 * shared current_ fields and move_nets_, and pushes those that beat the stored nodes. Boxes kept
 * per node and per run of nodes, marked current by epoch_, keep a path off itself. The ending
 * rebuilds sections from parent links or words the failure.
 */
#include "routing/GridSearch.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "port/Port.hpp"

namespace zelk {

namespace {

constexpr double sqrt2 = 1.4142135623730951;
constexpr size_t node_chunk = 4096;
// Views wider than this many 64 x 64 blocks (bounds stretched by far-apart
// obstacles) are not made; such searches test cell by cell.
constexpr int64_t max_view_blocks = int64_t(1) << 20;
// The decrease count in a queue entry's tag; the other bit is g's sign.
constexpr uint32_t decrease_mask = 0x7FFFFFFFu;
// Nodes per path segment.
constexpr uint8_t segment_span = 16;

constexpr const char* interrupted_message = "Routing was interrupted.";
// The rows of a block without a tile.
constexpr std::array<uint64_t, tile_edge> free_rows{};

int64_t micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1000;
}

// Corners are inclusive: x ranges 0 to 3 and 3 to 5 meet in one cell and overlap, while 0 to 3 and
// 4 to 5 do not.
bool boxes_overlap(const Cell& a_min, const Cell& a_max, const Cell& b_min, const Cell& b_max) noexcept {
    return a_max[0] >= b_min[0] && b_max[0] >= a_min[0] && a_max[1] >= b_min[1] && b_max[1] >= a_min[1];
}

void add_unique(std::vector<uint64_t>& list, uint64_t value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// A point in user units, "(x, y)" with the default number format.
std::string user_point(const Point& p) {
    TextStream out;
    out << Vec2{static_cast<double>(p[0]) * database_to_user, static_cast<double>(p[1]) * database_to_user};
    return out.str();
}

// A hash set has no fixed order; sorting makes the net lists in the result repeatable.
std::vector<uint64_t> sorted_set(const std::unordered_set<uint64_t>& set) {
    std::vector<uint64_t> list(set.begin(), set.end());
    std::sort(list.begin(), list.end());
    return list;
}

// The least float not below v (NaN for NaN): a path cost above it is above v.
float float_above(double v) noexcept {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    // Casting a double beyond the float range is undefined, so both ends are settled before the
    // cast. An infinite bound lets each later candidate through to the exact comparison.
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::max();
    // The cast rounds to nearest and may land below v: 0.7 becomes about 0.69999999 and is stepped
    // up to about 0.70000005. Were the bound lower than the cost, the quick test in expand would
    // discard candidates that tie with the node or beat it slightly.
    const float f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

int32_t saturated_count(uint64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n); }

}  // namespace

// --- Node map.

GridSearch::NodeMap::NodeMap() : slots_(256, Slot{~uint64_t(0), nullptr}), shift_(64 - 8) {}

// Linear probing over a table whose size is a power of two. A slot without a tile ends a failed
// search, and make_tile keeps part of the table free so that there is one. Successive keys often
// share a tile, hence the memory of the last one found; a miss leaves that memory alone.
GridSearch::NodeMap::State* GridSearch::NodeMap::find_tile(uint64_t tile_key) const noexcept {
    if (tile_key == last_key_) return last_tile_;
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot(tile_key);; i = (i + 1) & mask) {
        if (slots_[i].tile_key == tile_key) {
            last_key_ = tile_key;
            last_tile_ = slots_[i].tile;
            return last_tile_;
        }
        if (!slots_[i].tile) return nullptr;
    }
}

GridSearch::NodeMap::State* GridSearch::NodeMap::make_tile(uint64_t tile_key) {
    if (State* tile = find_tile(tile_key)) return tile;
    // Linear probing stays short up to three quarters full.
    if ((tile_count_ + 1) * 4 > slots_.size() * 3) {
        // With 256 slots the 193rd tile doubles the table, as 193 * 4 exceeds 768. Just the slots
        // move: the state arrays stay where they are, so bound pointers handed out earlier still
        // point at their states.
        std::vector<Slot> old(slots_.size() * 2, Slot{~uint64_t(0), nullptr});
        old.swap(slots_);
        // shift_ starts at 56 for 256 slots, which is 2 to the 8th; one less per doubling keeps 64
        // - shift_ equal to the number of bits a slot index has.
        --shift_;
        const size_t mask = slots_.size() - 1;
        for (const Slot& entry : old) {
            if (!entry.tile) continue;
            size_t i = slot(entry.tile_key);
            while (slots_[i].tile) i = (i + 1) & mask;
            slots_[i] = entry;
        }
    }
    // One state per cell and direction: the two coordinates within the tile take 2 * tile_bits
    // bits and the direction takes direction_shift_ more.
    const size_t states = size_t(1) << (2 * tile_bits + direction_shift_);
    // A block is cut into as many whole tiles as fit in one large page, so tile_count_ alone tells
    // which place is next and when a new block is due.
    const size_t tiles_per_block = LargePageAllocator<State>::page / (states * sizeof(State));
    if (tile_count_ == tile_blocks_.size() * tiles_per_block)
        tile_blocks_.push_back(make_large_page_array<State>(states * tiles_per_block));
    // Blocks come unwritten: a tile is cleared when it is made.
    State* tile = tile_blocks_.back().get() + (tile_count_ % tiles_per_block) * states;
    std::fill_n(tile, states, State{});
    ++tile_count_;
    const size_t mask = slots_.size() - 1;
    size_t i = slot(tile_key);
    while (slots_[i].tile) i = (i + 1) & mask;
    slots_[i] = {tile_key, tile};
    last_key_ = tile_key;
    last_tile_ = tile;
    return tile;
}

// Nodes are numbered from 1, which is why size_ goes up before the place is asked for; number 0 is
// left to mean no node in states and parent links. Growing adds a chunk and does not move the old
// ones, so SearchNode pointers held by the search stay good.
SearchNode* GridSearch::NodeMap::new_node() {
    // Chunks are left unwritten until a node takes its place: each node's
    // memory is then written once, when it is reached.
    if (size_ == (chunks_.size() << chunk_bits)) {
        // Owned before the list can throw on growing.
        constexpr size_t count = size_t(1) << chunk_bits;
        LargePageArray<SearchNode> chunk(LargePageAllocator<SearchNode>{}.allocate(count),
                                         LargePageArrayDeleter<SearchNode>{count});
        chunks_.push_back(std::move(chunk));
    }
    ++size_;
    return std::construct_at(at(static_cast<uint32_t>(size_)));
}

void GridSearch::NodeMap::prefetch(uint64_t key) const noexcept {
    if (odd(key)) return;
    // The tile table is probed without touching the last-tile memory.
    const uint64_t tk = tile_key(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot(tk); slots_[i].tile; i = (i + 1) & mask) {
        if (slots_[i].tile_key == tk) {
            __builtin_prefetch(&slots_[i].tile[tile_index(key)]);
            return;
        }
    }
}

// Gives the node, its bound and its number together. The node has to be tested before the bound is
// read: without a tile both pointers are null, and in a tile where the state was not reached the
// bound belongs to no path yet.
GridSearch::NodeMap::Entry GridSearch::NodeMap::lookup(uint64_t key) const noexcept {
    if (odd(key)) {
        // No bound kept: NaN sends every comparison to the node.
        odd_bound_ = std::numeric_limits<float>::quiet_NaN();
        const auto it = odd_.find(key);
        if (it == odd_.end()) return {nullptr, &odd_bound_, 0};
        return {at(it->second), &odd_bound_, it->second};
    }
    State* tile = find_tile(tile_key(key));
    if (!tile) return {nullptr, nullptr, 0};
    State& state = tile[tile_index(key)];
    return {state.node ? at(state.node) : nullptr, &state.bound, state.node};
}

// The caller must have found no node for the key: nothing is checked here, and a second insert
// would point the key at another node. The bound of the new state is left for the caller to write.
GridSearch::NodeMap::Entry GridSearch::NodeMap::insert(uint64_t key) {
    // Indices are 32-bit: a search that reaches four billion states has long
    // passed any iteration limit a caller would set.
    if (size_ >= UINT32_MAX - 1) throw std::bad_alloc();
    SearchNode* node = new_node();
    const auto index = static_cast<uint32_t>(size_);
    if (odd(key)) {
        odd_[key] = index;
        // The caller writes its bound through the returned pointer for odd keys too, and they
        // share this one value. Setting NaN at each odd lookup and insert keeps the bound of one
        // key from being taken for that of another.
        odd_bound_ = std::numeric_limits<float>::quiet_NaN();
        return {node, &odd_bound_, index};
    }
    State& state = make_tile(tile_key(key))[tile_index(key)];
    state.node = index;
    return {node, &state.bound, index};
}

// --- Set-up.

GridSearch::GridSearch(OpticalRouter& router, OpticalRouterResult& result, const SBendFactory& s_bend_factory,
                       int64_t max_crossings, bool strict, const SearchProgress& progress)
    : router_(router),
      store_(router.occupancy),
      result_(result),
      s_bend_factory_(s_bend_factory),
      max_crossings_(max_crossings),
      strict_(strict),
      progress_(progress) {
    blocking_.max_load_factor(1.0f);
    violating_.max_load_factor(1.0f);
}

GridSearch::~GridSearch() = default;

// Estimated cost of the rest of the way, scaled by the cost of a straight step. target_cell_ and
// euclidean_ have to be set before the first push, as the estimate goes into the queue entry and
// is not worked out again for it.
double GridSearch::heuristic(const Cell& cell) const noexcept {
    return router_.length_cost * grid_distance(cell, target_cell_, router_.allow_diagonal, euclidean_);
}

// Makes the sorted list of distinct keys on which stub_hits runs its binary search, and the box
// that lets it turn down distant shapes first. An empty list gives a footprint without keys, which
// hits nothing.
CellFootprint GridSearch::stub_footprint(const std::vector<Cell>& cells) {
    CellFootprint footprint;
    if (cells.empty()) return footprint;
    footprint.min = footprint.max = cells.front();
    footprint.keys.reserve(cells.size());
    for (const Cell& c : cells) {
        footprint.min[0] = std::min(footprint.min[0], c[0]);
        footprint.min[1] = std::min(footprint.min[1], c[1]);
        footprint.max[0] = std::max(footprint.max[0], c[0]);
        footprint.max[1] = std::max(footprint.max[1], c[1]);
        footprint.keys.push_back(cell_sort_key(c));
    }
    std::sort(footprint.keys.begin(), footprint.keys.end());
    footprint.keys.erase(std::unique(footprint.keys.begin(), footprint.keys.end()), footprint.keys.end());
    return footprint;
}

// Tests the cells of a port stub against the nets already there. A net counts when, for some kind,
// it has more marks than its own port stubs account for: 3 marks with 2 from port stubs count, 2
// with 2 do not. Such a net is recorded as violated; in strict mode it also blocks, and the result
// is false.
bool GridSearch::check_stub_cells(const std::vector<Cell>& cells) {
    std::vector<uint64_t> nets;
    for (const Cell& cell : cells) {
        nets.clear();
        store_.for_each_net_at(cell, 0x1F, [&](NetKey net) { add_unique(nets, net); });
        for (uint64_t net : nets) {
            for (uint8_t kind = 0; kind < occupancy_kinds; ++kind) {
                // Marks beyond the net's own port-stub marks: its route passes.
                if (store_.net_marks_at(cell, kind, net) > store_.port_marks_at(cell, kind, net)) {
                    violating_.insert(net);
                    if (strict_) blocking_.insert(net);
                    break;
                }
            }
        }
    }
    return !strict_ || blocking_.empty();
}

// Used after a failed search, to word the message. For a step s, a source at cell c is tried with
// the step shape at c - s and c, the step up to it and the one leaving it; a target at c - s and c
// - 2s, the last two steps of an arrival. Obstacles count here, marks of other nets do not.
bool GridSearch::endpoint_blocked(const Cell& cell, int32_t direction, bool is_source) const {
    const Cell s = direction_step(direction);
    const StampShape& shape = router_.step_clearance_shapes[static_cast<size_t>(direction / 45)];
    const Cell anchors[2] = {cell - s, is_source ? cell : cell - s - s};
    for (const Cell& anchor : anchors)
        for (const Cell& c : shape.cells)
            if (store_.cell_state(anchor + c).obstacle) return true;
    return false;
}

// Goes through the search in a fixed order, and an early stop leaves a message and the time spent
// in result_. Direction and range checks come before the view is built, the stub checks before the
// plans, and the plans before the first pop.
void GridSearch::run(const Port& route_source, const Port& route_target, const Port& source_port,
                     const Port& target_port) {
    result_ = OpticalRouterResult{};
    t0_ = Clock::now();
    t1_ = Clock::now();
    const auto stop = [&](const char* message) {
        result_.failure_message = message;
        result_.route_time_us = micros(Clock::now() - t0_);
    };
    if (router_.interrupt.stopped()) return stop(interrupted_message);
    // A limit of 0 forbids crossings and a negative one sets no limit; without a crossing stamp
    // the limit becomes 0. Straight runs are counted just when crossings are possible, since
    // allowing a crossing is their one use, and a run left at 0 lets plain nodes share one extra
    // record.
    if (max_crossings_ != 0 && router_.crossing_stamp.empty()) max_crossings_ = 0;
    track_runs_ = max_crossings_ != 0;

    // The route leaves against the source port's input direction but arrives along the target
    // port's: a source with input direction 180 starts the route at 0, and a target with input
    // direction 0 is reached at 0.
    const SnappedDirection source = snap_direction(route_source.input_direction + 180);
    if (!source.exact) return stop("Source port input direction does not match any accepted routing orientation.");
    if (is_diagonal_direction(source.direction) && !router_.allow_diagonal)
        return stop("Source port input direction is diagonal, but diagonal routing is disabled.");
    const SnappedDirection target = snap_direction(route_target.input_direction);
    if (!target.exact) return stop("Target port input direction does not match any accepted routing orientation.");
    if (is_diagonal_direction(target.direction) && !router_.allow_diagonal)
        return stop("Target port input direction is diagonal, but diagonal routing is disabled.");
    source_cell_ = router_.point_to_cell(route_source.center);
    source_direction_ = source.direction;
    target_cell_ = router_.point_to_cell(route_target.center);
    target_direction_ = target.direction;

    // Bounds in 64 bits: far endpoints or obstacles give the range message,
    // not a wrapped box.
    const int64_t dx = std::llabs(int64_t(target_cell_[0]) - source_cell_[0]);
    const int64_t dy = std::llabs(int64_t(target_cell_[1]) - source_cell_[1]);
    // A negative bounds_margin asks for an automatic one: with a bend of 10 by 8 cells and
    // endpoints 100 and 30 cells apart it is 4 * 10 + 100 / 2 = 90 cells on each side.
    const int64_t margin =
        router_.bounds_margin < 0
            ? 4 * int64_t(std::max(router_.bend_stamp.size[0], router_.bend_stamp.size[1])) + std::max(dx, dy) / 2
            : router_.cell_of(router_.bounds_margin);
    const CellBox occupied = store_.occupied_bounds();
    const int64_t bounds[4] = {
        std::min<int64_t>({occupied.min[0], source_cell_[0], target_cell_[0]}) - margin,
        std::min<int64_t>({occupied.min[1], source_cell_[1], target_cell_[1]}) - margin,
        std::max<int64_t>({occupied.max[0], source_cell_[0], target_cell_[0]}) + margin,
        std::max<int64_t>({occupied.max[1], source_cell_[1], target_cell_[1]}) + margin,
    };
    for (int64_t v : bounds)
        if (v < routing_key_min || v > routing_key_max)
            return stop("Routing search bounds exceed packed routing-state key range.");
    bounds_min_ = {static_cast<int32_t>(bounds[0]), static_cast<int32_t>(bounds[1])};
    bounds_max_ = {static_cast<int32_t>(bounds[2]), static_cast<int32_t>(bounds[3])};
    const PackedState source_state = pack_routing_state(source_cell_, source_direction_);
    const PackedState target_state = pack_routing_state(target_cell_, target_direction_);
    if (!source_state.ok || !target_state.ok)
        return stop("Routing endpoint exceeds packed routing-state key range.");
    source_key_ = source_state.key;
    target_key_ = target_state.key;
    // Needs the bounds, and has to come before build_plans, which copies the view's array pointers
    // and origin into the plans.
    build_view();

    // The stubs between the real ports and the route's end cells.
    const int64_t grid = router_.settings.grid;
    std::vector<Cell> stub;
    const Port grid_source(router_.cell_to_dbu(source_cell_), source_direction_, 0, source_port.spec, true,
                           !source_port.inverted, grid);
    router_.cells_between_ports(source_port, grid_source, s_bend_factory_, stub);
    if (!stub.empty()) source_stub_ = stub_footprint(stub);
    bool stubs_clear = check_stub_cells(stub);
    // The target stub is looked at once the source stub has passed, so after a strict refusal at
    // the source the blocking nets are those of the source stub alone.
    if (stubs_clear) {
        const Port grid_target(router_.cell_to_dbu(target_cell_), target_direction_ + 180, 0, target_port.spec, true,
                               !target_port.inverted, grid);
        router_.cells_between_ports(grid_target, target_port, s_bend_factory_, stub);
        if (!stub.empty()) target_stub_ = stub_footprint(stub);
        stubs_clear = check_stub_cells(stub);
    }
    if (!stubs_clear) {
        result_.blocking_nets = sorted_set(blocking_);
        return stop("No path found after 0 iterations.");
    }

    euclidean_ = router_.allow_s_bends && static_cast<bool>(router_.s_bend_from_offset);
    nodes_.set_diagonal(router_.allow_diagonal);
    soft_penalty_cost_ = router_.crossing_stamp.cost;
    build_plans();
    use_halo_ = router_.proximity_cost != 0 && router_.proximity_radius > 0;
    use_axis_halo_ = router_.crossing_proximity_cost != 0;
    cost_terms_used_ = use_halo_ || use_axis_halo_ || router_.history_cost != 0;
    // An infinite or NaN weight times a count of zero is NaN, not 0. The shortcut for cells
    // without a tile is therefore taken with finite weights alone.
    cost_weights_finite_ = std::isfinite(router_.proximity_cost) && std::isfinite(router_.crossing_proximity_cost) &&
                           std::isfinite(router_.history_cost);
    // With a view, and with history as the one term in use, cost_terms can read the history array
    // straight from the view.
    history_only_ = has_view_ && !use_halo_ && !use_axis_halo_ && router_.history_cost != 0;
    // Four bend sizes limit how far ahead of the path move_s_bend accepts the target. A product
    // past 64 bits is held at the largest value instead of wrapping to a negative reach.
    int64_t four_bends;
    if (__builtin_mul_overflow(router_.bend_size, int64_t(4), &four_bends)) four_bends = INT64_MAX;
    s_bend_reach_ = router_.cell_of(four_bends);

    const NodeMap::Entry source_entry = nodes_.insert(source_key_);
    source_node_ = source_entry.node;
    source_node_->direction = static_cast<uint8_t>(source_direction_ / 45);
    *source_entry.bound = 0.0f;
    // Source and target state may coincide; the first pop then ends the search with a path of one
    // entry.
    if (source_key_ == target_key_) target_index_ = source_entry.index;
    heap_.push({heuristic(source_cell_), source_entry.index, 0});
    result_.queue_pushes = 1;
    result_.max_queue_size = 1;
    result_.setup_time_us = micros(Clock::now() - t1_);
    t2_ = Clock::now();

    const int64_t limit = router_.max_iterations;
    uint64_t i = 0;
    bool found = false, interrupted = false;
    for (;;) {
        // A limit of 0 or less ends the search before the first pop, with 0 iterations.
        if (static_cast<int64_t>(i) >= limit || limit <= 0) break;
        if (router_.interrupt.poll()) {
            interrupted = true;
            break;
        }
        const uint64_t m = i + 1;
        if (progress_ && m % 256 == 0) progress_(static_cast<int64_t>(m));
        // The queue has an entry here: the source was pushed before the loop, and the loop ends
        // below as soon as the queue runs empty.
        const QueueEntry entry = heap_.pop();
        SearchNode* node = nodes_.at(entry.node);
        // Stale when the node's cost went down since the entry was made
        // (its cost is then below the entry's g).
        if ((node->decreases ^ entry.tag) & decrease_mask) {
            ++result_.stale_queue_pops;
        } else if (entry.node == target_index_) {
            // The search ends when the target is popped, not when it is first reached, so that
            // cheaper entries still in the queue can improve its path before then.
            i = m;
            found = true;
            break;
        } else {
            // The node's cost is the entry's g, but for the sign of a zero.
            double g = node->path_cost;
            // A zero cost can be replaced by a zero of the other sign without the entry becoming
            // stale. The sign is therefore taken from the entry's top bit, where the push recorded
            // it.
            if (g == 0) g = entry.tag & ~decrease_mask ? -0.0 : 0.0;
            // Nodes don't store their cell: it is the anchor of the move that made them plus the
            // exit of that move's shape. The source came from no move, so its key is kept apart.
            const uint64_t key = node == source_node_ ? source_key_
                                                      : routing_state_key(node->anchor + shape_of(*node)->exit,
                                                                          int32_t(node->direction) * 45);
            expand(node, entry.node, key, g);
        }
        i = m;
        if (heap_.empty()) break;
        // The next pop is most often the root: its node and the tile of its
        // neighbours load while the heap settles.
        __builtin_prefetch(nodes_.at(heap_.front().node));
    }
    result_.iterations = saturated_count(i);
    result_.search_time_us = micros(Clock::now() - t2_);
    result_.graph_nodes = static_cast<int64_t>(nodes_.size());
    if (found)
        finish_success(i);
    else if (interrupted)
        result_.failure_message = interrupted_message;
    else
        finish_failure(i, route_source, route_target);
    result_.route_time_us = micros(Clock::now() - t0_);
}

// Computes the keys of likely next states without range checks, as a key that turns out unused
// costs no more than a wasted hint. Even bend numbers turn by -90 and odd ones by +90: direction
// 90 has k 2, so shape 4 leads to 0 and shape 5 to 180.
void GridSearch::prefetch_moves(uint64_t key) const noexcept {
    const RoutingState state = unpack_routing_state(key);
    const size_t k = static_cast<size_t>(state.direction / 45);
    nodes_.prefetch(routing_state_key(state.cell + router_.step_clearance_shapes[k].exit, state.direction));
    if (!is_axis_direction(state.direction)) return;
    const auto& shapes = router_.bend_stamp.clearance_shapes;
    nodes_.prefetch(routing_state_key(state.cell + shapes[2 * k].exit, normalize_direction(state.direction - 90)));
    nodes_.prefetch(routing_state_key(state.cell + shapes[2 * k + 1].exit, normalize_direction(state.direction + 90)));
}

// --- Shared tests.

bool GridSearch::shape_in_bounds(const StampShape& shape, const Cell& anchor) const noexcept {
    // An empty shape has no box to test and passes. The sums are taken in 64 bits, so that an
    // anchor near the 32-bit limits can't wrap back into the bounds.
    if (shape.cells.empty()) return true;
    return int64_t(shape.min[0]) + anchor[0] >= bounds_min_[0] && int64_t(shape.min[1]) + anchor[1] >= bounds_min_[1] &&
           int64_t(shape.max[0]) + anchor[0] <= bounds_max_[0] && int64_t(shape.max[1]) + anchor[1] <= bounds_max_[1];
}

bool GridSearch::stub_hits(const CellFootprint& footprint, const StampShape& shape, const Cell& anchor,
                           const Cell& box_min, const Cell& box_max) {
    if (footprint.keys.empty() || !boxes_overlap(footprint.min, footprint.max, box_min, box_max)) return false;
    for (const Cell& c : shape.cells)
        if (std::binary_search(footprint.keys.begin(), footprint.keys.end(), cell_sort_key(c + anchor))) return true;
    return false;
}

// Tests the shape against the cells covered by the move into this node. Two shapes of one chunk
// per row are compared as rows of bits; otherwise it goes cell by cell, with the node's box tried
// before contains is asked. A node without a footprint hits nothing.
bool GridSearch::node_hits(const SearchNode& node, const StampShape& shape, const Cell& anchor, const Cell& box_min,
                           const Cell& box_max) const {
    const StampShape* footprint = shape_of(node);
    if (!footprint || footprint->cells.empty()) return false;
    const Cell node_min = footprint->min + node.anchor, node_max = footprint->max + node.anchor;
    if (!boxes_overlap(node_min, node_max, box_min, box_max)) return false;
    if (shape.row_chunks == 1 && footprint->row_chunks == 1) return masks_meet(shape, anchor, *footprint, node.anchor);
    for (const Cell& c : shape.cells) {
        const Cell t = c + anchor;
        if (t[0] < node_min[0] || t[0] > node_max[0] || t[1] < node_min[1] || t[1] > node_max[1]) continue;
        if (footprint->contains(t - node.anchor)) return true;
    }
    return false;
}

// Numbers shapes by address, so that a node holds 32 bits in place of a pointer. A shape must
// therefore stay at its address as long as the search runs; a temporary copy would get a number of
// its own and leave a dangling pointer in shapes_.
uint32_t GridSearch::shape_id(const StampShape* shape) {
    const auto [it, added] = shape_ids_.try_emplace(shape, static_cast<uint32_t>(shapes_.size()));
    if (added) shapes_.push_back(shape);
    return it->second;
}

// Puts a node in a run, a piece of path of up to 16 nodes with one box around their footprints, so
// that a walk can pass the piece with one comparison. Nodes behind the source get depths 1 to 16,
// and the next one heads a new run. Siblings share their parent's run, so its box may also cover
// branches off the path; that costs a closer look but hides no hit. The node's prior box must be
// set before the call.
void GridSearch::join_segment(SearchNode& node) {
    const SearchNode& parent = *parent_of(node);
    if (&parent == source_node_ || parent.segment_depth >= segment_span) {
        // A head: its run, kept when it already heads one.
        if (segments_[node.segment].head != &node) {
            if (segments_.size() >= UINT32_MAX) throw std::bad_alloc();
            node.segment = static_cast<uint32_t>(segments_.size());
            segments_.push_back(PathSegment{});
            segments_.back().head = &node;
        }
        node.segment_depth = 1;
        PathSegment& run = segments_[node.segment];
        // The head's prior box and parent are copied into the run, so that skip_runs can go from
        // run to run without loading the head. parent_placed records whether the parent's box was
        // of this epoch at that moment; if not, the link to its run is not followed.
        run.head_prior_min = node.prior_min;
        run.head_prior_max = node.prior_max;
        run.head_prior_empty = node.prior_empty;
        run.head_parent = node.parent;
        run.parent_segment = parent.segment;
        run.parent_placed = parent.prior_epoch == epoch_;
        run.head_epoch = node.prior_epoch;
    } else {
        node.segment = parent.segment;
        node.segment_depth = static_cast<uint8_t>(parent.segment_depth + 1);
    }
    const StampShape* footprint = shape_of(node);
    if (!footprint || footprint->cells.empty()) return;
    PathSegment& run = segments_[node.segment];
    const Cell fmin = footprint->min + node.anchor, fmax = footprint->max + node.anchor;
    // The box grows and is not reset, also when a node that already heads the run is placed again.
    // It may thus be wider than its present nodes need, but not narrower.
    if (run.empty) {
        run.box_min = fmin;
        run.box_max = fmax;
        run.empty = false;
    } else {
        run.box_min = {std::min(run.box_min[0], fmin[0]), std::min(run.box_min[1], fmin[1])};
        run.box_max = {std::max(run.box_max[0], fmax[0]), std::max(run.box_max[1], fmax[1])};
    }
}

// Gives the box around the footprints of the node's ancestors, leaving out the node's own. It
// climbs to the first node whose box is of this epoch, or to a child of the source, then comes
// back down adding one parent's footprint per step. On a false return there are no such footprints
// and the box has no meaning.
bool GridSearch::prior_box(SearchNode* node, Cell& box_min, Cell& box_max) {
    // Boxes made before a node with children took a new parent may be out of
    // date; those on the way up are made again from the first current one.
    chain_.clear();
    SearchNode* n = node;
    while (n->prior_epoch != epoch_) {
        // The source adds no footprint, its stub being tested separately, so a child of the source
        // starts with an empty box.
        if (!n->parent || !parent_of(*n)->parent) {
            n->prior_empty = true;
            n->prior_epoch = epoch_;
            if (n->parent) join_segment(*n);
            break;
        }
        chain_.push_back(n);
        if (chain_.size() > nodes_.size() || parent_of(*n) == n) {
            // A cycle of parents (negative costs): a box that meets
            // everything sends the caller through its own guarded walk.
            box_min = {INT32_MIN, INT32_MIN};
            box_max = {INT32_MAX, INT32_MAX};
            return true;
        }
        n = parent_of(*n);
    }
    // From the top down, since a node's box is its parent's box widened by the parent's footprint,
    // and join_segment reads the run the parent belongs to.
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        SearchNode& c = **it;
        const SearchNode& p = *parent_of(c);
        bool any = !p.prior_empty;
        Cell lo = p.prior_min, hi = p.prior_max;
        const StampShape* footprint = shape_of(p);
        if (footprint && !footprint->cells.empty()) {
            const Cell fmin = footprint->min + p.anchor, fmax = footprint->max + p.anchor;
            lo = any ? Cell{std::min(lo[0], fmin[0]), std::min(lo[1], fmin[1])} : fmin;
            hi = any ? Cell{std::max(hi[0], fmax[0]), std::max(hi[1], fmax[1])} : fmax;
            any = true;
        }
        c.prior_min = lo;
        c.prior_max = hi;
        c.prior_empty = !any;
        c.prior_epoch = epoch_;
        join_segment(c);
    }
    box_min = node->prior_min;
    box_max = node->prior_max;
    return !node->prior_empty;
}

// The stubs are part of the path too, but the first move begins at the end of the source stub and
// the last one ends at the target stub, where contact is expected. So the source stub is left out
// for moves from the source state, and the target stub for moves into the target state.
bool GridSearch::overlaps_path(const StampShape& shape, const Cell& anchor, uint64_t new_key) {
    if (shape.cells.empty()) return false;
    const Cell box_min = shape.min + anchor, box_max = shape.max + anchor;
    if (current_key_ != source_key_ && source_stub_ && stub_hits(*source_stub_, shape, anchor, box_min, box_max))
        return true;
    if (new_key != target_key_ && target_stub_ && stub_hits(*target_stub_, shape, anchor, box_min, box_max))
        return true;
    return walk_hits(shape, anchor, box_min, box_max);
}

// Climbs from the current node's parent and tells whether the shape meets a footprint on the way.
// The current node's own footprint is not tested, since the move starts where it ends. child holds
// the box around n and what lies above it, which lets the walk stop as soon as that box misses.
// More steps than there are nodes can only come from a cycle of parents, and the move is then
// refused as if it had hit.
bool GridSearch::walk_hits(const StampShape& shape, const Cell& anchor, const Cell& box_min, const Cell& box_max) {
    size_t steps = 0;
    SearchNode* child = current_;
    SearchNode* n = parent_of(*current_);
    // Below its run's head, a node placed in this epoch shares its parent's
    // run, which is then tested without loading the parent.
    if (n && n != source_node_ && current_->prior_epoch == epoch_ && current_->segment_depth > 1) {
        if (current_->prior_empty || !boxes_overlap(current_->prior_min, current_->prior_max, box_min, box_max))
            return false;
        const PathSegment& run = segments_[current_->segment];
        if (run.empty || !boxes_overlap(run.box_min, run.box_max, box_min, box_max)) {
            if (++steps > nodes_.size()) return true;
            const int skipped = skip_runs(run, shape, anchor, box_min, box_max, steps, child, n);
            // A result of -1 means that child and n have been moved on, and the loop below takes
            // over from there.
            if (skipped >= 0) return skipped != 0;
        }
    }
    // Only the source has no parent, so comparing pointers ends the walk
    // without loading the node.
    while (n && n != source_node_) {
        // Nothing from here up reaches the test box: the walk can stop. The
        // child holds the box, so a node is loaded only when it may be hit.
        if (child->prior_epoch == epoch_) {
            if (child->prior_empty || !boxes_overlap(child->prior_min, child->prior_max, box_min, box_max))
                return false;
        } else {
            Cell lo, hi;
            if (!prior_box(child, lo, hi) || !boxes_overlap(lo, hi, box_min, box_max)) return false;
        }
        if (parent_of(*n) == n) return false;
        if (n->prior_epoch == epoch_) {
            const PathSegment& run = segments_[n->segment];
            if (run.empty || !boxes_overlap(run.box_min, run.box_max, box_min, box_max)) {
                // n and its ancestors up to the run's head all miss the box.
                if (++steps > nodes_.size()) return true;
                const int skipped = skip_runs(run, shape, anchor, box_min, box_max, steps, child, n);
                if (skipped >= 0) return skipped != 0;
                continue;
            }
        }
        if (node_hits(*n, shape, anchor, box_min, box_max)) return true;
        if (++steps > nodes_.size()) return true;
        child = n;
        n = parent_of(*n);
    }
    return false;
}

// Returns 1 for a hit, 0 when nothing from here to the source can be hit, and -1 when the walk has
// to go on from the child and n it has set. The run passed in must already have missed the test
// box, because its nodes are not tested here.
int GridSearch::skip_runs(const PathSegment& run, const StampShape& shape, const Cell& anchor, const Cell& box_min,
                          const Cell& box_max, size_t& steps, SearchNode*& child, SearchNode*& n) {
    // A run whose head was placed in this epoch gives the head's box and the
    // next run without loading nodes: the head or its parent taking a new
    // parent since would have begun a new epoch, as both have children.
    const PathSegment* s = &run;
    while (s->head_epoch == epoch_ && s->head_parent != 0) {
        SearchNode* parent = nodes_.at(s->head_parent);
        if (parent == source_node_) return 0;
        // The head's prior box takes in its parent and what lies above it, so a miss here clears
        // the rest of the path.
        if (s->head_prior_empty || !boxes_overlap(s->head_prior_min, s->head_prior_max, box_min, box_max)) return 0;
        // When the parent had no current box as the head joined, its run number can't be relied
        // on, and the walk resumes from the head itself.
        if (!s->parent_placed) break;
        const PathSegment& next = segments_[s->parent_segment];
        if (!next.empty && boxes_overlap(next.box_min, next.box_max, box_min, box_max)) {
            // The head's parent may be hit: tested as the walk would.
            if (node_hits(*parent, shape, anchor, box_min, box_max)) return 1;
            if (++steps > nodes_.size()) return 1;
            child = parent;
            n = parent_of(*parent);
            return -1;
        }
        if (++steps > nodes_.size()) return 1;
        s = &next;
    }
    child = s->head;
    n = parent_of(*s->head);
    return -1;
}

bool GridSearch::masks_meet(const StampShape& a, const Cell& a_anchor, const StampShape& b, const Cell& b_anchor) {
    // Single-chunk rows: bit i of a row of `a` is column a.min + anchor + i.
    const int64_t ay = int64_t(a.min[1]) + a_anchor[1], by = int64_t(b.min[1]) + b_anchor[1];
    // Rows outside lo to hi belong to one shape alone; when the shapes share no row, lo is above
    // hi and the loop doesn't run.
    const int64_t lo = std::max(ay, by);
    const int64_t hi = std::min(int64_t(a.max[1]) + a_anchor[1], int64_t(b.max[1]) + b_anchor[1]);
    // d is how many columns b starts to the right of a: with a at 10 and b at 13, bit 3 of a row
    // of a faces bit 0 of a row of b. From 64 on the rows can't meet, and a shift by d would be
    // undefined.
    const int64_t d = (int64_t(b.min[0]) + b_anchor[0]) - (int64_t(a.min[0]) + a_anchor[0]);
    if (d >= 64 || d <= -64) return false;
    for (int64_t y = lo; y <= hi; ++y) {
        const uint64_t ra = a.row_masks[static_cast<size_t>(y - ay)];
        const uint64_t rb = b.row_masks[static_cast<size_t>(y - by)];
        if (d >= 0 ? (ra >> d) & rb : ra & (rb >> -d)) return true;
    }
    return false;
}

// Lays a flat array of block pointers over the bounds, so that the move tests can index it instead
// of looking tiles up. Blocks without a tile point to zero rows, which spares readers a null test.
// The shifts round down below zero too: with blocks of 64, bounds from -5 to 130 give blocks -1 to
// 3, the last being the extra one, and an origin at -64.
void GridSearch::build_view() {
    const int64_t bx0 = bounds_min_[0] >> tile_shift, by0 = bounds_min_[1] >> tile_shift;
    // One block more on the right and on top: a row read from a column on,
    // or a column read from a row on, takes the next block's word too.
    const int64_t bx1 = (bounds_max_[0] >> tile_shift) + 1, by1 = (bounds_max_[1] >> tile_shift) + 1;
    const int64_t width = bx1 - bx0 + 1, height = by1 - by0 + 1;
    // Returning here leaves has_view_ false, and the tests then go through the occupancy store.
    if (width * height > max_view_blocks) return;
    view_origin_ = {static_cast<int32_t>(bx0 * tile_edge), static_cast<int32_t>(by0 * tile_edge)};
    view_width_ = static_cast<int32_t>(width);
    view_height_ = static_cast<int32_t>(height);
    view_rows_.assign(static_cast<size_t>(width * height), free_rows.data());
    view_columns_.assign(static_cast<size_t>(width * height), free_rows.data());
    view_tiles_.assign(static_cast<size_t>(width * height), nullptr);
    view_history_.assign(static_cast<size_t>(width * height), nullptr);
    // The view borrows pointers from the tiles. A tile added to the store after this would not
    // appear in it, so the occupancy has to stay as it is while the search runs.
    for (const auto& [coordinate, tile] : store_.tiles) {
        if (coordinate[0] < bx0 || coordinate[0] > bx1 || coordinate[1] < by0 || coordinate[1] > by1) continue;
        const auto at = static_cast<size_t>((coordinate[1] - by0) * width + (coordinate[0] - bx0));
        view_rows_[at] = tile->occupied_rows.data();
        view_columns_[at] = tile->occupied_columns.data();
        view_tiles_[at] = tile.get();
        view_history_[at] = tile->history_count.get();
    }
    has_view_ = true;
}

inline const OccupancyTile* GridSearch::tile_of(const Cell& cell) noexcept {
    if (has_view_) {
        const int64_t x = int64_t(cell[0]) - view_origin_[0], y = int64_t(cell[1]) - view_origin_[1];
        if (x >= 0 && y >= 0 && x < int64_t(view_width_) * tile_edge && y < int64_t(view_height_) * tile_edge)
            return view_tiles_[static_cast<size_t>((y >> tile_shift) * view_width_ + (x >> tile_shift))];
    }
    return store_.cached_tile(cell, cache_);
}

// False can also mean not known, for a cell outside the view or a search without one; test_cell
// then asks the store.
bool GridSearch::view_free(const Cell& cell) const noexcept {
    if (!has_view_) return false;
    const int64_t x = int64_t(cell[0]) - view_origin_[0], y = int64_t(cell[1]) - view_origin_[1];
    if (x < 0 || y < 0 || x >= int64_t(view_width_) * tile_edge || y >= int64_t(view_height_) * tile_edge)
        return false;
    const uint64_t* rows = view_rows_[static_cast<size_t>((y >> tile_shift) * view_width_ + (x >> tile_shift))];
    return !((rows[y & (tile_edge - 1)] >> (x & 63)) & 1);
}

namespace {

// Whether the lines (rows or columns) of a mask of one 64-bit chunk per line
// meet occupied cells: line l of the mask is line `line` + l of the view,
// its bit i the cell at `along` + i across the line. Block (major, minor) of
// the view is blocks[major * major_stride + minor * minor_stride].
// Inlined into the move generators, where it runs for every move.
[[gnu::always_inline]] inline bool lines_meet(const uint64_t* const* blocks, size_t major_stride,
                                              size_t minor_stride, int32_t line, int32_t along,
                                              const uint64_t* mask, int32_t lines) noexcept {
    // The 64 cells from along on can straddle two words. At offset 10 the low word gives its bits
    // 10 to 63 as bits 0 to 53, and the high word fills in from bit 54. Shifting the high word by
    // 1 and then by 63 - offset avoids a single shift by 64 at offset 0, which would be undefined.
    const int32_t offset = along & 63;
    size_t block = static_cast<size_t>(line >> tile_shift) * major_stride +
                   static_cast<size_t>(along >> tile_shift) * minor_stride;
    int32_t word = line & (tile_edge - 1);
    const uint64_t* low = blocks[block];
    const uint64_t* high = blocks[block + minor_stride];
    if (word + lines <= tile_edge) {
        // All lines in one row of blocks, the usual case: the lines are
        // merged without a branch each.
        uint64_t met = 0;
        for (int32_t l = 0; l < lines; ++l)
            met |= ((low[word + l] >> offset) | ((high[word + l] << 1) << (63 - offset))) & mask[l];
        return met != 0;
    }
    for (int32_t l = 0; l < lines; ++l) {
        // The high word's bits shift in past the offset; none at offset 0.
        const uint64_t bits = (low[word] >> offset) | ((high[word] << 1) << (63 - offset));
        if (bits & mask[l]) return true;
        if (++word == tile_edge) {
            word = 0;
            block += major_stride;
            low = blocks[block];
            high = blocks[block + minor_stride];
        }
    }
    return false;
}

}  // namespace

// True proves the cells free. False may mean that something is there, or just that there is no
// view or no mask, so cells_pass follows a false with the test cell by cell.
bool GridSearch::shape_free(const StampShape& shape, const Cell& anchor) const noexcept {
    // Callers test shapes inside the bounds, which the view covers.
    if (!has_view_ || shape.row_masks.empty()) return false;
    const int32_t x0 = anchor[0] + shape.min[0] - view_origin_[0];
    const int32_t y0 = anchor[1] + shape.min[1] - view_origin_[1];
    const auto width = static_cast<size_t>(view_width_);
    if (shape.by_columns) {
        const int32_t columns = shape.max[0] - shape.min[0] + 1;
        // Chunk c of a column's mask covers the cells 64 * c to 64 * c + 63 from the shape's
        // lowest row, hence the shift of the position along the column.
        for (int32_t c = 0; c < shape.column_chunks; ++c)
            for (int32_t x = 0; x < columns; ++x)
                if (lines_meet(view_columns_.data(), 1, width, x0 + x, y0 + 64 * c,
                               &shape.column_masks[static_cast<size_t>(x * shape.column_chunks + c)], 1))
                    return false;
        return true;
    }
    const int32_t rows = shape.max[1] - shape.min[1] + 1;
    for (int32_t c = 0; c < shape.row_chunks; ++c)
        for (int32_t y = 0; y < rows; ++y)
            if (lines_meet(view_rows_.data(), width, 1, y0 + y, x0 + 64 * c,
                           &shape.row_masks[static_cast<size_t>(y * shape.row_chunks + c)], 1))
                return false;
    return true;
}

// Decides whether a shape may be placed, and leaves in move_nets_ the nets it passes over in soft
// mode. The list is cleared first, so a generator must not collect nets before it calls this.
bool GridSearch::cells_pass(const StampShape& shape, const Cell& anchor) {
    move_nets_.clear();
    if (has_view_ && !shape.row_masks.empty()) {
        // Footprints of one chunk per line, the usual ones, are tested here
        // in one pass.
        const int32_t x0 = anchor[0] + shape.min[0] - view_origin_[0];
        const int32_t y0 = anchor[1] + shape.min[1] - view_origin_[1];
        const auto width = static_cast<size_t>(view_width_);
        bool free;
        if (shape.by_columns && shape.column_chunks == 1)
            free = !lines_meet(view_columns_.data(), 1, width, x0, y0, shape.column_masks.data(),
                               shape.max[0] - shape.min[0] + 1);
        else if (!shape.by_columns && shape.row_chunks == 1)
            free = !lines_meet(view_rows_.data(), width, 1, y0, x0, shape.row_masks.data(),
                               shape.max[1] - shape.min[1] + 1);
        else
            free = shape_free(shape, anchor);
        if (free) return true;
    }
    for (const Cell& c : shape.cells)
        if (!test_cell(anchor + c, 0, move_nets_)) return false;
    return true;
}

// expected is the set of kinds the cell should hold, 0 for an empty cell. An obstacle refuses the
// move in either mode. Other unexpected marks refuse it in strict mode, while in soft mode their
// nets go to move_nets and the cell passes. Nets found where a move is refused land in blocking_
// for the failure report.
bool GridSearch::test_cell(const Cell& cell, uint8_t expected, std::vector<uint64_t>& move_nets) {
    // A free cell passes when nothing is expected there.
    if (expected == 0 && view_free(cell)) return true;
    const CellState state = store_.cell_state(cell, cache_);
    if (state.obstacle) {
        store_.for_each_net_at(cell, state.kind_bits, cache_, [&](NetKey net) { blocking_.insert(net); });
        return false;
    }
    if (state.kind_bits == expected) return true;
    store_.for_each_net_at(cell, state.kind_bits, cache_, [&](NetKey net) { add_unique(move_nets, net); });
    if (!strict_) return true;
    for (uint64_t net : move_nets) blocking_.insert(net);
    return false;
}

// The extra cost of a move is charged once, for the cell where it ends and its direction there,
// not for the cells it covers on the way. History alone is read through the view; other
// combinations, and cells outside the view, go through tile_cost_terms.
[[gnu::always_inline]] inline double GridSearch::cost_terms(const Cell& cell, int32_t direction) {
    double terms = 0;
    if (!cost_terms_used_) return terms;
    if (history_only_) {
        const int64_t x = int64_t(cell[0]) - view_origin_[0], y = int64_t(cell[1]) - view_origin_[1];
        if (x >= 0 && y >= 0 && x < int64_t(view_width_) * tile_edge && y < int64_t(view_height_) * tile_edge) {
            const uint16_t* history =
                view_history_[static_cast<size_t>((y >> tile_shift) * view_width_ + (x >> tile_shift))];
            terms += OccupancyStore::history_cost_of(history, tile_local_index(cell).index, direction,
                                                     router_.history_cost);
            return terms;
        }
    }
    return tile_cost_terms(cell, direction);
}

double GridSearch::tile_cost_terms(const Cell& cell, int32_t direction) {
    double terms = 0;
    const OccupancyTile* tile = tile_of(cell);
    // Without a tile every term is 0 (finite weights times 0).
    if (!tile && cost_weights_finite_) return terms;
    const uint8_t orientation = orientation_class(direction);
    const int32_t index = tile_local_index(cell).index;
    if (use_halo_) terms += router_.proximity_cost * store_.halo_in(tile, index, orientation);
    // The second halo has a meaning for moves along the axes alone, so diagonal moves pay nothing
    // for it.
    if (use_axis_halo_ && is_axis_direction(direction))
        terms += router_.crossing_proximity_cost * store_.axis_halo_in(tile, index, orientation);
    if (router_.history_cost != 0) terms += store_.history_cost_in(tile, index, direction, router_.history_cost);
    return terms;
}

// Stores a move that has passed its tests. move_nets_ is read as a hidden argument and must hold
// the nets of this very move, so the generators clear it, directly or through cells_pass, before
// their first cell test.
[[gnu::always_inline]] inline void GridSearch::append(const Cell& cell, int32_t direction, const StampShape* shape,
                                                      uint32_t shape_number, const Cell& anchor, double cost,
                                                      int32_t kind, int32_t move_crossings, int64_t crossed_net,
                                                      uint64_t key) {
    if (candidate_count_ >= candidates_.size()) return;
    MoveCandidate& c = candidates_[candidate_count_++];
    c.cell = cell;
    c.direction = direction;
    c.shape = shape;
    c.shape_id = shape_number;
    c.anchor = anchor;
    c.cost = cost;
    c.kind = kind;
    c.move_crossings = move_crossings;
    c.crossed_net = crossed_net;
    // Entries are used again for the next node, and both branches keep the capacity of nets, so
    // that no memory is asked for once it is large enough.
    if (move_nets_.empty())
        c.nets.clear();
    else
        c.nets.assign(move_nets_.begin(), move_nets_.end());
    c.key = key;
}

// --- Move generators.

MovePlan GridSearch::plan(const StampShape& clearance, const StampShape& plain, int32_t from, int32_t to,
                          int32_t kind, double base_cost) {
    // Works out once what a move from a given direction needs whatever the cell, so that
    // move_planned gets by with additions and one mask test. The plan keeps pointers into the
    // router's shapes and the view's arrays, which must outlive it and not be reallocated.
    MovePlan p;
    p.clearance = &clearance;
    p.plain = &plain;
    p.plain_id = shape_id(&plain);
    p.exit = clearance.exit;
    p.direction = to;
    p.kind = kind;
    p.base_cost = base_cost;
    const auto clamp = [](int64_t v) {
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    // Without cells there is nothing to keep inside the bounds, so the anchor is not restricted.
    // move_planned then packs the key of the end cell, which checks its range.
    if (clearance.cells.empty()) {
        p.anchor_min = {INT32_MIN, INT32_MIN};
        p.anchor_max = {INT32_MAX, INT32_MAX};
        return p;
    }
    // The bounds test turned into a range for the anchor: with bounds from 0 to 100 and a shape
    // reaching from -2 to 5, anchors from 2 to 95 keep it inside. The differences are clamped
    // because they may leave 32 bits.
    p.anchor_min = {clamp(int64_t(bounds_min_[0]) - clearance.min[0]), clamp(int64_t(bounds_min_[1]) - clearance.min[1])};
    p.anchor_max = {clamp(int64_t(bounds_max_[0]) - clearance.max[0]), clamp(int64_t(bounds_max_[1]) - clearance.max[1])};
    const Cell& e = clearance.exit;
    if (e[0] >= clearance.min[0] && e[0] <= clearance.max[0] && e[1] >= clearance.min[1] && e[1] <= clearance.max[1]) {
        // With the exit inside the shape's box, a shape within the bounds ends within them too,
        // and run has checked the bounds against the key range. The new key is then the old one
        // plus a constant: x counts from bit 34, y from bit 4, and the direction in the low bits.
        // Negative parts wrap as unsigned and still add up: turning from 315 to 0 changes the
        // direction number by -7.
        p.by_delta = true;
        p.key_delta = (static_cast<uint64_t>(int64_t(e[0])) << 34) + (static_cast<uint64_t>(int64_t(e[1])) << 4) +
                      static_cast<uint64_t>(int64_t(to / 45) - int64_t(from / 45));
    }
    const auto width = static_cast<size_t>(view_width_);
    if (has_view_ && clearance.by_columns && clearance.column_chunks == 1) {
        p.blocks = view_columns_.data();
        p.mask = clearance.column_masks.data();
        p.major_stride = 1;
        p.minor_stride = width;
        p.lines = clearance.max[0] - clearance.min[0] + 1;
        // Prepared so that the anchor's column plus line_offset is the view column of the first
        // mask line, and the anchor's row plus along_offset the view row of its bit 0.
        p.line_offset = clearance.min[0] - view_origin_[0];
        p.along_offset = clearance.min[1] - view_origin_[1];
        p.columns = true;
    } else if (has_view_ && !clearance.by_columns && clearance.row_chunks == 1) {
        p.blocks = view_rows_.data();
        p.mask = clearance.row_masks.data();
        p.major_stride = width;
        p.minor_stride = 1;
        p.lines = clearance.max[1] - clearance.min[1] + 1;
        p.line_offset = clearance.min[1] - view_origin_[1];
        p.along_offset = clearance.min[0] - view_origin_[0];
    }
    return p;
}

// Fills the plans for the 8 directions. Turn 0 goes to the negative side and turn 1 to the
// positive one, in the order of the shapes at 2 * k + turn: direction 90 has k 2, so its +90 bend
// is shape 5 and ends at 180. A diagonal step costs sqrt2 times a straight one, in keeping with
// its length.
void GridSearch::build_plans() {
    for (int32_t k = 0; k < 8; ++k) {
        const int32_t d = 45 * k;
        const double length = is_diagonal_direction(d) ? router_.length_cost * sqrt2 : router_.length_cost;
        straight_plans_[k] = plan(router_.step_clearance_shapes[k], router_.step_shapes[k], d, d, move_straight_kind,
                                  length);
        for (int32_t turn = 0; turn < 2; ++turn) {
            const size_t index = static_cast<size_t>(2 * k + turn);
            const ComponentStamp<2>& bend = router_.bend_stamp;
            bend90_plans_[k][turn] = plan(bend.clearance_shapes[index], bend.shapes[index], d,
                                          normalize_direction(int64_t(d) + (turn ? 90 : -90)), move_bend90_kind,
                                          bend.cost);
            const ComponentStamp<2>& bend45 = router_.bend45_stamp;
            bend45_plans_[k][turn] = plan(bend45.clearance_shapes[index], bend45.shapes[index], d,
                                          normalize_direction(int64_t(d) + (turn ? 45 : -45)), move_bend45_kind,
                                          bend45.cost);
        }
    }
}

// The tests run from cheap to dear: the anchor's range, the key, the stubs, the ancestors' box and
// walk, and last the occupied cells. A return before append means that this move yields no
// candidate.
void GridSearch::move_planned(const MovePlan& p) {
    const Cell a = current_cell_;
    if (a[0] < p.anchor_min[0] || a[1] < p.anchor_min[1] || a[0] > p.anchor_max[0] || a[1] > p.anchor_max[1]) return;
    const Cell cell = a + p.exit;
    uint64_t key;
    if (p.by_delta) {
        key = current_key_ + p.key_delta;
    } else {
        const PackedState state = pack_routing_state(cell, p.direction);
        if (!state.ok) return;
        key = state.key;
    }
    const StampShape& shape = *p.clearance;
    move_nets_.clear();
    if (!shape.cells.empty()) {
        // overlaps_path, with the first step of its walk (the current node's
        // ancestors' box) taken here: most moves end there.
        const Cell box_min = shape.min + a, box_max = shape.max + a;
        if (source_stub_ && current_key_ != source_key_ &&
            stub_hits(*source_stub_, shape, a, box_min, box_max))
            return;
        if (target_stub_ && key != target_key_ && stub_hits(*target_stub_, shape, a, box_min, box_max)) return;
        const SearchNode& c = *current_;
        // The walk is left out just when the node's box is of this epoch and is empty or misses
        // the shape. An out-of-date box proves nothing, so walk_hits is called and makes it again.
        if (!(c.prior_epoch == epoch_ && c.parent &&
              (c.prior_empty || !boxes_overlap(c.prior_min, c.prior_max, box_min, box_max))) &&
            walk_hits(shape, a, box_min, box_max))
            return;
        if (p.blocks) {
            // For column masks the line is an x and the position along it a y; for row masks it is
            // the other way round.
            const int32_t line = a[p.columns ? 0 : 1] + p.line_offset;
            const int32_t along = a[p.columns ? 1 : 0] + p.along_offset;
            if (lines_meet(p.blocks, p.major_stride, p.minor_stride, line, along, p.mask, p.lines)) {
                // Something is there: the cells are tested one by one.
                for (const Cell& cc : shape.cells)
                    if (!test_cell(a + cc, 0, move_nets_)) return;
            }
        } else if (!cells_pass(shape, a)) {
            return;
        }
    }
    const double cost = p.base_cost + cost_terms(cell, p.direction);
    append(cell, p.direction, p.plain, p.plain_id, a, cost, p.kind, 0, -1, key);
}

// Passes straight over another net in one move. expand calls it for axis directions alone, so d /
// 90 picks one of four passes. The centre cell is tested before the others, since in strict mode a
// move with nothing proper to cross is refused there at once.
void GridSearch::move_crossing() {
    const int32_t d = current_direction_;
    const CrossingPass& pass = router_.crossing_passes[static_cast<size_t>(d / 90)];
    if (!shape_in_bounds(pass.pass_shape, current_cell_)) return;
    move_nets_.clear();
    const Cell probe = current_cell_ + pass.centre;
    if (!test_cell(probe, pass.crossed_mask, move_nets_)) return;
    uint64_t crossed = ~uint64_t(0);
    int crossed_count = 0;
    store_.for_each_net_at(probe, static_cast<uint8_t>(1u << pass.crossed_kind), cache_, [&](NetKey net) {
        crossed = net;
        ++crossed_count;
    });
    // The set must end with exactly one entry. When the centre does not show exactly one net it
    // starts with all ones, and a net found later on the centre line then makes two entries, which
    // refuses the move.
    crossing_set_.assign(1, crossed_count == 1 ? crossed : ~uint64_t(0));

    const Cell cell = current_cell_ + pass.pass_shape.exit;
    const PackedState state = pack_routing_state(cell, d);
    if (!state.ok || overlaps_path(pass.pass_shape, current_cell_, state.key)) return;
    for (size_t i = 0; i < pass.pass_shape.cells.size(); ++i) {
        const Cell c = current_cell_ + pass.pass_shape.cells[i];
        if (!test_cell(c, pass.cell_masks[i], move_nets_)) return;
        if (pass.centre_line[i])
            store_.for_each_net_at(c, pass.cell_masks[i], cache_, [&](NetKey net) { add_unique(crossing_set_, net); });
    }
    // A second entry means that the centre line runs over more than one net, while a node can
    // record one crossed net.
    if (crossing_set_.size() != 1) return;
    const double cost = router_.crossing_stamp.cost + cost_terms(cell, d);
    append(cell, d, &pass.line, shape_id(&pass.line), current_cell_, cost, move_crossing_kind, 1,
           static_cast<int64_t>(crossing_set_[0]), state.key);
}

// Offers one S bend that brings the path closer to the target's line. It applies when the path
// already runs along an axis in the target direction and the target lies ahead within
// s_bend_reach_ and off to one side.
void GridSearch::move_s_bend() {
    const int32_t d = current_direction_;
    if (!router_.s_bend_from_offset || !is_axis_direction(d) || d != target_direction_) return;
    // In this frame the first value is the distance ahead and the second the sideways offset, so
    // one set of tests serves the four axis directions.
    const Cell to_target = to_direction_frame(d, target_cell_ - current_cell_);
    const int32_t along = to_target[0], lateral = to_target[1];
    if (along <= 0 || lateral == 0) return;
    if (along > s_bend_reach_) return;
    const int64_t offset = router_.cell_to_dbu(int64_t(lateral));
    // The smallest 64-bit value has no positive counterpart in 64 bits, and twice bend_size may
    // not fit in them either, so the comparison is made in 128.
    const __int128 magnitude = offset < 0 ? -static_cast<__int128>(offset) : offset;
    if (magnitude >= 2 * static_cast<__int128>(router_.bend_size)) return;
    const ComponentStamp<2>* stamp = router_.s_bend_stamp(offset);
    if (!stamp) return;
    // There are two shapes per direction, the second for a positive offset: direction 180 with a
    // negative offset takes shape 8, with a positive one shape 9.
    const size_t index = static_cast<size_t>(2 * (d / 45) + (offset > 0 ? 1 : 0));
    const StampShape& clearance = stamp->clearance_shapes[index];
    const Cell cell = current_cell_ + clearance.exit;
    const Cell step = to_direction_frame(d, clearance.exit);
    const Cell rest = to_direction_frame(d, target_cell_ - cell);
    // The S bend must end ahead, short of the target, and closer to its line.
    if (step[0] <= 0 || along < step[0] || rest[0] < 0 || std::abs(rest[1]) >= std::abs(lateral)) return;
    if (!shape_in_bounds(clearance, current_cell_)) return;
    const PackedState state = pack_routing_state(cell, d);
    if (!state.ok || overlaps_path(clearance, current_cell_, state.key)) return;
    if (!cells_pass(clearance, current_cell_)) return;
    const double cost = stamp->cost + cost_terms(cell, d);
    append(cell, d, &stamp->shapes[index], shape_id(&stamp->shapes[index]), current_cell_, cost, move_s_bend_kind, 0,
           -1, state.key);
}

// --- Expansion.

void GridSearch::expand(SearchNode* node, uint32_t index, uint64_t key, double g) {
    // Works in two stages: the generators write candidates from the current_ fields set here, then
    // each candidate is settled against the node map. The map gains no nodes in the first stage,
    // though walk_hits may bring boxes and runs up to date.
    current_ = node;
    current_key_ = key;
    // Path walks start at the parent.
    if (node->parent) __builtin_prefetch(parent_of(*node));
    __builtin_prefetch(&segments_[node->segment]);
    const RoutingState state = unpack_routing_state(key);
    current_cell_ = state.cell;
    current_direction_ = state.direction;
    candidate_count_ = 0;
    prefetch_moves(key);

    const size_t k = static_cast<size_t>(current_direction_ / 45);
    move_planned(straight_plans_[k]);
    // A crossing needs enough straight steps before it, counted since the last turn or crossing:
    // with port_cells[1][0] at 5, a run of 4 will do.
    if (max_crossings_ != 0 && is_axis_direction(current_direction_) &&
        extras_[node->extra].straight_run >= router_.crossing_stamp.port_cells[1][0] - 1)
        move_crossing();
    if (is_axis_direction(current_direction_)) {
        move_planned(bend90_plans_[k][1]);
        move_planned(bend90_plans_[k][0]);
    }
    if (router_.allow_diagonal) {
        move_planned(bend45_plans_[k][1]);
        move_planned(bend45_plans_[k][0]);
    }
    if (router_.allow_s_bends) move_s_bend();

    if (candidate_count_ == 0) return;
    int64_t* const candidate_counters[6] = {&result_.candidate_straight, &result_.candidate_long_straight,
                                            &result_.candidate_bend90,   &result_.candidate_bend45,
                                            &result_.candidate_crossing, &result_.candidate_s_bend};
    int64_t* const accepted_counters[6] = {&result_.accepted_straight, &result_.accepted_long_straight,
                                           &result_.accepted_bend90,   &result_.accepted_bend45,
                                           &result_.accepted_crossing, &result_.accepted_s_bend};
    // What the candidates read of the node; read again should a candidate
    // replace the node itself. extras_ may grow below.
    NodeExtra node_extra = extras_[node->extra];
    int32_t node_bends_90 = node->bends_90;
    for (size_t n = 0; n < candidate_count_; ++n) {
        const MoveCandidate& c = candidates_[n];
        if (!c.shape) continue;
        // Kinds 1 to 5 index the counters directly; another value falls to the first, the straight
        // one.
        const size_t counter = c.kind >= 1 && c.kind <= 5 ? static_cast<size_t>(c.kind) : 0;
        ++*candidate_counters[counter];
        const int32_t crossings = node_extra.crossings + c.move_crossings;
        const int32_t bends_90 = node_bends_90 + (c.kind == move_bend90_kind ? 1 : 0);
        const int32_t bends_45 = node_extra.bends_45 + (c.kind == move_bend45_kind ? 1 : 0);
        // A negative limit lets any number of crossings through. The test comes before the
        // comparison of costs, so such a move is counted under the limit and not as dominated.
        if (max_crossings_ >= 0 && crossings > max_crossings_) {
            ++result_.crossing_limit_candidates;
            continue;
        }
        const int32_t run =
            c.move_crossings != 0 || c.kind != move_straight_kind || !track_runs_ ? 0 : node_extra.straight_run + 1;
        double cost = g + c.cost;
        // A move that passes no net keeps the node's list of passed nets,
        // which its node then shares in the arena.
        const bool new_nets = !strict_ && !c.nets.empty();
        // In soft mode a path pays ten times the crossing cost when it first passes a net, and a
        // tenth of that cost for each later move over the same net: with a cost of 2 that is 20,
        // then 0.2. The list of passed nets is copied before it is changed, as other nodes may
        // share it, and kept sorted for lower_bound.
        if (new_nets) {
            penalized_.assign(net_arena_.begin() + node_extra.penalized_begin,
                              net_arena_.begin() + node_extra.penalized_begin + node_extra.penalized_count);
            for (uint64_t net : c.nets) {
                auto at = std::lower_bound(penalized_.begin(), penalized_.end(), net);
                if (at == penalized_.end() || *at != net) {
                    penalized_.insert(at, net);
                    cost += 10 * soft_penalty_cost_;
                } else {
                    cost += 0.1 * soft_penalty_cost_;
                }
            }
        }

        NodeMap::Entry entry = nodes_.lookup(c.key);
        SearchNode* stored = entry.node;
        if (stored) {
            // The bound is not below the stored cost, so a candidate above it has lost without a
            // look at the node. A candidate in the small gap left by rounding goes on to the exact
            // comparison.
            if (cost > *entry.bound) {
                ++result_.dominated_candidates;
                continue;
            }
            bool better = cost < stored->path_cost;
            // At equal cost fewer crossings win, then fewer bends, then fewer 90 degree bends: two
            // bends of which one is 45 beat two of 90. A full tie keeps the stored path, so that
            // equal moves do not replace each other without end.
            if (!better && cost == stored->path_cost) {
                const NodeExtra& stored_extra = extras_[stored->extra];
                const int32_t bends = bends_90 + bends_45, stored_bends = stored->bends_90 + stored_extra.bends_45;
                better = crossings < stored_extra.crossings ||
                         (crossings == stored_extra.crossings &&
                          (bends < stored_bends || (bends == stored_bends && bends_90 < stored->bends_90)));
            }
            if (!better) {
                ++result_.dominated_candidates;
                continue;
            }
            // Descendants now hang from another chain: their boxes must be
            // made again.
            if (stored->has_children) ++epoch_;
            // A lower cost raises the count, which makes the node's older queue entries stale. A
            // win by the tie rule leaves the count alone: the earlier entry then stays live beside
            // the new one, at the same cost.
            if (cost < stored->path_cost) stored->decreases = (stored->decreases + 1) & decrease_mask;
        } else {
            entry = nodes_.insert(c.key);
            stored = entry.node;
            if (c.key == target_key_) target_index_ = entry.index;
        }
        // The stored node is rewritten in place from here on. Nodes already hanging from it keep
        // the costs they were given until a better move reaches them.
        stored->parent = index;
        node->has_children = true;
        stored->shape = c.shape_id;
        stored->anchor = c.anchor;
        stored->move_kind = static_cast<int8_t>(c.kind);
        stored->path_cost = cost;
        stored->bends_90 = bends_90;
        stored->direction = static_cast<uint8_t>(c.direction / 45);
        stored->move_crossings = c.move_crossings != 0;
        *entry.bound = float_above(cost);
        const size_t passed = new_nets ? penalized_.size() : node_extra.penalized_count;
        // Record 0 stands for the plain values, so a node without a crossing, a 45 degree bend, a
        // passed net or a counted run needs no record of its own.
        if (c.crossed_net == -1 && passed == 0 && bends_45 == 0 && crossings == 0 && run == 0) {
            stored->extra = 0;
        } else {
            if (extras_.size() >= UINT32_MAX || net_arena_.size() + passed > UINT32_MAX) throw std::bad_alloc();
            // Without a new net the record points at the parent's piece of the arena, whose
            // contents stay as written; with one, the whole new list is appended as a piece of its
            // own. Records and pieces of replaced paths are left behind.
            const uint32_t begin = new_nets ? static_cast<uint32_t>(net_arena_.size()) : node_extra.penalized_begin;
            extras_.push_back({c.crossed_net, begin, static_cast<uint32_t>(passed), bends_45, crossings, run});
            stored->extra = static_cast<uint32_t>(extras_.size() - 1);
            if (new_nets) net_arena_.insert(net_arena_.end(), penalized_.begin(), penalized_.end());
        }
        // The one-step case of prior_box, done here because the node's own box is current. It does
        // not apply when the replacement above has just begun a new epoch, or when the candidate
        // replaces the node itself.
        if (stored != node && node->prior_epoch == epoch_) {
            // The child's ancestors are this node and its ancestors.
            if (node == source_node_) {
                stored->prior_empty = true;
            } else {
                bool any = !node->prior_empty;
                Cell lo = node->prior_min, hi = node->prior_max;
                const StampShape* footprint = shape_of(*node);
                if (footprint && !footprint->cells.empty()) {
                    const Cell fmin = footprint->min + node->anchor, fmax = footprint->max + node->anchor;
                    lo = any ? Cell{std::min(lo[0], fmin[0]), std::min(lo[1], fmin[1])} : fmin;
                    hi = any ? Cell{std::max(hi[0], fmax[0]), std::max(hi[1], fmax[1])} : fmax;
                    any = true;
                }
                stored->prior_min = lo;
                stored->prior_max = hi;
                stored->prior_empty = !any;
            }
            stored->prior_epoch = epoch_;
            join_segment(*stored);
        } else {
            // Epoch 0 marks the box as out of date, which makes prior_box climb and build it
            // again. The call is made for that and for joining a run; the box it hands back is not
            // used.
            stored->prior_epoch = 0;
            Cell lo, hi;
            prior_box(stored, lo, hi);
        }
        if (stored == node) {
            node_extra = extras_[node->extra];
            node_bends_90 = node->bends_90;
        }

        ++*accepted_counters[counter];
        // The tag joins the count of decreases with the sign of the cost: run needs the first to
        // tell a stale entry and the second to restore a zero of either sign.
        heap_.push({cost + heuristic(c.cell), entry.index,
                    stored->decreases | (std::signbit(cost) ? ~decrease_mask : 0u)});
        ++result_.queue_pushes;
        result_.max_queue_size = std::max<int64_t>(result_.max_queue_size, static_cast<int64_t>(heap_.size()));
    }
}

// --- Endings.

bool GridSearch::reconstruct() {
    static const char* const parent_failure = "Parent map reconstruction failed.";
    // Follows the parents from the target back to the source. A chain longer than the number of
    // nodes can only come from a cycle; the null pushed then ends the loop and is reported like a
    // missing parent.
    std::vector<const SearchNode*> chain{nodes_.find(target_key_)};
    while (chain.back() && chain.back() != source_node_) {
        if (chain.size() > nodes_.size()) chain.push_back(nullptr);
        else chain.push_back(parent_of(*chain.back()));
    }
    if (!chain.back()) {
        result_.failure_message = parent_failure;
        return false;
    }
    std::reverse(chain.begin(), chain.end());
    // A node's cell is the anchor of its child's move.
    std::vector<uint64_t> keys(chain.size());
    keys.front() = source_key_;
    keys.back() = target_key_;
    // In a chain of source, A, B and target, the cell of A is read from B and the cell of B from
    // the target. The first and last keys are known, so the loop leaves them out.
    for (size_t i = 1; i + 1 < chain.size(); ++i)
        keys[i] = routing_state_key(chain[i + 1]->anchor, int32_t(chain[i]->direction) * 45);
    result_.path.reserve(keys.size());
    for (uint64_t k : keys) {
        const RoutingState s = unpack_routing_state(k);
        result_.path.push_back({s.cell, s.direction});
    }
    const auto& path = result_.path;
    result_.sections.push_back(marker_section(router_.cell_to_dbu(path.front().cell), path.front().direction));
    for (size_t i = 1; i < keys.size(); ++i) {
        const SearchNode* node = chain[i];
        const PathEntry& from = path[i - 1];
        const PathEntry& to = path[i];
        const Cell d = to.cell - from.cell;
        const Point a = router_.cell_to_dbu(from.cell), b = router_.cell_to_dbu(to.cell);
        RouteSection section;
        if (node->move_crossings > 0) {
            section.reference = std::make_shared<Reference>(router_.crossing_stamp.reference);
            // The crossing sits midway between its two cells. The sum is taken in 128 bits, as two
            // large coordinates may exceed 64, and is added to the origin that the stamp's
            // reference already has.
            section.reference->origin += Point{static_cast<int64_t>((static_cast<__int128>(a[0]) + b[0]) / 2),
                                               static_cast<int64_t>((static_cast<__int128>(a[1]) + b[1]) / 2)};
            section.kind = PathEventKind::crossing;
            section.value = extras_[node->extra].crossed_net;
        } else {
            switch (node->move_kind) {
                case move_straight_kind:
                case move_long_straight_kind:
                    // Straight moves make no section of their own, as the sections at either end
                    // of a run imply it. The check makes sure that the displacement really lies
                    // along the direction, without which the gap would not be straight.
                    if (!is_along_direction(from.direction, d)) {
                        result_.failure_message = node->move_kind == move_straight_kind
                                                      ? "Route reconstruction found an invalid straight move."
                                                      : "Route reconstruction found an invalid long-straight move.";
                        return false;
                    }
                    continue;
                case move_bend90_kind:
                    router_.place_bend(section.reference, router_.bend_stamp, from.direction, to.direction, a, b, true);
                    section.kind = PathEventKind::bend90;
                    section.value = -1;
                    break;
                case move_bend45_kind:
                    router_.place_bend(section.reference, router_.bend45_stamp, from.direction, to.direction, a, b,
                                       false);
                    section.kind = PathEventKind::bend45;
                    section.value = -1;
                    break;
                // A crossing with its flag set was dealt with above, so this kind without the flag
                // contradicts itself.
                case move_crossing_kind:
                    result_.failure_message = "Route reconstruction found an invalid crossing move.";
                    return false;
                case move_s_bend_kind: {
                    // The offset is worked out from the two cells, as the node keeps the shape of
                    // the S bend but not the stamp it came from.
                    const int64_t offset = router_.cell_to_dbu(int64_t(to_direction_frame(from.direction, d)[1]));
                    const ComponentStamp<2>* stamp = router_.s_bend_stamp(offset);
                    if (!stamp) {
                        result_.failure_message = "Unable to create S bend between " + user_point(a) + " and " +
                                                  user_point(b) + " oriented at " + std::to_string(from.direction) +
                                                  "°.";
                        return false;
                    }
                    router_.place_s_bend(section.reference, *stamp, from.direction, a, b);
                    section.kind = PathEventKind::s_bend;
                    section.value = -1;
                    break;
                }
                default:
                    continue;
            }
        }
        result_.sections.push_back(std::move(section));
    }
    result_.sections.push_back(marker_section(router_.cell_to_dbu(path.back().cell), path.back().direction));
    return true;
}

// Reads the totals from the target node and its extra record. When reconstruct fails it returns
// with the message set there and does not raise success.
void GridSearch::finish_success(uint64_t) {
    t3_ = Clock::now();
    if (!reconstruct()) return;
    const SearchNode* target = nodes_.find(target_key_);
    result_.total_cost = target->path_cost;
    result_.num_crossings = extras_[target->extra].crossings;
    result_.num_bends_90 = target->bends_90;
    result_.num_bends_45 = extras_[target->extra].bends_45;
    result_.failure_message.clear();
    result_.success = true;
    result_.reconstruct_time_us = micros(Clock::now() - t3_);
    // These were gathered from refused moves, which the path that was found went round, so they
    // say nothing about the result.
    result_.blocking_nets.clear();
    const NodeExtra& extra = extras_[target->extra];
    // The nets the path passed are joined with those met under the port stubs, which paid no
    // penalty and are in violating_ alone. A net may be in both, hence the removal of duplicates
    // after sorting.
    std::vector<uint64_t> violating(net_arena_.begin() + extra.penalized_begin,
                                    net_arena_.begin() + extra.penalized_begin + extra.penalized_count);
    violating.insert(violating.end(), violating_.begin(), violating_.end());
    std::sort(violating.begin(), violating.end());
    violating.erase(std::unique(violating.begin(), violating.end()), violating.end());
    result_.violating_nets = std::move(violating);
    // The S bend's port names are learnt from any S bend the source makes.
    if (router_.port_names[4].empty()) router_.s_bend_stamp(router_.cell_to_dbu(int64_t(2)));
}

// Looks for a likely cause once the search has ended without a path: an endpoint whose steps touch
// an obstacle is named with its position. The blocking nets are those met at refused moves and
// stubs anywhere in the search, so one of them need not lie on the way to the target.
void GridSearch::finish_failure(uint64_t iterations, const Port& route_source, const Port& route_target) {
    std::string message = "No path found after " + std::to_string(iterations) + " iterations.";
    const bool source_blocked = endpoint_blocked(source_cell_, source_direction_, true);
    const bool target_blocked = endpoint_blocked(target_cell_, target_direction_, false);
    static const char* const advice =
        " Check endpoint placement, set 'collision_layers' to only the layers intended to block routing, or set "
        "'include_port_references_as_obstacles' to false.";
    if (source_blocked && target_blocked) {
        message += " The source and target ports near " + user_point(route_source.center) + " and " +
                   user_point(route_target.center) + " appear to be inside or too close to an obstacle." + advice;
    } else if (source_blocked || target_blocked) {
        message += std::string(" The ") + (source_blocked ? "source" : "target") + " port near " +
                   user_point(source_blocked ? route_source.center : route_target.center) +
                   " appears to be inside or too close to an obstacle." + advice;
    }
    result_.failure_message = std::move(message);
    result_.blocking_nets = sorted_set(blocking_);
    result_.violating_nets = sorted_set(violating_);
}

// --- Entry.

void OpticalRouter::search(OpticalRouterResult& result, const Port& route_source, const Port& route_target,
                           const Port& source_port, const Port& target_port, const SBendFactory& s_bend_factory,
                           int64_t max_crossings, bool strict, const SearchProgress& progress) {
    // One object per call: nodes, queue and gathered nets start empty and go when it returns, and
    // the outcome is what has been written to result.
    GridSearch search(*this, result, s_bend_factory, max_crossings, strict, progress);
    search.run(route_source, route_target, source_port, target_port);
}

}  // namespace zelk
