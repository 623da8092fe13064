/*
 * Looks up the simulation package's classes once and uses them to build its objects from native
 * data. `fill_orthovex_classes` must succeed before the functions that read the shared record run,
 * because they use its fields with no null checks. The builders then follow one path: they put the
 * arguments in a dict, call a recorded class through `call_with_keywords`, and give the caller a
 * new reference, or null with the Python error set. The geometry transforms need no record, as
 * they call methods of the object they are given.
 */
#include "object/OrthovexClasses.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "object/Converters.hpp"
#include "object/ModuleState.hpp"
#include "object/Units.hpp"
#include "technology/ExtrusionSpec.hpp"
#include "technology/OrthovexBaseModel.hpp"

namespace zelk::python {

// Built on the first call, so the order in which files initialise their statics does not matter.
// The fields stay null until `fill_orthovex_classes` sets them.
OrthovexClasses& orthovex_classes() {
    static OrthovexClasses classes;
    return classes;
}

namespace {

// A dotted name yields the innermost module: `orthovex.plugins.mode` gives `mode` itself, not
// `orthovex`.
PyRef import(const char* name) { return PyRef::steal(PyImport_ImportModule(name)); }

// Follows a chain of attribute names from `object`.
PyRef attribute(PyObject* object, std::initializer_list<const char*> names) {
    PyRef current = PyRef::borrow(object);
    // `current` owns each step, so a parent is released only after its child has been fetched. A
    // failed lookup leaves null, which ends the loop with the Python error still set.
    for (const char* name : names) {
        if (!current) break;
        current = PyRef::steal(PyObject_GetAttrString(current.get(), name));
    }
    return current;
}

bool set_double(PyObject* dict, const char* key, double value) {
    // The dict takes its own reference, so `number` drops the first one on return.
    PyRef number = PyRef::steal(PyFloat_FromDouble(value));
    return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

// Whether |value - reference| is a whole number of periods, within 1e-16.
bool is_multiple_of(double value, double reference, double period) {
    // Taking the absolute value first makes the sign irrelevant: -720 against 0 with period 360
    // leaves m = 0 and passes, while 90 leaves 90 and fails. NaN fails both comparisons.
    double m = std::fmod(std::fabs(value - reference), period);
    return m < 1e-16 || period - m < 1e-16;
}

}  // namespace

// PyObject_Call needs a real tuple even for no positional arguments, so this works only once
// `empty_tuple` has been filled.
PyObject* call_with_keywords(PyObject* callable, PyObject* kwargs) {
    return PyObject_Call(callable, orthovex_classes().empty_tuple.get(), kwargs);
}

// Stops at the first failure; fields filled before it keep their values. Order matters:
// `base_model` and `medium` must be in place before the steps that use them, and `package` is a
// borrowed pointer that `c.package` keeps alive.
bool fill_orthovex_classes() {
    OrthovexClasses& c = orthovex_classes();
    PyObject* package;
    if (!(c.empty_tuple = PyRef::steal(PyTuple_New(0)))) return false;
    if (!(c.package = import("orthovex"))) return false;
    package = c.package.get();
    if (!(c.trimesh = import("trimesh"))) return false;
    {
        PyRef copy = import("copy");
        if (!copy || !(c.deepcopy = attribute(copy.get(), {"deepcopy"}))) return false;
    }
    {
        // A submodule becomes an attribute of its parent only once something imports it, so this
        // one is imported by name rather than reached through `package`.
        PyRef mode_plugin = import("orthovex.plugins.mode");
        if (!mode_plugin || !(c.mode_solver = attribute(mode_plugin.get(), {"ModeSolver"}))) return false;
    }
    if (!(c.logging = attribute(package, {"config", "logging"}))) return false;
    if (!(c.base_model = attribute(package, {"components", "base", "OrthovexBaseModel"}))) return false;
    if (!bind_orthovex_model_type(c.base_model.get())) return false;
    if (!(c.complex_slab_base = attribute(package, {"components", "geometry", "ComplexPolySlabBase"})))
        return false;

    // `names` does not own its array. Aggregate initialisation ties the array to the life of the
    // Lookup table; giving Lookup a constructor would end it with the declaration and leave the
    // loops reading a dangling list.
    struct Lookup {
        PyRef* field;
        std::initializer_list<const char*> names;
    };
    // One name yields a class of the package, two names go one level deeper: `layer_refinement`
    // holds `orthovex.LayerRefinementSpec.from_layer_bounds`, which is called in place of the
    // class.
    const Lookup classes[] = {
        {&c.box, {"Box"}},
        {&c.cylinder, {"Cylinder"}},
        {&c.poly_slab, {"PolySlab"}},
        {&c.triangle_mesh, {"TriangleMesh"}},
        {&c.geometry_group, {"GeometryGroup"}},
        {&c.clip_operation, {"ClipOperation"}},
        {&c.transformed, {"Transformed"}},
        {&c.mesh_override_structure, {"MeshOverrideStructure"}},
        {&c.auto_grid, {"GridSpec", "auto"}},
        {&c.layer_refinement, {"LayerRefinementSpec", "from_layer_bounds"}},
        {&c.corner_finder, {"CornerFinderSpec"}},
        {&c.grid_refinement, {"GridRefinement"}},
        {&c.mode_spec, {"ModeSpec"}},
        {&c.mode_sort_spec, {"ModeSortSpec"}},
        {&c.structure, {"Structure"}},
        {&c.simulation, {"Simulation"}},
        {&c.mode_monitor, {"ModeMonitor"}},
        {&c.overlap_monitor, {"GaussianOverlapMonitor"}},
        {&c.mode_source, {"ModeSource"}},
        {&c.gaussian_beam, {"GaussianBeam"}},
        {&c.pulse_from_range, {"GaussianPulse", "from_frequency_range"}},
        {&c.medium, {"Medium"}},
    };
    for (const auto& lookup : classes)
        if (!(*lookup.field = attribute(package, lookup.names))) return false;

    if (!(c.default_medium = PyRef::steal(PyObject_CallNoArgs(c.medium.get())))) return false;
    if (!(c.lossy_metal = attribute(package, {"LossyMetalMedium"}))) return false;
    if (!(c.material_library = attribute(package, {"material_library"}))) return false;
    // Checked once here, so `orthovex_material` can index the library without testing it again.
    if (!PyMapping_Check(c.material_library.get())) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Object 'orthovex.material_library' does not support mapping interface. Default "
                        "materials will not be available.");
        return false;
    }
    if (!(c.pec = attribute(package, {"PEC"}))) return false;
    {
        // Evaluates `BoundarySpec.all_sides(Periodic())` once and keeps only the result.
        PyRef all_sides = attribute(package, {"BoundarySpec", "all_sides"});
        if (!all_sides) return false;
        PyRef periodic_class = attribute(package, {"Periodic"});
        if (!periodic_class) return false;
        PyRef periodic = PyRef::steal(PyObject_CallNoArgs(periodic_class.get()));
        if (!periodic) return false;
        c.periodic_boundaries = PyRef::steal(PyObject_CallOneArg(all_sides.get(), periodic.get()));
        if (!c.periodic_boundaries) return false;
    }
    const Lookup integrals[] = {
        {&c.voltage_integral, {"AxisAlignedVoltageIntegral"}},
        {&c.current_integral, {"AxisAlignedCurrentIntegral"}},
        {&c.voltage_integral_2d, {"Custom2DVoltageIntegral"}},
        {&c.current_integral_2d, {"Custom2DCurrentIntegral"}},
        {&c.impedance_calculator, {"ImpedanceCalculator"}},
    };
    for (const auto& lookup : integrals)
        if (!(*lookup.field = attribute(package, lookup.names))) return false;
    return true;
}

