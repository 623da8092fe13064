// The module's `config` object: a view of the core configuration record.
#include <cmath>
#include <cstdint>

#include "object/Config.hpp"
#include "object/ConfigObject.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/ModuleState.hpp"
#include "object/PyNative.hpp"
#include "object/Registry.hpp"
#include "object/Units.hpp"
#include "technology/TechnologyAccess.hpp"

namespace zelk::python {

// Hands out grid and tolerance as stored, in database units, without the conversion to user units
// that the Python attributes apply.
Settings current_settings() { return {zelk::config.grid, zelk::config.tolerance}; }

namespace {

// Holds nothing but the Python object header. The values live in zelk::config, which is why the
// accessors below ignore their self argument.
struct ConfigObject {
    PyObject_HEAD
};

PyObject* length_to_python(int64_t value) { return PyFloat_FromDouble(to_user_units(value)); }

// User units to database units: (value * 100000 + 0.5) truncated.
bool length_from_python(PyObject* value, const char* name, int64_t& out) {
    double number = PyFloat_AsDouble(value);
    // -1.0 alone does not prove a failure, since the user may have passed that number; only a
    // pending error does.
    if (number == -1.0 && PyErr_Occurred()) return false;
    // Infinity and NaN have no integer value, so they are refused before scaling.
    if (!std::isfinite(number)) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' must be a finite number.", name);
        return false;
    }
    // Adding one half before the cast rounds to the nearest unit: 0.001 µm becomes 100.5 and is
    // stored as 100.
    double scaled = number * user_to_database + 0.5;
    // The limit lies just below the largest int64_t, about 9.22e18. Casting a double outside the
    // integer's range is undefined behaviour, so the test must come before the cast. The output is
    // written only on success.
    if (!(std::fabs(scaled) < 9.2e18)) {
        PyErr_Format(PyExc_OverflowError, "Argument '%s' is too large.", name);
        return false;
    }
    out = static_cast<int64_t>(scaled);
    return true;
}

// --- grid and tolerance ---

PyObject* get_grid(PyObject*, void*) { return length_to_python(zelk::config.grid); }

// A grid that is too small is raised to the minimum with a warning instead of being refused. For
// example, 0.00001 becomes 1 database unit, which is below the 4 units that the attribute's doc
// string gives as the smallest grid.
int set_grid(PyObject*, PyObject* value, void*) {
    if (reject_delete(value, "grid")) return -1;
    int64_t grid;
    if (!length_from_python(value, "grid", grid)) return -1;
    if (grid < Config::minimal_grid) {
        ErrorHandler error;
        error.warning("Grid value too small. Resetting to minimal value.");
        // A warning turned into an exception leaves the grid unchanged.
        if (error_handler_to_python(error)) return -1;
        grid = Config::minimal_grid;
    }
    zelk::config.grid = grid;
    return 0;
}

PyObject* get_tolerance(PyObject*, void*) { return length_to_python(zelk::config.tolerance); }

// Checks the value twice, because a positive number can still round to nothing: 0.000004 scales to
// 0.4, becomes 0.9 with the added half and is cut to 0, which the second test refuses. The stored
// tolerance is therefore at least 1 database unit.
int set_tolerance(PyObject*, PyObject* value, void*) {
    if (reject_delete(value, "tolerance")) return -1;
    double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) return -1;
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(number > 0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'tolerance' must be positive.");
        return -1;
    }
    int64_t tolerance;
    if (!length_from_python(value, "tolerance", tolerance)) return -1;
    if (tolerance < 1) {
        PyErr_SetString(PyExc_ValueError, "Argument 'tolerance' must be at least 1e-05.");
        return -1;
    }
    zelk::config.tolerance = tolerance;
    return 0;
}

// --- mesh refinement and default technology ---

PyObject* get_mesh_refinement(PyObject*, void*) { return PyFloat_FromDouble(zelk::config.default_mesh_refinement); }

int set_mesh_refinement(PyObject*, PyObject* value, void*) {
    if (reject_delete(value, "default_mesh_refinement")) return -1;
    double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) return -1;
    if (!(number > 0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'default_mesh_refinement' must be positive.");
        return -1;
    }
    // Infinity passes the test for a positive number, so it needs this one. NaN has already been
    // refused above with the other message.
    if (!std::isfinite(number)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'default_mesh_refinement' must be a finite number.");
        return -1;
    }
    zelk::config.default_mesh_refinement = number;
    return 0;
}

PyObject* get_default_technology(PyObject*, void*) { return default_technology_object(); }

// Passes the value on without a check, including the null that stands for a deletion; the outcome
// is left to set_default_technology_object.
int set_default_technology(PyObject*, PyObject* value, void*) { return set_default_technology_object(value); }

