/*
 * Turns fiber and Gaussian ports into monitors, sources, structures and mode solvers of the
 * simulation package. A method with arguments reads them first, then works on a private copy of
 * the port, asks it for an axis-aligned plane and passes that plane's values as keywords to a
 * class from orthovex_classes(). The Gaussian plane depends on frequencies and permittivities,
 * while the fiber plane is computed from empty lists. Lengths leave in user units, and angles are
 * kept in degrees until they are handed to the package's classes in radians. The mode solver
 * builds on the fiber structures and mode specification made here.
 */
#include "port/Port3DConversions.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "component/Component.hpp"
#include "object/CoreCall.hpp"
#include "port/GaussianPortObject.hpp"
#include "object/NumpyApi.hpp"
#include "technology/OrthovexBaseModel.hpp"
#include "object/OrthovexClasses.hpp"
#include "port/Port3DObject.hpp"
#include "technology/PortSpecObject.hpp"
#include "solid/Structure3DBinding.hpp"
#include "technology/TechnologyAccess.hpp"
#include "geometry/Transform.hpp"
#include "object/Config.hpp"
#include "object/Units.hpp"
#include "solid/Extruded.hpp"

namespace zelk::python {

using zelk::AxisAlignedProperties3D;
using zelk::FiberMode;
using zelk::Port3D;

namespace {

// Multiplying by this turns degrees into radians, dividing turns radians into degrees: 90 *
// radians is about 1.5708.
constexpr double radians = std::numbers::pi / 180;
constexpr const char* empty_frequencies_message = "Argument 'frequencies' cannot be empty.";

// A copy of the port: a conversion makes Python objects and calls into the
// simulation package, whose code (or a finaliser) may change the port while
// the conversion reads it.
std::shared_ptr<Port3D> port_of(PyObject* self) {
    // A null core ends the call before the copy is tried. The copy allocates and may throw, so it
    // runs inside guarded, which keeps a C++ exception from crossing into the Python interpreter.
    const auto port = core_of<Port3D>(self);
    if (!port) return nullptr;
    std::shared_ptr<Port3D> copy;
    if (!guarded([&] { copy = std::make_shared<Port3D>(*port); })) return nullptr;
    return copy;
}

// Reads the frequencies and refuses an empty list, so callers may rely on at least one value after
// a true result. The exception type and message are parameters because the mode solver reports an
// empty list as ValueError and the other methods as RuntimeError.
bool frequency_list(PyObject* value, std::vector<double>& out, PyObject* empty_error, const char* empty_message) {
    out = parse_double_vector(value, "frequencies", true);
    // The parser returns a plain vector, so the Python error indicator is the sign of failure. It
    // is tested before emptiness; otherwise the empty-list message could replace the real parsing
    // error.
    if (PyErr_Occurred()) return false;
    if (out.empty()) {
        PyErr_SetString(empty_error, empty_message);
        return false;
    }
    return true;
}

// Returns a new reference to a tuple of three floats, or null with a Python error.
PyObject* triple_in_user_units(const std::array<double, 3>& v) {
    return Py_BuildValue("(ddd)", to_user_units(v[0]), to_user_units(v[1]), to_user_units(v[2]));
}

// The direction is a single char with no terminating zero, so the length 1 is passed explicitly; a
// function that reads a C string would run past it.
PyObject* direction_text(const AxisAlignedProperties3D& plane) {
    return PyUnicode_FromStringAndSize(&plane.direction, 1);
}

// Builds a new float64 array that shares no memory with the port, so writing to it from Python
// changes nothing in the core.
PyObject* array_in_user_units(const std::array<double, 3>& v) {
    npy_intp size = 3;
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
    if (!array) {
        // NumPy's own error is dropped so that the caller gets one fixed MemoryError.
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (size_t i = 0; i < 3; ++i) data[i] = to_user_units(v[i]);
    return array;
}

// --- Gaussian ports

bool gaussian_plane(PyObject* self, PyObject* frequencies_arg, PyObject* medium, AxisAlignedProperties3D& plane,
                    std::shared_ptr<Port3D>& port) {
    // Arguments are converted before the port is copied. Conversion can run Python code that
    // changes the port, and copying afterwards means the plane and the mode are both read from the
    // state left by that code. The copy goes back through `port` so that the caller takes the
    // beam's mode from the same snapshot as the plane.
    std::vector<double> frequencies, permittivities;
    if (!frequency_list(frequencies_arg, frequencies, PyExc_RuntimeError, empty_frequencies_message)) return false;
    if (!permittivities_from_medium(medium, frequencies, permittivities)) return false;
    port = port_of(self);
    if (!port) return false;
    return guarded([&] { plane = port->axis_aligned_properties(frequencies, permittivities); });
}

PyObject* gaussian_axis_aligned(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "medium", nullptr};
    PyObject *frequencies = nullptr, *medium = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:_axis_aligned_properties", const_cast<char**>(keywords),
                                     &frequencies, &medium))
        return nullptr;
    // Theta and phi are returned in degrees here, unlike the radians that the monitor and source
    // receive.
    AxisAlignedProperties3D plane;
    std::shared_ptr<Port3D> port;
    if (!gaussian_plane(self, frequencies, medium, plane, port)) return nullptr;
    PyRef center = PyRef::steal(array_in_user_units(plane.center));
    PyRef size = PyRef::steal(array_in_user_units(plane.size));
    if (!center || !size) return nullptr;
    // "O" takes a reference of its own while the PyRefs drop theirs on return; "N" takes over the
    // new string. Using "O" for the string would leak it. If the string could not be made, the
    // null makes Py_BuildValue fail with the pending error.
    return Py_BuildValue("(OONdd)", center.get(), size.get(), direction_text(plane), plane.theta, plane.phi);
}

