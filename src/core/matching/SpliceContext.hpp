#pragma once
// The records shared by the geometry matcher's engine: the read-only
// description of one call, the working record of each route it may change,
// the call's bookkeeping and its report.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geometry/Polygon.hpp"
#include "matching/BendCensus.hpp"
#include "matching/RoutePieces.hpp"
#include "matching/RoutePolyline.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "port/Port.hpp"

namespace zelk {

class Component;
class Reference;

struct SpliceContext {
    std::vector<std::shared_ptr<Component>> routes;
    // One per route.
    std::vector<double> targets;
    // Per route; missing or non-positive: derived from the route.
    std::vector<double> radii;
    // Per route: rebuilt through `rebuild` instead of replacing a straight.
    std::vector<uint8_t> parametric;
    std::vector<BoxUm> obstacle_boxes;
    std::vector<Polygon> obstacles;
    RouteMeasure measure;
    // A new route joining the two ports with the given bend radius (µm).
    std::function<std::shared_ptr<Component>(const Port&, const Port&, double)> make_between;
    // Rebuilds the component in place along the polyline (µm).
    std::function<bool(const std::shared_ptr<Component>&, const Polyline&)> rebuild;
    // Restores a parametric route, by index, to its geometry at the call's start.
    std::function<bool(uint64_t)> restore;
    std::function<bool()> interrupted;
    double tolerance = 0.001;
    std::array<double, 2> straight_index{1, 1};
    double spacing = 5.0;
    double min_gap = 0;
    uint8_t bends = 0;
    std::array<double, 2> model_index{1, 1};
    Settings settings;
};

// A route being matched, with the straight piece picked to carry its insert.
struct SpliceEntry : StraightPick {
    uint64_t route_index = 0;
    std::shared_ptr<Component> component;
    Polyline polyline;
    double target = 0;
    double needed = 0;
    double radius = 0;
    bool parametric = false;
    // Set while the route is changed by replacement.
    std::shared_ptr<Component> replacement;
    std::shared_ptr<Reference> original_reference;
    bool rebuilt = false;

    bool changed() const noexcept { return replacement || rebuilt; }
};

struct SettledRoute {
    uint64_t route_index = 0;
    Polyline polyline;
};

struct SpliceState {
    std::map<uint64_t, Polyline> original_polylines;
    std::vector<SettledRoute> settled;
    std::vector<BoxUm> blocked;
    std::vector<std::string> notes;
    std::vector<uint64_t> unplaced;
    int32_t matched = 0;
};

struct MatchReport {
    bool handled = false;
    std::string notes;
    std::vector<double> targets;
    std::vector<uint8_t> changed;
};

// Takes the replacement out of the route and puts the original piece back.
void revert_entry(SpliceEntry& entry);
// Reverts every entry in order: replacements as above, rebuilt parametric
// routes through the context's `restore`.
void revert_all(std::vector<SpliceEntry>& entries, const SpliceContext& context);

// Polls the caller; records "Path-length matching was interrupted by its
// caller." unless an error is already recorded. True when the call must stop.
bool check_interrupted(const SpliceContext& context, ErrorHandler& error);

// The notes joined with "; ".
std::string join_notes(const std::vector<std::string>& notes);

}  // namespace zelk
