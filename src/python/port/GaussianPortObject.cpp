/*
 * Defines the Python type zelphane.GaussianPort, a Port3D whose mode is a GaussianMode, and ends
 * with two argument converters that have external linkage. The constructor checks and scales its
 * arguments, builds mode and port, and installs the port last; the accessors then work on the mode
 * in place. Waist lengths are doubles in database units. The waist location is stored once, as a
 * position along the input vector, and waist_distance is a signed view of it. The fields method
 * converts its arguments to vectors, copies the port, and fills NumPy arrays without holding the
 * interpreter lock.
 */
#include "port/GaussianPortObject.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "object/CoreCall.hpp"
#include "object/NumpyApi.hpp"
#include "port/Port3DConversions.hpp"
#include "port/Port3DObject.hpp"
#include "object/Units.hpp"

namespace zelk::python {

using zelk::GaussianMode;
using zelk::Port3D;

namespace {

constexpr const char* waist_radius_message = "Argument 'waist_radius' must be positive.";
constexpr const char* field_tolerance_message = "Argument 'field_tolerance' must be strictly between 0 and 1.";
constexpr const char* same_size_message = "Arguments 'frequency' and 'medium' must have the same size.";

// The sign of the largest component (the earlier one on ties) of a vector.
bool dominant_is_positive(const std::array<double, 3>& v) {
    // The strict comparison keeps the earlier axis on ties: (1, -1, 0) picks x and gives true,
    // while (0.6, 0, -0.8) picks z and gives false. A zero vector gives false.
    size_t axis = 0;
    for (size_t i = 1; i < 3; ++i)
        if (std::fabs(v[i]) > std::fabs(v[axis])) axis = i;
    return v[axis] > 0;
}

// Checks and scales a waist radius for both the constructor and the setter; out receives database
// units, without rounding.
bool waist_radius_value(double value, double& out) {
    const double scaled = value * user_to_database;
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // here. Positive infinity passes and is caught by the next test, as is a value that overflows
    // when scaled.
    if (!(scaled > 0)) {
        PyErr_SetString(PyExc_ValueError, waist_radius_message);
        return false;
    }
    if (!std::isfinite(scaled)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'waist_radius' must be finite.");
        return false;
    }
    out = scaled;
    return true;
}

bool field_tolerance_value(double value) {
    // Both bounds are exclusive, and NaN fails both comparisons.
    if (value > 0 && value < 1) return true;
    PyErr_SetString(PyExc_ValueError, field_tolerance_message);
    return false;
}

bool finite_length(double value, const char* name, double& out) {
    // The scaled value is the one tested, so a finite input that overflows in the multiplication
    // is refused as well.
    const double scaled = value * user_to_database;
    if (!std::isfinite(scaled)) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' must be finite.", name);
        return false;
    }
    out = scaled;
    return true;
}

// Nothing touches self until the port has been built, so a failed call leaves the object's earlier
// state alone.
int gaussian_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"center",          "input_vector",   "waist_radius", "waist_position",
                                     "polarization_angle", "field_tolerance", "waist_distance", nullptr};
    // NaN marks a waist argument as not given, which tells it apart from an explicit 0. If neither
    // is given, the waist lies in the port plane, at position 0.
    constexpr double unset = std::numeric_limits<double>::quiet_NaN();
    PyObject* center_arg = nullptr;
    PyObject* input_arg = nullptr;
    PyObject* distance_arg = nullptr;
    double radius = 0, position = unset, angle = 0, tolerance = 1e-3, distance = unset;
    // The $ makes waist_distance keyword-only. It is parsed as an object rather than a double so
    // that None can be accepted.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOd|ddd$O:GaussianPort", const_cast<char**>(keywords),
                                     &center_arg, &input_arg, &radius, &position, &angle, &tolerance, &distance_arg))
        return -1;
    // None, the default the signature shows, leaves the distance unset.
    if (distance_arg && distance_arg != Py_None) {
        distance = PyFloat_AsDouble(distance_arg);
        if (distance == -1.0 && PyErr_Occurred()) return -1;
    }
    std::array<int64_t, 3> center{};
    if (!center_from_python(center_arg, center)) return -1;
    std::array<double, 3> input{};
    if (!parse_vector3(input_arg, "input_vector", true, input)) return -1;
    // The sign is taken from the vector as the caller wrote it, before input_vector_from_python
    // overwrites the same array with the vector the port will get.
    const bool positive = dominant_is_positive(input);
    if (!input_vector_from_python(input_arg, input)) return -1;
    double waist_radius = 0;
    if (!waist_radius_value(radius, waist_radius)) return -1;
    const bool has_position = !std::isnan(position);
    const bool has_distance = !std::isnan(distance);
    double waist_position = 0;
    // Both arguments set the same stored value, so giving both is an error even if they agree.
    if (has_position && has_distance) {
        PyErr_SetString(PyExc_RuntimeError, "Only one of 'waist_position' and 'waist_distance' must be specified.");
        return -1;
    }
    if (has_position && !finite_length(position, "waist_position", waist_position)) return -1;
    if (has_distance) {
        if (!finite_length(distance, "waist_distance", waist_position)) return -1;
        // Converts the distance to a position along the input vector. With input (0, 0, 1) a
        // distance of 2 is stored as position -2; with (0, 0, -1) it is stored as 2. The
        // waist_distance accessors apply the same rule.
        if (positive) waist_position = -waist_position;
    }
    if (!field_tolerance_value(tolerance)) return -1;
    if (!std::isfinite(angle)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'polarization_angle' must be finite.");
        return -1;
    }
    std::shared_ptr<Port3D> port;
    // Construction runs inside guarded, and a false return means failure with the Python error
    // already set. The port is installed only after that.
    if (!guarded([&] {
            port = std::make_shared<Port3D>(
                center, input, std::make_shared<GaussianMode>(waist_radius, waist_position, angle, tolerance),
                current_settings());
        }))
        return -1;
    install_core<Port3D>(self, std::move(port));
    return 0;
}

