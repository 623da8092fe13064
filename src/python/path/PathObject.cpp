/*
 * Binds zelk::Path to the Python type zelphane.Path and turns Python width and offset
 * specifications into interpolators. Arguments are converted and checked first, lengths become
 * integer database units, and only then is the core path created, read or changed. prepare_path
 * gathers the methods and properties, including those of the section builders, and fills path_type
 * with them, which has to happen before the type can be used. Specifications enter through
 * interpolator_from_python, which reports failure by a pending exception because null is also a
 * valid answer.
 */
#include "path/PathObject.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "geometry/GeometryConverters.hpp"
#include "geometry/StructureMethods.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/Expression.hpp"
#include "object/ExpressionObject.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

using zelk::Path;
using zelk::PathInterpolator;

namespace {

// Wraps the operator in a plain function, since core_type_spec takes the comparison as a template
// argument.
bool path_equal(const Path& a, const Path& b) { return a == b; }

// False also when the length cannot be taken, with that error pending.
bool has_two_items(PyObject* object) {
    // A non-sequence gives false with no exception set. A failing length gives -1, which is not 2,
    // and leaves its exception for the caller to deal with.
    if (!PySequence_Check(object)) return false;
    return PySequence_Size(object) == 2;
}

// The constructor reads a string as one cap for both ends; the setter takes
// any sequence of two items, a string too.
bool is_sequence_of_two(PyObject* object) { return !PyUnicode_Check(object) && has_two_items(object); }

// Extensions multiply the local width, so they must be finite.
bool finite_caps(const Vec2& extensions, const char* name) {
    if (std::isfinite(extensions[0]) && std::isfinite(extensions[1])) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' must be finite.", name);
    return false;
}

// Reads both caps from a sequence of two; `item_message` takes the index.
bool caps_pair_from_python(PyObject* object, const char* item_message, Vec2& extensions,
                           std::array<bool, 2>& round) {
    // Fills both outputs item by item, so after a failure on the second item the first is already
    // written; the callers pass locals and discard them. ('round', 0.5) gives extensions {0.0,
    // 0.5} and round {true, false}.
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(object, i));
        if (!item) return false;
        // Reset for each item, because cap_from_python leaves the extension alone when it reads
        // 'round'.
        bool is_round = false;
        double extension = 0.0;
        if (!cap_from_python(item.get(), extension, is_round)) {
            raise_conversion_error(PyExc_ValueError, item_message, static_cast<int>(i));
            return false;
        }
        extensions[static_cast<size_t>(i)] = is_round ? 0.0 : extension;
        round[static_cast<size_t>(i)] = is_round;
    }
    return true;
}

