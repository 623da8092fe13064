#pragma once
// The route builder: routing results turned into layout. Straight runs
// between the placed sections are filled with straights and S bends from
// the section factories, the pieces of each route are grouped into route
// components, and crossings are referenced once by the target component.
// Endpoint refinement and the clearance checks of changed routes live here
// too.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "component/Model.hpp"
#include "geometry/Layer.hpp"
#include "geometry/Polygon.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "port/Port.hpp"
#include "routing/OpticalRouter.hpp"
#include "routing/OpticalRouterResult.hpp"
#include "routing/StraightRelation.hpp"

namespace zelk {

// Makes a straight whose two ports lie `displacement` (database units) apart.
using StraightFactory = std::function<std::shared_ptr<Component>(
    const Vector<int64_t, 2>& displacement, const std::shared_ptr<PortSpec>& spec, ErrorHandler& error)>;

// Modal index of straight sections along x and along y.
struct StraightIndex {
    double x = 1;
    double y = 1;
};

using RouteNames = std::array<std::string, 10>;

// One polygon list per routing result, indexed like the results.
using PolygonCache = std::vector<std::vector<Polygon>>;

// The new polygons of one changed route.
struct RoutePolygons {
    uint64_t route = 0;
    std::vector<Polygon> polygons;
};

// --- Ports of sections and routes.

// The first port of that name of the section's reference; none when its
// component has no such port.
std::optional<Port> section_port(const RouteSection& section, const std::string& name, const Settings& settings);
// The ports through which a route enters and leaves a section, given the
// port where the route stands before it.
std::optional<Port> section_entry_port(const RouteSection& section, const OpticalRouterResult& result,
                                       const RouteNames& names, const Port& previous, const Settings& settings);
std::optional<Port> section_exit_port(const RouteSection& section, const RouteNames& names, const Port& previous,
                                      const Settings& settings);
// The port at the start marker, facing along the route.
Port route_start_port(const OpticalRouterResult& result, const Settings& settings);
// How the real source port relates to the start marker (at_end false), or
// the end marker to the real target port.
StraightRelation endpoint_relation(const OpticalRouterResult& result, bool at_end, const Settings& settings);
// Whether every gap between consecutive sections is a straight.
bool has_straight_gaps(const OpticalRouterResult& result, const RouteNames& names, const Settings& settings);
// The displacement from one port's line to another's for a relation's
// direction and lateral offset.
Vector<int64_t, 2> lateral_shift(int32_t direction, int64_t offset);
// "route_auto_<key>", with "_<piece>" for pieces above 0.
std::string route_component_name(uint64_t net_key, int32_t piece);
// Whether p and q meet facing each other with fitting cross-sections;
// records "Ports at ... are not connected." otherwise.
bool check_ports_connected(const Port& p, const Port& q, ErrorHandler& error);
// Copies of the results whose sections hold copies of the references; two
// sections that shared a reference share its copy.
std::vector<OpticalRouterResult> copy_routing_results(const std::vector<OpticalRouterResult>& results);
// Whether the candidate polygons, grown by the clearance, meet the nearby
// polygons where the previous polygons did not.
bool introduces_collision(const std::vector<Polygon>& previous, const std::vector<Polygon>& candidate,
                          const std::vector<Polygon>& nearby, int64_t clearance, const Settings& settings);

class RouteBuilder {
public:
    std::shared_ptr<Model> inner_model;
    StraightFactory straight_factory;
    SBendFactory s_bend_factory;
    std::vector<Polygon> obstacles;
    std::vector<Layer> collision_layers;
    int64_t collision_offset = 0;
    bool endpoint_refinement = false;
    // The configured grid and tolerance of the call.
    Settings settings;

    // Every successful route into `component`: crossings inserted into the
    // routes they cross, endpoints refined (when switched on and allowed),
    // crossings referenced once, routes built.
    void build_routes(Component& component, std::vector<OpticalRouterResult>& results, const RouteNames& names,
                      ErrorHandler& error, bool allow_refinement);
    // One route into route components referenced by `component`.
    bool build_route(Component& component, const OpticalRouterResult& result, const RouteNames& names,
                     ErrorHandler& error);
    // Adds to `section_component` the straight or S bend that joins a to b.
    bool connect_ports(Component& section_component, const Port& a, const Port& b, ErrorHandler& error);
    // Moves route ends so that routes meet their ports without S bends,
    // where the clearance allows.
    void refine_endpoints(std::vector<OpticalRouterResult>& results, const RouteNames& names, ErrorHandler& error);

    // --- Polygons and clearance.
    std::vector<Polygon> route_refinement(const OpticalRouterResult& result, const RouteNames& names,
                                          ErrorHandler& error);
    std::vector<Polygon> component_collision_polygons(const Component& component, ErrorHandler& error) const;
    std::vector<Polygon> reference_collision_polygons(const Reference& reference, ErrorHandler& error) const;
    bool check_route_clearance(const std::vector<OpticalRouterResult>& current,
                               const std::vector<OpticalRouterResult>& candidate,
                               const std::vector<uint64_t>& changed,
                               const std::vector<std::shared_ptr<Reference>>& removed_crossings,
                               const std::vector<std::shared_ptr<Reference>>& added_crossings, const RouteNames& names,
                               const PolygonCache& cache, ErrorHandler& error, std::vector<RoutePolygons>* out);
    bool check_group_clearance(const std::vector<OpticalRouterResult>& results, const std::vector<uint64_t>& group,
                               const std::vector<uint64_t>& changed, const RouteNames& names, ErrorHandler& error);

private:
    void update_polygon_cache(const std::vector<uint64_t>& affected, std::vector<RoutePolygons>& computed,
                              const std::vector<OpticalRouterResult>& results, const RouteNames& names,
                              PolygonCache& cache, ErrorHandler& error);
    bool refine_end(std::vector<OpticalRouterResult>& results, size_t i, bool at_end, const RouteNames& names,
                    PolygonCache& cache, ErrorHandler& error);
    bool try_shift(std::vector<OpticalRouterResult>& results, size_t i, bool at_end, const StraightRelation& rel,
                   const RouteNames& names, PolygonCache& cache, ErrorHandler& error);
    void refine_whole_route(std::vector<OpticalRouterResult>& results, size_t i, const RouteNames& names,
                            PolygonCache& cache, ErrorHandler& error);
};

// Crossings that one route placed on another net's route, inserted into the
// crossed route's straight run through the crossing's centre; false after
// an error.
bool insert_route_crossings(std::vector<OpticalRouterResult>& results, const RouteNames& names,
                            const Settings& settings, ErrorHandler& error);

}  // namespace zelk
