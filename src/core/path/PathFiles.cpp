// JSON form and design-file record of zelk::Path.
#include "path/PathFiles.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/ExpressionFiles.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "geometry/Circle.hpp"
#include "geometry/ContourFiles.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Qlf6Geometry.hpp"
#include "geometry/Rectangle.hpp"
#include "object/Expression.hpp"
#include "files/StoredNumbers.hpp"
#include "object/JsonTree.hpp"
#include "path/ArcSection.hpp"
#include "path/BezierSection.hpp"
#include "path/EulerSection.hpp"
#include "path/ParametricSection.hpp"
#include "path/Path.hpp"
#include "path/PathInterpolator.hpp"
#include "path/SegmentSection.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Version 1: the join byte of a segment may be 2, for the corners of layout
// elements (element_joins); a reader of version 0 would take it for round.
constexpr uint8_t path_class_version = 1;
// Joins of a segment section as stored: a flag of round joins, or this value.
constexpr int element_joins_code = 2;
// The Path type id as one byte, compared with the type read from JSON, handed to the header check
// of qlf_read and used to build the record error messages.
constexpr uint8_t path_type = static_cast<uint8_t>(TypeId::Path);
// Slices nest one profile in another; a corrupt input must not recurse
// without bound.
constexpr int max_profile_depth = 64;
// Smallest record of a section: kind, two counts, two constant profiles and a
// two-point segment.
constexpr uint64_t min_section_bytes = 21;

// Both kind messages serve the current reader and the older one. They are raised only while the
// stream is still good, because a byte taken from a failed stream says nothing about the kind.
const char* const section_kind_message = "Unexpected PathSection type: invalid or corrupted file.";
const char* const profile_kind_message = "Unexpected PathInterpolator type: invalid or corrupted file.";
const char* const nesting_message = "Path profiles are nested too deeply.";
// Raised by section_from_json when a parametric section is built from an expression that compiled
// but left the section's valid flag false.
const char* const parametric_section_message =
    "Parametric paths must have a single independent variable and must contain at least 4 expressions [..., "
    "position_x, positon_y, gradient_x, gradient_y]";
// The counterpart for width and offset profiles, raised by profile_from_json on the same kind of
// valid flag.
const char* const parametric_profile_message =
    "Parametric interpolators must have a single independent variable and must contain at least 2 expressions "
    "[..., value, gradient]";

// Bits of the flag byte that qlf_write stores and qlf_read tests, so their values are part of the
// file format. A path with a round start and a non-zero cap extension stores 2 + 8 = 10. The older
// reader, qlf6_read, uses a different layout and must not share these names.
enum PathFlag : uint8_t { flag_scale_profile = 1, flag_round_start = 2, flag_round_end = 4, flag_caps = 8 };