// Nothing is stored in `self` until the last step, so a call that fails on an argument leaves the
// object as it was.
int path_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"origin", "width", "offset", "caps", "scale_profile", nullptr};
    PyObject* origin_arg = nullptr;
    double width_arg = 0.0;
    double offset_arg = 0.0;
    PyObject* caps_arg = nullptr;
    int scale_profile = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|dOp:Path", const_cast<char**>(keywords), &origin_arg,
                                     &width_arg, &offset_arg, &caps_arg, &scale_profile))
        return -1;
    Point origin;
    if (!point_from_python(origin_arg, "origin", true, origin)) return -1;
    // Zero is allowed. The test also prepares the rounding below, which relies on a non-negative
    // width.
    if (width_arg < 0) {
        PyErr_SetString(PyExc_ValueError, "Path width cannot be negative.");
        return -1;
    }
    int64_t offset;
    if (!to_database_units(offset_arg, "offset", offset)) return -1;
    // The width rounds half up rather than through llround.
    int64_t width;
    // The converted value is overwritten on the next line; the call stays for its check. A width
    // it refuses must not reach the cast, because converting a double outside the int64_t range is
    // undefined.
    if (!to_database_units(width_arg, "width", width)) return -1;
    // Adding 0.5 and truncating rounds to the nearest unit for non-negative values: a product of
    // 1000.5 gives 1001 and 1000.4 gives 1000.
    width = static_cast<int64_t>(width_arg * user_to_database + 0.5);

    Vec2 extensions{0.0, 0.0};
    std::array<bool, 2> round{false, false};
    if (caps_arg) {
        if (is_sequence_of_two(caps_arg)) {
            if (!caps_pair_from_python(caps_arg, "Argument 'caps[%d]' must be a float or 'round'.", extensions,
                                       round))
                return -1;
        } else {
            // The length test above may have failed with an exception. It has to be gone before
            // the argument is tried as a single cap, or a good value would return with an error
            // still pending.
            if (!clear_conversion_failure()) return -1;
            bool is_round = false;
            double extension = 0.0;
            if (!cap_from_python(caps_arg, extension, is_round)) {
                raise_conversion_error(PyExc_ValueError,
                                       "Argument 'caps' must be a float, 'round', or a sequence with 2 values.");
                return -1;
            }
            // One value serves both ends: 0.5 gives {0.5, 0.5}, and 'round' gives zero extensions
            // with both flags set. A sequence of three items also arrives in this branch, but
            // cap_from_python refuses it because it is neither a string nor a number.
            extensions = {is_round ? 0.0 : extension, is_round ? 0.0 : extension};
            round = {is_round, is_round};
        }
        if (!finite_caps(extensions, "caps")) return -1;
    }

    std::shared_ptr<Path> path;
    const Settings settings = current_settings();
    // Allocation and the constructor can throw, so they run inside guarded, and `path` is used
    // only after it has succeeded.
    if (!guarded([&] {
            path = std::make_shared<Path>(origin, width, offset, extensions, round, scale_profile != 0, settings.grid);
        }))
        return -1;
    install_core<Path>(self, std::move(path));
    return 0;
}

PyObject* path_get_size(PyObject* self, void*) {
    const auto path = core_of<Path>(self);
    return path ? PyLong_FromUnsignedLongLong(path->size()) : nullptr;
}

// The origin is not read from a stored field: the path is evaluated at parameter 0. Gradient,
// width and offset are computed along the way and dropped.
PyObject* path_get_origin(PyObject* self, void*) {
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    Point position{0, 0};
    Vec2 gradient{0.0, 0.0};
    int64_t width = 0, offset = 0;
    const Settings settings = current_settings();
    if (!run_core([&](ErrorHandler& error) { path->at(0.0, position, gradient, width, offset, settings, error); }))
        return nullptr;
    PyObject* array = point_to_numpy(position);
    if (!array) {
        // Replaces whatever the array conversion raised by one fixed error; `array` is still null
        // and is returned as the failure.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Unable to create position array.");
    }
    return array;
}

// Moves the whole path so that it starts at the new point; the sections keep their shape.
int path_set_origin(PyObject* self, PyObject* value, void*) {
    Point origin;
    if (!point_from_python(value, "origin", true, origin)) return -1;
    const auto path = core_of<Path>(self);
    if (!path) return -1;
    const Settings settings = current_settings();
    bool moved = run_core([&](ErrorHandler& error) {
        Point position{0, 0};
        Vec2 gradient{0.0, 0.0};
        int64_t width = 0, offset = 0;
        path->at(0.0, position, gradient, width, offset, settings, error);
        // Without this return a failed evaluation would leave `position` unusable and the path
        // would still be shifted by it.
        if (error.has_error()) return;
        // The shift is the difference in database units: with the start at (1000, 0) and a new
        // origin of (3000, 500) the path moves by (2000, 500).
        path->translate({origin[0] - position[0], origin[1] - position[1]}, settings, error);
    });
    return moved ? 0 : -1;
}

// Returns a new reference. The round flag wins, so the extension of a round end is not shown.
PyObject* cap_to_python(double extension, bool round) {
    return round ? PyUnicode_FromString("round") : PyFloat_FromDouble(extension);
}

