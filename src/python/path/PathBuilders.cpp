// Section builders of the Python Path type: argument conversion and checks in
// front of the core builders of zelk::Path.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/ExpressionObject.hpp"
#include "object/FastCall.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/NumpyApi.hpp"
#include "path/PathObject.hpp"
#include "object/Expression.hpp"

namespace zelk::python {

using zelk::Path;

namespace {

using Profile = std::shared_ptr<PathInterpolator>;

// Largest value a uint32_t can hold, kept in a wider unsigned type so that evaluation_bounds can
// compare first and narrow afterwards.
constexpr unsigned long long max_evaluations = 4294967295ULL;
// Fewer evaluations cannot resolve a curved section.
constexpr uint32_t least_max_evals = 100;

// Checks and narrows the evaluation counts; negative values count as too large.
bool evaluation_bounds(long long min_evals, long long max_evals, uint32_t& min_out, uint32_t& max_out) {
    // The cast to unsigned folds both limits into one comparison: -1 becomes 18446744073709551615,
    // which lies above max_evaluations, so a negative count fails the same test as one that is too
    // large. The check has to come before the narrowing below, because a cast of 4294967296 to
    // uint32_t would silently give 0.
    if (static_cast<unsigned long long>(min_evals) > max_evaluations) {
        PyErr_SetString(PyExc_ValueError, "'min_evals' value is out of range.");
        return false;
    }
    if (static_cast<unsigned long long>(max_evals) > max_evaluations) {
        PyErr_SetString(PyExc_ValueError, "'max_evals' value is out of range.");
        return false;
    }
    min_out = static_cast<uint32_t>(min_evals);
    // A small maximum is raised, not refused: max_evals=50 comes out as 100, while 10000 passes
    // unchanged. The minimum is handed on as given and is not compared with the maximum here.
    max_out = static_cast<uint32_t>(max_evals) < least_max_evals ? least_max_evals : static_cast<uint32_t>(max_evals);
    return true;
}

// Reads both profiles against the width and offset at which the path now ends, so a plain number
// continues from there. Must be called with no Python error pending, since a pending one is taken
// for a failed conversion.
bool profiles(const Path& path, PyObject* width_arg, PyObject* offset_arg, Profile& width, Profile& offset) {
    width = interpolator_from_python(width_arg, path.end_width(), "width");
    // A null profile is a valid result, meaning that the argument was omitted or None, so the
    // returned pointer cannot signal failure. The pending exception tells the two cases apart.
    if (PyErr_Occurred()) return false;
    offset = interpolator_from_python(offset_arg, path.end_offset(), "offset");
    return !PyErr_Occurred();
}

// One point, or a list of points, in database units.
bool points_or_point_from_python(PyObject* object, const char* name, bool required, Contour& out) {
    // Cleared first, so that an optional argument given as None succeeds with an empty contour
    // instead of leftovers.
    out.clear();
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return !required;
    }
    // A complex number, or a pair of plain numbers (the usual relative step),
    // is one point.
    if (PyComplex_Check(object) ||
        (PyTuple_CheckExact(object) && PyTuple_GET_SIZE(object) == 2 &&
         (PyFloat_CheckExact(PyTuple_GET_ITEM(object, 0)) || PyLong_CheckExact(PyTuple_GET_ITEM(object, 0))))) {
        // The shortcut looks at the type of the first item alone: (3, 4) and (3.0, 'a') both
        // arrive here, and the second is left for point_from_python to judge. A tuple such as ((0,
        // 1), (2, 3)) does not match and goes on to the general route below.
        Point point;
        if (!point_from_python(object, name, true, point)) return false;
        // Room for the start the builders put in front.
        out.reserve(2);
        out.push_back(point);
        return true;
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return false;
    }
    // An object can pass PySequence_Check and still fail to give its length; the negative size
    // then comes with an exception already set.
    Py_ssize_t size = PySequence_Size(object);
    if (size < 0) return false;
    // An empty sequence is a success with no points, even when the argument is required. Callers
    // that need points must check the size themselves, as segment_with and bezier_with do.
    if (size == 0) return true;
    // PySequence_GetItem returns a new reference, which PyRef releases on each way out.
    PyRef first = PyRef::steal(PySequence_GetItem(object, 0));
    if (!first) return false;
    // A plain number in front means that the whole sequence is one point, such as the list [3, 4]
    // or a flat array. The two exclusions matter because arrays and complex numbers also pass
    // PyNumber_Check: the first row of a two-dimensional array, or the first item of [1+2j, 3+4j],
    // is a point in a list of points.
    if (PyNumber_Check(first.get()) && !PyArray_Check(first.get()) && !PyComplex_Check(first.get())) {
        Point point;
        if (!point_from_python(object, name, true, point)) return false;
        out.push_back(point);
        return true;
    }
    return contour_from_python(object, name, true, out);
}

// A configured default (new reference), or null: with an error when required.
PyRef path_default(const char* name, bool required) {
    // Looks the name up among the defaults configured for "Path". With `required` false a null
    // result may come without an exception, so such callers have to ask PyErr_Occurred.
    return PyRef::steal(config_default_kwarg(name, "Path", required));
}

// The Euler fraction argument, or the configured one when None; 0 when
// neither is given.
bool euler_fraction_from_python(PyObject* object, bool use_default, double& out) {
    // Set before any return, so "not given" reads as 0, which the builders treat as a bend without
    // Euler spirals.
    out = 0.0;
    // Owns the configured default while `object` borrows it; it is declared outside the block so
    // that the value is still alive at the conversion below.
    PyRef fallback;
    if (!object || object == Py_None) {
        if (!use_default) return true;
        fallback = path_default("euler_fraction", false);
        // Null without an exception means that no default is configured, which is a success with
        // fraction 0. Null with an exception is a failed lookup.
        if (!fallback) return !PyErr_Occurred();
        object = fallback.get();
    }
    double value = PyFloat_AsDouble(object);
    // -1.0 is also a legal result of PyFloat_AsDouble, so it counts as a failure only together
    // with a pending exception. A genuine -1.0 goes through and is left to the range check of the
    // caller.
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// Written as a positive test so that NaN, for which both comparisons are false, ends in the error
// branch. Both limits are allowed.
bool fraction_in_range(double fraction) {
    if (fraction >= 0.0 && fraction <= 1.0) return true;
    PyErr_SetString(PyExc_ValueError, "Argument 'euler_fraction' must be between 0 and 1.");
    return false;
}

// Takes the radius in database units, after rounding, so a positive value small enough to become 0
// units is refused too.
bool positive_radius(int64_t radius) {
    if (radius > 0) return true;
    PyErr_SetString(PyExc_ValueError, "Arc radius must be positive.");
    return false;
}

// An omitted argument and None both leave `out` empty, which later selects the core call without
// an end point. The conversion goes through a local, so `out` is not touched when it fails.
bool optional_endpoint(PyObject* object, std::optional<Point>& out) {
    if (!object || object == Py_None) return true;
    Point point;
    if (!point_from_python(object, "endpoint", true, point)) return false;
    out = point;
    return true;
}

// Each builder has its arguments in a struct with their defaults, the
// parser's format and keywords, and `fields()` tying them in that order. The
// usual calls are read without the parser (fast_builder), which hands any
// other call to it (parsed_builder), so every argument message is its own.
template <typename Arguments, PyObject* (*build)(PyObject*, Arguments&)>
PyObject* parsed_builder(PyObject* self, PyObject* args, PyObject* kwargs) {
    // A fresh set of arguments holding the defaults. PyArg_ParseTupleAndKeywords leaves the
    // variables of omitted optional arguments alone, so these initial values are what the builder
    // sees for them.
    Arguments a;
    const bool parsed = std::apply(
        [&](auto&... field) {
            // The parser writes through untyped pointers, so nothing checks at compile time that a
            // field fits its format letter: O needs a PyObject*, d a double, p an int and L a long
            // long. The object pointers it stores are borrowed from the call and must not be
            // released.
            return PyArg_ParseTupleAndKeywords(args, kwargs, Arguments::format,
                                               const_cast<char**>(Arguments::keywords), &field...) != 0;
        },
        a.fields());
    return parsed ? build(self, a) : nullptr;
}

// Entry point that the method table holds for each builder. The position of '|' equals the number
// of required arguments only while each of them is a single format letter: "dd|OdOOOOLL:arc" gives
// 2 and "O|OOOpLL:segment" gives 1. A two-character unit in front of the bar would make the count
// too high.
template <typename Arguments, PyObject* (*build)(PyObject*, Arguments&)>
PyObject* fast_builder(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The required arguments stand before the format's '|'.
    constexpr size_t required = std::string_view(Arguments::format).find('|');
    Arguments a;
    const bool simple = std::apply(
        [&](auto&... field) {
            return simple_arguments(args, nargs, kwnames, Arguments::keywords, required, field...);
        },
        a.fields());
    // parsed_builder starts from its own Arguments, so anything simple_arguments has already
    // written into `a` before giving up is dropped and cannot leak into the second reading.
    if (!simple) return call_with_tuple(self, args, nargs, kwnames, parsed_builder<Arguments, build>);
    return build(self, a);
}

// Null-terminated, as the parser requires, and in the same order as the format letters and
// fields(). A name moved here alone would send its value to another argument.
constexpr const char* segment_keywords[] = {"endpoint", "width",     "offset",    "join_limit",
                                            "relative", "min_evals", "max_evals", nullptr};
// Four orders must agree in each of these structs: member declarations, format letters, keywords
// and fields(). The builder unpacks the struct by declaration order, while both readers fill it
// through fields(). A new argument therefore has to be added in all four places, in the unpacking
// line of the builder and in the doc string.
struct SegmentArguments {
    // Null stands for an argument that was not passed, which a builder can tell from an explicit
    // None.
    PyObject *endpoint_arg = nullptr, *width_arg = nullptr, *offset_arg = nullptr, *join_arg = nullptr;
    // An int and not a bool, because the p format stores a whole int through the pointer.
    int relative = 0;
    // Segments start with the minimum equal to the maximum; the other sections here default to a
    // minimum of 0.
    long long min_evals = 10000, max_evals = 10000;

    static constexpr const char* format = "O|OOOpLL:segment";
    static constexpr const char* const* keywords = segment_keywords;
    auto fields() { return std::tie(endpoint_arg, width_arg, offset_arg, join_arg, relative, min_evals, max_evals); }
};

// Converts and checks the arguments in front, then makes one core call, so a bad argument returns
// before the path is changed.
PyObject* segment_with(PyObject* self, SegmentArguments& a) {
    // Names the members by position in the struct, not by name, so reordering the declarations
    // would swap values without a compile error wherever the types agree.
    auto& [endpoint_arg, width_arg, offset_arg, join_arg, relative, min_evals, max_evals] = a;
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    Contour points;
    // The conversion grows a vector, which can throw, and an exception must not cross into the
    // interpreter; guarded also passes on the false of a failed conversion.
    if (!guarded([&] { return points_or_point_from_python(endpoint_arg, "endpoint", true, points); })) return nullptr;
    // An empty sequence converts without an error, so it has to be stopped here.
    if (points.empty()) {
        PyErr_SetString(PyExc_ValueError, "Argument 'endpoint' must have at least 2 point.");
        return nullptr;
    }
    Profile width, offset;
    if (!profiles(*path, width_arg, offset_arg, width, offset)) return nullptr;
    // The value used when the argument is omitted; negative means no bevelling.
    double join_limit = -1.0;
    bool round_joins = false;
    // Shares the cap reader, since both accept a number or 'round'. With 'round' the reader sets
    // the flag and leaves join_limit at -1.0. None is neither a string nor a number, so unlike
    // width and offset this argument cannot be passed as None. NaN is refused because no
    // comparison with a distance would hold for it, while infinity is let through.
    if (join_arg && (!cap_from_python(join_arg, join_limit, round_joins) || std::isnan(join_limit))) {
        raise_conversion_error(PyExc_ValueError, "Argument 'join_limit' must be a float or 'round'.");
        return nullptr;
    }
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    return core_call(self, [&](ErrorHandler& error) {
        // The points and both profiles are moved out, so this callback is good for a single run.
        path->segment(std::move(points), relative != 0, round_joins, min_count, max_count, join_limit,
                      std::move(width), std::move(offset), error);
    });
}

constexpr const char* arc_keywords[] = {"initial_angle", "final_angle", "radius", "rotation",  "euler_fraction",
                                        "endpoint",      "width",       "offset", "min_evals", "max_evals",
                                        nullptr};
// The two angles are the required arguments, hence the "dd" before the bar. They and rotation are
// read as doubles by the parser itself, while radius stays an object because it may be a number or
// a pair.
struct ArcArguments {
    double initial_angle = 0.0, final_angle = 0.0;
    PyObject* radius_arg = nullptr;
    double rotation = 0.0;
    PyObject *euler_arg = nullptr, *endpoint_arg = nullptr, *width_arg = nullptr, *offset_arg = nullptr;
    long long min_evals = 0, max_evals = 10000;

    static constexpr const char* format = "dd|OdOOOOLL:arc";
    static constexpr const char* const* keywords = arc_keywords;
    auto fields() {
        return std::tie(initial_angle, final_angle, radius_arg, rotation, euler_arg, endpoint_arg, width_arg,
                        offset_arg, min_evals, max_evals);
    }
};

// Picks one of four core calls, by whether an Euler fraction is in effect and whether an end point
// was given. The shape is settled first, since it decides if the configured Euler fraction applies
// at all.
PyObject* arc_with(PyObject* self, ArcArguments& a) {
    auto& [initial_angle, final_angle, radius_arg, rotation, euler_arg, endpoint_arg, width_arg, offset_arg,
           min_evals, max_evals] = a;
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    // Keeps the configured radius alive to the end of the function, because radius_arg only
    // borrows it.
    PyRef fallback;
    if (!radius_arg || radius_arg == Py_None) {
        fallback = path_default("radius", true);
        if (!fallback) return nullptr;
        radius_arg = fallback.get();
    }
    Point radius;
    if (!scalar_or_point_from_python(radius_arg, "radius", true, radius)) return nullptr;
    if (!positive_radius(radius[0]) || !positive_radius(radius[1])) return nullptr;
    // Compared as integers in database units, so two semi-axes that round to the same unit count
    // as a circle. A radius of (10, 10) is circular, (10, 5) is not.
    bool circular = radius[0] == radius[1];
    double fraction = 0.0;
    // The configured fraction is looked up for circular arcs alone. Otherwise a default set for
    // circular bends would make each elliptical arc fail in the check below, although the caller
    // never asked for Euler spirals.
    if (!euler_fraction_from_python(euler_arg, circular, fraction)) return nullptr;
    // NaN differs from 0 as well, so it enters this block and is refused, by the ellipse check or
    // by the range check.
    if (fraction != 0.0) {
        if (!circular) {
            PyErr_SetString(PyExc_RuntimeError, "Argument 'euler_fraction' must be 0 for elliptical arcs.");
            return nullptr;
        }
        if (!fraction_in_range(fraction)) return nullptr;
        // PyErr_WarnEx returns a negative value when the warning filters turn the warning into an
        // exception. That exception is then pending, so the call has to stop instead of going on
        // to the core.
        if (fraction > 0.0 && rotation != 0.0 &&
            PyErr_WarnEx(PyExc_RuntimeWarning, "Argument 'rotation' is ignored when 'euler_fraction' is not 0.", 1) <
                0)
            return nullptr;
    }
    Profile width, offset;
    if (!profiles(*path, width_arg, offset_arg, width, offset)) return nullptr;
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    std::optional<Point> endpoint;
    if (!optional_endpoint(endpoint_arg, endpoint)) return nullptr;
    // Held in a local, so the callback works with the settings as they were read before the core
    // call.
    const Settings settings = current_settings();
    return core_call(self, [&](ErrorHandler& error) {
        if (fraction > 0.0) {
            // Euler arcs take radius[0] alone, which is enough because a non-zero fraction has
            // already been refused for unequal semi-axes. Rotation is not passed, as the warning
            // above says. Mind the argument order: euler_arc_to takes the angles and the fraction
            // before the profiles, euler_arc takes them after.
            if (endpoint)
                path->euler_arc_to(*endpoint, radius[0], min_count, max_count, initial_angle, final_angle, fraction,
                                   std::move(width), std::move(offset), settings, error);
            else
                path->euler_arc(radius[0], min_count, max_count, std::move(width), std::move(offset), initial_angle,
                                final_angle, fraction, settings, error);
        } else if (endpoint) {
            // The fraction is 0 here, so both semi-axes and the rotation go to the core, for
            // circular and elliptical arcs alike.
            path->arc_to(*endpoint, radius[0], radius[1], min_count, max_count, initial_angle, final_angle, rotation,
                         std::move(width), std::move(offset), settings, error);
        } else {
            path->arc(radius[0], radius[1], min_count, max_count, initial_angle, final_angle, rotation,
                      std::move(width), std::move(offset), settings, error);
        }
    });
}

constexpr const char* turn_keywords[] = {"angle",  "radius",    "euler_fraction", "endpoint", "width",
                                         "offset", "min_evals", "max_evals",      nullptr};
// The angle is the one required argument; a null radius or Euler fraction is later replaced by the
// configured default.
struct TurnArguments {
    double angle = 0.0;
    PyObject *radius_arg = nullptr, *euler_arg = nullptr, *endpoint_arg = nullptr, *width_arg = nullptr,
             *offset_arg = nullptr;
    long long min_evals = 0, max_evals = 10000;

    static constexpr const char* format = "d|OOOOOLL:turn";
    static constexpr const char* const* keywords = turn_keywords;
    auto fields() {
        return std::tie(angle, radius_arg, euler_arg, endpoint_arg, width_arg, offset_arg, min_evals, max_evals);
    }
};

// Works like arc_with for circles, but from a turning angle instead of a start and an end angle,
// and without a rotation or a warning.
PyObject* turn_with(PyObject* self, TurnArguments& a) {
    auto& [angle, radius_arg, euler_arg, endpoint_arg, width_arg, offset_arg, min_evals, max_evals] = a;
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    PyRef fallback;
    if (!radius_arg || radius_arg == Py_None) {
        fallback = path_default("radius", true);
        if (!fallback) return nullptr;
        radius_arg = fallback.get();
    }
    // A turn has a single radius, so it is read as a plain float; a pair, which arc accepts,
    // raises a TypeError here.
    double radius_value = PyFloat_AsDouble(radius_arg);
    if (radius_value == -1.0 && PyErr_Occurred()) return nullptr;
    int64_t radius;
    // The sign is tested on the converted value, so the conversion has to succeed first; the short
    // circuit keeps `radius` from being read uninitialised.
    if (!to_database_units(radius_value, "radius", radius) || !positive_radius(radius)) return nullptr;
    double fraction = 0.0;
    // The configured fraction may always be used here, since a turn has no elliptical form. The
    // range check also runs for 0, which passes.
    if (!euler_fraction_from_python(euler_arg, true, fraction) || !fraction_in_range(fraction)) return nullptr;
    Profile width, offset;
    if (!profiles(*path, width_arg, offset_arg, width, offset)) return nullptr;
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    std::optional<Point> endpoint;
    if (!optional_endpoint(endpoint_arg, endpoint)) return nullptr;
    const Settings settings = current_settings();
    return core_call(self, [&](ErrorHandler& error) {
        // As with the Euler arcs, the two calls order their arguments differently: turn_to has the
        // angle and the fraction before the profiles, turn has them after.
        if (endpoint)
            path->turn_to(*endpoint, radius, min_count, max_count, angle, fraction, std::move(width),
                          std::move(offset), settings, error);
        else
            path->turn(radius, min_count, max_count, std::move(width), std::move(offset), angle, fraction, settings,
                       error);
    });
}

constexpr const char* s_bend_keywords[] = {"endpoint", "euler_fraction", "direction", "width",     "offset",
                                           "relative", "min_evals",      "max_evals", nullptr};
// The end point is required. A null direction has a meaning of its own and is not replaced by a
// configured default.
struct SBendArguments {
    PyObject *endpoint_arg = nullptr, *euler_arg = nullptr, *direction_arg = nullptr, *width_arg = nullptr,
             *offset_arg = nullptr;
    int relative = 0;
    long long min_evals = 0, max_evals = 10000;

    static constexpr const char* format = "O|OOOOpLL:s_bend";
    static constexpr const char* const* keywords = s_bend_keywords;
    auto fields() {
        return std::tie(endpoint_arg, euler_arg, direction_arg, width_arg, offset_arg, relative, min_evals, max_evals);
    }
};

// Differs from the other bends in taking a direction and a `relative` flag and in having no radius
// argument.
PyObject* s_bend_with(PyObject* self, SBendArguments& a) {
    auto& [endpoint_arg, euler_arg, direction_arg, width_arg, offset_arg, relative, min_evals, max_evals] = a;
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    Point endpoint;
    if (!point_from_python(endpoint_arg, "endpoint", true, endpoint)) return nullptr;
    double fraction = 0.0;
    // Converted here but checked for range only after the profiles have been read. A call with
    // euler_fraction=2 and an unreadable width therefore reports the width.
    if (!euler_fraction_from_python(euler_arg, true, fraction)) return nullptr;
    // Left empty when no direction is given, so the core can tell that case from a real vector.
    std::optional<Vec2> direction;
    if (direction_arg && direction_arg != Py_None) {
        // The vector comes back by value, so a failed conversion shows only as a pending
        // exception.
        Vec2 value = vector_from_python(direction_arg, "direction", false);
        if (PyErr_Occurred()) return nullptr;
        // The zero vector has no direction, and NaN or infinity would spread through the geometry.
        // The length is otherwise free: (2, 0) and (1, 0) both pass and are not normalised here.
        if (!std::isfinite(value[0]) || !std::isfinite(value[1]) || (value[0] == 0.0 && value[1] == 0.0)) {
            PyErr_SetString(PyExc_ValueError, "Argument 'direction' must be a finite, non-zero vector.");
            return nullptr;
        }
        direction = value;
    }
    Profile width, offset;
    if (!profiles(*path, width_arg, offset_arg, width, offset) || !fraction_in_range(fraction)) return nullptr;
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    const Settings settings = current_settings();
    return core_call(self, [&](ErrorHandler& error) {
        // The fraction stands between the two counts in this call, unlike in the other builders.
        // The three are numbers that convert into one another implicitly, so a swap is easy to
        // miss.
        path->s_bend(endpoint, relative != 0, direction, min_count, fraction, max_count, std::move(width),
                     std::move(offset), settings, error);
    });
}

constexpr const char* bezier_keywords[] = {"controls",  "width",     "offset", "relative",
                                           "min_evals", "max_evals", nullptr};
// Holds the control points as one object, since they may come as a list of points or as an array.
struct BezierArguments {
    PyObject *controls_arg = nullptr, *width_arg = nullptr, *offset_arg = nullptr;
    int relative = 0;
    long long min_evals = 0, max_evals = 10000;

    static constexpr const char* format = "O|OOpLL:bezier";
    static constexpr const char* const* keywords = bezier_keywords;
    auto fields() { return std::tie(controls_arg, width_arg, offset_arg, relative, min_evals, max_evals); }
};

PyObject* bezier_with(PyObject* self, BezierArguments& a) {
    auto& [controls_arg, width_arg, offset_arg, relative, min_evals, max_evals] = a;
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    Contour controls;
    if (!guarded([&] { return points_or_point_from_python(controls_arg, "controls", true, controls); }))
        return nullptr;
    // The current end of the path is the first control point, so two points here give a quadratic
    // curve and three a cubic one. A pair of numbers such as (1, 2) is read as a single point and
    // is refused, as is an empty sequence.
    if (controls.size() < 2) {
        PyErr_SetString(PyExc_ValueError,
                        "Argument 'controls' must have at least 2 points. Use a segment instead of a Bézier curve "
                        "with a single control point.");
        return nullptr;
    }
    Profile width, offset;
    if (!profiles(*path, width_arg, offset_arg, width, offset)) return nullptr;
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    const Settings settings = current_settings();
    return core_call(self, [&](ErrorHandler& error) {
        // Hands over the control points as given, without the path end in front; the core receives
        // the `relative` flag to interpret them.
        path->bezier(std::move(controls), relative != 0, min_count, max_count, std::move(width), std::move(offset),
                     settings, error);
    });
}

// Appends one entry: a string is an expression text, anything else a constant.
bool expression_entry_from_python(Expression& expression, const char* name, PyObject* object) {
    // The text is copied with its explicit size, so it does not depend on a terminator and
    // outlives the Python string. Both branches can throw while the table grows, so the caller
    // runs this function inside guarded.
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) return false;
        expression.add_expression(name, std::string(text, static_cast<size_t>(size)));
        return true;
    }
    // Takes whatever PyFloat_AsDouble accepts, integers included, so the -5 of a gradient (-5, '10
    // * u') becomes a constant while '10 * u' is stored as text.
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    expression.add_expression(name, std::string(), value);
    return true;
}

