#pragma once
#include <memory>

#include "circuit/PoleResidueMatrix.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

extern PyTypeObject pole_residue_matrix_type;

// The matrix's bound Python object, or a new one that is then bound.
PyObject* pole_residue_matrix_to_python(const std::shared_ptr<zelk::PoleResidueMatrix>& matrix);

}  // namespace zelk::python
