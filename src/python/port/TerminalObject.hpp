#pragma once
#include <memory>

#include "object/StructureBinding.hpp"
#include "port/Terminal.hpp"

namespace zelk::python {

extern PyTypeObject terminal_type;

// The terminal's bound Python object, or a new one that is then bound.
PyObject* terminal_to_python(const std::shared_ptr<zelk::Terminal>& terminal);

inline bool is_terminal(PyObject* object) { return PyObject_TypeCheck(object, &terminal_type); }

}  // namespace zelk::python
