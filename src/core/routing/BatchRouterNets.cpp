// The nets of the batch router: adding them by reference port, the routing
// order, the key index, lane reservations and progress reports.
#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>

#include "component/Reference.hpp"
#include "routing/BatchRouter.hpp"
#include "routing/StraightRelation.hpp"

namespace zelk {

namespace {

// Two reference ports are the same only when they share the very same device instance object; two
// instances with equal contents count as different ports.
bool same_port(const ReferencePort& a, const ReferencePort& b) {
    return a.reference.get() == b.reference.get() && a.repetition_index == b.repetition_index &&
           a.port_name == b.port_name;
}

// A direction that merely snaps to an axis is refused: the snap has to be exact as well.
bool axis_aligned(double direction) {
    const SnappedDirection s = snap_direction(direction);
    return s.exact && is_axis_direction(s.direction);
}

// The difference of two int64 values needs at most 65 bits, so negating it here cannot overflow.
__int128 magnitude(__int128 v) { return v < 0 ? -v : v; }

}  // namespace

// Messages from the port lookup go to a local handler and are dropped; the caller sees one of the
// two messages given here. An empty lookup result therefore reports index 0 as out of range.
std::optional<Port> resolve_reference_port(const ReferencePort& port, const Settings& settings, ErrorHandler& error) {
    if (!port.reference) {
        error.error("Reference port must reference a valid device instance.");
        return std::nullopt;
    }
    ErrorHandler local;
    const std::vector<std::shared_ptr<Port>> ports = port.reference->get_ports(port.port_name, settings, local);
    if (port.repetition_index < ports.size() && ports[port.repetition_index]) {
        // The net gets its own copy of the port, so moving route ports later leaves the device's
        // port as it is.
        return std::optional<Port>(std::in_place, *ports[port.repetition_index]);
    }
    error.error("Reference port repetition index is out of range.");
    return std::nullopt;
}

BatchRouter::BatchRouter(OpticalRouter* router_, int64_t max_crossings_, int32_t max_reroute_rounds_,
                         double reroute_history_cost_, SBendFactory s_bend_factory_,
                         BatchProgressCallback progress_callback_)
    : router(router_),
      max_crossings(max_crossings_),
      max_reroute_rounds(max_reroute_rounds_),
      reroute_history_cost(reroute_history_cost_),
      s_bend_factory(std::move(s_bend_factory_)),
      progress_callback(std::move(progress_callback_)) {
    net_index.max_load_factor(1.0f);
}

// Checks every earlier net, so the cost of adding grows with the number of nets. A refused net
// changes nothing: the key counter advances only when the net is stored.
void BatchRouter::add_net(const ReferencePort& source, const ReferencePort& target, ErrorHandler& error) {
    static const char* const reuse = "Reference port may only appear in one routed net.";
    if (same_port(source, target)) return error.error(reuse);
    for (const BatchRouterNet& net : nets) {
        // A port taken as a source may not come back as a target either, hence four comparisons
        // instead of two.
        if (same_port(net.source, source) || same_port(net.target, source) || same_port(net.source, target) ||
            same_port(net.target, target))
            return error.error(reuse);
    }
    const std::optional<Port> source_port = resolve_reference_port(source, router->settings, error);
    const std::optional<Port> target_port = resolve_reference_port(target, router->settings, error);
    if (!source_port || !target_port) return;
    if (!axis_aligned(source_port->input_direction))
        return error.error("Optical routing currently requires axis-aligned source port orientations.");
    if (!axis_aligned(target_port->input_direction))
        return error.error("Optical routing currently requires axis-aligned target port orientations.");
    nets.emplace_back(next_net_key++, source, target, *source_port, *target_port);
    // The index is dropped, not extended. Until prepare or rebuild_net_index runs, position_of
    // finds no net, not even the earlier ones.
    net_index.clear();
    ports_prepared = false;
}

// Must follow every change to the order of nets, because callers use the positions found here to
// index results and flags as well.
void BatchRouter::rebuild_net_index() {
    net_index.clear();
    net_index.reserve(nets.size());
    for (size_t i = 0; i < nets.size(); ++i) net_index.emplace(nets[i].key, i);
}

// Sorts positions first and moves the nets once at the end. Flags and results are indexed by
// position, so any filled before this call no longer match their nets.
void BatchRouter::prepare(bool reorder) {
    std::vector<size_t> order(nets.size());
    std::iota(order.begin(), order.end(), size_t(0));
    if (!reorder) {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return nets[a].key < nets[b].key; });
    } else {
        // Runs before the grouping because the distances below use the route ports, which this
        // step may move. On false the nets are neither reordered nor reindexed.
        ErrorHandler scratch;
        if (!avoid_port_congestion(scratch)) return;
        // Nets ending on one side of one device instance form a group.
        struct Group {
            // Summed wide: many far sources must not overflow.
            __int128 sum_x = 0, sum_y = 0;
            int64_t count = 0;
            // Kept squared: it is only compared, so no root is needed.
            double min_distance2 = 0;
            uint64_t min_key = 0;
            Point centroid{};
        };
        using GroupKey = std::tuple<const Reference*, uint64_t, int32_t>;
        // Map nodes stay in place while others are added, so the pointers in group_of remain
        // valid. The map's own order depends on addresses, but it never reaches the routing order.
        std::map<GroupKey, Group> groups;
        std::vector<Group*> group_of(nets.size());
        for (size_t i = 0; i < nets.size(); ++i) {
            const BatchRouterNet& net = nets[i];
            // Adding 180 turns the port's input direction into the side it faces: an input
            // direction of 90 belongs to side 270.
            const GroupKey key{net.target.reference.get(), net.target.repetition_index,
                               snap_direction(net.route_target.input_direction + 180).direction};
            // Subtracting in 128 bits keeps far apart coordinates from overflowing before the
            // conversion to double.
            const auto dx = static_cast<double>(static_cast<__int128>(net.route_source.center[0]) -
                                                net.route_target.center[0]);
            const auto dy = static_cast<double>(static_cast<__int128>(net.route_source.center[1]) -
                                                net.route_target.center[1]);
            const double d2 = dx * dx + dy * dy;
            auto [it, added] = groups.try_emplace(key);
            Group& g = it->second;
            // A new group starts with zeros, which no distance or key could undercut, so its first
            // net sets both minima unconditionally.
            if (added || d2 < g.min_distance2) g.min_distance2 = d2;
            if (added || net.key < g.min_key) g.min_key = net.key;
            g.sum_x += net.route_source.center[0];
            g.sum_y += net.route_source.center[1];
            ++g.count;
            group_of[i] = &g;
        }
        // The mean position of the group's sources, not its targets. Each group has at least one
        // net, so count is not zero; sources at x 10 and 15 give 12.
        for (auto& [key, g] : groups)
            g.centroid = {static_cast<int64_t>(g.sum_x / g.count), static_cast<int64_t>(g.sum_y / g.count)};
        std::vector<__int128> spread(nets.size());
        for (size_t i = 0; i < nets.size(); ++i) {
            const Point& c = group_of[i]->centroid;
            const Point& t = nets[i].route_target.center;
            // Manhattan distance from the net's target to the mean source. With the mean at (0,
            // 0), a target at (100, 0) has spread 100 and goes before one at (100, 30) with 130.
            spread[i] = magnitude(static_cast<__int128>(t[0]) - c[0]) + magnitude(static_cast<__int128>(t[1]) - c[1]);
        }
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const Group& ga = *group_of[a];
            const Group& gb = *group_of[b];
            if (ga.min_distance2 != gb.min_distance2) return ga.min_distance2 < gb.min_distance2;
            // The smallest key belongs to one group alone, so groups at equal distance are still
            // kept apart and their nets never interleave.
            if (ga.min_key != gb.min_key) return ga.min_key < gb.min_key;
            if (spread[a] != spread[b]) return spread[a] < spread[b];
            return nets[a].key < nets[b].key;
        });
    }
    // BatchRouterNet can be move-constructed but not assigned, so the nets cannot be sorted in
    // place; they are moved into a second vector instead.
    std::vector<BatchRouterNet> sorted;
    sorted.reserve(nets.size());
    for (size_t i : order) sorted.push_back(std::move(nets[i]));
    nets.swap(sorted);
    rebuild_net_index();
}

