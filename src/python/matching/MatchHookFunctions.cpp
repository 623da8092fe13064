// Single planning steps of length matching for the package's Python code:
// insert sizes, resolved targets, insert corners, bus-riding plans and bend
// census plans. Pure: no state, no components.
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "geometry/GeometryConverters.hpp"
#include "matching/CensusPlan.hpp"
#include "matching/FanPlan.hpp"
#include "matching/FiniteArguments.hpp"
#include "matching/InsertArithmetic.hpp"
#include "matching/InsertCorners.hpp"
#include "matching/PathLengthMatchingObject.hpp"
#include "object/ConfigObject.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/IntVectorConverter.hpp"
#include "object/Registry.hpp"
#include "object/Units.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

// Exposes separate steps of length matching as functions of plain numbers, points and sequences.
// They share one pattern: parse the tuple, reject numbers that are not finite, build the C++
// inputs, run the planning step and turn its result into a float, a tuple or a dictionary. Points
// are rounded to database units on the way in, and insert corners are converted back on the way
// out. Bad arguments raise, whereas a bus or census plan that does not work out comes back with
// handled False and a note.
constexpr const char* kind_message = "Argument 'kind' must be 'trombone' or 'staircase'.";

// A point in µm rounded to database units; beyond ±2^62 it has none.
bool point_from_vector(const Vec2& value, const char* name, Point& out) {
    constexpr double limit = 4.611686018427388e18;
    for (size_t i = 0; i < 2; ++i) {
        const double scaled = value[i] * user_to_database;
        // Written as a negated comparison so that NaN is refused too. The limit also keeps llround
        // within the range of long long, outside which its result is unspecified.
        if (!(std::fabs(scaled) < limit)) {
            PyErr_Format(PyExc_ValueError, "Argument '%s' must hold finite coordinates within range.", name);
            return false;
        }
        // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
        out[i] = std::llround(scaled);
    }
    return true;
}

bool point_argument(PyObject* object, const char* name, Point& out) {
    const Vec2 value = vector_from_python(object, name, true);
    // The vector itself can't show a failed conversion, so the error state is asked.
    if (PyErr_Occurred()) return false;
    return point_from_vector(value, name, out);
}

// The bend model of the hooks: one straight index for both axes, their mean across.
bool bend_model(double bend_length, double radius, double index, BendModel& bend) {
    if (!finite_argument(bend_length, "bend_length") || !finite_argument(radius, "radius") ||
        !finite_argument(index, "index"))
        return false;
    bend = BendModel{bend_length, radius, index, index, -1};
    return true;
}

// -1 means that ValueError is set, so callers test for a negative value before they narrow or
// compare the kind.
int insert_kind(const char* kind) {
    if (std::strcmp(kind, "trombone") == 0) return trombone_insert;
    if (std::strcmp(kind, "staircase") == 0) return staircase_insert;
    PyErr_SetString(PyExc_ValueError, kind_message);
    return -1;
}

