/*
 * Makes the core's TimeSeries usable from Python: named rows of complex samples that share one
 * time step and one starting index. The constructor turns a dictionary of sequences into the core
 * object, and indexing gives either the whole row of a name or the values of all names at one time
 * index. Integer indices are absolute: they count from time_index and not from zero, and len()
 * gives the number of samples. Arrays handed to Python are fresh copies, so writing into them does
 * not change the series; `time_index` is the attribute with a setter of its own here.
 */
#include "time/TimeSeriesObject.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "object/CoreCall.hpp"
#include "component/ElementConverters.hpp"
#include "object/NumpyApi.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

using zelk::TimeSeries;

namespace {

constexpr char time_series_copy_failure[] = "Error copying time series.";
constexpr const char* array_failure = "Unable to create return array.";

bool series_equal(const TimeSeries& a, const TimeSeries& b) { return a == b; }

// Replaces whatever error NumPy set by a MemoryError with a fixed text. The null result lets
// callers raise and return in one statement.
PyObject* raise_array_failure() {
    PyErr_Clear();
    PyErr_SetString(PyExc_MemoryError, array_failure);
    return nullptr;
}

// Collects all rows in a local map before it touches the object, so a bad key or value halfway
// through leaves an existing core unchanged. Keys are converted as UTF-8 with their length, which
// keeps names with embedded null characters whole.
int time_series_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"values", "time_step", "time_index", nullptr};
    PyObject* values = nullptr;
    double time_step = 0;
    long long time_index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|L:TimeSeries", const_cast<char**>(keywords), &values,
                                     &time_step, &time_index))
        return -1;
    if (!PyDict_Check(values)) {
        PyErr_SetString(PyExc_TypeError, "'values' must be a dictionary mapping port names to sequences of values.");
        return -1;
    }
    TimeSeries::SampleMap samples;
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(values, &position, &key, &value)) {
        // Converting a value may run Python code that changes the dict.
        PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "Keys in 'values' must be strings.");
            return -1;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) return -1;
        std::string name(text, static_cast<size_t>(size));
        // Names the entry in conversion errors, for instance values['T1']. It is built before
        // `name` is moved into the map.
        const std::string argument = "values['" + name + "']";
        std::vector<std::complex<double>> sequence = complex_vector_from_object(value, argument.c_str(), true);
        // The conversion returns a vector and so has no special value for failure; the pending
        // exception is the only sign of it.
        if (PyErr_Occurred()) return -1;
        if (!guarded([&] { samples.insert_or_assign(std::move(name), std::move(sequence)); })) return -1;
    }
    std::shared_ptr<TimeSeries> series;
    // The sequences may differ in length. In the example of the doc string "P0@0" has four values
    // and "T1" three, and "T1" reads back with a zero as its fourth sample.
    if (!guarded([&] { series = std::make_shared<TimeSeries>(samples, time_index, time_step); })) return -1;
    install_core<TimeSeries>(self, std::move(series));
    return 0;
}

// Counts time steps, not names. A result of -1 tells Python that an exception is set.
Py_ssize_t time_series_length(PyObject* self) {
    const auto series = core_of<TimeSeries>(self);
    return series ? static_cast<Py_ssize_t>(series->cols()) : -1;
}

// One time step of every key as {key: complex}.
PyObject* time_step_to_python(const TimeSeries& series, int64_t column) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const auto& keys = series.keys();
    for (size_t k = 0; k < keys.size(); ++k) {
        const std::complex<double> sample = series.at(static_cast<int64_t>(k), column);
        PyRef name = PyRef::steal(name_to_python(keys[k]));
        PyRef number = PyRef::steal(PyComplex_FromDoubles(sample.real(), sample.imag()));
        if (!name || !number || PyDict_SetItem(dict.get(), name.get(), number.get()) < 0) return nullptr;
    }
    return dict.release();
}

