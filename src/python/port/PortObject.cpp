/*
 * Exposes the core Port to Python as the type port_type. port_init checks the arguments, builds a
 * core port and installs it in the Python object; the attributes and methods then reach that core
 * through core_of and give up with a Python error when there is none. Lengths are kept in database
 * units and converted at this border, while angles stay in degrees. A specification is held by
 * shared pointer, so a port may share it with a technology, with other ports and with Python
 * objects. prepare_port collects the methods and attributes, including those from the conversion
 * and mode solver sources, and register_port hands it to the type registry.
 */
#include "port/PortObject.hpp"

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "geometry/GeometryConverters.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"
#include "object/Units.hpp"
#include "port/TerminalObject.hpp"
#include "technology/PortSpecObject.hpp"
#include "technology/TechnologyAccess.hpp"

namespace zelk::python {

using zelk::Port;
using zelk::PortSpec;

namespace {

// A named array rather than a literal, because prepare_port passes it as a template argument,
// which a string literal cannot be.
constexpr char port_copy_failure[] = "Error copying port.";

bool port_equal(const Port& a, const Port& b) { return a == b; }

// A direction in degrees; not finite raises ValueError.
bool port_direction(PyObject* value, double& out) {
    // Deleting the attribute passes a null value; None stands in for it, so that PyFloat_AsDouble
    // raises TypeError.
    const double direction = PyFloat_AsDouble(value ? value : Py_None);
    // -1 is also a valid direction, so only a pending error tells a failure apart.
    if (direction == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(direction)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'input_direction' must be finite.");
        return false;
    }
    out = direction;
    return true;
}

// Same handling of deletion and of -1 as in port_direction: a radius of -1 is a valid right turn.
// The range check and its error are left to to_database_units.
bool port_bend_radius(PyObject* value, int64_t& out) {
    const double radius = PyFloat_AsDouble(value ? value : Py_None);
    if (radius == -1.0 && PyErr_Occurred()) return false;
    return to_database_units(radius, "bend_radius", out);
}

// A PortSpec, or the name of one in the default technology (shared with it).
std::shared_ptr<PortSpec> port_spec_argument(PyObject* value) {
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (!text) return nullptr;
        // A null argument selects the default technology.
        std::shared_ptr<zelk::Technology> technology = technology_from_object(nullptr);
        if (!technology) return nullptr;
        // The view carries the length, so a name with an embedded null character is compared
        // whole.
        auto found = technology->ports.find(std::string_view(text, static_cast<size_t>(size)));
        // An entry that holds no specification counts as not found, so that a port never gets a
        // null one by name.
        if (found == technology->ports.end() || !found->second) {
            PyErr_SetString(PyExc_ValueError, "Port specification name not found in technology.");
            return nullptr;
        }
        // The technology's own pointer is returned, not a copy: a later change to that
        // specification shows in the port as well.
        return found->second;
    }
    if (is_port_spec(value)) {
        std::shared_ptr<PortSpec> spec = as_core_object<PortSpec>(value)->core;
        if (!spec) PyErr_SetString(PyExc_RuntimeError, uninitialized_message);
        return spec;
    }
    PyErr_SetString(PyExc_TypeError, "Argument 'spec' must be a PortSpec instance or name.");
    return nullptr;
}

// Nothing is stored in self until every argument has been converted and the core port exists, so a
// failed call leaves the object as it was.
int port_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"center", "input_direction", "spec", "extended", "inverted", "bend_radius",
                                     nullptr};
    PyObject* center_arg = nullptr;
    double direction = 0.0;
    PyObject* spec_arg = nullptr;
    int extended = 1, inverted = 0;
    double radius = 0.0;
    // The order of the format units must follow the keyword list: three required arguments, two
    // truth values, then the radius. The defaults above apply to what the caller leaves out.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OdO|ppd:Port", const_cast<char**>(keywords), &center_arg,
                                     &direction, &spec_arg, &extended, &inverted, &radius))
        return -1;
    Point center;
    int64_t bend_radius = 0;
    if (!point_from_python(center_arg, "center", true, center) || !to_database_units(radius, "bend_radius", bend_radius))
        return -1;
    // The 'd' format accepts nan and inf, so they have to be refused here.
    if (!std::isfinite(direction)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'input_direction' must be finite.");
        return -1;
    }
    std::shared_ptr<PortSpec> spec = port_spec_argument(spec_arg);
    if (!spec) return -1;
    const int64_t grid = current_settings().grid;
    std::shared_ptr<Port> port;
    // C++ exceptions must not pass through the interpreter's C frames; guarded stops them and
    // reports failure instead.
    if (!guarded([&] {
            port = std::make_shared<Port>(center, direction, bend_radius, std::move(spec), extended > 0, inverted > 0,
                                          grid);
        }))
        return -1;
    install_core<Port>(self, std::move(port));
    return 0;
}