// Accepts null because an omitted gradient arrives that way, and the size test must not touch it.
bool is_tuple_of_two(PyObject* object) { return object && PyTuple_Check(object) && PyTuple_GET_SIZE(object) == 2; }

// The curve of a parametric section as an expression table whose last four
// entries are x, y, dx/du and dy/du in user units.
std::shared_ptr<Expression> curve_from_python(PyObject* position, PyObject* gradient) {
    // An Expression already carries its derivatives in its last two entries, so a separate
    // gradient would be ambiguous and is refused. Omitted and None are both fine.
    if (PyObject_TypeCheck(position, &expression_type)) {
        if (gradient && gradient != Py_None) {
            PyErr_SetString(PyExc_TypeError, "Argument 'gradient' must be None when 'position' is an Expression.");
            return nullptr;
        }
        const auto expression = path_expression(position, 4);
        if (!expression) return nullptr;
        // Copied, so that both branches return a table owned by this call and the core does not
        // work on the object the caller holds. The copy allocates, hence guarded.
        std::shared_ptr<Expression> copy;
        if (!guarded([&] { copy = std::make_shared<Expression>(*expression); })) return nullptr;
        return copy;
    }
    if (!is_tuple_of_two(position)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'position' must be a tuple with size 2.");
        return nullptr;
    }
    if (!is_tuple_of_two(gradient)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'gradient' must be a tuple with size 2.");
        return nullptr;
    }
    std::shared_ptr<Expression> expression;
    // The table starts with its one parameter, u, which has to exist before entries that refer to
    // it are compiled.
    if (!guarded([&] { expression = std::make_shared<Expression>(std::vector<std::string>{"u"}); })) return nullptr;
    // The order is the contract with the core, which finds x, y, dx and dy by position at the end
    // of the table. For position ('-5 * u', '5 * u^2') and gradient (-5, '10 * u'), u = 1 gives
    // the point (-5, 5) and the derivative (-5, 10). The item pointers are borrowed from the two
    // tuples, which the call keeps alive.
    struct Entry {
        const char* name;
        PyObject* object;
        const char* message;
    } entries[] = {
        {"x", PyTuple_GET_ITEM(position, 0), "Unable to evaluate 'position[0]' as an expression."},
        {"y", PyTuple_GET_ITEM(position, 1), "Unable to evaluate 'position[1]' as an expression."},
        {"dx", PyTuple_GET_ITEM(gradient, 0), "Unable to evaluate 'gradient[0]' as an expression."},
        {"dy", PyTuple_GET_ITEM(gradient, 1), "Unable to evaluate 'gradient[1]' as an expression."},
    };
    for (const Entry& entry : entries) {
        // Starts as false and is forced back to false when guarded reports a failure, so a thrown
        // exception and a refused item take the same way out.
        bool ok = false;
        if (!guarded([&] { ok = expression_entry_from_python(*expression, entry.name, entry.object); })) ok = false;
        if (!ok || PyErr_Occurred()) {
            // The message names the item that failed. It is passed as an argument of "%s", so its
            // text is not read as a format string.
            raise_conversion_error(PyExc_TypeError, "%s", entry.message);
            return nullptr;
        }
    }
    // Compiled once, after all four entries are in place, so a syntax error in a text shows up
    // here and not in the loop above.
    if (!run_core([&](ErrorHandler& error) { expression->compile(error); })) return nullptr;
    return expression;
}

