// Evaluation of Interpolator objects: one-parameter linear interpolation runs
// natively; every other case calls the cached scipy.interpolate evaluator.
#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "object/InterpolatorObject.hpp"
#include "object/NumpyApi.hpp"

namespace zelk::python {

using zelk::Interpolator;

namespace {

// Decides between one point and many. NumPy scalars and zero-dimensional arrays count as one
// point; the array test must come before PyNumber_Check, which accepts arrays of any dimension
// because ndarray fills the number slots.
bool is_scalar_query(PyObject* x) {
    if (PyArray_IsScalar(x, Generic)) return true;
    if (PyArray_Check(x)) return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(x)) == 0;
    return PyNumber_Check(x);
}

// Builds the evaluator on first need and keeps it in the object: objects made by
// interpolator_to_python, copies among them, start without one. Null when it cannot be built.
PyObject* evaluator_of(PyObject* self, const Interpolator& interpolator) {
    auto object = reinterpret_cast<InterpolatorObject*>(self);
    if (!object->evaluator) object->evaluator = PyRef::steal(interpolator_make_evaluator(interpolator));
    return object->evaluator.get();
}

// The evaluator must give the real-sample columns at the K query points.
bool check_evaluator_result(PyObject* result, npy_intp count, npy_intp width) {
    if (!PyArray_Check(result)) {
        PyErr_SetString(PyExc_RuntimeError, "Expected array output.");
        return false;
    }
    auto array = reinterpret_cast<PyArrayObject*>(result);
    // shape_result reads the matrix as raw doubles at computed positions, so type and shape must
    // be settled before it runs.
    if (PyArray_TYPE(array) != NPY_DOUBLE) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid output type. Expected 64-bit floats (double).");
        return false;
    }
    int dimensions = PyArray_NDIM(array);
    if (dimensions != 2 || PyArray_DIM(array, 0) != count || PyArray_DIM(array, 1) != width) {
        // -1 stands in the message for a dimension the array does not have.
        long long first = dimensions > 0 ? static_cast<long long>(PyArray_DIM(array, 0)) : -1;
        long long second = dimensions > 1 ? static_cast<long long>(PyArray_DIM(array, 1)) : -1;
        PyErr_Format(PyExc_RuntimeError,
                     "Invalid output. Expected dimension 2 and shape (%lld, %lld), got dimension %d and shape "
                     "(%lld, %lld).",
                     static_cast<long long>(count), static_cast<long long>(width), dimensions, first, second);
        return false;
    }
    return true;
}

// Combines two adjacent real columns into one value: for mag_phase a is the magnitude and b the
// angle in radians, so (2, pi/2) gives about 2j; otherwise they are the real and imaginary parts.
std::complex<double> complex_value(double a, double b, uint8_t coords) {
    if (coords == Interpolator::mag_phase) return {a * std::cos(b), a * std::sin(b)};
    return {a, b};
}

// Turns the (K, W) real matrix into the call's result: a float or complex for
// one point of a single variable, otherwise arrays with one row per variable.
PyObject* shape_result(const Interpolator& interpolator, PyArrayObject* real, npy_intp count, bool single) {
    const size_t variables = interpolator.y.size();
    bool all_real = true;
    for (const auto& variable : interpolator.y) all_real = all_real && variable.real;
    // With real variables only, the width equals the count of variables, so rearranging `real` is
    // enough and no value is converted.
    if (all_real) {
        if (single && interpolator.scalar_value)
            return PyFloat_FromDouble(*static_cast<double*>(PyArray_GETPTR2(real, 0, 0)));
        if (single || interpolator.scalar_value) {
            npy_intp length = single ? static_cast<npy_intp>(variables) : count;
            // One point gives shape (variables,), while K points of a lone variable turn (K, 1)
            // into (K,).
            PyArray_Dims shape = {&length, 1};
            return PyArray_Newshape(real, &shape, NPY_CORDER);
        }
        // (K, W) becomes (W, K), one row per variable, the layout the complex branch builds too.
        return PyArray_Transpose(real, nullptr);
    }

    // The pointer arithmetic below needs C order without gaps, which an evaluator's result need
    // not have.
    PyRef contiguous = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(real)));
    if (!contiguous) return nullptr;
    auto data = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(contiguous.get())));
    const npy_intp width = PyArray_DIM(real, 1);
    // Row k holds the variables in order, one column each when real and two
    // when complex.
    auto row_values = [&](npy_intp k, std::complex<double>* out, npy_intp stride) {
        // For a real and then a complex variable the width is 3: a row 5, 1, 2 in real_imag
        // coordinates gives 5+0j and 1+2j.
        const double* row = data + k * width;
        for (const auto& variable : interpolator.y) {
            if (variable.real) {
                *out = {*row++, 0.0};
            } else {
                *out = complex_value(row[0], row[1], interpolator.coords);
                row += 2;
            }
            out += stride;
        }
    };
    if (interpolator.scalar_value) {
        std::vector<std::complex<double>> values(static_cast<size_t>(count));
        for (npy_intp k = 0; k < count; ++k) row_values(k, &values[static_cast<size_t>(k)], 1);
        // A single query comes with a count of 1, so values[0] exists.
        if (single) return PyComplex_FromDoubles(values[0].real(), values[0].imag());
        return complex_array_from_vector(values);
    }
    if (single) {
        std::vector<std::complex<double>> values(variables);
        row_values(0, values.data(), 1);
        return complex_array_from_vector(values);
    }
    npy_intp shape[2] = {static_cast<npy_intp>(variables), count};
    PyObject* result = PyArray_SimpleNew(2, shape, NPY_CDOUBLE);
    if (!result) return nullptr;
    auto out = static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
    // Point k starts at out + k and steps by count from variable to variable: with 4 points,
    // variable 2 of point 1 lands at index 2 * 4 + 1 = 9.
    for (npy_intp k = 0; k < count; ++k) row_values(k, out + k, count);
    return result;
}

