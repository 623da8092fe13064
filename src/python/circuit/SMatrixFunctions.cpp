// Module functions on S matrices: load_snp and _connect_s_matrices.
#include <complex>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "component/ElementConverters.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/NumpyApi.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "circuit/SMatrixObject.hpp"
#include "circuit/SMatrixConnection.hpp"
#include "circuit/Touchstone.hpp"

namespace zelk::python {

namespace {

// Parsing fills plain vectors and NumPy arrays are built only afterwards, so no Python object is
// created while the lock is released. The result is the pair (S values, frequencies), in that
// order.
PyObject* load_snp_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", nullptr};
    PyObject* path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:load_snp", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &path))
        return nullptr;
    // PyUnicode_FSConverter hands back a new bytes object. `held` owns it until the function
    // returns, which keeps `name` and the path in the error message below pointing at live memory.
    PyRef held = PyRef::steal(path);
    std::vector<std::complex<double>> values;
    std::vector<double> frequencies;
    size_t ports = 0;
    // Read without the lock: a pipe may be fed by another thread of this
    // process. Warnings and errors are raised once the lock is back.
    const char* name = PyBytes_AS_STRING(path);
    ErrorHandler error;
    InterruptCheck interrupt = released_signal_interrupt_check();
    if (!without_interpreter([&] { parse_touchstone(name, values, frequencies, ports, error, &interrupt); }))
        return nullptr;
    // Tested before the size check, so a failed parse is reported as itself and not as a mismatch
    // of counts.
    if (error_handler_to_python(error)) return nullptr;
    // The array holds ports * ports values per frequency; so must the list.
    if (ports > (size_t{1} << 31) || values.size() != frequencies.size() * ports * ports) {
        // Two ports at 5 frequencies need 5 * 2 * 2 = 20 values. The limit of 2^31 ports keeps
        // ports * ports at or below 2^62, which a 64-bit size_t can hold.
        PyErr_Format(PyExc_RuntimeError, "Network data in file '%s' does not match its %zu ports.",
                     PyBytes_AS_STRING(path), ports);
        return nullptr;
    }
    PyRef frequency_array = PyRef::steal(double_vector_to_array(frequencies));
    if (!frequency_array) {
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    // Frequency is the slowest axis. The single memcpy below therefore relies on `values` being
    // laid out one whole ports-by-ports block after another, in frequency order.
    npy_intp shape[3] = {static_cast<npy_intp>(frequencies.size()), static_cast<npy_intp>(ports),
                         static_cast<npy_intp>(ports)};
    // PyArray_SimpleNew leaves the memory uninitialized. The size check above guarantees that the
    // copy fills every item.
    PyRef s_array = PyRef::steal(PyArray_SimpleNew(3, shape, NPY_CDOUBLE));
    if (!s_array) return nullptr;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(s_array.get())), values.data(),
                    values.size() * sizeof(values[0]));
    // PyTuple_Pack takes its own references, so both PyRefs can drop theirs on return.
    return PyTuple_Pack(2, s_array.get(), frequency_array.get());
}

// --- _connect_s_matrices

bool size_from(PyObject* object, uint64_t& out) {
    // The error value -1 converts to the largest size_t, which is also a valid result, so only a
    // pending exception tells the two apart. A negative int raises OverflowError here.
    out = PyLong_AsSize_t(object);
    return !(out == static_cast<uint64_t>(-1) && PyErr_Occurred());
}

// Copies the text, so the result does not depend on the lifetime of the Python str. The explicit
// size keeps embedded null characters.
bool text_from(PyObject* object, std::string& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text) return false;
    out.assign(text, static_cast<size_t>(size));
    return true;
}

// `name` is a view into the UTF-8 buffer cached inside the str, not a copy. It stays valid only
// while the key is alive, which the caller ensures by holding a reference to the key.
bool instance_port_from(PyObject* pair, uint64_t& instance, std::string_view& name) {
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "'s_dict' key elements must be 2-tuples.");
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(pair, 1), &size);
    if (!text) return false;
    name = std::string_view(text, static_cast<size_t>(size));
    return size_from(PyTuple_GET_ITEM(pair, 0), instance);
}

