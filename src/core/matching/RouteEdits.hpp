#pragma once
// Edits of routing results for route-time matching: routes rebuilt along a
// new corner polyline, inserts spliced into a host leg, and the checks an
// edit passes before it is kept.
#include <cstdint>
#include <vector>

#include "matching/FanPlan.hpp"
#include "matching/InsertPlanning.hpp"
#include "matching/RouteMatch.hpp"

namespace zelk {

// (along, across) in database units, swapped when `along_y` is not 0.
Point axis_point(int32_t along_y, double along, double across);
// The six corners of one bus arm; none when `net` is beyond the plan. Levels
// are rounded to `grid` (database units).
std::vector<Point> bus_ride_polyline(const FanLayout& layout, const RiserPlan& plan, size_t net, int64_t grid);
// One router bend per interior corner, appended to `sections`.
bool place_corners(const std::vector<Point>& polyline, const OpticalRouter& router,
                   std::vector<RouteSection>& sections);
// A copy of `route` whose middle is the bends of `polyline` (its ends taken
// from the route's end events).
bool rebuild_route(const OpticalRouterResult& route, const std::vector<Point>& polyline,
                   const OpticalRouter& router, OpticalRouterResult& out);
// Whether the changed routes of `working` keep clear of obstacles and the
// other routes where the committed ones did.
bool routes_clear(const std::vector<OpticalRouterResult>& results, const std::vector<OpticalRouterResult>& working,
                  const std::vector<uint64_t>& changed, const PolygonCache& cache, RouteBuilder& builder,
                  const RouteNames& names, ErrorHandler& error);
// The planned insert spliced in front of the section that ends its leg.
bool place_insert(const OpticalRouterResult& route, const RouteMeasure& measure, const InsertPlan& plan,
                  OpticalRouter& router, OpticalRouterResult& out, ErrorHandler& error);
// Whether the edited members keep the group's min_gap from the other members
// and from each other; always true without a spacing builder.
bool check_spacing_floor(const std::vector<OpticalRouterResult>& results,
                         const std::vector<OpticalRouterResult>& working, const std::vector<uint64_t>& members,
                         const std::vector<uint64_t>& changed, const RouteMatchContext& context,
                         ErrorHandler& error);

}  // namespace zelk
