// Module functions of the gratings: grating and apodized_grating (straight,
// database units) and focused_grating and apodized_focused_grating (confocal
// ellipses, whose core takes user units). Each checks and converts its
// arguments, calls its core generator and returns the free structures built.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "object/CoreCall.hpp"
#include "object/Converters.hpp"
#include "component/ElementConverters.hpp"
#include "object/ExpressionObject.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/Registry.hpp"
#include "object/StructureBinding.hpp"
#include "generators/FocusedGrating.hpp"
#include "generators/Grating.hpp"

namespace zelk::python {

namespace {

// Whether a user-unit length converts to database units; ValueError naming
// the argument when it does not.
bool check_length(double value, const char* name) {
    // The converted number is dropped, as only the verdict counts. The caller goes on with its own
    // user-unit double, so this serves arguments that the focused cores take unconverted.
    int64_t unused = 0;
    return to_database_units(value, name, unused);
}

// The compiled fill-factor table over the grating position u, which runs from
// 0 to 1: u followed by the argument's entry (0.5 when absent); a one-parameter
// Expression stands for the whole table, its own parameter running instead of
// u. False with a Python error, compilation errors included.
bool fill_factor_from_python(PyObject* value, Expression& table, ErrorHandler& error) {
    // The lambda's own result comes back through guarded, so read is false both for a failure the
    // lambda returns and for an exception caught on the way.
    bool read = guarded([&] {
        if (!value) {
            table.add_expression("ff", std::string(), 0.5);
            return true;
        }
        // The type check also accepts subclasses of Expression. An Expression with any other
        // number of parameters is not refused here; it falls through to expression_from_object
        // like other values.
        if (PyObject_TypeCheck(value, &expression_type)) {
            const auto given = core_of<Expression>(value);
            if (!given) return false;
            if (given->parameter_count == 1) {
                // The whole table is replaced, the "u" parameter given by the caller included. The
                // compile step below then runs on table, not on the object the Python caller
                // passed.
                table = *given;
                return true;
            }
        }
        return expression_from_object(table, value, "fill_factor", true);
    });
    if (!read) return false;
    // Compiling can fail in two ways, by an exception or by an error recorded in the handler. The
    // handler is looked at only when no exception came, so a Python error that is already set is
    // not replaced.
    return guarded([&] { table.compile(error); }) && !error_handler_to_python(error);
}

// Repeats the last item of each (non-empty) list until all are as long as
// the longest.
bool extend_lists(std::initializer_list<std::vector<double>*> lists) {
    // The first pass finds the longest length, so the resize in the second pass only ever
    // lengthens a list. For example gaps {0.2} and widths {0.5, 0.4, 0.3} give gaps {0.2, 0.2,
    // 0.2} and leave the widths alone.
    size_t count = 0;
    for (const std::vector<double>* list : lists) count = std::max(count, list->size());
    return guarded([&] {
        for (std::vector<double>* list : lists) {
            // back() on an empty vector is undefined behaviour, so callers run lists_from_python
            // first, which refuses empty lists. The value is copied out before the resize may move
            // the storage.
            const double last = list->back();
            list->resize(count, last);
        }
    });
}

// The user-unit lengths of a list in database units; false with ValueError.
bool lengths_to_database_units(const std::vector<double>& lengths, const char* name, std::vector<int64_t>& out) {
    // The allocation can throw, and a C++ exception must not pass through the Python interpreter,
    // so only this step is guarded. Afterwards out[i] exists for each input length.
    if (!guarded([&] { out.resize(lengths.size()); })) return false;
    for (size_t i = 0; i < lengths.size(); ++i)
        if (!to_database_units(lengths[i], name, out[i])) return false;
    return true;
}

// Stops at the first length that does not convert and leaves the list as it is. The apodized
// focused grating uses this in place of lengths_to_database_units because its core wants the
// doubles.
bool check_lengths(const std::vector<double>& lengths, const char* name) {
    for (double length : lengths)
        if (!check_length(length, name)) return false;
    return true;
}

// Reads each list argument in order, then refuses the first that is empty
// with its message; false with a Python error.
struct ListArgument {
    // Borrowed from the call's arguments, so no reference is counted here and the struct must not
    // outlive the call.
    PyObject* value;
    const char* name;
    const char* empty_message;
    // Points at a vector owned by the caller. Copies of this struct share the target, so reading
    // through one copy fills the list that another copy then checks.
    std::vector<double>* out;
};

// The two orders are separate because a list of the wrong type and an empty list are reported by
// different passes. All lists are read before any is checked for emptiness, so a conversion error
// in the last list wins over an empty first one.
bool lists_from_python(std::initializer_list<ListArgument> read_order,
                       std::initializer_list<const ListArgument*> check_order) {
    for (const ListArgument& list : read_order) {
        *list.out = double_vector_from_object(list.value, list.name, true);
        // The converter returns the vector itself, not a success flag, so a pending Python error
        // is the only sign of failure. No error may be pending when this function is entered.
        if (PyErr_Occurred()) return false;
    }
    for (const ListArgument* list : check_order)
        if (list->out->empty()) {
            // Emptiness raises RuntimeError, unlike the ValueError used for lengths that do not
            // convert.
            PyErr_SetString(PyExc_RuntimeError, list->empty_message);
            return false;
        }
    return true;
}

// Shared by both apodized functions, so the same mistake reads the same in each.
constexpr const char* empty_gaps_message = "Length of teeth spacings must be > 0.";
constexpr const char* empty_widths_message = "Length of teeth widths must be > 0.";

// Unlike the apodized variant this needs an ErrorHandler of its own, because the fill factor is
// compiled before the core runs and the same handler then goes on to the core. Each of the two
// stages checks it.
PyObject* grating_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"period",       "num_periods", "width", "fill_factor", "taper_length",
                                     "taper_width", nullptr};
    // Arguments left out of the call keep these initial values, so the zeros are the Python
    // defaults of the taper and must match the signature in the docstring.
    double period_arg = 0, width_arg = 0, taper_length_arg = 0, taper_width_arg = 0;
    long long num_periods = 0;
    PyObject* fill_factor_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dLd|Odd:grating", const_cast<char**>(keywords), &period_arg,
                                     &num_periods, &width_arg, &fill_factor_arg, &taper_length_arg, &taper_width_arg))
        return nullptr;
    Expression fill_factor({"u"});
    ErrorHandler error;
    // Runs before the lengths are converted, so a bad fill factor is reported ahead of a bad
    // length.
    if (!fill_factor_from_python(fill_factor_arg, fill_factor, error)) return nullptr;
    int64_t taper_width = 0, taper_length = 0, width = 0, period = 0;
    // The conversions stop at the first failure, so with several bad lengths the error names the
    // first in this order, taper_width before period.
    if (!to_database_units(taper_width_arg, "taper_width", taper_width) ||
        !to_database_units(taper_length_arg, "taper_length", taper_length) ||
        !to_database_units(width_arg, "width", width) || !to_database_units(period_arg, "period", period))
        return nullptr;
    // Held by value and taken after the arguments are converted, so the core works with one set of
    // settings for the whole call.
    const Settings settings = current_settings();
    std::vector<std::shared_ptr<Structure>> structures;
    // The order matters: if guarded fails, a Python error is already set and the handler is not
    // read. If it succeeds, an error recorded by the core still turns the call into a failure, and
    // any structures built are dropped.
    if (!guarded([&] {
            structures = grating(period, num_periods, width, fill_factor, taper_length, taper_width, settings, error);
        }) ||
        error_handler_to_python(error))
        return nullptr;
    return structure_list_to_python(std::move(structures));
}