// A double truncated toward zero into the 64-bit range (NaN gives 0).
int64_t truncated(double value) {
    // NaN has to be caught first: it fails both comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(value)) return 0;
    // The literal rounds to 2^63 as a double, so this catches 2^63 and above. The next smaller
    // double, 2^63 - 1024, still fits and goes to the cast.
    if (value >= 9223372036854775807.0) return INT64_MAX;
    // -2^63 is exact as a double and is itself a valid result, so saturating at equality loses
    // nothing. What remains is in range, and the cast drops the fraction: -2.7 gives -2.
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

// An unsigned 32-bit count as the library converts it: booleans, integers
// (low bits) and floating values truncated; other kinds throw.
uint32_t json_uint32(const json& value) {
    // A JSON boolean is not a number to the library, so none of the number tests below would
    // accept it.
    if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
    // The value goes through 64 bits and then keeps its low 32: 4294967297.0 gives 1, and -1.5
    // gives -1, which wraps to 4294967295.
    if (value.is_number_float()) return static_cast<uint32_t>(truncated(value.get<double>()));
    if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
    // Only negative integers are left for this branch in parsed JSON, since non-negative ones are
    // held as unsigned. They wrap, so -1 becomes 4294967295.
    if (value.is_number_integer()) return static_cast<uint32_t>(value.get<int64_t>());
    return value.get<uint32_t>();  // throws the library's type error
}

// Needs an array of at least two elements. The checked access throws on a shorter array or another
// kind of value, and further elements are ignored.
Vec2 json_vector(const json& value) {
    return {stored_number_from_json(value.at(0)), stored_number_from_json(value.at(1))};
}

// Writes the expression's members into a fresh tree, which the callers store under their own
// "expression" key. expression_from_json reads the same members back.
JsonTree expression_to_json(const Expression& expression) {
    JsonTree out;
    write_json_members(out, expression);
    return out;
}

// The expression of a parametric profile or section, compiled so that it can
// be evaluated.
bool expression_from_json(const json& value, Expression& expression, ErrorHandler& error) {
    // The members must be in place before compiling. A false result makes the callers return null
    // without a message of their own, because the handler has already been given to compile.
    read_json_members(value, expression);
    return expression.compile(error);
}

// Builds a profile from its JSON object and calls itself for the base of a slice, with depth
// counting the slices around it. There are two ways to fail: an unknown variant, a bad expression
// or too deep a nesting returns null, while a missing key or a value of the wrong kind throws from
// the JSON library.
std::shared_ptr<PathInterpolator> profile_from_json(const json& value, ErrorHandler& error, int depth) {
    const std::string variant = value.at("variant").get<std::string>();
    // A constant is reduced to a whole number here: 2.7 becomes 2, NaN becomes 0 and 1e30
    // saturates at the largest 64-bit value.
    if (variant == "constant")
        return std::make_shared<ConstantPathInterpolator>(truncated(stored_number_from_json(value.at("value"))));
    if (variant == "linear" || variant == "smooth") {
        const json& values = value.at("values");
        // The second value is converted before the first, so when both are bad it is the second
        // one that throws. The constructors still take them as start, then end.
        double end = stored_number_from_json(values.at(1)), start = stored_number_from_json(values.at(0));
        if (variant == "linear") return std::make_shared<LinearPathInterpolator>(start, end);
        return std::make_shared<SmoothPathInterpolator>(start, end);
    }
    if (variant == "parametric") {
        double offset = stored_number_from_json(value.at("offset"));
        double scaling = stored_number_from_json(value.at("scaling"));
        Expression expression;
        if (!expression_from_json(value.at("expression"), expression, error)) return nullptr;
        auto profile = std::make_shared<ParametricPathInterpolator>(expression, scaling, offset);
        // Compiling only shows that the expression is well formed. Whether it has the variables
        // and outputs a profile needs is known once the profile is built, through its valid flag.
        if (!profile->valid) {
            error.error(parametric_profile_message);
            return nullptr;
        }
        return profile;
    }
    if (variant == "slice") {
        // The outermost profile has depth 0, so 64 nested slices pass (depths 0 to 63) around a
        // base at depth 64, and a 65th slice is refused before it recurses.
        if (depth >= max_profile_depth) {
            error.error(nesting_message);
            return nullptr;
        }
        auto base = profile_from_json(value.at("base"), error, depth + 1);
        // The failing inner call has already dealt with the message, so null is just passed
        // outward through each level of slices.
        if (!base) return nullptr;
        const json& limits = value.at("limits");
        double end = stored_number_from_json(limits.at(1)), start = stored_number_from_json(limits.at(0));
        return std::make_shared<SlicePathInterpolator>(*base, start, end);
    }
    error.error("Invalid interpolator type: " + variant);
    return nullptr;
}

// The builders' clean-up of a point list.
Contour cleaned_points(const json& value) {
    Contour points;
    points_from_json(value, points);
    remove_repeated_vertices(points);
    return points;
}

// Segment vertices lose their repeats only: a last vertex equal to the first
// is the piece back to the start of a spine that closes on itself, which
// segment_to draws.
Contour segment_vertices(const json& value) {
    Contour points;
    points_from_json(value, points);
    // std::unique removes only neighbours that are equal, then erase cuts the leftover tail. The
    // points A, A, B, A become A, B, A, so a closing vertex survives.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

// Builds a section from its JSON object. The evaluation limits and both profiles are common to
// every variant and are read first. The tolerance is not in the JSON and comes from the caller. As
// with profiles, null and exceptions are both possible outcomes.
std::shared_ptr<PathSection> section_from_json(const json& value, int64_t tolerance, ErrorHandler& error) {
    const std::string variant = value.at("variant").get<std::string>();
    const uint32_t min_evals = json_uint32(value.at("min_evals"));
    const uint32_t max_evals = json_uint32(value.at("max_evals"));
    auto width = path_interpolator_from_json(value.at("width"), error);
    auto offset = path_interpolator_from_json(value.at("offset"), error);
    // Both profiles are read before this test, so faults in width and in offset are both recorded
    // in one pass.
    if (!width || !offset) return nullptr;

    if (variant == "segment") {
        Contour vertices = segment_vertices(value.at("vertices"));
        // Counted after repeats are dropped: two vertices at (5, 5) leave one, and the result is
        // null. No message is recorded for this case.
        if (vertices.size() < 2) return nullptr;
        double limit = stored_number_from_json(value.at("bevel_join_limit"));
        const json& joins = value.at("round_joins");
        // The kind is tested as well as the value, so a floating 2.0 is not taken for the element
        // code.
        const bool element = joins.is_number_integer() && joins == element_joins_code;
        // Only the integers 0, 1 and 2 get past this point. A JSON true or 1.0 is refused too, and
        // the refusal is an exception rather than an entry in the error handler.
        if (!element && !(joins.is_number_integer() && (joins == 0 || joins == 1)))
            throw std::runtime_error("Expected integer 0, 1 or 2.");
        const bool round_joins = joins == 1;
        auto section = std::make_shared<SegmentPathSection>(std::move(vertices), limit, round_joins, min_evals,
                                                            max_evals, std::move(width), std::move(offset));
        // The constructor has no parameter for this flag, so it is set afterwards. It cannot be
        // true together with round_joins here, since one value cannot be both 1 and 2.
        section->element_joins = element;
        return section;
    }
    if (variant == "arc") {
        // The reading order differs from the constructor's, which takes delta, radius, center. All
        // three have the same type, so a swapped pair of arguments would still compile.
        Vec2 radius = json_vector(value.at("radius"));
        Vec2 center = json_vector(value.at("center"));
        Vec2 delta = json_vector(value.at("endpoint_delta"));
        double initial = stored_number_from_json(value.at("initial_angle"));
        double final_angle = stored_number_from_json(value.at("final_angle"));
        double rotation = stored_number_from_json(value.at("rotation"));
        return std::make_shared<ArcPathSection>(min_evals, max_evals, std::move(width), std::move(offset), delta,
                                                radius, center, initial, final_angle, rotation, tolerance);
    }
    if (variant == "euler") {
        // The effective radius is a 64-bit integer, unlike the other lengths here, so it is read
        // with the integer conversion and written as a plain integer by path_section_to_json.
        int64_t radius = json_int64(value.at("radius_eff"));
        Vec2 origin = json_vector(value.at("origin"));
        Vec2 delta = json_vector(value.at("endpoint_delta"));
        double initial = stored_number_from_json(value.at("initial_angle"));
        double final_angle = stored_number_from_json(value.at("final_angle"));
        double fraction = stored_number_from_json(value.at("euler_fraction"));
        // The constructor can record a failed set-up in error. The section is returned either way,
        // so a non-null result is no proof of success; read_path_section returns null in that
        // case.
        return std::make_shared<EulerPathSection>(radius, min_evals, max_evals, std::move(width), std::move(offset),
                                                  delta, origin, initial, final_angle, fraction, error);
    }
    if (variant == "bezier") {
        Contour controls = cleaned_points(value.at("controls"));
        // The count is taken after repeated points are removed, so a list of three controls with
        // one repeated is refused. Null is returned with no message.
        if (controls.size() < 3) return nullptr;
        return std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                   std::move(offset));
    }
    if (variant == "parametric") {
        Expression expression;
        // The expression is handled before the remaining members, so one that does not compile
        // ends the section even if a later key is missing as well.
        if (!expression_from_json(value.at("expression"), expression, error)) return nullptr;
        Vec2 origin = json_vector(value.at("origin"));
        double rotation = stored_number_from_json(value.at("rotation"));
        double scaling = stored_number_from_json(value.at("scaling"));
        bool x_reflection = json_get_bool(value.at("x_reflection"));
        auto section = std::make_shared<ParametricPathSection>(expression, x_reflection, min_evals, max_evals,
                                                               std::move(width), std::move(offset), origin,
                                                               rotation, scaling);
        // The check comes after construction because the section itself decides whether the
        // expression suits it.
        if (!section->valid) {
            error.error(parametric_section_message);
            return nullptr;
        }
        return section;
    }
    error.error("Invalid section variant: " + variant);
    return nullptr;
}

}  // namespace

