#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Polygon.hpp"
#include "geometry/PolygonTree.hpp"
#include "geometry/Triangulation.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "solid/Polyhedron.hpp"

namespace zelk {

// Solids of nested polygon sets: the closed meshes that join one level of a
// nesting tree to another (straight or sloped walls), and the extruded solids
// of one level. Nothing is reported; a level pair that cannot be joined gives
// no solids at all and the callers say why in their own terms.

using Solids = std::vector<std::shared_ptr<Structure3D>>;

// One Extruded per outer region below `node`, with the region's holes as the
// face's holes, each snapped to the grid; regions inside a region's holes come
// before that region.
void make_extruded_solids(const PolygonTree& node, std::array<int64_t, 2> limits, std::array<int64_t, 2> dilations,
                          int axis, const std::shared_ptr<Medium>& medium, int64_t grid, Solids& output);

// One closed polyhedron per outer region, joining the bottom tree's region at
// bottom_z to the top tree's at top_z. The triangulation lists are those of
// make_triangulations for the two trees. `growth` is the top level's dilation
// minus the bottom's: 0 gives vertical walls from the bottom triangulation
// alone; otherwise each wall is the triangulated band between a bottom ring
// and its top ring, which must be nested (outer rings grow with the growth,
// hole rings shrink). Empty when the levels coincide, the trees differ in
// shape, a list has too few or too many records, or any wall cannot be made.
Solids extrude_polygon_trees(const PolygonTree& bottom, const PolygonTree& top,
                             const std::vector<Triangulation>& bottom_list, const std::vector<Triangulation>& top_list,
                             int64_t bottom_z, int64_t top_z, int64_t growth, const std::shared_ptr<Medium>& medium,
                             int64_t grid);

// The closed meshes of the polygons swept from bottom_z, where they are
// dilated by dilations[0], to top_z, dilated by dilations[1] (mitred joins; 0
// leaves their union). Between distinct levels, no solid at all records
// "Error extruding structure with holes.".
Solids extrude_polygons(const std::vector<Polygon>& polygons, int64_t bottom_z, int64_t top_z,
                        std::array<int64_t, 2> dilations, const std::shared_ptr<Medium>& medium,
                        const Settings& settings, ErrorHandler& error);

// Puts the ring of the largest planar extent first and, with more than two,
// sorts the others by their vertex mean (x, then y), so that the rings of two
// levels of one region pair up by position. Indices must be within `vertices`.
void order_rings(std::vector<std::vector<uint64_t>>& rings, const std::vector<Point3>& vertices);

// Triangles covering the band between two nested rings (indices into
// `vertices`; only x and y are read), none of them with all three corners on
// one ring. Facing up in the plane, or down with `mirror`. Empty when the
// rings cross, share a point, or the band cannot be fanned.
std::vector<Triangle> triangulate_ring_band(const std::vector<uint64_t>& bottom, const std::vector<uint64_t>& top,
                                            const std::vector<Point3>& vertices, bool mirror, int64_t grid);

}  // namespace zelk
