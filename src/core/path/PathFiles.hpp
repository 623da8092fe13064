#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class AbstractQlfStream;
class PathInterpolator;
class PathSection;

// JSON forms of the parts of a path.
nlohmann::json path_section_to_json(const PathSection& section);
nlohmann::json path_interpolator_to_json(const PathInterpolator& profile);
nlohmann::json vector_to_json(const Vec2& v);
// Empty after a reported problem; structural faults throw.
std::shared_ptr<PathInterpolator> path_interpolator_from_json(const nlohmann::json& value, ErrorHandler& error);

// Design-file forms of the parts of a path.
void write_path_section(std::ostream& out, const PathSection& section);
void write_path_interpolator(std::ostream& out, const PathInterpolator& profile);
// Empty after a reported problem.
std::shared_ptr<PathSection> read_path_section(AbstractQlfStream& stream, ErrorHandler& error);
std::shared_ptr<PathInterpolator> read_path_interpolator(AbstractQlfStream& stream, ErrorHandler& error);

}  // namespace zelk
