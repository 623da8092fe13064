#pragma once
// The state of one electrical routing call over a built mesh: the via
// definitions, the single-track channels between obstacles, the track graph
// (tracks joined at junctions, vias and cell borders), the own metal of the
// nets with the ownership of tracks and junctions it implies, and the
// congestion counters of the path search.
#include <cstdint>
#include <string>
#include <vector>

#include "geometry/Box.hpp"
#include "geometry/Polygon.hpp"
#include "object/ErrorHandler.hpp"
#include "object/InterruptCheck.hpp"
#include "object/Settings.hpp"
#include "routing/ElectricalNet.hpp"
#include "routing/ElectricalRouteTrace.hpp"
#include "routing/ElectricalSearchScratch.hpp"
#include "routing/RouterOrders.hpp"
#include "routing/RoutingMesh.hpp"
#include "routing/RoutingTrack.hpp"

namespace zelk {

// A via definition: the layers it joins and those it puts metal on (bit i for
// layer index i; metal includes joins), and its half footprint.
struct ViaSpec {
    uint32_t joins = 0;
    uint32_t metal = 0;
    int64_t footprint_x = 0;
    int64_t footprint_y = 0;

    Bounds footprint(const Point& at) const noexcept {
        return Bounds{{at[0] - footprint_x, at[1] - footprint_y}, {at[0] + footprint_x, at[1] + footprint_y}};
    }
};

// The metal of a net grown by its layer's spacing; no polygons stands for
// the whole box.
struct PlacedMetal {
    uint32_t owner = 0;
    uint64_t layer = 0;
    Bounds box{};
    std::vector<Polygon> polygons;

    // Whether the contour (snapped to the grid) touches this metal.
    bool hits(const Contour& contour, const Settings& settings) const;
};

// Two nets whose metal comes too close, and where.
struct RouteConflict {
    uint64_t net = 0;
    uint64_t other_net = 0;
    int64_t x = 0;
    int64_t y = 0;
};

inline constexpr uint32_t no_owner = 0xFFFFFFFFu;
inline constexpr uint32_t several_owners = 0xFFFFFFFEu;

class ElectricalRouter {
public:
    // Validates the vias ("Via footprint may not be negative.", "A via's
    // metal layers must include the layers it joins.") and finds the
    // channels. The mesh must be built and outlive the router.
    ElectricalRouter(const RoutingMesh& mesh, std::vector<ViaSpec> vias, bool diagonal, const Settings& settings,
                     ErrorHandler& error);

    // --- Clearance tests (ElectricalRouterClearance.cpp)

    // Metal over `box` keeps the layer's spacing from every obstacle, or
    // what comes too close lies under own metal.
    bool box_clear(const Bounds& box, uint64_t layer) const;
    bool via_site_clear(int64_t x, int64_t y, const ViaSpec& via) const;
    // The band around a diagonal track, widened by `clearance`, meets no
    // obstacle.
    bool diagonal_band_clear(const RoutingTrack& track, int64_t clearance) const;
    // Usable tracks of `layer` a route at (x, y) may attach to, ascending.
    std::vector<uint64_t> tracks_at(int64_t x, int64_t y, uint64_t layer) const;
    bool track_usable(uint64_t track) const noexcept;
    // The obstacle or other net's metal nearest to a point that no track can
    // leave, or empty.
    std::string describe_blocker(int64_t x, int64_t y, uint64_t layer) const;

    // --- Track graph (ElectricalRouterTracks.cpp)

    // Lays the tracks cell by cell through the end points (xs[i], ys[i]),
    // the pitch grid and the channels, and joins them. More than max_tracks
    // lines (a fine pitch over a wide area) leave no tracks and set
    // too_many_tracks, for the caller to report.
    void build_tracks(const std::vector<int64_t>& xs, const std::vector<int64_t>& ys);
    static constexpr size_t max_tracks = size_t(1) << 20;
    static constexpr size_t max_crossing_pairs = size_t(1) << 25;
    bool too_many_tracks = false;

    // --- Own metal (ElectricalRouterMetal.cpp)

    void collect_own_metal(const std::vector<ElectricalNet>& nets);
    void claim_own_metal(const std::vector<ElectricalNet>& nets);
    void set_clearance_multiple(int32_t multiple);

    // --- Route metal and checks (ElectricalRouterChecks.cpp)

    // Per layer, the route's paths drawn at the layer width (flat ends,
    // bevelled corners) and its vias' footprints on each of their metal
    // layers. Failed drawings are reported and skipped.
    std::vector<std::vector<Polygon>> route_polygons(const ElectricalRouteResult& route, ErrorHandler& error) const;
    // Where the route's metal, grown by the spacing, meets an obstacle of its
    // layer, apart from what lies on the metal of owner `id`; empty when clear.
    std::vector<Polygon> route_collisions(const ElectricalRouteResult& route, uint64_t id, ErrorHandler& error) const;
    // Conflicts between nets of different groups: the keep-out of one (its
    // route off its own metal, grown by the spacing) meets the metal of the
    // other; for each pair in index order, both directions, at most one
    // record each, on the first layer that meets. False after an error.
    // `metal` gets each net's route polygons per layer.
    bool check_clearances(const std::vector<ElectricalNet>& nets, const std::vector<ElectricalRouteResult>& routes,
                          ErrorHandler& error, std::vector<std::vector<std::vector<Polygon>>>& metal,
                          std::vector<RouteConflict>& conflicts) const;

