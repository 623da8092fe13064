// Module functions on S matrices: load_snp and _connect_s_matrices.
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "CoreCall.hpp"
#include "ElementConverters.hpp"
#include "GeometryConverters.hpp"
#include "NumpyApi.hpp"
#include "Registry.hpp"
#include "SMatrixObject.hpp"
#include "circuit/SMatrixConnection.hpp"
#include "circuit/Touchstone.hpp"

namespace zelk::python {

namespace {

PyObject* load_snp_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", nullptr};
    PyObject* path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:load_snp", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &path))
        return nullptr;
    PyRef held = PyRef::steal(path);
    std::vector<std::complex<double>> values;
    std::vector<double> frequencies;
    size_t ports = 0;
    if (!run_core([&](ErrorHandler& error) {
            parse_touchstone(PyBytes_AS_STRING(path), values, frequencies, ports, error);
        }))
        return nullptr;
    PyRef frequency_array = PyRef::steal(double_vector_to_array(frequencies));
    if (!frequency_array) {
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    npy_intp shape[3] = {static_cast<npy_intp>(frequencies.size()), static_cast<npy_intp>(ports),
                         static_cast<npy_intp>(ports)};
    PyRef s_array = PyRef::steal(PyArray_SimpleNew(3, shape, NPY_CDOUBLE));
    if (!s_array) return nullptr;
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(s_array.get())), values.data(),
                    values.size() * sizeof(values[0]));
    return PyTuple_Pack(2, s_array.get(), frequency_array.get());
}

// --- _connect_s_matrices

bool size_from(PyObject* object, uint64_t& out) {
    out = PyLong_AsSize_t(object);
    return !(out == static_cast<uint64_t>(-1) && PyErr_Occurred());
}

bool text_from(PyObject* object, std::string& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text) return false;
    out.assign(text, static_cast<size_t>(size));
    return true;
}

bool instance_port_from(PyObject* pair, InstancePort& out) {
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "'s_dict' key elements must be 2-tuples.");
        return false;
    }
    return text_from(PyTuple_GET_ITEM(pair, 1), out.name) && size_from(PyTuple_GET_ITEM(pair, 0), out.instance);
}

bool element_key_from(PyObject* key, InstanceElementKey& out) {
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) {
        PyErr_SetString(PyExc_TypeError, "'s_dict' key must be 2-tuples.");
        return false;
    }
    return instance_port_from(PyTuple_GET_ITEM(key, 0), out.first) &&
           instance_port_from(PyTuple_GET_ITEM(key, 1), out.second);
}

