/*
 * Defines the Python type for interpolators: construction from Python data, attribute access,
 * copying and the build of the scipy evaluator. Construction reads x, then y against the sample
 * count of x, then the names against its dimension; it widens a lone sample, sorts one-parameter
 * samples and installs the finished core before building the evaluator. The evaluator belongs to
 * the Python object and not to the core, so it must be dropped when the core is replaced, and an
 * object made around an existing core starts without one.
 */
#include "object/InterpolatorObject.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <string>
#include <type_traits>

#include "object/Converters.hpp"
#include "object/CopiedItems.hpp"
#include "object/EntryGuard.hpp"
#include "object/NumpyApi.hpp"
#include "object/Registry.hpp"
#include "object/DeepCopyMap.hpp"

namespace zelk::python {

using zelk::Interpolator;
using zelk::InterpolatorValues;

namespace {

static_assert(std::is_standard_layout_v<InterpolatorObject>, "the call entry offset must be well defined");

constexpr const char* array_failure = "Unable to create return array.";

InterpolatorObject* as_interpolator_object(PyObject* self) { return reinterpret_cast<InterpolatorObject*>(self); }

// Completes the object for every way of creating it, interpolator_to_python included, which passes
// null arguments. No constructor runs for the extra members, so the evaluator is constructed in
// place before anything can assign or destroy it. The call entry is stored per object and must be
// set here, or a call would have no function to reach.
PyObject* interpolator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = core_new<Interpolator>(type, args, kwargs);
    if (!self) return nullptr;
    auto object = as_interpolator_object(self);
    new (&object->evaluator) PyRef();
    object->vectorcall = guarded_entry<interpolator_vectorcall>;
    return self;
}

// The evaluator was built by placement new, so its destructor is called by hand, before
// core_dealloc gives up the object it lies in.
void interpolator_dealloc(PyObject* self) {
    as_interpolator_object(self)->evaluator.~PyRef();
    core_dealloc<Interpolator>(self);
}

// The sample points read as N points of P values, point after point.
struct Samples {
    // Values per point, P; 1 for a flat x.
    size_t dimension = 0;
    size_t count = 0;
    std::vector<double> points;
};

// The flat reading is tried first: [0, 1, 2] gives dimension 1 and count 3. Only when it fails is
// x read as points: [[0, 0], [1, -1], [2, 0]] gives dimension 2, count 3 and the values 0, 0, 1,
// -1, 2, 0.
bool samples_from_python(PyObject* x, Samples& samples) {
    std::vector<double> flat = parse_double_vector(x, "x", true);
    if (!PyErr_Occurred()) {
        if (flat.empty()) {
            PyErr_SetString(PyExc_RuntimeError, "Independent variable 'x' cannot be empty.");
            return false;
        }
        samples.dimension = 1;
        samples.count = flat.size();
        samples.points = std::move(flat);
        return true;
    }
    // Not a flat list of numbers: a sequence of points.
    if (conversion_is_final() || !clear_conversion_failure()) return false;
    if (!PySequence_Check(x)) {
        PyErr_SetString(PyExc_TypeError, "'x' must be a sequence.");
        return false;
    }
    Py_ssize_t count = PySequence_Size(x);
    if (count < 0) return false;
    if (count < 1) {
        PyErr_SetString(PyExc_RuntimeError, "Independent variable 'x' must have at least 1 sample.");
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(x, i));
        if (!item) return false;
        std::vector<double> point = parse_double_vector(item.get(), "x[i]", true);
        if (PyErr_Occurred()) return false;
        if (i == 0) {
            // The first point fixes the dimension; each later one must match it, or the flat
            // layout could no longer be cut into points.
            samples.dimension = point.size();
            if (samples.dimension < 1) {
                PyErr_SetString(PyExc_RuntimeError, "Independent variable 'x' must have at least 1 dimension.");
                return false;
            }
            samples.points.reserve(samples.dimension * static_cast<size_t>(count));
        } else if (point.size() != samples.dimension) {
            PyErr_SetString(PyExc_RuntimeError, "All samples in 'x' must have the same dimension.");
            return false;
        }
        samples.points.insert(samples.points.end(), point.begin(), point.end());
    }
    samples.count = static_cast<size_t>(count);
    return true;
}