    // --- Driver (ElectricalRouterDriver.cpp)

    // Routes every net by negotiation over `iterations` passes; one result
    // per net, or none after an error.
    std::vector<ElectricalRouteResult> route(const std::vector<ElectricalNet>& nets, int32_t iterations,
                                             bool allow_partial, bool join_group_metal, ErrorHandler& error);

    // Shortens the routes of nets outside `frozen` corner by corner while
    // they keep clear of the obstacles and of other groups' metal, until a
    // sweep changes nothing (ElectricalRouterStraighten.cpp).
    void straighten_routes(const std::vector<ElectricalNet>& nets, std::vector<ElectricalRouteResult>& routes,
                           const std::vector<bool>& frozen, ErrorHandler& error);

    // --- Bundles (ElectricalRouterBundle.cpp)

    // All nets as one bundle: a centre route with members offset from it.
    std::vector<ElectricalRouteResult> route_bundle(const std::vector<ElectricalNet>& nets, ErrorHandler& error);

    // --- Search (ElectricalRouterSearch.cpp)

    // Cost of entering a track: booked other owners and congestion, times
    // the layer width; counters saturate.
    int64_t entry_cost(uint64_t track) const noexcept;
    // The route of one net over the graph; `route_tracks` gets the tracks it
    // uses and `total_cost`, when given, the route's cost. An empty result
    // with an error when there is none.
    ElectricalRouteResult find_path(const ElectricalNet& net, std::vector<uint64_t>& route_tracks,
                                    ErrorHandler& error, int64_t* total_cost = nullptr) const;

    const RoutingMesh* mesh;
    std::vector<ViaSpec> vias;
    bool diagonal;
    Settings settings;

    std::vector<RoutingTrack> tracks;
    std::vector<std::vector<uint64_t>> neighbours;
    std::vector<std::vector<int64_t>> step_vias;
    std::vector<std::vector<Point>> crossings;
    std::vector<std::vector<uint64_t>> crossers;

    // Congestion: routes on the track this round and their past over-use,
    // crossing tracks in use and their past over-use, and the factor of the
    // present-round terms.
    std::vector<int32_t> usage, usage_history, crossing_usage, crossing_history;
    int32_t penalty_factor = 8;

    std::vector<bool> usable;
    std::vector<std::vector<uint32_t>> track_owners;
    std::vector<PlacedMetal> placed_metal;
    std::vector<std::vector<Polygon>> own_metal;
    std::vector<std::vector<Bounds>> own_metal_boxes;
    std::vector<std::vector<uint64_t>> own_metal_owners;
    std::vector<std::vector<uint32_t>> junction_owners;
    std::vector<std::vector<uint32_t>> occupants;
    // Per net, the lowest net index its own metal joins it to.
    std::vector<uint64_t> net_ids;
    uint64_t current_id = ~uint64_t(0);
    std::vector<Channel> channels;

    // Negative: any track near the point; 0 vertical, positive horizontal
    // tracks through it.
    int32_t attach_mode = -1;
    // When set, changes of track kind only where the crossing's coordinate
    // on `turn_axis` lies in [turn_low, turn_high].
    bool turn_window = false;
    uint64_t turn_axis = 0;
    int64_t turn_low = 0;
    int64_t turn_high = 0;

    // When set, every search and pass appends its record (not owned).
    ElectricalRouteTrace* trace = nullptr;
    // Polled by every search expansion and routing pass; once it stops, the
    // search and the driver end with the interruption in their report.
    // Polling counts calls, so the const search may poll it too.
    mutable InterruptCheck interrupt;

private:
    mutable ElectricalSearchScratch search_;
    // Changes whenever the steps or their junction owners may have changed
    // (build_tracks, claim_own_metal): the search then repacks its copy.
    uint64_t graph_version_ = 0;
    // The entry costs the driver keeps with the counters while it routes
    // (ElectricalRouterSearch.cpp); the search reads them while they are
    // current, the counters otherwise.
    std::vector<TrackCost> track_costs_;
    // The remembered-use factor of each track's cost, fixed for a pass.
    std::vector<int32_t> track_histories_;
    bool track_costs_current_ = false;
    void refresh_track_costs();
    void refresh_track_cost(uint64_t track);

    const char* via_refusal() const;
    void find_channels();
    // Obstacle indices of `layer` whose grown box overlaps `region` strictly.
    void obstacle_candidates(uint64_t layer, const Bounds& region, std::vector<int32_t>& out) const;
    bool clear_beside_own_metal(const Bounds& box, uint64_t layer) const;
    void add_step(uint64_t from, uint64_t to, int64_t via, const Point& at);
};

// A lower bound of the length left from a box (or, with target boxes, from
// the box to the nearest of them, the point unused) to the point.
int64_t distance_to_target(const Bounds& box, const Point& p, const std::vector<Bounds>& targets, bool octile);

// Per net, the lowest net index its own metal joins it to (same layer,
// intersecting polygons, transitively).
std::vector<uint64_t> group_nets_by_own_metal(const std::vector<ElectricalNet>& nets);

// "Net i: text", or the text alone for a single net.
std::string net_message(size_t net_count, size_t index, const std::string& text);

}  // namespace zelk