// The beam keywords shared by the Gaussian monitor and source.
void gaussian_beam_keywords(Keywords& k, const Port3D& port, const AxisAlignedProperties3D& plane) {
    // The mode is dereferenced without a test, so the port must hold a Gaussian mode.
    const GaussianMode& mode = *port.gaussian_mode();
    // The waist distance is signed along the beam direction, hence the flip below: a waist
    // position of 2 gives -2 for direction '+' and 2 for direction '-'.
    const double position = to_user_units(mode.waist_position);
    k.set("angle_theta", PyFloat_FromDouble(plane.theta * radians))
        .set("angle_phi", PyFloat_FromDouble(plane.phi * radians))
        .set("pol_angle", PyFloat_FromDouble(mode.polarization_angle * radians))
        .set("waist_radius", PyFloat_FromDouble(to_user_units(mode.waist_radius)))
        .set("waist_distance", PyFloat_FromDouble(plane.direction == '+' ? -position : position));
}

PyObject* gaussian_monitor(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "name", "medium", nullptr};
    PyObject *frequencies = nullptr, *name = nullptr, *medium = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:to_orthovex_monitor", const_cast<char**>(keywords),
                                     &frequencies, &name, &medium))
        return nullptr;
    AxisAlignedProperties3D plane;
    std::shared_ptr<Port3D> port;
    // This also validates the frequencies, so the caller's own object can be passed on below as
    // "freqs" without building a new list.
    if (!gaussian_plane(self, frequencies, medium, plane, port)) return nullptr;
    Keywords k;
    // borrowed is used for objects that someone else keeps a reference to, here the call's
    // arguments; set is given newly created references. Mixing them up would leak an object or
    // release it once too often.
    k.borrowed("name", name)
        .borrowed("freqs", frequencies)
        .set("center", triple_in_user_units(plane.center))
        .set("size", triple_in_user_units(plane.size));
    gaussian_beam_keywords(k, *port, plane);
    return k.call(orthovex_classes().overlap_monitor.get());
}

PyObject* gaussian_source(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "name", "medium", nullptr};
    // The name is optional and starts as None, so the keyword is passed even when the caller gives
    // no name. The medium stays null when omitted, which permittivities_from_medium reads as 1 at
    // each frequency.
    PyObject *frequencies = nullptr, *name = Py_None, *medium = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:to_orthovex_source", const_cast<char**>(keywords),
                                     &frequencies, &name, &medium))
        return nullptr;
    AxisAlignedProperties3D plane;
    std::shared_ptr<Port3D> port;
    if (!gaussian_plane(self, frequencies, medium, plane, port)) return nullptr;
    // gaussian_plane keeps its parsed list to itself, so the frequencies are parsed again for the
    // pulse.
    std::vector<double> list = parse_double_vector(frequencies, "frequencies", true);
    if (PyErr_Occurred()) return nullptr;
    // orthovex_source_time fills the count as it builds the pulse, so it has to run before
    // "num_freqs" is set.
    int64_t count = 0;
    PyRef pulse = PyRef::steal(orthovex_source_time(list, count));
    if (!pulse) return nullptr;
    Keywords k;
    // The pulse stays owned by its PyRef, which lives until after the call at the end.
    k.borrowed("source_time", pulse.get())
        .set("num_freqs", PyLong_FromLongLong(count))
        .set("center", triple_in_user_units(plane.center))
        .set("size", triple_in_user_units(plane.size))
        .set("direction", direction_text(plane));
    gaussian_beam_keywords(k, *port, plane);
    k.borrowed("name", name);
    return k.call(orthovex_classes().gaussian_beam.get());
}

