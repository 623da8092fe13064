// Text forms of paths, their sections and their profiles.
#include <cmath>
#include <numbers>
#include <string>

#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "path/ArcSection.hpp"
#include "path/BezierSection.hpp"
#include "path/EulerSection.hpp"
#include "path/ParametricSection.hpp"
#include "path/Path.hpp"
#include "path/PathInterpolator.hpp"
#include "path/SegmentSection.hpp"

namespace zelk {

namespace {

constexpr double pi = std::numbers::pi;

// Both coordinates go through to_user_units, so the text shows user units while the path itself
// keeps its integer coordinates.
Vec2 in_user_units(const Point& p) { return {to_user_units(p[0]), to_user_units(p[1])}; }

// The tail every section kind shares.
std::string section_tail(TextStream& out, const PathSection& section) {
    // Each caller has opened a parenthesis after the class name and left it open, and this tail
    // closes it. Both profiles are dereferenced without a check, so a section must hold a width
    // and an offset before its text is asked for.
    out << ", size=" << section.size << ", min_evals=" << section.min_evals << ", max_evals=" << section.max_evals
        << ", width=" << section.width->repr() << ", offset=" << section.offset->repr() << ')';
    return out.str();
}

}  // namespace

// Runs with default settings; callers that need their own tolerance or limits use the other
// overload.
std::string Path::str(bool repr) const { return str(repr, Settings{}); }

// The start is not stored but evaluated at parameter 0, so making the text can fail. The error
// goes to a local handler and shows up only as the text "Path(invalid)", for the short and the
// long form alike.
std::string Path::str(bool repr, const Settings& settings) const {
    ErrorHandler error;
    Point start{0, 0};
    Vec2 gradient;
    int64_t width = 0, offset = 0;
    at(0.0, start, gradient, width, offset, settings, error);
    if (error.has_error()) return "Path(invalid)";
    TextStream out;
    if (repr) {
        // Width and offset are the values at the start of the path only; a path that tapers shows
        // its first width here.
        out << "Path(origin=" << in_user_units(start) << ", width=" << to_user_units(width)
            << ", offset=" << to_user_units(offset)
            << ", scale_profile=" << (scale_profile_ ? "True" : "False") << ')';
    } else {
        // The end comes from end_position_, which the transforms keep up to date, and is not
        // evaluated again.
        out << "Path with size " << size() << " from " << in_user_units(start) << " to "
            << in_user_units(end_position_);
    }
    return out.str();
}

std::string SegmentPathSection::repr() const {
    TextStream out;
    // The joins become one number: 1 for round, 2 for element corners, 0 for neither. Round is
    // tested first, so a section with both flags set prints 1, in line with round joins taking
    // precedence.
    out << "SegmentPathSection(" << vertices << ", " << bevel_join_limit << ", "
        << (round_joins ? 1 : (element_joins ? 2 : 0));
    return section_tail(out, *this);
}

std::string ArcPathSection::repr() const {
    TextStream out;
    // Lengths and points are written as the section stores them, without the conversion to user
    // units that the path's own text applies.
    out << "ArcPathSection(" << endpoint_delta << ", " << radius << ", " << center << ", " << initial_angle << ", "
        << final_angle << ", " << rotation;
    return section_tail(out, *this);
}

std::string EulerPathSection::repr() const {
    TextStream out;
    // The clothoid angle is stored in radians and printed in degrees, so pi / 2 appears as 90. The
    // two lengths are grouped in an inner parenthesis, which is closed here and is separate from
    // the one section_tail closes.
    out << "EulerPathSection(" << endpoint_delta << ", " << origin << ", " << arc_start << ", " << arc_middle
        << ", " << scale_factor << ", " << arc_radius << ", (" << normalized_length << ", " << clothoid_length
        << "), " << clothoid_angle / pi * 180.0 << ", "
        << std::atan2(start_direction[0], start_direction[1]) / pi * 180.0 << ", " << half_turn_offset << ", "
        << (clockwise ? 1 : 0);
    return section_tail(out, *this);
}

std::string BezierPathSection::repr() const {
    TextStream out;
    out << "BezierPathSection(" << controls << ", " << derivative_controls;
    return section_tail(out, *this);
}

std::string ParametricPathSection::repr() const {
    TextStream out;
    // The reflection flag is printed as 1 or 0, like the other flags in the section texts.
    out << "ParametricPathSection(" << expression.str(false) << ", " << origin << ", " << rotation << ", "
        << scaling << ", " << (x_reflection ? 1 : 0);
    return section_tail(out, *this);
}

std::string ConstantPathInterpolator::repr() const {
    TextStream out;
    out << "ConstantPathInterpolator(" << value << ", min_evals=" << min_evals << ')';
    return out.str();
}

std::string LinearPathInterpolator::repr() const {
    TextStream out;
    // The same layout as the smooth interpolator's text; only the class name tells the two apart.
    out << "LinearPathInterpolator(" << values[0] << ", " << values[1] << ", min_evals=" << min_evals << ')';
    return out.str();
}

std::string SmoothPathInterpolator::repr() const {
    TextStream out;
    out << "SmoothPathInterpolator(" << values[0] << ", " << values[1] << ", min_evals=" << min_evals << ')';
    return out.str();
}

std::string ParametricPathInterpolator::repr() const {
    TextStream out;
    out << "ParametricPathInterpolator(" << expression.str(false) << ", " << scaling << ", " << offset
        << ", min_evals=" << min_evals << ')';
    return out.str();
}

std::string SlicePathInterpolator::repr() const {
    TextStream out;
    // The base prints itself in full inside this text, so a slice of a slice nests one level
    // deeper each time. The base must be set.
    out << "SlicePathInterpolator(" << base->repr() << ", " << limits[0] << ", " << limits[1]
        << ", min_evals=" << min_evals << ')';
    return out.str();
}

}  // namespace zelk
