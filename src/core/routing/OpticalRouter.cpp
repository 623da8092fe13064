/*
 * Sets up the routing engine from its components and holds the conversions between database units
 * and grid cells that other router code relies on. The constructor works in stages that build on
 * each other: argument checks, step shapes, the 90° bend, the optional 45° bend and crossing, and
 * last the halo radii, which need the crossing's stamp. A reported problem ends construction at
 * that stage, so the error handler must be checked before the router is used. Conversions saturate
 * instead of wrapping, so far-off coordinates land on the edge of the range.
 */
#include "routing/OpticalRouter.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "component/Component.hpp"
#include "port/Port.hpp"
#include "routing/GridSearch.hpp"

namespace zelk {

const char* path_event_label(PathEventKind kind) noexcept {
    switch (kind) {
        case PathEventKind::bend90:
            return "90° bend";
        case PathEventKind::bend45:
            return "45° bend";
        case PathEventKind::crossing:
            return "Crossing";
        case PathEventKind::s_bend:
            return "S bend";
        default:
            return "Route section";
    }
}

OpticalRouter::OpticalRouter(std::shared_ptr<Component> bend, std::shared_ptr<Component> bend45,
                             std::shared_ptr<Component> crossing, SBendSource s_bend_from_offset_,
                             double length_cost_, double bend90_cost, double bend45_cost, double crossing_cost,
                             double proximity_cost_, int64_t proximity_radius_, double crossing_proximity_cost_,
                             int64_t grid_size_, int64_t max_iterations_, std::vector<Layer> collision_layers_,
                             int64_t collision_offset_, int64_t bounds_margin_, bool allow_s_bends_,
                             const Settings& settings_, ErrorHandler& error)
    : grid_size(grid_size_),
      max_iterations(max_iterations_),
      bounds_margin(bounds_margin_),
      allow_diagonal(static_cast<bool>(bend45)),
      history_cost(0),
      length_cost(length_cost_),
      crossing_proximity_cost(crossing_proximity_cost_),
      proximity_cost(proximity_cost_),
      // Saturated, never truncated: a radius beyond the halo limit is refused
      // below when it is in use.
      proximity_radius(static_cast<int32_t>(std::clamp<int64_t>(proximity_radius_, INT32_MIN, INT32_MAX))),
      collision_layers(std::move(collision_layers_)),
      collision_offset(std::max<int64_t>(collision_offset_, 0)),
      allow_s_bends(allow_s_bends_),
      s_bend_from_offset(std::move(s_bend_from_offset_)),
      settings(settings_) {
    s_bend_stamps.max_load_factor(1.0f);
    failed_s_bend_offsets.max_load_factor(1.0f);
    if (grid_size <= 0) {
        error.error("Argument 'grid_size' must be positive.");
        return;
    }
    // Tests the 64-bit argument, as the member is already clamped to 32 bits. With a zero cost the
    // radius goes unused, so it may then have any value.
    if (proximity_cost != 0 && proximity_radius_ > OccupancyStore::max_halo_radius) {
        error.error("Argument 'proximity_radius' may not exceed " + std::to_string(OccupancyStore::max_halo_radius) +
                    " grid cells.");
        return;
    }
    if (!build_step_shapes(error)) return;

    if (!bend) {
        error.error("90° bend must be provided.");
        return;
    }
    bend_stamp.reference.component = std::move(bend);
    if (!validate_bend(bend_stamp, &port_names[0], true, error)) return;
    bend_stamp.cost = bend90_cost;
    if (!create_stamp(bend_stamp, &port_names[0], PathEventKind::bend90, error)) return;

    {
        // These lookups report to a handler of their own, so an empty port list leaves `bend_size`
        // at 0 instead of ending construction.
        ErrorHandler local;
        const auto p0 = bend_stamp.reference.get_ports(port_names[0], settings, local);
        const auto p1 = bend_stamp.reference.get_ports(port_names[1], settings, local);
        if (!p0.empty() && !p1.empty()) {
            const auto span = [](int64_t a, int64_t b) {
                // The difference of two 64-bit values can need 65 bits, hence the wider type; the
                // result is capped on return.
                const __int128 d = static_cast<__int128>(a) - b;
                const __int128 m = d < 0 ? -d : d;
                return m > INT64_MAX ? INT64_MAX : static_cast<int64_t>(m);
            };
            // The larger of the x and y distances between the two ports: 10000 for ports at (0, 0)
            // and (10000, 10000). Port congestion avoidance uses it as the bend radius.
            bend_size = std::max(span(p1[0]->center[0], p0[0]->center[0]), span(p1[0]->center[1], p0[0]->center[1]));
        }
    }

    if (allow_diagonal) {
        bend45_stamp.reference.component = std::move(bend45);
        if (!validate_bend(bend45_stamp, &port_names[2], false, error)) return;
        bend45_stamp.cost = bend45_cost;
        if (!create_stamp(bend45_stamp, &port_names[2], PathEventKind::bend45, error)) return;
    }

    if (crossing) {
        crossing_stamp.reference.component = std::move(crossing);
        if (!validate_crossing(crossing_stamp, error)) return;
        crossing_stamp.cost = crossing_cost;
        if (!create_stamp(crossing_stamp, &port_names[6], PathEventKind::crossing, error) || error.has_error())
            return;
        build_crossing_passes();
    }

    const int32_t radius = proximity_cost != 0 ? proximity_radius : 0;
    int32_t axis_radius = 0;
    // Without a crossing stamp or its cost the axis halo stays at 0; otherwise it reaches as far
    // as the crossing's longer side, in cells.
    if (crossing_proximity_cost != 0 && !crossing_stamp.empty())
        axis_radius = std::max(crossing_stamp.size[0], crossing_stamp.size[1]);
    if (axis_radius > OccupancyStore::max_halo_radius) {
        error.error("Crossing footprint is too large for its proximity halo (more than " +
                    std::to_string(OccupancyStore::max_halo_radius) + " grid cells).");
        return;
    }
    occupancy.set_halo_radii(radius, axis_radius);
}

OpticalRouter::~OpticalRouter() = default;

// Adds half a grid step and floors, so halves round up on both sides of zero. With a grid of 10,
// 14 gives 1, 15 gives 2, -5 gives 0 and -6 gives -1.
int32_t OpticalRouter::cell_of(int64_t v) const noexcept {
    if (grid_size <= 0) return 0;
    int64_t shifted;
    if (__builtin_add_overflow(v, grid_size / 2, &shifted)) shifted = INT64_MAX;
    const double q = std::floor(static_cast<double>(shifted) / static_cast<double>(grid_size));
    // The limits are tested on the double because converting an out-of-range value to int32_t is
    // undefined behaviour.
    if (q >= 2147483647.0) return INT32_MAX;
    if (q <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(q);
}

int64_t OpticalRouter::cell_to_dbu(int64_t index) const noexcept {
    int64_t product;
    if (!__builtin_mul_overflow(index, grid_size, &product)) return product;
    // On overflow the operands' signs tell which end of the range the true product lies beyond.
    return (index < 0) != (grid_size < 0) ? INT64_MIN : INT64_MAX;
}

// Measured on the stamp's whole footprint, in contrast to `bend_size`, which runs between port
// centres.
int64_t OpticalRouter::bend_extent() const noexcept {
    return cell_to_dbu(static_cast<int64_t>(std::max(bend_stamp.size[0], bend_stamp.size[1])));
}

int64_t OpticalRouter::crossing_extent() const noexcept {
    if (crossing_stamp.empty()) return 0;
    return cell_to_dbu(static_cast<int64_t>(std::max(crossing_stamp.size[0], crossing_stamp.size[1])));
}

RouteSection marker_section(const Point& point, int32_t direction) {
    RouteSection section;
    section.reference = std::make_shared<Reference>(nullptr, point, static_cast<double>(direction));
    section.kind = PathEventKind::straight;
    section.value = 0;
    return section;
}

// `out` must not be the same vector as `cells`, since it is emptied before `cells` is read.
void translate_cells(const std::vector<Cell>& cells, const Cell& offset, std::vector<Cell>& out) {
    out.clear();
    out.reserve(cells.size());
    for (const Cell& c : cells) out.push_back(c + offset);
}

}  // namespace zelk
