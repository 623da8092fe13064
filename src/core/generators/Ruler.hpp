#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Structure.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

// The markers of a ruler along x, one every `unit` from the origin, standing
// on the x axis (database units): a major marker every `major_marker_steps`
// positions, a medium one every `medium_marker_steps` of the others, minor
// markers elsewhere. A kind whose length or step is not positive has no
// marker, and its positions stay empty. Markers are rectangles, or triangles
// with the apex on the axis. Empty unless there are markers and the width is
// above 1; records an error (and gives nothing) when the markers would leave
// the coordinate range.
std::vector<std::shared_ptr<Structure>> ruler(int64_t unit, int num_markers, int major_marker_steps,
                                              int medium_marker_steps, int64_t major_marker_length,
                                              int64_t medium_marker_length, int64_t minor_marker_length,
                                              int64_t marker_width, bool triangular_marker, const Settings& settings,
                                              ErrorHandler& error);

}  // namespace zelk