PyObject* float_tuple(const std::vector<double>& values) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    // An empty vector gives an empty tuple. On a failure midway the partly filled tuple is freed
    // by PyRef, its unused slots being null.
    for (size_t i = 0; tuple && i < values.size(); ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (!item) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

PyObject* int_tuple(const std::vector<int32_t>& values) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; tuple && i < values.size(); ++i) {
        PyObject* item = PyLong_FromLong(values[i]);
        if (!item) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

// quantity names the result: 'depth' calls insert_depth and 'delta' insert_delta, with value as
// the input of either one. Arguments are checked in the order kind, quantity, finiteness, index,
// and the first failure is raised.
PyObject* match_insert_function(PyObject*, PyObject* args) {
    const char *kind_text, *quantity;
    double value, bend_length, radius, index;
    int count;
    if (!PyArg_ParseTuple(args, "ssdiddd:_match_insert", &kind_text, &quantity, &value, &count, &bend_length,
                          &radius, &index))
        return nullptr;
    const int kind = insert_kind(kind_text);
    if (kind < 0) return nullptr;
    const bool depth = std::strcmp(quantity, "depth") == 0;
    if (!depth && std::strcmp(quantity, "delta") != 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'quantity' must be 'depth' or 'delta'.");
        return nullptr;
    }
    BendModel bend;
    if (!finite_argument(value, "value") || !bend_model(bend_length, radius, index, bend)) return nullptr;
    // Zero and negative values both fail for 'depth'; 'delta' lets them through at this point.
    if (depth && !(index > 0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'index' must be positive.");
        return nullptr;
    }
    const auto k = static_cast<uint8_t>(kind);
    return PyFloat_FromDouble(depth ? insert_depth(k, count, bend, value) : insert_delta(k, count, bend, value));
}

// None: none; a number: one value; anything else a sequence of numbers.
std::vector<double> optional_values(PyObject* object, const char* name, bool single) {
    if (object == Py_None) return {};
    if (single) return parse_target_values(object, name);
    return parse_double_vector(object, name, false);
}

PyObject* match_resolve_targets_function(PyObject*, PyObject* args) {
    PyObject *lengths_arg, *target_arg, *offsets_arg;
    if (!PyArg_ParseTuple(args, "OOO:_match_resolve_targets", &lengths_arg, &target_arg, &offsets_arg))
        return nullptr;
    // Lengths are mandatory, while target and offsets may be None, which is passed on as an empty
    // vector. The error state is checked after each parse, so the next one starts with it clear.
    std::vector<double> lengths = parse_double_vector(lengths_arg, "lengths", true);
    if (PyErr_Occurred()) return nullptr;
    std::vector<double> targets = optional_values(target_arg, "target", true);
    if (PyErr_Occurred()) return nullptr;
    std::vector<double> offsets = optional_values(offsets_arg, "offsets", false);
    if (PyErr_Occurred()) return nullptr;
    if (!finite_values(lengths, "lengths") || !finite_values(targets, "target") ||
        !finite_values(offsets, "offsets"))
        return nullptr;
    ErrorHandler error;
    std::vector<double> resolved;
    if (!guarded([&] { resolved = match_resolve_targets(lengths, targets, offsets, error); })) return nullptr;
    // The resolver's message is raised as a ValueError directly, so its refusals look like those
    // of the argument checks above.
    if (error.has_error()) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return nullptr;
    }
    return float_tuple(resolved);
}

PyObject* match_corners_function(PyObject*, PyObject* args) {
    const char* kind_text;
    PyObject *from_arg, *to_arg;
    double centre, span, depth, gap;
    int axis, count;
    // Order: kind, two points, centre, span, depth, then the integers axis and count, then gap.
    // The C types of the variables must match the format letters, as the parser writes through the
    // pointers unchecked.
    if (!PyArg_ParseTuple(args, "sOOdddiid:_match_corners", &kind_text, &from_arg, &to_arg, &centre, &span, &depth,
                          &axis, &count, &gap))
        return nullptr;
    Point from{}, to{};
    if (!point_argument(from_arg, "from", from) || !point_argument(to_arg, "to", to)) return nullptr;
    if (axis != 0 && axis != 1) {
        PyErr_SetString(PyExc_ValueError, "Argument 'axis' must be 0 or 1.");
        return nullptr;
    }
    const int kind = insert_kind(kind_text);
    if (kind < 0) return nullptr;
    if (!finite_argument(centre, "center") || !finite_argument(span, "span") || !finite_argument(depth, "depth") ||
        !finite_argument(gap, "gap"))
        return nullptr;
    const Settings settings = current_settings();
    // The staircase call takes neither count nor gap, and a single finger has no gap beside it, so
    // neither case needs this test.
    if (kind == trombone_insert && count > 1) {
        // Each finger must be at least one grid step wide.
        const double k = count;
        // The fingers share the span with count - 1 gaps between them. Span 10 with 3 fingers and
        // gap 2 leaves (10 - 4) / 3 = 2 for each; with gap 5 it leaves 0, which is refused.
        const double width = (span - (k - 1) * gap) / k;
        // The grid is in database units and width in user units, hence the division.
        if (!(width >= static_cast<double>(settings.grid) / user_to_database)) {
            PyErr_SetString(PyExc_ValueError, "Argument 'count' is too large: the fingers do not fit in 'span'.");
            return nullptr;
        }
    }
    ErrorHandler error;
    std::vector<Point> corners;
    if (!guarded([&] {
            corners = kind == trombone_insert
                          ? trombone_corners(from, to, axis, count, centre, span, depth, gap, settings.grid, error)
                          : staircase_corners(from, to, axis, centre, span, depth, settings.grid, error);
        }))
        return nullptr;
    if (error.has_error()) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return nullptr;
    }
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(corners.size())));
    for (size_t i = 0; tuple && i < corners.size(); ++i) {
        // The planners work in database units; the caller gets (x, y) floats in user units, like
        // the points passed in.
        PyObject* point = Py_BuildValue("(dd)", to_user_units(static_cast<double>(corners[i][0])),
                                        to_user_units(static_cast<double>(corners[i][1])));
        if (!point) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), point);
    }
    return tuple.release();
}