PyObject* path_get_caps(PyObject* self, void*) {
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    PyRef start = PyRef::steal(cap_to_python(path->cap_extensions()[0], path->round_caps()[0]));
    if (!start) return nullptr;
    PyRef end = PyRef::steal(cap_to_python(path->cap_extensions()[1], path->round_caps()[1]));
    if (!end) return nullptr;
    // PyTuple_Pack takes its own references, so the two PyRef owners still release theirs. The
    // tuple has the form that the setter accepts.
    return PyTuple_Pack(2, start.get(), end.get());
}

int path_set_caps(PyObject* self, PyObject* value, void*) {
    // A null value means that Python is deleting the attribute, so it is tested before the object
    // is looked at.
    if (!value || !has_two_items(value)) {
        raise_conversion_error(PyExc_ValueError, "'caps' must be a tuple with 2 values.");
        return -1;
    }
    Vec2 extensions{0.0, 0.0};
    std::array<bool, 2> round{false, false};
    // Both ends are read and checked before the core is changed, so a bad second cap does not
    // leave the first one applied. A string of two characters gets this far but fails on its first
    // item, since a single character is not 'round'.
    if (!caps_pair_from_python(value, "'caps[%d]' must be a float or 'round'.", extensions, round) ||
        !finite_caps(extensions, "caps"))
        return -1;
    const auto path = core_of<Path>(self);
    if (!path) return -1;
    path->set_cap_extensions(extensions);
    path->set_round_caps(round);
    return 0;
}

PyObject* path_get_scale_profile(PyObject* self, void*) {
    const auto path = core_of<Path>(self);
    return path ? PyBool_FromLong(path->scale_profile()) : nullptr;
}

int path_set_scale_profile(PyObject* self, PyObject* value, void*) {
    // Has to come first: deleting the attribute passes null, which PyObject_IsTrue cannot take.
    if (reject_delete(value, "scale_profile")) return -1;
    int flag = PyObject_IsTrue(value);
    // The truth test can run Python code and fail, which is reported as -1 and must not be read as
    // true.
    if (flag < 0) return -1;
    const auto path = core_of<Path>(self);
    if (!path) return -1;
    path->set_scale_profile(flag != 0);
    return 0;
}

// Leaves this path alone and returns another one with the new profiles. Unlike in the constructor,
// neither the sign of the width nor a rounding rule is handled here; both lengths go through the
// common conversion.
PyObject* path_updated_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"width", "offset", "constant_width", "constant_offset", "relative", nullptr};
    double width_arg = 0.0;
    double offset_arg = 0.0;
    int constant_width = 0, constant_offset = 0, relative = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|dppp:updated_copy", const_cast<char**>(keywords), &width_arg,
                                     &offset_arg, &constant_width, &constant_offset, &relative))
        return nullptr;
    int64_t width, offset;
    if (!to_database_units(width_arg, "width", width) || !to_database_units(offset_arg, "offset", offset))
        return nullptr;
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    std::shared_ptr<Path> copy;
    const Settings settings = current_settings();
    if (!run_core([&](ErrorHandler& error) {
            copy = path->updated_copy(width, offset, constant_width != 0, constant_offset != 0, relative != 0,
                                      settings, error);
        }))
        return nullptr;
    // Returning null without an exception would make the interpreter raise a SystemError, so an
    // empty result without a core error gets a message of its own.
    if (!copy) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to update the path profiles.");
        return nullptr;
    }
    return path_to_python(copy);
}

// --- Width and offset specifications

using Profile = std::shared_ptr<PathInterpolator>;

// Reads one item and converts it from user units. The index in the message counts from 0, like the
// Python tuple.
bool float_item(PyObject* tuple, Py_ssize_t index, const char* name, int64_t& out) {
    double value = PyFloat_AsDouble(PyTuple_GET_ITEM(tuple, index));
    if (value == -1.0 && PyErr_Occurred()) {
        raise_conversion_error(PyExc_ValueError, "Interpolator '%s' value %zu cannot be parsed as a float.", name,
                               static_cast<size_t>(index));
        return false;
    }
    return to_database_units(value, name, out);
}