// --- JSON ----------------------------------------------------------------------

JsonTree vector_to_json(const Vec2& v) {
    // The inverse of json_vector. Each coordinate goes through the stored number conversion that
    // the reader undoes.
    return json::array({stored_number_to_json(v[0]), stored_number_to_json(v[1])});
}

// Writes the object that profile_from_json reads, with the same keys and variant names. The
// variant field picks the static_cast, so it must match the real type of the object; nothing
// checks this at run time.
JsonTree path_interpolator_to_json(const PathInterpolator& profile) {
    JsonTree out = json::object();
    switch (profile.variant) {
        case PathInterpolator::constant:
            json_set(out, "variant", "constant");
            // The constant is held as a double, and is written as such even though reading it back
            // from JSON truncates it.
            json_set(out, "value", stored_number_to_json(static_cast<const ConstantPathInterpolator&>(profile).value));
            break;
        case PathInterpolator::linear: {
            const auto& p = static_cast<const LinearPathInterpolator&>(profile);
            json_set(out, "variant", "linear");
            json_set(out, "values",
                     json::array({stored_number_to_json(p.values[0]), stored_number_to_json(p.values[1])}));
            break;
        }
        case PathInterpolator::smooth: {
            const auto& p = static_cast<const SmoothPathInterpolator&>(profile);
            json_set(out, "variant", "smooth");
            json_set(out, "values",
                     json::array({stored_number_to_json(p.values[0]), stored_number_to_json(p.values[1])}));
            break;
        }
        case PathInterpolator::parametric: {
            const auto& p = static_cast<const ParametricPathInterpolator&>(profile);
            json_set(out, "variant", "parametric");
            json_set(out, "expression", expression_to_json(p.expression));
            json_set(out, "scaling", stored_number_to_json(p.scaling));
            json_set(out, "offset", stored_number_to_json(p.offset));
            break;
        }
        case PathInterpolator::slice: {
            const auto& p = static_cast<const SlicePathInterpolator&>(profile);
            json_set(out, "variant", "slice");
            // A slice embeds the complete object of its base, so a chain of slices becomes nested
            // objects, one level for each slice. The depth limit is applied when reading, not
            // here.
            json_set(out, "base", path_interpolator_to_json(*p.base));
            json_set(out, "limits",
                     json::array({stored_number_to_json(p.limits[0]), stored_number_to_json(p.limits[1])}));
            break;
        }
        default: break;
    }
    return out;
}

// Writes the object that section_from_json reads. The common members are set for every section,
// then the switch adds those of the variant. Both profiles must be present, as they are
// dereferenced without a test.
JsonTree path_section_to_json(const PathSection& section) {
    JsonTree width = path_interpolator_to_json(*section.width);
    JsonTree offset = path_interpolator_to_json(*section.offset);
    JsonTree out = json::object();
    json_set(out, "min_evals", section.min_evals);
    json_set(out, "max_evals", section.max_evals);
    json_set(out, "width", std::move(width));
    json_set(out, "offset", std::move(offset));
    switch (section.variant) {
        case PathSection::segment: {
            const auto& s = static_cast<const SegmentPathSection&>(section);
            json_set(out, "variant", "segment");
            json_set(out, "vertices", points_to_json(s.vertices));
            json_set(out, "bevel_join_limit", stored_number_to_json(s.bevel_join_limit));
            // Two flags are folded into one number: 1 for round joins, 2 for element joins, 0 for
            // neither. Round joins win if both flags are set, and write_path_section uses the same
            // precedence.
            json_set(out, "round_joins", s.round_joins ? 1 : (s.element_joins ? element_joins_code : 0));
            break;
        }
        case PathSection::arc: {
            const auto& s = static_cast<const ArcPathSection&>(section);
            json_set(out, "variant", "arc");
            json_set(out, "radius", vector_to_json(s.radius));
            json_set(out, "center", vector_to_json(s.center));
            json_set(out, "endpoint_delta", vector_to_json(s.endpoint_delta));
            json_set(out, "initial_angle", stored_number_to_json(s.initial_angle));
            json_set(out, "final_angle", stored_number_to_json(s.final_angle));
            json_set(out, "rotation", stored_number_to_json(s.rotation));
            break;
        }
        case PathSection::euler: {
            const auto& s = static_cast<const EulerPathSection&>(section);
            json_set(out, "variant", "euler");
            // Stored as an integer, so the full 64-bit value is kept; a double would lose digits
            // above 2^53.
            json_set(out, "radius_eff", s.radius_eff);
            json_set(out, "origin", vector_to_json(s.origin));
            json_set(out, "endpoint_delta", vector_to_json(s.endpoint_delta));
            json_set(out, "initial_angle", stored_number_to_json(s.initial_angle));
            json_set(out, "final_angle", stored_number_to_json(s.final_angle));
            json_set(out, "euler_fraction", stored_number_to_json(s.euler_fraction));
            break;
        }
        case PathSection::bezier: {
            const auto& s = static_cast<const BezierPathSection&>(section);
            json_set(out, "variant", "bezier");
            json_set(out, "controls", points_to_json(s.controls));
            break;
        }
        case PathSection::parametric: {
            const auto& s = static_cast<const ParametricPathSection&>(section);
            json_set(out, "variant", "parametric");
            json_set(out, "expression", expression_to_json(s.expression));
            json_set(out, "origin", vector_to_json(s.origin));
            json_set(out, "rotation", stored_number_to_json(s.rotation));
            json_set(out, "scaling", stored_number_to_json(s.scaling));
            // Flags are written as 1 or 0 rather than as JSON booleans, as for scale_profile and
            // round_caps in json_write.
            json_set(out, "x_reflection", s.x_reflection ? 1 : 0);
            break;
        }
        default: break;
    }
    return out;
}

