// Port congestion avoidance: the ports on every side of a device instance
// that carries net ends are spread to a pitch along the side and pushed out
// to one access line beyond the device, with the escape cells from each
// device port to its moved port and a fan-out lane in front of it.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>

#include "component/Reference.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "routing/BatchRouter.hpp"
#include "routing/StraightRelation.hpp"

namespace zelk {

namespace {

// Identifies one net end by reference address, repetition and port name. The pointer serves only
// as an identity and owns nothing.
struct EndKey {
    const Reference* reference;
    uint64_t repetition;
    std::string name;
    bool operator==(const EndKey&) const = default;
};

struct EndKeyHash {
    size_t operator()(const EndKey& k) const noexcept {
        size_t h = std::hash<const void*>()(k.reference);
        h ^= std::hash<uint64_t>()(k.repetition) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= std::hash<std::string>()(k.name) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h;
    }
};

// One device port on a side. `home` keeps the original centre, so the shift can be measured after
// `port` has moved; the pointer lets slots be sorted although ports cannot be assigned.
struct Slot {
    std::string name;
    Point home{};
    // A copy of the device port, moved by the run.
    std::unique_ptr<Port> port;
};

struct Device {
    std::shared_ptr<Reference> reference;
    uint64_t repetition = 0;
};

void extend(Bounds& box, const Point& p) {
    box.min[0] = std::min(box.min[0], p[0]);
    box.min[1] = std::min(box.min[1], p[1]);
    box.max[0] = std::max(box.max[0], p[0]);
    box.max[1] = std::max(box.max[1], p[1]);
}

int64_t saturate(__int128 v) {
    return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : static_cast<int64_t>(v);
}

// Smallest multiple of `step` not below `v` (sign +1), or largest not above
// it (sign -1).
int64_t grid_line_beyond(int64_t v, int64_t step, int sign) {
    // Integer division truncates toward zero, so only a remainder on the side of `sign` needs a
    // correction. With step 10, 23 gives 30 for +1 and 20 for -1, while -23 gives -20 and -30.
    // `step` must not be 0.
    __int128 q = static_cast<__int128>(v) / step;
    const __int128 r = static_cast<__int128>(v) % step;
    if (sign > 0 && r > 0) ++q;
    if (sign < 0 && r < 0) --q;
    return saturate(q * step);
}

std::string user_point(const Point& p) {
    TextStream out;
    out << Vec2{static_cast<double>(p[0]) * database_to_user, static_cast<double>(p[1]) * database_to_user};
    return out.str();
}

}  // namespace

void BatchRouter::update_lane_cells(BatchRouterNet& net) const {
    for (int e = 0; e < 2; ++e) {
        const Bounds& lane = net.lanes[e];
        net.lane_cells[e] = router->box_to_cells(lane.min[0], lane.min[1], lane.max[0], lane.max[1]);
        const CellBox& c = net.lane_cells[e];
        // Both corner cells belong to the lane, hence the + 1, and widening first keeps the
        // difference from overflowing 32 bits. A box whose max lies below its min counts as 0
        // cells.
        const int64_t w = int64_t(c.max[0]) - c.min[0] + 1, h = int64_t(c.max[1]) - c.min[1] + 1;
        net.lane_cell_count[e] = w > 0 && h > 0 ? w * h : 0;
    }
}

// Handles each device instance in two passes: ports are first spread along their sides, then every
// side is pushed out past the box that covers the device and all spread ports. The moved ports,
// lanes and escape cells go into the nets. The work is done once; a false return leaves
// `ports_prepared` unset, so the next call starts over.
bool BatchRouter::avoid_port_congestion(ErrorHandler& error) {
    if (ports_prepared) {
        if (net_index.size() != nets.size()) rebuild_net_index();
        return true;
    }
    const OpticalRouter& r = *router;
    const Settings& settings = r.settings;
    const int64_t G = r.grid_size;
    const int64_t R = r.bend_size;
    const int64_t C = r.collision_offset;

    std::unordered_map<EndKey, std::pair<int, size_t>, EndKeyHash> ends;
    std::map<std::pair<const Reference*, uint64_t>, Device> devices;
    for (size_t p = 0; p < nets.size(); ++p) {
        for (int e = 0; e < 2; ++e) {
            const ReferencePort& end = e == 0 ? nets[p].source : nets[p].target;
            // `try_emplace` keeps the first net registered for an end and enters a device once,
            // however many nets end on it.
            ends.try_emplace(EndKey{end.reference.get(), end.repetition_index, end.port_name}, e, p);
            devices.try_emplace({end.reference.get(), end.repetition_index},
                                Device{end.reference, end.repetition_index});
        }
    }

    // The collision offset in cells, rounded up, plus one cell: with a grid of 10, an offset of 25
    // gives 4 and one of 20 gives 3.
    const auto pitch = static_cast<int32_t>(std::min<int64_t>((C + G - 1) / G + 1, INT32_MAX));
    // The extent is 0 without a crossing, so one grid step is the floor.
    const int64_t lane_step = std::max<int64_t>(r.crossing_extent(), G);
    const int64_t lane_base = std::max<int64_t>(r.bend_extent(), G);
    const int64_t g = settings.grid;

    for (const auto& [id, device] : devices) {
        if (!device.reference) continue;
        const std::shared_ptr<Reference> single = device.reference->get_repetition(device.repetition, error);
        if (error.has_error() || !single) return false;
        const auto ports = single->get_all_ports(settings, error);
        if (error.has_error()) return false;
        std::map<int32_t, std::vector<Slot>> sides;
        Bounds box{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};
        bool started = false;
        for (const auto& [name, instances] : ports) {
            if (instances.empty() || !instances.front()) continue;
            const Port& port = *instances.front();
            // The first port seeds the box even if its direction later keeps it out of `sides`.
            if (!started) {
                box = {port.center, port.center};
                started = true;
            }
            // Turned by 180 degrees to face out of the device. Ports off the four axis directions
            // belong to no side and are not moved.
            const SnappedDirection out = snap_direction(port.input_direction + 180);
            if (!out.exact || !is_axis_direction(out.direction)) continue;
            sides[out.direction].push_back(Slot{name, port.center, std::make_unique<Port>(port)});
            extend(box, port.center);
        }
        const std::vector<Polygon> polygons = r.collision_polygons(*single, error);
        if (error.has_error()) return false;
        for (const Polygon& polygon : polygons) {
            const Bounds b = polygon.bounds();
            extend(box, b.min);
            extend(box, b.max);
        }

        // Spread along each side to the pitch.
        for (auto& [direction, slots] : sides) {
            const int along = direction == 0 || direction == 180 ? 1 : 0;
            // The spreading below compares each port with its predecessor, so the slots must be in
            // order of position.
            std::stable_sort(slots.begin(), slots.end(),
                             [&](const Slot& a, const Slot& b) { return a.home[along] < b.home[along]; });
            const size_t n = slots.size();
            std::vector<int64_t> k(n);
            for (size_t i = 0; i < n; ++i) k[i] = r.cell_of(slots[i].home[along]);
            bool toggle = false;
            // Conflicts are settled by turns, pulling earlier ports back and pushing the current
            // one forward, so the group stays roughly centred; the last port is always pushed.
            // With pitch 3, cells 0, 1, 2, 3 become -2, 1, 4, 7.
            for (size_t i = 1; i < n; ++i) {
                if (k[i] >= k[i - 1] + pitch) continue;
                if (toggle || i == n - 1) {
                    k[i] = k[i - 1] + pitch;
                } else {
                    // Each port pulled back may crowd the one before it, so the pull runs down the
                    // row until a gap is wide enough.
                    for (size_t j = i; j >= 1 && k[j] < k[j - 1] + pitch; --j) k[j - 1] = k[j] - pitch;
                }
                toggle = !toggle;
            }
            for (size_t i = 0; i < n; ++i) {
                Port& port = *slots[i].port;
                // Uncrowded ports also move to their cell's position, so a side can have a small
                // shift without any conflict.
                port.center[along] = r.cell_to_dbu(k[i]);
                extend(box, port.center);
                port.snap_center(g);
            }
        }

        // Push each side out to its access line.
        for (auto& [direction, slots] : sides) {
            // This has to be a second loop: the box must already include the spread ports of all
            // sides before any access line is derived from it.
            const int along = direction == 0 || direction == 180 ? 1 : 0;
            const int push = 1 - along;
            const int sign = direction == 0 || direction == 90 ? 1 : -1;
            const size_t n = slots.size();
            int64_t largest = 0;
            for (Slot& slot : slots) {
                const __int128 d = static_cast<__int128>(slot.port->center[along]) - slot.home[along];
                const int64_t shift = saturate(d < 0 ? -d : d);
                // A shift beyond 2 * R marks the net as failed, keeping any earlier error, and is
                // left out of `largest` so that it does not lengthen the escape of the whole side.
                if (shift > 2 * static_cast<__int128>(R)) {
                    auto end = ends.find(EndKey{device.reference.get(), device.repetition, slot.name});
                    if (end != ends.end()) {
                        BatchRouterNet& net = nets[end->second.second];
                        if (net.error.empty()) {
                            TextStream message;
                            message << "Port congestion avoidance for port " << slot.name;
                            if (device.repetition != 0) message << '[' << device.repetition << ']';
                            message << " at " << user_point(slot.home)
                                    << " requires an offset larger than 2 * radius, which leads to access "
                                       "collisions. Please separate neighboring ports manually, decrease the "
                                       "collision offset, or increase the routing radius.";
                            net.error = message.str();
                        }
                    }
                } else {
                    largest = std::max(largest, shift);
                }
            }
            int64_t length = 0;
            if (largest > 0 && static_cast<__int128>(largest) < 2 * static_cast<__int128>(R)) {
                // Length of an S bend made of two opposite arcs of radius R with this lateral
                // offset, rounded up to the settings grid. R = 10000 and an offset of 4000 give
                // sqrt(36000 * 4000) = 12000. At an offset of 2 * R the formula reaches 2 * R, the
                // value of the other branch.
                const double s = std::sqrt((4.0 * static_cast<double>(R) - static_cast<double>(largest)) *
                                           static_cast<double>(largest));
                length = saturate(static_cast<__int128>(std::ceil(s / static_cast<double>(g))) * g);
            } else if (largest > 0) {
                length = saturate(2 * static_cast<__int128>(R));
            }
            const int64_t edge = sign > 0 ? box.max[push] : box.min[push];
            // Rounded outward, so the escape never gets shorter than `length`; all ports of the
            // side share this line.
            const int64_t line = grid_line_beyond(saturate(static_cast<__int128>(edge) + sign * static_cast<__int128>(length)), G, sign);
            for (size_t i = 0; i < n; ++i) {
                Slot& slot = slots[i];
                slot.port->center[push] = line;
                // Taken before snapping, so the lane is measured from the access line itself.
                const Point at = slot.port->center;
                slot.port->snap_center(g);
                // Lanes grow by one step per port toward the middle of the side: five ports get 0,
                // 1, 2, 1, 0 steps. With a step of 20, a base of 100 and a grid of 10, the middle
                // one reaches 150.
                const int64_t reach = saturate(static_cast<__int128>(std::min(i, n - 1 - i)) * lane_step + lane_base + G);
                Bounds lane{at, at};
                const auto outward = [&](int64_t distance) {
                    return saturate(static_cast<__int128>(at[push]) + sign * static_cast<__int128>(distance));
                };
                // On the negative sides the far end has the smaller coordinate, so the two
                // distances swap to keep min below max.
                lane.min[push] = sign > 0 ? outward(G + 1) : outward(reach - 1);
                lane.max[push] = sign > 0 ? outward(reach - 1) : outward(G + 1);

                auto end = ends.find(EndKey{device.reference.get(), device.repetition, slot.name});
                // Ports without a net took part in the spacing but have nowhere to store a result.
                if (end == ends.end()) continue;
                const int e = end->second.first;
                BatchRouterNet& net = nets[end->second.second];
                Port& route_port = e == 0 ? net.route_source : net.route_target;
                const Port& device_port = e == 0 ? net.source_port : net.target_port;
                copy_port_fields(route_port, *slot.port);
                net.device_bounds[e] = box;
                net.lanes[e] = lane;
                net.saved_lanes[e] = lane;
                // Faces back toward the device port with the opposite inversion, as the far end of
                // the escape section.
                const Port access(slot.port->center, slot.port->input_direction + 180, 0, device_port.spec, true,
                                  !device_port.inverted, g);
                // The port order follows the route: out of the device at the source, into it at
                // the target.
                if (e == 0)
                    r.cells_between_ports(device_port, access, s_bend_factory, net.escape_cells[e]);
                else
                    r.cells_between_ports(access, device_port, s_bend_factory, net.escape_cells[e]);
            }
        }
    }
    // Covers every net, including those whose ports were not moved, and saves the cell boxes next
    // to the lanes they came from.
    for (BatchRouterNet& net : nets) {
        update_lane_cells(net);
        net.saved_lane_cells = net.lane_cells;
        net.saved_lane_cell_count = net.lane_cell_count;
    }
    rebuild_net_index();
    // Set only after all devices succeeded, since later calls skip the whole run on it.
    ports_prepared = true;
    return true;
}

}  // namespace zelk
