#pragma once
// The grid routing engine of the automatic optical router: route components
// turned into grid footprints, the occupancy store of one routing request,
// and the best-first search that routes one net at a time.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "geometry/Layer.hpp"
#include "geometry/Polygon.hpp"
#include "object/ErrorHandler.hpp"
#include "object/InterruptCheck.hpp"
#include "object/Settings.hpp"
#include "routing/ComponentStamp.hpp"
#include "routing/OccupancyStore.hpp"
#include "routing/OpticalRouterResult.hpp"
#include "routing/RoutingGrid.hpp"

namespace zelk {

class Component;
class Port;
class PortSpec;

// Makes the S bend of a lateral offset (database units); empty when it
// cannot.
using SBendSource = std::function<std::shared_ptr<Component>(int64_t offset)>;
// Makes an S bend of a length and a lateral offset (database units) for a
// port spec; empty when it cannot.
using SBendFactory = std::function<std::shared_ptr<Component>(int64_t length, int64_t offset,
                                                              const std::shared_ptr<PortSpec>& spec,
                                                              ErrorHandler& error)>;
// Told the iteration number every 256 search iterations.
using SearchProgress = std::function<void(int64_t iteration)>;

class OpticalRouter {
public:
    // Largest cell box a raster (of an obstacle or a stamp) may span: an
    // obstacle cell costs about ten bytes in the occupancy store, so this
    // keeps one obstacle below about 200 MB.
    static constexpr int64_t max_raster_cells = int64_t(1) << 24;
    // Largest width or height of such a box, and largest clearance reach of
    // a one-cell step, in cells.
    static constexpr int64_t max_raster_extent = int64_t(1) << 28;
    // Longest S bend, in cells, that the search may use: a stamp costs about
    // a kilobyte per cell of its length, and a longer one (from a huge bend
    // radius) would take gigabytes to place a route that never needs it.
    static constexpr int64_t max_s_bend_cells = int64_t(1) << 16;

    // Validates and stamps the components and sets the halo radii; problems
    // go to `error` (the first error stops construction there).
    OpticalRouter(std::shared_ptr<Component> bend, std::shared_ptr<Component> bend45,
                  std::shared_ptr<Component> crossing, SBendSource s_bend_from_offset, double length_cost,
                  double bend90_cost, double bend45_cost, double crossing_cost, double proximity_cost,
                  int64_t proximity_radius, double crossing_proximity_cost, int64_t grid_size, int64_t max_iterations,
                  std::vector<Layer> collision_layers, int64_t collision_offset, int64_t bounds_margin,
                  bool allow_s_bends, const Settings& settings, ErrorHandler& error);
    OpticalRouter(const OpticalRouter&) = delete;
    OpticalRouter& operator=(const OpticalRouter&) = delete;
    ~OpticalRouter();