constexpr const char* parametric_keywords[] = {"position", "gradient",  "width",     "offset",
                                               "relative", "min_evals", "max_evals", nullptr};
// The one section whose `relative` starts as true, so a curve beginning at (0, 0) continues from
// the path end by default.
struct ParametricArguments {
    PyObject *position_arg = nullptr, *gradient_arg = nullptr, *width_arg = nullptr, *offset_arg = nullptr;
    int relative = 1;
    long long min_evals = 0, max_evals = 10000;

    static constexpr const char* format = "O|OOOpLL:parametric";
    static constexpr const char* const* keywords = parametric_keywords;
    auto fields() {
        return std::tie(position_arg, gradient_arg, width_arg, offset_arg, relative, min_evals, max_evals);
    }
};

// The profiles and counts are checked before the curve is built, so their errors are reported
// ahead of those of the position. No configured default is consulted here.
PyObject* parametric_with(PyObject* self, ParametricArguments& a) {
    auto& [position_arg, gradient_arg, width_arg, offset_arg, relative, min_evals, max_evals] = a;
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    Profile width, offset;
    if (!profiles(*path, width_arg, offset_arg, width, offset)) return nullptr;
    uint32_t min_count, max_count;
    if (!evaluation_bounds(min_evals, max_evals, min_count, max_count)) return nullptr;
    // Owned by this local until the core call has returned; the callback refers to it without
    // moving it.
    std::shared_ptr<Expression> curve = curve_from_python(position_arg, gradient_arg);
    if (!curve) return nullptr;
    const Settings settings = current_settings();
    return core_call(self, [&](ErrorHandler& error) {
        path->parametric(*curve, relative != 0, min_count, max_count, std::move(width), std::move(offset), settings,
                         error);
    });
}