// --- Fiber ports

PyObject* fiber_axis_aligned(PyObject* self, PyObject*) {
    // No arguments are involved: the fiber plane follows from the port alone, so both lists passed
    // to the core are empty.
    auto port = port_of(self);
    if (!port) return nullptr;
    AxisAlignedProperties3D plane;
    if (!guarded([&] { plane = port->axis_aligned_properties({}, {}); })) return nullptr;
    PyRef center = PyRef::steal(array_in_user_units(plane.center));
    PyRef size = PyRef::steal(array_in_user_units(plane.size));
    if (!center || !size) return nullptr;
    return Py_BuildValue("(OONddd)", center.get(), size.get(), direction_text(plane), plane.theta, plane.phi,
                         to_user_units(plane.extrusion_length));
}

// Extrudes each entry of the cross-section, turns it from the z axis to the input vector and moves
// it to the port center. Returns a new list in the order of the cross-section, or null with a
// Python error. The port must hold a fiber mode and must not change during the call, so callers
// pass the copy made by port_of.
PyObject* fiber_structures(const Port3D& port) {
    const FiberMode& mode = *port.fiber_mode();
    const AxisAlignedProperties3D plane = port.axis_aligned_properties({}, {});
    const auto& v = port.input_vector;
    // Theta is the angle from +z and phi the turn about z that follows it. For the input vector
    // (1, 0, 0) both are 90: the first turn, about x, takes +z to -y, and the second, about z,
    // takes -y to +x. The clamp matters because rounding can push a unit component just past 1,
    // where acos returns NaN.
    const double theta = std::acos(std::clamp(v[2], -1.0, 1.0)) / radians;
    const double phi = std::atan2(v[0], -v[1]) / radians;
    const int64_t length = plane.extrusion_length;
    // The lower limit is negative when the extrusion reaches behind the port, hence the sign
    // change: a limit of -5 with a plane length of 8 gives 5 < 8 and a warning. PyErr_WarnEx
    // returns a negative value when the warning filters turn warnings into exceptions, and only
    // then does the conversion stop.
    if (-mode.extrusion_limits[0] < length &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "FiberPort lower extrusion limit is too high to build an axis aligned mode solver. Structures "
                     "might be partially missing from the mode solving plane.",
                     1) < 0)
        return nullptr;
    // The same test for the far end, without the sign change: an upper limit of 5 with a length of
    // 8 warns. Both warnings can appear in one call.
    if (mode.extrusion_limits[1] < length &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "FiberPort upper extrusion limit is too small to build an axis aligned mode solver. Structures "
                     "might be partially missing from the mode solving plane.",
                     1) < 0)
        return nullptr;
    // The port is a copy of its own (port_of): the package's calls cannot
    // change it.
    const std::vector<FiberMode::Entry>& entries = mode.cross_section;
    const std::array<int64_t, 2> limits = mode.extrusion_limits;
    // The list starts with null slots that are filled in order. An early return releases it partly
    // filled, which Python's list deallocation allows.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < entries.size(); ++i) {
        std::shared_ptr<Structure3D> solid;
        if (!guarded([&] {
                solid = std::make_shared<Extruded>(entries[i].second, entries[i].first, limits,
                                                   std::array<int64_t, 2>{0, 0}, 2);
            }))
            return nullptr;
        // Each step replaces the previous geometry, and the PyRef releases the old one once the
        // new one exists.
        PyRef geometry = PyRef::steal(structure3d_to_orthovex_geometry(solid));
        if (!geometry) return nullptr;
        // The order is fixed: the tilt about x, the turn about z, then the move. Rotations do not
        // commute, and turning after the move would also swing the shape's position, since no
        // rotation center is passed.
        geometry = PyRef::steal(orthovex_rotated(geometry.get(), 0, theta));
        if (!geometry) return nullptr;
        geometry = PyRef::steal(orthovex_rotated(geometry.get(), 2, phi));
        if (!geometry) return nullptr;
        geometry = PyRef::steal(orthovex_translated(geometry.get(), to_user_units(port.center[0]),
                                                    to_user_units(port.center[1]),
                                                    to_user_units(port.center[2])));
        if (!geometry) return nullptr;
        PyObject* structure = orthovex_structure_from_geometry(geometry.get(), entries[i].second);
        if (!structure) return nullptr;
        // PyList_SET_ITEM takes over the reference, so the structure must not be released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), structure);
    }
    return list.release();
}