// One dependent variable: real when every value is a real number, complex
// otherwise. On failure the error of the complex reading is left set.
bool interpolator_values_from_python(PyObject* object, InterpolatorValues& out) {
    std::vector<double> real = parse_double_vector(object, "y", true);
    if (!PyErr_Occurred()) {
        // Real values are kept in the complex vector with a zero imaginary part; the flag tells
        // readers to use one column and to leave that part out.
        out.values.assign(real.begin(), real.end());
        out.real = true;
        return true;
    }
    if (conversion_is_final() || !clear_conversion_failure()) return false;
    // The complex reading starts again from the first item, so [1, 2j] becomes 1+0j and 2j,
    // complex as a whole.
    out.values = complex_vector_from_object(object, "y", true);
    out.real = false;
    return !PyErr_Occurred();
}

// y is first read as the values of one variable, then as a sequence of variables. scalar_value
// records which reading held, and the two differ even for one variable: [1, 2] makes calls return
// a number or a (K,) array, [[1, 2]] arrays with an axis for the variables. Each variable is real
// or complex on its own.
bool dependent_values_from_python(PyObject* y, size_t count, std::vector<InterpolatorValues>& values,
                                  bool& scalar_value) {
    InterpolatorValues single;
    if (interpolator_values_from_python(y, single)) {
        if (single.values.size() != count) {
            PyErr_SetString(PyExc_RuntimeError, "'x' and 'y' must have the same length.");
            return false;
        }
        values.push_back(std::move(single));
        scalar_value = true;
        return true;
    }
    if (conversion_is_final() || !clear_conversion_failure()) return false;
    if (!PySequence_Check(y)) {
        PyErr_SetString(PyExc_TypeError, "'y' must be a sequence.");
        return false;
    }
    Py_ssize_t size = PySequence_Size(y);
    if (size < 0) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(y, i));
        if (!item) return false;
        InterpolatorValues variable;
        if (!interpolator_values_from_python(item.get(), variable)) return false;
        if (variable.values.size() != count) {
            PyErr_SetString(PyExc_RuntimeError, "Each 'y' value sequence must have the same size as 'x'.");
            return false;
        }
        values.push_back(std::move(variable));
    }
    scalar_value = false;
    return true;
}

// None and an empty sequence both mean no names, and the getter gives None for both. `names` is
// cleared first and may be partly filled on failure, so callers pass a local vector and use it on
// success only.
bool parameter_names_from_python(PyObject* object, size_t dimension, std::vector<std::string>& names) {
    names.clear();
    if (object == Py_None) return true;
    if (!PySequence_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "'parameter_names' must be a sequence or None.");
        return false;
    }
    Py_ssize_t size = PySequence_Size(object);
    if (size < 0) return false;
    if (size == 0) return true;
    if (static_cast<size_t>(size) != dimension) {
        PyErr_Format(PyExc_ValueError, "'parameter_names' length (%zd) must match the number of parameters (%lld).",
                     size, static_cast<long long>(dimension));
        return false;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(object, i));
        if (!item) return false;
        if (!PyUnicode_Check(item.get())) {
            PyErr_SetString(PyExc_TypeError, "All items in 'parameter_names' must be strings.");
            return false;
        }
        Py_ssize_t length = 0;
        // The length is taken along so that names with null characters stay whole. The UTF-8
        // buffer belongs to the string object, so it is copied before the item is dropped; text
        // with lone surrogates has no UTF-8 form and gives null.
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &length);
        if (!text) return false;
        names.emplace_back(text, static_cast<size_t>(length));
    }
    return true;
}