// Last step of the evaluator paths: the result is checked against the expected (count, width)
// matrix before shape_result gives it the caller's form.
PyObject* call_evaluator(PyObject* evaluator, PyObject* query, const Interpolator& interpolator, npy_intp count,
                         bool single) {
    PyRef result = PyRef::steal(PyObject_CallOneArg(evaluator, query));
    if (!result) return nullptr;
    if (!check_evaluator_result(result.get(), count, static_cast<npy_intp>(interpolator.real_width())))
        return nullptr;
    return shape_result(interpolator, reinterpret_cast<PyArrayObject*>(result.get()), count, single);
}

// Linear queries are computed by interpolate_linear into a (K, W) matrix, those of the other
// methods by the evaluator; both end in shape_result, so the return shapes agree.
PyObject* evaluate_single_parameter(PyObject* self, const Interpolator& interpolator, PyObject* x) {
    const bool linear = interpolator.method == Interpolator::linear;
    PyObject* evaluator = nullptr;
    if (!linear && !(evaluator = evaluator_of(self, interpolator))) return nullptr;

    const bool single = is_scalar_query(x);
    double point = 0.0;
    PyRef query;
    if (single) {
        point = PyFloat_AsDouble(x);
        // A query of -1.0 is valid; only the error state tells it from a failed conversion.
        if (point == -1.0 && PyErr_Occurred()) return nullptr;
    } else {
        if (!PySequence_Check(x)) {
            PyErr_SetString(PyExc_TypeError, "'x' must be a number or sequence.");
            return nullptr;
        }
        // Gives contiguous, aligned doubles in exactly one dimension, as the linear path reads
        // them through a plain pointer; a nested sequence fails here.
        query = PyRef::steal(PyArray_FROMANY(x, NPY_DOUBLE, 1, 1, NPY_ARRAY_IN_ARRAY));
        if (!query) return nullptr;
    }
    const npy_intp count = single ? 1 : PyArray_SIZE(reinterpret_cast<PyArrayObject*>(query.get()));

    if (linear) {
        npy_intp shape[2] = {count, static_cast<npy_intp>(interpolator.real_width())};
        PyRef real = PyRef::steal(PyArray_SimpleNew(2, shape, NPY_DOUBLE));
        if (!real) return nullptr;
        auto out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(real.get())));
        const double* points =
            single ? &point : static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(query.get())));
        if (!interpolator.interpolate_linear(points, static_cast<size_t>(count), out)) {
            PyErr_SetString(PyExc_RuntimeError, "Interpolator has no samples.");
            return nullptr;
        }
        return shape_result(interpolator, reinterpret_cast<PyArrayObject*>(real.get()), count, single);
    }

    if (single) {
        npy_intp one = 1;
        // The evaluator gets an array even for one point, so that its output keeps the (1, W)
        // shape that the check expects.
        query = PyRef::steal(PyArray_SimpleNew(1, &one, NPY_DOUBLE));
        if (!query) {
            PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
            return nullptr;
        }
        *static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(query.get()))) = point;
    }
    // Constant extrapolation is done on the query, not by the evaluator: with samples from 0 to 2,
    // the points -1, 1 and 5 become 0, 1 and 2. The first and last x bound the range because
    // sort_single_parameter has put the samples in ascending order.
    if (interpolator.extrapolation == Interpolator::constant && interpolator.sample_count() > 0) {
        const double* xs = interpolator.x.data();
        PyRef low = PyRef::steal(PyFloat_FromDouble(xs[0]));
        PyRef high = PyRef::steal(PyFloat_FromDouble(xs[interpolator.sample_count() - 1]));
        if (!low || !high) return nullptr;
        query = PyRef::steal(
            PyArray_Clip(reinterpret_cast<PyArrayObject*>(query.get()), low.get(), high.get(), nullptr));
        if (!query) return nullptr;
    }
    return call_evaluator(evaluator, query.get(), interpolator, count, single);
}