// Owning, as core_of is: the mode read stays while it is used.
std::shared_ptr<GaussianMode> gaussian_mode_of(PyObject* self) {
    const auto port = core_of<Port3D>(self);
    if (!port) return nullptr;
    // Ownership is shared with the mode holder itself rather than with the port, so the result
    // stays valid even if the port is released meanwhile. A null return relies on core_of having
    // set the error.
    return std::shared_ptr<GaussianMode>(port->mode(), port->gaussian_mode());
}

PyObject* get_waist_radius(PyObject* self, void*) {
    const auto mode = gaussian_mode_of(self);
    return mode ? PyFloat_FromDouble(to_user_units(mode->waist_radius)) : nullptr;
}

int set_waist_radius(PyObject* self, PyObject* value, void*) {
    double v = 0, scaled = 0;
    // Must come before the conversion, because deleting the attribute passes a null value, which
    // PyFloat_AsDouble cannot turn into a number.
    if (reject_delete(value, "waist_radius")) return -1;
    v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    if (!waist_radius_value(v, scaled)) return -1;
    const auto mode = gaussian_mode_of(self);
    if (!mode) return -1;
    // Changes the existing mode in place; the port is not rebuilt, so the checks above are the
    // only ones a new radius goes through.
    mode->waist_radius = scaled;
    return 0;
}

PyObject* get_waist_position(PyObject* self, void*) {
    const auto mode = gaussian_mode_of(self);
    return mode ? PyFloat_FromDouble(to_user_units(mode->waist_position)) : nullptr;
}

int set_waist_position(PyObject* self, PyObject* value, void*) {
    double v = 0;
    if (!finite_double(value, "waist_position", v)) return -1;
    const auto mode = gaussian_mode_of(self);
    if (!mode) return -1;
    mode->waist_position = v * user_to_database;
    return 0;
}