// The public entry starts the nesting count at 0, so the width and the offset of a section each
// have the full depth to themselves.
std::shared_ptr<PathInterpolator> path_interpolator_from_json(const json& value, ErrorHandler& error) {
    return profile_from_json(value, error, 0);
}

// Gathers the sections in path order, then sets the path's own members around them. The store and
// the error handler are needed for the properties only.
JsonTree json_write(Store& store, const Path& path, ErrorHandler& error) {
    JsonTree sections = json::array();
    for (const auto& section : path.sections()) json_append(sections, path_section_to_json(*section));
    JsonTree out = json::object();
    json_set(out, "type", path.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "scale_profile", path.scale_profile() ? 1 : 0);
    json_set(out, "round_caps", json::array({path.round_caps()[0] ? 1 : 0, path.round_caps()[1] ? 1 : 0}));
    json_set(out, "cap_extensions", vector_to_json(path.cap_extensions()));
    // Positions, the end width and the end offset are integers in the path, so they bypass the
    // stored number conversion used for doubles such as the cap extensions.
    json_set(out, "end_position", json::array({path.end_position()[0], path.end_position()[1]}));
    json_set(out, "end_width", path.end_width());
    json_set(out, "end_offset", path.end_offset());
    json_set(out, "path_sections", std::move(sections));
    json_set(out, "properties", json_properties(store, path, error));
    return out;
}

// The unnamed last parameter only selects this overload among the json_read functions; callers
// pass a typed null pointer, as is done for Properties below. A wrong type returns null with a
// message, and missing keys throw.
std::shared_ptr<Path> json_read(Store& store, const json& value, ErrorHandler& error, Path*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != path_type) {
        error.error(type_mismatch_message("Path", type));
        return nullptr;
    }
    // The path starts with neutral values, and each of them is then replaced from the JSON. Only
    // the grid comes from the store's settings.
    auto path = std::make_shared<Path>(Point{0, 0}, 0, 0, Vec2{0.0, 0.0}, std::array<bool, 2>{false, false}, false,
                                       store.settings.grid);
    path->set_scale_profile(json_get_bool(value.at("scale_profile")));
    const json& caps = value.at("round_caps");
    path->set_round_caps({json_get_bool(caps.at(0)), json_get_bool(caps.at(1))});
    const json& extensions = value.at("cap_extensions");
    path->set_cap_extensions(json_vector(extensions));
    const json& end = value.at("end_position");
    path->set_end_position({json_int64(end.at(0)), json_int64(end.at(1))});
    path->set_end_width(json_int64(value.at("end_width")));
    path->set_end_offset(json_int64(value.at("end_offset")));
    // The library's iteration: null gives nothing, a lone value is one element.
    for (const json& item : value.at("path_sections"))
        path->append_section(section_from_json(item, store.settings.tolerance, error));
    // The key itself must exist, but its value may be null, which leaves the new path without
    // properties.
    const json& properties = value.at("properties");
    if (!properties.is_null())
        path->set_properties(json_read(store, properties, error, static_cast<Properties*>(nullptr)));
    // The path is returned even when a section has put a message in error, so the caller has to
    // look at both. qlf_read returns null in that case.
    return path;
}

// --- Design files ----------------------------------------------------------------

void write_path_interpolator(std::ostream& out, const PathInterpolator& profile) {
    // The enumerator value is the kind byte of the file, and read_profile and the older reader
    // switch on the same enumerators. Renumbering them would change the meaning of existing files.
    write_u8(out, static_cast<uint8_t>(profile.variant));
    switch (profile.variant) {
        case PathInterpolator::constant:
            // A constant takes nine bytes, the kind and one double. No lengths or tags are stored,
            // so each field is recognised by its position alone and the order here must match
            // read_profile.
            write_f64(out, static_cast<const ConstantPathInterpolator&>(profile).value);
            break;
        case PathInterpolator::linear: {
            const auto& p = static_cast<const LinearPathInterpolator&>(profile);
            write_f64(out, p.values[0]);
            write_f64(out, p.values[1]);
            break;
        }
        case PathInterpolator::smooth: {
            const auto& p = static_cast<const SmoothPathInterpolator&>(profile);
            write_f64(out, p.values[0]);
            write_f64(out, p.values[1]);
            break;
        }
        case PathInterpolator::parametric: {
            const auto& p = static_cast<const ParametricPathInterpolator&>(profile);
            write_expression_content(out, p.expression);
            write_f64(out, p.scaling);
            write_f64(out, p.offset);
            break;
        }
        case PathInterpolator::slice: {
            const auto& p = static_cast<const SlicePathInterpolator&>(profile);
            // The base comes before the limits and carries its own kind byte. A slice of a
            // constant is thus 1 + 9 + 16 = 26 bytes.
            write_path_interpolator(out, *p.base);
            write_f64(out, p.limits[0]);
            write_f64(out, p.limits[1]);
            break;
        }
        default: break;
    }
}