// --- Lane reservations.

void BatchRouter::reserve_net_lanes(BatchRouterNet& net, unsigned char& flag) {
    // Does not look at the flag's old value: callers test it first, so that each reservation is
    // matched by one release.
    flag = 1;
    for (int e = 0; e < 2; ++e) router->add_obstacle_box(net.lane_cells[e]);
    for (int e = 0; e < 2; ++e) router->mark_cells(net.escape_cells[e], net.key);
}

void BatchRouter::release_net_lanes(BatchRouterNet& net, unsigned char& flag) {
    flag = 0;
    // Removes the boxes held in lane_cells now. They must equal those added on reservation, so
    // lane_cells may not change while the flag is set.
    for (int e = 0; e < 2; ++e) router->remove_obstacle_box(net.lane_cells[e]);
    for (int e = 0; e < 2; ++e) router->unmark_cells(net.escape_cells[e], net.key);
}

void BatchRouter::reserve_all_lanes(Flags& reserved) {
    for (size_t i = 0; i < nets.size(); ++i)
        if (!reserved[i] && nets[i].error.empty()) reserve_net_lanes(nets[i], reserved[i]);
}

void BatchRouter::reserve_listed_lanes(const std::vector<uint64_t>& keys, Flags& reserved) {
    for (uint64_t key : keys) {
        const size_t* p = position_of(key);
        // Unknown keys and nets that cannot be routed are passed over. A key listed twice reserves
        // once, since the first pass sets the flag.
        if (p && !reserved[*p] && nets[*p].error.empty()) reserve_net_lanes(nets[*p], reserved[*p]);
    }
}