PyObject* get_waist_distance(PyObject* self, void*) {
    // Uses the port rather than gaussian_mode_of, since the sign depends on the port's input
    // vector as well as on the mode.
    const auto port = core_of<Port3D>(self);
    if (!port) return nullptr;
    const double position = to_user_units(port->gaussian_mode()->waist_position);
    // Undoes the sign change of the setter: with input (0, 0, 1), a stored position of -2 reads as
    // distance 2. The distance itself is not stored, so turning the input vector to the opposite
    // sign also flips what is read here.
    return PyFloat_FromDouble(dominant_is_positive(port->input_vector) ? -position : position);
}

int set_waist_distance(PyObject* self, PyObject* value, void*) {
    double v = 0;
    if (!finite_double(value, "waist_distance", v)) return -1;
    const auto port = core_of<Port3D>(self);
    if (!port) return -1;
    // Overwrites the field behind waist_position, so whichever of the two attributes was set last
    // decides the waist location.
    port->gaussian_mode()->waist_position = (dominant_is_positive(port->input_vector) ? -v : v) * user_to_database;
    return 0;
}

PyObject* get_polarization_angle(PyObject* self, void*) {
    const auto mode = gaussian_mode_of(self);
    return mode ? PyFloat_FromDouble(mode->polarization_angle) : nullptr;
}

int set_polarization_angle(PyObject* self, PyObject* value, void*) {
    double v = 0;
    if (!finite_double(value, "polarization_angle", v)) return -1;
    const auto mode = gaussian_mode_of(self);
    if (!mode) return -1;
    // Kept in degrees exactly as given, without wrapping: 450 reads back as 450.
    mode->polarization_angle = v;
    return 0;
}

PyObject* get_field_tolerance(PyObject* self, void*) {
    const auto mode = gaussian_mode_of(self);
    return mode ? PyFloat_FromDouble(mode->field_tolerance) : nullptr;
}

int set_field_tolerance(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "field_tolerance")) return -1;
    const double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    // Applies the same open interval as the constructor, so 0 and 1 themselves are refused and the
    // old tolerance stays.
    if (!field_tolerance_value(v)) return -1;
    const auto mode = gaussian_mode_of(self);
    if (!mode) return -1;
    mode->field_tolerance = v;
    return 0;
}

// These answer num_modes and added_solver_modes, which FiberPort also has, with constants. They
// never look at the object, and their table entries have no setter, so assigning raises
// AttributeError.
PyObject* get_one(PyObject*, void*) { return PyLong_FromLong(1); }
PyObject* get_zero(PyObject*, void*) { return PyLong_FromLong(0); }

// x, y or z of fields: a list of values in database units.
bool coordinates_from_python(PyObject* value, const char* name, std::vector<double>& out) {
    // Borrows the frequency parser for its general rules: a single number becomes a list of one,
    // and empty or non-finite input is refused. Nothing in it is specific to frequencies except
    // its name.
    if (!frequencies_from_python(value, name, out)) return false;
    for (double& v : out) v *= user_to_database;
    return true;
}

// Creates an array whose contents are uninitialized, so the caller must write every element before
// returning it. Any NumPy error is replaced by one MemoryError message.
PyArrayObject* new_array(int dimensions, npy_intp* shape, int type) {
    auto array = reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(dimensions, shape, type));
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    }
    return array;
}