// The three coordinates a lone sample's coordinate v is widened to.
std::array<double, 3> widened_coordinate(double v) {
    // 10 gives 8, 10, 12 and -10 gives -8, -10, -12, in descending order. Scaling a value near
    // zero would leave the three points almost or fully equal, so 0, 0.5, 1 take their place; NaN
    // fails the comparison and goes the same way.
    if (std::fabs(v) >= 1e-16) return {0.8 * v, v, 1.2 * v};
    return {0.0, 0.5, 1.0};
}

// A lone sample becomes three around it, so that every interpolant has enough
// points and reads as the constant value.
void widen_single_sample(Samples& samples, std::vector<InterpolatorValues>& values) {
    std::vector<double> points(3 * samples.dimension);
    for (size_t j = 0; j < samples.dimension; ++j) {
        std::array<double, 3> spread = widened_coordinate(samples.points[j]);
        // One parameter needs ascending samples: -10 is stored as -12, -10, -8. With several
        // parameters the order stays as widened, because interpolator_is_widened_single_sample
        // compares with the unswapped triple.
        if (samples.dimension == 1 && spread[0] > spread[2]) std::swap(spread[0], spread[2]);
        // Sample k takes entry k of each coordinate's triple: (10, 0) becomes (8, 0), (10, 0.5),
        // (12, 1).
        for (size_t k = 0; k < 3; ++k) points[k * samples.dimension + j] = spread[k];
    }
    samples.points = std::move(points);
    samples.count = 3;
    for (auto& variable : values) variable.values.assign(3, variable.values[0]);
}

// NaN sorts last so that the order stays a strict weak ordering.
bool sample_before(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Brings the samples into ascending x and moves the values of each variable along: x 2, 0, 1 with
// y 20, 0, 10 gives the order 1, 2, 0, hence x 0, 1, 2 and y 0, 10, 20. The clipping for constant
// extrapolation takes the first and last x as the range and so depends on this.
void sort_single_parameter(Samples& samples, std::vector<InterpolatorValues>& values) {
    const std::vector<double>& xs = samples.points;
    bool ordered = true;
    for (size_t i = 1; ordered && i < xs.size(); ++i) ordered = !sample_before(xs[i], xs[i - 1]);
    if (ordered) return;
    std::vector<size_t> order(xs.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Stable, so samples with equal x keep the order they were given in.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sample_before(xs[a], xs[b]); });
    std::vector<double> sorted(xs.size());
    for (size_t i = 0; i < order.size(); ++i) sorted[i] = xs[order[i]];
    samples.points = std::move(sorted);
    for (auto& variable : values) {
        std::vector<std::complex<double>> reordered(order.size());
        for (size_t i = 0; i < order.size(); ++i) reordered[i] = variable.values[order[i]];
        variable.values = std::move(reordered);
    }
}