// A missing material and a missing variant both give null with the error of their own lookup. The
// result is a reference of its own and outlives `entry`, which is released on return.
PyObject* orthovex_material(const char* material, const char* variant) {
    PyRef entry = PyRef::steal(PyMapping_GetItemString(orthovex_classes().material_library.get(), material));
    if (!entry) return nullptr;
    if (!PyMapping_Check(entry.get())) {
        PyErr_SetString(PyExc_TypeError, "Material item is not a mapping object.");
        return nullptr;
    }
    return PyMapping_GetItemString(entry.get(), variant);
}

PyObject* orthovex_medium_from_permittivity(double permittivity) {
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs || !set_double(kwargs.get(), "permittivity", permittivity)) return nullptr;
    return call_with_keywords(orthovex_classes().medium.get(), kwargs.get());
}

PyObject* orthovex_source_time(const std::vector<double>& frequencies, int64_t& count) {
    for (double f : frequencies) {
        // Written as !(f > 0) so that NaN is rejected together with zero and negative values.
        if (!(f > 0)) {
            PyErr_SetString(PyExc_ValueError, "Frequencies must be positive.");
            return nullptr;
        }
    }
    if (frequencies.empty()) {
        PyErr_SetString(PyExc_ValueError, "Frequencies must not be empty.");
        return nullptr;
    }
    double fmin = frequencies[0];
    double fmax = frequencies[0];
    bool electrical = false;
    for (double f : frequencies) {
        fmin = std::min(fmin, f);
        fmax = std::max(fmax, f);
        // One frequency under 6e12 switches the whole set to the electrical formula.
        if (f < 6e12) electrical = true;
    }
    double bandwidth = fmax - fmin;
    double center = (fmax + fmin) / 2;
    double ratio = bandwidth / center;
    // Both formulas give 1 for zero bandwidth and grow with the ratio, which cannot exceed 2 for
    // positive finite frequencies, so the truncated count lies between 1 and 5. For 1.9e14 and
    // 2.0e14 the ratio is about 0.051 and the second formula gives 2.45, hence 2; for 1e9 and 1e10
    // it is about 1.64 and the first gives 3.22, hence 3.
    double suggested = electrical ? (1 - 1 / (3 * ratio * ratio + 1)) * 2.5 + 1 : (1 - 1 / (8 * ratio + 1)) * 5 + 1;
    count = static_cast<int64_t>(suggested);
    // A band narrower than 2% of its centre is widened to that, so a single frequency still gives
    // fmin < fmax: 2e14 alone becomes 1.98e14 to 2.02e14. `count` was fixed before this and
    // reflects the frequencies as given.
    if (bandwidth < 0.02 * center) {
        fmin = 0.99 * center;
        fmax = 1.01 * center;
    }
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs || !set_double(kwargs.get(), "fmin", fmin) || !set_double(kwargs.get(), "fmax", fmax))
        return nullptr;
    return call_with_keywords(orthovex_classes().pulse_from_range.get(), kwargs.get());
}