PyObject* fiber_to_structures(PyObject* self, PyObject*) {
    auto port = port_of(self);
    return port ? fiber_structures(*port) : nullptr;
}

// One frequency below the limit marks the whole list as electrical: a list with one value below
// and one above gives true. The result picks which background medium of the technology is used.
bool is_electrical(const std::vector<double>& frequencies) {
    return std::any_of(frequencies.begin(), frequencies.end(), [](double f) { return f < electrical_frequency_limit; });
}

// Polarization 1 filters on the TE fraction and 2 on the TM fraction, both with reference 0.5.
// Other values set no filter, and the specification is made with the package's defaults.
PyObject* mode_sort_spec(int32_t polarization) {
    Keywords k;
    if (polarization == 1 || polarization == 2) {
        k.set("filter_key", PyUnicode_FromString(polarization == 1 ? "TE_fraction" : "TM_fraction"))
            .set("filter_reference", PyFloat_FromDouble(0.5));
    }
    return k.call(orthovex_classes().mode_sort_spec.get());
}

// The package's mode specification of a fiber port; null with a Python error.
PyObject* fiber_mode_spec(const Port3D& port, const AxisAlignedProperties3D& plane,
                          const std::vector<double>& frequencies, PyObject* technology, bool group_index,
                          bool angle_rotation) {
    const FiberMode& mode = *port.fiber_mode();
    // A target index of 0 means that none was chosen. It is then derived from the background and
    // cross-section media at the given frequencies, and the technology is looked up only in that
    // case.
    double target = mode.target_neff;
    if (target == 0) {
        std::shared_ptr<Technology> tech = technology_from_object(technology);
        if (!tech) return nullptr;
        // Holds a reference to each model until the index is computed. The background comes first,
        // then the media in cross-section order.
        std::vector<PyRef> media;
        const auto background = tech->background_medium(is_electrical(frequencies) ? 1 : 0);
        for (const zelk::Medium* medium : {background.get()}) {
            PyObject* model = OrthovexBaseModel::get_object(medium, true);
            if (!model) return nullptr;
            media.push_back(PyRef::steal(model));
        }
        for (const auto& entry : mode.cross_section) {
            PyObject* model = OrthovexBaseModel::get_object(entry.second.get(), true);
            if (!model) return nullptr;
            media.push_back(PyRef::steal(model));
        }
        target = max_media_index(media, frequencies);
        // The index is a plain number that cannot signal failure, so the error indicator is
        // checked before it is used.
        if (PyErr_Occurred()) return nullptr;
    }
    // Rotation by the package needs the caller's request, a tilted plane and an azimuth along an
    // axis. Theta 10 with phi 90 turns it on, theta 10 with phi 45 leaves it off, and theta 0
    // leaves it off for whatever phi.
    bool rotation = false;
    if (angle_rotation && !is_multiple_of(plane.theta, 0, 360)) rotation = is_multiple_of(plane.phi, 0, 90);
    Keywords k;
    // The added modes are computed along with the port's own, but fiber_source accepts only an
    // index below mode.modes, so they cannot be launched from there.
    k.set("num_modes", PyLong_FromUnsignedLong(mode.modes + mode.added_modes))
        .set("target_neff", PyFloat_FromDouble(target))
        .set("sort_spec", mode_sort_spec(mode.polarization))
        .set("angle_theta", PyFloat_FromDouble(plane.theta * radians))
        .set("angle_phi", PyFloat_FromDouble(plane.phi * radians))
        .set("group_index_step", PyBool_FromLong(group_index))
        .set("angle_rotation", PyBool_FromLong(rotation))
        .set("precision", PyUnicode_FromString("double"));
    return k.call(orthovex_classes().mode_spec.get());
}