PyObject* match_ride_bus_function(PyObject*, PyObject* args) {
    PyObject* nets_arg;
    double target, spacing, bend_length, radius, index = 1.0;
    if (!PyArg_ParseTuple(args, "Odddd|d:_match_ride_bus", &nets_arg, &target, &spacing, &bend_length, &radius,
                          &index))
        return nullptr;
    if (PyUnicode_Check(nets_arg) || PyBytes_Check(nets_arg) || !PySequence_Check(nets_arg)) {
        PyErr_SetString(PyExc_TypeError, "'nets' must be a sequence.");
        return nullptr;
    }
    // A tuple holds the items still, even if converting a point runs Python code that changes the
    // caller's list.
    PyRef nets = sequence_tuple(nets_arg);
    if (!nets) return nullptr;
    BendModel bend;
    if (!finite_argument(target, "target") || !finite_argument(spacing, "spacing") ||
        !bend_model(bend_length, radius, index, bend))
        return nullptr;
    std::vector<FanEntry> entries;
    // Room is reserved up front so that push_back, which is not guarded, does not have to
    // allocate.
    if (!reserve_items(entries, PyTuple_GET_SIZE(nets.get()), "nets")) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(nets.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(nets.get(), i);
        // The argument parser would answer SystemError for anything but a tuple.
        if (!PyTuple_Check(item)) {
            PyErr_Format(PyExc_TypeError, "Item 'nets[%zd]' must be a (source, goal) tuple.", i);
            return nullptr;
        }
        PyObject *source, *goal;
        if (!PyArg_ParseTuple(item, "OO", &source, &goal)) return nullptr;
        // Just the two end points are set here; the census function fills length and bends
        // instead.
        FanEntry entry;
        if (!point_argument(source, "source", entry.start) || !point_argument(goal, "goal", entry.end))
            return nullptr;
        entries.push_back(entry);
    }
    FanLayout layout;
    RiserPlan plan;
    bool fan = false;
    if (!guarded([&] {
            fan = fan_layout(entries, layout);
            // The risers are planned from the layout, so this step runs only when fan_layout
            // accepted the nets.
            if (fan) plan = plan_risers(target, spacing, layout, entries, bend, {}, current_settings().grid);
        }))
        return nullptr;
    // None says that the nets gave no fan layout; a fan whose plan failed still gives a
    // dictionary, with handled False and the plan's message in notes.
    if (!fan) Py_RETURN_NONE;
    // The format has to agree with the arguments pair by pair. 'N' takes over the tuples, and a
    // null one from float_tuple makes the whole result null with its exception kept.
    return Py_BuildValue("{s:O,s:s,s:d,s:i,s:d,s:d,s:N,s:N,s:N,s:N,s:N}", "handled", plan.ok ? Py_True : Py_False,
                         "notes", plan.message.c_str(), "target", plan.length, "axis", layout.axis, "source",
                         layout.start_line, "goal", layout.end_line, "source_levels",
                         float_tuple(layout.start_offsets), "goal_levels", float_tuple(layout.end_offsets), "rides",
                         float_tuple(plan.levels), "source_risers", float_tuple(plan.first_risers), "goal_risers",
                         float_tuple(plan.second_risers));
}

