#pragma once
#include <complex>
#include <memory>
#include <utility>
#include <vector>

#include "circuit/SMatrix.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

extern PyTypeObject s_matrix_type;

// The S matrix's bound Python object, or a new one that is then bound.
PyObject* s_matrix_to_python(const std::shared_ptr<zelk::SMatrix>& matrix);

// A sequence of exactly two str, (input label, output label); TypeError
// "Keys in 'elements' must be sequences of 2 strings: input, output." for
// anything else.
bool parse_element_key(PyObject* key, zelk::SMatrixKey& out);
// The element key as a tuple of two str.
PyObject* key_to_python(const zelk::SMatrixKey& key);

// A new one-dimensional complex128 array holding `values`; MemoryError
// "Unable to create return array." when it cannot be made.
PyObject* complex_vector_to_array(const std::complex<double>* values, size_t count);

// {(name, name): complex128 array} of a map from element keys to samples.
// The arrays are made first, each with a copy of its key: NumPy arrays are
// not tracked by the collector, so making them runs no Python code and the
// map is read whole before the tuples and the dict, whose allocations may
// start a finaliser that changes it.
template <typename Map>
PyObject* element_arrays_to_python(const Map& elements) {
    std::vector<std::pair<zelk::SMatrixKey, PyRef>> arrays;
    if (!guarded([&] {
            arrays.reserve(elements.size());
            for (const auto& [key, values] : elements) {
                PyRef array = PyRef::steal(complex_vector_to_array(values.data(), values.size()));
                if (!array) return false;
                arrays.emplace_back(zelk::SMatrixKey{key.first, key.second}, std::move(array));
            }
            return true;
        }))
        return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, array] : arrays) {
        PyRef tuple = PyRef::steal(key_to_python(key));
        if (!tuple || PyDict_SetItem(dict.get(), tuple.get(), array.get()) < 0) return nullptr;
    }
    return dict.release();
}

}  // namespace zelk::python