PyObject* fiber_monitor(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "name", "use_angle_rotation", "technology", nullptr};
    PyObject *frequencies_arg = nullptr, *name = nullptr, *technology = nullptr;
    // The "p" format writes a C int, so this must not be a bool.
    int angle_rotation = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|pO:to_orthovex_monitor", const_cast<char**>(keywords),
                                     &frequencies_arg, &name, &angle_rotation, &technology))
        return nullptr;
    std::vector<double> frequencies;
    if (!frequency_list(frequencies_arg, frequencies, PyExc_RuntimeError, empty_frequencies_message)) return nullptr;
    auto port = port_of(self);
    if (!port) return nullptr;
    // The plane and the mode specification come from the same copy, so the monitor's size and its
    // angles agree even if Python code changes the port meanwhile.
    const AxisAlignedProperties3D plane = port->axis_aligned_properties({}, {});
    PyRef spec = PyRef::steal(fiber_mode_spec(*port, plane, frequencies, technology, false, angle_rotation != 0));
    if (!spec) return nullptr;
    Keywords k;
    // The caller's object is passed on, while the parsed vector serves only for validation and for
    // the mode specification.
    k.borrowed("freqs", frequencies_arg)
        .borrowed("mode_spec", spec.get())
        .set("store_fields_direction", direction_text(plane))
        .set("center", triple_in_user_units(plane.center))
        .set("size", triple_in_user_units(plane.size))
        .borrowed("name", name);
    return k.call(orthovex_classes().mode_monitor.get());
}

PyObject* fiber_source(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "mode_index", "name", "use_angle_rotation", "technology", nullptr};
    PyObject *frequencies_arg = nullptr, *name = Py_None, *technology = nullptr;
    int mode_index = 0, angle_rotation = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|iOpO:to_orthovex_source", const_cast<char**>(keywords),
                                     &frequencies_arg, &mode_index, &name, &angle_rotation, &technology))
        return nullptr;
    std::vector<double> frequencies;
    if (!frequency_list(frequencies_arg, frequencies, PyExc_RuntimeError, empty_frequencies_message)) return nullptr;
    auto port = port_of(self);
    if (!port) return nullptr;
    // The limit is the port's own mode count, without the added modes. With 2 modes, index 1 is
    // accepted and index 2 raises "out of range 0 - 1".
    const uint32_t modes = port->fiber_mode()->modes;
    if (mode_index < 0 || static_cast<uint32_t>(mode_index) >= modes) {
        // The count is widened to a signed type before 1 is subtracted; in uint32_t a count of 0
        // would wrap to 4294967295.
        PyErr_Format(PyExc_ValueError, "Argument 'mode_index' out of range 0 - %lld.",
                     static_cast<long long>(modes) - 1);
        return nullptr;
    }
    const AxisAlignedProperties3D plane = port->axis_aligned_properties({}, {});
    PyRef spec = PyRef::steal(fiber_mode_spec(*port, plane, frequencies, technology, false, angle_rotation != 0));
    if (!spec) return nullptr;
    // The count is an output of orthovex_source_time and is read only after the pulse has been
    // built.
    int64_t count = 0;
    PyRef pulse = PyRef::steal(orthovex_source_time(frequencies, count));
    if (!pulse) return nullptr;
    Keywords k;
    k.borrowed("mode_spec", spec.get())
        .borrowed("source_time", pulse.get())
        .set("center", triple_in_user_units(plane.center))
        .set("size", triple_in_user_units(plane.size))
        .set("direction", direction_text(plane))
        .set("mode_index", PyLong_FromLong(mode_index))
        .set("num_freqs", PyLong_FromLongLong(count))
        .borrowed("name", name);
    return k.call(orthovex_classes().mode_source.get());
}