// Copies by size, so the string may contain null characters and does not depend on the lifetime of
// `text`.
bool path_utf8_of(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
}

// Common end of both expression routes, the Expression object and the pair of texts. It allocates,
// so callers run it inside guarded or run_core.
Profile parametric_from_expression(const Expression& expression) {
    return std::make_shared<ParametricPathInterpolator>(expression, 1.0, 0.0);
}

// Reads (value, derivative), both texts in u. The caller has already made sure that the tuple has
// 2 or 3 items and that the first one is a string.
Profile parametric_from_texts(PyObject* tuple, const char* name) {
    if (PyTuple_GET_SIZE(tuple) == 3) {
        PyErr_SetString(PyExc_TypeError, "Expression tuple must have only 2 items, not 3.");
        return nullptr;
    }
    PyObject* derivative_text = PyTuple_GET_ITEM(tuple, 1);
    if (!PyUnicode_Check(derivative_text)) {
        PyErr_Format(PyExc_TypeError, "Second item in interpolator '%s' must be a string.", name);
        return nullptr;
    }
    std::string value, derivative;
    if (!path_utf8_of(PyTuple_GET_ITEM(tuple, 0), value) || !path_utf8_of(derivative_text, derivative)) return nullptr;
    Profile result;
    if (!run_core([&](ErrorHandler& error) {
            // Value first, derivative second, after the parameter u: the same layout that
            // path_expression asks of an Expression object with two entries.
            Expression expression({"u"});
            expression.add_expression("value", std::move(value));
            expression.add_expression("derivative", std::move(derivative));
            // The interpolator is built only from a table that compiled; otherwise `result` stays
            // null and the error reaches Python through run_core.
            if (expression.compile(error)) result = parametric_from_expression(expression);
        }))
        return nullptr;
    return result;
}

Profile numeric_tuple(PyObject* tuple, int64_t current, const char* name) {
    Py_ssize_t count = PyTuple_GET_SIZE(tuple);
    PyObject* kind = PyTuple_GET_ITEM(tuple, count - 1);
    // Checked before the comparisons below, because PyUnicode_CompareWithASCIIString must be given
    // a string object.
    if (!PyUnicode_Check(kind)) {
        PyErr_Format(PyExc_TypeError, "Last item in interpolator '%s' must be a string.", name);
        return nullptr;
    }
    // Both slots start with the value at the path end, so a missing start value means "continue
    // from here".
    int64_t values[2] = {current, current};
    // With two items the single number is the end value and goes to slot 1; with three, the
    // numbers go to slots 0 and 1. If the path ends at 1000 units and (2, 'linear') converts 2 to
    // 2000 units, the profile runs from 1000 to 2000; (1, 2, 'linear') takes its start from the 1
    // instead.
    for (Py_ssize_t i = 0; i < count - 1; ++i)
        if (!float_item(tuple, i, name, values[count == 2 ? 1 : i])) return nullptr;
    auto from = static_cast<double>(values[0]);
    auto to = static_cast<double>(values[1]);
    if (PyUnicode_CompareWithASCIIString(kind, "constant") == 0) {
        // Three items mean that a start value was given, which has no meaning for a constant.
        if (count == 3) {
            PyErr_Format(PyExc_ValueError, "Constant interpolator '%s' must have a single value.", name);
            return nullptr;
        }
        return std::make_shared<ConstantPathInterpolator>(values[1]);
    }
    if (PyUnicode_CompareWithASCIIString(kind, "linear") == 0)
        return std::make_shared<LinearPathInterpolator>(from, to);
    if (PyUnicode_CompareWithASCIIString(kind, "smooth") == 0)
        return std::make_shared<SmoothPathInterpolator>(from, to);
    PyErr_Format(PyExc_ValueError,
                 "Last item in interpolator '%s' must be one of 'constant', 'linear', or 'smooth'.", name);
    return nullptr;
}