// --- Attributes

PyObject* port_get_center(PyObject* self, void*) {
    const auto port = core_of<Port>(self);
    return port ? point_to_numpy(port->center) : nullptr;
}

int port_set_center(PyObject* self, PyObject* value, void*) {
    Point center;
    // The value is converted before the core is fetched, because a conversion can run Python code.
    // The other setters that convert a value keep this order too.
    if (!point_from_python(value, "center", true, center)) return -1;
    const auto port = core_of<Port>(self);
    if (!port) return -1;
    port->center = center;
    // Snapping works on the stored center, so it has to follow the assignment.
    port->snap_center(current_settings().grid);
    return 0;
}

PyObject* port_get_direction(PyObject* self, void*) {
    const auto port = core_of<Port>(self);
    return port ? PyFloat_FromDouble(port->input_direction) : nullptr;
}

int port_set_direction(PyObject* self, PyObject* value, void*) {
    double direction = 0.0;
    if (!port_direction(value, direction)) return -1;
    const auto port = core_of<Port>(self);
    if (!port) return -1;
    // Stored as given, without wrapping: 370 stays 370.
    port->input_direction = direction;
    return 0;
}

PyObject* port_get_bend_radius(PyObject* self, void*) {
    const auto port = core_of<Port>(self);
    return port ? PyFloat_FromDouble(to_user_units(port->bend_radius)) : nullptr;
}

int port_set_bend_radius(PyObject* self, PyObject* value, void*) {
    int64_t radius = 0;
    if (!port_bend_radius(value, radius)) return -1;
    const auto port = core_of<Port>(self);
    if (!port) return -1;
    port->bend_radius = radius;
    return 0;
}

PyObject* port_get_spec(PyObject* self, void*) {
    const auto port = core_of<Port>(self);
    if (!port) return nullptr;
    // A port without a specification reads as None, though the setter does not accept None.
    if (!port->spec) Py_RETURN_NONE;
    return port_spec_to_python(port->spec);
}

int port_set_spec(PyObject* self, PyObject* value, void*) {
    // Deletion arrives as a null value and must be refused before is_port_spec looks at the
    // object's type.
    if (reject_delete(value, "spec")) return -1;
    // Names are not looked up here; only the constructor accepts a string.
    if (!is_port_spec(value)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'spec' must be an instance of PortSpec.");
        return -1;
    }
    // Holds its own reference to the specification from here on, whatever happens to the Python
    // object.
    std::shared_ptr<PortSpec> spec = as_core_object<PortSpec>(value)->core;
    const auto port = core_of<Port>(self);
    if (!port) return -1;
    // A PortSpec object can exist without a core, for instance when its __init__ has not run.
    if (!spec) {
        PyErr_SetString(PyExc_RuntimeError, uninitialized_message);
        return -1;
    }
    // This check and the next keep the port's kind fixed: an optical port cannot become electrical
    // by a new specification, nor the reverse. A refused specification leaves the port unchanged.
    if (port->is_electrical() && !spec->is_electrical()) {
        PyErr_SetString(PyExc_TypeError, "'spec' must be an electrical port specification.");
        return -1;
    }
    if (!port->is_electrical() && spec->is_electrical()) {
        PyErr_SetString(PyExc_TypeError, "'spec' cannot be an electrical port specification.");
        return -1;
    }
    port->spec = std::move(spec);
    return 0;
}

// One getter serves each bool member; the member pointer is a template argument, so every
// attribute gets its own plain function for the getset table.
template <bool Port::*flag>
PyObject* port_get_flag(PyObject* self, void*) {
    const auto port = core_of<Port>(self);
    return port ? PyBool_FromLong(port.get()->*flag) : nullptr;
}

template <bool Port::*flag>
int port_set_flag(PyObject* self, PyObject* value, void* closure) {
    // The closure is the attribute's name, set in prepare_port, for the error message.
    if (reject_delete(value, static_cast<const char*>(closure))) return -1;
    // Goes by truth value, not by type: an empty list gives False and the string 'no' gives True.
    // A negative result means that the object's own __bool__ or __len__ raised.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    const auto port = core_of<Port>(self);
    if (!port) return -1;
    port.get()->*flag = truth > 0;
    return 0;
}

