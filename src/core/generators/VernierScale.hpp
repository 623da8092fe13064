#pragma once
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "geometry/Structure.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

// The two scales of a vernier along x (database units): divider + 1 main
// markers every `unit` above the axis and divider + 1 secondary markers every
// (divider - 1) * unit / divider below it, facing each other across `gap`.
// Markers are rectangles, or triangles whose apexes face the gap. Both scales
// are empty unless unit and marker length are positive, the divider above 1
// and the width above 1; records an error (and gives nothing) when the
// markers would leave the coordinate range.
std::pair<std::vector<std::shared_ptr<Structure>>, std::vector<std::shared_ptr<Structure>>> vernier_scale(
    int64_t unit, int divider, int64_t marker_length, int64_t marker_width, int64_t gap, bool triangular_marker,
    const Settings& settings, ErrorHandler& error);

}  // namespace zelk