// The text up to the "--" line is what CPython shows as the signature of the method, so it has to
// start with the method name and keep that layout. The defaults in it are plain text and must be
// changed together with those of SegmentArguments.
constexpr const char* segment_doc =
    "segment(self, endpoint, width=None, offset=None, join_limit=-1.0, relative=False, min_evals=10000, "
    "max_evals=10000)\n--\n\n"
    "Add straight segments to this path.\n\n"
    "Args:\n"
    "    endpoint (Sequence[float] | Sequence[Sequence[float]]): End point, or\n"
    "      list of end points of consecutive segments.\n"
    "    width (float | tuple | Expression): Width profile over the new\n"
    "      section: a number for a linear change up to that value, (value,\n"
    "      'constant'), ([start,] end, 'linear' | 'smooth'), a tuple of value\n"
    "      and derivative expressions in 'u', or an Expression.\n"
    "    offset (float | tuple | Expression): Offset profile, as width.\n"
    "    join_limit (float | str): Joins whose intersection point lies beyond\n"
    "      this fraction of the local width are bevelled; negative values\n"
    "      disable bevelling; 'round' rounds the joins.\n"
    "    relative (bool): End points are relative to the current path end;\n"
    "      every point of a list is offset by the same vector.\n"
    "    min_evals (int): Minimal number of evaluations of the section.\n"
    "    max_evals (int): Maximal number of evaluations of the section.\n\n"
    "Returns:\n"
    "    This path.";

