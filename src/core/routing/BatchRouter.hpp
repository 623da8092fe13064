#pragma once
// The batch optical router: routes many nets over one OpticalRouter, keeps
// routed nets marked so that later nets avoid them, reserves the fan-out
// lanes of nets still to be routed, and settles conflicts by rounds of
// rip-up and reroute.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "component/VirtualConnection.hpp"
#include "geometry/Box.hpp"
#include "object/ErrorHandler.hpp"
#include "port/Port.hpp"
#include "routing/OpticalRouter.hpp"
#include "routing/OpticalRouterResult.hpp"

namespace zelk {

// One requested connection; two-element fields are indexed by end (0 the
// source, 1 the target).
struct BatchRouterNet {
    uint64_t key = 0;
    ReferencePort source;
    ReferencePort target;
    // The resolved device ports.
    Port source_port;
    Port target_port;
    // Where the grid search starts and ends: the device ports until port
    // congestion avoidance moves them to their access lines.
    Port route_source;
    Port route_target;
    std::array<Bounds, 2> device_bounds{};
    // Working fan-out lanes in front of the route ports, and the lanes as
    // port congestion avoidance made them.
    std::array<Bounds, 2> lanes{};
    std::array<Bounds, 2> saved_lanes{};
    std::array<CellBox, 2> lane_cells{};
    std::array<CellBox, 2> saved_lane_cells{};
    // Cells of the connection from each device port to its route port.
    std::array<std::vector<Cell>, 2> escape_cells;
    std::array<int64_t, 2> lane_cell_count{};
    std::array<int64_t, 2> saved_lane_cell_count{};
    // Why the net cannot be routed; empty when it can.
    std::string error;

    BatchRouterNet(uint64_t key, ReferencePort source, ReferencePort target, const Port& source_port,
                   const Port& target_port)
        : key(key),
          source(std::move(source)),
          target(std::move(target)),
          source_port(source_port),
          target_port(target_port),
          route_source(source_port),
          route_target(target_port) {}
    BatchRouterNet(BatchRouterNet&&) noexcept = default;
};

struct BatchRouterProgress {
    // 0 when routing was abandoned, 1 the initial pass, 2... reroute rounds.
    int32_t round = 0;
    int32_t done = 0;
    int32_t total = 0;
    int32_t remaining = 0;
    bool finished = false;
};

struct BatchRouterResult {
    // One per net, by net key.
    std::vector<OpticalRouterResult> routes;
    int32_t total_nets = 0;
    int32_t successful_nets = 0;
    int32_t failed_nets = 0;
    int32_t total_crossings = 0;
    double total_cost = 0;
    double worst_net_cost = 0;
    int64_t route_all_time_us = 0;
    int64_t prepare_time_us = 0;
    int64_t initial_route_time_us = 0;
    int64_t reroute_time_us = 0;
    int64_t cleanup_time_us = 0;
};

// Records of the conflict analysis of a reroute round.
struct ConflictEdge {
    uint64_t failed = 0;
    uint64_t other = 0;
    // 0 port blocker, 1 blocking net, 2 violating net.
    uint8_t kind = 0;
    // Position of `other` in the list it came from.
    uint64_t index = 0;
};

struct PortBlocker {
    uint64_t net = 0;
    int32_t distance = 0;
    int32_t lateral = 0;
    uint64_t hits = 0;
};

struct ConflictGroup {
    std::vector<uint64_t> members;
    std::vector<uint64_t> reroute_order;
    bool stagger = false;
};

// Updates the edge list: an edge keeps the strongest kind and, within it,
// the smallest index; a = b adds nothing.
void add_conflict_edge(std::vector<ConflictEdge>& edges, uint64_t a, uint64_t b, uint8_t kind, uint64_t index);

// The port of a reference port, or nothing with an error recorded.
std::optional<Port> resolve_reference_port(const ReferencePort& port, const Settings& settings, ErrorHandler& error);

using BatchProgressCallback = std::function<void(const BatchRouterProgress&)>;

class BatchRouter {
public:
    using Flags = std::vector<unsigned char>;

    BatchRouter(OpticalRouter* router, int64_t max_crossings, int32_t max_reroute_rounds, double reroute_history_cost,
                SBendFactory s_bend_factory, BatchProgressCallback progress_callback);

    // --- Nets.
    void add_net(const ReferencePort& source, const ReferencePort& target, ErrorHandler& error);
    // Fixes the routing order: key order, or with `reorder` the nets grouped
    // by target device side, the group of the shortest net first.
    void prepare(bool reorder);
    void rebuild_net_index();

    // --- Port congestion avoidance.
    // Spreads the ports of every device side to a pitch and moves them out to
    // a common access line; false when a device instance cannot be read.
    bool avoid_port_congestion(ErrorHandler& error);
    // lane_cells and lane_cell_count of both ends from lanes.
    void update_lane_cells(BatchRouterNet& net) const;

    // --- Routing.
    BatchRouterResult route_all();
    void route_keys(const std::vector<uint64_t>& keys, std::vector<OpticalRouterResult>& results, Flags& attempted,
                    Flags& placed, Flags& reserved, Flags& crossing_fixed, bool soft, int32_t round);
    OpticalRouterResult route_net(BatchRouterNet& net, unsigned char& reserved, bool soft,
                                  OpticalRouterResult* alternative, const SearchProgress& progress);
    bool resolve_crossings(size_t position, const OpticalRouterResult& crossing_result,
                           const OpticalRouterResult& alternative, std::vector<OpticalRouterResult>& results,
                           Flags& attempted, Flags& placed, Flags& reserved, Flags& crossing_fixed,
                           const SearchProgress& progress);

    // --- Conflict analysis.
    std::vector<PortBlocker> find_port_blockers(const BatchRouterNet& net, const Flags& placed) const;
    std::vector<uint64_t> placed_keys(const std::vector<uint64_t>& keys, const Flags& placed) const;
    std::vector<uint64_t> order_conflict_group(const std::vector<uint64_t>& members,
                                               const std::vector<ConflictEdge>& edges,
                                               const std::unordered_set<uint64_t>& failed,
                                               const std::unordered_map<uint64_t, size_t>& positions) const;

    // --- Lane reservations.
    void reserve_net_lanes(BatchRouterNet& net, unsigned char& flag);
    void release_net_lanes(BatchRouterNet& net, unsigned char& flag);
    void reserve_all_lanes(Flags& reserved);
    void reserve_listed_lanes(const std::vector<uint64_t>& keys, Flags& reserved);
    void release_all_lanes(Flags& reserved);
    void release_listed_lanes(const std::vector<uint64_t>& keys, Flags& reserved);
    void reset_lanes();
    void extend_target_lane(BatchRouterNet& net, int64_t v) const;

    void report_progress(int32_t round, int32_t done, int32_t total, bool finished) const;

    // Position of a net in `nets`, if it has one.
    const size_t* position_of(uint64_t key) const {
        auto it = net_index.find(key);
        return it == net_index.end() ? nullptr : &it->second;
    }

    OpticalRouter* router;
    int64_t max_crossings;
    int32_t max_reroute_rounds;
    double reroute_history_cost;
    SBendFactory s_bend_factory;
    BatchProgressCallback progress_callback;
    std::vector<BatchRouterNet> nets;
    std::unordered_map<uint64_t, size_t> net_index;
    uint64_t next_net_key = 0;
    bool ports_prepared = false;

private:
    void mark_result(const OpticalRouterResult& result, bool mark);
    void search(BatchRouterNet& net, OpticalRouterResult& result, int64_t crossings, bool strict,
                const SearchProgress& progress);
};

}  // namespace zelk