PyObject* match_census_plan_function(PyObject*, PyObject* args) {
    PyObject *lengths_arg, *counts_arg;
    double bend_length, radius, index, limit;
    if (!PyArg_ParseTuple(args, "OOdddd:_match_census_plan", &lengths_arg, &counts_arg, &bend_length, &radius,
                          &index, &limit))
        return nullptr;
    std::vector<double> lengths = parse_double_vector(lengths_arg, "lengths", true);
    if (PyErr_Occurred()) return nullptr;
    std::vector<int64_t> counts = parse_int_vector(counts_arg, "bend_counts", true);
    if (PyErr_Occurred()) return nullptr;
    // The two sequences are matched by index below, so a shorter bend_counts would be read past
    // its end.
    if (lengths.size() != counts.size()) {
        PyErr_SetString(PyExc_ValueError, "'lengths' and 'bend_counts' must have the same size.");
        return nullptr;
    }
    BendModel bend;
    if (!finite_values(lengths, "lengths") || !bend_model(bend_length, radius, index, bend) ||
        !finite_argument(limit, "limit"))
        return nullptr;
    std::vector<FanEntry> entries;
    if (!reserve_items(entries, static_cast<Py_ssize_t>(lengths.size()), "lengths")) return nullptr;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // The parser yields 64-bit values and the entry gets 32-bit ones. 2147483647 is accepted,
        // while 2147483648 is refused rather than wrapped to a negative count.
        if (counts[i] < std::numeric_limits<int32_t>::min() || counts[i] > std::numeric_limits<int32_t>::max()) {
            PyErr_SetString(PyExc_ValueError, "Argument 'bend_counts' must hold 32-bit integers.");
            return nullptr;
        }
        FanEntry entry;
        entry.length = lengths[i];
        entry.bends = static_cast<int32_t>(counts[i]);
        entries.push_back(entry);
    }
    CensusPlan plan;
    if (!guarded([&] { plan = plan_census(entries, bend, limit); })) return nullptr;
    // 'i' reads an int from the variable arguments, so K is cast to it explicitly. A plan that is
    // not ok is still returned, with its message in notes.
    return Py_BuildValue("{s:O,s:s,s:i,s:d,s:N}", "handled", plan.ok ? Py_True : Py_False, "notes",
                         plan.message.c_str(), "bend_count", static_cast<int>(plan.K), "target", plan.T,
                         "added_bends", int_tuple(plan.added));
}

PyMethodDef match_hook_methods[] = {
    {"_match_insert", match_insert_function, METH_VARARGS, "_match_insert(*args)\n--\n\nInternal use."},
    {"_match_resolve_targets", match_resolve_targets_function, METH_VARARGS,
     "_match_resolve_targets(*args)\n--\n\nInternal use."},
    {"_match_corners", match_corners_function, METH_VARARGS, "_match_corners(*args)\n--\n\nInternal use."},
    {"_match_ride_bus", match_ride_bus_function, METH_VARARGS, "_match_ride_bus(*args)\n--\n\nInternal use."},
    {"_match_census_plan", match_census_plan_function, METH_VARARGS,
     "_match_census_plan(*args)\n--\n\nInternal use."},
    {nullptr, nullptr, 0, nullptr},
};

// Takes the table during static initialisation; the null entry above marks its end, so new
// functions go before it.
RegisterFunctions match_hook_registration(match_hook_methods);

}  // namespace

}  // namespace zelk::python