// There is no expression to compile here, so no handler is needed before the core call and
// run_core supplies one to the lambda.
PyObject* apodized_grating_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"teeth_gaps", "teeth_widths", "width", "taper_length", "taper_width", nullptr};
    PyObject *gaps_arg = nullptr, *widths_arg = nullptr;
    double width_arg = 0, taper_length_arg = 0, taper_width_arg = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOd|dd:apodized_grating", const_cast<char**>(keywords), &gaps_arg,
                                     &widths_arg, &width_arg, &taper_length_arg, &taper_width_arg))
        return nullptr;
    std::vector<double> gap_lengths, width_lengths;
    const ListArgument gaps_list{gaps_arg, "teeth_gaps", empty_gaps_message, &gap_lengths};
    const ListArgument widths_list{widths_arg, "teeth_widths", empty_widths_message, &width_lengths};
    // The lists are extended only after both are read and found not empty, which extend_lists
    // relies on. Here the reading order and the checking order are the same.
    if (!lists_from_python({gaps_list, widths_list}, {&gaps_list, &widths_list}) ||
        !extend_lists({&gap_lengths, &width_lengths}))
        return nullptr;
    std::vector<int64_t> gaps, widths;
    int64_t width = 0, taper_length = 0, taper_width = 0;
    // Conversion follows the extension, so gaps and widths reach the core with equal lengths and
    // each gap has its tooth width.
    if (!lengths_to_database_units(gap_lengths, "teeth_gaps", gaps) ||
        !lengths_to_database_units(width_lengths, "teeth_widths", widths) ||
        !to_database_units(width_arg, "width", width) ||
        !to_database_units(taper_length_arg, "taper_length", taper_length) ||
        !to_database_units(taper_width_arg, "taper_width", taper_width))
        return nullptr;
    const Settings settings = current_settings();
    std::vector<std::shared_ptr<Structure>> structures;
    if (!run_core([&](ErrorHandler& error) {
            structures = apodized_grating(gaps, widths, width, taper_length, taper_width, settings, error);
        }))
        return nullptr;
    return structure_list_to_python(std::move(structures));
}

