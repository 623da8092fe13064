/*
 * Implements the attributes, copying, comparison and argument checks shared by the Python fiber
 * and Gaussian port types. Both types wrap the same core class, Port3D, and port3d_to_python picks
 * the Python type from the kind of the core port's mode. Setters validate the whole value before
 * they touch the core, so a failed assignment leaves the port as it was. The getset and method
 * lists at the end tie these functions to names in Python.
 */
#include "port/Port3DObject.hpp"

#include <cmath>

#include "object/CoreCall.hpp"
#include "object/ErrorConversion.hpp"
#include "object/NumpyApi.hpp"
#include "object/Units.hpp"

namespace zelk::python {

using zelk::Port3D;

namespace {

constexpr const char* port_argument_message = "Argument 'port' must be an instance of one of the port classes.";
// An array and not a pointer, because it is a template argument of core_deepcopy below; a pointer
// to a string literal is not allowed there.
constexpr char port_3d_copy_failure[] = "Error copying 3D port.";
// The limit as a double, so that a scaled coordinate can be compared before it is converted to an
// integer.
constexpr double max_coordinate = static_cast<double>(Port3D::max_coordinate);

// Gives the base type of a port, so an instance of a Python subclass of the fiber type counts as a
// fiber port. What is not a fiber port is taken as Gaussian, so self must be one of the two.
PyTypeObject* own_type(PyObject* self) {
    return PyObject_TypeCheck(self, &fiber_port_type) ? &fiber_port_type : &gaussian_port_type;
}

// Copies the values into a new array. Changing an element of port.center in Python therefore
// leaves the port untouched; the whole attribute has to be assigned.
PyObject* new_array3(const std::array<double, 3>& values) {
    npy_intp size = 3;
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    std::copy(values.begin(), values.end(), static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

PyObject* get_center(PyObject* self, void*) {
    const auto port = core_of<Port3D>(self);
    if (!port) return nullptr;
    return new_array3({to_user_units(port->center[0]), to_user_units(port->center[1]), to_user_units(port->center[2])});
}

int set_center(PyObject* self, PyObject* value, void*) {
    std::array<int64_t, 3> center{};
    // Deleting the attribute arrives here as a null value, which parse_vector3 refuses with a
    // TypeError just like None.
    if (!center_from_python(value, center)) return -1;
    const auto port = core_of<Port3D>(self);
    if (!port) return -1;
    // The center is snapped under the settings in force at the assignment, so reading it back can
    // give a slightly different value.
    port->center = Port3D::snapped(center, current_settings());
    return 0;
}

PyObject* get_input_vector(PyObject* self, void*) {
    const auto port = core_of<Port3D>(self);
    return port ? new_array3(port->input_vector) : nullptr;
}

int set_input_vector(PyObject* self, PyObject* value, void*) {
    std::array<double, 3> vector{};
    // The parsed vector is already normalized, so assigning (0, 0, 2) stores (0, 0, 1).
    if (!input_vector_from_python(value, vector)) return -1;
    const auto port = core_of<Port3D>(self);
    if (!port) return -1;
    port->input_vector = vector;
    return 0;
}

PyObject* get_classification(PyObject*, void*) { return PyUnicode_FromString("optical"); }

PyObject* copy_through(PyObject* self, bool deep, DeepCopyMap& map) {
    if (!core_of<Port3D>(self)) return nullptr;
    // This shared pointer keeps the core alive while the copy runs, even if Python code called on
    // the way drops or replaces the wrapper's core.
    const std::shared_ptr<Port3D> source = as_core_object<Port3D>(self)->core;
    map.settings = current_settings();
    std::shared_ptr<Port3D> copy;
    if (!guarded([&] { copy = deep ? Port3D::copy(source, map) : source->copy(); })) return nullptr;
    // Copying can leave a Python error without throwing, so the indicator is checked as well. The
    // null test after it covers a copy that failed without any error set.
    if (PyErr_Occurred()) return nullptr;
    if (!copy) {
        PyErr_SetString(PyExc_RuntimeError, port_3d_copy_failure);
        return nullptr;
    }
    return port3d_to_python(copy);
}

PyObject* port3d_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"deep", nullptr};
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    // Each call starts with an empty map, so nothing is shared with earlier deep copies.
    DeepCopyMap map;
    return copy_through(self, deep != 0, map);
}

PyObject* port3d_copy_shallow(PyObject* self, PyObject*) {
    DeepCopyMap map;
    return copy_through(self, false, map);
}

// A deep copy snaps centres on the grid in force.
std::shared_ptr<Port3D> deep_copy(const std::shared_ptr<Port3D>& source, DeepCopyMap& map) {
    map.settings = current_settings();
    return Port3D::copy(source, map);
}

// The other port of matches and is_connected_to: its core port, or null
// with `answered` set to the answer already known (False for a port of
// another kind), or null with a Python error.
std::shared_ptr<Port3D> other_port(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                                   bool& answered) {
    static const char* keywords[] = {"port", nullptr};
    PyObject* other = nullptr;
    answered = false;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &other)) return nullptr;
    // Checks self on behalf of matches and is_connected_to, which then read its core without a
    // test of their own.
    if (!core_of<Port3D>(self)) return nullptr;
    if (PyObject_TypeCheck(other, own_type(self))) {
        // The shared pointer is returned by value, so the other port's core outlives the
        // comparison.
        auto port = as_core_object<Port3D>(other)->core;
        if (!port) PyErr_SetString(PyExc_RuntimeError, uninitialized_message);
        return port;
    }
    // Ports of another kind give an answer, other objects an error: a fiber port compared with a
    // Gaussian or planar port yields False, compared with the number 3 it raises TypeError.
    if (PyObject_TypeCheck(other, &fiber_port_type) || PyObject_TypeCheck(other, &gaussian_port_type) ||
        is_planar_port(other)) {
        answered = true;
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, port_argument_message);
    return nullptr;
}