// Works on local data until the new core is complete, so input that cannot be read leaves a former
// core in place when __init__ runs again on a live object.
int interpolator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"x", "y", "method", "coords", "extrapolation", "parameter_names", nullptr};
    PyObject* x_arg = nullptr;
    PyObject* y_arg = nullptr;
    const char* method_name = "linear";
    const char* coords_name = "real_imag";
    const char* extrapolation_name = "extrapolate";
    PyObject* names_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|sssO:Interpolator", const_cast<char**>(keywords), &x_arg,
                                     &y_arg, &method_name, &coords_name, &extrapolation_name, &names_arg))
        return -1;
    int method = interpolator_method_code(method_name);
    if (method < 0) {
        PyErr_SetString(PyExc_ValueError, "Invalid method");
        return -1;
    }
    int coords = interpolator_coords_code(coords_name);
    if (coords < 0) {
        PyErr_SetString(PyExc_ValueError, "Invalid coords");
        return -1;
    }
    int extrapolation = interpolator_extrapolation_code(extrapolation_name);
    if (extrapolation < 0) {
        PyErr_SetString(PyExc_ValueError, "Invalid extrapolation");
        return -1;
    }

    Samples samples;
    std::vector<InterpolatorValues> values;
    std::vector<std::string> names;
    bool scalar_value = false;
    bool read = false;
    if (!guarded([&] {
            // The order matters: y is checked against the count and the names against the
            // dimension that the reading of x sets. The chain stops at the first failure.
            read = samples_from_python(x_arg, samples) &&
                   dependent_values_from_python(y_arg, samples.count, values, scalar_value) &&
                   parameter_names_from_python(names_arg, samples.dimension, names);
            if (!read) return;
            // Widening sets the count to 3, so it has to follow the length check of y, which
            // compares with the count the caller gave.
            if (samples.count == 1) widen_single_sample(samples, values);
            if (samples.dimension == 1) sort_single_parameter(samples, values);
        }) ||
        !read)
        return -1;
    if (extrapolation == Interpolator::constant && samples.dimension > 1) {
        // The call returns a negative value when the warnings filter turns the warning into an
        // exception; the constructor then fails with it.
        if (PyErr_WarnEx(PyExc_RuntimeWarning,
                         "Constant extrapolation is only supported for single-parameter interpolation.", 1) < 0)
            return -1;
        extrapolation = Interpolator::extrapolate;
    }

    std::shared_ptr<Interpolator> interpolator;
    if (!guarded([&] {
            interpolator = std::make_shared<Interpolator>();
            // x has one row per parameter and one column per sample, and its storage runs sample
            // by sample as `points` does, so a plain copy fills it.
            interpolator->x.resize(static_cast<Eigen::Index>(samples.dimension),
                                   static_cast<Eigen::Index>(samples.count));
            std::copy(samples.points.begin(), samples.points.end(), interpolator->x.data());
            interpolator->y = std::move(values);
            interpolator->parameter_names = std::move(names);
            interpolator->method = static_cast<uint8_t>(method);
            interpolator->coords = static_cast<uint8_t>(coords);
            interpolator->extrapolation = static_cast<uint8_t>(extrapolation);
            interpolator->scalar_value = scalar_value;
        }))
        return -1;
    install_core<Interpolator>(self, interpolator);
    auto object = as_interpolator_object(self);
    // A repeated __init__ still holds the evaluator of the former core; it has to go before the
    // early return below, which builds no new one.
    object->evaluator.reset();
    // Calls of a widened lone sample never use an evaluator (and scipy could
    // not triangulate its collinear points).
    if (interpolator_is_widened_single_sample(*interpolator)) return 0;
    // Built now rather than at the first call, so that a combination that cannot be served, such
    // as "pchip" with two parameters, fails the constructor.
    object->evaluator = PyRef::steal(interpolator_make_evaluator(*interpolator));
    return object->evaluator ? 0 : -1;
}

// New float64 array of the given shape holding `data`.
PyObject* double_array(int dimensions, const npy_intp* shape, const double* data) {
    // The const_cast only satisfies the C signature; NumPy reads the shape and does not change it.
    // `data` must be in row-major order without gaps.
    PyObject* array = PyArray_SimpleNew(dimensions, const_cast<npy_intp*>(shape), NPY_DOUBLE);
    if (!array) return nullptr;
    auto size = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array));
    if (size > 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), data, size * sizeof(double));
    return array;
}

// Shape (N) for one parameter, (N, P) otherwise.
PyObject* sample_points_array(const Interpolator& interpolator) {
    npy_intp shape[2] = {static_cast<npy_intp>(interpolator.sample_count()),
                         static_cast<npy_intp>(interpolator.parameter_count())};
    // The core's sample-by-sample storage is the row-major layout of (N, P), so nothing is
    // transposed. With one parameter only the first entry of `shape` is read.
    return double_array(interpolator.parameter_count() == 1 ? 1 : 2, shape, interpolator.x.data());
}

PyObject* interpolator_get_x(PyObject* self, void*) {
    const auto interpolator = core_of<Interpolator>(self);
    return interpolator ? sample_points_array(*interpolator) : nullptr;
}