// The two port modes of a key, numbered in `connection`.
bool element_key_from(PyObject* key, SMatrixConnection& connection, uint32_t& input, uint32_t& output) {
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) {
        PyErr_SetString(PyExc_TypeError, "'s_dict' key must be 2-tuples.");
        return false;
    }
    uint64_t input_instance = 0, output_instance = 0;
    std::string_view input_name, output_name;
    if (!instance_port_from(PyTuple_GET_ITEM(key, 0), input_instance, input_name) ||
        !instance_port_from(PyTuple_GET_ITEM(key, 1), output_instance, output_name))
        return false;
    // Both halves have been parsed by now, so a malformed key numbers no port. Guarded because a
    // C++ exception must not travel through the interpreter's C frames.
    return guarded([&] {
        input = connection.port(input_instance, input_name);
        output = connection.port(output_instance, output_name);
    });
}

// Values the joins read in place, all private to the call: the joins run
// without the interpreter lock, while other threads may write to or resize
// the caller's arrays. Arrays are copied (converted ones are fresh already),
// other sequences converted item by item.
struct HeldValues {
    // These references own the memory of converted arrays; dropping one before the joins finish
    // would leave its data pointer dangling.
    std::vector<PyRef> arrays;
    std::vector<std::vector<std::complex<double>>> copies;  // moving keeps each buffer in place
};

// Complex items keep their imaginary part whatever their type (complex64
// included); other items convert as real numbers.
bool values_from(PyObject* value, HeldValues& held, const std::complex<double>*& data, size_t& size) {
    if (PyArray_Check(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) == 1) {
        auto given = reinterpret_cast<PyArrayObject*>(value);
        // Only native-endian, contiguous and aligned complex128 can be read as a plain run of
        // std::complex<double>. Strided views, swapped bytes and other item types go through the
        // conversion below.
        if (PyArray_TYPE(given) == NPY_CDOUBLE && PyArray_ISNOTSWAPPED(given) &&
            PyArray_CHKFLAGS(given, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)) {
            // The common case, without the general conversion's cost.
            const auto* first = static_cast<const std::complex<double>*>(PyArray_DATA(given));
            held.copies.emplace_back(first, first + PyArray_SIZE(given));
            data = held.copies.back().data();
            size = held.copies.back().size();
            return true;
        }
        // FORCECAST accepts item types that do not cast without loss, and ENSURECOPY gives a
        // separate buffer even when the input already has the right layout.
        const int flags = NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSURECOPY;
        PyRef converted = PyRef::steal(PyArray_FROM_OTF(value, NPY_CDOUBLE, flags));
        if (!converted) return false;
        auto array = reinterpret_cast<PyArrayObject*>(converted.get());
        data = static_cast<const std::complex<double>*>(PyArray_DATA(array));
        size = static_cast<size_t>(PyArray_SIZE(array));
        // Moving the PyRef passes on the reference and leaves the array where it is, so `data`
        // stays valid.
        held.arrays.push_back(std::move(converted));
        return true;
    }
    // A list is read through a private copy: converting an item may run
    // Python code that shrinks or grows it.
    PyRef items = fast_sequence(value, "'s_dict' value must be a sequence.");
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    std::vector<std::complex<double>> out;
    out.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        Py_complex number = PyComplex_AsCComplex(item);
        // PyComplex_AsCComplex signals failure with a real part of -1.0, but -1 is also an
        // ordinary value, so the exception is looked up only in that case.
        if (number.real == -1.0 && PyErr_Occurred()) return false;
        out.emplace_back(number.real, number.imag);
    }
    // Taken before the move below: a moved vector hands over its buffer, so the pointer still
    // holds once `out` belongs to `held`, and later growth of `copies` does not disturb it.
    data = out.data();
    size = out.size();
    held.copies.push_back(std::move(out));
    return true;
}

bool connection_side(PyObject* side, uint64_t& instance, std::string& port, uint64_t& modes) {
    if (!PyTuple_Check(side) || PyTuple_GET_SIZE(side) != 3) {
        PyErr_SetString(PyExc_TypeError, "'connections' must be tuples of 3-tuples.");
        return false;
    }
    return size_from(PyTuple_GET_ITEM(side, 0), instance) && text_from(PyTuple_GET_ITEM(side, 1), port) &&
           size_from(PyTuple_GET_ITEM(side, 2), modes);
}