// Assembles a small simulation around the port plane and a mode solver on that plane. The parts
// are built in order of dependence: mode specification, structures, grid, background medium,
// simulation, plane box, solver. Each is held by a PyRef, so a failure at one step releases the
// earlier ones.
PyObject* fiber_mode_solver(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "mesh_refinement", "group_index", "technology",
                                     "use_angle_rotation", nullptr};
    PyObject *frequencies_arg = nullptr, *refinement_arg = nullptr, *technology = nullptr;
    int group_index = 0, angle_rotation = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OpOp:to_orthovex_mode_solver", const_cast<char**>(keywords),
                                     &frequencies_arg, &refinement_arg, &group_index, &technology, &angle_rotation))
        return nullptr;
    std::vector<double> frequencies;
    if (!frequency_list(frequencies_arg, frequencies, PyExc_ValueError, "At least 1 frequency value required."))
        return nullptr;
    // max_element is dereferenced directly, which holds because frequency_list has already refused
    // an empty list.
    const double fmax = std::max(0.0, *std::max_element(frequencies.begin(), frequencies.end()));
    double refinement = zelk::config.default_mesh_refinement;
    // Omitted and None both keep the configured default.
    if (refinement_arg && refinement_arg != Py_None) {
        refinement = PyFloat_AsDouble(refinement_arg);
        // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a possible input, so only the
        // error indicator tells the two apart.
        if (refinement == -1.0 && PyErr_Occurred()) return nullptr;
    }
    // The technology is resolved here for the background medium of the simulation, whether or not
    // the port sets a target index. fiber_mode_spec takes the Python object and resolves it again
    // when it needs it.
    std::shared_ptr<Technology> tech = technology_from_object(technology);
    if (!tech) return nullptr;
    auto port = port_of(self);
    if (!port) return nullptr;
    const AxisAlignedProperties3D plane = port->axis_aligned_properties({}, {});
    PyRef spec =
        PyRef::steal(fiber_mode_spec(*port, plane, frequencies, technology, group_index != 0, angle_rotation != 0));
    if (!spec) return nullptr;
    PyRef structures = PyRef::steal(fiber_structures(*port));
    if (!structures) return nullptr;

    Keywords grid;
    // The highest frequency gives the shortest wavelength, so the grid is fine enough for the
    // whole list: 2e14 Hz gives about 1.5. The refinement also sets the minimum number of steps
    // across the simulation, which matters when the domain is small compared with the wavelength.
    grid.set("wavelength", PyFloat_FromDouble(2.99792458e14 / fmax))
        .set("min_steps_per_wvl", PyFloat_FromDouble(refinement))
        .set("min_steps_per_sim_size", PyFloat_FromDouble(refinement));
    PyRef grid_spec = PyRef::steal(grid.call(orthovex_classes().auto_grid.get()));
    if (!grid_spec) return nullptr;
    const auto background = tech->background_medium(is_electrical(frequencies) ? 1 : 0);
    PyRef medium = PyRef::steal(OrthovexBaseModel::get_object(background.get(), true));
    if (!medium) return nullptr;

    // The domain needs thickness along the plane's normal, so half the sum of the sizes is used
    // there. A plane of size (10, 6, 0) with axis 2 gives a domain of (10, 6, 8). The plane box
    // below keeps the flat size.
    std::array<double, 3> simulation_size = plane.size;
    simulation_size[plane.axis] = 0.5 * (plane.size[0] + plane.size[1] + plane.size[2]);
    Keywords simulation;
    simulation.borrowed("structures", structures.get())
        .borrowed("medium", medium.get())
        .borrowed("grid_spec", grid_spec.get())
        .set("center", triple_in_user_units(plane.center))
        .set("size", triple_in_user_units(simulation_size))
        .set("run_time", PyFloat_FromDouble(1e-12));
    PyRef sim = PyRef::steal(simulation.call(orthovex_classes().simulation.get()));
    // A pending error counts as failure even when an object came back, so the next calls into
    // Python do not run with an exception set.
    if (!sim || PyErr_Occurred()) return nullptr;
    Keywords box;
    box.set("center", triple_in_user_units(plane.center)).set("size", triple_in_user_units(plane.size));
    PyRef plane_box = PyRef::steal(box.call(orthovex_classes().box.get()));
    if (!plane_box) return nullptr;
    Keywords solver;
    solver.borrowed("simulation", sim.get())
        .borrowed("plane", plane_box.get())
        .borrowed("freqs", frequencies_arg)
        .borrowed("mode_spec", spec.get())
        .set("direction", direction_text(plane));
    PyObject* result = solver.call(orthovex_classes().mode_solver.get());
    // Returning an object while an exception is set makes the interpreter raise SystemError. The
    // result is released and null returned, so the original error reaches the caller.
    if (result && PyErr_Occurred()) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

constexpr const char* frequencies_doc_line = "    frequencies (Sequence[float]): Frequencies in Hz.\n";

}  // namespace