PyObject* values_to_python(const InterpolatorValues& variable) {
    if (!variable.real) return complex_array_from_vector(variable.values);
    npy_intp size = static_cast<npy_intp>(variable.values.size());
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
    if (!array) {
        PyErr_SetString(PyExc_MemoryError, array_failure);
        return nullptr;
    }
    auto data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (const auto& value : variable.values) *data++ = value.real();
    return array;
}

PyObject* interpolator_get_y(PyObject* self, void*) {
    const auto interpolator = core_of<Interpolator>(self);
    if (!interpolator) return nullptr;
    // A y given as a sequence of one variable comes back as a list with one array, matching the
    // form of the input.
    if (interpolator->scalar_value && interpolator->y.size() == 1) return values_to_python(interpolator->y[0]);
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(interpolator->y.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < interpolator->y.size(); ++i) {
        PyObject* array = values_to_python(interpolator->y[i]);
        if (!array) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), array);
    }
    return list.release();
}

PyObject* name_to_python(std::string_view name) {
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* interpolator_get_method(PyObject* self, void*) {
    const auto interpolator = core_of<Interpolator>(self);
    return interpolator ? name_to_python(interpolator_method_name(interpolator->method)) : nullptr;
}

PyObject* interpolator_get_coords(PyObject* self, void*) {
    const auto interpolator = core_of<Interpolator>(self);
    return interpolator ? name_to_python(interpolator_coords_name(interpolator->coords)) : nullptr;
}

PyObject* interpolator_get_extrapolation(PyObject* self, void*) {
    const auto interpolator = core_of<Interpolator>(self);
    return interpolator ? name_to_python(interpolator_extrapolation_name(interpolator->extrapolation)) : nullptr;
}

PyObject* interpolator_get_parameter_names(PyObject* self, void*) {
    const auto interpolator = core_of<Interpolator>(self);
    if (!interpolator) return nullptr;
    if (interpolator->parameter_names.empty()) Py_RETURN_NONE;
    // Reads through copied_items rather than the live vector: creating Python objects may start a
    // finaliser that assigns parameter_names, which replaces that vector.
    const auto names = copied_items(interpolator->parameter_names);
    if (!names) return nullptr;
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(names->size())));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < names->size(); ++i) {
        PyObject* name = utf8_to_python((*names)[i]);
        if (!name) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name);
    }
    return tuple.release();
}

int interpolator_set_parameter_names(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "parameter_names")) return -1;
    const auto interpolator = core_of<Interpolator>(self);
    if (!interpolator) return -1;
    std::vector<std::string> names;
    bool read = false;
    // Read into a local vector first, so that a failed assignment keeps the old names.
    if (!guarded([&] { read = parameter_names_from_python(value, interpolator->parameter_count(), names); }) ||
        !read)
        return -1;
    interpolator->parameter_names = std::move(names);
    return 0;
}

// The core comparison leaves out scalar_value, which changes what a call
// returns, so the Python type compares it too.
bool interpolator_equal(const Interpolator& a, const Interpolator& b) {
    return a.scalar_value == b.scalar_value && a == b;
}

// The new object has its own core and no evaluator yet; evaluator_of builds one when a call needs
// it. The check up front turns away an object without a core before its pointer is handed to the
// copy.
PyObject* interpolator_copy(PyObject* self, PyObject*) {
    if (!core_of<Interpolator>(self)) return nullptr;
    std::shared_ptr<Interpolator> copy;
    if (!guarded([&] {
            DeepCopyMap memo;
            copy = memo.copy(as_core_object<Interpolator>(self)->core,
                             [](const Interpolator& interpolator) { return interpolator.copy(); });
        }))
        return nullptr;
    return interpolator_to_python(copy);
}

// The memo passed in is not consulted; copy.deepcopy itself records the result for repeated
// references.
PyObject* interpolator_deepcopy(PyObject* self, PyObject*, PyObject*) { return interpolator_copy(self, nullptr); }