// A string selects a row, and anything else must convert to an integer through __index__; a float
// is therefore refused, even a whole one such as 6.0.
PyObject* time_series_subscript(PyObject* self, PyObject* key) {
    const auto series = core_of<TimeSeries>(self);
    if (!series) return nullptr;
    if (PyUnicode_Check(key)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) return nullptr;
        // The core gives a negative row for an unknown name, which must not reach
        // time_series_row_to_array.
        const int64_t row = series->key_row(std::string_view(text, static_cast<size_t>(size)));
        if (row < 0) {
            PyErr_SetString(PyExc_TypeError, "Key not found in TimeSeries.");
            return nullptr;
        }
        return time_series_row_to_array(*series, row);
    }
    PyRef index = PyRef::steal(PyNumber_Index(key));
    // -1 is also a valid index when the series starts at a negative time_index, so failure is
    // decided by the pending exception. Integers beyond 64 bits end up there as well.
    long long value = index ? PyLong_AsLongLong(index.get()) : -1;
    if (!index || (value == -1 && PyErr_Occurred())) {
        raise_conversion_error(PyExc_TypeError, "TimeSeries keys must be strings or integers.");
        return nullptr;
    }
    // Wider arithmetic: indices near the ends of the 64-bit range must not wrap.
    const __int128 start = series->time_index;
    // With time_index 5 and four samples, index 6 gives position 1, while 4 gives -1 and 9 gives
    // 4, both out of range. Negative indices do not count from the end: here -1 gives position -6
    // and is refused.
    const __int128 position = static_cast<__int128>(value) - start;
    if (position < 0 || position >= series->cols()) {
        // Only used in the message. The sum is formed unsigned because a start near the top of the
        // 64-bit range would overflow as a signed sum, which is undefined in C++.
        const auto end = static_cast<long long>(static_cast<uint64_t>(series->time_index) +
                                                static_cast<uint64_t>(series->cols()));
        PyErr_Format(PyExc_IndexError, "TimeSeries index out of range (index >= %lld and index < %lld).",
                     static_cast<long long>(series->time_index), end);
        return nullptr;
    }
    return time_step_to_python(*series, static_cast<int64_t>(position));
}

// Joins two series through concatenate_time_series. An integer zero on either side is neutral,
// which makes sum() work: it starts with 0 + first, gets `first` back, and then adds the others in
// turn.
PyObject* time_series_add(PyObject* left, PyObject* right) {
    // The overflow variant reports huge integers through `overflow` without raising, so no
    // exception has to be cleared. False counts as zero because bool is an int subclass, but 0.0
    // does not.
    auto is_zero = [](PyObject* object) {
        if (!PyLong_Check(object)) return false;
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        return overflow == 0 && value == 0;
    };
    // The operand itself is returned with a new reference, not a copy: setting time_index on the
    // result also changes the original.
    if (is_zero(right)) return Py_NewRef(left);
    if (is_zero(left)) return Py_NewRef(right);
    if (!PyObject_TypeCheck(left, &time_series_type) || !PyObject_TypeCheck(right, &time_series_type)) {
        PyErr_SetString(PyExc_RuntimeError, "Operation can only be performed between TimeSeries objects.");
        return nullptr;
    }
    // Held: a warning turned into Python code could drop an operand's core.
    const auto first = core_of<TimeSeries>(left);
    if (!first) return nullptr;
    const auto second = core_of<TimeSeries>(right);
    if (!second) return nullptr;
    std::shared_ptr<TimeSeries> result;
    // Both the handler's errors and a failed call end here with a Python exception set, so
    // `result` is only used after success.
    if (!run_core([&](ErrorHandler& error) { result = concatenate_time_series(*first, *second, error); }))
        return nullptr;
    return time_series_to_python(result);
}

// The type tests come first because core_of reads the objects as TimeSeries wrappers, which a
// foreign operand is not.
PyObject* time_series_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(self, &time_series_type) ||
        !PyObject_TypeCheck(other, &time_series_type))
        Py_RETURN_NOTIMPLEMENTED;
    const auto a = core_of<TimeSeries>(self);
    if (!a) return nullptr;
    const auto b = core_of<TimeSeries>(other);
    if (!b) return nullptr;
    // For != on unequal series both sides of the outer comparison are false, so the result is
    // True.
    return PyBool_FromLong((op == Py_EQ) == (*a == *b));
}

// --- Attributes

