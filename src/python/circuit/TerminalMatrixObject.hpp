/*
 * Declares the Python types of the three terminal matrices, with converters that wrap a core
 * matrix and checks that recognise one.
 */
#pragma once
#include <memory>

#include "circuit/TerminalMatrix.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

extern PyTypeObject y_matrix_type;
extern PyTypeObject z_matrix_type;
extern PyTypeObject mna_matrix_type;

// The matrix's bound Python object, or a new one that is then bound.
PyObject* y_matrix_to_python(const std::shared_ptr<zelk::YMatrix>& matrix);
PyObject* z_matrix_to_python(const std::shared_ptr<zelk::ZMatrix>& matrix);
PyObject* mna_matrix_to_python(const std::shared_ptr<zelk::MNAMatrix>& matrix);

// Accepts subclasses too. `object` must not be null, because its type is read.
inline bool is_y_matrix(PyObject* object) { return PyObject_TypeCheck(object, &y_matrix_type); }
inline bool is_z_matrix(PyObject* object) { return PyObject_TypeCheck(object, &z_matrix_type); }
inline bool is_mna_matrix(PyObject* object) { return PyObject_TypeCheck(object, &mna_matrix_type); }

}  // namespace zelk::python
