// Module functions that move user lengths onto the layout grid: snap_to_grid,
// grid_floor and grid_ceil.
#include <cmath>
#include <vector>

#include "geometry/Contour.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/Transform.hpp"
#include "object/ConfigObject.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

namespace {

constexpr const char* value_type_message =
    "Argument 'value' must be a scalar, sequence of scalars, or sequence of 2D coordinates.";

// Beyond this magnitude a double no longer has a fractional part to round away.
constexpr double integral_magnitude = 4503599627370496.0;
// The first double that no longer fits int64_t, hence the strict comparison in parse_step.
constexpr double two_pow_63 = 9223372036854775808.0;

// The grid step in database units: the grid (configured or given) times the
// multiple. False with a Python error.
bool parse_step(PyObject* args, PyObject* kwargs, const char* format, PyObject*& value, int64_t& step) {
    // `format` differs between callers only in the function name used in argument errors; its
    // "O|Oi" part has to match these keywords and the three targets below. `value` comes back as a
    // borrowed reference, kept alive by `args`.
    static const char* keywords[] = {"value", "grid", "multiple", nullptr};
    PyObject* grid_object = nullptr;
    int multiple = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value, &grid_object,
                                     &multiple))
        return false;
    // The configured grid is already in database units, so only a grid passed by the caller is
    // scaled. An explicit None also selects the configured one.
    int64_t grid = current_settings().grid;
    if (grid_object && grid_object != Py_None) {
        double number = PyFloat_AsDouble(grid_object);
        if (number == -1.0 && PyErr_Occurred()) return false;
        double scaled = number * user_to_database;
        // NaN, and grids whose rounding is not a positive 64-bit integer.
        if (!(scaled >= 0.5 && scaled < two_pow_63)) {
            PyErr_SetString(PyExc_ValueError, "'grid' must be greater than 0.");
            return false;
        }
        // llround takes 0.5 up to 1, so the accepted range gives at least one unit. A grid of
        // 0.001 becomes 100, and with multiple 5 the step is 500.
        grid = std::llround(scaled);
    }
    if (multiple < 1) {
        PyErr_SetString(PyExc_ValueError, "'multiple' must be greater than 0.");
        return false;
    }
    // A step past the 64-bit range snaps everything in range to 0 either way.
    if (__builtin_mul_overflow(grid, static_cast<int64_t>(multiple), &step)) step = INT64_MAX;
    return true;
}

// The value in one of its three accepted forms; `kind` tells which was read.
enum class ValueKind { points, numbers, scalar };

// Only the member that `kind` names is meaningful. The others may hold leftovers of an attempt
// that failed.
struct Values {
    ValueKind kind = ValueKind::scalar;
    std::vector<Vec2> points;
    std::vector<double> numbers;
    double scalar = 0;
};

// Tries points, then numbers, then a scalar. [0.1, 0.2] fails as points because 0.1 is not a pair,
// and is then read as numbers; a lone 0.1 is no sequence and ends as the scalar. An empty list
// already succeeds as points, so its result has shape (0, 2).
bool read_values(PyObject* value, Values& out) {
    out.points = parse_point_vector(value, "value", true);
    if (!PyErr_Occurred()) {
        out.kind = ValueKind::points;
        return true;
    }
    // Each attempt is judged by the pending error, so the previous one must be cleared before the
    // next begins. A failure that conversion_is_final() reports ends the chain with its own error
    // instead of being hidden by a later attempt.
    if (conversion_is_final() || !clear_conversion_failure()) return false;
    out.numbers = parse_double_vector(value, "value", true);
    if (!PyErr_Occurred()) {
        out.kind = ValueKind::numbers;
        return true;
    }
    if (conversion_is_final() || !clear_conversion_failure()) return false;
    out.scalar = PyFloat_AsDouble(value);
    if (out.scalar == -1.0 && PyErr_Occurred()) {
        raise_conversion_error(PyExc_TypeError, "%s", value_type_message);
        return false;
    }
    out.kind = ValueKind::scalar;
    return true;
}

// Goes through integer database units, so the value has to lie in the coordinate range. With step
// 100, 0.0123 is 1230 units, snaps to 1200 and returns as 0.012. `value` is a copy, so `out` may
// refer to the same variable, as the callers below do.
bool snap_number(double value, int64_t step, double& out) {
    int64_t units;
    if (!to_database_units(value, "value", units)) return false;
    out = to_user_units(zelk::snap_to_grid(units, step));
    return true;
}

