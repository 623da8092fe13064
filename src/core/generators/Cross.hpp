#pragma once
#include <cstdint>
#include <memory>

#include "geometry/Polygon.hpp"
#include "object/Settings.hpp"

namespace zelk {

// A cross centred on the origin whose four arms reach `arm_length` from it,
// each 2 * (arm_width / 2) wide (database units). Empty unless the length is
// positive, the width above 1 and half the width below the length.
std::shared_ptr<Polygon> cross(int64_t arm_length, int64_t arm_width, const Settings& settings);

}  // namespace zelk