PyObject* port3d_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    bool answered = false;
    auto other = other_port(self, args, kwargs, "O:matches", answered);
    // A null port has two meanings, and `answered` separates them. Returning null without an error
    // set would itself raise SystemError.
    if (!other) {
        if (answered) Py_RETURN_FALSE;
        return nullptr;
    }
    return PyBool_FromLong(as_core_object<Port3D>(self)->core->matches(*other));
}

PyObject* port3d_is_connected_to(PyObject* self, PyObject* args, PyObject* kwargs) {
    bool answered = false;
    auto other = other_port(self, args, kwargs, "O:is_connected_to", answered);
    if (!other) {
        if (answered) Py_RETURN_FALSE;
        return nullptr;
    }
    const auto port = as_core_object<Port3D>(self)->core;
    // The settings are read once before the core call, so the whole test uses a single set.
    const Settings settings = current_settings();
    bool connected = false;
    if (!run_core([&](ErrorHandler& error) { connected = port->is_connected_to(*other, settings, error); }))
        return nullptr;
    return PyBool_FromLong(connected);
}

PyObject* port3d_reflected(PyObject* self, PyObject*) {
    if (!core_of<Port3D>(self)) return nullptr;
    // Held by value so that the core stays alive during the call. A null result is turned into a
    // RuntimeError by port3d_to_python.
    const auto port = as_core_object<Port3D>(self)->core;
    const Settings settings = current_settings();
    std::shared_ptr<Port3D> reflected;
    if (!run_core([&](ErrorHandler& error) { reflected = port->reflected(settings, error); })) return nullptr;
    return port3d_to_python(reflected);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here and the remaining fields are zero. The slots have to be
// filled and PyType_Ready called before instances can be made.
PyTypeObject fiber_port_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject gaussian_port_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* port3d_to_python(const std::shared_ptr<Port3D>& port) {
    if (!port) {
        PyErr_SetString(PyExc_RuntimeError, uninitialized_message);
        return nullptr;
    }
    // The switch has no default, so a compiler can warn when a new mode kind is not handled. A
    // value outside both cases reaches the RuntimeError below.
    switch (port->mode()->kind()) {
        case PortMode::Kind::gaussian: return core_to_python<Port3D>(&gaussian_port_type, port);
        case PortMode::Kind::fiber: return core_to_python<Port3D>(&fiber_port_type, port);
    }
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized port type.");
    return nullptr;
}

// Reads three numbers into `out`, which is written only on success. A missing value or None is an
// error when required and gives (0, 0, 0) otherwise.
bool parse_vector3(PyObject* value, const char* name, bool required, std::array<double, 3>& out) {
    if (!value || value == Py_None) {
        if (required) {
            PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
            return false;
        }
        out = {0, 0, 0};
        return true;
    }
    // An object without the sequence protocol, such as a set, gets -1 and fails the same test as a
    // wrong length. A string of three characters passes it and fails at its first item: "abc" for
    // center raises "Error parsing item 'center[0]'."
    Py_ssize_t size = PySequence_Check(value) ? PySequence_Size(value) : -1;
    if (size != 3) {
        raise_conversion_error(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, size_t{3});
        return false;
    }
    std::array<double, 3> result{};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        // The item is a new reference. Fetching it can run Python code that shortens the sequence,
        // so each fetch is checked even though the length was 3.
        PyRef item = PyRef::steal(PySequence_GetItem(value, i));
        if (!item) return false;
        result[static_cast<size_t>(i)] = PyFloat_AsDouble(item.get());
        if (result[static_cast<size_t>(i)] == -1.0 && PyErr_Occurred()) {
            raise_conversion_error(PyExc_RuntimeError, "Error parsing item '%s[%zu]'.", name, static_cast<size_t>(i));
            return false;
        }
    }
    out = result;
    return true;
}

bool center_from_python(PyObject* value, std::array<int64_t, 3>& out) {
    std::array<double, 3> center{};
    if (!parse_vector3(value, "center", true, center)) return false;
    std::array<int64_t, 3> result{};
    for (size_t i = 0; i < 3; ++i) {
        const double scaled = center[i] * user_to_database;
        // The range is checked before rounding, because llround has no defined result for NaN or
        // values beyond int64_t. The explicit finite test is needed since NaN compares false with
        // the limit.
        if (!std::isfinite(scaled) || std::fabs(scaled) > max_coordinate) {
            PyErr_SetString(PyExc_ValueError, "Argument 'center' must be finite and within the coordinate range.");
            return false;
        }
        // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
        result[i] = std::llround(scaled);
    }
    out = result;
    return true;
}

