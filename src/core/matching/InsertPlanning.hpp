#pragma once
// Plans of the meanders that lengthen a routed net: which straight leg hosts
// the insert, its shape, fingers, depth and extent. Planning changes nothing;
// a refusal is a plan with ok false and a note.
#include <cstdint>
#include <string>
#include <vector>

#include "matching/RouteMatch.hpp"

namespace zelk {

struct InsertPlan {
    bool ok = false;
    std::string note;
    uint64_t leg = 0;
    uint8_t kind = trombone_insert;
    int32_t count = 1;
    // µm; shallow dip: the sideways step. The sign is the side.
    double depth = 0;
    double centre = 0;
    double leg_min = 0;
    double leg_max = 0;
    double margin = 0;
    double track = 0;
    double span = 0;
    double pitch = 0;
    int32_t vertical = 0;
};

struct WindowPlan {
    bool ok = false;
    std::string note;
    std::vector<InsertPlan> plans;
};

// `grid` is the layout grid in database units, on which depths are placed.
InsertPlan plan_insert(const RouteMeasure& route, uint8_t kind, int32_t count, const BendModel& bend, double delta,
                       double span, double gap, int64_t grid);
InsertPlan plan_trombone(const RouteMeasure& route, const BendModel& bend, double target, double gap, int64_t grid);
InsertPlan plan_bend_insert(const RouteMeasure& route, int32_t bends, const BendModel& bend, double target,
                            double gap, int64_t grid);
InsertPlan plan_shallow_insert(const RouteMeasure& route, RouteMatchContext& context, double target);
// What a dip of two router S bends of sideways `step` (database units) adds,
// and how long one S bend is along the leg (µm).
bool measure_dip(const OpticalRouter& router, RouteMeter& meter, int64_t step, const BendModel& bend,
                 int32_t vertical, double& added, double& width);
// One nested trombone finger per route around a common centre; `side` +1
// raises the fingers towards larger coordinates.
WindowPlan plan_window(const std::vector<RouteMeasure>& routes, const std::vector<double>& targets,
                       const BendModel& bend, double gap, double side, int64_t grid);

}  // namespace zelk
