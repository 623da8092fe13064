#pragma once
#include <cstdint>
#include <vector>

#include "geometry/Vector.hpp"

namespace zelk {
class Path;
class Polygon;
class Properties;
class Structure;
struct Settings;
}  // namespace zelk

namespace zelk::layout {

class OasWriter;
class OutputStream;

// Records of the planar structures of a cell, appended to its body. The layer
// key holds the layer in its low 32 bits and the datatype in the high ones.
// Every function returns false after recording an error in the writer's
// handler; shapes that vanish on the grid are left out without one.

// A CIRCLE for a full circle, a PATH for a path that a PATH record draws
// exactly, RECTANGLE or POLYGON records for everything else.
bool write_oasis_structure(OasWriter& writer, OutputStream& body, const Structure& structure, uint64_t layer_key,
                           const Settings& settings);

// A PATH record; polygons when a cap is round.
bool write_oasis_path(OasWriter& writer, OutputStream& body, const Path& path, uint64_t layer_key,
                      const Settings& settings);

// The polygon's outline as RECTANGLE or POLYGON records; holes are merged away
// where they touch the outline and cut into triangles where they remain. Each
// record carries `properties` (may be null).
bool write_oasis_polygon(OasWriter& writer, OutputStream& body, const Polygon& polygon, uint64_t layer_key,
                         const Properties* properties);

// One RECTANGLE or POLYGON record for a contour in grid units, nothing for
// fewer than three points.
bool write_oasis_contour(OasWriter& writer, OutputStream& body, const std::vector<Point>& contour,
                         uint64_t layer_key, const Properties* properties);

// `source` (database units) in whole grid steps, without consecutive repeats
// and without a last point equal to the first.
bool quantize_oasis_contour(OasWriter& writer, const std::vector<Point>& source, std::vector<Point>& result);

}  // namespace zelk::layout