    // --- Cells and database units. Conversions to cells take the nearest
    // cell (halves up) and saturate at the 32-bit range.
    int32_t cell_of(int64_t v) const noexcept;
    Cell point_to_cell(int64_t x, int64_t y) const noexcept { return {cell_of(x), cell_of(y)}; }
    Cell point_to_cell(const Point& p) const noexcept { return {cell_of(p[0]), cell_of(p[1])}; }
    CellBox box_to_cells(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const noexcept {
        return {point_to_cell(x0, y0), point_to_cell(x1, y1)};
    }
    // Saturating products with the grid size.
    int64_t cell_to_dbu(int64_t index) const noexcept;
    Point cell_to_dbu(const Cell& cell) const noexcept { return {cell_to_dbu(cell[0]), cell_to_dbu(cell[1])}; }
    int64_t bend_extent() const noexcept;
    int64_t crossing_extent() const noexcept;

    // --- Occupancy store.
    void mark_cell(const Cell& cell, uint8_t kind, NetKey net) { occupancy.mark_cell(cell, kind, net); }
    void unmark_cell(const Cell& cell, uint8_t kind, NetKey net) { occupancy.unmark_cell(cell, kind, net); }
    int64_t mark_cells(const std::vector<Cell>& cells, NetKey net) { return occupancy.mark_cells(cells, net); }
    int64_t unmark_cells(const std::vector<Cell>& cells, NetKey net) { return occupancy.unmark_cells(cells, net); }
    void update_port_marks(const Cell& cell, uint8_t kind, NetKey net, bool add) {
        occupancy.update_port_marks(cell, kind, net, add);
    }
    int64_t add_obstacle_box(const CellBox& box) { return occupancy.add_obstacle_box(box); }
    int64_t remove_obstacle_box(const CellBox& box) { return occupancy.remove_obstacle_box(box); }
    int64_t clear_obstacle_box(const CellBox& box) { return occupancy.clear_obstacle_box(box); }
    void add_obstacle_cells(const CellBox& box, const CellRaster& raster) { occupancy.add_obstacle_cells(box, raster); }
    void add_history(const Cell& cell, int32_t direction, uint16_t amount) {
        occupancy.add_history(cell, direction, amount);
    }
    void set_halo_radii(int32_t radius, int32_t axis_radius) { occupancy.set_halo_radii(radius, axis_radius); }
    void drop_empty_tiles() { occupancy.drop_empty_tiles(); }

    // --- Collision geometry.
    // The polygons of a placed reference on the collision layers (all
    // layers when there are none), a listed layer once per listing.
    std::vector<Polygon> collision_polygons(const Reference& reference, ErrorHandler& error) const;
    // The cells of `box` that the polygons cover, by one strip intersection
    // per row and per column. Refuses boxes beyond max_raster_cells.
    CellRaster rasterise(const std::vector<Polygon>& polygons, const CellBox& box, ErrorHandler& error) const;
    // Registers one obstacle polygon as it is (no growth).
    void add_obstacle(const Polygon& polygon, ErrorHandler& error);
    // The cells of one placed route section (collision polygons, then every
    // port instance); 0 and an empty list when its polygons fail.
    int64_t section_cells(const Reference& reference, std::vector<Cell>& cells) const;
    // The cells of the straight or S bend joining p to q; 0 when there is no
    // such section. Nothing is reported.
    int64_t cells_between_ports(const Port& p, const Port& q, const SBendFactory& s_bend_factory,
                                std::vector<Cell>& cells) const;

    // --- Stamps.
    // Checks a bend's two ports, fills the two names and orients the stamp's
    // reference canonically.
    bool validate_bend(ComponentStamp<2>& stamp, std::string* names, bool ninety, ErrorHandler& error) const;
    // The same for the crossing (names 6..9) and its centring.
    bool validate_crossing(ComponentStamp<4>& stamp, ErrorHandler& error);
    // Fills the stamp from its oriented reference; true unless `error` holds
    // an error at the end.
    template <size_t N>
    bool create_stamp(ComponentStamp<N>& stamp, const std::string* names, PathEventKind kind,
                      ErrorHandler& error) const;

    // --- Route footprints.
    // The S-bend stamp of |offset|, made once; null when none can be made.
    const ComponentStamp<2>* s_bend_stamp(int64_t offset);
    // Cells a step of a path covers (its first state's cell excluded) and
    // their occupancy kind.
    void step_cells(const PathEntry& a, const PathEntry& b, std::vector<Cell>& cells, uint8_t& kind);
    int64_t mark_route_path(const std::vector<PathEntry>& path, bool mark, NetKey net);
    int64_t mark_port_stub(const Port& p, const Port& q, bool mark, NetKey net, const SBendFactory& s_bend_factory);
    int64_t mark_route_stubs(const OpticalRouterResult& result, bool mark, const SBendFactory& s_bend_factory);
    void add_route_history(const OpticalRouterResult& result, uint16_t amount);

    // --- Placement of route sections.
    void place_bend(std::shared_ptr<Reference>& out, const ComponentStamp<2>& stamp, int32_t from_direction,
                    int32_t to_direction, const Point& from_point, const Point& to_point, bool ninety) const;
    // The router's 90-degree bend between two grid states.
    void place_bend(std::shared_ptr<Reference>& out, int32_t from_direction, int32_t to_direction,
                    const Point& from_point, const Point& to_point) const {
        place_bend(out, bend_stamp, from_direction, to_direction, from_point, to_point, true);
    }
    void place_s_bend(std::shared_ptr<Reference>& out, const ComponentStamp<2>& stamp, int32_t direction,
                      const Point& start, const Point& end) const;
    bool copy_s_bend_stamp(int64_t offset, ComponentStamp<2>& stamp);
    // Empty when no S-bend stamp can be made for the offset.
    void make_s_bend(std::shared_ptr<Reference>& out, int32_t direction, int64_t offset, const Point& start,
                     const Point& end);
    // The S bend the S-bend source makes for |offset|; empty without one.
    std::shared_ptr<Component> s_bend_component(int64_t offset) const;

    // --- Search.
    // Routes one net from `route_source` to `route_target` into `result`.
    // `source_port` and `target_port` are the net's real ports (their stubs
    // join the route's ends); a negative `max_crossings` means no limit;
    // `strict` forbids entering other nets' cells instead of charging for it.
    void search(OpticalRouterResult& result, const Port& route_source, const Port& route_target,
                const Port& source_port, const Port& target_port, const SBendFactory& s_bend_factory,
                int64_t max_crossings, bool strict, const SearchProgress& progress);

    OccupancyStore occupancy;
    int64_t grid_size = 0;
    int64_t max_iterations = 0;
    int64_t bounds_margin = -1;
    bool allow_diagonal = false;
    double history_cost = 0;
    double length_cost = 0;
    double crossing_proximity_cost = 0;
    double proximity_cost = 0;
    int32_t proximity_radius = 0;
    std::vector<Layer> collision_layers;
    int64_t collision_offset = 0;
    int64_t bend_size = 0;
    bool allow_s_bends = false;
    SBendSource s_bend_from_offset;
    // [0], [1] 90-degree bend in and out; [2], [3] 45-degree bend; [4], [5]
    // S bend left and right; [6..9] crossing left, right, bottom, top.
    std::array<std::string, 10> port_names;
    ComponentStamp<2> bend_stamp;
    ComponentStamp<2> bend45_stamp;
    ComponentStamp<4> crossing_stamp;
    std::array<StampShape, 8> step_shapes;
    std::array<StampShape, 8> step_clearance_shapes;
    std::array<CrossingPass, 4> crossing_passes;
    // Node-based: a stamp keeps its address for the router's lifetime.
    std::unordered_map<uint64_t, ComponentStamp<2>> s_bend_stamps;
    std::unordered_set<uint64_t> failed_s_bend_offsets;
    // The configured grid and tolerance of the request.
    Settings settings;
    // Polled by every search step; once it stops, searches end at once
    // with "Routing was interrupted." and the batch routes no further net.
    InterruptCheck interrupt;

private:
    // The stamp's shape for a direction index and turn flag.
    template <size_t N>
    StampShape stamp_shape(const ComponentStamp<N>& stamp, int32_t direction_index, int32_t flag,
                           const std::vector<Cell>& source) const;
    bool build_step_shapes(ErrorHandler& error);
    void build_crossing_passes();

    friend class GridSearch;
};

// A marker section of the route's first or last state: a reference without a
// component at `point`, rotated by `direction`.
RouteSection marker_section(const Point& point, int32_t direction);

// Every cell plus `offset`, into `out` (emptied first).
void translate_cells(const std::vector<Cell>& cells, const Cell& offset, std::vector<Cell>& out);

}  // namespace zelk