bool input_vector_from_python(PyObject* value, std::array<double, 3>& out) {
    std::array<double, 3> vector{};
    if (!parse_vector3(value, "input_vector", true, vector)) return false;
    for (double v : vector) {
        if (!std::isfinite(v)) {
            PyErr_SetString(PyExc_ValueError, "Argument 'input_vector' must be finite.");
            return false;
        }
    }
    // A vector this short has no usable direction, and dividing by its length would magnify
    // rounding noise or divide by zero. (0, 0, 1e-17) is refused.
    if (!(std::hypot(vector[0], vector[1], vector[2]) >= 1e-16)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'input_vector' must have non-negligible length.");
        return false;
    }
    // The core's rule, which the constructors and copies apply again.
    out = Port3D::normalized(vector);
    return true;
}

// An object with no binding gives null and counts as not planar, so arbitrary Python objects can
// be tested.
bool is_planar_port(PyObject* object) {
    const TypeBinding* binding = find_python_binding(object);
    return binding && binding->core_type == TypeId::Port;
}

// Converts a value for a setter and leaves `out` unchanged on failure. The delete case is handled
// first, since Python passes null for it and PyFloat_AsDouble expects an object.
bool finite_double(PyObject* value, const char* name, double& out) {
    if (reject_delete(value, name)) return false;
    const double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(v)) {
        PyErr_Format(PyExc_ValueError, "'%s' must be finite.", name);
        return false;
    }
    out = v;
    return true;
}

// A null setter makes classification read-only. The list has no null entry at its end, which a
// tp_getset table needs.
std::vector<PyGetSetDef> port3d_getset() {
    return {
        {"center", get_center, set_center, "ndarray: Port center (x, y, z), snapped to half the grid.", nullptr},
        {"input_vector", get_input_vector, set_input_vector,
         "ndarray: Unit direction in which light enters the component.", nullptr},
        {"classification", get_classification, nullptr, "str: Always 'optical' (read-only).", nullptr},
        properties_getset<Port3D>(),
        id_getset<Port3D>(),
    };
}

// As with the attributes, the list has no closing null entry. __deepcopy__ goes through the shared
// core_deepcopy template, which is given deep_copy and port3d_to_python as its port-specific
// steps.
std::vector<PyMethodDef> port3d_methods() {
    return {
        {"copy", method_cast(port3d_copy), METH_VARARGS | METH_KEYWORDS,
         "copy(self, deep=False)\n--\n\nCreate a copy of this port.\n\n"
         "Args:\n    deep (bool): Copy the cross-section structures too.\n\nReturns:\n    New copy."},
        {"__copy__", port3d_copy_shallow, METH_NOARGS, "__copy__(self)\n--\n\nShallow copy."},
        {"__deepcopy__", method_cast(core_deepcopy<Port3D, port3d_to_python, deep_copy, port_3d_copy_failure>),
         METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo=None)\n--\n\nDeep copy."},
        {"matches", method_cast(port3d_matches), METH_VARARGS | METH_KEYWORDS,
         "matches(self, port)\n--\n\nWhether the other port is at the same place, points the same way and has a\n"
         "compatible mode.\n\nArgs:\n    port: Port to compare with.\n\nReturns:\n    bool."},
        {"is_connected_to", method_cast(port3d_is_connected_to), METH_VARARGS | METH_KEYWORDS,
         "is_connected_to(self, port)\n--\n\nWhether the other port sits at the same place facing this one with a\n"
         "compatible mode.\n\nArgs:\n    port: Port to test.\n\nReturns:\n    bool."},
        {"reflected", port3d_reflected, METH_NOARGS,
         "reflected(self)\n--\n\nThe port at the same place pointing the other way, with the reflected mode.\n\n"
         "Returns:\n    New port."},
    };
}

PyObject* port3d_richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering operators and ports of another kind return NotImplemented, so Python tries the
    // other operand and then falls back to identity. A fiber port and a Gaussian port thus compare
    // unequal without an error.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, own_type(self))) Py_RETURN_NOTIMPLEMENTED;
    // Held: media of a cross section run Python code as they compare.
    const std::shared_ptr<Port3D> a = as_core_object<Port3D>(self)->core;
    const std::shared_ptr<Port3D> b = as_core_object<Port3D>(other)->core;
    // Identity is settled first: an object equals itself even with no core, and two wrappers of
    // one core are equal without comparing media. A null core on one side only gives unequal.
    const bool same = self == other || (a && a == b);
    const bool result = same || (a && b && *a == *b);
    // Inverts the result for !=: with unequal ports, op is not Py_EQ and result is false, so false
    // == false gives True.
    return PyBool_FromLong((op == Py_EQ) == result);
}

}  // namespace zelk::python