// Here None for radius and euler_fraction stands for a lookup in the configuration, not for a
// fixed value. The fraction becomes 0 when nothing is configured or when the arc is elliptical.
constexpr const char* arc_doc =
    "arc(self, initial_angle, final_angle, radius=None, rotation=0, euler_fraction=None, endpoint=None, "
    "width=None, offset=None, min_evals=0, max_evals=10000)\n--\n\n"
    "Add a circular, elliptical or Euler arc to this path.\n\n"
    "Args:\n"
    "    initial_angle (float): Starting angle of the arc (in degrees).\n"
    "    final_angle (float): Ending angle of the arc (in degrees).\n"
    "    radius (float | Sequence[float]): Arc radius, or the two semi-axes\n"
    "      of an elliptical arc. Defaults to config.default_kwargs.\n"
    "    rotation (float): Rotation of the main axis of an elliptical arc.\n"
    "    euler_fraction (float): Fraction of the bend made with Euler\n"
    "      spirals (circular arcs only).\n"
    "    endpoint (Sequence[float]): Exact end point of the arc, absorbing\n"
    "      numerical inaccuracy.\n"
    "    width, offset: Profiles over the new section (see segment).\n"
    "    min_evals (int): Minimal number of evaluations of the section.\n"
    "    max_evals (int): Maximal number of evaluations of the section.\n\n"
    "Returns:\n"
    "    This path.";