constexpr const char* interpolator_doc =
    "Interpolator(x, y, method=\"linear\", coords=\"real_imag\", extrapolation=\"extrapolate\", "
    "parameter_names=None)\n--\n\n"
    "Interpolator object.\n\n"
    "Args:\n"
    "    x (Sequence[float] | Sequence[Sequence[float]]): Independent variable\n"
    "      values: one number per sample for a single parameter, or one\n"
    "      sequence of parameter values per sample.\n"
    "    y (Sequence[complex] | Sequence[Sequence[complex]]): Dependent variable\n"
    "      values: one value per sample, or a sequence of such value\n"
    "      sequences for several dependent variables.\n"
    "    method (str): Interpolation method (see below).\n"
    "    coords (str): Coordinate system used to interpolate complex values:\n"
    "      \"real_imag\" or \"mag_phase\".\n"
    "    extrapolation (str): Strategy for query points out of the sampled\n"
    "      range: \"extrapolate\" or \"constant\".\n"
    "    parameter_names (Sequence[str] | None): Names for each parameter.\n\n"
    "Interpolation methods:\n\n"
    "============= =================================================\n"
    "Method        Description\n"
    "============= =================================================\n"
    "\"linear\"      Linear interpolation between neighboring points\n"
    "\"barycentric\" Barycentric Lagrange interpolation\n"
    "\"cubicspline\" Cubic spline interpolation\n"
    "\"pchip\"       Piecewise cubic Hermite interpolating polynomial\n"
    "\"akima\"       Akima interpolation\n"
    "\"makima\"      Modified Akima interpolation\n"
    "============= =================================================\n\n"
    "Only \"linear\" is available with more than one parameter. The\n"
    "extrapolation strategy applies to one-parameter interpolation only, and\n"
    "phase unwrapping in \"mag_phase\" coordinates is done for one-parameter\n"
    "interpolation only. A single sample gives a constant interpolator.\n\n"
    "Examples:\n"
    "    >>> interp = Interpolator([0, 1, 2], [-1, 1, 1])\n"
    "    >>> interp([0, 1.5])\n"
    "    array([-1.,  1.])\n\n"
    "    >>> interp = Interpolator([0, 1, 2], [[-1, 1, 1], [0, -1, -2]])\n"
    "    >>> interp([0.5, 1, 3])\n"
    "    array([[ 0. ,  1. ,  1. ],\n"
    "           [-0.5, -1. , -3. ]])\n\n"
    "    >>> interp = Interpolator([[0, 0], [1, -1], [2, 0]], [10, 20, 30])\n"
    "    >>> interp([0.5, -0.5])\n"
    "    15.0\n"
    "    >>> interp([[0, 0], [1.5, 0]])\n"
    "    array([10., 25.])";

