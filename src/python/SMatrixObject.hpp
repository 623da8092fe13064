#pragma once
#include <complex>
#include <memory>
#include <vector>

#include "StructureBinding.hpp"
#include "circuit/SMatrix.hpp"

namespace zelk::python {

extern PyTypeObject s_matrix_type;

// The S matrix's bound Python object, or a new one that is then bound.
PyObject* s_matrix_to_python(const std::shared_ptr<zelk::SMatrix>& matrix);

// A new one-dimensional complex128 array holding `values`; MemoryError
// "Unable to create return array." when it cannot be made.
PyObject* complex_vector_to_array(const std::complex<double>* values, size_t count);

}  // namespace zelk::python