PyObject* time_series_get_values(PyObject* self, void*) {
    const auto series = core_of<TimeSeries>(self);
    if (!series) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const auto& keys = series->keys();
    for (size_t k = 0; k < keys.size(); ++k) {
        PyRef name = PyRef::steal(name_to_python(keys[k]));
        PyRef array = PyRef::steal(time_series_row_to_array(*series, static_cast<int64_t>(k)));
        // PyDict_SetItem takes its own references, so the local ones are released at the end of
        // every turn, also when one of the two conversions failed.
        if (!name || !array || PyDict_SetItem(dict.get(), name.get(), array.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Returns the names and one matrix with a line per time step and a column per name. For two names
// with four samples the shape is (4, 2), and column k belongs to entry k of the list.
PyObject* time_series_get_raw_data(PyObject* self, void*) {
    const auto series = core_of<TimeSeries>(self);
    if (!series) return nullptr;
    const auto& keys = series->keys();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
    if (!list) return nullptr;
    for (size_t k = 0; k < keys.size(); ++k) {
        PyObject* name = name_to_python(keys[k]);
        if (!name) return nullptr;
        // The list takes over the reference to `name`. When a later name fails, the list is freed
        // together with the entries already set.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), name);
    }
    npy_intp shape[2] = {static_cast<npy_intp>(series->cols()), static_cast<npy_intp>(series->rows())};
    PyRef array = PyRef::steal(PyArray_SimpleNew(2, shape, NPY_CDOUBLE));
    if (!array) return nullptr;
    // The stored block is a stored (cols, rows) array in C order as it is.
    const auto& values = series->values();
    const size_t count = static_cast<size_t>(series->cols()) * static_cast<size_t>(series->rows());
    if (count > 0 && values.size() >= count)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                    count * sizeof(values[0]));
    // PyTuple_Pack adds references of its own, so the local ones to the list and the array can end
    // as usual.
    return PyTuple_Pack(2, list.get(), array.get());
}

PyObject* time_series_get_time_step(PyObject* self, void*) {
    const auto series = core_of<TimeSeries>(self);
    return series ? PyFloat_FromDouble(series->time_step) : nullptr;
}

PyObject* time_series_get_time_index(PyObject* self, void*) {
    const auto series = core_of<TimeSeries>(self);
    return series ? PyLong_FromLongLong(series->time_index) : nullptr;
}

// Moves the series in time without touching its samples: only the indices accepted by [] and the
// result of `times` change.
int time_series_set_time_index(PyObject* self, PyObject* value, void*) {
    // Python calls a setter with null when the attribute is deleted; this is answered with a
    // SystemError.
    if (!value) {
        PyErr_BadInternalCall();
        return -1;
    }
    // Converted before the core is fetched, since an __index__ written in Python may run here and
    // change the object.
    const long long index = PyLong_AsLongLong(value);
    if (index == -1 && PyErr_Occurred()) return -1;
    const auto series = core_of<TimeSeries>(self);
    if (!series) return -1;
    series->time_index = index;
    return 0;
}

PyObject* time_series_get_times(PyObject* self, void*) {
    const auto series = core_of<TimeSeries>(self);
    if (!series) return nullptr;
    npy_intp size = static_cast<npy_intp>(series->cols());
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
    if (!array) return raise_array_failure();
    auto data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    const __int128 start = series->time_index;
    // Computes t = (time_index + t) * time_step for each sample: a start of 5 and a step of 1e-10
    // give 5e-10, 6e-10 and so on. The values are not summed up step by step, so rounding errors
    // do not build up. The 128-bit sum cannot overflow for a start near the end of the 64-bit
    // range.
    for (npy_intp t = 0; t < size; ++t) data[t] = static_cast<double>(start + t) * series->time_step;
    return array;
}

// --- Methods

std::shared_ptr<TimeSeries> time_series_copy_of(const std::shared_ptr<TimeSeries>& source, DeepCopyMap&) {
    return std::make_shared<TimeSeries>(*source);
}

// Python's own memo dictionary is ignored; the empty one made here only satisfies the shared copy
// helper.
PyObject* time_series_deepcopy(PyObject* self, PyObject*, PyObject*) {
    DeepCopyMap memo;
    return copy_to_python<TimeSeries, time_series_to_python>(self, memo, time_series_copy_failure, time_series_copy_of);
}

// The null third entry is the slot for assigning and deleting items, so series["T1"] = x raises a
// TypeError.
PyMappingMethods time_series_mapping = {time_series_length, time_series_subscript, nullptr};
// Static because the type object keeps a pointer to it for as long as the module lives. All slots
// start out null, and prepare_time_series fills in the addition.
PyNumberMethods time_series_number = {};

constexpr const char* time_series_doc =
    "TimeSeries(values, time_step, time_index=0)\n--\n\n"
    "Time series data.\n\n"
    "Args:\n"
    "    values (dict[str, Sequence[complex]]): Mapping of names to the\n"
    "      sequences of values at consecutive time steps.\n"
    "    time_step (float): Time step between consecutive values.\n"
    "    time_index (int): Starting index: the series starts at time\n"
    "      t = time_index * time_step.\n\n"
    "Example:\n"
    "    >>> series = TimeSeries({\"P0@0\": [0, 1, 2, 3], \"T1\": [-1, -2, -3]},\n"
    "    ...                     time_step=1e-10, time_index=5)\n"
    "    >>> series[\"T1\"]\n"
    "    array([-1.+0.j, -2.+0.j, -3.+0.j,  0.+0.j])\n"
    "    >>> series[6]\n"
    "    {'P0@0': (1+0j), 'T1': (-2+0j)}";

int prepare_time_series() {
    CoreTypeSpec spec =
        core_type_spec<TimeSeries, series_equal>("zelphane.TimeSeries", time_series_doc, time_series_init);
    spec.methods = {
        {"copy", core_copy<TimeSeries, time_series_to_python, time_series_copy_of, time_series_copy_failure>,
         METH_NOARGS,
         "copy(self)\n--\n\nCreate a copy of this time_series.\n\nReturns:\n    New copy."},
        {"__copy__", core_copy<TimeSeries, time_series_to_python, time_series_copy_of, time_series_copy_failure>,
         METH_NOARGS,
         nullptr},
        {"__deepcopy__", method_cast(time_series_deepcopy), METH_VARARGS | METH_KEYWORDS, nullptr},
    };
    spec.getset = {
        {"values", time_series_get_values, nullptr, "dict[str, ndarray]: Values in the time series (read only).",
         nullptr},
        {"_raw_data", time_series_get_raw_data, nullptr,
         "tuple[list[str], ndarray]: Values as a matrix (read only).", nullptr},
        {"time_step", time_series_get_time_step, nullptr, "float: Time step dt in the time series (read only).",
         nullptr},
        {"time_index", time_series_get_time_index, time_series_set_time_index,
         "int: Starting index in the time series.", nullptr},
        {"times", time_series_get_times, nullptr, "ndarray: Times in the time series (read only).", nullptr},
    };
    spec.getset.push_back(properties_getset<TimeSeries>());
    spec.getset.push_back(id_getset<TimeSeries>());
    fill_core_type(time_series_type, std::move(spec));
    // These slots are written after fill_core_type so that they have the last word. They must be
    // in place before the type is made ready, because PyType_Ready derives methods such as
    // __add__, __len__ and __eq__ from them.
    time_series_type.tp_flags |= Py_TPFLAGS_BASETYPE;
    time_series_type.tp_richcompare = time_series_richcompare;
    time_series_number.nb_add = time_series_add;
    time_series_type.tp_as_number = &time_series_number;
    time_series_type.tp_as_mapping = &time_series_mapping;
    return 0;
}

// Runs during static initialisation and only records the type's address and its preparation
// function; the type object itself is defined further down.
RegisterType register_time_series(shared_in_native_values(core_binding<TimeSeries, time_series_to_python>(
    &time_series_type, "TimeSeries", prepare_time_series, TypeId::TimeSeries)));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Holds only the object header at first. The type tests above compare against its address, so
// there must be just this one definition.
PyTypeObject time_series_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* time_series_to_python(const std::shared_ptr<TimeSeries>& series) {
    return core_to_python<TimeSeries>(&time_series_type, series);
}

// Copies one name's samples into a new array that does not depend on the series afterwards. `row`
// has to be a valid row: callers pass a result of key_row that is not negative or an index into
// keys().
PyObject* time_series_row_to_array(const TimeSeries& series, int64_t row) {
    npy_intp size = static_cast<npy_intp>(series.cols());
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_CDOUBLE);
    if (!array) return raise_array_failure();
    auto data = static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    // Copied one by one because the samples of a row are not adjacent: the stored block runs
    // through all names of one time step before the next, so with two names a row's samples are
    // two places apart.
    for (npy_intp t = 0; t < size; ++t) data[t] = series.at(row, t);
    return array;
}

}  // namespace zelk::python