// Extends the generic core type. Size, creation and deallocation are replaced together, since the
// evaluator and the call entry lie beyond the core part: interpolator_new sets them up and
// interpolator_dealloc destroys the evaluator. A getset entry with a null setter makes its
// attribute read-only.
int prepare_interpolator() {
    CoreTypeSpec spec = core_type_spec<Interpolator, interpolator_equal>("zelphane.Interpolator", interpolator_doc,
                                                                         interpolator_init);
    spec.basicsize = static_cast<Py_ssize_t>(sizeof(InterpolatorObject));
    spec.new_function = interpolator_new;
    spec.dealloc = interpolator_dealloc;
    spec.methods = {
        {"copy", interpolator_copy, METH_NOARGS,
         "copy(self)\n--\n\nCreate a copy of this interpolator.\n\nReturns:\n    New copy."},
        {"__copy__", interpolator_copy, METH_NOARGS,
         "__copy__(self)\n--\n\nCreate a copy of this interpolator.\n\nReturns:\n    New copy."},
        {"__deepcopy__", method_cast(interpolator_deepcopy), METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo)\n--\n\nCreate a copy of this interpolator.\n\nReturns:\n    New copy."},
    };
    spec.getset = {
        {"x", interpolator_get_x, nullptr, "ndarray: Independent variable values (read-only).", nullptr},
        {"y", interpolator_get_y, nullptr, "ndarray | list[ndarray]: Dependent variable values (read-only).",
         nullptr},
        {"method", interpolator_get_method, nullptr, "str: Interpolation method (read-only).", nullptr},
        {"coords", interpolator_get_coords, nullptr,
         "str: Interpolation coordinate system for complex values (read-only).", nullptr},
        {"extrapolation", interpolator_get_extrapolation, nullptr,
         "str: Extrapolation strategy for out-of-range query points (read-only).", nullptr},
        {"parameter_names", interpolator_get_parameter_names, interpolator_set_parameter_names,
         "tuple[str, ...] | None: Names for each parameter in x.", nullptr},
        properties_getset<Interpolator>(),
        id_getset<Interpolator>(),
    };
    fill_core_type(interpolator_type, std::move(spec));
    // The flag makes the interpreter look for the call entry at the given offset. tp_call is set
    // as well, so that calls arriving with a tuple and a dict reach the same
    // interpolator_vectorcall.
    interpolator_type.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    interpolator_type.tp_vectorcall_offset = offsetof(InterpolatorObject, vectorcall);
    interpolator_type.tp_call = PyVectorcall_Call;
    return 0;
}

// A static object, so its constructor hands over the type's address, the prepare function and the
// conversion to Python while the library is being loaded, before any explicit call into this code.
RegisterType register_interpolator(core_binding<Interpolator, interpolator_to_python>(
    &interpolator_type, "Interpolator", prepare_interpolator, TypeId::Interpolator));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the header is set here; prepare_interpolator fills in the rest, so no object may be made
// from the type before it has run.
PyTypeObject interpolator_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Gives a new reference to the object already bound to the core, so that Python sees one core as
// one object. Otherwise it makes an object around the shared core without running __init__, hence
// without an evaluator. A null pointer raises RuntimeError.
PyObject* interpolator_to_python(const std::shared_ptr<Interpolator>& interpolator) {
    if (!interpolator) {
        PyErr_SetString(PyExc_RuntimeError, uninitialized_message);
        return nullptr;
    }
    if (auto bound = static_cast<PyObject*>(interpolator->python_object())) return Py_NewRef(bound);
    PyObject* self = interpolator_new(&interpolator_type, nullptr, nullptr);
    if (self) install_core<Interpolator>(self, interpolator);
    return self;
}

PyObject* complex_array_from_vector(const std::vector<std::complex<double>>& values) {
    npy_intp size = static_cast<npy_intp>(values.size());
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_CDOUBLE);
    if (!array) {
        PyErr_SetString(PyExc_MemoryError, array_failure);
        return nullptr;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given. The block copy
    // works because std::complex<double> is stored as real part, then imaginary part, like
    // NPY_CDOUBLE.
    if (size > 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values.data(),
                    values.size() * sizeof(values[0]));
    return array;
}

// Decided from the stored data alone, so that copies, re-reads and stored
// forms keep the behaviour: exactly three samples whose every coordinate is
// the widening of the middle one, and all samples of each variable equal.
// Only the linear method: the others stay refused when the evaluator is built.
bool interpolator_is_widened_single_sample(const Interpolator& interpolator) {
    const size_t parameters = interpolator.parameter_count();
    if (parameters < 2 || interpolator.sample_count() != 3 || interpolator.method != Interpolator::linear)
        return false;
    for (size_t j = 0; j < parameters; ++j) {
        const auto p = static_cast<Eigen::Index>(j);
        // A triple 8, 10, 12 is recognised through its middle value. 0, 0.5, 1 is not, since 0.5
        // widens to 0.4, 0.5, 0.6, so the widening of 0 is compared too. Exact comparison works
        // because the same function produced the stored triple.
        const std::array<double, 3> stored = {interpolator.x(p, 0), interpolator.x(p, 1), interpolator.x(p, 2)};
        // A coordinate below 1e-16 (or NaN) widens to 0, 0.5, 1 whatever it was.
        if (stored != widened_coordinate(stored[1]) && stored != widened_coordinate(0.0)) return false;
    }
    // NaN differs from itself, so a lone NaN value would otherwise not be recognised after
    // widening.
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    for (const auto& variable : interpolator.y) {
        for (const auto& value : variable.values)
            if (!same(value.real(), variable.values[0].real()) || !same(value.imag(), variable.values[0].imag()))
                return false;
    }
    return true;
}