// The width or angle argument of the focused gratings (exactly one given) and
// the optional input width; false with a Python error.
bool focused_shape_from_python(PyObject* width_arg, PyObject* angle_arg, PyObject* input_width_arg,
                               FocusedExtent& extent, FocusedInput& input) {
    // An explicit None counts as not given, so width=None, angle=30 is accepted just like angle=30
    // alone.
    const bool has_width = width_arg && width_arg != Py_None;
    const bool has_angle = angle_arg && angle_arg != Py_None;
    if (!has_width && !has_angle) {
        PyErr_SetString(PyExc_ValueError, "One of 'width' and 'angle' must be defined.");
        return false;
    }
    if (has_width && has_angle) {
        PyErr_SetString(PyExc_ValueError, "Only one of 'width' and 'angle' can be defined.");
        return false;
    }
    // The flag tells the core how to read the number stored next to it: true for an angle, false
    // for a width.
    extent.angle = has_angle;
    extent.extent = PyFloat_AsDouble(has_angle ? angle_arg : width_arg);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal number, so only a pending
    // error tells the two apart.
    if (extent.extent == -1.0 && PyErr_Occurred()) return false;
    // An angle is not a length and has no database-unit form, so check_length does not apply and
    // finiteness is tested directly.
    if (has_angle && !std::isfinite(extent.extent)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'angle' must be finite.");
        return false;
    }
    if (has_width && !check_length(extent.extent, "width")) return false;
    input.present = input_width_arg && input_width_arg != Py_None;
    // When the argument is absent or None, present stays false and width keeps its initial value,
    // so the flag must be read before the width.
    if (input.present) {
        input.width = PyFloat_AsDouble(input_width_arg);
        if (input.width == -1.0 && PyErr_Occurred()) return false;
        if (!check_length(input.width, "input_width")) return false;
    }
    return true;
}

PyObject* focused_grating_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"wavelength", "period", "n_sin",       "focal_length", "length",
                                     "width",      "angle",  "input_width", "fill_factor",  nullptr};
    double wavelength = 0, period = 0, n_sin = 0, focal_length = 0, length = 0;
    PyObject *width_arg = nullptr, *angle_arg = nullptr, *input_width_arg = nullptr, *fill_factor_arg = nullptr;
    // The parser sees width and angle as optional, since the format cannot express that exactly
    // one is needed; focused_shape_from_python enforces that.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddddd|OOOO:focused_grating", const_cast<char**>(keywords),
                                     &wavelength, &period, &n_sin, &focal_length, &length, &width_arg, &angle_arg,
                                     &input_width_arg, &fill_factor_arg))
        return nullptr;
    FocusedExtent extent;
    FocusedInput input;
    if (!focused_shape_from_python(width_arg, angle_arg, input_width_arg, extent, input)) return nullptr;
    // The lengths are only checked, and the doubles go on to the core unchanged. n_sin is a plain
    // number rather than a length, so it is not among them.
    if (!check_length(wavelength, "wavelength") || !check_length(period, "period") ||
        !check_length(focal_length, "focal_length") || !check_length(length, "length"))
        return nullptr;
    Expression fill_factor({"u"});
    ErrorHandler error;
    if (!fill_factor_from_python(fill_factor_arg, fill_factor, error)) return nullptr;
    const Settings settings = current_settings();
    std::vector<std::shared_ptr<Structure>> structures;
    // Uses guarded with the local handler instead of run_core, because this handler has already
    // served the compilation of the fill factor.
    if (!guarded([&] {
            structures = focused_grating(wavelength, period, n_sin, focal_length, length, extent, input, fill_factor,
                                         settings, error);
        }) ||
        error_handler_to_python(error))
        return nullptr;
    return structure_list_to_python(std::move(structures));
}

