#pragma once
#include <memory>

#include "object/Expression.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

// The frame's object layout followed by the call entry, so that calls go
// through vectorcall without building argument tuples.
struct ExpressionObject {
    CoreObject<zelk::Expression> base;
    vectorcallfunc vectorcall;
};

extern PyTypeObject expression_type;

// The expression's bound Python object, or a new callable one that is then
// bound.
PyObject* expression_to_python(const std::shared_ptr<zelk::Expression>& expression);

// Adds an argument to an expression table that is not compiled yet. An
// Expression gives its count of parameters to the table and copies of its
// entries after the table's own, then the table is compiled (failures left
// unreported); a str becomes an expression entry named "unnamed_<n>"; any
// other value a constant entry read as a float. False with a Python error;
// None or null adds nothing, with TypeError when `required`.
bool expression_from_object(zelk::Expression& target, PyObject* value, const char* name, bool required);

}  // namespace zelk::python
