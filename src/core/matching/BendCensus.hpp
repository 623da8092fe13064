#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "matching/InsertArithmetic.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;

// How many bends of one kind and size a route holds: "bend90_r<size>" for a
// turning piece, "s_bend_dy<size>" for an S-bend, the size min(dx, dy) in µm
// written as "%g" writes it.
struct BendCensusEntry {
    std::string key;
    int32_t count = 0;
};
using BendCensus = std::vector<BendCensusEntry>;

// The length of a route or a route piece in the group's measure (µm).
using RouteMeasure = std::function<double(const std::shared_ptr<Component>&)>;

// Turning pieces of a route that chains (0 when it does not), with the bends
// of the nested parametric routes it places counted through their own pieces.
int32_t count_route_bends(const Component& route, const Settings& settings);

// The census of the route's references, in order of first appearance; nested
// parametric routes are counted through their own references.
BendCensus route_bend_census(const Component& route, const Settings& settings);

// Adds `count` to the entry `key`, appending it when there is none.
void census_add(BendCensus& census, const std::string& key, int32_t count);

// The group's bend model: the first turning piece of the routes, in route and
// chain order, measured by `measure`, with its footprint as the radius; a
// quarter turn of `radius` estimated from the mean index when no route has
// one. The index pair is copied; the axis is -1.
BendModel reference_bend(const std::vector<std::shared_ptr<Component>>& routes, const RouteMeasure& measure,
                         double index_x, double index_y, double radius, const Settings& settings);

}  // namespace zelk