void BatchRouter::release_all_lanes(Flags& reserved) {
    for (size_t i = 0; i < nets.size(); ++i)
        if (reserved[i]) release_net_lanes(nets[i], reserved[i]);
}

void BatchRouter::release_listed_lanes(const std::vector<uint64_t>& keys, Flags& reserved) {
    for (uint64_t key : keys) {
        const size_t* p = position_of(key);
        if (p && reserved[*p]) release_net_lanes(nets[*p], reserved[*p]);
    }
}

void BatchRouter::reset_lanes() {
    // Overwrites lane_cells, so the lanes have to be released before this call; otherwise a later
    // release would remove other boxes than were added.
    for (BatchRouterNet& net : nets) {
        net.lanes = net.saved_lanes;
        net.lane_cells = net.saved_lane_cells;
        net.lane_cell_count = net.saved_lane_cell_count;
    }
}

void BatchRouter::extend_target_lane(BatchRouterNet& net, int64_t v) const {
    if (v <= 0) return;
    Bounds& lane = net.lanes[1];
    // Starts from the saved lane, so calls do not add up: 100 followed by 200 extends by 200, not
    // 300. Only the bounds change; lane_cells follow through update_lane_cells.
    lane = net.saved_lanes[1];
    // The lane grows away from the device: a target input direction of 90 gives 270 and lowers the
    // minimum y.
    switch (snap_direction(net.route_target.input_direction + 180).direction) {
        case 0:
            lane.max[0] += v;
            break;
        case 90:
            lane.max[1] += v;
            break;
        case 180:
            lane.min[0] -= v;
            break;
        case 270:
            lane.min[1] -= v;
            break;
        default:
            break;
    }
}

void BatchRouter::report_progress(int32_t round, int32_t done, int32_t total, bool finished) const {
    if (!progress_callback) return;
    BatchRouterProgress progress;
    progress.round = round;
    progress.done = done;
    progress.total = total;
    // The unsigned subtraction cannot overflow as a signed one could, and a count past the total
    // is cut to zero: total 5 and done 7 report 0.
    progress.remaining = std::max(0, static_cast<int32_t>(static_cast<uint32_t>(total) - static_cast<uint32_t>(done)));
    progress.finished = finished;
    progress_callback(progress);
}

}  // namespace zelk