// As with the methods, the text before the "--" line serves as the signature, so its defaults must
// follow those in path_init.
constexpr const char* path_doc =
    "Path(origin, width, offset=0, caps=(0, 0), scale_profile=True)\n--\n\n"
    "Planar path object.\n\n"
    "A path starts at an origin with a width and an offset and grows section\n"
    "by section: straight segments, arcs, turns, S bends, Bezier curves and\n"
    "parametric curves, each with its own width and offset profile.\n\n"
    "Args:\n"
    "    origin (Sequence[float]): Path start point.\n"
    "    width (float): Initial width.\n"
    "    offset (float): Initial lateral offset from the path spine.\n"
    "    caps (float | str | Sequence[float | str]): Extension of the start\n"
    "      and end of the path as a fraction of the local width, or 'round'\n"
    "      for round caps. A single value applies to both ends.\n"
    "    scale_profile (bool): Whether width and offset scale with the path.\n\n"
    "Example:\n"
    "    >>> path = Path((0, 0), 0.5).segment((3, 0)).arc(-90, 0, 10)\n"
    "    >>> path.size\n"
    "    2";

constexpr const char* updated_copy_doc =
    "updated_copy(self, width, offset=0, constant_width=False, constant_offset=False, relative=False)\n--\n\n"
    "Copy of this path with new width and offset profiles.\n\n"
    "Args:\n"
    "    width (float): New width at the path origin.\n"
    "    offset (float): New offset at the path origin.\n"
    "    constant_width (bool): Make the width constant along the path\n"
    "      instead of shifting every profile.\n"
    "    constant_offset (bool): Same for the offset.\n"
    "    relative (bool): Width and offset are added to the current ones.\n\n"
    "Returns:\n"
    "    New Path.";

// Gathers everything the type offers. The two braced lists are assigned and so replace the earlier
// contents of the vectors; the loops that append have to come after them, and fill_core_type last,
// since it takes the finished spec by move.
int prepare_path() {
    CoreTypeSpec spec = core_type_spec<Path, path_equal>("zelphane.Path", path_doc, path_init);
    spec.methods = {
        {"updated_copy", method_cast(path_updated_copy), METH_VARARGS | METH_KEYWORDS, updated_copy_doc},
        add_gds_property_method<Path>(),
    };
    for (const PyMethodDef& method : path_builder_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : path_query_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : structure_methods()) spec.methods.push_back(method);
    spec.getset = {
        {"size", path_get_size, nullptr, "int: Number of path sections (read only).", nullptr},
        {"origin", path_get_origin, path_set_origin, "ndarray: Path origin.", nullptr},
        {"caps", path_get_caps, path_set_caps,
         "tuple: Extensions of the path ends as fractions of the local width, or 'round'.", nullptr},
        {"scale_profile", path_get_scale_profile, path_set_scale_profile, "bool: Profile scaling flag.", nullptr},
        properties_getset<Path>(),
        id_getset<Path>(),
    };
    for (const PyGetSetDef& entry : structure_bounds_getset()) spec.getset.push_back(entry);
    for (const PyGetSetDef& entry : structure_mid_getset()) spec.getset.push_back(entry);
    fill_core_type(path_type, std::move(spec));
    return 0;
}

// Initialised at namespace scope, so the registration happens while static objects are set up.
// prepare_path is only handed over here, not called.
RegisterType register_path(core_binding_taking<Path, path_to_python, core_take_to_python<Path, &path_type>>(
    &path_type, "Path", prepare_path, TypeId::Path));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is given; the remaining slots start as zero and are filled by
// prepare_path. The address is already valid before that, which the registration above relies on.
PyTypeObject path_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* path_to_python(const std::shared_ptr<Path>& path) { return core_to_python<Path>(&path_type, path); }

