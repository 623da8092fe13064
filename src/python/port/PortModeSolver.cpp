// Port.to_orthovex_mode_solver: the port's waveguide drawn into a scratch
// component, extruded with the technology and wrapped in a mode solver of the
// simulation package on the port's plane.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "component/Component.hpp"
#include "component/ComponentExtrusion.hpp"
#include "object/Config.hpp"
#include "object/ConfigObject.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/MeshRefinement.hpp"
#include "object/OrthovexClasses.hpp"
#include "object/Units.hpp"
#include "path/Path.hpp"
#include "port/Port.hpp"
#include "port/PortModeSpecs.hpp"
#include "port/PortObject.hpp"
#include "solid/Structure3D.hpp"
#include "solid/Structure3DBinding.hpp"
#include "technology/ExtrusionSpec.hpp"
#include "technology/OrthovexBaseModel.hpp"
#include "technology/Technology.hpp"
#include "technology/TechnologyAccess.hpp"

namespace zelk::python {

using zelk::AxisAlignedProperties;
using zelk::Component;
using zelk::Port;

namespace {

// Two separate tests decide on electrical treatment. Any frequency below
// electrical_frequency_limit selects the media and the extrusion step, while the port spec's
// is_electrical selects the grid's layer refinements. port_solids extends the port's paths into a
// temporary component, extrudes them and returns the solids with the extrusion specs used.
// port_mode_solver then builds structures, mode spec, grid, medium and simulation, ending with the
// solver that takes them.
constexpr double speed_of_light = 2.99792458e14;  // µm/s

// Takes values already in user units, so nothing is converted here.
PyObject* user_triple(const std::array<double, 3>& v) { return Py_BuildValue("(ddd)", v[0], v[1], v[2]); }

// Returns numbers rather than a Python tuple because the simulation size is still computed from
// them.
std::array<double, 3> in_user_units(const std::array<int64_t, 3>& v) {
    return {to_user_units(v[0]), to_user_units(v[1]), to_user_units(v[2])};
}

// The extrusion, dropped of solids entirely outside the port's limits.
bool port_solids(Component& component, const Port& port, double fmax, double refinement, bool electrical,
                 std::vector<std::shared_ptr<Structure3D>>& solids, std::vector<std::shared_ptr<ExtrusionSpec>>& used) {
    // One copy of the settings serves the grid, the tolerance and the extrusion, so all of them
    // work from the same values.
    const Settings settings = current_settings();
    const PortSpec& spec = *port.spec;
    return run_core([&](ErrorHandler& error) {
        // Paths are added per layer, next to whatever the component already holds there. The
        // length of 4 port widths is also the first length given to the extruder below.
        for (auto& [layer, path] : port.extension_paths(4 * spec.width, settings.grid, error))
            component.structures[layer].push_back(std::move(path));
        double step = 0.0;
        if (electrical) {
            // The configured tolerance is the upper bound and thinner layers lower it. With a
            // tolerance of 50 and layers of 200 and 30 the thickness is 30, and a refinement of 10
            // makes the step 3.
            int64_t thickness = settings.tolerance;
            for (const auto& extrusion : component.technology->extrusion_specs) {
                if (!extrusion) continue;
                // abs accepts limits in either order. Layers of zero thickness are passed over, as
                // they would make the step 0.
                const int64_t t = std::abs(extrusion->limits[1] - extrusion->limits[0]);
                if (t != 0 && t < thickness) thickness = t;
            }
            step = static_cast<double>(thickness) / refinement;
        } else {
            // Vacuum wavelength at the highest frequency, split by the refinement. At 2e14 Hz it
            // is about 1.499 µm, so a refinement of 20 gives about 0.075 µm before the change to
            // database units.
            step = speed_of_light / fmax / refinement * user_to_database;
        }
        // Frequencies or refinements that give no usable step (zero, negative,
        // not finite) leave the choice to the extruder's default.
        const int64_t tolerance = std::isfinite(step) && step >= 0.5 && step < 9e18 ? std::llround(step) : 0;
        solids = extrude_component(component, 4 * spec.width, 0, tolerance, electrical ? 1 : 0, used, settings,
                                   error);
        // After a failed extrusion the solids must not be examined.
        if (error.has_error()) return;
        std::erase_if(solids, [&](const std::shared_ptr<Structure3D>& solid) {
            const Bounds3 box = solid->bounds(error);
            // Strict comparisons keep solids that only touch a limit: with limits 100 to 300, a
            // solid from 0 to 100 stays and one from 0 to 99 goes.
            return box.min[2] > spec.limits[1] || box.max[2] < spec.limits[0];
        });
    });
}

PyObject* port_mode_solver(PyObject* self, PyObject* args, PyObject* kwargs) {
    const std::shared_ptr<Port> port = port_snapshot(self);
    if (!port) return nullptr;
    if (port->spec->limits[0] == port->spec->limits[1]) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Port specification must have different lower and upper 'limits' to represent a 2D "
                        "cross-section. Mode solving for 1D ports is not supported.");
        return nullptr;
    }
    static const char* keywords[] = {"frequencies", "mesh_refinement", "group_index", "technology",
                                     "use_angle_rotation", nullptr};
    // These stay null when omitted; for the refinement, an explicit None means the same.
    PyObject *frequencies_arg = nullptr, *refinement_arg = nullptr, *technology_arg = nullptr;
    int group_index = 0, angle_rotation = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OpOp:to_orthovex_mode_solver", const_cast<char**>(keywords),
                                     &frequencies_arg, &refinement_arg, &group_index, &technology_arg,
                                     &angle_rotation))
        return nullptr;
    const std::vector<double> frequencies = parse_double_vector(frequencies_arg, "frequencies", true);
    // Tested before the empty check so that a conversion error keeps its own exception.
    if (PyErr_Occurred()) return nullptr;
    if (frequencies.empty()) {
        PyErr_SetString(PyExc_ValueError, "At least 1 frequency value required.");
        return nullptr;
    }
    // One low value is enough: {1e9, 2e14} counts as electrical although fmax is 2e14.
    const bool electrical = std::any_of(frequencies.begin(), frequencies.end(),
                                        [](double f) { return f < electrical_frequency_limit; });
    // max_element must not be dereferenced on an empty list, which was refused above. The 0.0
    // keeps fmax from going negative.
    const double fmax = std::max(0.0, *std::max_element(frequencies.begin(), frequencies.end()));
    double refinement = zelk::config.default_mesh_refinement;
    if (refinement_arg && refinement_arg != Py_None) {
        refinement = PyFloat_AsDouble(refinement_arg);
        // -1.0 is both a possible value and the error mark of PyFloat_AsDouble, so only the
        // pending exception tells them apart.
        if (refinement == -1.0 && PyErr_Occurred()) return nullptr;
    }
    std::shared_ptr<Technology> technology = technology_from_object(technology_arg);
    if (!technology) return nullptr;

    std::shared_ptr<Component> component;
    std::vector<std::shared_ptr<Structure3D>> solids;
    std::vector<std::shared_ptr<ExtrusionSpec>> used;
    // Allocation can throw, and a C++ exception must not travel through the interpreter's C
    // frames. The component receives the snapshot, not the port held by the Python object.
    if (!guarded([&] {
            component = std::make_shared<Component>("ModeSolver", technology);
            component->add_port(port);
        }))
        return nullptr;
    if (!port_solids(*component, *port, fmax, refinement, electrical, solids, used)) return nullptr;
    // The solids and specs are held by their own shared pointers, so the component can go before
    // the package's Python code runs.
    component.reset();

    const OrthovexClasses& classes = orthovex_classes();
    PyRef structures = PyRef::steal(PyList_New(0));
    if (!structures) return nullptr;
    for (const auto& solid : solids) {
        PyRef geometry = PyRef::steal(structure3d_to_orthovex_geometry(solid));
        if (!geometry) return nullptr;
        PyRef structure = PyRef::steal(orthovex_structure_from_geometry(geometry.get(), solid->medium));
        // PyList_Append takes its own reference, so the PyRef still releases ours at the end of
        // each round.
        if (!structure || PyList_Append(structures.get(), structure.get()) < 0) return nullptr;
    }

    AxisAlignedProperties plane;
    PyRef mode_spec = PyRef::steal(orthovex_mode_spec(*port, frequencies, technology_arg ? technology_arg : Py_None,
                                                      group_index != 0, angle_rotation != 0, plane));
    if (!mode_spec) return nullptr;

    PyRef refinements;
    double max_scale = 1.4;
    // Asks the spec, not the frequencies: an electrical port solved at optical frequencies still
    // gets layer refinements.
    if (port->spec->is_electrical()) {
        // Only specs that have a medium at index 1 are kept, the index also used for the
        // electrical extrusion and background.
        std::erase_if(used, [](const std::shared_ptr<ExtrusionSpec>& spec) { return !spec->media.get(1); });
        // Sorting by the negated thickness puts the thickest layers first: (0, 300) gives -300 and
        // comes before (0, 100) with -100. Equal thicknesses keep their order.
        std::stable_sort(used.begin(), used.end(), [](const auto& a, const auto& b) {
            return a->limits[0] - a->limits[1] < b->limits[0] - b->limits[1];
        });
        const int64_t steps = refinement_layer_steps(refinement);
        refinements = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(used.size())));
        if (!refinements) return nullptr;
        for (size_t i = 0; i < used.size(); ++i) {
            PyObject* item = orthovex_layer_refinement_spec(*used[i], steps, 1);
            if (!item) return nullptr;
            // PyTuple_SET_ITEM takes over the reference, so item is a plain pointer and must not
            // be released here. If a later item fails, the tuple can be freed with its remaining
            // slots still null.
            PyTuple_SET_ITEM(refinements.get(), static_cast<Py_ssize_t>(i), item);
        }
        max_scale = refinement_scale_from_steps(refinement);
    } else {
        refinements = PyRef::steal(PyTuple_New(0));
        if (!refinements) return nullptr;
    }
    Keywords grid;
    grid.set("wavelength", PyFloat_FromDouble(speed_of_light / fmax));
    grid.set("max_scale", PyFloat_FromDouble(max_scale));
    // The same refinement sets the steps per wavelength and the steps over the simulation size.
    grid.set("min_steps_per_wvl", PyFloat_FromDouble(refinement));
    grid.set("min_steps_per_sim_size", PyFloat_FromDouble(refinement));
    grid.borrowed("layer_refinement_specs", refinements.get());
    PyRef grid_spec = PyRef::steal(grid.call(classes.auto_grid.get()));
    if (!grid_spec) return nullptr;

    // Uses the frequency test, like the extrusion, so the background and the solids get media of
    // the same kind.
    const auto background = technology->background_medium(electrical ? 1 : 0);
    PyRef medium = PyRef::steal(OrthovexBaseModel::get_object(background.get(), true));
    if (!medium) return nullptr;

    const std::array<double, 3> center = in_user_units(plane.center);
    const std::array<double, 3> size = in_user_units(plane.size);
    std::array<double, 3> simulation_size = size;
    // The plane is flat along its normal, but the simulation needs depth there. Sum minus largest
    // leaves the smaller side of the section, and half of it is used: a size of (0, 4, 2) gives 6
    // - 4 = 2, halved to 1, so the simulation is (1, 4, 2).
    simulation_size[plane.axis] = (size[0] + size[1] + size[2] - std::max({size[0], size[1], size[2]})) * 0.5;
    Keywords simulation;
    simulation.borrowed("structures", structures.get());
    simulation.borrowed("medium", medium.get());
    simulation.borrowed("grid_spec", grid_spec.get());
    simulation.set("center", user_triple(center));
    simulation.set("size", user_triple(simulation_size));
    simulation.borrowed("boundary_spec", classes.periodic_boundaries.get());
    simulation.set("run_time", PyFloat_FromDouble(1e-12));
    PyRef sim = PyRef::steal(simulation.call(classes.simulation.get()));
    if (!sim) return nullptr;

    Keywords box;
    box.set("center", user_triple(center));
    // The solver's plane keeps the flat size; only the simulation around it was given depth.
    box.set("size", user_triple(size));
    PyRef plane_box = PyRef::steal(box.call(classes.box.get()));
    if (!plane_box) return nullptr;

    const char direction[2] = {plane.direction, 0};
    Keywords solver;
    solver.borrowed("simulation", sim.get());
    solver.borrowed("plane", plane_box.get());
    // The caller's own object is passed on; the converted vector served for the checks and the
    // mode spec.
    solver.borrowed("freqs", frequencies_arg);
    solver.borrowed("mode_spec", mode_spec.get());
    solver.set("direction", PyUnicode_FromString(direction));
    PyRef result = PyRef::steal(solver.call(classes.mode_solver.get()));
    // An object returned alongside a pending exception is dropped, because CPython does not accept
    // both at once.
    if (!result || PyErr_Occurred()) return nullptr;
    return result.release();
}

}  // namespace

// The keyword names and their order in the docstring's first line must follow the parser in
// port_mode_solver, as CPython shows that line as the signature.
std::vector<PyMethodDef> port_mode_solver_methods() {
    return {
        {"to_orthovex_mode_solver", method_cast(port_mode_solver), METH_VARARGS | METH_KEYWORDS,
         "to_orthovex_mode_solver(self, frequencies, mesh_refinement=None, group_index=False, technology=None, "
         "use_angle_rotation=False)\n--\n\n"
         "Mode solver of the simulation package for the port's cross-section.\n\n"
         "The port's waveguide is extruded with the technology, prolonged on\n"
         "both sides of the port plane.\n\n"
         "Args:\n"
         "    frequencies (Sequence[float]): Frequencies in Hz; any below 6 THz\n"
         "      selects the electrical media.\n"
         "    mesh_refinement (float | None): Grid steps per wavelength; the\n"
         "      configured default when None.\n"
         "    group_index (bool): Compute group indices too.\n"
         "    technology (Technology | None): Technology for the extrusion and\n"
         "      the background medium.\n"
         "    use_angle_rotation (bool): Let the package rotate tilted modes.\n\n"
         "Returns:\n    ModeSolver"},
    };
}

}  // namespace zelk::python