// --- the two dicts ---

using NativeMember = std::shared_ptr<zelk::Native> Config::*;

// Pairs a pointer to a Config member with the attribute name used in errors, so that one getter
// and one setter serve both dictionaries.
struct DictSetting {
    NativeMember member;
    const char* name;
};

// The attribute table keeps the addresses of these two settings as closures, so they need static
// lifetime. They are not const because a closure is a plain void pointer.
DictSetting default_kwargs_setting{&Config::default_kwargs, "default_kwargs"};
DictSetting default_time_steppers_setting{&Config::default_time_steppers, "default_time_steppers"};

PyObject* get_dict(PyObject*, void* closure) {
    auto setting = static_cast<const DictSetting*>(closure);
    return PyNative::get_object(zelk::config.*(setting->member), true);
}

int set_dict(PyObject*, PyObject* value, void* closure) {
    auto setting = static_cast<const DictSetting*>(closure);
    // Null is tested together with the type, so deleting the attribute gives the same TypeError as
    // assigning something that is not a dictionary. Subclasses of dict are accepted, and the
    // contents are not examined.
    if (!value || !PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", setting->name);
        return -1;
    }
    // make_py_native runs inside guarded, so an exception from it ends in a return of -1 and the
    // assignment does not take place.
    return guarded([&] { zelk::config.*(setting->member) = make_py_native(value); }) ? 0 : -1;
}

// --- SVG settings ---

PyObject* get_reference_depth(PyObject*, void*) { return PyLong_FromLongLong(zelk::config.svg_reference_depth); }

int set_reference_depth(PyObject*, PyObject* value, void*) {
    if (reject_delete(value, "svg_reference_depth")) return -1;
    long long depth = PyLong_AsLongLong(value);
    // -1 is a legal depth, so the pending error tells it from a failed conversion, such as an
    // integer too large for long long.
    if (depth == -1 && PyErr_Occurred()) return -1;
    zelk::config.svg_reference_depth = depth;
    return 0;
}

PyObject* get_label_scaling(PyObject*, void*) { return PyFloat_FromDouble(zelk::config.svg_label_scaling); }

// Negative scalings are stored as given and 0 is stored as -1, so assigning 0 reads back as -1.0.
int set_label_scaling(PyObject*, PyObject* value, void*) {
    if (reject_delete(value, "svg_label_scaling")) return -1;
    double scaling = PyFloat_AsDouble(value);
    if (scaling == -1.0 && PyErr_Occurred()) return -1;
    // 0 would hide every label: it selects the automatic scaling instead.
    zelk::config.svg_label_scaling = scaling == 0 ? -1 : scaling;
    return 0;
}

// The counterpart of DictSetting for flags: the closure tells get_bool and set_bool which Config
// member to use.
struct BoolSetting {
    bool Config::*member;
    const char* name;
};

// The attribute table refers to these entries by index, from 0 to 7. Inserting or reordering
// entries here without adjusting those indices would tie an attribute to the wrong flag.
BoolSetting bool_settings[] = {
    {&Config::svg_ports, "svg_ports"},
    {&Config::svg_port_names, "svg_port_names"},
    {&Config::svg_labels, "svg_labels"},
    {&Config::svg_virtual_connections, "svg_virtual_connections"},
    {&Config::svg_reference_names, "svg_reference_names"},
    {&Config::svg_reference_ports, "svg_reference_ports"},
    {&Config::svg_reference_port_names, "svg_reference_port_names"},
    {&Config::svg_reference_labels, "svg_reference_labels"},
};

PyObject* get_bool(PyObject*, void* closure) {
    return PyBool_FromLong(zelk::config.*(static_cast<const BoolSetting*>(closure)->member));
}

// Any object is taken by its truth value, as Python conditions do.
int set_bool(PyObject*, PyObject* value, void* closure) {
    auto setting = static_cast<const BoolSetting*>(closure);
    if (reject_delete(value, setting->name)) return -1;
    int truth = PyObject_IsTrue(value);
    // A truth test that raises returns -1, which would count as true if it were converted
    // directly.
    if (truth < 0) return -1;
    zelk::config.*(setting->member) = truth != 0;
    return 0;
}

