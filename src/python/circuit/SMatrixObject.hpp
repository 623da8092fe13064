#pragma once
#include <complex>
#include <memory>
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

}  // namespace zelk::python