// PyMethodDef keeps bare pointers to its texts, so the joined strings are static and live as long
// as the process; with local strings the docs would dangle. The first line of each text, up to
// "--", is the signature Python reads for introspection. The list has no null entry at its end,
// which a tp_methods table needs.
std::vector<PyMethodDef> fiber_port_conversion_methods() {
    static const std::string monitor_doc = std::string(
        "to_orthovex_monitor(self, frequencies, name, use_angle_rotation=False, technology=None)\n--\n\n"
        "Mode monitor of the simulation package on the port plane.\n\nArgs:\n") + frequencies_doc_line +
        "    name (str): Monitor name.\n"
        "    use_angle_rotation (bool): Let the package rotate tilted modes.\n"
        "    technology (Technology | None): Background media for the target\n"
        "      index when the port sets none.";
    static const std::string source_doc = std::string(
        "to_orthovex_source(self, frequencies, mode_index=0, name=None, use_angle_rotation=False, "
        "technology=None)\n--\n\nMode source of the simulation package on the port plane.\n\nArgs:\n") +
        frequencies_doc_line +
        "    mode_index (int): Mode to launch, below num_modes.\n"
        "    name (str | None): Source name.\n"
        "    use_angle_rotation (bool): Let the package rotate tilted modes.\n"
        "    technology (Technology | None): Background media for the target\n"
        "      index when the port sets none.";
    static const std::string solver_doc = std::string(
        "to_orthovex_mode_solver(self, frequencies, mesh_refinement=None, group_index=False, technology=None, "
        "use_angle_rotation=False)\n--\n\nMode solver of the simulation package for the port's cross-section.\n\n"
        "Args:\n") + frequencies_doc_line +
        "    mesh_refinement (float | None): Grid steps per wavelength.\n"
        "    group_index (bool): Compute group indices too.\n"
        "    technology (Technology | None): Background medium.\n"
        "    use_angle_rotation (bool): Let the package rotate tilted modes.";
    return {
        {"_axis_aligned_properties", fiber_axis_aligned, METH_NOARGS,
         "_axis_aligned_properties(self)\n--\n\n"
         "(center, size, direction, theta, phi, extrusion length) of the axis-aligned plane."},
        {"to_orthovex_structures", fiber_to_structures, METH_NOARGS,
         "to_orthovex_structures(self)\n--\n\nThe cross-section extruded, turned and placed along the port, as "
         "structures of the simulation package."},
        {"to_orthovex_monitor", method_cast(fiber_monitor), METH_VARARGS | METH_KEYWORDS, monitor_doc.c_str()},
        {"to_orthovex_source", method_cast(fiber_source), METH_VARARGS | METH_KEYWORDS, source_doc.c_str()},
        {"to_orthovex_mode_solver", method_cast(fiber_mode_solver), METH_VARARGS | METH_KEYWORDS, solver_doc.c_str()},
    };
}

// These texts are plain literals and need no static strings. As in the fiber list, there is no
// closing null entry. The two-argument and keyword functions go through method_cast because
// PyMethodDef has a single function pointer type.
std::vector<PyMethodDef> gaussian_port_conversion_methods() {
    return {
        {"_axis_aligned_properties", method_cast(gaussian_axis_aligned), METH_VARARGS | METH_KEYWORDS,
         "_axis_aligned_properties(self, frequencies, medium=1.0)\n--\n\n"
         "(center, size, direction, theta, phi) of the axis-aligned plane that holds the beam."},
        {"to_orthovex_monitor", method_cast(gaussian_monitor), METH_VARARGS | METH_KEYWORDS,
         "to_orthovex_monitor(self, frequencies, name, medium=1.0)\n--\n\n"
         "Gaussian overlap monitor of the simulation package on the port plane.\n\nArgs:\n"
         "    frequencies (Sequence[float]): Frequencies in Hz.\n"
         "    name (str): Monitor name.\n"
         "    medium: Relative permittivity around the port."},
        {"to_orthovex_source", method_cast(gaussian_source), METH_VARARGS | METH_KEYWORDS,
         "to_orthovex_source(self, frequencies, name=None, medium=1.0)\n--\n\n"
         "Gaussian beam source of the simulation package on the port plane.\n\nArgs:\n"
         "    frequencies (Sequence[float]): Frequencies in Hz.\n"
         "    name (str | None): Source name.\n"
         "    medium: Relative permittivity around the port."},
    };
}

}  // namespace zelk::python