constexpr const char* turn_doc =
    "turn(self, angle, radius=None, euler_fraction=None, endpoint=None, width=None, offset=None, min_evals=0, "
    "max_evals=10000)\n--\n\n"
    "Add a circular or Euler turn to this path.\n\n"
    "Args:\n"
    "    angle (float): Turning angle (in degrees), positive for\n"
    "      counter-clockwise turns.\n"
    "    radius (float): Turn radius. Defaults to config.default_kwargs.\n"
    "    euler_fraction (float): Fraction of the bend made with Euler\n"
    "      spirals.\n"
    "    endpoint (Sequence[float]): Exact end point of the turn.\n"
    "    width, offset: Profiles over the new section (see segment).\n"
    "    min_evals (int): Minimal number of evaluations of the section.\n"
    "    max_evals (int): Maximal number of evaluations of the section.\n\n"
    "Returns:\n"
    "    This path.";

constexpr const char* s_bend_doc =
    "s_bend(self, endpoint, euler_fraction=None, direction=None, width=None, offset=None, relative=False, "
    "min_evals=0, max_evals=10000)\n--\n\n"
    "Add an S bend to this path.\n\n"
    "Args:\n"
    "    endpoint (Sequence[float]): End point of the bend.\n"
    "    euler_fraction (float): Fraction of the bends made with Euler\n"
    "      spirals.\n"
    "    direction (Sequence[float]): Direction of the bend; None uses the\n"
    "      current path direction.\n"
    "    width, offset: Profiles over the new section (see segment).\n"
    "    relative (bool): The end point is relative to the current path end.\n"
    "    min_evals (int): Minimal number of evaluations of the section.\n"
    "    max_evals (int): Maximal number of evaluations of the section.\n\n"
    "Returns:\n"
    "    This path.";