// Works in two phases. All Python arguments are converted first, with the lock held; the
// amplitudes are then computed from plain vectors and a copy of the port.
PyObject* gaussian_fields(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"x", "y", "z", "frequency", "medium", nullptr};
    PyObject *x_arg = nullptr, *y_arg = nullptr, *z_arg = nullptr, *frequency_arg = nullptr, *medium = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O:fields", const_cast<char**>(keywords), &x_arg, &y_arg,
                                     &z_arg, &frequency_arg, &medium))
        return nullptr;
    std::vector<double> x, y, z, frequencies, permittivities;
    if (!coordinates_from_python(x_arg, "x", x) || !coordinates_from_python(y_arg, "y", y) ||
        !coordinates_from_python(z_arg, "z", z))
        return nullptr;
    // The first list whose size is not 1 sets the number of points; if all three hold one value,
    // there is one point. Lists are never empty, as the parser refuses that.
    size_t points = 1;
    for (const auto* values : {&x, &y, &z}) {
        if (values->size() != 1) {
            points = values->size();
            break;
        }
    }
    // Sizes 5, 1 and 5 give five points sharing one y. Sizes 1, 3 and 5 set points to 3, and z is
    // then refused.
    for (const auto* values : {&x, &y, &z}) {
        if (values->size() != 1 && values->size() != points) {
            PyErr_SetString(PyExc_RuntimeError, "Arguments 'x', 'y', and 'z' must have the same size.");
            return nullptr;
        }
    }
    if (!frequencies_from_python(frequency_arg, "frequencies", frequencies)) return nullptr;
    // Has to follow the frequencies, because it produces exactly one permittivity for each of
    // them; the loop over normalization below indexes both by the same f.
    if (!permittivities_from_medium(medium, frequencies, permittivities)) return nullptr;
    // Raises the error for an object without a port, which the direct access to core in the copy
    // below does not test. It follows the argument conversions, since those can run Python code.
    if (!core_of<Port3D>(self)) return nullptr;
    // A copy: the computation runs without the interpreter lock, while other
    // threads may change the port.
    const Port3D port(*as_core_object<Port3D>(self)->core);
    const GaussianMode& mode = *port.gaussian_mode();

    const size_t count = frequencies.size();
    // Rows are points and columns are frequencies, in C order: with 3 frequencies, point 2 at
    // frequency 1 is element 7. The two coefficient arrays reuse the second extent as their only
    // one.
    npy_intp shape[2] = {static_cast<npy_intp>(points), static_cast<npy_intp>(count)};
    PyRef amplitudes = PyRef::steal(reinterpret_cast<PyObject*>(new_array(2, shape, NPY_COMPLEX128)));
    PyRef electric = PyRef::steal(reinterpret_cast<PyObject*>(new_array(1, &shape[1], NPY_DOUBLE)));
    PyRef magnetic = PyRef::steal(reinterpret_cast<PyObject*>(new_array(1, &shape[1], NPY_DOUBLE)));
    npy_intp three = 3;
    PyRef e_vector = PyRef::steal(reinterpret_cast<PyObject*>(new_array(1, &three, NPY_DOUBLE)));
    PyRef h_vector = PyRef::steal(reinterpret_cast<PyObject*>(new_array(1, &three, NPY_DOUBLE)));
    // A failed allocation leaves its PyRef null, so one test covers all the arrays, and those that
    // were created are released on return.
    if (!amplitudes || !electric || !magnetic || !e_vector || !h_vector) return nullptr;

    // The raw data pointers are taken while the lock is still held. The PyRefs keep the arrays
    // alive for as long as these pointers are used.
    auto data = [](const PyRef& array) { return PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())); };
    auto* out = static_cast<std::complex<double>*>(data(amplitudes));
    auto* e_out = static_cast<double*>(data(electric));
    auto* h_out = static_cast<double*>(data(magnetic));
    for (size_t f = 0; f < count; ++f) std::tie(e_out[f], h_out[f]) = mode.normalization(permittivities[f]);
    const auto [e, h] = port.polarization_vectors();
    std::copy(e.begin(), e.end(), static_cast<double*>(data(e_vector)));
    std::copy(h.begin(), h.end(), static_cast<double*>(data(h_vector)));
    // The lambda must not touch Python objects, as other threads may run Python code meanwhile. It
    // works on C++ vectors, the copied port and the raw output buffer.
    if (!without_interpreter([&] { gaussian_amplitudes(port, x, y, z, points, frequencies, permittivities, out); }))
        return nullptr;
    // The tuple takes its own references, and the PyRefs drop theirs on return, which leaves the
    // tuple as the owner of the arrays.
    return PyTuple_Pack(5, amplitudes.get(), electric.get(), magnetic.get(), e_vector.get(), h_vector.get());
}