PyObject* orthovex_translated(PyObject* geometry, double dx, double dy, double dz) {
    if (dx == 0 && dy == 0 && dz == 0) return Py_NewRef(geometry);
    return PyObject_CallMethod(geometry, "translated", "ddd", dx, dy, dz);
}

// Whole turns count as identity, so 0, 360 and -720 return the same geometry. Otherwise the method
// gets radians first and the axis second: 90 is passed as about 1.5708.
PyObject* orthovex_rotated(PyObject* geometry, int axis, double angle) {
    if (is_multiple_of(angle, 0, 360)) return Py_NewRef(geometry);
    return PyObject_CallMethod(geometry, "rotated", "di", angle / 180 * 3.141592653589793, axis);
}

PyObject* orthovex_scaled(PyObject* geometry, double sx, double sy, double sz) {
    if (sx == 1 && sy == 1 && sz == 1) return Py_NewRef(geometry);
    return PyObject_CallMethod(geometry, "scaled", "ddd", sx, sy, sz);
}

PyObject* orthovex_layer_refinement_spec(const ExtrusionSpec& extrusion, int64_t min_steps, int classification) {
    const OrthovexClasses& classes = orthovex_classes();
    // Read before any Python code runs, which may set the extrusion's
    // members: the result is of one state of it.
    const std::shared_ptr<Medium> medium = extrusion.media.get(static_cast<unsigned>(classification));
    const double zmin = to_user_units(extrusion.limits[0]);
    const double zmax = to_user_units(extrusion.limits[1]);
    if (!medium) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid medium type for extrusion specification.");
        return nullptr;
    }
    // `medium` holds a share of the native object, which therefore outlives the Python code run
    // below even if the extrusion's media are replaced meanwhile.
    PyObject* model = OrthovexBaseModel::get_object(medium.get(), false);
    if (!model) return nullptr;
    PyRef pec = PyRef::steal(PyObject_GetAttrString(model, "is_pec"));
    if (!pec) return nullptr;
    // Both tests give 1, 0, or -1 for an error. The class test runs only when `is_pec` is false,
    // and the one check after it catches either error.
    int metal = PyObject_IsTrue(pec.get());
    if (metal == 0) metal = PyObject_IsInstance(model, classes.lossy_metal.get());
    if (metal < 0) return nullptr;

    PyRef finder_kwargs = PyRef::steal(PyDict_New());
    if (!finder_kwargs ||
        !set_owned_item(finder_kwargs.get(), "medium", PyUnicode_FromString(metal ? "metal" : "dielectric")))
        return nullptr;
    PyRef corner_finder = PyRef::steal(call_with_keywords(classes.corner_finder.get(), finder_kwargs.get()));
    if (!corner_finder) return nullptr;

    // A metal layer 0.2 thick with min_steps 4 gets a corner step `dl` of 2 * 0.2 / 4 = 0.1 and a
    // `min_steps_along_axis` of 3.9. For a dielectric or min_steps 0 both keys are left out, which
    // also avoids dividing by zero.
    const bool stepped = metal && min_steps > 0;
    PyRef refinement_kwargs = PyRef::steal(PyDict_New());
    if (!refinement_kwargs || !set_owned_item(refinement_kwargs.get(), "num_cells", PyLong_FromLong(2))) return nullptr;
    if (stepped &&
        !set_double(refinement_kwargs.get(), "dl", 2 * (zmax - zmin) / static_cast<double>(min_steps)))
        return nullptr;
    PyRef corner_refinement = PyRef::steal(call_with_keywords(classes.grid_refinement.get(), refinement_kwargs.get()));
    if (!corner_refinement) return nullptr;

    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs || !set_owned_item(kwargs.get(), "axis", PyLong_FromLong(2)) ||
        !set_owned_item(kwargs.get(), "bounds", Py_BuildValue("(dd)", zmin, zmax)) ||
        !set_owned_item(kwargs.get(), "bounds_snapping", PyUnicode_FromString(stepped ? "bounds" : "lower")))
        return nullptr;
    if (stepped &&
        !set_double(kwargs.get(), "min_steps_along_axis", static_cast<double>(min_steps) - 0.1))
        return nullptr;
    if (PyDict_SetItemString(kwargs.get(), "corner_finder", corner_finder.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "corner_refinement", corner_refinement.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "refinement_inside_sim_only", Py_False) < 0)
        return nullptr;
    return call_with_keywords(classes.layer_refinement.get(), kwargs.get());
}

}  // namespace zelk::python