constexpr const char* bezier_doc =
    "bezier(self, controls, width=None, offset=None, relative=False, min_evals=0, max_evals=10000)\n--\n\n"
    "Add a Bézier curve to this path.\n\n"
    "Args:\n"
    "    controls (Sequence[Sequence[float]]): Control points after the\n"
    "      current path end, which is the first control point.\n"
    "    width, offset: Profiles over the new section (see segment).\n"
    "    relative (bool): Control points are relative to the current path\n"
    "      end.\n"
    "    min_evals (int): Minimal number of evaluations of the section.\n"
    "    max_evals (int): Maximal number of evaluations of the section.\n\n"
    "Returns:\n"
    "    This path.";

// The signature has to say relative=True, matching the initial value in ParametricArguments.
constexpr const char* parametric_doc =
    "parametric(self, position, gradient=None, width=None, offset=None, relative=True, min_evals=0, "
    "max_evals=10000)\n--\n\n"
    "Add a parametric curve to this path.\n\n"
    "Args:\n"
    "    position (tuple | Expression): Expressions of x(u) and y(u) for u\n"
    "      from 0 to 1, as strings or numbers, or an Expression with one\n"
    "      parameter whose last four entries are x, y, dx/du and dy/du.\n"
    "    gradient (tuple): Expressions of dx/du and dy/du; must be None when\n"
    "      position is an Expression.\n"
    "    width, offset: Profiles over the new section (see segment).\n"
    "    relative (bool): The position is relative to the current path end.\n"
    "    min_evals (int): Minimal number of evaluations of the section.\n"
    "    max_evals (int): Maximal number of evaluations of the section.\n\n"
    "Returns:\n"
    "    This path.\n\n"
    "Example:\n"
    "    >>> path = Path((0, 0), 1).parametric(('-5 * u', '5 * u^2'), (-5, '10 * u'))";

}  // namespace