// True means failure, with the exception already set. With 3 instances, index 2 passes and index 3
// raises.
bool out_of_range(uint64_t instance, uint64_t count) {
    if (instance < count) return false;
    PyErr_Format(PyExc_ValueError, "Instance index %llu is out of range for %llu instances.",
                 static_cast<unsigned long long>(instance), static_cast<unsigned long long>(count));
    return true;
}

// The result: one fresh array per element, keyed by port tuples; each name
// becomes one str shared by all its keys.
PyObject* elements_to_python(const SMatrixConnection& connection, size_t frequency_count) {
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    // One slot per name id, empty until the first port that uses the name fills it. Two ports
    // called "in" on different instances then share one str.
    std::vector<PyRef> names(connection.name_count());
    auto port_tuple = [&](uint32_t id) -> PyObject* {
        const SMatrixConnection::Port& port = connection.port_at(id);
        PyRef& name = names[port.name];
        if (!name) name = PyRef::steal(name_to_python(connection.name_at(port.name)));
        PyRef instance = PyRef::steal(PyLong_FromUnsignedLongLong(port.instance));
        if (!name || !instance) return nullptr;
        return PyTuple_Pack(2, instance.get(), name.get());
    };
    // for_each is not told to stop, so after a failure this flag turns the remaining calls into
    // no-ops and keeps the first exception from being overwritten.
    bool ok = true;
    connection.for_each([&](uint32_t input, uint32_t output, const std::complex<double>* values) {
        if (!ok) return;
        PyRef input_tuple = PyRef::steal(port_tuple(input));
        PyRef output_tuple = PyRef::steal(port_tuple(output));
        PyRef key = input_tuple && output_tuple ? PyRef::steal(PyTuple_Pack(2, input_tuple.get(), output_tuple.get()))
                                                : PyRef();
        PyRef array = key ? PyRef::steal(complex_vector_to_array(values, frequency_count)) : PyRef();
        ok = array && PyDict_SetItem(result.get(), key.get(), array.get()) == 0;
    });
    return ok ? result.release() : nullptr;
}

