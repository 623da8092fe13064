#pragma once
#include "PyRef.hpp"
#include "object/DeepCopyMap.hpp"

namespace zelk::python {

// The Python side of one deep copy: the memo dict that Python values copied
// under the operation share (zelk::DeepCopyMap::python_memo).

// Makes `memo` (a dict: the caller's memo of __deepcopy__) the operation's
// memo; TypeError "Deepcopy memo must be a dictionary." for anything else.
bool set_python_memo(DeepCopyMap& map, PyObject* memo);
// The operation's memo dict (borrowed; a new one is made and kept when none
// was set), first extended with id(source's Python object) -> the copy's
// Python object for every core object copied so far, so that copied values
// that refer to those objects refer to their copies. Null with a Python error.
PyObject* python_memo(DeepCopyMap& map);

}  // namespace zelk::python