// Pairs each Arguments struct with its builder; a mismatch does not compile, because the builder
// takes its own struct by reference. The flags must stay METH_FASTCALL | METH_KEYWORDS, since
// fast_builder has that calling convention and method_cast hides the real signature. Names and doc
// strings have static storage, so copies of these entries stay valid after the vector is gone.
std::vector<PyMethodDef> path_builder_methods() {
    return {
        {"segment", method_cast(fast_builder<SegmentArguments, segment_with>), METH_FASTCALL | METH_KEYWORDS,
         segment_doc},
        {"arc", method_cast(fast_builder<ArcArguments, arc_with>), METH_FASTCALL | METH_KEYWORDS, arc_doc},
        {"turn", method_cast(fast_builder<TurnArguments, turn_with>), METH_FASTCALL | METH_KEYWORDS, turn_doc},
        {"s_bend", method_cast(fast_builder<SBendArguments, s_bend_with>), METH_FASTCALL | METH_KEYWORDS, s_bend_doc},
        {"bezier", method_cast(fast_builder<BezierArguments, bezier_with>), METH_FASTCALL | METH_KEYWORDS, bezier_doc},
        {"parametric", method_cast(fast_builder<ParametricArguments, parametric_with>), METH_FASTCALL | METH_KEYWORDS,
         parametric_doc},
    };
}

}  // namespace zelk::python
