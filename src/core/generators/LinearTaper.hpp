#pragma once
#include <cstdint>
#include <memory>

#include "geometry/Polygon.hpp"
#include "object/Settings.hpp"

namespace zelk {

// A taper along x from width `width_start` at x = 0 to `width_end` at
// x = `length`, centred on the x axis (database units); a zero width closes
// its end to a point. Empty unless the length is positive, neither width is
// negative and not both are zero.
std::shared_ptr<Polygon> linear_taper(int64_t length, int64_t width_start, int64_t width_end,
                                      const Settings& settings);

}  // namespace zelk
