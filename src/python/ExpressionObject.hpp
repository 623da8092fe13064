#pragma once
#include <memory>

#include "StructureBinding.hpp"
#include "object/Expression.hpp"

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

}  // namespace zelk::python
