#pragma once
#include <cstdint>
#include <vector>

#include "object/PyRef.hpp"

namespace zelk {
class ExtrusionSpec;
}

namespace zelk::python {

// Classes and objects of the simulation package, looked up once at module
// initialisation so conversions can use them without checks.
struct OrthovexClasses {
    PyRef package;
    PyRef trimesh;
    PyRef logging;  // the package's logging settings object
    PyRef mode_monitor;
    PyRef overlap_monitor;
    PyRef mode_source;
    PyRef gaussian_beam;
    PyRef pulse_from_range;
    PyRef mode_solver;
    PyRef complex_slab_base;
    PyRef voltage_integral;
    PyRef current_integral;
    PyRef voltage_integral_2d;
    PyRef current_integral_2d;
    PyRef impedance_calculator;
    PyRef base_model;
    PyRef box;
    PyRef cylinder;
    PyRef poly_slab;
    PyRef triangle_mesh;
    PyRef geometry_group;
    PyRef clip_operation;
    PyRef transformed;
    PyRef mesh_override_structure;
    PyRef auto_grid;
    PyRef layer_refinement;
    PyRef corner_finder;
    PyRef grid_refinement;
    PyRef mode_spec;
    PyRef mode_sort_spec;
    PyRef structure;
    PyRef periodic_boundaries;
    PyRef simulation;
    PyRef medium;
    PyRef lossy_metal;
    PyRef default_medium;
    PyRef material_library;
    PyRef pec;
    PyRef deepcopy;
    PyRef empty_tuple;  // positional arguments of keyword-only calls
};

// The process-wide record; empty before module initialisation.
OrthovexClasses& orthovex_classes();

// Fills the record; false with the Python error of the failed lookup.
bool fill_orthovex_classes();

// All return a new reference, or null with a Python error set.

// A keyword-only call with the cached empty tuple as positional arguments.
PyObject* call_with_keywords(PyObject* callable, PyObject* kwargs);

// The keyword arguments of a call, in the order given, built from (key, new
// reference) pairs; a null value fails the whole call.
struct Keywords {
    PyRef dict = PyRef::steal(PyDict_New());
    bool ok = static_cast<bool>(dict);

    Keywords& set(const char* key, PyObject* value) {
        PyRef held = PyRef::steal(value);
        if (ok && (!held || PyDict_SetItemString(dict.get(), key, held.get()) != 0)) ok = false;
        return *this;
    }
    Keywords& borrowed(const char* key, PyObject* value) { return set(key, Py_NewRef(value)); }
    PyObject* call(PyObject* callable) const { return ok ? call_with_keywords(callable, dict.get()) : nullptr; }
};

// material_library[material][variant].
PyObject* orthovex_material(const char* material, const char* variant);
// The plain medium with the given relative permittivity.
PyObject* orthovex_medium_from_permittivity(double permittivity);
// A Gaussian pulse covering the frequencies (Hz, not empty); `count` receives
// the suggested number of frequency points.
PyObject* orthovex_source_time(const std::vector<double>& frequencies, int64_t& count);
// Geometry transforms that return the geometry itself for identity arguments.
PyObject* orthovex_translated(PyObject* geometry, double dx, double dy, double dz);
PyObject* orthovex_rotated(PyObject* geometry, int axis, double angle);  // angle in degrees
PyObject* orthovex_scaled(PyObject* geometry, double sx, double sy, double sz);
// The package's layer refinement along z over the extrusion's limits, for its
// medium of a classification (0 optical, 1 electrical). Metals (a medium that
// is PEC or a lossy metal) with min_steps > 0 get a corner step and at least
// min_steps steps across the layer; everything else only the corner finder.
PyObject* orthovex_layer_refinement_spec(const ExtrusionSpec& extrusion, int64_t min_steps, int classification);

}  // namespace zelk::python