PyObject* snap_to_grid_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* value = nullptr;
    int64_t step = 0;
    if (!parse_step(args, kwargs, "O|Oi:snap_to_grid", value, step)) return nullptr;
    Values values;
    if (!read_values(value, values)) return nullptr;
    switch (values.kind) {
        case ValueKind::points: {
            // Checked first so that the conversion below never saturates.
            for (const Vec2& p : values.points) {
                int64_t unused;
                if (!to_database_units(p[0], "value", unused) || !to_database_units(p[1], "value", unused))
                    return nullptr;
            }
            Contour points;
            // Scaling by user_to_database yields integer points in database units, the unit `step`
            // is in. The call allocates, hence guarded.
            if (!guarded([&] { points = points_to_grid(values.points, user_to_database); })) return nullptr;
            for (Point& p : points) {
                p[0] = zelk::snap_to_grid(p[0], step);
                p[1] = zelk::snap_to_grid(p[1], step);
            }
            return contour_to_numpy(points);
        }
        case ValueKind::numbers:
            // Overwrites in place. If a later number is out of range the partly snapped list is
            // dropped with `values`, and the caller's own object is not touched.
            for (double& v : values.numbers)
                if (!snap_number(v, step, v)) return nullptr;
            return double_vector_to_array(values.numbers);
        case ValueKind::scalar:
            if (!snap_number(values.scalar, step, values.scalar)) return nullptr;
            return PyFloat_FromDouble(values.scalar);
    }
    return nullptr;
}

// Rounds in double precision, so values far past the coordinate range still
// give an answer; magnitudes without a fraction, infinities and NaN pass.
template <double (*round)(double)>
double round_to_step(double value, double step) {
    // `q` counts steps. For 0.0127 and step 100 it is 12.7: floor gives 12 and so 0.012, ceil
    // gives 13 and so 0.013.
    double q = user_to_database * value / step;
    if (std::fabs(q) < integral_magnitude) q = round(q);
    return to_user_units(q * step);
}

// Shared body of grid_floor and grid_ceil, with the rounding chosen at compile time. Unlike
// snap_to_grid it stays in doubles and never calls to_database_units, so a large value is not
// refused for its range.
template <double (*round)(double)>
PyObject* grid_round_function(PyObject* args, PyObject* kwargs, const char* format) {
    PyObject* value = nullptr;
    int64_t step = 0;
    if (!parse_step(args, kwargs, format, value, step)) return nullptr;
    Values values;
    if (!read_values(value, values)) return nullptr;
    // A step above 2^53 may be rounded to a neighbouring double here.
    double s = static_cast<double>(step);
    switch (values.kind) {
        case ValueKind::points:
            for (Vec2& p : values.points) {
                p[0] = round_to_step<round>(p[0], s);
                p[1] = round_to_step<round>(p[1], s);
            }
            return vectors_to_numpy(values.points);
        case ValueKind::numbers:
            for (double& v : values.numbers) v = round_to_step<round>(v, s);
            return double_vector_to_array(values.numbers);
        case ValueKind::scalar:
            return PyFloat_FromDouble(round_to_step<round>(values.scalar, s));
    }
    return nullptr;
}

// Floor and ceil work toward minus and plus infinity, not by magnitude: -0.0127 with step 100
// gives -0.013 and -0.012. The wrappers have exactly the signature of the template parameter,
// while std::floor and std::ceil are overload sets.
double floor_of(double v) { return std::floor(v); }
double ceil_of(double v) { return std::ceil(v); }

PyObject* grid_floor_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return grid_round_function<floor_of>(args, kwargs, "O|Oi:grid_floor");
}

PyObject* grid_ceil_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return grid_round_function<ceil_of>(args, kwargs, "O|Oi:grid_ceil");
}

// Python keeps pointers into this table, so it must live as long as the functions do. The flags
// have to agree with the three-parameter signatures, since the casts hide any mismatch from the
// compiler. The text before "--" in each docstring becomes the signature that help() shows.
PyMethodDef grid_methods[] = {
    {"snap_to_grid", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(snap_to_grid_function)),
     METH_VARARGS | METH_KEYWORDS,
     "snap_to_grid(value, grid=None, multiple=1)\n--\n\nSnap values or coordinates to the nearest grid point."},
    {"grid_floor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(grid_floor_function)),
     METH_VARARGS | METH_KEYWORDS,
     "grid_floor(value, grid=None, multiple=1)\n--\n\nMove values or coordinates down to the grid."},
    {"grid_ceil", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(grid_ceil_function)),
     METH_VARARGS | METH_KEYWORDS,
     "grid_ceil(value, grid=None, multiple=1)\n--\n\nMove values or coordinates up to the grid."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed during static initialisation, which hands the table to the registry without a call
// from elsewhere in this code.
RegisterFunctions grid_registration(grid_methods);

}  // namespace

}  // namespace zelk::python