// Works in stages: convert the dict, compare lengths, convert the connections, check instance
// indices, then join without the lock and build the result. Everything that needs Python objects
// or can raise for bad arguments comes before the join.
PyObject* connect_s_matrices_function(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 3) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 3 arguments.");
        return nullptr;
    }
    PyObject* s_dict = PyTuple_GET_ITEM(args, 0);
    PyObject* connection_list = PyTuple_GET_ITEM(args, 1);
    PyObject* instance_count = PyTuple_GET_ITEM(args, 2);
    if (!PyDict_Check(s_dict)) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_dict' must be a dictionary.");
        return nullptr;
    }
    SMatrixConnection connection;
    HeldValues held;
    if (!guarded([&] { connection.reserve(static_cast<size_t>(PyDict_GET_SIZE(s_dict))); })) return nullptr;
    size_t frequency_count = 0;
    // Lengths that differ from the first nonzero one, reported once every
    // entry has converted.
    std::optional<size_t> other_length;
    // Tracked apart from `frequency_count`, where 0 already means that no nonempty value has been
    // met yet.
    bool empty_value = false;
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(s_dict, &position, &key, &value)) {
        // Converting a value may run Python code (a finalizer, __complex__)
        // that changes the dict.
        PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
        uint32_t input = 0, output = 0;
        // The outcome is kept and acted on only after the value's type check, so an entry with
        // both a bad key and a non-sequence value reports the value.
        const bool key_ok = element_key_from(key, connection, input, output);
        if (!PySequence_Check(value) && !PyArray_Check(value)) {
            raise_conversion_error(PyExc_TypeError, "'s_dict' value must be a sequence.");
            return nullptr;
        }
        if (!key_ok) return nullptr;
        const std::complex<double>* data = nullptr;
        size_t size = 0;
        // The extra PyErr_Occurred catches an exception left pending by a conversion that still
        // returned true.
        if (!guarded([&] { return values_from(value, held, data, size); }) || PyErr_Occurred()) return nullptr;
        bool added = false;
        if (!guarded([&] { added = connection.add(input, output, data); })) return nullptr;
        // An entry that `add` does not take has no say in the length check.
        if (!added) continue;
        if (size == 0) {
            empty_value = true;
        } else if (frequency_count == 0) {
            frequency_count = size;
        } else if (size != frequency_count && !other_length) {
            other_length = size;
        }
    }
    // Lengths 0, 5, 5 give frequency_count 5 and an empty value, reported as "found 5 and 0". If
    // every value is empty the check passes and the join runs with zero frequencies.
    if (!other_length && empty_value && frequency_count != 0) other_length = 0;
    if (other_length) {
        PyErr_Format(PyExc_ValueError, "'s_dict' values must all have the same length: found %zu and %zu.",
                     frequency_count, *other_length);
        return nullptr;
    }
    if (!PySequence_Check(connection_list)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'connections' must be a sequence.");
        return nullptr;
    }
    PyRef items = fast_sequence(connection_list, "Argument 'connections' must be a sequence.");
    if (!items) return nullptr;
    std::vector<PortConnection> connections;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_TypeError, "'connections' items must be 2-tuples.");
            return nullptr;
        }
        PortConnection joined;
        uint64_t first_modes = 0;
        if (!connection_side(PyTuple_GET_ITEM(item, 0), joined.instance_a, joined.port_a, first_modes) ||
            !connection_side(PyTuple_GET_ITEM(item, 1), joined.instance_b, joined.port_b, joined.modes))
            return nullptr;
        if (!guarded([&] { connections.push_back(std::move(joined)); })) return nullptr;
    }
    // A negative or too large int sets an exception, which the next test turns into the argument
    // error. A non-int never reaches the conversion.
    unsigned long long count = PyLong_Check(instance_count) ? PyLong_AsUnsignedLongLong(instance_count) : 0;
    if (!PyLong_Check(instance_count) || PyErr_Occurred()) {
        raise_conversion_error(PyExc_TypeError, "Argument 'num_instances' must be a non-negative integer.");
        return nullptr;
    }
    // Indices can be checked only now, as the instance count is the last argument converted. Both
    // the ports named by the dict and the ends of each connection must lie below it.
    for (uint32_t id = 0; id < connection.port_count(); ++id)
        if (out_of_range(connection.port_at(id).instance, count)) return nullptr;
    for (const PortConnection& joined : connections)
        if (out_of_range(joined.instance_a, count) || out_of_range(joined.instance_b, count)) return nullptr;

    // The join reads the buffers owned by `held` and the strings copied into `connections`, so it
    // needs no Python object while other threads run.
    if (!without_interpreter([&] { connection.connect(connections, frequency_count); })) return nullptr;
    return elements_to_python(connection, frequency_count);
}

// load_snp accepts keywords and so has three parameters; the cast fits it into the table and
// METH_KEYWORDS makes the interpreter pass the third. The all-null row ends the table.
PyMethodDef s_matrix_function_methods[] = {
    {"load_snp", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_snp_function)),
     METH_VARARGS | METH_KEYWORDS,
     "load_snp(filename)\n--\n\nLoad the S parameters of a Touchstone file, referred to 50 ohms.\n\n"
     "Values given for other reference impedances (the option line's, [Reference],\n"
     "or each frequency's \"! Port Impedance\" comments) are referred to 50 ohms.\n\n"
     "Args:\n    filename (str | bytes | PathLike): Input file.\n\n"
     "Returns:\n    tuple[ndarray, ndarray]: S values shaped (frequencies, ports, ports)\n"
     "    and the frequencies in Hz."},
    {"_connect_s_matrices", connect_s_matrices_function, METH_VARARGS,
     "_connect_s_matrices(*args)\n--\n\nInternal use."},
    {nullptr, nullptr, 0, nullptr},
};

// The functions above have internal linkage, so Python reaches them only through the table handed
// over here during static initialization.
RegisterFunctions s_matrix_function_registration(s_matrix_function_methods);

}  // namespace

}  // namespace zelk::python