// Layout of a section: kind, two counts, width, offset, then the fields of the variant.
// read_path_section consumes exactly this order, and no size is stored that would let a reader
// skip a section it does not know.
void write_path_section(std::ostream& out, const PathSection& section) {
    write_u8(out, static_cast<uint8_t>(section.variant));
    write_varint32(out, section.min_evals);
    write_varint32(out, section.max_evals);
    write_path_interpolator(out, *section.width);
    write_path_interpolator(out, *section.offset);
    switch (section.variant) {
        case PathSection::segment: {
            const auto& s = static_cast<const SegmentPathSection&>(section);
            write_points(out, s.vertices);
            write_f64(out, s.bevel_join_limit);
            // The byte keeps three states. Value 2 is the reason for class version 1, as a reader
            // that knows only a flag would see round joins.
            write_u8(out, s.round_joins ? 1 : (s.element_joins ? element_joins_code : 0));
            break;
        }
        case PathSection::arc: {
            const auto& s = static_cast<const ArcPathSection&>(section);
            // The order here fixes the indices in read_path_section: delta is v[0] and v[1],
            // radius v[2] and v[3], center v[4] and v[5], then the two angles and the rotation. It
            // differs from the order of the JSON members.
            for (double v : {s.endpoint_delta[0], s.endpoint_delta[1], s.radius[0], s.radius[1], s.center[0],
                             s.center[1], s.initial_angle, s.final_angle, s.rotation})
                write_f64(out, v);
            break;
        }
        case PathSection::euler: {
            const auto& s = static_cast<const EulerPathSection&>(section);
            for (double v : {s.endpoint_delta[0], s.endpoint_delta[1], s.origin[0], s.origin[1]}) write_f64(out, v);
            // A negative radius is stored by its 64-bit pattern: -1 is written as 2^64 - 1, and
            // the reader's cast turns it back into -1. It sits between the two groups of doubles,
            // and the reader expects it there.
            write_u64(out, static_cast<uint64_t>(s.radius_eff));
            for (double v : {s.initial_angle, s.final_angle, s.euler_fraction}) write_f64(out, v);
            break;
        }
        case PathSection::bezier:
            write_points(out, static_cast<const BezierPathSection&>(section).controls);
            break;
        case PathSection::parametric: {
            const auto& s = static_cast<const ParametricPathSection&>(section);
            write_expression_content(out, s.expression);
            for (double v : {s.origin[0], s.origin[1], s.rotation, s.scaling}) write_f64(out, v);
            write_u8(out, s.x_reflection ? 1 : 0);
            break;
        }
        default: break;
    }
}

namespace {

// Reads what write_path_interpolator wrote, with the same slice limit as the JSON form. Fields are
// read without separate checks, and the stream is tested once at the end, so values from a short
// input never leave this function.
std::shared_ptr<PathInterpolator> read_profile(AbstractQlfStream& stream, ErrorHandler& error, int depth) {
    const uint8_t kind = stream.read_u8();
    std::shared_ptr<PathInterpolator> profile;
    switch (kind) {
        case PathInterpolator::constant: {
            double value = stream.read_f64();
            // Any fraction in the file is dropped here, as in the JSON form, and values outside
            // the 64-bit range saturate.
            profile = std::make_shared<ConstantPathInterpolator>(truncated(value));
            break;
        }
        case PathInterpolator::linear:
        case PathInterpolator::smooth: {
            double start = stream.read_f64();
            double end = stream.read_f64();
            // The two kinds share one layout of start and end, so the kind byte read above is what
            // decides the class.
            if (kind == PathInterpolator::linear)
                profile = std::make_shared<LinearPathInterpolator>(start, end);
            else
                profile = std::make_shared<SmoothPathInterpolator>(start, end);
            break;
        }
        case PathInterpolator::parametric: {
            auto expression = read_expression_content(stream, error);
            if (!expression) return nullptr;
            double scaling = stream.read_f64();
            double offset = stream.read_f64();
            profile = std::make_shared<ParametricPathInterpolator>(*expression, scaling, offset);
            break;
        }
        case PathInterpolator::slice: {
            // Tested before the base is read, since each nested slice costs one level of the call
            // stack.
            if (depth >= max_profile_depth) {
                error.error(nesting_message);
                return nullptr;
            }
            auto base = read_profile(stream, error, depth + 1);
            // The handler is tested along with the pointer, because an error may be recorded while
            // an object is still returned.
            if (!base || error.has_error()) return nullptr;
            double start = stream.read_f64();
            double end = stream.read_f64();
            profile = std::make_shared<SlicePathInterpolator>(*base, start, end);
            break;
        }
        default:
            // A failed input reads as 0, a constant, so this is a real kind byte.
            error.error(profile_kind_message);
            return nullptr;
    }
    // One test covers all the reads above. A constant, linear or smooth profile built from a
    // truncated input is dropped here and reported as a bad Path record.
    if (!stream.good()) {
        error.error(qlf_record_error_message(path_type));
        return nullptr;
    }
    return profile;
}

}  // namespace

// Each call starts at depth 0. read_path_section uses it for the width and again for the offset,
// so their depths do not add up.
std::shared_ptr<PathInterpolator> read_path_interpolator(AbstractQlfStream& stream, ErrorHandler& error) {
    return read_profile(stream, error, 0);
}

