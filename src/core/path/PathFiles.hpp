#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class AbstractQlfStream;
class JsonTree;
class PathInterpolator;
class PathSection;
class Qlf6Stream;
class Structure;

// JSON forms of the parts of a path.
JsonTree path_section_to_json(const PathSection& section);
JsonTree path_interpolator_to_json(const PathInterpolator& profile);
JsonTree vector_to_json(const Vec2& v);
// Empty after a reported problem; structural faults throw.
std::shared_ptr<PathInterpolator> path_interpolator_from_json(const nlohmann::json& value, ErrorHandler& error);

// Design-file forms of the parts of a path.
void write_path_section(std::ostream& out, const PathSection& section);
void write_path_interpolator(std::ostream& out, const PathInterpolator& profile);
// Empty after a reported problem.
std::shared_ptr<PathSection> read_path_section(AbstractQlfStream& stream, ErrorHandler& error);
std::shared_ptr<PathInterpolator> read_path_interpolator(AbstractQlfStream& stream, ErrorHandler& error);

// Parts of paths in older design files. A section or profile kind the file
// cannot hold records its message and gives a stand-in (a constant profile
// of 0; a two-point segment with the profiles read), so these never give
// empty; a section without two points records an error and gives empty.
std::shared_ptr<PathSection> read_qlf6_path_section(Qlf6Stream& stream, ErrorHandler& error);
std::shared_ptr<PathInterpolator> read_qlf6_path_interpolator(Qlf6Stream& stream, ErrorHandler& error);

// The planar-structure record of older design files (after its kind code):
// a kind byte (0 rectangle, 1 circle, 2 polygon, 3 path), then that form.
// Here because it is the lowest area that sees all four classes.
std::shared_ptr<Structure> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Structure*);

}  // namespace zelk