// Every query row is the first sample's row: the widened lone sample is
// constant, also outside its (degenerate) hull.
PyObject* constant_result(const Interpolator& interpolator, npy_intp count, bool single) {
    const Interpolator::RealMatrix& real = interpolator.real_samples();
    npy_intp shape[2] = {count, static_cast<npy_intp>(real.cols())};
    PyRef result = PyRef::steal(PyArray_SimpleNew(2, shape, NPY_DOUBLE));
    if (!result) return nullptr;
    auto out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
    // std::copy returns the end of what it wrote, so the rows follow one another.
    for (npy_intp k = 0; k < count; ++k) out = std::copy(real.data(), real.data() + real.cols(), out);
    return shape_result(interpolator, reinterpret_cast<PyArrayObject*>(result.get()), count, single);
}

// The first item decides how x is read: with two parameters [0.5, -0.5] is one point, while [[0,
// 0], [1.5, 0]] is two. A widened lone sample needs no evaluator, but its query still goes through
// the same checks and conversions, so malformed input fails there too.
PyObject* evaluate_several_parameters(PyObject* self, const Interpolator& interpolator, PyObject* x) {
    const bool constant = interpolator_is_widened_single_sample(interpolator);
    PyObject* evaluator = constant ? nullptr : evaluator_of(self, interpolator);
    if (!constant && !evaluator) return nullptr;
    const long long parameters = static_cast<long long>(interpolator.parameter_count());
    if (!PySequence_Check(x)) {
        PyErr_SetString(PyExc_TypeError, "'x' must be a sequence.");
        return nullptr;
    }
    Py_ssize_t length = PySequence_Size(x);
    if (length < 0) return nullptr;
    if (length < 1) {
        PyErr_SetString(PyExc_RuntimeError, "'x' must be a non-empty sequence.");
        return nullptr;
    }
    PyRef first = PyRef::steal(PySequence_GetItem(x, 0));
    if (!first) return nullptr;
    if (is_scalar_query(first.get())) {
        if (length != parameters) {
            PyErr_Format(PyExc_RuntimeError, "'x' must have length %lld.", parameters);
            return nullptr;
        }
        PyRef query = PyRef::steal(PyArray_FromAny(x, nullptr, 1, 1, NPY_ARRAY_DEFAULT, nullptr));
        if (!query) return nullptr;
        if (constant) return constant_result(interpolator, 1, true);
        return call_evaluator(evaluator, query.get(), interpolator, 1, true);
    }
    // -1 stands for an item that is no sequence or whose length fails. Only the first item is
    // measured here; the two-dimensional conversion below refuses rows of unequal length.
    Py_ssize_t first_length = PySequence_Check(first.get()) ? PySequence_Size(first.get()) : -1;
    if (first_length != parameters) {
        raise_conversion_error(PyExc_RuntimeError, "All items in 'x' must have length %lld.", parameters);
        return nullptr;
    }
    PyRef query = PyRef::steal(PyArray_FromAny(x, nullptr, 2, 2, NPY_ARRAY_DEFAULT, nullptr));
    if (!query) return nullptr;
    if (constant) return constant_result(interpolator, static_cast<npy_intp>(length), false);
    return call_evaluator(evaluator, query.get(), interpolator, static_cast<npy_intp>(length), false);
}

}  // namespace

PyObject* interpolator_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // nargsf may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag in its top bit, which
    // PyVectorcall_NARGS masks out.
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (positional + named != 1 ||
        (named == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "x") != 0)) {
        PyErr_SetString(PyExc_TypeError, "__call__() takes exactly one argument 'x'.");
        return nullptr;
    }
    const auto interpolator = core_of<Interpolator>(self);
    if (!interpolator) return nullptr;
    // Keyword values share the args array with the positionals, so with one argument in all
    // args[0] is x, however it was given.
    PyObject* x = args[0];
    PyObject* result = nullptr;
    // The result starts as null and stays so when an exception ends the evaluation early.
    guarded([&] {
        result = interpolator->parameter_count() == 1 ? evaluate_single_parameter(self, *interpolator, x)
                                                      : evaluate_several_parameters(self, *interpolator, x);
    });
    return result;
}

}  // namespace zelk::python