// Reads one section and returns null whenever error holds a message after a profile. This includes
// a message recorded before the call, so the handler must be clear on entry or a good section is
// lost.
std::shared_ptr<PathSection> read_path_section(AbstractQlfStream& stream, ErrorHandler& error) {
    const uint8_t kind = stream.read_u8();
    // The varint is read as a wider number and only its low 32 bits are kept, so 4294967296 would
    // give 0.
    const auto min_evals = static_cast<uint32_t>(read_varint(stream));
    const auto max_evals = static_cast<uint32_t>(read_varint(stream));
    auto width = read_path_interpolator(stream, error);
    if (!width || error.has_error()) return nullptr;
    auto offset = read_path_interpolator(stream, error);
    if (!offset || error.has_error()) return nullptr;

    // Records the fault and yields a null section in one expression, so each case below can leave
    // with a single return.
    auto corrupt = [&]() -> std::shared_ptr<PathSection> {
        error.error(qlf_record_error_message(path_type));
        return nullptr;
    };
    switch (kind) {
        case PathSection::segment: {
            Contour vertices = read_points(stream);
            double limit = stream.read_f64();
            const uint8_t joins = stream.read_u8();
            // A segment needs two vertices to be evaluated at all.
            if (!stream.good() || vertices.size() < 2) return corrupt();
            // Any byte other than 0 and 2 counts as round: 1 does, and so would 3. The JSON form
            // refuses 3 instead.
            auto section = std::make_shared<SegmentPathSection>(std::move(vertices), limit,
                                                                joins != 0 && joins != element_joins_code, min_evals,
                                                                max_evals, std::move(width), std::move(offset));
            section->element_joins = joins == element_joins_code;
            return section;
        }
        case PathSection::arc: {
            // The nine doubles arrive in the order of write_path_section and are told apart by
            // index alone in the constructor call below.
            double v[9];
            for (double& x : v) x = stream.read_f64();
            // The stream is tested before construction, so no arc is computed from values that
            // were never read.
            if (!stream.good()) return corrupt();
            return std::make_shared<ArcPathSection>(min_evals, max_evals, std::move(width), std::move(offset),
                                                    Vec2{v[0], v[1]}, Vec2{v[2], v[3]}, Vec2{v[4], v[5]}, v[6],
                                                    v[7], v[8], stream.settings.tolerance);
        }
        case PathSection::euler: {
            double v[4];
            for (double& x : v) x = stream.read_f64();
            // The buffer starts at zero, so decoding it is well defined even when the read fails;
            // the test of the stream further down then discards the result.
            char raw[8] = {};
            stream.read_bytes(raw, 8);
            const auto radius = static_cast<int64_t>(decode_u64(raw));
            double initial = stream.read_f64();
            double final_angle = stream.read_f64();
            double fraction = stream.read_f64();
            if (!stream.good()) return corrupt();
            auto section = std::make_shared<EulerPathSection>(radius, min_evals, max_evals, std::move(width),
                                                              std::move(offset), Vec2{v[0], v[1]},
                                                              Vec2{v[2], v[3]}, initial, final_angle, fraction, error);
            // The constructor reports a failed set-up only through error, so the handler has to be
            // tested after it. The new section is dropped in that case.
            if (error.has_error()) return nullptr;
            return section;
        }
        case PathSection::bezier: {
            Contour controls = read_points(stream);
            if (!stream.good() || controls.size() < 2) return corrupt();
            return std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                       std::move(offset));
        }
        case PathSection::parametric: {
            auto expression = read_expression_content(stream, error);
            // read_expression_content has been given the handler, so no message is added here.
            if (!expression) return nullptr;
            double v[4];
            for (double& x : v) x = stream.read_f64();
            bool x_reflection = stream.read_u8() != 0;
            if (!stream.good()) return corrupt();
            return std::make_shared<ParametricPathSection>(*expression, x_reflection, min_evals, max_evals,
                                                           std::move(width), std::move(offset), Vec2{v[0], v[1]},
                                                           v[2], v[3]);
        }
        default:
            // A failed stream is told apart from an unknown kind, so that a truncated file is not
            // reported as having an unexpected section type.
            if (!stream.good()) return corrupt();
            error.error(section_kind_message);
            return nullptr;
    }
}

// Writes the object header, then the flag byte that tells the reader whether the extensions
// follow, then the end state as signed varints, and last the sections behind their count. The
// record has no other structure, so any change of order or content needs a new class version.
bool qlf_write(QlfStream& stream, std::ostream& out, const Path& path, ErrorHandler& error) {
    stream.write_object_header(out, path, path_class_version, error);
    const Vec2& caps = path.cap_extensions();
    uint8_t flags = 0;
    // The bits are independent. A bit left clear stands for false, or for zero extensions.
    if (path.scale_profile()) flags |= flag_scale_profile;
    if (path.round_caps()[0]) flags |= flag_round_start;
    if (path.round_caps()[1]) flags |= flag_round_end;
    // NaN compares unequal to 0, so a NaN extension is written.
    if (caps[0] != 0.0 || caps[1] != 0.0) flags |= flag_caps;
    write_u8(out, flags);
    write_signed_varint(out, path.end_position()[0]);
    write_signed_varint(out, path.end_position()[1]);
    write_signed_varint(out, path.end_width());
    write_signed_varint(out, path.end_offset());
    // The extensions come after the varints and only when their bit is set. In the usual case of
    // zero extensions this saves sixteen bytes.
    if (flags & flag_caps) {
        write_f64(out, caps[0]);
        write_f64(out, caps[1]);
    }
    // The count goes first because the sections carry no end mark; the reader loops exactly this
    // many times.
    write_varint(out, path.sections().size());
    for (const auto& section : path.sections()) write_path_section(out, *section);
    return true;
}

// The counterpart of qlf_write. It returns either a complete path or null, never one with some of
// its sections. The unnamed pointer parameter only selects the overload.
std::shared_ptr<Path> qlf_read(QlfStream& stream, ErrorHandler& error, Path*) {
    std::shared_ptr<Properties> properties;
    // The header is checked against the type and the class version. The properties it yields are
    // held aside and given to the path only after every section has been read.
    if (!stream.read_object_header(path_type, path_class_version, properties, error)) return nullptr;
    auto path = std::make_shared<Path>(Point{0, 0}, 0, 0, Vec2{0.0, 0.0}, std::array<bool, 2>{false, false}, false,
                                       stream.settings.grid);
    const uint8_t flags = stream.read_u8();
    path->set_scale_profile((flags & flag_scale_profile) != 0);
    path->set_round_caps({(flags & flag_round_start) != 0, (flags & flag_round_end) != 0});
    // The braces matter: in a braced list the initialisers are evaluated left to right, so x is
    // read before y. As ordinary function arguments the two reads could happen in either order.
    Point end{read_signed_varint(stream), read_signed_varint(stream)};
    path->set_end_position(end);
    path->set_end_width(read_signed_varint(stream));
    path->set_end_offset(read_signed_varint(stream));
    // Without the bit nothing is stored, and the path keeps the zero extensions it was constructed
    // with.
    if (flags & flag_caps) {
        double start = stream.read_f64();
        double finish = stream.read_f64();
        path->set_cap_extensions({start, finish});
    }
    const uint64_t count = read_varint(stream);
    // The count is compared with what the stream can hold before the loop, at 21 bytes for each
    // section: a kind, two one-byte counts and two nine-byte constants already take that much. An
    // absurd count thus fails at once.
    if (!stream.good() || !stream.can_hold(count, min_section_bytes)) {
        error.error(qlf_record_error_message(path_type));
        return nullptr;
    }
    for (uint64_t i = 0; i < count; ++i) {
        auto section = read_path_section(stream, error);
        // The rest of the record cannot be trusted after a fault.
        if (!section || error.has_error()) return nullptr;
        path->append_section(std::move(section));
    }
    // With no sections the loop tests nothing, so this catches a message that was recorded
    // earlier.
    if (error.has_error()) return nullptr;
    path->set_properties(std::move(properties));
    return path;
}

