#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Polygon.hpp"
#include "object/Settings.hpp"

// The clipping library's types are only named here; its templates stay in
// Offset.cpp.
namespace Clipper2Lib {
template <typename T>
struct Point;
class PolyPath64;
}  // namespace Clipper2Lib

namespace zelk {

using ClipperPath = std::vector<Clipper2Lib::Point<int64_t>>;
using ClipperPaths = std::vector<ClipperPath>;

// Results of the operations below are polygons with holes (islands inside a
// hole come before the polygon holding them), each finished by
// append_result_polygon with the grid given. Nothing is reported: a library
// failure gives an empty result.

// The region covered by an odd number of the input contours (holes included).
std::vector<Polygon> merge_polygons(const std::vector<Polygon>& polygons, int64_t grid);
// The region a contour winds around, however often and in whichever
// direction (non-zero rule): the ground an outline that crosses itself
// covers in layout files. Nothing for coordinates beyond +-2^61, which the
// clipping library does not take.
std::vector<Polygon> wound_region(const Contour& contour, int64_t grid);

// Dilates (positive distance) or erodes (negative) the union of the polygons by
// a distance in database units; 0 gives the union. Round joins follow arcs
// within the tolerance, otherwise joins are mitred (limit 5).
std::vector<Polygon> offset_polygons(const std::vector<Polygon>& polygons, int64_t distance, bool round_joins,
                                     const Settings& settings);
// Every pointer must be set.
std::vector<Polygon> offset_polygon_ranges(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t distance,
                                           bool round_joins, const Settings& settings);

// Erodes by size / 2, dilates by size and erodes by size / 2 again with mitred
// joins: a positive size removes slivers and fills gaps narrower than itself, a
// negative one fills the gaps first. A polygon equal to an earlier one (same
// contours from the same starting vertices) is left out.
std::vector<Polygon> heal_polygons(const std::vector<Polygon>& polygons, int64_t feature_size, int64_t grid);
std::vector<Polygon> heal_polygon_ranges(const std::vector<std::shared_ptr<Polygon>>& polygons,
                                         int64_t feature_size, int64_t grid);

// Outer contour, then holes, for every polygon in order; nothing filtered.
ClipperPaths polygons_to_paths(const std::vector<Polygon>& polygons);
void append_polygon_paths(const std::shared_ptr<Polygon>& polygon, ClipperPaths& paths);
// The polygon of one outer node, preceded by the polygons of the islands in its
// holes (depth first).
void append_tree_polygons(const Clipper2Lib::PolyPath64& node, std::vector<Polygon>& result, int64_t grid);

}  // namespace zelk