PyObject* port_get_classification(PyObject* self, void*) {
    const auto port = core_of<Port>(self);
    return port ? PyUnicode_FromString(port->is_electrical() ? "electrical" : "optical") : nullptr;
}

PyObject* port_get_num_modes(PyObject* self, void*) {
    const auto port = core_of<Port>(self);
    if (!port) return nullptr;
    // Without a specification the count is 0 rather than an error; port_get_added_solver_modes
    // does the same.
    return PyLong_FromUnsignedLong(port->spec ? port->spec->num_modes : 0);
}

PyObject* port_get_added_solver_modes(PyObject* self, void*) {
    const auto port = core_of<Port>(self);
    if (!port) return nullptr;
    return PyLong_FromUnsignedLong(port->spec ? port->spec->added_solver_modes : 0);
}

// --- Methods

std::shared_ptr<Port> port_shallow_copy(const std::shared_ptr<Port>& source, DeepCopyMap&) {
    // Copies the members, so both ports point to one specification. The unused map keeps the
    // signature equal to that of port_deep_copy, which lets port_copy choose between the two.
    return std::make_shared<Port>(*source);
}

std::shared_ptr<Port> port_deep_copy(const std::shared_ptr<Port>& source, DeepCopyMap& memo) {
    // Port::copy receives the settings through the memo, so they are filled in first.
    memo.settings = current_settings();
    return Port::copy(source, memo);
}

PyObject* port_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"deep", nullptr};
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    // A fresh memo for each call, so two deep copies of one port do not share a specification
    // through it.
    DeepCopyMap memo;
    return copy_to_python<Port, port_to_python>(self, memo, port_copy_failure,
                                                deep ? port_deep_copy : port_shallow_copy);
}

PyObject* port_terminals(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", nullptr};
    const char* name = nullptr;
    // The 'z' format turns None into a null pointer, so terminals(None) acts like terminals().
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|z:terminals", const_cast<char**>(keywords), &name))
        return nullptr;
    const auto port = core_of<Port>(self);
    if (!port) return nullptr;
    if (name) {
        std::shared_ptr<zelk::Terminal> terminal;
        if (!guarded([&] { terminal = port->terminal(name); })) return nullptr;
        // An unknown name gives None, not KeyError.
        if (!terminal) Py_RETURN_NONE;
        return terminal_to_python(terminal);
    }
    // The map is sorted by name and a dict keeps insertion order, which gives the name order
    // promised in the method's documentation.
    std::map<std::string, std::shared_ptr<zelk::Terminal>> terminals;
    if (!guarded([&] { terminals = port->terminals(); })) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, terminal] : terminals) {
        // Names read from files need not be UTF-8; surrogateescape shows them.
        PyRef text = PyRef::steal(
            PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "surrogateescape"));
        PyRef item = PyRef::steal(terminal_to_python(terminal));
        if (!text || !item || PyDict_SetItem(dict.get(), text.get(), item.get()) != 0) return nullptr;
    }
    // Passes the only reference to the caller; on the early returns above the PyRef frees the
    // partly filled dict.
    return dict.release();
}

// The other port of a comparison method; `other_kind` is set for a port of
// the 3D kinds, which never match a planar one.
HeldCore<Port> port_argument(PyObject* value, bool& other_kind) {
    // Three outcomes: a core port; null with other_kind set and no Python error; null with
    // other_kind clear and an error set. The caller has to look at the flag before it treats null
    // as a failure.
    other_kind = false;
    if (is_port(value)) return core_of<Port>(value);
    const TypeBinding* binding = find_python_binding(value);
    // Fiber and Gaussian ports are valid arguments that simply compare as different, while any
    // other object raises TypeError below.
    if (binding && (binding->core_type == TypeId::FiberPort || binding->core_type == TypeId::GaussianPort)) {
        other_kind = true;
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "Argument 'port' must be an instance of one of the port classes.");
    return nullptr;
}

// Shared body of the three comparison methods. The test is a member function of Port given as a
// template argument, and the format string carries the method name that argument errors show.
template <bool (Port::*test)(const Port&) const>
PyObject* port_compare_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* format) {
    static const char* keywords[] = {"port", nullptr};
    PyObject* other_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &other_arg)) return nullptr;
    const auto port = core_of<Port>(self);
    if (!port) return nullptr;
    bool other_kind = false;
    const auto other = port_argument(other_arg, other_kind);
    // Must come before the null check: other is null here too, but no exception is set, and
    // returning null without one makes Python raise SystemError.
    if (other_kind) Py_RETURN_FALSE;
    if (!other) return nullptr;
    bool result = false;
    if (!guarded([&] { result = (port.get()->*test)(*other); })) return nullptr;
    return PyBool_FromLong(result);
}