// As with the fiber port, the part before the "--" line supplies the text signature, and its
// defaults must match the initial values in gaussian_init.
constexpr const char* gaussian_doc =
    "GaussianPort(center, input_vector, waist_radius, waist_position=0, polarization_angle=0, "
    "field_tolerance=1.0e-3, *, waist_distance=None)\n--\n\n"
    "3D port of a free-space Gaussian beam, as used by grating and edge\n"
    "couplers. The port must lie in a homogeneous medium.\n\n"
    "Args:\n"
    "    center (Sequence[float]): Port center (x, y, z).\n"
    "    input_vector (Sequence[float]): Direction in which the beam enters\n"
    "      the component.\n"
    "    waist_radius (float): Beam waist radius (positive).\n"
    "    waist_position (float): Waist position along the input vector,\n"
    "      from the port plane.\n"
    "    polarization_angle (float): Angle of the electric field about the\n"
    "      input vector, in degrees, from the reference polarization.\n"
    "    field_tolerance (float): Relative field magnitude at which the port\n"
    "      plane ends; strictly between 0 and 1.\n"
    "    waist_distance (float | None): The waist location counted along the\n"
    "      dominant global axis instead; exclusive with waist_position.";

constexpr const char* fields_doc =
    "fields(self, x, y, z, frequency, medium=1.0)\n--\n\n"
    "The beam of unit power at points and frequencies.\n\n"
    "Args:\n"
    "    x, y, z (float | Sequence[float]): Point coordinates; a single value\n"
    "      is shared by every point.\n"
    "    frequency (float | Sequence[float]): Frequencies in Hz.\n"
    "    medium: Relative permittivity around the port (a number, one per\n"
    "      frequency, or a medium of the simulation package).\n\n"
    "Returns:\n"
    "    (amplitudes of shape (points, frequencies), electric coefficients,\n"
    "    magnetic coefficients, electric polarization vector, magnetic\n"
    "    polarization vector). The electric field is amplitude x coefficient\n"
    "    x vector, and likewise the magnetic one.";


int prepare_gaussian_port() {
    CoreTypeSpec spec{"zelphane.GaussianPort",
                      gaussian_doc,
                      static_cast<Py_ssize_t>(sizeof(CoreObject<Port3D>)),
                      core_new<Port3D>,
                      core_dealloc<Port3D>,
                      gaussian_init,
                      core_text<Port3D, true>,
                      core_text<Port3D, false>,
                      port3d_richcompare,
                      port3d_methods(),
                      port3d_getset()};
    // The fields method takes keywords and so has a third parameter; method_cast adapts it to the
    // table's function type, and the flags must keep METH_KEYWORDS to match.
    spec.methods.push_back({"fields", method_cast(gaussian_fields), METH_VARARGS | METH_KEYWORDS, fields_doc});
    for (const PyMethodDef& method : gaussian_port_conversion_methods()) spec.methods.push_back(method);
    static char waist_radius_name[] = "waist_radius";
    spec.getset.insert(
        spec.getset.end(),
        {
            {"waist_radius", get_waist_radius, set_waist_radius, "float: Beam waist radius.", waist_radius_name},
            {"waist_position", get_waist_position, set_waist_position,
             "float: Waist position along the input vector, from the port plane.", nullptr},
            {"waist_distance", get_waist_distance, set_waist_distance,
             "float: Waist location along the dominant global axis.", nullptr},
            {"polarization_angle", get_polarization_angle, set_polarization_angle,
             "float: Polarization angle in degrees.", nullptr},
            {"field_tolerance", get_field_tolerance, set_field_tolerance,
             "float: Relative field magnitude at which the port plane ends.", nullptr},
            {"num_modes", get_one, nullptr, "int: Always 1 (read-only).", nullptr},
            {"added_solver_modes", get_zero, nullptr, "int: Always 0 (read-only).", nullptr},
        });
    fill_core_type(gaussian_port_type, std::move(spec));
    return 0;
}