// Returns false either with an exception pending, after a failed conversion, or with none, for
// another string or a non-number, so callers raise their own message. 'round' leaves `extension`
// as the caller set it. Infinity and NaN pass and are left to the caller.
bool cap_from_python(PyObject* object, double& extension, bool& round) {
    if (PyUnicode_Check(object)) {
        if (PyUnicode_CompareWithASCIIString(object, "round") != 0) return false;
        round = true;
        return true;
    }
    if (!PyNumber_Check(object)) return false;
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    extension = value;
    round = false;
    return true;
}

// Expects an object already known to be an Expression; both callers check the type first. Null
// comes with an exception set.
HeldCore<Expression> path_expression(PyObject* object, size_t entries) {
    const auto expression = core_of<Expression>(object);
    if (!expression) return nullptr;
    if (expression->parameter_count != 1) {
        PyErr_Format(PyExc_TypeError, "Expression has %zu paramteres, 1 expected.",
                     static_cast<size_t>(expression->parameter_count));
        return nullptr;
    }
    // The entry list counts the parameters too, so they are subtracted. A table of u, value and
    // derivative has 3 entries and 2 dependent ones, enough for a profile; a curve needs 4. Extra
    // entries in front are allowed.
    size_t dependent = expression->entries.size() - expression->parameter_count;
    if (dependent < entries) {
        PyErr_Format(PyExc_TypeError, "Expression has %zu expression, at least %zu are expected.", dependent, entries);
        return nullptr;
    }
    return expression;
}

namespace {

// Tries the forms in a fixed order: nothing, Expression, number, tuple. Other objects, lists
// included, end in the error at the bottom. It may throw from its allocations, so it is called
// through interpolator_from_python.
std::shared_ptr<PathInterpolator> read_interpolator(PyObject* object, int64_t current, const char* name) {
    // Null without an exception: no profile was asked for.
    if (!object || object == Py_None) return nullptr;
    if (PyObject_TypeCheck(object, &expression_type)) {
        const auto expression = path_expression(object, 2);
        if (!expression) return nullptr;
        Profile result;
        if (!guarded([&] { result = parametric_from_expression(*expression); })) return nullptr;
        return result;
    }
    if (PyNumber_Check(object)) {
        double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) {
            raise_conversion_error(PyExc_ValueError, "Interpolator '%s' value cannot be parsed as a float.", name);
            return nullptr;
        }
        int64_t target;
        if (!to_database_units(value, name, target)) return nullptr;
        // A bare number is a linear change from the value at the path end to the given one, the
        // same as (value, 'linear').
        return std::make_shared<LinearPathInterpolator>(static_cast<double>(current), static_cast<double>(target));
    }
    if (PyTuple_Check(object)) {
        Py_ssize_t count = PyTuple_GET_SIZE(object);
        if (count != 2 && count != 3) {
            PyErr_Format(PyExc_TypeError, "Interpolator '%s' must have length 2 or 3.", name);
            return nullptr;
        }
        // The type of the first item selects the reading: ('1 + u', '1') is a value with its
        // derivative, while (2, 'smooth') is a number with a kind.
        if (PyUnicode_Check(PyTuple_GET_ITEM(object, 0))) return parametric_from_texts(object, name);
        return numeric_tuple(object, current, name);
    }
    PyErr_Format(PyExc_TypeError,
                 "Argument '%s' is not an interpolation specification. It must be a number or a tuple.", name);
    return nullptr;
}

}  // namespace

// `current` is in database units, the specification in user units. The result of guarded is not
// looked at, because null alone does not mean failure: callers must test PyErr_Occurred, as the
// section builders do.
std::shared_ptr<PathInterpolator> interpolator_from_python(PyObject* object, int64_t current, const char* name) {
    std::shared_ptr<PathInterpolator> result;
    guarded([&] { result = read_interpolator(object, current, name); });
    return result;
}

}  // namespace zelk::python
