#pragma once
#include <memory>
#include <vector>

#include "matching/RoutePolyline.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;

// The boxes (µm) that inserted geometry keeps clear of, for one component:
// one per own structure, by layer and then in order; the whole bounds of the
// component when it holds none of its own. After an error, the boxes so far.
std::vector<BoxUm> component_obstacle_boxes(const Component& component, const Settings& settings,
                                            ErrorHandler& error);

// The boxes of every occupant of `container` that is neither a route nor
// holds one at any depth, placed as its reference places it: one set per
// instance of an array of at most `max_instance_boxes` instances, one box
// over the whole array beyond that. After an error, the boxes of the
// references before it.
std::vector<BoxUm> container_obstacle_boxes(const Component& container,
                                            const std::vector<std::shared_ptr<Component>>& routes,
                                            const Settings& settings, ErrorHandler& error);

inline constexpr uint64_t max_instance_boxes = 1024;

}  // namespace zelk