PyObject* port_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    return port_compare_method<&Port::matches>(self, args, kwargs, "O:matches");
}

PyObject* port_is_connected_to(PyObject* self, PyObject* args, PyObject* kwargs) {
    return port_compare_method<&Port::is_connected_to>(self, args, kwargs, "O:is_connected_to");
}

PyObject* port_can_connect_to(PyObject* self, PyObject* args, PyObject* kwargs) {
    return port_compare_method<&Port::can_connect_to>(self, args, kwargs, "O:can_connect_to");
}

PyObject* port_axis_aligned(PyObject* self, PyObject*) {
    const auto port = core_of<Port>(self);
    if (!port) return nullptr;
    const zelk::AxisAlignedProperties plane = port->axis_aligned_properties();
    // Converts a database-unit vector to user units, one axis at a time.
    auto scaled = [](const std::array<int64_t, 3>& v) {
        return std::vector<double>{to_user_units(v[0]),
                                   to_user_units(v[1]),
                                   to_user_units(v[2])};
    };
    PyRef center, size;
    // Building the vectors can throw, hence the guard. The size array is made only after the
    // center succeeded, so no array is created while an error is pending.
    if (!guarded([&] {
            center = PyRef::steal(double_vector_to_array(scaled(plane.center)));
            if (center) size = PyRef::steal(double_vector_to_array(scaled(plane.size)));
        }) ||
        !center || !size)
        return nullptr;
    // Py_BuildValue's 's' needs a null-terminated string, so the single character gets a
    // terminator. Its 'O' adds a reference, and the PyRefs still release their own.
    const char direction[2] = {plane.direction, 0};
    return Py_BuildValue("(OOsdd)", center.get(), size.get(), direction, plane.theta, plane.phi);
}

// Python reads the first line, up to the '--' mark, as the call signature, so its names and
// defaults must stay in step with port_init.
constexpr const char* port_doc =
    "Port(center, input_direction, spec, extended=True, inverted=False, bend_radius=0)\n--\n\n"
    "Planar port: where a waveguide or an electrical line enters a component.\n\n"
    "Args:\n"
    "    center (Sequence[float] | complex): Port center; snapped to the\n"
    "      grid along the port axis and to half the grid across it.\n"
    "    input_direction (float): Direction of power entering the component\n"
    "      through the port, in degrees.\n"
    "    spec (PortSpec | str): Port specification, or the name of one in\n"
    "      the default technology (then shared with it).\n"
    "    extended (bool): Whether the port is extended when the component\n"
    "      is extruded for simulation; internal ports set it false.\n"
    "    inverted (bool): Whether the port specification is used mirrored.\n"
    "    bend_radius (float): Bend radius of the port's waveguide: positive\n"
    "      for a left turn, negative for a right turn, 0 when straight.\n\n"
    "Example:\n"
    "    >>> spec = PortSpec('Strip', 1.5, (-0.5, 0.75),\n"
    "    ...                 path_profiles=[(0.45, 0, (1, 0))])\n"
    "    >>> port = Port((0, 0), 0, spec)\n"
    "    >>> port.classification\n"
    "    'optical'";