// ---------------------------------------------------------------------------
// Older design files

namespace {

// The older reader uses this for segments and beziers alike. The current reader reports the same
// condition as a bad Path record instead.
const char* const short_section_message = "Path section with fewer than two points: invalid or corrupted file.";

// Limits of the sections of files before version 6, which store none.
constexpr uint32_t older_max_evals = 10000;
// Smallest section: its kind and two profile kinds.
constexpr uint64_t min_qlf6_section_bytes = 3;

}  // namespace

// Reads a profile of the older format and never returns null: on a fault the result is a constant
// 0, and the fault shows in error or in the state of the stream. Callers may use the pointer at
// once but must test those two before they trust the data.
std::shared_ptr<PathInterpolator> read_qlf6_path_interpolator(Qlf6Stream& stream, ErrorHandler& error) {
    const uint8_t kind = stream.read_u8();
    switch (kind) {
        case PathInterpolator::constant: {
            // The constructor is given 0 and the value is set afterwards, so it never passes
            // through an integer: 1e300 stays 1e300, where the current reader would saturate it.
            auto profile = std::make_shared<ConstantPathInterpolator>(0);
            // A whole number, kept as a double.
            profile->value = std::trunc(stream.read_f64());
            return profile;
        }
        case PathInterpolator::linear:
        case PathInterpolator::smooth: {
            const double start = stream.read_f64();
            const double end = stream.read_f64();
            if (kind == PathInterpolator::linear) return std::make_shared<LinearPathInterpolator>(start, end);
            return std::make_shared<SmoothPathInterpolator>(start, end);
        }
        case PathInterpolator::parametric: {
            // The scaling and the offset are read even when the expression is null. Only then does
            // the break lead to the constant 0.
            auto expression = read_qlf6_expression(stream, error);
            const double scaling = stream.read_f64();
            // Versions before 5 store no offset.
            const double offset = stream.format_version >= 5 ? stream.read_f64() : 0.0;
            if (!expression) break;
            return std::make_shared<ParametricPathInterpolator>(*expression, scaling, offset);
        }
        case PathInterpolator::slice: {
            // The guard object lives to the end of this case, so it covers the recursive read of
            // the base below.
            Qlf6Stream::ValueDepth depth(stream, error);
            if (!depth.ok()) {
                // Failing the stream makes the enclosing levels and the section reader see a bad
                // input, since the constant returned from here looks like a normal profile.
                stream.stream->setstate(std::ios::failbit);
                break;
            }
            auto base = read_qlf6_path_interpolator(stream, error);
            const double start = stream.read_f64();
            const double end = stream.read_f64();
            // The decoded base is the slice's own: held as it is rather than
            // cloned, so a chain of slices costs no copies.
            auto slice = std::make_shared<SlicePathInterpolator>(ConstantPathInterpolator(0), start, end);
            // The slice was built around a constant 0, so its minimum of evaluations has to be
            // taken from the real base. It must be copied before the next line, which moves the
            // pointer away.
            slice->min_evals = base->min_evals;
            slice->base = std::move(base);
            return slice;
        }
        default:
            // A short input stays silent here, as the state of the stream already tells the
            // caller. Only a byte that was really read is reported as an unexpected kind.
            if (stream.good()) error.error(profile_kind_message);
    }
    return std::make_shared<ConstantPathInterpolator>(0);
}