PyObject* apodized_focused_grating_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"teeth_gaps", "teeth_widths", "n_eff", "n_sin",       "focal_length",
                                     "width",      "angle",        "input_width", nullptr};
    PyObject *gaps_arg = nullptr, *widths_arg = nullptr, *n_eff_arg = nullptr;
    double n_sin = 0, focal_length = 0;
    PyObject *width_arg = nullptr, *angle_arg = nullptr, *input_width_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOdd|OOO:apodized_focused_grating", const_cast<char**>(keywords),
                                     &gaps_arg, &widths_arg, &n_eff_arg, &n_sin, &focal_length, &width_arg,
                                     &angle_arg, &input_width_arg))
        return nullptr;
    FocusedExtent extent;
    FocusedInput input;
    if (!focused_shape_from_python(width_arg, angle_arg, input_width_arg, extent, input)) return nullptr;
    std::vector<double> gaps, widths, n_eff;
    const ListArgument gaps_list{gaps_arg, "teeth_gaps", empty_gaps_message, &gaps};
    const ListArgument widths_list{widths_arg, "teeth_widths", empty_widths_message, &widths};
    const ListArgument n_eff_list{n_eff_arg, "n_eff", "Length of n_eff must be > 0.", &n_eff};
    // The widths are read first but the gaps are checked first. If both have a wrong type the
    // error is about teeth_widths; if both are empty it is about teeth_gaps.
    if (!lists_from_python({widths_list, gaps_list, n_eff_list}, {&gaps_list, &widths_list, &n_eff_list}))
        return nullptr;
    // All three lists end up equally long, so a single n_eff serves every tooth: 20 gaps and n_eff
    // {2.8} give 20 entries of 2.8. The indices are not lengths and get no length check.
    if (!extend_lists({&gaps, &widths, &n_eff}) || !check_lengths(gaps, "teeth_gaps") ||
        !check_lengths(widths, "teeth_widths") || !check_length(focal_length, "focal_length"))
        return nullptr;
    const Settings settings = current_settings();
    std::vector<std::shared_ptr<Structure>> structures;
    if (!run_core([&](ErrorHandler& error) {
            structures =
                apodized_focused_grating(gaps, widths, n_eff, n_sin, focal_length, extent, input, settings, error);
        }))
        return nullptr;
    return structure_list_to_python(std::move(structures));
}

// Each docstring opens with a signature closed by "--" and a blank line, the form from which
// CPython builds the text signature that help() and inspect show. Defaults written there must
// follow the parsing code. The null entry ends the table.
PyMethodDef grating_methods[] = {
    {"grating", method_cast(grating_function), METH_VARARGS | METH_KEYWORDS,
     "grating(period, num_periods, width, fill_factor=0.5, taper_length=0, taper_width=0)\n--\n\n"
     "Straight grating along the x axis: teeth of equal period whose width follows a fill factor, after an "
     "optional taper."},
    {"apodized_grating", method_cast(apodized_grating_function), METH_VARARGS | METH_KEYWORDS,
     "apodized_grating(teeth_gaps, teeth_widths, width, taper_length=0, taper_width=0)\n--\n\n"
     "Straight grating along the x axis from lists of gaps and tooth widths, after an optional taper."},
    {"focused_grating", method_cast(focused_grating_function), METH_VARARGS | METH_KEYWORDS,
     "focused_grating(wavelength, period, n_sin, focal_length, length, width=None, angle=None, input_width=None, "
     "fill_factor=0.5)\n--\n\n"
     "Focusing grating of confocal elliptical teeth about a focal point at the origin."},
    {"apodized_focused_grating", method_cast(apodized_focused_grating_function), METH_VARARGS | METH_KEYWORDS,
     "apodized_focused_grating(teeth_gaps, teeth_widths, n_eff, n_sin, focal_length, width=None, angle=None, "
     "input_width=None)\n--\n\n"
     "Focusing grating from lists of gaps, tooth widths and effective indices."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed when the library loads, which hands the table to the registry. It stands below the
// table so that the table is initialised first.
RegisterFunctions grating_registration(grating_methods);

}  // namespace

}  // namespace zelk::python