// Binds Port3D a second time, next to FiberPort, under its own type object and TypeId.
RegisterType register_gaussian_port(core_binding<Port3D, port3d_to_python>(&gaussian_port_type, "GaussianPort",
                                                                            prepare_gaussian_port,
                                                                            TypeId::GaussianPort));

}  // namespace

// Accepts one number or a sequence of numbers and writes out only on success. Zero and negative
// values pass, which the coordinates of the fields method need.
bool frequencies_from_python(PyObject* value, const char* name, std::vector<double>& out) {
    std::vector<double> values;
    // A NumPy array also counts as a number in Python's protocol, so arrays and sequences are
    // excluded by name and go to the vector parser instead.
    if (value && PyNumber_Check(value) && !PyArray_Check(value) && !PySequence_Check(value)) {
        const double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) return false;
        values.push_back(v);
    } else {
        values = parse_double_vector(value, name, true);
        // parse_double_vector returns its values directly, so a failure shows only as a pending
        // Python error. No error may be pending when this function is called, or good input would
        // be rejected.
        if (PyErr_Occurred()) return false;
    }
    if (values.empty()) {
        PyErr_Format(PyExc_RuntimeError, "Argument '%s' cannot be empty.", name);
        return false;
    }
    for (double v : values) {
        if (!std::isfinite(v)) {
            PyErr_Format(PyExc_ValueError, "Argument '%s' must hold finite values.", name);
            return false;
        }
    }
    out = std::move(values);
    return true;
}

// Produces one permittivity per frequency from whatever form the medium takes, testing the forms
// in a fixed order. Left out, it counts as 1.0 everywhere; an explicit None is an error. out is
// replaced only when every value has passed the final test for finiteness.
bool permittivities_from_medium(PyObject* medium, const std::vector<double>& frequencies, std::vector<double>& out) {
    const size_t count = frequencies.size();
    std::vector<double> values;
    if (!medium) {
        values.assign(count, 1.0);
    } else if (medium == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, same_size_message);
        // Tested before the number case, so an object that offers eps_comp is asked for its value
        // at each frequency even if it also behaves like a number.
        return false;
    } else if (PyObject_HasAttrString(medium, "eps_comp")) {
        values.reserve(count);
        for (double f : frequencies) {
            PyRef eps = PyRef::steal(PyObject_CallMethod(medium, "eps_comp", "iid", 0, 0, f));
            if (!eps) return false;
            // As with floats, a real part of -1.0 is only a hint of failure. The imaginary part is
            // dropped, so a loss in the medium does not enter the result.
            const Py_complex value = PyComplex_AsCComplex(eps.get());
            if (value.real == -1.0 && PyErr_Occurred()) return false;
            values.push_back(value.real);
        }
    } else if (PyNumber_Check(medium) && !PyArray_Check(medium) && !PySequence_Check(medium)) {
        const double v = PyFloat_AsDouble(medium);
        if (v == -1.0 && PyErr_Occurred()) return false;
        // A plain number applies at every frequency: 2.25 with three frequencies gives 2.25 three
        // times.
        values.assign(count, v);
    } else {
        values = parse_double_vector(medium, "medium", true);
        if (PyErr_Occurred()) return false;
        if (values.size() == 1) values.assign(count, values[0]);
        if (values.size() != count) {
            PyErr_SetString(PyExc_RuntimeError, same_size_message);
            return false;
        }
    }
    for (double v : values) {
        if (!std::isfinite(v)) {
            PyErr_SetString(PyExc_ValueError, "Argument 'medium' must give finite permittivities.");
            return false;
        }
    }
    out = std::move(values);
    return true;
}

}  // namespace zelk::python