// Reads a section of the older format. Null means that the stream failed, that there are too few
// points or that the expression is missing. An unknown kind gives a section together with an
// error, so the caller has to test the handler as well.
std::shared_ptr<PathSection> read_qlf6_path_section(Qlf6Stream& stream, ErrorHandler& error) {
    const uint8_t kind = stream.read_u8();
    uint32_t min_evals = 0;
    uint32_t max_evals = older_max_evals;
    // The limits exist in the file from format version 6 on. Reading them from an older one would
    // take bytes that belong to the width profile.
    if (stream.format_version >= 6) {
        min_evals = static_cast<uint32_t>(stream.read_varint());
        max_evals = static_cast<uint32_t>(stream.read_varint());
        // A minimum that is not below the maximum is dropped.
        if (min_evals >= max_evals) min_evals = 0;
    }
    // Neither pointer needs a test, as the profile reader always returns an object; its faults are
    // caught by the tests of the stream below or by the final error test in qlf6_read.
    auto width = read_qlf6_path_interpolator(stream, error);
    auto offset = read_qlf6_path_interpolator(stream, error);
    // The constructors raise the minimum to the section's default one.
    switch (kind) {
        case PathSection::segment: {
            Contour vertices = read_qlf6_points(stream);
            const double limit = stream.read_f64();
            // This byte is a plain flag: any non-zero value means round, including 2, which stands
            // for element joins only in the current format.
            const bool round_joins = stream.read_u8() != 0;
            // The stream is tested before the vertices are counted, so a truncated file is not
            // reported as a section with too few points.
            if (!stream.good()) return nullptr;
            if (vertices.size() < 2) {
                error.error(short_section_message);
                return nullptr;
            }
            return std::make_shared<SegmentPathSection>(std::move(vertices), limit, round_joins, min_evals, max_evals,
                                                        std::move(width), std::move(offset));
        }
        case PathSection::arc: {
            // The three points are read into named values in file order: delta, radius, center.
            // Reading them inside the constructor's argument list would leave their order open.
            const Vec2 endpoint_delta = read_qlf6_double_point(stream);
            const Vec2 radius = read_qlf6_double_point(stream);
            const Vec2 center = read_qlf6_double_point(stream);
            const double initial = stream.read_f64();
            const double final_angle = stream.read_f64();
            const double rotation = stream.read_f64();
            if (!stream.good()) return nullptr;
            return std::make_shared<ArcPathSection>(min_evals, max_evals, std::move(width), std::move(offset),
                                                    endpoint_delta, radius, center, initial, final_angle, rotation,
                                                    stream.settings.tolerance);
        }
        case PathSection::euler: {
            const Vec2 endpoint_delta = read_qlf6_double_point(stream);
            const Vec2 origin = read_qlf6_double_point(stream);
            // A whole number of database units, toward zero.
            const int64_t radius = truncated(stream.read_f64());
            const double initial = stream.read_f64();
            const double final_angle = stream.read_f64();
            const double fraction = stream.read_f64();
            if (!stream.good()) return nullptr;
            // A set-up that fails records its message; the section is kept.
            return std::make_shared<EulerPathSection>(radius, min_evals, max_evals, std::move(width),
                                                      std::move(offset), endpoint_delta, origin, initial,
                                                      final_angle, fraction, error);
        }
        case PathSection::bezier: {
            Contour controls = read_qlf6_points(stream);
            if (!stream.good()) return nullptr;
            if (controls.size() < 2) {
                error.error(short_section_message);
                return nullptr;
            }
            return std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                       std::move(offset));
        }
        case PathSection::parametric: {
            auto expression = read_qlf6_expression(stream, error);
            const Vec2 origin = read_qlf6_double_point(stream);
            const double rotation = stream.read_f64();
            const double scaling = stream.read_f64();
            const bool x_reflection = stream.read_u8() != 0;
            // Tested after the whole section has been consumed. A null expression ends the section
            // without a further message.
            if (!expression || !stream.good()) return nullptr;
            return std::make_shared<ParametricPathSection>(*expression, x_reflection, min_evals, max_evals,
                                                           std::move(width), std::move(offset), origin, rotation,
                                                           scaling);
        }
        default:
            if (!stream.good()) return nullptr;
            error.error(section_kind_message);
            // The two distinct points meet the rule that a segment needs at least two vertices.
            // The path still fails in the end, because the message just recorded makes qlf6_read
            // return null.
            return std::make_shared<SegmentPathSection>(Contour{{0, 0}, {1, 1}}, -1e-30, false, 0, older_max_evals,
                                                        std::move(width), std::move(offset));
    }
}

// Reads a path of the older format: flags, end state, optional extensions, counted sections, then
// the trailer. Sections may record an error and still be appended, so the decision about the whole
// path is taken once at the end.
std::shared_ptr<Path> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Path*) {
    auto path = std::make_shared<Path>(Point{0, 0}, 0, 0, Vec2{0.0, 0.0}, std::array<bool, 2>{false, false}, false,
                                       stream.settings.grid);
    const uint8_t flags = stream.read_u8();
    // These bits are not those of PathFlag: here 1 marks the extensions and 8 the scaling of the
    // profile, the reverse of the current format. A byte of 3 means extensions and a round start
    // here, but a scaled profile and a round start there.
    path->set_round_caps({(flags & 2) != 0, (flags & 4) != 0});
    path->set_scale_profile((flags & 8) != 0);
    // The braced list fixes the order of the two reads, x first and then y.
    path->set_end_position({stream.read_signed_varint(), stream.read_signed_varint()});
    path->set_end_width(stream.read_signed_varint());
    path->set_end_offset(stream.read_signed_varint());
    if (flags & 1) path->set_cap_extensions(read_qlf6_double_point(stream));
    const uint64_t count = stream.read_varint();
    // The count is tested against the smallest section size before any section is read, so a
    // corrupt count cannot start a long loop.
    if (!stream.check_count(count, min_qlf6_section_bytes)) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        auto section = read_qlf6_path_section(stream, error);
        if (!section) return nullptr;
        path->append_section(std::move(section));
    }
    // The trailer follows the last section in the stream, so it can be read only once the loop has
    // consumed them all.
    stream.read_trailer(*path);
    // This is where errors of sections that were kept take effect, such as an unknown kind or an
    // Euler set-up that failed.
    if (error.has_error()) return nullptr;
    return path;
}

// Reads the byte in front of a structure and hands the stream to the reader of that shape. The
// typed null pointers carry no data and only choose the overload. The numbers 0 to 3 are fixed by
// the file format.
std::shared_ptr<Structure> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Structure*) {
    switch (stream.read_u8()) {
        case 0: return qlf6_read(stream, error, static_cast<Rectangle*>(nullptr));
        case 1: return qlf6_read(stream, error, static_cast<Circle*>(nullptr));
        case 2: return qlf6_read(stream, error, static_cast<Polygon*>(nullptr));
        case 3: return qlf6_read(stream, error, static_cast<Path*>(nullptr));
        default:
            // A failed stream returns null without a message, so a truncated file is not reported
            // as an unexpected type.
            if (stream.good()) error.error("Unexpected structure type: invalid or currupted file.");
            return nullptr;
    }
}

namespace {
// Nothing refers to these two objects by name: their constructors do the work during static
// initialisation. They pass on the record of Path, as a planar structure, and the reader kind for
// Structure.
const ClassRegistrar path_record(make_class_record<Path>(TypeId::Path, ClassCategory::planar_structure));
const Qlf6KindRegistrar structure_kind(make_qlf6_kind_record<Structure>(Qlf6Stream::structure_kind));
}  // namespace

}  // namespace zelk