// Both CPython and config_repr walk this table up to the entry with a null name, so that entry
// must stay last. A closure must point to the type its accessor casts to: a DictSetting for
// get_dict and set_dict, a BoolSetting for get_bool and set_bool. A new attribute shows up in the
// repr without further work.
PyGetSetDef config_getset[] = {
    {"grid", get_grid, set_grid,
     "Layout grid in µm. Values are rounded to the database unit (1e-5 µm); the smallest grid is 4e-05.",
     nullptr},
    {"tolerance", get_tolerance, set_tolerance,
     "Largest distance in µm between a curve and the polygon approximating it (positive).", nullptr},
    {"default_mesh_refinement", get_mesh_refinement, set_mesh_refinement,
     "Mesh refinement used by mode solvers when none is given (positive).", nullptr},
    {"default_technology", get_default_technology, set_default_technology, "Technology used when none is given.",
     nullptr},
    {"default_kwargs", get_dict, set_dict,
     "Dictionary of default keyword arguments, optionally grouped in dictionaries by function group.",
     &default_kwargs_setting},
    {"default_time_steppers", get_dict, set_dict,
     "Dictionary from model class name (or '*' for any model) to the default time stepper.",
     &default_time_steppers_setting},
    {"svg_reference_depth", get_reference_depth, set_reference_depth,
     "Depth of references drawn in SVG pictures of components (negative: all).", nullptr},
    {"svg_label_scaling", get_label_scaling, set_label_scaling,
     "Scaling of labels in SVG pictures (negative: automatic; 0 selects automatic).", nullptr},
    {"svg_ports", get_bool, set_bool, "Draw ports in SVG pictures.", &bool_settings[0]},
    {"svg_port_names", get_bool, set_bool, "Draw port names in SVG pictures.", &bool_settings[1]},
    {"svg_labels", get_bool, set_bool, "Draw labels in SVG pictures.", &bool_settings[2]},
    {"svg_virtual_connections", get_bool, set_bool, "Draw virtual connections in SVG pictures.",
     &bool_settings[3]},
    {"svg_reference_names", get_bool, set_bool, "Draw reference names in SVG pictures.", &bool_settings[4]},
    {"svg_reference_ports", get_bool, set_bool, "Draw the ports of references in SVG pictures.",
     &bool_settings[5]},
    {"svg_reference_port_names", get_bool, set_bool, "Draw the port names of references in SVG pictures.",
     &bool_settings[6]},
    {"svg_reference_labels", get_bool, set_bool, "Draw the labels of references in SVG pictures.",
     &bool_settings[7]},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds the text by calling the getters in table order, giving the form Config(grid=...,
// tolerance=..., ...). If one getter fails, the whole repr fails with that getter's error.
PyObject* config_repr(PyObject* self) {
    PyRef text = PyRef::steal(PyUnicode_FromString("Config("));
    for (const PyGetSetDef* def = config_getset; text && def->name; ++def) {
        // Showing the configuration builds no default technology.
        PyRef value = PyRef::steal(def->get == get_default_technology ? configured_default_technology()
                                                                       : def->get(self, def->closure));
        if (!value) return nullptr;
        // The new string is complete before the assignment releases the old one it was built from.
        // The first entry is recognized by its address and gets no leading comma. A failed format
        // leaves text null, which ends the loop.
        text = PyRef::steal(PyUnicode_FromFormat("%U%s%s=%R", text.get(), def == config_getset ? "" : ", ",
                                                 def->name, value.get()));
    }
    if (!text) return nullptr;
    return PyUnicode_FromFormat("%U)", text.get());
}

// The instance owns no references, so freeing its memory is enough. The type sets no tp_free of
// its own and inherits it when PyType_Ready runs, so the type must be made ready before an
// instance is released.
void config_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

// No tp_new: the module creates the one instance.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject config_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelphane.Config",
    .tp_basicsize = sizeof(ConfigObject),
    .tp_dealloc = config_dealloc,
    .tp_repr = config_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Config()\n--\n\nGlobal configuration of the module; its one instance is 'config'.",
    .tp_getset = config_getset,
};
#pragma GCC diagnostic pop

// Passes the finished static type and its name. No prepare function is given, since the table
// above already fills the type.
RegisterType register_config({.type = &config_type, .name = "Config"});

}  // namespace

// Allocates directly, because the type defines no tp_new to call. The result is a new reference,
// or null with a Python error set when memory runs out.
PyObject* create_config_object() { return PyType_GenericAlloc(&config_type, 0); }

// Gives both dictionary settings their first, empty dictionaries. Both dicts are created before
// either member is assigned, so a failed allocation leaves the configuration unchanged. The local
// references are dropped on return.
bool init_config_dicts() {
    PyRef kwargs = PyRef::steal(PyDict_New());
    PyRef steppers = PyRef::steal(PyDict_New());
    if (!kwargs || !steppers) return false;
    return guarded([&] {
        zelk::config.default_kwargs = make_py_native(kwargs.get());
        zelk::config.default_time_steppers = make_py_native(steppers.get());
    });
}

}  // namespace zelk::python