int prepare_port() {
    CoreTypeSpec spec = core_type_spec<Port, port_equal>("zelphane.Port", port_doc, port_init);
    spec.methods = {
        {"copy", method_cast(port_copy), METH_VARARGS | METH_KEYWORDS,
         "copy(self, deep=False)\n--\n\nCreate a copy of this port.\n\n"
         "Args:\n"
         "    deep (bool): Also copy the port specification.\n\n"
         "Returns:\n"
         "    New copy."},
        {"__copy__", core_copy<Port, port_to_python, port_shallow_copy, port_copy_failure>, METH_NOARGS,
         "__copy__(self)\n--\n\nShallow copy: the port specification is shared."},
        {"__deepcopy__", method_cast(core_deepcopy<Port, port_to_python, port_deep_copy, port_copy_failure>),
         METH_VARARGS | METH_KEYWORDS, "__deepcopy__(self, memo=None)\n--\n\nDeep copy of this port."},
        {"terminals", method_cast(port_terminals), METH_VARARGS | METH_KEYWORDS,
         "terminals(self, name=None)\n--\n\n"
         "Terminals of the port specification's named path profiles: zero-width\n"
         "segments across the port, as long as each profile is wide, at its offset.\n\n"
         "Args:\n"
         "    name (str | None): Profile name.\n\n"
         "Returns:\n"
         "    The terminal of that profile (None when there is none) or, without\n"
         "    a name, a dict of all of them in name order."},
        {"matches", method_cast(port_matches), METH_VARARGS | METH_KEYWORDS,
         "matches(self, port)\n--\n\nWhether the ports are at the same place, face the same way and have\n"
         "matching cross-sections (bend radius and extension are not compared)."},
        {"is_connected_to", method_cast(port_is_connected_to), METH_VARARGS | METH_KEYWORDS,
         "is_connected_to(self, port)\n--\n\nWhether the ports are at the same place, face each other and have\n"
         "fitting cross-sections."},
        {"can_connect_to", method_cast(port_can_connect_to), METH_VARARGS | METH_KEYWORDS,
         "can_connect_to(self, port)\n--\n\nWhether the cross-sections fit, wherever the ports are."},
        {"_axis_aligned_properties", port_axis_aligned, METH_NOARGS,
         "_axis_aligned_properties(self)\n--\n\n"
         "The port as an axis-aligned plane: (center, size, direction, theta, phi)."},
    };
    // Appended after the assignment above, which replaces the whole list and would drop them if it
    // came later.
    for (const PyMethodDef& method : port_conversion_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : port_mode_solver_methods()) spec.methods.push_back(method);
    // The type keeps these pointers after this function returns, so the names must be static; they
    // are not const because a closure is a plain void pointer.
    static char extended_name[] = "extended";
    static char inverted_name[] = "inverted";
    // An entry with a null setter is read-only: Python raises AttributeError when it is assigned.
    spec.getset = {
        {"center", port_get_center, port_set_center, "ndarray: Port center; snapped when set.", nullptr},
        {"input_direction", port_get_direction, port_set_direction,
         "float: Direction of power entering the component, in degrees.", nullptr},
        {"spec", port_get_spec, port_set_spec, "PortSpec: Port specification (shared).", nullptr},
        {"extended", port_get_flag<&Port::extended>, port_set_flag<&Port::extended>,
         "bool: Whether the port is extended for simulation.", extended_name},
        {"inverted", port_get_flag<&Port::inverted>, port_set_flag<&Port::inverted>,
         "bool: Whether the port specification is used mirrored.", inverted_name},
        {"bend_radius", port_get_bend_radius, port_set_bend_radius, "float: Bend radius (0 when straight).",
         nullptr},
        {"classification", port_get_classification, nullptr, "str: 'optical' or 'electrical' (read-only).",
         nullptr},
        {"num_modes", port_get_num_modes, nullptr, "int: Number of modes of the port specification (read-only).",
         nullptr},
        {"added_solver_modes", port_get_added_solver_modes, nullptr,
         "int: Further solver modes of the port specification (read-only).", nullptr},
        properties_getset<Port>(),
        id_getset<Port>(),
    };
    fill_core_type(port_type, std::move(spec));
    return 0;
}

// Built during static initialisation. It only passes on the addresses of port_type and
// prepare_port; the type is not filled at this point.
RegisterType register_port(core_binding<Port, port_to_python>(&port_type, "Port", prepare_port, TypeId::Port));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here. The other slots stay zero until prepare_port fills them, so
// the type is not usable before that.
PyTypeObject port_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

std::shared_ptr<Port> port_snapshot(PyObject* self) {
    const auto port = core_of<Port>(self);
    if (!port) return nullptr;
    // Tested up front because the copy below dereferences the specification.
    if (!port->spec) {
        PyErr_SetString(PyExc_RuntimeError, "Port has no specification.");
        return nullptr;
    }
    std::shared_ptr<Port> copy;
    if (!guarded([&] {
            // The member-wise copy still shares the specification; the next line replaces it with
            // a separate one, without which later changes to the original would show in the
            // snapshot. If either step throws, the partial copy is dropped and null is returned.
            copy = std::make_shared<Port>(*port);
            copy->spec = port->spec->copy();
        }))
        return nullptr;
    return copy;
}

// Also serves as a template argument for the copy functions and for register_port, so its
// signature has to suit them.
PyObject* port_to_python(const std::shared_ptr<Port>& port) { return core_to_python<Port>(&port_type, port); }

}  // namespace zelk::python