// Complex items keep their imaginary part whatever their type (complex64
// included); other items convert as real numbers.
bool values_from(PyObject* value, std::vector<std::complex<double>>& out) {
    if (PyArray_Check(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) == 1) {
        PyRef converted = PyRef::steal(PyArray_FROM_OTF(value, NPY_CDOUBLE, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
        if (!converted) return false;
        auto array = reinterpret_cast<PyArrayObject*>(converted.get());
        auto data = static_cast<const std::complex<double>*>(PyArray_DATA(array));
        out.assign(data, data + PyArray_SIZE(array));
        return true;
    }
    PyRef items = PyRef::steal(PySequence_Fast(value, "'s_dict' value must be a sequence."));
    if (!items) return false;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
    out.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        Py_complex number = PyComplex_AsCComplex(item);
        if (number.real == -1.0 && PyErr_Occurred()) return false;
        out.emplace_back(number.real, number.imag);
    }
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

PyObject* element_key_to_python(const InstanceElementKey& key) {
    PyRef input_name = PyRef::steal(name_to_python(key.first.name));
    PyRef output_name = PyRef::steal(name_to_python(key.second.name));
    if (!input_name || !output_name) return nullptr;
    PyRef input = PyRef::steal(Py_BuildValue("(KO)", static_cast<unsigned long long>(key.first.instance),
                                             input_name.get()));
    PyRef output = PyRef::steal(Py_BuildValue("(KO)", static_cast<unsigned long long>(key.second.instance),
                                              output_name.get()));
    if (!input || !output) return nullptr;
    return PyTuple_Pack(2, input.get(), output.get());
}

bool out_of_range(uint64_t instance, uint64_t count) {
    if (instance < count) return false;
    PyErr_Format(PyExc_ValueError, "Instance index %llu is out of range for %llu instances.",
                 static_cast<unsigned long long>(instance), static_cast<unsigned long long>(count));
    return true;
}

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
    InstanceElementTable table;
    size_t frequency_count = 0;
    bool frequency_count_set = false;
    if (!guarded([&] {
            table.max_load_factor(1.0);
            table.reserve(static_cast<size_t>(PyDict_GET_SIZE(s_dict)));
        }))
        return nullptr;
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(s_dict, &position, &key, &value)) {
        InstanceElementKey element;
        const bool key_ok = element_key_from(key, element);
        if (!PySequence_Check(value) && !PyArray_Check(value)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "'s_dict' value must be a sequence.");
            return nullptr;
        }
        if (!key_ok) return nullptr;
        std::vector<std::complex<double>> values;
        if (!guarded([&] { return values_from(value, values); }) || PyErr_Occurred()) return nullptr;
        if (!values.empty() && !frequency_count_set) {
            frequency_count = values.size();
            frequency_count_set = true;
        }
        if (!guarded([&] { table.try_emplace(std::move(element), std::move(values)); })) return nullptr;
    }
    for (const auto& [element, values] : table) {
        if (values.size() != frequency_count) {
            PyErr_Format(PyExc_ValueError, "'s_dict' values must all have the same length: found %zu and %zu.",
                         frequency_count, values.size());
            return nullptr;
        }
    }
    if (!PySequence_Check(connection_list)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'connections' must be a sequence.");
        return nullptr;
    }
    PyRef items = PyRef::steal(PySequence_Fast(connection_list, "Argument 'connections' must be a sequence."));
    if (!items) return nullptr;
    std::vector<PortConnection> connections;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_TypeError, "'connections' items must be 2-tuples.");
            return nullptr;
        }
        PortConnection connection;
        uint64_t first_modes = 0;
        if (!connection_side(PyTuple_GET_ITEM(item, 0), connection.instance_a, connection.port_a, first_modes) ||
            !connection_side(PyTuple_GET_ITEM(item, 1), connection.instance_b, connection.port_b, connection.modes))
            return nullptr;
        if (!guarded([&] { connections.push_back(std::move(connection)); })) return nullptr;
    }
    unsigned long long count = PyLong_Check(instance_count) ? PyLong_AsUnsignedLongLong(instance_count) : 0;
    if (!PyLong_Check(instance_count) || PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Argument 'num_instances' must be a non-negative integer.");
        return nullptr;
    }
    for (const auto& [element, values] : table)
        if (out_of_range(element.first.instance, count) || out_of_range(element.second.instance, count))
            return nullptr;
    for (const PortConnection& connection : connections)
        if (out_of_range(connection.instance_a, count) || out_of_range(connection.instance_b, count)) return nullptr;

    if (!without_interpreter([&] { connect_s_matrices(table, connections, frequency_count); })) return nullptr;

    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    for (const auto& [element, values] : table) {
        PyRef result_key = PyRef::steal(element_key_to_python(element));
        if (!result_key) return nullptr;
        PyRef array = PyRef::steal(complex_vector_to_array(values.data(), values.size()));
        if (!array || PyDict_SetItem(result.get(), result_key.get(), array.get()) < 0) return nullptr;
    }
    return result.release();
}

PyMethodDef s_matrix_function_methods[] = {
    {"load_snp", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_snp_function)),
     METH_VARARGS | METH_KEYWORDS,
     "load_snp(filename)\n--\n\nLoad the S parameters of a Touchstone file.\n\n"
     "Args:\n    filename (str | bytes | PathLike): Input file.\n\n"
     "Returns:\n    tuple[ndarray, ndarray]: S values shaped (frequencies, ports, ports)\n"
     "    and the frequencies in Hz."},
    {"_connect_s_matrices", connect_s_matrices_function, METH_VARARGS,
     "_connect_s_matrices(*args)\n--\n\nInternal use."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions s_matrix_function_registration(s_matrix_function_methods);

}  // namespace

}  // namespace zelk::python