// Returns a new scipy callable over copies of the points and the real sample matrix, or null with
// the Python error set. Its calls give one column per column of that matrix, which
// check_evaluator_result relies on.
PyObject* interpolator_make_evaluator(const Interpolator& interpolator) {
    const size_t parameters = interpolator.parameter_count();
    if (parameters > 1 && interpolator.method != Interpolator::linear) {
        PyErr_SetString(PyExc_ValueError, "Multidimensional interpolation is only available with 'linear' method.");
        return nullptr;
    }
    PyRef points = PyRef::steal(sample_points_array(interpolator));
    if (!points) return nullptr;
    PyRef samples;
    if (!guarded([&] {
            const Interpolator::RealMatrix& real = interpolator.real_samples();
            npy_intp shape[2] = {static_cast<npy_intp>(real.rows()), static_cast<npy_intp>(real.cols())};
            samples = PyRef::steal(double_array(2, shape, real.data()));
        }) ||
        !samples)
        return nullptr;

    const char* attribute = "make_interp_spline";
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs) return nullptr;
    // Takes over the reference to `value`; a null one, left by a failed creation, gives false. The
    // dict keeps its own reference.
    auto set = [&](const char* key, PyObject* value) {
        PyRef owned = PyRef::steal(value);
        return owned && PyDict_SetItemString(kwargs.get(), key, owned.get()) == 0;
    };
    bool ok = true;
    if (parameters > 1) {
        attribute = "LinearNDInterpolator";
    } else {
        // Samples run along the rows of the matrix, so each column is interpolated on its own.
        // LinearNDInterpolator takes no axis and gets empty keywords.
        ok = set("axis", PyLong_FromLong(0));
        switch (interpolator.method) {
            case Interpolator::linear: ok = ok && set("k", PyLong_FromLong(1)); break;
            case Interpolator::barycentric: attribute = "BarycentricInterpolator"; break;
            case Interpolator::cubicspline: attribute = "CubicSpline"; break;
            case Interpolator::pchip: attribute = "PchipInterpolator"; break;
            case Interpolator::akima:
            case Interpolator::makima:
                attribute = "Akima1DInterpolator";
                ok = ok && set("method", PyUnicode_FromString(
                                             interpolator.method == Interpolator::akima ? "akima" : "makima"));
                break;
            default: break;
        }
        // make_interp_spline and BarycentricInterpolator have no such keyword. The value is True
        // for the constant strategy too, since evaluate_single_parameter clips the query into the
        // sampled range beforehand.
        if (interpolator.method != Interpolator::linear && interpolator.method != Interpolator::barycentric)
            ok = ok && set("extrapolate", Py_NewRef(Py_True));
    }
    if (!ok) return nullptr;
    PyRef module = PyRef::steal(PyImport_ImportModule("scipy.interpolate"));
    if (!module) return nullptr;
    PyRef factory = PyRef::steal(PyObject_GetAttrString(module.get(), attribute));
    if (!factory) return nullptr;
    PyRef args = PyRef::steal(PyTuple_Pack(2, points.get(), samples.get()));
    if (!args) return nullptr;
    return PyObject_Call(factory.get(), args.get(), kwargs.get());
}

}  // namespace zelk::python
