#pragma once
#include "component/ComponentQuery.hpp"
#include "object/PyRef.hpp"

namespace zelk::python {

// The query path of Component.query and Reference.query from their
// positional arguments: strings are expressions, an integer right after a
// string picks one match, a run of None is one any-depth step. False with a
// Python error; nothing is searched then.
bool query_tokens_from_python(PyObject* args, zelk::QueryTokens& out);

// A single match itself, otherwise a list: ports, 3D ports, then terminals.
PyObject* query_results_to_python(const zelk::QueryResults& results);

}  // namespace zelk::python
